/*
 * Finds the ACPI root pointer in BIOS memory and builds the UEFI tables, memory map and type-4
 * record around it. The tables live in static storage, so the addresses put in the block and the
 * record still hold after the function returns, and a second call would overwrite the first one's
 * tables. The system table leads to the decoy array and the record to the real one, and the caller
 * has to chain the record itself.
 */
#include "uefi_handoff.h"

#include "console.h"
#include "efi_guid.h"
#include "efi_memory_descriptor.h"
#include "efi_system_table.h"
#include "loader.h"
#include "multiboot_info.h"
#include "unaccepted_memory_table.h"

using namespace test_loader;

namespace {

// The "EL64" hand-off (uefi=1): a system table whose configuration-table
// array names a decoy copy of the ACPI root pointer, a type-4 record naming
// the real array (both arrays also name the unaccepted-memory table when the
// scenario asks for one), and a UEFI memory map in which [64 MiB, 256 MiB) is not
// conventional memory, so that the report shows which array and which map
// the image used. The loader's own memory, which holds these tables, is
// EfiLoaderData there, as a firmware would describe it.
constexpr u32 uefi_descriptor_stride = 48;
constexpr u64 uefi_hole_start = 0x4000000, uefi_hole_end = 0x10000000;
// Gives 3 * 128 = 384 descriptors, since cutting ranges out of a map entry can split it into
// several.
constexpr u32 uefi_descriptor_capacity = 3 * max_map_entries;
constexpr EFI_GUID acpi_20_table_guid =
    make_efi_guid(0x8868e871, 0xe4f1, 0x11d3, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81);
constexpr EFI_GUID acpi_10_table_guid =
    make_efi_guid(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);
// Both arrays have room for the root pointer and, in the second place, the optional
// unaccepted-memory table.
struct uefi_tables_layout {
  efi_system_table_64 system_table;
  efi_config_table_64 decoy_array[2];
  efi_config_table_64 real_array[2];
  u8 decoy_rsdp[36];
};
alignas(4096) uefi_tables_layout uefi_tables;
alignas(8) u8 unaccepted_table[unaccepted_table_bitmap_offset + unaccepted_bitmap_capacity];
alignas(8) u8 uefi_memory_map[uefi_descriptor_capacity * uefi_descriptor_stride];
alignas(16) firmware_tables_record type4_record;

// Writes each half lowest byte first, so a first_half of 0x1122334455667788 starts with 0x88 at
// out[0].
void set_guid(u8* out, EFI_GUID guid) {
  for (u32 i = 0; i < 8; ++i) {
    out[i] = u8(guid.first_half >> (8 * i));
    out[8 + i] = u8(guid.second_half >> (8 * i));
  }
}

}  // namespace

u32 find_bios_rsdp() {
  for (u32 a = 0xe0000; a < 0x100000; a += 16) {
    const u8* p = reinterpret_cast<const u8*>(uintptr_t(a));
    static constexpr char signature[] = "RSD PTR ";
    bool match = true;
    for (u32 i = 0; i < 8; ++i) match = match && p[i] == u8(signature[i]);
    if (!match) continue;
    // The sum wraps at 256, so bytes adding up to 0x700 pass and 0x701 do not. A signature with a
    // bad sum does not end the scan, which goes on at the next 16-byte boundary.
    u8 sum = 0;
    for (u32 i = 0; i < 20; ++i) sum = u8(sum + p[i]);
    if (sum == 0) return a;
  }
  return 0;
}

// rsdp must not be 0, because the root pointer is read through it; loader_main stops before this
// call when find_bios_rsdp returns 0.
u32 build_uefi_handoff(boot_parameter_block* block, u32 rsdp, const unaccepted_request& unaccepted,
                       const memory_map_entry* map, u32 count) {
  uefi_tables_layout& t = uefi_tables;
  t.system_table.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  t.system_table.Hdr.Revision = 0x00020046;
  t.system_table.Hdr.HeaderSize = sizeof t.system_table;
  // Counts the root pointer alone; it becomes 2 only after the unaccepted-memory table has been
  // filled in.
  t.system_table.NumberOfTableEntries = 1;
  t.system_table.ConfigurationTable = address_of(t.decoy_array);
  const u8* real = reinterpret_cast<const u8*>(uintptr_t(rsdp));
  for (u32 i = 0; i < sizeof t.decoy_rsdp; ++i) t.decoy_rsdp[i] = real[i];
  // The ACPI 2.0 entry names a root pointer of revision 2 or later.
  const EFI_GUID acpi_guid = real[15] >= 2 ? acpi_20_table_guid : acpi_10_table_guid;
  // The decoy and the real entry carry the same GUID, so only the VendorTable address shows which
  // array was read.
  set_guid(t.decoy_array[0].VendorGuid, acpi_guid);
  t.decoy_array[0].VendorTable = address_of(t.decoy_rsdp);
  set_guid(t.real_array[0].VendorGuid, acpi_guid);
  t.real_array[0].VendorTable = rsdp;
  if (unaccepted.present) {
    fill_unaccepted_table(unaccepted, unaccepted_table);
    set_guid(t.decoy_array[1].VendorGuid, unaccepted_memory_table_guid);
    t.decoy_array[1].VendorTable = address_of(unaccepted_table);
    // Both arrays name the same unaccepted-memory table, so the choice of array changes the root
    // pointer address and nothing else.
    t.real_array[1] = t.decoy_array[1];
    t.system_table.NumberOfTableEntries = 2;
    say("loader: unaccepted-table");
    say_pair("address", address_of(unaccepted_table));
    say_number("version", unaccepted.version);
    say_pair("unit", unaccepted.unit_bytes);
    say_pair("base", unaccepted.base);
    say_number("bitmap_bytes", unaccepted.bitmap_bytes);
    say("\n");
  }

  // Each cut gives a range and the type it gets in the UEFI map in place of the type from the
  // multiboot map.
  const memory_cut cuts[] = {
      {uefi_hole_start, uefi_hole_end, EfiBootServicesData},
      {address_of(loader_image_start), address_of(loader_image_end), EfiLoaderData}};
  const u32 descriptors = build_uefi_memory_map(map, count, cuts, sizeof cuts / sizeof cuts[0], uefi_memory_map,
                                                uefi_descriptor_stride, uefi_descriptor_capacity);
  firmware_handoff& f = block->firmware_handoff;
  // The map size is in bytes, not descriptors: 10 descriptors give 480.
  f = firmware_handoff{handoff_signature_64, address_of(&t.system_table), uefi_descriptor_stride,
                       1, address_of(uefi_memory_map), descriptors * uefi_descriptor_stride, 0, 0};

  // The body length leaves out the record header. The next link is 0, so this record ends the
  // chain; loader_main either hangs it after the time-stamp record or makes it the head.
  type4_record.record = extra_data_record{0, extra_type_firmware_tables,
                                          sizeof type4_record - sizeof(extra_data_record)};
  type4_record.config_table_address = address_of(t.real_array);

  say("loader: uefi-handoff");
  say_pair("system_table", address_of(&t.system_table));
  say_pair("memory_map", address_of(uefi_memory_map));
  say_number("descriptors", descriptors);
  say_pair("rsdp", rsdp);
  say_pair("decoy_rsdp", address_of(t.decoy_rsdp));
  say_pair("hole_start", uefi_hole_start);
  say_pair("hole_end", uefi_hole_end);
  say("\n");
  // Prints the finished descriptors rather than the input map, so the log shows the cuts as the
  // image will see them.
  for (u32 i = 0; i < descriptors; ++i) {
    EFI_MEMORY_DESCRIPTOR d;
    // Steps by the stride handed to the image, not by sizeof d, and copies the descriptor out
    // because the buffer is plain bytes.
    memcpy(&d, uefi_memory_map + i * uefi_descriptor_stride, sizeof d);
    say("loader: uefi-memory");
    say_pair("start", d.PhysicalStart);
    say_pair("pages", d.NumberOfPages);
    say_number("type", d.Type);
    say("\n");
  }
  return address_of(&type4_record);
}
