// The ACPI root pointer for the kernel, and the SRAT's memory ranges that
// are not hot-pluggable, for the placement of the kernel.
#pragma once

#include "loader/efi_tables.h"
#include "phys_range.h"
#include "types.h"

inline constexpr EFI_GUID EFI_ACPI_20_TABLE_GUID =
    make_efi_guid(0x8868e871, 0xe4f1, 0x11d3, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81);
inline constexpr EFI_GUID ACPI_TABLE_GUID =
    make_efi_guid(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3c, 0xc1, 0x4d);

#define ACPI_PACKED __attribute__((packed))

// Root System Description Pointer, as ACPI lays it out.
struct ACPI_PACKED acpi_rsdp {
  char Signature[8];  // "RSD PTR "
  u8 Checksum;        // bytes 0 to 19 sum to 0
  char OemId[6];
  u8 Revision;
  u32 RsdtAddress;
  u32 Length;
  u64 XsdtAddress;
  u8 ExtendedChecksum;  // with Revision above 1, bytes 0 to 35 sum to 0
  u8 Reserved[3];
};
static_assert(sizeof(acpi_rsdp) == 36);
CHECK_FIELD(acpi_rsdp, Signature, 0, 8);
CHECK_FIELD(acpi_rsdp, Checksum, 8, 1);
CHECK_FIELD(acpi_rsdp, OemId, 9, 6);
CHECK_FIELD(acpi_rsdp, Revision, 15, 1);
CHECK_FIELD(acpi_rsdp, RsdtAddress, 16, 4);
CHECK_FIELD(acpi_rsdp, Length, 20, 4);
CHECK_FIELD(acpi_rsdp, XsdtAddress, 24, 8);
CHECK_FIELD(acpi_rsdp, ExtendedChecksum, 32, 1);
CHECK_FIELD(acpi_rsdp, Reserved, 33, 3);

// The header every ACPI table starts with; only the signature and the length
// are read here.
struct ACPI_PACKED acpi_table_header {
  char Signature[4];
  u32 Length;  // of the whole table, header included
  u8 unread_08[28];
};
static_assert(sizeof(acpi_table_header) == 36);
CHECK_FIELD(acpi_table_header, Signature, 0, 4);
CHECK_FIELD(acpi_table_header, Length, 4, 4);

// The SRAT: the table header, 12 reserved bytes, then sub-tables that each
// begin with a type byte and a length byte.
inline constexpr u32 srat_subtables_offset = 48;
inline constexpr u8 srat_memory_affinity_type = 1;

struct ACPI_PACKED acpi_srat_memory_affinity {
  u8 Type;
  u8 Length;
  u8 unread_02[6];
  u64 BaseAddress;
  u64 RangeLength;
  u8 unread_18[4];
  u32 Flags;
  u8 unread_20[8];
};
static_assert(sizeof(acpi_srat_memory_affinity) == 40);
CHECK_FIELD(acpi_srat_memory_affinity, Type, 0, 1);
CHECK_FIELD(acpi_srat_memory_affinity, Length, 1, 1);
CHECK_FIELD(acpi_srat_memory_affinity, BaseAddress, 8, 8);
CHECK_FIELD(acpi_srat_memory_affinity, RangeLength, 16, 8);
CHECK_FIELD(acpi_srat_memory_affinity, Flags, 28, 4);
inline constexpr u32 srat_memory_hot_pluggable = 1u << 1;

#undef ACPI_PACKED

// Physical address of the RSDP, 0 when none is found: the block's own value
// when it has one, else the UEFI configuration tables, else the BIOS areas.
// A UEFI hand-off without a system table or configuration tables is fatal.
u64 locate_acpi_root_pointer();

// The SRAT's memory ranges that are not hot-pluggable, filled from the start
// by collect_srat_immovable_regions.
inline constexpr u32 immovable_range_capacity = 2048;
extern phys_range immovable_range_table[immovable_range_capacity];

// Fills immovable_range_table with the SRAT's memory ranges that are not
// hot-pluggable and returns how many; 0 means no restriction.
int collect_srat_immovable_regions();
