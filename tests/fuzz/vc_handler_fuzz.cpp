// The #VC handler over a fuzzed instruction at RIP, fuzzed registers and a
// fuzzed hypervisor answer (exit information, register values, which answer
// valid bits it sets). Properties: the handler returns or requests
// termination, nothing else; on return RIP has moved by the instruction's
// length (at most 15) or, for a repeated string instruction with elements
// left, not at all; CPUID, RDTSC and RDTSCP leave no upper half set; a
// string exit never moves more than the shared buffer's 2032 bytes.
// Input: exit-code selector, RAX, RCX, RDX, flags, answer info 1 and 2, the
// answer registers and valid-bit mask, then up to 15 instruction bytes.
#include <cstring>
#include <vector>

#include "confidential/confidential_state.h"
#include "confidential/sev_guest.h"
#include "confidential/vc_handler.h"
#include "fakes/fake_hypervisor.h"
#include "fakes/state_guard.h"
#include "fuzz/fuzz_memory.h"
#include "loader/cpu_features.h"
#include "loader/guest_hooks.h"
#include "physical_memory.h"

namespace {

constexpr u64 exit_codes[] = {vc_exit_cpuid, vc_exit_ioio, vc_exit_rdtsc, vc_exit_rdtscp, 0x41, 0x7c};
constexpr u64 string_memory_bytes = 0x4000;  // RSI and RDI start in its middle

struct answer {
  u64 info_1, info_2, registers[4];
  u8 valid_mask;
};

void fill_answer(ghcb_page& g, const answer& a) {
  const u64 request = g.sw_exit_code;
  const u64 info = g.sw_exit_info_1;
  if (request == vc_exit_ioio && (info & ioio_string)) {
    const u64 size = info & ioio_data_8 ? 1 : info & ioio_data_16 ? 2 : 4;
    FUZZ_ASSERT(g.sw_exit_info_2 * size <= ioio_string_buffer_bytes);
  }
  ghcb_clear_valid_bitmap(g);
  u64 ghcb_page::*fields[4] = {&ghcb_page::rax, &ghcb_page::rbx, &ghcb_page::rcx, &ghcb_page::rdx};
  const u32 offsets[4] = {offsetof(ghcb_page, rax), offsetof(ghcb_page, rbx), offsetof(ghcb_page, rcx),
                          offsetof(ghcb_page, rdx)};
  for (int i = 0; i < 4; ++i) {
    g.*fields[i] = a.registers[i];
    if (a.valid_mask & (1u << i)) ghcb_mark_valid(g, offsets[i]);
  }
  g.sw_exit_info_1 = a.info_1;
  g.sw_exit_info_2 = a.info_2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  loader_state_guard loader_reset;
  fuzz_input in{data, size};
  const u8 selector = in.take<u8>();
  const u64 exit_code = exit_codes[(selector & 0x7f) % 6];
  saved_register_frame frame{};
  frame.rax = in.take<u64>();
  frame.rcx = in.take<u64>() % 6000;
  frame.rdx = in.take<u64>();
  frame.rflags = in.take<u8>() & 1 ? u64{1} << 10 : 0;
  answer a{};
  a.info_1 = in.take<u8>() % 4;
  a.info_2 = in.take<u64>();
  for (u64& r : a.registers) r = in.take<u64>();
  a.valid_mask = in.take<u8>();
  std::vector<u8> code = in.take_bytes(insn_max_length);
  code.resize(insn_max_length);  // the handler reads 15 bytes at RIP

  fuzz_memory_reset();
  reset_fake_cpu();
  install_fake_hypervisor();
  reset_confidential_state();
  memory_encryption_status = sev_status_enabled | sev_status_es | (selector & 0x80 ? sev_status_secure_tsc : 0);
  confidential_data.ghcb_protocol_version = 2;
  fuzz_memory_register(&boot_ghcb_storage, sizeof boot_ghcb_storage);
  confidential_zeroed.boot_ghcb_address = pointer_to_phys(&boot_ghcb_storage);
  init_insn_attr_table_ptrs();
  fake_hv().on_ghcb_exit = [&a](ghcb_page& g) { fill_answer(g, a); };

  frame.rip = fuzz_memory_place(code.data(), code.size());
  std::vector<u8> memory(string_memory_bytes);
  fuzz_memory_register(memory.data(), memory.size());
  frame.rsi = frame.rdi = pointer_to_phys(memory.data()) + string_memory_bytes / 2;

  const u64 rip = frame.rip;
  try {
    vc_emulate_via_ghcb(&frame, exit_code);
  } catch (const sev_terminated&) {
    return 0;
  }
  decoded_instruction d;
  FUZZ_ASSERT(insn_decode_full(&d, code.data(), static_cast<int>(code.size()), insn_mode_64) == 0);
  FUZZ_ASSERT(frame.rip == rip + d.length || (exit_code == vc_exit_ioio && frame.rip == rip && frame.rcx != 0));
  if (exit_code != vc_exit_ioio) {
    FUZZ_ASSERT(frame.rax >> 32 == 0 && frame.rdx >> 32 == 0);
    if (exit_code == vc_exit_cpuid) FUZZ_ASSERT(frame.rbx >> 32 == 0 && frame.rcx >> 32 == 0);
  }
  return 0;
}
