// Developer trace lines of the storage client and the network layer, switched
// on by CNC_TRACE_LEVEL, and the small text functions that go with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/common/location.h"

namespace Common {

// Module number of developer trace lines.
inline constexpr int kDebugTraceModule = 515;

// 1 when CNC_TRACE_LEVEL is exactly "debug", 2 when exactly "info", else 0.
int32_t DebugTraceLevel();

// One developer line "file:line: text" at the level taken from the switch on
// the first call of the process; nothing is formatted while it is off.
void DebugTrace(ErrorLocation location, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// At most 4095 characters.
std::string FormatNarrow(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string UInt64ToText(uint64_t value);

// Automatic base (0x hexadecimal, leading 0 octal, else decimal). value is
// always stored; true only when the whole, non-empty text is a number in
// range. A sign or leading blank is refused.
bool ParseUInt64Text(const std::string& text, uint64_t& value);

// Each unit's low byte, NUL-terminated; null text gives null.
std::unique_ptr<char[]> NarrowLowBytes(const char16_t* text, size_t length);

namespace debug_trace_testing {
// Forgets the kept level, so the next DebugTrace reads the switch again.
void ResetKeptLevel();
}  // namespace debug_trace_testing

}  // namespace Common
