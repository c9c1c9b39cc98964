/*
 * Checks the sessions CDImageBuilderISO lays out: descriptors, names, directory records, dates,
 * placements, size limits and streamed data. Most tests fill a builder, burn it into a sink in
 * memory and read fields back at their fixed offsets, with fixed sources making clock and random
 * values repeatable. An error stays pending and makes later additions return at once, so tests
 * collect it with TakeError before they go on with the same builder. After a burn the entries
 * count as old ones, which is what allows removing, renaming and replacing them. The last tests
 * let outside tools check the digest and read the tree.
 */
#include "core/backup/image/cdimage.h"

#include <gtest/gtest.h>

#include "core/backup/image/tests/image_test_support.h"
#include "core/common/text.h"

namespace backupmedia {
namespace {

using image_test::Burn;
using image_test::BytesSource;
using image_test::Le32;
using image_test::PatternSource;
using image_test::Sink;

// The fixture owns the sources and hands builders a raw pointer, so a builder must not outlive the
// test it is made in.
class CDImageTest : public ::testing::Test {
 protected:
  std::unique_ptr<FixedImageSources> sources_{image_test::NewFixedSources()};
  std::unique_ptr<CDImageBuilderISO> Make(bool udf = false, bool hybrid = false) {
    return std::make_unique<CDImageBuilderISO>(udf, hybrid, sources_.get());
  }
};

std::string Hex(const uint8_t* digest) {
  char text[33];
  // Each call writes two digits and a terminator that the next call overwrites, so 16 bytes need
  // 32 characters and one last zero.
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
  return text;
}

// The directory records of one directory extent: name (Joliet names
// narrowed), extent, size, flags.
struct Record {
  std::string name;
  uint32_t extent;
  uint32_t size;
  uint8_t flags;
};
// Walks the records by their length byte. The directory's own record and its parent's come first,
// so callers find the first real entry at index 2.
std::vector<Record> Records(const uint8_t* extent, uint32_t bytes, bool joliet) {
  std::vector<Record> out;
  for (uint32_t at = 0; at < bytes;) {
    const uint8_t length = extent[at];
    if (length == 0) {
      // A record does not cross a sector boundary, and a length of 0 means the rest of the sector
      // is filler. From offset 2008, for example, the walk goes on at 2048.
      at = (at / 2048 + 1) * 2048;
      continue;
    }
    Record r{std::string(), Le32(extent + at + 2), Le32(extent + at + 10), extent[at + 25]};
    const uint8_t name_length = extent[at + 32];
    // A Joliet character takes two bytes, high byte first, so the loop steps by 2 and keeps the
    // low byte; ISO names are taken byte by byte.
    for (uint8_t i = 0; i < name_length; i += joliet ? 2 : 1) r.name.push_back(static_cast<char>(extent[at + 33 + i + (joliet ? 1 : 0)]));
    out.push_back(r);
    at += length;
  }
  return out;
}

// Pins the fixed layout: descriptors from sector 16, then path tables and root directory of the
// ISO tree at 32 to 34 and those of the Joliet tree at 35 to 37.
TEST_F(CDImageTest, EmptyFirstSessionLayout) {
  auto builder = Make();
  auto sink = Burn(*builder);
  ASSERT_FALSE(builder->HasError()) << Common::ErrorToText(builder->PeekError());
  // 38 sectors are in use, but a session is never shorter than 608.
  EXPECT_EQ(builder->SessionSectors(), 608u);
  ASSERT_EQ(sink->bytes.size(), 608u * 2048);
  EXPECT_EQ(sink->flushes, 1);
  const uint8_t* pvd = sink->Sector(16);
  EXPECT_EQ(pvd[0], 1);
  EXPECT_EQ(0, std::memcmp(pvd + 1, "CD001", 5));
  EXPECT_EQ(Le32(pvd + 80), 608u);
  // Offset 140 locates the little-endian path table and 148 the big-endian one, whose low byte is
  // therefore the fourth.
  EXPECT_EQ(Le32(pvd + 140), 32u);
  EXPECT_EQ(pvd[148 + 3], 33);           // type M table, big-endian
  EXPECT_EQ(Le32(pvd + 156 + 2), 34u);  // ISO root
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pvd + 40), 14), "VELTRANE_MEDIA");
  // 813 is the creation date: 16 digits down to hundredths of a second, then a byte for the zone.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pvd + 813), 16), "2026030406060700");
  EXPECT_EQ(pvd[813 + 16], 4);  // one hour east: four quarter hours
  const uint8_t* svd = sink->Sector(17);
  EXPECT_EQ(svd[0], 2);
  // The last character of the escape sequence, which declares UCS-2 level 3 and so marks the
  // descriptor as Joliet.
  EXPECT_EQ(svd[90], 0x45);
  EXPECT_EQ(Le32(svd + 80), 608u);
  EXPECT_EQ(Le32(svd + 140), 35u);
  EXPECT_EQ(svd[148 + 3], 36);
  EXPECT_EQ(Le32(svd + 156 + 2), 37u);  // Joliet root
  EXPECT_EQ(sink->Sector(18)[0], 255);
  // Samples the unused areas: the start, both ends of the gap between the terminator and the path
  // tables, and both ends of the padding.
  for (uint32_t s : {0u, 19u, 31u, 38u, 607u}) {
    const uint8_t* sector = sink->Sector(s);
    EXPECT_TRUE(std::all_of(sector, sector + 2048, [](uint8_t b) { return b == 0; })) << s;
  }
  // The root directories hold their two records.
  EXPECT_EQ(Records(sink->Sector(34), 2048, false).size(), 2u);
  EXPECT_EQ(Records(sink->Sector(37), 2048, true).size(), 2u);
  EXPECT_FALSE(builder->Modified());
}

TEST_F(CDImageTest, SessionNeedsSixHundredEightSectorsOfRoom) {
  auto tight = Make();
  auto sink = std::make_unique<Sink>();
  // The third argument is the sector where the medium ends, so this leaves 607 sectors, one too
  // few.
  tight->BurnEx(sink.get(), 64, 64 + 607);
  EXPECT_EQ(tight->TakeError().Code(), file_error::kDiskFull);
  auto fits = Make();
  fits->BurnEx(sink.get(), 64, 64 + 608);
  EXPECT_FALSE(fits->HasError());
  auto none = Make();
  // A missing output is reported as a write error rather than used.
  none->BurnEx(nullptr, 0, 1000);
  EXPECT_EQ(none->TakeError().Code(), file_error::kWrite);
}

TEST_F(CDImageTest, PathsAndNames) {
  // 110 UTF-16 units is the longest name accepted; the case with one more is refused.
  const std::u16string unit110(110, u'n');
  struct Case {
    std::u16string path;
    int32_t error;
    std::u16string joliet;
    // An empty string means that the entry is left out of the ISO tree and shows in Joliet alone,
    // as with two dots, a space or 32 characters.
    std::string iso;
  } cases[] = {
      {u"readme.txt", 0, u"readme.txt", "README.TXT"},
      {u"\\\\lead//sep.txt", 0, u"sep.txt", "SEP.TXT"},
      {u"trail. . ", 0, u"trail", "TRAIL"},
      {unit110, 0, unit110, ""},
      {unit110 + u"n", file_error::kCreate, u"", ""},
      {u"ends/", file_error::kCreate, u"", ""},
      {u". .", file_error::kCreate, u"", ""},
      {u"a:b", file_error::kCreate, u"", ""},
      {u"two.dots.txt", 0, u"two.dots.txt", ""},
      {u"with space.txt", 0, u"with space.txt", ""},
      {std::u16string(32, u'x'), 0, std::u16string(32, u'x'), ""},
      {std::u16string(31, u'x'), 0, std::u16string(31, u'x'), std::string(31, 'X')},
  };
  for (const Case& c : cases) {
    // Every path gets a new builder, so no case meets the names or the error of another.
    auto builder = Make();
    builder->AddFile(BytesSource("x"), c.path.c_str(), image_placement::kTree);
    const std::string label = Common::WideToUtf8String(c.path);
    EXPECT_EQ(builder->TakeError().Code(), c.error) << label;
    if (c.error) continue;
    ASSERT_EQ(builder->Root()->children.size(), 1u) << label;
    CDImageFile* entry = builder->Root()->children[0].get();
    // The path with separators makes a folder "lead" first; the leading and doubled separators add
    // no folders of their own.
    if (entry->GetKind() == image_kind::kDirectory) entry = static_cast<CDImageDir*>(entry)->children[0].get();
    EXPECT_EQ(entry->long_name, c.joliet) << label;
    EXPECT_EQ(entry->iso_name, c.iso) << label;
  }
}

TEST_F(CDImageTest, DirectoryIsoNamesFollowTheirParents) {
  auto builder = Make();
  builder->AddFile(BytesSource("x"), u"dir.ext/inner/file.txt", image_placement::kTree);
  builder->AddFile(BytesSource("x"), u"l1/l2/l3/l4/l5/l6/l7/deep.txt", image_placement::kTree);
  ASSERT_FALSE(builder->HasError());
  auto* dotted = static_cast<CDImageDir*>(CDImageBuilderISO::FindChild(builder->Root(), u"dir.ext"));
  // A folder name with a dot is no ISO name. Its subfolder "inner" would be a legal one but has no
  // place in the ISO tree without its parent.
  EXPECT_EQ(dotted->iso_name, "");
  EXPECT_EQ(static_cast<CDImageDir*>(dotted->children[0].get())->iso_name, "");
  CDImageDir* d = builder->Root();
  for (int level = 1; level <= 7; ++level) {
    // back() picks l1 at the root, as it was added after dir.ext; below that each folder has a
    // single child.
    d = static_cast<CDImageDir*>(d->children.back().get());
    // Six levels below the root keep ISO names, and the seventh falls out.
    EXPECT_EQ(d->iso_name.empty(), level > 6) << level;
  }
  // Nothing below a directory without an ISO name is in the ISO tree.
  auto sink = Burn(*builder);
  ASSERT_FALSE(builder->HasError());
  const uint8_t* pvd = sink->Sector(16);
  const auto root = Records(sink->Sector(Le32(pvd + 158)), 2048, false);
  for (const Record& r : root) EXPECT_NE(r.name, "DIR.EXT");
  // A path table record has 8 bytes and the name, padded to an even length. The root's one-byte
  // name makes 10, and so does "L1" with its two.
  EXPECT_EQ(Le32(pvd + 132), 10u + 6 * 10);  // path table: root and L1..L6
}

TEST_F(CDImageTest, FoldersAreAddedWithTheFoldersAboveThem) {
  auto builder = Make(true);
  builder->AddFile(BytesSource("x"), u"docs/file.txt", image_placement::kTree);
  // Finds docs in spite of the capital, so just sub and deeper are new.
  builder->AddFolder(u"Docs/sub/deeper");
  builder->AddFolder(u"docs\\SUB");       // present already: kept
  builder->AddFolder(u"dotted.name. . ");  // trimmed as file names are
  ASSERT_FALSE(builder->HasError()) << Common::ErrorToText(builder->PeekError());
  struct Refused {
    std::u16string path;
    int32_t code;
  } refused[] = {
      {u"docs/FILE.TXT", file_error::kAlreadyExists},
      {u"docs/file.txt/below", file_error::kCreate},
      {u"a:b", file_error::kCreate},
      {u"tab\there", file_error::kCreate},
      {u"", file_error::kCreate},
      {u". .", file_error::kCreate},
      {std::u16string(111, u'n'), file_error::kCreate},
  };
  for (const Refused& r : refused) {
    builder->AddFolder(r.path.c_str());
    // Taking the error also clears it, without which the next AddFolder would do nothing.
    EXPECT_EQ(builder->TakeError().Code(), r.code) << Common::WideToUtf8String(r.path);
  }
  auto* docs = static_cast<CDImageDir*>(CDImageBuilderISO::FindChild(builder->Root(), u"docs"));
  ASSERT_NE(docs, nullptr);
  ASSERT_EQ(docs->children.size(), 2u);
  auto* sub = static_cast<CDImageDir*>(CDImageBuilderISO::FindChild(docs, u"sub"));
  ASSERT_NE(sub, nullptr);
  // The spelling of the first call stays, although the folder was named again as SUB.
  EXPECT_EQ(sub->long_name, u"sub");
  EXPECT_EQ(sub->iso_name, "SUB");
  ASSERT_EQ(sub->children.size(), 1u);
  EXPECT_EQ(sub->children[0]->GetKind(), image_kind::kDirectory);
  EXPECT_EQ(sub->children[0]->long_name, u"deeper");
  CDImageFile* dotted = CDImageBuilderISO::FindChild(builder->Root(), u"dotted.name");
  ASSERT_NE(dotted, nullptr);
  EXPECT_EQ(dotted->GetKind(), image_kind::kDirectory);
  EXPECT_EQ(dotted->iso_name, "");  // an ISO 9660 folder name has no dot
  EXPECT_TRUE(builder->Modified());

  Burn(*builder);
  ASSERT_FALSE(builder->HasError());
  EXPECT_FALSE(builder->Modified());
  builder->AddFolder(u"docs/sub");  // a folder of the written session
  EXPECT_FALSE(builder->HasError());
  // Naming a folder that is already there changes nothing, so there is still nothing new to write.
  EXPECT_FALSE(builder->Modified());
  builder->AddFolder(u"docs/new");
  EXPECT_TRUE(builder->Modified());
}

TEST_F(CDImageTest, NamesDifferingInCaseCollideUnlessOld) {
  auto builder = Make();
  builder->AddFile(BytesSource("a"), u"Dir/File.txt", image_placement::kTree);
  builder->AddFile(BytesSource("b"), u"dir/fILE.TXT", image_placement::kTree);
  // The two paths differ only in case, and neither the folder nor the file may exist twice.
  EXPECT_EQ(builder->TakeError().Code(), file_error::kAlreadyExists);
  Burn(*builder);  // the file becomes a previous-session entry
  ASSERT_FALSE(builder->HasError());
  builder->AddFile(BytesSource("c"), u"dir/fILE.TXT", image_placement::kTree);
  EXPECT_FALSE(builder->HasError());
  auto* dir = static_cast<CDImageDir*>(builder->Root()->children[0].get());
  // The new file has taken the place of the old one rather than standing beside it, and the new
  // spelling wins.
  ASSERT_EQ(dir->children.size(), 1u);
  EXPECT_EQ(dir->children[0]->GetKind(), image_kind::kNormal);
  EXPECT_EQ(dir->children[0]->long_name, u"fILE.TXT");
}

// 0x7FFFF800 bytes, or 1,048,575 sectors, is the largest extent. One byte more needs a second
// record, and the file then drops out of the ISO tree, which lists files of a single extent.
TEST_F(CDImageTest, LargestExtentAndMultiExtentJolietRecords) {
  struct Case {
    int64_t size;
    bool iso;
    std::vector<uint32_t> lengths;
  } cases[] = {
      {0x7FFFF800, true, {0x7FFFF800u}},
      {0x7FFFF801, false, {0x7FFFF800u, 1u}},
      {2ll * 0x7FFFF800, false, {0x7FFFF800u, 0x7FFFF800u}},
      {0, true, {0u}},
  };
  for (const Case& c : cases) {
    auto builder = Make();
    builder->AddFile(std::make_unique<image_test::ZeroSource>(static_cast<uint64_t>(c.size)), u"big.bin",
                     image_placement::kTree);
    ASSERT_FALSE(builder->HasError());
    // The choice is made when the file is added, from the size of its source, before anything is
    // laid out.
    EXPECT_EQ(builder->Root()->children[0]->iso_name.empty(), !c.iso) << c.size;
    // The directories come before the data: stop the output after them.
    Sink sink(~0ull, 4 << 20);
    builder->BurnEx(&sink, 0, 0x7FFFFFFF);
    // Cases with data beyond 4 MiB end in a write error, but the directories are already in the
    // sink by then and can be checked.
    EXPECT_EQ(builder->TakeError().Code(), c.size > (4 << 20) ? file_error::kWrite : 0) << c.size;
    const uint8_t* svd = sink.Sector(17);
    const auto records = Records(sink.Sector(Le32(svd + 158)), 2048, true);
    ASSERT_EQ(records.size(), 2 + c.lengths.size()) << c.size;
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      const Record& r = records[2 + i];
      EXPECT_EQ(r.name, "big.bin");
      EXPECT_EQ(r.size, c.lengths[i]) << c.size << " " << i;
      // 0x80 says that another extent of the same file follows, so it is set on each record but
      // the last.
      EXPECT_EQ(r.flags, i + 1 < c.lengths.size() ? 0x80 : 0) << c.size << " " << i;
      // A full extent ends on a sector boundary, and the next one starts 1,048,575 sectors further
      // on.
      EXPECT_EQ(r.extent, records[2].extent + i * 1048575u);
    }
    const auto iso = Records(sink.Sector(Le32(sink.Sector(16) + 158)), 2048, false);
    EXPECT_EQ(iso.size(), c.iso ? 3u : 2u) << c.size;
  }
}

TEST_F(CDImageTest, JolietRecordsFillingASectorMoveOn) {
  // 2 x 80 + 34 = 194-byte records: ten fit the 1980 free bytes of the
  // first sector (1940 bytes); the eleventh starts the second sector.
  auto builder = Make();
  for (int i = 0; i < 11; ++i) {
    std::u16string name(80, u'a');
    // The last character runs from a to k, which keeps the eleven long names distinct.
    name[79] = static_cast<char16_t>(u'a' + i);
    builder->AddFile(BytesSource(""), name.c_str(), image_placement::kTree);
  }
  auto sink = Burn(*builder);
  ASSERT_FALSE(builder->HasError());
  EXPECT_EQ(builder->Root()->size, 4096);
  const uint8_t* root = sink->Sector(Le32(sink->Sector(17) + 158));
  // Eleven files and the two records that stand first in a directory.
  EXPECT_EQ(Records(root, 4096, true).size(), 13u);
  // The first byte of the second sector is the length of the eleventh record: 33 bytes, 160 of
  // name and one of padding.
  EXPECT_EQ(root[2048], 194);
}

TEST_F(CDImageTest, BootAndPartitionFilesOnlyInAFirstSession) {
  for (uint32_t placement : {image_placement::kBootImage, image_placement::kPartition, image_placement::kEfiImage}) {
    auto builder = Make();
    builder->AddFile(BytesSource(std::string(2048, 'b')), u"EFI/BOOT/BOOTX64.EFI", placement);
    // Adding works in each placement, since the builder does not know yet where the session will
    // start.
    ASSERT_FALSE(builder->HasError());
    auto sink = std::make_unique<Sink>();
    // Starting at sector 608 makes this a later session, and the burn refuses it.
    builder->BurnEx(sink.get(), 608, 100000);
    EXPECT_EQ(builder->TakeError().Code(), file_error::kCreate) << placement;
  }
}

TEST_F(CDImageTest, PlacementErrors) {
  auto boot = Make();
  // 3000 bytes are no whole number of sectors, while the images of 2048 bytes in the cases below
  // are accepted.
  boot->AddFile(BytesSource(std::string(3000, 'b')), u"", image_placement::kBootImage);
  // Peeked and not taken, so that the error is still pending for the next call.
  EXPECT_EQ(boot->PeekError().Code(), file_error::kCreate);
  boot->AddFile(BytesSource("x"), u"later.txt", image_placement::kTree);  // returns at once
  EXPECT_TRUE(boot->Root()->children.empty());
  EXPECT_FALSE(boot->Modified());

  struct Case {
    uint32_t first, second;
    int32_t error;
  } cases[] = {
      {image_placement::kBootImage, image_placement::kBootImage, file_error::kCreate},
      {image_placement::kEfiImage, image_placement::kPartition, file_error::kCreate},
      {image_placement::kPartition, image_placement::kEfiImage, file_error::kCreate},
      {image_placement::kTree, 5, file_error::kCreate},
  };
  // A second boot image is refused, an EFI image and a partition exclude each other in either
  // order, and 5 is no known placement.
  for (const Case& c : cases) {
    auto builder = Make();
    builder->AddFile(BytesSource(std::string(2048, 'b')), u"A.BIN", c.first);
    ASSERT_FALSE(builder->HasError());
    builder->AddFile(BytesSource(std::string(2048, 'b')), u"B.BIN", c.second);
    EXPECT_EQ(builder->TakeError().Code(), c.error) << c.first << " " << c.second;
  }
  auto efi = Make();
  efi->AddFile(BytesSource(std::string(1000, 'e')), u"", image_placement::kEfiImage);
  EXPECT_EQ(efi->TakeError().Code(), file_error::kCreate);
  auto null_source = Make();
  // A null source is refused with an error and not followed.
  null_source->AddFile(nullptr, u"x", image_placement::kTree);
  EXPECT_EQ(null_source->TakeError().Code(), file_error::kCreate);
}

TEST_F(CDImageTest, RemoveAndRename) {
  auto builder = Make();
  builder->AddFile(BytesSource("one"), u"a.txt", image_placement::kTree);
  builder->Remove(u"missing.txt");
  EXPECT_EQ(builder->TakeError().Code(), file_error::kNotFound);
  // The file has not been written yet, and Remove and Rename work on entries of a written session,
  // so both calls fail here.
  builder->Remove(u"a.txt");
  EXPECT_EQ(builder->TakeError().Code(), file_error::kDelete);
  builder->Rename(u"a.txt", u"b.txt");
  EXPECT_EQ(builder->TakeError().Code(), file_error::kRename);
  builder->Rename(u"nothing", u"b.txt");
  EXPECT_EQ(builder->TakeError().Code(), file_error::kNotFound);

  builder->AddFile(BytesSource("two"), u"c.txt", image_placement::kTree);
  // Burning turns both files into old entries, after which the calls below go through.
  Burn(*builder);
  ASSERT_FALSE(builder->HasError());
  builder->Rename(u"a.txt", u"moved/b.txt");  // makes the folder
  ASSERT_FALSE(builder->HasError());
  EXPECT_TRUE(builder->Modified());
  EXPECT_EQ(CDImageBuilderISO::FindChild(builder->Root(), u"a.txt"), nullptr);
  auto* moved = static_cast<CDImageDir*>(CDImageBuilderISO::FindChild(builder->Root(), u"moved"));
  ASSERT_NE(moved, nullptr);
  CDImageFile* b = CDImageBuilderISO::FindChild(moved, u"b.txt");
  ASSERT_NE(b, nullptr);
  // The ISO name is made anew from the target name, not carried over from A.TXT.
  EXPECT_EQ(b->iso_name, "B.TXT");
  EXPECT_EQ(b->size, 3);
  builder->Rename(u"c.txt", u"moved/b.txt");  // an old entry of the target name goes
  ASSERT_FALSE(builder->HasError());
  EXPECT_EQ(CDImageBuilderISO::FindChild(moved, u"b.txt")->size, 3);
  // The entry that had the target name is gone and the renamed one has its place, so the folder
  // still has one child.
  EXPECT_EQ(moved->children.size(), 1u);
  builder->Remove(u"moved/b.txt");
  EXPECT_FALSE(builder->HasError());
  // Removing the last file leaves its folder in the tree.
  EXPECT_TRUE(moved->children.empty());
}

TEST_F(CDImageTest, StreamedEntryTakesAtMostItsSize) {
  auto builder = Make();
  builder->AddFile(BytesSource("x"), u"other.txt", image_placement::kTree);
  // The two numbers are the least and the most bytes the streamed entry may take. Its data comes
  // later through Write.
  builder->AddSpecialFile(u"volume.bxa", 100, 10000);
  // A builder holds one streamed entry at a time.
  builder->AddSpecialFile(u"second.bxa", 0, 1);
  EXPECT_EQ(builder->TakeError().Code(), file_error::kCreate);
  uint64_t count = 0;
  builder->Write("x", 1, count);
  EXPECT_EQ(builder->TakeError().Code(), file_error::kNotSupported);  // no output yet

  auto sink = std::make_unique<Sink>();
  builder->BurnEx(sink.get(), 0, 100000);
  ASSERT_FALSE(builder->HasError());
  // With a streamed entry, BurnEx stops after the part that precedes the data. Until Flush the
  // session's size is just that part.
  const uint32_t header = builder->SessionSectors();
  EXPECT_EQ(sink->Total(), header * 2048ull);
  const std::string data = image_test::Pattern(12000, 9);
  EXPECT_EQ(builder->GetClosingPadding(0), 0);
  builder->Write(data.data(), data.size(), count);
  // 12,000 bytes are offered and 10,000 taken. The caller learns of the cut from count, as no
  // error is set, and a full entry takes 0.
  EXPECT_EQ(count, 10000u);
  builder->Write(data.data(), 10, count);
  EXPECT_EQ(count, 0u);
  // Ends the entry and the session, which is padded to the least length of 608 sectors.
  builder->Flush();
  ASSERT_FALSE(builder->HasError());
  EXPECT_FALSE(builder->Modified());
  EXPECT_EQ(builder->SessionSectors(), 608u);
  EXPECT_EQ(sink->Total(), 608u * 2048);
  CDImageFile* entry = CDImageBuilderISO::FindChild(builder->Root(), u"volume.bxa");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->GetKind(), image_kind::kOld);
  EXPECT_EQ(entry->size, 10000);
  EXPECT_EQ(0, std::memcmp(sink->Sector(entry->start_sector), data.data(), 10000));
  // Without UDF it is listed in Joliet with the size it had at layout.
  const auto records = Records(sink->Sector(Le32(sink->Sector(17) + 158)), 2048, true);
  // The directory's own record, its parent's and the two files.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[3].name, "volume.bxa");
  EXPECT_EQ(records[3].size, 10000u);
  // The entry is now an ordinary old file, and the builder has no streamed one left.
  EXPECT_EQ(builder->StreamedEntry(), nullptr);
}

TEST_F(CDImageTest, ClosingPaddingWhenNoFurtherSessionFits) {
  struct Case {
    uint32_t end;
    int64_t padding_after_1000;
  } cases[] = {
      {2000, 100 * 2048 - 1000},  // no room for another session: fill the entry up
      {100000, 0},                // room left: the session may stay short
  };
  for (const Case& c : cases) {
    auto builder = Make();
    builder->AddSpecialFile(u"v.bxa", 0, 100 * 2048);
    Sink sink;
    builder->BurnEx(&sink, 0, c.end);
    ASSERT_FALSE(builder->HasError());
    // There is room for the most the entry may take, so it is laid out at that size.
    EXPECT_EQ(builder->StreamedEntry()->size, 100 * 2048);
    // With the medium ending at 2000 the entry must be filled: 204,800 - 1000 = 203,800 bytes of
    // padding.
    EXPECT_EQ(builder->GetClosingPadding(1000), c.padding_after_1000) << c.end;
    EXPECT_EQ(builder->GetClosingPadding(100 * 2048), 0) << c.end;
  }
  auto full = Make();
  full->AddSpecialFile(u"v.bxa", 650 * 2048, 700 * 2048);
  Sink sink;
  // The 640 sectors are the 800 less the 160 that the estimates in the next test also add, and the
  // entry asks for at least 650.
  full->BurnEx(&sink, 0, 800);  // 640 usable sectors leave less than the minimum
  EXPECT_EQ(full->TakeError().Code(), file_error::kDiskFull);
}

TEST_F(CDImageTest, EstimatesAndTrackSize) {
  auto builder = Make();
  // The sum reads: 32 sectors up to the path tables, then two tables and a root directory for each
  // of the ISO and Joliet trees, and 160 at the end.
  EXPECT_EQ(builder->EstimateSessionSectors(true), 32u + 2 + 1 + 2 + 1 + 160);
  builder->AddFile(std::make_unique<PatternSource>(5000), u"f.bin", image_placement::kTree);
  // With false the file data is left out; with true its 5000 bytes add 3 sectors.
  EXPECT_EQ(builder->EstimateSessionSectors(false), 32u + 2 + 1 + 2 + 1 + 160);
  EXPECT_EQ(builder->EstimateSessionSectors(true), 32u + 2 + 1 + 2 + 1 + 3 + 160);
  // 0 stands for a medium too small for any session.
  EXPECT_EQ(builder->GetTrackSize(600), 0u);
  EXPECT_EQ(builder->GetTrackSize(100000), 608u);
  builder->AddSpecialFile(u"v.bxa", 0, 10 * 2048);
  // Ten more sectors still fit within the least session length.
  EXPECT_EQ(builder->GetTrackSize(100000), 608u);
  builder->RemoveSpecialFile();
  builder->AddSpecialFile(u"v.bxa", 0, 1000 * 2048);
  // 198 + 3 + 1000 = 1201 sectors, rounded up to a multiple of 32, gives 1216.
  EXPECT_EQ(builder->GetTrackSize(100000), (201u + 1000 + 31) / 32 * 32);
  builder->RemoveSpecialFile();
  builder->RemoveSpecialFile();
  // The first of the two calls removed the entry, so the second finds none.
  EXPECT_EQ(builder->TakeError().Code(), file_error::kNotFound);
}

// Adds count folders named prefix000, prefix001... below parent (a path,
// empty for the root) and count folders below each of those.
void AddFolders(CDImageBuilderISO& builder, const std::string& parent, uint32_t count, const std::string& prefix,
                uint32_t below_each = 0) {
  for (uint32_t i = 0; i < count; ++i) {
    char name[32];
    // The number has at least three digits, so counts up to 1000 give names of equal length that
    // sort in order of creation.
    std::snprintf(name, sizeof name, "%s%03u", prefix.c_str(), i);
    const std::string path = parent.empty() ? name : parent + "/" + name;
    builder.AddFolder(Common::Utf8StringToWide(path).c_str());
    // Passes no below_each, whose default of 0 ends the recursion after one level.
    if (below_each) AddFolders(builder, path, below_each, "b");
  }
}

TEST_F(CDImageTest, TreesWhose16BitCountsWouldWrapAreRefused) {
  // Path table records name their parent folder by a 16-bit number (the
  // root is 1, then breadth first); a UDF folder counts its links (itself
  // and each subfolder) in 16 bits.
  struct Case {
    const char* what;
    const char* parent;  // given a subfolder below 256 folders of 256 each
    bool fits;
  } cases[] = {
      // The root is 1, a000..a255 are 2..257, a000/b000 is 258.
      {"subfolder of folder number 65,535", "a254/b253", true},
      {"subfolder of folder number 65,536", "a254/b254", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto builder = Make();
    // Makes 256 folders with 256 in each. Folder aI/bJ then has the number 258 + 256 * I + J, so
    // a254/b253 is 65,535 and a254/b254 is 65,536.
    AddFolders(*builder, "", 256, "a", 256);
    // What counts is the number of the parent, as the new folder's record stores it in 16 bits.
    // Folders with higher numbers are fine as long as nothing lies below them.
    AddFolders(*builder, c.parent, 1, "sub");
    ASSERT_FALSE(builder->HasError()) << Common::ErrorToText(builder->PeekError());
    Sink sink(0);
    // The end lies close to the top of 32 bits, so lack of room cannot be the reason for a
    // refusal.
    builder->BurnEx(&sink, 0, 0xFFFFFFE0u);
    if (c.fits) {
      EXPECT_FALSE(builder->HasError()) << Common::ErrorToText(builder->PeekError());
      EXPECT_GT(sink.Total(), 0u);
    } else {
      // Refused before a byte is written.
      EXPECT_EQ(builder->TakeError().Code(), file_error::kNotSupported);
      EXPECT_EQ(sink.Total(), 0u);
    }
  }

  // 65,535 subfolders of one folder: 65,536 links. They go straight into the
  // tree, as the checked call would compare each name with every sibling.
  auto builder = Make(true);
  for (uint32_t i = 0; i < 65535; ++i) {
    auto folder = std::make_unique<CDImageDir>();
    folder->long_name = Common::Utf8StringToWide("d" + std::to_string(i));
    builder->Root()->children.push_back(std::move(folder));
  }
  Sink sink(0);
  builder->BurnEx(&sink, 0, 0xFFFFFFE0u);
  // The 65,535 subfolders and the folder itself make 65,536 links, one more than 16 bits hold.
  EXPECT_EQ(builder->TakeError().Code(), file_error::kNotSupported);
  EXPECT_EQ(sink.Total(), 0u);
}

TEST_F(CDImageTest, IsoDatesStayInsideTheirFields) {
  struct Case {
    uint16_t year;
    int32_t zone_minutes;
    // The date as a directory record stores it: years since 1900, month, day, hour, minute, second
    // and the zone in quarter hours.
    uint8_t expected[7];
  } cases[] = {
      {2026, 60, {126, 3, 4, 5, 6, 7, 4}},
      {2026, 13 * 60, {126, 3, 4, 5, 6, 7, 52}},
      {2026, 14 * 60, {126, 3, 4, 5, 6, 7, 52}},                   // +14:00 lies beyond +13:00
      {2026, -12 * 60, {126, 3, 4, 5, 6, 7, static_cast<uint8_t>(-48)}},
      {2026, -13 * 60, {126, 3, 4, 5, 6, 7, static_cast<uint8_t>(-48)}},
      {2155, 0, {255, 3, 4, 5, 6, 7, 0}},
      {2156, 0, {255, 12, 31, 23, 59, 59, 0}},                     // the last second the year byte names
      {9999, 0, {255, 12, 31, 23, 59, 59, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.year) + " " + std::to_string(c.zone_minutes));
    ImageTimestamp t;
    // The low 12 bits hold the zone in minutes as a two's complement number, below the type in the
    // top 4 bits: -720 becomes 0xD30, and the field 0x1D30.
    t.type_and_zone = static_cast<uint16_t>(0x1000 | (static_cast<uint32_t>(c.zone_minutes) & 0x0FFF));
    t.year = c.year;
    t.month = 3;
    t.day = 4;
    t.hour = 5;
    t.minute = 6;
    t.second = 7;
    uint8_t date[7];
    ToIsoDate(t, date, *sources_);
    // 14 hours would be 56 quarters and is held at 52, and -13 hours at -48. The year byte ends at
    // 1900 + 255 = 2155, so a later year gives the end of 2155.
    EXPECT_EQ(std::vector<uint8_t>(date, date + 7), std::vector<uint8_t>(c.expected, c.expected + 7));

    // The volume descriptor's long dates carry the same date and zone.
    auto builder = Make();
    // The volume's dates are taken from the root's timestamp, which is set by hand here in place
    // of the clock's.
    builder->Root()->timestamp = t;
    auto sink = Burn(*builder);
    ASSERT_FALSE(builder->HasError());
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d00", 1900 + c.expected[0], c.expected[1], c.expected[2],
                  c.expected[3], c.expected[4], c.expected[5]);
    // Creation, modification and effective date, each of 16 digits and a zone byte.
    for (size_t field : {813u, 830u, 864u}) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(sink->Sector(16) + field), 16), text) << field;
      EXPECT_EQ(sink->Sector(16)[field + 16], c.expected[6]) << field;
    }
  }
}

TEST_F(CDImageTest, ClocksPastTheLastDateStopThere) {
  // However far the clock runs, every date of the session is the last
  // second the ISO 9660 year byte names, never a wrapped or 1970 date.
  const int64_t cases[] = {
      253402300800000LL,          // year 10000
      4102444800000LL * 100,      // year 14970
      1000000000000000000LL,      // beyond any calendar the system converts
      INT64_MAX,
  };
  for (const int64_t now_ms : cases) {
    SCOPED_TRACE(now_ms);
    // The second value is what must be added to local time to get UTC, in milliseconds: -3,600,000
    // gives the zone of +60 minutes checked below.
    FixedImageSources sources(now_ms, -3600000LL, 1);
    CDImageBuilderISO builder(true, false, &sources);
    builder.AddFile(BytesSource("x"), u"x.txt", image_placement::kTree);
    auto sink = Burn(builder);
    ASSERT_FALSE(builder.HasError());
    const uint8_t* pvd = sink->Sector(16);
    for (size_t field : {813u, 830u, 864u}) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(pvd + field), 16), "2155123123595900") << field;
    }
    const uint8_t last[6] = {255, 12, 31, 23, 59, 59};
    // Offset 18 of a directory record is its date. Six bytes are compared, which leaves out the
    // zone.
    EXPECT_EQ(std::memcmp(pvd + 156 + 18, last, 6), 0);  // the root's record
    const ImageTimestamp& root = builder.Root()->timestamp;
    EXPECT_EQ(root.year, 2155);  // what UDF writes
    EXPECT_EQ(root.month, 12);
    EXPECT_EQ(root.day, 31);
    EXPECT_EQ(root.OffsetMinutes(), 60);
  }
}

TEST_F(CDImageTest, EmulatedSessionSize) {
  // A value that no call here returns, so the 0 below shows that start was really set.
  uint32_t start = 99;
  // 32 zeroed sectors are a blank medium: no error, and the first session starts at 0.
  std::vector<uint8_t> blank(65536, 0);
  EXPECT_FALSE(CDImageBuilderISO::GetEmulatedSessionSize(image_test::Medium(blank).get(), start).Failed());
  EXPECT_EQ(start, 0u);

  auto builder = Make();
  builder->AddFile(std::make_unique<PatternSource>(3 * 1024 * 1024), u"f.bin", image_placement::kTree);
  auto sink = Burn(*builder);
  ASSERT_FALSE(builder->HasError());
  // 3 MiB take 1536 sectors. With 32 + 6 before them and 160 after, that is 1734, rounded up to
  // 1760.
  EXPECT_EQ(builder->SessionSectors(), (32u + 6 + 1536 + 191) / 32 * 32);
  EXPECT_FALSE(CDImageBuilderISO::GetEmulatedSessionSize(image_test::Medium(sink->bytes).get(), start).Failed());
  EXPECT_EQ(start, builder->SessionSectors());

  std::vector<uint8_t> dirty = sink->bytes;
  // Sector 30 lies between the terminator at 18 and the path tables at 32, where a plain session
  // has zeros.
  dirty[30 * 2048] = 1;  // a byte after the terminator
  EXPECT_EQ(CDImageBuilderISO::GetEmulatedSessionSize(image_test::Medium(dirty).get(), start).Code(),
            file_error::kCorrupted);
  auto udf = Make(true);
  auto udf_sink = Burn(*udf);
  // A UDF session is refused here too, although it is sound in itself.
  EXPECT_EQ(CDImageBuilderISO::GetEmulatedSessionSize(image_test::Medium(udf_sink->bytes).get(), start).Code(),
            file_error::kCorrupted);
}

TEST_F(CDImageTest, SameInputGivesTheSameBytes) {
  auto build = [&](uint64_t seed) {
    // The seed feeds the random values. The sources are declared before the builder, so they are
    // destroyed after it.
    std::unique_ptr<FixedImageSources> sources(image_test::NewFixedSources(seed));
    CDImageBuilderISO builder(true, true, sources.get());
    builder.AddFile(std::make_unique<PatternSource>(70000), u"docs/a.bin", image_placement::kTree);
    builder.AddFile(BytesSource(std::string(4096, 'e')), u"EFI/BOOT/BOOTX64.EFI",
                    image_placement::kPartition | image_placement::kEfiBoot);
    auto sink = Burn(builder);
    EXPECT_FALSE(builder.HasError());
    return sink->bytes;
  };
  const auto first = build(7);
  EXPECT_EQ(first, build(7));
  // Without this check the test would also pass if the seed had no effect at all.
  EXPECT_NE(first, build(8));  // GUIDs, serials and the volume set differ
}

TEST_F(CDImageTest, DigestCoversTheSession) {
  REQUIRE_TOOL("md5sum");
  test_support::TempFolder temp("cdimg");
  auto builder = Make(true);
  builder->AddFile(std::make_unique<PatternSource>(123457), u"a/b/c.bin", image_placement::kTree);
  auto sink = Burn(*builder);
  ASSERT_FALSE(builder->HasError());
  EXPECT_EQ(sink->Total(), builder->SessionSectors() * 2048ull);
  // 123,457 bytes fill 61 sectors, and the three folders are the root, a and a/b, one sector each
  // per tree. The padding at the end is not counted, unlike in SessionSectors.
  EXPECT_EQ(builder->SessionDataBytes(), (32u + 2 + 3 + 2 + 3 + 61) * 2048ull);  // header, three folders, data
  image_test::WriteFile(temp / "s.iso", sink->bytes);
  std::string out;
  ASSERT_EQ(image_test::Run("md5sum " + temp / "s.iso", &out), 0);
  // md5sum reads the whole image, so the builder's digest must cover the padding as well. The
  // digest is the first 32 characters of its output.
  EXPECT_EQ(out.substr(0, 32), Hex(builder->Md5Digest()));
}

// A tree written to a file and read back with isoinfo and 7z.
TEST_F(CDImageTest, IndependentToolsReadTheSession) {
  REQUIRE_TOOL("isoinfo");
  REQUIRE_TOOL("7z");
  test_support::TempFolder temp("cdimg");
  struct File {
    std::u16string path;
    std::string content;
  } files[] = {
      {u"readme.txt", "read me\n"},
      {u"docs/Long file name with spaces.text", image_test::Pattern(5000, 1)},
      {u"docs/deeper/big.bin", image_test::Pattern(300000, 2)},
      {u"docs/empty", ""},
      {u"dotted.dir/inner.txt", "inner"},
  };
  auto builder = Make();
  // The ISO descriptor allows neither lower case nor spaces in a label, so isoinfo shows it as
  // TEST_DISC.
  builder->SetVolumeLabel(u"Test Disc");
  for (const File& f : files) builder->AddFile(BytesSource(f.content), f.path.c_str(), image_placement::kTree);
  auto sink = Burn(*builder);
  ASSERT_FALSE(builder->HasError());
  image_test::WriteFile(temp / "t.iso", sink->bytes);
  const std::string iso = temp / "t.iso";

  std::string out;
  ASSERT_EQ(image_test::Run("isoinfo -d -i " + iso, &out), 0) << out;
  EXPECT_NE(out.find("Volume id: TEST_DISC"), std::string::npos) << out;
  EXPECT_NE(out.find("Volume size is: " + std::to_string(builder->SessionSectors())), std::string::npos) << out;
  EXPECT_NE(out.find("Joliet with UCS level 3 found"), std::string::npos) << out;
  ASSERT_EQ(image_test::Run("isoinfo -l -i " + iso, &out), 0) << out;
  EXPECT_NE(out.find("README.TXT"), std::string::npos) << out;
  EXPECT_NE(out.find("/DOCS/DEEPER/"), std::string::npos) << out;
  EXPECT_EQ(out.find("INNER.TXT"), std::string::npos) << out;  // below a dotted folder
  // -J reads the Joliet tree, where long names and the dotted folder must appear.
  ASSERT_EQ(image_test::Run("isoinfo -J -l -i " + iso, &out), 0) << out;
  EXPECT_NE(out.find("Long file name with spaces.text"), std::string::npos) << out;
  EXPECT_NE(out.find("/dotted.dir/"), std::string::npos) << out;
  for (const File& f : files) {
    const std::string path = "/" + Common::WideToUtf8String(f.path);
    // The path is quoted for the shell because one of the names contains spaces.
    ASSERT_EQ(image_test::Run("isoinfo -J -i " + iso + " -x '" + path + "' > " + temp / "x"), 0);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 300,000 bytes of content.
    EXPECT_TRUE(image_test::ReadText(temp / "x") == f.content) << path;
  }
  // The same file read through the ISO tree, by its upper-case path, must give the same bytes, as
  // both trees point at one extent.
  ASSERT_EQ(image_test::Run("isoinfo -i " + iso + " -x '/DOCS/DEEPER/BIG.BIN' > " + temp / "x"), 0);
  EXPECT_TRUE(image_test::ReadText(temp / "x") == files[2].content);

  ASSERT_EQ(image_test::Run("cd " + temp.Path() + " && 7z x -y -oout t.iso", &out), 0) << out;
  for (const File& f : files) {
    // The files are looked up under their long names, so this also shows that 7z extracted the
    // Joliet tree.
    EXPECT_TRUE(image_test::ReadText(temp / ("out/" + Common::WideToUtf8String(f.path))) == f.content)
        << Common::WideToUtf8String(f.path);
  }
}

}  // namespace
}  // namespace backupmedia
