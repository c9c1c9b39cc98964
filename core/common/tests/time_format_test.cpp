/*
 * Checks formatting and parsing of dates and times against a locale whose pictures the test
 * chooses. ScriptedLocale stands behind the platform's locale entries: it answers picture requests
 * from a map, logs what was asked, and passes names and formatting to the platform defaults. Its
 * state is static, so SetUp refills it before each test. A format reads its pictures when it is
 * constructed, so a test must change a picture before creating the format. The last test swaps in
 * a counting layer to show that the calls go through Windows::g_layer_nt.
 */
#include "core/common/time_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/common/layer_nt.h"
#include "platform/win/errors.h"
#include "platform/win/locale.h"

namespace {

// A scripted locale: the pictures come from the test, names and formatting
// from the layer's invariant locale.
struct ScriptedLocale {
  // Keyed by the requested type. A missing date or time picture falls back to the platform
  // defaults, while missing designators and type 0 make the request fail.
  static inline std::map<LCTYPE, std::u16string> pictures;
  // Holds size queries only, so a picture read in two calls appears once.
  static inline std::vector<LCTYPE> asked;
  static inline std::vector<LCID> locales;
  static inline int date_calls = 0;
  static inline bool fail_date = false;

  static LCID ThreadLocale() { return LOCALE_INVARIANT; }
  // Follows the two-call pattern of GetLocaleInfoW: size 0 asks for the length, a second call
  // copies the text. Lengths include the terminator, so "dd.MM.yyyy" needs 11.
  static int LocaleInfo(LCID locale, LCTYPE type, LPWSTR data, int size) {
    locales.push_back(locale);
    if (type == LOCALE_SSHORTDATE || type == LOCALE_SLONGDATE || type == LOCALE_STIMEFORMAT ||
        type == LOCALE_S1159 || type == LOCALE_S2359 || type == 0) {
      if (size == 0) asked.push_back(type);
      auto found = pictures.find(type);
      if (found == pictures.end()) {
        // Failing here gives a format without locale designators, and the parsing tests then
        // accept AM and PM.
        if (type == 0 || type == LOCALE_S1159 || type == LOCALE_S2359) {
          SetLastError(ERROR_INVALID_FLAGS);
          return 0;
        }
        return platform::locale_defaults().GetLocaleInfoW(locale, type, data, size);
      }
      const int needed = static_cast<int>(found->second.size() + 1);
      if (size == 0) return needed;
      if (size < needed) return 0;
      // The length is in UTF-16 units of two bytes, and the copy takes the terminator along.
      std::memcpy(data, found->second.c_str(), static_cast<size_t>(needed) * 2);
      return needed;
    }
    return platform::locale_defaults().GetLocaleInfoW(locale, type, data, size);
  }
  static int DateFormat(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR picture,
                        LPWSTR out, int size) {
    // Counted before the scripted failure, so a count of 0 means that the formatter was not called
    // at all.
    ++date_calls;
    if (fail_date) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    return platform::locale_defaults().GetDateFormatW(locale, flags, time, picture, out, size);
  }
};

class TimeFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScriptedLocale::pictures = {{LOCALE_SSHORTDATE, u"dd.MM.yyyy"},
                                {LOCALE_SLONGDATE, u"dddd, MMMM d, yyyy"},
                                {LOCALE_STIMEFORMAT, u"HH:mm:ss"}};
    ScriptedLocale::asked.clear();
    ScriptedLocale::locales.clear();
    ScriptedLocale::date_calls = 0;
    ScriptedLocale::fail_date = false;
  }

  platform::ApiOverride<decltype(platform::g_locale.GetThreadLocale)> thread_locale_{
      platform::g_locale.GetThreadLocale, &ScriptedLocale::ThreadLocale};
  platform::ApiOverride<decltype(platform::g_locale.GetLocaleInfoW)> info_{
      platform::g_locale.GetLocaleInfoW, &ScriptedLocale::LocaleInfo};
  platform::ApiOverride<decltype(platform::g_locale.GetDateFormatW)> date_{
      platform::g_locale.GetDateFormatW, &ScriptedLocale::DateFormat};
};

using Common::DateTime;
using Common::TimeFormat;
using Common::TimeFormatWin;

// The third SYSTEMTIME field is the day of the week, counted from Sunday as 0, so the 2 is Tuesday
// and the 5 after it is the day of the month.
DateTime Sample() {
  // Tuesday 2024-03-05 07:08:09.
  return DateTime(SYSTEMTIME{2024, 3, 2, 5, 7, 8, 9, 0}, DateTime::kLocal);
}

// Mode 0 asks for the short date, 1 and 3 for the long one. Modes 4 and -1 end up asking for type
// 0, which the script refuses, and the date picture stays empty.
TEST_F(TimeFormatTest, PictureModeChoosesTheDatePicture) {
  struct Case {
    int32_t mode;
    LCTYPE type;
    const char16_t* picture;
  };
  const Case cases[] = {{0, LOCALE_SSHORTDATE, u"dd.MM.yyyy"},
                        {1, LOCALE_SLONGDATE, u"dddd, MMMM d, yyyy"},
                        {3, LOCALE_SLONGDATE, u"dddd, MMMM d, yyyy"},
                        {4, 0, u""},
                        {-1, 0, u""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The log is cleared for each mode, so the two entries checked below come from this
    // constructor alone, date picture first.
    ScriptedLocale::asked.clear();
    TimeFormatWin format(c.mode, 2);
    ASSERT_EQ(ScriptedLocale::asked.size(), 2u);
    EXPECT_EQ(ScriptedLocale::asked[0], c.type);
    EXPECT_EQ(ScriptedLocale::asked[1], LOCALE_STIMEFORMAT);
    EXPECT_EQ(format.DatePicture(), c.picture);
    EXPECT_EQ(format.TimePicture(), u"HH:mm:ss");
  }
  for (LCID locale : ScriptedLocale::locales) EXPECT_EQ(locale, LOCALE_INVARIANT);
}

// Kinds 0, 1 and 2 give the date, the time, and both joined by a blank. Earlier content of the
// output is replaced when the first part is produced.
TEST_F(TimeFormatTest, FormatsEachOutputKind) {
  std::u16string out = u"old";
  auto date_only = TimeFormat::Create(0, 0);
  EXPECT_EQ(date_only->Format(Sample(), out), 11);  // with the terminator
  EXPECT_EQ(out, u"05.03.2024");

  auto time_only = TimeFormat::Create(0, 1);
  EXPECT_EQ(time_only->Format(Sample(), out), 9);
  EXPECT_EQ(out, u"07:08:09");

  auto both = TimeFormat::Create(1, 2);
  // Kind 2 returns the length without a terminator: 22 characters of date, one blank and 8 of time
  // make 31. The single kinds above count the terminator, 10 + 1 and 8 + 1.
  EXPECT_EQ(both->Format(Sample(), out), 31);
  EXPECT_EQ(out, u"Tuesday, March 5, 2024 07:08:09");
}

TEST_F(TimeFormatTest, PartsNotProducedLeaveTheOutput) {
  // An invalid value: nothing converts, kind 2 still appends its blank.
  std::u16string out = u"keep";
  auto both = TimeFormat::Create(0, 2);
  // Four kept characters plus the appended blank.
  EXPECT_EQ(both->Format(DateTime(), out), 5);
  EXPECT_EQ(out, u"keep ");
  auto date_only = TimeFormat::Create(0, 0);
  out = u"keep";
  // A single kind reports 0 when nothing was produced, and adds no blank.
  EXPECT_EQ(date_only->Format(DateTime(), out), 0);
  EXPECT_EQ(out, u"keep");

  // Picture mode 4: no date picture, so the date part is never asked for.
  auto no_date = TimeFormat::Create(4, 2);
  out = u"keep";
  // The kept text stands where the date would be: 4 + 1 + 8 = 13.
  EXPECT_EQ(no_date->Format(Sample(), out), 13);
  EXPECT_EQ(out, u"keep 07:08:09");
  // The counter runs from the start of the test, so the invalid values above did not reach the
  // system formatter either.
  EXPECT_EQ(ScriptedLocale::date_calls, 0);

  // The system formatter fails: the output stays.
  ScriptedLocale::fail_date = true;
  out = u"keep";
  EXPECT_EQ(date_only->Format(Sample(), out), 0);
  EXPECT_EQ(out, u"keep");

  // An empty time picture: kind 2 ends in the blank.
  ScriptedLocale::fail_date = false;
  ScriptedLocale::pictures[LOCALE_STIMEFORMAT] = u"";
  // A new format is needed because those created earlier have already read the old time picture.
  auto no_time = TimeFormat::Create(0, 2);
  out.clear();
  EXPECT_EQ(no_time->Format(Sample(), out), 11);
  EXPECT_EQ(out, u"05.03.2024 ");
}

// Parse returns 0 and sets the output, or returns -1 and leaves it alone. For the hour, 10 PM
// becomes 22, 12 AM becomes 0 and 12 PM stays 12; a designator with hour 0 or 13 is refused.
TEST_F(TimeFormatTest, ParsesWithThePictures) {
  // Text with a time alone takes the current UTC date, so rows with year 0 are compared with this
  // value.
  const DateTime today = DateTime::NowUtc();
  struct Case {
    int32_t mode;
    int32_t kind;
    const char16_t* time_picture;
    const char16_t* text;
    int32_t result;
    int year, month, day, hour, minute, second;  // year 0: today
  };
  // Rows that must fail stop at the result; their remaining fields are zero and are not looked at.
  const Case cases[] = {
      // Time alone: the fixed pictures first, then the locale's.
      {0, 1, u"HH:mm:ss", u"10:20:30 PM", 0, 0, 0, 0, 22, 20, 30},
      {0, 1, u"HH:mm:ss", u"10:20 PM", 0, 0, 0, 0, 22, 20, 0},
      {0, 1, u"HH:mm:ss", u"12 AM", 0, 0, 0, 0, 0, 0, 0},
      {0, 1, u"HH:mm:ss", u"12:30 PM", 0, 0, 0, 0, 12, 30, 0},
      {0, 1, u"HH:mm:ss", u"7:08:09", 0, 0, 0, 0, 7, 8, 9},
      {0, 1, u"HH'h'mm", u"  (07h30", 0, 0, 0, 0, 7, 30, 0},  // leading punctuation skipped
      {0, 1, u"HH:mm:ss", u"13:00 PM", -1},                     // designator with hour 13
      {0, 1, u"HH:mm:ss", u"0:00 AM", -1},
      {0, 1, u"HH:mm:ss", u"24:00:00", -1},
      {0, 1, u"HH:mm:ss", u"10:60:00", -1},
      {0, 1, u"HH:mm:ss", u"10-20", -1},
      {0, 1, u"HH:mm:ss", u"", -1},
      // Dates.
      {0, 0, u"", u"05.03.2024", 0, 2024, 3, 5, 0, 0, 0},
      {0, 0, u"", u"5.3.2024", -1},     // "dd" takes two digits
      {0, 0, u"", u"05.03.24", -1},     // too few characters for "yyyy"
      {0, 0, u"", u"32.03.2024", -1},
      {0, 0, u"", u"30.02.2024", -1},   // no such day
      {1, 0, u"", u"Tuesday, March 5, 2024", 0, 2024, 3, 5, 0, 0, 0},
      {1, 0, u"", u"Tuesday, Mar 5, 2024", -1},
      // Date and time.
      {0, 2, u"HH:mm:ss", u"05.03.2024 23:59:58", 0, 2024, 3, 5, 23, 59, 58},
      {0, 2, u"hh:mm tt", u"05.03.2024 11:15 PM", 0, 2024, 3, 5, 23, 15, 0},
  };
  for (const Case& c : cases) {
    // Narrows each character to a byte for the trace label, which is enough because the texts are
    // ASCII.
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    ScriptedLocale::pictures[LOCALE_STIMEFORMAT] = c.time_picture;
    auto format = TimeFormat::Create(c.mode, c.kind);
    // 12345 seconds fall on 1 January 1970, a date no row expects, so a year of 1970 after a
    // failure shows that nothing was written.
    DateTime out = DateTime::FromUnixSeconds(12345);
    ASSERT_EQ(format->Parse(c.text, out), c.result);
    if (c.result != 0) {
      EXPECT_EQ(out.Year(), 1970);  // untouched
      continue;
    }
    EXPECT_EQ(out.Kind(), DateTime::kUtc);
    EXPECT_EQ(out.Year(), c.year ? c.year : today.Year());
    EXPECT_EQ(out.Month(), c.month ? c.month : today.Month());
    EXPECT_EQ(out.Day(), c.day ? c.day : today.Day());
    EXPECT_EQ(out.Hour(), c.hour);
    EXPECT_EQ(out.Minute(), c.minute);
    EXPECT_EQ(out.Second(), c.second);
  }
}

// Once the locale supplies designators they take the place of AM and PM: "3:04 nachm." gives 3 +
// 12 = 15, and "PM" no longer parses.
TEST_F(TimeFormatTest, ParsesTheLocaleDesignators) {
  ScriptedLocale::pictures[LOCALE_S1159] = u"vorm.";
  ScriptedLocale::pictures[LOCALE_S2359] = u"nachm.";
  auto format = TimeFormat::Create(0, 1);
  DateTime out;
  ASSERT_EQ(format->Parse(u"3:04 nachm.", out), 0);
  EXPECT_EQ(out.Hour(), 15);
  EXPECT_EQ(format->Parse(u"3:04 PM", out), -1);
}

// The three functions go through the Windows API layer.
class CountingLayer : public Windows::LayerNT {
 public:
  // Counts the call and then lets the base class answer, so the formatted text stays the same as
  // without the counter.
  int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size) override {
    ++locale_calls;
    return LayerNT::GetLocaleInfoW(locale, type, data, size);
  }
  int GetTimeFormatW(LCID l, DWORD f, const SYSTEMTIME* t, LPCWSTR p, LPWSTR o, int s) override {
    ++time_calls;
    return LayerNT::GetTimeFormatW(l, f, t, p, o, s);
  }
  int GetDateFormatW(LCID l, DWORD f, const SYSTEMTIME* t, LPCWSTR p, LPWSTR o, int s) override {
    ++date_calls;
    return LayerNT::GetDateFormatW(l, f, t, p, o, s);
  }
  int locale_calls = 0;
  int time_calls = 0;
  int date_calls = 0;
};

TEST_F(TimeFormatTest, GoesThroughTheLayer) {
  CountingLayer layer;
  Windows::LayerNT* saved = Windows::g_layer_nt;
  // The swap comes before Create, because the constructor already makes the locale calls that are
  // counted.
  Windows::g_layer_nt = &layer;
  auto format = TimeFormat::Create(0, 2);
  std::u16string out;
  format->Format(Sample(), out);
  // Put back before any check, since the layer is a local object and the global pointer must not
  // outlive it.
  Windows::g_layer_nt = saved;
  EXPECT_EQ(out, u"05.03.2024 07:08:09");
  EXPECT_EQ(layer.locale_calls, 4);  // two pictures, a size call and a read each
  // One formatted date and one formatted time cost two calls each.
  EXPECT_EQ(layer.date_calls, 2);
  EXPECT_EQ(layer.time_calls, 2);
}

}  // namespace
