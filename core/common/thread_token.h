// The impersonation token of the current thread, and a scope that runs under
// the process's own identity.
#pragma once

#include "core/common/sync.h"

namespace Common {

// The token of the current thread when it impersonates, else no token.
class ThreadToken : NonCopyable {
 public:
  // Throws a Common::Error of code 26 when a token exists but cannot be opened.
  ThreadToken();
  ~ThreadToken();

  bool HasToken() const { return token_ != nullptr; }
  HANDLE Handle() const { return token_; }

  // Both answer true when there is no token.
  bool Impersonate() const;
  bool Revert() const;

 private:
  HANDLE token_ = nullptr;
};

// Stops impersonating for its scope and impersonates the captured token again
// at its end (ending the process when that fails). Destroy it on the thread
// that made it.
class ImpersonationRemover : NonCopyable {
 public:
  // Throws a Common::Error of code 26 when impersonation cannot be removed.
  ImpersonationRemover();
  ~ImpersonationRemover();

 private:
  ThreadToken token_;
};

}  // namespace Common
