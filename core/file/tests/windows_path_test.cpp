/*
 * Holds the Windows path and file helpers to fixed expectations, mostly tables of an input and the
 * outcome wanted for it. Text and numbers go straight into path resolution, name checks, error
 * mapping and time conversion, and the outputs are compared literally, so a changed limit or code
 * shows up as one failing row. Output arguments are filled with a marker or default before the
 * call, which lets the tables also prove what a failing call leaves alone. The error tests depend
 * on order: the thread's last error is set directly before the call that reads it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/common/datetime.h"
#include "core/common/error_binary.h"
#include "core/common/system_error.h"
#include "core/file/windows/file_errors.h"
#include "core/file/windows/file_time.h"
#include "core/file/windows/windows_path.h"
#include "core/include/file/file.h"
#include "platform/win/errors.h"
#include "platform/win/files.h"
#include "platform/win/utf.h"

namespace {

// Row texts are UTF-16 while SCOPED_TRACE messages here are joined as narrow strings, so failing
// rows are named through this conversion.
std::string U(const std::u16string& text) {
  std::string out;
  platform::Utf16ToUtf8(out, text.data(), text.size());
  return out;
}

// Head() is dereferenced unchecked, so the error passed in must hold a record. The text is looked
// up by parameter name through the record's own type.
const char* FunctionOf(const Common::Error& e) { return e.Head()->type->GetString(e.Head(), "function"); }

// The system error is the reason under the file error, not the file error itself. The check is an
// EXPECT because ASSERT cannot be used in a function that returns a value; the Empty() test then
// keeps a missing reason from being dereferenced and gives 0.
uint32_t SystemValueOf(const Common::Error& e) {
  Common::Error reason = e.GetReason();
  EXPECT_EQ(reason.Code(), Common::kErrorSystemRecord);
  return reason.Empty() ? 0 : Common::SystemErrorRecord::Value(reason.Head());
}

// A successful result ends in a backslash or is empty. Empty is what ".." past the root gives, as
// with "..\.." against C:\a\, and it counts as success.
TEST(ResolvePath, Table) {
  const std::u16string name255(255, u'n');
  const std::u16string name256(256, u'n');
  struct Row {
    std::u16string input;
    std::u16string base;
    bool streams;
    // An empty string here still means the call returns true; only nullopt expects false.
    std::optional<std::u16string> result;  // nullopt: fails
  };
  const Row rows[] = {
      // One of each form: long UNC and drive prefixes, a drive-relative name
      // on another drive and on the base's own, ".." past the root, a stream,
      // a rooted name on a share, a server alone.
      {u"\\\\?\\UNC\\srv\\share\\a", u"C:\\any\\", false, u"\\\\srv\\share\\a\\"},
      {u"\\\\?\\c:\\x", u"C:\\any\\", false, u"C:\\x\\"},
      {u"d:y", u"C:\\base\\", false, u"D:\\y\\"},
      {u"c:y", u"C:\\base\\", false, u"C:\\base\\y\\"},
      {u"..\\..", u"C:\\a\\", false, u""},
      {u"file:s", u"C:\\d\\", true, u"C:\\d\\file:s\\"},
      {u"\\x", u"\\\\srv\\share\\d\\", false, u"\\\\srv\\share\\x\\"},
      {u"\\\\srv", u"C:\\any\\", false, u"\\\\srv\\"},
      // Starts.
      {u"", u"C:\\d\\", false, std::nullopt},
      {u"\\\\", u"C:\\d\\", false, std::nullopt},
      {u"\\\\?\\", u"C:\\d\\", false, std::nullopt},
      {u"\\\\?\\C:", u"D:\\d\\", false, u"C:\\"},
      {u"\\\\?\\Volume{1234}\\x", u"C:\\d\\", false, u"\\\\?\\Volume{1234}\\x\\"},
      {u"//srv/share/f", u"C:\\d\\", false, u"\\\\srv\\share\\f\\"},
      {u"C:", u"C:\\base\\", false, u"C:\\base\\"},
      {u"C:", u"D:\\base\\", false, u"C:\\"},
      {u"C:\\", u"", false, u"C:\\"},
      {u"\\x", u"", false, std::nullopt},  // a base without a root
      {u"x", u"", false, std::nullopt},    // nothing to put a name into
      {u"\\top", u"C:\\a\\b\\", false, u"C:\\top\\"},
      // Components.
      {u"a\\\\b", u"C:\\d\\", false, u"C:\\d\\a\\b\\"},
      {u"a/b/", u"C:\\d\\", false, u"C:\\d\\a\\b\\"},
      {u".", u"C:\\d\\", false, u"C:\\d\\"},
      {u"..", u"C:\\d\\", false, u"C:\\"},
      {u"..", u"C:\\", false, u""},
      {u"..", u"", false, u""},
      {u"..\\..\\..", u"\\\\srv\\share\\d\\", false, u""},
      {u"a\\..\\b\\.\\c", u"C:\\d\\", false, u"C:\\d\\b\\c\\"},
      {name255, u"C:\\", false, u"C:\\" + name255 + u"\\"},
      {name256, u"C:\\", false, std::nullopt},
      // Refused characters.
      {u"a*b", u"C:\\d\\", false, std::nullopt},
      {u"a?b", u"C:\\d\\", false, std::nullopt},
      {u"a|b", u"C:\\d\\", false, std::nullopt},
      {u"a\"b", u"C:\\d\\", false, std::nullopt},
      {u"a<b", u"C:\\d\\", false, std::nullopt},
      {u"a>b", u"C:\\d\\", false, std::nullopt},
      {u"a\x1f", u"C:\\d\\", false, std::nullopt},
      // Streams.
      {u"ab:c", u"C:\\d\\", false, std::nullopt},
      {u"ab:c", u"C:\\d\\", true, u"C:\\d\\ab:c\\"},
      {u"file:s\\x", u"C:\\d\\", true, std::nullopt},
      {u"file:s:t", u"C:\\d\\", true, std::nullopt},
      {u"x\\:", u"C:\\d\\", true, std::nullopt},
      {u":s", u"C:\\d\\", true, u"C:\\d:s\\"},
      {u"ab:c", u"", true, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(U(row.input) + " against " + U(row.base));
    // The marker shows whether a failing call wrote to its output: for nullopt rows the result
    // must still be "untouched", and for a row expecting an empty string it must have been
    // cleared.
    std::u16string result = u"untouched";
    const bool ok = ResolvePath(row.base, row.input.c_str(), row.streams, result);
    EXPECT_EQ(ok, row.result.has_value());
    EXPECT_EQ(result, row.result.value_or(u"untouched"));
  }
  std::u16string result = u"untouched";
  EXPECT_FALSE(ResolvePath(u"C:\\", nullptr, false, result));
}

TEST(RootLength, Forms) {
  EXPECT_EQ(RootLength(u""), 0u);
  EXPECT_EQ(RootLength(u"C:"), 0u);
  EXPECT_EQ(RootLength(u"C:\\"), 3u);
  EXPECT_EQ(RootLength(u"C:\\a\\b\\"), 3u);
  EXPECT_EQ(RootLength(u"\\\\srv\\share\\d\\"), 12u);
  EXPECT_EQ(RootLength(u"\\\\srv\\"), 0u);
  EXPECT_EQ(RootLength(u"\\\\?\\Volume{x}\\a\\"), 14u);
}

// The length limit is 255 characters. Only "." and ".." are refused for being dots, so "..." is a
// name. With drive_form set, the accepted rows are exactly one letter and a colon; a digit, a lone
// letter or a trailing backslash fails.
TEST(IsValidFileName, Table) {
  struct Row {
    std::u16string name;
    bool drive_form;
    bool valid;
  };
  const Row rows[] = {
      {u"file.bxa", false, true},
      {std::u16string(255, u'a'), false, true},
      {std::u16string(256, u'a'), false, false},
      {u"", false, false},
      {u".", false, false},
      {u"..", false, false},
      {u"...", false, true},
      {u"a/b", false, false},
      {u"a\\b", false, false},
      {u"a:b", false, false},
      {u"a*", false, false},
      {u"a\x01", false, false},
      {u"C:", true, true},
      {u"z:", true, true},
      {u"C:\\", true, false},
      {u"1:", true, false},
      {u"C", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(U(row.name));
    EXPECT_EQ(IsValidFileName(row.name.c_str(), row.drive_form), row.valid);
  }
  EXPECT_FALSE(IsValidFileName(nullptr, false));
}

// Names and paths refuse exactly what a Windows name refuses; a separator
// ends a name in a path.
TEST(IsValidFileName, RefusesWhatEveryWindowsNameRefuses) {
  // Starts at 1 because a zero character would end the string that c_str() hands over, and the
  // rest of the name would not be looked at.
  for (char16_t c = 1; c < 0x100; ++c) {
    SCOPED_TRACE(static_cast<int>(c));
    const std::u16string name = std::u16string(u"n_") + c + u"b";  // no drive letter before c
    const bool separator = c == u'/' || c == u'\\';
    // Here the two functions part: "n_/b" is refused as a single name, but as a path it resolves
    // to two components, so the separator condition is absent from the ResolvePath check below.
    // Streams are off there, so a colon is refused by both.
    EXPECT_EQ(IsValidFileName(name.c_str(), false), !platform::IsRefusedInName(c) && !separator);
    std::u16string resolved;
    EXPECT_EQ(ResolvePath(u"C:\\d\\", name.c_str(), false, resolved), !platform::IsRefusedInName(c));
  }
}

// An error may come as a plain Win32 code or wrapped as an HRESULT of the Win32 facility.
// 0x80070005 carries 5 in its low word and maps like 5, and 0x80070070 carries 0x70 = 112 and maps
// like 112. 0x80040005 also ends in 5 but has another facility, so it is not unwrapped.
TEST(MapWin32FileError, Table) {
  struct Row {
    int32_t error;
    int32_t code;
  };
  const Row rows[] = {
      {1, 0x4000E},    {50, 0x4000E},   {1005, 0x4000E}, {2, 0x40011},    {5, 0x40014},    {32, 0x40014},
      {1326, 0x40014}, {8, 0x40006},    {18, 0x40002},   {38, 0x40002},   {19, 0x4000C},   {21, 0x4000B},
      {33, 0x40017},   {39, 0x40004},   {112, 0x40004},  {67, 0x40015},   {1203, 0x40015}, {1231, 0x40015},
      {1232, 0x40015}, {123, 0x40009},  {80, 0x40013},   {183, 0x40013},  {1219, 0x40013}, {1223, 0x4000F},
      {static_cast<int32_t>(0x80070005), 0x40014},
      {static_cast<int32_t>(0x80070070), 0x40004},
      // Not listed: the caller's code stays.
      {3, 0x40007},    {0, 0x40007},    {87, 0x40007},
      {static_cast<int32_t>(0x80070003), 0x40007},
      {static_cast<int32_t>(0x80040005), 0x40007},  // another facility
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    // Code and text are both input and output: they go in as the caller's defaults and are
    // replaced together only when the error is listed. No mapped row expects 0x40007, so that
    // value alone tells the text check below which text to want.
    int32_t code = 0x40007;
    const char16_t* text = u"caller's text";
    MapWin32FileError(row.error, code, text);
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(std::u16string(text), row.code == 0x40007 ? u"caller's text" : file_error::Text(row.code));
  }
}

TEST(MakeFileError, MapsTheLastErrorAndKeepsItAsReason) {
  // Has to stay directly before the call, since any API call in between could replace the thread's
  // last error.
  SetLastError(ERROR_FILE_NOT_FOUND);
  Common::Error e = MakeFileError(LOCATION_HERE, "CreateFileW", file_error::kOpen);
  EXPECT_EQ(e.Code(), 0x40011);
  EXPECT_EQ(e.Message(), u"The specified file does not exist.");
  EXPECT_STREQ(FunctionOf(e), "CreateFileW");
  // The reason keeps the Win32 code as an HRESULT: code 2 becomes 0x80070002.
  EXPECT_EQ(SystemValueOf(e), 0x80070002u);
  // Counts back to the line of the MakeFileError call, so adding or removing a line between the
  // two means changing the 5.
  EXPECT_EQ(e.Head()->location.line, static_cast<uint32_t>(__LINE__ - 5));

  // Code 3 is one of the errors the mapping does not list, so the caller's code and text survive
  // while the reason still records 0x80070003.
  SetLastError(ERROR_PATH_NOT_FOUND);
  e = MakeFileError(LOCATION_HERE, "CreateFileW", file_error::kOpen, u"own text");
  EXPECT_EQ(e.Code(), file_error::kOpen);
  EXPECT_EQ(e.Message(), u"own text");
  EXPECT_EQ(SystemValueOf(e), 0x80070003u);
  EXPECT_STREQ(e.Head()->type->GetString(e.Head(), "$module"), Common::kModuleName);
  EXPECT_EQ(e.Head()->type->GetString(e.Head(), "path"), nullptr);
}

TEST(PathRecords, AnswerTheirParametersByName) {
  // Borrowed from the Error it was read from. It is valid only while that Error lives, which is
  // why a, b and c are named variables and not temporaries.
  const Common::ErrorNode* node;

  Common::Error a = MakeFunctionPathError(LOCATION_HERE, 0x40007, u"opening", "FindFirstFileW", u"\\\\?\\C:\\x\\*");
  node = a.Head();
  EXPECT_EQ(a.Message(), u"opening");
  EXPECT_STREQ(node->type->GetNames(node), "function,path,$module");
  EXPECT_STREQ(node->type->GetString(node, "function"), "FindFirstFileW");
  EXPECT_EQ(std::u16string(node->type->GetWideString(node, "path")), u"\\\\?\\C:\\x\\*");
  EXPECT_STREQ(node->type->GetString(node, "$module"), Common::kModuleName);
  EXPECT_EQ(node->type->GetString(node, "other"), nullptr);
  // A parameter answers only through the getter of its own type. Asking for narrow text as wide
  // gives null, and asking for a path as a number gives 0.
  EXPECT_EQ(node->type->GetWideString(node, "function"), nullptr);
  EXPECT_EQ(node->type->GetNumber(node, "path"), 0u);

  Common::Error b = MakePathHintsError(LOCATION_HERE, 0x40019, nullptr, u"C:\\f", 77);
  node = b.Head();
  EXPECT_TRUE(b.Message().empty());
  EXPECT_STREQ(node->type->GetNames(node), "Path,Hints,$module");
  EXPECT_EQ(std::u16string(node->type->GetWideString(node, "Path")), u"C:\\f");
  EXPECT_EQ(node->type->GetNumber(node, "Hints"), 77u);
  // Parameter names are case sensitive: this record has "Path", so "path" finds nothing, although
  // the other two record kinds do use "path".
  EXPECT_EQ(node->type->GetWideString(node, "path"), nullptr);

  Common::Error c = MakePathNameError(LOCATION_HERE, 0x40009, u"renaming", u"C:\\d\\", u"new");
  node = c.Head();
  EXPECT_STREQ(node->type->GetNames(node), "path,name,$module");
  EXPECT_EQ(std::u16string(node->type->GetWideString(node, "path")), u"C:\\d\\");
  EXPECT_EQ(std::u16string(node->type->GetWideString(node, "name")), u"new");
  EXPECT_EQ(node->type->GetString(node, "name"), nullptr);

  // Copies of the records keep their texts (the offsets are relative).
  Common::ErrorNode* copy = node->type->Clone(node);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::u16string(copy->type->GetWideString(copy, "name")), u"new");
  EXPECT_EQ(copy->type->GetMessage(copy), u"renaming");
  // Adopt takes over the cloned node, so the test does not free it itself.
  Common::Error::Adopt(copy);

  // They go into the binary form like any record.
  a.SetReason(c);
  EXPECT_FALSE(Common::SerializeError(a).empty());
  // Code 0 means no error, so the result is empty even though a message was given, and the null
  // path and name are accepted.
  EXPECT_TRUE(MakePathNameError(LOCATION_HERE, 0, u"x", nullptr, nullptr).Empty());
}

TEST(FileTime, Conversions) {
  EXPECT_EQ(FileTimeToMilliseconds(uint64_t{0}), 0);
  EXPECT_EQ(MillisecondsToFileTime(0), 0u);
  // 1970-01-01 00:00 UTC is also 0, the value for "no time".
  EXPECT_EQ(FileTimeToMilliseconds(static_cast<uint64_t>(kFileTimeUnixEpoch)), 0);
  // The zero date of FAT volumes, in local time.
  const uint64_t fat_zero = static_cast<uint64_t>(119600064000000000LL + Common::TimeZoneBiasMs() * 10000);
  EXPECT_EQ(FileTimeToMilliseconds(fat_zero), 0);
  // One millisecond is 10000 ticks of 100 ns. The first millisecond after the FAT zero date is
  // already an ordinary time.
  EXPECT_NE(FileTimeToMilliseconds(fat_zero + 10000), 0);

  // Includes a time before 1970, which must stay negative, and the last millisecond of the year
  // 9999. Zero is tested above, because it does not convert like its neighbours.
  for (int64_t ms : {int64_t{1}, int64_t{1577934245123}, int64_t{-1000}, int64_t{253402300799999}}) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(FileTimeToMilliseconds(MillisecondsToFileTime(ms)), ms);
  }
  // 2020-01-02 03:04:05.123 UTC: (11644473600000 + 1577934245123) * 10000, the first term being
  // the milliseconds from 1601 to 1970.
  EXPECT_EQ(MillisecondsToFileTime(1577934245123), 132224078451230000u);
  // Below a millisecond is cut off.
  EXPECT_EQ(FileTimeToMilliseconds(MillisecondsToFileTime(5) + 9999), 5);
  EXPECT_EQ(FileTimeToMilliseconds(U64ToFileTime(MillisecondsToFileTime(42))), 42);
  EXPECT_EQ(FileTimeToU64(FileTimeOfMilliseconds(1577934245123)), 132224078451230000u);
}

// Times the units cannot hold are clamped, never wrapped: before 1601 is no
// time (0), and one too late for the units is the largest value.
TEST(FileTime, MillisecondsOutsideTheRangeAreClamped) {
  // The upper limit lies at a whole second, not at the last tick that would fit. 910692730084999
  // ms gives 922337203684999 * 10000 = 9223372036849990000. One millisecond more would give
  // 9223372036850000000, still below INT64_MAX, but it is already clamped to INT64_MAX. At the
  // lower end 1601 itself gives 0, and one millisecond later gives 10000.
  const struct {
    int64_t ms;
    uint64_t ticks;
  } rows[] = {
      {-11644473600000, 0},  // 1601-01-01 itself
      {-11644473599999, 10000},
      {-11644473600001, 0},
      {-20000000000000, 0},
      {INT64_MIN, 0},
      {-1, static_cast<uint64_t>(kFileTimeUnixEpoch) - 10000},
      {910692730084999, 9223372036849990000u},  // the last whole second the units hold
      {910692730085000, static_cast<uint64_t>(INT64_MAX)},
      {INT64_MAX, static_cast<uint64_t>(INT64_MAX)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(MillisecondsToFileTime(row.ms), row.ticks) << row.ms;
    // The FILETIME variant must clamp at the same points as the integer one, so both are held to
    // the same row.
    EXPECT_EQ(FileTimeToU64(FileTimeOfMilliseconds(row.ms)), row.ticks) << row.ms;
  }
}

}  // namespace
