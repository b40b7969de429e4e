#include "variables.h"

#include "console.h"
#include "recording_table.h"

namespace {

RUNTIME_SERVICES runtime_copy;
using get_variable_fn = status_t (*)(const u16*, const EFI_GUID*, u32*, uintn*, void*);
using set_variable_fn = status_t (*)(const u16*, const EFI_GUID*, u32, uintn, const void*);
constexpr u32 variable_non_volatile =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr u32 variable_volatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// OVMF refuses to create "MemoryOverwriteRequestControl" (EFI_WRITE_PROTECTED,
// with and without Secure Boot or a TPM): then the loader serves that one
// variable itself, as firmware that supports the request would.
constexpr char16_t memory_overwrite_name[] = u"MemoryOverwriteRequestControl";
bool memory_overwrite_served = false;
u32 memory_overwrite_attributes = 0;
u8 memory_overwrite_value = 0;

bool is_memory_overwrite(const u16* name, const EFI_GUID* vendor) {
  const auto* want = reinterpret_cast<const u16*>(memory_overwrite_name);
  for (; *name && *name == *want; ++name, ++want) {
  }
  return *name == *want && vendor->first_half == MEMORY_ONLY_RESET_CONTROL_GUID.first_half &&
         vendor->second_half == MEMORY_ONLY_RESET_CONTROL_GUID.second_half;
}

status_t get_variable(const u16* name, const EFI_GUID* vendor, u32* attributes, uintn* size, void* data) {
  if (memory_overwrite_served && is_memory_overwrite(name, vendor)) {
    const bool fits = *size >= 1 && data;
    *size = 1;
    if (!fits) return buffer_too_small;
    if (attributes) *attributes = memory_overwrite_attributes;
    *static_cast<u8*>(data) = memory_overwrite_value;
    return 0;
  }
  return member<get_variable_fn>(firmware.runtime->GetVariable)(name, vendor, attributes, size, data);
}
status_t set_variable(const u16* name, const EFI_GUID* vendor, u32 attributes, uintn size,
                      const void* data) {
  if (memory_overwrite_served && is_memory_overwrite(name, vendor)) {
    if (size != 1 || attributes != variable_non_volatile) return invalid_parameter;
    memory_overwrite_attributes = attributes;
    memory_overwrite_value = *static_cast<const u8*>(data);
    return 0;
  }
  return member<set_variable_fn>(firmware.runtime->SetVariable)(name, vendor, attributes, size, data);
}

status_t recorded_get_variable(const u16* name, const EFI_GUID* vendor, u32* attributes, uintn* size,
                               void* data) {
  note_call("GetVariable");
  const status_t status = get_variable(name, vendor, attributes, size, data);
  put("efiloader: GetVariable ");
  put_name(name);
  put_status(status);
  put("\n");
  return status;
}

// The variable as the firmware holds it now.
void report_variable(const u16* name, const EFI_GUID* vendor) {
  u8 bytes[16];
  uintn size = sizeof bytes;
  u32 attributes = 0;
  const status_t status = get_variable(name, vendor, &attributes, &size, bytes);
  put("efiloader: variable ");
  put_name(name);
  put(" now");
  if (status != 0) {
    put_status(status);
  } else {
    put(" ");
    for (uintn i = 0; i < size; ++i) put_hex(bytes[i], 2);
    put(" attributes=");
    put_hex(attributes, 8);
  }
  put("\n");
}

status_t recorded_set_variable(const u16* name, const EFI_GUID* vendor, u32 attributes, uintn size,
                               const void* data) {
  note_call("SetVariable");
  const status_t status = set_variable(name, vendor, attributes, size, data);
  put("efiloader: SetVariable ");
  put_name(name);
  put(" attributes=");
  put_hex(attributes, 8);
  put(" size=");
  put_uintn(size);
  put_status(status);
  put("\n");
  report_variable(name, vendor);
  return status;
}

status_t set_up_variable(const char16_t* text, const EFI_GUID* vendor, u32 attributes, u8 value) {
  const auto* name = reinterpret_cast<const u16*>(text);
  const status_t status = set_variable(name, vendor, attributes, 1, &value);
  put("efiloader: set ");
  put_name(name);
  put_status(status);
  put("\n");
  report_variable(name, vendor);
  return status;
}

}  // namespace

const RUNTIME_SERVICES* recording_runtime_services() {
  runtime_copy = *firmware.runtime;
  runtime_copy.GetVariable = reinterpret_cast<uintn>(&recorded_get_variable);
  runtime_copy.SetVariable = reinterpret_cast<uintn>(&recorded_set_variable);
  return &runtime_copy;
}

void set_up_variables(const options& o) {
  if (o.memory_overwrite >= 0) {
    const status_t created = set_up_variable(memory_overwrite_name, &MEMORY_ONLY_RESET_CONTROL_GUID,
                                             variable_non_volatile, u8(o.memory_overwrite));
    if (created & error_bit) {
      put("efiloader: MemoryOverwriteRequestControl served by the loader\n");
      memory_overwrite_served = true;
      set_up_variable(memory_overwrite_name, &MEMORY_ONLY_RESET_CONTROL_GUID, variable_non_volatile,
                      u8(o.memory_overwrite));
    }
  }
  if (o.mok_volatile) set_up_variable(u"MokSBStateRT", &mok_state_vendor_guid, variable_volatile, 1);
  if (o.mok_non_volatile)
    set_up_variable(u"MokSBStateRT", &mok_state_vendor_guid, variable_non_volatile, 1);
}
