// Graphics output: the "efifb:" request, the adapter and mode choice, the
// mode list with its key wait, and the framebuffer and EDID records.
#include "efi-stub/graphics_output.h"

#include "efi-stub/console.h"
#include "efi-stub/firmware_calls.h"
#include "efi-stub/stub_state.h"
#include "loader/lib/memory.h"
#include "loader/lib/string.h"
#include "physical_memory.h"
#include "efi_protocol/edid.h"
#include "efi_protocol/graphics_output.h"
#include "efi_protocol/simple_text_input.h"

namespace {

// The next format, PixelBltOnly, offers no framebuffer that can be addressed directly, so it is
// ruled out along with unknown values.
constexpr u32 highest_usable_pixel_format = PixelBitMask;
constexpr u32 edid_bytes = 128;
// SetTimer counts in units of 100 ns.
constexpr u64 hundred_ns_per_microsecond = 10;

bool usable(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info) {
  return info->PixelFormat <= highest_usable_pixel_format;  // unsigned: bogus values fail
}

u8 mode_depth(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info) {
  return pixel_depth_from_masks(info->PixelFormat, info->RedMask, info->GreenMask,
                                info->BlueMask, info->ReservedMask);
}

// The adapter's mode record at the firmware's width.
struct adapter_mode {
  u32 max_mode;
  u32 mode;
  // Address of the current mode's information, which belongs to the firmware and is not freed
  // here, unlike the buffer query_mode returns.
  u64 info;
  u64 frame_buffer_base;
};

adapter_mode read_adapter_mode(u64 adapter) {
  const u64 mode = read_firmware_record<EFI_GRAPHICS_OUTPUT_PROTOCOL_X64,
                                        EFI_GRAPHICS_OUTPUT_PROTOCOL_IA32>(
      adapter, [](auto* gop) { return gop->Mode; });
  return read_firmware_record<EFI_GRAPHICS_OUTPUT_MODE_X64, EFI_GRAPHICS_OUTPUT_MODE_IA32>(
      mode, [](auto* m) { return adapter_mode{m->MaxMode, m->Mode, m->Info, m->FrameBufferBase}; });
}

// On success the firmware has allocated the information from pool, and the caller must release it
// with efi_free_pool. The returned byte count is not used.
EFI_STATUS query_mode(u64 adapter, u32 mode, u64* info) {
  u64 info_bytes = 0;
  *info = 0;
  return call_protocol<EFI_GRAPHICS_OUTPUT_PROTOCOL_X64, EFI_GRAPHICS_OUTPUT_PROTOCOL_IA32>(
      adapter, [](auto* p) { return p->QueryMode; }, adapter, mode, &info_bytes, info);
}

EFI_STATUS set_mode(u64 adapter, u32 mode) {
  return call_protocol<EFI_GRAPHICS_OUTPUT_PROTOCOL_X64, EFI_GRAPHICS_OUTPUT_PROTOCOL_IA32>(
      adapter, [](auto* p) { return p->SetMode; }, adapter, mode);
}

const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* as_info(u64 address) {
  return phys_to_pointer<const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION>(address);
}

// Reads a decimal number; false without a digit.
bool read_decimal(const char*& at, u32* value) {
  if (*at < '0' || *at > '9') return false;
  char* end;
  *value = u32(parse_unsigned_number(at, &end, 10));
  at = end;
  return true;
}

bool token_ends(const char* at) { return *at == ',' || *at == '\0'; }

// One token at text; true (with at after it) when it is valid.
bool parse_token(const char*& at, graphics_request_record* out) {
  // Parsing advances a local pointer, so on failure the caller's position still marks the token's
  // start. The output may already be partly written by then, which is why the caller passes a
  // scratch copy.
  const char* p = at;
  if (string_starts_with(p, "mode=")) {
    char* end;
    out->mode_or_width = u32(parse_unsigned_number(p + 5, &end, 0));
    p = end;
    out->request_kind = graphics_request_mode;
  } else if (*p >= '0' && *p <= '9') {
    u32 width, height;
    read_decimal(p, &width);
    // The increment steps over the 'x' before the height is read, so "1024x768" gives 1024 and
    // 768.
    if (*p++ != 'x' || !read_decimal(p, &height)) return false;
    out->request_kind = graphics_request_resolution;
    out->mode_or_width = width;
    out->height = height;
    // A negative format and a depth of 0 mean "no preference". Both are reset because the record
    // starts as a copy of the earlier request.
    out->pixel_format = -1;
    out->depth = 0;
    // The optional suffix is a channel order or a depth: "1920x1080-bgr" fixes the format,
    // "1920x1080-32" the depth.
    if (*p == '-') {
      ++p;
      if (string_starts_with(p, "rgb")) {
        out->pixel_format = PixelRedGreenBlueReserved8BitPerColor;
        p += 3;
      } else if (string_starts_with(p, "bgr")) {
        out->pixel_format = PixelBlueGreenRedReserved8BitPerColor;
        p += 3;
      } else {
        u32 depth;
        if (!read_decimal(p, &depth)) return false;
        out->depth = u8(depth);
      }
    }
  } else if (string_starts_with(p, "auto")) {
    out->request_kind = graphics_request_auto;
    p += 4;
  } else if (string_starts_with(p, "list")) {
    out->request_kind = graphics_request_list;
    p += 4;
  } else {
    return false;
  }
  // Trailing characters void the token, so "autox" is rejected.
  if (!token_ends(p)) return false;
  at = p;
  return true;
}

// The mode line's name of a pixel format (a switch: a table of addresses
// would need relocations).
const char* format_name(u32 format) {
  switch (format) {
    case PixelRedGreenBlueReserved8BitPerColor:
      return "rgb";
    case PixelBlueGreenRedReserved8BitPerColor:
      return "bgr";
    case PixelBitMask:
      return "";
    case PixelBltOnly:
      return "blt";
    default:
      return "xxx";
  }
}

u64 console_input() {
  return read_system_table([](auto* t) { return t->ConIn; });
}

// Adapter choice: the first usable adapter with the console-out GUID, else
// the first usable one; 0 when none.
u64 choose_adapter(u64 handles, u64 count, u64* chosen_handle) {
  u64 first = 0;
  for (u64 i = 0; i < count; ++i) {
    const u64 handle = read_firmware_uintn(handles, i);
    u64 adapter;
    if (efi_error(efi_handle_protocol(handle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &adapter)))
      continue;
    if (!usable(as_info(read_adapter_mode(adapter).info))) continue;
    u64 console;
    if (!efi_error(efi_handle_protocol(handle, &EFI_CONSOLE_OUT_DEVICE_GUID, &console))) {
      *chosen_handle = handle;
      return adapter;
    }
    if (!first) {
      first = adapter;
      *chosen_handle = handle;
    }
  }
  return first;
}

u32 mode_for_number_request(u64 adapter, const adapter_mode& current) {
  const u32 wanted = stub_data.graphics_request.mode_or_width;
  if (wanted == current.mode) return current.mode;
  if (wanted >= current.max_mode) {
    stub_log_message(STUB_LOG_ERROR "ERROR: Requested mode is invalid\n");
    return current.mode;
  }
  u64 info;
  if (efi_error(query_mode(adapter, wanted, &info))) {
    stub_log_message(STUB_LOG_ERROR "ERROR: Couldn't get mode information\n");
    return current.mode;
  }
  u32 chosen = wanted;
  if (!usable(as_info(info))) {
    stub_log_message(STUB_LOG_ERROR "ERROR: Invalid PixelFormat\n");
    chosen = current.mode;
  }
  efi_free_pool(info);
  return chosen;
}

u32 list_modes(u64 adapter, const adapter_mode& current) {
  stub_log_message("Available graphics modes are 0-%u\n", current.max_mode - 1);
  console_puts_utf8("  * = current mode\n  - = unusable mode\n");
  // The context carries the current mode so that print_mode_line can mark it with '*'. The
  // callback never accepts a mode, so the walk covers them all and its result is ignored.
  iterate_graphics_modes(adapter, print_mode_line, current.mode);
  console_puts_utf8("\nPress any key to continue (or wait 10 seconds)\n");
  EFI_INPUT_KEY key;
  const EFI_STATUS status = wait_for_key_with_timeout(mode_list_wait_microseconds, &key);
  // A key press and an elapsed timer are both normal ends; other results mean that no real wait
  // took place.
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    stub_log_message(STUB_LOG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
    // Stall takes microseconds and holds the list on screen without needing a timer or a keyboard.
    call_boot_service([](auto* bs) { return bs->Stall; }, mode_list_wait_microseconds);
  }
  return current.mode;
}

u32 choose_mode(u64 adapter) {
  const adapter_mode current = read_adapter_mode(adapter);
  switch (stub_data.graphics_request.request_kind) {
    case graphics_request_mode:
      return mode_for_number_request(adapter, current);
    case graphics_request_resolution:
      if (mode_matches_requested_resolution(as_info(current.info), current.mode, 0))
        return current.mode;
      return iterate_graphics_modes(adapter, mode_matches_requested_resolution, current.mode);
    case graphics_request_auto: {
      largest_mode_choice choice{};
      iterate_graphics_modes(adapter, pick_largest_mode, pointer_to_phys(&choice));
      return choice.found ? choice.mode : current.mode;
    }
    case graphics_request_list:
      return list_modes(adapter, current);
    default:
      return current.mode;
  }
}

void describe_framebuffer(u64 adapter, display_record* d) {
  const adapter_mode m = read_adapter_mode(adapter);
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = as_info(m.info);
  d->display_kind = display_kind_efi_framebuffer;
  d->fb_width_pixels = u16(info->HorizontalResolution);
  d->fb_height_lines = u16(info->VerticalResolution);
  d->fb_base_low = u32(m.frame_buffer_base);
  d->fb_base_high = u32(m.frame_buffer_base >> 32);
  // Tells the record's reader that the high half of the base counts.
  if (d->fb_base_high) d->fb_capabilities |= fb_capability_64bit_base;
  d->fb_pages = 1;
  u32 line_bytes;
  if (info->PixelFormat == PixelBitMask) {
    mask_to_shift_and_size(info->RedMask, &d->red_shift, &d->red_bits);
    mask_to_shift_and_size(info->GreenMask, &d->green_shift, &d->green_bits);
    mask_to_shift_and_size(info->BlueMask, &d->blue_shift, &d->blue_bits);
    mask_to_shift_and_size(info->ReservedMask, &d->reserved_shift, &d->reserved_bits);
    // The depth is the sum of the field widths: masks 0xf800, 0x07e0 and 0x001f give 5 + 6 + 5 =
    // 16 bits, and 1024 pixels per scan line then take 2048 bytes.
    const u32 bits = u32(d->red_bits) + d->green_bits + d->blue_bits + d->reserved_bits;
    d->fb_bits_per_pixel = u16(bits);
    line_bytes = bits * info->PixelsPerScanLine / 8;
  } else {
    // The format names list the bytes from the lowest address up, so in RGB red sits at bit 0 and
    // blue at bit 16, and BGR swaps the two.
    const bool rgb = info->PixelFormat == PixelRedGreenBlueReserved8BitPerColor;
    d->red_shift = rgb ? 0 : 16;
    d->green_shift = 8;
    d->blue_shift = rgb ? 16 : 0;
    d->reserved_shift = 24;
    d->red_bits = d->green_bits = d->blue_bits = d->reserved_bits = 8;
    d->fb_bits_per_pixel = 32;
    // PixelsPerScanLine can exceed the visible width, so the pitch must come from it: 1920 pixels
    // give 7680 bytes.
    line_bytes = info->PixelsPerScanLine * 4;
  }
  d->fb_line_bytes = u16(line_bytes);
  // The size is built from the stored 16-bit fields, padding included: 1080 lines of 7680 bytes
  // make 8294400.
  d->fb_size = u32(d->fb_height_lines) * d->fb_line_bytes;
  d->fb_capabilities |= fb_capability_skip_quirks;
}

// Size and bytes of the EDID protocol at interface.
void read_edid_protocol(u64 interface, u32* size, u64* bytes) {
  *size = read_firmware_record<EFI_EDID_PROTOCOL_X64, EFI_EDID_PROTOCOL_IA32>(
      interface, [](auto* p) { return p->SizeOfEdid; });
  *bytes = read_firmware_record<EFI_EDID_PROTOCOL_X64, EFI_EDID_PROTOCOL_IA32>(
      interface, [](auto* p) { return p->Edid; });
}

void copy_edid(u64 handle, u8* edid) {
  u64 interface;
  // The active EDID is preferred; the discovered one is asked for only when the first lookup
  // fails.
  if (efi_error(efi_handle_protocol(handle, &EFI_EDID_ACTIVE_PROTOCOL_GUID, &interface)) &&
      efi_error(efi_handle_protocol(handle, &EFI_EDID_DISCOVERED_PROTOCOL_GUID, &interface)))
    interface = 0;
  u32 size = 0;
  u64 bytes = 0;
  if (interface) read_edid_protocol(interface, &size, &bytes);
  // Only the first 128 bytes are taken. A missing or shorter EDID yields zeros, so the output is
  // filled in either case.
  if (bytes && size >= edid_bytes)
    copy_bytes(edid, phys_to_pointer<const u8>(bytes), edid_bytes);
  else
    fill_bytes(edid, 0, edid_bytes);
}

}  // namespace

bool string_starts_with(const char* text, const char* prefix) {
  // Bounding the comparison by the prefix length ignores whatever follows it in the text.
  return string_compare_bounded(text, prefix, string_length(prefix)) == 0;
}

void parse_video_options(const char* options) {
  const char* at = options;
  while (*at) {
    graphics_request_record parsed = stub_data.graphics_request;
    if (parse_token(at, &parsed)) {
      stub_data.graphics_request = parsed;
    } else {
      while (*at && *at != ',') ++at;
    }
    if (*at == ',') ++at;
  }
}

// Measures the span from the lowest to the highest mask bit: 0xff0000, 0xff00 and 0xff with no
// reserved bits give 32 - 8 - 0 = 24. Formats without masks have a fixed 32 bits.
u8 pixel_depth_from_masks(u32 pixel_format, u32 red, u32 green, u32 blue, u32 reserved) {
  if (pixel_format != PixelBitMask) return 32;
  const u32 all = red | green | blue | reserved;
  // The bit-count builtins are undefined for zero, so empty masks have to leave first.
  if (!all) return 0;
  return u8(32 - __builtin_clz(all) - __builtin_ctz(all));
}

// For 0x07e0 the shift is 5 and the size 32 - 21 - 5 = 6. The size is a span, so it assumes
// contiguous mask bits; a zero mask yields 0 for both.
void mask_to_shift_and_size(u32 mask, u8* shift, u8* size) {
  if (!mask) {
    *shift = *size = 0;
    return;
  }
  *shift = u8(__builtin_ctz(mask));
  *size = u8(32 - __builtin_clz(mask) - *shift);
}

// Returns the first mode the callback accepts, or else the low 32 bits of context. Callers that
// pass a pointer must therefore not use the result as a mode.
u32 iterate_graphics_modes(u64 adapter, graphics_mode_callback callback, u64 context) {
  const u32 max_mode = read_adapter_mode(adapter).max_mode;
  for (u32 mode = 0; mode < max_mode; ++mode) {
    u64 info;
    // A mode that cannot be queried is skipped without ending the walk, and there is no buffer to
    // free.
    if (efi_error(query_mode(adapter, mode, &info))) continue;
    const bool taken = callback(as_info(info), mode, context);
    // The information is freed before the result is acted on, so a callback must not keep the
    // pointer.
    efi_free_pool(info);
    if (taken) return mode;
  }
  return u32(context);
}

bool mode_matches_requested_resolution(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, u32,
                                       u64) {
  const graphics_request_record& r = stub_data.graphics_request;
  return usable(info) && info->HorizontalResolution == r.mode_or_width &&
         info->VerticalResolution == r.height &&
         (r.pixel_format < 0 || u32(r.pixel_format) == info->PixelFormat) &&
         (r.depth == 0 || r.depth == mode_depth(info));
}

// Returns false even after an update so that the walk sees each mode; the result is left in the
// structure behind context.
bool pick_largest_mode(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, u32 mode, u64 context) {
  auto* choice = phys_to_pointer<largest_mode_choice>(context);
  if (!usable(info)) return false;
  const u32 area = info->HorizontalResolution * info->VerticalResolution;
  const u8 depth = mode_depth(info);
  // Depth breaks ties in area, and the strict comparisons keep the lowest-numbered of equal modes.
  if (!choice->found || area > choice->area || (area == choice->area && depth > choice->depth)) {
    *choice = {mode, area, depth, true};
  }
  return false;
}

bool print_mode_line(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, u32 mode, u64 context) {
  const u32 format = info->PixelFormat;
  const char* name = format_name(format);
  // For formats other than PixelBitMask the depth is 0, which "%.0hhu" prints as nothing. The line
  // thus ends in "rgb" or, for masks, in a number such as "24".
  const u8 depth = format == PixelBitMask ? mode_depth(info) : 0;
  stub_log_message("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode,
                   mode == u32(context) ? '*' : ' ', usable(info) ? ' ' : '-',
                   info->HorizontalResolution, info->VerticalResolution, name, depth);
  return false;
}

EFI_STATUS wait_for_key_with_timeout(u64 timeout, EFI_INPUT_KEY* key) {
  const u64 con_in = console_input();
  if (!con_in) return EFI_UNSUPPORTED;
  u64 timer = 0;
  EFI_STATUS status = call_boot_service([](auto* bs) { return bs->CreateEvent; }, EVT_TIMER,
                                        u64{0}, u64{0}, u64{0}, &timer);
  if (efi_error(status)) return status;
  status = call_boot_service([](auto* bs) { return bs->SetTimer; }, timer, TimerRelative,
                             efi_u64_by_value{timeout * hundred_ns_per_microsecond});
  if (!efi_error(status)) {
    const u64 wait_key =
        read_firmware_record<EFI_SIMPLE_TEXT_INPUT_PROTOCOL_X64, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_IA32>(
            con_in, [](auto* p) { return p->WaitForKey; });
    // The event array at the firmware's UINTN width.
    u64 events64[2] = {wait_key, timer};
    u32 events32[2] = {u32(wait_key), u32(timer)};
    u64 index = 0;
    status = firmware_is_64bit
                 ? call_boot_service([](auto* bs) { return bs->WaitForEvent; }, u64{2},
                                     events64, &index)
                 : call_boot_service([](auto* bs) { return bs->WaitForEvent; }, u64{2},
                                     events32, &index);
    if (!efi_error(status)) {
      if (u32(index) == 0)
        status = call_protocol<EFI_SIMPLE_TEXT_INPUT_PROTOCOL_X64,
                               EFI_SIMPLE_TEXT_INPUT_PROTOCOL_IA32>(
            con_in, [](auto* p) { return p->ReadKeyStroke; }, con_in, key);
      else
        status = EFI_TIMEOUT;
    }
  }
  call_boot_service([](auto* bs) { return bs->CloseEvent; }, timer);
  return status;
}

EFI_STATUS configure_graphics_output(display_record* display, u8* edid) {
  u64 count = 0;
  u64 handles = 0;
  EFI_STATUS status = call_boot_service([](auto* bs) { return bs->LocateHandleBuffer; },
                                        ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, u64{0},
                                        &count, &handles);
  if (efi_error(status)) return status;
  u64 handle = 0;
  const u64 adapter = choose_adapter(handles, count, &handle);
  if (!adapter) {
    efi_free_pool(handles);
    return EFI_NOT_FOUND;
  }
  if (stub_data.graphics_request.request_kind != graphics_request_none) {
    const u32 chosen = choose_mode(adapter);
    if (chosen != read_adapter_mode(adapter).mode &&
        efi_error(set_mode(adapter, chosen)))
      stub_log_message(STUB_LOG_ERROR "ERROR: Failed to set requested mode\n");
  }
  if (display) describe_framebuffer(adapter, display);
  if (edid) copy_edid(handle, edid);
  efi_free_pool(handles);
  return EFI_SUCCESS;
}
