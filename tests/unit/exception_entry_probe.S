/*
 * The loader's exception entry stubs built for the host, calling probe
 * handlers instead of the loader's, and a harness that enters a stub the way
 * the processor delivers an exception in 64-bit mode.
 */
#define handle_boot_page_fault probe_page_fault_handler
#define count_spurious_nmi probe_nmi_handler
#define early_vc_cpuid_handler probe_vc_first_handler
#define vc_emulate_via_ghcb probe_vc_second_handler
#include "loader/exception_entry.S"

	.text

/* Each probe notes RSP at its entry and continues in probe_handler_body
 * (frame in RDI, error code in RSI, probe number in EDX). */
.macro probe name, number
	.globl \name
	.type \name, @function
\name:
	movq	%rsp, probe_entry_rsp(%rip)
	movl	$\number, %edx
	jmp	probe_handler_body
	.size \name, . - \name
.endm
	probe probe_page_fault_handler, 14
	probe probe_nmi_handler, 2
	probe probe_vc_first_handler, 291
	probe probe_vc_second_handler, 292

/*
 * deliver_exception(stub RDI, const register_image* in RSI,
 *                   register_image* out RDX, u64 error_code RCX,
 *                   u64 push_error_code R8, u64 resume_on_marker R9)
 *
 * Aligns RSP to 16 bytes and pushes SS, RSP, RFLAGS, CS, the resume address
 * and, when asked, the error code; loads all fifteen general registers from
 * *in, sets the direction flag (interrupted code may run with it set) and
 * jumps to the stub. The resume address is harness_capture, or harness_marker
 * two bytes before it. At harness_capture the registers, RFLAGS and RSP are
 * stored to *out.
 */
	.globl deliver_exception
	.type deliver_exception, @function
deliver_exception:
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rdx, harness_out(%rip)
	movq	%rdi, harness_stub(%rip)
	movq	%rsp, harness_interrupted_rsp(%rip)

	movq	%rsp, %rax
	andq	$-16, %rsp
	xorl	%r10d, %r10d
	movw	%ss, %r10w
	pushq	%r10
	pushq	%rax
	pushfq
	orq	$0x400, (%rsp)
	movw	%cs, %r10w
	pushq	%r10
	leaq	harness_capture(%rip), %r10
	leaq	harness_marker(%rip), %r11
	testq	%r9, %r9
	cmovnz	%r11, %r10
	pushq	%r10
	testq	%r8, %r8
	jz	1f
	pushq	%rcx
1:
	movq	0x00(%rsi), %r15
	movq	0x08(%rsi), %r14
	movq	0x10(%rsi), %r13
	movq	0x18(%rsi), %r12
	movq	0x20(%rsi), %rbp
	movq	0x28(%rsi), %rbx
	movq	0x30(%rsi), %r11
	movq	0x38(%rsi), %r10
	movq	0x40(%rsi), %r9
	movq	0x48(%rsi), %r8
	movq	0x50(%rsi), %rax
	movq	0x58(%rsi), %rcx
	movq	0x60(%rsi), %rdx
	movq	0x70(%rsi), %rdi
	movq	0x68(%rsi), %rsi
	std			/* delivery leaves the direction flag as it was */
	jmp	*harness_stub(%rip)

	.globl harness_marker
	.globl harness_capture
harness_marker:
	xorl	%eax, %eax	/* two bytes, skipped by a handler that advances RIP by 2 */
harness_capture:
	movq	%rax, harness_scratch(%rip)
	pushfq
	popq	harness_flags(%rip)
	movq	harness_out(%rip), %rax
	movq	%r15, 0x00(%rax)
	movq	%r14, 0x08(%rax)
	movq	%r13, 0x10(%rax)
	movq	%r12, 0x18(%rax)
	movq	%rbp, 0x20(%rax)
	movq	%rbx, 0x28(%rax)
	movq	%r11, 0x30(%rax)
	movq	%r10, 0x38(%rax)
	movq	%r9, 0x40(%rax)
	movq	%r8, 0x48(%rax)
	movq	%rcx, 0x58(%rax)
	movq	%rdx, 0x60(%rax)
	movq	%rsi, 0x68(%rax)
	movq	%rdi, 0x70(%rax)
	movq	harness_scratch(%rip), %rcx
	movq	%rcx, 0x50(%rax)
	movq	harness_flags(%rip), %rcx
	movq	%rcx, 0x78(%rax)
	movq	%rsp, 0x80(%rax)
	cld
	movq	harness_interrupted_rsp(%rip), %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	ret
	.size deliver_exception, . - deliver_exception

	.globl harness_interrupted_rsp
	.bss
	.p2align 3
harness_out:		.quad 0
harness_stub:		.quad 0
harness_interrupted_rsp: .quad 0
harness_scratch:	.quad 0
harness_flags:		.quad 0

	.section .note.GNU-stack, "", @progbits
