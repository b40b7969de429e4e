// The loader's identity-mapped page tables (virtual address = physical
// address) in 2 MiB pages: the builder run by the relocated tail, the
// on-demand mapping done by the page-fault handler, and the 4 KiB attribute
// changes the confidential-guest code makes to single pages.
#pragma once

#include "types.h"
#include "x86_arch.h"

struct boot_parameter_block;
struct saved_register_frame;

// Entry bits: the architectural ones in x86_arch.h, and one the processor ignores.
inline constexpr u64 pte_loader_table = u64{1} << 58;  // a table page the loader allocated

inline constexpr u64 leaf_flags_without_encryption =
    pte_present | pte_writable | pte_accessed | pte_dirty | pte_large | pte_global;
inline constexpr u64 table_flags_without_encryption =
    pte_present | pte_writable | pte_accessed | pte_dirty;

inline constexpr u64 page_bytes = u64{1} << page_shift;
inline constexpr u64 large_page_bytes = u64{1} << level2_shift;
inline constexpr u32 entries_per_table = 512;
inline constexpr u32 page_table_area_pages = 32;
inline constexpr u64 page_table_area_bytes = page_table_area_pages * page_bytes;
// The 32-bit entry's 4 GiB map takes the first six pages of the area: the
// level-4 table, one level-3 table and four level-2 tables.
inline constexpr u64 entry32_map_bytes = 6 * page_bytes;

inline constexpr int error_no_table_page = -12;
inline constexpr int error_bad_address = -22;

// The mapping record. The allocation operations are filled at run time (the
// image holds no addresses in initialised data).
struct identity_map_params {
  u64 (*alloc_table_page)(void* context);  // a zeroed 4 KiB page, or 0
  void (*free_table_page)(u64 page, void* context);
  void* alloc_context;
  u64 leaf_entry_flags;
  u64 address_offset;  // mapped address - address_offset = physical address written
  u8 allow_1g_leaves;
  u64 table_entry_flags;
};

// The pool of table pages that take_table_page hands out.
struct page_pool {
  u64 pool_base;
  u64 pool_size;
  u64 pool_used;
};

// The 32-page page-table area, page aligned, right after the zero-initialised
// data (the relocated tail does not clear it).
extern u8 boot_page_table_pages[page_table_area_bytes];

// pool_base + pool_used, advancing by 4096, while pages remain; else 0.
// Pages are not cleared here.
u64 take_table_page(void* pool);

// Maps [pstart, pend) one to one in 2 MiB leaves under top, allocating tables.
// Existing entries are never replaced. 0, -12 when the allocator fails, -22
// (nothing written) when the range ends beyond the tables' reach (2^48 with
// 4-level paging; 2^52, the end of the physical address space an entry can
// hold, with 5-level).
int kernel_ident_mapping_init(identity_map_params* params, u64* top, u64 pstart, u64 pend);
void fill_level2_table(identity_map_params* params, u64* table, u64 start, u64 end);
int fill_level3_table(identity_map_params* params, u64* table, u64 start, u64 end);
int fill_level4_table(identity_map_params* params, u64* table, u64 start, u64 end);

// Frees every table page below top through free_table_page, deepest first,
// then top itself.
void release_identity_tables(identity_map_params* params, u64* top);

// Builds the loader's tables: takes over the 32-bit entry's 4 GiB map or
// starts new tables, maps the image, the block, the command line and the
// extra-data records, and loads CR3. Halts on failure. Called by the
// relocated tail (C linkage for the assembly caller).
extern "C" void build_boot_identity_map(boot_parameter_block* block);

// Maps [start, end), widened to 2 MiB, into the loader's tables; halts on
// failure, naming the range when it lies beyond the tables' reach.
void ensure_identity_mapped(u64 start, u64 end);

// Changes the 4 KiB entry of the page that holds address, splitting its 2 MiB
// leaf first. 0; -12 when no page is left for the split; -22 when the
// address lies beyond the walk's reach (512 GiB with 4-level paging, 256 TiB
// with 5-level) or under an entry that leads to no level-2 or level-1 table.
int change_page_attr_bits(u64 address, u64 set, u64 clear);
int mark_page_decrypted(u64 address);
int mark_page_encrypted(u64 address);
int mark_page_not_present(u64 address);

// Called by the page-fault entry stub: maps the faulting 2 MiB, or reports
// and halts for protection, user-mode and reserved-bit faults and faults on
// the boot GHCB page.
extern "C" void handle_boot_page_fault(saved_register_frame* frame, u64 error_code);
[[noreturn]] void report_page_fault_and_halt(const char* text, u64 error_code, u64 address,
                                             u64 instruction_address);
