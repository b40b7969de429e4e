#include "tsc_table.h"

#include "console.h"
#include "firmware.h"
#include "support/loader_tsc_table.h"

namespace {

// It lies in the loader's own image, which nothing reuses before the kernel
// has reported.
loader_tsc_table tsc_table;

u64 read_tsc() {
  u32 low, high;
  asm volatile("rdtsc" : "=a"(low), "=d"(high));
  return u64{high} << 32 | low;
}

bool has_tsc() {
  constexpr u32 cpuid_edx_tsc = 1u << 4;  // leaf 1
  u32 a = 1, b, c = 0, d;
  asm volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
  return d & cpuid_edx_tsc;
}

}  // namespace

bool install_tsc_table() {
  if (!has_tsc()) {
    put("efiloader: no time-stamp counter: no tsc table\n");
    return false;
  }
  const auto install = member<status_t (*)(const EFI_GUID*, uintn)>(
      firmware.services->InstallConfigurationTable);
  if (install(&loader_tsc_table_guid, reinterpret_cast<uintn>(&tsc_table)) & error_bit)
    fail("InstallConfigurationTable(tsc table)");
  put("efiloader: tsc table ");
  put_uintn(reinterpret_cast<uintn>(&tsc_table));
  put("\n");
  return true;
}

void stamp_tsc_table() { tsc_table.tsc_at_start = read_tsc(); }
