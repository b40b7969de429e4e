// The setup's main flow: the header copy, the old command-line protocol, the
// console, the heap, the CPU check, the BIOS probes, video, then the switch
// to protected mode and the jump to the 32-bit entry.
#include "realmode-setup/setup.h"
#include "x86_arch.h"

namespace {

constexpr u16 header_start = 0x1f1;
constexpr u16 header_bytes = 0x7b;
constexpr u16 old_cmdline_magic_offset = 0x20;
constexpr u16 old_cmdline_offset_offset = 0x22;
constexpr u32 old_cmdline_high_segment = 0x9000;
constexpr u32 highest_stack_top = 0xfffc;

constexpr u8 bios_system_interrupt = 0x15;
constexpr u32 target_mode_function = 0xec00;
constexpr u32 target_mode_long_only = 2;

constexpr u16 cmos_index_port = 0x70;
constexpr u8 cmos_nmi_disable = 0x80;
constexpr u16 coprocessor_clear_busy_port = 0xf0;
constexpr u16 coprocessor_reset_port = 0xf1;
constexpr u16 pic_secondary_mask_port = 0xa1;
constexpr u16 pic_primary_mask_port = 0x21;
constexpr u8 pic_mask_all = 0xff;
constexpr u8 pic_mask_all_but_cascade = 0xfb;
constexpr u16 delay_port = 0x80;

}  // namespace

// A TSS descriptor for whoever loads TR next: 104 bytes (a 32-bit TSS) at 0x1000.
constexpr u32 setup_tss_base = 0x1000;
constexpr u32 setup_tss_limit = 0x67;

alignas(8) const u64 setup_gdt[setup_gdt_entries] = {
    0,
    0,
    flat_code32_descriptor_accessed,                      // 0x10
    flat_data_descriptor_accessed,                        // 0x18
    tss32_descriptor(setup_tss_base, setup_tss_limit, 0),  // 0x20
};

// SS = DS: the loader's SP. Otherwise the stack goes below the end of the
// loader's heap-and-stack area (heap_end_offset + 0x200) when the loader
// gives one, else 0x400 above the setup's image; above 0xFFFF: 0xFFFC.
// Calls nothing: it runs while only the first sectors are known to be loaded.
extern "C" [[gnu::section(".setup_start.stack_top")]] u32 setup_stack_top(
    u32 ss_equals_ds, u32 loader_sp, u32 load_flags, u32 heap_end_offset, u32 image_end) {
  u32 top;
  if (ss_equals_ds)
    top = loader_sp & 0xffff;
  else if (load_flags & load_flag_heap_end_valid)
    top = (heap_end_offset & 0xffff) + heap_stack_room;
  else
    top = image_end + stack_bytes;
  if (top > 0xffff) top = 0;
  top &= ~3u;
  return top == 0 ? highest_stack_top : top;
}

u32 setup_heap_end_for(u8 load_flags, u16 heap_end_offset, u32 sp, u32 image_end) {
  if (!(load_flags & load_flag_heap_end_valid)) return image_end;
  const u32 by_field = u32{heap_end_offset} + heap_stack_room;
  const u32 below_stack = sp - stack_bytes;
  return by_field < below_stack ? by_field : below_stack;
}

[[noreturn]] void setup_halt() { machine::halt_forever(); }

void port_delay_pm() { setup_data.setup_port_ops.write_byte(0, delay_port); }

namespace {

bool debug_requested(u32 line) {
  return cmdline_beyond_reach(line) || find_option_flag_at_16(line, "debug") != 0;
}

void old_cmdline_protocol() {
  boot_header& header = setup_data.block.header_copy;
  if (header.cmdline_address != 0) return;
  u16 magic, offset;
  copy_bytes_forward(&magic, segment_pointer(old_cmdline_magic_offset), 2);
  copy_bytes_forward(&offset, segment_pointer(old_cmdline_offset_offset), 2);
  if (magic != old_cmdline_magic) return;
  const u32 segment = offset < header.setup_move_bytes ? machine::read_ds() : old_cmdline_high_segment;
  header.cmdline_address = (segment << 4) + offset;
}

void announce_long_mode() {
  bios_register_block r;
  bios_regs_reset(&r);
  r.eax = target_mode_function;
  r.ebx = target_mode_long_only;
  bios_interrupt_call(bios_system_interrupt, &r, nullptr);
}

}  // namespace

extern "C" [[noreturn]] void setup_main() {
  install_setup_port_ops();
  copy_bytes_forward(reinterpret_cast<u8*>(&setup_data.block) + header_start,
                     segment_pointer(header_start), header_bytes);
  old_cmdline_protocol();
  configure_boot_serial_console_16();
  boot_header& header = setup_data.block.header_copy;
  if (debug_requested(header.cmdline_address)) print_formatted("early console in setup code\n");

  setup_data.setup_heap_end = setup_data.setup_heap_pointer = setup_image_end_offset();
  if (header.load_flag_bits & load_flag_heap_end_valid)
    setup_data.setup_heap_end = setup_heap_end_for(header.load_flag_bits, header.heap_end_offset,
                                                   current_stack_pointer(), setup_image_end_offset());
  else
    print_formatted("WARNING: Ancient bootloader, some functionality may be limited!\n");

  if (cpu_requirements_verify() != 0) {
    print_formatted("Unable to boot - please use a kernel appropriate for your CPU.\n");
    setup_halt();
  }
  announce_long_mode();
  memory_size_detect();
  keyboard_setup();
  ist_query();
  disk_info_collect();
  video_mode_choose();
  protected_mode_prepare();
}

[[noreturn]] void protected_mode_prepare() { protected_mode_prepare_with(a20_gate_enable); }

[[noreturn]] void protected_mode_prepare_with(int (*gate_enable)()) {
  const port_io_table& ops = setup_data.setup_port_ops;
  const boot_header& header = setup_data.block.header_copy;
  if (header.realmode_hook != 0) {
    // The hook disables interrupts and masks NMI itself.
    machine::far_call(header.realmode_hook);
  } else {
    machine::disable_interrupts();
    ops.write_byte(cmos_nmi_disable, cmos_index_port);
    port_delay_pm();
  }
  if (gate_enable() != 0) {
    print_formatted("A20 gate not responding, unable to boot...\n");
    setup_halt();
  }
  ops.write_byte(0, coprocessor_clear_busy_port);
  port_delay_pm();
  ops.write_byte(0, coprocessor_reset_port);
  port_delay_pm();
  ops.write_byte(pic_mask_all, pic_secondary_mask_port);
  port_delay_pm();
  ops.write_byte(pic_mask_all_but_cascade, pic_primary_mask_port);
  port_delay_pm();

  const u32 base = u32{machine::read_ds()} << 4;
  const pseudo_descriptor idtr{0, 0};
  machine::load_idt(idtr);
  const pseudo_descriptor gdtr{setup_gdt_entries * 8 - 1, base + segment_offset(setup_gdt)};
  machine::load_gdt(gdtr);
  protected_mode_switch(base + segment_offset(&setup_data.block), header.protected_entry);
}

#ifndef BOOT_HOST_BUILD
// The image's side of the segment seams; host tests have fakes.
extern "C" char setup_image_end[];
constinit setup_state setup_data;

u16 setup_image_end_offset() { return static_cast<u16>(reinterpret_cast<std::uintptr_t>(setup_image_end)); }
u8* segment_pointer(u16 offset) { return reinterpret_cast<u8*>(std::uintptr_t{offset}); }
u16 segment_offset(const void* pointer) {
  return static_cast<u16>(reinterpret_cast<std::uintptr_t>(pointer));
}
u32 current_stack_pointer() {
  u32 sp;
  asm volatile("movl %%esp, %0" : "=r"(sp));
  return sp;
}
#endif
