#!/usr/bin/env python3
"""The UEFI boot scenarios: one row per QEMU boot of the boot image by OVMF
(x64, x64 with Secure Boot, ia32), registered as ctest tests boot.efi.<name>
(label boot) by tests/boot/CMakeLists.txt through --list, run by
run_efi_boot.py and checked by efi_checks.py.

A row says which firmware starts the image and how:
  road 'esp'     the image as \\EFI\\BOOT\\BOOTX64.EFI on a FAT drive
  road 'systemd-boot'  systemd-boot as BOOTX64.EFI, one entry starting the
                 image with append as its options
  road 'ipxe'    iPXE from the e1000 ROM, the image and a script from QEMU's
                 TFTP server, append after the image's name
  road 'grub'    a standalone GRUB on an mtools ESP chainloading the image
                 with append as its options
  road 'kernel'  QEMU's -kernel IMAGE (OVMF starts its PE entry, or falls
                 back to a handover entry), -append the command line
  road 'loader'  the EFI test loader (tests/boot/efi_loader/, its width the
                 firmware's, the image built in) as -kernel with -append the
                 loader's options
  road 'grub-loader'  GRUB of the firmware's width chainloading the EFI test
                 loader with append as its options, esp_files beside it
and what must be seen: texts on the firmware console (COM1, ANSI escapes
stripped), in order, and test-loader lines ("efiloader: ..." on the debug
console, port 0xe9). The boot ends when stop_text has appeared (the firmware
went on, or the image was reached), when QEMU exits (the test loader ends it
through isa-debug-exit with expect_exit), or at the timeout (a failure).

To add a scenario: append an EfiScenario(...) in rows(); rerun cmake (the
table is a configure dependency) and `ctest -L boot -R efi.NAME`.
"""
import argparse
import sys
from dataclasses import dataclass, field
from typing import Optional

STUB = 'EFI stub: '
# The probe kernel's report on the serial port.
PROBE_BEGIN = 'probe_report=begin'
PROBE_PASS = 'probe_verdict=pass'


@dataclass
class EfiScenario:
    name: str
    firmware: str                  # 'x64', 'x64-secure', 'x64-secure-plain' (no keys) or 'ia32'
    road: str                      # 'esp', 'systemd-boot', 'grub', 'grub-loader', 'ipxe', 'kernel' or 'loader'
    cpu: str = 'qemu64'
    append: str = ''               # -append: command line, or the test loader's options
    expect: list = field(default_factory=list)    # console texts, in this order
    forbid: list = field(default_factory=list)    # console or debug-console texts that must not appear
    expect_loader: list = field(default_factory=list)  # debug-console texts, in this order
    expect_recorded: list = field(default_factory=list)  # text the recording ConOut got, in order
    stop_text: str = ''            # the boot ends once this console text appeared
    expect_exit: Optional[int] = None  # QEMU's status when the test loader ends it
    halts: bool = False            # the boot must stop where it is and end by the timeout
    image: str = ''                # a damaged copy of the image (boot_fixtures.damaged_image's kinds)
    initrd_bytes: int = 0          # -initrd: a file of this many random bytes
    initrd_seen: bool = True       # the probe must report that file (else none)
    # Files of random bytes on the ESP (path, bytes), named by "initrd="
    # words: the probe must report them back to back.
    esp_files: list = field(default_factory=list)
    # The EFI test loader's LoadFile2 serves this many bytes ("loadfile2="):
    # the probe must report them.
    loadfile2_bytes: int = 0
    # The EFI test loader's device-properties fake serves a blob of this many
    # bytes ("apple="): the probe must report it as the one type-5 record.
    apple_blob_bytes: int = 0
    signed: bool = False           # the image (esp, grub) or x64 test loader signed for Secure Boot
    timeout: float = 60.0
    qemu_args: list = field(default_factory=list)  # more QEMU options (devices)
    # A TPM 2.0 (swtpm, CRB interface): the probe's event log and PCR 9 are
    # checked against each other and against what was measured.
    tpm: bool = False
    # With tpm: the final-events length the probe reports must be nonzero (a
    # loader read the log before the stub ran, so the firmware keeps that
    # table for the events after it).
    final_events: bool = False
    # The kernel must lie in the first eligible physical slot: no lower
    # 2 MiB-aligned address from 16 MiB on had room in free memory.
    first_slot: bool = False
    # PCI: the option ROM records the probe must report, (vendor, device,
    # ROM file): length, signature and CRC those of the file, the location
    # one of a function of that vendor and device. default_nic keeps QEMU's
    # default NIC (otherwise -net none). dma_baseline: the command line of a
    # first boot to compare PCI command registers with (efi_checks.py's
    # dma_problems).
    pci_roms: list = field(default_factory=list)
    default_nic: bool = False
    dma_baseline: Optional[str] = None
    # The paging switch and memory protection (EFI test loader road):
    # firmware_cr3_key names the probe key whose address bits must be the
    # CR3 the loader saw ("efiloader: cr3"); top_entry_flags the low 12 bits
    # of the probe's entry_top_table_entry0; with memattr_calls the loader's
    # recording protocol must have had RO set and XP cleared on exactly the
    # kernel's two code ranges, after the trampoline page when trampoline.
    firmware_cr3_key: str = ''
    top_entry_flags: Optional[int] = None
    memattr_calls: bool = False
    trampoline: bool = False
    # The firmware calls the test loader reports after the first
    # ExitBootServices call ("efiloader: after exit: NAME" on COM1), in order.
    after_exit: list = field(default_factory=list)
    # The final map's merge needs more legacy entries than the block and the
    # extension record hold: the legacy map is its first entries.
    legacy_overflow: bool = False


# The firmware's last boot option, which it reaches once the image gave
# control back: the built-in shell.
SHELL_STARTED = 'UEFI Interactive Shell'


def rows():
    r = []
    # OVMF x64 starts the PE entry from the ESP: no load options, so an empty
    # command line; the stub's own block (loader kind 0x21) and the firmware
    # hand-off of 64-bit firmware; the probe kernel's checks pass.
    pe_block = ['header_root_read_only=0x0001', 'header_video_mode_request=0xffff',
                'header_loader_kind=0x21', 'header_load_flag_bits=0x02', 'header_initrd_limit=0x7fffffff']
    # OVMF has no unaccepted memory: the stub installs no unaccepted-memory
    # table.
    r.append(EfiScenario(
        'x64-esp-pe', 'x64', 'esp',
        expect=[PROBE_BEGIN] + pe_block + ['block_e801_memory_kib=0x00008000', 'cmdline_length=0',
                                           'firmware_loader_signature=EL64', 'unaccepted_table=none',
                                           PROBE_PASS],
        stop_text=PROBE_PASS))
    # OVMF x64 -kernel: the PE entry, the command line from the load options.
    r.append(EfiScenario(
        'x64-kernel-pe', 'x64', 'kernel', append='console=ttyS0 probe "a b"',
        expect=[PROBE_BEGIN] + pe_block + ['cmdline=console=ttyS0 probe "a b"',
                                           'firmware_loader_signature=EL64', PROBE_PASS],
        stop_text=PROBE_PASS))
    # -initrd: OVMF offers the file through LoadFile2 on the initrd media
    # path; the probe finds its bytes through the block (efi_checks.py
    # checks the length and CRC). "noinitrd" turns the step off.
    r.append(EfiScenario(
        'x64-kernel-initrd', 'x64', 'kernel', append='console=ttyS0', initrd_bytes=12345,
        expect=[PROBE_BEGIN, 'firmware_loader_signature=EL64', PROBE_PASS], stop_text=PROBE_PASS))
    r.append(EfiScenario(
        'x64-kernel-noinitrd', 'x64', 'kernel', append='console=ttyS0 noinitrd',
        initrd_bytes=12345, initrd_seen=False,
        expect=[PROBE_BEGIN, 'initrd_crc32=none', PROBE_PASS], stop_text=PROBE_PASS))
    # With virtio-rng-pci OVMF has an RNG protocol: the placement seed and
    # the kernel's seed table come from it.
    r.append(EfiScenario(
        'x64-kernel-virtio-rng', 'x64', 'kernel', append='console=ttyS0', qemu_args=['-device', 'virtio-rng-pci'],
        expect=[PROBE_BEGIN, 'header_load_flag_bits=0x02', 'firmware_loader_signature=EL64', PROBE_PASS],
        forbid=['WARNING'], stop_text=PROBE_PASS))
    # "nokaslr": the first eligible slot at or above 16 MiB, the link-time
    # virtual offset, the randomized flag clear.
    r.append(EfiScenario(
        'x64-kernel-nokaslr', 'x64', 'kernel', append='console=ttyS0 nokaslr',
        expect=[PROBE_BEGIN, 'virtual_load_offset=0x0000000001000000', 'header_load_flag_bits=0x00',
                'firmware_loader_signature=EL64', PROBE_PASS],
        stop_text=PROBE_PASS))
    # systemd-boot starts the PE entry with its entry's options as the load
    # options (no NUL).
    r.append(EfiScenario(
        'x64-systemd-boot-pe', 'x64', 'systemd-boot', append='console=ttyS0 sdboot=1',
        expect=[PROBE_BEGIN] + pe_block + ['cmdline=console=ttyS0 sdboot=1',
                                           'firmware_loader_signature=EL64', PROBE_PASS],
        stop_text=PROBE_PASS))
    # "initrd=" files on the image's volume, one in a directory written with
    # '/': the probe finds them back to back; a missing one fails the boot
    # with the file route's message.
    r.append(EfiScenario(
        'x64-systemd-boot-initrd-files', 'x64', 'systemd-boot',
        append='console=ttyS0 initrd=a.img initrd=/dir/b.img',
        esp_files=[('a.img', 5000), ('dir/b.img', 7001)],
        expect=[PROBE_BEGIN, 'firmware_loader_signature=EL64', PROBE_PASS], stop_text=PROBE_PASS))
    r.append(EfiScenario(
        'x64-systemd-boot-initrd-missing', 'x64', 'systemd-boot',
        append='console=ttyS0 initrd=gone.img',
        expect=[STUB + 'ERROR: Failed to open file: gone.img',
                STUB + 'ERROR: Failed to load initrd: 0x800000000000000e',
                STUB + 'ERROR: efi_stub_entry() failed!'],
        forbid=[PROBE_BEGIN], stop_text=STUB + 'ERROR: efi_stub_entry() failed!'))
    # GRUB chainloads the image with the command line as its load options.
    r.append(EfiScenario(
        'x64-grub-pe', 'x64', 'grub', append='console=ttyS0 grub=1',
        expect=[PROBE_BEGIN] + pe_block + ['cmdline=console=ttyS0 grub=1',
                                           'firmware_loader_signature=EL64', PROBE_PASS],
        stop_text=PROBE_PASS))
    # iPXE starts the PE entry with the image's name first in the load
    # options.
    r.append(EfiScenario(
        'x64-ipxe-pe', 'x64', 'ipxe', append='console=ttyS0 ipxe=1',
        expect=[PROBE_BEGIN] + pe_block + ['cmdline=image console=ttyS0 ipxe=1',
                                           'firmware_loader_signature=EL64', PROBE_PASS],
        stop_text=PROBE_PASS, timeout=90.0))
    # A memory-limiting word keeps the physical placement at the first slot
    # (the message shows with efi=debug) and the virtual one random; a word
    # that only ends in "mem=" does not count, a later real one does.
    physical_fixed = STUB + 'mem= detected on the kernel command line - disabling physical KASLR'
    r.append(EfiScenario(
        'x64-kernel-mem-limit', 'x64', 'kernel', append='console=ttyS0 efi=debug mem=1G',
        expect=[physical_fixed, PROBE_BEGIN, 'header_load_flag_bits=0x02', PROBE_PASS],
        stop_text=PROBE_PASS))
    r.append(EfiScenario(
        'x64-kernel-xmem-then-mem', 'x64', 'kernel', append='console=ttyS0 efi=debug xmem=1G mem=2G',
        expect=[physical_fixed, PROBE_BEGIN, PROBE_PASS], stop_text=PROBE_PASS))
    r.append(EfiScenario(
        'x64-kernel-xmem', 'x64', 'kernel', append='console=ttyS0 efi=debug xmem=1G mem_encrypt=on',
        expect=[PROBE_BEGIN, 'header_extended_flag_bits=0x0080', PROBE_PASS],
        forbid=['disabling physical KASLR'], stop_text=PROBE_PASS))
    # Damaged payloads: the error routine's warning, the stub's two lines and
    # Exit with EFI_LOAD_ERROR, which OVMF reports from the ESP.
    failed = [STUB + 'ERROR: Failed to decompress kernel', STUB + 'ERROR: efi_stub_entry() failed!']
    r.append(EfiScenario(
        'x64-esp-not-zstd', 'x64', 'esp', image='not-zstd',
        expect=[STUB + 'WARNING: Decompression failed: Input is not in the ZSTD format (wrong magic bytes)']
        + failed + ['BdsDxe: failed to start Boot0002', ': Load Error'],
        forbid=[PROBE_BEGIN], stop_text=SHELL_STARTED))
    r.append(EfiScenario(
        'x64-kernel-corrupt-checksum', 'x64', 'kernel', append='console=ttyS0', image='corrupt-checksum',
        expect=[STUB + 'WARNING: Decompression failed: ZSTD-compressed data is corrupt'] + failed,
        forbid=[PROBE_BEGIN], stop_text=SHELL_STARTED))
    # The same failure on 32-bit firmware (OVMF ia32 -kernel: the 32-bit
    # handover entry): the messages through the thunk, then Exit, which this
    # road's firmware does not end the image with (the stub halts).
    r.append(EfiScenario(
        'ia32-kernel-not-zstd', 'ia32', 'kernel', append='console=ttyS0', image='not-zstd',
        expect=[STUB + 'WARNING: Decompression failed: Input is not in the ZSTD format (wrong magic bytes)']
        + failed, forbid=[PROBE_BEGIN], stop_text=failed[-1]))
    # Secure Boot on, image unsigned: OVMF falls back to the 64-bit handover
    # entry with its own block: its loader kind and command line stay, and the
    # kernel is entered with the firmware hand-off.
    r.append(EfiScenario(
        'x64-secure-handover64', 'x64-secure', 'kernel', append='console=ttyS0',
        expect=[PROBE_BEGIN, 'header_loader_kind=0xb0', 'cmdline=console=ttyS0',
                'firmware_loader_signature=EL64', PROBE_PASS],
        stop_text=PROBE_PASS))
    # OVMF ia32 -kernel: the 32-bit handover entry, mixed mode; the kernel is
    # entered with the 32-bit firmware's hand-off.
    r.append(EfiScenario(
        'ia32-kernel-handover32', 'ia32', 'kernel', append='console=ttyS0',
        expect=[PROBE_BEGIN, 'cmdline=console=ttyS0', 'firmware_loader_signature=EL32',
                'unaccepted_table=none', PROBE_PASS],
        stop_text=PROBE_PASS))

    # Graphics output on the standard VGA adapter (OVMF: 30 BGRX modes, the
    # current one 0 at 1280x800, the framebuffer at 0xc0000000): the current
    # mode without an option, a mode by number and by resolution, and "auto"
    # taking the largest area (2048x2048, not the last mode).
    def framebuffer(width, height):
        return ['display_kind=0x70', 'display_fb_base=0x00000000c0000000',
                'display_fb_size=0x%08x' % (width * 4 * height), 'display_fb_width_pixels=%d' % width,
                'display_fb_height_lines=%d' % height, 'display_fb_bits_per_pixel=32',
                'display_fb_line_bytes=%d' % (width * 4), 'display_fb_capabilities=0x00000001',
                'display_red_bits=8', 'display_red_shift=16', 'display_green_bits=8',
                'display_green_shift=8', 'display_blue_bits=8', 'display_blue_shift=0',
                'display_reserved_bits=8', 'display_reserved_shift=24', 'display_fb_pages=1',
                'display_fb_64bit_base=no', 'edid_all_zero=yes']
    for name, option, width, height in (('current', '', 1280, 800),
                                        ('mode7', ' video=efifb:mode=7', 1024, 768),
                                        ('resolution', ' video=efifb:1024x768', 1024, 768),
                                        ('auto', ' video=efifb:auto', 2048, 2048)):
        r.append(EfiScenario(
            'x64-kernel-gop-' + name, 'x64', 'kernel', append='console=ttyS0' + option,
            qemu_args=['-vga', 'std'],
            expect=[PROBE_BEGIN] + framebuffer(width, height) + [PROBE_PASS],
            forbid=['ERROR: Failed to set requested mode'], stop_text=PROBE_PASS))
    # The list: the heading, the legend and all 30 modes, then the boot goes
    # on after the 10-second wait with the current mode.
    r.append(EfiScenario(
        'x64-kernel-gop-list', 'x64', 'kernel', append='console=ttyS0 video=efifb:list',
        qemu_args=['-vga', 'std'],
        expect=['Available graphics modes are 0-29', '  * = current mode', '  - = unusable mode',
                'Mode   0 * : Resolution 1280x800-bgr', 'Mode   1   : Resolution 640x480-bgr',
                'Mode   7   : Resolution 1024x768-bgr', 'Mode  27   : Resolution 2048x2048-bgr',
                'Mode  29   : Resolution 2560x1600-bgr',
                'Press any key to continue (or wait 10 seconds)', PROBE_BEGIN]
        + framebuffer(1280, 800) + [PROBE_PASS],
        forbid=['Mode  30', 'ERROR: Unable to read key'], stop_text=PROBE_PASS, timeout=90.0))
    # Other adapters: bochs-display gives the same record; ramfb's 800x600
    # framebuffer lies in RAM; virtio-gpu's modes are all BLT-only, so the
    # record and the EDID stay zero.
    r.append(EfiScenario(
        'x64-kernel-gop-bochs-display', 'x64', 'kernel', append='console=ttyS0',
        qemu_args=['-vga', 'none', '-device', 'bochs-display'],
        expect=[PROBE_BEGIN] + framebuffer(1280, 800) + [PROBE_PASS], stop_text=PROBE_PASS))
    ramfb = [line for line in framebuffer(800, 600) if not line.startswith('display_fb_base=')]
    r.append(EfiScenario(
        'x64-kernel-gop-ramfb', 'x64', 'kernel', append='console=ttyS0',
        qemu_args=['-vga', 'none', '-device', 'ramfb'],
        expect=[PROBE_BEGIN] + ramfb + [PROBE_PASS], forbid=['display_fb_base=0x00000000c0000000'],
        stop_text=PROBE_PASS))
    r.append(EfiScenario(
        'x64-kernel-gop-virtio-gpu', 'x64', 'kernel', append='console=ttyS0 video=efifb:auto',
        qemu_args=['-vga', 'none', '-device', 'virtio-gpu-pci'],
        expect=[PROBE_BEGIN, 'display_kind=0x00', 'display_fb_base=0x0000000000000000',
                'display_fb_size=0x00000000', 'display_fb_width_pixels=0', 'display_fb_capabilities=0x00000000',
                'display_fb_pages=0', 'edid_all_zero=yes', PROBE_PASS],
        stop_text=PROBE_PASS))
    # 32-bit firmware (the 32-bit handover entry): a mode by number, and the
    # list whose key wait must end.
    r.append(EfiScenario(
        'ia32-kernel-gop-mode3', 'ia32', 'kernel', append='console=ttyS0 video=efifb:mode=3',
        qemu_args=['-vga', 'std'],
        expect=[PROBE_BEGIN] + framebuffer(800, 600) + ['firmware_loader_signature=EL32', PROBE_PASS],
        forbid=['ERROR:'], stop_text=PROBE_PASS))
    r.append(EfiScenario(
        'ia32-kernel-gop-list', 'ia32', 'kernel', append='console=ttyS0 video=efifb:list',
        qemu_args=['-vga', 'std'],
        expect=['Available graphics modes are 0-29', 'Mode   0 * : Resolution 1280x800-bgr',
                'Mode  29   : Resolution 2560x1600-bgr',
                'Press any key to continue (or wait 10 seconds)', PROBE_BEGIN]
        + framebuffer(1280, 800) + [PROBE_PASS],
        forbid=['ERROR: Unable to read key'], stop_text=PROBE_PASS, timeout=90.0))
    # A mode number at or above MaxMode: the error line, the current mode.
    r.append(EfiScenario(
        'x64-kernel-gop-mode99', 'x64', 'kernel', append='console=ttyS0 video=efifb:mode=99',
        qemu_args=['-vga', 'std'],
        expect=[STUB + 'ERROR: Requested mode is invalid', PROBE_BEGIN] + framebuffer(1280, 800)
        + [PROBE_PASS], stop_text=PROBE_PASS))

    # Measurements with a TPM (swtpm on the CRB interface): the event-log
    # table of format 2, the initial RAM disk's event (its SHA-256), the load
    # options' event on the PE road only, and PCR 9 read back by the probe =
    # the replay of the log's PCR-9 events (efi_checks.py checks them).
    # Every other row has no TPM: no table, no PCR.
    r.append(EfiScenario(
        'x64-kernel-tpm', 'x64', 'kernel', append='console=ttyS0 tpm=1', initrd_bytes=4321, tpm=True,
        expect=[PROBE_BEGIN, 'event_log_format=2', 'event_log_walk=complete', 'tpm_pcr9_sha256=', PROBE_PASS],
        stop_text=PROBE_PASS))
    r.append(EfiScenario(
        'x64-secure-handover64-tpm', 'x64-secure', 'kernel', append='console=ttyS0', initrd_bytes=2345,
        tpm=True,
        expect=[PROBE_BEGIN, 'header_loader_kind=0xb0', 'event_log_format=2', 'event_log_walk=complete',
                PROBE_PASS],
        stop_text=PROBE_PASS))
    # 32-bit firmware (OVMF ia32, the 32-bit handover entry): the events go
    # through the thunk, HashLogExtendEvent in eight 32-bit slots.
    r.append(EfiScenario(
        'ia32-kernel-handover32-tpm', 'ia32', 'kernel', append='console=ttyS0', initrd_bytes=3456, tpm=True,
        expect=[PROBE_BEGIN, 'firmware_loader_signature=EL32', 'event_log_format=2', 'event_log_walk=complete',
                PROBE_PASS],
        stop_text=PROBE_PASS))
    # The EFI test loader reads the event log first (as an operating-system
    # loader before the image): the stub's events that follow land in the
    # firmware's final-events table too, whose length the probe reports;
    # PCR 9 is still the replay of the log.
    r.append(EfiScenario(
        'loader-x64-tpm-event-log-read', 'x64', 'loader', append='entry=pe loadfile2=1234 eventlog=1',
        loadfile2_bytes=1234,
        tpm=True, final_events=True,
        expect_loader=['efiloader: GetEventLog status=0000000000000000'],
        expect=[PROBE_BEGIN, 'event_log_format=2', 'event_log_walk=complete', 'tpm_pcr9_sha256=', PROBE_PASS],
        forbid=['efiloader: exit'], stop_text=PROBE_PASS))
    # Option ROM records: the firmware holds the ROM files QEMU gives the
    # standard VGA adapter, bochs-display, q35's default NIC (e1000e) and a
    # virtio NIC (the modern 1af4:1041 behind a PCIe root port).
    stdvga_rom = (0x1234, 0x1111, '/usr/share/seabios/vgabios-stdvga.bin')
    bochs_rom = (0x1234, 0x1111, '/usr/share/seabios/vgabios-bochs-display.bin')
    e1000e_rom = (0x8086, 0x10d3, '/usr/lib/ipxe/qemu/efi-e1000e.rom')
    r.append(EfiScenario(
        'x64-kernel-pci-roms', 'x64', 'kernel', append='console=ttyS0', qemu_args=['-vga', 'std'],
        default_nic=True, pci_roms=[stdvga_rom, e1000e_rom],
        expect=[PROBE_BEGIN, 'pci_rom_count=2', PROBE_PASS], stop_text=PROBE_PASS))
    # 32-bit firmware: the same records through the thunk and the IA32
    # layout of the PCI I/O protocol.
    r.append(EfiScenario(
        'ia32-kernel-pci-roms', 'ia32', 'kernel', append='console=ttyS0', qemu_args=['-vga', 'std'],
        default_nic=True, pci_roms=[stdvga_rom, e1000e_rom],
        expect=[PROBE_BEGIN, 'firmware_loader_signature=EL32', 'pci_rom_count=2', PROBE_PASS],
        stop_text=PROBE_PASS))
    r.append(EfiScenario(
        'x64-kernel-pci-rom-bochs-display', 'x64', 'kernel', append='console=ttyS0',
        qemu_args=['-vga', 'none', '-device', 'bochs-display'], pci_roms=[bochs_rom],
        expect=[PROBE_BEGIN, 'pci_rom_count=1', PROBE_PASS], stop_text=PROBE_PASS))
    # "efi=disable_early_pci_dma" with a NIC behind a root port: the
    # kernel is reached, the bridge's bus-master bit (set by the firmware in
    # the boot without the option) is clear, the bus-0 devices' command
    # registers are those of that boot.
    r.append(EfiScenario(
        'x64-kernel-disable-early-pci-dma', 'x64', 'kernel',
        append='console=ttyS0 efi=disable_early_pci_dma', dma_baseline='console=ttyS0',
        pci_roms=[stdvga_rom, (0x1af4, 0x1041, '/usr/lib/ipxe/qemu/efi-virtio.rom')],
        qemu_args=['-device', 'pcie-root-port,id=rp1,bus=pcie.0,chassis=1',
                   '-device', 'virtio-net-pci,bus=rp1'],
        expect=[PROBE_BEGIN, 'firmware_loader_signature=EL64', PROBE_PASS],
        forbid=['ERROR:'], stop_text=PROBE_PASS))
    # The same on 32-bit firmware (the 32-bit handover entry).
    r.append(EfiScenario(
        'ia32-kernel-disable-early-pci-dma', 'ia32', 'kernel',
        append='console=ttyS0 efi=disable_early_pci_dma', dma_baseline='console=ttyS0',
        pci_roms=[stdvga_rom, (0x1af4, 0x1041, '/usr/lib/ipxe/qemu/efi-virtio.rom')],
        qemu_args=['-device', 'pcie-root-port,id=rp1,bus=pcie.0,chassis=1',
                   '-device', 'virtio-net-pci,bus=rp1'],
        expect=[PROBE_BEGIN, 'firmware_loader_signature=EL32', PROBE_PASS],
        forbid=['ERROR:'], stop_text=PROBE_PASS))

    # The EFI test loader, with its recording table unless realexit=1: the
    # stub's calls go to the firmware through the loader's copy of the
    # system table, and the kernel is entered (no Exit recorded).
    def entered(signature, *more):
        return dict(expect=[PROBE_BEGIN] + list(more) + ['firmware_loader_signature=' + signature, PROBE_PASS],
                    forbid=['efiloader: exit'], stop_text=PROBE_PASS)
    for stack in (8, 0):
        r.append(EfiScenario('loader-x64-pe-stack%d' % stack, 'x64', 'loader',
                             append='entry=pe stack=%d' % stack,
                             **entered('EL64', 'header_loader_kind=0x21', 'cmdline=entry=pe stack=%d' % stack)))
    # A handover loader's own block: the image's header (its load flags
    # 0x01, loaded high) with the loader's command line (its options), kind
    # 0xff, heap end 0xfe00 and flags 0x82 added, all kept; the randomized
    # flag is the stub's own (cleared by "nokaslr").
    def own_block(flags, command_line):
        return ['header_magic=0x53726448', 'header_loader_kind=0xff', 'header_load_flag_bits=0x%02x' % flags,
                'header_heap_end_offset=0xfe00', 'cmdline=' + command_line]
    r.append(EfiScenario('loader-x64-handover64-stack8', 'x64', 'loader',
                         append='entry=handover64 stack=8',
                         **entered('EL64', *own_block(0x83, 'entry=handover64 stack=8'))))
    r.append(EfiScenario('loader-x64-handover64-nokaslr', 'x64', 'loader',
                         append='entry=handover64 nokaslr', first_slot=True,
                         **entered('EL64', 'virtual_load_offset=0x0000000001000000',
                                   *own_block(0x81, 'entry=handover64 nokaslr'))))
    # 32-bit firmware: the compatibility entry (no firmware here uses
    # .compat) and the 32-bit handover entry at the stack of a call (12).
    # Every 32-bit stack alignment: mixed mode builds its GDT below the
    # firmware's stack whatever it is.
    for stack in (0, 4, 8, 12):
        r.append(EfiScenario('loader-ia32-compat-stack%d' % stack, 'ia32', 'loader',
                             append='entry=compat stack=%d' % stack,
                             **entered('EL32', 'header_loader_kind=0x21')))
    r.append(EfiScenario('loader-ia32-handover32-stack12', 'ia32', 'loader',
                         append='entry=handover32 stack=12',
                         **entered('EL32', *own_block(0x83, 'entry=handover32 stack=12'))))
    # The firmware's own table in mixed mode.
    r.append(EfiScenario('loader-ia32-compat-realexit', 'ia32', 'loader',
                         append='entry=compat realexit=1', **entered('EL32')))
    # A failing boot there: the firmware's Exit ends the loader's image (the
    # stub runs under its handle) and the firmware goes on in its own state,
    # to its next boot options and the shell.
    r.append(EfiScenario('loader-ia32-compat-exit-firmware-goes-on', 'ia32', 'loader',
                         append='entry=compat realexit=1 initrd=gone.img',
                         expect=[STUB + 'ERROR: Failed to open file: gone.img',
                                 STUB + 'ERROR: efi_stub_entry() failed!', 'BdsDxe: starting Boot',
                                 SHELL_STARTED],
                         forbid=[PROBE_BEGIN], stop_text=SHELL_STARTED))
    # ExitBootServices refused once: the map is read again and the second
    # call succeeds. Twice: the stub calls nothing more (no Exit, no output)
    # and halts. Either way the only calls after the first exit call are
    # the map read and the second exit call.
    retry_calls = ['GetMemoryMap', 'ExitBootServices']
    r.append(EfiScenario('loader-x64-exit-refused-once', 'x64', 'loader', append='entry=pe exitfail=1',
                         expect_loader=['efiloader: ExitBootServices refused'], after_exit=retry_calls,
                         **entered('EL64')))
    r.append(EfiScenario('loader-x64-exit-refused-twice', 'x64', 'loader', append='entry=pe exitfail=2',
                         expect_loader=['efiloader: ExitBootServices refused',
                                        'efiloader: ExitBootServices refused'],
                         forbid=[PROBE_BEGIN, STUB, 'efiloader: exit', 'efiloader: output'],
                         after_exit=retry_calls, halts=True, timeout=25.0))
    # Descriptors added to the map that do not merge: past 128 legacy
    # entries the extension record is linked and holds the rest of the
    # merge. A map growing by 180 descriptors at every sizing outgrows the
    # extension record sized from the pre-exit map: the boot goes on with
    # the entries that fit, the published map whole, no call after the exit.
    def extended(signature):
        return [PROBE_BEGIN, 'memory_map_count=128', 'firmware_loader_signature=' + signature,
                'firmware_memory_map_table_equals_handoff=yes', 'extra_data_0=', 'memory_map_extension_0=',
                PROBE_PASS]
    for firmware, entry, signature in (('x64', 'pe', 'EL64'), ('ia32', 'compat', 'EL32')):
        r.append(EfiScenario('loader-%s-legacy-map-past-128' % firmware, firmware, 'loader',
                             append='entry=%s descriptors=150' % entry, expect=extended(signature),
                             forbid=['efiloader: exit'], stop_text=PROBE_PASS))
    for firmware, entry, signature in (('x64', 'pe', 'EL64'), ('ia32', 'compat', 'EL32')):
        r.append(EfiScenario('loader-%s-map-grown-past-extension' % firmware, firmware, 'loader',
                             append='entry=%s descriptors=0,180' % entry, legacy_overflow=True,
                             expect=extended(signature), forbid=['efiloader: exit'], stop_text=PROBE_PASS))
    # The recording table's map holds a 2 MiB-aligned unaccepted range of
    # two units: the stub installs a table for it and marks both units.
    # "nokaslr": the kernel's place never falls in the range (memory of the
    # loader's that the map calls unaccepted).
    unaccepted_table = ['unaccepted_table_version=1', 'unaccepted_table_unit_bytes=0x00200000',
                        'unaccepted_table_base=0x', 'unaccepted_table_bitmap_bytes=1',
                        'unaccepted_table_set_bits=0-2']
    for firmware, entry, signature in (('x64', 'pe', 'EL64'), ('ia32', 'compat', 'EL32')):
        r.append(EfiScenario('loader-%s-unaccepted-two-units' % firmware, firmware, 'loader',
                             append='entry=%s unaccepted=4096 nokaslr' % entry,
                             expect=[PROBE_BEGIN, 'firmware_loader_signature=' + signature]
                             + unaccepted_table + [PROBE_PASS],
                             expect_loader=['efiloader: unaccepted '], forbid=['efiloader: exit'],
                             stop_text=PROBE_PASS))
    # Type-15 descriptors in a map past 128 legacy entries: they become
    # usable legacy entries and the table marks them, as above.
    r.append(EfiScenario('loader-x64-unaccepted-past-128', 'x64', 'loader',
                         append='entry=pe unaccepted=4096 descriptors=150 nokaslr',
                         expect=[PROBE_BEGIN, 'memory_map_count=128', 'firmware_loader_signature=EL64']
                         + unaccepted_table + ['memory_map_extension_0=', PROBE_PASS],
                         expect_loader=['efiloader: unaccepted '], forbid=['efiloader: exit'],
                         stop_text=PROBE_PASS))
    # The firmware's own table: of version 1 it is used as it stands (its
    # span, the range's two units marked in it); of another version the
    # boot fails before the exit with EFI_UNSUPPORTED.
    r.append(EfiScenario('loader-x64-unaccepted-firmware-table', 'x64', 'loader',
                         append='entry=pe unaccepted=4096 unaccepted_table=1 nokaslr',
                         expect=[PROBE_BEGIN, 'firmware_loader_signature=EL64', 'unaccepted_table_version=1',
                                 'unaccepted_table_unit_bytes=0x00200000', 'unaccepted_table_base=0x',
                                 'unaccepted_table_bitmap_bytes=2', 'unaccepted_table_set_bits=1-3',
                                 PROBE_PASS],
                         expect_loader=['efiloader: unaccepted table version 01'],
                         forbid=['efiloader: exit'], stop_text=PROBE_PASS))
    r.append(EfiScenario('loader-x64-unaccepted-firmware-table-v2', 'x64', 'loader',
                         append='entry=pe unaccepted=4096 unaccepted_table=2 nokaslr',
                         expect=[STUB + 'ERROR: Unknown version of unaccepted memory table',
                                 STUB + 'ERROR: exit_boot() failed!', STUB + 'ERROR: efi_stub_entry() failed!'],
                         expect_loader=['efiloader: unaccepted table version 02',
                                        'efiloader: exit handle=', 'status=8000000000000003'],
                         forbid=[PROBE_BEGIN], expect_exit=99))
    # One unit, or two units off a unit boundary: memory to accept after
    # the exit from boot services, on no platform that can: the boot halts
    # before the kernel, with nowhere to say so.
    for name, option in (('one-unit', 'unaccepted=2048'), ('unaligned', 'unaccepted=4096,4')):
        r.append(EfiScenario('loader-x64-unaccepted-%s' % name, 'x64', 'loader',
                             append='entry=pe nokaslr ' + option, expect_loader=['efiloader: unaccepted '],
                             forbid=[PROBE_BEGIN, 'efiloader: exit'], halts=True, timeout=25.0))
    # AMI firmware of UEFI 2.0 or older (the recording table's vendor and
    # revision): physical randomization off with the debug message, the
    # kernel at the first eligible slot (that of "nokaslr"), the virtual
    # address still drawn and the randomized flag set. A vendor going on
    # past the name, or revision 2.1, does not count.
    ami_debug = STUB + 'DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR'
    for firmware, entry, signature in (('x64', 'pe', 'EL64'), ('ia32', 'compat', 'EL32')):
        r.append(EfiScenario('loader-%s-ami-v2' % firmware, firmware, 'loader',
                             append='entry=%s efi=debug mem=1G vendor="American Megatrends" revision=20000'
                             % entry,
                             first_slot=True,
                             expect=[ami_debug, PROBE_BEGIN, 'virtual_load_2mib_aligned=yes', 'header_load_flag_bits=0x02',
                                     'firmware_loader_signature=' + signature, PROBE_PASS],
                             forbid=['efiloader: exit', 'mem= detected'], stop_text=PROBE_PASS))
    for name, options in (('vendor-longer', 'vendor="American Megatrends Inc." revision=20000'),
                          ('revision-2.1', 'vendor="American Megatrends" revision=2000a')):
        r.append(EfiScenario('loader-x64-ami-%s' % name, 'x64', 'loader', append='entry=pe efi=debug ' + options,
                             expect=[PROBE_BEGIN, 'header_load_flag_bits=0x02', PROBE_PASS],
                             forbid=['efiloader: exit', 'AMI firmware'], stop_text=PROBE_PASS))
    # The boot-cost benchmark's time-stamp table (tsc=1), with the
    # firmware's own system table as the benchmark runs it: the probe finds
    # the table through the hand-off system table and reports the counts from
    # the loader's start of the image to its entry.
    r.append(EfiScenario('loader-x64-pe-tsc-table', 'x64', 'loader', append='entry=pe tsc=1 realexit=1',
                         expect=[PROBE_BEGIN, 'firmware_loader_signature=EL64', 'loader_tsc_table=0x',
                                 'tsc_from_loader=', 'boot_cost_tsc=', PROBE_PASS],
                         expect_loader=['efiloader: tsc table '],
                         forbid=['loader_tsc_table=none', 'tsc_from_loader=none', 'boot_cost_tsc=invalid',
                                 'efiloader: exit'],
                         stop_text=PROBE_PASS))
    r.append(EfiScenario('loader-ia32-exit-refused-once', 'ia32', 'loader',
                         append='entry=compat exitfail=1', after_exit=retry_calls,
                         expect_loader=['efiloader: ExitBootServices refused'], **entered('EL32')))
    # A processor without long mode: both 32-bit entries return
    # EFI_UNSUPPORTED (0x80000003) to their caller.
    r.append(EfiScenario('loader-ia32-compat-no-long-mode', 'ia32', 'loader', cpu='qemu64,-lm',
                         append='entry=compat', expect_loader=['efiloader: returned 80000003'],
                         forbid=[STUB], expect_exit=101))
    # No leaf 0x80000001 at all (highest extended leaf 0x80000000): the
    # entry must not read it.
    r.append(EfiScenario('loader-ia32-compat-no-extended-leaf', 'ia32', 'loader',
                         cpu='qemu64,xlevel=0x80000000', append='entry=compat',
                         expect_loader=['efiloader: returned 80000003'], forbid=[STUB],
                         expect_exit=101))
    r.append(EfiScenario('loader-ia32-handover32-no-long-mode', 'ia32', 'loader', cpu='qemu32',
                         append='entry=handover32', expect_loader=['efiloader: returned 80000003'],
                         forbid=[STUB], expect_exit=101))

    # The Secure Boot state in the block (1 undetermined, 2 disabled, 3
    # enabled) and the memory-overwrite request. A signed image started by
    # the firmware under Secure Boot (from the ESP: through -kernel QEMU's
    # header edits break the signature): enabled; the same firmware with a
    # store that enrols no keys (setup mode) and plain OVMF: disabled.
    def status(value):
        return 'block_secure_boot_status=0x%02x' % value
    r.append(EfiScenario(
        'x64-secure-esp-signed', 'x64-secure', 'esp', signed=True,
        expect=[PROBE_BEGIN, 'header_loader_kind=0x21', status(3), PROBE_PASS], stop_text=PROBE_PASS))
    r.append(EfiScenario(
        'x64-secure-plain-vars-esp', 'x64-secure-plain', 'esp',
        expect=[PROBE_BEGIN, 'header_loader_kind=0x21', status(2), PROBE_PASS], stop_text=PROBE_PASS))
    # Through the EFI test loader's recording runtime services (the loader
    # signed under Secure Boot). Enabled, with the level-6 note; a volatile
    # "MokSBStateRT" of 1 (a shim that does not validate): disabled.
    r.append(EfiScenario(
        'loader-x64-secure-enabled', 'x64-secure', 'loader', signed=True, append='entry=pe efi=debug',
        expect=[STUB + 'UEFI Secure Boot is enabled.', PROBE_BEGIN, status(3), PROBE_PASS],
        expect_loader=['efiloader: GetVariable SecureBoot status=0000000000000000',
                       'efiloader: GetVariable SetupMode status=0000000000000000',
                       'efiloader: GetVariable MokSBStateRT status=800000000000000e'],
        forbid=['efiloader: exit'], stop_text=PROBE_PASS))
    r.append(EfiScenario(
        'loader-x64-secure-mokstate-volatile', 'x64-secure', 'loader', signed=True,
        append='entry=pe mokstate=1 efi=debug',
        expect=[PROBE_BEGIN, status(2), PROBE_PASS],
        expect_loader=['efiloader: set MokSBStateRT status=0000000000000000',
                       'efiloader: variable MokSBStateRT now 01 attributes=00000006',
                       'efiloader: GetVariable MokSBStateRT status=0000000000000000'],
        forbid=['efiloader: exit', 'Secure Boot is enabled'], stop_text=PROBE_PASS))
    # A non-volatile one (which a running system could have written) does
    # not count: enabled.
    r.append(EfiScenario(
        'loader-x64-secure-mokstate-non-volatile', 'x64-secure', 'loader', signed=True,
        append='entry=pe mokstate=nv efi=debug',
        expect=[STUB + 'UEFI Secure Boot is enabled.', PROBE_BEGIN, status(3), PROBE_PASS],
        expect_loader=['efiloader: set MokSBStateRT status=0000000000000000',
                       'efiloader: variable MokSBStateRT now 01 attributes=00000007',
                       'efiloader: GetVariable MokSBStateRT status=0000000000000000'],
        forbid=['efiloader: exit'], stop_text=PROBE_PASS))
    # A handover block that already holds a status keeps it: the stub reads
    # no Secure Boot variable. Plain OVMF has no memory-overwrite variable:
    # the stub's probe finds none and it creates none.
    r.append(EfiScenario(
        'loader-x64-handover64-status-kept', 'x64', 'loader', append='entry=handover64 secureboot=3',
        expect=[PROBE_BEGIN, status(3), PROBE_PASS],
        expect_loader=['efiloader: GetVariable MemoryOverwriteRequestControl status=800000000000000e'],
        forbid=['efiloader: exit', 'efiloader: GetVariable SecureBoot',
                'efiloader: SetVariable MemoryOverwriteRequestControl'],
        stop_text=PROBE_PASS))
    # OVMF refuses to create the memory-overwrite variable (write-protected,
    # measured on every variant, with a TPM too), so the test loader serves
    # one of its own, as firmware with the request would: the stub sets it
    # to the one byte 1, non-volatile, boot and run time.
    r.append(EfiScenario(
        'loader-x64-memory-overwrite', 'x64', 'loader', append='entry=pe mor=0',
        expect=[PROBE_BEGIN, status(2), PROBE_PASS],
        expect_loader=['efiloader: set MemoryOverwriteRequestControl status=8000000000000008',
                       'efiloader: MemoryOverwriteRequestControl served by the loader',
                       'efiloader: variable MemoryOverwriteRequestControl now 00 attributes=00000007',
                       'efiloader: SetVariable MemoryOverwriteRequestControl attributes=00000007 '
                       'size=0000000000000001 status=0000000000000000',
                       'efiloader: variable MemoryOverwriteRequestControl now 01 attributes=00000007'],
        forbid=['efiloader: exit'], stop_text=PROBE_PASS))

    # More roads of the initial RAM disk (efi_checks.py checks the CRC and
    # that the table is what the block says): OVMF's own handover blocks
    # with -initrd on 32-bit firmware and under Secure Boot (the firmware
    # fills the block's fields and offers LoadFile2 too); a resident
    # loader's LoadFile2 on the test loader's 64-bit handover; "initrd="
    # files through the compatibility entry, GRUB ia32 chainloading the
    # test loader.
    r.append(EfiScenario(
        'ia32-kernel-handover32-initrd', 'ia32', 'kernel', append='console=ttyS0', initrd_bytes=23456,
        expect=[PROBE_BEGIN, 'header_loader_kind=0xb0', status(2), 'firmware_loader_signature=EL32',
                PROBE_PASS],
        stop_text=PROBE_PASS))
    r.append(EfiScenario(
        'x64-secure-handover64-initrd', 'x64-secure', 'kernel', append='console=ttyS0', initrd_bytes=34567,
        expect=[PROBE_BEGIN, 'header_loader_kind=0xb0', status(3), 'firmware_loader_signature=EL64',
                PROBE_PASS],
        stop_text=PROBE_PASS))
    r.append(EfiScenario(
        'loader-x64-handover64-loadfile2', 'x64', 'loader', append='entry=handover64 loadfile2=45678',
        loadfile2_bytes=45678, expect=[PROBE_BEGIN, 'firmware_loader_signature=EL64', PROBE_PASS],
        expect_loader=['efiloader: loadfile2 bytes='], forbid=['efiloader: exit'], stop_text=PROBE_PASS))
    r.append(EfiScenario(
        'loader-ia32-compat-initrd-files', 'ia32', 'grub-loader',
        append='entry=compat initrd=a.img initrd=/dir/b.img',
        esp_files=[('a.img', 6000), ('dir/b.img', 3001)],
        expect=[PROBE_BEGIN, 'header_loader_kind=0x21', status(2), 'firmware_loader_signature=EL32',
                PROBE_PASS],
        forbid=['efiloader: exit'], stop_text=PROBE_PASS))

    # Apple firmware, through the test loader's fakes: FirmwareVendor
    # "Apple" and -smbios giving product "MacBookPro11,3" (QEMU's ",," is a
    # comma). The blob after one EFI_BUFFER_TOO_SMALL, then the vendor and
    # the version announced in that order; a model outside the table gets
    # no announcement; a vendor that only begins with "Apple" runs no step;
    # 32-bit firmware stops after the properties.
    def smbios_product(name):
        return ['-smbios', 'type=1,product=' + name.replace(',', ',,')]

    def fetched(blob, digits):
        return ['efiloader: apple get_all_properties buffer=null size=0 -> status=8%s5 size=%d'
                % ('0' * (digits - 2), blob),
                'efiloader: apple get_all_properties buffer=yes size=%d -> status=%s size=%d'
                % (blob, '0' * digits, blob)]
    announced = ['efiloader: apple_set_os set_os_vendor "Apple Inc."',
                 'efiloader: apple_set_os set_os_version "Mac OS X 10.9"']
    r.append(EfiScenario(
        'loader-x64-apple-announced', 'x64', 'loader', append='entry=pe vendor=Apple apple=300',
        qemu_args=smbios_product('MacBookPro11,3'), apple_blob_bytes=300,
        expect=fetched(300, 16) + announced + [PROBE_BEGIN, 'firmware_loader_signature=EL64', PROBE_PASS],
        forbid=['ERROR', 'efiloader: exit'], stop_text=PROBE_PASS))
    r.append(EfiScenario(
        'loader-x64-apple-unlisted-model', 'x64', 'loader', append='entry=pe vendor=Apple apple=300',
        qemu_args=smbios_product('MacBookPro11,30'), apple_blob_bytes=300,
        expect=fetched(300, 16) + [PROBE_BEGIN, 'firmware_loader_signature=EL64', PROBE_PASS],
        forbid=['ERROR', 'efiloader: exit', 'efiloader: apple_set_os'], stop_text=PROBE_PASS))
    r.append(EfiScenario(
        'loader-x64-apple-vendor-apple-inc', 'x64', 'loader',
        append='entry=pe vendor="Apple Inc" apple=300', qemu_args=smbios_product('MacBookPro11,3'),
        expect=[PROBE_BEGIN, 'firmware_loader_signature=EL64', 'device_properties_count=0', PROBE_PASS],
        expect_loader=['efiloader: apple protocols'],
        forbid=['ERROR', 'efiloader: exit', 'efiloader: apple get_all', 'efiloader: apple_set_os'],
        stop_text=PROBE_PASS))
    r.append(EfiScenario(
        'loader-ia32-apple-properties-only', 'ia32', 'loader', append='entry=compat vendor=Apple apple=300',
        qemu_args=smbios_product('MacBookPro11,3'), apple_blob_bytes=300,
        expect=fetched(300, 8) + [PROBE_BEGIN, 'firmware_loader_signature=EL32', PROBE_PASS],
        forbid=['ERROR', 'efiloader: exit', 'efiloader: apple_set_os'], stop_text=PROBE_PASS))
    # 32-bit firmware through the compatibility entry: the list's key wait
    # ends by its timeout, and a mode by number is described.
    r.append(EfiScenario(
        'loader-ia32-compat-gop-list', 'ia32', 'loader', append='entry=compat video=efifb:list',
        qemu_args=['-vga', 'std'],
        expect=['Available graphics modes are 0-29', 'Mode   0 * : Resolution 1280x800-bgr',
                'Mode  29   : Resolution 2560x1600-bgr',
                'Press any key to continue (or wait 10 seconds)', PROBE_BEGIN]
        + framebuffer(1280, 800) + ['firmware_loader_signature=EL32', PROBE_PASS],
        forbid=['ERROR', 'efiloader: exit'], stop_text=PROBE_PASS, timeout=90.0))
    r.append(EfiScenario(
        'loader-ia32-compat-gop-mode3', 'ia32', 'loader', append='entry=compat video=efifb:mode=3',
        qemu_args=['-vga', 'std'],
        expect=[PROBE_BEGIN] + framebuffer(800, 600) + ['firmware_loader_signature=EL32', PROBE_PASS],
        forbid=['ERROR', 'efiloader: exit'], stop_text=PROBE_PASS))
    r += paging_rows()
    return r


# Randomization configurations: one scenario booted many times by
# run_efi_kaslr.py, which checks every placement and their spread. They are
# registered as boot.efi.kaslr-<name> (labels boot, efi and kaslr) through
# --list-kaslr; by_name finds their scenarios for run_efi_boot.py.
@dataclass
class EfiRandomized:
    scenario: EfiScenario
    boots: int = 24
    randomized: bool = True        # False: "nokaslr" (first slot, no random draw at all)
    physical_fixed: bool = False   # a memory-limiting word: first slot, virtual still random

    @property
    def name(self):
        return self.scenario.name


def kaslr_rows():
    def row(name, append, expect=(), stub_lines=(), qemu_args=(), **kw):
        config = EfiRandomized(None, **kw)
        config.scenario = EfiScenario(
            'kaslr-' + name, 'x64', 'kernel', append=append, qemu_args=list(qemu_args),
            expect=list(stub_lines) + [PROBE_BEGIN] + list(expect) + [PROBE_PASS], forbid=['WARNING'],
            stop_text=PROBE_PASS, timeout=40.0,
            first_slot=not config.randomized or config.physical_fixed)
        return config

    physical_fixed = STUB + '%s detected on the kernel command line - disabling physical KASLR'
    r = [
        # No RNG protocol and no RDRAND (qemu64): the placement seed is the
        # time-stamp counter mixed with the block; no seed table.
        row('tsc', 'console=ttyS0', ['header_load_flag_bits=0x02', 'uefi_seed_table=none']),
        # virtio-rng-pci gives OVMF an RNG protocol: the seed's source, and
        # the kernel's 32-byte seed table.
        row('virtio-rng', 'console=ttyS0', ['header_load_flag_bits=0x02', 'uefi_seed_table_bytes=32'],
            qemu_args=['-device', 'virtio-rng-pci']),
        row('nokaslr', 'console=ttyS0 nokaslr',
            ['virtual_load_offset=0x0000000001000000', 'header_load_flag_bits=0x00'],
            boots=4, randomized=False),
        # A memory-limiting word fixes the physical slot (the first); "mem="
        # past an "xmem=" that only ends in it counts all the same.
        row('mem-1G', 'console=ttyS0 efi=debug mem=1G',
            ['header_load_flag_bits=0x02'], [physical_fixed % 'mem='], physical_fixed=True),
        row('xmem-1G-mem-2G', 'console=ttyS0 efi=debug xmem=1G mem=2G',
            ['header_load_flag_bits=0x02'], [physical_fixed % 'mem='], physical_fixed=True),
    ]
    names = [c.name for c in r] + [s.name for s in rows()]
    assert len(names) == len(set(names)), 'duplicate scenario names'
    return r


def paging_rows():
    """The paging switch before the kernel jump and the protection of the
    code the stub runs or hands over. OVMF runs 4-level paging even where
    the processor has LA57 (-cpu max): the stub switches to 5 levels, with
    a new top table whose entry 0 is the firmware's (flags 0x67), its own
    three-entry GDT (CS 0x10) and interrupts off; "no5lvl" or a processor
    without LA57 (qemu64) keep the firmware's tables. 32-bit firmware never
    switches."""
    r = []
    five = ['entry_cs=0x0010', 'entry_gdtr_limit=0x0017', 'entry_interrupts=disabled', 'paging_levels=5']
    r.append(EfiScenario('x64-kernel-cpu-max-5level', 'x64', 'kernel', cpu='max', append='console=ttyS0',
                         expect=[PROBE_BEGIN] + five + [PROBE_PASS], top_entry_flags=0x67,
                         stop_text=PROBE_PASS))
    r.append(EfiScenario('x64-kernel-cpu-max-no5lvl', 'x64', 'kernel', cpu='max',
                         append='console=ttyS0 no5lvl',
                         expect=[PROBE_BEGIN, 'entry_cs=0x0038', 'paging_levels=4', PROBE_PASS],
                         stop_text=PROBE_PASS))
    r.append(EfiScenario('ia32-kernel-cpu-max-4level', 'ia32', 'kernel', cpu='max', append='console=ttyS0',
                         expect=[PROBE_BEGIN, 'paging_levels=4', 'firmware_loader_signature=EL32', PROBE_PASS],
                         stop_text=PROBE_PASS))
    # Through the EFI test loader: the firmware's CR3 is known, and its
    # recording memory-attribute protocol sees every range the stub
    # protects (the trampoline page only where there is LA57).
    loader_pass = dict(forbid=['efiloader: exit'], stop_text=PROBE_PASS)
    r.append(EfiScenario('loader-x64-cpu-max-5level', 'x64', 'loader', cpu='max',
                         append='entry=pe memattr=record',
                         expect=[PROBE_BEGIN] + five + [PROBE_PASS],
                         expect_loader=['efiloader: cr3 ', 'efiloader: memattr protocol recording'],
                         firmware_cr3_key='entry_top_table_entry0', top_entry_flags=0x67,
                         memattr_calls=True, trampoline=True, **loader_pass))
    r.append(EfiScenario('loader-x64-cpu-max-no5lvl', 'x64', 'loader', cpu='max', append='entry=pe no5lvl',
                         expect=[PROBE_BEGIN, 'paging_levels=4', PROBE_PASS],
                         firmware_cr3_key='entry_cr3', **loader_pass))
    r.append(EfiScenario('loader-x64-qemu64-4level', 'x64', 'loader', append='entry=pe memattr=record',
                         expect=[PROBE_BEGIN, 'paging_levels=4', PROBE_PASS],
                         firmware_cr3_key='entry_cr3', memattr_calls=True, **loader_pass))
    # The image (and so the GDT the stub loads) above 4 GiB: the trampoline
    # still runs from its page below.
    r.append(EfiScenario('loader-x64-cpu-max-image-above-4gib', 'x64', 'loader', cpu='max',
                         append='entry=pe high=1', qemu_args=['-m', '3G'],
                         expect=[PROBE_BEGIN] + five + [PROBE_PASS],
                         expect_loader=['efiloader: image above 4 GiB at 00000001'],
                         firmware_cr3_key='entry_top_table_entry0', top_entry_flags=0x67, **loader_pass))
    # A memory-attribute protocol that cannot set RO fails the boot before
    # the exit: on the trampoline page where there is LA57, else on the
    # kernel's text.
    denied = 'efiloader: exit handle='
    for cpu, name, failed in (('max', 'cpu-max', 'ERROR: efi_setup_5level_paging() failed!'),
                              ('qemu64', 'qemu64', 'ERROR: Failed to decompress kernel')):
        r.append(EfiScenario('loader-x64-%s-memattr-fails' % name, 'x64', 'loader', cpu=cpu,
                             append='entry=pe memattr=fail',
                             expect=[STUB + 'WARNING: Failed to set EFI_MEMORY_RO attribute', STUB + failed,
                                     STUB + 'ERROR: efi_stub_entry() failed!'],
                             expect_loader=['efiloader: memattr set ', denied,
                                            'status=800000000000000f'],
                             forbid=[PROBE_BEGIN, 'efiloader: memattr clear'], expect_exit=99))
    return r


def by_name(name):
    for s in rows() + [c.scenario for c in kaslr_rows()]:
        if s.name == name:
            return s
    raise KeyError(name)


def find_kaslr(name):
    for c in kaslr_rows():
        if c.name == name:
            return c
    raise KeyError(name)


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--list', action='store_true', help='print "NAME TIMEOUT" per row')
    p.add_argument('--list-kaslr', action='store_true',
                   help='print "NAME TIMEOUT" per randomization configuration')
    a = p.parse_args()
    if a.list:
        for s in rows():
            boots = 2 if s.dma_baseline is not None else 1  # the baseline boot first
            print('efi.%s %d' % (s.name, boots * int(s.timeout) + 30))
    if a.list_kaslr:
        for c in kaslr_rows():
            # Enough for every boot to hang until its own timeout, four at a
            # time (run_efi_kaslr.py's default).
            print('efi.%s %d' % (c.name, -(-c.boots // 4) * (int(c.scenario.timeout) + 10) + 60))
    return 0


if __name__ == '__main__':
    sys.exit(main())
