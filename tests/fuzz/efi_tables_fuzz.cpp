// The UEFI-table routines over a fuzzed hand-off: the firmware signature,
// the system table (64- or 32-bit layout) with its configuration-table
// array, and the extra-data chain whose first type-4 record may name another
// array. The firmware's own tables are consistent (the entry count is the
// array's), everything a boot loader writes is fuzzed: records of any length
// (each allocated to its exact size), their addresses. Properties: with the
// firmware's own system table, the array is the one the first type-4 record
// decides; a found table is the VendorTable of an entry with the wanted GUID.
#include <cstring>
#include <vector>

#include "boot_parameter_block.h"
#include "fuzz/fuzz_block.h"
#include "fuzz/fuzz_memory.h"
#include "loader/efi_tables.h"
#include "physical_memory.h"

namespace {

constexpr EFI_GUID guids[] = {
    make_efi_guid(0x8868e871, 0xe4f1, 0x11d3, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81),
    make_efi_guid(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3c, 0xc1, 0x4d),
    make_efi_guid(0x11223344, 0x5566, 0x7788, 1, 2, 3, 4, 5, 6, 7, 8),
};

// An array of count entries at the firmware's width; its VendorTables go to tables.
template <typename Entry>
u64 place_array(fuzz_input& in, u32 count, std::vector<u64>* tables) {
  std::vector<Entry> entries(count);
  for (Entry& e : entries) {
    const u8 g = in.take<u8>();
    EFI_GUID guid = guids[g % 3];
    if (g >= 0xf0) guid = {in.take<u64>(), in.take<u64>()};
    std::memcpy(e.VendorGuid, &guid, sizeof(guid));
    e.VendorTable = in.take<decltype(e.VendorTable)>();
    tables->push_back(e.VendorTable);
  }
  return fuzz_memory_place(entries.data(), entries.size() * sizeof(Entry));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  fuzz_input in{data, size};
  const u8 control = in.take<u8>();
  const u32 count = in.take<u8>() % 9;

  fuzz_memory_reset();
  // A wild table address may lie just below 1 MiB; memory goes on there.
  fuzz_memory_open_window_end();
  boot_parameter_block& block = fuzz_block();

  constexpr u32 signatures[] = {handoff_signature_64, handoff_signature_32, 0};
  block.firmware_handoff.loader_signature = control % 4 < 3 ? signatures[control % 4] : in.take<u32>();
  const bool wide = block.firmware_handoff.loader_signature == handoff_signature_64;

  std::vector<u64> tables;
  u64 array = 0, second_array = 0;
  u64 system_table = 0;
  if (wide) {
    array = place_array<efi_config_table_64>(in, count, &tables);
    second_array = place_array<efi_config_table_64>(in, count, &tables);
    efi_system_table_64 st{};
    st.NumberOfTableEntries = count | (u64{in.take<u32>()} << 32);  // only the low half counts
    st.ConfigurationTable = array;
    system_table = fuzz_memory_place(&st, sizeof(st));
  } else {
    array = place_array<efi_config_table_32>(in, count, &tables);
    efi_system_table_32 st{};
    st.NumberOfTableEntries = count;
    // A 32-bit firmware's tables lie below 4 GiB: this one in the first MiB.
    const u64 low_array = 0x40000;
    std::memcpy(low_memory_window() + low_array, fuzz_memory_pointer(array), count * sizeof(efi_config_table_32));
    array = low_array;
    st.ConfigurationTable = static_cast<u32>(array);
    system_table = 0x50000;
    std::memcpy(low_memory_window() + system_table, &st, sizeof(st));
  }
  const bool real_system_table = !(control & 0x10);
  if (!real_system_table) system_table = (control & 0x20) ? in.take<u64>() : 0;
  fuzz_block_system_table(block, system_table);

  // The boot loader's records; a type-4 one long enough to hold its address
  // names the second array, none, or whatever its bytes say.
  std::vector<u64> records;
  block.header_copy.extra_data_head = fuzz_extra_data_chain(in, 8, &records);
  for (u64 r : records) {
    auto* record = reinterpret_cast<firmware_tables_record*>(fuzz_memory_pointer(r));
    if (record->record.record_type != extra_type_firmware_tables || !record_body_covers<firmware_tables_record>(record->record))
      continue;
    const u8 choice = static_cast<u8>(record->config_table_address);
    if (choice % 3 == 0) record->config_table_address = second_array;
    if (choice % 3 == 1) record->config_table_address = 0;
  }

  efi_firmware_type(&block);
  u64 found_array = 0x5a5a;
  u32 found_count = 0x5a5a;
  const int r = locate_config_table_array(&block, &found_array, &found_count);
  FUZZ_ASSERT(r == 0 || r == -22);
  if (r != 0) {
    FUZZ_ASSERT(found_array == 0x5a5a && found_count == 0x5a5a);
    return 0;
  }
  if (real_system_table) {
    FUZZ_ASSERT(found_count == count);
    // On 64-bit firmware the first type-4 record decides: its address when
    // it holds one, else the system table's array.
    u64 expected = array;
    for (u64 r : records) {
      const auto* record = reinterpret_cast<const firmware_tables_record*>(fuzz_memory_pointer(r));
      if (!wide || record->record.record_type != extra_type_firmware_tables) continue;
      if (record_body_covers<firmware_tables_record>(record->record) && record->config_table_address != 0)
        expected = record->config_table_address;
      break;
    }
    FUZZ_ASSERT(found_array == expected);
  }
  // A wild array address reads zeros: no GUID matches there.
  for (const EFI_GUID& wanted : guids) {
    const u64 table = efi_find_config_table(&block, found_array, found_count > 8 ? 8 : found_count, wanted);
    if (table == 0) continue;
    bool listed = false;
    for (u64 t : tables) listed |= t == table || static_cast<u32>(t) == table;
    FUZZ_ASSERT(listed);
  }
  return 0;
}
