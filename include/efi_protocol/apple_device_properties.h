// Our own definition of Apple firmware's device-properties protocol, which
// the EFI stub reads and the EFI test loader fakes.
#pragma once

#include "efi_records.h"

inline constexpr EFI_GUID device_properties_protocol =
    make_efi_guid(0x91bd12fe, 0xf6c3, 0x44fb, 0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0);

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
