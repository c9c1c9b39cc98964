/*
 * Checks that random bytes fill exactly the requested count, and that a failing system source
 * fails a strong request but not one that accepts pseudo-random bytes. Fakes for the system source
 * provoke the failure and record the count.
 */
#include "core/common/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/win/system.h"

namespace Common {
namespace {

BOOL Failing(void*, size_t) { return FALSE; }

// The fake is a plain function without state of its own, so it leaves the count here for the test.
size_t g_seen_count = 0;
BOOL RecordCount(void*, size_t count) {
  g_seen_count = count;
  return TRUE;
}

TEST(Random, FillsTheWholeBufferFromTheSystem) {
  for (size_t n : {1u, 3u, 16u, 255u, 4096u, 100000u}) {
    // The eight zero bytes behind the count are a guard that reveals an overrun.
    std::vector<uint8_t> a(n + 8, 0), b(n + 8, 0);
    ASSERT_TRUE(GenerateRandomBytes(a.data(), n, true));
    ASSERT_TRUE(GenerateRandomBytes(b.data(), n, true));
    for (size_t i = n; i < n + 8; ++i) EXPECT_EQ(a[i], 0) << "wrote past the count";
    // Shorter results may be equal by chance: two single bytes agree once in 256 runs.
    if (n >= 16) {
      EXPECT_NE(std::memcmp(a.data(), b.data(), n), 0);
      // Both halves were filled, not only a prefix.
      EXPECT_NE(std::vector<uint8_t>(a.begin() + n / 2, a.begin() + n),
                std::vector<uint8_t>(n - n / 2, 0));
    }
  }
  EXPECT_TRUE(GenerateRandomBytes(nullptr, 0, true));
}

TEST(Random, CountIsPassedWhole) {
  platform::ApiOverride random(platform::g_system.RtlGenRandom, &RecordCount);
  uint8_t unused[1];
  // Cut to 32 bits, this count would arrive as 16.
  const size_t huge = (size_t{1} << 32) + 16;  // the double never touches the buffer
  ASSERT_TRUE(GenerateRandomBytes(unused, huge, true));
  EXPECT_EQ(g_seen_count, huge);
}

TEST(Random, SystemFailure) {
  platform::ApiOverride random(platform::g_system.RtlGenRandom, &Failing);
  std::vector<uint8_t> buffer(4096, 0);
  EXPECT_FALSE(GenerateRandomBytes(buffer.data(), buffer.size(), true));
  // Not strong: the pseudo-random fallback fills every byte.
  std::vector<uint8_t> a(4096, 0), b(4096, 0);
  ASSERT_TRUE(GenerateRandomBytes(a.data(), a.size(), false));
  ASSERT_TRUE(GenerateRandomBytes(b.data(), b.size(), false));
  EXPECT_NE(a, b);
  size_t zeros = 0;
  for (uint8_t x : a) zeros += x == 0;
  EXPECT_LT(zeros, 64u);  // about 16 expected
  // A fill that stopped early would leave the tail at zero.
  EXPECT_NE(std::vector<uint8_t>(a.end() - 32, a.end()), std::vector<uint8_t>(32, 0));
}

TEST(Random, ConcurrentCallers) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so the references they hold stay valid.
  std::vector<std::vector<uint8_t>> out(8, std::vector<uint8_t>(64));
  for (auto& buffer : out) {
    threads.emplace_back([&buffer] { EXPECT_TRUE(GenerateRandomBytes(buffer.data(), 64, false)); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 1; i < out.size(); ++i) EXPECT_NE(out[0], out[i]);
}

}  // namespace
}  // namespace Common
