/*
 * Converts text between UTF-8 and UTF-16 by taking one code point at a time from the input and
 * appending it in the other encoding. The decoders move the caller's index themselves, on
 * malformed input too, so the loops over them end. The conversions differ in what they do with
 * malformed input: the strict ones stop with false, the lossy ones put U+FFFD in its place, and
 * the exact one keeps a lone surrogate. No state is kept between calls.
 */
#include "platform/win/utf.h"

#include <cstdint>
#include <cstring>

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

bool DecodeUtf8(const unsigned char* text, size_t count, size_t& i, char32_t& cp) {
  const unsigned char b0 = text[i];
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  }
  size_t extra;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    ++i;
    return false;
  }
  // Subtracting avoids the overflow that i + extra could have. E2 82 at the end of the text leaves
  // 2 bytes where 3 are needed (2 <= 2), so the lossy conversion writes two U+FFFD, one for each
  // byte.
  if (count - i <= extra) {
    ++i;
    return false;
  }
  for (size_t k = 1; k <= extra; ++k) {
    const unsigned char b = text[i + k];
    if ((b & 0xC0) != 0x80) {
      ++i;
      return false;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum refuses overlong forms: C0 80 decodes to 0, below 0x80. The other tests refuse F4
  // 90 80 80 (0x110000) and ED A0 80 (the surrogate 0xD800).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return false;
  }
  i += extra + 1;
  return true;
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200, give
    // DE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

bool Utf8ToUtf16Impl(std::u16string& out, const char* text, size_t count, bool lossy) {
  out.clear();
  if (!text) return true;
  if (count == SIZE_MAX) count = std::strlen(text);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  // An upper bound: no sequence gives more units than it has bytes, and a replaced byte gives one
  // unit.
  out.reserve(count);
  for (size_t i = 0; i < count;) {
    char32_t cp;
    if (!DecodeUtf8(bytes, count, i, cp)) {
      if (!lossy) return false;
      cp = kReplacement;
    }
    AppendUtf16(out, cp);
  }
  return true;
}

}  // namespace

size_t Utf16Length(const char16_t* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

char32_t DecodeUtf16(const char16_t* text, size_t count, size_t& i) {
  const char32_t unit = text[i++];
  // The index is already past the first unit, so text[i] is the possible low half. A high
  // surrogate in the last place fails i < count and is returned alone.
  if (unit >= 0xD800 && unit <= 0xDBFF && i < count && text[i] >= 0xDC00 && text[i] <= 0xDFFF)
    return 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(text[i++]) - 0xDC00);
  return unit;
}

bool Utf16ToUtf8(std::string& out, const char16_t* text, size_t count) {
  out.clear();
  if (!text) return true;
  if (count == SIZE_MAX) count = Utf16Length(text);
  out.reserve(count);
  for (size_t i = 0; i < count;) {
    const char32_t cp = DecodeUtf16(text, count, i);
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // a lone surrogate
    AppendUtf8(out, cp);
  }
  return true;
}

bool Utf16ToUtf8Lossy(std::string& out, const char16_t* text, size_t count) {
  out.clear();
  out.reserve(count);
  bool clean = true;
  for (size_t i = 0; i < count;) {
    char32_t cp = DecodeUtf16(text, count, i);
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
      clean = false;
    }
    AppendUtf8(out, cp);
  }
  return clean;
}

std::string Utf16ToUtf8Exact(const char16_t* text, size_t count) {
  std::string out;
  out.reserve(count);
  // A lone D800 comes out as ED A0 80, which DecodeUtf8 refuses.
  for (size_t i = 0; i < count;) AppendUtf8(out, DecodeUtf16(text, count, i));
  return out;
}

bool Utf8ToUtf16(std::u16string& out, const char* text, size_t count) {
  return Utf8ToUtf16Impl(out, text, count, false);
}

std::u16string Utf8ToUtf16Lossy(const char* text, size_t count) {
  std::u16string out;
  Utf8ToUtf16Impl(out, text, count, true);
  return out;
}

}  // namespace platform
