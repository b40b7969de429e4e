#include "options.h"

#include "console.h"
#include "freestanding.h"

namespace {

// Decimal digits of word from i on, up to a comma or the end.
u64 decimal_at(const char* word, int length, int* i) {
  u64 v = 0;
  for (; *i < length && word[*i] != ','; ++*i) v = v * 10 + u64(word[*i] - '0');
  return v;
}

bool word_is(const char* word, int length, const char* key) {
  int i = 0;
  for (; key[i]; ++i)
    if (i >= length || word[i] != key[i]) return false;
  return true;
}

}  // namespace

options parse_options(const LOADED_IMAGE* image) {
  options o;
  char text[256] = {};
  static_assert(sizeof text == sizeof o.text);
  const auto* units = reinterpret_cast<const u16*>(image->LoadOptions);
  const u32 count = image->LoadOptionsSize / 2;
  for (u32 i = 0; units && i < count && i < sizeof text - 1 && units[i]; ++i)
    text[i] = units[i] < 0x80 ? char(units[i]) : '?';
  put("efiloader: options \"");
  put(text);
  put("\"\n");
  memcpy(o.text, text, sizeof text);
  for (char* p = text; *p;) {
    while (*p == ' ') ++p;
    char* word = p;
    for (bool quoted = false; *p && (quoted || *p != ' '); ++p)
      if (*p == '"') quoted = !quoted;
    const int length = int(p - word);
    if (word_is(word, length, "entry=")) {
      for (int i = 6; i < length && i - 6 < 15; ++i) o.entry[i - 6] = word[i];
    } else if (word_is(word, length, "stack=")) {
      o.stack = 0;
      for (int i = 6; i < length; ++i) o.stack = o.stack * 10 + (word[i] - '0');
      o.stack &= 15;
    } else if (word_is(word, length, "tsc=1")) {
      o.tsc_table = true;
    } else if (word_is(word, length, "realexit=1")) {
      o.real_exit = true;
    } else if (word_is(word, length, "exitfail=")) {
      for (int i = 9; i < length; ++i) o.exit_failures = o.exit_failures * 10 + (word[i] - '0');
    } else if (word_is(word, length, "unaccepted=")) {
      int i = 11;
      o.unaccepted_kib = decimal_at(word, length, &i);
      ++i;
      if (i < length) o.unaccepted_offset_kib = decimal_at(word, length, &i);
    } else if (word_is(word, length, "unaccepted_table=")) {
      int i = 17;
      o.unaccepted_table = int(decimal_at(word, length, &i));
    } else if (word_is(word, length, "descriptors=")) {
      int i = 12;
      o.extra_descriptors = uintn(decimal_at(word, length, &i));
      ++i;
      if (i < length) o.extra_growth = uintn(decimal_at(word, length, &i));
    } else if (word_is(word, length, "vendor=")) {
      o.has_vendor = true;
      int n = 0;
      for (int i = 7; i < length && n < 63; ++i)
        if (word[i] != '"') o.vendor[n++] = char16_t(u8(word[i]));
    } else if (word_is(word, length, "revision=")) {
      o.has_revision = true;
      for (int i = 9; i < length; ++i) {
        const char c = word[i];
        const int digit = c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0';
        o.revision = o.revision * 16 + u32(digit & 15);
      }
    } else if (word_is(word, length, "secureboot=")) {
      int i = 11;
      o.secure_boot_preset = int(decimal_at(word, length, &i));
    } else if (word_is(word, length, "mor=")) {
      int i = 4;
      o.memory_overwrite = int(decimal_at(word, length, &i));
    } else if (word_is(word, length, "mokstate=1")) {
      o.mok_volatile = true;
    } else if (word_is(word, length, "mokstate=nv")) {
      o.mok_non_volatile = true;
    } else if (word_is(word, length, "loadfile2=")) {
      int i = 10;
      o.loadfile2_bytes = decimal_at(word, length, &i);
    } else if (word_is(word, length, "apple=")) {
      int i = 6;
      o.apple_blob_bytes = decimal_at(word, length, &i);
    } else if (word_is(word, length, "memattr=record")) {
      o.memory_attribute_record = true;
    } else if (word_is(word, length, "memattr=fail")) {
      o.memory_attribute_record = o.memory_attribute_fail = true;
    } else if (word_is(word, length, "high=1")) {
      o.image_above_4gib = true;
    } else if (word_is(word, length, "eventlog=1")) {
      o.read_event_log = true;
    }
  }
  constexpr bool wide = sizeof(uintn) == 8;
  if (!o.entry[0]) memcpy(o.entry, wide ? "pe" : "handover32", wide ? 3 : 11);
  if (o.stack < 0) o.stack = wide ? 8 : 12;
  return o;
}
