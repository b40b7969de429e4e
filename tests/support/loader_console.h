// The loader core's console on fake UARTs, for tests that read what the
// loader says: the real port operations on the fake processor's bus and the
// UARTs on it. Call after reset_fake_cpu, which takes the UARTs off the bus;
// the fixture's loader_state_guard resets what these set.
#pragma once

#include <span>

#include "fakes/fake_uart.h"
#include "loader/loader_state.h"
#include "port_io.h"

inline void attach_loader_ports(std::span<fake_uart> uarts) {
  loader_data.boot_port_io = {port_read_byte, port_write_byte, port_write_word};
  for (fake_uart& uart : uarts) attach_fake_uart(uart);
}

inline void attach_loader_ports(fake_uart& uart) { attach_loader_ports({&uart, 1}); }

// The same, with the serial console writing to this UART.
inline void attach_loader_serial_console(fake_uart& uart) {
  attach_loader_ports(uart);
  loader_data.boot_console.serial_console_port = uart.base;
}
