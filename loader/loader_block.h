// The loader core's own routines around the boot parameter block (its
// records are in include/boot_parameter_block.h; its address is
// loader_data.boot_parameter_block_address): how it is sanitized.
#pragma once

#include "boot_parameter_block.h"
#include "types.h"

// A block range that survives sanitizing.
struct kept_field {
  u32 field_offset;
  u32 field_length;
};
static_assert(sizeof(kept_field) == 8);
CHECK_FIELD(kept_field, field_offset, 0, 4);
CHECK_FIELD(kept_field, field_length, 4, 4);

inline constexpr u32 kept_field_count = 20;
extern const kept_field kept_field_table[kept_field_count];

// Keeps the kept ranges and zeroes the rest when the sentinel is nonzero.
void sanitize_boot_parameter_block(boot_parameter_block* block);
