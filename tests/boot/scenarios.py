#!/usr/bin/env python3
"""The boot scenarios: one row per QEMU boot, registered as ctest tests
boot.<name> (label boot) by CMakeLists.txt through --list.

A row says which image (the stand-in "fake" group or the probe kernel's
"probe" group), the test loader's options (before "--" on its command line;
see test_loader/loader_logic.h: entry=32|64 levels=4|5 load=ADDR dirty=0|1
screen=0|1 cr4=BITS lowmap=auto|0|1 maptables=auto|0|1 df=0|1 tsc=0|1
uefi=0|1 checkbuffer=0|1 ccblob=0|1), the kernel command line
(None: the block names no command line at all), the processor, and what must
be seen. Boots of the probe group check the whole hand-off state
(boot_checks.check_probe) unless handoff is False.

To add a scenario: append a Scenario(...) in rows() below; rerun cmake (the
table is a configure dependency) and `ctest -L boot -R NAME`.

The randomization configurations (kaslr_rows) are registered as
boot.kaslr.<name> (labels boot and kaslr); each runs its boots through
run_kaslr.py.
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
    image: str = 'image'            # 'image' or a damaged copy (boot_fixtures.damaged_image)
    initrd_bytes: int = 0           # a generated initial RAM disk of this size
    expect_exit: Optional[int] = 33  # QEMU's status: 33 the probe kernel passed
    silent: bool = False            # the image must write nothing and keep running
    halt_text: str = ''             # stop the boot once this text has appeared
    expect_text: list = field(default_factory=list)  # text the image must write
    expect_loader_error: str = ''   # the loader must give up with this message
    handoff: bool = True            # check the probe kernel's hand-off report
    exact_placement: bool = False   # the kernel must sit at the output address
    report: dict = field(default_factory=dict)  # further report keys and values
    # An unaccepted-memory table handed over with uefi=1: (version, unit,
    # base, bitmap bytes, bits), bits 'outside' (runs touching the kernel's
    # region from below and above), 'inside' (the region's last unit) or
    # 'none'; the region is where "nokaslr" puts it from load=1M.
    unaccepted: Optional[tuple] = None
    qemu_extra: tuple = ()
    timeout: float = 30.0
    # Who starts the image: 'test' (the test loader, 32-/64-bit entries),
    # 'qemu-kernel' (QEMU's own -kernel on SeaBIOS) or 'ipxe' (the NIC's
    # option ROM from QEMU's TFTP server); the last two run the 16-bit setup.
    boot_loader: str = 'test'
    disk_signature: Optional[int] = None  # an IDE disk whose MBR holds this signature
    # 'bootsector': the tests' own boot sector loads the setup and the
    # stand-in image's reporter as protected-mode part; its choices: 'heap'
    # (heap end given), 'own-stack' (SS != DS), 'old-cmdline', 'hook' (a
    # realmode_hook that turns A20 off), 'short' (too few setup sectors).
    sector_options: tuple = ()
    # Keys typed through QEMU's monitor (HMP sendkey names): (text, keys)
    # pairs, each sent once the serial output after the previous pair's text
    # shows its text.
    keystrokes: tuple = ()


# AMD EPYC models: SEV-capable processors that run no SEV guest here (their
# leaf 0x8000001f lies beyond the largest extended leaf and reads another
# leaf's data with the SEV bit set: only the largest-leaf test keeps the
# image from taking it).
CPUS = {'qemu64': False, 'qemu64,+la57': True, 'max': True, 'EPYC-v1': False,
        'EPYC-Milan-v1': False}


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
    # An unaccepted-memory table among the hand-off's configuration tables:
    # no platform can accept memory here, so marked units outside the
    # kernel's region must stay marked and untouched, one inside it halts,
    # and a table that cannot be read right is refused.
    mib2 = 0x200000
    for road, options in ROADS[:2]:
        r.append(Scenario('probe.%s.unaccepted-outside' % road, 'probe', options + ' uefi=1',
                          CONSOLE + ' nokaslr', exact_placement=True,
                          unaccepted=(1, mib2, 0, 64, 'outside')))
    halted = ' -- System halted'
    for name, table, message in (
            ('inside', (1, mib2, 0, 64, 'inside'), 'Cannot accept memory: unknown platform\n'),
            ('version-2', (2, mib2, 0, 64, 'outside'), 'Unknown version of unaccepted memory table\n'),
            ('unit-0', (1, 0, 0, 64, 'none'), 'Bad unit size in unaccepted memory table'),
            ('unit-3', (1, 3, 0, 64, 'none'), 'Bad unit size in unaccepted memory table')):
        r.append(Scenario('probe.e64l4.unaccepted-%s' % name, 'probe', 'entry=64 levels=4 uefi=1',
                          CONSOLE + ' nokaslr', unaccepted=table, handoff=False,
                          expect_exit=None, halt_text=halted,
                          expect_text=['\n\n%s\n\n%s' % (message, halted)]))
    # A type-7 record naming a confidential-computing blob, and garbage in
    # the block's cc_blob_location: outside an SEV-SNP guest the image must
    # ignore the blob and clear the field, on every processor and entry.
    for road, options in ROADS[:2]:
        for cpu in ('qemu64', 'max', 'EPYC-v1', 'EPYC-Milan-v1'):
            r.append(Scenario('probe.%s.%s.cc-blob-record' % (road, cpu_label(cpu)), 'probe',
                              options + ' ccblob=1', CONSOLE, cpu=cpu,
                              report={'block_cc_blob_location': '0x00000000'}))
    # No long mode: the 32-bit entry halts without a word.
    for cpu in ('qemu32', '486'):
        r.append(Scenario('probe.e32.no-long-mode.%s' % cpu, 'probe', 'entry=32', CONSOLE,
                          cpu=cpu, silent=True, handoff=False, expect_exit=None, timeout=4))
    # A buffer that would end past 4 GiB, where the 32-bit entry's identity
    # map ends: the entry halts without a word before it writes into it. The
    # image's header asks for it (output 16 MiB + reserve_bytes = 4 GiB +
    # 2 MiB); the loader enters anyway (checkbuffer=0).
    r.append(Scenario('probe.e32.buffer-past-4g', 'probe', 'entry=32 checkbuffer=0', CONSOLE,
                      image='reserve-past-4g', silent=True, handoff=False, expect_exit=None,
                      timeout=4))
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
    r += setup_rows()
    names = [s.name for s in r]
    assert len(names) == len(set(names)), 'duplicate scenario names'
    return r


SETUP_CONSOLE = 'earlyprintk=serial,ttyS0,115200'
EDD_MESSAGE = 'Probing EDD (edd=off to disable)... ok'


def setup_rows():
    """Boots through the 16-bit setup: QEMU's -kernel and iPXE on SeaBIOS."""
    r = []

    def setup(name, loader='qemu-kernel', cmdline=SETUP_CONSOLE, **kw):
        kw.setdefault('timeout', 20)
        r.append(Scenario('probe.setup.%s.%s' % (loader, name), 'probe', '', cmdline,
                          boot_loader=loader, **kw))

    for machine, memory in (('q35', '512M'), ('pc', '512M'), ('q35', '2G')):
        setup('%s.%s' % (machine, memory), machine=machine, memory=memory,
              initrd_bytes=3 * 1024 * 1024 + 123, expect_text=[EDD_MESSAGE])
    # A processor with 5-level paging: the loader core switches after the setup.
    setup('q35.512M.max', cpu='max', expect_text=[EDD_MESSAGE])
    # iPXE: another stack (SP 0x9000), heap end (0x8E00) and command-line place.
    setup('q35.512M', loader='ipxe', initrd_bytes=3 * 1024 * 1024 + 123,
          expect_text=[EDD_MESSAGE], timeout=30)
    setup('disk-signature', disk_signature=0x1234abcd, expect_text=[EDD_MESSAGE])
    setup('edd-off', cmdline=SETUP_CONSOLE + ' edd=off', disk_signature=0x1234abcd)
    setup('edd-skipmbr', cmdline=SETUP_CONSOLE + ' edd=skipmbr', disk_signature=0x1234abcd,
          expect_text=[EDD_MESSAGE])
    setup('quiet', cmdline=SETUP_CONSOLE + ' quiet')
    setup('debug', cmdline=SETUP_CONSOLE + ' debug',
          expect_text=['early console in setup code\n' + EDD_MESSAGE])
    video_rows(setup)
    # What no peer does, through the tests' own boot sector: the reporter
    # checks the exit contract; the part always lies at 0x30000, a moved
    # protected_entry.
    quiet = SETUP_CONSOLE + ' quiet'
    for name, options, extra in (
            ('own-stack', ('heap', 'own-stack'), {}),
            ('ancient', ('own-stack',), {'expect_text': ['WARNING: Ancient bootloader, some '
                                                         'functionality may be limited!\n']}),
            ('old-cmdline', ('heap', 'old-cmdline'), {}),
            ('hook', ('heap', 'hook'), {'expect_text': ['boot sector: realmode_hook\n']})):
        setup(name, loader='bootsector', cmdline=quiet, sector_options=options, handoff=False,
              **extra)
    setup('short', loader='bootsector', cmdline=quiet, sector_options=('short',), handoff=False,
          expect_exit=None, timeout=4)
    # Processors the kernel cannot run on: the reason, then the setup halts.
    refusal = 'Unable to boot - please use a kernel appropriate for your CPU.\n'
    for cpu, text in (
            ('qemu32', 'This kernel requires an x86-64 CPU, but only detected an i686 CPU.\n'),
            ('486', 'This kernel requires an x86-64 CPU, but only detected an i486 CPU.\n'),
            ('qemu64,-pae', 'This kernel requires the following features not present on the '
                            'CPU:\npae \n')):
        setup('refuses-%s' % cpu.replace(',', '').replace('+', '').replace('-', '-no-'), cpu=cpu,
              handoff=False, expect_exit=None, halt_text=refusal, expect_text=[text + refusal],
              timeout=10)
    return r


def video_rows(setup_row):
    """The video modes "vga=" asks for, on QEMU's standard VGA, a Cirrus card
    and no VGA at all; the display record and the EDID as the probe kernel
    reports them."""
    edid_none = '13' * 128

    def setup(name, expect_text=(), **kw):
        setup_row(name, expect_text=[EDD_MESSAGE] + list(expect_text), **kw)

    def framebuffer(width, height, bpp, line_bytes, masks, size='0x00000100'):
        r = {'display_kind': '0x23', 'display_fb_base': '0x00000000fd000000' if size == '0x00000100'
             else None, 'display_fb_size': size, 'display_fb_width_pixels': str(width),
             'display_fb_height_lines': str(height), 'display_fb_bits_per_pixel': str(bpp),
             'display_fb_line_bytes': str(line_bytes), 'display_vbe_mode_attributes': '0x00bb',
             'display_vbe_pm_segment': '0x0000',
             'display_vbe_pm_offset': '0x0000'}
        for colour, (bits, shift) in zip(('red', 'green', 'blue', 'reserved'), masks):
            r['display_%s_bits' % colour] = str(bits)
            r['display_%s_shift' % colour] = str(shift)
        return {k: v for k, v in r.items() if v is not None}

    vga = SETUP_CONSOLE + ' vga='
    setup('video.std.plain', report={'display_kind': '0x01', 'display_ega_info_word': '0x0003'})
    setup('video.std.ext', cmdline=vga + 'ext',
          report={'header_video_mode_request': '0xfffe', 'display_text_lines': '50',
                  'display_char_cell_height': '8'})
    setup('video.ext', loader='ipxe', cmdline=vga + 'ext', timeout=30,
          report={'header_video_mode_request': '0xfffe', 'display_text_lines': '50'})
    setup('video.std.0x317', cmdline=vga + '0x317',
          report=dict(framebuffer(1024, 768, 16, 2048, ((5, 11), (6, 5), (5, 0), (0, 0))),
                      header_video_mode_request='0x0317'))
    setup('video.std.0x305', cmdline=vga + '0x305',
          report=dict(framebuffer(1024, 768, 8, 1024, ((8, 0),) * 4),
                      header_video_mode_request='0x0305'))
    setup('video.cirrus.0x305', cmdline=vga + '0x305', qemu_extra=('-vga', 'cirrus'),
          report=dict(framebuffer(1024, 768, 8, 1024, ((6, 0),) * 4, size='0x00000040'),
                      header_video_mode_request='0x0305', edid_copy=edid_none))
    # "vga=ask": the prompt, the menu and the keys typed through the monitor.
    prompt = ('Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 '
              'sec\n')
    menu = 'Enter a video mode or "scan" to scan for additional modes: '
    listed = ['0 F00   80x25      VGA   ', ' 305 1024x768x8   VESA  ']
    keep = {'header_video_mode_request': '0x0f04'}
    setup('video.ask.f01', cmdline=vga + 'ask', keystrokes=((prompt, ('ret',)),
                                                            (menu, ('f', '0', '1', 'ret'))),
          expect_text=[prompt, menu + 'f01\n'] + listed,
          report={'header_video_mode_request': '0x0f01', 'display_text_lines': '50'})
    setup('video.ask.space', cmdline=vga + 'ask', keystrokes=((prompt, ('spc',)),),
          expect_text=[prompt], report=keep)
    setup('video.undefined', cmdline=vga + '0x3ff', keystrokes=((prompt, ('spc',)),),
          expect_text=['Undefined video mode number: 3ff\n' + prompt], report=keep)
    setup('video.ask.scan', cmdline=vga + 'ask',
          keystrokes=((prompt, ('ret',)), (menu, ('s', 'c', 'a', 'n', 'ret')),
                      (menu, ('ret',))),
          expect_text=[menu + 'scan\nMode: ', menu + '\n'], report=keep)
    # No key: the prompt's 30 seconds of the real-time clock run out.
    setup('video.ask.timeout', cmdline=vga + 'ask', expect_text=[prompt], report=keep,
          timeout=60)
    setup('video.none', qemu_extra=('-vga', 'none'),
          report={'display_kind': '0x00', 'edid_copy': edid_none, 'display_bios_video_mode': None,
                  'display_text_columns': None})


GIB = 1 << 30
MIB = 1 << 20


@dataclass
class Randomized:
    """A randomization configuration: boots of one scenario, each checked
    against the placement constraints, and the placements over all boots
    checked for spread (run_kaslr.py). The fields after the scenario restate
    what its command line asks for, so the harness need not parse it."""
    scenario: Scenario
    boots: int = 24
    randomized: bool = True        # False: "nokaslr", placement as computed
    memory_limit: Optional[int] = None  # "mem=": the region ends at or below it
    reserved: tuple = ()           # "memmap=" ranges (start, bytes) never touched
    gib_pages: int = 0             # "hugepagesz=1G hugepages=N": whole GiB pages kept free
    expect_kept: tuple = ()        # the GiB ranges (start, end) that must end up kept
    want_above_4g: bool = False    # some boot lands above 4 GiB

    @property
    def name(self):
        return self.scenario.name


def kaslr_rows():
    def row(name, options, extra='', **kw):
        sc_fields = {k: kw.pop(k) for k in ('cpu', 'memory', 'initrd_bytes') if k in kw}
        sc = Scenario('kaslr.' + name, 'probe', options, (CONSOLE + ' ' + extra).strip(),
                      exact_placement=not kw.get('randomized', True), timeout=15, **sc_fields)
        return Randomized(sc, **kw)

    e32, e64l4, e64l5 = (dict(ROADS)[k] for k in ('e32', 'e64l4', 'e64l5'))
    r = [
        # The processor's random sources: the time-stamp counter alone, and
        # RDRAND with it.
        row('m2G.qemu64', e32, memory='2G', cpu='qemu64'),
        row('m2G.rdrand', e64l4, memory='2G', cpu='qemu64,+rdrand'),
        # Memory above 4 GiB (q35 puts 2 GiB below and 4 GiB above it), with
        # 5-level paging; about two thirds of the slots lie above 4 GiB.
        row('m6G', e64l5, memory='6G', cpu='max', want_above_4g=True),
        row('nokaslr', e32, 'nokaslr', memory='2G', randomized=False),
        row('mem-1G', e64l4, 'mem=1G', memory='2G', memory_limit=GIB),
        # Few slots, right next to the image's buffer [16 MiB, 22.6 MiB): its
        # running part is avoided, the free start of the buffer is not.
        row('mem-40M', e32, 'mem=40M', memory_limit=40 * MIB),
        # Half of the memory reserved: ignoring it would show within a few boots.
        row('memmap', e32, 'memmap=1G$0x20000000', memory='2G', reserved=((0x20000000, GIB),)),
        # The low 2 GiB hold no whole GiB page (the map ends below 2 GiB), so
        # the three kept are those from 4 GiB.
        row('hugepages', e64l4, 'hugepagesz=1G hugepages=3', memory='6G', gib_pages=3,
            expect_kept=((4 * GIB, 7 * GIB),)),
        # A 64 MiB initial RAM disk in 512 MiB: about a seventh of the slots
        # would touch it.
        row('initrd', e32, memory='512M', initrd_bytes=64 * MIB),
        # The "EL64" hand-off: the UEFI map (with its hole and the loader's
        # own memory as loader data) is the source over every boot.
        row('uefi', e64l4 + ' uefi=1', memory='512M', cpu='qemu64,+rdrand'),
    ]
    names = [c.name for c in r]
    assert len(names) == len(set(names)), 'duplicate configuration names'
    return r


def find_kaslr(name):
    for c in kaslr_rows():
        if c.name == name:
            return c
    raise SystemExit('no randomization configuration named %s' % name)


def find(name):
    for s in rows():
        if s.name == name:
            return s
    raise SystemExit('no boot scenario named %s' % name)


def demo_scenario(loader_options, cmdline, boot_loader='test'):
    expect = [EDD_MESSAGE] if boot_loader != 'test' else []
    return Scenario('demo', 'probe', loader_options, cmdline, cpu='max', boot_loader=boot_loader,
                    expect_text=expect)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--list', action='store_true', help='print "name timeout" per row')
    parser.add_argument('--group', help='only rows of this group')
    parser.add_argument('--list-kaslr', action='store_true',
                        help='print "name timeout" per randomization configuration')
    args = parser.parse_args()
    if args.list_kaslr:
        for c in kaslr_rows():
            # Enough for every boot to hang until its own timeout, four at
            # a time (run_kaslr.py's default).
            print('%s %d' % (c.name, -(-c.boots // 4) * int(c.scenario.timeout) + 60))
    if args.list:
        for s in rows():
            if args.group is None or s.group == args.group:
                # ctest's limit: the boot's own timeout plus QEMU's start-up.
                print('%s %d' % (s.name, int(s.timeout) + 30))
    return 0


if __name__ == '__main__':
    sys.exit(main())
