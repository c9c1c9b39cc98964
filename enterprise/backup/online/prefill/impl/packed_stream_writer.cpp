#include "enterprise/backup/online/prefill/impl/packed_stream_writer.h"

#include <algorithm>
#include <cstring>

#include "core/common/text.h"
#include "core/common/thread.h"
#include "core/common/xml.h"
#include "enterprise/backup/online/prefill/impl/packed_online_stream_layout.h"

namespace Backup::Online {

namespace {

// Writes of at least this much are digested beside the inner write.
constexpr uint64_t kParallelDigestBytes = 0x40000;
// Zero bytes fed to the digest for a skipped range come from here.
constexpr size_t kZeroPiece = 0x10000;
const uint8_t kZeros[kZeroPiece] = {};

class TrailerWriterImpl : public TrailerWriter {
 public:
  void Set(const std::u16string& key, uint64_t value) override { values_[key] = value; }

  void Serialize(o_file& sink) override {
    Common::XmlElement root(kTrailerRootName);
    for (const auto& [key, value] : values_) root.SetUInt64Attribute(Common::WideToUtf8String(key), value);
    buf_ofile buffer;
    Common::SaveXmlDocument(&root, buffer, Common::kXmlBinary);
    uint64_t count = 0;
    sink.Write(buffer.Bytes().data(), buffer.Bytes().size(), count);
  }

 private:
  std::map<std::u16string, uint64_t> values_;
};

}  // namespace

void buf_ofile::Write(const void* buffer, uint64_t length, uint64_t& count) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  bytes_.insert(bytes_.end(), bytes, bytes + length);
  count = length;
}

std::unique_ptr<TrailerWriter> NewTrailerWriter() { return std::make_unique<TrailerWriterImpl>(); }

HashSignedStream::HashSignedStream(std::shared_ptr<rio_file> inner)
    : Base(std::move(inner)), hasher_(Common::CreateHasher(Common::kDigestSha512)) {
  if (!hasher_) StoreError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
  position_ = Base::SeekRel(0);
}

void HashSignedStream::Refuse(Common::ErrorLocation location) {
  StoreError(file_error::Make(location, file_error::kNotSupported));
}

void HashSignedStream::DigestZeros(uint64_t n) {
  while (n > 0) {
    const uint64_t piece = std::min<uint64_t>(n, kZeroPiece);
    uint64_t fed = 0;
    hasher_->Write(kZeros, piece, fed);
    n -= piece;
  }
}

namespace {

struct DigestJob {
  Common::StreamHasher* hasher;
  const void* buffer;
  uint64_t length;
};

uint32_t RunDigestJob(void* argument) {
  auto& job = *static_cast<DigestJob*>(argument);
  uint64_t fed = 0;
  job.hasher->Write(job.buffer, job.length, fed);
  return 0;
}

}  // namespace

void HashSignedStream::Write(const void* buffer, uint64_t length, uint64_t& count) {
  count = 0;
  if (HasError()) return;
  // A large piece is digested on a thread of its own while the inner file
  // takes it: both only read the buffer.
  std::unique_ptr<Common::Thread> digest;
  DigestJob job{hasher_.get(), buffer, length};
  if (length >= kParallelDigestBytes) {
    try {
      digest = std::make_unique<Common::Thread>(&RunDigestJob, &job);
    } catch (const Common::Error&) {
      digest.reset();
    }
  }
  Base::Write(buffer, length, count);
  if (digest) {
    digest->Join();
    position_ += count;
    // The digest took all of it, the stream only part: they no longer
    // agree, and the stream fails as the exact write would have made it.
    if (count != length && !HasError()) StoreError(file_error::Make(LOCATION_HERE, file_error::kDiskFull));
    return;
  }
  // Only what reached the inner file is part of the stream.
  if (count > 0) {
    uint64_t fed = 0;
    hasher_->Write(buffer, count, fed);
    position_ += count;
  }
}

void HashSignedStream::Flush() {
  if (HasError()) return;
  std::vector<uint8_t> digest;
  hasher_->Final(digest);
  if (hasher_->HasError()) {
    StoreError(hasher_->TakeError());
    return;
  }
  // Straight to the inner file: the digest is not part of what it covers.
  uint64_t count = 0;
  Base::Write(digest.data(), digest.size(), count);
  if (HasError()) return;
  position_ += count;
  if (count != digest.size()) {
    StoreError(file_error::Make(LOCATION_HERE, file_error::kDiskFull));
    return;
  }
  Base::Flush();
}

void HashSignedStream::Truncate(uint64_t size) {
  if (HasError()) return;
  if (size != position_) return Refuse(LOCATION_HERE);
  Base::Truncate(size);
}

uint64_t HashSignedStream::Seek(uint64_t position) {
  if (HasError()) return 0;
  if (position < position_) {
    Refuse(LOCATION_HERE);
    return position_;
  }
  const uint64_t answer = Base::Seek(position);
  if (HasError()) return answer;
  DigestZeros(position - position_);
  position_ = position;
  return answer;
}

uint64_t HashSignedStream::SeekRel(int64_t delta) {
  if (HasError()) return 0;
  if (delta < 0) {
    Refuse(LOCATION_HERE);
    return position_;
  }
  const uint64_t answer = Base::SeekRel(delta);
  if (HasError() || delta == 0) return answer;
  DigestZeros(static_cast<uint64_t>(delta));
  position_ += static_cast<uint64_t>(delta);
  return answer;
}

uint64_t HashSignedStream::SeekEnd(int64_t delta) {
  if (HasError()) return 0;
  if (delta != 0) {
    Refuse(LOCATION_HERE);
    return position_;
  }
  const uint64_t end = Base::SeekEnd(0);
  if (HasError() || end == position_) return end;
  if (end > position_) {
    // Bytes the digest never saw would lie before the next write.
    Refuse(LOCATION_HERE);
    return position_;
  }
  // Zeros skipped by a forward move are already digested but not yet in the
  // inner file: the stream ends after them, and so does the next write.
  const uint64_t answer = Base::Seek(position_);
  return HasError() ? answer : position_;
}

void HashSignedStream::Rewind() {
  if (HasError()) return;
  if (position_ != 0) return Refuse(LOCATION_HERE);
  Base::Rewind();
}

std::shared_ptr<HashSignedStream> CreateHashSignedStream(std::shared_ptr<rio_file> inner) {
  return std::make_shared<HashSignedStream>(std::move(inner));
}

JournalStream::JournalStream(std::unique_ptr<rio_file> journal, std::shared_ptr<o_file> output,
                             std::vector<uint8_t> metadata)
    : Base(std::move(journal)), output_(std::move(output)), metadata_(std::move(metadata)) {}

void JournalStream::SetError(const Common::Error& error) { ReplaceError(error); }

bool JournalStream::OutputClean() {
  Common::Error error = output_->TakeError();
  if (!error.Failed()) return true;
  SetError(error);
  return false;
}

void JournalStream::Flush() {
  if (HasError()) return;
  WritePackedTail();
}

void JournalStream::WritePackedTail() {
  if (!output_) {
    SetError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
    return;
  }
  // The journal, in file order whatever order it was written in.
  const uint64_t position = SeekRel(0);
  if (HasError()) return;
  Rewind();
  if (HasError()) return;
  Common::Error copied = CopyStream(*GetInner(), *output_, kJournalCopyPiece);
  if (copied.Failed()) {
    SetError(copied);
    return;
  }
  Seek(position);
  if (HasError()) return;

  if (!metadata_.empty()) output_->Write(metadata_.data(), metadata_.size());
  if (!OutputClean()) return;

  std::unique_ptr<TrailerWriter> trailer = NewTrailerWriter();
  const uint64_t journal_size = Size();
  if (HasError()) return;
  trailer->Set(kJournalSizeKey, journal_size);
  trailer->Set(kOnlineMetaSizeKey, metadata_.size());
  buf_ofile serialized;
  trailer->Serialize(serialized);
  output_->Write(serialized.Bytes().data(), serialized.Bytes().size());
  if (!OutputClean()) return;

  const auto length = static_cast<uint32_t>(serialized.Bytes().size());
  const uint8_t length_bytes[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                                   static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
  output_->Write(length_bytes, sizeof length_bytes);
  if (!OutputClean()) return;

  output_->Write(kPackedTailGuid, sizeof kPackedTailGuid);
  if (!OutputClean()) return;

  output_->Flush();
  OutputClean();
}

Common::Error CopyStream(i_file& input, o_file& output, uint64_t piece_size) {
  Common::Error error = input.TakeError();
  if (error.Failed()) return error;
  error = output.TakeError();
  if (error.Failed()) return error;
  std::vector<uint8_t> buffer(static_cast<size_t>(std::max<uint64_t>(piece_size, 1)));
  for (;;) {
    uint64_t count = 0;
    input.Read(buffer.data(), buffer.size(), count);
    error = input.TakeError();
    if (error.Failed()) return error;
    if (count == 0) return Common::Error();
    output.Write(buffer.data(), count);
    error = output.TakeError();
    if (error.Failed()) return error;
  }
}

}  // namespace Backup::Online
