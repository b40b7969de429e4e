/* The setup program at its segment offsets, which are also its file offsets:
 * the boot sector and the boot header (0 to 0x26b) are the image tool's; the
 * setup starts at 0x26c. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup_start)

SECTIONS
{
  . = 0x26c;
  .setup_start : {
    *(.setup_start)
  }
  .setup_start_message : {
    *(.setup_start_message)
  }
  /* Every loader loads at least the first two sectors: the signature check
   * and its message must lie there. */
  ASSERT(setup_start == 0x26c, "setup_start must be at 0x26c")
  ASSERT(setup_signature_check_end <= 0x400, "the signature check must end below 0x400")

  .text : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  setup_code_end = .;
  ASSERT(. <= 0x4000, "setup code and data run into the .compat slot at 0x4000")

  /* 16 zero bytes the EFI stub's .compat table fills. */
  . = 0x4000;
  .compat : {
    setup_compat_slot = .;
    . += 16;
  }
  /* The build string; the image tool writes it and points build_id_offset
   * here. */
  .build_id : {
    setup_build_id_slot = .;
    . += 0x80;
    setup_build_id_slot_end = .;
  }
  /* The end signature: the last four bytes of the initialised image. */
  .signature ALIGN(4) : {
    *(.setup_signature)
  }
  ASSERT(setup_end_signature == ADDR(.signature), "the end signature must open its section")
  setup_initialised_end = .;

  .bss setup_initialised_end (NOLOAD) : {
    setup_zero_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(16);
    setup_image_end = .;
  }
  /* setup_start runs setup_stack_top on a few bytes below the image end,
   * before the zero data are cleared. */
  setup_entry_stack_top = setup_image_end;
  ASSERT(setup_zero_start == setup_initialised_end, "zero data must follow the end signature")
  ASSERT(setup_image_end <= 0x7c00, "setup_image_end beyond 0x7c00")

  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.interp) *(.dynamic) }
}
