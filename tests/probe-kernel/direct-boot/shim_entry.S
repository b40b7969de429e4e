// Start of the direct-boot shim, a multiboot (v1) program: QEMU's -kernel
// loads the flat file at 1 MiB as the header's address fields say and
// enters shim_start32.
#include "boot/test_loader/multiboot.h"

// Flags: bit 16, the address fields below are valid.
#define SHIM_MULTIBOOT_FLAGS 0x00010000

	.section .multiboot, "a"
	.balign 4
multiboot_header:
	.long	MULTIBOOT_HEADER_MAGIC
	.long	SHIM_MULTIBOOT_FLAGS
	.long	-(MULTIBOOT_HEADER_MAGIC + SHIM_MULTIBOOT_FLAGS)
	.long	multiboot_header
	.long	shim_image_start
	.long	shim_data_end
	.long	shim_bss_end
	.long	shim_start32

	.text
	.code32
// shim_start32: 32-bit protected mode, paging off, EBX = the multiboot
// information. Maps the first 4 GiB one to one in 2 MiB pages (under a
// level-5 table when CPUID 7 ECX bit 16 offers 5-level paging), enters long
// mode and calls shim_main(info) on the shim's stack. Does not return.
	.globl shim_start32
shim_start32:
	cli
	cld
	movl	$shim_stack_top, %esp
	movl	%ebx, shim_multiboot_info
	// 4 level-2 tables: 2048 leaves of 2 MiB.
	movl	$shim_pd, %edi
	xorl	%ecx, %ecx
1:	movl	%ecx, %eax
	shll	$21, %eax
	orl	$0x83, %eax
	movl	%eax, (%edi,%ecx,8)
	movl	%ecx, %eax
	shrl	$11, %eax
	movl	%eax, 4(%edi,%ecx,8)
	incl	%ecx
	cmpl	$2048, %ecx
	jb	1b
	// Level 3: 4 entries.
	movl	$shim_pd + 0x03, %eax
	movl	%eax, shim_pdpt
	addl	$0x1000, %eax
	movl	%eax, shim_pdpt + 8
	addl	$0x1000, %eax
	movl	%eax, shim_pdpt + 16
	addl	$0x1000, %eax
	movl	%eax, shim_pdpt + 24
	movl	$shim_pdpt + 0x03, %eax
	movl	%eax, shim_pml4
	movl	$shim_pml4 + 0x03, %eax
	movl	%eax, shim_pml5
	movl	$0x20, %esi		// CR4.PAE
	movl	$shim_pml4, %ebp
	// 5-level paging when the processor has it.
	xorl	%eax, %eax
	cpuid
	cmpl	$7, %eax
	jb	2f
	movl	$7, %eax
	xorl	%ecx, %ecx
	cpuid
	testl	$0x10000, %ecx
	jz	2f
	orl	$0x1000, %esi		// CR4.LA57
	movl	$shim_pml5, %ebp
2:	movl	%esi, %cr4
	movl	%ebp, %cr3
	movl	$0xc0000080, %ecx
	rdmsr
	orl	$0x100, %eax
	wrmsr
	movl	%cr0, %eax
	orl	$0x80000001, %eax
	movl	%eax, %cr0
	lgdt	shim_gdt_descriptor
	ljmp	$0x08, $shim_start64

	.code64
shim_start64:
	movl	$0x10, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	shim_multiboot_info, %edi
	call	shim_main
3:	hlt
	jmp	3b

	.data
	.balign 8
shim_gdt:
	.quad	0
	.quad	0x00af9a000000ffff
	.quad	0x00cf92000000ffff
shim_gdt_descriptor:
	.word	23
	.long	shim_gdt
shim_multiboot_info:
	.long	0

	.bss
	.balign 4096
shim_pml5: .skip 4096
shim_pml4: .skip 4096
shim_pdpt: .skip 4096
shim_pd: .skip 4 * 4096
	.skip 16384
shim_stack_top:
