// Option lookups over the boot command line. They read the line in place and
// never change it; words are runs of bytes above 0x20, with no quoting.
#include "loader/lib/cmdline.h"

#include "boot_parameter_block.h"
#include "loader/loader_state.h"
#include "physical_memory.h"

namespace {

// The lookups read at most to the end of the 64 KiB block that starts at the
// line's address with its low 4 bits cleared.
constexpr u64 lookup_window_bytes = 0x10000;

u64 window_bytes_from(u64 line) { return lookup_window_bytes - (line & 0xf); }

// Every byte from 0x01 to 0x20 separates words; NUL ends the line.
bool separates_words(u8 c) { return c != 0 && c <= 0x20; }

}  // namespace

u64 command_line_address() {
  const auto* block = phys_to_pointer<const boot_parameter_block>(loader_data.boot_parameter_block_address);
  return join_halves(block->header_copy.cmdline_address, block->cmdline_address_high);
}

int find_option_value_at(u64 line, const char* option, char* buffer, int size) {
  if (line == 0) return -1;
  const u8* text = phys_to_pointer<const u8>(line);
  const u64 limit = window_bytes_from(line);
  // At most size - 1 value bytes and a NUL; a size below 1 writes nothing.
  const int room = size > 0 ? size - 1 : 0;

  enum { between_words, in_option, in_other_word, in_value } state = between_words;
  const char* expected = option;
  int result = -1;
  int copied = 0;
  for (u64 i = 0; i < limit; ++i) {
    const u8 c = text[i];
    if (c == 0) break;
    if (separates_words(c)) {
      state = between_words;
      continue;
    }
    switch (state) {
      case between_words:
        expected = option;
        state = in_option;
        [[fallthrough]];
      case in_option:
        if (*expected == 0 && c == '=') {
          // A later word replaces the value of an earlier one.
          result = 0;
          copied = 0;
          state = in_value;
        } else if (*expected != 0 && c == static_cast<u8>(*expected)) {
          ++expected;
        } else {
          state = in_other_word;
        }
        break;
      case in_other_word:
        break;
      case in_value:
        if (copied < room) buffer[copied++] = static_cast<char>(c);
        ++result;
        break;
    }
  }
  if (size > 0) buffer[copied] = 0;
  return result;
}

int find_option_flag_at(u64 line, const char* option) {
  if (line == 0) return -1;
  if (*option == 0) return 0;
  const u8* text = phys_to_pointer<const u8>(line);
  const u64 limit = window_bytes_from(line);

  u64 i = 0;
  for (;;) {
    while (i < limit && separates_words(text[i])) ++i;
    if (i >= limit || text[i] == 0) return 0;
    const u64 start = i;
    const char* expected = option;
    while (*expected != 0 && i < limit && text[i] > 0x20 && text[i] == static_cast<u8>(*expected)) {
      ++i;
      ++expected;
    }
    if (*expected == 0) {
      // The byte after the word must lie inside the window and end the word.
      if (i >= limit) return 0;
      if (text[i] == 0 || separates_words(text[i])) return static_cast<int>(start + 1);
    }
    while (i < limit && text[i] > 0x20) ++i;
  }
}

int find_option_value(const char* option, char* buffer, int size) {
  return find_option_value_at(command_line_address(), option, buffer, size);
}

int find_option_flag(const char* option) { return find_option_flag_at(command_line_address(), option); }
