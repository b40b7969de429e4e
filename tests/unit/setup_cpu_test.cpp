// The setup's CPU level check: level names, the missing-feature list, the
// three vendor fix-ups and a processor without CPUID.
#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_processor.h"
#include "fakes/fake_setup.h"
#include "realmode-setup/setup.h"

namespace {

// Leaf 0 vendor registers: EBX, EDX, ECX.
struct vendor {
  u32 ebx, edx, ecx;
};
constexpr vendor amd{0x68747541, 0x69746e65, 0x444d4163};            // AuthenticAMD
constexpr vendor intel{0x756e6547, 0x49656e69, 0x6c65746e};          // GenuineIntel
constexpr vendor centaur{0x746e6543, 0x48727561, 0x736c7561};        // CentaurHauls
constexpr vendor transmeta{0x756e6547, 0x54656e69, 0x3638784d};      // GenuineTMx86

constexpr u32 qemu64_leaf1_edx = 0x078bfbfd;  // every word-0 requirement
constexpr u32 qemu64_ext_edx = 0x2193fbfd;    // with lm
constexpr u32 qemu32_ext_edx = 0x00000000;
constexpr u32 pae = 1u << 6, cx8 = 1u << 8, sse = 1u << 25, sse2 = 1u << 26, lm = 1u << 29;

constexpr char refusal_level[] = "This kernel requires an x86-64 CPU, but only detected an ";
constexpr char refusal_features[] =
    "This kernel requires the following features not present on the CPU:\r\n";

class SetupCpu : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_fake_cpu();
    reset_fake_setup();
    install_setup_port_ops();
  }
  void TearDown() override { reset_fake_cpu(); }

  // A processor answering leaves 0, 1, 0x80000000 and 0x80000001.
  void processor(vendor v, u32 leaf1_eax, u32 leaf1_edx, u32 ext_edx, u32 max_leaf = 1) {
    fake_processor& cpu = fake_cpu();
    cpu.set_cpuid(0, {max_leaf, v.ebx, v.ecx, v.edx});
    cpu.set_cpuid(1, {leaf1_eax, 0, 0, leaf1_edx});
    cpu.set_cpuid(0x80000000, {0x80000008, 0, 0, 0});
    cpu.set_cpuid(0x80000001, {0, 0, 0, ext_edx});
  }
  std::string printed() const { return fake_setup().teletype; }
};

TEST_F(SetupCpu, FitProcessorPasses) {
  processor(amd, 0x00060fb1, qemu64_leaf1_edx, qemu64_ext_edx, 0xd);
  EXPECT_EQ(0, cpu_requirements_verify());
  EXPECT_EQ("", printed());
  int level = 0, required = 0;
  u32* missing = reinterpret_cast<u32*>(1);
  setup_data.cpu.probed = 0;
  EXPECT_EQ(0, cpu_level_check(&level, &required, &missing));
  EXPECT_EQ(64, level);
  EXPECT_EQ(64, required);
  EXPECT_EQ(nullptr, missing);
}

TEST_F(SetupCpu, LevelNames) {
  const struct {
    const char* name;
    u32 leaf1_eax;
    u32 max_leaf;
    bool has_cpuid;
    const char* detected;
  } rows[] = {
      {"family 6 without long mode (qemu32)", 0x000006a3, 1, true, "i686"},
      {"family 15 shows as i686", 0x00000f29, 1, true, "i686"},
      {"family 5", 0x00000543, 1, true, "i586"},
      {"no leaf 1", 0, 0, true, "i486"},
      {"no CPUID at all", 0, 0, false, "i486"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    // Every feature but long mode: only the level message is printed.
    processor(intel, r.leaf1_eax, qemu64_leaf1_edx, qemu32_ext_edx, r.max_leaf);
    fake_setup().cpuid_instruction = r.has_cpuid;
    EXPECT_EQ(-1, cpu_requirements_verify());
    EXPECT_EQ(std::string(refusal_level) + r.detected + " CPU.\r\n", printed());
    if (!r.has_cpuid) {
      EXPECT_TRUE(fake_cpu().cpuid_log.empty());
    }
  }
}

TEST_F(SetupCpu, MissingFeaturesInTableOrder) {
  const struct {
    u32 leaf1_edx;
    const char* list;
  } rows[] = {
      {qemu64_leaf1_edx & ~pae, "pae \r\n"},
      {qemu64_leaf1_edx & ~(pae | sse2), "pae sse2 \r\n"},
      {qemu64_leaf1_edx & ~(cx8 | sse), "cx8 sse \r\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.list);
    SetUp();
    processor(intel, 0x000006a3, r.leaf1_edx, qemu64_ext_edx);
    EXPECT_EQ(-1, cpu_requirements_verify());
    EXPECT_EQ(std::string(refusal_features) + r.list, printed());
  }
}

// Each feature the kernel needs from leaf 1 EDX, missing alone, is refused
// by its name (an Intel processor: no fix-up applies).
TEST_F(SetupCpu, EachRequiredLeaf1FeatureRefusedByName) {
  const struct {
    u32 bit;
    const char* name;
  } rows[] = {{0, "fpu"},   {3, "pse"},   {5, "msr"},  {6, "pae"},  {8, "cx8"},
              {13, "pge"},  {15, "cmov"}, {24, "fxsr"}, {25, "sse"}, {26, "sse2"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    ASSERT_NE(0u, qemu64_leaf1_edx & (1u << r.bit));
    processor(intel, 0x000006a3, qemu64_leaf1_edx & ~(1u << r.bit), qemu64_ext_edx);
    EXPECT_EQ(-1, cpu_requirements_verify());
    EXPECT_EQ(std::string(refusal_features) + r.name + " \r\n", printed());
  }
}

// The MSR fix-ups: the masked features come back on the re-read of leaf 1.
TEST_F(SetupCpu, VendorFixups) {
  fake_processor& cpu = fake_cpu();

  // AMD with sse and sse2 switched off through HWCR bit 15.
  processor(amd, 0x00060fb1, qemu64_leaf1_edx & ~(sse | sse2), qemu64_ext_edx);
  cpu.msrs[0xc0010015] = 0x8000 | 0x10;
  cpu.on_cpuid = [&cpu](u32 leaf, u32) {
    if (leaf == 1 && !(cpu.msrs[0xc0010015] & 0x8000)) cpu.cpuid_leaves[{1, 0}].edx |= sse | sse2;
  };
  EXPECT_EQ(0, cpu_requirements_verify());
  EXPECT_EQ(0x10u, cpu.msrs[0xc0010015]);

  // Centaur of model 6 or above lacking only cx8: taken as present.
  SetUp();
  processor(centaur, 0x00000691, qemu64_leaf1_edx & ~cx8, qemu64_ext_edx);
  cpu.msrs[0x1107] = 0x100;
  EXPECT_EQ(0, cpu_requirements_verify());
  EXPECT_EQ(0x182u, cpu.msrs[0x1107]);

  // Model 5: no rule.
  SetUp();
  processor(centaur, 0x00000651, qemu64_leaf1_edx & ~cx8, qemu64_ext_edx);
  EXPECT_EQ(-1, cpu_requirements_verify());
  EXPECT_EQ(std::string(refusal_features) + "cx8 \r\n", printed());
  EXPECT_EQ(0u, cpu.msrs.count(0x1107));

  // Transmeta: the feature mask opened for the leaf-1 read, then restored.
  SetUp();
  processor(transmeta, 0x00000543, qemu64_leaf1_edx & ~cx8, qemu64_ext_edx);
  const u64 mask = 0x1234567800000000u | (qemu64_leaf1_edx & ~cx8);
  cpu.msrs[0x80860004] = mask;
  cpu.on_cpuid = [&cpu](u32 leaf, u32) {
    if (leaf == 1) cpu.cpuid_leaves[{1, 0}].edx = qemu64_leaf1_edx & static_cast<u32>(cpu.msrs[0x80860004]);
  };
  // Family 5 with lm is level 64: only the features decide.
  EXPECT_EQ(0, cpu_requirements_verify());
  EXPECT_EQ(mask, cpu.msrs[0x80860004]);
}

// Missing bits in two words (long mode and sse): no fix-up is tried.
TEST_F(SetupCpu, NoFixupWhenMoreThanWordZeroIsMissing) {
  processor(amd, 0x00060fb1, qemu64_leaf1_edx & ~(sse | sse2), qemu64_ext_edx & ~lm);
  fake_cpu().msrs[0xc0010015] = 0x8000;
  EXPECT_EQ(-1, cpu_requirements_verify());
  EXPECT_EQ(0x8000u, fake_cpu().msrs[0xc0010015]);
  EXPECT_EQ(std::string(refusal_level) + "i686 CPU.\r\n", printed());
}

// The coprocessor probe: EM and TS cleared before FNINIT; without CPUID the
// fpu bit is all that is known.
TEST_F(SetupCpu, CoprocessorProbe) {
  fake_cpu().cr0 = 0x1c;  // ET, TS, EM
  fake_setup().cpuid_instruction = false;
  probe_cpu_features_16();
  ASSERT_EQ(1u, fake_cpu().cr0_at_fninit.size());
  EXPECT_EQ(0x10u, fake_cpu().cr0_at_fninit[0]);
  EXPECT_EQ(1u, setup_data.cpu.feature_words[0]);
}

}  // namespace
