// SEV guest set-up, the boot GHCB, the SEV-SNP page-state hooks and memory
// acceptance.
#include "confidential/sev_guest.h"

#include "confidential/confidential_state.h"
#include "confidential/encryption_bit.h"
#include "confidential/snp_cpuid.h"
#include "loader/console.h"
#include "loader/efi_tables.h"
#include "loader/guest_hooks.h"
#include "loader/lib/memory.h"
#include "loader/page_tables.h"
#include "physical_memory.h"
#include "processor.h"

// Initialised data: on the legacy road this state travels with the self-copy.
__attribute__((section(".data.boot_state"))) constinit u64 memory_encryption_mask = 0;
__attribute__((section(".data.boot_state"))) constinit u64 memory_encryption_status = 0;

alignas(4096) constinit ghcb_page boot_ghcb_storage{};

namespace {

constexpr u32 cpuid_table_min_bytes = 0x1000;
// RMPADJUST attributes: target VMPL 1, no permissions.
constexpr u64 rmpadjust_vmpl1_no_access = 1;
constexpr u64 cc_blob_location_limit = 0xffffffff;  // the block's field has 32 bits
// The shift binds tighter than the or: the reason set sits in the low bits and the reason code
// starts at bit 4.
constexpr u64 ghcb_termination_info = reason_set_general | reason_snp_unsupported << 4;

// CPUID's word on SEV: the largest extended leaf above 0x8000001E and leaf
// 0x8000001F with the SEV bit. On success ebx holds that leaf's EBX.
bool cpuid_reports_sev(u32* ebx) {
  // Leaf 0x8000001F may be read only when the processor announces it. Out of range, CPUID can
  // return another leaf's data, and the SEV bit tested below would mean nothing.
  if (cpu::cpuid(cpuid_leaf_ext_max).eax <= cpuid_leaf_memory_encryption - 1) return false;
  const cpuid_result r = cpu::cpuid(cpuid_leaf_memory_encryption);
  if (!(r.eax & mem_encrypt_eax_sev)) return false;
  *ebx = r.ebx;
  return true;
}

void set_touch_validated_pages(u32 ebx) {
  confidential_data.touch_validated_pages = !(ebx & mem_encrypt_ebx_coherent);
}

// The blob: a UEFI configuration table first, else the first type-7 record
// (whose address 0 means none). 0 when there is none.
u64 find_cc_blob(const boot_parameter_block* block) {
  u64 array = 0;
  u32 count = 0;
  // array and count are used only when the locator returns 0. A failure here, or a table list
  // without the GUID, falls through to the record chain.
  if (locate_config_table_array(block, &array, &count) == 0) {
    const u64 blob = efi_find_config_table(block, array, count, cc_blob_table_guid);
    if (blob != 0) return blob;
  }
  u64 blob = 0;
  walk_extra_data_chain(block->header_copy.extra_data_head,
                        [&](u64 address, const extra_data_record& record) {
                          if (record.record_type != extra_type_cc_blob) return false;
                          blob = phys_to_pointer<const cc_blob_record>(address)->blob_address;
                          return true;
                        });
  return blob;
}

// A field of firmware data at any alignment: the addresses come from the
// blob, which need not align them.
template <typename T>
T read_field(u64 address) {
  // Copies byte by byte into an aligned local, since dereferencing a misaligned T pointer is
  // undefined behaviour.
  T value;
  copy_bytes(&value, phys_to_pointer<const u8>(address), sizeof(value));
  return value;
}

// Checks the blob and copies its CPUID table with the range limits.
void take_cpuid_table(const cc_blob& blob) {
  if (blob.signature != cc_blob_signature)
    ghcb_msr_terminate(reason_set_general, reason_snp_unsupported);
  if (blob.cpuid_table_address == 0 || blob.cpuid_table_length < cpuid_table_min_bytes)
    ghcb_msr_terminate(reason_set_boot, reason_cpuid_table);
  const u32 count = read_field<u32>(blob.cpuid_table_address + offsetof(snp_leaf_table, entry_count));
  if (count == 0 || count > snp_leaf_table_max_entries)
    ghcb_msr_terminate(reason_set_boot, reason_cpuid_table);
  copy_bytes(&snp_leaf_table_copy, phys_to_pointer<const u8>(blob.cpuid_table_address),
             sizeof(snp_leaf_table));
  for (u32 i = 0; i < snp_leaf_table_copy.entry_count; ++i) {
    const snp_leaf_entry& e = snp_leaf_table_copy.entries[i];
    if (e.leaf == 0) confidential_data.cpuid_std_max_leaf = e.eax;
    if (e.leaf == cpuid_leaf_hypervisor_base) confidential_data.cpuid_hyp_max_leaf = e.eax;
    if (e.leaf == cpuid_leaf_ext_max) confidential_data.cpuid_ext_max_leaf = e.eax;
  }
}

// An SVSM runs when RMPADJUST of a page for VMPL 1 fails: the guest is not
// at VMPL 0. Its data comes from the secrets page.
void detect_svsm(const cc_blob& blob) {
  if (cpu::rmpadjust(pointer_to_phys(&boot_ghcb_storage), rmp_page_size_4k, rmpadjust_vmpl1_no_access) == 0) return;
  if (blob.secrets_page_address == 0 || blob.secrets_page_length != secrets_page_bytes)
    ghcb_msr_terminate(reason_set_boot, reason_secrets_page);
  const u64 secrets = blob.secrets_page_address;
  if (read_field<u64>(secrets + offsetof(secrets_page, svsm_region_size)) == 0)
    ghcb_msr_terminate(reason_set_boot, reason_svsm_region_size);
  const u8 guest_vmpl = read_field<u8>(secrets + offsetof(secrets_page, svsm_guest_privilege));
  if (guest_vmpl == 0) ghcb_msr_terminate(reason_set_boot, reason_svsm_guest_vmpl);
  confidential_data.svsm_guest_vmpl = guest_vmpl;
  const u64 calling_area = read_field<u64>(secrets + offsetof(secrets_page, svsm_ca_address));
  if (calling_area & (page_bytes - 1)) ghcb_msr_terminate(reason_set_boot, reason_svsm_calling_area);
  confidential_data.svsm_calling_area_address = calling_area;
  for (u32 i = 0; i < snp_leaf_table_copy.entry_count; ++i) {
    snp_leaf_entry& e = snp_leaf_table_copy.entries[i];
    if (e.leaf == cpuid_leaf_memory_encryption) e.eax |= mem_encrypt_eax_svsm;
  }
}

// Sends a page-state change for one page and checks the answer; the GHCB
// MSR (which may hold the registered GHCB) is kept.
void change_page_state(u64 address, u64 operation) {
  const u64 saved = cpu::read_msr(msr_ghcb);
  // One MSR value carries the whole request: the page frame, the operation above it and the
  // request code in the low bits. The frame mask drops the other address bits.
  cpu::write_msr(msr_ghcb, (address & ghcb_msr_page_state_frame_mask) |
                               operation << ghcb_msr_page_state_operation_shift |
                               ghcb_msr_page_state_request);
  cpu::vmgexit();
  const u64 response = cpu::read_msr(msr_ghcb);
  // The low bits must name the matching response, and the upper 32 bits hold the hypervisor's
  // error code, 0 for success. Any other answer ends the guest, because the page's state would be
  // unknown.
  if ((response & ghcb_msr_info_mask) != ghcb_msr_page_state_response || (response >> 32) != 0)
    ghcb_msr_terminate(reason_set_boot, reason_page_state_change);
  cpu::write_msr(msr_ghcb, saved);
}

void validate_identity_page(u64 address, u8 validate) {
  validate_page_4k(address, address, validate, confidential_data.svsm_calling_area_address,
                   confidential_data.svsm_calling_area_address);
}

}  // namespace

extern "C" void setup_sev_guest(boot_parameter_block* block) {
  if (block != nullptr) block->cc_blob_location = 0;

  u32 ebx = 0;
  if (!cpuid_reports_sev(&ebx)) return;
  set_touch_validated_pages(ebx);

  const u64 blob_address = block != nullptr ? find_cc_blob(block) : 0;
  const u64 status = cpu::read_msr(msr_sev_status);
  if (blob_address == 0) {
    if (!cpuid_reports_sev(&ebx)) return;
  } else {
    const auto& blob = *phys_to_pointer<const cc_blob>(blob_address);
    take_cpuid_table(blob);
    // RMPADJUST exists only in SEV-SNP guests: elsewhere it would fault.
    if (status & sev_status_snp) detect_svsm(blob);
    confidential_data.cc_blob_address = blob_address;
    // A blob above 4 GiB is not named in the block.
    if (blob_address <= cc_blob_location_limit) block->cc_blob_location = static_cast<u32>(blob_address);
    // In an SEV-ES guest the first-stage #VC handler now answers from the
    // copied table.
    if (!cpuid_reports_sev(&ebx)) halt_with_error("SEV-SNP support indicated by CC blob, but not CPUID.");
  }

  set_touch_validated_pages(ebx);
  memory_encryption_status = status;
  if (!(status & sev_status_enabled)) return;
  if ((status & sev_status_es) && !negotiate_ghcb_protocol())
    ghcb_msr_terminate(reason_set_general, reason_protocol_negotiation);
  if (status & sev_status_snp) {
    if (confidential_data.ghcb_protocol_version < 2)
      ghcb_msr_terminate(reason_set_general, reason_snp_unsupported);
    cpu::write_msr(msr_ghcb, ghcb_msr_hv_features_request);
    cpu::vmgexit();
    const u64 response = cpu::read_msr(msr_ghcb);
    const u64 features = response >> ghcb_msr_data_shift;
    if ((response & ghcb_msr_info_mask) != ghcb_msr_hv_features_response ||
        !(features & hv_feature_sev_snp))
      ghcb_msr_terminate(reason_set_general, reason_snp_unsupported);
    if (confidential_data.svsm_guest_vmpl != 0 && !(features & hv_feature_multiple_vmpls))
      ghcb_msr_terminate(reason_set_boot, reason_svsm_without_vmpls);
  } else if (blob_address != 0) {
    halt_with_error("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
  }
  memory_encryption_mask = u64{1} << (ebx & mem_encrypt_ebx_cbit_mask);
}

// Reads the register afresh and leaves memory_encryption_status unchanged.
u64 read_sev_status() {
  u32 ebx = 0;
  if (!cpuid_reports_sev(&ebx)) return 0;
  set_touch_validated_pages(ebx);
  return cpu::read_msr(msr_sev_status);
}

// Status 0x805 (enabled, SEV-SNP, secure TSC) gives 0, since the mask has none of those bits.
// Status 0x80d adds bit 3, which is in the mask, and gives 8.
u64 snp_unsupported_features(u64 status) {
  return (status & sev_status_snp) ? status & snp_unsupported_feature_mask : 0;
}

void report_unsupported_snp_features() {
  const u64 unsupported = snp_unsupported_features(memory_encryption_status);
  if (unsupported == 0) return;
  if (confidential_data.ghcb_protocol_version < 2)
    ghcb_msr_terminate(reason_set_general, reason_snp_unsupported);
  if (confidential_zeroed.boot_ghcb_address == 0 && !setup_boot_ghcb())
    ghcb_msr_terminate(reason_set_general, reason_snp_unsupported);
  ghcb_page& ghcb = *phys_to_pointer<ghcb_page>(confidential_zeroed.boot_ghcb_address);
  ghcb_clear_valid_bitmap(ghcb);
  GHCB_SET_FIELD(ghcb, sw_exit_code, ghcb_exit_termination_event);
  GHCB_SET_FIELD(ghcb, sw_exit_info_1, ghcb_termination_info);
  GHCB_SET_FIELD(ghcb, sw_exit_info_2, unsupported);
  ghcb.protocol_version = confidential_data.ghcb_protocol_version;
  ghcb.ghcb_usage = 0;
  cpu::write_msr(msr_ghcb, confidential_zeroed.boot_ghcb_address);
  cpu::vmgexit();
  cpu::halt_forever();
}

u64 map_snp_tables_and_verify(u64 top_table) {
  if ((memory_encryption_status & sev_status_snp) && confidential_data.cc_blob_address != 0) {
    ensure_identity_mapped(confidential_data.cc_blob_address,
                           confidential_data.cc_blob_address + sizeof(cc_blob));
    const auto& blob = *phys_to_pointer<const cc_blob>(confidential_data.cc_blob_address);
    const u64 table = blob.cpuid_table_address;
    const u64 end = table + blob.cpuid_table_length;
    if (end >= table) ensure_identity_mapped(table, end);
  }
  return check_encryption_bit_with_table(top_table);
}

bool snp_guest_detect_cached() {
  if (confidential_zeroed.snp_detected) return true;
  u32 ebx = 0;
  if (!cpuid_reports_sev(&ebx)) return false;
  set_touch_validated_pages(ebx);
  if (!(cpu::read_msr(msr_sev_status) & sev_status_snp)) return false;
  confidential_zeroed.snp_detected = 1;
  if (confidential_data.svsm_guest_vmpl == 0 &&
      (cpu::cpuid(cpuid_leaf_memory_encryption).eax & mem_encrypt_eax_svsm)) {
    confidential_data.svsm_calling_area_address = cpu::read_msr(msr_svsm_calling_area);
    confidential_data.svsm_guest_vmpl = svsm_vmpl_from_cpuid;
  }
  return true;
}

void make_page_private(u64 address) {
  if (!(memory_encryption_status & sev_status_snp)) return;
  // The page must be assigned to the guest before it can be validated; the reverse order would run
  // PVALIDATE on a page that is still shared.
  change_page_state(address, page_state_private);
  validate_identity_page(address, 1);
}

void make_page_shared(u64 address) {
  if (!(memory_encryption_status & sev_status_snp)) return;
  // Mirrors make_page_private: validation is withdrawn while the page still belongs to the guest,
  // because PVALIDATE cannot act on it once it is shared.
  validate_identity_page(address, 0);
  change_page_state(address, page_state_shared);
}

// Does not test for SEV-SNP, so callers must know it is active. start must be page-aligned:
// [0x1000, 0x3000) accepts 0x1000 and 0x2000. An empty or reversed range does nothing.
void snp_accept_range(u64 start, u64 end) {
  for (u64 a = start; a < end; a += page_bytes) {
    change_page_state(a, page_state_private);
    validate_identity_page(a, 1);
    // After page 0xfffffffffffff000 the addition wraps to 0, and without this exit the loop would
    // start again at the bottom of memory.
    if (a + page_bytes < a) break;  // the last page of the address space
  }
}

bool setup_boot_ghcb() {
  const u64 page = pointer_to_phys(&boot_ghcb_storage);
  if (mark_page_decrypted(page) != 0) return false;
  fill_bytes(&boot_ghcb_storage, 0, sizeof(boot_ghcb_storage));
  confidential_zeroed.boot_ghcb_address = page;
  init_insn_attr_table_ptrs();
  if (memory_encryption_status & sev_status_snp) register_ghcb_gpa(page);
  return true;
}

void teardown_boot_ghcb() {
  if (confidential_zeroed.boot_ghcb_address == 0) return;
  require_rdrand();
  const u64 page = confidential_zeroed.boot_ghcb_address;
  confidential_zeroed.boot_ghcb_address = 0;
  if (mark_page_encrypted(page) != 0) halt_with_error("Can't map GHCB page encrypted");
  if (mark_page_not_present(page) != 0) halt_with_error("Can't unmap GHCB page");
}

bool is_boot_ghcb_page(u64 address) {
  // Compares with the storage, not boot_ghcb_address, so the answer is the same before set-up and
  // after teardown. The lower bound is tested first because the subtraction would wrap for smaller
  // addresses.
  const u64 page = pointer_to_phys(&boot_ghcb_storage);
  return address >= page && address - page < sizeof(boot_ghcb_storage);
}
