// A fake of EFI_MEMORY_ATTRIBUTE_PROTOCOL, which no firmware here has: each
// SetMemoryAttributes and ClearMemoryAttributes call is reported
// ("efiloader: memattr set BASE LENGTH ATTRIBUTES status=...") and changes
// nothing; failing, SetMemoryAttributes answers EFI_ACCESS_DENIED.
#include "console.h"
#include "fake_protocols.h"
#include "firmware.h"
#include "efi_protocol/memory_attribute.h"

namespace {

using MEMORY_ATTRIBUTE = NATIVE(EFI_MEMORY_ATTRIBUTE_PROTOCOL);

// Static storage, because the firmware is given this address and callers go through it after the
// installer has returned.
MEMORY_ATTRIBUTE memory_attribute;
bool memory_attribute_fails = false;

// Prints the call and returns status unchanged, so the callers below can report and answer in one
// expression. The three values take 16 digits at either width, while the status takes the digits
// of a uintn.
status_t reported_memory_attribute_call(const char* what, u64 base, u64 length, u64 attributes,
                                        status_t status) {
  put("efiloader: memattr ");
  put(what);
  put(" ");
  put_hex(base, 16);
  put(" ");
  put_hex(length, 16);
  put(" ");
  put_hex(attributes, 16);
  put_status(status);
  put("\n");
  return status;
}
// Answers the same in both modes and prints nothing; attributes is cleared so that a caller who
// ignores the error still reads a defined value.
status_t recorded_get_memory_attributes(uintn, u64, u64, u64* attributes) {
  *attributes = 0;
  return unsupported;  // the stub never asks
}
status_t recorded_set_memory_attributes(uintn, u64 base, u64 length, u64 attributes) {
  // A refused call is reported too, with access_denied as its status.
  return reported_memory_attribute_call("set", base, length, attributes,
                                        memory_attribute_fails ? access_denied : 0);
}
status_t recorded_clear_memory_attributes(uintn, u64 base, u64 length, u64 attributes) {
  // Clearing succeeds even in the failing mode, which affects setting alone.
  return reported_memory_attribute_call("clear", base, length, attributes, 0);
}

}  // namespace

void install_memory_attribute_protocol(bool fails) {
  // Set before installation, so that the very first call already gets the chosen answer.
  memory_attribute_fails = fails;
  memory_attribute.GetMemoryAttributes = reinterpret_cast<uintn>(&recorded_get_memory_attributes);
  memory_attribute.SetMemoryAttributes = reinterpret_cast<uintn>(&recorded_set_memory_attributes);
  memory_attribute.ClearMemoryAttributes = reinterpret_cast<uintn>(&recorded_clear_memory_attributes);
  uintn handle = 0;
  install_protocol(&handle, &EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &memory_attribute,
                   "InstallProtocolInterface(memory attribute)");
  put(fails ? "efiloader: memattr protocol failing\n" : "efiloader: memattr protocol recording\n");
}
