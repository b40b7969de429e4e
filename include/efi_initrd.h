// The records of the initial RAM disk on the UEFI roads: the vendor-media
// device path a resident loader installs EFI_LOAD_FILE2_PROTOCOL on
// (efi_protocol/load_file2.h), and the configuration table the stub
// publishes (also read by the probe kernel).
#pragma once

#include "efi_guid.h"
#include "types.h"

#define EFI_INITRD_PACKED __attribute__((packed))

inline constexpr EFI_GUID TESSO_EFI_INITRD_MEDIA_GUID =
    make_efi_guid(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68);

// EFI_DEVICE_PATH_PROTOCOL, which a handle's device path is installed as.
inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID =
    make_efi_guid(0x09576e91, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);

// The 4-byte header of every device-path node.
struct EFI_INITRD_PACKED efi_device_path_node {
  u8 Type;
  u8 SubType;
  u16 Length;  // of the whole node, header included
};
static_assert(sizeof(efi_device_path_node) == 4);
CHECK_FIELD(efi_device_path_node, Type, 0, 1);
CHECK_FIELD(efi_device_path_node, SubType, 1, 1);
CHECK_FIELD(efi_device_path_node, Length, 2, 2);

inline constexpr u8 device_path_type_media = 4;
inline constexpr u8 device_path_media_vendor = 3;
inline constexpr u8 device_path_media_file_path = 4;
inline constexpr u8 device_path_type_end = 0x7f;
inline constexpr u8 device_path_end_entire = 0xff;

// A vendor-defined media node and the end node: the path LoadFile2 of the
// initial RAM disk is found on.
struct EFI_INITRD_PACKED vendor_media_device_path {
  efi_device_path_node vendor;
  EFI_GUID vendor_guid;
  efi_device_path_node end;
};
static_assert(sizeof(vendor_media_device_path) == 24);
CHECK_FIELD(vendor_media_device_path, vendor, 0, 4);
CHECK_FIELD(vendor_media_device_path, vendor_guid, 4, 16);
CHECK_FIELD(vendor_media_device_path, end, 20, 4);

// The configuration table under TESSO_EFI_INITRD_MEDIA_GUID.
struct EFI_INITRD_PACKED initrd_table {
  u64 initrd_base;   // physical address
  u64 initrd_bytes;  // exact size in bytes
};
static_assert(sizeof(initrd_table) == 16);
CHECK_FIELD(initrd_table, initrd_base, 0, 8);
CHECK_FIELD(initrd_table, initrd_bytes, 8, 8);

#undef EFI_INITRD_PACKED
