// The multi-volume archive writer over real folders, read back through the
// project's own multi-volume reader.
#include "core/backup/archive_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/backup/archive.h"
#include "core/backup/archive_reader.h"
#include "core/backup/file_writer.h"
#include "core/backup/tests/volume_writer.h"
#include "core/file/windows/win32_dir.h"
#include "core/file/windows/windows_dir.h"
#include "platform/win/dirs.h"
#include "platform/win/files.h"
#include "testing/support/temp_folder.h"

namespace backup_test {
namespace {

using backupmedia::ArchiveOptions;
using backupmedia::CreateArchive;

// Drives the archive writer through real temporary folders and checks the files it leaves and the
// bytes the project's reader gets back from them. A typical test builds a writer, feeds it
// patterned data in pieces, calls Flush to finish the archive, releases the writer and only then
// looks at the folder. That order matters: a writer released without Flush, or after a failed
// write, is expected to take its volumes away again. Other tests put scripted system calls,
// special folder spaces or a recording volume request under the same writer to force limits,
// refusals and disk errors.
class Folder : public test_support::TempFolder {
 public:
  Folder() : test_support::TempFolder("bxw") {}
  // Widens byte by byte, which is right only for ASCII names. An empty name yields the folder
  // itself with a trailing slash, the form handed to OpenDir.
  std::u16string Wide(const std::string& name = "") const {
    const std::string full = name.empty() ? Path() + "/" : Path() + "/" + name;
    return std::u16string(full.begin(), full.end());
  }
  // Holds bare entry names, sorted and with subfolders included, so the chosen path test sees
  // "other" listed beside the volume.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Path())) names.insert(entry.path().filename());
    return names;
  }
  uint64_t Size(const std::string& name) const { return std::filesystem::file_size(Path() + "/" + name); }
  // A file that cannot be opened reads as empty rather than failing, so callers compare sizes or
  // contents afterwards.
  Bytes Read(const std::string& name) const {
    std::ifstream in(Path() + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
};

// The baseline that tests adjust by field name. The values are positional, so a change in the
// order of the fields of ArchiveOptions changes their meaning without a compile error as long as
// the types still convert.
ArchiveOptions ToolOptions() { return ArchiveOptions{0, false, 0x7fffffffffffffff, 0, 0}; }

ArchiveOptions SplitOptions(int64_t volume_size) {
  ArchiveOptions options = ToolOptions();
  options.volume_size_limit = volume_size;
  return options;
}

// The root folder is released on return while the writer lives on, so the writer must not need
// this root pointer after creation. On failure the result is null and the error says why.
std::unique_ptr<rio_file> Create(const Folder& folder, const std::string& name, const ArchiveOptions& options,
                                 Common::Error& error) {
  std::unique_ptr<rio_dir> root(OpenLocalRootDir());
  const std::u16string path = folder.Wide(name);
  return CreateArchive(root.get(), path.c_str(), nullptr, options, error);
}

// The whole archive through the reader, opened by its plain name.
Bytes ReadBack(const Folder& folder, const std::string& name, Common::Error& error) {
  std::unique_ptr<rio_dir> root(OpenLocalRootDir());
  const std::u16string path = folder.Wide(name);
  auto reader = backupmedia::OpenMultiFileArchive(root.get(), path.c_str(), nullptr, error, true, 0);
  if (!reader) return {};
  Bytes out(reader->Size());
  uint64_t count = 0;
  reader->Read(out.data(), out.size(), count);
  // Cuts the buffer to what was really read, so a short read shows up as a length mismatch instead
  // of as trailing zero bytes.
  out.resize(count);
  // Replaces whatever the caller's error held before. Tests can therefore reuse one error object
  // for creating and for reading back.
  error = reader->TakeError();
  return out;
}

// Create hands out the general file type, so the count is reached by a cast. Another kind of file
// gives 0, which the callers' exact counts would catch. It has to be called before the writer is
// released.
uint32_t ClosedVolumes(rio_file& file) {
  auto* writer = dynamic_cast<backupmedia::MultiFileArchiveWriter*>(&file);
  return writer ? writer->ClosedVolumes() : 0;
}

// The last piece is shorter when the data does not divide evenly, and empty data causes no write
// at all. The piece must not be 0, or the loop would never advance. A failed assertion leaves only
// this helper, so the caller goes on to its own error checks.
void WriteAll(rio_file& file, const Bytes& data, size_t piece) {
  for (size_t at = 0; at < data.size(); at += piece) {
    const size_t n = std::min(piece, data.size() - at);
    // The qualifier selects the two-argument Write, which reports failure through the file's
    // error. The three-argument form, used by the cancel test, also returns how many bytes were
    // taken.
    file.o_file::Write(data.data() + at, n);
    ASSERT_FALSE(file.HasError()) << Common::ErrorToText(file.PeekError());
  }
}

// Pins down the smallest layout byte by byte: header at 0 to 31, data at 32 to 41, one 12-byte row
// at 42 to 53 and the reversed header at 54 to 85, 86 bytes in total.
TEST(ArchiveWriter, TenBytesMakeOnePlainVolumeWithItsFooter) {
  Folder folder;
  Common::Error error;
  auto writer = Create(folder, "arc.bxa", ToolOptions(), error);
  ASSERT_TRUE(writer) << Common::ErrorToText(error);
  const Bytes data = Pattern(10);
  WriteAll(*writer, data, 10);
  writer->Flush();
  ASSERT_FALSE(writer->HasError()) << Common::ErrorToText(writer->PeekError());
  writer->Flush();  // finished already: nothing more
  ASSERT_FALSE(writer->HasError()) << Common::ErrorToText(writer->PeekError());
  writer.reset();

  EXPECT_EQ(folder.Names(), std::set<std::string>{"arc.bxa"});
  const Bytes volume = folder.Read("arc.bxa");
  // Header, data, one row, the reversed header; a folder's block is 1 byte.
  ASSERT_EQ(volume.size(), 32u + 10 + 12 + 32);
  EXPECT_EQ(Bytes(volume.begin() + 32, volume.begin() + 42), data);
  EXPECT_EQ(Bytes(volume.begin(), volume.begin() + 4), (Bytes{0xce, 0x24, 0xb9, 0xa2}));
  EXPECT_EQ(Bytes(volume.end() - 4, volume.end()), (Bytes{0xa2, 0xb9, 0x24, 0xce}));
  // The closing 32 bytes mirror the opening ones: the last byte equals the first, the one before
  // it equals the second, and so on.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(volume[volume.size() - 1 - i], volume[i]) << i;

  EXPECT_EQ(ReadBack(folder, "arc.bxa", error), data);
  EXPECT_FALSE(error.Failed()) << Common::ErrorToText(error);
}

// Shared between the scripted write and the test, which sets it back to 0 for each case so that
// one case's large write cannot satisfy the next one's check.
size_t g_largest_write = 0;
ssize_t MeasuringWrite(int fd, const void* buffer, size_t count) {
  g_largest_write = std::max(g_largest_write, count);
  // Goes to the default system call, not through the global table, whose write entry is this very
  // function during the test; calling that would recurse.
  return platform::file_syscalls_defaults().write(fd, buffer, count);
}

// Writes larger than the cache go to the volume without the cache once it is
// empty; a volume limit met on the way closes the volume as usual.
TEST(ArchiveWriter, LargeWritesRoundTripThroughTheReader) {
  platform::ApiOverride<decltype(platform::g_file_syscalls.write)> measuring(platform::g_file_syscalls.write,
                                                                             &MeasuringWrite);
  struct Case {
    int64_t volume_limit;
    size_t piece;
  };
  // The odd tail of 12345 bytes keeps the data from being a multiple of any piece size, so each
  // case ends with a shorter write than the ones before it.
  const Bytes data = Pattern(13 * 1024 * 1024 + 12345, 3);
  for (const Case& c :
       {Case{backupmedia::kUnlimitedSize, 5 * 1024 * 1024 + 7}, Case{backupmedia::kUnlimitedSize, 9 * 1024 * 1024},
        Case{3 * 1024 * 1024, 9 * 1024 * 1024 + 5}, Case{1024 * 1024, 4 * 1024 * 1024}}) {
    Folder folder;
    Common::Error error;
    auto writer = Create(folder, "big.bxa", SplitOptions(c.volume_limit), error);
    ASSERT_TRUE(writer) << Common::ErrorToText(error);
    g_largest_write = 0;
    WriteAll(*writer, data, c.piece);
    // Past the first volume chunk, a large write goes down in one piece.
    if (c.piece > backupmedia::kArchiveCacheSize + 32 && c.volume_limit == backupmedia::kUnlimitedSize) {
      EXPECT_GT(g_largest_write, static_cast<size_t>(backupmedia::kArchiveCacheSize + 32)) << c.piece;
    }
    writer->Flush();
    ASSERT_FALSE(writer->HasError()) << Common::ErrorToText(writer->PeekError());
    writer.reset();
    if (c.volume_limit == backupmedia::kUnlimitedSize) {
      EXPECT_EQ(folder.Names(), std::set<std::string>{"big.bxa"});
    }
    for (const std::string& name : folder.Names())
      EXPECT_LE(folder.Size(name), static_cast<uint64_t>(c.volume_limit)) << name;
    EXPECT_EQ(ReadBack(folder, "big.bxa", error), data) << c.piece;
    EXPECT_FALSE(error.Failed()) << Common::ErrorToText(error);
  }
}

TEST(ArchiveWriter, ReleasedUnflushedRemovesItsVolumes) {
  Folder folder;
  Common::Error error;
  auto writer = Create(folder, "gone.bxa", ToolOptions(), error);
  ASSERT_TRUE(writer) << Common::ErrorToText(error);
  WriteAll(*writer, Pattern(9 * 1024 * 1024), 1 << 20);
  // Shows that volumes did exist before the release; otherwise the empty folder below would prove
  // nothing about removal.
  EXPECT_FALSE(folder.Names().empty());
  writer.reset();
  EXPECT_TRUE(folder.Names().empty());
}

TEST(ArchiveWriter, VolumeSizeLimitMakesNumberedVolumesWithTheTableInTheLast) {
  Folder folder;
  {
    // A leftover file under the plain name must not survive beside the numbered volumes: the
    // listing expected below has no arc.bxa, so the writer has to remove it.
    std::ofstream stale(folder / "arc.bxa");
    stale << "an older archive's plain-named volume";
  }
  Common::Error error;
  auto writer = Create(folder, "arc.bxa", SplitOptions(1 << 20), error);
  ASSERT_TRUE(writer) << Common::ErrorToText(error);
  // More than the cache holds, so the first volumes close while writing.
  const Bytes data = Pattern(5 * (1 << 20) + 5000, 11);
  WriteAll(*writer, data, 300000);
  writer->Flush();
  ASSERT_FALSE(writer->HasError()) << Common::ErrorToText(writer->PeekError());
  writer.reset();

  EXPECT_EQ(folder.Names(),
            (std::set<std::string>{"arc1.bxa", "arc2.bxa", "arc3.bxa", "arc4.bxa", "arc5.bxa", "arc6.bxa"}));
  for (const char* name : {"arc1.bxa", "arc2.bxa", "arc3.bxa", "arc4.bxa", "arc5.bxa"})
    EXPECT_EQ(folder.Size(name), 1u << 20) << name;
  const Bytes last = folder.Read("arc6.bxa");
  // The last volume lists all six: rows of {tag, data size}.
  const uint64_t per_volume = (1 << 20) - 32;
  ASSERT_EQ(last.size(), 32 + (data.size() - 5 * per_volume) + 6 * 12 + 32);
  // Finds the table from the end of the file: the reversed header takes the last 32 bytes and the
  // six rows sit directly before it.
  const size_t rows = last.size() - 32 - 6 * 12;
  for (int i = 0; i < 6; ++i) {
    uint64_t size = 0;
    // The size follows the 4-byte tag and is stored lowest byte first, so byte b is shifted up by
    // 8 * b bits.
    for (int b = 0; b < 8; ++b) size |= static_cast<uint64_t>(last[rows + 12 * i + 4 + b]) << (8 * b);
    EXPECT_EQ(size, i < 5 ? per_volume : data.size() - 5 * per_volume) << i;
  }
  // The reader has to find the whole set from any of these names: the plain one, for which no file
  // exists here, one in the middle and the last.
  for (const char* name : {"arc.bxa", "arc2.bxa", "arc6.bxa"}) {
    EXPECT_EQ(ReadBack(folder, name, error), data) << name;
    EXPECT_FALSE(error.Failed()) << name << ": " << Common::ErrorToText(error);
  }
}

// Archives whose footer does or does not fit behind the data in the last
// volume: the footer moves on into a volume of its own.
// A first volume closed by the final flush takes the plain name (the layout
// whose first volume is plain).
TEST(ArchiveWriter, AFirstVolumeClosedAtTheEndTakesThePlainName) {
  Folder folder;
  Common::Error error;
  auto writer = Create(folder, "arc.bxa", SplitOptions(1 << 20), error);
  ASSERT_TRUE(writer);
  const Bytes data = Pattern(2 * (1 << 20) + 5000, 12);
  WriteAll(*writer, data, 300000);
  writer->Flush();
  ASSERT_FALSE(writer->HasError()) << Common::ErrorToText(writer->PeekError());
  writer.reset();
  EXPECT_EQ(folder.Names(), (std::set<std::string>{"arc.bxa", "arc2.bxa", "arc3.bxa"}));
  EXPECT_EQ(ReadBack(folder, "arc.bxa", error), data);
  EXPECT_FALSE(error.Failed()) << Common::ErrorToText(error);
}

TEST(ArchiveWriter, FootersNearTheVolumeLimitRoundTrip) {
  const int64_t limit = 8192;
  // A volume holds 8160 data bytes here, and a one-row footer needs 44. With 8100 bytes the volume
  // comes to 8176 and the footer fits; 8150 would make 8226, so it must move on. 8160 fills the
  // volume exactly, 8161 puts one byte into a second, and 16320 and 16321 repeat this one volume
  // later.
  for (uint64_t size : {0ull, 1ull, 8000ull, 8084ull, 8085ull, 8096ull, 8100ull, 8150ull, 8159ull, 8160ull, 8161ull,
                        16000ull, 16320ull, 16321ull, 16400ull}) {
    Folder folder;
    Common::Error error;
    auto writer = Create(folder, "f.bxa", SplitOptions(limit), error);
    ASSERT_TRUE(writer) << Common::ErrorToText(error);
    const Bytes data = Pattern(size, static_cast<uint32_t>(size));
    // Skips the write for size 0, so that case covers an archive finished by Flush alone under a
    // volume limit.
    if (size) WriteAll(*writer, data, 1000);
    writer->Flush();
    ASSERT_FALSE(writer->HasError()) << size << ": " << Common::ErrorToText(writer->PeekError());
    writer.reset();
    for (const std::string& name : folder.Names()) EXPECT_LE(folder.Size(name), 8192u) << size << " " << name;
    EXPECT_EQ(ReadBack(folder, "f.bxa", error), data) << size;
    EXPECT_FALSE(error.Failed()) << size << ": " << Common::ErrorToText(error);
  }
}

// An unbuffered space rounds volumes to its block (the sector size).
TEST(ArchiveWriter, UnbufferedVolumesGrowInWholeBlocks) {
  // Runs once with a single growing volume and once with 256 KiB volumes, so the rounding is
  // checked both at the end of the archive and at volume limits.
  for (int64_t volume_limit : {backupmedia::kUnlimitedSize, int64_t{256 * 1024}}) {
    Folder folder;
    std::unique_ptr<rio_dir> root(OpenLocalRootDir());
    const std::u16string path = folder.Wide();
    auto space = backupmedia::CreateFileSpaceWrapperWithReserve(std::unique_ptr<rio_dir>(root->OpenDir(path.c_str())),
                                                                volume_limit);
    ASSERT_TRUE(space);
    const uint32_t block = space->BlockSize();
    ASSERT_GE(block, 512u);
    auto writer = std::make_unique<backupmedia::MultiFileArchiveWriter>(std::move(space), u"u.bxa", nullptr, 0,
                                                                        backupmedia::kArchiveCacheSize);
    // The size is chosen off the block grid: in one volume, header, data, row and footer make
    // 716953 bytes, 153 past a multiple of 512. The whole-block check below can pass only if the
    // writer pads, and the read back only if the reader leaves that padding out.
    const Bytes data = Pattern(700 * 1024 + 77, 13);
    WriteAll(*writer, data, 100000);
    writer->Flush();
    ASSERT_FALSE(writer->HasError()) << Common::ErrorToText(writer->PeekError());
    // Read while the writer still exists; the folder is then expected to hold exactly this many
    // files.
    const uint32_t volumes = writer->ClosedVolumes();
    writer.reset();
    EXPECT_EQ(folder.Names().size(), volumes);
    for (const std::string& name : folder.Names()) EXPECT_EQ(folder.Size(name) % block, 0u) << name;
    Common::Error error;
    EXPECT_EQ(ReadBack(folder, "u.bxa", error), data) << volume_limit;
    EXPECT_FALSE(error.Failed()) << Common::ErrorToText(error);
  }
}

TEST(ArchiveWriter, EmptyArchiveReadsBackEmpty) {
  Folder folder;
  Common::Error error;
  auto writer = Create(folder, "e.bxa", ToolOptions(), error);
  ASSERT_TRUE(writer);
  // Flush alone must create the volume, since without it nothing would be left to open.
  writer->Flush();
  ASSERT_FALSE(writer->HasError());
  writer.reset();
  EXPECT_EQ(folder.Names(), std::set<std::string>{"e.bxa"});
  EXPECT_TRUE(ReadBack(folder, "e.bxa", error).empty());
  // This check carries the test: ReadBack returns an empty result for a failed open as well.
  EXPECT_FALSE(error.Failed()) << Common::ErrorToText(error);
}

TEST(ArchiveWriter, SeekRelLeavesAHoleInTheCurrentVolume) {
  Folder folder;
  Common::Error error;
  auto writer = Create(folder, "h.bxa", ToolOptions(), error);
  ASSERT_TRUE(writer);
  // With the 32-byte header in front, the head ends at byte 12288 of the volume, a multiple of
  // 4096. The skipped 8192 bytes then cover whole 4 KiB blocks, which a file system can leave
  // unallocated.
  const Bytes head = Pattern(3 * 4096 - 32, 1);
  const Bytes tail = Pattern(5000, 2);
  WriteAll(*writer, head, head.size());
  // A move by 0 asks for the position. It counts archive data only, so it is 12256 here and not
  // the 12288 that the volume holds with its header.
  EXPECT_EQ(writer->SeekRel(0), head.size());
  EXPECT_EQ(writer->SeekRel(8192), head.size() + 8192);
  EXPECT_FALSE(writer->HasError()) << Common::ErrorToText(writer->PeekError());
  WriteAll(*writer, tail, tail.size());
  writer->Flush();
  ASSERT_FALSE(writer->HasError()) << Common::ErrorToText(writer->PeekError());
  writer.reset();

  Bytes expect = head;
  // A skipped range has to read back as zero bytes and count in the archive's length.
  expect.insert(expect.end(), 8192, 0);
  expect.insert(expect.end(), tail.begin(), tail.end());
  EXPECT_EQ(ReadBack(folder, "h.bxa", error), expect);
  const int fd = open((folder / "h.bxa").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const off_t size = lseek(fd, 0, SEEK_END);
  // On a file without holes SEEK_HOLE reports the end of the file, so the hole equals the size
  // there and the position check is left out.
  const off_t hole = lseek(fd, 0, SEEK_HOLE);
  if (hole < size) {
    EXPECT_EQ(hole, 3 * 4096);  // where the file system keeps holes
  }
  close(fd);
}

TEST(ArchiveWriter, RefusedOperations) {
  Folder folder;
  Common::Error error;
  struct Case {
    const char* what;
    std::function<void(rio_file&)> run;
    int32_t code;
  };
  // Each entry names the operation, runs it and gives the error code expected afterwards, with 0
  // for operations that must succeed.
  const std::vector<Case> cases = {
      {"SeekEnd(0)", [](rio_file& f) { EXPECT_EQ(f.SeekEnd(0), 0u); }, 0},
      {"SeekEnd(1)", [](rio_file& f) { f.SeekEnd(1); }, file_error::kNotSupported},
      {"Read",
       [](rio_file& f) {
         // Starts at 1 so that the check proves the refused Read set the count to 0 instead of
         // leaving it untouched.
         uint64_t n = 1;
         char b;
         f.Read(&b, 1, n);
         EXPECT_EQ(n, 0u);
       },
       file_error::kNotSupported},
      {"SeekRel(-1)", [](rio_file& f) { f.SeekRel(-1); }, file_error::kNotSupported},
      {"Truncate below the end", [](rio_file& f) { f.Truncate(5); }, file_error::kNotSupported},
      {"WPAD",
       [](rio_file& f) {
         ioctl_request r{backupmedia::kWritePaddingCode};
         f.IOCTL(r);
       },
       file_error::kNotSupported},
      {"EJCT",
       [](rio_file& f) {
         ioctl_request r{backupmedia::kEjectCode};
         f.IOCTL(r);
       },
       0},
      {"GSYP",
       [&](rio_file& f) {
         win32_path_request r{};
         r.code = backupmedia::kGetSystemPathCode;
         f.IOCTL(r);
         ASSERT_TRUE(r.path);
         // The expected answer is in Windows form: the drive is put in front and every slash
         // turned round, with the trailing one kept because Wide without a name ends in it.
         std::u16string expect = u"C:" + folder.Wide();
         std::replace(expect.begin(), expect.end(), u'/', u'\\');
         EXPECT_EQ(std::u16string(r.path), expect);
       },
       0},
  };
  for (const Case& c : cases) {
    // A new writer for each case keeps one refusal from affecting the next. All use the same name,
    // as none is flushed and each release has to clear its volume away, which the final check
    // confirms.
    auto writer = Create(folder, "r.bxa", ToolOptions(), error);
    ASSERT_TRUE(writer);
    WriteAll(*writer, Pattern(10), 10);
    c.run(*writer);
    EXPECT_EQ(writer->TakeError().Code(), c.code) << c.what;
  }
  EXPECT_TRUE(folder.Names().empty());
}

// ---------------------------------------------------------------------------
// Volume requests

class RecordingRequest : public backupmedia::VolumeRequest {
 public:
  // A copy of the fields at the time of the call. The same request object is used for later
  // volumes and answers may change it, so the tests cannot rely on its final state.
  struct Seen {
    uint32_t kind;
    uint64_t number;
    bool change_medium;
    std::u16string current, next;
    uint64_t volume_size;
    int32_t error;
  };
  void Ask() override {
    // Recorded before the answer runs, so the entry shows what the writer asked and not what the
    // test's answer changed.
    seen.push_back({kind, volume_number, change_medium, current_name, next_name, volume_size, error.Code()});
    if (answer_with) answer_with(*this);
  }
  std::vector<Seen> seen;
  // May be left unset; the request then keeps whatever answer it already carries.
  std::function<void(VolumeRequest&)> answer_with;
};

// Passes only an address, so the request stays the test's own and has to live as long as the
// writer may ask. It is attached before the first write so that the first volume is asked about as
// well.
void Attach(rio_file& writer, backupmedia::VolumeRequest& request) {
  auto* holder = dynamic_cast<backupmedia::CallbackHolder*>(&writer);
  ASSERT_TRUE(holder);
  holder->SetVolumeRequest(&request);
}

TEST(ArchiveWriter, AsksForEachVolumeAndTellsEachClose) {
  Folder folder;
  Common::Error error;
  auto writer = Create(folder, "v.bxa", SplitOptions(1 << 20), error);
  ASSERT_TRUE(writer);
  RecordingRequest request;
  Attach(*writer, request);
  const Bytes data = Pattern(5 * (1 << 20) + 100, 4);
  WriteAll(*writer, data, 1 << 20);
  writer->Flush();
  ASSERT_FALSE(writer->HasError()) << Common::ErrorToText(writer->PeekError());
  const uint32_t volumes = ClosedVolumes(*writer);
  writer.reset();

  ASSERT_EQ(volumes, 6u);
  // Two calls per volume, in pairs: entries 0 and 1 belong to volume 1, entries 2 and 3 to volume
  // 2. An even index is the question before the volume (kind 2), an odd one the notice after it
  // (kind 3).
  ASSERT_EQ(request.seen.size(), 2u * volumes);
  for (size_t i = 0; i < request.seen.size(); ++i) {
    const auto& seen = request.seen[i];
    EXPECT_EQ(seen.kind, i % 2 ? 3u : 2u) << i;
    EXPECT_EQ(seen.number, i / 2 + 1) << i;
    const std::string digit = std::to_string(i / 2 + 1);
    EXPECT_EQ(seen.current, u"v" + std::u16string(digit.begin(), digit.end()) + u".bxa") << i;
  }
  // Only the first volume asks for a medium; the others follow on the same one.
  EXPECT_TRUE(request.seen[0].change_medium);
  EXPECT_FALSE(request.seen[2].change_medium);
  EXPECT_EQ(request.seen[1].volume_size, 1u << 20);
  EXPECT_EQ(ReadBack(folder, "v.bxa", error), data);
}

TEST(ArchiveWriter, CancelEndsTheWriteAndLeavesNothing) {
  Folder folder;
  Common::Error error;
  auto writer = Create(folder, "c.bxa", SplitOptions(1 << 20), error);
  ASSERT_TRUE(writer);
  RecordingRequest request;
  request.answer_with = [](backupmedia::VolumeRequest& r) {
    // Refuses the second volume only, so the first is already on disk when the write ends and
    // there is something to remove.
    if (r.kind == backupmedia::VolumeRequest::kVolumeNeeded && r.volume_number == 2) r.answer = r.kCancel;
  };
  Attach(*writer, request);
  const Bytes data = Pattern(6 << 20);
  uint64_t count = 0;
  // One write covering several volumes must stop part way; the count then tells how much was
  // accepted before the cancel.
  writer->Write(data.data(), data.size(), count);
  EXPECT_LT(count, data.size());
  EXPECT_EQ(writer->TakeError().Code(), file_error::kCanceled);
  EXPECT_FALSE(folder.Names().empty());
  // Taking the error does not remove anything. The finished first volume stays until the writer is
  // released without a successful Flush.
  writer.reset();
  EXPECT_TRUE(folder.Names().empty());
}

TEST(ArchiveWriter, ChosenPathTakesTheNextVolumes) {
  Folder folder;
  std::filesystem::create_directory(folder / "other");
  Common::Error error;
  auto writer = Create(folder, "p.bxa", SplitOptions(1 << 20), error);
  ASSERT_TRUE(writer);
  RecordingRequest request;
  const std::u16string chosen = folder.Wide("other/q.bxa");
  request.answer_with = [&](backupmedia::VolumeRequest& r) {
    // The answer is given once, yet later volumes follow it: volume 2 takes the chosen name as it
    // stands, and volumes 3 to 6 get their number added to it in the same folder.
    if (r.kind == backupmedia::VolumeRequest::kVolumeNeeded && r.volume_number == 2) r.next_name = chosen;
  };
  Attach(*writer, request);
  WriteAll(*writer, Pattern(5 << 20), 1 << 20);
  writer->Flush();
  ASSERT_FALSE(writer->HasError()) << Common::ErrorToText(writer->PeekError());
  // Five volumes hold 5242720 bytes of the 5242880, so the last 160 bytes need a sixth.
  ASSERT_EQ(ClosedVolumes(*writer), 6u);
  writer.reset();
  EXPECT_EQ(folder.Names(), (std::set<std::string>{"other", "p1.bxa"}));
  std::set<std::string> others;
  for (const auto& entry : std::filesystem::directory_iterator(folder / "other"))
    others.insert(entry.path().filename());
  EXPECT_EQ(others, (std::set<std::string>{"q.bxa", "q3.bxa", "q4.bxa", "q5.bxa", "q6.bxa"}));
}

// The scripted free space does not shrink as volumes grow. It changes only when a test sets it,
// which lets the test choose the moment the reserve is hit.
uint64_t g_free = 0;
BOOL ScriptedFree(LPCWSTR, ULARGE_INTEGER* available, ULARGE_INTEGER* total, ULARGE_INTEGER* free_bytes) {
  if (available) available->QuadPart = g_free;
  if (total) total->QuadPart = g_free * 2;
  if (free_bytes) free_bytes->QuadPart = g_free;
  return TRUE;
}

TEST(ArchiveWriter, QuotaReserveFailureEndsTheWriteAndRemovesTheVolumes) {
  platform::ApiOverride<decltype(platform::g_dirs.GetDiskFreeSpaceExW)> free_space(platform::g_dirs.GetDiskFreeSpaceExW,
                                                                                   &ScriptedFree);
  // With 100 MiB free and 60 MiB reserved there are 40 MiB to use, well over the 5 MiB written
  // first, so those writes must succeed.
  g_free = 100 << 20;
  Folder folder;
  ArchiveOptions options = ToolOptions();
  options.quota_reserve = 60 << 20;
  Common::Error error;
  auto writer = Create(folder, "q.bxa", options, error);
  ASSERT_TRUE(writer);
  const Bytes data = Pattern(1 << 20);
  for (int i = 0; i < 5; ++i) writer->o_file::Write(data.data(), data.size());
  EXPECT_FALSE(writer->HasError()) << Common::ErrorToText(writer->PeekError());
  EXPECT_FALSE(folder.Names().empty());
  g_free = 61 << 20;  // the next chunk would eat into the reserve
  // The cache can take some writes before the next chunk is needed, so the failure may come later
  // than the first of them. The loop stops at the error and gives up after four.
  for (int i = 0; i < 4 && !writer->HasError(); ++i) writer->o_file::Write(data.data(), data.size());
  EXPECT_EQ(writer->TakeError().Code(), file_error::kQuota);
  writer.reset();
  EXPECT_TRUE(folder.Names().empty());
}

TEST(ArchiveWriter, AnsweringAQuotaErrorSwitchesTheReserveOff) {
  platform::ApiOverride<decltype(platform::g_dirs.GetDiskFreeSpaceExW)> free_space(platform::g_dirs.GetDiskFreeSpaceExW,
                                                                                   &ScriptedFree);
  g_free = 10 << 20;
  Folder folder;
  ArchiveOptions options = ToolOptions();
  options.quota_reserve = 20 << 20;  // more than the drive has: the first volume is refused
  Common::Error error;
  auto writer = Create(folder, "a.bxa", options, error);
  ASSERT_TRUE(writer);
  RecordingRequest request;
  request.answer_with = [](backupmedia::VolumeRequest& r) {
    // The answer depends on the error in the request, so the first question passes unchanged and
    // only the repeated one, carrying the quota error, turns the reserve off.
    if (r.error.FindCode(file_error::kQuota).Failed()) r.answer = r.kGoOnWithoutQuotaReserve;
  };
  Attach(*writer, request);
  const Bytes data = Pattern(6 << 20, 8);
  WriteAll(*writer, data, 1 << 20);
  writer->Flush();
  ASSERT_FALSE(writer->HasError()) << Common::ErrorToText(writer->PeekError());
  writer.reset();
  ASSERT_GE(request.seen.size(), 2u);
  // The second entry is the first volume asked about again, now with the reason it was refused.
  EXPECT_EQ(request.seen[1].error, file_error::kQuota);
  EXPECT_EQ(ReadBack(folder, "a.bxa", error), data);
}

// A volume write that fails (an I/O error of the disk) ends the archive; the
// writer released then leaves nothing behind.
int g_writes_left = 0;
ssize_t FailingWrite(int fd, const void* buffer, size_t count) {
  if (g_writes_left-- <= 0) {
    errno = EIO;
    return -1;
  }
  return platform::file_syscalls_defaults().write(fd, buffer, count);
}

TEST(ArchiveWriter, AFailedVolumeWriteRemovesEveryVolume) {
  Folder folder;
  Common::Error error;
  auto writer = Create(folder, "w.bxa", SplitOptions(1 << 20), error);
  ASSERT_TRUE(writer);
  const Bytes data = Pattern(1 << 20);
  platform::ApiOverride<decltype(platform::g_file_syscalls.write)> failing(platform::g_file_syscalls.write,
                                                                           &FailingWrite);
  // Six writes get through, so volumes exist when the error strikes. The loop below is bounded,
  // and the check after it fails the test if no error ever came.
  g_writes_left = 6;
  for (int i = 0; i < 12 && !writer->HasError(); ++i) writer->o_file::Write(data.data(), data.size());
  EXPECT_TRUE(writer->HasError());
  EXPECT_FALSE(folder.Names().empty());
  writer.reset();
  EXPECT_TRUE(folder.Names().empty());
}

// A space that knows its free size: the writer gathers a volume's worth in
// its cache (spilling it to the temporary folder) before it creates it.
class KnownSizeSpace : public backupmedia::RoFileSpaceWrapper {
 public:
  using RoFileSpaceWrapper::RoFileSpaceWrapper;
  // Reports a fixed 3 MiB whatever is asked, and clears the space's error so that the answer
  // counts as a success.
  int64_t MaxFileSize(const char16_t*, bool) override {
    ClearError();
    return 3 << 20;
  }
};

TEST(ArchiveWriter, KnownSizeVolumesWaitForAFullCacheThatSpills) {
  Folder folder;
  std::unique_ptr<rio_dir> root(OpenLocalRootDir());
  const std::u16string path = folder.Wide();
  auto space = std::make_unique<KnownSizeSpace>(std::unique_ptr<rio_dir>(root->OpenDir(path.c_str())), false);
  // The same 3 MiB as the free size reported above, so the limit and the known size agree on where
  // a volume ends.
  space->SetLimits(3 << 20, 0, 0);
  auto writer =
      std::make_unique<backupmedia::MultiFileArchiveWriter>(std::move(space), u"k.bxa", nullptr, 0, 256 * 1024);
  const Bytes data = Pattern(10 * (1 << 20) + 999, 21);
  WriteAll(*writer, data, 100000);
  // Checked before Flush, while data is still waiting for its volume.
  EXPECT_TRUE(writer->Cache().HasSpillFile());
  writer->Flush();
  ASSERT_FALSE(writer->HasError()) << Common::ErrorToText(writer->PeekError());
  // A volume holds 3145696 data bytes. Three take 9437088 of the 10486759, and the remaining
  // 1049671 fit a fourth together with the footer.
  EXPECT_EQ(writer->ClosedVolumes(), 4u);
  writer.reset();
  for (const std::string& name : folder.Names()) EXPECT_LE(folder.Size(name), 3u << 20) << name;
  Common::Error error;
  EXPECT_EQ(ReadBack(folder, "k.bxa", error), data);
  EXPECT_FALSE(error.Failed()) << Common::ErrorToText(error);
}

// Random writes and holes with small caches and volumes read back exactly.
TEST(ArchiveWriter, RandomWritesAndHolesRoundTrip) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    // A fixed seed makes each run repeatable, and the seed is part of the failure messages.
    std::mt19937 random(seed);
    Folder folder;
    std::unique_ptr<rio_dir> root(OpenLocalRootDir());
    const std::u16string path = folder.Wide();
    ArchiveOptions options = ToolOptions();
    const int64_t limits[] = {4096, 5000, 8192, 65536, backupmedia::kUnlimitedSize};
    // Seeds 1 to 6 pick 5000, 8192, 65536, unlimited, 4096 and 5000. As the cache size alternates
    // with odd and even seeds, the limit of 5000 is tried with both caches.
    options.volume_size_limit = limits[seed % 5];
    auto space = backupmedia::CreateRoFileSpaceWrapper(std::unique_ptr<rio_dir>(root->OpenDir(path.c_str())), options);
    ASSERT_TRUE(space);
    const int64_t cache = seed % 2 ? 16384 : 70000;
    auto writer = std::make_unique<backupmedia::MultiFileArchiveWriter>(std::move(space), u"r.bxa", nullptr, 0, cache);
    Bytes expect;
    const int steps = 20 + static_cast<int>(random() % 30);
    for (int step = 0; step < steps; ++step) {
      // About one step in five is a hole of up to 5999 bytes, the others writes of up to 11999.
      // Both can be empty, and both can cross one or more ends of small volumes.
      if (random() % 5 == 0) {
        const uint64_t hole = random() % 6000;
        // The position returned must match the length of the expected bytes, so a wrong offset
        // shows at the step that caused it and not only at the read back.
        EXPECT_EQ(writer->SeekRel(static_cast<int64_t>(hole)), expect.size() + hole) << seed;
        expect.insert(expect.end(), hole, 0);
      } else {
        const Bytes piece = Pattern(random() % 12000, seed * 100 + static_cast<uint32_t>(step));
        writer->o_file::Write(piece.data(), piece.size());
        expect.insert(expect.end(), piece.begin(), piece.end());
      }
      ASSERT_FALSE(writer->HasError()) << seed << ": " << Common::ErrorToText(writer->PeekError());
    }
    writer->Flush();
    ASSERT_FALSE(writer->HasError()) << seed << ": " << Common::ErrorToText(writer->PeekError());
    writer.reset();
    Common::Error error;
    EXPECT_EQ(ReadBack(folder, "r.bxa", error), expect) << seed;
    EXPECT_FALSE(error.Failed()) << seed << ": " << Common::ErrorToText(error);
  }
}

// "SPLT" through the writer reaches the folder space: later volumes get the
// new size.
TEST(ArchiveWriter, SplitRequestSetsTheVolumeSizeOfLaterVolumes) {
  Folder folder;
  Common::Error error;
  auto writer = Create(folder, "s.bxa", ToolOptions(), error);
  ASSERT_TRUE(writer);
  backupmedia::SplitRequest split;
  split.code = backupmedia::kSplitCode;
  split.same_medium = 1;
  split.volume_size_limit = 1 << 20;
  // Sent before any data, so even the first volume is created under the new size although the
  // writer was made without a limit.
  writer->IOCTL(split);
  ASSERT_FALSE(writer->HasError()) << Common::ErrorToText(writer->PeekError());
  RecordingRequest request;
  Attach(*writer, request);
  const Bytes data = Pattern(5 << 20, 30);
  WriteAll(*writer, data, 1 << 20);
  writer->Flush();
  ASSERT_FALSE(writer->HasError()) << Common::ErrorToText(writer->PeekError());
  writer.reset();
  EXPECT_EQ(folder.Names().size(), 6u);
  for (const std::string& name : folder.Names()) EXPECT_LE(folder.Size(name), 1u << 20) << name;
  // The first volume went on the medium in use.
  ASSERT_FALSE(request.seen.empty());
  EXPECT_FALSE(request.seen[0].change_medium);
  EXPECT_EQ(ReadBack(folder, "s.bxa", error), data);
}

// A medium whose files cannot be cut short (a disc session) in sectors: a
// volume that fills inside the footer keeps the padding and rows that went
// out behind its data, and the archive still reads back byte for byte.
class UncutSectorSpace : public backupmedia::RoFileSpaceWrapper {
 public:
  using RoFileSpaceWrapper::RoFileSpaceWrapper;
  uint32_t BlockSize() override { return block; }
  // Leaves the refusal as the space's error. The writer has to cope with it, since the tests using
  // this space expect its own error to be clear after Flush.
  void TruncateFile(o_file*, uint64_t) override {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
  }
  uint32_t block = 2048;  // its writes need no alignment
};

TEST(ArchiveWriter, VolumesThatCannotBeCutReadBackAtEveryVolumeEdge) {
  const int64_t limit = 8192;
  const uint64_t per_volume = limit - 32;
  for (uint64_t edge = 1; edge <= 2; ++edge) {
    // The footer when the archive reaches one volume further: a row for each volume plus the
    // 32-byte reversed header. That is 56 bytes at the first edge and 68 at the second.
    const uint64_t rows = 12 * (edge + 1) + 32;
    // Starts 8 bytes before the footer stops fitting and ends 2 past a full volume. At the first
    // edge this runs from 8096 to 8162 in steps of 3, so the footer is cut at many different
    // places.
    for (uint64_t size = edge * per_volume - rows - 8; size <= edge * per_volume + 2; size += 3) {
      Folder folder;
      std::unique_ptr<rio_dir> root(OpenLocalRootDir());
      const std::u16string path = folder.Wide();
      auto space = std::make_unique<UncutSectorSpace>(std::unique_ptr<rio_dir>(root->OpenDir(path.c_str())), false);
      space->SetLimits(limit, 0, 0);
      auto writer =
          std::make_unique<backupmedia::MultiFileArchiveWriter>(std::move(space), u"c.bxa", nullptr, 0, 16384);
      const Bytes data = Pattern(size, static_cast<uint32_t>(size));
      WriteAll(*writer, data, 1000);
      writer->Flush();
      ASSERT_FALSE(writer->HasError()) << size << ": " << Common::ErrorToText(writer->PeekError());
      writer.reset();
      Common::Error error;
      ASSERT_TRUE(ReadBack(folder, "c.bxa", error) == data) << size << ": " << Common::ErrorToText(error);
    }
  }
}

// A volume never grows past the volume size limit, on a space that can cut
// its files and on one that cannot (in sectors): a final volume its footer
// pushes past the limit starts anyway and its footer moves on; a footer that
// fits no volume of that size, or a limit below what a volume starts with,
// is refused.
TEST(ArchiveWriter, VolumesNeverExceedTheirLimit) {
  struct Run {
    bool cut;
    int64_t limit;
    uint64_t size;
    int32_t refused = 0;  // the error, 0 when the archive is written
  };
  std::vector<Run> runs;
  for (const bool cut : {true, false}) {
    for (const int64_t limit : {int64_t{4096}, int64_t{6144}}) {
      const uint64_t per_volume = static_cast<uint64_t>(limit) - 32;
      for (uint64_t edge = 1; edge <= 2; ++edge) {
        // Approaches the edge from 90 bytes below and ends exactly on it: with a limit of 4096 and
        // the first edge the sizes run from 3974 to 4064, the last filling the volume with no room
        // for any footer.
        for (uint64_t size = edge * per_volume - 90; size <= edge * per_volume + 4; size += 5)
          runs.push_back({cut, limit, size});
      }
    }
    // 320 volumes: the last footer fits; 345: a footer of 345 rows fits no 4096 bytes.
    runs.push_back({cut, 4096, 1300000});
    runs.push_back({cut, 4096, 1400000, file_error::kDiskFull});
    runs.push_back({cut, 2048, 5000, file_error::kCreate});
  }
  for (const Run& r : runs) {
    SCOPED_TRACE(std::string(r.cut ? "cut " : "uncut ") + std::to_string(r.limit) + " " + std::to_string(r.size));
    Folder folder;
    std::unique_ptr<rio_dir> root(OpenLocalRootDir());
    std::unique_ptr<rio_dir> into(root->OpenDir(folder.Wide().c_str()));
    std::unique_ptr<backupmedia::RoFileSpaceWrapper> space;
    if (r.cut)
      space = std::make_unique<backupmedia::RoFileSpaceWrapper>(std::move(into), false);
    else
      space = std::make_unique<UncutSectorSpace>(std::move(into), false);
    space->SetLimits(r.limit, 0, 0);
    auto writer = std::make_unique<backupmedia::MultiFileArchiveWriter>(std::move(space), u"c.bxa", nullptr, 0, 16384);
    const Bytes data = Pattern(r.size, static_cast<uint32_t>(r.size));
    // The error is not checked here, because a refused run may fail already in the write. It is
    // taken once after Flush and compared with the expected code, 0 included.
    writer->o_file::Write(data.data(), data.size());
    writer->Flush();
    const Common::Error error = writer->TakeError();
    writer.reset();
    EXPECT_EQ(error.Code(), r.refused) << Common::ErrorToText(error);
    // The limit is checked for refused runs too: whatever remains after the release must not be
    // too large.
    for (const std::string& name : folder.Names()) EXPECT_LE(folder.Size(name), static_cast<uint64_t>(r.limit)) << name;
    if (r.refused != 0 || error.Failed()) continue;
    Common::Error read;
    EXPECT_TRUE(ReadBack(folder, "c.bxa", read) == data) << Common::ErrorToText(read);
  }
}

// A volume limit that is not a whole number of the space's blocks: volumes
// hold whole blocks up to it, so a footer cut by the end of a volume still
// ends on a block boundary, and every archive written reads back; a limit
// below a block's worth more than the header is refused.
TEST(ArchiveWriter, AVolumeLimitBetweenBlocksHoldsWholeBlocks) {
  struct Run {
    uint32_t block;
    int64_t limit;
    uint64_t size;
    int32_t refused = 0;
  };
  std::vector<Run> runs;
  for (const uint32_t block : {512u, 1024u, 2048u}) {
    for (const uint64_t size : {30000u, 30060u, 40000u, 40020u, 40040u, 40060u, 40080u, 50100u})
      runs.push_back({block, 10055, size});
    // Whole blocks first, then the header: 10055 gives 19 blocks of 512 (9728 bytes, 9696 for
    // data), 9 of 1024 (9184 for data) or 4 of 2048 (8160 for data).
    const uint64_t per_volume = 10055 / block * block - 32;
    // Steps from 90 bytes below three full volumes to 1 byte above, so the last size puts a single
    // byte into a fourth volume.
    for (uint64_t size = 3 * per_volume - 90; size <= 3 * per_volume + 4; size += 13) runs.push_back({block, 10055, size});
  }
  // 1023 bytes hold no whole block of 1024, so not even the first volume can be created, however
  // little data there is.
  runs.push_back({1024, 1023, 100, file_error::kCreate});
  for (const Run& r : runs) {
    SCOPED_TRACE("block " + std::to_string(r.block) + ", limit " + std::to_string(r.limit) + ", archive " +
                 std::to_string(r.size));
    Folder folder;
    std::unique_ptr<rio_dir> root(OpenLocalRootDir());
    auto space = std::make_unique<UncutSectorSpace>(std::unique_ptr<rio_dir>(root->OpenDir(folder.Wide().c_str())), false);
    space->block = r.block;
    space->SetLimits(r.limit, 0, 0);
    auto writer = std::make_unique<backupmedia::MultiFileArchiveWriter>(std::move(space), u"c.bxa", nullptr, 0, 16384);
    const Bytes data = Pattern(r.size, static_cast<uint32_t>(r.size));
    WriteAll(*writer, data, 1000);
    writer->Flush();
    const Common::Error error = writer->TakeError();
    writer.reset();
    EXPECT_EQ(error.Code(), r.refused) << Common::ErrorToText(error);
    for (const std::string& name : folder.Names()) {
      EXPECT_LE(folder.Size(name), static_cast<uint64_t>(r.limit)) << name;
      // Block alignment is required only of a finished archive.
      if (!error.Failed()) {
        EXPECT_EQ(folder.Size(name) % r.block, 0u) << name;
      }
    }
    if (error.Failed()) continue;
    Common::Error read;
    EXPECT_TRUE(ReadBack(folder, "c.bxa", read) == data) << Common::ErrorToText(read);
  }
}

}  // namespace
}  // namespace backup_test
