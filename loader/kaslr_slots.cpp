#include "loader/kaslr_slots.h"

#include "boot_parameter_block.h"
#include "loader/acpi.h"
#include "loader/loader_state.h"
#include "physical_memory.h"

constinit phys_range avoid_table[avoid_table_entries] = {};
constinit slot_area slot_area_table[slot_area_capacity] = {};

namespace {

void store_slot_area(u64 start, u64 bytes, u64 needed) {
  if (loader_data.slot_area_count >= slot_area_capacity) return;
  const u64 count = (bytes - needed) / slot_bytes + 1;
  slot_area_table[loader_data.slot_area_count++] = {start, count};
  loader_data.total_slot_count += count;
}

// The avoided range that overlaps [start, end) with the lowest start: the
// avoid table first, then each extra-data record's own extent followed by
// the target of an indirect record. Only a strictly lower start replaces the
// current choice. False when nothing overlaps.
bool lowest_overlap(u64 start, u64 end, phys_range* found) {
  bool any = false;
  u64 found_end = 0;
  auto consider = [&](u64 s, u64 bytes) {
    const u64 e = saturated_add(s, bytes);
    if (s < end && start < e && (!any || s < found->start)) {
      any = true;
      found->start = s;
      found_end = e;
    }
  };
  for (const phys_range& r : avoid_table) consider(r.start, r.bytes);

  const auto* block = phys_to_pointer<const boot_parameter_block>(loader_data.boot_parameter_block_address);
  const auto consider_record = [&](u64 address, const extra_data_record& record) {
    consider(address, u64{sizeof(extra_data_record)} + record.body_length);
    // An indirect record too short for its target fields names no target.
    if (record.record_type == extra_type_indirect && record_body_covers<indirect_record>(record)) {
      const auto* indirect = phys_to_pointer<const indirect_record>(address);
      if (indirect->inner_type != indirect_inner_type_ignore)
        consider(indirect->target_address, indirect->target_length);
    }
    return false;
  };
  walk_extra_data_chain(block->header_copy.extra_data_head, consider_record);
  // The caller resumes at the overlap's end; keep it as a byte count so that
  // a range reaching the top stays representable.
  found->bytes = found_end - found->start;
  return any;
}

}  // namespace

void reset_slot_search() {
  for (phys_range& r : avoid_table) r = {0, 0};
  loader_data.memory_limit = 0;
  loader_data.gib_pages_to_keep = 0;
  loader_data.immovable_range_count = 0;
  for (slot_area& a : slot_area_table) a = {0, 0};
  loader_data.slot_area_count = 0;
  loader_data.total_slot_count = 0;
}

void record_slot_span(const phys_range* region, u64 needed) {
  const u64 start = region->start;
  const u64 end = start + region->bytes;
  const u64 k = loader_data.gib_pages_to_keep;
  // A start above the last GiB boundary has no whole GiB page after it.
  u64 first_gib = 0;
  const bool boundary_above = checked_align_up(start, gib_page_bytes, &first_gib);
  const u64 last_gib = align_down(end, gib_page_bytes);
  if (k == 0 || !boundary_above || first_gib >= last_gib) {
    store_slot_area(start, region->bytes, needed);
    return;
  }

  const u64 whole_pages = (last_gib - first_gib) / gib_page_bytes;
  if (start + needed <= first_gib) store_slot_area(start, first_gib - start, needed);
  const u64 skipped = k < whole_pages ? k : whole_pages;
  loader_data.gib_pages_to_keep = k - skipped;
  const u64 tail = first_gib + skipped * gib_page_bytes;
  if (tail + needed <= end) store_slot_area(tail, end - tail, needed);
}

void scan_region_for_slots(u64 start, u64 bytes, u64 minimum, u64 needed) {
  // A region whose end wraps is malformed: nothing in it is usable.
  u64 end = 0;
  if (!checked_add(start, bytes, &end)) return;
  if (end > loader_data.memory_limit) end = loader_data.memory_limit;
  if (start < minimum) start = minimum;
  if (loader_data.slot_area_count >= slot_area_capacity) return;

  for (;;) {
    // A start with no 2 MiB boundary left below the top holds no slot.
    if (start > end || !checked_align_up(start, slot_bytes, &start)) return;
    if (end < start || end - start < needed) return;

    phys_range overlap;
    if (!lowest_overlap(start, end, &overlap)) {
      const phys_range gap{start, end - start};
      record_slot_span(&gap, needed);
      return;
    }
    if (overlap.start >= start + needed) {
      const phys_range gap{start, overlap.start - start};
      record_slot_span(&gap, needed);
    }
    start = overlap.start + overlap.bytes;
    if (loader_data.slot_area_count > slot_area_capacity - 1) return;
  }
}

bool scan_region_within_immovable(const phys_range* region, u64 minimum, u64 needed) {
  if (loader_data.immovable_range_count == 0) {
    scan_region_for_slots(region->start, region->bytes, minimum, needed);
    return loader_data.slot_area_count == slot_area_capacity;
  }
  u64 region_end = 0;
  if (!checked_add(region->start, region->bytes, &region_end)) return false;
  const u32 count = loader_data.immovable_range_count < immovable_range_capacity
                        ? loader_data.immovable_range_count
                        : immovable_range_capacity;
  for (u32 i = 0; i < count; ++i) {
    const phys_range& range = immovable_range_table[i];
    const u64 range_end = saturated_add(range.start, range.bytes);
    if (!(range.start < region_end && region->start < range_end)) continue;
    const u64 start = range.start > region->start ? range.start : region->start;
    const u64 end = range_end < region_end ? range_end : region_end;
    scan_region_for_slots(start, end - start, minimum, needed);
    if (loader_data.slot_area_count == slot_area_capacity) return true;
  }
  return false;
}
