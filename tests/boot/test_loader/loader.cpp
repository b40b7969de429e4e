// The test loader: a multiboot program that does what a boot loader does for
// the boot image's direct roads. It reads the image's boot header, builds the
// boot parameter block (clean, or dirty with the sentinel set), the command
// line, the memory map from the multiboot map, names the initial RAM disk,
// copies the protected-mode image to its load address and enters the 32-bit
// entry, or builds long-mode tables of its own (4- or 5-level, mapping only
// what the 64-bit entry is promised) and enters the 64-bit entry. The memory
// plan is in loader.ld. Everything it says goes to COM1 as "loader: " lines.
#include "loader_logic.h"
#include "multiboot.h"
#include "probe-kernel/probe_kernel.h"

using namespace test_loader;

extern "C" {
[[noreturn]] void enter_entry32(u32 entry, u32 block, u32 tsc_slot, u32 set_df);
[[noreturn]] void enter_entry64(u32 top_table, u32 cr4, u32 entry, u32 block, u32 tsc_slot,
                                u32 set_df);
extern char loader_image_start[], loader_image_end[];
extern char handoff_page_start[], handoff_page_end[];
[[noreturn]] void loader_main(u32 magic, u32 info_address);

// The compiler may call these for copies and clears.
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
}

namespace {

constexpr u16 com1 = 0x3f8;
constexpr u16 debug_exit_port = PROBE_EXIT_PORT;
// Written to the isa-debug-exit port when the loader gives up (QEMU exit
// status 2 x 0x21 + 1 = 67).
constexpr u8 loader_exit_failure = 0x21;

constexpr u32 max_modules = 2;
constexpr u32 max_map_entries = 128;
constexpr u32 cmdline_buffer_bytes = 4096;

constexpr u64 cr4_pae = 1u << 5;
constexpr u64 cr4_la57 = 1u << 12;

struct tsc_record_layout {
  extra_data_record header;
  u64 tsc;
};

alignas(4096) boot_parameter_block block_page;
alignas(4096) char kernel_cmdline[cmdline_buffer_bytes];
alignas(4096) tsc_record_layout tsc_record;
char loader_cmdline[cmdline_buffer_bytes];
multiboot::module modules[max_modules];
u32 module_count;
memory_map_entry memory_map[max_map_entries];
u32 memory_map_count;
char error_text[160];

constexpr u32 table_pool_pages = 512;  // maps up to 1 GiB in 4 KiB pages
alignas(4096) u64 table_pages[table_pool_pages][512];

inline void outb(u16 port, u8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
inline u8 inb(u16 port) {
  u8 value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

void serial_init() {
  outb(com1 + 1, 0x00);  // no interrupts
  outb(com1 + 3, 0x80);  // divisor latch
  outb(com1 + 0, 0x01);  // 115200 baud
  outb(com1 + 1, 0x00);
  outb(com1 + 3, 0x03);  // 8N1
  outb(com1 + 2, 0xc7);  // FIFO on, cleared
  outb(com1 + 4, 0x03);  // DTR, RTS
}

void put_char(char c) {
  for (u32 spins = 0; spins < 100000 && (inb(com1 + 5) & 0x20) == 0; ++spins) {
  }
  outb(com1, u8(c));
}

void say(const char* s) {
  while (*s) {
    if (*s == '\n') put_char('\r');
    put_char(*s++);
  }
}

void say_hex(u64 value) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value);
  say("0x");
  while (n) put_char(digits[--n]);
}

void say_decimal(u32 value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = char('0' + value % 10);
    value /= 10;
  } while (value);
  while (n) put_char(digits[--n]);
}

void say_pair(const char* key, u64 value) {
  say(" ");
  say(key);
  say("=");
  say_hex(value);
}

void say_number(const char* key, u32 value) {
  say(" ");
  say(key);
  say("=");
  say_decimal(value);
}

[[noreturn]] void halt() {
  for (;;) asm volatile("cli; hlt");
}

[[noreturn]] void fail(const char* what) {
  say("loader: error: ");
  say(what);
  say("\n");
  outb(debug_exit_port, loader_exit_failure);
  halt();
}

[[noreturn]] void fail_range(const char* what, u64 a, u64 b, const char* other, u64 c, u64 d) {
  say("loader: error: ");
  say(what);
  say(" [");
  say_hex(a);
  say(", ");
  say_hex(b);
  say(") ");
  say(other);
  if (c != d) {
    say(" [");
    say_hex(c);
    say(", ");
    say_hex(d);
    say(")");
  }
  say("\n");
  outb(debug_exit_port, loader_exit_failure);
  halt();
}

struct cpuid_result {
  u32 eax, ebx, ecx, edx;
};

cpuid_result cpuid(u32 leaf, u32 subleaf = 0) {
  cpuid_result r;
  asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
  return r;
}

// CPUID exists when EFLAGS.ID (bit 21) can be toggled.
bool has_cpuid() {
  u32 before, after;
  asm volatile(
      "pushfl\n\tpopl %0\n\tmovl %0, %1\n\txorl $0x200000, %1\n\tpushl %1\n\tpopfl\n\t"
      "pushfl\n\tpopl %1\n\tpushl %0\n\tpopfl"
      : "=&r"(before), "=&r"(after));
  return ((before ^ after) & 0x200000) != 0;
}

struct processor {
  bool tsc, long_mode, la57;
  u32 max_basic_leaf;
};

processor probe_processor() {
  processor p{};
  if (!has_cpuid()) return p;
  p.max_basic_leaf = cpuid(0).eax;
  if (p.max_basic_leaf >= 1) p.tsc = (cpuid(1).edx >> 4) & 1;
  if (p.max_basic_leaf >= 7) p.la57 = (cpuid(7, 0).ecx >> 16) & 1;
  const u32 max_extended = cpuid(0x80000000).eax;
  if (max_extended >= 0x80000001 && max_extended < 0x8000ffff)
    p.long_mode = (cpuid(0x80000001).edx >> 29) & 1;
  return p;
}

u32 address_of(const void* p) { return u32(reinterpret_cast<uintptr_t>(p)); }

void copy_string(char* dst, u32 bytes, const char* src, const char* what) {
  u32 i = 0;
  for (; src[i]; ++i) {
    if (i + 1 == bytes) fail(what);
    dst[i] = src[i];
  }
  dst[i] = 0;
}

void read_multiboot_info(const multiboot::info* info) {
  if (info->flags & multiboot::info_cmdline)
    copy_string(loader_cmdline, sizeof loader_cmdline,
                reinterpret_cast<const char*>(uintptr_t(info->cmdline)),
                "the loader's command line is too long");
  if ((info->flags & multiboot::info_modules) == 0 || info->mods_count == 0)
    fail("no boot image: pass it as the first module (-initrd \"IMAGE[,INITRD]\")");
  if (info->mods_count > max_modules) fail("more than two modules (the boot image and an initrd)");
  const auto* mods = reinterpret_cast<const multiboot::module*>(uintptr_t(info->mods_addr));
  module_count = info->mods_count;
  for (u32 i = 0; i < module_count; ++i) modules[i] = mods[i];

  if (info->flags & multiboot::info_memory_map) {
    u32 at = info->mmap_addr;
    const u32 end = info->mmap_addr + info->mmap_length;
    while (at < end) {
      const auto* e = reinterpret_cast<const multiboot::mmap_entry*>(uintptr_t(at));
      if (memory_map_count == max_map_entries) {
        say("loader: warning: memory map cut to 128 entries\n");
        break;
      }
      memory_map[memory_map_count++] = memory_map_entry{e->base_addr, e->length, e->type};
      at += e->size + 4;
    }
  } else if (info->flags & multiboot::info_memory) {
    memory_map[0] = memory_map_entry{0, u64(info->mem_lower_kib) << 10, AddressRangeMemory};
    memory_map[1] = memory_map_entry{0x100000, u64(info->mem_upper_kib) << 10, AddressRangeMemory};
    memory_map_count = 2;
  } else {
    fail("the multiboot information has no memory map");
  }
}

// The paging-level step of the image switches when the level it wants (5 when
// the processor has LA57 with a largest basic leaf above 6 and the command
// line exists without "no5lvl") differs from the level it runs at.
bool image_will_switch_levels(const scenario& s, const processor& cpu) {
  const bool wants_five = cpu.la57 && cpu.max_basic_leaf > 6 && s.has_cmdline &&
                          !has_word(s.cmdline, s.cmdline_length, "no5lvl");
  return wants_five != (s.levels == 5);
}

void map_or_fail(table_pool& pool, u64 top, int levels, u64 start, u64 end, const char* what) {
  if (start == end) return;
  if (!map_identity(pool, top, levels, start, end))
    fail_range("out of page-table pages while mapping", start, end, what, 0, 0);
  say("loader: mapped");
  say_pair("start", start);
  say_pair("end", end);
  say(" (");
  say(what);
  say(")\n");
}

}  // namespace

extern "C" void* memcpy(void* dst, const void* src, size_t n) {
  void* d = dst;
  size_t words = n >> 2, rest = n & 3;
  asm volatile("rep movsl\n\tmovl %3, %%ecx\n\trep movsb"
               : "+D"(d), "+S"(src), "+c"(words)
               : "r"(rest)
               : "memory");
  return dst;
}

extern "C" void* memmove(void* dst, const void* src, size_t n) {
  u8* d = static_cast<u8*>(dst);
  const u8* s = static_cast<const u8*>(src);
  if (d <= s || d >= s + n) return memcpy(dst, src, n);
  while (n) {
    --n;
    d[n] = s[n];
  }
  return dst;
}

extern "C" void* memset(void* dst, int c, size_t n) {
  void* d = dst;
  asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
  return dst;
}

extern "C" void loader_main(u32 magic, u32 info_address) {
  serial_init();
  say("loader: test loader started\n");
  if (magic != multiboot::loader_magic) fail("not started by a multiboot boot loader");
  read_multiboot_info(reinterpret_cast<const multiboot::info*>(uintptr_t(info_address)));
  say("loader: command line: ");
  say(loader_cmdline);
  say("\n");

  scenario s;
  if (const char* error = parse_scenario(loader_cmdline, &s, error_text, sizeof error_text))
    fail(error);
  const processor cpu = probe_processor();

  for (u32 i = 0; i < module_count; ++i) {
    say(i == 0 ? "loader: boot image" : "loader: initrd");
    say_pair("start", modules[i].mod_start);
    say_pair("end", modules[i].mod_end);
    say("\n");
  }
  const u8* file = reinterpret_cast<const u8*>(uintptr_t(modules[0].mod_start));
  const u32 file_bytes = modules[0].mod_end - modules[0].mod_start;
  if (file_bytes < 0x400) fail("the boot image file is shorter than its boot header");
  const auto& header =
      *reinterpret_cast<const boot_header*>(file + boot_header_file_offset);
  if (header.header_magic != header_magic_hdrs) fail("the boot image has no boot header (no \"HdrS\" at 0x202)");
  const u32 setup_bytes = (u32(header.setup_sector_count) + 1) * 512;
  if (setup_bytes >= file_bytes) fail("the boot image has no protected-mode part after its setup sectors");
  const u32 image_bytes = file_bytes - setup_bytes;
  if (u64(header.image_paragraphs) * 16 > image_bytes)
    fail("image_paragraphs names more bytes than the file holds after the setup sectors");

  memory_plan plan;
  if (!plan_memory(s.load_address, header.load_alignment, header.reserve_bytes, &plan))
    fail("load_alignment is not a power of two");
  if (plan.busy_end > 0x100000000ull) fail("the image's buffer would end above 4 GiB");
  const u64 loader_start = address_of(loader_image_start), loader_end = address_of(loader_image_end);
  if (ranges_overlap(plan.load, plan.busy_end, loader_start, loader_end))
    fail_range("the image's memory", plan.load, plan.busy_end, "overlaps the loader", loader_start,
               loader_end);
  for (u32 i = 0; i < module_count; ++i)
    if (ranges_overlap(plan.load, plan.busy_end, modules[i].mod_start, modules[i].mod_end))
      fail_range("the image's memory", plan.load, plan.busy_end, "overlaps a module",
                 modules[i].mod_start, modules[i].mod_end);
  if (!inside_usable_memory(memory_map, memory_map_count, plan.load, plan.busy_end))
    fail_range("the image's memory", plan.load, plan.busy_end, "is not usable RAM", 0, 0);

  u32 initrd_address = 0, initrd_length = 0;
  if (module_count > 1) {
    initrd_address = modules[1].mod_start;
    initrd_length = modules[1].mod_end - modules[1].mod_start;
    if (u64(initrd_address) + initrd_length - 1 > header.initrd_limit && initrd_length)
      fail("the initrd lies above the image's initrd_limit");
  }

  u32 cmdline_address = 0;
  if (s.has_cmdline) {
    u32 length = s.cmdline_length;
    const u32 limit = header.cmdline_max < cmdline_buffer_bytes - 1 ? header.cmdline_max
                                                                    : cmdline_buffer_bytes - 1;
    if (length > limit) {
      say("loader: warning: kernel command line cut to cmdline_max bytes\n");
      length = limit;
    }
    for (u32 i = 0; i < length; ++i) kernel_cmdline[i] = s.cmdline[i];
    kernel_cmdline[length] = 0;
    s.cmdline = kernel_cmdline;
    s.cmdline_length = length;
    cmdline_address = address_of(kernel_cmdline);
  }

  const bool with_tsc = s.tsc_record && cpu.tsc;
  if (with_tsc) {
    tsc_record.header = extra_data_record{0, PROBE_TSC_RECORD_TYPE, sizeof(u64)};
    tsc_record.tsc = 0;
  }
  build_block(&block_page, block_inputs{file, s.dirty_block, s.screen, s.load_address,
                                        cmdline_address, initrd_address, initrd_length,
                                        with_tsc ? address_of(&tsc_record) : 0u, memory_map,
                                        memory_map_count});

  memmove(reinterpret_cast<void*>(uintptr_t(s.load_address)), file + setup_bytes, image_bytes);

  say("loader: handoff");
  say_number("entry", u32(s.entry));
  say_number("levels", s.entry == 64 ? u32(s.levels) : 0u);
  say_pair("load", plan.load);
  say_pair("output", plan.output);
  say_pair("reserve", header.reserve_bytes);
  say_pair("block", address_of(&block_page));
  say_pair("cmdline", cmdline_address);
  say_number("cmdline_length", s.has_cmdline ? s.cmdline_length : 0u);
  say_pair("initrd", initrd_address);
  say_pair("initrd_length", initrd_length);
  say_pair("tsc_record", with_tsc ? address_of(&tsc_record) : 0u);
  say_number("map_count", block_page.legacy_map_count);
  say_number("dirty", s.dirty_block);
  say("\n");

  const u32 tsc_slot = with_tsc ? address_of(&tsc_record.tsc) : 0u;
  if (s.entry == 32) {
    say("loader: entering the 32-bit entry\n");
    enter_entry32(u32(s.load_address), address_of(&block_page), tsc_slot, s.set_df);
  }

  if (!cpu.long_mode) fail("the processor has no long mode: the 64-bit entry cannot be reached");
  if (s.levels == 5 && !cpu.la57)
    fail("5-level paging asked for, but the processor has no LA57 (CPUID 7.0:ECX bit 16)");
  table_pool pool{table_pages, table_pool_pages, 0};
  const u64 top = take_table_page(pool);
  map_or_fail(pool, top, s.levels, plan.load, plan.busy_end, "image and its buffer");
  map_or_fail(pool, top, s.levels, address_of(&block_page), address_of(&block_page) + 4096,
              "boot parameter block");
  if (s.has_cmdline)
    map_or_fail(pool, top, s.levels, cmdline_address, cmdline_address + s.cmdline_length + 1,
                "command line");
  if (with_tsc)
    map_or_fail(pool, top, s.levels, address_of(&tsc_record),
                address_of(&tsc_record) + sizeof tsc_record, "extra-data record");
  map_or_fail(pool, top, s.levels, initrd_address, u64(initrd_address) + initrd_length, "initrd");
  map_or_fail(pool, top, s.levels, address_of(handoff_page_start), address_of(handoff_page_end),
              "loader's hand-off page");
  // With 5-level tables the image reads the inherited top table (the level-4
  // table under its entry 0) through the identity map, so the loader maps its
  // table pages then; at 4 levels they stay unmapped, which the image copes with.
  const bool tables = s.map_tables < 0 ? s.levels == 5 : s.map_tables == 1;
  if (tables)
    map_or_fail(pool, top, s.levels, address_of(table_pages),
                address_of(table_pages) + sizeof table_pages, "loader's page tables");
  const bool low = s.low_map < 0 ? image_will_switch_levels(s, cpu) : s.low_map == 1;
  if (low) map_or_fail(pool, top, s.levels, 0, 0x100000, "memory below 1 MiB");
  const u64 cr4 = cr4_pae | (s.levels == 5 ? cr4_la57 : 0) | s.extra_cr4;
  say("loader: entering the 64-bit entry");
  say_pair("cr4", cr4);
  say_number("table_pages", pool.used);
  say("\n");
  enter_entry64(u32(top), u32(cr4), u32(s.load_address) + 0x200, address_of(&block_page),
                tsc_slot, s.set_df);
}
