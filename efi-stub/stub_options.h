// The kernel's command line made from the load options, and the EFI stub's
// own options read from the block's command line.
#pragma once

#include "efi_records.h"
#include "types.h"

// The command line from the loaded-image interface's load options: pool
// memory (EfiLoaderData) holding NUL-terminated UTF-8 of at most 2047
// bytes; 0 when the pool allocation fails.
u64 build_command_line_from_load_options(u64 loaded_image);

// UTF-8 length of the command line made from units UTF-16 units at
// options: up to the first NUL or LF; above 2047 bytes, cut before the
// last unquoted blank within the limit (printing the truncation message).
u32 load_options_utf8_length(const void* options, u32 units);

// The loaded-image interface's load options and device, at either width.
struct loaded_image_options {
  u64 options;
  u32 options_bytes;
  u64 device_handle;
};
loaded_image_options read_loaded_image_options(u64 loaded_image);

// When *options (of *options_bytes bytes) is a whole EFI_LOAD_OPTION,
// points both at its OptionalData (null when empty); else changes nothing.
void unwrap_load_option_descriptor(u64* options, u32* options_bytes);

// Reads the stub's options from the NUL-terminated command line (null: none)
// into the option globals; fails only when its pool copy cannot be had.
EFI_STATUS parse_stub_options(const char* command_line);

// The first of "mem=", "memmap=", "hugepages=" that stands as a word of the
// command line (at its start or after a blank), or null.
const char* find_memory_limiting_word(const char* command_line);
