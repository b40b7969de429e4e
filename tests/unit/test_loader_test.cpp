// The boot tests' own loader: its scenario options, memory plan, the block it
// hands over and its long-mode tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/test_loader/loader_logic.h"
#include "efi_memory_descriptor.h"

using namespace test_loader;

namespace {

// What one parse produced. A null error means success; the tests use the pointer only for that and
// compare the message through error_text.
struct parsed {
  const char* error;
  scenario s;
  std::string error_text;
};

parsed parse(const char* line) {
  parsed p{};
  char error[128];
  p.error = parse_scenario(line, &p.s, error, sizeof error);
  // The message is copied into a string because the buffer it was written to ends with this
  // function.
  if (p.error) p.error_text = error;
  return p;
}

TEST(TestLoaderScenario, DefaultsAndEveryOption) {
  // The first word is the loader's own name and is skipped, whatever it is; options start with the
  // second.
  parsed d = parse("testloader.elf");
  ASSERT_EQ(d.error, nullptr);
  EXPECT_EQ(d.s.entry, 32);
  EXPECT_EQ(d.s.load_address, 0x100000u);
  // -1 stands for an option not given, which keeps it apart from an explicit lowmap=0 below.
  EXPECT_EQ(d.s.low_map, -1);
  EXPECT_TRUE(d.s.tsc_record);
  EXPECT_TRUE(d.s.check_buffer);
  EXPECT_FALSE(d.s.has_cmdline);
  EXPECT_FALSE(parse("l entry=32 checkbuffer=0").s.check_buffer);

  parsed p = parse("/x/testloader.elf entry=64 levels=5 load=17M dirty=1 screen=1 cr4=0x280 "
                   "lowmap=0 maptables=1 df=1 tsc=0 uefi=1 ccblob=1 -- console=ttyS0,115200  no5lvl -- x");
  ASSERT_EQ(p.error, nullptr) << p.error_text;
  EXPECT_EQ(p.s.entry, 64);
  EXPECT_EQ(p.s.levels, 5);
  // The M suffix counts in units of 0x100000, so 17M is 17 * 0x100000 = 0x1100000.
  EXPECT_EQ(p.s.load_address, 0x1100000u);
  EXPECT_TRUE(p.s.dirty_block);
  EXPECT_TRUE(p.s.screen);
  EXPECT_EQ(p.s.extra_cr4, 0x280u);
  EXPECT_EQ(p.s.low_map, 0);
  EXPECT_EQ(p.s.map_tables, 1);
  EXPECT_TRUE(p.s.set_df);
  EXPECT_FALSE(p.s.tsc_record);
  EXPECT_TRUE(p.s.uefi);
  EXPECT_TRUE(p.s.cc_blob);
  EXPECT_FALSE(d.s.cc_blob);
  ASSERT_TRUE(p.s.has_cmdline);
  // Everything after "-- " is the kernel's, a second "--" and double spaces included.
  EXPECT_EQ(std::string(p.s.cmdline, p.s.cmdline_length), "console=ttyS0,115200  no5lvl -- x");
}

TEST(TestLoaderScenario, EmptyCommandLineDiffersFromNone) {
  // A "--" with nothing after it still supplies a command line, of length 0. has_cmdline is what
  // tells this from no "--" at all.
  parsed empty = parse("loader --");
  ASSERT_EQ(empty.error, nullptr);
  EXPECT_TRUE(empty.s.has_cmdline);
  EXPECT_EQ(empty.s.cmdline_length, 0u);
  EXPECT_EQ(parse("loader load=0x200000").s.load_address, 0x200000u);
}

TEST(TestLoaderScenario, RefusesBadWords) {
  // Besides malformed values, this covers options that are valid alone but not together. For
  // unaccepted, a bitmap of 8 bytes has 64 bits, so 60-65 runs past it; 3-3 is empty; and a fifth
  // range is refused although all five lie inside the bitmap.
  const struct {
    const char* line;
    const char* message;
  } cases[] = {
      {"l entry=48", "bad option 'entry=48'"},
      {"l levels=3", "bad option 'levels=3'"},
      {"l load=0", "bad option 'load=0'"},
      {"l load=4G", "bad option 'load=4G'"},
      {"l load=12Q", "bad option 'load=12Q'"},
      {"l dirty=yes", "bad option 'dirty=yes'"},
      {"l bogus=1", "unknown option 'bogus=1'"},
      {"l entry64", "bad option 'entry64'"},
      {"l entry=32 levels=5", "levels, cr4, lowmap and maptables apply to entry=64 only"},
      {"l unaccepted=1,2M,0,8", "unaccepted applies to uefi=1 only"},
      {"l entry=64 checkbuffer=0", "checkbuffer=0 applies to entry=32 only"},
      {"l uefi=1 unaccepted=1,2M,0", "bad option 'unaccepted=1,2M,0'"},
      {"l uefi=1 unaccepted=1,2M,0,4097", "bad option 'unaccepted=1,2M,0,4097'"},
      {"l uefi=1 unaccepted=1,2M,0,8,3-3", "bad option 'unaccepted=1,2M,0,8,3-3'"},
      {"l uefi=1 unaccepted=1,2M,0,8,60-65", "bad option 'unaccepted=1,2M,0,8,60-65'"},
      {"l uefi=1 unaccepted=1,2M,0,8,5", "bad option 'unaccepted=1,2M,0,8,5'"},
      {"l uefi=1 unaccepted=1,2M,0,8,0-1,2-3,4-5,6-7,8-9",
       "bad option 'unaccepted=1,2M,0,8,0-1,2-3,4-5,6-7,8-9'"},
  };
  for (const auto& c : cases) {
    parsed p = parse(c.line);
    // Fatal on purpose: without an error, error_text is empty and comparing it would say nothing
    // more.
    ASSERT_NE(p.error, nullptr) << c.line;
    EXPECT_EQ(p.error_text, c.message) << c.line;
  }
}

TEST(TestLoaderScenario, UnacceptedMemoryTableAsAsked) {
  parsed p = parse("l uefi=1 unaccepted=2,3,0x100000000,3,0-2,9-24");
  ASSERT_EQ(p.error, nullptr) << p.error_text;
  const unaccepted_request& u = p.s.unaccepted;
  ASSERT_TRUE(u.present);
  // A header of 0x18 bytes, 3 bitmap bytes as requested, and one guard byte that must still be
  // 0xee afterwards.
  std::vector<u8> table(0x18 + 3 + 1, 0xee);
  fill_unaccepted_table(u, table.data());
  // Ranges exclude their end and bits count from the lowest. 0-2 sets bits 0 and 1, giving 0x03;
  // 9-24 sets bits 9 to 23, giving 0xfe and 0xff.
  const std::vector<u8> expected = {2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
                                    3, 0, 0, 0, 0, 0, 0, 0, 0x03, 0xfe, 0xff, 0xee};
  EXPECT_EQ(expected, table);
  EXPECT_FALSE(parse("l uefi=1").s.unaccepted.present);
}

TEST(TestLoaderScenario, WholeWordsSplitLikeTheImage) {
  // The first no5lvl belongs to the word "a=no5lvl" and does not count. The second stands alone,
  // because the control byte 0x01 separates words just as the tab does.
  const char line[] = "a=no5lvl\x01no5lvl\tb";
  EXPECT_TRUE(has_word(line, sizeof line - 1, "no5lvl"));
  EXPECT_FALSE(has_word("no5lvlx xno5lvl", 15, "no5lvl"));
  // Only the given length counts.
  EXPECT_FALSE(has_word("ab no5lvl", 5, "no5lvl"));
}

TEST(TestLoaderMemoryPlan, OutputFollowsTheImage) {
  const struct {
    u64 load;
    u64 output;
  } cases[] = {{0x100000, 0x1000000}, {0x1100000, 0x1200000}, {0x2400000, 0x2400000}};
  // The output address is the load address rounded up to the 0x200000 alignment, but at least
  // 0x1000000. So 0x1100000 becomes 0x1200000, 0x2400000 stays, and 0x100000 is raised to the
  // minimum.
  for (const auto& c : cases) {
    memory_plan plan;
    ASSERT_TRUE(plan_memory(c.load, 0x200000, 0x4910000, &plan));
    EXPECT_EQ(plan.output, c.output);
    EXPECT_EQ(plan.busy_end, c.output + 0x4910000);
  }
  memory_plan plan;
  // An alignment must be a nonzero power of two; 0x300000 and 0 are both refused.
  EXPECT_FALSE(plan_memory(0x100000, 0x300000, 0x1000, &plan));
  EXPECT_FALSE(plan_memory(0x100000, 0, 0x1000, &plan));

  const memory_map_entry map[] = {{0, 0x9fc00, 1}, {0x100000, 0x1ff00000, 1},
                                  {0x20000000, 0x100000, 2}};
  // The range end is exclusive: the second entry ends at 0x100000 + 0x1ff00000 = 0x20000000, so
  // this range just fits and one byte more reaches the type 2 entry.
  EXPECT_TRUE(inside_usable_memory(map, 3, 0x100000, 0x20000000));
  EXPECT_FALSE(inside_usable_memory(map, 3, 0x100000, 0x20000001));
  // Both ends are usable, but the gap between 0x9fc00 and 0x100000 is described by no entry.
  EXPECT_FALSE(inside_usable_memory(map, 3, 0x90000, 0x110000));
}

// Supplies a patterned kernel file, a memory map and the block to build. The inputs point into its
// vectors, so it has to outlive the build.
struct block_fixture {
  std::vector<u8> file = std::vector<u8>(0x1000);
  std::vector<memory_map_entry> map;
  boot_parameter_block block;
  block_fixture() {
    for (size_t i = 0; i < file.size(); ++i) file[i] = u8(i * 7 + 1);
    // The pattern would put 0x8a at the sentinel's offset. With 0 there, a nonzero sentinel in a
    // dirty block can only have been set by build_block.
    file[0x1ef] = 0;
  }
  // Takes the map's pointer and size as they are now, so a test must fill the map before calling
  // this.
  block_inputs inputs(bool dirty) {
    return block_inputs{file.data(), dirty, false, 0x1100000, 0x10200000, 0x10300000, 0x1234,
                        0x10400000, map.data(), u32(map.size())};
  }
};

TEST(TestLoaderBlock, CleanBlockHoldsTheHeaderAndTheLoaderFields) {
  block_fixture f;
  f.map = {{0, 0x9fc00, 1}, {0x100000, 0x1ff00000, 1}};
  // Filled with a nonzero value first, so that any byte build_block leaves unwritten fails the
  // zero check below.
  std::memset(&f.block, 0xee, sizeof f.block);
  build_block(&f.block, f.inputs(false));
  const u8* b = reinterpret_cast<const u8*>(&f.block);
  // Skips what may be nonzero in a clean block: the header copy, two map entries of 20 bytes each
  // at 0x2d0, and the entry count at 0x1e8.
  for (u32 i = 0; i < 4096; ++i) {
    if (i >= 0x1f1 && i < 0x26c) continue;
    if (i >= 0x2d0 && i < 0x2d0 + 40) continue;
    if (i == 0x1e8) continue;
    ASSERT_EQ(b[i], 0) << "offset " << std::hex << i;
  }
  const boot_header& h = f.block.header_copy;
  EXPECT_EQ(h.setup_sector_count, f.file[0x1f1]);
  u32 magic;
  // Copied bytewise because offset 0x202 is not a multiple of 4 and must not be read through a u32
  // pointer.
  std::memcpy(&magic, &f.file[0x202], sizeof magic);
  EXPECT_EQ(u32{h.header_magic}, magic);
  EXPECT_EQ(h.loader_kind, 0xff);
  EXPECT_EQ(h.protected_entry, 0x1100000u);
  EXPECT_EQ(h.cmdline_address, 0x10200000u);
  EXPECT_EQ(h.initrd_address, 0x10300000u);
  EXPECT_EQ(h.initrd_length, 0x1234u);
  EXPECT_EQ(h.extra_data_head, 0x10400000u);
  EXPECT_EQ(f.block.legacy_map_count, 2);
  EXPECT_EQ(u64{f.block.legacy_memory_map[1].length}, 0x1ff00000u);
  EXPECT_EQ(f.block.sanitize_sentinel, 0);
}

TEST(TestLoaderBlock, DirtyBlockKeepsTheFirstBytesAndSetsTheSentinel) {
  block_fixture f;
  // Two entries more than the block can hold, to show that the count is capped rather than the
  // excess written past the table.
  f.map.assign(130, memory_map_entry{0x100000, 0x1000, 1});
  build_block(&f.block, f.inputs(true));
  const u8* b = reinterpret_cast<const u8*>(&f.block);
  // Verbatim but for legacy_map_count (0x1e8) and the loader-owned header fields.
  EXPECT_EQ(std::memcmp(b, f.file.data(), 0x1e8), 0);
  EXPECT_EQ(std::memcmp(b + 0x1e9, f.file.data() + 0x1e9, 0x1ef - 0x1e9), 0);
  EXPECT_EQ(std::memcmp(b + 0x1f1, f.file.data() + 0x1f1, 0x210 - 0x1f1), 0);
  EXPECT_NE(f.block.sanitize_sentinel, 0);
  // The first and last bytes after the header copy: in a dirty block, that area holds the pattern
  // instead of zeros.
  EXPECT_EQ(b[0x26c], dirty_pattern);
  EXPECT_EQ(b[0xfff], dirty_pattern);
  EXPECT_EQ(f.block.header_copy.cmdline_address, 0x10200000u);
  EXPECT_EQ(f.block.legacy_map_count, 128);  // the block holds no more
}

TEST(TestLoaderUefiMap, ConvertsTheLegacyMapAroundTheCuts) {
  const memory_map_entry map[] = {{0, 0x9fc00, 1},
                                  {0xf0000, 0x10000, 2},
                                  {0x100000, 0x1ff00000, 1},  // 1 MiB to 512 MiB, cut twice
                                  {0x1ffe0000, 0x20000, 3},
                                  {0xfffc0000, 0x40000, 4}};
  // The hole, the loader's own memory right after it, and a cut over no
  // usable memory, which changes nothing.
  const memory_cut cuts[] = {{0x4000000, 0x10000000, EfiBootServicesData},
                             {0x10000000, 0x10240000, EfiLoaderData},
                             {0xfff00000, 0xfff10000, EfiLoaderData}};
  // Wider than a descriptor, so entries are found by stepping the stride and not by indexing an
  // array of EFI_MEMORY_DESCRIPTOR.
  constexpr u32 stride = 48;
  u8 out[16 * stride] = {};
  const u32 n = build_uefi_memory_map(map, 5, cuts, 3, out, stride, 16);
  // The two adjoining cuts split the large usable entry into four pieces; with the four other
  // entries that makes 8.
  ASSERT_EQ(n, 8u);
  // Lengths count whole 4 KiB pages, and a partial page at the end is dropped: 0x9fc00 bytes give
  // 0x9f pages.
  const struct {
    u32 type;
    u64 start, pages;
  } expected[] = {{EfiConventionalMemory, 0, 0x9f},
                  {EfiReservedMemoryType, 0xf0000, 0x10},
                  {EfiConventionalMemory, 0x100000, 0x3f00},
                  {EfiBootServicesData, 0x4000000, 0xc000},
                  {EfiLoaderData, 0x10000000, 0x240},
                  {EfiConventionalMemory, 0x10240000, 0xfdc0},
                  {EfiACPIReclaimMemory, 0x1ffe0000, 0x20},
                  {EfiACPIMemoryNVS, 0xfffc0000, 0x40}};
  for (u32 i = 0; i < n; ++i) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, out + i * stride, sizeof d);
    EXPECT_EQ(d.Type, expected[i].type) << i;
    EXPECT_EQ(d.PhysicalStart, expected[i].start) << i;
    EXPECT_EQ(d.NumberOfPages, expected[i].pages) << i;
  }
  // A full output stops the conversion.
  EXPECT_EQ(build_uefi_memory_map(map, 5, cuts, 3, out, stride, 3), 3u);
}

// Walks the tables as the processor does: the physical address a virtual
// address maps to, or ~0 when it is not present.
u64 translate(u64 top, int levels, u64 address) {
  u64 table = top;
  // Each level resolves 9 address bits, starting at bit 48 with five levels or 39 with four, down
  // to the 4 KiB level at bit 12. Large pages are not recognised, so the tables must go all the
  // way down.
  for (int shift = levels == 5 ? 48 : 39; shift >= 12; shift -= 9) {
    const u64 entry = reinterpret_cast<const u64*>(table)[(address >> shift) & 511];
    // Both low bits, present and writable, are required at each level; a read-only entry would
    // count as unmapped too.
    if ((entry & 3) != 3) return ~0ull;
    // Keeps bits 12 to 51, the address of the next table or page, and drops the flag bits around
    // them.
    table = entry & 0x000ffffffffff000ull;
  }
  return table | (address & 0xfff);
}

TEST(TestLoaderTables, MapsExactlyTheRequestedPages) {
  // Page alignment is essential because an entry has no room for the low 12 bits of a table's
  // address.
  alignas(4096) static u64 pages[64][512];
  for (int levels : {4, 5}) {
    // The pool starts again at page 0 for the second level count, over pages the first pass has
    // filled, so old entries must not survive in a newly taken table.
    table_pool pool{pages, 64, 0};
    const u64 top = take_table_page(pool);
    ASSERT_TRUE(map_identity(pool, top, levels, 0x100000, 0x1200000));
    ASSERT_TRUE(map_identity(pool, top, levels, 0x10203010, 0x10203011));  // one page
    ASSERT_TRUE(map_identity(pool, top, levels, 0x7fffff000, 0x800001000));  // crosses 32 GiB
    for (u64 a : {0x100000ull, 0x11fffffull, 0x10203000ull, 0x10203fffull, 0x7fffff000ull,
                  0x800000abcull})
      EXPECT_EQ(translate(top, levels, a), a) << std::hex << a << " levels " << levels;
    // The nearest bytes outside the mapped ranges: rounding to whole pages must not spill into a
    // neighbouring page.
    for (u64 a : {0xff000ull, 0x1200000ull, 0x10202fffull, 0x10204000ull, 0x800001000ull})
      EXPECT_EQ(translate(top, levels, a), ~0ull) << std::hex << a << " levels " << levels;
  }
}

TEST(TestLoaderTables, FailsWhenThePoolRunsOut) {
  alignas(4096) static u64 pages[4][512];
  // Four pages are the top table plus one for each of the three levels below it, which leaves
  // nothing in reserve.
  table_pool pool{pages, 4, 0};
  const u64 top = take_table_page(pool);
  // Level 3, 2 and 1 tables for the first 2 MiB fit; the next 2 MiB need one more.
  EXPECT_TRUE(map_identity(pool, top, 4, 0, 0x200000));
  // The first 2 MiB used all 512 entries of the level 1 table, so even a single page beyond them
  // needs a new table.
  EXPECT_FALSE(map_identity(pool, top, 4, 0x200000, 0x201000));
  // An empty pool answers 0, so callers must check for it before using the result as a table
  // address.
  EXPECT_EQ(take_table_page(pool), 0u);
}

}  // namespace
