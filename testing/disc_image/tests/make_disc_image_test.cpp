// The developer command end to end, its images checked by independent tools.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/backup/image/tests/image_test_support.h"
#include "testing/support/signal_state.h"

namespace {

using image_test::ReadText;

using image_test::WriteText;

// The signals whose default action ends the process and that a process can
// catch: each must leave nothing of the image behind.
const std::vector<int>& EndingSignals() {
  // The list is built on the first call and shared from then on, so the reference stays valid, and
  // SpawnQuiet resets the same signals that the interruption test sends.
  static const std::vector<int> signals = [] {
    std::vector<int> list = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGUSR1, SIGUSR2, SIGPIPE,
                             SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
    // The two ends of the real-time range stand for the signals between them. The C library
    // settles both values at run time.
    list.push_back(SIGRTMIN);
    list.push_back(SIGRTMAX);
    return list;
  }();
  return signals;
}

// Starts arguments[0] with its output to /dev/null, no signal blocked and
// the ending signals at their defaults, whatever this process has; its id,
// or -1.
pid_t SpawnQuiet(std::vector<std::string> arguments) {
  // The pointers lead into the strings of arguments, which is this function's own copy. It must
  // not change or go away before posix_spawn has returned.
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  // The argument array of a new program ends at a null pointer, not at a count.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, stop;
  sigemptyset(&none);
  sigemptyset(&stop);
  // A signal that is ignored stays ignored across an exec. Without this set, a test run started
  // under nohup would hand its ignored SIGHUP down, and the child would not end by it.
  for (int signal : EndingSignals()) sigaddset(&stop, signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &stop);
  // The mask and the default set take effect only through these two flags; without them the child
  // would inherit both from this process.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  // posix_spawn returns the error number itself and does not search PATH, so arguments[0] has to
  // be a path to the program.
  const int failed = ::posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return failed ? -1 : child;
}

// The fixture gives each test a temporary folder with two source trees, "one" and "two", and the
// helpers that run the command. Tests add their own files beside the trees and compare against the
// contents written in SetUp, so a change there must be carried into the expected texts, patterns
// and counts.
class MakeDiscImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test works on paths built from
    // an empty folder name.
    ASSERT_FALSE(temp_.Path().empty());
    // "one" holds four files in three folders, counting its root. "two" replaces readme.txt and
    // adds docs/added.txt, so a second session made of both shows five files and still three
    // folders.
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
    // env goes in front of the command in the same shell line, so it can be a variable assignment
    // or a whole command such as "ulimit -n 64 && ". Nothing is quoted here: an argument with
    // spaces has to arrive already quoted for the shell.
    return image_test::Run(env + " " + std::string(MAKE_DISC_IMAGE) + " " + arguments, out);
  }
  // The folder "big" holding one sparse file of size zero bytes; its path.
  std::string ZerosFolder(uintmax_t size) {
    std::filesystem::create_directories(temp_ / "big");
    WriteText(temp_ / "big/ZEROS.BIN", "");
    // Growing an empty file this way leaves a hole that reads as zeros, so a source of 256 MiB
    // costs next to no disk space or time to make. resize_file needs an existing file, hence the
    // empty write before it.
    std::filesystem::resize_file(temp_ / "big/ZEROS.BIN", size);
    return temp_ / "big";
  }
  // Runs arguments, sends signal as soon as a file appears in folder (the
  // image's temporary file, its writing under way) and waits for the end.
  // By then the tool must catch the signal handled_then (its handlers are in
  // place before the file is made), so the signal tests what they do.
  static void SignalWhenCreating(const std::vector<std::string>& arguments, const std::string& folder, int signal,
                                 int& status, int handled_then) {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is set before the child starts; set afterwards, it could miss a file created in
    // between, and poll would wait for an event that had already passed.
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);
    const pid_t child = SpawnQuiet(arguments);
    pollfd ready{watch, POLLIN, 0};
    // The wait is at most 120,000 ms, two minutes. A failed spawn skips it, and a timeout is only
    // noted here, since the child still has to be stopped and reaped.
    const bool created = child > 0 && ::poll(&ready, 1, 120000) == 1;
    ::close(watch);
    // This check comes after the watch is closed, so a failed spawn leaks no descriptor. It also
    // has to precede kill, where an id of -1 would address every process this one may signal.
    ASSERT_GT(child, 0);
    test_support::SignalState state;
    // The state is read before the signal goes out, as afterwards the process may already be
    // ending and its handlers gone.
    const bool handled = test_support::ReadSignalState(child, state) && state.Caught(handled_then);
    ::kill(child, signal);
    // The child is reaped before the two expectations below are judged, so neither can leave a
    // process behind. Until this wait its id cannot be reused, so the kill reaches the right
    // process even if the run had already ended. A child that ignores the signal is waited for
    // until it finishes by itself.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(created);
    EXPECT_TRUE(handled) << "signal " << handled_then << " not caught when the image was created";
  }
  // The "session at sector S, N sectors, md5 M" line.
  static void ParseSession(const std::string& out, uint32_t& start, uint32_t& sectors, std::string& md5) {
    // "%32s" stores at most 32 characters and a terminator, 33 bytes, which fit in the 40.
    char digest[40] = {};
    // sscanf matches from the first character of out, so the report must be the first thing
    // printed; a "left out" line before it would make the match fail. The result 3 means that both
    // numbers and the digest were read.
    ASSERT_EQ(std::sscanf(out.c_str(), "session at sector %u, %u sectors, md5 %32s", &start, &sectors, digest), 3) << out;
    md5 = digest;
  }

  // As a member of the fixture it is made before SetUp and destroyed after the test body, so every
  // test starts from a fresh folder.
  test_support::TempFolder temp_{"mkdisc"};
};

// The first image is built from "one", and the second continues it with "two". The second session
// must show the merged tree, while the first must still read as it did, both with and without UDF.
TEST_F(MakeDiscImageTest, TwoSessionsShowOldAndNewFiles) {
  if (!image_test::HaveTool("isoinfo") || !image_test::HaveTool("udfinfo") || !image_test::HaveTool("md5sum")) {
    GTEST_SKIP() << "isoinfo, udfinfo or md5sum missing";
  }
  for (const bool udf : {false, true}) {
    SCOPED_TRACE(udf ? "udf" : "plain");
    const std::string flag = udf ? "--udf " : "";
    const std::string first = temp_ / "first.iso", second = temp_ / "second.iso";
    std::string out;
    // The / of temp_ binds tighter than +, so each path is complete before it is joined to the
    // command line.
    ASSERT_EQ(Tool(flag + "--out " + first + " " + temp_ / "one", &out), 0) << out;
    ASSERT_EQ(Tool(flag + "--previous " + first + " --out " + second + " " + temp_ / "two", &out), 0) << out;
    uint32_t start = 0, sectors = 0;
    std::string md5;
    ParseSession(out, start, sectors, md5);
    const std::string old_bytes = ReadText(first);
    const std::string all = ReadText(second);
    // Sectors are 2,048 bytes, so the new session has to begin exactly where the old image ends.
    EXPECT_EQ(start, old_bytes.size() / 2048);
    // The ull suffix makes the product 64 bits wide before it is compared with the file's size.
    EXPECT_EQ(all.size(), (start + sectors) * 2048ull);
    // The comparison sits inside EXPECT_TRUE so that a mismatch does not print hundreds of
    // kilobytes of image data.
    EXPECT_TRUE(all.compare(0, old_bytes.size(), old_bytes) == 0);  // the old sessions stay as they were

    // The session's digest covers exactly its own bytes.
    std::string sum;
    // The image ends with the new session, so its last sectors * 2048 bytes are that session and
    // nothing else.
    ASSERT_EQ(image_test::Run("tail -c " + std::to_string(sectors * 2048ull) + " " + second + " | md5sum", &sum), 0);
    // md5sum prints the 32 hexadecimal digits first and a file name after them, so only the digits
    // are compared.
    EXPECT_EQ(sum.substr(0, 32), md5);

    // -T makes isoinfo read the volume from the session that starts at that sector, not from the
    // start of the image.
    const std::string session = "isoinfo -T " + std::to_string(start) + " -i " + second;
    ASSERT_EQ(image_test::Run(session + " -J -l", &out), 0) << out;
    // Three of these names exist in "one" alone: they show that the second session carries over
    // files its own source folder does not have.
    for (const char* name : {"readme.txt", "Report with spaces.text", "data.bin", "added.txt", "empty"}) {
      EXPECT_NE(out.find(name), std::string::npos) << name << "\n" << out;
    }
    // readme.txt must come from "two" and the other old files from "one". The pattern sizes and
    // seeds repeat those of SetUp and have to change with them.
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
    // Without -T the volume at the start of the image is read, so this is the old text, although
    // the later session has a file of the same name.
    EXPECT_EQ(out, "first readme\n");
    if (udf) {
      ASSERT_EQ(image_test::Run("udfinfo --startblock=" + std::to_string(start) + " " + second, &out), 0) << out;
      // The five files are readme.txt, the report, data.bin, empty and added.txt; the three
      // folders are the root, docs and deep.
      EXPECT_NE(out.find("numfiles=5"), std::string::npos) << out;
      EXPECT_NE(out.find("numdirs=3"), std::string::npos) << out;
      EXPECT_NE(out.find("integrity=closed"), std::string::npos) << out;
    }
  }
}

// One image is read in three ways: as a boot catalog by xorriso, as a GPT disk by sgdisk, and,
// with the EFI partition cut out, as a FAT file system by fsck.fat and mtools.
TEST_F(MakeDiscImageTest, HybridBootImage) {
  if (!image_test::HaveTool("xorriso") || !image_test::HaveTool("sgdisk")) GTEST_SKIP() << "xorriso or sgdisk missing";
  // An empty file alone leaves a partition without file data: readers
  // still want a data cluster in it.
  const struct {
    size_t size;
    std::string path;
  } loaders[] = {{200000, "EFI/BOOT/BOOTX64.EFI"}, {0, "EMPTY.EFI"}};
  for (const auto& loader : loaders) {
    SCOPED_TRACE(loader.path);
    WriteText(temp_ / "loader.efi", image_test::Pattern(loader.size, 3));
    std::string out;
    // --efi takes the source file and its path inside the partition, joined by "=". The space that
    // separates the next argument is part of the name in "boot.iso ", and the label is in quotes
    // so that the shell passes it as one word.
    ASSERT_EQ(Tool("--hybrid-boot --udf --efi " + temp_ / "loader.efi" + "=" + loader.path + " --label 'Boot Disc' --out " +
                       temp_ / "boot.iso " + temp_ / "one",
                   &out),
              0)
        << out;
    ASSERT_EQ(image_test::Run("xorriso -indev " + temp_ / "boot.iso" + " -report_el_torito plain -report_system_area plain", &out), 0)
        << out;
    EXPECT_NE(out.find("El Torito boot img :   2  UEFI  y"), std::string::npos) << out;
    EXPECT_NE(out.find("GPT partname local :   1  EFI System Partition"), std::string::npos) << out;
    // The label 'Boot Disc' shows up in this volume id in capitals and with an underscore for the
    // space.
    EXPECT_NE(out.find("Volume id    : 'BOOT_DISC'"), std::string::npos) << out;
    ASSERT_EQ(image_test::Run("sgdisk -p " + temp_ / "boot.iso", &out), 0) << out;
    EXPECT_NE(out.find("EF00  EFI System Partition"), std::string::npos) << out;

    // The EFI partition on its own passes fsck.fat untouched.
    if (!image_test::HaveTool("fsck.fat")) GTEST_SKIP() << "fsck.fat missing";
    ASSERT_EQ(image_test::Run("sgdisk -i 1 " + temp_ / "boot.iso", &out), 0) << out;
    unsigned long long first = 0, last = 0;
    // The partition's bounds are taken from sgdisk's text, and both labels must be present before
    // their positions are used as offsets.
    const size_t at_first = out.find("First sector: "), at_last = out.find("Last sector: ");
    ASSERT_NE(at_first, std::string::npos) << out;
    ASSERT_NE(at_last, std::string::npos) << out;
    // 14 is the length of "First sector: ", and 13 below that of "Last sector: ". strtoull stops
    // at the first character after the digits.
    first = std::strtoull(out.c_str() + at_first + 14, nullptr, 10);
    last = std::strtoull(out.c_str() + at_last + 13, nullptr, 10);
    ASSERT_GT(last, first);
    // The last sector belongs to the partition, hence the + 1: sectors 100 to 199 would be 100
    // sectors of 512 bytes.
    ASSERT_EQ(image_test::Run("dd if=" + temp_ / "boot.iso" + " of=" + temp_ / "efi.img" + " bs=512 skip=" +
                              std::to_string(first) + " count=" + std::to_string(last - first + 1) + " 2>/dev/null"),
              0);
    // -n makes fsck.fat check without changing anything, so status 0 speaks for the bytes the tool
    // wrote, not for a repaired copy.
    EXPECT_EQ(image_test::Run("fsck.fat -n " + temp_ / "efi.img", &out), 0) << out;
    // mtype reads the loader back through the FAT directory and cluster chain, which ties the
    // file's path to its contents. For the loader of size 0 the result must be an empty file.
    ASSERT_EQ(image_test::Run("mtype -i " + temp_ / "efi.img" + " ::/" + loader.path + " > " + temp_ / "back"), 0);
    EXPECT_TRUE(ReadText(temp_ / "back") == image_test::Pattern(loader.size, 3));
  }
}

TEST_F(MakeDiscImageTest, FatImage) {
  if (!image_test::HaveTool("fsck.fat") || !image_test::HaveTool("mcopy")) GTEST_SKIP() << "dosfstools or mtools missing";
  std::filesystem::create_directories(temp_ / "fat/EFI/BOOT");
  WriteText(temp_ / "fat/EFI/BOOT/BOOTX64.EFI", image_test::Pattern(123456, 4));
  WriteText(temp_ / "fat/readme.txt", "fat readme\n");
  std::string out;
  // The space at the end of "f.img " separates the output from the source folder.
  ASSERT_EQ(Tool("--fat --out " + temp_ / "f.img " + temp_ / "fat", &out), 0) << out;
  EXPECT_EQ(image_test::Run("fsck.fat -n " + temp_ / "f.img", &out), 0) << out;
  // fsck.fat counts folders as files here: EFI, BOOT, BOOTX64.EFI and readme.txt make four.
  EXPECT_NE(out.find("4 files"), std::string::npos) << out;  // two folders, two files
  // -n lets mcopy overwrite an existing "back" without asking, as a question would have nobody to
  // answer it.
  ASSERT_EQ(image_test::Run("mcopy -n -i " + temp_ / "f.img" + " ::/EFI/BOOT/BOOTX64.EFI " + temp_ / "back", &out), 0) << out;
  EXPECT_TRUE(ReadText(temp_ / "back") == image_test::Pattern(123456, 4));
  // The source was named readme.txt in lower case; the FAT image has to find it under its short
  // name in capitals.
  ASSERT_EQ(image_test::Run("mtype -i " + temp_ / "f.img" + " ::/README.TXT", &out), 0) << out;
  EXPECT_EQ(out, "fat readme\n");
}

TEST_F(MakeDiscImageTest, TreesLargerThanTheOpenFileLimitBuild) {
  // Sources are opened as their bytes are written: a tree of more files
  // than the process may hold open at once still builds.
  if (!image_test::HaveTool("isoinfo") || !image_test::HaveTool("fsck.fat") || !image_test::HaveTool("mtype")) {
    GTEST_SKIP() << "isoinfo, fsck.fat or mtools missing";
  }
  // 4 folders of 100 files make 400 sources, far above the 64 descriptors the command is given.
  constexpr int kFolders = 4, kFiles = 100;
  for (int d = 0; d < kFolders; ++d) {
    std::filesystem::create_directories(temp_ / ("many/D" + std::to_string(d)));
    for (int f = 0; f < kFiles; ++f) {
      // Each file holds its own folder and file number, so a mix-up of two sources shows in the
      // text read back.
      WriteText(temp_ / ("many/D" + std::to_string(d) + "/F" + std::to_string(f) + ".TXT"),
                "file " + std::to_string(d) + " " + std::to_string(f) + "\n");
    }
  }
  // Passed as Tool's env, this lowers the limit in the shell that then runs the command.
  const std::string limit = "ulimit -n 64 && ";
  std::string out;
  ASSERT_EQ(Tool("--udf --out " + temp_ / "many.iso " + temp_ / "many", &out, limit), 0) << out;
  // -f prints one full path per line, and grep counts the lines that end in TXT, so the four
  // folders do not add to the 400.
  ASSERT_EQ(image_test::Run("isoinfo -J -f -i " + temp_ / "many.iso" + " | grep -c 'TXT$'", &out), 0);
  EXPECT_EQ(out, std::to_string(kFolders * kFiles) + "\n");
  ASSERT_EQ(image_test::Run("isoinfo -J -x /D3/F99.TXT -i " + temp_ / "many.iso", &out), 0);
  EXPECT_EQ(out, "file 3 99\n");

  ASSERT_EQ(Tool("--fat --out " + temp_ / "many.img " + temp_ / "many", &out, limit), 0) << out;
  EXPECT_EQ(image_test::Run("fsck.fat -n " + temp_ / "many.img", &out), 0) << out;
  // Here the folders count too: 400 files and 4 folders give "404 files".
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
  // '-' comes before '/' in ASCII, so sorting full paths as text gives A, A-B, A/B. Code that
  // expects a folder's children right behind it would go wrong on this tree.
  std::filesystem::create_directories(temp_ / "one/A-B");  // sorts between A and A/B
  std::string out;
  ASSERT_EQ(Tool("--udf --out " + temp_ / "e.iso " + temp_ / "one", &out), 0) << out;
  // The same image is listed twice, first by its Joliet names and then by its plain ISO 9660
  // names.
  for (const char* joliet : {"-J ", ""}) {
    SCOPED_TRACE(joliet);
    ASSERT_EQ(image_test::Run(std::string("isoinfo ") + joliet + "-f -i " + temp_ / "e.iso", &out), 0);
    std::string listing = out;
    if (!*joliet) {
      // Plain names are compared in capitals on both sides, so /docs/deep/data.bin is looked for
      // as /DOCS/DEEP/DATA.BIN.
      for (char& c : listing) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // The newline after a folder makes the name end there: "/A\n" is not satisfied by "/A/B". The
    // file has none, because a plain listing may put a version such as ";1" behind it.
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
  // The newline keeps a count such as 80 from passing as 8.
  EXPECT_NE(out.find("numdirs=8\n"), std::string::npos) << out;  // the root, docs, deep and the five new

  std::filesystem::remove_all(temp_ / "one/docs");  // its name has no short form
  ASSERT_EQ(Tool("--fat --out " + temp_ / "e.img " + temp_ / "one", &out), 0) << out;
  EXPECT_EQ(image_test::Run("fsck.fat -n " + temp_ / "e.img", &out), 0) << out;
  // -/ lists the subfolders as well, and -b prints bare full paths, which the loop below searches.
  ASSERT_EQ(image_test::Run("mdir -/ -b -i " + temp_ / "e.img" + " ::/", &out), 0) << out;
  // mdir shows short names in lower case.
  for (const char* folder : {"::/void/", "::/a/b/c/", "::/a-b/"}) EXPECT_NE(out.find(folder), std::string::npos) << out;
}

TEST_F(MakeDiscImageTest, SameInputSameBytesWithAFixedEpoch) {
  // The variable replaces the time of the run, which would otherwise differ between the two
  // images.
  const std::string env = "SOURCE_DATE_EPOCH=1700000000";
  ASSERT_EQ(Tool("--udf --out " + temp_ / "a.iso " + temp_ / "one", nullptr, env), 0);
  ASSERT_EQ(Tool("--udf --out " + temp_ / "b.iso " + temp_ / "one", nullptr, env), 0);
  EXPECT_TRUE(ReadText(temp_ / "a.iso") == ReadText(temp_ / "b.iso"));
}

TEST_F(MakeDiscImageTest, ErrorsAreOneLineWithNonZeroExit) {
  // These are 100 whole sectors of one letter: the size fits an image, but there is no volume
  // descriptor to continue from.
  WriteText(temp_ / "bad.iso", std::string(100 * 2048, 'z'));
  std::filesystem::create_directories(temp_ / "badnames/dir.with.dot.and.more");
  WriteText(temp_ / "badnames/dir.with.dot.and.more/x", "x");
  // Sparse EFI files that together fit no FAT file system.
  std::string too_big_for_fat;
  for (const char* name : {"a.efi", "b.efi", "c.efi"}) {
    WriteText(temp_ / name, "");
    // Each file is one byte short of 2 GiB, a size FAT can hold for a single file, so it is the
    // sum of the three, close to 6 GiB, that is refused. Being sparse, they take almost no space.
    std::filesystem::resize_file(temp_ / name, 0x7FFFFFFF);
    too_big_for_fat += "--efi " + temp_ / name + "=EFI/" + name + " ";
  }
  std::filesystem::create_directories(temp_ / "outdir");
  const std::string out_file = " --out " + temp_ / "outdir/o.iso ";
  const std::string one = temp_ / "one";
  // Opening a FIFO for reading normally waits for a writer, and /dev/zero has no end, so the kind
  // of a source has to be known before it is read; otherwise these cases would hang.
  ASSERT_EQ(::mkfifo((temp_ / "fifo").c_str(), 0600), 0);
  // A source named by --efi is followed through a link, so the message names the device behind it.
  // Links inside a source folder are left out instead.
  std::filesystem::create_symlink("/dev/zero", temp_ / "zero-link");
  // A case gives the arguments, an optional environment and a part of the expected message. In the
  // label cases the shell's printf makes the bytes: octal \302\233 is C2 9B, a control character
  // in UTF-8, which the message must show as \xC2\x9B.
  struct Case {
    std::string arguments;
    std::string env = "";
    std::string says = "";
  } cases[] = {
      {""},
      {"--out " + temp_ / "outdir/o.iso"},
      {out_file + temp_ / "missing"},
      {"--bogus" + out_file + one, "", "unknown option '--bogus'"},
      {"--efi nothing" + out_file + one},
      {"--hybrid-boot" + out_file + one},
      {"--fat --udf" + out_file + one},
      {"--previous " + temp_ / "bad.iso" + out_file + one},
      {"--previous " + temp_ / "nofile.iso" + out_file + one},
      {"--fat" + out_file + temp_ / "badnames", "", "no FAT short name"},
      {"--efi " + temp_ / "none.efi=EFI/X.EFI" + out_file + one},
      // Sources that are no regular files, named with what they are.
      {"--efi /dev/zero=EFI/X.EFI" + out_file + one, "", "cannot use '/dev/zero' as an EFI file: it is a character device"},
      {"--efi " + temp_ / "zero-link=EFI/X.EFI" + out_file + one, "", "zero-link' as an EFI file: it is a character device"},
      {"--efi " + temp_ / "two=EFI/X.EFI" + out_file + one, "", "/two' as an EFI file: it is a folder"},
      {"--efi " + temp_ / "fifo=EFI/X.EFI" + out_file + one, "", "/fifo' as an EFI file: it is a FIFO"},
      {"--previous /dev/zero" + out_file + one, "", "cannot use '/dev/zero' as the previous image: it is a character device"},
      {"--previous " + temp_ / "two" + out_file + one, "", "/two' as the previous image: it is a folder"},
      {"--previous " + temp_ / "fifo" + out_file + one, "", "/fifo' as the previous image: it is a FIFO"},
      {"--efi " + temp_ / "a.efi=EFI/NOT.SHORT.EFI" + out_file + one, "", "no FAT short name"},
      // Refused only once the output was being written.
      {"--hybrid-boot " + too_big_for_fat + out_file + one},
      {"--label 'Seventeen letters'" + out_file + one, "", "--label takes 1 to 16 characters"},
      {"--label ''" + out_file + one, "", "--label takes 1 to 16"},
      {"--label \"$(printf 'tab\\there')\"" + out_file + one, "", "control character"},
      {"--label \"$(printf 'c1\\302\\233here')\"" + out_file + one, "", "--label holds a control character: 'c1\\xC2\\x9Bhere'"},
      {"--label \"$(printf 'del\\177')\"" + out_file + one, "", "--label holds a control character: 'del\\x7F'"},
      {"--out " + temp_ / "x.iso" + out_file + one, "", "--out may be given once"},
      {"--out " + temp_ / "outdir" + " " + one, "", "is not a regular file"},
      {"--out " + temp_ / "nofolder/o.iso " + one, "", "nofolder"},
      {out_file + one, "SOURCE_DATE_EPOCH=", "SOURCE_DATE_EPOCH must be a number"},
      {out_file + one, "SOURCE_DATE_EPOCH=12x", "got '12x'"},
      {out_file + one, "SOURCE_DATE_EPOCH=-1", "got '-1'"},
      {out_file + one, "SOURCE_DATE_EPOCH=' 1'", "got ' 1'"},
      {out_file + one, "SOURCE_DATE_EPOCH=0x10", "SOURCE_DATE_EPOCH must be a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env + " " + c.arguments);
    std::string out;
    // Every refusal has exit status 2, whether the arguments, the environment or a source is at
    // fault.
    EXPECT_EQ(Tool(c.arguments, &out, c.env), 2);
    // rfind with position 0 can match only at the start, so this asks whether the output begins
    // with the command's name.
    EXPECT_EQ(out.rfind("make_disc_image: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    // A failed run leaves nothing behind, not even a part of its output.
    EXPECT_TRUE(std::filesystem::is_empty(temp_ / "outdir")) << out;
  }
}

// Standard output carries the usage and the session's report (its md5): a
// run that cannot write it fails, and leaves no image behind.
TEST_F(MakeDiscImageTest, AReportThatCannotBeWrittenFailsTheRun) {
  std::filesystem::create_directories(temp_ / "full");
  const std::string image = temp_ / "full/f.iso";
  // --help writes no image, and the other two do, with and without UDF: the failure to print must
  // reach the exit status in both situations.
  const std::string cases[] = {"--help", "--out " + image + " " + temp_ / "one",
                               "--udf --out " + image + " " + temp_ / "two"};
  for (const std::string& arguments : cases) {
    SCOPED_TRACE(arguments);
    std::string out;
    // The braces keep the redirection to /dev/full with the command, so standard error can still
    // be captured from the group as a whole and the message reaches out.
    EXPECT_EQ(image_test::Run("{ " + std::string(MAKE_DISC_IMAGE) + " " + arguments + " > /dev/full; }", &out), 2);
    EXPECT_EQ(out, "make_disc_image: cannot write to standard output: No space left on device\n");
    EXPECT_TRUE(std::filesystem::is_empty(temp_ / "full"));
  }
}

TEST_F(MakeDiscImageTest, HelpShowsTheUsage) {
  // The last case shows that --help is honoured after another option and without an output or a
  // folder.
  for (const char* option : {"--help", "-h", "--fat --help"}) {
    std::string out;
    EXPECT_EQ(Tool(option, &out), 0) << option;
    EXPECT_EQ(out.rfind("usage: make_disc_image [--fat]", 0), 0u) << option << "\n" << out;
    EXPECT_NE(out.find("--out FILE FOLDER"), std::string::npos) << out;
  }
}

// Whether the tool runs as the superuser, whom file modes do not stop.
bool Superuser() { return ::geteuid() == 0; }

TEST_F(MakeDiscImageTest, TreesThatCannotBeWalkedAreRefusedByPath) {
  // A folder that can be listed but not entered, and (the superuser goes
  // everywhere) paths longer than the system takes.
  std::filesystem::create_directories(temp_ / "closed/inner/deeper");
  WriteText(temp_ / "closed/inner/FILE.TXT", "x");
  WriteText(temp_ / "closed/inner/deeper/BELOW.TXT", "y");
  // 460 folders of 8 letters (a name FAT takes too), made each from the
  // one above, as no path reaches that deep.
  struct RemoveDeepTree {
    // The guard is declared before the tree is made, so the tree is removed on every way out of
    // the test, a failed assertion included.
    std::string path;
    ~RemoveDeepTree() { image_test::Run("rm -rf " + path); }  // too deep for the folder's own cleanup
  } remove_deep_tree{temp_ / "long"};
  std::filesystem::create_directories(temp_ / "long");
  // The tree is made through descriptors because its full path is not usable: 460 folders of 8
  // letters and a slash are 4,140 characters, more than the 4,096 Linux takes in one path.
  int folder = ::open((temp_ / "long").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  for (int i = 0; i < 460; ++i) {
    ASSERT_EQ(::mkdirat(folder, "PPPPPPPP", 0755), 0);
    const int below = ::openat(folder, "PPPPPPPP", O_RDONLY | O_DIRECTORY);
    ::close(folder);
    // The descriptor above is closed before this check, so a failure leaks nothing, and no more
    // than two of the chain are open at once.
    ASSERT_GE(below, 0);
    folder = below;
  }
  // A single file at the bottom gives the deepest folder some content.
  const int file = ::openat(folder, "FILE.TXT", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ::close(folder);
  ASSERT_GE(file, 0);
  ::close(file);
  struct Case {
    const char* what;
    std::string folder;
    std::string says;
    std::string as = "";  // the command's prefix
  } cases[] = {
      {"long paths", temp_ / "long", "File name too long"},
      {"a folder without search permission", temp_ / "closed", "/closed/inner/"},
  };
  // 0606 gives the owner and others read and write but no search permission, so names in the
  // folder can be listed but nothing below it reached. It is set last, as the files inside could
  // not be made afterwards.
  ASSERT_EQ(::chmod((temp_ / "closed/inner").c_str(), 0606), 0);
  std::string skipped;
  if (Superuser()) {
    // File modes do not stop the superuser: the unenterable folder is tried
    // as nobody, where nobody can run the command and reach the folder.
    cases[1].as = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    // nobody has to create the output in this folder, so it is opened to everyone. The code here
    // changes the second entry of cases by its index, so the order of the table matters.
    ASSERT_EQ(::chmod(temp_.Path().c_str(), 0777), 0);
    // This probe tells an environment that shuts nobody out, for example through a closed parent
    // folder, from a refusal by the command itself.
    if (!image_test::HaveTool("setpriv") ||
        image_test::Run(cases[1].as + MAKE_DISC_IMAGE + " --help && " + cases[1].as + "test -r " + temp_ / "closed") != 0) {
      skipped = "nobody cannot run the command here to try a folder it cannot enter";
      // An empty folder marks the case as dropped. The skip is reported after the loop, so that
      // the long paths are still tried.
      cases[1].folder.clear();
    }
  }
  for (const Case& c : cases) {
    if (c.folder.empty()) continue;
    for (const char* kind : {"--udf ", "--fat "}) {
      SCOPED_TRACE(std::string(c.what) + " " + kind);
      std::string out;
      const int status = image_test::Run(c.as + MAKE_DISC_IMAGE + " " + kind + "--out " + temp_ / "t.img " + c.folder, &out);
      EXPECT_EQ(status, 2) << out;
      EXPECT_EQ(out.rfind("make_disc_image: ", 0), 0u) << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
      // For the closed folder the message must name a path below closed/inner, and for the long
      // tree it must carry the system's own error text.
      EXPECT_NE(out.find(c.says), std::string::npos) << out;
      EXPECT_FALSE(std::filesystem::exists(temp_ / "t.img"));
    }
  }
  ::chmod((temp_ / "closed/inner").c_str(), 0755);
  // The permissions have just been restored, so the cleanup can enter the folder even when the
  // test is reported as skipped.
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST_F(MakeDiscImageTest, NamesNoImageCanCarryAreRefusedByName) {
  struct Case {
    // The name is given as raw bytes. In the case with C2 9B the literal is split before "b.txt",
    // because a hexadecimal escape would otherwise take the b as another digit.
    std::string name;
    std::string shown;  // as the message shows it
    std::string reason;
    // True where --fat must give the same reason; the other names are tried without --fat only.
    bool fat_too;
  } cases[] = {
      {"latin1-\xE9t\xE9.txt", "latin1-\\xE9t\\xE9.txt", "its name is not UTF-8", true},
      {"surrogate-\xED\xA0\x80.txt", "surrogate-\\xED\\xA0\\x80.txt", "its name is not UTF-8", true},
      {"control\x01\x1B[1m.txt", "control\\x01\\x1B[1m.txt", "its name holds a control character", true},
      {"line\nbreak.txt", "line\\x0Abreak.txt", "its name holds a control character", true},
      {"del\x7F.txt", "del\\x7F.txt", "its name holds a control character", true},
      {"c1-\xC2\x9B" "b.txt", "c1-\\xC2\\x9Bb.txt", "its name holds a control character", true},
      {"next-line\xC2\x85.txt", "next-line\\xC2\\x85.txt", "its name holds a control character", true},
      {"star*.txt", "star*.txt", "its name holds '*'", false},
      {"back\\slash.txt", "back\\x5Cslash.txt", "its name holds '\\'", false},  // marked once
      {std::string(111, 'n'), std::string(111, 'n'), "its name is longer than 110", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // The folder is rebuilt for each case, so the name under test is the only bad one and the
    // message has to be about it.
    std::filesystem::remove_all(temp_ / "named");
    std::filesystem::create_directories(temp_ / "named/sub");
    WriteText(temp_ / "named/sub/ok.txt", "fine");
    WriteText(temp_ / ("named/sub/" + c.name), "bad");
    for (const bool fat : {false, true}) {
      if (fat && !c.fat_too) continue;
      std::string out;
      EXPECT_EQ(Tool(std::string(fat ? "--fat " : "") + "--out " + temp_ / "n.img " + temp_ / "named", &out), 2) << out;
      // The expected line shows unprintable or invalid bytes as \x and two capital hexadecimal
      // digits, so the output stays on one line even for a name with a newline. The 111 letters
      // are one more than the limit the message gives.
      const std::string says = "make_disc_image: cannot add '" + temp_ / "named/sub/" + c.shown + "': " + c.reason;
      EXPECT_EQ(out.rfind(says, 0), 0u) << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
      EXPECT_FALSE(std::filesystem::exists(temp_ / "n.img"));
    }
  }
}

TEST_F(MakeDiscImageTest, LinksFifosAndDevicesAreLeftOutWithALineEach) {
  if (!image_test::HaveTool("isoinfo") || !image_test::HaveTool("fsck.fat") || !image_test::HaveTool("mdir")) {
    GTEST_SKIP() << "isoinfo, fsck.fat or mtools missing";
  }
  std::filesystem::create_directories(temp_ / "odd/DIR");
  WriteText(temp_ / "odd/FILE.TXT", "kept\n");
  std::filesystem::create_symlink("FILE.TXT", temp_ / "odd/LINK.TXT");
  // A link to a sibling folder: if it were followed, the contents of DIR would appear a second
  // time under DIRLINK.
  std::filesystem::create_directory_symlink("DIR", temp_ / "odd/DIRLINK");
  ASSERT_EQ(::mkfifo((temp_ / "odd/DIR/PIPE").c_str(), 0600), 0);
  // The order is part of the check: DIR/PIPE, DIRLINK and LINK.TXT are in sorted order, not in the
  // order they were made.
  const std::string expected = "make_disc_image: left out '" + temp_ / "odd/DIR/PIPE" + "': a FIFO\n" +
                               "make_disc_image: left out '" + temp_ / "odd/DIRLINK" + "': a symbolic link\n" +
                               "make_disc_image: left out '" + temp_ / "odd/LINK.TXT" + "': a symbolic link\n";
  std::string out;
  ASSERT_EQ(Tool("--out " + temp_ / "odd.iso " + temp_ / "odd", &out), 0) << out;
  // The lines about what was left out come first and the session's report follows, so only the
  // beginning is compared.
  EXPECT_EQ(out.rfind(expected, 0), 0u) << out;
  EXPECT_NE(out.find("session at sector 0"), std::string::npos) << out;
  ASSERT_EQ(image_test::Run("isoinfo -J -f -i " + temp_ / "odd.iso", &out), 0);
  EXPECT_EQ(out, "/DIR\n/FILE.TXT\n");  // the folder stays, empty

  ASSERT_EQ(Tool("--fat --out " + temp_ / "odd.img " + temp_ / "odd", &out), 0) << out;
  // With --fat the three lines are the whole output, as no session is reported.
  EXPECT_EQ(out, expected);
  EXPECT_EQ(image_test::Run("fsck.fat -n " + temp_ / "odd.img", &out), 0) << out;
  // The two are DIR, kept although its only entry was left out, and FILE.TXT.
  EXPECT_NE(out.find("2 files"), std::string::npos) << out;
}

TEST_F(MakeDiscImageTest, FatImagesOfNoDataAreValid) {
  if (!image_test::HaveTool("fsck.fat") || !image_test::HaveTool("mdir")) GTEST_SKIP() << "dosfstools or mtools missing";
  // Three ways to have no data: no entries at all, empty files with a subfolder, and an empty file
  // in the root alone. An empty FAT file owns no cluster but a subfolder does, so the cases differ
  // in what the data area holds.
  std::filesystem::create_directories(temp_ / "nothing");
  std::filesystem::create_directories(temp_ / "zeros/SUB");
  WriteText(temp_ / "zeros/A.TXT", "");
  WriteText(temp_ / "zeros/SUB/B.TXT", "");
  std::filesystem::create_directories(temp_ / "toponly");
  WriteText(temp_ / "toponly/A.TXT", "");
  for (const char* folder : {"nothing", "zeros", "toponly"}) {
    SCOPED_TRACE(folder);
    std::string out;
    ASSERT_EQ(Tool("--fat --out " + temp_ / "z.img " + temp_ / folder, &out), 0) << out;
    EXPECT_EQ(image_test::Run("fsck.fat -n " + temp_ / "z.img", &out), 0) << out;
    EXPECT_EQ(image_test::Run("mdir -i " + temp_ / "z.img" + " ::/", &out), 0) << out;
  }
}

TEST_F(MakeDiscImageTest, ASourceThatEndsEarlyIsNamed) {
  // Files of the kernel's own file system tell a size of a page and read
  // back a few bytes: a source that shrank after it was measured.
  std::string shrinking;
  for (const char* candidate : {"/sys/kernel/uevent_seqnum", "/sys/kernel/mm/transparent_hugepage/enabled",
                                "/sys/kernel/profiling"}) {
    struct stat st;
    // A candidate serves if it can be read and its stated size is larger than what comes back.
    // Which one does depends on the kernel, so the first that fits is taken.
    if (::stat(candidate, &st) == 0 && st.st_size > static_cast<off_t>(ReadText(candidate).size())) {
      shrinking = candidate;
      break;
    }
  }
  if (shrinking.empty()) GTEST_SKIP() << "no file in /sys reads back shorter than its size";
  std::string out;
  EXPECT_EQ(Tool("--efi " + shrinking + "=EFI/BOOT/X.TXT --out " + temp_ / "s.iso " + temp_ / "one", &out), 2);
  // The number of bytes after this text depends on the file chosen, so the message is checked in
  // two parts around it.
  EXPECT_EQ(out.rfind("make_disc_image: cannot read '" + shrinking + "': it ended after ", 0), 0u) << out;
  EXPECT_NE(out.find(" bytes while the image was written\n"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_FALSE(std::filesystem::exists(temp_ / "s.iso"));
}

TEST_F(MakeDiscImageTest, DescriptorDatesStopAtTheLastDateTheyName) {
  struct Case {
    const char* epoch;
    // Sixteen digits: year, month, day, hour, minute, second and hundredths. 1700000000 is
    // 2023-11-14 22:13:20 UTC, hence 20231114 221320 00.
    const char* long_date;  // the volume creation date
    // One byte counted from 1900: 2023 gives 123, and the largest value, 255, gives 2155. That is
    // why the long dates, too, stop at the last second of 2155.
    uint8_t record_year;    // the root record's, from 1900
  } cases[] = {
      {"1700000000", "2023111422132000", 123},
      {"253402300800", "2155123123595900", 255},          // the year 10000
      {"99999999999999999999999", "2155123123595900", 255},  // past what 64 bits hold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.epoch);
    std::string out;
    ASSERT_EQ(Tool("--udf --out " + temp_ / "d.iso " + temp_ / "one", &out, std::string("SOURCE_DATE_EPOCH=") + c.epoch),
              0)
        << out;
    const std::string image = ReadText(temp_ / "d.iso");
    // Sector 16 holds the primary volume descriptor; with more than 17 sectors in the image, the
    // offsets below lie inside it.
    ASSERT_GT(image.size(), 17u * 2048);
    // The three offsets are the creation, modification and effective dates. The expiration date at
    // 847 lies between them and is not checked.
    for (size_t field : {813u, 830u, 864u}) EXPECT_EQ(image.substr(16 * 2048 + field, 16), c.long_date) << field;
    // The root folder's record starts at byte 156 of the descriptor, and its date, year first, at
    // byte 18 of the record.
    EXPECT_EQ(static_cast<uint8_t>(image[16 * 2048 + 156 + 18]), c.record_year);
    if (image_test::HaveTool("udfinfo")) {
      EXPECT_EQ(image_test::Run("udfinfo " + temp_ / "d.iso", &out), 0) << out;
    }
  }
}

TEST_F(MakeDiscImageTest, ASessionCanContinueTheImageInPlace) {
  if (!image_test::HaveTool("isoinfo")) GTEST_SKIP() << "isoinfo missing";
  const std::string image = temp_ / "same.iso";
  std::string out;
  ASSERT_EQ(Tool("--out " + image + " " + temp_ / "one", &out), 0) << out;
  // The old image is read into memory now, because the next run replaces the file.
  const std::string first = ReadText(image);
  ASSERT_EQ(Tool("--previous " + image + " --out " + image + " " + temp_ / "two", &out), 0) << out;
  const std::string both = ReadText(image);
  ASSERT_GT(both.size(), first.size());
  EXPECT_TRUE(both.compare(0, first.size(), first) == 0);
  // The session's start is worked out by rounding the old size up to a multiple of 32 sectors: 300
  // sectors would give 331 / 32 * 32 = 320, and 320 stays 320.
  EXPECT_EQ(image_test::Run("isoinfo -T " + std::to_string((first.size() / 2048 + 31) / 32 * 32) + " -J -x /docs/added.txt -i " + image, &out), 0);
  EXPECT_EQ(out, "added\n");
}

TEST_F(MakeDiscImageTest, OutputNamesUpToTheLongestLegalOneAreWritten) {
  // The temporary name beside the output does not grow with the output's.
  if (!image_test::HaveTool("isoinfo") || !image_test::HaveTool("fsck.fat")) GTEST_SKIP() << "isoinfo or fsck.fat missing";
  // --fat needs a tree of its own, since "one" holds a file with no FAT short name.
  std::filesystem::create_directories(temp_ / "fat/DOCS");
  WriteText(temp_ / "fat/README.TXT", "short names\n");
  std::filesystem::create_directories(temp_ / "long");
  // 255 bytes is the longest file name on common Linux file systems. At these lengths a suffix
  // added to the output's own name could pass that limit.
  for (const size_t length : {248u, 251u, 255u}) {
    for (const bool fat : {false, true}) {
      SCOPED_TRACE(std::to_string(length) + (fat ? " --fat" : ""));
      // The extension takes four characters, so length - 4 letters bring the name to exactly the
      // length under test.
      const std::string image = temp_ / ("long/" + std::string(length - 4, 'i') + (fat ? ".img" : ".iso"));
      std::string out;
      ASSERT_EQ(Tool(std::string(fat ? "--fat " : "") + "--out " + image + " " + temp_ / (fat ? "fat" : "one"), &out), 0)
          << out;
      if (fat) {
        EXPECT_EQ(image_test::Run("fsck.fat -n " + image, &out), 0) << out;
      } else {
        EXPECT_EQ(image_test::Run("isoinfo -J -x /readme.txt -i " + image, &out), 0);
        EXPECT_EQ(out, "first readme\n");
      }
      // Nothing but the image is left in its folder.
      size_t entries = 0;
      for (const auto& entry : std::filesystem::directory_iterator(temp_ / "long")) entries += entry.exists() ? 1 : 0;
      EXPECT_EQ(entries, 1u);
      // The image is removed so that the next round again expects a single entry.
      std::filesystem::remove(image);
    }
  }
}

TEST_F(MakeDiscImageTest, AnExistingOutputIsReplacedOnlyWhereItCouldBeWritten) {
  // A read-only output is refused, as opening it for writing would be; a
  // writable one keeps its permissions.
  struct Case {
    // The mode the existing output is given; it must be the same after the run, whether that run
    // was refused or replaced the file.
    mode_t mode;
    int status;
  } cases[] = {{0444, 2}, {0400, 2}, {0600, 0}, {0640, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string image = temp_ / "existing.iso";
    // The file of the round before is deleted first, so that each round starts from a new file
    // with the old text.
    std::filesystem::remove(image);
    WriteText(image, "old bytes");
    ASSERT_EQ(::chmod(image.c_str(), c.mode), 0);
    std::string out;
    EXPECT_EQ(Tool("--out " + image + " " + temp_ / "one", &out), c.status) << out;
    struct stat st;
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    // The mask strips the file type from st_mode and leaves the permission bits to compare.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    if (c.status == 2) {
      EXPECT_EQ(out, "make_disc_image: cannot write '" + image + "': it is read-only\n");
      EXPECT_TRUE(ReadText(image) == "old bytes");
    } else {
      EXPECT_GT(st.st_size, 600 * 2048);
    }
    ::chmod(image.c_str(), 0600);
  }
}

TEST_F(MakeDiscImageTest, AnInterruptedRunLeavesNoPartialImage) {
  // The run is stopped as soon as its temporary file appears (the write of a
  // large source follows); whichever signal ends it, it ends as the signal
  // would have, and nothing of the image stays beside the output.
  const std::string folder = ZerosFolder(256 << 20);
  // The output has a folder to itself, so the first file created there is the run's own and an
  // empty folder afterwards proves the cleanup.
  std::filesystem::create_directories(temp_ / "stopped");
  const std::string image = temp_ / "stopped/s.iso";
  // SIGQUIT and the others that dump core would leave a core file.
  rlimit core{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
  // Only the soft limit goes to 0. The hard limit stays, because an ordinary process could not
  // raise it again when the old limit is restored at the end. Children inherit the limit.
  const rlimit no_core{0, core.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
  for (const int signal : EndingSignals()) {
    for (const bool fat : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(signal)) + (fat ? " --fat" : ""));
      std::vector<std::string> arguments{MAKE_DISC_IMAGE};
      if (fat) arguments.push_back("--fat");
      // The command is started directly, without a shell, so the status that is waited for is its
      // own.
      for (const std::string& a : {std::string("--out"), image, folder}) arguments.push_back(a);
      int status = 0;
      // An assertion that fails in the helper only returns from the helper; this wrapper ends the
      // test as well. The signal sent is also the one that must be caught by then.
      ASSERT_NO_FATAL_FAILURE(SignalWhenCreating(arguments, temp_ / "stopped", signal, status, signal));
      // The run must have ended by the signal itself. A handler that cleans up and then calls exit
      // would not pass, even with a status such as 128 plus the signal.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
      EXPECT_TRUE(std::filesystem::is_empty(temp_ / "stopped"));
      // The folder is made anew so that a leftover from one signal does not count against the
      // next.
      std::filesystem::remove_all(temp_ / "stopped");
      std::filesystem::create_directories(temp_ / "stopped");
    }
  }
  ::setrlimit(RLIMIT_CORE, &core);
}

// A signal its parent ignored (nohup, a background job's SIGINT) does not
// stop the run: the image is written whole.
TEST_F(MakeDiscImageTest, SignalsIgnoredAtStartStayIgnored) {
  const std::string folder = ZerosFolder(64 << 20);
  std::filesystem::create_directories(temp_ / "kept");
  const std::string image = temp_ / "kept/k.iso";
  const struct {
    int signal;
    const char* name;
    // It has to differ from the ignored signal, which is never caught; it shows that the handlers
    // were in place when the ignored one was sent.
    int handled;  // a stop signal not ignored, caught by then
  } cases[] = {{SIGHUP, "HUP", SIGTERM}, {SIGINT, "INT", SIGTERM}, {SIGTERM, "TERM", SIGINT}, {SIGQUIT, "QUIT", SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int status = 0;
    // The shell ignores the signal and then becomes the command through exec, which keeps both the
    // process id and the ignored state, so the signal reaches the command. The "sh" after the
    // script is its $0, and the words behind it are "$@".
    ASSERT_NO_FATAL_FAILURE(SignalWhenCreating({"/bin/sh", "-c", std::string("trap '' ") + c.name + "; exec \"$@\"",
                                                "sh", MAKE_DISC_IMAGE, "--out", image, folder},
                                               temp_ / "kept", c.signal, status, c.handled));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string out;
    if (image_test::HaveTool("isoinfo")) {
      // 67108864 is 64 << 20, the full size of ZEROS.BIN. grep succeeds only if a line with that
      // size is found.
      EXPECT_EQ(image_test::Run("isoinfo -J -l -i " + image + " | grep -c ' 67108864 '", &out), 0) << out;
    }
    EXPECT_GT(std::filesystem::file_size(image), uint64_t{64} << 20);
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(temp_ / "kept")) entries += entry.exists() ? 1 : 0;
    EXPECT_EQ(entries, 1u);
    std::filesystem::remove(image);
  }
}

// A file-size limit below the image's size is a failure like any other
// write error: one line, a non-zero exit and nothing left beside the output.
TEST_F(MakeDiscImageTest, AFileSizeLimitFailsTheRunAndLeavesNothing) {
  std::filesystem::create_directories(temp_ / "limited");
  std::filesystem::create_directories(temp_ / "fat");
  WriteText(temp_ / "fat/DATA.BIN", image_test::Pattern(300000, 4));
  std::string out;
  // The first image is made without a limit, as it is only the input of the third case.
  ASSERT_EQ(Tool("--out " + temp_ / "first.iso " + temp_ / "one", &out), 0) << out;
  const std::string image = temp_ / "limited/l.img";
  const std::string cases[] = {
      "--out " + image + " " + temp_ / "one",
      "--fat --out " + image + " " + temp_ / "fat",
      "--previous " + temp_ / "first.iso --out " + image + " " + temp_ / "two",  // inside the old sessions' copy
  };
  for (const std::string& arguments : cases) {
    SCOPED_TRACE(arguments);
    // 200 kB in the 512-byte blocks of the shell (400 kB in 1,024-byte ones).
    EXPECT_EQ(image_test::Run("ulimit -f 400; exec " + std::string(MAKE_DISC_IMAGE) + " " + arguments, &out), 2) << out;
    // Going over the limit raises SIGXFSZ, whose default action would kill the process. This
    // message together with status 2 shows that the run saw the failed write and ended by itself.
    EXPECT_EQ(out, "make_disc_image: cannot write '" + image + "': File too large\n");
    EXPECT_TRUE(std::filesystem::is_empty(temp_ / "limited"));
  }
}

}  // namespace
