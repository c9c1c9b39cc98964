#include "core/common/sleep.h"

#include <atomic>

#include "platform/win/sync.h"

namespace Common {
namespace {

void RealSleep(uint32_t ms) { ::Sleep(ms); }

constinit std::atomic<Sleeper> g_sleeper{&RealSleep};

}  // namespace

void SleepMs(uint32_t ms) { g_sleeper.load(std::memory_order_acquire)(ms); }

Sleeper SetSleeper(Sleeper sleeper) {
  return g_sleeper.exchange(sleeper ? sleeper : &RealSleep, std::memory_order_acq_rel);
}

}  // namespace Common
