// The mixed-mode GDT and identity map that mixed_mode_startup builds on
// 32-bit firmware before it enters long mode. The routines are plain
// functions of 32-bit addresses: the build compiles this file a second time
// as 32-bit code (relocation-free, no calls) that the start-up assembly calls;
// the host tests call the same source.
//
// GDT: s = (firmware limit + 1) rounded down to whole descriptors; the first
// s bytes of the firmware's GDT are copied to a 16-byte-aligned base, the
// 64-bit code descriptor follows at base + s (selector s), and the 8 bytes
// below the base hold the record {u16 limit s + 7, u32 base, u16 s}: its
// first 6 bytes are the LGDT pseudo-descriptor, the new stack top.
#pragma once

#include "types.h"
#include "x86_arch.h"

inline constexpr u64 mixed_mode_code64_descriptor = flat_code64_descriptor_accessed;
inline constexpr u32 mixed_mode_descriptor_bytes = 8;
inline constexpr u32 mixed_mode_page_table_pages = 6;

struct __attribute__((packed)) mixed_mode_gdt_record {
  u16 limit;
  u32 base;
  u16 selector;
};
static_assert(sizeof(mixed_mode_gdt_record) == 8);
CHECK_FIELD(mixed_mode_gdt_record, limit, 0, 2);
CHECK_FIELD(mixed_mode_gdt_record, base, 2, 4);
CHECK_FIELD(mixed_mode_gdt_record, selector, 6, 2);

// s for a firmware GDT limit.
constexpr u32 mixed_mode_gdt_selector(u32 firmware_limit) {
  return (firmware_limit + 1) & ~(mixed_mode_descriptor_bytes - 1);
}

extern "C" {
// The new GDT's base below top (the lowest byte that must survive: the
// saved SGDT value): room for s + 8 bytes, aligned down to 16. Writes
// nothing.
u32 mixed_mode_gdt_base(u32 top, u32 firmware_limit);
// Writes the record at base - 8, the s copied bytes at base and the 64-bit
// code descriptor at base + s.
void fill_mixed_mode_gdt(u32 base, u32 firmware_base, u32 firmware_limit);
// Fills six zeroed pages at tables (4 KiB-aligned, identity-mapped): four
// page directories mapping 0-4 GiB in 2 MiB pages, the page-directory-pointer
// table, the top-level table. Only the low 32 bits of each entry are
// written.
void build_mixed_mode_page_tables(u32 tables);
}
