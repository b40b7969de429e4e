// Command-line lookups and the token routines of loader/lib.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot_parameter_block.h"
#include "fakes/state_guard.h"
#include "loader/lib/cmdline.h"
#include "loader/loader_state.h"
#include "physical_memory.h"
#include "support/option_lookup_cases.h"

namespace {

u64 address_of(const void* p) { return pointer_to_phys(p); }

class BootCommandLine : public ::testing::Test {
 protected:
  loader_state_guard loader_reset;
  void SetUp() override {
    std::memset(&block, 0, sizeof(block));
    loader_data.boot_parameter_block_address = address_of(&block);
  }
  void set_line(u64 address) {
    block.header_copy.cmdline_address = static_cast<u32>(address);
    block.cmdline_address_high = static_cast<u32>(address >> 32);
  }
  boot_parameter_block block;
};

TEST_F(BootCommandLine, AddressJoinsBothHalves) {
  set_line(0x9a12345678);
  EXPECT_EQ(command_line_address(), 0x9a12345678u);
}

// The value lookup answers the value's length, 5 for "ttyS0", while the flag lookup answers a
// position counted from 1: "console=ttyS0 " takes 14 bytes, so nokaslr starts at offset 14 and is
// reported as 15.
TEST_F(BootCommandLine, LookupsReadTheBlocksLine) {
  char line[] = "console=ttyS0 nokaslr";
  set_line(address_of(line));
  char buffer[16];
  EXPECT_EQ(find_option_value("console", buffer, sizeof(buffer)), 5);
  EXPECT_STREQ(buffer, "ttyS0");
  EXPECT_EQ(find_option_flag("nokaslr"), 15);
}

// Address 0 means there is no line at all, and -1 keeps that apart from the flag lookup's 0 for a
// line without the word. The buffer stays as it was, whereas a failed search of a real line leaves
// an empty string in it.
TEST_F(BootCommandLine, NoCommandLineAnswersMinusOne) {
  set_line(0);
  char buffer[8] = "keep";
  EXPECT_EQ(find_option_value("console", buffer, sizeof(buffer)), -1);
  EXPECT_STREQ(buffer, "keep");
  EXPECT_EQ(find_option_flag("nokaslr"), -1);
  EXPECT_EQ(find_option_value_at(0, "a", buffer, sizeof(buffer)), -1);
  EXPECT_EQ(find_option_flag_at(0, ""), -1);
}

TEST(FindOptionValue, LastWordWinsAndFullLengthIsReported) {
  for (const value_lookup_case& c : value_lookup_cases) {
    char buffer[64];
    std::memset(buffer, 0x55, sizeof(buffer));
    EXPECT_EQ(find_option_value_at(address_of(c.line), c.option, buffer, c.size), c.result) << c.line;
    EXPECT_STREQ(buffer, c.buffer) << c.line;
    EXPECT_EQ(static_cast<u8>(buffer[c.size]), 0x55) << c.line << ": wrote past size";
  }
  char untouched[4] = {1, 2, 3, 4};
  EXPECT_EQ(find_option_value_at(address_of("x=abc"), "x", untouched, 0), 3);
  EXPECT_EQ(untouched[0], 1);
}

TEST(FindOptionFlag, FirstWholeWordPosition) {
  for (const flag_lookup_case& c : flag_lookup_cases)
    EXPECT_EQ(find_option_flag_at(address_of(c.line), c.option), c.result) << c.line << " / " << c.option;
}

// A line without NUL that fills the 64 KiB window up to an inaccessible page:
// any read past the window's end faults.
class GuardedWindow : public ::testing::Test {
 protected:
  loader_state_guard loader_reset;
  static constexpr u64 window = 0x10000;
  // The mapping is one page longer than the window, and that last page loses all access rights.
  // mprotect needs a page-aligned start, which holds because 0x10000 is a multiple of the usual
  // page sizes. The blanks leave the window without a word until a test writes one.
  void SetUp() override {
    const u64 page = static_cast<u64>(sysconf(_SC_PAGESIZE));
    mapping_bytes = window + page;
    void* p = mmap(nullptr, mapping_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    base = static_cast<char*>(p);
    ASSERT_EQ(mprotect(base + window, page, PROT_NONE), 0);
    std::memset(base, ' ', window);
  }
  void TearDown() override { munmap(base, mapping_bytes); }
  // Puts text so that its last byte is the window's last byte.
  void put_at_end(const char* text) {
    // strlen leaves the NUL out, so nothing terminates the text before the guard page. Bytes in
    // front of it keep what earlier calls wrote.
    const u64 n = std::strlen(text);
    std::memcpy(base + window - n, text, n);
  }
  char* base = nullptr;
  u64 mapping_bytes = 0;
};

// All three starts stop at the same byte, base + window, so the 64 KiB are not counted from the
// line's own address: a line at base + 15 yields 65536 - 15 - 2 = 65519, the 2 being "x=". A value
// may reach the window's end without a separator after it.
TEST_F(GuardedWindow, ValueRunsToTheWindowsEnd) {
  std::memset(base, 'v', window);
  for (u64 start : {0, 5, 15}) {
    std::memcpy(base + start, "x=", 2);
    char buffer[32];
    EXPECT_EQ(find_option_value_at(address_of(base + start), "x", buffer, sizeof(buffer)),
              static_cast<int>(window - start - 2));
    EXPECT_EQ(std::string(buffer), std::string(31, 'v'));
  }
}

TEST_F(GuardedWindow, FlagAtTheWindowsLastByteDoesNotMatch) {
  for (const window_flag_case& c : window_flag_cases) {
    SCOPED_TRACE(c.tail);
    std::memset(base, ' ', window);
    put_at_end(c.tail);
    EXPECT_EQ(find_option_flag_at(address_of(base + c.offset), c.option), window_flag_result(c)) << c.offset;
  }
  put_at_end("quie");
  EXPECT_EQ(find_option_value_at(address_of(base), "quiet", nullptr, 0), -1);
}

TEST_F(GuardedWindow, BlanksOnlyFindNothing) {
  char buffer[8];
  EXPECT_EQ(find_option_flag_at(address_of(base + 3), "a"), 0);
  EXPECT_EQ(find_option_value_at(address_of(base + 3), "a", buffer, sizeof(buffer)), -1);
  EXPECT_STREQ(buffer, "");
}

TEST_F(GuardedWindow, BootLineAboveFourGigabytes) {
  boot_parameter_block block{};
  loader_data.boot_parameter_block_address = address_of(&block);
  const u64 line = address_of(base + 7);
  block.header_copy.cmdline_address = static_cast<u32>(line);
  block.cmdline_address_high = static_cast<u32>(line >> 32);
  put_at_end("nokaslr");
  EXPECT_EQ(find_option_flag("nokaslr"), 0);
  put_at_end("nokaslr x");
  EXPECT_EQ(find_option_flag("nokaslr"), static_cast<int>(window - 9 - 7 + 1));
}

struct split_case {
  const char* line;
  const char* param;
  const char* value;  // nullptr: no value
  const char* rest;
};

// The first "=" ends the name, unless it is the first character, as in "=x". Quotes around a token
// or a value are dropped, but those inside a token stay and keep its blanks from splitting it.
// Separators are the space class, so 0xa0 splits and 0x01 does not, the reverse of
// find_option_value_at.
TEST(SplitNextParam, TokensQuotesAndValues) {
  const split_case cases[] = {
      {"memmap=100M$0x1000 rest", "memmap", "100M$0x1000", "rest"},
      {"\"a b\" c", "a b", nullptr, "c"},
      {"key=\"x y\"", "key", "x y", ""},
      {"key=\"x y\"  next", "key", "x y", "next"},
      {"\"a=b\" c", "a", "b", "c"},
      {"x=\"\"", "x", "", ""},
      {"=x", "=x", nullptr, ""},
      {"a=b=c", "a", "b=c", ""},
      {"a=", "a", "", ""},
      {"a\tb", "a", nullptr, "b"},
      {"a\xa0\xa0 b", "a", nullptr, "b"},
      {"a \n\r\v\f b", "a", nullptr, "b"},
      {"a\x01 b", "a\x01", nullptr, "b"},
      {"", "", nullptr, ""},
      {"\"", "", nullptr, ""},
      {"\"unterminated quote", "unterminated quote", nullptr, ""},
      {"ab\"c d\"e f", "ab\"c d\"e", nullptr, "f"},
  };
  for (const auto& c : cases) {
    // split_next_param ends tokens by writing NULs into the text, so each literal is copied into
    // writable memory with its own NUL.
    std::vector<char> text(c.line, c.line + std::strlen(c.line) + 1);
    char* param = nullptr;
    char* value = reinterpret_cast<char*>(1);
    char* rest = split_next_param(text.data(), &param, &value);
    EXPECT_STREQ(param, c.param) << c.line;
    if (c.value)
      EXPECT_STREQ(value, c.value) << c.line;
    else
      EXPECT_EQ(value, nullptr) << c.line;
    EXPECT_STREQ(rest, c.rest) << c.line;
    // At the end of the line rest points at the NUL, which text.size() counts, so *rest stays
    // readable.
    EXPECT_GE(rest, text.data());
    EXPECT_LT(rest, text.data() + text.size());
  }
}

TEST(SplitNextParam, WalksALineAndAcceptsNoValueSlot) {
  char line[] = "a=1 \"b c\"  d";
  std::vector<std::string> params;
  for (char* p = line; *p;) {
    char* param = nullptr;
    char* value = nullptr;
    p = split_next_param(p, &param, &value);
    params.push_back(std::string(param) + (value ? "=" + std::string(value) : ""));
  }
  EXPECT_EQ(params, (std::vector<std::string>{"a=1", "b c", "d"}));

  char text[] = "x=1 y";
  char* param = nullptr;
  EXPECT_STREQ(split_next_param(text, &param, nullptr), "y");
  EXPECT_STREQ(param, "x");
}

TEST(OptionListContains, WholeItemsOnly) {
  struct {
    const char *list, *word;
    bool result;
  } cases[] = {
      {"debug,nochunk", "nochunk", true}, {"nochunk,debug", "nochunk", true},
      {"nochunkx", "nochunk", false},     {"no", "nochunk", false},
      {"", "nochunk", false},             {"a,,b", "b", true},
      {"a,", "b", false},                 {"a,b,", "b", true},
      {"xnochunk", "nochunk", false},
  };
  for (const auto& c : cases) EXPECT_EQ(option_list_contains(c.list, c.word), c.result) << c.list;
}

// Each step from K to E shifts by 10 more bits, up to 60. 2E is therefore 2^61, while 32E would be
// 2^65 and leaves 0 in 64 bits, with the end still past the suffix. One letter is consumed, so
// "8MB" ends at the B.
TEST(ParseSizeWithSuffix, SuffixesShiftAndEnd) {
  struct {
    const char* text;
    u64 value;
    int end_offset;
  } cases[] = {
      {"4K", 4096, 2},       {"4k", 4096, 2},      {"1g", u64{1} << 30, 2},
      {"16", 16, 2},         {"K", 0, 1},          {"2E", u64{1} << 61, 2},
      {"32E", 0, 3},         {"0x10M", 16u << 20, 5}, {"3p", u64{3} << 50, 2},
      {"5T", u64{5} << 40, 2}, {"1x", 1, 1},       {"8MB", 8u << 20, 2},
  };
  for (const auto& c : cases) {
    char* end = nullptr;
    EXPECT_EQ(parse_size_with_suffix(c.text, &end), c.value) << c.text;
    EXPECT_EQ(end - c.text, c.end_offset) << c.text;
  }
  EXPECT_EQ(parse_size_with_suffix("2m", nullptr), 2u << 20);
}

TEST(SkipBlankChars, SpaceClassOnly) {
  const char* text = "\t\n\v\f\r \xa0x";
  EXPECT_EQ(skip_blank_chars(text), text + 7);
  const char* control = "\x01x";
  EXPECT_EQ(skip_blank_chars(control), control);
  const char* empty = "";
  EXPECT_EQ(skip_blank_chars(empty), empty);
}

// Class of each byte as the table is meant to classify it.
u8 expected_class(int b) {
  auto in = [b](int lo, int hi) { return b >= lo && b <= hi; };
  // Tab to carriage return must be tested before the wider control range, which would drop their
  // space bit.
  if (in(0x09, 0x0d)) return char_control | char_space;
  if (in(0x00, 0x1f) || b == 0x7f) return char_control;
  if (b == 0x20 || b == 0xa0) return char_space | char_hard_space;
  if (in('0', '9')) return char_digit;
  if (in('A', 'F')) return char_upper | char_hex_letter;
  if (in('G', 'Z')) return char_upper;
  if (in('a', 'f')) return char_lower | char_hex_letter;
  if (in('g', 'z')) return char_lower;
  if (in(0x21, 0x7e)) return char_punct;
  if (in(0x80, 0x9f)) return 0;
  // 0xd7 and 0xf7 lie inside the letter ranges below, so they have to be picked out first.
  if (in(0xa1, 0xbf) || b == 0xd7 || b == 0xf7) return char_punct;
  if (in(0xc0, 0xde)) return char_upper;
  return char_lower;  // 0xdf to 0xff
}

TEST(CharacterClassTable, EveryByte) {
  for (int b = 0; b < 256; ++b) EXPECT_EQ(character_class_table[b], expected_class(b)) << "byte " << b;
  std::string spaces;
  for (int b = 0; b < 256; ++b)
    if (is_space_char(static_cast<char>(b))) spaces.push_back(static_cast<char>(b));
  EXPECT_EQ(spaces, "\t\n\v\f\r \xa0");
}

TEST(ParseIntList, ItemsRangesAndCount) {
  char text[] = "-2,x";
  char* cursor = text;
  int value = 0;
  EXPECT_EQ(parse_int_item(&cursor, &value), 2);
  EXPECT_EQ(value, -2);
  EXPECT_EQ(cursor, text + 3);
  EXPECT_EQ(parse_int_item(&cursor, &value), 0);
  EXPECT_EQ(cursor, text + 3);

  // Element 0 receives the count and the numbers follow it, with 3-5 expanded to 3, 4, 5.
  int values[8] = {};
  const char* list = "1,3-5,0x10 tail";
  EXPECT_STREQ(parse_int_list(list, 8, values), " tail");
  EXPECT_EQ(std::vector<int>(values, values + 6), (std::vector<int>{5, 1, 3, 4, 5, 16}));

  // The capacity includes the count, so 3 leaves room for two numbers and the range is cut after
  // its first.
  int few[3] = {};
  parse_int_list(list, 3, few);
  EXPECT_EQ(std::vector<int>(few, few + 3), (std::vector<int>{2, 1, 3}));

  // Capacity 0 stores no numbers but still writes the full count, so one element is needed.
  int count_only[1] = {};
  parse_int_list(list, 0, count_only);
  EXPECT_EQ(count_only[0], 5);
}

}  // namespace
