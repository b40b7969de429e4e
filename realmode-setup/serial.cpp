// The setup's serial console from "earlyprintk" or "console", as the loader
// core chooses it: the same forms, the same refusals (a port whose eight
// registers do not fit below 0x10000, a baud that is 0 once narrowed to 32
// bits).
#include "realmode-setup/setup.h"
#include "uart_16550.h"

namespace {

constexpr int default_baud = 9600;

// Takes the full 64-bit number, so the range is tested before narrowing to a 16-bit port.
bool is_uart_base(u64 number) { return number <= port_space_bytes - uart_register_count; }

// Goes through the port table, which must be installed before the console is configured.
u8 uart_read(u16 port, int reg) {
  return setup_data.setup_port_ops.read_byte(static_cast<u16>(port + reg));
}
void uart_write(u16 port, int reg, u8 value) {
  setup_data.setup_port_ops.write_byte(value, static_cast<u16>(port + reg));
}

bool starts_with(const char* text, const char* prefix) {
  return string_compare_bounded_16(text, prefix, string_length_bounded_16(prefix, 64)) == 0;
}

// A baud from the command line, tested for 0 after narrowing to the 32-bit
// value that is used.
int parse_baud(const char* text) {
  // For example, 0x100000000 narrows to 0 and so gives 9600.
  const auto baud = static_cast<u32>(parse_unsigned_number_16(text, nullptr, 0));
  return baud == 0 ? default_baud : static_cast<int>(baud);
}

// Finds the speed the port already runs at. While the latch bit is set, the data and
// interrupt-enable registers hold the divisor's low and high bytes: 0x0c and 0x00 make 12, and the
// clock is divided by that.
int read_back_baud(u16 port) {
  const u8 line = uart_read(port, uart_line_control);
  uart_write(port, uart_line_control, static_cast<u8>(line | line_divisor_latch));
  const u8 low = uart_read(port, uart_data);
  const u8 high = uart_read(port, uart_int_enable);
  // Puts the data and interrupt-enable registers back in place of the divisor.
  uart_write(port, uart_line_control, line);
  const u32 divisor = u32{high} << 8 | low;
  return divisor == 0 ? default_baud : static_cast<int>(uart_divisor_clock / divisor);
}

// In "serial,0x3f8,115200" the number ends at index 12, the comma is skipped and the baud is read
// from index 13. "ttyS1,57600" selects COM2 and reads the baud from index 6.
void configure_from_earlyprintk(u32 line) {
  char value[32];
  if (find_option_value_at_16(line, "earlyprintk", value, sizeof(value)) <= 0) return;

  // Port 0 means that no serial form matched; nothing is programmed then.
  u16 port = 0;
  int i = 0;
  bool named_by_number = false;
  if (starts_with(value, "serial")) {
    // The tests run left to right and stop at the terminator, so plain "serial" is not read past
    // its end.
    if (value[6] == ',' && value[7] == '0' && value[8] == 'x') {
      const char* end;
      const u64 number = parse_unsigned_number_16(value + 7, &end, 16);
      if (number == 0) {
        port = com1_port;
        i = 7;
      } else if (is_uart_base(number)) {
        port = static_cast<u16>(number);
        i = static_cast<int>(end - value);
        named_by_number = true;
      } else {
        return;  // cut to 16 bits it would name another device
      }
    } else {
      port = com1_port;
      i = value[6] == ',' ? 7 : 6;
    }
  } else {
    i = value[0] == ',' ? 1 : 0;
  }

  // A port given by number is not overridden by a name after it.
  if (!named_by_number && starts_with(value + i, "ttyS")) {
    port = value[i + 4] == '1' ? com2_port : com1_port;
    // Step over the digit, but never past the value's end.
    i += value[i + 4] == '\0' ? 4 : 5;
  }
  if (value[i] == ',') ++i;
  const int baud = parse_baud(value + i);
  if (port != 0) serial_port_setup_16(port, baud);
}

void configure_from_console(u32 line) {
  char value[64];
  if (find_option_value_at_16(line, "console", value, sizeof(value)) <= 0) return;

  const char* port_text;
  if (starts_with(value, "uart8250,io,"))
    port_text = value + 12;
  else if (starts_with(value, "uart,io,"))
    port_text = value + 8;
  else
    return;

  const char* end;
  const u64 number = parse_unsigned_number_16(port_text, &end, 0);
  if (number == 0 || !is_uart_base(number)) return;
  const auto port = static_cast<u16>(number);
  // Without a baud the current one is read back, which must happen before the setup below
  // reprograms the divisor.
  const int baud = *end == ',' ? parse_baud(end + 1) : read_back_baud(port);
  serial_port_setup_16(port, baud);
}

}  // namespace

// The baud is used as a divisor and must not be 0; parse_baud ensures this by substituting the
// default.
void serial_port_setup_16(u16 port, int baud) {
  uart_write(port, uart_line_control, line_8n1);
  uart_write(port, uart_int_enable, 0x00);
  uart_write(port, uart_fifo_control, 0x00);
  uart_write(port, uart_modem_control, modem_dtr_rts);

  const u32 divisor = uart_divisor_clock / static_cast<u32>(baud);
  const u8 line = uart_read(port, uart_line_control);
  uart_write(port, uart_line_control, static_cast<u8>(line | line_divisor_latch));
  uart_write(port, uart_data, static_cast<u8>(divisor));
  uart_write(port, uart_int_enable, static_cast<u8>(divisor >> 8));
  uart_write(port, uart_line_control, static_cast<u8>(line & ~line_divisor_latch));

  // Recorded after programming is done. A nonzero value also tells
  // configure_boot_serial_console_16 that "earlyprintk" has succeeded, so "console" is not tried.
  setup_data.setup_serial_port = port;
}

void configure_boot_serial_console_16() {
  const u32 line = setup_data.block.header_copy.cmdline_address;
  if (cmdline_beyond_reach(line)) return;
  configure_from_earlyprintk(line);
  if (setup_data.setup_serial_port != 0) return;
  configure_from_console(line);
}
