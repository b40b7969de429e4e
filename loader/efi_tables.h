// UEFI tables reached through the block's firmware hand-off record: which
// firmware width booted us, the system table and its configuration tables.
// Everything is read in place at the layout the hand-off signature names;
// nothing is called in the firmware.
#pragma once

#include "boot_parameter_block.h"
#include "efi_guid.h"
#include "efi_system_table.h"
#include "types.h"

// Firmware kinds from the hand-off signature.
enum : int {
  efi_firmware_64bit = 0,  // "EL64"
  efi_firmware_32bit = 1,  // "EL32"
  efi_firmware_none = 2,   // anything else: the boot did not come through UEFI
};

int efi_firmware_type(const boot_parameter_block* block);
// The system table's address, joined from its two halves; 0 when none.
u64 efi_system_table_addr(const boot_parameter_block* block);
// The configuration-table array and its entry count. 0 with both written;
// -22 (outputs untouched) for a null output, no system table, or no UEFI
// signature. On 64-bit firmware the first type-4 extra-data record's nonzero
// config_table_address replaces the system table's array.
int locate_config_table_array(const boot_parameter_block* block, u64* table_address,
                              u32* entry_count);
// VendorTable of the first of count entries whose GUID is wanted (a 32-bit
// one widened); 0 when none matches, count is 0, or there is no UEFI
// signature.
u64 efi_find_config_table(const boot_parameter_block* block, u64 table_address, u32 entry_count,
                          EFI_GUID wanted);
// The same walk for a caller that knows the firmware's width (the EFI stub):
// count entries of efi_config_table_64 (firmware_64bit) or efi_config_table_32
// from table_address.
u64 efi_config_table_lookup(u64 table_address, u32 entry_count, bool firmware_64bit,
                            const EFI_GUID& wanted);
