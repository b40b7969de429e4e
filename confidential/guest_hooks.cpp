// Confidential-guest hooks as on a machine that is no confidential guest:
// no encryption bit, no TDX, no unaccepted memory.
#include "confidential/guest_hooks.h"

__attribute__((section(".data.boot_state"))) constinit u64 memory_encryption_mask = 0;
__attribute__((section(".data.boot_state"))) constinit u64 memory_encryption_status = 0;

extern "C" void setup_sev_guest(boot_parameter_block* block) {
  // A blob address left by a loader is never used.
  block->cc_blob_location = 0;
}

void tdx_detect_and_hook_io() {}

bool init_unaccepted_table() { return false; }

void accept_range_via_bitmap(u64, u64) {}
