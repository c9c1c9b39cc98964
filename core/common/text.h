// Text helpers: UTF-8 / UTF-16 conversions, number texts and parsing, the
// placeholder formatter, environment variables and case mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Common {

// Replaces out with the UTF-16 form of at most count bytes (stopping at a NUL;
// SIZE_MAX means up to the NUL). True when the input was clean UTF-8 (no
// overlong form, no encoded surrogate, nothing past U+10FFFF); each byte
// that cannot be decoded becomes U+FFFD either way.
bool Utf8ToWide(std::u16string& out, const char* text, size_t count);
// Replaces out with the UTF-8 form of at most count units (stopping at a NUL).
// A lone surrogate, which no UTF-8 carries, is written as U+FFFD, and the
// answer is then false; what it writes the decoder above takes back.
bool WideToUtf8(std::string& out, const char16_t* text, size_t count);

// The control characters no name may hold and no message shows as they are:
// C0, DEL and C1.
bool IsControlCharacter(char32_t c);

std::string WideToUtf8String(const std::u16string& text);
std::u16string Utf8StringToWide(const std::string& text);
std::u16string Utf8ToWideString(const char* text);  // null gives the empty string
std::u16string WideFromUtf8(const char* text);      // null gives the empty string

std::string CharToString(char c);
std::u16string CharToWide(char c);  // the byte decoded as UTF-8
std::string TextToString(const char* text);  // null gives the empty string

// Each byte widened to one unit (no code page), NUL-terminated, from new[];
// null text gives null.
char16_t* WidenBytes(const char* text, size_t length);

std::string Int64ToText(int64_t value);
std::u16string Int64ToWide(int64_t value);

// Unsigned parse with a radix; radix 10 also takes a "0x" prefix or an "h"
// suffix for hexadecimal. Blanks may surround the number.
bool ParseUInt64(uint64_t& out, const char16_t* text, unsigned radix);
bool ParseUInt64A(uint64_t& out, const char* text, unsigned radix);

// Replaces "{0}", "{1}", ... with the strings; stops at the first index that
// has no string. Inserted text is never scanned again.
std::u16string FormatText(const std::u16string& pattern, const std::vector<std::u16string>& args);
std::u16string FormatText3(const std::u16string& pattern, int64_t a, int64_t b, int64_t c);

// The variable's value; empty when it is not set.
std::u16string GetEnvironmentText(const char16_t* name);

// A name (or a text holding names) as a message shows it to the user: a
// control character (C0, DEL, C1), a byte that is not UTF-8, the backslash
// itself and the characters that would reorder or break the line (Unicode's
// Bidi_Control set: U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069; and U+2028, U+2029) become "\xNN" of their bytes, so the name
// shown is never that of another file and nothing reaches the console that
// would act on it. An input longer than
// limit bytes (units) is cut after the character that reaches the limit and
// "..." is added.
std::u16string ShownName(const std::string& utf8, size_t limit = SIZE_MAX);
// The same for UTF-16 text; a lone surrogate is shown as the bytes of its
// three-byte form.
std::u16string ShownName(const std::u16string& text, size_t limit = SIZE_MAX);

// A name as the programs' own messages quote it: its shown form (above) in
// double quotes, a double quote inside marked as "\x22".
std::u16string QuotedName(const std::string& utf8, size_t limit = SIZE_MAX);
std::u16string QuotedName(const std::u16string& text, size_t limit = SIZE_MAX);

// Locale-independent case mapping in place; false (string unchanged) when the
// mapping fails.
bool ToLowerCase(std::u16string& text);
bool ToUpperCase(std::u16string& text);

}  // namespace Common
