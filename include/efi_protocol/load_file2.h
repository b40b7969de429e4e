// Our own definition of the load-file-2 protocol.
#pragma once

#include "efi_records.h"

inline constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID =
    make_efi_guid(0x4006c0c1, 0xfcb3, 0x403e, 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d);

// EFI_LOAD_FILE2_PROTOCOL: LoadFile(this, remaining path, BootPolicy,
// &buffer_size, buffer).
#define EFI_LOAD_FILE2_PROTOCOL_FIELDS(F) \
  F(N, LoadFile)
EFI_WIDTH_RECORDS(EFI_LOAD_FILE2_PROTOCOL, EFI_LOAD_FILE2_PROTOCOL_FIELDS);
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL_X64) == 8);
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL_IA32) == 4);
CHECK_FIELD(EFI_LOAD_FILE2_PROTOCOL_X64, LoadFile, 0, 8);
CHECK_FIELD(EFI_LOAD_FILE2_PROTOCOL_IA32, LoadFile, 0, 4);
