// Where the image builders take the clock and their random bytes from. The
// system source is the default; tests and the developer command pass a fixed
// one so that an image repeats byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win/types.h"

namespace backupmedia {

class ImageSources {
 public:
  virtual ~ImageSources() = default;
  // Milliseconds since 1970-01-01 UTC.
  virtual int64_t NowUnixMs();
  // UTC minus local time in milliseconds.
  virtual int64_t TimeZoneBiasMs();
  // Fills count bytes (never fails: a pseudo-random fallback is used).
  virtual void RandomBytes(void* buffer, size_t count);

  // The process-wide system source.
  static ImageSources& System();
};

// A fixed clock and a deterministic byte stream (seeded counter).
class FixedImageSources : public ImageSources {
 public:
  FixedImageSources(int64_t now_unix_ms, int64_t bias_ms, uint64_t seed)
      : now_(now_unix_ms), bias_(bias_ms), state_(seed) {}
  int64_t NowUnixMs() override { return now_; }
  int64_t TimeZoneBiasMs() override { return bias_; }
  void RandomBytes(void* buffer, size_t count) override;

 private:
  int64_t now_;
  int64_t bias_;
  uint64_t state_;
};

// The local time of the source broken down, with its offset east of UTC in
// minutes.
struct LocalTime {
  uint16_t year = 1970;
  uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
  uint16_t milliseconds = 0;
  int32_t offset_minutes = 0;
};
LocalTime CurrentLocalTime(ImageSources& sources);

// A random version-4 GUID (variant bits 10) from the source.
GUID MakeRandomGuid(ImageSources& sources);

}  // namespace backupmedia
