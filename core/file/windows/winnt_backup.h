// Backing up one local file or folder with all its streams into chunks, and
// restoring it from them: privileges, the file handle of a backup step, the
// backup stream read through BackupRead, raw encrypted data, the repeating
// backup and the restore with its stream comparison. Reached through the NT
// directory's "BKUP" and "RSTR" requests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/file/ntstream_chunker.h"
#include "core/file/windows/subst_token.h"
#include "core/include/file/file.h"
#include "platform/win/types.h"

// The caller's progress, cancel and decision interface (may be absent).
class BackupCallback {
 public:
  virtual ~BackupCallback() = default;
  // The bytes processed so far in this backup or restore.
  virtual void Progress(uint64_t total) = 0;
  // True stops the work with 0x4000F.
  virtual bool IsCancelled() = 0;
  // A decision about a failure: 0 cancel, 1 retry, 2 go on without the
  // what failed.
  virtual int32_t Ask(const Common::Error& error, const char16_t* path) = 0;
};

// Decisions of BackupCallback::Ask.
inline constexpr int32_t kAnswerCancel = 0;
inline constexpr int32_t kAnswerRetry = 1;
inline constexpr int32_t kAnswerIgnore = 2;

// Enables a privilege ("SeBackupPrivilege", ...) in the thread's token, or
// the process's when the thread has none.
Common::Error EnablePrivilege(const char* name);
// "SeBackupPrivilege" once per process: later calls after a success answer
// success without asking again.
Common::Error EnableBackupPrivilege();

// One backup or restore of one path.
class BackupContext : public ChunkNTBackupStreamCallback {
 public:
  BackupContext(BackupCallback* caller, const char16_t* target_path, bool backing)
      : callback(caller), path(target_path), backing_up(backing) {}

  // False (nothing counted) when the caller cancelled.
  bool AddProgress(uint64_t bytes) override;
  // 0x40019 while backing up, 0x4001A while restoring, with "Path" and
  // "Hints" and error as its reason.
  Common::Error MakeStepError(Common::ErrorLocation location, const Common::Error& error, uint64_t hints) const;
  // The caller's decision on writing without security (2 without a callback).
  int32_t AskForSecurityWriting(const Common::Error& error) const;
  // The caller's decision on an alternate stream that cannot be written.
  int32_t ProcessAlternateStreamError() const;
  // Cancelled: true; else the count is added and reported.
  bool CancelledOrProgress(uint64_t bytes);

  BackupCallback* callback;
  uint64_t total = 0;
  const char16_t* path;
  bool backing_up;
};

// A Windows handle with the error discipline of a file object; deletes its
// path on close while delete on close is set.
class FileHandle : public file_object {
 public:
  explicit FileHandle(SubstToken::TokenHolder token) : token_(std::move(token)) {}
  FileHandle(const char16_t* path, DWORD access, DWORD disposition, DWORD flags, DWORD share,
             SubstToken::TokenHolder token);
  ~FileHandle() override { Close(); }

  // Closes any previous handle first. False with the error stored and the
  // Windows error kept for LastError. The path must outlive the handle.
  bool init(const char16_t* path, DWORD access, DWORD disposition, DWORD flags, DWORD share);
  // Closes the handle; a file it had open is deleted while delete_on_close
  // is set (never a file it failed to open).
  void Close();
  HANDLE Get() const { return handle_; }
  bool IsOpen() const { return handle_ != nullptr; }
  DWORD LastError() const { return last_error_; }

  bool delete_on_close = false;

 private:
  const char16_t* path_ = nullptr;
  HANDLE handle_ = nullptr;
  DWORD last_error_ = 0;
  SubstToken::TokenHolder token_;
};

// The output of BackupRead over an open handle, seen as a readable file.
class NTBackupStream : public ri_file {
 public:
  NTBackupStream(HANDLE handle, bool process_security, BackupContext* context, SubstToken::TokenHolder token)
      : handle_(handle), process_security_(process_security), context_(context), token_(std::move(token)) {}
  ~NTBackupStream() override;

  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override;
  // Forward within the current record only.
  uint64_t SeekRel(int64_t delta) override;
  uint64_t Seek(uint64_t position) override;
  uint64_t SeekEnd(int64_t delta) override;
  uint64_t Size() override;
  void Rewind() override;
  uint64_t Position() const { return position_; }

 private:
  HANDLE handle_;
  bool process_security_;
  BackupContext* context_;
  void* read_context_ = nullptr;
  uint64_t position_ = 0;
  SubstToken::TokenHolder token_;
};

// ---------------------------------------------------------------------------
// Raw encrypted files

// The first backup or restore of the process opens the raw-encryption
// machinery once.
void WarmUpRawEncryption();

class EncryptedFileReader {
 public:
  EncryptedFileReader(file_backup_stream* to, BackupContext* of, SubstToken::TokenHolder holder)
      : sink(to), context(of), token(std::move(holder)) {}
  // Exports the raw form of path into the sink.
  Common::Error ReadFrom(const char16_t* path, bool folder);

  file_backup_stream* sink;
  BackupContext* context;
  bool cancelled = false;
  SubstToken::TokenHolder token;
};

class EncryptedFileWriter {
 public:
  EncryptedFileWriter(i_file* from, BackupContext* of, SubstToken::TokenHolder holder)
      : source(from), context(of), token(std::move(holder)) {}
  // Imports the raw form read from the source into path.
  Common::Error WriteTo(const char16_t* path, bool folder);

  i_file* source;
  BackupContext* context;
  bool cancelled = false;
  SubstToken::TokenHolder token;
};

// ---------------------------------------------------------------------------
// Backing up

// Chunk kinds of a backup.
inline constexpr uint8_t kChunkAttributes = 1;
inline constexpr uint8_t kChunkBackupStream = 2;
inline constexpr uint8_t kChunkRawEncrypted = 3;
inline constexpr uint8_t kChunkPlainContent = 4;
inline constexpr uint8_t kChunkTimes = 5;

// Backup options.
inline constexpr uint32_t kBackupNoSecurity = 1;
inline constexpr uint32_t kBackupEncryptedAsStream = 2;
inline constexpr uint32_t kBackupDropData = 4;
inline constexpr uint32_t kBackupDropOther = 8;
inline constexpr uint32_t kBackupFollowReparse = 16;

// The caller's receiver of the chunks.
class BackupTarget : public virtual file_object {
 public:
  // A sink for one chunk of that kind; the chunk ends when the sink is
  // destroyed. Null with the target's error set.
  virtual file_backup_stream* MakeSink(uint8_t kind) = 0;
};

struct winnt_backup_request : ioctl_request {
  BackupTarget* target = nullptr;
  BackupCallback* callback = nullptr;
  uint32_t options = 0;
  const file_identifier* entry = nullptr;  // null: the folder itself
};

// The whole backup of one path (a long path), repeated while the callback
// asks for it.
Common::Error RunRepeatingBackup(const std::u16string& path, const winnt_backup_request& request,
                                 SubstToken::TokenHolder token);

// ---------------------------------------------------------------------------
// Restoring

// The caller's source of the chunks.
class RestoreSource : public virtual file_object {
 public:
  // The next chunk and its kind; null at the end (no error, or 0x40002
  // stored) or on failure (the error stored).
  virtual i_file* NextChunk(uint8_t& kind) = 0;
};

// Restore options.
inline constexpr uint32_t kRestoreNoSecurity = 1;
inline constexpr uint32_t kRestoreIgnoreTimes = 2;
inline constexpr uint32_t kRestoreKeepAttributes = 4;

// A file is restored under a temporary name beside it, this prefix, 16 random
// hex digits and ".tmp", then renamed over its own name.
inline constexpr char16_t kRestoreTwinPrefix[] = u"~pfr";

struct winnt_restore_request : ioctl_request {
  RestoreSource* source = nullptr;
  BackupCallback* callback = nullptr;
  uint32_t options = 0;
  const char16_t* entry = nullptr;  // null: the folder itself
};

// Restores one path (a long path). A file is restored under a temporary
// name beside it and takes the place of the existing one only when the
// whole restore succeeded.
Common::Error RestoreFile(const std::u16string& path, const winnt_restore_request& request,
                          SubstToken::TokenHolder token);

// Whether the current backup stream of path equals the chunk's bytes (read
// from its current position).
bool EqualToBackupStream(i_file* chunk, const char16_t* path, SubstToken::TokenHolder token);
