/* The test loader, a multiboot ELF32 linked at 256 MiB. Memory plan:
 *
 *   [0, 1 MiB)            BIOS data, the multiboot information QEMU writes, the
 *                         low-memory spot a paging-level switch borrows; the
 *                         loader writes nothing here.
 *   [load, output + reserve_bytes)
 *                         the boot image: its protected-mode part copied to load
 *                         (1 MiB by default), its self-copy and the kernel in
 *                         [output, output + reserve_bytes), output being load
 *                         aligned up to load_alignment and at least 16 MiB. With
 *                         the probe kernel this ends far below 256 MiB.
 *   [256 MiB, loader end) this program: code, the hand-off page (GDT and the
 *                         mode-switch code, mapped in the long-mode tables), the
 *                         boot parameter block, the kernel command line, the
 *                         time-stamp record, the stack and the page-table pool.
 *   [loader end, ...)     the modules (the boot image file, then the initial RAM
 *                         disk), which QEMU places after the program, page-aligned.
 *                         The RAM disk stays where QEMU put it.
 *
 * The loader checks at run time that [load, output + reserve_bytes) lies in
 * usable memory and overlaps neither itself nor its modules, and stops with a
 * message when it does (a larger image needs a higher link address here).
 */
OUTPUT_FORMAT(elf32-i386)
ENTRY(loader_start)

SECTIONS
{
  . = 0x10000000;
  loader_image_start = .;
  .text : {
    KEEP(*(.multiboot))
    *(.text .text.*)
  }
  . = ALIGN(4096);
  handoff_page_start = .;
  .handoff : { *(.handoff) }
  . = ALIGN(4096);
  handoff_page_end = .;
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  . = ALIGN(16);
  loader_bss_start = .;
  .bss (NOLOAD) : { *(.bss .bss.*) *(COMMON) }
  . = ALIGN(4096);
  loader_bss_end = .;
  loader_image_end = .;
  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) }
}
ASSERT(handoff_page_end - handoff_page_start == 4096, "the hand-off code and GDT must fit one page")
