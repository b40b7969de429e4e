// The machine of the 16-bit setup for host tests: a scripted BIOS, the setup
// segment and far memory in the low-memory window (bit 20 of a linear address
// dropped while A20 is off), a keyboard controller and the port-0x92 gate that
// drive A20, and the switch to protected mode. CPUID, MSRs, CR0, the
// coprocessor and the port bus are the fake processor's (fake_processor.h).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "realmode-setup/setup.h"

// The setup segment's base is 16 x this; the state lies at this offset in it.
inline constexpr u16 fake_setup_segment = 0x1000;
inline constexpr u16 fake_setup_state_offset = 0x4100;

struct bios_call {
  u8 number;
  bios_register_block in;
};

// Ended the setup: protected_mode_switch was called.
struct setup_switched {
  u32 block_linear;
  u32 entry;
};

using bios_answer = std::function<void(const bios_register_block& in, bios_register_block& out)>;

struct fake_setup_machine {
  // BIOS: a script per (interrupt, AX), else per (interrupt, AH). An
  // unscripted call answers with the input registers and carry set. Every
  // call is logged; the teletype's characters are collected.
  std::map<std::pair<u8, u16>, bios_answer> by_ax;
  std::map<std::pair<u8, u8>, bios_answer> by_ah;
  std::vector<bios_call> calls;
  std::string teletype;

  u16 ds = fake_setup_segment, fs = 0, gs = 0;
  u32 stack_pointer = 0xfff0;
  bool cpuid_instruction = true;
  bool interrupts_disabled = false;
  std::vector<u32> far_calls;
  std::function<void(u32)> on_far_call;
  pseudo_descriptor idtr{0xffff, 0xffffffff}, gdtr{};
  int loads_of_idt = 0, loads_of_gdt = 0;
  // Ordered events, for the main flow's step order: "int 15 e820",
  // "port 70<-80", "far call", "lidt", "lgdt", "switch".
  std::vector<std::string> events;

  // A20: the line itself and what drives it. A slow gate takes effect only
  // after this many more far reads once switched on.
  bool a20 = true;
  int gate_delay_reads = 0;
  bool kbc_present = true;
  bool kbc_expect_output_port = false;
  u8 fast_gate = 0;  // port 0x92
  int pending_a20_reads = -1;

  void answer_ax(u8 number, u16 ax, bios_answer a) { by_ax[{number, ax}] = std::move(a); }
  void answer_ah(u8 number, u8 ah, bios_answer a) { by_ah[{number, ah}] = std::move(a); }
  // The calls made to one interrupt with this AH, in order.
  std::vector<bios_register_block> calls_to(u8 number, u8 ah) const;
  // Switch A20 on as the gate does (after gate_delay_reads reads).
  void a20_switch_on();
};

fake_setup_machine& fake_setup();
// Fresh machine, low-memory window and setup state; attaches the keyboard
// controller and port 0x92 models to the fake processor's port bus (after
// reset_fake_cpu).
void reset_fake_setup();

// Far memory as the setup sees it (linear address, A20 applied).
u8* fake_far_pointer(u32 linear);
// The setup's image end in the host build's layout.
u16 fake_setup_image_end();
