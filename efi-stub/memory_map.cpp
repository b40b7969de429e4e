// Memory services, exit from boot services and the legacy memory map.
#include "efi-stub/memory_map.h"

#include "checked_arithmetic.h"
#include "confidential/unaccepted_memory.h"
#include "efi-stub/firmware_calls.h"
#include "efi-stub/pci_devices.h"
#include "efi-stub/stub_options.h"
#include "efi-stub/stub_state.h"
#include "efi-stub/unaccepted_table.h"
#include "loader/efi_tables.h"
#include "loader/lib/memory.h"
#include "loader/soft_reserved.h"
#include "physical_memory.h"

namespace {

constexpr u64 page_mask = EFI_PAGE_SIZE - 1;
// Descriptors that allocations after the pre-exit map can add by splitting
// free ranges: the extension record, the published map and the table
// entry, two each, and a margin.
constexpr u32 later_allocation_splits = 8;

// Rounds up: 4096 bytes take one page, 4097 take two.
u64 pages_for(u64 bytes) { return (bytes + page_mask) / EFI_PAGE_SIZE; }

// Loader and boot-services memory count as ordinary RAM because the result describes memory after
// boot services have ended.
u32 legacy_range_type(const EFI_MEMORY_DESCRIPTOR& d) {
  switch (d.Type) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
      return (d.Attribute & EFI_MEMORY_SP) && honours_soft_reserved_memory() ? range_soft_reserved
                                                                             : AddressRangeMemory;
    case EfiUnusableMemory:
      return AddressRangeUnusable;
    case EfiACPIReclaimMemory:
      return AddressRangeACPI;
    case EfiACPIMemoryNVS:
      return AddressRangeNVS;
    case EfiPersistentMemory:
      return AddressRangePersistentMemory;
    // Reported as plain RAM; that the range is still unaccepted is kept apart, through
    // record_unaccepted_range during the conversion.
    case EfiUnacceptedMemoryType:
      return AddressRangeMemory;
    default:  // reserved, runtime services, MMIO, port space, PAL code
      return AddressRangeReserved;
  }
}

// GetMemoryMap into map's own buffer, the room reset to all of it.
EFI_STATUS read_map_into(firmware_memory_map* m, u64 address) {
  // map_bytes is both the room offered and the size returned. Without this reset the second read
  // in exit_boot_services_with_retry would offer only the first map's size and could fail on a map
  // that has grown.
  m->map_bytes = m->buffer_bytes;
  return efi_get_memory_map(&m->map_bytes, address + firmware_memory_map_descriptors,
                            &m->memory_map_key, &m->descriptor_size, &m->descriptor_version);
}

}  // namespace

u64 lookup_system_config_table(const EFI_GUID& guid) {
  const u64 table = read_system_table([](auto* t) { return t->ConfigurationTable; });
  const u32 count = u32(read_system_table([](auto* t) { return t->NumberOfTableEntries; }));
  return efi_config_table_lookup(table, count, firmware_is_64bit != 0, guid);
}

EFI_STATUS allocate_pages_below(u64 bytes, u64* address, u64 limit) {
  const u64 width_limit = firmware_uintn_max();
  const u64 top = limit < width_limit ? limit : width_limit;
  u64 max_address = ((top + 1) & ~page_mask) - 1;
  const EFI_STATUS status =
      efi_allocate_pages(AllocateMaxAddress, EfiLoaderData, pages_for(bytes), &max_address);
  if (!efi_error(status)) *address = max_address;
  return status;
}

void free_pages_range(u64 bytes, u64 address) {
  if (bytes == 0) return;
  efi_free_pages(address, pages_for(bytes));
}

EFI_STATUS fetch_memory_map_copy(u64* out, bool publish) {
  u64 size = 0;
  u64 key;
  u64 descriptor_size;
  u32 version;
  // A size of 0 cannot hold a map, so the too-small status is the expected answer and delivers the
  // needed size; any other answer, success included, counts as an error.
  if (efi_get_memory_map(&size, 0, &key, &descriptor_size, &version) != EFI_BUFFER_TOO_SMALL)
    return EFI_LOAD_ERROR;
  // The size was probed before the allocation and the table installation below, both of which can
  // add descriptors; the slack leaves room for them.
  const u64 usable = size + memory_map_slack_descriptors * descriptor_size;
  u64 buffer = 0;
  EFI_STATUS status = efi_allocate_pool(publish ? EfiACPIReclaimMemory : EfiLoaderData,
                                        usable + firmware_memory_map_descriptors, &buffer);
  if (efi_error(status)) return status;
  if (publish) {
    // Installed before the map is read, since installing can change the map and would make a key
    // read earlier stale.
    status = efi_install_configuration_table(&firmware_memory_map_guid, buffer);
    if (efi_error(status)) {
      efi_free_pool(buffer);
      return status;
    }
  }
  auto* m = phys_to_pointer<firmware_memory_map>(buffer);
  m->buffer_bytes = usable;
  status = read_map_into(m, buffer);
  if (efi_error(status)) {
    // Installing a null table removes the entry, so no configuration table is left pointing at
    // freed memory.
    if (publish) efi_install_configuration_table(&firmware_memory_map_guid, 0);
    efi_free_pool(buffer);
    return status;
  }
  *out = buffer;
  return EFI_SUCCESS;
}

EFI_STATUS exit_boot_services_with_retry(u64 image_handle, exit_boot_context* context,
                                         exit_boot_callback callback, bool* exit_called) {
  *exit_called = false;
  if (stub_data.option_disable_early_pci_dma) disable_pci_bus_mastering();
  u64 map = 0;
  EFI_STATUS status = fetch_memory_map_copy(&map, true);
  if (efi_error(status)) return status;
  status = callback(map, context);
  if (status != EFI_SUCCESS) return status;
  auto* m = phys_to_pointer<firmware_memory_map>(map);
  *exit_called = true;
  status = efi_exit_boot_services(image_handle, m->memory_map_key);
  if (status != EFI_INVALID_PARAMETER) return status;
  // The key was stale: the map changed since it was read. One more try.
  status = read_map_into(m, map);
  if (efi_error(status)) return status;
  status = callback(map, context);
  if (status != EFI_SUCCESS) return status;
  return efi_exit_boot_services(image_handle, m->memory_map_key);
}

EFI_STATUS record_memory_map_in_boot_block(u64 map, exit_boot_context* context) {
  const auto* m = phys_to_pointer<const firmware_memory_map>(map);
  auto* h = phys_to_pointer<firmware_handoff>(context->handoff);
  // Address of the first descriptor, past the head of firmware_memory_map. It is stored as two
  // 32-bit halves, which convert_memory_map_to_legacy joins again.
  const u64 descriptors = map + firmware_memory_map_descriptors;
  h->loader_signature = firmware_is_64bit ? handoff_signature_64 : handoff_signature_32;
  h->system_table_low = u32(firmware_system_table);
  h->system_table_high = u32(firmware_system_table >> 32);
  h->descriptor_size = u32(m->descriptor_size);
  h->descriptor_version = m->descriptor_version;
  h->memory_map_low = u32(descriptors);
  h->memory_map_high = u32(descriptors >> 32);
  h->memory_map_bytes = u32(m->map_bytes);
  return EFI_SUCCESS;
}

EFI_STATUS convert_memory_map_to_legacy(boot_parameter_block* block, u64 extension,
                                        u64 capacity) {
  const firmware_handoff& h = block->firmware_handoff;
  const u64 map = u64{h.memory_map_high} << 32 | h.memory_map_low;
  const u32 count = h.descriptor_size ? h.memory_map_bytes / h.descriptor_size : 0;
  auto* record = phys_to_pointer<memory_map_extension>(extension);
  const u64 extension_room = capacity >= sizeof(memory_map_extension)
                                 ? (capacity - sizeof(memory_map_extension)) / legacy_entry_bytes
                                 : 0;
  const u64 room = legacy_map_capacity + (extension ? extension_room : 0);
  EFI_STATUS status = EFI_SUCCESS;
  u64 written = 0;
  memory_map_entry* previous = nullptr;
  block->e801_memory_kib = uefi_e801_memory_kib;
  for (u32 i = 0; i < count; ++i) {
    const auto& d = *phys_to_pointer<const EFI_MEMORY_DESCRIPTOR>(map + u64{i} * h.descriptor_size);
    if (d.Type > EfiUnacceptedMemoryType) continue;
    // A descriptor whose size or end does not fit in 64 bits describes no
    // memory, as for the placement: no entry wraps past the top.
    u64 length = 0;
    u64 end = 0;
    if (!checked_multiply(d.NumberOfPages, EFI_PAGE_SIZE, &length) ||
        !checked_add(d.PhysicalStart, length, &end))
      continue;
    // Unaccepted memory is recorded whatever the legacy map can hold: the
    // kernel must not touch it unmarked.
    if (d.Type == EfiUnacceptedMemoryType)
      record_unaccepted_range(d.PhysicalStart, end);
    if (status == EFI_BUFFER_TOO_SMALL) continue;
    const u32 type = legacy_range_type(d);
    u64 previous_end = 0;
    if (previous && previous->range_type == type &&
        checked_add(previous->base_address, previous->length, &previous_end) &&
        previous_end == d.PhysicalStart) {
      previous->length += length;
      continue;
    }
    if (written == room) {
      // Boot services are gone: keep what fits (the published map is
      // whole) and go on; later descriptors only have their unaccepted
      // memory recorded.
      status = EFI_BUFFER_TOO_SMALL;
      continue;
    }
    memory_map_entry* entry = written < legacy_map_capacity
                                  ? &block->legacy_memory_map[written]
                                  : &record->extra_entries[written - legacy_map_capacity];
    *entry = {d.PhysicalStart, length, type};
    previous = entry;
    ++written;
  }
  if (written > legacy_map_capacity) {
    record->record = {0, extra_type_memory_map_extension,
                      u32((written - legacy_map_capacity) * legacy_entry_bytes)};
    // A loader's chain without an end within the bound leaves the extension
    // unlinked: the block keeps the entries that fit in it, as on overflow.
    if (!append_extra_data_record(block, extension)) status = EFI_BUFFER_TOO_SMALL;
    written = legacy_map_capacity;
  }
  block->legacy_map_count = u8(written);
  return status;
}

EFI_STATUS exit_boot(u64 image_handle, boot_parameter_block* block, bool* boot_services_gone) {
  *boot_services_gone = false;
  u64 pre_exit = 0;
  EFI_STATUS status = fetch_memory_map_copy(&pre_exit, false);
  if (efi_error(status)) return status;
  const auto* m = phys_to_pointer<const firmware_memory_map>(pre_exit);
  const u32 n = m->descriptor_size ? u32(m->map_bytes / m->descriptor_size) : 0;

  // Room for every entry the final map can need past the block's 128: the
  // final map has at most the descriptors of its own size probe plus 32,
  // and the probe sees the splits of the allocations made from here on.
  const u64 most_entries = u64{n} + memory_map_slack_descriptors + later_allocation_splits;
  u64 extension = 0;
  u64 capacity = 0;
  // With n = 100 the estimate is 100 + 32 + 8 = 140, so the extension gets room for 12 entries. It
  // must be allocated now, because the pool cannot be used once ExitBootServices has been called.
  if (most_entries > legacy_map_capacity) {
    capacity = (most_entries - legacy_map_capacity) * legacy_entry_bytes +
               sizeof(memory_map_extension);
    status = efi_allocate_pool(EfiLoaderData, capacity, &extension);
    if (efi_error(status)) {
      efi_free_pool(pre_exit);
      return status;
    }
  }
  status = install_unaccepted_memory_table(n, pre_exit);
  efi_free_pool(pre_exit);
  if (efi_error(status)) return status;

  exit_boot_context context{pointer_to_phys(block), pointer_to_phys(&block->firmware_handoff)};
  status = exit_boot_services_with_retry(image_handle, &context, record_memory_map_in_boot_block,
                                         boot_services_gone);
  if (efi_error(status)) return status;
  // No firmware service from here on.
  convert_memory_map_to_legacy(block, extension, capacity);
  // The conversion's status is not passed on: with boot services gone there is no way back, and
  // the boot goes on with the entries that fit.
  return EFI_SUCCESS;
}
