// The EFI stub's console: level filtering, prefix, formatting limits and the
// UTF-8 to UTF-16 conversion, through the fake firmware's ConOut at both
// widths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "efi-stub/console.h"
#include "efi-stub/firmware_calls.h"
#include "fakes/fake_firmware.h"
#include "fakes/state_guard.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test runs once per firmware width, since GetParam() is handed to fw. The constructor
// installs the fake and points firmware_system_table at it before the test body calls the stub;
// the destructor removes it while fw still exists.
class EfiConsole : public ::testing::TestWithParam<int> {
 protected:
  // Declared ahead of fw, so it is constructed before the fake and destroyed after it.
  stub_state_guard stub_reset;
  EfiConsole() : fw(GetParam()) {
    install_fake_firmware(&fw);
    firmware_system_table = fw.system_table;
  }
  ~EfiConsole() override { remove_fake_firmware(); }
  void TearDown() override { EXPECT_THAT(fw.problems, IsEmpty()); }
  // One text can reach ConOut as several strings, so they are joined before a comparison.
  std::u16string units() const {
    std::u16string all;
    for (const auto& s : fw.output_strings) all += s;
    return all;
  }

  fake_firmware fw;
};

INSTANTIATE_TEST_SUITE_P(Widths, EfiConsole, ::testing::Values(64, 32),
                         [](const auto& info) { return info.param == 64 ? "x64" : "ia32"; });

// A message shows only when its level is below stub_log_level: level 4 prints at 5 but not at 4.
// The result counts characters without the prefix and the added carriage returns, so "WARNING: w"
// and its newline give 11; a suppressed message gives 0. Text without a level gets no prefix.
TEST_P(EfiConsole, LevelledMessages) {
  const std::string long255(255, 'x'), long300(300, 'y');
  const struct {
    int level;
    std::string format, argument;
    std::string printed;
    int result;
  } cases[] = {
      {5, "\x01" "6" "Measured initrd data into PCR 9\n", "", "", 0},
      {10, "\x01" "6" "Measured initrd data into PCR 9\n", "",
       "EFI stub: Measured initrd data into PCR 9\r\n", 32},
      {5, "\x01" "4" "WARNING: %s\n", "w", "EFI stub: WARNING: w\r\n", 11},
      {4, "\x01" "4" "WARNING: %s\n", "w", "", 0},
      {4, "\x01" "3" "ERROR: %s\n", "e", "EFI stub: ERROR: e\r\n", 9},
      {5, "\x01" "7" "DEBUG: x\n", "", "", 0},
      {0, "no level %s\n", "here", "no level here\r\n", 14},
      {-1, "no level %s\n", "here", "", 0},
      {5, "\x01" "c" "continued%s", "", "continued", 9},
      {5, "\x01" "8" "eight%s", "", "\x01" "8eight", 7},
      {5, "a\nb%s", "", "a\r\nb", 3},
      {5, "%s", long255, long255, 255},
      {5, "%s", long300, long300.substr(0, 255) + "[Message truncated]\r\n", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    fw.output_strings.clear();
    stub_log_level = c.level;
    EXPECT_EQ(c.result, stub_log_message(c.format.c_str(), c.argument.c_str()));
    EXPECT_EQ(c.printed, fw.console_text());
  }
}

// Malformed input is not dropped: each offending byte becomes one unit of the same value, so c0 80
// yields 00c0 0080, and decoding resumes at the next byte.
TEST_P(EfiConsole, Utf8ToUtf16) {
  const struct {
    const char* text;
    std::u16string expected;
  } cases[] = {
      {"\xc3\xa9", u"\u00e9"},
      {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},
      {"\xc0\x80", u"\x00c0\x0080"},              // over-long
      {"\xed\xa0\x80", u"\x00ed\x00a0\x0080"},    // a surrogate
      {"\xf4\x90\x80\x80", u"\x00f4\x0090\x0080\x0080"},  // above 0x10ffff
      {"\xe2\x82", u"\x00e2\x0082"},              // cut short by the NUL
      {"\xe2\x82" "A", u"\x00e2\x0082" "A"},
      {"\x80\xf8\xff", u"\x0080\x00f8\x00ff"},
      {"\xe2\x82\xac\n", u"\u20ac\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fw.output_strings.clear();
    console_puts_utf8(c.text);
    EXPECT_EQ(c.expected, units());
  }
}

TEST_P(EfiConsole, LongTextGoesOutInPiecesOf126Units) {
  const std::string text(400, 'a');
  console_puts_utf8(text.c_str());
  std::vector<size_t> sizes;
  for (const auto& s : fw.output_strings) sizes.push_back(s.size());
  // 400 units are three full pieces of 126, which make 378, and a rest of 22.
  EXPECT_THAT(sizes, ElementsAre(126, 126, 126, 22));
  console_puts_utf8("");
  // An empty text adds no string, so the count stays at the four pieces above.
  EXPECT_EQ(4u, fw.output_strings.size());
}

}  // namespace
