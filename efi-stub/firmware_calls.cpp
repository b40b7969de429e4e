// The stub's firmware-call state and the boot-service wrappers.
#include "efi-stub/firmware_calls.h"

extern "C" {
constinit u8 firmware_is_64bit = 1;
constinit u64 firmware_system_table = 0;
constinit u8 firmware32_exit_restore = 0;
}

EFI_STATUS efi_handle_protocol(u64 handle, const EFI_GUID* protocol, u64* interface) {
  *interface = 0;
  return call_boot_service([](auto* bs) { return bs->HandleProtocol; }, handle, protocol,
                           interface);
}

EFI_STATUS efi_free_pages(u64 address, u64 pages) {
  return call_boot_service([](auto* bs) { return bs->FreePages; }, efi_u64_by_value{address},
                           pages);
}

EFI_STATUS efi_exit(u64 image_handle, EFI_STATUS status) {
  if (firmware_is_64bit)
    return call_boot_service([](auto* bs) { return bs->Exit; }, image_handle, status, u64{0},
                             u64{0});
  firmware32_exit_restore = 1;
  return call_boot_service([](auto* bs) { return bs->Exit; }, image_handle,
                           narrow_exit_status(status), u32{0}, u32{0});
}
