#include "loader/soft_reserved.h"

// Only the EFI stub's "efi=nosoftreserve" turns this off; on the roads that
// reach the loader without the stub it stays on. The stub's option parser
// takes this answer over when it exists.
bool honours_soft_reserved_memory() { return true; }
