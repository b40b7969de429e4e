// A stand-in boot image for the harness's self-test: a boot header at 0x1f1
// and a protected-mode part whose entries report on COM1 what they were
// handed and end QEMU through the isa-debug-exit port. The 32-bit entry (image
// offset 0) prints "fake image: entry32 esi=... magic=... cmdline=...", then
// "fake image: state eax=... " with every register, selector and descriptor
// table as it found them, CR0, the interrupt controllers' masks and whether
// A20 is on (the hand-off contract of the 16-bit setup); the 64-bit entry
// (offset 0x200) "fake image: entry64 rsi=... cr4=... magic=... cmdline=...".
// Both are position-independent and use a stack inside the image's own
// reserved buffer; the 32-bit entry first pushes 36 bytes on the stack it
// was given.
#include "boot_layout.h"

#define COM1 0x3f8
#define EXIT_PORT 0xf4
#define EXIT_PASS 0x10
#define BLOCK_HEADER_MAGIC OFFSET_boot_parameter_block_header_copy_header_magic
#define BLOCK_CMDLINE_ADDRESS OFFSET_boot_parameter_block_header_copy_cmdline_address

// The 32-bit entry's state record: PUSHAD's order, EFLAGS, then the rest.
#define SAVED_EDI 0
#define SAVED_ESI 4
#define SAVED_EBP 8
#define SAVED_ESP 12
#define SAVED_EBX 16
#define SAVED_EDX 20
#define SAVED_ECX 24
#define SAVED_EAX 28
#define SAVED_EFLAGS 32
#define SAVED_PUSHED_DWORDS 9
#define SAVED_CS 36
#define SAVED_DS 40
#define SAVED_ES 44
#define SAVED_FS 48
#define SAVED_GS 52
#define SAVED_SS 56
#define SAVED_TR 60
#define SAVED_LDTR 64
#define SAVED_GDTR 68   // limit (2 bytes), then base at 70
#define SAVED_IDTR 76
#define SAVED_CR0 84
#define SAVED_PIC 88    // primary mask, then secondary
#define SAVED_A20 92
#define SAVED_BYTES 96

// One boot header field at its file offset, in its width.
.macro header_field offset, width, value
  .org file_start + \offset
  .if \width == 1
  .byte \value
  .elseif \width == 2
  .word \value
  .elseif \width == 4
  .long \value
  .elseif \width == 8
  .quad \value
  .else
  .error "header_field: no directive for this width"
  .endif
.endm
#define HEADER(field, value) \
  header_field OFFSET_boot_parameter_block_header_copy_##field, \
    WIDTH_boot_parameter_block_header_copy_##field, value

  .section .fake, "ax"
file_start:
  .ascii "MZ"
  .org 0x198
  // 0xff fill, so the sanitize sentinel of a block copied from here is set.
  .fill boot_header_file_offset - 0x198, 1, 0xff
  HEADER(setup_sector_count, 1)
  HEADER(root_read_only, 1)
  HEADER(image_paragraphs, (image_end - image_start) / 16)
  HEADER(video_mode_request, 0xffff)
  HEADER(sector_signature, 0xaa55)
  .org file_start + OFFSET_boot_parameter_block_header_copy_entry_jump
  // entry_jump: a short jump to the end of the header
  .byte 0xeb, setup_entry - (file_start + OFFSET_boot_parameter_block_header_copy_entry_jump + 2)
  HEADER(header_magic, header_magic_hdrs)
  HEADER(boot_protocol_version, boot_protocol_version_value)
  HEADER(legacy_load_segment, 0x1000)
  HEADER(load_flag_bits, load_flag_loaded_high)
  HEADER(setup_move_bytes, 0x8000)
  HEADER(protected_entry, 0x100000)
  HEADER(initrd_limit, 0x7fffffff)
  HEADER(load_alignment, 0x200000)
  HEADER(relocatable_flag, 1)
  HEADER(min_alignment_shift, 21)
  HEADER(extended_flag_bits, extended_flag_capabilities)
  HEADER(cmdline_max, 0x7ff)
  HEADER(preferred_load_address, kernel_link_physical)
  HEADER(reserve_bytes, 0x200000)
  .org file_start + OFFSET_boot_parameter_block_header_copy + WIDTH_boot_parameter_block_header_copy
setup_entry:
  .org 0x400

image_start:
  .code32
entry32:
  // The state as found: EFLAGS and the general registers first.
  pushfl
  pushal
  call 1f
1:
  popl %ebp
  subl $(1b - image_start), %ebp
  cld
  movl %esp, %esi
  leal (saved_state - image_start)(%ebp), %edi
  movl $SAVED_PUSHED_DWORDS, %ecx
  rep movsl
  leal (saved_state - image_start)(%ebp), %ebx
  addl $4, SAVED_ESP(%ebx)  // ESP before the EFLAGS push
  movw %cs, SAVED_CS(%ebx)
  movw %ds, SAVED_DS(%ebx)
  movw %es, SAVED_ES(%ebx)
  movw %fs, SAVED_FS(%ebx)
  movw %gs, SAVED_GS(%ebx)
  movw %ss, SAVED_SS(%ebx)
  str SAVED_TR(%ebx)
  sldt SAVED_LDTR(%ebx)
  sgdt SAVED_GDTR(%ebx)
  sidt SAVED_IDTR(%ebx)
  movl %cr0, %eax
  movl %eax, SAVED_CR0(%ebx)
  inb $0x21, %al
  movb %al, SAVED_PIC(%ebx)
  inb $0xa1, %al
  movb %al, SAVED_PIC + 1(%ebx)
  // A20: a write at 0x200 must not show at 0x100200.
  movl 0x200, %ecx
  movl 0x100200, %edx
  notl %edx
  movl %edx, 0x200
  xorl %eax, %eax
  cmpl %edx, 0x100200
  setne %al
  movl %ecx, 0x200
  movl %eax, SAVED_A20(%ebx)
  movl SAVED_ESI(%ebx), %esi
  leal (stack_top - image_start)(%ebp), %esp
  leal (text_entry32 - image_start)(%ebp), %eax
  call puts32
  movl %esi, %eax
  call puthex32
  leal (text_magic - image_start)(%ebp), %eax
  call puts32
  movl BLOCK_HEADER_MAGIC(%esi), %eax
  call puthex32
  leal (text_cmdline - image_start)(%ebp), %eax
  call puts32
  movl BLOCK_CMDLINE_ADDRESS(%esi), %eax
  testl %eax, %eax
  jz 2f
  call puts32
2:
  movb $'\n', %al
  call putc32
  leal (text_state - image_start)(%ebp), %eax
  call puts32
  leal (state_fields - image_start)(%ebp), %esi
4:
  movzwl (%esi), %eax  // the value's offset in saved_state; 0xffff ends the table
  cmpw $0xffff, %ax
  je 5f
  pushl %eax
  leal 2(%esi), %eax   // the name
  call puts32          // leaves EBX on the name's NUL
  leal 1(%ebx), %esi
  popl %eax
  movl (saved_state - image_start)(%ebp, %eax), %eax
  call puthex32
  jmp 4b
5:
  movb $'\n', %al
  call putc32
  movb $EXIT_PASS, %al
  outb %al, $EXIT_PORT
3:
  hlt
  jmp 3b

  .org image_start + 0x200
  .code64
entry64:
  cld
  leaq stack_top(%rip), %rsp
  leaq text_entry64(%rip), %rdi
  call puts64
  movq %rsi, %rax
  call puthex64
  leaq text_cr4(%rip), %rdi
  call puts64
  movq %cr4, %rax
  call puthex64
  leaq text_magic(%rip), %rdi
  call puts64
  movl BLOCK_HEADER_MAGIC(%rsi), %eax
  call puthex64
  leaq text_cmdline(%rip), %rdi
  call puts64
  movl BLOCK_CMDLINE_ADDRESS(%rsi), %edi
  testl %edi, %edi
  jz 1f
  call puts64
1:
  movb $'\n', %al
  call putc64
  movb $EXIT_PASS, %al
  outb %al, $EXIT_PORT
2:
  hlt
  jmp 2b

// 64-bit helpers: putc64 (AL), puts64 (RDI = string), puthex64 (RAX, 16
// digits). Clobber RAX, RCX, RDX, RDI.
putc64:
  movl %eax, %ecx
  movw $COM1 + 5, %dx
1:
  inb %dx, %al
  testb $0x20, %al
  jz 1b
  movl %ecx, %eax
  movw $COM1, %dx
  outb %al, %dx
  ret
puts64:
  movb (%rdi), %al
  testb %al, %al
  jz 1f
  call putc64
  incq %rdi
  jmp puts64
1:
  ret
puthex64:
  movq %rax, %rdi
  movl $16, %r8d
1:
  rolq $4, %rdi
  movl %edi, %eax
  andl $15, %eax
  cmpb $10, %al
  jb 2f
  addb $'a' - '0' - 10, %al
2:
  addb $'0', %al
  call putc64
  decl %r8d
  jnz 1b
  ret

// 32-bit helpers, the same with EAX as string or value.
  .code32
putc32:
  movl %eax, %ecx
  movw $COM1 + 5, %dx
1:
  inb %dx, %al
  testb $0x20, %al
  jz 1b
  movl %ecx, %eax
  movw $COM1, %dx
  outb %al, %dx
  ret
puts32:
  movl %eax, %ebx
1:
  movb (%ebx), %al
  testb %al, %al
  jz 2f
  call putc32
  incl %ebx
  jmp 1b
2:
  ret
puthex32:
  movl %eax, %ebx
  movl $8, %edi
1:
  roll $4, %ebx
  movl %ebx, %eax
  andl $15, %eax
  cmpb $10, %al
  jb 2f
  addb $'a' - '0' - 10, %al
2:
  addb $'0', %al
  call putc32
  decl %edi
  jnz 1b
  ret

text_entry32: .asciz "fake image: entry32 esi=0x"
text_state: .asciz "fake image: state"

  .balign 4
saved_state: .fill SAVED_BYTES, 1, 0

// The dword at offset in saved_state, shown as " name=0x...".
.macro state_field name, offset
  .word \offset
  .asciz " \name=0x"
.endm
state_fields:
  state_field eax, SAVED_EAX
  state_field ebx, SAVED_EBX
  state_field ecx, SAVED_ECX
  state_field edx, SAVED_EDX
  state_field esi, SAVED_ESI
  state_field edi, SAVED_EDI
  state_field ebp, SAVED_EBP
  state_field esp, SAVED_ESP
  state_field eflags, SAVED_EFLAGS
  state_field cs, SAVED_CS
  state_field ds, SAVED_DS
  state_field es, SAVED_ES
  state_field fs, SAVED_FS
  state_field gs, SAVED_GS
  state_field ss, SAVED_SS
  state_field tr, SAVED_TR
  state_field ldtr, SAVED_LDTR
  state_field gdtr_limit, SAVED_GDTR
  state_field gdtr_base, SAVED_GDTR + 2
  state_field idtr_limit, SAVED_IDTR
  state_field idtr_base, SAVED_IDTR + 2
  state_field cr0, SAVED_CR0
  state_field pic_masks, SAVED_PIC
  state_field a20, SAVED_A20
  .word 0xffff
text_entry64: .asciz "fake image: entry64 rsi=0x"
text_cr4: .asciz " cr4=0x"
text_magic: .asciz " magic=0x"
text_cmdline: .asciz " cmdline="
  .balign 16
image_end:
  // Not stored: the stack, inside the reserved buffer.
  .set stack_top, image_start + 0x4000
