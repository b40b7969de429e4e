#include "fakes/state_guard.h"

#include "loader/cpu_features.h"

void reset_loader_state() {
  loader_data = loader_state{};
  loader_paging = loader_paging_state{};
  cpu_features = cpu_feature_record{};
}
