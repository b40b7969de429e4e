// The Apple step: device properties into a type-5 record, and the
// operating-system announcement for the listed models.
#include "efi-stub/apple_properties.h"

#include "efi_protocol/apple_device_properties.h"
#include "efi_protocol/apple_set_os.h"
#include "efi_memory_descriptor.h"
#include "efi-stub/console.h"
#include "efi-stub/firmware_calls.h"
#include "efi-stub/smbios.h"
#include "loader/lib/memory.h"
#include "loader/lib/string.h"
#include "physical_memory.h"

// Gates two Apple-only steps on the firmware vendor. One finds the device-properties protocol,
// asks it for the blob's size, then fetches the blob into pool memory behind an extra_data_record
// header and links that record into the boot parameter block's chain. The other looks the SMBIOS
// product name up in this table and, on a match, passes the operating system's vendor and version
// strings to apple_set_os. Failures are logged or skipped, and control returns to the caller
// either way.
const char apple_model_table[apple_model_count][apple_model_slot_bytes] = {
    "MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
    "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4",
};

namespace {

constexpr char16_t apple_vendor[] = u"Apple";
static_assert(sizeof apple_vendor == 12);
constexpr char apple_os_vendor[] = "Apple Inc.";
constexpr char apple_os_version[] = "Mac OS X 10.9";

// The protocol address goes in twice: once to find the member, once as the call's own first
// argument.
EFI_STATUS fetch_all_properties(u64 protocol, u64 buffer, u32* size) {
  return call_protocol<device_properties_protocol_x64, device_properties_protocol_ia32>(
      protocol, [](auto* p) { return p->get_all_properties; }, protocol, buffer, size);
}

}  // namespace

bool firmware_vendor_is_apple() {
  const u64 vendor = read_system_table([](auto* t) { return t->FirmwareVendor; });
  return vendor != 0 &&
         bytes_differ(phys_to_pointer<const void>(vendor), apple_vendor, sizeof apple_vendor) == 0;
}

void record_device_properties(boot_parameter_block* block) {
  u64 protocol = 0;
  if (efi_error(efi_locate_protocol(&device_properties_protocol, &protocol)) || protocol == 0)
    return;
  const u64 version =
      read_firmware_record<device_properties_protocol_x64, device_properties_protocol_ia32>(
          protocol, [](auto* p) { return p->version; });
  if (version != device_properties_protocol_version) {
    stub_log_message(STUB_LOG_ERROR "ERROR: Unsupported properties proto version\n");
    return;
  }
  u32 size = 0;
  fetch_all_properties(protocol, 0, &size);  // only the size it asks for counts
  for (u32 fetch = 0; size != 0 && fetch < device_properties_fetch_limit; ++fetch) {
    // In 64 bits: a size near 4 GiB must not wrap into a tiny record.
    const u64 bytes = u64{size} + sizeof(extra_data_record);
    if (bytes > firmware_uintn_max()) return;
    u64 record = 0;
    if (efi_error(efi_allocate_pool(EfiLoaderData, bytes, &record))) {
      stub_log_message(STUB_LOG_ERROR "ERROR: Failed to allocate memory for 'properties'\n");
      return;
    }
    const u32 room = size;
    const EFI_STATUS status =
        fetch_all_properties(protocol, record + sizeof(extra_data_record), &size);
    if (status == EFI_SUCCESS) {
      // The body is what the firmware wrote, never more than the room it had.
      auto* header = phys_to_pointer<extra_data_record>(record);
      *header = {0, extra_type_device_properties, size < room ? size : room};
      if (!append_extra_data_record(block, record)) efi_free_pool(record);
      return;
    }
    // Anything else leaves no blob: the record's bytes are not the firmware's.
    efi_free_pool(record);
    if (status != EFI_BUFFER_TOO_SMALL || size <= room) return;
  }
}

bool apple_model_listed(const char* product) {
  // Names match whole; each has 14 characters, so its 15-byte slot still holds the NUL that the
  // comparison needs.
  for (const char* model : apple_model_table)
    if (string_compare(product, model) == 0) return true;
  return false;
}

void announce_os_to_apple_firmware() {
  const u64 product = smbios_product_name();
  if (product == 0 || !apple_model_listed(phys_to_pointer<const char>(product))) return;
  u64 protocol = 0;
  if (efi_error(efi_locate_protocol(&apple_set_os, &protocol)) || protocol == 0) return;
  const auto* set_os = phys_to_pointer<const apple_set_os_protocol>(protocol);
  // The version is tested before each member is read, and a failed vendor call does not stop the
  // version call.
  if (set_os->version >= apple_set_os_vendor_member_since &&
      efi_error(call_firmware_64(set_os->set_os_vendor, apple_os_vendor)))
    stub_log_message(STUB_LOG_ERROR "ERROR: Failed to set OS vendor via apple_set_os\n");
  if (set_os->version >= apple_set_os_version_member_since &&
      efi_error(call_firmware_64(set_os->set_os_version, apple_os_version)))
    stub_log_message(STUB_LOG_ERROR "ERROR: Failed to set OS version via apple_set_os\n");
}

void apple_firmware_setup(boot_parameter_block* block) {
  if (!firmware_vendor_is_apple()) return;
  record_device_properties(block);
  // apple_set_os exists on 64-bit firmware only.
  if (firmware_is_64bit) announce_os_to_apple_firmware();
}
