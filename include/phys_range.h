// A physical memory range: the record of the randomization's avoid table and
// of the SRAT scan's immovable-range table.
#pragma once

#include "types.h"

struct phys_range {
  u64 start;
  u64 bytes;
};
static_assert(sizeof(phys_range) == 16);
CHECK_FIELD(phys_range, start, 0, 8);
CHECK_FIELD(phys_range, bytes, 8, 8);

// The SRAT's memory ranges that are not hot-pluggable, filled from the start
// by collect_srat_immovable_regions (loader/acpi.cpp, which defines it).
inline constexpr u32 immovable_range_capacity = 2048;
extern phys_range immovable_range_table[immovable_range_capacity];
