// The SEV-SNP confidential-computing blob and the CPUID table it names, as
// firmware or a boot loader provides them (little-endian). The image reads
// them in SEV-SNP guests; the test loader writes one to show that other
// guests ignore it.
#pragma once

#include "types.h"

// The confidential-computing blob (40 bytes), read in place.
inline constexpr u32 cc_blob_signature = 0x45444D41;  // "AMDE"
struct __attribute__((packed)) cc_blob {
  u32 signature;
  u16 format_version;
  u16 reserved0;
  u64 secrets_page_address;
  u32 secrets_page_length;
  u32 reserved1;
  u64 cpuid_table_address;
  u32 cpuid_table_length;
  u32 reserved2;
};
CHECK_FIELD(cc_blob, signature, 0x00, 4);
CHECK_FIELD(cc_blob, format_version, 0x04, 2);
CHECK_FIELD(cc_blob, secrets_page_address, 0x08, 8);
CHECK_FIELD(cc_blob, secrets_page_length, 0x10, 4);
CHECK_FIELD(cc_blob, cpuid_table_address, 0x18, 8);
CHECK_FIELD(cc_blob, cpuid_table_length, 0x20, 4);
static_assert(sizeof(cc_blob) == 40);

inline constexpr u32 snp_leaf_table_max_entries = 64;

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

