/*
 * Moves to a realigned stack, calls the entry with its arguments where the chosen convention
 * expects them, then restores the old stack pointer from a register that the callee must preserve.
 */
#include "call_entry.h"

uintn call_entry(bool system_v, uintn entry, uintn a, uintn b, uintn c, int stack) {
#if defined(__x86_64__)
  // The call itself pushes 8 bytes, so stack 8 gives adjust 0 and stack 0 gives 8.
  const uintn adjust = uintn(8 - stack) & 15;
  uintn result;
  if (system_v) {
    asm volatile(
        "mov %%rsp, %%rbx\n\t"
        "and $-16, %%rsp\n\t"
        "sub %[adjust], %%rsp\n\t"
        "call *%[entry]\n\t"
        "mov %%rbx, %%rsp"
        : "=a"(result)
        : [entry] "r"(entry), "D"(a), "S"(b), "d"(c), [adjust] "r"(adjust)
        : "rbx", "rcx", "r8", "r9", "r10", "r11", "memory");
  } else {
    // The extra 32 bytes are the shadow space a callee may write to in this convention; being a
    // multiple of 16, they leave the alignment as adjusted.
    asm volatile(
        "mov %%rsp, %%rbx\n\t"
        "and $-16, %%rsp\n\t"
        "sub %[adjust], %%rsp\n\t"
        "sub $32, %%rsp\n\t"
        "call *%[entry]\n\t"
        "mov %%rbx, %%rsp"
        : "=a"(result)
        : [entry] "r"(entry), "c"(a), "d"(b), [adjust] "r"(adjust)
        : "rbx", "r8", "r9", "r10", "r11", "memory");
  }
  (void)c;
  return result;
#else
  (void)system_v;
  // Three arguments and the return address take 16 bytes, so they leave the alignment alone: stack
  // 12 gives 4.
  const uintn call[5] = {entry, a, b, c, uintn(16 - stack) & 15};
  uintn result;
  asm volatile(
      "mov %%esp, %%esi\n\t"
      "and $-16, %%esp\n\t"
      "sub 16(%%edi), %%esp\n\t"
      "push 12(%%edi)\n\t"
      "push 8(%%edi)\n\t"
      "push 4(%%edi)\n\t"
      "call *(%%edi)\n\t"
      "mov %%esi, %%esp"
      : "=a"(result)
      : "D"(call)
      : "esi", "ecx", "edx", "memory");
  return result;
#endif
}
