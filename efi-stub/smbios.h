// SMBIOS lookups of the EFI stub: a structure through the firmware's SMBIOS
// protocol or the SMBIOS 2.x entry point's table, and its strings. Every
// read stays below an end address: the table's end on the 2.x route, a
// bounded span past a structure the protocol delivered.
#pragma once

#include "types.h"

// How far past a structure that the SMBIOS protocol delivered its strings
// are looked for (the protocol gives no length): as far as a whole 2.x
// table may reach.
inline constexpr u64 smbios_structure_span_limit = 0x10000;

// The first structure of that type the SMBIOS protocol's GetNext delivers,
// or 0 (no protocol, or GetNext fails).
u64 find_smbios_record(u8 type);

// The table of the 2.x entry point at entry_point: "_SM_" and "_DMI_" in
// place and both checksums right. Writes [*table, *table_end); false when
// the entry point does not check out.
bool smbios_entry_point_table(u64 entry_point, u64* table, u64* table_end);

// The first structure of that type in [table, table_end) whose header lies
// wholly inside, or 0; an end-of-table structure (type 127) ends the walk.
// Structures are skipped by their length and their string set.
u64 smbios_table_find(u64 table, u64 table_end, u8 type);

// The address of string number *number_byte of structure: 0 for a null
// structure, string number 0, a number byte outside the structure's
// formatted part, a number beyond its strings, or a string that does not
// end before end.
u64 smbios_string_by_index(u64 structure, u64 number_byte, u64 end);

// The product name of the system-information structure at record, all of
// whose bytes lie before end, or 0 (too short to hold its string number,
// no such string).
u64 smbios_system_product(u64 record, u64 end);

// The system-information (type 1) product name, from the protocol or else
// the 2.x route, or 0. A type-1 structure too short to hold the product
// name's string number has none.
u64 smbios_product_name();
