// Confidential-guest hooks as on a machine that is no SEV guest: no
// encryption bit, no GHCB. (TDX and memory acceptance: tdx.cpp and
// unaccepted_memory.cpp.)
#include "confidential/guest_hooks.h"

#include "loader/console.h"

__attribute__((section(".data.boot_state"))) constinit u64 memory_encryption_mask = 0;
__attribute__((section(".data.boot_state"))) constinit u64 memory_encryption_status = 0;

extern "C" void setup_sev_guest(boot_parameter_block* block) {
  // A blob address left by a loader is never used.
  block->cc_blob_location = 0;
}

u64 map_snp_tables_and_verify(u64 top_table) { return top_table; }

void report_unsupported_snp_features() {}

bool is_boot_ghcb_page(u64) { return false; }

void make_page_private(u64) {}

void make_page_shared(u64) {}

void teardown_boot_ghcb() {}

// Memory acceptance asks these; no SEV-SNP guest is detected here.
bool snp_guest_detect_cached() { return false; }

void snp_accept_range(u64, u64) {}

// Outside an SEV-ES guest the processor never raises #VC.
extern "C" void early_vc_cpuid_handler(saved_register_frame*, u64) {
  halt_with_error("Unexpected #VC exception");
}

extern "C" void vc_emulate_via_ghcb(saved_register_frame*, u64) {
  halt_with_error("Unexpected #VC exception");
}
