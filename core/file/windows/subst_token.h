// Credentials for network shares: a logon made once per directory, and the
// guard that runs a file-system call while the calling thread impersonates it.
// Network-share logons do not exist on this platform: the logon answers
// 0x40025 with the layer's ERROR_NOT_SUPPORTED as reason, and a directory
// without a token runs its calls as they are.
#pragma once

#include <memory>

#include "core/common/error.h"
#include "core/common/sync.h"
#include "platform/win/types.h"

namespace SubstToken {

// The logon token shared by a directory and those opened from it; the last
// holder closes it. Empty when no credentials were given.
using TokenHolder = std::shared_ptr<void>;

// user: a user name, or a domain, a backslash and a user name. On failure
// the holder keeps what it had.
Common::Error CreateLogonToken(const char16_t* user, const char16_t* password, TokenHolder& holder);

}  // namespace SubstToken

// For the length of one file-system call. The outcome of the start goes to
// error (the directory's error); whether the call goes ahead after a failed
// start is the caller's decision.
class TokenSubstitutionExecutor : Common::NonCopyable {
 public:
  TokenSubstitutionExecutor(const SubstToken::TokenHolder& token, Common::Error& error);
  ~TokenSubstitutionExecutor();

  // The working step: saves the thread's own token (or marks that it had
  // none) and impersonates token.
  static Common::Error Impersonate(HANDLE& saved, HANDLE token);

  // The saved value meaning "the thread had no token of its own".
  static HANDLE NoThreadToken() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

 private:
  HANDLE saved_ = nullptr;
};
