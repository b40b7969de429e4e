/*
 * Supplies plain byte loops for copying, filling and comparing, which put no alignment demands on
 * their pointers.
 */
#include "freestanding.h"

extern "C" void* memcpy(void* d, const void* s, std::size_t n) {
  auto* dp = static_cast<u8*>(d);
  const auto* sp = static_cast<const u8*>(s);
  while (n--) *dp++ = *sp++;
  return d;
}
extern "C" void* memset(void* d, int v, std::size_t n) {
  auto* dp = static_cast<u8*>(d);
  while (n--) *dp++ = u8(v);
  return d;
}

// Comparing the characters where the loop stops makes a prefix unequal: "pe" and "pex" differ at
// the terminator.
bool same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}
