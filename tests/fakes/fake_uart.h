// A 16550 UART on the fake processor's port bus: the registers the loader
// programs (divisor latch behind LCR bit 7) and the bytes it transmits.
#pragma once

#include <string>

#include "types.h"

struct fake_uart {
  explicit fake_uart(u16 base_port) : base(base_port) {}

  u16 base;
  u8 interrupt_enable = 0;
  u8 fifo_control = 0;
  u8 line_control = 0;
  u8 modem_control = 0;
  u8 divisor_low = 0;
  u8 divisor_high = 0;
  // Line-status reads that answer "busy" before the transmitter is ready;
  // negative: never ready.
  int busy_status_reads = 0;
  int status_reads = 0;
  std::string transmitted;

  u16 divisor() const { return static_cast<u16>(divisor_high << 8 | divisor_low); }
  bool latch_open() const { return line_control & 0x80; }
  bool owns(u16 port) const { return port >= base && port < base + 8; }
  u8 read(u16 port);
  void write(u16 port, u8 value);
};

// Routes the UART's eight ports to it; other ports keep the handlers that
// were installed before. The UART must outlive the test's port traffic.
void attach_fake_uart(fake_uart& uart);

// What the serial console sends for text the loader writes: every LF as
// CR LF. A warning is framed by blank lines; a fatal error is the warning
// followed by the halt line.
std::string serial_text(const std::string& text);
std::string serial_warning(const std::string& message);
std::string serial_fatal(const std::string& message);
