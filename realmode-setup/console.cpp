// The setup's console: the BIOS teletype and, once configured, a 16550
// serial port; the BIOS register-block preparation; the three port
// operations the setup installs in setup_port_ops.
#include "realmode-setup/setup.h"
#include "uart_16550.h"

namespace {

constexpr u8 bios_video_interrupt = 0x10;
constexpr u8 teletype_output = 0x0e;
constexpr u16 teletype_page0_colour7 = 0x0007;
constexpr u32 transmit_wait_reads = 0xffff;

void serial_put(u16 port, u8 c) {
  const port_io_table& ops = setup_data.setup_port_ops;
  for (u32 i = 0; i < transmit_wait_reads; ++i) {
    if (ops.read_byte(static_cast<u16>(port + uart_line_status)) & line_status_transmit_empty) break;
    machine::pause();
  }
  // A transmitter that never reports empty still gets the byte.
  ops.write_byte(c, port);
}

}  // namespace

void bios_regs_reset(bios_register_block* r) {
  *r = bios_register_block{};
  r->eflags = eflags_carry;
  r->ds = r->es = machine::read_ds();
  r->fs = machine::read_fs();
  r->gs = machine::read_gs();
}

void console_put_char(int c) {
  if (c == '\n') console_put_char('\r');
  bios_register_block r;
  bios_regs_reset(&r);
  r.eax = u32{teletype_output} << 8 | static_cast<u8>(c);
  r.ebx = teletype_page0_colour7;
  r.ecx = 1;
  bios_interrupt_call(bios_video_interrupt, &r, nullptr);
  if (setup_data.setup_serial_port != 0)
    serial_put(static_cast<u16>(setup_data.setup_serial_port), static_cast<u8>(c));
}

void console_write_string_16(const char* s) {
  while (*s) console_put_char(static_cast<u8>(*s++));
}

u8 port_read_byte_16(u16 port) { return machine::in8(port); }
void port_write_byte_16(u8 value, u16 port) { machine::out8(value, port); }
void port_write_word_16(u16 value, u16 port) { machine::out16(value, port); }

void install_setup_port_ops() {
  setup_data.setup_port_ops = {port_read_byte_16, port_write_byte_16, port_write_word_16};
}
