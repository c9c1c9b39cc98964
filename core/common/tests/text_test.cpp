/*
 * Checks the text helpers against tables of literal inputs and expected outputs, first the UTF-8
 * and UTF-16 conversions and then the display, number, formatting, environment and case helpers
 * built for narrow and wide text. Most tests walk a local table and run the narrow and wide forms
 * of a helper on the same row, so the two must agree. The environment and case tests put a fake
 * into the platform's function table through an ApiOverride object, and its scope decides how long
 * the fake is in force. The case mapping fake reports back through two globals, which a test has
 * to reset itself before it counts calls.
 */
#include "core/common/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/system.h"
#include "platform/win/utf.h"

namespace Common {
namespace {

// Builds the string unit by unit with no check on pairing, so the tables can hold lone surrogates,
// which a character literal cannot name. Each number is cut to 16 bits: a character above U+FFFF
// has to be given as its two surrogates.
std::u16string Units(std::vector<unsigned> units) {
  std::u16string s;
  for (unsigned u : units) s.push_back(static_cast<char16_t>(u));
  return s;
}

// Clean texts and their UTF-16 forms, generated with Python's codecs.
struct CleanCase {
  const char* utf8;
  // Bytes of utf8 without the closing NUL. It differs from the number of units: the euro sign is 3
  // bytes and 1 unit, U+10000 is 4 bytes and 2 units.
  size_t length;
  std::vector<unsigned> utf16;
};
const CleanCase kCleanCases[] = {
    {"", 0, {}},
    {"\x41", 1, {0x0041}},
    {"\x68\x65\x6c\x6c\x6f", 5, {0x0068, 0x0065, 0x006c, 0x006c, 0x006f}},
    {"\xc3\xa9\x74\xc3\xa9", 5, {0x00e9, 0x0074, 0x00e9}},
    {"\xe2\x82\xac", 3, {0x20ac}},
    {"\xdf\xbf\xe0\xa0\x80", 5, {0x07ff, 0x0800}},
    {"\xef\xbf\xbf", 3, {0xffff}},
    {"\xf0\x90\x80\x80", 4, {0xd800, 0xdc00}},
    {"\xf4\x8f\xbf\xbf", 4, {0xdbff, 0xdfff}},
    {"\xf0\x9f\x98\x80\x20\x73\x6d\x69\x6c\x65", 10, {0xd83d, 0xde00, 0x0020, 0x0073, 0x006d, 0x0069, 0x006c, 0x0065}},
    {"\x6d\x69\x78\x20\xc3\xa4\xe4\xb8\xad\xf0\x9d\x84\x9e\x20\x65\x6e\x64", 17, {0x006d, 0x0069, 0x0078, 0x0020, 0x00e4, 0x4e2d, 0xd834, 0xdd1e, 0x0020, 0x0065, 0x006e, 0x0064}},
    {"\xed\x9f\xbf\xee\x80\x80", 6, {0xd7ff, 0xe000}},
    {"\x49\xf0\xad\xac\xa0\x3b\xf0\xae\x90\xbb\xf0\xaf\xab\x86\x6a", 15, {0x0049, 0xd876, 0xdf20, 0x003b, 0xd879, 0xdc3b, 0xd87e, 0xdec6, 0x006a}},
    {"\xdd\x9e\x65\x6a\xf0\xae\xa1\x80\xeb\x98\xae\xd4\xaf", 13, {0x075e, 0x0065, 0x006a, 0xd87a, 0xdc40, 0xb62e, 0x052f}},
    {"\xf0\xb9\xba\x8e\xef\xb0\x81\xd5\x9f\x4b\xed\x88\x82\x78", 14, {0xd8a7, 0xde8e, 0xfc01, 0x055f, 0x004b, 0xd202, 0x0078}},
    {"\x2b\xe5\x9d\x82\xee\xac\x9a\x4d\xee\x90\xa3\xee\x8a\x94", 14, {0x002b, 0x5742, 0xeb1a, 0x004d, 0xe423, 0xe294}},
};

TEST(Utf, CleanTextsMatchReferenceBothWays) {
  for (const CleanCase& c : kCleanCases) {
    std::u16string expected = Units(c.utf16);
    std::u16string wide;
    EXPECT_TRUE(Utf8ToWide(wide, c.utf8, c.length)) << c.utf8;
    EXPECT_EQ(wide, expected) << c.utf8;
    // With a count past the end of the text, the closing NUL is what stops the conversion. The
    // output string still holds the result of the call before, so this also shows that a
    // conversion replaces its output and does not append.
    EXPECT_TRUE(Utf8ToWide(wide, c.utf8, SIZE_MAX)) << c.utf8;
    EXPECT_EQ(wide, expected) << c.utf8;
    std::string narrow;
    // The count is in UTF-16 units, so a surrogate pair counts as two.
    EXPECT_TRUE(WideToUtf8(narrow, expected.data(), expected.size()));
    EXPECT_EQ(narrow, std::string(c.utf8, c.length));
    EXPECT_EQ(WideToUtf8String(expected), std::string(c.utf8, c.length));
    EXPECT_EQ(Utf8StringToWide(std::string(c.utf8, c.length)), expected);
    // These two forms get no length and rely on the closing NUL, so a row with a NUL inside its
    // text would not fit this table.
    EXPECT_EQ(Utf8ToWideString(c.utf8), expected);
    EXPECT_EQ(WideFromUtf8(c.utf8), expected);
  }
}

// Lone surrogates have no UTF-8 form: each is written as U+FFFD, so the
// output is always text the decoder takes back.
struct LoneCase {
  std::vector<unsigned> utf16;
  const char* utf8;
};
// The last row has both halves in the wrong order. They form no pair, so two units become two
// replacement characters, six bytes in all.
const LoneCase kLoneCases[] = {
    {{0xd800}, "\xef\xbf\xbd"},
    {{0xdbff, 0x0041}, "\xef\xbf\xbd\x41"},
    {{0xdc00}, "\xef\xbf\xbd"},
    {{0x0041, 0xdfff}, "\x41\xef\xbf\xbd"},
    {{0xdc00, 0xd800}, "\xef\xbf\xbd\xef\xbf\xbd"},
};

TEST(Utf, LoneSurrogatesBecomeTheReplacementCharacter) {
  for (const LoneCase& c : kLoneCases) {
    std::u16string wide = Units(c.utf16);
    std::string narrow;
    // The false result reports that something was replaced. The output is filled all the same, as
    // the next line checks.
    EXPECT_FALSE(WideToUtf8(narrow, wide.data(), wide.size()));
    EXPECT_EQ(narrow, c.utf8);
    EXPECT_EQ(WideToUtf8String(wide), c.utf8);
    std::u16string back;
    // Only success is checked, since the replacement loses information: 0xD800 goes out as EF BF
    // BD and comes back as 0xFFFD.
    EXPECT_TRUE(Utf8ToWide(back, narrow.data(), narrow.size()));
  }
  // A high surrogate whose low half lies beyond the count stays alone.
  const char16_t pair[] = {0xD83D, 0xDE00, 0};
  std::string out;
  EXPECT_FALSE(WideToUtf8(out, pair, 1));
  EXPECT_EQ(out, "\xef\xbf\xbd");
  EXPECT_TRUE(WideToUtf8(out, pair, 2));
  EXPECT_EQ(out, "\xf0\x9f\x98\x80");
}

// Unclean input: each byte that starts no valid sequence becomes one U+FFFD,
// and the text counts as unclean. The decoder is the platform's, so a name
// refused there is refused here too.
TEST(Utf, UncleanInputIsRefusedByteByByte) {
  struct Case {
    const char* bytes;
    size_t length;
    // Every refused byte gives a unit of its own, so the five bytes of "b\xed\xb0\x80x" give five
    // units: the two letters around three replacements.
    std::vector<unsigned> utf16;
  };
  const Case cases[] = {
      {"\xc0\x80", 2, {0xfffd, 0xfffd}},                 // overlong
      {"\xc1\xbf", 2, {0xfffd, 0xfffd}},                 // overlong
      {"\xe0\x80\xaf", 3, {0xfffd, 0xfffd, 0xfffd}},      // overlong three-byte
      {"\xf0\x8f\xbf\xbf", 4, {0xfffd, 0xfffd, 0xfffd, 0xfffd}},
      {"\xed\xa0\x80", 3, {0xfffd, 0xfffd, 0xfffd}},      // an encoded surrogate
      {"b\xed\xb0\x80x", 5, {'b', 0xfffd, 0xfffd, 0xfffd, 'x'}},
      {"\xed\xa0\xbd\xed\xb8\x80", 6, {0xfffd, 0xfffd, 0xfffd, 0xfffd, 0xfffd, 0xfffd}},  // a pair as two
      {"\xf4\x90\x80\x80", 4, {0xfffd, 0xfffd, 0xfffd, 0xfffd}},  // above U+10FFFF
      {"\x80", 1, {0xfffd}},                              // stray continuation
      {"\xff\x41", 2, {0xfffd, 0x41}},                    // invalid lead
      {"\xe2\x82", 2, {0xfffd, 0xfffd}},                  // cut short by the end
      {"\xe2\x41\xac", 3, {0xfffd, 0x41, 0xfffd}},        // cut short by a non-continuation
      {"\xc3", 1, {0xfffd}},
  };
  for (const Case& c : cases) {
    // The old content must be gone after a refused conversion too, so the string starts out
    // filled.
    std::u16string wide = u"stale";
    EXPECT_FALSE(Utf8ToWide(wide, c.bytes, c.length)) << c.bytes;
    EXPECT_EQ(wide, Units(c.utf16)) << c.bytes;
    std::u16string strict;
    // Just the refusal of the platform's decoder is compared here, not the text it leaves in
    // strict.
    EXPECT_FALSE(platform::Utf8ToUtf16(strict, c.bytes, c.length)) << c.bytes;
  }
  // The last values before and after the surrogates are clean.
  std::u16string wide;
  EXPECT_TRUE(Utf8ToWide(wide, "\xed\x9f\xbf\xee\x80\x80", 6));
  EXPECT_EQ(wide, Units({0xd7ff, 0xe000}));
}

TEST(TextHelpers, ControlCharactersAreC0DelAndC1) {
  // The range runs past U+2028 and the direction marks on purpose or not, they count as no control
  // characters here, although ShownName escapes them.
  for (char32_t c = 0; c < 0x2100; ++c) {
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    EXPECT_EQ(IsControlCharacter(c), control) << static_cast<unsigned>(c);
  }
  EXPECT_FALSE(IsControlCharacter(0x10FFFF));
}

TEST(Utf, CountAndNulBoundTheInput) {
  std::u16string wide;
  // A sequence cut by the count is not completed from bytes beyond it.
  EXPECT_FALSE(Utf8ToWide(wide, "\xe2\x82\xac", 2));
  EXPECT_EQ(wide, Units({0xfffd, 0xfffd}));
  // The NUL ends the text before the count does: five bytes are offered, two come out, and the
  // text still counts as clean.
  EXPECT_TRUE(Utf8ToWide(wide, "ab\0cd", 5));
  EXPECT_EQ(wide, u"ab");
  std::string narrow;
  const char16_t text[] = {u'x', 0, u'y'};
  // The wide direction stops at a NUL in the same way, so 'y' is not reached although the count
  // covers it.
  WideToUtf8(narrow, text, 3);
  EXPECT_EQ(narrow, "x");
  EXPECT_EQ(Utf8ToWideString(nullptr), u"");
  EXPECT_EQ(WideFromUtf8(nullptr), u"");
}

TEST(TextHelpers, BytesAndCharacters) {
  EXPECT_EQ(CharToString('q'), "q");
  EXPECT_EQ(CharToString('\xe9'), "\xe9");
  EXPECT_EQ(CharToWide('q'), u"q");
  // The byte is decoded as a UTF-8 text of length one. 0x80 starts no sequence, so it becomes
  // U+FFFD, while CharToString passes such a byte through unchanged.
  EXPECT_EQ(CharToWide('\x80'), Units({0xfffd}));
  EXPECT_EQ(TextToString(nullptr), "");
  EXPECT_EQ(TextToString("abc"), "abc");

  EXPECT_EQ(WidenBytes(nullptr, 3), nullptr);
  // The caller owns the returned array and must free it with delete[], which this unique_ptr does.
  std::unique_ptr<char16_t[]> wide(WidenBytes("a\xe9\0z", 4));
  ASSERT_NE(wide, nullptr);
  // Each byte is widened by value, so 0xE9 becomes U+00E9 without any decoding. The NUL inside is
  // kept because the count rules here, and a closing zero follows the four units, which is why
  // five are read.
  EXPECT_EQ(std::u16string(wide.get(), 5), Units({'a', 0xe9, 0, 'z', 0}));
}

TEST(TextHelpers, Int64Texts) {
  struct Case {
    int64_t value;
    const char* text;
  };
  const Case cases[] = {{0, "0"},
                        {-1, "-1"},
                        {1234567890123LL, "1234567890123"},
                        {INT64_MAX, "9223372036854775807"},
                        {INT64_MIN, "-9223372036854775808"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Int64ToText(c.value), c.text);
    std::string t = c.text;
    // Digits and the minus sign are ASCII, so copying char by char gives the right UTF-16 text.
    EXPECT_EQ(Int64ToWide(c.value), std::u16string(t.begin(), t.end()));
  }
  // Values of 2^63 and above print negative.
  EXPECT_EQ(Int64ToText(static_cast<int64_t>(UINT64_MAX)), "-1");
}

TEST(TextHelpers, ParseUInt64) {
  struct Case {
    const char* text;
    unsigned radix;
    bool ok;
    uint64_t value;  // checked when ok
  };
  // Radix 10 is the lenient form: it skips blanks and tabs at both ends and reads hexadecimal when
  // the text has a 0x prefix or an h suffix, but not both. "00x10" gives 16 and "1Fh" gives 31,
  // while "1F" has no mark and is refused. The largest value is 2^64 - 1, and one more is refused
  // instead of wrapping to 0. In radix 36 "zz" is 35 * 36 + 35 = 1295.
  const Case cases[] = {
      {"42", 10, true, 42},
      {"  42  ", 10, true, 42},
      {"\t7\t", 10, true, 7},
      {"0x1F", 10, true, 31},
      {"0X1f", 10, true, 31},
      {"00x10", 10, true, 16},
      {"1Fh", 10, true, 31},
      {"1fH  ", 10, true, 31},
      {"ffh", 10, true, 255},
      {"0x1Fh", 10, false, 0},
      {"4 2", 10, false, 0},
      {"", 10, false, 0},
      {"   ", 10, false, 0},
      {"0x", 10, false, 0},       // digits required after the prefix
      {"1x5", 10, false, 0},      // the prefix only after zeros
      {"x5", 10, false, 0},
      {"0x0x5", 10, false, 0},
      {"h", 10, false, 0},
      {"12h 3", 10, false, 0},
      {"1F", 10, false, 0},
      {"-1", 10, false, 0},
      {"+1", 10, false, 0},
      {"1.5", 10, false, 0},
      {"18446744073709551615", 10, true, UINT64_MAX},
      {"18446744073709551616", 10, false, 0},
      {"99999999999999999999", 10, false, 0},
      {"0xFFFFFFFFFFFFFFFF", 10, true, UINT64_MAX},
      {"0x10000000000000000", 10, false, 0},
      {"FFFFFFFFFFFFFFFF", 16, true, UINT64_MAX},
      {"ff", 16, true, 255},
      {"0x1F", 16, false, 0},     // only the decimal form knows the prefix
      {"777", 8, true, 511},
      {"8", 8, false, 0},
      {"zz", 36, true, 35 * 36 + 35},
      {"101", 2, true, 5},
      {"1", 0, false, 0},
  };
  for (const Case& c : cases) {
    // Both forms start from the same number, so the values can be compared after a refusal as
    // well, whether or not the parser has written anything.
    uint64_t narrow_value = 12345;
    bool narrow_ok = ParseUInt64A(narrow_value, c.text, c.radix);
    EXPECT_EQ(narrow_ok, c.ok) << '"' << c.text << "\" radix " << c.radix;
    if (c.ok) {
      EXPECT_EQ(narrow_value, c.value) << c.text;
    }

    std::string t = c.text;
    std::u16string w(t.begin(), t.end());
    uint64_t wide_value = 12345;
    EXPECT_EQ(ParseUInt64(wide_value, w.c_str(), c.radix), c.ok) << c.text;
    // This holds for refused rows too: the narrow and the wide form must leave the same partial
    // value.
    EXPECT_EQ(wide_value, narrow_value) << c.text;
  }
  uint64_t v = 1;
  EXPECT_FALSE(ParseUInt64A(v, nullptr, 10));
  EXPECT_FALSE(ParseUInt64(v, nullptr, 10));
  // A refusal leaves the value read so far.
  EXPECT_FALSE(ParseUInt64A(v, "12a", 10));
  EXPECT_EQ(v, 12u);
  // Wide characters outside ASCII are refused.
  EXPECT_FALSE(ParseUInt64(v, u"1\uff11", 10));
}

// A character that must not be shown is written as \xHH for each of its UTF-8 bytes, with capital
// hex digits, so U+202E appears as \xE2\x80\xAE. The backslash is escaped as well. Without that, a
// name with the typed text \x1B would look the same as one with a real escape character.
TEST(TextHelpers, ShownNameEscapesWhatCouldShowAnotherName) {
  struct Case {
    const char* what;
    // A std::string and not a pointer, so that the NUL row keeps all three of its bytes.
    std::string utf8;
    std::u16string shown;
  };
  const Case cases[] = {
      {"plain", "box/arc_D.bxa", u"box/arc_D.bxa"},
      {"other scripts", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", u"caf\u00e9 \u20ac \U0001F600"},
      {"C0", "a\tb\nc\x1B[2J", u"a\\x09b\\x0Ac\\x1B[2J"},
      {"NUL", std::string("a\0b", 3), u"a\\x00b"},
      {"DEL", "a\x7F", u"a\\x7F"},
      {"C1 as its two bytes", "set\xC2\x9Bx", u"set\\xC2\\x9Bx"},
      {"last C1 and first after it", "\xC2\x9F\xC2\xA0", u"\\xC2\\x9F\u00a0"},
      {"a byte that is not UTF-8", "caf\xE9", u"caf\\xE9"},
      {"overlong", "\xC0\xAF", u"\\xC0\\xAF"},
      {"encoded surrogate", "\xED\xA0\x80", u"\\xED\\xA0\\x80"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\\xF4\\x90\\x80\\x80"},
      {"cut sequence", "a\xE2\x82", u"a\\xE2\\x82"},
      {"a backslash is marked itself", "C:\\data\\x41", u"C:\\x5Cdata\\x5Cx41"},
      {"a mark typed as text", "W/a\\x1Bb", u"W/a\\x5Cx1Bb"},
      {"a mark's control", "W/a\x1B" "b", u"W/a\\x1Bb"},
      {"right-to-left override", "a\xE2\x80\xAEtxt.exe", u"a\\xE2\\x80\\xAEtxt.exe"},
      {"embeddings and overrides", "\xE2\x80\xAA\xE2\x80\xAD", u"\\xE2\\x80\\xAA\\xE2\\x80\\xAD"},
      {"isolates", "\xE2\x81\xA6\xE2\x81\xA9", u"\\xE2\\x81\\xA6\\xE2\\x81\\xA9"},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", u"a\\xE2\\x80\\xA8" u"b\\xE2\\x80\\xA9"},
      {"neighbours stay", "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA", u"\u2027\u202f\u2065\u206a"},
      {"left-to-right and right-to-left marks", "a\xE2\x80\x8E" "b\xE2\x80\x8F", u"a\\xE2\\x80\\x8E" u"b\\xE2\\x80\\x8F"},
      {"Arabic letter mark", "txt\xD8\x9C.exe", u"txt\\xD8\\x9C.exe"},
      {"neighbours of the marks stay", "\xE2\x80\x8D\xE2\x80\x90\xD8\x9B\xD8\x9D", u"\u200d\u2010\u061b\u061d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ShownName(c.utf8), c.shown);
    std::u16string wide;
    // The wide form can only match when the conversion loses nothing. A bad byte would already be
    // U+FFFD instead of its \xHH mark, and a NUL would end the text early. The conversion stands
    // first in the condition because it also fills wide.
    if (Utf8ToWide(wide, c.utf8.data(), c.utf8.size()) && c.utf8.find('\0') == std::string::npos) {
      EXPECT_EQ(ShownName(wide), c.shown);
    }
  }
  // A lone surrogate of UTF-16 text shows as the bytes of its three-byte form.
  EXPECT_EQ(ShownName(Units({'a', 0xD800, 'b', 0xDFFF})), u"a\\xED\\xA0\\x80b\\xED\\xBF\\xBF");
  // A complete pair is one character and stays as it is.
  EXPECT_EQ(ShownName(Units({0xD83D, 0xDE00})), u"\U0001F600");

  // The limit cuts after the character that reaches it.
  EXPECT_EQ(ShownName(std::string("abcdef"), 3), u"abc...");
  // The dots stand for text left out, so a name that just fills the limit gets none.
  EXPECT_EQ(ShownName(std::string("abc"), 3), u"abc");
  // The two bytes of the last character stay together, although the second is the fourth byte of
  // the name.
  EXPECT_EQ(ShownName(std::string("ab\xC3\xA9z"), 3), u"ab\u00e9...");
  EXPECT_EQ(ShownName(std::u16string(u"ab\U0001F600z"), 3), u"ab\U0001F600...");
  EXPECT_EQ(ShownName(std::u16string(u"abc"), 3), u"abc");
}

TEST(TextHelpers, QuotedNameIsTheShownNameInQuotes) {
  EXPECT_EQ(QuotedName(std::string("box1")), u"\"box1\"");
  EXPECT_EQ(QuotedName(std::u16string(u"a.bxa")), u"\"a.bxa\"");
  // A quote inside the name becomes \x22, so the only bare quotes in the result are the two around
  // it.
  EXPECT_EQ(QuotedName(std::string("a\"b\\c\x1B")), u"\"a\\x22b\\x5Cc\\x1B\"");
  EXPECT_EQ(QuotedName(std::u16string(u"\"")), u"\"\\x22\"");
  EXPECT_EQ(QuotedName(std::string()), u"\"\"");
}

TEST(TextHelpers, FormatText) {
  struct Case {
    std::u16string pattern;
    std::vector<std::u16string> args;
    std::u16string expected;
  };
  // The pattern is read once from left to right and inserted text is not scanned again, so
  // "{0}{1}" with "{1}" and "y" gives "{1}y". Braces without a plain number stay as text and the
  // search goes on behind them. An index with no argument ends the replacing: in "{0} {2} {0}" the
  // last placeholder stays although argument 0 exists. 4294967296 is 2^32, which wraps to index 0.
  const Case cases[] = {
      {u"{1}-{0}-{1}", {u"a", u"b"}, u"b-a-b"},
      {u"{0} {2} {0}", {u"x"}, u"x {2} {0}"},
      {u"{a}{0}", {u"x"}, u"{a}x"},
      {u"{0}{1}", {u"{1}", u"y"}, u"{1}y"},
      {u"{0", {u"x"}, u"{0"},
      {u"{0x}{0}", {u"x"}, u"{0x}x"},
      {u"{{0}}", {u"x"}, u"{x}"},
      {u"{}", {u"x"}, u"{}"},
      {u"no placeholders", {u"x"}, u"no placeholders"},
      {u"{00}{01}", {u"p", u"q"}, u"pq"},
      {u"{0}", {}, u"{0}"},
      {u"{0}{0}", {u""}, u""},
      {u"{4294967296}", {u"wrapped"}, u"wrapped"},  // the index is taken as 32 bits
      {u"", {u"x"}, u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatText(c.pattern, c.args), c.expected);
  }
  EXPECT_EQ(FormatText3(u"{2}/{1}/{0}", -5, 0, INT64_MAX), u"9223372036854775807/0/-5");
}

// ---- environment and case mapping through the platform table ----

DWORD FakeEnvironment(LPCWSTR name, LPWSTR buffer, DWORD size) {
  // The name must not be null here, since a string cannot be built from a null pointer. The null
  // lookup in the test below therefore has to be answered before the system is asked.
  std::u16string key = name;
  std::u16string value;
  if (key == u"SHORT") {
    value = u"v";
  } else if (key == u"LONG") {
    value = std::u16string(300, u'L');
  } else if (key == u"EMPTY") {
    value = u"";
  } else {
    return 0;  // not set
  }
  // As with the Windows function, a buffer that is too small gets the needed size with the closing
  // NUL, 301 for LONG, and success gives the length without it. EMPTY thus returns 0 just like a
  // name that is not set.
  if (value.size() + 1 > size) return static_cast<DWORD>(value.size() + 1);
  std::memcpy(buffer, value.c_str(), (value.size() + 1) * 2);
  return static_cast<DWORD>(value.size());
}

TEST(TextHelpers, EnvironmentValuesOfAnyLength) {
  // The fake stays in the table for as long as this object lives.
  platform::ApiOverride env(platform::g_system.GetEnvironmentVariableW, &FakeEnvironment);
  EXPECT_EQ(GetEnvironmentText(u"SHORT"), u"v");
  EXPECT_EQ(GetEnvironmentText(u"LONG"), std::u16string(300, u'L'));
  EXPECT_EQ(GetEnvironmentText(u"EMPTY"), u"");
  EXPECT_EQ(GetEnvironmentText(u"UNSET"), u"");
  EXPECT_EQ(GetEnvironmentText(nullptr), u"");
}

TEST(TextHelpers, EnvironmentFromTheProcess) {
  ASSERT_EQ(setenv("PFT_TEXT_TEST_VAR", "caf\xc3\xa9", 1), 0);
  // The variable is set as UTF-8 bytes through the C library and has to come back as UTF-16.
  EXPECT_EQ(GetEnvironmentText(u"PFT_TEXT_TEST_VAR"), u"caf\u00e9");
  unsetenv("PFT_TEXT_TEST_VAR");
  EXPECT_EQ(GetEnvironmentText(u"PFT_TEXT_TEST_VAR"), u"");
}

int g_map_calls = 0;
DWORD g_map_flags = 0;
int FakeMap(LCID locale, DWORD flags, LPCWSTR src, int src_len, LPWSTR dest, int dest_len) {
  ++g_map_calls;
  g_map_flags = flags;
  // Zero means failure. The fake accepts just locale 0 and a destination of the same length as the
  // source, so a caller that passes other values fails the test.
  if (locale != 0 || dest_len != src_len) return 0;
  // Flipping bit 0x20 swaps the case of ASCII letters whatever the flags say. "aBc" becomes "AbC"
  // and then "aBc" again, which shows that the result comes from this function.
  for (int i = 0; i < src_len; ++i) dest[i] = static_cast<char16_t>(src[i] ^ 0x20);
  return src_len;
}
int FailingMap(LCID, DWORD, LPCWSTR, int, LPWSTR dest, int) {
  dest[0] = u'!';  // scribbles and fails
  return 0;
}

TEST(TextHelpers, CaseMappingThroughTheSystem) {
  {
    platform::ApiOverride map(platform::g_system.LCMapStringW, &FakeMap);
    g_map_calls = 0;
    std::u16string empty;
    EXPECT_TRUE(ToLowerCase(empty));
    EXPECT_TRUE(ToUpperCase(empty));
    // Empty strings succeed without a call to the system.
    EXPECT_EQ(g_map_calls, 0);

    std::u16string s = u"aBc";
    EXPECT_TRUE(ToLowerCase(s));
    EXPECT_EQ(g_map_flags, LCMAP_LOWERCASE);
    EXPECT_EQ(s, u"AbC");
    EXPECT_TRUE(ToUpperCase(s));
    EXPECT_EQ(g_map_flags, LCMAP_UPPERCASE);
    EXPECT_EQ(s, u"aBc");
  }
  {
    platform::ApiOverride map(platform::g_system.LCMapStringW, &FailingMap);
    std::u16string s = u"Keep";
    EXPECT_FALSE(ToLowerCase(s));
    // The failing fake has already written '!' to its destination, so the string keeps its text
    // only if the mapping does not work directly on it.
    EXPECT_EQ(s, u"Keep");
    EXPECT_FALSE(ToUpperCase(s));
    EXPECT_EQ(s, u"Keep");
  }
}

TEST(TextHelpers, CaseMappingOfTheRealSystem) {
  std::u16string s = u"Straße ÄÖÜ x";
  EXPECT_TRUE(ToUpperCase(s));
  // Full uppercasing would turn ß into SS and make the text longer. The check is on the length
  // alone: the mapping has to give one unit for one unit.
  EXPECT_EQ(s.size(), std::u16string(u"Straße ÄÖÜ x").size());
  std::u16string t = u"MiXeD 123";
  EXPECT_TRUE(ToLowerCase(t));
  EXPECT_EQ(t, u"mixed 123");
  EXPECT_TRUE(ToUpperCase(t));
  EXPECT_EQ(t, u"MIXED 123");
}

}  // namespace
}  // namespace Common
