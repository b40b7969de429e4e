// The Secure Boot state and the memory-overwrite request (firmware_variables.h).
#include "efi-stub/firmware_variables.h"

#include "efi-stub/console.h"
#include "efi-stub/firmware_calls.h"

namespace {

constexpr char16_t secure_boot_variable[] = u"SecureBoot";
constexpr char16_t setup_mode_variable[] = u"SetupMode";
constexpr char16_t mok_state_variable[] = u"MokSBStateRT";
constexpr char16_t memory_overwrite_variable[] = u"MemoryOverwriteRequestControl";

// "SetupMode" 1: no platform key enrolled, nothing is verified.
constexpr u8 setup_mode_active = 1;
// "MokSBStateRT" 1: the shim does not validate what it starts.
constexpr u8 mok_validation_disabled = 1;

// The request: clear memory on the next reset (bit 0 of the control byte).
constexpr u8 memory_overwrite_requested = 1;
constexpr u32 memory_overwrite_attributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

}  // namespace

EFI_STATUS read_firmware_variable(const char16_t* name, const EFI_GUID* vendor, u32* attributes,
                                  u64* data_size, void* data) {
  limit_to_firmware_uintn(data_size);
  return call_runtime_service([](auto* rt) { return rt->GetVariable; }, name, vendor, attributes,
                              data_size, data);
}

u8 query_secure_boot_mode() {
  u8 secure_boot = 0;
  u64 size = sizeof secure_boot;
  const EFI_STATUS status =
      read_firmware_variable(secure_boot_variable, &EFI_GLOBAL_VARIABLE, nullptr, &size, &secure_boot);
  if (status == EFI_NOT_FOUND) return secure_boot_disabled;
  if (efi_error(status)) {
    stub_log_message(STUB_LOG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
    return secure_boot_undetermined;
  }

  u8 mode = 0;
  size = sizeof mode;
  read_firmware_variable(setup_mode_variable, &EFI_GLOBAL_VARIABLE, nullptr, &size, &mode);
  if (secure_boot == 0 || mode == setup_mode_active) return secure_boot_disabled;

  // The shim sets a volatile MokSBStateRT when it does not validate; a
  // non-volatile one may have been written from a running system and does
  // not count.
  u32 attributes = 0;
  size = sizeof mode;
  const EFI_STATUS mok =
      read_firmware_variable(mok_state_variable, &mok_state_vendor_guid, &attributes, &size, &mode);
  if (!efi_error(mok) && !(attributes & EFI_VARIABLE_NON_VOLATILE) && mode == mok_validation_disabled)
    return secure_boot_disabled;

  stub_log_message(STUB_LOG_INFO "UEFI Secure Boot is enabled.\n");
  return secure_boot_enabled;
}

void record_secure_boot_status(boot_parameter_block* block) {
  if (block->secure_boot_status == 0) block->secure_boot_status = query_secure_boot_mode();
}

void request_memory_overwrite() {
  u64 size = 0;
  const EFI_STATUS probe = read_firmware_variable(
      memory_overwrite_variable, &MEMORY_ONLY_RESET_CONTROL_GUID, nullptr, &size, nullptr);
  if (probe == EFI_NOT_FOUND) return;
  const u8 request = memory_overwrite_requested;
  call_runtime_service([](auto* rt) { return rt->SetVariable; }, memory_overwrite_variable,
                       &MEMORY_ONLY_RESET_CONTROL_GUID, memory_overwrite_attributes,
                       u64{sizeof request}, &request);
}
