"""The checks of a boot on the legacy and direct roads: what the serial port
showed and the hand-off the probe kernel reported (probe_report), against
the scenario's row (scenarios.py) and what the boot was given. Each check
returns the list of what is wrong, in words; empty when the boot passed."""
import re

from boot_fixtures import BOOT_SECTOR_HEAP_END, BOOT_SECTOR_PM_SEGMENT, BOOT_SECTOR_STACK
from build_files import PROBE_LINK_PHYSICAL, records
from probe_report import image_output, parse_state
import scenarios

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
EDID_HEADER = '00ffffffffffff00'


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




def exit_problems(sc, status):
    """QEMU's status against the row's (None: the boot was stopped)."""
    if sc.expect_exit is not None and status != sc.expect_exit:
        return ['QEMU ended with %s, expected %d' % (status, sc.expect_exit)]
    return []


def serial_problems(sc, text, unexpected=()):
    """The row's expected texts in the serial text, and none of unexpected
    but where the row expects it."""
    problems = ['serial output lacks %r' % e for e in sc.expect_text if e not in text]
    return problems + ['serial output has %r' % u for u in unexpected
                       if u in text and not any(u in e for e in sc.expect_text)]


def check_direct_boot(sc, status, text, facts, report, entry_offset, initrd_crc, region_bytes,
                      unaccepted_bits):
    """A boot by the test loader: the refusal the row expects of the loader,
    else QEMU's end, what the image wrote and the hand-off (the stand-in
    image's line or the probe's report). facts and report are what
    parse_handoff and parse_report read of text; entry_offset is the probe
    kernel's entry past its link address, None when unknown."""
    problems = []
    out = image_output(text)
    if sc.expect_loader_error:
        if sc.expect_loader_error not in text:
            problems.append('no loader error %r' % sc.expect_loader_error)
        if status != 67:
            problems.append('QEMU ended with %s, expected 67 (the loader gave up)' % status)
    elif facts is None or out is None:
        problems.append('the test loader did not reach the image')
    else:
        problems += exit_problems(sc, status)
        if sc.silent:
            if status is not None:
                problems.append('QEMU ended (status %s); the image should halt' % status)
            if out.strip():
                problems.append('the image wrote to the serial port: %r' % out[:200])
        problems += serial_problems(sc, out)
        if sc.group == 'fake':
            problems += check_fake(sc, text, facts)
        elif sc.handoff:
            if entry_offset is None:
                problems.append('--probe-elf not given: cannot check RAX')
                entry_offset = 0
            problems += check_probe(sc, report, facts, entry_offset, initrd_crc, region_bytes)
            problems += check_unaccepted_table(report, facts, text, unaccepted_bits)
    return problems


def check_setup_boot(sc, status, text, report, setup_sym, e820, entry_offset, initrd_crc,
                     region_bytes):
    """A boot through the 16-bit setup by a BIOS loader: QEMU's end (or the
    setup's halt), the serial text, and where the row hands over, the probe's
    report (check_setup_probe) against the machine's E820 map e820. setup_sym:
    the setup ELF's symbols."""
    problems = exit_problems(sc, status)
    if sc.expect_exit is None and status is not None:
        problems.append('QEMU ended (status %s); the setup should halt' % status)
    problems += serial_problems(sc, text, ('WARNING: Ancient bootloader', 'Probing EDD',
                                           'early console in setup code'))
    if not sc.handoff and 'probe_report=begin' in text:
        problems.append('the kernel was entered')
    if sc.handoff:
        if not e820:
            problems.append('no reference E820 map (the stand-in image and the test loader boot)')
        problems += check_setup_probe(sc, report, e820, SETUP_SEGMENT_BASE + setup_sym['setup_data'],
                                      entry_offset, initrd_crc, region_bytes)
    return problems


def check_sector_boot(sc, status, text, setup_sym):
    """A boot by the tests' boot sector: QEMU's end, the serial text and the
    reporter's state at the jump from the setup."""
    problems = exit_problems(sc, status)
    problems += serial_problems(sc, text, ('WARNING: Ancient bootloader', 'boot sector: realmode_hook'))
    return problems + check_exit_contract(sc, text, setup_sym)


def check_sector_halt(text, screen, samples, setup_sym):
    """A boot sector that loads too little of the setup ('short'): the
    setup's message on the text screen, nothing on the serial port, and the
    processor halted (samples of halt_samples) in the setup's own loop (HLT,
    then a short jump back to it)."""
    problems = []
    if 'No setup signature found...' not in screen:
        problems.append('no "No setup signature found..." on the text screen')
    if text.strip():
        problems.append('the setup wrote to the serial port: %r' % text[:200])
    halt = setup_sym['setup_start_halt']
    segment = SETUP_SEGMENT_BASE >> 4
    for cs, eip, halted in samples:
        if cs != segment or eip is None or not halt <= eip < halt + 3 or not halted:
            problems.append('the processor at %s:%s%s, not halted at %04x:%04x'
                            % ('%04x' % cs if cs is not None else '?', '%04x' % eip if eip is not None else '?',
                               ' (halted)' if halted else '', segment, halt))
    return problems
