// The setup's video step: mode lists, the three adapters (VGA class, VESA,
// BIOS), the VBE information records and the VGA register access.
#pragma once

#include "boot_parameter_block.h"
#include "realmode-setup/machine.h"
#include "types.h"

// One listed mode: columns and rows of a text mode, pixels and lines of a
// graphics mode; depth 0 for text. Visible when width and height are set.
struct video_mode_entry {
  u16 mode_id;
  u16 width;
  u16 height;
  u16 depth;
};
static_assert(sizeof(video_mode_entry) == 8);
CHECK_FIELD(video_mode_entry, mode_id, 0, 2);
CHECK_FIELD(video_mode_entry, width, 2, 2);
CHECK_FIELD(video_mode_entry, height, 4, 2);
CHECK_FIELD(video_mode_entry, depth, 6, 2);

struct video_adapter {
  const char* name;
  int (*set_mode)(const video_mode_entry* entry);
  int (*probe)();
  const video_mode_entry* modes;
  int mode_count;
  u8 unsafe;  // 0: probed at the start; 1: probed on "scan"
  u16 extra_id_first;
  u16 extra_id_count;
};

inline constexpr int video_adapter_count = 3;
extern video_adapter video_adapter_table[video_adapter_count];

struct video_state {
  u16 text_segment;
  u8 graphics_mode;
  u8 restore_pending;
  u16 forced_columns;
  u16 forced_rows;
  u8 adapter_class;  // 0 CGA/MDA/HGC, 1 EGA, 2 VGA
  u8 probed;         // bit n: safety class n probed
};
extern video_state video;

struct saved_screen_record {
  u16 columns;
  u16 rows;
  u8 cursor_column;
  u8 cursor_row;
  u16 cells;  // segment offset of the copied cells on the heap; 0: none
};
extern saved_screen_record saved_screen;

inline constexpr u8 adapter_class_cga = 0;
inline constexpr u8 adapter_class_ega = 1;
inline constexpr u8 adapter_class_vga = 2;

// Mode ids.
inline constexpr u16 mode_id_normal = video_mode_request_normal;
inline constexpr u16 mode_id_extended = 0xfffe;
inline constexpr u16 mode_id_ask = 0xfffd;
inline constexpr u16 mode_id_vga_80x25 = 0x0f00;
inline constexpr u16 mode_id_vga_8x8_font = 0x0f01;
inline constexpr u16 mode_id_vga_80x43 = 0x0f02;
inline constexpr u16 mode_id_vga_80x28 = 0x0f03;
inline constexpr u16 mode_id_keep = 0x0f04;
inline constexpr u16 mode_id_vga_80x30 = 0x0f05;
inline constexpr u16 mode_id_vga_80x34 = 0x0f06;
inline constexpr u16 mode_id_vga_80x60 = 0x0f07;
inline constexpr u16 mode_id_bios_first = 0x100;
inline constexpr u16 mode_id_bios_count = 0x80;
inline constexpr u16 mode_id_vesa_first = 0x200;
inline constexpr u16 mode_id_vesa_count = 0x200;
inline constexpr u16 mode_id_recompute_display_end = 0x8000;
// The menu input "scan", read as base-36 digits times 16.
inline constexpr u32 menu_value_scan = 0x1ccb7;

// The VBE controller information block (INT 10h AX = 4F00h). 512 bytes: a
// VBE 2.0 BIOS may fill the whole block.
struct SETUP_PACKED vbe_controller_info_block {
  char signature[4];
  u16 version;
  u32 oem_string;
  u32 capabilities;
  u32 video_mode_list;  // segment:offset
  u16 total_memory;     // 64 KiB units
  u16 oem_software_revision;
  u32 oem_vendor_name;
  u32 oem_product_name;
  u32 oem_product_revision;
  u8 reserved[222];
  u8 oem_data[256];
};
static_assert(sizeof(vbe_controller_info_block) == 512);
CHECK_FIELD(vbe_controller_info_block, signature, 0x00, 4);
CHECK_FIELD(vbe_controller_info_block, version, 0x04, 2);
CHECK_FIELD(vbe_controller_info_block, oem_string, 0x06, 4);
CHECK_FIELD(vbe_controller_info_block, capabilities, 0x0a, 4);
CHECK_FIELD(vbe_controller_info_block, video_mode_list, 0x0e, 4);
CHECK_FIELD(vbe_controller_info_block, total_memory, 0x12, 2);
CHECK_FIELD(vbe_controller_info_block, oem_software_revision, 0x14, 2);
CHECK_FIELD(vbe_controller_info_block, oem_vendor_name, 0x16, 4);
CHECK_FIELD(vbe_controller_info_block, oem_product_name, 0x1a, 4);
CHECK_FIELD(vbe_controller_info_block, oem_product_revision, 0x1e, 4);
CHECK_FIELD(vbe_controller_info_block, reserved, 0x22, 222);
CHECK_FIELD(vbe_controller_info_block, oem_data, 0x100, 256);

inline constexpr u32 vbe_capability_switchable_dac = 1u << 0;

// The VBE mode information block (INT 10h AX = 4F01h).
struct SETUP_PACKED vbe_mode_info_block {
  u16 mode_attributes;
  u8 window_a_attributes;
  u8 window_b_attributes;
  u16 window_granularity;
  u16 window_size;
  u16 window_a_segment;
  u16 window_b_segment;
  u32 window_function;
  u16 bytes_per_scan_line;
  u16 x_resolution;
  u16 y_resolution;
  u8 x_char_size;
  u8 y_char_size;
  u8 number_of_planes;
  u8 bits_per_pixel;
  u8 number_of_banks;
  u8 memory_model;
  u8 bank_size;
  u8 number_of_image_pages;
  u8 reserved_1e;
  u8 red_mask_size;
  u8 red_field_position;
  u8 green_mask_size;
  u8 green_field_position;
  u8 blue_mask_size;
  u8 blue_field_position;
  u8 reserved_mask_size;
  u8 reserved_field_position;
  u8 direct_color_mode_info;
  u32 phys_base_ptr;
  u32 off_screen_memory_offset;
  u16 off_screen_memory_size;
  u8 reserved[206];
};
static_assert(sizeof(vbe_mode_info_block) == 256);
CHECK_FIELD(vbe_mode_info_block, mode_attributes, 0x00, 2);
CHECK_FIELD(vbe_mode_info_block, window_a_attributes, 0x02, 1);
CHECK_FIELD(vbe_mode_info_block, window_b_attributes, 0x03, 1);
CHECK_FIELD(vbe_mode_info_block, window_granularity, 0x04, 2);
CHECK_FIELD(vbe_mode_info_block, window_size, 0x06, 2);
CHECK_FIELD(vbe_mode_info_block, window_a_segment, 0x08, 2);
CHECK_FIELD(vbe_mode_info_block, window_b_segment, 0x0a, 2);
CHECK_FIELD(vbe_mode_info_block, window_function, 0x0c, 4);
CHECK_FIELD(vbe_mode_info_block, bytes_per_scan_line, 0x10, 2);
CHECK_FIELD(vbe_mode_info_block, x_resolution, 0x12, 2);
CHECK_FIELD(vbe_mode_info_block, y_resolution, 0x14, 2);
CHECK_FIELD(vbe_mode_info_block, x_char_size, 0x16, 1);
CHECK_FIELD(vbe_mode_info_block, y_char_size, 0x17, 1);
CHECK_FIELD(vbe_mode_info_block, number_of_planes, 0x18, 1);
CHECK_FIELD(vbe_mode_info_block, bits_per_pixel, 0x19, 1);
CHECK_FIELD(vbe_mode_info_block, number_of_banks, 0x1a, 1);
CHECK_FIELD(vbe_mode_info_block, memory_model, 0x1b, 1);
CHECK_FIELD(vbe_mode_info_block, bank_size, 0x1c, 1);
CHECK_FIELD(vbe_mode_info_block, number_of_image_pages, 0x1d, 1);
CHECK_FIELD(vbe_mode_info_block, reserved_1e, 0x1e, 1);
CHECK_FIELD(vbe_mode_info_block, red_mask_size, 0x1f, 1);
CHECK_FIELD(vbe_mode_info_block, red_field_position, 0x20, 1);
CHECK_FIELD(vbe_mode_info_block, green_mask_size, 0x21, 1);
CHECK_FIELD(vbe_mode_info_block, green_field_position, 0x22, 1);
CHECK_FIELD(vbe_mode_info_block, blue_mask_size, 0x23, 1);
CHECK_FIELD(vbe_mode_info_block, blue_field_position, 0x24, 1);
CHECK_FIELD(vbe_mode_info_block, reserved_mask_size, 0x25, 1);
CHECK_FIELD(vbe_mode_info_block, reserved_field_position, 0x26, 1);
CHECK_FIELD(vbe_mode_info_block, direct_color_mode_info, 0x27, 1);
CHECK_FIELD(vbe_mode_info_block, phys_base_ptr, 0x28, 4);
CHECK_FIELD(vbe_mode_info_block, off_screen_memory_offset, 0x2c, 4);
CHECK_FIELD(vbe_mode_info_block, off_screen_memory_size, 0x30, 2);
CHECK_FIELD(vbe_mode_info_block, reserved, 0x32, 206);

// Mode attributes: supported, BIOS text output, colour, graphics, linear
// framebuffer.
inline constexpr u16 vbe_attribute_supported = 0x01;
inline constexpr u16 vbe_attribute_bios_output = 0x04;
inline constexpr u16 vbe_attribute_colour = 0x08;
inline constexpr u16 vbe_attribute_graphics = 0x10;
inline constexpr u16 vbe_attribute_linear = 0x80;
inline constexpr u16 vbe_text_mask = vbe_attribute_supported | vbe_attribute_bios_output | vbe_attribute_graphics;
inline constexpr u16 vbe_text_value = vbe_attribute_supported | vbe_attribute_bios_output;
inline constexpr u16 vbe_graphics_required =
    vbe_attribute_supported | vbe_attribute_colour | vbe_attribute_graphics | vbe_attribute_linear;
inline constexpr u8 vbe_memory_packed_pixel = 4;
inline constexpr u8 vbe_memory_direct_colour = 6;

// --- selection (video.cpp) ---
int video_mode_set(u16 id);
void adapters_probe(int safety);
bool mode_in_lists(u16 id);
bool key_pending();
int key_read();
void key_drain();
// Seconds of the real-time clock (BCD), -1 when the clock read fails.
int rtc_seconds();
int key_wait_timeout();
// Heap: even start, n bytes below setup_heap_end; 0 when there is no room.
u16 video_heap_take(u32 n);
u32 video_heap_free();
u16 video_heap_align();
// The BIOS data area.
u8 bios_data_byte(u16 offset);
u16 bios_data_word(u16 offset);

// --- adapters (video_adapters.cpp) ---
int vga_adapter_probe();
int vga_mode_apply(const video_mode_entry* entry);
int vbe_modes_list();
int vbe_mode_apply(const video_mode_entry* entry);
void vbe_edid_fetch();
int bios_modes_list();
int bios_mode_apply(const video_mode_entry* entry);
int bios_mode_switch(u8 mode);
u16 vga_crtc_port();
u8 vga_reg_read_indexed(u16 port, u8 index);
void vga_reg_write_indexed(u8 value, u16 port, u8 index);
u8 vga_attribute_read(u16 crtc, u8 index);
void vga_font_8x8();
void vga_font_8x14();
void vga_timing_480();
void vga_display_end(u16 lines);
// An INT 10h call with AX (and BX, CX) as given; returns the block after it.
bios_register_block video_bios_call(u32 eax, u32 ebx = 0, u32 ecx = 0);
