// Freestanding string and number routines.
#pragma once

#include "types.h"

extern "C" {
int string_compare(const char* a, const char* b);
// Yields exactly -1, 0 or 1, and 0 when n is 0.
int string_compare_bounded(const char* a, const char* b, u64 n);
u64 string_length(const char* s);
u64 string_length_bounded(const char* s, u64 max);
char* find_char(const char* s, int c);
char* find_substring(const char* haystack, const char* needle);
}

// The index-th unit of UTF-16 text, read byte by byte: firmware text may lie
// at an odd address (OptionalData after a path list of odd length).
inline u16 utf16_unit_at(const void* text, u64 index) {
  const u8* p = static_cast<const u8*>(text) + 2 * index;
  return u16(p[0] | p[1] << 8);
}

inline constexpr int error_invalid = -22;
inline constexpr int error_range = -34;

// The end pointer may be null; if no digit is read it receives the place where digits were
// expected.
u64 parse_unsigned_number(const char* s, char** end, u32 base);
s64 parse_signed_number(const char* s, char** end, u32 base);
// Writes the result only on success; one leading '+' and one trailing newline are accepted.
int parse_unsigned_checked(const char* s, u32 base, u64* result);
int parse_unsigned_checked_alias(const char* s, u32 base, u64* result);
