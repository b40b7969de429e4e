// The three replaceable port operations through which the loader core does
// all of its port I/O (a TDX guest swaps them for hypercalls).
#pragma once

#include "types.h"

struct port_io_table {
  u8 (*read_byte)(u16 port);
  void (*write_byte)(u8 value, u16 port);
  void (*write_word)(u16 value, u16 port);
};
static_assert(sizeof(port_io_table) == 3 * sizeof(void*));

// The processor's own port instructions, the table's default operations.
u8 port_read_byte(u16 port);
void port_write_byte(u8 value, u16 port);
void port_write_word(u16 value, u16 port);
