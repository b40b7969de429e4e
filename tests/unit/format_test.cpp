#include <gtest/gtest.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "loader/lib/format.h"

// The formats here reach the engine through variables on purpose.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wformat-security"
#endif

namespace {

constexpr unsigned char fill = 0xaa;

// Formats into a roomy buffer; checks that the returned length fits and that
// the NUL sits right after the text. The text may contain NUL bytes ("%c" 0).
// Arguments go through a non-literal format, so -Wformat does not judge the
// deliberately non-printf conversions here.
template <class... Args>
std::string formatted(const char* format, Args... args) {
  char buffer[256];
  std::memset(buffer, fill, sizeof(buffer));
  int n = format_to_buffer_varargs(buffer, sizeof(buffer), format, args...);
  EXPECT_GE(n, 0) << format;
  EXPECT_LT(n, static_cast<int>(sizeof(buffer))) << format;
  if (n < 0 || n >= static_cast<int>(sizeof(buffer))) return "<bad length>";
  EXPECT_EQ(0, buffer[n]) << format;
  return std::string(buffer, n);
}

struct format_case {
  const char* format;
  std::string expected;
  std::string actual;
};

#define ROW(expected, format, ...) format_case{format, expected, formatted(format, ##__VA_ARGS__)}

const u16 e_acute[] = {0x00e9, 0};
const u16 two_and_three_bytes[] = {'A', 0x07ff, 0x0800, 0xffff, 0};
const u16 surrogate_pair[] = {0xd83d, 0xde00, 0};  // U+1F600
const u16 lone_high[] = {0xd800, 0};
const u16 lone_low[] = {0xdc00, 0};
const u16 high_high_letter[] = {0xd800, 0xd800, 'a', 0};
const u16 ab_then_high[] = {'a', 'b', 0xd800, 0};
const u16 ascii_units[] = {'o', 'k', 0};
const u16* const null_units = nullptr;
const char* const null_bytes = nullptr;

TEST(FormatToBuffer, ConversionTable) {
  const format_case cases[] = {
      // Width, flags, precision.
      ROW("   42", "%5d", 42),
      ROW("42   |", "%-5d|", 42),
      ROW("-0042", "%05d", -42),
      ROW("42   |", "%-05d|", 42),
      ROW("     042", "%08.3d", 42),
      ROW("+5", "%+d", 5),
      ROW(" 5", "% d", 5),
      ROW("+5", "%+ d", 5),
      ROW("5", "%+u", 5),
      ROW("5", "% x", 5),
      ROW("", "%.0d", 0),
      ROW("0", "%d", 0),
      ROW("7", "%.d", 7),
      ROW("", "%.d", 0),
      ROW("    |", "%4.d|", 0),
      ROW("-2147483648", "%d", INT_MIN),
      ROW("-7", "%i", -7),
      // '#': octal starts with one 0; hexadecimal gets the prefix whenever the
      // precision is above 0, also for the value 0 (C's printf prints "0").
      ROW("010", "%#o", 8),
      ROW("010", "%#.3o", 8),
      ROW("  010", "%#5o", 8),
      ROW("0", "%#o", 0),
      ROW("0", "%#.0o", 0),
      ROW("0xff", "%#x", 255),
      ROW("0XFF", "%#X", 255),
      ROW("0x00ff", "%#06x", 255),
      ROW("0x0", "%#x", 0),
      ROW("0x000", "%#.3x", 0),
      ROW("", "%#.0x", 0),
      ROW("5", "%#u", 5),
      ROW("5", "%#d", 5),
      // Qualifiers: cut to 8 or 16 bits before sign extension.
      ROW("ffffffff", "%x", -1),
      ROW("ffffffffffffffff", "%lx", -1LL),
      ROW("-1", "%hhd", 255),
      ROW("127", "%hhd", 0x17f),
      ROW("255", "%hhu", 0x1ff),
      ROW("34", "%hhx", 0x1234),
      ROW("-32768", "%hd", 0x18000),
      ROW("0", "%hu", 65536),
      ROW("-9223372036854775808", "%lld", LLONG_MIN),
      ROW("-9223372036854775808", "%ld", LONG_MIN),
      ROW("18446744073709551615", "%lu", ULLONG_MAX),
      ROW("1777777777777777777777", "%llo", ULLONG_MAX),
      ROW("ABCDEF", "%X", 0xabcdef),
      // "%p": 64 bits, 16 digits by default, "0x" only with '#', never a sign.
      ROW("0000000000001234", "%p", u64{0x1234}),
      ROW("0x0000000000001234", "%#p", u64{0x1234}),
      ROW("0000000000000000", "%p", u64{0}),
      ROW("1234", "%.4p", u64{0x1234}),
      ROW("    0000000000001234", "%20p", u64{0x1234}),
      ROW("0000000000001234    |", "%-20p|", u64{0x1234}),
      ROW("00000000000000001234", "%020p", u64{0x1234}),
      ROW("0000000123456789", "%+hp", u64{0x123456789}),
      // '*' for width and precision.
      ROW("42   |", "%*d|", -5, 42),
      ROW("   42", "%*d", 5, 42),
      ROW("42   |", "%0*d|", -5, 42),
      ROW("0", "%.*d", -3, 0),
      ROW("00042", "%05.*d", -2, 42),
      ROW("  007", "%*.*d", 5, 3, 7),
      // Characters and strings: only '-' of the flags counts.
      ROW("x", "%c", 'x'),
      ROW("  x|", "%03c|", 'x'),
      ROW("x  |", "%-3c|", 'x'),
      ROW("A", "%c", 0x141),
      ROW(std::string(1, '\0'), "%c", 0),
      ROW("   ab", "%05s", "ab"),
      ROW("ab   |", "%-5s|", "ab"),
      ROW("a", "%.1s", "abc"),
      ROW("", "%.s", "abc"),
      ROW("abc", "%.*s", -2, "abc"),
      ROW("ab", "%.*s", 2, "abc"),
      ROW("abc", "%hs", "abc"),
      ROW("abc", "%lls", "abc"),
      ROW("(null)", "%s", null_bytes),
      ROW("", "%.3s", null_bytes),
      ROW("(null)", "%.6s", null_bytes),
      ROW("  (null)", "%8s", null_bytes),
      ROW("     |", "%5.3s|", null_bytes),
      ROW("(null)", "%ls", null_units),
      ROW("", "%.5ls", null_units),
      // UTF-16 to UTF-8.
      ROW("ok", "%ls", ascii_units),
      ROW("\xc3\xa9", "%ls", e_acute),
      ROW("", "%.1ls", e_acute),
      ROW("   \xc3\xa9|", "%5ls|", e_acute),
      ROW("A\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf", "%ls", two_and_three_bytes),
      ROW("\xf0\x9f\x98\x80", "%ls", surrogate_pair),
      ROW("", "%.3ls", surrogate_pair),
      ROW("\xf0\x9f\x98\x80", "%.4ls", surrogate_pair),
      ROW("\xef\xbf\xbd", "%ls", lone_high),
      // A lone high surrogate is U+FFFD, 3 bytes, like any unpaired one.
      ROW("\xef\xbf\xbd", "%.3ls", lone_high),
      ROW("", "%.2ls", lone_high),
      ROW("\xef\xbf\xbd", "%ls", lone_low),
      ROW("\xef\xbf\xbd\xef\xbf\xbd" "a", "%ls", high_high_letter),
      ROW("ab\xef\xbf\xbd", "%.5ls", ab_then_high),
      ROW("ab", "%.4ls", ab_then_high),
      ROW("\xc3\xa9", "%lc", 0xe9),
      ROW("\xc3\xa9", "%.0lc", 0xe9),
      ROW("  x", "%3lc", 'x'),
      ROW("A", "%lc", 0x10041),
      ROW("\xef\xbf\xbd", "%lc", 0xd800),
      // Percent signs and conversions that end the output.
      ROW("%", "%%"),
      ROW("a%b", "a%%b"),
      ROW("ab", "ab%qcd"),
      ROW("", "%z"),
      ROW("x", "x%5%y"),
      ROW("abc", "abc%"),
      ROW("abc", "abc%-0l"),
      ROW("1", "%d%q%d", 1, 2),
  };
  for (const format_case& c : cases) EXPECT_EQ(c.expected, c.actual) << "format " << c.format;
}

// The engine works on its own copy of the argument list.
std::string format_twice(const char* format, ...) {
  char a[32], b[32];
  va_list args;
  va_start(args, format);
  format_to_buffer(a, sizeof(a), format, args);
  format_to_buffer(b, sizeof(b), format, args);
  va_end(args);
  return std::string(a) + "|" + b;
}

TEST(FormatToBuffer, CallersArgumentListIsNotAdvanced) {
  EXPECT_EQ("1 two|1 two", format_twice("%d %s", 1, "two"));
}

// Digit runs in width and precision saturate instead of wrapping, and a
// length that does not fit an int is reported as INT_MAX (still >= size).
TEST(FormatToBuffer, HugeWidthsAndPrecisionsSaturate) {
  struct huge_case {
    const char* format;
    int expected;
    const char* stored;
  };
  const huge_case cases[] = {
      {"%2147483647d", INT_MAX, "       "},
      {"%99999999999999999999d", INT_MAX, "       "},
      {"%.4294967297d", INT_MAX, "0000000"},  // a 32-bit wrap would read 1
      {"%-2147483647d|", INT_MAX, "7      "},
      {"ab%2147483647d", INT_MAX, "ab     "},  // the full length exceeds INT_MAX
  };
  for (const huge_case& c : cases) {
    char buffer[8];
    EXPECT_EQ(c.expected, format_to_buffer_varargs(buffer, sizeof(buffer), c.format, 7)) << c.format;
    EXPECT_STREQ(c.stored, buffer) << c.format;
  }
  char buffer[8];
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wformat-overflow"
#endif
  EXPECT_EQ(INT_MAX, format_to_buffer_varargs(buffer, sizeof(buffer), "%*d", INT_MIN, 42));
#pragma GCC diagnostic pop
  EXPECT_STREQ("42     ", buffer);
}

std::pair<int, std::ptrdiff_t> parse_number(const char* text, ...) {
  va_list args;
  va_start(args, text);
  const char* position = text;
  int value = parse_format_number_or_star(&position, &args);
  va_end(args);
  return {value, position - text};
}

TEST(ParseFormatNumberOrStar, DigitsStarOrNothing) {
  EXPECT_EQ(std::make_pair(123, std::ptrdiff_t{3}), parse_number("123d"));
  EXPECT_EQ(std::make_pair(0, std::ptrdiff_t{0}), parse_number("d"));
  EXPECT_EQ(std::make_pair(-9, std::ptrdiff_t{1}), parse_number("*3d", -9));
  EXPECT_EQ(std::make_pair(INT_MAX, std::ptrdiff_t{12}), parse_number("214748364800"));
}

// Splits UTF-8 text into the positions where a character starts, plus its end.
std::vector<size_t> character_boundaries(const std::string& text) {
  std::vector<size_t> cuts;
  for (size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) cuts.push_back(i);
  cuts.push_back(text.size());
  return cuts;
}

const u16 mixed_units[] = {'a', 0x00e9, 0x20ac, 0xd83d, 0xde00, 0xdc00, 'z', 0};

// Every buffer size from 0 past the full length: the result is always the full
// length, nothing is stored at or beyond size, and the stored text is the
// longest whole-character prefix that leaves room for the NUL.
TEST(FormatToBuffer, TruncationAtEverySize) {
  struct sweep_case {
    const char* format;
    std::string full;
    int (*run)(char*, u64, const char*);
  };
  const sweep_case cases[] = {
      {"abcdef", "abcdef", [](char* b, u64 n, const char* f) { return format_to_buffer_varargs(b, n, f); }},
      {"a%ls", "a\xc3\xa9",
       [](char* b, u64 n, const char* f) { return format_to_buffer_varargs(b, n, f, e_acute); }},
      {"%5d|%-4s|", "  -42|ab  |",
       [](char* b, u64 n, const char* f) { return format_to_buffer_varargs(b, n, f, -42, "ab"); }},
      {"<%-16ls>", "<a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbdz  >",
       [](char* b, u64 n, const char* f) { return format_to_buffer_varargs(b, n, f, mixed_units); }},
      {"%ls%lc", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xef\xbf\xbd",
       [](char* b, u64 n, const char* f) {
         static const u16 pairs[] = {0xd83d, 0xde00, 0xd83d, 0xde00, 0};
         return format_to_buffer_varargs(b, n, f, pairs, 0xdbff);
       }},
  };
  for (const sweep_case& c : cases) {
    std::vector<size_t> cuts = character_boundaries(c.full);
    for (size_t size = 0; size <= c.full.size() + 1; ++size) {
      SCOPED_TRACE(std::string(c.format) + " size " + std::to_string(size));
      std::vector<unsigned char> buffer(size + 8, fill);
      int n = c.run(reinterpret_cast<char*>(buffer.data()), size, c.format);
      EXPECT_EQ(static_cast<int>(c.full.size()), n);
      for (size_t i = size; i < buffer.size(); ++i) ASSERT_EQ(fill, buffer[i]) << "byte " << i;
      if (size == 0) continue;
      size_t expected_length = 0;
      for (size_t cut : cuts)
        if (cut <= size - 1) expected_length = cut;
      const char* stored = reinterpret_cast<const char*>(buffer.data());
      ASSERT_EQ(expected_length, strnlen(stored, size));
      EXPECT_EQ(c.full.substr(0, expected_length), std::string(stored, expected_length));
      // After the cut: only the 0 and untouched bytes, never part of a character.
      for (size_t i = expected_length; i < size; ++i)
        EXPECT_TRUE(buffer[i] == 0 || buffer[i] == fill) << "byte " << i;
    }
  }
}

// "%ls" with UTF-16 and "%q" are not C's printf.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
TEST(FormatToBuffer, SmallBuffers) {
  char buffer[8];
  std::memset(buffer, fill, sizeof(buffer));
  EXPECT_EQ(6, format_to_buffer_varargs(buffer, 4, "abcdef"));
  EXPECT_EQ(std::string("abc\0", 4), std::string(buffer, 4));

  std::memset(buffer, fill, sizeof(buffer));
  EXPECT_EQ(6, format_to_buffer_varargs(nullptr, 0, "abcdef"));

  std::memset(buffer, fill, sizeof(buffer));
  EXPECT_EQ(3, format_to_buffer_varargs(buffer, 3, "a%ls", e_acute));
  EXPECT_EQ(std::string("a\0\0", 3), std::string(buffer, 3));

  // An unknown conversion still leaves a terminated text.
  std::memset(buffer, fill, sizeof(buffer));
  EXPECT_EQ(2, format_to_buffer_varargs(buffer, sizeof(buffer), "ab%qcd"));
  EXPECT_EQ(std::string("ab\0", 3), std::string(buffer, 3));
}
#pragma GCC diagnostic pop

std::string four_digits(u32 value) {
  char out[4];
  put_four_digits(out + 4, value);
  return std::string(out, 4);
}

TEST(DecimalDigits, FourDigitsForEveryValueBelow10000) {
  for (u32 x = 0; x < 10000; ++x) {
    char expected[8];
    std::snprintf(expected, sizeof(expected), "%04u", x);
    ASSERT_EQ(expected, four_digits(x)) << x;
  }
}

// The quotient (x * 0x346dc5d7) >> 43 is non-decreasing in x, so it equals
// x / 10000 on the whole range exactly when it steps at every multiple of
// 10000 and nowhere else: checking both sides of each step covers every x.
// The remainder then lies in 0..9999, covered digit by digit above.
TEST(DecimalDigits, LowFourDigitsOverTheWholeRangeUsed) {
  constexpr u32 range_end = 1128869999;  // exclusive
  char out[4];
  for (u32 step = 0; step <= range_end / 10000; ++step) {
    u32 multiple = step * 10000;
    if (multiple > 0) {
      ASSERT_EQ(step - 1, put_low_four_digits(out + 4, multiple - 1)) << multiple - 1;
      ASSERT_EQ("9999", std::string(out, 4));
    }
    if (multiple < range_end) {
      ASSERT_EQ(step, put_low_four_digits(out + 4, multiple)) << multiple;
      ASSERT_EQ("0000", std::string(out, 4));
    }
  }
  std::mt19937 random(1);
  for (int i = 0; i < 1000000; ++i) {
    u32 x = random() % range_end;
    char expected[8];
    std::snprintf(expected, sizeof(expected), "%04u", x % 10000);
    ASSERT_EQ(x / 10000, put_low_four_digits(out + 4, x)) << x;
    ASSERT_EQ(expected, std::string(out, 4)) << x;
  }
}

// 64-bit decimal output against the host's division: random values whose
// 16-bit parts are often 0 or 0xffff (the extremes of the group sums), powers
// of ten and their neighbours.
TEST(DecimalDigits, SixtyFourBitValuesMatchHostDivision) {
  std::vector<u64> values;
  for (u64 p = 1; p <= ULLONG_MAX / 10; p *= 10) {
    values.push_back(p - 1);
    values.push_back(p);
    values.push_back(p + 1);
  }
  values.push_back(ULLONG_MAX);
  std::mt19937_64 random(7);
  for (int i = 0; i < 300000; ++i) {
    u64 v = 0;
    for (int part = 0; part < 4; ++part) {
      u64 r = random();
      u64 q = (r & 3) == 0 ? 0 : (r & 3) == 1 ? 0xffff : (r >> 8) & 0xffff;
      v |= q << (16 * part);
    }
    values.push_back(v);
    values.push_back(random() >> (random() & 63));
  }
  for (u64 v : values) {
    std::string expected = std::to_string(v);
    ASSERT_EQ(expected, formatted("%llu", static_cast<unsigned long long>(v)));
    ASSERT_EQ(std::to_string(static_cast<long long>(v)), formatted("%lld", static_cast<long long>(v)));
  }
}

}  // namespace
