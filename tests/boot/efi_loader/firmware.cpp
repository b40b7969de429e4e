/*
 * Wraps boot services that several parts of the loader need and ends the run on an error, so
 * callers need no checks. The firmware tables must be filled in before either function is called.
 */
#include "firmware.h"

#include "console.h"
#include "freestanding.h"

firmware_tables firmware;

u64 allocate(u64 bytes) {
  u64 address = 0;
  const auto allocate_pages =
      member<status_t (*)(u32, u32, uintn, u64*)>(firmware.services->AllocatePages);
  // Rounds up to whole 4 KiB pages: 4097 bytes take 2. Only the top status bit counts as failure,
  // so a warning passes.
  if (allocate_pages(0 /* AllocateAnyPages */, 2 /* EfiLoaderData */, uintn((bytes + 4095) / 4096),
                     &address) & error_bit)
    fail("AllocatePages");
  memset(reinterpret_cast<void*>(uintn(address)), 0, uintn(bytes));
  return address;
}

void install_protocol(uintn* handle, const EFI_GUID* guid, const void* interface, const char* failure) {
  const auto install = member<status_t (*)(uintn*, const EFI_GUID*, u32, const void*)>(
      firmware.services->InstallProtocolInterface);
  if (install(handle, guid, 0, interface) & error_bit) fail(failure);
}
