// libFuzzer target for the reading side of the packed stream: the input is
// the whole stream, held by an in-memory file. The layout operations and the
// three frame openers must either succeed, with frames that tile the stream
// and read back its own bytes, or throw a layout error (0x4000D, 0x4000E, or
// the stream's 0x40002 when the trailer runs into its end);
// every operation leaves the stream where it was, and no allocation
// outgrows the input (core/backup/fuzz/allocation_guard.h).
//
// "packed_stream_fuzz --write-seeds DIR" writes a few small streams made by
// the independent fixture writer into DIR and exits.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "core/backup/archive_reader.h"
#include "core/backup/fuzz/allocation_guard.h"
#include "core/file/memory_file.h"
#include "enterprise/backup/online/prefill/impl/packed_online_stream_layout.h"
#include "fixtures/prefill_fixture.h"
#include "testing/support/fuzz_seeds.h"

namespace {

using namespace Backup::Online;

[[noreturn]] __attribute__((format(printf, 1, 2))) void Fail(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("packed_stream_fuzz: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::abort();
}

std::unique_ptr<ri_file> StreamOf(const uint8_t* data, size_t size, uint64_t position) {
  std::unique_ptr<Common::MemoryFile> file(Common::NewMemoryFile());
  if (!file) Fail("no memory file");
  if (size) file->Write(data, size);
  file->Seek(position);
  if (file->HasError()) Fail("memory file refused the input");
  return file;
}

// Besides the layout's own errors, a trailer element that runs into the end
// of the stream leaves the stream's end-of-file error to be thrown.
bool LayoutCode(int32_t code) {
  return code == file_error::kCorrupted || code == file_error::kNotSupported || code == file_error::kEndOfFile;
}

// Runs one layout operation over stream; false when it threw a layout error.
template <class Operation>
bool RunLayout(const char* name, ri_file& stream, Operation operation) {
  const uint64_t before = stream.SeekRel(0);
  bool done = true;
  try {
    operation();
  } catch (const Common::Error& e) {
    if (!LayoutCode(e.Code())) Fail("%s threw 0x%X", name, static_cast<unsigned>(e.Code()));
    done = false;
  } catch (const std::exception& e) {
    Fail("%s threw %s", name, e.what());
  } catch (...) {
    Fail("%s threw something else", name);
  }
  if (stream.HasError()) Fail("%s left an error on the stream", name);
  if (stream.SeekRel(0) != before) Fail("%s moved the stream", name);
  return done;
}

// Opens a frame; null when the opener threw a layout error.
std::unique_ptr<ri_file> OpenFrame(const char* name, std::unique_ptr<ri_file> (*opener)(std::unique_ptr<ri_file>),
                                   std::unique_ptr<ri_file> stream) {
  try {
    std::unique_ptr<ri_file> frame = opener(std::move(stream));
    if (!frame) Fail("%s answered no frame", name);
    return frame;
  } catch (const Common::Error& e) {
    if (!LayoutCode(e.Code())) Fail("%s threw 0x%X", name, static_cast<unsigned>(e.Code()));
  } catch (const std::exception& e) {
    Fail("%s threw %s", name, e.what());
  } catch (...) {
    Fail("%s threw something else", name);
  }
  return nullptr;
}

// Reads the frame whole in pieces and compares it with the stream's bytes it
// stands for, then tries its edges.
void CheckFrame(const char* name, ri_file& frame, const uint8_t* expected, uint64_t size, uint64_t piece) {
  if (frame.HasError()) Fail("%s opened with an error", name);
  if (frame.Size() != size) Fail("%s has size %llu, not %llu", name, static_cast<unsigned long long>(frame.Size()),
                                 static_cast<unsigned long long>(size));
  uint8_t buffer[4096];
  uint64_t done = 0;
  for (;;) {
    uint64_t count = 0;
    frame.Read(buffer, piece, count);
    if (frame.HasError()) Fail("%s failed a read at %llu", name, static_cast<unsigned long long>(done));
    if (count == 0) break;
    if (count > piece || count > size - done) Fail("%s read past its end", name);
    if (std::memcmp(buffer, expected + done, count) != 0) Fail("%s read other bytes at %llu", name,
                                                              static_cast<unsigned long long>(done));
    done += count;
  }
  if (done != size) Fail("%s ended after %llu bytes", name, static_cast<unsigned long long>(done));

  if (frame.SeekEnd(0) != size || frame.Seek(size) != size || frame.HasError()) Fail("%s refused its end", name);
  if (frame.Seek(size + 1) != size) Fail("%s moved past its end", name);
  if (frame.TakeError().Code() != file_error::kSeek) Fail("%s stored no seek error", name);
  if (frame.SeekRel(0) != size) Fail("%s lost its position", name);
  frame.Rewind();
  if (frame.SeekRel(0) != 0 || frame.HasError()) Fail("%s did not rewind", name);
}

// The image frame answers the volume query as one volume of its own size.
void CheckVolumeQuery(ri_file& image, int64_t size) {
  for (int64_t position : {int64_t{0}, size - 1, size}) {
    backupmedia::VolumeInfoRequest query;
    query.code = backupmedia::kGetVolumeInfoCode;
    query.position = position;
    image.IOCTL(query);
    const bool inside = position >= 0 && position < size;
    const Common::Error error = image.TakeError();
    if (inside && (error.Failed() || query.start != 0 || query.length != size || query.index != 1))
      Fail("volume query at %lld was not answered", static_cast<long long>(position));
    if (!inside && error.Code() != file_error::kEndOfFile)
      Fail("volume query at %lld was answered", static_cast<long long>(position));
  }
}

void WriteSeeds(const char* folder) {
  using prefill_fixture::PackedStream;
  using prefill_fixture::PatternBytes;
  auto sample = [](size_t image, size_t journal, const std::string& meta) {
    PackedStream s;
    s.image = PatternBytes(image, 3);
    s.journal = PatternBytes(journal, 4);
    s.metadata.assign(meta.begin(), meta.end());
    return s;
  };
  std::vector<std::pair<std::string, PackedStream>> seeds;
  seeds.emplace_back("typical", sample(300, 60, "Parameters\n"));
  seeds.emplace_back("recovery", sample(200, 40, ""));
  seeds.emplace_back("empty", sample(0, 0, ""));
  PackedStream extra = sample(32, 8, "m");
  extra.extra_attributes = {{"Zeta", "1"}, {"Alpha", "x"}};
  seeds.emplace_back("extra_attributes", extra);
  PackedStream loose = sample(16, 12, "mm");
  loose.journal_size = "  +12 trailing";
  seeds.emplace_back("loose_number", loose);
  PackedStream foreign = sample(16, 4, "x");
  foreign.root_name = "Backup";
  seeds.emplace_back("foreign_root", foreign);
  for (const auto& [name, stream] : seeds) {
    fuzz_support::WriteSeed(folder, name, prefill_fixture::BuildPackedStream(stream));
  }
}

}  // namespace

FUZZ_WRITES_SEEDS(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The digest is never read: its bytes choose the start position and the
  // read piece without changing what the stream says.
  const uint64_t position = size ? data[size - 1] % (size + 1) : 0;
  const uint64_t piece = size >= 2 ? 1 + data[size - 2] * 16u : 4096;
  std::unique_ptr<ri_file> stream = StreamOf(data, size, position);
  std::unique_ptr<ri_file> streams[3];
  for (auto& s : streams) s = StreamOf(data, size, position);

  fuzz_support::AllocationGuard guard(size);
  const int64_t total = static_cast<int64_t>(size);
  uint32_t trailer = 0;
  int64_t journal = -1, meta = -1, after_meta = -1, after_image = -1;
  const bool has_length =
      RunLayout("ReadTrailerLength", *stream, [&] { trailer = PrefillLayout::ReadTrailerLength(stream.get()); });
  if (has_length && (total < kPackedTailBytes || trailer > total - kPackedTailBytes))
    Fail("trailer length %u taken for a stream of %lld", trailer, static_cast<long long>(total));
  RunLayout("GetTrailerValue(JournalSize)", *stream,
            [&] { journal = PrefillLayout::GetTrailerValue(stream.get(), kJournalSizeKey); });
  RunLayout("GetTrailerValue(OnlineMetaSize)", *stream,
            [&] { meta = PrefillLayout::GetTrailerValue(stream.get(), kOnlineMetaSizeKey); });
  RunLayout("TailAfterMeta", *stream, [&] { after_meta = PrefillLayout::TailAfterMeta(stream.get()); });
  const bool fits =
      RunLayout("TailAfterImage", *stream, [&] { after_image = PrefillLayout::TailAfterImage(stream.get()); });
  guard.Check("the layout operations");

  // The frames, with the bytes they must read back.
  const int64_t tail = static_cast<int64_t>(trailer) + kPackedTailBytes;
  if (fits) {
    if (journal < 0 || meta < 0 || after_meta != meta + tail || after_image != journal + after_meta ||
        after_image > total)
      Fail("layout J=%lld M=%lld L=%u does not fit %lld", static_cast<long long>(journal),
           static_cast<long long>(meta), trailer, static_cast<long long>(total));
  }
  const int64_t image_size = total - after_image;
  struct Piece {
    const char* name;
    std::unique_ptr<ri_file> (*opener)(std::unique_ptr<ri_file>);
    int64_t offset, size;
  };
  const Piece pieces[3] = {
      {"image frame", OpenImageFrame, 0, image_size},
      {"journal frame", OpenJournalFrame, image_size, journal},
      {"metadata frame", OpenOnlineMetaFrame, image_size + journal, meta},
  };
  for (int i = 0; i < 3; ++i) {
    const Piece& p = pieces[i];
    std::unique_ptr<ri_file> frame = OpenFrame(p.name, p.opener, std::move(streams[i]));
    if (!frame) {
      if (fits) Fail("%s refused a stream that fits", p.name);
      continue;
    }
    if (!fits) Fail("%s opened a stream that does not fit", p.name);
    CheckFrame(p.name, *frame, data + p.offset, static_cast<uint64_t>(p.size), piece);
    if (i == 0) CheckVolumeQuery(*frame, p.size);
    guard.Check(p.name);
  }

  // The trailer reader over the input from its start, as a document of its own.
  stream->Seek(0);
  auto reader = NewTrailerReader();
  const Common::Error loaded = reader->Deserialize(*stream);
  if (loaded.Failed() && loaded.Code() != file_error::kNotSupported)
    Fail("Deserialize gave 0x%X", static_cast<unsigned>(loaded.Code()));
  for (const char16_t* key : {kJournalSizeKey, kOnlineMetaSizeKey}) {
    int64_t value = 0;
    const Common::Error got = reader->Get(key, value);
    // 0x4000E: no trailer or no such attribute; 0x4000D: not a whole number.
    if (got.Failed() && got.Code() != file_error::kNotSupported && got.Code() != file_error::kCorrupted)
      Fail("Get gave 0x%X", static_cast<unsigned>(got.Code()));
    if (!got.Failed() && value < 0) Fail("Get gave the negative value %lld", static_cast<long long>(value));
  }
  (void)stream->TakeError();
  guard.Check("the trailer reader");
  return 0;
}
