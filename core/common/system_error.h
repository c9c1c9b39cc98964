// Operating-system failures as reason records of an error chain: Windows
// errors, HRESULTs and NT statuses (code 0xFFF0), run-time error numbers
// ("Errno"), and errors that name the failing system function ("function").
#pragma once

#include <cstdint>
#include <string>

#include "core/common/error.h"

namespace Common {

// The NT-status mark on a stored system value: its text comes from the NT
// layer's message table.
inline constexpr uint32_t kNtStatusMark = 0x10000000;

// A record of fixed size whose size field holds the 32-bit system value.
struct SystemErrorRecord {
  static const ErrorNodeType kType;
  // A new record (one reference) holding value; the fallback record on no memory.
  static Error Make(ErrorLocation location, uint32_t value);
  // The system value held by a record of this kind.
  static uint32_t Value(const ErrorNode* node) { return node->size; }
  // The system's text for a value: CRs removed, one final LF removed, and a
  // final "." removed when no LF is left. Empty when the system has none.
  static std::u16string Text(uint32_t value);
};

// A record with the numeric parameter "Errno" (sign-extended). Code 0 gives
// the empty error.
Error MakeErrnoError(ErrorLocation location, int32_t code, int errno_value);

// A wide-message record with the narrow parameter "function", the name of the
// failing system call. Code 0 gives the empty error.
Error MakeFunctionError(ErrorLocation location, int32_t code, const char16_t* message,
                        const char* function);
Error MakeFunctionError(ErrorLocation location, int32_t code, const std::u16string& message,
                        const char* function);

// The text of a record for the log: its message; for a system-error record
// without one, the system text in the user's language or "Unknown Win32 error"
// (empty for the value 0).
std::u16string GetLogText(const ErrorNode* node);

}  // namespace Common
