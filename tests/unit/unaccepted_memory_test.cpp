// Memory acceptance and the unaccepted-memory table: the platform choice, the
// firmware's table found and refused, ranges of the final map recorded in the
// bitmap (what cannot be marked accepted at once), the kernel's region
// accepted through the bitmap. Acceptance is seen through the fake TDX
// module; the table lives in host memory named by an "EL64" hand-off.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "boot_parameter_block.h"
#include "confidential/confidential_state.h"
#include "confidential/ghcb.h"
#include "confidential/sev_guest.h"
#include "confidential/unaccepted_memory.h"
#include "fakes/fake_hypervisor.h"
#include "fakes/fake_physical_memory.h"
#include "fakes/fake_processor.h"
#include "fakes/fake_tdx_module.h"
#include "fakes/fake_uart.h"
#include "fakes/state_guard.h"
#include "loader/console.h"
#include "loader/efi_tables.h"
#include "loader/guest_hooks.h"
#include "loader/loader_state.h"
#include "physical_memory.h"
#include "port_io.h"
#include "support/loader_console.h"
#include "unaccepted_memory_table.h"

namespace {

constexpr u64 mib = 0x100000, mib2 = 0x200000, gib = 0x40000000;

using ranges = std::vector<std::pair<u64, u64>>;

// The accepted pages joined into [start, end) runs.
ranges accepted_runs(const fake_tdx_module& module) {
  // Only a piece that starts exactly where the last run ends is joined, so the runs follow the
  // order in which the module's map is walked. Pieces at 4 MiB and 6 MiB of 2 MiB each become the
  // single run 4 to 8 MiB.
  ranges out;
  for (const auto& [address, bytes] : module.accepted) {
    if (!out.empty() && out.back().second == address)
      out.back().second += bytes;
    else
      out.push_back({address, address + bytes});
  }
  return out;
}

class UnacceptedMemory : public ::testing::Test {
 protected:
  confidential_state_guard confidential_reset;
  loader_state_guard loader_reset;
  void SetUp() override {
    reset_fake_cpu();
    clear_low_memory_window();
    attach_loader_serial_console(uart);
    std::memset(&block, 0, sizeof block);
    loader_data.boot_parameter_block_address = pointer_to_phys(&block);
  }
  void TearDown() override { reset_fake_cpu(); }

  // A table with bitmap_bytes bytes of bitmap, allocated to its exact size
  // (a read past its end is an ASan finding); the listed bits set.
  void make_table(u64 base, u64 bitmap_bytes, const std::vector<u64>& bits = {}, u32 unit = mib2,
                  u32 version = 1) {
    storage = std::make_unique<u8[]>(unaccepted_table_bitmap_offset + bitmap_bytes);
    table()->table_version = version;
    table()->unit_bytes = unit;
    table()->base_address = base;
    table()->bitmap_bytes = bitmap_bytes;
    for (u64 bit : bits) bitmap()[bit / 8] |= static_cast<u8>(1u << (bit % 8));
  }
  unaccepted_memory_table* table() { return reinterpret_cast<unaccepted_memory_table*>(storage.get()); }
  u8* bitmap() { return storage.get() + unaccepted_table_bitmap_offset; }
  std::vector<u64> set_bits() {
    std::vector<u64> out;
    for (u64 i = 0; i < table()->bitmap_bytes * 8; ++i)
      if (bitmap()[i / 8] >> (i % 8) & 1) out.push_back(i);
    return out;
  }
  void record_table() {
    confidential_zeroed.unaccepted_memory_table_address = pointer_to_phys(storage.get());
  }
  // An "EL64" hand-off whose configuration tables name the table.
  void publish_table() {
    std::memcpy(config[0].VendorGuid, &unaccepted_memory_table_guid, 16);
    config[0].VendorTable = pointer_to_phys(storage.get());
    system_table.NumberOfTableEntries = 1;
    system_table.ConfigurationTable = pointer_to_phys(config);
    block.firmware_handoff.loader_signature = handoff_signature_64;
    const u64 address = pointer_to_phys(&system_table);
    block.firmware_handoff.system_table_low = static_cast<u32>(address);
    block.firmware_handoff.system_table_high = static_cast<u32>(address >> 32);
  }

  fake_uart uart{0x3f8};
  fake_tdx_module module;
  boot_parameter_block block;
  efi_system_table_64 system_table{};
  efi_config_table_64 config[1]{};
  std::unique_ptr<u8[]> storage;
};

TEST_F(UnacceptedMemory, TheFirmwaresTableIsFoundOrRefused) {
  struct {
    const char* name;
    bool uefi, system_table, entry;
    u32 version, unit;
    bool found;
    std::string halt;  // the fatal message, when it halts
  } cases[] = {
      {"no UEFI hand-off", false, true, true, 1, mib2, false, ""},
      {"no table among the configuration tables", true, true, false, 1, mib2, false, ""},
      {"version 1, 2 MiB units", true, true, true, 1, mib2, true, ""},
      {"version 1, 4 KiB units", true, true, true, 1, 0x1000, true, ""},
      {"version 2", true, true, true, 2, mib2, false, "Unknown version of unaccepted memory table\n"},
      {"version 0", true, true, true, 0, mib2, false, "Unknown version of unaccepted memory table\n"},
      {"unit 0", true, true, true, 1, 0, false, "Bad unit size in unaccepted memory table"},
      {"unit 3", true, true, true, 1, 3, false, "Bad unit size in unaccepted memory table"},
      {"unit 3 MiB", true, true, true, 1, 3 * mib, false, "Bad unit size in unaccepted memory table"},
  };
  for (const auto& c : cases) {
    std::memset(&block, 0, sizeof block);
    confidential_zeroed.unaccepted_memory_table_address = 0;
    uart.transmitted.clear();
    make_table(0, 8, {}, c.unit, c.version);
    publish_table();
    if (!c.uefi) block.firmware_handoff.loader_signature = 0;
    if (!c.entry) config[0].VendorGuid[15] ^= 1;
    if (!c.halt.empty()) {
      EXPECT_THROW(init_unaccepted_table(), cpu_halted) << c.name;
      EXPECT_EQ(serial_fatal(c.halt), uart.transmitted) << c.name;
      EXPECT_EQ(0u, confidential_zeroed.unaccepted_memory_table_address) << c.name;
      continue;
    }
    EXPECT_EQ(c.found, init_unaccepted_table()) << c.name;
    EXPECT_EQ(c.found ? pointer_to_phys(storage.get()) : 0,
              confidential_zeroed.unaccepted_memory_table_address)
        << c.name;
    EXPECT_EQ("", uart.transmitted) << c.name;
  }
}

TEST_F(UnacceptedMemory, AMissingConfigurationArrayIsAWarning) {
  // The signature stays valid while the system table's address becomes zero, so the lookup itself
  // fails. That is reported but does not halt.
  publish_table();
  block.firmware_handoff.system_table_low = 0;
  block.firmware_handoff.system_table_high = 0;
  EXPECT_FALSE(init_unaccepted_table());
  EXPECT_EQ(serial_warning("EFI config table not found."), uart.transmitted);
}

// Bits can describe only whole units inside the table's coverage, so whatever lies outside them is
// accepted at once. With the base at 1 MiB, units start at odd MiB: of 4 to 10 MiB, units 2 and 3
// cover 5 to 9 MiB, and 1 MiB at each end is accepted. The 3 MiB range is accepted whole although
// 4 to 6 MiB would fill a unit.
TEST_F(UnacceptedMemory, RecordingMarksWholeUnitsAndAcceptsTheRest) {
  struct {
    const char* name;
    u64 base, bitmap_bytes, start, end;
    ranges accepted;
    std::vector<u64> bits;
  } cases[] = {
      {"3 MiB: accepted whole", 0, 8, 4 * mib, 7 * mib, {{4 * mib, 7 * mib}}, {}},
      {"4 MiB aligned: two bits", 0, 8, 4 * mib, 8 * mib, {}, {2, 3}},
      {"unaligned ends accepted", 0, 8, 3 * mib, 11 * mib, {{3 * mib, 4 * mib}, {10 * mib, 11 * mib}},
       {2, 3, 4}},
      {"straddling the base", 64 * mib, 8, 60 * mib, 70 * mib, {{60 * mib, 64 * mib}}, {0, 1, 2}},
      {"below the base", 64 * mib, 8, 40 * mib, 60 * mib, {{40 * mib, 60 * mib}}, {}},
      {"straddling the coverage end", 0, 1, 12 * mib, 20 * mib, {{16 * mib, 20 * mib}}, {6, 7}},
      {"beyond the coverage", 0, 1, 20 * mib, 30 * mib, {{20 * mib, 30 * mib}}, {}},
      // Unit 2560 lies 5 GiB above the base: a 32-bit product would wrap.
      {"above 4 GiB, unit 2560", 8 * gib, 1024, 13 * gib, 13 * gib + 4 * mib, {}, {2560, 2561}},
      {"a bitmap of 3 bytes", 0, 3, 40 * mib, 60 * mib, {{48 * mib, 60 * mib}}, {20, 21, 22, 23}},
      // Units on a grid of their own: the range is cut to it, not to 2 MiB multiples.
      {"base not unit-aligned", 1 * mib, 8, 4 * mib, 10 * mib, {{4 * mib, 5 * mib}, {9 * mib, 10 * mib}},
       {2, 3}},
  };
  for (const auto& c : cases) {
    // Drops the pages accepted in the previous case, which would otherwise show up in this one's
    // runs.
    module = fake_tdx_module{};
    module.install();
    make_table(c.base, c.bitmap_bytes);
    record_table();
    record_unaccepted_range(c.start, c.end);
    EXPECT_EQ(c.accepted, accepted_runs(module)) << c.name;
    EXPECT_EQ(c.bits, set_bits()) << c.name;
  }
}

TEST_F(UnacceptedMemory, WithoutATableARecordedRangeIsAcceptedWhole) {
  module.install();
  record_unaccepted_range(4 * mib, 20 * mib);
  EXPECT_EQ((ranges{{4 * mib, 20 * mib}}), accepted_runs(module));
}

// The range is widened to whole units, and only marked units are accepted, after which their bits
// are clear. For 11 to 13 MiB that means units 5 and 6; only 5 is marked, so 10 to 12 MiB is
// accepted and bit 9, outside the range, stays set.
TEST_F(UnacceptedMemory, TheKernelsRegionIsAcceptedThroughTheBitmap) {
  struct {
    const char* name;
    u64 base, bitmap_bytes;
    std::vector<u64> bits;
    // A start and a size here, unlike the start and end that recording takes.
    u64 start, size;
    ranges accepted;
    std::vector<u64> bits_left;
  } cases[] = {
      {"starts inside a marked unit", 0, 8, {5, 9}, 11 * mib, 2 * mib, {{10 * mib, 12 * mib}}, {9}},
      {"no marked unit", 0, 8, {1, 9}, 10 * mib, 4 * mib, {}, {1, 9}},
      {"two runs, one clear bit apart", 0, 8, {2, 3, 5, 6}, 0, 16 * mib,
       {{4 * mib, 8 * mib}, {10 * mib, 14 * mib}}, {}},
      {"a run across a word boundary", 0, 16, {62, 63, 64, 65}, 0, 200 * mib,
       {{124 * mib, 132 * mib}}, {}},
      {"straddling the base", 64 * mib, 8, {0, 1}, 60 * mib, 6 * mib, {{64 * mib, 66 * mib}}, {1}},
      {"below the base", 64 * mib, 8, {0}, 40 * mib, 24 * mib, {}, {0}},
      {"past the coverage end", 0, 1, {7}, 14 * mib, 26 * mib, {{14 * mib, 16 * mib}}, {}},
      {"above 4 GiB, units 2560 on", 8 * gib, 1024, {2560, 2561, 4096}, 13 * gib, 4 * mib,
       {{13 * gib, 13 * gib + 4 * mib}}, {4096}},
      // Unit 1 would end at 2^64: it describes no memory and is left alone.
      {"units past the top of the address space", ~u64{0} - 4 * mib + 1, 1, {0, 1},
       ~u64{0} - 4 * mib + 1, 4 * mib - 1, {{~u64{0} - 4 * mib + 1, ~u64{0} - 2 * mib + 1}}, {1}},
  };
  for (const auto& c : cases) {
    module = fake_tdx_module{};
    module.install();
    make_table(c.base, c.bitmap_bytes, c.bits);
    record_table();
    accept_range_via_bitmap(c.start, c.size);
    EXPECT_EQ(c.accepted, accepted_runs(module)) << c.name;
    EXPECT_EQ(c.bits_left, set_bits()) << c.name;
  }
}

// The table ends with its bitmap's third byte: the searches read no byte
// past it (ASan), also when the last run of set bits reaches the end.
TEST_F(UnacceptedMemory, AThreeByteBitmapIsReadNoFurtherThanItsEnd) {
  module.install();
  make_table(0, 3, {0, 23});
  record_table();
  accept_range_via_bitmap(0, gib);
  EXPECT_EQ((ranges{{0, 2 * mib}, {46 * mib, 48 * mib}}), accepted_runs(module));
  EXPECT_EQ(std::vector<u64>{}, set_bits());

  std::memset(bitmap(), 0xff, 3);
  EXPECT_EQ(24u, bitmap_find_next_clear(bitmap(), 24, 0));
  EXPECT_EQ(20u, bitmap_find_next_set(bitmap(), 24, 20));
  std::memset(bitmap(), 0, 3);
  EXPECT_EQ(24u, bitmap_find_next_set(bitmap(), 24, 1));
}

TEST_F(UnacceptedMemory, NothingHappensWithoutATable) {
  module.install();
  accept_range_via_bitmap(16 * mib, 64 * mib);
  EXPECT_TRUE(module.calls.empty());
}

// A search that finds nothing returns the size, even when the start lies beyond it: size 128 from
// 200 gives 128. Bit 100 is set, yet a search of size 100 from 65 returns 100 as "none", because
// the size is exclusive.
TEST_F(UnacceptedMemory, BitmapSearchesStopAtTheSize) {
  make_table(0, 16, {3, 64, 100});
  struct {
    u64 size, start, next_set, next_clear;
  } cases[] = {
      {128, 0, 3, 0},     {128, 3, 3, 4},      {128, 4, 64, 4},     {128, 64, 64, 65},
      {128, 101, 128, 101}, {100, 65, 100, 65}, {64, 4, 64, 4},     {128, 128, 128, 128},
      {128, 200, 128, 128},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.next_set, bitmap_find_next_set(bitmap(), c.size, c.start)) << c.size << " " << c.start;
    EXPECT_EQ(c.next_clear, bitmap_find_next_clear(bitmap(), c.size, c.start))
        << c.size << " " << c.start;
  }
  std::memset(bitmap(), 0xff, 16);
  EXPECT_EQ(100u, bitmap_find_next_clear(bitmap(), 100, 0));
  // The last argument is a count, not an end: bits 5 to 74 are cleared, across the word boundary
  // at 64, so the next set bit is 75.
  bitmap_clear_range(bitmap(), 5, 70);
  EXPECT_EQ(5u, bitmap_find_next_clear(bitmap(), 128, 0));
  EXPECT_EQ(75u, bitmap_find_next_set(bitmap(), 128, 5));
}

TEST_F(UnacceptedMemory, TheTdxPlatformIsProbedOnce) {
  module.install();
  accept_memory_range(0, mib2);
  accept_memory_range(gib, gib + 0x1000);
  int probes = 0;
  // Leaf 0x21 is the one that identifies TDX; each read of it counts as one probe.
  for (const auto& leaf : fake_cpu().cpuid_log) probes += leaf.first == 0x21;
  EXPECT_EQ(1, probes);
  EXPECT_EQ((ranges{{0, mib2}, {gib, gib + 0x1000}}), accepted_runs(module));
}

TEST_F(UnacceptedMemory, AnSnpGuestAcceptsThroughPageStateChangesAndValidation) {
  reset_confidential_state();
  fake_hypervisor& hv = install_fake_hypervisor();
  fake_cpu().set_cpuid(0x80000000, {0x8000001f, 0, 0, 0});
  // Coherent: validated pages need not be touched (nothing is mapped there).
  fake_cpu().set_cpuid(0x8000001f, {mem_encrypt_eax_sev, mem_encrypt_ebx_coherent | 51, 0, 0});
  fake_cpu().msrs[msr_sev_status] = sev_status_enabled | sev_status_es | sev_status_snp;
  fake_cpu().msrs[msr_ghcb] = pointer_to_phys(&boot_ghcb_storage);  // a registered GHCB
  fake_cpu().on_pvalidate = [](u64, u32, u32) { return pvalidate_result{0, false}; };
  accept_memory_range(0x100000, 0x103000);
  EXPECT_EQ((std::vector<page_state_request>{{0x100000, page_state_private},
                                             {0x101000, page_state_private},
                                             {0x102000, page_state_private}}),
            hv.page_state_log);
  EXPECT_EQ((std::vector<fake_processor::pvalidate_call>{{0x100000, 0, 1}, {0x101000, 0, 1},
                                                         {0x102000, 0, 1}}),
            fake_cpu().pvalidate_log);
  EXPECT_TRUE(fake_cpu().tdcall_log.empty());
}

TEST_F(UnacceptedMemory, FailedAcceptanceHalts) {
  // TDX refusing every page: the formatted message loses its newline.
  module.install();
  module.refused_levels = {0, 1, 2};
  EXPECT_THROW(accept_memory_range(0, mib2), cpu_halted);
  EXPECT_EQ(serial_fatal("TDX: Failed to accept memory"), uart.transmitted);

  // Neither TDX nor SEV-SNP, also for a short range being recorded.
  reset_fake_cpu();
  attach_fake_uart(uart);
  confidential_zeroed.tdx_platform_probed = 0;
  uart.transmitted.clear();
  make_table(0, 8);
  record_table();
  EXPECT_THROW(record_unaccepted_range(4 * mib, 7 * mib), cpu_halted);
  EXPECT_EQ(serial_fatal("Cannot accept memory: unknown platform\n"), uart.transmitted);
  EXPECT_EQ(std::vector<u64>{}, set_bits());
}

}  // namespace
