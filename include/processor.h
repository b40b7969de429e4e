// Processor operations as small inline functions. Host tests build the same
// code against a scripted fake (tests/fakes/fake_processor.cpp) that defines
// these functions instead.
#pragma once

#include "processor_instructions.h"
#include "types.h"

struct descriptor_table_register {
  u16 limit;
  u64 base;
} __attribute__((packed));
static_assert(sizeof(descriptor_table_register) == 10);

// SEV guest instructions. The general registers an SVSM call passes through
// VMGEXIT, in and out.
struct vmgexit_registers {
  u64 rax, rcx, rdx, r8, r9;
};
// PVALIDATE's answer: EAX and the carry flag (set: no change was needed).
struct pvalidate_result {
  u32 eax;
  bool carry;
};

namespace cpu {

#ifdef BOOT_HOST_BUILD

cpuid_result cpuid(u32 leaf, u32 subleaf = 0);
u64 read_msr(u32 msr);
void write_msr(u32 msr, u64 value);
u64 read_cr0();
void write_cr0(u64 value);
u64 read_cr2();
u64 read_cr3();
void write_cr3(u64 value);
u64 read_cr4();
void write_cr4(u64 value);
bool rdrand64(u64* value);
u64 rdtsc();
u8 in8(u16 port);
void out8(u8 value, u16 port);
void out16(u16 value, u16 port);
void pause();
[[noreturn]] void halt_forever();
void halt();
void load_idt(const descriptor_table_register& idtr);
void store_idt(descriptor_table_register* idtr);
void load_gdt(const descriptor_table_register& gdtr);
u64 read_flags();
void fpu_init_and_store(u16* status_word, u16* control_word);
void memory_fence();
void flush_cache_line(u64 address);
void call_paging_trampoline(u64 code, u64 top_table);

// SEV guest instructions, XGETBV, interrupt flag and an atomic byte exchange.
void vmgexit();
void vmgexit(vmgexit_registers* registers);
pvalidate_result pvalidate(u64 virt, u32 page_size, u32 validate);
u32 rmpadjust(u64 address, u32 page_size, u64 attributes);
u64 xgetbv(u32 index);
void disable_interrupts();
void enable_interrupts();
u8 exchange_byte(volatile u8* address, u8 value);
[[noreturn]] void halt_forever_on_stack(u64 stack_pointer);

#else

// The instructions that read the same in every mode (processor_instructions.h).
using processor_instructions::cpuid;
using processor_instructions::disable_interrupts;
using processor_instructions::fpu_init_and_store;
using processor_instructions::halt;
using processor_instructions::halt_forever;
using processor_instructions::in8;
using processor_instructions::out16;
using processor_instructions::out8;
using processor_instructions::pause;
using processor_instructions::read_msr;
using processor_instructions::write_msr;

#define BOOT_CONTROL_REGISTER(n)                                         \
  inline u64 read_cr##n() {                                              \
    u64 v;                                                               \
    asm volatile("mov %%cr" #n ", %0" : "=r"(v)::"memory");              \
    return v;                                                            \
  }
BOOT_CONTROL_REGISTER(0)
BOOT_CONTROL_REGISTER(2)
BOOT_CONTROL_REGISTER(3)
BOOT_CONTROL_REGISTER(4)
#undef BOOT_CONTROL_REGISTER
inline void write_cr0(u64 v) { asm volatile("mov %0, %%cr0" ::"r"(v) : "memory"); }
inline void write_cr3(u64 v) { asm volatile("mov %0, %%cr3" ::"r"(v) : "memory"); }
inline void write_cr4(u64 v) { asm volatile("mov %0, %%cr4" ::"r"(v) : "memory"); }
inline bool rdrand64(u64* value) {
  bool ok;
  asm volatile("rdrand %0" : "=r"(*value), "=@ccc"(ok));
  return ok;
}
inline u64 rdtsc() {
  u32 lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return lo | (u64{hi} << 32);
}
inline void load_idt(const descriptor_table_register& idtr) { asm volatile("lidt %0" ::"m"(idtr)); }
inline void store_idt(descriptor_table_register* idtr) { asm volatile("sidt %0" : "=m"(*idtr)); }
inline void load_gdt(const descriptor_table_register& gdtr) { asm volatile("lgdt %0" ::"m"(gdtr)); }
inline u64 read_flags() {
  u64 f;
  asm volatile("pushfq; popq %0" : "=r"(f));
  return f;
}
inline void memory_fence() { asm volatile("mfence" ::: "memory"); }
inline void flush_cache_line(u64 address) {
  asm volatile("clflush (%0)" ::"r"(address) : "memory");
}
// Near call to a copy of the paging trampoline (loader/paging_trampoline.S)
// with RDI = the new top-level table. The trampoline passes through 32-bit
// mode, so every call-clobbered register loses its value.
inline void call_paging_trampoline(u64 code, u64 top_table) {
  asm volatile("call *%[code]"
               : "+D"(top_table)
               : [code] "r"(code)
               : "rax", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "memory", "cc");
}

// SEV guest instructions (AMD64 APM vol. 3), written as bytes so that any
// assembler takes them: VMGEXIT F3 0F 01 D9 (REP VMMCALL), PVALIDATE
// F2 0F 01 FF, RMPADJUST F3 0F 01 FE.
inline void vmgexit() { asm volatile(".byte 0xf3, 0x0f, 0x01, 0xd9" ::: "memory"); }
// Loads RAX, RCX, RDX, R8, R9 from registers, exits, and stores them back.
inline void vmgexit(vmgexit_registers* registers) {
  register u64 r8 asm("r8") = registers->r8;
  register u64 r9 asm("r9") = registers->r9;
  asm volatile(".byte 0xf3, 0x0f, 0x01, 0xd9"
               : "+a"(registers->rax), "+c"(registers->rcx), "+d"(registers->rdx), "+r"(r8),
                 "+r"(r9)
               :
               : "memory");
  registers->r8 = r8;
  registers->r9 = r9;
}
inline pvalidate_result pvalidate(u64 virt, u32 page_size, u32 validate) {
  pvalidate_result r;
  u64 rax = virt;
  asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff"
               : "+a"(rax), "=@ccc"(r.carry)
               : "c"(u64{page_size}), "d"(u64{validate})
               : "memory");
  r.eax = static_cast<u32>(rax);
  return r;
}
inline u32 rmpadjust(u64 address, u32 page_size, u64 attributes) {
  u64 rax = address;
  asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe"
               : "+a"(rax)
               : "c"(u64{page_size}), "d"(attributes)
               : "memory", "cc");
  return static_cast<u32>(rax);
}
inline u64 xgetbv(u32 index) {
  u32 lo, hi;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
  return lo | (u64{hi} << 32);
}
inline void enable_interrupts() { asm volatile("sti" ::: "memory"); }
inline u8 exchange_byte(volatile u8* address, u8 value) {
  asm volatile("xchgb %0, %1" : "+q"(value), "+m"(*address) :: "memory");
  return value;
}
// Moves the stack pointer, then halts for ever: nothing can run on.
[[noreturn]] inline void halt_forever_on_stack(u64 stack_pointer) {
  asm volatile("movq %0, %%rsp\n1:\thlt\n\tjmp 1b" ::"r"(stack_pointer) : "memory");
  __builtin_unreachable();
}

#endif


}  // namespace cpu

// ---- Intel TDX: TDCALL into the TDX module ----

// The register image of a TDCALL (RAX holds the leaf and comes back as the
// call's status).
struct tdx_register_block {
  u64 rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};
static_assert(sizeof(tdx_register_block) == 0x68);
CHECK_FIELD(tdx_register_block, rcx, 0x00, 8);
CHECK_FIELD(tdx_register_block, rdx, 0x08, 8);
CHECK_FIELD(tdx_register_block, r8, 0x10, 8);
CHECK_FIELD(tdx_register_block, r9, 0x18, 8);
CHECK_FIELD(tdx_register_block, r10, 0x20, 8);
CHECK_FIELD(tdx_register_block, r11, 0x28, 8);
CHECK_FIELD(tdx_register_block, r12, 0x30, 8);
CHECK_FIELD(tdx_register_block, r13, 0x38, 8);
CHECK_FIELD(tdx_register_block, r14, 0x40, 8);
CHECK_FIELD(tdx_register_block, r15, 0x48, 8);
CHECK_FIELD(tdx_register_block, rbx, 0x50, 8);
CHECK_FIELD(tdx_register_block, rdi, 0x58, 8);
CHECK_FIELD(tdx_register_block, rsi, 0x60, 8);

// Which registers a TDCALL takes from the block and gives back.
enum class tdcall_form : u8 {
  inputs_only,    // RCX, RDX, R8-R11 loaded; nothing stored back
  all_registers,  // all thirteen loaded and stored back, then cleared
};

// confidential/tdcall.S. Both return RAX after the TDCALL.
extern "C" u64 tdcall_inputs_only(u64 leaf, tdx_register_block* block);
extern "C" u64 tdcall_all_registers(u64 leaf, tdx_register_block* block);

namespace cpu {

#ifdef BOOT_HOST_BUILD
u64 tdcall(u64 leaf, tdx_register_block* block, tdcall_form form);
#else
inline u64 tdcall(u64 leaf, tdx_register_block* block, tdcall_form form) {
  return form == tdcall_form::all_registers ? tdcall_all_registers(leaf, block)
                                            : tdcall_inputs_only(leaf, block);
}
#endif

}  // namespace cpu
