#include "core/backup/image/image_sources.h"

#include <algorithm>

#include "core/common/datetime.h"
#include "core/common/random.h"

namespace backupmedia {

int64_t ImageSources::NowUnixMs() { return Common::CurrentUnixTimeMs(); }

int64_t ImageSources::TimeZoneBiasMs() { return Common::TimeZoneBiasMs(); }

void ImageSources::RandomBytes(void* buffer, size_t count) { Common::GenerateRandomBytes(buffer, count, false); }

ImageSources& ImageSources::System() {
  static ImageSources* system = new ImageSources();  // never destroyed: used until exit
  return *system;
}

void FixedImageSources::RandomBytes(void* buffer, size_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  for (size_t i = 0; i < count; ++i) {
    // splitmix64: cheap, and every byte depends on the seed
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    out[i] = static_cast<uint8_t>(z ^ (z >> 31));
  }
}

LocalTime CurrentLocalTime(ImageSources& sources) {
  // The last instant a four-digit year names: later clocks stop there
  // rather than wrap or fall back to 1970.
  constexpr int64_t kLastMs = 253402300799999;
  const int64_t bias = sources.TimeZoneBiasMs();
  int64_t local_ms = 0;
  if (__builtin_sub_overflow(sources.NowUnixMs(), bias, &local_ms)) local_ms = bias < 0 ? kLastMs : 0;
  local_ms = std::clamp<int64_t>(local_ms, 0, kLastMs);
  SYSTEMTIME st{};
  LocalTime out;
  // No zone lies more than a day away; the timestamp fields hold no more.
  out.offset_minutes = static_cast<int32_t>(std::clamp<int64_t>(-(bias / 60000), -1440, 1440));
  if (!Common::UnixSecondsToSystemTime(static_cast<uint64_t>(local_ms / 1000), st)) return out;
  out.year = st.wYear;
  out.month = static_cast<uint8_t>(st.wMonth);
  out.day = static_cast<uint8_t>(st.wDay);
  out.hour = static_cast<uint8_t>(st.wHour);
  out.minute = static_cast<uint8_t>(st.wMinute);
  out.second = static_cast<uint8_t>(st.wSecond);
  out.milliseconds = static_cast<uint16_t>(local_ms % 1000);
  return out;
}

GUID MakeRandomGuid(ImageSources& sources) {
  uint8_t bytes[16];
  sources.RandomBytes(bytes, sizeof bytes);
  bytes[7] = static_cast<uint8_t>((bytes[7] & 0x0F) | 0x40);  // version 4 in Data3's high nibble
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10
  GUID guid{};
  guid.Data1 = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
               static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  guid.Data2 = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
  guid.Data3 = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
  for (int i = 0; i < 8; ++i) guid.Data4[i] = bytes[8 + i];
  return guid;
}

}  // namespace backupmedia
