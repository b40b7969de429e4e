// Entry of the probe kernel, its GDT, its stack and its exception stubs.
#include "probe_kernel.h"

	.section .text.entry, "ax"
	.code64

// probe_entry: the kernel's entry, the first byte of its text.
// In: 64-bit mode at the physical placement, on the loader's page tables
// (which must map the kernel's region one to one), RSI = the boot parameter
// block. Every other register is as the loader left it.
// First records the entry state (probe_entry_state) without touching the
// loader's stack, then takes its own stack and GDT, clears the
// zero-initialised data, has probe_early_setup build and load the kernel's
// own page tables, and continues at the virtual address in probe_main.
// Position-independent up to the jump: every reference is RIP-relative.
	.globl probe_entry
	.type probe_entry, @function
probe_entry:
	movq	%rax, probe_entry_state+ENTRY_RAX(%rip)
	movq	%rsi, probe_entry_state+ENTRY_RSI(%rip)
	movq	%rsp, probe_entry_state+ENTRY_RSP(%rip)
	leaq	probe_stack_top(%rip), %rsp
	pushfq
	popq	probe_entry_state+ENTRY_RFLAGS(%rip)
	cli
	cld

	// Time-stamp counter, when the processor has one (CPUID 1 EDX bit 4).
	movl	$1, %eax
	xorl	%ecx, %ecx
	cpuid
	testl	$0x10, %edx
	jz	1f
	rdtsc
	movl	%eax, probe_entry_state+ENTRY_TSC(%rip)
	movl	%edx, probe_entry_state+ENTRY_TSC+4(%rip)
	movl	$1, probe_entry_state+ENTRY_TSC_VALID(%rip)
1:
	movw	%cs, probe_entry_state+ENTRY_CS(%rip)
	movw	%ds, probe_entry_state+ENTRY_DS(%rip)
	movw	%es, probe_entry_state+ENTRY_ES(%rip)
	movw	%fs, probe_entry_state+ENTRY_FS(%rip)
	movw	%gs, probe_entry_state+ENTRY_GS(%rip)
	movw	%ss, probe_entry_state+ENTRY_SS(%rip)
	str	probe_entry_state+ENTRY_TR(%rip)
	sgdt	probe_entry_state+ENTRY_GDTR(%rip)
	sidt	probe_entry_state+ENTRY_IDTR(%rip)
	movq	%cr0, %rax
	movq	%rax, probe_entry_state+ENTRY_CR0(%rip)
	movq	%cr3, %rax
	movq	%rax, probe_entry_state+ENTRY_CR3(%rip)
	movq	%cr4, %rax
	movq	%rax, probe_entry_state+ENTRY_CR4(%rip)
	movl	$0xc0000080, %ecx	// EFER
	rdmsr
	movl	%eax, probe_entry_state+ENTRY_EFER(%rip)
	movl	%edx, probe_entry_state+ENTRY_EFER+4(%rip)

	// Own GDT; its base is where it lies now.
	leaq	probe_gdt(%rip), %rax
	movq	%rax, probe_gdt_descriptor+2(%rip)
	lgdt	probe_gdt_descriptor(%rip)
	movl	$PROBE_DATA_SELECTOR, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs
	pushq	$PROBE_CODE_SELECTOR
	leaq	2f(%rip), %rax
	pushq	%rax
	lretq
2:
	// Zero-initialised data; the stack in it holds nothing live yet.
	leaq	probe_bss_start(%rip), %rdi
	leaq	probe_bss_end(%rip), %rcx
	subq	%rdi, %rcx
	xorl	%eax, %eax
	rep stosb

	call	probe_early_setup	// RAX = virtual - physical
	addq	%rax, %rsp
	leaq	3f(%rip), %rcx
	addq	%rax, %rcx
	jmpq	*%rcx
3:
	// Now at the virtual address, on the kernel's own page tables.
	call	probe_main
4:	cli
	hlt
	jmp	4b
	.size probe_entry, . - probe_entry

// Exception stubs, one 16-byte slot per vector 0-31 (probe_early_setup's
// table relies on the slot size). Each pushes a zero where the processor
// pushes no error code, then the vector, and reports through
// probe_exception_report, which does not return. NMI is ignored.
	.text
	.balign 16
	.globl probe_exception_stubs
probe_exception_stubs:
	.irp vector, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	.org	probe_exception_stubs + \vector * 16
	.if \vector == 2
	iretq
	.else
	.if (\vector != 8) && (\vector != 10) && (\vector != 11) && (\vector != 12) && (\vector != 13) && (\vector != 14) && (\vector != 17) && (\vector != 21) && (\vector != 29) && (\vector != 30)
	pushq	$0
	.endif
	pushq	$\vector
	jmp	probe_exception_common
	.endif
	.endr
	.org	probe_exception_stubs + 32 * 16

// RSP points at the frame: vector, error code, then what the processor pushed.
probe_exception_common:
	movq	%rsp, %rdi
	andq	$-16, %rsp
	call	probe_exception_report
5:	cli
	hlt
	jmp	5b

	.data
	.balign 16
	.globl probe_entry_state
probe_entry_state:
	.fill	ENTRY_STATE_BYTES, 1, 0

	.balign 16
probe_gdt:
	.quad	0
	.quad	0x00af9a000000ffff	// 0x08: 64-bit code, ring 0
	.quad	0x00cf92000000ffff	// 0x10: flat data
probe_gdt_end:
	.balign 8
	.word	0, 0, 0
probe_gdt_descriptor:
	.word	probe_gdt_end - probe_gdt - 1
	.quad	0

	.bss
	.balign 16
probe_stack:
	.skip	PROBE_STACK_BYTES
probe_stack_top:

// The note that marks the file as the probe kernel (report format 1).
	.section .note.probe, "a"
	.balign 4
	.long	6		// name size, "Probe" and its NUL
	.long	4		// descriptor size
	.long	1		// type
	.asciz	"Probe"
	.balign 4
	.long	1
