// The recovery's download and operation against the test storage service
// over loopback TLS: several readers on one sparse remote file, holes in the
// target, reconnection after a cut stream, hostile names, subaccount
// certificates.
#include "enterprise/backup/online/prefill/pf_tool/lib/haulback_operation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/common/sleep.h"
#include "platform/win/api.h"
#include "platform/win/dirs.h"
#include "platform/win/errors.h"
#include "platform/win/files.h"
#include "core/common/text.h"
#include "core/file/memory_file.h"
#include "core/file/windows/windows_dir.h"
#include "core/network/cairn/client/tests/tls_fixture.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/tests/service_suite.h"
#include "core/backup/archive_reader.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/file_wrappers.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/hbk_dir.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/legacy_pf_dir.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/lock_wait.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/operations.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/program.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/memory_dir.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/multi_connection_dir.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/parallel_download.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/remote_storage.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/retriable_file.h"
#include "fixtures/prefill_fixture.h"
#include "testing/support/temp_folder.h"

namespace Backup::Online {
namespace {

namespace fx = prefill_fixture;
using cairn_tls_test::Pki;
using storage_service::RequestType;

constexpr uint64_t kMiB = 1024 * 1024;

std::vector<uint32_t> g_sleeps;
void RecordSleep(uint32_t ms) { g_sleeps.push_back(ms); }


std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> bytes(in ? static_cast<size_t>(in.tellg()) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Whether offset lies in a hole of the file at path.
bool InHole(const std::string& path, uint64_t offset) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  ::close(fd);
  return data < 0 || static_cast<uint64_t>(data) > offset;
}

// Everything an i_file delivers from its position.
std::vector<uint8_t> ReadFile(ri_file& file) {
  std::vector<uint8_t> bytes(static_cast<size_t>(file.Size()));
  file.Rewind();
  if (!bytes.empty()) file.i_file::Read(bytes.data(), bytes.size());
  EXPECT_FALSE(file.HasError()) << Common::ErrorToText(file.PeekError());
  return bytes;
}

std::vector<std::string> FolderNames(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// What the service's listing says of the file at path: its size and the
// space it takes.
ListedFile Listed(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return ListedFile{static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_blocks) * 512};
}

class HaulbackTest : public ServiceSuite {
 protected:
  void SetUp() override {
    static int n = 0;
    service_ = cairn_tls_test::StartService(*pki_, "hbk" + std::to_string(++n));
    box_ = service_->AccountDir("e:12#alice") + "/box";
    std::filesystem::create_directories(box_);
    g_sleeps.clear();
  }
  void TearDown() override { service_->Stop(); }

  std::unique_ptr<rio_dir> Connect(const std::string& bundle) {
    StorageSession session = ConnectWithBundle(bundle, service_->port());
    notices_ = session.notices;
    return std::move(session.root);
  }
  std::unique_ptr<rio_dir> FinalFolder() {
    root_ = Connect(pki_->files().user.bundle);
    std::unique_ptr<rio_dir> folder(root_->OpenDir(u"box/"));
    EXPECT_FALSE(root_->TakeError().Failed());
    return folder;
  }
  void PutFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream(box_ + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  static std::unique_ptr<ro_file> CreateLocal(const std::string& path) {
    std::unique_ptr<rio_dir> root(OpenLocalRootDir());
    const std::u16string wide = Common::Utf8StringToWide(path);
    const char16_t* name = wide.c_str();
    std::unique_ptr<rio_dir> folder(root->OpenDirOfFile(name));
    std::unique_ptr<ro_file> file(folder ? folder->CreateO(name, false, nullptr) : nullptr);
    return file;
  }
  // Copies the box's file name into a file of that name in local_, in chunks
  // of 1 MiB, checked against listed when given; the copy's result.
  Common::Error CopyToLocal(const std::string& name, const ListedFile* listed, uint64_t& written) {
    const std::u16string wide = Common::Utf8StringToWide(name);
    std::unique_ptr<rio_dir> final_folder = FinalFolder();
    std::unique_ptr<ri_file> locked(final_folder->OpenI(wide.c_str(), false));
    std::unique_ptr<ro_file> target = CreateLocal(local_.Path() + "/" + name);
    if (!locked || !target) return file_error::Make(LOCATION_HERE, file_error::kOpen);
    return ParallelCopyFile(*final_folder, wide, *target, written, NewFileSizeLock(std::move(locked)), kMiB, listed);
  }
  // The recovery's target over the local folder at path, as users run it.
  static std::unique_ptr<ro_dir> LocalFolder(const std::string& path) { return NewHbkDir(LocalRioFolder(path)); }
  static std::unique_ptr<rio_dir> LocalRioFolder(const std::string& path) {
    std::unique_ptr<rio_dir> root(OpenLocalRootDir());
    return std::unique_ptr<rio_dir>(root->OpenDir(Common::Utf8StringToWide(path).c_str()));
  }
  // Recovers names (every file when empty) of the box into a new target
  // folder over folder.
  int64_t Recover(const std::string& folder, const std::vector<std::u16string>& names = {}) {
    std::unique_ptr<Interaction> interaction = NewOutputToDisplay(out_);
    std::unique_ptr<ro_dir> target = NewHbkDir(LocalRioFolder(folder));
    std::unique_ptr<rio_dir> final_folder = FinalFolder();
    const AttachedRetryNotices told_retries(notices_.get(), *interaction);
    if (names.empty()) return RestoreAllFiles(std::move(final_folder), std::move(target), *interaction);
    return RestoreSelectedFiles(std::move(final_folder), names, std::move(target), *interaction);
  }

  std::unique_ptr<storage_service::Service> service_;
  std::unique_ptr<rio_dir> root_;
  std::shared_ptr<RetryNotices> notices_;  // of the last root connected
  std::string box_;
  test_support::TempFolder local_{"haulback_test"};
  std::ostringstream out_;
};


TEST(HaulbackNamesTest, OnlyPlainNamesAreSafeTargets) {
  const struct {
    std::u16string name;
    bool safe;
  } cases[] = {
      {u"arc_D.bxa", true}, {u".xml", true}, {u"a b\u00e9.jrnl", true}, {u"", false}, {u".", false},
      {u"..", false}, {u"a/b", false}, {u"a\\b", false}, {std::u16string(u"a\0b", 3), false}, {u"a\tb", false},
      {u"a\u007fb", false}, {u"a\u0085b", false},
      // What the local file layer cannot carry: it would refuse the name
      // late, or read it as another.
      {u"a:b.xml", false}, {u"a\"b", false}, {u"a*b", false}, {u"a?b", false}, {u"a<b", false}, {u"a>b", false},
      {u"a|b", false}, {std::u16string{u'a', char16_t{0xD800}, u'b'}, false}, {std::u16string{u'a', char16_t{0xDC00}}, false}, {std::u16string(255, u'n'), true},
      {std::u16string(256, u'n'), false}, {std::u16string(127, u'\u00e9') + u"abc", false},
      {std::u16string(84, u'\u20ac') + u"abc", true}, {u"\U0001F600.xml", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSafeTargetName(c.name), c.safe) << Common::WideToUtf8String(c.name);
}

TEST(HaulbackNamesTest, ArchivesComeDirectlyBeforeTheirSatellites) {
  LockedFiles files;
  for (const char16_t* name :
       {u"x.bxa.jrnl", u"list.xml", u"y.bxa.meta", u"x.bxa", u"y.bxa", u"z.bxa.jrnl", u"y.bxa.jrnl"}) {
    files.push_back(std::make_shared<LockedFile>());
    files.back()->name = name;
  }
  // A second satellite is not dropped from the order (the run refuses it
  // before, naming it).
  std::vector<std::u16string> order;
  for (const auto& file : OrderArchivesBeforeSatellites(files)) order.push_back(file->name);
  EXPECT_EQ(order, (std::vector<std::u16string>{u"list.xml", u"x.bxa", u"x.bxa.jrnl", u"y.bxa", u"y.bxa.meta",
                                                u"y.bxa.jrnl", u"z.bxa.jrnl"}));
  std::erase_if(files, [](const auto& file) { return file->name == u"z.bxa.jrnl"; });  // no archive
  try {
    CheckRecoverable(files);
    ADD_FAILURE() << "two satellites of one archive were taken";
  } catch (const Common::Error& error) {
    EXPECT_NE(ErrorToUserMessage(error).find("The archive \"y.bxa\" has two satellite files, \"y.bxa.meta\" and \"y.bxa.jrnl\""),
              std::string::npos)
        << ErrorToUserMessage(error);
  }
}

// A target that records what is done to it; writes fail once fail_at
// bytes have been written.
class RecordingTarget : public ro_file {
 public:
  using o_file::Write;
  void Write(const void*, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError()) return;
    if (position_ + length > fail_at) {
      StoreError(file_error::Make(LOCATION_HERE, file_error::kWrite));
      return;
    }
    calls.push_back("W" + std::to_string(length));
    position_ += length;
    count = length;
  }
  void Truncate(uint64_t size) override { calls.push_back("T" + std::to_string(size)); }
  uint64_t Seek(uint64_t position) override { return position_ = position; }
  uint64_t SeekRel(int64_t delta) override {
    if (delta != 0) calls.push_back("S" + std::to_string(delta));
    return position_ += static_cast<uint64_t>(delta);
  }
  uint64_t SeekEnd(int64_t) override { return position_; }

  std::vector<std::string> calls;
  uint64_t fail_at = UINT64_MAX;

 private:
  uint64_t position_ = 0;
};

TEST(SparseWriteTest, AllZeroWholePagesBecomeHoles) {
  const struct {
    const char* what;
    std::vector<int> pages;  // 1 data, 0 zeros; a last entry of -n adds n data bytes
    std::vector<std::string> calls;
  } cases[] = {
      {"second page zero", {1, 0}, {"W4096", "S4096", "T8192"}},
      {"one zero page is data", {0}, {"W4096"}},
      {"zero pages between data", {1, 0, 0, 1, 1}, {"W4096", "S8192", "T12288", "W8192"}},
      {"zero pages and a short tail", {0, 0, -10}, {"S8192", "T8192", "W10"}},
      {"data and a last zero page", {1, 1, 0}, {"W8192", "S4096", "T12288"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> buffer;
    for (int page : c.pages) {
      if (page < 0) {
        buffer.insert(buffer.end(), static_cast<size_t>(-page), 7);
      } else {
        buffer.insert(buffer.end(), kSparsePage, static_cast<uint8_t>(page));
      }
    }
    RecordingTarget target;
    SparseWrite(buffer.data(), buffer.size(), target);
    EXPECT_EQ(target.calls, c.calls);
  }
}

TEST_F(HaulbackTest, ASparseFileIsReadBySeveralReadersAndKeepsItsHoles) {
  // 1 MiB chunks, the service's allocation unit: chunks 1-5, 8-9, 11-12,
  // 14-15 and the last are never written, chunk 6 holds a zero page between data.
  constexpr uint64_t kChunk = kMiB;
  const uint64_t size = 17 * kChunk + 1000;
  const std::string source = box_ + "/big.bxa";
  {
    const int fd = ::open(source.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    for (uint64_t chunk : {0, 6, 7, 10, 13, 16}) {
      std::vector<uint8_t> bytes = fx::PatternBytes(kChunk, static_cast<uint32_t>(chunk + 1));
      if (chunk == 6) std::fill(bytes.begin() + 8192, bytes.begin() + 3 * 8192, 0);
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(chunk * kChunk)),
                static_cast<ssize_t>(bytes.size()));
    }
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  if (!InHole(source, 2 * kChunk)) GTEST_SKIP() << "the file system keeps no holes";

  std::unique_ptr<rio_dir> final_folder = FinalFolder();
  std::unique_ptr<ri_file> locked(final_folder->OpenI(u"big.bxa", false));
  ASSERT_TRUE(locked && !final_folder->TakeError().Failed());
  const std::string target_path = local_.Path() + "/big.bxa";
  std::unique_ptr<ro_file> target = CreateLocal(target_path);
  ASSERT_TRUE(target);
  uint64_t written = 0;
  const ListedFile listed = Listed(source);
  Common::Error error = ParallelCopyFile(*final_folder, u"big.bxa", *target, written,
                                         NewFileSizeLock(std::move(locked)), kChunk, &listed);
  ASSERT_FALSE(error.Failed()) << Common::ErrorToText(error);
  target.reset();

  EXPECT_EQ(ReadAll(target_path), ReadAll(source));
  EXPECT_EQ(written, 6 * kChunk);
  for (uint64_t offset : {1 * kChunk, 5 * kChunk, 6 * kChunk + 8192, 8 * kChunk, 11 * kChunk, 17 * kChunk}) {
    EXPECT_TRUE(InHole(target_path, offset)) << offset;
  }
  for (uint64_t offset : {uint64_t{0}, 6 * kChunk, 6 * kChunk + 3 * 8192, 16 * kChunk}) {
    EXPECT_FALSE(InHole(target_path, offset)) << offset;
  }
  // Several connections read, and no hole chunk was asked for.
  std::set<uint64_t> connections;
  for (const auto& entry : service_->Log(RequestType::ReadFile)) {
    connections.insert(entry.connection);
    if (std::stoull(entry.Field("offset")) == size) continue;  // the read past the end
    const uint64_t chunk = std::stoull(entry.Field("offset")) / kChunk;
    EXPECT_TRUE(chunk == 0 || chunk == 6 || chunk == 7 || chunk == 10 || chunk == 13 || chunk == 16)
        << entry.ToString();
  }
  EXPECT_GE(connections.size(), 3u);
}

// Allocation answers that call stored data empty, beyond what the listing
// leaves room for, are not trusted: the chunks are read, and the bytes come
// back as they are stored, never as zeros. Answers that agree keep their
// holes; without a listing nothing is skipped.
TEST_F(HaulbackTest, HolesTheListingLeavesNoRoomForAreRead) {
  const uint64_t archive = 5 * kMiB + 300000;
  storage_service::FileLie no_data;
  no_data.noData = true;
  storage_service::FileLie last_fragments;
  last_fragments.noDataFrom = archive - 3 * kMiB / 2;
  const struct {
    const char* what;
    uint64_t size;
    storage_service::FileLie lie;
    bool listed;
  } cases[] = {
      {"a satellite said to hold no data", 100000, no_data, true},
      {"the last fragments of an archive said to hold no data", archive, last_fragments, true},
      {"an archive said to hold no data, without a listing", archive, no_data, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> bytes = fx::PatternBytes(c.size, 17);
    PutFile("z.bxa", bytes);
    service_->LieAbout("z.bxa", c.lie);
    const ListedFile listed = Listed(box_ + "/z.bxa");
    uint64_t written = 0;
    const Common::Error error = CopyToLocal("z.bxa", c.listed ? &listed : nullptr, written);
    ASSERT_FALSE(error.Failed()) << Common::ErrorToText(error);
    EXPECT_TRUE(ReadAll(local_.Path() + "/z.bxa") == bytes);
    EXPECT_EQ(written, c.size);
    service_->ClearFaults();
  }
}

// A block the service claims larger than its allocation unit would make
// every unit with data count as a whole block of room: such answers give
// no holes.
TEST_F(HaulbackTest, BlocksLargerThanTheUnitGiveNoHoles) {
  service_->Stop();
  storage_service::Options o;
  o.store.fragmentSize = 4096;
  o.store.blockSize = 1 << 20;
  service_ = cairn_tls_test::StartService(*pki_, "hbk-blocks", o);
  box_ = service_->AccountDir("e:12#alice") + "/box";
  std::filesystem::create_directories(box_);
  const std::vector<uint8_t> bytes = fx::PatternBytes(3 * kMiB + 5000, 21);
  PutFile("b.bxa", bytes);
  storage_service::FileLie lie;
  lie.noDataFrom = 2 * kMiB;
  service_->LieAbout("b.bxa", lie);
  const ListedFile listed = Listed(box_ + "/b.bxa");
  uint64_t written = 0;
  const Common::Error error = CopyToLocal("b.bxa", &listed, written);
  ASSERT_FALSE(error.Failed()) << Common::ErrorToText(error);
  const std::string target_path = local_.Path() + "/b.bxa";
  EXPECT_TRUE(ReadAll(target_path) == bytes);
  EXPECT_EQ(written, bytes.size());
}

TEST_F(HaulbackTest, ExtraReadersOnlyForMoreThanTenWholeChunks) {
  constexpr uint64_t kChunk = 64 * 1024;
  const struct {
    uint64_t size;
    bool several;
  } cases[] = {{10 * kChunk + 1, false}, {11 * kChunk, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    PutFile("n.bxa", fx::PatternBytes(c.size, 3));
    service_->ClearLog();
    std::unique_ptr<rio_dir> final_folder = FinalFolder();
    std::unique_ptr<ri_file> locked(final_folder->OpenI(u"n.bxa", false));
    ASSERT_TRUE(locked);
    RecordingTarget target;
    uint64_t written = 0;
    ASSERT_FALSE(ParallelCopyFile(*final_folder, u"n.bxa", target, written, NewFileSizeLock(std::move(locked)), kChunk)
                     .Failed());
    EXPECT_EQ(written, c.size);
    std::set<uint64_t> connections;
    for (const auto& entry : service_->Log(RequestType::ReadFile)) {
      if (std::stoull(entry.Field("offset")) < c.size) connections.insert(entry.connection);
    }
    EXPECT_EQ(connections.size() > 1, c.several);
  }
}

// Sizes the service claims size nothing before they are checked: one beyond
// the signed range fails at once, a huge one fails at the first short read,
// a short one (of one chunk or of more, or none) at the read past it.
TEST_F(HaulbackTest, ACopyChecksTheSizeBeforeAnythingIsSizedByIt) {
  PutFile("s.bxa", fx::PatternBytes(12 * kMiB, 4));
  const struct {
    uint64_t size;
    const char* text;
  } cases[] = {
      {UINT64_MAX, "that no file can have (18446744073709551615 bytes)"},
      {uint64_t{1} << 63, "that no file can have"},
      {uint64_t{1} << 62, "ended at byte"},
      {12 * kMiB - 4096, "holds bytes past the size the service gave for it (12578816 bytes)"},
      {kMiB / 2, "holds bytes past the size the service gave for it (524288 bytes)"},
      {0, "holds bytes past the size the service gave for it (0 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    storage_service::FileLie lie;
    lie.size = c.size;
    service_->LieAbout("s.bxa", lie);
    std::unique_ptr<rio_dir> final_folder = FinalFolder();
    std::unique_ptr<ri_file> locked(final_folder->OpenI(u"s.bxa", false));
    ASSERT_TRUE(locked);
    RecordingTarget target;
    uint64_t written = 0;
    const Common::Error error =
        ParallelCopyFile(*final_folder, u"s.bxa", target, written, NewFileSizeLock(std::move(locked)), kMiB);
    EXPECT_EQ(error.Code(), kErrorOperatorText) << Common::ErrorToText(error);
    const std::string message = ErrorToUserMessage(error);
    // The name stands quoted, as every name in the tool's own lines.
    EXPECT_NE(message.find("\"s.bxa\""), std::string::npos) << message;
    EXPECT_NE(message.find(c.text), std::string::npos) << message;
    service_->ClearFaults();
  }
}

TEST_F(HaulbackTest, ACutDownloadReconnectsAndGoesOnAtTheRightOffset) {
  Common::ScopedSleeper sleeper(&RecordSleep);
  const std::vector<uint8_t> bytes = fx::PatternBytes(3 * kMiB + 5, 9);
  PutFile("cut.bxa", bytes);
  std::unique_ptr<rio_dir> final_folder = FinalFolder();
  std::unique_ptr<ri_file> locked(final_folder->OpenI(u"cut.bxa", false));
  ASSERT_TRUE(locked);
  service_->CutStreamAfter(RequestType::ReadFile, 300000);
  const std::string target_path = local_.Path() + "/cut.bxa";
  std::unique_ptr<ro_file> target = CreateLocal(target_path);
  uint64_t written = 0;
  Common::Error error = ParallelCopyFile(*final_folder, u"cut.bxa", *target, written,
                                         NewFileSizeLock(std::move(locked)), kMiB);
  ASSERT_FALSE(error.Failed()) << Common::ErrorToText(error);
  target.reset();
  EXPECT_EQ(ReadAll(target_path), bytes);
  EXPECT_EQ(written, bytes.size());
  EXPECT_EQ(g_sleeps, std::vector<uint32_t>{kReconnectPauseMs});
  // The read that was cut goes on after the bytes that arrived, and asks
  // only for the rest of its chunk.
  const auto reads = service_->Log(RequestType::ReadFile);
  auto cut = std::find_if(reads.begin(), reads.end(), [](const auto& e) { return e.outcome == "cut"; });
  ASSERT_NE(cut, reads.end());
  const uint64_t cut_at = std::stoull(cut->Field("offset"));
  ASSERT_NE(cut + 1, reads.end());
  const uint64_t resumed = std::stoull((cut + 1)->Field("offset"));
  EXPECT_GT(resumed, cut_at) << (cut + 1)->ToString();
  EXPECT_LE(resumed, cut_at + cut->streamBytes);
  EXPECT_EQ(std::stoull((cut + 1)->Field("offset")) + std::stoull((cut + 1)->Field("size")), cut_at + kMiB)
      << (cut + 1)->ToString();
}

// A link that breaks every connection after some bytes: each retry goes on
// from the first byte not yet received, so the copy completes, and every
// retry is one line on the console.
TEST_F(HaulbackTest, ALinkThatBreaksEveryConnectionStillCompletes) {
  const struct {
    const char* what;
    uint64_t size;
    uint64_t chunk;
    uint64_t cut;
  } cases[] = {
      {"one chunk, cut after each MiB", 3000000, kDownloadChunkSize, kMiB},
      {"one chunk, cut inside a sample", 1000000, kDownloadChunkSize, 100000},
      {"chunks of a MiB, each cut inside", 3 * kMiB + 7, kMiB, 600000},
      {"less than one sample per connection", 200000, kDownloadChunkSize, 40000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_sleeps.clear();
    // Without resumption the copy would never end: a bound turns that into
    // a failure.
    Common::ScopedSleeper sleeper(+[](uint32_t ms) {
      g_sleeps.push_back(ms);
      if (g_sleeps.size() >= 40) CancelReconnection();
    });
    struct Clear {
      ~Clear() { ClearReconnectionCancelForTests(); }
    } clear;
    const std::vector<uint8_t> bytes = fx::PatternBytes(c.size, 31);
    PutFile("link.bxa", bytes);
    std::unique_ptr<rio_dir> final_folder = FinalFolder();
    std::unique_ptr<ri_file> locked(final_folder->OpenI(u"link.bxa", false));
    ASSERT_TRUE(locked);
    service_->CutStreamAfter(RequestType::ReadFile, c.cut, -1);
    const std::string target_path = local_.Path() + "/link.bxa";
    std::unique_ptr<ro_file> target = CreateLocal(target_path);
    std::ostringstream out;
    std::unique_ptr<Interaction> interaction = NewOutputToDisplay(out);
    uint64_t written = 0;
    const Common::Error error = ParallelCopyFile(*final_folder, u"link.bxa", *target, written,
                                                 NewFileSizeLock(std::move(locked)), c.chunk, nullptr,
                                                 interaction.get());
    service_->ClearFaults();
    ASSERT_FALSE(error.Failed()) << Common::ErrorToText(error);
    target.reset();
    EXPECT_TRUE(ReadAll(target_path) == bytes);
    EXPECT_EQ(written, c.size);
    const std::string text = out.str();
    size_t lines = 0;
    for (size_t at = 0; (at = text.find("The connection to the service broke while reading \"link.bxa\"; "
                                        "reconnecting to resume at byte ", at)) != std::string::npos;
         ++at) {
      ++lines;
    }
    EXPECT_GT(lines, 0u) << text;
    EXPECT_EQ(lines, g_sleeps.size()) << text;
  }
}

// A sample larger than the reply announced is a protocol violation: once is
// retried on a new connection, the same at the same byte three times in a
// row ends the copy with a text that names the file.
TEST_F(HaulbackTest, AProtocolViolationAtTheSameByteEndsTheCopy) {
  Common::ScopedSleeper sleeper(&RecordSleep);
  const std::vector<uint8_t> bytes = fx::PatternBytes(3 * kMiB, 12);
  PutFile("v.bxa", bytes);
  const struct {
    int violations;
    size_t reconnects;
    bool recovered;
  } cases[] = {{1, 1, true}, {kProtocolViolationRepeats - 1, kProtocolViolationRepeats - 1, true},
               {100, kProtocolViolationRepeats - 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.violations);
    g_sleeps.clear();
    service_->OversizeSampleNext(c.violations);
    std::unique_ptr<rio_dir> final_folder = FinalFolder();
    std::unique_ptr<ri_file> locked(final_folder->OpenI(u"v.bxa", false));
    ASSERT_TRUE(locked);
    RecordingTarget target;
    uint64_t written = 0;
    const Common::Error error =
        ParallelCopyFile(*final_folder, u"v.bxa", target, written, NewFileSizeLock(std::move(locked)), kMiB);
    EXPECT_EQ(g_sleeps, std::vector<uint32_t>(c.reconnects, kReconnectPauseMs));
    if (c.recovered) {
      EXPECT_FALSE(error.Failed()) << Common::ErrorToText(error);
      EXPECT_EQ(written, bytes.size());
    } else {
      EXPECT_EQ(error.Code(), kErrorOperatorText) << Common::ErrorToText(error);
      EXPECT_FALSE(IsRetriableError(error));
      EXPECT_EQ(ErrorToUserMessage(error),
                "The service broke the protocol 3 times in a row sending the file \"v.bxa\" from byte 0 (Invalid "
                "sample length), so the file cannot be read.");
    }
    service_->ClearFaults();
  }
}

// Requests the storage client repeats on its own are told while the
// recovery waits for them, with why, once for the stretch rather than at
// each retry: when the retries get through, and when they are used up and
// the recovery ends.
TEST_F(HaulbackTest, RequestsTheClientRepeatsAreToldBeforeTheRecoveryGoesOnOrEnds) {
  const ScopedTaskManagerFactory quick_retries(&QuickRetries);
  Common::ScopedSleeper sleeper(&RecordSleep);
  PutFile("a.xml", fx::PatternBytes(100, 3));
  const int tries = static_cast<int>(StorageConnectionSettings().maxRetries) + 1;
  const struct {
    const char* what;
    int failures;
    bool recovered;
  } cases[] = {{"retries that get through", 3, true}, {"retries used up", tries, false}};
  const std::string notice = "A request to the service failed (error 0x9800E0). The tool tries again every 10 seconds [";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    out_.str("");
    QuickRetryTaskManager::retries = 0;
    service_->FailNext(RequestType::GetFileInfoList, 0x9800E0, c.failures);
    const std::string folder = local_.Path() + "/out" + std::to_string(++n);
    std::filesystem::create_directories(folder);
    bool recovered = false;
    try {
      Recover(folder);
      recovered = true;
    } catch (const Common::Error& error) {
      EXPECT_FALSE(c.recovered) << ErrorToUserMessage(error) << " " << Common::ErrorToText(error);
    }
    EXPECT_EQ(recovered, c.recovered);
    EXPECT_EQ(QuickRetryTaskManager::retries.load(), std::min(c.failures, tries - 1));
    // Once, however many retries.
    const std::string told = out_.str();
    const size_t at = told.find(notice);
    EXPECT_NE(at, std::string::npos) << told;
    EXPECT_EQ(told.find(notice, at + 1), std::string::npos) << told;
    if (c.recovered) {
      EXPECT_LT(at, told.find("Downloading file")) << told;
    }
    service_->ClearFaults();
  }
}

// An opening that meets the same protocol violation after every
// reconnection ends with a text that names the file.
TEST_F(HaulbackTest, AnOpeningThatBreaksTheProtocolEveryTimeEnds) {
  const ScopedTaskManagerFactory quick_retries(&QuickRetries);
  Common::ScopedSleeper sleeper(&RecordSleep);
  PutFile("o.bxa", fx::PatternBytes(1000, 2));
  std::unique_ptr<rio_dir> final_folder = FinalFolder();
  // Each opening asks the size once and again at every retry of the client;
  // more than enough for every opening the tool makes.
  const int tries = static_cast<int>(StorageConnectionSettings().maxRetries) + 1;
  service_->WrongInvokeIdNext(RequestType::GetFileSize, 10 * tries);
  std::unique_ptr<ri_file> file(final_folder->OpenI(u"o.bxa", false));
  const Common::Error error = final_folder->TakeError();
  EXPECT_FALSE(file);
  EXPECT_FALSE(IsRetriableError(error));
  EXPECT_EQ(ErrorToUserMessage(error),
            "The service broke the protocol 3 times in a row opening the file \"o.bxa\" (Unexpected invoke id), so the "
            "file cannot be read.");
  EXPECT_EQ(g_sleeps, std::vector<uint32_t>(kProtocolViolationRepeats - 1, kReconnectPauseMs));
  service_->ClearFaults();
}

// A reconnection whose reopening of a file meets the same protocol
// violation on every try ends, naming the file, instead of reconnecting for
// ever.
TEST_F(HaulbackTest, AReconnectionThatBreaksTheProtocolEveryTimeEnds) {
  const ScopedTaskManagerFactory quick_retries(&QuickRetries);
  Common::ScopedSleeper sleeper(&RecordSleep);
  PutFile("r.bxa", fx::PatternBytes(1000, 4));
  std::unique_ptr<rio_dir> final_folder = FinalFolder();
  std::unique_ptr<ri_file> file(final_folder->OpenI(u"r.bxa", false));
  ASSERT_TRUE(file);
  // The read breaks the protocol once; every reopening after asks the size
  // and gets another request's answer, more times than any bound would allow.
  service_->OversizeSampleNext(1);
  service_->WrongInvokeIdNext(RequestType::GetFileSize, 1000);
  std::vector<uint8_t> buffer(1000);
  uint64_t count = 0;
  file->Read(buffer.data(), buffer.size(), count);
  const Common::Error error = file->TakeError();
  EXPECT_FALSE(IsRetriableError(error)) << Common::ErrorToText(error);
  EXPECT_EQ(ErrorToUserMessage(error),
            "The service broke the protocol 3 times in a row opening the file \"r.bxa\" (Unexpected invoke id), so the "
            "file cannot be read.");
  EXPECT_EQ(g_sleeps, std::vector<uint32_t>(kProtocolViolationRepeats, kReconnectPauseMs));
  service_->ClearFaults();
}

// A listing that names a file twice comes again the same: the recovery
// fails at once, naming the file, without a second listing or a pause.
TEST_F(HaulbackTest, AListingThatNamesAFileTwiceFailsAtOnce) {
  Common::ScopedSleeper sleeper(&RecordSleep);
  PutFile("a.xml", fx::PatternBytes(10, 1));
  storage_service::FileLie twice;
  twice.listedTwice = true;
  service_->LieAbout("a.xml", twice);
  const std::string folder = local_.Path() + "/out";
  std::filesystem::create_directories(folder);
  try {
    Recover(folder);
    ADD_FAILURE() << "the recovery went on";
  } catch (const Common::Error& error) {
    EXPECT_FALSE(IsRetriableError(error));
    EXPECT_EQ(ErrorToUserMessage(error),
              "The service's listing names the file \"a.xml\" twice, so the listing cannot be trusted.");
  }
  EXPECT_EQ(service_->Log(RequestType::GetFileInfoList).size(), 1u);
  EXPECT_TRUE(g_sleeps.empty());
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(HaulbackTest, AFailingSideEndsTheCopyWithItsError) {
  PutFile("f.bxa", fx::PatternBytes(12 * 64 * 1024 + 3, 5));
  for (bool reader_fails : {true, false}) {
    SCOPED_TRACE(reader_fails ? "reader" : "target");
    std::unique_ptr<rio_dir> final_folder = FinalFolder();
    std::unique_ptr<ri_file> locked(final_folder->OpenI(u"f.bxa", false));
    ASSERT_TRUE(locked);
    RecordingTarget target;
    if (reader_fails) {
      service_->FailNext(RequestType::ReadFile, storage_service::status::kAccessDenied, 2);
    } else {
      target.fail_at = 3 * 64 * 1024;
    }
    uint64_t written = 0;
    Common::Error error = ParallelCopyFile(*final_folder, u"f.bxa", target, written,
                                           NewFileSizeLock(std::move(locked)), 64 * 1024);
    EXPECT_TRUE(error.Failed());
    if (!reader_fails) {
      EXPECT_EQ(error.Code(), file_error::kWrite);
    }
    EXPECT_LT(written, 12u * 64 * 1024);
    service_->ClearFaults();
  }
}

TEST_F(HaulbackTest, RestoreTakesTheBackupFilesInOrderAndSkipsOthers) {
  PutFile("b.bxa.meta", fx::PatternBytes(5000, 1));
  PutFile("a.xml", fx::PatternBytes(100, 2));
  PutFile("b.bxa", fx::PatternBytes(70000, 3));
  PutFile("notes.txt", fx::PatternBytes(10, 4));
  PutFile("empty.JRNL", {});
  std::unique_ptr<Interaction> interaction = NewOutputToDisplay(out_);
  const int64_t total = RestoreAllFiles(FinalFolder(), LocalFolder(local_.Path()), *interaction);
  EXPECT_EQ(total, 75100);
  for (const char* name : {"a.xml", "empty.JRNL"}) {
    EXPECT_EQ(ReadAll(local_.Path() + "/" + name), ReadAll(box_ + "/" + name)) << name;
  }
  // The archive and its satellite became one packed backup.
  EXPECT_EQ(FolderNames(local_.Path()), (std::vector<std::string>{"a.xml", "b.bxa", "empty.JRNL"}));
  const std::string out = out_.str();
  EXPECT_LT(out.find("Downloading file b.bxa ["), out.find("Downloading file b.bxa.meta ["));
  EXPECT_NE(out.find("File a.xml downloaded successfuly."), std::string::npos);
  EXPECT_NE(out.find("0%....25%....50%....75%....100%"), std::string::npos);
}

// Each name once: a name given again is not locked a second time.
TEST_F(HaulbackTest, SelectedNamesAreTakenInCommandLineOrder) {
  PutFile("one.xml", fx::PatternBytes(10, 1));
  PutFile("two.xml", fx::PatternBytes(20, 2));
  std::unique_ptr<Interaction> interaction = NewOutputToDisplay(out_);
  const int64_t total = RestoreSelectedFiles(FinalFolder(), {u"two.xml", u"one.xml", u"two.xml"},
                                             LocalFolder(local_.Path()), *interaction);
  EXPECT_EQ(total, 30);
  EXPECT_LT(out_.str().find("two.xml"), out_.str().find("one.xml"));
  EXPECT_EQ(out_.str().find("Downloading file two.xml"), out_.str().rfind("Downloading file two.xml"));
}

TEST_F(HaulbackTest, UploadThenRecoveryRoundTripsThePackedBackup) {
  // An image with zero pages inside and at its end, which come back as holes.
  fx::PackedStream stream;
  stream.image = fx::PatternBytes(300000, 41);
  std::fill(stream.image.begin() + 8192, stream.image.begin() + 5 * 4096, 0);
  std::fill(stream.image.end() - 10000, stream.image.end(), 0);
  stream.journal = fx::PatternBytes(4321, 42);
  stream.metadata = {'p', 'f'};
  for (bool administrator : {false, true}) {
    SCOPED_TRACE(administrator ? "administrator" : "user");
    const std::string vault = local_.Path() + (administrator ? "/vault-admin" : "/vault");
    const std::string recovered = local_.Path() + (administrator ? "/recovered-admin" : "/recovered");
    std::filesystem::create_directories(vault);
    std::filesystem::create_directories(recovered);
    fx::VolumeSet set;
    set.name = "arc_D.bxa";
    set.volumes = 2;
    fx::WriteVolumeSet(vault, set, fx::BuildPackedStream(stream));

    std::unique_ptr<rio_dir> root = Connect(administrator ? pki_->files().admin.bundle : pki_->files().user.bundle);
    const RemoteFolderNames names = BuildRemoteFolderNames(administrator, u"12", u"alice", u"box");
    std::vector<std::string> args(14, "x");
    args[12] = "--vault";
    args[13] = vault;
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    std::unique_ptr<Interaction> interaction = NewOutputToDisplay(out_);
    testing::internal::CaptureStderr();
    RunPrefillUpload(argv.data(), root.get(), names.temporary, names.final, *interaction);
    testing::internal::GetCapturedStderr();

    std::unique_ptr<rio_dir> final_folder(root->OpenDir(names.final.c_str()));
    ASSERT_FALSE(root->TakeError().Failed());
    const int64_t total = RestoreAllFiles(std::move(final_folder), NewHbkDir(LocalRioFolder(recovered)), *interaction);
    root.reset();
    // Zero pages skipped inside downloaded chunks count as written.
    EXPECT_EQ(total, static_cast<int64_t>(stream.image.size() + stream.journal.size()));

    // One volume set, no satellite file: the pair became one packed backup.
    EXPECT_EQ(FolderNames(recovered), std::vector<std::string>{"arc_D.bxa"});
    std::unique_ptr<PfDir> container = OpenPFasDir(std::unique_ptr<i_dir>(LocalRioFolder(recovered)));
    std::unique_ptr<ri_file> image(container->OpenI(u"arc_D.bxa", false));
    std::unique_ptr<ri_file> journal(container->OpenI(u"arc_D.bxa.jrnl", false));
    std::unique_ptr<ri_file> parameters(container->OpenI(kParametersEntryName, false));
    ASSERT_TRUE(image && journal && parameters);
    EXPECT_TRUE(ReadFile(*image) == stream.image);
    EXPECT_TRUE(ReadFile(*journal) == stream.journal);
    EXPECT_EQ(parameters->Size(), 0u);

    // The whole stream as the archive reader gives it: the fixture's stream
    // without metadata, its digest that of everything before it.
    std::unique_ptr<rio_dir> location = LocalRioFolder(recovered);
    Common::Error error;
    std::unique_ptr<ri_file> whole = backupmedia::OpenMultiFileArchive(location.get(), u"arc_D.bxa", nullptr, error, true, 0);
    ASSERT_TRUE(whole) << Common::ErrorToText(error);
    const std::vector<uint8_t> bytes = ReadFile(*whole);
    fx::PackedStream expected = stream;
    expected.metadata.clear();
    EXPECT_TRUE(bytes == fx::BuildPackedStream(expected));
    ASSERT_GT(bytes.size(), 64u);
    EXPECT_TRUE(std::vector<uint8_t>(bytes.end() - 64, bytes.end()) == fx::Sha512(bytes.data(), bytes.size() - 64));
    // The zero pages of the image are holes in the volume.
    EXPECT_TRUE(InHole(recovered + "/arc_D.bxa", 32 + 3 * 4096));

    // The box is emptied for the next certificate.
    std::filesystem::remove_all(box_);
    std::filesystem::create_directories(box_);
  }
}

TEST_F(HaulbackTest, AnArchiveWithoutItsSatelliteFailsTheRunAndLeavesNoVolume) {
  PutFile("a.bxa", fx::PatternBytes(5000, 1));
  PutFile("b.bxa", fx::PatternBytes(6000, 2));
  PutFile("b.bxa.meta", fx::PatternBytes(100, 3));
  const struct {
    const char* what;
    std::vector<std::u16string> names;
  } cases[] = {
      {"never follows", {u"a.bxa"}},
      {"another archive first", {u"a.bxa", u"b.bxa", u"b.bxa.meta"}},
      {"the whole box", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = local_.Path() + "/out";
    std::filesystem::create_directories(folder);
    try {
      Recover(folder, c.names);
      ADD_FAILURE() << "the recovery succeeded";
    } catch (const Common::Error& error) {
      const std::string message = ErrorToUserMessage(error);
      EXPECT_NE(message.find("a.bxa"), std::string::npos) << message;
      EXPECT_NE(message.find("satellite"), std::string::npos) << message;
    }
    for (const std::string& name : FolderNames(folder)) EXPECT_EQ(name.find("a"), std::string::npos) << name;
    std::filesystem::remove_all(folder);
  }
}

TEST_F(HaulbackTest, TheTargetFolderPacksOnlyTheCurrentArchivesSatellite) {
  // A satellite before its archive, and one whose case differs, are plain files.
  const std::string folder = local_.Path();
  auto dir = std::make_unique<HbkDir>(LocalRioFolder(folder));
  for (const char16_t* name : {u"x.bxa.jrnl", u"list.xml"}) {
    std::unique_ptr<ro_file> file(dir->CreateO(name, false, nullptr));
    ASSERT_TRUE(file);
    file->o_file::Write("abc", 3);
    file->Flush();
    EXPECT_FALSE(file->HasError());
  }
  // A plain file that is never completed leaves nothing behind.
  {
    std::unique_ptr<ro_file> file(dir->CreateO(u"cut.xml", false, nullptr));
    ASSERT_TRUE(file);
    file->o_file::Write("ab", 2);
  }
  std::unique_ptr<ro_file> archive(dir->CreateO(u"x.bxa", false, nullptr));
  ASSERT_TRUE(archive);
  archive->o_file::Write("image", 5);
  archive->Flush();
  archive.reset();
  std::unique_ptr<ro_file> other_case(dir->CreateO(u"x.bxa.JRNL", false, nullptr));
  ASSERT_TRUE(other_case);
  other_case->Flush();
  other_case.reset();
  std::unique_ptr<ro_file> satellite(dir->CreateO(u"x.bxa.jrnl", false, nullptr));
  ASSERT_TRUE(satellite);
  satellite->o_file::Write("journal", 7);
  satellite->Flush();
  EXPECT_FALSE(satellite->HasError());
  satellite.reset();
  // Handed out once only.
  EXPECT_EQ(dir->CreateO(u"x.bxa.jrnl", false, nullptr), nullptr);
  EXPECT_FALSE(dir->TakeError().Failed());
  dir->Finish();
  dir->Remove(u"list.xml");
  EXPECT_EQ(dir->TakeError().Code(), file_error::kNotSupported);
  dir.reset();
  EXPECT_EQ(FolderNames(folder), (std::vector<std::string>{"list.xml", "x.bxa", "x.bxa.JRNL", "x.bxa.jrnl"}));
  EXPECT_EQ(ReadAll(folder + "/x.bxa.jrnl"), (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST_F(HaulbackTest, ASatelliteAboveTheMemoryLimitFailsHonestly) {
  PutFile("s.bxa", fx::PatternBytes(5000, 1));
  PutFile("s.bxa.jrnl", fx::PatternBytes(70000, 2));
  // Zero pages past the limit arrive as a move and a size change.
  std::vector<uint8_t> sparse = fx::PatternBytes(4096, 3);
  sparse.resize(80000, 0);
  sparse.push_back(1);
  PutFile("t.bxa", fx::PatternBytes(5000, 1));
  PutFile("t.bxa.jrnl", sparse);
  // One byte more than the 1 GiB the recovery holds, all holes after its
  // first page: the size arrives in one step and is refused before any of it
  // is held.
  PutFile("u.bxa", fx::PatternBytes(5000, 1));
  PutFile("u.bxa.jrnl", fx::PatternBytes(4096, 3));
  ASSERT_EQ(::truncate((box_ + "/u.bxa.jrnl").c_str(), static_cast<off_t>(1024 * kMiB + 1)), 0);
  const struct {
    const char16_t* archive;
    uint64_t limit;  // 0: the target folder the recovery makes
  } cases[] = {{u"s.bxa", 65536}, {u"t.bxa", 65536}, {u"u.bxa", 0}};
  for (const auto& c : cases) {
    const char16_t* archive = c.archive;
    SCOPED_TRACE(Common::WideToUtf8String(archive));
    const std::string folder = local_.Path() + "/out";
    std::filesystem::create_directories(folder);
    std::unique_ptr<Interaction> interaction = NewOutputToDisplay(out_);
    std::unique_ptr<ro_dir> target = c.limit ? std::make_unique<HbkDir>(LocalRioFolder(folder), c.limit)
                                             : NewHbkDir(LocalRioFolder(folder));
    try {
      RestoreSelectedFiles(FinalFolder(), {archive, std::u16string(archive) + u".jrnl"}, std::move(target),
                           *interaction);
      ADD_FAILURE() << "the recovery succeeded";
    } catch (const Common::Error& error) {
      const std::string message = ErrorToUserMessage(error);
      EXPECT_NE(message.find("larger than the recovery can hold in memory"), std::string::npos) << message;
      EXPECT_TRUE(error.FindCode(file_error::kDiskFull).Empty());
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    std::filesystem::remove_all(folder);
  }
}

TEST_F(HaulbackTest, HostileNamesAreRefusedBeforeAnythingIsCreated) {
  // Names without a backup suffix are not taken at all; these would be.
  const std::u16string names[] = {u"../x.bxa", u"a/b.xml", u"a\\b.meta", u"..\\..\\y.jrnl", u"x\u0001.xml",
                                  u"\u009b.jrnl", u"x\n.bxa"};
  for (const std::u16string& name : names) {
    SCOPED_TRACE(Common::WideToUtf8String(name));
    const std::string inner = local_.Path() + "/inner";
    std::filesystem::create_directories(inner);
    // A listing that holds the name next to a harmless file.
    std::unique_ptr<rio_dir> listing = NewMemoryDir();
    for (const std::u16string& entry : {std::u16string(u"good.xml"), name}) {
      std::unique_ptr<rio_file> file(listing->CreateIO(entry.c_str(), false, nullptr));
      ASSERT_TRUE(file);
      file->o_file::Write("data", 4);
    }
    std::unique_ptr<Interaction> interaction = NewOutputToDisplay(out_);
    try {
      RestoreAllFiles(std::move(listing), LocalFolder(inner), *interaction);
      ADD_FAILURE() << "the recovery went on";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), kErrorOperatorText);
      EXPECT_NE(ErrorToUserMessage(error).find("cannot be recovered"), std::string::npos);
    }
    // The same name given on the command line.
    try {
      RestoreSelectedFiles(FinalFolder(), {u"good.xml", name}, LocalFolder(inner), *interaction);
      ADD_FAILURE() << "the recovery went on";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), kErrorOperatorText);
    }
    EXPECT_TRUE(std::filesystem::is_empty(inner));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(local_.Path())) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"inner"});
    std::filesystem::remove_all(inner);
  }
}

TEST_F(HaulbackTest, SubaccountCertificatesAreRefusedBeforeAnyRequest) {
  const auto box7 = test_pki::WriteClient(pki_->ca(), pki_->dir(), "box7", test_pki::EnterpriseUser("12", "alice", "box7"));
  const auto home = pki_->files().consumer;
  for (const std::string& bundle : {box7.bundle, home.bundle}) {
    SCOPED_TRACE(bundle);
    service_->ClearLog();
    try {
      Connect(bundle);
      ADD_FAILURE() << "the certificate was taken";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), kErrorOperatorText);
      const std::string message = ErrorToUserMessage(error);
      EXPECT_NE(message.find("subaccount"), std::string::npos);
      EXPECT_EQ(message.find('\n'), std::string::npos);
    }
    EXPECT_TRUE(service_->Log().empty());
  }
}

TEST_F(HaulbackTest, AFileThatCannotBeHeldFailsTheLock) {
  // A name the service does not have is named, over the folder's error.
  std::unique_ptr<Interaction> interaction = NewOutputToDisplay(out_);
  try {
    RestoreSelectedFiles(FinalFolder(), {u"missing.bxa"}, LocalFolder(local_.Path()), *interaction);
    ADD_FAILURE() << "the recovery went on";
  } catch (const Common::Error& error) {
    EXPECT_EQ(ErrorToUserMessage(error),
              "The box holds no file named \"missing.bxa\" (given with --file), so it cannot be recovered. Check the "
              "name, whose case counts.");
    const Common::Error folder = error.FindCode(file_error::kNotFound);
    ASSERT_FALSE(folder.Empty()) << Common::ErrorToText(error);
    EXPECT_EQ(Common::WideToUtf8String(folder.Message()), "The specified file does not exist.");
    EXPECT_EQ(static_cast<uint32_t>(folder.GetReason().Code()), storage_service::status::kNoSuchFile);
  }
  // A file that another client holds locked all along is waited for as the
  // upload waits, then cannot be held: the folder's error again, whose
  // reason the operator is told.
  PutFile("held.bxa", fx::PatternBytes(100, 1));
  uint64_t lock = 0;
  ASSERT_EQ(service_->HoldLock({"e:12#alice", "box", "held.bxa"}, 2, lock), storage_service::status::kOk);
  Common::ScopedSleeper sleeper(&RecordSleep);
  out_.str("");
  try {
    RestoreSelectedFiles(FinalFolder(), {u"held.bxa"}, LocalFolder(local_.Path()), *interaction);
    ADD_FAILURE() << "the recovery went on";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), file_error::kLock) << Common::ErrorToText(error);
    EXPECT_EQ(Common::WideToUtf8String(error.Message()), "Failed to lock the file.");
    EXPECT_EQ(static_cast<uint32_t>(error.GetReason().Code()), storage_service::status::kLockConflict);
    EXPECT_EQ(ErrorToUserMessage(error),
              "The user files are currently locked (probably because of an ongoing backup). Try again in 10-20 "
              "minutes.");
  }
  EXPECT_EQ(g_sleeps, std::vector<uint32_t>(kLockWaitTries - 1, kLockWaitPauseMs));
  EXPECT_NE(out_.str().find("File held.bxa is locked. Waiting for it to be released"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(local_.Path()));
}

// The service takes a lock but its reply is lost: the client's resent
// request meets the tool's own orphaned lock. The recovery waits it out as
// the upload does, and completes once it lapses.
TEST_F(HaulbackTest, ALockWhoseReplyWasLostIsWaitedOutAndTheRecoveryCompletes) {
  const ScopedTaskManagerFactory quick_retries(&QuickRetries);
  const std::vector<uint8_t> bytes = fx::PatternBytes(70000, 8);
  PutFile("list.xml", bytes);
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named with --file" : "the whole box");
    g_sleeps.clear();
    // The orphaned lock lapses during the first wait.
    static storage_service::Service* lapsing = nullptr;
    lapsing = service_.get();
    Common::ScopedSleeper sleeper(+[](uint32_t ms) {
      g_sleeps.push_back(ms);
      if (g_sleeps.size() == 1) lapsing->ExpireLocks();
    });
    const std::string folder = local_.Path() + (named ? "/named" : "/whole");
    std::filesystem::create_directories(folder);
    service_->ClearLog();
    service_->DropReplyNext(RequestType::LockFile, 1, 0);
    out_.str("");
    try {
      EXPECT_EQ(Recover(folder, named ? std::vector<std::u16string>{u"list.xml"} : std::vector<std::u16string>{}),
                static_cast<int64_t>(bytes.size()));
    } catch (const Common::Error& error) {
      ADD_FAILURE() << ErrorToUserMessage(error) << " " << Common::ErrorToText(error);
    }
    service_->ClearFaults();
    EXPECT_TRUE(ReadAll(folder + "/list.xml") == bytes);
    const auto locks = service_->Log(RequestType::LockFile);
    EXPECT_EQ(std::count_if(locks.begin(), locks.end(), [](const auto& e) { return e.outcome == "dropped"; }), 1);
    EXPECT_EQ(g_sleeps, std::vector<uint32_t>{kLockWaitPauseMs});
    EXPECT_NE(out_.str().find("File list.xml is locked. Waiting for it to be released"), std::string::npos)
        << out_.str();
  }
}

// Runs the recovery's command line from index 12 on (the words before it are
// the program's) against the box.
int64_t RunRecoveryWords(std::unique_ptr<rio_dir> final_folder, const std::vector<std::string>& words,
                         Interaction& interaction) {
  std::vector<std::string> args(12, "x");
  args.insert(args.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return RunHaulbackRestore(static_cast<int>(args.size()), argv.data(), std::move(final_folder), interaction);
}

TEST_F(HaulbackTest, TheRecoveryCommandLineIsCheckedWordByWord) {
  PutFile("good.xml", fx::PatternBytes(10, 1));
  const std::string folder = local_.Path();
  const struct {
    const char* what;
    std::vector<std::string> words;
    const char* text;
    bool started;  // "Performing Haulback operations..." came first
  } cases[] = {
      {"--vault not at its place", {"--file", folder}, "Incorrect arguments--file", false},
      {"a word other than --file", {"--vault", folder, "--file", "good.xml", "--name", "good.xml"},
       "Incorrect arguments--name", true},
      {"a name missing", {"--vault", folder, "--file", "good.xml", "--file"}, "Too few arguments.", true},
      {"a word other than --file after a name that is not UTF-8",
       {"--vault", folder, "--file", "bad\xff.xml", "--name", "good.xml"}, "Incorrect arguments--name", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Interaction> interaction = NewOutputToDisplay(out_);
    testing::internal::CaptureStderr();
    try {
      RunRecoveryWords(FinalFolder(), c.words, *interaction);
      ADD_FAILURE() << "the recovery went on";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.text);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.started ? "Performing Haulback operations...\n" : "");
    // Nothing was downloaded.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
  }
}

// A name that cannot be a backup file of the box fails the run naming it,
// before anything is locked or written, alone or beside a good name.
TEST_F(HaulbackTest, ANameThatIsNotUtf8OrNoBackupFileIsRefusedByName) {
  PutFile("good.xml", fx::PatternBytes(10, 1));
  PutFile("notes.txt", fx::PatternBytes(10, 2));
  const struct {
    std::vector<std::string> names;
    const char* text;
  } cases[] = {
      {{"bad\xff\xfe.xml", "good.xml"},
       "The file name \"bad\\xFF\\xFE.xml\" given with --file cannot be recovered: it is not UTF-8 text"},
      {{"bad\xff\xfe.xml"}, "The file name \"bad\\xFF\\xFE.xml\" given with --file cannot be recovered"},
      // An encoded surrogate is no UTF-8 either, with the same text.
      {{"b\xED\xA0\x80x.xml"},
       "The file name \"b\\xED\\xA0\\x80x.xml\" given with --file cannot be recovered: it is not UTF-8 text"},
      {{"good.xml", "notes.txt"},
       "The file name \"notes.txt\" given with --file is not a backup file (.xml, .bxa, .meta or .jrnl)"},
      {{"notes.txt"}, "The file name \"notes.txt\" given with --file is not a backup file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.back());
    std::vector<std::string> words = {"--vault", local_.Path()};
    for (const std::string& name : c.names) {
      words.push_back("--file");
      words.push_back(name);
    }
    std::unique_ptr<Interaction> interaction = NewOutputToDisplay(out_);
    service_->ClearLog();
    testing::internal::CaptureStderr();
    try {
      RunRecoveryWords(FinalFolder(), words, *interaction);
      ADD_FAILURE() << "the recovery went on";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), kErrorOperatorText);
      EXPECT_NE(ErrorToUserMessage(error).find(c.text), std::string::npos) << ErrorToUserMessage(error);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Performing Haulback operations...\n");
    EXPECT_TRUE(service_->Log(RequestType::LockFile).empty());
    EXPECT_TRUE(std::filesystem::is_empty(local_.Path()));
  }
}

// A request the service refuses as unsupported keeps the operator's text and
// names the refusal beside it.
TEST_F(HaulbackTest, AnUnsupportedRequestIsNamedAsTheServicesRefusal) {
  PutFile("good.xml", fx::PatternBytes(10000, 1));
  for (const RequestType type : {RequestType::LockFile, RequestType::ReadFile}) {
    SCOPED_TRACE(static_cast<int>(type));
    std::unique_ptr<rio_dir> final_folder = FinalFolder();
    service_->FailNext(type, storage_service::status::kNotSupported);
    std::unique_ptr<Interaction> interaction = NewOutputToDisplay(out_);
    const std::string folder = local_.Path() + "/out";
    std::filesystem::create_directories(folder);
    testing::internal::CaptureStderr();
    try {
      RunRecoveryWords(std::move(final_folder), {"--vault", folder}, *interaction);
      ADD_FAILURE() << "the recovery went on";
    } catch (const Common::Error& error) {
      EXPECT_EQ(ErrorToUserMessage(error),
                "This is not an prefill backup. An prefill backup must be created with the Prefill option enabled.\n"
                "The service answered that it does not support the request (0x980004).");
    }
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    service_->ClearFaults();
  }
}

BOOL FailingWrite(HANDLE, LPCVOID, DWORD, DWORD* written, OVERLAPPED*) {
  *written = 0;
  SetLastError(ERROR_IO_DEVICE);
  return FALSE;
}

DWORD g_create_error = 0;
HANDLE FailingCreate(LPCWSTR, DWORD, DWORD, SECURITY_ATTRIBUTES*, DWORD, DWORD, HANDLE) {
  SetLastError(g_create_error);
  return INVALID_HANDLE_VALUE;
}

// A target folder where nothing can be created (a read-only file system, no
// free inodes, no permission) fails the recovery with a line that names the
// file, the folder and the cause, for a plain file and an archive alike.
TEST_F(HaulbackTest, AFileThatCannotBeCreatedIsNamedWithTheFolderAndTheCause) {
  const struct {
    DWORD error;
    const char* cause;
  } causes[] = {
      {ERROR_WRITE_PROTECT, "The file is read-only."},
      {ERROR_DISK_FULL, "The disk is full."},
      {ERROR_ACCESS_DENIED, "Access to the file is denied."},
  };
  const struct {
    const char* name;
    std::vector<std::string> files;
  } boxes[] = {{"list.xml", {"list.xml"}}, {"arc_D.bxa", {"arc_D.bxa", "arc_D.bxa.jrnl"}}};
  for (const auto& box : boxes) {
    std::filesystem::remove_all(box_);
    std::filesystem::create_directories(box_);
    for (const std::string& file : box.files) PutFile(file, fx::PatternBytes(5000, 3));
    for (const auto& c : causes) {
      SCOPED_TRACE(std::string(box.name) + " " + c.cause);
      const std::string folder = local_.Path() + "/out";
      std::filesystem::create_directories(folder);
      std::unique_ptr<rio_dir> final_folder = FinalFolder();
      std::unique_ptr<Interaction> interaction = NewOutputToDisplay(out_);
      g_create_error = c.error;
      testing::internal::CaptureStderr();
      try {
        platform::ApiOverride<decltype(platform::g_files.CreateFileW)> create(platform::g_files.CreateFileW,
                                                                             &FailingCreate);
        RunRecoveryWords(std::move(final_folder), {"--vault", folder}, *interaction);
        ADD_FAILURE() << "the recovery went on";
      } catch (const Common::Error& error) {
        EXPECT_EQ(ErrorToUserMessage(error), std::string("The recovered file \"") + box.name +
                                                 "\" cannot be created in the target folder \"" + folder +
                                                 "\": " + c.cause)
            << Common::ErrorToText(error);
      }
      testing::internal::GetCapturedStderr();
      EXPECT_TRUE(std::filesystem::is_empty(folder));
      std::filesystem::remove_all(folder);
    }
  }
}

// Plants a link at the first volume of a recovered archive the moment it is
// created, as another user of the folder could after the leftovers of an
// earlier run were removed.
decltype(platform::g_files.CreateFileW) g_real_create = nullptr;
std::string g_plant_folder, g_plant_target;
std::string g_planted;
HANDLE PlantingCreate(LPCWSTR path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security, DWORD disposition,
                      DWORD flags, HANDLE model) {
  const std::string text = Common::WideToUtf8String(std::u16string(path ? path : u""));
  const size_t slash = text.find_last_of("/\\");
  const std::string base = slash == std::string::npos ? text : text.substr(slash + 1);
  if (g_planted.empty() && base.rfind("~pv", 0) == 0) {
    g_planted = base;
    std::filesystem::create_symlink(g_plant_target, g_plant_folder + "/" + base);
  }
  return g_real_create(path, access, share, security, disposition, flags, model);
}

// A volume of a recovered archive is created new: a link standing at its
// temporary name fails the recovery, naming the archive and the folder, and
// what it points to is left as it was.
TEST_F(HaulbackTest, ALinkPlantedAtAVolumeIsNotWrittenThrough) {
  PutFile("arc_D.bxa", fx::PatternBytes(5000, 3));
  PutFile("arc_D.bxa.jrnl", fx::PatternBytes(5000, 4));
  const std::string folder = local_.Path() + "/out";
  std::filesystem::create_directories(folder);
  g_plant_folder = folder;
  g_plant_target = local_.Path() + "/victim";
  g_planted.clear();
  const std::vector<uint8_t> victim = fx::PatternBytes(300, 9);
  {
    std::ofstream out(g_plant_target, std::ios::binary);
    out.write(reinterpret_cast<const char*>(victim.data()), static_cast<std::streamsize>(victim.size()));
  }
  std::unique_ptr<rio_dir> final_folder = FinalFolder();
  std::unique_ptr<Interaction> interaction = NewOutputToDisplay(out_);
  g_real_create = platform::g_files.CreateFileW;
  testing::internal::CaptureStderr();
  try {
    platform::ApiOverride<decltype(platform::g_files.CreateFileW)> create(platform::g_files.CreateFileW,
                                                                         &PlantingCreate);
    RunRecoveryWords(std::move(final_folder), {"--vault", folder}, *interaction);
    ADD_FAILURE() << "the recovery went on";
  } catch (const Common::Error& error) {
    EXPECT_EQ(ErrorToUserMessage(error),
              "The recovered file \"arc_D.bxa\" cannot be created in the target folder \"" + folder +
                  "\": The file (folder) already exists.")
        << Common::ErrorToText(error);
  }
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(g_planted.empty());
  std::ifstream in(g_plant_target, std::ios::binary);
  const std::vector<uint8_t> after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, victim);
  // No volume and no recovered file is left (the link under our temporary
  // name goes with the failed set).
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(HaulbackTest, AFailedWriteToTheTargetTellsTheDiskMayBeDetached) {
  PutFile("good.xml", fx::PatternBytes(10000, 1));
  std::unique_ptr<Interaction> interaction = NewOutputToDisplay(out_);
  std::unique_ptr<rio_dir> final_folder = FinalFolder();
  platform::ApiOverride<decltype(platform::g_files.WriteFile)> write(platform::g_files.WriteFile, &FailingWrite);
  testing::internal::CaptureStderr();
  try {
    RunRecoveryWords(std::move(final_folder), {"--vault", local_.Path()}, *interaction);
    ADD_FAILURE() << "the recovery went on";
  } catch (const Common::Error& error) {
    EXPECT_FALSE(error.FindCode(file_error::kWrite).Empty()) << Common::ErrorToText(error);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Performing Haulback operations...\n"
            "\nFailed to complete the write operation. The target disk could have been detached or damaged.\n");
}

// A rename of the recovery that the target folder's disk refuses. g_move_of
// picks the rename: the writer's of its single volume to the set's plain
// name ("~pv" to "~pv"), or the one that puts a file in place (its name).
decltype(platform::g_dirs.MoveFileExW) g_real_move = nullptr;
std::string g_move_of;
DWORD g_move_error = 0;
std::string BaseName(LPCWSTR path) {
  const std::string text = Common::WideToUtf8String(std::u16string(path ? path : u""));
  const size_t slash = text.find_last_of("/\\");
  return slash == std::string::npos ? text : text.substr(slash + 1);
}
BOOL FailingMove(LPCWSTR from, LPCWSTR to, DWORD flags) {
  const std::string source = BaseName(from), target = BaseName(to);
  const bool volume = g_move_of == "~pv" && source.rfind("~pv", 0) == 0 && target.rfind("~pv", 0) == 0;
  if (volume || target == g_move_of) {
    SetLastError(g_move_error);
    return FALSE;
  }
  return g_real_move(from, to, flags);
}

// A rename that fails in the target folder ends the recovery naming the file
// and the real cause (a full disk keeps its table line, the file named below
// it), and nothing is left under a volume's or a temporary name. The writer
// takes a full disk at the rename of its single volume as no failure: the
// archive then keeps the volume's numbered name, and still lands under its
// own, as a recovery without the fault gives it.
TEST_F(HaulbackTest, ARenameTheTargetDiskRefusesIsNamedWithItsCause) {
  PutFile("arc_D.bxa", fx::PatternBytes(5000, 3));
  PutFile("arc_D.bxa.jrnl", fx::PatternBytes(700, 4));
  PutFile("notes.xml", fx::PatternBytes(300, 5));
  const std::string reference = local_.Path() + "/reference";
  std::filesystem::create_directories(reference);
  Recover(reference);
  const auto names_in = [](const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
  };
  ASSERT_EQ(names_in(reference), (std::set<std::string>{"arc_D.bxa", "notes.xml"}));
  const std::string io = "The request could not be performed because of an I/O device error.";
  const struct {
    const char* rename;
    DWORD error;
    const char* message;  // empty: the recovery completes
  } cases[] = {
      {"~pv", ERROR_DISK_FULL, ""},
      {"~pv", ERROR_IO_DEVICE, "The recovered file \"arc_D.bxa\" cannot take its place in the target folder \"{}\": {}"},
      {"arc_D.bxa", ERROR_DISK_FULL,
       "Not enough disk space for Haulback.\nThe recovered file \"arc_D.bxa\" cannot take its place in the target "
       "folder \"{}\": The disk is full."},
      {"arc_D.bxa", ERROR_IO_DEVICE,
       "The recovered file \"arc_D.bxa\" cannot take its place in the target folder \"{}\": {}"},
      {"notes.xml", ERROR_DISK_FULL,
       "Not enough disk space for Haulback.\nThe recovered file \"notes.xml\" cannot take its place in the target "
       "folder \"{}\": The disk is full."},
      {"notes.xml", ERROR_IO_DEVICE,
       "The recovered file \"notes.xml\" cannot take its place in the target folder \"{}\": {}"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rename) + " " + std::to_string(c.error));
    const std::string folder = local_.Path() + "/out" + std::to_string(++n);
    std::filesystem::create_directories(folder);
    std::unique_ptr<rio_dir> final_folder = FinalFolder();
    std::unique_ptr<Interaction> interaction = NewOutputToDisplay(out_);
    g_real_move = platform::g_dirs.MoveFileExW;
    g_move_of = c.rename;
    g_move_error = c.error;
    std::string message;
    testing::internal::CaptureStderr();
    try {
      platform::ApiOverride<decltype(platform::g_dirs.MoveFileExW)> move(platform::g_dirs.MoveFileExW, &FailingMove);
      RunRecoveryWords(std::move(final_folder), {"--vault", folder}, *interaction);
    } catch (const Common::Error& error) {
      message = ErrorToUserMessage(error);
    }
    testing::internal::GetCapturedStderr();
    std::string expected = c.message;
    for (const std::string& value : {folder, io}) {
      const size_t at = expected.find("{}");
      if (at != std::string::npos) expected.replace(at, 2, value);
    }
    EXPECT_EQ(message, expected);
    if (expected.empty()) {
      EXPECT_EQ(names_in(folder), names_in(reference));
      EXPECT_TRUE(ReadAll(folder + "/notes.xml") == fx::PatternBytes(300, 5));
      // The packed backup reads whole under its own name.
      std::unique_ptr<PfDir> container = OpenPFasDir(std::unique_ptr<i_dir>(LocalRioFolder(folder)));
      std::unique_ptr<ri_file> image(container->OpenI(u"arc_D.bxa", false));
      std::unique_ptr<ri_file> journal(container->OpenI(u"arc_D.bxa.jrnl", false));
      ASSERT_TRUE(image && journal);
      EXPECT_TRUE(ReadFile(*image) == fx::PatternBytes(5000, 3));
      EXPECT_TRUE(ReadFile(*journal) == fx::PatternBytes(700, 4));
    } else {
      // Only what was put in place before the failure.
      for (const std::string& name : names_in(folder)) EXPECT_EQ(name.rfind("~", 0), std::string::npos) << name;
      EXPECT_EQ(names_in(folder).count("arc_D1.bxa"), 0u);
    }
  }
}

}  // namespace
}  // namespace Backup::Online
