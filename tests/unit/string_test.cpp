// Memory, string and number routines of loader/lib.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot_parameter_block.h"
#include "fakes/fake_processor.h"
#include "fakes/fake_uart.h"
#include "fakes/state_guard.h"
#include "loader/console.h"
#include "loader/lib/memory.h"
#include "loader/lib/string.h"
#include "loader/loader_state.h"
#include "physical_memory.h"
#include "port_io.h"
#include "support/loader_console.h"

namespace {

// Base 0 means the base is taken from the prefix. The offset counts from the start of the text to
// where parsing stopped, so 0 says that no digit was found.
struct unsigned_case {
  const char* text;
  u32 base;
  u64 value;
  int end_offset;
};

TEST(ParseUnsignedNumber, BasesPrefixesAndEnd) {
  // In "09" the leading 0 selects octal and the 9 is no octal digit, so the value is 0 with the
  // end at offset 1. The 17-digit hexadecimal number is 2^64 + 1, which wraps to 1 with its digits
  // all consumed.
  const unsigned_case cases[] = {
      {"0x1f", 0, 31, 4},      {"0X1F", 0, 31, 4},
      {"0x", 0, 0, 1},         // octal 0, stops at the 'x'
      {"0xg", 0, 0, 1},        {"0xg", 16, 0, 2},  // base 16 skips "0x" whatever follows
      {"1f", 16, 31, 2},       {"09", 0, 0, 1},
      {"777", 8, 511, 3},      {"0777", 0, 511, 4},
      {"12abc", 10, 12, 2},    {"12abc", 0, 12, 2},
      {"", 10, 0, 0},          {"z", 0, 0, 0},
      {" 1", 10, 0, 0},        // no blank skipping
      {"-1", 10, 0, 0},        {"101", 2, 5, 3},
      {"ffffffffffffffff", 16, ~u64{0}, 16},
      {"10000000000000001", 16, 1, 17},  // wraps silently
  };
  for (const auto& c : cases) {
    char* end = nullptr;
    EXPECT_EQ(parse_unsigned_number(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
    EXPECT_EQ(end - c.text, c.end_offset) << c.text << " base " << c.base;
  }
  EXPECT_EQ(parse_unsigned_number("42", nullptr, 10), 42u);
}

TEST(ParseSignedNumber, LeadingMinusNegates) {
  char* end = nullptr;
  // The sign is taken off before the prefix is examined, so 0x is still recognised behind a minus.
  const char* text = "-0x10,";
  EXPECT_EQ(parse_signed_number(text, &end, 0), -16);
  EXPECT_EQ(*end, ',');
  EXPECT_EQ(parse_signed_number("25", nullptr, 10), 25);
  // The magnitude 2^63 does not fit a signed number; it has to be parsed unsigned and negated
  // afterwards.
  EXPECT_EQ(parse_signed_number("-9223372036854775808", nullptr, 10), INT64_MIN);
}

struct checked_case {
  const char* text;
  u32 base;
  int rc;
  u64 value;  // expected when rc == 0
};

TEST(ParseUnsignedChecked, ResultsAndErrors) {
  // One leading plus and one trailing newline are tolerated, but a second newline, a blank, a
  // minus or a missing digit is an error. The three largest accepted values are 2^64 - 1 in base
  // 16, 10 and 8; their successors give -34.
  const checked_case cases[] = {
      {"+10", 16, 0, 16},
      {"10\n", 0, 0, 10},
      {"0x1f", 0, 0, 31},
      {"0x1f", 16, 0, 31},
      {"0", 0, 0, 0},
      {"017", 0, 0, 15},
      {"ffffffffffffffff", 16, 0, ~u64{0}},
      {"18446744073709551615", 10, 0, ~u64{0}},
      {"1777777777777777777777", 8, 0, ~u64{0}},
      {"10\n\n", 0, -22, 0},
      {"10 ", 0, -22, 0},
      {"", 0, -22, 0},
      {"-1", 0, -22, 0},
      {"+", 10, -22, 0},
      {"0x", 16, -22, 0},
      {"12z", 10, -22, 0},
      {"10000000000000000", 16, -34, 0},
      {"10000000000000000zz", 16, -34, 0},  // range takes precedence
      {"18446744073709551616", 10, -34, 0},
      {"2000000000000000000000", 8, -34, 0},
      {"100000000000000000", 17, -34, 0},  // 17^17 > 2^64 - 1
  };
  for (const auto& c : cases) {
    // The seed 0x5555 shows that a failed parse leaves the caller's result untouched.
    u64 result = 0x5555;
    EXPECT_EQ(parse_unsigned_checked(c.text, c.base, &result), c.rc) << c.text;
    EXPECT_EQ(result, c.rc == 0 ? c.value : 0x5555) << c.text;
  }
  u64 result = 0;
  EXPECT_EQ(parse_unsigned_checked_alias("0x3f8", 16, &result), 0);
  EXPECT_EQ(result, 0x3f8u);
}

TEST(StringCompare, DifferenceOfUnsignedBytes) {
  // The terminator takes part as a 0 byte, so "a" against "ab" gives 0 - 'b'.
  EXPECT_EQ(string_compare("a", "ab"), -'b');
  EXPECT_EQ(string_compare("ab", "a"), 'b');
  EXPECT_EQ(string_compare("abc", "abc"), 0);
  EXPECT_EQ(string_compare("", ""), 0);
  // With signed characters 0xff would be -1 and the result -2, so this pins the unsigned reading.
  EXPECT_EQ(string_compare("\xff", "\x01"), 0xfe);
  EXPECT_EQ(string_compare("\x01", "\xff"), -0xfe);
}

TEST(StringCompareBounded, SignAndPrefix) {
  // Unlike string_compare, the results here are just -1, 0 or 1. The first row is a prefix test:
  // the 12 characters of "uart8250,io," match and the rest is never compared. A bound of 0 makes
  // any two strings equal.
  struct {
    const char *a, *b;
    u64 n;
    int result;
  } cases[] = {
      {"uart8250,io,0x3f8", "uart8250,io,", 12, 0},
      {"abc", "abd", 2, 0},
      {"abc", "abd", 3, -1},
      {"ab", "abc", 3, -1},
      {"abc", "ab", 3, 1},
      {"ab", "ab", 10, 0},
      {"x", "y", 0, 0},
      {"\xff", "a", 1, 1},  // unsigned order
  };
  for (const auto& c : cases) EXPECT_EQ(string_compare_bounded(c.a, c.b, c.n), c.result) << c.a << " " << c.b;
}

TEST(StringLength, PlainAndBounded) {
  EXPECT_EQ(string_length(""), 0u);
  EXPECT_EQ(string_length("hello"), 5u);
  EXPECT_EQ(string_length_bounded("hello", 0), 0u);
  EXPECT_EQ(string_length_bounded("hello", 3), 3u);
  EXPECT_EQ(string_length_bounded("hello", 99), 5u);
  // There is no terminator to find, so the bound alone must stop the scan before it leaves the
  // array.
  const char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(string_length_bounded(unterminated, 4), 4u);
}

TEST(FindChar, FirstMatchAndTerminator) {
  const char* s = "a=b=c";
  EXPECT_EQ(find_char(s, '='), s + 1);
  EXPECT_EQ(find_char(s, 0), s + 5);
  EXPECT_EQ(find_char(s, 'z'), nullptr);
  // The argument is 0x161, whose low byte is 0x61, the letter a.
  EXPECT_EQ(find_char(s, 'a' + 0x100), s);  // compared as a byte
  // Where char is signed this byte is negative, and comparing it unconverted with 0xa0 would miss
  // it.
  const char* high = "x\xa0y";
  EXPECT_EQ(find_char(high, 0xa0), high + 1);
}

TEST(FindSubstring, PositionsAndMisses) {
  const char* h = "abcabd";
  EXPECT_EQ(find_substring(h, ""), h);
  // The same pointer is passed and expected, since two empty literals need not share an address.
  const char* empty = "";
  EXPECT_EQ(find_substring(empty, ""), empty);
  EXPECT_EQ(find_substring("", "a"), nullptr);
  EXPECT_EQ(find_substring("ab", "abc"), nullptr);
  EXPECT_EQ(find_substring(h, "ab"), h);
  // The search has to recover from a partial match: "ab" fits at offset 0, then c differs from d,
  // and the full match starts at 3.
  EXPECT_EQ(find_substring(h, "abd"), h + 3);  // match ending at the last byte
  EXPECT_EQ(find_substring(h, "abcabd"), h);
  EXPECT_EQ(find_substring(h, "abe"), nullptr);
  EXPECT_EQ(find_substring(h, "d"), h + 5);
}

TEST(BytesDiffer, EqualityOnly) {
  // Nine bytes are one more than a 64-bit word, so the difference planted in b[8] lies beyond the
  // first word; a length of 8 must not see it.
  const u8 a[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  u8 b[sizeof(a)];
  std::memcpy(b, a, sizeof(a));
  EXPECT_EQ(bytes_differ(a, b, sizeof(a)), 0);
  EXPECT_EQ(bytes_differ(a, "", 0), 0);
  b[8] = 0;
  EXPECT_EQ(bytes_differ(a, b, sizeof(a)), 1);
  EXPECT_EQ(bytes_differ(b, a, sizeof(a)), 1);  // no ordering
  EXPECT_EQ(bytes_differ(a, b, 8), 0);
}

TEST(FillBytes, EveryLengthAndLowByte) {
  for (u64 n : {0, 1, 2, 3, 8, 17}) {
    // One guard byte on either side of the filled range catches a write outside it, including for
    // length 0.
    std::vector<u8> buffer(n + 2, 0xee);
    EXPECT_EQ(fill_bytes(buffer.data() + 1, 0x1ab, n), buffer.data() + 1);
    EXPECT_EQ(buffer.front(), 0xee) << n;
    EXPECT_EQ(buffer.back(), 0xee) << n;
    for (u64 i = 1; i <= n; ++i) EXPECT_EQ(buffer[i], 0xab) << n << " at " << i;
  }
}

// Both copies against a reference, for every overlap in both directions and
// lengths that exercise the word and byte tails.
TEST(MoveAndCopyBytes, OverlapInBothDirections) {
  using copy_fn = void* (*)(void*, const void*, u64);
  for (copy_fn copy : {copy_fn{move_bytes}, copy_fn{copy_bytes}}) {
    for (u64 n : {0, 1, 4, 8, 13, 24, 37}) {
      // The source starts at offset 24, so the destination starts between 4 and 44 and ends at
      // most at n + 44, inside the n + 64 bytes.
      for (int shift = -20; shift <= 20; ++shift) {
        std::vector<u8> memory(n + 64);
        // Multiplying by the odd number 7 keeps the bytes distinct over the whole buffer, so a
        // misplaced byte cannot match by chance.
        for (u64 i = 0; i < memory.size(); ++i) memory[i] = static_cast<u8>(i * 7 + 1);
        std::vector<u8> expected = memory;
        u8* src = memory.data() + 24;
        u8* dest = src + shift;
        std::memmove(expected.data() + 24 + shift, expected.data() + 24, n);
        EXPECT_EQ(copy(dest, src, n), dest);
        // Comparing the whole buffer also catches bytes written outside the destination.
        EXPECT_EQ(memory, expected) << "n " << n << " shift " << shift;
      }
    }
  }
}

TEST(MoveAndCopyBytes, DestOneAboveSource) {
  // A plain forward byte copy would spread the first byte and give 1, 1, 1, 1, 1; the right result
  // keeps 1 to 4 in order.
  u8 memory[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  copy_bytes(memory + 1, memory, 4);
  EXPECT_EQ(std::vector<u8>(memory, memory + 8), (std::vector<u8>{1, 1, 2, 3, 4, 6, 7, 8}));
  u8 other[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  move_bytes(other + 1, other, 4);
  EXPECT_EQ(std::vector<u8>(other, other + 8), (std::vector<u8>{1, 1, 2, 3, 4, 6, 7, 8}));
}

// The overlap warning goes to the boot console; here a serial console on a
// fake UART.
class CopyWarning : public ::testing::Test {
 protected:
  loader_state_guard loader_reset;
  void SetUp() override {
    reset_fake_cpu();
    std::memset(&block, 0, sizeof(block));
    // The console finds its parameters through this address, so the block is cleared before it is
    // published.
    loader_data.boot_parameter_block_address = pointer_to_phys(&block);
    attach_loader_serial_console(uart);
  }
  void TearDown() override { reset_fake_cpu(); }
  boot_parameter_block block;
  fake_uart uart{0x3f8};
};

TEST_F(CopyWarning, OnlyCopyBytesWarnsAndOnlyWhenCopyingBackwards) {
  // The console sends a carriage return before each newline, hence the \r\n pairs.
  const std::string warning = "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n";
  u8 memory[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  copy_bytes(memory + 1, memory, 4);
  EXPECT_EQ(uart.transmitted, warning);

  uart.transmitted.clear();
  // The warning depends on the destination lying above the source by less than the length: 1 is
  // below 4 and warned above. Here a distance of 4 with length 4, a length of 0 and a distance of
  // 0 all stay silent, and move_bytes says nothing even for a real overlap.
  move_bytes(memory + 1, memory, 4);
  copy_bytes(memory, memory + 1, 4);  // forwards: safe, silent
  copy_bytes(memory + 4, memory, 4);  // adjacent, no overlap
  copy_bytes(memory + 1, memory, 0);
  copy_bytes(memory, memory, 8);
  EXPECT_EQ(uart.transmitted, "");
}

}  // namespace
