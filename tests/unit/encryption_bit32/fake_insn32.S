/*
 * Fakes of the privileged instructions of confidential/encryption_bit32.S
 * for the 32-bit host program, and the harness that delivers a #VC.
 * Each fake saves the registers with PUSHAL, hands the C handler a pointer
 * to them (struct regs32), and reloads them: the handler changes registers
 * as the instruction would.
 */
	.text
	.code32

.macro fake name, handler
	.globl \name
\name:
	pushal
	pushl	%esp
	call	\handler
	addl	$4, %esp
	popal
	ret
.endm

	fake fake_cpuid32, handle_cpuid
	fake fake_rdmsr32, handle_rdmsr
	fake fake_wrmsr32, handle_wrmsr
	fake fake_vmgexit32, handle_vmgexit
	fake fake_read_cr0_eax32, handle_read_cr0
	fake fake_write_cr0_eax32, handle_write_cr0
	fake fake_lidt_eax32, handle_lidt
	fake fake_hlt32, handle_hlt

/* RDRAND: EAX from the handler, CF from rdrand_carry. */
	.globl fake_rdrand_eax32
fake_rdrand_eax32:
	pushal
	pushl	%esp
	call	handle_rdrand
	addl	$4, %esp
	popal
	btl	$0, rdrand_carry
	ret

/*
 * void deliver_vc32(uint32_t error_code, struct gprs4 *regs): loads EAX,
 * EBX, ECX, EDX from regs and enters vc_handler32_cpuid as the processor
 * would for a #VC at vc_cpuid_site (EFLAGS, CS, EIP, error code pushed);
 * stores the registers back when the handler returns. vc_eip_advanced is 1
 * when it returned past the two bytes at the site, 0 when it returned to
 * the site itself.
 */
	.globl deliver_vc32
deliver_vc32:
	pushl	%ebp
	movl	%esp, %ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	movl	12(%ebp), %esi
	movl	%esi, vc_regs
	movl	8(%ebp), %edi
	movl	0(%esi), %eax
	movl	4(%esi), %ebx
	movl	8(%esi), %ecx
	movl	12(%esi), %edx
	pushfl
	pushl	%cs
	pushl	$vc_cpuid_site
	pushl	%edi
	jmp	vc_handler32_cpuid
vc_cpuid_site:
	jmp	1f			/* two bytes, as CPUID */
	movl	$1, vc_eip_advanced
	jmp	2f
1:	movl	$0, vc_eip_advanced
2:	movl	vc_regs, %esi
	movl	%eax, 0(%esi)
	movl	%ebx, 4(%esi)
	movl	%ecx, 8(%esi)
	movl	%edx, 12(%esi)
	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	ret

	.data
	.globl vc_eip_advanced
vc_regs:	.long 0
vc_eip_advanced:	.long 0

	.section .note.GNU-stack, "", @progbits
