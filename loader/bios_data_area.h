// Words of the BIOS data area that the loader reads.
#pragma once

#include "loader/lib/memory.h"
#include "physical_memory.h"
#include "types.h"

inline constexpr u64 bda_ebda_segment = 0x40e;     // real-mode segment of the EBDA
inline constexpr u64 bda_base_memory_kib = 0x413;  // conventional memory in KiB

// Copied out, so that the compiler does not take the fixed low address for
// arithmetic on a null pointer.
inline u16 read_bios_data_word(u64 address) {
  u16 value = 0;
  move_bytes(&value, phys_to_pointer(address), sizeof(value));
  return value;
}
