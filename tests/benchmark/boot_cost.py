#!/usr/bin/env python3
"""Boot-cost benchmark: instructions from the test loader's jump into the
boot image to the kernel's entry, against the instructions the bare zstd
library needs for the same decompression. A program that reports; not a test.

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

  tests/benchmark/boot_cost.py [--build DIR] [--no-build] [--repeat N] [--jobs N]

Goal: on the realistic payload the whole road costs at most 15 % more than the
decompression alone.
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
import run_boot  # noqa: E402
import scenarios  # noqa: E402

GOAL = 1.15
TARGETS = ['probe_image', 'probe_large_image', 'zstd_frame_cost', 'testloader.elf']
ROADS = [('32-bit entry', 'entry=32'), ('64-bit entry, 4-level', 'entry=64 levels=4')]
PAGING = [('stays 4-level ("no5lvl")', ' no5lvl'), ('switches to 5-level', '')]
CMDLINE = 'earlyprintk=serial nokaslr'


def payloads(build):
    """name -> image, payload file (frame first), payload.env, kernel ELF."""
    return {
        'small': dict(image=os.path.join(build, 'demo', 'probe.img'),
                      payload=os.path.join(build, 'demo', 'work', 'payload.bin'),
                      env=os.path.join(build, 'demo', 'payload.env'),
                      elf=os.path.join(build, 'tests', 'probe-kernel', 'probe_kernel.elf')),
        'large': dict(image=os.path.join(build, 'benchmark', 'boot-cost', 'probe-large.img'),
                      payload=os.path.join(build, 'benchmark', 'boot-cost', 'work', 'payload.bin'),
                      env=os.path.join(build, 'benchmark', 'boot-cost', 'payload.env'),
                      elf=os.path.join(build, 'tests', 'probe-kernel', 'probe_kernel_large.elf')),
    }


def bare_decompression(build, name, p, work):
    """Instructions (callgrind Ir) of ZSTD_decompressDCtx on the payload's frame."""
    env = run_boot.read_env(p['env'])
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
    report = run_boot.parse_report(text)
    facts = run_boot.parse_handoff(text)
    problems = []
    if facts is None:
        problems.append('the test loader did not reach the image')
    else:
        entry_offset = run_boot.elf_entry(p['elf']) - run_boot.PROBE_LINK_PHYSICAL
        region = run_boot.read_env(p['env']).get('kernel_region_bytes')
        problems += run_boot.check_probe(sc, report, facts, entry_offset, None, region)
    if status != 33:
        problems.append('QEMU ended with %s (%s)' % (status, errors.strip()[:200]))
    cost = report.get('boot_cost_tsc', '')
    if problems:
        problems.append('serial log: %s' % os.path.join(run_dir, 'serial.log'))
    return (int(cost) if cost.isdigit() else None), problems


def size(n):
    return '%.1f MiB' % (n / 1048576) if n >= 1048576 else '%.1f KiB' % (n / 1024)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--build', default=os.path.join(SOURCE, 'build'),
                        help='the CMake build directory (default: build)')
    parser.add_argument('--no-build', action='store_true',
                        help='use what is built (default: build the images and programs first)')
    parser.add_argument('--repeat', type=int, default=2,
                        help='boots per configuration, to show the figure repeats (default 2)')
    parser.add_argument('--jobs', type=int, default=4, help='boots at a time (default 4)')
    parser.add_argument('--qemu', default=run_boot.QEMU)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    run_boot.RECORDS_DIR = os.path.join(build, 'tools')
    for tool in (args.qemu, 'valgrind'):
        if not shutil.which(tool):
            raise SystemExit('boot_cost.py: %s not found' % tool)
    if not args.no_build:
        print('building %s (the large image compresses for about a minute the first time)'
              % ', '.join(TARGETS), flush=True)
        subprocess.run(['cmake', '--build', build, '-j4', '--target'] + TARGETS, check=True,
                       stdout=subprocess.DEVNULL)
    work = os.path.join(build, 'benchmark', 'boot-cost')
    os.makedirs(work, exist_ok=True)
    loads = payloads(build)
    for name, p in loads.items():
        for key in ('image', 'payload', 'env', 'elf'):
            if not os.path.isfile(p[key]):
                raise SystemExit('boot_cost.py: %s payload: %s missing' % (name, p[key]))

    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        bare = {name: pool.submit(bare_decompression, build, name, p, work)
                for name, p in loads.items()}
        boots = {}
        for name, p in loads.items():
            for road_label, road in ROADS:
                for paging_label, paging in PAGING:
                    key = (name, road_label, paging_label)
                    label = '%s.%s.%s' % (name, road.replace(' ', '-').replace('=', ''),
                                          'no5lvl' if paging else 'switch')
                    boots[key] = [pool.submit(boot, build, args.qemu, label, p, road, paging, run,
                                              work) for run in range(max(1, args.repeat))]
        bare = {name: f.result() for name, f in bare.items()}
        boots = {key: [f.result() for f in runs] for key, runs in boots.items()}

    print()
    print('bare decompression (callgrind, instructions in ZSTD_decompressDCtx):')
    for name, p in loads.items():
        env = run_boot.read_env(p['env'])
        print('  %-6s %9s unpacked from %9s: %13d' % (
            name, size(env['decompressed_bytes']), size(env['frame_bytes']), bare[name]))
    print()
    print('boot cost (QEMU -icount, -cpu max, "%s"; instructions from the loader\'s jump '
          'to the kernel entry):' % CMDLINE)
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
        verdict = '' if name != 'large' else ('  goal met' if ratio <= GOAL else '  OVER GOAL')
        print('  %-6s %-22s %-26s %13d %8.3f %s%s' % (name, road_label, paging_label, costs[0],
                                                     ratio, same, verdict))
    print()
    print('goal: on the large payload the road costs at most %d %% more than the bare '
          'decompression (/ bare <= %.2f)' % (round((GOAL - 1) * 100), GOAL))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
