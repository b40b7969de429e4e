// Chooses the boot console's serial port from "earlyprintk" or "console" and
// programs the 16550 UART for 8 data bits, no parity, 1 stop bit.
#include "loader/serial_console.h"

#include "checked_arithmetic.h"
#include "loader/console.h"
#include "loader/lib/cmdline.h"
#include "loader/lib/string.h"
#include "loader/loader_state.h"
#include "port_io.h"
#include "uart_16550.h"

namespace {

constexpr int default_baud = 9600;

bool is_uart_base(u64 number) { return range_inside(number, uart_register_count, 0, port_space_bytes); }

u8 uart_read(int port, int reg) {
  if (!loader_data.boot_port_io.read_byte) return 0;
  return loader_data.boot_port_io.read_byte(static_cast<u16>(port + reg));
}

void uart_write(int port, int reg, u8 value) {
  if (loader_data.boot_port_io.write_byte)
    loader_data.boot_port_io.write_byte(value, static_cast<u16>(port + reg));
}

bool starts_with(const char* text, const char* prefix) {
  return string_compare_bounded(text, prefix, string_length(prefix)) == 0;
}

// A baud from the command line; the zero test is made on the 32-bit value
// that is used, so no text can lead to a division by zero.
int parse_baud(const char* text) {
  const auto baud = static_cast<u32>(parse_unsigned_number(text, nullptr, 0));
  return baud == 0 ? default_baud : static_cast<int>(baud);
}

// The baud the firmware left programmed, from the divisor latch.
int read_back_baud(int port) {
  const u8 line = uart_read(port, uart_line_control);
  uart_write(port, uart_line_control, static_cast<u8>(line | line_divisor_latch));
  const u8 low = uart_read(port, uart_data);
  const u8 high = uart_read(port, uart_int_enable);
  uart_write(port, uart_line_control, line);
  const u32 divisor = u32{high} << 8 | low;
  return divisor == 0 ? default_baud : static_cast<int>(uart_divisor_clock / divisor);
}

// The "earlyprintk" forms: serial[,0xPORT][,BAUD], serial[,ttySn][,BAUD],
// ttySn[,BAUD]. Sets up the port it names, if any.
void configure_from_earlyprintk() {
  char value[32];
  if (find_option_value("earlyprintk", value, sizeof(value)) <= 0) return;

  int port = 0;
  int i = 0;
  bool named_by_number = false;
  if (starts_with(value, "serial")) {
    if (value[6] == ',' && value[7] == '0' && value[8] == 'x') {
      char* end;
      const u64 number = parse_unsigned_number(value + 7, &end, 16);
      if (number == 0) {
        port = com1_port;
        i = 7;
      } else if (is_uart_base(number)) {
        port = static_cast<int>(number);
        i = static_cast<int>(end - value);
        named_by_number = true;
      } else {
        // Not a UART base: cut to 16 bits it would land on some other device.
        return;
      }
    } else {
      port = com1_port;
      i = value[6] == ',' ? 7 : 6;
    }
  } else {
    i = value[0] == ',' ? 1 : 0;
  }

  if (!named_by_number && starts_with(value + i, "ttyS")) {
    port = value[i + 4] == '1' ? com2_port : com1_port;
    // Step over the digit, but never past the value's end.
    i += value[i + 4] == '\0' ? 4 : 5;
  }
  if (value[i] == ',') ++i;
  const int baud = parse_baud(value + i);
  if (port != 0) serial_port_setup(port, baud);
}

// The "console" forms uart8250,io,PORT[,BAUD] and uart,io,PORT[,BAUD]; with
// no baud the UART keeps the speed the firmware gave it.
void configure_from_console() {
  char value[64];
  if (find_option_value("console", value, sizeof(value)) <= 0) return;

  const char* port_text;
  if (starts_with(value, "uart8250,io,"))
    port_text = value + 12;
  else if (starts_with(value, "uart,io,"))
    port_text = value + 8;
  else
    return;

  char* end;
  const u64 number = parse_unsigned_number(port_text, &end, 0);
  if (number == 0 || !is_uart_base(number)) return;
  const int port = static_cast<int>(number);

  const int baud = *end == ',' ? parse_baud(end + 1) : read_back_baud(port);
  serial_port_setup(port, baud);
}

}  // namespace

void serial_port_setup(int port, int baud) {
  uart_write(port, uart_line_control, line_8n1);
  uart_write(port, uart_int_enable, 0x00);
  uart_write(port, uart_fifo_control, 0x00);
  uart_write(port, uart_modem_control, modem_dtr_rts);

  // The baud is the 32-bit value taken from the command line, unsigned: any
  // baud above 115200, 2^31 and more among them, gives divisor 0.
  const u32 divisor = uart_divisor_clock / static_cast<u32>(baud);
  const u8 line = uart_read(port, uart_line_control);
  uart_write(port, uart_line_control, static_cast<u8>(line | line_divisor_latch));
  uart_write(port, uart_data, static_cast<u8>(divisor));
  uart_write(port, uart_int_enable, static_cast<u8>(divisor >> 8));
  uart_write(port, uart_line_control, static_cast<u8>(line & ~line_divisor_latch));

  loader_data.boot_console.serial_console_port = static_cast<u32>(port);
}

void configure_boot_serial_console() {
  configure_from_earlyprintk();
  if (loader_data.boot_console.serial_console_port != 0) return;
  configure_from_console();
}
