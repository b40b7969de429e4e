/*
 * Writes text and numbers byte by byte to two ports: the debug console takes a byte without
 * waiting, while COM1 is polled before each one. The fatal path prints its reason first and then
 * ends the machine through a third port.
 */
#include "console.h"

namespace {

constexpr u16 debugcon_port = 0xe9;
constexpr u16 debug_exit_port = 0xf4;
constexpr u16 com1_port = 0x3f8;
constexpr u16 com1_line_status = com1_port + 5;
constexpr u8 com1_transmitter_empty = 0x20;

void outb(u16 port, u8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

void com1_char(char c) {
  u8 status;
  do asm volatile("inb %1, %0" : "=a"(status) : "Nd"(com1_line_status));
  while (!(status & com1_transmitter_empty));
  outb(com1_port, u8(c));
}

}  // namespace

void put(const char* s) {
  while (*s) outb(debugcon_port, u8(*s++));
}
// Prints exactly digits digits, highest first, with leading zeros; higher bits are dropped, so
// 0x1a5 with 2 digits gives a5.
void put_hex(u64 v, int digits) {
  for (int i = digits - 1; i >= 0; --i) outb(debugcon_port, "0123456789abcdef"[(v >> (4 * i)) & 15]);
}
void put_uintn(uintn v) { put_hex(v, 2 * sizeof(uintn)); }
void put_name(const u16* name) {
  for (; *name; ++name) outb(debugcon_port, *name < 0x80 ? u8(*name) : u8('?'));
}
void put_status(status_t status) {
  put(" status=");
  put_uintn(status);
}

void com1_put(const char* s) {
  while (*s) com1_char(*s++);
}
void com1_put_hex(u64 v, int digits) {
  for (int i = digits - 1; i >= 0; --i) com1_char("0123456789abcdef"[(v >> (4 * i)) & 15]);
}
void com1_put_decimal(u32 v) {
  char digits[20];
  int n = 0;
  // Digits arrive lowest first, so they are stored and printed backwards; testing after the first
  // digit makes 0 print as 0.
  do digits[n++] = char('0' + v % 10);
  while (v /= 10);
  while (n) com1_char(digits[--n]);
}

[[noreturn]] void end_qemu(u8 value) {
  outb(debug_exit_port, value);
  // An interrupt can wake hlt, so it is repeated to keep this function from returning.
  for (;;) asm volatile("hlt");
}

[[noreturn]] void fail(const char* what) {
  put("efiloader: failed: ");
  put(what);
  put("\n");
  end_qemu(loader_failed);
}
