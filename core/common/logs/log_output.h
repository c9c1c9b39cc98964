// The local file under the log files. Log folders are shared by the whole
// machine, so a log file is opened without following a symbolic link, is
// created only where no entry of that name exists, and is appended to only
// when it is a regular file of the caller with no other name.
//
// Every write lands at the end of the file in one system call (O_APPEND), so
// lines of several writers, also of other processes, never overwrite each
// other. Nothing is synced per write; the file is synced when it is closed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "core/include/file/dir.h"
#include "core/include/file/file.h"

namespace Common {

class log_append_file final : public rio_file {
 public:
  // Creates the new file name in folder (a Windows directory with a path)
  // with the given mode. An existing entry of that name fails with 0x40013.
  static log_append_file* CreateNew(i_dir& folder, const std::u16string& name, mode_t mode,
                                    Common::Error& error);
  // Opens the existing file name in folder for appending (and reading). A
  // missing file fails with 0x40011; a link, anything but a regular file, a
  // file of another user or one with more than one name fails with 0x40014.
  static log_append_file* OpenExisting(i_dir& folder, const std::u16string& name,
                                       Common::Error& error);

  ~log_append_file() override;  // syncs and closes
  log_append_file(const log_append_file&) = delete;

  using i_file::Read;
  using o_file::Write;
  void Read(void* buffer, uint64_t length, uint64_t& count) override;
  // Appends at the end of the file in one system call (more only when the
  // system takes part of the data).
  void Write(const void* buffer, uint64_t length, uint64_t& count) override;
  // The data of every write is with the system already: nothing to do.
  void Flush() override {}
  void Truncate(uint64_t size) override;
  uint64_t Seek(uint64_t position) override;
  uint64_t SeekRel(int64_t delta) override;
  uint64_t SeekEnd(int64_t delta) override;

  // The file's Linux path, for messages and tests.
  const std::string& LinuxPath() const { return path_; }

 private:
  log_append_file(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  uint64_t SeekTo(int64_t offset, int whence);

  const int fd_;
  const std::string path_;
};

}  // namespace Common
