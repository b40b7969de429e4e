// Fakes of Apple's device-properties protocol and apple_set_os, which no
// firmware here has. Their calls are reported on COM1, among the stub's own
// console lines ("efiloader: apple get_all_properties ...", "efiloader:
// apple_set_os ...").
#include "efi_protocol/apple_device_properties.h"
#include "efi_protocol/apple_set_os.h"
#include "console.h"
#include "fake_protocols.h"
#include "firmware.h"
#include "freestanding.h"

namespace {

using DEVICE_PROPERTIES = NATIVE_LOWER(device_properties_protocol);

// Both objects have static storage because the firmware is given their addresses, and callers use
// them after the installer has returned.
DEVICE_PROPERTIES device_properties;
apple_set_os_protocol set_os;
u64 apple_blob = 0;
u32 apple_blob_bytes = 0;

// get_all_properties (this, buffer or null, u32* size).
status_t fake_get_all_properties(uintn, void* buffer, u32* size) {
  // The incoming size is printed here, before it is overwritten with the blob's size, so the line
  // shows both.
  com1_put("efiloader: apple get_all_properties buffer=");
  com1_put(buffer ? "yes" : "null");
  com1_put(" size=");
  com1_put_decimal(*size);
  status_t status = 0;
  // A null buffer or too small a size copies nothing but still learns the size needed: with a blob
  // of 100 bytes, a call with size 0 gets buffer_too_small and 100, and a second call with room
  // for 100 gets the data.
  if (!buffer || *size < apple_blob_bytes) {
    status = buffer_too_small;
  } else {
    memcpy(buffer, reinterpret_cast<const void*>(uintn(apple_blob)), apple_blob_bytes);
  }
  *size = apple_blob_bytes;
  com1_put(" -> status=");
  com1_put_hex(status, 2 * sizeof(uintn));
  com1_put(" size=");
  com1_put_decimal(*size);
  com1_put("\n");
  return status;
}

status_t fake_set_os(const char* member_name, const char* text) {
  com1_put("efiloader: apple_set_os ");
  com1_put(member_name);
  com1_put(" \"");
  com1_put(text);
  com1_put("\"\n");
  return 0;
}
// The setters receive only the text, so each needs its own function to put its name in the report.
status_t fake_set_os_version(const char* text) { return fake_set_os("set_os_version", text); }
status_t fake_set_os_vendor(const char* text) { return fake_set_os("set_os_vendor", text); }

}  // namespace

void install_apple_protocols(u64 blob_bytes) {
  // Size and address are set before installation, since fake_get_all_properties reads both as soon
  // as someone can call it.
  apple_blob_bytes = u32(blob_bytes);
  apple_blob = allocate_sequence(blob_bytes);
  device_properties.version = device_properties_protocol_version;
  device_properties.get_all_properties = reinterpret_cast<uintn>(&fake_get_all_properties);
  set_os.version = 2;
  set_os.set_os_version = reinterpret_cast<uintn>(&fake_set_os_version);
  set_os.set_os_vendor = reinterpret_cast<uintn>(&fake_set_os_vendor);
  // The first installation replaces this 0 with a new handle, and the second adds apple_set_os to
  // the same one.
  uintn handle = 0;
  install_protocol(&handle, &device_properties_protocol, &device_properties,
                   "InstallProtocolInterface(device properties)");
  install_protocol(&handle, &apple_set_os, &set_os, "InstallProtocolInterface(apple_set_os)");
  put("efiloader: apple protocols, blob bytes=");
  put_hex(blob_bytes, 8);
  put("\n");
}
