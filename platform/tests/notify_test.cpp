#include "platform/win/notify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/win/errors.h"
#include "platform/win/sync.h"

namespace {

// Long enough for inotify to deliver; returns as soon as it does.
constexpr DWORD kDelivery = 10000;

class ChangeNotification : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/h11_notify_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (char c : root_) win_.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
    win_ = u"C:" + win_;
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }
  void Touch(const std::string& name) { std::ofstream(root_ + "/" + name) << "x"; }

  std::string root_;
  std::u16string win_;
};

TEST_F(ChangeNotification, SignalsOnceUntilRearmedAndLosesNothingBetween) {
  HANDLE change = FindFirstChangeNotificationW(win_.c_str(), FALSE, 0x1B);
  ASSERT_NE(change, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WaitForSingleObject(change, 0), WAIT_TIMEOUT);

  Touch("a");
  ASSERT_EQ(WaitForSingleObject(change, kDelivery), WAIT_OBJECT_0);
  // Stays signalled until re-armed.
  EXPECT_EQ(WaitForSingleObject(change, 0), WAIT_OBJECT_0);
  // Re-arming clears it once every event of that change has arrived (one
  // file write is several kernel events, which may come in separate reads).
  int rearms = 0;
  do {
    ASSERT_TRUE(FindNextChangeNotification(change));
  } while (WaitForSingleObject(change, 50) == WAIT_OBJECT_0 && ++rearms < 20);
  EXPECT_EQ(WaitForSingleObject(change, 0), WAIT_TIMEOUT);

  // A change between the satisfied wait and the re-arm is still told.
  Touch("b");
  ASSERT_EQ(WaitForSingleObject(change, kDelivery), WAIT_OBJECT_0);
  Touch("c");
  ASSERT_TRUE(FindNextChangeNotification(change));
  EXPECT_EQ(WaitForSingleObject(change, kDelivery), WAIT_OBJECT_0);
  EXPECT_TRUE(FindCloseChangeNotification(change));
  EXPECT_FALSE(FindNextChangeNotification(change));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ChangeNotification, TwoHandlesOnOneFolderAreIndependent) {
  HANDLE first = FindFirstChangeNotificationW(win_.c_str(), FALSE, 0x1B);
  HANDLE second = FindFirstChangeNotificationW(win_.c_str(), FALSE, FILE_NOTIFY_CHANGE_DIR_NAME);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  FindCloseChangeNotification(first);
  // Closing one leaves the kernel watch of the other in place.
  ASSERT_EQ(::mkdir((root_ + "/d").c_str(), 0755), 0);
  EXPECT_EQ(WaitForSingleObject(second, kDelivery), WAIT_OBJECT_0);
  FindCloseChangeNotification(second);
}

TEST_F(ChangeNotification, Refusals) {
  Touch("file");
  struct Row {
    std::u16string path;
    BOOL subtree;
    DWORD filter;
    DWORD error;
  } rows[] = {
      {win_ + u"\\file", FALSE, 0x1B, ERROR_DIRECTORY},
      {win_ + u"\\missing", FALSE, 0x1B, ERROR_FILE_NOT_FOUND},
      {win_, TRUE, 0x1B, ERROR_NOT_SUPPORTED},
      {win_, FALSE, 0, ERROR_INVALID_PARAMETER},
      {u"\\\\server\\share", FALSE, 0x1B, ERROR_BAD_NETPATH},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(FindFirstChangeNotificationW(row.path.c_str(), row.subtree, row.filter), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), row.error);
  }
}

}  // namespace
