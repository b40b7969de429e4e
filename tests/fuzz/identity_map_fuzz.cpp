// The identity-map builder's mapping of fuzzed ranges (as the block, the
// command line and the records name them) and the page-fault handler at
// fuzzed addresses, at 4 and 5 levels, over a small pool of table pages.
// Property: whatever was mapped maps one to one (no leaf maps an address to
// another one); a range is mapped in full or the loader halted (pool used
// up, or beyond the tables' reach).
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fakes/fake_processor.h"
#include "fakes/state_guard.h"
#include "fuzz/fuzz_memory.h"
#include "loader/console.h"
#include "loader/exception_tables.h"
#include "loader/guest_hooks.h"
#include "loader/loader_state.h"
#include "loader/page_tables.h"
#include "physical_memory.h"

namespace {

constexpr u64 address_bits = 0x000ffffffffff000;
constexpr u64 large = 0x200000;

// Every leaf under the table at level, with the virtual address it maps.
void check_leaves(u64 table, int level, u64 virt_base) {
  const u64* entries = reinterpret_cast<const u64*>(fuzz_memory_pointer(table));
  for (u64 i = 0; i < 512; ++i) {
    const u64 e = entries[i];
    if (!(e & pte_present)) continue;
    const u64 virt = virt_base | i << (12 + 9 * (level - 1));
    if (level == 1 || (level <= 3 && (e & pte_large))) {
      const u64 span = u64{1} << (12 + 9 * (level - 1));
      FUZZ_ASSERT((e & address_bits & ~(span - 1)) == virt);
      continue;
    }
    check_leaves(e & address_bits, level - 1, virt);
  }
}

bool mapped(u64 top, int levels, u64 address) {
  u64 t = top;
  for (int level = levels; level >= 1; --level) {
    const u64 e = reinterpret_cast<const u64*>(fuzz_memory_pointer(t))[(address >> (12 + 9 * (level - 1))) & 511];
    if (!(e & pte_present)) return false;
    if (level == 1 || (level <= 3 && (e & pte_large))) return true;
    t = e & address_bits;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  loader_state_guard loader_reset;
  fuzz_input in{data, size};
  const u8 control = in.take<u8>();
  const int levels = control & 1 ? 5 : 4;
  const u64 pool_pages = 2 + (control >> 1) % 15;

  fuzz_memory_reset();
  reset_fake_cpu();
  loader_paging.five_level_paging = levels == 5;
  loader_paging.top_level_shift = levels == 5 ? 48 : 39;
  loader_paging.level4_entry_count = levels == 5 ? 512 : 1;
  memory_encryption_mask = 0;

  std::unique_ptr<u8, decltype(&std::free)> pool(static_cast<u8*>(std::aligned_alloc(4096, pool_pages * 4096)),
                                                 std::free);
  std::memset(pool.get(), 0, pool_pages * 4096);
  fuzz_memory_register(pool.get(), pool_pages * 4096);
  loader_data.table_page_pool = {pointer_to_phys(pool.get()), pool_pages * 4096, 0};
  loader_data.boot_identity_map_params = {take_table_page,
                                          nullptr,
                                          &loader_data.table_page_pool,
                                          leaf_flags_without_encryption,
                                          0,
                                          0,
                                          table_flags_without_encryption};
  loader_data.identity_map_top_table = take_table_page(&loader_data.table_page_pool);

  while (in.remaining() > 0) {
    const u8 kind = in.take<u8>();
    u64 start = in.take<u64>();
    u64 bytes = in.take<u64>();
    // Mostly ranges of a few MiB, as the block and its records name them.
    if (kind & 1) bytes &= 0x3ffffff;
    bool halted = false;
    try {
      if (kind & 2) {
        fake_cpu().cr2 = start;
        saved_register_frame frame{};
        handle_boot_page_fault(&frame, kind >> 4);
        start = align_down(start, large);
        bytes = large;
      } else {
        ensure_identity_mapped(start, start + bytes);
      }
    } catch (const cpu_halted&) {
      halted = true;
    }
    check_leaves(loader_data.identity_map_top_table, levels, 0);
    if (!halted && bytes != 0 && start + bytes > start) {
      FUZZ_ASSERT(mapped(loader_data.identity_map_top_table, levels, start));
      FUZZ_ASSERT(mapped(loader_data.identity_map_top_table, levels, start + bytes - 1));
    }
    if (halted) break;
  }
  return 0;
}
