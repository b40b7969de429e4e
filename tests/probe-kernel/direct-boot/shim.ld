/* The direct-boot shim at 1 MiB, the multiboot header first; objcopy makes
   the flat file that QEMU loads. */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(shim_start32)
SECTIONS
{
  . = 0x100000;
  shim_image_start = .;
  .text : { KEEP(*(.multiboot)) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  shim_data_end = .;
  .bss : { *(.bss .bss.*) *(COMMON) }
  shim_bss_end = .;
  /DISCARD/ : { *(.eh_frame .comment .note.*) }
}
