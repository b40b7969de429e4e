// The simulated first megabyte for host tests: physical addresses below 1 MiB
// (BIOS data area, EBDA, text memory, 0xE0000-0xFFFFF) land in this window;
// any other address is taken as a host pointer.
#pragma once

#include "types.h"

inline constexpr u64 low_memory_window_bytes = 0x100000;

u8* low_memory_window();
void clear_low_memory_window();
