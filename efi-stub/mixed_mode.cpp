// The mixed-mode builders (see mixed_mode.h). Built twice: for the host
// tests and, as 32-bit code, for mixed_mode_startup. No calls, no data.
#include "efi-stub/mixed_mode.h"

#include "x86_arch.h"

namespace {

constexpr u32 page = 4096;
constexpr u32 large_page = 0x200000;
constexpr u32 entries = 512;
constexpr u32 directories = 4;
constexpr u32 leaf_flags = u32(pte_present | pte_writable | pte_large);
constexpr u32 table_flags = u32(pte_present | pte_writable);

template <typename T>
T* at(u32 address) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

}  // namespace

// With top 0x9000 and a limit of 0x2f, s is 0x30 and 0x9000 - 0x30 - 8 = 0x8fc8 is aligned down to
// 0x8fc0. The code descriptor then ends at 0x8ff8, below top.
u32 mixed_mode_gdt_base(u32 top, u32 firmware_limit) {
  const u32 s = mixed_mode_gdt_selector(firmware_limit);
  return (top - s - mixed_mode_descriptor_bytes) & ~u32{15};
}

void fill_mixed_mode_gdt(u32 base, u32 firmware_base, u32 firmware_limit) {
  const u32 s = mixed_mode_gdt_selector(firmware_limit);
  volatile u32* to = at<u32>(base);
  const volatile u32* from = at<const u32>(firmware_base);
  // The volatile accesses also keep the compiler from turning this loop into a memcpy call, which
  // this code must not contain.
  for (u32 i = 0; i < s / 4; ++i) to[i] = from[i];
  to[s / 4] = u32(mixed_mode_code64_descriptor);
  to[s / 4 + 1] = u32(mixed_mode_code64_descriptor >> 32);
  volatile u16* record = at<u16>(base - sizeof(mixed_mode_gdt_record));
  record[0] = u16(s + mixed_mode_descriptor_bytes - 1);
  record[1] = u16(base);
  record[2] = u16(base >> 16);
  record[3] = u16(s);
}

void build_mixed_mode_page_tables(u32 tables) {
  volatile u32* directory = at<u32>(tables);
  // Fills all four directories as one array, since their pages are adjacent. Entries are 8 bytes,
  // so the low half of entry i is word 2 * i; the last, 2047, maps 0xffe00000, which still fits 32
  // bits.
  for (u32 i = 0; i < directories * entries; ++i) directory[2 * i] = i * large_page | leaf_flags;
  volatile u32* pointers = at<u32>(tables + directories * page);
  for (u32 k = 0; k < directories; ++k) pointers[2 * k] = (tables + k * page) | table_flags;
  volatile u32* top = at<u32>(tables + (directories + 1) * page);
  top[0] = (tables + directories * page) | table_flags;
}
