/*
 * Answers from CPUID whether the processor has a time-stamp counter, long mode and 5-level paging.
 * A feature whose leaf is not reported stays false.
 */
#include "processor.h"

#include "x86_arch.h"

namespace {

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
  // Flips the ID bit, reads the flags back to see whether the change held, then restores the saved
  // flags.
  asm volatile(
      "pushfl\n\tpopl %0\n\tmovl %0, %1\n\txorl $0x200000, %1\n\tpushl %1\n\tpopfl\n\t"
      "pushfl\n\tpopl %1\n\tpushl %0\n\tpopfl"
      : "=&r"(before), "=&r"(after));
  return ((before ^ after) & 0x200000) != 0;
}

}  // namespace

processor probe_processor() {
  processor p{};
  if (!has_cpuid()) return p;
  p.max_basic_leaf = cpuid(0).eax;
  if (p.max_basic_leaf >= 1) p.tsc = (cpuid(1).edx >> 4) & 1;
  if (p.max_basic_leaf >= 7) p.la57 = (cpuid(7, 0).ecx >> 16) & 1;
  const u32 max_extended = cpuid(0x80000000).eax;
  // The upper bound rejects replies that are not an extended-leaf limit; 0x80000008 passes, 0 does
  // not.
  if (max_extended >= 0x80000001 && max_extended < 0x8000ffff)
    p.long_mode = (cpuid(0x80000001).edx & cpuid_80000001_edx_lm) != 0;
  return p;
}
