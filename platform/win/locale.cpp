// Locale information from glibc's locale data, and the Windows picture
// formatter of dates and times.
#include "platform/win/locale.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "platform/win/errors.h"
#include "platform/win/system.h"
#include "platform/win/utf.h"

PLATFORM_DEFINE_API(locale, PLATFORM_LOCALE_API)

namespace platform {

namespace {

// ---- strftime formats into pictures ----

enum class Part { kDate, kTime, kNone, kText };

// A kNone token has empty text. It marks a conversion that has no picture equivalent, so that
// Picture drops the text following it.
struct Token {
  Part part;
  std::u16string text;  // the picture piece, or the literal text
};

// Nested %x, %c, ... deeper than this (a locale naming itself) are dropped.
constexpr int kMaxNesting = 4;

// Joins neighbouring text, also across nested formats, into one token. Picture relies on this when
// it trims just the first and last token.
void AddText(std::vector<Token>& tokens, const std::u16string& text) {
  if (!tokens.empty() && tokens.back().part == Part::kText) {
    tokens.back().text += text;
  } else {
    tokens.push_back({Part::kText, text});
  }
}

// Appends the tokens of a strftime format, expanding composite conversions by recursion:
// "%d.%m.%Y" gives dd, ".", MM, ".", yyyy. With long_names, abbreviated day and month names become
// full ones, as a long date wants. The first call passes depth 0.
void Tokenise(const StrftimeFormats& formats, const std::u16string& format, bool long_names,
              int depth, std::vector<Token>& tokens) {
  if (depth > kMaxNesting) return;
  auto nested = [&](const std::u16string& inner) {
    Tokenise(formats, inner, long_names, depth + 1, tokens);
  };
  size_t i = 0;
  while (i < format.size()) {
    const char16_t c = format[i++];
    if (c != u'%') {
      AddText(tokens, std::u16string(1, c));
      continue;
    }
    // Flags, width and the E / O modifiers change nothing a picture can say,
    // except that '-' drops the leading zero.
    bool no_pad = false;
    // A '-' anywhere among the flags counts, so "%-d" gives "d" where "%d" gives "dd".
    while (i < format.size() && (format[i] == u'_' || format[i] == u'-' || format[i] == u'0' ||
                                 format[i] == u'^' || format[i] == u'#')) {
      no_pad = no_pad || format[i] == u'-';
      ++i;
    }
    while (i < format.size() && format[i] >= u'0' && format[i] <= u'9') ++i;
    if (i < format.size() && (format[i] == u'E' || format[i] == u'O')) ++i;
    // A format that ends inside a conversion, such as a lone '%', contributes nothing for it.
    if (i >= format.size()) break;
    const char16_t conversion = format[i++];
    auto date = [&](const char16_t* piece) { tokens.push_back({Part::kDate, piece}); };
    auto time = [&](const char16_t* piece) { tokens.push_back({Part::kTime, piece}); };
    switch (conversion) {
      case u'a': date(long_names ? u"dddd" : u"ddd"); break;
      case u'A': date(u"dddd"); break;
      case u'b':
      case u'h': date(long_names ? u"MMMM" : u"MMM"); break;
      case u'B': date(u"MMMM"); break;
      case u'd': date(no_pad ? u"d" : u"dd"); break;
      case u'e': date(u"d"); break;
      case u'm': date(no_pad ? u"M" : u"MM"); break;
      case u'y': date(no_pad ? u"y" : u"yy"); break;
      case u'Y': date(u"yyyy"); break;
      case u'D': nested(u"%m/%d/%y"); break;
      case u'F': nested(u"%Y-%m-%d"); break;
      case u'x': nested(formats.date); break;
      case u'H': time(no_pad ? u"H" : u"HH"); break;
      case u'k': time(u"H"); break;
      case u'I': time(no_pad ? u"h" : u"hh"); break;
      case u'l': time(u"h"); break;
      case u'M': time(no_pad ? u"m" : u"mm"); break;
      case u'S': time(no_pad ? u"s" : u"ss"); break;
      case u'p':
      case u'P': time(u"tt"); break;
      case u'T': nested(u"%H:%M:%S"); break;
      case u'R': nested(u"%H:%M"); break;
      // A locale without a 12-hour format gets this one, which becomes "hh:mm:ss tt".
      case u'r': nested(formats.time_ampm.empty() ? u"%I:%M:%S %p" : formats.time_ampm); break;
      case u'X': nested(formats.time); break;
      case u'c': nested(formats.date_time); break;
      case u'n':
      case u't': AddText(tokens, u" "); break;
      case u'%': AddText(tokens, u"%"); break;
      default: tokens.push_back({Part::kNone, u""}); break;  // zone, week numbers, ...
    }
  }
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n'; }

// Separators left dangling at the end once the time part is cut off.
bool IsTrailingSeparator(char16_t c) {
  return IsBlank(c) || c == u',' || c == u';' || c == u':' || c == u'-' || c == u'/';
}

// Literal text in a picture: ASCII letters go in apostrophes, an apostrophe
// is doubled.
void AppendLiteral(std::u16string& out, const std::u16string& text) {
  // An unquoted letter could be read as a field by WalkPicture. Quotes open and close where
  // letters begin and end, so " de " becomes " 'de' " with the blanks outside.
  bool quoted = false;
  for (const char16_t c : text) {
    const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    if (letter != quoted) {
      out += u'\'';
      quoted = letter;
    }
    if (c == u'\'') {
      out += u"''";
    } else {
      out += c;
    }
  }
  if (quoted) out += u'\'';
}

// Keeps the conversions of one part and the text that follows a kept
// conversion (or leads up to the first one when that one is kept); blanks at
// the start and blanks and separators at the end go.
std::u16string Picture(const std::vector<Token>& tokens, Part keep) {
  // With "%a %d %b %Y %T", long names and the date part kept, the tokens up to yyyy and the blank
  // after it stay. The time conversions and their colons go, and trimming the blank leaves "dddd
  // dd MMMM yyyy".
  std::vector<Token> kept;
  bool previous_kept = false;
  bool seen_conversion = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (token.part != Part::kText) {
      seen_conversion = true;
      previous_kept = token.part == keep;
      if (previous_kept) kept.push_back(token);
      continue;
    }
    bool keep_text = previous_kept;
    // Text before the first conversion shares the fate of that conversion, so look ahead for it. A
    // format without conversions keeps its text.
    if (!seen_conversion) {
      keep_text = true;
      for (size_t j = i + 1; j < tokens.size(); ++j) {
        if (tokens[j].part != Part::kText) {
          keep_text = tokens[j].part == keep;
          break;
        }
      }
    }
    if (keep_text) kept.push_back(token);
  }
  if (!kept.empty() && kept.front().part == Part::kText) {
    std::u16string& text = kept.front().text;
    size_t n = 0;
    while (n < text.size() && IsBlank(text[n])) ++n;
    text.erase(0, n);
  }
  if (!kept.empty() && kept.back().part == Part::kText) {
    std::u16string& text = kept.back().text;
    while (!text.empty() && IsTrailingSeparator(text.back())) text.pop_back();
  }
  std::u16string picture;
  for (const Token& token : kept) {
    if (token.part == Part::kText) {
      AppendLiteral(picture, token.text);
    } else {
      picture += token.text;
    }
  }
  return picture;
}

// ---- the locale's data ----

std::u16string ToUtf16(const char* text, const char* codeset) {
  if (!text) return u"";
  const size_t length = std::strlen(text);
  // ANSI_X3.4-1968 is glibc's name for ASCII, which is a subset of UTF-8 and needs no iconv.
  if (!codeset || std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "ANSI_X3.4-1968") == 0) {
    return Utf8ToUtf16Lossy(text, length);
  }
  static_assert(std::endian::native == std::endian::little);
  // Naming the byte order keeps iconv from writing a byte order mark, and the little-endian units
  // can go straight into the string's storage.
  iconv_t cd = iconv_open("UTF-16LE", codeset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return Utf8ToUtf16Lossy(text, length);
  std::u16string out(length, u'\0');  // one unit per byte is always enough here
  char* in = const_cast<char*>(text);
  size_t in_left = length;
  char* dest = reinterpret_cast<char*>(out.data());
  size_t dest_left = out.size() * sizeof(char16_t);
  const size_t done = iconv(cd, &in, &in_left, &dest, &dest_left);
  iconv_close(cd);
  // A conversion that fails midway is discarded, and the whole text takes the lossy path instead.
  if (done == static_cast<size_t>(-1)) return Utf8ToUtf16Lossy(text, length);
  // dest_left counts bytes: 6 input bytes that gave 5 units leave 2 bytes, so the string shrinks
  // from 6 to 5.
  out.resize(out.size() - dest_left / sizeof(char16_t));
  return out;
}

// The user's locale as glibc finds it for LC_TIME; "C" when it is not
// installed.
class UserLocale {
 public:
  // The first variable that is set and not empty decides, in the usual POSIX order. LC_CTYPE is
  // loaded from the same name, so that CODESET describes the bytes of the LC_TIME texts.
  explicit UserLocale(bool invariant) {
    const char* name = "C";
    if (!invariant) {
      for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* value = getenv(variable);
        if (value && *value) {
          name = value;
          break;
        }
      }
    }
    locale_ = newlocale(LC_TIME_MASK | LC_CTYPE_MASK, name, static_cast<locale_t>(0));
    // newlocale returns null for a locale that is not installed. If "C" fails too, Valid() is
    // false, and Item must not be called.
    if (!locale_) locale_ = newlocale(LC_TIME_MASK | LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    codeset_ = locale_ ? nl_langinfo_l(CODESET, locale_) : nullptr;
  }
  ~UserLocale() {
    if (locale_) freelocale(locale_);
  }
  // A copy would free the same locale_t twice.
  UserLocale(const UserLocale&) = delete;
  UserLocale& operator=(const UserLocale&) = delete;

  bool Valid() const { return locale_ != static_cast<locale_t>(0); }
  std::u16string Item(nl_item item) const { return ToUtf16(nl_langinfo_l(item, locale_), codeset_); }

  StrftimeFormats Formats() const {
    return {Item(D_FMT), Item(T_FMT), Item(T_FMT_AMPM), Item(D_T_FMT)};
  }

 private:
  locale_t locale_;
  // Points into the data of locale_, so it is good only until freelocale.
  const char* codeset_;
};

// Maps an LCID to the locale behind it; false for an LCID not served.
bool LocaleKind(LCID locale, bool& invariant) {
  // Any other LCID is refused, so a request for a particular language fails instead of getting the
  // user's texts. On failure, invariant is left as it was.
  switch (locale) {
    case LOCALE_NEUTRAL:
    case LOCALE_USER_DEFAULT:
    case LOCALE_SYSTEM_DEFAULT:
      invariant = false;
      return true;
    case LOCALE_INVARIANT:
      invariant = true;
      return true;
    default:
      return false;
  }
}

// Windows' Monday-first day index (0..6) as glibc's Sunday-first item.
nl_item DayItem(nl_item sunday_first, LCTYPE index) {
  // Index 0 (Monday) gives offset 1, the second item; index 6 (Sunday) gives 7 % 7 = 0, the first.
  return static_cast<nl_item>(sunday_first + static_cast<nl_item>((index + 1) % 7));
}

// The text of a locale type; false (ERROR_INVALID_FLAGS) for an unknown type.
bool LocaleText(const UserLocale& user, LCTYPE type, std::u16string& out) {
  // The day and month types have consecutive values, as have glibc's items, so an offset from the
  // first picks the text. The caller must have removed LOCALE_NOUSEROVERRIDE, or no comparison
  // would match.
  if (type >= LOCALE_SDAYNAME1 && type < LOCALE_SDAYNAME1 + 7) {
    out = user.Item(DayItem(DAY_1, type - LOCALE_SDAYNAME1));
  } else if (type >= LOCALE_SABBREVDAYNAME1 && type < LOCALE_SABBREVDAYNAME1 + 7) {
    out = user.Item(DayItem(ABDAY_1, type - LOCALE_SABBREVDAYNAME1));
  } else if (type >= LOCALE_SMONTHNAME1 && type < LOCALE_SMONTHNAME1 + 12) {
    out = user.Item(static_cast<nl_item>(MON_1 + static_cast<nl_item>(type - LOCALE_SMONTHNAME1)));
  } else if (type >= LOCALE_SABBREVMONTHNAME1 && type < LOCALE_SABBREVMONTHNAME1 + 12) {
    out = user.Item(
        static_cast<nl_item>(ABMON_1 + static_cast<nl_item>(type - LOCALE_SABBREVMONTHNAME1)));
  } else if (type == LOCALE_S1159) {
    out = user.Item(AM_STR);
  } else if (type == LOCALE_S2359) {
    out = user.Item(PM_STR);
  } else if (type == LOCALE_SSHORTDATE || type == LOCALE_SLONGDATE || type == LOCALE_STIMEFORMAT) {
    out = PictureFromStrftime(user.Formats(), type);
  } else {
    return false;
  }
  return true;
}

// Copies text and its terminator out the Windows way: size 0 asks for the
// length.
int Answer(const std::u16string& text, LPWSTR out, int size) {
  // The terminator counts: for "AM", size 0 returns 3, size 2 fails with nothing written, and size
  // 3 copies and returns 3. Callers have already refused a negative size and a null buffer with a
  // nonzero size.
  const size_t needed = text.size() + 1;
  if (needed > 0x7FFFFFFF) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (size == 0) return static_cast<int>(needed);
  if (static_cast<size_t>(size) < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(out, text.c_str(), needed * sizeof(char16_t));
  return static_cast<int>(needed);
}

// ---- numbers ----

struct NumberStyle {
  // The defaults are the invariant style, "-1,234.50". A grouping of 0 means none, 1 to 9 is the
  // group size, and 32 means a group of three followed by groups of two. The members are filled by
  // position in GetNumberFormatW, so their order matters.
  UINT digits = 2;
  bool leading_zero = true;
  UINT grouping = 3;
  std::u16string decimal = u".";
  std::u16string thousand = u",";
  UINT negative_order = 1;
};

// The separators and grouping of the user's numbers (LC_NUMERIC); the
// invariant ones for the invariant locale, for "C" and for a locale that is
// not installed.
void LocaleNumberStyle(bool invariant, NumberStyle& style) {
  // Set first, so that each early return below leaves the complete invariant style.
  style = NumberStyle{};
  if (invariant) return;
  const char* name = "C";
  for (const char* variable : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
    const char* v = getenv(variable);
    if (v && *v) {
      name = v;
      break;
    }
  }
  // These locales have no thousands separator. Loading them would switch grouping off and print
  // 1234.00 instead of 1,234.00.
  if (std::strcmp(name, "C") == 0 || std::strncmp(name, "C.", 2) == 0 || std::strcmp(name, "POSIX") == 0)
    return;
  locale_t numeric = newlocale(LC_NUMERIC_MASK | LC_CTYPE_MASK, name, static_cast<locale_t>(0));
  if (!numeric) return;
  const char* codeset = nl_langinfo_l(CODESET, numeric);
  const std::u16string decimal = ToUtf16(nl_langinfo_l(RADIXCHAR, numeric), codeset);
  // An empty decimal separator keeps the default ".", while an empty thousands separator is taken
  // over and turns grouping off below.
  if (!decimal.empty()) style.decimal = decimal;
  style.thousand = ToUtf16(nl_langinfo_l(THOUSEP, numeric), codeset);
  // Each byte is the size of a group, counted from the decimal point. Sizes 3 then 2 become 32,
  // and 3 then 3, or 3 alone, becomes 3. A first byte of 0 or above 9, such as CHAR_MAX, means no
  // grouping.
  const char* groups = nl_langinfo_l(GROUPING, numeric);
  const int first = groups ? static_cast<unsigned char>(groups[0]) : 0;
  const int second = first ? static_cast<unsigned char>(groups[1]) : 0;
  if (first <= 0 || first > 9 || style.thousand.empty())
    style.grouping = 0;
  else
    style.grouping = first == 3 && second == 2 ? 32 : static_cast<UINT>(first);
  // Only now, because the strings from nl_langinfo_l belong to the locale and had to be copied
  // first.
  freelocale(numeric);
}

// A decimal number in the given style; false for text that is no number.
bool FormatNumber(const char16_t* value, const NumberStyle& style, std::u16string& out) {
  // Works on the digits as text, so the size of the number is not bound by an integer or floating
  // type. "5." and ".5" are accepted; ".", "-", a plus sign, blanks and separators are refused.
  const char16_t* p = value;
  const bool negative = *p == u'-';
  if (negative) ++p;
  std::string whole, fraction;
  for (; *p >= u'0' && *p <= u'9'; ++p) whole.push_back(static_cast<char>(*p));
  if (*p == u'.')
    for (++p; *p >= u'0' && *p <= u'9'; ++p) fraction.push_back(static_cast<char>(*p));
  if (*p != 0 || (whole.empty() && fraction.empty())) return false;
  // Round half away from zero at the digits kept.
  const bool up = fraction.size() > style.digits && fraction[style.digits] >= '5';
  // Cuts or pads with zeros to the wanted digits. The rounding digit was read before, since this
  // may remove it.
  fraction.resize(style.digits, '0');
  if (up) {
    // Whole and fraction are joined so that a carry can cross the point. "9.995" at 2 digits
    // becomes "999", turns into "000", gets a leading 1 and is split again into "10" and "00".
    std::string all = whole + fraction;
    size_t i = all.size();
    while (i > 0 && all[i - 1] == '9') all[--i] = '0';
    if (i == 0)
      all.insert(all.begin(), '1');
    else
      ++all[i - 1];
    whole = all.substr(0, all.size() - fraction.size());
    fraction = all.substr(all.size() - fraction.size());
  }
  // For a whole part of zeros alone the search returns npos, and min turns that into the full
  // length, so everything is erased.
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
  // Judged after rounding, so "-0.001" at 2 digits gives "0.00" without a sign.
  const bool zero = whole.empty() && fraction.find_first_not_of('0') == std::string::npos;
  if (whole.empty() && style.leading_zero) whole = "0";
  // Groups from the decimal point leftwards.
  std::u16string number;
  // Style 32 starts with a group of three and changes to two after the first separator: 1234567
  // becomes 12,34,567. Group 0 disables separators. A separator goes in only when another digit
  // follows on its left, so none can lead the number.
  const size_t first = style.grouping == 32 ? 3 : style.grouping;
  size_t in_group = 0, group = first;
  for (size_t i = whole.size(); i > 0; --i) {
    if (group && in_group == group) {
      number.insert(0, style.thousand);
      in_group = 0;
      if (style.grouping == 32) group = 2;
    }
    number.insert(number.begin(), static_cast<char16_t>(whole[i - 1]));
    ++in_group;
  }
  if (!fraction.empty()) {
    number += style.decimal;
    for (char c : fraction) number.push_back(static_cast<char16_t>(c));
  }
  if (!negative || zero) {
    out = number;
    return true;
  }
  // For 1.1 the orders 0 to 4 give "(1.1)", "-1.1", "- 1.1", "1.1-" and "1.1 -".
  switch (style.negative_order) {
    case 0: out = u"(" + number + u")"; break;
    case 2: out = u"- " + number; break;
    case 3: out = number + u"-"; break;
    case 4: out = number + u" -"; break;
    default: out = u"-" + number; break;
  }
  return true;
}

// ---- pictures into text ----

bool IsLeapYear(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table without a check.
unsigned DaysInMonth(unsigned y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// 0 = Sunday (Zeller's rule on the Gregorian calendar).
unsigned DayOfWeek(unsigned y, unsigned m, unsigned d) {
  static constexpr unsigned kOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count with the previous year, which puts the leap day at its end. For 1
  // January 2000, y is 1999: 1999 + 499 - 19 + 4 + 0 + 1 = 2484, and 2484 % 7 = 6, a Saturday.
  if (m < 3) --y;
  return (y + y / 4 - y / 100 + y / 400 + kOffsets[m - 1] + d) % 7;
}

// The minimum pads but never cuts: 5 with 2 digits gives "05", 12 with 1 gives "12". The loop runs
// at least once, so 0 gives "0".
std::u16string Number(unsigned value, size_t min_digits) {
  std::u16string digits;
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + value % 10));
    value /= 10;
  } while (value != 0);
  while (digits.size() < min_digits) digits.insert(digits.begin(), u'0');
  return digits;
}

// Runs through a picture: literal text goes to out, each run of one field
// letter to field(letter, run length).
template <class Field>
void WalkPicture(const char16_t* picture, const char16_t* letters, std::u16string& out,
                 Field&& field) {
  // With the letters "hHmst", the picture "h 'o''clock'" calls field('h', 1) and then adds "
  // o'clock". Characters that are not field letters are copied even without quotes.
  const std::u16string_view fields(letters);
  for (const char16_t* p = picture; *p;) {
    if (*p == u'\'') {
      ++p;
      if (*p == u'\'') {  // '' outside quotes
        out += u'\'';
        ++p;
        continue;
      }
      // A doubled apostrophe inside quotes is one apostrophe and does not end them. A quote left
      // open runs to the end of the picture.
      while (*p) {
        if (*p == u'\'') {
          if (p[1] == u'\'') {
            out += u'\'';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        out += *p++;
      }
      continue;
    }
    if (fields.find(*p) == std::u16string_view::npos) {
      out += *p++;
      continue;
    }
    const char16_t letter = *p;
    size_t run = 0;
    while (*p == letter) {
      ++run;
      ++p;
    }
    field(letter, run);
  }
}

bool LocalNow(SYSTEMTIME& now) {
  FILETIME utc{};
  FILETIME local{};
  GetSystemTimeAsFileTime(&utc);
  return FileTimeToLocalFileTime(&utc, &local) && FileTimeToSystemTime(&local, &now);
}

}  // namespace

std::u16string PictureFromStrftime(const StrftimeFormats& formats, LCTYPE type) {
  std::vector<Token> tokens;
  std::u16string picture;
  switch (type & ~LOCALE_NOUSEROVERRIDE) {
    case LOCALE_SSHORTDATE:
      Tokenise(formats, formats.date, false, 0, tokens);
      picture = Picture(tokens, Part::kDate);
      return picture.empty() ? u"MM/dd/yy" : picture;
    case LOCALE_SLONGDATE:
      // glibc has no separate long date, so it is cut out of the combined date and time format,
      // with names written in full.
      Tokenise(formats, formats.date_time, true, 0, tokens);
      picture = Picture(tokens, Part::kDate);
      // A combined format that yields no date picture falls back to the plain date format, still
      // with full names.
      if (picture.empty()) {
        Tokenise(formats, formats.date, true, 0, tokens);
        picture = Picture(tokens, Part::kDate);
      }
      return picture.empty() ? u"dddd, MMMM dd, yyyy" : picture;
    case LOCALE_STIMEFORMAT:
      // "%H:%M:%S" becomes "HH:mm:ss". The 12-hour format is used only when the locale's normal
      // time format is empty.
      Tokenise(formats, formats.time.empty() ? formats.time_ampm : formats.time, false, 0, tokens);
      picture = Picture(tokens, Part::kTime);
      return picture.empty() ? u"HH:mm:ss" : picture;
    default:
      return u"";
  }
}

namespace locale_impl {

// LocaleKind accepts this value, so callers can pass it on to the functions below.
LCID GetThreadLocale() { return LOCALE_USER_DEFAULT; }

int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size) {
  bool invariant = false;
  if (size < 0 || (size > 0 && !data) || !LocaleKind(locale, invariant)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Loaded anew for each call, so a changed environment variable takes effect at the next one.
  const UserLocale user(invariant);
  std::u16string text;
  if (!user.Valid()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (!LocaleText(user, type & ~LOCALE_NOUSEROVERRIDE, text)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  return Answer(text, data, size);
}

int GetDateFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR picture, LPWSTR out,
                   int size) {
  bool invariant = false;
  if (size < 0 || (size > 0 && !out) || !LocaleKind(locale, invariant)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  flags &= ~LOCALE_NOUSEROVERRIDE;
  // A picture of the caller's own excludes the short and long date flags, and the two flags
  // exclude each other. LOCALE_NOUSEROVERRIDE was removed above and is accepted with either.
  if ((picture && flags != 0) || (flags & ~(DATE_SHORTDATE | DATE_LONGDATE)) != 0 ||
      flags == (DATE_SHORTDATE | DATE_LONGDATE)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  SYSTEMTIME date{};
  if (time) {
    date = *time;
  } else if (!LocalNow(date)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The month is tested before DaysInMonth uses it as an index, so the order of these conditions
  // matters.
  if (date.wYear < 1601 || date.wYear > 30827 || date.wMonth < 1 || date.wMonth > 12 ||
      date.wDay < 1 || date.wDay > DaysInMonth(date.wYear, date.wMonth)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const UserLocale user(invariant);
  if (!user.Valid()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // Declared outside the branch because picture then points into it and is read until the walk
  // ends.
  std::u16string own_picture;
  if (!picture) {
    own_picture = PictureFromStrftime(user.Formats(),
                                      flags == DATE_LONGDATE ? LOCALE_SLONGDATE : LOCALE_SSHORTDATE);
    picture = own_picture.c_str();
  }
  // Computed from the date, so the wDayOfWeek passed by the caller has no influence.
  const unsigned weekday = DayOfWeek(date.wYear, date.wMonth, date.wDay);
  std::u16string text;
  WalkPicture(picture, u"dMyg", text, [&](char16_t letter, size_t run) {
    switch (letter) {
      case u'd':
        // Runs of one or two give the number, three the short name and four or more the full name.
        // For the 9th, "d" gives "9" and "dd" gives "09". Months follow the same rule.
        if (run <= 2) {
          text += Number(date.wDay, run);
        } else {
          text += user.Item(run == 3 ? ABDAY_1 + static_cast<nl_item>(weekday)
                                     : DAY_1 + static_cast<nl_item>(weekday));
        }
        break;
      case u'M':
        if (run <= 2) {
          text += Number(date.wMonth, run);
        } else {
          const auto index = static_cast<nl_item>(date.wMonth - 1);
          text += user.Item(run == 3 ? ABMON_1 + index : MON_1 + index);
        }
        break;
      case u'y':
        // For 2005, "y" gives "5", "yy" gives "05" and longer runs give "2005".
        text += run <= 2 ? Number(date.wYear % 100u, run) : Number(date.wYear, 4);
        break;
      default:  // the era
        break;
    }
  });
  return Answer(text, out, size);
}

int GetTimeFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR picture, LPWSTR out,
                   int size) {
  bool invariant = false;
  if (size < 0 || (size > 0 && !out) || !LocaleKind(locale, invariant)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if ((flags & ~LOCALE_NOUSEROVERRIDE) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  SYSTEMTIME now{};
  if (!time) {
    if (!LocalNow(now)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    time = &now;
  }
  // Only the time fields are checked; the date part of the structure is ignored. A leap second of
  // 60 is refused.
  if (time->wHour > 23 || time->wMinute > 59 || time->wSecond > 59 || time->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const UserLocale user(invariant);
  if (!user.Valid()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  std::u16string own_picture;
  if (!picture) {
    own_picture = PictureFromStrftime(user.Formats(), LOCALE_STIMEFORMAT);
    picture = own_picture.c_str();
  }
  // Hour 0 becomes 12, 12 stays 12 and 13 becomes 1.
  const unsigned hour12 = time->wHour % 12 == 0 ? 12 : time->wHour % 12;
  std::u16string text;
  WalkPicture(picture, u"hHmst", text, [&](char16_t letter, size_t run) {
    // Runs longer than two count as two.
    const size_t digits = run >= 2 ? 2 : 1;
    switch (letter) {
      case u'h': text += Number(hour12, digits); break;
      case u'H': text += Number(time->wHour, digits); break;
      case u'm': text += Number(time->wMinute, digits); break;
      case u's': text += Number(time->wSecond, digits); break;
      default: {
        const std::u16string marker = user.Item(time->wHour < 12 ? AM_STR : PM_STR);
        // A single "t" gives the first character of the marker. If the locale has no marker, the
        // text is empty and substr(0, 1) is still valid.
        text += run == 1 ? marker.substr(0, 1) : marker;
        break;
      }
    }
  });
  return Answer(text, out, size);
}

int GetNumberFormatW(LCID locale, DWORD flags, LPCWSTR value, const NUMBERFMTW* format, LPWSTR out, int size) {
  bool invariant = false;
  if (!value || size < 0 || (size > 0 && !out) || !LocaleKind(locale, invariant)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With a format of the caller's own no flag is allowed, not even LOCALE_NOUSEROVERRIDE; without
  // one, that flag alone is accepted.
  if (format ? flags != 0 : (flags & ~LOCALE_NOUSEROVERRIDE) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  NumberStyle style;
  if (format) {
    auto separator_ok = [](LPCWSTR sep) { return sep && Utf16Length(sep) <= 3; };
    // These limits keep the style within what FormatNumber handles: at most 9 decimals, a group
    // size of 0 to 9 or 32, and non-null separators of up to 3 units.
    if (format->NumDigits > 9 || format->LeadingZero > 1 || (format->Grouping > 9 && format->Grouping != 32) ||
        format->NegativeOrder > 4 || !separator_ok(format->lpDecimalSep) || !separator_ok(format->lpThousandSep)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    style = {format->NumDigits, format->LeadingZero != 0, format->Grouping, format->lpDecimalSep,
             format->lpThousandSep, format->NegativeOrder};
  } else {
    // Sets separators and grouping; two decimals, the leading zero and the "-1.1" form remain the
    // defaults.
    LocaleNumberStyle(invariant, style);
  }
  std::u16string text;
  if (!FormatNumber(value, style, text)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return Answer(text, out, size);
}

}  // namespace locale_impl

}  // namespace platform
