#include "loader/soft_reserved.h"

#include "types.h"

// Set only by the EFI stub's option parser ("efi=nosoftreserve"); on the
// roads that reach the loader without the stub it stays 0.
extern "C" {
constinit u8 option_nosoftreserve = 0;
}

bool honours_soft_reserved_memory() { return option_nosoftreserve == 0; }
