// The setup's formatted print: 32-bit integers at most (h = 16 bits, l and L
// = 32 bits), %c %s %p %n %o %x %X %d %i %u %%, any other conversion printed
// as '%' and the character. Every write goes through one sink with a bound,
// so print_formatted can never run past its buffer.
#include "realmode-setup/setup.h"

namespace {

// Expands a format string one character at a time into a sink that counts everything but stores
// only what fits. format_into parses flags, width, precision and qualifier in that order, then
// takes the argument and sends integers to put_number. The public functions differ in the buffer
// and bound they supply; print_formatted uses the shared setup_data.print_buffer and then writes
// it to the console. Returned lengths are those of the full text, even when it was cut.
constexpr int unbounded = 0x7fffffff;

struct sink {
  char* buf;
  int size;   // at most size - 1 characters are stored, then a NUL
  int count;  // characters formatted, stored or not
  void put(char c) {
    // One place is kept for the NUL: with size 4, "hello" stores "hel", finish puts the NUL at
    // index 3, and count is 5.
    if (count < size - 1) buf[count] = c;
    ++count;
  }
  void finish() {
    if (size > 0) buf[count < size - 1 ? count : size - 1] = 0;
  }
};

// The width is first reduced by sign, prefix and digits; what remains is spent in one of three
// places: spaces before the sign, zeros after the sign and prefix, or spaces after the digits. For
// -42, %5d gives two spaces and -42, while %05d gives -0042.
void put_number(sink& out, u32 value, int base, int width, int precision, u32 flags) {
  static constexpr char digits_table[] = "0123456789ABCDEF";
  if (flags & left_justify) flags &= ~u32{zero_pad};
  const char pad = (flags & zero_pad) ? '0' : ' ';
  char sign = 0;
  if (flags & sign_flag) {
    if (static_cast<s32>(value) < 0) {
      sign = '-';
      // Unsigned negation also holds for the most negative value: 0x80000000 stays 0x80000000 and
      // prints as 2147483648 after the sign.
      value = 0u - value;
    } else if (flags & plus_flag) {
      sign = '+';
    } else if (flags & space_flag) {
      sign = ' ';
    }
    if (sign) --width;
  }
  if (flags & alternate_form) {
    if (base == 16) width -= 2;
    else if (base == 8) width -= 1;
  }
  // Digits are collected lowest first. The longest case is octal, where 0xffffffff takes 11
  // digits.
  char digits[12];
  int n = 0;
  // Setting bit 0x20 turns A-F into a-f and leaves 0-9 unchanged, as their codes already contain
  // it.
  const char case_bit = (flags & lower_case) ? 0x20 : 0;
  if (value == 0) {
    digits[n++] = '0';
  } else {
    while (value != 0) {
      digits[n++] = static_cast<char>(digits_table[value % static_cast<u32>(base)] | case_bit);
      value /= static_cast<u32>(base);
    }
  }
  if (precision < n) precision = n;
  width -= precision;
  if (!(flags & (zero_pad | left_justify)))
    while (width-- > 0) out.put(' ');
  if (sign) out.put(sign);
  if (flags & alternate_form) {
    if (base == 8) {
      out.put('0');
    } else if (base == 16) {
      out.put('0');
      out.put(static_cast<char>('X' | case_bit));
    }
  }
  if (!(flags & left_justify))
    while (width-- > 0) out.put(pad);
  for (int i = n; i < precision; ++i) out.put('0');
  while (n-- > 0) out.put(digits[n]);
  while (width-- > 0) out.put(' ');
}

// Advances the caller's pointer to the first non-digit. No digits at all yields 0, so "%.d" has
// precision 0.
int read_decimal(const char*& fmt) {
  int v = 0;
  while (*fmt >= '0' && *fmt <= '9') v = v * 10 + (*fmt++ - '0');
  return v;
}

int format_into(sink& out, const char* fmt, va_list args) {
  for (; *fmt; ++fmt) {
    if (*fmt != '%') {
      out.put(*fmt);
      continue;
    }
    u32 flags = 0;
    for (bool more = true; more;) {
      // The increment comes first, so the loop ends with fmt on the first character that is not a
      // flag.
      switch (*++fmt) {
        case '-': flags |= left_justify; break;
        case '+': flags |= plus_flag; break;
        case ' ': flags |= space_flag; break;
        case '#': flags |= alternate_form; break;
        case '0': flags |= zero_pad; break;
        default: more = false;
      }
    }
    int width = -1;
    if (*fmt >= '0' && *fmt <= '9') {
      width = read_decimal(fmt);
    } else if (*fmt == '*') {
      ++fmt;
      // Starred width and precision consume their arguments before the converted value, so callers
      // must pass them in that order.
      width = va_arg(args, int);
      if (width < 0) {
        // A negative '*' width means left-justified; INT_MIN has no
        // magnitude that fits, so it is taken as no width at all.
        flags |= left_justify;
        width = width == -0x7fffffff - 1 ? -1 : -width;
      }
    }
    int precision = -1;
    if (*fmt == '.') {
      ++fmt;
      if (*fmt == '*') {
        ++fmt;
        precision = va_arg(args, int);
        if (precision < 0) precision = 0;
      } else {
        precision = read_decimal(fmt);
      }
    }
    char qualifier = 0;
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L') qualifier = *fmt++;

    int base = 10;
    switch (*fmt) {
      case 'c': {
        const char c = static_cast<char>(va_arg(args, int));
        // The character itself uses one column, so %3c emits two spaces first. That loop uses up
        // the width, and the one after the character then adds nothing.
        if (!(flags & left_justify))
          while (--width > 0) out.put(' ');
        out.put(c);
        while (--width > 0) out.put(' ');
        continue;
      }
      case 's': {
        const char* s = va_arg(args, const char*);
        const int n = static_cast<int>(string_length_bounded_16(
            s, precision < 0 ? 0xffffffffu : static_cast<u32>(precision)));
        if (!(flags & left_justify))
          for (int i = n; i < width; ++i) out.put(' ');
        for (int i = 0; i < n; ++i) out.put(s[i]);
        for (int i = n; i < width; ++i) out.put(' ');
        continue;
      }
      case 'p':
        // Without a width, a pointer gets eight zero-padded digits: 0x1000 prints as 00001000.
        if (width == -1) {
          width = 8;
          flags |= zero_pad;
        }
        put_number(out, va_arg(args, u32), 16, width, precision, flags);
        continue;
      case 'n':
        *va_arg(args, int*) = out.count;
        continue;
      case '%':
        out.put('%');
        continue;
      case 'o': base = 8; break;
      case 'x': flags |= lower_case; base = 16; break;
      case 'X': base = 16; break;
      case 'd':
      case 'i': flags |= sign_flag; break;
      case 'u': break;
      default:
        out.put('%');
        // Returning here keeps the loop's increment from stepping past the terminating NUL.
        if (*fmt == 0) return out.count;  // a lone '%' at the end
        out.put(*fmt);
        continue;
    }
    u32 value = va_arg(args, u32);
    // Only h changes the value: 0xffff becomes -1 with %hd and 65535 with %hu.
    if (qualifier == 'h')
      value = (flags & sign_flag) ? static_cast<u32>(static_cast<s32>(static_cast<s16>(value)))
                                  : (value & 0xffff);
    put_number(out, value, base, width, precision, flags);
  }
  return out.count;
}

}  // namespace

int format_to_buffer_bounded_16(char* buf, int size, const char* fmt, va_list args) {
  sink out{buf, size, 0};
  const int n = format_into(out, fmt, args);
  out.finish();
  return n;
}

// Nothing limits the output here, so the caller's buffer must hold the whole text and its NUL.
int format_to_buffer_16(char* buf, const char* fmt, va_list args) {
  return format_to_buffer_bounded_16(buf, unbounded, fmt, args);
}

int format_to_buffer_varargs_16(char* buf, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = format_to_buffer_16(buf, fmt, args);
  va_end(args);
  return n;
}

int print_formatted(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = format_to_buffer_bounded_16(setup_data.print_buffer, print_buffer_bytes, fmt, args);
  va_end(args);
  console_write_string_16(setup_data.print_buffer);
  return n;
}
