#include "console.h"

#include "probe-kernel/probe_kernel.h"

namespace {

constexpr u16 com1 = 0x3f8;
constexpr u16 debug_exit_port = PROBE_EXIT_PORT;
// Written to the isa-debug-exit port when the loader gives up (QEMU exit
// status 2 x 0x21 + 1 = 67).
constexpr u8 loader_exit_failure = 0x21;

inline void outb(u16 port, u8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
inline u8 inb(u16 port) {
  u8 value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}


void put_char(char c) {
  for (u32 spins = 0; spins < 100000 && (inb(com1 + 5) & 0x20) == 0; ++spins) {
  }
  outb(com1, u8(c));
}

[[noreturn]] void halt() {
  for (;;) asm volatile("cli; hlt");
}

}  // namespace

void serial_init() {
  outb(com1 + 1, 0x00);  // no interrupts
  outb(com1 + 3, 0x80);  // divisor latch
  outb(com1 + 0, 0x01);  // 115200 baud
  outb(com1 + 1, 0x00);
  outb(com1 + 3, 0x03);  // 8N1
  outb(com1 + 2, 0xc7);  // FIFO on, cleared
  outb(com1 + 4, 0x03);  // DTR, RTS
}


void say(const char* s) {
  while (*s) {
    if (*s == '\n') put_char('\r');
    put_char(*s++);
  }
}

void say_hex(u64 value) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value);
  say("0x");
  while (n) put_char(digits[--n]);
}

void say_decimal(u32 value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = char('0' + value % 10);
    value /= 10;
  } while (value);
  while (n) put_char(digits[--n]);
}

void say_pair(const char* key, u64 value) {
  say(" ");
  say(key);
  say("=");
  say_hex(value);
}

void say_number(const char* key, u32 value) {
  say(" ");
  say(key);
  say("=");
  say_decimal(value);
}

[[noreturn]] void fail(const char* what) {
  say("loader: error: ");
  say(what);
  say("\n");
  outb(debug_exit_port, loader_exit_failure);
  halt();
}

[[noreturn]] void fail_range(const char* what, u64 a, u64 b, const char* other, u64 c, u64 d) {
  say("loader: error: ");
  say(what);
  say(" [");
  say_hex(a);
  say(", ");
  say_hex(b);
  say(") ");
  say(other);
  if (c != d) {
    say(" [");
    say_hex(c);
    say(", ");
    say_hex(d);
    say(")");
  }
  say("\n");
  outb(debug_exit_port, loader_exit_failure);
  halt();
}
