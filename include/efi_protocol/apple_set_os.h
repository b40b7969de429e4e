// Our own definition of Apple firmware's apple_set_os protocol, which the
// EFI stub calls on listed models and the EFI test loader fakes.
#pragma once

#include "efi_records.h"

inline constexpr EFI_GUID apple_set_os =
    make_efi_guid(0xc5c5da95, 0x7d5c, 0x45e6, 0xb2, 0xf1, 0x3f, 0xd5, 0x2b, 0xb1, 0x00, 0x77);

// apple_set_os (64-bit firmware only): a u64 version, then two members of
// one argument, an 8-bit NUL-terminated string, returning an EFI status.
// Version 1 and later have set_os_version, 2 and later set_os_vendor too.
struct __attribute__((packed)) apple_set_os_protocol {
  u64 version;
  u64 set_os_version;
  u64 set_os_vendor;
};
static_assert(sizeof(apple_set_os_protocol) == 0x18);
CHECK_FIELD(apple_set_os_protocol, version, 0x00, 8);
CHECK_FIELD(apple_set_os_protocol, set_os_version, 0x08, 8);
CHECK_FIELD(apple_set_os_protocol, set_os_vendor, 0x10, 8);
inline constexpr u64 apple_set_os_version_member_since = 1;
inline constexpr u64 apple_set_os_vendor_member_since = 2;
