// The random choice of the kernel's region among the slots of the
// firmware's memory map, against the fake firmware at both widths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "efi-stub/firmware_calls.h"
#include "efi-stub/random_placement.h"
#include "efi-stub/stub_options.h"
#include "fakes/fake_firmware.h"
#include "fakes/fake_physical_memory.h"
#include "fakes/state_guard.h"
#include "loader/loader_state.h"

namespace {

using ::testing::IsEmpty;

// Checks slot counting in one memory descriptor, then the choice of one slot from a whole map. The
// counting table calls descriptor_slot_count directly, while the fixture runs
// random_placement_allocate against a fake firmware of either width, whose AllocatePages is
// wrapped to note the address requested. The tests set the fake's memory map and pass the random
// number themselves, so the outcome is fixed. Recorded calls add up in the fake and have to be
// cleared before a new run is counted.
constexpr u64 MiB = 1 << 20;
constexpr u64 GiB = u64{1} << 30;
// 74 MiB, so the last start that still ends at 4 GiB is 0x100000000 - 0x4a00000 = 0xfb600000.
constexpr u64 region = 0x4a00000;

EFI_MEMORY_DESCRIPTOR conventional(u64 start, u64 bytes, u64 attribute = 0) {
  return {EfiConventionalMemory, 0, start, 0, bytes / 4096, attribute};
}

TEST(PlacementSlots, CountPerDescriptor) {
  loader_state_guard loader_reset;
  const struct {
    const char* name;
    EFI_MEMORY_DESCRIPTOR d;
    u64 size, min, max, slots;
  } cases[] = {
      {"exactly one region", conventional(16 * MiB, region), region, 16 * MiB, ~u64{0}, 1},
      {"the first 4 GiB", conventional(0, 4 * GiB), region, 16 * MiB, 0xffffffff, 2004},
      {"ends below the size", conventional(0, 1 * MiB), 2 * MiB, 2 * MiB, ~u64{0}, 0},
      {"unaligned start", conventional(16 * MiB + 4096, 8 * MiB), 2 * MiB, 16 * MiB, ~u64{0}, 3},
      {"no pages", conventional(32 * MiB, 0), 2 * MiB, 16 * MiB, ~u64{0}, 0},
      {"wraps past the top", {EfiConventionalMemory, 0, ~u64{0} - 0xfff, 0, 16, 0}, 2 * MiB, 16 * MiB,
       ~u64{0}, 0},
      {"hot-pluggable", conventional(0, 4 * GiB, EFI_MEMORY_HOT_PLUGGABLE), region, 16 * MiB,
       ~u64{0}, 0},
      {"specific-purpose", conventional(0, 4 * GiB, EFI_MEMORY_SP), region, 16 * MiB, ~u64{0}, 0},
      {"boot services data", {EfiBootServicesData, 0, 0, 0, 4 * GiB / 4096, 0}, region, 16 * MiB,
       ~u64{0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.slots, descriptor_slot_count(c.d, c.size, 2 * MiB, c.min, c.max));
  }
  // "nosoftreserve" makes specific-purpose memory count.
  loader_data.option_nosoftreserve = 1;
  EXPECT_EQ(2004u, descriptor_slot_count(conventional(0, 4 * GiB, EFI_MEMORY_SP), region, 2 * MiB, 16 * MiB,
                                         0xffffffff));
}

class EfiPlacement : public ::testing::TestWithParam<int> {
 protected:
  EfiPlacement() : fw(GetParam()) {
    install_fake_firmware(&fw);
    firmware_system_table = fw.system_table;
    // Records the address each AllocatePages call asks for.
    const auto allocate = (fw.width == 32 ? fw.services_32 : fw.services_64)["AllocatePages"];
    // The entry saved above is a copy, so the wrapper hands the call on to the old handler and
    // does not call itself.
    fw.set_service("AllocatePages", 4, 0b1000,
                   [this, allocate](fake_firmware& f, const std::vector<u64>& a) {
                     // The fourth argument points to the address, 8 bytes at both widths, and is
                     // read before the old handler can change it.
                     std::memcpy(&requested, reinterpret_cast<void*>(a[3]), 8);
                     return allocate.handler(f, a);
                   });
  }
  ~EfiPlacement() override { remove_fake_firmware(); }
  void TearDown() override {
    EXPECT_THAT(fw.problems, IsEmpty());
    EXPECT_THAT(fw.pool, IsEmpty());  // the private map copy freed
  }
  // The address AllocatePages(AllocateAddress) was asked for.
  u64 asked() const {
    const auto calls = fw.calls_to("AllocatePages");
    EXPECT_EQ(1u, calls.size());
    if (calls.empty()) return 0;
    EXPECT_EQ(u64{AllocateAddress}, calls.back().arguments[0]);
    EXPECT_EQ(u64{EfiLoaderCode}, calls.back().arguments[1]);
    return requested;
  }
  fake_firmware fw;
  u64 requested = 0;
};

INSTANTIATE_TEST_SUITE_P(Widths, EfiPlacement, ::testing::Values(64, 32),
                         [](const auto& info) { return info.param == 64 ? "x64" : "ia32"; });

// The draw over all slots in map order, more-reliable memory first when it
// has any; one AllocatePages at the chosen slot and no other tried.
TEST_P(EfiPlacement, DrawTable) {
  // The addresses fit an index of slots * r / 2^32, with r cut to its low half. For 2004 slots r =
  // 0xffffffff gives 2003, and 16 MiB + 2003 * 2 MiB = 0xfb600000. For two slots r = 0x80000000
  // gives 1, the second descriptor.
  const struct {
    const char* name;
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    u64 random;
    u64 address;
  } cases[] = {
      {"r = 0: the first slot", {conventional(0, 4 * GiB)}, 0, 16 * MiB},
      {"r = 0xffffffff: the last", {conventional(0, 4 * GiB)}, 0xffffffff, 0xfb600000},
      {"only the low half counts", {conventional(0, 4 * GiB)}, 0xffffffff00000000ull, 16 * MiB},
      {"second descriptor", {conventional(16 * MiB, region), conventional(1 * GiB, region)}, 0x80000000,
       1 * GiB},
      {"more-reliable only",
       {conventional(0, 4 * GiB), conventional(2 * GiB + 2 * MiB, region, EFI_MEMORY_MORE_RELIABLE)},
       0, 2 * GiB + 2 * MiB},
      {"a 0-page descriptor holds no slot",
       {{EfiConventionalMemory, 0, 64 * MiB, 0, 0, 0}, conventional(1 * GiB, region)}, 0xffffffff,
       1 * GiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw.calls.clear();
    fw.memory_map = c.map;
    u64 out = 0x5a5a;
    // The fake refuses addresses outside its arena: the status passes
    // through and out stays.
    EXPECT_EQ(EFI_NOT_FOUND,
              random_placement_allocate(region, 2 * MiB, &out, c.random, EfiLoaderCode, 16 * MiB,
                                        0xffffffff));
    EXPECT_EQ(0x5a5au, out);
    EXPECT_EQ(c.address, asked());
  }
}

// An alignment below a page is taken as a page and a minimum of 0 as the
// alignment, so a map from address 0 never yields address 0; the size is
// taken in whole pages.
TEST_P(EfiPlacement, NormalisedArguments) {
  const struct {
    const char* name;
    u64 align, min, random, address;
  } cases[] = {
      {"align 0, min 0: the first page", 0, 0, 0, 0x1000},
      {"align 1, min 0", 1, 0, 0, 0x1000},
      {"align 0x800, min 0x800", 0x800, 0x800, 0, 0x1000},
      {"align 2 MiB, min 0: 2 MiB", 2 * MiB, 0, 0, 2 * MiB},
      // 0x1001 bytes take two pages: the last slot ends at the map's end.
      {"align 0, the last slot", 0, 0, 0xffffffff, 16 * MiB - 0x2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw.calls.clear();
    fw.memory_map = {conventional(0, 16 * MiB)};
    u64 out = 0x5a5a;
    EXPECT_EQ(EFI_NOT_FOUND, random_placement_allocate(0x1001, c.align, &out, c.random, EfiLoaderCode,
                                                       c.min, ~u64{0}));
    EXPECT_EQ(c.address, asked());
    const auto calls = fw.calls_to("AllocatePages");
    if (!calls.empty()) {
      EXPECT_EQ(2u, calls.back().arguments[2]);
    }
  }
}

// A map whose descriptors are reported 0 bytes apart holds no slot: the
// walks end (a bound on the memory they translate stops a walk that does
// not) and nothing is allocated.
TEST_P(EfiPlacement, ZeroDescriptorSizeEndsTheWalk) {
  const auto get_map = (fw.width == 32 ? fw.services_32 : fw.services_64)["GetMemoryMap"];
  fw.set_service("GetMemoryMap", 5, 0b11111, [get_map](fake_firmware& f, const std::vector<u64>& a) {
    const EFI_STATUS status = get_map.handler(f, a);
    f.write_uintn(a[3], 0);
    return status;
  });
  fw.memory_map = {conventional(0, 4 * GiB)};
  u64 out = 0x5a5a;
  EFI_STATUS status = EFI_SUCCESS;
  bound_phys_translations(1000);
  try {
    status = random_placement_allocate(region, 2 * MiB, &out, 0, EfiLoaderCode, 16 * MiB, ~u64{0});
  } catch (const phys_translation_bound_reached&) {
    ADD_FAILURE() << "the walk over the map does not end";
  }
  bound_phys_translations(0);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, status);
  EXPECT_EQ(0x5a5au, out);
  EXPECT_THAT(fw.calls_to("AllocatePages"), IsEmpty());
}

TEST_P(EfiPlacement, AllocatesInsideTheArenaOrFindsNoSlot) {
  const u64 arena = reinterpret_cast<u64>(fw.allocate_arena(8 * MiB));
  fw.memory_map = {conventional(arena, 8 * MiB)};
  u64 out = 0;
  // A 4 MiB block fits the 8 MiB arena at offsets 0, 2 and 4 MiB, and the highest r takes the
  // last. The upper limit is open because the arena is host memory, which may lie above 4 GiB.
  ASSERT_EQ(EFI_SUCCESS, random_placement_allocate(4 * MiB, 2 * MiB, &out, 0xffffffff, EfiLoaderCode,
                                                   arena, ~u64{0}));
  EXPECT_EQ(arena + 4 * MiB, out);
  EXPECT_EQ(1u, fw.pages.count(out));
  fw.calls.clear();
  // 1 MiB cannot hold 4 MiB, so there is no slot and the firmware must not be asked at all.
  fw.memory_map = {conventional(arena, 1 * MiB)};
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, random_placement_allocate(4 * MiB, 2 * MiB, &out, 0, EfiLoaderCode,
                                                            16 * MiB, ~u64{0}));
  EXPECT_THAT(fw.calls_to("AllocatePages"), IsEmpty());
}

}  // namespace
