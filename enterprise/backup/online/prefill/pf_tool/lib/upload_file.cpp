#include "enterprise/backup/online/prefill/pf_tool/lib/upload_file.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/large_buffer.h"
#include "core/common/sync.h"
#include "core/common/text.h"
#include "core/common/thread_pool.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/progress_output.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/retriable_file.h"

namespace Backup::Online {
namespace {

struct CopyBuffer {
  Common::LargeBuffer data;
  uint64_t count = 0;
  // The reader failed while filling this buffer: it ends the data.
  bool read_failed = false;
  Common::Event free{false, true};
  Common::Event filled{false, false};
  CopyBuffer* next = nullptr;
};

struct CopyJob {
  ri_file* source = nullptr;
  ro_file* target = nullptr;
  uint64_t buffer_size = 0;
  CopyBuffer buffers[2];
  Common::Error reader_error;
  Common::Error writer_error;
  uint64_t total = 0;
  // Set when the writer stops on an error, or when the writer never started:
  // the reader then stops at its next buffer.
  std::atomic<bool> writer_stopped{false};

  // Wakes a reader that waits for a buffer the writer will not free.
  void StopReader() {
    writer_stopped = true;
    for (CopyBuffer& buffer : buffers) buffer.free.Set();
  }
};

Common::Error UnexpectedFailure(int32_t code) { return file_error::Make(LOCATION_HERE, code); }

// The copy threads run TLS (the writer sends on the stream): OpenSSL's
// per-thread state of a pool thread would outlive the library's clean-up at
// exit, so it goes when the copy ends.
struct ReleaseTlsStateOnExit {
  ~ReleaseTlsStateOnExit() { OPENSSL_thread_stop(); }
};

uint32_t RunReader(void* argument) {
  ReleaseTlsStateOnExit release;
  CopyJob& job = *static_cast<CopyJob*>(argument);
  CopyBuffer* buffer = &job.buffers[0];
  for (;;) {
    buffer->free.Wait();
    if (job.writer_stopped) return 0;
    buffer->count = 0;
    Common::Error error;
    try {
      job.source->Read(buffer->data.Data(), job.buffer_size, buffer->count);
      error = job.source->TakeError();
    } catch (const Common::Error& thrown) {
      error = thrown;
    } catch (...) {
      error = UnexpectedFailure(file_error::kRead);
    }
    if (error.Failed()) {
      job.reader_error = error;
      buffer->read_failed = true;
      buffer->filled.Set();
      return 0;
    }
    const bool end = buffer->count == 0;
    buffer->filled.Set();
    if (end) return 0;
    buffer = buffer->next;
  }
}

uint32_t RunWriter(void* argument) {
  ReleaseTlsStateOnExit release;
  CopyJob& job = *static_cast<CopyJob*>(argument);
  CopyBuffer* buffer = &job.buffers[0];
  try {
    for (;;) {
      buffer->filled.Wait();
      const bool last = buffer->count == 0 || buffer->read_failed;
      if (buffer->count != 0) {
        job.target->Write(buffer->data.Data(), buffer->count);
        job.total += buffer->count;
        buffer->free.Set();
        Common::Error error = job.target->TakeError();
        if (error.Failed()) {
          job.writer_error = error;
          job.StopReader();
          return 0;
        }
      }
      if (last) {
        job.target->Flush();
        job.writer_error = job.target->TakeError();
        return 0;
      }
      buffer = buffer->next;
    }
  } catch (const Common::Error& thrown) {
    job.writer_error = thrown;
  } catch (...) {
    job.writer_error = UnexpectedFailure(file_error::kWrite);
  }
  job.StopReader();
  return 0;
}

// A read-back cut by a network fault is sent again from its first byte not
// yet received, as writes are resent; this many failures in a row that
// bring no byte end it.
constexpr int kReadBackTries = 5;

// Reads up to length bytes of target from offset into data, keeping what
// each try brought. Answers the bytes read: fewer only at the file's end.
uint64_t ReadBack(ri_file& target, uint64_t offset, uint8_t* data, uint64_t length,
                  const std::u16string& target_path) {
  uint64_t got = 0;
  int failures = 0;
  ProtocolViolationRow violations;
  target.Seek(offset);
  target.TakeError().ThrowIfFailed();
  while (got < length) {
    uint64_t count = 0;
    target.Read(data + got, length - got, count);
    const Common::Error error = target.TakeError();
    got += std::min(count, length - got);
    // A try that brought bytes counts as one that succeeded, as for any read.
    if (count > 0) violations.Ends(Common::Error());
    if (violations.Ends(error)) {
      throw RepeatedViolationError(error,
                                   u"sending " + Common::QuotedName(target_path) + u" from byte " +
                                       Common::Utf8StringToWide(std::to_string(offset + got)),
                                   u"the file cannot be compared with the backup");
    }
    if (!error.Failed()) {
      if (count == 0) break;
      failures = 0;
      continue;
    }
    failures = count != 0 ? 0 : failures + 1;
    if (!IsRetriableError(error) || ReconnectionCanceled() || failures >= kReadBackTries) throw error;
    target.Seek(offset + got);
    target.TakeError().ThrowIfFailed();
  }
  return got;
}

// Whether target holds the source's bytes in [offset, end), compared in
// windows; a target that reads short of end (its size, given by the
// service, is size) throws a kErrorOperatorText error naming target_path.
bool SameBytes(ri_file& source, ri_file& target, uint64_t offset, uint64_t end, uint64_t size,
               const std::u16string& target_path) {
  std::vector<uint8_t> source_bytes;
  std::vector<uint8_t> target_bytes;
  while (offset < end) {
    const uint64_t length = std::min(end - offset, kResumeCompareWindow);
    source_bytes.resize(length);
    source.Seek(offset);
    source.TakeError().ThrowIfFailed();
    source.Read(source_bytes.data(), length);
    source.TakeError().ThrowIfFailed();
    target_bytes.resize(length);
    const uint64_t got = ReadBack(target, offset, target_bytes.data(), length, target_path);
    if (got != length) {
      // The size came from the service: its data says otherwise.
      throw Common::MakeErrorW(LOCATION_HERE, kErrorOperatorText,
                               u"The service gives " + Common::QuotedName(target_path) + u" a size of " +
                                   Common::Utf8StringToWide(std::to_string(size)) +
                                   u" bytes, but it holds no data at byte " +
                                   Common::Utf8StringToWide(std::to_string(offset + got)) +
                                   u", so the file cannot be taken as this backup's.");
    }
    if (source_bytes != target_bytes) return false;
    offset += length;
  }
  return true;
}

}  // namespace

bool HoldsSourceBytes(ri_file& source, ri_file& target, uint64_t size, const std::u16string& target_path,
                      uint64_t known) {
  // A file shorter than what the service confirmed is not the file the
  // record speaks of.
  if (known > size) known = 0;
  const uint64_t n = std::min(size, kResumeCompareWindow);
  // The start always; then every byte the record does not vouch for, or,
  // where it vouches for all but the last window, that window.
  const uint64_t rest = std::max(n, std::min(known, size - n));
  return SameBytes(source, target, 0, n, size, target_path) &&
         SameBytes(source, target, rest, size, size, target_path);
}

bool HoldsSourceBytesFrom(ri_file& source, ri_file& target, uint64_t from, uint64_t size,
                          const std::u16string& target_path) {
  return SameBytes(source, target, std::min(from, size), size, size, target_path);
}

int64_t UploadFile(ri_file& source, ro_file& target, const std::u16string& name, Interaction& interaction,
                   uint64_t buffer_size) {
  interaction.Message(FormatUserMessage(texts::kUploadingFile, {MessageArg::Name(name), MessageArg::Time()}));
  const uint64_t total_size = source.Size();
  std::unique_ptr<ro_file> progress = NewWritingProgressOutput(target, name, total_size, interaction);

  auto job = std::make_unique<CopyJob>();
  job->source = &source;
  job->target = progress.get();
  job->buffer_size = std::max<uint64_t>(buffer_size, 1);
  for (CopyBuffer& buffer : job->buffers) {
    buffer.data = Common::LargeBuffer(job->buffer_size);
    if (!buffer.data.Data()) throw file_error::Make(LOCATION_HERE, file_error::kNoMemory);
  }
  job->buffers[0].next = &job->buffers[1];
  job->buffers[1].next = &job->buffers[0];

  std::unique_ptr<Common::ThreadAccessor> reader =
      Common::ThreadPool::CreateThread(&RunReader, job.get(), Common::kPriorityNormal);
  std::unique_ptr<Common::ThreadAccessor> writer;
  try {
    writer = Common::ThreadPool::CreateThread(&RunWriter, job.get(), Common::kPriorityNormal);
  } catch (...) {
    job->StopReader();
    reader->Join();
    throw;
  }
  reader->Join();
  writer->Join();
  reader.reset();
  writer.reset();

  job->reader_error.ThrowIfFailed();
  job->writer_error.ThrowIfFailed();

  interaction.Message(std::u16string());
  interaction.Message(FormatUserMessage(texts::kFileUploaded, {MessageArg::Name(name)}));
  interaction.Message(FormatUserMessage(
      texts::kTransmitted, {MessageArg::Number(static_cast<int64_t>(job->total)), MessageArg::Time()}));
  return static_cast<int64_t>(job->total);
}

bool IsAlreadyUploaded(ri_file& source, rio_dir& remote_root, const std::u16string& target_path, uint64_t known) {
  std::unique_ptr<ro_file> target(remote_root.OpenO(target_path.c_str(), false));
  const Common::Error error = remote_root.TakeError();
  if (error.Failed() || !target) return false;
  const uint64_t target_size = target->Size();
  if (target->TakeError().Failed()) return false;
  const uint64_t source_size = source.Size();
  if (source.TakeError().Failed()) return false;
  if (target_size != source_size) return false;
  // A file of the right size may be another backup's of the same names. The
  // storage's files open for writing read too; one that cannot be read is
  // not shown to be the source's.
  ri_file* bytes = dynamic_cast<ri_file*>(target.get());
  if (!bytes) return false;
  const uint64_t position = source.SeekRel(0);
  const bool same = HoldsSourceBytes(source, *bytes, target_size, target_path, known);
  source.Seek(position);
  source.TakeError().ThrowIfFailed();
  return same;
}

void ReportAlreadyUploaded(const std::u16string& target_path, uint64_t size, Interaction& interaction) {
  interaction.Message(
      FormatUserMessage(texts::kAlreadyUploaded, {MessageArg::Name(target_path), MessageArg::Time()}));
  interaction.Progress(target_path, static_cast<int64_t>(size), static_cast<int64_t>(size));
  interaction.Message(std::string("\n"));
}

void ValidateTargetFile(ri_file& source, rio_file& target, const std::u16string& target_path,
                        Interaction& interaction, uint64_t known) {
  const uint64_t t = target.Size();
  target.TakeError().ThrowIfFailed();
  if (t == 0) {
    interaction.Message(
        FormatUserMessage(texts::kStartFromBeginning, {MessageArg::Name(target_path), MessageArg::Time()}));
    return;
  }
  // Longer than the source (a broken stream's bytes landed late, say): not
  // the source's bytes, and no comparison reads past the source's end.
  const uint64_t source_size = source.Size();
  source.TakeError().ThrowIfFailed();
  if (t > source_size || !HoldsSourceBytes(source, target, t, target_path, known)) {
    interaction.Message(
        FormatUserMessage(texts::kInconsistent, {MessageArg::Name(target_path), MessageArg::Time()}));
    Common::Error error = file_error::Make(LOCATION_HERE, file_error::kAlreadyExists);
    error.SetReason(Common::MakeErrorW(
        LOCATION_HERE, kErrorOperatorText,
        u"The service already holds " + Common::QuotedName(target_path) + u" (" +
            Common::Utf8StringToWide(std::to_string(t)) +
            u" bytes) with bytes other than this backup's, and no record of this machine shows this tool began "
            u"that file for this backup, so this backup cannot be uploaded: remove the file from the box and "
            u"run the upload again."));
    throw error;
  }
  source.Seek(t);
  source.TakeError().ThrowIfFailed();
  target.SeekEnd(0);
  target.TakeError().ThrowIfFailed();
  interaction.Message(FormatUserMessage(texts::kAppendFrom, {MessageArg::Name(target_path),
                                                             MessageArg::Number(static_cast<int64_t>(t)),
                                                             MessageArg::Time()}));
}

}  // namespace Backup::Online
