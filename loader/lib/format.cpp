#include "loader/lib/format.h"

#include "loader/lib/string.h"

namespace {

constexpr int int_max = 0x7fffffff;

enum : u32 {
  flag_zero_pad = 1u << 0,
  flag_signed = 1u << 1,
  flag_plus = 1u << 2,
  flag_space = 1u << 3,
  flag_left = 1u << 4,
  flag_small = 1u << 5,
  flag_special = 1u << 6,
};

enum class length_qualifier : u8 { none, hh, h, l, ll };

struct conversion {
  u32 flags;
  int width;      // 0 when absent
  int precision;  // -1 when absent
  length_qualifier qualifier;
};

// Where produced bytes go: only positions below size are stored, but pos
// counts every byte so the full length can be returned.
struct output {
  char* buffer;
  u64 size;
  u64 pos;
};

void put_byte(output& out, char c) {
  if (out.pos < out.size) out.buffer[out.pos] = c;
  ++out.pos;
}

void put_repeated(output& out, char c, s64 count) {
  if (count <= 0) return;
  u64 n = static_cast<u64>(count);
  for (u64 i = out.pos; i < out.size && i - out.pos < n; ++i) out.buffer[i] = c;
  out.pos += n;
}

void put_bytes(output& out, const char* s, u64 n) {
  for (u64 i = 0; i < n; ++i) put_byte(out, s[i]);
}

// One UTF-8 character of n bytes. A multi-byte character is stored only when
// it ends before the byte reserved for the NUL; otherwise a 0 takes its first
// position (when that is inside the buffer), so no partial character is left.
void put_utf8(output& out, u32 code_point, u32 n) {
  if (n == 1) {
    put_byte(out, static_cast<char>(code_point));
    return;
  }
  u32 continuation = n - 1;
  if (out.pos + n < out.size) {
    char* p = out.buffer + out.pos;
    p[0] = static_cast<char>(((0x780u >> continuation) & 0xff) | (code_point >> (6 * continuation)));
    for (u32 k = 1; k <= continuation; ++k)
      p[k] = static_cast<char>(0x80 | ((code_point >> (6 * (continuation - k))) & 0x3f));
  } else if (out.pos < out.size) {
    out.buffer[out.pos] = 0;
  }
  out.pos += n;
}

bool is_high_surrogate(u32 unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool is_low_surrogate(u32 unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

struct utf16_character {
  u32 code_point;
  u32 units;  // UTF-16 units consumed
  u32 bytes;  // UTF-8 bytes produced
};

// Decodes the character at unit at of s (not NUL); ill-formed units give
// U+FFFD. Units are read byte by byte: s may be odd.
utf16_character decode_utf16(const u16* s, u64 at) {
  u32 unit = utf16_unit_at(s, at);
  if (unit < 0x80) return {unit, 1, 1};
  if (unit < 0x800) return {unit, 1, 2};
  if (is_high_surrogate(unit)) {
    u32 next = utf16_unit_at(s, at + 1);
    if (is_low_surrogate(next)) return {0x10000 + ((unit - 0xd800) << 10) + (next - 0xdc00), 2, 4};
    return {0xfffd, 1, 3};
  }
  if (is_low_surrogate(unit)) return {0xfffd, 1, 3};
  return {unit, 1, 3};
}

void put_spaces_before(output& out, const conversion& c, s64 length) {
  if (!(c.flags & flag_left)) put_repeated(out, ' ', c.width - length);
}

void put_spaces_after(output& out, const conversion& c, s64 length) {
  if (c.flags & flag_left) put_repeated(out, ' ', c.width - length);
}

void put_byte_string(output& out, const conversion& c, const char* s, u64 length) {
  put_spaces_before(out, c, static_cast<s64>(length));
  put_bytes(out, s, length);
  put_spaces_after(out, c, static_cast<s64>(length));
}

// "(null)" in place of a missing string, or nothing when the precision is too
// short for the whole word.
void put_null_string(output& out, const conversion& c) {
  u64 length = (c.precision < 0 || c.precision >= 6) ? 6 : 0;
  put_byte_string(out, c, "(null)", length);
}

// UTF-16 to UTF-8; the precision limits the output bytes to whole characters.
void put_utf16_string(output& out, const conversion& c, const u16* s) {
  u64 limit = c.precision < 0 ? ~0ull : static_cast<u64>(c.precision);
  u64 bytes = 0;
  u64 units = 0;
  // Nothing past the precision is read: the text need not end in a NUL.
  while (bytes < limit && utf16_unit_at(s, units)) {
    utf16_character ch = decode_utf16(s, units);
    if (ch.bytes > limit - bytes) break;
    bytes += ch.bytes;
    units += ch.units;
  }
  put_spaces_before(out, c, static_cast<s64>(bytes));
  for (u64 i = 0; i < units;) {
    utf16_character ch = decode_utf16(s, i);
    put_utf8(out, ch.code_point, ch.bytes);
    i += ch.units;
  }
  put_spaces_after(out, c, static_cast<s64>(bytes));
}

// Decimal digits of a nonzero value ending at end, without division: the four
// 16-bit parts are folded into five 4-digit groups using
// 2^16 = 6*10^4 + 5536, 2^32 = 42*10^8 + 9496*10^4 + 7296 and
// 2^48 = 281*10^12 + 4749*10^8 + 7671*10^4 + 656. Every group sum stays
// below 1128869999, where put_low_four_digits is exact. Returns the first digit.
char* put_decimal_digits(char* end, u64 value) {
  u32 q0 = value & 0xffff;
  u32 q1 = (value >> 16) & 0xffff;
  u32 q2 = (value >> 32) & 0xffff;
  u32 q3 = static_cast<u32>(value >> 48);
  u32 carry = put_low_four_digits(end, q0 + 5536 * q1 + 7296 * q2 + 656 * q3);
  carry = put_low_four_digits(end - 4, carry + 6 * q1 + 9496 * q2 + 7671 * q3);
  carry = put_low_four_digits(end - 8, carry + 42 * q2 + 4749 * q3);
  carry = put_low_four_digits(end - 12, carry + 281 * q3);
  put_four_digits(end - 16, carry);
  char* start = end - 20;
  while (*start == '0') ++start;  // value is nonzero, so a digit stops it
  return start;
}

// Octal (shift 3) or hexadecimal (shift 4) digits ending at end; setting bit
// 0x20 of a digit character makes it lower case and leaves '0'-'9' alone.
char* put_shifted_digits(char* end, u64 value, u32 shift, char case_bit) {
  static constexpr char digits[] = "0123456789ABCDEF";
  u64 mask = (1u << shift) - 1;
  while (value) {
    *--end = static_cast<char>(digits[value & mask] | case_bit);
    value >>= shift;
  }
  return end;
}

void put_integer(output& out, const conversion& c, u64 magnitude, bool negative, u32 base) {
  char sign = 0;
  if (c.flags & flag_signed) {
    if (negative) sign = '-';
    else if (c.flags & flag_plus) sign = '+';
    else if (c.flags & flag_space) sign = ' ';
  }

  char digit_buffer[24];  // 22 octal digits of a 64-bit value at most
  char* end = digit_buffer + sizeof(digit_buffer);
  char* start = end;
  if (magnitude != 0) {
    if (base == 10) start = put_decimal_digits(end, magnitude);
    else start = put_shifted_digits(end, magnitude, base == 8 ? 3 : 4, (c.flags & flag_small) ? 0x20 : 0);
  }
  s64 digit_count = end - start;

  s64 precision = c.precision < 0 ? 1 : c.precision;
  if (precision < digit_count) precision = digit_count;
  s64 prefix = 0;
  if (c.flags & flag_special) {
    if (base == 8 && precision == digit_count) ++precision;
    else if (base == 16 && precision > 0) prefix = 2;
  }

  s64 rest = static_cast<s64>(c.width) - (sign ? 1 : 0) - prefix;
  if ((c.flags & flag_zero_pad) && rest > precision) precision = rest;
  rest -= precision;

  if (!(c.flags & flag_left)) put_repeated(out, ' ', rest);
  if (sign) put_byte(out, sign);
  if (prefix) {
    put_byte(out, '0');
    put_byte(out, (c.flags & flag_small) ? 'x' : 'X');
  }
  put_repeated(out, '0', precision - digit_count);
  put_bytes(out, start, static_cast<u64>(digit_count));
  if (c.flags & flag_left) put_repeated(out, ' ', rest);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void put_four_digits(char* end, u32 value) {
  for (int i = 0; i < 3; ++i) {
    u32 q = (value * 0xccd) >> 15;  // value / 10 for value below 16389
    *--end = static_cast<char>('0' + (value - 10 * q));
    value = q;
  }
  *--end = static_cast<char>('0' + value);
}

u32 put_low_four_digits(char* end, u32 value) {
  u32 q = static_cast<u32>((static_cast<u64>(value) * 0x346dc5d7) >> 43);  // value / 10000
  put_four_digits(end, value - 10000 * q);
  return q;
}

int parse_format_number_or_star(const char** position, va_list* args) {
  const char* p = *position;
  if (*p == '*') {
    *position = p + 1;
    return va_arg(*args, int);
  }
  // Accumulated unsigned and held at int_max, so a long digit run cannot overflow.
  u64 value = 0;
  while (is_digit(*p)) {
    value = value * 10 + static_cast<u64>(*p - '0');
    if (value > int_max) value = int_max;
    ++p;
  }
  *position = p;
  return static_cast<int>(value);
}

int format_to_buffer(char* buffer, u64 size, const char* format, va_list caller_args) {
  va_list args;
  va_copy(args, caller_args);
  output out{buffer, size, 0};
  const char* f = format;

  while (*f) {
    if (*f != '%') {
      put_byte(out, *f++);
      continue;
    }
    ++f;
    if (*f == '%') {
      put_byte(out, '%');
      ++f;
      continue;
    }

    conversion c{0, 0, -1, length_qualifier::none};
    for (;; ++f) {
      if (*f == '-') c.flags |= flag_left;
      else if (*f == '+') c.flags |= flag_plus;
      else if (*f == ' ') c.flags |= flag_space;
      else if (*f == '#') c.flags |= flag_special;
      else if (*f == '0') c.flags |= flag_zero_pad;
      else break;
    }

    int width = parse_format_number_or_star(&f, &args);
    if (width < 0) {
      // A negative '*' width asks for left-justification; -INT_MIN does not fit.
      c.flags |= flag_left;
      width = width == -int_max - 1 ? int_max : -width;
    }
    c.width = width;
    if (c.flags & flag_left) c.flags &= ~flag_zero_pad;

    if (*f == '.') {
      ++f;
      int precision = parse_format_number_or_star(&f, &args);
      c.precision = precision < 0 ? -1 : precision;
    }
    if (c.precision >= 0) c.flags &= ~flag_zero_pad;

    if (*f == 'h') {
      ++f;
      c.qualifier = length_qualifier::h;
      if (*f == 'h') {
        ++f;
        c.qualifier = length_qualifier::hh;
      }
    } else if (*f == 'l') {
      ++f;
      c.qualifier = length_qualifier::l;
      if (*f == 'l') {
        ++f;
        c.qualifier = length_qualifier::ll;
      }
    }
    bool wide_qualifier = c.qualifier == length_qualifier::l;
    bool long_qualifier = wide_qualifier || c.qualifier == length_qualifier::ll;

    char kind = *f;
    switch (kind) {
      case 'c':
        if (wide_qualifier) {
          u16 unit[2] = {static_cast<u16>(va_arg(args, int)), 0};
          conversion unlimited = c;
          unlimited.precision = -1;
          put_utf16_string(out, unlimited, unit);
        } else {
          char ch = static_cast<char>(va_arg(args, int));
          put_byte_string(out, c, &ch, 1);
        }
        break;

      case 's':
        if (wide_qualifier) {
          const u16* s = va_arg(args, const u16*);
          if (!s) put_null_string(out, c);
          else put_utf16_string(out, c, s);
        } else {
          const char* s = va_arg(args, const char*);
          if (!s) put_null_string(out, c);
          else put_byte_string(out, c, s, string_length_bounded(s, c.precision < 0 ? int_max : c.precision));
        }
        break;

      case 'p':
        c.flags |= flag_small;
        if (c.precision < 0) c.precision = 16;
        put_integer(out, c, va_arg(args, u64), false, 16);
        break;

      case 'd':
      case 'i': {
        c.flags |= flag_signed;
        c.flags &= ~flag_special;
        s64 value;
        if (long_qualifier) {
          value = va_arg(args, long long);
        } else {
          int raw = va_arg(args, int);
          if (c.qualifier == length_qualifier::hh) value = static_cast<s8>(raw);
          else if (c.qualifier == length_qualifier::h) value = static_cast<s16>(raw);
          else value = raw;
        }
        // The most negative value negates to itself as an unsigned magnitude.
        u64 magnitude = value < 0 ? 0 - static_cast<u64>(value) : static_cast<u64>(value);
        put_integer(out, c, magnitude, value < 0, 10);
        break;
      }

      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        u32 base = kind == 'o' ? 8 : kind == 'u' ? 10 : 16;
        if (kind == 'x') c.flags |= flag_small;
        if (kind == 'u') c.flags &= ~flag_special;
        u64 value;
        if (long_qualifier) {
          value = va_arg(args, unsigned long long);
        } else {
          unsigned raw = va_arg(args, unsigned);
          if (c.qualifier == length_qualifier::hh) value = static_cast<u8>(raw);
          else if (c.qualifier == length_qualifier::h) value = static_cast<u16>(raw);
          else value = raw;
        }
        put_integer(out, c, value, false, base);
        break;
      }

      default:
        // Unknown conversion (or the format ended inside one): stop here.
        goto done;
    }
    ++f;
  }

done:
  va_end(args);
  if (size > 0) buffer[out.pos < size - 1 ? out.pos : size - 1] = 0;
  // An int cannot carry more; the saturated value still reads as truncated.
  return out.pos > static_cast<u64>(int_max) ? int_max : static_cast<int>(out.pos);
}

int format_to_buffer_varargs(char* buffer, u64 size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = format_to_buffer(buffer, size, format, args);
  va_end(args);
  return length;
}
