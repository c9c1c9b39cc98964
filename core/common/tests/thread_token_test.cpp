// Impersonation paths, driven through scripted doubles of the token functions:
// each thread has a "current token" that the doubles read and change.
#include "core/common/thread_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "core/common/error.h"
#include "core/common/system_error.h"
#include "core/common/thread.h"
#include "core/common/thread_pool.h"
#include "platform/win/errors.h"

namespace Common {
namespace {

// Token handles the layer never hands out (real handles are multiples of 4).
HANDLE const kUserToken = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x7001));

// Thread-local, so a new thread starts with null and shows a token only once FakeImpersonate has
// run on that thread.
thread_local HANDLE t_current_token = nullptr;

// Settings and counters shared by the doubles. The fields are atomic because the doubles run on
// the test's thread and on the threads it starts.
struct Script {
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::atomic<DWORD> open_error{0};          // OpenThreadToken fails with it when set
  std::atomic<bool> revert_fails{false};
  std::atomic<bool> impersonate_fails_elsewhere{false};  // on threads but the test's
  std::atomic<bool> impersonate_fails{false};
  std::atomic<bool> begin_fails{false};
  std::atomic<DWORD> version{0x23F00206};    // NT family
  // FakeImpersonate compares the running thread with this id to tell the creator from a started
  // thread.
  std::atomic<uint64_t> test_thread{0};
  // Stays -1 until FakeBeginThread runs, so a thread that was never attempted differs from one
  // begun without a token (0).
  std::atomic<int> token_at_begin{-1};       // 1 when the creator impersonated then
};
// The doubles are plain functions without a context argument, so they reach the running fixture's
// script through this pointer. It must be set while any of them can be called.
Script* g_script = nullptr;

DWORD FakeGetVersion() { return g_script->version; }

// Tries the scripted error first, then the missing token. Only a successful open is counted, so a
// failed one calls for no close in the balance check.
BOOL FakeOpenThreadToken(HANDLE thread, DWORD, BOOL open_as_self, HANDLE* token) {
  // GetCurrentThread returns a constant pudo handle, so the comparison holds on whichever thread
  // opens its token.
  EXPECT_EQ(thread, ::GetCurrentThread());
  EXPECT_TRUE(open_as_self);
  if (DWORD error = g_script->open_error) {
    ::SetLastError(error);
    return FALSE;
  }
  if (!t_current_token) {
    ::SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  g_script->opens.fetch_add(1);
  *token = t_current_token;
  return TRUE;
}

// Fails for every thread with impersonate_fails, or only away from the test's thread with
// impersonate_fails_elsewhere. A failure leaves the thread's current token as it was.
BOOL FakeImpersonate(HANDLE token) {
  bool elsewhere = ::GetCurrentThreadId() != g_script->test_thread;
  if (g_script->impersonate_fails || (elsewhere && g_script->impersonate_fails_elsewhere)) {
    ::SetLastError(ERROR_BAD_IMPERSONATION_LEVEL);
    return FALSE;
  }
  t_current_token = token;
  return TRUE;
}

// A scripted failure keeps the current token, which lets the tests check that a failed revert
// leaves the caller impersonating.
BOOL FakeRevertToSelf() {
  if (g_script->revert_fails) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  t_current_token = nullptr;
  return TRUE;
}

// Thread handles and tokens are closed through the same entry. Only the made-up token is counted
// and kept from the system; real handles go on to the default function.
BOOL FakeCloseHandle(HANDLE handle) {
  if (handle == kUserToken) {
    g_script->closes.fetch_add(1);
    return TRUE;
  }
  return platform::sync_defaults().CloseHandle(handle);
}

uintptr_t FakeBeginThread(void* security, unsigned stack, BEGINTHREAD_ROUTINE start, void* arg,
                          unsigned flags, unsigned* id) {
  // This still runs on the creating thread, so it records whether the creator was impersonating at
  // the moment of creation.
  g_script->token_at_begin = t_current_token ? 1 : 0;
  if (g_script->begin_fails) {
    // _beginthreadex reports failure by returning 0 with the cause in errno, not in the last
    // error, so the double does the same.
    errno = EAGAIN;
    return 0;
  }
  return platform::sync_defaults()._beginthreadex(security, stack, start, arg, flags, id);
}

class ImpersonationTest : public testing::Test {
 protected:
  void SetUp() override {
    script_.test_thread = ::GetCurrentThreadId();
    g_script = &script_;
    t_current_token = nullptr;
  }
  void TearDown() override {
    t_current_token = nullptr;
    g_script = nullptr;
  }
  // Every token opened was closed.
  void ExpectTokensBalanced() { EXPECT_EQ(script_.opens.load(), script_.closes.load()); }

  // Declared ahead of the overrides, so it is destroyed after them.
  Script script_;
  platform::ApiOverride<decltype(platform::g_sync.GetVersion)> version_{platform::g_sync.GetVersion,
                                                                        &FakeGetVersion};
  platform::ApiOverride<decltype(platform::g_sync.OpenThreadToken)> open_{
      platform::g_sync.OpenThreadToken, &FakeOpenThreadToken};
  platform::ApiOverride<decltype(platform::g_sync.ImpersonateLoggedOnUser)> impersonate_{
      platform::g_sync.ImpersonateLoggedOnUser, &FakeImpersonate};
  platform::ApiOverride<decltype(platform::g_sync.RevertToSelf)> revert_{
      platform::g_sync.RevertToSelf, &FakeRevertToSelf};
  platform::ApiOverride<decltype(platform::g_sync.CloseHandle)> close_{platform::g_sync.CloseHandle,
                                                                       &FakeCloseHandle};
  platform::ApiOverride<decltype(platform::g_sync._beginthreadex)> begin_{
      platform::g_sync._beginthreadex, &FakeBeginThread};
};

// The token starts at 1, which is neither null nor kUserToken. A function that ran without a token
// stores null, so the two outcomes can be told apart.
struct Seen {
  std::atomic<int> runs{0};
  std::atomic<HANDLE> token{reinterpret_cast<HANDLE>(1)};
};

// Stores what the current thread impersonates and returns 7, the exit code the tests expect when
// the function really ran.
uint32_t RecordToken(void* p) {
  auto* seen = static_cast<Seen*>(p);
  seen->token = t_current_token;
  seen->runs.fetch_add(1);
  return 7;
}

// Gives the system error value held by the error's reason, or 0 if the reason is not a system
// record. Access denied, Win32 error 5, shows up as 0x80070005.
uint64_t ReasonValue(const Error& error) {
  Error reason = error.GetReason();
  return reason.Code() == kErrorSystemRecord ? SystemErrorRecord::Value(reason.Head()) : 0;
}

// On an NT version the creator drops its token before starting the thread (token_at_begin 0) and
// the new thread takes it on. With the high bit of the version set, as in 0x80000004, the token is
// left alone: the creator still impersonates at the start (1) and the thread sees null.
TEST_F(ImpersonationTest, ThreadRunsUnderItsCreatorsToken) {
  struct Case {
    const char* name;
    bool impersonating;
    DWORD version;
    HANDLE inside;
    int token_at_begin;  // whether the creator impersonated while starting it
  };
  const Case cases[] = {
      {"impersonating", true, 0x23F00206, kUserToken, 0},
      {"process identity", false, 0x23F00206, nullptr, 0},
      {"not an NT system", true, 0x80000004, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_.version = c.version;
    t_current_token = c.impersonating ? kUserToken : nullptr;
    // Declared outside the block below, so it outlives the thread that writes to it.
    Seen seen;
    {
      Thread thread(&RecordToken, &seen);
      // The caller is back under its own identity as soon as the thread exists.
      EXPECT_EQ(t_current_token, c.impersonating ? kUserToken : nullptr);
      thread.Join();
      EXPECT_EQ(thread.ExitCode(), 7u);
    }
    EXPECT_EQ(seen.runs.load(), 1);
    EXPECT_EQ(seen.token.load(), c.inside);
    EXPECT_EQ(script_.token_at_begin.load(), c.token_at_begin);
    ExpectTokensBalanced();
  }
}

TEST_F(ImpersonationTest, FailedImpersonationInTheThreadSkipsTheFunction) {
  t_current_token = kUserToken;
  // Only the started thread fails. The creator can still impersonate again, which is why its own
  // token is expected back below.
  script_.impersonate_fails_elsewhere = true;
  Seen seen;
  {
    Thread thread(&RecordToken, &seen);
    thread.Join();
    EXPECT_EQ(thread.ExitCode(), kNoExitCode);
  }
  EXPECT_EQ(seen.runs.load(), 0);
  EXPECT_EQ(t_current_token, kUserToken);
  ExpectTokensBalanced();
}

// Three failures in the order creation meets them. Each switch is cleared before the next step, so
// each error has a single cause.
TEST_F(ImpersonationTest, ThreadCreationFailures) {
  Seen seen;
  // The token cannot be opened.
  t_current_token = kUserToken;
  script_.open_error = ERROR_ACCESS_DENIED;
  try {
    Thread thread(&RecordToken, &seen);
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.Code(), kErrorThreadCreate);
    EXPECT_EQ(ReasonValue(error), 0x80070005u);
  }
  script_.open_error = 0;

  // Impersonation cannot be stopped before creating the thread.
  script_.revert_fails = true;
  try {
    Thread thread(&RecordToken, &seen);
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.Code(), kErrorThreadCreate);
    // Unlike the failed open, a failed revert arrives without a reason attached.
    EXPECT_TRUE(error.GetReason().Empty());
  }
  script_.revert_fails = false;
  EXPECT_EQ(t_current_token, kUserToken);

  // The run-time library cannot start a thread: its errno is recorded, and
  // the caller impersonates again.
  script_.begin_fails = true;
  try {
    Thread thread(&RecordToken, &seen);
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.Code(), kErrorThreadCreate);
    // The errno is read from the head record itself, not from the reason.
    EXPECT_EQ(error.Head()->type->GetNumber(error.Head(), "Errno"), static_cast<uint64_t>(EAGAIN));
  }
  EXPECT_EQ(t_current_token, kUserToken);
  EXPECT_EQ(seen.runs.load(), 0);
  ExpectTokensBalanced();
}

TEST_F(ImpersonationTest, ThreadTokenCapturesRevertsAndImpersonates) {
  {
    ThreadToken none;
    EXPECT_FALSE(none.HasToken());
    // Both doubles are set to fail, so the two true results show that neither one was called.
    script_.revert_fails = true;
    script_.impersonate_fails = true;
    EXPECT_TRUE(none.Revert());  // nothing to do without a token
    EXPECT_TRUE(none.Impersonate());
    script_.revert_fails = false;
    script_.impersonate_fails = false;
  }
  t_current_token = kUserToken;
  {
    ThreadToken token;
    ASSERT_TRUE(token.HasToken());
    EXPECT_TRUE(token.Revert());
    EXPECT_EQ(t_current_token, nullptr);
    EXPECT_TRUE(token.Impersonate());
    EXPECT_EQ(t_current_token, kUserToken);
  }
  ExpectTokensBalanced();

  // ThreadToken opens the token in its constructor, so this failure surfaces as an exception and
  // no object exists afterwards.
  script_.open_error = ERROR_ACCESS_DENIED;
  try {
    ThreadToken token;
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.Code(), kErrorTokenAccess);
    EXPECT_EQ(error.Message(), u"Cannot get access to the security token of the current thread.");
    EXPECT_EQ(ReasonValue(error), 0x80070005u);
  }
}

// The constructor reverts and the destructor impersonates again. When the revert fails the
// constructor throws, so no destructor runs and the token is simply still there.
TEST_F(ImpersonationTest, RemoverRunsItsScopeUnderTheProcessIdentity) {
  t_current_token = kUserToken;
  {
    ImpersonationRemover remover;
    EXPECT_EQ(t_current_token, nullptr);
  }
  EXPECT_EQ(t_current_token, kUserToken);

  script_.revert_fails = true;
  try {
    ImpersonationRemover remover;
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.Code(), kErrorTokenAccess);
    EXPECT_EQ(error.Message(), u"Cannot get access to the security token of the current thread.");
    EXPECT_EQ(ReasonValue(error), 0x80070005u);
  }
  EXPECT_EQ(t_current_token, kUserToken);
  script_.revert_fails = false;

  t_current_token = nullptr;
  {
    script_.revert_fails = true;  // never called without a token
    ImpersonationRemover remover;
  }
  ExpectTokensBalanced();
}

TEST_F(ImpersonationTest, RemoverEndsTheProcessWhenImpersonationCannotBeRestored) {
  // The threadsafe style runs the test again in a fresh process up to the death statement, so the
  // token set below exists there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  t_current_token = kUserToken;
  // The switch is set after construction, so the revert succeeds and only the destructor's
  // impersonation fails. The empty pattern accepts whatever the process prints.
  EXPECT_DEATH(
      {
        ImpersonationRemover remover;
        script_.impersonate_fails = true;
      },
      "");
}

TEST_F(ImpersonationTest, PooledWorkRunsUnderTheTokenOfTheWorkersCreator) {
  t_current_token = kUserToken;
  Seen seen;
  {
    // The pool is destroyed at the end of this block, before the opened and closed tokens are
    // compared.
    ThreadPoolImpl pool;
    auto work = pool.Start(&RecordToken, &seen, kPriorityNormal);
    EXPECT_EQ(t_current_token, kUserToken);
    work->Join();
    EXPECT_EQ(work->ExitCode(), 7u);
  }
  EXPECT_EQ(seen.token.load(), kUserToken);
  ExpectTokensBalanced();
}

}  // namespace
}  // namespace Common
