// Our own definitions of the SMBIOS records the EFI stub reads (from the
// published SMBIOS standard); the PI SMBIOS protocol is efi_protocol/smbios.h.
#pragma once

#include "efi_guid.h"
#include "types.h"

// The configuration table of the SMBIOS 2.x entry point.
inline constexpr EFI_GUID SMBIOS_TABLE_GUID =
    make_efi_guid(0xeb9d2d31, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);

// Every structure starts with this header; length counts the formatted
// part (header included); the strings follow it, each NUL-terminated, the
// set ended by one more NUL (two NULs when there is no string).
struct __attribute__((packed)) smbios_structure_header {
  u8 type;
  u8 length;
  u16 handle;
};
static_assert(sizeof(smbios_structure_header) == 4);
CHECK_FIELD(smbios_structure_header, type, 0x00, 1);
CHECK_FIELD(smbios_structure_header, length, 0x01, 1);
CHECK_FIELD(smbios_structure_header, handle, 0x02, 2);

inline constexpr u8 smbios_type_system_information = 1;
inline constexpr u8 smbios_type_end_of_table = 127;

// System information (type 1): the string numbers up to the product name.
struct __attribute__((packed)) smbios_system_information {
  smbios_structure_header header;
  u8 manufacturer;
  u8 product_name;
};
static_assert(sizeof(smbios_system_information) == 6);
CHECK_FIELD(smbios_system_information, manufacturer, 0x04, 1);
CHECK_FIELD(smbios_system_information, product_name, 0x05, 1);

// The SMBIOS 2.x entry point: its checksum covers entry_point_length bytes,
// the intermediate checksum the 15 bytes from intermediate_anchor.
struct __attribute__((packed)) smbios_entry_point {
  char anchor[4];  // "_SM_"
  u8 checksum;
  u8 entry_point_length;
  u8 major_version;
  u8 minor_version;
  u16 max_structure_size;
  u8 entry_point_revision;
  u8 formatted_area[5];
  char intermediate_anchor[5];  // "_DMI_"
  u8 intermediate_checksum;
  u16 table_length;
  u32 table_address;
  u16 structure_count;
  u8 bcd_revision;
};
static_assert(sizeof(smbios_entry_point) == 0x1f);
CHECK_FIELD(smbios_entry_point, anchor, 0x00, 4);
CHECK_FIELD(smbios_entry_point, checksum, 0x04, 1);
CHECK_FIELD(smbios_entry_point, entry_point_length, 0x05, 1);
CHECK_FIELD(smbios_entry_point, major_version, 0x06, 1);
CHECK_FIELD(smbios_entry_point, minor_version, 0x07, 1);
CHECK_FIELD(smbios_entry_point, max_structure_size, 0x08, 2);
CHECK_FIELD(smbios_entry_point, entry_point_revision, 0x0a, 1);
CHECK_FIELD(smbios_entry_point, formatted_area, 0x0b, 5);
CHECK_FIELD(smbios_entry_point, intermediate_anchor, 0x10, 5);
CHECK_FIELD(smbios_entry_point, intermediate_checksum, 0x15, 1);
CHECK_FIELD(smbios_entry_point, table_length, 0x16, 2);
CHECK_FIELD(smbios_entry_point, table_address, 0x18, 4);
CHECK_FIELD(smbios_entry_point, structure_count, 0x1c, 2);
CHECK_FIELD(smbios_entry_point, bcd_revision, 0x1e, 1);
// The bytes the intermediate checksum covers.
inline constexpr u32 smbios_intermediate_bytes = 15;

