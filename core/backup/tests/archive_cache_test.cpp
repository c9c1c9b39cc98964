// The archive cache: its window, the spill file in the temporary folder and
// the reuse of spill space.
#include "core/backup/archive_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/backup/tests/volume_writer.h"
#include "platform/win/files.h"
#include "platform/win/system.h"
#include "testing/support/temp_folder.h"

namespace backup_test {
namespace {

using backupmedia::ArchiveCache;

// The folder for temporary files points at a fresh folder for each test.
class CacheTest : public ::testing::Test {
 protected:
  // Runs before each test body, and a failed ASSERT here makes gtest skip that body. The
  // environment belongs to the whole process, so the old value is copied into a string before
  // setenv: the pointer from getenv may not survive the change.
  void SetUp() override {
    ASSERT_FALSE(temp_.Path().empty());
    const char* old = getenv("TMPDIR");
    // Kept apart from the saved string so that a TMPDIR set to an empty value is put back as empty
    // and not removed.
    had_tmpdir_ = old != nullptr;
    if (old) old_tmpdir_ = old;
    setenv("TMPDIR", temp_.Path().c_str(), 1);
  }
  // gtest calls this before the fixture's members are destroyed, so TMPDIR stops naming the test's
  // folder while temp_ still exists.
  void TearDown() override {
    if (had_tmpdir_)
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  // Counts the folder's direct entries, subfolders included, by walking from the first entry to
  // the default-constructed end iterator.
  size_t EntriesInTemp() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(temp_.Path()), {}));
  }

  test_support::TempFolder temp_{"bxc"};
  bool had_tmpdir_ = false;
  std::string old_tmpdir_;
};

// The bytes of [position, position + n) through views.
Bytes ViewBytes(ArchiveCache& cache, uint64_t position, uint64_t n) {
  Bytes out;
  while (n > 0) {
    uint64_t available = 0;
    // Asks for no room in front and no alignment. A view may hold less than n bytes, so the loop
    // goes on from where the last one ended and copies each piece before it asks for the next.
    uint8_t* view = cache.GetView(position, 0, 1, n, available);
    // A missing or empty view ends the loop with a short result. The caller's comparison then
    // fails, where going on would never finish.
    if (!view || available == 0) return out;
    const uint64_t take = std::min(n, available);
    out.insert(out.end(), view, view + take);
    position += take;
    n -= take;
  }
  return out;
}

// The window of 4 MiB and 4127 bytes is larger than the 1 MiB appended, so one view must show all
// the data and the temporary folder must stay empty.
TEST_F(CacheTest, AMegabyteInABigCacheNeverSpills) {
  ArchiveCache cache;
  cache.Init(4 * 1024 * 1024 + 4127);
  const Bytes data = Pattern(1 << 20);
  ASSERT_TRUE(cache.Append(data.data(), data.size()));
  uint64_t available = 0;
  uint8_t* view = cache.GetView(0, 32, 1, data.size(), available);
  ASSERT_TRUE(view);
  EXPECT_EQ(available, data.size());
  EXPECT_EQ(Bytes(view, view + data.size()), data);
  cache.Consume(data.size());
  EXPECT_FALSE(cache.HasSpillFile());
  EXPECT_EQ(EntriesInTemp(), 0u);
  EXPECT_EQ(cache.Start(), data.size());
  EXPECT_EQ(cache.Length(), 0u);
}

// 200000 bytes go through a window of 16384 in pieces of 3000, the last one 2000 long, so most of
// them can only be held in the spill file.
TEST_F(CacheTest, SpilledBytesComeBackAndTheirSpaceIsReused) {
  ArchiveCache cache;
  cache.Init(16384);
  const uint32_t a = cache.Alignment();
  const Bytes data = Pattern(200000, 5);
  for (size_t at = 0; at < data.size(); at += 3000)
    ASSERT_TRUE(cache.Append(data.data() + at, std::min<size_t>(3000, data.size() - at)));
  ASSERT_TRUE(cache.HasSpillFile());
  // The spill file went from the folder at once; only whole blocks were written.
  EXPECT_EQ(EntriesInTemp(), 0u);
  EXPECT_EQ(cache.SpillEnd() % a, 0u);
  const std::u16string name = cache.SpillFileName();
  // The prefix takes 6 characters and the suffix 4. A shorter name would make name.size() - 10
  // wrap around below.
  ASSERT_GT(name.size(), 10u);
  EXPECT_EQ(name.substr(0, 6), u"cache-");
  EXPECT_EQ(name.substr(name.size() - 4), u".tmp");
  const std::u16string digits = name.substr(6, name.size() - 10);
  EXPECT_LE(digits.size(), 16u);
  for (char16_t c : digits) EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')) << char(c);

  // The start comes back from the spill file.
  EXPECT_EQ(ViewBytes(cache, 0, 10000), Bytes(data.begin(), data.begin() + 10000));
  // The end of the spill file before anything is given back. The later append of 90000 bytes is
  // smaller than the 100000 consumed, so it must not push the file past this mark.
  const uint64_t end_before = cache.SpillEnd();
  cache.Consume(100000);
  EXPECT_EQ(ViewBytes(cache, 100000, 100000), Bytes(data.begin() + 100000, data.end()));
  // New bytes spill into the space the consumed ones gave back.
  const Bytes more = Pattern(90000, 6);
  ASSERT_TRUE(cache.Append(more.data(), more.size()));
  EXPECT_LE(cache.SpillEnd(), end_before);
  Bytes expect(data.begin() + 100000, data.end());
  expect.insert(expect.end(), more.begin(), more.end());
  EXPECT_EQ(ViewBytes(cache, 100000, expect.size()), expect);
}

// Dropping 70000 of 100000 bytes leaves the stream positions 0 to 30000, which must still read
// back unchanged.
TEST_F(CacheTest, DropEndReleasesOnlyWhatLiesAboveTheNewEnd) {
  ArchiveCache cache;
  cache.Init(16384);
  const uint32_t a = cache.Alignment();
  const Bytes data = Pattern(100000, 7);
  ASSERT_TRUE(cache.Append(data.data(), data.size()));
  ASSERT_TRUE(cache.HasSpillFile());
  const uint64_t spilled = cache.SpilledBytes();
  const uint64_t keep = 30000;
  cache.DropEnd(data.size() - keep);
  EXPECT_EQ(cache.End(), keep);
  // The kept length rounded up to whole blocks: with an alignment of 4096, 30000 bytes would allow
  // 8 blocks, or 32768 bytes.
  EXPECT_LE(cache.SpilledBytes(), (keep + a - 1) / a * a);
  EXPECT_LT(cache.SpilledBytes(), spilled);
  EXPECT_EQ(ViewBytes(cache, 0, keep), Bytes(data.begin(), data.begin() + keep));
}

TEST_F(CacheTest, ViewsHaveTheRoomAndAlignmentAsked) {
  ArchiveCache cache;
  cache.Init(65536);
  const Bytes data = Pattern(20000, 9);
  ASSERT_TRUE(cache.Append(data.data(), data.size()));
  for (uint32_t alignment : {1u, 512u, 4096u}) {
    uint64_t available = 0;
    uint8_t* view = cache.GetView(0, 32, alignment, data.size(), available);
    ASSERT_TRUE(view);
    // The alignment holds for the address 32 bytes before the view, where the room asked for in
    // front begins, and not for the view itself.
    EXPECT_EQ((reinterpret_cast<uintptr_t>(view) - 32) % alignment, 0u) << alignment;
    EXPECT_EQ(available, data.size());
    EXPECT_EQ(Bytes(view, view + data.size()), data);
  }
}

// Skipping moves start and end together, which is only possible while nothing is held. Once ten
// bytes are in, it is refused and they stay at position 4096.
TEST_F(CacheTest, SkipMovesAnEmptyCacheOnly) {
  ArchiveCache cache;
  cache.Init(8192);
  EXPECT_TRUE(cache.Skip(4096));
  EXPECT_EQ(cache.Start(), 4096u);
  EXPECT_EQ(cache.End(), 4096u);
  const Bytes data = Pattern(10);
  ASSERT_TRUE(cache.Append(data.data(), data.size()));
  EXPECT_FALSE(cache.Skip(1));
  EXPECT_EQ(ViewBytes(cache, 4096, 10), data);
}

// Random appends, views, consumes and drops against a plain model.
TEST_F(CacheTest, RandomUseMatchesAModel) {
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    ArchiveCache cache;
    // Odd seeds use a window of 9000 bytes and even ones 20000, so appends of up to 6999 bytes
    // meet both a tight and a roomier window.
    cache.Init(seed % 2 ? 9000 : 20000);
    std::mt19937 random(seed);
    Bytes model;  // bytes [start, end)
    uint64_t start = 0;
    // Raised before each patterned append, so every piece gets its own value: seed 1 starts with
    // 1001, and 400 steps cannot reach the 2001 of seed 2.
    uint32_t fill = seed * 1000;
    for (int step = 0; step < 400; ++step) {
      const uint32_t choice = random() % 10;
      // Of ten choices, 0 appends zeros, 1 to 4 a pattern, 5 and 6 read a range, 7 and 8 consume
      // from the front and 9 drops from the end. With an empty model the last five do nothing.
      if (choice < 5) {
        const size_t n = random() % 7000;
        if (choice == 0) {
          ASSERT_TRUE(cache.AppendZeros(n));
          model.insert(model.end(), n, 0);
        } else {
          const Bytes piece = Pattern(n, ++fill);
          ASSERT_TRUE(cache.Append(piece.data(), piece.size()));
          model.insert(model.end(), piece.begin(), piece.end());
        }
      } else if (choice < 7 && !model.empty()) {
        const uint64_t offset = random() % model.size();
        const uint64_t n = std::min<uint64_t>(model.size() - offset, 1 + random() % 5000);
        ASSERT_EQ(ViewBytes(cache, start + offset, n), Bytes(model.begin() + offset, model.begin() + offset + n))
            << "seed " << seed << " step " << step;
      } else if (choice < 9 && !model.empty()) {
        const uint64_t n = random() % (model.size() + 1);
        cache.Consume(n);
        model.erase(model.begin(), model.begin() + n);
        start += n;
      } else if (!model.empty()) {
        // Drops at most half of what is held, so the end of the stream does not keep falling back
        // to its start.
        const uint64_t n = random() % (model.size() / 2 + 1);
        cache.DropEnd(n);
        model.resize(model.size() - n);
      }
      ASSERT_EQ(cache.Start(), start);
      ASSERT_EQ(cache.Length(), model.size());
    }
    ASSERT_EQ(ViewBytes(cache, start, model.size()), model) << "seed " << seed;
    EXPECT_TRUE(cache.HasSpillFile()) << "seed " << seed;
    cache.Consume(model.size());
    // At most the block holding the start stays spilled.
    EXPECT_LE(cache.SpilledBytes(), cache.Alignment()) << "seed " << seed;
  }
}

// ---------------------------------------------------------------------------
// The spill file is private.

struct OpenSeen {
  int flags = 0;
  mode_t mode = 0;
  std::string path;
};
OpenSeen g_open_seen;
// Notes the arguments and then makes the real call, so the cache goes on with a real file. The
// record is a global because the hook is a plain function; a later open overwrites it.
int RecordingOpen(const char* path, int flags, mode_t mode) {
  g_open_seen = OpenSeen{flags, mode, path};
  return platform::file_syscalls_defaults().open(path, flags, mode);
}

// Fills the buffer with one fixed byte, which makes the spill file's name predictable: eight bytes
// of 0xab give the sixteen digits that the link test uses.
BOOL FixedRandom(void* buffer, size_t length) {
  std::memset(buffer, 0xab, length);
  return TRUE;
}

TEST_F(CacheTest, SpillFileIsCreatedAnewForItsOwnerOnly) {
  platform::ApiOverride<decltype(platform::g_file_syscalls.open)> open(platform::g_file_syscalls.open, &RecordingOpen);
  ArchiveCache cache;
  cache.Init(8192);
  const Bytes data = Pattern(50000);
  ASSERT_TRUE(cache.Append(data.data(), data.size()));
  ASSERT_TRUE(cache.HasSpillFile());
  // O_EXCL refuses a name that already exists and O_NOFOLLOW a link as the last part of the path.
  // The mask lets the cache pass other flags as well.
  EXPECT_EQ(g_open_seen.flags & (O_CREAT | O_EXCL | O_NOFOLLOW), O_CREAT | O_EXCL | O_NOFOLLOW);
  EXPECT_EQ(g_open_seen.mode, 0600u);
  EXPECT_EQ(g_open_seen.path.substr(0, temp_.Path().size()), temp_.Path());
}

TEST_F(CacheTest, ALinkInTheSpillFilesPlaceIsNeverFollowed) {
  platform::ApiOverride<decltype(platform::g_system.RtlGenRandom)> random(platform::g_system.RtlGenRandom,
                                                                          &FixedRandom);
  test_support::TempFolder elsewhere("bxt");
  const std::string target = elsewhere / "victim";
  const std::string link = temp_ / "cache-abababababababab.tmp";
  // The link's target does not exist. An open with O_CREAT but without O_EXCL or O_NOFOLLOW would
  // follow the link and create the file in the other folder.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

  ArchiveCache cache;
  cache.Init(8192);
  const Bytes data = Pattern(50000);
  EXPECT_FALSE(cache.Append(data.data(), data.size()));
  EXPECT_EQ(cache.SpillError().Code(), file_error::kAlreadyExists);
  struct stat st {};
  EXPECT_NE(lstat(target.c_str(), &st), 0);  // nothing was created through the link
  EXPECT_EQ(lstat(link.c_str(), &st), 0);
}

// Fails in the way pwrite does on a full disk, with -1 and ENOSPC. 50000 bytes against a window of
// 8192 make sure the append gets as far as writing.
ssize_t FullDisk(int, const void*, size_t, off_t) {
  errno = ENOSPC;
  return -1;
}

TEST_F(CacheTest, AFullSpillFileFailsTheAppend) {
  platform::ApiOverride<decltype(platform::g_file_syscalls.pwrite)> full(platform::g_file_syscalls.pwrite, &FullDisk);
  ArchiveCache cache;
  cache.Init(8192);
  const Bytes data = Pattern(50000);
  EXPECT_FALSE(cache.Append(data.data(), data.size()));
  EXPECT_EQ(cache.SpillError().Code(), file_error::kDiskFull);
}

}  // namespace
}  // namespace backup_test
