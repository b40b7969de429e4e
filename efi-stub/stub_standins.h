// Steps of the main flow that later work fills in: each is a named routine
// with its final interface, doing nothing (or the least) for now.
#pragma once

#include "boot_parameter_block.h"
#include "efi_records.h"
#include "types.h"

// Event numbers of measure_tagged_event_data.
inline constexpr u32 measurement_initrd = 0;
inline constexpr u32 measurement_load_options = 1;

// Measures nothing yet: EFI_UNSUPPORTED.
EFI_STATUS measure_tagged_event_data(u64 buffer, u64 bytes, u32 event);
// The firmware's paging level stays; the code region keeps its attributes.
EFI_STATUS efi_setup_5level_paging();
EFI_STATUS make_range_executable(u64 start, u64 bytes);
void switch_paging_mode();
// No event log.
EFI_STATUS install_tpm_event_log_table();
// Records no PCI option ROMs, Apple properties; masters nothing.
void record_pci_option_roms(boot_parameter_block* block);
void apple_firmware_setup(boot_parameter_block* block);
void disable_pci_bus_mastering();
