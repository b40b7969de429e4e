// The loader's bump heap in the image's zero-initialised data. Allocation
// only moves next_free forward; release only counts down and rewinds the
// whole heap when no block is live any more.
#pragma once

#include "types.h"

struct loader_heap {
  u64 heap_base;         // start of the region; 0 = not set up
  u64 heap_limit;        // exclusive end; 0 = no limit
  u64 next_free;         // next address to hand out; 0 = start at heap_base
  s32 live_allocations;  // allocations made and not yet released
};

inline constexpr u64 loader_heap_bytes = 0x30000;

// The heap's 192 KiB region, placed after the sanitizing scratch page.
extern u8 loader_heap_region[loader_heap_bytes];

// Gives the heap its region: heap_base at the region's start, heap_limit at
// its end.
void loader_heap_init();
// size bytes on an 8-byte boundary, contents not cleared; null for a
// negative size, when the block would end at or past the limit, or when the
// heap has no base yet.
void* loader_heap_alloc(s32 size);
// Records that one allocation is no longer live; the argument is not read.
void loader_heap_release(void* block);
