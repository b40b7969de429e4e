#!/usr/bin/env python3
"""The UEFI boot scenarios: one row per QEMU boot of the boot image by OVMF
(x64, x64 with Secure Boot, ia32), registered as ctest tests boot.efi.<name>
(label boot) by tests/boot/CMakeLists.txt through --list, and run by
run_efi_boot.py.

A row says which firmware starts the image and how:
  road 'esp'     the image as \\EFI\\BOOT\\BOOTX64.EFI on a FAT drive
  road 'kernel'  QEMU's -kernel IMAGE (OVMF starts its PE entry, or falls
                 back to a handover entry), -append the command line
  road 'loader'  the EFI test loader (tests/boot/efi_loader/, its width the
                 firmware's, the image built in) as -kernel with -append the
                 loader's options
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
STAND_IN = STUB + 'WARNING: reached through the %s entry on %s-bit firmware %s a boot parameter block'


def stand_in(road, width, block):
    return STAND_IN % (road, width, 'with' if block else 'without')


@dataclass
class EfiScenario:
    name: str
    firmware: str                  # 'x64', 'x64-secure' or 'ia32'
    road: str                      # 'esp', 'kernel' or 'loader'
    cpu: str = 'qemu64'
    append: str = ''               # -append: command line, or the test loader's options
    expect: list = field(default_factory=list)    # console texts, in this order
    forbid: list = field(default_factory=list)    # console texts that must not appear
    expect_loader: list = field(default_factory=list)  # debug-console texts, in this order
    expect_recorded: list = field(default_factory=list)  # text the recording ConOut got, in order
    stop_text: str = ''            # the boot ends once this console text appeared
    expect_exit: Optional[int] = None  # QEMU's status when the test loader ends it
    timeout: float = 60.0


# The firmware's last boot option, which it reaches once the image gave
# control back: the built-in shell.
SHELL_STARTED = 'UEFI Interactive Shell'


def rows():
    r = []
    # OVMF x64 starts the PE entry from the ESP: the stand-in's warning, the
    # firmware reports EFI_UNSUPPORTED and goes on to its next boot option.
    r.append(EfiScenario(
        'x64-esp-pe', 'x64', 'esp',
        expect=[stand_in('PE', 64, False), 'BdsDxe: failed to start Boot0002', ': Unsupported'],
        stop_text=SHELL_STARTED))
    # OVMF x64 -kernel: the PE entry; after Exit the firmware goes on silently.
    r.append(EfiScenario(
        'x64-kernel-pe', 'x64', 'kernel', append='console=ttyS0',
        expect=[stand_in('PE', 64, False)], stop_text=SHELL_STARTED))
    # Secure Boot on, image unsigned: OVMF falls back to the 64-bit handover
    # entry, boot services still up (the message comes through ConOut).
    r.append(EfiScenario(
        'x64-secure-handover64', 'x64-secure', 'kernel', append='console=ttyS0',
        expect=[stand_in('64-bit handover', 64, True)], stop_text=stand_in('64-bit handover', 64, True)))
    # OVMF ia32 -kernel: the 32-bit handover entry, mixed mode, the message
    # through the thunk.
    r.append(EfiScenario(
        'ia32-kernel-handover32', 'ia32', 'kernel', append='console=ttyS0',
        expect=[stand_in('32-bit handover', 32, True)], stop_text=stand_in('32-bit handover', 32, True)))

    # The EFI test loader, with its recording table unless realexit=1: the
    # status Exit got and the UTF-16 text ConOut got. QEMU status 99: the
    # recorded Exit ended the boot; 101: the entry returned.
    def recorded(road, width, block, status):
        return dict(expect_recorded=[stand_in(road, width, block) + '; the kernel is not started yet\r\n'],
                    expect_loader=['efiloader: exit handle=', ' status=' + status], expect_exit=99)
    unsupported64, unsupported32 = '8000000000000003', '80000003'
    for stack in (8, 0):
        r.append(EfiScenario('loader-x64-pe-stack%d' % stack, 'x64', 'loader',
                             append='entry=pe stack=%d' % stack,
                             **recorded('PE', 64, False, unsupported64)))
    r.append(EfiScenario('loader-x64-handover64-stack8', 'x64', 'loader',
                         append='entry=handover64 stack=8',
                         **recorded('64-bit handover', 64, True, unsupported64)))
    # 32-bit firmware: the compatibility entry (no firmware here uses
    # .compat) and the 32-bit handover entry at the stack of a call (12).
    # Every 32-bit stack alignment: mixed mode builds its GDT below the
    # firmware's stack whatever it is.
    for stack in (0, 4, 8, 12):
        r.append(EfiScenario('loader-ia32-compat-stack%d' % stack, 'ia32', 'loader',
                             append='entry=compat stack=%d' % stack,
                             **recorded('compatibility', 32, False, unsupported32)))
    r.append(EfiScenario('loader-ia32-handover32-stack12', 'ia32', 'loader',
                         append='entry=handover32 stack=12',
                         **recorded('32-bit handover', 32, True, unsupported32)))
    # The firmware's own Exit from mixed mode: the firmware gets its GDT,
    # page tables and paging back and goes on to its next boot option.
    r.append(EfiScenario('loader-ia32-compat-realexit', 'ia32', 'loader',
                         append='entry=compat realexit=1',
                         expect=[stand_in('compatibility', 32, False)], stop_text=SHELL_STARTED))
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
    return r


def by_name(name):
    for s in rows():
        if s.name == name:
            return s
    raise KeyError(name)


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--list', action='store_true', help='print "NAME TIMEOUT" per row')
    a = p.parse_args()
    if a.list:
        for s in rows():
            print('efi.%s %d' % (s.name, int(s.timeout) + 30))
    return 0


if __name__ == '__main__':
    sys.exit(main())
