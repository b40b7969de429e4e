// The 16-bit setup program: its state in the setup segment and its routines.
// Every routine addresses its data as offsets in the one segment that holds
// the setup (CS = DS = ES = SS once setup_start has run).
#pragma once

#include <stdarg.h>

#include "boot_parameter_block.h"
#include "port_io.h"
#include "realmode-setup/machine.h"
#include "realmode-setup/video.h"
#include "types.h"

inline constexpr int feature_word_count = 22;

// What the CPU probe found (the loader core's record, in the setup's copy).
struct cpu_feature_record {
  u32 vendor_words[3];  // CPUID leaf 0 EBX, EDX, ECX
  u32 level;
  u32 family;
  u32 model;
  u32 feature_words[feature_word_count];
  u8 probed;
};

inline constexpr int print_buffer_bytes = 1024;

// All of the setup's mutable state: the zero-initialised data that
// setup_start clears. BIOS buffers live here so that their segment offsets
// can be handed to the BIOS.
struct setup_state {
  boot_parameter_block block;
  port_io_table setup_port_ops;
  u32 setup_serial_port;
  u32 setup_heap_end;
  u32 setup_heap_pointer;
  cpu_feature_record cpu;
  u32 missing_feature_words[feature_word_count];
  memory_map_entry e820_reply;
  disk_info_record disk_scratch;
  // The video step's VBE buffers.
  vbe_controller_info_block vbe_controller_info;
  vbe_mode_info_block vbe_mode_info;
  // print_formatted's buffer: static, never on the 1 KiB stack.
  char print_buffer[print_buffer_bytes];
};

#ifdef BOOT_HOST_BUILD
// Host tests: the state lies in the fake setup segment (tests/fakes/fake_setup.h).
extern setup_state& setup_data;
#else
extern setup_state setup_data;
#endif

// The segment's layout, from the link (setup.ld).
u16 setup_image_end_offset();
// Segment offset <-> pointer in the setup segment.
u8* segment_pointer(u16 offset);
u16 segment_offset(const void* pointer);

// --- BIOS calls, console, formatter (console.cpp, format.cpp) ---
void bios_regs_reset(bios_register_block* r);
void console_put_char(int c);
void console_write_string_16(const char* s);
int print_formatted(const char* fmt, ...);
int format_to_buffer_16(char* buf, const char* fmt, va_list args);
int format_to_buffer_varargs_16(char* buf, const char* fmt, ...);
// Like format_to_buffer_16 but never stores more than size - 1 characters
// and a NUL; returns the count formatted (print_formatted's bound).
int format_to_buffer_bounded_16(char* buf, int size, const char* fmt, va_list args);

// Formatter flags.
enum : u32 {
  zero_pad = 1u << 0,
  sign_flag = 1u << 1,
  plus_flag = 1u << 2,
  space_flag = 1u << 3,
  left_justify = 1u << 4,
  lower_case = 1u << 5,
  alternate_form = 1u << 6,
};

u8 port_read_byte_16(u16 port);
void port_write_byte_16(u8 value, u16 port);
void port_write_word_16(u16 value, u16 port);
void install_setup_port_ops();

// --- strings, numbers and option lookups (string.cpp) ---
int string_compare_16(const char* a, const char* b);
int string_compare_bounded_16(const char* a, const char* b, u32 n);
u32 string_length_bounded_16(const char* s, u32 max);
u64 parse_unsigned_number_16(const char* s, const char** end, int base);
bool is_hex_digit(int c);
void copy_bytes_forward(void* dst, const void* src, u32 n);
int find_option_value_at_16(u32 address, const char* name, char* buffer, int size);
int find_option_flag_at_16(u32 address, const char* name);

// --- serial console (serial.cpp) ---
void serial_port_setup_16(u16 port, int baud);
void configure_boot_serial_console_16();

// --- CPU level check (cpu_check.cpp) ---
extern const u32 required_feature_words[feature_word_count];
inline constexpr int required_cpu_level = 64;
void probe_cpu_features_16();
u32 cpu_features_missing();
int cpu_level_check(int* level_out, int* required_out, u32** missing_out);
int cpu_requirements_verify();

// --- memory, keyboard, IST, disks, A20 (memory.cpp, disks.cpp, a20.cpp) ---
void memory_size_detect();
void keyboard_setup();
void ist_query();
void disk_info_collect();
void port_delay();
int a20_wrap_test(u32 attempts);
int kbc_wait_input_empty();
int a20_gate_enable();
// a20_gate_enable with another wrap test (host tests count the passes).
int a20_gate_enable_with(int (*wrap_test)(u32 attempts));

// --- video (video.cpp) ---
void video_mode_choose();
void text_mode_state_store();
void cursor_state_store();

// --- entry, main flow, protected-mode switch (main.cpp) ---
inline constexpr u32 setup_end_signature_value = 0x5a5aaa55;
inline constexpr u16 old_cmdline_magic = 0xa33f;
inline constexpr u16 stack_bytes = 0x400;
// heap_end_offset lies this far below the end of the loader's heap-and-stack
// area (both peers: 0xFE00 with the stack at 0xFFF0).
inline constexpr u16 heap_stack_room = 0x200;
// The layout loaders and the tools rely on (setup.ld asserts it; mkimage and
// the image checker read these through the generated layout): the fewest
// setup sectors a loader loads, the .compat slot's size, the highest image
// end, and the default heap_end_offset above the image end (the stack of an
// old loader then ends 0x400 above it).
inline constexpr u32 setup_sectors_minimum = 0x27;
inline constexpr u32 setup_first_sectors_end = 0x400;  // boot sector and one setup sector
inline constexpr u32 setup_compat_slot_offset = 0x4000;
inline constexpr u32 setup_compat_slot_bytes = 16;
inline constexpr u32 setup_image_end_limit = 0x7c00;
inline constexpr u32 setup_default_heap_end_room = stack_bytes - heap_stack_room;
// The stack top setup_start takes (see main.cpp). It runs before the end
// signature is checked, so it lies with setup_start in the first sectors
// (section .setup_start.*, which setup.ld places there).
extern "C" u32 setup_stack_top(u32 ss_equals_ds, u32 loader_sp, u32 load_flags,
                               u32 heap_end_offset, u32 image_end);
// The heap end setup_main sets for the stack pointer sp (0: leave it empty).
u32 setup_heap_end_for(u8 load_flags, u16 heap_end_offset, u32 sp, u32 image_end);
extern "C" [[noreturn]] void setup_main();
[[noreturn]] void protected_mode_prepare();
// protected_mode_prepare with another A20 routine in place of
// a20_gate_enable (the host tests' way to a gate that never opens).
[[noreturn]] void protected_mode_prepare_with(int (*gate_enable)());
void port_delay_pm();
[[noreturn]] void setup_halt();
// The five descriptors of the switch's GDT.
inline constexpr int setup_gdt_entries = 5;
extern const u64 setup_gdt[setup_gdt_entries];
// Reads the stack pointer (host: the fake's).
u32 current_stack_pointer();

// Whether the command line at address is out of the option lookups' reach.
inline bool cmdline_beyond_reach(u32 address) { return address >= 0x100000; }
