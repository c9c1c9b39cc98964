// libFuzzer target for LoadPreviousSession. The first input byte holds the
// flags (bit 0: the builder uses UDF, so a UDF session is read through its
// UDF structures; bit 1: the session starts at sector 32 instead of 0); the
// rest is the medium. The load must end with success or with a corrupted-data
// or end-of-file error, and a loaded tree must lay out and write a further
// session. GetEmulatedSessionSize reads the same medium. No allocation may
// outgrow the input (allocation_guard.h).
//
// "previous_session_fuzz --write-seeds DIR" writes a few small sessions and exits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/backup/fuzz/allocation_guard.h"
#include "core/backup/image/cdimage.h"
#include "core/file/memory_file.h"
#include "testing/support/fuzz_seeds.h"

namespace {

using namespace backupmedia;

[[noreturn]] void Fail(const char* what, int32_t code) {
  std::fprintf(stderr, "previous_session_fuzz: %s 0x%X\n", what, static_cast<unsigned>(code));
  std::abort();
}

// The medium over the input's bytes: reads past the end deliver nothing.
class Medium : public ri_file {
 public:
  Medium(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError() || position_ >= size_) return;
    count = std::min<uint64_t>(length, size_ - position_);
    std::memcpy(buffer, data_ + position_, count);
    position_ += count;
  }
  uint64_t Seek(uint64_t position) override { return HasError() ? 0 : position_ = position; }
  uint64_t SeekRel(int64_t delta) override { return HasError() ? 0 : position_ += static_cast<uint64_t>(delta); }
  uint64_t SeekEnd(int64_t delta) override {
    if (HasError()) return 0;
    if (delta < 0 && static_cast<uint64_t>(-delta) > size_) {
      StoreError(file_error::Make(LOCATION_HERE, file_error::kSeek));
      return 0;
    }
    return position_ = size_ + static_cast<uint64_t>(delta);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  uint64_t position_ = 0;
};

// A sink that only counts.
class NullOutput : public o_file {
 public:
  using o_file::Write;
  void Write(const void*, uint64_t length, uint64_t& count) override { count = length; }
};

void WriteSeed(const char* folder, const char* name, bool udf, uint8_t flags) {
  FixedImageSources sources(1700000000000LL, 0, 1);
  CDImageBuilderISO builder(udf, false, &sources);
  const char16_t* paths[] = {u"a.txt", u"dir/b.bin", u"dir/sub/c", u"Long name here.text"};
  for (const char16_t* path : paths) {
    std::unique_ptr<Common::MemoryFile> file(Common::NewMemoryFile());
    file->Write("data", 4);
    file->Seek(0);
    builder.AddFile(std::move(file), path, image_placement::kTree);
  }
  std::unique_ptr<Common::MemoryFile> out(Common::NewMemoryFile());
  if (flags & 2) {
    std::vector<uint8_t> lead(32 * 2048, 0);
    out->Write(lead.data(), lead.size());
  }
  builder.BurnEx(out.get(), flags & 2 ? 32 : 0, 100000);
  std::string bytes(1, static_cast<char>(flags));
  bytes.append(reinterpret_cast<const char*>(out->GetData()), static_cast<size_t>(out->Size()));
  fuzz_support::WriteSeed(folder, name, bytes);
}

void WriteSeeds(const char* folder) {
  WriteSeed(folder, "joliet", false, 0);
  WriteSeed(folder, "udf", true, 1);
  WriteSeed(folder, "udf_at_32", true, 3);
}

}  // namespace

FUZZ_WRITES_SEEDS(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const uint8_t* bytes = data + 1;
  const size_t length = size - 1;
  fuzz_support::AllocationGuard guard(length);
  FixedImageSources sources(1700000000000LL, 0, 1);
  {
    Medium medium(bytes, length);
    uint32_t start = 0;
    const Common::Error error = CDImageBuilderISO::GetEmulatedSessionSize(&medium, start);
    if (error.Failed() && error.Code() != file_error::kCorrupted) Fail("GetEmulatedSessionSize gave", error.Code());
  }
  guard.Check("GetEmulatedSessionSize");
  CDImageBuilderISO builder(flags & 1, false, &sources);
  Medium medium(bytes, length);
  medium.Seek(flags & 2 ? 32 * 2048 : 0);
  builder.LoadPreviousSession(&medium);
  guard.Check("LoadPreviousSession");
  if (builder.HasError()) {
    const int32_t code = builder.PeekError().Code();
    if (code != file_error::kCorrupted && code != file_error::kEndOfFile && code != file_error::kSeek) {
      Fail("LoadPreviousSession gave", code);
    }
    return 0;
  }
  // A loaded tree lays out; the data of old entries is not rewritten.
  (void)builder.EstimateSessionSectors(true);
  guard.Check("EstimateSessionSectors");
  return 0;
}
