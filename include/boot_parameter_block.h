// The boot parameter block: the 4 KiB page that travels from the boot loader
// (or the setup program, or the EFI stub) through the loader to the kernel,
// with the boot header copy at 0x1f1 and the records that hang off it.
// Little-endian and packed; every offset is checked below.
#pragma once

#include "physical_memory.h"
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
static_assert(sizeof(display_record) == 64);
CHECK_FIELD(display_record, cursor_column, 0x00, 1);
CHECK_FIELD(display_record, cursor_row, 0x01, 1);
CHECK_FIELD(display_record, extended_memory_kib, 0x02, 2);
CHECK_FIELD(display_record, bios_video_page, 0x04, 2);
CHECK_FIELD(display_record, bios_video_mode, 0x06, 1);
CHECK_FIELD(display_record, text_columns, 0x07, 1);
CHECK_FIELD(display_record, cursor_flags, 0x08, 1);
CHECK_FIELD(display_record, reserved_09, 0x09, 1);
CHECK_FIELD(display_record, ega_info_word, 0x0a, 2);
CHECK_FIELD(display_record, reserved_0c, 0x0c, 2);
CHECK_FIELD(display_record, text_lines, 0x0e, 1);
CHECK_FIELD(display_record, display_kind, 0x0f, 1);
CHECK_FIELD(display_record, char_cell_height, 0x10, 2);
CHECK_FIELD(display_record, fb_width_pixels, 0x12, 2);
CHECK_FIELD(display_record, fb_height_lines, 0x14, 2);
CHECK_FIELD(display_record, fb_bits_per_pixel, 0x16, 2);
CHECK_FIELD(display_record, fb_base_low, 0x18, 4);
CHECK_FIELD(display_record, fb_size, 0x1c, 4);
CHECK_FIELD(display_record, reserved_20, 0x20, 4);
CHECK_FIELD(display_record, fb_line_bytes, 0x24, 2);
CHECK_FIELD(display_record, red_bits, 0x26, 1);
CHECK_FIELD(display_record, red_shift, 0x27, 1);
CHECK_FIELD(display_record, green_bits, 0x28, 1);
CHECK_FIELD(display_record, green_shift, 0x29, 1);
CHECK_FIELD(display_record, blue_bits, 0x2a, 1);
CHECK_FIELD(display_record, blue_shift, 0x2b, 1);
CHECK_FIELD(display_record, reserved_bits, 0x2c, 1);
CHECK_FIELD(display_record, reserved_shift, 0x2d, 1);
CHECK_FIELD(display_record, vbe_pm_segment, 0x2e, 2);
CHECK_FIELD(display_record, vbe_pm_offset, 0x30, 2);
CHECK_FIELD(display_record, fb_pages, 0x32, 2);
CHECK_FIELD(display_record, vbe_mode_attributes, 0x34, 2);
CHECK_FIELD(display_record, fb_capabilities, 0x36, 4);
CHECK_FIELD(display_record, fb_base_high, 0x3a, 4);
CHECK_FIELD(display_record, reserved_3e, 0x3e, 2);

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
static_assert(sizeof(firmware_handoff) == 32);
CHECK_FIELD(firmware_handoff, loader_signature, 0x00, 4);
CHECK_FIELD(firmware_handoff, system_table_low, 0x04, 4);
CHECK_FIELD(firmware_handoff, descriptor_size, 0x08, 4);
CHECK_FIELD(firmware_handoff, descriptor_version, 0x0c, 4);
CHECK_FIELD(firmware_handoff, memory_map_low, 0x10, 4);
CHECK_FIELD(firmware_handoff, memory_map_bytes, 0x14, 4);
CHECK_FIELD(firmware_handoff, system_table_high, 0x18, 4);
CHECK_FIELD(firmware_handoff, memory_map_high, 0x1c, 4);

// "EL64" and "EL32" read as little-endian u32.
inline constexpr u32 handoff_signature_64 = 0x34364c45;
inline constexpr u32 handoff_signature_32 = 0x32334c45;

struct BOOT_PACKED memory_map_entry {
  u64 base_address;
  u64 length;
  u32 range_type;
};
static_assert(sizeof(memory_map_entry) == 20);
CHECK_FIELD(memory_map_entry, base_address, 0x00, 8);
CHECK_FIELD(memory_map_entry, length, 0x08, 8);
CHECK_FIELD(memory_map_entry, range_type, 0x10, 4);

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
static_assert(sizeof(disk_info_record) == 82);
CHECK_FIELD(disk_info_record, drive_number, 0x00, 1);
CHECK_FIELD(disk_info_record, edd_version, 0x01, 1);
CHECK_FIELD(disk_info_record, interface_bits, 0x02, 2);
CHECK_FIELD(disk_info_record, chs_max_cylinder, 0x04, 2);
CHECK_FIELD(disk_info_record, chs_max_head, 0x06, 1);
CHECK_FIELD(disk_info_record, chs_sectors_per_track, 0x07, 1);
CHECK_FIELD(disk_info_record, drive_parameters, 0x08, 74);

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

// Fixed values of the image's header that the programs also write or read.
inline constexpr u16 boot_sector_signature = 0xaa55;        // sector_signature, as on any boot sector
inline constexpr u16 header_root_read_only = 1;             // root_read_only
inline constexpr u16 video_mode_request_normal = 0xffff;    // video_mode_request: "normal"
inline constexpr u32 header_initrd_limit = 0x7fffffff;      // initrd_limit
// cmdline_max: the longest command line in bytes, NUL not counted (2047).
inline constexpr u32 command_line_max = 0x7ff;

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
  struct display_record display_record;  // 0x000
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
  struct firmware_handoff firmware_handoff;  // 0x1c0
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
static_assert(sizeof(boot_parameter_block) == 4096);
CHECK_FIELD(boot_parameter_block, display_record, 0x000, 64);
CHECK_FIELD(boot_parameter_block, opaque_040, 0x040, 20);
CHECK_FIELD(boot_parameter_block, reserved_054, 0x054, 4);
CHECK_FIELD(boot_parameter_block, opaque_058, 0x058, 8);
CHECK_FIELD(boot_parameter_block, gsic_eax, 0x060, 4);
CHECK_FIELD(boot_parameter_block, gsic_ebx, 0x064, 4);
CHECK_FIELD(boot_parameter_block, gsic_ecx, 0x068, 4);
CHECK_FIELD(boot_parameter_block, gsic_edx, 0x06c, 4);
CHECK_FIELD(boot_parameter_block, acpi_root_pointer, 0x070, 8);
CHECK_FIELD(boot_parameter_block, reserved_078, 0x078, 8);
CHECK_FIELD(boot_parameter_block, opaque_080, 0x080, 16);
CHECK_FIELD(boot_parameter_block, opaque_090, 0x090, 16);
CHECK_FIELD(boot_parameter_block, opaque_0a0, 0x0a0, 16);
CHECK_FIELD(boot_parameter_block, opaque_0b0, 0x0b0, 16);
CHECK_FIELD(boot_parameter_block, initrd_address_high, 0x0c0, 4);
CHECK_FIELD(boot_parameter_block, initrd_length_high, 0x0c4, 4);
CHECK_FIELD(boot_parameter_block, cmdline_address_high, 0x0c8, 4);
CHECK_FIELD(boot_parameter_block, reserved_0cc, 0x0cc, 112);
CHECK_FIELD(boot_parameter_block, cc_blob_location, 0x13c, 4);
CHECK_FIELD(boot_parameter_block, edid_copy, 0x140, 128);
CHECK_FIELD(boot_parameter_block, firmware_handoff, 0x1c0, 32);
CHECK_FIELD(boot_parameter_block, e801_memory_kib, 0x1e0, 4);
CHECK_FIELD(boot_parameter_block, scratch_word, 0x1e4, 4);
CHECK_FIELD(boot_parameter_block, legacy_map_count, 0x1e8, 1);
CHECK_FIELD(boot_parameter_block, disk_record_count, 0x1e9, 1);
CHECK_FIELD(boot_parameter_block, mbr_signature_count, 0x1ea, 1);
CHECK_FIELD(boot_parameter_block, keyboard_shift_flags, 0x1eb, 1);
CHECK_FIELD(boot_parameter_block, secure_boot_status, 0x1ec, 1);
CHECK_FIELD(boot_parameter_block, reserved_1ed, 0x1ed, 2);
CHECK_FIELD(boot_parameter_block, sanitize_sentinel, 0x1ef, 1);
CHECK_FIELD(boot_parameter_block, reserved_1f0, 0x1f0, 1);
CHECK_FIELD(boot_parameter_block, header_copy, 0x1f1, 123);
CHECK_FIELD(boot_parameter_block, reserved_26c, 0x26c, 36);
CHECK_FIELD(boot_parameter_block, mbr_signatures, 0x290, 64);
CHECK_FIELD(boot_parameter_block, legacy_memory_map, 0x2d0, 2560);
CHECK_FIELD(boot_parameter_block, reserved_cd0, 0xcd0, 48);
CHECK_FIELD(boot_parameter_block, disk_records, 0xd00, 492);
CHECK_FIELD(boot_parameter_block, reserved_eec, 0xeec, 276);

// The header's fields at their file offsets, which are also their offsets in
// the block.
#define CHECK_HEADER_FIELD(field, file_offset, width) \
  CHECK_FIELD(boot_parameter_block, header_copy.field, file_offset, width)
static_assert(sizeof(boot_header) == 123);
CHECK_HEADER_FIELD(setup_sector_count, 0x1f1, 1);
CHECK_HEADER_FIELD(root_read_only, 0x1f2, 2);
CHECK_HEADER_FIELD(image_paragraphs, 0x1f4, 4);
CHECK_HEADER_FIELD(legacy_ram_word, 0x1f8, 2);
CHECK_HEADER_FIELD(video_mode_request, 0x1fa, 2);
CHECK_HEADER_FIELD(root_device_word, 0x1fc, 2);
CHECK_HEADER_FIELD(sector_signature, 0x1fe, 2);
CHECK_HEADER_FIELD(entry_jump, 0x200, 2);
CHECK_HEADER_FIELD(header_magic, 0x202, 4);
CHECK_HEADER_FIELD(boot_protocol_version, 0x206, 2);
CHECK_HEADER_FIELD(realmode_hook, 0x208, 4);
CHECK_HEADER_FIELD(legacy_load_segment, 0x20c, 2);
CHECK_HEADER_FIELD(build_id_offset, 0x20e, 2);
CHECK_HEADER_FIELD(loader_kind, 0x210, 1);
CHECK_HEADER_FIELD(load_flag_bits, 0x211, 1);
CHECK_HEADER_FIELD(setup_move_bytes, 0x212, 2);
CHECK_HEADER_FIELD(protected_entry, 0x214, 4);
CHECK_HEADER_FIELD(initrd_address, 0x218, 4);
CHECK_HEADER_FIELD(initrd_length, 0x21c, 4);
CHECK_HEADER_FIELD(legacy_bootsect_hook, 0x220, 4);
CHECK_HEADER_FIELD(heap_end_offset, 0x224, 2);
CHECK_HEADER_FIELD(loader_version_ext, 0x226, 1);
CHECK_HEADER_FIELD(loader_kind_ext, 0x227, 1);
CHECK_HEADER_FIELD(cmdline_address, 0x228, 4);
CHECK_HEADER_FIELD(initrd_limit, 0x22c, 4);
CHECK_HEADER_FIELD(load_alignment, 0x230, 4);
CHECK_HEADER_FIELD(relocatable_flag, 0x234, 1);
CHECK_HEADER_FIELD(min_alignment_shift, 0x235, 1);
CHECK_HEADER_FIELD(extended_flag_bits, 0x236, 2);
CHECK_HEADER_FIELD(cmdline_max, 0x238, 4);
CHECK_HEADER_FIELD(platform_subtype, 0x23c, 4);
CHECK_HEADER_FIELD(platform_subtype_data, 0x240, 8);
CHECK_HEADER_FIELD(payload_start, 0x248, 4);
CHECK_HEADER_FIELD(payload_bytes, 0x24c, 4);
CHECK_HEADER_FIELD(extra_data_head, 0x250, 8);
CHECK_HEADER_FIELD(preferred_load_address, 0x258, 8);
CHECK_HEADER_FIELD(reserve_bytes, 0x260, 4);
CHECK_HEADER_FIELD(firmware_handover_offset, 0x264, 4);
CHECK_HEADER_FIELD(info_block_offset, 0x268, 4);
#undef CHECK_HEADER_FIELD

// Chained extra-data records: a 16-byte header, then the body. A record
// occupies [record, record + 16 + body_length); offsets count from its start.
struct BOOT_PACKED extra_data_record {
  u64 next_record;  // physical address of the next record; 0 = last
  u32 record_type;
  u32 body_length;
  // body_length bytes of body follow at record offset 0x10
};
static_assert(sizeof(extra_data_record) == 0x10);
CHECK_FIELD(extra_data_record, next_record, 0x00, 8);
CHECK_FIELD(extra_data_record, record_type, 0x08, 4);
CHECK_FIELD(extra_data_record, body_length, 0x0c, 4);

enum : u32 {
  extra_type_memory_map_extension = 1,
  extra_type_pci_rom = 3,
  extra_type_firmware_tables = 4,
  extra_type_device_properties = 5,
  extra_type_cc_blob = 7,
  extra_type_indirect = 0x80000000,
};

// Type 1: the map entries beyond the 128 that fit in the block;
// body_length = n x 20.
struct BOOT_PACKED memory_map_extension {
  extra_data_record record;
  memory_map_entry extra_entries[];
};
static_assert(sizeof(memory_map_extension) == 0x10);
static_assert(offsetof(memory_map_extension, extra_entries) == 0x10);

// Type 3: a PCI option ROM; body_length = rom_length + 0x30.
struct BOOT_PACKED pci_rom_record {
  extra_data_record record;
  u16 vendor;  // configuration word 0
  u16 devid;   // configuration word 2
  u8 zero_14[4];
  u64 rom_length;
  u64 segment_number;
  u64 bus_number;
  u64 device_number;
  u64 function_number;
  u8 rom_image[];
};
static_assert(sizeof(pci_rom_record) == 0x40);
CHECK_FIELD(pci_rom_record, vendor, 0x10, 2);
CHECK_FIELD(pci_rom_record, devid, 0x12, 2);
CHECK_FIELD(pci_rom_record, zero_14, 0x14, 4);
CHECK_FIELD(pci_rom_record, rom_length, 0x18, 8);
CHECK_FIELD(pci_rom_record, segment_number, 0x20, 8);
CHECK_FIELD(pci_rom_record, bus_number, 0x28, 8);
CHECK_FIELD(pci_rom_record, device_number, 0x30, 8);
CHECK_FIELD(pci_rom_record, function_number, 0x38, 8);
static_assert(offsetof(pci_rom_record, rom_image) == 0x40);

// Type 4: names the UEFI configuration-table array; the rest of the body
// belongs to the loader that wrote it.
struct BOOT_PACKED firmware_tables_record {
  extra_data_record record;
  u8 unread_10[16];
  u64 config_table_address;
};
static_assert(sizeof(firmware_tables_record) == 0x28);
CHECK_FIELD(firmware_tables_record, unread_10, 0x10, 16);
CHECK_FIELD(firmware_tables_record, config_table_address, 0x20, 8);

// Type 5: the firmware's device-properties blob, not interpreted.
struct BOOT_PACKED device_properties_record {
  extra_data_record record;
  u8 property_blob[];
};
static_assert(sizeof(device_properties_record) == 0x10);
static_assert(offsetof(device_properties_record, property_blob) == 0x10);

// Type 7: the confidential-computing blob's physical address; 0 = none.
struct BOOT_PACKED cc_blob_record {
  extra_data_record record;
  u32 blob_address;
};
static_assert(sizeof(cc_blob_record) == 0x14);
CHECK_FIELD(cc_blob_record, blob_address, 0x10, 4);

// Type 0x80000000: points at data of inner_type elsewhere in memory.
struct BOOT_PACKED indirect_record {
  extra_data_record record;
  u32 inner_type;  // indirect_inner_type_ignore: the record is ignored
  u32 unread_14;
  u64 target_length;
  u64 target_address;
};
static_assert(sizeof(indirect_record) == 0x28);
CHECK_FIELD(indirect_record, inner_type, 0x10, 4);
CHECK_FIELD(indirect_record, unread_14, 0x14, 4);
CHECK_FIELD(indirect_record, target_length, 0x18, 8);
CHECK_FIELD(indirect_record, target_address, 0x20, 8);
inline constexpr u32 indirect_inner_type_ignore = 0x80000000;

// The image-information record, for boot loaders.
struct BOOT_PACKED info_block {
  u32 info_magic;
  u32 header_bytes;
  u32 total_bytes;
  u32 highest_extra_type;  // bit 31: the indirect-record flag
};
static_assert(sizeof(info_block) == 16);
CHECK_FIELD(info_block, info_magic, 0x00, 4);
CHECK_FIELD(info_block, header_bytes, 0x04, 4);
CHECK_FIELD(info_block, total_bytes, 0x08, 4);
CHECK_FIELD(info_block, highest_extra_type, 0x0c, 4);
inline constexpr u32 info_magic_value = 0x6d527651;  // "QvRm"
inline constexpr u32 highest_extra_type_value = 0x8000000a;

// Joins the split 64-bit values (low half in the header copy).
inline u64 join_halves(u32 low, u32 high) { return low | (u64{high} << 32); }

// Whether a record's body covers the fields of Record behind the 16-byte
// header. A record too short for the fields a reader needs counts as absent.
template <typename Record>
constexpr bool record_body_covers(const extra_data_record& record) {
  return record.body_length >= sizeof(Record) - sizeof(extra_data_record);
}

// How far an extra-data chain is followed: a loader's cyclic chain must not
// hang the boot.
inline constexpr u32 extra_data_walk_limit = 1024;

// Calls visit(address, record) for the records of the chain from head, in
// chain order and at most extra_data_walk_limit of them, until visit returns
// true; next_record is read after visit. Returns the address of the record
// that stopped the walk, 0 when none did.
template <typename Visit>
u64 walk_extra_data_chain(u64 head, Visit visit) {
  u64 address = head;
  for (u32 seen = 0; address != 0 && seen < extra_data_walk_limit; ++seen) {
    const auto& record = *phys_to_pointer<const extra_data_record>(address);
    if (visit(address, record)) return address;
    address = record.next_record;
  }
  return 0;
}

// Makes record (an extra-data record of ours) the last record of the block's
// chain. False, with nothing written, when the chain has no end among its
// first extra_data_walk_limit - 1 records (a loader's cyclic or overlong
// chain): the record would then lie where no bounded walk reaches it. The
// caller keeps the record and frees it.
inline bool append_extra_data_record(boot_parameter_block* block, u64 record) {
  const u64 head = block->header_copy.extra_data_head;
  u64 tail = 0;
  if (head != 0) {
    u32 position = 0;
    tail = walk_extra_data_chain(head, [&position](u64, const extra_data_record& r) {
      ++position;
      return r.next_record == 0;
    });
    if (tail == 0 || position == extra_data_walk_limit) return false;
  }
  phys_to_pointer<extra_data_record>(record)->next_record = 0;
  if (tail == 0)
    block->header_copy.extra_data_head = record;
  else
    phys_to_pointer<extra_data_record>(tail)->next_record = record;
  return true;
}

#undef BOOT_PACKED
