"""What the boot harnesses share about running QEMU and the peers it talks to.

base_command(): the start of every QEMU command line of the boot tests and
the benchmark (software emulation, no display, no reboot, the debug-exit
port, a monitor socket where asked); each road adds its own options after
it: kernel_options() for QEMU's own loader, drive_options() for a raw disk,
ipxe_options() for a network boot by iPXE, tpm_options() for swtpm's socket,
ovmf_options() for the UEFI firmware's flash.

socket_folder(): the folder for the UNIX sockets of a run (QEMU's monitor,
swtpm's control channel). A socket's path holds at most 107 bytes, which a
run folder in the build tree of a deep checkout passes ("UNIX socket path
... is too long"), so the sockets live in a private folder of their own
under /tmp instead.
"""
import contextlib
import os
import shutil
import signal
import stat
import tempfile
import threading

QEMU = 'qemu-system-x86_64'
SOCKET_ROOT = '/tmp'
SOCKET_PREFIX = 'boot-image-sockets-'  # then the harness's process id and '-'
# A guest write of v to port 0xf4 ends QEMU with status 2v + 1.
DEBUG_EXIT = ['-device', 'isa-debug-exit,iobase=0xf4,iosize=0x04']


def base_command(qemu, machine, memory, cpu, serial='stdio', monitor=None, net=False,
                 icount=False):
    """[qemu, options...]: machine is its options (['-M', 'q35'] or more),
    serial where COM1 goes; monitor the path of a UNIX socket serving the
    monitor (HMP) to connect to when needed, else no monitor; without net no
    network card; icount makes the time-stamp counter count instructions,
    the same at the same point run after run (the boot-cost benchmark's
    unit)."""
    timing = ['-icount', 'shift=0,sleep=off'] if icount else []
    monitor = 'unix:%s,server=on,wait=off' % monitor if monitor else 'none'
    return ([qemu, '-accel', 'tcg'] + timing + list(machine) +
            ['-m', memory, '-cpu', cpu, '-display', 'none', '-monitor', monitor, '-no-reboot',
             '-serial', serial] + ([] if net else ['-net', 'none']) + DEBUG_EXIT)


def kernel_options(kernel, append, initrd=()):
    """The options of QEMU's own loader: kernel (a multiboot program, an
    image through its boot header, or on OVMF an EFI program) with the
    command line append, and the files initrd (a multiboot program's modules
    in order)."""
    return ['-kernel', kernel, '-append', append] + (['-initrd', ','.join(initrd)] if initrd else [])


def drive_options(path, interface=None):
    """A raw disk from the file path (or a 'fat:' folder), on interface
    ('ide', 'virtio'; None: the machine's default)."""
    return ['-drive', 'file=%s,format=raw' % path + (',if=' + interface if interface else '')]


def ipxe_options(folder, image, cmdline, initrd=None, romfile=None):
    """A boot by iPXE from QEMU's own TFTP server serving folder, which gets
    the image as 'image', the initial RAM disk initrd (where given) as
    'rd.bin' and the script boot.ipxe that boots them with generic commands
    only. The e1000 card starts iPXE from its option ROM (romfile, else
    QEMU's own)."""
    os.makedirs(folder, exist_ok=True)
    shutil.copyfile(image, os.path.join(folder, 'image'))
    script = ['#!ipxe', 'kernel image %s' % cmdline]
    if initrd:
        shutil.copyfile(initrd, os.path.join(folder, 'rd.bin'))
        script.append('initrd rd.bin')
    script.append('boot')
    with open(os.path.join(folder, 'boot.ipxe'), 'w') as f:
        f.write('\n'.join(script) + '\n')
    return ['-netdev', 'user,id=n0,tftp=%s,bootfile=boot.ipxe' % folder,
            '-device', 'e1000,netdev=n0' + (',romfile=' + romfile if romfile else '')]


def tpm_options(path):
    """The options attaching swtpm, listening on the UNIX socket path, as a
    CRB TPM 2.0."""
    return ['-chardev', 'socket,id=chrtpm,path=' + path, '-tpmdev', 'emulator,id=tpm0,chardev=chrtpm',
            '-device', 'tpm-crb,tpmdev=tpm0']


def ovmf_options(code, variables):
    """The options of OVMF's flash: its code read-only, then its variable
    store (a copy each boot writes)."""
    return ['-drive', 'if=pflash,format=raw,readonly=on,file=' + code,
            '-drive', 'if=pflash,format=raw,file=' + variables]


def remove_orphaned_socket_folders():
    """Removes the socket folders whose harness has ended without removing
    its own (a SIGKILL, as ctest's timeout sends, runs no clean-up)."""
    for name in os.listdir(SOCKET_ROOT):
        owner = name[len(SOCKET_PREFIX):].split('-', 1)[0]
        if not name.startswith(SOCKET_PREFIX) or not owner.isdigit():
            continue
        # Only this user's folders: a name alone proves nothing under /tmp.
        try:
            st = os.lstat(os.path.join(SOCKET_ROOT, name))
        except OSError:
            continue
        if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid():
            continue
        try:
            os.kill(int(owner), 0)
        except ProcessLookupError:
            shutil.rmtree(os.path.join(SOCKET_ROOT, name), ignore_errors=True)
        except PermissionError:
            pass  # another user's harness, running


def end_on_sigterm(signum, frame):
    raise SystemExit(128 + signum)


@contextlib.contextmanager
def socket_folder():
    """A new folder under /tmp that only this user can enter (mode 0700),
    removed with what it holds when the block ends, however it ends: SIGTERM
    ends the block as an exit does, and the next run removes the folder of
    a harness that was killed."""
    remove_orphaned_socket_folders()
    folder = tempfile.mkdtemp(prefix='%s%d-' % (SOCKET_PREFIX, os.getpid()), dir=SOCKET_ROOT)
    main = threading.current_thread() is threading.main_thread()
    previous = signal.signal(signal.SIGTERM, end_on_sigterm) if main else None
    try:
        yield folder
    finally:
        if main:
            signal.signal(signal.SIGTERM, previous)
        shutil.rmtree(folder, ignore_errors=True)
