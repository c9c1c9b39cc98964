/*
 * Checks how a logon token is obtained and how a scope guard puts it on the calling thread and
 * takes it off again. Most tests swap entries of the platform function tables for scripted
 * functions through ApiOverride, then compare the recorded calls with what is expected. FakeLogon
 * answers the logon, FakeThread the thread-token calls; both keep their record in static members,
 * because the table entries are plain functions that carry no object. GuardTest therefore resets
 * FakeThread before a test runs. The first and last tests run without overrides and pin the
 * answers the platform layer gives by itself.
 */
#include "core/file/windows/subst_token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/system_error.h"
#include "core/include/file/file.h"
#include "platform/win/errors.h"
#include "platform/win/files.h"
#include "platform/win/handles.h"
#include "platform/win/sync.h"

namespace {

// Looks one level below the error, at its reason. Zero means that no system error record lies
// there, so expecting a nonzero HRESULT also proves that the record exists.
uint32_t SystemValueOf(const Common::Error& e) {
  Common::Error reason = e.GetReason();
  return reason.Code() == Common::kErrorSystemRecord ? Common::SystemErrorRecord::Value(reason.Head()) : 0;
}

// An event stands in for a token: the tests need just a real handle whose closing IsOpen can
// observe.
HANDLE NewHandle() { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }

// Whether a handle is still open.
bool IsOpen(HANDLE h) { return platform::LookupObject(h) != nullptr; }

TEST(SubstToken, LogonIsNotSupportedHere) {
  SubstToken::TokenHolder holder;
  Common::Error e = SubstToken::CreateLogonToken(u"DOMAIN\\user", u"secret", holder);
  EXPECT_EQ(e.Code(), file_error::kInvalidHandle);
  EXPECT_EQ(e.Message(), u"Invalid file handle.");
  // The Windows error is kept as an HRESULT: ERROR_NOT_SUPPORTED is 50, so the value compared is
  // 0x80070032.
  EXPECT_EQ(SystemValueOf(e), static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)));
  EXPECT_FALSE(holder);
}

// A logon service that knows one password.
struct FakeLogon {
  static inline std::u16string user, domain, password;
  static inline DWORD type = 0, provider = 0;
  static BOOL Logon(LPCWSTR u, LPCWSTR d, LPCWSTR p, DWORD t, DWORD pr, HANDLE* token) {
    // Copied into strings, so the values can still be compared after the call has returned.
    user = u;
    domain = d;
    password = p;
    type = t;
    provider = pr;
    if (password != u"right") {
      *token = nullptr;
      SetLastError(ERROR_LOGON_FAILURE);
      return FALSE;
    }
    *token = NewHandle();
    return TRUE;
  }
};

TEST(SubstToken, LogonSplitsTheDomainAndKeepsAnEarlierTokenOnFailure) {
  platform::ApiOverride o(platform::g_files.LogonUserW, &FakeLogon::Logon);
  SubstToken::TokenHolder holder;
  ASSERT_TRUE(SubstToken::CreateLogonToken(u"CORP\\alice", u"right", holder).Empty());
  EXPECT_EQ(FakeLogon::domain, u"CORP");
  EXPECT_EQ(FakeLogon::user, u"alice");
  EXPECT_EQ(FakeLogon::type, LOGON32_LOGON_NEW_CREDENTIALS);
  EXPECT_EQ(FakeLogon::provider, LOGON32_PROVIDER_WINNT50);
  ASSERT_TRUE(holder);
  // Only the raw value is kept. A copy of the holder would keep the first token open and defeat
  // the IsOpen check below.
  HANDLE first = holder.get();

  ASSERT_TRUE(SubstToken::CreateLogonToken(u"bob", u"right", holder).Empty());
  // Without a backslash the whole name is the user, and the domain arrives as an empty string. It
  // cannot be null, since Logon assigns it to a std::u16string.
  EXPECT_EQ(FakeLogon::domain, u"");
  EXPECT_EQ(FakeLogon::user, u"bob");
  EXPECT_FALSE(IsOpen(first));  // the replaced token was released
  HANDLE second = holder.get();

  Common::Error e = SubstToken::CreateLogonToken(u"bob", u"wrong", holder);
  EXPECT_EQ(e.Code(), file_error::kInvalidHandle);
  EXPECT_EQ(SystemValueOf(e), static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_LOGON_FAILURE)));
  // The new token may replace the old one only after the logon has succeeded.
  EXPECT_EQ(holder.get(), second);

  // Shared with the directories opened from one; the last holder closes it.
  SubstToken::TokenHolder copy = holder;
  holder.reset();
  EXPECT_TRUE(IsOpen(second));
  copy.reset();
  EXPECT_FALSE(IsOpen(second));
}

// The thread's token functions, scripted, with a log of the calls.
struct FakeThread {
  static inline std::vector<std::string> log;
  static inline HANDLE own_token = nullptr;  // null: the thread has none
  // Used only while own_token is null. ERROR_NO_TOKEN describes a thread that is not
  // impersonating; another value makes the token unreadable.
  static inline DWORD open_error = ERROR_NO_TOKEN;

  // Any handle that differs from own_token is taken for the logon token, which is enough because a
  // guard handles at most these two.
  static std::string Name(HANDLE h) { return h == own_token ? "own" : "logon"; }
  static BOOL Open(HANDLE, DWORD, BOOL, HANDLE* token) {
    log.push_back("open");
    if (!own_token) {
      SetLastError(open_error);
      return FALSE;
    }
    *token = own_token;
    return TRUE;
  }
  static BOOL Revert() {
    log.push_back("revert");
    return TRUE;
  }
  static BOOL Impersonate(HANDLE token) {
    log.push_back("impersonate " + Name(token));
    return TRUE;
  }
};

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeThread::log.clear();
    FakeThread::own_token = nullptr;
    FakeThread::open_error = ERROR_NO_TOKEN;
  }
  platform::ApiOverride<decltype(platform::g_sync.OpenThreadToken)> open_{platform::g_sync.OpenThreadToken,
                                                                          &FakeThread::Open};
  platform::ApiOverride<decltype(platform::g_sync.RevertToSelf)> revert_{platform::g_sync.RevertToSelf,
                                                                        &FakeThread::Revert};
  platform::ApiOverride<decltype(platform::g_sync.ImpersonateLoggedOnUser)> impersonate_{
      platform::g_sync.ImpersonateLoggedOnUser, &FakeThread::Impersonate};
};

SubstToken::TokenHolder Token() {
  // The deleter ties closing the handle to the end of the last copy of the holder.
  return SubstToken::TokenHolder(NewHandle(), [](void* h) { CloseHandle(h); });
}

TEST_F(GuardTest, WithoutCredentialsTheThreadIsLeftAlone) {
  // Starts with an error in place, so the Empty() check inside shows that the guard clears it.
  Common::Error error = file_error::Make(LOCATION_HERE, file_error::kOpen);
  {
    TokenSubstitutionExecutor guard(SubstToken::TokenHolder(), error);
    EXPECT_TRUE(error.Empty());
  }
  EXPECT_TRUE(FakeThread::log.empty());
}

TEST_F(GuardTest, AThreadWithoutATokenReturnsToTheProcessIdentity) {
  auto token = Token();
  Common::Error error = file_error::Make(LOCATION_HERE, file_error::kOpen);
  {
    TokenSubstitutionExecutor guard(token, error);
    EXPECT_TRUE(error.Empty());
    EXPECT_EQ(FakeThread::log, (std::vector<std::string>{"open", "revert", "impersonate logon"}));
  }
  // Nothing was saved, so one revert at the end of the scope is the whole way back.
  EXPECT_EQ(FakeThread::log, (std::vector<std::string>{"open", "revert", "impersonate logon", "revert"}));
}

TEST_F(GuardTest, AnImpersonatingThreadGetsItsTokenBack) {
  auto token = Token();
  FakeThread::own_token = NewHandle();
  Common::Error error;
  {
    TokenSubstitutionExecutor guard(token, error);
    EXPECT_TRUE(error.Empty());
  }
  // On the way out the logon identity is dropped first and the saved token is put on after it,
  // which gives five calls in all.
  EXPECT_EQ(FakeThread::log,
            (std::vector<std::string>{"open", "revert", "impersonate logon", "revert", "impersonate own"}));
  EXPECT_FALSE(IsOpen(FakeThread::own_token));  // the saved token was closed
}

TEST_F(GuardTest, AnUnreadableThreadTokenIsAccessDenied) {
  auto token = Token();
  FakeThread::open_error = ERROR_ACCESS_DENIED;
  Common::Error error;
  {
    TokenSubstitutionExecutor guard(token, error);
    EXPECT_EQ(error.Code(), file_error::kAccessDenied);
    EXPECT_EQ(SystemValueOf(error), static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)));
  }
  // A token that cannot be read could not be put back later, so the guard stops after the open.
  // The log is checked after the scope has ended, so it also shows that nothing is undone.
  EXPECT_EQ(FakeThread::log, (std::vector<std::string>{"open"}));
}

TEST(TokenGuard, ImpersonationIsAbsentOnThisPlatform) {
  // The layer's own answers: no thread token, impersonation not supported.
  auto token = Token();
  Common::Error error;
  {
    TokenSubstitutionExecutor guard(token, error);
    // The missing thread token is not a failure; the error comes from the impersonation step. It
    // is reported as access denied although the system value below says "not supported", so both
    // are checked.
    EXPECT_EQ(error.Code(), file_error::kAccessDenied);
    EXPECT_EQ(SystemValueOf(error), static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)));
  }
}

}  // namespace
