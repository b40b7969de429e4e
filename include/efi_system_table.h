// The UEFI system table and its configuration-table entries as the loader
// reads them (loader/efi_tables.cpp) and the test loader builds them, at
// 64-bit and 32-bit firmware layout.
#pragma once

#include "efi_records.h"
#include "types.h"

#define EFI_TABLES_PACKED __attribute__((packed))

// The system table at both firmware layouts (include/efi_records.h).
using efi_system_table_64 = EFI_SYSTEM_TABLE_X64;
using efi_system_table_32 = EFI_SYSTEM_TABLE_IA32;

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
