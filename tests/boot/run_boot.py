#!/usr/bin/env python3
"""Runs one boot scenario under QEMU and checks what the serial port shows.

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
import struct
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qemu import QEMU, base_command, socket_folder  # noqa: E402
import scenarios  # noqa: E402

# What the boots need from QEMU's firmware folders, by who starts the image:
# SeaBIOS, and the option ROM that starts a multiboot program or a kernel
# given to -kernel, or the e1000's iPXE ROM.
FIRMWARE = {'test': ('bios-256k.bin', 'multiboot_dma.bin'),
            'qemu-kernel': ('bios-256k.bin', 'linuxboot_dma.bin'),
            'ipxe': ('bios-256k.bin', 'efi-e1000.rom'),
            'bootsector': ('bios-256k.bin',)}
PROBE_LINK_PHYSICAL = 0x1000000
# The build's tools/ folder, where the records' layout generated from the C++
# records lies (boot_records.py and boot_layout.py).
RECORDS_DIR = os.environ.get('BOOT_RECORDS_DIR') or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), '..', '..', 'build', 'tools')
_records = None


def records():
    """The boot_records module of the build (imported on first use)."""
    global _records
    if _records is None:
        if not os.path.isfile(os.path.join(RECORDS_DIR, 'boot_records.py')):
            raise SystemExit('no boot_records.py in %s: build first, or set BOOT_RECORDS_DIR '
                             'to the build\'s tools/ folder' % RECORDS_DIR)
        sys.path.insert(0, os.path.abspath(RECORDS_DIR))
        import boot_records
        _records = boot_records
    return _records


def parse_report(text):
    """The probe kernel's report: key=value lines from "probe_report=begin"."""
    report = {}
    begun = False
    for line in text.split('\n'):
        line = line.strip()
        if line == 'probe_report=begin':
            begun = True
            report = {}
            continue
        if begun and '=' in line:
            key, value = line.split('=', 1)
            report[key] = value
    return report


def parse_handoff(text):
    """What the test loader says it hands over ("loader: handoff k=v ..."),
    with the "EL64" tables under 'uefi_tables' when it made them."""
    facts = None
    tables = {}
    for line in text.split('\n'):
        for prefix, into in (('loader: handoff ', None), ('loader: uefi-handoff ', tables)):
            if not line.startswith(prefix):
                continue
            values = {}
            for word in line.split()[2:]:
                key, _, value = word.partition('=')
                values[key] = int(value, 0)
            if into is None:
                facts = values
            else:
                into.update(values)
    if facts is not None:
        facts['uefi_tables'] = tables
    return facts


def image_output(text):
    """The serial text written after the loader entered the image."""
    marker = re.search(r'loader: entering the (32|64)-bit entry[^\n]*\n', text)
    return text[marker.end():] if marker else None


def read_header(data):
    """The fields of the boot header the harness needs."""
    header = records().HEADER
    setup_sectors = header.get(data, 'setup_sector_count')
    payload_start = header.get(data, 'payload_start')
    payload_bytes = header.get(data, 'payload_bytes')
    return {'setup_bytes': (setup_sectors + 1) * 512, 'payload_start': payload_start,
            'payload_bytes': payload_bytes}


def damaged_image(source, kind, work_dir):
    """A copy of the image whose payload is damaged: "corrupt-checksum" flips
    a bit of the zstd frame's content checksum (the frame ends 4 bytes before
    the payload's end, where the decompressed length follows); "not-zstd"
    overwrites the frame's magic bytes. "reserve-past-4g" asks, in the
    header, for a buffer that ends 2 MiB past 4 GiB from the output address
    of a load at 1 MiB (16 MiB)."""
    data = bytearray(open(source, 'rb').read())
    h = read_header(data)
    payload = h['setup_bytes'] + h['payload_start']
    if kind == 'corrupt-checksum':
        data[payload + h['payload_bytes'] - 4 - 1] ^= 0x01
    elif kind == 'not-zstd':
        data[payload:payload + 4] = b'NOTZ'
    elif kind == 'reserve-past-4g':
        records().HEADER.put(data, 'reserve_bytes', (1 << 32) + (2 << 20) - (16 << 20))
    else:
        raise ValueError(kind)
    path = os.path.join(work_dir, 'image-%s.img' % kind)
    with open(path, 'wb') as f:
        f.write(data)
    return path


def make_initrd(path, size):
    """A deterministic initial RAM disk; returns its CRC-32."""
    block = bytes((i * 131 + 7) & 0xff for i in range(4096))
    with open(path, 'wb') as f:
        left = size
        counter = 0
        while left:
            chunk = (block[counter % 256:] + block[:counter % 256])[:min(left, 4096)]
            f.write(chunk)
            left -= len(chunk)
            counter += 1
    return zlib.crc32(open(path, 'rb').read()) & 0xffffffff


def read_env(path):
    """key=value lines (the payload tool's payload.env); numbers parsed."""
    values = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith('#') and '=' in line:
                key, value = line.split('=', 1)
                try:
                    values[key] = int(value, 0)
                except ValueError:
                    values[key] = value
    return values


def elf_entry(path):
    with open(path, 'rb') as f:
        head = f.read(64)
    if head[:4] != b'\x7fELF' or head[4] != 2:
        raise SystemExit('%s: not an ELF64 file' % path)
    return records().Record('elf64_header').get(head, 'e_entry')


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
            ['-kernel', loader, '-append', append, '-initrd', ','.join(modules)] + list(sc.qemu_extra))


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


def expected_levels(sc):
    """The paging level the image must choose: 5 when the processor has LA57
    and a command line exists without "no5lvl"."""
    if sc.cmdline is None or 'no5lvl' in sc.cmdline.split():
        return 4
    return 5 if scenarios.cpu_has_la57(sc.cpu) else 4


class ReportCheck:
    """Collects what a probe report gets wrong: want() compares a key with its
    expected text, number() reads a key as a number (None, noted, when it is not)."""

    def __init__(self, report, problems):
        self.report, self.problems = report, problems

    def want(self, key, expected):
        got = self.report.get(key)
        if got != expected:
            self.problems.append('%s is %s, expected %s' % (key, got, expected))

    def number(self, key):
        try:
            return int(self.report[key], 0)
        except (KeyError, ValueError):
            self.problems.append('%s missing or not a number: %s' % (key, self.report.get(key)))
            return None

    def kernel_entry_state(self):
        """What every road promises at the kernel entry: the probe passed, on the
        loader's 64-bit code selector with null data selectors and interrupts off."""
        self.want('probe_verdict', 'pass')
        self.want('entry_cs', '0x0010')
        for register in ('ds', 'es', 'fs', 'gs', 'ss'):
            self.want('entry_' + register, '0x0000')
        self.want('entry_interrupts', 'disabled')
        self.want('entry_cs_long_mode', 'yes')


def check_probe(sc, report, facts, entry_offset, initrd_crc, region_bytes):
    """The hand-off state of the direct roads, as the probe kernel saw it.
    region_bytes is the kernel region the loader promises the kernel
    (kernel_region_bytes of the image's payload.env), None when unknown."""
    problems = []

    check = ReportCheck(report, problems)
    want, number = check.want, check.number
    check.kernel_entry_state()
    want('entry_idtr_limit', '0x0000')
    rflags, cr4, efer = number('entry_rflags'), number('entry_cr4'), number('entry_efer')
    if rflags is not None and rflags & (1 << 10):
        problems.append('direction flag set at the kernel entry (rflags %#x)' % rflags)
    bits = records()
    if cr4 is not None:
        if cr4 & ~bits.cr4_kept_at_entry64:
            problems.append('CR4 %#x has bits outside PAE|MCE|LA57' % cr4)
        levels = expected_levels(sc)
        if bool(cr4 & bits.cr4_la57) != (levels == 5):
            problems.append('CR4.LA57 is %d, expected %d-level paging'
                            % (bool(cr4 & bits.cr4_la57), levels))
        want('paging_levels', str(levels))
    if efer is not None and not efer & bits.efer_lme:
        problems.append('EFER.LME clear (efer %#x)' % efer)
    want('entry_rsi', '0x%016x' % facts['block'])
    want('block_address', '0x%016x' % facts['block'])
    physical = number('physical_load_address')
    if physical is not None:
        want('entry_rax', '0x%016x' % (physical + entry_offset))
        if physical % 0x200000 or physical < 0x1000000:
            problems.append('kernel placed at %#x: not 2 MiB-aligned above 16 MiB' % physical)
        if sc.exact_placement and physical != facts['output']:
            problems.append('kernel placed at %#x, expected the output address %#x'
                            % (physical, facts['output']))
    if sc.exact_placement:  # "nokaslr": the linked virtual offset, no relocation applied
        want('virtual_load_offset', '0x%016x' % PROBE_LINK_PHYSICAL)
    want('inherited_map_kernel', 'identity')
    # The whole region [placement, + kernel_region_bytes) must be mapped one
    # to one, not only the kernel's own extent.
    reach = number('inherited_identity_bytes_from_kernel')
    if region_bytes is None:
        problems.append('kernel_region_bytes unknown (no payload.env): the region\'s mapping '
                        'is not checked')
    elif reach is not None and reach < region_bytes:
        problems.append('the inherited identity map covers %#x bytes from the kernel\'s '
                        'placement, less than its region of %#x bytes' % (reach, region_bytes))
    want('inherited_map_block', 'identity')
    want('inherited_map_cmdline', 'none' if sc.cmdline is None else 'identity')
    want('header_loader_kind', '0xff')
    want('header_protected_entry', '0x%08x' % facts['load'])
    want('header_cmdline_address', '0x%08x' % facts['cmdline'])
    want('header_magic', '0x%08x' % records().header_magic_hdrs)
    want('block_legacy_map_count', str(facts['map_count']))
    for key in ('block_initrd_address_high', 'block_initrd_length_high',
                'block_cmdline_address_high'):
        want(key, '0x00000000')
    want('block_sanitize_sentinel', '0x00')
    # The test loader puts nothing outside the kept ranges of a clean block,
    # and a dirty one must come out sanitized: no byte outside those ranges is
    # set but acpi_root_pointer, which the loader writes after sanitizing.
    want('block_unkept_nonzero_bytes', '0')
    if sc.cmdline is None:
        want('cmdline_present', 'no')
    else:
        want('cmdline', sc.cmdline)
    want('extra_data_count', str(facts['records']))
    if facts['tsc_record'] and not report.get('boot_cost_tsc', '').isdigit():
        problems.append('boot_cost_tsc is %s' % report.get('boot_cost_tsc'))
    if facts['uefi']:
        # The "EL64" hand-off: the type-4 record's array (not the system
        # table's decoy) gives the root pointer, and the UEFI map (not the
        # legacy one) gives the memory the kernel may take.
        t = facts['uefi_tables']
        want('firmware_loader_signature', 'EL64')
        want('firmware_system_table', '0x%016x' % t['system_table'])
        want('firmware_system_table_signature', 'valid')
        want('firmware_descriptor_size', '48')
        want('acpi_root_pointer', '0x%016x' % t['rsdp'])
        want('acpi_rsdp', 'valid')
        extent = region_bytes if region_bytes is not None else number('kernel_extent')
        if physical is not None and extent is not None and \
                physical < t['hole_end'] and physical + extent > t['hole_start']:
            problems.append('kernel at %#x overlaps [%#x, %#x), which the UEFI map does not '
                            'offer' % (physical, t['hole_start'], t['hole_end']))
    if initrd_crc is not None:
        want('initrd_address', '0x%016x' % facts['initrd'])
        want('initrd_length', str(facts['initrd_length']))
        want('initrd_crc32', '0x%08x' % initrd_crc)
    for key, value in sc.report.items():
        want(key, value)
    return problems


def check_unaccepted_table(report, facts, text, bits):
    """With the "EL64" hand-off the kernel finds the loader's unaccepted-memory
    table, its bits as they were (nothing here can accept memory, so the
    image must not have cleared any), or none when the loader made none."""
    if not facts['uefi']:
        return []
    found = re.search(r'loader: unaccepted-table address=(0x[0-9a-f]+) version=(\d+) '
                      r'unit=(0x[0-9a-f]+) base=(0x[0-9a-f]+) bitmap_bytes=(\d+)', text)
    if not found:
        expected = {'unaccepted_table': 'none'}
    else:
        address, version, unit, base, length = found.groups()
        expected = {'unaccepted_table': '0x%016x' % int(address, 16),
                    'unaccepted_table_version': version,
                    'unaccepted_table_unit_bytes': '0x%08x' % int(unit, 16),
                    'unaccepted_table_base': '0x%016x' % int(base, 16),
                    'unaccepted_table_bitmap_bytes': length,
                    'unaccepted_table_set_bits': bits}
    return ['%s is %s, expected %s' % (key, report.get(key), value)
            for key, value in expected.items() if report.get(key) != value]


def check_fake(sc, text, facts):
    """The stand-in image's line: the block in ESI/RSI, its header and command
    line readable, CR4.LA57 as the loader's tables."""
    out = image_output(text) or ''
    found = re.search(r'fake image: entry(32|64) (?:e|r)si=0x([0-9a-f]+)(?: cr4=0x([0-9a-f]+))?'
                      r' magic=0x([0-9a-f]+) cmdline=([^\n]*)', out)
    if not found:
        return ['no line from the stand-in image']
    problems = []
    entry, block, cr4, magic, cmdline = found.groups()
    if int(entry) != facts['entry']:
        problems.append('the image ran its %s-bit entry, expected %d' % (entry, facts['entry']))
    if int(block, 16) != facts['block']:
        problems.append('block register %#x, expected %#x' % (int(block, 16), facts['block']))
    if int(magic, 16) & 0xffffffff != records().header_magic_hdrs:
        problems.append('header magic read through the block: %#x' % int(magic, 16))
    if cmdline != (sc.cmdline or ''):
        problems.append('command line read through the block: %r' % cmdline)
    if cr4 is not None and bool(int(cr4, 16) & records().cr4_la57) != (facts['levels'] == 5):
        problems.append('CR4 %#x does not match %d-level tables' % (int(cr4, 16), facts['levels']))
    return problems


def unaccepted_table(sc, region_bytes):
    """The test loader's unaccepted=... word for the scenario's table and the
    runs of set bits the kernel must be handed (None when the boot halts
    first). The kernel's region: 16 MiB on, kernel_region_bytes long."""
    version, unit, base, bitmap_bytes, where = sc.unaccepted
    runs = []
    if where != 'none':
        if region_bytes is None:
            raise SystemExit('%s: kernel_region_bytes unknown (no payload.env)' % sc.name)
        first = (PROBE_LINK_PHYSICAL - base) // unit
        end = -(-(PROBE_LINK_PHYSICAL + region_bytes - base) // unit)
        runs = [(0, first), (end, end + 8)] if where == 'outside' else [(end - 1, end)]
    word = 'unaccepted=%d,%#x,%#x,%d' % (version, unit, base, bitmap_bytes)
    word += ''.join(',%d-%d' % run for run in runs)
    bits = ','.join('%d-%d' % run for run in runs) or 'none'
    return word, bits


def kernel_region_bytes(args, image):
    """kernel_region_bytes of the image under test: from --payload-env, else
    from the payload.env beside the image (where the build puts it)."""
    path = args.payload_env or os.path.join(os.path.dirname(os.path.abspath(image)),
                                            'payload.env')
    if not os.path.isfile(path):
        return None
    return read_env(path).get('kernel_region_bytes')


# What each BIOS loader here writes into the header (as measured): the
# loader kind, the heap end, where the command line goes; both load the setup
# at segment 0x1000.
SETUP_PEERS = {
    'qemu-kernel': {'loader_kind': 0xb0, 'heap_end_offset': 0xfe00, 'cmdline': 0x20000},
    'ipxe': {'loader_kind': 0x46, 'heap_end_offset': 0x8e00, 'cmdline': 0x19000},
}
SETUP_SEGMENT_BASE = 0x10000
E801_LOW_KIB = 0x3c00
EXTENDED_MEMORY_LIMIT_KIB = 0xfc00
DISK_INTERFACE_EDD30 = 0x30


def elf_symbols(path):
    table = {}
    out = subprocess.run(['nm', path], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    return table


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


def make_disk(path, signature):
    """A 1 MiB raw disk whose MBR holds signature at 0x1b8 and the boot signature."""
    data = bytearray(1 << 20)
    struct.pack_into('<I', data, 0x1b8, signature)
    data[0x1fe:0x200] = b'\x55\xaa'
    with open(path, 'wb') as f:
        f.write(data)


def setup_road_command(qemu, sc, image, initrd, disk, work_dir, monitor=None):
    ipxe = sc.boot_loader != 'qemu-kernel'
    command = base_command(qemu, ['-M', sc.machine], sc.memory, sc.cpu, monitor=monitor, net=ipxe)
    if disk:
        command += ['-drive', 'file=%s,format=raw,if=ide' % disk]
    if not ipxe:
        command += ['-kernel', image, '-append', sc.cmdline or '']
        if initrd:
            command += ['-initrd', initrd]
    else:
        # iPXE from QEMU's own TFTP server, generic commands only.
        tftp = os.path.join(work_dir, 'tftp')
        os.makedirs(tftp, exist_ok=True)
        shutil.copyfile(image, os.path.join(tftp, 'image'))
        script = ['#!ipxe', 'kernel image %s' % (sc.cmdline or '')]
        if initrd:
            shutil.copyfile(initrd, os.path.join(tftp, 'rd.bin'))
            script.append('initrd rd.bin')
        script.append('boot')
        with open(os.path.join(tftp, 'boot.ipxe'), 'w') as f:
            f.write('\n'.join(script) + '\n')
        command += ['-netdev', 'user,id=n0,tftp=%s,bootfile=boot.ipxe' % tftp,
                    '-device', 'e1000,netdev=n0', '-boot', 'n']
    return command + list(sc.qemu_extra)


BOOT_SECTOR_PARAMETERS = 0x180
BOOT_SECTOR_PM_SEGMENT = 0x3000
BOOT_SECTOR_HEAP_END = {True: 0x8e00, False: 0xfe00}  # with and without its own stack
BOOT_SECTOR_STACK = 0xfff0
BOOT_SECTOR_OLD_CMDLINE = 0x7e00
BOOT_SECTOR_FLAGS = {'heap': 0x01, 'own-stack': 0x02, 'old-cmdline': 0x04, 'hook': 0x08}


def boot_sector_disk(path, sc, boot_sector, probe_image, fake_image):
    """A raw disk: the tests' boot sector with its parameters, the probe
    image's boot sector, header and setup, then the stand-in image's
    protected-mode part (the reporter)."""
    image = open(probe_image, 'rb').read()
    setup_sectors = records().HEADER.get(image, 'setup_sector_count') + 1
    fake = open(fake_image, 'rb').read()
    reporter = fake[(records().HEADER.get(fake, 'setup_sector_count') + 1) * 512:]
    reporter += bytes(-len(reporter) % 512)
    sector = bytearray(open(boot_sector, 'rb').read())
    flags = sum(BOOT_SECTOR_FLAGS[o] for o in sc.sector_options if o in BOOT_SECTOR_FLAGS)
    own_stack = 'own-stack' in sc.sector_options
    # 'short': only the boot sector and the first setup sector, the fewest
    # a loader loads (fewer than the old default of four setup sectors).
    loaded = 2 if 'short' in sc.sector_options else setup_sectors
    heap_end = BOOT_SECTOR_HEAP_END[own_stack]
    if 'old-cmdline' in sc.sector_options:
        # A loader keeps its command line out of the heap it hands over (the
        # heap ends 0x200 above heap_end_offset); the video step fills it.
        heap_end = min(heap_end, BOOT_SECTOR_OLD_CMDLINE - 0x200)
    struct.pack_into('<8H', sector, BOOT_SECTOR_PARAMETERS, loaded, len(reporter) // 512,
                     setup_sectors, BOOT_SECTOR_PM_SEGMENT, flags, heap_end,
                     BOOT_SECTOR_STACK, BOOT_SECTOR_OLD_CMDLINE)
    text = (sc.cmdline or '').encode() + b'\0'
    at = BOOT_SECTOR_PARAMETERS + 16
    if at + len(text) > 0x1fe:
        raise SystemExit('%s: command line too long for the boot sector' % sc.name)
    sector[at:at + len(text)] = text
    disk = bytes(sector) + image[:setup_sectors * 512] + reporter
    with open(path, 'wb') as f:
        f.write(disk + bytes((1 << 20) - len(disk)))


def parse_state(text):
    """The reporter's "fake image: state name=0x..." line."""
    for line in text.split('\n'):
        if line.startswith('fake image: state '):
            return {k: int(v, 16) for k, v in (w.split('=') for w in line.split()[3:])}
    return None


def check_exit_contract(sc, text, setup_sym):
    """The registers, selectors, tables, A20 and interrupt controllers the
    reporter found at the jump from the setup."""
    state = parse_state(text)
    if state is None:
        return ['no state line from the reporter']
    problems = []

    def want(key, expected, mask=0xffffffff):
        if state.get(key, -1) & mask != expected:
            problems.append('%s is %#x, expected %#x' % (key, state.get(key, -1), expected))

    base = SETUP_SEGMENT_BASE
    want('eax', BOOT_SECTOR_PM_SEGMENT << 4)  # the moved protected_entry
    want('esi', base + setup_sym['setup_data'])
    for register in ('ebx', 'ecx', 'edx', 'ebp', 'edi'):
        want(register, 0)
    want('cs', 0x10, 0xffff)
    for register in ('ds', 'es', 'fs', 'gs', 'ss'):
        want(register, 0x18, 0xffff)
    want('tr', 0x20, 0xffff)
    want('ldtr', 0, 0xffff)
    want('gdtr_limit', 0x27, 0xffff)
    want('gdtr_base', base + setup_sym['setup_gdt'])
    want('idtr_limit', 0, 0xffff)
    want('idtr_base', 0)
    want('cr0', 0x1, 0x80000001)      # protected mode, no paging
    want('eflags', 0, 0x200)          # interrupts off
    want('pic_masks', 0xfffb, 0xffff)  # all masked but the cascade
    want('a20', 1)
    # ESP: 16 x segment + SP, within the 1 KiB below the stack top the setup chose.
    own = 'own-stack' in sc.sector_options
    if not own:
        top = BOOT_SECTOR_STACK & ~3
    elif 'heap' in sc.sector_options:
        top = BOOT_SECTOR_HEAP_END[True] + 0x200
    else:
        top = setup_sym['setup_image_end'] + 0x400
    esp = state.get('esp', 0)
    if not base + top - 0x400 <= esp < base + top:
        problems.append('esp %#x outside the 1 KiB below the stack top %#x' % (esp, base + top))
    found = re.search(r'fake image: entry32 esi=0x[0-9a-f]+ magic=0x53726448 cmdline=([^\n]*)', text)
    if not found or found.group(1) != sc.cmdline:
        problems.append('the command line through the block is %r, expected %r'
                        % (found.group(1) if found else None, sc.cmdline))
    return problems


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
               ['-drive', 'file=%s,format=raw,if=ide' % disk])
    log_path = os.path.join(work_dir, 'serial.log')
    problems = []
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
        if 'No setup signature found...' not in screen:
            problems.append('no "No setup signature found..." on the text screen')
        if text.strip():
            problems.append('the setup wrote to the serial port: %r' % text[:200])
        # Halted in the setup's own loop (HLT, then a short jump back to it).
        halt = elf_symbols(args.probe_image + '.setup.elf')['setup_start_halt']
        segment = SETUP_SEGMENT_BASE >> 4
        for cs, eip, halted in samples:
            if cs != segment or eip is None or not halt <= eip < halt + 3 or not halted:
                problems.append('the processor at %s:%s%s, not halted at %04x:%04x'
                                % ('%04x' % cs if cs is not None else '?', '%04x' % eip if eip is not None else '?',
                                   ' (halted)' if halted else '', segment, halt))
        return finish(args, sc, command, None, text + screen, errors.decode('latin-1'),
                      time.monotonic() - started, log_path, problems, None, {})
    status, text, errors, seconds = run_qemu(command, sc, log_path, args.demo)
    if sc.expect_exit is not None and status != sc.expect_exit:
        problems.append('QEMU ended with %s, expected %d' % (status, sc.expect_exit))
    for expected in sc.expect_text:
        if expected not in text:
            problems.append('serial output lacks %r' % expected)
    for unexpected in ('WARNING: Ancient bootloader', 'boot sector: realmode_hook'):
        if unexpected in text and not any(unexpected in e for e in sc.expect_text):
            problems.append('serial output has %r' % unexpected)
    problems += check_exit_contract(sc, text, elf_symbols(args.probe_image + '.setup.elf'))
    return finish(args, sc, command, status, text, errors, seconds, log_path, problems, None, {})


EDID_HEADER = '00ffffffffffff00'


def check_setup_probe(sc, report, e820, block_address, entry_offset, initrd_crc, region_bytes):
    """The hand-off after the 16-bit setup: the entry state, the header as the
    BIOS loader filled it, and the block as the setup filled it from the BIOS."""
    problems = []
    peer = SETUP_PEERS[sc.boot_loader]

    check = ReportCheck(report, problems)
    want, number = check.want, check.number
    check.kernel_entry_state()
    want('paging_levels', str(expected_levels(sc)))
    want('entry_rsi', '0x%016x' % block_address)
    want('block_address', '0x%016x' % block_address)
    physical = number('physical_load_address')
    if physical is not None:
        want('entry_rax', '0x%016x' % (physical + entry_offset))
    want('inherited_map_kernel', 'identity')
    reach = number('inherited_identity_bytes_from_kernel')
    if region_bytes is not None and reach is not None and reach < region_bytes:
        problems.append('the inherited identity map covers %#x bytes, less than the region %#x'
                        % (reach, region_bytes))
    want('inherited_map_block', 'identity')
    want('inherited_map_cmdline', 'identity')
    want('header_magic', '0x53726448')
    want('header_loader_kind', '0x%02x' % peer['loader_kind'])
    want('header_heap_end_offset', '0x%04x' % peer['heap_end_offset'])
    want('header_cmdline_address', '0x%08x' % peer['cmdline'])
    want('header_protected_entry', '0x00100000')
    want('cmdline', sc.cmdline)
    # Unless the row asks for another mode: the 80 x 25 text screen of the
    # "normal" request, and the monitor's EDID of QEMU's standard VGA.
    for key, value in (('header_video_mode_request', '0xffff'), ('display_bios_video_mode', '0x03'),
                       ('display_text_columns', '80'), ('display_text_lines', '25')):
        if key not in sc.report:
            want(key, value)
    edid = report.get('edid_copy', '')
    if 'edid_copy' not in sc.report and not edid.startswith(EDID_HEADER):
        problems.append('edid_copy is %r, expected an EDID with its header' % edid[:32])
    # The memory map is the BIOS's E820 map, entry for entry.
    want('block_legacy_map_count', str(len(e820)))
    for i, (base, length, kind) in enumerate(e820):
        want('memory_map_%d' % i, '0x%016x 0x%016x %d' % (base, length, kind))
    above_1m = [base + length for base, length, kind in e820 if base == 0x100000 and kind == 1]
    if above_1m:
        top = above_1m[0]
        want('block_e801_memory_kib', '0x%08x' % (E801_LOW_KIB + ((top - 0x1000000) >> 16) * 64))
        want('display_extended_memory_kib', str(min((top - 0x100000) >> 10, EXTENDED_MEMORY_LIMIT_KIB)))
    else:
        problems.append('the reference E820 map has no usable range at 1 MiB')
    # SeaBIOS has no IST: the call fails, and a failed call leaves the fields 0.
    for register in ('eax', 'ebx', 'ecx', 'edx'):
        want('block_gsic_' + register, '0x00000000')
    # The setup's only writes outside the kept ranges: the EDID fill and the
    # keyboard's shift flags.
    shift = number('block_keyboard_shift_flags')
    try:
        edid_bytes = bytes.fromhex(edid)
    except ValueError:
        edid_bytes = b''
    if len(edid_bytes) != 128:
        problems.append('edid_copy is not 128 bytes: %r' % edid[:32])
    else:
        nonzero = [i for i, b in enumerate(edid_bytes) if b]
        want('block_unkept_nonzero_bytes', str(len(nonzero) + (1 if shift else 0)))
        if nonzero:
            want('block_unkept_first_nonzero', '0x%04x' % (0x140 + nonzero[0]))
    edd = (sc.cmdline or '').split()
    edd_off = 'edd=off' in edd
    skip_mbr = 'edd=skipmbr' in edd or 'edd=skip' in edd
    if sc.disk_signature is not None and not edd_off:
        want('block_disk_record_count', '1')
        disk = report.get('disk_0', '').split()
        if len(disk) != 5 or disk[0] != '0x80' or int(disk[1], 0) != DISK_INTERFACE_EDD30 \
                or disk[4] != '512':
            problems.append('disk_0 is %r, expected drive 0x80, EDD 3.0, 512-byte sectors'
                            % report.get('disk_0'))
    else:
        want('block_disk_record_count', '0')
    if sc.disk_signature is not None and not edd_off and not skip_mbr:
        want('block_mbr_signature_count', '1')
        want('mbr_signature_0', '0x%08x' % sc.disk_signature)
    else:
        want('block_mbr_signature_count', '0')
    if initrd_crc is not None:
        want('initrd_length', str(sc.initrd_bytes))
        want('initrd_crc32', '0x%08x' % initrd_crc)
    for key, value in sc.report.items():
        if value is not None:  # None: not checked (nor its default)
            want(key, value)
    return problems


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
    problems = []
    if sc.expect_exit is not None and status != sc.expect_exit:
        problems.append('QEMU ended with %s, expected %d' % (status, sc.expect_exit))
    if sc.expect_exit is None and status is not None:
        problems.append('QEMU ended (status %s); the setup should halt' % status)
    for expected in sc.expect_text:
        if expected not in text:
            problems.append('serial output lacks %r' % expected)
    for unexpected in ('WARNING: Ancient bootloader', 'Probing EDD', 'early console in setup code'):
        if unexpected in text and not any(unexpected in e for e in sc.expect_text):
            problems.append('serial output has %r' % unexpected)
    if not sc.handoff and 'probe_report=begin' in text:
        problems.append('the kernel was entered')
    if sc.handoff:
        setup_elf = image + '.setup.elf'
        block = SETUP_SEGMENT_BASE + elf_symbols(setup_elf)['setup_data']
        entry_offset = elf_entry(args.probe_elf) - PROBE_LINK_PHYSICAL if args.probe_elf else 0
        e820 = reference_e820_map(qemu, sc, args, work_dir) if args.fake_image else []
        if not e820:
            problems.append('no reference E820 map (the stand-in image and the test loader boot)')
        problems += check_setup_probe(sc, report, e820, block, entry_offset, initrd_crc,
                                      region_bytes)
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

    problems = []
    facts = parse_handoff(text)
    report = parse_report(text)
    out = image_output(text)
    if sc.expect_loader_error:
        if sc.expect_loader_error not in text:
            problems.append('no loader error %r' % sc.expect_loader_error)
        if status != 67:
            problems.append('QEMU ended with %s, expected 67 (the loader gave up)' % status)
    elif facts is None or out is None:
        problems.append('the test loader did not reach the image')
    else:
        if sc.expect_exit is not None and status != sc.expect_exit:
            problems.append('QEMU ended with %s, expected %d' % (status, sc.expect_exit))
        if sc.silent:
            if status is not None:
                problems.append('QEMU ended (status %s); the image should halt' % status)
            if out.strip():
                problems.append('the image wrote to the serial port: %r' % out[:200])
        for expected in sc.expect_text:
            if expected not in out:
                problems.append('serial output lacks %r' % expected)
        if sc.group == 'fake':
            problems += check_fake(sc, text, facts)
        elif sc.handoff:
            entry_offset = elf_entry(args.probe_elf) - PROBE_LINK_PHYSICAL if args.probe_elf \
                else None
            if entry_offset is None:
                problems.append('--probe-elf not given: cannot check RAX')
                entry_offset = 0
            problems += check_probe(sc, report, facts, entry_offset, initrd_crc, region_bytes)
            problems += check_unaccepted_table(report, facts, text, unaccepted_bits)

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
