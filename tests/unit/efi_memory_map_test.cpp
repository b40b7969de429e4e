// The stub's memory services and its exit from boot services against the
// fake firmware at both widths: map copies, the retry, the hand-off record
// and the legacy map.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "efi-stub/firmware_calls.h"
#include "efi-stub/memory_map.h"
#include "efi-stub/stub_options.h"
#include "fakes/fake_firmware.h"
#include "fakes/state_guard.h"
#include "loader/loader_state.h"

namespace {

using ::testing::IsEmpty;

constexpr u64 MiB = 1 << 20;

class EfiMemoryMap : public ::testing::TestWithParam<int> {
 protected:
  loader_state_guard loader_reset;
  EfiMemoryMap() : fw(GetParam()) {
    install_fake_firmware(&fw);
    firmware_system_table = fw.system_table;
    block = static_cast<boot_parameter_block*>(fw.allocate_low(sizeof(boot_parameter_block)));
  }
  ~EfiMemoryMap() override { remove_fake_firmware(); }
  void TearDown() override { EXPECT_THAT(fw.problems, IsEmpty()); }
  bool ia32() const { return fw.width == 32; }

  // n descriptors that never merge: 1 MiB each with 1 MiB gaps.
  static std::vector<EFI_MEMORY_DESCRIPTOR> separate(u32 n) {
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    for (u32 i = 0; i < n; ++i) map.push_back({EfiConventionalMemory, 0, 2 * MiB * i, 0, 256, 0});
    return map;
  }
  // The legacy map's entries, unpacked (the block's are 20 bytes apart).
  struct entry {
    u64 base_address, length;
    u32 range_type;
  };
  std::vector<entry> legacy() const {
    std::vector<entry> all;
    for (u32 i = 0; i < block->legacy_map_count; ++i) {
      const memory_map_entry& e = block->legacy_memory_map[i];
      all.push_back({e.base_address, e.length, e.range_type});
    }
    if (block->header_copy.extra_data_head) {
      const auto* r = reinterpret_cast<const memory_map_extension*>(block->header_copy.extra_data_head);
      EXPECT_EQ(extra_type_memory_map_extension, r->record.record_type);
      EXPECT_EQ(0u, r->record.next_record);
      for (u32 i = 0; i < r->record.body_length / 20; ++i) {
        const memory_map_entry& e = r->extra_entries[i];
        all.push_back({e.base_address, e.length, e.range_type});
      }
    }
    return all;
  }

  fake_firmware fw;
  boot_parameter_block* block;
};

INSTANTIATE_TEST_SUITE_P(Widths, EfiMemoryMap, ::testing::Values(64, 32),
                         [](const auto& info) { return info.param == 64 ? "x64" : "ia32"; });

TEST_P(EfiMemoryMap, AllocatePagesBelowAndFreePagesRange) {
  // The maximum address each AllocatePages call is handed.
  std::vector<u64> maximum;
  const auto allocate = (ia32() ? fw.services_32 : fw.services_64)["AllocatePages"];
  fw.set_service("AllocatePages", 4, 0b1000,
                 [&maximum, allocate](fake_firmware& f, const std::vector<u64>& a) {
                   maximum.push_back(*reinterpret_cast<const u64*>(a[3]));
                   return allocate.handler(f, a);
                 });
  u64 address = 0;
  EXPECT_EQ(EFI_SUCCESS, allocate_pages_below(0x1001, &address, 0x12345));
  auto calls = fw.calls_to("AllocatePages");
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(u64{AllocateMaxAddress}, calls[0].arguments[0]);
  EXPECT_EQ(2u, calls[0].arguments[2]);
  EXPECT_EQ(1u, fw.pages.count(address));
  free_pages_range(0, address);
  EXPECT_THAT(fw.calls_to("FreePages"), IsEmpty());
  free_pages_range(0x1001, address);
  EXPECT_THAT(fw.pages, IsEmpty());
  // The limit is taken down to the end of a page, and to the firmware's
  // reach.
  for (u64 limit : {u64{0x12fff}, ~u64{0}}) {
    u64 more = 0;
    EXPECT_EQ(EFI_SUCCESS, allocate_pages_below(1, &more, limit));
    free_pages_range(1, more);
  }
  EXPECT_EQ((std::vector<u64>{0x11fff, 0x12fff, ia32() ? 0xffffffffu : ~u64{0}}), maximum);
  EXPECT_THAT(fw.pages, IsEmpty());
}

// Every EFI type to its legacy range type, SP memory with and without
// "nosoftreserve", and the merges of adjacent entries of one range type:
// across a dropped type (16) but never across a gap or another type.
TEST_P(EfiMemoryMap, LegacyMapTypesAndMerges) {
  for (u8 nosoftreserve : {0, 1}) {
    SCOPED_TRACE(int(nosoftreserve));
    loader_data.option_nosoftreserve = nosoftreserve;
    std::memset(block, 0, sizeof *block);
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    // Type 15 (unaccepted) goes through the acceptance code of a
    // confidential guest, tested with it; here types 0-14 and 16.
    for (u32 type = 0; type <= 16; ++type)
      if (type != EfiUnacceptedMemoryType) map.push_back({type, 0, 0x100000000ull * (type + 1), 0, 1, 0});
    // Adjacent 3, 4, 16 (dropped), 7 merge; an SP piece after them does not
    // while soft reservation is honoured.
    const u64 base = 0x10000000;
    map.push_back({EfiBootServicesCode, 0, base, 0, 1, 0});
    map.push_back({EfiBootServicesData, 0, base + 0x1000, 0, 1, 0});
    map.push_back({16, 0, 0x7000000, 0, 1, 0});
    map.push_back({EfiConventionalMemory, 0, base + 0x2000, 0, 2, 0});
    map.push_back({EfiConventionalMemory, 0, base + 0x4000, 0, 1, EFI_MEMORY_SP});
    const auto* d = map.data();
    fw.memory_map = map;
    exit_boot_context context{reinterpret_cast<u64>(block),
                              reinterpret_cast<u64>(&block->firmware_handoff)};
    u64 copy = 0;
    ASSERT_EQ(EFI_SUCCESS, fetch_memory_map_copy(&copy, false));
    record_memory_map_in_boot_block(copy, &context);
    fw.calls.clear();
    EXPECT_EQ(EFI_SUCCESS, convert_memory_map_to_legacy(block, 0, 0));
    EXPECT_THAT(fw.calls, IsEmpty());
    const u32 sp_type = nosoftreserve ? AddressRangeMemory : range_soft_reserved;
    const u32 expected_types[] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7};
    const auto entries = legacy();
    ASSERT_EQ(nosoftreserve ? 16u : 17u, entries.size());
    for (u32 type = 0; type < 15; ++type) {
      EXPECT_EQ(d[type].PhysicalStart, entries[type].base_address) << type;
      EXPECT_EQ(expected_types[type], entries[type].range_type) << type;
    }
    EXPECT_EQ(base, entries[15].base_address);
    EXPECT_EQ(nosoftreserve ? 0x5000u : 0x4000u, entries[15].length);
    if (!nosoftreserve) {
      EXPECT_EQ(sp_type, entries[16].range_type);
    }
    EXPECT_EQ(0x8000u, block->e801_memory_kib);
    EXPECT_EQ(0u, block->header_copy.extra_data_head);
  }
}

// Descriptors whose size or end does not fit in 64 bits describe no memory
// (as for the placement): no entry of the legacy map wraps, and none merges
// across the top of the address space into memory at 0. Sizes that fit,
// however large, are kept and merge.
TEST_P(EfiMemoryMap, LegacyMapNeverWrapsPastTheTop) {
  constexpr u64 top_2mib = ~u64{0} - 2 * MiB + 1;
  const struct {
    const char* name;
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    std::vector<entry> entries;
  } cases[] = {
      {"2^52 pages", {{EfiConventionalMemory, 0, 0, 0, u64{1} << 52, 0}}, {}},
      {"2^52 + 1 pages at 4 GiB",
       {{EfiConventionalMemory, 0, 0x100000000, 0, (u64{1} << 52) + 1, 0},
        {EfiConventionalMemory, 0, 0x100000000, 0, 1, 0}},
       {{0x100000000, 0x1000, AddressRangeMemory}}},
      {"ending at 2^64, then memory at 0",
       {{EfiConventionalMemory, 0, top_2mib, 0, 512, 0}, {EfiConventionalMemory, 0, 0, 0, 256, 0}},
       {{0, MiB, AddressRangeMemory}}},
      {"reserved reaching past 2^64, then 0",
       {{EfiReservedMemoryType, 0, top_2mib, 0, 1024, 0}, {EfiReservedMemoryType, 0, 0, 0, 1, 0}},
       {{0, 0x1000, AddressRangeReserved}}},
      {"4 PiB from 0, then its neighbour",
       {{EfiConventionalMemory, 0, 0, 0, u64{1} << 40, 0},
        {EfiConventionalMemory, 0, u64{1} << 52, 0, 1, 0}},
       {{0, (u64{1} << 52) + 0x1000, AddressRangeMemory}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(block, 0, sizeof *block);
    fw.memory_map = c.map;
    u64 copy = 0;
    ASSERT_EQ(EFI_SUCCESS, fetch_memory_map_copy(&copy, false));
    exit_boot_context context{reinterpret_cast<u64>(block),
                              reinterpret_cast<u64>(&block->firmware_handoff)};
    record_memory_map_in_boot_block(copy, &context);
    EXPECT_EQ(EFI_SUCCESS, convert_memory_map_to_legacy(block, 0, 0));
    const auto entries = legacy();
    EXPECT_EQ(c.entries.size(), entries.size());
    for (std::size_t i = 0; i < std::min(entries.size(), c.entries.size()); ++i) {
      EXPECT_EQ(c.entries[i].base_address, entries[i].base_address) << i;
      EXPECT_EQ(c.entries[i].length, entries[i].length) << i;
      EXPECT_EQ(c.entries[i].range_type, entries[i].range_type) << i;
    }
  }
}

// The extension record: allocated when the pre-exit map could need more
// than 128 entries after its growth, linked only when entries past 128 were
// written; the final map may outgrow it by the room the copies keep.
TEST_P(EfiMemoryMap, ExtensionSizedForTheFinalMap) {
  const struct {
    u32 pre_exit, grow;
    bool allocated;
    u32 entries;
  } cases[] = {
      {88, 0, false, 88},
      {89, 0, true, 89},
      {120, 0, true, 120},
      {129, 0, true, 129},
      {140, 30, true, 170},  // grew by 30 between the pre-exit map and the final one
  };
  const auto install = (ia32() ? fw.services_32 : fw.services_64)["InstallConfigurationTable"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pre_exit);
    (ia32() ? fw.services_32 : fw.services_64)["InstallConfigurationTable"] = install;
    std::memset(block, 0, sizeof *block);
    fw.memory_map = separate(c.pre_exit);
    fw.calls.clear();
    fw.boot_services_exited = fw.exit_called = false;
    bool gone = false;
    if (c.grow) {
      // The final map grows when it is published (before it is read).
      fw.set_service("InstallConfigurationTable", 2, 0b1,
                     [grow = c.grow, install](fake_firmware& f, const std::vector<u64>& a) {
                       f.memory_map = separate(u32(f.memory_map.size() + grow));
                       ++f.map_key;
                       return install.handler(f, a);
                     });
    }
    EXPECT_EQ(EFI_SUCCESS, exit_boot(0x42, block, &gone));
    EXPECT_TRUE(gone);
    EXPECT_EQ(c.allocated ? 3u : 2u, fw.calls_to("AllocatePool").size());  // two map copies
    EXPECT_EQ(c.entries, legacy().size());
    EXPECT_EQ(c.entries > 128, block->header_copy.extra_data_head != 0);
    EXPECT_EQ(std::min<u32>(c.entries, 128), block->legacy_map_count);
    // The hand-off record describes the final, published map.
    const auto& h = block->firmware_handoff;
    EXPECT_EQ(ia32() ? handoff_signature_32 : handoff_signature_64, h.loader_signature);
    EXPECT_EQ(fw.descriptor_stride, h.descriptor_size);
    EXPECT_EQ(c.entries * fw.descriptor_stride, h.memory_map_bytes);
    ASSERT_EQ(1u, fw.configuration_tables.size());
    EXPECT_EQ(u64{h.memory_map_high} << 32 | h.memory_map_low,
              fw.configuration_tables[0].second + firmware_memory_map_descriptors);
    fw.configuration_tables.clear();
    fw.publish_configuration_tables();
  }
}

// An overflow after the exit keeps what fits and calls nothing.
TEST_P(EfiMemoryMap, OverflowAfterTheExitKeepsWhatFits) {
  fw.memory_map = separate(140);
  u64 copy = 0;
  ASSERT_EQ(EFI_SUCCESS, fetch_memory_map_copy(&copy, false));
  exit_boot_context context{reinterpret_cast<u64>(block),
                            reinterpret_cast<u64>(&block->firmware_handoff)};
  record_memory_map_in_boot_block(copy, &context);
  const u64 capacity = 16 + 5 * 20;
  auto* extension = static_cast<u8*>(fw.allocate_low(capacity));
  fw.calls.clear();
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL,
            convert_memory_map_to_legacy(block, reinterpret_cast<u64>(extension), capacity));
  EXPECT_THAT(fw.calls, IsEmpty());
  const auto entries = legacy();
  ASSERT_EQ(133u, entries.size());
  EXPECT_EQ(2 * MiB * 132, entries.back().base_address);
}

// A loader's chain that loops back on itself: the exit step ends, leaves
// the extension unlinked and the loop as it was, keeps the 128 entries of
// the block and calls nothing after the exit.
TEST_P(EfiMemoryMap, CyclicLoaderChainLeavesTheExtensionUnlinked) {
  auto* first = static_cast<extra_data_record*>(fw.allocate_low(sizeof(extra_data_record)));
  auto* second = static_cast<extra_data_record*>(fw.allocate_low(sizeof(extra_data_record)));
  *first = {reinterpret_cast<u64>(second), 0x4000ff01, 0};
  *second = {reinterpret_cast<u64>(first), 0x4000ff02, 0};
  block->header_copy.extra_data_head = reinterpret_cast<u64>(first);
  fw.memory_map = separate(140);
  bool gone = false;
  EXPECT_EQ(EFI_SUCCESS, exit_boot(0x42, block, &gone));
  EXPECT_TRUE(gone);
  EXPECT_TRUE(fw.boot_services_exited);
  EXPECT_EQ("ExitBootServices", fw.calls.back().service);
  EXPECT_EQ(reinterpret_cast<u64>(first), block->header_copy.extra_data_head);
  EXPECT_EQ(reinterpret_cast<u64>(second), first->next_record);
  EXPECT_EQ(reinterpret_cast<u64>(first), second->next_record);
  ASSERT_EQ(128u, block->legacy_map_count);
  const u64 last_base = block->legacy_memory_map[127].base_address;  // packed: copied out
  EXPECT_EQ(2 * MiB * 127, last_base);
}

// ExitBootServices refusing the key once: the map is read again into the
// same published buffer, the hand-off rewritten, and the second call
// succeeds. Twice: the second refusal is returned, and nothing but
// GetMemoryMap and ExitBootServices was called after the first (the fake's
// latch).
TEST_P(EfiMemoryMap, ExitRetriesOnce) {
  // Each refusal comes with a map that grew by one descriptor.
  const auto exit = (ia32() ? fw.services_32 : fw.services_64)["ExitBootServices"];
  fw.set_service("ExitBootServices", 2, 0, [exit](fake_firmware& f, const std::vector<u64>& a) {
    const EFI_STATUS status = exit.handler(f, a);
    if (status == EFI_INVALID_PARAMETER) f.memory_map.push_back({EfiConventionalMemory, 0, 0x7000000000, 0, 1, 0});
    return status;
  });
  for (int failures : {1, 2}) {
    SCOPED_TRACE(failures);
    fw.memory_map = separate(10);
    fw.exit_failures = failures;
    fw.boot_services_exited = fw.exit_called = false;
    fw.calls.clear();
    fw.configuration_tables.clear();
    fw.publish_configuration_tables();
    std::memset(block, 0, sizeof *block);
    bool gone = false;
    const EFI_STATUS status = exit_boot(0x42, block, &gone);
    EXPECT_TRUE(gone);
    EXPECT_EQ(2u, fw.calls_to("ExitBootServices").size());
    if (failures == 1) {
      EXPECT_EQ(EFI_SUCCESS, status);
      EXPECT_TRUE(fw.boot_services_exited);
      // The record of the second read, with the descriptor added.
      EXPECT_EQ(11 * fw.descriptor_stride, block->firmware_handoff.memory_map_bytes);
      EXPECT_EQ(11u, block->legacy_map_count);
    } else {
      EXPECT_EQ(EFI_INVALID_PARAMETER, status);
      EXPECT_EQ(0u, block->legacy_map_count);
    }
    std::vector<std::string> after;
    bool seen = false;
    for (const auto& call : fw.calls) {
      if (seen) after.push_back(call.service);
      if (call.service == "ExitBootServices") seen = true;
    }
    EXPECT_THAT(after, ::testing::ElementsAre("GetMemoryMap", "ExitBootServices"));
  }
}

// Map fetches: the size probe must answer EFI_BUFFER_TOO_SMALL; a failed
// read removes the published table again and frees the buffer.
TEST_P(EfiMemoryMap, FetchFailures) {
  fw.memory_map = separate(3);
  fw.scripted_status["GetMemoryMap"] = {EFI_DEVICE_ERROR};
  u64 map = 0;
  EXPECT_EQ(EFI_LOAD_ERROR, fetch_memory_map_copy(&map, true));
  fw.scripted_status["GetMemoryMap"] = {EFI_SUCCESS, EFI_DEVICE_ERROR};
  EXPECT_EQ(EFI_DEVICE_ERROR, fetch_memory_map_copy(&map, true));
  EXPECT_THAT(fw.pool, IsEmpty());
  EXPECT_THAT(fw.configuration_tables, IsEmpty());
  EXPECT_EQ(2u, fw.calls_to("InstallConfigurationTable").size());
  EXPECT_EQ(0u, map);
}

TEST_P(EfiMemoryMap, ConfigurationTableLookup) {
  constexpr EFI_GUID a = make_efi_guid(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
  constexpr EFI_GUID b = make_efi_guid(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12);
  fw.add_configuration_table(a, 0x1234000);
  fw.add_configuration_table(b, 0x5678000);
  EXPECT_EQ(0x5678000u, lookup_system_config_table(b));
  EXPECT_EQ(0x1234000u, lookup_system_config_table(a));
  EXPECT_EQ(0u, lookup_system_config_table(firmware_memory_map_guid));
}

}  // namespace
