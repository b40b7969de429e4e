// The probe kernel's own TPM access after the hand-off: one command through
// the TPM's command-response buffer interface (PC Client Platform TPM
// Profile, CRB, locality 0 at 0xfed40000).
#pragma once

#include "types.h"

namespace probe {

enum class tpm_read_result { value, no_tpm, failed };

// PCR pcr's SHA-256 value read with TPM2_PCR_Read; no_tpm when no CRB
// interface answers at the locality-0 registers.
tpm_read_result read_tpm_pcr_sha256(u32 pcr, u8 (&digest)[32]);

}  // namespace probe
