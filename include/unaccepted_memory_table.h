// The unaccepted-memory table: a UEFI configuration table that records, one
// bit per unit, which memory of a confidential guest is still unaccepted. The
// firmware or the EFI stub publishes it; the loader accepts the kernel's
// region through it and the kernel accepts the rest later.
#pragma once

#include "efi_guid.h"
#include "types.h"

// d5d1de3c-105c-44f9-9ea9-bcef98120031
inline constexpr EFI_GUID unaccepted_memory_table_guid =
    make_efi_guid(0xd5d1de3c, 0x105c, 0x44f9, 0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31);

// The header; accept_bitmap's bitmap_bytes bytes follow it. Bit i (bit i % 8
// of bitmap byte i / 8) set: the unit [base_address + i * unit_bytes,
// + unit_bytes) is still unaccepted. The bitmap covers [base_address,
// base_address + bitmap_bytes * 8 * unit_bytes).
struct unaccepted_memory_table {
  u32 table_version;  // 1
  u32 unit_bytes;     // a power of two
  u64 base_address;   // unit-aligned
  u64 bitmap_bytes;
};
static_assert(sizeof(unaccepted_memory_table) == 0x18);
CHECK_FIELD(unaccepted_memory_table, table_version, 0x00, 4);
CHECK_FIELD(unaccepted_memory_table, unit_bytes, 0x04, 4);
CHECK_FIELD(unaccepted_memory_table, base_address, 0x08, 8);
CHECK_FIELD(unaccepted_memory_table, bitmap_bytes, 0x10, 8);

inline constexpr u64 unaccepted_table_bitmap_offset = 0x18;
inline constexpr u32 unaccepted_table_version = 1;
// The unit of the tables the EFI stub creates.
inline constexpr u32 unaccepted_table_default_unit = 0x200000;

// A unit the bitmap arithmetic can use: nonzero and a power of two.
constexpr bool unaccepted_table_unit_valid(u32 unit_bytes) {
  return unit_bytes != 0 && (unit_bytes & (unit_bytes - 1)) == 0;
}
