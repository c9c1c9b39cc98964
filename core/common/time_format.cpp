/*
 * Formats dates and times with the thread locale's pictures and parses such text with a matcher of
 * its own. The TimeFormatWin constructor fetches the pictures; Format hands them to the system
 * formatters, while Parse cuts them into tokens and walks the text along them. What is read
 * gathers in a Fields record that starts as today at midnight, and the caller gets a result only
 * when that record converts to a valid DateTime. For a time alone, a mismatch moves on to the next
 * picture and a range error ends the parse.
 */
#include "core/common/time_format.h"

#include <vector>

#include "core/common/layer_nt.h"
#include "platform/win/locale.h"
#include "platform/win/system.h"

namespace Common {

namespace {

// The fields a parse picture is cut into, longest first within each letter.
constexpr const char16_t* kPictureTokens[] = {u"yyyy", u"yy", u"y",  u"dddd", u"ddd", u"dd",
                                              u"d",    u"MMMM", u"MMM", u"MM", u"M",   u"HH",
                                              u"H",    u"hh", u"h",  u"mm",  u"ss",  u"tt"};
constexpr const char16_t* kMorning = u"AM";
constexpr const char16_t* kEvening = u"PM";

// Time pictures tried before the locale's own when parsing a time alone.
constexpr const char16_t* kFixedTimePictures[] = {u"HH:mm:ss tt", u"HH:mm tt", u"HH tt"};

// The locale, date and time functions go through the Windows API layer.
int LocaleInfo(LCID locale, LCTYPE type, LPWSTR data, int size) {
  Windows::LayerNT* layer = Windows::g_layer_nt;
  return layer ? layer->GetLocaleInfoW(locale, type, data, size) : GetLocaleInfoW(locale, type, data, size);
}

int DateFormat(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR picture, LPWSTR out, int size) {
  Windows::LayerNT* layer = Windows::g_layer_nt;
  return layer ? layer->GetDateFormatW(locale, flags, time, picture, out, size)
               : GetDateFormatW(locale, flags, time, picture, out, size);
}

int TimeFormatText(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR picture, LPWSTR out, int size) {
  Windows::LayerNT* layer = Windows::g_layer_nt;
  return layer ? layer->GetTimeFormatW(locale, flags, time, picture, out, size)
               : GetTimeFormatW(locale, flags, time, picture, out, size);
}

// A locale string: a size call, then the call into a buffer, the text up to
// its first NUL; empty on any failure.
std::u16string LocaleString(LCTYPE type) {
  const LCID locale = GetThreadLocale();
  // The size counts the closing NUL, so the buffer is cut at it below; left in, it would keep a
  // name from matching.
  const int size = LocaleInfo(locale, type, nullptr, 0);
  if (size <= 0) return u"";
  std::u16string buffer(static_cast<size_t>(size), u'\0');
  if (LocaleInfo(locale, type, buffer.data(), size) <= 0) return u"";
  const size_t end = buffer.find(u'\0');
  buffer.resize(end == std::u16string::npos ? buffer.size() : end);
  return buffer;
}

using FormatFunction = int (*)(LCID, DWORD, const SYSTEMTIME*, LPCWSTR, LPWSTR, int);

// One part through the system's formatter; out is replaced only when the
// formatter succeeds. The formatter's count, 0 on failure.
int32_t FormatPart(FormatFunction format, const SYSTEMTIME& time, const std::u16string& picture,
                   std::u16string& out) {
  const LCID locale = GetThreadLocale();
  const int size = format(locale, 0, &time, picture.c_str(), nullptr, 0);
  if (size <= 0) return 0;
  std::u16string buffer(static_cast<size_t>(size), u'\0');
  const int written = format(locale, 0, &time, picture.c_str(), buffer.data(), size);
  if (written <= 0) return 0;
  const size_t end = buffer.find(u'\0');
  buffer.resize(end == std::u16string::npos ? buffer.size() : end);
  out = std::move(buffer);
  return written;
}

// ---- parsing ----

enum class Outcome { kMatch, kMismatch, kRangeError };

struct Token {
  bool field;
  std::u16string text;
};

// Quoted text and characters that start no field become literals, and neighbouring literals join
// into one token. The picture "d 'de' MMMM" gives the field "d", the literal " de " and the field
// "MMMM". An unclosed quote runs to the end.
std::vector<Token> CutPicture(const std::u16string& picture) {
  std::vector<Token> tokens;
  auto literal = [&](char16_t c) {
    if (tokens.empty() || tokens.back().field) tokens.push_back({false, u""});
    tokens.back().text += c;
  };
  size_t i = 0;
  while (i < picture.size()) {
    if (picture[i] == u'\'') {
      ++i;
      while (i < picture.size()) {
        if (picture[i] == u'\'') {
          // Two quotes inside quoted text stand for one quote. This is tested before the closing
          // quote, or the first of the pair would end the quoted text.
          if (i + 1 < picture.size() && picture[i + 1] == u'\'') {
            literal(u'\'');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        literal(picture[i++]);
      }
      continue;
    }
    bool matched = false;
    // The first hit wins, so the order of the list matters: were "d" tried before "dddd", a
    // weekday name would be cut into four day numbers.
    for (const char16_t* pattern : kPictureTokens) {
      const std::u16string_view view(pattern);
      if (picture.compare(i, view.size(), view) == 0) {
        tokens.push_back({true, std::u16string(view)});
        i += view.size();
        matched = true;
        break;
      }
    }
    if (!matched) literal(picture[i++]);
  }
  return tokens;
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

bool IsLetterOrDigit(char16_t c) {
  return IsDigit(c) || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c >= 0x80;
}

// Names of the locale for the name fields and the designators.
struct LocaleNames {
  std::u16string days[7];          // Monday first
  std::u16string short_days[7];
  std::u16string months[12];
  std::u16string short_months[12];
  std::u16string morning;
  std::u16string evening;

  // The constants of each group are consecutive, so LOCALE_SDAYNAME1 + i is the day i places after
  // Monday. A name the system does not give stays empty and never matches; only the designators
  // have a fallback.
  LocaleNames() {
    for (LCTYPE i = 0; i < 7; ++i) {
      days[i] = LocaleString(LOCALE_SDAYNAME1 + i);
      short_days[i] = LocaleString(LOCALE_SABBREVDAYNAME1 + i);
    }
    for (LCTYPE i = 0; i < 12; ++i) {
      months[i] = LocaleString(LOCALE_SMONTHNAME1 + i);
      short_months[i] = LocaleString(LOCALE_SABBREVMONTHNAME1 + i);
    }
    morning = LocaleString(LOCALE_S1159);
    evening = LocaleString(LOCALE_S2359);
    if (morning.empty()) morning = kMorning;
    if (evening.empty()) evening = kEvening;
  }
};

// The longest of names standing at pos: its index, or -1.
int MatchName(const std::u16string& text, size_t pos, const std::u16string* names, int count,
              size_t& length) {
  int found = -1;
  length = 0;
  for (int i = 0; i < count; ++i) {
    const std::u16string& name = names[i];
    // Units are compared exactly, so case counts. Only a strictly longer name replaces a hit: with
    // the names "1" and "12", the text "12" gives the second, and of two equal names the earlier
    // index stays.
    if (!name.empty() && name.size() > length && text.compare(pos, name.size(), name) == 0) {
      found = i;
      length = name.size();
    }
  }
  return found;
}

// Digits at pos: exactly `exact` of them (too few characters left is a range
// error), or a run of min..max.
Outcome ReadNumber(const std::u16string& text, size_t& pos, size_t exact, size_t min, size_t max,
                   uint32_t& value) {
  value = 0;
  if (exact != 0) {
    if (text.size() - pos < exact) return Outcome::kRangeError;
    for (size_t i = 0; i < exact; ++i) {
      if (!IsDigit(text[pos + i])) return Outcome::kMismatch;
      value = value * 10 + static_cast<uint32_t>(text[pos + i] - u'0');
    }
    pos += exact;
    return Outcome::kMatch;
  }
  size_t n = 0;
  // At most 999999 takes one more digit, so the value ends at 9999999 or below and cannot overflow
  // 32 bits. Leading zeros do not use up this room, and the rest of the run is still consumed.
  while (pos + n < text.size() && n < max && IsDigit(text[pos + n])) {
    // A long run saturates; it fails the range checks or the conversion.
    if (value < 1000000) value = value * 10 + static_cast<uint32_t>(text[pos + n] - u'0');
    ++n;
  }
  if (n < min) return Outcome::kMismatch;
  pos += n;
  return Outcome::kMatch;
}

// The numbers are wider than SYSTEMTIME's 16-bit members, so a large one can be rejected before it
// is narrowed. The hour stays as written until all tokens are read, since "tt" may stand before
// it.
struct Fields {
  uint32_t year, month, day, hour, minute, second;
  bool designator = false;
  bool evening = false;
};

// Moves pos past one field and stores its value. The fields yyyy, yy, MM and dd need their exact
// width, so "dd" refuses "5/" where "d" takes the 5; hours, minutes and seconds take one or two
// digits.
Outcome MatchField(const std::u16string& token, const std::u16string& text, size_t& pos,
                   const LocaleNames& names, Fields& f) {
  constexpr size_t kAnyRun = static_cast<size_t>(-1);
  size_t length = 0;
  if (token == u"yyyy") return ReadNumber(text, pos, 4, 0, 0, f.year);
  if (token == u"yy") return ReadNumber(text, pos, 2, 0, 0, f.year);
  if (token == u"y") return ReadNumber(text, pos, 0, 1, kAnyRun, f.year);
  if (token == u"d") return ReadNumber(text, pos, 0, 1, kAnyRun, f.day);
  if (token == u"M") return ReadNumber(text, pos, 0, 1, kAnyRun, f.month);
  if (token == u"dd") return ReadNumber(text, pos, 2, 0, 0, f.day);
  if (token == u"MM") return ReadNumber(text, pos, 2, 0, 0, f.month);
  // Both letter cases read alike; only a matched designator makes the hour one of a 12-hour clock.
  if (token == u"HH" || token == u"H" || token == u"hh" || token == u"h") {
    return ReadNumber(text, pos, 0, 1, 2, f.hour);
  }
  if (token == u"mm") return ReadNumber(text, pos, 0, 1, 2, f.minute);
  if (token == u"ss") return ReadNumber(text, pos, 0, 1, 2, f.second);
  if (token == u"dddd" || token == u"ddd") {
    // The day of week is not kept: the date fields decide the day.
    const std::u16string* list = token == u"dddd" ? names.days : names.short_days;
    if (MatchName(text, pos, list, 7, length) < 0) return Outcome::kMismatch;
    pos += length;
    return Outcome::kMatch;
  }
  if (token == u"MMMM" || token == u"MMM") {
    const std::u16string* list = token == u"MMMM" ? names.months : names.short_months;
    const int month = MatchName(text, pos, list, 12, length);
    if (month < 0) return Outcome::kMismatch;
    f.month = static_cast<uint32_t>(month) + 1;
    pos += length;
    return Outcome::kMatch;
  }
  // "tt"
  const std::u16string designators[2] = {names.morning, names.evening};
  const int which = MatchName(text, pos, designators, 2, length);
  if (which < 0) return Outcome::kMismatch;
  f.designator = true;
  f.evening = which == 1;
  pos += length;
  return Outcome::kMatch;
}

Outcome ParsePicture(const std::u16string& picture, const std::u16string& text,
                     const LocaleNames& names, DateTime& out) {
  if (text.empty()) return Outcome::kMismatch;
  // Fields the picture lacks keep these values: a time alone falls on today's UTC date, a date
  // alone on 00:00:00.
  const DateTime today = DateTime::NowUtc();
  Fields f{today.Year(), today.Month(), today.Day(), 0, 0, 0};
  // Leading blanks and ASCII punctuation are passed over, so "  9:30" starts at the 9. This
  // happens once; between fields the text must carry the picture's literals exactly.
  size_t pos = 0;
  while (pos < text.size() && !IsLetterOrDigit(text[pos])) ++pos;
  for (const Token& token : CutPicture(picture)) {
    if (!token.field) {
      if (text.compare(pos, token.text.size(), token.text) != 0) return Outcome::kMismatch;
      pos += token.text.size();
      continue;
    }
    const Outcome outcome = MatchField(token.text, text, pos, names, f);
    if (outcome != Outcome::kMatch) return outcome;
  }
  if (f.day > 31 || f.month > 13 || f.hour > 23 || f.minute > 59 || f.second > 59) {
    return Outcome::kRangeError;
  }
  // On the 12-hour clock 12 comes before 1: 12 AM becomes 0, 12 PM stays 12 and 3 PM becomes 15.
  // An hour of 0 or 15 beside a designator is a range error.
  if (f.designator) {
    if (f.hour < 1 || f.hour > 12) return Outcome::kRangeError;
    if (!f.evening && f.hour == 12) f.hour = 0;
    if (f.evening && f.hour < 12) f.hour += 12;
  }
  // Checked before the cast to WORD, which would turn 67560 into 2024.
  if (f.year > 0xFFFF) return Outcome::kRangeError;
  SYSTEMTIME fields{};
  fields.wYear = static_cast<WORD>(f.year);
  fields.wMonth = static_cast<WORD>(f.month);
  fields.wDay = static_cast<WORD>(f.day);
  fields.wHour = static_cast<WORD>(f.hour);
  fields.wMinute = static_cast<WORD>(f.minute);
  fields.wSecond = static_cast<WORD>(f.second);
  // Through the file-time form and the seconds since 1970.
  uint64_t seconds = 0;
  if (!SystemTimeToUnixSeconds(fields, seconds)) return Outcome::kRangeError;
  const DateTime value = DateTime::FromUnixSeconds(seconds);
  if (!value.IsValid()) return Outcome::kRangeError;
  out = value;
  return Outcome::kMatch;
}

}  // namespace

std::unique_ptr<TimeFormat> TimeFormat::Create(int32_t picture_mode, int32_t output_kind) {
  return std::make_unique<TimeFormatWin>(picture_mode, output_kind);
}

// The mode chooses only the date picture. Both pictures are fixed here under the constructing
// thread's locale, whereas formatting and the names for parsing use the calling thread's locale at
// each call, so the two agree only while that locale stays the same.
TimeFormatWin::TimeFormatWin(int32_t picture_mode, int32_t output_kind)
    : picture_mode_(picture_mode), output_kind_(output_kind) {
  LCTYPE date_type = 0;  // no such information: an empty picture
  if (picture_mode == 0) {
    date_type = LOCALE_SSHORTDATE;
  } else if (picture_mode >= 1 && picture_mode <= 3) {
    date_type = LOCALE_SLONGDATE;
  }
  date_picture_ = LocaleString(date_type);
  time_picture_ = LocaleString(LOCALE_STIMEFORMAT);
}

int32_t TimeFormatWin::Format(const DateTime& time, std::u16string& out) {
  SYSTEMTIME fields{};
  // A time that does not convert makes both parts answer 0 and leave their target as it was.
  const bool convertible = time.ToSystemTime(fields);
  auto date_part = [&](std::u16string& target) -> int32_t {
    if (date_picture_.empty() || !convertible) return 0;
    return FormatPart(&DateFormat, fields, date_picture_, target);
  };
  auto time_part = [&](std::u16string& target) -> int32_t {
    if (time_picture_.empty() || !convertible) return 0;
    return FormatPart(&TimeFormatText, fields, time_picture_, target);
  };
  if (output_kind_ == 0) return date_part(out);
  if (output_kind_ == 1) return time_part(out);
  date_part(out);
  out += u' ';
  // FormatPart replaces its target, so the time needs a string of its own; written straight to out
  // it would wipe the date.
  std::u16string time_text;
  if (time_part(time_text) > 0) out += time_text;
  return static_cast<int32_t>(out.size());
}

int32_t TimeFormatWin::Parse(const std::u16string& text, DateTime& out) {
  const LocaleNames names;
  if (output_kind_ == 0) {
    return ParsePicture(date_picture_, text, names, out) == Outcome::kMatch ? 0 : -1;
  }
  if (output_kind_ == 1) {
    // Each of these pictures requires a designator. Where the locale's evening designator is "PM",
    // "3:05 PM" misses the first picture and matches "HH:mm tt" as 15:05. "14:30:00" misses all
    // three and is left to the locale's own picture.
    for (const char16_t* picture : kFixedTimePictures) {
      const Outcome outcome = ParsePicture(picture, text, names, out);
      if (outcome == Outcome::kMatch) return 0;
      if (outcome == Outcome::kRangeError) return -1;
    }
    return ParsePicture(time_picture_, text, names, out) == Outcome::kMatch ? 0 : -1;
  }
  // The two parts must stand one space apart, as Format writes them.
  return ParsePicture(date_picture_ + u' ' + time_picture_, text, names, out) == Outcome::kMatch
             ? 0
             : -1;
}

}  // namespace Common
