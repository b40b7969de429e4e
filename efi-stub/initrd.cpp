// obtain_initrd: the resident loader's LoadFile2 first, the load options'
// "initrd=" files second; the result is measured and published as a
// configuration table.
#include "efi-stub/initrd.h"

#include "efi-stub/console.h"
#include "efi-stub/firmware_calls.h"
#include "efi-stub/memory_map.h"
#include "efi-stub/stub_options.h"
#include "efi-stub/stub_standins.h"
#include "efi_memory_descriptor.h"
#include "physical_memory.h"

constinit const vendor_media_device_path initrd_media_device_path = {
    {device_path_type_media, device_path_media_vendor,
     u16(sizeof(efi_device_path_node) + sizeof(EFI_GUID))},
    TESSO_EFI_INITRD_MEDIA_GUID,
    {device_path_type_end, device_path_end_entire, u16(sizeof(efi_device_path_node))},
};

namespace {

constexpr char16_t initrd_option[] = u"initrd=";
constexpr u64 initrd_option_bytes = sizeof initrd_option - sizeof(char16_t);

// Where the initial RAM disk came from.
enum class initrd_route { loader, files, none };

// LocateDevicePath(protocol, &path, &handle): path moves on to the node
// after the part that matched.
EFI_STATUS locate_device_path(const EFI_GUID* protocol, u64* path, u64* handle) {
  *handle = 0;
  return call_boot_service([](auto* bs) { return bs->LocateDevicePath; }, protocol, path, handle);
}

// The loader route. *absent is set when the lookups answer EFI_NOT_FOUND
// (no loader); every other failure, the allocation's whatever its status,
// fails.
EFI_STATUS load_from_loader(u64* address, u64* bytes, u64 hard_limit, bool* absent) {
  u64 path = pointer_to_phys(&initrd_media_device_path);
  u64 handle = 0;
  EFI_STATUS status = locate_device_path(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
  u64 load_file2 = 0;
  if (!efi_error(status))
    status = efi_handle_protocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &load_file2);
  if (efi_error(status)) {
    *absent = status == EFI_NOT_FOUND;
    return status;
  }

  auto load_file = [&](u64* size, u64 buffer) {
    return call_protocol<EFI_LOAD_FILE2_PROTOCOL_X64, EFI_LOAD_FILE2_PROTOCOL_IA32>(
        load_file2, [](auto* p) { return p->LoadFile; }, load_file2, path, u64{0}, size,
        buffer);
  };
  u64 size = 0;
  status = load_file(&size, 0);
  // Only "too small" with a size says there is something to load.
  if (status != EFI_BUFFER_TOO_SMALL || size == 0) return EFI_LOAD_ERROR;
  u64 buffer = 0;
  status = allocate_pages_below(size, &buffer, hard_limit);
  if (efi_error(status)) return status;
  u64 loaded = size;
  status = load_file(&loaded, buffer);
  if (efi_error(status) || loaded > size) {
    free_pages_range(size, buffer);
    return EFI_LOAD_ERROR;
  }
  *address = buffer;
  *bytes = size;
  stub_log_message(STUB_LOG_INFO "Loaded initrd from TESSO_EFI_INITRD_MEDIA_GUID device path\n");
  return EFI_SUCCESS;
}

EFI_STATUS publish(u64 address, u64 bytes, u64* out_table) {
  if (bytes != 0 &&
      !efi_error(measure_tagged_event_data(address, bytes, measurement_initrd)))
    stub_log_message(STUB_LOG_INFO "Measured initrd data into PCR 9\n");
  u64 table = 0;
  EFI_STATUS status = efi_allocate_pool(EfiLoaderData, sizeof(initrd_table), &table);
  if (efi_error(status)) {
    free_pages_range(bytes, address);
    return status;
  }
  auto* record = phys_to_pointer<initrd_table>(table);
  record->initrd_base = address;
  record->initrd_bytes = bytes;
  status = efi_install_configuration_table(&TESSO_EFI_INITRD_MEDIA_GUID, table);
  if (efi_error(status)) {
    efi_free_pool(table);
    free_pages_range(bytes, address);
    return status;
  }
  if (out_table) *out_table = table;
  return EFI_SUCCESS;
}

EFI_STATUS failed(EFI_STATUS status) {
  stub_log_message(STUB_LOG_ERROR "ERROR: Failed to load initrd: 0x%lx\n",
                   static_cast<unsigned long>(status));
  return status;
}

}  // namespace

EFI_STATUS obtain_initrd(u64 loaded_image, u64 soft_limit, u64 hard_limit, u64* out_table) {
  if (option_noinitrd) return EFI_SUCCESS;
  u64 address = 0;
  u64 bytes = 0;
  bool absent = false;
  EFI_STATUS status = load_from_loader(&address, &bytes, hard_limit, &absent);
  if (absent) {
    if (loaded_image == 0) return EFI_SUCCESS;
    status = load_files_from_option(loaded_image, initrd_option, initrd_option_bytes, soft_limit,
                                    hard_limit, &address, &bytes);
    if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY) return EFI_SUCCESS;
    if (efi_error(status)) return failed(status);
    stub_log_message(STUB_LOG_INFO "Loaded initrd from command line option\n");
  } else if (efi_error(status)) {
    return failed(status);
  }
  status = publish(address, bytes, out_table);
  if (efi_error(status)) return failed(status);
  return EFI_SUCCESS;
}

EFI_STATUS load_files_from_option(u64, const char16_t*, u64, u64, u64, u64* out_address,
                                  u64* out_size) {
  if (!out_address || !out_size) return EFI_INVALID_PARAMETER;
  // No file reading yet: nothing named.
  *out_address = 0;
  *out_size = 0;
  return EFI_NOT_READY;
}

void record_initrd_in_block(boot_parameter_block* block, const initrd_table& table) {
  if (table.initrd_bytes == 0) return;
  block->header_copy.initrd_address = u32(table.initrd_base);
  block->initrd_address_high = u32(table.initrd_base >> 32);
  block->header_copy.initrd_length = u32(table.initrd_bytes);
  block->initrd_length_high = u32(table.initrd_bytes >> 32);
}
