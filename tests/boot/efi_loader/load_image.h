// The carried boot image loaded the way a PE loader or a handover loader
// would. The handover entries get the image's header in a zeroed block with
// the loader's options as the command line, loader kind 0xff, heap end
// 0xfe00 and load flags 0x80 and 0x02 set; the image's memory past the
// file's bytes holds 0xa5 ("efiloader: reserve filled with a5 from 0x... to
// 0x...").
#pragma once

#include "firmware.h"
#include "options.h"

struct image_entry {
  uintn address;
  uintn block;    // the handover entries' boot parameter block, else 0
  bool system_v;  // the handover entries take System V arguments
};

// The image loaded for o.entry (pe and compat: as a PE loader, above 4 GiB
// with high=1; handover64 and handover32: as a handover loader, the block's
// secure_boot_status preset with secureboot=); an unknown entry fails.
image_entry load_image(const options& o);
