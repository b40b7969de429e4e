// The SMBIOS readers over fuzzed firmware bytes: the 2.x entry point's
// checks, the structure walk of a table and the system-information product
// name. The entry point is allocated to the length it states (at least its
// 31 bytes), the table to exactly its length, so a read past either is an
// ASan finding. Properties: a found structure's header lies wholly inside
// the table; a product name lies inside the structure's string set, before
// the table's end, and is a non-empty NUL-terminated string there.
#include <cstring>
#include <vector>

#include "efi-stub/smbios.h"
#include "fuzz/fuzz_memory.h"
#include "physical_memory.h"
#include "smbios_records.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  fuzz_input in{data, size};
  const u8 control = in.take<u8>();
  fuzz_memory_reset();

  // The entry point: its 31 bytes, longer when its length byte says so.
  std::vector<u8> eps = in.take_bytes(sizeof(smbios_entry_point));
  eps.resize(sizeof(smbios_entry_point));
  const u8 stated = eps[offsetof(smbios_entry_point, entry_point_length)];
  if (stated > eps.size()) {
    std::vector<u8> more = in.take_bytes(stated - eps.size());
    eps.insert(eps.end(), more.begin(), more.end());
    eps.resize(stated);
  }
  const u64 eps_at = fuzz_memory_place(eps.data(), eps.size());
  u64 stated_table = 0, stated_end = 0;
  if (smbios_entry_point_table(eps_at, &stated_table, &stated_end)) {
    const auto* e = reinterpret_cast<const smbios_entry_point*>(eps.data());
    FUZZ_ASSERT(stated_table == e->table_address);
    FUZZ_ASSERT(stated_end == stated_table + e->table_length);
  }

  // The table: the rest of the input, at its exact length.
  const std::vector<u8> table = in.rest();
  const u64 at = fuzz_memory_place(table.data(), table.size());
  const u64 end = at + table.size();
  const u8 type = control & 1 ? smbios_type_system_information : u8(control >> 1);
  const u64 found = smbios_table_find(at, end, type);
  if (found) {
    FUZZ_ASSERT(found >= at && end - found >= sizeof(smbios_structure_header));
    FUZZ_ASSERT(*fuzz_memory_pointer(found) == type);
    const u64 product = smbios_system_product(found, end);
    if (product) {
      const u8 length = fuzz_memory_pointer(found)[1];
      FUZZ_ASSERT(length >= sizeof(smbios_system_information));
      FUZZ_ASSERT(product >= found + length && product < end);
      const u64 bytes = strnlen(reinterpret_cast<const char*>(fuzz_memory_pointer(product)),
                                end - product);
      FUZZ_ASSERT(bytes > 0 && product + bytes < end);
    }
  }
  return 0;
}
