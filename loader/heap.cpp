#include "loader/heap.h"

#include "physical_memory.h"

constinit loader_heap boot_heap = {};

constinit u8 loader_heap_region[loader_heap_bytes]
    __attribute__((section(".bss.loader_heap"), aligned(4096))) = {};

void loader_heap_init() {
  boot_heap.heap_base = pointer_to_phys(loader_heap_region);
  boot_heap.heap_limit = boot_heap.heap_base + loader_heap_bytes;
}

void* loader_heap_alloc(s32 size) {
  if (size < 0) return nullptr;
  u64 start = boot_heap.next_free != 0 ? boot_heap.next_free : boot_heap.heap_base;
  // A heap that was never given its region would hand out address 0.
  if (start == 0) return nullptr;
  start = align_up(start, 8);
  boot_heap.next_free = start + static_cast<u64>(size);
  // A failed allocation stays consumed: the heap remains exhausted until
  // the live blocks are released and it rewinds.
  if (boot_heap.heap_limit != 0 && boot_heap.next_free >= boot_heap.heap_limit) return nullptr;
  ++boot_heap.live_allocations;
  return phys_to_pointer<void>(start);
}

void loader_heap_release(void*) {
  if (--boot_heap.live_allocations == 0) boot_heap.next_free = boot_heap.heap_base;
}
