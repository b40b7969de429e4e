// The guest-hypervisor communication of SEV-ES and SEV-SNP guests: the GHCB
// MSR protocol (a request word in the GHCB MSR, then VMGEXIT), the layout of
// the GHCB page, the CPUID request record, the termination request, SVSM
// calls and the validation of a 4 KiB page (AMD's GHCB standard, the
// SVSM standard, AMD64 APM vol. 3 for PVALIDATE).
#pragma once

#include "types.h"

inline constexpr u32 msr_ghcb = 0xc0010130;
inline constexpr u32 msr_sev_status = 0xc0010131;
inline constexpr u32 msr_svsm_calling_area = 0xc001f000;

// GHCB MSR request and response codes (GHCBInfo, bits 11-0).
inline constexpr u64 ghcb_msr_info_mask = 0xfff;
inline constexpr u64 ghcb_msr_sev_info_response = 0x001;
inline constexpr u64 ghcb_msr_sev_info_request = 0x002;
inline constexpr u64 ghcb_msr_cpuid_request = 0x004;
inline constexpr u64 ghcb_msr_cpuid_response = 0x005;
inline constexpr u64 ghcb_msr_register_gpa_request = 0x012;
inline constexpr u64 ghcb_msr_register_gpa_response = 0x013;
inline constexpr u64 ghcb_msr_page_state_request = 0x014;
inline constexpr u64 ghcb_msr_page_state_response = 0x015;
inline constexpr u64 ghcb_msr_run_vmpl_request = 0x016;
inline constexpr u64 ghcb_msr_run_vmpl_response = 0x017;
inline constexpr u64 ghcb_msr_hv_features_request = 0x080;
inline constexpr u64 ghcb_msr_hv_features_response = 0x081;
inline constexpr u64 ghcb_msr_terminate_request = 0x100;

// CPUID request: register index in bits 31-30, leaf in bits 63-32.
inline constexpr u32 ghcb_msr_cpuid_register_shift = 30;
inline constexpr u64 ghcb_msr_cpuid_reserved_bits = 0x3ffff000;  // bits 29-12
// SEV information response: highest version bits 63-48, lowest 47-32.
inline constexpr u32 ghcb_msr_version_max_shift = 48;
inline constexpr u32 ghcb_msr_version_min_shift = 32;
inline constexpr u16 ghcb_protocol_version_min = 1;
inline constexpr u16 ghcb_protocol_version_max = 2;
// Page-state change: frame number bits 51-12, operation bits 55-52.
inline constexpr u64 ghcb_msr_page_state_frame_mask = 0x000ffffffffff000;
inline constexpr u32 ghcb_msr_page_state_operation_shift = 52;
inline constexpr u64 page_state_private = 1;
inline constexpr u64 page_state_shared = 2;
// Hypervisor features (bitmap in bits 63-12; feature n = bit n + 12).
inline constexpr u32 ghcb_msr_data_shift = 12;
inline constexpr u64 hv_feature_sev_snp = u64{1} << 0;
inline constexpr u64 hv_feature_multiple_vmpls = u64{1} << 5;
// Termination request: reason set bits 15-12, reason code bits 23-16.
inline constexpr u32 ghcb_msr_reason_set_shift = 12;
inline constexpr u32 ghcb_msr_reason_code_shift = 16;

// Termination reasons: set 0 the GHCB standard's, set 1 this system's.
inline constexpr u32 reason_set_general = 0;
inline constexpr u32 reason_general_vc_failure = 0;
inline constexpr u32 reason_protocol_negotiation = 1;
inline constexpr u32 reason_snp_unsupported = 2;
inline constexpr u32 reason_set_boot = 1;
inline constexpr u32 reason_ghcb_registration = 0;
inline constexpr u32 reason_page_state_change = 1;
inline constexpr u32 reason_page_validation = 2;
inline constexpr u32 reason_svsm_without_vmpls = 3;
inline constexpr u32 reason_cpuid_table = 4;
inline constexpr u32 reason_cpuid_hypervisor = 5;
inline constexpr u32 reason_secrets_page = 6;
inline constexpr u32 reason_svsm_region_size = 7;
inline constexpr u32 reason_svsm_guest_vmpl = 8;
inline constexpr u32 reason_svsm_calling_area = 9;

// GHCB exit codes used by the boot code.
inline constexpr u64 ghcb_exit_cpuid = 0x72;
inline constexpr u64 ghcb_exit_termination_event = 0x8000fffe;

// The GHCB page. Save-area field n (8 bytes at offset 8 * n) counts only
// when bit n of valid_bitmap is set.
struct ghcb_page {
  u8 save_area_000[0x140];
  u64 xss;  // 0x140
  u8 save_area_148[0xb0];
  u64 rax;  // 0x1f8
  u8 save_area_200[0x108];
  u64 rcx;  // 0x308
  u64 rdx;  // 0x310
  u64 rbx;  // 0x318
  u8 save_area_320[0x70];
  u64 sw_exit_code;   // 0x390
  u64 sw_exit_info_1;  // 0x398
  u64 sw_exit_info_2;  // 0x3a0
  u64 sw_scratch;      // 0x3a8
  u8 save_area_3b0[0x38];
  u64 xcr0;  // 0x3e8
  u8 valid_bitmap[16];  // 0x3f0
  u8 reserved_400[0x400];
  u8 shared_buffer[0x7f0];  // 0x800
  u8 reserved_ff0[0xa];
  u16 protocol_version;  // 0xffa
  u32 ghcb_usage;        // 0xffc
};
CHECK_FIELD(ghcb_page, xss, 0x140, 8);
CHECK_FIELD(ghcb_page, rax, 0x1f8, 8);
CHECK_FIELD(ghcb_page, rcx, 0x308, 8);
CHECK_FIELD(ghcb_page, rdx, 0x310, 8);
CHECK_FIELD(ghcb_page, rbx, 0x318, 8);
CHECK_FIELD(ghcb_page, sw_exit_code, 0x390, 8);
CHECK_FIELD(ghcb_page, sw_exit_info_1, 0x398, 8);
CHECK_FIELD(ghcb_page, sw_exit_info_2, 0x3a0, 8);
CHECK_FIELD(ghcb_page, sw_scratch, 0x3a8, 8);
CHECK_FIELD(ghcb_page, xcr0, 0x3e8, 8);
CHECK_FIELD(ghcb_page, valid_bitmap, 0x3f0, 16);
CHECK_FIELD(ghcb_page, shared_buffer, 0x800, 0x7f0);
CHECK_FIELD(ghcb_page, protocol_version, 0xffa, 2);
CHECK_FIELD(ghcb_page, ghcb_usage, 0xffc, 4);
static_assert(sizeof(ghcb_page) == 4096);

// The valid bit of the save-area field at byte offset field_offset.
constexpr u32 ghcb_valid_bit(u32 field_offset) { return field_offset / 8; }
inline bool ghcb_field_valid(const ghcb_page& ghcb, u32 field_offset) {
  const u32 bit = ghcb_valid_bit(field_offset);
  return (ghcb.valid_bitmap[bit / 8] >> (bit % 8)) & 1;
}
inline void ghcb_mark_valid(ghcb_page& ghcb, u32 field_offset) {
  const u32 bit = ghcb_valid_bit(field_offset);
  ghcb.valid_bitmap[bit / 8] |= static_cast<u8>(1u << (bit % 8));
}
inline void ghcb_clear_valid_bitmap(ghcb_page& ghcb) {
  for (u8& b : ghcb.valid_bitmap) b = 0;
}
// Writes an 8-byte save-area field and sets its valid bit.
#define GHCB_SET_FIELD(ghcb, field, value)                         \
  do {                                                            \
    (ghcb).field = (value);                                       \
    ghcb_mark_valid((ghcb), offsetof(ghcb_page, field));          \
  } while (0)

// One CPUID query and its answer.
struct cpuid_request {
  u32 leaf;     // EAX in
  u32 subleaf;  // ECX in
  u32 eax, ebx, ecx, edx;
};
CHECK_FIELD(cpuid_request, leaf, 0x00, 4);
CHECK_FIELD(cpuid_request, subleaf, 0x04, 4);
CHECK_FIELD(cpuid_request, eax, 0x08, 4);
CHECK_FIELD(cpuid_request, ebx, 0x0c, 4);
CHECK_FIELD(cpuid_request, ecx, 0x10, 4);
CHECK_FIELD(cpuid_request, edx, 0x14, 4);
static_assert(sizeof(cpuid_request) == 24);

// Bit n: CPUID leaf n (0 to 39) depends on its subleaf. Leaf 0x8000001D
// does too, outside the mask.
inline constexpr u64 subleaf_leaf_mask = 0x10E195A890;
inline constexpr u32 cpuid_leaf_cache_topology_ext = 0x8000001d;
bool cpuid_leaf_uses_subleaf(u32 leaf);

// The SVSM calling area (one shared page), as far as the boot code uses it.
struct svsm_calling_area {
  u8 call_pending_flag;
  u8 reserved_01[7];
  u32 pvalidate_request;  // entry count (u16) = 1, next entry index (u16) = 0
  u32 pvalidate_reserved;
  u64 pvalidate_entry;    // page address | bit 2 validate; bits 1-0 = 0: 4 KiB
  u8 reserved_18[4096 - 0x18];
};
CHECK_FIELD(svsm_calling_area, call_pending_flag, 0x00, 1);
CHECK_FIELD(svsm_calling_area, pvalidate_request, 0x08, 4);
CHECK_FIELD(svsm_calling_area, pvalidate_reserved, 0x0c, 4);
CHECK_FIELD(svsm_calling_area, pvalidate_entry, 0x10, 8);
static_assert(sizeof(svsm_calling_area) == 4096);

inline constexpr u64 svsm_core_pvalidate = 1;  // protocol 0 (core), call 1
inline constexpr u64 svsm_pvalidate_validate_bit = u64{1} << 2;
inline constexpr u64 svsm_result_incomplete = 0x80000000;
inline constexpr u64 svsm_result_busy = 0x80000007;

struct svsm_call_block {
  u64 calling_area;  // virtual address
  u64 in_rax, in_rcx, in_rdx, in_r8, in_r9;
  u64 out_rax, out_rcx, out_rdx, out_r8, out_r9;
};
CHECK_FIELD(svsm_call_block, calling_area, 0x00, 8);
CHECK_FIELD(svsm_call_block, in_rax, 0x08, 8);
CHECK_FIELD(svsm_call_block, in_r9, 0x28, 8);
CHECK_FIELD(svsm_call_block, out_rax, 0x30, 8);
CHECK_FIELD(svsm_call_block, out_r9, 0x50, 8);
static_assert(sizeof(svsm_call_block) == 88);

inline constexpr u32 rmp_page_size_4k = 0;

inline constexpr int error_malformed_response = -5;
inline constexpr int error_try_again = -11;
inline constexpr int error_invalid = -22;
inline constexpr int error_no_cpuid_table = -95;

// CPUID through the MSR protocol, register by register. 0; -22 for a
// subleaf-indexed leaf with a non-zero subleaf (nothing sent); -5 for a
// response code other than the CPUID response.
int ghcb_msr_cpuid(cpuid_request* request);
// The first stage's CPUID-table callback: ghcb_msr_cpuid or terminate (1, 5).
int cpuid_via_msr_or_terminate(void* context, cpuid_request* request);
// Asks the hypervisor to end the guest; halts should it resume.
[[noreturn]] void ghcb_msr_terminate(u32 reason_set, u32 reason_code);
// 0, -11 (the SVSM asks to repeat the call) or -22.
int svsm_call_via_msr(svsm_call_block* block);
// Validates (validate 1) or rescinds (0) one 4 KiB page by PVALIDATE or
// through the SVSM; every failure terminates (1, 2).
void validate_page_4k(u64 virt, u64 phys, u8 validate, u64 calling_area_virt,
                      u64 calling_area_phys);

// Agrees a GHCB protocol version into confidential_data.ghcb_protocol_version; false when the
// hypervisor's range is malformed or does not meet ours.
bool negotiate_ghcb_protocol();
// Registers the GHCB page at address; terminates (1, 0) when refused.
void register_ghcb_gpa(u64 address);
// True, or halts with the loader's fatal message when there is no RDRAND.
bool require_rdrand();
