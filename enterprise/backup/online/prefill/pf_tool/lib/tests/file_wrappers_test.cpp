/*
 * Exercises four file wrappers against in-memory files and a recording target, checking the answer
 * of a call, the error code and what reached the wrapped file. Most cases sit in tables whose rows
 * hold a small function to run on the wrapper; the loop below each table builds a fresh wrapper
 * per row, because an error once stored stays and would spoil later rows. Two wrappers take sole
 * ownership of the inner file, so the tests watch it through a raw pointer taken before the move.
 * The other two share ownership, which lets a test change the inner file's behaviour between
 * calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/file/memory_file.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/file_wrappers.h"

namespace {

using namespace Backup::Online;

// The limit must leave room for the bytes, or the write stores an error and the check here fails.
// The seek comes last because writing moves the position, and the wrappers under test start from
// wherever the inner file stands.
std::unique_ptr<Common::MemoryFile> MemoryWith(const std::string& bytes, uint64_t position,
                                               uint64_t limit = Common::kMemoryFileSizeLimit) {
  std::unique_ptr<Common::MemoryFile> file(Common::NewMemoryFile(limit));
  file->Write(bytes.data(), bytes.size());
  file->Seek(position);
  EXPECT_FALSE(file->HasError());
  return file;
}

// Reads the buffer directly, so the file's position stays where the test left it. Null data gives
// an empty string, since building a string from a null pointer is undefined.
std::string Contents(Common::MemoryFile& file) {
  const uint64_t size = file.Size();
  const uint8_t* data = file.GetData();
  return data ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
}

// Peeks rather than takes, so the error stays in the file and later calls still meet it.
int32_t ErrorCode(file_object& file) { return file.PeekError().Code(); }

// Counts what reaches it; Write can be made to fail with a code.
class CountingTarget : public ro_file {
 public:
  using o_file::Write;
  // A stored error is tested before fail_code, so clearing fail_code does not revive a target that
  // still holds its error; someone has to take the error out first.
  void Write(const void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError()) return;
    if (fail_code != 0) {
      StoreError(file_error::Make(LOCATION_HERE, fail_code));
      return;
    }
    data.append(static_cast<const char*>(buffer), length);
    count = length;
  }
  void Flush() override { ++flushes; }
  void Truncate(uint64_t size) override { truncated.push_back(size); }
  // No position is kept: writes append, so the relative seeks answer the number of bytes held,
  // whatever the delta.
  uint64_t Seek(uint64_t position) override { return position; }
  uint64_t SeekRel(int64_t /*delta*/) override { return data.size(); }
  uint64_t SeekEnd(int64_t /*delta*/) override { return data.size(); }

  std::string data;
  int flushes = 0;
  int32_t fail_code = 0;
  std::vector<uint64_t> truncated;
};

TEST(SeekForwardEmulator, Paths) {
  struct Case {
    const char* what;
    std::string inner_bytes;
    uint64_t inner_position;
    // A small limit forces a short write: with 100, SeekRel(200) stores 100 zeros, answers 100 and
    // leaves kDiskFull.
    uint64_t inner_limit;
    std::function<uint64_t(ro_file&)> act;
    uint64_t answer;
    int32_t error;
    std::string inner_after;
  };
  const std::string thousand(1000, 'a');
  const Case cases[] = {
      {"forward seek appends zeros", "", 0, Common::kMemoryFileSizeLimit,
       [](ro_file& f) { return f.SeekRel(4096); }, 4096, 0, std::string(4096, '\0')},
      {"forward seek from a resumed place", "ab", 2, Common::kMemoryFileSizeLimit,
       [](ro_file& f) { return f.SeekRel(0x10001); }, 0x10003, 0, "ab" + std::string(0x10001, '\0')},
      {"zero delta writes nothing", "ab", 2, Common::kMemoryFileSizeLimit,
       [](ro_file& f) { return f.SeekRel(0); }, 2, 0, "ab"},
      {"backward seek refused", "ab", 2, Common::kMemoryFileSizeLimit,
       [](ro_file& f) { return f.SeekRel(-1); }, 0, file_error::kNotSupported, "ab"},
      {"counts from the inner position", thousand, 1000, Common::kMemoryFileSizeLimit,
       [](ro_file& f) {
         // The count starts at the inner position, 1000, and grows by the 10 bytes written, hence
         // 1010.
         f.Write("0123456789", 10);
         return f.SeekRel(0);
       },
       1010, 0, thousand + "0123456789"},
      {"short zero write is a full disk", "", 0, 100,
       [](ro_file& f) { return f.SeekRel(200); }, 100, file_error::kDiskFull, std::string(100, '\0')},
      {"an error stops the answer moving", "", 0, Common::kMemoryFileSizeLimit,
       [](ro_file& f) {
         // The refused backward seek leaves an error, so the forward seek after it answers 0 and
         // writes no zeros.
         f.SeekRel(-5);
         return f.SeekRel(10);
       },
       0, file_error::kNotSupported, ""},
      {"absolute seeks go through uncounted", "abcdef", 6, Common::kMemoryFileSizeLimit,
       [](ro_file& f) {
         // The inner file does move, so X replaces c. The emulator's own count ignores the seek: 6
         // at the start plus 1 written gives 7, not 3.
         f.Seek(2);
         f.Write("X", 1);
         return f.SeekRel(0);
       },
       7, 0, "abXdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto memory = MemoryWith(c.inner_bytes, c.inner_position, c.inner_limit);
    // Valid only while the emulator lives, as the emulator owns the file after the move.
    Common::MemoryFile* inner = memory.get();
    std::unique_ptr<ro_file> emulator = NewSeekForwardEmulator(std::move(memory));
    EXPECT_EQ(c.act(*emulator), c.answer);
    EXPECT_EQ(ErrorCode(*emulator), c.error);
    EXPECT_EQ(Contents(*inner), c.inner_after);
  }
}

TEST(SeekForwardEmulator, TakesAPendingInnerError) {
  auto target = std::make_unique<CountingTarget>();
  target->fail_code = file_error::kWrite;
  // Fails before the wrapping, so the error is already waiting in the target when the emulator
  // receives it.
  target->Write("x", 1);
  std::unique_ptr<ro_file> emulator = NewSeekForwardEmulator(std::move(target));
  EXPECT_EQ(ErrorCode(*emulator), file_error::kWrite);
  EXPECT_EQ(emulator->SeekRel(0), 0u);
}

TEST(TruncateEmulatingFile, Paths) {
  struct Case {
    const char* what;
    std::function<void(ro_file&)> act;
    int32_t error;
    uint64_t position;  // SeekRel(0) afterwards (the kept position when failed)
  };
  const Case cases[] = {
      {"fresh file truncates to 0", [](ro_file& f) { f.Truncate(0); }, 0, 0},
      {"truncate at the written size",
       [](ro_file& f) {
         // The inner file holds 7 bytes, yet 5 is accepted: the size is compared with what was
         // written through the wrapper.
         f.Write("12345", 5);
         f.Truncate(5);
       },
       0, 5},
      {"truncate below the written size",
       [](ro_file& f) {
         f.Write("12345", 5);
         f.Truncate(4);
       },
       file_error::kNotSupported, 5},
      {"truncate beyond it", [](ro_file& f) { f.Truncate(1); }, file_error::kNotSupported, 0},
      {"after SeekEnd the inner size counts",
       [](ro_file& f) {
         f.SeekEnd(0);
         f.Truncate(7);
       },
       0, 7},
      {"LockExclusive unsupported", [](ro_file& f) { f.LockExclusive(0, 1, false); }, file_error::kNotSupported, 0},
      {"Unlock unsupported", [](ro_file& f) { f.Unlock(0, 1); }, file_error::kNotSupported, 0},
      {"Rewind seeks to 0",
       [](ro_file& f) {
         // Without the rewind the position would be 7 and truncating to 0 would be refused.
         f.SeekEnd(0);
         f.Rewind();
         f.Truncate(0);
       },
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<Common::MemoryFile> inner(MemoryWith("abcdefg", 0).release());
    std::unique_ptr<ro_file> file = NewTruncateEmulatingFile(inner);
    c.act(*file);
    EXPECT_EQ(ErrorCode(*file), c.error);
    EXPECT_EQ(file->SeekRel(0), c.position);
    // No row goes past 7, so the expected size is 7 throughout. A truncation passed on to the
    // inner file would show as 5 or 0.
    EXPECT_EQ(inner->Size(), std::max<uint64_t>(7, c.position)) << "the inner file is never cut";
  }
}

TEST(TruncateEmulatingFile, InnerErrorsBecomeSticky) {
  auto inner = std::make_shared<CountingTarget>();
  std::unique_ptr<ro_file> file = NewTruncateEmulatingFile(inner);
  file->Write("ab", 2);
  inner->fail_code = 0x2030003;
  // 99 is a marker that tells a count set to 0 from one left untouched.
  uint64_t count = 99;
  file->Write("cd", 2, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ErrorCode(*file), 0x2030003);
  EXPECT_FALSE(inner->HasError()) << "the error moves into the wrapper";
  // The inner file would accept writes again, so a refusal from here on can come only from the
  // error kept in the wrapper.
  inner->fail_code = 0;
  count = 99;
  file->Write("ef", 2, count);
  EXPECT_EQ(count, 99u) << "a failed wrapper leaves count alone";
  file->Flush();
  EXPECT_EQ(inner->flushes, 0);
  EXPECT_EQ(inner->data, "ab");
  EXPECT_TRUE(inner->truncated.empty());
}

class FileSizeLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string bytes(100, 0);
    // Each byte equals its offset, so a read's first byte tells where it began.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
    auto memory = MemoryWith(bytes, 0);
    inner_ = memory.get();
    // The wrapping must come before the growth below, since the size is fixed at this moment: 100,
    // while the inner file ends at 150.
    lock_ = NewFileSizeLock(std::move(memory));
    // The remote file grows after it was locked.
    inner_->SeekEnd(0);
    inner_->Write(std::string(50, 'z').data(), 50);
    inner_->Seek(0);
  }

  // Owned by lock_; replacing or resetting lock_ leaves this pointer dangling.
  Common::MemoryFile* inner_ = nullptr;
  std::unique_ptr<ri_file> lock_;
};

TEST_F(FileSizeLockTest, Paths) {
  struct Case {
    const char* what;
    std::function<uint64_t(ri_file&)> act;
    uint64_t answer;
    int32_t error;
  };
  // Positions 0 to 100 are valid, the end included. From the end, -100 gives 0, -101 is kSeek and
  // 1 is kEndOfFile. INT64_MIN has its own row because its negation does not fit in int64_t.
  const Case cases[] = {
      {"Size is the size when wrapped", [](ri_file& f) { return f.Size(); }, 100, 0},
      {"SeekEnd(0) goes to that size", [](ri_file& f) { return f.SeekEnd(0); }, 100, 0},
      {"read across the fixed end",
       [](ri_file& f) {
         // The inner file could fill all 50 bytes from here; the fixed end cuts the read to 100 -
         // 90 = 10.
         f.Seek(90);
         uint8_t buffer[50];
         uint64_t count = 0;
         f.Read(buffer, sizeof buffer, count);
         EXPECT_EQ(buffer[0], 90);
         return count;
       },
       10, 0},
      {"read at the fixed end asks for nothing",
       [](ri_file& f) {
         f.Seek(100);
         uint8_t buffer[8];
         uint64_t count = 7;
         f.Read(buffer, sizeof buffer, count);
         return count;
       },
       0, 0},
      {"Seek to the end", [](ri_file& f) { return f.Seek(100); }, 100, 0},
      {"Seek past the end", [](ri_file& f) { return f.Seek(101); }, 0, file_error::kEndOfFile},
      {"Seek far past the end", [](ri_file& f) { return f.Seek(~uint64_t{0}); }, 0, file_error::kEndOfFile},
      {"SeekEnd back", [](ri_file& f) { return f.SeekEnd(-10); }, 90, 0},
      {"SeekEnd to the start", [](ri_file& f) { return f.SeekEnd(-100); }, 0, 0},
      {"SeekEnd before the start", [](ri_file& f) { return f.SeekEnd(-101); }, 0, file_error::kSeek},
      {"SeekEnd with the lowest delta", [](ri_file& f) { return f.SeekEnd(INT64_MIN); }, 0, file_error::kSeek},
      {"SeekEnd forward", [](ri_file& f) { return f.SeekEnd(1); }, 0, file_error::kEndOfFile},
      {"SeekRel(0) stays",
       [](ri_file& f) {
         f.Seek(98);
         return f.SeekRel(0);
       },
       98, 0},
      {"SeekRel within", [](ri_file& f) { f.Seek(98); return f.SeekRel(-8); }, 90, 0},
      {"SeekRel past the end",
       [](ri_file& f) {
         // 98 + 5 = 103 lies inside the grown file but past the fixed end, so it is refused.
         f.Seek(98);
         return f.SeekRel(5);
       },
       0, file_error::kEndOfFile},
      {"LockShared unsupported", [](ri_file& f) { f.LockShared(0, 1, false); return uint64_t{0}; }, 0,
       file_error::kNotSupported},
      {"Unlock unsupported", [](ri_file& f) { f.Unlock(0, 1); return uint64_t{0}; }, 0, file_error::kNotSupported},
      {"errors are sticky",
       [](ri_file& f) {
         // After the failed seek, Size and Seek both answer 0, so their sum is 0. Read sets count
         // to 0 here, unlike the truncate emulator, which leaves it alone.
         f.Seek(101);
         uint8_t buffer[4];
         uint64_t count = 9;
         f.Read(buffer, sizeof buffer, count);
         EXPECT_EQ(count, 0u);
         return f.Size() + f.Seek(0);
       },
       0, file_error::kEndOfFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Called again by hand for a new lock and inner file, as rows move the position and leave
    // errors behind.
    SetUp();
    EXPECT_EQ(c.act(*lock_), c.answer);
    EXPECT_EQ(ErrorCode(*lock_), c.error);
  }
}

TEST(SkipFlushFile, FlushStopsHereAndTheRestPasses) {
  auto inner = std::make_shared<CountingTarget>();
  std::unique_ptr<ro_file> file = NewSkipFlushFile(inner);
  uint64_t count = 0;
  file->Write("0123456789", 10, count);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(inner->data, "0123456789");
  file->Flush();
  EXPECT_EQ(inner->flushes, 0);
  // The answer comes from the inner target, which reports the 10 bytes it holds.
  EXPECT_EQ(file->SeekRel(0), 10u);
  file->Truncate(3);
  // The target records the size without cutting its data, so this shows only that the call was
  // passed on.
  EXPECT_EQ(inner->truncated, std::vector<uint64_t>{3});

  inner->fail_code = file_error::kWrite;
  file->Write("x", 1, count);
  EXPECT_EQ(ErrorCode(*file), file_error::kWrite);
  file->Flush();
  EXPECT_EQ(ErrorCode(*file), file_error::kWrite) << "Flush leaves the error as it is";
  EXPECT_EQ(inner->flushes, 0);
}

}  // namespace
