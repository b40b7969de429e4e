#!/usr/bin/env python3
"""Runs one UEFI boot scenario (efi_scenarios.py) under QEMU with OVMF and
checks it (efi_checks.py).

  run_efi_boot.py --scenario NAME --image IMAGE --work-dir DIR
                  [--efi-loader-x64 FILE] [--efi-loader-ia32 FILE]
                  [--signed-image FILE] [--signed-efi-loader-x64 FILE]

The firmware console reaches COM1 (written to DIR/efi.NAME/serial.log, with
ANSI escapes stripped into serial.txt); the debug console (port 0xe9, the
EFI test loader's "efiloader:" lines) goes to debugcon.log. Each boot gets a
fresh copy of the firmware's variable store. Exit status 0: the scenario
passed; 1: it failed (the logs are printed). QEMU or OVMF missing fails.
"""
import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boot_fixtures import damaged_image  # noqa: E402
from build_files import payload_constants  # noqa: E402
import efi_checks  # noqa: E402
import efi_scenarios  # noqa: E402
from qemu import (QEMU, base_command, drive_options, ipxe_options, kernel_options,  # noqa: E402
                  ovmf_options, socket_folder, tpm_options)

OVMF = '/usr/share/OVMF'
SYSTEMD_BOOT = '/usr/lib/systemd/boot/efi/systemd-bootx64.efi'
SECURE_MACHINE = ['-M', 'q35,smm=on', '-global', 'driver=cfi.pflash01,property=secure,value=on']
FIRMWARE = {
    # name: (code, variable store, machine options)
    'x64': ('OVMF_CODE_4M.fd', 'OVMF_VARS_4M.fd', ['-M', 'q35']),
    'x64-secure': ('OVMF_CODE_4M.secboot.fd', 'OVMF_VARS_4M.snakeoil.fd', SECURE_MACHINE),
    'ia32': ('OVMF32_CODE_4M.secboot.fd', 'OVMF32_VARS_4M.fd', SECURE_MACHINE),
    # The Secure Boot firmware with the store that enrols no keys: setup mode.
    'x64-secure-plain': ('OVMF_CODE_4M.secboot.fd', 'OVMF_VARS_4M.fd', SECURE_MACHINE),
}
ESCAPE = re.compile(r'\x1b\[[0-9;=?]*[A-Za-z]')


def console_text(raw):
    """The firmware console as text: ANSI escapes and carriage returns gone."""
    return ESCAPE.sub('', raw.decode('latin-1')).replace('\r', '')


def start_tpm(run_dir, sockets):
    """swtpm with its own state directory and its control socket in the
    folder sockets; the QEMU options that attach it as a CRB TPM 2.0."""
    state = os.path.join(run_dir, 'tpm')
    os.makedirs(state)
    sock = os.path.join(sockets, 'tpm')
    tpm = subprocess.Popen(['swtpm', 'socket', '--tpm2', '--tpmstate', 'dir=' + state,
                            '--ctrl', 'type=unixio,path=' + sock, '--terminate'],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 10
    while not os.path.exists(sock) and time.monotonic() < deadline and tpm.poll() is None:
        time.sleep(0.05)
    return tpm, tpm_options(sock)


def read(path):
    try:
        with open(path, 'rb') as f:
            return f.read()
    except FileNotFoundError:
        return b''


def esp_file_data(s):
    """The scenario's ESP files: (path, random bytes seeded by the size)."""
    return [(path, random.Random(size).randbytes(size)) for path, size in s.esp_files]


def loadfile2_data(count):
    """The bytes the EFI test loader's LoadFile2 serves ("loadfile2=COUNT"):
    its 32-bit linear congruential sequence seeded by the count."""
    state, out = count & 0xffffffff, bytearray(count)
    for i in range(count):
        state = (state * 1103515245 + 12345) & 0xffffffff
        out[i] = (state >> 16) & 0xff
    return bytes(out)


def image_path(s, a):
    """The boot image the firmware starts: the signed copy for signed rows."""
    return a.signed_image if s.signed else a.image


def loader_path(s, a):
    """The EFI test loader of the firmware's width (signed where asked)."""
    if s.firmware == 'ia32':
        loader = a.efi_loader_ia32
    else:
        loader = a.signed_efi_loader_x64 if s.signed else a.efi_loader_x64
    if not loader:
        raise SystemExit('%s: needs the EFI test loader for %s' % (s.name, s.firmware))
    return loader


def qemu_command(s, a, run_dir, qemu=QEMU, icount=False):
    """The row's boot: OVMF with a fresh copy of its variable store, COM1 and
    the debug console into files of run_dir, and the road's files made there;
    icount as base_command's."""
    code, variables, machine = FIRMWARE[s.firmware]
    store = os.path.join(run_dir, 'vars.fd')
    shutil.copyfile(os.path.join(OVMF, variables), store)
    esp = os.path.join(run_dir, 'esp')
    boot_dir = os.path.join(esp, 'EFI', 'BOOT')
    os.makedirs(boot_dir)
    # iPXE's road and default_nic keep QEMU's default network card.
    cmd = (base_command(qemu, machine, '512M', s.cpu, serial='file:' + os.path.join(run_dir, 'serial.log'),
                        net=s.road == 'ipxe' or s.default_nic, icount=icount) +
           ['-smp', '1', *ovmf_options(os.path.join(OVMF, code), store),
            '-debugcon', 'file:' + os.path.join(run_dir, 'debugcon.log'), *s.qemu_args])
    if s.road == 'esp':
        shutil.copyfile(image_path(s, a), os.path.join(boot_dir, 'BOOTX64.EFI'))
    elif s.road == 'systemd-boot':
        # systemd-boot as the ESP's boot program, one entry: the image with
        # the command line as its options.
        shutil.copyfile(SYSTEMD_BOOT, os.path.join(boot_dir, 'BOOTX64.EFI'))
        shutil.copyfile(a.image, os.path.join(esp, 'probe.efi'))
        os.makedirs(os.path.join(esp, 'loader', 'entries'))
        with open(os.path.join(esp, 'loader', 'loader.conf'), 'w') as f:
            f.write('timeout 0\ndefault probe.conf\n')
        with open(os.path.join(esp, 'loader', 'entries', 'probe.conf'), 'w') as f:
            f.write('title probe\nefi /probe.efi\noptions %s\n' % s.append)
        for path, data in esp_file_data(s):
            os.makedirs(os.path.dirname(os.path.join(esp, path)), exist_ok=True)
            with open(os.path.join(esp, path), 'wb') as f:
                f.write(data)
    elif s.road == 'kernel':
        cmd += kernel_options(a.image, s.append,
                              [os.path.join(run_dir, 'initrd.img')] if s.initrd_bytes else [])
    elif s.road == 'loader':
        cmd += kernel_options(loader_path(s, a), s.append)
    elif s.road in ('grub', 'grub-loader'):
        # A standalone GRUB of the firmware's width on an mtools ESP (GRUB
        # does not see QEMU's fat: drives) chainloading the image, or the
        # EFI test loader, with the command line; the ESP files beside it.
        ia32 = s.firmware == 'ia32'
        program = loader_path(s, a) if s.road == 'grub-loader' else image_path(s, a)
        grub_cfg = os.path.join(run_dir, 'grub.cfg')
        with open(grub_cfg, 'w') as f:
            f.write('serial\nterminal_output serial\nsearch --file /probe.efi --set=root\n'
                    'chainloader /probe.efi %s\nboot\n' % s.append)
        boot_name = 'BOOTIA32.EFI' if ia32 else 'BOOTX64.EFI'
        grub = os.path.join(run_dir, boot_name)
        subprocess.run(['grub-mkstandalone', '-O', 'i386-efi' if ia32 else 'x86_64-efi', '-o', grub,
                        'boot/grub/grub.cfg=' + grub_cfg], check=True, stdout=subprocess.DEVNULL)
        disk = os.path.join(run_dir, 'esp.img')
        with open(disk, 'wb') as f:
            f.truncate(64 << 20)
        subprocess.run(['mformat', '-i', disk, '::'], check=True)
        subprocess.run(['mmd', '-i', disk, '::/EFI', '::/EFI/BOOT'], check=True)
        subprocess.run(['mcopy', '-i', disk, grub, '::/EFI/BOOT/' + boot_name], check=True)
        subprocess.run(['mcopy', '-i', disk, program, '::/probe.efi'], check=True)
        made = set()
        for path, data in esp_file_data(s):
            local = os.path.join(run_dir, 'esp-file-' + path.replace('/', '-'))
            with open(local, 'wb') as f:
                f.write(data)
            folder = os.path.dirname(path)
            if folder and folder not in made:
                subprocess.run(['mmd', '-i', disk, '::/' + folder], check=True)
                made.add(folder)
            subprocess.run(['mcopy', '-i', disk, local, '::/' + path], check=True)
        cmd += drive_options(disk, 'virtio')
    elif s.road == 'ipxe':
        # iPXE (OVMF's network boot option of the e1000 ROM) fetches a script
        # and the image from QEMU's own TFTP server.
        cmd += ipxe_options(os.path.join(run_dir, 'tftp'), a.image, s.append,
                            romfile='/usr/lib/ipxe/qemu/efi-e1000.rom')
    else:
        raise ValueError(s.road)
    if s.road in ('esp', 'systemd-boot'):
        cmd += drive_options('fat:rw:' + esp)
    return cmd


def baseline_boot(s, a, run_dir):
    """The probe's report of the scenario booted with the baseline command
    line instead (in run_dir/baseline)."""
    import dataclasses
    base = dataclasses.replace(s, append=s.dma_baseline)
    base_dir = os.path.join(run_dir, 'baseline')
    os.makedirs(base_dir)
    cmd = qemu_command(base, a, base_dir)
    serial = os.path.join(base_dir, 'serial.log')
    qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + s.timeout
    while qemu.poll() is None and time.monotonic() < deadline:
        if efi_scenarios.PROBE_PASS in console_text(read(serial)):
            break
        time.sleep(0.2)
    if qemu.poll() is None:
        qemu.kill()
    qemu.wait()
    return console_text(read(serial))


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--scenario', required=True)
    p.add_argument('--image', required=True)
    p.add_argument('--work-dir', required=True)
    p.add_argument('--efi-loader-x64')
    p.add_argument('--efi-loader-ia32')
    p.add_argument('--payload-env', help='the image\'s payload.env (default: beside the image)')
    p.add_argument('--signed-image')
    p.add_argument('--signed-efi-loader-x64')
    a = p.parse_args()
    with socket_folder() as sockets:
        return run(a, sockets)


def run(a, sockets):
    """The row a.scenario; swtpm's socket, where there is one, in the folder
    sockets."""
    s = efi_scenarios.by_name(a.scenario)
    run_dir = os.path.join(a.work_dir, 'efi.' + s.name)
    shutil.rmtree(run_dir, ignore_errors=True)
    os.makedirs(run_dir)
    if not shutil.which(QEMU) or not os.path.isdir(OVMF):
        print('%s or the OVMF firmware (%s) is not installed' % (QEMU, OVMF))
        return 1
    if s.image:
        a.image = damaged_image(a.image, s.image, run_dir)
    # The bytes the probe must find as the initial RAM disk (None: none to
    # check), and those the TPM measures as it.
    initrd_seen, initrd_data = None, b''
    if s.initrd_bytes:
        initrd_data = random.Random(s.initrd_bytes).randbytes(s.initrd_bytes)
        with open(os.path.join(run_dir, 'initrd.img'), 'wb') as f:
            f.write(initrd_data)
        if s.initrd_seen:
            initrd_seen = initrd_data
    if s.esp_files:
        initrd_seen = b''.join(d for _, d in esp_file_data(s))
    if s.loadfile2_bytes:
        initrd_seen = initrd_data = loadfile2_data(s.loadfile2_bytes)
    apple_blob = loadfile2_data(s.apple_blob_bytes) if s.apple_blob_bytes else None
    baseline = baseline_boot(s, a, run_dir) if s.dma_baseline is not None else None
    cmd = qemu_command(s, a, run_dir)
    tpm = None
    if s.tpm:
        if not shutil.which('swtpm'):
            print('swtpm is not installed')
            return 1
        tpm, tpm_args = start_tpm(run_dir, sockets)
        cmd += tpm_args
    with open(os.path.join(run_dir, 'command'), 'w') as f:
        f.write(' '.join(cmd) + '\n')
    serial = os.path.join(run_dir, 'serial.log')
    debugcon = os.path.join(run_dir, 'debugcon.log')
    qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    deadline = time.monotonic() + s.timeout
    stopped = False
    while qemu.poll() is None and time.monotonic() < deadline:
        if s.stop_text and s.stop_text in console_text(read(serial)):
            stopped = True
            break
        time.sleep(0.2)
    timed_out = qemu.poll() is None and not stopped
    if qemu.poll() is None:
        qemu.kill()
    qemu_output = qemu.communicate()[0].decode('latin-1')
    if tpm:
        tpm.terminate()
        tpm.wait()
    status = qemu.returncode
    text = console_text(read(serial))
    loader_text = read(debugcon).decode('latin-1')
    # The probe kernel ends QEMU itself once it has reported: the stop text
    # may come with the end.
    if s.stop_text and s.stop_text in text:
        stopped = True
    with open(os.path.join(run_dir, 'serial.txt'), 'w') as f:
        f.write(text)

    boot = efi_checks.Boot(text, loader_text, status, timed_out, stopped)
    problems = efi_checks.check_boot(s, boot, payload_constants(a, a.image), initrd_seen,
                                     initrd_data, apple_blob, baseline)
    if problems:
        print('efi.%s failed (logs in %s):' % (s.name, run_dir))
        for problem in problems:
            print('  ' + problem)
        print('--- console ---\n' + text[-6000:])
        print('--- debug console ---\n' + loader_text[-4000:])
        if qemu_output.strip():
            print('--- qemu ---\n' + qemu_output[-2000:])
        return 1
    print('efi.%s passed' % s.name)
    return 0


if __name__ == '__main__':
    sys.exit(main())
