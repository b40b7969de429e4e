// The confidential-guest code's mutable state, in two records by the data it
// must live in. confidential_data is kept in the image's initialised data:
// setup_sev_guest fills it in the 64-bit entry, and on the legacy road it
// travels with the self-copy. confidential_zeroed is zero-initialised data:
// the relocated copy starts it empty. Four objects stay apart:
// memory_encryption_status and memory_encryption_mask, which the loader core
// reads (loader/guest_hooks.h); encryption_check_word, which the 32-bit
// entry's check writes by name (confidential/encryption_bit.h); and the
// tables and pages of a fixed size (the CPUID table copy, the boot GHCB page,
// the fatal-message buffer, the decoder's tables).
#pragma once

#include "types.h"

struct confidential_state {
  // Negotiated GHCB protocol version; 0 until negotiated.
  u16 ghcb_protocol_version = 0;
  u8 svsm_guest_vmpl = 0;  // 0: no SVSM; svsm_vmpl_from_cpuid: known from CPUID only
  u8 touch_validated_pages = 0;
  u64 svsm_calling_area_address = 0;
  // The checked blob's full address (0 = none); cc_blob_location in the
  // block holds it only when it fits in 32 bits.
  u64 cc_blob_address = 0;
  // The range limits of snp_leaf_table_copy: EAX of its entries for leaves
  // 0, 0x40000000 and 0x80000000.
  u32 cpuid_std_max_leaf = 0;
  u32 cpuid_hyp_max_leaf = 0;
  u32 cpuid_ext_max_leaf = 0;
};

struct confidential_zeroed_state {
  u64 boot_ghcb_address = 0;  // 0 = no GHCB
  u8 snp_detected = 0;        // the cache of snp_guest_detect_cached
  // The platform test of accept_memory_range, made once.
  u8 tdx_platform_probed = 0;
  u8 tdx_platform_detected = 0;
  // Set while halt_on_tdvmcall_failure prints its message.
  u8 tdvmcall_failure_halting = 0;
  // The recorded unaccepted-memory table's physical address; 0 = none.
  u64 unaccepted_memory_table_address = 0;
};

extern confidential_state confidential_data;
extern confidential_zeroed_state confidential_zeroed;
