// Our own definition of the PI SMBIOS protocol (PI, volume 5).
#pragma once

#include "efi_records.h"

inline constexpr EFI_GUID EFI_SMBIOS_PROTOCOL_GUID =
    make_efi_guid(0x03583ff6, 0xcb36, 0x4940, 0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7);

// EFI_SMBIOS_PROTOCOL (PI): Add, UpdateString, Remove, GetNext (this,
// u16* handle in/out, u8* type filter or null, record out, producer handle
// out or null), then the version bytes.
#define EFI_SMBIOS_PROTOCOL_FIELDS(F) \
  F(N, Add)                           \
  F(N, UpdateString)                  \
  F(N, Remove)                        \
  F(N, GetNext)                       \
  F(U8, MajorVersion)                 \
  F(U8, MinorVersion)
EFI_WIDTH_RECORDS(EFI_SMBIOS_PROTOCOL, EFI_SMBIOS_PROTOCOL_FIELDS);
static_assert(sizeof(EFI_SMBIOS_PROTOCOL_X64) == 0x22);
static_assert(sizeof(EFI_SMBIOS_PROTOCOL_IA32) == 0x12);
CHECK_FIELD(EFI_SMBIOS_PROTOCOL_X64, GetNext, 0x18, 8);
CHECK_FIELD(EFI_SMBIOS_PROTOCOL_X64, MajorVersion, 0x20, 1);
CHECK_FIELD(EFI_SMBIOS_PROTOCOL_IA32, GetNext, 0x0c, 4);
CHECK_FIELD(EFI_SMBIOS_PROTOCOL_IA32, MajorVersion, 0x10, 1);
// GetNext's handle to start a search from the first structure.
inline constexpr u16 SMBIOS_HANDLE_PI_RESERVED = 0xfffe;
