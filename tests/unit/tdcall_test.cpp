// The TDCALL routines themselves (confidential/tdcall.S), run on the host:
// TDCALL raises #UD outside a TDX guest, and a SIGILL handler plays the TDX
// module, seeing the registers the routine loaded and writing the answer.
// Shows which registers each form loads, what it stores back and what it
// leaves in the registers after the return.
#include <gtest/gtest.h>

#include <signal.h>
#include <ucontext.h>

#include <cstring>

#include "processor.h"

extern "C" u64 run_tdcall_routine(u64 leaf, tdx_register_block* block,
                                  u64 (*routine)(u64, tdx_register_block*), u64* after);

namespace {

// The registers in tdx_register_block order, as the machine context names them.
constexpr int block_registers[13] = {REG_RCX, REG_RDX, REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12,
                                     REG_R13, REG_R14, REG_R15, REG_RBX, REG_RDI, REG_RSI};
constexpr u64 answer_rax = 0x77;
constexpr u64 answer_base = 0x9000;

// What the module saw (RAX, then the block's registers) and how many of
// them it overwrites with answer_base + n (RAX with answer_rax).
u64 seen_rax;
u64 seen[13];
int answered_registers;
int tdcalls;

void play_tdx_module(int, siginfo_t*, void* context) {
  auto& gregs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  const u8* rip = reinterpret_cast<const u8*>(gregs[REG_RIP]);
  if (!(rip[0] == 0x66 && rip[1] == 0x0f && rip[2] == 0x01 && rip[3] == 0xcc)) abort();
  ++tdcalls;
  seen_rax = static_cast<u64>(gregs[REG_RAX]);
  for (int i = 0; i < 13; ++i) seen[i] = static_cast<u64>(gregs[block_registers[i]]);
  gregs[REG_RAX] = answer_rax;
  for (int i = 0; i < answered_registers; ++i)
    gregs[block_registers[i]] = static_cast<greg_t>(answer_base + i);
  gregs[REG_RIP] += 4;
}

class Tdcall : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction action {};
    action.sa_sigaction = play_tdx_module;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(0, sigaction(SIGILL, &action, &previous));
    tdcalls = 0;
    u64* fields = reinterpret_cast<u64*>(&block);
    for (int i = 0; i < 13; ++i) fields[i] = 0x1000 + i;
  }
  void TearDown() override { sigaction(SIGILL, &previous, nullptr); }
  u64 field(int i) const { return reinterpret_cast<const u64*>(&block)[i]; }

  struct sigaction previous {};
  tdx_register_block block{};
  // After the return: RCX, RDX, RSI, RDI, R8-R11, RBX, R12-R15.
  u64 after[13]{};
};

TEST_F(Tdcall, AllRegistersFormLoadsStoresAndClears) {
  answered_registers = 13;
  EXPECT_EQ(answer_rax, run_tdcall_routine(0, &block, tdcall_all_registers, after));
  ASSERT_EQ(1, tdcalls);
  EXPECT_EQ(0u, seen_rax);
  for (int i = 0; i < 13; ++i) {
    EXPECT_EQ(0x1000u + i, seen[i]) << "loaded " << i;
    EXPECT_EQ(answer_base + i, field(i)) << "stored back " << i;
  }
  // No value of the host's is left in a register; the callee-saved ones
  // hold the caller's again.
  const u64 expected_after[13] = {0, 0, 0, 0, 0, 0, 0, 0, 0x5e00, 0x5e0c, 0x5e0d, 0x5e0e, 0x5e0f};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(expected_after[i], after[i]) << "after " << i;
}

TEST_F(Tdcall, InputsOnlyFormLoadsSixRegistersAndStoresNothing) {
  answered_registers = 6;  // RCX, RDX, R8-R11
  const tdx_register_block before = block;
  EXPECT_EQ(answer_rax, run_tdcall_routine(6, &block, tdcall_inputs_only, after));
  ASSERT_EQ(1, tdcalls);
  EXPECT_EQ(6u, seen_rax);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(0x1000u + i, seen[i]) << "loaded " << i;
  // R12-R15 and RBX are the caller's, not the block's.
  EXPECT_EQ(0x5e0cu, seen[6]);
  EXPECT_EQ(0x5e00u, seen[10]);
  EXPECT_EQ(0, std::memcmp(&before, &block, sizeof block));
  for (int i = 8; i < 13; ++i) EXPECT_EQ(i == 8 ? 0x5e00u : 0x5e0cu + (i - 9), after[i]) << i;
}

}  // namespace
