// Confidential-guest hooks not built yet: no #VC handling beyond CPUID.
// (SEV: sev_guest.cpp; TDX and memory acceptance: tdx.cpp and
// unaccepted_memory.cpp.)
#include "confidential/guest_hooks.h"

#include "loader/console.h"

extern "C" void vc_emulate_via_ghcb(saved_register_frame*, u64) {
  halt_with_error("Unexpected #VC exception");
}
