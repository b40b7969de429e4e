// The randomization's command-line options ("memmap", "mem", "hugepagesz",
// "hugepages") over a fuzzed line, parsed through the loader heap's copy.
// Properties: the limit only ever falls, at most four "memmap" ranges are
// stored (in their four avoid-table entries), the heap is given back.
#include <cstring>
#include <vector>

#include "boot_parameter_block.h"
#include "fakes/fake_processor.h"
#include "fakes/state_guard.h"
#include "fuzz/fuzz_block.h"
#include "fuzz/fuzz_memory.h"
#include "loader/heap.h"
#include "loader/kaslr.h"
#include "loader/kaslr_slots.h"
#include "loader/loader_state.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  loader_state_guard loader_reset;
  fuzz_input in{data, size};
  const u64 limit = in.take<u8>() & 1 ? memory_limit_5level : memory_limit_4level;
  const fuzz_line line = fuzz_take_line(in, 0x1000);

  fuzz_memory_reset();
  reset_fake_cpu();
  const u64 line_address = fuzz_place_line(line);
  loader_heap_init();
  reset_slot_search();
  loader_data.memory_limit = limit;

  try {
    parse_placement_options(line_address);
  } catch (const cpu_halted&) {
    FUZZ_ASSERT(false);  // the copy of at most 2047 bytes always fits the heap
  }
  FUZZ_ASSERT(loader_data.memory_limit <= limit);
  FUZZ_ASSERT(loader_data.memmap_range_count <= memmap_range_capacity);
  for (u32 i = 0; i < avoid_first_memmap; ++i) FUZZ_ASSERT(avoid_table[i].start == 0 && avoid_table[i].bytes == 0);
  for (u32 i = avoid_first_memmap + loader_data.memmap_range_count; i < avoid_table_entries; ++i)
    FUZZ_ASSERT(avoid_table[i].start == 0 && avoid_table[i].bytes == 0);
  FUZZ_ASSERT(loader_data.boot_heap.live_allocations == 0);
  return 0;
}
