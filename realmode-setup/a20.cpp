// The A20 gate: a wrap test through FS/GS, then the BIOS, the keyboard
// controller's output port and the fast gate at port 0x92, each followed by
// the test; up to 255 passes for slow gates.
#include "realmode-setup/setup.h"

namespace {

constexpr u8 bios_system_interrupt = 0x15;
constexpr u32 a20_enable_function = 0x2401;

constexpr u16 delay_port = 0x80;
constexpr u16 kbc_data_port = 0x60;
constexpr u16 kbc_status_port = 0x64;
constexpr u8 kbc_output_full = 0x01;
constexpr u8 kbc_input_full = 0x02;
constexpr u8 kbc_absent_status = 0xff;
constexpr u32 kbc_wait_attempts = 100000;
constexpr int kbc_absent_reads = 32;
constexpr u8 kbc_write_output_port = 0xd1;
constexpr u8 kbc_output_a20_on = 0xdf;
constexpr u8 kbc_null_command = 0xff;

constexpr u16 fast_gate_port = 0x92;
constexpr u8 fast_gate_reset = 0x01;  // never set: it resets the machine
constexpr u8 fast_gate_a20 = 0x02;

constexpr u32 short_test = 32;
constexpr u32 long_test = 0x200000;
constexpr int a20_passes = 255;

// FS:0x200 is linear 0x200, GS:0x210 linear 0x100200 (0x200 with A20 off).
constexpr u16 low_segment = 0x0000;
constexpr u16 high_segment = 0xffff;
constexpr u16 low_offset = 0x200;
constexpr u16 high_offset = 0x210;

u8 port_read(u16 port) { return setup_data.setup_port_ops.read_byte(port); }
void port_write(u8 value, u16 port) { setup_data.setup_port_ops.write_byte(value, port); }

}  // namespace

void port_delay() { port_write(0, delay_port); }

int a20_wrap_test(u32 attempts) {
  const u32 saved = machine::far_read_dword(low_segment, low_offset);
  u32 value = saved;
  int on = 0;
  for (u32 i = 0; i < attempts; ++i) {
    // The value changes before each write, so a chance match at the high address cannot look like
    // wrapping twice in a row. The first difference proves the line is on; the low dword is put
    // back either way.
    ++value;
    machine::far_write_dword(low_segment, low_offset, value);
    port_delay();
    if (machine::far_read_dword(high_segment, high_offset) != value) {
      on = 1;
      break;
    }
  }
  machine::far_write_dword(low_segment, low_offset, saved);
  return on;
}

int kbc_wait_input_empty() {
  int absent_budget = kbc_absent_reads;
  for (u32 attempt = 0; attempt < kbc_wait_attempts; ++attempt) {
    port_delay();
    const u8 status = port_read(kbc_status_port);
    // 0xff also has the output-full bit set, so an absent controller would otherwise keep the loop
    // draining. The 32nd such reading, not necessarily consecutive, gives up.
    if (status == kbc_absent_status) {
      if (--absent_budget == 0) return -1;
    }
    if (status & kbc_output_full) {
      port_delay();
      port_read(kbc_data_port);
      continue;
    }
    if (status & kbc_input_full) continue;
    return 0;
  }
  return -1;
}

int a20_gate_enable() { return a20_gate_enable_with(a20_wrap_test); }

int a20_gate_enable_with(int (*wrap_test)(u32 attempts)) {
  const auto a20_on_quick = [wrap_test] { return wrap_test(short_test) != 0; };
  for (int pass = 0; pass < a20_passes; ++pass) {
    if (a20_on_quick()) return 0;

    bios_register_block r;
    bios_regs_reset(&r);
    r.eax = a20_enable_function;
    bios_interrupt_call(bios_system_interrupt, &r, nullptr);
    if (a20_on_quick()) return 0;

    const int controller = kbc_wait_input_empty();
    if (a20_on_quick()) return 0;
    if (controller == 0) {
      kbc_wait_input_empty();
      // The command goes to port 0x64 and its operand to 0x60; the controller must have taken one
      // byte before the next is written, hence the wait between them.
      port_write(kbc_write_output_port, kbc_status_port);
      kbc_wait_input_empty();
      port_write(kbc_output_a20_on, kbc_data_port);
      kbc_wait_input_empty();
      port_write(kbc_null_command, kbc_status_port);
      kbc_wait_input_empty();
      // The gate may respond late, so this test polls up to 0x200000 times but still leaves at the
      // first difference.
      if (wrap_test(long_test)) return 0;
    }

    const u8 gate = port_read(fast_gate_port);
    port_write(static_cast<u8>((gate & ~fast_gate_reset) | fast_gate_a20), fast_gate_port);
    if (wrap_test(long_test)) return 0;
  }
  return -1;
}
