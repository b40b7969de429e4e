#include "fuzz/fuzz_memory.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sanitizer/asan_interface.h>

#include "physical_memory.h"

namespace {

// A host range whose simulated physical address is its own host address.
struct piece {
  std::uintptr_t start;
  u64 bytes;
};

// Addresses outside the window and the pieces read a zeroed page run that
// repeats every 64 KiB, with 64 KiB to spare behind it for longer reads.
constexpr u64 stand_in_period = 0x10000;

// Zeros behind the window, poisoned unless a target opens the window's end.
constexpr u64 window_slack = stand_in_period;

struct memory {
  std::vector<u8> window = std::vector<u8>(low_memory_window_bytes + window_slack);
  std::vector<u8> stand_in = std::vector<u8>(2 * stand_in_period);
  std::vector<piece> pieces;
  std::vector<std::unique_ptr<u8[]>> placed;
};

memory& the_memory() {
  static memory m;
  return m;
}

}  // namespace

u8* low_memory_window() { return the_memory().window.data(); }
void clear_low_memory_window() { std::memset(the_memory().window.data(), 0, low_memory_window_bytes); }

void fuzz_memory_reset() {
  memory& m = the_memory();
  m.pieces.clear();
  m.placed.clear();
  clear_low_memory_window();
  u8* slack = m.window.data() + low_memory_window_bytes;
  ASAN_UNPOISON_MEMORY_REGION(slack, window_slack);
  std::memset(slack, 0, window_slack);
  ASAN_POISON_MEMORY_REGION(slack, window_slack);
  std::memset(m.stand_in.data(), 0, m.stand_in.size());
}

void fuzz_memory_open_window_end() {
  ASAN_UNPOISON_MEMORY_REGION(the_memory().window.data() + low_memory_window_bytes, window_slack);
}

void fuzz_memory_register(const void* pointer, u64 bytes) {
  the_memory().pieces.push_back({reinterpret_cast<std::uintptr_t>(pointer), bytes});
}

u64 fuzz_memory_place(const void* bytes, u64 size) {
  memory& m = the_memory();
  // An empty block still gets one byte of its own, though it is registered with length 0.
  m.placed.emplace_back(new u8[size ? size : 1]);
  u8* copy = m.placed.back().get();
  if (size) std::memcpy(copy, bytes, size);
  fuzz_memory_register(copy, size);
  return reinterpret_cast<std::uintptr_t>(copy);
}

u8* fuzz_memory_pointer(u64 address) { return static_cast<u8*>(host_phys_to_pointer(address)); }

void* host_phys_to_pointer(u64 address) {
  memory& m = the_memory();
  for (const piece& p : m.pieces)
    // A piece's end address is included: a pointer one past it is valid to form.
    if (address >= p.start && address - p.start <= p.bytes) return reinterpret_cast<void*>(address);
  if (address < low_memory_window_bytes) return m.window.data() + address;
  // Only the low 16 bits count: 0x123456789 reads at offset 0x6789.
  return m.stand_in.data() + address % stand_in_period;
}

u64 host_pointer_to_phys(const void* pointer) {
  const auto p = reinterpret_cast<std::uintptr_t>(pointer);
  const auto base = reinterpret_cast<std::uintptr_t>(the_memory().window.data());
  // Undoes the window mapping; other pointers stand for themselves, as pieces do.
  if (p >= base && p < base + low_memory_window_bytes) return p - base;
  return p;
}

void fuzz_property_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, condition);
  std::abort();
}
