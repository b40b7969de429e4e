// Serial output on COM1 and the exit through isa-debug-exit. Built
// position-independent (see runtime.h).
#include "runtime.h"

namespace probe {
namespace {

constexpr u16 com1 = 0x3f8;
// 16550 registers (offsets from the base port).
constexpr u16 uart_data = 0, uart_interrupt_enable = 1, uart_fifo_control = 2,
              uart_line_control = 3, uart_modem_control = 4, uart_line_status = 5;
constexpr u8 line_status_transmit_empty = 0x20;

// The Nd constraint lets a constant port below 256 be encoded in the instruction; larger ones,
// such as those of COM1, go through DX.
inline void out8(u16 port, u8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
inline u8 in8(u16 port) {
  u8 v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

}  // namespace

void console_init() {
  // Output is polled through the line status register, so the UART needs no interrupts.
  out8(com1 + uart_interrupt_enable, 0);
  // While this bit is set, offsets 0 and 1 hold the low and high byte of the divisor instead of
  // data and interrupt enable. The next two writes therefore set divisor 1, and the 0x03 after
  // them clears the bit again, without which put_char would overwrite the divisor.
  out8(com1 + uart_line_control, 0x80);  // divisor latch: 115200 baud
  out8(com1 + uart_data, 1);
  out8(com1 + uart_interrupt_enable, 0);
  out8(com1 + uart_line_control, 0x03);  // 8 data bits, no parity, 1 stop bit
  out8(com1 + uart_fifo_control, 0x07);  // FIFO on and cleared
  out8(com1 + uart_modem_control, 0x03); // DTR, RTS
}

void put_char(char c) {
  // Bounded wait: a missing UART must not hang the report.
  for (unsigned spin = 0; spin < 100000; ++spin)
    if (in8(com1 + uart_line_status) & line_status_transmit_empty) break;
  // Also reached when the wait runs out: the character is then written without a ready signal.
  out8(com1 + uart_data, u8(c));
}

void put_text(const char* text) {
  while (*text) put_char(*text++);
}

void put_hex(u64 value, unsigned digits) {
  static constexpr char hex[] = "0123456789abcdef";
  put_text("0x");
  // Runs from the highest requested digit down and drops what lies above it: 0x1234 with 2 digits
  // prints 0x34. digits must not exceed 16, or the shift would reach the width of u64.
  for (unsigned i = digits; i-- > 0;) put_char(hex[(value >> (4 * i)) & 15]);
}

void put_decimal(u64 value) {
  // The largest u64, 18446744073709551615, has exactly 20 digits.
  char buffer[20];
  unsigned n = 0;
  // Testing at the end makes 0 print as one digit. Digits arrive lowest first, so the loop below
  // prints the buffer backwards.
  do {
    buffer[n++] = char('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) put_char(buffer[--n]);
}

void put_key(const char* key) {
  put_text(key);
  put_char('=');
}

void put_key_index(const char* prefix, u32 index) {
  put_text(prefix);
  put_decimal(index);
  put_char('=');
}

void end_line() { put_char('\n'); }

void put_line_hex(const char* key, u64 value, unsigned digits) {
  put_key(key);
  put_hex(value, digits);
  end_line();
}

void put_line_decimal(const char* key, u64 value) {
  put_key(key);
  put_decimal(value);
  end_line();
}

void put_line_text(const char* key, const char* value) {
  put_key(key);
  put_text(value);
  end_line();
}

void probe_exit(u8 exit_value) {
  out8(PROBE_EXIT_PORT, exit_value);
  // A non-maskable interrupt can end hlt even with interrupts off, hence the loop.
  for (;;) asm volatile("cli; hlt");
}

}  // namespace probe

// The compiler may call these for copies and clears of records.
extern "C" {
// The volatile access keeps the compiler from recognizing the loop as a memset and replacing it
// with a call to this very function; the copies below do the same.
void* memset(void* d, int c, std::size_t n) {
  auto* p = static_cast<volatile u8*>(d);
  for (std::size_t i = 0; i < n; ++i) p[i] = u8(c);
  return d;
}
void* memcpy(void* d, const void* s, std::size_t n) {
  auto* p = static_cast<volatile u8*>(d);
  const auto* q = static_cast<const u8*>(s);
  for (std::size_t i = 0; i < n; ++i) p[i] = q[i];
  return d;
}
void* memmove(void* d, const void* s, std::size_t n) {
  auto* p = static_cast<volatile u8*>(d);
  const auto* q = static_cast<const u8*>(s);
  // The copy direction protects overlapping ranges: moving up from the start when d lies below s,
  // and down from the end otherwise, reads each source byte before it is overwritten.
  if (p < q) {
    for (std::size_t i = 0; i < n; ++i) p[i] = q[i];
  } else {
    for (std::size_t i = n; i-- > 0;) p[i] = q[i];
  }
  return d;
}
// Compares as unsigned bytes, so 0x80 ranks above 0x7f; n = 0 gives 0.
int memcmp(const void* a, const void* b, std::size_t n) {
  const auto* p = static_cast<const u8*>(a);
  const auto* q = static_cast<const u8*>(b);
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
  return 0;
}
}
