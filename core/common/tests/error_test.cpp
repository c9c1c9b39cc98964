/*
 * Checks Error, a counted handle on a chain of records in which a record's next pointer leads to
 * its reason. Copying an Error shares the records and raises the count of the head; SetReason
 * changes a solely held head in place and copies a shared one first, so other handles keep their
 * chain. The tests read the counts directly to show this, also across threads. The rest covers
 * texts, interned strings and the location that LOCATION_HERE records.
 */
#include "core/common/error.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace Common {
namespace {

// e must not be empty: Head() is null then.
int32_t Refs(const Error& e) { return e.Head()->refs.load(); }

TEST(ErrorChain, CodeZeroGivesEmptyErrorThatDoesNotThrow) {
  Error e = MakeErrorW(LOCATION_HERE, 0, u"ignored");
  EXPECT_TRUE(e.Empty());
  EXPECT_EQ(e.Code(), 0);
  EXPECT_NO_THROW(e.ThrowIfFailed());
  EXPECT_TRUE(MakeError(LOCATION_HERE, 0).Empty());
  EXPECT_TRUE(MakeErrorA(LOCATION_HERE, 0, "x").Empty());
}

TEST(ErrorChain, MessagesOfEachKind) {
  EXPECT_EQ(MakeError(LOCATION_HERE, 5).Message(), u"");
  EXPECT_EQ(MakeErrorW(LOCATION_HERE, 5, static_cast<const char16_t*>(nullptr)).Message(), u"");
  EXPECT_EQ(MakeErrorW(LOCATION_HERE, 5, u"Wide \u20ac").Message(), u"Wide \u20ac");
  // Narrow texts widen byte by byte, without a code page.
  EXPECT_EQ(MakeErrorA(LOCATION_HERE, 5, "a\xe9").Message(), std::u16string(u"a\u00e9"));
  Error e = MakeErrorA(LOCATION_HERE, 5, "x");
  EXPECT_STREQ(e.Head()->type->GetString(e.Head(), "$module"), "pf_tool_vsa64_125");
  EXPECT_EQ(e.Head()->type->GetString(e.Head(), "other"), nullptr);
  EXPECT_STREQ(e.Head()->type->GetNames(e.Head()), "$module");
}

TEST(ErrorChain, LocationTagsDifferByLineDistance) {
  // These two lines must stay next to each other, because the test expects a difference of exactly
  // 1.
  ErrorLocation a = LOCATION_HERE;
  ErrorLocation b = LOCATION_HERE;
  EXPECT_EQ(b.line_tag - a.line_tag, 1u);
  EXPECT_EQ(b.line, a.line + 1);
  EXPECT_STREQ(a.function, "Common::{anonymous}::ErrorChain_LocationTagsDifferByLineDistance_Test::TestBody");
  EXPECT_STREQ(a.file, "core/common/tests/error_test.cpp");
}

TEST(ErrorChain, SetReasonOnEmptyErrorTakesTheReasonsHead) {
  Error reason = MakeError(LOCATION_HERE, 9);
  Error e;
  e.SetReason(reason);
  EXPECT_EQ(e.Head(), reason.Head());
  EXPECT_EQ(Refs(reason), 2);
}

TEST(ErrorChain, SetReasonOnSharedHeadCopiesIt) {
  Error a = MakeErrorW(LOCATION_HERE, 1, u"head");
  Error old_reason = MakeError(LOCATION_HERE, 2);
  a.SetReason(old_reason);
  Error b = a;
  b.SetReason(MakeError(LOCATION_HERE, 3));
  EXPECT_NE(a.Head(), b.Head());
  EXPECT_EQ(a.GetReason().Code(), 2);
  EXPECT_EQ(b.GetReason().Code(), 3);
  EXPECT_EQ(b.Message(), u"head");
  // b moved to its own copy of the head, so the first head is held by a alone again.
  EXPECT_EQ(Refs(a), 1);
  EXPECT_EQ(Refs(b), 1);
}

TEST(ErrorChain, SetReasonEmptyRemovesReasonOfSolelyHeldHead) {
  Error e = MakeError(LOCATION_HERE, 1);
  e.SetReason(MakeError(LOCATION_HERE, 2));
  ASSERT_EQ(e.GetReason().Code(), 2);
  const ErrorNode* head = e.Head();
  e.SetReason(Error());
  // Same pointer as before: no other handle held the head, so it was changed in place.
  EXPECT_EQ(e.Head(), head);
  EXPECT_TRUE(e.GetReason().Empty());
}

TEST(ErrorChain, FindCodeReturnsRecordWithItsReasons) {
  Error e = MakeError(LOCATION_HERE, 1);
  Error mid = MakeError(LOCATION_HERE, 2);
  mid.SetReason(MakeError(LOCATION_HERE, 3));
  e.SetReason(mid);
  Error found = e.FindCode(2);
  EXPECT_EQ(found.Code(), 2);
  EXPECT_EQ(found.GetReason().Code(), 3);
  EXPECT_EQ(e.FindCode(1).Head(), e.Head());
  EXPECT_TRUE(e.FindCode(4).Empty());
  EXPECT_TRUE(Error().FindCode(0).Empty());
}

TEST(ErrorChain, ThrowIfFailedThrowsACopy) {
  Error e = MakeErrorW(LOCATION_HERE, 0x4000e, u"x");
  try {
    e.ThrowIfFailed();
    FAIL();
  } catch (const Error& thrown) {
    EXPECT_EQ(thrown.Head(), e.Head());
    // The exception object and e share one record, which makes two references.
    EXPECT_EQ(Refs(e), 2);
  }
}

TEST(ErrorChain, Texts) {
  EXPECT_EQ(ErrorToText(Error()), "Error: 0x00000000, tag: 0x0");
  ErrorLocation loc{0x1005, nullptr, "F::g", 5};
  // Without a file the line number is left out too, although loc.line is 5.
  EXPECT_EQ(ErrorLocationToText(loc), "0x1005, F::g");
  loc.file = "core\\common\\error";
  EXPECT_EQ(ErrorLocationToText(loc), "0x1005, core\\common\\error:5, F::g");
  EXPECT_EQ(ErrorToText(MakeError(loc, 0x4000e)),
            "Error: 0x0004000e, tag: 0x1005, core\\common\\error:5, F::g");
  std::string long_fn(400, 'f');
  loc.function = long_fn.c_str();
  // The function name alone has 400 characters, so the text is cut to 255.
  EXPECT_EQ(ErrorToText(MakeError(loc, 1)).size(), 255u);
}

TEST(ErrorChain, FallbackRecordIsNeverFreed) {
  ErrorNode* fb = GetFallbackErrorNode();
  EXPECT_EQ(fb->code, 0xFFF2);
  int32_t before = fb->refs.load();
  {
    // Adopt takes over this reference. The count must come back to where it started, or repeated
    // use could bring the shared fallback record down to 0.
    error_detail::AddRef(fb);
    Error e = Error::Adopt(fb);
    Error copy = e;
    EXPECT_EQ(e.Code(), 0xFFF2);
    EXPECT_EQ(e.Message(), u"");
  }
  EXPECT_EQ(fb->refs.load(), before);
}

TEST(ErrorChain, LongChainReleasesWithoutRecursion) {
  Error e;
  for (int i = 0; i < 200000; ++i) {
    Error head = MakeError(LOCATION_HERE, 1 + i % 7);
    // e and the new head both hold the old record here; the move then drops e's hold, so the chain
    // has one owner.
    head.SetReason(e);
    e = std::move(head);
  }
  // Releases all 200000 records at once. One nested call per record could use up the stack.
  e = Error();
  SUCCEED();
}

TEST(ErrorChain, CopiesOnManyThreadsKeepCountsExact) {
  Error e = MakeError(LOCATION_HERE, 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The threads share e itself, so its count goes up and down from 8 threads at once. A lost
    // update would leave it other than 1 after the joins.
    threads.emplace_back([&e] {
      for (int i = 0; i < 10000; ++i) {
        Error copy = e;
        Error reason = copy.GetReason();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Refs(e), 1);
}

TEST(ErrorChain, InternKeepsOneCopyPerText) {
  std::string a = "some/file.cpp";
  std::string b = "some/file.cpp";
  const char* ka = InternErrorText(a.c_str());
  const char* kb = InternErrorText(b.c_str());
  EXPECT_EQ(ka, kb);
  // The interned text is a copy and does not point into the caller's string.
  EXPECT_NE(ka, a.c_str());
  EXPECT_STREQ(ka, "some/file.cpp");
  EXPECT_NE(InternErrorText("other"), ka);
  EXPECT_EQ(InternErrorText(nullptr), nullptr);
}

}  // namespace
}  // namespace Common

namespace Common {
namespace {

// The operators carry <, > and ( in their own names, and operators() merely starts with the word
// operator, so these catch a name cutter that stops at the first bracket or keyword.
struct Named {
  std::string operator<<(int) { return COMMON_FUNCTION_NAME; }
  std::string operator>>(int) { return COMMON_FUNCTION_NAME; }
  std::string operator()(int) { return COMMON_FUNCTION_NAME; }
  template <class T>
  std::string Templated(T) { return COMMON_FUNCTION_NAME; }
  std::string operators() { return COMMON_FUNCTION_NAME; }
};

TEST(ErrorLocation, FunctionNamesAreQualifiedNames) {
  Named n;
  EXPECT_EQ(n << 1, "Common::{anonymous}::Named::operator<<");
  EXPECT_EQ(n >> 1, "Common::{anonymous}::Named::operator>>");
  EXPECT_EQ(n(1), "Common::{anonymous}::Named::operator()");
  EXPECT_EQ(n.Templated(1.5), "Common::{anonymous}::Named::Templated<double>");
  EXPECT_EQ(n.operators(), "Common::{anonymous}::Named::operators");
}

}  // namespace
}  // namespace Common
