// Plain-text debug logs that a component keeps when a machine-wide switch
// (a non-zero 4-byte value of the log's name under the maker's "DebugLogs"
// registry key) is on. Several runs append to one file, each run opening
// with a dated header line; every write lands at the end of the file, also
// when another process appended in the meantime.
#pragma once

#include <memory>

#include "core/include/file/file.h"

namespace Common {

// The write side handed to the component: each Write goes to the current
// end of the inner file, and the inner file's outcome replaces the stored
// error (a failure does not stop later writes).
class LogWrapper final : public o_file {
 public:
  explicit LogWrapper(ro_file* file) : file_(file) {}

  using o_file::Write;
  void Write(const void* buffer, uint64_t length, uint64_t& count) override;
  void Flush() override;

 private:
  std::unique_ptr<ro_file> file_;
};

// The debug log name + ".log" in the maker's data folder's "DebugLogs"
// (created when missing), or null when its switch is off or the log cannot
// be opened. The name must be a plain file name.
o_file* OpenDebugLog(const char* name);

inline constexpr const char16_t* kDebugLogFolder = u"DebugLogs";

}  // namespace Common
