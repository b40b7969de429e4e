// Memory sizes from the BIOS (E820 map, E801 sizes, 88h extended memory),
// the keyboard's shift flags and repeat rate, and the IST query.
#include "realmode-setup/setup.h"

namespace {

constexpr u8 bios_system_interrupt = 0x15;
constexpr u8 bios_keyboard_interrupt = 0x16;
constexpr u32 e820_function = 0xe820;
constexpr u32 smap_signature = 0x534d4150;  // "SMAP"
constexpr u32 e801_function = 0xe801;
constexpr u32 extended_memory_function = 0x8800;
constexpr u32 e801_low_limit_kib = 0x3c00;  // 15 MiB between 1 MiB and 16 MiB
constexpr u32 ist_function = 0xe980;
constexpr u32 ist_signature = 0x47534943;  // "GSIC"
constexpr u32 keyboard_shift_flags_function = 0x0200;
constexpr u32 keyboard_typematic_function = 0x0305;

bool carry(const bios_register_block& r) { return r.eflags & eflags_carry; }

void detect_e820() {
  boot_parameter_block& block = setup_data.block;
  bios_register_block in, out;
  bios_regs_reset(&in);
  in.eax = e820_function;
  in.ecx = sizeof(memory_map_entry);
  in.edx = smap_signature;
  in.edi = segment_offset(&setup_data.e820_reply);
  u32 count = 0;
  for (;;) {
    bios_interrupt_call(bios_system_interrupt, &in, &out);
    in.ebx = out.ebx;
    if (carry(out)) break;
    if (out.eax != smap_signature) {
      count = 0;  // a reply without the signature discards the whole map
      break;
    }
    copy_bytes_forward(&block.legacy_memory_map[count], &setup_data.e820_reply,
                       sizeof(memory_map_entry));
    ++count;
    if (in.ebx == 0 || count == legacy_map_capacity) break;
  }
  block.legacy_map_count = static_cast<u8>(count);
}

void detect_e801() {
  bios_register_block in, out;
  bios_regs_reset(&in);
  in.eax = e801_function;
  bios_interrupt_call(bios_system_interrupt, &in, &out);
  if (carry(out)) return;
  u32 low = low_word(out.eax), high = low_word(out.ebx);
  if (low_word(out.ecx) || low_word(out.edx)) {
    low = low_word(out.ecx);
    high = low_word(out.edx);
  }
  if (low < e801_low_limit_kib)
    setup_data.block.e801_memory_kib = low;
  else if (low == e801_low_limit_kib)
    setup_data.block.e801_memory_kib = e801_low_limit_kib + high * 64;
}

void detect_extended_memory() {
  bios_register_block in, out;
  bios_regs_reset(&in);
  in.eax = extended_memory_function;
  bios_interrupt_call(bios_system_interrupt, &in, &out);
  // A failed call (carry) leaves AX meaningless: store 0.
  setup_data.block.display_record.extended_memory_kib = carry(out) ? 0 : low_word(out.eax);
}

}  // namespace

void memory_size_detect() {
  detect_e820();
  detect_e801();
  detect_extended_memory();
}

void keyboard_setup() {
  bios_register_block in, out;
  bios_regs_reset(&in);
  in.eax = keyboard_shift_flags_function;
  bios_interrupt_call(bios_keyboard_interrupt, &in, &out);
  setup_data.block.keyboard_shift_flags = low_byte(out.eax);

  // Fastest repeat after the shortest delay; the result does not matter.
  bios_regs_reset(&in);
  in.eax = keyboard_typematic_function;
  bios_interrupt_call(bios_keyboard_interrupt, &in, nullptr);
}

void ist_query() {
  bios_register_block in, out;
  bios_regs_reset(&in);
  in.eax = ist_function;
  in.edx = ist_signature;
  bios_interrupt_call(bios_system_interrupt, &in, &out);
  // Only an answer with carry clear is information; a failed call stays 0.
  boot_parameter_block& block = setup_data.block;
  if (carry(out)) {
    block.gsic_eax = block.gsic_ebx = block.gsic_ecx = block.gsic_edx = 0;
    return;
  }
  block.gsic_eax = out.eax;
  block.gsic_ebx = out.ebx;
  block.gsic_ecx = out.ecx;
  block.gsic_edx = out.edx;
}
