// Collects the developer trace lines of the storage client during a test.
#pragma once

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/debug_trace.h"
#include "core/common/text.h"
#include "core/common/trace.h"

namespace cairn_test {

// Captures trace lines from construction to destruction. The lines and their mutex are static
// because the callback is a plain function without an object, so all instances share one list: use
// one capture at a time.
class TraceCapture {
 public:
  // The variable is set before the kept level is reset, so that the level is worked out anew from
  // it. Old lines are cleared before registering, so a previous capture's lines are not counted.
  TraceCapture() {
    setenv("CNC_TRACE_LEVEL", "debug", 1);
    Common::debug_trace_testing::ResetKeptLevel();
    previousThreshold_ = Common::GetTraceThreshold();
    Common::SetTraceThreshold(Common::kTraceDebug);
    {
      std::lock_guard<std::mutex> guard(Lock());
      Lines().clear();
    }
    Common::RegisterTraceCallbacks(&OnMessage, nullptr, nullptr);
  }
  ~TraceCapture() {
    // Unregistering comes first, so that restoring the levels happens with the callback already
    // detached.
    Common::UnregisterTraceCallbacks(&OnMessage);
    Common::SetTraceThreshold(previousThreshold_);
    unsetenv("CNC_TRACE_LEVEL");
    Common::debug_trace_testing::ResetKeptLevel();
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // The lines without their "file:line: " prefix.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(Lock());
    std::vector<std::string> out;
    // The swap leaves the shared list empty, so a later Count sees just the lines that came after
    // this call.
    out.swap(Lines());
    return out;
  }
  // How many lines contain text.
  size_t Count(const std::string& text) {
    std::lock_guard<std::mutex> guard(Lock());
    size_t n = 0;
    for (const auto& l : Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  // Compares the whole line, where Count accepts a part of one.
  bool Has(const std::string& line) {
    std::lock_guard<std::mutex> guard(Lock());
    for (const auto& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void OnMessage(void*, int, int module, int, const char16_t* text) {
    if (module != Common::kDebugTraceModule || !text) return;
    std::string line = Common::WideToUtf8String(text);
    // "file:line: text"
    const size_t colon = line.find(": ");
    // Cuts at the first colon followed by a space: "a.cpp:12: x: y" becomes "x: y". Text without
    // such a colon is kept whole.
    if (colon != std::string::npos) line = line.substr(colon + 2);
    std::lock_guard<std::mutex> guard(Lock());
    Lines().push_back(line);
  }

  int previousThreshold_;
};

// "%p" of an object, as the trace lines print it.
inline std::string Ptr(const void* p) { return Common::FormatNarrow("%p", p); }

}  // namespace cairn_test
