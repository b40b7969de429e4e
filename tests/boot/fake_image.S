// A stand-in boot image for the harness's self-test: a boot header at 0x1f1
// and a protected-mode part whose entries report on COM1 what they were
// handed and end QEMU through the isa-debug-exit port. The 32-bit entry (image
// offset 0) prints "fake image: entry32 esi=... magic=... cmdline=...", the
// 64-bit entry (offset 0x200) "fake image: entry64 rsi=... cr4=... magic=...
// cmdline=...". Both are position-independent and use a stack inside the
// image's own reserved buffer.
#define COM1 0x3f8
#define EXIT_PORT 0xf4
#define EXIT_PASS 0x10

  .section .fake, "ax"
file_start:
  .ascii "MZ"
  .org 0x198
  .fill 0x1f1 - 0x198, 1, 0xff          // 0xff fill, so 0x1ef reads nonzero
  // The boot header.
  .byte 1                               // 0x1f1 setup_sector_count
  .word 1                               // 0x1f2 root_read_only
  .long (image_end - image_start) / 16  // 0x1f4 image_paragraphs
  .word 0                               // 0x1f8
  .word 0xffff                          // 0x1fa video_mode_request
  .word 0                               // 0x1fc
  .word 0xaa55                          // 0x1fe sector_signature
  .byte 0xeb, 0x6a                      // 0x200 entry_jump
  .ascii "HdrS"                         // 0x202 header_magic
  .word 0x020f                          // 0x206 boot_protocol_version
  .long 0                               // 0x208 realmode_hook
  .word 0x1000                          // 0x20c
  .word 0                               // 0x20e build_id_offset
  .byte 0                               // 0x210 loader_kind
  .byte 0x01                            // 0x211 load_flag_bits
  .word 0x8000                          // 0x212 setup_move_bytes
  .long 0x100000                        // 0x214 protected_entry
  .long 0, 0, 0                         // 0x218 initrd, 0x21c, 0x220
  .word 0                               // 0x224 heap_end_offset
  .byte 0, 0                            // 0x226
  .long 0                               // 0x228 cmdline_address
  .long 0x7fffffff                      // 0x22c initrd_limit
  .long 0x200000                        // 0x230 load_alignment
  .byte 1                               // 0x234 relocatable_flag
  .byte 0x15                            // 0x235 min_alignment_shift
  .word 0x007f                          // 0x236 extended_flag_bits
  .long 0x7ff                           // 0x238 cmdline_max
  .long 0                               // 0x23c
  .quad 0                               // 0x240
  .long 0, 0                            // 0x248 payload_start, payload_bytes
  .quad 0                               // 0x250 extra_data_head
  .quad 0x1000000                       // 0x258 preferred_load_address
  .long 0x200000                        // 0x260 reserve_bytes
  .long 0                               // 0x264 firmware_handover_offset
  .long 0                               // 0x268 info_block_offset
  .org 0x400

image_start:
  .code32
entry32:
  cld
  call 1f
1:
  popl %ebp
  subl $(1b - image_start), %ebp
  leal (stack_top - image_start)(%ebp), %esp
  leal (text_entry32 - image_start)(%ebp), %eax
  call puts32
  movl %esi, %eax
  call puthex32
  leal (text_magic - image_start)(%ebp), %eax
  call puts32
  movl 0x202(%esi), %eax
  call puthex32
  leal (text_cmdline - image_start)(%ebp), %eax
  call puts32
  movl 0x228(%esi), %eax
  testl %eax, %eax
  jz 2f
  call puts32
2:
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
  movl 0x202(%rsi), %eax
  call puthex64
  leaq text_cmdline(%rip), %rdi
  call puts64
  movl 0x228(%rsi), %edi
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
text_entry64: .asciz "fake image: entry64 rsi=0x"
text_cr4: .asciz " cr4=0x"
text_magic: .asciz " magic=0x"
text_cmdline: .asciz " cmdline="
  .balign 16
image_end:
  // Not stored: the stack, inside the reserved buffer.
  .set stack_top, image_start + 0x4000
