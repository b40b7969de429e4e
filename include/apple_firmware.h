// Our own definitions of the two Apple firmware protocols the EFI stub uses
// and the EFI test loader fakes: the device-properties protocol and
// apple_set_os. Members are UINTN-wide integers, as in efi_records.h.
#pragma once

#include "efi_guid.h"
#include "efi_width.h"
#include "types.h"

inline constexpr EFI_GUID device_properties_protocol =
    make_efi_guid(0x91bd12fe, 0xf6c3, 0x44fb, 0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0);
inline constexpr EFI_GUID apple_set_os =
    make_efi_guid(0xc5c5da95, 0x7d5c, 0x45e6, 0xb2, 0xf1, 0x3f, 0xd5, 0x2b, 0xb1, 0x00, 0x77);

// The only device-properties protocol version the stub reads.
inline constexpr u64 device_properties_protocol_version = 0x10000;

// The device-properties protocol: a UINTN version, then four members; the
// fourth, get_all_properties (this, buffer or null, u32* size), fetches the
// whole blob: with too small a buffer it answers EFI_BUFFER_TOO_SMALL and
// the size needed.
#define DEVICE_PROPERTIES_PROTOCOL_FIELDS(F) \
  F(N, version)                              \
  F(N, get_property)                         \
  F(N, set_property)                         \
  F(N, delete_property)                      \
  F(N, get_all_properties)
EFI_WIDTH_RECORDS_AS(device_properties_protocol_x64, device_properties_protocol_ia32,
                     DEVICE_PROPERTIES_PROTOCOL_FIELDS);
static_assert(sizeof(device_properties_protocol_x64) == 0x28);
static_assert(sizeof(device_properties_protocol_ia32) == 0x14);
CHECK_FIELD(device_properties_protocol_x64, version, 0x00, 8);
CHECK_FIELD(device_properties_protocol_x64, get_property, 0x08, 8);
CHECK_FIELD(device_properties_protocol_x64, set_property, 0x10, 8);
CHECK_FIELD(device_properties_protocol_x64, delete_property, 0x18, 8);
CHECK_FIELD(device_properties_protocol_x64, get_all_properties, 0x20, 8);
CHECK_FIELD(device_properties_protocol_ia32, version, 0x00, 4);
CHECK_FIELD(device_properties_protocol_ia32, get_property, 0x04, 4);
CHECK_FIELD(device_properties_protocol_ia32, set_property, 0x08, 4);
CHECK_FIELD(device_properties_protocol_ia32, delete_property, 0x0c, 4);
CHECK_FIELD(device_properties_protocol_ia32, get_all_properties, 0x10, 4);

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
