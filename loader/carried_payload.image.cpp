// The payload the image carries: its section (image/protected_mode.ld) and
// the link_constants record the payload tool writes for it (tools/payload).
#include "loader/unpack_kernel.h"

// The image build links the real record (generated from the payload tool's
// output); this empty one only lets the loader core link on its own.
extern "C" [[gnu::weak, gnu::visibility("hidden")]] const link_constants kernel_link_constants{};
// Start of the payload section (image linker script).
extern "C" [[gnu::visibility("hidden")]] const u8 payload_start[];

const link_constants& carried_link_constants() { return kernel_link_constants; }
const u8* carried_payload() { return payload_start; }
