/*
 * Creates, prints, parses and checks GUIDs. Parse walks the text with one pointer that ScanHex and
 * ScanDash move past what they accept, and fills a local GUID that is copied out only after the
 * last field. IsValidText looks at the layout without reading values, so a text with a G among its
 * digits passes there and fails in Parse.
 */
#include "core/common/guid.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/common/random.h"

namespace Common {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads one to width hexadecimal digits into value (at most 32 bits wide).
bool ScanHex(const char*& p, int width, uint32_t& value) {
  value = 0;
  int digits = 0;
  while (digits < width) {
    // A terminating NUL is no digit, so the scan stops there and does not run past the text.
    int v = HexValue(*p);
    if (v < 0) break;
    // "1A" gives 1, then 1 * 16 + 10 = 26; eight digits fill the 32 bits exactly.
    value = (value << 4) | static_cast<uint32_t>(v);
    ++p;
    ++digits;
  }
  return digits > 0;
}

bool ScanDash(const char*& p) {
  if (*p != '-') return false;
  ++p;
  return true;
}

bool IsAsciiLetterOrDigit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool Guid::Generate(GUID& out, int kind) {
  if (kind != 0) return false;
  uint8_t bytes[sizeof(GUID)];
  GenerateRandomBytes(bytes, sizeof bytes, false);
  GUID g;
  std::memcpy(&g, bytes, sizeof g);
  // The top four bits hold the version: 0xABCD becomes 0x4BCD.
  g.Data3 = static_cast<uint16_t>((g.Data3 & 0x0FFF) | 0x4000);
  // The top two bits hold the variant, binary 10: 0xFF becomes 0xBF.
  g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);
  out = g;
  return true;
}

std::string Guid::ToString(const GUID& guid) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned>(guid.Data1), static_cast<unsigned>(guid.Data2),
                static_cast<unsigned>(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2],
                guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

// A field may have fewer digits than its full width, and text after the last field is not looked
// at.
bool Guid::Parse(GUID& out, const char* text) {
  if (!text) return false;
  const char* p = text;
  uint32_t v;
  GUID g{};
  if (!ScanHex(p, 8, v)) return false;
  g.Data1 = v;
  if (!ScanDash(p) || !ScanHex(p, 4, v)) return false;
  g.Data2 = static_cast<uint16_t>(v);
  if (!ScanDash(p) || !ScanHex(p, 4, v)) return false;
  g.Data3 = static_cast<uint16_t>(v);
  if (!ScanDash(p)) return false;
  for (int i = 0; i < 8; ++i) {
    if (i == 2 && !ScanDash(p)) return false;
    if (!ScanHex(p, 2, v)) return false;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  out = g;
  return true;
}

bool Guid::IsValidText(const char* text) {
  if (!text) return false;
  // Looking at 37 characters is enough to tell 36 from anything longer.
  size_t length = strnlen(text, 37);
  if (length != 36) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-' && c != ' ' && c != '\t') return false;
    } else if (!IsAsciiLetterOrDigit(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace Common
