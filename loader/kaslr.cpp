#include "loader/kaslr.h"

// Placement is not randomized yet: the kernel goes where the entry put it,
// at its linked virtual address, as with "nokaslr".
void pick_kaslr_load_addresses(u64, u64*, u64, u64*) {}
