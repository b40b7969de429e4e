// The mixed-mode builders (the same source runs as 32-bit code before long
// mode), on memory below 4 GiB.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstring>

#include "efi-stub/mixed_mode.h"

namespace {

struct low_memory {
  explicit low_memory(u64 bytes) : bytes(bytes) {
    base = static_cast<u8*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
  }
  ~low_memory() { munmap(base, bytes); }
  u32 address(u64 offset = 0) const { return u32(reinterpret_cast<std::uintptr_t>(base) + offset); }
  u8* base;
  u64 bytes;
};

template <typename T>
T read(u32 address) {
  T v;
  std::memcpy(&v, reinterpret_cast<const void*>(std::uintptr_t(address)), sizeof v);
  return v;
}

// For each firmware GDT limit and each alignment of the stack: the base
// leaves room for s + 8 bytes below the saved SGDT value, which survives;
// the record, the copied s bytes and the added descriptor; nothing else of
// the stack is written.
TEST(EfiMixedMode, GdtBelowTheStackAtEveryAlignment) {
  const struct {
    u32 firmware_limit, s, new_limit;
  } cases[] = {{0x3f, 0x40, 0x47}, {0x42, 0x40, 0x47}, {0x47, 0x48, 0x4f}};
  low_memory memory(0x4000);
  ASSERT_NE(MAP_FAILED, static_cast<void*>(memory.base));
  const u32 firmware_gdt = memory.address(0x3000);
  for (u32 i = 0; i < 0x100; ++i) memory.base[0x3000 + i] = u8(0x40 + i);
  for (const auto& c : cases) {
    for (u32 alignment = 0; alignment < 16; ++alignment) {
      SCOPED_TRACE(testing::Message() << "limit " << c.firmware_limit << " alignment " << alignment);
      std::memset(memory.base, 0xcc, 0x3000);
      const u32 top = memory.address(0x2000 + alignment);
      const u64 sgdt_value = 0x1122334455667788ull;
      std::memcpy(memory.base + 0x2000 + alignment, &sgdt_value, 8);

      const u32 base = mixed_mode_gdt_base(top, c.firmware_limit);
      fill_mixed_mode_gdt(base, firmware_gdt, c.firmware_limit);

      EXPECT_EQ(0u, base % 16);
      EXPECT_LE(base + c.s + 8, top);
      EXPECT_GT(base + c.s + 8 + 16, top);  // no more room than alignment needs
      EXPECT_EQ(sgdt_value, read<u64>(top));
      EXPECT_EQ(0, std::memcmp(reinterpret_cast<void*>(std::uintptr_t(base)),
                               memory.base + 0x3000, c.s));
      EXPECT_EQ(0x00af9b000000ffffull, read<u64>(base + c.s));
      const auto record = read<mixed_mode_gdt_record>(base - 8);
      const u32 limit = record.limit, record_base = record.base, selector = record.selector;
      EXPECT_EQ(c.new_limit, limit);
      EXPECT_EQ(base, record_base);
      EXPECT_EQ(c.s, selector);
      for (u32 a = memory.address(); a < base - 8; ++a) ASSERT_EQ(0xcc, read<u8>(a)) << a - base;
      for (u32 a = base + c.s + 8; a < top; ++a) ASSERT_EQ(0xcc, read<u8>(a)) << a - base;
    }
  }
}

// The six pages: 2048 two-MiB entries from 0 (0x83), four pointer entries
// and one top-level entry (0x03), no other entry; only low halves written.
TEST(EfiMixedMode, IdentityMapOfTheFirst4GiB) {
  constexpr u32 page = 4096;
  low_memory memory(7 * page);
  ASSERT_NE(MAP_FAILED, static_cast<void*>(memory.base));
  const u32 tables = (memory.address() + page - 1) & ~(page - 1);
  const u32 poison = 0xa5a5a5a5;
  for (u32 e = 0; e < mixed_mode_page_table_pages * 512; ++e) {
    std::memset(reinterpret_cast<void*>(std::uintptr_t(tables + 8 * e)), 0, 4);
    std::memcpy(reinterpret_cast<void*>(std::uintptr_t(tables + 8 * e + 4)), &poison, 4);
  }
  build_mixed_mode_page_tables(tables);
  for (u32 e = 0; e < mixed_mode_page_table_pages * 512; ++e) {
    u32 expected = 0;
    if (e < 2048) expected = e * 0x200000 | 0x83;
    else if (e >= 4 * 512 && e < 4 * 512 + 4) expected = (tables + (e - 4 * 512) * page) | 0x03;
    else if (e == 5 * 512) expected = (tables + 4 * page) | 0x03;
    ASSERT_EQ(expected, read<u32>(tables + 8 * e)) << "entry " << e;
    ASSERT_EQ(poison, read<u32>(tables + 8 * e + 4)) << "entry " << e;
  }
}

}  // namespace
