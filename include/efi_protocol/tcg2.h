// Our own definition of the TCG2 protocol, the firmware interface to TPM 2.0.
#pragma once

#include "efi_records.h"

inline constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID =
    make_efi_guid(0x607f766c, 0x7455, 0x42be, 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f);

// EFI_TCG2_PROTOCOL. GetEventLog(this, format u32, &location, &last_entry,
// &truncated): location and last_entry are EFI_PHYSICAL_ADDRESS (8 bytes
// at both widths), truncated a BOOLEAN. HashLogExtendEvent(this, flags u64,
// data EFI_PHYSICAL_ADDRESS, bytes u64, event): three 64-bit values by value.
#define EFI_TCG2_PROTOCOL_FIELDS(F) \
  F(N, GetCapability)               \
  F(N, GetEventLog)                 \
  F(N, HashLogExtendEvent)          \
  F(N, SubmitCommand)               \
  F(N, GetActivePcrBanks)           \
  F(N, SetActivePcrBanks)           \
  F(N, GetResultOfSetActivePcrBanks)
EFI_WIDTH_RECORDS(EFI_TCG2_PROTOCOL, EFI_TCG2_PROTOCOL_FIELDS);
static_assert(sizeof(EFI_TCG2_PROTOCOL_X64) == 56);
static_assert(sizeof(EFI_TCG2_PROTOCOL_IA32) == 28);
CHECK_FIELD(EFI_TCG2_PROTOCOL_X64, GetEventLog, 0x08, 8);
CHECK_FIELD(EFI_TCG2_PROTOCOL_X64, HashLogExtendEvent, 0x10, 8);
CHECK_FIELD(EFI_TCG2_PROTOCOL_IA32, GetEventLog, 0x04, 4);
CHECK_FIELD(EFI_TCG2_PROTOCOL_IA32, HashLogExtendEvent, 0x08, 4);
