// The EFI stub's unaccepted-memory table against the fake firmware at both
// widths: reused, refused or created from the pre-exit map, and its bits set
// from the final map by the exit step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "confidential/confidential_state.h"
#include "confidential/unaccepted_memory.h"
#include "efi-stub/firmware_calls.h"
#include "efi-stub/memory_map.h"
#include "efi-stub/unaccepted_table.h"
#include "fakes/fake_firmware.h"
#include "fakes/state_guard.h"
#include "unaccepted_memory_table.h"

namespace {

using ::testing::IsEmpty;

// Checks the life of the bitmap that tells the kernel which memory is still unaccepted.
// install_unaccepted_memory_table either takes over a table the firmware published or, if there is
// none, sizes a new one from a memory map copy and publishes it with its bits clear. exit_boot
// does this on its way out and then sets bits from the final map. The result is shared through the
// global unaccepted_memory_table_address, which the tests compare with the firmware's
// configuration tables. Tests that need a new firmware for each case install a local one and put
// the fixture's back afterwards.
constexpr u64 MiB = 1 << 20;
constexpr u64 GiB = 1 << 30;

struct range {
  u32 type;
  u64 start, end;
  u64 pages = 0;  // NumberOfPages when not 0 (a size end - start cannot say)
};

class EfiUnacceptedTable : public ::testing::TestWithParam<int> {
 protected:
  confidential_state_guard confidential_reset;
  EfiUnacceptedTable() : fw(GetParam()) {
    install_fake_firmware(&fw);
    firmware_system_table = fw.system_table;
  }
  ~EfiUnacceptedTable() override { remove_fake_firmware(); }
  void TearDown() override { EXPECT_THAT(fw.problems, IsEmpty()); }

  // A pre-exit map copy (firmware_memory_map) of the ranges, at the fake's
  // stride, with one more descriptor past the count that must not be read.
  u64 map_of(const std::vector<range>& ranges) {
    const u64 stride = fw.descriptor_stride;
    storage.assign((firmware_memory_map_descriptors + (ranges.size() + 1) * stride) / 8 + 1, 0);
    auto* m = reinterpret_cast<firmware_memory_map*>(storage.data());
    m->descriptor_size = stride;
    m->map_bytes = ranges.size() * stride;
    m->buffer_bytes = (ranges.size() + 1) * stride;
    auto* first = reinterpret_cast<u8*>(storage.data()) + firmware_memory_map_descriptors;
    std::vector<range> all = ranges;
    all.push_back({EfiUnacceptedMemoryType, 0x7000000000, 0x7000400000});  // beyond the count
    for (size_t i = 0; i < all.size(); ++i) {
      const u64 pages = all[i].pages ? all[i].pages : (all[i].end - all[i].start) / EFI_PAGE_SIZE;
      EFI_MEMORY_DESCRIPTOR d{all[i].type, 0, all[i].start, 0, pages, 0};
      std::memcpy(first + i * stride, &d, sizeof d);
    }
    return reinterpret_cast<u64>(storage.data());
  }
  // The table installed under the unaccepted-memory GUID, or 0.
  u64 installed() const {
    for (const auto& [guid, address] : fw.configuration_tables)
      if (guid.first_half == unaccepted_memory_table_guid.first_half &&
          guid.second_half == unaccepted_memory_table_guid.second_half)
        return address;
    return 0;
  }
  // A firmware table in pool memory of the fake, published.
  u64 firmware_table(u32 version, u32 unit) {
    auto* t = static_cast<unaccepted_memory_table*>(fw.allocate_low(0x18 + 8));
    fw.pool[reinterpret_cast<u64>(t)] = 0x18 + 8;
    *t = {version, unit, 0x80000000, 8};
    std::memset(reinterpret_cast<u8*>(t) + 0x18, 0xa5, 8);
    fw.add_configuration_table(unaccepted_memory_table_guid, reinterpret_cast<u64>(t));
    return reinterpret_cast<u64>(t);
  }

  fake_firmware fw;
  std::vector<u64> storage;
};

INSTANTIATE_TEST_SUITE_P(Widths, EfiUnacceptedTable, ::testing::Values(64, 32),
                         [](const auto& info) { return info.param == 64 ? "x64" : "ia32"; });

TEST_P(EfiUnacceptedTable, CreatedFromThePreExitMap) {
  const struct {
    const char* name;
    std::vector<range> ranges;
    u64 base, bitmap_bytes;  // bitmap_bytes 0: no table
  } cases[] = {
      {"no unaccepted memory", {{EfiConventionalMemory, 0, 4 * GiB}}, 0, 0},
      {"empty map", {}, 0, 0},
      {"one gibibyte", {{EfiUnacceptedMemoryType, 4 * GiB, 5 * GiB}}, 4 * GiB, 0x40},
      {"unaligned start and end",
       {{EfiUnacceptedMemoryType, 0x100100000, 0x100300000}}, 4 * GiB, 1},
      {"exactly 16 MiB", {{EfiUnacceptedMemoryType, 4 * GiB, 4 * GiB + 16 * MiB}}, 4 * GiB, 1},
      {"one page past 16 MiB",
       {{EfiUnacceptedMemoryType, 4 * GiB, 4 * GiB + 16 * MiB + EFI_PAGE_SIZE}}, 4 * GiB, 2},
      {"ranges with gaps, out of order",
       {{EfiUnacceptedMemoryType, 6 * GiB, 6 * GiB + 2 * MiB},
        {EfiConventionalMemory, 0, 2 * GiB},
        {EfiUnacceptedMemoryType, 4 * GiB + 5 * MiB, 4 * GiB + 8 * MiB},
        {EfiUnacceptedMemoryType, 5 * GiB, 5 * GiB + 64 * MiB}},
       4 * GiB + 4 * MiB, 0x80},
      // A size or end past 2^64 describes no memory (as in the legacy map).
      {"2^52 pages beside one gibibyte",
       {{EfiUnacceptedMemoryType, 4 * GiB, 5 * GiB},
        {EfiUnacceptedMemoryType, 8 * GiB, 0, u64{1} << 52}},
       4 * GiB, 0x40},
      {"an end past 2^64 beside one gibibyte",
       {{EfiUnacceptedMemoryType, 0xffffffff00000000, 0, 0x100001},
        {EfiUnacceptedMemoryType, 4 * GiB, 5 * GiB}},
       4 * GiB, 0x40},
      {"only an end past 2^64", {{EfiUnacceptedMemoryType, 0xfffffffffff00000, 0, 0x200}}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw.configuration_tables.clear();
    fw.publish_configuration_tables();
    confidential_zeroed.unaccepted_memory_table_address = 0;
    const u64 map = map_of(c.ranges);
    EXPECT_EQ(EFI_SUCCESS, install_unaccepted_memory_table(u32(c.ranges.size()), map));
    EXPECT_EQ("", fw.console_text());
    EXPECT_EQ(installed(), confidential_zeroed.unaccepted_memory_table_address);
    if (c.bitmap_bytes == 0) {
      EXPECT_EQ(0u, confidential_zeroed.unaccepted_memory_table_address);
      EXPECT_TRUE(fw.calls_to("AllocatePool").empty());
      continue;
    }
    ASSERT_NE(0u, confidential_zeroed.unaccepted_memory_table_address);
    ASSERT_EQ(1u, fw.pool.count(confidential_zeroed.unaccepted_memory_table_address));
    EXPECT_EQ(0x18 + c.bitmap_bytes, fw.pool[confidential_zeroed.unaccepted_memory_table_address]);
    const auto allocate = fw.calls_to("AllocatePool").back();
    EXPECT_EQ(u64{EfiACPIReclaimMemory}, allocate.arguments[0]);
    const auto* t =
        reinterpret_cast<const unaccepted_memory_table*>(confidential_zeroed.unaccepted_memory_table_address);
    EXPECT_EQ(1u, t->table_version);
    EXPECT_EQ(2 * MiB, t->unit_bytes);
    EXPECT_EQ(c.base, t->base_address);
    EXPECT_EQ(c.bitmap_bytes, t->bitmap_bytes);
    const auto* bitmap = reinterpret_cast<const u8*>(t) + 0x18;
    EXPECT_EQ(std::vector<u8>(c.bitmap_bytes, 0), std::vector<u8>(bitmap, bitmap + c.bitmap_bytes));
    fw.calls.clear();
  }
}

TEST_P(EfiUnacceptedTable, FirmwareTableReusedOrRefused) {
  const struct {
    const char* name;
    u32 version, unit;
    EFI_STATUS status;
    const char* console;
  } cases[] = {
      {"version 1 reused, its span not the map's", 1, 2 * MiB, EFI_SUCCESS, ""},
      {"version 1 with 4 KiB units reused", 1, 4096, EFI_SUCCESS, ""},
      {"version 2", 2, 2 * MiB, EFI_UNSUPPORTED,
       "EFI stub: ERROR: Unknown version of unaccepted memory table\r\n"},
      {"unit 0", 1, 0, EFI_UNSUPPORTED,
       "EFI stub: ERROR: Bad unit size in unaccepted memory table\r\n"},
      {"unit 3", 1, 3, EFI_UNSUPPORTED,
       "EFI stub: ERROR: Bad unit size in unaccepted memory table\r\n"},
      {"unit 3 MiB", 1, 3 * MiB, EFI_UNSUPPORTED,
       "EFI stub: ERROR: Bad unit size in unaccepted memory table\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_firmware f(GetParam());
    install_fake_firmware(&f);
    firmware_system_table = f.system_table;
    auto* t = static_cast<unaccepted_memory_table*>(f.allocate_low(0x18 + 8));
    *t = {c.version, c.unit, 0x80000000, 8};
    std::memset(reinterpret_cast<u8*>(t) + 0x18, 0xa5, 8);
    f.add_configuration_table(unaccepted_memory_table_guid, reinterpret_cast<u64>(t));
    const unaccepted_memory_table before = *t;
    // The map's unaccepted range differs from the table's span.
    const u64 map = map_of({{EfiUnacceptedMemoryType, 4 * GiB, 5 * GiB}});
    EXPECT_EQ(c.status, install_unaccepted_memory_table(1, map));
    EXPECT_EQ(c.console, f.console_text());
    EXPECT_EQ(reinterpret_cast<u64>(t), confidential_zeroed.unaccepted_memory_table_address);
    EXPECT_EQ(0, std::memcmp(&before, t, sizeof before));  // left unchanged
    EXPECT_EQ(0xa5, reinterpret_cast<u8*>(t)[0x18 + 7]);
    EXPECT_TRUE(f.calls_to("AllocatePool").empty());
    EXPECT_TRUE(f.calls_to("InstallConfigurationTable").empty());
    EXPECT_THAT(f.problems, IsEmpty());
    install_fake_firmware(&fw);
    firmware_system_table = fw.system_table;
  }
}

TEST_P(EfiUnacceptedTable, FirmwareFailures) {
  const struct {
    const char* name;
    const char* service;
    EFI_STATUS status;
    const char* console;
  } cases[] = {
      {"allocation", "AllocatePool", EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Failed to allocate unaccepted memory config table\r\n"},
      {"installation", "InstallConfigurationTable", EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Failed to install unaccepted memory config table!\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_firmware f(GetParam());
    install_fake_firmware(&f);
    firmware_system_table = f.system_table;
    f.scripted_status[c.service] = {c.status};
    const u64 map = map_of({{EfiUnacceptedMemoryType, 4 * GiB, 5 * GiB}});
    EXPECT_EQ(c.status, install_unaccepted_memory_table(1, map));
    EXPECT_EQ(c.console, f.console_text());
    // Nothing kept, nothing published, and no address left for the
    // conversion of the final map to mark.
    EXPECT_THAT(f.pool, IsEmpty());
    EXPECT_TRUE(f.configuration_tables.empty());
    EXPECT_EQ(0u, confidential_zeroed.unaccepted_memory_table_address);
    EXPECT_THAT(f.problems, IsEmpty());
    install_fake_firmware(&fw);
    firmware_system_table = fw.system_table;
  }
}

// The exit step installs the table from the pre-exit map and the legacy-map
// conversion marks the final map's unaccepted units in it.
TEST_P(EfiUnacceptedTable, ExitBootInstallsAndMarks) {
  auto* block = static_cast<boot_parameter_block*>(fw.allocate_low(sizeof(boot_parameter_block)));
  std::memset(block, 0, sizeof *block);
  fw.memory_map = {
      {EfiConventionalMemory, 0, 0, 0, 4 * GiB / EFI_PAGE_SIZE, 0},
      {EfiUnacceptedMemoryType, 0, 4 * GiB, 0, 8 * MiB / EFI_PAGE_SIZE, 0},
      {EfiConventionalMemory, 0, 4 * GiB + 8 * MiB, 0, 8 * MiB / EFI_PAGE_SIZE, 0},
      {EfiUnacceptedMemoryType, 0, 4 * GiB + 16 * MiB, 0, 4 * MiB / EFI_PAGE_SIZE, 0},
  };
  bool gone = false;
  EXPECT_EQ(EFI_SUCCESS, exit_boot(0x42, block, &gone));
  EXPECT_TRUE(gone);
  ASSERT_NE(0u, confidential_zeroed.unaccepted_memory_table_address);
  EXPECT_EQ(installed(), confidential_zeroed.unaccepted_memory_table_address);
  const auto* t =
      reinterpret_cast<const unaccepted_memory_table*>(confidential_zeroed.unaccepted_memory_table_address);
  EXPECT_EQ(4 * GiB, t->base_address);
  EXPECT_EQ(2u, t->bitmap_bytes);  // 20 MiB: ten units
  const auto* bitmap = reinterpret_cast<const u8*>(t) + 0x18;
  // Units 0-3 and 8-9 unaccepted; the conventional gap left clear.
  EXPECT_EQ(0x0f, bitmap[0]);
  EXPECT_EQ(0x03, bitmap[1]);
  // The unaccepted ranges are ordinary memory in the legacy map, merged
  // with their neighbours.
  EXPECT_EQ(AddressRangeMemory, block->legacy_memory_map[0].range_type);
  EXPECT_EQ(4 * GiB + 20 * MiB, block->legacy_memory_map[0].length);
}

// A final map that outgrew the legacy map's room: the unaccepted ranges at
// its top, past the cut, are still marked (they are the last descriptors,
// and no entry is left for them).
TEST_P(EfiUnacceptedTable, ExitBootMarksUnacceptedPastAFullLegacyMap) {
  auto* block = static_cast<boot_parameter_block*>(fw.allocate_low(sizeof(boot_parameter_block)));
  std::memset(block, 0, sizeof *block);
  // n separate conventional ranges below 4 GiB, then the unaccepted ones.
  const auto map_with = [](u32 n) {
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    for (u32 i = 0; i < n; ++i) map.push_back({EfiConventionalMemory, 0, 2 * MiB * i, 0, 256, 0});
    map.push_back({EfiUnacceptedMemoryType, 0, 4 * GiB, 0, 8 * MiB / EFI_PAGE_SIZE, 0});
    map.push_back({EfiUnacceptedMemoryType, 0, 4 * GiB + 16 * MiB, 0, 4 * MiB / EFI_PAGE_SIZE, 0});
    return map;
  };
  fw.memory_map = map_with(130);
  // The map grows by 60 descriptors once the pre-exit copy is freed, more
  // than the extension record was sized for.
  const auto free_pool = (GetParam() == 32 ? fw.services_32 : fw.services_64)["FreePool"];
  fw.set_service("FreePool", 1, 0b1, [free_pool, map_with](fake_firmware& f, const std::vector<u64>& a) {
    if (f.memory_map.size() == 132) {
      f.memory_map = map_with(190);
      ++f.map_key;
    }
    return free_pool.handler(f, a);
  });
  bool gone = false;
  EXPECT_EQ(EFI_SUCCESS, exit_boot(0x42, block, &gone));
  EXPECT_TRUE(gone);
  EXPECT_EQ(192 * fw.descriptor_stride, block->firmware_handoff.memory_map_bytes);
  EXPECT_EQ(128u, block->legacy_map_count);
  ASSERT_NE(0u, confidential_zeroed.unaccepted_memory_table_address);
  const auto* t =
      reinterpret_cast<const unaccepted_memory_table*>(confidential_zeroed.unaccepted_memory_table_address);
  EXPECT_EQ(4 * GiB, t->base_address);
  ASSERT_EQ(2u, t->bitmap_bytes);
  const auto* bitmap = reinterpret_cast<const u8*>(t) + 0x18;
  EXPECT_EQ(0x0f, bitmap[0]);
  EXPECT_EQ(0x03, bitmap[1]);
}

// A refused firmware table fails the exit step before boot services are
// left.
TEST_P(EfiUnacceptedTable, ExitBootStopsOnABadFirmwareTable) {
  auto* block = static_cast<boot_parameter_block*>(fw.allocate_low(sizeof(boot_parameter_block)));
  std::memset(block, 0, sizeof *block);
  // A unit size of 0 is what makes this table unacceptable; its version is fine.
  firmware_table(1, 0);
  fw.memory_map = {{EfiUnacceptedMemoryType, 0, 4 * GiB, 0, 8 * MiB / EFI_PAGE_SIZE, 0}};
  // Starts as true, so the check below shows that exit_boot itself wrote false.
  bool gone = true;
  EXPECT_EQ(EFI_UNSUPPORTED, exit_boot(0x42, block, &gone));
  EXPECT_FALSE(gone);
  EXPECT_FALSE(fw.exit_called);
  EXPECT_EQ("EFI stub: ERROR: Bad unit size in unaccepted memory table\r\n", fw.console_text());
}

}  // namespace
