#!/usr/bin/env python3
"""Runs the boots of one randomization configuration (scenarios.kaslr_rows)
and checks where the image placed the probe kernel.

Each boot gets the full hand-off check of boot_checks.check_probe and the
placement checks below, against what the test loader says it handed over
(its "loader: " lines: the image and its buffer, the block, the command line,
the initial RAM disk, every extra-data record, the memory map):

- physical: 2 MiB-aligned, at or above 16 MiB, the whole region
  (kernel_region_bytes of the image's payload.env) inside
  one usable range of the map the image reads (the UEFI map with uefi=1, else
  the legacy map), at or below a "mem=" limit, over none of the ranges above,
  no "memmap=" range and no GiB page that "hugepages=" keeps free;
- virtual: 2 MiB-aligned, at or above 16 MiB, ending within 1 GiB of the
  kernel's mapping area;
- load flag bit 1 set, no placement warning; with "nokaslr" bit 1 clear, the
  warning, and the placement the entry computed;
- the ACPI root pointer the loader found, valid as the probe kernel reads it.

Over the boots: the physical and the virtual choices are not all the same,
and no slot is chosen more often than a binomial tail bound allows (see
most_allowed).

  run_kaslr.py --config kaslr.NAME --loader testloader.elf --probe-image IMAGE
               --probe-elf probe_kernel.elf [--workers N] [--boots N]

Exit status: 0 passed, 1 failed or QEMU or its firmware is missing.
"""
import argparse
import concurrent.futures
import math
import os
import random
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot_checks  # noqa: E402
import build_files  # noqa: E402
import probe_report  # noqa: E402
import run_boot  # noqa: E402
import scenarios  # noqa: E402

SLOT = 2 << 20
GIB = 1 << 30
MAPPING_AREA_BYTES = 1 << 30
KASLR_MINIMUM_CAP = 512 << 20
# A check over the boots fails by chance with at most this probability.
CHANCE = 1e-6


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def overlaps(a_start, a_end, b_start, b_end):
    return a_start < b_end and b_start < a_end


def most_allowed(boots, slots):
    """The largest count any one slot may reach over the boots: the smallest
    t for which the union bound slots x P(Binomial(boots, 1/slots) >= t) is
    at most CHANCE, less one. With 24 boots: 7 for 50 slots, 5 for 200, 4 for
    500 to 1000, 3 from about 3000. A uniform draw fails it with probability
    at most CHANCE; a source that keeps to a few dozen values fails it."""
    if slots <= 1:
        return boots
    p = 1.0 / slots
    pmf = [math.comb(boots, k) * p ** k * (1 - p) ** (boots - k) for k in range(boots + 1)]
    for t in range(1, boots + 1):
        if slots * sum(pmf[t:]) <= CHANCE:
            return t - 1
    return boots


def image_facts(image_path, region_bytes):
    """From the boot image: the payload's offset in the protected-mode image;
    from the image's ELF next to it (IMAGE.elf), the extent the image occupies
    when it runs, which its self-copy puts at the top of the reserved buffer;
    the kernel's region (kernel_region_bytes of payload.env)."""
    h = build_files.read_header(open(image_path, 'rb').read())
    elf = open(image_path + '.elf', 'rb').read()
    records = build_files.records()
    eh, ph = records.Record('elf64_header'), records.Record('elf64_program_header')
    phoff, phentsize = eh.get(elf, 'e_phoff'), eh.get(elf, 'e_phentsize')
    extent = 0
    for i in range(eh.get(elf, 'e_phnum')):
        at = phoff + i * phentsize
        if ph.get(elf, 'p_type', at) == records.pt_load:
            extent = max(extent, ph.get(elf, 'p_vaddr', at) + ph.get(elf, 'p_memsz', at))
    return {'payload_start': h['payload_start'], 'extent': extent, 'needed': region_bytes}


def parse_loader_lines(text):
    """The test loader's "loader: memory", "loader: uefi-memory" and
    "loader: record" lines."""
    found = {'memory': [], 'uefi-memory': [], 'record': []}
    for line in text.split('\n'):
        words = line.split()
        if len(words) < 2 or words[0] != 'loader:' or words[1] not in found:
            continue
        values = {}
        for word in words[2:]:
            key, _, value = word.partition('=')
            values[key] = int(value, 0)
        found[words[1]].append(values)
    return found


def usable_regions(facts, lines):
    """The free memory the image reads, in map order: (start, bytes)."""
    if facts['uefi']:
        return [(d['start'], d['pages'] * 4096) for d in lines['uefi-memory']
                if d['type'] & ~8 == 7]
    return [(e['base'], e['length']) for e in lines['memory'] if e['type'] == 1]


def avoided_ranges(cfg, facts, lines, image):
    """(what, start, end) of everything the kernel must not cover, in the
    image's own order: its busy buffer, the initial RAM disk, the command line,
    the block, the "memmap" ranges, then every extra-data record."""
    busy_end = facts['output'] + facts['reserve']
    payload = busy_end - image['extent'] + image['payload_start']
    r = [('the image from its payload to the buffer end', payload, busy_end)]
    if facts['initrd_length']:
        r.append(('the initial RAM disk', facts['initrd'], facts['initrd'] + facts['initrd_length']))
    if facts['cmdline']:
        r.append(('the command line', facts['cmdline'],
                  facts['cmdline'] + facts['cmdline_length'] + 1))
    r.append(('the boot parameter block', facts['block'], facts['block'] + 4096))
    for start, size in cfg.reserved:
        r.append(('the memmap range', start, start + size))
    for rec in lines['record']:
        r.append(('the record of type %#x' % rec['type'], rec['address'],
                  rec['address'] + rec['bytes']))
    return r


def slot_model(regions, avoided, minimum, limit, needed, gib_pages):
    """The slots the placement rules allow, as runs (start, count), and the
    GiB ranges (start, end) kept free: every 2 MiB step in a usable region,
    between minimum and limit, at which the region fits between avoided ranges;
    the first gib_pages whole GiB pages met in those gaps get none."""
    areas, kept = [], []
    keep = gib_pages

    def store(start, end):
        if end - start >= needed:
            areas.append((start, (end - start - needed) // SLOT + 1))

    def gap(start, end):
        nonlocal keep
        first, last = align_up(start, GIB), end // GIB * GIB
        if keep == 0 or first >= last:
            store(start, end)
            return
        store(start, first)
        skipped = min(keep, (last - first) // GIB)
        keep -= skipped
        kept.append((first, first + skipped * GIB))
        store(first + skipped * GIB, end)

    for region_start, size in regions:
        start, end = max(region_start, minimum), min(region_start + size, limit)
        while True:
            start = align_up(start, SLOT)
            if end < start or end - start < needed:
                break
            hits = [(s, e) for _, s, e in avoided if overlaps(s, e, start, end)]
            if not hits:
                gap(start, end)
                break
            low = min(hits, key=lambda h: h[0])  # min keeps the first of equal starts
            if low[0] >= start + needed:
                gap(start, low[0])
            start = low[1]
    return areas, kept


def check_placement(cfg, report, facts, lines, image, out):
    """The placement rules for one boot; returns (problems, physical, virtual)."""
    problems = []
    try:
        physical = int(report['physical_load_address'], 16)
        offset = int(report['virtual_load_offset'], 16)
        flags = int(report['header_load_flag_bits'], 16)
    except (KeyError, ValueError):
        return ['the report lacks the placement keys'], None, None
    needed = image['needed']
    end = physical + needed

    if facts.get('rsdp', 0) == 0:
        problems.append('the loader found no ACPI root pointer to compare with')
    elif report.get('acpi_root_pointer') != '0x%016x' % facts['rsdp'] or \
            report.get('acpi_rsdp') != 'valid':
        problems.append('acpi_root_pointer %s (%s), expected the valid root pointer at %#x'
                        % (report.get('acpi_root_pointer'), report.get('acpi_rsdp'), facts['rsdp']))

    if not cfg.randomized:
        if flags & build_files.records().load_flag_randomized:
            problems.append('load flag bit 1 set with "nokaslr" (flags %#x)' % flags)
        if "KASLR disabled: 'nokaslr' on cmdline." not in out:
            problems.append('no "nokaslr" warning on the console')
        return problems, physical, offset

    if not flags & build_files.records().load_flag_randomized:
        problems.append('load flag bit 1 clear (flags %#x)' % flags)
    for warning in ('KASLR disabled', 'Invalid physical address chosen!'):
        if warning in out:
            problems.append('the image warned %r' % warning)

    where = 'kernel region [%#x, %#x)' % (physical, end)
    if physical % SLOT or physical < 16 << 20:
        problems.append('%s: not 2 MiB-aligned at or above 16 MiB' % where)
    if not any(s <= physical and end <= s + n for s, n in usable_regions(facts, lines)):
        problems.append('%s: not inside one usable range of the %s memory map'
                        % (where, 'UEFI' if facts['uefi'] else 'legacy'))
    if cfg.memory_limit is not None and end > cfg.memory_limit:
        problems.append('%s: ends above the "mem" limit %#x' % (where, cfg.memory_limit))
    for what, s, e in avoided_ranges(cfg, facts, lines, image):
        if overlaps(physical, end, s, e):
            problems.append('%s: overlaps %s [%#x, %#x)' % (where, what, s, e))
    for s, e in facts['kept']:
        if overlaps(physical, end, s, e):
            problems.append('%s: in the GiB pages [%#x, %#x) kept for huge pages' % (where, s, e))
    if offset % SLOT or offset < build_files.records().kernel_link_physical or offset + needed > MAPPING_AREA_BYTES:
        problems.append('virtual offset %#x: not 2 MiB-aligned in [16 MiB, 1 GiB - %#x]'
                        % (offset, needed))
    return problems, physical, offset


def spread_problems(label, choices, slots):
    """The distribution over the boots of one configuration."""
    counts = {}
    for c in choices:
        counts[c] = counts.get(c, 0) + 1
    bound = most_allowed(len(choices), slots)
    problems = []
    if len(counts) == 1 and slots > 1:
        problems.append('every boot chose the same %s slot %#x (of %d)' % (label, choices[0], slots))
    top, count = max(counts.items(), key=lambda kv: kv[1])
    if count > bound:
        problems.append('the %s slot %#x was chosen %d times in %d boots; chance allows at most '
                        '%d of %d slots' % (label, top, count, len(choices), bound, slots))
    summary = '%s: %d distinct of %d slots, most often %d times (at most %d allowed)' % (
        label, len(counts), slots, count, bound)
    return problems, summary


def one_boot(qemu, cfg, args, modules, work_dir, index):
    sc = cfg.scenario
    boot_dir = os.path.join(work_dir, 'boot-%02d' % index)
    os.makedirs(boot_dir, exist_ok=True)
    append = (sc.loader + ' -- ' + sc.cmdline).strip()
    command = run_boot.qemu_command(qemu, sc, args.loader, modules, append, False)
    log_path = os.path.join(boot_dir, 'serial.log')
    status, text, errors, seconds = run_boot.run_qemu(command, sc, log_path, False)
    return {'index': index, 'status': status, 'text': text, 'errors': errors,
            'seconds': seconds, 'log': log_path, 'command': command}


def run(args):
    qemu = run_boot.find_qemu(args.qemu)
    if not qemu:
        return 1
    cfg = scenarios.find_kaslr(args.config)
    sc = cfg.scenario
    boots = args.boots or cfg.boots
    work_dir = os.path.join(args.work_dir, sc.name)
    os.makedirs(work_dir, exist_ok=True)
    region_bytes = build_files.kernel_region_bytes(args, args.probe_image)
    if region_bytes is None:
        print('%s: no payload.env beside %s: the kernel region is unknown'
              % (sc.name, args.probe_image))
        return 1
    image = image_facts(args.probe_image, region_bytes)
    entry_offset = build_files.elf_entry(args.probe_elf) - build_files.PROBE_LINK_PHYSICAL
    modules = [args.probe_image]
    initrd_crc = None
    if sc.initrd_bytes:
        # Pseudo-random bytes, the same for every boot of the configuration.
        path = os.path.join(work_dir, 'initrd.img')
        data = random.Random(sc.initrd_bytes).randbytes(sc.initrd_bytes)
        with open(path, 'wb') as f:
            f.write(data)
        initrd_crc = zlib.crc32(data) & 0xffffffff
        modules.append(path)

    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.workers) as pool:
        results = list(pool.map(lambda i: one_boot(qemu, cfg, args, modules, work_dir, i),
                                range(boots)))
    wall = time.monotonic() - started

    failed = []
    physicals, offsets = [], []
    model = None
    for b in results:
        problems = []
        facts = probe_report.parse_handoff(b['text'])
        report = probe_report.parse_report(b['text'])
        out = probe_report.image_output(b['text'])
        if facts is None or out is None:
            problems.append('the test loader did not reach the image')
        else:
            if b['status'] != 33:
                problems.append('QEMU ended with %s, expected 33' % b['status'])
            lines = parse_loader_lines(b['text'])
            problems += boot_checks.check_probe(sc, report, facts, entry_offset, initrd_crc,
                                             region_bytes)
            needed = region_bytes
            minimum = align_up(min(facts['output'], KASLR_MINIMUM_CAP), SLOT)
            limit = cfg.memory_limit if cfg.memory_limit is not None else 1 << 46
            areas, kept = slot_model(usable_regions(facts, lines),
                                     avoided_ranges(cfg, facts, lines, image),
                                     minimum, limit, needed, cfg.gib_pages)
            facts['kept'] = kept
            if cfg.randomized and cfg.expect_kept and tuple(kept) != cfg.expect_kept:
                problems.append('harness: the GiB pages kept free are %s, the configuration '
                                'expects %s' % (kept, cfg.expect_kept))
            # The slot count is the same for every boot unless the loader's
            # layout changed between them (it does not).
            model = (sum(n for _, n in areas), ((0x3f000000 - needed) >> 21) + 1, needed, kept)
            more, physical, offset = check_placement(cfg, report, facts, lines, image, out)
            problems += more
            if physical is not None:
                physicals.append(physical)
                offsets.append(offset)
        if problems:
            failed.append((b, problems))

    summary = []
    spread = []
    if cfg.randomized and model and len(physicals) == boots:
        physical_slots, virtual_slots, needed, kept = model
        for label, choices, slots in (('physical', physicals, physical_slots),
                                      ('virtual', offsets, virtual_slots)):
            problems, line = spread_problems(label, choices, slots)
            spread += problems
            summary.append(line)
        if kept:
            summary.append('GiB pages kept free: ' +
                           ', '.join('[%#x, %#x)' % k for k in kept))
        if cfg.want_above_4g and not any(p >= 1 << 32 for p in physicals):
            spread.append('no boot placed the kernel above 4 GiB')
    elif not cfg.randomized and len(set(zip(physicals, offsets))) > 1:
        spread.append('"nokaslr" boots placed the kernel differently')

    print('%s: %d boots in %.1f s (%d at a time)' % (sc.name, boots, wall, args.workers))
    if physicals:
        print('placements (physical, virtual offset): ' +
              ' '.join('%#x/%#x' % po for po in zip(physicals, offsets)))
    return report_verdict(sc.name, summary, spread, failed, 'log', show_failed_boot)


def show_failed_boot(b):
    print('QEMU command: ' + ' '.join("'%s'" % c if ' ' in c else c for c in b['command']))
    if b['errors'].strip():
        print('QEMU stderr:\n' + b['errors'])
    print('serial log of boot %d:\n%s' % (b['index'], b['text']))


def report_verdict(name, summary, spread, failed, where_key, show_failed_boot):
    """Prints a configuration's spread summary and its verdict: the spread problems,
    each failed boot's problems (the boot's b[where_key] names where its output is),
    then show_failed_boot(first failed boot). Returns the exit status."""
    for line in summary:
        print('  ' + line)
    if not failed and not spread:
        print('randomization configuration %s passed' % name)
        return 0
    print('randomization configuration %s FAILED:' % name)
    for p in spread:
        print('  - ' + p)
    for b, problems in failed:
        print('boot %d (%s):' % (b['index'], b[where_key]))
        for p in problems:
            print('  - ' + p)
    if failed:
        show_failed_boot(failed[0][0])
    return 1


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--config', required=True, help='a configuration of scenarios.kaslr_rows')
    parser.add_argument('--loader', required=True, help='the test loader (testloader.elf)')
    parser.add_argument('--probe-image', required=True,
                        help='the boot image carrying the probe kernel (IMAGE.elf beside it)')
    parser.add_argument('--probe-elf', required=True, help='the probe kernel ELF')
    parser.add_argument('--payload-env',
                        help='payload.env of the probe image (kernel_region_bytes); default: '
                             'the one beside the image')
    parser.add_argument('--work-dir', default='boot-runs', help='where logs and files go')
    parser.add_argument('--workers', type=int, default=4, help='boots run at a time')
    parser.add_argument('--boots', type=int, help='boots instead of the configuration\'s count')
    parser.add_argument('--qemu', default=run_boot.QEMU)
    return run(parser.parse_args())


if __name__ == '__main__':
    sys.exit(main())
