#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "rux_io.h"
#include "sync_io_internal.h"
#include "testing/support/temp_folder.h"

namespace {

using test_support::TempFolder;

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(SyncIo, OpenFlagsChooseDispositionAndRejectBadCombinations) {
  TempFolder dir;
  std::string p = dir / "f";
  intptr_t h = -1;
  EXPECT_EQ(-87, rux_sync_open(p.c_str(), 3, 0666, &h));
  EXPECT_EQ(-87, rux_sync_open(p.c_str(), RUX_O_RDWR | RUX_O_CREAT | RUX_O_RANDOM | RUX_O_SEQUENTIAL, 0666, &h));
  // Bits that are no flag are refused, not ignored (nor created with).
  for (int unknown : {0x4, 0x80, 0x800, 0x2000, 0x4000, 0x10000, 0x7FFF0000, static_cast<int>(0x80000000u)}) {
    EXPECT_EQ(-87, rux_sync_open(p.c_str(), RUX_O_RDWR | RUX_O_CREAT | unknown, 0666, &h)) << std::hex << unknown;
    EXPECT_EQ(-87, rux_sync_openat(-100, p.c_str(), RUX_O_RDWR | RUX_O_CREAT | unknown, 0666)) << std::hex << unknown;
  }
  EXPECT_FALSE(std::filesystem::exists(p));
  EXPECT_EQ(-2, rux_sync_open(p.c_str(), RUX_O_RDONLY, 0, &h));  // file not found
  ASSERT_EQ(0, rux_sync_open(p.c_str(), RUX_O_WRONLY | RUX_O_CREAT | RUX_O_TRUNC, 0666, &h));
  EXPECT_EQ(5, rux_sync_nwrite(h, 0, "hello", 5));
  EXPECT_EQ(0, rux_sync_close(h));
  EXPECT_EQ(-80, rux_sync_open(p.c_str(), RUX_O_RDWR | RUX_O_CREAT | RUX_O_EXCL, 0666, &h));  // file exists
  ASSERT_EQ(0, rux_sync_open(p.c_str(), RUX_O_RDWR | RUX_O_CREAT | RUX_O_TRUNC, 0666, &h));
  uint64_t size = 1;
  EXPECT_EQ(0, rux_sync_getfsize(h, &size));
  EXPECT_EQ(0u, size);
  rux_sync_close(h);

  std::string ro = dir / "ro";
  ASSERT_EQ(0, rux_sync_open(ro.c_str(), RUX_O_WRONLY | RUX_O_CREAT, 0400, &h));
  rux_sync_close(h);
  rux_stat st;
  ASSERT_EQ(0, rux_sync_stat(ro.c_str(), 0, &st));
  EXPECT_EQ(1u, st.attributes & 1);  // read-only
  EXPECT_EQ(0x8000u, st.mode);
}

TEST(SyncIo, TemporaryFileLeavesNoName) {
  TempFolder dir;
  std::string p = dir / "t";
  intptr_t h = -1;
  ASSERT_EQ(0, rux_sync_open(p.c_str(), RUX_O_RDWR | RUX_O_CREAT | RUX_O_TEMPORARY, 0666, &h));
  EXPECT_EQ(3, rux_sync_nwrite(h, 0, "abc", 3));
  rux_sync_close(h);
  rux_stat st;
  EXPECT_EQ(-2, rux_sync_stat(p.c_str(), 0, &st));
}

TEST(SyncIo, ReadsStopAtTheEndAndSizeChangesKeepThePosition) {
  TempFolder dir;
  std::string p = dir / "f";
  intptr_t h = -1;
  ASSERT_EQ(0, rux_sync_open(p.c_str(), RUX_O_RDWR | RUX_O_CREAT, 0666, &h));
  std::string data(100, 'x');
  ASSERT_EQ(100, rux_sync_nwrite(h, 0, data.data(), data.size()));
  char buf[64];
  EXPECT_EQ(20, rux_sync_nread(h, 80, buf, sizeof(buf)));
  EXPECT_EQ(0, rux_sync_nread(h, 100, buf, sizeof(buf)));
  uint64_t pos = 0;
  ASSERT_EQ(0, rux_sync_lseek(h, 7, 0, &pos));
  EXPECT_EQ(7u, pos);
  EXPECT_EQ(0, rux_sync_fallocate(h, 0, 10));  // cuts the longer file
  uint64_t size = 0;
  EXPECT_EQ(0, rux_sync_getfsize(h, &size));
  EXPECT_EQ(10u, size);
  EXPECT_EQ(0, rux_sync_lseek(h, 0, 1, &pos));
  EXPECT_EQ(7u, pos);
  EXPECT_EQ(0, rux_sync_ftruncate(h, 50));
  EXPECT_EQ(0, rux_sync_punch_hole(h, 0, 5));
  EXPECT_EQ(50, rux_sync_nread(h, 0, buf, 50));
  EXPECT_EQ(std::string(5, '\0') + std::string(5, 'x') + std::string(40, '\0'), std::string(buf, 50));
  EXPECT_EQ(0, rux_sync_fsync(h));
  EXPECT_EQ(0, rux_sync_make_sparse(h));
  rux_stat st;
  ASSERT_EQ(0, rux_sync_fstat(h, &st));
  EXPECT_EQ(50u, st.size);
  rux_sync_close(h);
}

// A range whose end is no file offset (the sum wraps, or passes 2^63 - 1)
// is refused and leaves the file's size and bytes as they were.
TEST(SyncIo, RangesEndingPastTheLargestOffsetAreRefused) {
  TempFolder dir;
  std::string p = dir / "f";
  intptr_t h = -1;
  ASSERT_EQ(0, rux_sync_open(p.c_str(), RUX_O_RDWR | RUX_O_CREAT, 0666, &h));
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(static_cast<int64_t>(data.size()), rux_sync_nwrite(h, 0, data.data(), data.size()));
  constexpr uint64_t kMax = INT64_MAX;
  const struct {
    uint64_t offset, length;
  } cases[] = {
      {UINT64_MAX - 10, 100}, {1ull << 63, 1ull << 63}, {kMax, 1}, {1, kMax}, {0, UINT64_MAX}, {UINT64_MAX, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " + " << c.length);
    EXPECT_EQ(-87, rux_sync_fallocate(h, c.offset, c.length));
    EXPECT_EQ(-87, rux_sync_punch_hole(h, c.offset, c.length));
    uint64_t size = 0;
    EXPECT_EQ(0, rux_sync_getfsize(h, &size));
    EXPECT_EQ(data.size(), size);
  }
  rux_sync_close(h);
  EXPECT_TRUE(Slurp(p) == data);
}

TEST(SyncIo, FailuresAreReported) {
  // A seek before the start and calls on a closed handle answer errors.
  TempFolder dir;
  std::string p = dir / "f";
  intptr_t h = -1;
  ASSERT_EQ(0, rux_sync_open(p.c_str(), RUX_O_RDWR | RUX_O_CREAT, 0666, &h));
  uint64_t pos = 99;
  EXPECT_EQ(-87, rux_sync_lseek(h, -10, 0, &pos));  // before the start
  EXPECT_EQ(99u, pos);
  EXPECT_EQ(-87, rux_sync_lseek(h, 0, 7, &pos));
  rux_sync_close(h);
  EXPECT_EQ(-6, rux_sync_lseek(h, 0, 0, &pos));  // invalid handle
  EXPECT_EQ(-6, rux_sync_close(h));
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  EXPECT_EQ(3, rux_sync_swrite(fds[1], "abc", 3));
  close(fds[1]);
  char buf[8];
  EXPECT_EQ(3, rux_sync_sread(fds[0], buf, sizeof(buf)));
  EXPECT_LT(rux_sync_lseek(fds[0], 0, 0, &pos), 0);  // no seeking on a pipe
  close(fds[0]);
}

TEST(SyncIo, FoldersRenamesAndListings) {
  TempFolder dir;
  std::string sub = dir / "sub";
  ASSERT_EQ(0, rux_sync_mkdir(sub.c_str(), 0));
  EXPECT_EQ(-80, rux_sync_mkdir(sub.c_str(), 0));  // already exists
  rux_dirent* d = nullptr;
  ASSERT_EQ(0, rux_dirent_first(sub.c_str(), 0, &d));
  ASSERT_NE(nullptr, d);
  rux_dirent_close(d);

  for (const char* name : {"a", "b"}) std::ofstream(sub + "/" + name) << name;
  ASSERT_EQ(0, rux_sync_mkdir((sub + "/c").c_str(), 0));
  ASSERT_EQ(0, symlink("a", (sub + "/l").c_str()));
  EXPECT_EQ(0, rux_sync_rename((sub + "/b").c_str(), (sub + "/a").c_str()));  // replaces a
  EXPECT_EQ("b", Slurp(sub + "/a"));
  std::set<std::string> names;
  int rc = rux_dirent_first(sub.c_str(), 2, &d);
  while (rc == 1) {
    names.insert(d->name);
    std::string n = d->name;
    uint64_t want_size = n == "a" ? 1 : 0;
    uint32_t want_mode = n == "a" ? 0x8000u : n == "c" ? 0x4000u : 0xA000u;
    EXPECT_EQ(want_mode, d->mode) << n;
    EXPECT_EQ(want_size, d->size) << n;
    EXPECT_EQ(n == "c" ? 0x10u : 0u, d->attributes & 0x10) << n;
    EXPECT_NE(0u, d->file_id);
    rc = rux_dirent_next(d);
  }
  EXPECT_EQ(0, rc);
  rux_dirent_close(d);
  EXPECT_EQ((std::set<std::string>{"a", "c", "l"}), names);
  rux_stat st;
  ASSERT_EQ(0, rux_sync_stat((sub + "/l").c_str(), 1, &st));
  EXPECT_EQ(0xA000u, st.mode);
  ASSERT_EQ(0, rux_sync_stat((sub + "/l").c_str(), 0, &st));
  EXPECT_EQ(0x8000u, st.mode);
  EXPECT_EQ(-145, rux_sync_rmdir(sub.c_str()));  // not empty
  EXPECT_EQ(0, rux_sync_rmdir((sub + "/c").c_str()));
  EXPECT_EQ(0, rux_sync_unlink((sub + "/l").c_str()));
  EXPECT_EQ(-2, rux_sync_unlink((sub + "/l").c_str()));
  EXPECT_EQ(-2, rux_dirent_first((dir / "missing").c_str(), 0, &d));
}

// File times are unsigned nanoseconds since 1970: one before 1970 reads 0, never a wrapped time
// centuries ahead; from a stat and from a listing alike.
TEST(SyncIo, FileTimesBefore1970ReadAsZero) {
  const struct {
    int64_t sec;
    long nsec;
    uint64_t want;
  } cases[] = {
      {-315619200, 0, 0},                  // 1960
      {-1, 0, 0},
      {-1, 999999999, 0},                  // a nanosecond before 1970
      {0, 0, 0},
      {0, 1, 1},
      {1700000000, 5, 1700000000000000005ull},
  };
  TempFolder dir;
  std::string path = dir / "f";
  std::ofstream(path) << "x";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sec);
    struct timespec times[2] = {{static_cast<time_t>(c.sec), c.nsec}, {static_cast<time_t>(c.sec), c.nsec}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    rux_stat st;
    ASSERT_EQ(0, rux_sync_stat(path.c_str(), 0, &st));
    EXPECT_EQ(c.want, st.modified);
    intptr_t h = -1;
    ASSERT_EQ(0, rux_sync_open(path.c_str(), RUX_O_RDONLY, 0, &h));
    ASSERT_EQ(0, rux_sync_fstat(h, &st));
    EXPECT_EQ(c.want, st.modified);
    rux_sync_close(h);
    rux_dirent* d = nullptr;
    ASSERT_EQ(1, rux_dirent_first(dir.Path().c_str(), 0, &d));
    EXPECT_EQ(c.want, d->modified);
    rux_dirent_close(d);
  }
}

TEST(SyncIo, OpenAtAndIoctlUseTheSystemCalls) {
  TempFolder dir;
  intptr_t d = -1;
  ASSERT_EQ(0, rux_sync_open(dir.Path().c_str(), RUX_O_RDONLY, 0, &d));
  int fd = rux_sync_openat(d, "f", RUX_O_RDWR | RUX_O_CREAT | RUX_O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(5, rux_sync_nwrite(fd, 0, "hello", 5));
  EXPECT_EQ(0, rux_sync_close(fd));
  EXPECT_EQ("hello", Slurp(dir / "f"));
  EXPECT_EQ(-80, rux_sync_openat(d, "f", RUX_O_RDWR | RUX_O_CREAT | RUX_O_EXCL, 0666));
  EXPECT_EQ(-2, rux_sync_openat(d, "missing", RUX_O_RDONLY, 0));
  EXPECT_EQ(-87, rux_sync_openat(d, "f", 3, 0));
  // An absolute path ignores the folder; delete-on-close works relative to it.
  fd = rux_sync_openat(-100, (dir / "f").c_str(), RUX_O_RDONLY | RUX_O_TEMPORARY, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(-2, rux_sync_openat(d, "f", RUX_O_RDONLY, 0));
  EXPECT_EQ(0, rux_sync_close(fd));
  EXPECT_EQ(0, rux_sync_close(d));

  int p[2];
  ASSERT_EQ(0, pipe(p));
  ASSERT_EQ(3, write(p[1], "abc", 3));
  int queued = -1;
  EXPECT_EQ(0, rux_sync_ioctl(p[0], FIONREAD, &queued));
  EXPECT_EQ(3, queued);
  struct winsize ws;
  EXPECT_LT(rux_sync_ioctl(p[0], TIOCGWINSZ, &ws), 0);  // not a terminal
  close(p[0]);
  close(p[1]);
  EXPECT_LT(rux_sync_ioctl(-1, FIONREAD, &queued), 0);
}

// A listing whose first entry cannot be described returns the error and
// keeps nothing open. A folder that may be read but not searched shows it;
// root searches everywhere, so the check runs as another user in a child.
TEST(SyncIoDeathTest, AFailedFirstEntryLeaksNothing) {
  TempFolder dir;
  std::string sub = dir / "noexec";
  ASSERT_EQ(0, chmod(dir.Path().c_str(), 0755));
  ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
  std::ofstream(sub + "/entry") << "x";
  ASSERT_EQ(0, chmod(sub.c_str(), 0744));
  auto count_fds = [] {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
    return n;
  };
  EXPECT_EXIT(
      {
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        int before = count_fds();
        int failures = 0;
        for (int i = 0; i < 50; ++i) {
          rux_dirent* d = reinterpret_cast<rux_dirent*>(0x1);
          int rc = rux_dirent_first(sub.c_str(), 0, &d);
          if (rc >= 0) _exit(4);
          if (d != reinterpret_cast<rux_dirent*>(0x1)) _exit(5);
          ++failures;
        }
        _exit(failures == 50 && count_fds() == before ? 0 : 6);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace

#include "loop_fixture.h"

namespace {

struct Done {
  std::vector<std::pair<int, int32_t>> order;  // (tag, result)
  std::promise<void> all;
  size_t want = 0;
};

void Finish(rux_sync_ioreq* req) {
  auto* d = static_cast<Done*>(req->private_data);
  d->order.emplace_back(static_cast<int>(req->pos), req->result);
  if (req->err_class) d->order.back().second = -1000 - static_cast<int32_t>(req->err_class);
  if (d->order.size() == d->want) d->all.set_value();
}

// Queues one request that records its outcome in d and frees itself.
void Submit(rux_sync_io* obj, intptr_t h, uint32_t flags, int64_t pos, uint64_t size, void* buf, Done* d) {
  rux_sync_ioreq* req = rux_sync_ioreq_alloc();
  req->flags = flags;
  req->pos = pos;
  req->size = size;
  req->buf = buf;
  req->handle = h;
  req->private_data = d;
  req->complete = [](rux_sync_ioreq* r) {
    Finish(r);
    rux_sync_ioreq_free(r);
  };
  rux_sync_ioreq_submit(obj, req);
}

// A loop and a file h holding 60 bytes at offset 1000.
class SyncIoRequests : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, rux_sync_open((dir / "f").c_str(), RUX_O_RDWR | RUX_O_CREAT, 0666, &h));
    ASSERT_EQ(60, rux_sync_nwrite(h, 1000, std::string(60, 'r').data(), 60));
  }
  void TearDown() override {
    if (h >= 0) rux_sync_close(h);
  }

  ruxtest::Loop loop;
  TempFolder dir;
  intptr_t h = -1;
};

TEST_F(SyncIoRequests, WritesWaitForTheirFlushAndShortReadsFail) {
  Done d;
  d.want = 5;
  static char data[4][100];
  rux_sync_io* obj = nullptr;
  loop.in_loop([&] {
    ASSERT_EQ(0, rux_sync_io_start(loop.p, &obj));
    struct Spec {
      uint32_t flags;
      int64_t pos;
      uint64_t size;
    } specs[] = {
        {RUX_SYNC_IO_WRITE, 0, 10},                               // waits for the flush below
        {RUX_SYNC_IO_READ, 1000, 100},                            // 60 of 100: an error
        {RUX_SYNC_IO_READ | RUX_SYNC_IO_SHORT_OK, 1001, 100},     // 59 accepted
        {RUX_SYNC_IO_WRITE | RUX_SYNC_IO_FLUSH, 10, 10},          // flushes both writes
        {RUX_SYNC_IO_TRUNCATE, 2000, 0},                          // size 2000
    };
    int i = 0;
    for (const Spec& s : specs) Submit(obj, h, s.flags, s.pos, s.size, data[i++ % 4], &d);
  });
  ASSERT_EQ(std::future_status::ready, d.all.get_future().wait_for(std::chrono::seconds(5)));
  loop.in_loop([&] { rux_sync_io_stop(obj); });
  // The unflushed write finishes only with the flush, after the later reads.
  ASSERT_EQ(5u, d.order.size());
  EXPECT_EQ((std::pair<int, int32_t>{1000, -1006}), d.order[0]);
  EXPECT_EQ((std::pair<int, int32_t>{1001, 59}), d.order[1]);
  EXPECT_EQ(0, d.order[2].first);
  EXPECT_EQ(10, d.order[2].second);
  EXPECT_EQ(10, d.order[3].first);
  EXPECT_EQ((std::pair<int, int32_t>{2000, 0}), d.order[4]);
  uint64_t size = 0;
  EXPECT_EQ(0, rux_sync_getfsize(h, &size));
  EXPECT_EQ(2000u, size);
}

// A byte count that does not fit the 32-bit result, or a negative position,
// is refused before any byte moves.
TEST_F(SyncIoRequests, RequestsBeyondTheResultsRangeAreRefused) {
  Done d;
  d.want = 3;
  static char data[100];
  rux_sync_io* obj = nullptr;
  loop.in_loop([&] {
    ASSERT_EQ(0, rux_sync_io_start(loop.p, &obj));
    Submit(obj, h, RUX_SYNC_IO_READ | RUX_SYNC_IO_SHORT_OK, 1000, uint64_t{1} << 32, data, &d);
    Submit(obj, h, RUX_SYNC_IO_WRITE | RUX_SYNC_IO_FLUSH, 2000, uint64_t{INT32_MAX} + 1, data, &d);
    Submit(obj, h, RUX_SYNC_IO_READ | RUX_SYNC_IO_SHORT_OK, -1, 10, data, &d);
  });
  ASSERT_EQ(std::future_status::ready, d.all.get_future().wait_for(std::chrono::seconds(30)));
  loop.in_loop([&] { rux_sync_io_stop(obj); });
  ASSERT_EQ(3u, d.order.size());
  for (const auto& o : d.order) EXPECT_EQ(-1000 - RUX_ERR_IO, o.second) << "at " << o.first;
  uint64_t size = 0;
  EXPECT_EQ(0, rux_sync_getfsize(h, &size));
  EXPECT_EQ(1060u, size);
}

// A stop right after the last completion finds no wake-up of the object
// still queued in the loop. The object's thread is held where it hands a
// second batch over while the loop, held too, has not yet taken the first:
// the loop then takes both with the first wake-up, the caller stops the
// object, and only then does the thread go on. A second wake-up queued by
// it would reach the freed object (ASan reports the use after free).
struct HandOverGate {
  std::mutex mu;
  std::condition_variable cv;
  int handed = 0;
};
HandOverGate* g_gate = nullptr;

void HoldSecondHandOver(rux_sync_io* obj) {
  HandOverGate* g = g_gate;
  int n;
  {
    std::lock_guard<std::mutex> lock(g->mu);
    n = ++g->handed;
  }
  g->cv.notify_all();
  if (n != 2) return;
  // Until the stop reaches this thread (or, at worst, ten seconds).
  for (int i = 0; i < 10000; ++i) {
    pthread_mutex_lock(&obj->lock);
    bool stopping = obj->stop != 0;
    pthread_mutex_unlock(&obj->lock);
    if (stopping) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(SyncIoThread, StopAfterTheLastCompletionLeavesNoWakeUpBehind) {
  ruxtest::Loop loop;
  TempFolder dir;
  intptr_t h = -1;
  ASSERT_EQ(0, rux_sync_open((dir / "f").c_str(), RUX_O_RDWR | RUX_O_CREAT, 0666, &h));
  HandOverGate gate;
  g_gate = &gate;
  ruxi_sync_io_handed_over = HoldSecondHandOver;
  Done d;
  d.want = 2;
  static char data[2][8];
  rux_sync_io* obj = nullptr;
  auto submit = [&](int i) { Submit(obj, h, RUX_SYNC_IO_WRITE | RUX_SYNC_IO_NOFLUSH, i, 1, data[i], &d); };
  auto wait_handed = [&](int n) {
    std::unique_lock<std::mutex> lock(gate.mu);
    return gate.cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate.handed >= n; });
  };
  loop.in_loop([&] {
    ASSERT_EQ(0, rux_sync_io_start(loop.p, &obj));
    submit(0);
    ASSERT_TRUE(wait_handed(1));  // the first batch is handed over; the loop is still here
    submit(1);
    ASSERT_TRUE(wait_handed(2));  // so is the second, while its thread is held
  });
  ASSERT_EQ(std::future_status::ready, d.all.get_future().wait_for(std::chrono::seconds(10)));
  loop.in_loop([&] { rux_sync_io_stop(obj); });
  // A few more turns of the loop: whatever was still queued is delivered.
  for (int i = 0; i < 3; ++i) loop.in_loop([] {});
  ruxi_sync_io_handed_over = nullptr;
  g_gate = nullptr;
  EXPECT_EQ(2u, d.order.size());
  rux_sync_close(h);
}

}  // namespace
