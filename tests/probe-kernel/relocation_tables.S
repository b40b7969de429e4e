// The absolute references that the probe kernel checks against where it
// really runs, one of each for every target of PROBE_RELOCATION_TARGETS:
// 64-bit pointers in the initialised data and in the read-only data (the
// loader's 64-bit relocation entries), 32-bit sign-extended references in the
// initialised data and as instruction immediates (its 32-bit entries), and
// 64-bit instruction immediates. The expected values come from RIP-relative
// addressing, which needs no relocation.
#include "probe_kernel.h"

	.data
	.balign 8
	.globl probe_abs64_data
probe_abs64_data:		// entry 0 tells the entry its virtual address
#define QUAD(symbol, addend) .quad symbol + addend;
	PROBE_RELOCATION_TARGETS(QUAD)

	.balign 4
	.globl probe_abs32s_data
probe_abs32s_data:
#define LONG_32S(symbol, addend) .reloc ., R_X86_64_32S, symbol + addend; .long 0;
	PROBE_RELOCATION_TARGETS(LONG_32S)

	.balign 16
	.globl probe_data_marker
probe_data_marker:
	.fill	32, 1, 0x5a

	.section .rodata
	.balign 8
	.globl probe_abs64_rodata
probe_abs64_rodata:
	PROBE_RELOCATION_TARGETS(QUAD)

	.balign 16
	.globl probe_rodata_marker
probe_rodata_marker:
	.fill	32, 1, 0xa5

	.bss
	.balign 16
	.globl probe_bss_marker
probe_bss_marker:
	.skip	32

	.text
// Each routine stores one u64 per target to the array at RDI, in target
// order. Clobbers RAX and RDI.

// What RIP-relative addressing gives: where each target really is.
	.globl probe_reloc_expected
probe_reloc_expected:
#define RIP_RELATIVE(symbol, addend) leaq symbol + addend(%rip), %rax; movq %rax, (%rdi); addq $8, %rdi;
	PROBE_RELOCATION_TARGETS(RIP_RELATIVE)
	ret

// 64-bit immediates (R_X86_64_64 in the text).
	.globl probe_abs64_text
probe_abs64_text:
#define MOVABS(symbol, addend) movabsq $(symbol + addend), %rax; movq %rax, (%rdi); addq $8, %rdi;
	PROBE_RELOCATION_TARGETS(MOVABS)
	ret

// 32-bit sign-extended immediates (R_X86_64_32S in the text).
	.globl probe_abs32s_text
probe_abs32s_text:
#define MOV_32S(symbol, addend) movq $(symbol + addend), %rax; movq %rax, (%rdi); addq $8, %rdi;
	PROBE_RELOCATION_TARGETS(MOV_32S)
	ret
