// The running image's extent as host tests choose it.
#pragma once

#include "types.h"

extern u64 fake_image_start;
extern u64 fake_image_end;
