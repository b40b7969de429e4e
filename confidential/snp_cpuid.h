// The SEV-SNP CPUID table: the image's copy of the table the firmware hands
// over, the lookup that answers CPUID from it with the per-processor and
// control-register fix-ups, and the first-stage #VC handler (CPUID only).
#pragma once

#include "confidential/ghcb.h"
#include "types.h"

inline constexpr u32 snp_leaf_table_max_entries = 64;
inline constexpr u32 cpuid_leaf_hypervisor_base = 0x40000000;

struct snp_leaf_entry {
  u32 leaf;
  u32 subleaf;
  u64 xcr0_input;
  u64 xss_input;
  u32 eax, ebx, ecx, edx;
  u64 reserved;
};
CHECK_FIELD(snp_leaf_entry, leaf, 0x00, 4);
CHECK_FIELD(snp_leaf_entry, subleaf, 0x04, 4);
CHECK_FIELD(snp_leaf_entry, xcr0_input, 0x08, 8);
CHECK_FIELD(snp_leaf_entry, xss_input, 0x10, 8);
CHECK_FIELD(snp_leaf_entry, eax, 0x18, 4);
CHECK_FIELD(snp_leaf_entry, ebx, 0x1c, 4);
CHECK_FIELD(snp_leaf_entry, ecx, 0x20, 4);
CHECK_FIELD(snp_leaf_entry, edx, 0x24, 4);
CHECK_FIELD(snp_leaf_entry, reserved, 0x28, 8);
static_assert(sizeof(snp_leaf_entry) == 48);

struct snp_leaf_table {
  u32 entry_count;
  u8 reserved[12];
  snp_leaf_entry entries[snp_leaf_table_max_entries];
};
CHECK_FIELD(snp_leaf_table, entry_count, 0x00, 4);
CHECK_FIELD(snp_leaf_table, entries, 0x10, 64 * 48);
static_assert(sizeof(snp_leaf_table) == 3088);

// The image's copy (entry_count 0 = no table) and its range limits.
extern snp_leaf_table snp_leaf_table_copy;
extern u32 cpuid_std_max_leaf;
extern u32 cpuid_hyp_max_leaf;
extern u32 cpuid_ext_max_leaf;

// Fills the request with the hypervisor's answer; does not return on failure.
using cpuid_callback = int (*)(void* context, cpuid_request* request);

// 0 with the answer; -95 without a table (request untouched); -22 when the
// XSAVE area size cannot be computed.
int cpuid_table_lookup(cpuid_callback callback, void* context, cpuid_request* request);
