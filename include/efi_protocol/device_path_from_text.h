// Our own definition of the device-path-from-text protocol.
#pragma once

#include "efi_records.h"

inline constexpr EFI_GUID EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID =
    make_efi_guid(0x05c99a21, 0xc70f, 0x4ad2, 0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e);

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
