// The setup's assembly: the entry (setup_start), the BIOS call with a full
// register block (bios_interrupt_call) and the switch to protected mode
// (protected_mode_switch, pm32_start). 16-bit code; C++ calls are 32-bit
// (calll/retl, cdecl arguments at 4(%esp), 8(%esp), ...).

#include "boot_layout.h"

// Header fields at their segment offsets (= file and block offsets).
#define HEADER_LOAD_FLAGS OFFSET_boot_parameter_block_header_copy_load_flag_bits
#define HEADER_HEAP_END OFFSET_boot_parameter_block_header_copy_heap_end_offset
#define REGISTER_BLOCK_BYTES SIZEOF_bios_register_block
#define REGISTER_BLOCK_DWORDS (SIZEOF_bios_register_block / 4)
#define BIOS_VIDEO_INTERRUPT 0x10
#define TELETYPE_OUTPUT 0x0e
#define TELETYPE_PAGE0_COLOUR7 0x0007
#define SELECTOR_DATA 0x18
#define SELECTOR_CODE 0x10
#define SELECTOR_TSS 0x20
#define CR0_PE 0x1

	.code16
	.section .setup_start, "ax"

// setup_start: entered at image offset 0x26c (through the jump at 0x200)
// in real mode, DS = the setup segment, CS naming the same code through any
// segment, SS:SP the loader's. Chooses the stack (setup_stack_top), makes
// CS = DS = ES = SS, checks the end signature, clears the zero-initialised
// data and calls setup_main. Never returns.
	.globl setup_start
setup_start:
	movw %ds, %ax
	movw %ax, %es
	cld

	// setup_stack_top(ss == ds, sp, load flags, heap_end_offset, image end),
	// run on a small stack of our own inside the zero data (not yet cleared).
	movw %ss, %dx
	xorl %ecx, %ecx
	cmpw %ax, %dx
	sete %cl
	movzwl %sp, %ebx
	cli
	movw %ax, %ss
	movl $setup_entry_stack_top, %esp
	sti
	pushl $setup_image_end
	movzwl HEADER_HEAP_END, %eax
	pushl %eax
	movzbl HEADER_LOAD_FLAGS, %eax
	pushl %eax
	pushl %ebx
	pushl %ecx
	calll setup_stack_top
	cli
	movl %eax, %esp           // SS is DS already; upper half clear
	sti

	// CS := DS.
	pushw %ds
	pushw $1f
	lretw
1:
	cmpl $setup_end_signature_value, setup_end_signature
	jne no_signature
	// Up to here only the first sectors may run (the image checker's rule).
	.globl setup_signature_checked
setup_signature_checked:

	// Clear the zero-initialised data, 4 bytes at a time.
	movw $setup_zero_start, %di
	movw $setup_image_end, %cx
	subw %di, %cx
	shrw $2, %cx
	xorl %eax, %eax
	rep stosl

	calll setup_main
	.globl setup_start_halt
setup_start_halt:
2:	hlt
	jmp 2b

// Too few sectors were loaded: BEL and the message on the BIOS teletype.
no_signature:
	movw $no_signature_message, %si
3:	lodsb
	testb %al, %al
	jz 2b
	movb $TELETYPE_OUTPUT, %ah
	movw $TELETYPE_PAGE0_COLOUR7, %bx
	movw $1, %cx              // one character
	int $BIOS_VIDEO_INTERRUPT
	jmp 3b

	.section .setup_start_message, "a"
no_signature_message:
	.asciz "\007No setup signature found...\n"
	.globl setup_signature_check_end
setup_signature_check_end:

	.text

// bios_interrupt_call(u8 number, const bios_register_block* in,
//                     bios_register_block* out): INT number with every
// register from in (EFLAGS last); the registers afterwards go to out when it
// is not null. Preserves every register and FS, GS, EFLAGS of the caller.
	.globl bios_interrupt_call
bios_interrupt_call:
	movb 4(%esp), %al
	cmpb %al, int_instruction + 1
	je 1f
	movb %al, int_instruction + 1
	jmp 1f                    // fetch the changed INT afresh
1:
	pushfl
	pushw %fs
	pushw %gs
	pushal
	// 40 bytes saved; in at 40 + 8, out at 40 + 12.
	movl 48(%esp), %esi
	subw $REGISTER_BLOCK_BYTES, %sp
	movw %sp, %di
	movw $REGISTER_BLOCK_DWORDS, %cx
	rep movsl
	popal
	popw %gs
	popw %fs
	popw %es
	popw %ds
	popfl
int_instruction:
	int $0
	pushfl
	pushw %ds
	pushw %es
	pushw %fs
	pushw %gs
	pushal
	cld
	movzwl %sp, %esp
	movw %cs, %ax
	movw %ax, %ds
	movw %ax, %es
	// out at the block + 40 + 12.
	movl REGISTER_BLOCK_BYTES + 52(%esp), %edi
	testl %edi, %edi
	jz 2f
	movw %sp, %si
	movw $REGISTER_BLOCK_DWORDS, %cx
	rep movsl
2:
	addw $REGISTER_BLOCK_BYTES, %sp
	popal
	popw %gs
	popw %fs
	popfl
	retl

// protected_mode_switch(u32 block_linear, u32 entry): real mode, interrupts
// off, GDT and IDT loaded. Sets CR0.PE and far-jumps to pm32_start through
// selector 0x10; does not return.
	.globl protected_mode_switch
protected_mode_switch:
	movl 4(%esp), %esi
	movl 8(%esp), %eax
	xorl %ebx, %ebx
	movw %cs, %bx
	shll $4, %ebx
	addl %ebx, pm32_jump_offset   // the far jump's offset becomes linear
	jmp 1f
1:
	movw $SELECTOR_DATA, %cx
	movw $SELECTOR_TSS, %di
	movl %cr0, %edx
	orb $CR0_PE, %dl
	movl %edx, %cr0
	.byte 0x66, 0xea          // ljmpl $SELECTOR_CODE, $pm32_start
pm32_jump_offset:
	.long pm32_start
	.word SELECTOR_CODE

// pm32_start: 32-bit protected mode, EAX = entry, ESI = block, EBX = the
// setup segment's base, CX = data selector, DI = TSS selector. Flat
// segments, linear ESP, TR loaded, the other registers 0, then jumps to EAX.
	.code32
pm32_start:
	movw %cx, %ds
	movw %cx, %es
	movw %cx, %fs
	movw %cx, %gs
	movw %cx, %ss
	addl %ebx, %esp
	ltr %di
	xorl %ecx, %ecx
	xorl %edx, %edx
	xorl %ebx, %ebx
	xorl %ebp, %ebp
	xorl %edi, %edi
	lldt %cx
	jmpl *%eax

// The last four bytes of the setup's initialised image: a loader that loaded
// too few sectors leaves them out.
	.section .setup_signature, "a"
	.globl setup_end_signature
setup_end_signature:
	.long setup_end_signature_value

	.section .note.GNU-stack, "", @progbits
