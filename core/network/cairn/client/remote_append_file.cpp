/*
 * Keeps an upload going across broken streams. With a buffer limit set, Write puts data in the
 * buffer and then on the stream; CommitStream finishes the stream, after which the bytes it
 * carried count as confirmed and leave the buffer. A failed send or commit drops the stream, and
 * the next Write or Flush reopens it through TrySyncWithServer, which lines the buffer up with the
 * service's offset and resends. Errors that are fatal or exceed the retries go to FailOutput,
 * which makes them final. RIOFile puts this engine behind the file interface and turns its
 * exceptions into a stored error.
 */
#include "core/network/cairn/client/remote_append_file.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>

#include "core/common/debug_trace.h"
#include "core/common/location.h"
#include "core/common/text.h"
#include "core/network/cairn/client/errors.h"
#include "core/network/cairn/client/server_error.h"

namespace Cairn::File {

namespace Fes = FesClient;

namespace {

// Monotonic milliseconds: only differences are used.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Numbers in the swap blob are little-endian on every host: 0x1234 becomes 34 12 00 00. GetU64 and
// GetText read the same order back.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutText(std::vector<uint8_t>& out, const std::string& text) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

uint64_t GetU64(InputStreamFromBlob& in) {
  uint8_t b[8];
  in.Read(b, sizeof b);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
  return v;
}

std::string GetText(InputStreamFromBlob& in) {
  uint8_t b[4];
  in.Read(b, sizeof b);
  const uint32_t length = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                          static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  // Never allocate more than the blob holds.
  std::string text(std::min<size_t>(length, in.Left()), '\0');
  // Asks for the full claimed length although text may be shorter. Read copies no more than
  // Left(), the size text was given, and then throws: a claim of 1000 bytes with 10 left fills 10
  // and fails.
  in.Read(text.data(), length);
  return text;
}

std::u16string Number(uint64_t value) { return Common::Utf8StringToWide(std::to_string(value)); }

// A write failure whose reason names the start offset the service answered
// and what the file's own state says it must be: no resend can mend that.
Common::Error OffsetContradiction(Common::ErrorLocation location, const std::string& suffix, const std::string& name,
                                  uint64_t answered, const std::u16string& instead) {
  return file_error::Make(location, file_error::kWrite,
                          Common::MakeErrorW(location, kErrorServiceContradiction,
                                             u"The service answered that " + Common::QuotedName(suffix.empty() ? name : suffix + "/" + name) +
                                                 u" holds " + Number(answered) + u" bytes, " + instead +
                                                 u", so the upload of the file cannot go on."));
}

}  // namespace

// The sum of confirmed and the cap is a file offset. With confirmed 100000 and limit 1000000, the
// end 1100000 is rounded down to 4 * 245760 = 983040, so the cap is 883040.
uint64_t AppendBufferCap(uint64_t confirmed, uint64_t limit, uint64_t buffered, bool periodPassed) {
  uint64_t cap = limit;
  // A smaller limit is used as it is: with confirmed 0 and a limit of 100000, rounding down would
  // give a cap of 0 and Write could never buffer a byte.
  if (limit >= 2 * kAppendAlignment) cap = (confirmed + limit) / kAppendAlignment * kAppendAlignment - confirmed;
  if (periodPassed) {
    const uint64_t end = confirmed + buffered;
    cap = std::min(cap, buffered + (end / kAppendAlignment + 1) * kAppendAlignment - end);
  }
  return cap;
}

ReadAppendFile::ReadAppendFile(std::shared_ptr<RequestManager> requestManager,
                               std::shared_ptr<LockStorage> lockStorage, const Settings& settings,
                               const std::string& name, const std::string& suffix, bool create)
    : FileBase(requestManager, lockStorage, settings, name, suffix, create),
      ReadOnlyFile(requestManager, lockStorage, settings, name, suffix, create),
      createMode_(create),
      timer_(requestManager->GetTaskManager()) {
  // A file to be created starts at size 0, whatever the service holds under its name. An existing
  // one takes its present size as confirmed, so the buffer only ever covers what is written from
  // here on.
  confirmed_ = create ? 0 : GetSize();
  if (create) SetKnownSize(0);
  lastCommitMs_ = NowMs();
}

// The timer's callback holds a bare this, so it is stopped before the members it uses go away.
ReadAppendFile::~ReadAppendFile() { timer_.Stop(); }

// The stored error is final: Write and FlushLocked throw it again on entry, and PeriodicFlush
// stops on it.
void ReadAppendFile::FailOutput(Common::Error error) {
  output_.reset();
  outputError_ = error;
  throw error;
}

void ReadAppendFile::ArmFlushTimer(uint32_t generation, int64_t delayMs) {
  timer_.Schedule([this, generation] { PeriodicFlush(generation); }, delayMs);
}

// On return, count tells how many bytes were taken over, not how many are confirmed; the send of
// the last piece may even have failed and be left to the next call. After a throw it covers the
// pieces before the failing one.
void ReadAppendFile::Write(const void* data, uint64_t length, uint64_t& count) {
  count = 0;
  std::lock_guard<std::recursive_mutex> g(lock_);
  outputError_.ThrowIfFailed();
  retryCount_ = 0;
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    // False means the new stream broke during the resend. The loop still ends, because
    // UpdateOutputStatus throws once the retries run out.
    if (!TrySyncWithServer()) continue;
    const uint64_t l0 = settings_.appendBufferLimit;
    if (l0 == 0) {
      // Without a buffer nothing could be sent again, so UpdateOutputStatus allows no retry at
      // limit 0 and a failed send throws from here.
      SendAndGrow(p, length);
      count += length;
      return;
    }
    const uint64_t b = buffer_.Size();
    const uint64_t limit = AppendBufferCap(confirmed_, l0, b, lastCommitMs_ + settings_.flushPeriodMs < NowMs());
    const uint64_t n = limit > b ? std::min(length, limit - b) : 0;
    if (n == 0) {
      // The buffer is at its cap. A successful commit empties it and closes the stream; the next
      // pass opens a new one and takes the cap from the new confirmed offset.
      FlushOnce();
      continue;
    }
    // Must come before the send: if that breaks, its result is ignored here and the next
    // TrySyncWithServer resends these bytes from the buffer.
    buffer_.Append(p, n);
    SendAndGrow(p, n);
    length -= n;
    count += n;
    p += n;
  }
}

Common::Error ReadAppendFile::SendAndGrow(const void* data, uint64_t length) {
  // The size grows before the send, so that after a break OpenAndResend counts these bytes among
  // those still owed to the service.
  AddSize(length);
  return SendToStream(data, length);
}

Common::Error ReadAppendFile::SendToStream(const void* data, uint64_t length) {
  if (length == 0) return Common::Error();
  lastSendMs_ = NowMs();
  try {
    output_->Write(data, length);
  } catch (const Common::Error& e) {
    DropBrokenStream();
    return UpdateOutputStatus(e);
  }
  return Common::Error();
}

// Decides what a failure means: a retryable one is returned to the caller, which tries again, and
// a fatal one or one past the budget is thrown. With maxRetries 3, three failures return and the
// fourth throws.
Common::Error ReadAppendFile::UpdateOutputStatus(const Common::Error& error) {
  if (!error.Failed()) return error;
  const uint32_t max = settings_.appendBufferLimit != 0 ? settings_.maxRetries : 0;
  const bool fatal = IsFatalError(error);
  if (fatal || ++retryCount_ > max) {
    Common::DebugTrace(LOCATION_HERE, "%s '%s'", fatal ? "Output failed with fatal error" : "Reattempts count exceeded, error",
                       Common::ErrorToText(error).c_str());
    FailOutput(error);
  }
  Common::DebugTrace(LOCATION_HERE, "Retrying output stream error '%s'", Common::ErrorToText(error).c_str());
  return error;
}

// Loops because OpenAndResend can succeed and still leave no stream: committing an aligned piece
// closes the one it opened. A long buffer therefore takes several rounds.
bool ReadAppendFile::TrySyncWithServer() {
  while (!output_) {
    if (!OpenAndResend()) return false;
  }
  return true;
}

// Example: confirmed is 300000, 200000 bytes are buffered and the service answers 350000. The
// first 50000 are dropped and 150000 are left; the next aligned offset, 491520, is 141520 away.
// That piece is sent and committed, and the next call opens a stream for the last 8480.
bool ReadAppendFile::OpenAndResend() {
  uint64_t start = 0;
  std::shared_ptr<SampledOutputStream> stream;
  Common::Error e;
  try {
    const uint64_t lockId = GetLockId();
    if (createMode_) {
      e = Execute(Fes::MakeReplaceFileRequest(
          name_, suffix_, lockId, [&stream](const Fes::ReplaceFileRequest::ReplaceFileReply& r) { stream = r.output; },
          settings_.sampleTimeoutMs));
    } else {
      e = Execute(Fes::MakeAppendFileRequest(
          name_, suffix_, lockId,
          [&](const Fes::AppendFileRequest::AppendFileReply& r) {
            start = r.startOffset;
            stream = r.output;
          },
          settings_.sampleTimeoutMs));
    }
  } catch (const Common::Error& thrown) {
    e = thrown;
  }
  if (e.Failed()) FailOutput(e);
  if (!stream) FailOutput(file_error::Make(LOCATION_HERE, file_error::kWrite));
  output_ = std::move(stream);
  // With a new number, a timer still pending for an earlier stream finds a mismatch and does
  // nothing.
  ++generation_;
  ArmFlushTimer(generation_, settings_.flushPeriodMs);

  const uint64_t logical = GetSize();
  const uint64_t b = buffer_.Size();
  if (logical < start) {
    Common::DebugTrace(LOCATION_HERE, "Size of '%s' (%llu) is greater than current append position (%llu)",
                       name_.c_str(), static_cast<unsigned long long>(start), static_cast<unsigned long long>(logical));
    FailOutput(OffsetContradiction(LOCATION_HERE, suffix_, name_, start,
                                   u"more than the " + Number(logical) + u" bytes written to it"));
  }
  if (start < confirmed_) {
    Common::DebugTrace(LOCATION_HERE, "Size of '%s' (%llu) is less than flush offset (%llu)", name_.c_str(),
                       static_cast<unsigned long long>(start), static_cast<unsigned long long>(confirmed_));
    FailOutput(OffsetContradiction(LOCATION_HERE, suffix_, name_, start,
                                   u"fewer than the " + Number(confirmed_) + u" bytes it had already confirmed"));
  }
  if (confirmed_ + b < start) {
    Common::DebugTrace(LOCATION_HERE, "Size of '%s' (%llu) is more than flush offset (%llu) plus output buffer size (%llu)",
                       name_.c_str(), static_cast<unsigned long long>(start), static_cast<unsigned long long>(confirmed_),
                       static_cast<unsigned long long>(b));
    FailOutput(OffsetContradiction(LOCATION_HERE, suffix_, name_, start,
                                   u"more than the " + Number(confirmed_ + b) + u" bytes sent to it"));
  }
  // The checks above put start between confirmed_ and confirmed_ + b, so the subtraction cannot
  // wrap and DropFront stays within the buffer.
  buffer_.DropFront(start - confirmed_);
  confirmed_ = start;
  if (buffer_.Size() < logical - start) {
    Common::DebugTrace(LOCATION_HERE,
                       "Unable to sync with server for file '%s': size on server is %llu, append position is %llu, "
                       "buffer size is %llu",
                       name_.c_str(), static_cast<unsigned long long>(start), static_cast<unsigned long long>(logical),
                       static_cast<unsigned long long>(buffer_.Size()));
    FailOutput(file_error::Make(LOCATION_HERE, file_error::kWrite));
  }
  // A resend that reaches past the next aligned offset of the file is
  // committed there, piece by piece: over a link that breaks every few
  // hundred KiB the resent data is then confirmed, not lost with the next
  // break again (and a ReplaceFile after a break would drop it all).
  const uint64_t left = logical - start;
  const uint64_t piece = (start / kAppendAlignment + 1) * kAppendAlignment - start;
  // A rest that ends at or before the aligned offset, or a rest of 0, needs no commit here: the
  // stream stays open for the next Write.
  if (left <= piece) return !SendBuffered(left).Failed();
  if (SendBuffered(piece).Failed()) return false;
  return !UpdateOutputStatus(CommitStream(piece)).Failed();
}

// Sends the first length bytes of the buffer, block by block.
Common::Error ReadAppendFile::SendBuffered(uint64_t length) {
  for (uint64_t from = 0; from < length;) {
    const AppendBuffer::Piece piece = buffer_.PieceAt(from, length - from);
    if (piece.length == 0) break;
    const Common::Error e = SendToStream(piece.data, piece.length);
    if (e.Failed()) return e;
    from += piece.length;
  }
  return Common::Error();
}

// Finishing the stream is what confirms data, so confirmed_, createMode_ and the buffer change
// only after Finish and the requests behind it have succeeded. After a throw they are as before,
// and the next stream can send everything again.
Common::Error ReadAppendFile::CommitStream(std::optional<uint64_t> carried) {
  try {
    // Without a stream, buffered data has not reached the service: it must
    // be sent again before anything counts as confirmed.
    if (output_ || (createMode_ && buffer_.Empty() && !carried)) {
      if (output_) {
        std::shared_ptr<SampledOutputStream> stream = std::move(output_);
        output_.reset();
        stream->Finish();
      }
      const uint64_t s = carried ? confirmed_ + *carried : GetSize();
      if (s == 0 && createMode_) {
        uint64_t lockId = 0;
        LockLevel level = LOCK_NONE;
        GetLockIdAndLevel(lockId, level);
        Execute(Fes::MakeExtendedOpenCreateRequest(name_, suffix_, CREATE | TRUNCATE, lockId, level,
                                                   [](const Fes::ExtendedOpenCreateRequest::ExtendedOpenCreateReply&) {}))
            .ThrowIfFailed();
      }
      if (createMode_ && GetLockId() != 0) {
        uint64_t id = 0;
        SetLockLevel(LOCK_NORMAL, id);
      }
      createMode_ = false;
      if (carried) {
        buffer_.DropFront(*carried);
        // Confirmed progress: the breaks before it are over.
        if (*carried > 0) retryCount_ = 0;
      } else {
        buffer_.Clear();
      }
      confirmed_ = s;
    }
  } catch (const Common::Error& e) {
    DropBrokenStream();
    return e;
  }
  // Also reached when buffered data had no stream to commit. A caller that needs everything
  // confirmed must check the buffer and output_ too, as FlushLocked does.
  lastCommitMs_ = NowMs();
  return Common::Error();
}

void ReadAppendFile::DropBrokenStream() {
  output_.reset();
  // Appends land at the file's end: a broken stream can touch nothing the
  // service confirmed before it.
  if (!brokenFrom_) brokenFrom_ = confirmed_;
}

std::optional<uint64_t> ReadAppendFile::BrokenFrom() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return brokenFrom_;
}

void ReadAppendFile::FlushLocked() {
  outputError_.ThrowIfFailed();
  retryCount_ = 0;
  // A pass that finds data without a stream, or whose commit fails, reopens and resends, so that
  // the next pass has a stream to finish. The loop ends with an empty buffer and no stream, or by
  // a throw when the retries run out.
  for (;;) {
    const Common::Error e = FlushOnce();
    if (!e.Failed() && buffer_.Empty() && !output_) break;
    TrySyncWithServer();
  }
  ApplySparse();
}

void ReadAppendFile::Flush() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  FlushLocked();
}

void ReadAppendFile::FlushAndLock(LockLevel level) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  FlushLocked();
  uint64_t id = 0;
  SetLockLevel(level, id);
}

void ReadAppendFile::PeriodicFlush(uint32_t generation) {
  // Does not wait, since a Write or Flush may hold the lock through long network calls. The timer
  // is armed again with the number it came with, because generation_ may be read only under the
  // lock.
  std::unique_lock<std::recursive_mutex> g(lock_, std::try_to_lock);
  if (!g.owns_lock()) {
    ArmFlushTimer(generation, settings_.flushPeriodMs);
    return;
  }
  if (outputError_.Failed() || !output_ || generation != generation_) return;
  const int64_t now = NowMs();
  // Commits only after a full period without a send: with a period of 5000 ms and the last send
  // 3000 ms ago, the timer is armed again for 2000 ms.
  if (lastSendMs_ + settings_.flushPeriodMs <= now) {
    Common::DebugTrace(LOCATION_HERE, "Doing Periodic flush");
    // The result is not needed: a failed commit has dropped the stream and kept the buffer, and
    // the next Write or Flush resends it with its own retries.
    CommitStream();
  } else {
    ArmFlushTimer(generation_, settings_.flushPeriodMs - (now - lastSendMs_));
  }
}

// The first n - k bytes come from the service and the last k, those past confirmed_, from the
// buffer. With confirmed 1000, size 1500, offset 800 and length 600, n is 600 and k is 400, so the
// service is asked for 200.
void ReadAppendFile::Read(void* buffer, uint64_t offset, uint64_t length, uint64_t& count, bool useWindow) {
  count = 0;
  if (length == 0) return;
  uint64_t n = 0, k = 0;
  bool ask = false;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const uint64_t s = GetSize();
    // At or past the size of a file nothing is being written to, the
    // service is asked: bytes it still holds there show that the size it
    // gave was short.
    if (offset >= s && (output_ || confirmed_ != s || !sparse_.empty())) return;
    ask = offset >= s;
    if (!ask) {
      n = std::min(length, s - offset);
      if (confirmed_ < offset + n) {
        k = std::min(offset + n - confirmed_, n);
        const uint64_t from = offset + n - confirmed_ - k;
        // Copied first and under the lock, since a commit between the two parts would empty the
        // buffer. The service part is read without the lock and does not hold up writers.
        if (!buffer_.CopyOut(from, static_cast<uint8_t*>(buffer) + (n - k), k))
          throw file_error::Make(LOCATION_HERE, file_error::kRead);
      }
    }
  }
  if (ask) return ReadOnlyFile::Read(buffer, offset, length, count, false);
  if (n - k > 0) ReadOnlyFile::Read(buffer, offset, n - k, count, useWindow);
  // After a short read from the service the buffered tail would lie behind a gap, so it is not
  // counted.
  if (count == n - k) count += k;
}

// Collects flat begin, end pairs in rising order for the next flush. [0, 10) followed by [10, 20)
// becomes the one pair 0, 20, and a begin below the last end is refused.
void ReadAppendFile::Sparse(uint64_t begin, uint64_t end) {
  if (begin == end) return;
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!sparse_.empty() && sparse_.back() == begin) {
    sparse_.back() = end;
  } else if (!sparse_.empty() && begin < sparse_.back()) {
    throw file_error::Make(LOCATION_HERE, file_error::kInvalidUsage);
  } else {
    sparse_.push_back(begin);
    sparse_.push_back(end);
  }
}

void ReadAppendFile::ApplySparse() {
  if (sparse_.empty()) return;
  std::shared_ptr<LockObj> exclusive = MakeExclusiveLock(*this);
  const Common::Error e = Execute(Fes::MakeSparseFileRequest(name_, suffix_, exclusive->GetLockId(), sparse_));
  if (e.Failed()) {
    Common::Error error = file_error::Make(LOCATION_HERE, file_error::kWrite);
    error.SetReason(e);
    outputError_ = error;
    throw error;
  }
  sparse_.clear();
}

// The two sides of a swap are nested: the asked file flushes, locks itself exclusively and passes
// its lock id, name and suffix to reply; inside that call the other file runs the identity phase
// and sends the request. The asked file's lock object thus lives until the swap is done.
void ReadAppendFile::Swap(uint32_t phase, const std::vector<uint8_t>& blob, const SwapReply& reply) {
  if (phase != kSwapPhaseAsk && phase != kSwapPhaseIdentity)
    throw file_error::Make(LOCATION_HERE, file_error::kNotSupported);
  if (phase == kSwapPhaseAsk && !blob.empty()) throw file_error::Make(LOCATION_HERE, file_error::kNotSupported);
  std::lock_guard<std::recursive_mutex> g(lock_);
  try {
    if (phase == kSwapPhaseAsk) {
      FlushLocked();
      std::shared_ptr<LockObj> exclusive = MakeExclusiveLock(*this);
      std::vector<uint8_t> identity;
      PutU64(identity, exclusive->GetLockId());
      PutText(identity, name_);
      PutText(identity, suffix_);
      reply(kSwapPhaseIdentity, identity);
    } else {
      InputStreamFromBlob in(blob);
      const uint64_t otherLock = GetU64(in);
      const std::string otherName = GetText(in);
      const std::string otherSuffix = GetText(in);
      if (otherLock == GetLockId()) throw file_error::Make(LOCATION_HERE, file_error::kInvalidUsage);
      FlushLocked();
      std::shared_ptr<LockObj> exclusive = MakeExclusiveLock(*this);
      Execute(Fes::MakeSwapFilesRequest(name_, suffix_, otherName, otherSuffix, exclusive->GetLockId(), otherLock))
          .ThrowIfFailed();
    }
  } catch (...) {
    ForgetSize();
    throw;
  }
  // The contents changed under this object: later appends continue from
  // the service's size of the new contents.
  ForgetSize();
  confirmed_ = GetSize();
}

RIOFile::RIOFile(std::shared_ptr<ReadAppendFile> engine) : RemoteFileFront<rio_file>(engine), writer_(engine) {}

// The position must stand at the end of the file. It advances by count also when the engine
// throws, so it accounts for the pieces taken before the failure.
void RIOFile::Write(const void* data, uint64_t length, uint64_t& count) {
  count = 0;
  if (HasError()) return;
  try {
    if (position_ != writer_->GetSize()) {
      StoreError(file_error::Make(LOCATION_HERE, file_error::kWrite));
      return;
    }
    writer_->Write(data, length, count);
  } catch (const Common::Error& e) {
    position_ += count;
    StoreError(e);
    return;
  }
  position_ += count;
}

void RIOFile::Flush() {
  Guarded([&] { writer_->Flush(); });
}

void RIOFile::Truncate(uint64_t) {
  if (HasError()) return;
  StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
}

void RIOFile::LockExclusive(uint64_t, uint64_t, bool wait) {
  if (HasError()) return;
  if (wait) {
    StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
    return;
  }
  Guarded([&] { writer_->FlushAndLock(LOCK_EXCLUSIVE); });
}

void RIOFile::IOCTL(ioctl_request& request) {
  // Asked also after a failure: it tells whether the failure may be a
  // broken stream's late bytes.
  if (request.code == kIoctlBrokenStream) {
    static_cast<BrokenStreamIoctl&>(request).from = writer_->BrokenFrom();
    return;
  }
  if (HasError()) return;
  switch (request.code) {
    case kIoctlServerLock: {
      const int32_t command = static_cast<ServerLockIoctl&>(request).command;
      if (command == 2 || command == 3) {
        Guarded([&] { writer_->FlushAndLock(command == 2 ? LOCK_NORMAL : LOCK_EXCLUSIVE); });
        return;
      }
      break;
    }
    case kIoctlSparse: {
      const auto& r = static_cast<SparseIoctl&>(request);
      // Clips the hole so that its end cannot wrap: an offset 9 below the maximum with length 100
      // gets length 9.
      const uint64_t length = std::min(r.length, std::numeric_limits<uint64_t>::max() - r.offset);
      Guarded([&] { writer_->Sparse(r.offset, r.offset + length); });
      return;
    }
    case kIoctlSwap: {
      rio_file* other = static_cast<SwapIoctl&>(request).other;
      if (!other || other->HasError()) return;
      SwapMessageIoctl message;
      message.code = kIoctlSwapMessage;
      message.sender = this;
      message.phase = kSwapPhaseAsk;
      other->IOCTL(message);
      return;
    }
    case kIoctlSwapMessage: {
      auto& m = static_cast<SwapMessageIoctl&>(request);
      rio_file* sender = m.sender;
      Guarded([&] {
        writer_->Swap(m.phase, m.blob, [this, sender](uint32_t phase, const std::vector<uint8_t>& blob) {
          if (!sender) throw file_error::Make(LOCATION_HERE, file_error::kInvalidUsage);
          SwapMessageIoctl answer;
          answer.code = kIoctlSwapMessage;
          answer.sender = this;
          answer.blob = blob;
          answer.phase = phase;
          sender->IOCTL(answer);
          // The sender keeps its failure as a stored error. Taking it off there and throwing it
          // here makes the swap fail on this side too, before position_ is reset.
          if (sender->HasError()) throw sender->TakeError();
        });
        position_ = 0;
      });
      return;
    }
    default:
      break;
  }
  RemoteFileFront<rio_file>::IOCTL(request);
}

void InputStreamFromBlob::Cancel(const Common::Error&) {
  throw file_error::Make(LOCATION_HERE, file_error::kNotSupported);
}

void InputStreamFromBlob::Shutdown() { throw file_error::Make(LOCATION_HERE, file_error::kNotSupported); }

void InputStreamFromBlob::SetTimeout(uint32_t, const Common::Error&) {
  throw file_error::Make(LOCATION_HERE, file_error::kNotSupported);
}

void InputStreamFromBlob::Write(const void*, size_t) {
  throw file_error::Make(LOCATION_HERE, file_error::kNotSupported);
}

void InputStreamFromBlob::Read(void* buffer, size_t length) {
  const size_t n = std::min(length, Left());
  if (n > 0) std::memcpy(buffer, blob_.data() + position_, n);
  position_ += n;
  if (n < length) throw file_error::Make(LOCATION_HERE, file_error::kInvalidUsage);
}

}  // namespace Cairn::File
