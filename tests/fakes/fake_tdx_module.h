// A TDX module behind the fake processor's TDCALL. CPUID leaf 0x21 answers
// the TDX signature from the fake's CPUID table. Leaf 6 (page acceptance)
// answers from a script; leaf 0 sub-function 30 (port I/O) reaches the fake
// processor's port bus, so a fake UART attached there serves hypercalls
// too, with a TDVMCALL status per port.
#pragma once

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "fakes/fake_processor.h"

struct fake_tdx_module {
  // (leaf, RCX) of every call, in order.
  std::vector<std::pair<u64, u64>> calls;

  // RAX of every call: nonzero makes the TDCALL itself fail.
  u64 tdcall_status = 0;

  // Page acceptance: an RCX (page address | level) in refused, or a level
  // in refused_levels, is answered with a nonzero status. Accepted pages
  // are recorded as (address, bytes).
  std::set<u64> refused;
  std::set<u64> refused_levels;
  std::vector<std::pair<u64, u64>> accepted;

  // Port I/O: the TDVMCALL status of each port (0 when not listed); every
  // access the host performed, in order.
  std::map<u16, u64> port_status;
  std::vector<port_access> port_log;

  // Answers CPUID leaf 0x21 with "IntelTDX    " and takes the fake's TDCALL.
  // The module must outlive the test's calls.
  void install();
};

// CPUID leaf 0x21 answering 12 letters as a TDX guest's processor does:
// letters 0-3 in EBX, 4-7 in EDX, 8-11 in ECX, each register little-endian.
// Built from the letters, never from the detection's own constants.
cpuid_result tdx_leaf_spelling(const char (&letters)[13]);

// The bytes [start, end) accepted exactly once each, in order, by pages.
bool accepted_exactly(const fake_tdx_module& module, u64 start, u64 end);
