/*
 * Puts the confidential-guest globals back to their starting values: the state records by
 * assigning fresh ones, the encryption words and the two larger buffers by zeroing.
 */
#include <cstring>

#include "confidential/confidential_state.h"
#include "confidential/encryption_bit.h"
#include "confidential/sev_guest.h"
#include "confidential/snp_cpuid.h"
#include "fakes/state_guard.h"
#include "loader/guest_hooks.h"

void reset_confidential_state() {
  confidential_data = confidential_state{};
  confidential_zeroed = confidential_zeroed_state{};
  memory_encryption_status = 0;
  memory_encryption_mask = 0;
  encryption_check_word = 0;
  // Clearing by size covers every byte, padding included.
  std::memset(&snp_leaf_table_copy, 0, sizeof(snp_leaf_table_copy));
  std::memset(&boot_ghcb_storage, 0, sizeof(boot_ghcb_storage));
}
