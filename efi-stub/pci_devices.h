// PCI devices under boot services, through the firmware's PCI I/O protocol:
// the option ROM images the firmware holds, copied into type-3 records of
// the block's extra-data chain, and the early shutdown of DMA before the
// exit from boot services.
#pragma once

#include "boot_parameter_block.h"
#include "types.h"

// The largest option ROM image recorded (RomSize); larger ones, like empty
// ones, get no record.
inline constexpr u64 pci_rom_size_limit = 0x1000000;

// Appends one pci_rom_record per PCI I/O handle whose ROM image the firmware
// holds, in handle order, behind the chain's last record. Never fails the
// boot: a device whose record cannot be completed is skipped (with a
// level-3 message for a failed allocation or identity read).
void record_pci_option_roms(boot_parameter_block* block);

// "efi=disable_early_pci_dma": disconnects the drivers of the PCI devices
// off bus 0 that are not VGA display controllers, then clears the
// bus-master bit of every PCI-to-PCI bridge that has it set.
void disable_pci_bus_mastering();
