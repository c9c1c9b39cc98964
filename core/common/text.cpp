/*
 * Converts text between UTF-8 and UTF-16, parses and formats numbers, fills patterns, changes
 * case, reads environment variables and renders names for display. The two public converters take
 * a pointer and a count, stop at the first NUL, and carry the std::string and std::u16string
 * helpers built on them. The functions share no mutable state. Names flow from ShownName, which
 * escapes awkward bytes, into InQuotes, which adds the quotes.
 */
#include "core/common/text.h"

#include <climits>
#include <cstring>
#include <limits>

#include "platform/win/system.h"
#include "platform/win/utf.h"

namespace Common {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Length of a text bounded by count and by its first NUL.
template <class Char>
size_t BoundedLength(const Char* text, size_t count) {
  size_t n = 0;
  while (n < count && text[n] != 0) ++n;
  return n;
}

template <class Char>
bool IsBlank(Char c) {
  return c == ' ' || c == '\t';
}

template <class Char>
bool ParseUInt64Impl(uint64_t& out, const Char* text, unsigned radix) {
  out = 0;
  if (!text) return false;
  size_t length = 0;
  while (text[length] != 0) ++length;
  if (length == 0) return false;

  // The radix-10 form also takes an "h" suffix: look at the last non-blank
  // character (never the first one).
  const bool decimal_mode = radix == 10;
  // The suffix has to be found before the digits are read, because it changes how all of them
  // count: the 10 in "10h" must be taken as hexadecimal from its first digit.
  if (decimal_mode) {
    size_t i = length - 1;
    while (i > 0 && IsBlank(text[i])) --i;
    if (i > 0 && (text[i] == 'H' || text[i] == 'h')) radix = 16;
  }

  size_t i = 0;
  while (i < length && IsBlank(text[i])) ++i;

  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t result = 0;
  bool have_digits = false;
  bool prefixed = false;
  bool trailing = false;  // only blanks may follow
  bool last_was_digit = false;
  for (; i < length; ++i) {
    Char c = text[i];
    if (IsBlank(c)) {
      trailing = true;
      last_was_digit = false;
      continue;
    }
    if (trailing) break;
    if (decimal_mode && (c == 'X' || c == 'x')) {
      // An x is accepted once, directly after digits that are all zero. Clearing have_digits then
      // demands at least one digit after the prefix, so "0x" fails.
      if (prefixed || !have_digits || !last_was_digit || result != 0) break;
      prefixed = true;
      radix = 16;
      have_digits = false;
      last_was_digit = false;
      continue;
    }
    if (decimal_mode && (c == 'H' || c == 'h')) {
      if (prefixed) break;
      // Only blanks may follow the suffix, so "1h2" stops at the 2 and is refused.
      trailing = true;
      last_was_digit = false;
      continue;
    }
    if (c < '0') break;
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'A' && c <= 'Z') {
      digit = static_cast<unsigned>(c - 'A') + 10;
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<unsigned>(c - 'a') + 10;
    } else {
      break;
    }
    if (digit >= radix) break;
    // Both overflow tests run before the arithmetic they guard. For 18446744073709551616 the
    // multiplication still fits, giving ...610, but only 5 is left below the maximum and the last
    // digit is 6, so parsing stops.
    if (result > kMax / radix) break;
    result *= radix;
    if (digit > kMax - result) break;
    result += digit;
    have_digits = true;
    last_was_digit = true;
  }
  // Written on failure too, so out may then hold a partial value; callers must check the return
  // value.
  out = result;
  return i == length && have_digits;
}

std::u16string MapCase(const std::u16string& text, DWORD flags, bool& ok) {
  ok = false;
  // The API takes its lengths as int, so a longer text is refused rather than cut by the cast
  // below.
  if (text.size() > static_cast<size_t>(INT_MAX)) return {};
  std::u16string mapped(text.size(), u'\0');
  int n = static_cast<int>(text.size());
  int got = LCMapStringW(0, flags, text.data(), n, mapped.data(), n);
  // The mapping counts as done only if it filled exactly as many units as the source has. Zero,
  // the API's failure result, can't match because callers return early on empty text.
  ok = got == n;
  return mapped;
}

}  // namespace

// Returns false if anything was replaced by U+FFFD, yet out still holds the full converted text.
// Null gives an empty text and true.
bool Utf8ToWide(std::u16string& out, const char* text, size_t count) {
  out.clear();
  if (!text) return true;
  auto* p = reinterpret_cast<const unsigned char*>(text);
  const size_t n = BoundedLength(p, count);
  // Enough for the worst case: a UTF-8 sequence of one to three bytes becomes one unit, and one of
  // four bytes becomes two.
  out.reserve(n);
  bool clean = true;
  // There is no increment here: DecodeUtf8 moves i forward, also past bytes it refuses.
  for (size_t i = 0; i < n;) {
    char32_t cp = 0;
    if (!platform::DecodeUtf8(p, n, i, cp)) {
      cp = kReplacement;
      clean = false;
    }
    platform::AppendUtf16(out, cp);
  }
  return clean;
}

bool WideToUtf8(std::string& out, const char16_t* text, size_t count) {
  out.clear();
  if (!text) return true;
  return platform::Utf16ToUtf8Lossy(out, text, BoundedLength(text, count));
}

bool IsControlCharacter(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string WideToUtf8String(const std::u16string& text) {
  std::string out;
  WideToUtf8(out, text.data(), text.size());
  return out;
}

std::u16string Utf8StringToWide(const std::string& text) {
  std::u16string out;
  Utf8ToWide(out, text.data(), text.size());
  return out;
}

std::u16string Utf8ToWideString(const char* text) {
  std::u16string out;
  if (text) Utf8ToWide(out, text, SIZE_MAX);
  return out;
}

std::u16string WideFromUtf8(const char* text) { return Utf8StringToWide(TextToString(text)); }

std::string CharToString(char c) { return std::string(1, c); }

std::u16string CharToWide(char c) {
  std::u16string out;
  // A byte of 0x80 or above is no complete UTF-8 sequence and becomes U+FFFD; a NUL gives an empty
  // text.
  Utf8ToWide(out, &c, 1);
  return out;
}

std::string TextToString(const char* text) { return text ? std::string(text) : std::string(); }

// The caller owns the array and must release it with delete[]. Exactly length bytes are read,
// including NULs.
char16_t* WidenBytes(const char* text, size_t length) {
  if (!text) return nullptr;
  auto* out = new char16_t[length + 1];
  // Without the unsigned cast, a byte such as 0xE9 could be sign-extended to 0xFFE9 where char is
  // signed.
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(text[i]);
  out[length] = 0;
  return out;
}

std::string Int64ToText(int64_t value) { return std::to_string(value); }

std::u16string Int64ToWide(int64_t value) {
  std::string narrow = Int64ToText(value);
  // Copying char by char is enough, as the text holds only ASCII digits and perhaps a minus sign.
  return std::u16string(narrow.begin(), narrow.end());
}

bool ParseUInt64(uint64_t& out, const char16_t* text, unsigned radix) {
  return ParseUInt64Impl(out, text, radix);
}

bool ParseUInt64A(uint64_t& out, const char* text, unsigned radix) {
  return ParseUInt64Impl(out, text, radix);
}

// Replaces {0}, {1} and so on with the matching argument: "{1}-{0}" with a and b gives "b-a".
// Braces without a plain number inside stay as they are.
std::u16string FormatText(const std::u16string& pattern, const std::vector<std::u16string>& args) {
  std::u16string text = pattern;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find(u'{', pos);
    if (open == std::u16string::npos) break;
    size_t k = open + 1;
    uint64_t index = 0;
    size_t digits = 0;
    while (k < text.size() && text[k] >= u'0' && text[k] <= u'9') {
      if (digits < 63) index = index * 10 + (text[k] - u'0');
      ++digits;
      ++k;
    }
    if (digits == 0) {
      pos = open + 1;
      continue;
    }
    if (k >= text.size() || text[k] != u'}') {
      pos = k;
      continue;
    }
    uint32_t slot = static_cast<uint32_t>(index);
    // An index without an argument ends the whole pass, so later placeholders stay unfilled as
    // well.
    if (slot >= args.size()) break;
    text.replace(open, k + 1 - open, args[slot]);
    // Continuing after the inserted text keeps an argument that itself contains "{0}" from being
    // expanded again.
    pos = open + args[slot].size();
  }
  return text;
}

std::u16string FormatText3(const std::u16string& pattern, int64_t a, int64_t b, int64_t c) {
  return FormatText(pattern, {Int64ToWide(a), Int64ToWide(b), Int64ToWide(c)});
}

std::u16string GetEnvironmentText(const char16_t* name) {
  if (!name) return {};
  std::u16string value(64, u'\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(value.size());
    DWORD got = GetEnvironmentVariableW(name, value.data(), size);
    // Zero covers a missing variable, an empty one and a failed call alike; all give an empty
    // text.
    if (got == 0) return {};
    // On success the count leaves out the terminator, so it is below size. Otherwise the loop asks
    // again, since the value may have grown between the calls.
    if (got < size) {
      value.resize(got);
      return value;
    }
    // Too small: got is the size needed including the terminator.
    value.assign(got > size ? got : static_cast<size_t>(size) * 2, u'\0');
  }
}

bool ToLowerCase(std::u16string& text) {
  if (text.empty()) return true;
  bool ok;
  std::u16string mapped = MapCase(text, LCMAP_LOWERCASE, ok);
  // Swapped only on success, so a failed mapping leaves the caller's text unchanged.
  if (ok) text.swap(mapped);
  return ok;
}

bool ToUpperCase(std::u16string& text) {
  if (text.empty()) return true;
  bool ok;
  std::u16string mapped = MapCase(text, LCMAP_UPPERCASE, ok);
  if (ok) text.swap(mapped);
  return ok;
}

namespace {

// Unicode's Bidi_Control set: the marks, embeddings, overrides and isolates
// that reorder the text around them.
bool IsBidiControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Characters a shown name marks besides controls: the backslash, which
// begins every mark, and those that would reorder or break the console's
// line (Bidi_Control, the line and paragraph separators).
bool IsMarkedInShownName(char32_t c) {
  return c == u'\\' || IsBidiControl(c) || c == 0x2028 || c == 0x2029;
}

void AppendEscaped(std::u16string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += u"\\x";
  out.push_back(static_cast<char16_t>(kHex[c >> 4]));
  out.push_back(static_cast<char16_t>(kHex[c & 15]));
}

}  // namespace

// The limit counts source bytes, not shown characters: "abcdef" with limit 3 gives "abc...". It is
// tested only where a character starts, so one that begins before the limit is shown whole.
std::u16string ShownName(const std::string& utf8, size_t limit) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
  std::u16string shown;
  for (size_t i = 0; i < utf8.size();) {
    if (i >= limit) {
      shown += u"...";
      break;
    }
    const size_t at = i;
    char32_t cp = 0;
    const bool clean = platform::DecodeUtf8(bytes, utf8.size(), i, cp);
    if (!clean || IsControlCharacter(cp) || IsMarkedInShownName(cp)) {
      // Escapes every byte the decoder consumed, so U+202E appears as \xE2\x80\xAE. A backslash
      // becomes \x5C, which keeps real marks distinct from name text.
      for (size_t k = at; k < i; ++k) AppendEscaped(shown, bytes[k]);
      continue;
    }
    platform::AppendUtf16(shown, cp);
  }
  return shown;
}

// Here the limit counts UTF-16 units and is translated into a byte offset. For "éab" with limit 2,
// the cut falls at byte 3, as é takes two bytes, and the result is "éa...".
std::u16string ShownName(const std::u16string& text, size_t limit) {
  // The UTF-8 bytes, a lone surrogate in its three-byte form, which the
  // reader above refuses and so escapes.
  std::string bytes;
  size_t cut = std::string::npos;  // where the limit falls in bytes
  for (size_t i = 0; i < text.size();) {
    if (i >= limit && cut == std::string::npos) cut = bytes.size();
    platform::AppendUtf8(bytes, platform::DecodeUtf16(text.data(), text.size(), i));
  }
  return ShownName(bytes, cut == std::string::npos ? SIZE_MAX : cut);
}

namespace {

// A double quote inside is marked too, so the quotes end only the name.
std::u16string InQuotes(const std::u16string& shown) {
  std::u16string quoted = u"\"";
  for (const char16_t c : shown) {
    if (c == u'"') {
      // Same form as the marks from AppendEscaped, 0x22 being the double quote.
      quoted += u"\\x22";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + u"\"";
}

}  // namespace

std::u16string QuotedName(const std::string& utf8, size_t limit) { return InQuotes(ShownName(utf8, limit)); }

std::u16string QuotedName(const std::u16string& text, size_t limit) { return InQuotes(ShownName(text, limit)); }

}  // namespace Common
