// Sleeping of the calling thread. Every long wait of the program goes through
// one replaceable sleeper, so tests can run pauses of minutes without waiting.
#pragma once

#include <cstdint>

namespace Common {

using Sleeper = void (*)(uint32_t ms);

// Blocks the calling thread for ms milliseconds (through the current sleeper).
void SleepMs(uint32_t ms);

// Sleeps ms milliseconds, or less once stop() answers true: the real sleep
// asks it at least every 100 ms; a replaced sleeper is called once with ms.
void SleepMsUnless(uint32_t ms, bool (*stop)());

// Installs a sleeper and returns the one it replaces; null restores the real sleep.
Sleeper SetSleeper(Sleeper sleeper);

// Installs a sleeper for the life of the object (tests).
class ScopedSleeper {
 public:
  explicit ScopedSleeper(Sleeper sleeper) : previous_(SetSleeper(sleeper)) {}
  ~ScopedSleeper() { SetSleeper(previous_); }
  ScopedSleeper(const ScopedSleeper&) = delete;
  ScopedSleeper& operator=(const ScopedSleeper&) = delete;

 private:
  Sleeper previous_;
};

}  // namespace Common
