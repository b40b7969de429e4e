#include "loader/acpi.h"

// No table search yet: the kernel finds the root pointer itself.
u64 locate_acpi_root_pointer() { return 0; }
