// The stub's console (see console.h).
#include "efi-stub/console.h"

#include <stdarg.h>

#include "efi-stub/firmware_calls.h"
#include "loader/lib/format.h"
#include "efi_protocol/simple_text_output.h"

extern "C" {
constinit s32 stub_log_level = stub_log_level_default;
}

namespace {

constexpr char level_marker = 0x01;
constexpr int output_buffer_units = 132;
// One pass adds at most two units (CR LF or a surrogate pair), so 125 held units grow to 127 at
// most, and the NUL still fits.
constexpr int flush_after_units = 125;  // flush once more than this many are held

bool is_continuation(u8 byte) { return (byte & 0xc0) == 0x80; }

// Decodes the sequence at text; returns its length and the value in *value,
// or 0 when the bytes there are no valid sequence of 2 to 4 bytes.
int decode_utf8(const u8* text, u32* value) {
  const u8 first = text[0];
  int length;
  u32 v;
  if ((first & 0xe0) == 0xc0) {
    length = 2;
    v = first & 0x1f;
  } else if ((first & 0xf0) == 0xe0) {
    length = 3;
    v = first & 0x0f;
  } else if ((first & 0xf8) == 0xf0) {
    length = 4;
    v = first & 0x07;
  } else {
    return 0;
  }
  for (int i = 1; i < length; ++i) {
    if (!is_continuation(text[i])) return 0;  // also stops at the NUL
    v = v << 6 | (text[i] & 0x3f);
  }
  // Indexed by length, this rejects overlong forms: C0 80 decodes to 0, which is not above 0x7f.
  constexpr u32 shortest_above[] = {0, 0, 0x7f, 0x7ff, 0xffff};
  if (v <= shortest_above[length] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *value = v;
  return length;
}

}  // namespace

u64 console_output_utf16(const u16* text) {
  const u64 con_out = read_system_table([](auto* t) { return t->ConOut; });
  return call_protocol<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_X64, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_IA32>(
      con_out, [](auto* p) { return p->OutputString; }, con_out, text);
}

void console_puts_utf8(const char* text) {
  u16 units[output_buffer_units];
  int count = 0;
  const u8* p = reinterpret_cast<const u8*>(text);
  while (*p) {
    if (*p == '\n') units[count++] = '\r';
    u32 value;
    const int length = decode_utf8(p, &value);
    if (length == 0) {
      // ASCII lands here too, since decode_utf8 accepts only sequences of two or more bytes.
      units[count++] = *p++;
    } else if (value <= 0xffff) {
      units[count++] = u16(value);
      p += length;
    } else {
      // For U+1F600, 0xf600 >> 10 is 0x3d, giving 0xd83d; the low ten bits are 0x200, giving
      // 0xde00.
      units[count++] = u16(0xd800 + ((value - 0x10000) >> 10));
      units[count++] = u16(0xdc00 + (value & 0x3ff));
      p += length;
    }
    if (*p == 0 || count > flush_after_units) {
      units[count] = 0;
      console_output_utf16(units);
      count = 0;
    }
  }
}

int stub_log_message(const char* format, ...) {
  int level = -1;
  if (format[0] == level_marker && format[1] >= '0' && format[1] <= '7') level = format[1] - '0';
  // At the default 5, levels 3 and 4 print while 6 and 7 are dropped; unmarked text counts as -1.
  if (stub_log_level <= level) return 0;
  if (level != -1) console_puts_utf8("EFI stub: ");
  const char* text = format;
  if (text[0] == level_marker && ((text[1] >= '0' && text[1] <= '7') || text[1] == 'c')) text += 2;

  char buffer[stub_message_buffer_bytes];
  va_list args;
  va_start(args, format);
  const int length = format_to_buffer(buffer, sizeof buffer, text, args);
  va_end(args);
  console_puts_utf8(buffer);
  // The unsigned comparison sends a negative length down this branch as well.
  if (u32(length) > stub_message_buffer_bytes - 1) {
    console_puts_utf8("[Message truncated]\n");
    return -1;
  }
  return length;
}
