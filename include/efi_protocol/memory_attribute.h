// Our own definition of the memory-attribute protocol.
#pragma once

#include "efi_records.h"

inline constexpr EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID =
    make_efi_guid(0xf4560cf6, 0x40ec, 0x4b4a, 0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89);

// EFI_MEMORY_ATTRIBUTE_PROTOCOL (UEFI 2.10): GetMemoryAttributes(this, base,
// length, &attributes), SetMemoryAttributes(this, base, length, attributes),
// ClearMemoryAttributes(this, base, length, attributes); base, length and
// attributes are UINT64 on both widths.
#define EFI_MEMORY_ATTRIBUTE_PROTOCOL_FIELDS(F) \
  F(N, GetMemoryAttributes)                     \
  F(N, SetMemoryAttributes)                     \
  F(N, ClearMemoryAttributes)
EFI_WIDTH_RECORDS(EFI_MEMORY_ATTRIBUTE_PROTOCOL, EFI_MEMORY_ATTRIBUTE_PROTOCOL_FIELDS);
static_assert(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL_X64) == 24);
static_assert(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL_IA32) == 12);
CHECK_FIELD(EFI_MEMORY_ATTRIBUTE_PROTOCOL_X64, GetMemoryAttributes, 0x00, 8);
CHECK_FIELD(EFI_MEMORY_ATTRIBUTE_PROTOCOL_X64, SetMemoryAttributes, 0x08, 8);
CHECK_FIELD(EFI_MEMORY_ATTRIBUTE_PROTOCOL_X64, ClearMemoryAttributes, 0x10, 8);
CHECK_FIELD(EFI_MEMORY_ATTRIBUTE_PROTOCOL_IA32, GetMemoryAttributes, 0x00, 4);
CHECK_FIELD(EFI_MEMORY_ATTRIBUTE_PROTOCOL_IA32, SetMemoryAttributes, 0x04, 4);
CHECK_FIELD(EFI_MEMORY_ATTRIBUTE_PROTOCOL_IA32, ClearMemoryAttributes, 0x08, 4);
