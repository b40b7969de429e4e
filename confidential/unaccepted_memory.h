// Memory acceptance in confidential guests (TDX, SEV-SNP) and the
// unaccepted-memory table (include/unaccepted_memory_table.h) that records
// what is still to accept.
#pragma once

#include "types.h"

inline constexpr u64 fatal_message_bytes = 1024;
extern char fatal_message_buffer[fatal_message_bytes];

// Accepts [start, end) on the platform the system runs on; returns only on
// success.
void accept_memory_range(u64 start, u64 end);
// For a range of unaccepted memory in the final UEFI map: accepts what the
// bitmap cannot describe (short or unaligned pieces, memory outside its
// coverage, everything when no table is recorded) and marks the rest.
void record_unaccepted_range(u64 start, u64 end);

// Formats into fatal_message_buffer, drops one trailing newline and halts
// with the text.
[[noreturn]] void fatal_error_formatted(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// The bitmap: bit i is bit i % 8 of byte i / 8. The searches go a 64-bit
// word at a time, read only the bytes that hold bits below size (bits at or
// beyond size are ignored) and answer size when nothing is found.
void bitmap_set_range(u8* bitmap, u64 first, u64 count);
void bitmap_clear_range(u8* bitmap, u64 first, u64 count);
u64 bitmap_find_next_set(const u8* bitmap, u64 size, u64 start);
u64 bitmap_find_next_clear(const u8* bitmap, u64 size, u64 start);
