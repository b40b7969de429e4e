/*
 * Checks the loader's page-table code by letting it write real entries into host memory, then
 * reading them back with a separate walker. Host pointers stand in for physical addresses, so a
 * table the loader fills can be read directly. In the PageTables tests, use_pool sets up a bounded
 * page pool in the global loader_data, and map and walk then work on the top table taken from it.
 * The Builder tests skip use_pool and let build_boot_identity_map choose its pool from
 * boot_page_table_pages and the tables in CR3. Paging level and encryption mask are globals that
 * the walker reads too, so they must be set before tables are built. A halt arrives as a
 * cpu_halted exception, which lets a test inspect the state left behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "boot_parameter_block.h"
#include "confidential/encryption_bit.h"
#include "fakes/fake_image_layout.h"
#include "fakes/fake_processor.h"
#include "fakes/fake_uart.h"
#include "fakes/state_guard.h"
#include "loader/console.h"
#include "loader/exception_tables.h"
#include "loader/guest_hooks.h"
#include "loader/loader_state.h"
#include "loader/page_tables.h"
#include "physical_memory.h"
#include "port_io.h"
#include "support/loader_console.h"

namespace {

constexpr u64 MiB = 0x100000;
constexpr u64 GiB = 0x40000000;
// Present, writable, accessed, dirty, large and global (bits 0, 1, 5, 6, 7, 8). A 4 KiB entry made
// by splitting such a leaf loses the large bit, which is why later tests expect 0x163, or 0x162
// once the page is not present.
constexpr u64 leaf_flags = 0x1e3;
// Present, writable, accessed and dirty. Bit 7 must stay clear here, or a level-3 or level-2 entry
// would read as a leaf.
constexpr u64 table_flags = 0x63;
constexpr u64 bit58 = u64{1} << 58;
// Bits 12 to 51, the physical address field of an entry. The encryption bit lies inside this
// field, so code that follows an entry has to mask it out separately.
constexpr u64 address_bits = 0x000ffffffffff000;
// Host pointers serve as physical addresses, and under the usual 48-bit split user-space pointers
// on x86-64 stay below 2^47. Bit 47 is therefore free to act as a flag without colliding with a
// table address.
constexpr u64 encryption_bit = u64{1} << 47;

// Any value other than 5 counts as 4 levels. The setting is global and translate depends on it, so
// it must not change between building tables and walking them. At 512 GiB per level-4 entry, the
// counts below come to 512 GiB with 4 levels and 256 TiB with 5.
void set_paging_levels(int levels) {
  loader_paging.five_level_paging = levels == 5;
  loader_paging.top_level_shift = levels == 5 ? 48 : 39;
  loader_paging.level4_entry_count = levels == 5 ? 512 : 1;
}

// Dereferences whatever it is given, so flag bits and the encryption bit must be gone from the
// address first.
u64* table(u64 address) { return reinterpret_cast<u64*>(address); }
u64 phys(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// An independent walk of the tables under top for one address.
struct translation {
  // The defaults are also the result for an address that is not mapped, so leaf_slot may be used
  // only when mapped is true.
  bool mapped = false;
  int leaf_level = 0;  // 1: 4 KiB, 2: 2 MiB, 3: 1 GiB
  // The raw entry, with its flags and any encryption bit still in it, so that tests can compare
  // the whole value.
  u64 leaf = 0;
  u64* leaf_slot = nullptr;
};

// Goes down one level per step and stops at the first non-present entry or the first leaf. It
// shares no code with the loader's own walkers, so an error there is not repeated here.
translation translate(u64 top, u64 address) {
  u64 t = top;
  for (int level = loader_paging.five_level_paging ? 5 : 4; level >= 1; --level) {
    // Each level takes nine address bits. At level 2 the shift is 21, so 0x12345678 selects slot
    // 0x91. Bits above the top level's index drop out: with 4 levels, 2^48 selects the same slots
    // as 0.
    u64* slot = &table(t)[(address >> (12 + 9 * (level - 1))) & 511];
    if (!(*slot & 1)) return {};
    // Bit 7 means a large page at levels 2 and 3 only. A present level-1 entry is a leaf whatever
    // that bit holds.
    if (level == 1 || (level <= 3 && (*slot & 0x80))) return {true, level, *slot, slot};
    t = *slot & address_bits & ~memory_encryption_mask;
  }
  return {};
}

// Every entry that leads to a lower table, with the level of the table that
// holds it (5 or 4 for the top).
std::vector<std::pair<int, u64>> table_entries(u64 top) {
  std::vector<std::pair<int, u64>> found;
  // A lambda cannot name itself, so it gets itself as the argument self in order to recurse. A
  // parent entry is recorded before the entries below it. Level-1 tables are visited but add
  // nothing, since their entries lead to pages.
  auto visit = [&](auto& self, u64 t, int level) -> void {
    for (int i = 0; i < 512; ++i) {
      const u64 e = table(t)[i];
      if (!(e & 1) || level == 1 || (level <= 3 && (e & 0x80))) continue;
      found.push_back({level, e});
      self(self, e & address_bits & ~memory_encryption_mask, level - 1);
    }
  };
  visit(visit, top, loader_paging.five_level_paging ? 5 : 4);
  return found;
}

// Zeroed, page-aligned host memory. The alignment matters because the low 12 bits of an entry hold
// flags, so a table at an unaligned address could not be pointed to. The bytes member is
// initialised before size, in declaration order, so its initialiser has to compute the length from
// pages.
struct page_buffer {
  explicit page_buffer(std::size_t pages)
      : bytes(static_cast<u8*>(std::aligned_alloc(4096, pages * 4096)), std::free), size(pages * 4096) {
    std::memset(bytes.get(), 0, size);
  }
  u64 address() const { return phys(bytes.get()); }
  // Copies the whole buffer, so comparing two snapshots also reveals writes to pages that have not
  // been handed out.
  std::vector<u8> snapshot() const { return {bytes.get(), bytes.get() + size}; }
  std::unique_ptr<u8, decltype(&std::free)> bytes;
  std::size_t size;
};

class PageTables : public ::testing::Test {
 protected:
  confidential_state_guard confidential_reset;
  loader_state_guard loader_reset;
  void SetUp() override {
    reset_fake_cpu();
    set_paging_levels(4);
    // The uart member already exists when SetUp runs. Tests read the loader's messages back from
    // uart.transmitted.
    attach_loader_serial_console(uart);
  }
  void TearDown() override {
    reset_fake_cpu();
    set_paging_levels(4);
  }

  // The loader's mapping record over a host pool; the top table is its first page.
  void use_pool(std::size_t pages, int levels = 4) {
    set_paging_levels(levels);
    // The encryption bit is taken out of the address mask and put into both sets of entry flags
    // below. A test that wants encryption must therefore set memory_encryption_mask before it
    // calls use_pool.
    loader_paging.table_entry_address_mask = ((u64{1} << 52) - 1) & ~memory_encryption_mask;
    pool = std::make_unique<page_buffer>(pages);
    loader_data.table_page_pool = {pool->address(), pages * 4096, 0};
    loader_data.boot_identity_map_params = {take_table_page,
                                            nullptr,
                                            &loader_data.table_page_pool,
                                            memory_encryption_mask | leaf_flags,
                                            0,
                                            0,
                                            memory_encryption_mask | table_flags};
    // The top table comes out of the pool as well, so a pool of n pages leaves n - 1 for lower
    // tables.
    loader_data.identity_map_top_table = take_table_page(&loader_data.table_page_pool);
  }
  int map(u64 start, u64 end) {
    return kernel_ident_mapping_init(&loader_data.boot_identity_map_params,
                                     table(loader_data.identity_map_top_table), start, end);
  }
  translation walk(u64 address) const { return translate(loader_data.identity_map_top_table, address); }
  // Counts the top table, so the result is 1 before anything is mapped.
  u64 pages_used() const { return loader_data.table_page_pool.pool_used / 4096; }

  fake_uart uart{0x3f8};
  std::unique_ptr<page_buffer> pool;
};

// --- Mapping ranges ---------------------------------------------------------

class MappingAtLevel : public PageTables, public ::testing::WithParamInterface<int> {};

// All requests are mapped before any is checked, so a later mapping that disturbed an earlier one
// would show.
TEST_P(MappingAtLevel, MapsEachRequested2MiBOneToOneAndNothingElse) {
  const int levels = GetParam();
  use_pool(32, levels);
  struct request {
    u64 start, end;
    std::vector<u64> leaves;
  };
  std::vector<request> requests = {
      {0x12345678, 0x12345679, {0x12200000}},
      {0x3fe00000, 0x40200000, {0x3fe00000, 0x40000000}},             // across 1 GiB
      {0x7fffe00000, 0x8000200000, {0x7fffe00000, 0x8000000000}},     // across 512 GiB
  };
  if (levels == 5) requests.push_back({0x1000000400000, 0x1000000400001, {0x1000000400000}});  // across 256 TiB

  // The first request is one byte long and starts in the middle of a page. It must still give the
  // whole 2 MiB leaf at 0x12200000.
  for (const request& r : requests) ASSERT_EQ(0, map(r.start, r.end));

  for (const request& r : requests) {
    for (u64 leaf : r.leaves) {
      // An offset inside the leaf shows that the walk ends at level 2 and that the entry is not
      // tied to its first address.
      const translation t = walk(leaf + 0x1234);
      ASSERT_TRUE(t.mapped) << std::hex << leaf;
      EXPECT_EQ(2, t.leaf_level);
      EXPECT_EQ(leaf | leaf_flags, t.leaf) << std::hex << leaf;
    }
    // The 2 MiB pages just before and just after each range must stay unmapped, which catches
    // rounding that reaches one page too far.
    EXPECT_FALSE(walk(r.leaves.front() - 2 * MiB).mapped) << std::hex << r.start;
    EXPECT_FALSE(walk(r.leaves.back() + 2 * MiB).mapped) << std::hex << r.start;
  }

  // New level-5 and level-4 entries carry bit 58; level-3 entries do not.
  for (auto [level, entry] : table_entries(loader_data.identity_map_top_table)) {
    const u64 expected_flags = table_flags | (level >= 4 ? bit58 : 0);
    EXPECT_EQ(expected_flags, entry & ~address_bits) << "level " << level;
  }
  // One page per table that the ranges need: no table twice, none in vain.
  EXPECT_EQ(levels == 4 ? 7u : 11u, pages_used());
}

INSTANTIATE_TEST_SUITE_P(Levels, MappingAtLevel, ::testing::Values(4, 5),
                         [](const auto& info) { return std::to_string(info.param) + "Level"; });

TEST_F(PageTables, MappingAgainAllocatesNothingAndChangesNothing) {
  use_pool(16);
  ASSERT_EQ(0, map(0x100000, 0x40400000));
  const auto before = pool->snapshot();
  const u64 used = loader_data.table_page_pool.pool_used;

  // First a range inside the mapped one, then the identical range. Both meet only entries that are
  // already present, so neither the pool nor any entry may change.
  EXPECT_EQ(0, map(0x200000, 0x40000000));
  EXPECT_EQ(0, map(0x100000, 0x40400000));

  EXPECT_EQ(used, loader_data.table_page_pool.pool_used);
  EXPECT_EQ(before, pool->snapshot());
}

TEST_F(PageTables, Level2EntriesWithPresentLargeOrGlobalBitStayUnchanged) {
  struct slot_case {
    u64 before, after;
  };
  // An entry is left alone if any of bits 0, 7 or 8 is set, even when it is not present. Bit 1
  // alone does not protect it, so 0x2 is overwritten just like 0.
  const slot_case cases[] = {
      {0x0ff00183, 0x0ff00183},  // the 32-bit entry's leaf
      {0x00000080, 0x00000080},  // large bit alone
      {0x00000100, 0x00000100},  // global bit alone
      {0x00000001, 0x00000001},  // present
      {0x00000002, 0x00600000 | leaf_flags},
      {0, 0x00600000 | leaf_flags},
  };
  loader_data.boot_identity_map_params.leaf_entry_flags = leaf_flags;
  for (const slot_case& c : cases) {
    alignas(4096) u64 level2[512] = {};
    // 0x600000 is 3 * 2 MiB, hence slot 3. The one-byte range covers that slot only.
    level2[3] = c.before;
    fill_level2_table(&loader_data.boot_identity_map_params, level2, 0x600000, 0x600001);
    EXPECT_EQ(c.after, level2[3]) << std::hex << c.before;
  }
}

TEST_F(PageTables, RunsOutOfTablePagesWithMinus12) {
  struct pool_case {
    int levels;
    std::size_t free_pages;
    int expect;
  };
  // Mapping [0, 2 MiB) needs a level-3 and a level-2 table, and a level-4
  // table with 5-level paging.
  const pool_case cases[] = {{4, 0, -12}, {4, 1, -12}, {4, 2, 0}, {5, 2, -12}, {5, 3, 0}};
  for (const pool_case& c : cases) {
    // The extra page is for the top table, which use_pool takes before map runs.
    use_pool(1 + c.free_pages, c.levels);
    EXPECT_EQ(c.expect, map(0, 2 * MiB)) << c.levels << " levels, " << c.free_pages << " pages";
    // A failed call must not leave address 0 mapped, even where some of the tables it needed had
    // been allocated.
    EXPECT_EQ(c.expect == 0, walk(0).mapped);
  }
}

TEST_F(PageTables, TakeTablePageHandsOutThePoolInOrderThenZero) {
  // The test puts no memory at 0x5000000, so take_table_page can only compute addresses here, not
  // touch the pages it hands out.
  page_pool p{0x5000000, 3 * 4096, 0};
  EXPECT_EQ(0x5000000u, take_table_page(&p));
  EXPECT_EQ(0x5001000u, take_table_page(&p));
  EXPECT_EQ(0x5002000u, take_table_page(&p));
  EXPECT_EQ(0u, take_table_page(&p));
  // The failed fourth request must not advance pool_used beyond the pool's size.
  EXPECT_EQ(3u * 4096, p.pool_used);
}

TEST_F(PageTables, OneGibLeavesAndAddressOffsetWhenAsked) {
  use_pool(8);
  loader_data.boot_identity_map_params.allow_1g_leaves = 1;
  // [1 GiB, 3 GiB) consists of two whole GiB and becomes two level-3 leaves. The 2 MiB that remain
  // need a level-2 table.
  ASSERT_EQ(0, map(GiB, 3 * GiB + 2 * MiB));
  EXPECT_EQ(3, walk(GiB).leaf_level);
  EXPECT_EQ(GiB | leaf_flags, walk(GiB).leaf);
  EXPECT_EQ((2 * GiB) | leaf_flags, walk(2 * GiB + 5).leaf);
  EXPECT_EQ(2, walk(3 * GiB).leaf_level);  // the chunk [3 GiB, +2 MiB) is no whole GiB

  // With an offset, [p + offset, q + offset) maps to [p, q).
  loader_data.boot_identity_map_params.allow_1g_leaves = 0;
  loader_data.boot_identity_map_params.address_offset = 8 * GiB;
  // The arguments are physical addresses, and the offset is added to find the slot: physical
  // 0x200000 appears at 8 GiB + 0x200000, while the entry still holds 0x200000.
  ASSERT_EQ(0, map(0x200000, 0x400000));
  EXPECT_EQ(0x200000 | leaf_flags, walk(8 * GiB + 0x200000).leaf);
}

TEST_F(PageTables, ReleaseFreesEveryTableBeforeTheTableAboveIt) {
  use_pool(16, 5);
  ASSERT_EQ(0, map(0, 2 * MiB));
  // 600 GiB falls under the second level-4 entry, so this mapping brings its own level-3 and
  // level-2 tables and the release has to follow two branches.
  ASSERT_EQ(0, map(600 * GiB, 600 * GiB + 2 * MiB));
  ASSERT_EQ(0, mark_page_not_present(0x3000));  // a level-1 table too

  std::vector<u64> freed;
  // The callback only records the address. The pages stay readable, which lets the loop at the end
  // inspect tables that have already been released.
  loader_data.boot_identity_map_params.free_table_page = [](u64 page, void* context) {
    static_cast<std::vector<u64>*>(context)->push_back(page);
  };
  // Allocation uses the same context pointer and expects the page pool there, so this swap must
  // come after the last call that may take a table page.
  loader_data.boot_identity_map_params.alloc_context = &freed;
  release_identity_tables(&loader_data.boot_identity_map_params, table(loader_data.identity_map_top_table));

  std::set<u64> handed_out;
  for (u64 p = loader_data.table_page_pool.pool_base;
       p < loader_data.table_page_pool.pool_base + loader_data.table_page_pool.pool_used; p += 4096)
    handed_out.insert(p);
  EXPECT_EQ(handed_out, std::set<u64>(freed.begin(), freed.end()));
  // The set comparison hides duplicates. Equal sizes show that no page was released twice.
  EXPECT_EQ(freed.size(), handed_out.size());
  ASSERT_FALSE(freed.empty());
  EXPECT_EQ(loader_data.identity_map_top_table, freed.back());
  // A table goes only after every table it points to.
  for (std::size_t i = 0; i < freed.size(); ++i)
    for (int e = 0; e < 512; ++e) {
      const u64 entry = table(freed[i])[e];
      const u64 lower = entry & address_bits;
      // Leaves are present entries too. Only an address that the pool handed out counts as a
      // pointer to a lower table.
      if ((entry & 1) && handed_out.count(lower)) {
        // The search covers only the pages released before page i, so the lower table must already
        // be among them.
        EXPECT_NE(freed.begin() + i, std::find(freed.begin(), freed.begin() + i, lower));
      }
    }
}

// --- The builder ---------------------------------------------------------------

// A block with a command line and a chain of two records in host memory.
struct builder_inputs {
  alignas(4096) boot_parameter_block block{};
  alignas(16) u8 first_record[64]{};
  alignas(16) u8 second_record[64]{};

  // The builder reads the block and both record headers, so these are real memory. The command
  // line is only a number split into two halves: 0x180000000 becomes 0x80000000 and 1.
  builder_inputs(u64 command_line) {
    block.header_copy.cmdline_address = static_cast<u32>(command_line);
    block.cmdline_address_high = static_cast<u32>(command_line >> 32);
    auto* first = reinterpret_cast<extra_data_record*>(first_record);
    auto* second = reinterpret_cast<extra_data_record*>(second_record);
    block.header_copy.extra_data_head = phys(first);
    first->next_record = phys(second);
    // With the 16-byte record header this makes 24 bytes, the length the tests expect to be
    // mapped.
    first->body_length = 8;
    second->next_record = 0;
    second->body_length = 0x300000;  // the builder maps the body but never reads it
  }
  u64 block_address() const { return phys(&block); }
  u64 second_address() const { return phys(second_record); }
};

// Every 2 MiB page of [start, end) is an identity-mapped leaf.
void expect_identity_mapped(u64 top, u64 start, u64 end) {
  // Rounding start down makes the walk step from leaf to leaf. A range inside one 2 MiB page is
  // checked once, and a range that crosses a boundary is checked on both sides.
  for (u64 a = start & ~(2 * MiB - 1); a < end; a += 2 * MiB) {
    const translation t = translate(top, a);
    // ASSERT in a helper leaves only the helper. The calling test goes on with its other checks.
    ASSERT_TRUE(t.mapped) << std::hex << a;
    EXPECT_EQ(a, t.leaf & address_bits & ~memory_encryption_mask & ~(2 * MiB - 1)) << std::hex << a;
  }
}

// The 32-bit entry's map: level-4, level-3 and four level-2 tables.
void build_entry32_map() {
  // Clears all the pages, also those beyond the six tables, so that no leftover entry from an
  // earlier test is taken for a mapping.
  std::memset(boot_page_table_pages, 0, sizeof(boot_page_table_pages));
  u64* pages = reinterpret_cast<u64*>(boot_page_table_pages);
  pages[0] = phys(&pages[512]) | 0x007;
  for (int i = 0; i < 4; ++i) pages[512 + i] = phys(&pages[512 * (2 + i)]) | 0x007;
  // 2048 leaves of 2 MiB fill the four level-2 tables and cover 4 GiB. Their flags are 0x183
  // rather than leaf_flags, so a leaf that the builder rewrote would be noticed.
  for (u64 i = 0; i < 2048; ++i) pages[1024 + i] = (i * 2 * MiB) | 0x183;
}

class Builder : public PageTables, public ::testing::WithParamInterface<int> {};

TEST_P(Builder, KeepsThe32BitEntryMapAndTakesPoolPagesFromTheSeventhOn) {
  set_paging_levels(GetParam());
  build_entry32_map();
  const u64 area = phys(boot_page_table_pages);
  // After a switch to 5-level paging the 4 GiB map hangs below a new top table.
  page_buffer switched_top(1);
  table(switched_top.address())[0] = area | 0x67;
  const u64 top = loader_paging.five_level_paging ? switched_top.address() : area;
  // The builder has to separate the table address from bits 3 and 4. Afterwards both the recorded
  // top and CR3 must equal the bare address.
  fake_cpu().cr3 = top | 0x018;  // with cache-control bits

  // Copied before the builder runs, because it adds entries to these same pages. The six pages are
  // the level-4 table, the level-3 table and the four level-2 tables.
  const std::vector<u8> entry32_tables(boot_page_table_pages, boot_page_table_pages + 6 * 4096);
  fake_image_start = 0x1000000;
  fake_image_end = 0x2275000;
  auto in = std::make_unique<builder_inputs>(0x180000000);  // 6 GiB
  build_boot_identity_map(&in->block);

  EXPECT_EQ(top, loader_data.identity_map_top_table);
  EXPECT_EQ(top, fake_cpu().cr3);
  EXPECT_EQ(in->block_address(), loader_data.boot_parameter_block_address);
  EXPECT_EQ(area + 0x6000, loader_data.table_page_pool.pool_base);
  // 0x1a000 is 26 pages, which together with the six pages in use make up the whole 0x20000 area.
  EXPECT_EQ(0x1a000u, loader_data.table_page_pool.pool_size);
  EXPECT_GT(loader_data.table_page_pool.pool_used, 0u);

  // The 4 GiB map's entries are as the 32-bit entry left them.
  const u64* before = reinterpret_cast<const u64*>(entry32_tables.data());
  const u64* after = reinterpret_cast<const u64*>(boot_page_table_pages);
  EXPECT_EQ(before[0], after[0]);
  // Only the first four level-3 entries are compared. The command line at 6 GiB lies beyond the 4
  // GiB map and needs a new entry in this table.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(before[512 + i], after[512 + i]);
  EXPECT_EQ(0, std::memcmp(before + 1024, after + 1024, 4 * 4096));
  EXPECT_EQ(0x0000000 | 0x183u, translate(top, 0x1fffff).leaf);

  // New tables come from the pool only.
  for (auto [level, entry] : table_entries(top)) {
    const u64 t = entry & address_bits;
    // The tables of the 4 GiB map are skipped. The comparison with area itself matters with 5
    // levels, where the old level-4 table hangs below the new top.
    if (t == area || (t >= area + 0x1000 && t < area + 0x6000)) continue;
    EXPECT_TRUE(t >= area + 0x6000 && t < area + 0x20000) << std::hex << t;
  }
  expect_identity_mapped(top, in->block_address(), in->block_address() + 4096);
  expect_identity_mapped(top, 0x180000000, 0x180000800);
  expect_identity_mapped(top, phys(in->first_record), phys(in->first_record) + 24);
  expect_identity_mapped(top, in->second_address(), in->second_address() + 16 + 0x300000);
}

TEST_P(Builder, StartsNewTablesOnThe64BitRoadAndLoadsThemBeforeTheCommandLine) {
  set_paging_levels(GetParam());
  std::memset(boot_page_table_pages, 0xee, sizeof(boot_page_table_pages));  // stale bytes
  // The boot loader's tables: the builder only reads the top's first entry.
  page_buffer loader_tables(2);
  // Neither CR3 nor this first entry leads into boot_page_table_pages, which is how the setup
  // differs from that of the test above.
  table(loader_tables.address())[0] = (loader_tables.address() + 4096) | 0x67;
  const auto loader_bytes = loader_tables.snapshot();
  fake_cpu().cr3 = loader_tables.address();

  fake_image_start = 0x3600000;
  fake_image_end = 0x4875000;
  auto in = std::make_unique<builder_inputs>(0);  // no command line: maps [0, 2 MiB)
  const u64 area = phys(boot_page_table_pages);

  std::vector<u64> loads;
  // The hook walks the tables at the moment they are loaded. Checks after the builder returns
  // could not tell which ranges were mapped before the load and which after it.
  fake_cpu().on_write_cr3 = [&](u64 value) {
    if (loads.empty()) {
      // The tables go live once the image and the block are mapped, before
      // anything the boot loader's tables need not cover is touched.
      EXPECT_TRUE(translate(value, fake_image_start).mapped);
      EXPECT_TRUE(translate(value, fake_image_end - 1).mapped);
      EXPECT_TRUE(translate(value, in->block_address()).mapped);
      EXPECT_FALSE(translate(value, 0).mapped);
      // This address is 3 MiB past the record. That is more than one 2 MiB leaf, so mapping the
      // block cannot have covered it by accident.
      EXPECT_FALSE(translate(value, in->second_address() + 0x300000).mapped);
    }
    loads.push_back(value);
  };
  build_boot_identity_map(&in->block);

  EXPECT_EQ(area, loader_data.identity_map_top_table);
  EXPECT_EQ(area, loader_data.table_page_pool.pool_base);
  // Nothing in the area is kept on this path, so the pool is all 32 pages and its first page
  // becomes the top table.
  EXPECT_EQ(0x20000u, loader_data.table_page_pool.pool_size);
  ASSERT_FALSE(loads.empty());
  for (u64 value : loads) EXPECT_EQ(area, value);
  EXPECT_EQ(area, fake_cpu().cr3);
  // The boot loader's tables may be read but not changed.
  EXPECT_EQ(loader_bytes, loader_tables.snapshot());

  // The pool was cleared: only the tables the ranges need hold anything.
  const u8* unused = boot_page_table_pages + loader_data.table_page_pool.pool_used;
  const u8* area_end = boot_page_table_pages + sizeof(boot_page_table_pages);
  // The area was filled with 0xee at the start, so zeros beyond pool_used can come only from the
  // builder clearing it.
  EXPECT_TRUE(std::all_of(unused, area_end,
                          [](u8 b) { return b == 0; }));
  expect_identity_mapped(area, fake_image_start, fake_image_end);
  expect_identity_mapped(area, in->block_address(), in->block_address() + 4096);
  expect_identity_mapped(area, 0, 0x800);
  expect_identity_mapped(area, in->second_address(), in->second_address() + 16 + 0x300000);
  EXPECT_EQ(leaf_flags, translate(area, 0).leaf);
}

TEST_P(Builder, ACyclicRecordChainIsFollowedOnlySoFar) {
  set_paging_levels(GetParam());
  page_buffer loader_tables(2);
  table(loader_tables.address())[0] = (loader_tables.address() + 4096) | 0x67;
  fake_cpu().cr3 = loader_tables.address();
  fake_image_start = 0x3600000;
  fake_image_end = 0x4875000;
  auto in = std::make_unique<builder_inputs>(0);
  // Turns the chain into a loop: first, second, first again. Both records must still end up
  // mapped.
  reinterpret_cast<extra_data_record*>(in->second_record)->next_record = phys(in->first_record);

  build_boot_identity_map(&in->block);  // returns instead of walking forever

  const u64 top = loader_data.identity_map_top_table;
  expect_identity_mapped(top, phys(in->first_record), phys(in->first_record) + 24);
  expect_identity_mapped(top, in->second_address(), in->second_address() + 16 + 0x300000);
}

// Under SEV the check word is written through the boot loader's tables and
// read back through the new ones, before the loader runs on them. The fake
// has one memory: a model in which the new tables see it differently (their
// encryption bit takes no effect) scrambles the word while they are in CR3.
TEST_P(Builder, OnThe64BitRoadTheEncryptionBitIsCheckedAgainstTheBootLoadersTables) {
  for (const bool mappings_agree : {true, false}) {
    SCOPED_TRACE(mappings_agree ? "the mappings agree" : "the mappings differ");
    // The loop body runs twice within one test, so the state that the fixture sets up once has to
    // be renewed here for the second pass.
    reset_fake_cpu();
    set_paging_levels(GetParam());
    memory_encryption_mask = encryption_bit;
    memory_encryption_status = 1;
    // Unlike the mask that use_pool sets, this one still contains bit 47, so the builder starts
    // without a prepared address mask.
    loader_paging.table_entry_address_mask = (u64{1} << 52) - 1;
    page_buffer loader_tables(2);
    table(loader_tables.address())[0] = (loader_tables.address() + 4096) | 0x67;
    fake_cpu().cr3 = loader_tables.address();
    fake_cpu().rdrand_answers.push_back(0x0123456789abcdef);
    fake_image_start = 0x3600000;
    fake_image_end = 0x4875000;
    auto in = std::make_unique<builder_inputs>(0);
    const u64 area = phys(boot_page_table_pages);

    bool on_new_tables = false;
    fake_cpu().on_write_cr3 = [&](u64 value) {
      const bool to_new_tables = value == area;
      // Scrambles the word only when CR3 moves between the two sets of tables, not on every load.
      // XOR with the same constant undoes itself, so switching back to the boot loader's tables
      // restores the word.
      if (!mappings_agree && to_new_tables != on_new_tables) encryption_check_word ^= 0x5a5a5a5a5a5a5a5a;
      on_new_tables = to_new_tables;
    };
    bool halted = false;
    try {
      build_boot_identity_map(&in->block);
    } catch (const cpu_halted&) {
      halted = true;
    }
    // The queued value must have been used up, which shows that the check draws on RDRAND in both
    // cases.
    EXPECT_TRUE(fake_cpu().rdrand_answers.empty());
    EXPECT_EQ(!mappings_agree, halted);
    if (halted) {
      EXPECT_EQ(0xfffffffffffff000u, fake_cpu().halt_stack_pointer);
      // After a halt the builder has not finished, so the mappings below cannot be expected.
      continue;
    }
    EXPECT_EQ(area, fake_cpu().cr3);
    EXPECT_EQ(area, loader_data.identity_map_top_table);
    expect_identity_mapped(area, fake_image_start, fake_image_end);
    // Address 0 is mapped for the empty command line. Its leaf carries the encryption bit on top
    // of the usual flags.
    EXPECT_EQ(leaf_flags | encryption_bit, translate(area, 0).leaf);
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, Builder, ::testing::Values(4, 5),
                         [](const auto& info) { return std::to_string(info.param) + "Level"; });

// --- Page faults ---------------------------------------------------------------

class PageFault : public PageTables {
 protected:
  saved_register_frame frame_at(u64 rip) {
    saved_register_frame frame{};
    frame.rip = rip;
    return frame;
  }
};

TEST_F(PageFault, MapsTheFaulting2MiBAndReturns) {
  // Bit 1 marks a write and bit 4 an instruction fetch. With the present, user and reserved bits
  // clear, both are plain missing mappings that the handler can fill in.
  for (u64 error_code : {0x0, 0x2, 0x10, 0x12}) {
    use_pool(8);
    fake_cpu().cr2 = 0x12345678;
    saved_register_frame frame = frame_at(0x1000000);
    handle_boot_page_fault(&frame, error_code);

    EXPECT_EQ(0x12200000 | leaf_flags, walk(0x12345678).leaf) << error_code;
    // 0x123fffff is the last byte of the 2 MiB page that starts at 0x12200000. The two checks
    // after it look at the bytes just outside that page.
    EXPECT_EQ(0x12200000 | leaf_flags, walk(0x123fffff).leaf) << error_code;
    EXPECT_FALSE(walk(0x121fffff).mapped);
    EXPECT_FALSE(walk(0x12400000).mapped);
  }
  EXPECT_EQ(0, fake_cpu().halts);
  EXPECT_EQ("", uart.transmitted);
}

TEST_F(PageFault, ProtectionUserAndReservedBitFaultsReportAndHalt) {
  // Each code has bit 0 (protection), bit 2 (user) or bit 3 (reserved bit) set. A new mapping
  // would not cure such a fault, so the handler must report it and leave the tables alone.
  for (u64 error_code : {0x1, 0x3, 0x4, 0x8, 0xb}) {
    use_pool(8);
    // The console text accumulates over the loop, and the comparison below expects the report of
    // one fault only.
    uart.transmitted.clear();
    fake_cpu().cr2 = 0x12345678;
    // The report gives RIP relative to the image start, so this frame must print as 0x1234
    // wherever the image lies.
    saved_register_frame frame = frame_at(fake_image_start + 0x1234);
    EXPECT_THROW(handle_boot_page_fault(&frame, error_code), cpu_halted);

    char code_line[40];
    std::snprintf(code_line, sizeof(code_line), "%016llx", static_cast<unsigned long long>(error_code));
    EXPECT_EQ(std::string("Unexpected page-fault:\r\nError Code: ") + code_line +
                  "\r\nCR2: 0x0000000012345678"
                  "\r\nRIP relative to _head: 0x0000000000001234"
                  "\r\n\r\n\r\nStopping.\r\n\r\n\r\n -- System halted",
              uart.transmitted);
    EXPECT_FALSE(walk(0x12345678).mapped);
    EXPECT_EQ(1u, pages_used());  // the top table only
  }
}

TEST_F(PageFault, HaltsWhenThePoolIsUsedUp) {
  // The top table takes the only page, so the first lower table the handler asks for is not to be
  // had.
  use_pool(1);
  fake_cpu().cr2 = 0x7654321000;
  saved_register_frame frame = frame_at(0x1000000);
  EXPECT_THROW(handle_boot_page_fault(&frame, 0), cpu_halted);
  EXPECT_EQ("\r\n\r\nError: kernel_ident_mapping_init() failed\r\n\r\n\r\n -- System halted",
            uart.transmitted);
}

// --- Addresses beyond the tables' reach ---------------------------------------

struct reach_case {
  int levels;
  u64 start, end;
  bool mapped;
};

TEST_F(PageTables, RangesBeyondTheReachHaltNamingThemAndAliasNothing) {
  // The limit is 2^48 with 4 levels. Five levels could index up to 2^57, but an entry's address
  // field ends at bit 51, so there the limit is 2^52. The end is exclusive: a range that ends
  // exactly at the limit is mapped, and one byte more rejects the whole range. For the last case,
  // rounding the end up to 2 MiB would wrap to 0.
  const reach_case cases[] = {
      {4, 0xff07000000e00000, 0xff07000001000000, false},  // once aliased to level-2 slot 0
      {4, u64{1} << 48, (u64{1} << 48) + 2 * MiB, false},
      {4, (u64{1} << 48) - 2 * MiB, u64{1} << 48, true},   // the last 2 MiB it reaches
      {4, (u64{1} << 48) - 2 * MiB, (u64{1} << 48) + 1, false},
      {5, u64{1} << 48, (u64{1} << 48) + 2 * MiB, true},
      {5, u64{1} << 57, (u64{1} << 57) + 2 * MiB, false},
      // An entry holds physical bits up to 51: above 2^52 the address would
      // spill into the flag bits and map another one.
      {5, 0x00ffff0011e00000, 0x00ffff0012000000, false},
      {5, (u64{1} << 52) - 2 * MiB, u64{1} << 52, true},
      {5, u64{1} << 52, (u64{1} << 52) + 2 * MiB, false},
      {5, ~u64{0} - 0x7ff, ~u64{0}, false},                 // a command line at the very top
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.levels << " levels, 0x" << std::hex << c.start);
    use_pool(8, c.levels);
    uart.transmitted.clear();
    if (c.mapped) {
      ensure_identity_mapped(c.start, c.end);
      EXPECT_TRUE(walk(c.start).mapped);
      // translate ignores high address bits, so a successful walk alone would not rule out an
      // alias. The entry itself must hold the requested address.
      EXPECT_EQ(c.start, walk(c.start).leaf & address_bits);
      continue;
    }
    EXPECT_THROW(ensure_identity_mapped(c.start, c.end), cpu_halted);
    char range[64];
    std::snprintf(range, sizeof(range), "0x%016llx-0x%016llx", static_cast<unsigned long long>(c.start),
                  static_cast<unsigned long long>(c.end));
    EXPECT_EQ(std::string("Identity map: ") + range +
                  " lies beyond the page tables' reach\r\n"
                  "\r\n\r\nError: kernel_ident_mapping_init() failed\r\n\r\n\r\n -- System halted",
              uart.transmitted);
    // The range is refused before any table is allocated, so only the top table is in use and it
    // holds no entries.
    EXPECT_EQ(1u, pages_used());
    EXPECT_TRUE(table_entries(loader_data.identity_map_top_table).empty());
    // The same range given to the mapping function directly yields an error code. It is
    // ensure_identity_mapped that turns the error into a halt.
    EXPECT_EQ(error_bad_address, map(c.start, c.end));
  }
}

TEST_F(PageFault, FaultBeyondTheReachReportsAndHalts) {
  use_pool(8);
  fake_cpu().cr2 = 0xffff800000001000;  // canonical, but no identity-mapped address
  saved_register_frame frame = frame_at(fake_image_start + 0x10);
  EXPECT_THROW(handle_boot_page_fault(&frame, 0), cpu_halted);
  // Position 0 means that the console output begins with this report, whatever follows it.
  EXPECT_EQ(0u, uart.transmitted.find("Unexpected page-fault:\r\nError Code: 0000000000000000"
                                      "\r\nCR2: 0xffff800000001000"));
  EXPECT_TRUE(table_entries(loader_data.identity_map_top_table).empty());
}

// --- Page attributes -----------------------------------------------------------

TEST_F(PageTables, DecryptingOnePageSplitsItsLeafAndFlushesOnlyThatPage) {
  memory_encryption_mask = encryption_bit;
  use_pool(8);
  ASSERT_EQ(0, map(0x40200000, 0x40400000));
  const u64 used = loader_data.table_page_pool.pool_used;
  // Cleared so that the later comparison with the top table shows that CR3 was reloaded after the
  // change.
  fake_cpu().cr3 = 0;

  ASSERT_EQ(0, mark_page_decrypted(0x40212345));

  EXPECT_EQ(used + 4096, loader_data.table_page_pool.pool_used);
  const translation level2 = translate(loader_data.identity_map_top_table, 0x40200000);
  // The 2 MiB leaf is gone: the same address now ends at a level-1 entry, in the one table page
  // that the split took.
  EXPECT_EQ(1, level2.leaf_level);
  for (u64 i = 0; i < 512; ++i) {
    const u64 page = 0x40200000 + i * 4096;
    // 0x40212345 lies in page 0x12 of the leaf, and that page alone loses the encryption bit. The
    // other 511 entries keep the address, flags and encryption they had as part of the large page.
    const u64 expected = page | 0x163 | (i == 0x12 ? 0 : encryption_bit);
    ASSERT_EQ(expected, walk(page).leaf) << i;
  }
  EXPECT_EQ(1, fake_cpu().memory_fences);
  std::vector<u64> lines;
  // One page is 64 cache lines of 64 bytes, flushed from the page's start although the address
  // passed in was not aligned.
  for (u64 a = 0x40212000; a < 0x40213000; a += 64) lines.push_back(a);
  EXPECT_EQ(lines, fake_cpu().flushed_cache_lines);
  EXPECT_EQ(loader_data.identity_map_top_table, fake_cpu().cr3);

  // Encrypting it again needs no new page and flushes it again.
  ASSERT_EQ(0, mark_page_encrypted(0x40212000));
  EXPECT_EQ(0x40212000 | 0x163 | encryption_bit, walk(0x40212000).leaf);
  EXPECT_EQ(used + 4096, loader_data.table_page_pool.pool_used);
  EXPECT_EQ(128u, fake_cpu().flushed_cache_lines.size());

  // Removing a page touches neither the caches nor any other entry.
  ASSERT_EQ(0, mark_page_not_present(0x40213000));
  // Page 0x13 is no longer present, so a walk to it gives no slot. The table is reached through
  // its neighbour, whose slot lies 0x12 entries from the start.
  const u64* level1 = walk(0x40212000).leaf_slot - 0x12;
  EXPECT_EQ(0x40212000 | 0x163 | encryption_bit, level1[0x12]);
  EXPECT_EQ(0x40213000 | 0x162 | encryption_bit, level1[0x13]);
  EXPECT_EQ(0x40214000 | 0x163 | encryption_bit, level1[0x14]);
  EXPECT_EQ(128u, fake_cpu().flushed_cache_lines.size());
  EXPECT_EQ(2, fake_cpu().memory_fences);
}

struct attribute_case {
  std::string name;
  int levels;
  std::vector<std::pair<u64, u64>> mapped;  // ranges mapped first
  bool gib_leaves;
  u64 address;
  int expect;
};

// GoogleTest finds this through argument-dependent lookup and prints the case name in failure
// messages, not the raw bytes of the struct.
void PrintTo(const attribute_case& c, std::ostream* os) { *os << c.name; }

// An address can be mapped and still be refused: with 4 levels attributes change only below 512
// GiB, with 5 levels below 2^48. Inside that reach, a missing entry at any level or a 1 GiB leaf
// gives -22 too. Only a 2 MiB leaf is split, as the two cases that expect 0 show.
const attribute_case attribute_cases[] = {
    {"BeyondReachAt4Levels", 4, {{0, 2 * MiB}, {512 * GiB, 512 * GiB + 2 * MiB}}, false, 512 * GiB + 0x1000, -22},
    {"BeyondReachAt5Levels", 5, {{0, 2 * MiB}}, false, u64{1} << 48, -22},
    {"MissingLevel4EntryAt5Levels", 5, {{0, 2 * MiB}}, false, 512 * GiB, -22},
    {"MissingLevel3Entry", 4, {{0, 2 * MiB}}, false, GiB + 0x1000, -22},
    {"MissingLevel2Entry", 4, {{0, 2 * MiB}}, false, 4 * MiB, -22},
    {"OneGibLeaf", 4, {{GiB, 2 * GiB}}, true, GiB + 0x1000, -22},
    {"Above512GibAt5Levels", 5, {{512 * GiB, 512 * GiB + 2 * MiB}}, false, 512 * GiB + 0x1000, 0},
    {"InsideA2MibLeaf", 4, {{0, 2 * MiB}, {512 * GiB, 512 * GiB + 2 * MiB}}, false, 0x1000, 0},
};

class PageAttributes : public PageTables, public ::testing::WithParamInterface<attribute_case> {};

TEST_P(PageAttributes, ChangesOnlyPagesUnderTheLoadersLowerTables) {
  const attribute_case& c = GetParam();
  use_pool(16, c.levels);
  loader_data.boot_identity_map_params.allow_1g_leaves = c.gib_leaves;
  for (auto [start, end] : c.mapped) ASSERT_EQ(0, map(start, end));
  const auto before = pool->snapshot();
  // No table lies at 0, so the value tells the outcomes apart: success reloads CR3 with the top
  // table, and an error leaves it at 0.
  fake_cpu().cr3 = 0;

  EXPECT_EQ(c.expect, mark_page_not_present(c.address));

  if (c.expect == 0) {
    // The page's own 4 KiB entry lost its present bit; its neighbour kept it.
    const translation neighbour = walk(c.address + 0x1000);
    ASSERT_EQ(1, neighbour.leaf_level);
    EXPECT_EQ((c.address + 0x1000) | 0x163, neighbour.leaf);
    EXPECT_EQ(c.address | 0x162, neighbour.leaf_slot[-1]);
    EXPECT_EQ(loader_data.identity_map_top_table, fake_cpu().cr3);
  } else {
    EXPECT_EQ(before, pool->snapshot());
    EXPECT_EQ(0u, fake_cpu().cr3);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PageAttributes, ::testing::ValuesIn(attribute_cases),
                         [](const auto& info) { return info.param.name; });

TEST_F(PageTables, SplittingWithThePoolUsedUpReturnsMinus12) {
  // The three pages are the top, level-3 and level-2 tables of the mapping, which leaves none for
  // the level-1 table of a split.
  use_pool(3);
  ASSERT_EQ(0, map(0, 2 * MiB));
  const auto before = pool->snapshot();
  EXPECT_EQ(-12, mark_page_not_present(0x5000));
  // The 2 MiB leaf must survive the failed split, so the level-1 table has to be obtained before
  // the leaf is touched.
  EXPECT_EQ(before, pool->snapshot());
}

}  // namespace
