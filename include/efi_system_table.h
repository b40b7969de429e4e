// The parts of the UEFI system table and of its configuration-table entries
// that the loader reads (loader/efi_tables.cpp) and the test loader builds,
// at 64-bit and 32-bit firmware layout (UEFI specification, "EFI System
// Table" and "EFI Configuration Table").
#pragma once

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
