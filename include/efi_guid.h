// A UEFI GUID, shared by the loader's table lookups, the EFI stub and the
// records that name one.
#pragma once

#include "types.h"

// A GUID as its 16 bytes in EFI_GUID memory order (Data1, Data2, Data3
// little-endian, then Data4), held as two 64-bit halves so that it passes by
// value in two registers.
struct EFI_GUID {
  u64 first_half;
  u64 second_half;
};
static_assert(sizeof(EFI_GUID) == 16);

constexpr EFI_GUID make_efi_guid(u32 data1, u16 data2, u16 data3, u8 d0, u8 d1, u8 d2, u8 d3,
                                 u8 d4, u8 d5, u8 d6, u8 d7) {
  return {u64{data1} | u64{data2} << 32 | u64{data3} << 48,
          u64{d0} | u64{d1} << 8 | u64{d2} << 16 | u64{d3} << 24 | u64{d4} << 32 |
              u64{d5} << 40 | u64{d6} << 48 | u64{d7} << 56};
}
