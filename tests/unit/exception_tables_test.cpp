/*
 * Checks the loader's interrupt table and runs its entry stubs on the host. The ExceptionTables
 * fixture clears the table, the descriptor and the counters, so that a test can install a stage
 * and read back both the gates and what the fake processor loaded. EntryStub enters each stub for
 * real: the harness loads a register image, the stub calls the probe handler, which records the
 * frame in probe_calls, and the registers found after the return are compared with the image.
 * Handler and tests share globals, so SetUp must clear the recorded calls and the emulation switch
 * first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "fakes/fake_processor.h"
#include "fakes/state_guard.h"
#include "loader/exception_tables.h"
#include "loader/guest_hooks.h"
#include "physical_memory.h"

// The register image the harness (exception_entry_probe.S) loads before it
// enters a stub, and stores when the stub has returned.
struct register_image {
  // Same order as the first 15 words of saved_register_frame: the tests compare the two with one
  // memcmp.
  u64 r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rax, rcx, rdx, rsi, rdi;
  u64 rflags, rsp;
};
// Fifteen 8-byte registers come first, 15 * 8 = 0x78. The assembly harness cannot see this type,
// so a moved member has to stop the build here.
static_assert(offsetof(register_image, rflags) == 0x78);
static_assert(offsetof(register_image, rsp) == 0x80);

extern "C" {
void deliver_exception(void (*stub)(), const register_image* in, register_image* out, u64 error_code,
                       u64 push_error_code, u64 resume_on_marker);
extern u64 harness_interrupted_rsp;
extern const char harness_marker[];
extern const char harness_capture[];

u64 probe_entry_rsp = 0;
}

namespace {

constexpr u64 direction_flag = 0x400;

// What the probe handlers saw, and what they are to change in the frame.
struct probe_call {
  u32 number;
  // A copy, since the stub's frame is gone from the stack once the stub returns.
  saved_register_frame frame;
  u64 error_code;
  u64 entry_rsp;
  u64 flags;
};
std::vector<probe_call> probe_calls;
bool probe_emulates_cpuid = false;
// Differs from the rax pattern of interrupted(), so a stub that restored the old rax would be
// noticed.
constexpr u64 emulated_eax = 0x8000001f;

u16 code_selector() {
  u16 v;
  asm("mov %%cs, %0" : "=r"(v));
  return v;
}
u16 stack_selector() {
  u16 v;
  asm("mov %%ss, %0" : "=r"(v));
  return v;
}

}  // namespace

// C linkage gives it an unmangled name that assembly can call. The frame is recorded before it is
// changed, so probe_calls holds what the stub built.
extern "C" void probe_handler_body(saved_register_frame* frame, u64 error_code, u32 number) {
  probe_calls.push_back({number, *frame, error_code, probe_entry_rsp, __builtin_ia32_readeflags_u64()});
  if (probe_emulates_cpuid) {
    frame->rax = emulated_eax;
    // Steps over the two-byte instruction at the marker; otherwise the return would land on it
    // again.
    frame->rip += 2;
  }
}

namespace {

// A gate splits the address into bits 0-15, 16-31 and 32-63: 0x555512345678 is stored as 0x5678,
// 0x1234 and 0x5555. The parts are widened to u64 before the shifts, which would otherwise lose
// the high part.
u64 gate_handler(const idt_gate& g) {
  return g.handler_low | u64{g.handler_middle} << 16 | u64{g.handler_high} << 32;
}
u64 address_of(void (*stub)()) { return reinterpret_cast<std::uintptr_t>(stub); }

class ExceptionTables : public ::testing::Test {
 protected:
  confidential_state_guard confidential_reset;
  void SetUp() override {
    reset_fake_cpu();
    std::memset(boot_idt, 0, sizeof(boot_idt));
    boot_idt_descriptor = {boot_idt_limit, 0};
    spurious_nmi_count = 0;
    probe_calls.clear();
    probe_emulates_cpuid = false;
  }
  void TearDown() override { reset_fake_cpu(); }

  // Every gate: the present ones as given, all others 16 zero bytes.
  void expect_gates(const std::vector<std::pair<u32, void (*)()>>& present) {
    for (u32 v = 0; v < boot_idt_gate_count; ++v) {
      const idt_gate& g = boot_idt[v];
      void (*stub)() = nullptr;
      for (auto [vector, s] : present)
        if (vector == v) stub = s;
      if (stub == nullptr) {
        const u8 zero[16] = {};
        EXPECT_EQ(0, std::memcmp(&g, zero, sizeof(g))) << "vector " << v;
        continue;
      }
      EXPECT_EQ(address_of(stub), gate_handler(g)) << "vector " << v;
      EXPECT_EQ(0x10, g.code_selector) << "vector " << v;
      EXPECT_EQ(0, g.stack_table_index) << "vector " << v;
      // Present, privilege level 0, type 0xf: a 64-bit trap gate, which leaves the interrupt flag
      // as it was.
      EXPECT_EQ(0x8f, g.type_attributes) << "vector " << v;
      EXPECT_EQ(0u, g.reserved) << "vector " << v;
    }
  }
  void expect_table_loaded() {
    // The limit is the offset of the last byte: 32 gates of 16 bytes give 0x200 - 1.
    EXPECT_EQ(0x1ff, boot_idt_descriptor.limit);
    EXPECT_EQ(pointer_to_phys(boot_idt), u64{boot_idt_descriptor.base});
    EXPECT_EQ(0x1ff, fake_cpu().idtr.limit);
    EXPECT_EQ(pointer_to_phys(boot_idt), u64{fake_cpu().idtr.base});
  }
};

TEST_F(ExceptionTables, FirstStageHasOnlyTheCpuidVcGate) {
  install_first_stage_idt();
  expect_gates({{29, vc_entry_stub_first_stage}});
  expect_table_loaded();
}

TEST_F(ExceptionTables, SecondStageOutsideSevEsLeavesVector29NotPresent) {
  // Puts a gate in vector 29 first, so the test shows that the second stage removes it.
  install_first_stage_idt();
  memory_encryption_status = 0x1;  // SEV without encrypted register state
  install_second_stage_idt();
  expect_gates({{2, nmi_entry_stub}, {14, page_fault_entry_stub}});
  expect_table_loaded();
}

TEST_F(ExceptionTables, SecondStageInSevEsGuestsHandlesVcThroughTheGhcb) {
  install_first_stage_idt();
  memory_encryption_status = 0x3;
  install_second_stage_idt();
  expect_gates({{2, nmi_entry_stub}, {14, page_fault_entry_stub}, {29, vc_entry_stub_second_stage}});
  expect_table_loaded();
}

TEST_F(ExceptionTables, TeardownLoadsAnEmptyTable) {
  install_second_stage_idt();
  teardown_boot_exception_handling();
  EXPECT_EQ(0, boot_idt_descriptor.limit);
  EXPECT_EQ(0u, u64{boot_idt_descriptor.base});
  EXPECT_EQ(0, fake_cpu().idtr.limit);
  EXPECT_EQ(0u, u64{fake_cpu().idtr.base});
}

TEST_F(ExceptionTables, EveryNmiIsCounted) {
  for (int i = 0; i < 3; ++i) count_spurious_nmi(nullptr, 0);
  EXPECT_EQ(3u, spurious_nmi_count);
}

// --- The entry stubs, run on the host -------------------------------------------

struct stub_case {
  std::string name;
  void (*stub)();
  // The number the probe must report; 291 and 292 tell apart the two stubs that serve vector 29.
  u32 probe;
  bool processor_pushes_error_code;
  u64 error_code;
};

// Makes GoogleTest print the case's name instead of its raw bytes.
void PrintTo(const stub_case& c, std::ostream* os) { *os << c.name; }

const stub_case stub_cases[] = {
    {"PageFault", page_fault_entry_stub, 14, true, 0x2},
    {"Nmi", nmi_entry_stub, 2, false, 0},
    {"VcFirstStage", vc_entry_stub_first_stage, 291, true, 0x72},
    {"VcSecondStage", vc_entry_stub_second_stage, 292, true, 0x7b},
};

class EntryStub : public ExceptionTables, public ::testing::WithParamInterface<stub_case> {
 protected:
  register_image interrupted() {
    register_image in{};
    u64* r = &in.r15;
    // Each register gets its own value, r15 0x0101010101010101 and r14 0x0202020202020203, so two
    // swapped registers fail the comparison.
    for (int i = 0; i < 15; ++i) r[i] = 0x0101010101010101 * (i + 1) + i;
    return in;
  }
  void deliver(const register_image& in, register_image* out, bool resume_on_marker) {
    const stub_case& c = GetParam();
    // For the NMI the processor pushes no error code; the frame must then hold 0, and 0xdead must
    // not turn up in it.
    deliver_exception(c.stub, &in, out, c.processor_pushes_error_code ? c.error_code : 0xdead,
                      c.processor_pushes_error_code, resume_on_marker);
  }
};

TEST_P(EntryStub, HandsTheHandlerAFrameOnAnAlignedStackAndRestoresEveryRegister) {
  const stub_case& c = GetParam();
  const register_image in = interrupted();
  register_image out{};
  deliver(in, &out, false);

  ASSERT_EQ(1u, probe_calls.size());
  const probe_call& call = probe_calls[0];
  EXPECT_EQ(c.probe, call.number);
  const saved_register_frame& f = call.frame;
  EXPECT_EQ(0, std::memcmp(&in, &f, 15 * sizeof(u64))) << "registers in the frame";
  EXPECT_EQ(c.error_code, f.error_code);
  EXPECT_EQ(c.error_code, call.error_code);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(harness_capture), f.rip);
  EXPECT_EQ(code_selector(), f.cs);
  EXPECT_EQ(stack_selector(), f.ss);
  EXPECT_EQ(harness_interrupted_rsp, f.rsp);
  EXPECT_TRUE(f.rflags & direction_flag);
  // The call leaves the return address on a 16-byte-aligned stack, with the
  // direction flag clear.
  EXPECT_EQ(8u, call.entry_rsp % 16);
  EXPECT_FALSE(call.flags & direction_flag);

  EXPECT_EQ(0, std::memcmp(&in, &out, 15 * sizeof(u64))) << "registers after the return";
  // Holds only if the stub drops the error code word before its interrupt return.
  EXPECT_EQ(harness_interrupted_rsp, out.rsp);
  // The handler ran with the flag clear, so it must come back from the saved rflags.
  EXPECT_TRUE(out.rflags & direction_flag);
}

TEST_P(EntryStub, ChangesTheHandlerMakesToTheFrameTakeEffect) {
  probe_emulates_cpuid = true;
  register_image in = interrupted();
  register_image out{};
  deliver(in, &out, true);  // resume at the two-byte instruction, which must be skipped
  ASSERT_EQ(1u, probe_calls.size());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(harness_marker), probe_calls[0].frame.rip);

  register_image expected = in;
  expected.rax = emulated_eax;
  EXPECT_EQ(0, std::memcmp(&expected, &out, 15 * sizeof(u64)));
  EXPECT_EQ(harness_interrupted_rsp, out.rsp);
}

INSTANTIATE_TEST_SUITE_P(Stubs, EntryStub, ::testing::ValuesIn(stub_cases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
