// The test loader's console: COM1, every line a "loader: " line.
#pragma once

#include "types.h"

void serial_init();
void say(const char* s);
void say_hex(u64 value);
void say_decimal(u32 value);
// " KEY=0x..." and " KEY=N".
void say_pair(const char* key, u64 value);
void say_number(const char* key, u32 value);

// "loader: error: WHAT", then QEMU ends through isa-debug-exit (status 67).
[[noreturn]] void fail(const char* what);
// The same for a range [a, b) and what it meets ([c, d) where not empty).
[[noreturn]] void fail_range(const char* what, u64 a, u64 b, const char* other, u64 c, u64 d);
