// The developer command end to end, its images checked by independent tools.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/backup/image/tests/image_test_support.h"

namespace {

using image_test::ReadText;

using image_test::WriteText;

class MakeDiscImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.Path().empty());
    std::filesystem::create_directories(temp_ / "one/docs/deep");
    WriteText(temp_ / "one/readme.txt", "first readme\n");
    WriteText(temp_ / "one/docs/Report with spaces.text", image_test::Pattern(70000, 1));
    WriteText(temp_ / "one/docs/deep/data.bin", image_test::Pattern(300000, 2));
    WriteText(temp_ / "one/empty", "");
    std::filesystem::create_directories(temp_ / "two/docs");
    WriteText(temp_ / "two/readme.txt", "second readme\n");
    WriteText(temp_ / "two/docs/added.txt", "added\n");
  }
  // Runs the command with arguments; its exit status, output in out.
  int Tool(const std::string& arguments, std::string* out = nullptr, const std::string& env = "") {
    return image_test::Run(env + " " + std::string(MAKE_DISC_IMAGE) + " " + arguments, out);
  }
  // The "session at sector S, N sectors, md5 M" line.
  static void ParseSession(const std::string& out, uint32_t& start, uint32_t& sectors, std::string& md5) {
    char digest[40] = {};
    ASSERT_EQ(std::sscanf(out.c_str(), "session at sector %u, %u sectors, md5 %32s", &start, &sectors, digest), 3) << out;
    md5 = digest;
  }

  test_support::TempFolder temp_{"mkdisc"};
};

TEST_F(MakeDiscImageTest, TwoSessionsShowOldAndNewFiles) {
  if (!image_test::HaveTool("isoinfo") || !image_test::HaveTool("udfinfo") || !image_test::HaveTool("md5sum")) {
    GTEST_SKIP() << "isoinfo, udfinfo or md5sum missing";
  }
  for (const bool udf : {false, true}) {
    SCOPED_TRACE(udf ? "udf" : "plain");
    const std::string flag = udf ? "--udf " : "";
    const std::string first = temp_ / "first.iso", second = temp_ / "second.iso";
    std::string out;
    ASSERT_EQ(Tool(flag + "--out " + first + " " + temp_ / "one", &out), 0) << out;
    ASSERT_EQ(Tool(flag + "--previous " + first + " --out " + second + " " + temp_ / "two", &out), 0) << out;
    uint32_t start = 0, sectors = 0;
    std::string md5;
    ParseSession(out, start, sectors, md5);
    const std::string old_bytes = ReadText(first);
    const std::string all = ReadText(second);
    EXPECT_EQ(start, old_bytes.size() / 2048);
    EXPECT_EQ(all.size(), (start + sectors) * 2048ull);
    EXPECT_TRUE(all.compare(0, old_bytes.size(), old_bytes) == 0);  // the old sessions stay as they were

    // The session's digest covers exactly its own bytes.
    std::string sum;
    ASSERT_EQ(image_test::Run("tail -c " + std::to_string(sectors * 2048ull) + " " + second + " | md5sum", &sum), 0);
    EXPECT_EQ(sum.substr(0, 32), md5);

    const std::string session = "isoinfo -T " + std::to_string(start) + " -i " + second;
    ASSERT_EQ(image_test::Run(session + " -J -l", &out), 0) << out;
    for (const char* name : {"readme.txt", "Report with spaces.text", "data.bin", "added.txt", "empty"}) {
      EXPECT_NE(out.find(name), std::string::npos) << name << "\n" << out;
    }
    struct Expect {
      const char* path;
      std::string content;
    } files[] = {
        {"/readme.txt", "second readme\n"},
        {"/docs/added.txt", "added\n"},
        {"/docs/deep/data.bin", image_test::Pattern(300000, 2)},
        {"/docs/Report with spaces.text", image_test::Pattern(70000, 1)},
    };
    for (const Expect& f : files) {
      ASSERT_EQ(image_test::Run(session + " -J -x '" + f.path + "' > " + temp_ / "x"), 0);
      EXPECT_TRUE(ReadText(temp_ / "x") == f.content) << f.path;
    }
    // The first session alone still reads as it was.
    ASSERT_EQ(image_test::Run("isoinfo -i " + second + " -J -x /readme.txt", &out), 0);
    EXPECT_EQ(out, "first readme\n");
    if (udf) {
      ASSERT_EQ(image_test::Run("udfinfo --startblock=" + std::to_string(start) + " " + second, &out), 0) << out;
      EXPECT_NE(out.find("numfiles=5"), std::string::npos) << out;
      EXPECT_NE(out.find("numdirs=3"), std::string::npos) << out;
      EXPECT_NE(out.find("integrity=closed"), std::string::npos) << out;
    }
  }
}

TEST_F(MakeDiscImageTest, HybridBootImage) {
  if (!image_test::HaveTool("xorriso") || !image_test::HaveTool("sgdisk")) GTEST_SKIP() << "xorriso or sgdisk missing";
  WriteText(temp_ / "loader.efi", image_test::Pattern(200000, 3));
  std::string out;
  ASSERT_EQ(Tool("--hybrid-boot --udf --efi " + temp_ / "loader.efi" + "=EFI/BOOT/BOOTX64.EFI --label 'Boot Disc' --out " +
                     temp_ / "boot.iso " + temp_ / "one",
                 &out),
            0)
      << out;
  ASSERT_EQ(image_test::Run("xorriso -indev " + temp_ / "boot.iso" + " -report_el_torito plain -report_system_area plain", &out), 0)
      << out;
  EXPECT_NE(out.find("El Torito boot img :   2  UEFI  y"), std::string::npos) << out;
  EXPECT_NE(out.find("GPT partname local :   1  EFI System Partition"), std::string::npos) << out;
  EXPECT_NE(out.find("Volume id    : 'BOOT_DISC'"), std::string::npos) << out;
  ASSERT_EQ(image_test::Run("sgdisk -p " + temp_ / "boot.iso", &out), 0) << out;
  EXPECT_NE(out.find("EF00  EFI System Partition"), std::string::npos) << out;

  // The EFI partition on its own passes fsck.fat untouched.
  if (!image_test::HaveTool("fsck.fat")) GTEST_SKIP() << "fsck.fat missing";
  ASSERT_EQ(image_test::Run("sgdisk -i 1 " + temp_ / "boot.iso", &out), 0) << out;
  unsigned long long first = 0, last = 0;
  const size_t at_first = out.find("First sector: "), at_last = out.find("Last sector: ");
  ASSERT_NE(at_first, std::string::npos) << out;
  ASSERT_NE(at_last, std::string::npos) << out;
  first = std::strtoull(out.c_str() + at_first + 14, nullptr, 10);
  last = std::strtoull(out.c_str() + at_last + 13, nullptr, 10);
  ASSERT_GT(last, first);
  ASSERT_EQ(image_test::Run("dd if=" + temp_ / "boot.iso" + " of=" + temp_ / "efi.img" + " bs=512 skip=" +
                            std::to_string(first) + " count=" + std::to_string(last - first + 1) + " 2>/dev/null"),
            0);
  EXPECT_EQ(image_test::Run("fsck.fat -n " + temp_ / "efi.img", &out), 0) << out;
  ASSERT_EQ(image_test::Run("mtype -i " + temp_ / "efi.img" + " ::/EFI/BOOT/BOOTX64.EFI > " + temp_ / "back"), 0);
  EXPECT_TRUE(ReadText(temp_ / "back") == image_test::Pattern(200000, 3));
}

TEST_F(MakeDiscImageTest, FatImage) {
  if (!image_test::HaveTool("fsck.fat") || !image_test::HaveTool("mcopy")) GTEST_SKIP() << "dosfstools or mtools missing";
  std::filesystem::create_directories(temp_ / "fat/EFI/BOOT");
  WriteText(temp_ / "fat/EFI/BOOT/BOOTX64.EFI", image_test::Pattern(123456, 4));
  WriteText(temp_ / "fat/readme.txt", "fat readme\n");
  std::string out;
  ASSERT_EQ(Tool("--fat --out " + temp_ / "f.img " + temp_ / "fat", &out), 0) << out;
  EXPECT_EQ(image_test::Run("fsck.fat -n " + temp_ / "f.img", &out), 0) << out;
  EXPECT_NE(out.find("4 files"), std::string::npos) << out;  // two folders, two files
  ASSERT_EQ(image_test::Run("mcopy -n -i " + temp_ / "f.img" + " ::/EFI/BOOT/BOOTX64.EFI " + temp_ / "back", &out), 0) << out;
  EXPECT_TRUE(ReadText(temp_ / "back") == image_test::Pattern(123456, 4));
  ASSERT_EQ(image_test::Run("mtype -i " + temp_ / "f.img" + " ::/README.TXT", &out), 0) << out;
  EXPECT_EQ(out, "fat readme\n");
}

TEST_F(MakeDiscImageTest, TreesLargerThanTheOpenFileLimitBuild) {
  // Sources are opened as their bytes are written: a tree of more files
  // than the process may hold open at once still builds.
  if (!image_test::HaveTool("isoinfo") || !image_test::HaveTool("fsck.fat") || !image_test::HaveTool("mtype")) {
    GTEST_SKIP() << "isoinfo, fsck.fat or mtools missing";
  }
  constexpr int kFolders = 4, kFiles = 100;
  for (int d = 0; d < kFolders; ++d) {
    std::filesystem::create_directories(temp_ / ("many/D" + std::to_string(d)));
    for (int f = 0; f < kFiles; ++f) {
      WriteText(temp_ / ("many/D" + std::to_string(d) + "/F" + std::to_string(f) + ".TXT"),
                "file " + std::to_string(d) + " " + std::to_string(f) + "\n");
    }
  }
  const std::string limit = "ulimit -n 64 && ";
  std::string out;
  ASSERT_EQ(Tool("--udf --out " + temp_ / "many.iso " + temp_ / "many", &out, limit), 0) << out;
  ASSERT_EQ(image_test::Run("isoinfo -J -f -i " + temp_ / "many.iso" + " | grep -c 'TXT$'", &out), 0);
  EXPECT_EQ(out, std::to_string(kFolders * kFiles) + "\n");
  ASSERT_EQ(image_test::Run("isoinfo -J -x /D3/F99.TXT -i " + temp_ / "many.iso", &out), 0);
  EXPECT_EQ(out, "file 3 99\n");

  ASSERT_EQ(Tool("--fat --out " + temp_ / "many.img " + temp_ / "many", &out, limit), 0) << out;
  EXPECT_EQ(image_test::Run("fsck.fat -n " + temp_ / "many.img", &out), 0) << out;
  EXPECT_NE(out.find(std::to_string(kFolders * kFiles + kFolders) + " files"), std::string::npos) << out;
  ASSERT_EQ(image_test::Run("mtype -i " + temp_ / "many.img" + " ::/D2/F57.TXT", &out), 0) << out;
  EXPECT_EQ(out, "file 2 57\n");
}

TEST_F(MakeDiscImageTest, EmptyFoldersAreKept) {
  if (!image_test::HaveTool("isoinfo") || !image_test::HaveTool("udfinfo") || !image_test::HaveTool("mdir") ||
      !image_test::HaveTool("fsck.fat")) {
    GTEST_SKIP() << "isoinfo, udfinfo, mtools or fsck.fat missing";
  }
  std::filesystem::create_directories(temp_ / "one/VOID");
  std::filesystem::create_directories(temp_ / "one/A/B/C");
  std::filesystem::create_directories(temp_ / "one/A-B");  // sorts between A and A/B
  std::string out;
  ASSERT_EQ(Tool("--udf --out " + temp_ / "e.iso " + temp_ / "one", &out), 0) << out;
  for (const char* joliet : {"-J ", ""}) {
    SCOPED_TRACE(joliet);
    ASSERT_EQ(image_test::Run(std::string("isoinfo ") + joliet + "-f -i " + temp_ / "e.iso", &out), 0);
    std::string listing = out;
    if (!*joliet) {
      for (char& c : listing) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    for (const char* folder : {"/VOID\n", "/A\n", "/A/B\n", "/A/B/C\n", "/A-B\n", "/docs/deep/data.bin"}) {
      std::string expected = folder;
      if (!*joliet) {
        if (expected.find('-') != std::string::npos) continue;  // a name only Joliet carries
        for (char& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      EXPECT_NE(listing.find(expected), std::string::npos) << folder << "\n" << out;
    }
  }
  ASSERT_EQ(image_test::Run("udfinfo " + temp_ / "e.iso", &out), 0) << out;
  EXPECT_NE(out.find("numdirs=8\n"), std::string::npos) << out;  // the root, docs, deep and the five new

  std::filesystem::remove_all(temp_ / "one/docs");  // its name has no short form
  ASSERT_EQ(Tool("--fat --out " + temp_ / "e.img " + temp_ / "one", &out), 0) << out;
  EXPECT_EQ(image_test::Run("fsck.fat -n " + temp_ / "e.img", &out), 0) << out;
  ASSERT_EQ(image_test::Run("mdir -/ -b -i " + temp_ / "e.img" + " ::/", &out), 0) << out;
  // mdir shows short names in lower case.
  for (const char* folder : {"::/void/", "::/a/b/c/", "::/a-b/"}) EXPECT_NE(out.find(folder), std::string::npos) << out;
}

TEST_F(MakeDiscImageTest, SameInputSameBytesWithAFixedEpoch) {
  const std::string env = "SOURCE_DATE_EPOCH=1700000000";
  ASSERT_EQ(Tool("--udf --out " + temp_ / "a.iso " + temp_ / "one", nullptr, env), 0);
  ASSERT_EQ(Tool("--udf --out " + temp_ / "b.iso " + temp_ / "one", nullptr, env), 0);
  EXPECT_TRUE(ReadText(temp_ / "a.iso") == ReadText(temp_ / "b.iso"));
}

TEST_F(MakeDiscImageTest, ErrorsAreOneLineWithNonZeroExit) {
  WriteText(temp_ / "bad.iso", std::string(100 * 2048, 'z'));
  std::filesystem::create_directories(temp_ / "badnames/dir.with.dot.and.more");
  WriteText(temp_ / "badnames/dir.with.dot.and.more/x", "x");
  // Sparse EFI files that together fit no FAT file system.
  std::string too_big_for_fat;
  for (const char* name : {"a.efi", "b.efi", "c.efi"}) {
    WriteText(temp_ / name, "");
    std::filesystem::resize_file(temp_ / name, 0x7FFFFFFF);
    too_big_for_fat += "--efi " + temp_ / name + "=EFI/" + name + " ";
  }
  const std::string out_file = " --out " + temp_ / "o.iso ";
  const std::string cases[] = {
      "",
      "--out " + temp_ / "o.iso",
      out_file + temp_ / "missing",
      "--bogus" + out_file + temp_ / "one",
      "--efi nothing" + out_file + temp_ / "one",
      "--hybrid-boot" + out_file + temp_ / "one",
      "--fat --udf" + out_file + temp_ / "one",
      "--previous " + temp_ / "bad.iso" + out_file + temp_ / "one",
      "--previous " + temp_ / "nofile.iso" + out_file + temp_ / "one",
      "--fat" + out_file + temp_ / "badnames",
      "--efi " + temp_ / "none.efi=EFI/X.EFI" + out_file + temp_ / "one",
      "--hybrid-boot " + too_big_for_fat + out_file + temp_ / "one",
  };
  for (const std::string& arguments : cases) {
    std::string out;
    const int status = Tool(arguments, &out);
    EXPECT_NE(status, 0) << arguments;
    EXPECT_EQ(out.rfind("make_disc_image: ", 0), 0u) << arguments << "\n" << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << arguments << "\n" << out;
  }
}

}  // namespace
