// The lock journal over a real local folder: journals of dead processes
// read back, expired ones deleted, damaged lines rejected cleanly.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include "core/common/datetime.h"
#include "core/common/guid.h"
#include "core/file/windows/windows_dir.h"
#include "core/network/cairn/client/lock_journal.h"
#include "core/network/cairn/client/tests/trace_capture.h"
#include "pki/test_pki.h"

namespace {

namespace fs = std::filesystem;

class LockJournalTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test_pki::MakeTempDir("lockjournal"); }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<rio_dir> Folder() {
    std::unique_ptr<rio_dir> root(OpenLocalRootDir());
    const std::u16string path(dir_.begin(), dir_.end());
    std::unique_ptr<rio_dir> folder(root->OpenDir(path.c_str()));
    EXPECT_TRUE(folder);
    return folder;
  }

  // A journal of a gone process, last written ageMs ago.
  std::string Write(const std::string& name, const std::string& text, int64_t ageMs = 0) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    const int64_t when = Common::CurrentTimeMs() - ageMs;
    const timeval times[2] = {{when / 1000, (when % 1000) * 1000}, {when / 1000, (when % 1000) * 1000}};
    EXPECT_EQ(::utimes(path.c_str(), times), 0);
    return path;
  }

  static std::string Line(const char* command, int64_t time, const std::string& name, const std::string& suffix,
                          const std::string& id) {
    return std::string(command) + "\t" + std::to_string(time) + "\t" + name + "\t" + suffix + "\t" + id + "\n";
  }

  std::string dir_;
};

constexpr char kJournal1[] = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0.lockstorage";
constexpr char kJournal2[] = "11111111-2222-3333-4444-555555555555.other";

TEST_F(LockJournalTest, StaleLocksFromGoneProcesses) {
  const int64_t now = Common::CurrentTimeMs();
  const std::string expired = Write(kJournal1, Line("LOCK", now, "old", "s", "5"), 7 * 60000);
  // Lock 7 of (a, s) stays; lock 8 is released in another journal; the
  // cut-off last line and the file that is no journal are not read.
  Write(kJournal2,
        Line("LOCK", now - 1000, "a", "s", "7") + Line("LOCK", now - 500, "a", "s", "8") +
            Line("LOCK", now - 400, "b", "", "0x1F") + "LOCK\t1\tc\ts\t9",
        5 * 60000);
  Write("33333333-2222-3333-4444-555555555555", Line("UNLOCK", now, "a", "s", "8"));
  Write("not-a-journal", Line("LOCK", now, "z", "s", "1"));

  auto storage = Cairn::MakeFileBasedLockStorage(Folder());
  EXPECT_FALSE(fs::exists(expired));
  EXPECT_TRUE(storage->TakeStaleLocks("old", "s").empty());
  EXPECT_EQ(storage->TakeStaleLocks("a", "s"), std::vector<uint64_t>{7});
  EXPECT_TRUE(storage->TakeStaleLocks("a", "s").empty());  // handed out once
  EXPECT_EQ(storage->TakeStaleLocks("b", ""), std::vector<uint64_t>{31});
  EXPECT_TRUE(storage->TakeStaleLocks("c", "s").empty());
  EXPECT_TRUE(storage->TakeStaleLocks("z", "s").empty());
}

TEST_F(LockJournalTest, OwnJournalRoundTrip) {
  {
    auto storage = Cairn::MakeFileBasedLockStorage(Folder());
    EXPECT_FALSE(storage->RecordLock("f", "box", 42).Failed());
    EXPECT_FALSE(storage->RecordLock("g", "box", 43).Failed());
    EXPECT_FALSE(storage->RecordUnlock("g", "box", 43).Failed());
    // A line that does not fit is refused without writing.
    EXPECT_EQ(storage->RecordLock(std::string(5000, 'n'), "box", 1).Code(), 0x40003);
    // A living journal belongs to its owner, also within one process.
    auto alongside = Cairn::MakeFileBasedLockStorage(Folder());
    EXPECT_TRUE(alongside->TakeStaleLocks("f", "box").empty());
  }
  // The journal stays behind with its lines, named by a GUID.
  size_t journals = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.size(), 36u + std::string(".lockstorage").size());
    EXPECT_TRUE(Common::Guid::IsValidText(name.substr(0, 36).c_str()));
    EXPECT_EQ(name.substr(36), ".lockstorage");
    ++journals;
  }
  EXPECT_EQ(journals, 2u);
  auto next = Cairn::MakeFileBasedLockStorage(Folder());
  EXPECT_EQ(next->TakeStaleLocks("f", "box"), std::vector<uint64_t>{42});
  EXPECT_TRUE(next->TakeStaleLocks("g", "box").empty());
}

TEST_F(LockJournalTest, DamagedJournalRejectedCleanly) {
  const int64_t now = Common::CurrentTimeMs();
  std::string text;
  text += std::string(70000, 'x') + "\n";  // too long, across read blocks
  text += "\n\t\t\t\t\n";
  text += std::string(1, '\0') + "LOCK\t1\n";
  text += Line("LOCK", now, "a", "s", "1");
  text += std::string(100000, 'y');  // an unfinished line at the end
  Write(kJournal1, text);
  cairn_test::TraceCapture trace;
  auto storage = Cairn::MakeFileBasedLockStorage(Folder());
  EXPECT_EQ(storage->TakeStaleLocks("a", "s"), std::vector<uint64_t>{1});
  EXPECT_EQ(trace.Count("Line #1 is too long (70000 bytes), skipped"), 1u);
}

TEST(LockJournalEntry, LineChecks) {
  struct Case {
    std::string line;
    std::string trace;  // expected developer line; empty for a kept entry
  } cases[] = {
      {"LOCK\t1\ta\ts", "Wrong amount of arguments (3) in LOCK command"},
      {"FOO\t1\ta\ts\t7", "Unknown entry 'FOO'"},
      {"LOCK\tx\ta\ts\t7", "Invalid timestamp 'x' in LOCK command"},
      {"LOCK\t-5\ta\ts\t7", "Invalid timestamp '-5' in LOCK command"},
      {"UNLOCK\t1\t\ts\t7", "Empty file name in UNLOCK command"},
      {"LOCK\t1\ta\ts\t99999999999999999999", "Invalid lock id '99999999999999999999' in LOCK command"},
      {"LOCK\t1\ta\tb\ts\t7", "Invalid lock id 's' in LOCK command"},
      {"LOCK\t1\ta\ts\t0x1F\textra", ""},
  };
  for (const auto& c : cases) {
    cairn_test::TraceCapture trace;
    Cairn::LockTimeMap locks, unlocks;
    Cairn::ProcessLockJournalEntry(c.line, locks, unlocks);
    if (c.trace.empty()) {
      ASSERT_EQ(locks.size(), 1u);
      EXPECT_EQ(locks.begin()->second.begin()->first, 31u);
    } else {
      EXPECT_TRUE(locks.empty() && unlocks.empty()) << c.line;
      EXPECT_EQ(trace.Count(c.trace), 1u) << c.line;
    }
  }
  // The newest LOCK line of a lock gives its time.
  Cairn::LockTimeMap locks, unlocks;
  Cairn::ProcessLockJournalEntry("LOCK\t20\ta\ts\t7", locks, unlocks);
  Cairn::ProcessLockJournalEntry("LOCK\t10\ta\ts\t7", locks, unlocks);
  EXPECT_EQ((locks[{"a", "s"}][7]), 20);
}

TEST_F(LockJournalTest, UnlistableFolderFails) {
  std::unique_ptr<rio_dir> root(OpenLocalRootDir());
  const std::string missing = dir_ + "/missing";
  const std::u16string path(missing.begin(), missing.end());
  std::unique_ptr<rio_dir> folder(root->OpenDir(path.c_str()));
  ASSERT_TRUE(folder);
  EXPECT_THROW(Cairn::MakeFileBasedLockStorage(std::move(folder)), Common::Error);
}

}  // namespace
