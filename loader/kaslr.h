// Choice of the kernel's physical region and virtual load address: what to
// keep clear, the command-line limits, where the free memory comes from, and
// the two random draws. The slot search itself is loader/kaslr_slots.h.
#pragma once

#include "types.h"

// The physical minimum is the default output address, capped here.
inline constexpr u64 kaslr_minimum_cap = 0x20000000;  // 512 MiB
// The virtual choice: 2 MiB steps from 16 MiB while the region ends within
// the first 1 GiB of the kernel's mapping area.
inline constexpr u64 kaslr_virtual_base = 0x1000000;
inline constexpr u64 kaslr_virtual_span = 0x3f000000;
inline constexpr u64 memory_limit_4level = u64{1} << 46;
inline constexpr u64 memory_limit_5level = u64{1} << 52;
inline constexpr u32 memmap_range_capacity = 4;

// May replace *output and *virt; leaves them as they are when the load
// address is not randomized. input is the running copy's compressed payload;
// *output holds the default output address, *virt 16 MiB; needed is the
// kernel region's size (a multiple of 2 MiB).
void pick_kaslr_load_addresses(u64 input, u64* output, u64 needed, u64* virt);

// The steps of the choice, for their tests. The parse reads the line at line
// (nonzero) through a heap copy and narrows loader_data.memory_limit, the memmap avoid
// entries and the 1 GiB pages to keep.
void parse_placement_options(u64 line);
// Feeds every usable region of the firmware's memory map (through the
// hand-off record) or else of the legacy map to the slot search.
void scan_usable_memory(u64 minimum, u64 needed);
