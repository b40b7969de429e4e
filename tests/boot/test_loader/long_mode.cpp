#include "long_mode.h"

#include "console.h"
#include "loader.h"
#include "loader/image_layout.h"

using namespace test_loader;

namespace {

constexpr u32 table_pool_pages = 512;  // maps up to 1 GiB in 4 KiB pages
alignas(4096) u64 table_pages[table_pool_pages][512];

// The paging-level step of the image switches when the level it wants (5 when
// the processor has LA57 with a largest basic leaf above 6 and the command
// line exists without "no5lvl") differs from the level it runs at.
bool image_will_switch_levels(const scenario& s, const processor& cpu) {
  const bool wants_five = cpu.la57 && cpu.max_basic_leaf > 6 && s.has_cmdline &&
                          !has_word(s.cmdline, s.cmdline_length, "no5lvl");
  return wants_five != (s.levels == 5);
}

void map_or_fail(table_pool& pool, u64 top, int levels, u64 start, u64 end, const char* what) {
  if (start == end) return;
  if (!map_identity(pool, top, levels, start, end))
    fail_range("out of page-table pages while mapping", start, end, what, 0, 0);
  say("loader: mapped");
  say_pair("start", start);
  say_pair("end", end);
  say(" (");
  say(what);
  say(")\n");
}

}  // namespace

[[noreturn]] void enter_long_mode(const scenario& s, const processor& cpu, const memory_plan& plan,
                                  const long_mode_handoff& h) {
  if (!cpu.long_mode) fail("the processor has no long mode: the 64-bit entry cannot be reached");
  if (s.levels == 5 && !cpu.la57)
    fail("5-level paging asked for, but the processor has no LA57 (CPUID 7.0:ECX bit 16)");
  table_pool pool{table_pages, table_pool_pages, 0};
  const u64 top = take_table_page(pool);
  map_or_fail(pool, top, s.levels, plan.load, plan.busy_end, "image and its buffer");
  map_or_fail(pool, top, s.levels, h.block, u64(h.block) + 4096, "boot parameter block");
  map_or_fail(pool, top, s.levels, h.cmdline, h.cmdline_end, "command line");
  map_or_fail(pool, top, s.levels, h.tsc_record, h.tsc_record_end, "extra-data record");
  map_or_fail(pool, top, s.levels, h.initrd, h.initrd_end, "initrd");
  map_or_fail(pool, top, s.levels, address_of(handoff_page_start), address_of(handoff_page_end),
              "loader's hand-off page");
  // With 5-level tables the image reads the inherited top table (the level-4
  // table under its entry 0) through the identity map, so the loader maps its
  // table pages then; at 4 levels they stay unmapped, which the image copes with.
  const bool tables = s.map_tables < 0 ? s.levels == 5 : s.map_tables == 1;
  if (tables)
    map_or_fail(pool, top, s.levels, address_of(table_pages),
                address_of(table_pages) + sizeof table_pages, "loader's page tables");
  const bool low = s.low_map < 0 ? image_will_switch_levels(s, cpu) : s.low_map == 1;
  if (low) map_or_fail(pool, top, s.levels, 0, 0x100000, "memory below 1 MiB");
  const u64 cr4 = cr4_pae | (s.levels == 5 ? cr4_la57 : 0) | s.extra_cr4;
  say("loader: entering the 64-bit entry");
  say_pair("cr4", cr4);
  say_number("table_pages", pool.used);
  say("\n");
  enter_entry64(u32(top), u32(cr4), u32(s.load_address) + entry64_image_offset, h.block, h.tsc_slot,
                s.set_df);
}
