#!/usr/bin/env python3
"""Boot-cost benchmark: instructions from the test loader's jump into the
boot image to the kernel's entry, against the instructions the bare zstd
library needs for the same decompression, on the direct road and on the UEFI
road. A program that reports; not a test.

Each boot runs under QEMU with -icount shift=0,sleep=off, where the guest's
time-stamp counter counts instructions: the test loader stores the counter in
an extra-data record just before it jumps into the image, the probe kernel
reads it at its entry and reports the difference (boot_cost_tsc). With
"nokaslr" the figure is the same run after run. The bare decompression is the
image's own zstd objects decompressing the same frame on the host
(zstd_frame_cost), counted by callgrind inside ZSTD_decompressDCtx.

Payloads: the probe kernel (small) and the probe kernel with 48 MiB of bulk
data from the compiler's binaries (large, about 52 MiB unpacked; CMake cache
variables PROBE_BULK_MIB and PROBE_BULK_FILES choose others). Boots: the
32-bit entry and the 64-bit entry on 4-level tables, each with "no5lvl" (the
image stays at 4 levels) and without it (the image switches to 5-level
paging), on -cpu max.

The UEFI road: OVMF starts the EFI test loader (tests/boot/efi_loader/, the
image built in) with "tsc=1 realexit=1": the loader installs a configuration
table of a private GUID (tests/support/loader_tsc_table.h), writes the counter into
it just before it starts the image, and hands the image the firmware's own
system table; the probe kernel finds the table through the hand-off system
table and reports the same difference. So the figure holds everything from
the image's first instruction to the kernel's entry, the firmware's own calls
(memory map, allocations, ExitBootServices, and its timer interrupts meanwhile)
included. Boots: x64 OVMF at the PE entry (with "no5lvl" and without) and at
the 64-bit handover entry, ia32 OVMF at the compatibility entry (mixed mode:
every firmware call through the 32-bit thunk).

  tests/benchmark/boot_cost.py [--build DIR] [--no-build] [--road all|direct|uefi]
                               [--repeat N] [--jobs N]

Goals, on the realistic (large) payload: the direct road costs at most 15 %
more than the decompression alone, the UEFI road at most 5 %.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, 'tests', 'boot'))
import boot_checks  # noqa: E402
import build_files  # noqa: E402
import efi_checks  # noqa: E402
import efi_scenarios  # noqa: E402
import probe_report  # noqa: E402
import run_boot  # noqa: E402
import run_efi_boot  # noqa: E402
import scenarios  # noqa: E402

GOAL = 1.15
UEFI_GOAL = 1.05
TARGETS = ['probe_image', 'probe_large_image', 'zstd_frame_cost', 'testloader.elf']
UEFI_TARGETS = ['efi_test_loader_x64', 'efi_test_loader_ia32', 'efi_test_loader_large_x64',
                'efi_test_loader_large_ia32']
ROADS = [('32-bit entry', 'entry=32'), ('64-bit entry, 4-level', 'entry=64 levels=4')]
PAGING = [('stays 4-level ("no5lvl")', ' no5lvl'), ('switches to 5-level', '')]
CMDLINE = 'earlyprintk=serial nokaslr'
# UEFI boots: (road, paging, firmware, the EFI test loader's options). The
# loader's options are also the image's load options, so its command line.
UEFI_LOADER = 'tsc=1 realexit=1'
# The paging column names the option and the levels the kernel was entered
# with (its CR4.LA57).
UEFI_BOOTS = [
    ('x64, PE entry', '"no5lvl"', 'x64', 'entry=pe no5lvl'),
    ('x64, PE entry', 'without "no5lvl"', 'x64', 'entry=pe'),
    ('x64, 64-bit handover', '"no5lvl"', 'x64', 'entry=handover64 no5lvl'),
    ('ia32, compat entry', '"no5lvl"', 'ia32', 'entry=compat no5lvl'),
]
CR4_LA57 = 1 << 12


def payloads(build):
    """name -> image, payload file (frame first), payload.env, kernel ELF."""
    return {
        'small': dict(image=os.path.join(build, 'demo', 'probe.img'),
                      payload=os.path.join(build, 'demo', 'work', 'payload.bin'),
                      env=os.path.join(build, 'demo', 'payload.env'),
                      elf=os.path.join(build, 'tests', 'probe-kernel', 'probe_kernel.elf'),
                      efi_x64=os.path.join(build, 'tests', 'boot', 'efi_loader', 'efiloader_x64.efi'),
                      efi_ia32=os.path.join(build, 'tests', 'boot', 'efi_loader',
                                            'efiloader_ia32.efi')),
        'large': dict(image=os.path.join(build, 'benchmark', 'boot-cost', 'probe-large.img'),
                      payload=os.path.join(build, 'benchmark', 'boot-cost', 'work', 'payload.bin'),
                      env=os.path.join(build, 'benchmark', 'boot-cost', 'payload.env'),
                      elf=os.path.join(build, 'tests', 'probe-kernel', 'probe_kernel_large.elf'),
                      efi_x64=os.path.join(build, 'benchmark', 'boot-cost', 'efiloader_large_x64.efi'),
                      efi_ia32=os.path.join(build, 'benchmark', 'boot-cost',
                                            'efiloader_large_ia32.efi')),
    }


def bare_decompression(build, name, p, work):
    """Instructions (callgrind Ir) of ZSTD_decompressDCtx on the payload's frame."""
    env = build_files.read_env(p['env'])
    out = os.path.join(work, 'callgrind.%s.out' % name)
    command = ['valgrind', '--tool=callgrind', '--callgrind-out-file=' + out,
               '--toggle-collect=ZSTD_decompressDCtx',
               os.path.join(build, 'tests', 'benchmark', 'zstd_frame_cost'), p['payload'],
               hex(env['frame_bytes']), hex(env['decompressed_bytes'])]
    result = subprocess.run(command, capture_output=True, text=True)
    found = re.search(r'Collected : (\d+)', result.stderr)
    if result.returncode != 0 or not found:
        raise SystemExit('boot_cost.py: %s failed:\n%s%s' % (' '.join(command), result.stdout,
                                                             result.stderr))
    return int(found.group(1))


def boot(build, qemu, name, p, road, paging, run, work):
    """One boot under -icount: (boot_cost_tsc or None, problems)."""
    loader = os.path.join(build, 'tests', 'boot', 'testloader.elf')
    sc = scenarios.Scenario('boot-cost.%s' % name, 'probe', road, CMDLINE + paging, cpu='max',
                            timeout=600)
    run_dir = os.path.join(work, 'runs', '%s.%d' % (name, run))
    os.makedirs(run_dir, exist_ok=True)
    command = run_boot.qemu_command(qemu, sc, loader, [p['image']],
                                    sc.loader + ' -- ' + sc.cmdline, True)
    status, text, errors, _ = run_boot.run_qemu(command, sc, os.path.join(run_dir, 'serial.log'),
                                                False)
    report = probe_report.parse_report(text)
    facts = probe_report.parse_handoff(text)
    problems = []
    if facts is None:
        problems.append('the test loader did not reach the image')
    else:
        entry_offset = build_files.elf_entry(p['elf']) - build_files.PROBE_LINK_PHYSICAL
        region = build_files.read_env(p['env']).get('kernel_region_bytes')
        problems += boot_checks.check_probe(sc, report, facts, entry_offset, None, region)
    if status != 33:
        problems.append('QEMU ended with %s (%s)' % (status, errors.strip()[:200]))
    cost = report.get('boot_cost_tsc', '')
    if problems:
        problems.append('serial log: %s' % os.path.join(run_dir, 'serial.log'))
    return (int(cost) if cost.isdigit() else None), problems


def uefi_boot(qemu, name, p, firmware, options, run, work):
    """One boot of the EFI test loader by OVMF under -icount: (boot_cost_tsc
    or None, problems, paging levels at the kernel's entry or None)."""
    append = '%s %s %s' % (options, UEFI_LOADER, CMDLINE)
    sc = efi_scenarios.EfiScenario('boot-cost.%s' % name, firmware, 'loader', cpu='max',
                                   append=append, timeout=600)
    run_dir = os.path.join(work, 'runs', '%s.%d' % (name, run))
    shutil.rmtree(run_dir, ignore_errors=True)
    os.makedirs(run_dir)
    loaders = argparse.Namespace(image=None, efi_loader_x64=p['efi_x64'],
                                 efi_loader_ia32=p['efi_ia32'])
    command = run_efi_boot.qemu_command(sc, loaders, run_dir, qemu, icount=True)
    problems = []
    try:
        status = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=sc.timeout).returncode
    except subprocess.TimeoutExpired:
        status = None
        problems.append('no end within %d s' % sc.timeout)
    text = run_efi_boot.console_text(run_efi_boot.read(os.path.join(run_dir, 'serial.log')))
    loader_text = run_efi_boot.read(os.path.join(run_dir, 'debugcon.log')).decode('latin-1')
    with open(os.path.join(run_dir, 'serial.txt'), 'w') as f:
        f.write(text)
    report = probe_report.parse_report(text)
    signature = 'EL64' if firmware == 'x64' else 'EL32'
    if 'efiloader: entering' not in loader_text:
        problems.append('the EFI test loader did not reach the image')
    if 'efiloader: tsc table' not in loader_text:
        problems.append('the EFI test loader installed no time-stamp table')
    if status is not None and status != 33:
        problems.append('QEMU ended with %s' % status)
    if report.get('probe_verdict') != 'pass':
        problems.append('probe_verdict is %s' % report.get('probe_verdict', 'missing'))
    if report.get('firmware_loader_signature') != signature:
        problems.append('firmware_loader_signature is %s, not %s'
                        % (report.get('firmware_loader_signature'), signature))
    if report.get('loader_tsc_table', 'none') == 'none':
        problems.append('the probe found no time-stamp table')
    problems += efi_checks.map_problems(text, append)
    cost = report.get('boot_cost_tsc', '')
    cr4 = report.get('entry_cr4', '')
    levels = (5 if int(cr4, 16) & CR4_LA57 else 4) if cr4.startswith('0x') else None
    if problems:
        problems.append('logs: %s' % run_dir)
    return (int(cost) if cost.isdigit() else None), problems, levels


def print_costs(boots, bare, goal):
    """The table of one road's boots; True when a boot had problems."""
    print('  %-6s %-22s %-26s %13s %8s %s' % ('', 'road', 'paging', 'instructions', '/ bare',
                                             'repeats'))
    failed = False
    for (name, road_label, paging_label), runs in boots.items():
        costs = [cost for cost, _ in runs]
        for _, problems in runs:
            for problem in problems:
                print('  ! %s, %s, %s: %s' % (name, road_label, paging_label, problem))
                failed = True
        if costs[0] is None:
            print('  %-6s %-22s %-26s %13s' % (name, road_label, paging_label, 'no figure'))
            continue
        ratio = costs[0] / bare[name]
        same = 'yes' if len(set(costs)) == 1 else 'no: ' + ' '.join(str(c) for c in costs)
        verdict = '' if name != 'large' else ('  goal met' if ratio <= goal else '  OVER GOAL')
        print('  %-6s %-22s %-26s %13d %8.3f %s%s' % (name, road_label, paging_label, costs[0],
                                                     ratio, same, verdict))
    return failed


def size(n):
    return '%.1f MiB' % (n / 1048576) if n >= 1048576 else '%.1f KiB' % (n / 1024)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--build', default=os.path.join(SOURCE, 'build'),
                        help='the CMake build directory (default: build)')
    parser.add_argument('--no-build', action='store_true',
                        help='use what is built (default: build the images and programs first)')
    parser.add_argument('--road', choices=('all', 'direct', 'uefi'), default='all',
                        help='which roads to boot (default all)')
    parser.add_argument('--repeat', type=int, default=2,
                        help='boots per configuration, to show the figure repeats (default 2)')
    parser.add_argument('--jobs', type=int, default=4, help='boots at a time (default 4)')
    parser.add_argument('--qemu', default=run_boot.QEMU)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    direct = args.road in ('all', 'direct')
    uefi = args.road in ('all', 'uefi')
    build_files.RECORDS_DIR = os.path.join(build, 'tools')
    for tool in (args.qemu, 'valgrind'):
        if not shutil.which(tool):
            raise SystemExit('boot_cost.py: %s not found' % tool)
    if uefi and not os.path.isdir(run_efi_boot.OVMF):
        raise SystemExit('boot_cost.py: the OVMF firmware (%s) is not installed' % run_efi_boot.OVMF)
    targets = TARGETS + (UEFI_TARGETS if uefi else [])
    if not args.no_build:
        print('building %s (the large image compresses for about a minute the first time)'
              % ', '.join(targets), flush=True)
        subprocess.run(['cmake', '--build', build, '-j4', '--target'] + targets, check=True,
                       stdout=subprocess.DEVNULL)
    work = os.path.join(build, 'benchmark', 'boot-cost')
    os.makedirs(work, exist_ok=True)
    loads = payloads(build)
    needed = ['image', 'payload', 'env', 'elf'] + (['efi_x64', 'efi_ia32'] if uefi else [])
    for name, p in loads.items():
        for key in needed:
            if not os.path.isfile(p[key]):
                raise SystemExit('boot_cost.py: %s payload: %s missing' % (name, p[key]))

    repeat = range(max(1, args.repeat))
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        bare = {name: pool.submit(bare_decompression, build, name, p, work)
                for name, p in loads.items()}
        boots, uefi_boots = {}, {}
        for name, p in loads.items():
            if not direct:
                break
            for road_label, road in ROADS:
                for paging_label, paging in PAGING:
                    key = (name, road_label, paging_label)
                    label = '%s.%s.%s' % (name, road.replace(' ', '-').replace('=', ''),
                                          'no5lvl' if paging else 'switch')
                    boots[key] = [pool.submit(boot, build, args.qemu, label, p, road, paging, run,
                                              work) for run in repeat]
        for name, p in loads.items():
            if not uefi:
                break
            for road_label, paging_label, firmware, options in UEFI_BOOTS:
                label = 'uefi.%s.%s.%s' % (name, firmware, options.replace(' ', '-').replace('=', ''))
                uefi_boots[(name, road_label, paging_label)] = [
                    pool.submit(uefi_boot, args.qemu, label, p, firmware, options, run, work)
                    for run in repeat]
        bare = {name: f.result() for name, f in bare.items()}
        boots = {key: [f.result() for f in runs] for key, runs in boots.items()}
        uefi_results = {key: [f.result() for f in runs] for key, runs in uefi_boots.items()}
        uefi_boots = {}
        for (name, road_label, paging_label), runs in uefi_results.items():
            levels = '/'.join(sorted({'%s-level' % r[2] if r[2] else '?' for r in runs}))
            uefi_boots[(name, road_label, '%s: %s' % (paging_label, levels))] = \
                [(cost, problems) for cost, problems, _ in runs]

    print()
    print('bare decompression (callgrind, instructions in ZSTD_decompressDCtx):')
    for name, p in loads.items():
        env = build_files.read_env(p['env'])
        print('  %-6s %9s unpacked from %9s: %13d' % (
            name, size(env['decompressed_bytes']), size(env['frame_bytes']), bare[name]))
    failed = False
    if direct:
        print()
        print('boot cost (QEMU -icount, -cpu max, "%s"; instructions from the loader\'s jump '
              'to the kernel entry):' % CMDLINE)
        failed |= print_costs(boots, bare, GOAL)
    if uefi:
        print()
        print('UEFI boot cost (OVMF, QEMU -icount, -cpu max, "%s"; instructions from the EFI '
              'test loader\'s start of the image to the kernel entry, firmware calls included):'
              % CMDLINE)
        failed |= print_costs(uefi_boots, bare, UEFI_GOAL)
    print()
    if direct:
        print('goal: on the large payload the road costs at most %d %% more than the bare '
              'decompression (/ bare <= %.2f)' % (round((GOAL - 1) * 100), GOAL))
    if uefi:
        print('goal: on the large payload the UEFI road costs at most %d %% more than the bare '
              'decompression (/ bare <= %.2f)' % (round((UEFI_GOAL - 1) * 100), UEFI_GOAL))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
