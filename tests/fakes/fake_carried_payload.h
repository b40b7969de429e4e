// The kernel payload and link constants as host tests choose them, in place
// of the image's payload section and generated record.
#pragma once

#include "payload_format.h"
#include "types.h"

struct fake_payload {
  const u8* payload;
  link_constants constants;
};
extern fake_payload fake_kernel_payload;
