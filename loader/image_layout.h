// Where the running image lies in memory: image offset 0 (the 32-bit entry,
// `_head`) and the end of its last page (zero-initialised data, page-table
// area and the page after it included). In host tests a fake chooses them.
#pragma once

#include "types.h"

u64 running_image_start();
u64 running_image_end();
