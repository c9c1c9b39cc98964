/*
 * Checks the Base64 encoder against known texts, with and without padding and with a second
 * alphabet, and checks that it stays within its output. The table drives one helper that encodes
 * into an oversized, pre-filled buffer and returns just the part the encoder reports as written.
 */
#include "core/common/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace Common {
namespace {

// Expected texts from Python's base64 module.
struct Case {
  const char* bytes;
  // Given apart from the bytes because they may contain zeros, where a string length would stop.
  size_t length;
  const char* padded;
};
const Case kCases[] = {
    {"", 0, ""},
    {"\xe7", 1, "5w=="},
    {"\x61\x62", 2, "YWI="},
    {"\x61\x62\x63", 3, "YWJj"},
    {"\xfb\xff\xbf\x00", 4, "+/+/AA=="},
    {"\x48\x2e\x15\xca\xe7", 5, "SC4Vyuc="},
    {"\x50\x07\x20\x1e\x12\x61", 6, "UAcgHhJh"},
    {"\x7b\x0f\xed\xa7\xe1\x64\x77", 7, "ew/tp+Fkdw=="},
    {"\x96\xff\x02\x2b\xea\x8e\xd0\x2a\x82\xa1\x75\x93\x0f\x23\x37\xcd\x37\x94\xc5\x22\x08\x00\x6d\x6b\x1a\xf0\xc0\xcb\xd6\x25\x65", 31, "lv8CK+qO0CqCoXWTDyM3zTeUxSIIAG1rGvDAy9YlZQ=="},
    {"\x8a\xac\x2c\x9f\xaa\x07\xd1\x3c\x44\x7e\x33\x05\x1e\xee\xf9\x5a\x60\xe5\x61\x43\xd6\xc4\x3b\xca\xd7\x6c\x00\x8a\x9b\x0a\x6b\x5f", 32, "iqwsn6oH0TxEfjMFHu75WmDlYUPWxDvK12wAipsKa18="},
    {"\xc9\x33\x15\x4a\x6d\xe2\x84\x04\xa8\x97\xc5\x25\x26\x2e\x6a\x7c\x07\xbc\xbe\xe8\x41\xf7\x45\xc5\x5d\x4e\x9f\x74\x7f\x61\x51\x64\xc6", 33, "yTMVSm3ihASol8UlJi5qfAe8vuhB90XFXU6fdH9hUWTG"},
    {"\xf7\x28\xd7\x18\x35\x37\x13\x82\x7a\xc8\x83\xd7\xfb\x96\x59\x23\x40\x74\xf5\x25\x8f\x6c\x68\x08\x23\x89\xd2\xe4\x7f\x1e\x17\x5a\x90\xbc\x43\x2f\xb9\x46\xe6\xa9\x47\x11\x09\xf3\xb7\x9f\x11\x0a\x26\xf6\x22\x9f\xa3\x45\x25\x26\xe7\xbc\x16\x42\xae\xb4\x2b\xf2", 64, "9yjXGDU3E4J6yIPX+5ZZI0B09SWPbGgII4nS5H8eF1qQvEMvuUbmqUcRCfO3nxEKJvYin6NFJSbnvBZCrrQr8g=="},
};

std::string Encode(const Case& c, bool pad) {
  // Room for the padded text plus four spare characters. For 4 bytes that is 12: "+/+/AA==" fills
  // 8 and four '#' must survive, or six when padding is off. '#' is not in the alphabet, so a
  // stray write shows.
  std::string out(4 * ((c.length + 2) / 3) + 4, '#');
  auto* first = reinterpret_cast<const uint8_t*>(c.bytes);
  char* end = EncodeBase64(out.data(), first, first + c.length, kBase64Alphabet, pad);
  // Nothing is written past the end returned (no terminator).
  for (const char* p = end; p < out.data() + out.size(); ++p) EXPECT_EQ(*p, '#');
  out.resize(static_cast<size_t>(end - out.data()));
  return out;
}

TEST(Base64, MatchesReferenceWithAndWithoutPadding) {
  for (const Case& c : kCases) {
    std::string padded = c.padded;
    EXPECT_EQ(Encode(c, true), padded);
    // Without a '=' find gives npos, and substr then keeps the whole text.
    std::string unpadded = padded.substr(0, padded.find('='));
    EXPECT_EQ(Encode(c, false), unpadded);
  }
}

TEST(Base64, UsesTheGivenAlphabet) {
  const char* url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const uint8_t bytes[] = {0xfb, 0xff, 0xbf};
  char out[4];
  char* end = EncodeBase64(out, bytes, bytes + 3, url, true);
  // The three bytes split into the 6-bit values 62, 63, 62, 63, the two places where this alphabet
  // differs from the standard one. The array has exactly four characters, so a terminator would
  // not fit.
  EXPECT_EQ(std::string(out, end), "-_-_");
}

}  // namespace
}  // namespace Common
