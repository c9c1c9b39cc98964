#include "core/common/sleep.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/win/system.h"

namespace Common {
namespace {

std::atomic<uint64_t> g_slept_a{0};
std::atomic<uint64_t> g_slept_b{0};
void SleeperA(uint32_t ms) { g_slept_a += ms; }
void SleeperB(uint32_t ms) { g_slept_b += ms; }

TEST(SleepTest, ReplaceableSleeperNestsAndRestores) {
  g_slept_a = 0;
  g_slept_b = 0;
  {
    ScopedSleeper a(&SleeperA);
    SleepMs(600000);  // ten minutes, not waited for
    {
      ScopedSleeper b(&SleeperB);
      SleepMs(20000);
    }
    SleepMs(5);
    Sleeper previous = SetSleeper(&SleeperB);
    EXPECT_EQ(previous, &SleeperA);
    EXPECT_EQ(SetSleeper(previous), &SleeperB);
  }
  EXPECT_EQ(g_slept_a.load(), 600005u);
  EXPECT_EQ(g_slept_b.load(), 20000u);

  // Back to the real sleep.
  int64_t start = platform::MonotonicMs();
  SleepMs(20);
  EXPECT_GE(platform::MonotonicMs() - start, 19);
  EXPECT_EQ(g_slept_a.load(), 600005u);

  // Null restores the real sleep too.
  Sleeper before = SetSleeper(&SleeperA);
  EXPECT_NE(SetSleeper(nullptr), nullptr);
  start = platform::MonotonicMs();
  SleepMs(20);
  EXPECT_GE(platform::MonotonicMs() - start, 19);
  EXPECT_EQ(g_slept_a.load(), 600005u);
  SetSleeper(before);
}

// Answers true from its third question on.
std::atomic<int> g_questions{0};
bool StopAtThirdQuestion() { return ++g_questions >= 3; }

// A pause that a stop ends: the real sleep asks stop as it goes and returns
// once it answers true (a ten-minute pause ends after two of its steps); a
// replaced sleeper is called once with the whole pause.
TEST(SleepTest, APauseEndsWhenStopAnswersTrue) {
  g_questions = 0;
  const int64_t start = platform::MonotonicMs();
  SleepMsUnless(600000, &StopAtThirdQuestion);
  EXPECT_LT(platform::MonotonicMs() - start, 60000);
  EXPECT_EQ(g_questions.load(), 3);

  // A stop that never comes: the whole pause is slept.
  const int64_t again = platform::MonotonicMs();
  SleepMsUnless(30, [] { return false; });
  EXPECT_GE(platform::MonotonicMs() - again, 29);

  g_slept_a = 0;
  g_questions = 0;
  ScopedSleeper a(&SleeperA);
  SleepMsUnless(600000, &StopAtThirdQuestion);
  EXPECT_EQ(g_slept_a.load(), 600000u);
}

}  // namespace
}  // namespace Common
