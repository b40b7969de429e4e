#include "loader/soft_reserved.h"

#include "loader/loader_state.h"

// loader_data.option_nosoftreserve is set only by the EFI stub's option
// parser ("efi=nosoftreserve"); on the roads that reach the loader without
// the stub it stays 0.
bool honours_soft_reserved_memory() { return loader_data.option_nosoftreserve == 0; }
