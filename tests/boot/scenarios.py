#!/usr/bin/env python3
"""The boot scenarios: one row per QEMU boot, registered as ctest tests
boot.<name> (label boot) by CMakeLists.txt through --list.

A row says which image (the stand-in "fake" group or the probe kernel's
"probe" group), the test loader's options (before "--" on its command line;
see test_loader/loader_logic.h: entry=32|64 levels=4|5 load=ADDR dirty=0|1
screen=0|1 cr4=BITS lowmap=auto|0|1 maptables=auto|0|1 df=0|1 tsc=0|1
uefi=0|1), the kernel command line
(None: the block names no command line at all), the processor, and what must
be seen. Boots of the probe group check the whole hand-off state
(run_boot.check_probe) unless handoff is False.

To add a scenario: append a Scenario(...) in rows() below; rerun cmake (the
table is a configure dependency) and `ctest -L boot -R NAME`.
"""
import argparse
import sys
from dataclasses import dataclass, field
from typing import Optional


@dataclass
class Scenario:
    name: str
    group: str                      # 'fake' or 'probe'
    loader: str = ''                # test-loader options
    cmdline: Optional[str] = ''     # kernel command line; None: no command line
    cpu: str = 'qemu64'
    memory: str = '512M'
    machine: str = 'q35'
    image: str = 'image'            # 'image', 'corrupt-checksum' or 'not-zstd'
    initrd_bytes: int = 0           # a generated initial RAM disk of this size
    expect_exit: Optional[int] = 33  # QEMU's status: 33 the probe kernel passed
    silent: bool = False            # the image must write nothing and keep running
    halt_text: str = ''             # stop the boot once this text has appeared
    expect_text: list = field(default_factory=list)  # text the image must write
    expect_loader_error: str = ''   # the loader must give up with this message
    handoff: bool = True            # check the probe kernel's hand-off report
    exact_placement: bool = False   # the kernel must sit at the output address
    report: dict = field(default_factory=dict)  # further report keys and values
    qemu_extra: tuple = ()
    timeout: float = 30.0


CPUS = {'qemu64': False, 'qemu64,+la57': True, 'max': True}


def cpu_has_la57(cpu):
    return cpu in ('max',) or '+la57' in cpu.split(',')


def cpu_label(cpu):
    return {'qemu64': 'qemu64', 'qemu64,+la57': 'la57', 'max': 'max'}.get(cpu, cpu)


ROADS = [('e32', 'entry=32'), ('e64l4', 'entry=64 levels=4'), ('e64l5', 'entry=64 levels=5')]
CONSOLE = 'earlyprintk=serial'


def rows():
    r = []
    # The stand-in image: the loader's two hand-offs and its own refusals.
    for road, options in ROADS:
        r.append(Scenario('fake.%s' % road, 'fake', options, 'fake command line',
                          cpu='max', timeout=20))
    r.append(Scenario('fake.no-cmdline', 'fake', 'entry=64 levels=4', None, timeout=20))
    r.append(Scenario('fake.refuses-5level-without-la57', 'fake', 'entry=64 levels=5', '',
                      cpu='qemu64', timeout=20,
                      expect_loader_error='5-level paging asked for, but the processor has '
                                          'no LA57'))
    r.append(Scenario('fake.refuses-overlap', 'fake', 'entry=32 load=0xff00000', '',
                      timeout=20, expect_loader_error='overlaps the loader'))

    # The direct roads x processors x "no5lvl", the image at 1 MiB.
    for road, options in ROADS:
        for cpu in CPUS:
            if road == 'e64l5' and not cpu_has_la57(cpu):
                continue  # the loader cannot build 5-level tables there
            for option in ('', 'no5lvl'):
                cmdline = CONSOLE + (' ' + option if option else '')
                r.append(Scenario('probe.%s.%s.%s' % (road, cpu_label(cpu), option or 'plain'),
                                  'probe', options, cmdline, cpu=cpu))
    # Placement: 17 MiB gives output 18 MiB; a 2 MiB-aligned start above
    # 16 MiB is its own output.
    for road, options in ROADS[:2]:
        for load, output in (('17M', 0x1200000), ('36M', 0x2400000)):
            r.append(Scenario('probe.%s.load-%s' % (road, load), 'probe',
                              options + ' load=' + load, CONSOLE + ' nokaslr',
                              exact_placement=True,
                              report={'physical_load_address': '0x%016x' % output}))
        r.append(Scenario('probe.%s.load-1M' % road, 'probe', options, CONSOLE + ' nokaslr',
                          exact_placement=True,
                          report={'physical_load_address': '0x%016x' % 0x1000000}))
    # A dirty block (pattern, the image's first 0x26c bytes, sentinel set):
    # sanitized exactly on both roads.
    for road, options in ROADS:
        cpu = 'max' if road == 'e64l5' else 'qemu64'
        r.append(Scenario('probe.%s.dirty-block' % road, 'probe', options + ' dirty=1',
                          CONSOLE, cpu=cpu))
    # No command line at all: 4-level paging even where 5-level is possible.
    r.append(Scenario('probe.e64l5.no-cmdline', 'probe', 'entry=64 levels=5', None, cpu='max'))
    r.append(Scenario('probe.e32.no-cmdline', 'probe', 'entry=32', None, cpu='max'))
    # Entered with extra CR4 bits (PGE, OSFXSR) and the direction flag set.
    r.append(Scenario('probe.e64l4.cr4-pge-df', 'probe', 'entry=64 levels=4 cr4=0x280 df=1',
                      CONSOLE, cpu='max'))
    r.append(Scenario('probe.e32.df', 'probe', 'entry=32 df=1', CONSOLE))
    # An initial RAM disk and a text screen described in the block.
    r.append(Scenario('probe.e64l5.initrd-screen', 'probe', 'entry=64 levels=5 screen=1',
                      CONSOLE, cpu='max', initrd_bytes=3 * 1024 * 1024 + 123))
    # An "EL64" hand-off record with a system table, configuration tables, a
    # type-4 record and a UEFI memory map of the loader's making: the UEFI map
    # source, the type-4 record and the paging-level step's UEFI limit.
    for road, options in ROADS[:2]:
        r.append(Scenario('probe.%s.uefi-handoff' % road, 'probe', options + ' uefi=1', CONSOLE,
                          cpu='max'))
    # No long mode: the 32-bit entry halts without a word.
    for cpu in ('qemu32', '486'):
        r.append(Scenario('probe.e32.no-long-mode.%s' % cpu, 'probe', 'entry=32', CONSOLE,
                          cpu=cpu, silent=True, handoff=False, expect_exit=None, timeout=4))
    # Damaged payloads: the exact message and the halt, on the serial console
    # that "earlyprintk" or "console" (uart8250 form) configures; each road and
    # each console form at least once.
    messages = {'corrupt-checksum': 'ZSTD-compressed data is corrupt',
                'not-zstd': 'Input is not in the ZSTD format (wrong magic bytes)'}
    consoles = {'earlyprintk': 'earlyprintk=serial',
                'console': 'console=uart8250,io,0x3f8,115200',
                'ttyS0': 'earlyprintk=ttyS0,115200'}
    for image, road, label in (('corrupt-checksum', 'e32', 'earlyprintk'),
                               ('corrupt-checksum', 'e64l4', 'console'),
                               ('not-zstd', 'e32', 'console'),
                               ('not-zstd', 'e64l4', 'earlyprintk'),
                               ('not-zstd', 'e64l5', 'ttyS0')):
        r.append(Scenario('probe.%s.%s.%s' % (road, image, label), 'probe', dict(ROADS)[road],
                          consoles[label], cpu='max', image=image, handoff=False,
                          expect_exit=None, halt_text=' -- System halted',
                          expect_text=['\n\n%s\n\n -- System halted' % messages[image]]))
    # "console=ttyS0,115200" names no UART the loader core programs: the same
    # fatal error halts without a word.
    r.append(Scenario('probe.e64l4.not-zstd.no-console', 'probe', 'entry=64 levels=4',
                      'console=ttyS0,115200', image='not-zstd', handoff=False,
                      silent=True, expect_exit=None, timeout=4))
    names = [s.name for s in r]
    assert len(names) == len(set(names)), 'duplicate scenario names'
    return r


def find(name):
    for s in rows():
        if s.name == name:
            return s
    raise SystemExit('no boot scenario named %s' % name)


def demo_scenario(loader_options, cmdline):
    return Scenario('demo', 'probe', loader_options, cmdline, cpu='max')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--list', action='store_true', help='print "name timeout" per row')
    parser.add_argument('--group', help='only rows of this group')
    args = parser.parse_args()
    if args.list:
        for s in rows():
            if args.group is None or s.group == args.group:
                # ctest's limit: the boot's own timeout plus QEMU's start-up.
                print('%s %d' % (s.name, int(s.timeout) + 30))
    return 0


if __name__ == '__main__':
    sys.exit(main())
