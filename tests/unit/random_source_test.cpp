#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "boot_parameter_block.h"
#include "fakes/fake_physical_memory.h"
#include "fakes/fake_processor.h"
#include "fakes/state_guard.h"
#include "loader/build_banner.h"
#include "loader/cpu_features.h"
#include "loader/loader_state.h"
#include "loader/random_source.h"
#include "physical_memory.h"
#include "port_io.h"

namespace {

constexpr u32 leaf1_edx_tsc = 1u << 4;
constexpr u32 leaf1_ecx_rdrand = 1u << 30;

u64 banner_hash() {
  u64 h = 0;
  for (u32 i = 0; i < build_banner_bytes / 8; ++i) {
    u64 word;
    std::memcpy(&word, build_banner + 8 * i, 8);
    h = std::rotr(h, 7) ^ word;
  }
  return h;
}

class RandomSource : public ::testing::Test {
 protected:
  loader_state_guard loader_reset;
  void SetUp() override {
    reset_fake_cpu();
    clear_low_memory_window();
    block = std::make_unique<boot_parameter_block>();
    std::memset(block.get(), 0, sizeof(*block));
    loader_data.boot_parameter_block_address = pointer_to_phys(block.get());
  }
  void TearDown() override { reset_fake_cpu(); }

  void processor(bool rdrand, bool tsc) {
    fake_cpu().set_cpuid(0, {1, 0, 0, 0});
    fake_cpu().set_cpuid(1, {0, 0, rdrand ? leaf1_ecx_rdrand : 0, tsc ? leaf1_edx_tsc : 0});
  }

  // Block words that cancel the banner's hash and leave exactly h before the
  // hardware sources are mixed in.
  void make_hash(u64 h) {
    u64 words[512] = {};
    words[0] = std::rotr(banner_hash(), 7);
    words[511] = h;
    std::memcpy(block.get(), words, sizeof(words));
  }

  // i8254 model: status answers in order (the last repeats), then the
  // count's low and high byte on every read-back.
  void script_timer(std::vector<u8> statuses, u16 count) {
    auto reads = std::make_shared<int>(0);
    fake_cpu().on_read8 = [=](u16 port) -> u8 {
      if (port != i8254_counter0_port) return 0xff;
      const int n = (*reads)++;
      const int round = n / 3;
      switch (n % 3) {
        case 0: return statuses[std::min<size_t>(round, statuses.size() - 1)];
        case 1: return static_cast<u8>(count);
        default: return static_cast<u8>(count >> 8);
      }
    };
  }

  std::unique_ptr<boot_parameter_block> block;
};

std::vector<port_access> readback_rounds(int rounds) {
  std::vector<port_access> log;
  for (int i = 0; i < rounds; ++i) {
    log.push_back({port_access::write8, i8254_command_port, i8254_readback_counter0});
    for (int j = 0; j < 3; ++j) log.push_back({port_access::read8, i8254_counter0_port, 0});
  }
  return log;
}

// Read values vary; compare kinds, ports and written values only.
std::vector<port_access> without_read_values(std::vector<port_access> log) {
  for (port_access& a : log)
    if (a.kind == port_access::read8) a.value = 0;
  return log;
}

TEST_F(RandomSource, HashOfBannerAndBlockFoldedThroughTheMultiplier) {
  processor(false, true);  // TSC reads 0: nothing but the hash
  struct {
    u64 hash, result;
  } const cases[] = {
      {1, 0x5d6008cbf3848dd3},
      {0xffffffffffffffff, 0xffffffffffffffff},
      {0x0123456789abcdef, 0x05134e39cb52c054},
  };
  for (const auto& c : cases) {
    make_hash(c.hash);
    EXPECT_EQ(mix_random_long("Physical"), c.result) << std::hex << c.hash;
  }
  // Every byte of the block counts, and the label does not.
  make_hash(1);
  const u64 physical = mix_random_long("Physical");
  EXPECT_EQ(mix_random_long("Virtual"), physical);
  reinterpret_cast<u8*>(block.get())[4095] ^= 0x80;
  EXPECT_NE(mix_random_long("Physical"), physical);
}

TEST_F(RandomSource, BannerIsAtLeastTheHashedLengthAndTerminated) {
  EXPECT_GE(build_banner_bytes, build_banner_min_bytes);
  EXPECT_LT(std::strlen(build_banner), build_banner_bytes);
  EXPECT_NE(std::strstr(build_banner, "version"), nullptr);
}

TEST_F(RandomSource, FirstSuccessfulRdrandAndTheTscAreMixed) {
  processor(true, true);
  make_hash(0x0123456789abcdef ^ 0x00000000feedface ^ 0x1234);
  fake_cpu().rdrand_answers = {std::nullopt, std::nullopt, std::nullopt, 0xfeedface, 0x5555};
  fake_cpu().tsc = 0x1234;
  EXPECT_EQ(mix_random_long("Physical"), 0x05134e39cb52c054u);
  EXPECT_EQ(fake_cpu().rdrand_answers.size(), 1u);  // stopped at the first success
  EXPECT_TRUE(fake_cpu().port_log.empty());
}

TEST_F(RandomSource, TenFailedRdrandsMixNothingAndTheTscStillCounts) {
  processor(true, true);
  make_hash(0x0123456789abcdef ^ 0x77);
  for (int i = 0; i < 10; ++i) fake_cpu().rdrand_answers.push_back(std::nullopt);
  fake_cpu().rdrand_answers.push_back(0xdead);  // an 11th attempt would take this
  fake_cpu().tsc = 0x77;
  EXPECT_EQ(mix_random_long("Physical"), 0x05134e39cb52c054u);
  EXPECT_EQ(fake_cpu().rdrand_answers.size(), 1u);
  EXPECT_TRUE(fake_cpu().port_log.empty());
}

TEST_F(RandomSource, RdrandWithoutTscNeedsNoTimer) {
  processor(true, false);
  make_hash(0x0123456789abcdef ^ 0x42);
  fake_cpu().rdrand_answers = {0x42};
  fake_cpu().tsc = 0x999;  // not read: no time-stamp counter
  EXPECT_EQ(mix_random_long("Physical"), 0x05134e39cb52c054u);
  EXPECT_TRUE(fake_cpu().port_log.empty());
}

// Neither source: the i8254 through the processor's port instructions when
// no port operations are set (the UEFI road), repeating the read-back while
// the status shows a null count.
TEST_F(RandomSource, TimerFallbackThroughTheProcessorWhenNoPortOperationsAreSet) {
  processor(true, false);
  for (int i = 0; i < 10; ++i) fake_cpu().rdrand_answers.push_back(std::nullopt);
  make_hash(0x0123456789abcdef ^ 0xbeef);
  script_timer({0x40 | 0x30, 0x40 | 0x30, 0x30}, 0xbeef);
  EXPECT_EQ(mix_random_long("EFI"), 0x05134e39cb52c054u);
  EXPECT_EQ(without_read_values(fake_cpu().port_log), readback_rounds(3));
}

TEST_F(RandomSource, TimerFallbackUsesThePortOperationsWhenSet) {
  processor(false, false);
  make_hash(0x0123456789abcdef ^ 0x0102);
  // Status without a null count, then the count 0x0102, low byte first.
  static std::vector<port_access> table_log;
  static const u8 answers[3] = {0x00, 0x02, 0x01};
  static int reads;
  table_log.clear();
  reads = 0;
  loader_data.boot_port_io.read_byte = [](u16 port) -> u8 {
    table_log.push_back({port_access::read8, port, 0});
    return answers[reads++ % 3];
  };
  loader_data.boot_port_io.write_byte = [](u8 value, u16 port) {
    table_log.push_back({port_access::write8, port, value});
  };
  EXPECT_EQ(mix_random_long("Physical"), 0x05134e39cb52c054u);
  EXPECT_EQ(table_log, readback_rounds(1));
  EXPECT_TRUE(fake_cpu().port_log.empty());
}

TEST_F(RandomSource, SilentTimerEndsTheReadBackAfterItsBound) {
  processor(false, false);
  make_hash(0x0123456789abcdef ^ 0xffff);
  // The fake bus answers 0xff everywhere: a null count forever.
  EXPECT_EQ(mix_random_long("Physical"), 0x05134e39cb52c054u);
  EXPECT_EQ(without_read_values(fake_cpu().port_log), readback_rounds(i8254_readback_attempts));
}

}  // namespace
