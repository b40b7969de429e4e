// The SEV-SNP CPUID table: the image's copy of the table the firmware hands
// over, the lookup that answers CPUID from it with the per-processor and
// control-register fix-ups, and the first-stage #VC handler (CPUID only).
#pragma once

#include "cc_blob.h"
#include "confidential/ghcb.h"
#include "types.h"

inline constexpr u32 cpuid_leaf_hypervisor_base = 0x40000000;

// The image's copy (entry_count 0 = no table); its range limits are in
// confidential_data.
extern snp_leaf_table snp_leaf_table_copy;

// Fills the request with the hypervisor's answer; does not return on failure.
using cpuid_callback = int (*)(void* context, cpuid_request* request);

// 0 with the answer; -95 without a table (request untouched); -22 when the
// XSAVE area size cannot be computed.
int cpuid_table_lookup(cpuid_callback callback, void* context, cpuid_request* request);
