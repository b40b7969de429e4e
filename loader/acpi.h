// The ACPI root pointer for the kernel.
#pragma once

#include "types.h"

// Physical address of the RSDP, 0 when none is found.
u64 locate_acpi_root_pointer();
