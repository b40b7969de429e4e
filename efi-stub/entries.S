/*
 * The EFI stub's entries, mixed mode and the 32-bit firmware-call thunk.
 *
 * Four ways in, all ending in efi_stub_entry(handle, system table, block)
 * in 64-bit mode with RSP 8 mod 16:
 *   efi_pe_entry        64-bit firmware (AddressOfEntryPoint), UEFI x64 ABI
 *   pe32_entry_compat   32-bit firmware through the .compat table, cdecl
 *   handover64_entry    a handover loader, System V AMD64 ABI
 *   handover32_entry    a handover loader on 32-bit firmware, cdecl
 * The two 32-bit entries go through mixed_mode_startup, which puts the
 * processor into long mode on its own identity map and a copy of the
 * firmware's GDT with a 64-bit code descriptor added. From then on every
 * firmware call drops back to 32-bit protected mode through
 * call_32bit_firmware_thunk.
 *
 * Position-independent: every address comes from a PC-relative difference.
 */

/* Record offsets and constants shared with C++ (generated from include/). */
#include "boot_layout.h"
#include "loader/zero_data.inc"

#define CPUID_EXT_MAX_LEAF  0x80000000
#define CPUID_EXT_FEATURES  0x80000001
#define CPUID_EXT_LAST_LEAF 0x8000ffff
#define EFI_UNSUPPORTED_32  0x80000003
#define PML4_PAGE           (5 * page_bytes)

/*
 * efi_pe_entry: 64-bit mode, RCX = image handle, RDX = system table, any
 * stack alignment. The PE loader has zeroed the zero-initialised data.
 */
	.section .text.efi_entries, "ax"
	.code64
	.globl efi_pe_entry
efi_pe_entry:
	cld
	movq	%rcx, %rdi
	movq	%rdx, %rsi
	xorl	%edx, %edx
	andq	$-16, %rsp
	call	efi_stub_entry
	ud2

/*
 * efi_enter_kernel: RDI = the kernel's entry, RSI = the block. Jumps there
 * on the current stack, the firmware's state otherwise unchanged.
 */
	.code64
	.globl efi_enter_kernel
efi_enter_kernel:
	jmp	*%rdi

/*
 * efi32_has_long_mode: 32-bit mode. EAX = nonzero when the processor has
 * long mode. The highest extended leaf is checked first: a processor
 * without leaf 0x80000001 answers garbage for it. Clobbers ECX, EDX.
 */
	.code32
efi32_has_long_mode:
	pushl	%ebx
	movl	$CPUID_EXT_MAX_LEAF, %eax
	cpuid
	cmpl	$CPUID_EXT_FEATURES, %eax
	jb	1f
	cmpl	$CPUID_EXT_LAST_LEAF, %eax
	ja	1f
	movl	$CPUID_EXT_FEATURES, %eax
	cpuid
	movl	%edx, %eax
	andl	$cpuid_80000001_edx_lm, %eax
	popl	%ebx
	ret
1:	xorl	%eax, %eax
	popl	%ebx
	ret

/*
 * pe32_entry_compat: 32-bit protected mode, cdecl: [ESP+4] image handle,
 * [ESP+8] system table. Returns EAX = 0x80000003 (EFI_UNSUPPORTED) with
 * EBX, ESI, EDI, EBP kept when the processor lacks long mode; otherwise
 * never returns.
 */
	.globl pe32_entry_compat
pe32_entry_compat:
	cld
	call	efi32_has_long_mode
	testl	%eax, %eax
	jnz	1f
	movl	$EFI_UNSUPPORTED_32, %eax
	ret
1:	addl	$4, %esp		/* ESP at the image handle */
	xorl	%ebx, %ebx		/* no block */
	jmp	mixed_mode_startup

/*
 * mixed_mode_startup: 32-bit protected mode on the firmware's flat code
 * segment and stack; ESP at the image handle (system table above it), EBX =
 * block or 0. Does not return: far-jumps into 64-bit code that calls
 * efi_stub_entry.
 */
mixed_mode_startup:
	cli
	movl	%esp, %esi		/* the arguments */
	call	1f
1:	popl	%ebp			/* EBP = run-time address of 1b */

	/* What the firmware had, for the Exit call (see the trampoline). */
	sgdt	(firmware_gdt_descriptor - 1b)(%ebp)
	movl	%cr0, %eax
	movl	%eax, (firmware_cr0 - 1b)(%ebp)
	movl	%cr3, %eax
	movl	%eax, (firmware_cr3 - 1b)(%ebp)
	movl	%cr4, %eax
	movl	%eax, (firmware_cr4 - 1b)(%ebp)

	/* The new GDT below the saved SGDT value (efi-stub/mixed_mode.h): its
	 * base first, then the stack moves below it and the builder fills
	 * the record, the copy and the added descriptor above its own frame. */
	subl	$8, %esp
	sgdt	(%esp)
	movl	%esp, %ecx		/* top: the SGDT slot survives */
	movzwl	(%esp), %eax
	movl	2(%esp), %edi		/* firmware GDT base (kept across calls) */
	pushl	%eax
	pushl	%ecx
	call	mixed_mode_gdt_base32	/* EAX = base */
	movl	(%esp), %ecx		/* top */
	leal	-8(%eax), %esp		/* the record's address, the new stack top */
	movzwl	(%ecx), %edx		/* firmware limit */
	pushl	%edx
	pushl	%edi
	pushl	%eax
	call	fill_mixed_mode_gdt32
	addl	$12, %esp
	lgdt	(%esp)
	movl	(%esp), %eax
	movl	%eax, (mixed_mode_gdt_descriptor - 1b)(%ebp)
	movw	4(%esp), %ax
	movw	%ax, (mixed_mode_gdt_descriptor + 4 - 1b)(%ebp)

	movb	$0, (firmware_is_64bit - 1b)(%ebp)
	leal	(firmware32_call_pointer - 1b)(%ebp), %eax
	addl	%eax, (%eax)
	movw	%cs, 4(%eax)

	movl	%cr0, %eax
	andl	$~cr0_pg, %eax
	movl	%eax, %cr0

	/* The identity map of the first 4 GiB in the zeroed pages. */
	leal	(mixed_mode_page_tables - 1b)(%ebp), %eax
	pushl	%eax
	call	build_mixed_mode_page_tables32
	popl	%eax
	addl	$PML4_PAGE, %eax
	movl	%eax, %cr3

	call	enable_long_mode_paging

	/* The record's bytes 2-7 become the far pointer {landing, s}. */
	leal	(mixed_mode_enter_64bit - 1b)(%ebp), %eax
	movl	%eax, 2(%esp)
	movl	(%esi), %edi		/* image handle */
	movl	4(%esi), %esi		/* system table */
	movl	%ebx, %edx		/* block */
	ljmp	*2(%esp)

/*
 * mixed_mode_enter_64bit: 64-bit mode on selector s, RDI/RSI/RDX as above
 * in their low halves, RSP below the mixed-mode GDT.
 */
	.code64
mixed_mode_enter_64bit:
	movl	%edi, %edi
	movl	%esi, %esi
	movl	%edx, %edx
	movl	%esp, %esp
	andq	$-16, %rsp
	call	efi_stub_entry
	ud2

/*
 * The mixed-mode builders of efi-stub/mixed_mode.cpp compiled as 32-bit
 * code (cdecl; relocation-free, no calls; the build cuts them out of their
 * object).
 */
	.code32
mixed_mode_gdt_base32:
	.incbin	"mixed_mode_gdt_base.bin"
	.balign	16
fill_mixed_mode_gdt32:
	.incbin	"fill_mixed_mode_gdt.bin"
	.balign	16
build_mixed_mode_page_tables32:
	.incbin	"build_mixed_mode_page_tables.bin"
	.balign	16

/*
 * enable_long_mode_paging: 32-bit code (its instructions mean the same in
 * 64-bit mode). Sets CR4.PAE, EFER.LME, clears IF, sets CR0.PG. CR3 must
 * hold the identity map. Clobbers EAX, ECX, EDX.
 */
	.code32
enable_long_mode_paging:
	movl	%cr4, %eax
	orl	$cr4_pae, %eax
	movl	%eax, %cr4
	movl	$msr_ia32_efer, %ecx
	rdmsr
	orl	$efer_lme, %eax
	wrmsr
	cli
	movl	%cr0, %eax
	orl	$cr0_pg, %eax
	movl	%eax, %cr0
	ret

/*
 * call_32bit_firmware_thunk(function, slot0..slot7): 64-bit System V.
 * RDI = 32-bit function, RSI, RDX, RCX, R8, R9 = slots 0-4, slots 5-7 on
 * the stack. Passes the low halves as eight cdecl slots, returns the
 * firmware's 32-bit status in EAX. The stack must lie below 4 GiB. Keeps
 * RBX, RBP, R12-R15: leaving long mode does not preserve R8-R15 or upper
 * register halves.
 */
	.code64
	.globl call_32bit_firmware_thunk
call_32bit_firmware_thunk:
	pushq	%rbp
	movq	%rsp, %rbp		/* slots 5-7 at RBP + 0x10, 0x18, 0x20 */
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movl	%r8d, %eax
	movl	%r9d, %ebx
	lcall	*firmware32_call_pointer(%rip)
	movl	%esp, %esp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	ret

/*
 * firmware32_call_trampoline: 32-bit compatibility mode, entered only by
 * the thunk's far call: EDI = function, ESI, EDX, ECX, EAX, EBX = slots
 * 0-4, EBP = the thunk's frame. Leaves long mode, calls the function with
 * paging off, comes back to long mode and far-returns with EAX = status.
 * With firmware32_exit_restore set (the Exit call), the firmware gets its
 * own GDT, CR4, CR3 and CR0 back for the call, since it keeps control.
 */
	.code32
firmware32_call_trampoline:
	pushl	0x20(%ebp)
	pushl	0x18(%ebp)
	pushl	0x10(%ebp)
	pushl	%ebx
	pushl	%eax
	pushl	%ecx
	pushl	%edx
	pushl	%esi

	movl	%cr0, %eax
	andl	$~cr0_pg, %eax
	movl	%eax, %cr0
	movl	$msr_ia32_efer, %ecx
	rdmsr
	andl	$~efer_lme, %eax
	wrmsr

	call	1f
1:	popl	%ebx			/* EBX = run-time address of 1b */
	cmpb	$0, (firmware32_exit_restore - 1b)(%ebx)
	je	2f
	lgdt	(firmware_gdt_descriptor - 1b)(%ebx)
	movl	(firmware_cr4 - 1b)(%ebx), %eax
	movl	%eax, %cr4
	movl	(firmware_cr3 - 1b)(%ebx), %eax
	movl	%eax, %cr3
	movl	(firmware_cr0 - 1b)(%ebx), %eax
	movl	%eax, %cr0
2:
	call	*%edi
	movl	%eax, %esi		/* status; EBX, ESI, EDI, EBP are kept */

	cmpb	$0, (firmware32_exit_restore - 1b)(%ebx)
	je	3f
	/* Exit came back: take the stub's GDT and tables again. */
	movb	$0, (firmware32_exit_restore - 1b)(%ebx)
	movl	%cr0, %eax
	andl	$~cr0_pg, %eax
	movl	%eax, %cr0
	lgdt	(mixed_mode_gdt_descriptor - 1b)(%ebx)
	leal	(mixed_mode_page_tables + PML4_PAGE - 1b)(%ebx), %eax
	movl	%eax, %cr3
3:
	call	enable_long_mode_paging
	addl	$32, %esp
	movl	%esi, %eax
	lret

/*
 * handover32_entry and handover64_entry, 0x200 bytes apart (the boot
 * header's firmware_handover_offset names the first).
 */
	.section .text.efi_handover, "ax"
/*
 * handover32_entry: 32-bit protected mode, cdecl: [ESP+4] image handle,
 * [ESP+8] system table, [ESP+12] block. Returns EAX = 0x80000003 with the
 * callee-saved registers kept when the processor lacks long mode.
 */
	.code32
	.globl handover32_entry
handover32_entry:
	cld
	call	efi32_has_long_mode
	testl	%eax, %eax
	jnz	1f
	movl	$EFI_UNSUPPORTED_32, %eax
	ret
1:	call	2f
2:	popl	%edx
	leal	(zero_data_start - 2b)(%edx), %edi
	leal	(zero_data_end - 2b)(%edx), %ecx
	subl	%edi, %ecx
	shrl	$2, %ecx
	xorl	%eax, %eax
	rep stosl
	movl	12(%esp), %ebx		/* block */
	addl	$4, %esp		/* ESP at the image handle */
	jmp	mixed_mode_startup

/*
 * handover64_entry: 64-bit mode, System V: RDI image handle, RSI system
 * table, RDX block; any stack alignment. Clears the zero-initialised data
 * (a handover loader need not have) and calls efi_stub_entry.
 */
	.org	handover64_entry_distance
	.code64
	.globl handover64_entry
handover64_entry:
	cld
	movq	%rdi, %r8
	movq	%rdx, %r9
	clear_zero_data_64
	movq	%r8, %rdi
	movq	%r9, %rdx
	andq	$-16, %rsp
	call	efi_stub_entry
	ud2

/* The far pointer into the trampoline: the offset is relative to the
 * pointer itself until mixed_mode_startup adds its address and stores the
 * firmware's code selector. */
	.section .data.firmware32_call_pointer, "aw"
	.balign 8
firmware32_call_pointer:
	.long	firmware32_call_trampoline - firmware32_call_pointer
	.word	0

/* What mixed mode found and made. */
	.section .bss.mixed_mode_state, "aw", @nobits
	.balign 8
firmware_gdt_descriptor:
	.skip	8
mixed_mode_gdt_descriptor:
	.skip	8
firmware_cr0:
	.skip	4
firmware_cr3:
	.skip	4
firmware_cr4:
	.skip	4

/* Six pages at the end of the zero-initialised data: four page
 * directories, the page-directory-pointer table, the top-level table. */
	.section .mixed_mode_page_tables, "aw", @nobits
	.balign 4096
	.globl mixed_mode_page_tables
mixed_mode_page_tables:
	.skip	6 * 4096
