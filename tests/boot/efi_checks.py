"""The checks of a UEFI boot: the firmware console (the probe's report among
the firmware's lines), the EFI test loader's debug console and what the
boot was given, against the row (efi_scenarios.py). Each check returns the
list of what is wrong, in words; empty when the boot passed."""
import dataclasses
import hashlib
import re
import zlib
from typing import Optional

import efi_scenarios
from probe_report import report_lines


def in_order(text, wanted):
    """The first of wanted that does not appear after the previous one."""
    at = 0
    for w in wanted:
        found = text.find(w, at)
        if found < 0:
            return w
        at = found + len(w)
    return None


def recorded_text(loader_text):
    """What the test loader's recording ConOut got: its "efiloader: output"
    lines of UTF-16 units in hex, joined."""
    units = []
    for line in loader_text.split('\n'):
        if line.startswith('efiloader: output'):
            units += [int(u, 16) for u in line.split()[2:]]
    return ''.join(chr(u) for u in units)


# UEFI memory types the legacy map lists as usable (type 1): loader and boot
# services code and data, conventional and unaccepted memory; the
# specific-purpose attribute makes them soft-reserved unless "nosoftreserve".
USABLE_UEFI_TYPES = {1, 2, 3, 4, 7, 15}
EFI_MEMORY_SP = 0x40000
LEGACY_MAP_SHOWN = 128


def merged(ranges):
    """Ranges (start, end) joined where they touch or overlap, sorted."""
    out = []
    for start, end in sorted(r for r in ranges if r[1] > r[0]):
        if out and start <= out[-1][1]:
            out[-1] = (out[-1][0], max(out[-1][1], end))
        else:
            out.append((start, end))
    return out


def uncovered(ranges, cover):
    """The first of ranges not wholly inside one merged range of cover."""
    for start, end in ranges:
        if not any(c0 <= start and end <= c1 for c0, c1 in cover):
            return (start, end)
    return None


RANGE_SOFT_RESERVED = 0xefffffff
LEGACY_TYPES = {8: 5, 9: 3, 10: 4, 14: 7, 15: 1}
EXTENSION_RECORD_TYPE = 1


def legacy_map_of(descriptors, soft_reserved):
    """The legacy map the stub makes of a final map: types converted, types
    above 15 dropped, neighbours of one type joined."""
    out = []
    for kind, start, length, attribute in descriptors:
        if kind > 15:
            continue
        if kind in (1, 2, 3, 4, 7):
            legacy = RANGE_SOFT_RESERVED if soft_reserved and attribute & EFI_MEMORY_SP else 1
        else:
            legacy = LEGACY_TYPES.get(kind, 2)
        if out and out[-1][2] == legacy and out[-1][0] + out[-1][1] == start:
            out[-1] = (out[-1][0], out[-1][1] + length, legacy)
        else:
            out.append((start, length, legacy))
    return out


def legacy_problems(lines, descriptors, soft_reserved, overflow):
    """The block's legacy map and the extension record's entries against the
    merge of the final map: equal, or (overflow) its first entries, as many
    as the block and a full extension record hold."""
    expected = legacy_map_of(descriptors, soft_reserved)
    count = int(lines.get('memory_map_count', '0'))
    actual = []
    for i in range(min(count, LEGACY_MAP_SHOWN)):
        base, length, kind = lines.get('memory_map_%d' % i, '0 0 0').split()
        actual.append((int(base, 16), int(length, 16), int(kind)))
    extensions = [k for k, v in lines.items() if re.fullmatch(r'extra_data_\d+', k)
                  and int(v.split()[1], 16) == EXTENSION_RECORD_TYPE]
    j = 0
    while 'memory_map_extension_%d' % j in lines:
        base, length, kind = lines['memory_map_extension_%d' % j].split()
        actual.append((int(base, 16), int(length, 16), int(kind)))
        j += 1
    problems = []
    if len(extensions) != (1 if len(actual) > LEGACY_MAP_SHOWN else 0):
        problems.append('%d extension records for %d legacy entries' % (len(extensions), len(actual)))
    if overflow:
        if len(expected) <= len(actual) or actual != expected[:len(actual)]:
            problems.append('the legacy map (%d entries) is not the first entries of the final map\'s '
                            'merge (%d)' % (len(actual), len(expected)))
    elif actual != expected:
        first = next((i for i, (a, e) in enumerate(zip(actual, expected)) if a != e),
                     min(len(actual), len(expected)))
        problems.append('the legacy map (%d entries) is not the final map\'s merge (%d): entry %d %s, '
                        'not %s' % (len(actual), len(expected), first,
                                    actual[first] if first < len(actual) else 'missing',
                                    expected[first] if first < len(expected) else 'none'))
    return problems


def map_problems(text, append, overflow=False):
    """The probe's UEFI maps against each other: the hand-off map is the
    published table, and the legacy map's usable ranges are the usable
    descriptors of that map."""
    lines = report_lines(text)
    if lines.get('firmware_loader_signature') not in ('EL64', 'EL32'):
        return []
    problems = []
    if lines.get('firmware_memory_map_table_equals_handoff') != 'yes':
        problems.append('the hand-off map is not the published memory-map table (%s)'
                        % lines.get('firmware_memory_map_table_equals_handoff', 'not reported'))
    header = lines.get('firmware_memory_map_table_header', '').split()
    handoff = [lines.get(k) for k in ('firmware_memory_map_bytes', 'firmware_descriptor_size',
                                      'firmware_descriptor_version')]
    if header[:3] != handoff:
        problems.append('published table header %s, hand-off record %s' % (header[:3], handoff))
    if not lines.get('uefi_memory_count', '').isdigit():
        return problems + ['no hand-off map descriptors reported']
    soft_reserved = 'nosoftreserve' not in append.split()
    usable = []
    descriptors = []
    for i in range(int(lines['uefi_memory_count'])):
        fields = lines.get('uefi_memory_%d' % i, '').split()
        if len(fields) != 4:
            return problems + ['hand-off map descriptor %d not reported' % i]
        kind, start, pages, attribute = fields
        descriptors.append((int(kind), int(start, 16), int(pages, 16) * 4096, int(attribute, 16)))
        if int(kind) in USABLE_UEFI_TYPES and not (soft_reserved and int(attribute, 16) & EFI_MEMORY_SP):
            usable.append((int(start, 16), int(start, 16) + int(pages, 16) * 4096))
    legacy = []
    count = int(lines.get('memory_map_count', '0'))
    for i in range(min(count, LEGACY_MAP_SHOWN)):
        fields = lines.get('memory_map_%d' % i, '').split()
        if len(fields) != 3:
            return problems + ['legacy map entry %d not reported' % i]
        base, length, kind = fields
        if kind == '1':
            legacy.append((int(base, 16), int(base, 16) + int(length, 16)))
    outside = uncovered(legacy, merged(usable))
    if outside:
        problems.append('usable legacy range 0x%x-0x%x is not usable UEFI memory' % outside)
    problems += legacy_problems(lines, descriptors, soft_reserved, overflow)
    # The ranges past the block's entries are not reported.
    if count <= LEGACY_MAP_SHOWN:
        outside = uncovered(usable, merged(legacy))
        if outside:
            problems.append('usable UEFI memory 0x%x-0x%x is not a usable legacy range' % outside)
    return problems


SLOT_ALIGNMENT = 2 << 20
SLOT_MINIMUM = 16 << 20
EFI_CONVENTIONAL_MEMORY = 7


def free_before_placement(text, region_bytes):
    """The free memory the stub placed the kernel in, as the final map the
    probe reports shows it: the conventional descriptors (not
    specific-purpose) and the kernel's region, merged. Returns (the region's
    start, the ranges), or None without a reported map or placement."""
    lines = report_lines(text)
    if not lines.get('uefi_memory_count', '').isdigit() or 'physical_load_address' not in lines:
        return None
    placed = int(lines['physical_load_address'], 16)
    free = [(placed, placed + region_bytes)]
    for i in range(int(lines['uefi_memory_count'])):
        kind, start, pages, attribute = lines.get('uefi_memory_%d' % i, '0 0 0 0').split()
        if int(kind) == EFI_CONVENTIONAL_MEMORY and not int(attribute, 16) & EFI_MEMORY_SP:
            free.append((int(start, 16), int(start, 16) + int(pages, 16) * 4096))
    return placed, merged(free)


def first_slot_problems(text, region_bytes):
    """The kernel's region against the final map: a 2 MiB-aligned address
    from 16 MiB on below it whose region would have lain in free memory (or
    in the region itself) was a lower eligible slot."""
    if not region_bytes:
        return ['kernel_region_bytes unknown (no payload.env beside the image)']
    found = free_before_placement(text, region_bytes)
    if found is None:
        return ['no hand-off map or placement reported']
    placed, cover = found
    for slot in range(SLOT_MINIMUM, placed, SLOT_ALIGNMENT):
        if not uncovered([(slot, slot + region_bytes)], cover):
            return ['the kernel at 0x%x, but the slot at 0x%x was free' % (placed, slot)]
    return []


EFI_MEMORY_RO = 0x20000
EFI_MEMORY_XP = 0x4000
ADDRESS_BITS = 0x000ffffffffff000


def page_range(start, length):
    """[start, start + length) widened to whole 4 KiB pages: (base, bytes)."""
    base = start & ~0xfff
    return base, ((start + length + 0xfff) & ~0xfff) - base


def paging_problems(s, text, loader_text, constants):
    """The paging switch and memory protection: the entry tables against
    the firmware's CR3 the test loader saw, the top entry's flags, and the
    recording memory-attribute protocol's calls against the kernel's code
    ranges (payload.env) and the trampoline page."""
    lines = report_lines(text)
    problems = []
    def value(key):
        try:
            return int(lines[key], 16)
        except (KeyError, ValueError):
            problems.append('%s not reported' % key)
            return None
    if s.firmware_cr3_key:
        seen = re.search(r'^efiloader: cr3 ([0-9a-f]{16})$', loader_text, re.M)
        reported = value(s.firmware_cr3_key)
        if not seen:
            problems.append('the test loader reported no CR3')
        elif reported is not None and reported & ADDRESS_BITS != int(seen.group(1), 16) & ADDRESS_BITS:
            problems.append('%s=0x%x does not point at the firmware\'s top table 0x%s'
                            % (s.firmware_cr3_key, reported, seen.group(1)))
    if s.top_entry_flags is not None:
        entry = value('entry_top_table_entry0')
        if entry is not None and entry & 0xfff != s.top_entry_flags:
            problems.append('entry_top_table_entry0=0x%x: flags not 0x%x' % (entry, s.top_entry_flags))
    if not s.memattr_calls:
        return problems
    calls = [(kind, int(base, 16), int(length, 16), int(attributes, 16))
             for kind, base, length, attributes in re.findall(
                 r'^efiloader: memattr (set|clear) ([0-9a-f]+) ([0-9a-f]+) ([0-9a-f]+) status=', loader_text, re.M)]
    region = value('physical_load_address')
    if region is None or 'main_code_length' not in constants:
        return problems + ['no placement or code ranges (payload.env) to compare with']
    ranges = [page_range(region, constants['main_code_length']),
              page_range(region + constants['entry_code_offset'], constants['entry_code_length'])]
    if s.trampoline:
        if not calls:
            return problems + ['no memory-attribute call for the trampoline page']
        page = calls[0][1]
        if page & 0xfff or page + 0x2000 > 1 << 32:
            problems.append('trampoline page 0x%x not a page below 4 GiB' % page)
        # After the switch to 5 levels the kernel runs on the new top table
        # in the page after it.
        cr3 = value('entry_cr3')
        if lines.get('paging_levels') == '5' and cr3 is not None and cr3 & ADDRESS_BITS != page + 0x1000:
            problems.append('entry_cr3=0x%x is not the trampoline\'s table page 0x%x' % (cr3, page + 0x1000))
        ranges.insert(0, (page, 0x1000))
    wanted = []
    for base, length in ranges:
        wanted += [('set', base, length, EFI_MEMORY_RO), ('clear', base, length, EFI_MEMORY_XP)]
    if calls != wanted:
        problems.append('memory-attribute calls %s, not %s' % (
            [(k, hex(b), hex(n), hex(a)) for k, b, n, a in calls],
            [(k, hex(b), hex(n), hex(a)) for k, b, n, a in wanted]))
    return problems


INITRD_EVENT_TAG = 0x8f3b22ec
LOAD_OPTIONS_EVENT_TAG = 0x8f3b22ed


def measurement_problems(s, text, initrd_data):
    """The probe's event-log table and PCR 9: without a TPM neither exists;
    with one, PCR 9 is the replay of the log's PCR-9 events, the initial RAM
    disk's event carries the file's SHA-256, and the load options' event
    (PE road only) the SHA-256 of the UTF-16 options with their NUL."""
    lines = report_lines(text)
    if lines.get('firmware_loader_signature') not in ('EL64', 'EL32'):
        return []
    if not s.tpm:
        return ['%s=%s without a TPM' % (k, lines.get(k)) for k in ('event_log_table', 'tpm_pcr9_sha256')
                if lines.get(k) != 'none']
    problems = []
    events = []
    for i in range(int(lines.get('event_log_pcr9_count', '0'))):
        fields = lines.get('event_log_pcr9_%d' % i, '').split()
        if len(fields) != 3 or fields[2] == 'none':
            return ['PCR-9 event %d not reported with a SHA-256 digest' % i]
        events.append((int(fields[0], 16), int(fields[1], 16), bytes.fromhex(fields[2])))
    pcr = bytes(32)
    for _, _, digest in events:
        pcr = hashlib.sha256(pcr + digest).digest()
    if lines.get('tpm_pcr9_sha256') != pcr.hex():
        problems.append('PCR 9 %s, the replay of the log %s' % (lines.get('tpm_pcr9_sha256'), pcr.hex()))
    tagged = {tag: digest for kind, tag, digest in events if kind == 6}
    if initrd_data and tagged.get(INITRD_EVENT_TAG) != hashlib.sha256(initrd_data).digest():
        problems.append('no initial-RAM-disk event with the file\'s SHA-256')
    if s.final_events and lines.get('event_log_final_events_length', '0') == '0':
        problems.append('event_log_final_events_length=%s after the loader read the log'
                        % lines.get('event_log_final_events_length'))
    # The PE entry of 64-bit firmware measures the load options: OVMF's
    # -kernel, and the test loader's own options through its PE entry.
    loader_pe = s.road == 'loader' and re.search(r'(^| )entry=(?!pe( |$))', s.append) is None
    pe_road = s.firmware == 'x64' and (s.road == 'kernel' or loader_pe)
    if pe_road:
        options = s.append + (' initrd=initrd' if s.initrd_bytes else '')
        wanted = hashlib.sha256(options.encode('utf-16-le') + b'\0\0').digest()
        if tagged.get(LOAD_OPTIONS_EVENT_TAG) != wanted:
            problems.append('no load-options event with the options\' SHA-256')
    elif LOAD_OPTIONS_EVENT_TAG in tagged:
        problems.append('a load-options event on a handover road')
    return problems


# The block the stub makes on the PE entries: zeroed, these four header
# fields set, the others left 0 but for what later steps record.
PE_HEADER_FIELDS = {'root_read_only': 0x1, 'video_mode_request': 0xffff, 'loader_kind': 0x21,
                    'initrd_limit': 0x7fffffff}
PE_HEADER_RECORDED = {'cmdline_address': None, 'initrd_address': None, 'initrd_length': None,
                      'extra_data_head': None, 'load_flag_bits': (0, 0x02),
                      'extended_flag_bits': (0, 0x80)}
E801_MEMORY_KIB = 0x8000


def pe_entered(s):
    """Whether the row's image starts at its PE (or compatibility) entry."""
    if s.road in ('esp', 'systemd-boot', 'grub', 'ipxe'):
        return True
    if s.road == 'kernel':
        return s.firmware == 'x64'
    if s.road == 'loader':
        entry = re.search(r'(?:^| )entry=(\w+)', s.append)
        return (entry.group(1) if entry else 'pe' if s.firmware != 'ia32' else 'handover32') in ('pe', 'compat')
    return False


def block_problems(s, text):
    """The block as the stub leaves it: e801_memory_kib 0x8000; on the PE
    entries only the header fields the stub sets."""
    lines = report_lines(text)
    if lines.get('firmware_loader_signature') not in ('EL64', 'EL32'):
        return []
    problems = []
    if int(lines.get('block_e801_memory_kib', '0'), 16) != E801_MEMORY_KIB:
        problems.append('block_e801_memory_kib %s, not 0x%x' % (lines.get('block_e801_memory_kib'),
                                                                 E801_MEMORY_KIB))
    if not pe_entered(s):
        return problems
    for key, value in lines.items():
        if not key.startswith('header_'):
            continue
        field, value = key[len('header_'):], int(value, 16)
        if field in PE_HEADER_FIELDS:
            wanted = (PE_HEADER_FIELDS[field],)
        elif field in PE_HEADER_RECORDED:
            wanted = PE_HEADER_RECORDED[field]
        else:
            wanted = (0,)
        if wanted is not None and value not in wanted:
            problems.append('PE entry: header_%s 0x%x, not %s' % (field, value, ' or '.join(map(hex, wanted))))
    return problems


# PCI: the probe's pci_function_<i> lines ("bb:dd.f vvvv:dddd class
# command") and pci_rom_<i>_<field> lines.
PCI_FUNCTION = re.compile(r'^pci_function_\d+=([0-9a-f]{2}:[0-9a-f]{2}\.[0-7]) '
                          r'([0-9a-f]{4}:[0-9a-f]{4}) ([0-9a-f]{4}) ([0-9a-f]{4})$', re.M)
PCI_BRIDGE_CLASS = 0x0604
PCI_BUS_MASTER = 0x0004


def pci_functions(text):
    """{location: (vendor:device, class word, command register)}."""
    return {loc: (ident, int(cls, 16), int(command, 16))
            for loc, ident, cls, command in PCI_FUNCTION.findall(text)}


def rom_records(text):
    """The reported option ROM records in chain order, each {field: value}."""
    records = {}
    for i, name, value in re.findall(r'^pci_rom_(\d+)_([a-z0-9_]+)=(.*)$', text, re.M):
        records.setdefault(int(i), {})[name] = value
    return [records[i] for i in sorted(records)]


def rom_problems(text, wanted):
    """Each wanted (vendor, device, file) has one record whose length,
    signature and CRC are the file's, at a function of that vendor and
    device."""
    problems = []
    functions = pci_functions(text)
    records = rom_records(text)
    # Each record's body is its ROM and the 0x30 bytes before it.
    bodies = [int(b) for b in re.findall(r'^extra_data_\d+=0x[0-9a-f]+ 0x00000003 (\d+)$', text, re.M)]
    lengths = [int(r.get('rom_length', '0'), 16) + 0x30 for r in records]
    if bodies != lengths:
        problems.append('type-3 body lengths %s, ROM lengths + 0x30 %s' % (bodies, lengths))
    for vendor, device, path in wanted:
        ident = '%04x:%04x' % (vendor, device)
        with open(path, 'rb') as f:
            data = f.read()
        mine = [r for r in records
                if r.get('vendor') == '0x%04x' % vendor and r.get('device') == '0x%04x' % device]
        if len(mine) != 1:
            problems.append('%d option ROM records of %s, not 1' % (len(mine), ident))
            continue
        expected = {'rom_length': '0x%08x' % len(data), 'signature': '0x' + data[:2].hex(),
                    'crc32': '0x%08x' % zlib.crc32(data)}
        for name, value in expected.items():
            if mine[0].get(name) != value:
                problems.append('option ROM of %s: %s %s, %s has %s'
                                % (ident, name, mine[0].get(name), path, value))
        segment, _, location = mine[0].get('location', '').partition(':')
        if segment != '0000' or functions.get(location, ('',))[0] != ident:
            problems.append('option ROM of %s names %s, where the probe finds no %s'
                            % (ident, mine[0].get('location'), ident))
    return problems


def dma_problems(text, baseline):
    """Against a boot without the option: every bridge the firmware made a
    bus master has only that bit cleared, and every other bus-0 function
    keeps its command register."""
    now, before = pci_functions(text), pci_functions(baseline)
    if not before:
        return ['the boot without the option reported no PCI function']
    problems = []
    bridges = [loc for loc, f in before.items() if f[1] == PCI_BRIDGE_CLASS]
    if not bridges:
        problems.append('no PCI-to-PCI bridge')
    for loc in bridges:
        command = before[loc][2]
        if not command & PCI_BUS_MASTER:
            problems.append('bridge %s is no bus master without the option (command %04x)'
                            % (loc, command))
        if loc not in now or now[loc][2] != command & ~PCI_BUS_MASTER:
            problems.append('bridge %s: command %s, %04x without the option'
                            % (loc, '%04x' % now[loc][2] if loc in now else 'missing', command))
    for loc, f in before.items():
        if loc.startswith('00:') and f[1] != PCI_BRIDGE_CLASS and now.get(loc, (0, 0, -1))[2] != f[2]:
            problems.append('bus-0 function %s: command %s, %04x without the option'
                            % (loc, '%04x' % now[loc][2] if loc in now else 'missing', f[2]))
    return problems




def data_lines(data):
    """The probe's report of the bytes it found as the initial RAM disk."""
    return ['initrd_length=%d' % len(data), 'initrd_crc32=0x%08x' % zlib.crc32(data)]


@dataclasses.dataclass
class Boot:
    """One boot as the runner saw it: the firmware console's text, the EFI
    test loader's debug console, QEMU's status (None: stopped), whether it
    ran to its timeout, whether the row's stop text appeared."""
    text: str
    loader_text: str
    status: Optional[int]
    timed_out: bool
    stopped: bool


def check_boot(s, boot, constants, initrd_seen=None, initrd_data=b'', apple_blob=None,
               baseline=None):
    """Everything the row asks of one boot. constants: the image's
    payload.env; initrd_seen: the bytes the probe must find as the initial
    RAM disk (None: none to check); initrd_data: the bytes the TPM measures
    as the initial RAM disk; apple_blob: the blob the test loader's
    device-properties fake served; baseline: the console of the boot without
    the row's option (dma_baseline)."""
    text, loader_text, status = boot.text, boot.loader_text, boot.status
    timed_out, stopped = boot.timed_out, boot.stopped
    initrd_lines = data_lines(initrd_seen) if initrd_seen is not None else []
    # The one type-5 record: the blob the device-properties fake served.
    apple_lines = []
    if apple_blob is not None:
        apple_lines = ['device_properties_0=%d 0x%08x' % (len(apple_blob), zlib.crc32(apple_blob)),
                       'device_properties_count=1']
    problems = []
    if timed_out and not s.halts:
        problems.append('no end within %d s' % s.timeout)
    if s.halts and not timed_out:
        problems.append('the boot was to halt until its timeout of %d s' % s.timeout)
    missing = in_order(text, s.expect)
    if missing:
        problems.append('console: missing (in order) %r' % missing)
    missing = in_order(text, initrd_lines)
    if missing:
        problems.append('console: missing %r (the initial RAM disk)' % missing)
    missing = in_order(text, apple_lines)
    if missing:
        problems.append('console: missing %r (the device properties)' % missing)
    if s.pci_roms:
        problems += rom_problems(text, s.pci_roms)
    if baseline is not None:
        problems += dma_problems(text, baseline)
    # The table the stub published describes what the block says.
    if s.initrd_bytes or s.esp_files or s.loadfile2_bytes:
        block = re.search(r'^initrd_address=(0x[0-9a-f]+)$', text, re.M)
        table = re.search(r'^initrd_table_base=(0x[0-9a-f]+)$', text, re.M)
        if initrd_lines and not (block and table and block.group(1) == table.group(1)):
            problems.append('the initial-RAM-disk table and the block differ')
        if initrd_lines and initrd_lines[0].replace('initrd_length', 'initrd_table_bytes') not in text:
            problems.append('the initial-RAM-disk table has another size')
        if not initrd_lines and s.stop_text == efi_scenarios.PROBE_PASS and 'initrd_table=none' not in text:
            problems.append('an initial-RAM-disk table without a disk')
    if s.stop_text == efi_scenarios.PROBE_PASS and stopped:
        problems += map_problems(text, s.append, s.legacy_overflow)
        problems += block_problems(s, text)
        problems += measurement_problems(s, text, initrd_data)
        if s.first_slot:
            problems += first_slot_problems(text, constants.get('kernel_region_bytes'))
        if s.firmware_cr3_key or s.top_entry_flags is not None or s.memattr_calls:
            problems += paging_problems(s, text, loader_text, constants)
    # The recording table's HandleProtocol: the PE entries ask for their
    # loaded image, the handover entries (loaded_image 0) never do.
    if s.road == 'loader' and 'realexit=1' not in s.append.split() and stopped:
        asked = 'efiloader: HandleProtocol LOADED_IMAGE' in loader_text
        if asked != pe_entered(s):
            problems.append('the image %s its loaded-image protocol' % ('asked for' if asked else 'never asked for'))
    # A handover loader's memory need not be zero: past the file's bytes the
    # test loader leaves a pattern for the handover entries to clear.
    if 'efiloader: entering handover' in loader_text and 'efiloader: reserve filled with a5' not in loader_text:
        problems.append('the image\'s reserve past the file was not filled with the pattern')
    # The test loader's report of firmware calls after the first
    # ExitBootServices call.
    after_exit = re.findall(r'efiloader: after exit: (\w+)', text)
    if after_exit != s.after_exit:
        problems.append('firmware calls after the first ExitBootServices call: %s, not %s'
                        % (after_exit, s.after_exit))
    for f in s.forbid:
        if f in text or f in loader_text:
            problems.append('console: %r must not appear' % f)
    missing = in_order(loader_text, s.expect_loader)
    if missing:
        problems.append('test loader: missing (in order) %r' % missing)
    missing = in_order(recorded_text(loader_text), s.expect_recorded)
    if missing:
        problems.append('recorded console output: missing (in order) %r' % missing)
    if s.expect_exit is not None and not stopped and status != s.expect_exit:
        problems.append('QEMU exit status %s, not %d' % (status, s.expect_exit))
    if s.stop_text and not stopped and s.expect_exit is None:
        problems.append('the boot never showed %r' % s.stop_text)
    return problems
