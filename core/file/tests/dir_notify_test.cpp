/*
 * Exercises folder change notifications on a real temporary folder that is reached through the
 * Windows-style directory objects. A typical test registers a Recorder with a folder, changes the
 * folder with plain Linux file calls and waits on the Recorder until a worker thread has
 * delivered. Registrations share the workers counted by dir_notification, so the folder objects
 * must go before the count can fall to zero, and teardown checks that before it deletes the tree.
 */
#include "core/file/windows/dir_notify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/file/windows/win32_dir.h"
#include "core/file/windows/windows_dir.h"

namespace {

using namespace std::chrono_literals;

// Widens byte by byte, so it suits ASCII paths only: "/tmp/a" becomes "C:\tmp\a".
std::u16string WinPath(const std::string& linux_path) {
  std::u16string out = u"C:";
  for (char c : linux_path) out.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return out;
}

// Counts deliveries and keeps the path of the last folder it was told of.
class Recorder : public notification_callback {
 public:
  void Notify(i_dir* directory) override {
    // Deliveries come from a worker thread while the test thread reads the same fields.
    std::lock_guard lock(mutex_);
    ++count_;
    // GetPath may answer null, which a string cannot be assigned from.
    path_ = directory->GetPath() ? directory->GetPath() : u"";
    // The re-arm is made before mutex_ is released, so a test that sees the new count knows the
    // re-arm was already requested.
    if (rearm_) directory->RearmNotification();
    changed_.notify_all();
  }
  // Waits until count deliveries were made; false after the time-out.
  bool WaitFor(int count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping, so a delivery made earlier is not missed. It
    // accepts more than count, since one file change may be told in several deliveries.
    return changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }
  int Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::u16string Path() {
    std::lock_guard lock(mutex_);
    return path_;
  }
  // The test sets this without holding mutex_, hence the atomic.
  std::atomic<bool> rearm_{false};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  std::u16string path_;
};

// A delivery still running when the last registration stops ends its
// worker right after it.
bool NoWorkersLeft() {
  // 5000 sleeps of 1 ms give a worker at least five seconds to end.
  for (int i = 0; i < 5000; ++i) {
    if (dir_notification::WorkerCount() == 0) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Holds the creator's reference of a callback.
struct CallbackRef {
  explicit CallbackRef(Recorder* r) : recorder(r) {}
  // Some tests get here with the callback still registered, because the fixture drops the folder
  // later, in TearDown.
  ~CallbackRef() { recorder->Release(); }
  Recorder* operator->() { return recorder; }
  Recorder* recorder;
};

class Notification : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it must be writable.
    char pattern[] = "/tmp/h11_dirnotify_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::unique_ptr<rio_dir> local(OpenLocalRootDir());
    dir_.reset(dynamic_cast<win32_dir*>(local->OpenDir(WinPath(root_).c_str())));
    ASSERT_NE(dir_, nullptr);
  }
  void TearDown() override {
    // The folder's registration keeps a worker alive, so it has to go before the workers are
    // counted.
    dir_.reset();
    EXPECT_TRUE(NoWorkersLeft());
    std::system(("rm -rf '" + root_ + "'").c_str());
  }
  void Touch(const std::string& name) { std::ofstream(root_ + "/" + name) << "x"; }

  std::string root_;
  std::unique_ptr<win32_dir> dir_;
};

TEST_F(Notification, DeliversOnceUntilRearmed) {
  CallbackRef recorder(new Recorder);
  dir_->EnableNotification(recorder.recorder);
  ASSERT_FALSE(dir_->HasError());
  // Numbers start at 1; 0 stands for no registration, as the end of this test shows.
  EXPECT_EQ(dir_->GetNotificationNumber(), 1u);
  EXPECT_EQ(dir_notification::WorkerCount(), 1u);

  Touch("a");
  ASSERT_TRUE(recorder->WaitFor(1));
  EXPECT_EQ(recorder->Path(), WinPath(root_) + u"\\");
  // Without a re-arm later changes are not told.
  Touch("b");
  // Absence can only be shown for a limited time, here 200 ms.
  EXPECT_FALSE(recorder->WaitFor(2, 200ms));
  // The change made before the re-arm is told after it.
  dir_->RearmNotification();
  ASSERT_TRUE(recorder->WaitFor(2));

  // A null callback withdraws the registration.
  dir_->EnableNotification(nullptr);
  EXPECT_FALSE(dir_->HasError());
  EXPECT_EQ(dir_->GetNotificationNumber(), 0u);
  EXPECT_TRUE(NoWorkersLeft());
}

TEST_F(Notification, ACallbackMayRearmAndAnotherCallbackTakesOver) {
  CallbackRef first(new Recorder);
  first->rearm_ = true;
  dir_->EnableNotification(first.recorder);
  const uint32_t number = dir_->GetNotificationNumber();
  Touch("a");
  ASSERT_TRUE(first->WaitFor(1));
  Touch("b");
  ASSERT_TRUE(first->WaitFor(2));

  CallbackRef second(new Recorder);
  dir_->EnableNotification(second.recorder);
  // The second callback takes over the existing registration instead of getting a new number.
  EXPECT_EQ(dir_->GetNotificationNumber(), number);
  dir_->RearmNotification();
  Touch("c");
  ASSERT_TRUE(second->WaitFor(1));
  // The first callback may have been told more than twice by now, so the check is relative to its
  // current count.
  const int before = first->Count();
  EXPECT_FALSE(first->WaitFor(before + 1, 100ms));
}

TEST_F(Notification, TheComputerCannotRegister) {
  std::unique_ptr<rio_dir> computer(NewWinntDirEmptyPath());
  CallbackRef recorder(new Recorder);
  computer->EnableNotification(recorder.recorder);
  EXPECT_EQ(computer->PeekError().Code(), file_error::kOpen);
  // Opening an absent folder still yields an object; the failure shows when it registers.
  std::unique_ptr<rio_dir> missing(dir_->OpenDir(u"missing"));
  missing->EnableNotification(recorder.recorder);
  EXPECT_TRUE(missing->HasError());
}

TEST_F(Notification, TheSixtyFourthRegistrationOpensASecondBlock) {
  CallbackRef recorder(new Recorder);
  std::vector<std::unique_ptr<rio_dir>> folders;
  for (int i = 0; i < 64; ++i) {
    // Two letters make 64 distinct names: 0 gives "dAa", and 63 gives 63 / 26 = 2 and 63 % 26 =
    // 11, so "dCl".
    const std::u16string name = u"d" + std::u16string(1, static_cast<char16_t>(u'A' + i / 26)) +
                                std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
    dir_->CreateDir(name.c_str(), nullptr);
    folders.emplace_back(dir_->OpenDir(name.c_str()));
    folders.back()->EnableNotification(recorder.recorder);
    ASSERT_FALSE(folders.back()->HasError()) << i;
  }
  // Numbers are one above the index, because dir_ itself is not registered here.
  EXPECT_EQ(dynamic_cast<win32_dir*>(folders[62].get())->GetNotificationNumber(), 63u);
  EXPECT_EQ(dynamic_cast<win32_dir*>(folders[63].get())->GetNotificationNumber(), 64u);
  EXPECT_EQ(dir_notification::WorkerCount(), 2u);
  // "dCl" is folders[63], the registration that brought in the second worker.
  std::ofstream(root_ + "/dCl/x") << "x";
  ASSERT_TRUE(recorder->WaitFor(1));
  EXPECT_EQ(recorder->Path(), WinPath(root_) + u"\\dCl\\");
  // Stopping the last registration ends every worker.
  folders.clear();
  EXPECT_TRUE(NoWorkersLeft());
}

// The owner goes away while changes keep arriving: the worker never touches
// the owner's object.
TEST_F(Notification, OwnerAndWorkerNeverRaceOnTheRegistration) {
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    // Eight names are reused, so the folder stays small however long the loop runs.
    for (int i = 0; !stop; ++i) Touch("f" + std::to_string(i % 8));
  });
  for (int round = 0; round < 40; ++round) {
    CallbackRef recorder(new Recorder);
    recorder->rearm_ = true;
    std::unique_ptr<rio_dir> owner(dir_->OpenDir(u"."));
    owner->EnableNotification(recorder.recorder);
    ASSERT_FALSE(owner->HasError());
    // Odd rounds wait for a delivery before the owner goes; even rounds drop it at once, perhaps
    // before the first one.
    if (round % 2) recorder->WaitFor(1, 2s);
    owner.reset();
  }
  stop = true;
  churn.join();
  EXPECT_TRUE(NoWorkersLeft());
}

// Neither 0 nor 5000 names a registration here, so Update answers 0, and neither call may start a
// worker.
TEST(NotificationRegistry, CallsWithoutAllPartsCloseTheHandle) {
  EXPECT_EQ(dir_notification::Update(0, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(dir_notification::Update(5000, nullptr, nullptr, nullptr), 0u);
  dir_notification::Rearm(5000);
  EXPECT_EQ(dir_notification::WorkerCount(), 0u);
}

}  // namespace
