/*
 * u64 run_tdcall_routine(u64 leaf, tdx_register_block* block,
 *                        u64 (*routine)(u64, tdx_register_block*), u64* after)
 *
 * Host test harness of the TDCALL routines: puts sentinels (0x5e00 + n) in
 * RBX and R12-R15, calls routine(leaf, block), then stores the registers as
 * the routine left them into after[13]: RCX, RDX, RSI, RDI, R8-R11, RBX,
 * R12-R15. Restores the caller's callee-saved registers; returns the
 * routine's RAX. 64-bit, C calling convention.
 */
	.text
	.globl run_tdcall_routine
	.type run_tdcall_routine, @function
run_tdcall_routine:
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	pushq	%rcx			/* after */
	movq	$0x5e00, %rbx
	movq	$0x5e0c, %r12
	movq	$0x5e0d, %r13
	movq	$0x5e0e, %r14
	movq	$0x5e0f, %r15
	call	*%rdx
	pushq	%rdi
	movq	8(%rsp), %rdi		/* after */
	movq	%rcx, 0x00(%rdi)
	movq	%rdx, 0x08(%rdi)
	movq	%rsi, 0x10(%rdi)
	popq	0x18(%rdi)
	movq	%r8, 0x20(%rdi)
	movq	%r9, 0x28(%rdi)
	movq	%r10, 0x30(%rdi)
	movq	%r11, 0x38(%rdi)
	movq	%rbx, 0x40(%rdi)
	movq	%r12, 0x48(%rdi)
	movq	%r13, 0x50(%rdi)
	movq	%r14, 0x58(%rdi)
	movq	%r15, 0x60(%rdi)
	addq	$8, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	ret
	.size run_tdcall_routine, . - run_tdcall_routine

	.section .note.GNU-stack, "", @progbits
