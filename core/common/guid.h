// GUID generation and text forms ("XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX").
#pragma once

#include <string>

#include "platform/win/types.h"

namespace Common {

struct Guid {
  // Kind 0 only: a random version-4 GUID. Any other kind returns false and
  // leaves out untouched.
  static bool Generate(GUID& out, int kind = 0);
  // 36 upper-case hexadecimal characters with dashes.
  static std::string ToString(const GUID& guid);
  // True only when all eleven fields were read; out is written only then.
  static bool Parse(GUID& out, const char* text);
  static bool Parse(const char* text, GUID& out) { return Parse(out, text); }
  // The shape alone: 36 characters, '-' or a blank at 8, 13, 18 and 23,
  // letters or digits elsewhere.
  static bool IsValidText(const char* text);
};

}  // namespace Common
