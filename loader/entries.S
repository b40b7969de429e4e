/*
 * Protected-mode entries of the image, its self-copy, and the relocated tail.
 * All of this is position-independent: the entries find their own address at
 * run time; offsets inside the image come from PC-relative differences that
 * the static link resolves, so nothing needs a run-time relocation.
 */

/* Record offsets and constants shared with C++ (generated from include/). */
#include "boot_layout.h"
#include "loader/zero_data.inc"

#define BLOCK_SCRATCH_WORD   OFFSET_boot_parameter_block_scratch_word
#define BLOCK_LOAD_ALIGNMENT OFFSET_boot_parameter_block_header_copy_load_alignment
#define BLOCK_RESERVE_BYTES  OFFSET_boot_parameter_block_header_copy_reserve_bytes
/* The lowest output address: where the kernel is linked. */
#define MIN_OUTPUT           kernel_link_physical
#define IDENTITY_TABLE_FLAGS (pte_present | pte_writable | pte_user)
#define IDENTITY_LEAF_FLAGS  (pte_present | pte_writable | pte_large | pte_global)
/* The 32-bit entry's 4 GiB map: top table, level-3 table, then the leaves. */
#define MAP32_LEVEL3         (1 * page_bytes)
#define MAP32_LEVEL2         (2 * page_bytes)
#define MAP32_LEVEL2_TABLES  4

	.section .head.text, "ax"

/*
 * entry32_prepare_long_mode: image offset 0.
 * In: 32-bit protected mode, flat segments, paging off; ESI = block, whose
 * scratch_word is writable. Interrupts in any state.
 * Does not return: continues at the 64-bit entry with ESI = block, or halts
 * with no message on a processor that cannot run the kernel.
 */
	.code32
	.globl entry32_prepare_long_mode
entry32_prepare_long_mode:
	cld
	cli
	/* One-slot stack in the block's scratch word to learn our address. */
	leal	(BLOCK_SCRATCH_WORD + 4)(%esi), %esp
	call	1f
1:	popl	%ebp
	subl	$(1b - entry32_prepare_long_mode), %ebp	/* ebp = start */

	/* boot_gdt's null slot doubles as this entry's GDT descriptor. */
	leal	(boot_gdt - entry32_prepare_long_mode)(%ebp), %eax
	movl	%eax, 2(%eax)
	lgdt	(%eax)
	movl	$boot_data_selector, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	leal	(boot_stack_top - entry32_prepare_long_mode)(%ebp), %esp
	pushl	$boot_code32_selector
	leal	(2f - entry32_prepare_long_mode)(%ebp), %eax
	pushl	%eax
	lret
2:
	call	install_idt32
	call	check_cpu_long_mode_support
	testl	%eax, %eax
	jnz	halt32

	/* output = max(alignup(start, load_alignment), 16 MiB) */
	movl	BLOCK_LOAD_ALIGNMENT(%esi), %eax
	decl	%eax
	movl	%ebp, %ebx
	addl	%eax, %ebx
	jc	halt32
	notl	%eax
	andl	%eax, %ebx
	cmpl	$MIN_OUTPUT, %ebx
	jae	3f
	movl	$MIN_OUTPUT, %ebx
3:
	/* copy base = output + reserve_bytes - image extent; the buffer must
	 * end at or below 4 GiB, where this entry's identity map ends. The add
	 * carries when it ends at 4 GiB exactly (ebx = 0), which still fits:
	 * only a carry that leaves a nonzero end lies past 4 GiB. */
	addl	BLOCK_RESERVE_BYTES(%esi), %ebx
	jnc	.Lbuffer_fits
	testl	%ebx, %ebx
	jnz	halt32
.Lbuffer_fits:
	leal	(image_end - entry32_prepare_long_mode)(%ebp), %eax
	subl	%ebp, %eax
	subl	%eax, %ebx		/* ebx = copy base */

	movl	%cr4, %eax
	orl	$cr4_pae, %eax
	movl	%eax, %cr4

	/* Encryption bit position p > 0 gives mask 1 << (p - 32) in the high
	 * half of every entry (encryption_bit_position32 halts for p < 32). */
	call	encryption_bit_position32
	xorl	%edx, %edx
	testl	%eax, %eax
	jz	4f
	leal	-32(%eax), %ecx
	movl	$1, %edx
	shll	%cl, %edx
	movl	$1, (memory_encryption_status - entry32_prepare_long_mode)(%ebp)
	movl	$0, (memory_encryption_status - entry32_prepare_long_mode + 4)(%ebp)
4:
	/* The 4 GiB identity map in the copy's page-table area: page 0 the
	 * top table, page 1 the level-3 table, pages 2-5 the 2 MiB leaves. */
	leal	(page_table_area - entry32_prepare_long_mode)(%ebx), %edi
	pushl	%edi
	pushl	%edx
	xorl	%eax, %eax
	movl	$(entry32_map_bytes / 4), %ecx
	rep stosl
	popl	%edx
	popl	%edi

	leal	(MAP32_LEVEL3 + IDENTITY_TABLE_FLAGS)(%edi), %eax
	movl	%eax, 0(%edi)
	movl	%edx, 4(%edi)

	leal	(MAP32_LEVEL2 + IDENTITY_TABLE_FLAGS)(%edi), %eax
	xorl	%ecx, %ecx
5:	movl	%eax, MAP32_LEVEL3(%edi, %ecx, 8)
	movl	%edx, (MAP32_LEVEL3 + 4)(%edi, %ecx, 8)
	addl	$page_bytes, %eax
	incl	%ecx
	cmpl	$MAP32_LEVEL2_TABLES, %ecx
	jb	5b

	movl	$IDENTITY_LEAF_FLAGS, %eax
	xorl	%ecx, %ecx
6:	movl	%eax, MAP32_LEVEL2(%edi, %ecx, 8)
	movl	%edx, (MAP32_LEVEL2 + 4)(%edi, %ecx, 8)
	addl	$large_page_bytes, %eax
	incl	%ecx
	cmpl	$(MAP32_LEVEL2_TABLES * entries_per_table), %ecx
	jb	6b
	.if MAP32_LEVEL2 + MAP32_LEVEL2_TABLES * page_bytes != entry32_map_bytes
	.error "the 32-bit entry's map must fill entry32_map_bytes"
	.endif

	movl	%edi, %cr3

	movl	$msr_ia32_efer, %ecx
	rdmsr
	orl	$efer_lme, %eax
	wrmsr

	xorl	%eax, %eax
	lldt	%ax
	movl	$boot_tss_selector, %eax
	ltr	%ax

	call	check_encryption_bit32

	movl	$cr0_long_mode, %eax
	movl	%eax, %cr0

	pushl	$boot_code64_selector
	leal	entry64_image_offset(%ebp), %eax
	pushl	%eax
	lret

halt32:
	hlt
	jmp	halt32

/*
 * entry64_relocate_image: image offset 0x200 (entry64_image_offset).
 * In: 64-bit mode, paging on; RSI = block; the image, the block and
 * [output, output + reserve_bytes) identity-mapped (and memory below 1 MiB
 * when the paging level changes). Needs no stack or GDT of the caller.
 * Does not return: jumps into the copy at the top of the reserved buffer.
 */
	.org	entry64_image_offset
	.code64
	.globl entry64_relocate_image
entry64_relocate_image:
	cld
	cli
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs

	leaq	entry32_prepare_long_mode(%rip), %rbp	/* start */
	movq	%rsi, %r15				/* block */

	/* output = max(alignup(start, load_alignment), 16 MiB) */
	movl	BLOCK_LOAD_ALIGNMENT(%r15), %eax
	decq	%rax
	leaq	(%rbp, %rax), %rbx
	notq	%rax
	andq	%rax, %rbx
	movl	$MIN_OUTPUT, %eax
	cmpq	%rax, %rbx
	cmovbq	%rax, %rbx				/* rbx = output */

	/* copy base = output + (reserve_bytes - image extent) as 32 bits */
	leaq	image_end(%rip), %rcx
	subq	%rbp, %rcx
	movl	BLOCK_RESERVE_BYTES(%r15), %eax
	subl	%ecx, %eax
	leaq	(%rbx, %rax), %r12			/* r12 = copy base */

	/* The stack lies in the copy's zero-initialised data, which the copy
	 * does not overwrite. */
	leaq	boot_stack_top(%rip), %rsp
	subq	%rbp, %rsp
	addq	%r12, %rsp

	leaq	boot_gdt_descriptor(%rip), %rax
	addq	%rax, 2(%rax)
	lgdt	(%rax)
	pushq	$boot_code64_selector
	leaq	1f(%rip), %rax
	pushq	%rax
	lretq
1:
	call	install_first_stage_idt
	movq	%r15, %rdi
	call	setup_sev_guest

	movq	%cr4, %rax
	andq	$cr4_kept_at_entry64, %rax
	movq	%rax, %cr4

	movq	%r15, %rdi
	leaq	last_page(%rip), %rsi
	subq	%rbp, %rsi
	addq	%r12, %rsi
	call	switch_paging_levels

	pushq	$0
	popfq

	/* Copy everything up to the zero-initialised data, highest 8-byte unit
	 * first: the copy lies at or above the running image. */
	leaq	zero_data_start(%rip), %rcx
	subq	%rbp, %rcx
	leaq	-8(%rbp, %rcx), %rsi
	leaq	-8(%r12, %rcx), %rdi
	shrq	$3, %rcx
	std
	rep movsq
	cld

	/* The copy's GDT descriptor points at the copy's GDT. */
	leaq	boot_gdt_descriptor(%rip), %rax
	subq	%rbp, %rax
	addq	%r12, %rax
	leaq	boot_gdt(%rip), %rdx
	subq	%rbp, %rdx
	addq	%r12, %rdx
	movq	%rdx, 2(%rax)
	lgdt	(%rax)

	leaq	relocated_boot_tail(%rip), %rax
	subq	%rbp, %rax
	addq	%r12, %rax
	movq	%rbx, %rsi				/* output */
	movq	%r15, %rdi				/* block */
	jmp	*%rax

/*
 * relocated_boot_tail: first routine of the code, run in the copy.
 * In: RDI = block, RSI = output; RSP inside the copy's boot stack.
 * Does not return: jumps to the kernel with RSI = block, RAX = entry.
 */
	.section .text.boot_tail, "ax"
	.globl relocated_boot_tail
relocated_boot_tail:
	movq	%rdi, %r15
	movq	%rsi, %rbx
	clear_zero_data_64
	leaq	boot_stack_top(%rip), %rsp

	call	install_second_stage_idt
	movq	%r15, %rdi
	call	build_boot_identity_map
	movq	%r15, %rdi
	movq	%rbx, %rsi
	call	unpack_kernel_image
	movq	%r15, %rsi
	jmp	*%rax

/*
 * check_cpu_long_mode_support: returns EAX = 0 when the processor can run
 * the kernel, 1 when it cannot. Written so that it runs the same in 32-bit
 * and 64-bit mode (no REX prefixes); only the 32-bit entry calls it.
 * Clobbers EAX, ECX, EDX; preserves the others and the flags.
 */
	.section .text.boot_cpu_check, "ax"
	.code32
	.globl check_cpu_long_mode_support
check_cpu_long_mode_support:
	pushfl
	pushl	%ebx
	pushl	$0
	popfl

	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	.Lcpu_unfit
	cmpl	$0x756e6547, %ebx	/* "Genu" */
	jne	.Lcpu_features
	cmpl	$0x49656e69, %edx	/* "ineI" */
	jne	.Lcpu_features
	cmpl	$0x6c65746e, %ecx	/* "ntel" */
	jne	.Lcpu_features

	/* Some firmware turns execute-disable off on these processors: the
	 * kernel needs it, so turn it back on. */
	movl	$1, %eax
	cpuid
	movl	%eax, %ecx
	shrl	$8, %ecx
	andl	$0xf, %ecx		/* family */
	movl	%eax, %edx
	shrl	$20, %edx
	andl	$0xff, %edx		/* extended family */
	cmpl	$6, %ecx
	ja	.Lcpu_fix_xd
	testl	%edx, %edx
	jnz	.Lcpu_fix_xd
	cmpl	$6, %ecx
	jne	.Lcpu_features
	movl	%eax, %edx
	shrl	$4, %edx
	andl	$0xf, %edx		/* model */
	cmpl	$0xd, %edx
	jae	.Lcpu_fix_xd
	testl	$0xf0000, %eax		/* extended model */
	jz	.Lcpu_features
.Lcpu_fix_xd:
	movl	$msr_ia32_misc_enable, %ecx
	rdmsr
	testl	$(misc_enable_xd_bit_disable >> 32), %edx	/* in the high half */
	jz	.Lcpu_features
	andl	$~(misc_enable_xd_bit_disable >> 32), %edx
	wrmsr

.Lcpu_features:
	movl	$1, %eax
	cpuid
	andl	$cpuid_1_edx_kernel_needs, %edx
	cmpl	$cpuid_1_edx_kernel_needs, %edx
	jne	.Lcpu_unfit
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	.Lcpu_unfit
	movl	$0x80000001, %eax
	cpuid
	testl	$cpuid_80000001_edx_lm, %edx
	jz	.Lcpu_unfit
	xorl	%eax, %eax
	jmp	.Lcpu_done
.Lcpu_unfit:
	movl	$1, %eax
.Lcpu_done:
	popl	%ebx
	popfl
	ret

/* The loader's GDT, first in the initialised data. */
	.section .data.boot_gdt, "aw"
	.balign 16
	.globl boot_gdt_descriptor, boot_gdt
boot_gdt_descriptor:
	.word	boot_gdt_limit
	.quad	boot_gdt - boot_gdt_descriptor
	.balign 16
boot_gdt:
	/* The null slot: the limit of an LGDT pseudo-descriptor, base 0. */
	.quad	boot_gdt_limit
	.quad	flat_code32_descriptor		/* 0x08 */
	.quad	flat_code64_descriptor		/* 0x10 */
	.quad	flat_data_descriptor		/* 0x18 */
	.quad	boot_tss_descriptor		/* 0x20, high half 0 */
	.quad	0

/* The boot stack opens the zero-initialised data. */
	.section .bss.boot_stack, "aw", @nobits
	.balign 16
	.globl boot_stack_top
	.skip	16384
boot_stack_top:

/* Receives a new top-level table when the paging level is switched. */
	.section .last_page, "aw", @nobits
	.balign page_bytes
	.globl last_page
last_page:
	.skip	page_bytes
