// The stub's main routine, reached from every entry in 64-bit mode, and its
// way back to the firmware.
#pragma once

#include "efi_records.h"
#include "types.h"

// (image handle, system table, boot parameter block or 0); never returns.
// Until the main flow exists it checks the system table, says which entry
// and firmware width brought it there and exits with EFI_UNSUPPORTED.
extern "C" [[noreturn]] void efi_stub_entry(u64 image_handle, u64 system_table, u64 block);

// The firmware's Exit(handle, status, 0, null); halts if Exit returns. On
// 32-bit firmware the status is narrowed to 32 bits.
[[noreturn]] void exit_to_firmware(u64 image_handle, EFI_STATUS status);
