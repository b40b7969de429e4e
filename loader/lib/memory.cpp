#include "loader/lib/memory.h"

#include "loader/console.h"

// In the image these routines are memcpy, memmove and memset themselves, so
// their loops must not be turned back into calls to those names: they use
// string instructions or volatile stores, which the compiler keeps. Host tests
// run the same instructions.

namespace {

// Byte by byte from the last byte to the first: safe when dest starts inside src.
void copy_backward(u8* d, const u8* s, u64 n) {
  volatile u8* v = d;
  while (n--) v[n] = s[n];
}

// Eight-byte words, then the remaining bytes. Safe for any dest below src.
void copy_forward(u8* d, const u8* s, u64 n) {
  u64 words = n / 8;
  u64 rest = n % 8;
  asm volatile("rep movsq" : "+D"(d), "+S"(s), "+c"(words)::"memory");
  asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(rest)::"memory");
}

bool dest_inside_src(const void* dest, const void* src, u64 n) {
  auto d = reinterpret_cast<std::uintptr_t>(dest);
  auto s = reinterpret_cast<std::uintptr_t>(src);
  return s < d && d - s < n;
}

int compare_bytes(const void* a, const void* b, u64 n) {
  if (n == 0) return 0;  // repe cmpsb with RCX = 0 leaves the flags alone
  bool differ;
  asm volatile("repe cmpsb"
               : "=@ccnz"(differ), "+S"(a), "+D"(b), "+c"(n)
               :
               : "memory");
  return differ ? 1 : 0;
}

}  // namespace

extern "C" {

void* fill_bytes(void* dest, int c, u64 n) {
  u8 byte = static_cast<u8>(c);
  u8* d = static_cast<u8*>(dest);
  if (n & 1) *d++ = byte;
  u64 pairs = n / 2;
  u16 pair = static_cast<u16>(byte * 0x0101u);
  asm volatile("rep stosw" : "+D"(d), "+c"(pairs) : "a"(pair) : "memory");
  return dest;
}

void* move_bytes(void* dest, const void* src, u64 n) {
  if (dest_inside_src(dest, src, n))
    copy_backward(static_cast<u8*>(dest), static_cast<const u8*>(src), n);
  else
    copy_forward(static_cast<u8*>(dest), static_cast<const u8*>(src), n);
  return dest;
}

void* copy_bytes(void* dest, const void* src, u64 n) {
  if (dest_inside_src(dest, src, n)) {
    emit_warning_message("Avoiding potentially unsafe overlapping memcpy()!");
    copy_backward(static_cast<u8*>(dest), static_cast<const u8*>(src), n);
  } else {
    copy_forward(static_cast<u8*>(dest), static_cast<const u8*>(src), n);
  }
  return dest;
}

int bytes_differ(const void* a, const void* b, u64 n) { return compare_bytes(a, b, n); }

}  // extern "C"

#ifndef BOOT_HOST_BUILD
// The C library's names for these routines, in the image only: the compiler
// emits calls to them for structure copies and clearing loops.
extern "C" {
void* memcpy(void*, const void*, u64) __attribute__((alias("copy_bytes")));
void* memmove(void*, const void*, u64) __attribute__((alias("move_bytes")));
void* memset(void*, int, u64) __attribute__((alias("fill_bytes")));
}
#endif
