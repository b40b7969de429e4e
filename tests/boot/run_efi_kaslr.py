#!/usr/bin/env python3
"""Runs the boots of one UEFI randomization configuration
(efi_scenarios.kaslr_rows): OVMF x64 starts the image's PE entry through
QEMU's -kernel, several boots at a time, and the EFI stub places the probe
kernel.

Each boot is one run of run_efi_boot.py (its console and map checks) and the
placement checks below, against the hand-off map the probe kernel reports
(uefi_memory_<i>):

- physical: 2 MiB-aligned, at or above 16 MiB, the whole region
  (kernel_region_bytes of payload.env) inside one EfiLoaderCode descriptor;
- virtual: 2 MiB-aligned, at or above 16 MiB, the kernel's extent
  (kernel_memory_extent) ending within 1 GiB of the kernel's mapping area;
- load flag bit 1 set; with "nokaslr" clear and the virtual offset 16 MiB;
  with "nokaslr" or a memory-limiting word the first slot (efi_checks.py's
  check of the scenario's first_slot).

The slots are those of the memory before the kernel was placed
(efi_checks.free_before_placement: the conventional memory of the hand-off
map with the kernel's region given back; later allocations are few and
small, and the firmware takes them from the top of memory); their count sets
the spread bound.

Over the boots, as on the direct road (run_kaslr.py's spread checks): the
physical and virtual choices are not all the same and no slot is chosen more
often than a binomial tail bound allows.

  run_efi_kaslr.py --config kaslr-NAME --image IMAGE [--payload-env FILE]
                   --work-dir DIR [--workers N] [--boots N]

Exit status: 0 passed, 1 failed (or QEMU or OVMF is missing).
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import build_files  # noqa: E402
import efi_checks  # noqa: E402
import efi_scenarios  # noqa: E402
import probe_report  # noqa: E402
import run_efi_boot  # noqa: E402
import run_kaslr  # noqa: E402

SLOT = efi_checks.SLOT_ALIGNMENT
MINIMUM = efi_checks.SLOT_MINIMUM  # the lowest start of the kernel's region, and the virtual base
EFI_LOADER_CODE = 1
HERE = os.path.dirname(os.path.abspath(__file__))


def descriptors(text):
    """The hand-off map the probe reports: (type, start, end) in map order,
    or None when it is not reported whole."""
    lines = probe_report.report_lines(text)
    count = lines.get('uefi_memory_count', '')
    if not count.isdigit():
        return None
    out = []
    for i in range(int(count)):
        fields = lines.get('uefi_memory_%d' % i, '').split()
        if len(fields) != 4:
            return None
        kind, start, pages = int(fields[0]), int(fields[1], 16), int(fields[2], 16)
        out.append((kind, start, start + pages * 4096))
    return out


def slot_count(free, region_bytes):
    """The 2 MiB-aligned starts at or above 16 MiB where the region fits in
    one of the free ranges."""
    count = 0
    for start, end in free:
        first = run_kaslr.align_up(max(start, MINIMUM), SLOT)
        if end >= first + region_bytes:
            count += (end - region_bytes - first) // SLOT + 1
    return count


def virtual_slots(extent):
    """The 2 MiB steps from 16 MiB at which the kernel's extent ends within
    1 GiB of its mapping area."""
    return (run_kaslr.MAPPING_AREA_BYTES - extent - MINIMUM) // SLOT + 1


def check_placement(cfg, text, region_bytes, extent):
    """One boot's placement; returns (problems, physical, virtual, slots)."""
    report = probe_report.parse_report(text)
    descs = descriptors(text)
    try:
        physical = int(report['physical_load_address'], 16)
        offset = int(report['virtual_load_offset'], 16)
        flags = int(report['header_load_flag_bits'], 16)
    except (KeyError, ValueError):
        return ['the report lacks the placement keys'], None, None, None
    if descs is None:
        return ['the report lacks the hand-off map'], None, None, None
    problems = []
    end = physical + region_bytes
    where = 'kernel region [%#x, %#x)' % (physical, end)
    if physical % SLOT or physical < MINIMUM:
        problems.append('%s: not 2 MiB-aligned at or above 16 MiB' % where)
    if not any(kind == EFI_LOADER_CODE and s <= physical and end <= e for kind, s, e in descs):
        problems.append('%s: not inside one EfiLoaderCode descriptor of the hand-off map' % where)
    if offset % SLOT or offset < MINIMUM or offset + extent > run_kaslr.MAPPING_AREA_BYTES:
        problems.append('virtual offset %#x: not 2 MiB-aligned in [16 MiB, 1 GiB - %#x]'
                        % (offset, extent))
    randomized_flag = flags & build_files.records().load_flag_randomized
    if cfg.randomized and not randomized_flag:
        problems.append('load flag bit 1 clear (flags %#x)' % flags)
    if not cfg.randomized:
        if randomized_flag:
            problems.append('load flag bit 1 set with "nokaslr" (flags %#x)' % flags)
        if offset != MINIMUM:
            problems.append('virtual offset %#x with "nokaslr", not 16 MiB' % offset)
    _, free = efi_checks.free_before_placement(text, region_bytes)
    return problems, physical, offset, slot_count(free, region_bytes)


def one_boot(cfg, args, work_dir, index):
    boot_dir = os.path.join(work_dir, 'boot-%02d' % index)
    command = [sys.executable, os.path.join(HERE, 'run_efi_boot.py'), '--scenario', cfg.name,
               '--image', args.image, '--payload-env', args.payload_env, '--work-dir', boot_dir]
    started = time.monotonic()
    done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    run_dir = os.path.join(boot_dir, 'efi.' + cfg.name)
    text = run_efi_boot.read(os.path.join(run_dir, 'serial.txt')).decode('latin-1')
    return {'index': index, 'status': done.returncode, 'output': done.stdout.decode('latin-1'),
            'text': text, 'run_dir': run_dir, 'seconds': time.monotonic() - started}


def run(args):
    cfg = efi_scenarios.find_kaslr(args.config)
    boots = args.boots or cfg.boots
    if not args.payload_env:
        args.payload_env = os.path.join(os.path.dirname(os.path.abspath(args.image)), 'payload.env')
    env_path = args.payload_env
    if not os.path.isfile(env_path):
        print('%s: no payload.env (%s): the kernel region is unknown' % (cfg.name, env_path))
        return 1
    env = build_files.read_env(env_path)
    region_bytes, extent = env.get('kernel_region_bytes'), env.get('kernel_memory_extent')
    if not isinstance(region_bytes, int) or not isinstance(extent, int):
        print('%s: %s lacks kernel_region_bytes or kernel_memory_extent' % (cfg.name, env_path))
        return 1
    work_dir = os.path.join(args.work_dir, 'efi.' + cfg.name)
    os.makedirs(work_dir, exist_ok=True)

    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.workers) as pool:
        results = list(pool.map(lambda i: one_boot(cfg, args, work_dir, i), range(boots)))
    wall = time.monotonic() - started

    failed = []
    physicals, offsets, slot_counts = [], [], []
    for b in results:
        problems = []
        if b['status'] != 0:
            # run_efi_boot.py's own problem lines, before the logs it prints.
            head = b['output'].split('--- console ---')[0].strip().split('\n')[1:]
            problems += [line.strip() for line in head] or \
                ['run_efi_boot.py ended with status %s' % b['status']]
        more, physical, offset, slots = check_placement(cfg, b['text'], region_bytes, extent)
        problems += more
        if physical is not None:
            physicals.append(physical)
            offsets.append(offset)
            slot_counts.append(slots)
        if problems:
            failed.append((b, problems))

    summary, spread = [], []
    if len(physicals) == boots and cfg.randomized:
        # The fewest slots any boot's map shows: a smaller count allows more
        # repeats, so the bound errs towards passing.
        checks = [('virtual', offsets, virtual_slots(extent))]
        if not cfg.physical_fixed:
            checks.insert(0, ('physical', physicals, min(slot_counts)))
        elif len(set(physicals)) > 1:
            spread.append('the physical placement changed between boots with it fixed')
        for label, choices, slots in checks:
            problems, line = run_kaslr.spread_problems(label, choices, slots)
            spread += problems
            summary.append(line)
    elif len(physicals) == boots and len(set(zip(physicals, offsets))) > 1:
        spread.append('"nokaslr" boots placed the kernel differently')

    print('%s: %d boots in %.1f s (%d at a time; one boot %.1f-%.1f s)'
          % (cfg.name, boots, wall, args.workers, min(b['seconds'] for b in results),
             max(b['seconds'] for b in results)))
    if physicals:
        print('placements (physical, virtual offset): ' +
              ' '.join('%#x/%#x' % po for po in zip(physicals, offsets)))
        print('physical slots in the maps: %d to %d' % (min(slot_counts), max(slot_counts)))
    return run_kaslr.report_verdict(cfg.name, summary, spread, failed, 'run_dir', show_failed_boot)


def show_failed_boot(b):
    print('run_efi_boot.py output of boot %d:\n%s' % (b['index'], b['output'][-8000:]))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--config', required=True,
                        help='a configuration of efi_scenarios.kaslr_rows (kaslr-NAME)')
    parser.add_argument('--image', required=True, help='the boot image carrying the probe kernel')
    parser.add_argument('--payload-env',
                        help='payload.env of the image (kernel_region_bytes, kernel_memory_extent); '
                             'default: the one beside the image')
    parser.add_argument('--work-dir', required=True, help='where logs and files go')
    parser.add_argument('--workers', type=int, default=4, help='boots run at a time')
    parser.add_argument('--boots', type=int, help='boots instead of the configuration\'s count')
    return run(parser.parse_args())


if __name__ == '__main__':
    sys.exit(main())
