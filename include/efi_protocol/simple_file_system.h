// Our own definition of the simple file-system protocol, the file protocol
// it opens and the file-information record.
#pragma once

#include "efi_records.h"

inline constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID =
    make_efi_guid(0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
inline constexpr EFI_GUID EFI_FILE_INFO_ID =
    make_efi_guid(0x09576e92, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
inline constexpr u64 EFI_FILE_MODE_READ = 1;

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
struct EFI_WIDTH_PACKED efi_file_info_head {
  u64 Size;
  u64 FileSize;
  u64 PhysicalSize;
  u8 times[48];  // creation, last access, modification
  u64 Attribute;
};
static_assert(sizeof(efi_file_info_head) == 80);
CHECK_FIELD(efi_file_info_head, FileSize, 8, 8);
CHECK_FIELD(efi_file_info_head, Attribute, 72, 8);
