// Freestanding memory routines shared by the loader core, the confidential-guest
// code, the EFI stub and the zstd library. The image also exports them under the
// C library's names (memcpy, memmove, memset; see memory.cpp); host tests keep
// the C library's own.
#pragma once

#include "types.h"

extern "C" {
void* fill_bytes(void* dest, int c, u64 n);
void* move_bytes(void* dest, const void* src, u64 n);
// move_bytes that warns "Avoiding potentially unsafe overlapping memcpy()!"
// when it has to copy backwards. The image's memcpy.
void* copy_bytes(void* dest, const void* src, u64 n);
int bytes_differ(const void* a, const void* b, u64 n);
}
