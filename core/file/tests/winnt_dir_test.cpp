/*
 * Runs the Windows-style folder object against a real temporary tree on a POSIX host: states are
 * made with mkdir, symlink or ofstream, and results are checked with lstat, stat or access. The
 * LocalDir fixture opens that tree as dir_ before each test; names go in as UTF-16 with
 * backslashes and come back through Narrow. Calls leave their outcome as an error stored on the
 * folder or iterator, so a check has to follow its call before another call changes it. The later
 * ScriptedLayer fixture replaces two entries of the platform function table and feeds them from
 * the g_ globals, which gives the tests attributes, tags and reparse data of their own choosing.
 */
#include "core/file/windows/winnt_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/common/security.h"
#include "core/file/windows/the_identifier.h"
#include "core/file/windows/windows_dir.h"
#include "platform/win/dirs.h"
#include "platform/win/errors.h"
#include "platform/win/files.h"
#include "platform/win/shell.h"

namespace {

// Copies each byte into one UTF-16 unit without decoding UTF-8, so the result is right for ASCII
// text, which is what the tests pass.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// A null pointer gives an empty string, so the name of an ended iterator can be passed in. Each
// unit is cut to its low byte, which again suits ASCII.
std::string Narrow(const char16_t* s) {
  std::string out;
  for (; s && *s; ++s) out.push_back(static_cast<char>(*s));
  return out;
}
// Takes an absolute Linux path: /tmp/x becomes C:\tmp\x. A relative path would give C:x, which
// Windows reads as relative to the drive's current folder.
std::u16string WinPath(const std::string& linux_path) {
  std::u16string out = u"C:" + Wide(linux_path);
  for (char16_t& c : out)
    if (c == u'/') c = u'\\';
  return out;
}

// Peeks instead of taking, so the stored error is still there for a second look, such as at its
// reason.
int32_t CodeOf(file_object& object) { return object.PeekError().Code(); }

// A temporary tree and the local root.
class LocalDir : public ::testing::Test {
 protected:
  // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array and not a
  // literal. The root object lives just until the end of this method, while dir_ stays in use for
  // the whole test.
  void SetUp() override {
    char pattern[] = "/tmp/h11_winnt_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::unique_ptr<rio_dir> local(OpenLocalRootDir());
    dir_.reset(local->OpenDir(WinPath(root_).c_str()));
    ASSERT_NE(dir_, nullptr);
  }
  // Lets go of the folder before its tree is deleted. The chmod comes first because a folder
  // without write permission would stop rm from removing what is inside it.
  void TearDown() override {
    dir_.reset();
    std::system(("chmod -R u+rwx '" + root_ + "' 2>/dev/null; rm -rf '" + root_ + "'").c_str());
  }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  // The stream is a temporary, so the content is flushed and the file closed at the end of the
  // statement, and the next line can already look at it. An existing file is emptied first, and
  // the parent folder must exist.
  void Write(const std::string& name, const std::string& content) { std::ofstream(Path(name)) << content; }

  std::string root_;
  std::unique_ptr<rio_dir> dir_;
};

// Types and the other fields come from different places: a link's type tells whether its target is
// a folder or a file, while its time, link count and index are those of the link itself, as lstat
// gives them.
TEST_F(LocalDir, ListsEntriesWithTheirAttributes) {
  // 5000 is no multiple of a block size, so size and allocated size must differ: with 4096-byte
  // blocks the file takes 8192 bytes.
  Write("file.txt", std::string(5000, 'x'));
  ASSERT_EQ(::mkdir(Path("sub").c_str(), 0755), 0);
  // A second name for the same inode: both entries must report link count 2 and the same file
  // index, and both are plain files.
  ASSERT_EQ(::link(Path("file.txt").c_str(), Path("hard").c_str()), 0);
  ASSERT_EQ(::symlink(Path("sub").c_str(), Path("dirlink").c_str()), 0);
  ASSERT_EQ(::symlink("file.txt", Path("filelink").c_str()), 0);

  std::unique_ptr<i_dir::iterator> it(dir_->GetIterator());
  ASSERT_NE(it, nullptr);
  EXPECT_FALSE(dir_->HasError());
  std::map<std::string, uint32_t> types;
  // The iterator starts on the first entry, and running out of entries is itself an error. The
  // loop therefore stops on any error, and the check of the code after it tells a normal end from
  // a failure.
  for (; !it->HasError(); it->Next()) {
    const std::string name = Narrow(it->GetName());
    SCOPED_TRACE(name);
    types[name] = it->GetType();
    struct stat st {};
    ASSERT_EQ(::lstat(Path(name).c_str(), &st), 0);
    // lstat gives a length for links and folders too, but the iterator reports 0 for whatever is
    // not a regular file.
    EXPECT_EQ(it->GetSize(), S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0u);
    // Milliseconds since the Unix epoch, with the rest cut off: 1 s and 234567890 ns give 1000 +
    // 234 = 1234.
    EXPECT_EQ(it->GetLastWriteTime(), st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000);
    EXPECT_EQ(it->GetLinkCount(), st.st_nlink);
    EXPECT_EQ(it->GetFileIndex(), st.st_ino);
    // st_blocks counts units of 512 bytes whatever the block size of the file system, so 16 blocks
    // are 8192 bytes.
    EXPECT_EQ(it->GetAllocatedSize(), static_cast<uint64_t>(st.st_blocks) * 512);
    // The owner is the numeric user id behind a fixed SID prefix, the form Samba uses for Unix
    // users: uid 1000 gives S-1-22-1-1000.
    EXPECT_EQ(Narrow(static_cast<const char16_t*>(it->OwnerSID())), "S-1-22-1-" + std::to_string(st.st_uid));
    EXPECT_EQ(it->GetLocationKind(), 1u);
    EXPECT_FALSE(it->IsHidden());
    std::unique_ptr<file_identifier> id(it->GetIdentifier());
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(Narrow(static_cast<the_identifier*>(id.get())->GetName()), name);
    // The queries above must leave no error on the iterator, since the loop condition would take
    // one for the end and silently skip the remaining entries.
    ASSERT_FALSE(it->HasError()) << it->PeekError().Code();
  }
  // Past the end the iterator stays usable: the name is null, the attributes are the all-ones
  // invalid value, and another Next keeps the same code.
  EXPECT_EQ(CodeOf(*it), file_error::kEndOfFile);
  EXPECT_EQ(it->GetName(), nullptr);
  EXPECT_EQ(it->GetDOSAttributes(), 0xFFFFFFFFu);
  it->Next();
  EXPECT_EQ(CodeOf(*it), file_error::kEndOfFile);

  // Comparing the whole map also proves that "." and ".." are not listed; the lstat checks in the
  // loop would have accepted them.
  const std::map<std::string, uint32_t> expected = {{"file.txt", entry_type::kFile},
                                                     {"hard", entry_type::kFile},
                                                     {"sub", entry_type::kDirectory},
                                                     {"dirlink", entry_type::kDirSymLink},
                                                     {"filelink", entry_type::kFileSymLink}};
  EXPECT_EQ(types, expected);
}

TEST_F(LocalDir, LinkTargetsAndResolution) {
  ASSERT_EQ(::mkdir(Path("target").c_str(), 0755), 0);
  Write("target/inner.txt", "x");
  ASSERT_EQ(::symlink(Path("target/inner.txt").c_str(), Path("abs").c_str()), 0);
  ASSERT_EQ(::symlink("target/inner.txt", Path("rel").c_str()), 0);
  // The call gets no hint about the kind of the target. The link is read back below with the
  // others, and its absolute target must come out in Windows form.
  dir_->CreateSymLink(u"junction", WinPath(Path("target")).c_str());
  ASSERT_FALSE(dir_->HasError()) << dir_->PeekError().Code();

  struct Row {
    const char16_t* name;
    std::u16string target;
  } rows[] = {
      {u"abs", WinPath(Path("target/inner.txt"))},
      {u"rel", u"target\\inner.txt"},
      {u"junction", WinPath(Path("target"))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Narrow(row.name));
    // With a name, GetIterator stands on that one entry instead of listing the folder.
    std::unique_ptr<i_dir::iterator> it(dir_->GetIterator(row.name));
    ASSERT_NE(it, nullptr);
    ASSERT_NE(it->SymbolicLinkTarget(), nullptr);
    EXPECT_EQ(std::u16string(it->SymbolicLinkTarget()), row.target);
  }
  std::unique_ptr<i_dir::iterator> plain(dir_->GetIterator(u"target"));
  // For an entry that is no link, null is a normal answer and leaves no error; a link whose target
  // can't be read gives null with an error.
  EXPECT_EQ(plain->SymbolicLinkTarget(), nullptr);
  EXPECT_FALSE(plain->HasError());
  EXPECT_EQ(plain->GetType(), entry_type::kDirectory);

  // The folder and entry a link designates.
  the_identifier link(u"abs");
  // Both halves of the pair belong to the caller, which is why they are deleted by hand. The link
  // abs splits into the folder target and the entry inner.txt.
  dir_entry_pair resolved = dir_->ResolveSymLinks(&link);
  ASSERT_NE(resolved.dir, nullptr);
  ASSERT_NE(resolved.id, nullptr);
  EXPECT_EQ(std::u16string(resolved.dir->GetPath()), WinPath(Path("target")) + u"\\");
  EXPECT_EQ(Narrow(static_cast<the_identifier*>(resolved.id)->GetName()), "inner.txt");
  delete resolved.dir;
  delete resolved.id;
  // An entry that is no link answers this folder and a copy.
  the_identifier file(u"target");
  resolved = dir_->ResolveSymLinks(&file);
  ASSERT_NE(resolved.dir, nullptr);
  EXPECT_EQ(dir_->CompareDir(resolved.dir), 0);
  delete resolved.dir;
  delete resolved.id;

  win32_reparse_request request{};
  request.code = IoctlCode("REPP");
  uint8_t buffer[1024];
  request.name = u"abs";
  request.buffer = buffer;
  request.buffer_size = sizeof buffer;
  dir_->IOCTL(request);
  EXPECT_FALSE(dir_->HasError());
  // The fixed part of symbolic link reparse data takes 20 bytes, so a larger count shows that the
  // names after it were delivered too.
  EXPECT_GT(request.bytes_returned, 20u);
  // The same request is used again with a plain folder, which has no reparse data to read.
  request.name = u"target";
  dir_->IOCTL(request);
  EXPECT_EQ(CodeOf(*dir_), file_error::kRead);
}

// Links a and b point at each other and never resolve, while self leads back to its own folder.
// What is tested is mainly that each call returns at all.
TEST_F(LocalDir, LinkLoopsEndEveryWalk) {
  ASSERT_EQ(::symlink("b", Path("a").c_str()), 0);
  ASSERT_EQ(::symlink("a", Path("b").c_str()), 0);
  ASSERT_EQ(::symlink(".", Path("self").c_str()), 0);
  std::unique_ptr<i_dir::iterator> it(dir_->GetIterator());
  ASSERT_NE(it, nullptr);
  int entries = 0;
  for (; !it->HasError(); it->Next()) {
    ++entries;
    std::unique_ptr<file_identifier> id(it->GetIdentifier());
    dir_entry_pair resolved = dir_->ResolveSymLinks(id.get());
    delete resolved.dir;
    delete resolved.id;
    // Resolving a and b can't succeed, so whatever error was left is thrown away before the next
    // entry. The deletes above are fine with null.
    dir_->TakeError();
  }
  EXPECT_EQ(entries, 3);
  std::unique_ptr<rio_dir> looped(dir_->OpenDir(u"self\\self\\self"));
  ASSERT_NE(looped, nullptr);
  std::unique_ptr<rio_dir> loop(dir_->OpenDir(u"a\\x"));
  EXPECT_EQ(loop->GetIterator(), nullptr);
  EXPECT_TRUE(CreateDirTree(loop.get()).Failed());
  // No result is expected here, since the path has no volume that could be found by following it;
  // the two calls just have to come back.
  uint64_t total = 0;
  loop->GetDriveSize(&total, nullptr, nullptr);
  loop->GetType();
}

TEST_F(LocalDir, EmptyMissingAndRefusedListings) {
  ASSERT_EQ(::mkdir(Path("empty").c_str(), 0755), 0);
  std::unique_ptr<rio_dir> empty(dir_->OpenDir(u"empty"));
  std::unique_ptr<i_dir::iterator> it(empty->GetIterator());
  ASSERT_NE(it, nullptr);
  // An empty folder still gives an iterator, one that is already at its end, and the folder itself
  // has no error. A null iterator is kept for folders that could not be listed.
  EXPECT_EQ(CodeOf(*it), file_error::kEndOfFile);
  EXPECT_FALSE(empty->HasError());

  std::unique_ptr<rio_dir> missing(dir_->OpenDir(u"missing"));
  ASSERT_NE(missing, nullptr);  // opening a folder checks nothing
  // Listing a missing folder and asking for its own entry fail with different codes: kOpen for the
  // listing, kNotFound for the lookup.
  EXPECT_EQ(missing->GetIterator(), nullptr);
  EXPECT_EQ(CodeOf(*missing), file_error::kOpen);
  EXPECT_EQ(missing->GetSelfIterator(), nullptr);
  EXPECT_EQ(CodeOf(*missing), file_error::kNotFound);

  // A wildcard is refused as a name instead of being used as a search pattern, so the code is
  // kOpen and not kNotFound.
  EXPECT_EQ(dir_->GetIterator(u"a*b"), nullptr);
  EXPECT_EQ(CodeOf(*dir_), file_error::kOpen);
  EXPECT_EQ(dir_->GetIterator(u"nothing"), nullptr);
  EXPECT_EQ(CodeOf(*dir_), file_error::kNotFound);
  // A directory call that succeeds clears the error.
  std::unique_ptr<i_dir::iterator> self(dir_->GetSelfIterator());
  ASSERT_NE(self, nullptr);
  EXPECT_FALSE(dir_->HasError());
  // The entry of the folder itself carries just the last part of its path: /tmp/h11_winnt_ab gives
  // h11_winnt_ab.
  EXPECT_EQ(Narrow(self->GetName()), root_.substr(root_.rfind('/') + 1));
  EXPECT_EQ(self->GetType(), entry_type::kDirectory);
}

TEST_F(LocalDir, FilesOpenCreateRemoveAndRename) {
  EXPECT_EQ(dir_->OpenI(u"none", false), nullptr);
  EXPECT_EQ(CodeOf(*dir_), file_error::kNotFound);

  std::unique_ptr<rio_file> file(dir_->CreateIO(u"a.bin", false, nullptr));
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(dir_->HasError());
  file->o_file::Write("hello", 5);
  // The first object is destroyed before the name is opened again, so the second create meets a
  // file nobody holds.
  file.reset();
  file.reset(dir_->CreateIO(u"a.bin", false, nullptr));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Size(), 0u) << "create empties an existing file";
  file->o_file::Write("world", 5);
  file.reset();

  std::unique_ptr<ri_file> reader(dir_->OpenI(u"a.bin", true));
  ASSERT_NE(reader, nullptr);
  char text[6] = {};
  reader->i_file::Read(text, 5);
  EXPECT_EQ(std::string(text), "world");
  reader.reset();

  Write("b.bin", "B");
  // b.bin already exists, so this shows that Rename replaces the entry at the new name.
  dir_->Rename(u"a.bin", u"b.bin");
  EXPECT_FALSE(dir_->HasError());
  EXPECT_NE(::access(Path("b.bin").c_str(), F_OK), -1);
  EXPECT_EQ(::access(Path("a.bin").c_str(), F_OK), -1);

  // The bar is a legal character in a Linux name but not in a Windows one, so the layer has to
  // refuse it. The reason behind kRename keeps the system's own record.
  dir_->Rename(u"b.bin", u"bad|name");
  EXPECT_EQ(CodeOf(*dir_), file_error::kRename);
  EXPECT_EQ(dir_->PeekError().GetReason().Code(), Common::kErrorSystemRecord);

  dir_->Remove(u"b.bin");
  EXPECT_FALSE(dir_->HasError());
  dir_->Remove(u"b.bin");
  EXPECT_EQ(CodeOf(*dir_), file_error::kNotFound);

  // Windows files cannot be made from an iterator that ended.
  std::unique_ptr<i_dir::iterator> it(dir_->GetIterator());
  // The only file was removed above, so the tree is empty and the fresh iterator is at its end
  // without a single Next.
  EXPECT_EQ(dir_->OpenI(it.get(), false), nullptr);
  EXPECT_EQ(CodeOf(*dir_), file_error::kOpen);
}

TEST_F(LocalDir, FoldersAndLinks) {
  dir_->CreateDir(u"d", nullptr);
  EXPECT_FALSE(dir_->HasError());
  dir_->CreateDir(u"d", nullptr);
  EXPECT_EQ(CodeOf(*dir_), file_error::kAlreadyExists);
  Write("d/f", "x");
  // RemoveDir does not empty a folder: it fails while f is inside and works once f has been
  // removed.
  dir_->RemoveDir(u"d");
  EXPECT_EQ(CodeOf(*dir_), file_error::kDelete);
  dir_->Remove(u"d\\f");
  dir_->RemoveDir(u"d");
  EXPECT_FALSE(dir_->HasError());

  Write("orig", "data");
  dir_->CreateHardLink(u"copy", u"orig");
  EXPECT_FALSE(dir_->HasError());
  struct stat st {};
  ASSERT_EQ(::stat(Path("orig").c_str(), &st), 0);
  // Two names now share the inode, so the new name is a real hard link and not a copy of the data.
  EXPECT_EQ(st.st_nlink, 2u);
  dir_->CreateHardLink(u"copy", u"orig");
  EXPECT_EQ(CodeOf(*dir_), file_error::kAlreadyExists);

  // A target whose reparse data would pass 16 KiB fails before touching the disk.
  std::u16string deep = WinPath(root_);
  while (deep.size() < 9000) deep += u"\\abcdefghijklmnopqrstuvwxyz";
  // The loop adds 27 units at a time and stops between 9000 and 9026. At 2 bytes each that is at
  // least 18000 bytes, past the limit of 16384.
  dir_->CreateSymLink(u"far", deep.c_str());
  EXPECT_EQ(CodeOf(*dir_), file_error::kCreate);
  EXPECT_EQ(::access(Path("far").c_str(), F_OK), -1);

  dir_->SetDOSAttributes(u"orig", FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(dir_->HasError());
  ASSERT_EQ(::stat(Path("orig").c_str(), &st), 0);
  // The read-only attribute becomes the absence of all three write bits, for owner, group and
  // others.
  EXPECT_EQ(st.st_mode & 0222, 0u);
}

TEST_F(LocalDir, PathsAndComparison) {
  const char16_t* path = u"dir\\sub\\file.txt";
  // OpenDirOfFile takes the pointer by reference and moves it forward to the last part of the
  // path, leaving the text alone. The folders on the way need not exist.
  std::unique_ptr<rio_dir> holder(dir_->OpenDirOfFile(path));
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(std::u16string(path), u"file.txt");
  EXPECT_EQ(std::u16string(holder->GetPath()), WinPath(root_) + u"\\dir\\sub\\");
  const char16_t* bare = u"file.txt";
  // Without a backslash there is nothing to split: the pointer stays where it was and the result
  // is this same folder.
  holder.reset(dir_->OpenDirOfFile(bare));
  EXPECT_EQ(std::u16string(bare), u"file.txt");
  EXPECT_EQ(dir_->CompareDir(holder.get()), 0);

  // The empty name and "." are the folder itself; ".." its parent.
  std::unique_ptr<rio_dir> same(dir_->OpenDir(u""));
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(std::u16string(same->GetPath()), std::u16string(dir_->GetPath()));
  std::unique_ptr<rio_dir> parent(dir_->OpenDir(u".."));
  // CompareDir answers 0 for the same folder, 1 when the argument lies inside this one, and 2
  // otherwise. The order matters: the parent sees 1, the child sees 2, and null also counts as 2.
  EXPECT_EQ(parent->CompareDir(dir_.get()), 1);
  EXPECT_EQ(dir_->CompareDir(parent.get()), 2);
  EXPECT_EQ(dir_->CompareDir(nullptr), 2);

  std::unique_ptr<rio_dir> a(dir_->OpenDir(u"a"));
  std::unique_ptr<rio_dir> ab(dir_->OpenDir(u"ab"));
  std::unique_ptr<rio_dir> a_b(dir_->OpenDir(u"a\\b"));
  std::unique_ptr<rio_dir> upper(dir_->OpenDir(u"A\\B"));
  EXPECT_EQ(a->CompareDir(a_b.get()), 1);
  // A common beginning is not enough, the match must end at a whole name: "ab" starts with "a" but
  // is not inside it.
  EXPECT_EQ(a->CompareDir(ab.get()), 2);
  EXPECT_EQ(a->CompareDir(upper.get()), 2) << "names are case-sensitive";

  // Every folder lies inside the computer.
  std::unique_ptr<rio_dir> computer(dir_->OpenSpecialDir(entry_type::kComputer));
  ASSERT_NE(computer, nullptr);
  EXPECT_EQ(std::u16string(computer->GetPath()), u"");
  EXPECT_EQ(computer->CompareDir(dir_.get()), 1);
  EXPECT_EQ(dir_->OpenSpecialDir(150), nullptr);
  EXPECT_EQ(CodeOf(*dir_), file_error::kNotSupported);

  win32_path_request request{};
  request.code = IoctlCode("GSYP");
  dir_->IOCTL(request);
  EXPECT_EQ(request.path, dir_->GetPath());
  ioctl_request unknown{IoctlCode("ABCD")};
  dir_->IOCTL(unknown);
  EXPECT_EQ(CodeOf(*dir_), file_error::kNotSupported);
}

TEST_F(LocalDir, ComputerLevelAndDrives) {
  std::unique_ptr<rio_dir> computer(NewWinntDirEmptyPath());
  std::unique_ptr<i_dir::iterator> drives(computer->GetIterator());
  ASSERT_NE(drives, nullptr);
  EXPECT_EQ(Narrow(drives->GetName()), "C:");
  EXPECT_NE(drives->GetType(), entry_type::kOther);
  EXPECT_EQ(drives->GetLocationKind(), 2u);
  // C: is the one drive offered, so a single step reaches the end.
  drives->Next();
  EXPECT_EQ(CodeOf(*drives), file_error::kEndOfFile);

  std::unique_ptr<i_dir::iterator> c(computer->GetIterator(u"C:"));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Narrow(c->GetName()), "C:");
  // At this level a name that is not a drive is refused with kOpen, while a well-formed drive that
  // isn't listed gives kEndOfFile, not the kNotFound of an ordinary folder.
  EXPECT_EQ(computer->GetIterator(u"plain"), nullptr);
  EXPECT_EQ(CodeOf(*computer), file_error::kOpen);
  EXPECT_EQ(computer->GetIterator(u"D:"), nullptr);
  EXPECT_EQ(CodeOf(*computer), file_error::kEndOfFile);

  std::unique_ptr<i_dir::iterator> self(computer->GetSelfIterator());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->GetType(), entry_type::kComputer);
  std::unique_ptr<rio_dir> root(computer->OpenDir(u"C:"));
  self.reset(root->GetSelfIterator());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(Narrow(self->GetName()), "C:");

  computer->EnableNotification(nullptr);
  EXPECT_FALSE(computer->HasError());
}

TEST_F(LocalDir, CreateDirTreeMakesEveryMissingLevel) {
  ASSERT_EQ(::mkdir(Path("x").c_str(), 0755), 0);
  // x exists and y and z do not, so the walk has to find the deepest existing level and build from
  // there. The outcome comes back as the return value.
  std::unique_ptr<rio_dir> deep(dir_->OpenDir(u"x\\y\\z"));
  EXPECT_FALSE(CreateDirTree(deep.get()).Failed());
  struct stat st {};
  EXPECT_EQ(::stat(Path("x/y/z").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Existing: nothing to do.
  EXPECT_FALSE(CreateDirTree(deep.get()).Failed());

  std::unique_ptr<rio_dir> deeper(dir_->OpenDir(u"p\\q\\r\\s"));
  EXPECT_FALSE(CreateDirTree(deeper.get()).Failed());
  EXPECT_EQ(::stat(Path("p/q/r/s").c_str(), &st), 0);

  // Below a file nothing can be made.
  Write("file", "x");
  std::unique_ptr<rio_dir> blocked(dir_->OpenDir(u"file\\a\\b"));
  EXPECT_TRUE(CreateDirTree(blocked.get()).Failed());
}

TEST_F(LocalDir, PresetsBecomeModes) {
  dir_->CreateDir(u"shared", Common::GetSecurityPreset(1));
  ASSERT_FALSE(dir_->HasError());
  struct stat st {};
  ASSERT_EQ(::stat(Path("shared").c_str(), &st), 0);
  // The mask drops the file type and keeps the sticky bit. The exact match also shows that the
  // umask takes nothing away: with 022, plain mkdir would leave the group and others without write
  // permission.
  EXPECT_EQ(st.st_mode & 07777, 01777u);

  std::unique_ptr<rio_file> file(dir_->CreateIO(u"log", false, Common::GetSecurityPreset(2)));
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(::stat(Path("log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Here the preset is applied to a file that already exists, and its mode goes from 0600 to 0664.
  dir_->SetAccessRights(u"log", Common::GetSecurityPreset(7));
  EXPECT_FALSE(dir_->HasError());
  ASSERT_EQ(::stat(Path("log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
}

// An exclusive create makes a new file with the preset's mode, and refuses
// anything already at the name as "already exists": a file, a folder, a link
// (whose target, present or missing, is left as it was).
TEST_F(LocalDir, CreateNewTakesOnlyAFreeName) {
  std::unique_ptr<ro_file> file(dir_->CreateNewO(u"new", false, Common::GetSecurityPreset(2)));
  ASSERT_NE(file, nullptr) << Common::ErrorToText(dir_->PeekError());
  file->o_file::Write("abc", 3);
  EXPECT_FALSE(file->HasError());
  file.reset();
  struct stat st {};
  ASSERT_EQ(::stat(Path("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 3);

  Write("target", "keep");
  ASSERT_EQ(::symlink(Path("target").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(::symlink(Path("missing").c_str(), Path("dangling").c_str()), 0);
  ASSERT_EQ(::mkdir(Path("folder").c_str(), 0755), 0);
  // The dangling link is the telling case: a check that follows links would call the name free,
  // and a create that follows them would make the missing target.
  for (const char16_t* name : {u"new", u"link", u"dangling", u"folder"}) {
    SCOPED_TRACE(Narrow(name));
    EXPECT_EQ(dir_->CreateNewO(name, false, nullptr), nullptr);
    EXPECT_EQ(CodeOf(*dir_), file_error::kAlreadyExists) << Common::ErrorToText(dir_->PeekError());
  }
  std::ifstream in(Path("target"));
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  EXPECT_NE(::access(Path("missing").c_str(), F_OK), 0);
}

// The open that follows no link reads a file, and a link at the name, to a
// file or dangling, gives none of its target's bytes.
TEST_F(LocalDir, OpenWithoutFollowingReadsNoLinkTarget) {
  Write("file", "mine");
  Write("target", "theirs");
  ASSERT_EQ(::symlink(Path("target").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(::symlink(Path("missing").c_str(), Path("dangling").c_str()), 0);
  std::unique_ptr<ri_file> file(dir_->OpenINoFollow(u"file", false));
  ASSERT_NE(file, nullptr) << Common::ErrorToText(dir_->PeekError());
  char text[8] = {};
  uint64_t count = 0;
  file->Read(text, sizeof text, count);
  EXPECT_EQ(std::string(text, count), "mine");
  EXPECT_FALSE(file->HasError());

  for (const char16_t* name : {u"link", u"dangling"}) {
    SCOPED_TRACE(Narrow(name));
    std::unique_ptr<ri_file> link(dir_->OpenINoFollow(name, false));
    // Both outcomes are accepted: the open is refused and the folder holds the error, or it
    // succeeds on the link itself and the first read fails.
    if (!link) {
      EXPECT_TRUE(dir_->HasError());
      continue;
    }
    // The read of the plain file left 4 here, so without the reset a read that never sets the
    // count would look like stolen bytes.
    count = 0;
    link->Read(text, sizeof text, count);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(link->HasError());
  }
  EXPECT_EQ(dir_->OpenINoFollow(u"absent", false), nullptr);
  EXPECT_EQ(CodeOf(*dir_), file_error::kNotFound);
}

// Each failed step of the folder says which step it was, whatever the
// system answered: a caller finds the failure by the operation alone.
TEST_F(LocalDir, AFailureTellsWhichOperationFailed) {
  using file_error::Operation;
  Write("taken", "x");
  // Each call wraps its result in a unique_ptr, so an open that succeeds against expectation is
  // freed at once. Its error stays on dir_ for the loop to collect.
  const struct {
    const char* what;
    std::function<void()> call;
    Operation operation;
  } cases[] = {
      {"an exclusive create of a taken name",
       [&] { std::unique_ptr<ro_file>(dir_->CreateNewO(u"taken", false, nullptr)); }, Operation::kCreateFile},
      {"a create in a missing folder",
       [&] { std::unique_ptr<rio_file>(dir_->CreateIO(u"missing\\new", false, nullptr)); }, Operation::kCreateFile},
      {"an open of a missing file", [&] { std::unique_ptr<ri_file>(dir_->OpenI(u"absent", false)); },
       Operation::kOpenFile},
      {"a rename of a missing file", [&] { dir_->Rename(u"absent", u"other"); }, Operation::kRenameEntry},
      {"a rename into a missing folder", [&] { dir_->Rename(u"taken", u"missing\\taken"); }, Operation::kRenameEntry},
      {"a removal in a missing folder", [&] { dir_->Remove(u"missing\\taken"); }, Operation::kRemoveFile},
  };
  const Operation operations[] = {Operation::kOpenFile, Operation::kCreateFile, Operation::kRenameEntry,
                                  Operation::kRemoveFile};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.call();
    // Takes the error off the folder, so the next case can't pass on what this one left behind.
    const Common::Error error = dir_->TakeError();
    ASSERT_TRUE(error.Failed());
    // All four operations are tried on each error, which proves that the right one is found and
    // also that the other three are not.
    for (const Operation operation : operations) {
      const Common::Error found = file_error::FindFailedOperation(error, operation);
      EXPECT_EQ(found.Failed(), operation == c.operation) << static_cast<int>(operation);
    }
    // Found behind a caller's own record too.
    Common::Error wrapped = file_error::Make(LOCATION_HERE, file_error::kBackupStep, error);
    EXPECT_EQ(file_error::FindFailedOperation(wrapped, c.operation).Code(), error.Code());
  }
  // A bare code is no record of an operation.
  const Common::Error bare = file_error::Make(LOCATION_HERE, file_error::kCreate);
  EXPECT_TRUE(file_error::FindFailedOperation(bare, Operation::kCreateFile).Empty());
}

// A preset whose build failed.
class FailedPreset : public Common::SecurityPreset {
 public:
  FailedPreset() : SecurityPreset(9) {}
  // The pointer is valid even though the build failed, so the caller can't notice by testing for
  // null and has to ask GetError.
  SECURITY_ATTRIBUTES* GetSecurityAttributes() const override { return &attributes_; }
  uint32_t GetError(const SECURITY_ATTRIBUTES*) const override { return ERROR_INVALID_SID_CODE; }
  // Counting the calls shows whether the caller gives the attributes back on its failure path. The
  // counter is mutable because the overrides are const.
  void FreeSecurityAttributes(SECURITY_ATTRIBUTES*) const override { ++freed; }
  static constexpr uint32_t ERROR_INVALID_SID_CODE = 1337;
  mutable int freed = 0;
  mutable SECURITY_ATTRIBUTES attributes_{24, nullptr, FALSE};
};

TEST_F(LocalDir, AFailedPresetCreatesNothing) {
  FailedPreset preset;
  EXPECT_EQ(dir_->CreateIO(u"f", false, &preset), nullptr);
  EXPECT_EQ(CodeOf(*dir_), file_error::kAccessDenied);
  dir_->CreateDir(u"d", &preset);
  EXPECT_EQ(CodeOf(*dir_), file_error::kAccessDenied);
  // One release for each of the two refused creates: a failed preset must still be freed.
  EXPECT_EQ(preset.freed, 2);
  EXPECT_EQ(::access(Path("f").c_str(), F_OK), -1);
  EXPECT_EQ(::access(Path("d").c_str(), F_OK), -1);
}

TEST_F(LocalDir, SpecialFolders) {
  // Puts the special folders below the temporary tree, so the var/lib that gets made is not the
  // host's. The setting is global, so it is changed back before an assertion can leave the test.
  platform::SetSpecialFolderRoot(root_);
  std::unique_ptr<rio_dir> common(dir_->OpenSpecialDir(entry_type::kCommonAppData));
  platform::SetSpecialFolderRoot("");
  ASSERT_NE(common, nullptr) << dir_->PeekError().Code();
  EXPECT_EQ(std::u16string(common->GetPath()), WinPath(Path("var/lib")) + u"\\");
  struct stat st {};
  EXPECT_EQ(::stat(Path("var/lib").c_str(), &st), 0) << "made when missing";

  // The tool's log folder below it.
  std::unique_ptr<rio_dir> logs(common->OpenDir(u"Veltrane\\PrefillTool\\Logs"));
  EXPECT_FALSE(CreateDirTree(logs.get()).Failed());
  EXPECT_EQ(::stat(Path("var/lib/Veltrane/PrefillTool/Logs").c_str(), &st), 0);

  // The text is copied because setenv may invalidate the pointer getenv returned. The null test is
  // kept apart from the copy so that an unset variable is unset again and not left as an empty
  // one.
  const char* saved = std::getenv("TMPDIR");
  const std::string old = saved ? saved : "";
  ::setenv("TMPDIR", root_.c_str(), 1);
  std::unique_ptr<rio_dir> temp(dir_->OpenSpecialDir(entry_type::kTemporaryFolder));
  if (saved)
    ::setenv("TMPDIR", old.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  ASSERT_NE(temp, nullptr);
  EXPECT_EQ(temp->CompareDir(dir_.get()), 0);
}

TEST_F(LocalDir, VolumeQueries) {
  uint64_t total = 0, free_bytes = 0, available = 0;
  dir_->GetDriveSize(&total, &free_bytes, &available);
  EXPECT_FALSE(dir_->HasError());
  EXPECT_GT(total, 0u);
  EXPECT_LE(available, total);
  const uint32_t type = dir_->GetType();
  // Which kind it is depends on where the host keeps /tmp, so each plausible drive type is
  // accepted.
  EXPECT_TRUE(type == entry_type::kFixedDrive || type == entry_type::kRamDisk || type == entry_type::kRemovableDrive ||
              type == entry_type::kRemoteDrive)
      << type;

  // Filled beforehand, so the check of the first unit proves that the failing call still wrote an
  // empty string.
  char16_t label[16] = {u'x', u'y'};
  dir_->GetVolumeLabel(label, 16);
  EXPECT_EQ(label[0], 0);  // a folder below its volume's root has no label of its own
  EXPECT_TRUE(dir_->HasError());
  label[0] = u'q';
  // With a capacity of 0 there is no room even for the terminator, so the buffer must stay
  // untouched.
  dir_->GetVolumeLabel(label, 0);
  EXPECT_EQ(label[0], u'q');

  win32_nocache_request request{};
  request.code = IoctlCode("NCDR");
  // The request hands out an interface that is not deleted here, and whose failures are stored on
  // dir_.
  dir_->IOCTL(request);
  ASSERT_NE(request.dir, nullptr);
  EXPECT_EQ(request.dir->OpenNoCache(u"raw", 0, false), nullptr);  // the sector size is not known yet
  EXPECT_EQ(CodeOf(*dir_), file_error::kNotSupported);
  // This query has to come before OpenNoCache can work: the same call for raw failed above and
  // succeeds below.
  const uint32_t sector = request.dir->GetSectorSize();
  EXPECT_GE(sector, 512u);
  // The name must be a direct entry of the folder; one with a backslash is refused even now that
  // the sector size is known.
  EXPECT_EQ(request.dir->OpenNoCache(u"a\\b", 0, false), nullptr);
  EXPECT_EQ(CodeOf(*dir_), file_error::kNotSupported);
  std::unique_ptr<win32_nocache_file> raw(request.dir->OpenNoCache(u"raw", 0, false));
  ASSERT_NE(raw, nullptr) << dir_->PeekError().Code();
  EXPECT_EQ(raw->GetSectorSize(), sector);
}

// ---------------------------------------------------------------------------
// Scripted answers of the layer

WIN32_FIND_DATAW g_scripted{};
// When not zero, the scripted search fails with this code; zero lets it answer with g_scripted.
DWORD g_find_error = 0;
std::u16string g_real_pattern;  // a real folder, so the handle is a real one
std::u16string g_substitute;
DWORD g_tag = 0;
DWORD g_link_flags = 0;

// Ignores the path asked for. It starts a genuine search so that the returned handle can be closed
// in the normal way, then replaces the entry found with the scripted one.
HANDLE ScriptedFindFirst(LPCWSTR, WIN32_FIND_DATAW* data) {
  if (g_find_error) {
    SetLastError(g_find_error);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = platform::dirs_defaults().FindFirstFileW(g_real_pattern.c_str(), data);
  *data = g_scripted;
  return handle;
}

BOOL ScriptedReparse(LPCWSTR, LPVOID buffer, DWORD size, DWORD* returned) {
  const bool symlink = g_tag == IO_REPARSE_TAG_SYMLINK;
  const size_t names = symlink ? 20 : 16;
  const size_t total = names + g_substitute.size() * 2 + 2;
  // A short buffer is left untouched and the error says that more data exists, as the system call
  // does.
  if (size < total) {
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  // The zeros serve as the fields not set below: the substitute name's offset, the empty print
  // name and the final terminator.
  std::memset(out, 0, total);
  std::memcpy(out, &g_tag, 4);
  const uint16_t length = static_cast<uint16_t>(g_substitute.size() * 2);
  std::memcpy(out + 10, &length, 2);
  if (symlink) std::memcpy(out + 16, &g_link_flags, 4);
  std::memcpy(out + names, g_substitute.data(), length);
  *returned = static_cast<DWORD>(total);
  return TRUE;
}

class ScriptedLayer : public LocalDir {
 protected:
  void SetUp() override {
    // The base must run first, because the search pattern is built from root_.
    LocalDir::SetUp();
    g_real_pattern = u"\\\\?\\" + WinPath(root_) + u"\\*";
    // The globals outlive a test, so an error code or entry left by the previous one has to be
    // cleared.
    g_find_error = 0;
    g_scripted = {};
    const char16_t name[] = u"entry";
    std::memcpy(g_scripted.cFileName, name, sizeof name);
  }
  platform::ApiOverride<decltype(platform::g_dirs.FindFirstFileW)> find_{platform::g_dirs.FindFirstFileW,
                                                                          &ScriptedFindFirst};
  platform::ApiOverride<decltype(platform::g_dirs.GetReparsePointW)> reparse_{platform::g_dirs.GetReparsePointW,
                                                                              &ScriptedReparse};
};

// The type depends on attributes and tag together. A link tag is ignored when the offline
// attribute is set, and a folder with a tag of no special meaning here stays a plain folder.
TEST_F(ScriptedLayer, TypeCodesFromAttributesAndTags) {
  struct Row {
    DWORD attributes;
    DWORD tag;
    uint32_t type;
  } rows[] = {
      {FILE_ATTRIBUTE_NORMAL, 0, entry_type::kFile},
      {FILE_ATTRIBUTE_DIRECTORY, 0, entry_type::kDirectory},
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SYMLINK, entry_type::kDirSymLink},
      {FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SYMLINK, entry_type::kFileSymLink},
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_MOUNT_POINT, entry_type::kJunction},
      {FILE_ATTRIBUTE_REPARSE_POINT, 0x80000009, entry_type::kReparseTag9},
      {FILE_ATTRIBUTE_REPARSE_POINT | 0x1000 /* offline */, IO_REPARSE_TAG_SYMLINK, entry_type::kFile},
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0x9000001A, entry_type::kDirectory},
  };
  for (const Row& row : rows) {
    g_scripted.dwFileAttributes = row.attributes;
    // In the find data this field holds the reparse tag when the reparse attribute is set.
    g_scripted.dwReserved0 = row.tag;
    std::unique_ptr<i_dir::iterator> it(dir_->GetIterator(u"entry"));
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->GetType(), row.type) << std::hex << row.attributes << " " << row.tag;
  }
}

TEST_F(ScriptedLayer, LinkTargetForms) {
  struct Row {
    DWORD tag;
    DWORD flags;
    std::u16string substitute;
    const char* target;  // null: no target, 0x40007 stored
  } rows[] = {
      {IO_REPARSE_TAG_MOUNT_POINT, 0, u"\\??\\D:\\", "D:\\"},
      {IO_REPARSE_TAG_MOUNT_POINT, 0, u"\\??\\D:", "D:\\"},
      {IO_REPARSE_TAG_SYMLINK, 0, u"\\??\\Volume{x}\\dir", "\\\\?\\Volume{x}\\dir"},
      {IO_REPARSE_TAG_SYMLINK, 0, u"\\??\\UNC\\srv\\share", "\\\\?\\UNC\\srv\\share"},
      {IO_REPARSE_TAG_SYMLINK, SYMLINK_FLAG_RELATIVE, u"..\\up", "..\\up"},
      {IO_REPARSE_TAG_MOUNT_POINT, 0, u"D:\\plain", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Narrow(row.substitute.c_str()));
    // The same attributes serve all rows, so the differences come from tag, flags and substitute
    // name alone.
    g_scripted.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    g_scripted.dwReserved0 = row.tag;
    g_tag = row.tag;
    g_link_flags = row.flags;
    g_substitute = row.substitute;
    std::unique_ptr<i_dir::iterator> it(dir_->GetIterator(u"entry"));
    ASSERT_NE(it, nullptr);
    const char16_t* target = it->SymbolicLinkTarget();
    if (!row.target) {
      EXPECT_EQ(target, nullptr);
      EXPECT_EQ(CodeOf(*it), file_error::kOpen);
      continue;
    }
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(Narrow(target), row.target);
  }
}

TEST_F(ScriptedLayer, RefusedListings) {
  // The top of a share that refuses access: the logon was cancelled.
  std::unique_ptr<rio_dir> share(dir_->OpenDir(u"\\\\server\\share"));
  ASSERT_NE(share, nullptr);
  g_find_error = ERROR_ACCESS_DENIED;
  std::unique_ptr<i_dir::iterator> top(share->GetIterator());
  EXPECT_EQ(top, nullptr);
  EXPECT_EQ(CodeOf(*share), file_error::kCanceled);
  // The system error is the same as for the share, but one level down it is reported as a plain
  // refusal.
  std::unique_ptr<rio_dir> deeper(share->OpenDir(u"folder"));
  EXPECT_EQ(deeper->GetIterator(), nullptr);
  EXPECT_EQ(CodeOf(*deeper), file_error::kAccessDenied);
  // The share itself, seen from its server, is a share entry.
  g_find_error = 0;
  std::unique_ptr<i_dir::iterator> self(share->GetSelfIterator());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->GetType(), entry_type::kNetworkShare);
  // The scripted search result is called "entry", so this name must come from the path of the
  // share.
  EXPECT_EQ(Narrow(self->GetName()), "share");
  EXPECT_EQ(self->GetLocationKind(), 2u);
  // An iterator on a folder's own entry has nothing to step through and says so with
  // kNotSupported, not with the end of a listing.
  self->Next();
  EXPECT_EQ(CodeOf(*self), file_error::kNotSupported);
}

BOOL DeniedDelete(LPCWSTR) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

TEST_F(LocalDir, RemoveTellsAMissingEntryFromADeniedOne) {
  // Both removals get the same access denied answer, so the different codes must come from whether
  // the entry exists. The reason below kNotFound still holds the system's record.
  platform::ApiOverride o(platform::g_dirs.DeleteFileW, &DeniedDelete);
  dir_->Remove(u"gone");
  EXPECT_EQ(CodeOf(*dir_), file_error::kNotFound);
  EXPECT_EQ(dir_->PeekError().GetReason().Code(), Common::kErrorSystemRecord);
  Write("here", "x");
  dir_->Remove(u"here");
  EXPECT_EQ(CodeOf(*dir_), file_error::kAccessDenied);
}

}  // namespace
