// ELF64 records as the System V ABI and its x86-64 supplement publish them,
// for the kernel the payload carries. The loader reads only the header and
// the program headers; the payload tool also reads sections, symbols and
// relocations.
#pragma once

#include "types.h"

// Describes 64-bit ELF files as fixed-width records that can be laid over the file's bytes, with
// constants to compare their fields against. Reading starts at elf64_header, whose offsets, entry
// sizes and counts lead to the program header and section header tables. Section headers in turn
// locate the symbol and relocation arrays, and a relocation's r_info is split by rela_symbol and
// rela_kind into a symbol index and an x86_64_relocation value. No record is packed: the members
// fall on their natural boundaries, and the size and offset checks stop the build if an edit
// shifts one.
inline constexpr u32 elf_magic = 0x464c457f;  // 0x7f 'E' 'L' 'F' read as one u32
inline constexpr u8 elf_class_64 = 2;
inline constexpr u8 elf_data_little_endian = 1;
inline constexpr u16 elf_type_executable = 2;
inline constexpr u16 elf_machine_x86_64 = 62;

// e_phoff and e_shoff are file offsets, not addresses. Entry i of a table starts at its offset
// plus i times e_phentsize or e_shentsize.
struct elf64_header {
  u8 e_ident[16];  // magic, class, data, version, ABI
  u16 e_type;
  u16 e_machine;
  u32 e_version;
  u64 e_entry;
  u64 e_phoff;
  u64 e_shoff;
  u32 e_flags;
  u16 e_ehsize;
  u16 e_phentsize;
  u16 e_phnum;
  u16 e_shentsize;
  u16 e_shnum;
  u16 e_shstrndx;
};
static_assert(sizeof(elf64_header) == 64);
CHECK_FIELD(elf64_header, e_ident, 0x00, 16);
CHECK_FIELD(elf64_header, e_type, 0x10, 2);
CHECK_FIELD(elf64_header, e_machine, 0x12, 2);
CHECK_FIELD(elf64_header, e_version, 0x14, 4);
CHECK_FIELD(elf64_header, e_entry, 0x18, 8);
CHECK_FIELD(elf64_header, e_phoff, 0x20, 8);
CHECK_FIELD(elf64_header, e_shoff, 0x28, 8);
CHECK_FIELD(elf64_header, e_flags, 0x30, 4);
CHECK_FIELD(elf64_header, e_ehsize, 0x34, 2);
CHECK_FIELD(elf64_header, e_phentsize, 0x36, 2);
CHECK_FIELD(elf64_header, e_phnum, 0x38, 2);
CHECK_FIELD(elf64_header, e_shentsize, 0x3a, 2);
CHECK_FIELD(elf64_header, e_shnum, 0x3c, 2);
CHECK_FIELD(elf64_header, e_shstrndx, 0x3e, 2);

inline constexpr u32 pt_load = 1;
inline constexpr u32 pt_note = 4;
// Flag bits that combine in p_flags, so test them with a mask: a segment both writable and
// executable has 3 in these two bits.
inline constexpr u32 pf_execute = 1;
inline constexpr u32 pf_write = 2;

// p_memsz may exceed p_filesz, and the difference is zero-filled memory: with p_filesz 0x1000 and
// p_memsz 0x3000, the last 0x2000 bytes have no file data.
struct elf64_program_header {
  u32 p_type;
  u32 p_flags;
  u64 p_offset;
  u64 p_vaddr;
  u64 p_paddr;
  u64 p_filesz;
  u64 p_memsz;
  u64 p_align;
};
static_assert(sizeof(elf64_program_header) == 56);
CHECK_FIELD(elf64_program_header, p_type, 0x00, 4);
CHECK_FIELD(elf64_program_header, p_flags, 0x04, 4);
CHECK_FIELD(elf64_program_header, p_offset, 0x08, 8);
CHECK_FIELD(elf64_program_header, p_vaddr, 0x10, 8);
CHECK_FIELD(elf64_program_header, p_paddr, 0x18, 8);
CHECK_FIELD(elf64_program_header, p_filesz, 0x20, 8);
CHECK_FIELD(elf64_program_header, p_memsz, 0x28, 8);
CHECK_FIELD(elf64_program_header, p_align, 0x30, 8);

inline constexpr u32 sht_symtab = 2;
inline constexpr u32 sht_rela = 4;
// Such a section takes up no file bytes, so sh_size must not be used to read data at sh_offset.
inline constexpr u32 sht_nobits = 8;
inline constexpr u32 sht_rel = 9;
inline constexpr u64 shf_alloc = 0x2;
inline constexpr u64 shf_tls = 0x400;
inline constexpr u16 shn_undef = 0;
// Values of st_shndx from here up, shn_abs among them, are special markers and must not index the
// section table.
inline constexpr u16 shn_lo_reserved = 0xff00;
inline constexpr u16 shn_abs = 0xfff1;

struct elf64_section_header {
  u32 sh_name;
  u32 sh_type;
  u64 sh_flags;
  u64 sh_addr;
  u64 sh_offset;
  u64 sh_size;
  u32 sh_link;
  u32 sh_info;
  u64 sh_addralign;
  u64 sh_entsize;
};
static_assert(sizeof(elf64_section_header) == 64);
CHECK_FIELD(elf64_section_header, sh_name, 0x00, 4);
CHECK_FIELD(elf64_section_header, sh_type, 0x04, 4);
CHECK_FIELD(elf64_section_header, sh_flags, 0x08, 8);
CHECK_FIELD(elf64_section_header, sh_addr, 0x10, 8);
CHECK_FIELD(elf64_section_header, sh_offset, 0x18, 8);
CHECK_FIELD(elf64_section_header, sh_size, 0x20, 8);
CHECK_FIELD(elf64_section_header, sh_link, 0x28, 4);
CHECK_FIELD(elf64_section_header, sh_info, 0x2c, 4);
CHECK_FIELD(elf64_section_header, sh_addralign, 0x30, 8);
CHECK_FIELD(elf64_section_header, sh_entsize, 0x38, 8);

struct elf64_symbol {
  u32 st_name;
  u8 st_info;
  u8 st_other;
  u16 st_shndx;
  u64 st_value;
  u64 st_size;
};
static_assert(sizeof(elf64_symbol) == 24);
CHECK_FIELD(elf64_symbol, st_name, 0x00, 4);
CHECK_FIELD(elf64_symbol, st_info, 0x04, 1);
CHECK_FIELD(elf64_symbol, st_other, 0x05, 1);
CHECK_FIELD(elf64_symbol, st_shndx, 0x06, 2);
CHECK_FIELD(elf64_symbol, st_value, 0x08, 8);
CHECK_FIELD(elf64_symbol, st_size, 0x10, 8);

struct elf64_rela {
  u64 r_offset;
  u64 r_info;  // symbol index << 32 | relocation kind
  s64 r_addend;
};
static_assert(sizeof(elf64_rela) == 24);
CHECK_FIELD(elf64_rela, r_offset, 0x00, 8);
CHECK_FIELD(elf64_rela, r_info, 0x08, 8);
CHECK_FIELD(elf64_rela, r_addend, 0x10, 8);

// For info 0x0000000500000002 the shift leaves symbol index 5, and rela_kind's narrowing cast
// keeps 2, r_x86_64_pc32.
inline constexpr u32 rela_symbol(u64 info) { return static_cast<u32>(info >> 32); }
inline constexpr u32 rela_kind(u64 info) { return static_cast<u32>(info); }

// x86-64 relocation kinds (psABI table "Relocation Types").
enum x86_64_relocation : u32 {
  r_x86_64_none = 0,
  r_x86_64_64 = 1,
  r_x86_64_pc32 = 2,
  r_x86_64_got32 = 3,
  r_x86_64_plt32 = 4,
  r_x86_64_copy = 5,
  r_x86_64_glob_dat = 6,
  r_x86_64_jump_slot = 7,
  r_x86_64_relative = 8,
  r_x86_64_gotpcrel = 9,
  r_x86_64_32 = 10,
  // The stored 32 bits are sign-extended here but zero-extended for r_x86_64_32.
  // 0xffffffff81000000 therefore fits this kind as 0x81000000, and does not fit the other.
  r_x86_64_32s = 11,
  r_x86_64_16 = 12,
  r_x86_64_pc16 = 13,
  r_x86_64_8 = 14,
  r_x86_64_pc8 = 15,
  r_x86_64_dtpmod64 = 16,
  r_x86_64_dtpoff64 = 17,
  r_x86_64_tpoff64 = 18,
  r_x86_64_tlsgd = 19,
  r_x86_64_tlsld = 20,
  r_x86_64_dtpoff32 = 21,
  r_x86_64_gottpoff = 22,
  r_x86_64_tpoff32 = 23,
  r_x86_64_pc64 = 24,
  r_x86_64_gotoff64 = 25,
  r_x86_64_gotpc32 = 26,
  r_x86_64_got64 = 27,
  r_x86_64_gotpcrel64 = 28,
  r_x86_64_gotpc64 = 29,
  r_x86_64_gotplt64 = 30,
  r_x86_64_pltoff64 = 31,
  r_x86_64_size32 = 32,
  r_x86_64_size64 = 33,
  r_x86_64_gotpc32_tlsdesc = 34,
  r_x86_64_tlsdesc_call = 35,
  r_x86_64_tlsdesc = 36,
  r_x86_64_irelative = 37,
  r_x86_64_relative64 = 38,
  // The numbering jumps from 38 to 41, so the explicit values must stay.
  r_x86_64_gotpcrelx = 41,
  r_x86_64_rex_gotpcrelx = 42,
};
