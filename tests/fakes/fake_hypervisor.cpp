/*
 * Plays the host side of the GHCB protocol around one global hypervisor object. Once
 * install_fake_hypervisor() has hooked on_vmgexit() into the fake processor, a VMGEXIT reads the
 * GHCB MSR and treats the value either as a page address for ghcb_page_exit() or as a request for
 * answer(), whose result goes back into the MSR. The same object holds the scripted answers and
 * collects the logs.
 */
#include "fakes/fake_hypervisor.h"

#include <cstring>

#include "confidential/sev_guest.h"
#include "physical_memory.h"

namespace {

fake_hypervisor the_hypervisor;

// Reads the processor's table directly instead of calling cpu::cpuid(), so a lookup here adds
// nothing to cpuid_log and does not run on_cpuid.
cpuid_result hypervisor_cpuid(u32 leaf) {
  if (auto it = the_hypervisor.cpuid.find(leaf); it != the_hypervisor.cpuid.end()) return it->second;
  auto& leaves = fake_cpu().cpuid_leaves;
  if (auto it = leaves.find({leaf, 0}); it != leaves.end()) return it->second;
  return {};
}

void ghcb_page_exit(u64 address) {
  auto& page = *phys_to_pointer<ghcb_page>(address);
  // Copied before the handler runs, so the record keeps what the guest wrote even if the handler
  // fills in the page.
  the_hypervisor.ghcb_exits.push_back(page);
  if (the_hypervisor.on_ghcb_exit) {
    the_hypervisor.on_ghcb_exit(page);
    return;
  }
  if (ghcb_field_valid(page, offsetof(ghcb_page, sw_exit_code)) &&
      page.sw_exit_code == ghcb_exit_termination_event) {
    // Reason set in bits 3-0, reason code in bits 11-4: 0x123 gives set 3, code 0x12.
    const u64 info = page.sw_exit_info_1;
    throw sev_terminated{static_cast<u32>(info & 0xf), static_cast<u32>((info >> 4) & 0xff)};
  }
}

// The response to an MSR-protocol request; throws for a termination.
u64 answer(u64 request, vmgexit_registers& registers) {
  fake_hypervisor& hv = the_hypervisor;
  if (hv.respond)
    if (auto r = hv.respond(request)) return *r;
  const u64 data = request & ~ghcb_msr_info_mask;
  switch (request & ghcb_msr_info_mask) {
    case ghcb_msr_sev_info_request:
      return fake_hypervisor::sev_info_response(hv.version_max, hv.version_min);
    case ghcb_msr_cpuid_request: {
      const cpuid_result r = hypervisor_cpuid(static_cast<u32>(request >> 32));
      // Two bits, so the index cannot leave values; index 1 returns EBX in bits 63-32 and is
      // echoed in the response.
      const u32 index = (request >> ghcb_msr_cpuid_register_shift) & 3;
      const u32 values[4] = {r.eax, r.ebx, r.ecx, r.edx};
      return u64{values[index]} << 32 | u64{index} << ghcb_msr_cpuid_register_shift |
             ghcb_msr_cpuid_response;
    }
    case ghcb_msr_register_gpa_request: {
      const u64 frame = hv.registered_frame ? *hv.registered_frame : data >> ghcb_msr_data_shift;
      return frame << ghcb_msr_data_shift | ghcb_msr_register_gpa_response;
    }
    case ghcb_msr_page_state_request:
      hv.page_state_log.push_back({request & ghcb_msr_page_state_frame_mask,
                                   (request >> ghcb_msr_page_state_operation_shift) & 0xf});
      return u64{hv.page_state_error} << 32 | ghcb_msr_page_state_response;
    case ghcb_msr_run_vmpl_request:
      if (hv.svsm) hv.svsm(registers);
      return u64{hv.run_vmpl_error} << 32 | ghcb_msr_run_vmpl_response;
    case ghcb_msr_hv_features_request:
      return hv.features << ghcb_msr_data_shift | ghcb_msr_hv_features_response;
    case ghcb_msr_terminate_request:
      throw sev_terminated{static_cast<u32>((request >> ghcb_msr_reason_set_shift) & 0xf),
                           static_cast<u32>((request >> ghcb_msr_reason_code_shift) & 0xff)};
    default:
      return 0;  // no such request: a response code nothing accepts
  }
}

void on_vmgexit(vmgexit_registers& registers) {
  const u64 request = cpu::read_msr(msr_ghcb);
  // A 4 KiB aligned page address has its low 12 bits clear. Zero is excluded, so an MSR of 0 goes
  // to answer() and is not taken for a page.
  if ((request & ghcb_msr_info_mask) == 0 && request != 0) {
    the_hypervisor.log.push_back({request, request});
    ghcb_page_exit(request);
    return;
  }
  // Logged before answering, so a termination that throws still leaves its entry, with response 0.
  the_hypervisor.log.push_back({request, 0});
  const u64 response = answer(request, registers);
  the_hypervisor.log.back().response = response;
  cpu::write_msr(msr_ghcb, response);
}

}  // namespace

fake_hypervisor& fake_hv() { return the_hypervisor; }

fake_hypervisor& install_fake_hypervisor() {
  the_hypervisor = fake_hypervisor{};
  fake_cpu().on_vmgexit = on_vmgexit;
  return the_hypervisor;
}
