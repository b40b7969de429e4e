// The firmware's graphics adapter: the "video=efifb:" request, the mode
// switch, the mode list, and the framebuffer and EDID handed to the kernel.
#pragma once

#include "boot_parameter_block.h"
#include "efi_records.h"
#include "types.h"
#include "efi_protocol/graphics_output.h"
#include "efi_protocol/simple_text_input.h"

enum : u32 {
  graphics_request_none = 0,
  graphics_request_mode = 1,
  graphics_request_resolution = 2,
  graphics_request_auto = 3,
  graphics_request_list = 4,
};

// What "video=efifb:" asked for; pixel_format -1 is any, depth 0 any.
struct graphics_request_record {
  u32 request_kind;
  u32 mode_or_width;
  u32 height;
  s32 pixel_format;
  u8 depth;
};

// The "auto" search's best mode so far.
struct largest_mode_choice {
  u32 mode;
  u32 area;
  u8 depth;
  // Set once a mode was taken: without one the current mode stays.
  bool found;
};

// Display kind of a firmware framebuffer, and the capability bits.
inline constexpr u8 display_kind_efi_framebuffer = 0x70;
inline constexpr u32 fb_capability_skip_quirks = 1u << 0;
inline constexpr u32 fb_capability_64bit_base = 1u << 1;
inline constexpr u64 mode_list_wait_microseconds = 10'000'000;

// The text after "efifb:" in a "video" option.
void parse_video_options(const char* options);
// Picks the adapter and mode, then fills display (64 bytes) and edid (128
// bytes), each skipped when null. EFI_NOT_FOUND without a usable adapter.
EFI_STATUS configure_graphics_output(display_record* display, u8* edid);

using graphics_mode_callback = bool (*)(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, u32 mode,
                                        u64 context);
// Visits every mode QueryMode describes; the first mode the callback takes,
// else the low half of context.
u32 iterate_graphics_modes(u64 adapter, graphics_mode_callback callback, u64 context);
bool mode_matches_requested_resolution(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, u32 mode,
                                       u64 context);
bool pick_largest_mode(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, u32 mode, u64 context);
bool print_mode_line(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, u32 mode, u64 context);
u8 pixel_depth_from_masks(u32 pixel_format, u32 red, u32 green, u32 blue, u32 reserved);
void mask_to_shift_and_size(u32 mask, u8* shift, u8* size);
// Waits for a key on ConIn for at most timeout microseconds.
EFI_STATUS wait_for_key_with_timeout(u64 timeout, EFI_INPUT_KEY* key);
bool string_starts_with(const char* text, const char* prefix);
