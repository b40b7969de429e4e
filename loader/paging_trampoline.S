/*
 * paging_trampoline_blob: code that switches between 4-level and 5-level
 * paging, kept as 0xa0 bytes of read-only data. A user copies the blob to a
 * page below 4 GiB and adds the copy's 32-bit address to the u32 whose blob
 * offset is the u16 at 0x66 (trampoline_patch_offset, 0x60): that u32 is the
 * offset of the far jump back to 64-bit mode. Nothing else in the blob
 * depends on where it runs.
 *
 * Layout: 0x00 64-bit part, 0x1d 64-bit return path, 0x2f 32-bit part,
 * 0x5f far jump (its 32-bit offset at 0x60), 0x66 u16 patch offset, then zero.
 *
 * paging_switch_trampoline (the code at the copy's start):
 *   Mode:      64-bit, entered by a near call; returns in 64-bit mode with
 *              paging on, CR3 = RDI and CR4.LA57 toggled.
 *   In:        RDI = physical address below 4 GiB of the new top-level table.
 *   Needs:     the copy and the table below 4 GiB and identity-mapped in the
 *              current and the new tables; GDT with 32-bit code at 0x08 and
 *              64-bit code at 0x10; interrupts disabled (paging is off for a
 *              few instructions and no handler can be reached then).
 *   Stack:     six pushes plus the far-return frame on the caller's stack;
 *              the 32-bit part does not touch the stack, so RSP may lie above
 *              4 GiB. RSP is preserved, its high half included (kept in EBX,
 *              whose low half survives 32-bit mode).
 *   Preserves: RBX, RBP, R12-R15, RSP.
 *   Clobbers:  RAX, RCX, RDX, RSI, RDI, R8-R11 (the high halves of registers
 *              are undefined after 32-bit mode), flags, CR0/CR3/CR4, EFER.LME
 *              (set if it was clear).
 */

/* The selectors, register bits and the blob's size shared with C++. */
#include "boot_layout.h"

	.section .rodata.paging_trampoline, "a"
	.balign 16
	.globl paging_trampoline_blob
	.hidden paging_trampoline_blob
	.type paging_trampoline_blob, @object
paging_trampoline_blob:

	.code64
	/* 64-bit part: save the callee-saved registers, keep RSP's high half in
	 * EBX, far-return to the 32-bit part with the 32-bit code selector. */
	pushq	%r15
	pushq	%r14
	pushq	%r13
	pushq	%r12
	pushq	%rbp
	pushq	%rbx
	movq	%rsp, %rbx
	shrq	$32, %rbx
	pushq	$boot_code32_selector
	leaq	code32(%rip), %rax
	pushq	%rax
	lretq

return64:
	/* Back in 64-bit mode: the low half of RSP is unchanged, the high half
	 * comes back from EBX. */
	shlq	$32, %rbx
	orq	%rbx, %rsp
	popq	%rbx
	popq	%rbp
	popq	%r12
	popq	%r13
	popq	%r14
	popq	%r15
	retq

	.code32
code32:
	/* Paging off: long mode becomes inactive and CR3 and CR4.LA57 may be
	 * changed. */
	movl	%cr0, %eax
	btrl	$cr0_pg_bit, %eax
	movl	%eax, %cr0

	movl	%edi, %cr3

	/* EFER.LME; written only when it is clear. */
	movl	$msr_ia32_efer, %ecx
	rdmsr
	btsl	$efer_lme_bit, %eax
	/* jc 1f, spelt out as a short jump so that the layout is fixed when
	 * the checks at the end are assembled. */
	.byte	0x72, 1f - 0f
0:
	wrmsr
1:
	movl	%cr4, %eax
	btcl	$cr4_la57_bit, %eax
	movl	%eax, %cr4

	/* Paging on: long mode is active again at the new level. */
	movl	%cr0, %eax
	btsl	$cr0_pg_bit, %eax
	movl	%eax, %cr0

	/* Offset relative to the blob; the user adds the copy's address. */
	ljmpl	$boot_code64_selector, $(return64 - paging_trampoline_blob)
code_end:

	.code64
trampoline_patch_offset:
	.word	code_end - 6 - paging_trampoline_blob
	.fill	paging_trampoline_blob_bytes - (. - paging_trampoline_blob), 1, 0
	.globl paging_trampoline_blob_end
	.hidden paging_trampoline_blob_end
paging_trampoline_blob_end:
	.size paging_trampoline_blob, paging_trampoline_blob_end - paging_trampoline_blob

	/* The layout that users and the comment above rely on. */
	.if (return64 - paging_trampoline_blob) != 0x1d
	.error "paging trampoline: 64-bit return path must start at 0x1d"
	.endif
	.if (code32 - paging_trampoline_blob) != 0x2f
	.error "paging trampoline: 32-bit part must start at 0x2f"
	.endif
	.if (trampoline_patch_offset - paging_trampoline_blob) != trampoline_patch_offset_field
	.error "paging trampoline: the code must be 0x66 bytes"
	.endif

	.section .note.GNU-stack, "", @progbits
