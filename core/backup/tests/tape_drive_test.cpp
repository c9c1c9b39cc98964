/*
 * Exercises the tape drive, its delegates, the device announcements and the drive listing against
 * an in-memory tape library, with no hardware and no real waiting. The fixture gives each test a
 * private announcement folder, a sleeper that only records its pauses, and a fresh set of scripted
 * drives. A test usually fills in tapes_[n] first, opens that number through OpenDrive, then
 * compares the drive's answers with what the double saw. Errors stick to the object that holds
 * them, so a test that goes on after a failure must call TakeError first.
 */
#include "core/backup/tape_drive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "core/backup/device_record.h"
#include "core/backup/tests/tape_double.h"
#include "core/common/sleep.h"
#include "core/common/system_error.h"
#include "testing/support/temp_folder.h"

namespace backupmedia {
namespace {

using tape_test::Entry;
using tape_test::TapeDouble;

// Shared by the plain function RecordSleep and the tests. SetUp clears it, and a test that counts
// a later phase clears it again after opening the drive.
std::vector<uint32_t>& Sleeps() {
  static std::vector<uint32_t> sleeps;
  return sleeps;
}
void RecordSleep(uint32_t ms) { Sleeps().push_back(ms); }

// Gives the system error behind a file error, or 0 when there is none. Only the low 16 bits are
// kept, so a code wrapped as 0x80070020 would compare equal to ERROR_SHARING_VIOLATION, which is
// 0x20.
uint32_t ReasonOf(const Common::Error& error) {
  Common::Error reason = error.GetReason();
  if (!reason.Failed() && reason.Code() == 0) return 0;
  return static_cast<uint32_t>(Common::SystemErrorRecord::Value(reason.Head())) & 0xFFFFu;
}

DeviceRecord TapeRecord(int number) {
  DeviceRecord record;
  record.device_code = kDeviceTape;
  SetRecordText(record.device_text, sizeof record.device_text, "\\\\.\\tape" + std::to_string(number));
  return record;
}

class TapeDriveTest : public ::testing::Test {
 protected:
  // The folder is closed to other users before it is set, because announcements are refused in a
  // folder open to everyone, as a test below shows.
  void SetUp() override {
    ASSERT_FALSE(announcements_.Path().empty());
    ::chmod(announcements_.Path().c_str(), 0700);
    SetAnnouncementFolder(announcements_.Path());
    Sleeps().clear();
  }
  // Runs before the members are destroyed, so the setting changes while the temporary folder still
  // exists.
  void TearDown() override { SetAnnouncementFolder(""); }

  // Returns the drive even when opening failed; the caller looks at HasError.
  std::unique_ptr<TapeDrive> OpenDrive(int number, bool writable = true) {
    auto drive = CreateOSTapeDrive(TapeRecord(number), writable);
    drive->Open();
    return drive;
  }

  // A test's local drives are destroyed before these members, so they still close against the
  // double and not the system's functions.
  test_support::TempFolder announcements_{"pft-ann"};
  Common::ScopedSleeper sleeper_{&RecordSleep};
  TapeDouble tapes_;
};

TEST_F(TapeDriveTest, OpenWaitsForTheMediumAHundredTimesThenGoesOn) {
  // As the last scripted answer is an error, the double repeats it on each poll.
  tapes_[0].statuses = {ERROR_NO_MEDIA_IN_DRIVE};  // for ever
  auto drive = OpenDrive(0);
  EXPECT_FALSE(drive->HasError());
  EXPECT_EQ(tapes_[0].status_calls, 100u);
  // A hundred pauses of 100 ms, ten seconds in all, after which the drive counts as open without
  // an error.
  EXPECT_EQ(Sleeps(), std::vector<uint32_t>(100, 100));
  EXPECT_FALSE(tapes_[0].last_set_drive_compression);

  // Two answers ask for waiting and the third ends it, which makes two pauses.
  tapes_[1].statuses = {ERROR_BUS_RESET, ERROR_NOT_READY, ERROR_SUCCESS};
  Sleeps().clear();
  auto second = OpenDrive(1);
  EXPECT_EQ(Sleeps().size(), 2u);
}

TEST_F(TapeDriveTest, OpenFailureAndClosedDrive) {
  tapes_[2].busy = true;
  auto drive = OpenDrive(2);
  ASSERT_TRUE(drive->HasError());
  EXPECT_EQ(drive->PeekError().Code(), file_error::kOpen);
  EXPECT_EQ(ReasonOf(drive->PeekError()), ERROR_SHARING_VIOLATION);

  auto closed = CreateOSTapeDrive(TapeRecord(0), true);
  // Plugs the drive in, so the failure below comes from the missing Open and not from a missing
  // drive.
  tapes_[0];
  closed->Rewind();
  EXPECT_EQ(closed->TakeError().Code(), file_error::kOpen);
  uint32_t minimum = 0, maximum = 0, default_size = 0;
  // Unlike Rewind, this works on a closed drive: it answers with the default of 65536 and sets no
  // error.
  closed->GetBlockLimits(minimum, maximum, default_size);
  EXPECT_FALSE(closed->HasError());
  EXPECT_EQ(default_size, 0x10000u);
}

TEST_F(TapeDriveTest, Partitions) {
  tapes_[0].tape.partitions[0] = {Entry{false, "a"}, Entry{false, "b"}};
  auto drive = OpenDrive(0);
  // Position 1 would show up as 0 if selecting the sole partition caused a seek or rewind.
  drive->SetPosition(1);
  drive->SetPartition(0);  // a single partition: nothing moves
  EXPECT_FALSE(drive->HasError());
  EXPECT_EQ(drive->GetPosition(), 1u);
  drive->SetPartition(1);
  ASSERT_TRUE(drive->HasError());
  EXPECT_EQ(drive->PeekError().Code(), file_error::kSeek);
  // The refusal carries no system error, unlike the ejected tape at the end of this test.
  EXPECT_EQ(ReasonOf(drive->PeekError()), 0u);
  drive->TakeError();

  drive->FormatPartitions(100);
  ASSERT_EQ(tapes_[0].tape.partitions.size(), 2u);
  // Partition numbers are 0-based for callers, while the double receives them 1-based: 1 here
  // arrives as 2 and selects index 1.
  drive->SetPartition(1);
  EXPECT_FALSE(drive->HasError());
  EXPECT_EQ(tapes_[0].tape.partition, 1u);
  drive->SetPartition(2);
  EXPECT_EQ(drive->TakeError().Code(), file_error::kSeek);

  // With the tape out, the media query fails, and that turns into kNotReady even for partition 0.
  tapes_[0].tape.ejected = true;
  drive->SetPartition(0);
  EXPECT_EQ(drive->PeekError().Code(), file_error::kNotReady);
  EXPECT_EQ(ReasonOf(drive->PeekError()), ERROR_NO_MEDIA_IN_DRIVE);
}

TEST_F(TapeDriveTest, ReadsMarksAndTheEnds) {
  tapes_[0].tape.partitions[0] = {Entry{false, "block"}, Entry{true, {}}, Entry{false, "x"}};
  auto drive = OpenDrive(0);
  char buffer[16];
  bool mark = false;
  EXPECT_EQ(drive->Read(buffer, sizeof buffer, mark), 5u);
  EXPECT_FALSE(mark);
  // A file mark is a read of 0 bytes with mark set and no error, which sets it apart from the end
  // of data below.
  EXPECT_EQ(drive->Read(buffer, sizeof buffer, mark), 0u);
  EXPECT_TRUE(mark);
  EXPECT_FALSE(drive->HasError());
  mark = false;
  EXPECT_EQ(drive->Read(buffer, sizeof buffer, mark), 1u);
  EXPECT_EQ(drive->Read(buffer, sizeof buffer, mark), 0u);
  EXPECT_EQ(drive->PeekError().Code(), file_error::kEndOfFile);
  EXPECT_EQ(ReasonOf(drive->PeekError()), ERROR_NO_DATA_DETECTED);
  // Sticky: nothing happens until the owner takes the error.
  EXPECT_EQ(drive->Write("y", 1), 0u);
  // A write that got through at position 3 would have made a fourth entry.
  EXPECT_EQ(tapes_[0].tape.partitions[0].size(), 3u);
  drive->TakeError();

  tapes_[0].read_faults = {ERROR_CRC};
  // Back at the first record a read would succeed, so the failure can only come from the scripted
  // fault, which Rewind does not use up.
  drive->Rewind();
  drive->Read(buffer, sizeof buffer, mark);
  EXPECT_EQ(drive->PeekError().Code(), file_error::kRead);
  EXPECT_EQ(ReasonOf(drive->PeekError()), ERROR_CRC);
}

TEST_F(TapeDriveTest, WritesUntilTheTapeIsFull) {
  tapes_[0].tape.capacity = 10;
  auto drive = OpenDrive(0);
  EXPECT_EQ(drive->Write("12345678", 8), 8u);
  drive->WriteFileMarks(1);
  EXPECT_FALSE(drive->HasError());
  // Eight of the ten bytes are used and the mark costs nothing, so three more would make 11.
  EXPECT_EQ(drive->Write("123", 3), 0u);
  EXPECT_EQ(drive->PeekError().Code(), file_error::kDiskFull);
  EXPECT_EQ(ReasonOf(drive->PeekError()), ERROR_END_OF_MEDIA);
  EXPECT_EQ(drive->PeekError().Message(), u"The disk is full.");
}

TEST_F(TapeDriveTest, SkippingFileMarks) {
  tapes_[0].tape.partitions[0] = {Entry{false, "a"}, Entry{true, {}}, Entry{false, "b"}, Entry{true, {}}};
  auto drive = OpenDrive(0);
  // The marks sit at 1 and 3, so passing both ends at 4, the end of data.
  drive->ForwardSkipFileMarks(2);
  EXPECT_FALSE(drive->HasError());
  EXPECT_EQ(drive->GetPosition(), 4u);
  drive->ForwardSkipFileMarks(1);
  EXPECT_EQ(drive->PeekError().Code(), file_error::kEndOfFile);
  EXPECT_EQ(ReasonOf(drive->TakeError()), ERROR_NO_DATA_DETECTED);
  drive->SeekToEndOfData();
  // Skipping back stops in front of the mark, at 3 and not at 4.
  drive->BackwardSkipFileMarks(1);
  EXPECT_EQ(drive->GetPosition(), 3u);
  // From 3 just the mark at 1 is left to pass. Both ends of the tape give kEndOfFile, so the
  // reason is what tells them apart.
  drive->BackwardSkipFileMarks(5);
  EXPECT_EQ(drive->PeekError().Code(), file_error::kEndOfFile);
  EXPECT_EQ(ReasonOf(drive->TakeError()), ERROR_BEGINNING_OF_MEDIA);
}

TEST_F(TapeDriveTest, ImmediateOperationsArePolledWithAPause) {
  tapes_[0].features_high = 0x80800000u;  // immediate spacing
  auto drive = OpenDrive(0);
  // Scripted after opening, since the wait inside Open would otherwise use these answers up.
  tapes_[0].statuses = {ERROR_NOT_READY, ERROR_NOT_READY, ERROR_SUCCESS};
  Sleeps().clear();
  drive->SeekToEndOfData();
  EXPECT_FALSE(drive->HasError());
  EXPECT_EQ(Sleeps().size(), 2u);

  tapes_[0].statuses = {ERROR_NOT_READY};  // a drive that never becomes ready
  Sleeps().clear();
  drive->SeekToEndOfData();
  EXPECT_EQ(drive->PeekError().Code(), file_error::kSeek);
  EXPECT_EQ(ReasonOf(drive->PeekError()), ERROR_NOT_READY);
  // The wait is bounded: it gives up after kMaxReadyPolls pauses and reports the last status as
  // the reason.
  EXPECT_EQ(Sleeps().size(), kMaxReadyPolls);
}

TEST_F(TapeDriveTest, BlockLimits) {
  // The minimum is raised to at least 32, the maximum cut to 0x100000, and a default of 0 becomes
  // 0x10000. A default above the drive's own maximum discards the whole answer, so the fourth row
  // gets the same limits as a failed query.
  struct Case {
    uint32_t minimum, maximum, default_size;
    bool fails;
    uint32_t want_minimum, want_maximum, want_default;
  } cases[] = {
      {1, 1u << 24, 0, false, 32, 0x100000, 0x10000},
      {16, 2u << 20, 512, false, 32, 0x100000, 512},
      {64, 0x8000, 0x4000, false, 64, 0x8000, 0x4000},
      {1, 0x4000, 0x8000, false, 32, 0x100000, 0x10000},  // default above maximum
      {1, 1u << 24, 512, true, 32, 0x100000, 0x10000},
  };
  for (const Case& c : cases) {
    tapes_[0].minimum_block = c.minimum;
    tapes_[0].maximum_block = c.maximum;
    tapes_[0].default_block = c.default_size;
    tapes_[0].drive_parameters_fail = c.fails;
    // The double refuses to open a drive twice, so each pass relies on the previous drive having
    // closed when it went out of scope.
    auto drive = OpenDrive(0);
    uint32_t minimum = 0, maximum = 0, default_size = 0;
    drive->GetBlockLimits(minimum, maximum, default_size);
    EXPECT_EQ(minimum, c.want_minimum);
    EXPECT_EQ(maximum, c.want_maximum);
    EXPECT_EQ(default_size, c.want_default);
  }
}

TEST_F(TapeDriveTest, DetectBlockSize) {
  std::vector<char> buffer(65536);
  bool mark = false;
  {
    // The record is shorter than the buffer, so the first read already shows its length, which is
    // then set as the block size.
    tapes_[0].tape.partitions[0] = {Entry{false, std::string(16384, 'd')}};
    auto drive = OpenDrive(0);
    EXPECT_EQ(drive->DetectBlockSize(buffer.data(), 65536, mark), 16384u);
    EXPECT_FALSE(drive->HasError());
    EXPECT_EQ(tapes_[0].tape.block_size, 16384u);
    EXPECT_EQ(tapes_[0].read_sizes, std::vector<uint32_t>{65536});
  }
  {
    tapes_[1].tape.partitions[0].clear();  // blank tape
    auto drive = OpenDrive(1);
    EXPECT_EQ(drive->DetectBlockSize(buffer.data(), 65536, mark), 0u);
    EXPECT_EQ(drive->PeekError().Code(), file_error::kEndOfFile);
  }
  {
    // Forty faults outlast the 18 reads expected below.
    tapes_[2].read_faults = std::deque<DWORD>(40, ERROR_IO_DEVICE);
    auto drive = OpenDrive(2);
    EXPECT_EQ(drive->DetectBlockSize(buffer.data(), 65536, mark), 0u);
    std::vector<uint32_t> want = {65536};
    // After the first attempt the sizes go from 65536 down to 1 by halves, 17 more reads, so 65536
    // appears twice.
    for (uint32_t d = 65536; d != 0; d /= 2) want.push_back(d);
    EXPECT_EQ(tapes_[2].read_sizes, want);
    EXPECT_EQ(drive->PeekError().Code(), file_error::kRead);
    EXPECT_EQ(tapes_[2].tape.block_size, 0u);
  }
  {
    tapes_[3].refused_block_sizes = {4096};
    tapes_[3].tape.block_size = 4096;
    auto drive = OpenDrive(3);
    drive->SetBlockSize(4096);  // refused, but the medium shows that size already
    EXPECT_FALSE(drive->HasError());
    // Changed behind the drive's back: the medium no longer shows the size asked for, so the same
    // refusal now counts as an error.
    tapes_[3].tape.block_size = 512;
    drive->SetBlockSize(4096);
    EXPECT_EQ(drive->PeekError().Code(), file_error::kSeek);
  }
}

TEST_F(TapeDriveTest, DelegatesSeeEachFailureOnce) {
  tapes_[0].tape.partitions[0] = {Entry{false, "a"}};
  std::shared_ptr<TapeDrive> shared = OpenDrive(0);
  TapeDriveDelegate first(shared), second(shared);
  char buffer[4];
  bool mark = false;
  EXPECT_EQ(first.Read(buffer, 4, mark), 1u);
  // The single record is gone, so this read meets the end of data. The error moves from the shared
  // drive to the delegate that made the call.
  first.Read(buffer, 4, mark);
  EXPECT_EQ(first.PeekError().Code(), file_error::kEndOfFile);
  EXPECT_FALSE(shared->HasError());
  EXPECT_FALSE(second.HasError());
  EXPECT_EQ(first.GetPosition(), kNoPosition);  // holds its error: does nothing
  // The other delegate keeps working on the same tape, behind the one record.
  EXPECT_EQ(second.GetPosition(), 1u);
  first.TakeError();

  DeviceRecordRequest get;
  get.code = kGetRecordCode;
  second.IOCTL(get);
  ASSERT_NE(get.record, nullptr);
  EXPECT_STREQ(get.record->device_text, "\\\\.\\tape0");

  DeviceRecord other = TapeRecord(5);
  tapes_[5];
  DeviceRecordRequest reopen;
  reopen.code = kReopenDeviceCode;
  reopen.record = &other;
  // Reopening swaps the device under the shared drive: tape 0 is closed and tape 5 opened, for
  // both delegates.
  second.IOCTL(reopen);
  EXPECT_FALSE(second.HasError());
  EXPECT_TRUE(tapes_[5].open);
  EXPECT_FALSE(tapes_[0].open);

  ioctl_request eject{kEjectMediaCode};
  second.IOCTL(eject);
  EXPECT_TRUE(tapes_[5].tape.ejected);
  ioctl_request unknown{IoctlCode("ZZZZ")};
  second.IOCTL(unknown);
  EXPECT_EQ(second.PeekError().Code(), file_error::kNotSupported);
  EXPECT_FALSE(shared->HasError());

  // A drive failed before the delegate was made hands its error over.
  auto failed = std::shared_ptr<TapeDrive>(CreateOSTapeDrive(TapeRecord(9), true));
  // Leaves a kOpen error in the drive, which was never opened, before any delegate exists to
  // receive it.
  failed->Rewind();
  TapeDriveDelegate late(failed);
  EXPECT_EQ(late.PeekError().Code(), file_error::kOpen);
  EXPECT_FALSE(failed->HasError());
}

TEST_F(TapeDriveTest, AnnouncementLivesWhileTheDriveIsOpen) {
  tapes_[0];
  auto drive = OpenDrive(0);
  ASSERT_FALSE(drive->HasError());
  DeviceRecord read;
  ASSERT_TRUE(ReadAnnouncement(kDeviceTape, read));
  EXPECT_STREQ(read.device_text, "\\\\.\\tape0");
  // While the open drive holds its announcement, a second one for the same device code gets null.
  EXPECT_EQ(AnnounceDevice(TapeRecord(1)), nullptr);  // one drive of a code at a time
  EXPECT_FALSE(ReadAnnouncement(kDeviceRecorder, read));
  // Close withdraws the announcement, which frees the code for the next one.
  drive->Close();
  EXPECT_FALSE(ReadAnnouncement(kDeviceTape, read));
  auto again = AnnounceDevice(TapeRecord(1));
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(ReadAnnouncement(kDeviceTape, read));
  EXPECT_STREQ(read.device_text, "\\\\.\\tape1");
}

TEST_F(TapeDriveTest, AnnouncementRefusesUnsafeFoldersAndDamage) {
  auto held = AnnounceDevice(TapeRecord(1));
  ASSERT_NE(held, nullptr);
  std::string path = announcements_ / "CurrentRecorderDevice135";
  {
    // Opened for reading and writing without truncation, so one byte changes and the rest of the
    // record stays.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(10);
    file.put('#');
  }
  DeviceRecord read;
  EXPECT_FALSE(ReadAnnouncement(kDeviceTape, read));  // checksum no longer matches
  // Given up first, so the refusal that follows is due to the folder's mode and not to an
  // announcement still held.
  held.reset();

  ::chmod(announcements_.Path().c_str(), 0777);
  EXPECT_EQ(AnnounceDevice(TapeRecord(1)), nullptr);
  EXPECT_FALSE(ReadAnnouncement(kDeviceTape, read));
  ::chmod(announcements_.Path().c_str(), 0700);
}

TEST_F(TapeDriveTest, ListTapeDrives) {
  tapes_[0].vendor = "VENDOR";
  // Fills all 16 bytes of its field, so no padding or terminator marks where it ends.
  tapes_[0].product = "PRODUCT-NAME-16C";
  tapes_[0].revision = "1.2 ";
  // The product field starts at byte 16, so 9 of its characters lie within 25 bytes, and the
  // revision at byte 32 falls outside and comes back empty.
  tapes_[3].inquiry_additional_length = 20;  // 25 valid bytes
  tapes_[3].vendor = "ABCDEFGH";
  tapes_[3].product = "0123456789ABCDEF";
  tapes_[4].inquiry_fails = true;
  tapes_[7].busy = true;  // in use by another process, announced there
  auto announced = AnnounceDevice(TapeRecord(7));
  ASSERT_NE(announced, nullptr);

  DeviceList list;
  ListTapeDrives(list);
  // Drives 0 and 3 answer the inquiry, 4 fails it and is left out, and 7 cannot be opened but is
  // known from its announcement.
  ASSERT_EQ(list.size(), 3u);
  auto it = list.begin();
  EXPECT_EQ(it->device_code, kDeviceTape);
  EXPECT_STREQ(it->device_text, "\\\\.\\tape0");
  EXPECT_STREQ(it->vendor, "VENDOR");
  EXPECT_STREQ(it->product, "PRODUCT-NAME-16C");
  EXPECT_STREQ(it->revision, "1.2");
  ++it;
  EXPECT_STREQ(it->device_text, "\\\\.\\tape3");
  EXPECT_STREQ(it->vendor, "ABCDEFGH");
  EXPECT_STREQ(it->product, "012345678");
  EXPECT_STREQ(it->revision, "");
  ++it;
  EXPECT_STREQ(it->device_text, "\\\\.\\tape7");
  // Listing opens drives to question them and must leave them closed.
  for (auto& drive : {0, 3, 4}) EXPECT_FALSE(tapes_[drive].open);

  // A drive listed normally is not listed twice through its announcement.
  tapes_[7].busy = false;
  DeviceList again;
  ListTapeDrives(again);
  EXPECT_EQ(again.size(), 3u);
}

TEST(TapeRecordText, InquiryFieldsAndRecordLayout) {
  // Control bytes turn into spaces and trailing spaces are cut, so A, 0x01, B and the padding
  // become "A B".
  const uint8_t bytes[8] = {'A', 0x01, 'B', ' ', 0x00, 0x20, 0x10, 0x00};
  EXPECT_EQ(TrimInquiryField(bytes, 8), "A B");
  const uint8_t blank[4] = {0, ' ', 0x1F, 0};
  EXPECT_EQ(TrimInquiryField(blank, 4), "");
  // Pins the record's layout: a changed field size or new padding fails here.
  EXPECT_EQ(offsetof(DeviceRecord, drive_path), 260u);
  EXPECT_EQ(offsetof(DeviceRecord, vendor), 361u);
  EXPECT_EQ(offsetof(DeviceRecord, revision), 392u);
}

}  // namespace
}  // namespace backupmedia
