// libFuzzer target for the backup stream chunker and the security blob
// list. The first byte picks the chunker's flags and resume position; the
// rest is the stream, which must come out of a full pass unchanged (less
// what the flags drop), and is also read as a security blob.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/file/ntstream_chunker.h"

namespace {

// Random access within the bytes; a forward move stops at their end.
class BytesStream : public ri_file {
 public:
  BytesStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError()) return;
    count = position_ < size_ ? std::min<uint64_t>(length, size_ - position_) : 0;
    if (count) std::memcpy(buffer, data_ + position_, count);
    position_ += count;
  }
  uint64_t Seek(uint64_t position) override { return position_ = std::min<uint64_t>(position, size_); }
  uint64_t SeekRel(int64_t delta) override { return Seek(position_ + static_cast<uint64_t>(delta)); }
  uint64_t SeekEnd(int64_t) override { return position_ = size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  uint64_t position_ = 0;
};

class Sink : public file_backup_stream {
 public:
  void Write(std::unique_ptr<raw_data> data) override {
    if (data->length > 65536) std::abort();
    bytes.append(reinterpret_cast<const char*>(data->data + data->offset), data->length);
  }
  std::string bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t flags = data[0] & (kChunkDropData | kChunkDropOther);
  const uint64_t resume = data[0] >> 4 ? (data[0] >> 4) * 7 : 0;
  BytesStream stream(data + 1, size - 1);
  Sink sink;
  uint64_t reached = 0;
  const Common::Error error = ChunkNTBackupStream(&sink, stream, flags, nullptr, resume, &reached);
  // A whole pass from 0 without drops gives back the stream itself.
  if (!error.Failed() && flags == 0 && resume == 0 &&
      sink.bytes != std::string(reinterpret_cast<const char*>(data + 1), size - 1))
    std::abort();
  FileSecurityBlobs blobs;
  if (blobs.Deserialise(data + 1, size - 1)) {
    uint32_t length = 0;
    std::unique_ptr<uint8_t[]> again(blobs.Serialise(length));
    if (!again || length > size - 1) std::abort();
  }
  return 0;
}
