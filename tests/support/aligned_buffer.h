// Host memory standing in for a kernel's region: on a 2 MiB boundary, as the
// loader places kernels, and filled with `untouched` so that a test sees
// every byte that was written.
#pragma once

#include <cstdlib>
#include <cstring>

#include "physical_memory.h"
#include "types.h"

struct aligned_buffer {
  static constexpr u8 untouched = 0xa5;
  static constexpr u64 alignment = 0x200000;

  explicit aligned_buffer(u64 bytes) : size(bytes) {
    // aligned_alloc takes only whole multiples of the alignment.
    data = static_cast<u8*>(std::aligned_alloc(alignment, align_up(bytes, alignment)));
    std::memset(data, untouched, size);
  }
  ~aligned_buffer() { std::free(data); }
  aligned_buffer(const aligned_buffer&) = delete;
  aligned_buffer& operator=(const aligned_buffer&) = delete;

  u64 address() const { return pointer_to_phys(data); }
  bool untouched_throughout() const {
    for (u64 i = 0; i < size; ++i)
      if (data[i] != untouched) return false;
    return true;
  }

  u8* data;
  u64 size;
};
