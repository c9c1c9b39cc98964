/*
 * Checks how Windows errors, HRESULTs, NTSTATUS values, errno numbers and function names are
 * stored in error records and turned into text. Tests built on the fixture run against a scripted
 * message table: they fill g_texts, ask an error for its message or log text, then compare the
 * result and, in several cases, the calls noted in g_lookups. The fakes also count the buffers
 * they hand out, and the fixture requires that count to be back at zero after each test. The plain
 * tests at the end use the real system functions or need no message lookup.
 */
#include "core/common/system_error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "platform/win/errors.h"

namespace Common {
namespace {

// ---- a scripted message table ----

struct Lookup {
  // The arguments of one message request as they arrived, kept so that tests can check which table
  // and language were asked.
  DWORD flags;
  const void* source;
  DWORD id;
  DWORD language;
};

std::vector<Lookup> g_lookups;
std::map<std::pair<DWORD, DWORD>, std::u16string> g_texts;  // (id, language) -> text
int g_live_buffers = 0;
// Its content is unused; its address alone serves as the handle and is compared with the source of
// a lookup.
char kNtdll;  // the scripted module handle

DWORD FakeFormatMessage(DWORD flags, LPCVOID source, DWORD id, DWORD language, LPWSTR buffer,
                        DWORD, void*) {
  // Noted before the checks, so requests that find nothing are counted as well.
  g_lookups.push_back({flags, source, id, language});
  if (!(flags & FORMAT_MESSAGE_ALLOCATE_BUFFER)) return 0;
  auto it = g_texts.find({id, language});
  if (it == g_texts.end()) return 0;
  // One unit more than the text for the terminator; the copy below counts bytes, two for each
  // UTF-16 unit.
  auto* text = new char16_t[it->second.size() + 1];
  std::memcpy(text, it->second.c_str(), (it->second.size() + 1) * 2);
  *reinterpret_cast<char16_t**>(buffer) = text;
  // In the allocating mode the buffer argument is really the address of a pointer, which has just
  // received the text. From here on the caller owns it and must give it back through LocalFree.
  ++g_live_buffers;
  // The length leaves out the terminator, as with the real function; 0 is the failure answer.
  return static_cast<DWORD>(it->second.size());
}

HLOCAL FakeLocalFree(HLOCAL mem) {
  // Has to match the new[] in FakeFormatMessage. Null is what the real LocalFree returns on
  // success.
  delete[] static_cast<char16_t*>(mem);
  --g_live_buffers;
  return nullptr;
}

HMODULE FakeModule(LPCSTR name) {
  // The comparison is exact, so a module name in another spelling or case gets null.
  return std::strcmp(name, "NTDLL.DLL") == 0 ? &kNtdll : nullptr;
}

class ScriptedMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tables are globals and outlive a test, so leftovers from the previous one are cleared
    // here.
    g_lookups.clear();
    g_texts.clear();
    g_live_buffers = 0;
  }
  // Runs while the overrides are still in place, since members are destroyed after TearDown. A
  // count above zero is a leaked buffer, one below zero a double free.
  void TearDown() override { EXPECT_EQ(g_live_buffers, 0); }

  // Held as members, the three overrides cover the whole test body.
  platform::ApiOverride<decltype(platform::g_errors.FormatMessageW)> format_{
      platform::g_errors.FormatMessageW, &FakeFormatMessage};
  platform::ApiOverride<decltype(platform::g_errors.LocalFree)> free_{platform::g_errors.LocalFree,
                                                                       &FakeLocalFree};
  platform::ApiOverride<decltype(platform::g_errors.GetModuleHandleA)> module_{
      platform::g_errors.GetModuleHandleA, &FakeModule};
};

std::u16string MessageOf(uint32_t value) {
  return SystemErrorRecord::Make(LOCATION_HERE, value).Message();
}

TEST_F(ScriptedMessages, LineEndsAndFullStops) {
  struct Case {
    std::u16string system;
    std::u16string expected;
  };
  // As the rows show, CRs go, then one final LF, then one final full stop, but the full stop stays
  // when the text still holds an LF: "Line one.\r\nLine two.\r\n" keeps both of its stops, while
  // "Access is denied.\r\n" loses its one.
  const Case cases[] = {
      {u"Access is denied.\r\n", u"Access is denied"},
      {u"Line one.\r\nLine two.\r\n", u"Line one.\nLine two."},
      {u"No full stop\r\n", u"No full stop"},
      {u"Two ends.\n\n", u"Two ends.\n"},  // only one final LF goes
      {u"Dots..", u"Dots."},
      {u"Inner\r CR.", u"Inner CR"},
      {u"\r\n", u""},
      {u".", u""},
  };
  // Each row gets an id of its own, 0x1000 to 0x1007, so no row can pick up the text of another;
  // 0x7777 below lies outside that range.
  DWORD id = 0x1000;
  for (const Case& c : cases) {
    g_texts[{id, LANG_SYSTEM_DEFAULT}] = c.system;
    EXPECT_EQ(MessageOf(id), c.expected);
    ++id;
  }
  // No text in the system: empty.
  EXPECT_EQ(MessageOf(0x7777), u"");
  // Covers the failed lookup of 0x7777 too: it also asked the system table in the default
  // language.
  for (const Lookup& l : g_lookups) {
    EXPECT_EQ(l.flags, FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                           FORMAT_MESSAGE_FROM_SYSTEM);
    EXPECT_EQ(l.source, nullptr);
    EXPECT_EQ(l.language, LANG_SYSTEM_DEFAULT);
  }
}

TEST_F(ScriptedMessages, StoredValuesAndTheirTables) {
  struct Case {
    Error (*add)(Error);
    uint32_t stored;
  };
  // A positive Windows error keeps its low 16 bits under 0x80070000, so 0x12345 becomes 0x2345 and
  // then 0x80072345. Zero and negative values are stored as they are, and so is an HRESULT. An
  // NTSTATUS gets the bit 0x10000000 added, which turns 0xC0000022 into 0xD0000022 and marks where
  // its text is to be found.
  const Case cases[] = {
      {[](Error e) { return e.AddWindowsError(5); }, 0x80070005u},
      {[](Error e) { return e.AddWindowsError(0x12345); }, 0x80072345u},  // low 16 bits
      {[](Error e) { return e.AddWindowsError(0); }, 0u},
      {[](Error e) { return e.AddWindowsError(-7); }, static_cast<uint32_t>(-7)},
      {[](Error e) { return e.AddHResult(static_cast<int32_t>(0x8007000Eu)); }, 0x8007000Eu},
      {[](Error e) { return e.AddNTStatus(static_cast<int32_t>(0xC0000022u)); }, 0xD0000022u},
  };
  for (const Case& c : cases) {
    Error e = c.add(MakeError(LOCATION_HERE, 0x40001));
    ASSERT_EQ(e.Code(), 0x40001);
    Error reason = e.GetReason();
    ASSERT_EQ(reason.Code(), kErrorSystemRecord);
    const ErrorNode* node = reason.Head();
    EXPECT_EQ(SystemErrorRecord::Value(node), c.stored);
    // Read without sign extension.
    EXPECT_EQ(node->type->GetNumber(node, "code"), uint64_t{c.stored});
    EXPECT_EQ(node->type->GetNumber(node, "other"), 0u);
    EXPECT_STREQ(node->type->GetString(node, "$module"), "pf_tool_vsa64_125");
    // The name exists but holds a number, so both text getters answer null, just as an unknown
    // name answers 0 above.
    EXPECT_EQ(node->type->GetString(node, "code"), nullptr);
    EXPECT_EQ(node->type->GetWideString(node, "code"), nullptr);
    EXPECT_STREQ(node->type->GetNames(node), "code,$module");
  }
}

TEST_F(ScriptedMessages, NtStatusTextComesFromTheNtTable) {
  g_texts[{0xC0000022u, LANG_SYSTEM_DEFAULT}] = u"{Access Denied}\r\nA process has requested access.\r\n";
  // Stored as 0xD0000022, but the lookup must use the original 0xC0000022, the id under which the
  // text is filed; the marker bit has to come off first.
  Error e = MakeError(LOCATION_HERE, 0x40001).AddNTStatus(static_cast<int32_t>(0xC0000022u));
  EXPECT_EQ(e.GetReason().Message(), u"{Access Denied}\nA process has requested access.");
  // A single request: the system table is not tried before or after the module's.
  ASSERT_EQ(g_lookups.size(), 1u);
  EXPECT_EQ(g_lookups[0].flags, FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                                    FORMAT_MESSAGE_FROM_HMODULE);
  EXPECT_EQ(g_lookups[0].source, &kNtdll);
  EXPECT_EQ(g_lookups[0].id, 0xC0000022u);
}

TEST_F(ScriptedMessages, LogTextFallsBackToTheUserLanguage) {
  g_texts[{0x80070042u, LANG_USER_DEFAULT}] = u"User text.\r\n";
  // Kept in a variable because Head() gives a plain pointer into the error, and the error has to
  // outlive its use.
  Error with_user_text = SystemErrorRecord::Make(LOCATION_HERE, 0x80070042u);
  // Taken as it is: no CR, LF or full-stop handling.
  EXPECT_EQ(GetLogText(with_user_text.Head()), u"User text.\r\n");
  // The first request, in the system language, found nothing; the last one noted is the second
  // try.
  EXPECT_EQ(g_lookups.back().language, LANG_USER_DEFAULT);
  EXPECT_EQ(g_lookups.back().flags, FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                        FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM);

  EXPECT_EQ(GetLogText(SystemErrorRecord::Make(LOCATION_HERE, 0x80070043u).Head()),
            u"Unknown Win32 error");
  g_lookups.clear();
  // A value of 0 is no failure, so it gives empty text instead of the "Unknown Win32 error"
  // fallback, and the user language is not tried.
  EXPECT_EQ(GetLogText(SystemErrorRecord::Make(LOCATION_HERE, 0).Head()), u"");
  EXPECT_EQ(g_lookups.size(), 1u);  // only the first lookup

  g_texts[{0x80070044u, LANG_SYSTEM_DEFAULT}] = u"System text.\r\n";
  // Text found at the first try has been through the line-end and full-stop handling, unlike the
  // user-language text above.
  EXPECT_EQ(GetLogText(SystemErrorRecord::Make(LOCATION_HERE, 0x80070044u).Head()),
            u"System text");

  // Other kinds: their message, with no second lookup.
  g_lookups.clear();
  EXPECT_EQ(GetLogText(MakeError(LOCATION_HERE, 0x40001).Head()), u"");
  EXPECT_EQ(GetLogText(MakeErrorW(LOCATION_HERE, 0x40001, u"Mine.").Head()), u"Mine.");
  EXPECT_TRUE(g_lookups.empty());
  EXPECT_EQ(GetLogText(nullptr), u"");
}

TEST(SystemError, AddReplacesAnExistingReasonAndNamesItsOwnPlace) {
  Error e = MakeError(LOCATION_HERE, 0x40001);
  e.SetReason(MakeError(LOCATION_HERE, 0x40002));
  // The result can be ignored, because the call changes e itself as well as returning an error.
  e.AddWindowsError(5);
  Error reason = e.GetReason();
  EXPECT_EQ(reason.Code(), kErrorSystemRecord);
  // The old reason 0x40002 is dropped, not pushed down to become the reason of the new record.
  EXPECT_TRUE(reason.GetReason().Empty());
  // The record's location is inside the Add function, not the place that called it.
  EXPECT_STREQ(reason.Head()->location.function, "Common::Error::AddWindowsError");
  EXPECT_NE(reason.Head()->location.line, 0u);
  EXPECT_STREQ(MakeError(LOCATION_HERE, 1).AddHResult(1).GetReason().Head()->location.function,
               "Common::Error::AddHResult");
  EXPECT_STREQ(MakeError(LOCATION_HERE, 1).AddNTStatus(1).GetReason().Head()->location.function,
               "Common::Error::AddNTStatus");
  // On an empty error the system record becomes the error.
  Error empty;
  // There is no head to hang a reason on, so the record takes the place of the error itself.
  empty.AddWindowsError(2);
  EXPECT_EQ(empty.Code(), kErrorSystemRecord);
}

TEST(SystemError, CloneKeepsTheValue) {
  Error shared = SystemErrorRecord::Make(LOCATION_HERE, 0x80070005u);
  Error other = shared;
  // Both errors point to one node until this call. Writing the reason into it would change shared
  // as well, so other first gets its own copy, with value and location carried over and a
  // reference count of 1.
  other.SetReason(MakeError(LOCATION_HERE, 3));  // shared head: cloned
  ASSERT_NE(other.Head(), shared.Head());
  EXPECT_EQ(SystemErrorRecord::Value(other.Head()), 0x80070005u);
  EXPECT_EQ(other.Head()->refs.load(), 1);
  EXPECT_EQ(other.GetReason().Code(), 3);
  EXPECT_TRUE(shared.GetReason().Empty());
  EXPECT_EQ(other.Head()->location.line, shared.Head()->location.line);
}

TEST(SystemError, RealSystemText) {
  Error e = MakeError(LOCATION_HERE, 0x40001).AddWindowsError(5);
  // Reads the system's real table, so the expected words hold where the default language is
  // English.
  EXPECT_EQ(e.GetReason().Message(), u"Access is denied");
  EXPECT_EQ(GetLogText(e.GetReason().Head()), u"Access is denied");
}

TEST(ErrnoRecord, HoldsTheNumberSignExtended) {
  Error e = MakeErrnoError(LOCATION_HERE, kErrorThreadCreate, -11);
  ASSERT_EQ(e.Code(), kErrorThreadCreate);
  const ErrorNode* node = e.Head();
  // Here the sign is kept: -11 reads as 0xFFFFFFFFFFFFFFF5, unlike the system record's "code",
  // which is widened with zeros.
  EXPECT_EQ(node->type->GetNumber(node, "Errno"), static_cast<uint64_t>(int64_t{-11}));
  EXPECT_EQ(node->type->GetNumber(node, "code"), 0u);
  EXPECT_EQ(e.Message(), u"");
  EXPECT_STREQ(node->type->GetNames(node), "Errno,$module");
  EXPECT_STREQ(node->type->GetString(node, "$module"), "pf_tool_vsa64_125");
  EXPECT_EQ(node->type->GetWideString(node, "Errno"), nullptr);
  Error positive = MakeErrnoError(LOCATION_HERE, kErrorThreadCreate, 11);
  EXPECT_EQ(positive.Head()->type->GetNumber(positive.Head(), "Errno"), 11u);
  // Code 0 means no error, so no record is made even though an errno value is given.
  EXPECT_TRUE(MakeErrnoError(LOCATION_HERE, 0, 11).Empty());
}

TEST(FunctionRecord, MessageAndFunctionName) {
  Error e = MakeFunctionError(LOCATION_HERE, 0x40005, u"Cannot open \u00e9.", "CreateFileW");
  const ErrorNode* node = e.Head();
  EXPECT_EQ(e.Message(), u"Cannot open \u00e9.");
  EXPECT_STREQ(node->type->GetString(node, "function"), "CreateFileW");
  EXPECT_STREQ(node->type->GetString(node, "$module"), "pf_tool_vsa64_125");
  EXPECT_EQ(node->type->GetString(node, "path"), nullptr);
  // "function" holds narrow text, so asking for it as a number gives 0 and as wide text gives
  // null.
  EXPECT_EQ(node->type->GetNumber(node, "function"), 0u);
  EXPECT_EQ(node->type->GetWideString(node, "function"), nullptr);
  EXPECT_STREQ(node->type->GetNames(node), "function,$module");

  // A copy made for a new reason keeps both texts.
  Error copy = e;
  // The head is shared with e at this point, so adding a reason clones it; the clone must carry
  // the message and the function name along.
  copy.AddWindowsError(5);
  ASSERT_NE(copy.Head(), e.Head());
  EXPECT_EQ(copy.Message(), u"Cannot open \u00e9.");
  EXPECT_STREQ(copy.Head()->type->GetString(copy.Head(), "function"), "CreateFileW");

  Error bare = MakeFunctionError(LOCATION_HERE, 0x40005, nullptr, nullptr);
  EXPECT_EQ(bare.Message(), u"");
  // A null message reads back as empty text, whereas a null function name stays null, so callers
  // have to check the name before using it.
  EXPECT_EQ(bare.Head()->type->GetString(bare.Head(), "function"), nullptr);
  EXPECT_TRUE(MakeFunctionError(LOCATION_HERE, 0, u"x", "f").Empty());
}

}  // namespace
}  // namespace Common
