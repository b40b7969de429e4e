// SEV guest set-up: the SEV status and encryption mask, the confidential-
// computing blob with its CPUID table, the SVSM, the boot GHCB, the SEV-SNP
// page-state hooks and memory acceptance. The loader core's own hooks are
// declared in loader/guest_hooks.h.
#pragma once

#include "boot_parameter_block.h"
#include "cc_blob.h"
#include "confidential/ghcb.h"
#include "loader/efi_tables.h"
#include "types.h"

// SEV_STATUS bits.
inline constexpr u64 sev_status_enabled = u64{1} << 0;
inline constexpr u64 sev_status_snp = u64{1} << 2;
inline constexpr u64 sev_status_secure_tsc = u64{1} << 11;
// Bits of SEV-SNP features this system does not support.
inline constexpr u64 snp_unsupported_feature_mask = 0xFFFFFFFFFF7DB478;

// CPUID leaf 0x8000001F (memory encryption).
inline constexpr u32 cpuid_leaf_ext_max = 0x80000000;
inline constexpr u32 cpuid_leaf_memory_encryption = 0x8000001f;
inline constexpr u32 mem_encrypt_eax_sev = u32{1} << 1;
inline constexpr u32 mem_encrypt_eax_svsm = u32{1} << 28;
inline constexpr u32 mem_encrypt_ebx_cbit_mask = 0x3f;
inline constexpr u32 mem_encrypt_ebx_coherent = u32{1} << 31;  // no validation touch needed

// 067b1f5f-cf26-44c5-8554-93d777912d42
inline constexpr EFI_GUID cc_blob_table_guid =
    make_efi_guid(0x067b1f5f, 0xcf26, 0x44c5, 0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42);

// The SEV-SNP secrets page: only the SVSM fields are read.
inline constexpr u32 secrets_page_bytes = 0x1000;
struct secrets_page {
  u8 unread_000[0x148];
  u64 svsm_region_size;
  u64 svsm_ca_address;
  u8 unread_158[4];
  u8 svsm_guest_privilege;
  u8 unread_15d[4096 - 0x15d];
};
CHECK_FIELD(secrets_page, svsm_region_size, 0x148, 8);
CHECK_FIELD(secrets_page, svsm_ca_address, 0x150, 8);
CHECK_FIELD(secrets_page, svsm_guest_privilege, 0x15c, 1);
static_assert(sizeof(secrets_page) == secrets_page_bytes);

// confidential_data.svsm_guest_vmpl of an SVSM known from CPUID only.
inline constexpr u8 svsm_vmpl_from_cpuid = 0xff;
// The boot GHCB's page (its address, once set up, in
// confidential_zeroed.boot_ghcb_address).
extern ghcb_page boot_ghcb_storage;

// SEV_STATUS when CPUID reports SEV, else 0; sets confidential_data.touch_validated_pages.
u64 read_sev_status();
// The status's unsupported SEV-SNP features (0 without SEV-SNP).
u64 snp_unsupported_features(u64 status);
// True in an SEV-SNP guest; cached. Learns an SVSM announced by CPUID.
bool snp_guest_detect_cached();
// Makes every 4 KiB page of [start, end) private and validated.
void snp_accept_range(u64 start, u64 end);
// The boot GHCB: shared and registered; false when the page stays encrypted.
bool setup_boot_ghcb();
