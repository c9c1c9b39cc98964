/*
 * Tests the copy of a backup entry to its target, the comparison that comes before a resumed copy,
 * and the check that finds an entry already stored. A scripted source and target cut reads and
 * writes short or fail at chosen bytes, and a recorder keeps messages and progress for the checks.
 * The comparison and the copy are joined by file positions: the first leaves both files just past
 * the bytes they share, and the second goes on from there. The larger cases place single changed
 * bytes around the first and last MiB, which are compared even when a record vouches for the file.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/text.h"
#include "core/file/memory_file.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/file_wrappers.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/memory_dir.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/upload_file.h"

namespace {

using namespace Backup::Online;

// The values repeat every 251 bytes, a length with no common factor with the 16-byte buffer or a
// MiB. A buffer left out, written twice or put in the wrong place therefore changes the result.
std::string Pattern(size_t size, int seed = 0) {
  std::string bytes(size, 0);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed) % 251);
  return bytes;
}

// A source that hands out at most chunk bytes a read and fails once it
// reaches fail_at (delivering the bytes before it in that read).
class ScriptedSource : public ri_file {
 public:
  explicit ScriptedSource(std::string bytes) : bytes_(std::move(bytes)) {}

  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    // After a failure every later read delivers nothing and keeps the first error.
    if (HasError()) return;
    uint64_t end = std::min<uint64_t>(bytes_.size(), position_ + std::min(length, chunk));
    // Reaching fail_at is enough, so the error comes together with the last good bytes. With
    // fail_at 40 and 16-byte reads, the third read would end at 48; it is cut to 40, hands out 8
    // bytes and stores the error.
    const bool fails = fail_code != 0 && end >= fail_at;
    if (fails) end = std::max(position_, std::min(end, fail_at));
    std::copy(bytes_.begin() + position_, bytes_.begin() + end, static_cast<char*>(buffer));
    count = end - position_;
    position_ = end;
    if (fails) StoreError(file_error::Make(LOCATION_HERE, fail_code));
  }
  uint64_t Seek(uint64_t position) override { return position_ = position; }
  // Called with 0, this tells the position without moving it; the tests use it so.
  uint64_t SeekRel(int64_t delta) override { return position_ += delta; }
  uint64_t SeekEnd(int64_t delta) override { return position_ = bytes_.size() + delta; }

  uint64_t chunk = ~uint64_t{0};
  // Has effect only with a nonzero fail_code, so the default 0 does not make every source fail.
  uint64_t fail_at = 0;
  int32_t fail_code = 0;

 private:
  std::string bytes_;
  uint64_t position_ = 0;
};

// A target that takes accept_limit bytes in all (later writes come back
// short), fails with fail_code once fail_after bytes are in, and can fail
// its Flush.
class ScriptedTarget : public ro_file {
 public:
  using o_file::Write;
  void Write(const void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError()) return;
    // The inner min keeps the subtraction from wrapping once the limit is reached. With
    // accept_limit 20 and 16 bytes in, a write of 16 takes 4 and stores no error: the caller has
    // to notice the short count itself.
    uint64_t take = std::min<uint64_t>(length, accept_limit - std::min<uint64_t>(accept_limit, data.size()));
    // Unlike the source, the target fails only when a write would go past its mark. With
    // fail_after 20, the first 16 bytes pass, and the second write takes 4 more and fails.
    const bool fails = fail_code != 0 && data.size() + take > fail_after;
    if (fails) take = fail_after - std::min<uint64_t>(fail_after, data.size());
    data.append(static_cast<const char*>(buffer), take);
    count = take;
    if (fails) StoreError(file_error::Make(LOCATION_HERE, fail_code));
  }
  void Flush() override {
    if (HasError()) return;
    // Counted only while no error is stored, so a flush after a failed write does not show here.
    ++flushes;
    if (flush_code != 0) StoreError(file_error::Make(LOCATION_HERE, flush_code));
  }
  // Write appends to data whatever the position, so truncating and seeking change nothing.
  void Truncate(uint64_t /*size*/) override {}
  uint64_t Seek(uint64_t position) override { return position; }
  uint64_t SeekRel(int64_t /*delta*/) override { return data.size(); }
  uint64_t SeekEnd(int64_t /*delta*/) override { return data.size(); }

  std::string data;
  uint64_t accept_limit = ~uint64_t{0};
  uint64_t fail_after = 0;
  int32_t fail_code = 0;
  int32_t flush_code = 0;
  int flushes = 0;
};

// Warnings land in the same list as messages, marked with W:, so a count of messages also catches
// an unexpected warning.
struct Recorder : Interaction {
  void Message(const std::u16string& text) override { messages.push_back(Common::WideToUtf8String(text)); }
  void Message(const std::string& text) override { messages.push_back(text); }
  void Warning(const std::u16string& text) override { messages.push_back("W:" + Common::WideToUtf8String(text)); }
  void Warning(const std::string& text) override { messages.push_back("W:" + text); }
  void Progress(const std::u16string& /*name*/, int64_t done, int64_t total) override {
    progress.emplace_back(done, total);
  }
  std::vector<std::string> messages;
  std::vector<std::pair<int64_t, int64_t>> progress;
};

using Done = std::pair<int64_t, int64_t>;

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The messages of a copy that went through: opening, closing and totals.
void ExpectCopyMessages(const Recorder& recorder, uint64_t total) {
  // A wrong count ends this helper before the indexing below; the calling test still goes on.
  ASSERT_EQ(recorder.messages.size(), 4u);
  EXPECT_TRUE(StartsWith(recorder.messages[0], "Uploading file entry.bxa [")) << recorder.messages[0];
  EXPECT_EQ(recorder.messages[1], "");
  EXPECT_EQ(recorder.messages[2], "File entry.bxa uploaded successfuly.");
  EXPECT_TRUE(StartsWith(recorder.messages[3], "Transmitted " + std::to_string(total) + " bytes ["))
      << recorder.messages[3];
}

// Small enough that short patterns take many rounds of the copy loop: 1000 bytes need 63.
constexpr uint64_t kBuffer = 16;

TEST(UploadFile, CopiesWhateverTheReadsDeliver) {
  struct Case {
    const char* what;
    size_t size;
    uint64_t chunk;
  };
  // Sizes sit at and just past a buffer's edge, where a loop is easily off by one. In the last
  // case a read gives at most 5 bytes of the 16 asked for, so 100 bytes take 20 reads.
  const Case cases[] = {
      {"empty source", 0, ~uint64_t{0}},
      {"exactly one buffer", kBuffer, ~uint64_t{0}},
      {"one byte past a buffer", kBuffer + 1, ~uint64_t{0}},
      {"many buffers", 40 * kBuffer + 3, ~uint64_t{0}},
      {"short reads", 100, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = Pattern(c.size);
    ScriptedSource source(bytes);
    source.chunk = c.chunk;
    ScriptedTarget target;
    Recorder recorder;
    EXPECT_EQ(UploadFile(source, target, u"entry.bxa", recorder, kBuffer), static_cast<int64_t>(c.size));
    EXPECT_EQ(target.data, bytes);
    // Exactly one flush is expected, for an empty source too.
    EXPECT_EQ(target.flushes, 1);
    ExpectCopyMessages(recorder, c.size);
    if (c.size > 0) {
      ASSERT_FALSE(recorder.progress.empty());
      EXPECT_EQ(recorder.progress.back(), (Done{int64_t(c.size), int64_t(c.size)}));
    } else {
      EXPECT_TRUE(recorder.progress.empty());
    }
  }
}

TEST(UploadFile, ThrowsTheFirstFailureOfEitherSide) {
  struct Case {
    const char* what;
    uint64_t source_fail_at;
    // A code of 0 means that this side does not fail, and its byte mark is then ignored.
    int32_t source_code;
    uint64_t target_fail_after;
    int32_t target_code;
    uint64_t accept_limit;
    int32_t flush_code;
    int32_t thrown;
    size_t written;  // bytes that reached the target
  };
  const uint64_t kNoLimit = ~uint64_t{0};
  // In the last case one round fails on both sides: the read hands out 10 bytes with its error,
  // the target takes 5 of them and fails as well. The 5 bytes show that what was read before the
  // error is still written, and the source's code is the one thrown.
  const Case cases[] = {
      {"source fails at once", 0, file_error::kCorrupted, 0, 0, kNoLimit, 0, file_error::kCorrupted, 0},
      {"source fails inside a read", 40, file_error::kCorrupted, 0, 0, kNoLimit, 0, file_error::kCorrupted, 40},
      {"source fails at a buffer edge", 48, file_error::kRead, 0, 0, kNoLimit, 0, file_error::kRead, 48},
      {"target fails midway", 0, 0, 20, 0x2030003, kNoLimit, 0, 0x2030003, 20},
      {"target comes back short", 0, 0, 0, 0, 20, 0, file_error::kDiskFull, 20},
      {"flush fails", 0, 0, 0, 0, kNoLimit, 0x2030005, 0x2030005, 1000},
      {"both fail: the reader's error goes first", 10, file_error::kCorrupted, 5, 0x2030003, kNoLimit, 0,
       file_error::kCorrupted, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedSource source(Pattern(1000));
    source.fail_at = c.source_fail_at;
    source.fail_code = c.source_code;
    ScriptedTarget target;
    target.fail_after = c.target_fail_after;
    target.fail_code = c.target_code;
    target.accept_limit = c.accept_limit;
    target.flush_code = c.flush_code;
    Recorder recorder;
    try {
      UploadFile(source, target, u"entry.bxa", recorder, kBuffer);
      // Not fatal, so the checks below still show what reached the target.
      ADD_FAILURE() << "no error thrown";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), c.thrown);
    }
    // What was written before the failure must be an exact prefix of the source.
    EXPECT_EQ(target.data, Pattern(1000).substr(0, c.written));
    EXPECT_EQ(recorder.messages.size(), 1u) << "no closing messages after a failure";
  }
}

class ValidateTargetFileTest : public ::testing::Test {
 protected:
  struct Outcome {
    // Stays 0 when nothing was thrown.
    int32_t thrown = 0;
    uint64_t source_position = 0;
    uint64_t target_position = 0;
    std::vector<std::string> messages;
  };

  static Outcome Run(const std::string& source_bytes, const std::string& target_bytes, uint64_t known = 0) {
    ScriptedSource source(source_bytes);
    std::unique_ptr<Common::MemoryFile> target(Common::NewMemoryFile());
    target->Write(target_bytes.data(), target_bytes.size());
    // The write left the position at the end; the comparison is to start with both files at their
    // beginning.
    target->Seek(0);
    Recorder recorder;
    Outcome outcome;
    try {
      ValidateTargetFile(source, *target, u"tmp/entry.bxa", recorder, known);
    } catch (const Common::Error& error) {
      outcome.thrown = error.Code();
    }
    // Read after a throw as well, though the tests compare positions only for runs that passed.
    outcome.source_position = source.SeekRel(0);
    outcome.target_position = target->SeekRel(0);
    outcome.messages = recorder.messages;
    return outcome;
  }
};

// Without a record every byte is compared; a record of this machine that
// vouches for the start spares reading it back but for the first MiB, and
// the last MiB where it vouches for the bytes before it.
TEST_F(ValidateTargetFileTest, ResumesOnlyTheSourcesBytes) {
  const size_t kMiB = 0x100000;
  const std::string big = Pattern(6 * kMiB);
  std::string early_difference = big.substr(0, 5 * kMiB);
  early_difference[4 * kMiB - 1] ^= 1;  // just before the compared window
  std::string late_difference = big.substr(0, 5 * kMiB);
  late_difference[4 * kMiB] ^= 1;  // first byte of the window
  std::string head_difference = big.substr(0, 5 * kMiB);
  head_difference[kMiB - 1] ^= 1;  // last byte of the first window
  std::string small_difference = big.substr(0, 300);
  small_difference[0] ^= 1;
  std::string middle_difference = big.substr(0, 5 * kMiB);
  // Lies in the third MiB: outside the first and last MiB of the 5 MiB target and past a 2 MiB
  // record. Only a comparison of everything the record does not cover finds it.
  middle_difference[2 * kMiB + 12345] ^= 1;

  struct Case {
    const char* what;
    // Points at the one 6 MiB pattern, which outlives the table, instead of copying it into each
    // case.
    const std::string* source;
    std::string target;
    int32_t thrown;
    uint64_t position;
    std::string message;
    uint64_t known = 0;  // what a record vouches for
  };
  // The 5 MiB targets have their last window at 4 to 5 MiB. The change at 4 MiB - 1 is therefore
  // found without a record, but passes when a record covers all 5 MiB. A record of 6 MiB claims
  // more than the target has, and the middle change must still be found.
  const Case cases[] = {
      {"empty target starts at 0", &big, "", 0, 0,
       "Target file tmp/entry.bxa is not existed or empty, will be started from beggining ["},
      {"small target compared whole", &big, big.substr(0, 300), 0, 300,
       "Existed target file tmp/entry.bxa validated, will be appended from offset 300 ["},
      {"small target differs at its start", &big, small_difference, file_error::kAlreadyExists, 0,
       "Target file tmp/entry.bxa existed, but inconsistent ["},
      {"large target whole", &big, big.substr(0, 5 * kMiB), 0, 5 * kMiB,
       "Existed target file tmp/entry.bxa validated, will be appended from offset 5242880 ["},
      {"large target differs only in its middle", &big, middle_difference, file_error::kAlreadyExists, 0,
       "Target file tmp/entry.bxa existed, but inconsistent ["},
      {"large target differs just before its last MiB", &big, early_difference, file_error::kAlreadyExists, 0,
       "Target file tmp/entry.bxa existed, but inconsistent ["},
      {"a record vouches for all but the last MiB", &big, early_difference, 0, 5 * kMiB,
       "Existed target file tmp/entry.bxa validated, will be appended from offset 5242880 [", 5 * kMiB},
      {"a record vouches for the first 2 MiB only", &big, middle_difference, file_error::kAlreadyExists, 0,
       "Target file tmp/entry.bxa existed, but inconsistent [", 2 * kMiB},
      // The service lost confirmed bytes, or the file is another one now.
      {"a record vouches for more than the file holds", &big, middle_difference, file_error::kAlreadyExists, 0,
       "Target file tmp/entry.bxa existed, but inconsistent [", 6 * kMiB},
      {"large target differs in its first MiB", &big, head_difference, file_error::kAlreadyExists, 0,
       "Target file tmp/entry.bxa existed, but inconsistent ["},
      {"large target differs in its last MiB", &big, late_difference, file_error::kAlreadyExists, 0,
       "Target file tmp/entry.bxa existed, but inconsistent ["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = Run(*c.source, c.target, c.known);
    EXPECT_EQ(outcome.thrown, c.thrown);
    // Both positions matter only after success, since the copy starts from them.
    if (c.thrown == 0) {
      EXPECT_EQ(outcome.source_position, c.position);
      EXPECT_EQ(outcome.target_position, c.position);
    }
    ASSERT_EQ(outcome.messages.size(), 1u);
    EXPECT_TRUE(StartsWith(outcome.messages[0], c.message)) << outcome.messages[0];
  }
}

// A target longer than the source is not the source's (no read past the
// source's end makes it a read failure instead).
TEST_F(ValidateTargetFileTest, SourceShorterThanTargetFails) {
  const std::string bytes = Pattern(300);
  // The 100 source bytes are a true prefix of the target, so only the length can give the mismatch
  // away.
  const Outcome outcome = Run(bytes.substr(0, 100), bytes);
  EXPECT_EQ(outcome.thrown, file_error::kAlreadyExists);
  ASSERT_EQ(outcome.messages.size(), 1u);
  EXPECT_TRUE(StartsWith(outcome.messages[0], "Target file tmp/entry.bxa existed, but inconsistent ["))
      << outcome.messages[0];
}

TEST(UploadFile, ResumedTargetGetsOnlyTheRest) {
  const std::string bytes = Pattern(100);
  ScriptedSource source(bytes);
  std::unique_ptr<Common::MemoryFile> memory(Common::NewMemoryFile());
  memory->Write(bytes.data(), 40);
  memory->Seek(0);
  // Ownership moves into the wrappers below; this pointer stays usable for the final check as long
  // as target lives.
  Common::MemoryFile* remote = memory.get();
  Recorder recorder;
  // Leaves the source and the memory file at offset 40, where UploadFile takes over.
  ValidateTargetFile(source, *memory, u"tmp/entry.bxa", recorder);
  source.chunk = 7;

  std::unique_ptr<ro_file> target = NewTruncateEmulatingFile(NewSeekForwardEmulator(std::move(memory)));
  // Drops the comparison's own message, as the check below expects just the four of the copy.
  recorder.messages.clear();
  // The result counts the bytes sent now, 100 - 40, while progress runs over the whole entry.
  EXPECT_EQ(UploadFile(source, *target, u"entry.bxa", recorder, kBuffer), 60);
  EXPECT_FALSE(target->HasError());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(remote->GetData()), remote->Size()), bytes);
  ExpectCopyMessages(recorder, 60);
  ASSERT_FALSE(recorder.progress.empty());
  EXPECT_GT(recorder.progress.front().first, 40) << "progress counts the bytes already there";
  EXPECT_EQ(recorder.progress.back(), (Done{100, 100}));
}

// A target of the source's size counts only when its bytes are the source's
// (another backup's file of the same name and size does not).
TEST(IsAlreadyUploaded, OnlyATargetOfTheSourceSizeAndBytesCounts) {
  const size_t kMiB = 0x100000;
  const std::string bytes = Pattern(3 * kMiB);
  // Flips one bit and keeps the size, so that only a look at the bytes can tell the copy from the
  // original.
  const auto changed = [&](size_t at) {
    std::string other = bytes;
    other[at] ^= 1;
    return other;
  };
  std::unique_ptr<rio_dir> root = NewMemoryDir();
  const struct {
    const char16_t* name;
    std::string stored;
    bool counts;
    uint64_t known = 0;  // what a record vouches for
  } cases[] = {
      {u"whole", bytes, true},
      {u"part", bytes.substr(0, 2 * kMiB), false},
      {u"a middle byte differs", changed(kMiB + kMiB / 2), false},
      {u"a middle byte differs, a record vouches", changed(kMiB + kMiB / 2), true, 3 * kMiB},
      {u"first byte differs", changed(0), false},
      {u"last byte of the first MiB differs", changed(kMiB - 1), false},
      {u"first byte of the last MiB differs", changed(2 * kMiB), false},
      {u"last byte differs", changed(3 * kMiB - 1), false},
  };
  for (const auto& c : cases) {
    std::unique_ptr<rio_file> file(root->CreateIO(c.name, false, nullptr));
    ASSERT_TRUE(file);
    file->Write(c.stored.data(), c.stored.size());
    ASSERT_FALSE(file->HasError());
  }
  ScriptedSource source(bytes);
  // A place other than the start shows both that the comparison does not depend on it and that it
  // is put back.
  source.Seek(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(Common::WideToUtf8String(c.name));
    EXPECT_EQ(IsAlreadyUploaded(source, *root, c.name, c.known), c.counts);
    EXPECT_EQ(source.SeekRel(0), 3u) << "the source keeps its place";
  }
  // A name that is not there gives a plain false, not an error.
  EXPECT_FALSE(IsAlreadyUploaded(source, *root, u"missing"));
}

TEST(ReportAlreadyUploaded, PrintsAFullLineAndAnEmptyOne) {
  std::ostringstream out;
  auto display = NewOutputToDisplay(out);
  ReportAlreadyUploaded(u"tmp/entry.bxa", 1234, *display);
  const std::string text = out.str();
  EXPECT_TRUE(StartsWith(text, "Target file tmp/entry.bxa already uploaded to the storage [")) << text;
  const std::string tail = "]\n0%....25%....50%....75%....100%\n\n";
  // Without this guard a shorter text would make the subtraction below wrap.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

}  // namespace
