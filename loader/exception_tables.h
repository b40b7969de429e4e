// The loader's 64-bit interrupt descriptor table for vectors 0 to 31 and the
// three moments it changes: the first stage in the 64-bit entry (#VC only),
// the second stage in the relocated copy (page fault, NMI, and #VC for
// SEV-ES guests), and the empty table loaded before the kernel is entered.
#pragma once

#include "loader/image_layout.h"  // boot_code64_selector
#include "processor.h"
#include "types.h"

// What an entry stub leaves on the stack for its handler, lowest address first.
struct saved_register_frame {
  u64 r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rax, rcx, rdx, rsi, rdi;
  u64 error_code;  // #PF error code, #VC exit code, 0 for NMI
  u64 rip, cs, rflags, rsp, ss;
};
CHECK_FIELD(saved_register_frame, r15, 0x00, 8);
CHECK_FIELD(saved_register_frame, r14, 0x08, 8);
CHECK_FIELD(saved_register_frame, r13, 0x10, 8);
CHECK_FIELD(saved_register_frame, r12, 0x18, 8);
CHECK_FIELD(saved_register_frame, rbp, 0x20, 8);
CHECK_FIELD(saved_register_frame, rbx, 0x28, 8);
CHECK_FIELD(saved_register_frame, r11, 0x30, 8);
CHECK_FIELD(saved_register_frame, r10, 0x38, 8);
CHECK_FIELD(saved_register_frame, r9, 0x40, 8);
CHECK_FIELD(saved_register_frame, r8, 0x48, 8);
CHECK_FIELD(saved_register_frame, rax, 0x50, 8);
CHECK_FIELD(saved_register_frame, rcx, 0x58, 8);
CHECK_FIELD(saved_register_frame, rdx, 0x60, 8);
CHECK_FIELD(saved_register_frame, rsi, 0x68, 8);
CHECK_FIELD(saved_register_frame, rdi, 0x70, 8);
CHECK_FIELD(saved_register_frame, error_code, 0x78, 8);
CHECK_FIELD(saved_register_frame, rip, 0x80, 8);
CHECK_FIELD(saved_register_frame, cs, 0x88, 8);
CHECK_FIELD(saved_register_frame, rflags, 0x90, 8);
CHECK_FIELD(saved_register_frame, rsp, 0x98, 8);
CHECK_FIELD(saved_register_frame, ss, 0xa0, 8);
static_assert(sizeof(saved_register_frame) == 0xa8);

// An x86-64 gate descriptor.
struct __attribute__((packed)) idt_gate {
  u16 handler_low;
  u16 code_selector;
  u8 stack_table_index;
  u8 type_attributes;
  u16 handler_middle;
  u32 handler_high;
  u32 reserved;
};
CHECK_FIELD(idt_gate, handler_low, 0, 2);
CHECK_FIELD(idt_gate, code_selector, 2, 2);
CHECK_FIELD(idt_gate, stack_table_index, 4, 1);
CHECK_FIELD(idt_gate, type_attributes, 5, 1);
CHECK_FIELD(idt_gate, handler_middle, 6, 2);
CHECK_FIELD(idt_gate, handler_high, 8, 4);
CHECK_FIELD(idt_gate, reserved, 12, 4);
static_assert(sizeof(idt_gate) == 16);

inline constexpr u32 boot_idt_gate_count = 32;
inline constexpr u16 boot_idt_limit = boot_idt_gate_count * sizeof(idt_gate) - 1;
// Present, privilege 0, 64-bit trap gate.
inline constexpr u8 gate_present_trap = 0x8f;

inline constexpr u32 vector_nmi = 2;
inline constexpr u32 vector_page_fault = 14;
inline constexpr u32 vector_vmm_communication = 29;  // #VC

// The table and its LIDT operand, in the image's initialised data.
extern idt_gate boot_idt[boot_idt_gate_count];
extern descriptor_table_register boot_idt_descriptor;

// NMIs received since the relocated tail cleared the zero-initialised data.
extern u32 spurious_nmi_count;

// Called by the entries (C linkage for the assembly callers).
// Gate 29 to the CPUID-only #VC handler; loads the table.
extern "C" void install_first_stage_idt();
// Gates 14 and 2, and gate 29 through the GHCB for SEV-ES guests (else no
// gate 29 at all); loads the table.
extern "C" void install_second_stage_idt();
// Shuts the boot GHCB down and loads an empty table (limit 0, base 0).
void teardown_boot_exception_handling();

// Writes a present gate to handler; clears a gate to not present.
void set_idt_gate(u32 vector, u64 handler);
void clear_idt_gate(u32 vector);

// The NMI handler: counts and ignores.
extern "C" void count_spurious_nmi(saved_register_frame* frame, u64 error_code);

// The entry stubs (loader/exception_entry.S): they save the general registers
// as a saved_register_frame, call the handler with (frame, error code) on a
// 16-byte-aligned stack with the direction flag clear, restore the registers
// from the frame (so handlers may change them) and return with IRETQ.
extern "C" {
void page_fault_entry_stub();
void nmi_entry_stub();
void vc_entry_stub_first_stage();
void vc_entry_stub_second_stage();
}
