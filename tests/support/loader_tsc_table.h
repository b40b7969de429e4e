// The EFI test loader's time-stamp table: a UEFI configuration table of a
// private GUID holding the time-stamp counter the loader read just before it
// started the boot image. The probe kernel finds it through the hand-off
// system table and reports the counts from there to its own entry: under
// QEMU's -icount, the instructions of the whole UEFI road, the firmware's
// own calls included.
#pragma once

#include "efi_guid.h"
#include "types.h"

// df7a0107-bf55-4824-9ff3-8b965bcfcbaf
inline constexpr EFI_GUID loader_tsc_table_guid =
    make_efi_guid(0xdf7a0107, 0xbf55, 0x4824, 0x9f, 0xf3, 0x8b, 0x96, 0x5b, 0xcf, 0xcb, 0xaf);

struct loader_tsc_table {
  u64 tsc_at_start;  // read just before the jump into the image
};
static_assert(sizeof(loader_tsc_table) == 8);
CHECK_FIELD(loader_tsc_table, tsc_at_start, 0x00, 8);
