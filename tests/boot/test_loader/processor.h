// What the test loader asks of the processor (CPUID), for the entry it may
// take and the paging it may set up.
#pragma once

#include "types.h"

struct processor {
  bool tsc, long_mode, la57;
  u32 max_basic_leaf;
};

// All false (and leaf 0) without CPUID.
processor probe_processor();
