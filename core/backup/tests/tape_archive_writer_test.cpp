#include "core/backup/tape_archive_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "core/backup/tests/tape_double.h"
#include "core/common/text.h"
#include "testing/support/temp_folder.h"

namespace backupmedia {
namespace {

using tape_test::Entry;
using tape_test::Tape;
using tape_test::TapeDouble;

struct Asked {
  uint32_t kind;
  int32_t error;
  bool change_medium;
  uint64_t volume_number;
};

// Answers the writer's questions through a test-given function and keeps a log.
class ScriptedRequest : public VolumeRequest {
 public:
  std::function<uint32_t(ScriptedRequest&)> reply = [](ScriptedRequest&) { return uint32_t{kGoOn}; };
  std::vector<Asked> log;
  void Ask() override {
    log.push_back(Asked{kind, error.Code(), change_medium, volume_number});
    answer = reply(*this);
  }
  std::vector<uint32_t> Kinds() const {
    std::vector<uint32_t> kinds;
    for (const Asked& a : log) kinds.push_back(a.kind);
    return kinds;
  }
};

DeviceRecord TapeRecord(int number) {
  DeviceRecord record;
  record.device_code = kDeviceTape;
  SetRecordText(record.device_text, sizeof record.device_text, "\\\\.\\tape" + std::to_string(number));
  return record;
}

// All bytes of a tape partition up to its first file mark, and whether one came.
std::string TapeBytes(const Tape& tape, bool* mark_seen = nullptr) {
  std::string bytes;
  if (mark_seen) *mark_seen = false;
  for (const Entry& e : tape.partitions[0]) {
    if (e.mark) {
      if (mark_seen) *mark_seen = true;
      break;
    }
    bytes += e.data;
  }
  return bytes;
}

VolumeHeader HeaderOf(const std::string& bytes) {
  return VolumeHeader::FromBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

uint64_t Le(const std::string& bytes, size_t at, int width) {
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
  return value;
}

std::string Pattern(size_t n, int seed) {
  std::string data(n, '\0');
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed)) % 253);
  return data;
}

decltype(platform::g_tape.WriteTape) g_saved_write = nullptr;
// Fails one write with a bus reset, then writes as before.
DWORD FaultOnceWrite(HANDLE, const void*, DWORD, DWORD* written) {
  *written = 0;
  platform::g_tape.WriteTape = g_saved_write;
  return ERROR_BUS_RESET;
}

class TapeArchiveWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(announcements_.Path().empty());
    ::chmod(announcements_.Path().c_str(), 0700);
    SetAnnouncementFolder(announcements_.Path());
    tapes_[0].default_block = 512;
    tapes_[0].minimum_block = 32;
    tapes_[0].maximum_block = 2048;
  }
  void TearDown() override { SetAnnouncementFolder(""); }

  // A writer answered by request that was given data and flushed.
  std::unique_ptr<TapeArchiveWriter> WriteFlushed(ScriptedRequest& request, const std::string& data) {
    auto writer = NewWriter(&request);
    if (writer) {
      writer->Write(data.data(), data.size());
      writer->Flush();
    }
    return writer;
  }
  // Puts an empty tape of capacity bytes into the drive.
  void InsertBlankTape(uint64_t capacity) {
    tapes_[0].tape = Tape{};
    tapes_[0].tape.capacity = capacity;
  }

  std::unique_ptr<TapeArchiveWriter> NewWriter(ScriptedRequest* request = nullptr) {
    Common::Error error;
    auto file = CreateTapeArchiveWriter(TapeRecord(0), nullptr, true, error);
    EXPECT_FALSE(error.Failed());
    auto* writer = dynamic_cast<TapeArchiveWriter*>(file.release());
    if (writer && request) writer->SetVolumeRequest(request);
    return std::unique_ptr<TapeArchiveWriter>(writer);
  }

  test_support::TempFolder announcements_{"pft-ann"};
  TapeDouble tapes_;
};

TEST_F(TapeArchiveWriterTest, OneVolumeWithItsFooterAndFileMark) {
  ScriptedRequest request;
  auto writer = NewWriter(&request);
  ASSERT_NE(writer, nullptr);
  std::string data = Pattern(1000, 1);
  writer->Write(data.data(), data.size());
  writer->Flush();
  ASSERT_FALSE(writer->HasError()) << Common::WideToUtf8String(writer->PeekError().Message());

  bool mark = false;
  std::string tape = TapeBytes(tapes_[0].tape, &mark);
  EXPECT_TRUE(mark);
  ASSERT_EQ(tape.size(), 1536u);  // 32 + 1000 + 460 padding + 12 + 32
  for (const Entry& e : tapes_[0].tape.partitions[0]) {
    if (e.mark) continue;
    EXPECT_EQ(e.data.size(), 512u);
  }
  VolumeHeader header = HeaderOf(tape.substr(0, 32));
  EXPECT_EQ(header.kind, kVolumeHeaderKind);
  EXPECT_EQ(header.volume_number, 1u);
  EXPECT_FALSE(CheckVolumeHeader(header).Failed());
  EXPECT_EQ(tape.substr(32, 1000), data);
  EXPECT_EQ(tape.substr(1032, 460), std::string(460, '\0'));
  EXPECT_EQ(Le(tape, 1492, 4), header.tag);
  EXPECT_EQ(Le(tape, 1496, 8), 1000u);
  std::string reversed(tape.rbegin(), tape.rbegin() + 32);
  EXPECT_EQ(reversed, tape.substr(0, 32));
  // Blank tape accepted (kind 5 with zeros), first block reported (kind 1).
  ASSERT_GE(request.log.size(), 2u);
  EXPECT_EQ(request.log[0].kind, VolumeRequest::kVolumeNeeded);
  EXPECT_FALSE(request.log[0].change_medium);  // the first volume goes onto the tape in the drive
  EXPECT_EQ(request.log[1].kind, VolumeRequest::kTapeOverwrite);
  EXPECT_EQ(request.log[1].volume_number, 0u);

  // Writing after the footer waits for "WPAD".
  writer->Write("x", 1);
  EXPECT_EQ(writer->TakeError().Code(), file_error::kNotSupported);
  WritePaddingRequest padding;
  padding.code = kWritePaddingRequestCode;
  writer->IOCTL(padding);
  EXPECT_EQ(padding.padding, 460u + 12 + 32 + 512);
  EXPECT_EQ(padding.one, 1u);
  uint64_t count = 0;
  writer->Write("x", 1, count);
  EXPECT_EQ(count, 1u);
  EXPECT_FALSE(writer->HasError());

  uint32_t io[2] = {7, 7};
  MediaIoRequest get_io;
  get_io.code = kGetMediaIoCode;
  get_io.out = io;
  writer->IOCTL(get_io);
  EXPECT_EQ(io[0], 4u);  // after the three blocks and the mark
  EXPECT_EQ(io[1], 512u);
}

TEST_F(TapeArchiveWriterTest, FileInterfaceRefusesWhatATapeCannotDo) {
  auto writer = NewWriter();
  char buffer[4];
  uint64_t count = 9;
  writer->Read(buffer, 4, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(writer->TakeError().Code(), file_error::kNotSupported);
  EXPECT_EQ(writer->Seek(0), 0u);
  EXPECT_FALSE(writer->HasError());
  writer->SeekRel(5);
  EXPECT_EQ(writer->TakeError().Code(), file_error::kNotSupported);
  writer->Truncate(0);
  EXPECT_EQ(writer->TakeError().Code(), file_error::kNotSupported);
  uint8_t header[40] = {};
  MediaHeaderRequest get;
  get.code = kGetMediaHeaderCode;
  get.buffer = header;
  get.length = 40;
  writer->IOCTL(get);
  EXPECT_EQ(get.used, 32u);
  EXPECT_EQ(HeaderOf(std::string(reinterpret_cast<char*>(header), 32)).volume_number, 1u);
}

TEST_F(TapeArchiveWriterTest, FullTapesContinueOnTheNext) {
  tapes_[0].tape.capacity = 4096;
  std::vector<Tape> finished;
  ScriptedRequest request;
  request.reply = [&](ScriptedRequest& r) -> uint32_t {
    if (r.kind == VolumeRequest::kVolumeNeeded && r.change_medium) {
      finished.push_back(tapes_[0].tape);
      InsertBlankTape(4096);
    }
    return VolumeRequest::kGoOn;
  };
  std::string data = Pattern(10000, 2);
  auto writer = WriteFlushed(request, data);
  ASSERT_FALSE(writer->HasError());
  finished.push_back(tapes_[0].tape);
  ASSERT_EQ(finished.size(), 3u);

  std::string joined;
  std::vector<VolumeHeader> headers;
  for (size_t i = 0; i < finished.size(); ++i) {
    std::string bytes = TapeBytes(finished[i]);
    headers.push_back(HeaderOf(bytes.substr(0, 32)));
    EXPECT_EQ(headers.back().volume_number, i + 1);
    EXPECT_EQ(headers.back().archive_id, headers[0].archive_id);
    joined += bytes.substr(32);
  }
  EXPECT_NE(headers[0].tag, headers[1].tag);
  EXPECT_EQ(joined.substr(0, data.size()), data);
  // The footer lists every volume with its data size.
  std::string last = TapeBytes(finished[2]);
  size_t rows = last.size() - 32 - 36;
  uint64_t sizes = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Le(last, rows + 12 * i, 4), headers[i].tag);
    sizes += Le(last, rows + 12 * i + 4, 8);
  }
  EXPECT_EQ(sizes, data.size());
  EXPECT_EQ(writer->VolumeTable().size(), 2u);
}

// Also at a block that is not a power of two: the tape's first block is
// recognised whatever its length.
TEST_F(TapeArchiveWriterTest, AnEarlierVolumeOfThisArchiveIsNeverOverwritten) {
  for (uint32_t block : {512u, 100u}) {
    SCOPED_TRACE("block " + std::to_string(block));
    tapes_[0].default_block = block;
    InsertBlankTape(2048);
    std::vector<Tape> finished;
    int mounts = 0;
    ScriptedRequest request;
    request.reply = [&](ScriptedRequest& r) -> uint32_t {
      if (r.kind != VolumeRequest::kVolumeNeeded || !r.change_medium) return VolumeRequest::kGoOn;
      ++mounts;
      finished.push_back(tapes_[0].tape);
      if (mounts == 2) {
        tapes_[0].tape = finished[0];  // volume 1 again, when volume 3 is needed
      } else if (mounts == 3) {
        r.error = Common::Error();
        return VolumeRequest::kCancel;
      } else {
        InsertBlankTape(2048);
      }
      return VolumeRequest::kGoOn;
    };
    std::string data = Pattern(5000, 3);
    auto writer = WriteFlushed(request, data);
    // The tape with volume 1 was reported in the next request, then cancelled.
    bool reported = false;
    for (const Asked& a : request.log)
      if (a.kind == VolumeRequest::kVolumeNeeded && a.error == file_error::kDiskFull && a.volume_number == 3)
        reported = true;
    EXPECT_TRUE(reported);
    EXPECT_EQ(writer->PeekError().Code(), file_error::kCanceled);
    ASSERT_FALSE(finished.empty());
    EXPECT_TRUE(TapeBytes(finished[0]) == TapeBytes(tapes_[0].tape));  // left as it was
  }
}

TEST_F(TapeArchiveWriterTest, WithoutARequestForeignTapesAreOverwrittenAndOwnOnesEndTheWriting) {
  // A tape of another archive: overwritten without a word.
  VolumeHeader other;
  BuildVolumeHeader(other, 0x1234, 1, 0);
  SealVolumeHeader(other);
  auto bytes = other.Bytes();
  tapes_[0].tape.partitions[0] = {Entry{false, std::string(bytes.begin(), bytes.end()) + std::string(480, 'o')}};
  auto writer = NewWriter();
  std::string data = Pattern(700, 4);
  writer->Write(data.data(), data.size());
  writer->Flush();
  EXPECT_FALSE(writer->HasError());
  EXPECT_EQ(TapeBytes(tapes_[0].tape).substr(32, 700), data);
  writer.reset();

  // An unreadable tape is written too.
  tapes_[0].tape = Tape{};
  tapes_[0].tape.partitions[0] = {Entry{false, "odd"}};
  auto second = NewWriter();
  second->Write(data.data(), data.size());
  second->Flush();
  EXPECT_FALSE(second->HasError());
}

TEST_F(TapeArchiveWriterTest, RejectedBlockSizesAreHalvedThenDoubled) {
  tapes_[0].default_block = 512;
  tapes_[0].maximum_block = 4096;
  tapes_[0].refused_block_sizes = {512, 256, 128, 64, 32, 1024};
  auto writer = NewWriter();
  std::string data = Pattern(3000, 5);
  writer->Write(data.data(), data.size());
  writer->Flush();
  ASSERT_FALSE(writer->HasError());
  std::vector<uint32_t> calls = tapes_[0].block_size_calls;
  // 32 bytes would hold the volume header alone: never tried.
  std::vector<uint32_t> tail(calls.end() - 7, calls.end());
  EXPECT_EQ(tail, (std::vector<uint32_t>{512, 512, 256, 128, 64, 1024, 2048}));
  EXPECT_EQ(tapes_[0].tape.partitions[0][0].data.size(), 2048u);
}

// A device fault answered "go on" resumes where the data belongs; one
// answered neither "go on" nor "cancel" stops the writing with the drive's
// failure, whatever the caller left in the request (here nothing).
TEST_F(TapeArchiveWriterTest, DeviceFaultsResumeWhereTheDataBelongs) {
  struct Case {
    uint32_t answer;
    size_t before;  // bytes written before the fault: within the first block or past it
  } cases[] = {{VolumeRequest::kGoOn, 2000}, {VolumeRequest::kGoOn, 6000}, {VolumeRequest::kFormatAndGoOn, 6000}};
  for (const Case& c : cases) {
    const uint32_t answer = c.answer;
    SCOPED_TRACE(std::to_string(answer) + " after " + std::to_string(c.before));
    tapes_[0].tape = Tape{};
    ScriptedRequest request;
    request.reply = [answer](ScriptedRequest& r) -> uint32_t {
      if (r.kind != VolumeRequest::kAfterReset || !r.error.Failed() || answer == VolumeRequest::kGoOn)
        return VolumeRequest::kGoOn;
      r.error = Common::Error();
      return answer;
    };
    auto writer = NewWriter(&request);
    std::string first = Pattern(c.before, 6);
    writer->Write(first.data(), first.size());
    ASSERT_FALSE(writer->HasError());
    // The next write fails with a bus reset.
    g_saved_write = platform::g_tape.WriteTape;
    platform::g_tape.WriteTape = &FaultOnceWrite;
    std::string second = Pattern(2000, 7);
    writer->Write(second.data(), second.size());
    platform::g_tape.WriteTape = g_saved_write;
    if (answer != VolumeRequest::kGoOn) {
      // The drive's failure, its bus reset the reason.
      const Common::Error error = writer->TakeError();
      EXPECT_EQ(error.Code(), file_error::kWrite);
      EXPECT_TRUE(error.GetReason().Failed()) << Common::ErrorToText(error);
      continue;
    }
    writer->Flush();
    ASSERT_FALSE(writer->HasError());
    bool fault_asked = false;
    for (const Asked& a : request.log)
      if (a.kind == VolumeRequest::kAfterReset && a.error != 0) fault_asked = true;
    EXPECT_TRUE(fault_asked);
    EXPECT_TRUE(TapeBytes(tapes_[0].tape).substr(32, first.size() + second.size()) == first + second);
  }
}

decltype(platform::g_tape.WriteTape) g_saved_short_write = nullptr;
// Reports one write of nothing with no error, then writes as before.
DWORD ShortOnceWrite(HANDLE, const void*, DWORD, DWORD* written) {
  *written = 0;
  platform::g_tape.WriteTape = g_saved_short_write;
  return ERROR_SUCCESS;
}

size_t CountKind(const ScriptedRequest& request, uint32_t kind, size_t from = 0) {
  size_t n = 0;
  for (size_t i = from; i < request.log.size(); ++i) n += request.log[i].kind == kind;
  return n;
}

// Once writing has ended, later calls fail with the same error and ask for no tape.
void ExpectEndedFor(TapeArchiveWriter& writer, const ScriptedRequest& request, int32_t code) {
  EXPECT_EQ(writer.TakeError().Code(), code);
  size_t asked = request.log.size();
  uint64_t count = 7;
  writer.Write("more", 4, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(writer.TakeError().Code(), code);
  writer.Flush();
  EXPECT_EQ(writer.TakeError().Code(), code);
  EXPECT_EQ(request.log.size(), asked);
}

TEST_F(TapeArchiveWriterTest, ABlockThatHoldsOnlyTheHeaderIsNeverChosen) {
  struct Case {
    const char* what;
    uint32_t default_block, maximum_block;
    std::vector<uint32_t> refused;
    uint32_t block;  // chosen; 0: the drive is refused
  } cases[] = {
      {"halving stops above the header's size", 512, 4096, {512, 256, 128, 64}, 1024},
      {"a drive that takes the smallest block carrying data", 512, 4096, {512, 256, 128}, 64},
      {"a drive whose blocks hold the header alone", 32, 32, {}, 0},
      // a reported default below a block that carries data is no reason to refuse the drive
      {"a default of the header's size on a drive that takes more", 32, 4096, {}, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tapes_[0].tape = Tape();
    tapes_[0].default_block = c.default_block;
    tapes_[0].maximum_block = c.maximum_block;
    tapes_[0].refused_block_sizes = c.refused;
    ScriptedRequest request;
    const std::string data = Pattern(3000, 6);
    auto writer = WriteFlushed(request, data);
    if (c.block == 0) {
      const Common::Error error = writer->TakeError();
      EXPECT_EQ(error.Code(), file_error::kNotSupported);
      EXPECT_NE(Common::WideToUtf8String(error.Message()).find("block size of 32 bytes is too small"), std::string::npos)
          << Common::WideToUtf8String(error.Message());
      continue;
    }
    if (writer->HasError()) {
      ADD_FAILURE() << Common::WideToUtf8String(writer->PeekError().Message());
      continue;
    }
    EXPECT_EQ(tapes_[0].tape.block_size, c.block);
    const std::string tape = TapeBytes(tapes_[0].tape);
    EXPECT_EQ(tape.size() % c.block, 0u);
    EXPECT_TRUE(tape.substr(32, data.size()) == data);
    EXPECT_EQ(CountKind(request, VolumeRequest::kVolumeNeeded), 1u);  // no tape change
  }
}

TEST_F(TapeArchiveWriterTest, ACancelAtTheFirstBlockEndsWriteAndFlush) {
  for (bool through_flush : {false, true}) {
    SCOPED_TRACE(through_flush ? "Flush" : "Write");
    tapes_[0].tape = Tape{};
    ScriptedRequest request;
    request.reply = [](ScriptedRequest& r) -> uint32_t {
      return r.kind == VolumeRequest::kAfterReset ? VolumeRequest::kCancel : VolumeRequest::kGoOn;
    };
    auto writer = NewWriter(&request);
    std::string data = Pattern(through_flush ? 1000 : 5000, 10);
    writer->Write(data.data(), data.size());
    if (through_flush) writer->Flush();
    EXPECT_EQ(CountKind(request, VolumeRequest::kAfterReset), 1u);
    ExpectEndedFor(*writer, request, file_error::kCanceled);
  }
}

TEST_F(TapeArchiveWriterTest, AShortFirstBlockMountsAgain) {
  struct Case {
    uint32_t answer;  // to the request after the short block
    bool written;
  };
  for (Case c : {Case{VolumeRequest::kGoOn, true}, Case{VolumeRequest::kCancel, false}}) {
    SCOPED_TRACE(c.answer);
    tapes_[0].tape = Tape{};
    ScriptedRequest request;
    request.reply = [&](ScriptedRequest& r) -> uint32_t {
      if (r.kind == VolumeRequest::kVolumeNeeded && r.error.Code() == file_error::kWrite) {
        r.error = Common::Error();
        return c.answer;
      }
      return VolumeRequest::kGoOn;
    };
    auto writer = NewWriter(&request);
    g_saved_short_write = platform::g_tape.WriteTape;
    platform::g_tape.WriteTape = &ShortOnceWrite;
    std::string data = Pattern(5000, 11);
    writer->Write(data.data(), data.size());
    platform::g_tape.WriteTape = g_saved_short_write;
    bool reported = false;
    for (const Asked& a : request.log)
      reported |= a.kind == VolumeRequest::kVolumeNeeded && a.error == file_error::kWrite;
    EXPECT_TRUE(reported);
    if (!c.written) {
      ExpectEndedFor(*writer, request, file_error::kCanceled);
      continue;
    }
    writer->Flush();
    ASSERT_FALSE(writer->HasError()) << Common::WideToUtf8String(writer->PeekError().Message());
    std::string tape = TapeBytes(tapes_[0].tape);
    EXPECT_EQ(HeaderOf(tape.substr(0, 32)).volume_number, 1u);
    EXPECT_TRUE(tape.substr(32, data.size()) == data);
  }
}

TEST_F(TapeArchiveWriterTest, ARetriedFooterPassCarriesTheDataOnly) {
  // The first tape is write-protected; the caller swaps it and goes on.
  tapes_[0].tape.write_protected = true;
  ScriptedRequest request;
  request.reply = [&](ScriptedRequest& r) -> uint32_t {
    if (r.kind == VolumeRequest::kVolumeNeeded && r.error.Failed()) {
      tapes_[0].tape = Tape{};
      r.error = Common::Error();
    }
    return VolumeRequest::kGoOn;
  };
  std::string data = Pattern(1000, 12);
  auto writer = WriteFlushed(request, data);
  ASSERT_FALSE(writer->HasError()) << Common::WideToUtf8String(writer->PeekError().Message());
  std::string tape = TapeBytes(tapes_[0].tape);
  ASSERT_EQ(tape.size(), 1536u);
  VolumeHeader header = HeaderOf(tape.substr(0, 32));
  EXPECT_TRUE(tape.substr(32, 1000) == data);
  EXPECT_EQ(Le(tape, 1492, 4), header.tag);
  EXPECT_EQ(Le(tape, 1496, 8), 1000u);
  EXPECT_TRUE(std::string(tape.rbegin(), tape.rbegin() + 32) == tape.substr(0, 32));
}

TEST_F(TapeArchiveWriterTest, ACancelAtVolumeClosedFailsAndStaysEnded) {
  tapes_[0].tape.capacity = 4096;
  ScriptedRequest request;
  request.reply = [](ScriptedRequest& r) -> uint32_t {
    return r.kind == VolumeRequest::kVolumeClosed ? VolumeRequest::kCancel : VolumeRequest::kGoOn;
  };
  auto writer = NewWriter(&request);
  std::string data = Pattern(10000, 13);
  uint64_t count = 0;
  writer->Write(data.data(), data.size(), count);
  EXPECT_LT(count, data.size());
  EXPECT_EQ(CountKind(request, VolumeRequest::kVolumeClosed), 1u);
  ExpectEndedFor(*writer, request, file_error::kCanceled);
}

// The footer lists every volume and must end the last tape whole: once it
// outgrows an empty tape, no further tape can take it, and the writing ends
// as full instead of asking for tapes forever.
TEST_F(TapeArchiveWriterTest, AFooterNoTapeCanHoldEndsTheWritingAsFull) {
  tapes_[0].default_block = 64;
  tapes_[0].tape.capacity = 256;  // 224 bytes of data a tape; 45 tapes for the data
  size_t tapes = 1;
  ScriptedRequest request;
  request.reply = [&](ScriptedRequest& r) -> uint32_t {
    if (r.kind == VolumeRequest::kVolumeNeeded && r.change_medium) {
      // A bound for the test only: the writer must stop well before.
      if (++tapes > 200) return VolumeRequest::kCancel;
      InsertBlankTape(256);
    }
    return VolumeRequest::kGoOn;
  };
  auto writer = NewWriter(&request);
  std::string data = Pattern(10000, 14);
  writer->Write(data.data(), data.size());
  ASSERT_FALSE(writer->HasError()) << Common::WideToUtf8String(writer->PeekError().Message());
  writer->Flush();
  EXPECT_LE(tapes, 48u);
  ExpectEndedFor(*writer, request, file_error::kDiskFull);
}

}  // namespace
}  // namespace backupmedia

// ---------------------------------------------------------------------------
// Through CreateArchive at a tape location, and back through the reader.

#include "core/backup/archive.h"
#include "core/backup/archive_reader.h"
#include "core/backup/device_location_dir.h"
#include "core/backup/device_locations.h"
#include "core/backup/tests/memory_dir.h"
#include "core/backup/tests/volume_writer.h"

namespace backupmedia {
namespace {

// Each tape's bytes as a volume file, read back through the archive reader.
std::string ReadBack(const std::vector<Tape>& tapes, std::string& failure) {
  auto root = backup_test::MemoryNode::Root();
  for (size_t i = 0; i < tapes.size(); ++i) {
    std::string bytes = TapeBytes(tapes[i]);
    root->Put(backup_test::VolumeName(u"arc", u".bxa", backup_test::Layout::kNumbered, i, tapes.size()),
              backup_test::Bytes(bytes.begin(), bytes.end()));
  }
  backup_test::MemoryDir folder(root);
  Common::Error error;
  std::unique_ptr<ri_file> reader = OpenMultiFileArchive(&folder, u"arc.bxa", nullptr, error, true, 0);
  if (!reader) {
    failure = "not opened: " + Common::WideToUtf8String(error.Message());
    return {};
  }
  // Every volume is checked against its row as it opens.
  PreloadRequest preload;
  preload.code = kPreloadCode;
  preload.length = static_cast<int64_t>(reader->Size());
  reader->IOCTL(preload);
  std::string back(reader->Size(), '\0');
  uint64_t count = 0;
  if (!reader->HasError()) reader->Read(back.data(), back.size(), count);
  if (reader->HasError()) {
    failure = "not read: " + Common::WideToUtf8String(reader->PeekError().Message());
    return {};
  }
  back.resize(count);
  return back;
}

TEST_F(TapeArchiveWriterTest, ThreeTapeArchiveReadsBackThroughTheArchiveReader) {
  ResetDeviceListsForTests();
  tapes_[0].tape.capacity = 64 * 1024;
  tapes_[0].maximum_block = 16384;
  tapes_[0].default_block = 4096;
  std::vector<Tape> finished;
  ScriptedRequest request;
  request.reply = [&](ScriptedRequest& r) -> uint32_t {
    if (r.kind == VolumeRequest::kVolumeNeeded && r.change_medium) {
      finished.push_back(tapes_[0].tape);
      InsertBlankTape(64 * 1024);
    }
    return VolumeRequest::kGoOn;
  };

  Common::Error error;
  std::unique_ptr<rio_dir> location = OpenDeviceLocation(u"\\taperecorder\\\\\\.\\tape0|||", error);
  ASSERT_NE(location, nullptr);
  EXPECT_EQ(location->GetType(), entry_type::kTapeDevice);
  ArchiveOptions options;
  options.first_volume_on_current_medium = 1;
  std::unique_ptr<rio_file> archive = CreateArchive(location.get(), u"arc.bxa", nullptr, options, error);
  ASSERT_NE(archive, nullptr) << Common::WideToUtf8String(error.Message());
  auto* tape_writer = dynamic_cast<TapeArchiveWriter*>(archive.get());
  ASSERT_NE(tape_writer, nullptr);
  tape_writer->SetVolumeRequest(&request);

  std::string data = Pattern(150000, 9);
  for (size_t at = 0; at < data.size(); at += 7000)
    archive->Write(data.data() + at, std::min<size_t>(7000, data.size() - at));
  archive->Flush();
  ASSERT_FALSE(archive->HasError()) << Common::WideToUtf8String(archive->PeekError().Message());
  finished.push_back(tapes_[0].tape);
  ASSERT_EQ(finished.size(), 3u);

  // The tapes' contents as the volumes of a folder.
  std::string failure;
  const std::string back = ReadBack(finished, failure);
  ASSERT_EQ(failure, "");
  ASSERT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);

  // An unknown tape location is refused.
  archive.reset();  // its drive stays announced while it lives
  std::unique_ptr<rio_dir> unknown = OpenDeviceLocation(u"\\taperecorder\\nothing|||", error);
  tapes_.Remove(0);
  ResetDeviceListsForTests();
  Common::Error refused;
  EXPECT_EQ(CreateArchive(unknown.get(), u"arc.bxa", nullptr, options, refused), nullptr);
  EXPECT_EQ(refused.Code(), file_error::kNotFound);
}

// The error in a request is read back only with a cancel, as its reason; an
// error left in it with "go on" (the one handed in, or another) is not heard,
// whichever question it answers, and the archive is written whole.
TEST_F(TapeArchiveWriterTest, AnErrorLeftInTheRequestCountsOnlyWithACancel) {
  struct Case {
    const char* what;
    uint32_t kind;  // the question answered with an error left in the request
    uint32_t answer;
    int32_t left;  // the error then in the request
  } cases[] = {
      {"a tape asked for after an earlier one was put back", VolumeRequest::kVolumeNeeded, VolumeRequest::kGoOn,
       file_error::kDiskFull},
      {"the first block written", VolumeRequest::kAfterReset, VolumeRequest::kGoOn, file_error::kWrite},
      {"a tape asked for after an earlier one was put back, cancelled", VolumeRequest::kVolumeNeeded,
       VolumeRequest::kCancel, file_error::kDiskFull},
      {"the first block written, cancelled", VolumeRequest::kAfterReset, VolumeRequest::kCancel, file_error::kWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InsertBlankTape(2048);
    std::vector<Tape> volumes;
    int mounts = 0;
    bool answered = false;
    ScriptedRequest request;
    request.reply = [&](ScriptedRequest& r) -> uint32_t {
      if (r.kind == VolumeRequest::kVolumeNeeded && r.change_medium) {
        ++mounts;
        if (!r.error.Failed()) volumes.push_back(tapes_[0].tape);  // else the tape put back is taken out
        if (c.kind == VolumeRequest::kVolumeNeeded && mounts == 2)
          tapes_[0].tape = volumes[0];  // volume 1 again, when volume 3 is needed
        else
          InsertBlankTape(2048);
        if (c.kind == VolumeRequest::kVolumeNeeded && r.error.Failed() && !answered) {
          answered = true;
          return c.answer;  // the error handed in stays
        }
      }
      if (c.kind == VolumeRequest::kAfterReset && r.kind == VolumeRequest::kAfterReset && !answered) {
        answered = true;
        r.error = file_error::Make(LOCATION_HERE, file_error::kWrite);
        return c.answer;
      }
      return VolumeRequest::kGoOn;
    };
    const std::string data = Pattern(5000, 14);
    auto writer = WriteFlushed(request, data);
    EXPECT_TRUE(answered);
    if (c.answer == VolumeRequest::kCancel) {
      ExpectEndedFor(*writer, request, c.left);
      continue;
    }
    if (writer->HasError()) {
      ADD_FAILURE() << Common::WideToUtf8String(writer->PeekError().Message());
      continue;
    }
    volumes.push_back(tapes_[0].tape);
    std::string failure;
    const std::string back = ReadBack(volumes, failure);
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(back == data);
  }
}

// Every archive written through CreateArchive reads back byte for byte, also
// when a tape fills inside the footer: the full tape then keeps the padding
// and possibly the first rows that went out behind its data. The footer ends
// on a block boundary, so a cut one reaches into the rows only when they and
// the reversed header need more than a block.
class TapeArchiveRoundTripTest : public TapeArchiveWriterTest {
 protected:
  // The tapes written for data (the last one still in the drive), or none
  // when the writer failed.
  std::vector<Tape> WriteArchive(const std::string& data, uint32_t block, uint64_t capacity, std::string& failure) {
    ResetDeviceListsForTests();
    tapes_[0].default_block = block;
    InsertBlankTape(capacity);
    std::vector<Tape> finished;
    ScriptedRequest request;
    request.reply = [&](ScriptedRequest& r) -> uint32_t {
      if (r.kind == VolumeRequest::kVolumeNeeded && r.change_medium) {
        finished.push_back(tapes_[0].tape);
        InsertBlankTape(capacity);
      }
      return VolumeRequest::kGoOn;
    };
    Common::Error error;
    std::unique_ptr<rio_dir> location = OpenDeviceLocation(u"\\taperecorder\\\\\\.\\tape0|||", error);
    if (!location) {
      failure = "no location: " + Common::WideToUtf8String(error.Message());
      return {};
    }
    ArchiveOptions options;
    options.first_volume_on_current_medium = 1;
    std::unique_ptr<rio_file> archive = CreateArchive(location.get(), u"arc.bxa", nullptr, options, error);
    auto* writer = dynamic_cast<TapeArchiveWriter*>(archive.get());
    if (!writer) {
      failure = "no tape writer: " + Common::WideToUtf8String(error.Message());
      return {};
    }
    writer->SetVolumeRequest(&request);
    archive->Write(data.data(), data.size());
    archive->Flush();
    if (archive->HasError()) {
      failure = "written with " + Common::WideToUtf8String(archive->PeekError().Message());
      return {};
    }
    finished.push_back(tapes_[0].tape);
    return finished;
  }
  // Writes data onto tapes of capacity bytes and reads it back: what went
  // wrong, or nothing.
  std::string RoundTrip(const std::string& data, uint32_t block, uint64_t capacity) {
    std::string failure;
    const std::vector<Tape> tapes = WriteArchive(data, block, capacity, failure);
    std::string back;
    if (failure.empty()) back = ReadBack(tapes, failure);
    if (failure.empty() && back != data) failure = "other bytes read back";
    return failure;
  }
};

TEST_F(TapeArchiveRoundTripTest, EveryArchiveWrittenReadsBackAtEveryVolumeEdge) {
  struct Sweep {
    uint32_t block;
    uint64_t capacity;  // bytes per tape
    uint32_t first_edge, last_edge;
    uint64_t step;
  };
  const Sweep sweeps[] = {
      {512, 4096, 1, 1, 1},   // eight blocks a tape
      {512, 4096, 4, 4, 1},
      {512, 4000, 2, 2, 2},   // a tape that ends inside a block
      {2048, 6144, 1, 1, 3},  // the drive's largest block
      {64, 448, 3, 6, 3},     // rows and reversed header span two blocks or more
      // Default blocks drives report that are not powers of two.
      {72, 720, 1, 2, 1},
      {80, 800, 1, 2, 1},
      {96, 1000, 1, 2, 1},
      {100, 1044, 1, 2, 1},
      {104, 1000, 1, 2, 1},
      {200, 2100, 1, 2, 1},
      {33, 500, 1, 2, 1},
      {1000, 5100, 1, 2, 1},
  };
  for (const Sweep& w : sweeps) {
    const uint64_t per_tape = w.capacity / w.block * w.block - kVolumeHeaderSize;
    for (uint64_t edge = w.first_edge; edge <= w.last_edge; ++edge) {
      // The room left behind the data on the tape that fills, from a little
      // less than none to a little more than the rows and reversed header.
      const uint64_t rows = 12 * edge + kVolumeHeaderSize;
      for (uint64_t size = edge * per_tape - rows - 2; size <= edge * per_tape + 2; size += w.step) {
        ASSERT_EQ(RoundTrip(Pattern(size, static_cast<int>(size % 97)), w.block, w.capacity), "")
            << "block " << w.block << ", tape " << w.capacity << ", archive " << size;
      }
    }
  }
  // One archive over tape lengths from 25 tapes to one.
  const std::string data = Pattern(10000, 5);
  for (uint64_t capacity = 448; capacity <= 10240 + 128; capacity += 128)
    ASSERT_EQ(RoundTrip(data, 64, capacity), "") << "tape " << capacity;
}

// 13 tapes, the last one full inside the table, on a drive of large blocks.
TEST_F(TapeArchiveRoundTripTest, ThirteenTapesOfHundredByteBlocksReadBack) {
  tapes_[0].maximum_block = 65536;
  const std::string data = Pattern(200000, 3);
  for (uint64_t capacity : {16744u, 16800u}) EXPECT_EQ(RoundTrip(data, 100, capacity), "") << "tape " << capacity;
}

}  // namespace
}  // namespace backupmedia
