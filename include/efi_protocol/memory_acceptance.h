// The memory-acceptance protocol, which the stub only looks up and calls
// through its first member.
#pragma once

#include "efi_records.h"

inline constexpr EFI_GUID memory_acceptance_protocol =
    make_efi_guid(0xc5a010fe, 0x38a7, 0x4531, 0x8a, 0x4a, 0x05, 0x00, 0xd2, 0xfd, 0x16, 0x49);
