// Scoped resets of a program's state for host tests. A fixture holds a guard
// (or a fuzz input's scope does): it puts the program's state records back at
// the values the image starts with when it is made and again when it goes,
// so no test sees what the one before it left, whatever fields the records
// grow. (In the image the zero-data clear and the initialised data do this.)
#pragma once

// The loader core: loader_data, loader_paging and cpu_features.
void reset_loader_state();
// The EFI stub: stub_data and stub_log_level.
void reset_stub_state();
// The confidential-guest code: confidential_data, confidential_zeroed, the
// encryption status, mask and check word, the CPUID table copy and the GHCB
// page.
void reset_confidential_state();

template <void (*reset)()>
class state_guard {
 public:
  state_guard() { reset(); }
  ~state_guard() { reset(); }
  state_guard(const state_guard&) = delete;
  state_guard& operator=(const state_guard&) = delete;
};

using loader_state_guard = state_guard<reset_loader_state>;
using stub_state_guard = state_guard<reset_stub_state>;
using confidential_state_guard = state_guard<reset_confidential_state>;
