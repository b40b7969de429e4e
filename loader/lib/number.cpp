// Number parsing: the lenient parser (wraps, never fails) and the strict one
// (0, -22 or -34).
#include "loader/lib/string.h"

namespace {

// Worth of a digit, or a worth no base admits for a byte that is no digit.
constexpr u32 not_a_digit = ~0u;

u32 digit_worth(char c) {
  if (c >= '0' && c <= '9') return static_cast<u32>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<u32>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<u32>(c - 'A' + 10);
  return not_a_digit;
}

bool is_hex_prefix(const char* s) { return s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

// Settles the base and skips a "0x" prefix: base 0 picks 16 for "0x" with a
// hexadecimal digit behind it, 8 for any other leading '0' (which stays a
// digit), else 10; base 16 skips "0x" whatever follows it.
const char* settle_base(const char* s, u32* base) {
  if (*base == 0) {
    if (is_hex_prefix(s) && digit_worth(s[2]) < 16) {
      *base = 16;
      return s + 2;
    }
    *base = s[0] == '0' ? 8 : 10;
    return s;
  }
  if (*base == 16 && is_hex_prefix(s)) return s + 2;
  return s;
}

}  // namespace

u64 parse_unsigned_number(const char* s, char** end, u32 base) {
  s = settle_base(s, &base);
  u64 value = 0;
  for (u32 worth; (worth = digit_worth(*s)) < base; ++s) value = value * base + worth;
  if (end) *end = const_cast<char*>(s);
  return value;
}

s64 parse_signed_number(const char* s, char** end, u32 base) {
  if (*s == '-') return static_cast<s64>(0 - parse_unsigned_number(s + 1, end, base));
  return static_cast<s64>(parse_unsigned_number(s, end, base));
}

int parse_unsigned_checked(const char* s, u32 base, u64* result) {
  if (*s == '+') ++s;
  s = settle_base(s, &base);
  constexpr u64 untested_limit = (u64{1} << 60) - 1;
  u64 value = 0;
  bool out_of_range = false;
  const char* digits = s;
  for (u32 worth; (worth = digit_worth(*s)) < base; ++s) {
    // Below 2^60 a digit of base 16 or less cannot overflow; otherwise test.
    if ((value > untested_limit || base > 16) && value > (~u64{0} - worth) / base)
      out_of_range = true;
    value = value * base + worth;
  }
  if (out_of_range) return error_range;
  if (s == digits) return error_invalid;
  if (*s == '\n') ++s;
  if (*s != 0) return error_invalid;
  *result = value;
  return 0;
}

int parse_unsigned_checked_alias(const char* s, u32 base, u64* result) {
  return parse_unsigned_checked(s, base, result);
}
