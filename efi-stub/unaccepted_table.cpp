// The unaccepted-memory table installed by the EFI stub.
#include "efi-stub/unaccepted_table.h"

#include "checked_arithmetic.h"
#include "confidential/confidential_state.h"
#include "confidential/unaccepted_memory.h"
#include "efi-stub/console.h"
#include "efi-stub/firmware_calls.h"
#include "efi-stub/memory_map.h"
#include "efi_memory_descriptor.h"
#include "loader/lib/memory.h"
#include "physical_memory.h"
#include "unaccepted_memory_table.h"

namespace {

// The bitmap arithmetic for the tables made here: 2 MiB units, eight to a
// bitmap byte.
constexpr u64 unit_mask = u64{unaccepted_table_default_unit} - 1;
constexpr u64 bytes_per_bitmap_byte = u64{unaccepted_table_default_unit} * 8;
// One bit covers 2 MiB, so a byte covers 16 MiB, or 1 << 24; the assertion ties the shift to the
// unit.
constexpr unsigned bitmap_byte_shift = 24;
static_assert(u64{1} << bitmap_byte_shift == bytes_per_bitmap_byte);

}  // namespace

EFI_STATUS install_unaccepted_memory_table(u32 descriptors, u64 pre_exit_map) {
  confidential_zeroed.unaccepted_memory_table_address =
      lookup_system_config_table(unaccepted_memory_table_guid);
  if (confidential_zeroed.unaccepted_memory_table_address) {
    const auto* found =
        phys_to_pointer<const unaccepted_memory_table>(confidential_zeroed.unaccepted_memory_table_address);
    if (found->table_version != unaccepted_table_version) {
      stub_log_message(STUB_LOG_ERROR "ERROR: Unknown version of unaccepted memory table\n");
      return EFI_UNSUPPORTED;
    }
    // A unit the kernel's and the loader's bitmap arithmetic cannot use
    // would strike only after the exit from boot services: refused here.
    if (!unaccepted_table_unit_valid(found->unit_bytes)) {
      stub_log_message(STUB_LOG_ERROR "ERROR: Bad unit size in unaccepted memory table\n");
      return EFI_UNSUPPORTED;
    }
    return EFI_SUCCESS;
  }

  const auto* m = phys_to_pointer<const firmware_memory_map>(pre_exit_map);
  const u64 first = pre_exit_map + firmware_memory_map_descriptors;
  u64 lo = ~u64{0};
  u64 hi = 0;
  for (u32 i = 0; i < descriptors; ++i) {
    const auto& d =
        *phys_to_pointer<const EFI_MEMORY_DESCRIPTOR>(first + u64{i} * m->descriptor_size);
    if (d.Type != EfiUnacceptedMemoryType) continue;
    // A size or end past 2^64 describes no memory, as in the legacy map.
    u64 end = 0;
    if (!checked_table_end(d.PhysicalStart, d.NumberOfPages, EFI_PAGE_SIZE, &end)) continue;
    if (d.PhysicalStart < lo) lo = d.PhysicalStart;
    if (end > hi) hi = end;
  }
  if (lo == ~u64{0}) return EFI_SUCCESS;  // no unaccepted memory: no table

  const u64 base = lo & ~unit_mask;
  const u64 bitmap_bytes = (((hi - 1) | unit_mask) - base + bytes_per_bitmap_byte) >>
                           bitmap_byte_shift;
  EFI_STATUS status = efi_allocate_pool(EfiACPIReclaimMemory, unaccepted_table_bitmap_offset + bitmap_bytes,
                                        &confidential_zeroed.unaccepted_memory_table_address);
  if (efi_error(status)) {
    confidential_zeroed.unaccepted_memory_table_address = 0;
    stub_log_message(STUB_LOG_ERROR "ERROR: Failed to allocate unaccepted memory config table\n");
    return status;
  }
  auto* table = phys_to_pointer<unaccepted_memory_table>(confidential_zeroed.unaccepted_memory_table_address);
  table->table_version = unaccepted_table_version;
  table->unit_bytes = unaccepted_table_default_unit;
  table->base_address = base;
  table->bitmap_bytes = bitmap_bytes;
  fill_bytes(phys_to_pointer<u8>(confidential_zeroed.unaccepted_memory_table_address +
                                 unaccepted_table_bitmap_offset),
             0, bitmap_bytes);

  status = efi_install_configuration_table(&unaccepted_memory_table_guid,
                                           confidential_zeroed.unaccepted_memory_table_address);
  if (efi_error(status)) {
    efi_free_pool(confidential_zeroed.unaccepted_memory_table_address);
    // The freed table must not be marked later.
    confidential_zeroed.unaccepted_memory_table_address = 0;
    stub_log_message(STUB_LOG_ERROR "ERROR: Failed to install unaccepted memory config table!\n");
    return status;
  }
  return EFI_SUCCESS;
}
