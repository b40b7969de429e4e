// The bounded formatted-print engine: at most size - 1 bytes and a NUL are
// written; the full length of the result is returned.
#pragma once

#include <stdarg.h>

#include "types.h"

int format_to_buffer(char* buffer, u64 size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int format_to_buffer_varargs(char* buffer, u64 size, const char* format, va_list args);
