// The machine as the 16-bit setup sees it: the BIOS call, segment registers,
// memory outside the setup's own segment, the processor's CPUID, MSRs, CR0,
// coprocessor and flags, and the protected-mode switch. In the image these
// are the instructions themselves (inline or in start.S); host tests link
// fakes instead (tests/fakes/fake_setup.cpp).
#pragma once

#include "processor_instructions.h"
#include "types.h"

#define SETUP_PACKED __attribute__((packed))

// The register image a BIOS call loads before INT n and stores after it, in
// the order of POPAD and the segment pops.
struct SETUP_PACKED bios_register_block {
  u32 edi;
  u32 esi;
  u32 ebp;
  u32 esp_slot;  // ignored on input; the stack pointer at the store on output
  u32 ebx;
  u32 edx;
  u32 ecx;
  u32 eax;
  u16 gs;
  u16 fs;
  u16 es;
  u16 ds;
  u32 eflags;
};
static_assert(sizeof(bios_register_block) == 44);
CHECK_FIELD(bios_register_block, edi, 0x00, 4);
CHECK_FIELD(bios_register_block, esi, 0x04, 4);
CHECK_FIELD(bios_register_block, ebp, 0x08, 4);
CHECK_FIELD(bios_register_block, esp_slot, 0x0c, 4);
CHECK_FIELD(bios_register_block, ebx, 0x10, 4);
CHECK_FIELD(bios_register_block, edx, 0x14, 4);
CHECK_FIELD(bios_register_block, ecx, 0x18, 4);
CHECK_FIELD(bios_register_block, eax, 0x1c, 4);
CHECK_FIELD(bios_register_block, gs, 0x20, 2);
CHECK_FIELD(bios_register_block, fs, 0x22, 2);
CHECK_FIELD(bios_register_block, es, 0x24, 2);
CHECK_FIELD(bios_register_block, ds, 0x26, 2);
CHECK_FIELD(bios_register_block, eflags, 0x28, 4);

inline constexpr u32 eflags_carry = 1u << 0;
inline constexpr u32 eflags_zero = 1u << 6;
inline constexpr u32 eflags_id = 1u << 21;

// Byte and word parts of the 32-bit register fields.
inline u8 low_byte(u32 reg) { return static_cast<u8>(reg); }
inline u8 high_byte(u32 reg) { return static_cast<u8>(reg >> 8); }
inline u16 low_word(u32 reg) { return static_cast<u16>(reg); }

// INT number with the registers of in; the registers after it go to out when
// out is not null. Both blocks lie in the setup segment.
extern "C" void bios_interrupt_call(u8 number, const bios_register_block* in,
                                    bios_register_block* out);

// The real-mode GDTR/IDTR image: limit and a 32-bit linear base.
struct SETUP_PACKED pseudo_descriptor {
  u16 limit;
  u32 base;
};
static_assert(sizeof(pseudo_descriptor) == 6);
CHECK_FIELD(pseudo_descriptor, limit, 0, 2);
CHECK_FIELD(pseudo_descriptor, base, 2, 4);

// Enters 32-bit protected mode and jumps to entry with ESI = block_linear
// (start.S). The GDT and IDT must be loaded.
extern "C" [[noreturn]] void protected_mode_switch(u32 block_linear, u32 entry);

namespace machine {

#ifdef BOOT_HOST_BUILD

u16 read_ds();
u16 read_fs();
u16 read_gs();
u8 far_read_byte(u16 segment, u16 offset);
u32 far_read_dword(u16 segment, u16 offset);
void far_write_dword(u16 segment, u16 offset, u32 value);
void far_write_byte(u16 segment, u16 offset, u8 value);
bool cpuid_instruction_present();
cpuid_result cpuid(u32 leaf, u32 subleaf);
u64 read_msr(u32 msr);
void write_msr(u32 msr, u64 value);
u32 read_cr0();
void write_cr0(u32 value);
void fpu_init_and_store(u16* status_word, u16* control_word);
void pause();
void disable_interrupts();
[[noreturn]] void halt_forever();
void load_idt(const pseudo_descriptor& idtr);
void load_gdt(const pseudo_descriptor& gdtr);
void far_call(u32 segment_offset);
u8 in8(u16 port);
void out8(u8 value, u16 port);
void out16(u16 value, u16 port);

#else

// The instructions that read the same in 16-bit code (processor_instructions.h).
using processor_instructions::cpuid;
using processor_instructions::disable_interrupts;
using processor_instructions::fpu_init_and_store;
using processor_instructions::halt_forever;
using processor_instructions::in8;
using processor_instructions::out16;
using processor_instructions::out8;
using processor_instructions::pause;
using processor_instructions::read_msr;
using processor_instructions::write_msr;

inline u16 read_ds() {
  u16 v;
  asm volatile("movw %%ds, %0" : "=rm"(v));
  return v;
}
inline u16 read_fs() {
  u16 v;
  asm volatile("movw %%fs, %0" : "=rm"(v));
  return v;
}
inline u16 read_gs() {
  u16 v;
  asm volatile("movw %%gs, %0" : "=rm"(v));
  return v;
}
// Far memory goes through FS: segment:offset, offset below 64 KiB.
inline u8 far_read_byte(u16 segment, u16 offset) {
  u8 v;
  asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%2), %0"
               : "=q"(v) : "rm"(segment), "r"(u32{offset}) : "memory");
  return v;
}
inline u32 far_read_dword(u16 segment, u16 offset) {
  u32 v;
  asm volatile("movw %w1, %%fs\n\tmovl %%fs:(%2), %0"
               : "=r"(v) : "rm"(segment), "r"(u32{offset}) : "memory");
  return v;
}
inline void far_write_dword(u16 segment, u16 offset, u32 value) {
  asm volatile("movw %w0, %%fs\n\tmovl %1, %%fs:(%2)"
               :: "rm"(segment), "r"(value), "r"(u32{offset}) : "memory");
}
inline void far_write_byte(u16 segment, u16 offset, u8 value) {
  asm volatile("movw %w0, %%fs\n\tmovb %1, %%fs:(%2)"
               :: "rm"(segment), "q"(value), "r"(u32{offset}) : "memory");
}
// EFLAGS.ID can be toggled exactly when the CPUID instruction exists.
inline bool cpuid_instruction_present() {
  u32 before, after;
  asm volatile(
      "pushfl\n\tpopl %0\n\tmovl %0, %1\n\txorl %2, %1\n\tpushl %1\n\tpopfl\n\t"
      "pushfl\n\tpopl %1\n\tpushl %0\n\tpopfl"
      : "=&r"(before), "=&r"(after) : "i"(eflags_id) : "cc");
  return ((before ^ after) & eflags_id) != 0;
}
inline u32 read_cr0() {
  u32 v;
  asm volatile("movl %%cr0, %0" : "=r"(v));
  return v;
}
inline void write_cr0(u32 v) { asm volatile("movl %0, %%cr0" ::"r"(v) : "memory"); }
inline void load_idt(const pseudo_descriptor& idtr) { asm volatile("lidtl %0" ::"m"(idtr)); }
inline void load_gdt(const pseudo_descriptor& gdtr) { asm volatile("lgdtl %0" ::"m"(gdtr)); }
// Far call to segment:offset (high word: segment). The callee ends in RETF.
inline void far_call(u32 segment_offset) {
  asm volatile("lcallw *%0" :: "m"(segment_offset)
               : "eax", "ecx", "edx", "ebx", "esi", "edi", "memory", "cc");
}

#endif

}  // namespace machine
