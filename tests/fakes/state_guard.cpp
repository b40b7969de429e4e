// The loader core's reset; the EFI stub's is in state_guard_stub.cpp, so
// that a loader test links none of the stub.
#include "fakes/state_guard.h"

#include "loader/cpu_features.h"
#include "loader/loader_state.h"

void reset_loader_state() {
  loader_data = loader_state{};
  loader_paging = loader_paging_state{};
  cpu_features = cpu_feature_record{};
}
