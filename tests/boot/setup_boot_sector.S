// A boot sector of the tests' own for the 16-bit setup's roads that no peer
// loader takes. The BIOS loads it at 0:0x7c00 from the first sector of a raw
// disk whose next sectors hold the boot image's first sectors (boot sector,
// header, setup) and then a protected-mode part. It loads both with INT 13h
// AH=42h (the setup's whole segment first holds a pattern, so that what the
// setup reads before it is written is not zero), fills the header as a boot
// loader does, following the parameters
// the harness writes at offset 0x180 (below), and jumps to the setup at
// setup segment + 0x20 : 0.
//
// Parameters (little-endian, offset 0x180):
//   u16 setup_sectors  image sectors loaded at the setup segment
//   u16 pm_sectors     sectors of the protected-mode part (from disk sector 1 + pm_first)
//   u16 pm_first       the part's first image sector
//   u16 pm_segment     where it goes; protected_entry := 16 x pm_segment
//   u16 flags          below
//   u16 heap_end       heap_end_offset with FLAG_HEAP
//   u16 stack_pointer  SP with SS = the setup segment (without FLAG_OWN_STACK)
//   u16 old_offset     the command line's offset in the setup segment (FLAG_OLD_CMDLINE)
//   char cmdline[]     the command line, NUL-terminated
#include "boot_layout.h"

#define SETUP_SEGMENT 0x1000
#define NEW_CMDLINE_SEGMENT 0x2000
#define FLAG_HEAP 0x01         // load_flag_bits bit 7 and heap_end_offset
#define FLAG_OWN_STACK 0x02    // SS:SP stays 0:0x7c00 (SS != DS)
#define FLAG_OLD_CMDLINE 0x04  // 0xA33F at 0x20, the offset at 0x22
#define FLAG_HOOK 0x08         // realmode_hook := boot_sector_hook
#define COM1 0x3f8
#define SEGMENT_PATTERN 0xf4f4  // HLT: code run from bytes never loaded stops there

#define HDR(field) OFFSET_boot_parameter_block_header_copy_##field

  .code16
  .section .boot_sector, "ax"
  .globl boot_sector
boot_sector:
  cli
  xorw %ax, %ax
  movw %ax, %ds
  movw %ax, %es
  movw %ax, %ss
  movw $0x7c00, %sp
  ljmp $0, $1f
1:
  sti
  movb %dl, boot_drive

  // The pattern over the setup's segment, then the setup: image sectors
  // 0.. at SETUP_SEGMENT:0 (disk sector 1 on).
  movw $SETUP_SEGMENT, %ax
  movw %ax, %es
  xorw %di, %di
  movw $0x8000, %cx
  movw $SEGMENT_PATTERN, %ax
  cld
  rep stosw
  movw setup_sectors, %ax
  movw %ax, dap_count
  movw $SETUP_SEGMENT, dap_segment
  movl $1, dap_lba
  call read_sectors
  // The protected-mode part.
  movw pm_sectors, %ax
  movw %ax, dap_count
  movw pm_segment, %ax
  movw %ax, dap_segment
  movzwl pm_first, %eax
  incl %eax
  movl %eax, dap_lba
  call read_sectors

  // The header, as a loader fills it.
  movw $SETUP_SEGMENT, %ax
  movw %ax, %es
  movb $0xff, %es:HDR(loader_kind)
  movzwl pm_segment, %eax
  shll $4, %eax
  movl %eax, %es:HDR(protected_entry)
  testw $FLAG_HEAP, flags
  jz 2f
  orb $load_flag_heap_end_valid, %es:HDR(load_flag_bits)
  movw heap_end, %ax
  movw %ax, %es:HDR(heap_end_offset)
  jmp 3f
2:
  andb $~load_flag_heap_end_valid, %es:HDR(load_flag_bits)
3:
  testw $FLAG_HOOK, flags
  jz 4f
  movl $boot_sector_hook, %es:HDR(realmode_hook)
4:
  // The command line: in the setup segment (old protocol) or at 0x20000.
  movw $cmdline, %si
  testw $FLAG_OLD_CMDLINE, flags
  jz 5f
  movw $0xa33f, %es:0x20
  movw old_offset, %di
  movw %di, %es:0x22
  movl $0, %es:HDR(cmdline_address)
  jmp 6f
5:
  movl $(NEW_CMDLINE_SEGMENT << 4), %es:HDR(cmdline_address)
  movw $NEW_CMDLINE_SEGMENT, %ax
  movw %ax, %es
  xorw %di, %di
6:
  lodsb
  stosb
  testb %al, %al
  jnz 6b

  // Enter the setup: DS = the setup segment; SS:SP ours or in its segment.
  cli
  movw $SETUP_SEGMENT, %ax
  movw %ax, %ds
  movw %ax, %es
  testw $FLAG_OWN_STACK, %cs:flags
  jnz 7f
  movw %ax, %ss
  movw %cs:stack_pointer, %sp
7:
  sti
  ljmp $(SETUP_SEGMENT + 0x20), $0

// Reads dap_count sectors from dap_lba to dap_segment:0; halts on an error.
read_sectors:
  movw $dap, %si
  movb boot_drive, %dl
  movb $0x42, %ah
  int $0x13
  jc 8f
  ret
8:
  hlt
  jmp 8b

// The real-mode hook: far-called by the setup before its switch. Turns A20
// off through port 0x92 (so the setup must open it again), disables
// interrupts and masks NMI as the hook must, and says so on COM1.
boot_sector_hook:
  cli
  movb $0x80, %al
  outb %al, $0x70
  inb $0x92, %al
  andb $0xfc, %al
  outb %al, $0x92
  pushw %si
  movw $hook_text, %si
9:
  movb %cs:(%si), %al
  testb %al, %al
  jz 10f
  movw $COM1, %dx
  outb %al, %dx
  incw %si
  jmp 9b
10:
  popw %si
  lret

hook_text: .asciz "boot sector: realmode_hook\n"

  .balign 4
dap:
  .byte 16, 0
dap_count: .word 0
  .word 0
dap_segment: .word 0
dap_lba: .quad 0
boot_drive: .byte 0

  .org boot_sector + 0x180
setup_sectors: .word 0
pm_sectors: .word 0
pm_first: .word 0
pm_segment: .word 0
flags: .word 0
heap_end: .word 0
stack_pointer: .word 0
old_offset: .word 0
cmdline:
  .org boot_sector + 0x1fe
  .word 0xaa55
