// The loader's bump heap in the image's zero-initialised data.
#pragma once

#include "types.h"

struct loader_heap {
  u64 heap_base;
  u64 heap_limit;
  u64 next_free;
  s32 live_allocations;
};

inline constexpr u64 loader_heap_bytes = 0x30000;

extern loader_heap boot_heap;

void* loader_heap_alloc(s32 size);
void loader_heap_release(void* block);
