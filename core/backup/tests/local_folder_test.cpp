// The reader over real volume files in a temporary folder, through the local
// file system's folders.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/backup/archive_reader.h"
#include "core/backup/tests/volume_writer.h"
#include "core/file/windows/windows_dir.h"
#include "testing/support/temp_folder.h"

namespace backup_test {
namespace {

// Adds wide paths and raw file writing to the shared temporary folder, because the reader takes
// UTF-16 names while the tests prepare files with narrow ones.
class TempFolder : public test_support::TempFolder {
 public:
  TempFolder() : test_support::TempFolder("bxa") {}

  // An empty name gives the folder itself without a trailing slash. Each byte becomes one UTF-16
  // unit, so names have to be ASCII.
  std::u16string Wide(const std::string& name = "") const {
    const std::string full = name.empty() ? Path() : Path() + "/" + name;
    return std::u16string(full.begin(), full.end());
  }
  // Binary mode keeps the volume bytes as they are. An existing file of that name is replaced,
  // which lets a test swap one volume for another.
  void Write(const std::string& name, const Bytes& bytes) const {
    std::ofstream out(Path() + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void Remove(const std::string& name) const { std::remove((Path() + "/" + name).c_str()); }
};

// Builds every volume of the set in memory and writes each under the name its layout gives it.
// VolumeName gets the volume count as well as the index, since a layout can name the last volume
// differently. Narrowing the names back is lossless for ASCII base names.
void WriteSet(const TempFolder& folder, const ArchiveSpec& spec, const Bytes& data, Layout layout,
              const std::string& base = "arc") {
  const std::vector<Bytes> volumes = WriteArchive(spec, data);
  const std::u16string wide_base(base.begin(), base.end());
  for (size_t i = 0; i < volumes.size(); ++i) {
    const std::u16string name = VolumeName(wide_base, u".bxa", layout, i, volumes.size());
    folder.Write(std::string(name.begin(), name.end()), volumes[i]);
  }
}

// Rewinds first, so it can be called on a file that was already read. The buffer shrinks to the
// count delivered, so a short read shows up as a mismatch against the expected data.
Bytes ReadWhole(ri_file& file) {
  Bytes out(file.Size());
  file.Seek(0);
  uint64_t count = 0;
  file.Read(out.data(), out.size(), count);
  out.resize(count);
  return out;
}

TEST(ArchiveReaderLocal, OpensAndReadsAVolumeSetThroughAnyName) {
  TempFolder folder;
  ASSERT_FALSE(folder.Path().empty());
  ArchiveSpec spec;
  // The one-byte middle volume makes a single read cross two volume borders close together. The
  // total is 193457 bytes, and none of the sizes is a multiple of the 4096-byte block.
  spec.sizes = {70000, 1, 123456};
  spec.block = 4096;
  const Bytes data = Pattern(spec.Total(), 7);
  WriteSet(folder, spec, data, Layout::kNumbered);

  std::unique_ptr<rio_dir> root(OpenLocalRootDir());
  // Any member of the set has to lead to the same whole archive, so size and content are compared
  // for every name and not just for the last volume.
  for (const char* name : {"arc.bxa", "arc1.bxa", "arc2.bxa", "arc3.bxa"}) {
    // Through the local root with a full path.
    Common::Error error;
    const std::u16string path = folder.Wide(name);
    auto file = backupmedia::OpenMultiFileArchive(root.get(), path.c_str(), nullptr, error, true, 0);
    ASSERT_TRUE(file) << name << ": " << Common::ErrorToText(error);
    EXPECT_EQ(file->Size(), data.size()) << name;
    EXPECT_EQ(ReadWhole(*file), data) << name;
  }

  // Through the folder itself with a bare name, as the prefill folder does.
  std::unique_ptr<rio_dir> dir(root->OpenDir(folder.Wide().c_str()));
  ASSERT_TRUE(dir) << Common::ErrorToText(root->TakeError());
  std::u16string probed = u"arc2.bxa";
  uint32_t number = 0;
  // The name is passed by reference and rewritten: arc2.bxa goes in, the set's plain name arc.bxa
  // comes out, and the 2 is returned separately as the volume number.
  const Common::Error probe = backupmedia::ProbeVolumeName(dir.get(), probed, number);
  ASSERT_FALSE(probe.Failed()) << Common::ErrorToText(probe);
  EXPECT_EQ(probed, u"arc.bxa");
  EXPECT_EQ(number, 2u);
  Common::Error error;
  auto file = backupmedia::OpenMultiFileArchive(dir.get(), probed.c_str(), nullptr, error, true, 0);
  ASSERT_TRUE(file) << Common::ErrorToText(error);
  EXPECT_EQ(ReadWhole(*file), data);
}

TEST(ArchiveReaderLocal, MissingAndForeignVolumes) {
  TempFolder folder;
  ASSERT_FALSE(folder.Path().empty());
  ArchiveSpec spec;
  spec.sizes = {1000, 1000, 1000};
  const Bytes data = Pattern(3000);
  WriteSet(folder, spec, data, Layout::kNumbered);
  std::unique_ptr<rio_dir> root(OpenLocalRootDir());

  // The middle volume gone: the read stops after the first with 0x40011.
  folder.Remove("arc2.bxa");
  Common::Error error;
  const std::u16string last = folder.Wide("arc3.bxa");
  // Opening through the last volume succeeds although the middle one is gone, so the gap shows
  // only when a read reaches it.
  auto file = backupmedia::OpenMultiFileArchive(root.get(), last.c_str(), nullptr, error, true, 0);
  ASSERT_TRUE(file) << Common::ErrorToText(error);
  Bytes buffer(3000);
  uint64_t count = 0;
  file->Read(buffer.data(), buffer.size(), count);
  // The first volume's 1000 bytes are delivered together with the error, so a caller can keep what
  // came before the gap.
  EXPECT_EQ(count, 1000u);
  EXPECT_EQ(file->TakeError().Code(), file_error::kNotFound);

  // Opened through the first volume the set has no reachable last volume.
  const std::u16string first = folder.Wide("arc.bxa");
  EXPECT_FALSE(backupmedia::OpenMultiFileArchive(root.get(), first.c_str(), nullptr, error, true, 0));
  EXPECT_EQ(error.Code(), file_error::kNotLastVolume);

  // A volume of another set in its place counts as missing too.
  ArchiveSpec other = spec;
  // Only the identity differs. Sizes and data stay the same, so the reader can reject the volume
  // by its archive id alone.
  other.archive_id = 42;
  // The index counts from zero, so 1 is the second volume, the one whose file was removed above.
  folder.Write("arc2.bxa", WriteVolume(other, data, 1));
  file = backupmedia::OpenMultiFileArchive(root.get(), last.c_str(), nullptr, error, true, 0);
  ASSERT_TRUE(file);
  file->Read(buffer.data(), buffer.size(), count);
  EXPECT_EQ(count, 1000u);
  EXPECT_EQ(file->TakeError().Code(), file_error::kNotFound);

  // No such archive at all.
  const std::u16string none = folder.Wide("none.bxa");
  EXPECT_FALSE(backupmedia::OpenMultiFileArchive(root.get(), none.c_str(), nullptr, error, true, 0));
  EXPECT_EQ(error.Code(), file_error::kNotFound);
}

TEST(ArchiveReaderLocal, OldSetTakesItsTimeFromThePlainVolume) {
  TempFolder folder;
  ASSERT_FALSE(folder.Path().empty());
  ArchiveSpec spec;
  spec.form = Form::kOldLast;
  spec.sizes = {500, 600};
  const Bytes data = Pattern(1100);
  // In this layout the last of the two volumes has the plain name arc.bxa, so that is the file
  // whose time is taken below, while the set is opened through arc1.bxa.
  WriteSet(folder, spec, data, Layout::kLastPlain);
  struct stat st {};
  ASSERT_EQ(stat((folder.Path() + "/arc.bxa").c_str(), &st), 0);

  std::unique_ptr<rio_dir> root(OpenLocalRootDir());
  Common::Error error;
  const std::u16string path = folder.Wide("arc1.bxa");
  auto file = backupmedia::OpenMultiFileArchive(root.get(), path.c_str(), nullptr, error, true, 0);
  ASSERT_TRUE(file) << Common::ErrorToText(error);
  EXPECT_EQ(ReadWhole(*file), data);
  backupmedia::FileTimeRequest time;
  time.code = backupmedia::kGetFileTimeCode;
  file->IOCTL(time);
  EXPECT_FALSE(file->HasError());
  // The folder entry's last-write time, in milliseconds since 1970.
  const int64_t expected = static_cast<int64_t>(st.st_mtime) * 1000;
  // st_mtime holds whole seconds, while the reader may keep the fraction. A file written at 5.7 s
  // gives 5000 here against 5700, so up to a second of difference is accepted.
  EXPECT_LE(std::llabs(static_cast<int64_t>(time.file_time) - expected), 1000) << time.file_time;
}

}  // namespace
}  // namespace backup_test
