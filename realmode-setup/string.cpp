// The setup's string, number and option-lookup routines: 16-bit copies of the
// loader core's. The command line is read through FS, so it must lie below
// 1 MiB; callers test that first.
#include "realmode-setup/setup.h"

int string_compare_16(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const u8 x = static_cast<u8>(*a), y = static_cast<u8>(*b);
    if (x != y) return x - y;
    if (x == 0) return 0;
  }
}

int string_compare_bounded_16(const char* a, const char* b, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    const u8 x = static_cast<u8>(a[i]), y = static_cast<u8>(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
  return 0;
}

u32 string_length_bounded_16(const char* s, u32 max) {
  u32 n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

bool is_hex_digit(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

namespace {

int digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

bool has_hex_prefix(const char* s) {
  return s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && is_hex_digit(s[2]);
}

}  // namespace

u64 parse_unsigned_number_16(const char* s, const char** end, int base) {
  if (base == 0) {
    if (has_hex_prefix(s)) {
      base = 16;
      s += 2;
    } else {
      base = s[0] == '0' ? 8 : 10;
    }
  } else if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s += 2;
  }
  u64 value = 0;
  for (int d; (d = digit_value(*s)) < base; ++s) value = value * static_cast<u32>(base) + static_cast<u32>(d);
  if (end) *end = s;
  return value;
}

void copy_bytes_forward(void* dst, const void* src, u32 n) {
  auto* d = static_cast<u8*>(dst);
  const auto* s = static_cast<const u8*>(src);
  for (; n >= 4; n -= 4, d += 4, s += 4) {
    u32 word;
    __builtin_memcpy(&word, s, 4);
    __builtin_memcpy(d, &word, 4);
  }
  while (n--) *d++ = *s++;
}

namespace {

// Bytes 0x01 to 0x20 separate words; NUL ends the line.
bool separates_words(u8 c) { return c <= 0x20; }

// Walks the line at the linear address through FS: from (address & 0xF) to
// the end of the 64 KiB window, or a NUL. For each word, visit(start offset
// of the word relative to the address, the window's segment, first offset).
struct line_window {
  u16 segment;
  u16 first;
};

line_window window_of(u32 address) {
  return {static_cast<u16>(address >> 4), static_cast<u16>(address & 0xf)};
}

}  // namespace

int find_option_value_at_16(u32 address, const char* name, char* buffer, int size) {
  if (address == 0) return -1;
  const line_window w = window_of(address);
  const int room = size > 0 ? size - 1 : 0;
  int result = -1;
  int stored = 0;
  enum { between_words, in_name, in_other, in_value } state = between_words;
  const char* expected = name;
  for (u32 offset = w.first; offset <= 0xffff; ++offset) {
    const u8 c = machine::far_read_byte(w.segment, static_cast<u16>(offset));
    if (c == 0) break;
    if (separates_words(c)) {
      state = between_words;
      continue;
    }
    switch (state) {
      case between_words:
        expected = name;
        state = in_name;
        [[fallthrough]];
      case in_name:
        if (*expected == 0 && c == '=') {
          // A later occurrence restarts the buffer: the last one wins.
          result = 0;
          stored = 0;
          state = in_value;
        } else if (*expected != 0 && c == static_cast<u8>(*expected)) {
          ++expected;
        } else {
          state = in_other;
        }
        break;
      case in_value:
        if (stored < room) buffer[stored++] = static_cast<char>(c);
        ++result;
        break;
      case in_other:
        break;
    }
  }
  if (size > 0) buffer[stored] = 0;
  return result;
}

int find_option_flag_at_16(u32 address, const char* name) {
  if (address == 0) return -1;
  const line_window w = window_of(address);
  const char* expected = name;
  bool in_word = false;
  bool matching = false;
  u32 word_start = 0;
  for (u32 offset = w.first;; ++offset) {
    // A word still open at the window's end is cut there: it matches nothing.
    if (offset > 0xffff) return 0;
    const u8 c = machine::far_read_byte(w.segment, static_cast<u16>(offset));
    if (c == 0 || separates_words(c)) {
      if (in_word && matching && *expected == 0)
        return static_cast<int>(word_start - w.first + 1);
      in_word = false;
      if (c == 0) return 0;
      continue;
    }
    if (!in_word) {
      in_word = true;
      matching = true;
      expected = name;
      word_start = offset;
    }
    if (matching) {
      if (*expected != 0 && c == static_cast<u8>(*expected))
        ++expected;
      else
        matching = false;
    }
  }
}
