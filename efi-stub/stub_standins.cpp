/*
 * Both status routines report success, so efi_stub_entry simply carries on.
 */
#include "efi-stub/stub_standins.h"

EFI_STATUS efi_setup_5level_paging() { return EFI_SUCCESS; }
EFI_STATUS make_range_executable(u64, u64) { return EFI_SUCCESS; }
void switch_paging_mode() {}
