/*
 * Builds real archives in a temporary folder with the zip tool and Python's zipfile, then checks
 * what the reader lists, reads and refuses. Shell or Python puts an archive in the folder, Open
 * wraps it in a zip_file_impl, and members are reached from there by name, iterator or identifier.
 * Failures are not thrown but kept on the object concerned: the archive for a failed open, the
 * member for a failed read, the iterator for the end of the listing. Tests therefore look at
 * PeekError before the next call on that object. The machine must offer a shell with zip and
 * python3.
 */
#include "core/file/zipfile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/file/windows/windows_dir.h"
#include "testing/support/temp_folder.h"

namespace {

// Widens char by char without decoding, so it suits ASCII paths only.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// A null name, which an iterator gives past its end, becomes an empty string.
std::string Narrow(const char16_t* s) {
  std::string out;
  for (; s && *s; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Returns the raw status of std::system, of which the tests use only zero for success. The command
// is not quoted, so paths in it must not contain spaces.
int Shell(const std::string& command) { return std::system(command.c_str()); }

// Runs a Python script that builds archives with zipfile.
int Python(const test_support::TempFolder& folder, const std::string& script) {
  const std::string path = folder / "make.py";
  // The script first changes to the folder given as its argument, so archive names in the scripts
  // are relative to it. A second call in the same test overwrites make.py.
  WriteText(path, "import zipfile, os, sys\nos.chdir(sys.argv[1])\n" + script);
  return Shell("python3 " + path + " " + folder.Path());
}

// Gives null both when the file cannot be opened and when OpenZip refuses it. The root object is
// gone on return, so the opened file has to work without it.
std::unique_ptr<zip_file_impl> Open(const std::string& path) {
  std::unique_ptr<rio_dir> root(OpenLocalRootDir());
  ri_file* file = root->OpenI(Wide(path).c_str(), false);
  if (!file) return nullptr;
  return std::unique_ptr<zip_file_impl>(OpenZip(file));
}

// The whole member, read in small reads; the error code after one more read.
std::string ReadMember(zip_file_impl& zip, const char16_t* name, int32_t& code) {
  std::unique_ptr<ri_file> file(zip.OpenI(name, false));
  // For a member that does not open, the reason lies on the archive. Once a member is open, its
  // own error replaces this one below.
  code = zip.PeekError().Code();
  if (!file) return "";
  std::string out;
  char buffer[777];
  uint64_t count = 0;
  // The loop ends only on a read that yields nothing, because a wrong checksum is reported there
  // and not with the last bytes. With full reads, 300000 bytes come as 386 buffers of 777, then 78
  // bytes, then the empty read.
  do {
    file->Read(buffer, sizeof buffer, count);
    out.append(buffer, count);
  } while (count > 0);
  code = file->PeekError().Code();
  return out;
}

// Repeatable text that compresses but is not uniform: the lines start with 0, 919 and 838, and the
// sequence repeats after 1000 lines. The last line may be cut to meet the exact size.
std::string Pattern(size_t size) {
  std::string text;
  for (size_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
  text.resize(size);
  return text;
}

class ZipReader : public ::testing::Test {
 protected:
  test_support::TempFolder folder_{"zip"};
};

TEST_F(ZipReader, ReadsMembersMadeByZipStoredAndDeflated) {
  // The slash binds tighter than the plus, so the path is joined before it is appended to the
  // command.
  Shell("mkdir -p " + folder_ / "src/dir");
  const std::string big = Pattern(300000);
  WriteText(folder_ / "src/dir/file.txt", big);
  WriteText(folder_ / "src/small.txt", "hello");
  // Zip runs inside src so that member names start at dir and not at the temporary folder. The -0
  // switch stores without compressing, which gives both archives the same members by two methods.
  ASSERT_EQ(0, Shell("cd " + folder_ / "src" + " && zip -q -r ../deflated.zip dir small.txt && zip -q -0 -r ../stored.zip dir small.txt"));
  for (const char* name : {"deflated.zip", "stored.zip"}) {
    auto zip = Open(folder_ / name);
    ASSERT_TRUE(zip) << name;
    int32_t code = 0;
    // Case and separators of the asked name do not matter.
    EXPECT_EQ(big, ReadMember(*zip, u"Dir\\FILE.txt", code)) << name;
    EXPECT_EQ(0, code);
    EXPECT_EQ("hello", ReadMember(*zip, u"small.txt", code));
    EXPECT_EQ(0, code);
    EXPECT_EQ("", ReadMember(*zip, u"missing.txt", code));
    // An unknown name leaves kEndOfFile on the archive, unlike a foreign identifier, which leaves
    // kNotFound.
    EXPECT_EQ(file_error::kEndOfFile, code);
  }
}

// A member zip stored as a link opens without following as its stored
// text, the link's target path, never the target's bytes.
TEST_F(ZipReader, AMemberStoredAsALinkIsNotFollowed) {
  Shell("mkdir -p " + folder_ / "src");
  WriteText(folder_ / "src/target.txt", "the target's bytes");
  // With -y zip keeps the link itself; without it the target's content would be packed under the
  // link's name.
  ASSERT_EQ(0, Shell("cd " + folder_ / "src" + " && ln -s target.txt link.txt && zip -q -y ../links.zip link.txt"));
  auto zip = Open(folder_ / "links.zip");
  ASSERT_TRUE(zip);
  std::unique_ptr<ri_file> file(zip->OpenINoFollow(u"link.txt", false));
  ASSERT_TRUE(file) << Common::ErrorToText(zip->PeekError());
  char text[64] = {};
  uint64_t count = 0;
  file->Read(text, sizeof text, count);
  EXPECT_EQ(std::string(text, count), "target.txt");
}

TEST_F(ZipReader, ListsMembersWithSizesAndIdentifiers) {
  ASSERT_EQ(0, Python(folder_, R"(
with zipfile.ZipFile('a.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('one.txt', 'a' * 1000)
    z.writestr('two.txt', 'bb')
)"));
  auto zip = Open(folder_ / "a.zip");
  ASSERT_TRUE(zip);
  std::unique_ptr<i_dir::iterator> it(zip->GetIterator());
  ASSERT_TRUE(it);
  EXPECT_EQ("one.txt", Narrow(it->GetName()));
  EXPECT_EQ(1000u, it->GetSize());
  // A thousand equal letters deflate to far less, so this tells the packed size from the real one.
  EXPECT_LT(it->GetAllocatedSize(), 1000u);
  EXPECT_EQ(entry_type::kFile, it->GetType());
  std::unique_ptr<file_identifier> first(it->GetIdentifier());
  it->Next();
  EXPECT_EQ("two.txt", Narrow(it->GetName()));
  std::unique_ptr<file_identifier> second(it->GetIdentifier());
  it->Next();
  EXPECT_EQ(file_error::kEndOfFile, it->PeekError().Code());
  EXPECT_EQ(nullptr, it->GetName());

  std::unique_ptr<file_identifier> copy(first->Clone());
  EXPECT_EQ(0, zip->CompareIDs(first.get(), copy.get()));
  EXPECT_EQ(1, zip->CompareIDs(first.get(), second.get()));
  std::unique_ptr<ri_file> file(zip->OpenI(second.get(), false));
  ASSERT_TRUE(file);
  // Zero-filled with one byte to spare, so the two bytes read form a terminated string.
  char text[3] = {};
  file->Read(text, 2);
  EXPECT_STREQ("bb", text);
  EXPECT_EQ(2u, file->Size());

  // An identifier of a bigger archive names no entry of this one.
  ASSERT_EQ(0, Python(folder_, "with zipfile.ZipFile('big.zip', 'w') as z:\n    [z.writestr('n%d' % i, '') for i in range(50)]\n"));
  auto big = Open(folder_ / "big.zip");
  ASSERT_TRUE(big);
  // n49 is the last of fifty entries, while the first archive has just two, so its place cannot
  // exist there.
  std::unique_ptr<i_dir::iterator> far(big->GetIterator(u"n49"));
  ASSERT_TRUE(far);
  std::unique_ptr<file_identifier> foreign(far->GetIdentifier());
  EXPECT_EQ(nullptr, zip->GetIterator(foreign.get()));
  EXPECT_EQ(file_error::kNotFound, zip->PeekError().Code());
  // Nor does an iterator of it: its place lies past this archive's directory.
  EXPECT_EQ(nullptr, zip->OpenI(far.get(), false));
  EXPECT_EQ(file_error::kOpen, zip->PeekError().Code());
  std::unique_ptr<ri_file> own(big->OpenI(far.get(), false));
  EXPECT_TRUE(own);
  // The cast picks the identifier overload, since a bare null would fit several.
  EXPECT_EQ(nullptr, zip->OpenI(static_cast<const file_identifier*>(nullptr), false));
  EXPECT_EQ(file_error::kOpen, zip->PeekError().Code());
  std::unique_ptr<si_dir> self(zip->OpenDir(u"."));
  EXPECT_TRUE(self);
  // A directory opened as "." is a separate object and compares as 2; only the very same object is
  // shown to give 0.
  EXPECT_EQ(2, zip->CompareDir(self.get()));
  EXPECT_EQ(0, zip->CompareDir(zip.get()));
  // Archives have no folders to open: a member's folders are part of its name.
  EXPECT_EQ(nullptr, zip->OpenDir(u"sub"));
  EXPECT_EQ(file_error::kNotSupported, zip->PeekError().Code());
  EXPECT_EQ(nullptr, zip->GetSelfIterator());
  EXPECT_EQ(file_error::kNotSupported, zip->PeekError().Code());
  const char16_t* path = u"a\\b.txt";
  std::unique_ptr<si_dir> holder(zip->OpenDirOfFile(path));
  EXPECT_TRUE(holder);
  // The path must come back whole, because the folder part is still needed to find the member.
  EXPECT_EQ(std::u16string(u"a\\b.txt"), path);
}

// The program's bytes come first, so offsets stored in the archive no longer count from the start
// of the file, and the comment keeps the end record from being the last thing in it. The reader
// has to cope with both.
TEST_F(ZipReader, ArchiveAppendedToAProgramWithAComment) {
  Shell("mkdir -p " + folder_ / "src");
  WriteText(folder_ / "src/resource.xml", "<r/>");
  ASSERT_EQ(0, Shell("cd " + folder_ / "src" + " && zip -q ../res.zip resource.xml && echo a-comment | zip -q -z ../res.zip"));
  ASSERT_EQ(0, Shell("cat /bin/true " + folder_ / "res.zip" + " > " + folder_ / "program"));
  auto zip = Open(folder_ / "program");
  ASSERT_TRUE(zip);
  int32_t code = 0;
  EXPECT_EQ("<r/>", ReadMember(*zip, u"resource.xml", code));
  EXPECT_EQ(0, code);
}

TEST_F(ZipReader, DamagedArchivesAreRefused) {
  // An archive without entries is refused like the broken ones, and so is a comment of 65535
  // bytes, the most its 16-bit length can state. In overrun.zip the name length goes from 5 to
  // 255, so the entry claims 46 + 255 bytes where only 51 were written. The last file holds a bare
  // signature, with nothing of the record that should follow.
  ASSERT_EQ(0, Python(folder_, R"(
with zipfile.ZipFile('empty.zip', 'w') as z:
    pass
with zipfile.ZipFile('long-comment.zip', 'w') as z:
    z.writestr('a.txt', 'a')
    z.comment = b'c' * 65535
with zipfile.ZipFile('ok.zip', 'w') as z:
    z.writestr('a.txt', 'abc')
data = bytearray(open('ok.zip', 'rb').read())
# The central entry's name length made to run past the directory.
at = data.rfind(b'PK\x01\x02')
data[at + 28] = 0xFF
open('overrun.zip', 'wb').write(data)
open('tiny.zip', 'wb').write(b'PK\x05\x06')
)"));
  for (const char* name : {"empty.zip", "long-comment.zip", "overrun.zip", "tiny.zip"}) {
    std::unique_ptr<rio_dir> root(OpenLocalRootDir());
    ri_file* file = root->OpenI(Wide(folder_ / name).c_str(), false);
    ASSERT_TRUE(file) << name;
    // Constructed directly because Open would return null for these, leaving no object to ask for
    // the error.
    zip_file_impl zip(file);
    EXPECT_EQ(file_error::kCorrupted, zip.PeekError().Code()) << name;
    EXPECT_EQ(nullptr, zip.GetIterator()) << name;
  }
  EXPECT_FALSE(Open(folder_ / "empty.zip"));
}

TEST_F(ZipReader, BadCrcShowsAtTheEndAndOtherMethodsAreNotSupported) {
  // The member is stored, so changing one byte in place keeps all sizes and offsets right and
  // leaves only the recorded checksum wrong.
  ASSERT_EQ(0, Python(folder_, R"(
with zipfile.ZipFile('crc.zip', 'w', zipfile.ZIP_STORED) as z:
    z.writestr('data.bin', 'x' * 5000)
data = bytearray(open('crc.zip', 'rb').read())
at = data.find(b'x' * 10)
data[at + 100] = ord('y')
open('crc.zip', 'wb').write(data)
with zipfile.ZipFile('bz.zip', 'w', zipfile.ZIP_BZIP2) as z:
    z.writestr('b.txt', 'b' * 100)
)"));
  auto zip = Open(folder_ / "crc.zip");
  ASSERT_TRUE(zip);
  std::unique_ptr<ri_file> file(zip->OpenI(u"data.bin", false));
  ASSERT_TRUE(file);
  std::string buffer(5000, '\0');
  file->Read(buffer.data(), buffer.size());
  EXPECT_FALSE(file->HasError()) << "the damage shows only after the last byte";
  // Starts at one so that the zero checked below must have been set by the read.
  uint64_t count = 1;
  file->Read(buffer.data(), 1, count);
  EXPECT_EQ(0u, count);
  EXPECT_EQ(file_error::kCorrupted, file->PeekError().Code());

  auto bz = Open(folder_ / "bz.zip");
  ASSERT_TRUE(bz);
  std::unique_ptr<ri_file> member(bz->OpenI(u"b.txt", false));
  // An unknown method does not fail the open. The member is returned with the error already on it,
  // and reads give no bytes.
  ASSERT_TRUE(member);
  EXPECT_EQ(file_error::kNotSupported, member->PeekError().Code());
  member->Read(buffer.data(), 10, count);
  EXPECT_EQ(0u, count);

  std::unique_ptr<ri_file> again(zip->OpenI(u"data.bin", false));
  ASSERT_TRUE(again);
  // Members are read forward only; rewinding is refused even before the first read.
  again->Rewind();
  EXPECT_EQ(file_error::kNotSupported, again->PeekError().Code());
}

TEST_F(ZipReader, NamesThatLeaveTheirFolderAreNeitherListedNorOpened) {
  // The fourth name enters one folder and climbs two, ending above the root. The last has two dots
  // inside a name, not as a path step, so it must stay visible.
  ASSERT_EQ(0, Python(folder_, R"(
with zipfile.ZipFile('evil.zip', 'w') as z:
    z.writestr('../evil.txt', 'e')
    z.writestr('/etc/abs.txt', 'e')
    z.writestr('C:/drive.txt', 'e')
    z.writestr('a/../../up.txt', 'e')
    z.writestr('fine..name.txt', 'ok')
)"));
  auto zip = Open(folder_ / "evil.zip");
  ASSERT_TRUE(zip);
  std::unique_ptr<i_dir::iterator> it(zip->GetIterator());
  ASSERT_TRUE(it);
  // The four bad entries come first in the archive, so the iterator must already have skipped them
  // when it is created.
  EXPECT_EQ("fine..name.txt", Narrow(it->GetName()));
  it->Next();
  EXPECT_EQ(file_error::kEndOfFile, it->PeekError().Code());
  for (const char16_t* name : {u"../evil.txt", u"/etc/abs.txt", u"C:/drive.txt", u"a/../../up.txt"}) {
    EXPECT_EQ(nullptr, zip->OpenI(name, false));
    EXPECT_TRUE(zip->HasError());
  }
}

TEST_F(ZipReader, MembersReadFromSeveralThreadsAtOnce) {
  // Each member repeats its own letter, A to D, so bytes that strayed in from another member would
  // be noticed.
  ASSERT_EQ(0, Python(folder_, R"(
with zipfile.ZipFile('m.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    for i in range(4):
        z.writestr('f%d' % i, bytes([65 + i]) * 200000)
)"));
  auto zip = Open(folder_ / "m.zip");
  ASSERT_TRUE(zip);
  std::vector<std::unique_ptr<ri_file>> files;
  // All members are opened before any thread starts; the threads only read, each from its own
  // member of the one shared archive.
  for (int i = 0; i < 4; ++i) files.emplace_back(zip->OpenI(Wide("f" + std::to_string(i)).c_str(), false));
  std::vector<std::thread> threads;
  std::vector<bool> good(4);
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      std::string data(200000, '\0');
      files[i]->Read(data.data(), data.size());
      good[i] = !files[i]->HasError() && data == std::string(200000, static_cast<char>('A' + i));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(good[i]) << i;
}

}  // namespace
