// The 16-bit setup's formatter, option lookups, serial console and console
// output, on the host against the fake setup machine.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "support/option_lookup_cases.h"
#include "support/serial_option_cases.h"
#include "fakes/fake_processor.h"
#include "fakes/fake_setup.h"
#include "fakes/fake_uart.h"
#include "realmode-setup/setup.h"

namespace {

// A segment-aligned linear address below 0x100000, the address at which the setup already treats a
// command line as out of reach.
constexpr u32 command_line_at = 0x20000;

class SetupConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_fake_cpu();
    reset_fake_setup();
    // Rebuilding each UART from its own base keeps the port and drops the registers, counters and
    // sent text, so a test may call SetUp again between table rows.
    for (fake_uart& u : uarts) u = fake_uart{u.base};
    for (fake_uart& u : uarts) attach_fake_uart(u);
    install_setup_port_ops();
  }
  void TearDown() override { reset_fake_cpu(); }

  void set_command_line(const std::string& line, u32 at = command_line_at) {
    // The extra byte copies the terminating NUL; without it the tail of a longer earlier line
    // could still be parsed.
    std::memcpy(fake_far_pointer(at), line.c_str(), line.size() + 1);
    setup_data.block.header_copy.cmdline_address = at;
  }
  fake_uart* uart_at(u32 port) {
    for (fake_uart& u : uarts)
      if (u.base == port) return &u;
    return nullptr;
  }

  // 0xfff8 is the highest base that still fits: its eight registers end at 0xfff8 + 7 = 0xffff.
  fake_uart uarts[4] = {fake_uart{0x3f8}, fake_uart{0x2f8}, fake_uart{0x2e8}, fake_uart{0xfff8}};
};

// The formatter is given no buffer size, so a row may expand to at most 255 characters plus the
// NUL. The result is copied into a string before buf goes out of scope.
std::string format(const char* fmt, ...) {
  char buf[256];
  va_list args;
  va_start(args, fmt);
  format_to_buffer_16(buf, fmt, args);
  va_end(args);
  return buf;
}

TEST(SetupFormat, Conversions) {
  int written = -1;
  // All rows are formatted while the table is built, so written is already set when the loop runs.
  // %hd keeps the low 16 bits: 0x18000 becomes 0x8000, which is -32768 signed and 32768 with %hu.
  // Unlike the C library, %08.3d still pads with zeros although a precision is given.
  const struct {
    std::string got, expected;
  } rows[] = {
      {format("%5c", 'A'), "    A"},
      {format("%-3c|", 'A'), "A  |"},
      {format("%#x", 0x1f), "0x1f"},
      {format("%#X", 0x1f), "0X1F"},
      {format("%#o", 8), "010"},
      {format("%08X", 0x1f), "0000001F"},
      {format("%03X", 0xf00), "F00"},
      {format("%p", 0x1234), "00001234"},
      {format("%4p", 0x1234), "1234"},
      {format("%hd", 0x18000), "-32768"},
      {format("%hu", 0x18000), "32768"},
      {format("%+d", 5), "+5"},
      {format("% d", 5), " 5"},
      {format("%+u", 5), "5"},
      {format("%.3s", "abcdef"), "abc"},
      {format("%-7s|", "25"), "25     |"},
      {format("%4d", 80), "  80"},
      {format("%08.3d", 42), "00000042"},
      {format("%.5d", 42), "00042"},
      {format("%ld %Lu %lx", -1, 7u, 0xabcu), "-1 7 abc"},
      {format("%q"), "%q"},
      {format("50%"), "50%"},
      {format("100%%"), "100%"},
      {format("%d", INT_MIN), "-2147483648"},
      {format("%u", 0xffffffffu), "4294967295"},
      {format("%d", 0), "0"},
      {format("%*d|", 4, 7), "   7|"},
      {format("%*d|", -4, 7), "7   |"},           // a negative '*' width left-justifies
      {format("%*d|", INT_MIN, 7), "7|"},         // and INT_MIN has no magnitude: no width
      {format("%.*d", -2, 7), "7"},               // a negative '*' precision is 0
      {format("ab%ncd", &written), "abcd"},
      {format("i%d86", 6), "i686"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.expected, r.got);
  EXPECT_EQ(2, written);
}

// print_formatted's buffer is a static 1 KiB: a longer text is cut there,
// never written past it, and the count is still the full length.
TEST_F(SetupConsole, PrintFormattedStaysInsideItsBuffer) {
  std::string long_text(3000, 'x');
  const char canary = 0x5a;
  auto* after = reinterpret_cast<char*>(&setup_data.print_buffer) + print_buffer_bytes;
  std::memset(after, canary, 16);
  // 3000 for the x's plus 5 for the padded number, although neither the padding nor the 1 reaches
  // the screen: 1023 characters and the NUL fill the buffer.
  EXPECT_EQ(3005, print_formatted("%s%5d", long_text.c_str(), 1));
  EXPECT_EQ(std::string(print_buffer_bytes - 1, 'x'), fake_setup().teletype);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(canary, after[i]);
}

// The loader core's lookup cases, through the setup's copies.
TEST_F(SetupConsole, OptionLookups) {
  for (const flag_lookup_case& c : flag_lookup_cases) {
    SCOPED_TRACE(c.line);
    set_command_line(c.line);
    EXPECT_EQ(c.result, find_option_flag_at_16(command_line_at, c.option)) << c.option;
  }
  for (const value_lookup_case& c : value_lookup_cases) {
    SCOPED_TRACE(c.line);
    set_command_line(c.line);
    char buf[64];
    // The 0x55 fill makes the byte at index size a guard, so each case's size must stay below 64.
    std::memset(buf, 0x55, sizeof(buf));
    EXPECT_EQ(c.result, find_option_value_at_16(command_line_at, c.option, buf, c.size));
    EXPECT_STREQ(c.buffer, buf);
    EXPECT_EQ(0x55, static_cast<u8>(buf[c.size])) << "wrote past size";
  }
  char buf[8];
  EXPECT_EQ(-1, find_option_flag_at_16(0, "quiet"));
  EXPECT_EQ(-1, find_option_value_at_16(0, "edd", buf, sizeof(buf)));
}

// The walk ends at the 64 KiB window of the line's segment: a line without
// NUL up to there is read to its last byte and no further.
TEST_F(SetupConsole, LookupsStopAtTheWindowEnd) {
  constexpr u32 segment_base = 0x30000;
  constexpr u32 window_end = segment_base + 0x10000;  // exclusive
  for (const window_flag_case& c : window_flag_cases) {
    SCOPED_TRACE(c.tail);
    // Spaces replace every byte of the window, so no NUL or option from an earlier row can end the
    // walk early or match.
    std::memset(fake_far_pointer(segment_base), ' ', 0x10000);
    const u32 n = static_cast<u32>(std::strlen(c.tail));
    std::memcpy(fake_far_pointer(window_end - n), c.tail, n);
    // Nine bytes with the NUL. A lookup that ran on would find edd=on here, and the leading x
    // would lengthen the tail's last word and spoil a match that ends at the window's edge.
    std::memcpy(fake_far_pointer(window_end), "x edd=on", 9);  // beyond the window
    EXPECT_EQ(window_flag_result(c), find_option_flag_at_16(segment_base + c.offset, c.option)) << c.offset;
    char buf[8];
    EXPECT_EQ(-1, find_option_value_at_16(segment_base + c.offset, "edd", buf, sizeof(buf)));
  }
}

// Beyond the loader core's cases, which run through the setup's copies too.
const expected_console setup_serial_cases[] = {
    {"earlyprintk=serial,0x2e8,57600", 0x2e8, 2},
    {"earlyprintk=serial,ttyS1,115200", 0x2f8, 1},
    {"earlyprintk=serial,0x,38400", 0x3f8, 12},
    {"console=uart8250,io,0x3f8,115200", 0x3f8, 1},
    {"console=uart,io,0", 0, 0},
    {"console=ttyS0", 0, 0},
    // Ports whose registers do not fit below 0x10000 are no port: cut to
    // 16 bits, 0x10060 would program the keyboard controller.
    {"console=uart,io,0x10060", 0, 0},
    {"earlyprintk=serial,0x103f8,115200", 0, 0},
    {"console=uart,io,0xfff9,9600", 0, 0},
    {"console=uart,io,0xfff8,9600", 0xfff8, 12},
    // A baud that is 0 once narrowed to 32 bits must not divide by zero.
    {"earlyprintk=ttyS0,4294967296", 0x3f8, 12},
    {"console=uart,io,0x3f8,0x100000000", 0x3f8, 12},
    {"earlyprintk=ttyS1,115200 earlyprintk=ttyS", 0x3f8, 12},
};

TEST_F(SetupConsole, SerialOptionsToRegisters) {
  std::vector<expected_console> all(std::begin(serial_option_cases), std::end(serial_option_cases));
  all.insert(all.end(), std::begin(setup_serial_cases), std::end(setup_serial_cases));
  for (const expected_console& c : all) {
    SCOPED_TRACE(c.command_line);
    // Each row needs fresh registers and an empty port log, because a row with port 0 requires
    // that no port was touched.
    SetUp();
    set_command_line(c.command_line);
    if (fake_uart* u = uart_at(c.port)) {
      u->divisor_low = static_cast<u8>(c.firmware_divisor);
      u->divisor_high = static_cast<u8>(c.firmware_divisor >> 8);
    }
    configure_boot_serial_console_16();
    EXPECT_EQ(c.port, setup_data.setup_serial_port);
    if (c.port == 0) {
      EXPECT_TRUE(fake_cpu().port_log.empty());
      continue;
    }
    // A nonzero expected port must be one of the four UART bases, since the lookup's result is
    // dereferenced.
    const fake_uart& u = *uart_at(c.port);
    // The divisor is 115200 over the baud rate: 57600 gives 2 and 9600 gives 12.
    EXPECT_EQ(c.divisor, u.divisor());
    // 8 data bits, no parity, 1 stop bit; bit 7 is clear again, so the base port carries data
    // instead of the divisor.
    EXPECT_EQ(0x03, u.line_control);
    EXPECT_EQ(0x03, u.modem_control);
    for (const port_access& a : fake_cpu().port_log) EXPECT_TRUE(u.owns(a.port)) << a.port;
  }
}

TEST_F(SetupConsole, SerialLineOutOfReachIsNotParsed) {
  set_command_line("earlyprintk=serial");
  // Must follow set_command_line, which stores its own address; this store points the header past
  // the first MiB.
  setup_data.block.header_copy.cmdline_address = 0x100000;
  configure_boot_serial_console_16();
  EXPECT_EQ(0u, setup_data.setup_serial_port);
  EXPECT_TRUE(fake_cpu().port_log.empty());
}

TEST_F(SetupConsole, LineFeedIsCrLfOnScreenAndSerial) {
  serial_port_setup_16(0x3f8, 115200);
  console_write_string_16("a\nb");
  EXPECT_EQ("a\r\nb", fake_setup().teletype);
  EXPECT_EQ("a\r\nb", uarts[0].transmitted);
  // The teletype call: AH 0x0E, page 0, colour 7, one character.
  const auto calls = fake_setup().calls_to(0x10, 0x0e);
  // Three characters turn into four calls: a, carriage return, line feed, b. In 0x0e61 the low
  // byte is 'a'.
  ASSERT_EQ(4u, calls.size());
  EXPECT_EQ(0x0e61u, calls[0].eax);
  EXPECT_EQ(0x0007u, calls[0].ebx);
  EXPECT_EQ(1u, calls[0].ecx);
}

TEST_F(SetupConsole, DeadUartCostsBoundedReadsAndStillGetsTheByte) {
  serial_port_setup_16(0x3f8, 115200);
  // -1 keeps the transmitter busy on every status read, so the wait ends only through its own
  // limit of 0xffff reads and the byte is then sent regardless.
  uarts[0].busy_status_reads = -1;
  console_put_char('x');
  EXPECT_EQ(0xffff, uarts[0].status_reads);
  EXPECT_EQ("x", uarts[0].transmitted);
  EXPECT_EQ("x", fake_setup().teletype);
}

TEST_F(SetupConsole, BiosBlockStartsWithCarrySet) {
  fake_setup().fs = 0x1234;
  fake_setup().gs = 0x5678;
  bios_register_block r;
  std::memset(&r, 0xee, sizeof(r));
  bios_regs_reset(&r);
  // BIOS calls report failure through carry, so starting with it set makes a call that nobody
  // answers count as failed.
  EXPECT_EQ(eflags_carry, r.eflags);
  EXPECT_EQ(fake_setup_segment, r.ds);
  EXPECT_EQ(fake_setup_segment, r.es);
  EXPECT_EQ(0x1234, r.fs);
  EXPECT_EQ(0x5678, r.gs);
  // The OR is zero only if each of the eight registers is zero.
  EXPECT_EQ(0u, r.eax | r.ebx | r.ecx | r.edx | r.esi | r.edi | r.ebp | r.esp_slot);
}

}  // namespace
