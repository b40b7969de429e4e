// Scripted processor for host tests: CPUID leaves, MSRs, control registers,
// RDRAND and TSC answers, port I/O routed to a fake bus, and HLT loops that
// throw so that a test can observe a halt.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "processor.h"

struct cpu_halted {};
struct cpu_undefined_opcode {};

struct port_access {
  enum kind_t { read8, write8, write16 } kind;
  u16 port;
  u16 value;
  bool operator==(const port_access&) const = default;
};

struct fake_processor {
  std::map<std::pair<u32, u32>, cpuid_result> cpuid_leaves;  // (leaf, subleaf)
  std::vector<std::pair<u32, u32>> cpuid_log;                // every CPUID executed
  std::function<void(u32, u32)> on_cpuid;                    // runs before the answer
  // FNINIT then FNSTSW/FNSTCW: the words stored, or nullopt for no FPU
  // (nothing stored); CR0 as it was at each FNINIT.
  std::optional<std::pair<u16, u16>> fpu_words = std::pair<u16, u16>{0, 0x037f};
  std::vector<u64> cr0_at_fninit;
  // MSRs by number. Reading one the test never set (nor the code wrote) is
  // a test failure.
  std::map<u32, u64> msrs;
  std::function<void(u32)> on_read_msr;  // runs before each RDMSR is answered
  u64 cr0 = 0, cr2 = 0, cr3 = 0, cr4 = 0, flags = 0x2;
  std::deque<std::optional<u64>> rdrand_answers;  // nullopt = failure
  u64 tsc = 0;
  u64 tsc_step = 0;
  descriptor_table_register idtr{}, gdtr{};
  int halts = 0;
  int pauses = 0;
  int memory_fences = 0;
  std::vector<u64> flushed_cache_lines;
  // Called with every value written to CR3, before it is stored.
  std::function<void(u64)> on_write_cr3;

  // Port bus: a handler answers reads; every access is logged in order.
  std::function<u8(u16)> on_read8 = [](u16) -> u8 { return 0xff; };
  std::function<void(u16, u16, bool)> on_write;  // (port, value, is_word)
  std::vector<port_access> port_log;

  // Paging trampoline calls (code address, top table). The fake does what the
  // trampoline does to CR3 and CR4.LA57, after calling on_paging_trampoline,
  // which sees memory as it is at the call.
  std::vector<std::pair<u64, u64>> paging_trampoline_calls;
  std::function<void(u64, u64)> on_paging_trampoline;

  // ---- TDCALL ----
  // Every TDCALL: its leaf, its form and the block as handed in. on_tdcall
  // answers RAX; with the all-registers form what it leaves in the block is
  // what the processor stores back, with the inputs-only form nothing is.
  // Without a handler TDCALL raises #UD (cpu_undefined_opcode), as outside
  // a TDX guest.
  struct tdcall_record {
    u64 leaf;
    tdcall_form form;
    tdx_register_block registers;
  };
  std::vector<tdcall_record> tdcall_log;
  std::function<u64(u64 leaf, tdx_register_block& registers)> on_tdcall;

  // SEV guest instructions. on_vmgexit sees the registers of an SVSM call
  // (zeros for a plain VMGEXIT) and may change them; the fake hypervisor
  // (fake_hypervisor.h) installs one. PVALIDATE and RMPADJUST are logged and
  // answered by their handlers, or with success.
  std::function<void(vmgexit_registers&)> on_vmgexit;
  int vmgexits = 0;
  struct pvalidate_call {
    u64 virt;
    u32 page_size, validate;
    bool operator==(const pvalidate_call&) const = default;
  };
  std::vector<pvalidate_call> pvalidate_log;
  std::function<pvalidate_result(u64, u32, u32)> on_pvalidate;
  struct rmpadjust_call {
    u64 address;
    u32 page_size;
    u64 attributes;
    bool operator==(const rmpadjust_call&) const = default;
  };
  std::vector<rmpadjust_call> rmpadjust_log;
  std::function<u32(u64, u32, u64)> on_rmpadjust;
  std::map<u32, u64> xcrs;  // XGETBV answers by index
  // CLI and STI change flags bit 9 (IF); every change is logged (true = STI).
  std::vector<bool> interrupt_flag_log;
  u64 halt_stack_pointer = 0;  // set by halt_forever_on_stack

  // Sets a leaf that ignores its subleaf.
  void set_cpuid(u32 leaf, cpuid_result r, u32 subleaf = 0) { cpuid_leaves[{leaf, subleaf}] = r; }
};

// The fake every host test runs against; reset() between tests.
fake_processor& fake_cpu();
void reset_fake_cpu();
