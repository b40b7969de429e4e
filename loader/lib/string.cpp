/*
 * Byte-wise routines over NUL-terminated strings; only the two bounded ones also stop at a count.
 * The substring search measures both strings first, then tests each possible start with the byte
 * comparison from memory.h.
 */
#include "loader/lib/string.h"

#include "loader/lib/memory.h"

extern "C" {

int string_compare(const char* a, const char* b) {
  for (;; ++a, ++b) {
    u8 x = static_cast<u8>(*a);
    u8 y = static_cast<u8>(*b);
    // Unsigned bytes make 0x80 sort above 0x7f; the result is their difference, not just a sign.
    if (x != y) return x - y;
    if (x == 0) return 0;
  }
}

int string_compare_bounded(const char* a, const char* b, u64 n) {
  for (u64 i = 0; i < n; ++i) {
    u8 x = static_cast<u8>(a[i]);
    u8 y = static_cast<u8>(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
  return 0;
}

u64 string_length(const char* s) {
  u64 n = 0;
  while (s[n] != 0) ++n;
  return n;
}

u64 string_length_bounded(const char* s, u64 max) {
  u64 n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

// The comparison comes before the end test, so c = 0 finds the terminating NUL.
char* find_char(const char* s, int c) {
  for (;; ++s) {
    if (*s == static_cast<char>(c)) return const_cast<char*>(s);
    if (*s == 0) return nullptr;
  }
}

char* find_substring(const char* haystack, const char* needle) {
  u64 k = string_length(needle);
  if (k == 0) return const_cast<char*>(haystack);
  u64 h = string_length(haystack);
  // Both lengths are unsigned, so without this test h - k would wrap and the loop would read past
  // the haystack.
  if (h < k) return nullptr;
  for (u64 p = 0; p <= h - k; ++p)
    if (bytes_differ(haystack + p, needle, k) == 0) return const_cast<char*>(haystack + p);
  return nullptr;
}

}  // extern "C"
