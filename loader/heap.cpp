#include "loader/heap.h"

#include "loader/loader_state.h"
#include "physical_memory.h"

constinit u8 loader_heap_region[loader_heap_bytes]
    __attribute__((section(".bss.loader_heap"), aligned(4096))) = {};

void loader_heap_init() {
  loader_heap& heap = loader_data.boot_heap;
  heap.heap_base = pointer_to_phys(loader_heap_region);
  heap.heap_limit = heap.heap_base + loader_heap_bytes;
}

void* loader_heap_alloc(s32 size) {
  if (size < 0) return nullptr;
  loader_heap& heap = loader_data.boot_heap;
  u64 start = heap.next_free != 0 ? heap.next_free : heap.heap_base;
  // A heap that was never given its region would hand out address 0.
  if (start == 0) return nullptr;
  start = align_up(start, 8);
  heap.next_free = start + static_cast<u64>(size);
  // A failed allocation stays consumed: the heap remains exhausted until
  // the live blocks are released and it rewinds.
  if (heap.heap_limit != 0 && heap.next_free >= heap.heap_limit) return nullptr;
  ++heap.live_allocations;
  return phys_to_pointer<void>(start);
}

void loader_heap_release(void*) {
  loader_heap& heap = loader_data.boot_heap;
  if (--heap.live_allocations == 0) heap.next_free = heap.heap_base;
}
