#include "loader/efi_tables.h"

#include "loader/lib/memory.h"
#include "loader/lib/string.h"
#include "physical_memory.h"

namespace {

// The config_table_address of the first type-4 record, 0 when that is 0 or
// the chain holds no such record within the walk limit. A first type-4
// record too short to hold the field names no array; the records after it
// are not looked at.
u64 chained_config_table_address(const boot_parameter_block* block) {
  const u64 found = walk_extra_data_chain(
      block->header_copy.extra_data_head, [](u64, const extra_data_record& record) {
        return record.record_type == extra_type_firmware_tables;
      });
  if (found == 0) return 0;
  const auto* record = phys_to_pointer<const firmware_tables_record>(found);
  return record_body_covers<firmware_tables_record>(record->record) ? record->config_table_address : 0;
}

}  // namespace

int efi_firmware_type(const boot_parameter_block* block) {
  const u32 signature = block->firmware_handoff.loader_signature;
  if (signature == handoff_signature_64) return efi_firmware_64bit;
  if (signature == handoff_signature_32) return efi_firmware_32bit;
  return efi_firmware_none;
}

u64 efi_system_table_addr(const boot_parameter_block* block) {
  return join_halves(block->firmware_handoff.system_table_low,
                     block->firmware_handoff.system_table_high);
}

int locate_config_table_array(const boot_parameter_block* block, u64* table_address,
                              u32* entry_count) {
  if (table_address == nullptr || entry_count == nullptr) return error_invalid;
  const u64 system_table = efi_system_table_addr(block);
  // Must precede the switch: both layouts are read through this address.
  if (system_table == 0) return error_invalid;

  switch (efi_firmware_type(block)) {
    case efi_firmware_64bit: {
      const auto* table = phys_to_pointer<const efi_system_table_64>(system_table);
      // Only the array address can come from the chain; the count below stays the system table's,
      // so a replacement array must hold at least that many entries.
      u64 array = chained_config_table_address(block);
      if (array == 0) array = table->ConfigurationTable;
      *table_address = array;
      *entry_count = static_cast<u32>(table->NumberOfTableEntries);
      return 0;
    }
    case efi_firmware_32bit: {
      const auto* table = phys_to_pointer<const efi_system_table_32>(system_table);
      *table_address = table->ConfigurationTable;
      *entry_count = table->NumberOfTableEntries;
      return 0;
    }
    default:
      return error_invalid;
  }
}

u64 efi_find_config_table(const boot_parameter_block* block, u64 table_address, u32 entry_count,
                          EFI_GUID wanted) {
  const int kind = efi_firmware_type(block);
  if (kind == efi_firmware_none) return 0;
  return efi_config_table_lookup(table_address, entry_count, kind == efi_firmware_64bit, wanted);
}

u64 efi_config_table_lookup(u64 table_address, u32 entry_count, bool firmware_64bit,
                            const EFI_GUID& wanted) {
  const u64 stride = firmware_64bit ? sizeof(efi_config_table_64) : sizeof(efi_config_table_32);
  for (u32 i = 0; i < entry_count; ++i) {
    const u64 entry = table_address + i * stride;
    if (firmware_64bit) {
      const auto* e = phys_to_pointer<const efi_config_table_64>(entry);
      if (bytes_differ(e->VendorGuid, &wanted, sizeof(wanted)) == 0) return e->VendorTable;
    } else {
      const auto* e = phys_to_pointer<const efi_config_table_32>(entry);
      if (bytes_differ(e->VendorGuid, &wanted, sizeof(wanted)) == 0) return e->VendorTable;
    }
  }
  return 0;
}
