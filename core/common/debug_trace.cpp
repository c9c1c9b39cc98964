/*
 * Formats debug messages and passes them to the trace when CNC_TRACE_LEVEL is "debug" or "info",
 * and offers small helpers that format, parse and narrow text. The level is read on the first
 * trace and kept, so later changes to the environment go unnoticed until it is reset. Messages are
 * built in fixed stack buffers, so long ones are cut.
 */
#include "core/common/debug_trace.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/common/text.h"
#include "core/common/trace.h"

namespace Common {

namespace {

constexpr size_t kLineBuffer = 4096;
// Lies outside the 0 to 2 that DebugTraceLevel returns, so "off" is kept too and costs no further
// environment read.
constexpr int kLevelNotTaken = -1;

// Taken once per process; threads that start at once may both read the
// switch and store the same value.
constinit std::atomic<int> g_kept_level{kLevelNotTaken};

}  // namespace

int32_t DebugTraceLevel() {
  const std::u16string value = GetEnvironmentText(u"CNC_TRACE_LEVEL");
  if (value == u"debug") return 1;
  if (value == u"info") return 2;
  return 0;
}

void DebugTrace(ErrorLocation location, const char* format, ...) {
  int level = g_kept_level.load(std::memory_order_relaxed);
  if (level == kLevelNotTaken) {
    level = DebugTraceLevel();
    g_kept_level.store(level, std::memory_order_relaxed);
  }
  if (level == 0) return;

  char line[kLineBuffer];
  int prefix = std::snprintf(line, sizeof line, "%s:%u: ", location.file ? location.file : "",
                             location.line);
  if (prefix < 0) {
    line[0] = '\0';
  } else if (static_cast<size_t>(prefix) < sizeof line) {
    va_list args;
    va_start(args, format);
    if (std::vsnprintf(line + prefix, sizeof line - prefix, format, args) < 0) line[prefix] = '\0';
    va_end(args);
  }
  std::u16string wide;
  Utf8ToWide(wide, line, SIZE_MAX);
  TraceMessage(level, kDebugTraceModule, 0, wide);
}

std::string FormatNarrow(const char* format, ...) {
  char buffer[kLineBuffer];
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (written < 0) return {};
  return buffer;
}

std::string UInt64ToText(uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%" PRIu64, value);
  return buffer;
}

bool ParseUInt64Text(const std::string& text, uint64_t& value) {
  value = 0;
  // strtoull would take leading blanks and a sign, and wrap "-1" to the
  // largest value.
  if (text.empty() || !(text[0] >= '0' && text[0] <= '9')) return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 honours prefixes: "0x1F" gives 31 and "010" gives 8.
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
  value = parsed;
  if (errno == ERANGE) return false;  // clamped, not the number written
  // Trailing text fails the parse, though value is already set: "12k" returns false with 12.
  return end == text.c_str() + text.size();
}

std::unique_ptr<char[]> NarrowLowBytes(const char16_t* text, size_t length) {
  if (!text) return nullptr;
  std::unique_ptr<char[]> out(new char[length + 1]);
  // Only characters below U+0100 survive; U+0141 becomes 0x41, the letter A.
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<char>(text[i] & 0xFF);
  out[length] = '\0';
  return out;
}

namespace debug_trace_testing {
void ResetKeptLevel() { g_kept_level.store(kLevelNotTaken, std::memory_order_relaxed); }
}  // namespace debug_trace_testing

}  // namespace Common
