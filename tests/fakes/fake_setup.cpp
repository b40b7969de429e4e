/*
 * Runs the 16-bit setup code against one global machine object, with its segment and far memory
 * placed in host buffers. BIOS calls are answered from scripts, and port writes pass through
 * handlers that model the A20 gates before reaching whatever handler was there earlier. Far
 * accesses then depend on the A20 state those writes produced. Calls for CPUID, MSRs, CR0 and
 * ports are forwarded to the fake processor, so reset_fake_cpu() comes first and
 * reset_fake_setup() second. Main steps are appended to one event list, which lets a test check
 * their order.
 */
#include "fakes/fake_setup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fakes/fake_physical_memory.h"
#include "fakes/fake_processor.h"

namespace {

fake_setup_machine the_machine;

// Linear 1 MiB up to 1 MiB + 64 KiB - 16, reachable with A20 on.
u8 high_memory_area[0x10000];

constexpr u32 one_mib = 0x100000;
constexpr u32 a20_bit = 0x100000;

u8* segment_base() { return low_memory_window() + (u32{the_machine.ds} << 4); }

void log_event(std::string e) { the_machine.events.push_back(std::move(e)); }

// A far read advances a slow gate.
void tick_gate() {
  fake_setup_machine& m = the_machine;
  // A negative count means that no switch is pending.
  if (m.pending_a20_reads < 0) return;
  // With a delay of 2, two reads still see the old line; the third finds 0 here and turns A20 on
  // before its own address is resolved.
  if (m.pending_a20_reads-- == 0) {
    m.a20 = true;
    m.pending_a20_reads = -1;
  }
}

}  // namespace

// Bound during static initialisation, which works because low_memory_window() creates its buffer
// on first call. The state lies at linear 0x10000 + 0x4100 = 0x14100 and does not move when a test
// changes ds, whereas segment_pointer() does follow ds.
setup_state& setup_data =
    *reinterpret_cast<setup_state*>(low_memory_window() + (u32{fake_setup_segment} << 4) + fake_setup_state_offset);

fake_setup_machine& fake_setup() { return the_machine; }

std::vector<bios_register_block> fake_setup_machine::calls_to(u8 number, u8 ah) const {
  std::vector<bios_register_block> found;
  for (const bios_call& c : calls)
    if (c.number == number && high_byte(c.in.eax) == ah) found.push_back(c.in);
  return found;
}

void fake_setup_machine::a20_switch_on() {
  if (a20) return;
  // A repeated request while one is pending does not restart the countdown, so code that keeps
  // hitting the gate still sees it open.
  if (gate_delay_reads == 0)
    a20 = true;
  else if (pending_a20_reads < 0)
    pending_a20_reads = gate_delay_reads;
}

u8* fake_far_pointer(u32 linear) {
  // With A20 off, 0x100500 becomes 0x500, the wraparound that an A20 test looks for.
  if (!the_machine.a20) linear &= ~a20_bit;
  if (linear < one_mib) return low_memory_window() + linear;
  // The highest segment:offset pair, FFFF:FFFF, is linear 0x10ffef, or offset 0xffef here, so
  // real-mode addresses stay clear of the abort.
  if (linear - one_mib >= sizeof(high_memory_area)) {
    std::fprintf(stderr, "fake setup: far access at %#x beyond the high memory area\n", linear);
    std::abort();
  }
  return high_memory_area + (linear - one_mib);
}

u16 fake_setup_image_end() {
  // Rounds up to a multiple of 16: an end of 0x4321 would become 0x4330.
  return static_cast<u16>((fake_setup_state_offset + sizeof(setup_state) + 15) & ~15u);
}

void reset_fake_setup() {
  the_machine = fake_setup_machine{};
  clear_low_memory_window();
  std::memset(high_memory_area, 0, sizeof(high_memory_area));
  fake_processor& cpu = fake_cpu();
  // The earlier handlers are captured so that ports not modelled here still reach them. A second
  // call without reset_fake_cpu() in between would wrap this model around itself.
  auto previous_read = cpu.on_read8;
  auto previous_write = cpu.on_write;
  cpu.on_read8 = [previous_read](u16 port) -> u8 {
    fake_setup_machine& m = the_machine;
    switch (port) {
      // A status of 0 has both buffer-full flags clear, so a wait for the controller ends at once;
      // 0xff is what a port with no device reads.
      case 0x64: return m.kbc_present ? 0x00 : 0xff;
      case 0x60: return m.kbc_present ? 0x00 : 0xff;
      case 0x92: return m.fast_gate;
      default: return previous_read(port);
    }
  };
  cpu.on_write = [previous_write](u16 port, u16 value, bool is_word) {
    fake_setup_machine& m = the_machine;
    char text[32];
    std::snprintf(text, sizeof(text), "port %x<-%x", port, value);
    // Writes to port 0x80 stay out of the events but are still passed to the earlier handler.
    if (port != 0x80) log_event(text);
    if (!is_word && port == 0x64 && m.kbc_present) {
      // Command 0xd1 makes the next byte to port 0x60 the controller's output port, where bit 1
      // drives A20: 0xdf turns it on, 0xdd off. Any other command in between cancels this.
      m.kbc_expect_output_port = value == 0xd1;
    } else if (!is_word && port == 0x60 && m.kbc_present && m.kbc_expect_output_port) {
      m.kbc_expect_output_port = false;
      if (value & 0x02) m.a20_switch_on();
      else m.a20 = false;
    } else if (!is_word && port == 0x92) {
      m.fast_gate = static_cast<u8>(value);
      if (value & 0x02) m.a20_switch_on();
      else m.a20 = false;
    } else if (previous_write) {
      previous_write(port, value, is_word);
    }
  };
}

u16 setup_image_end_offset() { return fake_setup_image_end(); }

u8* segment_pointer(u16 offset) { return segment_base() + offset; }

u16 segment_offset(const void* pointer) {
  const auto p = reinterpret_cast<std::uintptr_t>(pointer);
  const auto base = reinterpret_cast<std::uintptr_t>(segment_base());
  // Constant tables live outside the fake segment; their low bits stand in.
  if (p < base || p - base > 0xffff) return static_cast<u16>(p);
  return static_cast<u16>(p - base);
}

u32 current_stack_pointer() { return the_machine.stack_pointer; }

extern "C" void bios_interrupt_call(u8 number, const bios_register_block* in, bios_register_block* out) {
  fake_setup_machine& m = the_machine;
  m.calls.push_back({number, *in});
  const u16 ax = low_word(in->eax);
  char text[32];
  std::snprintf(text, sizeof(text), "int %02x %04x", number, ax);
  // Teletype output goes to its own string, so printed characters do not clutter the event order.
  if (!(number == 0x10 && high_byte(in->eax) == 0x0e)) log_event(text);
  if (number == 0x10 && high_byte(in->eax) == 0x0e) m.teletype += static_cast<char>(low_byte(in->eax));
  bios_register_block answer = *in;
  // Carry starts set, so a script has to clear it to report success.
  answer.eflags |= eflags_carry;
  // The full AX is tried before AH alone: a script for 0xe820 wins over one for 0xe8.
  if (auto it = m.by_ax.find({number, ax}); it != m.by_ax.end())
    it->second(*in, answer);
  else if (auto it2 = m.by_ah.find({number, high_byte(in->eax)}); it2 != m.by_ah.end())
    it2->second(*in, answer);
  // The answer was built in a separate block, so in and out may be the same; a null out discards
  // it.
  if (out) *out = answer;
}

extern "C" void protected_mode_switch(u32 block_linear, u32 entry) {
  log_event("switch");
  // The switch does not come back to its caller, so the throw ends the setup and hands the test
  // both arguments.
  throw setup_switched{block_linear, entry};
}

namespace machine {

u16 read_ds() { return the_machine.ds; }
u16 read_fs() { return the_machine.fs; }
u16 read_gs() { return the_machine.gs; }
u8 far_read_byte(u16 segment, u16 offset) {
  tick_gate();
  return *fake_far_pointer((u32{segment} << 4) + offset);
}
u32 far_read_dword(u16 segment, u16 offset) {
  tick_gate();
  u32 v;
  std::memcpy(&v, fake_far_pointer((u32{segment} << 4) + offset), 4);
  return v;
}
// Writes do not advance a slow gate; its delay counts far reads alone.
void far_write_dword(u16 segment, u16 offset, u32 value) {
  std::memcpy(fake_far_pointer((u32{segment} << 4) + offset), &value, 4);
}
void far_write_byte(u16 segment, u16 offset, u8 value) { *fake_far_pointer((u32{segment} << 4) + offset) = value; }
bool cpuid_instruction_present() { return the_machine.cpuid_instruction; }
cpuid_result cpuid(u32 leaf, u32 subleaf) { return cpu::cpuid(leaf, subleaf); }
u64 read_msr(u32 msr) { return cpu::read_msr(msr); }
void write_msr(u32 msr, u64 value) { cpu::write_msr(msr, value); }
u32 read_cr0() { return static_cast<u32>(cpu::read_cr0()); }
void write_cr0(u32 value) { cpu::write_cr0(value); }
void fpu_init_and_store(u16* status_word, u16* control_word) { cpu::fpu_init_and_store(status_word, control_word); }
void pause() { cpu::pause(); }
void disable_interrupts() {
  // Tracked in this machine; the fake processor's flags and interrupt_flag_log stay unchanged.
  the_machine.interrupts_disabled = true;
  log_event("cli");
}
[[noreturn]] void halt_forever() { cpu::halt_forever(); }
void load_idt(const pseudo_descriptor& idtr) {
  the_machine.idtr = idtr;
  ++the_machine.loads_of_idt;
  log_event("lidt");
}
void load_gdt(const pseudo_descriptor& gdtr) {
  the_machine.gdtr = gdtr;
  ++the_machine.loads_of_gdt;
  log_event("lgdt");
}
void far_call(u32 segment_offset) {
  // Recorded before the handler runs, so a handler that throws still leaves the call in the log.
  the_machine.far_calls.push_back(segment_offset);
  log_event("far call");
  if (the_machine.on_far_call) the_machine.on_far_call(segment_offset);
}
u8 in8(u16 port) { return cpu::in8(port); }
void out8(u8 value, u16 port) { cpu::out8(value, port); }
void out16(u16 value, u16 port) { cpu::out16(value, port); }

}  // namespace machine
