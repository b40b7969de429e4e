// Command-line lookups (whole-line questions, no changes) and the token
// routines that split a writable copy of a line in place.
#pragma once

#include "types.h"

u64 command_line_address();
int find_option_value_at(u64 line, const char* option, char* buffer, int size);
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

char* split_next_param(char* args, char** param, char** value);
char* skip_blank_chars(const char* p);
bool option_list_contains(const char* list, const char* word);
u64 parse_size_with_suffix(const char* s, char** end);
int parse_int_item(char** cursor, int* out);
char* parse_int_list(const char* text, int count, int* values);
