/*
 * Models a UART's registers and splices them into the fake processor's port handlers, so code
 * under test can program and poll it. Bytes written to the base port with the latch closed collect
 * in transmitted, in the form the serial_ helpers build for comparison.
 */
#include "fakes/fake_uart.h"

#include "fakes/fake_processor.h"

u8 fake_uart::read(u16 port) {
  switch (port - base) {
    case 0: return latch_open() ? divisor_low : 0;
    case 1: return latch_open() ? divisor_high : interrupt_enable;
    case 3: return line_control;
    case 4: return modem_control;
    case 5:
      ++status_reads;
      // A negative count is never decremented, so the transmitter stays busy for good.
      if (busy_status_reads < 0) return 0x00;
      if (busy_status_reads > 0) {
        --busy_status_reads;
        return 0x00;
      }
      return 0x60;  // transmit holding register and transmitter empty
    default: return 0xff;
  }
}

void fake_uart::write(u16 port, u8 value) {
  switch (port - base) {
    case 0:
      if (latch_open())
        divisor_low = value;
      else
        transmitted.push_back(static_cast<char>(value));
      break;
    case 1:
      if (latch_open())
        divisor_high = value;
      else
        interrupt_enable = value;
      break;
    case 2: fifo_control = value; break;
    case 3: line_control = value; break;
    case 4: modem_control = value; break;
    default: break;
  }
}

void attach_fake_uart(fake_uart& uart) {
  fake_processor& cpu = fake_cpu();
  // Copied before the handlers are replaced, so UARTs can be attached one after another, each
  // passing on the ports it does not own.
  auto previous_read = cpu.on_read8;
  auto previous_write = cpu.on_write;
  cpu.on_read8 = [&uart, previous_read](u16 port) -> u8 {
    return uart.owns(port) ? uart.read(port) : previous_read(port);
  };
  cpu.on_write = [&uart, previous_write](u16 port, u16 value, bool is_word) {
    // A 16-bit write goes to the earlier handler even on the UART's own ports.
    if (uart.owns(port) && !is_word)
      uart.write(port, static_cast<u8>(value));
    else if (previous_write)
      previous_write(port, value, is_word);
  };
}

std::string serial_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The frame is converted with the message, so its line feeds go out as CR LF too.
std::string serial_warning(const std::string& message) { return serial_text("\n\n" + message + "\n\n"); }

std::string serial_fatal(const std::string& message) { return serial_warning(message) + " -- System halted"; }
