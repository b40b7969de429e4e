// The GHCB MSR protocol, SVSM calls and page validation against the fake
// hypervisor.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "confidential/confidential_state.h"
#include "confidential/ghcb.h"
#include "confidential/sev_guest.h"
#include "fakes/fake_hypervisor.h"
#include "fakes/fake_uart.h"
#include "fakes/state_guard.h"
#include "loader/console.h"
#include "loader/cpu_features.h"
#include "loader/loader_state.h"
#include "physical_memory.h"
#include "port_io.h"
#include "support/loader_console.h"

namespace {

// Bit 9 of RFLAGS, the interrupt enable flag.
constexpr u64 rflags_if = 0x200;

// The output registers start at 0, so a register the code under test never filled still reads 0
// afterwards.
cpuid_request request(u32 leaf, u32 subleaf) { return {leaf, subleaf, 0, 0, 0, 0}; }

class GhcbMsr : public ::testing::Test {
 protected:
  confidential_state_guard confidential_reset;
  loader_state_guard loader_reset;
  // The fake hypervisor answers through the processor's on_vmgexit hook, so it is installed after
  // the processor reset.
  void SetUp() override {
    reset_fake_cpu();
    install_fake_hypervisor();
  }
  void TearDown() override { reset_fake_cpu(); }
  // A 4 KiB calling area in host memory.
  struct page {
    // Zeroed, so call_pending_flag starts at 0; the alignment keeps the area within one page
    // frame.
    page() : bytes(static_cast<u8*>(std::aligned_alloc(4096, 4096))) { std::memset(bytes, 0, 4096); }
    ~page() { std::free(bytes); }
    u64 address() const { return pointer_to_phys(bytes); }
    svsm_calling_area& area() const { return *reinterpret_cast<svsm_calling_area*>(bytes); }
    u8* bytes;
  };
};

// Turns the exception into a value for EXPECT_EQ. If the action returns normally, the all-ones
// pair matches no expected termination, so the comparison fails as well.
sev_terminated termination_of(auto&& action) {
  try {
    action();
  } catch (const sev_terminated& t) {
    return t;
  }
  ADD_FAILURE() << "no termination";
  return {~0u, ~0u};
}

TEST_F(GhcbMsr, CpuidRefusesSubleavesOfIndexedLeavesAndDropsOthers) {
  fake_hv().cpuid[7] = {0x11, 0x22, 0x33, 0x44};
  fake_hv().cpuid[2] = {0x55, 0x66, 0x77, 0x88};
  fake_hv().cpuid[0x8000001e] = {1, 2, 3, 4};
  struct row {
    u32 leaf, subleaf;
    int result;
  };
  // Leaves 7, 0x8000001d and 4 give -22 for a non-zero subleaf, because an MSR request has no room
  // for one. Leaf 7 with subleaf 0 passes, and leaves 2 and 0x8000001e pass with the subleaf
  // ignored.
  for (const row& c : {row{7, 1, -22}, row{0x8000001d, 1, -22}, row{4, 2, -22}, row{7, 0, 0},
                       row{2, 5, 0}, row{0x8000001e, 3, 0}}) {
    fake_hv().log.clear();
    // The 0xdead presets show that a refusal leaves the outputs alone.
    cpuid_request r{c.leaf, c.subleaf, 0xdead, 0xdead, 0xdead, 0xdead};
    EXPECT_EQ(c.result, ghcb_msr_cpuid(&r)) << std::hex << c.leaf;
    if (c.result != 0) {
      EXPECT_TRUE(fake_hv().log.empty()) << std::hex << c.leaf;
      EXPECT_EQ(0xdeadu, r.eax);
      continue;
    }
    ASSERT_EQ(4u, fake_hv().log.size());
    // Bits 31-30 select the register and the low 12 bits hold the request code: leaf 7 gives
    // 0x700000004, 0x740000004, 0x780000004 and 0x7c0000004 for EAX to EDX.
    for (u64 i = 0; i < 4; ++i)  // one register per request, leaf in the high half
      EXPECT_EQ(u64{c.leaf} << 32 | i << 30 | 0x004, fake_hv().log[i].request);
  }
  cpuid_request r = request(2, 5);
  ASSERT_EQ(0, ghcb_msr_cpuid(&r));
  EXPECT_EQ((std::vector<u32>{0x55, 0x66, 0x77, 0x88}), (std::vector<u32>{r.eax, r.ebx, r.ecx, r.edx}));
}

TEST_F(GhcbMsr, CpuidAcceptsReservedBitsButNotAnotherResponseCode) {
  // Reserved bits 29-12 set: still a CPUID response.
  fake_hv().respond = [](u64 request) -> std::optional<u64> {
    // Bits 31-30 are copied from the request, so each answer names the register that was asked
    // for.
    return u64{0xabcd} << 32 | 0x3ffff000 | 0x005 | (request & 0xc0000000);
  };
  cpuid_request r = request(0x80000000, 0);
  ASSERT_EQ(0, ghcb_msr_cpuid(&r));
  EXPECT_EQ(0xabcdu, r.ecx);

  // The third answer carries another code: EAX and EBX stay filled.
  fake_hv().respond = [](u64 request) -> std::optional<u64> {
    // Index 2 is ECX. The failure there ends the sequence: ECX keeps its 0 and the log holds three
    // requests, none for EDX.
    const u64 index = (request >> 30) & 3;
    return u64{0x100 + index} << 32 | (index == 2 ? 0x006 : 0x005);
  };
  fake_hv().log.clear();
  cpuid_request bad = request(0x80000000, 0);
  EXPECT_EQ(-5, ghcb_msr_cpuid(&bad));
  EXPECT_EQ(0x100u, bad.eax);
  EXPECT_EQ(0x101u, bad.ebx);
  EXPECT_EQ(0u, bad.ecx);
  EXPECT_EQ(3u, fake_hv().log.size());

  fake_hv().respond = [](u64 request) -> std::optional<u64> {
    // Only CPUID requests get the wrong code; nullopt leaves the termination request to the fake's
    // normal handling, which throws sev_terminated.
    return (request & 0xfff) == 0x004 ? std::optional<u64>{0x006} : std::nullopt;
  };
  EXPECT_EQ((sev_terminated{1, 5}), termination_of([&] { cpuid_via_msr_or_terminate(nullptr, &bad); }));
}

TEST_F(GhcbMsr, TerminationRequestCarriesSetAndCodeAndHaltsWhenResumed) {
  EXPECT_EQ((sev_terminated{1, 9}), termination_of([] { ghcb_msr_terminate(1, 9); }));
  // The code sits in bits 23-16, the set in bits 15-12 and the request code 0x100 below: 9 and 1
  // give 0x00091100.
  EXPECT_EQ(u64{0x0009'1100}, fake_hv().log.back().request);
  // A hypervisor that resumes the guest: the guest halts.
  fake_hv().respond = [](u64) -> std::optional<u64> { return 0; };
  // 0x1f is cut to 0xf and 0x1ff to 0xff, hence 0x00fff100.
  EXPECT_THROW(ghcb_msr_terminate(0x1f, 0x1ff), cpu_halted);  // set and code masked to their fields
  EXPECT_EQ(u64{0x00ff'f100}, fake_hv().log.back().request);
}

TEST_F(GhcbMsr, NegotiationTakesTheHighestCommonVersion) {
  struct row {
    u64 response;
    bool agreed;
    u16 version;
  };
  const auto info = fake_hypervisor::sev_info_response;
  // The arguments are the hypervisor's maximum and minimum. The guest goes no higher than 2, so
  // (5, 2) settles on 2 while (5, 3) has no overlap. The last row flips the response code from
  // 0x001 to 0x003 and keeps valid versions, so the code alone causes the refusal.
  for (const row& c : {row{info(1, 1), true, 1}, row{info(5, 2), true, 2}, row{info(2, 1), true, 2},
                       row{info(5, 3), false, 0}, row{info(0, 0), false, 0},
                       row{info(1, 2), false, 0},  // maximum below minimum
                       row{info(2, 1) ^ 0x001 ^ 0x003, false, 0}}) {
    // Cleared for each row, so a version left by an earlier success cannot hide a write made on
    // failure.
    confidential_data.ghcb_protocol_version = 0;
    fake_hv().respond = [&](u64 request) -> std::optional<u64> {
      EXPECT_EQ(0x002u, request);
      return c.response;
    };
    EXPECT_EQ(c.agreed, negotiate_ghcb_protocol()) << std::hex << c.response;
    EXPECT_EQ(c.version, confidential_data.ghcb_protocol_version) << std::hex << c.response;
  }
}

TEST_F(GhcbMsr, RegistrationNeedsTheFrameEchoed) {
  register_ghcb_gpa(0x12345000);
  EXPECT_EQ((hypervisor_exchange{0x12345012, 0x12345013}), fake_hv().log.back());
  // The fake now echoes frame 0x12346 for a request naming 0x12345.
  fake_hv().registered_frame = 0x12346;
  EXPECT_EQ((sev_terminated{1, 0}), termination_of([] { register_ghcb_gpa(0x12345000); }));
  fake_hv().registered_frame.reset();
  fake_hv().respond = [](u64 request) -> std::optional<u64> {
    if ((request & 0xfff) != 0x012) return std::nullopt;
    return (request & ~0xfffull) | 0x014;  // the frame echoed with another code
  };
  EXPECT_EQ((sev_terminated{1, 0}), termination_of([] { register_ghcb_gpa(0x12345000); }));
}

TEST_F(GhcbMsr, RequireRdrandHaltsWithItsMessage) {
  fake_uart uart{0x3f8};
  attach_loader_serial_console(uart);
  EXPECT_THROW(require_rdrand(), cpu_halted);
  EXPECT_EQ(serial_fatal("RDRAND instruction not supported - no trusted source of randomness available\n"),
            uart.transmitted);
  // Cleared so that features found by the first call cannot decide the second. Leaf 0 then reports
  // 1 as the highest leaf, and bit 30 of leaf 1's ECX announces RDRAND.
  cpu_features = {};
  fake_cpu().set_cpuid(0, {1, 0, 0, 0});
  fake_cpu().set_cpuid(1, {0, 0, 1u << 30, 0});
  EXPECT_TRUE(require_rdrand());
}

// --- SVSM calls and validation -------------------------------------------------

TEST_F(GhcbMsr, PvalidateWithoutSvsmTerminatesOnErrorOrCarry) {
  struct row {
    pvalidate_result answer;
    bool terminates;
  };
  // Carry with a zero return code means PVALIDATE changed nothing, which is as fatal as an error
  // code.
  for (const row& c : {row{{0, false}, false}, row{{0, true}, true}, row{{6, false}, true}}) {
    fake_cpu().pvalidate_log.clear();
    fake_cpu().on_pvalidate = [&](u64, u32, u32) { return c.answer; };
    auto run = [] { validate_page_4k(0x7000, 0x7000, 1, 0, 0); };
    if (c.terminates)
      EXPECT_EQ((sev_terminated{1, 2}), termination_of(run));
    else
      run();
    EXPECT_EQ((std::vector<fake_processor::pvalidate_call>{{0x7000, 0, 1}}), fake_cpu().pvalidate_log);
  }
  EXPECT_EQ(2u, fake_hv().log.size());  // the two termination requests only
}

TEST_F(GhcbMsr, SvsmBusyThreeTimesThenSuccessIsOneValidationInFourCalls) {
  page ca;
  confidential_data.svsm_guest_vmpl = 2;
  // The SVSM request overwrites this MSR, so the old value has to be back after the call.
  fake_cpu().msrs[msr_ghcb] = 0xfeed000;  // a registered GHCB
  fake_cpu().flags = 0x2 | rflags_if;
  int calls = 0;
  // The entry is the page address with its low 12 bits dropped, plus bit 2 to validate: 0x40000123
  // becomes 0x40000004.
  u64 entry = 0x40000000 | 4;
  fake_hv().svsm = [&](vmgexit_registers& r) {
    ++calls;
    EXPECT_EQ(1u, r.rax);
    EXPECT_EQ(ca.address() + 8, r.rcx);
    EXPECT_EQ(1u, ca.area().call_pending_flag);
    EXPECT_EQ(1u, ca.area().pvalidate_request);
    EXPECT_EQ(entry, ca.area().pvalidate_entry);
    EXPECT_FALSE(fake_cpu().flags & rflags_if);
    // Calls 1 to 3 report busy. The handler clears the pending flag each time, so the check above
    // also proves that every retry sets it again.
    r.rax = calls <= 3 ? svsm_result_busy : 0;
    ca.area().call_pending_flag = 0;
  };
  validate_page_4k(0x40000123, 0x40000123, 1, ca.address(), ca.address());
  EXPECT_EQ(4, calls);
  EXPECT_TRUE(fake_cpu().pvalidate_log.empty());
  EXPECT_EQ(0xfeed000u, fake_cpu().msrs[msr_ghcb]);
  for (const auto& e : fake_hv().log) EXPECT_EQ(0x016u, e.request);
  // One disable and one enable: interrupts stay off across all four tries.
  EXPECT_EQ((std::vector<bool>{false, true}), fake_cpu().interrupt_flag_log);

  // Interrupts that were off stay off; rescinding clears the validate bit.
  fake_cpu().flags = 0x2;
  fake_cpu().interrupt_flag_log.clear();
  // The next call counts as the fourth, so it succeeds without a busy answer.
  calls = 3;
  entry = 0x40000000;
  validate_page_4k(0x40000000, 0x40000000, 0, ca.address(), ca.address());
  EXPECT_EQ(0x40000000u, ca.area().pvalidate_entry);
  EXPECT_EQ((std::vector<bool>{false}), fake_cpu().interrupt_flag_log);
}

TEST_F(GhcbMsr, SvsmCallResults) {
  page ca;
  struct row {
    const char* what;
    u64 out_rax;
    bool leave_pending;
    u64 response;
    int result;
  };
  // Busy and incomplete give -11, which a caller may retry; the other failures give -22, including
  // a non-zero high half in an otherwise correct response.
  for (const row& c : {
           row{"success", 0, false, 0x017, 0},
           row{"incomplete", svsm_result_incomplete, false, 0x017, -11},
           row{"busy", svsm_result_busy, false, 0x017, -11},
           row{"other error", 0x80000001, false, 0x017, -22},
           row{"call still pending", 0, true, 0x017, -22},
           row{"wrong response code", 0, false, 0x015, -22},
           row{"hypervisor error", 0, false, u64{1} << 32 | 0x017, -22},
       }) {
    fake_cpu().msrs[msr_ghcb] = 0x5000;
    fake_hv().respond = [&](u64 request) -> std::optional<u64> {
      EXPECT_EQ(0x016u, request);
      if (!c.leave_pending) ca.area().call_pending_flag = 0;
      return c.response;
    };
    // The previous handler is captured by value because this assignment replaces it. It runs first
    // to answer the MSR request; then the output registers are set.
    fake_cpu().on_vmgexit = [&, hv = fake_cpu().on_vmgexit](vmgexit_registers& r) {
      EXPECT_EQ((std::vector<u64>{1, 2, 3, 4, 5}), (std::vector<u64>{r.rax, r.rcx, r.rdx, r.r8, r.r9}));
      hv(r);
      r = {c.out_rax, 6, 7, 8, 9};
    };
    svsm_call_block block{ca.address(), 1, 2, 3, 4, 5, 0, 0, 0, 0, 0};
    EXPECT_EQ(c.result, svsm_call_via_msr(&block)) << c.what;
    // In the still-pending row the fake leaves the flag set, so the 0 must come from
    // svsm_call_via_msr itself.
    EXPECT_EQ(0u, ca.area().call_pending_flag) << c.what;
    // Outputs are copied back on failure too.
    EXPECT_EQ((std::vector<u64>{c.out_rax, 6, 7, 8, 9}),
              (std::vector<u64>{block.out_rax, block.out_rcx, block.out_rdx, block.out_r8, block.out_r9}))
        << c.what;
    EXPECT_EQ(0x5000u, fake_cpu().msrs[msr_ghcb]) << c.what;
    // Restores the plain handler, so the next row does not wrap this row's lambda and its dead
    // references.
    install_fake_hypervisor();
  }
  // A refused SVSM validation terminates.
  confidential_data.svsm_guest_vmpl = 1;
  fake_hv().svsm = [](vmgexit_registers& r) { r.rax = 0x80001003; };
  EXPECT_EQ((sev_terminated{1, 2}),
            termination_of([&] { validate_page_4k(0x9000, 0x9000, 1, ca.address(), ca.address()); }));
}

// The first and the last byte of a validated page are read when the
// processor does not keep validated pages coherent: a page that cannot be
// read shows it.
TEST_F(GhcbMsr, TouchReadsTheValidatedPageOnlyWhenAsked) {
  // PROT_NONE makes any read fault, so surviving a call proves that the page was not touched.
  void* p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, p);
  const u64 address = pointer_to_phys(p);
  confidential_data.touch_validated_pages = 0;
  validate_page_4k(address, address, 1, 0, 0);
  confidential_data.touch_validated_pages = 1;
  validate_page_4k(address, address, 0, 0, 0);  // rescinding reads nothing
  // The death test runs the call in a child process, and the empty pattern accepts whatever it
  // prints.
  EXPECT_DEATH(validate_page_4k(address, address, 1, 0, 0), "");
  munmap(p, 4096);
}

}  // namespace
