/*
 * Pins the fixed error texts and ioctl codes and checks the behaviour that file objects inherit. A
 * ScriptedFile logs the operations that reach it and stores an error on demand, so a test can call
 * a default, then compare the log and the stored error. The rule behind most cases is that a file
 * keeps its first error and skips further work until TakeError removes it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/file/tests/fake_files.h"
#include "core/include/file/file.h"

namespace file_test {
namespace {

TEST(FileErrorTexts, EveryCodeHasItsFixedText) {
  struct Case {
    int32_t code;
    const char16_t* text;
  };
  // Codes are spelled as numbers, so renumbering a constant fails here.
  const Case cases[] = {
      {0x40001, u"Error occurred while reading the file."},
      {0x40002, u"The end of the file has been reached."},
      {0x40003, u"Error occurred while writing to the file."},
      {0x40004, u"The disk is full."},
      {0x40005, u"Error occurred while searching in the file."},
      {0x40006, u"Not enough memory to complete the operation."},
      {0x40007, u"Error occurred while opening the file."},
      {0x40008, u"Error occurred while deleting the file."},
      {0x40009, u"Error occurred while renaming the file."},
      {0x4000A, u"Error occurred while creating the file."},
      {0x4000B, u"The drive is not ready."},
      {0x4000C, u"The file is read-only."},
      {0x4000D, u"The file is corrupted."},
      {0x4000E, u"The operation is not supported."},
      {0x4000F, u"Canceled."},
      {0x40010, u"The device is busy."},
      {0x40011, u"The specified file does not exist."},
      {0x40012, u"This is not the last volume of the backup archive."},
      {0x40013, u"The file (folder) already exists."},
      {0x40014, u"Access to the file is denied."},
      {0x40015, u"Network disconnected."},
      {0x40017, u"Failed to lock the file."},
      {0x4001A, u"Error occurred while recovering."},
      {0x4001D, u"The quotas are violated."},
      {0x4001F, u"Invalid usage."},
      {0x40023, u"Security error occurred while opening the file for writing."},
      {0x40024, u"The alternative data stream is not supported."},
      {0x40025, u"Invalid file handle."},
      {0x40026, u"The file has changed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Stops the test on null, since the next line builds a string from the pointer.
    ASSERT_NE(file_error::Text(c.code), nullptr);
    EXPECT_EQ(std::u16string(file_error::Text(c.code)), c.text);
    Common::Error e = file_error::Make(LOCATION_HERE, c.code);
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_EQ(e.Message(), c.text);
  }
  // The backup step error and unknown codes carry no text.
  for (int32_t code : {0x40019, 0x40016, 0x40000, 1}) {
    // Without a text the error still carries its code, and its message is empty rather than null.
    EXPECT_EQ(file_error::Text(code), nullptr);
    Common::Error e = file_error::Make(LOCATION_HERE, code);
    EXPECT_EQ(e.Code(), code);
    EXPECT_EQ(e.Message(), u"");
  }
}

TEST(IoctlCodes, FirstLetterInTheLowestByte) {
  // 'S' is 0x53, 'P' 0x50, 'W' 0x57 and 'D' 0x44; with the first letter lowest this gives
  // 0x44575053.
  EXPECT_EQ(IoctlCode("SPWD"), 0x44575053u);
  EXPECT_EQ(IoctlCode("GVIN"), 0x4E495647u);
  EXPECT_EQ(IoctlCode("NCDR"), 0x5244434Eu);
  EXPECT_EQ(IoctlCode("SDAT"), 0x54414453u);
  const char memory[4] = {'G', 'S', 'E', 'C'};
  uint32_t read_back;
  // Copying the letters from memory gives the same number only on a little-endian machine, so this
  // ties the code to that byte order.
  std::memcpy(&read_back, memory, 4);
  EXPECT_EQ(IoctlCode("GSEC"), read_back);
}

TEST(FileObject, TakeErrorMovesTheErrorOutAndLeavesTheObjectClean) {
  ScriptedFile f;
  EXPECT_FALSE(f.HasError());
  EXPECT_TRUE(f.TakeError().Empty());
  f.Inject(0x40001);
  // Remembers the node, so the test can tell a move from a copy with equal contents.
  const Common::ErrorNode* head = f.PeekError().Head();
  EXPECT_TRUE(f.HasError());
  Common::Error taken = f.TakeError();
  EXPECT_EQ(taken.Head(), head);
  EXPECT_EQ(taken.Head()->refs.load(), 1);  // moved, not copied
  EXPECT_FALSE(f.HasError());
  EXPECT_TRUE(f.PeekError().Empty());
}

TEST(FileObject, FirstErrorSurvivesLaterFailures) {
  ScriptedFile f;
  f.fail["Truncate"] = 0x40003;
  f.Truncate(5);
  // Truncate runs first and then stores the scripted code, which is now the first error.
  EXPECT_EQ(f.PeekError().Code(), 0x40003);
  // A later failing step of the implementation does not replace it.
  f.Inject(0x40005);
  EXPECT_EQ(f.TakeError().Code(), 0x40003);
}

// Optional file operations: the defaults store 0x4000E on a clean file and
// leave an earlier error untouched.
TEST(FileDefaults, OptionalOperationsAreNotSupportedAndSticky) {
  struct Case {
    const char* name;
    std::function<void(rio_file&)> call;
    const char* function;
  };
  const std::vector<Case> cases = {
      {"Unlock", [](rio_file& f) { f.Unlock(0, 10); }, "raccess_file::Unlock"},
      {"LockShared", [](rio_file& f) { f.LockShared(0, 10, true); }, "ri_file::LockShared"},
      {"LockExclusive", [](rio_file& f) { f.LockExclusive(0, 10, false); }, "ro_file::LockExclusive"},
      {"IOCTL",
       [](rio_file& f) {
         // A code that no file here handles, so the request falls through to the default.
         ioctl_request r{IoctlCode("XXXX")};
         f.IOCTL(r);
       },
       "file_object::IOCTL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFile clean;
    c.call(clean);
    // Head() is dereferenced below, so a missing error must stop the test here.
    ASSERT_EQ(clean.PeekError().Code(), file_error::kNotSupported);
    EXPECT_EQ(clean.PeekError().Message(), u"The operation is not supported.");
    EXPECT_STREQ(clean.PeekError().Head()->location.function, c.function);
    // The default must answer by itself, without trying a pure operation first.
    EXPECT_TRUE(clean.calls.empty());

    ScriptedFile failed;
    // With kRead already stored, the default must not put kNotSupported in its place.
    failed.Inject(file_error::kRead);
    c.call(failed);
    EXPECT_EQ(failed.TakeError().Code(), file_error::kRead);
  }
}

TEST(FileDefaults, FlushDoesNothing) {
  ScriptedFile f;
  f.Flush();
  EXPECT_FALSE(f.HasError());
  EXPECT_TRUE(f.calls.empty());
}

// Size has no operation of its own here: SeekRel(0) answers the position 30, SeekEnd(0) the size
// 100, and Seek(30) restores the position.
TEST(FileDefaults, SizeSeeksToTheEndAndBack) {
  ScriptedFile f;
  f.size = 100;
  f.position = 30;
  EXPECT_EQ(f.Size(), 100u);
  EXPECT_EQ(f.position, 30u);
  EXPECT_EQ(f.calls, (std::vector<std::string>{"SeekRel 0", "SeekEnd 0", "Seek 30"}));
  f.calls.clear();
  f.Rewind();
  EXPECT_EQ(f.calls, (std::vector<std::string>{"Seek 0"}));
  EXPECT_EQ(f.position, 0u);
}

TEST(FileDefaults, SizeOfAFileWhoseSeekFailsKeepsTheError) {
  ScriptedFile f;
  f.size = 100;
  f.fail["SeekEnd"] = file_error::kSeek;
  // The fake moves and answers 100 even though it stores kSeek. The error then stops the way back,
  // so no final Seek is logged.
  EXPECT_EQ(f.Size(), 100u);  // what SeekEnd answered
  EXPECT_EQ(f.calls, (std::vector<std::string>{"SeekRel 0", "SeekEnd 0"}));
  EXPECT_EQ(f.TakeError().Code(), file_error::kSeek);
}

TEST(ExactRead, ShortReadIsEndOfFileUnlessTheFileReportedMore) {
  char buffer[10];
  {
    ScriptedFile f;
    f.size = 10;
    // Without a count argument this is the exact form: it calls the counting Read and treats fewer
    // bytes than asked as a failure.
    f.Read(buffer, 10);
    EXPECT_FALSE(f.HasError());
  }
  {
    ScriptedFile f;
    // Only 4 of the 10 bytes exist and the file reports no error itself, so the exact form adds
    // kEndOfFile.
    f.size = 4;
    f.Read(buffer, 10);
    EXPECT_EQ(f.PeekError().Code(), file_error::kEndOfFile);
    EXPECT_EQ(f.PeekError().Message(), u"The end of the file has been reached.");
    // The location shows that the error was raised by the inline exact form in the header, not by
    // the fake.
    EXPECT_STREQ(f.PeekError().Head()->location.file, "core/include/file/file.h");
  }
  {
    ScriptedFile f;
    f.size = 4;
    // The short read now comes with its own error, which the end-of-file error must not replace.
    f.fail["Read"] = file_error::kRead;
    f.Read(buffer, 10);
    EXPECT_EQ(f.TakeError().Code(), file_error::kRead);
  }
  {
    // A file that already failed is not called again.
    ScriptedFile f;
    f.size = 10;
    f.Inject(file_error::kSeek);
    f.Read(buffer, 10);
    EXPECT_TRUE(f.calls.empty());
    EXPECT_EQ(f.TakeError().Code(), file_error::kSeek);
  }
}

TEST(ExactWrite, ShortWriteIsDiskFullUnlessTheFileReportedMore) {
  const char data[10] = {};
  {
    ScriptedFile f;
    f.Write(data, 10);
    EXPECT_FALSE(f.HasError());
    EXPECT_EQ(f.size, 10u);
  }
  {
    ScriptedFile f;
    // The fake takes 6 of 10 bytes without an error, and the exact form turns that into kDiskFull.
    f.write_limit = 6;
    f.Write(data, 10);
    EXPECT_EQ(f.PeekError().Code(), file_error::kDiskFull);
    EXPECT_EQ(f.PeekError().Message(), u"The disk is full.");
  }
  {
    ScriptedFile f;
    f.write_limit = 6;
    // Again 6 of 10 bytes, but the cause reported by the file wins over kDiskFull.
    f.fail["Write"] = file_error::kWrite;
    f.Write(data, 10);
    EXPECT_EQ(f.TakeError().Code(), file_error::kWrite);
  }
}

// The reading and writing sides must share one base object. With two copies an error or a position
// set through one side would be invisible through the other.
TEST(FileClassTree, OneErrorAndOnePositionThroughEveryInterface) {
  ScriptedFile f;
  ri_file& reader = f;
  ro_file& writer = f;
  raccess_file& via_reader = reader;
  raccess_file& via_writer = writer;
  // Equal addresses prove that there is a single raccess_file part, whichever side leads to it.
  EXPECT_EQ(&via_reader, &via_writer);
  file_object& a = static_cast<i_file&>(f);
  file_object& b = static_cast<o_file&>(f);
  EXPECT_EQ(&a, &b);
  writer.Seek(7);
  // A relative seek by 0 reads the position, and the reader sees the 7 set through the writer.
  EXPECT_EQ(reader.SeekRel(0), 7u);
}

}  // namespace
}  // namespace file_test
