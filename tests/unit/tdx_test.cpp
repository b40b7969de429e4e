// TDX guest calls through the fake TDX module: the register image of each
// TDVMCALL and page acceptance, the port operations and their statuses, the
// halt of a failing TDCALL, the detection that swaps the port operations, and
// the page sizes tdx_accept_range chooses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "confidential/confidential_state.h"
#include "confidential/tdx.h"
#include "fakes/fake_processor.h"
#include "fakes/fake_tdx_module.h"
#include "fakes/fake_uart.h"
#include "fakes/state_guard.h"
#include "loader/console.h"
#include "loader/guest_hooks.h"
#include "loader/loader_state.h"
#include "port_io.h"
#include "support/loader_console.h"

namespace {

// Page sizes that acceptance can use. The low bits of RCX name the size next to the address: 0 for
// 4 KiB, 1 for 2 MiB, 2 for 1 GiB.
constexpr u64 kib4 = 0x1000, mib2 = 0x200000, gib = 0x40000000;

class Tdx : public ::testing::Test {
 protected:
  confidential_state_guard confidential_reset;
  loader_state_guard loader_reset;
  void SetUp() override {
    reset_fake_cpu();
    attach_loader_ports(uart);
  }
  void TearDown() override { reset_fake_cpu(); }
  // The module logs a pair of leaf and RCX per call; this keeps the RCX values in call order.
  std::vector<u64> rcx_of_calls() const {
    std::vector<u64> out;
    for (const auto& call : module.calls) out.push_back(call.second);
    return out;
  }

  fake_uart uart{0x3f8};
  fake_tdx_module module;
};

TEST_F(Tdx, PortOperationsHandTheHostTheirRegisterImage) {
  module.install();
  // Another port would read 0xee, so 0x5a also proves that the port number reached the host
  // intact.
  fake_cpu().on_read8 = [](u16 port) -> u8 { return port == 0x71 ? 0x5a : 0xee; };
  struct {
    const char* name;
    void (*run)();
    // These four columns are what R12 to R15 must hold, in this order. A read passes 0 as its
    // value.
    u64 size, direction, port, value;
  } cases[] = {
      {"write byte", [] { tdvmcall_port_write_byte(0xa7, 0x3f8); }, 1, 1, 0x3f8, 0xa7},
      {"read byte", [] { EXPECT_EQ(0x5a, tdvmcall_port_read_byte(0x71)); }, 1, 0, 0x71, 0},
      {"write word", [] { tdvmcall_port_write_word(0xbeef, 0x3d4); }, 2, 1, 0x3d4, 0xbeef},
  };
  for (const auto& c : cases) {
    fake_cpu().tdcall_log.clear();
    c.run();
    ASSERT_EQ(1u, fake_cpu().tdcall_log.size()) << c.name;
    const auto& call = fake_cpu().tdcall_log[0];
    EXPECT_EQ(0u, call.leaf) << c.name;
    EXPECT_EQ(tdcall_form::all_registers, call.form) << c.name;
    // Starts from zeros and is compared as a whole, so a stray value in a register not set below
    // fails the test as well.
    tdx_register_block want{};
    want.rcx = 0xffcc;
    want.r11 = 30;
    want.r12 = c.size;
    want.r13 = c.direction;
    want.r14 = c.port;
    want.r15 = c.value;
    EXPECT_EQ(0, std::memcmp(&want, &call.registers, sizeof want)) << c.name;
  }
  EXPECT_EQ((std::vector<port_access>{{port_access::write8, 0x3f8, 0xa7},
                                      {port_access::read8, 0x71, 0x5a},
                                      {port_access::write16, 0x3d4, 0xbeef}}),
            module.port_log);
  EXPECT_TRUE(fake_cpu().port_log.empty()) << "no port instruction of the processor's own";
}

TEST_F(Tdx, AFailedReadGivesAllOnesAndFailedWritesAreIgnored) {
  module.install();
  // The host refuses the port here while the TDCALL itself succeeds. That is not fatal: the read
  // yields 0xff and the writes are dropped.
  module.port_status[0x60] = 1;
  fake_cpu().on_read8 = [](u16) -> u8 { return 0x12; };
  EXPECT_EQ(0xff, tdvmcall_port_read_byte(0x60));
  EXPECT_EQ(0x12, tdvmcall_port_read_byte(0x61));
  tdvmcall_port_write_byte(1, 0x60);
  tdvmcall_port_write_word(2, 0x60);
  // Two reads and two writes make four calls, so a refused access is not repeated.
  EXPECT_EQ(4u, module.calls.size());
  EXPECT_EQ(0, fake_cpu().halts);
}

TEST_F(Tdx, AFailingTdcallHaltsWithItsMessage) {
  module.install();
  // Now the TDCALL itself fails, which unlike a refused port must end in a halt.
  module.tdcall_status = 0xc000000000000000;
  loader_data.boot_console.serial_console_port = 0x3f8;
  // The plus turns each lambda into a function pointer; without it the list would hold three
  // different types and not compile.
  for (void (*op)() : {+[] { tdvmcall_port_write_byte(1, 0x80); },
                       +[] { (void)tdvmcall_port_read_byte(0x80); },
                       +[] { tdvmcall_port_write_word(1, 0x80); }}) {
    uart.transmitted.clear();
    // Each operation has to run as the first failure, so a flag raised by the one before is
    // cleared.
    confidential_zeroed.tdvmcall_failure_halting = 0;
    EXPECT_THROW(op(), cpu_halted);
    EXPECT_EQ(serial_fatal("TDVMCALL failed. TDX module bug?"), uart.transmitted);
  }
}

TEST_F(Tdx, AFailingTdcallBehindTheConsoleHaltsWithoutRecursing) {
  module.install();
  // With the ports swapped, printing the failure message itself needs a TDCALL. That one fails too
  // and must end in the halt instead of starting another message.
  tdx_detect_and_hook_io();
  loader_data.boot_console.serial_console_port = 0x3f8;
  // A status of 1 is enough: failure is not limited to values with the high bits set.
  module.tdcall_status = 1;
  EXPECT_THROW(tdvmcall_port_write_byte(1, 0x80), cpu_halted);
  // The failing call, then the message's first character, which fails too.
  EXPECT_EQ(2u, module.calls.size());
  EXPECT_EQ("", uart.transmitted);
}

// The leaf's registers are spelled from the letters a TDX guest's processor
// answers, so a wrong signature constant in the detection fails the first row.
TEST_F(Tdx, OnlyTheExactSignatureSwapsThePortOperations) {
  struct {
    const char* name;
    // Twelve letters and the terminator. The signature is "Inte" in EBX, "lTDX" in EDX and blanks
    // in ECX; the swapped row has "lTDX" in ECX and must be rejected, as must a difference in case
    // or in the last blank.
    char letters[13];  // EBX, EDX, ECX in that order
    bool tdx;
  } cases[] = {
      {"IntelTDX    ", "IntelTDX    ", true},
      {"no leaf 0x21", "\0\0\0\0\0\0\0\0\0\0\0\0", false},
      {"IntelTDX and NULs", "IntelTDX\0\0\0\0", false},
      {"ECX and EDX swapped", "Inte    lTDX", false},
      {"intelTDX    ", "intelTDX    ", false},
      {"IntelTDx    ", "IntelTDx    ", false},
      {"IntelTDX   !", "IntelTDX   !", false},
  };
  for (const auto& c : cases) {
    // Also empties the CPUID log, so the count at the end of the loop covers this row alone.
    reset_fake_cpu();
    fake_cpu().set_cpuid(0x21, tdx_leaf_spelling(c.letters));
    // The first row swaps the operations; without this a later mismatch would still find the
    // hypercall versions in place.
    loader_data.boot_port_io = {port_read_byte, port_write_byte, port_write_word};
    tdx_detect_and_hook_io();
    EXPECT_EQ(c.tdx ? tdvmcall_port_read_byte : port_read_byte, loader_data.boot_port_io.read_byte) << c.name;
    EXPECT_EQ(c.tdx ? tdvmcall_port_write_byte : port_write_byte, loader_data.boot_port_io.write_byte)
        << c.name;
    EXPECT_EQ(c.tdx ? tdvmcall_port_write_word : port_write_word, loader_data.boot_port_io.write_word)
        << c.name;
    // Detection is a single query of leaf 0x21 with subleaf 0.
    EXPECT_EQ((std::vector<std::pair<u32, u32>>{{0x21, 0}}), fake_cpu().cpuid_log) << c.name;
  }
}

TEST_F(Tdx, TheConsoleWorksThroughHypercalls) {
  module.install();
  tdx_detect_and_hook_io();
  loader_data.boot_console.serial_console_port = 0x3f8;
  console_write_string("tdx\n");
  // The text reaches the UART although the processor executed no port instruction, so it went
  // through the module.
  EXPECT_EQ(serial_text("tdx\n"), uart.transmitted);
  EXPECT_TRUE(fake_cpu().port_log.empty());
}

TEST_F(Tdx, AcceptanceRegisterImage) {
  module.install();
  // The range from 4 MiB to 6 MiB is exactly one aligned 2 MiB page, so one call with RCX 0x400001
  // covers it.
  ASSERT_TRUE(tdx_accept_range(2 * mib2, 3 * mib2));
  ASSERT_EQ(1u, fake_cpu().tdcall_log.size());
  const auto& call = fake_cpu().tdcall_log[0];
  EXPECT_EQ(6u, call.leaf);
  EXPECT_EQ(tdcall_form::inputs_only, call.form);
  tdx_register_block want{};
  want.rcx = 2 * mib2 | 1;
  EXPECT_EQ(0, std::memcmp(&want, &call.registers, sizeof want));
}

TEST_F(Tdx, AcceptanceChoosesTheLargestPageAndStepsDownOnRefusal) {
  // From 2 MiB + 4 KiB, 511 small pages reach 4 MiB and one large page finishes, 512 calls. With 1
  // GiB and 2 MiB refused at address 0, three calls accept the first 4 KiB, 511 small pages reach
  // 2 MiB and 511 large ones reach 1 GiB: a refusal does not limit the size tried at later
  // addresses.
  struct {
    const char* name;
    u64 start, end;
    std::set<u64> refused;
    bool accepted;
    std::vector<u64> first_calls;  // RCX of the first calls
    size_t call_count;
    // Pages accepted before a failure stay accepted. The unaligned tail takes two pages and then
    // fails on the last 100 bytes, while an unaligned start fails before the first call.
    u64 accepted_end;  // everything from start up to here accepted once
  } cases[] = {
      {"3 GiB + 4 KiB at 1 GiB", gib, 4 * gib + kib4, {}, true,
       {gib | 2, 2 * gib | 2, 3 * gib | 2, 4 * gib | 0}, 4, 4 * gib + kib4},
      {"2 MiB + 4 KiB to 6 MiB", mib2 + kib4, 3 * mib2, {}, true,
       {mib2 + kib4, mib2 + 2 * kib4}, 511 + 1, 3 * mib2},
      {"1 GiB refused, 2 MiB taken at the same address", gib, 2 * gib, {gib | 2}, true,
       {gib | 2, gib | 1, (gib + mib2) | 1}, 1 + 512, 2 * gib},
      {"1 GiB and 2 MiB refused, 4 KiB taken", 0, gib, {0 | 2, 0 | 1}, true,
       {0 | 2, 0 | 1, 0, kib4}, 3 + 511 + 511, gib},
      {"a refused 4 KiB page fails the range", 0, gib, {0 | 2, 0 | 1, 0}, false,
       {0 | 2, 0 | 1, 0}, 3, 0},
      {"unaligned tail", mib2, mib2 + 2 * kib4 + 100, {}, false, {mib2, mib2 + kib4}, 2,
       mib2 + 2 * kib4},
      {"unaligned start", 100, 3 * kib4, {}, false, {}, 0, 100},
      {"empty", 5 * mib2, 5 * mib2, {}, true, {}, 0, 5 * mib2},
      {"start above end", 6 * mib2, 5 * mib2, {}, true, {}, 0, 6 * mib2},
  };
  for (const auto& c : cases) {
    // A fresh module drops the calls and accepted pages of the row before; it is installed again
    // before use.
    module = fake_tdx_module{};
    module.install();
    module.refused = c.refused;
    EXPECT_EQ(c.accepted, tdx_accept_range(c.start, c.end)) << c.name;
    const std::vector<u64> calls = rcx_of_calls();
    EXPECT_EQ(c.call_count, calls.size()) << c.name;
    // Compares just the leading calls, cut to the number actually made so that a short log cannot
    // be read past its end.
    EXPECT_EQ(c.first_calls,
              std::vector<u64>(calls.begin(),
                               calls.begin() + std::min(calls.size(), c.first_calls.size())))
        << c.name;
    for (const auto& call : module.calls) EXPECT_EQ(6u, call.first) << c.name;
    EXPECT_TRUE(accepted_exactly(module, c.start, c.accepted_end)) << c.name;
  }
}

}  // namespace
