// Our own definition of the random-number protocol and its raw algorithm.
#pragma once

#include "efi_records.h"

// EFI_RNG_PROTOCOL: GetInfo(this, &size, list), GetRNG(this, algorithm or
// null, bytes, buffer).
#define EFI_RNG_PROTOCOL_FIELDS(F) \
  F(N, GetInfo)                    \
  F(N, GetRNG)
EFI_WIDTH_RECORDS(EFI_RNG_PROTOCOL, EFI_RNG_PROTOCOL_FIELDS);
static_assert(sizeof(EFI_RNG_PROTOCOL_X64) == 16);
static_assert(sizeof(EFI_RNG_PROTOCOL_IA32) == 8);
CHECK_FIELD(EFI_RNG_PROTOCOL_X64, GetRNG, 0x08, 8);
CHECK_FIELD(EFI_RNG_PROTOCOL_IA32, GetRNG, 0x04, 4);

inline constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID =
    make_efi_guid(0x3152bca5, 0xeade, 0x433d, 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44);
inline constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW =
    make_efi_guid(0xe43176d7, 0xb6e8, 0x4827, 0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61);
