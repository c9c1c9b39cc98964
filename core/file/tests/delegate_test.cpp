/*
 * Runs file delegates over a recording fake and checks what reaches the inner file, what comes
 * back and where an error ends up. Lists of Op records describe the operations; CheckForwarding
 * takes such a list plus a factory and runs the same two checks on a fresh Built per check, so one
 * error cannot leak into the next. Expected results come from a second fake in the same start
 * state rather than from constants. The later tests cover what that loop cannot: failed or null
 * inner files, ownership, overriding, a shared memory file, and turning a pending error into an
 * exception.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/file/memory_file.h"
#include "core/file/tests/fake_files.h"
#include "enterprise/file_manager/vfs/include/utils/file_obj_delegate.h"
#include "enterprise/file_manager/vfs/include/utils/file_object.h"

namespace file_test {
namespace {

using Calls = std::vector<std::string>;

// One forwarded operation: how to call it, the call the inner file must see,
// and the inner operation that can be made to fail.
struct Op {
  // Doubles as the key for making the inner file fail and, in the single-sided tests, as the
  // selector of the method to run, so renaming an operation means changing those branches too.
  const char* name;
  // Takes a rio_file, so the same callable runs on a delegate and on the plain reference file.
  std::function<uint64_t(rio_file&)> call;  // answers the operation's result (0 for none)
  // Must match the text the fake records, arguments included; a delegate that alters an argument
  // fails the comparison.
  const char* inner_call;
};

std::vector<Op> ReadSideOps() {
  return {
      {"Read",
       [](rio_file& f) {
         char buffer[8];
         // Starts at a value an 8-byte read cannot return, so a delegate that leaves count
         // untouched is caught, above all when the call is refused and 0 is expected.
         uint64_t count = 99;
         f.Read(buffer, 8, count);
         return count;
       },
       "Read 8"},
      {"LockShared", [](rio_file& f) { f.LockShared(3, 4, true); return uint64_t{0}; }, "LockShared 3 4 wait"},
  };
}

std::vector<Op> WriteSideOps() {
  return {
      {"Write",
       [](rio_file& f) {
         uint64_t count = 99;
         f.Write("abcdef", 6, count);
         return count;
       },
       "Write 6"},
      {"Flush", [](rio_file& f) { f.Flush(); return uint64_t{0}; }, "Flush"},
      {"Truncate", [](rio_file& f) { f.Truncate(5); return uint64_t{0}; }, "Truncate 5"},
      {"LockExclusive", [](rio_file& f) { f.LockExclusive(1, 2, false); return uint64_t{0}; },
       "LockExclusive 1 2"},
  };
}

// Operations that both the reading and the writing interface have; the single-sided tests append
// them to their own list.
std::vector<Op> CommonOps() {
  return {
      {"Rewind", [](rio_file& f) { f.Rewind(); return uint64_t{0}; }, "Rewind"},
      {"Size", [](rio_file& f) { return f.Size(); }, "Size"},
      {"Seek", [](rio_file& f) { return f.Seek(12); }, "Seek 12"},
      {"SeekRel", [](rio_file& f) { return f.SeekRel(-2); }, "SeekRel -2"},
      {"SeekEnd", [](rio_file& f) { return f.SeekEnd(-1); }, "SeekEnd -1"},
      {"Unlock", [](rio_file& f) { f.Unlock(7, 8); return uint64_t{0}; }, "Unlock 7 8"},
      {"IOCTL",
       [](rio_file& f) {
         ioctl_request r{IoctlCode("TEST")};
         f.IOCTL(r);
         return uint64_t{0};
       },
       "IOCTL"},
  };
}

std::vector<Op> AllOps() {
  std::vector<Op> ops = ReadSideOps();
  for (auto& op : WriteSideOps()) ops.push_back(op);
  for (auto& op : CommonOps()) ops.push_back(op);
  return ops;
}

// The fake looks up injected failures by operation name, not by the recorded text: "Read" fails,
// while the call is logged as "Read 8".
std::string FailKey(const Op& op) { return op.name; }

// A fresh inner file with some contents and a position.
std::unique_ptr<FullFile> NewInner() {
  // Size 20 and position 10 must stay equal to the reference file in CheckForwarding, or Size and
  // the seeks would compare different start states.
  auto inner = std::make_unique<FullFile>();
  inner->size = 20;
  inner->position = 10;
  return inner;
}

class RioOverUnique : public rio_file_delegate_base<std::unique_ptr<rio_file>> {
 public:
  using rio_file_delegate_base::rio_file_delegate_base;
};
class RioOverShared : public rio_file_delegate_base<std::shared_ptr<rio_file>> {
 public:
  using rio_file_delegate_base::rio_file_delegate_base;
};

// One delegate under test: how to run an operation on it, its inner file,
// and what keeps both alive.
struct Built {
  // The closure holds its own reference to the delegate, so it can be run for as long as the Built
  // exists.
  std::function<uint64_t(const Op&)> run;
  // Not owning. It stays valid through keep, which holds either the delegate owning or sharing the
  // file, or the file itself.
  FullFile* inner;
  file_object* delegate;
  std::shared_ptr<void> keep;
};

// Every operation is forwarded unchanged, and the inner error moves to the
// delegate after the call. make builds a fresh delegate for each check.
template <class Make>
void CheckForwarding(const std::vector<Op>& ops, Make make) {
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    // Forwarded with the same arguments; the inner result comes back.
    {
      // Both checks build anew because errors stick and the call log grows.
      Built b = make();
      FullFile reference;
      reference.size = 20;
      reference.position = 10;
      const uint64_t expected = op.call(reference);
      EXPECT_EQ(b.run(op), expected);
      // Comparing the whole log also proves that the operation made exactly one inner call, with
      // no extra seek or size query.
      EXPECT_EQ(b.inner->calls, Calls{op.inner_call});
      EXPECT_FALSE(b.delegate->HasError());
    }
    // The inner failure moves to the delegate; the inner file stays usable.
    {
      Built b = make();
      b.inner->fail[FailKey(op)] = file_error::kLock;
      b.run(op);
      EXPECT_EQ(b.delegate->PeekError().Code(), file_error::kLock);
      EXPECT_FALSE(b.inner->HasError());
      // Sticky from now on: the inner file is not called again.
      b.inner->calls.clear();
      // The inner failure is still set, but the pending error in the delegate stops the call
      // first. For Read this means count goes from 99 to 0.
      EXPECT_EQ(b.run(op), 0u);
      EXPECT_TRUE(b.inner->calls.empty());
      // The first error survives the refused second call and is handed out unchanged.
      EXPECT_EQ(b.delegate->TakeError().Code(), file_error::kLock);
    }
  }
}

TEST(RioDelegate, ForwardsEveryOperationAndTakesTheInnerError) {
  CheckForwarding(AllOps(), [] {
    auto inner = NewInner();
    // Taken before the move, since inner is null afterwards and the delegate then holds the only
    // owner.
    FullFile* raw = inner.get();
    auto d = std::make_shared<RioOverUnique>(std::move(inner));
    return Built{[d](const Op& op) { return op.call(*d); }, raw, d.get(), d};
  });
  CheckForwarding(AllOps(), [] {
    // Converting the unique_ptr gives a shared count; the delegate's shared_ptr to rio_file joins
    // it.
    std::shared_ptr<FullFile> inner = NewInner();
    auto d = std::make_shared<RioOverShared>(inner);
    return Built{[d](const Op& op) { return op.call(*d); }, inner.get(), d.get(), d};
  });
}

TEST(RioDelegate, FileManagementTemplatesForwardTheSame) {
  using Owning = FileManagement::RioFileDelegateTemplate<FileManagement::Traits::Reference<rio_file, 0>>;
  using Sharing = FileManagement::RioFileDelegateTemplate<FileManagement::Traits::Reference<rio_file, 1>>;
  CheckForwarding(AllOps(), [] {
    auto inner = NewInner();
    FullFile* raw = inner.get();
    auto d = std::make_shared<Owning>(std::move(inner));
    EXPECT_EQ(d->GetInner(), raw);
    return Built{[d](const Op& op) { return op.call(*d); }, raw, d.get(), d};
  });
  CheckForwarding(AllOps(), [] {
    std::shared_ptr<FullFile> inner = NewInner();
    auto d = std::make_shared<Sharing>(inner);
    EXPECT_EQ(d->GetInner(), inner.get());
    return Built{[d](const Op& op) { return op.call(*d); }, inner.get(), d.get(), d};
  });
}

// The single-sided delegates run each operation by name on their own side.
TEST(ReadDelegate, ForwardsTheReadingSide) {
  std::vector<Op> ops = ReadSideOps();
  for (auto& op : CommonOps()) ops.push_back(op);
  // Op::call needs a rio_file, which a read-only delegate is not, so the calls are repeated here
  // by name with the same arguments as in the lists.
  auto as_rio_call = [](std::shared_ptr<ri_file> d) {
    return [d](const Op& op) {
      const std::string name = op.name;
      if (name == "Read") {
        char buffer[8];
        uint64_t count = 99;
        d->Read(buffer, 8, count);
        return count;
      }
      // The comma expression gives void calls a uint64_t result; the lambda's return type is
      // deduced, so its returns must agree.
      if (name == "LockShared") return (d->LockShared(3, 4, true), uint64_t{0});
      if (name == "Rewind") return (d->Rewind(), uint64_t{0});
      if (name == "Size") return d->Size();
      if (name == "Seek") return d->Seek(12);
      if (name == "SeekRel") return d->SeekRel(-2);
      if (name == "SeekEnd") return d->SeekEnd(-1);
      if (name == "Unlock") return (d->Unlock(7, 8), uint64_t{0});
      // Reached by any name not matched above. A new operation in the lists needs its own branch,
      // or it would run as IOCTL and fail on the recorded call.
      ioctl_request r{IoctlCode("TEST")};
      d->IOCTL(r);
      return uint64_t{0};
    };
  };
  CheckForwarding(ops, [&] {
    auto inner = NewInner();
    FullFile* raw = inner.get();
    auto d = std::make_shared<ri_file_delegate_holder<std::unique_ptr<ri_file>>>(std::move(inner));
    return Built{as_rio_call(d), raw, d.get(), d};
  });
  CheckForwarding(ops, [&] {
    std::shared_ptr<FullFile> inner = NewInner();
    auto d = std::make_shared<FileManagement::RIFileDelegate<FileManagement::Traits::Reference<ri_file, 1>>>(inner);
    return Built{as_rio_call(d), inner.get(), d.get(), d};
  });
  CheckForwarding(ops, [&] {
    auto inner = std::shared_ptr<FullFile>(NewInner());
    auto d = std::shared_ptr<ri_file>(new ri_file_delegate_base(inner.get()));
    // This delegate gets a raw pointer, so keep holds the inner file, while the delegate is held
    // by the closure in run.
    return Built{as_rio_call(d), inner.get(), d.get(), std::shared_ptr<void>(inner)};
  });
}

TEST(WriteDelegate, ForwardsTheWritingSide) {
  std::vector<Op> ops = WriteSideOps();
  for (auto& op : CommonOps()) ops.push_back(op);
  // The writing counterpart of the dispatch by name; here too an unmatched name ends in IOCTL.
  auto as_call = [](std::shared_ptr<ro_file> d) {
    return [d](const Op& op) {
      const std::string name = op.name;
      if (name == "Write") {
        uint64_t count = 99;
        d->Write("abcdef", 6, count);
        return count;
      }
      if (name == "Flush") return (d->Flush(), uint64_t{0});
      if (name == "Truncate") return (d->Truncate(5), uint64_t{0});
      if (name == "LockExclusive") return (d->LockExclusive(1, 2, false), uint64_t{0});
      if (name == "Rewind") return (d->Rewind(), uint64_t{0});
      if (name == "Size") return d->Size();
      if (name == "Seek") return d->Seek(12);
      if (name == "SeekRel") return d->SeekRel(-2);
      if (name == "SeekEnd") return d->SeekEnd(-1);
      if (name == "Unlock") return (d->Unlock(7, 8), uint64_t{0});
      ioctl_request r{IoctlCode("TEST")};
      d->IOCTL(r);
      return uint64_t{0};
    };
  };
  CheckForwarding(ops, [&] {
    auto inner = NewInner();
    FullFile* raw = inner.get();
    auto d = std::make_shared<ro_file_delegate_holder<std::unique_ptr<ro_file>>>(std::move(inner));
    return Built{as_call(d), raw, d.get(), d};
  });
  CheckForwarding(ops, [&] {
    std::shared_ptr<FullFile> inner = NewInner();
    auto d = std::make_shared<ro_file_delegate_holder<std::shared_ptr<ro_file>>>(inner);
    return Built{as_call(d), inner.get(), d.get(), d};
  });
}

TEST(Delegate, BuiltOverAFailedFileStartsFailedAndCleansTheInnerFile) {
  auto inner = NewInner();
  // Injected before the delegate exists, so the error can only have moved during construction.
  inner->Inject(file_error::kOpen);
  FullFile* raw = inner.get();
  RioOverUnique d(std::move(inner));
  EXPECT_EQ(d.PeekError().Code(), file_error::kOpen);
  EXPECT_FALSE(raw->HasError());
  char buffer[4];
  uint64_t count = 5;
  d.Read(buffer, 4, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(d.Seek(3), 0u);
  // Still the position set by NewInner; Seek(3) would have changed it had it been forwarded.
  EXPECT_EQ(raw->position, 10u);  // the inner file did not move
  EXPECT_TRUE(raw->calls.empty());
}

TEST(Delegate, RequestNoFileHandlesEndsAsNotSupportedInTheDelegate) {
  auto inner = NewInner();
  FullFile* raw = inner.get();
  RioOverUnique d(std::move(inner));
  ioctl_request r{IoctlCode("NONE")};
  d.IOCTL(r);
  // Shows that the request was passed on, so the error below is the outcome of the call and not a
  // refusal beforehand.
  EXPECT_EQ(raw->last_request, IoctlCode("NONE"));
  EXPECT_EQ(d.PeekError().Code(), file_error::kNotSupported);
  EXPECT_FALSE(raw->HasError());
}

TEST(Delegate, WithoutAnInnerFileEveryOperationIsNotSupported) {
  for (const Op& op : AllOps()) {
    SCOPED_TRACE(op.name);
    // Built inside the loop because the error of one operation would block the next. A null inner
    // file is no error by itself; it becomes one at the first operation.
    RioOverUnique d(nullptr);
    EXPECT_FALSE(d.HasError());
    EXPECT_EQ(op.call(d), 0u);
    EXPECT_EQ(d.TakeError().Code(), file_error::kNotSupported);
  }
  ri_file_delegate_base reader(nullptr);
  char buffer[4];
  uint64_t count = 9;
  reader.Read(buffer, 4, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(reader.TakeError().Code(), file_error::kNotSupported);
  ro_file_delegate_holder<std::shared_ptr<ro_file>> writer(nullptr);
  writer.Write("a", 1, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(writer.TakeError().Code(), file_error::kNotSupported);
}

TEST(Delegate, HoldersOwnOrShareTheInnerFile) {
  // Declared before the shared file below, which reports its destruction here and lives until the
  // test ends.
  bool destroyed = false;
  {
    // The file is deleted through a ro_file pointer, so the flag also depends on that interface
    // having a virtual destructor.
    ro_file_delegate_holder<std::unique_ptr<ro_file>> holder(std::make_unique<FullFile>(&destroyed));
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);

  destroyed = false;
  auto shared = std::make_shared<FullFile>(&destroyed);
  {
    ri_file_delegate_holder<std::shared_ptr<ri_file>> holder(shared);
    // One reference is the local one, the other the holder's; it drops back to 1 after the block.
    EXPECT_EQ(shared.use_count(), 2);
  }
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(shared.use_count(), 1);

  destroyed = false;
  {
    FileManagement::RIFileDelegate<FileManagement::Traits::Reference<ri_file, 0>> owner(
        std::make_unique<FullFile>(&destroyed));
  }
  EXPECT_TRUE(destroyed);
  static_assert(!std::is_copy_constructible_v<ri_file_delegate_holder<std::unique_ptr<ri_file>>>);
  // A shared_ptr could be copied, yet the delegate refuses it, so two delegates on one file have
  // to be built separately.
  static_assert(!std::is_copy_constructible_v<rio_file_delegate_base<std::shared_ptr<rio_file>>>);
}

// A wrapper replaces one operation and keeps the forwarding of the others.
class SkipFlush : public ro_file_delegate_holder<std::shared_ptr<ro_file>> {
 public:
  using ro_file_delegate_holder::ro_file_delegate_holder;
  void Flush() override {}
};

TEST(Delegate, WrapperOverridesSingleOperations) {
  auto inner = std::make_shared<FullFile>();
  SkipFlush wrapper(inner);
  wrapper.Write("0123456789", 10);
  wrapper.Flush();
  // Checked before SeekRel, which would add an entry of its own. The missing "Flush" shows that
  // the override replaced the forwarding.
  EXPECT_EQ(inner->calls, Calls{"Write 10"});
  EXPECT_EQ(wrapper.SeekRel(0), 10u);
  EXPECT_FALSE(wrapper.HasError());
}

TEST(Delegate, HandlesOverOneSharedMemoryFileShareItsContentsAndPosition) {
  std::shared_ptr<rio_file> file(Common::NewMemoryFile());
  RioOverShared a(file);
  RioOverShared b(file);
  a.Write("hello", 5);
  // A relative seek by 0 reads the position: the 5 bytes written through a moved b as well.
  EXPECT_EQ(b.SeekRel(0), 5u);
  b.Rewind();
  char buffer[8] = {};
  uint64_t count = 0;
  // Asks for 8 bytes and gets 5. The form with a count accepts a short read, unlike the exact form
  // below.
  a.Read(buffer, sizeof buffer, count);
  EXPECT_EQ(std::string(buffer, count), "hello");
  // An exact read past the end fails the handle, not the shared file.
  a.Read(buffer, 1);
  EXPECT_EQ(a.PeekError().Code(), file_error::kEndOfFile);
  EXPECT_FALSE(b.HasError());
  EXPECT_EQ(b.Size(), 5u);
}

TEST(FileObjectState, ThrowsThePendingErrorAndPassesAClean) {
  FullFile f;
  FileManagement::FileObjectState state(&f);
  EXPECT_NO_THROW(state.Check());

  f.Inject(file_error::kSeek);
  try {
    state.Check();
    // Reached only when Check returns normally; without it a missing exception would pass
    // unnoticed.
    FAIL() << "no throw";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), file_error::kSeek);
  }
  EXPECT_FALSE(f.HasError());  // taken
  // Check took the error when it threw, so a second call finds nothing pending.
  EXPECT_NO_THROW(state.Check());

  // A null file is accepted at construction and reported by Check as an open error with a fixed
  // text.
  FileManagement::FileObjectState missing(nullptr);
  try {
    missing.Check();
    FAIL() << "no throw";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), file_error::kOpen);
    EXPECT_EQ(e.Message(), u"Error occurred while opening the file.");
  }
}

}  // namespace
}  // namespace file_test
