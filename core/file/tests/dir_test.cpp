/*
 * Checks what the directory interfaces do when an implementation supplies only the pure
 * operations. Fake directories at the si_dir, ri_dir and rio_dir levels share one template that
 * hands out scripted files, further fakes and iterators over fixed names. Each open records its
 * outcome in the directory, and directory opens are also logged in calls, so a test can call an
 * inherited default and then see which pure operation it reached and what error it left. A global
 * count of live fakes reveals directories that a failing path did not delete.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/file/tests/fake_files.h"
#include "core/include/file/dir.h"

namespace file_test {
namespace {

// Raised and lowered by the constructor and destructor of FakeDirT; ResolveSymLinksDefault
// compares it before and after to find leaks.
int g_live_dirs = 0;

// An identifier without content, told apart by address only. With clone_fails its Clone answers
// null, which plays the part of a failed allocation.
class FakeIdentifier : public file_identifier {
 public:
  explicit FakeIdentifier(bool clone_fails = false) : clone_fails_(clone_fails) {}
  file_identifier* Clone() const override { return clone_fails_ ? nullptr : new FakeIdentifier(); }

 private:
  bool clone_fails_;
};

// The end of the listing is an error state: once kEndOfFile is stored, HasError guards each access
// to names_, so index_ is never used out of range. An empty list starts in that state.
class FakeIterator : public i_dir::iterator {
 public:
  explicit FakeIterator(std::vector<std::u16string> names) : names_(std::move(names)) {
    if (names_.empty()) StoreError(file_error::Make(LOCATION_HERE, file_error::kEndOfFile));
  }
  void Next() override {
    // Past the end index_ stays put and the stored error is kept.
    if (HasError()) return;
    // With two names the first call moves to index 1, and the second reaches 2 and ends the
    // listing.
    if (++index_ >= names_.size()) StoreError(file_error::Make(LOCATION_HERE, file_error::kEndOfFile));
  }
  file_identifier* GetIdentifier() override { return HasError() ? nullptr : new FakeIdentifier(); }
  const char16_t* GetName() override { return HasError() ? nullptr : names_[index_].c_str(); }
  // The length of the name serves as the size, so "a" has size 1, which IteratorDefaults relies
  // on.
  uint64_t GetSize() override { return HasError() ? 0 : names_[index_].size(); }
  uint32_t GetType() override { return entry_type::kFile; }

 private:
  std::vector<std::u16string> names_;
  size_t index_ = 0;
};

// The pure reading-side operations, for a fake directory at any level of the
// tree. Derived is the concrete class the opens make.
template <class Derived, class Base>
class FakeDirT : public Base {
 public:
  FakeDirT() { ++g_live_dirs; }
  ~FakeDirT() override { --g_live_dirs; }

  // Makes directory opens fail with kNotFound; file opens are not affected.
  bool open_dir_fails = false;
  // Filled by NewDir and by FakeRioDir::CreateIO. File opens, iterators and comparisons leave no
  // entry.
  std::vector<std::string> calls;

  // A call that fails, leaving its error as the directory's outcome.
  void FailACall() { this->ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotFound)); }

  ri_file* OpenI(const file_identifier*, bool) override { return Opened(new ScriptedFile()); }
  ri_file* OpenI(i_dir::iterator*, bool) override { return Opened(new ScriptedFile()); }
  ri_file* OpenI(const char16_t*, bool) override { return Opened(new ScriptedFile()); }
  Base* OpenDir(const file_identifier*) override { return NewDir("OpenDir id"); }
  Base* OpenDir(i_dir::iterator*) override { return NewDir("OpenDir iterator"); }
  Base* OpenDir(const char16_t* name) override {
    return NewDir("OpenDir " + std::string(name, name + std::char_traits<char16_t>::length(name)));
  }
  // Moves path on to the part after the last separator, even when the open then fails. A path
  // without a separator stays as it is.
  Base* OpenDirOfFile(const char16_t*& path) override {
    const char16_t* last = path;
    for (const char16_t* p = path; *p; ++p) {
      if (this->IsSeparator(*p)) last = p + 1;
    }
    path = last;
    return NewDir("OpenDirOfFile");
  }
  i_dir::iterator* GetIterator(const file_identifier*) override { return Iterated({u"a"}); }
  i_dir::iterator* GetIterator(const char16_t* name) override { return Iterated({name}); }
  i_dir::iterator* GetIterator() override { return Iterated({u"a", u"b"}); }
  // Fails on purpose, so a caller gets null together with an error.
  i_dir::iterator* GetSelfIterator() override {
    this->ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotFound));
    return nullptr;
  }
  // Compares addresses only, so two fakes for the same place are unrelated (2), and so is null.
  int CompareDir(i_dir* other) override {
    this->ClearError();
    return other == this ? 0 : 2;
  }
  int CompareIDs(const file_identifier* a, const file_identifier* b) override {
    this->ClearError();
    return a == b ? 0 : 1;
  }

 protected:
  // T stays the concrete type, so one ScriptedFile can be returned as whichever file interface the
  // caller declares.
  template <class T>
  T* Opened(T* object) {
    this->ClearError();
    return object;
  }
  Base* NewDir(const std::string& call) {
    // Logged before the failure check, so a failed open shows up in calls as well.
    calls.push_back(call);
    if (open_dir_fails) {
      this->ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotFound));
      return nullptr;
    }
    // Success wipes the error of an earlier call: the directory holds the outcome of its last
    // call, unlike a file, which keeps its first error.
    this->ClearError();
    // The new fake has default settings; open_dir_fails is not passed on.
    return new Derived();
  }
  i_dir::iterator* Iterated(std::vector<std::u16string> names) {
    this->ClearError();
    return new FakeIterator(std::move(names));
  }
};

// Passing the class itself as Derived lets NewDir create the same kind of fake at each level.
class FakeSiDir : public FakeDirT<FakeSiDir, si_dir> {};
class FakeRiDir : public FakeDirT<FakeRiDir, ri_dir> {};

// The overrides of OpenO would hide the other overloads of that name in rio_dir, so the using
// declaration brings them back.
class FakeRioDir : public FakeDirT<FakeRioDir, rio_dir> {
 public:
  using rio_dir::OpenO;
  ro_file* OpenO(const char16_t*, bool) override { return Opened(new ScriptedFile()); }
  ro_file* OpenO(const file_identifier*, bool) override { return Opened(new ScriptedFile()); }
  ro_file* OpenO(i_dir::iterator*, bool) override { return Opened(new ScriptedFile()); }
  rio_file* OpenIO(const file_identifier*, bool) override { return Opened(new ScriptedFile()); }
  rio_file* OpenIO(i_dir::iterator*, bool) override { return Opened(new ScriptedFile()); }
  rio_file* OpenIO(const char16_t*, bool) override { return Opened(new ScriptedFile()); }
  rio_file* CreateIO(const char16_t*, bool, const Common::SecurityPreset*) override {
    calls.push_back("CreateIO");
    // The test compares this pointer with what CreateO answers. The file belongs to the caller, so
    // the pointer dangles once the caller deletes it.
    last_created = new ScriptedFile();
    return Opened(last_created);
  }
  void Remove(const char16_t*) override { ClearError(); }
  void Rename(const char16_t*, const char16_t*) override { ClearError(); }
  void CreateDir(const char16_t*, const Common::SecurityPreset*) override { ClearError(); }
  void RemoveDir(const char16_t*) override { ClearError(); }

  rio_file* last_created = nullptr;
};

// One row of the table below: function is the name that the error's location must carry, which
// shows the class whose default answered.
struct DefaultCase {
  const char* name;
  std::function<void(FakeRioDir&)> call;
  const char* function;
};

// Each not-supported default replaces whatever the last call left.
TEST(DirDefaults, NotSupportedDefaultsOverwriteThePreviousOutcome) {
  // The lambdas capture these by reference, so they have to outlive the table.
  uint64_t a, b, c;
  char16_t label[8];
  const std::vector<DefaultCase> cases = {
      {"OpenSpecialDir", [](FakeRioDir& d) { EXPECT_EQ(d.OpenSpecialDir(149), nullptr); },
       "rio_dir::OpenSpecialDir"},
      {"OpenINoFollow", [](FakeRioDir& d) { EXPECT_EQ(d.OpenINoFollow(u"a", false), nullptr); },
       "i_dir::OpenINoFollow"},
      {"GetDriveSize", [&](FakeRioDir& d) { d.GetDriveSize(&a, &b, &c); }, "i_dir::GetDriveSize"},
      {"GetVolumeLabel", [&](FakeRioDir& d) { d.GetVolumeLabel(label, 8); }, "i_dir::GetVolumeLabel"},
      {"EnableNotification", [](FakeRioDir& d) { d.EnableNotification(nullptr); },
       "i_dir::EnableNotification"},
      {"IOCTL via i_dir",
       [](FakeRioDir& d) {
         // i_dir and o_dir both offer IOCTL, so the call needs a cast to pick one; both routes
         // must end in the same default.
         ioctl_request r{IoctlCode("SPWD")};
         static_cast<i_dir&>(d).IOCTL(r);
       },
       "i_dir::IOCTL"},
      {"IOCTL via o_dir",
       [](FakeRioDir& d) {
         ioctl_request r{IoctlCode("SPWD")};
         static_cast<o_dir&>(d).IOCTL(r);
       },
       "i_dir::IOCTL"},
      {"CreateHardLink", [](FakeRioDir& d) { d.CreateHardLink(u"a", u"b"); }, "o_dir::CreateHardLink"},
      {"CreateSymLink", [](FakeRioDir& d) { d.CreateSymLink(u"a", u"b"); }, "o_dir::CreateSymLink"},
      {"SetAccessRights", [](FakeRioDir& d) { d.SetAccessRights(u"a", nullptr); }, "o_dir::SetAccessRights"},
      {"SetDOSAttributes", [](FakeRioDir& d) { d.SetDOSAttributes(u"a", 0x20); }, "o_dir::SetDOSAttributes"},
      {"SetUnixPermissions", [](FakeRioDir& d) { d.SetUnixPermissions(u"a", 0644); },
       "o_dir::SetUnixPermissions"},
      {"SetUnixOwner", [](FakeRioDir& d) { d.SetUnixOwner(u"a", 1, 1); }, "o_dir::SetUnixOwner"},
      {"CreateDeviceNode", [](FakeRioDir& d) { d.CreateDeviceNode(u"a", 0, 0); }, "o_dir::CreateDeviceNode"},
  };
  for (const DefaultCase& dc : cases) {
    SCOPED_TRACE(dc.name);
    // A new directory for each row, so its first outcome comes from this call alone.
    FakeRioDir dir;
    dc.call(dir);
    // Has to stop the test on failure, because Head() is dereferenced below and a directory
    // without an error has no node.
    ASSERT_EQ(dir.PeekError().Code(), file_error::kNotSupported);
    EXPECT_EQ(dir.PeekError().Message(), u"The operation is not supported.");
    EXPECT_STREQ(dir.PeekError().Head()->location.function, dc.function);

    // An earlier failure does not block the call, and the call does not keep it.
    dir.FailACall();
    dc.call(dir);
    EXPECT_EQ(dir.PeekError().Code(), file_error::kNotSupported);

    // The next successful call leaves no error.
    std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
    // The fake's GetIterator clears the outcome, so kNotSupported does not stick to the directory.
    EXPECT_FALSE(dir.HasError());
  }
}

TEST(DirDefaults, EachLevelHasItsOwnSpecialDirDefault) {
  FakeSiDir si;
  EXPECT_EQ(si.OpenSpecialDir(138), nullptr);
  EXPECT_STREQ(si.PeekError().Head()->location.function, "si_dir::OpenSpecialDir");
  FakeRiDir ri;
  // Called through i_dir, the virtual call still ends in the default of ri_dir, as the location
  // confirms.
  EXPECT_EQ(static_cast<i_dir&>(ri).OpenSpecialDir(138), nullptr);
  EXPECT_STREQ(ri.PeekError().Head()->location.function, "ri_dir::OpenSpecialDir");
}

TEST(DirDefaults, DriveSizeAndLabelOutputsAreClearedFirst) {
  FakeRioDir dir;
  // Non-zero start values, so the zeros below can only come from the call, although it ends in an
  // error.
  uint64_t total = 7, free_bytes = 7, available = 7;
  dir.GetDriveSize(&total, &free_bytes, &available);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(free_bytes, 0u);
  EXPECT_EQ(available, 0u);
  dir.GetDriveSize(nullptr, nullptr, nullptr);  // outputs are optional

  char16_t label[4] = {u'x', u'y', 0, 0};
  dir.GetVolumeLabel(label, 4);
  // Only the first character is checked: the label becomes an empty string.
  EXPECT_EQ(label[0], u'\0');
  label[0] = u'x';
  // With a length of 0 there is no room even for the terminator, so the buffer must stay
  // untouched.
  dir.GetVolumeLabel(label, 0);
  EXPECT_EQ(label[0], u'x');
}

TEST(DirDefaults, QueriesAnswerFixedValuesAndLeaveTheError) {
  FakeRioDir dir;
  // Plants kNotFound, which must still be there after the whole run of queries.
  dir.FailACall();
  EXPECT_EQ(dir.GetType(), entry_type::kOther);
  // Pins the number itself, so a change to the constant is noticed.
  EXPECT_EQ(dir.GetType(), 137u);
  EXPECT_TRUE(dir.IsSeparator(u'/'));
  EXPECT_TRUE(dir.IsSeparator(u'\\'));
  EXPECT_FALSE(dir.IsSeparator(u':'));
  EXPECT_FALSE(dir.IsSeparator(u'a'));
  EXPECT_EQ(dir.GetSeparator(), u'\\');
  EXPECT_FALSE(dir.IsNative());
  EXPECT_EQ(dir.GetPath(), nullptr);
  EXPECT_EQ(dir.GetItemIDList(nullptr, true), nullptr);
  EXPECT_EQ(dir.GetShellFolder(), nullptr);
  dir.RearmNotification();
  // Neither the queries nor the re-arm may clear or replace the planted error.
  EXPECT_EQ(dir.PeekError().Code(), file_error::kNotFound);

  dir_entry_pair parsed = dir.ParseDisplayName(u"x");
  EXPECT_EQ(parsed.dir, nullptr);
  EXPECT_EQ(parsed.id, nullptr);
}

TEST(DirDefaults, CompareDirWithNullAnswersUnrelated) {
  FakeRioDir dir;
  EXPECT_EQ(dir.CompareDir(&dir), 0);
  EXPECT_EQ(dir.CompareDir(nullptr), 2);
}

TEST(DirDefaults, OpenSelfBelowRioDirAnswersNoDirectory) {
  FakeSiDir si;
  si.FailACall();
  EXPECT_EQ(si.OpenSelf(), nullptr);
  // The planted error is gone, so null without an error means there is no such directory, not that
  // an open failed.
  EXPECT_FALSE(si.HasError());
  FakeRiDir ri;
  EXPECT_EQ(static_cast<i_dir&>(ri).OpenSelf(), nullptr);
}

TEST(RioDirForms, OpenSelfIsOpenDirOfItself) {
  FakeRioDir dir;
  std::unique_ptr<rio_dir> self(dir.OpenSelf());
  ASSERT_NE(self, nullptr);
  // The default has no open of its own; it passes "." to the virtual OpenDir and so gives the
  // fake's own type.
  EXPECT_EQ(dir.calls, (std::vector<std::string>{"OpenDir ."}));
}

TEST(RioDirForms, WriteSideOpensAreViewsOfTheReadWriteOnes) {
  FakeRioDir dir;
  std::unique_ptr<ro_file> created(dir.CreateO(u"f", false, nullptr));
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(dir.calls, (std::vector<std::string>{"CreateIO"}));
  // The same object, seen as a ro_file. The cast matters because a base part may lie at another
  // address than the whole object.
  EXPECT_EQ(created.get(), static_cast<ro_file*>(dir.last_created));

  std::unique_ptr<ro_dir> sub(dir.OpenDirO(u"sub"));
  EXPECT_NE(sub, nullptr);
  EXPECT_FALSE(dir.HasError());

  // OpenDirOfFileO takes the pointer by reference and leaves it at the file name: of "a/b\c.txt"
  // both separator kinds count, so "c.txt" remains.
  const char16_t* path = u"a/b\\c.txt";
  std::unique_ptr<ro_dir> holder(dir.OpenDirOfFileO(path));
  EXPECT_NE(holder, nullptr);
  EXPECT_EQ(std::u16string(path), u"c.txt");

  // A failed open stays null with the directory's error.
  dir.open_dir_fails = true;
  // The null result must pass through the conversion to ro_dir as null.
  EXPECT_EQ(dir.OpenDirO(u"sub"), nullptr);
  EXPECT_EQ(dir.PeekError().Code(), file_error::kNotFound);
  EXPECT_EQ(dir.OpenDirOfFileO(path), nullptr);
  EXPECT_EQ(dir.OpenSelf(), nullptr);
  EXPECT_EQ(dir.PeekError().Code(), file_error::kNotFound);
}

TEST(ResolveSymLinksDefault, AnswersItselfAndACopyOfTheIdentifier) {
  FakeRioDir dir;
  FakeIdentifier id;
  // Taken with dir already alive, so the balance at the end covers just the directories opened by
  // the calls.
  const int live_before = g_live_dirs;

  dir_entry_pair r = dir.ResolveSymLinks(&id);
  ASSERT_NE(r.dir, nullptr);
  ASSERT_NE(r.id, nullptr);
  // The caller deletes the answer, so it must not be the identifier passed in.
  EXPECT_NE(r.id, &id);
  EXPECT_EQ(dir.calls, (std::vector<std::string>{"OpenDir ."}));
  EXPECT_FALSE(dir.HasError());
  // Both halves of the pair belong to the caller.
  delete r.dir;
  delete r.id;

  // No identifier: the directory alone.
  r = dir.ResolveSymLinks(nullptr);
  EXPECT_NE(r.dir, nullptr);
  EXPECT_EQ(r.id, nullptr);
  delete r.dir;

  // The directory cannot be opened: nothing, with the open's error.
  dir.open_dir_fails = true;
  r = dir.ResolveSymLinks(&id);
  EXPECT_EQ(r.dir, nullptr);
  EXPECT_EQ(r.id, nullptr);
  // The error of the inner open reaches the caller through the directory itself.
  EXPECT_EQ(dir.PeekError().Code(), file_error::kNotFound);

  // The copy fails: the directory is not leaked and the error says why.
  dir.open_dir_fails = false;
  FakeIdentifier unclonable(true);
  // Here the open succeeds and clears the error, and only then does Clone answer null. The default
  // has to delete the opened directory and store kNoMemory.
  r = dir.ResolveSymLinks(&unclonable);
  EXPECT_EQ(r.dir, nullptr);
  EXPECT_EQ(r.id, nullptr);
  EXPECT_EQ(dir.PeekError().Code(), file_error::kNoMemory);
  // Equal counts prove that the directory from the failed copy was deleted too.
  EXPECT_EQ(g_live_dirs, live_before);
}

TEST(IteratorDefaults, DefaultsFollowTheEntryAndFixedValuesAfterTheEnd) {
  FakeRioDir dir;
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(std::u16string(it->Name()), u"a");
  EXPECT_EQ(std::u16string(it->GetDisplayName()), u"a");
  EXPECT_EQ(it->Size(), 1u);
  // Follows GetSize, so it falls to 0 with it after the end.
  EXPECT_EQ(it->GetAllocatedSize(), 1u);
  EXPECT_EQ(it->GetShortName(), nullptr);
  EXPECT_EQ(it->GetLastWriteTime(), 0);
  EXPECT_EQ(it->GetCreationTime(), 0);
  EXPECT_EQ(it->GetLastAccessTime(), 0);
  // All bits set stands for unknown attributes, both on an entry and after the end.
  EXPECT_EQ(it->GetDOSAttributes(), 0xFFFFFFFFu);
  EXPECT_FALSE(it->IsHidden());
  EXPECT_EQ(it->OwnerSID(), nullptr);
  EXPECT_EQ(it->GetLinkCount(), 1u);
  EXPECT_EQ(it->GetLocationKind(), 1u);
  EXPECT_EQ(it->GetFileIndex(), 0u);
  EXPECT_EQ(it->SymbolicLinkTarget(), nullptr);

  it->Next();
  EXPECT_EQ(std::u16string(it->Name()), u"b");
  it->Next();
  EXPECT_EQ(it->PeekError().Code(), file_error::kEndOfFile);
  EXPECT_EQ(it->Name(), nullptr);
  EXPECT_EQ(it->GetDisplayName(), nullptr);
  EXPECT_EQ(it->Size(), 0u);
  EXPECT_EQ(it->GetAllocatedSize(), 0u);
  EXPECT_EQ(it->GetDOSAttributes(), 0xFFFFFFFFu);
  // Another step past the end must leave the same error.
  it->Next();
  EXPECT_EQ(it->TakeError().Code(), file_error::kEndOfFile);
}

TEST(NotificationCallback, DeletesItselfWithTheLastReference) {
  // Static because a member function of a local class cannot use the automatic variables around
  // it.
  static int deleted = 0;
  class Callback : public notification_callback {
   public:
    void Notify(i_dir*) override {}

   protected:
    // Protected, so a test cannot delete the callback directly; it ends through Release.
    ~Callback() override { ++deleted; }
  };
  auto* cb = new Callback();
  // The creator already holds one reference, so this makes two and the first Release leaves one.
  cb->AddRef();
  cb->Release();
  EXPECT_EQ(deleted, 0);
  cb->Release();
  EXPECT_EQ(deleted, 1);
}

}  // namespace
}  // namespace file_test
