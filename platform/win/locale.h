// Locale information and date and time formatting with Windows pictures.
//
// The user's locale is the one glibc would use for LC_TIME (LC_ALL, then
// LC_TIME, then LANG); it stands behind LOCALE_USER_DEFAULT and
// LOCALE_SYSTEM_DEFAULT, and GetThreadLocale answers LOCALE_USER_DEFAULT.
// LOCALE_INVARIANT is the "C" locale. Other LCIDs answer
// ERROR_INVALID_PARAMETER.
//
// glibc keeps strftime formats; they are translated into Windows pictures:
// LOCALE_SSHORTDATE from D_FMT, LOCALE_STIMEFORMAT from T_FMT (T_FMT_AMPM when
// empty), LOCALE_SLONGDATE from the date part of D_T_FMT with full day and
// month names. Conversions that pictures cannot express (time zone, week
// numbers, ...) are left out with the text that belongs to them.
#pragma once

#include <string>

#include "platform/win/api.h"
#include "platform/win/types.h"

inline constexpr LCID LOCALE_NEUTRAL = 0x0000;
inline constexpr LCID LOCALE_INVARIANT = 0x007F;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;

using LCTYPE = DWORD;
inline constexpr LCTYPE LOCALE_NOUSEROVERRIDE = 0x80000000;
inline constexpr LCTYPE LOCALE_SSHORTDATE = 0x001F;
inline constexpr LCTYPE LOCALE_SLONGDATE = 0x0020;
inline constexpr LCTYPE LOCALE_S1159 = 0x0028;
inline constexpr LCTYPE LOCALE_S2359 = 0x0029;
inline constexpr LCTYPE LOCALE_SDAYNAME1 = 0x002A;        // Monday .. SDAYNAME7 Sunday
inline constexpr LCTYPE LOCALE_SABBREVDAYNAME1 = 0x0031;  // Monday .. 0x37 Sunday
inline constexpr LCTYPE LOCALE_SMONTHNAME1 = 0x0038;      // January .. 0x43
inline constexpr LCTYPE LOCALE_SABBREVMONTHNAME1 = 0x0044;  // .. 0x4F
inline constexpr LCTYPE LOCALE_STIMEFORMAT = 0x1003;

// GetDateFormatW without a picture.
inline constexpr DWORD DATE_SHORTDATE = 0x00000001;
inline constexpr DWORD DATE_LONGDATE = 0x00000002;

// GetNumberFormatW's explicit format. Grouping is the size of every group
// (0: none), or 32 for one group of 3 and then groups of 2; NegativeOrder
// 0 (1.1), 1 -1.1, 2 - 1.1, 3 1.1-, 4 1.1 -.
struct NUMBERFMTW {
  UINT NumDigits;
  UINT LeadingZero;
  UINT Grouping;
  LPWSTR lpDecimalSep;
  LPWSTR lpThousandSep;
  UINT NegativeOrder;
};

#define PLATFORM_LOCALE_API(X)                                                                  \
  X(LCID, GetThreadLocale, (), ())                                                              \
  /* size 0 asks for the length with the terminator; an unknown type answers */                \
  /* ERROR_INVALID_FLAGS, a short buffer ERROR_INSUFFICIENT_BUFFER. */                          \
  X(int, GetLocaleInfoW, (LCID locale, LCTYPE type, LPWSTR data, int size),                     \
    (locale, type, data, size))                                                                 \
  /* d dd ddd dddd M MM MMM MMMM y yy yyyy (g, the era, gives nothing); text in apostrophes */ \
  /* is literal, '' is one apostrophe. A null picture is the locale's (DATE_LONGDATE: long). */ \
  /* A null time is the current local time; an invalid date answers ERROR_INVALID_PARAMETER. */ \
  X(int, GetDateFormatW,                                                                        \
    (LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR picture, LPWSTR out, int size),  \
    (locale, flags, time, picture, out, size))                                                  \
  /* h hh H HH m mm s ss t tt; flags must be 0; a null picture is the locale's. */              \
  X(int, GetTimeFormatW,                                                                        \
    (LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR picture, LPWSTR out, int size),  \
    (locale, flags, time, picture, out, size))                                                  \
  /* value: an optional '-', digits, an optional '.' and digits; anything else answers */      \
  /* ERROR_INVALID_PARAMETER. Rounded half away from zero. Without a format: two digits, a */   \
  /* leading zero, '-' first, and the separators and grouping of the user's LC_NUMERIC */      \
  /* (LC_ALL, LC_NUMERIC, LANG); the invariant locale and "C" use '.', ',' and groups of 3. */ \
  /* A format requires flags 0 (ERROR_INVALID_FLAGS). */                                        \
  X(int, GetNumberFormatW,                                                                      \
    (LCID locale, DWORD flags, LPCWSTR value, const NUMBERFMTW* format, LPWSTR out, int size),  \
    (locale, flags, value, format, out, size))

PLATFORM_DECLARE_API(locale, PLATFORM_LOCALE_API)
#define PLATFORM_X(ret, name, params, args) \
  inline ret name params { return ::platform::g_locale.name args; }
PLATFORM_LOCALE_API(PLATFORM_X)
#undef PLATFORM_X

namespace platform {

// A locale's strftime formats (D_FMT, T_FMT, T_FMT_AMPM, D_T_FMT).
struct StrftimeFormats {
  std::u16string date;
  std::u16string time;
  std::u16string time_ampm;
  std::u16string date_time;
};

// The Windows picture that LOCALE_SSHORTDATE, LOCALE_SLONGDATE or
// LOCALE_STIMEFORMAT answers for those formats; empty for other types.
std::u16string PictureFromStrftime(const StrftimeFormats& formats, LCTYPE type);

}  // namespace platform
