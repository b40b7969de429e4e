// The checked sum, product, rounding and range containment that the parsers of
// outside bytes share.
#include <gtest/gtest.h>

#include "checked_arithmetic.h"

namespace {

constexpr u64 top = ~u64{0};

struct binary_case {
  u64 a, b;
  bool fits;
  u64 result;
};

TEST(CheckedArithmetic, SumFitsOrIsRefused) {
  const binary_case cases[] = {
      {0, 0, true, 0},          {1, 2, true, 3},
      {top, 0, true, top},      {top - 1, 1, true, top},
      {top, 1, false, 0},       {top, top, false, 0},
      {u64{1} << 63, u64{1} << 63, false, 0},
  };
  for (const auto& c : cases) {
    u64 sum = 0x5a5a;
    EXPECT_EQ(checked_add(c.a, c.b, &sum), c.fits) << c.a << " + " << c.b;
    EXPECT_EQ(sum, c.fits ? c.result : 0x5a5a) << "untouched on refusal";
  }
}

TEST(CheckedArithmetic, ProductFitsOrIsRefused) {
  const binary_case cases[] = {
      {0, top, true, 0},                    {top, 1, true, top},
      {u64{1} << 32, u64{1} << 31, true, u64{1} << 63},
      {u64{1} << 32, u64{1} << 32, false, 0},
      {0x100000001, 0xffffffff, true, 0xffffffffffffffff},
      {0x100000001, 0x100000000, false, 0},
      {top / 40 + 1, 40, false, 0},  // a descriptor count a map could claim
  };
  for (const auto& c : cases) {
    u64 product = 0x5a5a;
    EXPECT_EQ(checked_multiply(c.a, c.b, &product), c.fits) << c.a << " x " << c.b;
    EXPECT_EQ(product, c.fits ? c.result : 0x5a5a);
  }
}

TEST(CheckedArithmetic, AlignUpFitsOrIsRefused) {
  constexpr u64 two_mib = 0x200000;
  const binary_case cases[] = {
      {0, two_mib, true, 0},
      {1, two_mib, true, two_mib},
      {two_mib, two_mib, true, two_mib},
      {top - two_mib + 1, two_mib, true, top - two_mib + 1},  // already aligned at the top
      {top - two_mib + 2, two_mib, false, 0},
      {top, 1, true, top},
  };
  for (const auto& c : cases) {
    u64 aligned = 0x5a5a;
    EXPECT_EQ(checked_align_up(c.a, c.b, &aligned), c.fits) << c.a << " up to " << c.b;
    EXPECT_EQ(aligned, c.fits ? c.result : 0x5a5a);
  }
}

TEST(CheckedArithmetic, SaturatedSumStopsAtTheTop) {
  EXPECT_EQ(saturated_add(0x1000, 0x800), 0x1800u);
  EXPECT_EQ(saturated_add(top - 0x7ff, 0x800), top);
  EXPECT_EQ(saturated_add(top - 0x800, 0x800), top);
}

TEST(CheckedArithmetic, TableEnd) {
  u64 end = 0;
  EXPECT_TRUE(checked_table_end(0x1000, 3, 24, &end));
  EXPECT_EQ(end, 0x1000u + 72);
  EXPECT_FALSE(checked_table_end(0x1000, top / 2, 4, &end));  // product wraps
  EXPECT_FALSE(checked_table_end(top - 10, 1, 24, &end));     // sum wraps
}

struct range_case {
  u64 inner, inner_bytes, outer, outer_bytes;
  bool inside;
};

TEST(CheckedArithmetic, RangeInsideRange) {
  const range_case cases[] = {
      {0x10, 0x10, 0x10, 0x10, true},        // the same range
      {0x18, 0x08, 0x10, 0x10, true},        // ends at the outer end
      {0x18, 0x09, 0x10, 0x10, false},       // one byte past
      {0x0f, 0x02, 0x10, 0x10, false},       // starts below
      {0x20, 0x00, 0x10, 0x10, true},        // empty, at the end
      {0x21, 0x00, 0x10, 0x10, false},       // empty, past the end
      {0xfff9, 8, 0, 0x10000, false},        // a UART whose registers leave the port space
      {0xfff8, 8, 0, 0x10000, true},
      {top, 2, 0, top, false},               // inner wraps to a low end
      {8, 8, 0, top, true},
      {0, 1, top, 2, false},                 // outer wraps
  };
  for (const auto& c : cases)
    EXPECT_EQ(range_inside(c.inner, c.inner_bytes, c.outer, c.outer_bytes), c.inside)
        << std::hex << c.inner << "+" << c.inner_bytes << " in " << c.outer << "+" << c.outer_bytes;
}

static_assert(range_inside(0, 0x400, 0, 0xa0000), "usable in constant expressions");

}  // namespace
