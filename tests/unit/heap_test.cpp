#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fakes/state_guard.h"
#include "loader/heap.h"
#include "loader/loader_state.h"
#include "physical_memory.h"

namespace {

// One heap operation: an allocation with the address it must return
// (counted from the region's start; nullopt = null), or a release.
struct heap_step {
  enum { alloc, release } op;
  s32 size = 0;
  std::optional<u64> expect_offset = std::nullopt;
};

heap_step alloc(s32 size, std::optional<u64> expect_offset) {
  return {heap_step::alloc, size, expect_offset};
}
heap_step release() { return {heap_step::release}; }

struct heap_case {
  std::string name;
  u64 base_skew;    // heap_base = region start + this
  u64 limit_bytes;  // heap_limit = region start + this; 0 = no limit
  std::vector<heap_step> steps;
  s32 expect_live;
};

void PrintTo(const heap_case& c, std::ostream* os) { *os << c.name; }

// Offsets follow from rounding the next free address up to 8 and from requiring a block to end
// strictly below the limit. After 100 bytes at 0 the next block starts at 104; with a limit of 64,
// one block of 63 bytes fits but 32 + 32 does not.
const heap_case heap_cases[] = {
    {"OneByteAllocationsAreEightApart", 0, 0x30000,
     {alloc(1, 0), alloc(1, 8), alloc(1, 16)}, 3},
    {"BaseIsRoundedUpToEight", 3, 0x30000, {alloc(1, 8), alloc(9, 16)}, 2},
    {"EndingJustBelowTheLimitFits", 0, 64, {alloc(63, 0)}, 1},
    {"EndingExactlyAtTheLimitFails", 0, 64, {alloc(32, 0), alloc(32, std::nullopt)}, 1},
    {"WholeRegionDoesNotFitExactly", 0, 0x30000,
     {alloc(0x30000, std::nullopt), alloc(0, std::nullopt)}, 0},
    {"ZeroByteAllocationIsAlignedAndLive", 0, 64,
     {alloc(3, 0), alloc(0, 8), release(), alloc(1, 8)}, 2},
    {"RewindsAfterEveryBlockIsReleased", 0, 0x30000,
     {alloc(100, 0), alloc(50, 104), release(), release(), alloc(1, 0)}, 1},
    {"ContinuesAfterAReleaseWhileABlockIsLive", 0, 0x30000,
     {alloc(16, 0), alloc(16, 16), release(), alloc(8, 32)}, 2},
    {"NoLimitNeverFails", 0, 0,
     {alloc(0x7fffffff, 0), alloc(0x7fffffff, 0x80000000), alloc(0, 0x100000000)}, 3},
    {"NegativeSizeChangesNothing", 0, 64,
     {alloc(8, 0), alloc(-1, std::nullopt), alloc(-0x7fffffff - 1, std::nullopt), alloc(1, 8)}, 2},
    {"FailedAllocationIsNotUndone", 0, 64,
     {alloc(8, 0), alloc(100, std::nullopt), alloc(8, std::nullopt), release(), alloc(8, 0)}, 1},
    {"ExhaustedWithNothingLiveStaysExhausted", 0, 64,
     {alloc(100, std::nullopt), alloc(1, std::nullopt), alloc(0, std::nullopt)}, 0},
};

class LoaderHeap : public ::testing::TestWithParam<heap_case> {
 protected:
  loader_state_guard loader_reset;
};

TEST_P(LoaderHeap, HandsOutAndRewinds) {
  const heap_case& c = GetParam();
  const u64 region = pointer_to_phys(loader_heap_region);
  loader_data.boot_heap.heap_base = region + c.base_skew;
  loader_data.boot_heap.heap_limit = c.limit_bytes ? region + c.limit_bytes : 0;

  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const heap_step& step = c.steps[i];
    if (step.op == heap_step::release) {
      loader_heap_release(nullptr);
      continue;
    }
    void* block = loader_heap_alloc(step.size);
    if (step.expect_offset) {
      ASSERT_EQ(region + *step.expect_offset, pointer_to_phys(block)) << "step " << i;
    } else {
      ASSERT_EQ(nullptr, block) << "step " << i;
    }
  }
  EXPECT_EQ(c.expect_live, loader_data.boot_heap.live_allocations);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoaderHeap, ::testing::ValuesIn(heap_cases),
                         [](const auto& info) { return info.param.name; });

TEST(LoaderHeapUnset, AllocationWithoutABaseGivesNull) {
  for (s32 size : {0, 1, 8, 0x1000}) {
    reset_loader_state();
    EXPECT_EQ(nullptr, loader_heap_alloc(size)) << size;
    EXPECT_EQ(0u, loader_data.boot_heap.next_free);
    EXPECT_EQ(0, loader_data.boot_heap.live_allocations);
  }
}

TEST(LoaderHeapRegion, BlocksFromTheRegionAreWritable) {
  loader_state_guard loader_reset;
  loader_data.boot_heap.heap_base = pointer_to_phys(loader_heap_region);
  loader_data.boot_heap.heap_limit = loader_data.boot_heap.heap_base + loader_heap_bytes;
  auto* first = static_cast<u8*>(loader_heap_alloc(0x1000));
  auto* last = static_cast<u8*>(loader_heap_alloc(static_cast<s32>(loader_heap_bytes - 0x1000 - 1)));
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, last);
  first[0] = 1;
  last[loader_heap_bytes - 0x1000 - 2] = 2;  // ASan catches a block past the region
  EXPECT_EQ(loader_heap_region + loader_heap_bytes - 1, last + loader_heap_bytes - 0x1000 - 1);
}

}  // namespace
