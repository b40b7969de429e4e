/* Linked at physical 16 MiB and virtual 0xffffffff81000000, in 2 MiB
 * segments: text and read-only data, a note, then data with its
 * zero-initialised part. The entry is a physical address. */
ENTRY(fixture_entry_physical)

PHDRS
{
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
  note PT_NOTE FLAGS(4);
}

SECTIONS
{
  . = 0xffffffff81000000;
  .text : AT(ADDR(.text) - 0xffffffff80000000) { *(.text.entry) *(.text .text.*) } :text
  .notes : AT(ADDR(.notes) - 0xffffffff80000000) { *(.note.fixture) } :text :note
  .rodata : AT(ADDR(.rodata) - 0xffffffff80000000) { *(.rodata .rodata.*) } :text

  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - 0xffffffff80000000) { *(.data) *(.data.*) } :data
  .bss : AT(ADDR(.bss) - 0xffffffff80000000) { *(.bss .bss.*) *(COMMON) } :data

  /DISCARD/ : { *(.eh_frame) *(.comment) *(.note.GNU-stack) *(.note.gnu.*) }
}

fixture_entry_physical = fixture_entry - 0xffffffff80000000;
