// The multi-volume archive reader over an in-memory folder tree.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/backup/archive_reader.h"
#include "core/backup/tests/volume_writer.h"
#include "enterprise/file_manager/vfs/include/utils/file_obj_delegate.h"

namespace backup_test {
namespace {

using backupmedia::MultiFileArchiveReader;
using backupmedia::OpenMultiFileArchive;
using backupmedia::ReaderFileSpace;

// Cuts each UTF-16 unit down to one char, which is enough for the ASCII names used here.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// What an attempt to open gave: the tests expect a null file whenever the error is set.
struct Opened {
  std::unique_ptr<ri_file> file;
  Common::Error error;
};

// The MemoryDir ends with this call while the file is read later, so the tests also show that an
// opened archive does not need the caller's folder object. The tree itself is shared, and a test
// may change it after opening. The last argument, 0, asks for no speed limit.
Opened Open(std::shared_ptr<MemoryNode> root, const std::u16string& path, bool search = true) {
  MemoryDir location(std::move(root));
  Opened out;
  out.file = OpenMultiFileArchive(&location, path.c_str(), nullptr, out.error, search, 0);
  return out;
}

// Reads the whole file from its start in pieces of `piece` bytes.
Bytes ReadAll(ri_file& file, uint64_t piece = 1 << 20) {
  Bytes out;
  // Starts over wherever the file stood, so a test may call this after other reads.
  file.Seek(0);
  Bytes buffer(piece);
  for (;;) {
    uint64_t count = 0;
    file.Read(buffer.data(), piece, count);
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
    // Ends at the first read that gives nothing or fails. What arrived before an error is still
    // returned and the error stays in the file, so a failure shows up as a short result.
    if (count == 0 || file.HasError()) break;
  }
  return out;
}

// A reader made by hand, so a test can hand it a volume request.
struct Reader {
  // Unlike Opened, this keeps the reader even when its set-up failed; only a failure to make the
  // file space leaves it null. Tests check the error first.
  std::unique_ptr<MultiFileArchiveReader> reader;
  Common::Error error;
};

Reader MakeReader(std::shared_ptr<MemoryNode> root, const std::u16string& path,
                  backupmedia::VolumeRequest* request = nullptr, bool search = true) {
  MemoryDir location(std::move(root));
  Reader out;
  const char16_t* name = path.c_str();
  auto space = ReaderFileSpace::Make(&location, name, out.error);
  if (!space) return out;
  out.reader = std::make_unique<MultiFileArchiveReader>(std::move(space), name, nullptr);
  // Set before InitArchive, so that the request is already in place while the volumes are being
  // searched.
  out.reader->SetVolumeRequest(request);
  out.reader->InitArchive(search);
  // InitArchive returns nothing and leaves its failure in the reader. Taking it here means a later
  // HasError speaks only of what the test did.
  out.error = out.reader->TakeError();
  return out;
}

// ---------------------------------------------------------------------------
// Opening volume sets

TEST(ArchiveReader, OneVolume) {
  auto root = MemoryNode::Root();
  ArchiveSpec spec;
  spec.sizes = {5000};
  spec.block = 512;
  const Bytes data = PutArchive(*root, spec, u"arc", u".bxa", Layout::kNumbered);
  Opened opened = Open(root, u"arc.bxa");
  ASSERT_FALSE(opened.error.Failed()) << Common::ErrorToText(opened.error);
  ASSERT_TRUE(opened.file);
  EXPECT_EQ(opened.file->Size(), 5000u);
  // 777 does not divide 5000: six full pieces make 4662 bytes and the seventh read must give just
  // the remaining 338.
  EXPECT_EQ(ReadAll(*opened.file, 777), data);

  // At and past the end: nothing, and no error.
  for (uint64_t at : {5000ull, 9999ull}) {
    opened.file->Seek(at);
    uint8_t byte = 0;
    // Starts at a value other than 0, so a read that leaves the count untouched is noticed.
    uint64_t count = 7;
    opened.file->Read(&byte, 1, count);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(opened.file->HasError());
  }
}

// Each layout of a three-volume set opens through the name of any volume and
// through the archive's plain name.
TEST(ArchiveReader, VolumeSetsOpenThroughAnyOfTheirNames) {
  // Each case lists every file name its layout has, and where no volume bears the plain name, that
  // name as well. In the last layout arc.bxa is the third volume, not the first.
  struct Case {
    const char* what;
    Form form;
    Layout layout;
    std::vector<std::u16string> names;
  };
  const Case cases[] = {
      {"numbered", Form::kCurrent, Layout::kNumbered, {u"arc.bxa", u"arc1.bxa", u"arc2.bxa", u"arc3.bxa"}},
      {"first plain", Form::kCurrent, Layout::kFirstPlain, {u"arc.bxa", u"arc2.bxa", u"arc3.bxa"}},
      {"old numbered", Form::kOld, Layout::kNumbered, {u"arc.bxa", u"arc1.bxa", u"arc2.bxa", u"arc3.bxa"}},
      {"old last plain", Form::kOldLast, Layout::kLastPlain, {u"arc.bxa", u"arc1.bxa", u"arc2.bxa"}},
  };
  for (const Case& c : cases) {
    auto root = MemoryNode::Root();
    ArchiveSpec spec;
    spec.form = c.form;
    spec.sizes = {3000, 2500, 4100};
    const Bytes data = PutArchive(*root, spec, u"arc", u".bxa", c.layout);
    for (const std::u16string& name : c.names) {
      Opened opened = Open(root, name);
      ASSERT_FALSE(opened.error.Failed()) << c.what << " " << Narrow(name) << ": " << Common::ErrorToText(opened.error);
      EXPECT_EQ(opened.file->Size(), data.size()) << c.what << " " << Narrow(name);
      EXPECT_EQ(ReadAll(*opened.file, 1000), data) << c.what << " " << Narrow(name);
      // The count must cover the whole set whichever name opened it, so it has to come from the
      // set and not from the number in the given name.
      backupmedia::VolumeCountRequest count;
      count.code = backupmedia::kGetVolumeCountCode;
      opened.file->IOCTL(count);
      EXPECT_EQ(count.count, 3u) << c.what;
    }
  }
}

TEST(ArchiveReader, ShortHeadersAndEmptyVolumes) {
  auto root = MemoryNode::Root();
  ArchiveSpec spec;
  spec.header_length = 24;
  // Volumes without data stand in the middle and at the end, and the set is opened through an
  // empty one. A read must pass over the second volume, going from byte 99 to byte 100 of the data
  // without stopping.
  spec.sizes = {100, 0, 50, 0};
  const Bytes data = PutArchive(*root, spec, u"x", u".bxa", Layout::kNumbered);
  Opened opened = Open(root, u"x2.bxa");
  ASSERT_FALSE(opened.error.Failed()) << Common::ErrorToText(opened.error);
  EXPECT_EQ(ReadAll(*opened.file, 33), data);
}

TEST(ArchiveReader, SeeksAndReadsAcrossVolumes) {
  auto root = MemoryNode::Root();
  ArchiveSpec spec;
  // Volumes of 1 and 7 bytes among larger ones let a single read of up to 2999 bytes span several
  // volumes. The total is 4055.
  spec.sizes = {1000, 1, 999, 2048, 7};
  const Bytes data = PutArchive(*root, spec, u"arc", u".bxa", Layout::kNumbered);
  Opened opened = Open(root, u"arc.bxa");
  ASSERT_FALSE(opened.error.Failed());
  ri_file& file = *opened.file;
  // A fixed generator in place of a random one, so a failing round number always stands for the
  // same position and length. The shift by 8 drops the low bits, which repeat after short periods
  // in such a generator.
  uint32_t x = 12345;
  for (int round = 0; round < 300; ++round) {
    x = x * 1103515245u + 12345u;
    // Gives 0 to 4064, so some rounds start at the end, 4055, or up to 9 bytes behind it.
    const uint64_t at = (x >> 8) % (data.size() + 10);
    x = x * 1103515245u + 12345u;
    const uint64_t length = (x >> 8) % 3000;
    EXPECT_EQ(file.Seek(at), at);
    // One byte more than is read, so that data() is a usable pointer even for a length of 0.
    Bytes buffer(length + 1);
    uint64_t count = 0;
    file.Read(buffer.data(), length, count);
    ASSERT_FALSE(file.HasError()) << round;
    // A read is cut at the end of the archive and gives nothing from there on: from 4000 with a
    // length of 2999 it must give 55 bytes.
    const uint64_t expected = at >= data.size() ? 0 : std::min<uint64_t>(length, data.size() - at);
    ASSERT_EQ(count, expected) << round;
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count),
                           data.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(at, data.size()))))
        << round;
    // The position moves by what was read, not by what was asked for. Behind the end it stays
    // where Seek put it: after a seek to 4060 and an empty read it is still 4060.
    EXPECT_EQ(file.SeekRel(0), at + count);
  }
  EXPECT_EQ(file.SeekEnd(-5), data.size() - 5);
}

// Counts the seeks that reach a volume file.
class SeekCounter : public ri_file_delegate_holder<std::unique_ptr<ri_file>> {
 public:
  // Takes over the inner file but only borrows the counter, which has to outlive every file made
  // with it.
  SeekCounter(ri_file* inner, int* seeks) : ri_file_delegate_holder(std::unique_ptr<ri_file>(inner)), seeks_(seeks) {}
  // Counts and then calls the base's version by name; a plain Seek here would call itself without
  // end.
  uint64_t Seek(uint64_t position) override {
    ++*seeks_;
    return ri_file_delegate_holder::Seek(position);
  }

 private:
  int* seeks_;
};

TEST(ArchiveReader, AReadThatContinuesThePreviousOneDoesNotSeek) {
  auto root = MemoryNode::Root();
  ArchiveSpec spec;
  spec.sizes = {1000, 1000};
  const Bytes data = PutArchive(*root, spec, u"arc", u".bxa", Layout::kNumbered);
  int seeks = 0;
  // Set before the archive is opened, so that the volume files handed to the reader are the
  // counting ones.
  root->log->make_file = [&](const std::u16string&, const Bytes& bytes) {
    return new SeekCounter(MemoryFileOver(bytes), &seeks);
  };
  Opened opened = Open(root, u"arc.bxa");
  ASSERT_FALSE(opened.error.Failed());
  // Opening has to look at headers and footers and may seek for that; only the seeks of the reads
  // below are to be counted.
  seeks = 0;
  Bytes out;
  Bytes buffer(100);
  // Twenty reads of 100 bytes cover both volumes, and the eleventh begins exactly where the second
  // volume's data does.
  for (int i = 0; i < 20; ++i) {
    uint64_t count = 0;
    opened.file->Read(buffer.data(), 100, count);
    ASSERT_EQ(count, 100u);
    out.insert(out.end(), buffer.begin(), buffer.end());
  }
  EXPECT_EQ(out, data);
  EXPECT_EQ(seeks, 2);  // once at the start of each volume
  // Going back to the first volume breaks the sequence, and the read that follows may cost one
  // more seek but not several.
  opened.file->Seek(50);
  uint64_t count = 0;
  opened.file->Read(buffer.data(), 10, count);
  EXPECT_EQ(seeks, 3);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 10, data.begin() + 50));
}

// ---------------------------------------------------------------------------
// Damaged and incomplete sets

TEST(ArchiveReader, BrokenSetsFailWithTheirErrors) {
  // Every case starts from the same intact set of three volumes and makes one change to it, so the
  // error expected belongs to that change alone.
  struct Case {
    const char* what;
    std::function<void(MemoryNode&)> damage;
    std::u16string open;
    int32_t code;
  };
  ArchiveSpec spec;
  spec.sizes = {300, 300, 300};
  const Bytes data = Pattern(900);
  const std::vector<Bytes> volumes = WriteArchive(spec, data);
  ArchiveSpec other = spec;
  // A second set with the same sizes and data but another archive id, so only the id tells its
  // volumes apart from the right ones.
  other.archive_id = 0x99;
  const std::vector<Bytes> foreign = WriteArchive(other, data);

  const Case cases[] = {
      {"no such file", [](MemoryNode&) {}, u"none.bxa", file_error::kNotFound},
      {"no such folder", [](MemoryNode&) {}, u"sub/arc.bxa", file_error::kNotFound},
      {"truncated header",
       [&](MemoryNode& n) { n.Put(u"arc1.bxa", Bytes(volumes[0].begin(), volumes[0].begin() + 20)); }, u"arc1.bxa",
       file_error::kEndOfFile},
      {"corrupted header",
       [&](MemoryNode& n) {
         // Flips one bit inside the header and keeps the length, so the result must be damage and
         // not an early end as in the case above.
         Bytes b = volumes[0];
         b[9] ^= 1;
         n.Put(u"arc1.bxa", b);
       },
       u"arc1.bxa", file_error::kCorrupted},
      {"last volume missing", [](MemoryNode& n) { n.files.erase(u"arc3.bxa"); }, u"arc.bxa",
       file_error::kNotLastVolume},
      {"last volume from another set",
       [&](MemoryNode& n) { n.Put(u"arc3.bxa", foreign[2]); }, u"arc1.bxa", file_error::kNotLastVolume},
      {"tags disagree with the table",
       [&](MemoryNode& n) {
         ArchiveSpec bad = spec;
         // The first tag stays right and the other two are replaced. Only the last volume is
         // rewritten, so its table contradicts the headers of intact volumes.
         bad.footer_tags = {spec.Tag(0), 77, 78};
         n.Put(u"arc3.bxa", WriteVolume(bad, data, 2));
       },
       u"arc.bxa", file_error::kCorrupted},
      {"last volume truncated in its footer",
       [&](MemoryNode& n) { n.Put(u"arc3.bxa", Bytes(volumes[2].begin(), volumes[2].end() - 3)); }, u"arc3.bxa",
       file_error::kNotLastVolume},
  };
  for (const Case& c : cases) {
    auto root = MemoryNode::Root();
    for (size_t i = 0; i < volumes.size(); ++i) root->Put(VolumeName(u"arc", u".bxa", Layout::kNumbered, i, 3), volumes[i]);
    c.damage(*root);
    Opened opened = Open(root, c.open);
    EXPECT_EQ(opened.error.Code(), c.code) << c.what << ": " << Common::ErrorToText(opened.error);
    EXPECT_FALSE(opened.file) << c.what;
  }
}

TEST(ArchiveReader, OldLastPlainSetWithoutItsPlainVolumeIsNotLast) {
  auto root = MemoryNode::Root();
  ArchiveSpec spec;
  spec.form = Form::kOldLast;
  spec.sizes = {10, 20, 30};
  PutArchive(*root, spec, u"arc", u".bxa", Layout::kLastPlain);
  // Here the last volume is the one with the plain name. Without it arc1 and arc2 remain, and
  // neither can stand in for the end of the set.
  root->files.erase(u"arc.bxa");
  Opened opened = Open(root, u"arc2.bxa");
  EXPECT_EQ(opened.error.Code(), file_error::kNotLastVolume);
}

TEST(ArchiveReader, WithoutSearchTheVolumeOpenedMustBeTheLast) {
  auto root = MemoryNode::Root();
  ArchiveSpec spec;
  spec.sizes = {10, 20};
  const Bytes data = PutArchive(*root, spec, u"arc", u".bxa", Layout::kNumbered);
  // With the search turned off the reader may not look further: volume 1 is refused although
  // volume 2 lies next to it. The last volume is accepted, and the first is still found when the
  // data is read.
  EXPECT_EQ(Open(root, u"arc1.bxa", false).error.Code(), file_error::kNotLastVolume);
  Opened opened = Open(root, u"arc2.bxa", false);
  ASSERT_FALSE(opened.error.Failed());
  EXPECT_EQ(ReadAll(*opened.file), data);
}

// A volume missing from the middle: with nobody to ask, the read ends with
// what it got and 0x40011 stays in the file.
TEST(ArchiveReader, AMissingVolumeEndsTheReadWithoutARequest) {
  auto root = MemoryNode::Root();
  ArchiveSpec spec;
  spec.sizes = {100, 100, 100};
  const Bytes data = PutArchive(*root, spec, u"arc", u".bxa", Layout::kNumbered);
  root->files.erase(u"arc2.bxa");
  // Opened through the last volume, because a search that starts at the front would stop at the
  // gap.
  Opened opened = Open(root, u"arc3.bxa");
  ASSERT_FALSE(opened.error.Failed()) << Common::ErrorToText(opened.error);
  Bytes buffer(300);
  uint64_t count = 0;
  opened.file->Read(buffer.data(), 300, count);
  // Volume 3 is there, but its bytes may not be counted: the count speaks of one unbroken piece
  // from the start, so it ends where volume 2 would begin.
  EXPECT_EQ(count, 100u);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 100, data.begin()));
  EXPECT_EQ(opened.file->TakeError().Code(), file_error::kNotFound);
}

// A volume of another set in the middle counts as missing.
TEST(ArchiveReader, AVolumeOfAnotherSetIsNotTaken) {
  auto root = MemoryNode::Root();
  ArchiveSpec spec;
  spec.sizes = {100, 100, 100};
  PutArchive(*root, spec, u"arc", u".bxa", Layout::kNumbered);
  ArchiveSpec other = spec;
  other.archive_id = 5;
  // The foreign file has the right name, place and length and differs by its archive id. It gives
  // the same error as a file that is not there, not the one for damage.
  root->Put(u"arc2.bxa", WriteVolume(other, Pattern(300), 1));
  Opened opened = Open(root, u"arc3.bxa");
  ASSERT_FALSE(opened.error.Failed());
  Bytes buffer(300);
  uint64_t count = 0;
  opened.file->Read(buffer.data(), 300, count);
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(opened.file->TakeError().Code(), file_error::kNotFound);
}

// A volume whose data ends early: the reader reports the damage (here when
// the search for the last volume opened it) and never claims bytes it did
// not read.
TEST(ArchiveReader, AShortVolumeIsCorrupted) {
  auto root = MemoryNode::Root();
  ArchiveSpec spec;
  spec.sizes = {100, 100, 100};
  const std::vector<Bytes> volumes = WriteArchive(spec, Pattern(300));
  root->Put(u"arc1.bxa", volumes[0]);
  // Keeps the 32 bytes of the header and 60 of the 100 data bytes.
  root->Put(u"arc2.bxa", Bytes(volumes[1].begin(), volumes[1].begin() + 32 + 60));
  root->Put(u"arc3.bxa", volumes[2]);
  Opened opened = Open(root, u"arc.bxa");
  EXPECT_FALSE(opened.file);
  EXPECT_EQ(opened.error.Code(), file_error::kCorrupted);
}

// Every volume must hold exactly its row of the table: a row of 0, one byte
// short or one byte long for a volume that is not the last would leave part
// of the archive out or misplace it. The damage is found when the volume is
// opened (at the start for volumes the search opened, by a preload of the
// whole archive for the rest), before a byte of the archive is handed out.
TEST(ArchiveReader, AVolumeThatDisagreesWithItsRowIsCorrupted) {
  // The rows are the sizes written into the footer's table, while the volumes really hold 100
  // bytes each. The name opened decides whether the search or the later preload meets the wrong
  // volume.
  struct Case {
    std::vector<uint64_t> rows;
    const char16_t* opened;
  };
  const Case cases[] = {
      {{0, 100, 100}, u"arc3.bxa"},   // the first volume's row 0
      {{100, 0, 100}, u"arc3.bxa"},   // a middle volume's row 0
      {{100, 99, 100}, u"arc3.bxa"},  // one byte short
      {{100, 101, 100}, u"arc3.bxa"}, // one byte long
      {{100, 99, 100}, u"arc.bxa"},   // found by the search
      {{100, 100, 101}, u"arc3.bxa"}, // the last volume's row reaches into its footer
  };
  for (Form form : {Form::kCurrent, Form::kOld}) {
    for (const Case& c : cases) {
      auto root = MemoryNode::Root();
      ArchiveSpec spec;
      spec.form = form;
      spec.sizes = {100, 100, 100};
      // Replaces the sizes in the table only, so the data of each volume stays as it was.
      spec.footer_sizes = c.rows;
      PutArchive(*root, spec, u"arc", u".bxa", Layout::kNumbered);
      Opened opened = Open(root, c.opened);
      Common::Error error = opened.error;
      // A set whose open volumes agree with their rows opens without an error. The preload then
      // opens the remaining ones, so that either way the error variable holds the first damage
      // found.
      if (opened.file) {
        backupmedia::PreloadRequest preload;
        preload.code = backupmedia::kPreloadCode;
        preload.offset = 0;
        preload.length = static_cast<int64_t>(opened.file->Size());
        opened.file->IOCTL(preload);
        error = opened.file->TakeError();
      }
      EXPECT_EQ(error.Code(), file_error::kCorrupted) << c.rows[0] << " " << c.rows[1] << " " << c.rows[2];
    }
  }
  // The last volume may carry padding between its data and its footer.
  auto root = MemoryNode::Root();
  ArchiveSpec spec;
  spec.sizes = {100, 100, 100};
  // Blocks of 4096 bytes put padding in front of the footer, so the last volume is longer than its
  // row and its footer say. That must not count as damage.
  spec.block = 4096;
  const Bytes data = PutArchive(*root, spec, u"arc", u".bxa", Layout::kNumbered);
  Opened opened = Open(root, u"arc3.bxa");
  ASSERT_TRUE(opened.file) << Common::ErrorToText(opened.error);
  backupmedia::PreloadRequest preload;
  preload.code = backupmedia::kPreloadCode;
  preload.length = 300;
  opened.file->IOCTL(preload);
  Bytes buffer(300);
  uint64_t count = 0;
  opened.file->Read(buffer.data(), 300, count);
  EXPECT_FALSE(opened.file->HasError()) << Common::ErrorToText(opened.file->PeekError());
  EXPECT_EQ(buffer, data);
}

// A tape that filled inside the footer keeps what went out of it behind its
// data: zero padding up to a block boundary and possibly the first rows. The
// tape holds whole blocks; the footer would have ended on a block boundary
// too. Such a volume is read by its row; any other tail is damage. Blocks
// need not be powers of two, so zeros short of the rows and reversed header
// may be the padding of a larger block.
TEST(ArchiveReader, AFullTapeMayKeepTheStartOfItsFooter) {
  // The ways a tail is spoiled after the tape has been cut. Each one but kNone must make volume 3
  // count as corrupted.
  enum Damage { kNone, kNonZeroPadding, kOtherRow, kOneMoreByte, kZerosForRows };
  struct Case {
    const char* what;
    uint32_t block;
    uint64_t data;  // in volume 3 of 4
    uint64_t tape;  // the bytes volume 3 keeps
    Damage damage;
  };
  const Case cases[] = {
      {"padding only", 512, 4008, 4096, kNone},
      {"padding and a row's first bytes", 64, 456, 512, kNone},
      {"three rows, the reversed header cut off", 32, 456, 544, kNone},
      {"a padding byte not zero", 512, 4008, 4096, kNonZeroPadding},
      {"a kept row not the table's", 32, 456, 544, kOtherRow},
      {"not whole blocks", 64, 456, 512, kOneMoreByte},
      {"zeros where the rows and reversed header belong", 32, 456, 576, kZerosForRows},
      {"68-byte blocks, the tape full with the padding", 68, 456, 544, kNone},
      {"40-byte blocks, the tape full inside the rows", 40, 456, 520, kNone},
      {"100-byte blocks, padding only", 100, 520, 600, kNone},
  };
  for (const Case& c : cases) {
    ArchiveSpec spec;
    spec.sizes = {100, 200, c.data, 50};
    const Bytes data = Pattern(spec.Total(), 7);
    std::vector<Bytes> volumes = WriteArchive(spec, data);
    // What a tape writer puts behind volume 3's data when it takes it for the
    // last: padding, rows 1 to 3, the header reversed.
    Bytes footer;
    // A row is a 4-byte tag and an 8-byte size, so three rows take 36 bytes and the whole footer,
    // with the 32 bytes of the reversed header, takes 68.
    for (size_t k = 0; k < 3; ++k) {
      Le(footer, spec.Tag(k), 4);
      Le(footer, spec.sizes[k], 8);
    }
    // The last 32 steps of the reverse range are the first 32 bytes of the volume, its header,
    // from the last byte to the first.
    footer.insert(footer.end(), volumes[2].rend() - 32, volumes[2].rend());
    Bytes& tape = volumes[2];
    while ((tape.size() + footer.size()) % c.block != 0) tape.push_back(0);
    // Where the zeros end and the rows begin. With 64-byte blocks and 456 data bytes, 488 bytes
    // are on the tape and 20 zeros follow, because 508 and the footer's 68 make 576, nine blocks.
    // Cut at 512, the tape keeps the 20 zeros and the first 4 bytes of a row.
    const size_t padding_end = tape.size();
    tape.insert(tape.end(), footer.begin(), footer.end());
    // The next step must shorten the volume. If it were shorter than the tape, resize would add
    // zeros and the case would test something else.
    ASSERT_GE(tape.size(), c.tape) << c.what;
    tape.resize(c.tape);
    switch (c.damage) {
      case kNone:
        break;
      case kNonZeroPadding:
        // The fourth byte behind the data. In the case that uses this, the padding runs from 4040
        // to the cut at 4096, so byte 4043 lies inside it.
        tape[32 + c.data + 3] = 1;
        break;
      case kOtherRow:
        // The cut has to leave at least one row byte behind the padding, or there would be nothing
        // to change.
        ASSERT_LT(padding_end, tape.size()) << c.what;
        tape[padding_end] ^= 0x80;
        break;
      case kOneMoreByte:
        // Makes 513 bytes out of 512: the extra byte is a zero like the padding, so only the
        // broken block size can give it away.
        tape.push_back(0);
        break;
      case kZerosForRows:
        ASSERT_LT(padding_end, tape.size()) << c.what;
        // All 68 footer bytes are still on this tape, from 508 to 576. With zeros over all of them
        // the tail is longer than padding could be for a footer that ends there.
        std::fill(tape.begin() + static_cast<std::ptrdiff_t>(padding_end), tape.end(), 0);
        break;
    }
    auto root = MemoryNode::Root();
    for (size_t i = 0; i < volumes.size(); ++i)
      root->Put(VolumeName(u"arc", u".bxa", Layout::kNumbered, i, volumes.size()), volumes[i]);
    // Opening through volume 4 must succeed even with a damaged volume 3, whose tail is checked
    // when the preload opens it.
    Opened opened = Open(root, u"arc4.bxa");
    ASSERT_TRUE(opened.file) << c.what << ": " << Common::ErrorToText(opened.error);
    backupmedia::PreloadRequest preload;
    preload.code = backupmedia::kPreloadCode;
    preload.length = static_cast<int64_t>(opened.file->Size());
    opened.file->IOCTL(preload);
    if (c.damage != kNone) {
      EXPECT_EQ(opened.file->TakeError().Code(), file_error::kCorrupted) << c.what;
      continue;
    }
    EXPECT_FALSE(opened.file->HasError()) << c.what << ": " << Common::ErrorToText(opened.file->PeekError());
    EXPECT_EQ(ReadAll(*opened.file, 777), data) << c.what;
  }
}

// Footer sizes that add up past what a position can hold.
TEST(ArchiveReader, SizesBeyondAnyPositionAreCorrupted) {
  for (Form form : {Form::kCurrent, Form::kOld}) {
    auto root = MemoryNode::Root();
    ArchiveSpec spec;
    spec.form = form;
    spec.sizes = {10, 10};
    // Each row is 2 to the power of 62, so each fits a signed 64-bit position, while their sum is
    // one more than the largest such value.
    spec.footer_sizes = {0x4000000000000000ull, 0x4000000000000000ull};
    PutArchive(*root, spec, u"arc", u".bxa", Layout::kNumbered);
    Opened opened = Open(root, u"arc.bxa");
    // The open volumes disagree with such rows at once.
    EXPECT_FALSE(opened.file);
    EXPECT_EQ(opened.error.Code(), file_error::kCorrupted);
  }
}

// Volumes on fixed and network drives stay open when another one fails;
// elsewhere every open volume is let go before the caller is asked.
TEST(ArchiveReader, OnlyRemovableVolumesAreClosedOnAFailure) {
  for (uint32_t type : {entry_type::kFixedDrive, entry_type::kRemoteDrive, entry_type::kRemovableDrive}) {
    auto root = MemoryNode::Root(type);
    ArchiveSpec spec;
    spec.sizes = {100, 100, 100};
    PutArchive(*root, spec, u"arc", u".bxa", Layout::kNumbered);
    root->files.erase(u"arc2.bxa");
    // The search leaves volume 3 open and the read opens volume 1 before it fails at volume 2, so
    // there is an open volume on each side of the gap. IsVolumeOpen counts from 0.
    Reader made = MakeReader(root, u"arc3.bxa");
    ASSERT_FALSE(made.error.Failed());
    Bytes buffer(300);
    uint64_t count = 0;
    made.reader->Read(buffer.data(), 300, count);
    EXPECT_EQ(made.reader->TakeError().Code(), file_error::kNotFound);
    const bool kept = type != entry_type::kRemovableDrive;
    EXPECT_EQ(made.reader->IsVolumeOpen(0), kept) << type;
    EXPECT_EQ(made.reader->IsVolumeOpen(2), kept) << type;
  }
}

// ---------------------------------------------------------------------------
// Asking the caller for volumes

class ScriptedRequest : public backupmedia::VolumeRequest {
 public:
  // What the test does when it is asked; it may change the request it is given. Left empty, the
  // request goes back as it came.
  std::function<void(ScriptedRequest&)> answer_with;
  std::vector<ScriptedRequest> asked;  // copies as they were asked

  // Notes the question before it is answered, so the list shows what the reader filled in and not
  // what the test put there. It also means asked.size() already counts the present question when
  // answer_with runs.
  void Ask() override {
    ScriptedRequest seen;
    // Copies only the VolumeRequest part, so the notes do not carry the answering function or the
    // list of earlier questions along.
    static_cast<VolumeRequest&>(seen) = *this;
    asked.push_back(seen);
    if (answer_with) answer_with(*this);
  }
};

TEST(ArchiveReader, AMissingVolumeIsAskedForAndTakenFromThePathGiven) {
  auto root = MemoryNode::Root();
  ArchiveSpec spec;
  spec.sizes = {100, 100, 100};
  const std::vector<Bytes> volumes = WriteArchive(spec, Pattern(300));
  root->Put(u"arc1.bxa", volumes[0]);
  root->Put(u"arc3.bxa", volumes[2]);
  // The right volume under another name in another folder: it can only be found through the path
  // given in the answer.
  root->Folder(u"disc").Put(u"moved.bxa", volumes[1]);

  ScriptedRequest request;
  request.answer_with = [](ScriptedRequest& r) {
    // The answer is a path seen from the location the archive was opened with, and it replaces the
    // name the reader suggested.
    r.next_name = u"disc/moved.bxa";
    r.user_name = u"who";
  };
  // Opened through its last volume: the search cannot get past a gap.
  Reader made = MakeReader(root, u"arc3.bxa", &request);
  ASSERT_FALSE(made.error.Failed()) << Common::ErrorToText(made.error);
  Bytes buffer(300);
  uint64_t count = 0;
  made.reader->Read(buffer.data(), 300, count);
  EXPECT_EQ(count, 300u);
  EXPECT_FALSE(made.reader->HasError()) << Common::ErrorToText(made.reader->PeekError());
  EXPECT_EQ(buffer, Pattern(300));

  // One question is enough: the first answer leads to the volume. Its number counts from 1 while
  // the tags in the test's spec count from 0, so volume 2 goes with Tag(1).
  ASSERT_EQ(request.asked.size(), 1u);
  const ScriptedRequest& asked = request.asked[0];
  EXPECT_EQ(asked.direction, 0u);
  EXPECT_EQ(asked.kind, 2u);
  EXPECT_TRUE(asked.change_medium);
  EXPECT_EQ(asked.volume_number, 2u);
  EXPECT_EQ(Narrow(asked.next_name), "arc2.bxa");
  EXPECT_EQ(asked.error.Code(), file_error::kNotFound);
  EXPECT_EQ(asked.archive_id, spec.archive_id);
  EXPECT_EQ(asked.tag, spec.Tag(1));
  // Volumes 1 and 3 were read before volume 2 was asked for.
  EXPECT_EQ(asked.read_count, 2u);

  // Credentials were handed over once, for the file named in the answer. Only a user name was
  // given, and the password arrives as null, not as an empty text.
  ASSERT_EQ(root->log->credentials.size(), 1u);
  EXPECT_EQ(Narrow(root->log->credentials[0].user), "who");
  EXPECT_TRUE(root->log->credentials[0].password_null);
  EXPECT_EQ(Narrow(root->log->credentials[0].path), "disc/moved.bxa");
}

TEST(ArchiveReader, CancelledRequests) {
  struct Case {
    const char* what;
    // An empty error leaves it to the reader to report the cancel; an error set by the caller is
    // passed on in its place.
    Common::Error given;
    int32_t code;
  };
  const Case cases[] = {
      {"plain cancel", Common::Error(), file_error::kCanceled},
      {"cancel with the caller's error", file_error::Make(LOCATION_HERE, file_error::kNotReady), file_error::kNotReady},
  };
  for (const Case& c : cases) {
    auto root = MemoryNode::Root();
    ArchiveSpec spec;
    spec.sizes = {100, 100};
    PutArchive(*root, spec, u"arc", u".bxa", Layout::kNumbered);
    // The first volume is the missing one, so a read from the start has no bytes to count when the
    // request is cancelled.
    root->files.erase(u"arc1.bxa");
    ScriptedRequest request;
    request.answer_with = [&](ScriptedRequest& r) {
      r.answer = backupmedia::VolumeRequest::kCancel;
      r.SetError(c.given);
    };
    Reader made = MakeReader(root, u"arc2.bxa", &request);
    ASSERT_FALSE(made.error.Failed()) << c.what;
    Bytes buffer(200);
    uint64_t count = 0;
    made.reader->Read(buffer.data(), 200, count);
    EXPECT_EQ(count, 0u) << c.what;
    EXPECT_EQ(made.reader->TakeError().Code(), c.code) << c.what;
    EXPECT_EQ(request.asked.size(), 1u) << c.what;
  }
}

TEST(ArchiveReader, AskingAgainUntilTheVolumeIsThere) {
  auto root = MemoryNode::Root();
  ArchiveSpec spec;
  spec.sizes = {100, 100};
  const std::vector<Bytes> volumes = WriteArchive(spec, Pattern(200));
  root->Put(u"arc2.bxa", volumes[1]);
  ScriptedRequest request;
  request.answer_with = [&](ScriptedRequest& r) {
    // The first two answers change nothing, so the reader must try the same name again and ask
    // again each time it is still missing.
    if (r.asked.size() == 3) root->Put(u"arc1.bxa", volumes[0]);  // "inserted" on the third ask
  };
  Reader made = MakeReader(root, u"arc2.bxa", &request);
  ASSERT_FALSE(made.error.Failed());
  Bytes buffer(200);
  uint64_t count = 0;
  made.reader->Read(buffer.data(), 200, count);
  EXPECT_EQ(count, 200u);
  EXPECT_EQ(buffer, Pattern(200));
  EXPECT_EQ(request.asked.size(), 3u);
}

// A volume that breaks off in the middle of a read and is then put right:
// the read goes on from the byte where it stopped, counting only what
// arrived, after a seek in the reopened file.
TEST(ArchiveReader, AVolumeThatBreaksOffIsReadAgainFromWhereItStopped) {
  auto root = MemoryNode::Root();
  ArchiveSpec spec;
  spec.sizes = {100, 100, 100};
  const Bytes data = Pattern(300);
  const std::vector<Bytes> volumes = WriteArchive(spec, data);
  root->Put(u"arc1.bxa", volumes[0]);
  // The header is whole, but 40 of the 100 data bytes are gone.
  root->Put(u"arc2.bxa", Bytes(volumes[1].begin(), volumes[1].begin() + 32 + 60));
  root->Put(u"arc3.bxa", volumes[2]);

  {
    Reader made = MakeReader(root, u"arc3.bxa");
    ASSERT_FALSE(made.error.Failed());
    Bytes buffer(300);
    uint64_t count = 0;
    made.reader->Read(buffer.data(), 300, count);
    // The short volume is refused when it is opened: nothing of it counts.
    EXPECT_EQ(count, 100u);
    EXPECT_EQ(made.reader->TakeError().Code(), file_error::kCorrupted);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 100, data.begin()));
  }

  ScriptedRequest request;
  // Repairs the file under its old name and leaves the request itself alone, so the reader has to
  // open the same name anew.
  request.answer_with = [&](ScriptedRequest&) { root->Put(u"arc2.bxa", volumes[1]); };
  Reader made = MakeReader(root, u"arc3.bxa", &request);
  ASSERT_FALSE(made.error.Failed());
  Bytes buffer(300);
  uint64_t count = 0;
  made.reader->Read(buffer.data(), 300, count);
  EXPECT_FALSE(made.reader->HasError()) << Common::ErrorToText(made.reader->PeekError());
  EXPECT_EQ(count, 300u);
  EXPECT_EQ(buffer, data);
  ASSERT_EQ(request.asked.size(), 1u);
  // The question carries the reason the volume was refused, so a caller can tell a damaged volume
  // from a missing one.
  EXPECT_EQ(request.asked[0].error.Code(), file_error::kCorrupted);
  EXPECT_EQ(request.asked[0].volume_number, 2u);
}

// ---------------------------------------------------------------------------
// Requests

TEST(ArchiveReader, VolumeQueries) {
  auto root = MemoryNode::Root();
  ArchiveSpec spec;
  spec.sizes = {100, 200, 300};
  PutArchive(*root, spec, u"arc", u".bxa", Layout::kNumbered);
  Reader made = MakeReader(root, u"arc3.bxa");
  ASSERT_FALSE(made.error.Failed());
  MultiFileArchiveReader& reader = *made.reader;

  struct InfoCase {
    int64_t position;
    uint32_t index;
    int32_t code;
    uint32_t index_out;
    int64_t start, length;
  };
  // Puts the reader into the second volume, which covers 100 to 300. That is the volume the
  // current index stands for in the cases below.
  reader.Seek(150);
  // A position of 0 or more decides and the index is ignored, as the case with index 7 shows; with
  // -1 the index decides. Volumes own their first byte but not the one behind their last: 99 is in
  // volume 0 and 100 in volume 1. The end, 600, is in none.
  const InfoCase info_cases[] = {
      {0, 0, 0, 0, 0, 100},
      {99, 7, 0, 0, 0, 100},
      {100, 0, 0, 1, 100, 200},
      {599, 0, 0, 2, 300, 300},
      {600, 0, file_error::kEndOfFile},
      {-1, backupmedia::kCurrentVolumeIndex, 0, 1, 100, 200},
      {-1, 2, 0, 2, 300, 300},
      {-1, 3, file_error::kEndOfFile},
  };
  for (const InfoCase& c : info_cases) {
    backupmedia::VolumeInfoRequest info;
    info.code = backupmedia::kGetVolumeInfoCode;
    info.position = c.position;
    info.index = c.index;
    reader.IOCTL(info);
    EXPECT_EQ(reader.TakeError().Code(), c.code) << c.position << " " << c.index;
    // After a failure only the error is checked; what the request then holds is left open.
    if (c.code != 0) continue;
    EXPECT_EQ(info.index, c.index_out) << c.position;
    EXPECT_EQ(info.start, c.start) << c.position;
    EXPECT_EQ(info.length, c.length) << c.position;
  }

  // Only volume 3 is open after the search; GVBN covers the open span.
  backupmedia::VolumeBoundsRequest bounds;
  bounds.code = backupmedia::kGetVolumeBoundsCode;
  reader.Seek(400);
  reader.IOCTL(bounds);
  EXPECT_EQ(bounds.start, 300);
  EXPECT_EQ(bounds.length, 300);

  backupmedia::PreloadRequest preload;
  preload.code = backupmedia::kPreloadCode;
  preload.offset = 50;
  preload.length = 100;  // volumes 1 and 2
  reader.IOCTL(preload);
  EXPECT_FALSE(reader.HasError());
  EXPECT_TRUE(reader.IsVolumeOpen(0));
  EXPECT_TRUE(reader.IsVolumeOpen(1));
  // With all three volumes open the span around position 400 reaches from the start of the archive
  // to its end, where it was volume 3 alone before the preload.
  reader.IOCTL(bounds);
  EXPECT_EQ(bounds.start, 0);
  EXPECT_EQ(bounds.length, 600);

  // 500 and 101 make 601, one byte more than the archive has. The range is refused as a whole and
  // not shortened.
  preload.offset = 500;
  preload.length = 101;
  reader.IOCTL(preload);
  EXPECT_EQ(reader.TakeError().Code(), file_error::kEndOfFile);

  reader.Seek(600);
  reader.IOCTL(bounds);
  EXPECT_EQ(reader.TakeError().Code(), file_error::kEndOfFile);

  backupmedia::FileTimeRequest time;
  time.code = backupmedia::kGetFileTimeCode;
  reader.IOCTL(time);
  // The numbered set gives no time, but its id is set from the archive id together with a fixed
  // upper part.
  EXPECT_EQ(time.id_value, spec.archive_id | 0x44686eb400000000ull);
  EXPECT_EQ(time.file_time, 0u);

  ioctl_request dismount{backupmedia::kDismountCode};
  reader.IOCTL(dismount);
  EXPECT_EQ(reader.OpenVolumeCount(), 0u);
  // A dismount closes the volumes without ending the reader: the next read opens them again as it
  // needs them.
  EXPECT_EQ(ReadAll(reader, 64), Pattern(600));

  ioctl_request unknown{IoctlCode("ABCD")};
  reader.IOCTL(unknown);
  EXPECT_EQ(reader.TakeError().Code(), file_error::kNotSupported);
}

TEST(ArchiveReader, OldLastPlainArchiveTakesItsTimeFromThePlainVolume) {
  auto root = MemoryNode::Root();
  ArchiveSpec spec;
  spec.form = Form::kOldLast;
  spec.sizes = {10, 20};
  PutArchive(*root, spec, u"arc", u".bxa", Layout::kLastPlain);
  // Only the plain-named volume gets a time and the set is opened through another one, so the time
  // must come from the volume that bears the archive's name.
  root->files[u"arc.bxa"].last_write = 1234567;
  Reader made = MakeReader(root, u"arc1.bxa");
  ASSERT_FALSE(made.error.Failed()) << Common::ErrorToText(made.error);
  backupmedia::FileTimeRequest time;
  time.code = backupmedia::kGetFileTimeCode;
  made.reader->IOCTL(time);
  EXPECT_EQ(time.file_time, 1234567u);
  // In this old form only the lower 32 bits of the archive id take part.
  EXPECT_EQ(time.id_value, (spec.archive_id & 0xFFFFFFFFu) | 0x44686eb400000000ull);
}

// A reader holds its error until it is taken; the limiter on top of it
// (speed 0 gives none) must not change that.
TEST(ArchiveReader, ReadsContinueWithoutSeekingAndErrorsStick) {
  auto root = MemoryNode::Root();
  ArchiveSpec spec;
  spec.sizes = {64, 64};
  const Bytes data = PutArchive(*root, spec, u"arc", u".bxa", Layout::kNumbered);
  MemoryDir location(root);
  Common::Error error;
  auto file = OpenMultiFileArchive(&location, u"arc.bxa", nullptr, error, true, 1000000);
  ASSERT_TRUE(file);
  EXPECT_EQ(ReadAll(*file, 10), data);
  ioctl_request unknown{IoctlCode("ABCD")};
  // Leaves an error in the file that has nothing to do with reading.
  file->IOCTL(unknown);
  uint64_t count = 5;
  uint8_t byte;
  file->Seek(0);
  file->Read(&byte, 1, count);
  // With an error pending the read gives nothing and sets the count to 0, and the first error is
  // the one handed out. Once it is taken, the same read works.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(file->TakeError().Code(), file_error::kNotSupported);
  file->Seek(0);
  file->Read(&byte, 1, count);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(byte, data[0]);
}

// ---------------------------------------------------------------------------
// ProbeVolumeName

TEST(ProbeVolumeName, GivesTheArchiveNameForAnyVolume) {
  // The number expected is the place of the given volume in its set, from 1, and the name expected
  // is the one the whole archive goes by. Both depend on the layout: arc.bxa is volume 1 in one
  // case and volume 3 in another.
  struct Case {
    const char* what;
    Form form;
    Layout layout;
    std::u16string base;
    size_t count;
    std::u16string given;
    std::u16string expected;
    uint32_t number;
  };
  const Case cases[] = {
      {"single", Form::kCurrent, Layout::kNumbered, u"arc", 1, u"arc.bxa", u"arc.bxa", 1},
      {"numbered first", Form::kCurrent, Layout::kNumbered, u"arc", 3, u"arc1.bxa", u"arc.bxa", 1},
      {"numbered middle", Form::kCurrent, Layout::kNumbered, u"arc", 3, u"arc2.bxa", u"arc.bxa", 2},
      {"numbered last", Form::kCurrent, Layout::kNumbered, u"arc", 3, u"sub/arc3.bxa", u"sub/arc.bxa", 3},
      {"first plain", Form::kCurrent, Layout::kFirstPlain, u"arc", 3, u"arc.bxa", u"arc.bxa", 1},
      {"first plain second", Form::kCurrent, Layout::kFirstPlain, u"arc", 3, u"arc2.bxa", u"arc.bxa", 2},
      // arc1.bxa as the plain first volume of the archive arc1.bxa (then arc12.bxa).
      {"name ending in 1", Form::kCurrent, Layout::kFirstPlain, u"arc1", 2, u"arc1.bxa", u"arc1.bxa", 1},
      {"name ending in 1, second", Form::kCurrent, Layout::kFirstPlain, u"arc1", 2, u"arc12.bxa", u"arc1.bxa", 2},
      {"old last plain, last", Form::kOldLast, Layout::kLastPlain, u"arc", 3, u"arc.bxa", u"arc.bxa", 3},
      {"old last plain, first", Form::kOldLast, Layout::kLastPlain, u"arc", 3, u"arc1.bxa", u"arc.bxa", 1},
      // The plain-named last volume of an archive whose name ends in its number.
      {"old last plain named 3", Form::kOldLast, Layout::kLastPlain, u"y3", 3, u"y3.bxa", u"y3.bxa", 3},
      {"single named with digits", Form::kCurrent, Layout::kNumbered, u"arc7", 1, u"arc7.bxa", u"arc7.bxa", 1},
  };
  for (const Case& c : cases) {
    auto root = MemoryNode::Root();
    // A name with a folder in it puts the set there, and the folder must still be part of the name
    // that comes back.
    MemoryNode& folder = c.given.find(u'/') != std::u16string::npos ? root->Folder(u"sub") : *root;
    ArchiveSpec spec;
    spec.form = c.form;
    spec.sizes.assign(c.count, 10);
    PutArchive(folder, spec, c.base, u".bxa", c.layout);
    MemoryDir location(root);
    // Changed in place by the probe, so it works on a copy and the case's own text stays for the
    // messages.
    std::u16string path = c.given;
    uint32_t number = 0;
    const Common::Error error = backupmedia::ProbeVolumeName(&location, path, number);
    ASSERT_FALSE(error.Failed()) << c.what << ": " << Common::ErrorToText(error);
    EXPECT_EQ(Narrow(path), Narrow(c.expected)) << c.what;
    EXPECT_EQ(number, c.number) << c.what;
    // The name probed opens the whole set.
    Opened opened = Open(root, path);
    EXPECT_FALSE(opened.error.Failed()) << c.what << ": " << Common::ErrorToText(opened.error);
  }
}

TEST(ProbeVolumeName, Failures) {
  auto root = MemoryNode::Root();
  // 40 bytes are more than a header of 32 takes, so the file is turned down for its content and
  // not for its length.
  root->Put(u"junk.bxa", Bytes(40, 0x11));
  MemoryDir location(root);
  // A value no volume here has. Since a failure must leave both the path and the number alone, it
  // has to be there after every case.
  uint32_t number = 99;
  for (const auto& [given, code] : std::vector<std::pair<std::u16string, int32_t>>{
           {u"none.bxa", file_error::kNotFound},
           {u"missing/arc.bxa", file_error::kNotFound},
           {u"junk.bxa", file_error::kCorrupted}}) {
    std::u16string path = given;
    EXPECT_EQ(backupmedia::ProbeVolumeName(&location, path, number).Code(), code) << Narrow(given);
    EXPECT_EQ(path, given);
    EXPECT_EQ(number, 99u);
  }
}

// ---------------------------------------------------------------------------
// Fuzz: every truncation and single-byte change of the header and footer
// regions of a two-volume set opens and reads without crashing.

TEST(ArchiveReaderFuzz, DamagedVolumesNeverCrash) {
  // 0x00 overwrites the byte with zero and the others are masks: 0xFF turns every bit over, 0x01,
  // 0x80 and 0x40 one bit each.
  const uint8_t values[] = {0x00, 0xFF, 0x01, 0x80, 0x40};
  for (Form form : {Form::kCurrent, Form::kOld, Form::kOldLast}) {
    ArchiveSpec spec;
    spec.form = form;
    spec.sizes = {48, 40};
    spec.block = 8;
    const Layout layout = form == Form::kOldLast ? Layout::kLastPlain : Layout::kNumbered;
    // The length of the header in each form, which tells the loop below where the data begins.
    const size_t header = form == Form::kCurrent ? 32 : 12;
    const Bytes data = Pattern(88);
    const std::vector<Bytes> volumes = WriteArchive(spec, data);
    size_t opened_ok = 0;
    // Builds a fresh tree for each try with one volume replaced, so damage never adds up from one
    // try to the next.
    auto attempt = [&](size_t which, const Bytes& damaged) {
      auto root = MemoryNode::Root();
      for (size_t i = 0; i < volumes.size(); ++i)
        root->Put(VolumeName(u"arc", u".bxa", layout, i, volumes.size()), i == which ? damaged : volumes[i]);
      Opened opened = Open(root, u"arc1.bxa");
      if (!opened.file) return;
      ++opened_ok;
      const uint64_t size = opened.file->Size();
      // Damaged rows may claim any size: read a bounded piece.
      Bytes buffer(std::min<uint64_t>(size, 4096) + 16);
      uint64_t count = 0;
      opened.file->Read(buffer.data(), buffer.size(), count);
      EXPECT_LE(count, size);
      (void)opened.file->TakeError();
    };
    for (size_t which = 0; which < volumes.size(); ++which) {
      const Bytes& volume = volumes[which];
      // Every shorter length from the empty file up to one byte less than the whole.
      for (size_t n = 0; n < volume.size(); ++n) attempt(which, Bytes(volume.begin(), volume.begin() + n));
      for (size_t at = 0; at < volume.size(); ++at) {
        // The data bytes between header and footer carry nothing to check.
        if (at >= header && at < header + spec.sizes[which]) continue;
        for (uint8_t v : values) {
          Bytes changed = volume;
          // Zeroing a byte that is already 0 changes nothing, so some tries run on the intact set,
          // which then has to open.
          changed[at] = v == 0 ? 0 : static_cast<uint8_t>(changed[at] ^ v);
          attempt(which, changed);
        }
      }
    }
    // Guards the test itself: if every try were refused at opening, the reads would not have been
    // tested at all.
    EXPECT_GT(opened_ok, 0u);
  }
}

}  // namespace
}  // namespace backup_test
