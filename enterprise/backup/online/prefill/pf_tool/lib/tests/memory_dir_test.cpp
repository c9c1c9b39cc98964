/*
 * Checks the directory that NewMemoryDir builds in memory: views opened from it with OpenDir(u".")
 * work on one table of names, and a file's contents, position and locks belong to the file, not to
 * the handle. An error stays with the directory, iterator or handle that met it, so the tests ask
 * that object for it. An iterator past the last name reports kEndOfFile, which is what ends the
 * listing loops.
 */
#include "enterprise/backup/online/prefill/pf_tool/lib/memory_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Backup::Online {
namespace {

// Rewinds first, so it moves the position that all handles on the file share. The text is cut to
// the count that Read reports, so a short read shows as a shorter string.
std::string ReadAll(ri_file& file) {
  file.Seek(0);
  std::string text(static_cast<size_t>(file.Size()), '\0');
  uint64_t count = 0;
  file.Read(text.data(), text.size(), count);
  text.resize(count);
  return text;
}

TEST(MemoryDir, ViewsShareOneTable) {
  std::unique_ptr<rio_dir> dir = NewMemoryDir();
  std::unique_ptr<rio_dir> view(dir->OpenDir(u"."));
  ASSERT_TRUE(view);
  std::unique_ptr<rio_file> created(dir->CreateIO(u"a.lockstorage", false, nullptr));
  created->Write("old", 3);

  // Seen through the other view, by name and by iterator.
  std::unique_ptr<i_dir::iterator> it(view->GetIterator());
  ASSERT_FALSE(it->HasError());
  EXPECT_EQ(std::u16string(it->Name()), u"a.lockstorage");
  EXPECT_EQ(it->Size(), 3u);
  std::unique_ptr<ri_file> opened(view->OpenI(it.get(), false));
  ASSERT_TRUE(opened);
  EXPECT_EQ(ReadAll(*opened), "old");

  // Recreating the name gives an empty file; the old handle keeps the old one.
  std::unique_ptr<rio_file> again(view->CreateIO(u"a.lockstorage", false, nullptr));
  EXPECT_EQ(again->Size(), 0u);
  EXPECT_EQ(ReadAll(*opened), "old");

  // Two handles on one name share contents and position.
  std::unique_ptr<rio_file> second(dir->OpenIO(u"a.lockstorage", false));
  // The recreated file is empty and stands at 0, so these 4 bytes move the shared position to 4;
  // SeekRel(0) reports it without moving it.
  again->Write("abcd", 4);
  EXPECT_EQ(second->SeekRel(0), 4u);

  dir->Remove(u"a.lockstorage");
  // Removing a name that is not in the table is no error.
  dir->Remove(u"missing");
  EXPECT_FALSE(dir->HasError());
  std::unique_ptr<i_dir::iterator> empty(view->GetIterator());
  EXPECT_EQ(empty->PeekError().Code(), file_error::kEndOfFile);
  EXPECT_EQ(empty->Name(), nullptr);
}

TEST(MemoryDir, IteratorOrderAndRefusals) {
  std::unique_ptr<rio_dir> dir = NewMemoryDir();
  // Created before "a", so that the listing below shows order by name, not by creation. The
  // temporary pointer closes the handle at once; the entry stays.
  std::unique_ptr<rio_file>(dir->CreateIO(u"b", false, nullptr));
  std::unique_ptr<rio_file>(dir->CreateIO(u"a", false, nullptr));
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  EXPECT_EQ(std::u16string(it->Name()), u"a");
  it->Next();
  EXPECT_EQ(std::u16string(it->Name()), u"b");
  it->Next();
  EXPECT_EQ(it->PeekError().Code(), file_error::kEndOfFile);

  EXPECT_EQ(dir->OpenDir(u"x"), nullptr);
  EXPECT_EQ(dir->TakeError().Code(), file_error::kNotSupported);
  // A journal probed by another client cannot be looked at further.
  EXPECT_EQ(dir->GetIterator(u"a"), nullptr);
  EXPECT_EQ(dir->TakeError().Code(), file_error::kNotSupported);
  EXPECT_EQ(dir->CompareDir(dir.get()), 2);
  // The 0 does not mean equal: only the error tells that the comparison was refused.
  EXPECT_EQ(dir->CompareIDs(nullptr, nullptr), 0);
  EXPECT_EQ(dir->TakeError().Code(), file_error::kNotSupported);
  EXPECT_EQ(dir->GetPath(), nullptr);
  // A success leaves the latest refusal in place.
  dir->CompareDir(dir.get());
  std::unique_ptr<rio_file>(dir->CreateIO(u"c", false, nullptr));
  EXPECT_EQ(dir->PeekError().Code(), file_error::kNotSupported);
}

TEST(MemoryDir, LocksBelongToTheFileNotTheHandle) {
  std::unique_ptr<rio_dir> dir = NewMemoryDir();
  std::unique_ptr<rio_file> owner(dir->CreateIO(u"j", false, nullptr));
  auto open = [&] { return std::unique_ptr<rio_file>(dir->OpenIO(u"j", false)); };

  owner->LockExclusive(0, 1, true);
  ASSERT_FALSE(owner->HasError());
  auto probe = open();
  probe->LockShared(0, 1, false);
  EXPECT_EQ(probe->PeekError().Code(), file_error::kLock);
  // A new handle, because the first refusal stays on probe and would pass for this one.
  auto probe2 = open();
  probe2->LockExclusive(0, 1, false);
  EXPECT_EQ(probe2->PeekError().Code(), file_error::kLock);
  // The refusals failed the probing handles only: the owner writes on.
  owner->Write("record", 6);
  EXPECT_FALSE(owner->HasError());

  // Unlock through any handle clears both flags.
  auto other = open();
  other->Unlock(0, 1);
  other->LockShared(0, 1, false);
  other->LockShared(0, 1, false);
  EXPECT_FALSE(other->HasError());
  auto writer = open();
  writer->LockExclusive(0, 1, false);
  EXPECT_EQ(writer->PeekError().Code(), file_error::kLock);
  // One Unlock undoes both LockShared calls: the shared lock is a flag, not a count, so the
  // exclusive lock below is granted.
  other->Unlock(0, 1);
  auto last = open();
  last->LockExclusive(0, 1, false);
  EXPECT_FALSE(last->HasError());
}

TEST(MemoryDir, ClientsOnSeveralThreads) {
  std::unique_ptr<rio_dir> dir = NewMemoryDir();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&dir, t] {
      std::unique_ptr<rio_dir> view(dir->OpenDir(u"."));
      // Names j0 to j3: no two threads write to one file, so each file must end at 200 bytes, one
      // for each write.
      const std::u16string name = u"j" + std::u16string(1, static_cast<char16_t>(u'0' + t));
      std::unique_ptr<rio_file> file(view->CreateIO(name.c_str(), false, nullptr));
      for (int i = 0; i < 200; ++i) {
        file->Write("x", 1);
        std::unique_ptr<i_dir::iterator> it(view->GetIterator());
        while (!it->HasError()) it->Next();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  int files = 0;
  for (; !it->HasError(); it->Next()) {
    EXPECT_EQ(it->Size(), 200u);
    ++files;
  }
  EXPECT_EQ(files, 4);
}

}  // namespace
}  // namespace Backup::Online
