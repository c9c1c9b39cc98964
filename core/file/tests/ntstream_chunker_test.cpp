/*
 * Builds backup streams record by record, sends them through ChunkNTBackupStream and compares what
 * reaches a collecting sink with the bytes expected. The input wrapper counts forward moves, the
 * sink can fail on a chosen buffer and the callback can cancel, so resuming, dropping and stopping
 * can each be seen from outside. The last two tests concern FileSecurityBlobs, which reads a
 * file's security parts, packs them into one block and applies them again. They work on real files
 * in a temporary folder.
 */
#include "core/file/ntstream_chunker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/file/memory_file.h"
#include "platform/tests/descriptor_cases.h"
#include "testing/support/temp_folder.h"

namespace {

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// One record: header, name (UTF-16), data.
std::string Record(uint32_t kind, const std::u16string& name, const std::string& data, int64_t size = INT64_MIN) {
  // The header takes 20 bytes: the kind at 0, the data size at 8 and the name's size at 16, with
  // bytes 4 to 7 left zero. A record of "abc" without a name is thus 23 bytes long.
  std::string out(20, '\0');
  // INT64_MIN means the true length of the data. Other values are written as given, so a test can
  // claim -5 or 1000 bytes for a record that holds three.
  const uint64_t data_size = size == INT64_MIN ? data.size() : static_cast<uint64_t>(size);
  // The name's size counts bytes, not characters: the ten characters of ":ads:$DATA" give 20.
  const uint32_t name_size = static_cast<uint32_t>(name.size() * 2);
  std::memcpy(&out[0], &kind, 4);
  std::memcpy(&out[8], &data_size, 8);
  std::memcpy(&out[16], &name_size, 4);
  out.append(reinterpret_cast<const char*>(name.data()), name_size);
  return out + data;
}

// The pattern repeats only every 251 bytes, which does not divide 65536. A buffer that is lost,
// doubled or moved by 64 KiB therefore changes the bytes compared.
std::string Bytes(size_t size, char seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 31 % 251);
  return s;
}

// The stream as a memory file that counts the forward moves.
class CountingStream : public ri_file {
 public:
  // Filling the file leaves its position at the end, so it must go back to 0 before the walk reads
  // from it.
  explicit CountingStream(const std::string& bytes) : file_(Common::NewMemoryFile()) {
    file_->Write(bytes.data(), bytes.size());
    file_->Seek(0);
  }
  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError()) return;
    file_->Read(buffer, length, count);
  }
  uint64_t Seek(uint64_t position) override { return file_->Seek(position); }
  uint64_t SeekRel(int64_t delta) override {
    // A move of zero only asks for the position and is not counted.
    if (delta) ++seeks;
    return file_->SeekRel(delta);
  }
  uint64_t SeekEnd(int64_t delta) override { return file_->SeekEnd(delta); }
  int seeks = 0;

 private:
  std::unique_ptr<Common::MemoryFile> file_;
};

// Joins the delivered buffers and notes their lengths, so a test can check both the content and
// how it was cut. The payload begins at the buffer's offset, not at its start.
class CollectingSink : public file_backup_stream {
 public:
  void Write(std::unique_ptr<raw_data> data) override {
    if (HasError()) return;
    sizes.push_back(data->length);
    bytes.append(reinterpret_cast<const char*>(data->data + data->offset), data->length);
    // The buffer is recorded before the failure is stored, so the refused one still appears in
    // sizes and bytes.
    if (fail_after && sizes.size() == fail_after) StoreError(file_error::Make(LOCATION_HERE, file_error::kWrite));
  }
  std::string bytes;
  std::vector<size_t> sizes;
  // Zero means that the sink does not fail by itself.
  size_t fail_after = 0;
};

class CancelAfter : public ChunkNTBackupStreamCallback {
 public:
  explicit CancelAfter(int calls) : left_(calls) {}
  // Answers true for the given number of calls and false from then on, which asks the walk to
  // cancel.
  bool AddProgress(uint64_t) override { return left_-- > 0; }

 private:
  int left_;
};

// The four records take 34, 150020, 140 and 70028 bytes. The second and the last are larger than
// 64 KiB, so each has to be split, and the last begins its data with an eight-byte offset.
std::string SampleStream() {
  return Record(2, u"", "security-bytes") + Record(1, u"", Bytes(150000, 'a')) +
         Record(4, u":ads:$DATA", Bytes(100, 'x')) + Record(9, u"", std::string(8, '\0') + Bytes(70000, 'q'));
}

TEST(ChunkNTBackupStream, EmptyAndCutStreams) {
  CollectingSink sink;
  CountingStream empty("");
  EXPECT_FALSE(ChunkNTBackupStream(&sink, empty, 0, nullptr, 0).Failed());
  // Seven bytes cannot hold a 20-byte header. The outer error says that reading failed, and its
  // reason says that the stream is damaged.
  CountingStream cut(std::string(7, '\1'));
  const Common::Error error = ChunkNTBackupStream(&sink, cut, 0, nullptr, 0);
  EXPECT_EQ(file_error::kRead, error.Code());
  EXPECT_EQ(file_error::kCorrupted, error.GetReason().Code());
  EXPECT_TRUE(sink.bytes.empty());
}

TEST(ChunkNTBackupStream, DeliversEveryByteInBuffersOfAtMost64KiB) {
  const std::string stream = SampleStream();
  CountingStream input(stream);
  CollectingSink sink;
  uint64_t reached = 0;
  ASSERT_FALSE(ChunkNTBackupStream(&sink, input, 0, nullptr, 0, &reached).Failed());
  EXPECT_EQ(stream, sink.bytes);
  EXPECT_EQ(stream.size(), reached);
  for (size_t size : sink.sizes) EXPECT_LE(size, 65536u);
}

TEST(ChunkNTBackupStream, ResumesExactlyAtThePositionWithOneForwardMove) {
  const std::string stream = SampleStream();
  // The first record ends at 34 and the second header at 54, so the position 100054 lies 100000
  // bytes into the data.
  const uint64_t resume = 20 + 14 + 20 + 100000;  // inside the data record
  CountingStream input(stream);
  CollectingSink sink;
  ASSERT_FALSE(ChunkNTBackupStream(&sink, input, 0, nullptr, resume).Failed());
  EXPECT_EQ(stream.substr(resume), sink.bytes);
  EXPECT_EQ(2, input.seeks);  // one per record before the resume position
}

TEST(ChunkNTBackupStream, FlagsDropRecordsWhole) {
  const std::string stream = SampleStream();
  struct Case {
    uint32_t flags;
    std::string expected;
  };
  // Kinds 1 and 9 count as data here, kinds 2 and 4 as other.
  const Case cases[] = {
      {kChunkDropOther, Record(1, u"", Bytes(150000, 'a')) + Record(9, u"", std::string(8, '\0') + Bytes(70000, 'q'))},
      {kChunkDropData, Record(2, u"", "security-bytes") + Record(4, u":ads:$DATA", Bytes(100, 'x'))},
      {kChunkDropData | kChunkDropOther, ""},
  };
  for (const Case& c : cases) {
    CountingStream input(stream);
    CollectingSink sink;
    // A resume position inside a dropped record must not derail the walk.
    ASSERT_FALSE(ChunkNTBackupStream(&sink, input, c.flags, nullptr, 25).Failed()) << c.flags;
    // Position 25 lies in the first record, which is 34 bytes long. Only when that record is kept,
    // with data alone dropped, do the first 25 expected bytes go missing. In the other cases the
    // kept records begin later and arrive whole.
    const size_t skip = c.flags == kChunkDropData ? 25 : 0;
    EXPECT_EQ(c.expected.substr(std::min(skip, c.expected.size())), sink.bytes) << c.flags;
  }
}

TEST(ChunkNTBackupStream, CancelAndConsumerFailuresStopTheWalk) {
  const std::string stream = SampleStream();
  {
    CountingStream input(stream);
    CollectingSink sink;
    // The first report lets the walk go on and the second stops it, by which time two buffers have
    // been delivered.
    CancelAfter callback(1);
    const Common::Error error = ChunkNTBackupStream(&sink, input, 0, &callback, 0);
    EXPECT_TRUE(error.FindCode(file_error::kCanceled).Failed());
    EXPECT_EQ(2u, sink.sizes.size());
  }
  {
    CountingStream input(stream);
    CollectingSink sink;
    sink.fail_after = 3;
    uint64_t reached = 0;
    const Common::Error error = ChunkNTBackupStream(&sink, input, 0, nullptr, 0, &reached);
    EXPECT_TRUE(error.FindCode(file_error::kWrite).Failed());
    // The third buffer was refused: a later pass starts where the second ended.
    EXPECT_EQ(sink.sizes[0] + sink.sizes[1], reached);
  }
}

TEST(ChunkNTBackupStream, LengthsFromTheStreamAreChecked) {
  const std::string cases[] = {
      Record(1, u"", "abc", -5),                              // negative size
      Record(9, u"", "abc"),                                  // sparse block without its offset
      Record(1, u"", "abc", 1000),                            // data cut short
      Record(2, u"", "") + std::string(20, '\xFF'),           // a name of 4 GiB that is not there
  };
  for (const std::string& stream : cases) {
    CountingStream input(stream);
    CollectingSink sink;
    // Dropping the other records sends the last stream through the skipping path before its broken
    // header is met. The stream's size in the message tells which case failed.
    EXPECT_EQ(file_error::kRead, ChunkNTBackupStream(&sink, input, kChunkDropOther, nullptr, 0).Code()) << stream.size();
  }
}

TEST(FileSecurityBlobs, ReadSerialisedAndReadBack) {
  test_support::TempFolder folder("blob");
  const std::string path = folder / "f";
  std::ofstream(path) << "x";
  FileSecurityBlobs blobs;
  EXPECT_TRUE(blobs.Get(Wide(path).c_str()));
  EXPECT_GT(blobs.entries[0].length, 0u);  // DACL
  EXPECT_GT(blobs.entries[1].length, 0u);  // group
  EXPECT_GT(blobs.entries[2].length, 0u);  // owner
  EXPECT_EQ(0u, blobs.entries[3].length);  // no SACL here
  uint32_t size = 0;
  std::unique_ptr<uint8_t[]> blob(blobs.Serialise(size));
  ASSERT_TRUE(blob);
  // Four lengths of 4 bytes each make up the 16, and an empty part adds nothing beyond its length.
  // With no SACL, the last four bytes are therefore its zero length, which is read below.
  EXPECT_EQ(16 + blobs.entries[0].length + blobs.entries[1].length + blobs.entries[2].length, size);
  // Starts at 1 so that the zero expected below must come from the blob.
  uint32_t fourth = 1;
  std::memcpy(&fourth, blob.get() + size - 4, 4);
  EXPECT_EQ(0u, fourth);

  FileSecurityBlobs back;
  ASSERT_TRUE(back.Deserialise(blob.get(), size));
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(blobs.entries[i].length, back.entries[i].length);
    if (back.entries[i].length) {
      EXPECT_EQ(0, std::memcmp(blobs.entries[i].bytes.get(), back.entries[i].bytes.get(), back.entries[i].length));
    }
  }
  EXPECT_TRUE(back.Set(Wide(path).c_str()));
  // A length running past the blob is refused.
  blob[0] = 0xFF;
  EXPECT_FALSE(back.Deserialise(blob.get(), size));
  // The earlier successful call had filled this entry, so a refused blob also clears what the
  // object held before.
  EXPECT_EQ(0u, back.entries[0].length);
}

// A stored DACL blob is applied only when its descriptor lies whole inside
// the blob; one naming parts outside it leaves the file as it was.
// A blob whose descriptor names parts outside it is damaged: it is refused
// as it comes in, and nothing of it reaches the file.
TEST(FileSecurityBlobs, DescriptorWithPartsOutsideItsBlobIsRefused) {
  test_support::TempFolder folder("blob");
  const std::string path = folder / "f";
  std::ofstream(path) << "x";
  // Wraps one descriptor as the DACL of a blob, loads and applies it, and returns the permission
  // bits the file ends up with.
  auto apply = [&](const std::string& descriptor, bool fits) {
    // Every run starts from 0600, so a result of 0644 shows that the descriptor was applied and
    // 0600 that the file was left alone.
    EXPECT_EQ(0, ::chmod(path.c_str(), 0600));
    std::string blob(4, '\0');
    const uint32_t length = static_cast<uint32_t>(descriptor.size());
    std::memcpy(&blob[0], &length, 4);
    blob += descriptor + std::string(12, '\0');  // no group, owner or SACL
    FileSecurityBlobs blobs;
    EXPECT_EQ(fits, blobs.Deserialise(reinterpret_cast<const uint8_t*>(blob.data()), blob.size()));
    // Set succeeds after a refused blob too, because no part is left to apply.
    EXPECT_TRUE(blobs.Set(Wide(path).c_str()));
    struct stat st {};
    EXPECT_EQ(0, ::stat(path.c_str(), &st));
    return st.st_mode & 07777;
  };
  EXPECT_EQ(0644u, apply(descriptor_cases::OwnForm().bytes, true));  // a file takes no x bits
  for (const auto& c : descriptor_cases::MalformedCases()) {
    SCOPED_TRACE(c.what);
    // Only the first c.size bytes are handed over, so the blob's length agrees with the size the
    // case declares.
    EXPECT_EQ(0600u, apply(c.bytes.substr(0, c.size), false));
  }
}

}  // namespace
