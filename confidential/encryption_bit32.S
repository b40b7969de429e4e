/*
 * The 32-bit entry's SEV support: the encryption-bit position, a #VC
 * handler that answers CPUID through the GHCB MSR protocol, and the check
 * that the encryption bit takes effect in the entry's new page tables.
 *
 * Mode: 32-bit protected mode, flat segments, paging off (but for the check's
 * own moment with paging on), interrupts disabled, running in place where
 * the image was loaded. Each routine finds its data relative to its own
 * run-time address. The host build (BOOT_HOST_BUILD, a 32-bit test program)
 * turns every privileged instruction into a call of a fake.
 */

#define MSR_GHCB               0xc0010130
#define MSR_SEV_STATUS         0xc0010131
#define SEV_STATUS_ENABLED     (1 << 0)
#define CPUID_EXT_MAX          0x80000000
#define CPUID_MEM_ENCRYPT      0x8000001f
#define MEM_ENCRYPT_EAX_SEV    (1 << 1)
#define MEM_ENCRYPT_CBIT_MASK  0x3f
#define CBIT_LOWEST_IN_ENTRY   32        /* the entry puts the bit in the high half */
#define GHCB_CPUID_REQUEST     0x004
#define GHCB_CPUID_RESPONSE    0x005
#define GHCB_CPUID_CHECKED     0x3fffffff /* response code and reserved bits 29-12 */
#define GHCB_REGISTER_SHIFT    30
#define GHCB_TERMINATE_GENERAL 0x100     /* reason set 0, code 0 */
#define EXIT_CODE_CPUID        0x72
#define CPUID_INSN_BYTES       2         /* 0F A2 */
#define VECTOR_VC              29
#define GATE_SELECTOR_CODE32   0x00080000 /* selector 0x08 in bits 31-16 */
#define GATE_INTERRUPT32       0x8e00    /* present, DPL 0, 32-bit interrupt gate */
#define IDT32_GATES            32
#define CR0_PROTECTED_PAGING   0x80000001

#ifdef BOOT_HOST_BUILD
/* Fakes of the test program (tests/unit/encryption_bit32/); each behaves as
 * its instruction does on the registers and flags named. */
#define CPUID          call fake_cpuid32          /* EAX, ECX in; EAX-EDX out */
#define RDMSR          call fake_rdmsr32          /* ECX in; EDX:EAX out */
#define WRMSR          call fake_wrmsr32          /* ECX, EDX:EAX in */
#define VMGEXIT        call fake_vmgexit32
#define RDRAND_EAX     call fake_rdrand_eax32     /* EAX and CF out */
#define READ_CR0_EAX   call fake_read_cr0_eax32
#define WRITE_CR0_EAX  call fake_write_cr0_eax32
#define LIDT_EAX       call fake_lidt_eax32       /* descriptor at EAX */
#define HLT            call fake_hlt32            /* does not return */
#else
#define CPUID          cpuid
#define RDMSR          rdmsr
#define WRMSR          wrmsr
#define VMGEXIT        .byte 0xf3, 0x0f, 0x01, 0xd9
#define RDRAND_EAX     rdrand %eax
#define READ_CR0_EAX   movl %cr0, %eax
#define WRITE_CR0_EAX  movl %eax, %cr0
#define LIDT_EAX       lidt (%eax)
#define HLT            hlt
#endif

	.section .text.boot_sev32, "ax"
	.code32

/*
 * install_idt32: points gate 29 of boot_idt32 at vc_handler32_cpuid, stores
 * the table's run-time address in boot_idt32_descriptor and loads it. Must
 * run before the entry's first CPUID. No registers in or out; clobbers EAX.
 */
	.globl install_idt32
install_idt32:
	pushl	%ecx
	pushl	%edx
	call	1f
1:	popl	%edx
	leal	(boot_idt32 - 1b)(%edx), %ecx
	leal	(vc_handler32_cpuid - 1b)(%edx), %eax
	movl	$VECTOR_VC, %edx
	call	write_idt_gate32
	leal	(boot_idt32_descriptor - boot_idt32)(%ecx), %eax
	movl	%ecx, 2(%eax)
	LIDT_EAX
	popl	%edx
	popl	%ecx
	ret

/*
 * write_idt_gate32: a 32-bit interrupt gate to the handler at EAX, code
 * selector 0x08, for vector EDX in the table at ECX. Clobbers nothing.
 */
	.globl write_idt_gate32
write_idt_gate32:
	pushl	%ebx
	movl	%eax, %ebx
	andl	$0xffff, %ebx
	orl	$GATE_SELECTOR_CODE32, %ebx
	movl	%ebx, (%ecx, %edx, 8)
	movl	%eax, %ebx
	andl	$0xffff0000, %ebx
	orl	$GATE_INTERRUPT32, %ebx
	movl	%ebx, 4(%ecx, %edx, 8)
	popl	%ebx
	ret

/*
 * encryption_bit_position32: EAX = the encryption-bit position (CPUID
 * 0x8000001F EBX bits 5-0) when SEV is active, else 0. A position below 32
 * cannot be set in the high half of the entry's page-table entries (and
 * would collide with address bits): then it halts without a message.
 * Under SEV-ES its CPUIDs are answered by vc_handler32_cpuid. Clobbers EAX.
 */
	.globl encryption_bit_position32
encryption_bit_position32:
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	movl	$CPUID_EXT_MAX, %eax
	CPUID
	cmpl	$CPUID_MEM_ENCRYPT, %eax
	jb	.Lposition_none
	movl	$CPUID_MEM_ENCRYPT, %eax
	CPUID
	testl	$MEM_ENCRYPT_EAX_SEV, %eax
	jz	.Lposition_none
	andl	$MEM_ENCRYPT_CBIT_MASK, %ebx
	movl	$MSR_SEV_STATUS, %ecx
	RDMSR
	testl	$SEV_STATUS_ENABLED, %eax
	jz	.Lposition_none
	cmpl	$CBIT_LOWEST_IN_ENTRY, %ebx
	jb	.Lposition_unusable
	movl	%ebx, %eax
	jmp	.Lposition_done
.Lposition_none:
	xorl	%eax, %eax
.Lposition_done:
	popl	%edx
	popl	%ecx
	popl	%ebx
	ret
.Lposition_unusable:
	HLT
	jmp	.Lposition_unusable

/*
 * ghcb_msr_cpuid32: one register of a CPUID leaf through the GHCB MSR
 * protocol. In: EAX = register index (0 EAX, 1 EBX, 2 ECX, 3 EDX), EDX =
 * leaf. Out: EAX = 0 and EDX = the value, or EAX = -1 when the response
 * code is not the CPUID response or a reserved bit (29-12) is set.
 * Clobbers EAX, EDX.
 */
	.globl ghcb_msr_cpuid32
ghcb_msr_cpuid32:
	pushl	%ecx
	shll	$GHCB_REGISTER_SHIFT, %eax
	orl	$GHCB_CPUID_REQUEST, %eax
	movl	$MSR_GHCB, %ecx
	WRMSR
	VMGEXIT
	RDMSR
	andl	$GHCB_CPUID_CHECKED, %eax
	cmpl	$GHCB_CPUID_RESPONSE, %eax
	jne	1f
	xorl	%eax, %eax
	popl	%ecx
	ret
1:	movl	$-1, %eax
	popl	%ecx
	ret

/*
 * vc_handler32_cpuid: gate 29. The processor pushed EFLAGS, CS, EIP and the
 * error code (the exit code). Answers a CPUID through the GHCB MSR protocol
 * and resumes after the instruction; anything else, or an answer that
 * denies SEV, asks the hypervisor to terminate (reason set 0, code 0).
 */
	.globl vc_handler32_cpuid
vc_handler32_cpuid:
	pushl	%eax			/* 12(%esp): EAX, the leaf */
	pushl	%ebx			/* 8 */
	pushl	%ecx			/* 4 */
	pushl	%edx			/* 0 */
	cmpl	$EXIT_CODE_CPUID, 16(%esp)
	jne	.Lvc32_terminate
	movl	12(%esp), %ebx
	movl	$3, %ecx		/* EDX at 0(%esp) ... EAX at 12(%esp) */
1:	movl	$3, %eax
	subl	%ecx, %eax		/* register index 3 - ecx: EAX first */
	movl	%ebx, %edx
	call	ghcb_msr_cpuid32
	testl	%eax, %eax
	jnz	.Lvc32_terminate
	movl	%edx, (%esp, %ecx, 4)
	decl	%ecx
	jns	1b

	cmpl	$CPUID_EXT_MAX, %ebx
	jne	2f
	cmpl	$CPUID_MEM_ENCRYPT, 12(%esp)
	jb	.Lvc32_terminate
2:	cmpl	$CPUID_MEM_ENCRYPT, %ebx
	jne	3f
	testl	$MEM_ENCRYPT_EAX_SEV, 12(%esp)
	jz	.Lvc32_terminate
3:	popl	%edx
	popl	%ecx
	popl	%ebx
	popl	%eax
	addl	$4, %esp		/* the error code */
	addl	$CPUID_INSN_BYTES, (%esp)
	iretl
.Lvc32_terminate:
	movl	$MSR_GHCB, %ecx
	xorl	%edx, %edx
	movl	$GHCB_TERMINATE_GENERAL, %eax
	WRMSR
	VMGEXIT
	HLT
	jmp	.Lvc32_terminate

/*
 * check_encryption_bit32: with SEV active (memory_encryption_status low
 * word non-zero), writes two RDRAND words to encryption_check_word with
 * paging off, turns paging on (CR0 = PE | PG; with EFER.LME this is
 * compatibility mode on the tables in CR3) and compares them read through
 * the new mapping. Equal: CR0 restored, return. Different: halts, without
 * a message. Clobbers nothing.
 */
	.globl check_encryption_bit32
check_encryption_bit32:
	pushal
	call	1f
1:	popl	%ebp
	cmpl	$0, (memory_encryption_status - 1b)(%ebp)
	je	.Lcheck_done
	leal	(encryption_check_word - 1b)(%ebp), %esi
2:	RDRAND_EAX
	jnc	2b
	movl	%eax, %ebx
	movl	%eax, (%esi)
3:	RDRAND_EAX
	jnc	3b
	movl	%eax, %ecx
	movl	%eax, 4(%esi)
	READ_CR0_EAX
	movl	%eax, %edi
	movl	$CR0_PROTECTED_PAGING, %eax
	WRITE_CR0_EAX
	cmpl	(%esi), %ebx
	jne	.Lcheck_mismatch
	cmpl	4(%esi), %ecx
	jne	.Lcheck_mismatch
	movl	%edi, %eax
	WRITE_CR0_EAX
.Lcheck_done:
	popal
	ret
.Lcheck_mismatch:
	HLT
	jmp	.Lcheck_mismatch

/* The 32-bit interrupt table: 32 gates, all not present but gate 29 once
 * install_idt32 has run; and its LIDT operand (limit, run-time base). */
	.section .data.boot_idt32, "aw"
	.balign 8
	.globl boot_idt32, boot_idt32_descriptor
boot_idt32:
	.fill	IDT32_GATES * 8, 1, 0
boot_idt32_descriptor:
	.word	IDT32_GATES * 8 - 1
	.long	0

	.section .note.GNU-stack, "", @progbits
