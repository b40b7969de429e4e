// The slot search under the kernel's random placement: every 2 MiB-aligned
// position of a free memory region at which the kernel's region fits, away
// from the avoided ranges, recorded as runs (slot areas) to draw from.
#pragma once

#include "checked_arithmetic.h"
#include "phys_range.h"
#include "types.h"

inline constexpr u64 slot_bytes = 0x200000;     // 2 MiB granularity
inline constexpr u64 gib_page_bytes = 0x40000000;  // 1 GiB huge pages

// The avoided ranges, in this fixed order (ties in the overlap search go to
// the earlier entry); unused entries stay {0, 0}.
enum : u32 {
  avoid_reserved_buffer = 0,
  avoid_initrd = 1,
  avoid_command_line = 2,
  avoid_boot_parameters = 3,
  avoid_first_memmap = 4,
  avoid_table_entries = 8,
};
extern phys_range avoid_table[avoid_table_entries];

// Positions area_start + i x 2 MiB, 0 <= i < slot_count.
struct slot_area {
  u64 area_start;
  u64 slot_count;
};
static_assert(sizeof(slot_area) == 16);
CHECK_FIELD(slot_area, area_start, 0, 8);
CHECK_FIELD(slot_area, slot_count, 8, 8);

inline constexpr u32 slot_area_capacity = 100;
extern slot_area slot_area_table[slot_area_capacity];

// Feeds one free region to the search, only its intersections with the
// immovable ranges when there are any. True once the area table is full.
bool scan_region_within_immovable(const phys_range* region, u64 minimum, u64 needed);
// Clips the region to [minimum, loader_data.memory_limit] and records every gap between
// avoided ranges that holds needed bytes. A region whose end wraps is empty.
void scan_region_for_slots(u64 start, u64 bytes, u64 minimum, u64 needed);
// Stores a gap (2 MiB-aligned start, at least needed bytes) as at most two
// areas, leaving loader_data.gib_pages_to_keep whole 1 GiB pages free.
void record_slot_span(const phys_range* region, u64 needed);

// Empties every table above and sets loader_data.memory_limit to 0.
void reset_slot_search();
