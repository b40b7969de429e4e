/* Layout of the protected-mode image. Position-independent: nothing in it may
 * need a run-time relocation, so the GOT, PLT and dynamic relocations must all
 * be empty. */
ENTRY(protected_mode_image_start)

SECTIONS
{
  . = 0;
  protected_mode_image_start = .;
  .text : { *(.head.text) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .got : { *(.got) *(.igot) }
  .got.plt : { *(.got.plt) *(.igot.plt) }
  .plt : { *(.plt) *(.plt.*) *(.iplt) }
  .rela.dyn : { *(.rela.*) }
  . = ALIGN(64);
  zero_data_start = .;
  .bss (NOLOAD) : { *(.bss .bss.*) *(COMMON) }
  zero_data_end = .;

  /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.interp) }
}

ASSERT(SIZEOF(.got) == 0, "the image must not use a GOT")
ASSERT(SIZEOF(.got.plt) == 0, "the image must not use a GOT")
ASSERT(SIZEOF(.plt) == 0, "the image must not use a PLT")
ASSERT(SIZEOF(.rela.dyn) == 0, "the image must carry no run-time relocations: initialised data must not hold addresses")
