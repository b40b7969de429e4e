// The loader core's hooks into confidential-guest support. On a machine that
// is no confidential guest they change nothing, except that the encryption
// set-up clears the confidential-computing blob address in the block.
#pragma once

#include "boot_parameter_block.h"
#include "types.h"

// The page-table bit that marks encrypted memory (0 = none) and the SEV
// status word (bit 0 SEV, bit 1 SEV-ES, bit 2 SEV-SNP). Kept in initialised
// data: the 32-bit entry writes the status before the image copies itself.
extern u64 memory_encryption_mask;
extern u64 memory_encryption_status;

inline constexpr u64 sev_status_es = 1u << 1;

// 64-bit entry: establishes the encryption mask and status.
extern "C" void setup_sev_guest(boot_parameter_block* block);
// In a TDX guest, routes the port operations through hypercalls.
void tdx_detect_and_hook_io();
// True when the firmware left an unaccepted-memory table.
bool init_unaccepted_table();
// Accepts what is still unaccepted in [start, start + size).
void accept_range_via_bitmap(u64 start, u64 size);
