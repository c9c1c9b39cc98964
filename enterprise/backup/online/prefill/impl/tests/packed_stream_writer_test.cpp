// The writing side of the packed stream, checked against the independent
// fixture writer: what the hash-signed stream and the journal stream produce
// must be byte for byte the stream the fixture builds from the same parts.
#include "enterprise/backup/online/prefill/impl/packed_stream_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/file/memory_file.h"
#include "enterprise/backup/online/prefill/impl/packed_online_stream_layout.h"
#include "fixtures/prefill_fixture.h"

namespace Backup::Online {
namespace {

namespace fx = prefill_fixture;

// The caller keeps a reference of its own, so the bytes can be read after the stream on top is
// gone. A small limit makes writes past it fail with kDiskFull, which is how the tests below
// provoke a full output.
std::shared_ptr<Common::MemoryFile> NewOutput(uint64_t limit = Common::kMemoryFileSizeLimit) {
  return std::shared_ptr<Common::MemoryFile>(Common::NewMemoryFile(limit));
}

// A null data pointer gives Size() zero bytes, so an empty file yields an empty vector with no
// arithmetic on null.
std::vector<uint8_t> Contents(Common::MemoryFile& file) {
  const uint64_t size = file.Size();
  const uint8_t* data = file.GetData();
  return data ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>(size);
}

// An image written in pieces with ranges skipped by forward moves, the
// satellite written into a journal stream, then the satellite flushed.
struct Written {
  // All that the output holds after the flush, also when the flush failed.
  std::vector<uint8_t> stream;
  // What the satellite reported after its flush; the caller has to look at it before comparing the
  // stream.
  Common::Error error;
};

// Walks the image in pages of 4096 bytes, the last one possibly shorter: 12388 bytes make three
// full pages and one of 100. Pages past the end of hole_pages are written, so an empty vector
// means no holes.
Written WritePacked(const std::vector<uint8_t>& image, const std::vector<bool>& hole_pages,
                    const std::vector<uint8_t>& journal, std::shared_ptr<Common::MemoryFile> output = NewOutput()) {
  auto hashed = CreateHashSignedStream(output);
  constexpr uint64_t kPage = 4096;
  for (uint64_t at = 0; at < image.size(); at += kPage) {
    const uint64_t n = std::min<uint64_t>(kPage, image.size() - at);
    const size_t page = static_cast<size_t>(at / kPage);
    if (page < hole_pages.size() && hole_pages[page]) {
      hashed->SeekRel(static_cast<int64_t>(n));
      // The size is exactly the place the move has just reached: for page 1, SeekRel(4096) arrives
      // at 8192 and the cut is at 8192. A size on either side of the position is refused.
      hashed->Truncate(at + n);
    } else {
      hashed->o_file::Write(image.data() + at, n);
    }
  }
  std::unique_ptr<rio_file> journal_file(Common::NewMemoryFile());
  // The empty braces are the metadata, which gives a metadata size of 0 in the trailer. The image
  // must be complete by now, because the journal goes behind it.
  JournalStream satellite(std::move(journal_file), hashed, {});
  satellite.o_file::Write(journal.data(), journal.size());
  // The journal's bytes wait in their own file until this flush carries them into the hashed
  // stream, so a full output shows up here and not at the write above.
  satellite.Flush();
  Written written;
  written.error = satellite.TakeError();
  hashed.reset();
  written.stream = Contents(*output);
  return written;
}

TEST(PackedStreamWriterTest, StreamEqualsTheFixtureStreamWithHolesDigestedAsZeros) {
  struct Case {
    const char* what;
    size_t image_size;
    std::vector<bool> holes;
    size_t journal_size;
  };
  // The first image ends in a short page. The second has two holes followed by data and a hole at
  // its end, so zeros are needed both before a later write and before the journal. The last leaves
  // only what follows an empty image and journal.
  const Case cases[] = {
      {"no holes", 3 * 4096 + 100, {}, 5000},
      {"holes inside and at the end", 5 * 4096, {false, true, true, false, true}, 777},
      {"the whole image a hole", 2 * 4096, {true, true}, 10},
      {"empty image and journal", 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> image = fx::PatternBytes(c.image_size, 7);
    for (size_t page = 0; page < c.holes.size(); ++page) {
      if (!c.holes[page]) continue;
      // Clamped to the image, so that a hole on a short last page is not filled past its end. Page
      // 4 of the second case covers 16384 to 20480.
      const size_t end = std::min(image.size(), (page + 1) * 4096);
      std::fill(image.begin() + static_cast<std::ptrdiff_t>(page * 4096), image.begin() + static_cast<std::ptrdiff_t>(end), 0);
    }
    fx::PackedStream expected;
    expected.image = image;
    expected.journal = fx::PatternBytes(c.journal_size, 8);
    // The image passed here already has zeros in its holes, but those pages are skipped and not
    // written, so the zeros in the result come from the stream itself.
    const Written written = WritePacked(image, c.holes, expected.journal);
    ASSERT_FALSE(written.error.Failed()) << Common::ErrorToText(written.error);
    EXPECT_EQ(written.stream, fx::BuildPackedStream(expected));
    // The digest is the SHA-512 of everything before it.
    ASSERT_GE(written.stream.size(), 64u);
    // The size check above keeps this subtraction from wrapping.
    const size_t body = written.stream.size() - 64;
    EXPECT_EQ(std::vector<uint8_t>(written.stream.begin() + static_cast<std::ptrdiff_t>(body), written.stream.end()),
              fx::Sha512(written.stream.data(), body));
  }
}

// The image goes in as 2097152, 100 and 1048493 bytes, so a small piece stands between two large
// ones and the digest has to take them in that order.
TEST(PackedStreamWriterTest, LargeWritesAreDigestedAlike) {
  // Pieces above and below the size digested beside the inner write.
  fx::PackedStream expected;
  expected.image = fx::PatternBytes(3 * 1024 * 1024 + 17, 11);
  expected.journal = fx::PatternBytes(600000, 12);
  auto output = NewOutput();
  auto hashed = CreateHashSignedStream(output);
  hashed->o_file::Write(expected.image.data(), 2 * 1024 * 1024);
  hashed->o_file::Write(expected.image.data() + 2 * 1024 * 1024, 100);
  hashed->o_file::Write(expected.image.data() + 2 * 1024 * 1024 + 100, expected.image.size() - 2 * 1024 * 1024 - 100);
  std::unique_ptr<rio_file> journal_file(Common::NewMemoryFile());
  JournalStream satellite(std::move(journal_file), hashed, {});
  satellite.o_file::Write(expected.journal.data(), expected.journal.size());
  satellite.Flush();
  ASSERT_FALSE(satellite.TakeError().Failed());
  hashed.reset();
  EXPECT_TRUE(Contents(*output) == fx::BuildPackedStream(expected));
}

TEST(PackedStreamWriterTest, AShortLargeWriteFailsTheStream) {
  auto output = NewOutput(1024 * 1024);
  auto hashed = CreateHashSignedStream(output);
  const std::vector<uint8_t> bytes = fx::PatternBytes(2 * 1024 * 1024, 1);
  uint64_t count = 0;
  // This form of Write also hands back the count. Half of the 2 MiB fits, so the count is 1048576
  // and the stream must carry the error as well.
  hashed->Write(bytes.data(), bytes.size(), count);
  EXPECT_EQ(count, 1024u * 1024);
  EXPECT_EQ(hashed->TakeError().Code(), file_error::kDiskFull);
}

TEST(PackedStreamWriterTest, TheReaderFindsTheJournalAndEmptyMetadata) {
  const std::vector<uint8_t> journal = fx::PatternBytes(1234, 3);
  const Written written = WritePacked(fx::PatternBytes(9000, 2), {}, journal);
  ASSERT_FALSE(written.error.Failed());
  std::unique_ptr<Common::MemoryFile> stream(Common::NewMemoryFile());
  // The write leaves the position at the end, so the lookups below have to find their places by
  // themselves.
  stream->o_file::Write(written.stream.data(), written.stream.size());
  EXPECT_EQ(PrefillLayout::GetTrailerValue(stream.get(), kJournalSizeKey), 1234);
  EXPECT_EQ(PrefillLayout::GetTrailerValue(stream.get(), kOnlineMetaSizeKey), 0);
  EXPECT_EQ(PrefillLayout::TailAfterImage(stream.get()), static_cast<int64_t>(written.stream.size()) - 9000);
}

TEST(PackedStreamWriterTest, BackwardMovesAndOtherTruncatesAreRefused) {
  auto output = NewOutput();
  auto hashed = CreateHashSignedStream(output);
  const std::vector<uint8_t> bytes = fx::PatternBytes(100, 1);
  hashed->o_file::Write(bytes.data(), bytes.size());
  // A move by 0 only asks for the position and is no backward move.
  EXPECT_EQ(hashed->SeekRel(0), 100u);
  EXPECT_FALSE(hashed->HasError());

  struct Move {
    const char* what;
    void (*run)(HashSignedStream&);
  };
  // With 100 bytes written, the moves aim at 99, 50, 0 and 90, and the truncates at 10 and 200.
  const Move moves[] = {
      {"SeekRel back", [](HashSignedStream& s) { s.SeekRel(-1); }},
      {"Seek back", [](HashSignedStream& s) { s.Seek(50); }},
      {"Rewind", [](HashSignedStream& s) { s.Rewind(); }},
      {"SeekEnd back", [](HashSignedStream& s) { s.SeekEnd(-10); }},
      {"Truncate below", [](HashSignedStream& s) { s.Truncate(10); }},
      {"Truncate beyond", [](HashSignedStream& s) { s.Truncate(200); }},
  };
  for (const Move& move : moves) {
    SCOPED_TRACE(move.what);
    auto fresh_output = NewOutput();
    // Each move gets its own stream, so an error left by one cannot pass for the refusal of the
    // next.
    auto fresh = CreateHashSignedStream(fresh_output);
    fresh->o_file::Write(bytes.data(), bytes.size());
    move.run(*fresh);
    EXPECT_EQ(fresh->TakeError().Code(), file_error::kNotSupported);
    EXPECT_EQ(fresh_output->Size(), 100u);
  }
}

TEST(PackedStreamWriterTest, TheEndAfterAForwardMoveLiesAfterItsZeros) {
  auto output = NewOutput();
  auto hashed = CreateHashSignedStream(output);
  const std::vector<uint8_t> head = fx::PatternBytes(100, 1), tail = fx::PatternBytes(20, 2);
  hashed->o_file::Write(head.data(), head.size());
  EXPECT_EQ(hashed->SeekRel(50), 150u);
  // The end counts the skipped range although no data has followed it yet.
  EXPECT_EQ(hashed->SeekEnd(0), 150u);
  hashed->o_file::Write(tail.data(), tail.size());
  // No satellite takes part here, so there is no trailer: the flush leaves 170 bytes of body and
  // 64 of digest, 234 in all.
  hashed->Flush();
  ASSERT_FALSE(hashed->HasError()) << Common::ErrorToText(hashed->PeekError());
  std::vector<uint8_t> expected = head;
  expected.resize(150, 0);
  expected.insert(expected.end(), tail.begin(), tail.end());
  const std::vector<uint8_t> digest = fx::Sha512(expected.data(), expected.size());
  expected.insert(expected.end(), digest.begin(), digest.end());
  EXPECT_EQ(Contents(*output), expected);

  // An inner file holding bytes the digest never saw: its end is refused.
  auto filled = NewOutput();
  filled->o_file::Write(head.data(), head.size());
  // The new stream starts at 0 while the file already ends at 100, so going to the end would step
  // over bytes missing from the digest.
  filled->Seek(0);
  auto over = CreateHashSignedStream(filled);
  over->SeekEnd(0);
  EXPECT_EQ(over->TakeError().Code(), file_error::kNotSupported);
}

TEST(PackedStreamWriterTest, AFullOutputFailsTheSatelliteFlush) {
  // Room for the image and part of the journal only.
  const Written written = WritePacked(fx::PatternBytes(4000, 1), {}, fx::PatternBytes(3000, 2), NewOutput(5000));
  // The image leaves 1000 bytes of room for a journal of 3000.
  EXPECT_EQ(written.error.Code(), file_error::kDiskFull);
}

TEST(PackedStreamWriterTest, JournalCopiedInFileOrderAndItsPositionKept) {
  auto output = NewOutput();
  auto hashed = CreateHashSignedStream(output);
  std::unique_ptr<rio_file> journal_file(Common::NewMemoryFile());
  JournalStream satellite(std::move(journal_file), hashed, {'m', 'e', 't', 'a'});
  // The journal may be written out of order, unlike the hashed stream, since it is copied only at
  // the flush.
  satellite.Seek(4);
  satellite.o_file::Write("efgh", 4);
  satellite.Seek(0);
  satellite.o_file::Write("abcd", 4);
  satellite.Flush();
  ASSERT_FALSE(satellite.TakeError().Failed());
  // The last write ended at 4. The flush reads all 8 bytes of the journal, so it has to put the
  // position back.
  EXPECT_EQ(satellite.SeekRel(0), 4u);
  fx::PackedStream expected;
  expected.journal = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  expected.metadata = {'m', 'e', 't', 'a'};
  hashed.reset();
  EXPECT_EQ(Contents(*output), fx::BuildPackedStream(expected));
}

}  // namespace
}  // namespace Backup::Online
