// Choice of the kernel's physical region and virtual load address.
#pragma once

#include "types.h"

// May replace *output and *virt; leaves them as they are when the load
// address is not randomized. input is the running copy's compressed payload.
void pick_kaslr_load_addresses(u64 input, u64* output, u64 needed, u64* virt);
