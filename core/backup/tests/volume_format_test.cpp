// Volume headers, footers and the volume naming rule.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/backup/archive_name_generator.h"
#include "core/backup/archive_struct_helper.h"
#include "core/backup/tests/volume_writer.h"
#include "platform/win/api.h"
#include "platform/win/system.h"

namespace backup_test {
namespace {

using backupmedia::VolumeEntry;
using backupmedia::VolumeHeader;

// Makes a new file for each call, so no read position or held error carries over from an earlier
// check.
std::unique_ptr<ri_file> FileOf(const Bytes& bytes) { return std::unique_ptr<ri_file>(MemoryFileOver(bytes)); }

Common::Error ReadHeader(const Bytes& bytes, VolumeHeader& header) {
  auto file = FileOf(bytes);
  return backupmedia::ReadVolumeHeader(*file, header);
}

// Here id and tag are what the volume's own header gave, and n is its number and so the count of
// rows expected. The old form is asked for with 0 for both id and tag.
Common::Error CheckLast(const Bytes& bytes, uint64_t id, uint32_t tag, uint32_t n, std::vector<VolumeEntry>& table) {
  auto file = FileOf(bytes);
  return backupmedia::CheckLastVolume(*file, id, tag, n, table);
}

// Narrows each character by a plain cast, which is enough for the ASCII names used here. A null
// pointer becomes visible text instead of a crash.
std::string Narrow(const char16_t* text) { return text ? std::string(text, text + std::char_traits<char16_t>::length(text)) : "(null)"; }

// ---------------------------------------------------------------------------
// Naming

TEST(ArchiveNameGenerator, InsertsTheNumberBeforeTheLastExtension) {
  // The number goes before the last dot, but only a dot behind the last slash or backslash counts:
  // "dir.x/arc" has no extension and gets its 3 at the end. 0 inserts nothing, -1 and -2 insert $1
  // and $2, and -3 gives the bare stem without the extension.
  struct Case {
    const char16_t* name;
    int64_t n;
    const char* expected;
  };
  const Case cases[] = {
      {u"arc.bxa", 0, "arc.bxa"},       {u"arc.bxa", 2, "arc2.bxa"},
      {u"arc.bxa", 12, "arc12.bxa"},    {u"backup", 2, "backup2"},
      {u"a.b.c", 2, "a.b2.c"},          {u"dir.x/arc", 3, "dir.x/arc3"},
      {u"dir.x\\arc", 3, "dir.x\\arc3"}, {u".bxa", 1, "1.bxa"},
      {u"arc.bxa", 4294967295, "arc4294967295.bxa"},
      {u"arc.bxa", -1, "arc$1.bxa"},    {u"arc.bxa", -2, "arc$2.bxa"},
      {u"arc.bxa", -3, "arc"},          {u"", 5, "5"},
  };
  for (const Case& c : cases) {
    backupmedia::ArchiveNameGenerator names;
    names.SetName(c.name);
    EXPECT_EQ(Narrow(names.GetName(c.n)), c.expected) << Narrow(c.name) << " " << c.n;
  }
}

TEST(ArchiveNameGenerator, ANewNumberReplacesTheOldOne) {
  backupmedia::ArchiveNameGenerator names;
  names.SetName(u"arc.bxa");
  // The long number comes first, so that digits left over from it would show in the shorter name
  // that follows.
  EXPECT_EQ(Narrow(names.GetName(123)), "arc123.bxa");
  EXPECT_EQ(Narrow(names.GetName(4)), "arc4.bxa");
  EXPECT_EQ(Narrow(names.GetName(0)), "arc.bxa");
}

TEST(ArchiveNameGenerator, StripNumber) {
  // Stripping removes the given digits from the end of the stem: 12 turns "arc12" into "arc",
  // while 2 leaves "arc1". It refuses 0, digits that do not match, and a stem that would become
  // empty.
  struct Case {
    const char16_t* name;
    uint32_t n;
    // With a folder, a separator right before the digits also counts as nothing left, so "d/7.bxa"
    // stays whole. Without one the same name becomes "d/.bxa".
    bool with_dir;
    bool stripped;
    const char* plain;   // GetName(0) afterwards
    const char* second;  // GetName(2) afterwards
  };
  const Case cases[] = {
      {u"arc12.bxa", 12, false, true, "arc.bxa", "arc2.bxa"},
      {u"arc12.bxa", 2, false, true, "arc1.bxa", "arc12.bxa"},
      {u"12.bxa", 12, false, false, "12.bxa", "122.bxa"},  // nothing would remain in front
      {u"arc12.bxa", 3, false, false, "arc12.bxa", "arc122.bxa"},
      {u"arc12.bxa", 0, false, false, "arc12.bxa", "arc122.bxa"},
      {u"arc7", 7, false, true, "arc", "arc2"},
      {u"d/7.bxa", 7, true, false, "d/7.bxa", "d/72.bxa"},  // a separator in front of the digits
      {u"d/7.bxa", 7, false, true, "d/.bxa", "d/2.bxa"},    // no folder to ask
      {u"x7.bxa", 7, true, true, "x.bxa", "x2.bxa"},
  };
  MemoryDir folder(MemoryNode::Root());
  for (const Case& c : cases) {
    backupmedia::ArchiveNameGenerator names;
    names.SetName(c.name);
    // Has to run before GetName. After a refusal the name keeps its digits, which is why 2 then
    // gives "arc122.bxa".
    EXPECT_EQ(names.StripNumber(c.n, c.with_dir ? &folder : nullptr), c.stripped) << Narrow(c.name) << " " << c.n;
    EXPECT_EQ(Narrow(names.GetName(0)), c.plain) << Narrow(c.name) << " " << c.n;
    EXPECT_EQ(Narrow(names.GetName(2)), c.second) << Narrow(c.name) << " " << c.n;
  }
}

TEST(ArchiveNameGenerator, ACopyDropsTheInsertedNumber) {
  backupmedia::ArchiveNameGenerator names;
  names.SetName(u"arc12.bxa");
  ASSERT_TRUE(names.StripNumber(12, nullptr));
  // Leaves 5 inserted in the original, so the copies below show whether they start from the
  // stripped name or from the last one built.
  names.GetName(5);
  backupmedia::ArchiveNameGenerator copy(names);
  EXPECT_EQ(Narrow(copy.GetName(0)), "arc.bxa");
  EXPECT_EQ(Narrow(copy.GetName(3)), "arc3.bxa");
  backupmedia::ArchiveNameGenerator assigned;
  assigned = names;
  EXPECT_EQ(Narrow(assigned.GetName(0)), "arc.bxa");
}

// ---------------------------------------------------------------------------
// Headers

uint32_t g_zero_draws = 0;
// Fills the buffer with zeros for as many calls as g_zero_draws says, then with 0x5A bytes, which
// makes a 4-byte tag 0x5A5A5A5A. The count is a global because the override takes a plain
// function.
BOOL ZeroThenRandom(void* buffer, size_t count) {
  if (g_zero_draws > 0) {
    --g_zero_draws;
    std::memset(buffer, 0, count);
    return TRUE;
  }
  std::memset(buffer, 0x5A, count);
  return TRUE;
}

TEST(VolumeHeader, BuildAndSealMatchTheFormat) {
  platform::ApiOverride random(platform::g_system.RtlGenRandom, &ZeroThenRandom);
  g_zero_draws = 2;  // a zero tag is drawn again
  VolumeHeader header;
  backupmedia::BuildVolumeHeader(header, 0x0102030405060708ull, 3, 0);
  backupmedia::SealVolumeHeader(header);
  // Both zero draws were used up, so the tag came from the third call.
  EXPECT_EQ(g_zero_draws, 0u);
  EXPECT_EQ(header.tag, 0x5A5A5A5Au);
  const Bytes expected = CurrentRecord(0x0102030405060708ull, 0x5A5A5A5A, 3, 32, 32);
  const auto bytes = header.Bytes();
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), expected);
  EXPECT_FALSE(backupmedia::CheckVolumeHeader(header).Failed());

  VolumeHeader wide = header;
  // The checksum must also come out the same, which shows that it is computed with the clamped
  // length and not with 40.
  wide.length = 40;  // sealing clamps the length
  backupmedia::SealVolumeHeader(wide);
  EXPECT_EQ(wide.length, 32);
  EXPECT_EQ(wide.checksum, header.checksum);
}

TEST(VolumeHeader, ReadForms) {
  // Rows that expect a failure leave the later fields at zero; the loop does not compare them.
  struct Case {
    const char* what;
    Bytes bytes;
    int32_t code;
    uint32_t kind, tag, number, data_offset;
    uint64_t id;
  };
  // Takes the bytes by value, so the shared samples stay unchanged from row to row.
  auto with = [](Bytes b, size_t at, uint8_t value) {
    b[at] = value;
    return b;
  };
  auto cut = [](Bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  const Bytes current = CurrentRecord(0xAB, 7, 2, 32, 32);
  // Its length is 28 and its stored data offset 0, so the reader has to report 28 as the offset.
  Bytes zero_offset = CurrentRecord(0xAB, 7, 2, 28, 0);
  // 24 bytes end before the checksum field: whatever follows is not read.
  const Bytes short24 = with(CurrentRecord(0xAB, 7, 2, 24, 0), 25, 0xEE);
  // The checksum covers exactly the stated length: a change at byte 29 breaks it, one at byte 31
  // does not.
  const Bytes len30 = CurrentRecord(0xAB, 7, 2, 30, 30);
  // The kind takes bytes 0 to 3 and the length bytes 4 and 5, so cuts at 3 and 5 fall inside those
  // fields. Lengths from 24 to 32 are accepted, with 23 and 33 as the nearest refusals. Old
  // records are 12 bytes long and carry no tag, so it reads as 0.
  const Case cases[] = {
      {"current", current, 0, 0xa2b924ce, 7, 2, 32, 0xAB},
      {"old", OldRecord(0x44686eb4, 0xCD, 4), 0, 0x44686eb4, 0, 4, 12, 0xCD},
      {"old last plain", OldRecord(0x8f5c36c6, 0xCD, 4), 0, 0x8f5c36c6, 0, 4, 12, 0xCD},
      {"length 24 carries no checksum", short24, 0, 0xa2b924ce, 7, 2, 24, 0xAB},
      {"length 30 checked over 30 bytes", cut(len30, 30), 0, 0xa2b924ce, 7, 2, 30, 0xAB},
      {"length 30 ignores bytes beyond", with(len30, 31, 0x99), 0, 0xa2b924ce, 7, 2, 30, 0xAB},
      {"length 30 covers its last byte", with(len30, 29, 0x99), file_error::kCorrupted},
      {"data offset 0 becomes the length", cut(zero_offset, 28), 0, 0xa2b924ce, 7, 2, 28, 0xAB},
      {"checksum mismatch", with(current, 10, 0x01), file_error::kCorrupted},
      {"length 23", with(current, 4, 23), file_error::kCorrupted},
      {"length 33", with(current, 4, 33), file_error::kCorrupted},
      {"unknown kind", with(current, 0, 0x00), file_error::kCorrupted},
      {"volume number 0", OldRecord(0x44686eb4, 0xCD, 0), file_error::kCorrupted},
      {"archive id 0", OldRecord(0x44686eb4, 0, 1), file_error::kCorrupted},
      {"truncated kind", cut(current, 3), file_error::kEndOfFile},
      {"truncated length", cut(current, 5), file_error::kEndOfFile},
      {"truncated record", cut(current, 31), file_error::kEndOfFile},
      {"truncated old", cut(OldRecord(0x44686eb4, 1, 1), 11), file_error::kEndOfFile},
      {"empty", Bytes{}, file_error::kEndOfFile},
  };
  for (const Case& c : cases) {
    VolumeHeader header;
    header.kind = 0xFEEDu;  // must stay untouched on failure
    const Common::Error error = ReadHeader(c.bytes, header);
    EXPECT_EQ(error.Code(), c.code) << c.what;
    if (c.code != 0) {
      // A failed read must not leave a half-filled header behind.
      EXPECT_EQ(header.kind, 0xFEEDu) << c.what;
      continue;
    }
    EXPECT_EQ(header.kind, c.kind) << c.what;
    EXPECT_EQ(header.tag, c.tag) << c.what;
    EXPECT_EQ(header.volume_number, c.number) << c.what;
    EXPECT_EQ(header.data_offset, c.data_offset) << c.what;
    EXPECT_EQ(header.archive_id, c.id) << c.what;
  }
}

// A volume whose header another process holds locked: the first read fails
// with 0x40017, the retry runs under a shared lock that is released after.
class LockedFile : public ri_file {
 public:
  LockedFile(Bytes bytes, int32_t lock_result) : bytes_(std::move(bytes)), lock_result_(lock_result) {}
  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    // Keeps to the sticky error rule: until the reader takes the lock error, further reads deliver
    // nothing.
    if (HasError()) return;
    // Just the first read without a lock fails. A second one succeeds even unlocked, which the
    // case without lock support depends on.
    if (!locked_ && reads_++ == 0) {
      StoreError(file_error::Make(LOCATION_HERE, file_error::kLock));
      return;
    }
    // Gives what is left when the request runs past the end, and 0 from the end on.
    count = std::min<uint64_t>(length, position_ < bytes_.size() ? bytes_.size() - position_ : 0);
    std::memcpy(buffer, bytes_.data() + position_, count);
    position_ += count;
  }
  void LockShared(uint64_t offset, uint64_t length, bool wait) override {
    // Logged before the outcome is decided, so refused attempts appear in the list as well.
    calls.push_back("LockShared " + std::to_string(offset) + " " + std::to_string(length) + (wait ? " wait" : ""));
    if (lock_result_ != 0) {
      StoreError(file_error::Make(LOCATION_HERE, lock_result_));
      return;
    }
    locked_ = true;
  }
  void Unlock(uint64_t offset, uint64_t length) override {
    calls.push_back("Unlock " + std::to_string(offset) + " " + std::to_string(length));
    StoreError(file_error::Make(LOCATION_HERE, file_error::kRead));  // dropped by the reader
  }
  uint64_t Seek(uint64_t position) override { return position_ = position; }
  // The cast wraps a negative delta, and adding it modulo 2 to the 64th still moves back: -4 from
  // 10 gives 6.
  uint64_t SeekRel(int64_t delta) override { return position_ += static_cast<uint64_t>(delta); }
  uint64_t SeekEnd(int64_t delta) override { return position_ = bytes_.size() + static_cast<uint64_t>(delta); }

  // Kept in order of arrival, so a test can check both the ranges and that the lock came before
  // the unlock.
  std::vector<std::string> calls;

 private:
  Bytes bytes_;
  int32_t lock_result_;
  bool locked_ = false;
  int reads_ = 0;
  uint64_t position_ = 0;
};

TEST(VolumeHeader, ALockedHeaderIsReadAgainUnderASharedLock) {
  const Bytes header = CurrentRecord(0xAB, 7, 1, 32, 32);
  {
    LockedFile file(header, 0);
    VolumeHeader out;
    EXPECT_FALSE(backupmedia::ReadVolumeHeader(file, out).Failed());
    EXPECT_EQ(out.tag, 7u);
    // The lock covers the 32 bytes of the largest header, waits for the other holder, and is
    // released over the same range. The error stored by Unlock does not spoil the result.
    EXPECT_EQ(file.calls, (std::vector<std::string>{"LockShared 0 32 wait", "Unlock 0 32"}));
  }
  {
    // Locking not supported: read again without it.
    LockedFile file(header, file_error::kNotSupported);
    VolumeHeader out;
    EXPECT_FALSE(backupmedia::ReadVolumeHeader(file, out).Failed());
    EXPECT_EQ(out.tag, 7u);
  }
  {
    // Any lock failure other than missing support ends the read, and its own code is what the
    // caller gets.
    LockedFile file(header, file_error::kNotReady);
    VolumeHeader out;
    EXPECT_EQ(backupmedia::ReadVolumeHeader(file, out).Code(), file_error::kNotReady);
  }
}

// ---------------------------------------------------------------------------
// Footers

TEST(VolumeFooter, OneVolumeArchiveHasOneRowAndTheReversedHeader) {
  ArchiveSpec spec;
  spec.sizes = {100};
  spec.block = 64;
  const Bytes data = Pattern(100);
  // The header is repeated backwards at the very end. Its kind 0xa2b924ce is stored low byte first
  // as CE 24 B9 A2, so the file closes with A2 B9 24 CE.
  const Bytes volume = WriteVolume(spec, data, 0);
  ASSERT_EQ(volume.size() % 64, 0u);
  // The file ends with the kind's bytes in reverse order.
  ASSERT_EQ((Bytes(volume.end() - 4, volume.end())), (Bytes{0xA2, 0xB9, 0x24, 0xCE}));

  VolumeHeader front;
  ASSERT_FALSE(ReadHeader(volume, front).Failed());
  EXPECT_EQ(front.volume_number, 1u);
  std::vector<VolumeEntry> table;
  ASSERT_FALSE(CheckLast(volume, spec.archive_id, front.tag, 1, table).Failed());
  // The row holds the 100 bytes of data alone, without header, footer or the padding to 64.
  EXPECT_EQ(table, (std::vector<VolumeEntry>{{front.tag, 100}}));
}

TEST(VolumeFooter, Forms) {
  // Three volumes holding 10, 20 and 30 bytes; the writer's index is 0-based, so 2 is the last and
  // carries number 3.
  ArchiveSpec current;
  current.sizes = {10, 20, 30};
  const Bytes data = Pattern(60);
  const Bytes last = WriteVolume(current, data, 2);
  const Bytes first = WriteVolume(current, data, 0);

  ArchiveSpec old = current;
  old.form = Form::kOld;
  const Bytes old_last = WriteVolume(old, data, 2);

  // A reversed header whose stored length is 40: read as 32.
  Bytes long_length = last;
  // In a reversed header byte k sits at size - 1 - k, so the low byte of the length, byte 4, is
  // found at size - 5.
  long_length[last.size() - 5] = 40;

  auto with = [](Bytes b, size_t at, uint8_t value) {
    b[at] = value;
    return b;
  };
  auto cut = [](Bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    uint64_t id;
    uint32_t tag, n;
    int32_t code;
  };
  const uint64_t id = current.archive_id;
  const uint32_t tag3 = current.Tag(2);
  // An id and tag of 0 select the old size table, whose rows take 8 bytes each. The count (size -
  // 16) / 8 + 1 is one row more than fits once 16 bytes are set aside. The short pieces at the end
  // stop inside the kind, right after it, and right after the length.
  const Case cases[] = {
      {"current", last, id, tag3, 3, 0},
      {"stored length above 32", long_length, id, tag3, 3, 0},
      {"size table", old_last, 0, 0, 3, 0},
      {"not the last volume", first, id, current.Tag(0), 1, file_error::kNotLastVolume},
      {"other archive id", last, id + 1, tag3, 3, file_error::kCorrupted},
      {"other tag", last, id, tag3 + 1, 3, file_error::kCorrupted},
      {"other volume number", last, id, tag3, 2, file_error::kCorrupted},
      {"reversed length below 24", with(last, last.size() - 5, 23), id, tag3, 3, file_error::kCorrupted},
      {"reversed header checksum", with(last, last.size() - 12, 0x77), id, tag3, 3, file_error::kCorrupted},
      {"size table over a million rows", old_last, 0, 0, 1000001, file_error::kCorrupted},
      {"size table reaching the old header", old_last, 0, 0, (static_cast<uint32_t>(old_last.size()) - 16) / 8 + 1,
       file_error::kCorrupted},
      {"size table larger than the file", old_last, 0, 0, 1000000, file_error::kCorrupted},
      {"three bytes", cut(last, 3), id, tag3, 3, file_error::kEndOfFile},
      {"empty", Bytes{}, id, tag3, 3, file_error::kEndOfFile},
      {"only the kind", Bytes(last.end() - 4, last.end()), id, tag3, 3, file_error::kEndOfFile},
      {"only length and kind", Bytes(last.end() - 6, last.end()), id, tag3, 3, file_error::kEndOfFile},
  };
  for (const Case& c : cases) {
    // Starts with a stray row, so a result of exactly three rows shows that the table is replaced
    // and not appended to.
    std::vector<VolumeEntry> table{{1, 1}};
    const Common::Error error = CheckLast(c.bytes, c.id, c.tag, c.n, table);
    EXPECT_EQ(error.Code(), c.code) << c.what;
    if (c.code == 0) {
      ASSERT_EQ(table.size(), 3u) << c.what;
      EXPECT_EQ(table[0].size, 10u);
      EXPECT_EQ(table[1].size, 20u);
      EXPECT_EQ(table[2].size, 30u);
      // The old table stores sizes without tags, so its rows come back with tag 0.
      const bool tagged = c.id != 0;
      EXPECT_EQ(table[1].tag, tagged ? current.Tag(1) : 0u) << c.what;
    }
  }
}

// A footer whose volume number (and so its row count) is far larger than
// the file: refused before any table is allocated.
TEST(VolumeFooter, ACountTheFileCannotHoldIsRefusedBeforeAllocating) {
  ArchiveSpec spec;
  spec.sizes = {8};
  const Bytes data = Pattern(8);
  // Volume 0xFFFFFFFF of an archive: its footer claims that many rows.
  Bytes volume = CurrentRecord(spec.archive_id, 9, 0xFFFFFFFFu, 32, 32);
  volume.insert(volume.end(), data.begin(), data.end());
  // One genuine row of 12 bytes, a 4-byte tag and an 8-byte size, where the header claims
  // 4294967295 of them.
  Le(volume, 9, 4);
  Le(volume, 8, 8);
  const Bytes header = CurrentRecord(spec.archive_id, 9, 0xFFFFFFFFu, 32, 32);
  // Appends the header from byte 31 down to byte 0. Testing k before the decrement ends the loop
  // cleanly, although an unsigned k cannot go below zero.
  for (size_t k = 32; k-- > 0;) volume.push_back(header[k]);
  std::vector<VolumeEntry> table;
  // The claimed rows would take about 51 GB, and the file has 84 bytes.
  EXPECT_EQ(CheckLast(volume, spec.archive_id, 9, 0xFFFFFFFFu, table).Code(), file_error::kCorrupted);
  EXPECT_TRUE(table.empty());
}

// Every truncation and every single-byte change of header and footer bytes
// ends in a clean answer (ASan watches the reads).
TEST(VolumeFormatFuzz, TruncationsAndByteChangesNeverCrash) {
  ArchiveSpec spec;
  spec.sizes = {40, 24};
  spec.block = 16;
  const Bytes data = Pattern(64);
  ArchiveSpec old = spec;
  old.form = Form::kOld;
  // Index 1 is the last of the two volumes, so both samples carry a footer, one in each form.
  const std::vector<Bytes> samples = {WriteVolume(spec, data, 1), WriteVolume(old, data, 1)};
  const uint8_t values[] = {0x00, 0xFF, 0x01, 0x80, 0x7F, 0x20};
  // Checks the footer against whatever the header said, so a changed but accepted header still
  // leads on to the footer code. When the header fails, the sample's own id and volume number 2
  // are used with tag 0.
  auto probe = [&](const Bytes& bytes) {
    VolumeHeader header;
    const Common::Error read = ReadHeader(bytes, header);
    std::vector<VolumeEntry> table;
    const uint32_t tag = read.Failed() ? 0 : header.tag;
    const uint32_t n = read.Failed() ? 2 : header.volume_number;
    const Common::Error last = CheckLast(bytes, read.Failed() ? spec.archive_id : header.archive_id, tag, n, table);
    if (!last.Failed()) {
      // A row takes at least 8 bytes in either form, so an accepted table cannot claim more than
      // the file holds.
      EXPECT_LE(table.size() * 8, bytes.size());
    }
  };
  for (const Bytes& sample : samples) {
    // Runs from the empty file up to the complete sample, both included.
    for (size_t n = 0; n <= sample.size(); ++n) probe(Bytes(sample.begin(), sample.begin() + n));
    for (size_t at = 0; at < sample.size(); ++at) {
      for (uint8_t v : values) {
        Bytes changed = sample;
        // For 0 the byte is combined with itself and so becomes 0. The other values flip bits:
        // 0xFF inverts the byte, 0x01 changes its lowest bit.
        changed[at] ^= v == 0 ? changed[at] : v;
        probe(changed);
      }
    }
  }
}

}  // namespace
}  // namespace backup_test
