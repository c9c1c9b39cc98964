// libFuzzer target for the backup stream chunker and the security blob
// list. The first byte picks the chunker's flags and resume position; the
// rest is the stream, which must come out of a full pass unchanged (less
// what the flags drop), and is also read as a security blob.
// "TARGET --write-seeds DIR" writes a few streams into DIR.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/file/ntstream_chunker.h"
#include "platform/win/backup_streams.h"
#include "testing/support/fuzz_seeds.h"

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

// One stream record: its header (kind, attributes, size, name length), its
// UTF-16 name and its bytes.
std::string Record(uint32_t kind, const std::u16string& name, const std::string& bytes) {
  std::string record;
  const auto put = [&record](uint64_t value, int size) {
    for (int i = 0; i < size; ++i) record.push_back(static_cast<char>(value >> (8 * i)));
  };
  put(kind, 4);
  put(0, 4);
  put(bytes.size(), 8);
  put(name.size() * 2, 4);
  for (char16_t unit : name) put(unit, 2);
  return record + bytes;
}

// Four little-endian lengths, each followed by its bytes.
std::string SecurityBlobs(const std::string (&blobs)[4]) {
  std::string list;
  for (const std::string& blob : blobs) {
    for (int i = 0; i < 4; ++i) list.push_back(static_cast<char>(blob.size() >> (8 * i)));
    list += blob;
  }
  return list;
}

// Streams of data, security and named alternate data, read whole, with
// drops and from a resume position; and a security blob list.
void WriteSeeds(const char* folder) {
  const std::string data = Record(BACKUP_DATA, u"", "hello, stream");
  const std::string security = Record(BACKUP_SECURITY_DATA, u"", std::string(20, '\x01'));
  const std::string named = Record(BACKUP_ALTERNATE_DATA, u":notes:$DATA", std::string(70000, 'n'));
  const struct {
    const char* name;
    char first;
    std::string stream;
  } seeds[] = {
      {"data", 0, data},
      {"three_streams", 0, security + data + named},
      {"drop_data", static_cast<char>(kChunkDropData), data + named},
      {"drop_other_resumed", static_cast<char>(kChunkDropOther | 0x30), security + data},
      {"security_blobs", 0, SecurityBlobs({"dacl", "", "owner", std::string(40, 's')})},
  };
  for (const auto& seed : seeds) fuzz_support::WriteSeed(folder, seed.name, seed.first + seed.stream);
}

}  // namespace

FUZZ_WRITES_SEEDS(WriteSeeds)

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
