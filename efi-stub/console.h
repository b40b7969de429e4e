// The stub's console: levelled messages, UTF-8 to UTF-16 conversion and the
// firmware's text output (ConOut of the system table).
//
// A message may start with the byte 0x01 and a level digit '0'-'7'; it is
// printed, after "EFI stub: ", only when stub_log_level is greater than its
// level. 0x01 'c' marks a continuation: dropped, no level. Text without a
// level is always printed (while stub_log_level is not below 0).
#pragma once

#include "types.h"

// Console level: 5 by default; the stub's option parser sets 4 ("quiet")
// and 10 ("debug"). In initialised data, so that clearing the zero data on
// a handover does not silence the stub.
inline constexpr s32 stub_log_level_default = 5;
extern "C" s32 stub_log_level;

// Level markers of the stub's messages.
#define STUB_LOG_ERROR "\x01" "3"
#define STUB_LOG_WARNING "\x01" "4"
#define STUB_LOG_INFO "\x01" "6"
#define STUB_LOG_DEBUG "\x01" "7"
#define STUB_LOG_CONTINUE "\x01" "c"

inline constexpr int stub_message_buffer_bytes = 256;

// Prints one message; 0 when its level filtered it out, -1 when the
// formatted text was longer than 255 bytes (it is printed cut, then
// "[Message truncated]\n"), else the formatted length.
int stub_log_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints a NUL-terminated UTF-8 text, LF as CR LF, in pieces of at most 126
// units; ill-formed bytes go out one unit each.
void console_puts_utf8(const char* text);
// Hands a NUL-terminated UTF-16 string to ConOut->OutputString.
u64 console_output_utf16(const u16* text);
