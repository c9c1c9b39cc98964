// The file space of a recordable CD or DVD: each archive volume becomes the
// streamed entry of one recording session, piped to the recorder program as
// the archive writer writes it. Sessions are appended: the previous session's
// directory is read back from the disc and carried into the new one. On an
// overwritable DVD, whose start is all that readers look at, each archive is
// followed by a closing session that lists it (its room is kept free when the
// archive is placed) and the start's UDF anchor is pointed at the newest
// session.
//
// Linux drives have no folder of their own here (no drive letters), so the
// folder mode of a disc mounted with a writable file system never arises: such
// a drive fails the opening as busy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/backup/cdr_writer.h"
#include "core/backup/filespace.h"
#include "core/backup/image/cdimage.h"

namespace backupmedia {

class CDRArchiveWriter : public ExtendedFileSpace, public rio_file {
 public:
  enum State : uint32_t { kClosed = 0, kSessionOpen = 1, kWriting = 2, kFolderMode = 3 };

  explicit CDRArchiveWriter(const DeviceRecord& device);
  ~CDRArchiveWriter() override;

  // The file space.
  void OpenSession() override { DoOpenSession(false); }
  void CloseSession() override;
  void Eject() override;
  void Dismount() override;
  std::unique_ptr<o_file> Create(const char16_t* name, int64_t size, int64_t limit) override;
  bool CloseFile(std::unique_ptr<o_file> file) override;
  void Remove(const char16_t* name) override;
  void Rename(const char16_t* from, const char16_t* to) override;
  uint32_t BlockSize() override { return kSectorBytes; }
  uint32_t WriteAlignment() override { return 1; }
  bool SupportsPadding() override { return false; }
  uint32_t PaddingSize() override;
  uint64_t TailPadding(uint64_t length) override;
  bool RenameWhileOpen(bool final) override;
  bool KeepNumberedName() override;
  void FormatDisk() override { DoOpenSession(true); }
  int64_t MaxFileSize(const char16_t* name, bool ask) override;

  // The disc, read sector-wise (the previous session), and the recorder's input.
  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override;
  using o_file::Write;
  void Write(const void* data, uint64_t length, uint64_t& count) override;
  void Flush() override;
  void Truncate(uint64_t size) override;
  uint64_t Seek(uint64_t position) override;
  uint64_t SeekRel(int64_t delta) override;
  uint64_t SeekEnd(int64_t delta) override;
  void IOCTL(ioctl_request& request) override;

  State GetState() const { return state_; }
  uint32_t NextSector() const { return next_sector_; }
  uint32_t Capacity() const { return capacity_; }
  CDRWriter& Recorder();

  // Wait before asking a pseudo-overwrite medium again (tests shorten it).
  static void SetSettleWaitMs(uint32_t ms);

 private:
  class ProgressRecorder;

  void DoOpenSession(bool formatting);
  bool StartWriting(uint32_t end);
  uint32_t ArchiveEnd();
  bool RefreshSessionInfo();
  void TakeFrom(file_object& object);

  std::unique_ptr<ProgressRecorder> recorder_;
  std::unique_ptr<CDImageBuilderISO> builder_;
  State state_ = kClosed;
  bool ready_ = false;
  bool dvd_ = false;
  uint32_t emulation_ = 0;
  // An emulated medium's start no longer shows the newest archive: it
  // describes the session of a streamed entry, which its ISO 9660 and Joliet
  // trees leave out (and which may end short of the size they give). A
  // closing session lists it.
  bool start_outdated_ = false;
  // The session being written holds a streamed entry.
  bool stream_recorded_ = false;
  // Where the session being written starts, and the place of the newest one
  // recorded in this run on an emulated medium (end 0: none).
  uint32_t writing_start_ = 0;
  uint32_t newest_start_ = 0;
  uint32_t newest_end_ = 0;
  bool PointStartAtNewestVolume();
  // The recorder finished a session's writing run.
  void SessionRecorded();
  std::atomic<bool> burn_free_{false};
  std::atomic<bool> fifo_low_{false};
  uint32_t capacity_ = 0;
  uint32_t next_sector_ = 0;
  uint32_t previous_start_ = 0;
  uint32_t last_recorded_ = 0;
  int64_t read_end_ = 0;
};

// A writer in the closed state for a recorder's record.
std::unique_ptr<CDRArchiveWriter> CreateCDRArchiveWriter(const DeviceRecord& device);

}  // namespace backupmedia
