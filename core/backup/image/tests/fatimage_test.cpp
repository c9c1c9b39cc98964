/*
 * Builds FAT12 and FAT16 images with FATImageBuilder and checks the layout figures, the raw bytes
 * and, in the tests that require the tools, what fsck.fat and mtools make of them. A test adds
 * files and folders first, may ask for the size and the layout, and then drains the image with
 * ReadAll. Additions after Size change the layout again, but once reading has started they are
 * refused. An error stays in the builder until TakeError fetches it, so a test that expects a
 * refusal takes it before going on.
 */
#include "core/backup/image/fatimage.h"

#include <gtest/gtest.h>

#include "core/backup/image/tests/image_test_support.h"
#include "core/common/text.h"

namespace backupmedia {
namespace {

using image_test::BytesSource;
using image_test::Le16;
using image_test::Le32;
using image_test::PatternSource;

// Reads until a call delivers no bytes. A failed read ends the loop as well, so callers have to
// look at the builder's error to tell a complete image from a broken one.
std::vector<uint8_t> ReadAll(FATImageBuilder& builder) {
  std::vector<uint8_t> image;
  // Not a multiple of 512, so reads begin and end in the middle of sectors and clusters.
  std::vector<uint8_t> buffer(100000);
  for (;;) {
    uint64_t count = 0;
    builder.Read(buffer.data(), buffer.size(), count);
    if (count == 0) break;
    image.insert(image.end(), buffer.begin(), buffer.begin() + static_cast<long>(count));
  }
  return image;
}

class FatImageTest : public ::testing::Test {
 protected:
  std::unique_ptr<FixedImageSources> sources_{image_test::NewFixedSources()};
};

TEST_F(FatImageTest, EfiLoaderLayoutAlignsClustersToCdSectors) {
  FATImageBuilder builder(2, 1, 2048, sources_.get());
  uint32_t offset = 0;
  builder.AddFile(std::make_unique<PatternSource>(1000000), u"EFI/BOOT/BOOTX64.EFI", &offset);
  ASSERT_FALSE(builder.HasError());
  // The file needs 489 clusters of 2048 bytes and the folders EFI and BOOT one each, 491 in all.
  // Before them come the boot sector, two FATs of 2 sectors and 3 root sectors, so the size is 8 +
  // 491 * 4 = 1972 sectors.
  EXPECT_EQ(builder.Size(), 1972u * 512);
  EXPECT_FALSE(builder.IsFat16());
  EXPECT_EQ(builder.SectorsPerCluster(), 4u);
  EXPECT_EQ(builder.ClusterCount(), 491u);
  // FAT12 entries take 12 bits: 491 clusters and the 2 reserved entries need 740 bytes, so 2
  // sectors.
  EXPECT_EQ(builder.SectorsPerFat(), 2u);
  // A single root entry would fit in one sector, but the data area would then start at sector 6.
  // Two more root sectors move it to 8, a multiple of the 4 sectors in a cluster.
  EXPECT_EQ(builder.RootDirectorySectors(), 3u);
  // The folders take the clusters at sectors 8 and 12, so the file's data starts at 16. The offset
  // counts 512-byte sectors.
  EXPECT_EQ(offset, 16u);

  const std::vector<uint8_t> image = ReadAll(builder);
  ASSERT_FALSE(builder.HasError());
  ASSERT_EQ(image.size(), 1972u * 512);
  EXPECT_EQ(image[0], 0xEB);
  EXPECT_EQ(Le16(&image[11]), 512u);
  EXPECT_EQ(image[13], 4);
  EXPECT_EQ(image[16], 2);
  // The root's capacity and not its use: 3 sectors of 16 entries.
  EXPECT_EQ(Le16(&image[17]), 48u);
  EXPECT_EQ(Le16(&image[19]), 1972u);
  EXPECT_EQ(image[21], 0xF8);
  EXPECT_EQ(Le32(&image[32]), 1972u);
  EXPECT_EQ(image[38], 0x29);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[54]), 8), "FAT12   ");
  EXPECT_EQ(image[510], 0x55);
  EXPECT_EQ(image[511], 0xAA);
  // The file's data sits at the back-referenced sector, padded with zeros.
  PatternSource expected(1000000);
  for (uint64_t i : {0ull, 4095ull, 999999ull}) EXPECT_EQ(image[16 * 512 + i], expected.Byte(i)) << i;
  // The last cluster ends at byte 489 * 2048 = 1,001,472 of the file's area, which leaves 1,472
  // bytes of padding.
  EXPECT_EQ(image[16 * 512 + 1000000], 0);
  // Both FAT copies are equal and start with the media entries.
  EXPECT_EQ(0, std::memcmp(&image[512], &image[512 + 1024], 1024));
  EXPECT_EQ(image[512], 0xF8);
  EXPECT_EQ(image[513], 0xFF);
  EXPECT_EQ(image[514], 0xFF);
}

TEST_F(FatImageTest, ShortNamesAreCheckedAndRaised) {
  struct Case {
    const char16_t* path;
    int32_t error;
  } cases[] = {
      {u"NINECHARS.TXT", 0},  // "NINECHARS" has 9 units
      {u"ok.text", 0},
      {u"a b.txt", 0},
      {u"bad*.txt", 0},
      {u"dir.toolong/file.txt", 0},
  };
  for (const Case& c : cases) {
    FATImageBuilder builder(2, 1, 2048, sources_.get());
    builder.AddFile(BytesSource("x"), c.path, nullptr);
    // The paths break the 8.3 form in different ways: a base of nine characters, an extension of
    // four, a space, an asterisk, and a folder whose extension is too long. Folder names are held
    // to the same rules as file names.
    EXPECT_EQ(builder.TakeError().Code(), file_error::kNotSupported) << std::u16string(c.path).size();
  }
  FATImageBuilder builder(2, 1, 2048, sources_.get());
  // A leading separator is accepted, and both kinds of slash divide a path.
  builder.AddFile(BytesSource("x"), u"\\lower\\name.txt", nullptr);
  builder.AddFile(BytesSource("y"), u"lower/NAME2.TXT", nullptr);
  ASSERT_FALSE(builder.HasError());
  const std::vector<uint8_t> image = ReadAll(builder);
  // The root follows the boot sector and the two FATs. In the entry, bytes 0 to 10 are the name
  // without its dot, padded with spaces, and byte 11 holds the attributes, where 0x10 marks a
  // folder.
  const size_t root = (1 + 2 * builder.SectorsPerFat()) * 512;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[root]), 11), "LOWER      ");
  EXPECT_EQ(image[root + 11], 0x10);
}

// ReadAll stops at the first read that delivers nothing. An empty source must therefore not show
// up as such a read, or the file after it would be lost.
TEST_F(FatImageTest, EmptyFileHasNoClusterAndDoesNotEndTheStream) {
  FATImageBuilder builder(2, 1, 2048, sources_.get());
  builder.AddFile(BytesSource(""), u"EMPTY.TXT", nullptr);
  builder.AddFile(BytesSource("after"), u"AFTER.TXT", nullptr);
  const std::vector<uint8_t> image = ReadAll(builder);
  ASSERT_FALSE(builder.HasError());
  EXPECT_EQ(image.size(), builder.Size());
  const size_t root = (1 + 2 * builder.SectorsPerFat()) * 512;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[root]), 11), "EMPTY   TXT");
  // Cluster 0 means that the file has no data. The numbering of real clusters starts at 2, so the
  // next file gets the first one.
  EXPECT_EQ(Le16(&image[root + 26]), 0u);
  EXPECT_EQ(Le32(&image[root + 28]), 0u);
  EXPECT_EQ(Le16(&image[root + 32 + 26]), 2u);
  EXPECT_EQ(Le32(&image[root + 32 + 28]), 5u);
  const size_t data = root + builder.RootDirectorySectors() * 512;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[data]), 5), "after");
}

TEST_F(FatImageTest, TreesWithoutDataKeepOneFreeCluster) {
  // Readers refuse a file system without a data cluster.
  REQUIRE_TOOL("fsck.fat");
  REQUIRE_TOOL("mdir");
  struct Case {
    const char* what;
    std::vector<const char16_t*> empty_files;
    std::vector<const char16_t*> folders;
    uint32_t cluster_bytes;
    const char* listed;  // in mdir's listing of the root
  } cases[] = {
      {"nothing", {}, {}, 2048, "No files"},
      {"nothing, small clusters", {}, {}, 512, "No files"},
      {"empty files", {u"A.TXT", u"B.TXT"}, {}, 2048, "b        txt         0"},
      {"empty files, small clusters", {u"A.TXT"}, {}, 512, "a        txt         0"},
      {"a folder", {}, {u"DIR"}, 2048, "dir          <DIR>"},
  };
  test_support::TempFolder temp("fatnil");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new builder for each case, since one that has been read takes no more additions.
    FATImageBuilder builder(2, 1, c.cluster_bytes, sources_.get());
    for (const char16_t* name : c.empty_files) builder.AddFile(BytesSource(""), name, nullptr);
    for (const char16_t* name : c.folders) builder.AddFolder(name);
    ASSERT_FALSE(builder.HasError());
    ASSERT_GT(builder.Size(), 0u);
    EXPECT_GE(builder.ClusterCount(), 1u);
    const std::vector<uint8_t> image = ReadAll(builder);
    ASSERT_FALSE(builder.HasError());
    EXPECT_EQ(image.size(), builder.Size());
    image_test::WriteFile(temp / "fat.img", image);
    std::string out;
    // With -n fsck.fat only checks and leaves the image as it is; a status of 0 means that it
    // found no errors.
    EXPECT_EQ(image_test::Run("fsck.fat -n " + temp / "fat.img", &out), 0) << out;
    ASSERT_EQ(image_test::Run("mdir -i " + temp / "fat.img" + " ::/", &out), 0) << out;
    EXPECT_NE(out.find(c.listed), std::string::npos) << out;
  }
}

TEST_F(FatImageTest, FoldersAreAddedWithTheFoldersAboveThem) {
  REQUIRE_TOOL("fsck.fat");
  REQUIRE_TOOL("mdir");
  FATImageBuilder builder(2, 1, 2048, sources_.get());
  builder.AddFile(BytesSource("x"), u"A/FILE.TXT", nullptr);
  builder.AddFolder(u"A/B/C");
  // The lower-case names and the backslash lead to the same folder as A/B.
  builder.AddFolder(u"a\\b");  // present already: kept
  builder.AddFolder(u"A/B/C/");
  builder.AddFolder(u"EMPTY");
  ASSERT_FALSE(builder.HasError()) << Common::ErrorToText(builder.PeekError());
  struct Refused {
    const char16_t* path;
    int32_t code;
  } refused[] = {
      {u"A/FILE.TXT", file_error::kAlreadyExists},
      {u"A/FILE.TXT/SUB", file_error::kAlreadyExists},
      {u"A/NAME TOO LONG", file_error::kNotSupported},
      {u"", file_error::kNotSupported},
      {u"/", file_error::kNotSupported},
  };
  // The refusals must leave the tree as it was: the count of 5 files below would rise if one of
  // them had added a folder on the way.
  for (const Refused& r : refused) {
    builder.AddFolder(r.path);
    EXPECT_EQ(builder.TakeError().Code(), r.code) << Common::WideToUtf8String(r.path);
  }
  test_support::TempFolder temp("fatdir");
  image_test::WriteFile(temp / "fat.img", ReadAll(builder));
  ASSERT_FALSE(builder.HasError());
  std::string out;
  EXPECT_EQ(image_test::Run("fsck.fat -n " + temp / "fat.img", &out), 0) << out;
  EXPECT_NE(out.find("5 files"), std::string::npos) << out;  // A, FILE.TXT, B, C, EMPTY
  // Lists the subfolders too, with full paths only, so each folder can be looked up by its path.
  ASSERT_EQ(image_test::Run("mdir -/ -b -i " + temp / "fat.img" + " ::/", &out), 0) << out;
  for (const char* path : {"::/a/b/c/", "::/empty/", "::/a/file.txt"}) EXPECT_NE(out.find(path), std::string::npos) << out;
  // After production has started nothing more goes in.
  builder.AddFolder(u"LATE");
  EXPECT_EQ(builder.TakeError().Code(), file_error::kNotSupported);
}

TEST_F(FatImageTest, DuplicatesAndLateAdditions) {
  FATImageBuilder builder(2, 1, 2048, sources_.get());
  builder.AddFile(BytesSource("a"), u"DIR/A.TXT", nullptr);
  // Names are compared after they have been raised to upper case, so this is the same file again.
  builder.AddFile(BytesSource("b"), u"dir/a.txt", nullptr);
  EXPECT_EQ(builder.TakeError().Code(), file_error::kAlreadyExists);
  // A file can't serve as a folder in a path, and below, a file can't take the name of a folder.
  builder.AddFile(BytesSource("b"), u"DIR/A.TXT/X", nullptr);
  EXPECT_EQ(builder.TakeError().Code(), file_error::kAlreadyExists);
  builder.AddFile(BytesSource("b"), u"DIR", nullptr);
  EXPECT_EQ(builder.TakeError().Code(), file_error::kAlreadyExists);
  builder.AddFile(nullptr, u"NULL.TXT", nullptr);
  EXPECT_EQ(builder.TakeError().Code(), file_error::kOpen);

  // Asking for the size settles a layout, and the next addition has to discard it.
  const uint64_t before = builder.Size();
  builder.AddFile(std::make_unique<PatternSource>(10000), u"BIG.BIN", nullptr);
  EXPECT_GT(builder.Size(), before);  // a file added after Size changes the layout

  uint8_t first[512];
  // One sector is enough to start production. From here on neither additions nor a return to the
  // start are accepted.
  builder.Read(first, sizeof first);
  ASSERT_FALSE(builder.HasError());
  builder.AddFile(BytesSource("late"), u"LATE.TXT", nullptr);
  EXPECT_EQ(builder.TakeError().Code(), file_error::kNotSupported);
  builder.Rewind();
  EXPECT_EQ(builder.TakeError().Code(), file_error::kNotSupported);
}

TEST_F(FatImageTest, ManyClustersGiveFat16) {
  FATImageBuilder builder(2, 1, 512, sources_.get());
  builder.AddFile(std::make_unique<PatternSource>(4100 * 512), u"BIG.BIN", nullptr);
  ASSERT_GT(builder.Size(), 0u);
  EXPECT_TRUE(builder.IsFat16());
  // FAT16 entries take 2 bytes: 4100 clusters and the 2 reserved entries need 8204 bytes, so 17
  // sectors. The expression doubles both sides of that division.
  EXPECT_EQ(builder.SectorsPerFat(), (4 * (4100 + 2) + 1023) / 1024);
  const std::vector<uint8_t> image = ReadAll(builder);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[54]), 8), "FAT16   ");
  EXPECT_EQ(Le16(&image[512]), 0xFFF8u);
  EXPECT_EQ(Le16(&image[512 + 2 * 2]), 3u);        // cluster 2 -> 3
  // Clusters are numbered from 2, so the last of the 4100 is 4101.
  EXPECT_EQ(Le16(&image[512 + 2 * 4101]), 0xFFFFu);  // the chain's end
}

TEST_F(FatImageTest, OversizeAndShortSources) {
  FATImageBuilder big(2, 1, 2048, sources_.get());
  // FAT stores file sizes in 32 bits, but the builder already refuses a file of 2 GiB when it is
  // added.
  big.AddFile(std::make_unique<image_test::ZeroSource>(0x80000000ull), u"HUGE.BIN", nullptr);
  EXPECT_EQ(big.TakeError().Code(), file_error::kNotSupported);

  // A source that promises more than it delivers.
  class ShortSource : public PatternSource {
   public:
    ShortSource() : PatternSource(100) {}
    uint64_t Size() override { return 5000; }
  };
  FATImageBuilder builder(2, 1, 2048, sources_.get());
  builder.AddFile(std::make_unique<ShortSource>(), u"SHORT.BIN", nullptr);
  ReadAll(builder);
  EXPECT_EQ(builder.TakeError().Code(), file_error::kEndOfFile);
}

TEST_F(FatImageTest, CheckedByFsckAndReadBackWithMtools) {
  REQUIRE_TOOL("fsck.fat");
  REQUIRE_TOOL("mcopy");
  test_support::TempFolder temp("fatimg");
  FATImageBuilder builder(2, 1, 2048, sources_.get());
  const std::string loader = image_test::Pattern(300000, 3);
  builder.AddFile(BytesSource(loader), u"EFI/BOOT/BOOTX64.EFI", nullptr);
  builder.AddFile(BytesSource("hello\n"), u"README.TXT", nullptr);
  for (int i = 0; i < 40; ++i) {  // more entries than one root sector holds
    const std::u16string name = u"F" + Common::Utf8StringToWide(std::to_string(i)) + u".DAT";
    builder.AddFile(BytesSource(std::string(static_cast<size_t>(i), 'x')), (u"EFI/MANY/" + name).c_str(), nullptr);
  }
  image_test::WriteFile(temp / "fat.img", ReadAll(builder));
  ASSERT_FALSE(builder.HasError());

  std::string out;
  // Nothing for fsck to fix, the label included: "NO NAME" is how FAT says
  // there is none.
  EXPECT_EQ(image_test::ReadText(temp / "fat.img").substr(43, 11), "NO NAME    ");
  const int status = image_test::Run("fsck.fat -n -v " + temp / "fat.img", &out);
  EXPECT_EQ(status, 0) << out;
  // The files are the loader, the readme and the 40 small ones, and 3 folders make it 45. The
  // loader takes 147 clusters, the readme 1, F1 to F39 one each, F0 none and the folders 3: 190.
  EXPECT_NE(out.find("45 files, 190/190 clusters"), std::string::npos) << out;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // The verbose report indents its figures by two or three spaces before a digit, so a line with
    // that indent and other text is a remark. A line of nothing but spaces has no first character;
    // the comparison with 4 fails for it before the index is used.
    if (line.rfind("  ", 0) == 0 && line.find_first_not_of(' ') < 4 &&
        !std::isdigit(static_cast<unsigned char>(line[line.find_first_not_of(' ')]))) {
      ADD_FAILURE() << "fsck.fat remark: " << line;
    }
  }
  EXPECT_NE(out.find("2 FATs, 12 bit entries"), std::string::npos) << out;
  EXPECT_NE(out.find("2048 bytes per cluster"), std::string::npos) << out;
  ASSERT_EQ(image_test::Run("mcopy -n -i " + temp / "fat.img" + " ::/EFI/BOOT/BOOTX64.EFI " + temp / "back.efi", &out), 0)
      << out;
  EXPECT_EQ(image_test::ReadText(temp / "back.efi"), loader);
  ASSERT_EQ(image_test::Run("mcopy -n -i " + temp / "fat.img" + " ::/EFI/MANY/F39.DAT " + temp / "f39", &out), 0) << out;
  EXPECT_EQ(image_test::ReadText(temp / "f39"), std::string(39, 'x'));
  ASSERT_EQ(image_test::Run("mdir -i " + temp / "fat.img" + " ::/EFI/MANY", &out), 0) << out;
  EXPECT_NE(out.find("f39      dat        39"), std::string::npos) << out;
  EXPECT_NE(out.find("42 files"), std::string::npos) << out;  // with the dot entries
}

TEST_F(FatImageTest, TypeLimitsAreTheOnesReadersUse) {
  // Readers take the type from the cluster count alone: FAT12 below 4,085,
  // FAT16 below 65,525.
  REQUIRE_TOOL("fsck.fat");
  REQUIRE_TOOL("mdir");
  // The file lies in the root, so it alone uses the data area and the cluster count follows from
  // its size. At 65,525 sectors one sector per cluster would go past FAT16. Doubling the cluster
  // gives 65,525 / 2, rounded up to 32,763.
  struct Case {
    uint32_t sectors;  // one file of that many 512-byte sectors, one sector per cluster
    bool fat16;
    uint32_t clusters;
    uint32_t sectors_per_cluster;
  } cases[] = {
      {4084, false, 4084, 1},
      {4085, true, 4085, 1},
      {65524, true, 65524, 1},
      {65525, true, 32763, 2},
  };
  test_support::TempFolder temp("fatlim");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectors);
    FATImageBuilder builder(2, 1, 512, sources_.get());
    builder.AddFile(std::make_unique<image_test::ZeroSource>(uint64_t{c.sectors} * 512), u"DATA.BIN", nullptr);
    ASSERT_GT(builder.Size(), 0u);
    EXPECT_EQ(builder.ClusterCount(), c.clusters);
    EXPECT_EQ(builder.SectorsPerCluster(), c.sectors_per_cluster);
    EXPECT_EQ(builder.IsFat16(), c.fat16);
    image_test::WriteFile(temp / "fat.img", ReadAll(builder));
    ASSERT_FALSE(builder.HasError());

    std::string out;
    const int status = image_test::Run("fsck.fat -n -v " + temp / "fat.img", &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(c.fat16 ? "16 bit entries" : "12 bit entries"), std::string::npos) << out;
    // Used and total clusters are equal, so the builder adds no spare cluster when there is data.
    EXPECT_NE(out.find("1 files, " + std::to_string(c.clusters) + "/" + std::to_string(c.clusters) + " clusters"),
              std::string::npos)
        << out;
    ASSERT_EQ(image_test::Run("mdir -i " + temp / "fat.img" + " ::/", &out), 0) << out;
    EXPECT_NE(out.find(std::to_string(uint64_t{c.sectors} * 512)), std::string::npos) << out;
  }
}

TEST_F(FatImageTest, EntryDatesStayInsideTheFatYears) {
  // FAT dates count years from 1980 in seven bits: 1980 to 2107.
  struct Case {
    int64_t unix_ms;
    uint32_t date, time;
  } cases[] = {
      {1781518830000LL, 46u << 9 | 6 << 5 | 15, 10u << 11 | 20 << 5 | 15},  // 2026-06-15 10:20:30
      {4432270830000LL, 127u << 9 | 12 << 5 | 31, 23u << 11 | 59 << 5 | 29},  // 2110: the last day it names
      {172059630000LL, 0u << 9 | 1 << 5 | 1, 0},                               // 1975: the first day
      {1000000000000000000LL, 127u << 9 | 12 << 5 | 31, 23u << 11 | 59 << 5 | 29},  // past any calendar
      {INT64_MAX, 127u << 9 | 12 << 5 | 31, 23u << 11 | 59 << 5 | 29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unix_ms);
    // The clock is fixed for each case, so the fixture's sources don't serve here. Declared before
    // the builder, they are destroyed after it.
    FixedImageSources sources(c.unix_ms, 0, 1);
    FATImageBuilder builder(2, 1, 512, &sources);
    builder.AddFile(BytesSource("x"), u"A.TXT", nullptr);
    const std::vector<uint8_t> image = ReadAll(builder);
    ASSERT_FALSE(builder.HasError());
    const uint8_t* entry = &image[512 * (1 + 2 * builder.SectorsPerFat())];
    EXPECT_EQ(Le16(entry + 24), c.date);  // written
    EXPECT_EQ(Le16(entry + 22), c.time);
    EXPECT_EQ(Le16(entry + 16), c.date);  // created
  }
}

TEST_F(FatImageTest, RootEntryCountThatWouldWrapIsRefused) {
  // The boot sector counts the root folder's entries in 16 bits, and the
  // root fills whole sectors of 16 entries (more when the data area is
  // aligned to the cluster size): 65,520 entries at most.
  REQUIRE_TOOL("mdir");
  // 65,520 entries fill 4,095 sectors, and one more would need 4,096, whose 65,536 entries read as
  // 0 in 16 bits. With 2048-byte clusters, 65,472 entries take 4,092 sectors after the boot sector
  // and two FATs of one sector; one more aligns the data area at 4,096, giving 65,488. For 65,504
  // entries the alignment leads to 4,097 sectors, or 65,552 entries.
  struct Case {
    uint32_t entries;
    uint32_t cluster_bytes;
    bool fits;
  } cases[] = {
      {65520, 512, true},
      {65521, 512, false},
      {65535, 512, false},
      {65536, 512, false},
      {65472, 2048, true},
      {65504, 2048, false},  // aligning the data area would take the root past the count
  };
  test_support::TempFolder temp("fatroot");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.entries) + " entries, clusters of " + std::to_string(c.cluster_bytes));
    FATImageBuilder builder(2, 1, c.cluster_bytes, sources_.get());
    builder.AddFile(BytesSource("data\n"), u"DATA.TXT", nullptr);
    // Then empty files straight into the root: no check of each name
    // against the others, so the test stays quick.
    const char16_t* path = u"X";
    // The path names no folder, so the result is the root itself.
    FATImageBuilder::Directory* root = builder.CreateDirectoryStructure(path);
    ASSERT_NE(root, nullptr);
    // Counts from 1 because DATA.TXT is the first entry. Even the longest name, F65535, fits in
    // the eight characters of a base.
    for (uint32_t i = 1; i < c.entries; ++i) {
      auto file = std::make_unique<FATImageBuilder::FileRecord>();
      ASSERT_TRUE(MakeShortName(Common::Utf8StringToWide("F" + std::to_string(i)), file->short_name));
      root->files.push_back(std::move(file));
    }
    if (!c.fits) {
      // A size of 0 is how a failed layout shows; the reason is left in the builder's error.
      EXPECT_EQ(builder.Size(), 0u);
      EXPECT_EQ(builder.TakeError().Code(), file_error::kNotSupported);
      continue;
    }
    ASSERT_GT(builder.Size(), 0u);
    const std::vector<uint8_t> image = ReadAll(builder);
    ASSERT_FALSE(builder.HasError());
    EXPECT_EQ(Le16(&image[17]) / 16, builder.RootDirectorySectors());
    // The count can be larger than the entries in use, since it covers the sectors added for
    // alignment: 65,488 for 65,472 entries.
    EXPECT_GE(Le16(&image[17]), c.entries);
    image_test::WriteFile(temp / "fat.img", image);
    // mdir lists them all (fsck.fat takes far longer over a root this long).
    std::string out;
    // The summary is at the end of the listing, so tail spares the test from holding tens of
    // thousands of lines.
    EXPECT_EQ(image_test::Run("mdir -i " + temp / "fat.img" + " ::/ | tail -n 3", &out), 0) << out;
    EXPECT_NE(out.find(std::to_string(c.entries) + " files"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace backupmedia
