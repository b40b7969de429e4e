#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_processor.h"
#include "fakes/state_guard.h"
#include "loader/cpu_features.h"
#include "loader/loader_state.h"

namespace {

// cpuid_result is filled in the order EAX, EBX, ECX, EDX, which differs from the order of the
// vendor words.
struct leaf_answer {
  u32 leaf;
  cpuid_result answer;
};

struct feature_answer {
  u32 feature;
  bool present;
};

// A processor's CPUID answers and what the probe must make of them.
struct processor_case {
  // Also used as the test's name suffix, so it has to be unique and made of letters, digits or
  // underscores.
  std::string name;
  // Leaf 0 must come first, because the test takes the vendor registers from leaves[0]. Leaves
  // that must not be read may be listed too, with answers that would spoil the words if they were.
  std::vector<leaf_answer> leaves;
  std::optional<std::pair<u16, u16>> fpu_words;  // nullopt: no FPU
  std::vector<u32> leaves_read;                  // in order, all with subleaf 0
  // Words 0 and 4 come from leaf 1's EDX and ECX, words 1 and 6 from those of leaf 0x80000001, and
  // word 16 from leaf 7's ECX.
  std::array<u32, 5> words;                      // feature words 0, 1, 4, 6, 16
  u32 family;
  u32 model;
  std::vector<feature_answer> features;
};

// googletest finds this by its name and prints a failing case as its name instead of its raw
// bytes.
void PrintTo(const processor_case& c, std::ostream* os) { *os << c.name; }

// Status word, then control word, as FNINIT sets them. The table's 0x137f in the second place
// makes the probe report no FPU.
constexpr std::pair<u16, u16> fpu_after_fninit{0x0000, 0x037f};

// Leaf 0 and 0x80000000 vendor registers (EBX, EDX, ECX order in the record).
constexpr u32 intel_ebx = 0x756e6547, intel_edx = 0x49656e69, intel_ecx = 0x6c65746e;
constexpr u32 amd_ebx = 0x68747541, amd_edx = 0x69746e65, amd_ecx = 0x444d4163;

// A feature number is word * 32 + bit, so this is 61, bit 29 of word 1.
constexpr u32 long_mode = 32 + 29;  // leaf 0x80000001 EDX bit 29
constexpr u32 la57 = 16 * 32 + 16;  // leaf 7 ECX bit 16

// The order when both range checks pass: leaf 7 is read if the largest basic leaf reaches it, and
// 0x80000001 if leaf 0x80000000 reports a plausible maximum that covers it.
const std::vector<u32> full_sequence = {0, 1, 7, 0x80000000, 0x80000001};

// Entries 0 and 2 are picked by index in later tests, so their places must not change. Family and
// model follow from leaf 1's EAX: 0x00060fb1 has family 0xf, model 0xb and extended model 6,
// giving 15 and 0x6b. For family 5 the extended model 3 in 0x000305a0 is ignored and the model is
// 0xa.
const processor_case processor_cases[] = {
    {"Qemu64",
     {{0, {0x0000000d, amd_ebx, amd_ecx, amd_edx}},
      {1, {0x00060fb1, 0x00000800, 0x80002001, 0x078bfbfd}},
      {7, {0, 0, 0, 0}},
      {0x80000000, {0x8000000a, amd_ebx, amd_ecx, amd_edx}},
      {0x80000001, {0x00060fb1, 0, 0x00000065, 0x2193fbfd}}},
     fpu_after_fninit,
     full_sequence,
     {0x078bfbfd, 0x2193fbfd, 0x80002001, 0x00000065, 0},
     15,
     0x6b,
     {{cpu_feature_fpu, true}, {cpu_feature_tsc, true}, {cpu_feature_rdrand, false},
      {cpu_feature_shadow_stack, false}, {long_mode, true}, {la57, false}}},

    // qemu64 with xlevel=0x80000000: no extended feature leaf.
    {"Qemu64WithoutExtendedLeaves",
     {{0, {0x0000000d, amd_ebx, amd_ecx, amd_edx}},
      {1, {0x00060fb1, 0x00000800, 0x80002001, 0x078bfbfd}},
      {7, {0, 0, 0, 0}},
      {0x80000000, {0x80000000, amd_ebx, amd_ecx, amd_edx}},
      {0x80000001, {0x00060fb1, 0, 0x00000065, 0x2193fbfd}}},
     fpu_after_fninit,
     {0, 1, 7, 0x80000000},
     {0x078bfbfd, 0, 0x80002001, 0, 0},
     15,
     0x6b,
     {{cpu_feature_tsc, true}, {long_mode, false}}},

    {"IceLakeServerWithLa57",
     {{0, {0x0000001b, intel_ebx, intel_ecx, intel_edx}},
      {1, {0x000606a6, 0x00800800, 0x7ffefbff, 0xbfebfbff}},
      {7, {0, 0xf3bfa7eb, 0x40417fde, 0xbc000010}},
      {0x80000000, {0x80000008, 0, 0, 0}},
      {0x80000001, {0, 0, 0x00000121, 0x2c100800}}},
     fpu_after_fninit,
     full_sequence,
     {0xbfebfbff, 0x2c100800, 0x7ffefbff, 0x00000121, 0x40417fde},
     6,
     0x6a,
     {{cpu_feature_tsc, true}, {cpu_feature_rdrand, true}, {cpu_feature_shadow_stack, true},
      {long_mode, true}, {la57, true}}},

    // Family 6: the extended model joins the model (0x3a).
    {"IvyBridge",
     {{0, {0x0000000d, intel_ebx, intel_ecx, intel_edx}},
      {1, {0x000306a9, 0x01100800, 0x7fbae3ff, 0xbfebfbff}},
      {7, {0, 0x00000281, 0, 0}},
      {0x80000000, {0x80000008, 0, 0, 0}},
      {0x80000001, {0, 0, 0x00000001, 0x28100800}}},
     fpu_after_fninit,
     full_sequence,
     {0xbfebfbff, 0x28100800, 0x7fbae3ff, 0x00000001, 0},
     6,
     0x3a,
     {{cpu_feature_rdrand, true}, {cpu_feature_shadow_stack, false}, {la57, false}}},

    // Largest basic leaf 5: leaf 7 would answer leaf 5's data; it is not read.
    {"Pentium4PrescottLargestLeaf5",
     {{0, {0x00000005, intel_ebx, intel_ecx, intel_edx}},
      {1, {0x00000f41, 0x00020800, 0x0000649d, 0xbfebfbff}},
      {7, {0x00000040, 0x00000040, 0x00000083, 0}},
      {0x80000000, {0x80000008, 0, 0, 0}},
      {0x80000001, {0, 0, 0x00000001, 0x20100000}}},
     fpu_after_fninit,
     {0, 1, 0x80000000, 0x80000001},
     {0xbfebfbff, 0x20100000, 0x0000649d, 0x00000001, 0},
     15,
     0x4,
     {{cpu_feature_tsc, true}, {cpu_feature_shadow_stack, false}, {long_mode, true}}},

    // A 32-bit processor: leaf 0x80000000 answers garbage, and so would
    // 0x80000001 and 7 if they were read.
    {"Pentium3GarbageExtendedLeaves",
     {{0, {0x00000003, intel_ebx, intel_ecx, intel_edx}},
      {1, {0x00000673, 0x00000000, 0x00000000, 0x0383f9ff}},
      {7, {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff}},
      {0x80000000, {0x03020101, 0, 0, 0x0c040882}},
      {0x80000001, {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff}}},
     fpu_after_fninit,
     {0, 1, 0x80000000},
     {0x0383f9ff, 0, 0, 0, 0},
     6,
     0x7,
     {{cpu_feature_tsc, true}, {cpu_feature_rdrand, false}, {cpu_feature_shadow_stack, false},
      {long_mode, false}}},

    // A 486-class processor whose leaf 0x80000000 garbage lies above the
    // extended range.
    {"Family4GarbageAboveExtendedRange",
     {{0, {0x00000001, intel_ebx, intel_ecx, intel_edx}},
      {1, {0x00000480, 0, 0, 0x00000003}},
      {0x80000000, {0xfefefefe, 0xfefefefe, 0xfefefefe, 0xfefefefe}},
      {0x80000001, {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff}}},
     fpu_after_fninit,
     {0, 1, 0x80000000},
     {0x00000003, 0, 0, 0, 0},
     4,
     0x8,
     {{cpu_feature_fpu, true}, {cpu_feature_tsc, false}, {long_mode, false}}},

    // Family 5: the extended model field is not part of the model.
    {"Family5WithExtendedModelBits",
     {{0, {0x00000001, intel_ebx, intel_ecx, intel_edx}},
      {1, {0x000305a0, 0, 0, 0x008001bf}},
      {0x80000000, {0x00000000, 0, 0, 0}}},
     fpu_after_fninit,
     {0, 1, 0x80000000},
     {0x008001bf, 0, 0, 0, 0},
     5,
     0xa,
     {{cpu_feature_tsc, true}}},

    // Largest basic leaf 0: only the FPU probe's bit is set.
    {"LargestBasicLeafZero",
     {{0, {0x00000000, intel_ebx, intel_ecx, intel_edx}},
      {1, {0x000306a9, 0, 0xffffffff, 0xffffffff}},
      {7, {0, 0, 0xffffffff, 0}},
      {0x80000000, {0x80000001, 0, 0, 0}},
      {0x80000001, {0, 0, 0, 0x20000000}}},
     fpu_after_fninit,
     {0, 0x80000000, 0x80000001},
     {0x00000001, 0x20000000, 0, 0, 0},
     0,
     0,
     {{cpu_feature_fpu, true}, {cpu_feature_tsc, false}, {cpu_feature_rdrand, false},
      {long_mode, true}}},

    {"LargestBasicLeafZeroWithoutFpu",
     {{0, {0x00000000, intel_ebx, intel_ecx, intel_edx}}, {0x80000000, {0, 0, 0, 0}}},
     std::nullopt,
     {0, 0x80000000},
     {0, 0, 0, 0, 0},
     0,
     0,
     {{cpu_feature_fpu, false}}},

    // FNINIT ran but the control word is not the initial one.
    {"FpuControlWordNotInitial",
     {{0, {0x00000000, intel_ebx, intel_ecx, intel_edx}}, {0x80000000, {0, 0, 0, 0}}},
     std::pair<u16, u16>{0x0000, 0x137f},
     {0, 0x80000000},
     {0, 0, 0, 0, 0},
     0,
     0,
     {{cpu_feature_fpu, false}}},

    // A largest basic leaf beyond 0xffff is garbage: neither leaf 1 nor 7 is read.
    {"LargestBasicLeafOutOfRange",
     {{0, {0x00100000, intel_ebx, intel_ecx, intel_edx}},
      {1, {0x000306a9, 0, 0x7fbae3ff, 0xbfebfbff}},
      {7, {0, 0, 0x40417fde, 0}},
      {0x80000000, {0x80000008, 0, 0, 0}},
      {0x80000001, {0, 0, 0x00000001, 0x28100800}}},
     fpu_after_fninit,
     {0, 0x80000000, 0x80000001},
     {0x00000001, 0x28100800, 0, 0x00000001, 0},
     0,
     0,
     {{cpu_feature_rdrand, false}, {cpu_feature_shadow_stack, false}, {la57, false}}},
};

void install(const processor_case& c) {
  reset_fake_cpu();
  reset_loader_state();
  for (const leaf_answer& l : c.leaves) fake_cpu().set_cpuid(l.leaf, l.answer);
  fake_cpu().fpu_words = c.fpu_words;
}

std::vector<u32> leaves_executed() {
  std::vector<u32> leaves;
  for (auto [leaf, subleaf] : fake_cpu().cpuid_log) {
    EXPECT_EQ(0u, subleaf) << "leaf 0x" << std::hex << leaf;
    leaves.push_back(leaf);
  }
  return leaves;
}

class CpuFeatureProbe : public ::testing::TestWithParam<processor_case> {
 protected:
  loader_state_guard loader_reset;
};

TEST_P(CpuFeatureProbe, AnswersFromOneProbe) {
  const processor_case& c = GetParam();
  install(c);

  // The first question in this loop runs the probe; nothing before it has executed a CPUID.
  for (const feature_answer& f : c.features)
    EXPECT_EQ(f.present, cpu_feature_present(f.feature)) << "feature " << f.feature;

  EXPECT_EQ(c.leaves_read, leaves_executed());
  // Words not set below stay 0 in the expectation, so an answer stored in the wrong word fails the
  // comparison.
  std::array<u32, cpu_feature_word_count> expected_words{};
  expected_words[0] = c.words[0];
  expected_words[1] = c.words[1];
  expected_words[4] = c.words[2];
  expected_words[6] = c.words[3];
  expected_words[16] = c.words[4];
  for (u32 w = 0; w < cpu_feature_word_count; ++w)
    EXPECT_EQ(expected_words[w], cpu_features.feature_words[w]) << "word " << w;
  EXPECT_EQ(c.family, cpu_features.family);
  EXPECT_EQ(c.family, cpu_features.level);
  EXPECT_EQ(c.model, cpu_features.model);
  const cpuid_result leaf0 = c.leaves[0].answer;
  // Leaf 0 spells the vendor through EBX, EDX and ECX in that order, so the last two change places
  // against the fields of cpuid_result.
  const u32 vendor[3] = {leaf0.ebx, leaf0.edx, leaf0.ecx};
  EXPECT_EQ(0, std::memcmp(vendor, cpu_features.vendor_words, sizeof(vendor)));

  // Later questions, and ensure_cpu_features, answer from the record.
  const std::size_t executed = fake_cpu().cpuid_log.size();
  for (const feature_answer& f : c.features)
    EXPECT_EQ(f.present, cpu_feature_present(f.feature)) << "feature " << f.feature;
  ensure_cpu_features();
  EXPECT_EQ(executed, fake_cpu().cpuid_log.size());
}

INSTANTIATE_TEST_SUITE_P(Processors, CpuFeatureProbe, ::testing::ValuesIn(processor_cases),
                         [](const auto& info) { return info.param.name; });

TEST(CpuFeatureProbe, VendorTextIsInRegisterOrder) {
  install(processor_cases[2]);
  probe_cpu_features();
  EXPECT_EQ(0, std::memcmp("GenuineIntel", cpu_features.vendor_words, 12));
  install(processor_cases[0]);
  probe_cpu_features();
  EXPECT_EQ(0, std::memcmp("AuthenticAMD", cpu_features.vendor_words, 12));
}

// In an SEV-ES guest a #VC handler asks for a feature while the probe's
// CPUIDs run: it gets the words filled so far and no second probe starts.
TEST(CpuFeatureProbe, QuestionDuringTheProbeDoesNotProbeAgain) {
  install(processor_cases[2]);
  std::vector<std::pair<u32, bool>> answers;
  // The hook runs before the leaf's answer reaches the record: the question asked during leaf 7
  // still gets false, and the one during 0x80000000 gets true from the word leaf 7 filled. Were
  // the record marked as probed after the CPUIDs, the first nested question would start another
  // probe inside this one.
  fake_cpu().on_cpuid = [&](u32 leaf, u32) {
    answers.push_back({leaf, cpu_feature_present(cpu_feature_shadow_stack)});
  };
  EXPECT_TRUE(cpu_feature_present(cpu_feature_rdrand));
  EXPECT_EQ(full_sequence, leaves_executed());
  const std::vector<std::pair<u32, bool>> expected = {
      {0, false}, {1, false}, {7, false}, {0x80000000, true}, {0x80000001, true}};
  EXPECT_EQ(expected, answers);
}

TEST(CpuFeatureProbe, FpuProbeClearsEmulationAndTaskSwitched) {
  install(processor_cases[0]);
  // With EM or TS set, FNINIT raises a device-not-available fault, so both bits must be clear by
  // then. others contains neither, and CR0 is expected to keep them clear after the probe.
  constexpr u64 em = 1 << 2, ts = 1 << 3, others = 0x80050033;
  fake_cpu().cr0 = others | em | ts;
  probe_cpu_features();
  ASSERT_EQ(1u, fake_cpu().cr0_at_fninit.size());
  EXPECT_EQ(others, fake_cpu().cr0_at_fninit[0]);
  EXPECT_EQ(others, fake_cpu().cr0);
}

TEST(CpuFeatureProbe, NumbersBeyondTheRecordAreAbsent) {
  loader_state_guard loader_reset;
  reset_fake_cpu();
  cpu_features.probed = 1;
  cpu_features.feature_words[cpu_feature_word_count - 1] = 0x80000000;
  EXPECT_TRUE(cpu_feature_present(cpu_feature_word_count * 32 - 1));
  EXPECT_FALSE(cpu_feature_present(cpu_feature_word_count * 32));
  EXPECT_FALSE(cpu_feature_present(0xffffffff));
  EXPECT_TRUE(fake_cpu().cpuid_log.empty());
}

}  // namespace
