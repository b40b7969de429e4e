// The command-line lookups' cases, shared by the loader core's test and the
// 16-bit setup's, whose copies must answer the same.
#pragma once

#include "types.h"

// find_option_flag_at and find_option_flag_at_16 on a NUL-terminated line.
struct flag_lookup_case {
  const char* line;
  const char* option;
  int result;
};

inline constexpr flag_lookup_case flag_lookup_cases[] = {
    {"quiet debug", "debug", 7},
    {"quiet debug", "quiet", 1},
    {"quiet debug", "deb", 0},
    {"quiet debugx", "debug", 0},
    {"a=1 b=2 a=3", "a", 0},
    {"nokaslr  nokaslr", "nokaslr", 1},
    {"x\ta\n", "a", 3},
    {"a\xa0 a", "a", 4},  // "a\xa0" is one word
    {"", "a", 0},
    {"quiet", "", 0},             // an empty option matches no word
    {"quiet", "quiet debug", 0},  // nor does an option with a blank
    {"ro quiet", "quiet", 4},
    {"debug=1", "debug", 0},
    {"edd", "edd", 1},
    {"edd=on foo edd=off", "edd", 0},
    {"xedd=off eddy=1 edd", "edd", 17},
    {"\tquiet\x01", "quiet", 2},
};

// find_option_value_at and find_option_value_at_16 with a buffer of size
// bytes: the result and what the buffer holds.
struct value_lookup_case {
  const char* line;
  const char* option;
  int size;
  int result;
  const char* buffer;
};

inline constexpr value_lookup_case value_lookup_cases[] = {
    {"a=1 b=2 a=3", "a", 32, 1, "3"},
    {"a=123 a=4", "a", 32, 1, "4"},  // the last value replaces the longer one
    {"xa=1", "a", 32, -1, ""},       // a match starts at a word's start
    {"ab=1", "a", 32, -1, ""},
    {"a=1 a", "a", 32, 1, "1"},
    {"opt= rest", "opt", 32, 0, ""},
    {"opt=", "opt", 32, 0, ""},
    {"a==b", "a", 32, 2, "=b"},
    {"a=1\tb=x\ny", "b", 32, 1, "x"},
    {"b=\x01x", "b", 32, 0, ""},        // every byte up to 0x20 separates
    {"a=\xa0x", "a", 32, 2, "\xa0x"},  // 0xa0 does not
    {"", "a", 32, -1, ""},
    {"x=vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv", "x", 32, 40, "vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv"},
    {"x=abc", "x", 1, 3, ""},
    {"ro quiet", "quiet", 8, -1, ""},
    {"debug=1", "debug", 8, 1, "1"},
    {"edd", "edd", 8, -1, ""},  // a word without '=' is no value
    {"edd=on foo edd=off", "edd", 8, 3, "off"},
    {"edd= x", "edd", 8, 0, ""},
    {"console=uart8250,io,0x3f8", "console", 8, 17, "uart825"},
};

// A line without NUL that fills its 64 KiB window with blanks and ends in
// tail, whose last byte is the window's last byte. The line starts offset
// bytes into its 16-byte paragraph, so the window holds 0x10000 - offset
// bytes of it. The flag lookup finds option back bytes before the window's
// end, or nothing (back 0).
struct window_flag_case {
  const char* tail;
  u32 offset;
  const char* option;
  u32 back;
};

inline constexpr window_flag_case window_flag_cases[] = {
    // A word whose last byte is the window's last byte does not match.
    {"quiet", 0, "quiet", 0},
    {"quiet", 9, "quiet", 0},
    {"quiet", 15, "quiet", 0},
    {"quiet ", 0, "quiet", 6},
    {"quiet ", 5, "quiet", 6},
    {"quie", 0, "quiet", 0},
    {"nokaslr x", 7, "nokaslr", 9},
};

// The 1-based position a window case expects (0: no match).
inline constexpr int window_flag_result(const window_flag_case& c) {
  return c.back == 0 ? 0 : static_cast<int>(0x10000 - c.offset - c.back + 1);
}
