// File spaces over folders: creation rules, the size limiter, the quota
// reserve and free space (through the platform's free-space query), the
// requests they answer, and the device choice of the archive space.
#include "core/backup/file_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/backup/archive.h"
#include "core/backup/tests/volume_writer.h"
#include "core/file/memory_file.h"
#include "core/file/windows/win32_dir.h"
#include "core/file/windows/windows_dir.h"
#include "platform/win/dirs.h"
#include "testing/support/temp_folder.h"

namespace backup_test {
namespace {

using backupmedia::ArchiveOptions;

constexpr uint64_t kMiB = 1024 * 1024;

// The drive's free bytes as the platform reports them.
uint64_t g_free_bytes = 0;
// Takes the place of GetDiskFreeSpaceExW. Any of the three out pointers may be null and is then
// skipped. The available and the overall free figures are the same number, so a test need not care
// which one the code reads, and TRUE means that a failing query is not simulated here.
BOOL ScriptedFreeSpace(LPCWSTR, ULARGE_INTEGER* available, ULARGE_INTEGER* total, ULARGE_INTEGER* free_bytes) {
  if (available) available->QuadPart = g_free_bytes;
  if (total) total->QuadPart = g_free_bytes * 2;
  if (free_bytes) free_bytes->QuadPart = g_free_bytes;
  return TRUE;
}

// googletest builds a new fixture object for each test, so every test has its own temporary folder
// and volume names can repeat between tests without meeting.
class SpaceTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on to build paths
  // from an empty folder name.
  void SetUp() override { ASSERT_FALSE(folder_.Path().empty()); }

  // Opens the temporary folder through the local root and hands ownership to the caller. The root
  // dies on return, so the opened folder has to work without it. The path is widened one byte at a
  // time, which is right for ASCII paths alone.
  std::unique_ptr<rio_dir> Folder() {
    std::unique_ptr<rio_dir> root(OpenLocalRootDir());
    const std::string path = folder_.Path() + "/";
    const std::u16string wide(path.begin(), path.end());
    return std::unique_ptr<rio_dir>(root->OpenDir(wide.c_str()));
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(folder_ / name); }
  uint64_t FileSize(const std::string& name) const { return std::filesystem::file_size(folder_ / name); }

  test_support::TempFolder folder_{"bxs"};
};

TEST_F(SpaceTest, CreateRoundsTheSizeToTheAlignmentBeforeCheckingTheLimit) {
  auto space = backupmedia::CreateFileSpaceWrapperWithReserve(Folder(), backupmedia::kUnlimitedSize);
  ASSERT_TRUE(space);
  ASSERT_FALSE(space->TakeError().Failed());
  const int64_t a = space->BlockSize();
  ASSERT_GE(a, 512);  // unbuffered: the sector size
  // Picked to be no multiple of the block size. With 512-byte blocks this is 1000, which rounds up
  // to 1024.
  const int64_t size = 2 * a - 24;
  // The limit equals the size asked for, yet the call fails because the rounded size is what gets
  // compared: 1024 is over 1000. Checking the limit before rounding would let this through.
  EXPECT_FALSE(space->Create(u"v.bxa", size, size));
  EXPECT_EQ(space->TakeError().Code(), file_error::kCreate);
  EXPECT_FALSE(Exists("v.bxa"));
  // The same request passes once the limit is two whole blocks, 1024 in the example, so the
  // comparison accepts equality.
  auto file = space->Create(u"v.bxa", size, 2 * a);
  ASSERT_TRUE(file) << Common::ErrorToText(space->TakeError());
  EXPECT_TRUE(Exists("v.bxa"));
}

TEST(SizeLimitator, CutsWritesToWhatIsLeftWithoutAnError) {
  std::unique_ptr<o_file> inner(Common::NewMemoryFile());
  backupmedia::SizeLimitator limiter(std::move(inner), 100, true);
  const Bytes data = Pattern(150);
  uint64_t count = 0;
  // 150 bytes are offered with 100 left. The count tells the caller how much was taken, and the
  // lack of an error separates a planned end of volume from a failed write.
  limiter.Write(data.data(), 150, count);
  EXPECT_EQ(count, 100u);
  EXPECT_FALSE(limiter.HasError());
  // With nothing left the limiter still reports success and a count of 0, so a caller has to look
  // at the count and not just at the error.
  limiter.Write(data.data(), 10, count);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(limiter.HasError());
  EXPECT_EQ(limiter.Remaining(), 0);
}

TEST_F(SpaceTest, QuotaReserveRefusesTheFirstVolumeAndLeavesNoFile) {
  // Locals are destroyed in reverse order, so the override outlives the space and file made after
  // it. The figure behind it is a global that keeps its value between tests, which is why each
  // test using it sets its own.
  platform::ApiOverride<decltype(platform::g_dirs.GetDiskFreeSpaceExW)> free_space(platform::g_dirs.GetDiskFreeSpaceExW,
                                                                                   &ScriptedFreeSpace);
  g_free_bytes = 900 * kMiB;
  ArchiveOptions options;
  options.quota_reserve = 1024 * kMiB;
  auto space = backupmedia::CreateRoFileSpaceWrapper(Folder(), options);
  ASSERT_TRUE(space);
  // 900 MiB free is already below the reserve of 1024 MiB, so the volume is refused although it
  // asks for just 4096 bytes. The check below that no file exists guards against creating the
  // volume first and failing afterwards.
  EXPECT_FALSE(space->Create(u"q.bxa", 4096, backupmedia::kUnlimitedSize));
  EXPECT_EQ(space->TakeError().Code(), file_error::kQuota);
  EXPECT_FALSE(Exists("q.bxa"));

  // FREE 0: later volumes get no checker.
  backupmedia::FreeSpaceReserveRequest request;
  request.code = backupmedia::kFreeSpaceReserveCode;
  request.reserve = 0;
  // The request goes to the space, so it changes what the next Create does. The drive still
  // reports 900 MiB, and the same Create that failed above now succeeds.
  space->IOCTL(request);
  EXPECT_FALSE(space->TakeError().Failed());
  auto file = space->Create(u"q.bxa", 4096, backupmedia::kUnlimitedSize);
  ASSERT_TRUE(file);
  // The cast looks at the outermost wrapper. While a reserve is in force that is a
  // FreeSpaceChecker, as the next test shows; with the reserve at 0 the limiter is on the outside.
  EXPECT_TRUE(dynamic_cast<backupmedia::SizeLimitator*>(file.get()));
}

TEST_F(SpaceTest, FreeSpaceCheckerRefusesAWriteThatEatsTheReserve) {
  platform::ApiOverride<decltype(platform::g_dirs.GetDiskFreeSpaceExW)> free_space(platform::g_dirs.GetDiskFreeSpaceExW,
                                                                                   &ScriptedFreeSpace);
  g_free_bytes = 10 * kMiB;
  ArchiveOptions options;
  options.quota_reserve = 8 * kMiB;
  auto space = backupmedia::CreateRoFileSpaceWrapper(Folder(), options);
  ASSERT_TRUE(space);
  auto file = space->Create(u"c.bxa", 4096, backupmedia::kUnlimitedSize);
  ASSERT_TRUE(file) << Common::ErrorToText(space->TakeError());
  // Fatal on purpose: the writes and the request below make sense only if the checker is the
  // object that receives them.
  ASSERT_TRUE(dynamic_cast<backupmedia::FreeSpaceChecker*>(file.get()));
  const Bytes data = Pattern(3 * kMiB);
  uint64_t count = 0;
  // 10 MiB less 1 MiB leaves 9, still above the reserve of 8. The scripted figure does not shrink
  // after a write, so the next check starts from 10 again.
  file->Write(data.data(), kMiB, count);
  EXPECT_EQ(count, kMiB);
  EXPECT_FALSE(file->HasError());
  file->Write(data.data(), 3 * kMiB, count);  // 10 - 3 < 8
  // The refused write is dropped whole. It is not cut down to the 2 MiB that would still fit above
  // the reserve, unlike a write that meets the size limiter.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(file->TakeError().Code(), file_error::kQuota);
  // FREE on the checker lowers its own reserve.
  backupmedia::FreeSpaceReserveRequest request;
  request.code = backupmedia::kFreeSpaceReserveCode;
  request.reserve = 0;
  // Sent to the open file this time and not to the space, so a volume already being written can go
  // on. The 3 MiB write that was refused now passes, since 7 MiB is not below 0.
  file->IOCTL(request);
  file->Write(data.data(), 3 * kMiB, count);
  EXPECT_EQ(count, 3 * kMiB);
  // The volume did not stop at a size limit, so closing it reports that it did not end as planned.
  EXPECT_FALSE(space->CloseFile(std::move(file)));
}

TEST_F(SpaceTest, ReserveSpaceCountsTheDrivesFreeBytesLessHalfAMegabyte) {
  platform::ApiOverride<decltype(platform::g_dirs.GetDiskFreeSpaceExW)> free_space(platform::g_dirs.GetDiskFreeSpaceExW,
                                                                                   &ScriptedFreeSpace);
  auto space = backupmedia::CreateFileSpaceWrapperWithReserve(Folder(), 0x7ffff800);
  ASSERT_TRUE(space);
  const int64_t a = space->BlockSize();
  g_free_bytes = 100 * kMiB + 1000;
  // In numbers: 104858600 free bytes less 524288 gives 104334312.
  EXPECT_EQ(space->FreeSpace(u"x", 0, 0), static_cast<int64_t>(100 * kMiB + 1000 - 0x80000));
  EXPECT_EQ(space->MaxFileSize(u"x", false), backupmedia::kUnlimitedSize);
  // The second argument makes the answer depend on the free space, rounded down to whole blocks.
  // With 512-byte blocks 104334312 becomes 104333824. With false, as above, the answer stays
  // unlimited.
  EXPECT_EQ(space->MaxFileSize(u"x", true), static_cast<int64_t>((100 * kMiB + 1000 - 0x80000) / a * a));
  // One byte short of the half megabyte held back. The subtraction would give -1, so the test
  // expects 0 together with a disk full error, not a negative size.
  g_free_bytes = 0x80000 - 1;
  EXPECT_EQ(space->FreeSpace(u"x", 0, 0), 0);
  EXPECT_EQ(space->TakeError().Code(), file_error::kDiskFull);
  EXPECT_EQ(space->MaxFileSize(u"x", true), 0);
  // Create meets the same shortage and has to fail before a file appears in the folder.
  EXPECT_FALSE(space->Create(u"x", 4096, backupmedia::kUnlimitedSize));
  EXPECT_EQ(space->TakeError().Code(), file_error::kDiskFull);
  EXPECT_FALSE(Exists("x"));
}

TEST_F(SpaceTest, VolumeSizeLimitEndsAVolumeAsPlanned) {
  ArchiveOptions options;
  options.volume_size_limit = 1000;
  auto space = backupmedia::CreateRoFileSpaceWrapper(Folder(), options);
  auto file = space->Create(u"s.bxa", 100, backupmedia::kUnlimitedSize);
  ASSERT_TRUE(file);
  const Bytes data = Pattern(1500);
  uint64_t count = 0;
  // 1500 bytes are offered against a limit of 1000, so the volume takes the first 1000 and is
  // exactly full.
  file->Write(data.data(), data.size(), count);
  EXPECT_EQ(count, 1000u);
  // True means the volume reached its limit and a further one may follow. CloseFile takes the file
  // over, and the size on disk is read after that.
  EXPECT_TRUE(space->CloseFile(std::move(file)));
  EXPECT_EQ(FileSize("s.bxa"), 1000u);

  // SPLT changes the limit for the next volume; one that ends short of it
  // did not end as planned.
  backupmedia::SplitRequest split;
  split.code = backupmedia::kSplitCode;
  split.volume_size_limit = 2000;
  space->IOCTL(split);
  EXPECT_FALSE(space->TakeError().Failed());
  file = space->Create(u"t.bxa", 100, backupmedia::kUnlimitedSize);
  ASSERT_TRUE(file);
  file->Write(data.data(), data.size(), count);
  EXPECT_EQ(count, 1500u);
  // 1500 of 2000 bytes were written, so the new limit was applied but not reached. A null file
  // gives false as well.
  EXPECT_FALSE(space->CloseFile(std::move(file)));
  EXPECT_FALSE(space->CloseFile(nullptr));
}

TEST_F(SpaceTest, SeekAndTruncateOnlyTheLastCreatedVolume) {
  auto space = backupmedia::CreateRoFileSpaceWrapper(Folder(), ArchiveOptions{});
  auto first = space->Create(u"a", 0, backupmedia::kUnlimitedSize);
  auto second = space->Create(u"b", 0, backupmedia::kUnlimitedSize);
  ASSERT_TRUE(first && second);
  // The first volume is still open and valid; it is refused because a later Create has made the
  // second one the current volume.
  space->SeekFile(first.get(), 10);
  EXPECT_EQ(space->TakeError().Code(), file_error::kNotSupported);
  space->TruncateFile(first.get(), 10);
  EXPECT_EQ(space->TakeError().Code(), file_error::kNotSupported);
  space->SeekFile(second.get(), 8192);
  EXPECT_FALSE(space->TakeError().Failed());
  // The qualified name picks the two-argument Write of the base class. The single byte lands at
  // offset 8192, so the file holds 8193 bytes before the next call.
  second->o_file::Write("x", 1);
  // Truncating to a size past the end makes the file longer, here from 8193 to 20000 bytes.
  space->TruncateFile(second.get(), 20000);
  EXPECT_FALSE(space->TakeError().Failed());
  // Both files are closed before the size is read, so the figure is the final one on disk.
  second.reset();
  first.reset();
  EXPECT_EQ(FileSize("b"), 20000u);
}

TEST_F(SpaceTest, OtherRequestsGoToTheCurrentFolder) {
  auto space = backupmedia::CreateRoFileSpaceWrapper(Folder(), ArchiveOptions{});
  win32_path_request request{};
  request.code = IoctlCode("GSYP");
  space->IOCTL(request);
  ASSERT_FALSE(space->TakeError().Failed());
  ASSERT_TRUE(request.path);
  // The folder answers with its own path, which has to agree with the path the space reports for
  // itself.
  EXPECT_EQ(std::u16string(request.path), space->GetPath());
  // A code that neither the space nor the folder knows must come back as an error and not be
  // silently accepted.
  ioctl_request unknown{IoctlCode("ZZZZ")};
  space->IOCTL(unknown);
  EXPECT_EQ(space->TakeError().Code(), file_error::kNotSupported);
}

// ---------------------------------------------------------------------------
// The archive space's choice of device

TEST_F(SpaceTest, AMissingFolderNamesThePathItWasGiven) {
  std::unique_ptr<rio_dir> root(OpenLocalRootDir());
  auto space = backupmedia::MakeUniFileSpace(std::unique_ptr<rio_dir>(root->OpenDir(u"")), ArchiveOptions{});
  const std::string missing = folder_.Path() + "/no/such/arc.bxa";
  const std::u16string wide(missing.begin(), missing.end());
  const char16_t* path = wide.c_str();
  // The call takes the pointer by reference and may move it along the text, so the expected name
  // is compared with the wide string and not with this pointer.
  space->OpenDirOfFile(path);
  const Common::Error error = space->TakeError();
  ASSERT_EQ(error.Code(), file_error::kNotFound);
  const char16_t* filename = error.Head()->type->GetWideString(error.Head(), "Filename");
  ASSERT_TRUE(filename);
  // The first missing folder is "no", but the error names the full path that was passed in. The
  // lower-level cause stays reachable through GetReason.
  EXPECT_EQ(std::u16string(filename), wide);
  EXPECT_STREQ(error.Head()->type->GetNames(error.Head()), "Filename,$module");
  EXPECT_TRUE(error.GetReason().Failed());
}

std::unique_ptr<backupmedia::ExtendedFileSpace> g_made_recorder;
uint32_t g_recorder_calls = 0;
// The hook is a plain function pointer and cannot carry state, so the space to hand out and the
// call count live in globals. The space is moved out, so a second call would return null unless a
// new one is put in place.
std::unique_ptr<backupmedia::ExtendedFileSpace> FakeRecorder(rio_dir&, const ArchiveOptions&, Common::Error&) {
  ++g_recorder_calls;
  return std::move(g_made_recorder);
}

uint32_t g_tape_calls = 0;
// Checks that first_volume_on_current_medium from the options arrives as same_medium, then answers
// with a memory file. The error is reset because the caller passes in one that may still hold an
// earlier failure.
std::unique_ptr<rio_file> FakeTape(rio_dir&, std::unique_ptr<file_object>, uint8_t same_medium, Common::Error& error) {
  ++g_tape_calls;
  EXPECT_EQ(same_medium, 1);
  error = Common::Error();
  return std::unique_ptr<rio_file>(Common::NewMemoryFile());
}

TEST(UniFileSpace, DeviceFoldersGoThroughTheRemovableMediaHooks) {
  const char16_t* path = u"arc.bxa";
  for (uint32_t type : {entry_type::kCdRomDrive, entry_type::kRecorderDevice}) {
    auto space = backupmedia::MakeUniFileSpace(std::make_unique<MemoryDir>(MemoryNode::Root(type)), ArchiveOptions{});
    // A fresh pointer for each pass, since OpenDirOfFile may advance the one it is given.
    const char16_t* name = path;
    space->OpenDirOfFile(name);
    // With no hook installed, the device types are recognised but cannot be served.
    EXPECT_EQ(space->TakeError().Code(), file_error::kNotSupported) << type;
  }
  auto tape = backupmedia::MakeUniFileSpace(std::make_unique<MemoryDir>(MemoryNode::Root(entry_type::kTapeDevice)),
                                            ArchiveOptions{});
  const char16_t* name = path;
  tape->OpenDirOfFile(name);
  EXPECT_EQ(tape->TakeError().Code(), file_error::kNotSupported);

  // An installed recorder factory supplies the space.
  auto inner_root = MemoryNode::Root();
  g_made_recorder = backupmedia::CreateRoFileSpaceWrapper(std::make_unique<MemoryDir>(inner_root), ArchiveOptions{});
  // The hooks are process-wide, so each one is set back to null after use; otherwise later tests
  // would still reach these fakes.
  backupmedia::removable_media::SetRecorderSpaceFactory(&FakeRecorder);
  auto recorder = backupmedia::MakeUniFileSpace(
      std::make_unique<MemoryDir>(MemoryNode::Root(entry_type::kRecorderDevice)), ArchiveOptions{});
  name = path;
  recorder->OpenDirOfFile(name);
  EXPECT_FALSE(recorder->TakeError().Failed());
  EXPECT_EQ(g_recorder_calls, 1u);
  // Both memory roots carry the path M:\, so it is the call count above that proves the factory
  // was used.
  EXPECT_EQ(recorder->GetPath(), u"M:\\");
  backupmedia::removable_media::SetRecorderSpaceFactory(nullptr);

  // Tape locations: CreateArchive answers the tape hook's writer.
  MemoryDir tape_location(MemoryNode::Root(entry_type::kTapeDevice));
  Common::Error error;
  ArchiveOptions options;
  options.first_volume_on_current_medium = 1;
  EXPECT_FALSE(backupmedia::CreateArchive(&tape_location, u"arc.bxa", nullptr, options, error));
  EXPECT_EQ(error.Code(), file_error::kNotSupported);
  backupmedia::removable_media::SetTapeWriterFactory(&FakeTape);
  EXPECT_TRUE(backupmedia::CreateArchive(&tape_location, u"arc.bxa", nullptr, options, error));
  EXPECT_EQ(g_tape_calls, 1u);
  backupmedia::removable_media::SetTapeWriterFactory(nullptr);
  // A null location is refused with its own code, separate from the not supported answer of a
  // device without a hook.
  EXPECT_FALSE(backupmedia::CreateArchive(nullptr, u"arc.bxa", nullptr, options, error));
  EXPECT_EQ(error.Code(), file_error::kOpen);
}

TEST(UniFileSpace, CredentialsGoToTheLocation) {
  auto root = MemoryNode::Root();
  auto space = backupmedia::MakeUniFileSpace(std::make_unique<MemoryDir>(root), ArchiveOptions{});
  const char16_t* name = u"arc.bxa";
  // The name has no folder part, so this selects the root itself as the location. The credentials
  // sent below end up in that root's log.
  space->OpenDirOfFile(name);
  ASSERT_FALSE(space->TakeError().Failed());
  backupmedia::CredentialsRecord record;
  record.code = backupmedia::kSetPasswordCode;
  record.user_name = u"user";
  record.path = u"\\\\server\\share\\arc.bxa";
  space->SetCredentials(record);
  EXPECT_FALSE(space->TakeError().Failed());
  space->IOCTL(record);  // through the folder space to its location
  EXPECT_FALSE(space->TakeError().Failed());
  // One entry comes from SetCredentials and one from the IOCTL, so both routes must reach the
  // location once each. The record sets no password, and that has to arrive as null and not as an
  // empty string.
  ASSERT_EQ(root->log->credentials.size(), 2u);
  for (const auto& seen : root->log->credentials) {
    EXPECT_EQ(seen.user, u"user");
    EXPECT_TRUE(seen.password_null);
    EXPECT_EQ(seen.path, record.path);
  }
}

TEST_F(SpaceTest, AnArchivePathThatNamesAFolderIsRefused) {
  std::unique_ptr<rio_dir> root(OpenLocalRootDir());
  const std::string path = folder_.Path() + "/";
  const std::u16string wide(path.begin(), path.end());
  Common::Error error;
  // The path ends in a separator, so nothing is left for a file name once the folder part is taken
  // off.
  EXPECT_FALSE(backupmedia::CreateArchive(root.get(), wide.c_str(), nullptr, ArchiveOptions{}, error));
  EXPECT_EQ(error.Code(), file_error::kInvalidUsage);
}

}  // namespace
}  // namespace backup_test
