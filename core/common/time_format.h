// Dates and times as text with the thread locale's pictures, and back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/datetime.h"

namespace Common {

class TimeFormat {
 public:
  TimeFormat() = default;
  TimeFormat(const TimeFormat&) = delete;
  TimeFormat& operator=(const TimeFormat&) = delete;

  // Kind 0 and 1: the date or the time part replaces out and the result is
  // the count of the system's formatter (with the terminator), 0 when the
  // part is not produced. Other kinds: date, one blank, time; the result is
  // the length of out. A part that is not produced leaves out as it was.
  virtual int32_t Format(const DateTime& time, std::u16string& out) = 0;
  // 0 and out set on success, -1 otherwise. The value is UTC.
  virtual int32_t Parse(const std::u16string& text, DateTime& out) = 0;
  virtual ~TimeFormat() = default;

  // picture_mode 0: the short date picture, 1 to 3 the long one, other modes
  // none. output_kind 0: date only, 1: time only, other: date and time.
  static std::unique_ptr<TimeFormat> Create(int32_t picture_mode, int32_t output_kind);
};

class TimeFormatWin final : public TimeFormat {
 public:
  TimeFormatWin(int32_t picture_mode, int32_t output_kind);

  int32_t Format(const DateTime& time, std::u16string& out) override;
  int32_t Parse(const std::u16string& text, DateTime& out) override;

  const std::u16string& DatePicture() const { return date_picture_; }
  const std::u16string& TimePicture() const { return time_picture_; }

 private:
  int32_t picture_mode_;
  std::u16string date_picture_;
  std::u16string time_picture_;
  int32_t output_kind_;
};

}  // namespace Common
