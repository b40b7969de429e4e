/* The fixture kernel's entry and the references whose relocation kinds
 * matter: each line names the relocation the assembler makes. */
	.section .text.entry, "ax"
	.globl fixture_entry
fixture_entry:
	movq $fixture_counter, %rax		/* R_X86_64_32S */
	movl fixture_data+8(,%rdi,4), %eax	/* R_X86_64_32S with an addend */
	leaq fixture_data(%rip), %rax		/* R_X86_64_PC32: not relocated */
	call fixture_lookup			/* R_X86_64_PLT32: not relocated */
	movabsq $fixture_pointers, %rax		/* R_X86_64_64 in code */
	ret

	.section .rodata.fixture_refs, "a"
	.balign 8
	.long fixture_counter - 0xffffffff80000000	/* R_X86_64_32: offset in the mapping area */
	.long 0x7fffffff
	.quad fixture_entry_physical	/* absolute symbol of the linker script: not relocated */
	.quad fixture_entry + 0x10	/* R_X86_64_64 with an addend */

	.section .note.GNU-stack, "", @progbits
