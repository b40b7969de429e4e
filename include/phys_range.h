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
