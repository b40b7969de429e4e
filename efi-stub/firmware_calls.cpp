// The stub's firmware-call state and the boot-service wrappers.
#include "efi-stub/firmware_calls.h"

extern "C" {
// Holds the state that firmware calls depend on and wraps individual boot services. Each wrapper
// passes a member selector to call_boot_service, which reads this width flag, finds the boot
// services through the system table and calls directly or through the 32-bit thunk. The flag and
// the table address must therefore be right before the first call.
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
  // The wrapper type makes the address take two slots on 32-bit firmware, which keeps the page
  // count in its proper place.
  return call_boot_service([](auto* bs) { return bs->FreePages; }, efi_u64_by_value{address},
                           pages);
}

EFI_STATUS efi_exit(u64 image_handle, EFI_STATUS status) {
  if (firmware_is_64bit)
    return call_boot_service([](auto* bs) { return bs->Exit; }, image_handle, status, u64{0},
                             u64{0});
  // This must precede the call, because a successful Exit does not come back here.
  firmware32_exit_restore = 1;
  // Narrowing keeps the error bit: 0x8000000000000002 becomes 0x80000002.
  return call_boot_service([](auto* bs) { return bs->Exit; }, image_handle,
                           narrow_exit_status(status), u32{0}, u32{0});
}

EFI_STATUS efi_allocate_pool(u32 memory_type, u64 bytes, u64* buffer) {
  *buffer = 0;
  return call_boot_service([](auto* bs) { return bs->AllocatePool; }, memory_type, bytes, buffer);
}

EFI_STATUS efi_free_pool(u64 buffer) {
  return call_boot_service([](auto* bs) { return bs->FreePool; }, buffer);
}

EFI_STATUS efi_allocate_pages(u32 allocate_type, u32 memory_type, u64 pages, u64* address) {
  // The address is not cleared first, as it is also an input for some allocation types.
  return call_boot_service([](auto* bs) { return bs->AllocatePages; }, allocate_type, memory_type,
                           pages, address);
}

EFI_STATUS efi_get_memory_map(u64* map_bytes, u64 descriptors, u64* key, u64* descriptor_size,
                              u32* version) {
  limit_to_firmware_uintn(map_bytes);
  *key = 0;
  *descriptor_size = 0;
  *version = 0;
  return call_boot_service([](auto* bs) { return bs->GetMemoryMap; }, map_bytes, descriptors, key,
                           descriptor_size, version);
}

EFI_STATUS efi_install_configuration_table(const EFI_GUID* guid, u64 table) {
  return call_boot_service([](auto* bs) { return bs->InstallConfigurationTable; }, guid, table);
}

EFI_STATUS efi_exit_boot_services(u64 image_handle, u64 map_key) {
  // The firmware accepts only the key of the current memory map, so a map change after
  // efi_get_memory_map makes this fail.
  return call_boot_service([](auto* bs) { return bs->ExitBootServices; }, image_handle, map_key);
}

EFI_STATUS efi_locate_protocol(const EFI_GUID* protocol, u64* interface) {
  *interface = 0;
  return call_boot_service([](auto* bs) { return bs->LocateProtocol; }, protocol, u64{0},
                           interface);
}
