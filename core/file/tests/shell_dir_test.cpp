/*
 * Exercises the shell's view of folders: the desktop at the top, the computer with its drives
 * below it, and ordinary directories reached by path, name or identifier. A fixture points the
 * special folders at a temporary root, so real directories can be made and compared with what the
 * shell reports. Most calls answer null on failure and leave the error on the object that was
 * asked, which is why the tests look at that object afterwards. Shell functions are replaced in
 * one test to force failures, and the last test covers identifiers on their own.
 */
#include "core/file/shell/win32_shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "core/file/windows/the_identifier.h"
#include "core/file/windows/win32_dir.h"
#include "core/file/windows/windows_dir.h"
#include "platform/win/errors.h"
#include "platform/win/shell.h"

namespace {

// Keeps only the low byte of each unit, which is enough for the ASCII names used in these tests.
std::string Narrow(const char16_t* s) {
  std::string out;
  for (; s && *s; ++s) out.push_back(static_cast<char>(*s));
  return out;
}
// Puts the drive in front and turns the slashes round: "/tmp/a" becomes "C:\tmp\a".
std::u16string WinPath(const std::string& linux_path) {
  std::u16string out = u"C:";
  for (char c : linux_path) out.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return out;
}

class ShellDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be an array that can be
    // changed and not a pointer to a literal.
    char pattern[] = "/tmp/h11_shell_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The root is set before the shell is opened, so that no special folder is looked up outside
    // the temporary tree.
    platform::SetSpecialFolderRoot(root_);
    desktop_.reset(OpenShellRoot());
    ASSERT_NE(desktop_, nullptr);
  }
  void TearDown() override {
    // The desktop is let go first, while the root it works with is still set and the directories
    // still exist.
    desktop_.reset();
    platform::SetSpecialFolderRoot("");
    std::system(("rm -rf '" + root_ + "'").c_str());
  }

  std::string root_;
  std::unique_ptr<win32_shell_dir> desktop_;
};

TEST_F(ShellDir, CommonApplicationDataIsMadeBelowTheRoot) {
  std::unique_ptr<i_dir> common(desktop_->OpenSpecialDir(entry_type::kCommonAppData));
  ASSERT_NE(common, nullptr) << desktop_->PeekError().Code();
  // Folder paths come back with a closing backslash, so the expected text has to add one.
  EXPECT_EQ(std::u16string(common->GetPath()), WinPath(root_ + "/var/lib") + u"\\");
  struct stat st {};
  // The path alone would not prove that the folder was made, so the disk is asked directly.
  EXPECT_EQ(::stat((root_ + "/var/lib").c_str(), &st), 0);
  EXPECT_TRUE(common->IsNative());

  // The Windows directory it stands for.
  std::unique_ptr<i_dir> self(common->OpenSelf());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(std::u16string(self->GetPath()), std::u16string(common->GetPath()));
  uint64_t total = 0, free_bytes = 0, available = 0;
  common->GetDriveSize(&total, &free_bytes, &available);
  EXPECT_FALSE(common->HasError());
  EXPECT_GT(total, 0u);

  // The user folders follow the XDG variables.
  ::setenv("XDG_CONFIG_HOME", "/config", 1);
  std::unique_ptr<i_dir> config(desktop_->OpenSpecialDir(entry_type::kUserAppData));
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_NE(config, nullptr);
  // The variable's absolute path is placed below the test root: "/config" becomes the root
  // followed by "/config".
  EXPECT_EQ(std::u16string(config->GetPath()), WinPath(root_ + "/config") + u"\\");

  // A number that stands for no folder gives null and leaves kNotSupported on the desktop.
  EXPECT_EQ(desktop_->OpenSpecialDir(149), nullptr);
  EXPECT_EQ(desktop_->PeekError().Code(), file_error::kNotSupported);
  // No network neighbourhood and no documents folder here.
  EXPECT_EQ(desktop_->OpenSpecialDir(139), nullptr);
  EXPECT_TRUE(desktop_->HasError());
}

TEST_F(ShellDir, TheWindowsDirectoryOpensSpecialFoldersThroughTheShell) {
  std::unique_ptr<rio_dir> local(OpenLocalRootDir());
  std::unique_ptr<rio_dir> common(local->OpenSpecialDir(entry_type::kCommonAppDataToo));
  ASSERT_NE(common, nullptr) << local->PeekError().Code();
  EXPECT_EQ(std::u16string(common->GetPath()), WinPath(root_ + "/var/lib") + u"\\");
  // The cast shows that the caller really receives a win32_dir, although the request went through
  // the shell.
  EXPECT_NE(dynamic_cast<win32_dir*>(common.get()), nullptr);
}

TEST_F(ShellDir, DesktopComputerAndDrive) {
  // Nothing lies above the desktop, so going up from it leads back to the desktop itself.
  std::unique_ptr<i_dir> up(desktop_->OpenDir(u".."));
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(desktop_->CompareDir(up.get()), 0);
  EXPECT_EQ(std::u16string(desktop_->GetPath()), u"");

  std::unique_ptr<i_dir> computer(desktop_->OpenSpecialDir(entry_type::kComputer));
  ASSERT_NE(computer, nullptr);
  EXPECT_EQ(std::u16string(computer->GetPath()), u"");
  // The answer has a direction: 0 for the same folder, 1 when the argument lies below this one,
  // and 2 when it lies above.
  EXPECT_EQ(desktop_->CompareDir(computer.get()), 1);
  EXPECT_EQ(computer->CompareDir(desktop_.get()), 2);
  std::unique_ptr<i_dir::iterator> self(computer->GetSelfIterator());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->GetType(), entry_type::kComputer);

  std::unique_ptr<i_dir::iterator> drives(computer->GetIterator());
  ASSERT_NE(drives, nullptr);
  EXPECT_EQ(Narrow(drives->GetName()), "C:\\");
  const uint32_t drive_type = drives->GetType();
  // What kind of drive holds "C:" depends on the machine, so any type within the range of drives
  // will do.
  EXPECT_TRUE(drive_type >= entry_type::kRemovableDrive && drive_type <= entry_type::kOther) << drive_type;
  std::unique_ptr<i_dir> c(computer->OpenDir(drives.get()));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::u16string(c->GetPath()), u"C:\\");
  std::unique_ptr<i_dir> back(c->OpenDir(u".."));
  EXPECT_EQ(back->CompareDir(computer.get()), 0);
  // There is a single drive, so one step already reaches the end, which is reported as a stored
  // kEndOfFile.
  drives->Next();
  EXPECT_EQ(drives->PeekError().Code(), file_error::kEndOfFile);

  EXPECT_EQ(desktop_->OpenI(u"x", false), nullptr);
  EXPECT_EQ(desktop_->PeekError().Code(), file_error::kNotSupported);
}

TEST_F(ShellDir, ListsFileSystemItems) {
  ASSERT_EQ(::mkdir((root_ + "/tree").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root_ + "/tree/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root_ + "/tree/empty").c_str(), 0755), 0);
  // The unnamed stream is closed at the end of the statement, so all five bytes are on disk before
  // the folder is listed.
  std::ofstream(root_ + "/tree/file.txt") << "12345";

  std::unique_ptr<i_dir> tree(desktop_->OpenDir(WinPath(root_ + "/tree").c_str()));
  ASSERT_NE(tree, nullptr) << desktop_->PeekError().Code();
  EXPECT_EQ(std::u16string(tree->GetPath()), WinPath(root_ + "/tree") + u"\\");
  // Keyed by name, because the order in which the entries arrive is not part of the test.
  std::map<std::string, std::pair<uint32_t, uint64_t>> seen;
  std::unique_ptr<i_dir::iterator> it(tree->GetIterator());
  ASSERT_NE(it, nullptr);
  // A new iterator already stands on its first entry, so the loop reads before it steps. Any
  // stored error ends the loop, and the check after it makes sure that the error was the end of
  // the list and not a failure.
  for (; !it->HasError(); it->Next()) seen[Narrow(it->GetName())] = {it->GetType(), it->GetSize()};
  EXPECT_EQ(it->PeekError().Code(), file_error::kEndOfFile);
  const std::map<std::string, std::pair<uint32_t, uint64_t>> expected = {
      {"empty", {entry_type::kDirectory, 0}},
      {"file.txt", {entry_type::kFile, 5}},
      {"sub", {entry_type::kDirectory, 0}},
  };
  EXPECT_EQ(seen, expected);

  // Subfolders by name, by identifier and relative to a folder with a path.
  std::unique_ptr<i_dir> sub(tree->OpenDir(u"sub"));
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(tree->CompareDir(sub.get()), 1);
  std::unique_ptr<i_dir::iterator> entry(tree->GetIterator(u"file.txt"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->GetSize(), 5u);
  EXPECT_GT(entry->GetLastWriteTime(), 0);
  EXPECT_EQ(entry->GetLocationKind(), 0u);
  // An identifier taken from one iterator finds the same entry again through the folder, without
  // using the name.
  std::unique_ptr<file_identifier> id(entry->GetIdentifier());
  std::unique_ptr<i_dir::iterator> again(tree->GetIterator(id.get()));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Narrow(again->GetName()), "file.txt");
  EXPECT_EQ(tree->GetIterator(u"missing"), nullptr);
  EXPECT_TRUE(tree->HasError());

  std::unique_ptr<i_dir> empty(tree->OpenDir(u"empty"));
  ASSERT_NE(empty, nullptr);
  // An empty folder still gives an iterator, one that already stands at the end. The end is stored
  // on the iterator only, so the folder itself stays free of errors.
  std::unique_ptr<i_dir::iterator> none(empty->GetIterator());
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->PeekError().Code(), file_error::kEndOfFile);
  EXPECT_FALSE(empty->HasError());

  // The parent's item of this folder.
  std::unique_ptr<i_dir::iterator> self(sub->GetSelfIterator());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(Narrow(self->GetName()), "sub");
  EXPECT_EQ(self->GetType(), entry_type::kDirectory);

  // The call moves this pointer past the folder part, leaving it at "x.txt" within the same text.
  // No such file exists here: only its folder is opened.
  const char16_t* path = u"sub\\x.txt";
  std::unique_ptr<i_dir> holder(tree->OpenDirOfFile(path));
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(std::u16string(path), u"x.txt");
  EXPECT_EQ(holder->CompareDir(sub.get()), 0);

  dir_entry_pair parsed = desktop_->ParseDisplayName(WinPath(root_ + "/tree/file.txt").c_str());
  ASSERT_NE(parsed.dir, nullptr);
  ASSERT_NE(parsed.id, nullptr);
  EXPECT_EQ(parsed.dir->CompareDir(tree.get()), 0);
  // Both halves of the pair come as plain pointers that belong to the caller.
  delete parsed.dir;
  delete parsed.id;
}

TEST_F(ShellDir, NotificationsAndRequests) {
  class Never : public notification_callback {
    void Notify(i_dir*) override {}
  };
  // The callback is counted by references, so the test gives up its share with Release and does
  // not delete it.
  auto* callback = new Never;
  desktop_->EnableNotification(callback);
  EXPECT_EQ(desktop_->PeekError().Code(), file_error::kOpen);
  // Passing null turns notification off. It succeeds here, and the error of the failed attempt is
  // gone afterwards.
  desktop_->EnableNotification(nullptr);
  EXPECT_FALSE(desktop_->HasError());
  callback->Release();

  std::unique_ptr<i_dir> common(desktop_->OpenSpecialDir(entry_type::kCommonAppData));
  ASSERT_NE(common, nullptr);
  win32_path_request request{};
  // The code selects the request, and the answer is written into the request's own path field.
  request.code = IoctlCode("GSYP");
  common->IOCTL(request);
  EXPECT_EQ(Narrow(request.path), Narrow(common->GetPath()));
  win32_credentials_request logon{};
  logon.code = IoctlCode("SPWD");
  logon.user = u"domain\\user";
  logon.password = u"secret";
  common->IOCTL(logon);
  EXPECT_EQ(common->PeekError().Code(), file_error::kInvalidHandle);  // no share logons here
}

// Takes the place of SHGetFolderPathW and fails with an empty path, so nothing in the buffer can
// pass for a result.
HRESULT NoFolderPath(HWND, int, HANDLE, DWORD, LPWSTR path) {
  path[0] = 0;
  return E_FAIL;
}
HRESULT NoDesktop(IShellFolder** folder) {
  *folder = nullptr;
  return E_OUTOFMEMORY;
}

// Failures inside the shell come back as errors on the calling thread.
TEST_F(ShellDir, ShellFailuresAreErrors) {
  std::unique_ptr<rio_dir> local(OpenLocalRootDir());
  {
    // The replacement lasts until the end of this block. The same request succeeds below, once the
    // real function is back.
    platform::ApiOverride o(platform::g_shell.SHGetFolderPathW, &NoFolderPath);
    EXPECT_EQ(desktop_->OpenSpecialDir(entry_type::kCommonAppData), nullptr);
    EXPECT_EQ(desktop_->PeekError().Code(), file_error::kOpen);
    // The shell's own failure is kept as the reason beneath the general open error.
    EXPECT_EQ(desktop_->PeekError().GetReason().Code(), Common::kErrorSystemRecord);
    EXPECT_EQ(local->OpenSpecialDir(entry_type::kCommonAppData), nullptr);
    EXPECT_EQ(local->PeekError().Code(), file_error::kOpen);
  }
  std::unique_ptr<rio_dir> works(local->OpenSpecialDir(entry_type::kCommonAppData));
  EXPECT_NE(works, nullptr);
  {
    // The shell already stands; a desktop that cannot be had again changes nothing.
    platform::ApiOverride o(platform::g_shell.SHGetDesktopFolder, &NoDesktop);
    std::unique_ptr<win32_shell_dir> again(OpenShellRoot());
    EXPECT_NE(again, nullptr);
  }
}

TEST(Identifier, SharesItsBlock) {
  // The bytes are passed with their length, so they need no terminator.
  the_identifier named(u"name", "\x01\x02", 2);
  std::unique_ptr<file_identifier> copy(named.Clone());
  auto* same = static_cast<the_identifier*>(copy.get());
  EXPECT_EQ(same->GetName(), named.GetName());
  EXPECT_EQ(same->GetByteCount(), 2u);
  EXPECT_EQ(same->GetBytes()[1], 2);
  // A null name and an empty one, both without bytes, are treated alike, and asking for their
  // bytes gives null.
  the_identifier a(nullptr), b(u"");
  EXPECT_EQ(a.GetName(), b.GetName()) << "empty identifiers share one block";
  EXPECT_EQ(a.GetBytes(), nullptr);
}

}  // namespace
