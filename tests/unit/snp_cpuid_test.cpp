// CPUID answered from the SEV-SNP CPUID table, the first-stage #VC handler,
// and the 64-bit encryption-bit check.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "confidential/confidential_state.h"
#include "confidential/encryption_bit.h"
#include "confidential/sev_guest.h"
#include "confidential/snp_cpuid.h"
#include "fakes/fake_hypervisor.h"
#include "fakes/state_guard.h"
#include "loader/exception_tables.h"
#include "loader/guest_hooks.h"
#include "physical_memory.h"

namespace {

// The tests put these bits into fake_cpu().cr4 themselves: the first two steer the OSXSAVE and
// OSPKE fix-ups, the last one must vanish while the encryption check switches tables.
constexpr u64 cr4_osxsave = u64{1} << 18;
constexpr u64 cr4_pke = u64{1} << 22;
constexpr u64 cr4_pge = u64{1} << 7;

// Takes the registers before the XCR0 and XSS inputs, while the aggregate wants the inputs first.
// The defaults of 1 and 0 matter for leaf 0xD, where an entry is matched on those inputs as well.
snp_leaf_entry entry(u32 leaf, u32 subleaf, u32 eax, u32 ebx = 0, u32 ecx = 0, u32 edx = 0, u64 xcr0 = 1,
                     u64 xss = 0) {
  return {leaf, subleaf, xcr0, xss, eax, ebx, ecx, edx, 0};
}

// Equality over the four registers lets one EXPECT_EQ compare a whole CPUID result.
struct answer {
  u32 eax, ebx, ecx, edx;
  bool operator==(const answer&) const = default;
};
answer of(const cpuid_request& r) { return {r.eax, r.ebx, r.ecx, r.edx}; }

// The hypervisor's answer to every fix-up query; each query as received.
struct recording_callback {
  // A distinct repeated byte per register shows where a merged byte came from: 0xb2 in a result is
  // the hypervisor's EBX. EDX breaks its pattern with 0xd6, because 0xd4 would leave bit 9 clear.
  answer hypervisor{0xa1a1a1a1, 0xb2b2b2b2, 0xc3c3c3c3, 0xd4d4d6d4};  // EDX bit 9: APIC
  std::vector<cpuid_request> queries;
  static int call(void* context, cpuid_request* r) {
    auto* self = static_cast<recording_callback*>(context);
    // Recorded before the registers are overwritten, so a test can still see what the lookup
    // passed in.
    self->queries.push_back(*r);
    r->eax = self->hypervisor.eax;
    r->ebx = self->hypervisor.ebx;
    r->ecx = self->hypervisor.ecx;
    r->edx = self->hypervisor.edx;
    return 0;
  }
};

class SnpCpuid : public ::testing::Test {
 protected:
  confidential_state_guard confidential_reset;
  void SetUp() override {
    reset_fake_cpu();
    install_fake_hypervisor();
  }
  void TearDown() override { reset_fake_cpu(); }
  // Replaces the whole table, so nothing from an earlier call in the same test can answer. The
  // list must fit the entries array, as std::copy does not check. Leaves above the three maxima
  // are answered with zeros, so a test of a missing entry has to stay within them.
  void table(std::vector<snp_leaf_entry> entries, u32 std_max = 0x10, u32 hyp_max = 0x40000001,
             u32 ext_max = 0x80000021) {
    std::memset(&snp_leaf_table_copy, 0, sizeof(snp_leaf_table_copy));
    snp_leaf_table_copy.entry_count = static_cast<u32>(entries.size());
    std::copy(entries.begin(), entries.end(), snp_leaf_table_copy.entries);
    confidential_data.cpuid_std_max_leaf = std_max;
    confidential_data.cpuid_hyp_max_leaf = hyp_max;
    confidential_data.cpuid_ext_max_leaf = ext_max;
  }
  // Seeds the four registers with 0xeeee, so an answer of zeros can be told from registers left
  // alone.
  int lookup(u32 leaf, u32 subleaf, cpuid_request* r) {
    *r = {leaf, subleaf, 0xeeee, 0xeeee, 0xeeee, 0xeeee};
    return cpuid_table_lookup(recording_callback::call, &callback, r);
  }
  recording_callback callback;
};

TEST_F(SnpCpuid, NoTableLeavesTheRequestForTheHypervisor) {
  cpuid_request r;
  EXPECT_EQ(-95, lookup(1, 0, &r));
  EXPECT_EQ((answer{0xeeee, 0xeeee, 0xeeee, 0xeeee}), of(r));
  EXPECT_TRUE(callback.queries.empty());
}

TEST_F(SnpCpuid, EntriesAndRangesWithoutFixUps) {
  // The order of entries is part of the test. Leaf 2 has subleaf 5 first, so a request for subleaf
  // 9 must give 0x21 and not 0x22. Leaf 0xD subleaf 0 has two entries with inputs that must be
  // passed over before the one with XCR0 input 3.
  table({
      entry(0x2, 5, 0x21),  // leaf 2 ignores its subleaf
      entry(0x2, 0, 0x22),
      entry(0x4, 0, 0x40), entry(0x4, 1, 0x41),
      entry(0xd, 2, 0x100, 0x240), entry(0xd, 0, 0xd7, 0, 0, 0, 7), entry(0xd, 0, 0xd5, 0, 0, 0, 1, 1),
      entry(0xd, 0, 0xd3, 0, 0, 0, 3),
      entry(0x8000001d, 1, 0x1d1),
      entry(0x40000001, 0, 0x4001),
  });
  struct row {
    u32 leaf, subleaf;
    answer expected;
  };
  // The leaf 0xD subleaf 0 row expects EBX 0x240 although its entry holds 0: the size is computed,
  // here 512 bytes of legacy area plus the 64-byte header.
  for (const row& c : {
           row{0x2, 9, {0x21, 0, 0, 0}},         // the first entry for the leaf answers
           row{0x4, 1, {0x41, 0, 0, 0}},         // subleaf-indexed
           row{0x4, 3, {0, 0, 0, 0}},            // no entry, within the standard range: zeros
           row{0xd, 2, {0x100, 0x240, 0, 0}},
           row{0xd, 0, {0xd3, 0x240, 0, 0}},     // XCR0 input 3 passes, 7 and an XSS input do not
           row{0x8000001d, 1, {0x1d1, 0, 0, 0}},
           row{0x8000001d, 2, {0, 0, 0, 0}},
           row{0x11, 0, {0, 0, 0, 0}},           // above the standard maximum
           row{0x40000001, 0, {0x4001, 0, 0, 0}},
           row{0x40000002, 0, {0, 0, 0, 0}},     // above the hypervisor maximum
           row{0x80000030, 0, {0, 0, 0, 0}},     // above the extended maximum
       }) {
    cpuid_request r;
    EXPECT_EQ(0, lookup(c.leaf, c.subleaf, &r)) << std::hex << c.leaf;
    EXPECT_EQ(c.expected, of(r)) << std::hex << c.leaf << " " << c.subleaf;
  }
  // Zeros for a missing or out-of-range leaf are also decided locally, without a query.
  EXPECT_TRUE(callback.queries.empty());
}

TEST_F(SnpCpuid, FixUpsTakePerProcessorValuesFromTheHypervisorAndControlBitsFromCr4) {
  // Table values are chosen to disagree with the expected results. Leaf 1 has bit 27 set in ECX
  // and bit 9 clear in EDX, so the first must be cleared when CR4 lacks OSXSAVE and the second
  // must come from the hypervisor. The entry for leaf 1 subleaf 1 is a decoy, as that leaf ignores
  // its subleaf.
  table({
      entry(0x1, 0, 0x000a0f10, 0x00ff0800, 0x00f8320b | 1u << 27, 0x178bfbff & ~(1u << 9)),
      entry(0x1, 1, 0x111),
      entry(0x7, 0, 0, 0, 0x10 | 0x1, 0),
      entry(0xb, 1, 0xb0, 0xb1, 0xb2, 0xb3),
      entry(0x8000001e, 0, 0x1e0, 0x1e1e1e1e, 0x2e2e2e2e, 0x3e),
  });
  struct row {
    u32 leaf, subleaf;
    u64 cr4;
    answer expected;
    std::optional<u32> query_subleaf;  // the fix-up query, if any
  };
  // Leaf 1 takes the top byte of EBX from the hypervisor: 0x00ff0800 with 0xb2b2b2b2 gives
  // 0xb2ff0800. Leaf 0xB takes the whole of EDX. Leaf 0x8000001e takes EAX whole but just the low
  // byte of EBX and ECX, so 0x1e1e1e1e becomes 0x1e1e1eb2. Leaf 7 depends on CR4 alone and sends
  // no query.
  for (const row& c : {
           row{0x1, 0, 0, {0x000a0f10, 0xb2ff0800, 0x00f8320b, 0x178bfbff}, 0},  // OSXSAVE off
           row{0x1, 3, cr4_osxsave, {0x000a0f10, 0xb2ff0800, 0x00f8320b | 1u << 27, 0x178bfbff}, 3},
           row{0x7, 0, 0, {0, 0, 0x1, 0}, std::nullopt},                   // OSPKE cleared
           row{0x7, 0, cr4_pke, {0, 0, 0x11, 0}, std::nullopt},
           row{0xb, 1, 0, {0xb0, 0xb1, 0xb2, 0xd4d4d6d4}, 0},               // asked with subleaf 0
           row{0x8000001e, 0, 0, {0xa1a1a1a1, 0x1e1e1eb2, 0x2e2e2ec3, 0x3e}, 0},
       }) {
    fake_cpu().cr4 = c.cr4;
    callback.queries.clear();
    cpuid_request r;
    ASSERT_EQ(0, lookup(c.leaf, c.subleaf, &r));
    EXPECT_EQ(c.expected, of(r)) << std::hex << c.leaf << " cr4 " << c.cr4;
    // Has to be an ASSERT, because queries[0] is read below.
    ASSERT_EQ(c.query_subleaf ? 1u : 0u, callback.queries.size()) << std::hex << c.leaf;
    if (!c.query_subleaf) continue;
    EXPECT_EQ(c.leaf, callback.queries[0].leaf);
    EXPECT_EQ(*c.query_subleaf, callback.queries[0].subleaf);
  }

  // Without an entry, a leaf in range is fixed up from zeros.
  table({entry(0x0, 0, 0x10)});
  callback.queries.clear();
  cpuid_request r;
  ASSERT_EQ(0, lookup(0x8000001e, 0, &r));
  EXPECT_EQ((answer{0xa1a1a1a1, 0xb2, 0xc3, 0}), of(r));
  ASSERT_EQ(1u, callback.queries.size());
  // The query carries the zeros of the missing entry and not the 0xeeee of the request, so the
  // registers are cleared before the hypervisor is asked.
  EXPECT_EQ((answer{0, 0, 0, 0}), of(callback.queries[0]));
}

// XSAVE area sizes for leaf 0xD subleaves 0 (standard) and 1 (compacted).
TEST_F(SnpCpuid, XsaveAreaSize) {
  struct row {
    const char* what;
    u32 subleaf, subleaf1_eax;
    u64 cr4, xcr0, xss;
    std::vector<snp_leaf_entry> components;
    int result;
    u32 ebx;
  };
  // Component 2 is 0x100 bytes at offset 0x240 and component 8 is 0x80 bytes. The second entry for
  // component 2 must not count; taking it too would change the sizes.
  const std::vector<snp_leaf_entry> avx_pt = {entry(0xd, 2, 0x100, 0x240), entry(0xd, 8, 0x80, 0),
                                              entry(0xd, 2, 0x999, 0x999)};
  // The standard size is the furthest end of an enabled component, 0x240 + 0x100 = 0x340; the
  // compacted size adds the component sizes to 0x240. Components 0 and 1 lie inside that base and
  // need no entry. XSS counts only with XSAVES (EAX bit 3): the XSAVEC row sets XSS bit 9, which
  // has no entry, and still succeeds. With OSXSAVE off, XCR0 is not taken into account and the
  // base remains.
  const row rows[] = {
           {"standard", 0, 0, cr4_osxsave, 0x7, 0, avx_pt, 0, 0x340},
           {"compacted with XSAVES adds supervisor state", 1, 0xf, cr4_osxsave, 0x7, 1 << 8, avx_pt, 0,
            0x240 + 0x100 + 0x80},
           {"compacted with XSAVEC only", 1, 0x2, cr4_osxsave, 0x7, 1 << 9, avx_pt, 0, 0x340},
           {"neither XSAVES nor XSAVEC", 1, 0x1, cr4_osxsave, 0x7, 0, avx_pt, -22, 0},
           {"OSXSAVE off", 1, 0x2, 0, 0x7, 0, avx_pt, 0, 0x240},
           {"enabled component without an entry", 0, 0, cr4_osxsave, 0x207, 0, avx_pt, -22, 0},
           {"component 62, standard", 0, 0, cr4_osxsave, u64{1} << 62 | 0x7,
            0, {entry(0xd, 2, 0x100, 0x240), entry(0xd, 62, 0x40, 0x1000)}, 0, 0x1040},
           {"component 33, compacted", 1, 0xf, cr4_osxsave, 0x7, u64{1} << 33,
            {entry(0xd, 2, 0x100, 0x240), entry(0xd, 33, 0x20, 0), entry(0xd, 1, 0, 0, 0, 0, 1)}, 0, 0x360},
           // Bit 33 must not pass for bit 1 (its low alias), nor bit 34 for bit 2.
           {"component 34 without an entry", 0, 0, cr4_osxsave, u64{1} << 34 | 0x7, 0,
            {entry(0xd, 2, 0x100, 0x240)}, -22, 0},
  };
  for (const row& c : rows) {
    // The size depends on the processor's live state, so CR4, XCR0 and the XSS register (MSR
    // 0xda0) are set before the lookup.
    fake_cpu().cr4 = c.cr4;
    fake_cpu().xcrs[0] = c.xcr0;
    fake_cpu().msrs[0xda0] = c.xss;
    // The EBX values 0x1111 and 0x3333 are there to be replaced by the computed size. EAX of
    // subleaf 1 tells the computation whether XSAVEC or XSAVES exists.
    std::vector<snp_leaf_entry> entries = {entry(0xd, 0, 0x7, 0x1111, 0x2222, 0, 3),
                                           entry(0xd, 1, c.subleaf1_eax, 0x3333, 0, 0, 1)};
    entries.insert(entries.end(), c.components.begin(), c.components.end());
    table(entries);
    cpuid_request r;
    EXPECT_EQ(c.result, lookup(0xd, c.subleaf, &r)) << c.what;
    // After an error EBX carries no meaning, so the 0 in those rows is a filler.
    if (c.result == 0) {
      EXPECT_EQ(c.ebx, r.ebx) << c.what;
    }
  }
}

// --- The first-stage #VC handler ------------------------------------------------

class EarlyVc : public SnpCpuid {
 protected:
  // The upper halves start as all ones: the handler must take leaf and subleaf from the low 32
  // bits and overwrite the full 64 bits with its answer. RIP points at real opcode bytes, which
  // the handler inspects.
  saved_register_frame frame_for(u32 leaf, u32 subleaf, const u8* instruction) {
    saved_register_frame f{};
    f.rax = u64{0xffffffff} << 32 | leaf;
    f.rcx = u64{0xffffffff} << 32 | subleaf;
    f.rbx = f.rdx = ~u64{0};
    f.rip = pointer_to_phys(instruction);
    return f;
  }
  // Turns a termination into a value, so both outcomes compare with one EXPECT_EQ; nullopt means
  // the handler returned. The default exit code is the one for CPUID.
  std::optional<sev_terminated> run(saved_register_frame& f, u64 exit_code = 0x72) {
    try {
      early_vc_cpuid_handler(&f, exit_code);
    } catch (const sev_terminated& t) {
      return t;
    }
    return std::nullopt;
  }
  const u8 cpuid_insn[2] = {0x0f, 0xa2};
  const u8 rdtsc_insn[2] = {0x0f, 0x31};
};

TEST_F(EarlyVc, AnswersFromTheTableZeroExtendedAndSkipsTheInstruction) {
  // EAX of leaf 0x8000001f has bit 1 (SEV) set, and the largest extended leaf is above 0x8000001f.
  // The termination test below breaks these two conditions one at a time.
  table({entry(0x80000000, 0, 0x80000021, 1, 2, 3), entry(0x8000001f, 0, 0x1b, 0x33)});
  for (u32 leaf : {0x80000000u, 0x8000001fu}) {
    saved_register_frame f = frame_for(leaf, 0, cpuid_insn);
    EXPECT_EQ(std::nullopt, run(f));
    EXPECT_EQ(pointer_to_phys(cpuid_insn) + 2, f.rip);
    // A 64-bit comparison, so it also fails if the all-ones upper half survives.
    EXPECT_EQ(leaf == 0x80000000 ? 0x80000021u : 0x1bu, f.rax);
    EXPECT_EQ(leaf == 0x80000000 ? 1u : 0x33u, f.rbx);
    EXPECT_EQ(leaf == 0x80000000 ? 2u : 0u, f.rcx);
  }
  EXPECT_TRUE(fake_hv().log.empty());
}

TEST_F(EarlyVc, WithoutATableAsksTheHypervisor) {
  fake_hv().cpuid[0x6] = {0x66, 0x77, 0x88, 0x99};
  saved_register_frame f = frame_for(0x6, 0, cpuid_insn);
  EXPECT_EQ(std::nullopt, run(f));
  // One exchange for each of the four registers.
  EXPECT_EQ(4u, fake_hv().log.size());
  EXPECT_EQ((std::vector<u64>{0x66, 0x77, 0x88, 0x99}), (std::vector<u64>{f.rax, f.rbx, f.rcx, f.rdx}));
}

TEST_F(EarlyVc, TerminatesForAnythingItCannotAnswer) {
  struct row {
    const char* what;
    u32 leaf, subleaf;
    u64 exit_code;
    bool rdtsc, with_table, hypervisor_fails;
    sev_terminated reason;
  };
  // The first row passes the CPUID exit code with RDTSC bytes, the second CPUID bytes with another
  // exit code, so both are checked separately. The refused fix-up query is the one row with its
  // own reason, {1, 5}.
  for (const row& c : {
           row{"not CPUID", 0x1, 0, 0x72, true, true, false, {0, 0}},
           row{"other exit code", 0x1, 0, 0x6e, false, true, false, {0, 0}},
           row{"hypervisor's CPUID answer refused", 0x1, 0, 0x72, false, false, true, {0, 0}},
           row{"subleaf of an indexed leaf without a table", 0x7, 1, 0x72, false, false, false, {0, 0}},
           row{"XSAVE size not computable", 0xd, 1, 0x72, false, true, false, {0, 0}},
           row{"fix-up query refused", 0x1, 0, 0x72, false, true, true, {1, 5}},
           row{"largest extended leaf too low", 0x80000000, 0, 0x72, false, false, false, {0, 0}},
           row{"leaf 0x8000001f without SEV", 0x8000001f, 0, 0x72, false, false, false, {0, 0}},
       }) {
    // Rows with with_table false need the table of an earlier row gone.
    reset_confidential_state();
    install_fake_hypervisor();
    // Leaf 0xD subleaf 1 offers neither XSAVEC nor XSAVES in EAX, so its size cannot be computed.
    // Leaf 1 is present, which takes the lookup as far as its fix-up query.
    if (c.with_table) table({entry(0x1, 0, 0x10), entry(0xd, 1, 0x1, 0, 0, 0, 1)});
    // The largest extended leaf is one short of 0x8000001f, and EAX of that leaf has bit 1 clear.
    // Either makes the handler terminate for its leaf when there is no table.
    fake_hv().cpuid[0x80000000] = {0x8000001e, 0, 0, 0};
    fake_hv().cpuid[0x8000001f] = {0x1, 0x33, 0, 0};
    if (c.hypervisor_fails)
      fake_hv().respond = [](u64 request) -> std::optional<u64> {
        // A request with 0x004 in its low 12 bits gets 0x007 back, which the handler must not take
        // for an answer.
        return (request & 0xfff) == 0x004 ? std::optional<u64>{0x007} : std::nullopt;
      };
    saved_register_frame f = frame_for(c.leaf, c.subleaf, c.rdtsc ? rdtsc_insn : cpuid_insn);
    EXPECT_EQ(c.reason, run(f, c.exit_code)) << c.what;
  }
}

// --- The 64-bit encryption-bit check ---------------------------------------------

TEST_F(SnpCpuid, EncryptionBitCheckReadsTheWordBackThroughTheNewTables) {
  struct row {
    const char* what;
    u64 mask, status;
    bool differs;
    int rdrand_failures;
    bool halts;
  };
  // The first two rows set differs as well, so a check that ran despite a zero mask or status
  // would halt and be noticed.
  for (const row& c : {
           row{"no mask", 0, 1, true, 0, false},
           row{"no status", u64{1} << 51, 0, true, 0, false},
           row{"same word", u64{1} << 51, 1, false, 2, false},
           row{"other word", u64{1} << 51, 1, true, 0, true},
       }) {
    reset_fake_cpu();
    memory_encryption_mask = c.mask;
    memory_encryption_status = c.status;
    fake_cpu().cr3 = 0x1000;
    fake_cpu().cr4 = 0x620 | cr4_pge;
    // Failed draws are queued ahead of the good one; the check has to retry until it gets a
    // number.
    for (int i = 0; i < c.rdrand_failures; ++i) fake_cpu().rdrand_answers.push_back(std::nullopt);
    fake_cpu().rdrand_answers.push_back(0x0123456789abcdef);
    std::vector<std::pair<u64, u64>> cr3_writes;  // (value, CR4 at the time)
    // Flipping a bit as the new tables are loaded imitates a word that reads back differently
    // through them, as with a wrong encryption bit.
    fake_cpu().on_write_cr3 = [&](u64 v) {
      cr3_writes.push_back({v, fake_cpu().cr4});
      if (v == 0x5000 && c.differs) encryption_check_word ^= 1;
    };
    bool halted = false;
    try {
      // In the halting row the call throws, so this comparison is never reached.
      EXPECT_EQ(0x5000u, check_encryption_bit_with_table(0x5000)) << c.what;
    } catch (const cpu_halted&) {
      halted = true;
    }
    EXPECT_EQ(c.halts, halted) << c.what;
    if (!c.mask || !c.status) {
      EXPECT_TRUE(cr3_writes.empty()) << c.what;
      // The random number is still queued, so the check returned before drawing one.
      EXPECT_EQ(1u, fake_cpu().rdrand_answers.size()) << c.what;
      continue;
    }
    EXPECT_TRUE(fake_cpu().rdrand_answers.empty()) << c.what;
    // The old tables are loaded again and CR4 is restored even in the row that halts, so the
    // switch back comes before the verdict. Global pages are off for the first write because
    // global translations survive a CR3 load and could hide the new mapping.
    ASSERT_EQ(2u, cr3_writes.size()) << c.what;
    EXPECT_EQ((std::pair<u64, u64>{0x5000, 0x620}), cr3_writes[0]) << c.what;  // global pages off
    EXPECT_EQ(0x1000u, cr3_writes[1].first) << c.what;
    EXPECT_EQ(0x620u | cr4_pge, fake_cpu().cr4) << c.what;
    EXPECT_EQ(c.halts ? 0xfffffffffffff000u : 0u, fake_cpu().halt_stack_pointer) << c.what;
  }
  // The last row leaves both variables nonzero, which later tests must not see.
  memory_encryption_mask = 0;
  memory_encryption_status = 0;
}

}  // namespace
