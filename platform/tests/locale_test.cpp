/*
 * Checks the Windows-style locale calls: turning strftime formats into Windows date and time
 * pictures, looking up locale strings, and formatting dates, times and numbers. The expected
 * pictures feed the later tests, since formatting without a picture uses the one derived from the
 * locale. Results are mostly read in two calls, the first with a null buffer to get the size with
 * its terminator, the second to fill a buffer of that size. Failures return 0 and leave their
 * reason in GetLastError. The locale comes from environment variables, so tests that depend on
 * them must set, clear and restore them.
 */
#include "platform/win/locale.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/win/errors.h"

namespace {

// Cuts each UTF-16 unit down to one char, so the result is faithful for ASCII text only; it serves
// to give readable failure messages.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// Pictures of glibc formats as several locales write them.
TEST(LocalePictures, TranslatesStrftimeFormats) {
  struct Case {
    const char* name;
    // Four strings in the order short date, time, 12-hour time, date with time. The long date
    // picture is derived from the fourth, the time picture from the second.
    platform::StrftimeFormats formats;
    const char* short_date;
    const char* long_date;
    const char* time;
  };
  // In "C" the fourth string loses its time fields and its names are widened, so "%a %b %e
  // %H:%M:%S %Y" gives "dddd MMMM d yyyy". In "en_US" the time %r expands through the third
  // string. "flags" drops the padding for %-d and quotes the bare letter h, which would otherwise
  // read as an hour. "quote" has no fourth string, so its long date repeats the short one. "self"
  // refers to itself through %x, %X and %c; the expansion has to stop and yield the same defaults
  // as "empty".
  const Case cases[] = {
      {"C", {u"%m/%d/%y", u"%H:%M:%S", u"%I:%M:%S %p", u"%a %b %e %H:%M:%S %Y"},
       "MM/dd/yy", "dddd MMMM d yyyy", "HH:mm:ss"},
      {"en_US", {u"%m/%d/%Y", u"%r", u"%I:%M:%S %p", u"%a %d %b %Y %r %Z"},
       "MM/dd/yyyy", "dddd dd MMMM yyyy", "hh:mm:ss tt"},
      {"de_DE", {u"%d.%m.%Y", u"%T", u"", u"%a %d %b %Y %T %Z"},
       "dd.MM.yyyy", "dddd dd MMMM yyyy", "HH:mm:ss"},
      {"ja_JP", {u"%Y\u5e74%m\u6708%d\u65e5", u"%H\u6642%M\u5206%S\u79d2", u"%p%I\u6642%M\u5206%S\u79d2",
                 u"%Y\u5e74%m\u6708%d\u65e5 %H\u6642%M\u5206%S\u79d2"},
       "", "", ""},  // checked below in UTF-16
      {"flags", {u"%-d/%-m/%y", u"%-H h %M", u"", u"%x, %X"},
       "d/M/yy", "d/M/yy", "H 'h' mm"},
      {"quote", {u"%d de %B", u"%l'%M %P", u"", u""},
       "dd 'de' MMMM", "dd 'de' MMMM", "h''mm tt"},
      {"empty", {u"", u"", u"", u""}, "MM/dd/yy", "dddd, MMMM dd, yyyy", "HH:mm:ss"},
      {"self", {u"%x", u"%X", u"", u"%c"}, "MM/dd/yy", "dddd, MMMM dd, yyyy", "HH:mm:ss"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string short_date = platform::PictureFromStrftime(c.formats, LOCALE_SSHORTDATE);
    const std::u16string long_date = platform::PictureFromStrftime(c.formats, LOCALE_SLONGDATE);
    const std::u16string time = platform::PictureFromStrftime(c.formats, LOCALE_STIMEFORMAT);
    // These pictures hold characters outside ASCII, which Narrow would garble.
    if (std::string(c.name) == "ja_JP") {
      EXPECT_EQ(short_date, u"yyyy\u5e74MM\u6708dd\u65e5");
      EXPECT_EQ(long_date, u"yyyy\u5e74MM\u6708dd\u65e5");
      EXPECT_EQ(time, u"HH\u6642mm\u5206ss\u79d2");
      continue;
    }
    EXPECT_EQ(Narrow(short_date), c.short_date);
    EXPECT_EQ(Narrow(long_date), c.long_date);
    EXPECT_EQ(Narrow(time), c.time);
  }
  // LOCALE_S1159 names a text, not a picture, so there is nothing to translate.
  EXPECT_EQ(platform::PictureFromStrftime({}, LOCALE_S1159), u"");
}

// Runs each test with the three locale variables unset, so the machine's own settings cannot
// change the expected strings.
class LocaleFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
      // The value is copied before unsetenv, because the pointer from getenv need not stay valid
      // once the environment changes.
      if (const char* value = getenv(name)) saved_.emplace_back(name, value);
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

  // Asks for the size first, then fills a string of exactly that size; "AM" gives 3, and pop_back
  // removes the terminator. A failed lookup returns "?", which matches none of the expected texts.
  // EXPECT is used since the ASSERT macros work only in functions returning void.
  static std::u16string Info(LCTYPE type) {
    const int size = GetLocaleInfoW(GetThreadLocale(), type, nullptr, 0);
    if (size <= 0) return u"?";
    std::u16string text(static_cast<size_t>(size), u'\0');
    EXPECT_EQ(GetLocaleInfoW(GetThreadLocale(), type, text.data(), size), size);
    text.pop_back();
    return text;
  }

  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(LocaleFunctions, AnswersTheCLocale) {
  setenv("LC_TIME", "no_SUCH.locale", 1);  // not installed: falls back to C
  EXPECT_EQ(GetThreadLocale(), LOCALE_USER_DEFAULT);
  EXPECT_EQ(Info(LOCALE_SSHORTDATE), u"MM/dd/yy");
  EXPECT_EQ(Info(LOCALE_STIMEFORMAT), u"HH:mm:ss");
  EXPECT_EQ(Info(LOCALE_S1159), u"AM");
  EXPECT_EQ(Info(LOCALE_S2359), u"PM");
  EXPECT_EQ(Info(LOCALE_SDAYNAME1), u"Monday");
  // Day names count from Monday, so offset 6 is Sunday; SYSTEMTIME counts its days from Sunday
  // instead.
  EXPECT_EQ(Info(LOCALE_SDAYNAME1 + 6), u"Sunday");
  EXPECT_EQ(Info(LOCALE_SABBREVDAYNAME1 + 6), u"Sun");
  EXPECT_EQ(Info(LOCALE_SMONTHNAME1 + 11), u"December");
  EXPECT_EQ(Info(LOCALE_SABBREVMONTHNAME1), u"Jan");
}

TEST_F(LocaleFunctions, ReportsWindowsErrors) {
  char16_t small[3];
  // Clears any earlier error so that the first check cannot pass on a stale one.
  SetLastError(0);
  EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, 0, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  // "January" needs 8 units with its terminator, so 3 are too few.
  EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SMONTHNAME1, small, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // This id is neither LOCALE_USER_DEFAULT nor LOCALE_INVARIANT, and is refused.
  EXPECT_EQ(GetLocaleInfoW(0x0409, LOCALE_SMONTHNAME1, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // The fields are year, month, day of week, day, then the time. 2023 is no leap year, so 29
  // February is refused even when only the size is asked for.
  const SYSTEMTIME bad_date{2023, 2, 0, 29, 0, 0, 0, 0};
  EXPECT_EQ(GetDateFormatW(LOCALE_INVARIANT, 0, &bad_date, u"d", nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  const SYSTEMTIME bad_time{2024, 1, 0, 1, 24, 0, 0, 0};
  EXPECT_EQ(GetTimeFormatW(LOCALE_INVARIANT, 0, &bad_time, u"H", nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  const SYSTEMTIME good{2024, 3, 0, 5, 7, 8, 9, 0};
  // A flag that selects a locale picture conflicts with an explicit picture, so the two together
  // are refused.
  EXPECT_EQ(GetDateFormatW(LOCALE_INVARIANT, DATE_LONGDATE, &good, u"d", nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  EXPECT_EQ(GetTimeFormatW(LOCALE_INVARIANT, 1, &good, u"H", nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
}

TEST_F(LocaleFunctions, FormatsPictures) {
  struct Case {
    bool date;
    SYSTEMTIME time;
    const char16_t* picture;
    const char16_t* expected;
  };
  // Most dates pass day of week 0, yet 5 March 2024 prints as Tuesday, so that field is ignored.
  // "gg" prints nothing here. A doubled quote gives one apostrophe both inside and outside quoted
  // text. On the 12-hour clock, hour 0 prints as 12 AM, 12 as 12 PM and 13 as 1 PM; a single t
  // keeps just the first letter.
  const Case cases[] = {
      {true, {2024, 3, 0, 5, 0, 0, 0, 0}, u"d/M/y dd.MM.yy yyyy", u"5/3/24 05.03.24 2024"},
      {true, {2024, 3, 0, 5, 0, 0, 0, 0}, u"ddd dddd MMM MMMM", u"Tue Tuesday Mar March"},
      {true, {2000, 1, 6, 1, 0, 0, 0, 0}, u"dddd gg", u"Saturday "},  // day of week computed
      {true, {2024, 12, 0, 31, 0, 0, 0, 0}, u"'day' d 'of' MMMM''s", u"day 31 of December's"},
      {true, {2024, 7, 0, 9, 0, 0, 0, 0}, u"'it''s' d", u"it's 9"},
      {false, {2024, 1, 0, 1, 0, 5, 9, 0}, u"h:mm:ss tt|H|hh t", u"12:05:09 AM|0|12 A"},
      {false, {2024, 1, 0, 1, 13, 45, 0, 0}, u"h:m:s tt HH", u"1:45:0 PM 13"},
      {false, {2024, 1, 0, 1, 12, 0, 0, 0}, u"hh 'h' tt", u"12 h PM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.picture));
    auto format = c.date ? GetDateFormatW : GetTimeFormatW;
    const int size = format(LOCALE_INVARIANT, 0, &c.time, c.picture, nullptr, 0);
    ASSERT_GT(size, 0);
    std::u16string out(static_cast<size_t>(size), u'\0');
    EXPECT_EQ(format(LOCALE_INVARIANT, 0, &c.time, c.picture, out.data(), size), size);
    EXPECT_EQ(out.back(), u'\0');
    out.pop_back();
    EXPECT_EQ(out, c.expected);
    // One unit has room for the terminator alone, so any non-empty result must fail with 0.
    char16_t tiny[1];
    EXPECT_EQ(format(LOCALE_INVARIANT, 0, &c.time, c.picture, tiny, 1), c.expected[0] ? 0 : 1);
  }
  // Without a picture: the locale's own.
  const SYSTEMTIME t{2024, 3, 0, 5, 7, 8, 9, 0};
  char16_t out[64];
  ASSERT_GT(GetDateFormatW(LOCALE_INVARIANT, 0, &t, nullptr, out, 64), 0);
  EXPECT_EQ(std::u16string(out), u"03/05/24");
  ASSERT_GT(GetDateFormatW(LOCALE_INVARIANT, DATE_LONGDATE, &t, nullptr, out, 64), 0);
  EXPECT_EQ(std::u16string(out), u"Tuesday March 5 2024");
  ASSERT_GT(GetTimeFormatW(LOCALE_INVARIANT, 0, &t, nullptr, out, 64), 0);
  EXPECT_EQ(std::u16string(out), u"07:08:09");
}

// Turns a failure into a visible marker, and checks that the returned count is the text length
// plus one for the terminator.
std::u16string FormatNumber(const char16_t* value, const NUMBERFMTW* format, LCID locale = LOCALE_INVARIANT) {
  char16_t out[64];
  const int n = GetNumberFormatW(locale, 0, value, format, out, 64);
  if (n == 0) return u"<failed>";
  EXPECT_EQ(static_cast<size_t>(n), std::u16string(out).size() + 1);
  return out;
}

TEST(NumberFormat, RoundsGroupsAndPlacesTheSign) {
  // Writable arrays, because NUMBERFMTW holds non-const pointers to its separators.
  char16_t dot[] = u".", comma[] = u",", space[] = u" ", sep3[] = u"::'";
  struct Case {
    const char16_t* value;
    // Fields are decimal digits, leading zero, grouping, decimal separator, thousands separator
    // and negative order. Grouping 3 repeats threes, 0 turns grouping off, and 32 means three and
    // then twos, as in 12,34,56,789.
    NUMBERFMTW format;
    // Halves round away from zero, and the carry can add a group: 999.995 becomes 1,000.00. The
    // sign is decided after rounding, so -0.001 prints as 0.00. Surplus leading zeros are dropped
    // before grouping.
    const char16_t* expected;
  } cases[] = {
      {u"1234567.891", {2, 1, 3, dot, comma, 1}, u"1,234,567.89"},
      {u"1234567.895", {2, 1, 3, dot, comma, 1}, u"1,234,567.90"},
      {u"999.995", {2, 1, 3, dot, comma, 1}, u"1,000.00"},
      {u"-999.5", {0, 1, 3, dot, comma, 1}, u"-1,000"},
      {u"-1.5", {1, 1, 3, dot, comma, 0}, u"(1.5)"},
      {u"-1.5", {1, 1, 3, dot, comma, 2}, u"- 1.5"},
      {u"-1.5", {1, 1, 3, dot, comma, 3}, u"1.5-"},
      {u"-1.5", {1, 1, 3, dot, comma, 4}, u"1.5 -"},
      {u"-0.001", {2, 1, 3, dot, comma, 1}, u"0.00"},  // no sign on zero
      {u".5", {3, 0, 3, comma, dot, 1}, u",500"},
      {u"0.5", {1, 1, 0, dot, comma, 1}, u"0.5"},
      {u"123456789", {0, 1, 0, dot, comma, 1}, u"123456789"},
      {u"123456789", {0, 1, 32, dot, comma, 1}, u"12,34,56,789"},
      {u"00012345", {1, 1, 2, sep3, space, 1}, u"1 23 45::'0"},
      {u"7.", {0, 1, 3, dot, comma, 1}, u"7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.value));
    EXPECT_EQ(FormatNumber(c.value, &c.format), std::u16string(c.expected));
  }
}

TEST(NumberFormat, LocaleDefaultsSizesAndRefusals) {
  const char* saved = getenv("LC_ALL");
  // Copied before setenv can invalidate the pointer; afterwards saved only tells whether the
  // variable existed, so an unset one is unset again.
  const std::string old = saved ? saved : "";
  // "C" and a locale that is not installed use the invariant separators.
  for (const char* name : {"C", "xx_NOWHERE.UTF-8"}) {
    setenv("LC_ALL", name, 1);
    EXPECT_EQ(FormatNumber(u"-1234.5", nullptr, LOCALE_USER_DEFAULT), u"-1,234.50");
  }
  if (saved)
    setenv("LC_ALL", old.c_str(), 1);
  else
    unsetenv("LC_ALL");
  EXPECT_EQ(FormatNumber(u"1234", nullptr), u"1,234.00");

  // "1,234.00" is 8 units plus the terminator, which makes the 8-unit buffer below one short.
  EXPECT_EQ(GetNumberFormatW(LOCALE_INVARIANT, 0, u"1234", nullptr, nullptr, 0), 9);
  char16_t small[8];
  EXPECT_EQ(GetNumberFormatW(LOCALE_INVARIANT, 0, u"1234", nullptr, small, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Accepted text is an optional minus, digits and at most one point, with at least one digit;
  // spaces, plus signs, exponents and separators are refused.
  for (const char16_t* bad : {u"", u"-", u".", u"1e5", u" 1", u"1,000", u"+1", u"1.2.3", u"--1"}) {
    EXPECT_EQ(GetNumberFormatW(LOCALE_INVARIANT, 0, bad, nullptr, small, 8), 0) << Narrow(bad);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  char16_t dot[] = u".", comma[] = u",", four[] = u"....";
  // Each row spoils one field of a valid format. Grouping 32, order 4 and a three-unit separator
  // are accepted above, while 33, 5 and four units are refused.
  const NUMBERFMTW bad_formats[] = {
      {10, 1, 3, dot, comma, 1}, {2, 2, 3, dot, comma, 1}, {2, 1, 33, dot, comma, 1},
      {2, 1, 3, dot, comma, 5},  {2, 1, 3, four, comma, 1}, {2, 1, 3, dot, nullptr, 1},
  };
  for (const NUMBERFMTW& f : bad_formats) {
    EXPECT_EQ(GetNumberFormatW(LOCALE_INVARIANT, 0, u"1", &f, small, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  const NUMBERFMTW good{2, 1, 3, dot, comma, 1};
  // Flags must be 0 when a format is passed.
  EXPECT_EQ(GetNumberFormatW(LOCALE_INVARIANT, LOCALE_NOUSEROVERRIDE, u"1", &good, small, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  EXPECT_EQ(GetNumberFormatW(0x0409, 0, u"1", nullptr, small, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
