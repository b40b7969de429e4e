// SMBIOS lookups: the protocol route, the 2.x entry point and its table
// walk, and string numbers.
#include "efi-stub/smbios.h"

#include "checked_arithmetic.h"
#include "efi-stub/firmware_calls.h"
#include "efi-stub/memory_map.h"
#include "loader/lib/memory.h"
#include "physical_memory.h"
#include "smbios_records.h"
#include "efi_protocol/smbios.h"

namespace {

// The sum is kept modulo 256; an SMBIOS checksum byte is chosen to make it 0.
u8 byte_sum(const u8* bytes, u64 count) {
  u8 sum = 0;
  for (u64 i = 0; i < count; ++i) sum = u8(sum + bytes[i]);
  return sum;
}

// The address of the NUL ending the string at p, or 0 when none lies
// before end.
u64 string_end(u64 p, u64 end) {
  for (; p < end; ++p)
    if (*phys_to_pointer<const u8>(p) == 0) return p;
  return 0;
}

}  // namespace

u64 find_smbios_record(u8 type) {
  u64 protocol = 0;
  if (efi_error(efi_locate_protocol(&EFI_SMBIOS_PROTOCOL_GUID, &protocol)) || protocol == 0)
    return 0;
  // This reserved handle asks GetNext to start at the first structure; the filter then limits the
  // search to the wanted type.
  u16 handle = SMBIOS_HANDLE_PI_RESERVED;
  u8 filter = type;
  // Starts at 0 so that the upper half is clear if the firmware writes only a 32-bit pointer.
  u64 record = 0;
  const EFI_STATUS status = call_protocol<EFI_SMBIOS_PROTOCOL_X64, EFI_SMBIOS_PROTOCOL_IA32>(
      protocol, [](auto* p) { return p->GetNext; }, protocol, &handle, &filter, &record, u64{0});
  if (efi_error(status)) return 0;
  return record;
}

bool smbios_entry_point_table(u64 entry_point, u64* table, u64* table_end) {
  const auto* eps = phys_to_pointer<const smbios_entry_point>(entry_point);
  const auto* bytes = phys_to_pointer<const u8>(entry_point);
  if (bytes_differ(eps->anchor, "_SM_", 4) != 0) return false;
  if (bytes_differ(eps->intermediate_anchor, "_DMI_", 5) != 0) return false;
  // Two sums are checked: this one over the length the entry point states, the next over the part
  // that starts at "_DMI_".
  if (byte_sum(bytes, eps->entry_point_length) != 0) return false;
  if (byte_sum(bytes + offsetof(smbios_entry_point, intermediate_anchor),
               smbios_intermediate_bytes) != 0)
    return false;
  *table = eps->table_address;
  *table_end = u64{eps->table_address} + eps->table_length;
  return true;
}

u64 smbios_table_find(u64 table, u64 table_end, u8 type) {
  u64 p = table;
  // Each step moves on by at least the two NULs of a string set.
  while (p < table_end && table_end - p >= sizeof(smbios_structure_header)) {
    const auto* header = phys_to_pointer<const smbios_structure_header>(p);
    // Tested before the end marker, so a search for type 127 itself finds it.
    if (header->type == type) return p;
    if (header->type == smbios_type_end_of_table) return 0;
    p += header->length;
    // Looks for the double NUL that closes the strings. A structure at 0 with length 0x18 and
    // strings "A" and "B" has it at 0x1b, so the next structure starts at 0x1d. If none is found,
    // p ends up at or past table_end and the outer loop stops.
    while (p < table_end && table_end - p >= 2 &&
           !(phys_to_pointer<const u8>(p)[0] == 0 && phys_to_pointer<const u8>(p)[1] == 0))
      ++p;
    p += 2;
  }
  return 0;
}

// String numbers start at 1 and the strings follow the formatted part back to back, so string n is
// reached by stepping over n - 1 NULs. The result points into the table itself and is not a copy.
u64 smbios_string_by_index(u64 structure, u64 number_byte, u64 end) {
  if (structure == 0 || structure >= end || end - structure < sizeof(smbios_structure_header))
    return 0;
  const u8 length = phys_to_pointer<const smbios_structure_header>(structure)->length;
  const u64 strings = structure + length;
  // The number byte belongs to the formatted part, which lies before end.
  if (number_byte < structure + sizeof(smbios_structure_header) || number_byte >= strings ||
      strings > end)
    return 0;
  const u8 number = *phys_to_pointer<const u8>(number_byte);
  if (number == 0) return 0;
  u64 p = strings;
  for (u8 n = 1; n < number; ++n) {
    const u64 nul = string_end(p, end);
    // An empty string is the set's end: fewer strings than the number.
    if (nul == 0 || nul == p) return 0;
    p = nul + 1;
  }
  // Checks the wanted string too: the caller may read up to its NUL without passing end.
  const u64 nul = string_end(p, end);
  if (nul == 0 || nul == p) return 0;
  return p;
}

u64 smbios_product_name() {
  u64 end = 0;
  u64 record = find_smbios_record(smbios_type_system_information);
  // Once the protocol delivers a record, its answer is final: a record without a product name does
  // not lead to the 2.x route.
  if (record) {
    // Saturates so that a record near the top of the address space does not get an end below its
    // start.
    end = saturated_add(record, smbios_structure_span_limit);
  } else {
    const u64 entry_point = lookup_system_config_table(SMBIOS_TABLE_GUID);
    u64 table = 0;
    if (entry_point == 0 || !smbios_entry_point_table(entry_point, &table, &end)) return 0;
    record = smbios_table_find(table, end, smbios_type_system_information);
    if (record == 0) return 0;
  }
  return smbios_system_product(record, end);
}

u64 smbios_system_product(u64 record, u64 end) {
  // The range check comes first, because the length byte may be read only when the record lies
  // before end.
  if (record >= end || end - record < sizeof(smbios_system_information) ||
      phys_to_pointer<const smbios_structure_header>(record)->length <
          sizeof(smbios_system_information))
    return 0;
  return smbios_string_by_index(record, record + offsetof(smbios_system_information, product_name),
                                end);
}
