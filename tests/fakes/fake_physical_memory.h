// The simulated first megabyte for host tests: physical addresses below 1 MiB
// (BIOS data area, EBDA, text memory, 0xE0000-0xFFFFF) land in this window;
// any other address is taken as a host pointer.
#pragma once

#include "types.h"

inline constexpr u64 low_memory_window_bytes = 0x100000;

u8* low_memory_window();
void clear_low_memory_window();

// A bound on the translations host_phys_to_pointer makes, for tests of walks
// that must end: the translation after the next count ones throws
// phys_translation_bound_reached. A count of 0 lifts the bound.
struct phys_translation_bound_reached {};
void bound_phys_translations(u64 count);
