/*
 * Opens a named plain-text log if its registry switch is on, and hands back a writer that moves to
 * the end of the file before each write. OpenDebugLog tests the switch before it touches the disk,
 * then finds the folder, opens or creates the file, and sends the header through the same
 * LogWrapper the caller receives.
 */
#include "core/common/logs/debug_log.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/common/datetime.h"
#include "core/common/logs/log_output.h"
#include "core/common/logs/program_data.h"
#include "core/common/security.h"
#include "core/common/text.h"
#include "core/file/windows/windows_dir.h"

namespace Common {

namespace {

// The mode a new debug log gets: that of preset 2 (the current user and the
// machine's administrators), owner-only when it cannot be built.
mode_t DebugLogMode() {
  mode_t mode = 0600;
  const SecurityPreset* preset = GetSecurityPreset(2);
  if (!preset) return mode;
  SECURITY_ATTRIBUTES* attributes = preset->GetSecurityAttributes();
  if (attributes && preset->GetError(attributes) == 0 && attributes->lpSecurityDescriptor) {
    // Converted into a separate variable, so a failed conversion cannot disturb the 0600 fallback.
    mode_t from_preset = 0;
    if (platform::ModeFromSecurityDescriptor(attributes->lpSecurityDescriptor, false, from_preset)) {
      mode = from_preset;
    }
  }
  preset->FreeSecurityAttributes(attributes);
  return mode;
}

bool SwitchedOn(const std::u16string& name) {
  const RegistrySettings settings(kDebugLogFolder, kMakerName, 1);
  return settings.GetDword(u"", name.c_str(), 0) != 0;
}

}  // namespace

void LogWrapper::Write(const void* buffer, uint64_t length, uint64_t& count) {
  count = 0;
  file_->SeekEnd(0);
  file_->Write(buffer, length, count);
  ReplaceError(file_->TakeError());
}

void LogWrapper::Flush() {
  file_->Flush();
  ReplaceError(file_->TakeError());
}

o_file* OpenDebugLog(const char* name) {
  if (!name) return nullptr;
  std::u16string wide;
  // Each byte becomes one UTF-16 unit. The unsigned cast keeps byte 0xE9 as U+00E9; a signed char
  // would widen to U+FFE9.
  for (const char* p = name; *p; ++p) wide += static_cast<char16_t>(static_cast<unsigned char>(*p));
  if (!SwitchedOn(wide)) return nullptr;

  std::unique_ptr<rio_dir> maker = OpenMakerDataFolder();
  if (!maker) return nullptr;
  // The result is not checked here: a folder that could not be made shows up when OpenDir fails.
  maker->CreateDir(kDebugLogFolder, GetSecurityPreset(1));
  std::unique_ptr<rio_dir> folder(maker->OpenDir(kDebugLogFolder));
  if (!folder) return nullptr;

  // Read before the file is opened, so an invalid clock leaves no empty log behind.
  const DateTime now = DateTime::NowLocal();
  if (!now.IsValid()) return nullptr;

  const std::u16string file_name = wide + u".log";
  Error error;
  bool created = false;
  log_append_file* file = log_append_file::OpenExisting(*folder, file_name, error);
  // Only a missing file leads to creation; after any other error the function returns null.
  if (!file && error.Code() == file_error::kNotFound) {
    file = log_append_file::CreateNew(*folder, file_name, DebugLogMode(), error);
    created = file != nullptr;
    // Another process made it first: append to that one.
    if (!file && error.Code() == file_error::kAlreadyExists) {
      file = log_append_file::OpenExisting(*folder, file_name, error);
    }
  }
  if (!file) return nullptr;

  auto wrapper = std::make_unique<LogWrapper>(file);
  char header[128];
  // A blank line parts this run from earlier text. It is also written when another process won the
  // creation race, as created is then still false.
  std::snprintf(header, sizeof header, "%sNew log entry started on %04u-%02u-%02u %02u:%02u:%02u\r\n",
                created ? "" : "\r\n", now.Year(), now.Month(), now.Day(), now.Hour(), now.Minute(),
                now.Second());
  wrapper->Write(header, std::strlen(header));
  if (wrapper->HasError()) return nullptr;
  // The caller owns the wrapper, and through it the file.
  return wrapper.release();
}

}  // namespace Common
