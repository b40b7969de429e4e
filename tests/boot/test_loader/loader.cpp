// The test loader: a multiboot program that does what a boot loader does for
// the boot image's direct roads. It reads the image's boot header, builds the
// boot parameter block (clean, or dirty with the sentinel set), the command
// line, the memory map from the multiboot map, names the initial RAM disk,
// copies the protected-mode image to its load address and enters the 32-bit
// entry, or builds long-mode tables of its own (4- or 5-level, mapping only
// what the 64-bit entry is promised) and enters the 64-bit entry. The memory
// plan is in loader.ld. Everything it says goes to COM1 as "loader: " lines.
#include "cc_blob.h"
#include "efi_memory_descriptor.h"
#include "efi_guid.h"
#include "efi_system_table.h"
#include "loader/image_layout.h"
#include "loader_logic.h"
#include "multiboot.h"
#include "probe-kernel/probe_kernel.h"
#include "unaccepted_memory_table.h"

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

// The "EL64" hand-off (uefi=1): a system table whose configuration-table
// array names a decoy copy of the ACPI root pointer, a type-4 record naming
// the real array (both arrays also name the unaccepted-memory table when the
// scenario asks for one), and a UEFI memory map in which [64 MiB, 256 MiB) is not
// conventional memory, so that the report shows which array and which map
// the image used. The loader's own memory, which holds these tables, is
// EfiLoaderData there, as a firmware would describe it.
constexpr u32 uefi_descriptor_stride = 48;
constexpr u64 uefi_hole_start = 0x4000000, uefi_hole_end = 0x10000000;
constexpr u32 uefi_descriptor_capacity = 3 * max_map_entries;
constexpr EFI_GUID acpi_20_table_guid =
    make_efi_guid(0x8868e871, 0xe4f1, 0x11d3, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81);
constexpr EFI_GUID acpi_10_table_guid =
    make_efi_guid(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);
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

// ccblob=1: a type-7 record naming a confidential-computing blob ("AMDE",
// a one-entry CPUID table), and garbage in the block's cc_blob_location.
// Outside an SEV-SNP guest the image must ignore the blob and clear the field.
constexpr u32 cc_blob_location_garbage = 0xdeadbeef;
struct cc_blob_layout {
  snp_leaf_table cpuid_table;  // first: the table is page-aligned
  u8 cpuid_table_rest[4096 - sizeof(snp_leaf_table)];
  cc_blob blob;
  cc_blob_record record;
};
alignas(4096) cc_blob_layout cc_blob_offer;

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
    p.long_mode = (cpuid(0x80000001).edx & cpuid_80000001_edx_lm) != 0;
  return p;
}

u32 address_of(const void* p) { return u32(reinterpret_cast<uintptr_t>(p)); }

// Fills cc_blob_offer; returns the record's address.
u32 build_cc_blob_offer() {
  cc_blob_layout& o = cc_blob_offer;
  o.cpuid_table.entry_count = 1;
  o.cpuid_table.entries[0] = snp_leaf_entry{0, 0, 1, 0, 0xd, 0x68747541, 0x444d4163, 0x69746e65, 0};
  o.blob = cc_blob{cc_blob_signature, 2, 0, 0, 0, 0, address_of(&o.cpuid_table), 4096, 0};
  o.record.record = extra_data_record{0, extra_type_cc_blob, sizeof o.record - sizeof o.record.record};
  o.record.blob_address = address_of(&o.blob);
  return address_of(&o.record);
}

// The ACPI root pointer that the BIOS put in 0xe0000-0xfffff: "RSD PTR " on a
// 16-byte boundary with a zero sum over its first 20 bytes. 0 when none.
u32 find_bios_rsdp() {
  for (u32 a = 0xe0000; a < 0x100000; a += 16) {
    const u8* p = reinterpret_cast<const u8*>(uintptr_t(a));
    static constexpr char signature[] = "RSD PTR ";
    bool match = true;
    for (u32 i = 0; i < 8; ++i) match = match && p[i] == u8(signature[i]);
    if (!match) continue;
    u8 sum = 0;
    for (u32 i = 0; i < 20; ++i) sum = u8(sum + p[i]);
    if (sum == 0) return a;
  }
  return 0;
}

void set_guid(u8* out, EFI_GUID guid) {
  for (u32 i = 0; i < 8; ++i) {
    out[i] = u8(guid.first_half >> (8 * i));
    out[8 + i] = u8(guid.second_half >> (8 * i));
  }
}

// Builds the hand-off's tables and fills firmware_handoff; returns the
// address of the type-4 record to chain.
u32 build_uefi_handoff(boot_parameter_block* block, u32 rsdp, const unaccepted_request& unaccepted) {
  uefi_tables_layout& t = uefi_tables;
  t.system_table.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  t.system_table.Hdr.Revision = 0x00020046;
  t.system_table.Hdr.HeaderSize = sizeof t.system_table;
  t.system_table.NumberOfTableEntries = 1;
  t.system_table.ConfigurationTable = address_of(t.decoy_array);
  const u8* real = reinterpret_cast<const u8*>(uintptr_t(rsdp));
  for (u32 i = 0; i < sizeof t.decoy_rsdp; ++i) t.decoy_rsdp[i] = real[i];
  // The ACPI 2.0 entry names a root pointer of revision 2 or later.
  const EFI_GUID acpi_guid = real[15] >= 2 ? acpi_20_table_guid : acpi_10_table_guid;
  set_guid(t.decoy_array[0].VendorGuid, acpi_guid);
  t.decoy_array[0].VendorTable = address_of(t.decoy_rsdp);
  set_guid(t.real_array[0].VendorGuid, acpi_guid);
  t.real_array[0].VendorTable = rsdp;
  if (unaccepted.present) {
    fill_unaccepted_table(unaccepted, unaccepted_table);
    set_guid(t.decoy_array[1].VendorGuid, unaccepted_memory_table_guid);
    t.decoy_array[1].VendorTable = address_of(unaccepted_table);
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

  const memory_cut cuts[] = {
      {uefi_hole_start, uefi_hole_end, EfiBootServicesData},
      {address_of(loader_image_start), address_of(loader_image_end), EfiLoaderData}};
  const u32 descriptors =
      build_uefi_memory_map(memory_map, memory_map_count, cuts, sizeof cuts / sizeof cuts[0],
                            uefi_memory_map, uefi_descriptor_stride, uefi_descriptor_capacity);
  firmware_handoff& f = block->firmware_handoff;
  f = firmware_handoff{handoff_signature_64, address_of(&t.system_table), uefi_descriptor_stride,
                       1, address_of(uefi_memory_map), descriptors * uefi_descriptor_stride, 0, 0};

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
  for (u32 i = 0; i < descriptors; ++i) {
    EFI_MEMORY_DESCRIPTOR d;
    memcpy(&d, uefi_memory_map + i * uefi_descriptor_stride, sizeof d);
    say("loader: uefi-memory");
    say_pair("start", d.PhysicalStart);
    say_pair("pages", d.NumberOfPages);
    say_number("type", d.Type);
    say("\n");
  }
  return address_of(&type4_record);
}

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
  const u64 loader_start = address_of(loader_image_start), loader_end = address_of(loader_image_end);
  if (s.check_buffer) {
    if (plan.busy_end > 0x100000000ull) fail("the image's buffer would end above 4 GiB");
    if (ranges_overlap(plan.load, plan.busy_end, loader_start, loader_end))
      fail_range("the image's memory", plan.load, plan.busy_end, "overlaps the loader", loader_start,
                 loader_end);
    for (u32 i = 0; i < module_count; ++i)
      if (ranges_overlap(plan.load, plan.busy_end, modules[i].mod_start, modules[i].mod_end))
        fail_range("the image's memory", plan.load, plan.busy_end, "overlaps a module",
                   modules[i].mod_start, modules[i].mod_end);
    if (!inside_usable_memory(memory_map, memory_map_count, plan.load, plan.busy_end))
      fail_range("the image's memory", plan.load, plan.busy_end, "is not usable RAM", 0, 0);
  } else {
    // Entered anyway, the image must refuse the buffer before it writes into
    // it; the copied image itself must still fit where it is put.
    const u64 image_end = s.load_address + image_bytes;
    if (ranges_overlap(s.load_address, image_end, loader_start, loader_end))
      fail_range("the image", s.load_address, image_end, "overlaps the loader", loader_start,
                 loader_end);
    for (u32 i = 0; i < module_count; ++i)
      if (ranges_overlap(s.load_address, image_end, modules[i].mod_start, modules[i].mod_end))
        fail_range("the image", s.load_address, image_end, "overlaps a module",
                   modules[i].mod_start, modules[i].mod_end);
    say("loader: warning: the image's buffer is not checked (checkbuffer=0)\n");
  }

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
  const u32 rsdp = find_bios_rsdp();
  if (s.uefi && rsdp == 0)
    fail("no ACPI root pointer in 0xe0000-0xfffff to offer through the configuration tables");
  u32 records = 0;
  u64 chain_head = 0;
  if (with_tsc) {
    tsc_record.header = extra_data_record{0, PROBE_TSC_RECORD_TYPE, sizeof(u64)};
    tsc_record.tsc = 0;
    chain_head = address_of(&tsc_record);
    ++records;
  }
  build_block(&block_page, block_inputs{file, s.dirty_block, s.screen, s.load_address,
                                        cmdline_address, initrd_address, initrd_length, 0,
                                        memory_map, memory_map_count});
  if (s.uefi) {
    const u32 type4 = build_uefi_handoff(&block_page, rsdp, s.unaccepted);
    if (with_tsc)
      tsc_record.header.next_record = type4;
    else
      chain_head = type4;
    ++records;
  }
  if (s.cc_blob) {
    // Ahead of the other records: the image takes the first type-7 record.
    const u32 record = build_cc_blob_offer();
    cc_blob_offer.record.record.next_record = chain_head;
    chain_head = record;
    block_page.cc_blob_location = cc_blob_location_garbage;
    ++records;
  }
  block_page.header_copy.extra_data_head = chain_head;

  // What the image must leave alone besides the block, the command line and
  // the initial RAM disk: the records, and the memory map it may choose from.
  for (u64 at = chain_head; at != 0;) {
    const auto* record = reinterpret_cast<const extra_data_record*>(uintptr_t(at));
    say("loader: record");
    say_pair("address", at);
    say_pair("type", record->record_type);
    say_pair("bytes", sizeof(extra_data_record) + record->body_length);
    say("\n");
    at = record->next_record;
  }
  for (u32 i = 0; i < block_page.legacy_map_count; ++i) {
    const memory_map_entry& e = block_page.legacy_memory_map[i];
    say("loader: memory");
    say_pair("base", e.base_address);
    say_pair("length", e.length);
    say_number("type", e.range_type);
    say("\n");
  }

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
  say_pair("rsdp", rsdp);
  say_number("map_count", block_page.legacy_map_count);
  say_number("records", records);
  say_number("uefi", s.uefi);
  say_number("ccblob", s.cc_blob);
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
  enter_entry64(u32(top), u32(cr4), u32(s.load_address) + entry64_image_offset, address_of(&block_page),
                tsc_slot, s.set_df);
}
