// The probe kernel's first C++: runs at the physical placement on the
// inherited page tables, builds the kernel's own tables (the first 4 GiB
// identity-mapped, the kernel's virtual range onto where it was placed) and
// loads them; also the exception table and its report. Built
// position-independent (see runtime.h).
#include "page_tables.h"
#include "runtime.h"

namespace probe {
namespace {

constexpr u64 cr4_la57 = 1ull << 12;
constexpr u64 cr4_pge = 1ull << 7;
constexpr u64 four_gib = 0x100000000ull;
constexpr u32 pool_pages = 64;

struct idt_gate {
  u16 offset_low;
  u16 selector;
  u8 ist;
  u8 type_attributes;
  u16 offset_middle;
  u32 offset_high;
  u32 reserved;
};
static_assert(sizeof(idt_gate) == 16);

struct exception_frame {
  u64 vector, error_code, rip, cs, rflags, rsp, ss;
};

constinit table_pool pool{};
constinit u64 top_table_phys = 0;
constinit int levels = 4;
constinit u64 physical_base = 0;
constinit u64 delta = 0;
constinit unsigned address_bits = 36;
constinit bool reporting_exception = false;
alignas(4096) constinit u64 pool_storage[pool_pages][512]{};
alignas(16) constinit idt_gate idt[32]{};

inline void write_cr3(u64 v) { asm volatile("mov %0, %%cr3" : : "r"(v) : "memory"); }
inline u64 read_cr3() {
  u64 v;
  asm volatile("mov %%cr3, %0" : "=r"(v));
  return v;
}
inline u64 read_cr4() {
  u64 v;
  asm volatile("mov %%cr4, %0" : "=r"(v));
  return v;
}
inline void write_cr4(u64 v) { asm volatile("mov %0, %%cr4" : : "r"(v) : "memory"); }

unsigned probe_address_bits() {
  u32 a, b, c, d;
  asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0x80000000u), "c"(0));
  if (a < 0x80000008u) return 36;
  asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0x80000008u), "c"(0));
  const unsigned bits = a & 0xff;
  return bits >= 32 && bits <= 52 ? bits : 36;
}

[[noreturn]] void early_failure(const char* reason, u64 value) {
  put_line_text("probe_early_failure", reason);
  put_line_hex("probe_early_failure_value", value);
  put_line_text("probe_verdict", "fail");
  probe_exit(PROBE_EXIT_FAIL);
}

}  // namespace

void install_exception_table() {
  u16 cs;
  asm volatile("mov %%cs, %0" : "=r"(cs));
  const u64 stubs = reinterpret_cast<u64>(probe_exception_stubs);
  for (unsigned v = 0; v < 32; ++v) {
    const u64 handler = stubs + 16 * v;  // each stub fills a 16-byte slot
    idt[v] = idt_gate{u16(handler), cs, 0, 0x8e, u16(handler >> 16), u32(handler >> 32), 0};
  }
  struct __attribute__((packed)) {
    u16 limit;
    u64 base;
  } idtr{sizeof(idt) - 1, reinterpret_cast<u64>(idt)};
  asm volatile("lidt %0" : : "m"(idtr));
}

u64 physical_load_address() { return physical_base; }
u64 virtual_delta() { return delta; }
int paging_levels() { return levels; }
unsigned physical_address_bits() { return address_bits; }

void page_tables_at_virtual_address() { pool.pages = pool_storage; }

bool ensure_identity_mapped(u64 start, u64 bytes) {
  if (bytes == 0) bytes = 1;
  const u64 end = start + bytes;
  if (end < start || end > (1ull << address_bits)) return false;
  if (end <= four_gib) return true;
  const u64 first = (start < four_gib ? four_gib : start) & ~(page_bytes_2m - 1);
  const u64 last = align_up(end, page_bytes_2m);
  if (!map_range(pool, top_table_phys, levels, first, first, last - first, page_bytes_2m))
    return false;
  write_cr3(read_cr3());
  return true;
}

}  // namespace probe

using namespace probe;

extern "C" u64 probe_early_setup() {
  console_init();
  install_exception_table();
  address_bits = probe_address_bits();

  // Where the code runs now (RIP-relative) and where the loader's relocation
  // says its virtual address is (a relocated 64-bit pointer to the same place).
  physical_base = reinterpret_cast<u64>(probe_text_start);
  const u64 virtual_base = probe_abs64_data[0];
  const u64 extent = align_up(u64(probe_bss_end - probe_text_start), page_bytes_4k);
  if (virtual_base < kernel_map_base || (virtual_base & (page_bytes_4k - 1)) != 0 ||
      virtual_base + extent < virtual_base)
    early_failure("virtual_address_unusable", virtual_base);

  levels = (probe_entry_state.cr4 & cr4_la57) ? 5 : 4;
  pool = table_pool{pool_storage, reinterpret_cast<u64>(pool_storage), pool_pages, 0};
  top_table_phys = take_table_page(pool);
  bool ok = map_range(pool, top_table_phys, levels, 0, 0, four_gib, page_bytes_2m);
  if (ok && physical_base + extent > four_gib) {
    const u64 first = physical_base & ~(page_bytes_2m - 1);
    ok = map_range(pool, top_table_phys, levels, first, first,
                   align_up(physical_base + extent, page_bytes_2m) - first, page_bytes_2m);
  }
  ok = ok && map_range(pool, top_table_phys, levels, virtual_base, physical_base, extent,
                       page_bytes_4k);
  if (!ok) early_failure("page_tables_not_built", virtual_base);

  write_cr3(top_table_phys);
  // Global entries of the inherited tables survive a CR3 load: toggling
  // CR4.PGE flushes them.
  const u64 cr4 = read_cr4();
  if (cr4 & cr4_pge) {
    write_cr4(cr4 & ~cr4_pge);
    write_cr4(cr4);
  }
  delta = virtual_base - physical_base;
  return delta;
}

// Called by the exception stubs with the frame they built; never returns.
extern "C" [[noreturn]] void probe_exception_report(const probe::exception_frame* frame) {
  if (reporting_exception) probe_exit(PROBE_EXIT_FAULT);
  reporting_exception = true;
  u64 cr2;
  asm volatile("mov %%cr2, %0" : "=r"(cr2));
  put_char('\n');
  put_line_decimal("probe_exception", frame->vector);
  put_line_hex("probe_exception_error_code", frame->error_code);
  put_line_hex("probe_exception_rip", frame->rip);
  put_line_hex("probe_exception_cr2", cr2);
  put_line_text("probe_verdict", "fail");
  probe_exit(PROBE_EXIT_FAULT);
}
