// The payload tool's kernel checks and the decompressed data it builds, on
// the fixture kernel and on broken copies of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "elf64.h"
#include "tools/payload/kernel_image.h"

namespace {

// Lower-case hex with a 0x prefix and no padding. Expected messages are compared as whole strings,
// so this must print numbers as the tool does. Sixteen digits, the prefix and the terminator take
// 19 of the 24 characters.
std::string hex(u64 value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Copies the record out with memcpy because an offset into the byte vector need not be aligned for
// T. The caller must make sure that offset + sizeof(T) stays within the vector, and T must be
// trivially copyable.
template <typename T>
T get(const std::vector<u8>& bytes, u64 offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}
// T decides how many bytes are overwritten, so callers passing plain numbers spell it out.
// put<u16>(e, 0x12, 3) changes just the two-byte machine field; a deduced int would write four
// bytes and spill into the version field at 0x14.
template <typename T>
void put(std::vector<u8>& bytes, u64 offset, const T& value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// Offsets of the records a broken copy changes.
struct elf_layout {
  explicit elf_layout(const std::vector<u8>& b) : bytes(b), header(get<elf64_header>(b, 0)) {}
  // A reference, not a copy: the vector must outlive the layout and keep its size. The tests build
  // the layout on the intact fixture and apply its offsets to damaged copies, which works because
  // the damage changes bytes in place.
  const std::vector<u8>& bytes;
  elf64_header header;

  // The stride is the size of the struct, not the header's e_phentsize, so a file with larger
  // entries would be misread. The index i is not checked against e_phnum.
  u64 phdr(u32 i) const { return header.e_phoff + i * sizeof(elf64_program_header); }
  u64 shdr(u32 i) const { return header.e_shoff + i * sizeof(elf64_section_header); }
  elf64_section_header section(u32 i) const { return get<elf64_section_header>(bytes, shdr(i)); }
  std::string section_name(u32 i) const {
    // Section names are offsets (sh_name) into the string table section that e_shstrndx selects,
    // each ending at a zero byte.
    auto strings = section(header.e_shstrndx);
    return reinterpret_cast<const char*>(bytes.data() + strings.sh_offset + section(i).sh_name);
  }
  u32 section_index(const std::string& name) const {
    for (u32 i = 0; i < header.e_shnum; ++i)
      if (section_name(i) == name) return i;
    // ASSERT macros need a void function, so a missing name is recorded as a non-fatal failure and
    // the caller carries on with index 0, the null section in ELF.
    ADD_FAILURE() << "no section " << name;
    return 0;
  }
  // File offset of relocation r of the named relocation section.
  u64 rela(const std::string& name, u32 r) const {
    return section(section_index(name)).sh_offset + r * sizeof(elf64_rela);
  }
  // File offset of the named symbol's record.
  u64 symbol(const std::string& name) const {
    // The symbol table names its own string table through sh_link; these are not the section
    // names' strings.
    auto symtab = section(section_index(".symtab"));
    auto strings = section(symtab.sh_link);
    // Returns the file offset of the first record with a matching name, not its index. A caller
    // that needs the index subtracts sh_offset and divides by the record size.
    for (u64 at = symtab.sh_offset; at < symtab.sh_offset + symtab.sh_size; at += sizeof(elf64_symbol)) {
      auto s = get<elf64_symbol>(bytes, at);
      if (name == reinterpret_cast<const char*>(bytes.data() + strings.sh_offset + s.st_name)) return at;
    }
    ADD_FAILURE() << "no symbol " << name;
    return 0;
  }
};

class PayloadTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream file(FIXTURE_KERNEL_ELF, std::ios::binary);
    elf.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // A file that cannot be opened leaves the vector empty and ends up here. A fatal failure in
    // SetUp keeps the test body from running, so elf_layout never reads a header that is not
    // there.
    ASSERT_GT(elf.size(), sizeof(elf64_header));
  }
  std::vector<u8> elf;
};

TEST_F(PayloadTool, BuildsTheImageTheLoaderReads) {
  kernel_image_build b;
  // Fatal on failure, since the checks below read offsets and counts from b.
  ASSERT_EQ("", build_kernel_image("kernel.elf", elf, &b));
  elf_layout layout(elf);
  const auto& image = b.image;

  // The ELF header and program headers stay, the section table goes, and
  // every byte a program header describes is kept.
  auto header = get<elf64_header>(image, 0);
  EXPECT_EQ(elf_magic, get<u32>(image, 0));
  EXPECT_EQ(0, header.e_shnum);
  EXPECT_EQ(0u, header.e_shoff);
  EXPECT_EQ(0, std::memcmp(image.data() + header.e_phoff, elf.data() + header.e_phoff,
                           header.e_phnum * sizeof(elf64_program_header)));
  // Both are offsets from the kernel's physical link address. The first ends at the stored bytes
  // (p_filesz), the second also covers zero-initialised memory (p_memsz), so the two must not be
  // swapped in the checks below.
  u64 highest_dest_end = 0, extent = 0;
  for (u32 i = 0; i < header.e_phnum; ++i) {
    auto ph = get<elf64_program_header>(elf, layout.phdr(i));
    // The same p_offset indexes both buffers, so this also requires that segment data has not
    // moved within the file. It runs before the type test because headers other than LOAD describe
    // bytes that must survive too.
    EXPECT_EQ(0, std::memcmp(image.data() + ph.p_offset, elf.data() + ph.p_offset, ph.p_filesz));
    if (ph.p_type != pt_load) continue;
    highest_dest_end = std::max(highest_dest_end, ph.p_paddr - kernel_link_physical + ph.p_filesz);
    extent = std::max(extent, ph.p_paddr - kernel_link_physical + ph.p_memsz);
  }
  // No symbol or debugging data survives.
  auto symtab = layout.section(layout.section_index(".symtab"));
  auto debug_info = layout.section(layout.section_index(".debug_info"));
  // Whichever of the two sections comes first in the file bounds the image, apart from the list
  // itself. With 8 and 4 entries the list is 4 * (2 + 8 + 4) = 56 bytes.
  EXPECT_LE(image.size(), std::min(symtab.sh_offset, debug_info.sh_offset) + 4 * (2 + b.relocations_64 + b.relocations_32));

  // The list: above every placed segment, ending at the end of the data,
  // 0 / 64-bit entries / 0 / 32-bit entries, each the low half of a kernel
  // address.
  EXPECT_GE(b.relocation_list_offset, highest_dest_end);
  EXPECT_EQ(image.size(), b.relocation_list_offset + 4 * (2 + b.relocations_64 + b.relocations_32));
  EXPECT_EQ(0u, get<u32>(image, b.relocation_list_offset));
  // The second zero follows the 64-bit entries: with 8 of them it lies at 4 * (1 + 8) = 36 bytes
  // into the list, and the 32-bit entries fill bytes 40 to 55.
  EXPECT_EQ(0u, get<u32>(image, b.relocation_list_offset + 4 * (1 + b.relocations_64)));
  EXPECT_EQ(8u, b.relocations_64);  // as fixture_refs.S and fixture_kernel.cpp count them
  EXPECT_EQ(4u, b.relocations_32);
  for (u64 at = b.relocation_list_offset + 4; at < image.size(); at += 4) {
    // The separator is a zero, not an address, and would fail the range check below.
    if (at == b.relocation_list_offset + 4 * (1 + b.relocations_64)) continue;
    u32 entry = get<u32>(image, at);
    EXPECT_GE(entry, static_cast<u32>(kernel_link_virtual));
    // Both sides are low halves, so an entry of 0x81000010 gives offset 0x10. The limit is where
    // .bss starts, as checked below, so an entry has to point into the part before it.
    EXPECT_LT(entry - static_cast<u32>(kernel_link_virtual), b.constants.relocation_limit);
  }

  // Link constants.
  const auto& c = b.constants;
  EXPECT_EQ(image.size(), c.decompressed_bytes);
  EXPECT_EQ(extent, c.kernel_memory_extent);
  // Strictly greater, so the fixture must have zero-initialised memory beyond its last stored
  // byte; otherwise the two sizes could be mixed up unnoticed.
  EXPECT_GT(c.kernel_memory_extent, highest_dest_end);
  EXPECT_EQ(layout.section(layout.section_index(".bss")).sh_addr - kernel_link_virtual, c.relocation_limit);
  EXPECT_EQ(header.e_entry - kernel_link_physical, b.entry_offset);
  EXPECT_EQ(0u, c.main_code_length % 0x1000);
  EXPECT_GE(c.main_code_length, layout.section(layout.section_index(".text")).sh_size);
  EXPECT_LE(c.entry_code_offset, b.entry_offset);
  // Together with the line above, this puts the entry point inside the half-open range [offset,
  // offset + length) of the entry code.
  EXPECT_GT(c.entry_code_offset + c.entry_code_length, b.entry_offset);
}

TEST_F(PayloadTool, RejectsKernelsTheLoaderCannotPlace) {
  elf_layout layout(elf);
  const u64 text = layout.phdr(0), data = layout.phdr(1);
  const auto text_ph = get<elf64_program_header>(elf, text);
  const auto data_ph = get<elf64_program_header>(elf, data);
  auto set_segment = [](std::vector<u8>& e, u64 at, u64 physical) {
    put<u64>(e, at + offsetof(elf64_program_header, p_paddr), physical);
    put<u64>(e, at + offsetof(elf64_program_header, p_vaddr), physical + kernel_mapping_area);
  };
  auto set_kind = [&](std::vector<u8>& e, const std::string& section, u32 r, u32 kind) {
    u64 at = layout.rela(section, r) + offsetof(elf64_rela, r_info);
    put<u64>(e, at, (get<u64>(e, at) & ~0xffffffffull) | kind);
  };
  const u64 bss = layout.section(layout.section_index(".bss")).sh_addr;
  const u64 first_data_reloc = get<elf64_rela>(elf, layout.rela(".rela.data", 0)).r_offset;
  // Where fixture_refs.S stores fixture_entry_physical, an absolute symbol.
  u64 absolute_reference = 0;
  {
    auto rs = layout.section(layout.section_index(".rela.rodata"));
    auto symtab = layout.section(layout.section_index(".symtab"));
    u64 wanted = (layout.symbol("fixture_entry_physical") - symtab.sh_offset) / sizeof(elf64_symbol);
    for (u64 r = rs.sh_offset; r < rs.sh_offset + rs.sh_size; r += sizeof(elf64_rela))
      if (rela_symbol(get<elf64_rela>(elf, r).r_info) == wanted)
        absolute_reference = get<elf64_rela>(elf, r).r_offset;
    ASSERT_NE(0u, absolute_reference);
  }

  struct broken_kernel {
    const char* name;
    std::function<void(std::vector<u8>&)> damage;
    std::string message;
  };
  const broken_kernel cases[] = {
      {"not ELF", [](auto& e) { e[1] = 'X'; }, "kernel.elf: not an ELF file"},
      {"ELF32", [](auto& e) { e[4] = 1; },
       "kernel.elf: not an ELF64 x86-64 executable (class 1, data 1, machine 62, type 2)"},
      {"i386", [](auto& e) { put<u16>(e, 0x12, 3); },
       "kernel.elf: not an ELF64 x86-64 executable (class 2, data 1, machine 3, type 2)"},
      {"program headers past the end",
       [&](auto& e) { put<u64>(e, offsetof(elf64_header, e_phoff), e.size() - 8); },
       "kernel.elf: program header table (file bytes " + hex(elf.size() - 8) + "-" +
           hex(elf.size() - 8 + 3 * 56) + ") lie outside the file of " + hex(elf.size()) + " bytes"},
      {"linked 2 MiB higher",
       [&](auto& e) {
         set_segment(e, text, text_ph.p_paddr + 0x200000);
         set_segment(e, data, data_ph.p_paddr + 0x200000);
       },
       "kernel.elf: not linked at 0x1000000 / 0xffffffff81000000: the lowest LOAD segment (0) is at "
       "0x1200000 / 0xffffffff81200000"},
      {"virtual address not physical + mapping area",
       [&](auto& e) { put<u64>(e, data + offsetof(elf64_program_header, p_vaddr), data_ph.p_vaddr + 0x1000); },
       "kernel.elf: LOAD segment 1 at 0x1200000 is linked at virtual 0xffffffff81201000, not at "
       "0xffffffff81200000"},
      {"segment not 2 MiB-aligned",
       [&](auto& e) { put<u64>(e, data + offsetof(elf64_program_header, p_align), 0x1000); },
       "kernel.elf: LOAD segment 1 at 0x1200000 is not 2 MiB-aligned (p_align 0x1000)"},
      {"segment below the region", [&](auto& e) { set_segment(e, data, 0xe00000); },
       "kernel.elf: LOAD segment 1 at 0xe00000 lies below the kernel region at 0x1000000"},
      {"segment over another's destination", [&](auto& e) { set_segment(e, data, 0x1000000); },
       "kernel.elf: LOAD segment 1 at 0x1000000 overlaps the destination of LOAD segment 0 (0x1000000-" +
           hex(text_ph.p_paddr + text_ph.p_memsz) + ")"},
      {"segment moved over a later one's source",
       [&](auto& e) {
         // The data segment first: moved to region offset 0x200000, where
         // the text segment's bytes still wait in the file.
         std::vector<u8> first(e.begin() + text, e.begin() + text + 56);
         std::copy(e.begin() + data, e.begin() + data + 56, e.begin() + text);
         std::copy(first.begin(), first.end(), e.begin() + data);
       },
       "kernel.elf: LOAD segment 0 at 0x1200000, moved to region offset 0x200000, overwrites the "
       "source of LOAD segment 1 at file offset 0x200000 before it is moved"},
      {"segment over the relocation list", [&](auto& e) { set_segment(e, data, 0x1600000); },
       "kernel.elf: LOAD segment 1 at 0x1600000 ends at region offset " + hex(0x600000 + data_ph.p_filesz) +
           ", above the relocation list at " + hex((data_ph.p_offset + data_ph.p_filesz + 7) & ~7ull)},
      {"more than 1 GiB",
       [&](auto& e) { put<u64>(e, data + offsetof(elf64_program_header, p_memsz), 0x40000000); },
       "kernel.elf: memory extent exceeds 1 GiB: LOAD segment 1 at 0x1200000 has 0x40000000 bytes"},
      {"entry at its virtual address",
       [](auto& e) { put<u64>(e, offsetof(elf64_header, e_entry), kernel_link_virtual); },
       "kernel.elf: entry 0xffffffff81000000 is not a physical address inside an executable LOAD segment"},
      {"no relocation sections",
       [&](auto& e) {
         for (u32 i = 0; i < layout.header.e_shnum; ++i)
           if (layout.section(i).sh_type == sht_rela) put<u32>(e, layout.shdr(i) + 4, 1);
       },
       "kernel.elf: no relocation sections for the loaded sections (link with --emit-relocs)"},
      {"no section table", [](auto& e) { put<u16>(e, offsetof(elf64_header, e_shnum), 0); },
       "kernel.elf: no relocation sections for the loaded sections (link with --emit-relocs)"},
      {"16-bit absolute relocation", [&](auto& e) { set_kind(e, ".rela.data", 0, r_x86_64_16); },
       "kernel.elf: relocation at " + hex(first_data_reloc) +
           " in .data: R_X86_64_16 against an address in the kernel cannot be expressed in the relocation list"},
      {"run-time relocation", [&](auto& e) { set_kind(e, ".rela.data", 0, r_x86_64_relative); },
       "kernel.elf: relocation at " + hex(first_data_reloc) +
           " in .data: R_X86_64_RELATIVE against an address in the kernel cannot be expressed in the relocation list"},
      {"relocation in zero-initialised data",
       [&](auto& e) { put<u64>(e, layout.rela(".rela.data", 0), bss + 0x100); },
       "kernel.elf: relocation at " + hex(bss + 0x100) + " in .data (R_X86_64_64) patches bytes outside every LOAD segment's stored data"},
      {"absolute symbol inside the kernel",
       [&](auto& e) {
         put<u64>(e, layout.symbol("fixture_entry_physical") + offsetof(elf64_symbol, st_value),
                  kernel_link_virtual + 0x10);
       },
       "kernel.elf: relocation at " + hex(absolute_reference) +
           " in .rodata (R_X86_64_64) refers to the absolute symbol fixture_entry_physical at "
           "0xffffffff81000010 inside the kernel, which would not be relocated"},
      {"stored bytes under the ELF header",
       [&](auto& e) { put<u64>(e, text + offsetof(elf64_program_header, p_offset), 0x20); },
       "kernel.elf: LOAD segment 0 at 0x1000000 starts at file offset 0x20, inside the 64-byte ELF "
       "header"},
      {"empty LOAD segment past the file's end",
       [&](auto& e) {
         // The note header as a LOAD segment that stores nothing: the loader
         // still forms the address of its bytes from p_offset.
         const u64 note = layout.phdr(2);
         put<u32>(e, note + offsetof(elf64_program_header, p_type), pt_load);
         set_segment(e, note, kernel_link_physical + 0x100);
         put<u64>(e, note + offsetof(elf64_program_header, p_offset), e.size() + 0x1000);
         put<u64>(e, note + offsetof(elf64_program_header, p_filesz), 0);
         put<u64>(e, note + offsetof(elf64_program_header, p_memsz), 0);
         put<u64>(e, note + offsetof(elf64_program_header, p_align), kernel_segment_alignment);
       },
       "kernel.elf: program header 2's bytes (file bytes " + hex(elf.size() + 0x1000) + "-" +
           hex(elf.size() + 0x1000) + ") lie outside the file of " + hex(elf.size()) + " bytes"},
      {"relocations patching the same bytes",
       [&](auto& e) { put<u64>(e, layout.rela(".rela.data", 1), first_data_reloc + 4); },
       "kernel.elf: relocation at " + hex(first_data_reloc) + " in .data (R_X86_64_64) and relocation at " +
           hex(first_data_reloc + 4) + " in .data (R_X86_64_64) patch overlapping bytes"},
  };
  // The compiler chooses where in .data the pointers lie.
  ASSERT_GE(first_data_reloc, data_ph.p_vaddr);
  ASSERT_LT(first_data_reloc, data_ph.p_vaddr + data_ph.p_filesz);
  for (const auto& c : cases) {
    std::vector<u8> broken = elf;
    c.damage(broken);
    kernel_image_build b;
    EXPECT_EQ(c.message, build_kernel_image("kernel.elf", broken, &b)) << c.name;
  }
}

}  // namespace
