/*
 * Turns a user name and password into a logon token and lets a thread work under it for one scope.
 * CreateLogonToken fills a shared holder; a TokenSubstitutionExecutor built from it impersonates
 * the token, and its destructor puts the former identity back. Between the two, saved_ is null
 * when there is nothing to undo, the NoThreadToken marker, or an open handle to restore.
 * Impersonation belongs to a thread, so the guard must end on the thread that built it.
 */
#include "core/file/windows/subst_token.h"

#include <new>
#include <string>

#include "core/include/file/file.h"
#include "platform/win/errors.h"
#include "platform/win/files.h"
#include "platform/win/sync.h"

namespace SubstToken {

Common::Error CreateLogonToken(const char16_t* user, const char16_t* password, TokenHolder& holder) {
  const std::u16string text = user ? user : u"";
  std::u16string domain, name = text;
  // The first backslash splits the text: "dom\ann" gives domain "dom" and name "ann". Without one
  // the domain stays empty.
  const size_t slash = text.find(u'\\');
  if (slash != std::u16string::npos) {
    domain = text.substr(0, slash);
    name = text.substr(slash + 1);
  }
  HANDLE token = nullptr;
  if (!LogonUserW(name.c_str(), domain.c_str(), password ? password : u"", LOGON32_LOGON_NEW_CREDENTIALS,
                  LOGON32_PROVIDER_WINNT50, &token)) {
    const auto system_error = static_cast<int32_t>(GetLastError());
    Common::Error error = file_error::Make(LOCATION_HERE, file_error::kInvalidHandle);
    error.AddWindowsError(system_error);
    return error;
  }
  try {
    holder = TokenHolder(token, [](void* handle) { CloseHandle(handle); });
  } catch (const std::bad_alloc&) {
    CloseHandle(token);
    return file_error::Make(LOCATION_HERE, file_error::kNoMemory);
  }
  return Common::Error();
}

}  // namespace SubstToken

Common::Error TokenSubstitutionExecutor::Impersonate(HANDLE& saved, HANDLE token) {
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE, TRUE, &saved)) {
    const DWORD system_error = GetLastError();
    saved = nullptr;
    if (system_error != ERROR_NO_TOKEN) {
      Common::Error error = file_error::Make(LOCATION_HERE, file_error::kAccessDenied);
      error.AddWindowsError(static_cast<int32_t>(system_error));
      return error;
    }
    saved = NoThreadToken();
  }
  // If this step fails, saved keeps its value, so the destructor still restores the thread's
  // earlier identity.
  if (!RevertToSelf() || !ImpersonateLoggedOnUser(token)) {
    const DWORD system_error = GetLastError();
    Common::Error error = file_error::Make(LOCATION_HERE, file_error::kAccessDenied);
    error.AddWindowsError(static_cast<int32_t>(system_error));
    return error;
  }
  return Common::Error();
}

TokenSubstitutionExecutor::TokenSubstitutionExecutor(const SubstToken::TokenHolder& token, Common::Error& error) {
  if (!token) {
    error = Common::Error();
    return;
  }
  error = Impersonate(saved_, token.get());
}

TokenSubstitutionExecutor::~TokenSubstitutionExecutor() {
  if (!saved_) return;
  RevertToSelf();
  if (saved_ != NoThreadToken()) {
    ImpersonateLoggedOnUser(saved_);
    CloseHandle(saved_);
  }
}
