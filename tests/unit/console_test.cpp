#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "boot_parameter_block.h"
#include "fakes/fake_physical_memory.h"
#include "fakes/fake_processor.h"
#include "fakes/fake_uart.h"
#include "fakes/state_guard.h"
#include "loader/console.h"
#include "loader/loader_state.h"
#include "physical_memory.h"
#include "port_io.h"
#include "support/loader_console.h"

namespace {

constexpr u64 colour_text = 0xb8000;
constexpr u64 text_window_end = 0xc0000;

class Console : public ::testing::Test {
 protected:
  loader_state_guard loader_reset;
  void SetUp() override {
    reset_fake_cpu();
    clear_low_memory_window();
    uart = fake_uart{0x3f8};
    reset_loader_state();
    std::memset(&block, 0, sizeof(block));
    loader_data.boot_parameter_block_address = pointer_to_phys(&block);
    attach_loader_ports(uart);
  }
  void TearDown() override { reset_fake_cpu(); }

  void use_serial() { loader_data.boot_console.serial_console_port = 0x3f8; }
  void use_screen(u8 cols, u8 lines, u8 mode = 3) {
    block.display_record.text_columns = cols;
    block.display_record.text_lines = lines;
    block.display_record.bios_video_mode = mode;
    configure_text_screen(block.display_record);
  }
  void set_cursor(u8 column, u8 row) {
    block.display_record.cursor_column = column;
    block.display_record.cursor_row = row;
  }
  u8* cell(u32 row, u32 col) {
    return low_memory_window() + loader_data.boot_console.video_memory +
           2 * (row * loader_data.boot_console.screen_cols + col);
  }
  // The characters of one row, trailing NULs (never written) dropped.
  std::string row_text(u32 row) {
    std::string s;
    for (u32 c = 0; c < loader_data.boot_console.screen_cols; ++c)
      s.push_back(static_cast<char>(*cell(row, c)));
    return s.substr(0, s.find_last_not_of('\0') + 1);
  }
  std::vector<port_access> crtc_writes() {
    std::vector<port_access> out;
    const u32 index = loader_data.boot_console.video_crtc_port;
    for (const port_access& a : fake_cpu().port_log)
      if (a.port == index || a.port == index + 1) out.push_back(a);
    return out;
  }
  static std::vector<port_access> cursor_sequence(u16 index_port, u32 position) {
    const auto w = port_access::write8;
    return {{w, index_port, 0x0e},
            {w, static_cast<u16>(index_port + 1), static_cast<u16>((position >> 8) & 0xff)},
            {w, index_port, 0x0f},
            {w, static_cast<u16>(index_port + 1), static_cast<u16>(position & 0xff)}};
  }

  boot_parameter_block block;
  fake_uart uart{0x3f8};
};

TEST_F(Console, WarningAndFatalErrorBytesOnSerial) {
  use_serial();
  emit_warning_message("disk on fire");
  EXPECT_EQ("\r\n\r\ndisk on fire\r\n\r\n", uart.transmitted);

  uart.transmitted.clear();
  // The fake halt throws, so control comes back to the test from a call that otherwise does not
  // return.
  EXPECT_THROW(halt_with_error("out of memory"), cpu_halted);
  EXPECT_EQ("\r\n\r\nout of memory\r\n\r\n -- System halted", uart.transmitted);
  EXPECT_EQ(1, fake_cpu().halts);
}

// The two line feeds before the message put it on row 2, the two after it put the suffix on row 4,
// and the suffix's 17 characters leave the cursor at column 17.
TEST_F(Console, FatalErrorOnScreenLeavesCursorAfterSuffix) {
  use_screen(80, 25);
  EXPECT_THROW(halt_with_error("bad"), cpu_halted);
  EXPECT_EQ("", row_text(0));
  EXPECT_EQ("", row_text(1));
  EXPECT_EQ("bad", row_text(2));
  EXPECT_EQ("", row_text(3));
  EXPECT_EQ(" -- System halted", row_text(4));
  EXPECT_EQ(17, block.display_record.cursor_column);
  EXPECT_EQ(4, block.display_record.cursor_row);
}

TEST_F(Console, UnconfiguredConsoleIsSilentButStillHalts) {
  const std::vector<u8> before(low_memory_window(), low_memory_window() + low_memory_window_bytes);
  EXPECT_THROW(halt_with_error("early failure"), cpu_halted);
  EXPECT_TRUE(fake_cpu().port_log.empty());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), low_memory_window()));
  EXPECT_EQ(1, fake_cpu().halts);
}

TEST_F(Console, NullPortOperationsSkipPortAccessOnly) {
  use_serial();
  use_screen(80, 25);
  loader_data.boot_port_io = {};
  console_write_string("x\n");
  EXPECT_TRUE(fake_cpu().port_log.empty());
  EXPECT_EQ("x", row_text(0));
  EXPECT_EQ(1, block.display_record.cursor_row);
}

TEST_F(Console, CarriageReturnBeforeLineFeedOnSerialOnly) {
  use_serial();
  use_screen(80, 25);
  console_write_string("A\nB");
  EXPECT_EQ("A\r\nB", uart.transmitted);
  EXPECT_EQ("A", row_text(0));
  EXPECT_EQ("B", row_text(1));
}

// Three busy reads and a ready one make four reads, with a pause for each busy one. With -1 the
// UART stays busy, and the byte goes out after 0xffff reads, so a dead port delays output but
// cannot hang it.
TEST_F(Console, SerialWaitsForTransmitterThenSendsAnyway) {
  use_serial();
  uart.busy_status_reads = 3;
  serial_put_char('k');
  EXPECT_EQ(4, uart.status_reads);
  EXPECT_EQ(3, fake_cpu().pauses);
  EXPECT_EQ("k", uart.transmitted);

  uart.busy_status_reads = -1;
  uart.status_reads = 0;
  serial_put_char('z');
  EXPECT_EQ(0xffff, uart.status_reads);
  EXPECT_EQ("kz", uart.transmitted);
}

// The tenth character moves the cursor to the next row at once, not when an eleventh arrives, so
// the line feed after it leaves row 1 empty.
TEST_F(Console, WrapsRightAfterLastColumn) {
  use_screen(10, 4);
  console_write_string("0123456789\nx");
  EXPECT_EQ("0123456789", row_text(0));
  EXPECT_EQ("", row_text(1));  // the wrap and the line feed each moved down once
  EXPECT_EQ("x", row_text(2));

  console_write_string("abcdefghijk");
  EXPECT_EQ("xabcdefghi", row_text(2));
  EXPECT_EQ("jk", row_text(3));
  EXPECT_EQ(2, block.display_record.cursor_column);
  EXPECT_EQ(3, block.display_record.cursor_row);
}

TEST_F(Console, ControlBytesOtherThanLineFeedAreCharacters) {
  use_screen(10, 4);
  console_write_string("a\rb\tc");
  EXPECT_EQ("a\rb\tc", row_text(0));
}

// Each cell gets its own attribute, so the checks show that rows 1 and 2 move up with theirs,
// while blanking the last row stores spaces and leaves its attribute bytes alone.
TEST_F(Console, LineFeedOnLastLineScrollsAndKeepsAttributes) {
  use_screen(4, 3);
  u8 old_attr[3][4];
  const char* rows[] = {"aaaa", "bbbb", "cccc"};
  for (u32 r = 0; r < 3; ++r)
    for (u32 c = 0; c < 4; ++c) {
      cell(r, c)[0] = static_cast<u8>(rows[r][c]);
      cell(r, c)[1] = old_attr[r][c] = static_cast<u8>(0x10 * (r + 1) + c);
    }
  set_cursor(2, 2);
  console_write_string("\n");
  EXPECT_EQ("bbbb", row_text(0));
  EXPECT_EQ("cccc", row_text(1));
  EXPECT_EQ("    ", row_text(2));
  for (u32 c = 0; c < 4; ++c) {
    EXPECT_EQ(old_attr[1][c], cell(0, c)[1]);
    EXPECT_EQ(old_attr[2][c], cell(1, c)[1]);
    EXPECT_EQ(old_attr[2][c], cell(2, c)[1]);  // the blanked row keeps its own attributes
  }
  EXPECT_EQ(0, block.display_record.cursor_column);
  EXPECT_EQ(2, block.display_record.cursor_row);
}

TEST_F(Console, CursorWrittenBackAndToCrtController) {
  use_screen(80, 25);
  set_cursor(5, 10);
  console_write_string("ab");
  EXPECT_EQ(7, block.display_record.cursor_column);
  EXPECT_EQ(10, block.display_record.cursor_row);
  EXPECT_EQ(cursor_sequence(0x3d4, 10 * 80 + 7), crtc_writes());

  // An empty text still rewrites the fields and the hardware cursor.
  fake_cpu().port_log.clear();
  set_cursor(3, 1);
  console_write_string("");
  EXPECT_EQ(3, block.display_record.cursor_column);
  EXPECT_EQ(1, block.display_record.cursor_row);
  EXPECT_EQ(cursor_sequence(0x3d4, 83), crtc_writes());
}

TEST_F(Console, AdapterSelectedByVideoMode) {
  struct row {
    u8 mode;
    u64 memory;
    u16 crtc;
  } rows[] = {{7, 0xb0000, 0x3b4}, {3, 0xb8000, 0x3d4}, {0, 0xb8000, 0x3d4}, {1, 0xb8000, 0x3d4}};
  for (const row& r : rows) {
    SCOPED_TRACE(int{r.mode});
    SetUp();
    use_screen(80, 25, r.mode);
    EXPECT_EQ(r.memory, loader_data.boot_console.video_memory);
    EXPECT_EQ(r.crtc, loader_data.boot_console.video_crtc_port);
    EXPECT_EQ(80u, loader_data.boot_console.screen_cols);
    EXPECT_EQ(25u, loader_data.boot_console.screen_lines);
    set_cursor(0, 1);
    console_write_string("m");
    EXPECT_EQ('m', low_memory_window()[r.memory + 160]);
    EXPECT_EQ(cursor_sequence(r.crtc, 81), crtc_writes());
  }
}

TEST_F(Console, NoTextScreenMeansNoScreenOutput) {
  use_serial();
  use_screen(0, 25);
  set_cursor(4, 4);
  console_write_string("hello");
  EXPECT_EQ("hello", uart.transmitted);
  EXPECT_TRUE(crtc_writes().empty());
  EXPECT_EQ(0, low_memory_window()[colour_text]);
  EXPECT_EQ(4, block.display_record.cursor_column);
}

// Column 200 is pulled back to 79, so x lands in the last column and the cursor wraps to column 0
// of row 6.
TEST_F(Console, CursorOutsideGeometryIsClamped) {
  use_screen(80, 25);
  set_cursor(200, 5);
  console_write_string("x");
  EXPECT_EQ('x', *cell(5, 79));
  EXPECT_EQ(0, block.display_record.cursor_column);
  EXPECT_EQ(6, block.display_record.cursor_row);

  set_cursor(90, 250);
  console_write_string("");
  EXPECT_EQ(79, block.display_record.cursor_column);
  EXPECT_EQ(24, block.display_record.cursor_row);
  const std::vector<port_access> writes = crtc_writes();
  // The log still holds the sequence from the first write, so just the last four entries are
  // compared.
  EXPECT_EQ(cursor_sequence(0x3d4, 24 * 80 + 79), std::vector(writes.end() - 4, writes.end()));

  // Nothing lands past the screen's last cell.
  const u8* window = low_memory_window();
  EXPECT_TRUE(std::all_of(window + colour_text + 2 * 80 * 25, window + text_window_end,
                          [](u8 b) { return b == 0; }));
}

TEST_F(Console, GeometryLargerThanTextMemoryIsRefused) {
  struct row {
    u32 cols, lines;
    bool usable;
  } rows[] = {{128, 128, true}, {129, 127, true}, {255, 255, false}, {129, 128, false},
              {16385, 1, false}, {0x80000001u, 2, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.cols << "x" << r.lines);
    SetUp();
    use_serial();
    use_screen(80, 25);
    loader_data.boot_console.screen_cols = r.cols;
    loader_data.boot_console.screen_lines = r.lines;
    set_cursor(0, static_cast<u8>(r.lines - 1));
    std::memset(low_memory_window() + colour_text, 0x07, text_window_end - colour_text);
    console_write_string("x\n");
    scroll_text_screen();
    EXPECT_EQ("x\r\n", uart.transmitted);
    const u8* window = low_memory_window();
    const bool untouched = std::all_of(window + colour_text, window + text_window_end,
                                       [](u8 b) { return b == 0x07; });
    EXPECT_EQ(!r.usable, untouched);
    EXPECT_EQ(r.usable, !crtc_writes().empty());
    if (!r.usable) {
      EXPECT_EQ((r.lines - 1) & 0xff, block.display_record.cursor_row);
    }
    // Past the 32 KiB buffer nothing is ever written.
    EXPECT_EQ(0, low_memory_window()[text_window_end]);
  }
}

// min_digits is a lower bound filled up with zeros, and even 0 prints one digit for the value 0.
// Base 2 gives the longest text, 64 digits.
TEST_F(Console, NumberPrinters) {
  use_serial();
  struct row {
    u64 value;
    u32 base;
    int min_digits;
    const char* text;
  } rows[] = {
      {0, 16, 16, "0000000000000000"},
      {0xfedcba9876543210, 16, 16, "fedcba9876543210"},
      {255, 16, 1, "ff"},
      {7, 10, 3, "007"},
      {0, 10, 0, "0"},
      {0, 10, 1, "0"},
      {10, 10, 1, "10"},
      {35, 36, 1, "z"},
      {~u64{0}, 10, 1, "18446744073709551615"},
      {~u64{0}, 2, 1, "1111111111111111111111111111111111111111111111111111111111111111"},
  };
  for (const row& r : rows) {
    uart.transmitted.clear();
    console_write_number(r.value, r.base, r.min_digits);
    EXPECT_EQ(r.text, uart.transmitted) << r.value << " base " << r.base;
  }
  uart.transmitted.clear();
  console_write_hex64(0x1234);
  console_write_decimal(987);
  EXPECT_EQ("0000000000001234987", uart.transmitted);
}

}  // namespace
