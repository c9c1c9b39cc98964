// The packed stream's reading side over in-memory streams written by the
// independent fixture writer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/file/memory_file.h"
#include "enterprise/backup/online/prefill/impl/packed_online_stream_layout.h"
#include "fixtures/prefill_fixture.h"

namespace {

using namespace Backup::Online;
using prefill_fixture::PackedStream;
using prefill_fixture::PatternBytes;

// Each opener takes its stream over, so every call needs a file of its own. The rewind puts the
// position back at 0 after the write; without it the first read would begin at the end.
std::unique_ptr<ri_file> StreamOf(const std::vector<uint8_t>& bytes) {
  std::unique_ptr<Common::MemoryFile> file(Common::NewMemoryFile());
  if (!bytes.empty()) file->Write(bytes.data(), bytes.size());
  file->Rewind();
  EXPECT_FALSE(file->HasError());
  return file;
}

// Reads from the current position until a read delivers nothing. A failing read that delivers
// nothing ends the loop just like the end of the file, so callers that care must check HasError
// afterwards.
std::vector<uint8_t> ReadAll(ri_file& file) {
  std::vector<uint8_t> out;
  uint8_t buffer[4096];
  for (;;) {
    uint64_t count = 0;
    file.Read(buffer, sizeof buffer, count);
    if (count == 0) break;
    out.insert(out.end(), buffer, buffer + count);
  }
  return out;
}

// The metadata is the text's characters without a terminator, so "meta" gives an online metadata
// size of 4 and an empty string gives a stream with no metadata at all.
PackedStream Sample(size_t image, size_t journal, const std::string& meta) {
  PackedStream s;
  s.image = PatternBytes(image, 11);
  s.journal = PatternBytes(journal, 12);
  s.metadata.assign(meta.begin(), meta.end());
  return s;
}

// Runs an opener and answers the code it threw (0 when it did not throw).
template <class Opener>
int32_t ThrownCode(Opener opener, const std::vector<uint8_t>& bytes) {
  // The opened frame is thrown away at once: the layout is checked while opening, so a broken
  // stream must fail here and not at the first read.
  try {
    opener(StreamOf(bytes));
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

TEST(PackedStream, FramesCutTheThreePiecesOut) {
  struct Case {
    const char* what;
    size_t image, journal;
    std::string meta;
    bool damage_digest;
    // Written into the trailer beside the two sizes, which are looked up by name and so must still
    // be found.
    std::vector<std::pair<std::string, std::string>> extra;
  };
  const Case cases[] = {
      {"typical", 50000, 3000, "params\n", false, {}},
      {"recovery form: no metadata", 1000, 200, "", false, {}},
      {"empty journal", 1000, 0, "x", false, {}},
      {"empty image", 0, 10, "y", false, {}},
      {"further attributes", 100, 10, "m", false, {{"Zeta", "1"}, {"Alpha", "x"}}},
      {"damaged digest reads the same", 100, 10, "m", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackedStream s = Sample(c.image, c.journal, c.meta);
    // A layout error thrown by an opener becomes a failure showing its code in hex, and the
    // remaining cases still run.
    try {
    s.damage_digest = c.damage_digest;
    s.extra_attributes = c.extra;
    const auto bytes = prefill_fixture::BuildPackedStream(s);

    auto image = OpenImageFrame(StreamOf(bytes));
    auto journal = OpenJournalFrame(StreamOf(bytes));
    auto meta = OpenOnlineMetaFrame(StreamOf(bytes));
    EXPECT_EQ(image->Size(), c.image);
    EXPECT_EQ(journal->Size(), c.journal);
    EXPECT_EQ(meta->Size(), c.meta.size());
    EXPECT_EQ(ReadAll(*image), s.image);
    EXPECT_EQ(ReadAll(*journal), s.journal);
    EXPECT_EQ(ReadAll(*meta), s.metadata);
    // ReadAll cannot tell an error from the end of the file, so the errors are checked separately
    // once all three pieces are read.
    EXPECT_FALSE(image->HasError());
    EXPECT_FALSE(journal->HasError());
    EXPECT_FALSE(meta->HasError());
    } catch (const Common::Error& e) {
      ADD_FAILURE() << std::hex << e.Code();
    }
  }
}

TEST(PackedStream, LayoutOperationsLeaveThePositionAndReadTheValues) {
  PackedStream s = Sample(1000, 300, "meta");
  const auto bytes = prefill_fixture::BuildPackedStream(s);
  // The trailer's length depends on its encoding, so it is taken from the fixture and not written
  // down as a number.
  const int64_t trailer = static_cast<int64_t>(prefill_fixture::BuildTrailer(s).size());
  auto stream = StreamOf(bytes);
  // A position other than 0 and the end, so an operation that seeks to the tail and forgets to go
  // back is caught by the SeekRel below.
  stream->Seek(123);
  EXPECT_EQ(PrefillLayout::ReadTrailerLength(stream.get()), static_cast<uint32_t>(trailer));
  EXPECT_EQ(PrefillLayout::GetTrailerValue(stream.get(), kJournalSizeKey), 300);
  EXPECT_EQ(PrefillLayout::GetTrailerValue(stream.get(), kOnlineMetaSizeKey), 4);
  // Both tails are distances back from the stream's end. With 1000 image, 300 journal and 4
  // metadata bytes, the first leads to offset 1300, where the metadata begins, and the second to
  // offset 1000, where the journal begins.
  EXPECT_EQ(PrefillLayout::TailAfterMeta(stream.get()), 4 + trailer + 84);
  EXPECT_EQ(PrefillLayout::TailAfterImage(stream.get()), 300 + 4 + trailer + 84);
  EXPECT_EQ(stream->SeekRel(0), 123u);
  EXPECT_FALSE(stream->HasError());
}

TEST(PackedStream, BrokenTrailersAreRefused) {
  struct Case {
    const char* what;
    void (*damage)(PackedStream&);
    int32_t code;  // from every opener
  };
  // The intact stream is 1000 + 100 + 4 + L + 84 bytes, L being the trailer's length. A journal
  // size of 2000 would leave 1188 + L - (2000 + 4 + L + 84) = -900 bytes for the image, and a
  // metadata size of 1900 would leave -896. A trailer length of 1000 puts the trailer's start at
  // offset 104 + L, where the loader meets image bytes and no trailer element.
  const Case cases[] = {
      {"another root name", [](PackedStream& s) { s.root_name = "Backup"; }, file_error::kNotSupported},
      {"no OnlineMetaSize", [](PackedStream& s) { s.omit_meta_size = true; }, file_error::kNotSupported},
      {"negative journal", [](PackedStream& s) { s.journal_size = "-1"; }, file_error::kCorrupted},
      {"negative metadata", [](PackedStream& s) { s.meta_size = "-5"; }, file_error::kCorrupted},
      {"journal beyond the stream", [](PackedStream& s) { s.journal_size = "2000"; }, file_error::kCorrupted},
      {"metadata beyond the stream", [](PackedStream& s) { s.meta_size = "1900"; }, file_error::kCorrupted},
      {"sum overflows", [](PackedStream& s) { s.journal_size = "9223372036854775807"; }, file_error::kCorrupted},
      // Only a whole decimal number: anything else would move the cut
      // between the image and the journal.
      {"journal not a number", [](PackedStream& s) { s.journal_size = "abc"; }, file_error::kCorrupted},
      {"journal empty", [](PackedStream& s) { s.journal_size = ""; }, file_error::kCorrupted},
      {"journal with trailing text", [](PackedStream& s) { s.journal_size = "50x00"; }, file_error::kCorrupted},
      {"journal with a sign", [](PackedStream& s) { s.journal_size = "+100"; }, file_error::kCorrupted},
      {"journal with blanks", [](PackedStream& s) { s.journal_size = " 100"; }, file_error::kCorrupted},
      {"metadata not a number", [](PackedStream& s) { s.meta_size = "4 "; }, file_error::kCorrupted},
      {"metadata beyond 64 bits", [](PackedStream& s) { s.meta_size = "99999999999999999999"; }, file_error::kCorrupted},
      {"trailer length beyond the stream", [](PackedStream& s) { s.trailer_length = 0xFFFFFFFFu; }, file_error::kCorrupted},
      {"tail GUID damaged", [](PackedStream& s) { s.damage_guid = true; }, file_error::kCorrupted},
      {"trailer length pointing into the image", [](PackedStream& s) { s.trailer_length = 1000; }, file_error::kNotSupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackedStream s = Sample(1000, 100, "meta");
    // The damage only sets fields of the description, so it has to come before the stream is built
    // from them.
    c.damage(s);
    const auto bytes = prefill_fixture::BuildPackedStream(s);
    EXPECT_EQ(ThrownCode(OpenImageFrame, bytes), c.code);
    EXPECT_EQ(ThrownCode(OpenJournalFrame, bytes), c.code);
    // The metadata's place follows from its own size and the trailer alone, yet a bad journal size
    // must be refused here too, so that the three frames agree on whether a stream is valid.
    EXPECT_EQ(ThrownCode(OpenOnlineMetaFrame, bytes), c.code);
  }
}

TEST(PackedStream, StreamsTooShortForTheTailAreCorrupted) {
  // The fixed tail takes 4 + 16 + 64 = 84 bytes, so 83 is the longest stream that cannot hold one.
  for (size_t length : {0u, 1u, 83u}) {
    SCOPED_TRACE(length);
    const std::vector<uint8_t> bytes(length, 0);
    EXPECT_EQ(ThrownCode(OpenImageFrame, bytes), file_error::kCorrupted);
  }
  // Exactly a tail with the GUID and an empty trailer: nothing to load.
  std::vector<uint8_t> tail(84, 0);
  // The GUID follows the 4 length bytes. Those stay 0, so the trailer is empty and would begin at
  // offset 0.
  std::memcpy(tail.data() + 4, kPackedTailGuid, 16);
  EXPECT_EQ(ThrownCode(OpenImageFrame, tail), file_error::kNotSupported);
}

// A stream whose reads fail when they touch [fail_from, fail_to).
class FailingStream : public ri_file {
 public:
  FailingStream(std::vector<uint8_t> bytes, uint64_t fail_from, uint64_t fail_to)
      : bytes_(std::move(bytes)), fail_from_(fail_from), fail_to_(fail_to) {}
  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError()) return;
    // Tests whether the requested range overlaps the failing one, and fails the whole read without
    // a partial count. With [10, 12) failing, 4 bytes from 8 fail because 12 > 10 and 8 < 12,
    // while 4 bytes from 6 end at 10 and succeed.
    if (position_ + length > fail_from_ && position_ < fail_to_) {
      StoreError(file_error::Make(LOCATION_HERE, file_error::kRead));
      return;
    }
    // A seek may go past the end, so this case is handled first; the unsigned subtraction would
    // wrap around otherwise.
    const uint64_t n = position_ >= bytes_.size() ? 0 : std::min<uint64_t>(length, bytes_.size() - position_);
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    count = n;
  }
  uint64_t Seek(uint64_t position) override { return HasError() ? 0 : position_ = position; }
  // A negative delta becomes a huge unsigned number, and the addition wraps around to the right
  // position: 100 moved by -40 gives 60.
  uint64_t SeekRel(int64_t delta) override { return HasError() ? 0 : position_ += static_cast<uint64_t>(delta); }
  uint64_t SeekEnd(int64_t delta) override {
    return HasError() ? 0 : position_ = bytes_.size() + static_cast<uint64_t>(delta);
  }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t fail_from_;
  uint64_t fail_to_;
  uint64_t position_ = 0;
};

TEST(PackedStream, ErrorsOfTheStreamReachTheCaller) {
  const PackedStream s = Sample(1000, 100, "meta");
  const auto bytes = prefill_fixture::BuildPackedStream(s);
  // The trailer ends where the 84-byte tail begins, so its start lies its own length before that.
  const uint64_t trailer_start = bytes.size() - 84 - prefill_fixture::BuildTrailer(s).size();
  struct Case {
    const char* what;
    uint64_t from, to;  // the reads that fail
    int32_t code, reason;
  };
  // The first range begins inside the tail GUID, which spans the bytes from 80 to 65 before the
  // end. The second lies within the trailer's last six bytes, so the element has begun to load
  // before the read fails.
  const Case cases[] = {
      {"tail unreadable", bytes.size() - 70, bytes.size(), file_error::kRead, 0},
      {"end of the trailer unreadable", bytes.size() - 90, bytes.size() - 85, file_error::kRead, 0},
      // No element at all: "no trailer", with the read error as its reason.
      {"start of the trailer unreadable", trailer_start, trailer_start + 2, file_error::kNotSupported,
       file_error::kRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      OpenImageFrame(std::make_unique<FailingStream>(bytes, c.from, c.to));
      ADD_FAILURE();
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), c.code);
      EXPECT_EQ(e.GetReason().Code(), c.reason);
    }
  }
}

class FrameTest : public ::testing::Test {
 protected:
  // A stream of 0..199 where the frame is [50, 150].
  void SetUp() override {
    std::vector<uint8_t> bytes(200);
    // Each byte holds its own offset in the stream, so a value read through the frame tells where
    // it came from.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    std::shared_ptr<ri_file> stream = StreamOf(bytes);
    // Kept only to observe the shared stream's position. The local shared pointer ends with SetUp,
    // so this one is valid only while the frame holds its share.
    stream_ = stream.get();
    frame_ = std::make_unique<FramedRIFile>(stream, 50, 100);
    ASSERT_FALSE(frame_->HasError());
    // Opening the frame moves the stream to the frame's start.
    ASSERT_EQ(stream_->SeekRel(0), 50u);
  }

  ri_file* stream_ = nullptr;
  std::unique_ptr<FramedRIFile> frame_;
};

TEST_F(FrameTest, ReadsStopAtTheFramesEnd) {
  EXPECT_EQ(frame_->Size(), 100u);
  EXPECT_EQ(frame_->Seek(90), 90u);
  uint8_t buffer[100] = {};
  uint64_t count = 0;
  frame_->Read(buffer, sizeof buffer, count);
  // From 90 only 10 of the frame's 100 bytes are left. The stream has 50 more bytes after them,
  // which must not show up: the values run from 140 to 149.
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(buffer[0], 140);
  EXPECT_EQ(buffer[9], 149);
  frame_->Read(buffer, sizeof buffer, count);
  // At the frame's end a read answers 0 bytes without an error, as at the end of a whole file.
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(frame_->HasError());
  frame_->Rewind();
  EXPECT_EQ(frame_->SeekRel(0), 0u);
  frame_->Read(buffer, 1, count);
  EXPECT_EQ(buffer[0], 50);
}

TEST_F(FrameTest, PositionsInsideTheFrameIncludingItsEnd) {
  // The end itself is a valid position, although there is nothing to read there.
  EXPECT_EQ(frame_->Seek(100), 100u);
  EXPECT_EQ(frame_->SeekEnd(0), 100u);
  EXPECT_EQ(frame_->SeekEnd(-100), 0u);
  EXPECT_EQ(frame_->SeekRel(40), 40u);
  EXPECT_EQ(frame_->SeekRel(-40), 0u);
  EXPECT_EQ(frame_->SeekRel(100), 100u);
  EXPECT_FALSE(frame_->HasError());
  // The frame's position 100 is 50 + 100 in the stream.
  EXPECT_EQ(stream_->SeekRel(0), 150u);
}

TEST_F(FrameTest, PositionsOutsideFailAndLeaveTheStream) {
  struct Case {
    const char* what;
    uint64_t (*move)(FramedRIFile&);
  };
  const Case cases[] = {
      {"Seek past the end", [](FramedRIFile& f) { return f.Seek(101); }},
      {"Seek before the start", [](FramedRIFile& f) { return f.Seek(static_cast<uint64_t>(-1)); }},
      {"SeekEnd forward", [](FramedRIFile& f) { return f.SeekEnd(1); }},
      {"SeekEnd too far back", [](FramedRIFile& f) { return f.SeekEnd(-101); }},
      {"SeekRel past the end", [](FramedRIFile& f) { return f.SeekRel(81); }},
      {"SeekRel before the start", [](FramedRIFile& f) { return f.SeekRel(-21); }},
      {"SeekRel by the lowest delta", [](FramedRIFile& f) { return f.SeekRel(INT64_MIN); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Called again by hand so each case starts with a new stream and frame, with no error left
    // from the case before.
    SetUp();
    frame_->Seek(20);
    // A refused move answers the unchanged position, here 20, and stores the error. From 20, a
    // delta of 81 would reach 101 and -21 would reach -1, each one step outside; INT64_MIN also
    // catches a range check that negates the delta, which would overflow.
    EXPECT_EQ(c.move(*frame_), 20u);
    EXPECT_EQ(frame_->TakeError().Code(), file_error::kSeek);
    EXPECT_EQ(stream_->SeekRel(0), 70u);
  }
  // While the error is held nothing moves and nothing is read.
  frame_->Seek(500);
  // With an error already held the answer is 0 and not the position, unlike the move that caused
  // the error.
  EXPECT_EQ(frame_->Seek(10), 0u);
  uint8_t b = 0;
  // Starts at a value other than 0, to prove that the failed read resets it.
  uint64_t count = 7;
  frame_->Read(&b, 1, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(stream_->SeekRel(0), 70u);
}

TEST(PackedStream, ImageFrameAnswersTheVolumeQueryAsOneVolume) {
  PackedStream s = Sample(4000, 100, "m");
  const auto bytes = prefill_fixture::BuildPackedStream(s);
  auto image = OpenImageFrame(StreamOf(bytes));

  backupmedia::VolumeInfoRequest query;
  query.code = backupmedia::kGetVolumeInfoCode;
  // The last byte of the 4000-byte image, the highest position that still belongs to the volume.
  query.position = 3999;
  image->IOCTL(query);
  EXPECT_FALSE(image->HasError());
  EXPECT_EQ(query.start, 0);
  EXPECT_EQ(query.length, 4000);
  EXPECT_EQ(query.index, 1u);

  // The first position after the image and the one just before it.
  for (int64_t position : {int64_t{4000}, int64_t{-1}}) {
    backupmedia::VolumeInfoRequest outside;
    outside.code = backupmedia::kGetVolumeInfoCode;
    outside.position = position;
    outside.index = 0xFFFFFFFFu;
    image->IOCTL(outside);
    // Taking the error also clears it, so the next request is not judged by the failure of this
    // one.
    EXPECT_EQ(image->TakeError().Code(), file_error::kEndOfFile);
    EXPECT_EQ(outside.length, 0);
  }

  // Other requests go down to the stream, which knows none.
  ioctl_request other{IoctlCode("GVCN")};
  image->IOCTL(other);
  EXPECT_EQ(image->TakeError().Code(), file_error::kNotSupported);
  // The frame still reads after its errors were taken.
  image->Rewind();
  EXPECT_EQ(ReadAll(*image), s.image);
}

}  // namespace
