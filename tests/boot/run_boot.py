#!/usr/bin/env python3
"""Runs one boot scenario under QEMU and checks what the serial port shows
(boot_checks.py).

The test loader (a multiboot program started by QEMU's -kernel) gets the
scenario's loader options and kernel command line through -append, the boot
image and an optional initial RAM disk as modules through -initrd. The serial
port is read as the guest writes it; the boot ends when QEMU exits (the probe
kernel and the stand-in image end it through isa-debug-exit), when an
expected halt message has appeared, or at the scenario's timeout.

  run_boot.py --scenario NAME --loader testloader.elf --probe-image IMAGE ...
  run_boot.py --demo --loader testloader.elf --probe-image IMAGE [--loader-options ...]

Exit status: 0 the scenario passed, 1 it failed (the serial log is printed)
or QEMU or its firmware is missing.
"""
import argparse
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot_checks  # noqa: E402
from boot_fixtures import (boot_sector_disk, damaged_image, make_disk, make_initrd,  # noqa: E402
                           unaccepted_table)
from build_files import PROBE_LINK_PHYSICAL, elf_entry, elf_symbols, kernel_region_bytes  # noqa: E402
from probe_report import parse_handoff, parse_report  # noqa: E402
from qemu import (QEMU, base_command, drive_options, ipxe_options, kernel_options,  # noqa: E402
                  socket_folder)
import scenarios  # noqa: E402

# What the boots need from QEMU's firmware folders, by who starts the image:
# SeaBIOS, and the option ROM that starts a multiboot program or a kernel
# given to -kernel, or the e1000's iPXE ROM.
FIRMWARE = {'test': ('bios-256k.bin', 'multiboot_dma.bin'),
            'qemu-kernel': ('bios-256k.bin', 'linuxboot_dma.bin'),
            'ipxe': ('bios-256k.bin', 'efi-e1000.rom'),
            'bootsector': ('bios-256k.bin',)}


def find_qemu(name, firmware=FIRMWARE['test']):
    """The path of QEMU, or None with the reason printed when QEMU or one of
    the firmware files is missing: a boot test then fails, it is never
    skipped."""
    qemu = shutil.which(name)
    if not qemu:
        print('%s not found: install qemu-system-x86 (tools/setup.sh does)' % name)
        return None
    result = subprocess.run([qemu, '-L', 'help'], capture_output=True, text=True)
    folders = result.stdout.split()
    for f in firmware:
        if not any(os.path.isfile(os.path.join(d, f)) for d in folders):
            print('%s: firmware file %s is in none of its folders (%s)'
                  % (qemu, f, ', '.join(folders) or 'none'))
            return None
    return qemu


def qemu_command(qemu, sc, loader, modules, append, icount):
    """The test loader's road: the loader as QEMU's multiboot -kernel, the
    image and the initial RAM disk its modules."""
    return (base_command(qemu, ['-M', sc.machine], sc.memory, sc.cpu, icount=icount) +
            kernel_options(loader, append, modules) + list(sc.qemu_extra))


def send_keys(monitor_path, keys):
    """Types keys (HMP sendkey names) through QEMU's monitor socket, a second
    after the text they answer: the setup empties the keyboard buffer right
    after printing its prompt."""
    time.sleep(1.0)
    deadline = time.monotonic() + 5
    while not os.path.exists(monitor_path) and time.monotonic() < deadline:
        time.sleep(0.05)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(monitor_path)
        for key in keys:
            s.sendall(b'sendkey %s\n' % key.encode())
            time.sleep(0.15)


def run_qemu(command, sc, log_path, echo, monitor_path=None):
    """Runs QEMU, collecting the serial output and typing the scenario's
    keystrokes through the monitor at monitor_path. Returns (status or None
    when it was stopped, text with CR removed, seconds)."""
    started = time.monotonic()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True)
    collected = bytearray()
    stop_at = None
    status = None
    keystrokes = list(sc.keystrokes) if monitor_path else []
    seen = 0  # the serial text up to here has been answered
    try:
        while True:
            now = time.monotonic()
            if now - started > sc.timeout or (stop_at is not None and now > stop_at):
                break
            ready, _, _ = select.select([process.stdout], [], [], 0.05)
            if ready:
                chunk = os.read(process.stdout.fileno(), 65536)
                if not chunk:
                    status = process.wait()
                    break
                collected += chunk
                if echo:
                    sys.stdout.write(chunk.decode('latin-1'))
                    sys.stdout.flush()
                while keystrokes:
                    text = collected.decode('latin-1').replace('\r', '')
                    at = text.find(keystrokes[0][0], seen)
                    if at < 0:
                        break
                    seen = at + len(keystrokes[0][0])
                    send_keys(monitor_path, keystrokes.pop(0)[1])
                if stop_at is None and sc.halt_text and \
                        sc.halt_text in collected.decode('latin-1').replace('\r', ''):
                    stop_at = time.monotonic() + 0.3  # let the rest of the line arrive
            elif process.poll() is not None:
                status = process.returncode
                rest = process.stdout.read()
                collected += rest
                if echo and rest:
                    sys.stdout.write(rest.decode('latin-1'))
                break
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    errors = process.stderr.read().decode('latin-1', 'replace')
    text = collected.decode('latin-1').replace('\r', '')
    with open(log_path, 'w') as f:
        f.write(text)
    return status, text, errors, time.monotonic() - started


def reference_e820_map(qemu, sc, args, work_dir):
    """The machine's E820 map as SeaBIOS gives it to a multiboot program: the
    test loader's "loader: memory" lines for the stand-in image on the same
    machine and memory size."""
    ref = scenarios.Scenario('e820', 'fake', 'entry=32', '', machine=sc.machine, memory=sc.memory,
                             timeout=20)
    command = qemu_command(qemu, ref, args.loader, [args.fake_image], 'entry=32', False)
    _, text, _, _ = run_qemu(command, ref, os.path.join(work_dir, 'e820-reference.log'), False)
    entries = []
    for line in text.split('\n'):
        words = line.split()
        if words[:2] == ['loader:', 'memory']:
            values = dict(w.split('=', 1) for w in words[2:])
            entries.append((int(values['base'], 0), int(values['length'], 0), int(values['type'], 0)))
    return entries


def setup_road_command(qemu, sc, image, initrd, disk, work_dir, monitor=None):
    ipxe = sc.boot_loader != 'qemu-kernel'
    command = base_command(qemu, ['-M', sc.machine], sc.memory, sc.cpu, monitor=monitor, net=ipxe)
    if disk:
        command += drive_options(disk, 'ide')
    if not ipxe:
        command += kernel_options(image, sc.cmdline or '', [initrd] if initrd else [])
    else:
        command += ipxe_options(os.path.join(work_dir, 'tftp'), image, sc.cmdline or '', initrd) + \
            ['-boot', 'n']
    return command + list(sc.qemu_extra)


def text_screen(monitor_path, work_dir):
    """The text screen's characters (0xB8000, 80 x 25), saved through QEMU's
    monitor."""
    dump = os.path.join(work_dir, 'text-memory.bin')
    deadline = time.monotonic() + 5
    while not os.path.exists(monitor_path) and time.monotonic() < deadline:
        time.sleep(0.05)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(monitor_path)
        s.sendall(b'pmemsave 0xb8000 4000 "%s"\n' % dump.encode())
        time.sleep(0.5)
    data = open(dump, 'rb').read() if os.path.exists(dump) else b''
    return data[::2].decode('latin-1')


def halt_samples(monitor_path, count=3, pause=0.3):
    """(CS selector, EIP, halted) of the processor, sampled count times
    through QEMU's monitor."""
    def until_prompt(s):
        data = b''
        while not data.endswith(b'(qemu) '):
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.decode('latin-1')
    samples = []
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(monitor_path)
        until_prompt(s)
        for _ in range(count):
            s.sendall(b'info registers\n')
            answer = until_prompt(s)
            cs = re.search(r'CS =([0-9a-f]{4})', answer)
            eip = re.search(r'EIP=([0-9a-f]{8})', answer)
            halted = re.search(r'HLT=([01])', answer)
            samples.append((int(cs.group(1), 16) if cs else None, int(eip.group(1), 16) if eip else None,
                            halted is not None and halted.group(1) == '1'))
            time.sleep(pause)
    return samples


def run_boot_sector_road(args, qemu, sc, work_dir, sockets):
    disk = os.path.join(work_dir, 'disk.img')
    boot_sector_disk(disk, sc, args.boot_sector, args.probe_image, args.fake_image)
    monitor = os.path.join(sockets, 'monitor')
    command = (base_command(qemu, ['-M', sc.machine], sc.memory, sc.cpu, monitor=monitor) +
               drive_options(disk, 'ide'))
    log_path = os.path.join(work_dir, 'serial.log')
    setup_sym = elf_symbols(args.probe_image + '.setup.elf')
    if 'short' in sc.sector_options:
        # The setup halts after writing its message to the BIOS teletype only.
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True)
        started = time.monotonic()
        try:
            time.sleep(min(sc.timeout, 2.5))
            screen = text_screen(monitor, work_dir)
            samples = halt_samples(monitor)
        finally:
            os.killpg(process.pid, signal.SIGKILL)
            out, errors = process.communicate()
        text = out.decode('latin-1').replace('\r', '')
        with open(log_path, 'w') as f:
            f.write(text + '\n--- text screen ---\n' + screen)
        problems = boot_checks.check_sector_halt(text, screen, samples, setup_sym)
        return finish(args, sc, command, None, text + screen, errors.decode('latin-1'),
                      time.monotonic() - started, log_path, problems, None, {})
    status, text, errors, seconds = run_qemu(command, sc, log_path, args.demo)
    problems = boot_checks.check_sector_boot(sc, status, text, setup_sym)
    return finish(args, sc, command, status, text, errors, seconds, log_path, problems, None, {})


def run_setup_road(args, qemu, sc, work_dir, image, region_bytes, sockets):
    """A boot through the 16-bit setup, started by a BIOS loader."""
    initrd = initrd_crc = None
    if sc.initrd_bytes:
        initrd = os.path.join(work_dir, 'initrd.img')
        initrd_crc = make_initrd(initrd, sc.initrd_bytes)
    disk = None
    if sc.disk_signature is not None:
        disk = os.path.join(work_dir, 'disk.img')
        make_disk(disk, sc.disk_signature)
    monitor = os.path.join(sockets, 'monitor') if sc.keystrokes else None
    command = setup_road_command(qemu, sc, image, initrd, disk, work_dir, monitor)
    log_path = os.path.join(work_dir, 'serial.log')
    status, text, errors, seconds = run_qemu(command, sc, log_path, args.demo, monitor)
    report = parse_report(text)
    setup_sym = e820 = entry_offset = None
    if sc.handoff:
        setup_sym = elf_symbols(image + '.setup.elf')
        entry_offset = elf_entry(args.probe_elf) - PROBE_LINK_PHYSICAL if args.probe_elf else 0
        e820 = reference_e820_map(qemu, sc, args, work_dir) if args.fake_image else []
    problems = boot_checks.check_setup_boot(sc, status, text, report, setup_sym, e820, entry_offset,
                                            initrd_crc, region_bytes)
    return finish(args, sc, command, status, text, errors, seconds, log_path, problems, None,
                  report)


def finish(args, sc, command, status, text, errors, seconds, log_path, problems, facts, report):
    if args.demo:
        print_summary(sc, facts, report, status, problems, args.icount)
    elif problems:
        print('boot scenario %s FAILED after %.1f s:' % (sc.name, seconds))
        for p in problems:
            print('  - ' + p)
        print('QEMU command: ' + ' '.join("'%s'" % c if ' ' in c else c for c in command))
        if errors.strip():
            print('QEMU stderr:\n' + errors)
        print('serial log (%s):\n%s' % (log_path, text))
    else:
        print('boot scenario %s passed in %.1f s' % (sc.name, seconds))
    return 1 if problems else 0


def run(args, sockets):
    """One row (or the demo); QEMU's monitor socket, where there is one, in
    the folder sockets."""
    if args.demo:
        sc = scenarios.demo_scenario(args.loader_options, args.cmdline, args.boot_loader)
    else:
        sc = scenarios.find(args.scenario)
    qemu = find_qemu(args.qemu, FIRMWARE[sc.boot_loader])
    if not qemu:
        return 1
    work_dir = os.path.join(args.work_dir, sc.name)
    os.makedirs(work_dir, exist_ok=True)

    if sc.group == 'fake':
        image = args.fake_image
    else:
        image = args.probe_image
    if not image or not os.path.isfile(image):
        print('%s: boot image %s not found' % (sc.name, image))
        return 1
    region_bytes = kernel_region_bytes(args, image)
    if sc.boot_loader == 'bootsector':
        return run_boot_sector_road(args, qemu, sc, work_dir, sockets)
    if sc.boot_loader != 'test':
        return run_setup_road(args, qemu, sc, work_dir, image, region_bytes, sockets)
    if sc.image != 'image':
        image = damaged_image(image, sc.image, work_dir)
    modules = [image]
    initrd_crc = None
    if sc.initrd_bytes:
        initrd = os.path.join(work_dir, 'initrd.img')
        initrd_crc = make_initrd(initrd, sc.initrd_bytes)
        modules.append(initrd)
    append = sc.loader
    unaccepted_bits = None
    if sc.unaccepted:
        word, unaccepted_bits = unaccepted_table(sc, region_bytes)
        append += ' ' + word
    if sc.cmdline is not None:
        append += ' -- ' + sc.cmdline
    command = qemu_command(qemu, sc, args.loader, modules, append.strip(), args.icount)
    log_path = os.path.join(work_dir, 'serial.log')
    status, text, errors, seconds = run_qemu(command, sc, log_path, args.demo)

    facts = parse_handoff(text)
    report = parse_report(text)
    entry_offset = elf_entry(args.probe_elf) - PROBE_LINK_PHYSICAL if args.probe_elf else None
    problems = boot_checks.check_direct_boot(sc, status, text, facts, report, entry_offset,
                                             initrd_crc, region_bytes, unaccepted_bits)
    return finish(args, sc, command, status, text, errors, seconds, log_path, problems, facts,
                  report)


def print_summary(sc, facts, report, status, problems, icount):
    print()
    print('--- summary ---')
    if facts:
        road = 'direct road, %d-bit entry (test loader)' % facts['entry']
        print('road:           %s' % road)
        print('image loaded:   %#x, output %#x' % (facts['load'], facts['output']))
    elif sc.boot_loader != 'test':
        loader = {'qemu-kernel': "QEMU's -kernel on SeaBIOS", 'ipxe': 'iPXE on SeaBIOS'}[sc.boot_loader]
        print('road:           16-bit setup, started by %s' % loader)
        print('memory map:     %s entries from the BIOS (E820)' % report.get('memory_map_count', '?'))
    print('paging level:   %s' % report.get('paging_levels', 'unknown'))
    print('kernel placed:  physical %s, virtual %s' % (
        report.get('physical_load_address', 'unknown'), report.get('virtual_load_address',
                                                                   'unknown')))
    if report.get('boot_cost_tsc'):
        print('boot cost:      %s %s from the loader\'s jump to the kernel entry'
              % (report['boot_cost_tsc'], 'instructions' if icount else 'time-stamp counts'))
    verdict = 'pass' if not problems else 'FAIL'
    print('verdict:        %s (probe kernel: %s, QEMU status %s)' % (
        verdict, report.get('probe_verdict', 'no report'), status))
    for p in problems:
        print('  - ' + p)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--scenario', help='name of a row of scenarios.py')
    parser.add_argument('--demo', action='store_true',
                        help='boot the probe image with the serial port on the terminal and '
                             'print a summary')
    parser.add_argument('--boot-loader', default='test', choices=('test', 'qemu-kernel', 'ipxe'),
                        help='who starts the image for --demo: the test loader, or a BIOS loader '
                             'through the 16-bit setup')
    parser.add_argument('--loader-options', default='entry=64 levels=4',
                        help='test-loader options for --demo')
    parser.add_argument('--cmdline', default='earlyprintk=serial',
                        help='kernel command line for --demo')
    parser.add_argument('--loader', required=True, help='the test loader (testloader.elf)')
    parser.add_argument('--fake-image', help='the stand-in image')
    parser.add_argument('--boot-sector', help='the setup tests\' boot sector (setup_boot_sector.bin)')
    parser.add_argument('--probe-image', help='the boot image carrying the probe kernel')
    parser.add_argument('--probe-elf', help='the probe kernel ELF (for its entry address)')
    parser.add_argument('--payload-env',
                        help='payload.env of the probe image (kernel_region_bytes); default: '
                             'the one beside the image')
    parser.add_argument('--work-dir', default='boot-runs', help='where logs and files go')
    parser.add_argument('--icount', action='store_true',
                        help='count instructions (-icount shift=0,sleep=off): boot_cost_tsc '
                             'becomes the instructions from the loader\'s jump to the kernel')
    parser.add_argument('--qemu', default=QEMU)
    args = parser.parse_args()
    if not args.demo and not args.scenario:
        parser.error('--scenario or --demo is required')
    with socket_folder() as sockets:
        return run(args, sockets)


if __name__ == '__main__':
    sys.exit(main())
