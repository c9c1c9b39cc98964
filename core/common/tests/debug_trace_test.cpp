/*
 * Checks how DebugTrace builds and filters its lines, and the small text helpers that sit beside
 * it. The fixture registers Collect as the trace callback, so a line that gets through lands in
 * g_lines, where the tests read its level, module, code and text. The level comes from the
 * CNC_TRACE_LEVEL variable, which LevelScope sets for a while. DebugTrace keeps the level it read
 * first, so a test sets the variable before its first trace, and the fixture clears the kept level
 * before and after the test.
 */
#include "core/common/debug_trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/common/trace.h"

namespace Common {
namespace {

struct Line {
  int level;
  int module;
  int code;
  std::u16string text;
};
std::vector<Line> g_lines;

// A null text is stored as an empty one, because building a std::u16string from a null pointer is
// undefined.
void Collect(void*, int level, int module, int code, const char16_t* text) {
  g_lines.push_back({level, module, code, text ? text : u""});
}

// Sets or clears CNC_TRACE_LEVEL for the life of the object.
class LevelScope {
 public:
  explicit LevelScope(const char* value) {
    // The old value is copied before Set runs, since setenv and unsetenv may invalidate the
    // pointer getenv gave.
    if (const char* old = std::getenv("CNC_TRACE_LEVEL")) saved_ = old;
    Set(value);
  }
  // An empty saved_ means the variable was not set, so it is unset again; a variable that held ""
  // gets that back.
  ~LevelScope() { Set(saved_ ? saved_->c_str() : nullptr); }
  static void Set(const char* value) {
    if (value) {
      setenv("CNC_TRACE_LEVEL", value, 1);
    } else {
      unsetenv("CNC_TRACE_LEVEL");
    }
  }

 private:
  std::optional<std::string> saved_;
};

class DebugTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_threshold_ = GetTraceThreshold();
    SetTraceThreshold(kTraceDebug);
    RegisterTraceCallbacks(&Collect, nullptr, nullptr);
    g_lines.clear();
    // The kept level outlives a test, so a level taken earlier in the process would otherwise
    // decide here.
    debug_trace_testing::ResetKeptLevel();
  }
  void TearDown() override {
    UnregisterTraceCallbacks(&Collect);
    SetTraceThreshold(saved_threshold_);
    debug_trace_testing::ResetKeptLevel();
  }
  int saved_threshold_ = 2;
};

TEST(DebugTraceLevelTest, OnlyExactLowerCaseWordsSwitchOn) {
  const struct {
    const char* value;
    int32_t level;
  } cases[] = {
      {"debug", 1}, {"info", 2},       {"Debug", 0},   {"debug ", 0}, {" debug", 0},
      {"INFO", 0},  {"information", 0}, {"warning", 0}, {"", 0},       {nullptr, 0},
  };
  for (const auto& c : cases) {
    // No reset is needed between rows: DebugTraceLevel has to follow each new value, unlike the
    // level DebugTrace keeps.
    LevelScope scope(c.value);
    EXPECT_EQ(DebugTraceLevel(), c.level) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(DebugTraceTest, LineCarriesFileLineAndTheKeptLevel) {
  LevelScope scope("debug");
  const ErrorLocation here = LOCATION_HERE;
  DebugTrace(here, "sent %s id=%d size=%llu", "PING", 42, 7ULL);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].level, 1);
  EXPECT_EQ(g_lines[0].module, 515);
  EXPECT_EQ(g_lines[0].code, 0);
  const std::string expected =
      std::string("core/common/tests/debug_trace_test.cpp:") + std::to_string(here.line) +
      ": sent PING id=42 size=7";
  EXPECT_EQ(g_lines[0].text, std::u16string(expected.begin(), expected.end()));
}

TEST_F(DebugTraceTest, InfoLinesAreLevelTwoAndUtf8IsDecoded) {
  LevelScope scope("info");
  DebugTrace(ErrorLocation{0, "f.cpp", nullptr, 9}, "name '%s'", "caf\xc3\xa9");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].level, 2);
  EXPECT_EQ(g_lines[0].text, u"f.cpp:9: name 'caf\u00e9'");
  // Level 2 lines pass the default threshold; level 1 lines would not.
  SetTraceThreshold(kTraceInfo);
  DebugTrace(ErrorLocation{0, "f.cpp", nullptr, 10}, "again");
  EXPECT_EQ(g_lines.size(), 2u);
}

TEST_F(DebugTraceTest, SwitchIsReadOnceOnly) {
  {
    LevelScope scope("warning");
    // "warning" gives level 0, and that 0 is kept as a level like 1 or 2, which is why "debug"
    // comes too late below.
    DebugTrace(LOCATION_HERE, "off");
  }
  {
    LevelScope scope("debug");  // too late: the level was taken
    DebugTrace(LOCATION_HERE, "still off");
  }
  EXPECT_TRUE(g_lines.empty());

  debug_trace_testing::ResetKeptLevel();
  LevelScope scope("debug");
  DebugTrace(LOCATION_HERE, "on");
  LevelScope::Set(nullptr);
  DebugTrace(LOCATION_HERE, "stays on");
  LevelScope::Set("info");
  DebugTrace(LOCATION_HERE, "stays debug");
  ASSERT_EQ(g_lines.size(), 3u);
  EXPECT_EQ(g_lines[2].level, 1);
}

TEST_F(DebugTraceTest, LongLinesAreCutAt4095Characters) {
  LevelScope scope("debug");
  const std::string body(5000, 'x');
  // The prefix "a.cpp:1: " takes 9 characters, so 4086 of the 5000 x remain.
  DebugTrace(ErrorLocation{0, "a.cpp", nullptr, 1}, "%s", body.c_str());
  ASSERT_EQ(g_lines.size(), 1u);
  ASSERT_EQ(g_lines[0].text.size(), 4095u);
  EXPECT_EQ(g_lines[0].text.substr(0, 9), u"a.cpp:1: ");
  EXPECT_EQ(g_lines[0].text.back(), u'x');

  // A prefix that does not fit is cut the same way and the text is left out.
  const std::string file(5000, 'f');
  DebugTrace(ErrorLocation{0, file.c_str(), nullptr, 2}, "never %s", "seen");
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[1].text, std::u16string(4095, u'f'));

  // A prefix of exactly 4095 characters leaves no room for text.
  const std::string exact(4095 - 4, 'g');  // + ":3: "
  DebugTrace(ErrorLocation{0, exact.c_str(), nullptr, 3}, "tail");
  ASSERT_EQ(g_lines.size(), 3u);
  EXPECT_EQ(g_lines[2].text.size(), 4095u);
  // 4091 g fill indexes 0 to 4090, so the last four characters are the end of the prefix.
  EXPECT_EQ(g_lines[2].text.substr(4091), u":3: ");
}

TEST(DebugTraceText, FormatNarrowAndDecimalTexts) {
  EXPECT_EQ(FormatNarrow("%s-%d-%04x", "a", -3, 255u), "a--3-00ff");
  EXPECT_EQ(FormatNarrow("%s", std::string(5000, 'y').c_str()), std::string(4095, 'y'));
  EXPECT_EQ(UInt64ToText(0), "0");
  EXPECT_EQ(UInt64ToText(UINT64_MAX), "18446744073709551615");
}

TEST(DebugTraceText, ParseUInt64TextTable) {
  const struct {
    const char* text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"", false, 0},
      {"12x", false, 12},
      {"0x1F", true, 31},
      {"0X1f", true, 31},
      {"010", true, 8},
      {"08", false, 0},
      {"0", true, 0},
      {"0x", false, 0},
      {"1234567890", true, 1234567890},
      {"18446744073709551615", true, UINT64_MAX},
      {"0xFFFFFFFFFFFFFFFF", true, UINT64_MAX},
      // Out of range: strtoull clamps, which is not the number written.
      {"18446744073709551616", false, UINT64_MAX},
      // A sign or blank would let "-1" through as the largest value.
      {"-1", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 1},
  };
  for (const auto& c : cases) {
    // 777 is in no row, so a call that left value alone would show. Failed parses store what was
    // read so far, as "12x" gives 12.
    uint64_t value = 777;
    EXPECT_EQ(ParseUInt64Text(c.text, value), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  uint64_t value = 777;
  // The literal is split because "\02" would be one octal escape; the length 3 keeps the 2 behind
  // the NUL.
  EXPECT_FALSE(ParseUInt64Text(std::string("1\0" "2", 3), value));  // stops at the NUL
}

TEST(DebugTraceText, NarrowLowBytesKeepsEachLowByte) {
  const char16_t wide[] = u"A\u00e9\u0141z";
  auto narrow = NarrowLowBytes(wide, 4);
  ASSERT_NE(narrow, nullptr);
  // U+0141 keeps its low byte 0x41, so it turns into a plain A.
  EXPECT_EQ(std::string(narrow.get()), std::string("A\xe9\x41z"));
  EXPECT_EQ(NarrowLowBytes(nullptr, 3), nullptr);
  // Length 0 gives a buffer with just the terminator, while the null text above gives no buffer.
  auto empty = NarrowLowBytes(wide, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], '\0');
}

}  // namespace
}  // namespace Common
