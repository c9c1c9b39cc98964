// Speed limiters: file wrappers that pass every read (or write) down and
// sleep between calls so the transfer keeps to a rate, given in bytes per
// second or as a share of full speed.
#pragma once

#include <cstdint>
#include <memory>

#include "core/include/file/file.h"

namespace backupmedia {

// The state and the rule both sides share. Time comes from the tick counter
// of the platform layer (monotonic) and waits go through Common::SleepMs.
class SpeedLimitatorBase {
 public:
  virtual ~SpeedLimitatorBase() = default;

 protected:
  // value: bytes per second, or the percent of full speed for the percent
  // limiters (which get block 0).
  SpeedLimitatorBase(int64_t value, uint32_t block);

  virtual bool HoldsError() = 0;
  // The plain read or write of the file below; the bytes it did.
  virtual uint64_t PassDown(void* buffer, uint64_t length) = 0;

  // Bytes per second: pieces of at most chunk bytes; each window of ten
  // calls is kept at the rate.
  void LimitAbsolute(void* buffer, uint64_t length, uint64_t& count);
  // Percent: sleeps about factor percent of the window's elapsed time.
  void LimitPercent(void* buffer, uint64_t length, uint64_t& count);

  uint32_t factor_;
  uint32_t previous_sleep_ = 0;
  int64_t rate_;
  uint32_t chunk_;
  uint64_t bytes_in_window_ = 0;
  uint32_t calls_in_window_ = 0;
  uint32_t window_start_ = 0;
};

// value 0 or below -99: the file itself. -1..-99: -value percent of full
// speed. Above 0: bytes per second in pieces of the rate rounded up to block.
// Null (and the file destroyed) when the limiter cannot be made.
std::unique_ptr<ri_file> WrapWithSpeedLimit(std::unique_ptr<ri_file> reader, int64_t value, uint32_t block);
std::unique_ptr<o_file> WrapWithSpeedLimit(std::unique_ptr<o_file> file, int64_t value, uint32_t block);

}  // namespace backupmedia
