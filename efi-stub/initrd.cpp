// obtain_initrd: the resident loader's LoadFile2 first, the load options'
// "initrd=" files second; the result is measured and published as a
// configuration table.
#include "efi-stub/initrd.h"

#include "efi-stub/console.h"
#include "efi-stub/firmware_calls.h"
#include "efi-stub/memory_map.h"
#include "efi-stub/stub_options.h"
#include "efi-stub/measurement.h"
#include "efi-stub/stub_state.h"
#include "efi_memory_descriptor.h"
#include "loader/lib/memory.h"
#include "loader/lib/string.h"
#include "physical_memory.h"
#include "efi_protocol/device_path_from_text.h"
#include "efi_protocol/load_file2.h"
#include "efi_protocol/loaded_image.h"
#include "efi_protocol/simple_file_system.h"

// The lengths must be exact, since device paths are matched node by node: 4 + 16 = 20 bytes for
// the vendor node with its GUID, 4 for the end node.
constinit const vendor_media_device_path initrd_media_device_path = {
    {device_path_type_media, device_path_media_vendor,
     u16(sizeof(efi_device_path_node) + sizeof(EFI_GUID))},
    TESSO_EFI_INITRD_MEDIA_GUID,
    {device_path_type_end, device_path_end_entire, u16(sizeof(efi_device_path_node))},
};

namespace {

constexpr char16_t initrd_option[] = u"initrd=";
constexpr u32 initrd_name_limit = 255;  // UTF-16 units of one file name
constexpr u64 file_info_bytes = 592;    // the fixed part and 256 units of name
constexpr u64 file_read_chunk = 1u << 20;
// Must stay a power of two: round_to_pages builds its mask from it.
constexpr u64 page_unit = 4096;
// Leaves out the terminator, which never follows the option inside the load options: 16 - 2 = 14
// bytes, or 7 units.
constexpr u64 initrd_option_bytes = sizeof initrd_option - sizeof(char16_t);


// LocateDevicePath(protocol, &path, &handle): path moves on to the node
// after the part that matched.
EFI_STATUS locate_device_path(const EFI_GUID* protocol, u64* path, u64* handle) {
  *handle = 0;
  // The handle is zeroed beforehand because handles on 32-bit firmware are 4 bytes wide, and the
  // upper half of the u64 has to read as 0.
  return call_boot_service([](auto* bs) { return bs->LocateDevicePath; }, protocol, path, handle);
}

// The loader route. *absent is set when the lookups answer EFI_NOT_FOUND
// (no loader); every other failure, the allocation's whatever its status,
// fails. *bytes is what the load gave, *allocated the probed size the pages
// were allocated for.
EFI_STATUS load_from_loader(u64* address, u64* bytes, u64* allocated, u64 hard_limit,
                            bool* absent) {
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
  // A shorter load leaves the pages' tail unwritten: only what was loaded
  // counts, and nothing loaded is no load.
  if (efi_error(status) || loaded > size || loaded == 0) {
    free_pages_range(size, buffer);
    return EFI_LOAD_ERROR;
  }
  *address = buffer;
  *bytes = loaded;
  *allocated = size;
  stub_log_message(STUB_LOG_INFO "Loaded initrd from TESSO_EFI_INITRD_MEDIA_GUID device path\n");
  return EFI_SUCCESS;
}

// The file route's firmware calls; out-variables zeroed first.
EFI_STATUS open_volume(u64 file_system, u64* root) {
  *root = 0;
  return call_protocol<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_X64, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_IA32>(
      file_system, [](auto* p) { return p->OpenVolume; }, file_system, root);
}
EFI_STATUS file_open(u64 directory, u64* file, const char16_t* name) {
  *file = 0;
  return call_protocol<EFI_FILE_PROTOCOL_X64, EFI_FILE_PROTOCOL_IA32>(
      directory, [](auto* p) { return p->Open; }, directory, file, name,
      efi_u64_by_value{EFI_FILE_MODE_READ}, efi_u64_by_value{0});
}
void file_close(u64 file) {
  call_protocol<EFI_FILE_PROTOCOL_X64, EFI_FILE_PROTOCOL_IA32>(
      file, [](auto* p) { return p->Close; }, file);
}
EFI_STATUS file_read(u64 file, u64* bytes, u64 buffer) {
  return call_protocol<EFI_FILE_PROTOCOL_X64, EFI_FILE_PROTOCOL_IA32>(
      file, [](auto* p) { return p->Read; }, file, bytes, buffer);
}
EFI_STATUS file_get_info(u64 file, u64* bytes, void* buffer) {
  return call_protocol<EFI_FILE_PROTOCOL_X64, EFI_FILE_PROTOCOL_IA32>(
      file, [](auto* p) { return p->GetInfo; }, file, &EFI_FILE_INFO_ID, bytes, buffer);
}
// ConvertTextToDevicePath returns a pointer, not a status: on 32-bit
// firmware the call layer's widening is undone.
u64 text_to_device_path(const char16_t* text) {
  const u64 answer =
      call_protocol<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_X64, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_IA32>(
          stub_data.device_path_from_text_interface, [](auto* p) { return p->ConvertTextToDevicePath; },
          text);
  return firmware_is_64bit ? answer : u64(narrow_exit_status(answer) & 0xffffffffu);
}

// 5000 becomes 8192 and 8192 stays 8192. Sums within 4095 of the u64 maximum would wrap to 0, so
// read_into_buffer rejects them first.
u64 round_to_pages(u64 bytes) { return (bytes + page_unit - 1) & ~(page_unit - 1); }

// Opens the root directory that name lives in: a device path in text form
// names its volume (the file path node after it replaces name), else the
// image's own volume. *no_file_system: the image's device has none.
EFI_STATUS open_root(u64 device_handle, char16_t* name, u64* root, bool* no_file_system) {
  // The device-path route gives way to the image's volume when the
  // protocol is missing or the path names no file system.
  if (stub_data.device_path_from_text_interface == 0) {
    u64 interface = 0;
    if (!efi_error(efi_locate_protocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &interface)))
      stub_data.device_path_from_text_interface = interface;
  }
  if (stub_data.device_path_from_text_interface != 0) {
    const u64 path = text_to_device_path(name);
    u64 remaining = path;
    u64 handle = 0;
    u64 file_system = 0;
    if (path != 0 &&
        !efi_error(locate_device_path(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &remaining, &handle)) &&
        !efi_error(efi_handle_protocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &file_system))) {
      const auto* node = phys_to_pointer<const efi_device_path_node>(remaining);
      if (node->Type != device_path_type_media || node->SubType != device_path_media_file_path) {
        stub_log_message(STUB_LOG_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n",
                         node->Type, node->SubType);
        efi_free_pool(path);
        return EFI_LOAD_ERROR;
      }
      u64 units = node->Length > sizeof *node ? (node->Length - sizeof *node) / 2 : 0;
      if (units > initrd_name_limit) units = initrd_name_limit;
      copy_bytes(name, node + 1, units * 2);
      name[units] = 0;
      efi_free_pool(path);
      const EFI_STATUS status = open_volume(file_system, root);
      if (efi_error(status)) stub_log_message(STUB_LOG_ERROR "ERROR: Failed to open volume\n");
      return status;
    }
    if (path != 0) efi_free_pool(path);
  }
  u64 file_system = 0;
  EFI_STATUS status =
      efi_handle_protocol(device_handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &file_system);
  if (efi_error(status)) {
    stub_log_message(STUB_LOG_ERROR "ERROR: Failed to handle fs_proto\n");
    *no_file_system = status == EFI_UNSUPPORTED;
    return status;
  }
  status = open_volume(file_system, root);
  if (efi_error(status)) stub_log_message(STUB_LOG_ERROR "ERROR: Failed to open volume\n");
  return status;
}

// Reads one open file to buffer + total, growing the buffer (*buffer,
// holding *total bytes) as needed. On failure the buffer is freed.
EFI_STATUS read_into_buffer(u64 file, u64 soft_limit, u64 hard_limit, u64* buffer, u64* total) {
  alignas(8) u8 info[file_info_bytes];
  u64 info_bytes = sizeof info;
  EFI_STATUS status = file_get_info(file, &info_bytes, info);
  if (efi_error(status)) {
    stub_log_message(STUB_LOG_ERROR "ERROR: Failed to get file info\n");
    free_pages_range(*total, *buffer);
    return status;
  }
  const u64 file_size = reinterpret_cast<const efi_file_info_head*>(info)->FileSize;
  const u64 new_total = *total + file_size;
  // A sum or a page rounding that wraps would skip the reallocation.
  if (new_total < *total || new_total > ~u64{0} - (page_unit - 1)) {
    stub_log_message(STUB_LOG_ERROR "ERROR: Failed to allocate memory for files\n");
    free_pages_range(*total, *buffer);
    return EFI_OUT_OF_RESOURCES;
  }
  if (round_to_pages(new_total) > round_to_pages(*total)) {
    u64 grown = 0;
    if (soft_limit < hard_limit) {
      status = allocate_pages_below(new_total, &grown, soft_limit);
      if (status == EFI_OUT_OF_RESOURCES) status = allocate_pages_below(new_total, &grown, hard_limit);
    } else {
      status = allocate_pages_below(new_total, &grown, hard_limit);
    }
    if (efi_error(status)) {
      stub_log_message(STUB_LOG_ERROR "ERROR: Failed to allocate memory for files\n");
      free_pages_range(*total, *buffer);
      return status;
    }
    if (*buffer != 0) {
      copy_bytes(phys_to_pointer<void>(grown), phys_to_pointer<const void>(*buffer), *total);
      free_pages_range(*total, *buffer);
    }
    *buffer = grown;
  }
  // A 32-bit UINTN bounds one request on 32-bit firmware.
  const u64 chunk = stub_data.option_nochunk ? firmware_uintn_max() : file_read_chunk;
  u64 left = file_size;
  u64 at = *buffer + *total;
  while (left != 0) {
    const u64 ask = left < chunk ? left : chunk;
    u64 got = ask;
    status = file_read(file, &got, at);
    // No progress, or more than asked: the count cannot be trusted.
    if (!efi_error(status) && (got == 0 || got > ask)) status = EFI_LOAD_ERROR;
    if (efi_error(status)) {
      stub_log_message(STUB_LOG_ERROR "ERROR: Failed to read file\n");
      free_pages_range(new_total, *buffer);
      return status;
    }
    left -= got;
    at += got;
  }
  *total = new_total;
  return EFI_SUCCESS;
}

// allocated: the byte count the pages at address were allocated for.
EFI_STATUS publish(u64 address, u64 bytes, u64 allocated, u64* out_table) {
  if (bytes != 0 &&
      !efi_error(measure_tagged_event_data(address, bytes, measurement_initrd)))
    stub_log_message(STUB_LOG_INFO "Measured initrd data into PCR 9\n");
  u64 table = 0;
  EFI_STATUS status = efi_allocate_pool(EfiLoaderData, sizeof(initrd_table), &table);
  if (efi_error(status)) {
    free_pages_range(allocated, address);
    return status;
  }
  auto* record = phys_to_pointer<initrd_table>(table);
  record->initrd_base = address;
  record->initrd_bytes = bytes;
  status = efi_install_configuration_table(&TESSO_EFI_INITRD_MEDIA_GUID, table);
  if (efi_error(status)) {
    efi_free_pool(table);
    free_pages_range(allocated, address);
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
  if (stub_data.option_noinitrd) return EFI_SUCCESS;
  u64 address = 0;
  u64 bytes = 0;
  u64 allocated = 0;
  bool absent = false;
  EFI_STATUS status = load_from_loader(&address, &bytes, &allocated, hard_limit, &absent);
  if (absent) {
    if (loaded_image == 0) return EFI_SUCCESS;
    status = load_files_from_option(loaded_image, initrd_option, initrd_option_bytes, soft_limit,
                                    hard_limit, &address, &bytes);
    if (efi_error(status)) return failed(status);
    if (bytes == 0) return EFI_SUCCESS;
    allocated = bytes;
    stub_log_message(STUB_LOG_INFO "Loaded initrd from command line option\n");
  } else if (efi_error(status)) {
    return failed(status);
  }
  status = publish(address, bytes, allocated, out_table);
  if (efi_error(status)) return failed(status);
  return EFI_SUCCESS;
}

EFI_STATUS load_files_from_option(u64 loaded_image, const char16_t* option, u64 option_bytes,
                                  u64 soft_limit, u64 hard_limit, u64* out_address,
                                  u64* out_size) {
  if (!out_address || !out_size) return EFI_INVALID_PARAMETER;
  auto [options, options_bytes, device_handle] = read_loaded_image_options(loaded_image);
  unwrap_load_option_descriptor(&options, &options_bytes);
  // Read by bytes: unwrapped OptionalData may start at an odd address.
  const u8* text = phys_to_pointer<const u8>(options);
  const u64 units = options != 0 && options_bytes > 1 ? options_bytes / 2 : 0;
  const u64 option_units = option_bytes / 2;

  u64 total = 0;
  u64 buffer = 0;
  u64 from = 0;
  for (;;) {
    // The next occurrence with at least one unit after it.
    u64 found = units;
    for (u64 i = from; i + option_units < units; ++i) {
      if (bytes_differ(text + 2 * i, option, option_bytes) == 0) {
        found = i;
        break;
      }
    }
    if (found == units) break;
    u64 i = found + option_units;
    while (i < units && (utf16_unit_at(text, i) == u'/' || utf16_unit_at(text, i) == u'\\')) ++i;
    char16_t name[initrd_name_limit + 1];
    u32 n = 0;
    for (; i < units && n < initrd_name_limit; ++i) {
      const char16_t unit = utf16_unit_at(text, i);
      if (unit == 0 || unit == u'\n' || unit == u' ') break;
      name[n++] = unit;
    }
    name[n] = 0;
    // After the terminator; at the end or the limit, at the first unit left.
    from = (i < units && n < initrd_name_limit) ? i + 1 : i;

    u64 root = 0;
    bool no_file_system = false;
    EFI_STATUS status = open_root(device_handle, name, &root, &no_file_system);
    if (efi_error(status)) {
      free_pages_range(total, buffer);
      // A device without a file system has no files to give: none.
      if (no_file_system) {
        *out_address = 0;
        *out_size = 0;
        return EFI_SUCCESS;
      }
      return status;
    }
    for (char16_t* c = name; *c; ++c)
      if (*c == u'/') *c = u'\\';
    u64 file = 0;
    status = file_open(root, &file, name);
    if (efi_error(status)) {
      stub_log_message(STUB_LOG_ERROR "ERROR: Failed to open file: %ls\n",
                       reinterpret_cast<const wchar_t*>(name));
      file_close(root);
      free_pages_range(total, buffer);
      return status;
    }
    status = read_into_buffer(file, soft_limit, hard_limit, &buffer, &total);
    file_close(file);
    file_close(root);
    if (efi_error(status)) return status;
  }
  *out_address = buffer;
  *out_size = total;
  return EFI_SUCCESS;
}

// Splits the 64-bit values over two 32-bit fields: a base of 0x123456000 is stored as 0x23456000
// low and 0x1 high. An empty table leaves the block's fields as they were.
void record_initrd_in_block(boot_parameter_block* block, const initrd_table& table) {
  if (table.initrd_bytes == 0) return;
  block->header_copy.initrd_address = u32(table.initrd_base);
  block->initrd_address_high = u32(table.initrd_base >> 32);
  block->header_copy.initrd_length = u32(table.initrd_bytes);
  block->initrd_length_high = u32(table.initrd_bytes >> 32);
}
