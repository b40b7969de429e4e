#include "loader/paging_level.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fakes/fake_physical_memory.h"
#include "fakes/fake_processor.h"
#include "fakes/state_guard.h"
#include "loader/guest_hooks.h"
#include "loader/loader_state.h"
#include "physical_memory.h"

namespace {

constexpr u32 no5lvl_absent = 0, no5lvl_given = 1, no_command_line = 2;

struct alignas(4096) table_page {
  u64 entries[512];
};

class paging_level : public ::testing::Test {
 protected:
  loader_state_guard loader_reset;
  void SetUp() override {
    reset_fake_cpu();
    clear_low_memory_window();
    reset_loader_state();
    block = std::make_unique<boot_parameter_block>();
    std::memset(block.get(), 0, sizeof(*block));
    loader_data.boot_parameter_block_address = pointer_to_phys(block.get());
    set_command_line("console=ttyS0");
  }

  // A processor with the given largest basic leaf and leaf 7 ECX.
  static void set_processor(u32 max_leaf, bool la57_supported, bool la57_running) {
    fake_cpu().set_cpuid(0, {max_leaf, 0x756e6547, 0x6c65746e, 0x49656e69});
    fake_cpu().set_cpuid(7, {0, 0, la57_supported ? 1u << 16 : 0u, 0});
    fake_cpu().cr4 = 0x20 | (la57_running ? cr4_la57 : 0);
  }

  void set_command_line(const char* text) {
    // The line lives in low memory, where the block's 32-bit pointer reaches.
    std::strcpy(reinterpret_cast<char*>(low_memory_window() + 0x20000), text);
    block->header_copy.cmdline_address = 0x20000;
  }
  void set_option(u32 option) {
    if (option == no5lvl_given) set_command_line("quiet no5lvl");
    if (option == no_command_line) block->header_copy.cmdline_address = 0;
  }

  void set_bda(u16 base_kib, u16 ebda_segment) {
    std::memcpy(low_memory_window() + 0x413, &base_kib, 2);
    std::memcpy(low_memory_window() + 0x40e, &ebda_segment, 2);
  }
  void add_map_entry(u64 base, u64 length, u32 type) {
    block->legacy_memory_map[block->legacy_map_count++] = {base, length, type};
  }

  std::unique_ptr<boot_parameter_block> block;
};

// 5-level paging needs all three: no "no5lvl" (and a command line at all),
// a largest basic leaf above 6, and leaf 7 ECX bit 16.
TEST_F(paging_level, level_decision_table) {
  struct row {
    u32 max_leaf;
    bool la57_supported;
    u32 option;
    bool want;
  } rows[] = {
      {0xd, true, no5lvl_absent, true},    {0x7, true, no5lvl_absent, true},
      {0x6, true, no5lvl_absent, false},   {0xd, false, no5lvl_absent, false},
      {0xd, true, no5lvl_given, false},    {0xd, true, no_command_line, false},
      {0x6, false, no5lvl_given, false},
  };
  for (const row& r : rows) {
    for (bool running : {false, true}) {
      SetUp();
      set_processor(r.max_leaf, r.la57_supported, running);
      set_option(r.option);
      SCOPED_TRACE(testing::Message() << "max leaf " << r.max_leaf << " la57 " << r.la57_supported
                                      << " option " << r.option << " running 5-level " << running);
      EXPECT_EQ(five_level_paging_wanted(), r.want);

      alignas(4096) static table_page current_l5, current_l4, new_top;
      current_l5 = {};
      current_l5.entries[0] = pointer_to_phys(&current_l4) | 0x63;
      fake_cpu().cr3 = pointer_to_phys(running ? &current_l5 : &current_l4);
      set_bda(639, 0x9fc0);
      switch_paging_levels(block.get(), pointer_to_phys(&new_top));

      EXPECT_EQ(loader_paging.five_level_paging, r.want ? 1u : 0u);
      EXPECT_EQ(loader_paging.top_level_shift, r.want ? 48u : 39u);
      EXPECT_EQ(loader_paging.level4_entry_count, r.want ? 512u : 1u);
      bool switched = running != r.want;
      EXPECT_EQ(fake_cpu().paging_trampoline_calls.size(), switched ? 1u : 0u);
      EXPECT_EQ((fake_cpu().cr4 & cr4_la57) != 0, r.want);
      if (switched) {
        EXPECT_EQ(fake_cpu().cr3, pointer_to_phys(&new_top));
      }
    }
  }
}

TEST_F(paging_level, limit_from_bios_data_area_or_uefi_signature) {
  struct row {
    u32 signature;
    u16 base_kib, ebda_segment;
    u64 limit;
  } rows[] = {
      {0, 639, 0x9fc0, 0x9f000},   // EBDA at 0x9fc00, not below the base
      {0, 639, 0x9000, 0x90000},   // EBDA below the base memory wins
      {0, 639, 0x1000, 0x9f000},   // EBDA at 0x10000 is not above 0x20000: ignored
      {0, 639, 0x2000, 0x9f000},   // EBDA at exactly 0x20000: ignored
      {0, 100, 0x0000, 0x9f000},   // under 128 KiB of base memory: default
      {0, 700, 0x0000, 0x9f000},   // above 0x9f000: default
      {0, 512, 0x7f00, 0x7f000},   // 0x80000 base, EBDA at 0x7f000
      {0, 513, 0x0000, 0x80000},   // 0x80400 rounded down to 4 KiB
      {0, 513, 0x7fff, 0x7f000},   // EBDA at 0x7fff0 rounded down
      {handoff_signature_64, 100, 0x3000, 0x9f000},
      {handoff_signature_32, 100, 0x3000, 0x9f000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "base " << r.base_kib << " KiB, EBDA segment " << r.ebda_segment);
    block->firmware_handoff.loader_signature = r.signature;
    set_bda(r.base_kib, r.ebda_segment);
    EXPECT_EQ(low_memory_limit(block.get()), r.limit);
  }
}

struct map_entry {
  u64 base, length;
  u32 type;
};

TEST_F(paging_level, spot_is_the_top_of_the_last_usable_entry_below_the_limit) {
  struct row {
    const char* what;
    std::vector<map_entry> map;
    u64 spot;
  } rows[] = {
      {"usable [0x1000, 0x9fc00)", {{0x1000, 0x9ec00, 1}, {0xf0000, 0x10000, 2}, {0x100000, 1 << 30, 1}}, 0x9d000},
      {"empty map", {}, 0x9d000},
      {"entry ends below the limit, rounded down",
       {{0x0, 0x9fc00, 1}, {0x10000, 0x30800, 1}, {0x9f000, 0x1000, 2}}, 0x3e000},
      {"entries not of type 1 are skipped", {{0x0, 0x80000, 1}, {0x80000, 0x1f000, 3}}, 0x7e000},
      {"too small an entry falls back to a lower one", {{0x1000, 0x50000, 1}, {0x60000, 0x1fff, 1}}, 0x4f000},
      {"unaligned base: the spot must not start below it", {{0x10000, 0x20000, 1}, {0x50800, 0x2000, 1}}, 0x2e000},
      {"length reaching past 2^64 is cut at the limit", {{0x8000, ~u64{0}, 1}}, 0x9d000},
      {"nothing usable: below the limit", {{0x0, 0x9fc00, 2}}, 0x9d000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    block->legacy_map_count = 0;
    for (const map_entry& e : r.map) add_map_entry(e.base, e.length, e.type);
    EXPECT_EQ(find_low_memory_spot(block.get(), 0x9f000), r.spot);
  }
}

// An entry that ends below 0x2000 must not pass the "spot not below base"
// test by wrapping; the search goes on to an entry that fits.
TEST_F(paging_level, entries_ending_below_8_kib_never_give_a_spot) {
  struct row {
    std::vector<map_entry> map;
    u64 spot;
  } rows[] = {
      {{{0x0, 0x1000, 1}}, 0x9d000},
      {{{0x0, 0x1fff, 1}}, 0x9d000},
      {{{0x10000, 0x8000, 1}, {0x0, 0x1000, 1}}, 0x16000},
      {{{0x0, 0x2000, 1}}, 0x0},
  };
  for (const row& r : rows) {
    block->legacy_map_count = 0;
    for (const map_entry& e : r.map) add_map_entry(e.base, e.length, e.type);
    u64 spot = find_low_memory_spot(block.get(), 0x9f000);
    EXPECT_EQ(spot, r.spot);
    EXPECT_LE(spot + low_memory_spot_bytes, 0x9f000u);
  }
}

// A count above the map's 128 entries must not read past the block: the
// bytes after the map are not entries.
TEST_F(paging_level, map_count_above_capacity_is_clamped) {
  // A heap block of exactly its size, so ASan sees any read beyond it.
  auto* raw = static_cast<boot_parameter_block*>(std::calloc(1, sizeof(boot_parameter_block)));
  ASSERT_NE(raw, nullptr);
  for (u32 i = 0; i < legacy_map_capacity; ++i) raw->legacy_memory_map[i] = {0x100000, 0x1000, 2};
  raw->legacy_memory_map[127] = {0x20000, 0x10000, 1};
  // What follows the map, read as entries, would be a usable range.
  memory_map_entry fake_entry{0x40000, 0x10000, 1};
  std::memcpy(raw->reserved_cd0, &fake_entry, sizeof(fake_entry));
  for (u32 count : {129u, 200u, 255u}) {
    raw->legacy_map_count = static_cast<u8>(count);
    EXPECT_EQ(find_low_memory_spot(raw, 0x9f000), 0x2e000u) << count;
  }
  std::free(raw);
}

TEST_F(paging_level, switch_up_borrows_and_restores_low_memory) {
  set_processor(0xd, true, false);
  set_bda(639, 0x9fc0);
  add_map_entry(0x1000, 0x9ec00, 1);
  u8* window = low_memory_window();
  for (u64 i = 0x9c000; i < 0xa0000; ++i) window[i] = static_cast<u8>(i * 7 + 3);
  std::vector<u8> before(window, window + low_memory_window_bytes);

  alignas(4096) static table_page current_l4, new_top;
  current_l4.entries[0] = 0x1234567 | 0x63;
  u64 l4 = pointer_to_phys(&current_l4);
  fake_cpu().cr3 = l4 | 0x18;  // cache-control bits are not part of the address

  std::vector<u8> spot_at_call;
  fake_cpu().on_paging_trampoline = [&](u64 code, u64 table) {
    EXPECT_EQ(code, 0x9e000u);
    EXPECT_EQ(table, 0x9d000u);
    spot_at_call.assign(window + 0x9d000, window + 0x9f000);
  };
  switch_paging_levels(block.get(), pointer_to_phys(&new_top));

  ASSERT_EQ(spot_at_call.size(), 0x2000u);
  u64 table[512];
  std::memcpy(table, spot_at_call.data(), sizeof(table));
  EXPECT_EQ(table[0], l4 | 0x67);
  for (int i = 1; i < 512; ++i) ASSERT_EQ(table[i], 0u) << i;
  // The relocated blob: far-jump offset = copy address + 0x1d; the rest as is.
  const u8* copy = spot_at_call.data() + 0x1000;
  u32 target;
  std::memcpy(&target, copy + 0x60, 4);
  EXPECT_EQ(target, 0x9e000u + 0x1d);
  EXPECT_EQ(std::memcmp(copy, paging_trampoline_blob, 0x60), 0);
  EXPECT_EQ(std::memcmp(copy + 0x64, paging_trampoline_blob + 0x64, 0xa0 - 0x64), 0);
  for (u64 i = 0xa0; i < 0x1000; ++i) ASSERT_EQ(copy[i], 0) << i;

  EXPECT_EQ(std::memcmp(new_top.entries, table, sizeof(table)), 0);
  EXPECT_EQ(fake_cpu().cr3, pointer_to_phys(&new_top));
  EXPECT_NE(fake_cpu().cr4 & cr4_la57, 0u);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), window)) << "low memory not restored";
  EXPECT_EQ(loader_paging.five_level_paging, 1u);
}

TEST_F(paging_level, switch_down_copies_the_level4_table_under_entry_0) {
  set_processor(0xd, true, true);
  set_command_line("no5lvl");
  block->firmware_handoff.loader_signature = handoff_signature_64;
  add_map_entry(0x0, 0x60000, 1);
  add_map_entry(0x60000, 0x1000, 1);  // too small: the entry before it serves

  alignas(4096) static table_page current_l5, current_l4, new_top;
  for (int i = 0; i < 512; ++i) current_l4.entries[i] = (u64{0x40000000} * i) | 0x83;
  // Bits outside the address (NX, software bits, the encryption bit) and the
  // low 12 bits are cleared from entry 0 before it is followed.
  memory_encryption_mask = u64{1} << 51;
  u64 saved_address_mask = loader_paging.table_entry_address_mask;
  loader_paging.table_entry_address_mask = (u64{1} << 52) - 1;
  current_l5.entries[0] = pointer_to_phys(&current_l4) | 0x67 | (u64{1} << 63) | (u64{1} << 51) | (u64{1} << 58);
  current_l5.entries[1] = 0xdead000 | 0x67;
  fake_cpu().cr3 = pointer_to_phys(&current_l5) | (u64{1} << 51);

  switch_paging_levels(block.get(), pointer_to_phys(&new_top));
  memory_encryption_mask = 0;
  loader_paging.table_entry_address_mask = saved_address_mask;

  ASSERT_EQ(fake_cpu().paging_trampoline_calls.size(), 1u);
  EXPECT_EQ(fake_cpu().paging_trampoline_calls[0], (std::pair<u64, u64>{0x5f000, 0x5e000}));
  EXPECT_EQ(std::memcmp(new_top.entries, current_l4.entries, 4096), 0);
  EXPECT_EQ(fake_cpu().cr3, pointer_to_phys(&new_top));
  EXPECT_EQ(fake_cpu().cr4 & cr4_la57, 0u);
  EXPECT_EQ(loader_paging.five_level_paging, 0u);
  EXPECT_EQ(loader_paging.top_level_shift, 39u);
}

TEST_F(paging_level, already_at_the_wanted_level_touches_no_low_memory) {
  for (bool five : {false, true}) {
    SetUp();
    set_processor(0xd, five, five);
    u8* window = low_memory_window();
    for (u64 i = 0; i < low_memory_window_bytes; ++i) window[i] = static_cast<u8>(i);
    set_command_line("quiet");  // the line lives in low memory too
    std::vector<u8> before(window, window + low_memory_window_bytes);
    fake_cpu().cr3 = 0x5000;

    switch_paging_levels(block.get(), 0x7000);
    EXPECT_TRUE(fake_cpu().paging_trampoline_calls.empty());
    EXPECT_EQ(fake_cpu().cr3, 0x5000u);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), window));
    EXPECT_EQ(loader_paging.five_level_paging, five ? 1u : 0u);
    EXPECT_EQ(loader_paging.level4_entry_count, five ? 512u : 1u);
  }
}

TEST_F(paging_level, sanitizes_the_block_first_and_records_its_address) {
  set_processor(0xd, false, false);
  block->sanitize_sentinel = 0xff;
  block->reserved_0cc[0] = 0x5a;  // not a kept field
  block->header_copy.cmdline_address = 0x20000;
  switch_paging_levels(block.get(), 0);
  EXPECT_EQ(block->reserved_0cc[0], 0);
  EXPECT_EQ(block->header_copy.cmdline_address, 0x20000u);
  EXPECT_EQ(loader_data.boot_parameter_block_address, pointer_to_phys(block.get()));
}

// The blob's layout: the far jump at 0x5f (selector 0x10, offset 0x1d), the
// patch-offset word at 0x66, zero to 0xa0, and only that offset depends on
// the copy's address (the jump to 32-bit code is RIP-relative).
TEST(paging_trampoline_blob_layout, fields_and_offsets) {
  ASSERT_EQ(paging_trampoline_blob_end - paging_trampoline_blob, 0xa0);
  const u8* b = paging_trampoline_blob;
  u16 patch_offset;
  std::memcpy(&patch_offset, b + 0x66, 2);
  EXPECT_EQ(patch_offset, 0x60);
  EXPECT_EQ(b[0x5f], 0xea);  // far jump ptr16:32
  u32 offset;
  std::memcpy(&offset, b + 0x60, 4);
  EXPECT_EQ(offset, 0x1du);
  u16 selector;
  std::memcpy(&selector, b + 0x64, 2);
  EXPECT_EQ(selector, 0x10);
  for (int i = 0x68; i < 0xa0; ++i) EXPECT_EQ(b[i], 0) << i;
  // push $0x08; lea disp32(%rip),%rax; push %rax; lretq: the far return to
  // the 32-bit part at 0x2f, relative to the running copy.
  const u8 far_return[] = {0x6a, 0x08, 0x48, 0x8d, 0x05};
  EXPECT_EQ(std::memcmp(b + 0x11, far_return, sizeof(far_return)), 0);
  s32 displacement;
  std::memcpy(&displacement, b + 0x16, 4);
  EXPECT_EQ(0x1a + displacement, 0x2f);
  EXPECT_EQ(b[0x1b], 0x48);
  EXPECT_EQ(b[0x1c], 0xcb);
  EXPECT_EQ(b[0x2e], 0xc3);  // the return path ends in a near return
}

}  // namespace
