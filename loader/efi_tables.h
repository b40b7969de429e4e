// UEFI tables reached through the block's firmware hand-off record: which
// firmware width booted us, the system table and its configuration tables.
// Everything is read in place at the layout the hand-off signature names;
// nothing is called in the firmware.
#pragma once

#include "boot_parameter_block.h"
#include "efi_guid.h"
#include "types.h"

#define EFI_TABLES_PACKED __attribute__((packed))

// The parts of EFI_SYSTEM_TABLE read here, at 64-bit and 32-bit firmware
// layout.
struct EFI_TABLES_PACKED efi_system_table_64 {
  u8 unread_00[0x68];
  u64 NumberOfTableEntries;  // only the low 32 bits are used
  u64 ConfigurationTable;
};
static_assert(sizeof(efi_system_table_64) == 0x78);
CHECK_FIELD(efi_system_table_64, NumberOfTableEntries, 0x68, 8);
CHECK_FIELD(efi_system_table_64, ConfigurationTable, 0x70, 8);

struct EFI_TABLES_PACKED efi_system_table_32 {
  u8 unread_00[0x40];
  u32 NumberOfTableEntries;
  u32 ConfigurationTable;
};
static_assert(sizeof(efi_system_table_32) == 0x48);
CHECK_FIELD(efi_system_table_32, NumberOfTableEntries, 0x40, 4);
CHECK_FIELD(efi_system_table_32, ConfigurationTable, 0x44, 4);

// EFI_CONFIGURATION_TABLE entries: 24 bytes on 64-bit firmware, 20 on 32-bit.
struct EFI_TABLES_PACKED efi_config_table_64 {
  u8 VendorGuid[16];
  u64 VendorTable;
};
static_assert(sizeof(efi_config_table_64) == 24);
CHECK_FIELD(efi_config_table_64, VendorGuid, 0x00, 16);
CHECK_FIELD(efi_config_table_64, VendorTable, 0x10, 8);

struct EFI_TABLES_PACKED efi_config_table_32 {
  u8 VendorGuid[16];
  u32 VendorTable;
};
static_assert(sizeof(efi_config_table_32) == 20);
CHECK_FIELD(efi_config_table_32, VendorGuid, 0x00, 16);
CHECK_FIELD(efi_config_table_32, VendorTable, 0x10, 4);

#undef EFI_TABLES_PACKED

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
