// GHCB MSR protocol requests, SVSM calls and the validation of a 4 KiB page.
#include "confidential/ghcb.h"

#include "confidential/confidential_state.h"
#include "confidential/sev_guest.h"
#include "loader/console.h"
#include "loader/cpu_features.h"
#include "loader/page_tables.h"
#include "physical_memory.h"
#include "processor.h"

namespace {

constexpr u64 rflags_interrupt = u64{1} << 9;

// Request and answer share one register, so nothing else may write the GHCB MSR between these
// steps; its earlier value is lost.
u64 msr_exchange(u64 request) {
  cpu::write_msr(msr_ghcb, request);
  cpu::vmgexit();
  return cpu::read_msr(msr_ghcb);
}

}  // namespace

bool cpuid_leaf_uses_subleaf(u32 leaf) {
  if (leaf == cpuid_leaf_cache_topology_ext) return true;
  // The bound comes first because shifting a 64-bit value by 64 or more is undefined. Leaf 7 has
  // its bit set, leaf 1 does not.
  return leaf < 64 && ((subleaf_leaf_mask >> leaf) & 1);
}

int ghcb_msr_cpuid(cpuid_request* request) {
  // The request word has no room for a subleaf, so one that matters cannot be asked for.
  if (request->subleaf != 0 && cpuid_leaf_uses_subleaf(request->leaf)) return error_invalid;
  u32* const results[4] = {&request->eax, &request->ebx, &request->ecx, &request->edx};
  for (u64 index = 0; index < 4; ++index) {
    // Leaf 0x8000001f with index 1 (EBX) sends 0x8000001f40000004.
    const u64 response = msr_exchange(u64{request->leaf} << 32 |
                                      index << ghcb_msr_cpuid_register_shift |
                                      ghcb_msr_cpuid_request);
    // Registers answered in earlier rounds keep their new values when a later round fails.
    if ((response & ghcb_msr_info_mask) != ghcb_msr_cpuid_response) return error_malformed_response;
    *results[index] = static_cast<u32>(response >> 32);
  }
  return 0;
}

int cpuid_via_msr_or_terminate(void*, cpuid_request* request) {
  if (ghcb_msr_cpuid(request) != 0) ghcb_msr_terminate(reason_set_boot, reason_cpuid_hypervisor);
  return 0;
}

void ghcb_msr_terminate(u32 reason_set, u32 reason_code) {
  // Set 1 with code 5 gives 0x51100; the masks keep larger arguments out of the neighbouring
  // fields.
  cpu::write_msr(msr_ghcb, u64{reason_set & 0xf} << ghcb_msr_reason_set_shift |
                               u64{reason_code & 0xff} << ghcb_msr_reason_code_shift |
                               ghcb_msr_terminate_request);
  cpu::vmgexit();
  cpu::halt_forever();
}

int svsm_call_via_msr(svsm_call_block* block) {
  const u64 saved = cpu::read_msr(msr_ghcb);
  cpu::write_msr(msr_ghcb, ghcb_msr_run_vmpl_request);  // VMPL 0 in bits 39-32

  auto* area = phys_to_pointer<svsm_calling_area>(block->calling_area);
  vmgexit_registers registers{block->in_rax, block->in_rcx, block->in_rdx, block->in_r8,
                              block->in_r9};
  area->call_pending_flag = 1;
  cpu::vmgexit(&registers);
  // The SVSM clears the flag when it takes the call, so a 1 read back here means the call was not
  // handled.
  const u8 pending = cpu::exchange_byte(&area->call_pending_flag, 0);
  block->out_rax = registers.rax;
  block->out_rcx = registers.rcx;
  block->out_rdx = registers.rdx;
  block->out_r8 = registers.r8;
  block->out_r9 = registers.r9;

  const u64 response = cpu::read_msr(msr_ghcb);
  cpu::write_msr(msr_ghcb, saved);

  if (pending != 0 || (response & ghcb_msr_info_mask) != ghcb_msr_run_vmpl_response ||
      (response >> 32) != 0)
    return error_invalid;
  if (block->out_rax == svsm_result_incomplete || block->out_rax == svsm_result_busy)
    return error_try_again;
  return block->out_rax == 0 ? 0 : error_invalid;
}

void validate_page_4k(u64 virt, u64 phys, u8 validate, u64 calling_area_virt,
                      u64 calling_area_phys) {
  if (confidential_data.svsm_guest_vmpl == 0) {
    const pvalidate_result r = cpu::pvalidate(virt, rmp_page_size_4k, validate);
    if (r.eax != 0 || r.carry) ghcb_msr_terminate(reason_set_boot, reason_page_validation);
  } else {
    svsm_call_block block{};
    const u64 flags = cpu::read_flags();
    cpu::disable_interrupts();
    auto* area = phys_to_pointer<svsm_calling_area>(calling_area_virt);
    area->pvalidate_request = 1;  // one entry, next index 0
    area->pvalidate_entry = align_down(phys, page_bytes) |
                            (validate ? svsm_pvalidate_validate_bit : 0);
    block.calling_area = calling_area_virt;
    block.in_rax = svsm_core_pvalidate;
    block.in_rcx = calling_area_phys + offsetof(svsm_calling_area, pvalidate_request);
    int result;
    do {
      result = svsm_call_via_msr(&block);
    } while (result == error_try_again);
    if (result != 0) ghcb_msr_terminate(reason_set_boot, reason_page_validation);
    if (flags & rflags_interrupt) cpu::enable_interrupts();
  }

  if (validate && confidential_data.touch_validated_pages) {
    // Reads the page's first and last byte; the values do not matter.
    (void)*phys_to_pointer<volatile u8>(virt);
    (void)*phys_to_pointer<volatile u8>(virt + page_bytes - 1);
  }
}

bool negotiate_ghcb_protocol() {
  const u64 response = msr_exchange(ghcb_msr_sev_info_request);
  const u64 max = (response >> ghcb_msr_version_max_shift) & 0xffff;
  const u64 min = (response >> ghcb_msr_version_min_shift) & 0xffff;
  if ((response & ghcb_msr_info_mask) != ghcb_msr_sev_info_response) return false;
  // The hypervisor's range must be well formed and meet ours.
  if (max == 0 || max < min || min > ghcb_protocol_version_max) return false;
  confidential_data.ghcb_protocol_version =
      static_cast<u16>(max < ghcb_protocol_version_max ? max : ghcb_protocol_version_max);
  return true;
}

void register_ghcb_gpa(u64 address) {
  const u64 frame = address >> ghcb_msr_data_shift;
  // Address 0x12345000 sends 0x12345012, and the answer must carry the same frame number.
  const u64 response = msr_exchange(frame << ghcb_msr_data_shift | ghcb_msr_register_gpa_request);
  if ((response & ghcb_msr_info_mask) != ghcb_msr_register_gpa_response ||
      (response >> ghcb_msr_data_shift) != frame)
    ghcb_msr_terminate(reason_set_boot, reason_ghcb_registration);
}

bool require_rdrand() {
  if (!cpu_feature_present(cpu_feature_rdrand))
    halt_with_error("RDRAND instruction not supported - no trusted source of randomness available\n");
  return true;
}
