// The image's extent from the link (image/protected_mode.ld). The symbols are
// reached RIP-relative, so the answers are run-time addresses.
#include "loader/image_layout.h"

#include "physical_memory.h"

extern "C" {
extern const u8 protected_mode_image_start[] __attribute__((visibility("hidden")));
extern const u8 image_end[] __attribute__((visibility("hidden")));
}

u64 running_image_start() { return pointer_to_phys(protected_mode_image_start); }
u64 running_image_end() { return pointer_to_phys(image_end); }
