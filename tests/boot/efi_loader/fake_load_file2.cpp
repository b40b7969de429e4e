/*
 * Fills memory with a repeatable byte sequence and offers it through LoadFile2 on a handle that
 * carries a device path. The installer leaves the address and length in globals, which the
 * callback reads on each call.
 */
#include "console.h"
#include "efi_initrd.h"
#include "fake_protocols.h"
#include "firmware.h"
#include "freestanding.h"
#include "efi_protocol/load_file2.h"

namespace {

using LOAD_FILE2 = NATIVE(EFI_LOAD_FILE2_PROTOCOL);

// A resident loader's initial RAM disk: LoadFile2 on the initrd media
// device path, serving bytes of a sequence the boot harness repeats.
u8 initrd_byte(u32* state) {
  *state = *state * 1103515245u + 12345u;
  // Takes bits 16 to 23 of the new state, as the low bits of such a generator repeat quickly:
  // state 1 becomes 0x41c67ea6 and yields c6.
  return u8(*state >> 16);
}
u64 initrd_address = 0;
u64 initrd_bytes = 0;
LOAD_FILE2 load_file2;
// Node lengths include the 4-byte node header: 20 is the header and a 16-byte GUID, and the end
// node is a header alone.
const vendor_media_device_path initrd_path = {
    {device_path_type_media, device_path_media_vendor, 20},
    TESSO_EFI_INITRD_MEDIA_GUID,
    {device_path_type_end, device_path_end_entire, 4}};

status_t initrd_load_file(uintn, const void*, u8, uintn* size, void* buffer) {
  // A size probe ends here with the needed size stored and nothing copied.
  if (!buffer || *size < initrd_bytes) {
    *size = uintn(initrd_bytes);
    return buffer_too_small;
  }
  memcpy(buffer, reinterpret_cast<const void*>(uintn(initrd_address)), uintn(initrd_bytes));
  *size = uintn(initrd_bytes);
  return 0;
}

}  // namespace

u64 allocate_sequence(u64 bytes) {
  const u64 address = allocate(bytes);
  u8* data = reinterpret_cast<u8*>(uintn(address));
  u32 state = u32(bytes);
  for (u64 i = 0; i < bytes; ++i) data[i] = initrd_byte(&state);
  return address;
}

void install_initrd_load_file2(u64 bytes) {
  initrd_address = allocate_sequence(bytes);
  initrd_bytes = bytes;
  load_file2.LoadFile = reinterpret_cast<uintn>(&initrd_load_file);
  // Both protocols must share one handle, so that a lookup by device path leads to this LoadFile2.
  uintn handle = 0;
  install_protocol(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &initrd_path,
                   "InstallProtocolInterface(DEVICE_PATH)");
  install_protocol(&handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &load_file2,
                   "InstallProtocolInterface(LOAD_FILE2)");
  put("efiloader: loadfile2 bytes=");
  put_hex(bytes, 8);
  put("\n");
}
