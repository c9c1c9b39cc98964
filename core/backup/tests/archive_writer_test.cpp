// The multi-volume archive writer over real folders, read back through the
// project's own multi-volume reader.
#include "core/backup/archive_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/backup/archive.h"
#include "core/backup/archive_reader.h"
#include "core/backup/file_writer.h"
#include "core/backup/tests/volume_writer.h"
#include "core/file/windows/windows_dir.h"
#include "platform/win/dirs.h"
#include "testing/support/temp_folder.h"

namespace backup_test {
namespace {

using backupmedia::ArchiveOptions;
using backupmedia::CreateArchive;

class Folder : public test_support::TempFolder {
 public:
  Folder() : test_support::TempFolder("bxw") {}
  std::u16string Wide(const std::string& name = "") const {
    const std::string full = name.empty() ? Path() + "/" : Path() + "/" + name;
    return std::u16string(full.begin(), full.end());
  }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Path())) names.insert(entry.path().filename());
    return names;
  }
  Bytes Read(const std::string& name) const {
    std::ifstream in(Path() + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
};

ArchiveOptions ToolOptions() { return ArchiveOptions{0, false, 0x7fffffffffffffff, 0, 0}; }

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
  out.resize(count);
  error = reader->TakeError();
  return out;
}

void WriteAll(rio_file& file, const Bytes& data, size_t piece) {
  for (size_t at = 0; at < data.size(); at += piece) {
    const size_t n = std::min(piece, data.size() - at);
    file.o_file::Write(data.data() + at, n);
    ASSERT_FALSE(file.HasError()) << Common::ErrorToText(file.PeekError());
  }
}

TEST(ArchiveWriter, TenBytesMakeOnePlainVolumeWithItsFooter) {
  Folder folder;
  Common::Error error;
  auto writer = Create(folder, "arc.bxa", ToolOptions(), error);
  ASSERT_TRUE(writer) << Common::ErrorToText(error);
  const Bytes data = Pattern(10);
  WriteAll(*writer, data, 10);
  writer->Flush();
  ASSERT_FALSE(writer->HasError()) << Common::ErrorToText(writer->PeekError());
  writer.reset();

  EXPECT_EQ(folder.Names(), std::set<std::string>{"arc.bxa"});
  const Bytes volume = folder.Read("arc.bxa");
  // Header, data, one row, the reversed header; a folder's block is 1 byte.
  ASSERT_EQ(volume.size(), 32u + 10 + 12 + 32);
  EXPECT_EQ(Bytes(volume.begin() + 32, volume.begin() + 42), data);
  EXPECT_EQ(Bytes(volume.begin(), volume.begin() + 4), (Bytes{0xce, 0x24, 0xb9, 0xa2}));
  EXPECT_EQ(Bytes(volume.end() - 4, volume.end()), (Bytes{0xa2, 0xb9, 0x24, 0xce}));
  for (int i = 0; i < 32; ++i) EXPECT_EQ(volume[volume.size() - 1 - i], volume[i]) << i;

  EXPECT_EQ(ReadBack(folder, "arc.bxa", error), data);
  EXPECT_FALSE(error.Failed()) << Common::ErrorToText(error);
}

TEST(ArchiveWriter, LargeWritesRoundTripThroughTheReader) {
  Folder folder;
  Common::Error error;
  auto writer = Create(folder, "big.bxa", ToolOptions(), error);
  ASSERT_TRUE(writer) << Common::ErrorToText(error);
  const Bytes data = Pattern(13 * 1024 * 1024 + 12345, 3);
  WriteAll(*writer, data, 5 * 1024 * 1024 + 7);
  writer->Flush();
  ASSERT_FALSE(writer->HasError()) << Common::ErrorToText(writer->PeekError());
  writer.reset();
  EXPECT_EQ(folder.Names(), std::set<std::string>{"big.bxa"});
  EXPECT_EQ(ReadBack(folder, "big.bxa", error), data);
  EXPECT_FALSE(error.Failed()) << Common::ErrorToText(error);
}

TEST(ArchiveWriter, ReleasedUnflushedRemovesItsVolumes) {
  Folder folder;
  Common::Error error;
  auto writer = Create(folder, "gone.bxa", ToolOptions(), error);
  ASSERT_TRUE(writer) << Common::ErrorToText(error);
  WriteAll(*writer, Pattern(9 * 1024 * 1024), 1 << 20);
  EXPECT_FALSE(folder.Names().empty());
  writer.reset();
  EXPECT_TRUE(folder.Names().empty());
}

}  // namespace
}  // namespace backup_test
