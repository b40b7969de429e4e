/*
 * Exception entry stubs of the loader's 64-bit interrupt table.
 *
 * Mode: 64-bit, entered by the processor through a gate of boot_idt, on the
 * interrupted code's stack (no stack switch: IST 0, privilege 0). On entry
 * the processor has pushed SS, RSP, RFLAGS, CS, RIP and, for #PF and #VC, the
 * error code; the NMI stub pushes a 0 in the error code's place.
 *
 * Each stub pushes the fifteen general registers so that RSP addresses a
 * saved_register_frame (loader/exception_tables.h), then calls its handler
 * as handler(frame, frame->error_code) with RSP aligned to 16 bytes and the
 * direction flag clear, as the C++ calling convention requires. On return it
 * reloads every register from the frame (a handler may change them, and the
 * instruction pointer), drops the error code and returns with IRETQ, which
 * also restores the interrupted RFLAGS (direction flag included) and ends
 * NMI blocking. Clobbers nothing of the interrupted code.
 */
/* The frame record's offsets, generated from the C++ record. */
#include "boot_layout.h"

	.section .text, "ax", @progbits
	.code64

.macro exception_entry_stub name, handler, push_error_code
	.globl \name
	.hidden \name
	.type \name, @function
	.p2align 4
\name:
	.if \push_error_code
	pushq	$0
	.endif
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rcx
	pushq	%rax
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15

	movq	%rsp, %rdi
	movq	OFFSET_saved_register_frame_error_code(%rsp), %rsi
	/* RBX is callee-saved in the handler and already kept in the frame. */
	movq	%rsp, %rbx
	andq	$-16, %rsp
	cld
	call	\handler
	movq	%rbx, %rsp

	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	popq	%rcx
	popq	%rdx
	popq	%rsi
	popq	%rdi
	addq	$8, %rsp
	iretq
	.size \name, . - \name
.endm

/* Vector 14: maps the faulting 2 MiB (or reports and halts). */
	exception_entry_stub page_fault_entry_stub, handle_boot_page_fault, 0
/* Vector 2: counts the NMI. */
	exception_entry_stub nmi_entry_stub, count_spurious_nmi, 1
/* Vector 29, first stage: answers CPUID. */
	exception_entry_stub vc_entry_stub_first_stage, early_vc_cpuid_handler, 0
/* Vector 29, second stage: emulates the intercepted instruction via the GHCB. */
	exception_entry_stub vc_entry_stub_second_stage, vc_emulate_via_ghcb, 0

	.section .note.GNU-stack, "", @progbits
