#include "confidential/confidential_state.h"

// Initialised data: on the legacy road this state travels with the self-copy.
__attribute__((section(".data.boot_state"))) constinit confidential_state confidential_data{};
constinit confidential_zeroed_state confidential_zeroed{};
