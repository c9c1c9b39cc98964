/*
 * Holds the calling thread's impersonation token as an owned handle, and builds on it a scope that
 * runs without impersonation. In ImpersonationRemover the token member is built before the
 * constructor body reverts, so the identity to return to is already held when it is dropped.
 */
#include "core/common/thread_token.h"

#include <cstdlib>

#include "core/common/error.h"
#include "platform/win/errors.h"

namespace Common {
namespace {

const char16_t kTokenAccessText[] = u"Cannot get access to the security token of the current thread.";

[[noreturn]] void ThrowTokenError(ErrorLocation location, DWORD windows_error) {
  throw MakeErrorW(location, kErrorTokenAccess, MessageText(kTokenAccessText))
      .AddWindowsError(static_cast<int32_t>(windows_error));
}

}  // namespace

ThreadToken::ThreadToken() {
  if ((::GetVersion() & 0x80000000u) != 0) return;
  HANDLE token = nullptr;
  if (::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE,
                        TRUE, &token)) {
    token_ = token;
    return;
  }
  DWORD error = ::GetLastError();
  // ERROR_NO_TOKEN only means that the thread does not impersonate; token_ stays null, and
  // Impersonate and Revert then answer true without a system call.
  if (error != ERROR_NO_TOKEN) ThrowTokenError(LOCATION_HERE, error);
}

ThreadToken::~ThreadToken() {
  if (token_) ::CloseHandle(token_);
}

bool ThreadToken::Impersonate() const {
  return !token_ || ::ImpersonateLoggedOnUser(token_) != FALSE;
}

bool ThreadToken::Revert() const { return !token_ || ::RevertToSelf() != FALSE; }

ImpersonationRemover::ImpersonationRemover() {
  if (token_.HasToken() && !::RevertToSelf()) ThrowTokenError(LOCATION_HERE, ::GetLastError());
}

ImpersonationRemover::~ImpersonationRemover() {
  // Running on under the wrong identity cannot be reported from here.
  if (!token_.Impersonate()) std::abort();
}

}  // namespace Common
