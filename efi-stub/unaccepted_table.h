// The unaccepted-memory table on the UEFI road: reused from the firmware or
// created empty before the exit from boot services; its bits are set while
// the final map is converted (record_unaccepted_range).
#pragma once

#include "efi_records.h"
#include "types.h"

// Makes sure the table exists for the type-15 ranges among the first
// descriptors of the pre-exit map (a firmware_memory_map): a firmware table
// of version 1 and a usable unit is used as it is, another one is refused
// (EFI_UNSUPPORTED); without one, a table covering every unaccepted range,
// its bitmap all zero, is allocated and installed. Records the table in
// confidential_zeroed.unaccepted_memory_table_address (0 when none is needed or it could not
// be installed).
EFI_STATUS install_unaccepted_memory_table(u32 descriptors, u64 pre_exit_map);
