// The paging-level step of the 64-bit entry: chooses 4-level or 5-level
// paging, records the geometry for the page-table code, and switches the
// processor when it runs at the other level, through the trampoline blob
// copied below 1 MiB.
#pragma once

#include "boot_parameter_block.h"
#include "loader/page_tables.h"  // the paging geometry, defined by this step
#include "types.h"

// The trampoline code, position-dependent only in the u32 at
// trampoline_patch_offset (loader/paging_trampoline.S).
extern "C" const u8 paging_trampoline_blob[];
extern "C" const u8 paging_trampoline_blob_end[];
inline constexpr u32 paging_trampoline_blob_bytes = 0xa0;
// Blob offset of the u16 that holds the offset of the u32 to relocate.
inline constexpr u32 trampoline_patch_offset_field = 0x66;

// The 8 KiB spot below 1 MiB: the new top-level table, then the trampoline.
inline constexpr u64 low_memory_spot_bytes = 0x2000;
inline constexpr u64 low_memory_default_limit = 0x9f000;

// True when 5-level paging is to be used: no "no5lvl" word (and a command
// line at all), a largest basic CPUID leaf above 6 and leaf 7 ECX bit 16.
bool five_level_paging_wanted();
// The end of conventional memory the spot may use: 0x9f000 on a UEFI boot,
// else from the BIOS data area's base-memory size and EBDA segment.
u64 low_memory_limit(const boot_parameter_block* block);
// The highest 4 KiB-aligned 8 KiB of usable memory below limit, from the
// last suitable entry of the legacy memory map; limit - 8 KiB if none.
u64 find_low_memory_spot(const boot_parameter_block* block, u64 limit);

// Called by the 64-bit entry, identity-mapped with interrupts disabled and the
// loader's GDT loaded. new_top_page receives the new top-level table when the
// level changes.
extern "C" void switch_paging_levels(boot_parameter_block* block, u64 new_top_page);
