// The bounded formatted-print engine: at most size - 1 bytes and a NUL are
// written (nothing when size is 0); the full length of the text is returned,
// so result >= size means the text was cut. "%ls" and "%lc" take UTF-16 and
// write UTF-8. Differences from C's printf: "%p" takes a 64-bit value and
// prints 16 digits without "0x" unless '#' is given; "%#x" prints the prefix
// for 0 as well; an unknown conversion ends the output.
//
// Both entries use the engine's own calling convention: a va_list is never
// handed across to code of another convention.
#pragma once

#include <stdarg.h>

#include "types.h"

int format_to_buffer(char* buffer, u64 size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
int format_to_buffer_varargs(char* buffer, u64 size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Reads a run of decimal digits (moving *position past it) or a '*' (taking
// the next int argument); 0 otherwise. Digit runs saturate at 0x7fffffff.
int parse_format_number_or_star(const char** position, va_list* args);

// Writes the four decimal digits of value (below 10000) into end[-4..-1].
void put_four_digits(char* end, u32 value);
// Writes value mod 10000 as four digits before end and returns value / 10000;
// exact for value below 1128869999. Neither routine divides.
u32 put_low_four_digits(char* end, u32 value);
