// The prefill folder over real volume sets in temporary folders, written by
// the independent fixture writer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "core/backup/archive_reader.h"
#include "core/common/text.h"
#include "core/file/windows/windows_dir.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/legacy_pf_dir.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/program.h"
#include "fixtures/prefill_fixture.h"

namespace {

using namespace Backup::Online;
namespace fx = prefill_fixture;

// Gives each test its own temporary folder and a stream_ of three blocks: image, journal and
// metadata. Tests write stream_ out as volume sets and compare what the prefill folder returns
// with the same blocks.
class PfDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/pf_dir_test_XXXXXX";
    const char* made = mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    dir_ = made;
    // Larger than the 65536-byte buffer of ReadAll, so reading the image back takes at least four
    // reads.
    stream_.image = fx::PatternBytes(200000, 31);
    stream_.journal = fx::PatternBytes(3333, 32);
    const std::string text = "the parameters";
    stream_.metadata.assign(text.begin(), text.end());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Sub(const std::string& name) {
    const std::string sub = dir_ + "/" + name;
    std::filesystem::create_directories(sub);
    return sub;
  }

  // Packs stream_ as it is at the time of the call, so a test that changes a block must do so
  // first. The returned paths let a test remove a volume later.
  std::vector<std::string> Write(const std::string& folder, const std::string& name, size_t volumes,
                                 fx::VolumeNaming naming = fx::VolumeNaming::kNumbered) {
    fx::VolumeSet set;
    set.name = name;
    set.volumes = volumes;
    set.naming = naming;
    return fx::WriteVolumeSet(folder, set, fx::BuildPackedStream(stream_));
  }

  // The root is destroyed on return, so the folder handed out is used without it. A failed open is
  // looked for on the root, which made the call.
  static std::unique_ptr<i_dir> Folder(const std::string& path) {
    std::unique_ptr<rio_dir> root(OpenLocalRootDir());
    std::unique_ptr<i_dir> folder(root->OpenDir(Common::Utf8StringToWide(path).c_str()));
    EXPECT_FALSE(root->HasError());
    return folder;
  }

  // Reads from the current position, so a file already read from needs a Rewind first. A count of
  // 0 ends the loop; the check after it tells a failed read from the end of the file.
  static std::vector<uint8_t> ReadAll(ri_file& file) {
    std::vector<uint8_t> out;
    uint8_t buffer[65536];
    for (;;) {
      uint64_t count = 0;
      file.Read(buffer, sizeof buffer, count);
      if (count == 0) break;
      out.insert(out.end(), buffer, buffer + count);
    }
    EXPECT_FALSE(file.HasError());
    return out;
  }

  static std::string MessageOf(const Common::Error& error) { return Common::WideToUtf8String(error.Message()); }

  std::string dir_;
  fx::PackedStream stream_;
};

// The journal is listed before the image. The parameters entry appears neither in Names nor in the
// iteration, yet opens by its name.
TEST_F(PfDirTest, OneVolumeSetShowsTwoFilesAndTheHiddenEntry) {
  const std::string folder = Sub("a");
  Write(folder, "arc_D.bxa", 2, fx::VolumeNaming::kFirstPlain);
  auto dir = OpenPFasDir(Folder(folder));
  EXPECT_EQ(dir->Names(), (std::vector<std::u16string>{u"arc_D.bxa.jrnl", u"arc_D.bxa"}));

  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  ASSERT_TRUE(it);
  EXPECT_EQ(std::u16string(it->Name()), u"arc_D.bxa.jrnl");
  it->Next();
  EXPECT_EQ(std::u16string(it->Name()), u"arc_D.bxa");
  it->Next();
  // The end of the iteration is reported as an error on the iterator, raised by the Next that
  // steps past the last entry.
  EXPECT_EQ(it->TakeError().Code(), file_error::kEndOfFile);

  std::unique_ptr<ri_file> journal(dir->OpenI(u"arc_D.bxa.jrnl", false));
  ASSERT_TRUE(journal) << MessageOf(dir->PeekError());
  EXPECT_EQ(journal->Size(), stream_.journal.size());
  EXPECT_EQ(ReadAll(*journal), stream_.journal);

  std::unique_ptr<ri_file> parameters(dir->OpenI(kParametersEntryName, false));
  ASSERT_TRUE(parameters);
  EXPECT_EQ(ReadAll(*parameters), stream_.metadata);

  // Opening by iterator, and each file with its own reader: two opens of the
  // archive read independently, and outlive the folder.
  std::unique_ptr<i_dir::iterator> second(dir->GetIterator());
  // One step past the journal, so that the iterator stands on the image.
  second->Next();
  std::unique_ptr<ri_file> image(dir->OpenI(second.get(), false));
  std::unique_ptr<ri_file> again(dir->OpenI(u"arc_D.bxa", false));
  ASSERT_TRUE(image && again);
  dir.reset();
  uint8_t a[10], b[10];
  // Only image moves; again must still read from offset 0, which shows that the two files keep
  // separate positions.
  image->Seek(100000);
  image->Read(a, sizeof a);
  again->Read(b, sizeof b);
  EXPECT_EQ(std::vector<uint8_t>(a, a + 10),
            std::vector<uint8_t>(stream_.image.begin() + 100000, stream_.image.begin() + 100010));
  EXPECT_EQ(std::vector<uint8_t>(b, b + 10), std::vector<uint8_t>(stream_.image.begin(), stream_.image.begin() + 10));
  image->Rewind();
  EXPECT_EQ(ReadAll(*image), stream_.image);

  backupmedia::VolumeInfoRequest query;
  query.code = backupmedia::kGetVolumeInfoCode;
  // Asked at position 0, the query must report the length of the whole image, 200000, though the
  // set has two volumes.
  query.position = 0;
  image->IOCTL(query);
  EXPECT_FALSE(image->HasError());
  EXPECT_EQ(query.length, static_cast<int64_t>(stream_.image.size()));
}

// Each refusal leaves its error on the folder, and TakeError clears it before the next call. The
// last HasError relies on that, and also shows that OpenSelf and CompareDir set no error.
TEST_F(PfDirTest, OtherOperationsAreRefused) {
  const std::string folder = Sub("b");
  Write(folder, "arc_F.bxa", 1);
  auto dir = OpenPFasDir(Folder(folder));
  // Differs from the entry in the case of one letter: names are matched exactly here, unlike the
  // .bxa suffix in the folder scan.
  EXPECT_EQ(dir->OpenI(u"Arc_F.bxa", false), nullptr);
  EXPECT_EQ(dir->TakeError().Code(), file_error::kNotFound);
  // The cast selects the overload; a bare nullptr would fit the name and iterator ones too.
  EXPECT_EQ(dir->OpenI(static_cast<const file_identifier*>(nullptr), false), nullptr);
  EXPECT_EQ(dir->TakeError().Code(), file_error::kNotSupported);
  EXPECT_EQ(dir->OpenDir(u"arc_F.bxa"), nullptr);
  EXPECT_EQ(dir->TakeError().Code(), file_error::kNotFound);
  const char16_t* path = u"x/y";
  EXPECT_EQ(dir->OpenDirOfFile(path), nullptr);
  EXPECT_EQ(dir->TakeError().Code(), file_error::kNotSupported);
  EXPECT_EQ(dir->GetIterator(u"arc_F.bxa"), nullptr);
  EXPECT_EQ(dir->TakeError().Code(), file_error::kNotSupported);
  EXPECT_EQ(dir->GetSelfIterator(), nullptr);
  EXPECT_EQ(dir->TakeError().Code(), file_error::kNotSupported);
  EXPECT_EQ(dir->OpenSelf(), nullptr);
  EXPECT_EQ(dir->CompareDir(dir.get()), 2);
  EXPECT_FALSE(dir->HasError());

  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  EXPECT_EQ(it->Size(), 0u);
  EXPECT_EQ(it->TakeError().Code(), file_error::kNotSupported);
}

// The names keep the case found on disk. An _F set lists its journal block under .meta, where an
// _D set uses .jrnl.
TEST_F(PfDirTest, FolderScanFindsTheSetWhateverTheCase) {
  const std::string folder = Sub("c");
  Write(folder, "ARC_F.BXA", 3);
  std::ofstream(folder + "/notes.txt") << "not a volume";
  auto dir = OpenPFasDir(Folder(folder));
  EXPECT_EQ(dir->Names(), (std::vector<std::u16string>{u"ARC_F.BXA.meta", u"ARC_F.BXA"}));
  std::unique_ptr<ri_file> journal(dir->OpenI(u"ARC_F.BXA.meta", false));
  ASSERT_TRUE(journal);
  EXPECT_EQ(ReadAll(*journal), stream_.journal);
}

// The kind letter is case-sensitive, so arc_d.bxa is found as a set but its kind stays unknown.
// The .bak set makes a folder that has files but no .bxa among them.
TEST_F(PfDirTest, FolderMustHoldExactlyOneSet) {
  struct Case {
    const char* what;
    std::vector<std::string> sets;  // names of one-volume sets written
    const char* message;
  };
  const Case cases[] = {
      {"two sets", {"one_D.bxa", "two_D.bxa"},
       "There are several Prefill backups in this directory. Please process them one by one or distribute them to "
       "separate directories.\n"},
      {"none", {"arc_D.bak"}, "No .bxa file of the Prefill backup is found. Cannot perform Prefill without it."},
      {"unknown kind", {"arc_d.bxa"}, "Cannot determine whether the backup is a disk backup or a file backup."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder for each case, since sets left by an earlier one would be counted too.
    const std::string folder = Sub("d" + std::to_string(n++));
    for (const auto& name : c.sets) Write(folder, name, 1);
    try {
      OpenPFasDir(Folder(folder));
      // Reached only if the open did not throw.
      ADD_FAILURE();
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), 1);
      EXPECT_EQ(MessageOf(error), c.message);
    }
  }
}

TEST_F(PfDirTest, NamedVolumeMustBeABxaFile) {
  const std::string folder = Sub("e");
  Write(folder, "arc_D.bxa", 3);
  // Naming any volume of the set is enough: the entry is called arc_D.bxa, after the set and not
  // after volume 2.
  auto dir = OpenPFasDir(Folder(folder), u"arc_D2.bxa");
  EXPECT_EQ(dir->Names()[1], u"arc_D.bxa");
  try {
    OpenPFasDir(Folder(folder), u"arc_D2.bxa.meta");
    ADD_FAILURE();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), 1);
    EXPECT_EQ(MessageOf(error), "It is not a valid .bxa file of the Prefill backup.");
  }
}

TEST_F(PfDirTest, VolumeLostAfterOpeningIsACorruptedBackup) {
  const std::string folder = Sub("f");
  const auto paths = Write(folder, "arc_D.bxa", 3);
  auto dir = OpenPFasDir(Folder(folder));
  // Removed after the folder was opened. An open handle would keep the data readable on POSIX, so
  // the failure below shows that OpenI goes back to the files by name.
  std::filesystem::remove(paths[0]);
  EXPECT_EQ(dir->OpenI(u"arc_D.bxa", false), nullptr);
  const Common::Error error = dir->TakeError();
  EXPECT_EQ(error.Code(), file_error::kNotFound);
  EXPECT_EQ(error.GetReason().Code(), file_error::kCorrupted);
  EXPECT_EQ(error.GetReason().GetReason().Code(), 0);
}

// The parameters command prints a block without its zero byte in pieces as
// it reads them: the block is never held whole (it may be hundreds of MB).
TEST_F(PfDirTest, ParametersAreWrittenPieceByPiece) {
  // Has no put area, so block writes arrive in xsputn with their full size and single characters
  // in overflow. Only the former count towards largest.
  struct Pieces : std::streambuf {
    std::streamsize largest = 0;
    std::string text;
    std::streamsize xsputn(const char* data, std::streamsize count) override {
      largest = std::max(largest, count);
      text.append(data, static_cast<size_t>(count));
      return count;
    }
    int overflow(int c) override {
      if (c != EOF) text.push_back(static_cast<char>(c));
      return c;
    }
  } pieces;
  // 3 MiB, which takes at least 48 pieces at the 64 KiB limit checked below.
  const std::string block(3u << 20, 'q');
  stream_.metadata.assign(block.begin(), block.end());
  const std::string folder = Sub("large");
  Write(folder, "arc_D.bxa", 2);
  std::string args[] = {"pf_tool", "--parameters", "--vault", folder};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
  {
    // Standard output goes to pieces until the command ends, also by a throw.
    const struct Redirect {
      // rdbuf returns the buffer it replaces, kept here for the destructor. The block ends before
      // pieces is destroyed, so std::cout never points to a dead buffer.
      std::streambuf* previous;
      ~Redirect() { std::cout.rdbuf(previous); }
    } redirect{std::cout.rdbuf(&pieces)};
    RunCommand(4, argv);
  }
  // Exact equality means that the command may print nothing else, not even a closing newline.
  // EXPECT_EQ would put both 3 MiB strings into a failure message.
  EXPECT_TRUE(pieces.text == block);
  EXPECT_LE(pieces.largest, 64 * 1024);
}

}  // namespace
