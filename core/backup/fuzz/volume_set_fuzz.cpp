// libFuzzer target for a small volume set in an in-memory folder, opened
// with OpenMultiFileArchive and read whole. The first input byte chooses the
// names and the way in:
//   bits 0-1  volume names: arc1.bxa..., arc.bxa first, arc.bxa last, all
//             numbered even when alone
//   bit 2     search for the last volume (else the one opened must be last)
//   bits 3-4  the name opened: arc.bxa, arc1.bxa, the last volume's, arc2.bxa
//   bit 5     the folder is a fixed drive (else its volumes are removable)
//   bits 6-7  read piece: 1, 7, 512 or 4096 bytes
// The rest holds the volume files, separated by "|VOL|" (at most eight).
// Whatever opens must read no more bytes than its volumes hold, stop with an
// error of the format, answer its volume queries, and allocate nothing
// larger than the input (allocation_guard.h).
//
// "volume_set_fuzz --write-seeds DIR" writes a few small sets and exits.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/backup/archive_reader.h"
#include "core/backup/fuzz/allocation_guard.h"
#include "core/backup/tests/volume_writer.h"
#include "testing/support/fuzz_seeds.h"

namespace {

using namespace backupmedia;
using backup_test::Bytes;
using backup_test::Layout;
using backup_test::MemoryDir;
using backup_test::MemoryNode;

constexpr char kSeparator[] = "|VOL|";
constexpr size_t kSeparatorSize = sizeof kSeparator - 1;
constexpr size_t kMaxVolumes = 8;

[[noreturn]] __attribute__((format(printf, 1, 2))) void Fail(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("volume_set_fuzz: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::abort();
}

std::vector<Bytes> SplitVolumes(const uint8_t* data, size_t size) {
  std::vector<Bytes> volumes;
  size_t start = 0;
  for (size_t i = 0; i + kSeparatorSize <= size && volumes.size() + 1 < kMaxVolumes;) {
    if (std::memcmp(data + i, kSeparator, kSeparatorSize) == 0) {
      volumes.emplace_back(data + start, data + i);
      i += kSeparatorSize;
      start = i;
    } else {
      ++i;
    }
  }
  volumes.emplace_back(data + start, data + size);
  return volumes;
}

// The volume names: the three layouts of the format, or numbered throughout.
std::u16string NameOf(uint8_t naming, size_t i, size_t count) {
  if (naming == 3) {
    const std::string digits = std::to_string(i + 1);
    return u"arc" + std::u16string(digits.begin(), digits.end()) + u".bxa";
  }
  const Layout layout = naming == 0 ? Layout::kNumbered : naming == 1 ? Layout::kFirstPlain : Layout::kLastPlain;
  return backup_test::VolumeName(u"arc", u".bxa", layout, i, count);
}

bool FormatCode(int32_t code) {
  switch (code) {
    case file_error::kCorrupted:
    case file_error::kEndOfFile:
    case file_error::kNotFound:
    case file_error::kNotLastVolume:
      return true;
    default:
      return false;
  }
}

void Query(ri_file& file, uint64_t size) {
  VolumeCountRequest count;
  count.code = kGetVolumeCountCode;
  file.IOCTL(count);
  if (file.HasError()) Fail("volume count refused: 0x%X", static_cast<unsigned>(file.PeekError().Code()));
  if (count.count == 0) Fail("an open archive without volumes");

  for (int64_t position : {int64_t{0}, static_cast<int64_t>(size) - 1, static_cast<int64_t>(size)}) {
    VolumeInfoRequest info;
    info.code = kGetVolumeInfoCode;
    info.position = position;
    file.IOCTL(info);
    const Common::Error error = file.TakeError();
    const bool inside = position >= 0 && static_cast<uint64_t>(position) < size;
    if (inside && (error.Failed() || info.start < 0 || info.length <= 0 ||
                   static_cast<uint64_t>(info.start) > static_cast<uint64_t>(position) ||
                   static_cast<uint64_t>(position) - static_cast<uint64_t>(info.start) >=
                       static_cast<uint64_t>(info.length) ||
                   info.index >= count.count))
      Fail("volume info at %lld is wrong", static_cast<long long>(position));
    if (!inside && error.Code() != file_error::kEndOfFile) Fail("volume info past the end was answered");
  }
  VolumeInfoRequest by_index;
  by_index.code = kGetVolumeInfoCode;
  by_index.position = -1;
  by_index.index = count.count - 1;
  file.IOCTL(by_index);
  (void)file.TakeError();  // an empty last volume has no byte to answer for

  file.Seek(0);
  VolumeBoundsRequest bounds;
  bounds.code = kGetVolumeBoundsCode;
  file.IOCTL(bounds);
  if (file.TakeError().Failed() != (size == 0)) Fail("volume bounds at 0 of %llu", static_cast<unsigned long long>(size));

  PreloadRequest preload;
  preload.code = kPreloadCode;
  preload.offset = 0;
  preload.length = static_cast<int64_t>(size);
  file.IOCTL(preload);
  const Common::Error loaded = file.TakeError();
  if (loaded.Failed() && !FormatCode(loaded.Code()))
    Fail("preload gave 0x%X", static_cast<unsigned>(loaded.Code()));

  FileTimeRequest time;
  time.code = kGetFileTimeCode;
  file.IOCTL(time);
  (void)file.TakeError();
}

// Reads from the start until the archive ends or fails; answers the count,
// and with ended whether the end came without an error.
uint64_t ReadWhole(ri_file& file, uint64_t piece, uint64_t limit, bool& ended) {
  ended = false;
  uint8_t buffer[4096];
  uint64_t done = 0;
  file.Seek(0);
  for (;;) {
    uint64_t count = 0;
    file.Read(buffer, piece, count);
    if (count > piece) Fail("read %llu bytes into %llu", static_cast<unsigned long long>(count),
                            static_cast<unsigned long long>(piece));
    done += count;
    if (done > limit) Fail("read %llu bytes out of volumes of %llu", static_cast<unsigned long long>(done),
                           static_cast<unsigned long long>(limit));
    if (file.HasError()) {
      const Common::Error error = file.TakeError();
      if (!FormatCode(error.Code())) Fail("a read gave 0x%X", static_cast<unsigned>(error.Code()));
      return done;
    }
    if (count == 0) {
      ended = true;
      return done;
    }
  }
}

void WriteSeeds(const char* folder) {
  using namespace backup_test;
  struct Seed {
    const char* name;
    Form form;
    std::vector<uint64_t> sizes;
    uint32_t block;
    uint8_t flags;
  };
  const Seed seeds[] = {
      {"current_one", Form::kCurrent, {64}, 1, 0x04 | 0x00 | 0x20 | 0xC0},
      {"current_three_numbered", Form::kCurrent, {40, 30, 20}, 16, 0x04 | 0x08 | 0x40},
      {"current_three_first_plain", Form::kCurrent, {40, 0, 20}, 1, 0x01 | 0x04 | 0x00 | 0x80},
      {"current_two_no_search", Form::kCurrent, {25, 25}, 1, 0x10 | 0x20 | 0x40},
      {"old_three", Form::kOld, {40, 30, 20}, 1, 0x04 | 0x08 | 0x80},
      {"old_last_plain", Form::kOldLast, {40, 30, 20}, 1, 0x02 | 0x04 | 0x18},
  };
  for (const Seed& s : seeds) {
    ArchiveSpec spec;
    spec.form = s.form;
    spec.sizes = s.sizes;
    spec.block = s.block;
    const std::vector<Bytes> volumes = WriteArchive(spec, Pattern(spec.Total()));
    Bytes bytes(1, s.flags);
    for (size_t i = 0; i < volumes.size(); ++i) {
      if (i) bytes.insert(bytes.end(), kSeparator, kSeparator + kSeparatorSize);
      bytes.insert(bytes.end(), volumes[i].begin(), volumes[i].end());
    }
    fuzz_support::WriteSeed(folder, s.name, bytes);
  }
}

}  // namespace

FUZZ_WRITES_SEEDS(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const uint8_t naming = flags & 3;
  const bool search = flags & 4;
  const uint8_t way_in = (flags >> 3) & 3;
  const uint32_t type = flags & 0x20 ? entry_type::kFixedDrive : entry_type::kRemovableDrive;
  const uint64_t pieces[] = {1, 7, 512, 4096};
  const uint64_t piece = pieces[flags >> 6];

  const std::vector<Bytes> volumes = SplitVolumes(data + 1, size - 1);
  auto root = MemoryNode::Root(type);
  uint64_t held = 0;
  for (size_t i = 0; i < volumes.size(); ++i) {
    root->Put(NameOf(naming, i, volumes.size()), volumes[i]);
    held += volumes[i].size();
  }
  const std::u16string paths[] = {u"arc.bxa", u"arc1.bxa", NameOf(naming, volumes.size() - 1, volumes.size()),
                                  u"arc2.bxa"};
  const std::u16string& path = paths[way_in];

  fuzz_support::AllocationGuard guard(size);
  {
    MemoryDir location(root);
    Common::Error error;
    std::unique_ptr<ri_file> file = OpenMultiFileArchive(&location, path.c_str(), nullptr, error, search, 0);
    if (!file) {
      if (!FormatCode(error.Code())) Fail("opening gave 0x%X", static_cast<unsigned>(error.Code()));
    } else {
      if (error.Failed()) Fail("opened with an error");
      // Sizes from the footer that add up past any position fail here.
      const uint64_t archive_size = file->Size();
      const Common::Error sized = file->TakeError();
      if (sized.Failed() && !FormatCode(sized.Code())) Fail("Size gave 0x%X", static_cast<unsigned>(sized.Code()));
      if (!sized.Failed() && archive_size > 0) Query(*file, archive_size);
      guard.Check("opening");
      // A read that ends without an error has delivered the whole archive;
      // after a dismount the volumes open again for the second one.
      for (int pass = 0; pass < 2; ++pass) {
        bool ended = false;
        const uint64_t done = ReadWhole(*file, piece, std::min(archive_size, held), ended);
        if (ended && !sized.Failed() && done != archive_size)
          Fail("the archive ended after %llu of %llu bytes", static_cast<unsigned long long>(done),
               static_cast<unsigned long long>(archive_size));
        ioctl_request dismount{kDismountCode};
        file->IOCTL(dismount);
        (void)file->TakeError();
      }
    }
    guard.Check("reading");

    std::u16string probed = path;
    uint32_t number = 0;
    const Common::Error probe = ProbeVolumeName(&location, probed, number);
    if (probe.Failed() && !FormatCode(probe.Code())) Fail("probing gave 0x%X", static_cast<unsigned>(probe.Code()));
    guard.Check("probing");
  }
  return 0;
}
