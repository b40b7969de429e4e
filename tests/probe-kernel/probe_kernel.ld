/*
 * The probe kernel, linked as a kernel for the boot protocol is: physical
 * 16 MiB, virtual 0xffffffff81000000 (virtual = physical + 0xffffffff80000000),
 * two loadable segments on 2 MiB boundaries (text and read-only data; then
 * initialised and zero-initialised data) and a note. The ELF entry address is
 * physical: the loader enters at region start + e_entry - 16 MiB.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(probe_entry_physical)

PHDRS
{
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
  note PT_NOTE FLAGS(4);
}

SECTIONS
{
  . = 0xffffffff81000000;
  .text : AT(ADDR(.text) - 0xffffffff80000000) {
    probe_text_start = .;
    KEEP(*(.text.entry))
    *(.text .text.*)
  } :text
  .rodata : AT(ADDR(.rodata) - 0xffffffff80000000) {
    *(.rodata .rodata.*)
  } :text
  .notes : AT(ADDR(.notes) - 0xffffffff80000000) {
    KEEP(*(.note.probe))
  } :text :note

  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - 0xffffffff80000000) {
    *(.data .data.*)
    *(.data.rel.ro .data.rel.ro.*)
  } :data
  .bss : AT(ADDR(.bss) - 0xffffffff80000000) {
    probe_bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4096);
    probe_bss_end = .;
  } :data

  probe_entry_physical = probe_entry - 0xffffffff80000000;

  /DISCARD/ : {
    *(.eh_frame .eh_frame_hdr .comment .note.GNU-stack .note.gnu.property .note.gnu.build-id)
  }
}
