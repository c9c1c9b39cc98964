// The writing side of the packed upload stream: the hash-signed stream that
// digests what passes into the archive and appends the SHA-512 when flushed,
// the journal stream that holds the satellite until it is flushed and then
// appends the journal, the online metadata, the trailer and the fixed tail,
// and the trailer writer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/common/digest.h"
#include "core/common/error.h"
#include "core/include/file/file.h"
#include "enterprise/file_manager/vfs/include/utils/file_obj_delegate.h"

namespace Backup::Online {

// An o_file that appends every write to a growing byte vector.
class buf_ofile : public o_file {
 public:
  using o_file::Write;
  void Write(const void* buffer, uint64_t length, uint64_t& count) override;
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Writes the trailer element: its name and one "%llu" attribute per key.
class TrailerWriter {
 public:
  virtual ~TrailerWriter() = default;
  virtual void Set(const std::u16string& key, uint64_t value) = 0;
  // One Write of the whole binary-XML element into sink; the sink keeps
  // any failure as its error.
  virtual void Serialize(o_file& sink) = 0;
};

std::unique_ptr<TrailerWriter> NewTrailerWriter();

// Digests every byte written through it, in order, and appends the SHA-512
// on Flush before flushing the inner file. A range skipped by moving the
// position forward is part of the stream as zeros and is digested as zeros,
// so the digest is that of the whole stream before it; the stream's end
// (SeekEnd with 0) lies after such zeros even before anything follows them.
// Moving backwards, moving to an end beyond what was digested, or truncating
// anywhere but at the position, would make the digest disagree with the
// stream and is refused with 0x4000E.
class HashSignedStream
    : public FileManagement::RioFileDelegateTemplate<FileManagement::Traits::Reference<rio_file, 1>> {
  using Base = FileManagement::RioFileDelegateTemplate<FileManagement::Traits::Reference<rio_file, 1>>;

 public:
  explicit HashSignedStream(std::shared_ptr<rio_file> inner);

  using o_file::Write;
  void Write(const void* buffer, uint64_t length, uint64_t& count) override;
  void Flush() override;
  void Truncate(uint64_t size) override;
  uint64_t Seek(uint64_t position) override;
  uint64_t SeekRel(int64_t delta) override;
  uint64_t SeekEnd(int64_t delta) override;
  void Rewind() override;

 private:
  // Feeds n zero bytes to the digest.
  void DigestZeros(uint64_t n);
  void Refuse(Common::ErrorLocation location);

  std::unique_ptr<Common::StreamHasher> hasher_;
  // The stream position as far as the digest has covered it.
  uint64_t position_ = 0;
};

std::shared_ptr<HashSignedStream> CreateHashSignedStream(std::shared_ptr<rio_file> inner);

// The satellite's target: every operation goes to the journal file, except
// Flush, which appends the journal, the metadata, the trailer, the trailer
// length and the tail GUID to the output and flushes it (WritePackedTail).
// Every failure of that tail ends up as this stream's error.
class JournalStream
    : public FileManagement::RioFileDelegateTemplate<FileManagement::Traits::Reference<rio_file, 0>> {
  using Base = FileManagement::RioFileDelegateTemplate<FileManagement::Traits::Reference<rio_file, 0>>;

 public:
  JournalStream(std::unique_ptr<rio_file> journal, std::shared_ptr<o_file> output, std::vector<uint8_t> metadata);

  void Flush() override;
  virtual void SetError(const Common::Error& error);

 private:
  void WritePackedTail();
  // Takes the output's error into this stream; false when there was one.
  bool OutputClean();

  std::shared_ptr<o_file> output_;
  std::vector<uint8_t> metadata_;
};

// The journal is copied to the output in pieces of this size.
inline constexpr uint64_t kJournalCopyPiece = 0x80000;

// Copies input from its position to its end into output; the first error of
// either side (taken out of it) or success.
Common::Error CopyStream(i_file& input, o_file& output, uint64_t piece_size);

}  // namespace Backup::Online
