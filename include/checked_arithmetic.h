// Checked arithmetic for the readers of outside bytes (command lines, the
// block and its records, firmware tables, ELF files): a sum or product that
// does not fit in 64 bits, or a range that wraps, is reported instead of
// being used. Freestanding and constexpr, for the image, the test loader and
// the host tools alike.
#pragma once

#include "types.h"

// *sum = a + b; false (and *sum untouched) when it does not fit in 64 bits.
constexpr bool checked_add(u64 a, u64 b, u64* sum) {
  u64 result = 0;
  if (__builtin_add_overflow(a, b, &result)) return false;
  *sum = result;
  return true;
}

// *product = a x b; false (and *product untouched) when it does not fit.
constexpr bool checked_multiply(u64 a, u64 b, u64* product) {
  u64 result = 0;
  if (__builtin_mul_overflow(a, b, &result)) return false;
  *product = result;
  return true;
}

// *aligned = value rounded up to a multiple of alignment (a power of two);
// false (and *aligned untouched) when that does not fit in 64 bits.
constexpr bool checked_align_up(u64 value, u64 alignment, u64* aligned) {
  u64 sum = 0;
  if (!checked_add(value, alignment - 1, &sum)) return false;
  *aligned = sum & ~(alignment - 1);
  return true;
}

// a + b, or the top of the address space when that does not fit: the end of
// a range that reaches the top.
constexpr u64 saturated_add(u64 a, u64 b) {
  u64 sum = ~u64{0};
  checked_add(a, b, &sum);
  return sum;
}

// *end = base + count x size: the end of a table of count entries of size
// bytes; false when any step does not fit.
constexpr bool checked_table_end(u64 base, u64 count, u64 size, u64* end) {
  u64 bytes = 0;
  return checked_multiply(count, size, &bytes) && checked_add(base, bytes, end);
}

// [inner, inner + inner_bytes) lies inside [outer, outer + outer_bytes).
// False when either range wraps past the top of the address space. An empty
// inner range lies inside when its address does (its end included).
constexpr bool range_inside(u64 inner, u64 inner_bytes, u64 outer, u64 outer_bytes) {
  u64 inner_end = 0, outer_end = 0;
  if (!checked_add(inner, inner_bytes, &inner_end) || !checked_add(outer, outer_bytes, &outer_end))
    return false;
  return inner >= outer && inner_end <= outer_end;
}
