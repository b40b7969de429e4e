/*
 * Run through the C preprocessor by the build (image/CMakeLists.txt), for the
 * constants it shares with C++ and the assembly (boot_layout.h).
 *
 * In-memory layout of the protected-mode image, from image offset 0:
 *   entries (32-bit at 0, 64-bit at 0x200), compressed payload, code and
 *   read-only data (the relocated tail first), initialised data (the GDT
 *   first, from a page boundary; all of it stored in the file),
 *   zero-initialised data (the boot stack first, the EFI stub's mixed-mode
 *   page tables last), the page-table area (32 pages) and the last page.
 * The image is position-independent: nothing in it may need a run-time
 * relocation, so the GOT, PLT and dynamic relocations must all be empty.
 */
#include "boot_layout.h"

ENTRY(protected_mode_image_start)

SECTIONS
{
  . = 0;
  protected_mode_image_start = .;
  .head.text : { KEEP(*(.head.text)) }
  .payload : {
    payload_start = .;
    KEEP(*(.payload))
    payload_end = .;
  }
  . = ALIGN(64);
  .text : {
    KEEP(*(.text.boot_tail))
    KEEP(*(.text.boot_cpu_check))
    KEEP(*(.text.efi_entries))
    KEEP(*(.text.efi_handover))
    *(.text .text.*)
  }
  .rodata : {
    KEEP(*(.rodata.image_info_block))
    *(.rodata .rodata.*)
  }
  /* The PE sections ".text" (up to here) and ".data" (from here) start on
   * pages. */
  . = ALIGN(page_bytes);
  initialised_data_start = .;
  .data : {
    KEEP(*(.data.boot_gdt))
    *(.data .data.*)
  }
  .got : { *(.got) *(.igot) }
  .got.plt : { *(.got.plt) *(.igot.plt) }
  .plt : { *(.plt) *(.plt.*) *(.iplt) }
  .rela.dyn : { *(.rela.*) }
  . = ALIGN(page_bytes);
  zero_data_start = .;
  .bss (NOLOAD) : {
    *(.bss.boot_stack)
    *(.bss.spurious_nmi_count)
    *(.bss.sanitize_scratch)
    *(.bss.loader_heap)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(page_bytes);
    *(.mixed_mode_page_tables)
  }
  zero_data_end = .;
  .page_tables (NOLOAD) : {
    page_table_area = .;
    *(.page_table_area)
    . = page_table_area + page_table_area_bytes;
  }
  .last_page (NOLOAD) : {
    *(.last_page)
    . = ALIGN(page_bytes);
  }
  image_end = .;

  /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.interp) }
}

ASSERT(SIZEOF(.got) == 0, "the image must not use a GOT")
ASSERT(SIZEOF(.got.plt) == 0, "the image must not use a GOT")
ASSERT(SIZEOF(.plt) == 0, "the image must not use a PLT")
ASSERT(SIZEOF(.rela.dyn) == 0, "the image must carry no run-time relocations: initialised data must not hold addresses")
ASSERT(DEFINED(entry64_relocate_image) ? (entry64_relocate_image == entry64_image_offset) : 1, "the 64-bit entry must lie at image offset 0x200")
ASSERT(DEFINED(handover64_entry) ? (handover64_entry == handover32_entry + handover64_entry_distance) : 1, "the 64-bit handover entry must lie 0x200 bytes after the 32-bit one")
ASSERT(SIZEOF(.page_tables) == page_table_area_bytes, "the page-table area must have page_table_area_bytes bytes (loader/page_tables.h)")
