/* The setup program at its segment offsets, which are also its file offsets:
 * the boot sector and the boot header (0 to 0x26b) are the image tool's; the
 * setup starts right after the header. Preprocessed with the constants it
 * shares with C++ (generated/boot_layout.h). */
#include "boot_layout.h"
#define SETUP_START (OFFSET_boot_parameter_block_header_copy + WIDTH_boot_parameter_block_header_copy)
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup_start)

SECTIONS
{
  . = SETUP_START;
  /* Everything that runs before the end signature is checked: setup_start
   * and the C++ it calls (setup_stack_top, in .setup_start.*). */
  .setup_start : {
    *(.setup_start)
    *(.setup_start.*)
  }
  .setup_start_message : {
    *(.setup_start_message)
  }
  /* Every loader loads at least the first two sectors: the code before the
   * signature check, the check and its message must lie there. */
  ASSERT(setup_start == SETUP_START, "setup_start must follow the boot header")
  ASSERT(setup_stack_top >= SETUP_START && setup_stack_top < ADDR(.setup_start) + SIZEOF(.setup_start),
         "setup_stack_top runs before the signature check: it must lie in .setup_start")
  ASSERT(setup_signature_check_end <= setup_first_sectors_end,
         "the signature check must lie in the first two sectors")

  .text : { *(EXCLUDE_FILE(*video*.o) .text EXCLUDE_FILE(*video*.o) .text.*) }
  .rodata : { *(EXCLUDE_FILE(*video*.o) .rodata EXCLUDE_FILE(*video*.o) .rodata.*) }
  .data : { *(EXCLUDE_FILE(*video*.o) .data EXCLUDE_FILE(*video*.o) .data.*) }
  setup_code_end = .;
  ASSERT(. <= setup_compat_slot_offset, "setup code and data run into the .compat slot")

  /* Zero bytes the EFI stub's .compat table fills. */
  . = setup_compat_slot_offset;
  .compat : {
    setup_compat_slot = .;
    . += setup_compat_slot_bytes;
  }
  /* The build string; the image tool writes it and points build_id_offset
   * here. */
  .build_id : {
    setup_build_id_slot = .;
    . += 0x80;
    setup_build_id_slot_end = .;
  }
  /* The video step's code and data, which do not fit below the slot. */
  .video_text : { *video*.o(.text .text.*) }
  .video_data : { *video*.o(.rodata .rodata.* .data .data.*) }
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
  ASSERT(setup_image_end <= setup_image_end_limit, "setup_image_end beyond its limit")

  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.interp) *(.dynamic) }
}
