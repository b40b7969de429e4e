// efi_stub_entry (a stand-in for the main flow) and exit_to_firmware.
#include "efi-stub/stub_entry.h"

#include "efi-stub/console.h"
#include "efi-stub/firmware_calls.h"
#include "processor.h"

void exit_to_firmware(u64 image_handle, EFI_STATUS status) {
  efi_exit(image_handle, status);
  cpu::halt_forever();
}

void efi_stub_entry(u64 image_handle, u64 system_table, u64 block) {
  // Without a table there is no Exit to call.
  if (system_table == 0) cpu::halt_forever();
  firmware_system_table = system_table;
  if (phys_to_pointer<const EFI_TABLE_HEADER>(system_table)->Signature != EFI_SYSTEM_TABLE_SIGNATURE)
    exit_to_firmware(image_handle, EFI_INVALID_PARAMETER);

  const bool wide = firmware_is_64bit;
  const char* road = block ? (wide ? "64-bit handover" : "32-bit handover") : (wide ? "PE" : "compatibility");
  stub_log_message(STUB_LOG_WARNING "WARNING: reached through the %s entry on %d-bit firmware %s a "
                                    "boot parameter block; the kernel is not started yet\n",
                   road, wide ? 64 : 32, block ? "with" : "without");
  exit_to_firmware(image_handle, EFI_UNSUPPORTED);
}
