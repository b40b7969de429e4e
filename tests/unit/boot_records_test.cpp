#include <gtest/gtest.h>

#include <cstring>

#include "boot_parameter_block.h"

TEST(Sanitize, SentinelZeroLeavesBlockUnchanged) {
  boot_parameter_block block;
  std::memset(&block, 0xa5, sizeof(block));
  block.sanitize_sentinel = 0;
  boot_parameter_block before = block;
  sanitize_boot_parameter_block(&block);
  EXPECT_EQ(0, std::memcmp(&block, &before, sizeof(block)));
}
