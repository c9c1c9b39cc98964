// The records of what this machine sent: a record vouches only for the file,
// the service and the entry it was written for, and a damaged or planted one
// vouches for nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "core/common/text.h"
#include "core/file/windows/windows_dir.h"
#include "core/include/file/dir_delegate.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/upload_record.h"
#include "testing/support/temp_folder.h"

namespace Backup::Online {
namespace {

class UploadRecordsTest : public ::testing::Test {
 protected:
  std::unique_ptr<UploadRecords> Open(const std::u16string& service = u"host:1 12#alice") {
    std::unique_ptr<rio_dir> root(OpenLocalRootDir());
    const std::u16string path = Common::Utf8StringToWide(folder_.Path());
    std::unique_ptr<rio_dir> folder(root->OpenDir(path.c_str()));
    EXPECT_TRUE(folder);
    return std::make_unique<UploadRecords>(std::move(folder), service);
  }
  // The one record file of the folder.
  std::string RecordFile() {
    std::string found;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.Path())) {
      EXPECT_TRUE(found.empty()) << entry.path();
      found = entry.path().string();
    }
    return found;
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void WriteAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  test_support::TempFolder folder_{"upload_records"};
  const std::u16string path_ = u".pftmp/arc_D.bxa";
  EntryIdentity entry_{u"arc_D.bxa", 8 << 20, {}};
};

TEST_F(UploadRecordsTest, ARecordVouchesOnlyForItsFileServiceAndEntry) {
  std::unique_ptr<UploadRecords> records = Open();
  entry_.digest[0] = 7;
  EXPECT_EQ(records->Confirmed(path_, entry_), 0u);
  records->Write(path_, entry_, 5 << 20);
  EXPECT_EQ(records->Confirmed(path_, entry_), uint64_t{5} << 20);
  records->Write(path_, entry_, 6 << 20);
  EXPECT_EQ(records->Confirmed(path_, entry_), uint64_t{6} << 20);

  const struct {
    const char* what;
    std::function<void(EntryIdentity&)> change;
  } others[] = {
      {"another backup's digest", [](EntryIdentity& e) { e.digest[63] ^= 1; }},
      {"another size", [](EntryIdentity& e) { ++e.size; }},
      {"another entry name", [](EntryIdentity& e) { e.name = u"arc_D.bxa.jrnl"; }},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.what);
    EntryIdentity changed = entry_;
    other.change(changed);
    EXPECT_EQ(records->Confirmed(path_, changed), 0u);
  }
  EXPECT_EQ(records->Confirmed(u"box/arc_D.bxa", entry_), 0u);
  EXPECT_EQ(Open(u"host:1 12#bob")->Confirmed(path_, entry_), 0u);

  records->Remove(path_);
  EXPECT_EQ(records->Confirmed(path_, entry_), 0u);
  // Removing what is not there is no failure.
  records->Remove(path_);
  EXPECT_TRUE(std::filesystem::is_empty(folder_.Path()));
}

// A lone surrogate is kept in the record's key and text: a record written
// for one vouches for no other name, nor for the name with U+FFFD in its place.
TEST_F(UploadRecordsTest, ARecordKeepsEveryUnitOfItsNames) {
  const std::u16string lone_high(1, char16_t{0xD900});
  const std::u16string lone_low(1, char16_t{0xDD00});
  const std::u16string replaced = u"\uFFFD";
  const struct {
    const char* what;
    std::u16string written;
    std::u16string other;
  } cases[] = {
      {"high and low", lone_high, lone_low},
      {"low and high", lone_low, lone_high},
      {"lone and replacement", lone_high, replaced},
      {"replacement and lone", replaced, lone_low},
      {"inside other text", u"a" + lone_high + u"b", u"a" + lone_low + u"b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // In the entry's name.
    {
      std::unique_ptr<UploadRecords> records = Open();
      EntryIdentity written = entry_;
      written.name = c.written;
      EntryIdentity other = entry_;
      other.name = c.other;
      records->Write(path_, written, 1000);
      EXPECT_EQ(records->Confirmed(path_, written), 1000u);
      EXPECT_EQ(records->Confirmed(path_, other), 0u);
      records->Remove(path_);
    }
    // In the file's path: each has a record of its own.
    {
      std::unique_ptr<UploadRecords> records = Open();
      records->Write(path_ + c.written, entry_, 2000);
      EXPECT_EQ(records->Confirmed(path_ + c.written, entry_), 2000u);
      EXPECT_EQ(records->Confirmed(path_ + c.other, entry_), 0u);
      records->Write(path_ + c.other, entry_, 3000);
      EXPECT_EQ(records->Confirmed(path_ + c.written, entry_), 2000u);
      records->Remove(path_ + c.written);
      records->Remove(path_ + c.other);
    }
    // In the service's name.
    {
      Open(u"host:1 12#" + c.written)->Write(path_, entry_, 4000);
      EXPECT_EQ(Open(u"host:1 12#" + c.written)->Confirmed(path_, entry_), 4000u);
      EXPECT_EQ(Open(u"host:1 12#" + c.other)->Confirmed(path_, entry_), 0u);
      Open(u"host:1 12#" + c.written)->Remove(path_);
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder_.Path()));
  }
}

// Records stay readable across versions: a record of clean names is named
// by the SHA-256 of its key and holds the hex of the names' UTF-8.
TEST_F(UploadRecordsTest, AStoredRecordOfCleanNamesReads) {
  const std::u16string path = u".pftmp/\u00e9t\u00e9 \U0001F600.bxa";
  const EntryIdentity entry{u"\u00e9t\u00e9 \U0001F600.bxa", 8 << 20, {}};
  // The name from sha256sum of "host:1 12#alice\n" and the path's UTF-8.
  const std::string file =
      folder_.Path() + "/250d0b155e88997a27a63ceb1bebc7e5c9e3268ca9b65b81a1de91d822c69ce8.rec";
  const std::string stored =
      "pf_tool upload record 1\n"
      "service 686f73743a3120313223616c696365\n"
      "path 2e7066746d702fc3a974c3a920f09f98802e627861\n"
      "entry c3a974c3a920f09f98802e627861\n"
      "size 8388608\n"
      "digest " + std::string(128, '0') + "\n"
      "confirmed 4096\n";
  WriteAll(file, stored);
  std::unique_ptr<UploadRecords> records = Open();
  EXPECT_EQ(records->Confirmed(path, entry), 4096u);
  records->Write(path, entry, 4096);
  EXPECT_EQ(RecordFile(), file);
  EXPECT_EQ(ReadAll(file), stored);
}

TEST_F(UploadRecordsTest, ADamagedOrPlantedRecordVouchesForNothing) {
  std::unique_ptr<UploadRecords> records = Open();
  records->Write(path_, entry_, 1000);
  const std::string file = RecordFile();
  const std::string good = ReadAll(file);
  ASSERT_EQ(good.substr(good.size() - 15), "confirmed 1000\n");
  const std::string body = good.substr(0, good.size() - 15);
  const struct {
    const char* what;
    std::string text;
  } damaged[] = {
      {"empty", ""},
      {"cut inside its last line", good.substr(0, good.size() - 3)},
      {"no line feed at the end", good.substr(0, good.size() - 1)},
      {"a count beyond the entry's size", body + "confirmed 8388609\n"},
      {"a count that is no number", body + "confirmed 10x0\n"},
      {"a negative count", body + "confirmed -1\n"},
      {"a count beyond 64 bits", body + "confirmed 99999999999999999999\n"},
      {"a line too many", good + "extra 1\n"},
      {"too large", good + std::string(kUploadRecordMaxBytes, '#')},
  };
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.what);
    WriteAll(file, d.text);
    EXPECT_EQ(records->Confirmed(path_, entry_), 0u);
  }

  // A link planted at the record's name is not read through, and a new
  // record replaces it instead of writing through it.
  const std::string planted = folder_.Path() + "/../planted_record";
  WriteAll(planted, good);
  std::filesystem::remove(file);
  std::filesystem::create_symlink(planted, file);
  EXPECT_EQ(records->Confirmed(path_, entry_), 0u);
  records->Write(path_, entry_, 2000);
  EXPECT_FALSE(std::filesystem::is_symlink(file));
  EXPECT_EQ(ReadAll(planted), good);
  EXPECT_EQ(records->Confirmed(path_, entry_), 2000u);
  std::filesystem::remove(planted);

  // A record its reader would refuse as too large is not written: the old
  // one goes, and nothing is left.
  const std::u16string long_path = u".pftmp/" + std::u16string(kUploadRecordMaxBytes / 2, u'n');
  records->Remove(path_);
  records->Write(long_path, entry_, 3000);
  EXPECT_EQ(records->Confirmed(long_path, entry_), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(folder_.Path()));
}

// Records are read through the folder's own interface: a records folder
// reached through a view of the local folder reads what it wrote, and still
// reads no link planted at a record's name.
TEST_F(UploadRecordsTest, ARecordsFolderBehindAViewReadsItsRecords) {
  std::unique_ptr<UploadRecords> direct = Open();
  std::unique_ptr<rio_dir> root(OpenLocalRootDir());
  std::shared_ptr<rio_dir> local(root->OpenDir(Common::Utf8StringToWide(folder_.Path()).c_str()));
  ASSERT_TRUE(local);
  UploadRecords records(std::make_unique<rio_dir_delegate>(local), u"host:1 12#alice");
  records.Write(path_, entry_, 1000);
  EXPECT_EQ(records.Confirmed(path_, entry_), 1000u);
  EXPECT_EQ(direct->Confirmed(path_, entry_), 1000u);

  const std::string file = RecordFile();
  const std::string planted = folder_.Path() + "/../planted_view_record";
  WriteAll(planted, ReadAll(file));
  std::filesystem::remove(file);
  std::filesystem::create_symlink(planted, file);
  EXPECT_EQ(records.Confirmed(path_, entry_), 0u);
  std::filesystem::remove(planted);
  records.Remove(path_);
  EXPECT_TRUE(std::filesystem::is_empty(folder_.Path()));
}

// A record that can be neither replaced nor removed (a folder with an entry
// stands at its name) ends the upload with a line that names the records
// folder as Linux names it.
TEST_F(UploadRecordsTest, ARecordThatCannotBeWrittenNamesTheFolderAsLinuxDoes) {
  std::unique_ptr<UploadRecords> records = Open();
  records->Write(path_, entry_, 1 << 20);
  const std::string record = RecordFile();
  ASSERT_FALSE(record.empty());
  std::filesystem::remove(record);
  std::filesystem::create_directories(record + "/inside");
  try {
    records->Write(path_, entry_, 2 << 20);
    ADD_FAILURE() << "the record was written";
  } catch (const Common::Error& error) {
    std::string folder = folder_.Path();
    if (folder.back() != '/') folder += '/';
    EXPECT_EQ(ErrorToUserMessage(error), "The record of what was uploaded into \".pftmp/arc_D.bxa\" can be neither "
                                         "written nor removed in the folder \"" + folder +
                                             "\", so the upload cannot go on.");
  }
}

}  // namespace
}  // namespace Backup::Online
