// Whether memory that the firmware marks specific-purpose (EFI_MEMORY_SP) is
// kept out of the kernel's placement and reported as soft-reserved.
#pragma once

bool honours_soft_reserved_memory();
