// What survives a restart of the service.
#include <gtest/gtest.h>

#include "fixture.h"

namespace svc_test {
namespace {

using namespace storage_service;
namespace st = storage_service::status;

// Stores two files and a lock, restarts the service over the same data folder and looks at what is
// left. The files must come back with their content, size and change time, while the lock must be
// gone.
class PersistenceTest : public ServiceTest {};

TEST_F(PersistenceTest, FilesSurviveARestartLocksDoNot) {
  const std::string data = Pattern(200000);
  uint64_t lock = 0;
  FileInfo before;
  {
    auto s = Connect();
    ASSERT_EQ(s->Upload(true, "a.bxa", "box", 0, data).closing, 0u);
    ASSERT_EQ(s->Upload(true, "x", ".pftmp", 0, "tmp").closing, 0u);
    ASSERT_EQ(s->Lock("a.bxa", "box", 0, kLockNormal, &lock), 0u);
    // Read after the last change to the file, so the values can be compared with those after the
    // restart.
    ASSERT_EQ(s->GetFileInfo("a.bxa", "box", &before), 0u);
  }
  Restart();

  auto s = Connect();
  std::string got;
  ASSERT_EQ(s->Download("a.bxa", "box", 0, data.size(), &got), 0u);
  EXPECT_EQ(got, data);
  FileInfo after;
  ASSERT_EQ(s->GetFileInfo("a.bxa", "box", &after), 0u);
  // The time has to come from the disk; one set anew at start would differ.
  EXPECT_EQ(after.lastChangeTime, before.lastChangeTime);
  EXPECT_EQ(after.logicalSize, before.logicalSize);
  std::map<std::string, FileInfo> m;
  ASSERT_EQ(s->List("", &m), 0u);
  // Just the two uploads: the restart adds no entry of its own to the listing.
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.count(".pftmp::x"), 1u);
  // Locks live in memory only: the old id is unknown, the file is free.
  EXPECT_EQ(s->Lock("a.bxa", "box", lock, kLockNormal, nullptr), st::kBadLock);
  EXPECT_EQ(s->Delete("a.bxa", "box"), 0u);
}

}  // namespace
}  // namespace svc_test
