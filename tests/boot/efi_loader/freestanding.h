// The byte routines of the EFI test loader, a freestanding program: the two
// the compiler may call, unaligned reads and a string comparison.
#pragma once

#include "types.h"

extern "C" void* memcpy(void* d, const void* s, std::size_t n);
extern "C" void* memset(void* d, int v, std::size_t n);

// A T read from bytes that need not be aligned.
template <typename T>
T read(const u8* at) {
  T v;
  memcpy(&v, at, sizeof v);
  return v;
}

bool same(const char* a, const char* b);
