// The loader core's boot console: serial port and VGA text screen.
#pragma once

#include "types.h"

struct console_state {
  u32 serial_console_port;
  u32 screen_cols;
  u32 screen_lines;
  u32 video_crtc_port;
  u64 video_memory;
};

struct display_record;
// Picks the monochrome or colour text buffer and CRT controller from the BIOS
// video mode and takes the screen size from the display record.
void configure_text_screen(const display_record& display);

void serial_put_char(char c);
void scroll_text_screen();
void console_write_string(const char* text);
void console_write_number(u64 value, u32 base, int min_digits);
void console_write_hex64(u64 value);
void console_write_decimal(u64 value);
void emit_warning_message(const char* text);
[[noreturn]] void halt_with_error(const char* text);
