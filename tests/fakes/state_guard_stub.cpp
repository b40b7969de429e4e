/*
 * Restores the stub's state record and its default log level.
 */
#include "efi-stub/console.h"
#include "efi-stub/stub_state.h"
#include "fakes/state_guard.h"

void reset_stub_state() {
  stub_data = stub_state{};
  stub_log_level = stub_log_level_default;
}
