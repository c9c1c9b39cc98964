/*
 * Checks the seeded generator, the range draw built on it, and the system random source. The
 * generator's whole state is a uint32_t held by the caller, so a fixed seed replays the same
 * values and the statistical bounds here cannot fail by chance. Separate tests pin the exact
 * sequence, both ends of a range, and how far one range draw moves the state.
 */
#include <gtest/gtest.h>
#include <limits.h>

#include <set>

#include "rux_io.h"

TEST(RandomTest, Sequence) {
  uint32_t st;
  rux_srandom(&st, 1);
  EXPECT_EQ(rux_random(&st), 1103527590u);
  EXPECT_EQ(st, 1103527590u);
  // The same as (12345 - state * 1043968403) mod 2^31.
  uint32_t a = 987654321u, b = a;
  for (int i = 0; i < 100; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so the mask leaves the exact value modulo 2^31. From
    // state 1, 12345 - 1043968403 wraps to 1103527590, the value expected above.
    uint32_t want = (12345u - b * 1043968403u) & 0x7FFFFFFFu;
    b = want;
    EXPECT_EQ(rux_random(&a), want);
  }
}

TEST(RandomTest, RangeEnds) {
  uint32_t st = 99;
  EXPECT_EQ(rux_rand_range(&st, 17, 17), 17u);
  EXPECT_EQ(rux_rand_range(&st, UINT64_MAX, UINT64_MAX), UINT64_MAX);
  std::set<uint64_t> seen;
  for (int i = 0; i < 200; ++i) {
    // Both ends are included, even where upper bound + 1 would wrap to 0.
    uint64_t v = rux_rand_range(&st, UINT64_MAX - 1, UINT64_MAX);
    ASSERT_GE(v, UINT64_MAX - 1);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 2u);
  seen.clear();
  for (int i = 0; i < 600; ++i) {
    uint64_t v = rux_rand_range(&st, 10, 12);
    ASSERT_GE(v, 10u);
    ASSERT_LE(v, 12u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST(RandomTest, FullRangeSpreads) {
  uint32_t st = 5;
  int high = 0;
  std::set<uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    uint64_t v = rux_rand_range(&st, 0, UINT64_MAX);
    seen.insert(v);
    if (v >> 63) ++high;
  }
  EXPECT_GT(seen.size(), 990u);
  EXPECT_GT(high, 400);
  EXPECT_LT(high, 600);
}

TEST(RandomTest, StateEndsAtThirdDraw) {
  uint32_t a = 42, b = 42;
  rux_rand_range(&a, 0, 100);
  rux_random(&b);
  rux_random(&b);
  rux_random(&b);
  // One range draw takes three generator steps; changing that would shift every later value for a
  // given seed.
  EXPECT_EQ(a, b);
}

TEST(RandomTest, ReversedRangeIsAnInvariantFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint32_t st = 1;
  EXPECT_DEATH(rux_rand_range(&st, 5, 4), "BUG at");
}

TEST(RandomTest, SystemSource) {
  // Exactly len bytes filled; a negative len is refused rather than reported as filled.
  const struct {
    int len;
    int want;
  } cases[] = {{64, 0}, {1, 0}, {0, 0}, {-1, -87}, {INT_MIN, -87}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    unsigned char buf[65] = {};
    EXPECT_EQ(rux_get_urandom(buf, c.len), c.want);
    int nonzero = 0;
    for (int i = 0; i < c.len; ++i) nonzero += buf[i] != 0;
    if (c.len == 64) {
      EXPECT_GT(nonzero, 40);
    }
    // With a negative len this starts at 0, so a refused call must leave all 65 bytes untouched.
    for (int i = c.len > 0 ? c.len : 0; i < 65; ++i) EXPECT_EQ(buf[i], 0) << i;
  }
  uint32_t st = 0;
  uint32_t seed = rux_srandomdev(&st);
  EXPECT_EQ(st, seed);
}
