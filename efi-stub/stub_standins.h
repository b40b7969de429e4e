// Steps of the main flow that later work fills in: each is a named routine
// with its final interface, doing nothing (or the least) for now.
#pragma once

#include "boot_parameter_block.h"
#include "efi_records.h"
#include "types.h"

// The firmware's paging level stays; the code region keeps its attributes.
EFI_STATUS efi_setup_5level_paging();
EFI_STATUS make_range_executable(u64 start, u64 bytes);
void switch_paging_mode();
