// The test loader's start code, its GDT and the two hand-offs into the boot
// image. Built as 32-bit code; the tail of the 64-bit hand-off is 64-bit code.
#include "multiboot.h"
// Register bits shared with C++ (generated from include/).
#include "boot_layout.h"

// Selectors of the loader's own GDT: deliberately not those of the image, so
// that an entry relying on inherited selectors shows up.
#define SEL_CODE32 0x28
#define SEL_DATA 0x30
#define SEL_CODE64 0x38

  .section .multiboot, "a"
  .balign 4
multiboot_header:
  .long MULTIBOOT_HEADER_MAGIC
  .long MULTIBOOT_HEADER_FLAGS
  .long -(MULTIBOOT_HEADER_MAGIC + MULTIBOOT_HEADER_FLAGS)

  .section .bss
  .balign 16
loader_stack:
  .skip 0x4000
loader_stack_top:

  .text
  .code32

// loader_start: multiboot entry. 32-bit protected mode, paging off, EAX =
// the multiboot magic, EBX = the information record; stack and GDT are
// undefined. Clears the zero-initialised data (the stack lies in it, so no
// stack is used before), loads the loader's GDT and calls
// loader_main(magic, info), which does not return.
  .globl loader_start
loader_start:
  cli
  cld
  movl %eax, %edx
  movl $loader_bss_start, %edi
  movl $loader_bss_end, %ecx
  subl %edi, %ecx
  xorl %eax, %eax
  rep stosb
  lgdt loader_gdt_descriptor
  ljmp $SEL_CODE32, $1f
1:
  movl $SEL_DATA, %eax
  movl %eax, %ds
  movl %eax, %es
  movl %eax, %fs
  movl %eax, %gs
  movl %eax, %ss
  movl $loader_stack_top, %esp
  pushl %ebx
  pushl %edx
  call loader_main
2:
  hlt
  jmp 2b

  .section .handoff, "ax"
  .balign 16
loader_gdt:
  .quad 0                    // 0x00 null
  .quad 0, 0, 0, 0           // 0x08 to 0x20 unused
  .quad 0x00cf9a000000ffff   // 0x28 32-bit code, flat
  .quad 0x00cf92000000ffff   // 0x30 data, flat
  .quad 0x00af9a000000ffff   // 0x38 64-bit code
loader_gdt_end:
  .balign 8
  .word 0
loader_gdt_descriptor:
  .word loader_gdt_end - loader_gdt - 1
  .long loader_gdt

// enter_entry32(entry, block, tsc_slot, set_df): jumps to the image's 32-bit
// entry with ESI = block, in the loader's flat 32-bit segments with paging
// off and interrupts disabled. When tsc_slot is nonzero, the time-stamp
// counter is stored there (u64) just before the jump. set_df nonzero sets the
// direction flag, which the entry must clear. Does not return.
  .code32
  .globl enter_entry32
enter_entry32:
  movl 4(%esp), %ebx
  movl 8(%esp), %esi
  movl 12(%esp), %edi
  movl 16(%esp), %ebp
  testl %edi, %edi
  jz 1f
  rdtsc
  movl %eax, (%edi)
  movl %edx, 4(%edi)
1:
  xorl %eax, %eax
  xorl %ecx, %ecx
  xorl %edx, %edx
  xorl %edi, %edi
  testl %ebp, %ebp
  jz 2f
  std
2:
  xorl %ebp, %ebp
  jmp *%ebx

// enter_entry64(top_table, cr4, entry, block, tsc_slot, set_df): enters long
// mode on the loader's tables (CR4 = cr4, which holds PAE and, for 5-level
// paging, LA57; CR3 = top_table; EFER.LME; CR0.PG), then jumps to the image's
// 64-bit entry with RSI = block. This page and the GDT in it must be
// identity-mapped in those tables; no stack is used after paging is on.
// tsc_slot and set_df as for enter_entry32. Does not return.
  .globl enter_entry64
enter_entry64:
  movl 4(%esp), %eax
  movl 8(%esp), %edx
  movl 12(%esp), %ebx
  movl 16(%esp), %esi
  movl 20(%esp), %edi
  movl 24(%esp), %ebp
  movl %edx, %cr4
  movl %eax, %cr3
  movl $msr_ia32_efer, %ecx
  rdmsr
  orl $efer_lme, %eax
  wrmsr
  movl %cr0, %eax
  orl $cr0_pg, %eax
  movl %eax, %cr0
  ljmp $SEL_CODE64, $3f
  .code64
3:
  // Coming from 32-bit code the upper halves are not defined: zero-extend.
  movl %ebx, %ebx
  movl %esi, %esi
  movl %edi, %edi
  movl %ebp, %ebp
  testq %rdi, %rdi
  jz 4f
  rdtsc
  movl %eax, (%rdi)
  movl %edx, 4(%rdi)
4:
  movq %rbx, %rax
  xorl %ebx, %ebx
  xorl %ecx, %ecx
  xorl %edx, %edx
  xorl %edi, %edi
  testq %rbp, %rbp
  jz 5f
  std
5:
  xorl %ebp, %ebp
  jmp *%rax
  .code32
