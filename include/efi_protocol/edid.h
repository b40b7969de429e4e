// Our own definition of the EDID active and discovered protocols.
#pragma once

#include "efi_records.h"

inline constexpr EFI_GUID EFI_EDID_ACTIVE_PROTOCOL_GUID =
    make_efi_guid(0xbd8c1056, 0x9f36, 0x44ec, 0x92, 0xa8, 0xa6, 0x33, 0x7f, 0x81, 0x79, 0x86);
inline constexpr EFI_GUID EFI_EDID_DISCOVERED_PROTOCOL_GUID =
    make_efi_guid(0x1c0c34f6, 0xd380, 0x41fa, 0xa0, 0x49, 0x8a, 0xd0, 0x6c, 0x1a, 0x66, 0xaa);

// EFI_EDID_ACTIVE_PROTOCOL and EFI_EDID_DISCOVERED_PROTOCOL.
#define EFI_EDID_PROTOCOL_FIELDS(F) \
  F(U32, SizeOfEdid)                \
  F(PAD_X64, padding)               \
  F(N, Edid)
EFI_WIDTH_RECORDS(EFI_EDID_PROTOCOL, EFI_EDID_PROTOCOL_FIELDS);
static_assert(sizeof(EFI_EDID_PROTOCOL_X64) == 16);
static_assert(sizeof(EFI_EDID_PROTOCOL_IA32) == 8);
CHECK_FIELD(EFI_EDID_PROTOCOL_X64, Edid, 0x08, 8);
CHECK_FIELD(EFI_EDID_PROTOCOL_IA32, Edid, 0x04, 4);
