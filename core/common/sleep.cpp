/*
 * Routes sleeps through one atomic function pointer that tests can swap, and cuts long real sleeps
 * into short steps so that a stop request can end them early.
 */
#include "core/common/sleep.h"

#include <algorithm>
#include <atomic>

#include "platform/win/sync.h"
#include "platform/win/system.h"

namespace Common {
namespace {

void RealSleep(uint32_t ms) { ::Sleep(ms); }

constinit std::atomic<Sleeper> g_sleeper{&RealSleep};

}  // namespace

void SleepMs(uint32_t ms) { g_sleeper.load(std::memory_order_acquire)(ms); }

void SleepMsUnless(uint32_t ms, bool (*stop)()) {
  const Sleeper sleeper = g_sleeper.load(std::memory_order_acquire);
  if (sleeper != &RealSleep) {
    sleeper(ms);
    return;
  }
  constexpr int64_t kStepMs = 100;
  const int64_t deadline = platform::MonotonicMs() + ms;
  // stop() is asked before each step, the first included; 250 ms is slept as about 100, 100 and
  // 50.
  for (int64_t left = ms; left > 0 && !stop(); left = deadline - platform::MonotonicMs()) {
    ::Sleep(static_cast<uint32_t>(std::min(left, kStepMs)));
  }
}

Sleeper SetSleeper(Sleeper sleeper) {
  return g_sleeper.exchange(sleeper ? sleeper : &RealSleep, std::memory_order_acq_rel);
}

}  // namespace Common
