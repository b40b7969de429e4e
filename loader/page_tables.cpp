#include "loader/page_tables.h"

#include "boot_parameter_block.h"
#include "checked_arithmetic.h"
#include "loader/console.h"
#include "loader/exception_tables.h"
#include "loader/guest_hooks.h"
#include "loader/image_layout.h"
#include "loader/lib/cmdline.h"
#include "loader/lib/memory.h"
#include "loader/loader_state.h"
#include "physical_memory.h"
#include "processor.h"

// Placed by the image layout right after the zero-initialised data; the
// 32-bit entry builds its 4 GiB map in the first six pages.
__attribute__((section(".page_table_area"), aligned(4096)))
constinit u8 boot_page_table_pages[page_table_area_bytes] = {};

namespace {

constexpr u64 level4_span = u64{1} << level4_shift;
constexpr u64 level3_span = u64{1} << level3_shift;
constexpr u64 page_offset_mask = page_bytes - 1;
constexpr u64 cache_line_bytes = 64;
// Error-code bits of a page fault that a new mapping cannot cure: the page
// was present (protection fault), user mode, a reserved bit set.
constexpr u64 fault_unserviceable = page_fault_present | page_fault_user | page_fault_reserved_bit;

constexpr const char map_failed_message[] = "Error: kernel_ident_mapping_init() failed\n";

u64* table_at(u64 entry) {
  return phys_to_pointer<u64>(entry & loader_paging.table_entry_address_mask & ~page_offset_mask);
}

// The end of the chunk of [address, end) that lies in one span-sized slot.
u64 chunk_end(u64 address, u64 span, u64 end) {
  const u64 next = align_down(address, span) + span;
  return next == 0 || next > end ? end : next;
}

bool is_present(u64 entry) { return entry & pte_present; }

// The first address the identity map cannot reach: the top table's 512
// entries cover 2^48 bytes with 4-level paging; with 5-level paging they
// cover 2^57, but an entry holds physical address bits 12-51 only, so a
// one-to-one map ends at 2^52. Beyond the reach the index would wrap, or the
// address bits would spill into the entry's flag bits, aliasing another
// address.
constexpr u64 physical_address_limit = u64{1} << 52;
u64 identity_map_reach() {
  const u64 virtual_reach = u64{1} << (loader_paging.top_level_shift + 9);
  return virtual_reach < physical_address_limit ? virtual_reach : physical_address_limit;
}

[[noreturn]] void halt_beyond_reach(u64 start, u64 end) {
  console_write_string("Identity map: 0x");
  console_write_hex64(start);
  console_write_string("-0x");
  console_write_hex64(end);
  console_write_string(" lies beyond the page tables' reach\n");
  halt_with_error(map_failed_message);
}

// Makes the page fault now, if it is not mapped, so that the fault handler
// maps it before the walk. Host tests build tables for addresses they do not
// own, so nothing is touched there.
void touch_page(u64 address) {
#ifdef BOOT_HOST_BUILD
  (void)address;
#else
  (void)*phys_to_pointer<volatile u64>(address);
#endif
}

void release_table(identity_map_params* params, u64* table, int level) {
  for (u32 i = 0; i < entries_per_table; ++i) {
    const u64 entry = table[i];
    if (!is_present(entry) || (level <= 3 && (entry & pte_large))) continue;
    u64* lower = table_at(entry);
    if (level > 2) release_table(params, lower, level - 1);
    params->free_table_page(pointer_to_phys(lower), params->alloc_context);
  }
}

}  // namespace

u64 take_table_page(void* pool) {
  auto* p = static_cast<page_pool*>(pool);
  if (p->pool_used >= p->pool_size) return 0;
  const u64 page = p->pool_base + p->pool_used;
  p->pool_used += page_bytes;
  return page;
}

void fill_level2_table(identity_map_params* params, u64* table, u64 start, u64 end) {
  for (u64 address = align_down(start, large_page_bytes); address < end;
       address += large_page_bytes) {
    u64& entry = table[(address >> level2_shift) & (entries_per_table - 1)];
    if (entry & (pte_present | pte_large | pte_global)) continue;
    entry = (address - params->address_offset) | params->leaf_entry_flags;
  }
}

int fill_level3_table(identity_map_params* params, u64* table, u64 start, u64 end) {
  for (u64 address = start, next; address < end; address = next) {
    next = chunk_end(address, level3_span, end);
    u64& entry = table[(address >> level3_shift) & (entries_per_table - 1)];
    if (entry & pte_large) continue;
    if (params->allow_1g_leaves && !is_present(entry) && align_down(address, level3_span) == address &&
        align_down(next, level3_span) == next) {
      entry = (address - params->address_offset) | params->leaf_entry_flags;
      continue;
    }
    if (is_present(entry)) {
      fill_level2_table(params, table_at(entry), address, next);
      continue;
    }
    const u64 page = params->alloc_table_page(params->alloc_context);
    if (page == 0) return error_no_table_page;
    fill_level2_table(params, phys_to_pointer<u64>(page), address, next);
    entry = page | params->table_entry_flags;
  }
  return 0;
}

int fill_level4_table(identity_map_params* params, u64* table, u64 start, u64 end) {
  for (u64 address = start, next; address < end; address = next) {
    next = chunk_end(address, level4_span, end);
    u64& entry = table[(address >> level4_shift) & (loader_paging.level4_entry_count - 1)];
    if (is_present(entry)) {
      if (int r = fill_level3_table(params, table_at(entry), address, next)) return r;
      continue;
    }
    const u64 page = params->alloc_table_page(params->alloc_context);
    if (page == 0) return error_no_table_page;
    if (int r = fill_level3_table(params, phys_to_pointer<u64>(page), address, next)) return r;
    entry = page | params->table_entry_flags | pte_loader_table;
  }
  return 0;
}

int kernel_ident_mapping_init(identity_map_params* params, u64* top, u64 pstart, u64 pend) {
  const u64 start = pstart + params->address_offset;
  const u64 end = pend + params->address_offset;
  if (end > identity_map_reach()) return error_bad_address;
  if (params->table_entry_flags == 0)
    params->table_entry_flags = memory_encryption_mask | table_flags_without_encryption;

  const u64 top_span = u64{1} << loader_paging.top_level_shift;
  for (u64 address = start, next; address < end; address = next) {
    next = chunk_end(address, top_span, end);
    u64& entry = top[(address >> loader_paging.top_level_shift) & (entries_per_table - 1)];
    if (!loader_paging.five_level_paging) {
      // The top table is the level-4 table: its entry serves as a one-entry table.
      if (int r = fill_level4_table(params, &entry, address, next)) return r;
      continue;
    }
    if (is_present(entry)) {
      if (int r = fill_level4_table(params, table_at(entry), address, next)) return r;
      continue;
    }
    const u64 page = params->alloc_table_page(params->alloc_context);
    if (page == 0) return error_no_table_page;
    if (int r = fill_level4_table(params, phys_to_pointer<u64>(page), address, next)) return r;
    entry = page | params->table_entry_flags | pte_loader_table;
  }
  return 0;
}

void release_identity_tables(identity_map_params* params, u64* top) {
  if (params->free_table_page == nullptr) return;
  release_table(params, top, loader_paging.five_level_paging ? 5 : 4);
  params->free_table_page(pointer_to_phys(top), params->alloc_context);
}

void ensure_identity_mapped(u64 start, u64 end) {
  // The ranges come from the block a boot loader filled: a range past the
  // reach (or one whose end wrapped) is refused, never aliased.
  if (end < start || end > identity_map_reach()) halt_beyond_reach(start, end);
  start = align_down(start, large_page_bytes);
  end = align_up(end, large_page_bytes);
  if (start >= end) return;
  if (kernel_ident_mapping_init(&loader_data.boot_identity_map_params,
                                phys_to_pointer<u64>(loader_data.identity_map_top_table), start, end) != 0)
    halt_with_error(map_failed_message);
}

extern "C" void build_boot_identity_map(boot_parameter_block* block) {
  identity_map_params& params = loader_data.boot_identity_map_params;
  params.alloc_table_page = take_table_page;
  params.alloc_context = &loader_data.table_page_pool;
  params.leaf_entry_flags = memory_encryption_mask | leaf_flags_without_encryption;
  params.table_entry_flags = memory_encryption_mask | table_flags_without_encryption;
  loader_data.table_page_pool.pool_used = 0;
  loader_paging.table_entry_address_mask &= ~memory_encryption_mask;

  u64 top = pointer_to_phys(table_at(cpu::read_cr3()));
  const u64 level4 =
      loader_paging.five_level_paging ? pointer_to_phys(table_at(phys_to_pointer<u64>(top)[0])) : top;

  // The 32-bit entry's 4 GiB map in the area's first pages stays in use.
  const u64 area = pointer_to_phys(boot_page_table_pages);
  const bool keep_entry32_map = level4 == area;
  loader_data.table_page_pool.pool_base = keep_entry32_map ? area + entry32_map_bytes : area;
  loader_data.table_page_pool.pool_size =
      keep_entry32_map ? page_table_area_bytes - entry32_map_bytes : page_table_area_bytes;
  fill_bytes(phys_to_pointer(loader_data.table_page_pool.pool_base), 0,
             loader_data.table_page_pool.pool_size);
  if (!keep_entry32_map) top = take_table_page(&loader_data.table_page_pool);
  loader_data.identity_map_top_table = top;

  ensure_identity_mapped(running_image_start(), running_image_end());
  loader_data.boot_parameter_block_address = pointer_to_phys(block);
  ensure_identity_mapped(loader_data.boot_parameter_block_address,
                         loader_data.boot_parameter_block_address + sizeof(boot_parameter_block));

  // The encryption-bit check writes its word through the tables in CR3 and
  // reads it back through the new ones: it proves something only while the
  // boot loader's tables are still loaded. They reach the blob it reads: the
  // guest set-up read it through them.
  map_snp_tables_and_verify(top);

  // From here on a touch of unmapped memory faults into these tables, so they
  // must be live before the command line and the records are reached (the
  // boot loader's tables need not map them).
  cpu::write_cr3(top);

  // The longest command line and its NUL: 2 KiB.
  const u64 line = command_line_address();
  ensure_identity_mapped(line, saturated_add(line, u64{command_line_max} + 1));
  const auto map_record = [](u64 address, const extra_data_record& record) {
    ensure_identity_mapped(address,
                           saturated_add(address, sizeof(extra_data_record) + u64{record.body_length}));
    return false;
  };
  walk_extra_data_chain(block->header_copy.extra_data_head, map_record);

  report_unsupported_snp_features();
}

int change_page_attr_bits(u64 address, u64 set, u64 clear) {
  // The walk starts below the top table's first entry.
  if (address >> (loader_paging.five_level_paging ? level5_shift : level4_shift)) return error_bad_address;
  touch_page(address);

  u64* top = phys_to_pointer<u64>(loader_data.identity_map_top_table);
  u64 level4_entry = top[0];
  if (loader_paging.five_level_paging) {
    if (!is_present(level4_entry)) return error_bad_address;
    level4_entry = table_at(level4_entry)[(address >> level4_shift) & (entries_per_table - 1)];
  }
  if (!is_present(level4_entry)) return error_bad_address;
  const u64 level3_entry = table_at(level4_entry)[(address >> level3_shift) & (entries_per_table - 1)];
  if (!is_present(level3_entry) || (level3_entry & pte_large)) return error_bad_address;
  u64& level2_entry = table_at(level3_entry)[(address >> level2_shift) & (entries_per_table - 1)];
  if (!is_present(level2_entry)) return error_bad_address;

  const identity_map_params& params = loader_data.boot_identity_map_params;
  if (level2_entry & pte_large) {
    const u64 page = params.alloc_table_page(params.alloc_context);
    if (page == 0) return error_no_table_page;
    u64* level1 = phys_to_pointer<u64>(page);
    const u64 base = align_down(address, large_page_bytes);
    for (u32 i = 0; i < entries_per_table; ++i)
      level1[i] = (base + i * page_bytes) | (params.leaf_entry_flags & ~pte_large);
    level2_entry = page | params.table_entry_flags;
    cpu::write_cr3(loader_data.identity_map_top_table);
  }

  u64& entry = table_at(level2_entry)[(address >> page_shift) & (entries_per_table - 1)];
  const u64 page = align_down(address, page_bytes);
  if ((set | clear) & memory_encryption_mask) {
    // The page's cached lines were written under the old encryption state.
    cpu::memory_fence();
    for (u64 line = page; line < page + page_bytes; line += cache_line_bytes)
      cpu::flush_cache_line(line);
    if (clear) make_page_shared(page);
  }
  entry = (entry | set) & ~clear;
  if (set & memory_encryption_mask) make_page_private(page);
  cpu::write_cr3(loader_data.identity_map_top_table);
  return 0;
}

int mark_page_decrypted(u64 address) { return change_page_attr_bits(address, 0, memory_encryption_mask); }
int mark_page_encrypted(u64 address) { return change_page_attr_bits(address, memory_encryption_mask, 0); }
int mark_page_not_present(u64 address) { return change_page_attr_bits(address, 0, pte_present); }

extern "C" void handle_boot_page_fault(saved_register_frame* frame, u64 error_code) {
  const u64 address = cpu::read_cr2();
  const u64 base = align_down(address, large_page_bytes);
  const bool on_ghcb = is_boot_ghcb_page(address);

  if (error_code & fault_unserviceable)
    report_page_fault_and_halt("Unexpected page-fault:", error_code, address, frame->rip);
  if (on_ghcb) report_page_fault_and_halt("Page-fault on GHCB page:", error_code, address, frame->rip);
  // An address the tables cannot reach is never mapped through a low slot.
  if (address >= identity_map_reach())
    report_page_fault_and_halt("Unexpected page-fault:", error_code, address, frame->rip);

  // The faulting instruction runs again when the stub returns.
  if (kernel_ident_mapping_init(&loader_data.boot_identity_map_params,
                                phys_to_pointer<u64>(loader_data.identity_map_top_table), base,
                                base + large_page_bytes) != 0)
    halt_with_error(map_failed_message);
}

void report_page_fault_and_halt(const char* text, u64 error_code, u64 address,
                                u64 instruction_address) {
  console_write_string(text);
  console_write_string("\nError Code: ");
  console_write_hex64(error_code);
  console_write_string("\nCR2: 0x");
  console_write_hex64(address);
  console_write_string("\nRIP relative to _head: 0x");
  console_write_hex64(instruction_address - running_image_start());
  console_write_string("\n");
  halt_with_error("Stopping.\n");
}
