// Our own definition of the confidential-computing measurement protocol.
#pragma once

#include "efi_records.h"

inline constexpr EFI_GUID EFI_CC_MEASUREMENT_PROTOCOL_GUID =
    make_efi_guid(0x96751a3d, 0x72f4, 0x41a6, 0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b);

// EFI_CC_MEASUREMENT_PROTOCOL: GetEventLog and HashLogExtendEvent as TCG2's;
// MapPcrToMrIndex(this, pcr u32, &mr_index u32).
#define EFI_CC_MEASUREMENT_PROTOCOL_FIELDS(F) \
  F(N, GetCapability)                         \
  F(N, GetEventLog)                           \
  F(N, HashLogExtendEvent)                    \
  F(N, MapPcrToMrIndex)

EFI_WIDTH_RECORDS(EFI_CC_MEASUREMENT_PROTOCOL, EFI_CC_MEASUREMENT_PROTOCOL_FIELDS);
static_assert(sizeof(EFI_CC_MEASUREMENT_PROTOCOL_X64) == 32);
static_assert(sizeof(EFI_CC_MEASUREMENT_PROTOCOL_IA32) == 16);
CHECK_FIELD(EFI_CC_MEASUREMENT_PROTOCOL_X64, GetEventLog, 0x08, 8);
CHECK_FIELD(EFI_CC_MEASUREMENT_PROTOCOL_X64, HashLogExtendEvent, 0x10, 8);
CHECK_FIELD(EFI_CC_MEASUREMENT_PROTOCOL_X64, MapPcrToMrIndex, 0x18, 8);
CHECK_FIELD(EFI_CC_MEASUREMENT_PROTOCOL_IA32, GetEventLog, 0x04, 4);
CHECK_FIELD(EFI_CC_MEASUREMENT_PROTOCOL_IA32, HashLogExtendEvent, 0x08, 4);
CHECK_FIELD(EFI_CC_MEASUREMENT_PROTOCOL_IA32, MapPcrToMrIndex, 0x0c, 4);
