#include "loader/lib/memory.h"

#include "loader/console.h"

namespace {

// Copies backwards one byte at a time: safe when dest starts inside src.
void copy_backward(u8* d, const u8* s, u64 n) {
  while (n--) d[n] = s[n];
}

void copy_forward(u8* d, const u8* s, u64 n) {
#ifdef BOOT_HOST_BUILD
  for (u64 i = 0; i < n; ++i) d[i] = s[i];
#else
  u64 words = n / 8;
  asm volatile("rep movsq" : "+D"(d), "+S"(s), "+c"(words)::"memory");
  u64 rest = n % 8;
  asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(rest)::"memory");
#endif
}

bool dest_inside_src(const void* dest, const void* src, u64 n) {
  auto d = reinterpret_cast<std::uintptr_t>(dest);
  auto s = reinterpret_cast<std::uintptr_t>(src);
  return s < d && d - s < n;
}

}  // namespace

extern "C" {

void* fill_bytes(void* dest, int c, u64 n) {
  auto* d = static_cast<volatile u8*>(dest);
  u8 byte = static_cast<u8>(c);
  if (n & 1) *d++ = byte;
  for (u64 i = 0; i < n / 2; ++i) {
    d[0] = byte;
    d[1] = byte;
    d += 2;
  }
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

int bytes_differ(const void* a, const void* b, u64 n) {
  const u8* x = static_cast<const u8*>(a);
  const u8* y = static_cast<const u8*>(b);
  for (u64 i = 0; i < n; ++i)
    if (x[i] != y[i]) return 1;
  return 0;
}

int bytes_differ_twin(const void* a, const void* b, u64 n) { return bytes_differ(a, b, n); }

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
