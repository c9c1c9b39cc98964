// The main path of every request over loopback TLS.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "fixture.h"

namespace svc_test {
namespace {

using namespace storage_service;
namespace st = storage_service::status;

class RequestTest : public ServiceTest {
 protected:
  // Small samples make a few kilobytes span several of them, and the two sizes differ so that a
  // test can tell which one was announced. A fragment of 65536 bytes is 16 blocks of 4096, the
  // figure the allocation test counts with.
  void Configure(Options& o) override {
    o.uploadSampleSize = 1024;
    o.downloadSampleSize = 700;
    o.store.fragmentSize = 65536;
  }

  // Reads the stored file directly, past the protocol, from <account dir>/<suffix>/<name>. A file
  // that can't be opened gives an empty string, the same as an empty file.
  std::string OnDisk(const std::string& account, const std::string& suffix,
                     const std::string& name) {
    std::ifstream in(svc_->AccountDir(account) + "/" + suffix + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Stores the data with ReplaceFile and no lock, so earlier content of the same name is lost.
  // Both statuses count: status is the answer to the opening, closing the one after the data. A
  // failed ASSERT leaves this helper only; the calling test runs on.
  void Put(Session& s, const std::string& name, const std::string& suffix,
           const std::string& data) {
    UploadResult u = s.Upload(true, name, suffix, 0, data);
    ASSERT_EQ(u.status, 0u);
    ASSERT_EQ(u.closing, 0u);
  }
};

// Wall-clock time since 1970 in microseconds, the unit of FileInfo::lastChangeTime, so that the
// two can be compared.
uint64_t NowMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

TEST_F(RequestTest, UploadsAndDownloadsInSamples) {
  auto s = Connect();
  const std::string data = Pattern(5000);
  // Taken before the upload so that the change time can be bracketed between this moment and the
  // check below, with one second of tolerance at either end.
  uint64_t before = NowMicros();
  UploadResult u = s->Upload(true, "a.bxa", "box", 0, data);
  ASSERT_EQ(u.status, 0u);
  EXPECT_EQ(u.sampleSize, 1024u);
  // UINT64_MAX stands for no limit; this account has been given no quota.
  EXPECT_EQ(u.quota, UINT64_MAX);
  EXPECT_EQ(u.closing, 0u);
  EXPECT_EQ(OnDisk("e:12#alice", "box", "a.bxa"), data);

  uint64_t size = 0;
  ASSERT_EQ(s->GetFileSize("a.bxa", "box", &size), 0u);
  EXPECT_EQ(size, 5000u);
  FileInfo info;
  ASSERT_EQ(s->GetFileInfo("a.bxa", "box", &info), 0u);
  EXPECT_EQ(info.logicalSize, 5000u);
  EXPECT_GE(info.physicalSize, 4096u);
  // Microseconds since 1970: the client divides by 1000 for milliseconds.
  EXPECT_GE(info.lastChangeTime + 1000000, before);
  EXPECT_LE(info.lastChangeTime, NowMicros() + 1000000);

  struct Range {
    uint64_t offset, size;
    uint32_t status;
    std::string expected;
  };
  // The end of the file is the dividing line: a range that starts before 5000 succeeds even if it
  // runs past it, so 4900 + 1000 yields 100 bytes, while one that starts at 5000 or later is
  // refused in the opening status.
  std::vector<Range> ranges = {
      {0, 5000, 0, data},
      {100, 1500, 0, data.substr(100, 1500)},
      {4900, 1000, 0, data.substr(4900)},  // shortened at the end
      {5000, 10, st::kEndOfFile, ""},
      {9000, 10, st::kEndOfFile, ""},
  };
  for (const auto& r : ranges) {
    std::string got;
    // closing starts at 1 so that the 0 expected below proves that Download has set it.
    uint32_t closing = 1, sample = 0;
    ASSERT_EQ(s->Download("a.bxa", "box", r.offset, r.size, &got, &closing, &sample), r.status)
        << r.offset;
    // After a refused opening Download returns without touching its outputs, so there is nothing
    // more to compare.
    if (r.status != 0) continue;
    EXPECT_EQ(sample, 700u);
    EXPECT_EQ(closing, 0u);
    EXPECT_EQ(got, r.expected) << r.offset;
  }
  auto reads = svc_->Log(RequestType::ReadFile);
  // Five ranges, five entries: the two refused reads are logged as well.
  ASSERT_EQ(reads.size(), 5u);
  EXPECT_EQ(reads[0].streamBytes, 5000u);
  EXPECT_EQ(reads[0].Field("offset"), "0");
}

TEST_F(RequestTest, AppendContinuesAtTheEndWithAnAlignedFirstSample) {
  auto s = Connect();
  const std::string data = Pattern(3000);
  Put(*s, "f", "box", data.substr(0, 1500));
  // The service announces 548 bytes for the first sample, so Upload splits these 1500 bytes into
  // 548 and 952, and the first sample ends at file offset 2048.
  UploadResult u = s->Upload(false, "f", "box", 0, data.substr(1500));
  ASSERT_EQ(u.status, 0u);
  EXPECT_EQ(u.startOffset, 1500u);
  EXPECT_EQ(u.firstSampleSize, 2048u - 1500u);  // the first sample ends on a multiple of 1024
  EXPECT_EQ(u.closing, 0u);
  EXPECT_EQ(OnDisk("e:12#alice", "box", "f"), data);

  // Aligned end: no first sample size.
  Put(*s, "g", "box", Pattern(2048));
  // 2048 is already a multiple of 1024. A first sample size of 0 tells the client to use the
  // normal size from the start.
  u = s->Upload(false, "g", "box", 0, "x");
  EXPECT_EQ(u.firstSampleSize, 0u);
  EXPECT_EQ(u.startOffset, 2048u);

  // Appending does not create a file; a missing one is refused in the opening status.
  EXPECT_EQ(s->Upload(false, "missing", "box", 0, "x").status, st::kNoSuchFile);
  // ReplaceFile starts over.
  Put(*s, "f", "box", "new");
  EXPECT_EQ(OnDisk("e:12#alice", "box", "f"), "new");
}

TEST_F(RequestTest, ListsInTheFormOfEachAccountKind) {
  {
    auto alice = Connect(Pki().user);
    Put(*alice, "a.bxa", "box", "1");
    Put(*alice, "a.meta", "box", "22");
    Put(*alice, "a.bxa", ".pftmp", "333");
  }
  auto carol = Connect(Pki().consumer);
  Put(*carol, "f", "home", "4444");
  auto alice = Connect(Pki().user);
  auto admin = Connect(Pki().admin);

  // Joins a listing into one string. The map sorts by key, so the expected text does not depend on
  // the order in which the service sends the entries; ".pftmp" comes before "box" because '.'
  // sorts before letters. EXPECT is needed here, since ASSERT can't be used in a function that
  // returns a value.
  auto keys = [](Session& s, const std::string& prefix) {
    std::map<std::string, FileInfo> m;
    EXPECT_EQ(s.List(prefix, &m), 0u);
    std::string out;
    for (const auto& [k, v] : m) out += k + "=" + std::to_string(v.logicalSize) + " ";
    return out;
  };
  // Enterprise: "<folder>::<file>", the prefix cut off.
  EXPECT_EQ(keys(*alice, ""), ".pftmp::a.bxa=3 box::a.bxa=1 box::a.meta=2 ");
  EXPECT_EQ(keys(*alice, "box::"), "a.bxa=1 a.meta=2 ");
  EXPECT_EQ(keys(*alice, ".pftmp::"), "a.bxa=3 ");
  EXPECT_EQ(keys(*alice, "nothing::"), "");
  // Consumer: "<file>::<folder>", whole.
  EXPECT_EQ(keys(*carol, ""), "f::home=4 ");
  // Administrator: below "<brand>#<user>::", the whole prefix cut off.
  EXPECT_EQ(keys(*admin, "12#alice::box::"), "a.bxa=1 a.meta=2 ");
  EXPECT_EQ(keys(*admin, "12#alice::"), ".pftmp::a.bxa=3 box::a.bxa=1 box::a.meta=2 ");
  // Without a "<brand>#<user>::" prefix the administrator gets success and an empty list, not the
  // files of all accounts.
  EXPECT_EQ(keys(*admin, ""), "");

  // The administrator addresses files by "<brand>#<user>::<folder>::<file>".
  uint64_t size = 0;
  // The whole address goes into the name, and the suffix stays empty.
  ASSERT_EQ(admin->GetFileSize("12#alice::box::a.meta", "", &size), 0u);
  EXPECT_EQ(size, 2u);
  // 0x0C is 12 in hexadecimal, so this spelling has to reach the same account.
  ASSERT_EQ(admin->GetFileSize("0x0C#alice::box::a.meta", "", &size), 0u);  // the same brand
  // The folder "final" has not been used before, so the rename also has to bring it into being.
  // Alice then finds the file in her own listing.
  EXPECT_EQ(admin->Rename("12#alice::.pftmp::a.bxa", "", "12#alice::final::a.bxa", ""), 0u);
  EXPECT_EQ(keys(*alice, "final::"), "a.bxa=3 ");
}

TEST_F(RequestTest, RenamesSwapsAndDeletes) {
  auto s = Connect();
  Put(*s, "a", "tmp", "AAA");
  Put(*s, "b", "box", "BB");
  struct Case {
    std::string oldName, oldSuffix, newName, newSuffix;
    uint32_t status;
  };
  // The rows run in order and build on each other. The first moves "a" from tmp to box, the second
  // repeats that and finds nothing, the third is refused because "b" exists, and the last leaves
  // "a" in place.
  std::vector<Case> cases = {
      {"a", "tmp", "a", "box", 0},                  // into another folder
      {"a", "tmp", "a", "box", st::kNoSuchFile},    // gone from tmp
      {"a", "box", "b", "box", st::kAlreadyExists}, // never over another file
      {"a", "box", "a", "box", 0},                  // to itself
  };
  for (const auto& c : cases)
    EXPECT_EQ(s->Rename(c.oldName, c.oldSuffix, c.newName, c.newSuffix), c.status)
        << c.oldName << " " << c.oldSuffix << " -> " << c.newSuffix;
  EXPECT_EQ(OnDisk("e:12#alice", "box", "a"), "AAA");

  // Swap exchanges the contents under two existing names, where Rename would refuse the taken one.
  // "a" held AAA and now reads BB.
  EXPECT_EQ(s->Swap("a", "box", "b", "box", 0, 0), 0u);
  EXPECT_EQ(OnDisk("e:12#alice", "box", "a"), "BB");
  EXPECT_EQ(OnDisk("e:12#alice", "box", "b"), "AAA");
  EXPECT_EQ(s->Swap("a", "box", "zz", "box", 0, 0), st::kNoSuchFile);

  EXPECT_EQ(s->Delete("a", "box"), 0u);
  EXPECT_EQ(s->Delete("a", "box"), st::kNoSuchFile);
  // The size pointer may be null; GetFileSize then returns just the status.
  EXPECT_EQ(s->GetFileSize("a", "box", nullptr), st::kNoSuchFile);
}

TEST_F(RequestTest, LocksConflictByLevel) {
  // Rows: held level, asked level, whether a second holder gets it.
  struct Case {
    uint8_t held, asked;
    bool granted;
  };
  // Shared goes together with shared and with normal, in either order. Two normal locks conflict,
  // and exclusive conflicts with shared whichever comes first.
  std::vector<Case> cases = {
      {kLockShared, kLockShared, true},     {kLockShared, kLockNormal, true},
      {kLockNormal, kLockShared, true},     {kLockNormal, kLockNormal, false},
      {kLockShared, kLockExclusive, false}, {kLockExclusive, kLockShared, false},
  };
  auto s = Connect();
  auto t = Connect();
  int n = 0;
  for (const auto& c : cases) {
    // A new name for each row: a lock granted to t is not released, and on a shared name it would
    // distort the rows that follow.
    std::string name = std::to_string(n++) + ".lck";
    uint64_t first = 0, second = 0;
    ASSERT_EQ(s->Lock(name, "box", 0, c.held, &first), 0u);  // no file needed
    EXPECT_NE(first, 0u);
    EXPECT_EQ(t->Lock(name, "box", 0, c.asked, &second), c.granted ? 0u : st::kLockConflict)
        << int(c.held) << " " << int(c.asked);
    EXPECT_EQ(s->Unlock(name, "box", first), 0u);
  }
}

TEST_F(RequestTest, LocksRefreshChangeLevelAndGuardWrites) {
  auto s = Connect();
  auto t = Connect();
  Put(*s, "f", "box", "data");
  uint64_t id = 0, again = 0;
  ASSERT_EQ(s->Lock("f", "box", 0, kLockShared, &id), 0u);
  // Refresh and level change keep the id.
  ASSERT_EQ(s->Lock("f", "box", id, kLockShared, &again), 0u);
  EXPECT_EQ(again, id);
  // Raising the level from shared to exclusive works in place because the caller passes the id it
  // holds and nobody else has a lock on the file.
  ASSERT_EQ(s->Lock("f", "box", id, kLockExclusive, &again), 0u);
  EXPECT_EQ(again, id);
  // Writes without the lock are refused, with it they pass.
  EXPECT_EQ(t->Delete("f", "box"), st::kLockConflict);
  EXPECT_EQ(t->Upload(false, "f", "box", 0, "x").status, st::kLockConflict);
  EXPECT_EQ(t->Rename("f", "box", "g", "box"), st::kLockConflict);
  // The same kind of append that t was just refused, now with the id of the exclusive lock.
  UploadResult u = s->Upload(false, "f", "box", id, "+");
  EXPECT_EQ(u.status, 0u);
  EXPECT_EQ(u.closing, 0u);
  // Reads are never blocked.
  std::string got;
  ASSERT_EQ(t->Download("f", "box", 0, 100, &got), 0u);
  EXPECT_EQ(got, "data+");
  // An id of another file, or one already released, is refused.
  uint64_t other = 0;
  // "g" has no file, since the rename to it was refused, but a lock needs none. Its id is valid,
  // just not for "f".
  ASSERT_EQ(s->Lock("g", "box", 0, kLockShared, &other), 0u);
  EXPECT_EQ(s->Lock("f", "box", other, kLockShared, nullptr), st::kBadLock);
  EXPECT_EQ(s->Unlock("f", "box", other), st::kBadLock);
  EXPECT_EQ(s->Unlock("f", "box", id), 0u);
  EXPECT_EQ(s->Unlock("f", "box", id), st::kBadLock);
  // Once the lock is released, the delete that was refused above goes through without an id.
  EXPECT_EQ(t->Delete("f", "box"), 0u);
  EXPECT_EQ(s->Lock("f", "box", 0, 7, nullptr), st::kInvalidArgument);
}

TEST_F(RequestTest, LocksExpireWithoutRefresh) {
  // The conflict must be seen before the time-to-live ends, also on a busy
  // machine.
  svc_->SetLockTtl(std::chrono::milliseconds(500));
  auto s = Connect();
  auto t = Connect();
  uint64_t id = 0;
  ASSERT_EQ(s->Lock("f", "box", 0, kLockExclusive, &id), 0u);
  EXPECT_EQ(t->Lock("f", "box", 0, kLockExclusive, nullptr), st::kLockConflict);
  // 550 ms against a time-to-live of 500 ms, with no refresh in between.
  std::this_thread::sleep_for(std::chrono::milliseconds(550));
  // An expired id is refused rather than revived. This is asked before t takes the lock, so the
  // refusal can't come from a new holder.
  EXPECT_EQ(s->Lock("f", "box", id, kLockExclusive, nullptr), st::kBadLock);
  EXPECT_EQ(t->Lock("f", "box", 0, kLockExclusive, nullptr), 0u);
}

TEST_F(RequestTest, ExtendedOpenCreateFollowsItsFlags) {
  auto s = Connect();
  Put(*s, "full", "box", "12345");
  struct Case {
    std::string name;
    uint8_t flags, level;
    uint32_t status;
    uint64_t size;
    bool locked;
  };
  // Order matters: "new" is missing in the first row, created by the second, and so refused by
  // kOpenNewFile in the third. For "full", kOpenCreate keeps the 5 bytes of an existing file while
  // kOpenTruncate cuts it to 0. The last two rows pass a flag of 8 and a level of 4, both of which
  // are invalid.
  std::vector<Case> cases = {
      {"new", 0, kLockNone, st::kNoSuchFile, 0, false},
      {"new", kOpenCreate | kOpenTruncate, kLockNone, 0, 0, false},
      {"new", kOpenCreate | kOpenNewFile, kLockNone, st::kAlreadyExists, 0, false},
      {"full", 0, kLockShared, 0, 5, true},
      {"full", kOpenCreate, kLockNone, 0, 5, false},
      {"full", kOpenTruncate, kLockExclusive, 0, 0, true},
      {"x", 8, kLockNone, st::kInvalidArgument, 0, false},
      {"x", kOpenCreate, 4, st::kInvalidArgument, 0, false},
  };
  for (const auto& c : cases) {
    OpenCreateResult r;
    uint32_t status = s->OpenCreate(c.name, "box", c.flags, 0, c.level, &r);
    EXPECT_EQ(status, c.status) << c.name << " flags " << int(c.flags);
    if (status != 0) continue;
    EXPECT_EQ(r.size, c.size) << c.name;
    EXPECT_EQ(r.lock != 0, c.locked) << c.name;
    // 10^15 microseconds after 1970 falls in 2001. The present time in milliseconds would be far
    // smaller, so a wrong unit fails here.
    EXPECT_GT(r.time, 1000000000000000ULL);  // microseconds
    // The lock has to go before the next row: the shared lock from the fourth row would otherwise
    // make the exclusive one in the sixth conflict.
    if (r.lock) {
      EXPECT_EQ(s->Unlock(c.name, "box", r.lock), 0u);
    }
  }
  // The commit of a created, still empty file: its own lock and level, kept.
  uint64_t id = 0;
  // The lock comes first, while there is no file yet. Passing its id to OpenCreate must return
  // that same id and not a second lock.
  ASSERT_EQ(s->Lock("created", "box", 0, kLockExclusive, &id), 0u);
  OpenCreateResult r;
  ASSERT_EQ(s->OpenCreate("created", "box", kOpenCreate | kOpenTruncate, id, kLockExclusive, &r), 0u);
  EXPECT_EQ(r.lock, id);
  EXPECT_EQ(r.size, 0u);
}

TEST_F(RequestTest, QuotaIsReportedAndEnforced) {
  auto s = Connect();
  Put(*s, "a", "box", Pattern(300));
  QuotaResult q;
  ASSERT_EQ(s->Quota("", &q), 0u);
  EXPECT_EQ(q.values[0], UINT64_MAX);  // no limits
  EXPECT_EQ(q.values[2], 300u);
  EXPECT_EQ(q.values[5], 1u);

  QuotaLimits limits;
  limits.hard = 1000;
  limits.soft = 800;
  svc_->SetQuota(EnterpriseAccount("12", "alice"), limits);
  ASSERT_EQ(s->Quota("", &q), 0u);
  EXPECT_EQ(q.values[0], 1000u);
  EXPECT_EQ(q.values[1], 800u);
  // 300 of 1000 bytes are used, so 700 are free and the opening succeeds. Of the 900 bytes sent,
  // 700 are stored and the file ends at 1000. The soft limit of 800 does not stop the write.
  UploadResult u = s->Upload(false, "a", "box", 0, Pattern(900));
  ASSERT_EQ(u.status, 0u);
  EXPECT_EQ(u.quota, 700u);
  EXPECT_EQ(u.closing, st::kQuotaExceeded);  // the part beyond the quota is dropped
  uint64_t size = 0;
  ASSERT_EQ(s->GetFileSize("a", "box", &size), 0u);
  EXPECT_EQ(size, 1000u);
  // With no room left the refusal comes in the opening status, not in the closing one as before.
  EXPECT_EQ(s->Upload(false, "a", "box", 0, "x").status, st::kQuotaExceeded);
  // Other accounts are not affected.
  auto bob = Connect(Pki().userOther);
  EXPECT_EQ(bob->Upload(true, "a", "box", 0, Pattern(2000)).closing, 0u);

  // Replaces the usage figure in the reply, values[2], whatever is really stored.
  limits.reportedCurrent = 0xFFFFFFFFFFFFFFFEULL;  // a service that does not know
  svc_->SetQuota(EnterpriseAccount("12", "alice"), limits);
  ASSERT_EQ(s->Quota("", &q), 0u);
  EXPECT_EQ(q.values[2], 0xFFFFFFFFFFFFFFFEULL);
}

TEST_F(RequestTest, SparsePunchesHolesThatAllocationInfoReports) {
  auto s = Connect();
  const uint64_t F = 65536;
  // Five full fragments and 100 bytes more make six entries. Each value counts allocated blocks:
  // 65536 / 4096 = 16 for a full fragment, 1 for the tail.
  Put(*s, "img", "box", Pattern(5 * F + 100));
  AllocResult a;
  ASSERT_EQ(s->AllocInfo("img", "box", 0, &a), 0u);
  EXPECT_EQ(a.fragment, F);
  EXPECT_EQ(a.block, 4096u);
  EXPECT_EQ(a.values, (std::vector<uint32_t>{16, 16, 16, 16, 16, 1}));

  uint64_t id = 0;
  ASSERT_EQ(s->Lock("img", "box", 0, kLockExclusive, &id), 0u);
  // The offsets are pairs of start and end, the end not included. F to 3F empties fragments 1 and
  // 2; the 8192 bytes from 4F take two blocks out of fragment 4, leaving 14.
  ASSERT_EQ(s->Sparse("img", "box", id, {F, 3 * F, 4 * F, 4 * F + 8192}), 0u);
  ASSERT_EQ(s->AllocInfo("img", "box", 0, &a), 0u);
  EXPECT_EQ(a.values, (std::vector<uint32_t>{16, 0, 0, 16, 14, 1}));
  // From the fragment that holds the offset on.
  ASSERT_EQ(s->AllocInfo("img", "box", 3 * F + 5, &a), 0u);
  EXPECT_EQ(a.values, (std::vector<uint32_t>{16, 14, 1}));
  // The file ends inside the sixth fragment, so an offset of 6F lies past it: success with an
  // empty list, not an error.
  ASSERT_EQ(s->AllocInfo("img", "box", 6 * F, &a), 0u);
  EXPECT_TRUE(a.values.empty());
  // The holes read as zeros and the size stays.
  std::string got;
  ASSERT_EQ(s->Download("img", "box", F, 2 * F, &got), 0u);
  EXPECT_EQ(got, std::string(2 * F, '\0'));
  uint64_t size = 0;
  ASSERT_EQ(s->GetFileSize("img", "box", &size), 0u);
  EXPECT_EQ(size, 5 * F + 100);
  FileInfo info;
  ASSERT_EQ(s->GetFileInfo("img", "box", &info), 0u);
  // 47 blocks remain, 192512 bytes, against a logical size of 327780.
  EXPECT_LT(info.physicalSize, info.logicalSize);

  // An odd number of offsets leaves a start without an end; the next call has an end before its
  // start. The third passes no lock while id is held exclusively.
  EXPECT_EQ(s->Sparse("img", "box", id, {1, 2, 3}), st::kInvalidArgument);
  EXPECT_EQ(s->Sparse("img", "box", id, {5, 2}), st::kInvalidArgument);
  EXPECT_EQ(s->Sparse("img", "box", 0, {0, 10}), st::kLockConflict);
  EXPECT_EQ(s->AllocInfo("none", "box", 0, &a), st::kNoSuchFile);
}

TEST_F(RequestTest, MigrationMovesAFolderBetweenAccounts) {
  auto alice = Connect(Pki().user);
  auto bob = Connect(Pki().userOther);
  Put(*alice, "f", "box", "moved");
  // The folder exists, but finishing depends on a migration that its owner has started, so this
  // fails until StartMigration below.
  EXPECT_EQ(bob->FinishMigration("12", "alice", "box", "inbox"), st::kNoSuchFile);
  ASSERT_EQ(alice->StartMigration("box", "12", "bob", "inbox"), 0u);
  ASSERT_EQ(bob->FinishMigration("12", "alice", "box", "inbox"), 0u);
  std::map<std::string, FileInfo> m;
  // The file must appear under the new folder name and be gone from alice: a move, not a copy.
  // List replaces the whole map, so m can be used for both.
  ASSERT_EQ(bob->List("", &m), 0u);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.begin()->first, "inbox::f");
  ASSERT_EQ(alice->List("", &m), 0u);
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(alice->StartMigration("box", "0", "bob", "inbox"), st::kInvalidArgument);
  // The brand "0" above is an invalid argument; an administrator is denied even with arguments
  // that worked for alice.
  auto admin = Connect(Pki().admin);
  EXPECT_EQ(admin->StartMigration("box", "12", "bob", "x"), st::kAccessDenied);
}

}  // namespace
}  // namespace svc_test
