/*
 * Translates between physical addresses and host pointers by comparing them with one static buffer
 * that stands for low memory.
 */
#include "fakes/fake_physical_memory.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "physical_memory.h"

namespace {
std::vector<u8>& window() {
  // Built on first use, so static initialisers elsewhere can call this in any order; the size
  // stays fixed, so pointers into it remain valid.
  static std::vector<u8> memory(low_memory_window_bytes);
  return memory;
}
}  // namespace

u8* low_memory_window() { return window().data(); }
void clear_low_memory_window() { std::memset(window().data(), 0, window().size()); }

void* host_phys_to_pointer(u64 address) {
  if (address < low_memory_window_bytes) return window().data() + address;
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
}

u64 host_pointer_to_phys(const void* pointer) {
  auto p = reinterpret_cast<std::uintptr_t>(pointer);
  auto base = reinterpret_cast<std::uintptr_t>(window().data());
  if (p >= base && p < base + low_memory_window_bytes) return p - base;
  return p;
}
