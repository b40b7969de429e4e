// The records of the initial RAM disk on the UEFI roads: the vendor-media
// device path a resident loader installs EFI_LOAD_FILE2_PROTOCOL on, that
// protocol, and the configuration table the stub publishes (also read by
// the probe kernel).
#pragma once

#include "efi_guid.h"
#include "efi_width.h"
#include "types.h"

#define EFI_INITRD_PACKED __attribute__((packed))

inline constexpr EFI_GUID TESSO_EFI_INITRD_MEDIA_GUID =
    make_efi_guid(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68);
inline constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID =
    make_efi_guid(0x4006c0c1, 0xfcb3, 0x403e, 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d);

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

// EFI_LOAD_FILE2_PROTOCOL: LoadFile(this, remaining path, BootPolicy,
// &buffer_size, buffer).
#define EFI_LOAD_FILE2_PROTOCOL_FIELDS(F) \
  F(N, LoadFile)
EFI_WIDTH_RECORDS(EFI_LOAD_FILE2_PROTOCOL, EFI_LOAD_FILE2_PROTOCOL_FIELDS);
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL_X64) == 8);
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL_IA32) == 4);
CHECK_FIELD(EFI_LOAD_FILE2_PROTOCOL_X64, LoadFile, 0, 8);
CHECK_FIELD(EFI_LOAD_FILE2_PROTOCOL_IA32, LoadFile, 0, 4);

// The configuration table under TESSO_EFI_INITRD_MEDIA_GUID.
struct EFI_INITRD_PACKED initrd_table {
  u64 initrd_base;   // physical address
  u64 initrd_bytes;  // exact size in bytes
};
static_assert(sizeof(initrd_table) == 16);
CHECK_FIELD(initrd_table, initrd_base, 0, 8);
CHECK_FIELD(initrd_table, initrd_bytes, 8, 8);

// The protocols of the "initrd=" file route.
inline constexpr EFI_GUID EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID =
    make_efi_guid(0x05c99a21, 0xc70f, 0x4ad2, 0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e);
inline constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID =
    make_efi_guid(0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
inline constexpr EFI_GUID EFI_FILE_INFO_ID =
    make_efi_guid(0x09576e92, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
inline constexpr u64 EFI_FILE_MODE_READ = 1;

// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL: ConvertTextToDevicePath(text) returns
// a path (pool memory) or null.
#define EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_FIELDS(F) \
  F(N, ConvertTextToDeviceNode)                      \
  F(N, ConvertTextToDevicePath)
EFI_WIDTH_RECORDS(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_FIELDS);
static_assert(sizeof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_X64) == 16);
static_assert(sizeof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_IA32) == 8);
CHECK_FIELD(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_X64, ConvertTextToDevicePath, 8, 8);
CHECK_FIELD(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_IA32, ConvertTextToDevicePath, 4, 4);

// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL: OpenVolume(this, &root). Revision is a
// UINT64 at both widths.
#define EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_FIELDS(F) \
  F(U64, Revision)                                \
  F(N, OpenVolume)                                \
  F(PAD_IA32, padding)
EFI_WIDTH_RECORDS(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_FIELDS);
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_X64) == 16);
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_IA32) == 16);
CHECK_FIELD(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_X64, OpenVolume, 8, 8);
CHECK_FIELD(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_IA32, OpenVolume, 8, 4);

// EFI_FILE_PROTOCOL, as far as the stub calls it: Open(this, &new, name,
// mode, attributes) (mode and attributes UINT64 by value), Close(this),
// Read(this, &bytes, buffer), GetInfo(this, type, &bytes, buffer).
#define EFI_FILE_PROTOCOL_FIELDS(F) \
  F(U64, Revision)                  \
  F(N, Open)                        \
  F(N, Close)                       \
  F(N, Delete)                      \
  F(N, Read)                        \
  F(N, Write)                       \
  F(N, GetPosition)                 \
  F(N, SetPosition)                 \
  F(N, GetInfo)
EFI_WIDTH_RECORDS(EFI_FILE_PROTOCOL, EFI_FILE_PROTOCOL_FIELDS);
static_assert(sizeof(EFI_FILE_PROTOCOL_X64) == 72);
static_assert(sizeof(EFI_FILE_PROTOCOL_IA32) == 40);
CHECK_FIELD(EFI_FILE_PROTOCOL_X64, Open, 0x08, 8);
CHECK_FIELD(EFI_FILE_PROTOCOL_X64, Close, 0x10, 8);
CHECK_FIELD(EFI_FILE_PROTOCOL_X64, Read, 0x20, 8);
CHECK_FIELD(EFI_FILE_PROTOCOL_X64, GetInfo, 0x40, 8);
CHECK_FIELD(EFI_FILE_PROTOCOL_IA32, Open, 0x08, 4);
CHECK_FIELD(EFI_FILE_PROTOCOL_IA32, Close, 0x0c, 4);
CHECK_FIELD(EFI_FILE_PROTOCOL_IA32, Read, 0x14, 4);
CHECK_FIELD(EFI_FILE_PROTOCOL_IA32, GetInfo, 0x24, 4);

// The fixed part of EFI_FILE_INFO (the NUL-terminated name follows).
struct EFI_INITRD_PACKED efi_file_info_head {
  u64 Size;
  u64 FileSize;
  u64 PhysicalSize;
  u8 times[48];  // creation, last access, modification
  u64 Attribute;
};
static_assert(sizeof(efi_file_info_head) == 80);
CHECK_FIELD(efi_file_info_head, FileSize, 8, 8);
CHECK_FIELD(efi_file_info_head, Attribute, 72, 8);

#undef EFI_INITRD_PACKED
