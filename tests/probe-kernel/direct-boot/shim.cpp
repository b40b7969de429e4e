// Direct-boot shim: starts the probe kernel without the boot image, doing
// what the loader would. It places the kernel ELF (the first multiboot
// module) in a region, applies the relocations kept in its .rela sections
// for a chosen virtual load offset, fills a boot parameter block (command
// line, memory map, ACPI root pointer, initial RAM disk = the second module,
// two extra-data records, the last the time-stamp record) and enters the
// kernel: 64-bit mode, RSI = block, jump through RAX.
// Command-line words: phys=0x<region>, virt=0x<offset>,
// relocate=no32|no64 (skip one kind of relocation).
#include "boot/test_loader/multiboot.h"
#include "boot_parameter_block.h"
#include "elf64.h"
#include "probe_kernel.h"

namespace {

constexpr u64 block_address = 0x10000, cmdline_copy = 0x20000, records = 0x21000;

inline void out8(u16 port, u8 v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
void put(const char* s) {
  while (*s) out8(0x3f8, u8(*s++));
}
[[noreturn]] void fail(const char* s) {
  put("shim: ");
  put(s);
  put("\n");
  out8(PROBE_EXIT_PORT, 0x7f);
  for (;;) asm volatile("hlt");
}

bool starts_with(const char* s, const char* prefix) {
  while (*prefix)
    if (*s++ != *prefix++) return false;
  return true;
}
// The text after a word that starts with option, or null.
const char* find_option(const char* line, const char* option) {
  for (const char* p = line; *p; ++p) {
    if ((p != line && p[-1] != ' ') || !starts_with(p, option)) continue;
    while (*option++) ++p;
    return p;
  }
  return nullptr;
}
u64 parse_hex(const char* s) {
  if (starts_with(s, "0x")) s += 2;
  u64 v = 0;
  for (;; ++s) {
    const char c = *s;
    if (c >= '0' && c <= '9')
      v = v * 16 + u64(c - '0');
    else if (c >= 'a' && c <= 'f')
      v = v * 16 + u64(c - 'a' + 10);
    else
      return v;
  }
}
template <typename T>
T* at(u64 address) {
  return reinterpret_cast<T*>(address);
}

u64 find_rsdp() {
  for (u64 a = 0xe0000; a < 0x100000; a += 16)
    if (starts_with(at<const char>(a), "RSD PTR ")) return a;
  return 0;
}

}  // namespace

extern "C" void* memset(void* d, int c, std::size_t n) {
  auto* p = static_cast<volatile u8*>(d);
  for (std::size_t i = 0; i < n; ++i) p[i] = u8(c);
  return d;
}
extern "C" void* memmove(void* d, const void* s, std::size_t n) {
  auto* p = static_cast<u8*>(d);
  const auto* q = static_cast<const u8*>(s);
  if (p < q)
    for (std::size_t i = 0; i < n; ++i) p[i] = q[i];
  else
    for (std::size_t i = n; i-- > 0;) p[i] = q[i];
  return d;
}
extern "C" void* memcpy(void* d, const void* s, std::size_t n) { return memmove(d, s, n); }

extern "C" [[noreturn]] void shim_main(u32 info_address) {
  const auto* info = at<const multiboot::info>(info_address);
  const char* cmdline =
      (info->flags & multiboot::info_cmdline) ? at<const char>(info->cmdline) : "";
  if (!(info->flags & multiboot::info_modules) || info->mods_count < 1) fail("no kernel module");
  const auto* modules = at<const multiboot::module>(info->mods_addr);
  const u8* elf = at<const u8>(modules[0].mod_start);
  const auto* eh = at<const elf64_header>(modules[0].mod_start);
  if (*at<const u32>(modules[0].mod_start) != elf_magic) fail("the module is not an ELF file");

  u64 region = 0x2000000, virt = PROBE_LINK_PHYSICAL;
  if (const char* v = find_option(cmdline, "phys=")) region = parse_hex(v);
  if (const char* v = find_option(cmdline, "virt=")) virt = parse_hex(v);
  const bool relocate64 = !find_option(cmdline, "relocate=no64");
  const bool relocate32 = !find_option(cmdline, "relocate=no32");

  // The region starts dirty: the kernel must clear its own zero-initialised data.
  memset(at<void>(region), 0xcc, 0x800000);
  const auto* ph = at<const elf64_program_header>(modules[0].mod_start + eh->e_phoff);
  for (u16 i = 0; i < eh->e_phnum; ++i)
    if (ph[i].p_type == pt_load)
      memmove(at<void>(region + ph[i].p_paddr - PROBE_LINK_PHYSICAL), elf + ph[i].p_offset,
              ph[i].p_filesz);

  // What the loader's relocation list holds: the 64-bit and 32-bit absolute
  // fields of the loaded sections, each moved by virt - 16 MiB.
  const u64 delta = virt - PROBE_LINK_PHYSICAL;
  const auto* sh = at<const elf64_section_header>(modules[0].mod_start + eh->e_shoff);
  for (u16 i = 0; i < eh->e_shnum && delta != 0; ++i) {
    if (sh[i].sh_type != sht_rela || !(sh[sh[i].sh_info].sh_flags & shf_alloc)) continue;
    const auto* rela = at<const elf64_rela>(modules[0].mod_start + sh[i].sh_offset);
    for (u64 k = 0; k < sh[i].sh_size / sizeof(elf64_rela); ++k) {
      const u32 type = rela_kind(rela[k].r_info);
      const u64 field = region + (rela[k].r_offset - PROBE_LINK_VIRTUAL);
      if (type == r_x86_64_64 && relocate64) *at<u64>(field) += delta;
      if ((type == r_x86_64_32s || type == r_x86_64_32) && relocate32)
        *at<u32>(field) += u32(delta);
    }
  }

  auto* block = at<boot_parameter_block>(block_address);
  memset(block, 0, sizeof(*block));
  boot_header& h = block->header_copy;
  h.header_magic = header_magic_hdrs;
  h.boot_protocol_version = boot_protocol_version_value;
  h.loader_kind = 0xff;
  h.load_flag_bits = load_flag_loaded_high | (delta != 0 ? load_flag_randomized : 0);
  h.load_alignment = 0x200000;
  h.preferred_load_address = PROBE_LINK_PHYSICAL;
  char* line = at<char>(cmdline_copy);
  u64 n = 0;
  for (; cmdline[n] && n < 2047; ++n) line[n] = cmdline[n];
  line[n] = 0;
  h.cmdline_address = u32(cmdline_copy);
  if (info->flags & multiboot::info_memory_map) {
    u32 count = 0;
    for (u64 a = info->mmap_addr; a < u64(info->mmap_addr) + info->mmap_length && count < 128;) {
      const auto* m = at<const multiboot::mmap_entry>(a);
      block->legacy_memory_map[count++] = memory_map_entry{m->base_addr, m->length, m->type};
      a += m->size + 4;
    }
    block->legacy_map_count = u8(count);
  }
  block->acpi_root_pointer = find_rsdp();
  if (info->mods_count >= 2) {
    h.initrd_address = modules[1].mod_start;
    h.initrd_length = modules[1].mod_end - modules[1].mod_start;
  }
  auto* other = at<extra_data_record>(records);
  auto* tsc = at<extra_data_record>(records + 0x100);
  *other = extra_data_record{records + 0x100, 0x7fff0001, 4};
  *tsc = extra_data_record{0, PROBE_TSC_RECORD_TYPE, 8};
  h.extra_data_head = records;

  const u64 entry = region + eh->e_entry - PROBE_LINK_PHYSICAL;
  u32 lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  *at<u64>(records + 0x100 + sizeof(extra_data_record)) = lo | u64(hi) << 32;
  asm volatile("jmp *%%rax" : : "a"(entry), "S"(block) : "memory");
  __builtin_unreachable();
}
