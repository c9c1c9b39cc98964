/*
 * Slows a reader or writer by wrapping it in an object that sleeps before it passes a call down.
 * The sign of the value picks the wrapper: negative for a share of full speed, positive for a byte
 * rate, while 0 or an out-of-range share leaves the file unwrapped. The wrapper's Read or Write
 * enters the shared limiting rule, which waits for what earlier calls owe and then reaches the
 * inner file through PassDown. The window counters live in the wrapper and carry over from call to
 * call without a lock, so calls must come one at a time.
 */
#include "core/backup/speed_limit.h"

#include <algorithm>
#include <new>
#include <utility>

#include "core/backup/file_proxy.h"
#include "core/common/sleep.h"
#include "enterprise/file_manager/vfs/include/utils/file_obj_delegate.h"
#include "platform/win/system.h"

namespace backupmedia {
namespace {

// GetTickCount: milliseconds of the monotonic clock, wrapping at 32 bits.
uint32_t TickCount() { return static_cast<uint32_t>(::GetTickCount64()); }

// Rounds the rate up to whole blocks: rate 100000 with block 65536 gives 131072. The percent
// limiters pass block 0 and get 0, which they do not use.
uint32_t ChunkFor(int64_t rate, uint32_t block) {
  if (block == 0 || rate <= 0) return 0;
  const uint64_t rounded = (static_cast<uint64_t>(rate) + block - 1) / block * block;
  // Too large for 32 bits: a power-of-two block divides 2^32, so one block less is still a
  // multiple, such as 4294901760 for 65536.
  if (rounded > UINT32_MAX) return static_cast<uint32_t>(0x100000000ull - block);
  return static_cast<uint32_t>(rounded);
}

namespace read_side {

class SpeedLimitatorBase : public ri_file_delegate_holder<std::unique_ptr<ri_file>>,
                           public backupmedia::SpeedLimitatorBase {
  using Holder = ri_file_delegate_holder<std::unique_ptr<ri_file>>;

 public:
  SpeedLimitatorBase(std::unique_ptr<ri_file> inner, int64_t value, uint32_t block)
      : Holder(std::move(inner)), backupmedia::SpeedLimitatorBase(value, block) {}

  using i_file::Read;

 protected:
  bool HoldsError() override { return HasError(); }
  uint64_t PassDown(void* buffer, uint64_t length) override {
    uint64_t count = 0;
    // The call names Holder because a plain Read would dispatch to the limiter's own override and
    // recurse.
    Holder::Read(buffer, length, count);
    return count;
  }
};

class AbsoluteSpeedLimitator : public SpeedLimitatorBase {
 public:
  using SpeedLimitatorBase::SpeedLimitatorBase;
  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override { LimitAbsolute(buffer, length, count); }
};

class PercentSpeedLimitator : public SpeedLimitatorBase {
 public:
  PercentSpeedLimitator(std::unique_ptr<ri_file> inner, int64_t percent)
      : SpeedLimitatorBase(std::move(inner), percent, 0) {}
  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override { LimitPercent(buffer, length, count); }
};

}  // namespace read_side

namespace write_side {

// Pieces go straight to the inner file's Write; its error is not copied, so
// a failed piece shows as a short count and the error surfaces at Flush.
class WriteSideSpeedLimitatorBase : public FileProxy, public backupmedia::SpeedLimitatorBase {
 public:
  WriteSideSpeedLimitatorBase(std::unique_ptr<o_file> inner, int64_t value, uint32_t block)
      : FileProxy(std::move(inner)), backupmedia::SpeedLimitatorBase(value, block) {}

  using o_file::Write;

 protected:
  bool HoldsError() override { return HasError(); }
  uint64_t PassDown(void* buffer, uint64_t length) override {
    uint64_t count = 0;
    // Without an inner file the count stays 0, which LimitAbsolute takes for a short piece and
    // stops.
    if (Inner()) Inner()->Write(buffer, length, count);
    return count;
  }
};

class AbsoluteSpeedLimitator : public WriteSideSpeedLimitatorBase {
 public:
  using WriteSideSpeedLimitatorBase::WriteSideSpeedLimitatorBase;
  using o_file::Write;
  void Write(const void* buffer, uint64_t length, uint64_t& count) override {
    // The buffer is only read: PassDown hands it to Write.
    LimitAbsolute(const_cast<void*>(buffer), length, count);
  }
};

class PercentSpeedLimitator : public WriteSideSpeedLimitatorBase {
 public:
  PercentSpeedLimitator(std::unique_ptr<o_file> inner, int64_t percent)
      : WriteSideSpeedLimitatorBase(std::move(inner), percent, 0) {}
  using o_file::Write;
  void Write(const void* buffer, uint64_t length, uint64_t& count) override {
    LimitPercent(const_cast<void*>(buffer), length, count);
  }
};

}  // namespace write_side

template <class Absolute, class Percent, class File>
std::unique_ptr<File> Wrap(std::unique_ptr<File> file, int64_t value, uint32_t block) {
  if (value == 0 || value < -99) return file;
  // An absolute limiter needs pieces of at least one byte.
  if (value > 0 && block == 0) block = 1;
  File* limiter = value < 0 ? static_cast<File*>(new (std::nothrow) Percent(std::move(file), -value))
                            : static_cast<File*>(new (std::nothrow) Absolute(std::move(file), value, block));
  return std::unique_ptr<File>(limiter);
}

}  // namespace

// factor_ is the share of time to sleep: 30 percent speed gives 70. For a byte rate the
// subtraction may wrap, but LimitAbsolute does not read factor_.
SpeedLimitatorBase::SpeedLimitatorBase(int64_t value, uint32_t block)
    : factor_(static_cast<uint32_t>(100u - static_cast<uint64_t>(value))),
      rate_(value),
      chunk_(ChunkFor(value, block)) {}

void SpeedLimitatorBase::LimitAbsolute(void* buffer, uint64_t length, uint64_t& count) {
  count = 0;
  if (HoldsError()) return;
  auto* bytes = static_cast<uint8_t*>(buffer);
  uint64_t left = length;
  while (left > 0) {
    uint32_t now = TickCount();
    if (calls_in_window_ == 0) {
      window_start_ = now;
    } else {
      // Milliseconds the window's bytes should have taken: 131072 bytes at 100000 per second give
      // 1310. The first piece of a window has no such wait. Wrap admits only a positive rate here,
      // so the division is defined.
      const uint32_t due = static_cast<uint32_t>(bytes_in_window_ * 1000 / static_cast<uint64_t>(rate_));
      // The signed difference survives the tick counter's wrap: start 0xFFFFFFF0, due 100 and now
      // 0x10 leave a wait of 68.
      const int32_t wait = static_cast<int32_t>(window_start_ + due - now);
      if (wait > 0) {
        Common::SleepMs(static_cast<uint32_t>(wait));
        // A window restarted here begins when its first piece goes down,
        // or its first piece would ride on this sleep.
        now = TickCount();
      }
      // Reset after the wait, so the ten pieces are paid for before their bytes are forgotten.
      if (calls_in_window_ > 9) {
        bytes_in_window_ = 0;
        calls_in_window_ = 0;
        window_start_ = now;
      }
    }
    // chunk_ must be at least 1: a piece of 0 bytes would not count as short, and the loop would
    // not end.
    const uint64_t piece = std::min<uint64_t>(chunk_, left);
    const uint64_t done = PassDown(bytes, piece);
    count += done;
    bytes_in_window_ += done;
    ++calls_in_window_;
    bytes += done;
    left -= done;
    if (HoldsError() || done < piece) break;
  }
}

void SpeedLimitatorBase::LimitPercent(void* buffer, uint64_t length, uint64_t& count) {
  count = 0;
  if (HoldsError() || length == 0) return;
  const uint32_t now = TickCount();
  if (calls_in_window_ == 0) {
    window_start_ = now;
  } else {
    // With factor_ 70, a call 100 ms into the window has target 70 and sleeps 70; one at 270 ms
    // has target 189 and sleeps the missing 119. Unsigned subtraction keeps elapsed right across a
    // tick wrap.
    const uint32_t elapsed = now - window_start_;
    const uint32_t target = static_cast<uint32_t>(uint64_t{elapsed} * factor_ / 100);
    if (target > previous_sleep_) Common::SleepMs(target - previous_sleep_);
    previous_sleep_ = target;
    // The new window starts before this sleep, so the sleep counts in it and
    // the share holds across windows.
    if (calls_in_window_ > 9) {
      window_start_ = now;
      previous_sleep_ = 0;
      calls_in_window_ = 0;
    }
  }
  count = PassDown(buffer, length);
  ++calls_in_window_;
}

std::unique_ptr<ri_file> WrapWithSpeedLimit(std::unique_ptr<ri_file> reader, int64_t value, uint32_t block) {
  return Wrap<read_side::AbsoluteSpeedLimitator, read_side::PercentSpeedLimitator>(std::move(reader), value,
                                                                                   block);
}

std::unique_ptr<o_file> WrapWithSpeedLimit(std::unique_ptr<o_file> file, int64_t value, uint32_t block) {
  return Wrap<write_side::AbsoluteSpeedLimitator, write_side::PercentSpeedLimitator>(std::move(file), value,
                                                                                     block);
}

}  // namespace backupmedia
