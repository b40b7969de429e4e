// Token routines over a writable copy of a command line: param[=value]
// tokens separated by space-class bytes, double quotes grouping blanks.
#include "loader/lib/cmdline.h"
#include "loader/lib/string.h"

namespace {

// Short names for flags that the table combines with |, as in U | X for 'A' to 'F'.
constexpr u8 U = char_upper;
constexpr u8 L = char_lower;
constexpr u8 D = char_digit;
constexpr u8 C = char_control;
constexpr u8 P = char_punct;
constexpr u8 S = char_space;
constexpr u8 X = char_hex_letter;
constexpr u8 H = char_hard_space;

}  // namespace

// ASCII in the lower half, ISO 8859-1 in the upper half.
constinit const u8 character_class_table[256] = {
    C,     C,     C,     C,     C,     C,     C,     C,                  // 0x00
    C,     C | S, C | S, C | S, C | S, C | S, C,     C,                  // 0x08
    C,     C,     C,     C,     C,     C,     C,     C,                  // 0x10
    C,     C,     C,     C,     C,     C,     C,     C,                  // 0x18
    S | H, P,     P,     P,     P,     P,     P,     P,                  // 0x20
    P,     P,     P,     P,     P,     P,     P,     P,                  // 0x28
    D,     D,     D,     D,     D,     D,     D,     D,                  // 0x30
    D,     D,     P,     P,     P,     P,     P,     P,                  // 0x38
    P,     U | X, U | X, U | X, U | X, U | X, U | X, U,                  // 0x40
    U,     U,     U,     U,     U,     U,     U,     U,                  // 0x48
    U,     U,     U,     U,     U,     U,     U,     U,                  // 0x50
    U,     U,     U,     P,     P,     P,     P,     P,                  // 0x58
    P,     L | X, L | X, L | X, L | X, L | X, L | X, L,                  // 0x60
    L,     L,     L,     L,     L,     L,     L,     L,                  // 0x68
    L,     L,     L,     L,     L,     L,     L,     L,                  // 0x70
    L,     L,     L,     P,     P,     P,     P,     C,                  // 0x78
    0,     0,     0,     0,     0,     0,     0,     0,                  // 0x80
    0,     0,     0,     0,     0,     0,     0,     0,                  // 0x88
    0,     0,     0,     0,     0,     0,     0,     0,                  // 0x90
    0,     0,     0,     0,     0,     0,     0,     0,                  // 0x98
    S | H, P,     P,     P,     P,     P,     P,     P,                  // 0xa0
    P,     P,     P,     P,     P,     P,     P,     P,                  // 0xa8
    P,     P,     P,     P,     P,     P,     P,     P,                  // 0xb0
    P,     P,     P,     P,     P,     P,     P,     P,                  // 0xb8
    U,     U,     U,     U,     U,     U,     U,     U,                  // 0xc0
    U,     U,     U,     U,     U,     U,     U,     U,                  // 0xc8
    U,     U,     U,     U,     U,     U,     U,     P,                  // 0xd0
    U,     U,     U,     U,     U,     U,     U,     L,                  // 0xd8
    L,     L,     L,     L,     L,     L,     L,     L,                  // 0xe0
    L,     L,     L,     L,     L,     L,     L,     L,                  // 0xe8
    L,     L,     L,     L,     L,     L,     L,     P,                  // 0xf0
    L,     L,     L,     L,     L,     L,     L,     L,                  // 0xf8
};

char* skip_blank_chars(const char* p) {
  while (is_space_char(*p)) ++p;
  return const_cast<char*>(p);
}

// Cuts one token out of the text in place and returns the start of the next, or the final NUL. For
// a="b c" d it yields param a and value b c, and returns a pointer to d. Leading blanks are not
// skipped: a blank at args[0] gives an empty param.
char* split_next_param(char* args, char** param, char** value) {
  bool quoted = false;
  bool in_quote = false;
  if (*args == '"') {
    ++args;
    quoted = in_quote = true;
  }
  // Also reached when the text is a lone double quote, which has been stepped over by now.
  if (*args == 0) {
    *param = args;
    if (value) *value = nullptr;
    return args;
  }

  u64 i = 0;
  u64 equals = 0;
  for (; args[i] != 0; ++i) {
    if (is_space_char(args[i]) && !in_quote) break;
    // Offset 0 can stand for "no '=' yet" because a leading '=' is kept as part of the name. Only
    // the first '=' splits, so a=b=c has the value b=c.
    if (equals == 0 && i > 0 && args[i] == '=')
      equals = i;
    else if (args[i] == '"')
      in_quote = !in_quote;
  }

  *param = args;
  char* found_value = nullptr;
  if (equals != 0) {
    args[equals] = 0;
    found_value = args + equals + 1;
    if (*found_value == '"') {
      ++found_value;
      if (args[i - 1] == '"') args[i - 1] = 0;
    }
  }
  if (value) *value = found_value;
  // Handles a token quoted as a whole, such as "a=b c". If the value had its own quotes, the last
  // one is already NUL here and nothing more is cut.
  if (quoted && i > 0 && args[i - 1] == '"') args[i - 1] = 0;

  // At the end of the text, stepping to i + 1 would leave the string.
  if (args[i] == 0) return args + i;
  args[i] = 0;
  return skip_blank_chars(args + i + 1);
}

// Looks for word as a complete item of a comma-separated list. An empty item after a trailing
// comma is not examined.
bool option_list_contains(const char* list, const char* word) {
  if (*list == 0) return false;
  const u64 length = string_length(word);
  for (const char* item = list;;) {
    // The byte after the match must end the item, so ab is not found in abc. It is read only after
    // length bytes matched, hence still inside the string.
    if (string_compare_bounded(item, word, length) == 0 && (item[length] == 0 || item[length] == ','))
      return true;
    const char* comma = find_char(item, ',');
    if (!comma || comma[1] == 0) return false;
    item = comma + 1;
  }
}

// Reads a number whose base follows its prefix, then one optional binary suffix: 16M gives 16 <<
// 20 = 16777216. In hexadecimal an E is taken as a digit first, so 0x10E is 270. Bits shifted past
// the 64th are lost.
u64 parse_size_with_suffix(const char* s, char** end) {
  char* e = nullptr;
  u64 value = parse_unsigned_number(s, &e, 0);
  u32 shift = 0;
  switch (*e) {
    case 'E': case 'e': shift = 60; break;
    case 'P': case 'p': shift = 50; break;
    case 'T': case 't': shift = 40; break;
    case 'G': case 'g': shift = 30; break;
    case 'M': case 'm': shift = 20; break;
    case 'K': case 'k': shift = 10; break;
  }
  if (shift != 0) {
    value <<= shift;
    ++e;
  }
  if (end) *end = e;
  return value;
}

// Reads one number and reports what follows: 0 for no number (cursor unmoved), 1 for the end of
// the list, 2 for a comma, which is consumed, 3 for a '-', which is left for the caller.
int parse_int_item(char** cursor, int* out) {
  char* start = *cursor;
  char* end = start;
  const s64 number = parse_signed_number(start, &end, 0);
  // With a lone '-' the parser stops just past the sign, so emptiness is judged from there.
  const char* digits = *start == '-' ? start + 1 : start;
  if (end == digits) return 0;
  if (out) *out = static_cast<int>(number);
  *cursor = end;
  if (*end == ',') {
    ++*cursor;
    return 2;
  }
  return *end == '-' ? 3 : 1;
}

// Expands numbers and ranges into values[1] onward, puts how many into values[0] and returns where
// reading stopped. With count 8, 1,3-5 gives 4, 1, 3, 4, 5; with count 3 it gives 2, 1, 3. With
// count 0 only values[0] is written.
char* parse_int_list(const char* text, int count, int* values) {
  char* p = const_cast<char*>(text);
  s64 stored = 0;
  // Room for numbers after values[0]; count 0 only counts.
  auto has_room = [&] { return count == 0 || stored < count - 1; };
  auto store = [&](s64 number) {
    if (count != 0) values[1 + stored] = static_cast<int>(number);
    ++stored;
  };
  while (has_room()) {
    int first = 0;
    const int kind = parse_int_item(&p, &first);
    if (kind == 0) break;
    if (kind != 3) {
      store(first);
      if (kind == 1) break;
      continue;
    }
    // A range first-last: step over the '-' and read its upper end.
    char* range_start = p;
    ++p;
    int last = 0;
    const int last_kind = parse_int_item(&p, &last);
    if (last_kind == 0) {
      // The '-' had no number behind it: keep the first number and leave the caller pointing at
      // the '-'.
      p = range_start;
      store(first);
      break;
    }
    if (count == 0 && last >= first) {
      // Counting needs no walk through the range; the 64-bit sum holds even for the widest int
      // range.
      stored += s64{last} - first + 1;
    } else {
      // A 64-bit n can pass the largest int, so the loop ends even when last is that value. A
      // reversed range such as 5-3 stores nothing.
      for (s64 n = first; n <= last && has_room(); ++n) store(n);
    }
    if (last_kind != 2) break;
  }
  values[0] = static_cast<int>(stored);
  return p;
}
