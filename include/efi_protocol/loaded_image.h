// Our own definition of the loaded-image protocol.
#pragma once

#include "efi_records.h"

inline constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID =
    make_efi_guid(0x5b1b31a1, 0x9562, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);

// EFI_LOADED_IMAGE_PROTOCOL (revision 0x1000). On IA32, ImageSize is a
// UINT64 and keeps its natural 8-byte alignment.
#define EFI_LOADED_IMAGE_PROTOCOL_FIELDS(F) \
  F(U32, Revision)                          \
  F(PAD_X64, pad_04)                        \
  F(N, ParentHandle)                        \
  F(N, SystemTable)                         \
  F(N, DeviceHandle)                        \
  F(N, FilePath)                            \
  F(N, Reserved)                            \
  F(U32, LoadOptionsSize)                   \
  F(PAD_X64, pad_34)                        \
  F(N, LoadOptions)                         \
  F(N, ImageBase)                           \
  F(PAD_IA32, pad_24)                       \
  F(U64, ImageSize)                         \
  F(U32, ImageCodeType)                     \
  F(U32, ImageDataType)                     \
  F(N, Unload)                              \
  F(PAD_IA32, pad_3c)
EFI_WIDTH_RECORDS(EFI_LOADED_IMAGE_PROTOCOL, EFI_LOADED_IMAGE_PROTOCOL_FIELDS);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL_X64) == 0x60);
CHECK_FIELD(EFI_LOADED_IMAGE_PROTOCOL_X64, Revision, 0x00, 4);
CHECK_FIELD(EFI_LOADED_IMAGE_PROTOCOL_X64, ParentHandle, 0x08, 8);
CHECK_FIELD(EFI_LOADED_IMAGE_PROTOCOL_X64, SystemTable, 0x10, 8);
CHECK_FIELD(EFI_LOADED_IMAGE_PROTOCOL_X64, DeviceHandle, 0x18, 8);
CHECK_FIELD(EFI_LOADED_IMAGE_PROTOCOL_X64, FilePath, 0x20, 8);
CHECK_FIELD(EFI_LOADED_IMAGE_PROTOCOL_X64, Reserved, 0x28, 8);
CHECK_FIELD(EFI_LOADED_IMAGE_PROTOCOL_X64, LoadOptionsSize, 0x30, 4);
CHECK_FIELD(EFI_LOADED_IMAGE_PROTOCOL_X64, LoadOptions, 0x38, 8);
CHECK_FIELD(EFI_LOADED_IMAGE_PROTOCOL_X64, ImageBase, 0x40, 8);
CHECK_FIELD(EFI_LOADED_IMAGE_PROTOCOL_X64, ImageSize, 0x48, 8);
CHECK_FIELD(EFI_LOADED_IMAGE_PROTOCOL_X64, ImageCodeType, 0x50, 4);
CHECK_FIELD(EFI_LOADED_IMAGE_PROTOCOL_X64, ImageDataType, 0x54, 4);
CHECK_FIELD(EFI_LOADED_IMAGE_PROTOCOL_X64, Unload, 0x58, 8);

static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL_IA32) == 0x40);
CHECK_FIELD(EFI_LOADED_IMAGE_PROTOCOL_IA32, Revision, 0x00, 4);
CHECK_FIELD(EFI_LOADED_IMAGE_PROTOCOL_IA32, ParentHandle, 0x04, 4);
CHECK_FIELD(EFI_LOADED_IMAGE_PROTOCOL_IA32, SystemTable, 0x08, 4);
CHECK_FIELD(EFI_LOADED_IMAGE_PROTOCOL_IA32, DeviceHandle, 0x0c, 4);
CHECK_FIELD(EFI_LOADED_IMAGE_PROTOCOL_IA32, FilePath, 0x10, 4);
CHECK_FIELD(EFI_LOADED_IMAGE_PROTOCOL_IA32, Reserved, 0x14, 4);
CHECK_FIELD(EFI_LOADED_IMAGE_PROTOCOL_IA32, LoadOptionsSize, 0x18, 4);
CHECK_FIELD(EFI_LOADED_IMAGE_PROTOCOL_IA32, LoadOptions, 0x1c, 4);
CHECK_FIELD(EFI_LOADED_IMAGE_PROTOCOL_IA32, ImageBase, 0x20, 4);
CHECK_FIELD(EFI_LOADED_IMAGE_PROTOCOL_IA32, ImageSize, 0x28, 8);
CHECK_FIELD(EFI_LOADED_IMAGE_PROTOCOL_IA32, ImageCodeType, 0x30, 4);
CHECK_FIELD(EFI_LOADED_IMAGE_PROTOCOL_IA32, ImageDataType, 0x34, 4);
CHECK_FIELD(EFI_LOADED_IMAGE_PROTOCOL_IA32, Unload, 0x38, 4);
