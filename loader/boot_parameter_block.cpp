#include "loader/loader_block.h"

#include "boot_parameter_block.h"
#include "loader/lib/memory.h"

// The ranges of the block that survive sanitizing, in this order.
constinit const kept_field kept_field_table[kept_field_count] = {
    {0x000, 0x40},  {0x040, 0x14}, {0x058, 0x08}, {0x060, 0x10}, {0x080, 0x10},
    {0x090, 0x10},  {0x0a0, 0x10}, {0x0b0, 0x10}, {0x1c0, 0x20}, {0x1e0, 0x04},
    {0x1e4, 0x04},  {0x1e8, 0x01}, {0x1e9, 0x01}, {0x1ea, 0x01}, {0x290, 0x40},
    {0x1ec, 0x01},  {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 0x04},
};

// The image-information record, for boot loaders; the boot header names its offset.
extern "C" __attribute__((used)) constinit const info_block image_info_block = {
    info_magic_value, sizeof(info_block), sizeof(info_block), highest_extra_type_value};

namespace {
// Scratch page in the zero-initialised data, placed ahead of the heap region.
constinit u8 sanitize_scratch[sizeof(boot_parameter_block)]
    __attribute__((section(".bss.sanitize_scratch"), aligned(4096))) = {};
}  // namespace

void sanitize_boot_parameter_block(boot_parameter_block* block) {
  if (block->sanitize_sentinel == 0) return;
  auto* bytes = reinterpret_cast<u8*>(block);
  fill_bytes(sanitize_scratch, 0, sizeof(sanitize_scratch));
  for (const kept_field& kept : kept_field_table)
    move_bytes(sanitize_scratch + kept.field_offset, bytes + kept.field_offset, kept.field_length);
  move_bytes(bytes, sanitize_scratch, sizeof(sanitize_scratch));
}
