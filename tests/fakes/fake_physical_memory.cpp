/*
 * Backs physical addresses below 1 MiB with a host buffer and takes higher ones as host pointers,
 * translating both ways, with an optional countdown that stops a runaway walk.
 */
#include "fakes/fake_physical_memory.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "physical_memory.h"

namespace {
std::vector<u8>& window() {
  // Built on first use, so static initialisers elsewhere can rely on it; never resized, so
  // pointers into it stay valid.
  static std::vector<u8> memory(low_memory_window_bytes);
  return memory;
}
bool translations_bounded = false;
u64 translations_left = 0;
}  // namespace

u8* low_memory_window() { return window().data(); }
void clear_low_memory_window() { std::memset(window().data(), 0, window().size()); }

void bound_phys_translations(u64 count) {
  translations_bounded = count != 0;
  translations_left = count;
}

void* host_phys_to_pointer(u64 address) {
  // After a count of 2, two calls succeed and the third throws, lifting the bound first so that
  // later translations work again.
  if (translations_bounded && translations_left-- == 0) {
    translations_bounded = false;
    throw phys_translation_bound_reached{};
  }
  if (address < low_memory_window_bytes) return window().data() + address;
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
}

u64 host_pointer_to_phys(const void* pointer) {
  auto p = reinterpret_cast<std::uintptr_t>(pointer);
  auto base = reinterpret_cast<std::uintptr_t>(window().data());
  if (p >= base && p < base + low_memory_window_bytes) return p - base;
  return p;
}
