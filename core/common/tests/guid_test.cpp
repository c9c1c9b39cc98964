/*
 * Converts GUIDs to and from text, checks the shape of such text and generates random ones,
 * comparing results with known values. A table pairs texts with raw bytes, and two helpers copy
 * those bytes in and out of a GUID, so that the memory layout is compared and not just single
 * fields. Preset fill bytes show whether a refused call left its output alone. For one test the
 * system's random source is replaced, which makes the bits that the generator forces visible.
 */
#include "core/common/guid.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/win/system.h"

namespace Common {
namespace {

// Texts and their 16-byte GUID layout (Python's uuid bytes_le).
struct Case {
  const char* text;
  // The first three fields are little-endian and the last eight bytes keep text order: C12A7328 is
  // stored as 28 73 2a c1, but BA4B as ba 4b.
  std::vector<uint8_t> bytes;
};
const Case kCases[] = {
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", {0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11, 0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b}},
    {"00000000-0000-0000-0000-000000000000", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
    {"DB77B923-DF00-7DFA-13E2-22B8E69D2F3B", {0x23, 0xb9, 0x77, 0xdb, 0x00, 0xdf, 0xfa, 0x7d, 0x13, 0xe2, 0x22, 0xb8, 0xe6, 0x9d, 0x2f, 0x3b}},
    {"07BFC096-CA60-4E28-F1B9-AB7C6ACA8C4A", {0x96, 0xc0, 0xbf, 0x07, 0x60, 0xca, 0x28, 0x4e, 0xf1, 0xb9, 0xab, 0x7c, 0x6a, 0xca, 0x8c, 0x4a}},
    {"80000001-8002-0003-0405-060708090A0B", {0x01, 0x00, 0x00, 0x80, 0x02, 0x80, 0x03, 0x00, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b}},
};

std::vector<uint8_t> Bytes(const GUID& g) {
  std::vector<uint8_t> out(sizeof g);
  std::memcpy(out.data(), &g, sizeof g);
  return out;
}

// Needs at least 16 bytes, because the copy takes sizeof g whatever the vector's size.
GUID FromBytes(const std::vector<uint8_t>& bytes) {
  GUID g;
  std::memcpy(&g, bytes.data(), sizeof g);
  return g;
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(Guid, TextLayoutMatchesReference) {
  static_assert(sizeof(GUID) == 16);
  for (const Case& c : kCases) {
    EXPECT_EQ(Guid::ToString(FromBytes(c.bytes)), c.text);
    GUID a;
    ASSERT_TRUE(Guid::Parse(a, c.text)) << c.text;
    EXPECT_EQ(Bytes(a), c.bytes) << c.text;
    GUID b;
    ASSERT_TRUE(Guid::Parse(Lower(c.text).c_str(), b)) << c.text;
    EXPECT_EQ(Bytes(b), c.bytes) << c.text;
    EXPECT_TRUE(Guid::IsValidText(c.text));
  }
}

TEST(Guid, ParseNeedsEveryField) {
  const char* refused[] = {
      "",
      "C12A7328",
      "C12A7328-F81F-11D2-BA4B-00A0C93EC9",  // seven byte fields
      "C12A7328-F81F-11D2-BA4B-00A0C93E",
      "C12A7328 F81F 11D2 BA4B 00A0C93EC93B",
      "G12A7328-F81F-11D2-BA4B-00A0C93EC93B",
      "C12A7328-F81F-11D2-BA4B00A0C93EC93B",
      "{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}",
  };
  GUID g;
  // A parser that stored fields before it met the mistake would disturb this fill.
  std::memset(&g, 0x5A, sizeof g);
  for (const char* text : refused) {
    EXPECT_FALSE(Guid::Parse(g, text)) << text;
    EXPECT_EQ(Bytes(g), std::vector<uint8_t>(16, 0x5A)) << text;
  }
  EXPECT_FALSE(Guid::Parse(g, nullptr));
  EXPECT_FALSE(Guid::Parse(nullptr, g));
}

TEST(Guid, ParseFieldWidths) {
  GUID g;
  // Fields are read up to their widths, so leading zeros may be missing...
  ASSERT_TRUE(Guid::Parse(g, "1-2-3-0405-060708090A0B"));
  EXPECT_EQ(Guid::ToString(g), "00000001-0002-0003-0405-060708090A0B");
  // ...and a longer first field leaves its ninth digit for the dash.
  EXPECT_FALSE(Guid::Parse(g, "123456789-0002-0003-0405-060708090A0B"));
  // Text behind the eleventh field is not looked at.
  ASSERT_TRUE(Guid::Parse(g, "80000001-8002-0003-0405-060708090A0B trailing"));
  EXPECT_EQ(g.Data1, 0x80000001u);
  EXPECT_EQ(g.Data2, 0x8002u);
}

TEST(Guid, IsValidTextChecksShapeOnly) {
  // Parse refuses blanks as separators, yet this text passes, so a true result does not promise
  // that Parse succeeds.
  std::string z(36, 'Z');
  for (size_t i : {8u, 13u, 18u, 23u}) z[i] = ' ';
  EXPECT_TRUE(Guid::IsValidText(z.c_str()));
  EXPECT_FALSE(Guid::IsValidText((z + "Z").c_str()));
  EXPECT_FALSE(Guid::IsValidText(z.substr(1).c_str()));
  std::string bad = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
  bad[8] = '_';
  EXPECT_FALSE(Guid::IsValidText(bad.c_str()));
  // Starts again from the good text, so that the first character is the sole mistake.
  bad = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
  bad[0] = '-';
  EXPECT_FALSE(Guid::IsValidText(bad.c_str()));
  bad[0] = '\xc3';
  EXPECT_FALSE(Guid::IsValidText(bad.c_str()));
  EXPECT_FALSE(Guid::IsValidText(nullptr));
}

TEST(Guid, GenerateSetsVersionAndVariant) {
  GUID g;
  std::memset(&g, 0x77, sizeof g);
  EXPECT_FALSE(Guid::Generate(g, 1));
  EXPECT_EQ(Bytes(g), std::vector<uint8_t>(16, 0x77));

  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(Guid::Generate(g));
    // The version is the top four bits of Data3, the variant the top two bits of Data4[0], binary
    // 10.
    EXPECT_EQ(g.Data3 >> 12, 4);
    EXPECT_EQ(g.Data4[0] >> 6, 2);
    std::string text = Guid::ToString(g);
    // Index 14 is the first digit of the third group, after 8 + 1 + 4 + 1 characters.
    EXPECT_EQ(text[14], '4');
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

BOOL FillWith(void* buffer, size_t count) {
  std::memset(buffer, 0xFF, count);
  return TRUE;
}

TEST(Guid, GenerateMasksTheRandomBytes) {
  platform::ApiOverride random(platform::g_system.RtlGenRandom, &FillWith);
  GUID g;
  ASSERT_TRUE(Guid::Generate(g));
  // 0xFFFF in Data3 becomes 0x4FFF and 0xFF in Data4[0] becomes 0xBF; the other random bits must
  // pass unchanged.
  EXPECT_EQ(Guid::ToString(g), "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");
}

}  // namespace
}  // namespace Common
