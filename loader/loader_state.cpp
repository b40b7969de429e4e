#include "loader/loader_state.h"

constinit loader_state loader_data{};

// The 64-bit entry runs the paging-level step before the image copies
// itself; only initialised data travels with the copy, so the geometry must
// live there even where its value is zero.
__attribute__((section(".data.boot_state"))) constinit loader_paging_state loader_paging{};
