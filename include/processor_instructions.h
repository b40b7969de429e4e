// The processor instructions that read the same in 64-bit, 32-bit and 16-bit
// code, as small inline functions: the loader core's cpu:: (processor.h) and
// the setup's machine:: (realmode-setup/machine.h) take them from here. Host
// tests build neither; each namespace then declares its functions for its
// fake instead.
#pragma once

#include "types.h"

struct cpuid_result {
  u32 eax, ebx, ecx, edx;
};

#ifndef BOOT_HOST_BUILD

namespace processor_instructions {

inline cpuid_result cpuid(u32 leaf, u32 subleaf = 0) {
  cpuid_result r;
  asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx)
               : "a"(leaf), "c"(subleaf));
  return r;
}
inline u64 read_msr(u32 msr) {
  u32 lo, hi;
  asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
  return lo | (u64{hi} << 32);
}
inline void write_msr(u32 msr, u64 value) {
  asm volatile("wrmsr" ::"c"(msr), "a"(static_cast<u32>(value)),
               "d"(static_cast<u32>(value >> 32))
               : "memory");
}
inline u8 in8(u16 port) {
  u8 v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
inline void out8(u8 value, u16 port) { asm volatile("outb %0, %1" ::"a"(value), "Nd"(port)); }
inline void out16(u16 value, u16 port) { asm volatile("outw %0, %1" ::"a"(value), "Nd"(port)); }
inline void pause() { asm volatile("pause"); }
inline void disable_interrupts() { asm volatile("cli" ::: "memory"); }
inline void halt() { asm volatile("hlt"); }
[[noreturn]] inline void halt_forever() {
  for (;;) asm volatile("hlt");
}
// FNINIT, then FNSTSW and FNSTCW into the two words; without an FPU the
// stores do nothing and the words keep what the caller preset.
inline void fpu_init_and_store(u16* status_word, u16* control_word) {
  asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(*status_word), "+m"(*control_word));
}

}  // namespace processor_instructions

#endif
