// libFuzzer target for the zip reader: the input is the archive file. Every
// member the folder lists is opened by identifier and by name and read to
// its end and once more (the CRC test).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/file/zipfile.h"

namespace {

class BytesFile : public ri_file {
 public:
  BytesFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError()) return;
    count = position_ < size_ ? std::min<uint64_t>(length, size_ - position_) : 0;
    if (count) std::memcpy(buffer, data_ + position_, count);
    position_ += count;
  }
  uint64_t Seek(uint64_t position) override { return position_ = position; }
  uint64_t SeekRel(int64_t delta) override { return position_ += static_cast<uint64_t>(delta); }
  uint64_t SeekEnd(int64_t delta) override { return position_ = size_ + static_cast<uint64_t>(delta); }

 private:
  const uint8_t* data_;
  size_t size_;
  uint64_t position_ = 0;
};

void ReadToEnd(ri_file* file) {
  if (!file) return;
  std::unique_ptr<ri_file> owned(file);
  char buffer[4096];
  uint64_t count = 0;
  // Members are at most 4 GiB each; a bomb is cut off after 64 MiB.
  uint64_t total = 0;
  do {
    file->Read(buffer, sizeof buffer, count);
    total += count;
  } while (count > 0 && total < (64u << 20));
  file->Read(buffer, 1, count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<zip_file_impl> zip(OpenZip(new BytesFile(data, size)));
  if (!zip) return 0;
  std::unique_ptr<i_dir::iterator> it(zip->GetIterator());
  for (int n = 0; it && !it->HasError() && n < 64; it->Next(), ++n) {
    const std::u16string name = it->GetName() ? it->GetName() : u"";
    std::unique_ptr<file_identifier> id(it->GetIdentifier());
    ReadToEnd(zip->OpenI(id.get(), false));
    ReadToEnd(zip->OpenI(name.c_str(), false));
  }
  return 0;
}
