/*
 * Checks a growable file kept in memory through its public calls: transfers move one shared
 * position, seeks may put that position anywhere, and GetData exposes the contents directly.
 * Failures are stored in the file rather than returned, so the tests read them with HasError,
 * PeekError or TakeError. Counted transfers report a short count where the exact ones store an
 * error, and several tests compare the two. The limit tests pass a small size to NewFile to reach
 * the clipping and refusal paths cheaply.
 */
#include "core/file/memory_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace Common {
namespace {

using Bytes = std::vector<uint8_t>;

std::unique_ptr<MemoryFile> NewFile(uint64_t limit = kMemoryFileSizeLimit) {
  std::unique_ptr<MemoryFile> f(NewMemoryFile(limit));
  EXPECT_NE(f, nullptr);
  return f;
}

// An empty file answers null from GetData, which becomes an empty vector here, so callers can
// compare contents without a special case.
Bytes Contents(MemoryFile& f) {
  const uint8_t* data = f.GetData();
  return data ? Bytes(data, data + f.Size()) : Bytes();
}

uint64_t WriteText(MemoryFile& f, const std::string& text) {
  // The odd starting value shows that Write sets the count itself, even when it takes nothing.
  uint64_t count = 99;
  f.Write(text.data(), text.size(), count);
  return count;
}

TEST(MemoryFile, NewFileIsEmptyAtPositionZero) {
  auto f = NewFile();
  EXPECT_EQ(f->Size(), 0u);
  EXPECT_EQ(f->SeekRel(0), 0u);
  EXPECT_EQ(f->GetData(), nullptr);
  EXPECT_FALSE(f->HasError());
}

TEST(MemoryFile, WriteThenReadBack) {
  auto f = NewFile();
  EXPECT_EQ(WriteText(*f, "hello world"), 11u);
  EXPECT_EQ(f->SeekRel(0), 11u);
  ASSERT_NE(f->GetData(), nullptr);
  EXPECT_EQ(std::memcmp(f->GetData(), "hello world", 11), 0);
  EXPECT_EQ(f->GetData()[11], 0);  // a zero byte follows the contents

  // Five bytes written at 6 end at 11, so "world" is overwritten and the size stays 11.
  f->Seek(6);
  EXPECT_EQ(WriteText(*f, "there"), 5u);
  f->Rewind();
  char buffer[32] = {};
  uint64_t count = 0;
  f->Read(buffer, sizeof buffer, count);
  EXPECT_EQ(count, 11u);
  EXPECT_EQ(std::string(buffer, count), "hello there");
  EXPECT_EQ(f->SeekRel(0), 11u);

  // At the end: nothing more, and no error.
  f->Read(buffer, sizeof buffer, count);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(f->HasError());

  // Partial reads advance by what they delivered.
  f->Seek(3);
  f->Read(buffer, 4, count);
  EXPECT_EQ(std::string(buffer, count), "lo t");
  EXPECT_EQ(f->SeekRel(0), 7u);
}

TEST(MemoryFile, WriteBeyondTheEndFillsTheGapWithZeros) {
  auto f = NewFile();
  // The seek alone does not grow the file. The write then fills bytes 0 to 9 with zeros and puts
  // its four bytes at 10 to 13, which makes the size 14.
  f->Seek(10);
  EXPECT_EQ(WriteText(*f, "abcd"), 4u);
  EXPECT_EQ(f->Size(), 14u);
  Bytes expected(10, 0);
  for (char c : std::string("abcd")) expected.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(Contents(*f), expected);
}

TEST(MemoryFile, SeeksAnswerTheNewPositionWithoutBounds) {
  auto f = NewFile();
  WriteText(*f, "0123456789");
  EXPECT_EQ(f->Seek(100), 100u);
  char buffer[4];
  uint64_t count = 1;
  f->Read(buffer, 4, count);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(f->HasError());

  EXPECT_EQ(f->Seek(10), 10u);
  // From 10, a move of -20 gives -10. The position comes back as an unsigned number, so it is cast
  // back to see the sign.
  EXPECT_EQ(static_cast<int64_t>(f->SeekRel(-20)), -10);
  f->Read(buffer, 4, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(WriteText(*f, "x"), 0u);  // a negative position writes nothing
  EXPECT_FALSE(f->HasError());
  EXPECT_EQ(f->Size(), 10u);

  // SeekEnd adds its argument to the size: 10 - 3 is 7, and the relative move of 2 then gives 9.
  EXPECT_EQ(f->SeekEnd(0), 10u);
  EXPECT_EQ(f->SeekEnd(-3), 7u);
  EXPECT_EQ(f->SeekRel(2), 9u);
}

TEST(MemoryFile, ExactReadPastTheEndIsEndOfFile) {
  auto f = NewFile();
  WriteText(*f, "abc");
  f->Rewind();
  char buffer[8];
  // Without a count argument the read must deliver all 8 bytes. Only 3 are there, so it stores an
  // error where the counted form would just report 3.
  f->Read(buffer, 8);
  EXPECT_EQ(f->TakeError().Code(), 0x40002);
}

TEST(MemoryFile, GetDataFollowsTheContents) {
  auto f = NewFile();
  EXPECT_EQ(f->GetData(), nullptr);
  WriteText(*f, "ab");
  ASSERT_NE(f->GetData(), nullptr);
  EXPECT_EQ(f->GetData()[0], 'a');
  f->Truncate(0);
  EXPECT_EQ(f->GetData(), nullptr);
}

TEST(MemoryFile, TruncateGrowsWithZerosAndCutsWithoutMoving) {
  auto f = NewFile();
  WriteText(*f, "abcdef");
  f->Seek(4);
  f->Truncate(2);
  EXPECT_EQ(Contents(*f), (Bytes{'a', 'b'}));
  EXPECT_EQ(f->SeekRel(0), 4u);
  // Growing from 2 to 5 must bring zeros, not the "cde" that stood at those places before the cut.
  f->Truncate(5);
  EXPECT_EQ(Contents(*f), (Bytes{'a', 'b', 0, 0, 0}));
  EXPECT_EQ(f->SeekRel(0), 4u);
  f->Truncate(5);  // the same size: nothing happens
  EXPECT_FALSE(f->HasError());
}

// The size limit, on a small file so that no test needs a large allocation.
TEST(MemoryFileLimit, WritesAreClippedAtTheLimit) {
  const uint64_t limit = 64;
  auto f = NewFile(limit);
  // Position 62 leaves room for exactly two of the ten bytes before the limit of 64.
  f->Seek(limit - 2);
  EXPECT_EQ(WriteText(*f, "0123456789"), 2u);
  EXPECT_EQ(f->Size(), limit);
  EXPECT_FALSE(f->HasError());
  EXPECT_EQ(f->SeekRel(0), limit);

  // At the limit nothing is taken, and no error is stored...
  EXPECT_EQ(WriteText(*f, "x"), 0u);
  EXPECT_FALSE(f->HasError());
  // ...so the exact write reports the full disk.
  f->Write("x", 1);
  EXPECT_EQ(f->PeekError().Code(), 0x40004);
  EXPECT_EQ(f->PeekError().Message(), u"The disk is full.");
}

TEST(MemoryFileLimit, ExactWriteThatOnlyPartlyFitsIsDiskFull) {
  auto f = NewFile(8);
  f->Write("0123456789", 10);
  EXPECT_EQ(f->TakeError().Code(), 0x40004);
  // The part that fitted stays in the file although the call as a whole failed.
  EXPECT_EQ(f->Size(), 8u);
}

TEST(MemoryFileLimit, TruncateUpToTheLimitOnly) {
  const uint64_t limit = 64;
  auto f = NewFile(limit);
  f->Truncate(limit);
  EXPECT_FALSE(f->HasError());
  EXPECT_EQ(f->Size(), limit);
  // A size over the limit is refused whole rather than clipped, and its error code differs from
  // that of the exact write.
  f->Truncate(limit + 1);
  EXPECT_EQ(f->PeekError().Code(), 0x40003);
  EXPECT_EQ(f->PeekError().Message(), u"Error occurred while writing to the file.");
  EXPECT_EQ(f->Size(), limit);
}

TEST(MemoryFile, AStoredErrorStopsTransfersButNotSeeks) {
  auto f = NewFile(16);
  WriteText(*f, "abcdef");
  f->Truncate(17);  // refused: the error is now stored
  ASSERT_TRUE(f->HasError());

  f->Rewind();
  char buffer[8];
  // A count left at 5 would show that the stopped read returned without setting it.
  uint64_t count = 5;
  f->Read(buffer, 8, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(WriteText(*f, "zz"), 0u);
  f->Truncate(2);
  EXPECT_EQ(f->Size(), 6u);
  EXPECT_EQ(f->Seek(3), 3u);
  EXPECT_EQ(f->SeekRel(1), 4u);
  EXPECT_EQ(f->SeekEnd(0), 6u);
  EXPECT_EQ(f->TakeError().Code(), 0x40003);

  // Once taken, the file is usable again.
  f->Rewind();
  f->Read(buffer, 6, count);
  EXPECT_EQ(std::string(buffer, count), "abcdef");
}

TEST(MemoryFile, LocksAndRequestsAreNotSupported) {
  auto f = NewFile();
  f->LockShared(0, 1, false);
  // Taking the error after each call clears it, so every code checked here comes from the call
  // just before it.
  EXPECT_EQ(f->TakeError().Code(), 0x4000E);
  f->LockExclusive(0, 1, true);
  EXPECT_EQ(f->TakeError().Code(), 0x4000E);
  f->Unlock(0, 1);
  EXPECT_EQ(f->TakeError().Code(), 0x4000E);
  ioctl_request r{IoctlCode("SDAT")};
  f->IOCTL(r);
  EXPECT_EQ(f->TakeError().Code(), 0x4000E);
  // Flush is accepted, unlike the calls above, and this only shows because the last error has
  // already been taken.
  f->Flush();
  EXPECT_FALSE(f->HasError());
}

TEST(MemoryFile, ZeroLengthTransfersDoNothing) {
  auto f = NewFile();
  uint64_t count = 7;
  f->Write("abc", 0, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(f->Size(), 0u);
  WriteText(*f, "abc");
  f->Rewind();
  char buffer[1];
  f->Read(buffer, 0, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(f->SeekRel(0), 0u);
}

}  // namespace
}  // namespace Common
