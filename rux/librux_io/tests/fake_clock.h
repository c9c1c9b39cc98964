// A monotonic clock that tests move by hand.
#pragma once

#include <stdint.h>

#include "clock_internal.h"

// The time is static, so it carries over from one instance to the next; the destructor puts back
// the previous source, not the time.
class FakeClock {
 public:
  FakeClock() { saved_ = ruxi_set_clock_source(&Now); }
  ~FakeClock() { ruxi_set_clock_source(saved_); }
  static void AdvanceMs(int64_t ms) { ns_ += static_cast<uint64_t>(ms) * 1000000ull; }
  static void SetNs(uint64_t ns) { ns_ = ns; }

 private:
  static uint64_t Now() { return ns_; }
  static inline uint64_t ns_ = 5000000000ull;
  ruxi_clock_source saved_;
};
