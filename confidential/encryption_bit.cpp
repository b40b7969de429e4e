#include "confidential/encryption_bit.h"

#include "loader/guest_hooks.h"
#include "processor.h"

__attribute__((section(".data.boot_state"))) constinit u64 encryption_check_word = 0;

namespace {
constexpr u64 cr4_global_pages = u64{1} << 7;
// Where the stack goes before the halt: nothing may run on after a mismatch.
constexpr u64 unusable_stack = 0xfffffffffffff000;
}  // namespace

u64 check_encryption_bit_with_table(u64 top_table) {
  if (memory_encryption_mask == 0 || memory_encryption_status == 0) return top_table;
  // Without global pages every CR3 load drops every cached translation.
  const u64 cr4 = cpu::read_cr4();
  cpu::write_cr4(cr4 & ~cr4_global_pages);
  u64 value;
  while (!cpu::rdrand64(&value)) {
  }
  volatile u64& word = encryption_check_word;
  word = value;
  const u64 cr3 = cpu::read_cr3();
  cpu::write_cr3(top_table);
  const bool same = word == value;
  cpu::write_cr3(cr3);
  cpu::write_cr4(cr4);
  if (!same) cpu::halt_forever_on_stack(unusable_stack);
  return top_table;
}
