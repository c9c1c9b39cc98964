/*
 * Checks win32_file and the unbuffered win32_nocache_file against real files and against scripted
 * system calls, which give failures and sizes a disk would not produce on demand. The scripts live
 * in static members and are reached through ApiOverride entries in the platform function tables,
 * so recorded calls are cleared between steps. A file stores its error instead of returning it,
 * and a test takes that error before it goes on. Special operations go through IOCTL: a
 * four-letter code selects one, and results come back in the request. NT functions are looked up
 * through GetProcAddress, hence the ResetNtBindings calls around a swap.
 */
#include "core/file/windows/win32_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/system_error.h"
#include "platform/win/errors.h"
#include "platform/win/files.h"
#include "platform/win/sync.h"
#include "platform/win/utf.h"
#include "testing/support/address_reservation.h"
#include "testing/support/temp_folder.h"

namespace {

// 64 bits wide, so that 5 * kGiB = 5368709120 does not overflow.
constexpr uint64_t kGiB = 1ull << 30;

// Reads the field by name through the type of the topmost record, the one that names the failing
// call.
const char* FunctionOf(const Common::Error& e) { return e.Head()->type->GetString(e.Head(), "function"); }

// Zero when the reason is not a system error record, so a missing record shows up as a mismatch
// with the expected HRESULT.
uint32_t SystemValueOf(const Common::Error& e) {
  Common::Error reason = e.GetReason();
  return reason.Code() == Common::kErrorSystemRecord ? Common::SystemErrorRecord::Value(reason.Head()) : 0;
}

// Checks a stored error: code, the failing call and the Windows error below it.
void ExpectFileError(const Common::Error& e, int32_t code, const char* function, DWORD windows_error) {
  // These are EXPECTs, not ASSERTs: a wrong code still lets the function and the Windows error be
  // reported.
  EXPECT_EQ(e.Code(), code);
  EXPECT_EQ(e.Message(), file_error::Text(code));
  EXPECT_STREQ(FunctionOf(e), function);
  EXPECT_EQ(SystemValueOf(e), static_cast<uint32_t>(HRESULT_FROM_WIN32(windows_error)));
}

class Win32FileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  HANDLE OpenHandle(const std::string& name, DWORD access, DWORD disposition, DWORD flags = 0) const {
    // The Windows call gets the POSIX path behind a drive prefix, so "f" opened here and Path("f")
    // name the same file.
    const std::string full = "C:" + Path(name);
    const std::u16string wide = platform::Utf8ToUtf16Lossy(full.data(), full.size());
    // Sharing for reading and writing lets two handles to one file be open together, as the lock
    // test needs.
    return CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                       flags | FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  // OPEN_ALWAYS creates a missing file and keeps the contents of an existing one, so a test may
  // call WriteText first and Open afterwards.
  std::unique_ptr<win32_file> Open(const std::string& name, DWORD access = GENERIC_READ | GENERIC_WRITE,
                                   DWORD disposition = OPEN_ALWAYS) const {
    HANDLE h = OpenHandle(name, access, disposition);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    return std::make_unique<win32_file>(h);
  }

  void WriteText(const std::string& name, const std::string& text) const {
    // The stream is a temporary and closes at the end of the statement, so the text is in the file
    // before the next line opens it.
    std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << text;
  }
  std::string ReadText(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Must stay declared before dir_, whose initialiser calls it: members are initialised in the
  // order of declaration.
  test_support::TempFolder folder_{"win32_file_test"};
  const std::string dir_ = folder_.Path();
};

// ---------------------------------------------------------------------------
// Real files

TEST_F(Win32FileTest, ReadWriteSeekTruncate) {
  auto f = Open("f");
  f->Write("hello world", 11);
  EXPECT_FALSE(f->HasError());
  // A relative seek by 0 moves nothing and reports the current position.
  EXPECT_EQ(f->SeekRel(0), 11u);
  EXPECT_EQ(f->Size(), 11u);
  EXPECT_EQ(f->SeekRel(0), 11u);  // Size leaves the position

  f->Rewind();
  char buffer[100] = {};
  uint64_t count = 0;
  // This overload accepts a short read: 100 bytes are asked for, 11 arrive, and the count tells
  // the caller.
  f->Read(buffer, sizeof buffer, count);
  EXPECT_EQ(count, 11u);
  EXPECT_EQ(std::string(buffer, count), "hello world");
  // At the end: nothing, and no error.
  f->Read(buffer, sizeof buffer, count);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(f->HasError());

  // Truncating below the position keeps the position beyond the new end.
  f->Truncate(5);
  EXPECT_FALSE(f->HasError());
  EXPECT_EQ(f->SeekRel(0), 11u);
  EXPECT_EQ(f->SeekEnd(0), 5u);
  // The file is 5 bytes long here, so this grows it, and the 3 new bytes read as zero.
  f->Truncate(8);
  EXPECT_EQ(ReadText("f"), std::string("hello") + std::string(3, '\0'));
  f->Flush();
  EXPECT_FALSE(f->HasError());

  // The exact read stores "end of file" on a short read.
  f->Seek(2);
  // Only 6 of the file's 8 bytes lie beyond offset 2, fewer than the 10 asked for.
  f->Read(buffer, 10);
  EXPECT_EQ(f->TakeError().Code(), file_error::kEndOfFile);
}

TEST_F(Win32FileTest, ErrorsAreStickyButSeeksStillRun) {
  WriteText("f", "abcdef");
  auto f = Open("f", GENERIC_WRITE, OPEN_EXISTING);
  char buffer[4];
  // Starts at 9 so that the 0 below proves that the failing Read sets the count.
  uint64_t count = 9;
  f->Read(buffer, sizeof buffer, count);  // a write-only handle
  EXPECT_EQ(count, 0u);
  ASSERT_TRUE(f->HasError());
  ExpectFileError(f->PeekError(), file_error::kAccessDenied, "ReadFile", ERROR_ACCESS_DENIED);

  count = 9;
  f->Write("xy", 2, count);
  EXPECT_EQ(count, 0u);
  // With an error stored, this and the calls down to the IOCTL must leave the file alone. The
  // unchanged text and the unchanged error code are the evidence.
  f->Truncate(1);
  f->LockExclusive(0, 1, false);
  win32_zero_data_request zero{};
  zero.code = IoctlCode("SDAT");
  zero.length = 3;
  f->IOCTL(zero);
  EXPECT_EQ(ReadText("f"), "abcdef");
  EXPECT_EQ(f->PeekError().Code(), file_error::kAccessDenied);

  // The seeks still move the pointer, and keep the first error.
  EXPECT_EQ(f->Seek(3), 3u);
  EXPECT_EQ(f->SeekRel(1), 4u);
  EXPECT_EQ(f->PeekError().Code(), file_error::kAccessDenied);
  // A failing seek replaces it.
  EXPECT_EQ(f->SeekRel(-100), 0u);
  ExpectFileError(f->PeekError(), file_error::kSeek, "SetFilePointer", ERROR_NEGATIVE_SEEK);
  EXPECT_EQ(f->TakeError().Code(), file_error::kSeek);
  EXPECT_FALSE(f->HasError());
}

TEST_F(Win32FileTest, LocksOfTwoFilesConflict) {
  WriteText("l", "data");
  auto a = Open("l");
  auto b = Open("l");
  // Locks bytes 0 to 9. Both requests of the other handle overlap this: bytes 5 to 9, and byte 9
  // alone, which is the last one locked.
  a->LockExclusive(0, 10, false);
  EXPECT_FALSE(a->HasError());
  b->LockExclusive(5, 5, false);
  // Taking the error also clears it, so the next lock is judged by its own result.
  ExpectFileError(b->TakeError(), file_error::kLock, "LockFileEx", ERROR_LOCK_VIOLATION);
  b->LockShared(9, 1, false);
  EXPECT_EQ(b->TakeError().Code(), file_error::kLock);

  // Unlocking a range that is not locked.
  a->Unlock(0, 5);
  // Bytes 0 to 4 are part of the locked range, yet this counts as not locked: an unlock must name
  // the same range as the lock.
  ExpectFileError(a->TakeError(), file_error::kLock, "UnlockFileEx", ERROR_NOT_LOCKED);

  // A waiting lock goes ahead once the range is free.
  std::atomic<bool> locked{false};
  std::thread waiter([&] {
    b->LockShared(0, 10, true);
    locked = !b->HasError();
  });
  // Gives the waiter time to reach the blocking call. The flag cannot turn true before the Unlock
  // below, however the threads are scheduled.
  Sleep(20);
  EXPECT_FALSE(locked.load());
  a->Unlock(0, 10);
  waiter.join();
  EXPECT_TRUE(locked.load());
  // The other handle now holds a shared lock on bytes 0 to 9, so an exclusive request must fail
  // while a shared one may join it.
  a->LockExclusive(0, 1, false);
  EXPECT_EQ(a->TakeError().Code(), file_error::kLock);
  a->LockShared(0, 1, false);
  EXPECT_FALSE(a->HasError());
}

TEST_F(Win32FileTest, ZeroDataMakesHolesAndTheMapShowsThem) {
  constexpr size_t kKiB = 1024;
  WriteText("s", std::string(256 * kKiB, 'x'));
  auto f = Open("s");
  win32_zero_data_request zero{};
  zero.code = IoctlCode("SDAT");
  // Leaves 64 KiB of data, a hole of 128 KiB and 64 KiB of data. The limits are multiples of 64
  // KiB, so they fall on the block boundaries of common file systems and whole blocks can be
  // released.
  zero.offset = 64 * kKiB;
  zero.length = 128 * kKiB;
  f->IOCTL(zero);
  ASSERT_FALSE(f->HasError());
  const std::string text = ReadText("s");
  EXPECT_EQ(text.substr(64 * kKiB, 128 * kKiB), std::string(128 * kKiB, '\0'));
  EXPECT_EQ(text.substr(192 * kKiB), std::string(64 * kKiB, 'x'));
  const int fd = open(Path("s").c_str(), O_RDONLY | O_CLOEXEC);
  // Zeros alone could also have been written as data. SEEK_HOLE shows that the space was really
  // given up, starting at 64 KiB.
  EXPECT_EQ(lseek(fd, 0, SEEK_HOLE), static_cast<off_t>(64 * kKiB));
  close(fd);

  // An empty range zeroes nothing.
  zero.offset = 0;
  zero.length = 0;
  f->IOCTL(zero);
  EXPECT_FALSE(f->HasError());
  EXPECT_EQ(ReadText("s")[0], 'x');

  win32_allocation_map_request alcm{};
  alcm.code = IoctlCode("ALCM");
  // 1 GiB, far past the 256 KiB of the file: the part beyond the end adds no range.
  alcm.length = 1 << 30;
  f->IOCTL(alcm);
  ASSERT_NE(alcm.map, nullptr);
  // Asserted, because the lines below index two ranges.
  ASSERT_EQ(alcm.map->count, 2u);
  EXPECT_EQ(alcm.map->ranges()[0].offset, 0);
  EXPECT_EQ(alcm.map->ranges()[0].length, static_cast<int64_t>(64 * kKiB));
  EXPECT_EQ(alcm.map->ranges()[1].offset, static_cast<int64_t>(192 * kKiB));
  EXPECT_EQ(alcm.map->ranges()[1].length, static_cast<int64_t>(64 * kKiB));
  // The map belongs to the caller and must be released with free, not delete.
  std::free(alcm.map);
}

TEST_F(Win32FileTest, FileTimesCompressionAndDeviceControl) {
  WriteText("t", "x");
  auto f = Open("t");
  struct stat before {};
  ASSERT_EQ(stat(Path("t").c_str(), &before), 0);

  // All zero: nothing changes.
  win32_file_times_request times{};
  times.code = IoctlCode("SFTM");
  f->IOCTL(times);
  EXPECT_FALSE(f->HasError());
  struct stat st {};
  ASSERT_EQ(stat(Path("t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // Milliseconds since 1970: 1577934245123 splits into 1577934245 seconds and 123 ms, which is
  // 123000000 ns.
  times.last_write_time = 1577934245123;
  times.creation_time = 1000;  // cannot be set here; not an error
  f->IOCTL(times);
  EXPECT_FALSE(f->HasError());
  ASSERT_EQ(stat(Path("t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1577934245);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123000000);
  // A time left at zero in the request keeps its value in the file.
  EXPECT_EQ(st.st_atim.tv_sec, before.st_atim.tv_sec);

  // Setting times needs a right that a handle opened for reading alone does not carry.
  auto reader = Open("t", GENERIC_READ, OPEN_EXISTING);
  reader->IOCTL(times);
  ExpectFileError(reader->TakeError(), file_error::kAccessDenied, "SetFileTime", ERROR_ACCESS_DENIED);

  win32_compress_request compress{};
  compress.code = IoctlCode("CMPR");
  // The compress field is still 0 here, which asks for no compression and succeeds; only the
  // request to switch it on fails below.
  f->IOCTL(compress);
  EXPECT_FALSE(f->HasError());
  compress.compress = 1;
  f->IOCTL(compress);
  // The stored function name is that of the control code, so the message tells which device
  // control failed.
  ExpectFileError(f->TakeError(), file_error::kNotSupported, "FSCTL_SET_COMPRESSION", ERROR_INVALID_FUNCTION);

  // Passed through: the Windows error comes back in the record, nothing is stored.
  win32_device_control_request control{};
  control.code = IoctlCode("WIOC");
  control.control_code = 0x12345;
  // A leftover value that the failing call must replace by 0.
  control.bytes_returned = 7;
  f->IOCTL(control);
  EXPECT_EQ(control.windows_error, ERROR_INVALID_FUNCTION);
  EXPECT_EQ(control.bytes_returned, 0u);
  EXPECT_FALSE(f->HasError());
  control.control_code = FSCTL_SET_SPARSE;
  f->IOCTL(control);
  EXPECT_EQ(control.windows_error, 0u);

  // Without the NT functions, and codes no file answers.
  {
    // Functions bound earlier would bypass the failing lookup, so they are dropped first.
    win32_file_testing::ResetNtBindings();
    platform::ApiOverride<decltype(platform::g_errors.GetProcAddress)> missing(
        platform::g_errors.GetProcAddress, [](HMODULE, LPCSTR) -> void* { return nullptr; });
    win32_sector_request sector{};
    sector.code = IoctlCode("GSEC");
    f->IOCTL(sector);
    EXPECT_EQ(f->TakeError().Code(), file_error::kNotSupported);
    EXPECT_FALSE(sector.valid);
    win32_priority_hint_request hint{};
    hint.code = IoctlCode("SPHI");
    f->IOCTL(hint);
    EXPECT_EQ(f->TakeError().Code(), file_error::kNotSupported);
  }
  // Runs after the block, when the real lookup is back. Otherwise the null results could stay
  // bound for later calls.
  win32_file_testing::ResetNtBindings();
  ioctl_request other{IoctlCode("ZZZZ")};
  f->IOCTL(other);
  EXPECT_EQ(f->TakeError().Code(), file_error::kNotSupported);
}

TEST_F(Win32FileTest, UnbufferedWriteLeavesTheTailUnwritten) {
  HANDLE h = OpenHandle("u", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, FILE_FLAG_NO_BUFFERING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  win32_nocache_file f(h, 4096);
  // Unbuffered writes need memory aligned to the sector, and aligned_alloc wants a size that is a
  // multiple of the alignment: 12288 = 3 * 4096.
  char* buffer = static_cast<char*>(aligned_alloc(4096, 12288));
  std::memset(buffer, 'n', 12288);
  uint32_t count = 0;
  f.Write(buffer, 10000u, count);
  // 10000 bytes hold two whole sectors, 8192 bytes. The other 1808 are left to the caller, and the
  // count is the only sign of it.
  EXPECT_EQ(count, 8192u);
  EXPECT_FALSE(f.HasError());
  EXPECT_EQ(std::filesystem::file_size(Path("u")), 8192u);
  std::free(buffer);
}

// ---------------------------------------------------------------------------
// Scripted system answers

// A scripted ReadFile or WriteFile: each call records its count and asks the
// step for the outcome (TRUE/FALSE, bytes moved, last error).
struct Outcome {
  BOOL ok;
  DWORD moved;
  DWORD error;
};
struct Script {
  static inline std::vector<DWORD> calls;
  // May capture locals of the test that set it by reference, so a test must set its own step
  // before it reads or writes.
  static inline std::function<Outcome(DWORD)> step;

  static BOOL Run(DWORD count, DWORD* moved) {
    // Recorded before the outcome is known, so refused attempts appear in the list as well.
    calls.push_back(count);
    const Outcome o = step(count);
    *moved = o.moved;
    // Set on success too, so no error of an earlier call is left behind.
    SetLastError(o.error);
    return o.ok;
  }
  static BOOL Read(HANDLE, LPVOID, DWORD count, DWORD* read, OVERLAPPED*) { return Run(count, read); }
  static BOOL Write(HANDLE, LPCVOID, DWORD count, DWORD* written, OVERLAPPED*) { return Run(count, written); }
};

class ScriptedTest : public Win32FileTest {
 protected:
  void SetUp() override {
    Win32FileTest::SetUp();
    Script::calls.clear();
    // Opening is real; reads and writes go to Script, which never touches the buffers or the file.
    file_ = Open("scripted");
  }
  std::unique_ptr<win32_file> file_;
  platform::ApiOverride<decltype(platform::g_files.ReadFile)> read_{platform::g_files.ReadFile, &Script::Read};
  platform::ApiOverride<decltype(platform::g_files.WriteFile)> write_{platform::g_files.WriteFile, &Script::Write};
};

Outcome Full(DWORD count) { return {TRUE, count, 0}; }

TEST_F(ScriptedTest, ReadRetriesALockViolationOnce) {
  int failures = 1;
  Script::step = [&](DWORD count) -> Outcome {
    // The counter drops with each call: with 1 the first call fails and the second passes.
    if (failures-- > 0) return {FALSE, 0, ERROR_LOCK_VIOLATION};
    return Full(count);
  };
  char buffer[100];
  uint64_t count = 0;
  file_->Read(buffer, 100, count);
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(Script::calls.size(), 2u);
  EXPECT_FALSE(file_->HasError());

  failures = 2;
  Script::calls.clear();
  file_->Read(buffer, 100, count);
  EXPECT_EQ(count, 0u);
  // Two failures use up the single retry, so there is no third call.
  EXPECT_EQ(Script::calls.size(), 2u);
  ExpectFileError(file_->TakeError(), file_error::kLock, "ReadFile", ERROR_LOCK_VIOLATION);
}

TEST_F(ScriptedTest, ReadHalvesPiecesTheSystemHasNoResourcesFor) {
  Script::step = [](DWORD count) -> Outcome {
    if (count > 0x2000) return {FALSE, 0, ERROR_NO_SYSTEM_RESOURCES};
    return Full(count);
  };
  std::vector<char> buffer(0x10000);
  uint64_t count = 0;
  file_->Read(buffer.data(), buffer.size(), count);
  EXPECT_EQ(count, 0x10000u);
  EXPECT_FALSE(file_->HasError());
  // 64, 32 and 16 KiB are refused and 8 KiB is accepted. That size is kept for the rest, and 8 *
  // 0x2000 = 0x10000.
  std::vector<DWORD> expected{0x10000, 0x8000, 0x4000};
  expected.insert(expected.end(), 8, 0x2000);
  EXPECT_EQ(Script::calls, expected);

  // Not below 4 KiB: then it is an error.
  Script::calls.clear();
  Script::step = [](DWORD) -> Outcome { return {FALSE, 0, ERROR_NO_SYSTEM_RESOURCES}; };
  file_->Read(buffer.data(), 0x3000, count);
  // Half of 0x1800 would be 0xC00, below the floor, so 0x1000 is tried instead and is the last
  // attempt.
  EXPECT_EQ(Script::calls, (std::vector<DWORD>{0x3000, 0x1800, 0x1000}));
  ExpectFileError(file_->TakeError(), file_error::kRead, "ReadFile", ERROR_NO_SYSTEM_RESOURCES);
}

using test_support::Reservation;

TEST_F(ScriptedTest, LargeTransfersGoInPiecesOfTwoGigabytes) {
  // The script never touches the memory, so a reserved range of addresses is enough for 5 GiB.
  Reservation buffer(5 * kGiB);
  ASSERT_NE(buffer.get(), nullptr);
  Script::step = Full;
  uint64_t count = 0;
  file_->Read(buffer.get(), 5 * kGiB, count);
  EXPECT_EQ(count, 5 * kGiB);
  // The system call takes a 32-bit count, so 5 GiB cannot go in one call; it goes as 2 + 2 + 1
  // GiB.
  EXPECT_EQ(Script::calls, (std::vector<DWORD>{0x80000000u, 0x80000000u, 0x40000000u}));

  Script::calls.clear();
  file_->Write(buffer.get(), 5 * kGiB, count);
  EXPECT_EQ(count, 5 * kGiB);
  EXPECT_EQ(Script::calls, (std::vector<DWORD>{0x80000000u, 0x80000000u, 0x40000000u}));
  EXPECT_FALSE(file_->HasError());

  // A short read is the end of the file.
  Script::calls.clear();
  Script::step = [](DWORD piece) -> Outcome { return {TRUE, piece == 0x80000000u ? 0x7FFFF000u : piece, 0}; };
  file_->Read(buffer.get(), 5 * kGiB, count);
  // The first piece comes back 4096 bytes short of 2 GiB. The read ends there with success and
  // does not ask for the rest.
  EXPECT_EQ(count, 0x7FFFF000u);
  EXPECT_EQ(Script::calls.size(), 1u);
  EXPECT_FALSE(file_->HasError());
}

TEST_F(ScriptedTest, FullDiskShortensTheWriteWithoutAnError) {
  // Refuses everything.
  Script::step = [](DWORD) -> Outcome { return {FALSE, 0, ERROR_DISK_FULL}; };
  uint64_t count = 9;
  file_->Write("12345", 5, count);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(file_->HasError());
  // Halving rounds up, 5 to 3 to 2 to 1, so the last attempt is a single byte; when that is
  // refused as well, the write gives up.
  EXPECT_EQ(Script::calls, (std::vector<DWORD>{5, 3, 2, 1}));
  // The overload without a count has no way to report a short write, so here the full disk becomes
  // a stored error.
  file_->Write("12345", 5);
  EXPECT_EQ(file_->TakeError().Code(), file_error::kDiskFull);

  // Room for 6 bytes: smaller pieces find it.
  for (DWORD refused : {ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL, ERROR_ACCESS_DENIED, ERROR_WRITE_PROTECT,
                        ERROR_INVALID_PARAMETER}) {
    SCOPED_TRACE(refused);
    Script::calls.clear();
    DWORD room = 6;
    Script::step = [&](DWORD piece) -> Outcome {
      if (piece > room) return {FALSE, 0, refused};
      room -= piece;
      return Full(piece);
    };
    file_->Write("0123456789", 10, count);
    EXPECT_EQ(count, 6u);
    EXPECT_FALSE(file_->HasError());
    // 10 is refused and 5 is taken, which leaves room for 1. Then 3 and 2 are refused, 1 is taken
    // and the last 1 is refused: 5 + 1 = 6.
    EXPECT_EQ(Script::calls, (std::vector<DWORD>{10, 5, 3, 2, 1, 1}));
  }
}

TEST_F(ScriptedTest, OtherWriteFailuresAreStored) {
  Script::step = [](DWORD) -> Outcome { return {FALSE, 0, ERROR_LOCK_VIOLATION}; };
  uint64_t count = 0;
  file_->Write("abc", 3, count);
  ExpectFileError(file_->TakeError(), file_error::kLock, "WriteFile", ERROR_LOCK_VIOLATION);
  Script::step = [](DWORD) -> Outcome { return {FALSE, 0, ERROR_IO_DEVICE}; };
  file_->Write("abc", 3, count);
  ExpectFileError(file_->TakeError(), file_error::kWrite, "WriteFile", ERROR_IO_DEVICE);
  // One call for each of the two writes: a lock violation is retried when reading, but not when
  // writing.
  EXPECT_EQ(Script::calls.size(), 2u);
}

// The unbuffered write with 4 KiB sectors.
class NocacheTest : public ScriptedTest {
 protected:
  void SetUp() override {
    ScriptedTest::SetUp();
    // The handle needs no unbuffered flag, because the writes are scripted. The sector size is the
    // constructor argument, not something asked of the disk.
    nocache_ = std::make_unique<win32_nocache_file>(OpenHandle("nocache", GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS),
                                                    4096);
    working_set_calls_.clear();
  }
  uint32_t Write(uint32_t length) {
    // Starts at 99, so a result of 0 proves that Write set the count.
    uint32_t count = 99;
    nocache_->Write(buffer_.data(), length, count);
    return count;
  }

  static BOOL GetWorkingSet(HANDLE, SIZE_T* minimum, SIZE_T* maximum) {
    *minimum = 1000000;
    *maximum = 2000000;
    return TRUE;
  }
  static BOOL SetWorkingSet(HANDLE, SIZE_T minimum, SIZE_T maximum) {
    working_set_calls_.push_back({minimum, maximum});
    return TRUE;
  }
  // Static because SetWorkingSet is a plain function; cleared in SetUp so that no test sees the
  // calls of another.
  static inline std::vector<std::pair<SIZE_T, SIZE_T>> working_set_calls_;

  std::unique_ptr<win32_nocache_file> nocache_;
  std::vector<char> buffer_ = std::vector<char>(1 << 20);
  platform::ApiOverride<decltype(platform::g_files.GetProcessWorkingSetSize)> get_{
      platform::g_files.GetProcessWorkingSetSize, &GetWorkingSet};
  platform::ApiOverride<decltype(platform::g_files.SetProcessWorkingSetSize)> set_{
      platform::g_files.SetProcessWorkingSetSize, &SetWorkingSet};
};

TEST_F(NocacheTest, ShrinksPiecesAndRemembersTheLargestAccepted) {
  Script::step = [](DWORD piece) -> Outcome {
    if (piece > 16384) return {FALSE, 0, ERROR_NO_SYSTEM_RESOURCES};
    return Full(piece);
  };
  // 65536 and 32768 are refused. Three pieces of 16384 leave 16384, which goes as 8192, 4096 and
  // 4096: 49152 + 8192 + 4096 + 4096 = 65536.
  EXPECT_EQ(Write(65536), 65536u);
  EXPECT_FALSE(nocache_->HasError());
  // Once the piece reaches what is left, it halves towards one sector.
  EXPECT_EQ(Script::calls, (std::vector<DWORD>{65536, 32768, 16384, 16384, 16384, 8192, 4096, 4096}));

  // The next call starts at the remembered size.
  Script::calls.clear();
  // Begins at 16384 without trying the refused sizes again. The 100 bytes past 16 whole sectors
  // are not written.
  EXPECT_EQ(Write(65536 + 100), 65536u);
  EXPECT_EQ(Script::calls, (std::vector<DWORD>{16384, 16384, 16384, 16384}));

  // A device error at one sector is an error.
  Script::calls.clear();
  Script::step = [](DWORD) -> Outcome { return {FALSE, 0, ERROR_IO_DEVICE}; };
  EXPECT_EQ(Write(8192), 0u);
  // The remembered 16384 is more than the 8192 asked for, so the smaller value is the first piece;
  // it halves once and then is down to one sector.
  EXPECT_EQ(Script::calls, (std::vector<DWORD>{8192, 4096}));
  // The stored name is a label of the unbuffered path, which tells its failures from those of the
  // buffered "WriteFile".
  ExpectFileError(nocache_->TakeError(), file_error::kWrite, "WriteFileNoCache", ERROR_IO_DEVICE);
}

TEST_F(NocacheTest, WorkingSetQuotaRaisesTheWorkingSetOnce) {
  int failures = 1;
  Script::step = [&](DWORD piece) -> Outcome {
    if (failures-- > 0) return {FALSE, 0, ERROR_WORKING_SET_QUOTA};
    return Full(piece);
  };
  EXPECT_EQ(Write(8192), 8192u);
  // After the limits are raised, the same size is tried again before any shrinking.
  EXPECT_EQ(Script::calls, (std::vector<DWORD>{8192, 8192}));
  ASSERT_EQ(working_set_calls_.size(), 1u);
  // Both limits grow by 8192, the size of this write, on top of the values GetWorkingSet reports.
  EXPECT_EQ(working_set_calls_[0], (std::pair<SIZE_T, SIZE_T>{1000000 + 8192, 2000000 + 8192}));

  // Still refused after raising: pieces shrink as for missing resources.
  Script::calls.clear();
  working_set_calls_.clear();
  Script::step = [](DWORD piece) -> Outcome {
    if (piece > 4096) return {FALSE, 0, ERROR_WORKING_SET_QUOTA};
    return Full(piece);
  };
  EXPECT_EQ(Write(16384), 16384u);
  // 16384 appears twice, before and after raising. Then 8192 is refused and four single sectors
  // carry the 16384 bytes. The later refusals do not raise the limits again.
  EXPECT_EQ(Script::calls, (std::vector<DWORD>{16384, 16384, 8192, 4096, 4096, 4096, 4096}));
  EXPECT_EQ(working_set_calls_.size(), 1u);
}

TEST_F(NocacheTest, RefusedAndPartialWrites) {
  // A full disk: halving down to one sector, then the short count.
  Script::step = [](DWORD) -> Outcome { return {FALSE, 0, ERROR_DISK_FULL}; };
  EXPECT_EQ(Write(16384), 0u);
  // No error is stored for a full disk, so a caller has to compare the count with what it asked
  // for.
  EXPECT_FALSE(nocache_->HasError());
  EXPECT_EQ(Script::calls, (std::vector<DWORD>{16384, 8192, 4096}));

  // A device error after some bytes went out is an error at once.
  Script::calls.clear();
  Script::step = [](DWORD) -> Outcome { return {FALSE, 4096, ERROR_IO_DEVICE}; };
  // The count is 0 although the script reports 4096 bytes moved: bytes of a failed call are not
  // counted.
  EXPECT_EQ(Write(16384), 0u);
  ExpectFileError(nocache_->TakeError(), file_error::kWrite, "WriteFileNoCache", ERROR_IO_DEVICE);

  // Less than asked: the call ends with that count.
  Script::calls.clear();
  Script::step = [](DWORD piece) -> Outcome { return {TRUE, piece / 2, 0}; };
  // The script accepts half of the piece and reports success: 16384 / 2 = 8192, with no second
  // attempt for the rest.
  EXPECT_EQ(Write(16384), 8192u);
  EXPECT_EQ(Script::calls.size(), 1u);

  // Less than a sector: nothing is written.
  Script::calls.clear();
  Script::step = Full;
  EXPECT_EQ(Write(4000), 0u);
  // 4000 rounds down to no sectors, yet one call with a count of 0 still reaches the system.
  EXPECT_EQ(Script::calls, (std::vector<DWORD>{0}));
}

// ---------------------------------------------------------------------------
// Scripted device controls and NT functions

struct Controls {
  static inline std::vector<DWORD> out_sizes;
  static inline std::function<BOOL(DWORD, void*, DWORD, DWORD*)> answer;
  static BOOL Fake(HANDLE h, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size, DWORD* returned,
                   OVERLAPPED* ov) {
    // Diverts the two scripted codes alone; other controls go on to the platform's default
    // function.
    if (code != FSCTL_QUERY_ALLOCATED_RANGES && code != FSCTL_GET_RETRIEVAL_POINTERS)
      return platform::files_defaults().DeviceIoControl(h, code, in, in_size, out, out_size, returned, ov);
    out_sizes.push_back(out_size);
    return answer(code, out, out_size, returned);
  }
};

TEST_F(Win32FileTest, AllocationMapGrowsItsBlockWhileMoreDataComes) {
  auto f = Open("m");
  platform::ApiOverride o(platform::g_files.DeviceIoControl, &Controls::Fake);
  Controls::out_sizes.clear();
  Controls::answer = [](DWORD, void* out, DWORD out_size, DWORD* returned) -> BOOL {
    auto* ranges = static_cast<FILE_ALLOCATED_RANGE_BUFFER*>(out);
    // A range is two 64-bit numbers, 16 bytes. Blocks of 16, 32 and 64 bytes have room for 1, 2
    // and 4 ranges, so the third is the first to hold all 3.
    const DWORD room = out_size / 16;
    for (DWORD i = 0; i < std::min<DWORD>(room, 3); ++i) {
      ranges[i].FileOffset.QuadPart = i * 100;
      ranges[i].Length.QuadPart = 10;
    }
    *returned = std::min<DWORD>(room, 3) * 16;
    // A partial answer comes with FALSE and ERROR_MORE_DATA, which asks for a larger block and is
    // not a failure.
    if (room < 3) {
      SetLastError(ERROR_MORE_DATA);
      return FALSE;
    }
    return TRUE;
  };
  allocation_map* map = f->GetAllocationMap(0, 1000);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(Controls::out_sizes, (std::vector<DWORD>{16, 32, 64}));
  ASSERT_EQ(map->count, 3u);
  EXPECT_EQ(map->ranges()[2].offset, 200);
  std::free(map);

  // 20 bytes are not a whole number of 16-byte ranges, so the answer is rejected although the call
  // itself succeeds.
  Controls::answer = [](DWORD, void*, DWORD, DWORD* returned) -> BOOL {
    *returned = 20;
    return TRUE;
  };
  EXPECT_EQ(f->GetAllocationMap(0, 1000), nullptr);
  EXPECT_EQ(f->TakeError().Code(), file_error::kNotSupported);

  Controls::answer = [](DWORD, void*, DWORD, DWORD*) -> BOOL {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  };
  EXPECT_EQ(f->GetAllocationMap(0, 1000), nullptr);
  ExpectFileError(f->TakeError(), file_error::kNotSupported, "FSCTL_QUERY_ALLOCATED_RANGES", ERROR_INVALID_HANDLE);
}

// ntdll as Windows has it, scripted.
struct FakeNt {
  static inline uint32_t attributes = 0;
  static inline NTSTATUS query_status = 0;
  static inline NTSTATUS set_status = 0;
  static inline uint32_t hint = 0;

  static NTSTATUS QueryFile(HANDLE, win32_nt::IoStatusBlock*, void* out, uint32_t size, int cls) {
    EXPECT_EQ(cls, 4);
    EXPECT_EQ(size, sizeof(win32_nt::FileBasicInformation));
    static_cast<win32_nt::FileBasicInformation*>(out)->file_attributes = attributes;
    return query_status;
  }
  static NTSTATUS QueryVolume(HANDLE, win32_nt::IoStatusBlock*, void* out, uint32_t, int cls) {
    EXPECT_EQ(cls, 3);
    auto* info = static_cast<win32_nt::FileFsSizeInformation*>(out);
    // Eight sectors of 512 bytes make a cluster of 4096 bytes, the unit of the extents scripted in
    // NtScriptedTest.
    info->bytes_per_sector = 512;
    info->sectors_per_allocation_unit = 8;
    return 0;
  }
  // Translates the one status the tests need; 317 is the answer for a status without a matching
  // Windows error.
  static uint32_t ToDos(NTSTATUS status) { return status == STATUS_ACCESS_DENIED ? ERROR_ACCESS_DENIED : 317; }
  static NTSTATUS SetFile(HANDLE, win32_nt::IoStatusBlock*, void* in, uint32_t, int cls) {
    EXPECT_EQ(cls, 43);
    hint = *static_cast<uint32_t*>(in);
    return set_status;
  }
  // A name not listed here gives null, so a function without a fake looks absent instead of
  // running for real.
  static void* Lookup(HMODULE, LPCSTR name) {
    const std::string n = name;
    if (n == "NtQueryInformationFile") return reinterpret_cast<void*>(&QueryFile);
    if (n == "NtQueryVolumeInformationFile") return reinterpret_cast<void*>(&QueryVolume);
    if (n == "RtlNtStatusToDosError") return reinterpret_cast<void*>(&ToDos);
    if (n == "NtSetInformationFile") return reinterpret_cast<void*>(&SetFile);
    return nullptr;
  }
};

class NtScriptedTest : public Win32FileTest {
 protected:
  void SetUp() override {
    Win32FileTest::SetUp();
    // The overrides are members and already in place; dropping the bindings makes the next request
    // look the functions up again and find the fakes.
    win32_file_testing::ResetNtBindings();
    FakeNt::attributes = 0;
    FakeNt::query_status = 0;
    FakeNt::set_status = 0;
    Controls::out_sizes.clear();
    // Describes one extent, file clusters 2 to 9, placed from volume cluster lcn on. It returns
    // FALSE with ERROR_MORE_DATA, as when further extents follow, and the file must still use the
    // extent it got.
    Controls::answer = [](DWORD code, void* out, DWORD, DWORD* returned) -> BOOL {
      EXPECT_EQ(code, FSCTL_GET_RETRIEVAL_POINTERS);
      auto* extents = static_cast<win32_nt::RetrievalPointersBuffer*>(out);
      extents->extent_count = 1;
      extents->starting_vcn.QuadPart = 2;
      extents->extents[0].next_vcn.QuadPart = 10;
      extents->extents[0].lcn.QuadPart = lcn;
      *returned = sizeof *extents;
      SetLastError(ERROR_MORE_DATA);
      return FALSE;
    };
  }
  void TearDown() override {
    // Without this the fakes would stay bound after their overrides are gone.
    win32_file_testing::ResetNtBindings();
    Win32FileTest::TearDown();
  }
  // Static so that the lambda above can read it without a capture. It is read at the time of the
  // call, so a test may change it between requests.
  static inline int64_t lcn = 1000;
  platform::ApiOverride<decltype(platform::g_errors.GetProcAddress)> lookup_{platform::g_errors.GetProcAddress,
                                                                             &FakeNt::Lookup};
  platform::ApiOverride<decltype(platform::g_files.DeviceIoControl)> control_{platform::g_files.DeviceIoControl,
                                                                             &Controls::Fake};
};

TEST_F(NtScriptedTest, PhysicalSectorOfThePosition) {
  auto f = Open("g");
  win32_sector_request sector{};
  sector.code = IoctlCode("GSEC");
  // Sector 25 lies in cluster 3 of the extent that starts at cluster 2 on
  // volume cluster 1000 and ends before cluster 10.
  f->Seek(25 * 512);
  lcn = 1000;
  f->IOCTL(sector);
  ASSERT_FALSE(f->HasError());
  EXPECT_TRUE(sector.valid);
  // 25 = 3 * 8 + 1, so the position is sector 1 of file cluster 3. That cluster is one past the
  // start of the extent, which gives volume cluster 1001 and sector 8009.
  EXPECT_EQ(sector.physical_sector, (1000 + 3 - 2) * 8 + 1);
  // Counts from the position to the end of the extent: clusters 3 to 9 have 56 sectors, less the
  // one before the position, so 55.
  EXPECT_EQ(sector.sectors, (10u - 3) * 8 - 1);
  // One call with room for the header and a single extent is enough.
  EXPECT_EQ(Controls::out_sizes, (std::vector<DWORD>{32}));

  lcn = -1;  // not allocated
  f->IOCTL(sector);
  // A missing place on the volume is an answer, not an error, and must not go through the cluster
  // arithmetic.
  EXPECT_EQ(sector.physical_sector, -1);

  // Not on a sector boundary.
  f->Seek(25 * 512 + 1);
  f->IOCTL(sector);
  EXPECT_EQ(f->TakeError().Code(), file_error::kEndOfFile);

  // Beyond the extent.
  f->Seek(80 * 512);
  // 80 * 512 bytes is the start of cluster 10, the first one the extent does not cover.
  f->IOCTL(sector);
  EXPECT_EQ(f->TakeError().Code(), file_error::kEndOfFile);

  // Back on a sector boundary, so the refusals below come from the attributes and the status, not
  // from the position.
  f->Seek(0);
  FakeNt::attributes = FILE_ATTRIBUTE_COMPRESSED;
  f->IOCTL(sector);
  EXPECT_EQ(f->TakeError().Code(), file_error::kNotSupported);

  // The attributes still say "compressed", so getting access denied shows that the status is
  // checked before they are used.
  FakeNt::query_status = STATUS_ACCESS_DENIED;
  f->IOCTL(sector);
  ExpectFileError(f->TakeError(), file_error::kAccessDenied, "NtQueryInformationFile", ERROR_ACCESS_DENIED);
}

TEST_F(NtScriptedTest, PriorityHint) {
  auto f = Open("p");
  win32_priority_hint_request hint{};
  hint.code = IoctlCode("SPHI");
  hint.priority_hint = 2;
  f->IOCTL(hint);
  EXPECT_FALSE(f->HasError());
  EXPECT_EQ(FakeNt::hint, 2u);
  FakeNt::set_status = STATUS_INVALID_PARAMETER;
  f->IOCTL(hint);
  Common::Error e = f->TakeError();
  EXPECT_EQ(e.Code(), file_error::kWrite);
  // Unlike the query above, the record holds the NTSTATUS itself, combined with kNtStatusMark, and
  // not an HRESULT made from a Windows error.
  EXPECT_EQ(SystemValueOf(e), static_cast<uint32_t>(STATUS_INVALID_PARAMETER) | Common::kNtStatusMark);
}

// The platform's own NT functions on real file systems.

// Whether the file system under path keeps an extent map (FIEMAP).
bool HasExtentMap(const std::string& folder) {
  const std::string probe = folder + "/extent-probe";
  const int fd = ::open(probe.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  if (fd < 0) return false;
  // The kernel writes the extents directly behind the header, so the storage has room for one. It
  // starts zeroed, as the request must not carry stray values.
  alignas(struct fiemap) uint8_t storage[sizeof(struct fiemap) + sizeof(struct fiemap_extent)] = {};
  auto* map = reinterpret_cast<struct fiemap*>(storage);
  map->fm_length = ~0ull;
  map->fm_extent_count = 1;
  // Success of the call is all that counts: the probe is empty and has no extents to show.
  const bool answers = ::ioctl(fd, FS_IOC_FIEMAP, map) == 0;
  ::close(fd);
  ::unlink(probe.c_str());
  return answers;
}

// The first physical block of a file as filefrag(8) reports it, in bytes.
int64_t PhysicalOffsetByFilefrag(const std::string& path) {
  // Asks for units of 512 bytes and takes the fourth column of the row of extent 0, its physical
  // start. The path is extended because filefrag often lives in an sbin folder that ordinary users
  // do not search.
  const std::string command = "PATH=\"$PATH:/usr/sbin:/sbin\" filefrag -v -b512 " + path +
                              " 2>/dev/null | awk '$1 == \"0:\" {print $4}'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -2;
  char line[64] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  // strtoll stops at the dots after the number. The failure value -2 is not a multiple of 512, so
  // it cannot match a sector converted to bytes.
  return got ? std::strtoll(line, nullptr, 10) * 512 : -2;
}

class NtOnRealFiles : public ::testing::Test {
 protected:
  void TearDown() override { win32_file_testing::ResetNtBindings(); }
  static std::unique_ptr<win32_file> OpenIn(const std::string& path) {
    const std::string full = "C:" + path;
    const std::u16string wide = platform::Utf8ToUtf16Lossy(full.data(), full.size());
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    return std::make_unique<win32_file>(h);
  }
};

TEST_F(NtOnRealFiles, PhysicalSectorOnADiskFileSystem) {
  // /var/tmp lives on a disk; /tmp may be a tmpfs.
  std::string base = "/var/tmp/gsec.XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, terminated copy.
  std::vector<char> pattern(base.begin(), base.end());
  pattern.push_back('\0');
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern.data();
  // A destructor removes the folder on every way out, including a failed ASSERT or a skip, which
  // return early. It is declared before the files, so they are closed before the folder goes.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } cleanup{dir};
  if (!HasExtentMap(dir)) GTEST_SKIP() << "no file system with an extent map (FIEMAP) under /var/tmp";

  const std::string path = dir + "/data";
  auto f = OpenIn(path);
  std::vector<char> bytes(256 * 1024, 'd');
  f->Write(bytes.data(), bytes.size());
  ASSERT_FALSE(f->HasError());
  // A file system may put off choosing blocks until data is written out; before the flush the file
  // might have no place on the disk yet.
  f->Flush();
  win32_sector_request sector{};
  sector.code = IoctlCode("GSEC");
  f->Seek(0);
  f->IOCTL(sector);
  ASSERT_FALSE(f->HasError()) << f->PeekError().Code();
  ASSERT_TRUE(sector.valid);
  // Both sides are in bytes, and the expected value comes from a separate tool instead of the same
  // query.
  EXPECT_EQ(sector.physical_sector * 512, PhysicalOffsetByFilefrag(path));
  EXPECT_GT(sector.sectors, 0u);
  // The next sector of the same extent lies right after it.
  win32_sector_request next{};
  next.code = IoctlCode("GSEC");
  f->Seek(512);
  f->IOCTL(next);
  ASSERT_FALSE(f->HasError());
  // With a single sector left, the next one may belong to another extent, and nothing would follow
  // about its place.
  if (sector.sectors > 1) {
    EXPECT_EQ(next.physical_sector, sector.physical_sector + 1);
    EXPECT_EQ(next.sectors, sector.sectors - 1);
  }
  // Past the end.
  f->Seek(bytes.size() + 4096);
  f->IOCTL(sector);
  EXPECT_EQ(f->TakeError().Code(), file_error::kEndOfFile);

  // A hole has no place on the disk.
  const std::string sparse = dir + "/sparse";
  auto s = OpenIn(sparse);
  // Writing only after a seek of 1 MiB leaves the start of the file unallocated.
  s->Seek(1 << 20);
  s->Write("tail", 4);
  s->Flush();
  s->Seek(0);
  win32_sector_request hole{};
  hole.code = IoctlCode("GSEC");
  s->IOCTL(hole);
  ASSERT_FALSE(s->HasError());
  // A hole is a successful answer: valid is set, and -1 says that there is no place.
  EXPECT_TRUE(hole.valid);
  EXPECT_EQ(hole.physical_sector, -1);
}

TEST_F(NtOnRealFiles, PhysicalSectorWhereTheFileSystemKeepsNoMap) {
  struct statfs fs {};
  if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC) GTEST_SKIP() << "/dev/shm is not a tmpfs";
  char pattern[] = "/dev/shm/gsec.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  {
    // The inner block closes the file before its folder is removed.
    auto f = OpenIn(dir + "/data");
    f->Write("data", 4);
    f->Seek(0);
    win32_sector_request sector{};
    sector.code = IoctlCode("GSEC");
    f->IOCTL(sector);
    EXPECT_EQ(f->TakeError().Code(), file_error::kNotSupported);
    EXPECT_FALSE(sector.valid);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// The final 0 means the calling thread. A raw system call is used because the C library offers no
// wrapper for it.
int ThreadIoPriority() { return static_cast<int>(::syscall(SYS_ioprio_get, 1 /* who: process or thread */, 0)); }

TEST_F(NtOnRealFiles, PriorityHintSetsTheThreadsIoPriority) {
  test_support::TempFolder folder("sphi");
  auto f = OpenIn(folder.Path() + "/p");
  const int before = ThreadIoPriority();
  ASSERT_GE(before, 0);
  win32_priority_hint_request hint{};
  hint.code = IoctlCode("SPHI");
  struct Row {
    uint32_t hint;
    int io_class;  // the class ioprio_get answers, -1 for "as before"
  };
  // Hint 2 comes last on purpose: it has to undo the earlier rows and bring back the starting
  // priority, which the check after the loop relies on.
  const Row rows[] = {{0, 3 /* idle */}, {1, 2 /* best effort */}, {3, 2}, {2, -1}};
  for (const Row& row : rows) {
    hint.priority_hint = row.hint;
    f->IOCTL(hint);
    ASSERT_FALSE(f->HasError()) << row.hint;
    // The class lies above the low 13 bits of this value, hence the shift by 13 in the comparison
    // below.
    const int now = ThreadIoPriority();
    if (row.io_class < 0)
      EXPECT_EQ(now, before);
    else
      EXPECT_EQ(now >> 13, row.io_class) << row.hint;
  }
  hint.priority_hint = 7;  // no such hint
  f->IOCTL(hint);
  Common::Error e = f->TakeError();
  EXPECT_EQ(e.Code(), file_error::kWrite);
  EXPECT_EQ(SystemValueOf(e), static_cast<uint32_t>(STATUS_INVALID_PARAMETER) | Common::kNtStatusMark);
  // A rejected hint must leave the priority as it was.
  EXPECT_EQ(ThreadIoPriority(), before);
}

}  // namespace
