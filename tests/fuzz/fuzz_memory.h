// Physical memory for the fuzz targets. The first MiB is a window of exactly
// that size (so a read past 1 MiB from a low address is an ASan finding,
// unless the target opens the window's end);
// memory a target hands to the code under test (records, tables, maps) is
// registered and taken one to one, each piece allocated to its exact size;
// every other address, such as one a fuzzed field names, reads from a zeroed
// stand-in, so that a wild address is harmless instead of a host crash.
#pragma once

#include <cstddef>
#include <vector>

#include "fakes/fake_physical_memory.h"
#include "types.h"

// Forgets every registered piece, frees the ones placed, clears the window
// and closes its end.
void fuzz_memory_reset();
// Until the next reset, memory goes on past the window: a read that starts
// below 1 MiB and runs past it sees zeros there (for targets whose tables may
// lie at any address, where 1 MiB is no boundary).
void fuzz_memory_open_window_end();
// Takes [pointer, pointer + bytes) one to one until the next reset.
void fuzz_memory_register(const void* pointer, u64 bytes);
// A heap copy of exactly bytes bytes (at least one allocated), registered;
// returns its physical address. Freed at the next reset.
u64 fuzz_memory_place(const void* bytes, u64 size);
u8* fuzz_memory_pointer(u64 address);

// Reads little-endian values from the fuzzer's bytes, zero past their end.
struct fuzz_input {
  const u8* data;
  std::size_t size;
  std::size_t at = 0;

  std::size_t remaining() const { return size - at; }
  template <typename T>
  T take() {
    T value{};
    u8* out = reinterpret_cast<u8*>(&value);
    for (std::size_t i = 0; i < sizeof(T) && at < size; ++i) out[i] = data[at++];
    return value;
  }
  // Up to n bytes (fewer at the end).
  std::vector<u8> take_bytes(std::size_t n) {
    if (n > remaining()) n = remaining();
    std::vector<u8> bytes(data + at, data + at + n);
    at += n;
    return bytes;
  }
  std::vector<u8> rest() { return take_bytes(remaining()); }
};

// Aborts with the condition's text: a broken property is a finding.
#define FUZZ_ASSERT(condition)                                                        \
  do {                                                                                \
    if (!(condition)) fuzz_property_failed(#condition, __FILE__, __LINE__);           \
  } while (0)
[[noreturn]] void fuzz_property_failed(const char* condition, const char* file, int line);
