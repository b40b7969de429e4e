// uefi=1: the "EL64" hand-off, as a UEFI loader's entry gets it, and the
// ACPI root pointer it offers.
#pragma once

#include "boot_parameter_block.h"
#include "loader_logic.h"

// The ACPI root pointer that the BIOS put in 0xe0000-0xfffff: "RSD PTR " on a
// 16-byte boundary with a zero sum over its first 20 bytes. 0 when none.
u32 find_bios_rsdp();

// Builds the hand-off's tables from the memory map [map, map + count) and
// fills the block's firmware_handoff; returns the address of the type-4
// record to chain.
u32 build_uefi_handoff(boot_parameter_block* block, u32 rsdp,
                       const test_loader::unaccepted_request& unaccepted, const memory_map_entry* map,
                       u32 count);
