// Backing up and restoring one local file or folder with its streams.
//
// Divisions: privileges; the backup context; the file handle; the backup
// stream over BackupRead; raw encrypted files; the repeating backup; the
// restore and the stream comparison.
#include "core/file/windows/winnt_backup.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/common/random.h"
#include "core/file/windows/file_errors.h"
#include "core/file/windows/file_time.h"
#include "core/file/windows/winnt_dir.h"
#include "platform/win/backup_streams.h"
#include "platform/win/dirs.h"
#include "platform/win/errors.h"
#include "platform/win/files.h"
#include "platform/win/security.h"
#include "platform/win/sync.h"

namespace {

// Saves one local file or folder as a series of chunks marked by kind, and builds it back from
// them. RunRepeatingBackup repeats the passes of one RepeatingBackuper, which writes the
// attributes, then the BackupRead stream or the encrypted content, then the times. RestoreFile
// runs a Restorer, which needs the attributes chunk before it can use the others, writes a file
// under a temporary name and moves it over the target at the end; folders are filled in place.
// BackupContext carries the callback, the progress total and the wrapping of errors through both
// directions.
constexpr size_t kBlockSize = 65536;
// Others may go on reading and writing the file while it is backed up, which is why
// CheckFileChanges compares attributes and times between passes. Delete access is not shared, so
// an open for deletion or renaming fails while the handle lives.
constexpr DWORD kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr int32_t kBackupHints = 1;
constexpr int32_t kRawHints = 3;

// A file or process token, closed when the holder goes.
struct TokenCloser {
  HANDLE token = nullptr;
  ~TokenCloser() {
    // The token is still null when EnablePrivilege leaves before an open succeeded.
    if (token) ::CloseHandle(token);
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Privileges

Common::Error EnablePrivilege(const char* name) {
  // A thread that impersonates is checked against its own token, so the privilege has to go there.
  // The process token is used when the thread has none that can be opened.
  TokenCloser token;
  if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, FALSE, &token.token)) {
    const DWORD error = ::GetLastError();
    // These two codes mean that the thread has no token or impersonates at the anonymous level.
    // After another error the process token would not help, because the thread's own token still
    // decides.
    if (error != ERROR_CANT_OPEN_ANONYMOUS && error != ERROR_NO_TOKEN)
      return MakeFileError(LOCATION_HERE, "OpenThreadToken", file_error::kAccessDenied);
    // The value -1 is the pseudo handle of the current process; it needs no closing.
    if (!::OpenProcessToken(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY,
                            &token.token))
      return MakeFileError(LOCATION_HERE, "OpenProcessToken", file_error::kAccessDenied);
  }
  TOKEN_PRIVILEGES state{};
  if (!::LookupPrivilegeValueA(nullptr, name, &state.Privileges[0].Luid))
    return MakeFileError(LOCATION_HERE, "LookupPrivilegeValue", file_error::kAccessDenied);
  state.PrivilegeCount = 1;
  state.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // AdjustTokenPrivileges answers success even when the token does not hold the privilege. The
  // last error must therefore be read right after the call to see whether it was really enabled.
  if (!::AdjustTokenPrivileges(token.token, FALSE, &state, 16, nullptr, nullptr) ||
      ::GetLastError() == ERROR_NOT_ALL_ASSIGNED)
    return MakeFileError(LOCATION_HERE, "AdjustTokenPrivileges", file_error::kAccessDenied);
  return Common::Error();
}

Common::Error EnableBackupPrivilege() {
  // Only a success is remembered: after a failure the next call tries again.
  static std::atomic<bool> enabled{false};
  if (enabled.load()) return Common::Error();
  Common::Error error = EnablePrivilege("SeBackupPrivilege");
  if (!error.Failed()) enabled.store(true);
  return error;
}

// ---------------------------------------------------------------------------
// The backup context

bool BackupContext::AddProgress(uint64_t bytes) {
  // Without a callback the work goes on and total stays as it is. Cancellation is asked before the
  // bytes are added: with total at 100, AddProgress(4) reports 104, or answers false and leaves
  // 100.
  if (!callback) return true;
  if (callback->IsCancelled()) return false;
  total += bytes;
  callback->Progress(total);
  return true;
}

// The same step with the answer turned round: true means stop.
bool BackupContext::CancelledOrProgress(uint64_t bytes) { return !AddProgress(bytes); }

// The given error becomes the reason of a new one that names the path and the direction. Code that
// looks for a particular cause must therefore look at the reason too, as IsRealFailure does.
Common::Error BackupContext::MakeStepError(Common::ErrorLocation location, const Common::Error& error,
                                           uint64_t hints) const {
  Common::Error step = MakePathHintsError(location, backing_up ? file_error::kBackupStep : file_error::kRecovering,
                                          nullptr, path, hints);
  step.SetReason(error);
  return step;
}

// Both privileges are tried before the question is put, so that a "retry" has a chance to end
// differently. The question gives the failed privilege as its reason, or the caller's error when
// both were enabled. Without a callback the answer is kAnswerIgnore, which BackupStreamChunk takes
// as restoring without security.
int32_t BackupContext::AskForSecurityWriting(const Common::Error& error) const {
  if (!callback) return kAnswerIgnore;
  Common::Error reason = EnablePrivilege("SeRestorePrivilege");
  if (!reason.Failed()) reason = EnablePrivilege("SeSecurityPrivilege");
  if (!reason.Failed()) reason = error;
  return callback->Ask(file_error::Make(LOCATION_HERE, file_error::kSecurityOpenForWrite, reason), path);
}

// Without a callback the answer lets DoBackupWrite go on with the rest of the chunk.
int32_t BackupContext::ProcessAlternateStreamError() const {
  if (!callback) return kAnswerIgnore;
  return callback->Ask(file_error::Make(LOCATION_HERE, file_error::kAlternateStream), path);
}

// ---------------------------------------------------------------------------
// The file handle

FileHandle::FileHandle(const char16_t* path, DWORD access, DWORD disposition, DWORD flags, DWORD share,
                       SubstToken::TokenHolder token)
    : token_(std::move(token)) {
  // The result is dropped here; callers ask IsOpen and then take the stored error.
  init(path, access, disposition, flags, share);
}

bool FileHandle::init(const char16_t* path, DWORD access, DWORD disposition, DWORD flags, DWORD share) {
  // Closing comes before path_ changes, because Close may still have to delete the entry under the
  // old path. It also lets one object be opened several times without losing a handle.
  Close();
  // The pointer is kept, not the text: the caller's string must stay alive until Close when
  // delete_on_close is set.
  path_ = path;
  if (!path) return false;
  Common::Error error;
  TokenSubstitutionExecutor guard(token_, error);
  if (error.Failed()) {
    StoreError(error);
    return false;
  }
  HANDLE handle = ::CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // Read at once, before building the error can change it. CreateWorkFile uses this value to
    // tell a name clash from other failures. handle_ stays null here, as INVALID_HANDLE_VALUE is
    // not null and Close would take it for an open handle.
    last_error_ = ::GetLastError();
    const bool opening = disposition == OPEN_EXISTING;
    StoreError(MakeWin32PathError(LOCATION_HERE, "CreateFileW", path, opening ? file_error::kOpen : file_error::kCreate,
                                  opening ? file_error::Operation::kOpenFile : file_error::Operation::kCreateFile));
    return false;
  }
  handle_ = handle;
  return true;
}

// The handle goes first, since an open handle that does not share deletion would make the delete
// fail. DeleteFileW refuses a folder, so RemoveDirectoryW is tried next, and that removes empty
// folders only. With handle_ null a second Close does nothing, so the deletion is not repeated.
// The token is put in place again because the entry was opened under that identity.
void FileHandle::Close() {
  if (!handle_) return;
  ::CloseHandle(handle_);
  handle_ = nullptr;
  if (delete_on_close && path_) {
    Common::Error ignored;
    TokenSubstitutionExecutor guard(token_, ignored);
    if (!::DeleteFileW(path_)) ::RemoveDirectoryW(path_);
  }
}

// ---------------------------------------------------------------------------
// The backup stream

NTBackupStream::~NTBackupStream() {
  // A call with the abort argument set frees what BackupRead keeps between calls. It needs the
  // handle, so a stream must be destroyed before its file handle is closed.
  if (read_context_) ::BackupRead(handle_, nullptr, 0, nullptr, TRUE, FALSE, &read_context_);
}

void NTBackupStream::Read(void* buffer, uint64_t length, uint64_t& count) {
  // Set before the early returns, so a caller never sees an old count after an error.
  count = 0;
  Common::Error substitution;
  TokenSubstitutionExecutor guard(token_, substitution);
  if (HasError()) return;
  if (substitution.Failed()) {
    StoreError(substitution);
    return;
  }
  DWORD read = 0;
  // BackupRead takes a 32-bit size: a request for 5 GiB asks for 4294967295 bytes, and the caller
  // sees the shorter count.
  const DWORD asked = static_cast<DWORD>(std::min<uint64_t>(length, UINT32_MAX));
  if (!::BackupRead(handle_, static_cast<BYTE*>(buffer), asked, &read, FALSE, process_security_, &read_context_)) {
    const DWORD error = ::GetLastError();
    // A failure with last error 0 is taken as a normal answer. ERROR_NOT_SUPPORTED is too,
    // provided that reading had begun: a read context exists or this call gave bytes.
    const bool counts = error == 0 || (error == ERROR_NOT_SUPPORTED && (read_context_ || read > 0));
    if (!counts)
      StoreError(context_->MakeStepError(LOCATION_HERE, MakeFileError(LOCATION_HERE, "BackupRead", 0), kBackupHints));
  }
  // Bytes delivered by a failing call are counted as well, so position_ stays in step with what
  // was read.
  count = read;
  position_ += read;
}

uint64_t NTBackupStream::SeekRel(int64_t delta) {
  DWORD low = 0, high = 0;
  // BackupSeek takes the distance as two 32-bit halves: 0x100000005 becomes low 5 and high 1. It
  // stops at the end of the current stream's data, so position_ moves by the distance it reports
  // and not by delta.
  const auto distance = static_cast<uint64_t>(delta);
  if (!::BackupSeek(handle_, static_cast<DWORD>(distance), static_cast<DWORD>(distance >> 32), &low, &high,
                    &read_context_))
    StoreError(context_->MakeStepError(LOCATION_HERE, MakeFileError(LOCATION_HERE, "BackupSeek", 0), kBackupHints));
  position_ += static_cast<uint64_t>(high) << 32 | low;
  return position_;
}

// BackupRead gives a stream that runs forward only. Absolute seeks, seeks from the end, Size and
// Rewind therefore store kNotSupported and leave position_ alone; SeekRel is the way to skip
// bytes.
uint64_t NTBackupStream::Seek(uint64_t) {
  ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
  return position_;
}

uint64_t NTBackupStream::SeekEnd(int64_t) {
  ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
  return position_;
}

uint64_t NTBackupStream::Size() {
  ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
  return 0;
}

void NTBackupStream::Rewind() { ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported)); }

// ---------------------------------------------------------------------------
// Raw encrypted files

namespace {

std::atomic<bool> g_raw_encryption_warm{false};

class NTFSEncryptedFile : public file_object {
 public:
  // A null Context() after construction means that the open failed and the error is stored in this
  // object. OpenEncryptedFileRawW returns its error code instead of setting the last error, so the
  // code is set by hand before the error is built.
  NTFSEncryptedFile(const char16_t* path, ULONG flags, const SubstToken::TokenHolder& token) {
    Common::Error substitution;
    TokenSubstitutionExecutor guard(token, substitution);
    if (substitution.Failed()) {
      StoreError(substitution);
      return;
    }
    const DWORD answer = ::OpenEncryptedFileRawW(path, flags, &context_);
    if (answer != 0) {
      // Keeps the destructor from closing a context that was not opened.
      context_ = nullptr;
      ::SetLastError(answer);
      StoreError(MakeWin32PathError(LOCATION_HERE, "OpenEncryptedFileRawW", path, file_error::kOpen));
    }
  }
  ~NTFSEncryptedFile() override {
    if (context_) ::CloseEncryptedFileRaw(context_);
  }
  void* Context() const { return context_; }

 private:
  void* context_ = nullptr;
};

constexpr DWORD kExportFail = 0x80004005;  // E_FAIL

// ReadEncryptedFileRaw calls this for the blocks it exports, and an answer other than 0 ends the
// export. The block goes to the sink before cancellation is asked. Because a full sink and a
// cancel give the same code, cancelled is set for ReadFrom to tell them apart.
DWORD ExportCallback(BYTE* data, void* context, ULONG length) {
  auto& reader = *static_cast<EncryptedFileReader*>(context);
  std::unique_ptr<raw_data> block(reader.sink->MakeRawData(length));
  const bool made = block != nullptr;
  if (made) {
    // The buffer belongs to the system and is good only during the call, so the bytes are copied
    // into a block the sink takes over. The payload starts at block->offset, not at data.
    std::memcpy(block->data + block->offset, data, length);
    reader.sink->Write(std::move(block));
  }
  if (BackupCallback* callback = reader.context->callback) {
    if (callback->IsCancelled()) {
      reader.cancelled = true;
      return kExportFail;
    }
    reader.context->total += length;
    callback->Progress(reader.context->total);
  }
  return reader.sink->HasError() || !made ? kExportFail : 0;
}

// On entry *length is the room in the buffer, on return the bytes supplied; 0 tells
// WriteEncryptedFileRaw that the data has ended. A source error and a cancel both end the import
// with kExportFail, and WriteTo finds out which it was.
DWORD ImportCallback(BYTE* buffer, void* context, ULONG* length) {
  auto& writer = *static_cast<EncryptedFileWriter*>(context);
  uint64_t count = 0;
  writer.source->Read(buffer, *length, count);
  if (writer.source->HasError()) return kExportFail;
  *length = static_cast<ULONG>(count);
  // Progress counts the block in two halves, around the report.
  bool cancelled = false;
  if (BackupCallback* callback = writer.context->callback) {
    if (callback->IsCancelled()) {
      cancelled = true;
    } else {
      // For 5 bytes the report counts 2, and the other 3 are added below without a report. The
      // halves are split by subtraction so that odd counts add up.
      writer.context->total += count / 2;
      callback->Progress(writer.context->total);
    }
  }
  writer.context->total += count - count / 2;
  if (cancelled) {
    writer.cancelled = true;
    return kExportFail;
  }
  return 0;
}

}  // namespace

void WarmUpRawEncryption() {
  // The exchange lets one caller through. Another thread returns at once, even while the first is
  // still inside the call below.
  if (g_raw_encryption_warm.exchange(true)) return;
  void* context = nullptr;
  if (::OpenEncryptedFileRawW(u"", 0, &context) == 0 && context) ::CloseEncryptedFileRaw(context);
}

Common::Error EncryptedFileReader::ReadFrom(const char16_t* path, bool folder) {
  // Reset because one object may serve several calls.
  cancelled = false;
  NTFSEncryptedFile file(path, folder ? CREATE_FOR_DIR : 0, token);
  if (!file.Context()) return context->MakeStepError(LOCATION_HERE, file.PeekError(), kRawHints);
  const DWORD answer = ::ReadEncryptedFileRaw(ExportCallback, this, file.Context());
  if (answer == 0) return Common::Error();
  // ExportCallback's own code says little, so the sink's error is looked at first, then the cancel
  // flag. What remains is the system's failure; its code came back as the return value and is set
  // as the last error for MakeFileError.
  if (sink->HasError()) return context->MakeStepError(LOCATION_HERE, sink->TakeError(), kRawHints);
  if (cancelled) return file_error::Make(LOCATION_HERE, file_error::kCanceled);
  ::SetLastError(answer);
  return context->MakeStepError(LOCATION_HERE, MakeFileError(LOCATION_HERE, "ReadEncryptedFileRaw", 0), kRawHints);
}

Common::Error EncryptedFileWriter::WriteTo(const char16_t* path, bool folder) {
  cancelled = false;
  // CREATE_FOR_IMPORT opens the entry for writing by its name, so the caller must have closed its
  // own handle to it, as Restorer::Chunks does.
  NTFSEncryptedFile file(path, folder ? CREATE_FOR_IMPORT | CREATE_FOR_DIR : CREATE_FOR_IMPORT, token);
  if (!file.Context()) return context->MakeStepError(LOCATION_HERE, file.PeekError(), kRawHints);
  const DWORD answer = ::WriteEncryptedFileRaw(ImportCallback, this, file.Context());
  if (answer == 0) {
    // ImportCallback added the second half of its last block after its last report. This report
    // brings the shown total up to date, and a cancel that arrives this late still counts.
    if (BackupCallback* callback = context->callback) {
      if (callback->IsCancelled()) return file_error::Make(LOCATION_HERE, file_error::kCanceled);
      callback->Progress(context->total);
    }
    return Common::Error();
  }
  if (source->HasError()) return context->MakeStepError(LOCATION_HERE, source->TakeError(), kRawHints);
  if (cancelled) return file_error::Make(LOCATION_HERE, file_error::kCanceled);
  ::SetLastError(answer);
  return context->MakeStepError(LOCATION_HERE, MakeFileError(LOCATION_HERE, "WriteEncryptedFileRaw", 0), kRawHints);
}

// ---------------------------------------------------------------------------
// The repeating backup

namespace {

// True asks for another pass and needs a failed error, a callback and the answer "retry". On
// cancel the caller's error is replaced by kCanceled with the old one as its reason; on other
// answers it stays and ends the backup.
bool IsRepeatPossible(BackupCallback* callback, Common::Error& error, const char16_t* path) {
  if (!error.Failed() || !callback) return false;
  const int32_t answer = callback->Ask(error, path);
  if (answer == kAnswerRetry) return true;
  if (answer == kAnswerCancel) error = file_error::Make(LOCATION_HERE, file_error::kCanceled, error);
  return false;
}

bool SameTime(const FILETIME& a, const FILETIME& b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// Writes one small chunk of bytes; the sink's or target's error on failure.
Common::Error WriteSmallChunk(BackupTarget* target, uint8_t kind, const void* bytes, size_t size) {
  // The sink lives for this one chunk and is released on return, before the caller asks the target
  // for the next.
  std::unique_ptr<file_backup_stream> sink(target->MakeSink(kind));
  if (!sink) return target->TakeError();
  std::unique_ptr<raw_data> block(sink->MakeRawData(size));
  if (!block) return file_error::Make(LOCATION_HERE, file_error::kNoMemory);
  std::memcpy(block->data + block->offset, bytes, size);
  sink->Write(std::move(block));
  if (sink->HasError()) return sink->TakeError();
  return Common::Error();
}

// Reads until ReadFile gives 0 bytes, the end of the file. Cancellation is asked before a block is
// read and again before it goes to the sink. A full block of 65536 counts 32768 before the write
// and 32768 after it; the next turn of the loop reports the second half.
Common::Error SaveFileTo(HANDLE handle, file_backup_stream* sink, BackupContext& context) {
  for (;;) {
    if (context.callback) {
      if (context.callback->IsCancelled()) return file_error::Make(LOCATION_HERE, file_error::kCanceled);
      context.callback->Progress(context.total);
    }
    std::unique_ptr<raw_data> block(sink->MakeRawData(kBlockSize));
    if (!block) return context.MakeStepError(LOCATION_HERE, file_error::Make(LOCATION_HERE, file_error::kNoMemory), kBackupHints);
    DWORD read = 0;
    if (!::ReadFile(handle, block->data + block->offset, static_cast<DWORD>(block->capacity), &read, nullptr))
      return context.MakeStepError(LOCATION_HERE, MakeFileError(LOCATION_HERE, "ReadFile", 0), kBackupHints);
    if (read == 0) {
      if (context.callback) {
        if (context.callback->IsCancelled()) return file_error::Make(LOCATION_HERE, file_error::kCanceled);
        context.callback->Progress(context.total);
      }
      return Common::Error();
    }
    // The last block is usually short, so its length is set to what was read.
    block->length = read;
    if (context.callback) {
      if (context.callback->IsCancelled()) return file_error::Make(LOCATION_HERE, file_error::kCanceled);
      context.total += read / 2;
      context.callback->Progress(context.total);
    }
    context.total += read - read / 2;
    sink->Write(std::move(block));
    if (sink->HasError()) return context.MakeStepError(LOCATION_HERE, sink->TakeError(), kBackupHints);
  }
}

Common::Error SaveFileData(const char16_t* path, const winnt_backup_request& request, DWORD attributes,
                           BackupContext& context, const SubstToken::TokenHolder& token) {
  const bool encrypted = attributes & FILE_ATTRIBUTE_ENCRYPTED;
  const bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
  // An encrypted file or folder is exported raw, still encrypted, unless the caller asked for a
  // stream.
  if (encrypted && !(request.options & kBackupEncryptedAsStream)) {
    std::unique_ptr<file_backup_stream> sink(request.target->MakeSink(kChunkRawEncrypted));
    if (!sink) return request.target->TakeError();
    EncryptedFileReader reader(sink.get(), &context, token);
    return reader.ReadFrom(path, folder);
  }
  // PerformBackup comes here with the stream option when opening with backup semantics was denied.
  // The file is opened once more as an ordinary reader, so the system decrypts the content. An
  // entry that fits neither case writes no chunk and counts as saved.
  if (encrypted && !folder) {
    FileHandle handle(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, kShareReadWrite, token);
    if (!handle.IsOpen()) return handle.TakeError();
    std::unique_ptr<file_backup_stream> sink(request.target->MakeSink(kChunkPlainContent));
    if (!sink) return request.target->TakeError();
    return SaveFileTo(handle.Get(), sink.get(), context);
  }
  return Common::Error();
}

Common::Error WriteFileTimesChunk(BackupTarget* target, const FILETIME& last_write, const FILETIME& creation,
                                  BackupContext& context) {
  // Last write first, then creation, 8 bytes each with the lowest byte first: 1000 ms is 0x3E8 and
  // starts with E8 03. Restorer::Chunks reads this same layout, so both must change together.
  uint8_t bytes[16];
  const int64_t times[2] = {FileTimeToMilliseconds(last_write), FileTimeToMilliseconds(creation)};
  for (int t = 0; t < 2; ++t)
    for (int i = 0; i < 8; ++i) bytes[t * 8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(times[t]) >> (8 * i));
  if (Common::Error error = WriteSmallChunk(target, kChunkTimes, bytes, sizeof bytes); error.Failed()) return error;
  if (context.callback) {
    if (context.callback->IsCancelled()) return file_error::Make(LOCATION_HERE, file_error::kCanceled);
    context.total += 16;
    context.callback->Progress(context.total);
  }
  return Common::Error();
}

// Deduplicated files are a reparse kind of another system; here the tag is
// read by path, as the layer serves reparse data.
Common::Error IsNtfsDeduplicatedFile(const char16_t* path, bool& answer) {
  answer = false;
  std::vector<uint8_t> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD returned = 0;
  if (!::GetReparsePointW(path, buffer.data(), static_cast<DWORD>(buffer.size()), &returned)) {
    // An entry without reparse data is a plain "no", not a failure.
    if (::GetLastError() == 4390 /* ERROR_NOT_A_REPARSE_POINT */) return Common::Error();
    return MakeFileError(LOCATION_HERE, "FSCTL_GET_REPARSE_POINT", file_error::kRead);
  }
  // The reparse tag is the first four bytes, lowest first. An answer shorter than that leaves the
  // result false.
  answer = returned >= 4 && (buffer[0] | buffer[1] << 8 | buffer[2] << 16 | static_cast<uint32_t>(buffer[3]) << 24) ==
                                0x80000013u;
  return Common::Error();
}

// One object serves the passes of one backup. Its fields remember what is already in the target,
// so a pass after a failure goes on from there instead of writing a chunk twice. A pass leaves its
// failure in the stored error, and RunRepeatingBackup decides what follows.
class RepeatingBackuper : public file_object {
 public:
  RepeatingBackuper(std::u16string path, const char16_t* context_path, const winnt_backup_request& request,
                    SubstToken::TokenHolder token)
      : context(request.callback, context_path, true), path_(std::move(path)), request_(request),
        token_(std::move(token)) {}

  void PerformBackup();
  Common::Error CheckFileChanges(DWORD attributes, const FILETIME& last_write, const FILETIME& creation);

  BackupContext context;
  // Set with failures that another pass must not follow, such as a changed file or a sink that
  // could not be made. The error is then returned without asking the callback.
  bool stop = false;

 private:
  std::u16string path_;
  // Kept between passes, so a retry adds to the chunk already begun. Releasing it ends the chunk.
  std::unique_ptr<file_backup_stream> stream_sink_;
  // This value is INVALID_FILE_ATTRIBUTES and means that no pass has recorded the attributes yet.
  // The zero times below play the same part.
  DWORD first_attributes_ = 0xFFFFFFFFu;
  FILETIME first_last_write_{};
  FILETIME first_creation_{};
  // Bytes of the backup stream already delivered. If a pass fails after 196608 bytes, the next one
  // hands that number to ChunkNTBackupStream as its starting point.
  uint64_t farthest_ = 0;
  winnt_backup_request request_;
  bool data_saved_ = false;
  bool stream_done_ = false;
  bool header_written_ = false;
  SubstToken::TokenHolder token_;
};

Common::Error RepeatingBackuper::CheckFileChanges(DWORD attributes, const FILETIME& last_write,
                                                  const FILETIME& creation) {
  // The first pass records the values and later passes compare with them. A difference means that
  // the bytes already delivered belong to another state of the file.
  if (first_attributes_ == 0xFFFFFFFFu)
    first_attributes_ = attributes;
  else if (first_attributes_ != attributes)
    return file_error::Make(LOCATION_HERE, file_error::kFileChanged);
  // The pairs hold pointers, so the assignment below reaches the members and not copies.
  for (auto [first, now] : {std::pair{&first_last_write_, &last_write}, std::pair{&first_creation_, &creation}}) {
    if (first->dwLowDateTime == 0 && first->dwHighDateTime == 0)
      *first = *now;
    else if (!SameTime(*first, *now))
      return file_error::Make(LOCATION_HERE, file_error::kFileChanged);
  }
  return Common::Error();
}

void RepeatingBackuper::PerformBackup() {
  if (HasError()) return;
  const uint32_t options = request_.options;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  {
    // The inner block ends this substitution before the file handle below puts its own in place
    // from the same token.
    Common::Error substitution;
    TokenSubstitutionExecutor guard(token_, substitution);
    if (substitution.Failed()) {
      StoreError(substitution);
      return;
    }
    if (!::GetFileAttributesExW(path_.c_str(), GetFileExInfoStandard, &data)) {
      StoreError(MakeWin32PathError(LOCATION_HERE, "GetFileAttributesExW", path_.c_str(), file_error::kRead));
      return;
    }
  }
  DWORD attributes = data.dwFileAttributes;
  const bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
  const bool encrypted = attributes & FILE_ATTRIBUTE_ENCRYPTED;
  const bool reparse = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
  // With this option a folder ends as a success without a single chunk, not even its attributes.
  if ((options & kBackupDropOther) && folder) return;

  FileHandle handle(token_);
  // An encrypted entry without the stream option skips this block. Its handle stays closed, which
  // further down leads to SaveFileData.
  if (!encrypted || (options & kBackupEncryptedAsStream)) {
    const DWORD follow = (options & kBackupFollowReparse) ? 0 : FILE_FLAG_OPEN_REPARSE_POINT;
    bool opened = handle.init(path_.c_str(), GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | follow,
                              kShareReadWrite);
    if (opened && reparse && !(options & kBackupFollowReparse)) {
      // A deduplicated file is stored as a reparse point, and the open above reached that record.
      // It is opened again without the reparse flag, so that the file's content is read; init
      // closes the first handle.
      bool deduplicated = false;
      if (Common::Error error = IsNtfsDeduplicatedFile(path_.c_str(), deduplicated); error.Failed()) {
        StoreError(error);
        return;
      }
      if (deduplicated)
        opened = handle.init(path_.c_str(), GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, kShareReadWrite);
    }
    if (!opened) {
      Common::Error error = handle.TakeError();
      // One failure is let through: an encrypted entry that denies access when it should be saved
      // as a stream. The pass goes on without a handle, and SaveFileData tries an ordinary open.
      if (!(encrypted && (options & kBackupEncryptedAsStream) && error.FindCode(file_error::kAccessDenied).Failed())) {
        StoreError(error);
        return;
      }
    } else if (reparse && (options & kBackupFollowReparse)) {
      BY_HANDLE_FILE_INFORMATION info{};
      if (!::GetFileInformationByHandle(handle.Get(), &info)) {
        StoreError(MakeWin32PathError(LOCATION_HERE, "GetFileInformationByHandle", path_.c_str(), file_error::kRead));
        return;
      }
      // The link is followed, so the attributes saved are those of the entry it leads to, less the
      // hidden and system bits.
      attributes = info.dwFileAttributes & ~(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    }
  }

  // The attributes chunk goes out once and before the others, because Restorer::Attributes skips
  // chunks until it meets this kind. Its four bytes run lowest first: 0x20 is written as 20 00 00
  // 00.
  if (!header_written_) {
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(attributes >> (8 * i));
    if (Common::Error error = WriteSmallChunk(request_.target, kChunkAttributes, bytes, 4); error.Failed()) {
      StoreError(error);
      stop = true;
      return;
    }
    if (!context.AddProgress(4)) {
      StoreError(file_error::Make(LOCATION_HERE, file_error::kCanceled));
      stop = true;
      return;
    }
    header_written_ = true;
  }

  // Checked before more of the stream is read: going on at farthest_ in a changed file would join
  // old bytes to new ones.
  if (Common::Error changed = CheckFileChanges(attributes, data.ftLastWriteTime, data.ftCreationTime);
      changed.Failed()) {
    StoreError(changed);
    stop = true;
    return;
  }

  const bool had_handle = handle.IsOpen();
  if (had_handle) {
    // After a failed pass the old sink is still held and is used again.
    if (!stream_done_ && !stream_sink_) {
      stream_sink_.reset(request_.target->MakeSink(kChunkBackupStream));
      if (!stream_sink_) {
        StoreError(request_.target->TakeError());
        stop = true;
        return;
      }
    }
    if (!stream_done_) {
      // The stream must end inside this block: its destructor calls BackupRead with the handle,
      // which is closed just below.
      NTBackupStream stream(handle.Get(), !(options & kBackupNoSecurity), &context, token_);
      uint64_t reached = 0;
      Common::Error error = ChunkNTBackupStream(stream_sink_.get(), stream, options & (kBackupDropData | kBackupDropOther),
                                                &context, farthest_, &reached);
      if (error.Failed()) {
        StoreError(error);
        // Resume after what was delivered, never after bytes only read.
        farthest_ = std::max(farthest_, reached);
        return;
      }
    }
    // The stream is complete, so there is nothing left to resume.
    farthest_ = 0;
    handle.Close();
  }
  if (stream_sink_) {
    // The chunk is ended before another one is begun in the same target. If writing the times then
    // fails and the user retries, stream_done_ keeps the next pass from saving the stream again.
    stream_sink_.reset();
    stream_done_ = true;
  }

  // With this option the backup ends without a times chunk. There is no other way to the data
  // here, so a missing handle is an error.
  if (options & kBackupDropOther) {
    if (!had_handle) StoreError(file_error::Make(LOCATION_HERE, file_error::kRead));
    return;
  }
  if (!had_handle && !data_saved_) {
    if (Common::Error error = SaveFileData(path_.c_str(), request_, attributes, context, token_); error.Failed()) {
      StoreError(error);
      stop = true;
      return;
    }
    // A later pass that repeats only the times must not save the content twice.
    data_saved_ = true;
  }
  if (Common::Error error = WriteFileTimesChunk(request_.target, data.ftLastWriteTime, data.ftCreationTime, context);
      error.Failed())
    StoreError(error);
}

bool StartsWithNoCase(const std::u16string& text, const char16_t* prefix) {
  for (size_t i = 0; prefix[i]; ++i) {
    // A text shorter than the prefix does not match. Case is folded for the letters a to z alone.
    if (i >= text.size()) return false;
    char16_t a = text[i], b = prefix[i];
    if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - 32);
    if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - 32);
    if (a != b) return false;
  }
  return true;
}

}  // namespace

Common::Error RunRepeatingBackup(const std::u16string& path, const winnt_backup_request& request,
                                 SubstToken::TokenHolder token) {
  // The result is ignored: without the privilege, files the user may read can still be saved.
  EnableBackupPrivilege();
  WarmUpRawEncryption();
  std::u16string backup_path = path;
  std::u16string context_path = path;
  // These forms name a volume and need a closing backslash to mean its root folder: C: becomes
  // C:\. The prefix with GLOBALROOT is 22 characters long, so the search for a further backslash
  // starts right after it; a path with one leads to something inside the volume.
  const bool volume_root =
      (!path.empty() && path.back() == u':') ||
      (StartsWithNoCase(path, u"\\\\?\\GLOBALROOT\\Device\\") && path.find(u'\\', 22) == std::u16string::npos) ||
      (StartsWithNoCase(path, u"\\\\?\\") && path.find(u'\\', 4) == std::u16string::npos);
  if (volume_root) {
    backup_path += u'\\';
    context_path += u"\\\\";
  }
  RepeatingBackuper backuper(backup_path, context_path.c_str(), request, std::move(token));
  for (;;) {
    backuper.PerformBackup();
    // The error must be taken out, because PerformBackup does nothing while one is stored.
    Common::Error error = backuper.TakeError();
    if (!error.Failed()) return Common::Error();
    if (backuper.stop) return error;
    if (!IsRepeatPossible(request.callback, error, context_path.c_str())) return error;
  }
}

// ---------------------------------------------------------------------------
// Restore and comparison

namespace {

// Access to system security is granted only with SeSecurityPrivilege enabled, so RestoreFile
// enables it beforehand. Where this access is refused, BackupStreamChunk opens for plain reading
// and writing.
constexpr DWORD kAccessWithSecurity = 0xC10C0000;  // read, write, system security, DAC, owner

// Compares what a backup gives with the chunk it should equal.
class BackupStreamsComparator : public file_backup_stream {
 public:
  explicit BackupStreamsComparator(i_file* source) : source_(source) {}

  void Write(std::unique_ptr<raw_data> data) override {
    const size_t n = data->length;
    if (n == 0) return;
    // Counted before the comparison, so writes is 1 when the very first block differs.
    // EqualToBackupStream relies on this to decide on a second pass.
    ++writes;
    std::string expected;
    if (!Take(n, expected) || std::memcmp(expected.data(), data->data + data->offset, n) != 0) {
      equal = false;
      // The stored error makes DoBackupRead stop early. kCanceled marks it as a mere difference,
      // which IsRealFailure tells from a failed read.
      StoreError(file_error::Make(LOCATION_HERE, file_error::kCanceled));
    }
  }

  // Whether the chunk ends where the compared stream did: nothing of it is
  // left. A byte read to find out is kept for a second pass.
  bool ChunkEnded() {
    if (!pending_.empty()) return false;
    char byte = 0;
    uint64_t got = 0;
    source_->Read(&byte, 1, got);
    if (got > 0) {
      pending_.push_back(byte);
      return false;
    }
    return !source_->HasError() || source_->PeekError().Code() == file_error::kEndOfFile;
  }

  // A second pass starts again at the chunk's beginning: the bytes the first
  // pass took are given back.
  void Restart() {
    equal = true;
    writes = 0;
    // What was taken goes in front of what is still waiting: "ab" taken and "c" pending give
    // "abc".
    pending_ = taken_ + pending_;
    taken_.clear();
    ClearError();
  }

  bool equal = true;
  uint32_t writes = 0;

 private:
  // Whatever the chunk gave is kept, a short read included, so that a
  // second pass sees the chunk from its first byte.
  bool Take(size_t n, std::string& out) {
    // Bytes given back come first, then the source is read for the rest.
    const size_t from_pending = std::min(n, pending_.size());
    out.assign(pending_, 0, from_pending);
    pending_.erase(0, from_pending);
    // Reads may come short before the chunk's end: only 0 ends it.
    while (out.size() < n && !source_->HasError()) {
      std::string more(n - out.size(), '\0');
      uint64_t got = 0;
      source_->Read(more.data(), more.size(), got);
      if (got == 0) break;
      more.resize(std::min<uint64_t>(got, more.size()));
      out += more;
    }
    // A second pass follows only when the first block differed, so one block is enough to keep.
    // The limit stops a long comparison from holding the whole file in memory.
    if (taken_.size() < kBlockSize) taken_ += out;
    return out.size() == n && !source_->HasError();
  }

  i_file* source_;
  std::string pending_;
  std::string taken_;
};

bool IsRealFailure(const Common::Error& error) {
  // DoBackupRead wraps the sink's error, so the comparator's kCanceled arrives as the reason and
  // not as the code itself.
  return error.Failed() && error.Code() != file_error::kCanceled && error.GetReason().Code() != file_error::kCanceled;
}

Common::Error DoBackupRead(HANDLE handle, file_backup_stream* sink, BackupContext& context, bool process_security) {
  void* read_context = nullptr;
  Common::Error result;
  // Tells an end that falls on a block boundary from a failure: ERROR_NOT_SUPPORTED with no bytes
  // after a full block is taken as the end.
  bool previous_full = false;
  for (;;) {
    std::unique_ptr<raw_data> block(sink->MakeRawData(kBlockSize));
    if (!block) {
      result = context.MakeStepError(LOCATION_HERE, file_error::Make(LOCATION_HERE, file_error::kNoMemory), kBackupHints);
      break;
    }
    DWORD read = 0;
    if (!::BackupRead(handle, block->data + block->offset, static_cast<DWORD>(block->capacity), &read, FALSE,
                      process_security, &read_context)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_NOT_SUPPORTED && read == 0 && previous_full) break;
      if (error != 0 && error != ERROR_NOT_SUPPORTED) {
        result = context.MakeStepError(LOCATION_HERE, MakeFileError(LOCATION_HERE, "BackupRead", 0), kBackupHints);
        break;
      }
    }
    if (read == 0) break;
    if (context.callback) {
      if (context.callback->IsCancelled()) {
        result = file_error::Make(LOCATION_HERE, file_error::kCanceled);
        break;
      }
      context.total += read;
      context.callback->Progress(context.total);
    }
    block->length = read;
    // Taken before the block is moved into the sink. A block that is not full ends the stream:
    // 70000 bytes come as 65536 and 4464 and then stop, while exactly 65536 need one more read
    // that gives 0.
    const bool full = read == block->capacity;
    sink->Write(std::move(block));
    if (sink->HasError()) {
      result = context.MakeStepError(LOCATION_HERE, sink->TakeError(), kBackupHints);
      break;
    }
    previous_full = full;
    if (!full) break;
  }
  // The loop is left by break and not by return, so this call frees the read context on those
  // paths too. Its own failure is reported only when nothing failed before.
  if (read_context && !::BackupRead(handle, nullptr, 0, nullptr, TRUE, FALSE, &read_context) && !result.Failed())
    result = context.MakeStepError(LOCATION_HERE, MakeFileError(LOCATION_HERE, "BackupRead", 0), kBackupHints);
  return result;
}

bool IsRemotePath(const char16_t* path) {
  const std::u16string text = path;
  // Whatever starts with two backslashes counts as remote, \\?\C:\x included.
  if (text.size() >= 2 && text[0] == u'\\' && text[1] == u'\\') return true;
  // For Z:\a the colon is at 1, and the system is asked about Z:\. A path without a backslash
  // after the colon, such as Z:a, counts as local.
  const size_t colon = text.find(u':');
  if (colon == std::u16string::npos || colon >= 6 || colon + 1 >= text.size() || text[colon + 1] != u'\\') return false;
  return ::GetDriveTypeW(text.substr(0, colon + 2).c_str()) == DRIVE_REMOTE;
}

Common::Error DoBackupWrite(const char16_t* path, HANDLE handle, i_file* chunk, BackupContext& context,
                            bool process_security) {
  std::vector<uint8_t> buffer(kBlockSize);
  void* write_context = nullptr;
  bool wrote_some = false;
  Common::Error result;
  for (;;) {
    uint64_t count = 0;
    chunk->Read(buffer.data(), buffer.size(), count);
    if (chunk->HasError()) {
      Common::Error error = chunk->TakeError();
      if (error.Code() != file_error::kEndOfFile) result = context.MakeStepError(LOCATION_HERE, error, kBackupHints);
      break;
    }
    // Only a read of nothing ends the chunk: a source may stop short at any
    // record boundary.
    if (count == 0) break;
    // What BackupWrite did not take yet is sent again after a decision.
    uint64_t offset = 0;
    for (;;) {
      DWORD written = 0;
      const BOOL ok = ::BackupWrite(handle, buffer.data() + offset, static_cast<DWORD>(count - offset), &written,
                                    FALSE, process_security, &write_context);
      // Saved at once, because the calls that follow could change the last error; it is put back
      // before the error is built.
      const DWORD system_error = ok ? 0 : ::GetLastError();
      // Advances after a failure as well: if 1000 of 65536 bytes were taken, the next call sends
      // the other 64536.
      offset += written;
      if (written) wrote_some = true;
      if (ok) break;
      ::SetLastError(system_error);
      const Common::Error candidate =
          context.MakeStepError(LOCATION_HERE, MakeFileError(LOCATION_HERE, "BackupWrite", 0), kBackupHints);
      // The question is put only for a remote target with security on and a callback present. In
      // other cases a denied write ends the restore with the error.
      if (system_error == ERROR_ACCESS_DENIED && process_security && IsRemotePath(path) && context.callback) {
        const int32_t answer = context.AskForSecurityWriting(candidate);
        if (answer == kAnswerCancel) {
          result = file_error::Make(LOCATION_HERE, file_error::kCanceled, candidate);
          break;
        }
        // Any answer but "retry" goes on without security. Dropping the bytes
        // not yet taken instead would cut a record in two and write what
        // follows as garbage.
        if (answer != kAnswerRetry) process_security = false;
        continue;
      }
      // A path not found after bytes were already accepted is treated as a stream the target
      // cannot take, which the user may pass over. Before the first accepted byte it is an
      // ordinary failure.
      if (system_error == ERROR_PATH_NOT_FOUND && wrote_some) {
        const int32_t answer = context.ProcessAlternateStreamError();
        if (answer == kAnswerCancel) {
          result = file_error::Make(LOCATION_HERE, file_error::kCanceled, candidate);
          break;
        }
        // Every other answer goes on with the rest of the chunk: the record
        // that failed was consumed and stays behind, and the streams and
        // security after it are still written (stopping here would drop
        // them while answering success).
        continue;
      }
      // Security that cannot be applied is a failure, with or without a
      // caller to ask.
      result = candidate;
      break;
    }
    if (result.Failed()) break;
    if (context.callback) {
      if (context.callback->IsCancelled()) {
        result = file_error::Make(LOCATION_HERE, file_error::kCanceled, result);
        break;
      }
      context.total += count;
      context.callback->Progress(context.total);
    }
  }
  // Frees the write context whichever way the loop ended, while the handle is still open. A
  // failure here is reported over success or a cancel, but does not hide an earlier real error.
  if (write_context) {
    if (!::BackupWrite(handle, buffer.data(), 0, nullptr, TRUE, FALSE, &write_context) &&
        (!result.Failed() || result.Code() == file_error::kCanceled))
      result = context.MakeStepError(LOCATION_HERE, MakeFileError(LOCATION_HERE, "BackupWrite", 0), kBackupHints);
  }
  return result;
}

Common::Error FillFileFrom(HANDLE handle, i_file* chunk, BackupContext& context) {
  std::vector<uint8_t> buffer(kBlockSize);
  for (;;) {
    uint64_t count = 0;
    chunk->Read(buffer.data(), buffer.size(), count);
    // An end-of-file error and a read of nothing both end the chunk as a success. After another
    // failure or a cancel the file is left partly filled, and Run deletes it.
    if (chunk->HasError()) {
      Common::Error error = chunk->TakeError();
      if (error.Code() == file_error::kEndOfFile) return Common::Error();
      return context.MakeStepError(LOCATION_HERE, error, kBackupHints);
    }
    if (count == 0) return Common::Error();  // only a read of nothing ends the chunk
    DWORD written = 0;
    if (!::WriteFile(handle, buffer.data(), static_cast<DWORD>(count), &written, nullptr))
      return context.MakeStepError(LOCATION_HERE, MakeFileError(LOCATION_HERE, "WriteFile", 0), kBackupHints);
    if (context.callback) {
      if (context.callback->IsCancelled()) return file_error::Make(LOCATION_HERE, file_error::kCanceled);
      context.total += count;
      context.callback->Progress(context.total);
    }
  }
}

Common::Error StartCompression(HANDLE handle, bool compress) {
  // The format is set in both directions because a new file on NTFS takes over the compression of
  // its folder. Callers do this before writing the data.
  uint16_t format = compress ? COMPRESSION_FORMAT_DEFAULT : COMPRESSION_FORMAT_NONE;
  DWORD returned = 0;
  if (::DeviceIoControl(handle, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &returned, nullptr))
    return Common::Error();
  const DWORD error = ::GetLastError();
  // These codes are taken to mean that the target cannot compress, and the restore goes on without
  // it.
  if (error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED || error == 1717 /* RPC_S_UNKNOWN_IF */)
    return Common::Error();
  return MakeFileError(LOCATION_HERE, "FSCTL_SET_COMPRESSION", file_error::kRecovering);
}

// Reads exactly size bytes of a small chunk.
Common::Error ReadSmallChunk(i_file* chunk, void* bytes, uint64_t size, BackupContext& context) {
  chunk->Read(bytes, size);
  if (chunk->HasError()) return chunk->TakeError();
  if (context.callback) {
    if (context.callback->IsCancelled()) return file_error::Make(LOCATION_HERE, file_error::kCanceled);
    context.total += size;
    context.callback->Progress(context.total);
  }
  return Common::Error();
}

// Run calls Attributes, then Chunks, then Finish; attributes_ and folder_ from the first step
// steer the others. The path and the request are held by reference and must outlive the object,
// which holds in RestoreFile, where it lives for one call.
class Restorer {
 public:
  // Members are set up in the order of their declaration: token_ copies the token before handle_
  // moves it away, and path_ is bound before context_ uses it.
  Restorer(const std::u16string& path, const winnt_restore_request& request, SubstToken::TokenHolder token)
      : path_(path), request_(request), token_(token), context_(request.callback, path_.c_str(), false),
        handle_(std::move(token)) {}

  Common::Error Run();

 private:
  Common::Error Attributes();
  Common::Error CheckExistingFolder();
  Common::Error OpenEntry(DWORD access, DWORD flags, DWORD share);
  bool CreateWorkFile(DWORD access, DWORD flags, DWORD share);
  Common::Error Chunks();
  Common::Error BackupStreamChunk(i_file* chunk);
  Common::Error OpenForContent();
  Common::Error Finish();
  Common::Error SetTimes(const char16_t* path);
  Common::Error Replace();

  const std::u16string& path_;
  const winnt_restore_request& request_;
  SubstToken::TokenHolder token_;
  BackupContext context_;
  FileHandle handle_;
  std::u16string work_;  // the temporary name a file is restored under, once made
  DWORD attributes_ = 0;
  bool folder_ = false;
  // True once a chunk has opened or made the entry. Left false for a file, it tells Finish to work
  // on the original and skip the move.
  bool created_ = false;
  DWORD open_flags_ = 0;
  // Milliseconds from the times chunk; 0 leaves that time of the entry as it is.
  int64_t last_write_ = 0;
  int64_t creation_ = 0;
};

Common::Error Restorer::Run() {
  // With the flag a link at the name is opened itself; with this option set, a folder's open
  // follows it.
  open_flags_ = (request_.options & kRestoreKeepAttributes) ? 0 : FILE_FLAG_OPEN_REPARSE_POINT;
  if (Common::Error error = Attributes(); error.Failed()) return error;
  if (folder_) {
    // For a folder the working name is the target itself, so the cleanup below must leave folders
    // out.
    work_ = path_;
    Common::Error substitution;
    TokenSubstitutionExecutor guard(token_, substitution);
    if (substitution.Failed()) return substitution;
    if (!::CreateDirectoryW(path_.c_str(), nullptr)) {
      if (::GetLastError() != ERROR_ALREADY_EXISTS)
        return MakeFileError(LOCATION_HERE, "CreateDirectoryW", file_error::kRecovering);
      if (Common::Error error = CheckExistingFolder(); error.Failed()) return error;
    }
    // A folder made inside an encrypted one becomes encrypted too, and would pass that on to its
    // new files. It is decrypted when the saved one was not encrypted; a failure is ignored. The
    // second query excludes the invalid value, which has every bit set.
    if (!(attributes_ & FILE_ATTRIBUTE_ENCRYPTED) &&
        (::GetFileAttributesW(path_.c_str()) & FILE_ATTRIBUTE_ENCRYPTED) &&
        ::GetFileAttributesW(path_.c_str()) != INVALID_FILE_ATTRIBUTES)
      ::DecryptFileW(path_.c_str(), 0);
  }
  Common::Error result = Chunks();
  if (!result.Failed()) result = Finish();
  // work_ is not empty once a twin was made. It is deleted here by name, since the handle may have
  // been closed long before, for instance ahead of a raw import.
  if (result.Failed() && !folder_ && !work_.empty()) {
    // The original stays as it was; what was written goes.
    handle_.delete_on_close = false;
    handle_.Close();
    Common::Error ignored;
    TokenSubstitutionExecutor guard(token_, ignored);
    ::DeleteFileW(work_.c_str());
  }
  return result;
}

Common::Error Restorer::Attributes() {
  for (;;) {
    uint8_t kind = 0;
    std::unique_ptr<i_file> chunk(request_.source->NextChunk(kind));
    if (!chunk) {
      Common::Error error = request_.source->TakeError();
      if (error.Failed() && error.Code() != file_error::kEndOfFile) return error;
      // Nothing to restore is not a restore.
      return file_error::Make(LOCATION_HERE, file_error::kRecovering,
                  error.Failed() ? error : file_error::Make(LOCATION_HERE, file_error::kEndOfFile));
    }
    // Chunks that come before the attributes are dropped.
    if (kind != kChunkAttributes) continue;
    uint8_t bytes[4];
    if (Common::Error error = ReadSmallChunk(chunk.get(), bytes, 4, context_); error.Failed()) return error;
    // The reverse of the layout PerformBackup writes: 10 00 00 00 is 0x10, a folder.
    attributes_ = static_cast<DWORD>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24);
    folder_ = attributes_ & FILE_ATTRIBUTE_DIRECTORY;
    return Common::Error();
  }
}

// A folder's chunks go only to a folder: anything else at its name stays as
// it is. A link counts as a folder only when links are followed (option 4).
// Called under the token substitution.
Common::Error Restorer::CheckExistingFolder() {
  const DWORD existing = ::GetFileAttributesW(path_.c_str());
  if (existing == INVALID_FILE_ATTRIBUTES)
    return MakeFileError(LOCATION_HERE, "GetFileAttributesW", file_error::kRecovering);
  const bool follow_links = request_.options & kRestoreKeepAttributes;
  // A junction carries both bits, so it passes only when links are followed.
  if ((existing & FILE_ATTRIBUTE_DIRECTORY) && (follow_links || !(existing & FILE_ATTRIBUTE_REPARSE_POINT)))
    return Common::Error();
  ::SetLastError(ERROR_ALREADY_EXISTS);
  return MakeFileError(LOCATION_HERE, "CreateDirectoryW", file_error::kRecovering);
}

// Opens what the chunks are written to: the folder itself (which must still
// be one), or the file's temporary twin. The open's error on failure.
Common::Error Restorer::OpenEntry(DWORD access, DWORD flags, DWORD share) {
  if (folder_) {
    if (!handle_.init(path_.c_str(), access, OPEN_EXISTING, flags, share)) return handle_.TakeError();
    BY_HANDLE_FILE_INFORMATION info{};
    // Checked on the handle, because the entry at this name may have changed since Run looked at
    // it.
    if (::GetFileInformationByHandle(handle_.Get(), &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      return Common::Error();
    handle_.Close();
    ::SetLastError(ERROR_ALREADY_EXISTS);
    return MakeWin32PathError(LOCATION_HERE, "CreateFileW", path_.c_str(), file_error::kCreate,
                              file_error::Operation::kCreateFile);
  }
  // The twin is never reached through a link, whatever the options say:
  // once the restore put a link there, it is the link itself that is meant.
  flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  // The first call makes the twin. Later calls open the same name with CREATE_ALWAYS, which
  // empties it, so a new backup stream does not mix with an earlier one.
  const bool opened = work_.empty() ? CreateWorkFile(access, flags, share)
                                    : handle_.init(work_.c_str(), access, CREATE_ALWAYS, flags, share);
  return opened ? Common::Error() : handle_.TakeError();
}

// The temporary twin is made exclusively under a name nobody can guess, so a
// link or file planted beside the target is never opened; a clash takes a
// fresh name. Its name has a fixed length, so a target whose name is as long
// as the folder allows still gets one.
bool Restorer::CreateWorkFile(DWORD access, DWORD flags, DWORD share) {
  constexpr int kAttempts = 16;
  const size_t slash = path_.find_last_of(u"\\/");
  // The twin lies in the target's own folder, so Replace can move it by renaming within one
  // volume.
  const std::u16string folder = slash == std::u16string::npos ? std::u16string() : path_.substr(0, slash + 1);
  for (int attempt = 1;; ++attempt) {
    work_ = folder + Common::RandomFileName(kRestoreTwinPrefix);
    // init closes a handle that is still open, and that close must not delete anything now that
    // work_ holds a new name.
    handle_.delete_on_close = false;
    if (handle_.init(work_.c_str(), access, CREATE_NEW, flags, share)) return true;
    const DWORD error = handle_.LastError();
    if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt == kAttempts) {
      // Emptied so that Run does not delete an entry this object did not make. Sixteen clashes, or
      // one other error, end the search.
      work_.clear();
      return false;
    }
    // The clash is dropped, so that it does not remain stored after a later success.
    handle_.TakeError();
  }
}

Common::Error Restorer::OpenForContent() {
  // A handle left open by an earlier chunk is used as it stands, and its content is not cut off.
  if (handle_.IsOpen()) return Common::Error();
  if (Common::Error error = OpenEntry(GENERIC_READ | GENERIC_WRITE, open_flags_, 0); error.Failed())
    return context_.MakeStepError(LOCATION_HERE, error, kBackupHints);
  created_ = true;
  return Common::Error();
}

Common::Error Restorer::BackupStreamChunk(i_file* chunk) {
  bool process_security = !(request_.options & kRestoreNoSecurity);
  const DWORD flags = open_flags_ | FILE_FLAG_BACKUP_SEMANTICS;
  bool opened = false;
  Common::Error first;
  if (process_security) {
    // The first try asks for the rights that writing security needs. Its error is kept for the
    // question below, should only the plain open work.
    first = OpenEntry(kAccessWithSecurity, flags, FILE_SHARE_READ);
    opened = !first.Failed();
  }
  if (!opened) {
    if (Common::Error error = OpenEntry(GENERIC_READ | GENERIC_WRITE, flags, FILE_SHARE_READ); error.Failed()) {
      // The entry cannot be opened for writing, but it may hold the same data already. created_
      // stays false then, so Finish sets attributes and times on the original.
      if (EqualToBackupStream(chunk, path_.c_str(), token_)) return Common::Error();  // already there
      return context_.MakeStepError(LOCATION_HERE, error, kBackupHints);
    }
    if (process_security) {
      handle_.delete_on_close = !folder_;
      const int32_t answer = context_.AskForSecurityWriting(first);
      if (answer == kAnswerCancel) return file_error::Make(LOCATION_HERE, file_error::kCanceled, first);
      // Also the way without a callback: the data is restored and the security records are left
      // out.
      if (answer == kAnswerIgnore) process_security = false;
    }
  }
  created_ = true;
  // A folder is restored in place and never removed.
  handle_.delete_on_close = !folder_;
  // Must come before the data, so that it is stored in the right form from the first byte.
  if (Common::Error error = StartCompression(handle_.Get(), attributes_ & FILE_ATTRIBUTE_COMPRESSED); error.Failed())
    return error;
  if (Common::Error error = DoBackupWrite(work_.c_str(), handle_.Get(), chunk, context_, process_security);
      error.Failed())
    return error;
  handle_.delete_on_close = false;
  // A link put in place of the file: later steps reach it by its name.
  if (attributes_ & FILE_ATTRIBUTE_REPARSE_POINT) handle_.Close();
  return Common::Error();
}

Common::Error Restorer::Chunks() {
  for (;;) {
    uint8_t kind = 0;
    // The chunk is released at the end of each turn, before the source is asked for the next one.
    std::unique_ptr<i_file> chunk(request_.source->NextChunk(kind));
    if (!chunk) {
      Common::Error error = request_.source->TakeError();
      if (error.Failed() && error.Code() != file_error::kEndOfFile) return error;
      return Common::Error();
    }
    Common::Error error;
    switch (kind) {
      case kChunkBackupStream:
        error = BackupStreamChunk(chunk.get());
        break;
      case kChunkRawEncrypted: {
        // The raw import opens the file by its name: the twin is made first.
        if (!folder_ && work_.empty()) error = OpenForContent();
        if (error.Failed()) break;
        // The import opens the twin by name, which the exclusive handle from OpenForContent would
        // prevent.
        handle_.Close();
        EncryptedFileWriter writer(chunk.get(), &context_, token_);
        created_ = true;
        error = writer.WriteTo(folder_ ? path_.c_str() : work_.c_str(), folder_);
        break;
      }
      case kChunkPlainContent:
        error = OpenForContent();
        if (error.Failed()) break;
        handle_.delete_on_close = true;
        error = StartCompression(handle_.Get(), attributes_ & FILE_ATTRIBUTE_COMPRESSED);
        if (!error.Failed()) error = FillFileFrom(handle_.Get(), chunk.get(), context_);
        if (!error.Failed()) handle_.delete_on_close = false;
        break;
      case kChunkTimes: {
        // Both times stay 0, and SetTimes then leaves the entry alone.
        if (request_.options & kRestoreIgnoreTimes) break;
        uint8_t bytes[16];
        error = ReadSmallChunk(chunk.get(), bytes, 16, context_);
        if (error.Failed()) break;
        uint64_t times[2] = {0, 0};
        for (int t = 0; t < 2; ++t)
          for (int i = 0; i < 8; ++i) times[t] |= static_cast<uint64_t>(bytes[t * 8 + i]) << (8 * i);
        last_write_ = static_cast<int64_t>(times[0]);
        creation_ = static_cast<int64_t>(times[1]);
        break;
      }
      // Nothing is read from these kinds. They only make sure that a file exists, so an empty twin
      // is there for Finish to move.
      case 6:
      case 7:
        if (!folder_) error = OpenForContent();
        break;
      default:
        break;
    }
    if (error.Failed()) return error;
  }
}

Common::Error Restorer::SetTimes(const char16_t* path) {
  // No times chunk was used, or it held zeros: nothing to set.
  if (last_write_ == 0 && creation_ == 0) return Common::Error();
  const FILETIME last_write = FileTimeOfMilliseconds(last_write_);
  const FILETIME creation = FileTimeOfMilliseconds(creation_);
  // The handle from the content chunks is used when it is still open. Otherwise the entry is
  // opened for its attributes alone, with backup semantics because a folder needs them, and a link
  // is opened itself.
  if (!handle_.IsOpen() &&
      !handle_.init(path, FILE_WRITE_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, 0)) {
    Common::Error open_error = handle_.TakeError();
    FileHandle reader(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                      FILE_SHARE_READ, token_);
    if (!reader.IsOpen()) return context_.MakeStepError(LOCATION_HERE, reader.TakeError(), kBackupHints);
    FILETIME now_creation{}, now_write{};
    // If the entry cannot be changed, matching times are enough. They are compared in
    // milliseconds, since the chunk does not keep the finer 100 ns steps of a FILETIME.
    if (::GetFileTime(reader.Get(), &now_creation, nullptr, &now_write) &&
        ((creation_ == 0 || FileTimeToMilliseconds(now_creation) == creation_) &&
         (last_write_ == 0 || FileTimeToMilliseconds(now_write) == last_write_)))
      return Common::Error();
    // Times that cannot be set do not make a folder's restore fail.
    if (folder_) return Common::Error();
    return context_.MakeStepError(LOCATION_HERE, MakeFileError(LOCATION_HERE, "GetFileTime", file_error::kRecovering),
                                  kBackupHints);
  }
  // A null pointer leaves that time unchanged; the last access time is not restored.
  if (!::SetFileTime(handle_.Get(), creation_ ? &creation : nullptr, nullptr, last_write_ ? &last_write : nullptr))
    return context_.MakeStepError(LOCATION_HERE, MakeFileError(LOCATION_HERE, "SetFileTime", file_error::kRecovering),
                                  kBackupHints);
  return Common::Error();
}

Common::Error Restorer::Replace() {
  Common::Error substitution;
  TokenSubstitutionExecutor guard(token_, substitution);
  if (substitution.Failed()) return substitution;
  // A read-only original gives way only to its complete replacement.
  const DWORD existing = ::GetFileAttributesW(path_.c_str());
  // MoveFileExW does not replace a read-only file, so the attribute is taken off first and put
  // back if the move fails.
  const bool read_only = existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_READONLY) &&
                         !(existing & FILE_ATTRIBUTE_DIRECTORY);
  if (read_only && !::SetFileAttributesW(path_.c_str(), existing & ~FILE_ATTRIBUTE_READONLY))
    return MakeFileError(LOCATION_HERE, "SetFileAttributesW", file_error::kRecovering);
  if (!::MoveFileExW(work_.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    Common::Error error = MakeFileError(LOCATION_HERE, "MoveFileExW", file_error::kRecovering);
    if (read_only) ::SetFileAttributesW(path_.c_str(), existing);
    return error;
  }
  return Common::Error();
}

Common::Error Restorer::Finish() {
  // A file no chunk had to write (its stream was already there) is finished
  // in place.
  const std::u16string& target = folder_ || !created_ ? path_ : work_;
  if (!(request_.options & kRestoreKeepAttributes) && !(attributes_ & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // A Linux link has no attributes of its own: setting them would reach
    // its target. The entry itself decides, whatever the attributes chunk
    // said (a stream may have put a link there).
    Common::Error substitution;
    TokenSubstitutionExecutor guard(token_, substitution);
    if (substitution.Failed()) return substitution;
    const DWORD now = ::GetFileAttributesW(target.c_str());
    const bool link = now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_REPARSE_POINT);
    // A failure here matters for a file but is passed over for a folder.
    if (!link && !::SetFileAttributesW(target.c_str(), attributes_) && !folder_)
      return MakeFileError(LOCATION_HERE, "SetFileAttributesW", file_error::kAccessDenied);
  }
  if (Common::Error error = SetTimes(target.c_str()); error.Failed()) return error;
  // The twin must be closed before the move, since its handle does not share deletion and would
  // block the rename.
  handle_.Close();
  if (!folder_ && created_) return Replace();
  return Common::Error();
}

}  // namespace

bool EqualToBackupStream(i_file* chunk, const char16_t* path, SubstToken::TokenHolder token) {
  FileHandle handle(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                    FILE_SHARE_READ, token);
  if (!handle.IsOpen()) return false;
  BackupStreamsComparator comparator(chunk);
  // With no callback nothing can cancel the read, so a kCanceled in the result comes from the
  // comparator.
  BackupContext context(nullptr, path, true);
  Common::Error result = DoBackupRead(handle.Get(), &comparator, context, true);
  if (IsRealFailure(result)) return false;
  // Equal only when the chunk ends where the file's stream did.
  if (comparator.equal) return comparator.ChunkEnded();
  // With more than one write the first block was equal and the difference lies further on, where a
  // pass without security would not help.
  if (comparator.writes != 1) return false;
  // Only the first block differed: perhaps only in its security.
  comparator.Restart();
  handle.Close();
  // A fresh handle starts the stream from its beginning. This pass leaves out the security
  // records, so a chunk saved with kBackupNoSecurity can still match.
  handle.init(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
              FILE_SHARE_READ);
  if (!handle.IsOpen()) return false;
  result = DoBackupRead(handle.Get(), &comparator, context, false);
  if (IsRealFailure(result)) return false;
  return comparator.equal && comparator.ChunkEnded();
}

Common::Error RestoreFile(const std::u16string& path, const winnt_restore_request& request,
                          SubstToken::TokenHolder token) {
  // Results are ignored: without these privileges BackupStreamChunk can still open the entry
  // plainly and ask what to do about security.
  EnablePrivilege("SeRestorePrivilege");
  EnablePrivilege("SeSecurityPrivilege");
  WarmUpRawEncryption();
  if (!request.source) return file_error::Make(LOCATION_HERE, file_error::kInvalidUsage);
  Restorer restorer(path, request, std::move(token));
  return restorer.Run();
}
