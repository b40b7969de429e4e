#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "boot_parameter_block.h"
#include "efi_memory_descriptor.h"
#include "fakes/fake_physical_memory.h"
#include "fakes/fake_processor.h"
#include "fakes/fake_uart.h"
#include "fakes/state_guard.h"
#include "loader/acpi.h"
#include "loader/console.h"
#include "loader/cpu_features.h"
#include "loader/heap.h"
#include "loader/kaslr.h"
#include "loader/kaslr_slots.h"
#include "loader/lib/cmdline.h"
#include "loader/loader_state.h"
#include "loader/page_tables.h"
#include "loader/random_source.h"
#include "physical_memory.h"
#include "port_io.h"
#include "support/loader_console.h"

// These operators and the printers stand outside the unnamed namespace, beside their types,
// because std::vector's comparison and gtest find them by argument-dependent lookup.
bool operator==(const phys_range& a, const phys_range& b) { return a.start == b.start && a.bytes == b.bytes; }
bool operator==(const slot_area& a, const slot_area& b) {
  return a.area_start == b.area_start && a.slot_count == b.slot_count;
}
void PrintTo(const phys_range& r, std::ostream* os) { *os << std::hex << "{0x" << r.start << ", 0x" << r.bytes << "}"; }
void PrintTo(const slot_area& a, std::ostream* os) {
  *os << std::hex << "{0x" << a.area_start << ", " << std::dec << a.slot_count << "}";
}

namespace {

constexpr u64 KiB = 1024;
constexpr u64 MiB = 1024 * KiB;
constexpr u64 GiB = 1024 * MiB;
constexpr u64 default_limit = memory_limit_4level;
constexpr u64 kernel_needed = 0x4a00000;  // 74 MiB

const std::string no_region = "Physical KASLR disabled: no suitable memory region!";

std::vector<slot_area> stored_areas() {
  return std::vector<slot_area>(slot_area_table, slot_area_table + loader_data.slot_area_count);
}

std::vector<phys_range> memmap_ranges() {
  return std::vector<phys_range>(avoid_table + avoid_first_memmap,
                                 avoid_table + avoid_first_memmap + loader_data.memmap_range_count);
}

class Kaslr : public ::testing::Test {
 protected:
  loader_state_guard loader_reset;
  void SetUp() override {
    reset_fake_cpu();
    clear_low_memory_window();
    reset_loader_state();
    // A processor with a time-stamp counter and no RDRAND: the draws follow
    // the scripted counter.
    fake_cpu().set_cpuid(0, {1, 0, 0, 0});
    fake_cpu().set_cpuid(1, {0, 0, 0, 1u << 4});
    block = std::make_unique<boot_parameter_block>();
    std::memset(block.get(), 0, sizeof(*block));
    loader_data.boot_parameter_block_address = pointer_to_phys(block.get());
    attach_loader_serial_console(uart);
    const u64 heap = pointer_to_phys(loader_heap_region);
    loader_data.boot_heap = {heap, heap + loader_heap_bytes, 0, 0};
    reset_slot_search();
  }
  void TearDown() override {
    reset_fake_cpu();
    reset_slot_search();
  }

  void set_command_line(const std::string& text) {
    line = text;
    const u64 address = pointer_to_phys(line.c_str());
    block->header_copy.cmdline_address = static_cast<u32>(address);
    block->cmdline_address_high = static_cast<u32>(address >> 32);
  }
  void add_legacy_entry(u64 base, u64 length, u32 type = AddressRangeMemory) {
    block->legacy_memory_map[block->legacy_map_count++] = {base, length, type};
  }
  void parse(const std::string& text) {
    set_command_line(text);
    loader_data.memory_limit = default_limit;
    parse_placement_options(command_line_address());
  }
  // The slot search on its own, with nothing from the block in the way.
  void search(u64 start, u64 bytes, u64 minimum, u64 needed) {
    scan_region_for_slots(start, bytes, minimum, needed);
  }

  std::unique_ptr<boot_parameter_block> block;
  std::string line;
  fake_uart uart{0x3f8};
};

// ---------------------------------------------------------------------------
// Command-line limits

struct parse_case {
  const char* line;
  u64 limit;
  std::vector<phys_range> ranges;
  bool overflow;
  // Expected gib_pages_to_keep, which hugepages= sets while a page size of 1 GiB is in force.
  u64 keep;
  u8 gib_size_set;
  std::string warnings;
};

TEST_F(Kaslr, CommandLineLimitsInOrder) {
  const std::string repeated = serial_warning("Repeatedly set hugeTLB page size of 1G!\n");
  const parse_case cases[] = {
      {"mem=1G", 1 * GiB, {}, false, 0, 0, ""},
      {"  \t mem=1G", 1 * GiB, {}, false, 0, 0, ""},
      {"mem=nopentium mem=3G", 3 * GiB, {}, false, 0, 0, ""},
      {"mem=2G mem=4G", 2 * GiB, {}, false, 0, 0, ""},
      {"mem memmap=1G", 1 * GiB, {}, false, 0, 0, ""},
      // mem=0 or a value that is no number ends the parse.
      {"mem=0 memmap=1G", default_limit, {}, false, 0, 0, ""},
      {"mem=abc memmap=1G", default_limit, {}, false, 0, 0, ""},
      {"memmap=3G mem=2G", 2 * GiB, {}, false, 0, 0, ""},
      {"mem=2G memmap=3G", 2 * GiB, {}, false, 0, 0, ""},
      // memmap: ranges, size-only limits, '@' ignored, exactmap ends the value.
      {"memmap=64M$0x1000000,exactmap,128M$0x8000000", default_limit, {{16 * MiB, 64 * MiB}}, false, 0, 0, ""},
      {"memmap=2G", 2 * GiB, {}, false, 0, 0, ""},
      {"memmap=2G@4G", default_limit, {}, false, 0, 0, ""},
      {"memmap=1G$0", 1 * GiB, {}, false, 0, 0, ""},
      {"memmap=1M#16M memmap=2M!32M memmap=3M$48M", default_limit,
       {{16 * MiB, 1 * MiB}, {32 * MiB, 2 * MiB}, {48 * MiB, 3 * MiB}}, false, 0, 0, ""},
      {"memmap=xyz,2G", default_limit, {}, false, 0, 0, ""},
      {"memmap memmap=1G", 1 * GiB, {}, false, 0, 0, ""},
      // Four ranges at most: a fifth option is ignored quietly, a fifth item
      // of one value turns physical randomization off.
      {"memmap=1M$16M memmap=1M$32M memmap=1M$48M memmap=1M$64M memmap=1M$80M", default_limit,
       {{16 * MiB, 1 * MiB}, {32 * MiB, 1 * MiB}, {48 * MiB, 1 * MiB}, {64 * MiB, 1 * MiB}}, false, 0, 0, ""},
      {"memmap=1M$16M,1M$32M,1M$48M,1M$64M", default_limit,
       {{16 * MiB, 1 * MiB}, {32 * MiB, 1 * MiB}, {48 * MiB, 1 * MiB}, {64 * MiB, 1 * MiB}}, false, 0, 0, ""},
      {"memmap=1M$16M,1M$32M,1M$48M,1M$64M,1M$80M", default_limit,
       {{16 * MiB, 1 * MiB}, {32 * MiB, 1 * MiB}, {48 * MiB, 1 * MiB}, {64 * MiB, 1 * MiB}}, true, 0, 0, ""},
      {"memmap=1M$16M,1M$32M,1M$48M memmap=1M$64M,3G", default_limit,
       {{16 * MiB, 1 * MiB}, {32 * MiB, 1 * MiB}, {48 * MiB, 1 * MiB}, {64 * MiB, 1 * MiB}}, true, 0, 0, ""},
      // 1 GiB pages to keep free.
      {"hugepagesz=1G hugepages=4", default_limit, {}, false, 4, 1, ""},
      {"hugepages=4 hugepagesz=1G", default_limit, {}, false, 0, 1, ""},
      {"hugepagesz=1024M hugepages=1", default_limit, {}, false, 1, 1, ""},
      {"hugepagesz=1G hugepagesz=1G", default_limit, {}, false, 0, 1, repeated},
      {"hugepagesz=1G hugepagesz=2M hugepages=3", default_limit, {}, false, 0, 0, ""},
      {"hugepagesz=1G hugepages=2 hugepages=0x10", default_limit, {}, false, 16, 1, ""},
      {"hugepagesz=1G hugepages=010", default_limit, {}, false, 8, 1, ""},
      {"hugepagesz=1G hugepagesz hugepages=2", default_limit, {}, false, 2, 1, ""},
      {"hugepagesz=1G default_hugepages=5 xhugepagesz=2M", default_limit, {}, false, 0, 1, ""},
      // "--" alone ends the parse.
      {"-- mem=1G", default_limit, {}, false, 0, 0, ""},
      {"mem=1G -- mem=512M", 1 * GiB, {}, false, 0, 0, ""},
      {"--=x mem=1G", 1 * GiB, {}, false, 0, 0, ""},
      {"root=\"/dev/a b\" mem=1G", 1 * GiB, {}, false, 0, 0, ""},
  };
  for (const parse_case& c : cases) {
    SCOPED_TRACE(c.line);
    reset_slot_search();
    loader_data.memmap_range_count = 0;
    loader_data.memmap_overflow = 0;
    loader_data.gib_hugepage_size_set = 0;
    uart.transmitted.clear();
    parse(c.line);
    EXPECT_EQ(loader_data.memory_limit, c.limit);
    EXPECT_EQ(memmap_ranges(), c.ranges);
    for (u32 i = avoid_first_memmap + loader_data.memmap_range_count; i < avoid_table_entries; ++i)
      EXPECT_EQ(avoid_table[i], (phys_range{0, 0}));
    EXPECT_EQ(loader_data.memmap_overflow != 0, c.overflow);
    EXPECT_EQ(loader_data.gib_pages_to_keep, c.keep);
    EXPECT_EQ(loader_data.gib_hugepage_size_set, c.gib_size_set);
    EXPECT_EQ(uart.transmitted, c.warnings);
    EXPECT_EQ(loader_data.boot_heap.live_allocations, 0);  // the command-line copy released
  }
}

TEST_F(Kaslr, OnlyTheFirst2047CharactersAreParsed) {
  parse(std::string(2040, 'x') + " mem=1G");  // ends at character 2047
  EXPECT_EQ(loader_data.memory_limit, 1 * GiB);
  parse(std::string(2041, 'x') + " mem=1G");  // "mem=1" only: 1 byte
  EXPECT_EQ(loader_data.memory_limit, 1u);
  parse(std::string(2047, 'x') + " mem=1G");
  EXPECT_EQ(loader_data.memory_limit, default_limit);
}

TEST_F(Kaslr, NoHeapForTheCommandLineCopyHalts) {
  loader_data.boot_heap = {};
  set_command_line("mem=1G");
  EXPECT_THROW(parse_placement_options(command_line_address()), cpu_halted);
  EXPECT_EQ(uart.transmitted, serial_fatal("Failed to allocate space for tmp_cmdline"));
}

// ---------------------------------------------------------------------------
// The slot search

struct search_case {
  const char* name;
  phys_range region;
  // minimum is the lowest start allowed, needed the bytes that must fit at a slot, limit the
  // address a slot must end by, and keep the number of 1 GiB pages to leave free.
  u64 minimum, needed, limit, keep;
  std::vector<phys_range> avoided;  // avoid-table entries from 0
  std::vector<slot_area> areas;
  // Pages still owed after this region, which would be taken from regions scanned later.
  u64 keep_after;
};

TEST_F(Kaslr, SlotSearchIntervals) {
  const u64 big = 8 * GiB;
  const search_case cases[] = {
      {"whole region", {16 * MiB, 4 * GiB - 16 * MiB}, 16 * MiB, kernel_needed, big, 0, {}, {{16 * MiB, 2004}}, 0},
      {"two GiB pages kept", {16 * MiB, 4 * GiB - 16 * MiB}, 16 * MiB, kernel_needed, big, 2, {},
       {{16 * MiB, 468}, {3 * GiB, 476}}, 0},
      {"more GiB pages to keep than the region has", {16 * MiB, 4 * GiB + 496 * MiB}, 16 * MiB, kernel_needed,
       big, 5, {}, {{16 * MiB, 468}, {4 * GiB, 220}}, 2},
      {"no whole GiB page", {16 * MiB, 1 * GiB}, 16 * MiB, kernel_needed, big, 3, {}, {{16 * MiB, 476}}, 3},
      {"avoided range over the gap's start", {16 * MiB, 1008 * MiB}, 16 * MiB, kernel_needed, big, 0,
       {{0, 100 * MiB + 1}}, {{102 * MiB, 425}}, 0},
      {"avoided range inside", {16 * MiB, 1008 * MiB}, 16 * MiB, kernel_needed, big, 0, {{200 * MiB, 10 * MiB}},
       {{16 * MiB, 56}, {210 * MiB, 371}}, 0},
      {"gap below an avoided range too small", {16 * MiB, 1008 * MiB}, 16 * MiB, kernel_needed, big, 0,
       {{50 * MiB, 10 * MiB}}, {{60 * MiB, 446}}, 0},
      {"empty avoided range splits the gap", {16 * MiB, 1008 * MiB}, 16 * MiB, 2 * MiB, big, 0,
       {{0, 0}, {500 * MiB, 0}}, {{16 * MiB, 242}, {500 * MiB, 262}}, 0},
      {"unaligned minimum", {0, 1 * GiB}, 17 * MiB, kernel_needed, big, 0, {}, {{18 * MiB, 467}}, 0},
      {"unaligned start", {17 * MiB, 1 * GiB - 17 * MiB}, 16 * MiB, kernel_needed, big, 0, {},
       {{18 * MiB, 467}}, 0},
      {"memory limit", {16 * MiB, 4 * GiB - 16 * MiB}, 16 * MiB, kernel_needed, 1 * GiB, 0, {},
       {{16 * MiB, 468}}, 0},
      {"exactly one slot", {16 * MiB, kernel_needed}, 16 * MiB, kernel_needed, big, 0, {}, {{16 * MiB, 1}}, 0},
      {"one byte short", {16 * MiB, kernel_needed - 1}, 16 * MiB, kernel_needed, big, 0, {}, {}, 0},
      {"region above the limit", {2 * big, 1 * GiB}, 16 * MiB, kernel_needed, big, 0, {}, {}, 0},
      // Ranges whose end wraps: an avoided one reaches the top, a free one is empty.
      {"wrapping avoided range", {16 * MiB, 1008 * MiB}, 16 * MiB, kernel_needed, big, 0,
       {{512 * MiB, ~u64{0} - 100}}, {{16 * MiB, 212}}, 0},
      {"wrapping region", {512 * MiB, ~u64{0} - 100}, 16 * MiB, kernel_needed, big, 0, {}, {}, 0},
      // A limit at the top of memory: rounding up to the next 2 MiB or GiB
      // boundary there does not wrap to 0.
      {"start rounded past the top", {~u64{0} - MiB + 1, MiB - 1}, 16 * MiB, 2 * MiB, ~u64{0}, 0, {}, {}, 0},
      {"no GiB boundary below the top", {~u64{0} - 512 * MiB + 1, 512 * MiB - 1}, 16 * MiB, kernel_needed,
       ~u64{0}, 1, {}, {{~u64{0} - 512 * MiB + 1, 219}}, 1},
  };
  for (const search_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_slot_search();
    loader_data.memory_limit = c.limit;
    loader_data.gib_pages_to_keep = c.keep;
    for (size_t i = 0; i < c.avoided.size(); ++i) avoid_table[i] = c.avoided[i];
    search(c.region.start, c.region.bytes, c.minimum, c.needed);
    EXPECT_EQ(stored_areas(), c.areas);
    u64 total = 0;
    for (const slot_area& a : c.areas) total += a.slot_count;
    EXPECT_EQ(loader_data.total_slot_count, total);
    EXPECT_EQ(loader_data.gib_pages_to_keep, c.keep_after);
  }
}

TEST_F(Kaslr, GibPagesAreKeptAcrossRegionsInScanOrder) {
  loader_data.memory_limit = 64 * GiB;
  loader_data.gib_pages_to_keep = 3;
  search(16 * MiB, 3 * GiB - 16 * MiB, 16 * MiB, kernel_needed);      // GiB pages 1 and 2
  search(8 * GiB, 4 * GiB, 16 * MiB, kernel_needed);                  // GiB page 8; 9 to 11 used
  EXPECT_EQ(stored_areas(), (std::vector<slot_area>{{16 * MiB, 468}, {9 * GiB, 1500}}));
  EXPECT_EQ(loader_data.gib_pages_to_keep, 0u);
}

TEST_F(Kaslr, ExtraDataRecordsAndTheirTargetsAreAvoided) {
  // A record in low memory whose extent reaches 48 MiB + 16 bytes; an
  // indirect record pointing at [300 MiB, 310 MiB); one whose inner type
  // says to ignore it, pointing at [600 MiB, 610 MiB); the last one links
  // back to itself.
  constexpr u64 low_record = 0x80000;
  auto* low = reinterpret_cast<extra_data_record*>(low_memory_window() + low_record);
  indirect_record used{}, ignored{};
  *low = {pointer_to_phys(&used), extra_type_pci_rom, 48 * MiB};
  used.record = {pointer_to_phys(&ignored), extra_type_indirect, 0x18};
  used.inner_type = 5;
  used.target_address = 300 * MiB;
  used.target_length = 10 * MiB;
  ignored.record = {pointer_to_phys(&ignored), extra_type_indirect, 0x18};
  ignored.inner_type = indirect_inner_type_ignore;
  ignored.target_address = 600 * MiB;
  ignored.target_length = 10 * MiB;
  block->header_copy.extra_data_head = low_record;

  loader_data.memory_limit = default_limit;
  search(0, 1 * GiB, 0, 2 * MiB);
  EXPECT_EQ(stored_areas(), (std::vector<slot_area>{{50 * MiB, 125}, {310 * MiB, 357}}));
}

TEST_F(Kaslr, IndirectRecordTooShortForItsTargetNamesNoTarget) {
  // Its body ends inside target_address: the record itself is still kept
  // clear, its target fields are not read.
  indirect_record short_one{};
  short_one.record = {0, extra_type_indirect, 0x17};
  short_one.inner_type = 5;
  short_one.target_address = 300 * MiB;
  short_one.target_length = 10 * MiB;
  block->header_copy.extra_data_head = pointer_to_phys(&short_one);

  loader_data.memory_limit = default_limit;
  search(0, 1 * GiB, 0, 2 * MiB);
  EXPECT_EQ(stored_areas(), (std::vector<slot_area>{{0, 512}}));
}

TEST_F(Kaslr, FullAreaTableIgnoresEveryLaterRegion) {
  loader_data.memory_limit = default_limit;
  bool full = false;
  int fed = 0;
  for (; fed < 150 && !full; ++fed) {
    const phys_range region{16 * MiB + fed * 4 * MiB, 2 * MiB};
    full = scan_region_within_immovable(&region, 16 * MiB, 2 * MiB);
  }
  EXPECT_TRUE(full);
  EXPECT_EQ(fed, 100);
  EXPECT_EQ(loader_data.slot_area_count, 100u);
  EXPECT_EQ(loader_data.total_slot_count, 100u);
  const phys_range later{4 * GiB, 1 * GiB};
  EXPECT_TRUE(scan_region_within_immovable(&later, 16 * MiB, 2 * MiB));
  EXPECT_EQ(loader_data.total_slot_count, 100u);
}

TEST_F(Kaslr, ImmovableRangesRestrictTheSearchToTheirIntersections) {
  loader_data.memory_limit = default_limit;
  immovable_range_table[0] = {100 * MiB, 100 * MiB};
  immovable_range_table[1] = {2 * GiB, 1 * GiB};  // outside the region
  immovable_range_table[2] = {300 * MiB, 100 * MiB};
  loader_data.immovable_range_count = 3;
  const phys_range region{16 * MiB, 1 * GiB};
  EXPECT_FALSE(scan_region_within_immovable(&region, 16 * MiB, 2 * MiB));
  EXPECT_EQ(stored_areas(), (std::vector<slot_area>{{100 * MiB, 50}, {300 * MiB, 50}}));
  immovable_range_table[0] = immovable_range_table[1] = immovable_range_table[2] = {0, 0};
}

// ---------------------------------------------------------------------------
// Memory-map sources

struct test_descriptor {
  u32 type;
  u64 start, pages, attribute;
};

class KaslrUefiMap : public Kaslr {
 protected:
  void install(u32 signature, u32 stride, const std::vector<test_descriptor>& descriptors, u32 extra_bytes = 0) {
    // Room for whole descriptors even where the stride is shorter.
    const size_t bytes = descriptors.size() * stride + extra_bytes;
    map.assign(bytes + sizeof(EFI_MEMORY_DESCRIPTOR), 0xa5);
    for (size_t i = 0; i < descriptors.size(); ++i) {
      EFI_MEMORY_DESCRIPTOR d{};
      d.Type = descriptors[i].type;
      d.PhysicalStart = descriptors[i].start;
      d.NumberOfPages = descriptors[i].pages;
      d.Attribute = descriptors[i].attribute;
      std::memcpy(map.data() + i * stride, &d, sizeof(d));
    }
    firmware_handoff& h = block->firmware_handoff;
    h.loader_signature = signature;
    h.descriptor_size = stride;
    h.memory_map_bytes = static_cast<u32>(bytes);
    const u64 address = pointer_to_phys(map.data());
    h.memory_map_low = static_cast<u32>(address);
    h.memory_map_high = static_cast<u32>(address >> 32);
  }
  std::vector<slot_area> scan() {
    loader_data.memory_limit = default_limit;
    scan_usable_memory(16 * MiB, 2 * MiB);
    return stored_areas();
  }
  static constexpr u64 pages(u64 bytes) { return bytes / EFI_PAGE_SIZE; }
  std::vector<u8> map;
};

TEST_F(KaslrUefiMap, ConventionalAndUnacceptedMemoryWithoutSoftReservation) {
  // Just the first and the third entry qualify. Loader data, unusable and persistent memory have
  // the wrong type, and EFI_MEMORY_SP sets conventional memory aside for special use.
  const std::vector<test_descriptor> descriptors = {
      {EfiConventionalMemory, 16 * MiB, pages(64 * MiB), 0},
      {EfiLoaderData, 100 * MiB, pages(64 * MiB), 0},
      {EfiUnacceptedMemoryType, 200 * MiB, pages(32 * MiB), 0},
      {EfiConventionalMemory, 300 * MiB, pages(16 * MiB), EFI_MEMORY_SP},
      {EfiUnusableMemory, 400 * MiB, pages(16 * MiB), 0},
      {EfiPersistentMemory, 500 * MiB, pages(16 * MiB), 0},
  };
  add_legacy_entry(1 * GiB, 1 * GiB);  // not consulted
  for (u32 signature : {handoff_signature_64, handoff_signature_32}) {
    // 40 bytes is the size of the descriptor itself. Firmware may space descriptors wider, so the
    // scan must step by the stated stride and not by the size of the type.
    for (u32 stride : {40u, 48u}) {
      SCOPED_TRACE(stride);
      reset_slot_search();
      install(signature, stride, descriptors, stride - 1);  // a partial descriptor is no descriptor
      EXPECT_EQ(scan(), (std::vector<slot_area>{{16 * MiB, 32}, {200 * MiB, 16}}));
    }
  }
}

TEST_F(KaslrUefiMap, MoreReliableMemoryOnlyWhenAnyIsMarked) {
  install(handoff_signature_64, 48,
          {{EfiConventionalMemory, 16 * MiB, pages(64 * MiB), 0},
           {EfiUnacceptedMemoryType, 200 * MiB, pages(32 * MiB), EFI_MEMORY_MORE_RELIABLE},
           {EfiConventionalMemory, 300 * MiB, pages(16 * MiB), EFI_MEMORY_MORE_RELIABLE | EFI_MEMORY_SP}});
  // Once any descriptor carries the mark, unmarked memory is out, which removes 16 MiB. The range
  // at 300 MiB is marked too, but EFI_MEMORY_SP still excludes it.
  EXPECT_EQ(scan(), (std::vector<slot_area>{{200 * MiB, 16}}));

  // The only more-reliable descriptor is no conventional memory: nothing.
  reset_slot_search();
  install(handoff_signature_64, 48,
          {{EfiConventionalMemory, 16 * MiB, pages(64 * MiB), 0},
           {EfiRuntimeServicesData, 200 * MiB, pages(32 * MiB), EFI_MEMORY_MORE_RELIABLE}});
  EXPECT_EQ(scan(), (std::vector<slot_area>{}));
}

TEST_F(KaslrUefiMap, MalformedMapsYieldNothingAndTheLegacyMapIsNotUsed) {
  add_legacy_entry(16 * MiB, 1 * GiB);
  const std::vector<test_descriptor> one = {{EfiConventionalMemory, 16 * MiB, pages(64 * MiB), 0}};
  install(handoff_signature_64, 0, one, 48);  // a stride of 0 would divide by zero
  EXPECT_EQ(scan(), (std::vector<slot_area>{}));
  install(handoff_signature_64, 20, one);  // too short for a descriptor
  EXPECT_EQ(scan(), (std::vector<slot_area>{}));
  install(handoff_signature_64, 48, {});  // empty
  EXPECT_EQ(scan(), (std::vector<slot_area>{}));
  // A page count whose size wraps describes nothing.
  install(handoff_signature_64, 48, {{EfiConventionalMemory, 16 * MiB, (u64{1} << 52) + pages(64 * MiB), 0}});
  // 2^52 pages of 4096 bytes make 2^64 bytes, so a wrapped size would come out as 64 MiB and pass
  // for 32 slots at 16 MiB.
  EXPECT_EQ(scan(), (std::vector<slot_area>{}));
}

TEST_F(KaslrUefiMap, OtherSignaturesUseTheLegacyMap) {
  add_legacy_entry(16 * MiB, 64 * MiB);
  add_legacy_entry(100 * MiB, 64 * MiB, AddressRangeReserved);
  add_legacy_entry(200 * MiB, 64 * MiB, AddressRangeACPI);
  add_legacy_entry(300 * MiB, 64 * MiB, AddressRangePersistentMemory);
  add_legacy_entry(400 * MiB, 64 * MiB, range_soft_reserved);
  add_legacy_entry(500 * MiB, 32 * MiB);
  // Flipping the top byte makes the signature match neither known value. A slot at 1 GiB would
  // show that the UEFI map was read all the same.
  install(handoff_signature_64 ^ 0xff000000, 48, {{EfiConventionalMemory, 1 * GiB, pages(64 * MiB), 0}});
  EXPECT_EQ(scan(), (std::vector<slot_area>{{16 * MiB, 32}, {500 * MiB, 16}}));
}

TEST_F(Kaslr, LegacyMapCountIsClampedToTheTable) {
  // Entries 0 to 126 reserved, entry 127 usable; where a 129th entry would
  // lie, inside the block, usable memory that must not be used, and beyond
  // the 4096-byte block the sanitizer's red zone.
  for (u32 i = 0; i + 1 < legacy_map_capacity; ++i)
    add_legacy_entry(16 * MiB + i * 4 * MiB, 2 * MiB, AddressRangeReserved);
  add_legacy_entry(16 * MiB, 2 * MiB);
  const memory_map_entry beyond{8 * GiB, 1 * GiB, AddressRangeMemory};
  std::memcpy(block->reserved_cd0, &beyond, sizeof(beyond));
  block->legacy_map_count = 200;
  loader_data.memory_limit = default_limit;
  scan_usable_memory(16 * MiB, 2 * MiB);
  EXPECT_EQ(stored_areas(), (std::vector<slot_area>{{16 * MiB, 1}}));
}

// ---------------------------------------------------------------------------
// The whole choice

class KaslrPick : public Kaslr {
 protected:
  void SetUp() override {
    Kaslr::SetUp();
    block->header_copy.load_flag_bits = load_flag_loaded_high;
    block->header_copy.reserve_bytes = 0x04910000;
  }
  // The draw that pick made: the block and the counter are as they were.
  static u64 draw() { return mix_random_long("test"); }

  // input lies 0x2cc bytes above output. The range to keep clear runs from input to the end of the
  // buffer that begins at output.
  u64 input = 16 * MiB + 0x2cc;
  u64 output = 16 * MiB;
  u64 virt = kaslr_virtual_base;
};

TEST_F(KaslrPick, NokaslrLeavesEverythingAsItWas) {
  set_command_line("quiet nokaslr");
  add_legacy_entry(16 * MiB, 4 * GiB);
  pick_kaslr_load_addresses(input, &output, kernel_needed, &virt);
  EXPECT_EQ(uart.transmitted, serial_warning("KASLR disabled: 'nokaslr' on cmdline."));
  EXPECT_EQ(output, 16 * MiB);
  EXPECT_EQ(virt, kaslr_virtual_base);
  EXPECT_EQ(block->header_copy.load_flag_bits, load_flag_loaded_high);
  EXPECT_EQ(cpu_features.probed, 0);  // no draw
}

TEST_F(KaslrPick, DrawsFromEverySlotAndEveryVirtualStep) {
  set_command_line("nokaslrx mem=2G");  // not the word "nokaslr"
  block->header_copy.initrd_address = 0x30000000;
  block->initrd_address_high = 1;
  block->header_copy.initrd_length = 0x1000;
  add_legacy_entry(16 * MiB, 4 * GiB);
  fake_cpu().tsc = 0x123456789;
  pick_kaslr_load_addresses(input, &output, kernel_needed, &virt);

  EXPECT_EQ(uart.transmitted, "");
  EXPECT_EQ(block->header_copy.load_flag_bits, load_flag_loaded_high | load_flag_randomized);
  EXPECT_EQ(loader_data.memory_limit, 2 * GiB);
  EXPECT_EQ(avoid_table[avoid_reserved_buffer], (phys_range{input, 16 * MiB + 0x04910000 - input}));
  EXPECT_EQ(avoid_table[avoid_initrd], (phys_range{0x130000000, 0x1000}));
  EXPECT_EQ(avoid_table[avoid_command_line], (phys_range{pointer_to_phys(line.c_str()), line.size() + 1}));
  EXPECT_EQ(avoid_table[avoid_boot_parameters], (phys_range{loader_data.boot_parameter_block_address, 4096}));

  // Slots from the end of the reserved buffer (0x5910000, taken up to
  // 90 MiB) to 2 GiB.
  EXPECT_EQ(stored_areas(), (std::vector<slot_area>{{90 * MiB, (2 * GiB - 90 * MiB - kernel_needed) / (2 * MiB) + 1}}));
  EXPECT_EQ(output, 90 * MiB + (draw() % loader_data.total_slot_count) * 2 * MiB);
  EXPECT_EQ(virt, kaslr_virtual_base + (draw() % 468) * 2 * MiB);
}

TEST_F(KaslrPick, NoCommandLineStillRandomizes) {
  add_legacy_entry(512 * MiB, kernel_needed);  // one slot
  pick_kaslr_load_addresses(input, &output, kernel_needed, &virt);
  EXPECT_EQ(avoid_table[avoid_command_line], (phys_range{0, 0}));
  // With one slot the draw is taken modulo 1, which is 0 for any counter value, so the address is
  // known in advance.
  EXPECT_EQ(output, 512 * MiB);
  EXPECT_EQ(uart.transmitted, "");
}

TEST_F(KaslrPick, NoSlotGivesBothWarningsAndKeepsTheDefault) {
  add_legacy_entry(16 * MiB, 32 * MiB);  // too small
  pick_kaslr_load_addresses(input, &output, kernel_needed, &virt);
  EXPECT_EQ(uart.transmitted, serial_warning("Invalid physical address chosen!\n") + serial_warning(no_region));
  EXPECT_EQ(output, 16 * MiB);
  // The flag is set and the virtual address is still drawn, although the physical address stays
  // where it was.
  EXPECT_EQ(block->header_copy.load_flag_bits & load_flag_randomized, load_flag_randomized);
  EXPECT_EQ(virt, kaslr_virtual_base + (draw() % 468) * 2 * MiB);
}

TEST_F(KaslrPick, UefiMapThatYieldsNothingDoesNotFallBackToTheLegacyMap) {
  add_legacy_entry(16 * MiB, 4 * GiB);
  block->firmware_handoff.loader_signature = handoff_signature_64;
  // The size of the map remains 0, yet the signature alone commits the scan to the UEFI path.
  block->firmware_handoff.descriptor_size = 48;
  pick_kaslr_load_addresses(input, &output, kernel_needed, &virt);
  EXPECT_EQ(uart.transmitted, serial_warning("Invalid physical address chosen!\n") + serial_warning(no_region));
  EXPECT_EQ(output, 16 * MiB);
}

TEST_F(KaslrPick, TooLowLimitOrMemmapOverflowSkipsThePhysicalChoice) {
  for (const char* text : {"mem=80M", "memmap=1M$0x20000000,1M$0x30000000,1M$0x40000000,1M$0x50000000,1M$0x60000000"}) {
    SCOPED_TRACE(text);
    uart.transmitted.clear();
    block->legacy_map_count = 0;
    add_legacy_entry(16 * MiB, 4 * GiB);
    set_command_line(text);
    output = 16 * MiB;
    virt = kaslr_virtual_base;
    pick_kaslr_load_addresses(input, &output, kernel_needed, &virt);
    EXPECT_EQ(uart.transmitted, serial_warning(no_region));
    EXPECT_EQ(loader_data.slot_area_count, 0u);
    EXPECT_EQ(output, 16 * MiB);
    EXPECT_EQ(virt, kaslr_virtual_base + (draw() % 468) * 2 * MiB);
  }
}

TEST_F(KaslrPick, MinimumIsCappedAt512MiB) {
  // The default lies at 2 GiB, so without the cap the one free region, at 512 MiB, would be below
  // the minimum.
  output = 2 * GiB;
  input = output + 0x2cc;
  add_legacy_entry(512 * MiB, kernel_needed);
  pick_kaslr_load_addresses(input, &output, kernel_needed, &virt);
  EXPECT_EQ(output, 512 * MiB);
  EXPECT_EQ(uart.transmitted, "");
}

TEST_F(KaslrPick, MemoryLimitFollowsThePagingLevel) {
  add_legacy_entry(u64{1} << 47, kernel_needed);
  pick_kaslr_load_addresses(input, &output, kernel_needed, &virt);
  EXPECT_EQ(output, 16 * MiB);

  uart.transmitted.clear();
  loader_paging.five_level_paging = 1;
  pick_kaslr_load_addresses(input, &output, kernel_needed, &virt);
  EXPECT_EQ(loader_data.memory_limit, memory_limit_5level);
  EXPECT_EQ(output, u64{1} << 47);
  EXPECT_EQ(uart.transmitted, "");
}

TEST_F(KaslrPick, LargestRegionHasOneVirtualPosition) {
  add_legacy_entry(16 * MiB, 4 * GiB);
  fake_cpu().tsc = 0xfedcba987654321;
  // Needing the whole span leaves a single position, so even a large counter value must give an
  // offset of 0.
  pick_kaslr_load_addresses(input, &output, kaslr_virtual_span, &virt);
  EXPECT_EQ(virt, kaslr_virtual_base);
}

// Random maps, avoided ranges and limits: every slot that the search records
// is usable, aligned, within the minimum and the limit and clear of every
// avoided range; without 1 GiB pages to keep, every such position is
// recorded; and the chosen address is one of them.
TEST_F(KaslrPick, PropertyEverySlotIsUsableAlignedWithinLimitsAndClear) {
  std::mt19937_64 rng(20240611);
  auto below = [&](u64 n) { return n == 0 ? 0 : rng() % n; };
  constexpr u64 top = 8 * GiB;

  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    TearDown();
    SetUp();

    // Disjoint map entries, some of them usable.
    std::vector<memory_map_entry> usable;
    u64 cursor = below(64) * MiB;
    while (cursor < top && block->legacy_map_count < 16) {
      const u64 length = (1 + below(1024)) * MiB + below(2) * below(MiB);
      const u32 type = below(3) == 0 ? AddressRangeReserved : AddressRangeMemory;
      add_legacy_entry(cursor, length, type);
      if (type == AddressRangeMemory) usable.push_back({cursor, length, type});
      cursor += length + below(256) * MiB;
    }

    std::vector<phys_range> avoided;
    const u64 needed = (1 + below(64)) * 2 * MiB;
    output = (8 + below(512)) * 2 * MiB;
    input = output + below(64 * MiB);
    block->header_copy.reserve_bytes = static_cast<u32>(64 * MiB + below(64 * MiB));
    avoided.push_back({input, output + block->header_copy.reserve_bytes - input});
    const u64 initrd = below(top);
    const u64 initrd_bytes = below(128 * MiB);
    block->header_copy.initrd_address = static_cast<u32>(initrd);
    block->initrd_address_high = static_cast<u32>(initrd >> 32);
    block->header_copy.initrd_length = static_cast<u32>(initrd_bytes);
    avoided.push_back({initrd, initrd_bytes});

    std::string text = "console=ttyS0";
    const u64 memmaps = below(5);
    for (u64 i = 0; i < memmaps; ++i) {
      const u64 start = 2 * MiB + below(top);
      const u64 bytes = below(512 * MiB);
      char option[64];
      std::snprintf(option, sizeof(option), " memmap=0x%llx$0x%llx", static_cast<unsigned long long>(bytes),
                    static_cast<unsigned long long>(start));
      text += option;
      avoided.push_back({start, bytes});
    }
    u64 limit = default_limit;
    if (below(3) == 0) {
      limit = (64 + below(top / MiB)) * MiB;
      text += " mem=" + std::to_string(limit / MiB) + "M";
    }
    const bool keep_pages = below(4) == 0;
    if (keep_pages) text += " hugepagesz=1G hugepages=" + std::to_string(below(4));
    set_command_line(text);
    avoided.push_back({pointer_to_phys(line.c_str()), line.size() + 1});
    avoided.push_back({loader_data.boot_parameter_block_address, 4096});

    // A chain of indirect records pointing at more ranges to keep clear.
    std::vector<indirect_record> records(below(3));
    for (size_t i = 0; i < records.size(); ++i) {
      indirect_record& r = records[i];
      r = {};
      r.record = {i + 1 < records.size() ? pointer_to_phys(&records[i + 1]) : 0, extra_type_indirect, 0x18};
      r.inner_type = 1;
      r.target_address = below(top);
      r.target_length = below(256 * MiB);
      avoided.push_back({r.target_address, r.target_length});
      avoided.push_back({pointer_to_phys(&r), sizeof(r)});
    }
    if (!records.empty()) block->header_copy.extra_data_head = pointer_to_phys(&records[0]);

    fake_cpu().tsc = rng();
    const u64 minimum = (std::min(output, 512 * MiB) + 2 * MiB - 1) & ~(2 * MiB - 1);
    const u64 default_output = output;
    pick_kaslr_load_addresses(input, &output, needed, &virt);
    ASSERT_EQ(loader_data.memory_limit, limit);

    auto valid = [&](u64 p) {
      if (p % (2 * MiB) != 0 || p < minimum || p + needed > limit) return false;
      bool in_usable = false;
      for (const memory_map_entry& e : usable)
        in_usable |= e.base_address <= p && p + needed <= e.base_address + e.length;
      if (!in_usable) return false;
      for (const phys_range& a : avoided)
        if (a.bytes != 0 && p < a.start + a.bytes && a.start < p + needed) return false;
      return true;
    };

    std::set<u64> recorded;
    for (const slot_area& a : stored_areas())
      for (u64 i = 0; i < a.slot_count; ++i) {
        const u64 p = a.area_start + i * 2 * MiB;
        ASSERT_TRUE(valid(p)) << std::hex << p;
        ASSERT_TRUE(recorded.insert(p).second) << std::hex << p;
      }
    if (!keep_pages && loader_data.slot_area_count < slot_area_capacity && limit >= minimum + needed) {
      std::set<u64> expected;
      for (u64 p = 0; p < top + 2 * GiB; p += 2 * MiB)
        if (valid(p)) expected.insert(p);
      ASSERT_EQ(recorded, expected);
    }
    if (recorded.empty())
      EXPECT_EQ(output, default_output);
    else
      EXPECT_TRUE(recorded.count(output)) << std::hex << output;
    EXPECT_EQ(virt % (2 * MiB), 0u);
    EXPECT_GE(virt, kaslr_virtual_base);
    EXPECT_LE(virt + needed, 1 * GiB);
  }
}

}  // namespace
