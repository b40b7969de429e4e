// The loader core's boot console: a 16550 serial port and the VGA text
// screen, both silent until the extraction driver configures them.
#include "loader/console.h"

#include "boot_parameter_block.h"
#include "loader/lib/memory.h"
#include "loader/loader_state.h"
#include "physical_memory.h"
#include "port_io.h"
#include "processor.h"
#include "uart_16550.h"

u8 port_read_byte(u16 port) { return cpu::in8(port); }
void port_write_byte(u8 value, u16 port) { cpu::out8(value, port); }
void port_write_word(u16 value, u16 port) { cpu::out16(value, port); }

namespace {

constexpr u32 transmit_wait_reads = 0xffff;

// VGA CRT controller cursor location registers (high byte, low byte).
constexpr u8 crtc_cursor_high = 0x0e;
constexpr u8 crtc_cursor_low = 0x0f;

// Both text buffers (0xb0000 and 0xb8000) are 32 KiB long.
constexpr u64 text_memory_bytes = 0x8000;

// The geometry comes from a boot loader's display record: a screen whose
// cells would run past the text buffer is not written at all.
bool screen_usable() {
  const u64 cols = loader_data.boot_console.screen_cols;
  const u64 lines = loader_data.boot_console.screen_lines;
  return cols != 0 && lines != 0 && 2 * cols * lines <= text_memory_bytes;
}

volatile u8* text_buffer() { return phys_to_pointer<volatile u8>(loader_data.boot_console.video_memory); }

display_record& boot_display() {
  return phys_to_pointer<boot_parameter_block>(loader_data.boot_parameter_block_address)->display_record;
}

void screen_new_line(u32& x, u32& y) {
  x = 0;
  if (y + 1 < loader_data.boot_console.screen_lines)
    ++y;
  else
    scroll_text_screen();
}

void write_crtc(u8 index, u8 value) {
  const u16 port = static_cast<u16>(loader_data.boot_console.video_crtc_port);
  loader_data.boot_port_io.write_byte(index, port);
  loader_data.boot_port_io.write_byte(value, static_cast<u16>(port + 1));
}

void screen_write_string(const char* text) {
  if (!screen_usable()) return;
  const u32 cols = loader_data.boot_console.screen_cols;
  const u32 lines = loader_data.boot_console.screen_lines;
  display_record& display = boot_display();
  // A cursor outside the screen would address cells outside the buffer.
  u32 x = display.cursor_column < cols ? display.cursor_column : cols - 1;
  u32 y = display.cursor_row < lines ? display.cursor_row : lines - 1;

  volatile u8* cells = text_buffer();
  for (const char* p = text; *p; ++p) {
    if (*p == '\n') {
      screen_new_line(x, y);
      continue;
    }
    cells[2 * (y * cols + x)] = static_cast<u8>(*p);
    if (++x == cols) screen_new_line(x, y);
  }

  display.cursor_column = static_cast<u8>(x);
  display.cursor_row = static_cast<u8>(y);
  if (!loader_data.boot_port_io.write_byte) return;
  const u32 position = y * cols + x;
  write_crtc(crtc_cursor_high, static_cast<u8>(position >> 8));
  write_crtc(crtc_cursor_low, static_cast<u8>(position));
}

}  // namespace

void configure_text_screen(const display_record& display) {
  if (display.bios_video_mode == 7) {
    loader_data.boot_console.video_crtc_port = 0x3b4;
    loader_data.boot_console.video_memory = 0xb0000;
  } else {
    loader_data.boot_console.video_crtc_port = 0x3d4;
    loader_data.boot_console.video_memory = 0xb8000;
  }
  loader_data.boot_console.screen_lines = display.text_lines;
  loader_data.boot_console.screen_cols = display.text_columns;
}

void serial_put_char(char c) {
  if (!loader_data.boot_port_io.read_byte || !loader_data.boot_port_io.write_byte) return;
  const u16 port = static_cast<u16>(loader_data.boot_console.serial_console_port);
  // Wait a bounded time for the transmit holding register; send regardless.
  for (u32 reads = 1;; ++reads) {
    if (loader_data.boot_port_io.read_byte(static_cast<u16>(port + uart_line_status)) &
        line_status_transmit_empty)
      break;
    if (reads >= transmit_wait_reads) break;
    cpu::pause();
  }
  loader_data.boot_port_io.write_byte(static_cast<u8>(c), static_cast<u16>(port + uart_data));
}

void scroll_text_screen() {
  if (!screen_usable()) return;
  const u32 cols = loader_data.boot_console.screen_cols;
  const u32 lines = loader_data.boot_console.screen_lines;
  u8* cells = phys_to_pointer(loader_data.boot_console.video_memory);
  move_bytes(cells, cells + 2 * u64{cols}, 2 * u64{cols} * (lines - 1));
  volatile u8* last_row = text_buffer() + 2 * u64{cols} * (lines - 1);
  for (u32 x = 0; x < cols; ++x) last_row[2 * x] = ' ';
}

void console_write_string(const char* text) {
  if (loader_data.boot_console.serial_console_port != 0) {
    for (const char* p = text; *p; ++p) {
      if (*p == '\n') serial_put_char('\r');
      serial_put_char(*p);
    }
  }
  screen_write_string(text);
}

void console_write_number(u64 value, u32 base, int min_digits) {
  char buffer[80];
  char* p = buffer + sizeof(buffer) - 1;
  *p = '\0';
  int digits = 0;
  // The bound on p keeps a caller's oversized min_digits inside the buffer.
  for (;;) {
    const u64 digit = value % base;
    *--p = static_cast<char>(digit < 10 ? '0' + digit : 'a' + (digit - 10));
    ++digits;
    const bool more = value >= base || digits < min_digits;
    value /= base;
    if (!more || p == buffer) break;
  }
  console_write_string(p);
}

void console_write_hex64(u64 value) { console_write_number(value, 16, 16); }

void console_write_decimal(u64 value) { console_write_number(value, 10, 1); }

void emit_warning_message(const char* text) {
  console_write_string("\n\n");
  console_write_string(text);
  console_write_string("\n\n");
}

[[noreturn]] void halt_with_error(const char* text) {
  emit_warning_message(text);
  console_write_string(" -- System halted");
  cpu::halt_forever();
}
