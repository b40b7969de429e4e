// Command-line lookups (whole-line questions, no changes) and the token
// routines that split a writable copy of a line in place.
#pragma once

#include "types.h"

// The boot command line's physical address from the block; 0 = none.
u64 command_line_address();
// Value of the last word "option=value": its full length (at most size - 1
// bytes and a NUL go to buffer), -1 when absent or line is 0.
int find_option_value_at(u64 line, const char* option, char* buffer, int size);
// 1-based position of the first word equal to option; 0 when absent, -1 when
// line is 0.
int find_option_flag_at(u64 line, const char* option);
int find_option_value(const char* option, char* buffer, int size);
int find_option_flag(const char* option);

// Character classes, one byte per byte value.
enum : u8 {
  char_upper = 0x01,
  char_lower = 0x02,
  char_digit = 0x04,
  char_control = 0x08,
  char_punct = 0x10,
  char_space = 0x20,
  char_hex_letter = 0x40,
  char_hard_space = 0x80,
};
extern const u8 character_class_table[256];
inline bool is_space_char(char c) {
  return character_class_table[static_cast<u8>(c)] & char_space;
}

// Cuts the next token out of args in place; value may be null. Returns where
// the following token starts.
char* split_next_param(char* args, char** param, char** value);
char* skip_blank_chars(const char* p);
bool option_list_contains(const char* list, const char* word);
u64 parse_size_with_suffix(const char* s, char** end);
// One number of an integer list: 0 none, 1 a number, 2 a number and ','
// (stepped over), 3 a number followed by '-' (a range).
int parse_int_item(char** cursor, int* out);
// Numbers of a comma list (ranges a-b expanded) into values[1] on, within
// count entries; values[0] receives how many, and count 0 only counts (so
// values needs one entry even then). Returns where parsing stopped.
char* parse_int_list(const char* text, int count, int* values);
