/*
 * Runs configure_boot_serial_console against four fake UARTs and checks the port it records in
 * loader_data.boot_console, the registers it leaves behind and the port accesses it makes. Each
 * test places a command line in the low memory window, links it from a zeroed boot parameter block
 * and then calls the function. The table-driven tests call SetUp again for every row, so no
 * register, log entry or recorded port carries over from the row before.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot_parameter_block.h"
#include "fakes/state_guard.h"
#include "loader/loader_state.h"
#include "support/serial_option_cases.h"
#include "fakes/fake_physical_memory.h"
#include "fakes/fake_processor.h"
#include "fakes/fake_uart.h"
#include "loader/console.h"
#include "loader/serial_console.h"
#include "physical_memory.h"
#include "port_io.h"
#include "support/loader_console.h"

namespace {

constexpr u64 command_line_at = 0x20000;

class SerialConsole : public ::testing::Test {
 protected:
  loader_state_guard loader_reset;
  void SetUp() override {
    reset_fake_cpu();
    clear_low_memory_window();
    // Only the base survives, so divisors and line control go back to the fake's defaults.
    for (fake_uart& u : uarts) u = fake_uart{u.base};
    reset_loader_state();
    std::memset(&block, 0, sizeof(block));
    // Set after reset_loader_state, so that the reset cannot undo the block address or the
    // attached ports.
    loader_data.boot_parameter_block_address = pointer_to_phys(&block);
    attach_loader_ports(uarts);
  }
  void TearDown() override { reset_fake_cpu(); }

  void set_command_line(const std::string& line) {
    // The copy takes the terminating NUL too, so a shorter line is not continued by the rest of a
    // longer one.
    std::memcpy(low_memory_window() + command_line_at, line.c_str(), line.size() + 1);
    block.header_copy.cmdline_address = command_line_at;
  }
  fake_uart* uart_at(u32 port) {
    for (fake_uart& u : uarts)
      if (u.base == port) return &u;
    return nullptr;
  }

  boot_parameter_block block;
  // 0xfff8 is the highest base whose eight registers still fit in the port space: 0xfff8 + 7 =
  // 0xffff.
  fake_uart uarts[4] = {fake_uart{0x3f8}, fake_uart{0x2f8}, fake_uart{0x2e8}, fake_uart{0xfff8}};
};


TEST_F(SerialConsole, OptionsToRegisters) {
  for (const expected_console& c : serial_option_cases) {
    SCOPED_TRACE(c.command_line);
    SetUp();
    set_command_line(c.command_line);
    // A row that expects port 0 matches no fake UART and skips this step.
    if (fake_uart* u = uart_at(c.port)) {
      u->divisor_low = static_cast<u8>(c.firmware_divisor);
      u->divisor_high = static_cast<u8>(c.firmware_divisor >> 8);
    }
    configure_boot_serial_console();
    EXPECT_EQ(c.port, loader_data.boot_console.serial_console_port);
    // Leaving here also keeps uart_at's null result for port 0 from being dereferenced below; any
    // other port in the table must be the base of one of the fakes.
    if (c.port == 0) {
      EXPECT_TRUE(fake_cpu().port_log.empty());
      continue;
    }
    const fake_uart& u = *uart_at(c.port);
    EXPECT_EQ(c.divisor, u.divisor());
    // Eight data bits, no parity, one stop bit; 0x83 here would mean the divisor latch was left
    // open.
    EXPECT_EQ(0x03, u.line_control);
    EXPECT_EQ(0x00, u.interrupt_enable);
    EXPECT_EQ(0x00, u.fifo_control);
    EXPECT_EQ(0x03, u.modem_control);
    for (const port_access& a : fake_cpu().port_log) EXPECT_TRUE(u.owns(a.port)) << a.port;
  }
}

TEST_F(SerialConsole, NoCommandLineConfiguresNothing) {
  configure_boot_serial_console();
  EXPECT_EQ(0u, loader_data.boot_console.serial_console_port);
  EXPECT_TRUE(fake_cpu().port_log.empty());
}

TEST_F(SerialConsole, ProgrammingSequence) {
  // No baud is given, so the firmware's divisor 3 has to be read and written back. Opening the
  // latch sets bit 7 of line control: 0x1b becomes 0x9b for the read, 0x03 becomes 0x83 for the
  // write.
  set_command_line("console=uart,io,0x2f8");
  uarts[1].line_control = 0x1b;  // firmware: 8 bits, even parity
  uarts[1].divisor_low = 3;
  configure_boot_serial_console();
  const auto r = port_access::read8;
  const auto w = port_access::write8;
  const std::vector<port_access> expected = {
      // read-back of the firmware's divisor, line control restored as found
      {r, 0x2fb, 0x1b}, {w, 0x2fb, 0x9b}, {r, 0x2f8, 3}, {r, 0x2f9, 0}, {w, 0x2fb, 0x1b},
      // 8N1, no interrupts, no FIFO, DTR and RTS, then the divisor latch
      {w, 0x2fb, 0x03}, {w, 0x2f9, 0x00}, {w, 0x2fa, 0x00}, {w, 0x2fc, 0x03},
      {r, 0x2fb, 0x03}, {w, 0x2fb, 0x83}, {w, 0x2f8, 3}, {w, 0x2f9, 0}, {w, 0x2fb, 0x03}};
  EXPECT_EQ(expected, fake_cpu().port_log);
}

TEST_F(SerialConsole, PortAboveSixteenBitsIsNoPort) {
  // Cut to 16 bits, 0x103f8 would become 0x3f8 and reach a fake UART, so a truncated port shows up
  // as a recorded port and a filled log. Where a console= option follows a refused earlyprintk=,
  // that option is used instead.
  struct expected_console rows[] = {
      {"earlyprintk=serial,0x103f8,115200", 0, 0},
      {"earlyprintk=serial,0x10000", 0, 0},
      {"console=uart8250,io,0x100003f8,9600", 0, 0},
      {"console=uart,io,0x10000", 0, 0},
      {"console=uart,io,4294968312,9600", 0, 0},  // 2^32 + 0x3f8
      {"earlyprintk=serial,0xffff0,9600 console=uart,io,0x2f8,115200", 0x2f8, 1},
      // The eight registers must all lie below 0x10000: base+1 to base+7
      // would wrap to the DMA controller's ports.
      {"console=uart,io,65535", 0, 0},
      {"console=uart8250,io,0xfff9,9600", 0, 0},
      {"earlyprintk=serial,0xfffc,9600", 0, 0},
      {"earlyprintk=serial,0xfffc console=uart,io,0x2f8,115200", 0x2f8, 1},
      {"console=uart,io,0xfff8,9600", 0xfff8, 12},
  };
  for (const expected_console& c : rows) {
    SCOPED_TRACE(c.command_line);
    SetUp();
    set_command_line(c.command_line);
    configure_boot_serial_console();
    EXPECT_EQ(c.port, loader_data.boot_console.serial_console_port);
    if (c.port == 0) {
      EXPECT_TRUE(fake_cpu().port_log.empty());
      continue;
    }
    // Clearing the low three bits maps each of the eight registers to its base, for example 0x2fb
    // to 0x2f8.
    for (const port_access& a : fake_cpu().port_log) EXPECT_EQ(c.port, a.port & 0xfff8u);
    EXPECT_EQ(c.divisor, uart_at(c.port)->divisor());
  }
}

TEST_F(SerialConsole, BaudThatIsZeroInThirtyTwoBitsFallsBack) {
  // Divisor 12 is the 9600 baud fallback, 115200 / 9600. The zero check has to see the value
  // already cut to 32 bits, or 2^32 would pass it and then divide by zero. In the last row 115200
  // / 1 is 0x1c200, of which the divisor registers hold 0xc200.
  struct expected_console rows[] = {
      {"earlyprintk=ttyS0,4294967296", 0x3f8, 12},
      {"earlyprintk=serial,0x2e8,0x100000000", 0x2e8, 12},
      {"console=uart,io,0x3f8,0x100000000", 0x3f8, 12},
      {"console=uart,io,0x3f8,18446744073709551616", 0x3f8, 12},  // wraps to 0
      {"earlyprintk=ttyS1,4294967297", 0x2f8, 0xc200},  // cut to 1: divisor 115200, 16 bits kept
  };
  for (const expected_console& c : rows) {
    SCOPED_TRACE(c.command_line);
    SetUp();
    set_command_line(c.command_line);
    configure_boot_serial_console();
    EXPECT_EQ(c.port, loader_data.boot_console.serial_console_port);
    EXPECT_EQ(c.divisor, uart_at(c.port)->divisor());
  }
}

TEST_F(SerialConsole, ValueEndingInTtySReadsNothingBehindIt) {
  // The last occurrence is copied over the first; what follows its NUL is
  // stale and must not be taken as the baud.
  set_command_line("earlyprintk=ttyS1,115200 earlyprintk=ttyS");
  configure_boot_serial_console();
  EXPECT_EQ(0x3f8u, loader_data.boot_console.serial_console_port);
  EXPECT_EQ(12, uarts[0].divisor());
}

TEST_F(SerialConsole, EmptyPortTableTouchesNoPort) {
  // The option names a usable port, so the log stays empty only because the operations are
  // missing; there is no fallback to the processor's own port instructions.
  loader_data.boot_port_io = {};
  set_command_line("console=uart,io,0x2f8");
  configure_boot_serial_console();
  EXPECT_TRUE(fake_cpu().port_log.empty());
}

}  // namespace
