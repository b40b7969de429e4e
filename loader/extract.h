// The extraction driver, called once by the relocated tail.
#pragma once

#include "boot_parameter_block.h"
#include "types.h"

// Finishes the block, configures the console, chooses and checks the load
// addresses, unpacks the kernel and returns the physical address of its
// entry. Halts on any fatal condition.
extern "C" u64 unpack_kernel_image(boot_parameter_block* block, u64 output);
