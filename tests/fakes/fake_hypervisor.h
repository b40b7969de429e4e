// A scripted SEV hypervisor for host tests. Installed as the fake
// processor's VMGEXIT handler, it answers the GHCB MSR protocol by the MSR's
// low 12 bits, passes run-VMPL requests to a scripted SVSM, hands GHCB-page
// exits (an MSR holding the page's address) to a handler that can read and
// fill the page, and logs every exchange. A termination request (by MSR or
// as the GHCB termination event) throws sev_terminated.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "confidential/ghcb.h"
#include "fakes/fake_processor.h"

struct sev_terminated {
  u32 reason_set;
  u32 reason_code;
  bool operator==(const sev_terminated&) const = default;
};

struct hypervisor_exchange {
  u64 request;   // the GHCB MSR at VMGEXIT
  u64 response;  // the GHCB MSR afterwards
  bool operator==(const hypervisor_exchange&) const = default;
};

struct page_state_request {
  u64 address;
  u64 operation;  // page_state_private or page_state_shared
  bool operator==(const page_state_request&) const = default;
};

struct fake_hypervisor {
  // SEV information (0x002): supported versions.
  u16 version_max = 2, version_min = 1;
  // CPUID (0x004): answers by leaf; a missing leaf answers the fake
  // processor's table (cpuid_leaves with subleaf 0), else zeros.
  std::map<u32, cpuid_result> cpuid;
  // Hypervisor features (0x080): bitmap (bit 0 SEV-SNP, bit 5 multiple VMPLs).
  u64 features = hv_feature_sev_snp | hv_feature_multiple_vmpls;
  // Page-state change (0x014): the error code answered (bits 63-32).
  u32 page_state_error = 0;
  std::vector<page_state_request> page_state_log;
  // GHCB registration (0x012): the page frame answered; nullopt echoes.
  std::optional<u64> registered_frame;
  // Run VMPL (0x016): the SVSM. It sees RAX, RCX, RDX, R8, R9 of the call
  // and may change them; svsm_calling_area() finds the calling area.
  std::function<void(vmgexit_registers&)> svsm;
  u32 run_vmpl_error = 0;
  // A request for which respond answers a value gets that response instead
  // of the defaults (no termination is then thrown).
  std::function<std::optional<u64>(u64 request)> respond;
  // A GHCB-page exit; the default throws for the termination event and
  // otherwise leaves the page as it is.
  std::function<void(ghcb_page&)> on_ghcb_exit;
  std::vector<ghcb_page> ghcb_exits;  // the page as the guest handed it over

  std::vector<hypervisor_exchange> log;

  static u64 sev_info_response(u16 max, u16 min) {
    return u64{max} << ghcb_msr_version_max_shift | u64{min} << ghcb_msr_version_min_shift |
           ghcb_msr_sev_info_response;
  }
};

// Resets the hypervisor and installs it as the fake processor's on_vmgexit
// (after reset_fake_cpu()).
fake_hypervisor& install_fake_hypervisor();
fake_hypervisor& fake_hv();
