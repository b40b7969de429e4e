/*
 * TDCALL into the TDX module, in the two forms tdx_register_block serves
 * (include/processor.h). TDCALL is emitted as its bytes 66 0F 01 CC, which
 * every assembler takes.
 *
 * Mode: 64-bit, C calling convention: RDI = the leaf (into RAX), RSI = the
 * block. Returns RAX after the TDCALL (0 = success). No stack beyond the
 * saved registers; interrupts as the caller has them.
 */
/* Record offsets (generated from include/). */
#include "boot_layout.h"

#define TDCALL .byte 0x66, 0x0f, 0x01, 0xcc

	.section .text, "ax", @progbits
	.code64

/*
 * u64 tdcall_inputs_only(u64 leaf, tdx_register_block* block)
 * Loads RCX, RDX, R8-R11 from the block; stores nothing back. Clobbers RCX,
 * RDX, R8-R11 (caller-saved); the module leaves every other register alone.
 */
	.globl tdcall_inputs_only
	.hidden tdcall_inputs_only
	.type tdcall_inputs_only, @function
	.p2align 4
tdcall_inputs_only:
	movq	%rdi, %rax
	movq	OFFSET_tdx_register_block_rcx(%rsi), %rcx
	movq	OFFSET_tdx_register_block_rdx(%rsi), %rdx
	movq	OFFSET_tdx_register_block_r8(%rsi), %r8
	movq	OFFSET_tdx_register_block_r9(%rsi), %r9
	movq	OFFSET_tdx_register_block_r10(%rsi), %r10
	movq	OFFSET_tdx_register_block_r11(%rsi), %r11
	TDCALL
	ret
	.size tdcall_inputs_only, . - tdcall_inputs_only

/*
 * u64 tdcall_all_registers(u64 leaf, tdx_register_block* block)
 * Loads all thirteen registers of the block, stores all thirteen back after
 * the call, then clears the caller-saved ones the host may have written
 * (RCX, RDX, RSI, RDI, R8-R11) and restores RBX and R12-R15, so that no
 * value of the host's survives the return but in the block.
 */
	.globl tdcall_all_registers
	.hidden tdcall_all_registers
	.type tdcall_all_registers, @function
	.p2align 4
tdcall_all_registers:
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	pushq	%rsi			/* the block, for after the call */
	movq	%rdi, %rax
	movq	OFFSET_tdx_register_block_rcx(%rsi), %rcx
	movq	OFFSET_tdx_register_block_rdx(%rsi), %rdx
	movq	OFFSET_tdx_register_block_r8(%rsi), %r8
	movq	OFFSET_tdx_register_block_r9(%rsi), %r9
	movq	OFFSET_tdx_register_block_r10(%rsi), %r10
	movq	OFFSET_tdx_register_block_r11(%rsi), %r11
	movq	OFFSET_tdx_register_block_r12(%rsi), %r12
	movq	OFFSET_tdx_register_block_r13(%rsi), %r13
	movq	OFFSET_tdx_register_block_r14(%rsi), %r14
	movq	OFFSET_tdx_register_block_r15(%rsi), %r15
	movq	OFFSET_tdx_register_block_rbx(%rsi), %rbx
	movq	OFFSET_tdx_register_block_rdi(%rsi), %rdi
	movq	OFFSET_tdx_register_block_rsi(%rsi), %rsi
	TDCALL
	pushq	%rsi			/* the host's RSI */
	movq	8(%rsp), %rsi
	movq	%rcx, OFFSET_tdx_register_block_rcx(%rsi)
	movq	%rdx, OFFSET_tdx_register_block_rdx(%rsi)
	movq	%r8, OFFSET_tdx_register_block_r8(%rsi)
	movq	%r9, OFFSET_tdx_register_block_r9(%rsi)
	movq	%r10, OFFSET_tdx_register_block_r10(%rsi)
	movq	%r11, OFFSET_tdx_register_block_r11(%rsi)
	movq	%r12, OFFSET_tdx_register_block_r12(%rsi)
	movq	%r13, OFFSET_tdx_register_block_r13(%rsi)
	movq	%r14, OFFSET_tdx_register_block_r14(%rsi)
	movq	%r15, OFFSET_tdx_register_block_r15(%rsi)
	movq	%rbx, OFFSET_tdx_register_block_rbx(%rsi)
	movq	%rdi, OFFSET_tdx_register_block_rdi(%rsi)
	popq	OFFSET_tdx_register_block_rsi(%rsi)
	addq	$8, %rsp
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%esi, %esi
	xorl	%edi, %edi
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	ret
	.size tdcall_all_registers, . - tdcall_all_registers

	.section .note.GNU-stack, "", @progbits
