// The boot parameter block: the 4 KiB page that travels from the boot loader
// (or the setup program, or the EFI stub) through the loader to the kernel,
// with the boot header copy at 0x1f1 and the records that hang off it.
// Little-endian and packed; every offset is checked below.
#pragma once

#include "types.h"

#define BOOT_PACKED __attribute__((packed))

struct BOOT_PACKED display_record {
  u8 cursor_column;
  u8 cursor_row;
  u16 extended_memory_kib;
  u16 bios_video_page;
  u8 bios_video_mode;
  u8 text_columns;
  u8 cursor_flags;
  u8 reserved_09;
  u16 ega_info_word;
  u16 reserved_0c;
  u8 text_lines;
  u8 display_kind;
  u16 char_cell_height;
  u16 fb_width_pixels;
  u16 fb_height_lines;
  u16 fb_bits_per_pixel;
  u32 fb_base_low;
  u32 fb_size;
  u32 reserved_20;
  u16 fb_line_bytes;
  u8 red_bits;
  u8 red_shift;
  u8 green_bits;
  u8 green_shift;
  u8 blue_bits;
  u8 blue_shift;
  u8 reserved_bits;
  u8 reserved_shift;
  u16 vbe_pm_segment;
  u16 vbe_pm_offset;
  u16 fb_pages;
  u16 vbe_mode_attributes;
  u32 fb_capabilities;
  u32 fb_base_high;
  u16 reserved_3e;
};

inline constexpr u8 display_kind_vga_text = 0x01;
inline constexpr u8 display_kind_vesa_framebuffer = 0x23;
inline constexpr u8 display_kind_uefi_framebuffer = 0x70;
inline constexpr u8 bios_video_mode_monochrome = 7;

struct BOOT_PACKED firmware_handoff {
  u32 loader_signature;
  u32 system_table_low;
  u32 descriptor_size;
  u32 descriptor_version;
  u32 memory_map_low;
  u32 memory_map_bytes;
  u32 system_table_high;
  u32 memory_map_high;
};

// "EL64" and "EL32" read as little-endian u32.
inline constexpr u32 handoff_signature_64 = 0x34364c45;
inline constexpr u32 handoff_signature_32 = 0x32334c45;

struct BOOT_PACKED memory_map_entry {
  u64 base_address;
  u64 length;
  u32 range_type;
};

enum : u32 {
  AddressRangeMemory = 1,
  AddressRangeReserved = 2,
  AddressRangeACPI = 3,
  AddressRangeNVS = 4,
  AddressRangeUnusable = 5,
  AddressRangePersistentMemory = 7,
  range_soft_reserved = 0xefffffff,
};

struct BOOT_PACKED disk_info_record {
  u8 drive_number;
  u8 edd_version;
  u16 interface_bits;
  u16 chs_max_cylinder;
  u8 chs_max_head;
  u8 chs_sectors_per_track;
  u8 drive_parameters[74];
};

// The boot header, file offsets 0x1f1 to 0x26b; the same offsets in the block.
// Offsets below are relative to the header's start (0x1f1).
struct BOOT_PACKED boot_header {
  u8 setup_sector_count;
  u16 root_read_only;
  u32 image_paragraphs;
  u16 legacy_ram_word;
  u16 video_mode_request;
  u16 root_device_word;
  u16 sector_signature;
  u8 entry_jump[2];
  u32 header_magic;
  u16 boot_protocol_version;
  u32 realmode_hook;
  u16 legacy_load_segment;
  u16 build_id_offset;
  u8 loader_kind;
  u8 load_flag_bits;
  u16 setup_move_bytes;
  u32 protected_entry;
  u32 initrd_address;
  u32 initrd_length;
  u32 legacy_bootsect_hook;
  u16 heap_end_offset;
  u8 loader_version_ext;
  u8 loader_kind_ext;
  u32 cmdline_address;
  u32 initrd_limit;
  u32 load_alignment;
  u8 relocatable_flag;
  u8 min_alignment_shift;
  u16 extended_flag_bits;
  u32 cmdline_max;
  u32 platform_subtype;
  u64 platform_subtype_data;
  u32 payload_start;
  u32 payload_bytes;
  u64 extra_data_head;
  u64 preferred_load_address;
  u32 reserve_bytes;
  u32 firmware_handover_offset;
  u32 info_block_offset;
};

inline constexpr u32 boot_header_file_offset = 0x1f1;
inline constexpr u32 header_magic_hdrs = 0x53726448;  // "HdrS"
inline constexpr u16 boot_protocol_version_value = 0x020f;

// load_flag_bits
inline constexpr u8 load_flag_loaded_high = 0x01;
inline constexpr u8 load_flag_randomized = 0x02;
inline constexpr u8 load_flag_heap_end_valid = 0x80;
// extended_flag_bits
inline constexpr u16 extended_flag_capabilities = 0x007f;
inline constexpr u16 extended_flag_memory_encryption = 0x0080;

inline constexpr u32 legacy_map_capacity = 128;
inline constexpr u32 disk_record_capacity = 6;
inline constexpr u32 mbr_signature_capacity = 16;

struct BOOT_PACKED boot_parameter_block {
  display_record display;            // 0x000
  u8 opaque_040[20];                 // 0x040
  u8 reserved_054[4];                // 0x054
  u8 opaque_058[8];                  // 0x058
  u32 gsic_eax;                      // 0x060
  u32 gsic_ebx;                      // 0x064
  u32 gsic_ecx;                      // 0x068
  u32 gsic_edx;                      // 0x06c
  u64 acpi_root_pointer;             // 0x070
  u8 reserved_078[8];                // 0x078
  u8 opaque_080[16];                 // 0x080
  u8 opaque_090[16];                 // 0x090
  u8 opaque_0a0[16];                 // 0x0a0
  u8 opaque_0b0[16];                 // 0x0b0
  u32 initrd_address_high;           // 0x0c0
  u32 initrd_length_high;            // 0x0c4
  u32 cmdline_address_high;          // 0x0c8
  u8 reserved_0cc[112];              // 0x0cc
  u32 cc_blob_location;              // 0x13c
  u8 edid_copy[128];                 // 0x140
  firmware_handoff handoff;          // 0x1c0
  u32 e801_memory_kib;               // 0x1e0
  u32 scratch_word;                  // 0x1e4
  u8 legacy_map_count;               // 0x1e8
  u8 disk_record_count;              // 0x1e9
  u8 mbr_signature_count;            // 0x1ea
  u8 keyboard_shift_flags;           // 0x1eb
  u8 secure_boot_status;             // 0x1ec
  u8 reserved_1ed[2];                // 0x1ed
  u8 sanitize_sentinel;              // 0x1ef
  u8 reserved_1f0;                   // 0x1f0
  boot_header header_copy;           // 0x1f1
  u8 reserved_26c[36];               // 0x26c
  u32 mbr_signatures[16];            // 0x290
  memory_map_entry legacy_memory_map[128];  // 0x2d0
  u8 reserved_cd0[48];               // 0xcd0
  disk_info_record disk_records[6];  // 0xd00
  u8 reserved_eec[276];              // 0xeec
};

// Chained extra-data records: a 16-byte header, then the body.
struct BOOT_PACKED extra_data_record {
  u64 next_record;
  u32 record_type;
  u32 body_length;
  // body follows
};

enum : u32 {
  extra_type_memory_map_extension = 1,
  extra_type_pci_rom = 3,
  extra_type_firmware_tables = 4,
  extra_type_device_properties = 5,
  extra_type_cc_blob = 7,
  extra_type_indirect = 0x80000000,
};

struct BOOT_PACKED pci_rom_record {
  extra_data_record record;
  u16 vendor;
  u16 devid;
  u8 zero_14[4];
  u64 rom_length;
  u64 segment_number;
  u64 bus_number;
  u64 device_number;
  u64 function_number;
  // rom_image follows
};

struct BOOT_PACKED firmware_tables_record {
  extra_data_record record;
  u8 unread_10[16];
  u64 config_table_address;
};

struct BOOT_PACKED cc_blob_record {
  extra_data_record record;
  u32 blob_address;
};

struct BOOT_PACKED indirect_record {
  extra_data_record record;
  u32 inner_type;
  u32 unread_14;
  u64 target_length;
  u64 target_address;
};

// The image-information record, for boot loaders.
struct BOOT_PACKED info_block {
  u32 info_magic;
  u32 header_bytes;
  u32 total_bytes;
  u32 highest_extra_type;
};
inline constexpr u32 info_magic_value = 0x6d527651;  // "QvRm"
inline constexpr u32 highest_extra_type_value = 0x8000000a;

// A block range that survives sanitizing.
struct kept_field {
  u32 field_offset;
  u32 field_length;
};
static_assert(sizeof(kept_field) == 8);

inline constexpr u32 kept_field_count = 20;
extern const kept_field kept_field_table[kept_field_count];

// Keeps the kept ranges and zeroes the rest when the sentinel is nonzero.
void sanitize_boot_parameter_block(boot_parameter_block* block);

// The block's physical address, for the loader core's routines.
extern u64 boot_parameter_block_address;

// Joins the split 64-bit values (low half in the header copy).
inline u64 join_halves(u32 low, u32 high) { return low | (u64{high} << 32); }

#undef BOOT_PACKED
