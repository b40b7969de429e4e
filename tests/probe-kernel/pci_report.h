// The probe kernel's PCI lines: the option ROM records of the extra-data
// chain, and the functions on buses 0 and 1 as configuration space shows
// them after the hand-off (through the 0xcf8/0xcfc ports).
#pragma once

#include "types.h"

namespace probe {

// One group of `pci_rom_<i>_*` lines per type-3 record of the chain from
// head (at most the report's record bound), then `pci_rom_count`.
void report_pci_rom_records(u64 head);

// `pci_function_<i>` per function found on buses 0 and 1, then
// `pci_function_count`.
void report_pci_functions();

}  // namespace probe
