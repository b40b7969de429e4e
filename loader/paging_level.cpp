#include "loader/paging_level.h"

#include "loader/bios_data_area.h"
#include "loader/efi_tables.h"
#include "loader/guest_hooks.h"
#include "loader/lib/cmdline.h"
#include "loader/lib/memory.h"
#include "loader/loader_block.h"
#include "loader/loader_state.h"
#include "physical_memory.h"
#include "processor.h"

namespace {

// What the spot held before the step borrowed it.
constinit u8 low_memory_save_area[low_memory_spot_bytes] __attribute__((aligned(4096)));

constexpr u64 lowest_base_memory = 0x20000;

constexpr u64 page_mask = ~(page_bytes - 1);
constexpr u64 top_entry_flags = pte_present | pte_writable | pte_user | pte_accessed | pte_dirty;

// The address bits of a top-level pointer (CR3 or a table entry).
u64 table_address(u64 value) {
  return value & loader_paging.table_entry_address_mask & ~memory_encryption_mask & page_mask;
}

}  // namespace

bool five_level_paging_wanted() {
  // Absent (0) is the only answer that allows 5-level paging; a missing
  // command line (-1) counts as "no5lvl" given.
  if (find_option_flag("no5lvl") != 0) return false;
  if (cpu::cpuid(0).eax <= 6) return false;
  return (cpu::cpuid(7, 0).ecx & cpuid_7_ecx_la57) != 0;
}

u64 low_memory_limit(const boot_parameter_block* block) {
  if (efi_firmware_type(block) != efi_firmware_none) return low_memory_default_limit;

  u64 base = u64{read_bios_data_word(bda_base_memory_kib)} * 1024;
  if (base < lowest_base_memory || base > low_memory_default_limit) base = low_memory_default_limit;
  u64 ebda = u64{read_bios_data_word(bda_ebda_segment)} * 16;
  if (ebda > lowest_base_memory && ebda < base) return ebda & page_mask;
  return base & page_mask;
}

u64 find_low_memory_spot(const boot_parameter_block* block, u64 limit) {
  // The count comes from the loader; the map holds at most 128 entries.
  u32 count = block->legacy_map_count;
  if (count > legacy_map_capacity) count = legacy_map_capacity;

  for (u32 i = count; i-- > 0;) {
    const memory_map_entry& entry = block->legacy_memory_map[i];
    u64 base = entry.base_address;
    if (base >= limit || entry.range_type != AddressRangeMemory) continue;
    // base < limit < 1 MiB, so neither limit - base nor base + 8 KiB wraps.
    u64 end = entry.length < limit - base ? base + entry.length : limit;
    end &= page_mask;
    if (end >= base + low_memory_spot_bytes) return end - low_memory_spot_bytes;
  }
  return limit - low_memory_spot_bytes;
}

extern "C" void switch_paging_levels(boot_parameter_block* block, u64 new_top_page) {
  sanitize_boot_parameter_block(block);
  loader_data.boot_parameter_block_address = pointer_to_phys(block);

  bool want_five_level = five_level_paging_wanted();
  if (want_five_level) {
    loader_paging.five_level_paging = 1;
    loader_paging.top_level_shift = level5_shift;
    loader_paging.level4_entry_count = 512;
  }

  bool running_five_level = (cpu::read_cr4() & cr4_la57) != 0;
  if (running_five_level == want_five_level) return;

  u64 spot = find_low_memory_spot(block, low_memory_limit(block));
  u8* spot_bytes = phys_to_pointer(spot);
  move_bytes(low_memory_save_area, spot_bytes, low_memory_spot_bytes);
  fill_bytes(spot_bytes, 0, low_memory_spot_bytes);

  // The trampoline in the second page, its far jump relocated to the copy.
  u64 code = spot + page_bytes;
  u8* code_bytes = spot_bytes + page_bytes;
  move_bytes(code_bytes, paging_trampoline_blob, paging_trampoline_blob_bytes);
  u16 patch_offset;
  move_bytes(&patch_offset, paging_trampoline_blob + trampoline_patch_offset_field, sizeof(patch_offset));
  u32 jump_target;
  move_bytes(&jump_target, code_bytes + patch_offset, sizeof(jump_target));
  jump_target += static_cast<u32>(code);
  move_bytes(code_bytes + patch_offset, &jump_target, sizeof(jump_target));

  // The new top-level table in the first page.
  auto* new_table = phys_to_pointer<u64>(spot);
  u64 current_top = table_address(cpu::read_cr3());
  if (want_five_level) {
    // The current level-4 table becomes the only one under a new level 5.
    new_table[0] = current_top | top_entry_flags;
  } else {
    // The level-4 table under entry 0 of the current level-5 table.
    u64 level4 = table_address(phys_to_pointer<u64>(current_top)[0]);
    move_bytes(new_table, phys_to_pointer(level4), page_bytes);
  }

  cpu::call_paging_trampoline(code, spot);

  // Move the table into the image's last page before low memory is restored.
  move_bytes(phys_to_pointer(new_top_page), new_table, page_bytes);
  cpu::write_cr3(new_top_page);
  move_bytes(spot_bytes, low_memory_save_area, low_memory_spot_bytes);
}
