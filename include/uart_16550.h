// The 16550 UART as the consoles program it: its register offsets from the
// port base, the bits they use, the divisor clock and the PC's first two
// serial ports. Shared by the loader core and the setup (16-bit build).
#pragma once

#include "types.h"

// Registers, as offsets from the port base.
inline constexpr int uart_data = 0;        // transmit data; divisor latch low byte
inline constexpr int uart_int_enable = 1;  // interrupt enable; divisor latch high byte
inline constexpr int uart_fifo_control = 2;
inline constexpr int uart_line_control = 3;
inline constexpr int uart_modem_control = 4;
inline constexpr int uart_line_status = 5;
// A UART's eight registers from its base must all lie in the 64 Ki port
// space, or the high ones would wrap to ports 0-6 (the DMA controller).
inline constexpr u64 uart_register_count = 8;
inline constexpr u64 port_space_bytes = 0x10000;

// Line control: 8 data bits, no parity, 1 stop bit; divisor latch access.
inline constexpr u8 line_8n1 = 0x03;
inline constexpr u8 line_divisor_latch = 0x80;
// Modem control: DTR and RTS.
inline constexpr u8 modem_dtr_rts = 0x03;
// Line status: transmit holding register empty.
inline constexpr u8 line_status_transmit_empty = 0x20;

// baud = uart_divisor_clock / divisor.
inline constexpr u32 uart_divisor_clock = 115200;

inline constexpr u16 com1_port = 0x3f8;
inline constexpr u16 com2_port = 0x2f8;
