/*
 * Turns bytes into Base64 text three at a time, each 24-bit group giving four 6-bit indexes into
 * the caller's alphabet, then writes the one or two bytes left over.
 */
#include "core/common/base64.h"

namespace Common {

char* EncodeBase64(char* out, const uint8_t* first, const uint8_t* end, const char* alphabet,
                   bool pad) {
  while (end - first >= 3) {
    uint32_t v = (uint32_t{first[0]} << 16) | (uint32_t{first[1]} << 8) | first[2];
    *out++ = alphabet[v >> 18];
    *out++ = alphabet[(v >> 12) & 0x3F];
    *out++ = alphabet[(v >> 6) & 0x3F];
    *out++ = alphabet[v & 0x3F];
    first += 3;
  }
  // The second character carries the last two bits followed by four zero bits, so 0xFF gives
  // indexes 63 and 48.
  if (end - first == 1) {
    uint32_t v = uint32_t{first[0]} << 16;
    *out++ = alphabet[v >> 18];
    *out++ = alphabet[(v >> 12) & 0x3F];
    if (pad) {
      *out++ = '=';
      *out++ = '=';
    }
  } else if (end - first == 2) {
    uint32_t v = (uint32_t{first[0]} << 16) | (uint32_t{first[1]} << 8);
    *out++ = alphabet[v >> 18];
    *out++ = alphabet[(v >> 12) & 0x3F];
    *out++ = alphabet[(v >> 6) & 0x3F];
    if (pad) *out++ = '=';
  }
  return out;
}

}  // namespace Common
