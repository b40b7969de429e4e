// Confidential-guest hooks as on a machine that is no confidential guest:
// no encryption bit, no TDX, no unaccepted memory.
#include "confidential/guest_hooks.h"

#include "loader/console.h"

__attribute__((section(".data.boot_state"))) constinit u64 memory_encryption_mask = 0;
__attribute__((section(".data.boot_state"))) constinit u64 memory_encryption_status = 0;

extern "C" void setup_sev_guest(boot_parameter_block* block) {
  // A blob address left by a loader is never used.
  block->cc_blob_location = 0;
}

void tdx_detect_and_hook_io() {}

bool init_unaccepted_table() { return false; }

void accept_range_via_bitmap(u64, u64) {}

u64 map_snp_tables_and_verify(u64 top_table) { return top_table; }

void report_unsupported_snp_features() {}

bool is_boot_ghcb_page(u64) { return false; }

void make_page_private(u64) {}

void make_page_shared(u64) {}

void teardown_boot_ghcb() {}

// Outside an SEV-ES guest the processor never raises #VC.
extern "C" void early_vc_cpuid_handler(saved_register_frame*, u64) {
  halt_with_error("Unexpected #VC exception");
}

extern "C" void vc_emulate_via_ghcb(saved_register_frame*, u64) {
  halt_with_error("Unexpected #VC exception");
}
