// The ACPI root pointer and the SRAT scan. Firmware tables are read in place
// through the identity map; their fields may lie at any alignment, so they are
// read byte by byte.
#include "loader/acpi.h"

#include <cstddef>

#include "boot_parameter_block.h"
#include "checked_arithmetic.h"
#include "loader/bios_data_area.h"
#include "loader/console.h"
#include "loader/lib/cmdline.h"
#include "loader/lib/string.h"
#include "loader/loader_state.h"
#include "physical_memory.h"

constinit phys_range immovable_range_table[immovable_range_capacity] = {};

namespace {

// An EBDA segment at or below this is taken as no EBDA.
constexpr u16 lowest_ebda_segment = 0x40;
constexpr u64 ebda_search_bytes = 0x400;
constexpr u64 conventional_memory_end = 0xa0000;
constexpr u64 bios_rom_search_start = 0xe0000;
constexpr u64 bios_rom_search_end = 0x100000;
constexpr u64 rsdp_search_step = 16;
constexpr u64 rsdp_checksum_bytes = 20;

constexpr u32 rsdt_entry_bytes = 4;
constexpr u32 xsdt_entry_bytes = 8;
constexpr u32 rsdt_shortest = 40;
constexpr u32 xsdt_shortest = 44;

// Value buffers of the two options; an "acpi_rsdp" value longer than its
// buffer holds (a full 64-bit number with "0x" is 18 characters) is ignored.
constexpr int acpi_value_bytes = 10;
constexpr int acpi_rsdp_value_bytes = 19;

// width is 1 to 8.
u64 read_little_endian(u64 address, u32 width) {
  const u8* bytes = phys_to_pointer<const u8>(address);
  u64 value = 0;
  for (u32 i = width; i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

u8 byte_sum(const u8* bytes, u64 count) {
  u8 sum = 0;
  for (u64 i = 0; i < count; ++i) sum = static_cast<u8>(sum + bytes[i]);
  return sum;
}

// A candidate is read only as far as the area searched goes: its 20 bytes
// (36 from revision 2) must lie inside [address, end).
bool is_rsdp(u64 address, u64 end) {
  if (!range_inside(address, rsdp_checksum_bytes, address, end - address)) return false;
  const u8* bytes = phys_to_pointer<const u8>(address);
  if (string_compare_bounded(reinterpret_cast<const char*>(bytes), "RSD PTR ", 8) != 0) return false;
  if (byte_sum(bytes, rsdp_checksum_bytes) != 0) return false;
  if (bytes[offsetof(acpi_rsdp, Revision)] > 1 &&
      (!range_inside(address, sizeof(acpi_rsdp), address, end - address) ||
       byte_sum(bytes, sizeof(acpi_rsdp)) != 0))
    return false;
  return true;
}

u64 search_rsdp(u64 start, u64 end) {
  for (u64 address = start; address < end; address += rsdp_search_step)
    if (is_rsdp(address, end)) return address;
  return 0;
}

u64 rsdp_from_uefi(const boot_parameter_block* block) {
  if (efi_system_table_addr(block) == 0)
    halt_with_error("EFI support advertised, but unable to locate system table.");
  u64 array = 0;
  u32 count = 0;
  if (locate_config_table_array(block, &array, &count) != 0 || array == 0)
    halt_with_error("EFI config table not found.");
  const u64 acpi_20 = efi_find_config_table(block, array, count, EFI_ACPI_20_TABLE_GUID);
  if (acpi_20 != 0) return acpi_20;
  return efi_find_config_table(block, array, count, ACPI_TABLE_GUID);
}

// The first table named "SRAT" among the root table's entries, 0 if none.
u64 find_srat(u64 root, u32 entry_bytes) {
  const u32 length = static_cast<u32>(read_little_endian(root + offsetof(acpi_table_header, Length), 4));
  if (length < (entry_bytes == xsdt_entry_bytes ? xsdt_shortest : rsdt_shortest)) return 0;
  const u32 entries = (length - sizeof(acpi_table_header)) / entry_bytes;
  for (u32 i = 0; i < entries; ++i) {
    const u64 table = read_little_endian(root + sizeof(acpi_table_header) + u64{i} * entry_bytes,
                                         entry_bytes);
    if (table == 0) continue;
    if (string_compare_bounded(phys_to_pointer<const char>(table), "SRAT", 4) == 0) return table;
  }
  return 0;
}

}  // namespace

u64 locate_acpi_root_pointer() {
  const auto* block = phys_to_pointer<const boot_parameter_block>(loader_data.boot_parameter_block_address);
  if (block->acpi_root_pointer != 0) return block->acpi_root_pointer;

  if (efi_firmware_type(block) != efi_firmware_none) {
    const u64 rsdp = rsdp_from_uefi(block);
    if (rsdp != 0) return rsdp;
  }

  // The EBDA's first 1 KiB is searched as far as it lies in conventional
  // memory: a segment word pointing at or above 0xA0000 (0xffff reaches past
  // 1 MiB) names no EBDA.
  const u16 ebda_segment = read_bios_data_word(bda_ebda_segment);
  const u64 ebda = u64{ebda_segment} << 4;
  if (ebda_segment > lowest_ebda_segment && ebda < conventional_memory_end) {
    const u64 end = ebda + ebda_search_bytes;
    const u64 rsdp = search_rsdp(ebda, end < conventional_memory_end ? end : conventional_memory_end);
    if (rsdp != 0) return rsdp;
  }
  return search_rsdp(bios_rom_search_start, bios_rom_search_end);
}

int collect_srat_immovable_regions() {
  char acpi_value[acpi_value_bytes];
  const int acpi_length = find_option_value("acpi", acpi_value, sizeof(acpi_value));
  if (acpi_length == 3 && string_compare(acpi_value, "off") == 0) return 0;
  const bool rsdt_asked = acpi_length == 4 && string_compare(acpi_value, "rsdt") == 0;

  u64 rsdp = 0;
  char rsdp_value[acpi_rsdp_value_bytes];
  const int rsdp_length = find_option_value("acpi_rsdp", rsdp_value, sizeof(rsdp_value));
  if (rsdp_length >= 0 && rsdp_length < acpi_rsdp_value_bytes) {
    u64 value = 0;
    if (parse_unsigned_checked_alias(rsdp_value, 16, &value) == 0) rsdp = value;
  }
  if (rsdp == 0)
    rsdp = phys_to_pointer<const boot_parameter_block>(loader_data.boot_parameter_block_address)
               ->acpi_root_pointer;
  if (rsdp == 0) return 0;

  const u8 revision = phys_to_pointer<const u8>(rsdp)[offsetof(acpi_rsdp, Revision)];
  const u64 xsdt = read_little_endian(rsdp + offsetof(acpi_rsdp, XsdtAddress), 8);
  u64 srat = 0;
  if (rsdt_asked || xsdt == 0 || revision <= 1) {
    const u64 rsdt = read_little_endian(rsdp + offsetof(acpi_rsdp, RsdtAddress), 4);
    if (rsdt == 0) return 0;
    srat = find_srat(rsdt, rsdt_entry_bytes);
  } else {
    srat = find_srat(xsdt, xsdt_entry_bytes);
  }
  if (srat == 0) return 0;

  // A table whose end would wrap past the top of the address space is none.
  u64 end = 0;
  if (!checked_add(srat, read_little_endian(srat + offsetof(acpi_table_header, Length), 4), &end)) return 0;
  constexpr u64 memory_affinity_read_bytes =
      offsetof(acpi_srat_memory_affinity, Flags) + sizeof(acpi_srat_memory_affinity::Flags);
  int count = 0;
  for (u64 entry = saturated_add(srat, srat_subtables_offset); entry < end && end - entry > 2;) {
    const u8 type = phys_to_pointer<const u8>(entry)[offsetof(acpi_srat_memory_affinity, Type)];
    const u8 length = phys_to_pointer<const u8>(entry)[offsetof(acpi_srat_memory_affinity, Length)];
    if (length == 0) return 0;
    if (type == srat_memory_affinity_type) {
      // An entry that runs past the table's end is not read.
      const u64 extent = length > memory_affinity_read_bytes ? length : memory_affinity_read_bytes;
      if (extent <= end - entry) {
        const u32 flags = static_cast<u32>(
            read_little_endian(entry + offsetof(acpi_srat_memory_affinity, Flags), 4));
        const u64 base = read_little_endian(entry + offsetof(acpi_srat_memory_affinity, BaseAddress), 8);
        const u64 bytes =
            read_little_endian(entry + offsetof(acpi_srat_memory_affinity, RangeLength), 8);
        if (!(flags & srat_memory_hot_pluggable) && bytes != 0)
          immovable_range_table[count++] = {base, bytes};
      }
      // So many ranges that they restrict nothing.
      if (count >= static_cast<int>(immovable_range_capacity)) return 0;
    }
    entry = saturated_add(entry, length);
  }
  return count;
}
