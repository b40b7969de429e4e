/*
 * Turns a linked x86-64 kernel ELF into the image that the loader unpacks: a stripped ELF followed
 * by a list of the fields to relocate. A single pass checks the headers, shows that the segments
 * can be moved into place in table order, derives the constants the loader needs, collects the
 * relocations and, when nothing was refused, assembles the bytes. Later steps rely on the range
 * checks of earlier ones, so their order matters. The first problem found is thrown as a message,
 * which the public function catches and returns.
 */
#include "tools/payload/kernel_image.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "checked_arithmetic.h"
#include "elf64.h"

// Formats into a fixed buffer, so text beyond 511 characters is cut off. The arguments must match
// the format exactly, as with printf; a 64-bit value is cast to ull for %llx.
std::string printf_string(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  return buffer;
}

namespace {

// Thrown from any depth of the checks and caught in build_kernel_image, so the steps between need
// no error returns.
struct rejected {
  std::string message;
};

// Puts the image's name before the message. It takes a variable called name from the place of use
// and works only where one is in scope.
#define REJECT(...) throw rejected{name + ": " + printf_string(__VA_ARGS__)}

using ull = unsigned long long;

// Half-open ranges: 0-0x1000 and 0x1000-0x2000 touch but do not overlap, and an empty range
// overlaps nothing. The sums must not wrap, so callers pass only ranges that were bounded before.
bool ranges_overlap(u64 a, u64 a_bytes, u64 b, u64 b_bytes) {
  return a_bytes != 0 && b_bytes != 0 && a < b + b_bytes && b < a + a_bytes;
}

// Used for messages only. A kind without an entry gives nullptr, which kind_text turns into its
// number.
const char* relocation_kind_name(u32 kind) {
  switch (kind) {
    case r_x86_64_none: return "R_X86_64_NONE";
    case r_x86_64_64: return "R_X86_64_64";
    case r_x86_64_pc32: return "R_X86_64_PC32";
    case r_x86_64_got32: return "R_X86_64_GOT32";
    case r_x86_64_plt32: return "R_X86_64_PLT32";
    case r_x86_64_copy: return "R_X86_64_COPY";
    case r_x86_64_glob_dat: return "R_X86_64_GLOB_DAT";
    case r_x86_64_jump_slot: return "R_X86_64_JUMP_SLOT";
    case r_x86_64_relative: return "R_X86_64_RELATIVE";
    case r_x86_64_gotpcrel: return "R_X86_64_GOTPCREL";
    case r_x86_64_32: return "R_X86_64_32";
    case r_x86_64_32s: return "R_X86_64_32S";
    case r_x86_64_16: return "R_X86_64_16";
    case r_x86_64_pc16: return "R_X86_64_PC16";
    case r_x86_64_8: return "R_X86_64_8";
    case r_x86_64_pc8: return "R_X86_64_PC8";
    case r_x86_64_pc64: return "R_X86_64_PC64";
    case r_x86_64_gotoff64: return "R_X86_64_GOTOFF64";
    case r_x86_64_gotpc32: return "R_X86_64_GOTPC32";
    case r_x86_64_got64: return "R_X86_64_GOT64";
    case r_x86_64_gotpcrel64: return "R_X86_64_GOTPCREL64";
    case r_x86_64_gotpc64: return "R_X86_64_GOTPC64";
    case r_x86_64_gotplt64: return "R_X86_64_GOTPLT64";
    case r_x86_64_pltoff64: return "R_X86_64_PLTOFF64";
    case r_x86_64_irelative: return "R_X86_64_IRELATIVE";
    case r_x86_64_relative64: return "R_X86_64_RELATIVE64";
    case r_x86_64_gotpcrelx: return "R_X86_64_GOTPCRELX";
    case r_x86_64_rex_gotpcrelx: return "R_X86_64_REX_GOTPCRELX";
    default: return nullptr;
  }
}

std::string kind_text(u32 kind) {
  const char* known = relocation_kind_name(kind);
  return known ? std::string(known) : printf_string("relocation kind %u", kind);
}

// The two list values name the list a field goes to. cannot_express is not yet an error: such a
// relocation is refused only once its symbol proves to move with the kernel.
enum class relocation_use { list_64, list_32, skip, cannot_express };

// What becomes of a relocation whose value depends on the kernel's address.
relocation_use classify(u32 kind) {
  switch (kind) {
    case r_x86_64_64:
      return relocation_use::list_64;
    case r_x86_64_32:
    // The sign-extended and zero-extended forms differ in how the processor reads the field; both
    // are 4 bytes wide and share a list.
    case r_x86_64_32s:
      return relocation_use::list_32;
    // PC-relative, relative to the GOT base, sizes and thread-local offsets:
    // unchanged when the whole kernel moves.
    case r_x86_64_none:
    case r_x86_64_pc32:
    case r_x86_64_plt32:
    case r_x86_64_pc16:
    case r_x86_64_pc8:
    case r_x86_64_pc64:
    case r_x86_64_gotpc32:
    case r_x86_64_gotpc64:
    case r_x86_64_gotoff64:
    case r_x86_64_size32:
    case r_x86_64_size64:
    case r_x86_64_dtpoff64:
    case r_x86_64_tpoff64:
    case r_x86_64_dtpoff32:
    case r_x86_64_tpoff32:
    case r_x86_64_tlsgd:
    case r_x86_64_tlsld:
    case r_x86_64_gottpoff:
    case r_x86_64_gotpc32_tlsdesc:
    case r_x86_64_tlsdesc_call:
      return relocation_use::skip;
    // Takes in kinds that go through the GOT and absolute fields of 8 or 16 bits, as well as kinds
    // not known here.
    default:
      return relocation_use::cannot_express;
  }
}

// Meaningful only for the two list values; any other would also give 4.
u64 field_width(relocation_use use) { return use == relocation_use::list_64 ? 8 : 4; }

// Borrows the name and the bytes, so both must outlive the reader.
struct elf_reader {
  const std::string& name;
  std::span<const u8> bytes;

  template <typename T>
  T read(u64 offset) const {
    // Copied with memcpy because file offsets need not be aligned for T. There is no range check
    // here: the caller must first have shown that the bytes lie in the file, usually through
    // require_inside or require_table.
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
  }
  // Throws unless [offset, offset + size) lies inside the file.
  void require_inside(u64 offset, u64 size, const std::string& what) const {
    if (!range_inside(offset, size, 0, bytes.size()))
      throw rejected{name + ": " + what +
                     printf_string(" (file bytes 0x%llx-0x%llx) lie outside the file of 0x%zx bytes",
                                   ull(offset), ull(offset) + ull(size), bytes.size())};
  }
  // Throws unless the table of count entries of entry_size lies in the file.
  void require_table(u64 offset, u64 count, u64 entry_size, const std::string& what) const {
    u64 size = 0;
    // The product is checked before use, since a wrapped size could look small enough to fit in
    // the file.
    if (!checked_multiply(count, entry_size, &size)) throw rejected{name + ": " + what + " is too large"};
    require_inside(offset, size, what);
  }
};

std::string section_name(const elf_reader& elf, const std::vector<elf64_section_header>& sections,
                         u16 string_index, u32 name_offset) {
  // Names serve only the messages, so an unusable string table or offset gives "?" and does not
  // reject the kernel. Index 0 means that there is no string table.
  if (string_index == 0 || string_index >= sections.size()) return "?";
  const auto& strings = sections[string_index];
  if (name_offset >= strings.sh_size ||
      !range_inside(strings.sh_offset, strings.sh_size, 0, elf.bytes.size()))
    return "?";
  const char* start = reinterpret_cast<const char*>(elf.bytes.data() + strings.sh_offset + name_offset);
  // The name ends at its NUL or at the end of the string table, whichever comes first, so an
  // unterminated last string does not run on. Symbol names are looked up through this function as
  // well.
  return std::string(start, strnlen(start, strings.sh_size - name_offset));
}

struct load_segment {
  u32 index;  // program-header index, as readelf numbers them
  elf64_program_header ph;
  // Offset in the kernel region to which the segment is moved: one at 0x1200000 goes to 0x200000.
  // The subtraction would wrap for a lower address, which is refused before a segment enters the
  // list.
  u64 dest() const { return ph.p_paddr - kernel_link_physical; }
};

// Fills out as it goes, the constants well before the image. After a throw, out may be partly
// written and must not be used.
void build(const std::string& name, std::span<const u8> bytes, kernel_image_build* out) {
  elf_reader elf{name, bytes};

  // Header.
  if (bytes.size() < sizeof(elf64_header) || elf.read<u32>(0) != elf_magic)
    REJECT("not an ELF file");
  const auto eh = elf.read<elf64_header>(0);
  if (eh.e_ident[4] != elf_class_64 || eh.e_ident[5] != elf_data_little_endian ||
      eh.e_machine != elf_machine_x86_64 || eh.e_type != elf_type_executable)
    REJECT("not an ELF64 x86-64 executable (class %u, data %u, machine %u, type %u)",
           eh.e_ident[4], eh.e_ident[5], eh.e_machine, eh.e_type);
  // The table is read with a stride of sizeof, so any other entry size would shift each header
  // after the first.
  if (eh.e_phentsize != sizeof(elf64_program_header))
    REJECT("program headers of %u bytes, not %zu", eh.e_phentsize, sizeof(elf64_program_header));
  elf.require_table(eh.e_phoff, eh.e_phnum, sizeof(elf64_program_header), "program header table");
  // A file without sections passes here, and its offset and entry size are not looked at. It fails
  // later, because no relocation section is found.
  if (eh.e_shnum != 0) {
    if (eh.e_shentsize != sizeof(elf64_section_header))
      REJECT("section headers of %u bytes, not %zu", eh.e_shentsize, sizeof(elf64_section_header));
    elf.require_table(eh.e_shoff, eh.e_shnum, sizeof(elf64_section_header), "section header table");
  }
  std::vector<elf64_program_header> phdrs(eh.e_phnum);
  for (u32 i = 0; i < eh.e_phnum; ++i)
    phdrs[i] = elf.read<elf64_program_header>(eh.e_phoff + u64{i} * sizeof(elf64_program_header));
  std::vector<elf64_section_header> sections(eh.e_shnum);
  for (u32 i = 0; i < eh.e_shnum; ++i)
    sections[i] = elf.read<elf64_section_header>(eh.e_shoff + u64{i} * sizeof(elf64_section_header));

  // Loadable segments: each must be movable to p_paddr - 16 MiB inside the
  // region in table order without destroying what is still to be moved.
  std::vector<load_segment> loads;
  for (u32 i = 0; i < phdrs.size(); ++i) {
    const auto& ph = phdrs[i];
    // The loader forms the address of a LOAD segment's bytes from p_offset
    // even when it stores none.
    if (ph.p_filesz != 0 || ph.p_type == pt_load)
      elf.require_inside(ph.p_offset, ph.p_filesz, printf_string("program header %u's bytes", i));
    // Other segments need only their bytes inside the file: they are copied into the stripped ELF
    // but not moved.
    if (ph.p_type != pt_load) continue;
    const ull at = ph.p_paddr;
    if (ph.p_align & (kernel_segment_alignment - 1))
      REJECT("LOAD segment %u at 0x%llx is not 2 MiB-aligned (p_align 0x%llx)", i, at,
             ull(ph.p_align));
    // Must come before the subtractions of kernel_link_physical below, which would otherwise wrap
    // to huge offsets.
    if (ph.p_paddr < kernel_link_physical)
      REJECT("LOAD segment %u at 0x%llx lies below the kernel region at 0x%llx", i, at,
             ull(kernel_link_physical));
    // One constant distance between virtual and physical addresses for all segments, so that the
    // whole kernel can move by a single amount.
    if (ph.p_vaddr != ph.p_paddr + kernel_mapping_area)
      REJECT("LOAD segment %u at 0x%llx is linked at virtual 0x%llx, not at 0x%llx", i, at,
             ull(ph.p_vaddr), ull(ph.p_paddr + kernel_mapping_area));
    // The stripped ELF header is written over the first 64 bytes of the
    // output, so stored bytes there would not reach the kernel as they are.
    if (ph.p_filesz != 0 && ph.p_offset < sizeof(elf64_header))
      REJECT("LOAD segment %u at 0x%llx starts at file offset 0x%llx, inside the %zu-byte ELF "
             "header", i, at, ull(ph.p_offset), sizeof(elf64_header));
    // From here on the extent in memory also bounds the stored bytes.
    if (ph.p_filesz > ph.p_memsz)
      REJECT("LOAD segment %u at 0x%llx stores 0x%llx bytes, more than its 0x%llx in memory", i,
             at, ull(ph.p_filesz), ull(ph.p_memsz));
    // Besides enforcing the limit, this keeps destination plus size from wrapping in the overlap
    // tests and the maxima below.
    if (!range_inside(ph.p_paddr - kernel_link_physical, ph.p_memsz, 0, kernel_virtual_span))
      REJECT("memory extent exceeds 1 GiB: LOAD segment %u at 0x%llx has 0x%llx bytes", i, at,
             ull(ph.p_memsz));
    loads.push_back({i, ph});
  }
  // The search for the lowest segment would return end() for an empty list, and that is
  // dereferenced next.
  if (loads.empty()) REJECT("no LOAD segment");
  auto lowest = std::min_element(loads.begin(), loads.end(), [](auto& a, auto& b) {
    return a.ph.p_paddr < b.ph.p_paddr;
  });
  if (lowest->ph.p_paddr != kernel_link_physical)
    REJECT("not linked at 0x%llx / 0x%llx: the lowest LOAD segment (%u) is at 0x%llx / 0x%llx",
           ull(kernel_link_physical), ull(kernel_link_virtual), lowest->index,
           ull(lowest->ph.p_paddr), ull(lowest->ph.p_vaddr));
  for (size_t a = 0; a < loads.size(); ++a) {
    for (size_t b = a + 1; b < loads.size(); ++b) {
      const auto& first = loads[a];
      const auto& later = loads[b];
      if (ranges_overlap(first.dest(), first.ph.p_memsz, later.dest(), later.ph.p_memsz))
        REJECT("LOAD segment %u at 0x%llx overlaps the destination of LOAD segment %u "
               "(0x%llx-0x%llx)", later.index, ull(later.ph.p_paddr), first.index,
               ull(first.ph.p_paddr), ull(first.ph.p_paddr + first.ph.p_memsz));
      // Source and destination lie in the same region, file offset against region offset, and the
      // segments are moved in table order. If the first stores 0x300000 bytes and goes to offset
      // 0, a later one stored at file offset 0x200000 would be overwritten before its turn. The
      // opposite case does no harm, since the earlier source has already been moved.
      if (ranges_overlap(first.dest(), first.ph.p_filesz, later.ph.p_offset, later.ph.p_filesz))
        REJECT("LOAD segment %u at 0x%llx, moved to region offset 0x%llx, overwrites the source "
               "of LOAD segment %u at file offset 0x%llx before it is moved", first.index,
               ull(first.ph.p_paddr), ull(first.dest()), later.index, ull(later.ph.p_offset));
    }
  }
  // extent covers the zero-filled memory too, while stored_end stops at the last byte that comes
  // from the file.
  u64 extent = 0, stored_end = 0;
  for (const auto& l : loads) {
    extent = std::max(extent, l.dest() + l.ph.p_memsz);
    stored_end = std::max(stored_end, l.dest() + l.ph.p_filesz);
  }

  // Executable ranges: the first from the region's start to the end of the
  // lowest executable segment, the second the segment holding the entry.
  std::vector<const load_segment*> executable;
  // Keeps pointers into loads, which must not grow from here on.
  for (const auto& l : loads)
    if (l.ph.p_flags & pf_execute) executable.push_back(&l);
  std::sort(executable.begin(), executable.end(),
            [](auto* a, auto* b) { return a->ph.p_paddr < b->ph.p_paddr; });
  const load_segment* entry_segment = nullptr;
  // The entry is compared as a physical address. Subtracting after the lower-bound test avoids a
  // sum that could wrap; since overlaps were refused, at most one segment can match.
  for (auto* l : executable)
    if (eh.e_entry >= l->ph.p_paddr && eh.e_entry - l->ph.p_paddr < l->ph.p_memsz) entry_segment = l;
  if (!entry_segment)
    REJECT("entry 0x%llx is not a physical address inside an executable LOAD segment",
           ull(eh.e_entry));
  // Two ranges are enough for one or two segments. With a single one, the entry lies in the lowest
  // executable segment and both ranges describe it.
  if (executable.size() > 2)
    REJECT("%zu executable LOAD segments; the image describes at most two executable ranges",
           executable.size());
  constexpr u64 page = 0x1000;
  auto& c = out->constants;
  c = {};
  c.kernel_memory_extent = extent;
  // Measured from the region's start, so whatever lies below the lowest executable segment is
  // included.
  c.main_code_length = align_up(executable.front()->dest() + executable.front()->ph.p_memsz, page);
  // The start is rounded down and the end up, and the length counts from the rounded start. A
  // segment at 0x200800 of 0x1000 bytes gives offset 0x200000 and length 0x2000.
  c.entry_code_offset = entry_segment->dest() & ~(page - 1);
  c.entry_code_length =
      align_up(entry_segment->dest() + entry_segment->ph.p_memsz, page) - c.entry_code_offset;
  out->entry_offset = eh.e_entry - kernel_link_physical;

  // The zero-initialised data start where the stored bytes end, or lower
  // where an allocated NOBITS section of the mapping area starts lower.
  c.relocation_limit = stored_end;
  // Thread-local NOBITS sections are passed over because they take up no addresses of their own in
  // the layout, and so are sections linked below the kernel's virtual base. With stored bytes up
  // to 0x1800000 and such a section at offset 0x1600000, the limit becomes 0x1600000.
  for (const auto& s : sections)
    if (s.sh_type == sht_nobits && (s.sh_flags & shf_alloc) && !(s.sh_flags & shf_tls) &&
        s.sh_size != 0 && s.sh_addr >= kernel_link_virtual)
      c.relocation_limit = std::min(c.relocation_limit, s.sh_addr - kernel_link_virtual);

  // The stripped ELF: header, program headers and every byte they describe;
  // symbols, debugging data and the section table are left out.
  u64 elf_end = std::max<u64>(sizeof(elf64_header), eh.e_phoff + u64{eh.e_phnum} * sizeof(elf64_program_header));
  // Goes through all program headers, not just LOAD, because the copy below keeps the bytes of
  // each.
  for (const auto& ph : phdrs)
    if (ph.p_filesz != 0) elf_end = std::max(elf_end, ph.p_offset + ph.p_filesz);
  elf_end = align_up(elf_end, 8);
  // The relocation list starts at elf_end in the same region. A segment whose stored bytes ended
  // above that would overwrite the list when moved into place.
  for (const auto& l : loads)
    if (l.dest() + l.ph.p_filesz > elf_end)
      REJECT("LOAD segment %u at 0x%llx ends at region offset 0x%llx, above the relocation list "
             "at 0x%llx", l.index, ull(l.ph.p_paddr), ull(l.dest() + l.ph.p_filesz), ull(elf_end));

  // Relocations that must follow the kernel's virtual address.
  std::vector<u32> list_64, list_32;
  // Every listed field, to refuse two that patch the same bytes: the result
  // would depend on the order in which the loader applies them.
  struct patched_field {
    // The full virtual address from the relocation entry, whereas the lists keep only its low 32
    // bits.
    u64 offset;
    u64 width;
    u32 kind;
    std::string section;
  };
  std::vector<patched_field> fields;
  // Set by a suitable section even if none of its entries needs listing. What is refused later is
  // a kernel linked without relocation records, not one with nothing to patch.
  bool have_relocation_sections = false;
  for (u32 si = 0; si < sections.size(); ++si) {
    const auto& rs = sections[si];
    if (rs.sh_type != sht_rela && rs.sh_type != sht_rel) continue;
    // For a relocation section, sh_info names the section it patches; without a usable one the
    // section is passed over.
    if (rs.sh_info == 0 || rs.sh_info >= sections.size()) continue;
    const auto& patched = sections[rs.sh_info];
    if (!(patched.sh_flags & shf_alloc)) continue;  // debugging data and the like
    const std::string rs_name = section_name(elf, sections, eh.e_shstrndx, rs.sh_name);
    // Tested only after the filters above, so REL sections for debugging data do no harm.
    if (rs.sh_type == sht_rel)
      REJECT("relocation section %s has no addends (REL); only RELA sections are read",
             rs_name.c_str());
    have_relocation_sections = true;
    if (rs.sh_link == 0 || rs.sh_link >= sections.size() || sections[rs.sh_link].sh_type != sht_symtab)
      REJECT("relocation section %s has no symbol table", rs_name.c_str());
    const auto& symtab = sections[rs.sh_link];
    // The count is rounded down to whole entries, as in the loop below, so a trailing fragment is
    // neither checked nor read.
    elf.require_table(rs.sh_offset, rs.sh_size / sizeof(elf64_rela), sizeof(elf64_rela),
                      "relocation section " + rs_name);
    elf.require_table(symtab.sh_offset, symtab.sh_size / sizeof(elf64_symbol), sizeof(elf64_symbol),
                      "symbol table");
    const u64 symbol_count = symtab.sh_size / sizeof(elf64_symbol);
    const std::string patched_name = section_name(elf, sections, eh.e_shstrndx, patched.sh_name);

    for (u64 r = 0; r < rs.sh_size / sizeof(elf64_rela); ++r) {
      const auto rela = elf.read<elf64_rela>(rs.sh_offset + r * sizeof(elf64_rela));
      const u32 kind = rela_kind(rela.r_info);
      const relocation_use use = classify(kind);
      // Comes before the symbol is looked up, so position-independent kinds are accepted without a
      // look at their symbol.
      if (use == relocation_use::skip) continue;
      const u32 symbol_index = rela_symbol(rela.r_info);
      // Only the symbol table as a whole was checked against the file; the index must be checked
      // before it is used to form an offset.
      if (symbol_index >= symbol_count)
        REJECT("relocation at 0x%llx in %s names symbol %u of %llu", ull(rela.r_offset),
               patched_name.c_str(), symbol_index, ull(symbol_count));
      const auto symbol = elf.read<elf64_symbol>(symtab.sh_offset + u64{symbol_index} * sizeof(elf64_symbol));
      const std::string symbol_name =
          section_name(elf, sections, static_cast<u16>(symtab.sh_link), symbol.st_name);

      // Only addresses inside the kernel's mapping area move with it.
      bool moves = false;
      // An absolute symbol keeps its value when the kernel moves. One that points into the kernel
      // would go stale, so it is refused instead of being silently left out. The end of the extent
      // counts as inside, because a symbol may mark the end of the kernel.
      if (symbol.st_shndx == shn_abs) {
        if (symbol.st_value >= kernel_link_virtual && symbol.st_value - kernel_link_virtual <= extent)
          REJECT("relocation at 0x%llx in %s (%s) refers to the absolute symbol %s at 0x%llx "
                 "inside the kernel, which would not be relocated", ull(rela.r_offset),
                 patched_name.c_str(), kind_text(kind).c_str(), symbol_name.c_str(),
                 ull(symbol.st_value));
      } else if (symbol.st_shndx != shn_undef && symbol.st_shndx < shn_lo_reserved &&
                 symbol.st_shndx < sections.size()) {
        // The symbol's section decides, not its value. Sections that are not loaded, or are linked
        // below the mapping area, keep their addresses.
        const auto& home = sections[symbol.st_shndx];
        moves = (home.sh_flags & shf_alloc) && home.sh_addr >= kernel_mapping_area;
      }
      // Drops kinds the list cannot express as well, as long as their target stays put.
      if (!moves) continue;
      if (use == relocation_use::cannot_express)
        REJECT("relocation at 0x%llx in %s: %s against an address in the kernel cannot be "
               "expressed in the relocation list", ull(rela.r_offset), patched_name.c_str(),
               kind_text(kind).c_str());

      // The field must lie in stored bytes the loader patches.
      const u64 width = field_width(use);
      // The whole 4 or 8 bytes must lie within the stored part of one segment. A field that runs
      // into the zero-filled part has no complete value in the file to adjust.
      bool stored = false;
      for (const auto& l : loads)
        if (range_inside(rela.r_offset, width, l.ph.p_vaddr, l.ph.p_filesz)) stored = true;
      if (!stored)
        REJECT("relocation at 0x%llx in %s (%s) patches bytes outside every LOAD segment's "
               "stored data", ull(rela.r_offset), patched_name.c_str(), kind_text(kind).c_str());
      // Not implied by the test above: a NOBITS section can pull the limit below the end of a
      // segment's stored bytes.
      if (rela.r_offset - kernel_link_virtual > c.relocation_limit)
        REJECT("relocation at 0x%llx in %s (%s) lies beyond the relocation limit 0x%llx (the "
               "start of the zero-initialised data)", ull(rela.r_offset), patched_name.c_str(),
               kind_text(kind).c_str(), ull(c.relocation_limit));
      (use == relocation_use::list_64 ? list_64 : list_32).push_back(static_cast<u32>(rela.r_offset));
      fields.push_back({rela.r_offset, width, kind, patched_name});
    }
  }
  if (!have_relocation_sections)
    REJECT("no relocation sections for the loaded sections (link with --emit-relocs)");
  // Sorted by offset, an overlap always shows between neighbours.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.offset < b.offset; });
  for (size_t i = 1; i < fields.size(); ++i) {
    const auto& a = fields[i - 1];
    const auto& b = fields[i];
    // A 64-bit field at 0x1000 ends at 0x1008, so a field at 0x1004 is refused and one at 0x1008
    // is accepted. The same offset listed twice is refused as well.
    if (a.offset + a.width > b.offset)
      REJECT("relocation at 0x%llx in %s (%s) and relocation at 0x%llx in %s (%s) patch "
             "overlapping bytes", ull(a.offset), a.section.c_str(), kind_text(a.kind).c_str(),
             ull(b.offset), b.section.c_str(), kind_text(b.kind).c_str());
  }
  std::sort(list_64.begin(), list_64.end());
  std::sort(list_32.begin(), list_32.end());

  // The two extra words are the zeros in front of each list. Three 64-bit and five 32-bit entries
  // make 10 words, or 40 bytes.
  const u64 list_words = 2 + list_64.size() + list_32.size();
  const u64 decompressed = elf_end + 4 * list_words;
  // Besides the limit itself, this ensures that the casts to u32 at the end lose nothing.
  if (decompressed > 0xffffffffu)
    REJECT("decompressed image of 0x%llx bytes does not fit the 32-bit length", ull(decompressed));

  auto& image = out->image;
  // Filled with zeros first, so gaps between the copied pieces do not carry over symbols or other
  // file contents.
  image.assign(decompressed, 0);
  std::memcpy(image.data(), bytes.data(), sizeof(elf64_header));
  std::memcpy(image.data() + eh.e_phoff, bytes.data() + eh.e_phoff,
              u64{eh.e_phnum} * sizeof(elf64_program_header));
  // The bytes stay at their file offsets, since the copied program headers still refer to those.
  // Moving them to their destinations is left to the loader.
  for (const auto& ph : phdrs)
    if (ph.p_filesz != 0)
      std::memcpy(image.data() + ph.p_offset, bytes.data() + ph.p_offset, ph.p_filesz);
  // The section table is not copied, so the header must not point to it any more. This version is
  // written after the other copies, because a non-LOAD segment may include the ELF header and
  // would bring the old one back.
  elf64_header stripped = eh;
  stripped.e_shoff = 0;
  stripped.e_shnum = 0;
  stripped.e_shentsize = 0;
  stripped.e_shstrndx = 0;
  std::memcpy(image.data(), &stripped, sizeof(stripped));

  // Each put advances this offset; after the last one it equals the decompressed size, because
  // that was computed from the same word count.
  u64 at = elf_end;
  auto put = [&](u32 word) {
    std::memcpy(image.data() + at, &word, 4);
    at += 4;
  };
  // Each list has its zero in front, not behind. Read backwards from the end of the image, the
  // 32-bit entries come first, then a zero, then the 64-bit entries and the last zero.
  put(0);
  for (u32 e : list_64) put(e);
  put(0);
  for (u32 e : list_32) put(e);

  c.decompressed_bytes = static_cast<u32>(decompressed);
  out->relocation_list_offset = elf_end;
  out->relocations_64 = static_cast<u32>(list_64.size());
  out->relocations_32 = static_cast<u32>(list_32.size());
}

}  // namespace

std::string build_kernel_image(const std::string& name, std::span<const u8> elf,
                               kernel_image_build* out) {
  // Only refusals become messages. Another exception, such as a failed allocation, passes on to
  // the caller.
  try {
    build(name, elf, out);
  } catch (const rejected& r) {
    return r.message;
  }
  return "";
}
