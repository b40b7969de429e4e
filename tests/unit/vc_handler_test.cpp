// The second-stage #VC handler against a simulated hypervisor that checks,
// on every GHCB exit, the fields it needs and their valid bits, answers with
// garbage in the upper halves of its registers, and can leave answer valid
// bits out or ask for an exception to be raised.
#include "confidential/vc_handler.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "confidential/confidential_state.h"
#include "confidential/sev_guest.h"
#include "confidential/snp_cpuid.h"
#include "fakes/fake_hypervisor.h"
#include "fakes/state_guard.h"
#include "loader/cpu_features.h"
#include "loader/guest_hooks.h"
#include "loader/loader_state.h"
#include "physical_memory.h"

namespace {

// ORed into the upper half of each register the simulated hypervisor answers with. An EAX of 0x11
// comes back as 0xdeadbeef00000011, so a handler that copied all 64 bits would fail the tests that
// expect 0x11 in the frame.
constexpr u64 garbage_upper = 0xdeadbeef00000000;
constexpr u64 cr4_osxsave = u64{1} << 18;
constexpr u64 rflags_df = u64{1} << 10;

bool valid(const ghcb_page& g, u32 offset) { return ghcb_field_valid(g, offset); }
// A macro because offsetof needs the field's name itself; a function could only be given the
// finished offset.
#define VALID(g, field) valid((g), offsetof(ghcb_page, field))

// What one exit carried to the hypervisor.
struct exit_record {
  // Taken from the page before the answer is written, because request and answer share the same
  // fields. The values are copied whether or not their valid bits were set; for XSS, xss_valid
  // tells whether the handler meant to send it.
  u64 code, info_1, info_2;
  u64 rax, rcx, xcr0, xss;
  bool xss_valid;
  // Stays empty for string input and for the other exits; otherwise it holds count times element
  // size bytes.
  std::vector<u8> out_data;  // string output: the shared buffer's bytes
};

// Plays the hypervisor's side of the GHCB protocol. A test sets the wanted answers first, runs the
// handler, and then reads what was asked from exits. The fixture replaces the whole object in
// SetUp, so neither answers nor records carry over from one case to the next.
struct vc_hypervisor {
  // Keyed by leaf and subleaf, taken from the low halves of RAX and RCX. A pair that is not listed
  // is answered with four zeros.
  std::map<std::pair<u32, u32>, cpuid_result> cpuid;
  u64 tsc = 0x1122334455667788, tsc_aux = 0x42;
  u32 in_data = 0x87654321;  // port input; string input fills i + 1
  // An omitted register still gets its value and lacks only its valid bit. A handler that read the
  // field without looking at the bitmap would therefore carry on, and the test would notice.
  bool omit_rax = false, omit_rbx = false, omit_rcx = false, omit_rdx = false;
  // Written to SW_EXITINFO1 and SW_EXITINFO2 after each exit. Both zero means success; other
  // values ask for an exception or are an answer the handler must refuse.
  u64 answer_info_1 = 0, answer_info_2 = 0;
  std::vector<exit_record> exits;

  // The member pointer stores the value and the offset marks the bitmap, so both arguments must
  // name the same field.
  void set(ghcb_page& g, u64 ghcb_page::*field, u32 offset, u64 value, bool omit) {
    g.*field = value;
    if (!omit) ghcb_mark_valid(g, offset);
  }

  // Works in two halves: it checks and records the request, then clears the bitmap and writes the
  // answer into the same page. The expectations are non-fatal, so a bad request is still recorded
  // and answered.
  void exit(ghcb_page& g) {
    EXPECT_EQ(g.protocol_version, 2);
    EXPECT_EQ(g.ghcb_usage, 0u);
    EXPECT_TRUE(VALID(g, sw_exit_code) && VALID(g, sw_exit_info_1) && VALID(g, sw_exit_info_2));
    exit_record r{g.sw_exit_code, g.sw_exit_info_1, g.sw_exit_info_2, g.rax, g.rcx, g.xcr0, g.xss, VALID(g, xss), {}};
    cpuid_result answer{};
    const bool string = r.info_1 & ioio_string;
    // Element size in bytes from the data-size bits: with neither the 8-bit nor the 16-bit flag
    // set, the access counts as 4 bytes.
    const u64 size = r.info_1 & ioio_data_8 ? 1 : r.info_1 & ioio_data_16 ? 2 : 4;
    switch (r.code) {
      case vc_exit_cpuid:
        EXPECT_TRUE(VALID(g, rax) && VALID(g, rcx) && VALID(g, xcr0));
        if (auto it = cpuid.find({static_cast<u32>(g.rax), static_cast<u32>(g.rcx)}); it != cpuid.end())
          answer = it->second;
        break;
      case vc_exit_ioio:
        if (string) {
          EXPECT_TRUE(VALID(g, sw_scratch));
          EXPECT_EQ(g.sw_scratch, pointer_to_phys(g.shared_buffer));
          // The count is in elements, so it is scaled before it is compared with the buffer. 508
          // doublewords and 2032 single bytes both make 2032 bytes.
          EXPECT_LE(r.info_2 * size, ioio_string_buffer_bytes);
          if (!(r.info_1 & ioio_type_in)) r.out_data.assign(g.shared_buffer, g.shared_buffer + r.info_2 * size);
        } else {
          // RAX must be marked valid for input as well, although it carries no data then; the port
          // test expects 0 in it.
          EXPECT_TRUE(VALID(g, rax));
        }
        break;
      case vc_exit_rdtsc:
      case vc_exit_rdtscp:
        break;
      default:
        ADD_FAILURE() << "exit code " << r.code;
    }
    exits.push_back(r);
    // The answer: only the fields it returns are valid.
    ghcb_clear_valid_bitmap(g);
    switch (r.code) {
      case vc_exit_cpuid:
        set(g, &ghcb_page::rax, offsetof(ghcb_page, rax), garbage_upper | answer.eax, omit_rax);
        set(g, &ghcb_page::rbx, offsetof(ghcb_page, rbx), garbage_upper | answer.ebx, omit_rbx);
        set(g, &ghcb_page::rcx, offsetof(ghcb_page, rcx), garbage_upper | answer.ecx, omit_rcx);
        set(g, &ghcb_page::rdx, offsetof(ghcb_page, rdx), garbage_upper | answer.edx, omit_rdx);
        break;
      case vc_exit_ioio:
        // Byte i becomes i + 1 cut to 8 bits, so byte 255 holds 0. The string test computes its
        // expected bytes with the same cast.
        if (string && (r.info_1 & ioio_type_in))
          for (u64 i = 0; i < r.info_2 * size; ++i) g.shared_buffer[i] = static_cast<u8>(i + 1);
        if (!string && (r.info_1 & ioio_type_in))
          set(g, &ghcb_page::rax, offsetof(ghcb_page, rax), garbage_upper | in_data, omit_rax);
        break;
      // Both time-stamp exits end here. The counter is split as the instructions return it:
      // 0x1122334455667788 gives 0x55667788 in RAX and 0x11223344 in RDX, each under the garbage
      // upper half.
      default:
        set(g, &ghcb_page::rax, offsetof(ghcb_page, rax), garbage_upper | (tsc & 0xffffffff), omit_rax);
        set(g, &ghcb_page::rdx, offsetof(ghcb_page, rdx), garbage_upper | (tsc >> 32), omit_rdx);
        // Only RDTSCP returns RCX. For RDTSC its valid bit stays clear, and the test checks that
        // the guest's RCX is left alone.
        if (r.code == vc_exit_rdtscp)
          set(g, &ghcb_page::rcx, offsetof(ghcb_page, rcx), garbage_upper | tsc_aux, omit_rcx);
    }
    // Overwrites the request's own exit information, which is why the switches above use the copy
    // in the record.
    g.sw_exit_info_1 = answer_info_1;
    g.sw_exit_info_2 = answer_info_2;
  }
};

// The interrupted code: an instruction in a 32-byte buffer, and memory for
// string instructions.
struct guest {
  // Longer than the 15 bytes the handler may fetch at RIP, so a short instruction at the start can
  // be read without leaving the buffer.
  std::array<u8, 32> code{};
  // SetUp assigns a new guest, which may move this storage. Addresses from memory_address must be
  // taken after the last SetUp.
  std::vector<u8> memory = std::vector<u8>(0x4000);
  saved_register_frame frame{};

  u64 code_address() { return pointer_to_phys(code.data()); }
  u64 memory_address(u64 offset) { return pointer_to_phys(memory.data()) + offset; }
  // Overwrites only the leading bytes, so the tail of an earlier, longer instruction stays behind
  // the new one. It also puts RIP back at the start, which a test needs before running a second
  // instruction; the other registers keep their values.
  void load(std::initializer_list<u8> bytes) {
    std::copy(bytes.begin(), bytes.end(), code.begin());
    frame.rip = code_address();
  }
};

class vc_handler : public ::testing::Test {
 protected:
  loader_state_guard loader_reset;
  confidential_state_guard confidential_reset;
  // Also called directly by the table-driven tests at the start of each case, so it has to put
  // back everything a case can change.
  void SetUp() override {
    hv = vc_hypervisor{};
    g = guest{};
    reset_fake_cpu();
    install_fake_hypervisor();
    reset_confidential_state();
    reset_loader_state();
    // SEV and SEV-ES only. The Secure TSC bit is left out because with it the handler refuses both
    // time-stamp instructions.
    memory_encryption_status = sev_status_enabled | sev_status_es;
    confidential_data.ghcb_protocol_version = 2;
    confidential_zeroed.boot_ghcb_address = pointer_to_phys(&boot_ghcb_storage);
    boot_ghcb_storage.ghcb_usage = 0xffffffff;  // must be written as 0
    init_insn_attr_table_ptrs();
    // The callback looks up hv at each exit, so answers a test sets after SetUp take effect.
    fake_hv().on_ghcb_exit = [this](ghcb_page& g) { hv.exit(g); };
    // Leaf 0 reports 7 as the highest leaf, so that the feature leaf set by with_shadow_stacks
    // lies within the reported range.
    fake_cpu().set_cpuid(0, {7, 0, 0, 0});
  }

  // Runs the handler; the termination it requested, if any.
  std::optional<sev_terminated> run(u64 exit_code) {
    // The fakes report a termination request by throwing. Catching it here turns it into a value
    // to compare, and an empty result means that the handler returned normally.
    try {
      vc_emulate_via_ghcb(&g.frame, exit_code);
    } catch (const sev_terminated& t) {
      return t;
    }
    return std::nullopt;
  }

  // Bit 7 of ECX in leaf 7 is the shadow-stack feature. It is read from the processor, not from
  // the simulated hypervisor's own CPUID answers.
  void with_shadow_stacks() { fake_cpu().set_cpuid(7, {0, 0, 1u << 7, 0}); }

  vc_hypervisor hv;
  guest g;
};

// The reason most refusals below must give. The missing answer in the CPUID table test expects a
// different one.
constexpr sev_terminated vc_failure{reason_set_general, reason_general_vc_failure};

TEST_F(vc_handler, cpuid_through_the_hypervisor) {
  struct cpuid_case {
    const char* name;
    u64 rax, rcx;
    bool shadow_stacks, osxsave;
    u32 leaf, subleaf;
    bool xss_sent;
  };
  const cpuid_case cases[] = {
      {"leaf 1, upper halves ignored", 0xffffffff00000001, 0xffffffff00000000, false, false, 1, 0, false},
      {"leaf 0xD/1 with shadow stacks", 0xffffffff0000000d, 0xaaaaaaaa00000001, true, true, 0xd, 1, true},
      {"leaf 0xD/1 without shadow stacks", 0xd, 1, false, true, 0xd, 1, false},
      {"leaf 0xD/0 with shadow stacks", 0xd, 0, true, false, 0xd, 0, false},
      {"leaf 7 with shadow stacks", 7, 0, true, false, 7, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a fresh start the exits of earlier cases would still be in the list and the count of
    // one would fail.
    SetUp();
    if (c.shadow_stacks) with_shadow_stacks();
    if (c.osxsave) {
      // CR4.OSXSAVE decides what goes out as XCR0: the register's value, here 0x207, when it is
      // set, and the constant 1 when it is not.
      fake_cpu().cr4 |= cr4_osxsave;
      fake_cpu().xcrs[0] = 0x207;
    }
    // IA32_XSS. It is set in each case, so what differs between the cases is whether the handler
    // sends it: only for leaf 0xD, subleaf 1, with shadow stacks.
    fake_cpu().msrs[0xda0] = 0x1800;
    hv.cpuid[{c.leaf, c.subleaf}] = {0x11, 0x22, 0x33, 0x44};
    g.load({0x0f, 0xa2});
    g.frame.rax = c.rax;
    g.frame.rcx = c.rcx;
    // All ones beforehand, so a register written only in its low half would keep ones above and
    // fail the comparison.
    g.frame.rbx = g.frame.rdx = ~u64{0};
    ASSERT_EQ(run(vc_exit_cpuid), std::nullopt);
    ASSERT_EQ(hv.exits.size(), 1u);
    const exit_record& e = hv.exits[0];
    EXPECT_EQ(e.rax, c.leaf);
    EXPECT_EQ(e.rcx, c.subleaf);
    EXPECT_EQ(e.xcr0, c.osxsave ? 0x207u : 1u);
    EXPECT_EQ(e.xss_valid, c.xss_sent);
    if (c.xss_sent) { EXPECT_EQ(e.xss, 0x1800u); }
    EXPECT_EQ(g.frame.rax, 0x11u);
    EXPECT_EQ(g.frame.rbx, 0x22u);
    EXPECT_EQ(g.frame.rcx, 0x33u);
    EXPECT_EQ(g.frame.rdx, 0x44u);
    EXPECT_EQ(g.frame.rip, g.code_address() + 2);
  }
}

TEST_F(vc_handler, cpuid_answer_lacking_a_register_terminates) {
  struct missing {
    const char* name;
    bool vc_hypervisor::*omit;
  };
  const missing cases[] = {
      {"RAX", &vc_hypervisor::omit_rax},
      {"RBX", &vc_hypervisor::omit_rbx},
      {"RCX", &vc_hypervisor::omit_rcx},
      {"RDX", &vc_hypervisor::omit_rdx},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    hv.cpuid[{1, 0}] = {0x11, 0x22, 0x33, 0x44};
    // The table's member pointer picks which of the four valid bits is left out.
    hv.*c.omit = true;
    g.load({0x0f, 0xa2});
    g.frame.rax = 1;
    g.frame.rbx = g.frame.rcx = g.frame.rdx = ~u64{0};
    EXPECT_EQ(run(vc_exit_cpuid), vc_failure);
    EXPECT_EQ(hv.exits.size(), 1u);
    // RIP still points at the instruction: the handler must not step over a CPUID whose answer it
    // rejects.
    EXPECT_EQ(g.frame.rip, g.code_address());
  }
}

TEST_F(vc_handler, cpuid_feature_query_and_xss_read_come_before_the_fields) {
  with_shadow_stacks();
  int checks = 0;
  // Under SEV-ES a CPUID run by the handler can itself raise #VC, which needs a GHCB too. The
  // lambda therefore checks, at the moment of each such instruction, that the page has been
  // cleared and no field of the new request written yet.
  auto untouched = [&] {
    ++checks;
    const ghcb_page& page = boot_ghcb_storage;
    for (u8 b : page.valid_bitmap) EXPECT_EQ(b, 0);
    EXPECT_EQ(page.sw_exit_code, 0u);
    EXPECT_EQ(page.rax, 0u);
  };
  fake_cpu().on_cpuid = [&](u32, u32) { untouched(); };
  fake_cpu().on_read_msr = [&](u32 msr) {
    if (msr == 0xda0) untouched();
  };
  fake_cpu().msrs[0xda0] = 0x1800;
  boot_ghcb_storage.sw_exit_code = 0x1234;  // a previous exit's code: cleared first
  ghcb_mark_valid(boot_ghcb_storage, offsetof(ghcb_page, rbx));
  g.load({0x0f, 0xa2});
  g.frame.rax = 0xd;
  g.frame.rcx = 1;
  ASSERT_EQ(run(vc_exit_cpuid), std::nullopt);
  EXPECT_GE(checks, 2);  // the probe's CPUIDs and the XSS read
  ASSERT_EQ(hv.exits.size(), 1u);
  EXPECT_TRUE(hv.exits[0].xss_valid);
}

TEST_F(vc_handler, cpuid_from_the_table) {
  // With this table filled in, the first query below is answered without any exit to the
  // hypervisor.
  snp_leaf_table_copy.entry_count = 2;
  snp_leaf_table_copy.entries[0] = {0x80000000, 0, 0, 0, 0x80000008, 0x68747541, 0x444d4163, 0x69746e65, 0};
  // Leaf 1 is merged from two sources. The table gives 0x00000800 for EBX and the hypervisor
  // 0x05000000, and the guest must see 0x05000800: the top byte from the hypervisor, the rest from
  // the table.
  snp_leaf_table_copy.entries[1] = {1, 0, 0, 0, 0x00a00f11, 0x00000800, 0, 0x178bfbff, 0};
  confidential_data.cpuid_std_max_leaf = 1;
  confidential_data.cpuid_ext_max_leaf = 0x80000008;
  hv.cpuid[{1, 0}] = {0, 0x05000000, 0, 0x200};  // the APIC ID and bit come from the hypervisor

  g.load({0x0f, 0xa2});
  g.frame.rax = 0xffffffff80000000;
  g.frame.rbx = g.frame.rcx = g.frame.rdx = ~u64{0};
  ASSERT_EQ(run(vc_exit_cpuid), std::nullopt);
  EXPECT_TRUE(hv.exits.empty());
  EXPECT_EQ(g.frame.rax, 0x80000008u);
  EXPECT_EQ(g.frame.rbx, 0x68747541u);
  EXPECT_EQ(g.frame.rcx, 0x444d4163u);
  EXPECT_EQ(g.frame.rdx, 0x69746e65u);

  g.load({0x0f, 0xa2});
  g.frame.rax = 1;
  g.frame.rcx = 0xffffffff00000000;
  g.frame.rbx = g.frame.rdx = ~u64{0};
  ASSERT_EQ(run(vc_exit_cpuid), std::nullopt);
  ASSERT_EQ(hv.exits.size(), 1u);
  EXPECT_EQ(hv.exits[0].rax, 1u);
  EXPECT_FALSE(hv.exits[0].xss_valid);
  EXPECT_EQ(g.frame.rbx, 0x05000800u);
  EXPECT_EQ(g.frame.rdx, 0x178bfbffu);

  // A missing answer inside the table's callback terminates (1, 5).
  hv.omit_rbx = true;
  // The previous run moved RIP past the instruction, so it has to be loaded again.
  g.load({0x0f, 0xa2});
  g.frame.rax = 1;
  EXPECT_EQ(run(vc_exit_cpuid), (sev_terminated{reason_set_boot, reason_cpuid_hypervisor}));
}

TEST_F(vc_handler, port_input_and_output) {
  struct port_case {
    const char* name;
    std::initializer_list<u8> code;
    u64 info;  // expected SW_EXITINFO1
    u64 rax_sent;
    u64 rax_after;
  };
  constexpr u64 rax = 0x1122334455667788;
  // The port number sits above the flag bits in SW_EXITINFO1; the flags come from the
  // instruction's direction, operand size and address size.
  constexpr u64 dx_port = u64{0x3f8} << ioio_port_shift, imm_port = u64{0x80} << ioio_port_shift;
  constexpr u64 in8 = ioio_type_in | ioio_data_8 | ioio_address_64, out8 = ioio_data_8 | ioio_address_64;
  constexpr u64 in16 = ioio_type_in | ioio_data_16 | ioio_address_64, out16 = ioio_data_16 | ioio_address_64;
  constexpr u64 in32 = ioio_type_in | ioio_data_32 | ioio_address_64, out32 = ioio_data_32 | ioio_address_64;
  const port_case cases[] = {
      {"in al, imm8", {0xe4, 0x80}, in8 | imm_port, 0, 0x1122334455667721},
      {"in ax, imm8", {0x66, 0xe5, 0x80}, in16 | imm_port, 0, 0x1122334455664321},
      {"in eax, imm8", {0xe5, 0x80}, in32 | imm_port, 0, 0x87654321},
      {"out imm8, al", {0xe6, 0x80}, out8 | imm_port, 0x88, rax},
      {"out imm8, ax", {0x66, 0xe7, 0x80}, out16 | imm_port, 0x7788, rax},
      {"out imm8, eax", {0xe7, 0x80}, out32 | imm_port, 0x55667788, rax},
      {"in al, dx", {0xec}, in8 | dx_port, 0, 0x1122334455667721},
      {"in ax, dx", {0x66, 0xed}, in16 | dx_port, 0, 0x1122334455664321},
      {"in eax, dx", {0xed}, in32 | dx_port, 0, 0x87654321},
      {"out dx, al", {0xee}, out8 | dx_port, 0x88, rax},
      {"out dx, ax", {0x66, 0xef}, out16 | dx_port, 0x7788, rax},
      {"out dx, eax", {0xef}, out32 | dx_port, 0x55667788, rax},
      {"repeat prefix passed on", {0xf3, 0xee}, out8 | dx_port | ioio_repeat, 0x88, rax},
  };
  // The expected results follow x86 register rules. With 0x87654321 coming in, AL takes only 0x21
  // and AX only 0x4321, leaving the rest of RAX as it was, while a write to EAX clears the upper
  // half.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    g.load(c.code);
    g.frame.rax = rax;
    // Only DX names the port, so the ones in the upper half must not reach the exit information.
    g.frame.rdx = 0xffffffff000003f8;
    // Must survive even the case with a repeat prefix: on a non-string instruction the prefix is
    // passed on but nothing is counted.
    g.frame.rcx = 7;
    ASSERT_EQ(run(vc_exit_ioio), std::nullopt);
    ASSERT_EQ(hv.exits.size(), 1u);
    EXPECT_EQ(hv.exits[0].info_1, c.info);
    EXPECT_EQ(hv.exits[0].info_2, 0u);
    // Output sends no more than the operand: 0x88, 0x7788 or 0x55667788 of the same RAX. Input
    // sends 0, so guest register contents do not leave with it.
    EXPECT_EQ(hv.exits[0].rax, c.rax_sent);
    EXPECT_EQ(g.frame.rax, c.rax_after);
    EXPECT_EQ(g.frame.rcx, 7u);
    EXPECT_EQ(g.frame.rip, g.code_address() + c.code.size());
  }
  // Input whose answer has no valid RAX terminates.
  SetUp();
  hv.omit_rax = true;
  g.load({0xec});
  EXPECT_EQ(run(vc_exit_ioio), vc_failure);
}

// The handler makes one exit per run. For a repeated instruction with elements left it updates RCX
// and the index register but leaves RIP in place, so that the processor runs the instruction again
// for the next portion.
TEST_F(vc_handler, string_port_instructions) {
  struct string_case {
    const char* name;
    std::initializer_list<u8> code;
    // Counts only with a repeat prefix. The cases with 9 and 0 move a single element and keep RCX
    // unchanged.
    u64 rcx;
    bool df;
    // One exit carries at most 2032 bytes here: 5000 bytes go as 2032, 2032 and 936, and 600
    // doublewords as 508 and 92.
    std::vector<u64> counts;  // elements per exit
    u64 info;                 // without the port
    u32 size;
  };
  constexpr u64 a64 = ioio_address_64;
  const string_case cases[] = {
      {"outsb", {0x6e}, 9, false, {1}, ioio_string | ioio_segment_ds | ioio_data_8 | a64, 1},
      {"outsd with DF", {0x6f}, 0, true, {1}, ioio_string | ioio_segment_ds | ioio_data_32 | a64, 4},
      {"insw", {0x66, 0x6d}, 3, false, {1}, ioio_type_in | ioio_string | ioio_data_16 | a64, 2},
      {"outsb with 67", {0x67, 0x6e}, 1, false, {1}, ioio_string | ioio_segment_ds | ioio_data_8 | ioio_address_32, 1},
      {"rep outsb 5000", {0xf3, 0x6e}, 5000, false, {2032, 2032, 936},
       ioio_string | ioio_repeat | ioio_segment_ds | ioio_data_8 | a64, 1},
      {"rep insd 600", {0xf3, 0x6d}, 600, false, {508, 92}, ioio_type_in | ioio_string | ioio_repeat | ioio_data_32 | a64, 4},
      {"rep insw with DF", {0xf3, 0x66, 0x6d}, 3, true, {3}, ioio_type_in | ioio_string | ioio_repeat | ioio_data_16 | a64, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    g.load(c.code);
    // A pattern that differs between neighbouring bytes, so data taken from a shifted address
    // would not match.
    for (size_t i = 0; i < g.memory.size(); ++i) g.memory[i] = static_cast<u8>(i * 7);
    // With DF set the elements run downwards, so the start needs room below it instead of above.
    const u64 origin = c.df ? 0x3000 : 0x100;
    const bool input = c.info & ioio_type_in;
    // Both index registers start at the same place. The one the instruction does not use is then
    // checked to have stayed there.
    g.frame.rsi = g.frame.rdi = g.memory_address(origin);
    g.frame.rcx = c.rcx;
    g.frame.rdx = 0x3f8;
    g.frame.rflags = c.df ? rflags_df : 0;
    const bool repeat = c.info & ioio_repeat;
    u64 moved = 0;
    // The instruction is not loaded again between runs, just as it is not when the processor
    // returns to an unchanged RIP.
    for (size_t exit = 0; exit < c.counts.size(); ++exit) {
      ASSERT_EQ(run(vc_exit_ioio), std::nullopt);
      ASSERT_EQ(hv.exits.size(), exit + 1);
      const exit_record& e = hv.exits[exit];
      EXPECT_EQ(e.info_1, c.info | u64{0x3f8} << ioio_port_shift);
      EXPECT_EQ(e.info_2, c.counts[exit]);
      moved += c.counts[exit];
      const bool last = exit + 1 == c.counts.size();
      EXPECT_EQ(g.frame.rip, g.code_address() + (last ? c.code.size() : 0));
      EXPECT_EQ(g.frame.rcx, repeat ? c.rcx - moved : c.rcx);
      const u64 index = c.df ? g.memory_address(origin) - moved * c.size : g.memory_address(origin) + moved * c.size;
      EXPECT_EQ(input ? g.frame.rdi : g.frame.rsi, index);
      EXPECT_EQ(input ? g.frame.rsi : g.frame.rdi, g.memory_address(origin));
      // Element i of this exit lies at the index register as it was, plus
      // or minus i elements; the shared buffer holds them in order.
      const u64 first = moved - c.counts[exit];
      for (u64 i = 0; i < c.counts[exit]; ++i)
        for (u32 b = 0; b < c.size; ++b) {
          const u64 element = first + i;
          // DF reverses the order of the elements, not the bytes within one. For the second 16-bit
          // element from 0x3000 the bytes lie at 0x2ffe and 0x2fff.
          const u64 at = c.df ? origin - element * c.size + b : origin + element * c.size + b;
          // Counts from i, not from the element's overall number, because the shared buffer starts
          // afresh with each exit.
          const u8 buffer_byte = static_cast<u8>(i * c.size + b + 1);
          if (input) {
            ASSERT_EQ(g.memory[at], buffer_byte) << i;
          } else {
            ASSERT_EQ(e.out_data[i * c.size + b], static_cast<u8>(at * 7)) << i;
          }
        }
    }
  }
}

TEST_F(vc_handler, time_stamp_counter) {
  g.load({0x0f, 0x31});
  // All ones show that RAX and RDX are written in full, and let RCX prove that RDTSC does not
  // touch it.
  g.frame.rax = g.frame.rdx = g.frame.rcx = ~u64{0};
  ASSERT_EQ(run(vc_exit_rdtsc), std::nullopt);
  EXPECT_EQ(g.frame.rax, 0x55667788u);
  EXPECT_EQ(g.frame.rdx, 0x11223344u);
  EXPECT_EQ(g.frame.rcx, ~u64{0});
  EXPECT_EQ(g.frame.rip, g.code_address() + 2);

  g.load({0x0f, 0x01, 0xf9});
  ASSERT_EQ(run(vc_exit_rdtscp), std::nullopt);
  EXPECT_EQ(g.frame.rcx, 0x42u);
  EXPECT_EQ(g.frame.rip, g.code_address() + 3);
  EXPECT_EQ(hv.exits.back().code, vc_exit_rdtscp);

  hv.omit_rcx = true;
  g.load({0x0f, 0x01, 0xf9});
  EXPECT_EQ(run(vc_exit_rdtscp), vc_failure);

  // Under Secure TSC the hypervisor's counter is not to be trusted.
  hv.omit_rcx = false;
  memory_encryption_status |= sev_status_secure_tsc;
  // The count is compared after both refusals, which shows that the handler gives up before asking
  // the hypervisor.
  const size_t exits = hv.exits.size();
  g.load({0x0f, 0x31});
  EXPECT_EQ(run(vc_exit_rdtsc), vc_failure);
  g.load({0x0f, 0x01, 0xf9});
  EXPECT_EQ(run(vc_exit_rdtscp), vc_failure);
  EXPECT_EQ(hv.exits.size(), exits);
}

TEST_F(vc_handler, refusals_terminate) {
  struct refusal {
    const char* name;
    std::initializer_list<u8> code;
    u64 exit_code;
    u64 answer_info_1 = 0, answer_info_2 = 0;
  };
  // The first group pairs an exit code with an instruction that cannot have caused it, or that
  // cannot be handled or decoded. The second sends a proper OUT and lets the hypervisor's answer
  // be the reason for refusal, including well-formed requests for an exception.
  const refusal cases[] = {
      {"CPUID exit on RDTSC", {0x0f, 0x31}, vc_exit_cpuid},
      {"RDTSC exit on CPUID", {0x0f, 0xa2}, vc_exit_rdtsc},
      {"RDTSCP exit on another 0F 01 member", {0x0f, 0x01, 0xd0}, vc_exit_rdtscp},
      {"IOIO exit on a NOP", {0x90}, vc_exit_ioio},
      {"unsupported exit code", {0x0f, 0x30}, 0x7c},
      {"undecodable instruction", {0xc5, 0xf8, 0x80, 0, 0, 0, 0}, vc_exit_cpuid},
      {"#GP asked for", {0xee}, vc_exit_ioio, 1, 0x80000b0d | u64{0x12} << 32},
      {"#UD asked for", {0xee}, vc_exit_ioio, 1, 0x80000306},
      {"event of another vector", {0xee}, vc_exit_ioio, 1, 0x8000030e},
      {"other exit information", {0xee}, vc_exit_ioio, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    g.load(c.code);
    hv.answer_info_1 = c.answer_info_1;
    hv.answer_info_2 = c.answer_info_2;
    EXPECT_EQ(run(c.exit_code), vc_failure);
    EXPECT_EQ(g.frame.rip, g.code_address());
  }
}

// The exit code alone must settle this case, before the handler touches the code.
TEST_F(vc_handler, exception_intercept_terminates_before_decoding) {
  // One byte of code: reading the 15 bytes at RIP would overrun it (ASan).
  u8* code = new u8[1]{0x90};
  g.frame.rip = pointer_to_phys(code);
  EXPECT_EQ(run(0x41), vc_failure);
  delete[] code;
  EXPECT_TRUE(hv.exits.empty());
}

TEST(ghcb_check_result, reads_the_answer) {
  struct answer {
    u64 info_1, info_2;
    int result;
    u64 vector, error_code;
  };
  // In SW_EXITINFO2 the low byte is the vector, bits 8 to 10 the event type, bit 11 says that an
  // error code follows in the upper half, and bit 31 marks the event valid. 0x80000b0d thus reads
  // as vector 13, type 3, with an error code. Vector 14 in the same form is refused.
  const answer answers[] = {
      {0, 0, vc_result_done, 0, 0},
      {0xffffffff00000000, 0, vc_result_done, 0, 0},  // only the low half counts
      {1, 0x80000b0d | u64{0x12} << 32, vc_result_exception, 13, 0x12},
      {1, 0x8000030d | u64{0x12} << 32, vc_result_exception, 13, 0},  // no error code bit
      {1, 0x80000306, vc_result_exception, 6, 0},
      {1, 0x00000306, vc_result_bad_response, 0, 0},  // event not valid
      {1, 0x80000206, vc_result_bad_response, 0, 0},  // not a hardware exception
      {1, 0x8000030e, vc_result_bad_response, 0, 0},
      {3, 0, vc_result_bad_response, 0, 0},
  };
  for (const auto& a : answers) {
    ghcb_page page{};
    page.sw_exit_info_1 = a.info_1;
    page.sw_exit_info_2 = a.info_2;
    // Starts at zero, so the bad responses also show that no vector or error code is left behind.
    vc_exit_context context{};
    EXPECT_EQ(ghcb_check_result(&page, &context), a.result) << a.info_2;
    EXPECT_EQ(context.exception_vector, a.vector);
    EXPECT_EQ(context.exception_error_code, a.error_code);
  }
}

TEST_F(vc_handler, decode_at_rip_reports_the_instruction) {
  g.load({0xf3, 0x66, 0x6d});
  vc_exit_context context{};
  context.frame = &g.frame;
  ASSERT_EQ(vc_decode_at_rip(&context), vc_result_done);
  // Both prefixes count towards the length, and the 0x66 prefix is what makes the operand size 2.
  EXPECT_EQ(context.instruction.length, 3);
  EXPECT_EQ(context.instruction.operand_size, 2);
  EXPECT_EQ(part_byte(context.instruction.opcode_bytes, 0), 0x6d);
  g.load({0x0f, 0x38, 0xf2, 0xc0});  // valid only with VEX
  EXPECT_EQ(vc_decode_at_rip(&context), vc_result_undecodable);
}

}  // namespace
