// All of the loader core's mutable state, in two records by the data it must
// live in: loader_data in the zero-initialised data (the relocated tail
// clears it, so on the legacy road it starts empty in the copy) and
// loader_paging in the initialised data (set by the paging-level step before
// the image copies itself, and carried by the copy). Buffers and tables of a
// fixed size (heap region, page-table area, interrupt table, avoid and slot
// tables) stay objects of their own, and so does the CPU feature record
// cpu_features, whose layout the setup's 16-bit copy shares.
#pragma once

#include "loader/console.h"
#include "loader/heap.h"
#include "loader/page_tables.h"
#include "port_io.h"
#include "types.h"
#include "x86_arch.h"

struct loader_state {
  // The block's physical address, for the loader core's routines.
  u64 boot_parameter_block_address = 0;
  console_state boot_console = {};
  // The port operations of all port I/O; null until the extraction driver
  // sets them (a TDX guest swaps them for hypercalls).
  port_io_table boot_port_io = {};
  loader_heap boot_heap = {};

  // The page-table builder: its mapping record, its page pool and the top
  // table (level 5 with 5-level paging, else 4).
  identity_map_params boot_identity_map_params = {};
  page_pool table_page_pool = {};
  u64 identity_map_top_table = 0;

  // Command-line state of the one randomization of a boot.
  u32 memmap_range_count = 0;    // "memmap" ranges stored in the avoid table
  u8 memmap_overflow = 0;        // a "memmap" value had ranges beyond the four
  u8 gib_hugepage_size_set = 0;  // the last "hugepagesz" was 1 GiB
  char* tmp_cmdline = nullptr;   // the heap copy the option parse reads
  // The slot search: the kernel's region must end at or below memory_limit;
  // whole 1 GiB pages still to be left free (decremented as they are
  // skipped); entries of immovable_range_table in use (0: no restriction);
  // the slot areas recorded and the slots they hold.
  u64 memory_limit = 0;
  u64 gib_pages_to_keep = 0;
  u32 immovable_range_count = 0;
  u32 slot_area_count = 0;
  u64 total_slot_count = 0;

  // "efi=nosoftreserve" as the EFI stub found it (soft_reserved.h).
  u8 option_nosoftreserve = 0;
};

struct loader_paging_state {
  // Paging geometry, set by the paging-level step (loader/paging_level.cpp):
  // 0, 39, 1 for 4-level paging; 1, 48, 512 with 5-level paging.
  u32 five_level_paging = 0;
  u32 top_level_shift = level4_shift;
  u32 level4_entry_count = 1;
  // The physical-address bits of an entry; the builder removes the
  // encryption bit.
  u64 table_entry_address_mask = (u64{1} << max_physical_address_bits) - 1;
};

extern loader_state loader_data;
extern loader_paging_state loader_paging;
