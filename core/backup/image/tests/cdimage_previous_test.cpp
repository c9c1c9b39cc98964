/*
 * Checks that a CDImageBuilderISO can take over a session already on a medium, read from its
 * Joliet or UDF tree, and write a further session after it. The tests burn a small tree into
 * memory, hand those bytes to a second builder and compare the two trees by path, size and start
 * sector. Some append the second builder's output to the first bytes and load again from the new
 * start, so sector numbers count from the start of the joined image. Others patch single fields of
 * records or descriptors in a copy of the image and expect a given error code.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/backup/image/cdimage.h"
#include "core/backup/image/tests/image_test_support.h"
#include "core/common/text.h"

namespace backupmedia {
namespace {

using image_test::Burn;
using image_test::BytesSource;
using image_test::Le16;
using image_test::Le32;

// Builders get a raw pointer to sources_, which the fixture owns. Builders local to a test body
// are destroyed before the fixture, so the pointer outlives them.
class PreviousSessionTest : public ::testing::Test {
 protected:
  std::unique_ptr<FixedImageSources> sources_{image_test::NewFixedSources()};

  std::unique_ptr<CDImageBuilderISO> Make(bool udf) {
    return std::make_unique<CDImageBuilderISO>(udf, false, sources_.get());
  }
  // A first session with a few folders and files.
  std::vector<uint8_t> FirstSession(bool udf, std::unique_ptr<CDImageBuilderISO>* kept = nullptr) {
    auto builder = Make(udf);
    builder->AddFile(BytesSource("alpha"), u"alpha.txt", image_placement::kTree);
    builder->AddFile(BytesSource(image_test::Pattern(5000, 1)), u"docs/Report 2026.text", image_placement::kTree);
    builder->AddFile(BytesSource("b"), u"docs/sub/beta.bin", image_placement::kTree);
    builder->AddFile(BytesSource("x"), u"other/x.txt", image_placement::kTree);
    auto sink = Burn(*builder);
    // EXPECT rather than ASSERT, because ASSERT_* returns without a value and does not compile in
    // a function that returns one.
    EXPECT_FALSE(builder->HasError());
    // After the burn the builder's tree carries the sizes and sectors that were laid out, so a
    // test that keeps it has the expected values for what a load must find.
    if (kept) *kept = std::move(builder);
    return sink->bytes;
  }
  // Loads the session that starts at start_sector of medium.
  std::unique_ptr<CDImageBuilderISO> Load(const std::vector<uint8_t>& medium, bool udf, uint32_t start_sector = 0) {
    auto builder = Make(udf);
    auto volume = image_test::Medium(medium);
    // The session's start reaches the loader as the volume's position, not as an argument. The
    // product is taken in 64 bits, so a high sector number does not wrap.
    volume->Seek(start_sector * 2048ull);
    builder->LoadPreviousSession(volume.get());
    return builder;
  }
};

// Every file below dir with its path, size and start sector.
std::map<std::u16string, std::pair<int64_t, uint32_t>> Files(CDImageDir* dir, const std::u16string& prefix = u"") {
  // The map sorts by path, so two trees compare equal whatever the order of their children.
  // Folders show only as prefixes such as docs/sub/, and an empty folder leaves no entry.
  std::map<std::u16string, std::pair<int64_t, uint32_t>> out;
  for (auto& child : dir->children) {
    if (child->GetKind() == image_kind::kDirectory) {
      auto sub = Files(static_cast<CDImageDir*>(child.get()), prefix + child->long_name + u"/");
      out.insert(sub.begin(), sub.end());
    } else {
      out[prefix + child->long_name] = {child->size, child->start_sector};
    }
  }
  return out;
}

// Makes a patched UDF descriptor valid again, so that a test meets the check it aims at and not
// the one on the tag. The CRC covers crc_length bytes after the 16-byte tag. The length stored in
// the tag is not rewritten, so the caller must pass the one the tag holds.
void Reseal(uint8_t* d, size_t crc_length) {
  const uint16_t crc = UdfCrc(d + 16, crc_length);
  d[8] = static_cast<uint8_t>(crc);
  d[9] = static_cast<uint8_t>(crc >> 8);
  // The checksum is the sum, modulo 256, of the other fifteen tag bytes. It comes last because the
  // CRC bytes stored just above are part of that sum.
  uint8_t sum = 0;
  for (int i = 0; i < 16; ++i) {
    if (i != 4) sum = static_cast<uint8_t>(sum + d[i]);
  }
  d[4] = sum;
}

// The offset in medium of the Joliet record named name (narrow name).
size_t FindJolietRecord(const std::vector<uint8_t>& medium, const std::string& name) {
  // Joliet names are big-endian 16-bit characters, so a zero goes before each ASCII byte: "sub" is
  // searched as 00 73 00 75 00 62.
  std::string wide;
  for (char c : name) wide += std::string{'\0', c};
  const std::string bytes(medium.begin(), medium.end());
  // A directory record has the name's length right before the name (the
  // path tables hold the same names after a parent number).
  for (size_t at = bytes.find(wide); at != std::string::npos; at = bytes.find(wide, at + 1)) {
    // The name starts 33 bytes into a record and its length in bytes stands at offset 32. The
    // length also rules out the tail of a longer name: "xy" needs a 4 there, but inside "abcxy"
    // the byte before it is the letter c.
    if (at >= 33 && medium[at - 1] == wide.size()) return at - 33;
  }
  ADD_FAILURE() << name;
  return 0;
}

// Loads a Joliet session, then adds and removes a file and writes a second session that must still
// find the old data.
TEST_F(PreviousSessionTest, JolietRoundTripKeepsExtentsSizesAndDates) {
  std::unique_ptr<CDImageBuilderISO> first;
  const auto medium = FirstSession(false, &first);
  auto loaded = Load(medium, false);
  ASSERT_FALSE(loaded->HasError()) << Common::ErrorToText(loaded->PeekError());
  EXPECT_EQ(Files(loaded->Root()), Files(first->Root()));
  EXPECT_EQ(loaded->SessionSectors(), first->SessionSectors());
  CDImageFile* alpha = CDImageBuilderISO::FindChild(loaded->Root(), u"alpha.txt");
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->GetKind(), image_kind::kOld);
  EXPECT_EQ(alpha->iso_name, "ALPHA.TXT");
  // The date comes from the fixed clock of the sources and has passed through the directory
  // record, whose zone byte counts quarter hours: 4 times 15 gives the 60 minutes below.
  EXPECT_EQ(alpha->timestamp.year, 2026);
  EXPECT_EQ(alpha->timestamp.hour, 6);
  EXPECT_EQ(alpha->timestamp.OffsetMinutes(), 60);
  EXPECT_FALSE(static_cast<CDImageOldFile*>(alpha)->udf_entry_on_medium);

  // A second session lists the old files next to a new one.
  loaded->AddFile(BytesSource("gamma"), u"docs/gamma.txt", image_placement::kTree);
  loaded->Remove(u"other/x.txt");
  ASSERT_FALSE(loaded->HasError());
  // The second session starts where the first one ends, so appending its bytes below puts every
  // sector at its absolute number.
  const uint32_t start = first->SessionSectors();
  auto second = std::make_unique<image_test::Sink>();
  loaded->BurnEx(second.get(), start, 100000);
  ASSERT_FALSE(loaded->HasError());
  std::vector<uint8_t> both = medium;
  both.insert(both.end(), second->bytes.begin(), second->bytes.end());
  auto again = Load(both, false, start);
  ASSERT_FALSE(again->HasError());
  auto files = Files(again->Root());
  // Three of the four old files remain and gamma.txt joins them.
  EXPECT_EQ(files.size(), 4u);
  // The old file keeps its size and its extent in the first session; the new directory just points
  // back at it.
  EXPECT_EQ(files[u"docs/Report 2026.text"], Files(first->Root())[u"docs/Report 2026.text"]);
  EXPECT_EQ(files.count(u"other/x.txt"), 0u);
  const uint32_t gamma = files[u"docs/gamma.txt"].second;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&both[gamma * 2048ull]), 5), "gamma");
}

// 0x7FFFF801 is one byte more than the largest extent of whole sectors, 0x7FFFF800 bytes, so the
// file takes two Joliet records, the second of length 1. Loading must add them up to one entry
// again.
TEST_F(PreviousSessionTest, MultiExtentFileIsJoined) {
  auto builder = Make(false);
  // An entry of an older session has no source to read from, so the test can list a file of 2 GiB
  // without supplying its data.
  auto old = std::make_unique<CDImageOldFile>();
  old->long_name = u"huge.bin";
  old->SetSize(0x7FFFF801);
  old->start_sector = 5000;
  builder->Root()->children.push_back(std::move(old));
  auto sink = Burn(*builder);
  ASSERT_FALSE(builder->HasError());
  auto loaded = Load(sink->bytes, false);
  ASSERT_FALSE(loaded->HasError()) << Common::ErrorToText(loaded->PeekError());
  CDImageFile* huge = CDImageBuilderISO::FindChild(loaded->Root(), u"huge.bin");
  ASSERT_NE(huge, nullptr);
  EXPECT_EQ(huge->size, 0x7FFFF801);
  EXPECT_EQ(huge->start_sector, 5000u);
  // A file of several extents has no name in the ISO tree, which leaves this one empty after the
  // load.
  EXPECT_EQ(huge->iso_name, "");
}

TEST_F(PreviousSessionTest, UdfRoundTripReusesFileEntries) {
  std::unique_ptr<CDImageBuilderISO> first;
  const auto medium = FirstSession(true, &first);
  // A builder made without UDF refuses a medium that carries UDF, although the same bytes load in
  // a UDF builder just below.
  auto refused = Load(medium, false);
  EXPECT_EQ(refused->TakeError().Code(), file_error::kCorrupted);

  auto loaded = Load(medium, true);
  ASSERT_FALSE(loaded->HasError()) << Common::ErrorToText(loaded->PeekError());
  EXPECT_EQ(Files(loaded->Root()), Files(first->Root()));
  // The cast holds because loaded files are CDImageOldFile entries, the type that knows whether a
  // UDF file entry lies on the medium.
  auto* report = static_cast<CDImageOldFile*>(
      CDImageBuilderISO::FindChild(static_cast<CDImageDir*>(CDImageBuilderISO::FindChild(loaded->Root(), u"docs")),
                                   u"Report 2026.text"));
  EXPECT_TRUE(report->udf_entry_on_medium);
  const uint32_t old_entry = report->udf_entry_sector;
  // The report was the first entry added below docs, which is why it is looked up as child 0.
  EXPECT_EQ(old_entry, static_cast<CDImageDir*>(CDImageBuilderISO::FindChild(first->Root(), u"docs"))
                           ->children[0]->udf_entry_sector);

  // The next session points at the old entry instead of writing a new one.
  loaded->AddFile(BytesSource("new"), u"new.txt", image_placement::kTree);
  const uint32_t start = first->SessionSectors();
  auto second = std::make_unique<image_test::Sink>();
  loaded->BurnEx(second.get(), start, 100000);
  ASSERT_FALSE(loaded->HasError());
  // report still points into the tree of loaded, so this line also relies on BurnEx keeping the
  // object of an old entry.
  EXPECT_EQ(report->udf_entry_sector, old_entry);
  std::vector<uint8_t> both = medium;
  both.insert(both.end(), second->bytes.begin(), second->bytes.end());
  auto again = Load(both, true, start);
  ASSERT_FALSE(again->HasError()) << Common::ErrorToText(again->PeekError());
  EXPECT_EQ(Files(again->Root()).size(), 5u);
}

// A medium read as a disc drive reads it: whole sectors from a sector boundary.
class SectorMedium : public ri_file {
 public:
  // Keeps its own copy of the bytes, so the vector passed in may change or go away afterwards.
  explicit SectorMedium(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  using i_file::Read;
  // Rounds the request down to whole sectors, so 5000 bytes asked for give 4096. A position inside
  // a sector, a request below one sector or a range past the end yields a count of 0 without
  // setting an error.
  void Read(void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    // Counted before the checks, so refused reads also weigh on the limits the tests set.
    ++reads;
    if (HasError()) return;
    const uint64_t whole = length / 2048 * 2048;
    if (position_ % 2048 || whole == 0 || position_ + whole > bytes_.size()) return;
    std::memcpy(buffer, bytes_.data() + position_, whole);
    position_ += whole;
    count = whole;
  }
  void Rewind() override { position_ = 0; }
  uint64_t Size() override { return bytes_.size(); }
  uint64_t Seek(uint64_t position) override { return position_ = position; }
  // A negative delta becomes a large unsigned value, and the sum wraps round to the position that
  // many bytes earlier. Nothing is clamped here; Read checks the range.
  uint64_t SeekRel(int64_t delta) override { return position_ += static_cast<uint64_t>(delta); }
  uint64_t SeekEnd(int64_t delta) override { return position_ = bytes_.size() + static_cast<uint64_t>(delta); }

  size_t reads = 0;  // a disc read each, a recorder program run on a recorder

 private:
  std::vector<uint8_t> bytes_;
  uint64_t position_ = 0;
};

TEST_F(PreviousSessionTest, UdfLoadsThroughAReaderOfWholeSectors) {
  std::unique_ptr<CDImageBuilderISO> first;
  const auto medium = FirstSession(true, &first);
  auto loaded = Make(true);
  // A new medium stands at position 0, the start of the first session, so no seek is needed.
  SectorMedium volume(medium);
  loaded->LoadPreviousSession(&volume);
  ASSERT_FALSE(loaded->HasError()) << Common::ErrorToText(loaded->PeekError());
  EXPECT_EQ(Files(loaded->Root()), Files(first->Root()));
}

// A session of many files loads in reads that grow with its sectors, not
// its entries: the file entries that lie together are read together, also
// those kept from an older session.
TEST_F(PreviousSessionTest, UdfTreesLoadInRunsOfSectors) {
  auto builder = Make(true);
  for (int i = 0; i < 3000; ++i) {
    // Files 0 to 1999 go into the root and the other 1000 into folder0 to folder9, 100 in each,
    // which makes 11 folders with the root.
    const std::u16string folder = i < 2000 ? u"" : u"folder" + Common::Utf8StringToWide(std::to_string(i % 10)) + u"/";
    const std::u16string name = folder + u"f" + Common::Utf8StringToWide(std::to_string(i)) + u".txt";
    builder->AddFile(BytesSource("x"), name.c_str(), image_placement::kTree);
  }
  auto first = Burn(*builder);
  ASSERT_FALSE(builder->HasError());
  SectorMedium volume(first->bytes);
  auto loaded = Make(true);
  loaded->LoadPreviousSession(&volume);
  ASSERT_FALSE(loaded->HasError()) << Common::ErrorToText(loaded->PeekError());
  EXPECT_EQ(Files(loaded->Root()), Files(builder->Root()));
  // The volume's start and descriptors, then per folder its entry, its
  // identifiers and its files' entries (3,000 file entries in 11 folders).
  EXPECT_LE(volume.reads, 8u + 3u * 11u + 3000u / 256u) << volume.reads;

  // A second session: the old entries stay where they were, the new ones follow their folders.
  for (int i = 0; i < 300; ++i) {
    const std::u16string name = u"new" + Common::Utf8StringToWide(std::to_string(i)) + u".txt";
    loaded->AddFile(BytesSource("y"), name.c_str(), image_placement::kTree);
  }
  const uint32_t start = builder->SessionSectors();
  auto second = std::make_unique<image_test::Sink>();
  loaded->BurnEx(second.get(), start, 1000000);
  ASSERT_FALSE(loaded->HasError());
  std::vector<uint8_t> both = first->bytes;
  // Pads the first image to the sector where the second was told to start; without it a shorter
  // image would shift every sector of the second session.
  both.resize(start * 2048ull, 0);
  both.insert(both.end(), second->bytes.begin(), second->bytes.end());
  SectorMedium again(both);
  again.Seek(start * 2048ull);
  auto twice = Make(true);
  twice->LoadPreviousSession(&again);
  ASSERT_FALSE(twice->HasError()) << Common::ErrorToText(twice->PeekError());
  EXPECT_EQ(Files(twice->Root()).size(), 3300u);
  // With 300 more files the limit is 8 + 33 + 12 + 11 = 64. The last term leaves one more read per
  // folder, as old and new entries lie in different sessions.
  EXPECT_LE(again.reads, 8u + 3u * 11u + 3300u / 256u + 11u) << again.reads;
}

// Trees of many folders, each listed in its own sectors: the reads follow
// the sectors the tree takes, not its folders. Per case the start and the
// descriptors take a handful of reads, the tree itself about one per 256
// sectors it spans (entries and identifiers of UDF, folders of Joliet).
TEST_F(PreviousSessionTest, TreesOfManyFoldersLoadInRunsOfSectors) {
  struct Case {
    bool udf;
    int files;
    int folders;
  } cases[] = {{true, 3000, 1000}, {true, 300, 100}, {false, 3000, 1000}, {false, 300, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.udf ? "UDF " : "Joliet ") + std::to_string(c.files) + " files in " +
                 std::to_string(c.folders) + " folders");
    auto builder = Make(c.udf);
    for (int i = 0; i < c.files; ++i) {
      // File i goes into folder i modulo folders, so each folder gets three files in all four
      // cases.
      const std::u16string name = u"d" + Common::Utf8StringToWide(std::to_string(i % c.folders)) + u"/f" +
                                  Common::Utf8StringToWide(std::to_string(i)) + u".txt";
      builder->AddFile(BytesSource("x"), name.c_str(), image_placement::kTree);
    }
    auto first = Burn(*builder);
    ASSERT_FALSE(builder->HasError());
    SectorMedium volume(first->bytes);
    auto loaded = Make(c.udf);
    loaded->LoadPreviousSession(&volume);
    ASSERT_FALSE(loaded->HasError()) << Common::ErrorToText(loaded->PeekError());
    EXPECT_EQ(Files(loaded->Root()), Files(builder->Root()));
    // UDF: an entry per folder and file and an identifier area per folder;
    // Joliet: a sector per folder.
    const size_t tree_sectors = c.udf ? 2 * (c.folders + 1) + c.files : c.folders + 1;
    // For UDF with 1,000 folders the tree takes 2 * 1001 + 3000 = 5002 sectors, which allows 8 + 2
    // * 20 = 48 reads. Joliet with as many folders takes 1001 sectors and may use 16.
    EXPECT_LE(volume.reads, 8 + 2 * (tree_sectors / 256 + 1)) << volume.reads;
  }
}

TEST_F(PreviousSessionTest, UdfAnchorAtTheLastSectorSuffices) {
  const auto medium = FirstSession(true);
  std::vector<uint8_t> patched = medium;
  // The anchors lie at sector 256, at the last sector and 256 before it. In an image of 608
  // sectors that is 256, 607 and 351.
  const size_t last = patched.size() / 2048 - 1;
  for (size_t s : {size_t{256}, last - 256}) std::memset(&patched[s * 2048], 0, 2048);
  auto loaded = Load(patched, true);
  EXPECT_FALSE(loaded->HasError()) << Common::ErrorToText(loaded->PeekError());
  EXPECT_EQ(Files(loaded->Root()).size(), 4u);
  // Without any anchor the Joliet tree is read instead.
  std::memset(&patched[last * 2048], 0, 2048);
  auto joliet = Load(patched, true);
  EXPECT_FALSE(joliet->HasError());
  // The builder was made for UDF, so the missing file entry is what shows that the tree came from
  // Joliet.
  EXPECT_FALSE(static_cast<CDImageOldFile*>(CDImageBuilderISO::FindChild(joliet->Root(), u"alpha.txt"))->udf_entry_on_medium);
}

TEST_F(PreviousSessionTest, UdfOfAnotherImplementationIsRefused) {
  const auto medium = FirstSession(true);
  std::vector<uint8_t> patched = medium;
  // The anchor at sector 256 holds the start of the main descriptor sequence in bytes 20 to 23.
  // The second copy follows 16 sectors later, and both are patched so that neither names the usual
  // implementation.
  const uint32_t main = Le32(&patched[256 * 2048 + 20]);
  for (uint32_t base : {main, main + 16}) {
    uint8_t* pvd = &patched[base * 2048ull];
    ASSERT_EQ(Le16(pvd), 1u);
    // The implementation identifier starts at offset 388 with a flags byte, so its text begins one
    // byte on.
    std::memcpy(pvd + 388 + 1, "*Other", 6);
    // 496 is the 512-byte descriptor without its tag. With the tag valid again, the identifier is
    // what the load objects to.
    Reseal(pvd, 496);
  }
  auto loaded = Load(patched, true);
  // Unlike a medium without anchors, this one does not fall back to its Joliet tree.
  EXPECT_EQ(loaded->TakeError().Code(), file_error::kCorrupted);
}

TEST_F(PreviousSessionTest, DeletedUdfIdentifierIsSkipped) {
  std::unique_ptr<CDImageBuilderISO> first;
  std::vector<uint8_t> medium = FirstSession(true, &first);
  // A folder's identifiers start in the sector after its file entry. The parent's comes first and
  // has no name, so it takes 38 bytes, padded to 40.
  const uint32_t area = first->Root()->udf_entry_sector + 1;
  uint8_t* f = &medium[area * 2048ull + 40];  // the first child after the parent entry
  // 257 is the tag of a file identifier descriptor; the check stops the test if the layout has
  // moved.
  ASSERT_EQ(Le16(f), 257u);
  // Bit 2 of the file characteristics marks an identifier as deleted.
  f[18] |= 0x04;
  Reseal(f, Le16(f + 10));
  auto loaded = Load(medium, true);
  ASSERT_FALSE(loaded->HasError()) << Common::ErrorToText(loaded->PeekError());
  // The root had alpha.txt, docs and other, so two children remain.
  EXPECT_EQ(loaded->Root()->children.size(), 2u);
}

TEST_F(PreviousSessionTest, JolietVersionSuffix) {
  auto builder = Make(false);
  builder->AddFile(BytesSource("v"), u"abcxy", image_placement::kTree);
  builder->AddFile(BytesSource("w"), u"xy", image_placement::kTree);
  std::vector<uint8_t> medium = Burn(*builder)->bytes;
  std::vector<uint8_t> patched = medium;
  for (const char* name : {"abcxy", "xy"}) {
    const size_t r = FindJolietRecord(patched, name);
    // Names end with two bytes per character, so name_end - 3 and name_end - 1 are the low bytes
    // of the last two. Thus "abcxy" becomes "abc;1" and "xy" becomes ";1".
    const size_t name_end = r + 33 + patched[r + 32];
    patched[name_end - 3] = ';';
    patched[name_end - 1] = '1';
  }
  // "abc;1" loads as "abc"; ";1" alone is refused for its semicolon.
  auto refused = Load(patched, false);
  EXPECT_EQ(refused->TakeError().Code(), file_error::kCorrupted);
  // Starts again from the unpatched image and changes just the longer name. Bytes 7 and 9 of the
  // name are the low bytes of its fourth and fifth characters.
  const size_t r = FindJolietRecord(medium, "abcxy");
  medium[r + 33 + 7] = ';';
  medium[r + 33 + 9] = '1';
  auto loaded = Load(medium, false);
  ASSERT_FALSE(loaded->HasError()) << Common::ErrorToText(loaded->PeekError());
  EXPECT_NE(CDImageBuilderISO::FindChild(loaded->Root(), u"abc"), nullptr);
}

// Damaged Joliet trees: every one is refused as corrupted, none loops.
TEST_F(PreviousSessionTest, DamagedJolietTreesAreRefused) {
  std::unique_ptr<CDImageBuilderISO> first;
  const auto medium = FirstSession(false, &first);
  auto record = [&](std::vector<uint8_t>& m, const std::string& name) { return &m[FindJolietRecord(m, name)]; };
  // Sector 17 holds the Joliet descriptor, with the root's record at offset 156. Its extent is at
  // 158 and its size at 166, both little-endian.
  auto root_extent = Le32(&medium[17 * 2048 + 158]);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  } cases[] = {
      {"two folders share an extent",
       [&](std::vector<uint8_t>& m) { std::memcpy(record(m, "other") + 2, record(m, "docs") + 2, 4); }},
      {"a folder points back at the root",
       [&](std::vector<uint8_t>& m) {
         uint8_t* sub = record(m, "sub");
         for (int i = 0; i < 4; ++i) sub[2 + i] = static_cast<uint8_t>(root_extent >> (8 * i));
         // The root's size is copied as well, so the record describes the root exactly and the
         // loop is what must be noticed.
         std::memcpy(sub + 10, &m[17 * 2048 + 166], 4);
       }},
      {"a folder beyond the medium", [&](std::vector<uint8_t>& m) { std::memset(record(m, "docs") + 2, 0x7F, 4); }},
      {"an odd record length", [&](std::vector<uint8_t>& m) { record(m, "alpha.txt")[0] += 1; }},
      {"a hidden entry", [&](std::vector<uint8_t>& m) { record(m, "alpha.txt")[25] |= 1; }},
      {"a folder record of 5 MiB",
       [&](std::vector<uint8_t>& m) {
         // Bytes 10 to 13 are the little-endian size, here 0x00500000, which is 5,242,880 bytes.
         uint8_t* d = record(m, "docs");
         d[10] = 0;
         d[11] = 0;
         d[12] = 0x50;
         d[13] = 0;
       }},
      {"a root of no size", [&](std::vector<uint8_t>& m) { std::memset(&m[17 * 2048 + 166], 0, 4); }},
      {"a self record of another extent", [&](std::vector<uint8_t>& m) { m[root_extent * 2048ull + 2] ^= 1; }},
  };
  for (const Case& c : cases) {
    // Every case damages a copy of its own, so the cases do not add up.
    std::vector<uint8_t> patched = medium;
    c.damage(patched);
    auto loaded = Load(patched, false);
    EXPECT_EQ(loaded->TakeError().Code(), file_error::kCorrupted) << c.what;
  }
}

TEST_F(PreviousSessionTest, DuplicateJolietNamesAreRefused) {
  auto builder = Make(false);
  // AddFile refuses names that differ only in case, so the twins start with different digits and
  // the image is patched. Byte 9 of the name is the low byte of the fifth character, which turns
  // "TWIN2" into "TWIN1".
  builder->AddFile(BytesSource("1"), u"twin1", image_placement::kTree);
  builder->AddFile(BytesSource("2"), u"TWIN2", image_placement::kTree);
  std::vector<uint8_t> medium = Burn(*builder)->bytes;
  medium[FindJolietRecord(medium, "TWIN2") + 33 + 9] = '1';
  auto loaded = Load(medium, false);
  ASSERT_TRUE(loaded->HasError());
  EXPECT_EQ(loaded->TakeError().Code(), file_error::kCorrupted);  // the same name but for case
}

TEST_F(PreviousSessionTest, DamagedUdfTreesAreRefused) {
  std::unique_ptr<CDImageBuilderISO> first;
  const auto medium = FirstSession(true, &first);
  auto* docs = static_cast<CDImageDir*>(CDImageBuilderISO::FindChild(first->Root(), u"docs"));
  auto* sub = static_cast<CDImageDir*>(CDImageBuilderISO::FindChild(docs, u"sub"));
  // The identifier of sub in docs' area.
  auto sub_identifier = [&](std::vector<uint8_t>& m) -> uint8_t* {
    uint8_t* area = &m[(docs->udf_entry_sector + 1) * 2048ull];
    for (uint32_t at = 0; at < docs->udf_area_size;) {
      uint8_t* f = area + at;
      // Identifiers store a block number 16 lower than the sector in the image. The parent
      // identifier at offset 0 is passed over.
      if (Le32(f + 24) + 16 == sub->udf_entry_sector && at > 0) return f;
      // An identifier has 38 fixed bytes and its name, padded to a multiple of 4: a name field of
      // 4 bytes gives 42, stepped as 44.
      at += (f[19] + 38 + 3) & ~3u;
    }
    ADD_FAILURE() << "no identifier";
    return area;
  };
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  } cases[] = {
      {"a folder identifier pointing at the root",
       [&](std::vector<uint8_t>& m) {
         uint8_t* f = sub_identifier(m);
         const uint32_t root = first->Root()->udf_entry_sector - 16;
         for (int i = 0; i < 4; ++i) f[24 + i] = static_cast<uint8_t>(root >> (8 * i));
         // Resealed, so the tag is sound and the pointer to the root is the one thing left to
         // refuse.
         Reseal(f, Le16(f + 10));
       }},
      {"a file entry beyond the medium",
       [&](std::vector<uint8_t>& m) {
         uint8_t* f = sub_identifier(m);
         std::memset(f + 24, 0x7F, 4);
         Reseal(f, Le16(f + 10));
       }},
      {"an identifier area of 5 MiB",
       [&](std::vector<uint8_t>& m) {
         // Bytes 56 to 58 are the low part of the entry's information length, set to 0x500000.
         uint8_t* fe = &m[sub->udf_entry_sector * 2048ull];
         fe[56] = 0;
         fe[57] = 0;
         fe[58] = 0x50;
         Reseal(fe, Le16(fe + 10));
       }},
      {"a bad tag checksum", [&](std::vector<uint8_t>& m) { m[sub->udf_entry_sector * 2048ull + 4] ^= 1; }},
      {"an absurd allocation length",
       [&](std::vector<uint8_t>& m) {
         uint8_t* fe = &m[sub->udf_entry_sector * 2048ull];
         // The length of the allocation descriptors becomes 0x07F8, or 2040 bytes. They start at
         // offset 176, so they would end at 2216, past the 2048-byte sector.
         fe[172] = 0xF8;
         fe[173] = 0x07;
         Reseal(fe, Le16(fe + 10));
       }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> patched = medium;
    c.damage(patched);
    auto loaded = Load(patched, true);
    EXPECT_EQ(loaded->TakeError().Code(), file_error::kCorrupted) << c.what;
  }
}

TEST_F(PreviousSessionTest, OnlyAFreshBuilderLoads) {
  const auto medium = FirstSession(false);
  auto busy = Make(false);
  // One entry in the tree is enough to make the builder unfit for loading.
  busy->AddFile(BytesSource("x"), u"x", image_placement::kTree);
  auto volume = image_test::Medium(medium);
  busy->LoadPreviousSession(volume.get());
  EXPECT_EQ(busy->TakeError().Code(), file_error::kCreate);
  auto none = Make(false);
  none->LoadPreviousSession(nullptr);
  EXPECT_EQ(none->TakeError().Code(), file_error::kRead);
  // 64 zeroed sectors can be read but hold no descriptors, so the medium counts as corrupted; with
  // the 20 sectors below, the end of the file is met first.
  auto empty = Load(std::vector<uint8_t>(64 * 2048, 0), false);
  EXPECT_EQ(empty->TakeError().Code(), file_error::kCorrupted);
  auto short_medium = Load(std::vector<uint8_t>(20 * 2048, 0), false);
  EXPECT_EQ(short_medium->TakeError().Code(), file_error::kEndOfFile);
}

TEST_F(PreviousSessionTest, BootCatalogueIsKeptForLaterSessions) {
  auto builder = Make(false);
  builder->AddFile(BytesSource(std::string(2048, 'b')), u"", image_placement::kBootImage);
  auto sink = Burn(*builder);
  ASSERT_FALSE(builder->HasError());
  auto loaded = Load(sink->bytes, false);
  ASSERT_FALSE(loaded->HasError());
  EXPECT_EQ(loaded->BootCatalogSector(), builder->BootCatalogSector());
  auto second = std::make_unique<image_test::Sink>();
  // Sector 608 is the end of a first session of the smallest length. The sink numbers its own
  // sectors from 0, so Sector(17) below is sector 625 of the medium.
  loaded->BurnEx(second.get(), 608, 100000);
  ASSERT_FALSE(loaded->HasError());
  EXPECT_EQ(second->Sector(17)[0], 0);  // the boot record after the primary descriptor
  // Offset 71 of the boot record holds the catalogue's sector, which still lies in the first
  // session.
  EXPECT_EQ(Le32(second->Sector(17) + 71), builder->BootCatalogSector());
}

}  // namespace
}  // namespace backupmedia
