// Recorder discovery, device locations and recorder sessions, against the
// fake recorder programs of testing/fake_recorders.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "core/backup/cd_devices.h"
#include "core/backup/cdr_writer.h"
#include "core/backup/device_locations.h"
#include "core/backup/tests/tape_double.h"
#include "core/common/text.h"
#include "platform/win/registry.h"
#include "testing/support/temp_folder.h"

namespace backupmedia {
namespace {

using test_support::TempFolder;

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string ScanLine(const std::string& address, const std::string& vendor, const std::string& product) {
  std::string v = (vendor + "        ").substr(0, 8), p = (product + "                ").substr(0, 16);
  return "\t" + address + "\t  100) '" + v + "' '" + p + "' '1.00' Removable CD-ROM\n";
}

std::string Capabilities(const std::string& vendor, const std::string& product, const std::string& devnode,
                         bool recorder, bool recorder_after_devnode = false) {
  std::string v = (vendor + "        ").substr(0, 8), p = (product + "                ").substr(0, 16);
  std::string text = "Vendor_info    : '" + v + "'\nIdentifikation : '" + p + "'\nRevision       : '1.00'\n";
  if (recorder && !recorder_after_devnode) text += "  Does write CD-R media\n";
  if (!devnode.empty()) text += "DEVNODE: " + devnode + "\n";
  if (recorder && recorder_after_devnode) text += "  Does write CD-R media\n";
  return text;
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const TempFolder* f : {&registry_, &programs_, &state_, &devices_, &announcements_})
      ASSERT_FALSE(f->Path().empty());
    const char* data = getenv("PFT_TEST_DATA");
    ASSERT_NE(data, nullptr) << "PFT_TEST_DATA is not set";
    std::string fake = std::string(data) + "/fake_recorders/fake_recorder.py";
    for (const char* name : {kCdRecordProgram, kGrowisofsProgram, kReadCdProgram})
      ASSERT_EQ(::symlink(fake.c_str(), (programs_ / name).c_str()), 0);
    WriteFile(registry_ / "registry.reg",
              "[HKEY_LOCAL_MACHINE\\Software\\Veltrane\\CDRecord2]\r\n@=\"" + programs_.Path() + "\"\r\n");
    platform::SetRegistryFolder(registry_.Path());
    ::setenv("FAKE_RECORDER_STATE", state_.Path().c_str(), 1);
    ::mkdir((state_ / "prcap").c_str(), 0700);
    WriteFile(devices_ / "sr0", "");
    WriteFile(devices_ / "sr1", "");
    SetCdDeviceFolder(devices_.Path());
    ::chmod(announcements_.Path().c_str(), 0700);
    SetAnnouncementFolder(announcements_.Path());
    ResetDeviceListsForTests();
  }
  void TearDown() override {
    platform::SetRegistryFolder("");
    ::unsetenv("FAKE_RECORDER_STATE");
    SetCdDeviceFolder("");
    SetAnnouncementFolder("");
    ResetDeviceListsForTests();
  }

  void Disc(const std::string& kind, uint32_t capacity) {
    WriteFile(state_ / "disc.json",
              "{\"kind\": \"" + kind + "\", \"capacity\": " + std::to_string(capacity) + ", \"sessions\": []}");
  }
  std::string Calls() { return ReadFile(state_ / "calls.txt"); }

  static DeviceRecord Recorder(const std::string& text, const std::u16string& drive_path) {
    DeviceRecord record;
    record.device_code = kDeviceRecorder;
    SetRecordText(record.device_text, sizeof record.device_text, text);
    std::memcpy(record.drive_path, drive_path.data(), drive_path.size() * sizeof(char16_t));
    return record;
  }

  TempFolder registry_{"pft-reg"}, programs_{"pft-prog"}, state_{"pft-disc"}, devices_{"pft-dev"},
      announcements_{"pft-ann"};
};

TEST_F(RecorderTest, DiscoveryConfirmsRecordersByTheirCapabilities) {
  WriteFile(state_ / "scanbus.txt",
            "scsibus1:\n" + ScanLine("1,0,0", "MAKER", "WRITER ONE") + ScanLine("1,1,0", "MAKER", "READER") +
                ScanLine("2,0,0", "MAKER", "WRITER ONE") + ScanLine("2,1,0", "OTHER", "NO PATH"));
  WriteFile(state_ / "prcap/1,0,0.txt", Capabilities("MAKER", "WRITER ONE", "EC930000", true));
  WriteFile(state_ / "prcap/1,1,0.txt", Capabilities("MAKER", "READER", "", false));
  // The same drive under a second address: its scan stops at the key, before
  // the recorder line, so it is dropped.
  WriteFile(state_ / "prcap/2,0,0.txt", Capabilities("MAKER", "WRITER ONE", "ec930000", true, true));
  WriteFile(state_ / "prcap/2,1,0.txt", Capabilities("OTHER", "NO PATH", "EC930009", true));

  DeviceList list;
  ListCDRecorders(list);
  ASSERT_EQ(list.size(), 2u);
  const DeviceRecord& first = list.front();
  EXPECT_EQ(first.device_code, kDeviceRecorder);
  EXPECT_STREQ(first.device_text, "dev=1,0,0");
  EXPECT_EQ(DrivePathOf(first), u"\\\\?\\cdrom0");
  EXPECT_STREQ(first.vendor, "MAKER");
  EXPECT_STREQ(first.product, "WRITER ONE");
  EXPECT_STREQ(first.revision, "1.00");
  EXPECT_STREQ(list.back().device_text, "dev=2,1,0");
  EXPECT_EQ(DrivePathOf(list.back()), u"");  // no /dev/sr9
  EXPECT_EQ(DeviceDescription(first), u"MAKER\\WRITER ONE 1.00");

  // A recorder busy in another process shows through its announcement, once.
  DeviceRecord busy = Recorder("dev=3,0,0", u"\\\\?\\cdrom1");
  auto held = AnnounceDevice(busy);
  ASSERT_NE(held, nullptr);
  DeviceList with_busy;
  ListCDRecorders(with_busy);
  ASSERT_EQ(with_busy.size(), 3u);
  EXPECT_STREQ(with_busy.back().device_text, "dev=3,0,0");
  held.reset();
  DeviceRecord same = Recorder("dev=9,9,9", u"\\\\?\\CDROM0");
  held = AnnounceDevice(same);
  DeviceList named;
  ListCDRecorders(named);
  EXPECT_EQ(named.size(), 2u);
}

TEST_F(RecorderTest, DeviceKeys) {
  EXPECT_EQ(CdromDeviceKey(u"cdrom0"), 0xEC930000u);
  EXPECT_EQ(CdromDeviceKey(u"CDROM1"), 0xEC930001u);
  EXPECT_EQ(CdromDeviceKey(u"cdrom2"), 0u);
  EXPECT_EQ(CdromDeviceKey(u"D:"), 0u);
  EXPECT_EQ(CdromDeviceKey(u"cdrom65536"), 0u);
  EXPECT_EQ(CdromPathForKey(0xEC930001u), u"\\\\?\\cdrom1");
  EXPECT_EQ(CdromPathForKey(0xEC930002u), u"");
  EXPECT_EQ(CdromPathForKey(5), u"");
}

TEST_F(RecorderTest, LocationsPickTheBestMatch) {
  DeviceRecord a = Recorder("dev=1,0,0", u"\\\\?\\cdrom0");
  SetRecordText(a.vendor, sizeof a.vendor, "MAKER");
  SetRecordText(a.product, sizeof a.product, "WRITER");
  DeviceRecord b = Recorder("dev=2,0,0", u"\\\\?\\cdrom1");
  SetRecordText(b.vendor, sizeof b.vendor, "MAKER");
  SetRecordText(b.product, sizeof b.product, "WRITER");
  DeviceRecord tape;
  tape.device_code = kDeviceTape;
  DeviceList list = {tape, b, a};
  struct Case {
    std::u16string path;
    const char* want;  // device text, or null for none
  } cases[] = {
      {u"\\cdrecorder\\dev=1,0,0|\\\\?\\cdrom0|MAKER\\WRITER|", "dev=1,0,0"},
      {u"\\cdrecorder\\dev=2,0,0|\\\\?\\cdrom0|x|", "dev=1,0,0"},  // the path (8) beats the text (2)
      {u"\\cdrecorder\\dev=2,0,0|||", "dev=2,0,0"},
      {u"\\cdrecorder\\nothing|nowhere|none|", "dev=2,0,0"},  // the first of the kind
      {u"\\cdrecorder\\dev=1,0,0|\\\\?\\cdrom0|", nullptr},    // two bars only
      {u"\\backupserver\\a|b|c|", nullptr},
      {u"\\CDRECORDER\\dev=1,0,0|||", nullptr},
  };
  for (const Case& c : cases) {
    const DeviceRecord* match = MatchDevicePath(c.path, list);
    if (!c.want) {
      EXPECT_EQ(match, nullptr);
    } else {
      ASSERT_NE(match, nullptr);
      EXPECT_STREQ(match->device_text, c.want);
    }
  }
  // A record whose drive path takes no part: the text decides.
  for (DeviceRecord& record : list)
    if (std::strcmp(record.device_text, "dev=1,0,0") == 0) record.no_path = 1;
  const DeviceRecord* by_text = MatchDevicePath(u"\\cdrecorder\\dev=2,0,0|\\\\?\\cdrom0|x|", list);
  ASSERT_NE(by_text, nullptr);
  EXPECT_STREQ(by_text->device_text, "dev=2,0,0");
  EXPECT_EQ(MatchDevicePath(u"\\cdrecorder\\x|y|z|", DeviceList{}), nullptr);
}

TEST_F(RecorderTest, DeviceListsAreDiscoveredOncePerProcess) {
  tape_test::TapeDouble tapes;
  tapes[0];
  DeviceRecord record;
  EXPECT_TRUE(FindDeviceRecord(u"\\taperecorder\\\\\\.\\tape0|||", kDeviceTape, record));
  EXPECT_STREQ(record.device_text, "\\\\.\\tape0");
  tapes[1];  // appears later: not seen, the list is cached
  DeviceList list;
  GetDeviceList(kDeviceTape, list);
  EXPECT_EQ(list.size(), 1u);
  DeviceList none;
  GetDeviceList(kDeviceBackupServer, none);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(FindDeviceRecord(u"\\backupserver\\a|b|c|", kDeviceBackupServer, record));

  // Through the whole-path comparison: a recorder named by its drive path.
  WriteFile(state_ / "scanbus.txt", ScanLine("1,0,0", "MAKER", "WRITER"));
  WriteFile(state_ / "prcap/1,0,0.txt", Capabilities("MAKER", "WRITER", "EC930001", true));
  ASSERT_TRUE(FindDeviceRecord(u"\\\\?\\cdrom1", kDeviceRecorder, record));
  EXPECT_STREQ(record.device_text, "dev=1,0,0");
}

TEST_F(RecorderTest, CdSessionWriteAndReadBack) {
  Disc("cd", 1000);
  CDRWriter writer(Recorder("dev=1,0,0", u"\\\\?\\cdrom0"));
  EXPECT_EQ(writer.ReadCapacity(), 1000u);
  uint32_t last = 7, next = 7;
  EXPECT_EQ(writer.ReadSessionInfo(last, next), 0);
  EXPECT_EQ(last, 0u);

  std::string track(5 * 2048, '\0');
  for (size_t i = 0; i < track.size(); ++i) track[i] = static_cast<char>(i % 251);
  ASSERT_TRUE(writer.StartCdWrite());
  ASSERT_TRUE(writer.WriteInput(track.data(), track.size()));
  ASSERT_TRUE(writer.FinishAsync());
  EXPECT_NE(writer.Output().find("Turning BURN-Free on"), std::string::npos);

  EXPECT_EQ(writer.ReadSessionInfo(last, next), 2);
  EXPECT_EQ(last, 0u);
  EXPECT_GT(next, 5u);
  uint32_t track_start = 9, lead_out = 0;
  writer.ReadToc(track_start, lead_out);
  EXPECT_EQ(track_start, 0u);
  EXPECT_EQ(lead_out, 5u);

  std::string back(4095, 'x');
  uint64_t count = 0;
  writer.Read(back.data(), back.size(), count);
  EXPECT_EQ(count, 2048u);
  EXPECT_EQ(back.substr(0, 2048), track.substr(0, 2048));
  writer.Read(back.data(), 2047, count);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(writer.HasError());
  std::string rest(4 * 2048, '\0');
  writer.Read(rest.data(), rest.size(), count);
  EXPECT_EQ(rest, track.substr(2048));
  EXPECT_EQ(writer.ReadPosition(), 5 * 2048);
  // The sectors never stay in the text buffer.
  EXPECT_LT(writer.Output().size(), 2000u);

  // Past the recorded bytes the program prints less than asked.
  writer.Read(rest.data(), rest.size(), count);
  EXPECT_EQ(writer.PeekError().Code(), file_error::kRead);
  EXPECT_EQ(writer.ReadPosition(), 5 * 2048);
  writer.TakeError();
  writer.SetReadPosition(100);
  writer.Read(rest.data(), rest.size(), count);
  EXPECT_EQ(writer.TakeError().Code(), file_error::kNotSupported);

  EXPECT_TRUE(writer.Blank());
  EXPECT_EQ(writer.ReadSessionInfo(last, next), 0);
  std::string calls = Calls();
  EXPECT_NE(calls.find("cdrecord2.exe dev=1,0,0 driveropts=burnfree -v -tao -multi -data - ASPI_DEV=3,1,0,0"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("readcd.exe dev=1,0,0 -s sectors=0-1 f=-"), std::string::npos);
  EXPECT_EQ(getenv("ASPI_DEV"), nullptr);
}

TEST_F(RecorderTest, DvdSessions) {
  Disc("dvd", 100000);
  CDRWriter writer(Recorder("dev=1,0,0", u"\\\\?\\cdrom0"));
  EXPECT_EQ(writer.ReadCapacity(), kDvdMedium);
  DryRunInfo info;
  ASSERT_TRUE(writer.DvdDryRun(true, info));
  EXPECT_EQ(info.emulation, 2u);
  EXPECT_EQ(info.next_session, 0u);
  EXPECT_EQ(info.capacity, 100100u - 100u);

  std::string session(32 * 2048, 's');
  ASSERT_TRUE(writer.StartDvdWrite(0, 32, true));
  ASSERT_TRUE(writer.WriteInput(session.data(), session.size()));
  ASSERT_TRUE(writer.FinishAsync());
  ASSERT_TRUE(writer.DvdDryRun(false, info));
  EXPECT_EQ(info.previous_session, 0u);
  EXPECT_EQ(info.next_session, 32u);
  std::string second(16 * 2048, 't');
  ASSERT_TRUE(writer.StartDvdWrite(info.next_session, 16, false));
  ASSERT_TRUE(writer.WriteInput(second.data(), second.size()));
  ASSERT_TRUE(writer.FinishAsync());

  writer.SetReadPosition(32 * 2048);
  std::string back(16 * 2048, '\0');
  uint64_t count = 0;
  writer.Read(back.data(), back.size(), count);
  EXPECT_EQ(back, second);
  std::string calls = Calls();
  EXPECT_NE(calls.find("growisofs.exe -use-the-force-luke=4gms,appendable,noread,notray,spare,tty,tracksize=32 -Z "
                       "/dev/fd/3=-"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("tracksize=16 -C 16,32 -M /dev/fd/3=-"), std::string::npos) << calls;

  writer.Eject();  // through the volume, which is then released
  EXPECT_EQ(Calls().find("-eject"), std::string::npos);
}

TEST_F(RecorderTest, DriveWithoutPathHasNoVolume) {
  Disc("dvd", 1000);
  CDRWriter writer(Recorder("dev=1,0,0", u""));
  EXPECT_TRUE(writer.IsReady());
  DryRunInfo info;
  info.capacity = 77;
  EXPECT_FALSE(writer.DvdDryRun(false, info));
  EXPECT_EQ(info.capacity, 77u);
  EXPECT_FALSE(writer.StartDvdWrite(0, 1, false));
  writer.Eject();
  std::string calls = Calls();
  EXPECT_EQ(calls.find("growisofs"), std::string::npos);
  EXPECT_NE(calls.find("cdrecord2.exe dev=1,0,0 -eject ASPI_DEV=\n"), std::string::npos) << calls;
}

TEST_F(RecorderTest, MalformedDeviceTextNeverReachesACommandLine) {
  Disc("cd", 1000);
  CDRWriter writer(Recorder("dev=1,0,0 -blank", u""));
  EXPECT_EQ(writer.ReadCapacity(), 0u);
  EXPECT_FALSE(writer.Blank());
  EXPECT_EQ(ReadFile(state_ / "calls.txt"), "");
}

}  // namespace
}  // namespace backupmedia

// ---------------------------------------------------------------------------
// Archives recorded as sessions on a (fake) disc.

#include "core/backup/archive.h"
#include "core/backup/archive_reader.h"
#include "core/backup/cdr_archive_writer.h"
#include "core/common/sleep.h"
#include "core/backup/device_location_dir.h"
#include "core/backup/image/tests/image_test_support.h"
#include "core/backup/tests/memory_dir.h"

namespace backupmedia {
namespace {

std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  ::pclose(pipe);
  return out;
}

std::string Pattern(size_t n, int seed) {
  std::string data(n, '\0');
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed) * 13) % 251);
  return data;
}

// The archive in a single-volume file, read through the project's reader.
std::string ReadArchive(const std::string& volume_bytes) {
  auto root = backup_test::MemoryNode::Root();
  root->Put(u"arc.bxa", backup_test::Bytes(volume_bytes.begin(), volume_bytes.end()));
  backup_test::MemoryDir folder(root);
  Common::Error error;
  std::unique_ptr<ri_file> reader = OpenMultiFileArchive(&folder, u"arc.bxa", nullptr, error, true, 0);
  if (!reader) return "open failed: " + Common::WideToUtf8String(error.Message());
  std::string out(reader->Size(), '\0');
  reader->Read(out.data(), out.size());
  return out;
}

class DiscArchiveTest : public RecorderTest {
 protected:
  void SetUp() override {
    RecorderTest::SetUp();
    WriteFile(state_ / "scanbus.txt", ScanLine("1,0,0", "MAKER", "WRITER"));
    WriteFile(state_ / "prcap/1,0,0.txt", Capabilities("MAKER", "WRITER", "EC930000", true));
  }
  // Writes one archive onto the disc in the drive.
  Common::Error WriteArchive(const std::u16string& name, const std::string& data, VolumeRequest* request = nullptr) {
    Common::Error error;
    std::unique_ptr<rio_dir> location = OpenDeviceLocation(u"\\cdrecorder\\dev=1,0,0|\\\\?\\cdrom0||", error);
    if (!location) return error;
    ArchiveOptions options;
    options.first_volume_on_current_medium = 1;
    std::unique_ptr<rio_file> archive = CreateArchive(location.get(), name.c_str(), nullptr, options, error);
    if (!archive) return error;
    if (request) dynamic_cast<CallbackHolder&>(*archive).SetVolumeRequest(request);
    archive->Write(data.data(), data.size());
    archive->Flush();
    return archive->TakeError();
  }
  std::vector<std::pair<uint32_t, uint32_t>> Sessions() {
    std::string json = ReadFile(state_ / "disc.json");
    std::vector<std::pair<uint32_t, uint32_t>> sessions;
    size_t at = json.find("\"sessions\"");
    while ((at = json.find('[', at + 1)) != std::string::npos) {
      unsigned a = 0, b = 0;
      if (std::sscanf(json.c_str() + at, "[%u, %u]", &a, &b) == 2) sessions.emplace_back(a, b);
    }
    return sessions;
  }
  // A file of the session, found through isoinfo's listing (size and first
  // sector) and cut out of the disc image.
  std::string Extract(const std::string& listing, const std::string& name, const std::string& disc = "disc.img") {
    for (const std::string& line : SplitLines(listing)) {
      if (line.size() < name.size() + 2 || line.compare(line.size() - name.size() - 1, name.size() + 1, name + " ") != 0)
        continue;
      unsigned long long size = 0;
      unsigned sector = 0;
      size_t bracket = line.find('[');
      std::istringstream before(line.substr(0, bracket));
      std::string word;
      for (int field = 0; field < 5 && before >> word; ++field) size = std::strtoull(word.c_str(), nullptr, 10);
      std::sscanf(line.c_str() + bracket, "[ %u", &sector);
      std::string image = ReadFile(state_ / disc);
      if (static_cast<uint64_t>(sector) * 2048 + size > image.size()) return std::string();
      return image.substr(static_cast<size_t>(sector) * 2048, size);
    }
    return std::string();
  }
};

TEST_F(DiscArchiveTest, TwoArchivesInTwoSessionsReadBack) {
  if (Shell("command -v isoinfo").empty()) GTEST_SKIP() << "isoinfo is not installed";
  Disc("cd", 200000);
  std::string first = Pattern(300000, 1), second = Pattern(123457, 2);
  Common::Error error = WriteArchive(u"arc.bxa", first);
  ASSERT_FALSE(error.Failed()) << Common::WideToUtf8String(error.Message());
  error = WriteArchive(u"arc2.bxa", second);
  ASSERT_FALSE(error.Failed()) << Common::WideToUtf8String(error.Message());

  auto sessions = Sessions();
  ASSERT_GE(sessions.size(), 2u) << ReadFile(state_ / "disc.json");
  uint32_t last = sessions.back().first;
  std::string listing = Shell("isoinfo -T " + std::to_string(last) + " -J -l -i " + (state_ / "disc.img"));
  EXPECT_NE(listing.find("arc.bxa"), std::string::npos) << listing;
  EXPECT_NE(listing.find("arc2.bxa"), std::string::npos) << listing;
  // The new session still lists the old archive, whose bytes stayed where they were.
  EXPECT_TRUE(ReadArchive(Extract(listing, "arc.bxa")) == first);
  EXPECT_TRUE(ReadArchive(Extract(listing, "arc2.bxa")) == second);
  // 7z reads the first session on its own.
  std::string first_listing = Shell("7z l " + (state_ / "disc.img") + " 2>/dev/null");
  EXPECT_NE(first_listing.find("arc.bxa"), std::string::npos);
  EXPECT_EQ(first_listing.find("arc2.bxa"), std::string::npos);
  EXPECT_NE(Calls().find("-msinfo"), std::string::npos);
}

// A rewritable medium whose session lists 1,000 files: writing one more
// archive reads that tree in runs of sectors, not in one recorder run per
// file, and the next session lists them all.
TEST_F(DiscArchiveTest, APreviousSessionOfManyFilesLoadsInFewRecorderReads) {
  if (Shell("command -v udfinfo").empty()) GTEST_SKIP() << "udfinfo is not installed";
  backupmedia::CDImageBuilderISO first(true, false);
  for (int i = 0; i < 1000; ++i) {
    const std::u16string name =
        (i < 700 ? u"" : u"folder" + Common::Utf8StringToWide(std::to_string(i % 10)) + u"/") + u"f" +
        Common::Utf8StringToWide(std::to_string(i)) + u".txt";
    first.AddFile(image_test::BytesSource("x"), name.c_str(), image_placement::kTree);
  }
  auto sink = image_test::Burn(first);
  ASSERT_FALSE(first.HasError());
  const std::string image = state_ / "disc.img";
  WriteFile(image, std::string(sink->bytes.begin(), sink->bytes.end()));
  WriteFile(state_ / "disc.json", "{\"kind\": \"dvd\", \"capacity\": 100000, \"sessions\": [[0, " +
                                      std::to_string(first.SessionSectors()) + "]], \"media\": \"rewritable\"}");
  const Common::Error error = WriteArchive(u"arc.bxa", Pattern(100000, 6));
  ASSERT_FALSE(error.Failed()) << Common::WideToUtf8String(error.Message());
  size_t reads = 0;
  for (const std::string& line : SplitLines(Calls())) reads += line.rfind(kReadCdProgram, 0) == 0 ? 1 : 0;
  EXPECT_LE(reads, 60u) << Calls();
  std::string udf = Shell("udfinfo --startblock=" + std::to_string(Sessions().back().first) + " " + image + " 2>&1");
  EXPECT_NE(udf.find("numfiles=1001\n"), std::string::npos) << udf;
}

// A CD whose first session another program wrote, its one folder taking
// sectors past the session's first 256: the session is read to the end the
// disc and its own descriptors give, and the next session lists every file.
TEST_F(DiscArchiveTest, ACdSessionWithALongFolderIsContinued) {
  if (Shell("command -v isoinfo").empty() || Shell("command -v genisoimage").empty())
    GTEST_SKIP() << "isoinfo or genisoimage is not installed";
  const bool with_xorriso = !Shell("command -v xorriso").empty();
  const std::string image = state_ / "disc.img";
  // Long names make the folder itself longer than 256 sectors.
  const std::pair<int, std::string> cases[] = {{5000, "f"}, {9000, "f"}, {9000, "f-named-at-some-length-"}};
  for (const auto& [files, prefix] : cases) {
    SCOPED_TRACE(std::to_string(files) + " files named " + prefix);
    TempFolder tree("pft-tree");
    for (int i = 0; i < files; ++i) WriteFile(tree / (prefix + std::to_string(i) + ".txt"), "x");
    ASSERT_EQ(Shell("genisoimage -quiet -J -o " + image + " " + tree.Path() + " 2>&1 && echo made"), "made\n");
    const size_t sectors = ReadFile(image).size() / 2048;
    const std::string root = Shell("isoinfo -J -l -i " + image);
    // The Joliet root ends past sector 256, as the case needs.
    unsigned root_sector = 0;
    const size_t root_at = root.find('[');
    ASSERT_NE(root_at, std::string::npos) << root;
    ASSERT_EQ(std::sscanf(root.c_str() + root_at, "[ %u", &root_sector), 1) << root;
    ASSERT_GT(root_sector + (files * 52 / 2048), 256u);
    WriteFile(state_ / "disc.json",
              "{\"kind\": \"cd\", \"capacity\": 300000, \"sessions\": [[0, " + std::to_string(sectors) + "]]}");
    ::unlink((state_ / "calls.txt").c_str());
    const std::string data = Pattern(100000, 12);
    const Common::Error error = WriteArchive(u"arc.bxa", data);
    ASSERT_FALSE(error.Failed()) << Common::WideToUtf8String(error.Message());
    // The long folder is read in runs of at most 256 sectors, none twice.
    std::vector<int> times_read(sectors, 0);
    for (const std::string& line : SplitLines(Calls())) {
      unsigned from = 0, to = 0;
      const size_t at = line.find("sectors=");
      if (line.rfind(kReadCdProgram, 0) != 0 || at == std::string::npos ||
          std::sscanf(line.c_str() + at, "sectors=%u-%u", &from, &to) != 2)
        continue;
      EXPECT_LE(to - from, 256u) << line;
      for (unsigned sector = std::max(from, 32u); sector < to && sector < sectors; ++sector)
        EXPECT_EQ(++times_read[sector], 1) << sector << " in " << line;
    }
    const std::string last = std::to_string(Sessions().back().first);
    const std::string listing = Shell("isoinfo -T " + last + " -J -l -i " + image);
    size_t listed = 0;
    for (const std::string& line : SplitLines(listing)) listed += line.rfind("----------", 0) == 0 ? 1 : 0;
    EXPECT_EQ(listed, static_cast<size_t>(files) + 1);
    EXPECT_EQ(Extract(listing, prefix + std::to_string(files - 1) + ".txt"), "x");
    EXPECT_TRUE(ReadArchive(Extract(listing, "arc.bxa")) == data);
    if (with_xorriso) {
      const std::string found = Shell("xorriso -load sbsector " + last + " -indev " + image + " -find / -type f 2>/dev/null");
      EXPECT_EQ(SplitLines(found).size(), static_cast<size_t>(files) + 1);
      EXPECT_NE(found.find("'/arc.bxa'"), std::string::npos);
    }
  }
}

// Previous sessions of many folders: the recorder reads their trees in runs
// of sectors, so its reads follow the sectors the tree takes, not its folders
// or files, and the next session lists every file.
TEST_F(DiscArchiveTest, PreviousSessionsOfManyFoldersLoadInRunsOfSectors) {
  if (Shell("command -v isoinfo").empty() || Shell("command -v udfinfo").empty())
    GTEST_SKIP() << "isoinfo or udfinfo is not installed";
  struct Case {
    const char* media;  // a DVD's, or "cd"
    int files;
    int folders;
  } cases[] = {{"rewritable", 3000, 1000}, {"pseudo", 300, 100}, {"sequential", 300, 100},
               {"rewritable", 10000, 2000}, {"cd", 300, 100}};
  const std::string image = state_ / "disc.img";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.media) + ": " + std::to_string(c.files) + " files in " + std::to_string(c.folders) +
                 " folders");
    const bool dvd = std::string(c.media) != "cd";
    CDImageBuilderISO first(dvd, false);
    for (int i = 0; i < c.files; ++i) {
      const std::u16string name = u"d" + Common::Utf8StringToWide(std::to_string(i % c.folders)) + u"/f" +
                                  Common::Utf8StringToWide(std::to_string(i)) + u".txt";
      first.AddFile(image_test::BytesSource("x"), name.c_str(), image_placement::kTree);
    }
    auto sink = image_test::Burn(first);
    ASSERT_FALSE(first.HasError());
    WriteFile(image, std::string(sink->bytes.begin(), sink->bytes.end()));
    const std::string session = "[[0, " + std::to_string(first.SessionSectors()) + "]]";
    WriteFile(state_ / "disc.json", dvd ? "{\"kind\": \"dvd\", \"capacity\": 200000, \"sessions\": " + session +
                                              ", \"media\": \"" + c.media + "\"}"
                                        : "{\"kind\": \"cd\", \"capacity\": 300000, \"sessions\": " + session + "}");
    // The second archive's previous tree lies in two runs: its session's
    // folders and the first session's file entries.
    for (int archive = 1; archive <= 2; ++archive) {
      SCOPED_TRACE("archive " + std::to_string(archive));
      ::unlink((state_ / "calls.txt").c_str());
      const Common::Error error =
          WriteArchive(archive == 1 ? u"arc.bxa" : u"arc2.bxa", Pattern(100000, 5 + archive));
      ASSERT_FALSE(error.Failed()) << Common::WideToUtf8String(error.Message());
      size_t reads = 0;
      const std::vector<std::string> calls = SplitLines(Calls());
      for (const std::string& line : calls) reads += line.rfind(kReadCdProgram, 0) == 0 ? 1 : 0;
      // UDF: an entry per folder and file and an identifier area per folder
      // (each again in a later session, but the files'); Joliet: a sector
      // per folder. Besides, the start, the descriptors and the UDF
      // volume's last anchors.
      const size_t tree_sectors =
          dvd ? archive * 2 * (c.folders + 1) + c.files + (archive - 1) : c.folders + 1;
      EXPECT_LE(reads, 10 + 2 * (tree_sectors / 256 + archive)) << reads << " reads of " << calls.size() << " calls";
      // Every file is listed in the newest session.
      const std::string last = std::to_string(Sessions().back().first);
      const bool from_start = dvd && std::string(c.media) != "sequential";
      const std::string listing = Shell("isoinfo " + (from_start ? "" : "-T " + last + " ") + "-J -l -i " + image);
      size_t listed = 0;
      for (const std::string& line : SplitLines(listing)) listed += line.rfind("----------", 0) == 0 ? 1 : 0;
      // A sequential medium's archive session lists its archive in UDF alone.
      EXPECT_EQ(listed, static_cast<size_t>(c.files + archive) - (std::string(c.media) == "sequential" ? 1 : 0));
      if (dvd) {
        const std::string udf = Shell("udfinfo --startblock=" + last + " " + image + " 2>&1");
        EXPECT_NE(udf.find("numfiles=" + std::to_string(c.files + archive) + "\n"), std::string::npos) << udf;
      }
    }
  }
}

// A UDF descriptor whose 32-bit sector field at field now names sector to,
// its tag sealed again.
void PointAt(uint8_t* d, size_t field, uint64_t to) {
  for (int i = 0; i < 4; ++i) d[field + i] = static_cast<uint8_t>((to - 16) >> (8 * i));
  const uint16_t crc = UdfCrc(d + 16, image_test::Le16(d + 10));
  d[8] = static_cast<uint8_t>(crc);
  d[9] = static_cast<uint8_t>(crc >> 8);
  uint8_t sum = 0;
  for (int i = 0; i < 16; ++i) sum = static_cast<uint8_t>(sum + (i == 4 ? 0 : d[i]));
  d[4] = sum;
}

// The identifier in a folder of the first session that names the entry at
// sector, pointed at another sector.
void Retarget(std::string& image, const CDImageDir* folder, uint32_t sector, uint64_t to) {
  const uint8_t* fe = reinterpret_cast<const uint8_t*>(&image[folder->udf_entry_sector * 2048ull]);
  uint8_t* area = reinterpret_cast<uint8_t*>(&image[(image_test::Le32(fe + 180) + 16ull) * 2048]);
  for (uint32_t at = 0; at < image_test::Le64(fe + 56);) {
    uint8_t* f = area + at;
    if (at > 0 && image_test::Le32(f + 24) + 16 == sector) {
      PointAt(f, 24, to);
      return;
    }
    at += (f[19] + 38 + 3) & ~3u;
  }
  ADD_FAILURE() << "no identifier of sector " << sector;
}

// A damaged previous session is refused, the medium left as it was, with a
// message that names the damage; a full disk keeps its own.
TEST_F(DiscArchiveTest, ADamagedPreviousSessionIsNamedAsSuch) {
  CDImageBuilderISO first(true, false);
  for (const char16_t* name : {u"a.txt", u"b.txt", u"docs/sub/c.txt", u"docs/d.txt"})
    first.AddFile(image_test::BytesSource("x"), name, image_placement::kTree);
  auto sink = image_test::Burn(first);
  ASSERT_FALSE(first.HasError());
  const std::string clean(sink->bytes.begin(), sink->bytes.end());
  const uint32_t sectors = first.SessionSectors();
  CDImageDir* root = first.Root();
  auto* docs = static_cast<CDImageDir*>(CDImageBuilderISO::FindChild(root, u"docs"));
  auto* sub = static_cast<CDImageDir*>(CDImageBuilderISO::FindChild(docs, u"sub"));
  const uint32_t a = CDImageBuilderISO::FindChild(root, u"a.txt")->udf_entry_sector;
  const uint32_t b = CDImageBuilderISO::FindChild(root, u"b.txt")->udf_entry_sector;
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    uint32_t capacity;
    int32_t code;
    const char16_t* message;
  } cases[] = {
      {"two entries point at one file entry", [&](std::string& m) { Retarget(m, root, b, a); }, 100000,
       file_error::kCorrupted, u"The previous session on the medium is damaged."},
      {"a folder points back at the root",
       [&](std::string& m) { Retarget(m, docs, sub->udf_entry_sector, root->udf_entry_sector); }, 100000,
       file_error::kCorrupted, u"The previous session on the medium is damaged."},
      {"a folder points at itself",
       [&](std::string& m) { Retarget(m, docs, sub->udf_entry_sector, docs->udf_entry_sector); }, 100000,
       file_error::kCorrupted, u"The previous session on the medium is damaged."},
      {"an entry past the medium", [&](std::string& m) { Retarget(m, root, a, 0x7F7F7F7Full); }, 100000,
       file_error::kCorrupted, u"The previous session on the medium is damaged."},
      {"an entry on the last sector", [&](std::string& m) { Retarget(m, root, a, sectors - 1); }, 100000,
       file_error::kCorrupted, u"The previous session on the medium is damaged."},
      {"a folder's list on a file entry",
       [&](std::string& m) { PointAt(reinterpret_cast<uint8_t*>(&m[docs->udf_entry_sector * 2048ull]), 180, a); },
       100000, file_error::kCorrupted, u"The previous session on the medium is damaged."},
      {"an intact session on a medium without room", [](std::string&) {}, sectors + 100, file_error::kDiskFull,
       u"The disk is full."},
  };
  const std::string image = state_ / "disc.img";
  for (const char* media : {"rewritable", "pseudo"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(media) + ": " + c.what);
      std::string damaged = clean;
      c.damage(damaged);
      WriteFile(image, damaged);
      const std::string json = "{\"kind\": \"dvd\", \"capacity\": " + std::to_string(c.capacity) +
                               ", \"sessions\": [[0, " + std::to_string(sectors) + "]], \"media\": \"" + media + "\"}";
      WriteFile(state_ / "disc.json", json);
      const Common::Error error = WriteArchive(u"arc.bxa", Pattern(100000, 6));
      EXPECT_EQ(error.Code(), c.code) << Common::WideToUtf8String(error.Message());
      EXPECT_EQ(error.Message(), c.message) << Common::WideToUtf8String(error.Message());
      EXPECT_TRUE(ReadFile(image) == damaged);
      EXPECT_EQ(ReadFile(state_ / "disc.json"), json);
    }
  }
}

// A rewritable DVD's start gives where its session ends, so the next session
// starts there: a size that ends before the structures or file data the
// session's tree uses, or past the medium, is damage, and the medium is
// left as it was.
TEST_F(DiscArchiveTest, ARewritableMediumsVolumeSizeNeverCutsItsSession) {
  CDImageBuilderISO first(true, false);
  for (const char16_t* name : {u"a.txt", u"b.txt", u"docs/c.txt"})
    first.AddFile(image_test::BytesSource(Pattern(20000, 7)), name, image_placement::kTree);
  auto sink = image_test::Burn(first);
  ASSERT_FALSE(first.HasError());
  const std::string clean(sink->bytes.begin(), sink->bytes.end());
  const std::string image = state_ / "disc.img";
  const std::string json = "{\"kind\": \"dvd\", \"capacity\": 2295104, \"sessions\": [[0, " +
                           std::to_string(first.SessionSectors()) + "]], \"media\": \"rewritable\"}";
  // Below the UDF descriptors and the file data; past the medium.
  for (uint32_t size : {20u, 60u, 300u, 5000000u}) {
    SCOPED_TRACE(size);
    std::string damaged = clean;
    for (size_t sector : {16, 17}) {
      for (int i = 0; i < 4; ++i) {
        damaged[sector * 2048 + 80 + i] = static_cast<char>(size >> (8 * i));
        damaged[sector * 2048 + 87 - i] = static_cast<char>(size >> (8 * i));
      }
    }
    WriteFile(image, damaged);
    WriteFile(state_ / "disc.json", json);
    const Common::Error error = WriteArchive(u"arc.bxa", Pattern(100000, 6));
    EXPECT_EQ(error.Code(), file_error::kCorrupted) << Common::WideToUtf8String(error.Message());
    EXPECT_EQ(error.Message(), u"The previous session on the medium is damaged.")
        << Common::WideToUtf8String(error.Message());
    EXPECT_TRUE(ReadFile(image) == damaged);
    EXPECT_EQ(ReadFile(state_ / "disc.json"), json);
  }
}

TEST_F(DiscArchiveTest, ArchivesOnADvdReadBack) {
  if (Shell("command -v isoinfo").empty() || Shell("command -v udfinfo").empty())
    GTEST_SKIP() << "isoinfo or udfinfo is not installed";
  struct Case {
    const char* media;
    bool emulated;  // an empty first session, sessions found from the medium's start,
                    // a closing session after each archive
  } cases[] = {{"rewritable", true}, {"sequential", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.media);
    ::unlink((state_ / "disc.img").c_str());
    WriteFile(state_ / "disc.json", std::string("{\"kind\": \"dvd\", \"capacity\": 100000, \"sessions\": [], ") +
                                        "\"media\": \"" + c.media + "\"}");
    const std::string image = state_ / "disc.img";
    const std::pair<std::u16string, std::string> archives[] = {
        {u"arc.bxa", Pattern(300000, 3)}, {u"arc2.bxa", Pattern(123457, 4)}, {u"arc3.bxa", Pattern(5000, 5)}};
    const size_t before = c.emulated ? 1 : 0;
    for (size_t i = 0; i < std::size(archives); ++i) {
      SCOPED_TRACE(i);
      Common::Error error = WriteArchive(archives[i].first, archives[i].second);
      ASSERT_FALSE(error.Failed()) << Common::WideToUtf8String(error.Message());
      // The newest session lists every archive so far in its UDF tree, where
      // the archive just written is listed alone.
      auto sessions = Sessions();
      ASSERT_EQ(sessions.size(), before + (c.emulated ? 2 : 1) * (i + 1)) << ReadFile(state_ / "disc.json");
      std::string udf = Shell("udfinfo --startblock=" + std::to_string(sessions.back().first) + " " + image + " 2>&1");
      EXPECT_NE(udf.find("numfiles=" + std::to_string(i + 1) + "\n"), std::string::npos) << udf;
      EXPECT_NE(udf.find("integrity=closed"), std::string::npos) << udf;
      if (c.emulated) {
        // Each session starts where the medium's start said the previous one ended.
        const auto& previous = sessions[sessions.size() - 2];
        EXPECT_EQ(sessions.back().first, (previous.first + previous.second + 31) / 32 * 32);
      }
    }
    // The newest session's ISO 9660 and Joliet trees carry the archives of
    // the earlier sessions; on emulated media the medium's start describes it.
    const std::string session = c.emulated ? "" : "-T " + std::to_string(Sessions().back().first) + " ";
    std::string joliet = Shell("isoinfo " + session + "-J -l -i " + image);
    std::string plain = Shell("isoinfo " + session + "-l -i " + image);
    for (const char* name : {"arc.bxa", "arc2.bxa"}) {
      EXPECT_NE(joliet.find(std::string(name) + " "), std::string::npos) << name << joliet;
      std::string upper(name);
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_NE(plain.find(upper), std::string::npos) << name << plain;
    }
    EXPECT_TRUE(ReadArchive(Extract(joliet, "arc.bxa")) == archives[0].second);
    EXPECT_TRUE(ReadArchive(Extract(joliet, "arc2.bxa")) == archives[1].second);
  }
}

// The slow cases, one test per medium kind so that they run side by side:
// each run starts the recorder stand-in a dozen times.
class DiscMediaTest : public DiscArchiveTest, public ::testing::WithParamInterface<const char*> {};
class EmulatedMediaTest : public DiscMediaTest {};

TEST_P(DiscMediaTest, LargeArchivesLeaveRoomForTheNextRun) {
  // An archive too large for the writer's cache is written before its
  // length is known: its session is planned at the largest length the disc
  // allows. The medium's start must still give the end of what was written.
  if (Shell("command -v isoinfo").empty() || Shell("command -v udfinfo").empty())
    GTEST_SKIP() << "isoinfo or udfinfo is not installed";
  const std::string image = state_ / "disc.img";
  const std::string archives[] = {Pattern(5000000, 6), Pattern(5000000, 7), Pattern(5000000, 8)};
  {
    const char* media = GetParam();
    WriteFile(state_ / "disc.json", std::string("{\"kind\": \"dvd\", \"capacity\": 200000, \"sessions\": [], ") +
                                        "\"media\": \"" + media + "\"}");
    const bool sequential = std::string(media) == "sequential";
    // One run per archive, then a small one that lists the last of them in
    // the ISO 9660 and Joliet trees as well.
    for (size_t i = 0; i <= std::size(archives); ++i) {
      SCOPED_TRACE(i);
      const std::string data = i < std::size(archives) ? archives[i] : Pattern(1000, 9);
      Common::Error error = WriteArchive(u"arc" + Common::Utf8StringToWide(std::to_string(i)) + u".bxa", data);
      ASSERT_FALSE(error.Failed()) << Common::WideToUtf8String(error.Message());
      auto sessions = Sessions();
      ASSERT_FALSE(sessions.empty());
      const uint64_t end = uint64_t{sessions.back().first} + sessions.back().second;
      EXPECT_LT(end, 40000u) << ReadFile(state_ / "disc.json");  // not planned to the disc's end
      const std::string last = sequential ? "-T " + std::to_string(sessions.back().first) + " " : "";
      if (!sequential) {
        // The medium's start describes the medium up to the newest session's end.
        std::string info = Shell("isoinfo -d -i " + image);
        EXPECT_NE(info.find("Volume size is: " + std::to_string(end) + "\n"), std::string::npos) << info;
        if (!Shell("command -v xorriso").empty()) {
          info = Shell("xorriso -indev " + image + " -toc 2>&1");
          EXPECT_EQ(info.find("larger than readable size"), std::string::npos) << info;
        }
      }
      std::string udf = Shell("udfinfo --startblock=" + std::to_string(sessions.back().first) + " " + image + " 2>&1");
      EXPECT_NE(udf.find("numfiles=" + std::to_string(i + 1) + "\n"), std::string::npos) << udf;
      EXPECT_NE(udf.find("integrity=closed"), std::string::npos) << udf;
      // Every archive of an earlier run reads back through the newest Joliet tree.
      std::string joliet = Shell("isoinfo " + last + "-J -l -i " + image);
      for (size_t k = 0; k < i; ++k) {
        // A volume whose length was unknown at its start keeps its numbered
        // name where the medium cannot rename it while it is written.
        const std::string stem = "arc" + std::to_string(k);
        std::string bytes = Extract(joliet, stem + ".bxa");
        if (bytes.empty()) bytes = Extract(joliet, stem + "1.bxa");
        EXPECT_TRUE(ReadArchive(bytes) == archives[k]) << stem << joliet;
      }
    }
  }
}

TEST_P(EmulatedMediaTest, EveryRunIsSeenFromTheMediumStart) {
  // The recorder brings only the ISO 9660 descriptors at an emulated
  // medium's start up to date, and an archive's own session leaves its
  // streamed entry out of those trees; UDF readers look at sector 256. Seen
  // from the medium's start alone, every run's archive must be there,
  // whatever its size, and every archive must read back.
  if (Shell("command -v isoinfo").empty() || Shell("command -v udfinfo").empty())
    GTEST_SKIP() << "isoinfo or udfinfo is not installed";
  const bool with_xorriso = !Shell("command -v xorriso").empty();
  const std::string image = state_ / "disc.img";
  const size_t sizes[] = {300000, 3000000, 5000000, 300000};
  {
    const char* media = GetParam();
    WriteFile(state_ / "disc.json", std::string("{\"kind\": \"dvd\", \"capacity\": 100000, \"sessions\": [], ") +
                                        "\"media\": \"" + media + "\"}");
    std::vector<std::string> archives;
    for (size_t i = 0; i < std::size(sizes); ++i) {
      SCOPED_TRACE(sizes[i]);
      archives.push_back(Pattern(sizes[i], static_cast<int>(20 + i)));
      Common::Error error = WriteArchive(u"arc" + Common::Utf8StringToWide(std::to_string(i)) + u".bxa", archives[i]);
      ASSERT_FALSE(error.Failed()) << Common::WideToUtf8String(error.Message());
      auto sessions = Sessions();
      ASSERT_FALSE(sessions.empty());
      const uint64_t end = uint64_t{sessions.back().first} + sessions.back().second;
      std::string info = Shell("isoinfo -d -i " + image);
      EXPECT_NE(info.find("Volume size is: " + std::to_string(end) + "\n"), std::string::npos) << info;
      if (with_xorriso) {
        info = Shell("xorriso -indev " + image + " -toc 2>&1");
        EXPECT_EQ(info.find("larger than readable size"), std::string::npos) << info;
      }
      std::string udf = Shell("udfinfo " + image + " 2>&1");
      EXPECT_NE(udf.find("numfiles=" + std::to_string(i + 1) + "\n"), std::string::npos) << udf;
      EXPECT_NE(udf.find("integrity=closed"), std::string::npos) << udf;
      EXPECT_EQ(udf.find("Anchor Volume Descriptor Pointer contain different"), std::string::npos) << udf;
      std::string joliet = Shell("isoinfo -J -l -i " + image);
      std::string plain = Shell("isoinfo -l -i " + image);
      for (size_t k = 0; k <= i; ++k) {
        // A volume whose length was unknown at its start keeps its numbered name.
        const std::string stem = "arc" + std::to_string(k);
        std::string bytes = Extract(joliet, stem + ".bxa");
        if (bytes.empty()) bytes = Extract(joliet, stem + "1.bxa");
        EXPECT_TRUE(ReadArchive(bytes) == archives[k]) << stem << joliet;
        EXPECT_NE(plain.find(" ARC" + std::to_string(k)), std::string::npos) << plain;
      }
    }
  }
}

struct ClosingRoomCase {
  const char* media;
  uint32_t capacity;
  size_t size;
};
void PrintTo(const ClosingRoomCase& c, std::ostream* out) {
  *out << c.media << ", " << c.capacity << " sectors, archives of " << c.size << " bytes";
}
class ClosingRoomTest : public DiscArchiveTest, public ::testing::WithParamInterface<ClosingRoomCase> {};

TEST_P(ClosingRoomTest, AnArchiveWithoutRoomForItsClosingSessionIsRefusedAsFull) {
  // Archives one per run until the medium is full: every run reported
  // written is listed from the medium's start by ISO 9660, Joliet and UDF
  // readers, so none may take the room its closing session needs.
  if (Shell("command -v isoinfo").empty() || Shell("command -v udfinfo").empty())
    GTEST_SKIP() << "isoinfo or udfinfo is not installed";
  const bool with_xorriso = !Shell("command -v xorriso").empty();
  const std::string image = state_ / "disc.img";
  {
    const ClosingRoomCase& c = GetParam();
    ::unlink(image.c_str());
    WriteFile(state_ / "disc.json", "{\"kind\": \"dvd\", \"capacity\": " + std::to_string(c.capacity) +
                                        ", \"sessions\": [], \"media\": \"" + c.media + "\"}");
    size_t written = 0;
    Common::Error error;
    for (size_t run = 0; run < 20; ++run) {
      error = WriteArchive(u"arc" + Common::Utf8StringToWide(std::to_string(run)) + u".bxa",
                           Pattern(c.size, static_cast<int>(40 + run)));
      if (error.Failed()) break;
      ++written;
    }
    EXPECT_EQ(error.Code(), file_error::kDiskFull) << Common::WideToUtf8String(error.Message());
    const std::string joliet = Shell("isoinfo -J -l -i " + image);
    const std::string plain = Shell("isoinfo -l -i " + image);
    // UDF readers see what the Joliet tree lists: the archives written and
    // the first volume of the one refused, which filled the medium.
    size_t listed = 0;
    for (size_t at = joliet.find(".bxa "); at != std::string::npos; at = joliet.find(".bxa ", at + 1)) ++listed;
    EXPECT_GE(listed, written);
    const std::string udf = Shell("udfinfo " + image + " 2>&1");
    EXPECT_NE(udf.find("numfiles=" + std::to_string(listed) + "\n"), std::string::npos) << udf << joliet;
    const std::string xorriso = with_xorriso ? Shell("xorriso -indev " + image + " -find / -type f 2>/dev/null") : "";
    for (size_t k = 0; k < written; ++k) {
      const std::string stem = "arc" + std::to_string(k);
      EXPECT_NE(joliet.find(stem + ".bxa "), std::string::npos) << stem << joliet;
      EXPECT_NE(plain.find(" ARC" + std::to_string(k) + ".BXA"), std::string::npos) << stem << plain;
      if (with_xorriso) {
        EXPECT_NE(xorriso.find("/" + stem + ".bxa"), std::string::npos) << stem << xorriso;
      }
      EXPECT_TRUE(ReadArchive(Extract(joliet, stem + ".bxa")) == Pattern(c.size, static_cast<int>(40 + k))) << stem;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Media, DiscMediaTest, ::testing::Values("rewritable", "pseudo", "sequential"),
                         [](const auto& p) { return std::string(p.param); });
INSTANTIATE_TEST_SUITE_P(Media, EmulatedMediaTest, ::testing::Values("rewritable", "pseudo"),
                         [](const auto& p) { return std::string(p.param); });
INSTANTIATE_TEST_SUITE_P(
    Media, ClosingRoomTest,
    ::testing::Values(ClosingRoomCase{"rewritable", 12000, 2000000}, ClosingRoomCase{"pseudo", 12000, 2000000},
                      // too large for the writer's cache: written before its length is known
                      ClosingRoomCase{"rewritable", 3800, 5000000}),
    [](const auto& p) {
      return std::string(p.param.media) + "_" + std::to_string(p.param.capacity) + "_sectors";
    });

// Takes the disc out of the (fake) drive whenever another medium is asked
// for, keeping it as disc<N>.img, and puts a blank one of the next capacity in.
class DiscChanger final : public VolumeRequest {
 public:
  DiscChanger(const std::string& state, std::vector<uint32_t> capacities)
      : state_(state), capacities_(std::move(capacities)) {}
  void Ask() override {
    answer = kGoOn;
    if (kind != kVolumeNeeded || !change_medium || changes_ >= capacities_.size()) return;
    const std::string kept = state_ + "/disc" + std::to_string(++changes_);
    ::rename((state_ + "/disc.img").c_str(), (kept + ".img").c_str());
    ::rename((state_ + "/disc.json").c_str(), (kept + ".json").c_str());
    WriteFile(state_ + "/disc.json", "{\"kind\": \"dvd\", \"capacity\": " + std::to_string(capacities_[changes_ - 1]) +
                                         ", \"sessions\": [], \"media\": \"rewritable\"}");
  }

 private:
  std::string state_;
  std::vector<uint32_t> capacities_;
  size_t changes_ = 0;
};

TEST_F(DiscArchiveTest, AMediumFilledByTheLastVolumesBytesIsClosedBeforeTheNext) {
  // An archive the writer's cache holds whole is written in its final pass;
  // the medium it fills on the way is closed like any other, so that its
  // volume is listed from that medium's start.
  if (Shell("command -v isoinfo").empty() || Shell("command -v udfinfo").empty())
    GTEST_SKIP() << "isoinfo or udfinfo is not installed";
  WriteFile(state_ / "disc.json", "{\"kind\": \"dvd\", \"capacity\": 2400, \"sessions\": [], \"media\": \"rewritable\"}");
  DiscChanger changer(state_.Path(), {100000});
  const std::string data = Pattern(3000000, 30);
  Common::Error error = WriteArchive(u"arc.bxa", data, &changer);
  ASSERT_FALSE(error.Failed()) << Common::WideToUtf8String(error.Message());
  const std::string first = state_ / "disc1.img";
  ASSERT_FALSE(ReadFile(first).empty());
  // The first volume was begun as the archive's only one, under its plain name.
  const std::string joliet = Shell("isoinfo -J -l -i " + first);
  EXPECT_NE(joliet.find("arc.bxa "), std::string::npos) << joliet;
  EXPECT_NE(Shell("isoinfo -l -i " + first).find(" ARC.BXA"), std::string::npos);
  std::string udf = Shell("udfinfo " + first + " 2>&1");
  EXPECT_NE(udf.find("numfiles=1\n"), std::string::npos) << udf;
  // Both volumes read back as the archive.
  const std::string second_listing = Shell("isoinfo -J -l -i " + (state_ / "disc.img"));
  auto root = backup_test::MemoryNode::Root();
  const std::string one = Extract(joliet, "arc.bxa", "disc1.img");
  const std::string two = Extract(second_listing, "arc2.bxa");
  ASSERT_FALSE(one.empty());
  ASSERT_FALSE(two.empty()) << second_listing;
  root->Put(u"arc.bxa", backup_test::Bytes(one.begin(), one.end()));
  root->Put(u"arc2.bxa", backup_test::Bytes(two.begin(), two.end()));
  backup_test::MemoryDir folder(root);
  std::unique_ptr<ri_file> reader = OpenMultiFileArchive(&folder, u"arc.bxa", nullptr, error, true, 0);
  ASSERT_TRUE(reader) << Common::WideToUtf8String(error.Message());
  std::string back(reader->Size(), '\0');
  reader->Read(back.data(), back.size());
  EXPECT_TRUE(back == data);
}

TEST_F(DiscArchiveTest, AClosingSessionThatCannotBeRecordedFailsTheClose) {
  // The archive's own session lists it in UDF alone: a close that cannot
  // write the session listing it for ISO 9660 and Joliet readers is a failure.
  struct Case {
    const char* what;
    const char* from;
    const char* to;
  } cases[] = {
      {"the recorder reports another medium kind", "\"pseudo\"", "\"rewritable\""},
      {"the recorder reports a smaller medium", "\"capacity\": 100000", "\"capacity\": 1500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink((state_ / "disc.img").c_str());
    WriteFile(state_ / "disc.json", "{\"kind\": \"dvd\", \"capacity\": 100000, \"sessions\": [], \"media\": \"pseudo\"}");
    CDRArchiveWriter writer(Recorder("dev=1,0,0", u"\\\\?\\cdrom0"));
    writer.OpenSession();
    ASSERT_FALSE(writer.HasError());
    std::unique_ptr<o_file> volume = writer.Create(u"arc.bxa", 0, 1 << 20);
    ASSERT_NE(volume, nullptr) << Common::WideToUtf8String(writer.PeekError().Message());
    const std::string data = Pattern(10000, 8);
    volume->Write(data.data(), data.size());
    volume->Flush();
    writer.CloseFile(std::move(volume));
    ASSERT_FALSE(writer.HasError()) << Common::WideToUtf8String(writer.PeekError().Message());
    std::string json = ReadFile(state_ / "disc.json");
    ASSERT_NE(json.find(c.from), std::string::npos) << json;
    json.replace(json.find(c.from), std::strlen(c.from), c.to);
    WriteFile(state_ / "disc.json", json);
    writer.CloseSession();
    EXPECT_EQ(writer.TakeError().Code(), file_error::kWrite);
  }
}

TEST_F(DiscArchiveTest, ARewritableMediumStartIsJudgedAsTheRecorderLeavesIt) {
  // After the first session only the ISO 9660 descriptors at the start are
  // replaced: the UDF recognition sequence behind them stays. Other bytes
  // there still mark a start this writer did not leave.
  struct Case {
    const char* what;
    const char* cleared_id;  // the start sector holding this identifier is zeroed
    int stray_sector;        // a byte set in this sector, 0 for none
    bool opens;
  } cases[] = {
      {"as the recorder leaves it", nullptr, 0, true},
      {"a stray byte behind the recognition sequence", nullptr, 30, false},
      {"a recognition sequence without its end", "TEA01", 0, false},
  };
  const std::string image = state_ / "disc.img";
  WriteFile(state_ / "disc.json", "{\"kind\": \"dvd\", \"capacity\": 100000, \"sessions\": [], \"media\": \"rewritable\"}");
  Common::Error error = WriteArchive(u"arc.bxa", Pattern(70000, 11));
  ASSERT_FALSE(error.Failed()) << Common::WideToUtf8String(error.Message());
  const std::string written = ReadFile(image);
  ASSERT_GE(written.size(), 32u * 2048);
  const auto sessions = Sessions();
  ASSERT_FALSE(sessions.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = written;
    bool found = false;
    for (size_t sector = 16; sector < 32; ++sector) {
      if (bytes.compare(sector * 2048 + 1, 5, "BEA01") == 0) found = true;
      if (c.cleared_id && bytes.compare(sector * 2048 + 1, 5, c.cleared_id) == 0)
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(sector * 2048), 2048, '\0');
    }
    EXPECT_TRUE(found);  // the fake leaves what follows the descriptors
    if (c.stray_sector) bytes[static_cast<size_t>(c.stray_sector) * 2048 + 100] = 1;
    WriteFile(image, bytes);
    CDRArchiveWriter writer(Recorder("dev=1,0,0", u"\\\\?\\cdrom0"));
    writer.OpenSession();
    if (c.opens) {
      ASSERT_FALSE(writer.HasError()) << Common::WideToUtf8String(writer.PeekError().Message());
      EXPECT_EQ(writer.NextSector(), (sessions.back().first + sessions.back().second + 31) / 32 * 32);
    } else {
      // Not a full disk: the start describes no session this writer left.
      const Common::Error refused = writer.TakeError();
      EXPECT_EQ(refused.Code(), file_error::kCorrupted);
      EXPECT_EQ(refused.Message(), u"The previous session on the medium is damaged.");
      EXPECT_EQ(writer.GetState(), CDRArchiveWriter::kClosed);
    }
  }
}

std::vector<uint32_t> g_sleeps;
void RecordSleep(uint32_t ms) { g_sleeps.push_back(ms); }

TEST_F(DiscArchiveTest, OneDriveFamilySettlesBeforeAskingAPseudoOverwriteMedium) {
  struct Case {
    const char* media;
    const char* vendor;
    size_t settles;
  } cases[] = {
      {"pseudo", "HL-DT-ST", 1},
      {"pseudo", "MAKER", 0},
      {"rewritable", "HL-DT-ST", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.media) + " " + c.vendor);
    ::unlink((state_ / "disc.img").c_str());
    WriteFile(state_ / "disc.json", std::string("{\"kind\": \"dvd\", \"capacity\": 100000, \"sessions\": [], ") +
                                        "\"media\": \"" + c.media + "\"}");
    Common::Error error = WriteArchive(u"arc.bxa", Pattern(70000, 6));
    ASSERT_FALSE(error.Failed()) << Common::WideToUtf8String(error.Message());

    DeviceRecord record = Recorder("dev=1,0,0", u"\\\\?\\cdrom0");
    SetRecordText(record.vendor, sizeof record.vendor, c.vendor);
    CDRArchiveWriter writer(record);
    writer.OpenSession();
    ASSERT_FALSE(writer.HasError()) << Common::WideToUtf8String(writer.PeekError().Message());
    writer.Rename(u"arc.bxa", u"renamed.bxa");
    g_sleeps.clear();
    {
      Common::ScopedSleeper sleeper(&RecordSleep);
      writer.CloseSession();
    }
    ASSERT_FALSE(writer.HasError()) << Common::WideToUtf8String(writer.PeekError().Message());
    EXPECT_EQ(std::count(g_sleeps.begin(), g_sleeps.end(), 60000u), static_cast<long>(c.settles));
    // The rename went onto the medium as a further session.
    std::string listing = Shell("isoinfo -J -l -i " + (state_ / "disc.img"));
    EXPECT_NE(listing.find("renamed.bxa"), std::string::npos) << listing;
  }
}

TEST_F(DiscArchiveTest, ALowFifoWithoutBurnFreeAsksForPaddingOnce) {
  struct Case {
    const char* progress;
    uint32_t padding;
  } cases[] = {
      {"BURN-Free is OFF.\r\nTrack 01:    1 of    2 MB written (fifo  12%) [buf  90%]\r", 0x100000},
      {"Turning BURN-Free on\r\nTrack 01:    1 of    2 MB written (fifo  12%) [buf  90%]\r", 0},
      {"BURN-Free is OFF.\r\nTrack 01:    1 of    2 MB written (fifo  80%) [buf  90%]\r", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.progress);
    Disc("cd", 200000);
    ::unlink((state_ / "disc.img").c_str());
    WriteFile(state_ / "progress.txt", c.progress);
    CDRArchiveWriter writer(Recorder("dev=1,0,0", u"\\\\?\\cdrom0"));
    writer.OpenSession();
    ASSERT_FALSE(writer.HasError());
    std::unique_ptr<o_file> volume = writer.Create(u"arc.bxa", 0, 1 << 20);
    ASSERT_NE(volume, nullptr) << Common::WideToUtf8String(writer.PeekError().Message());
    const std::string data = Pattern(10000, 7);
    volume->Write(data.data(), data.size());
    writer.CloseFile(std::move(volume));
    EXPECT_FALSE(writer.HasError());
    EXPECT_EQ(writer.PaddingSize(), c.padding);
    EXPECT_EQ(writer.PaddingSize(), 0u);  // asked for once
  }
  ::unlink((state_ / "progress.txt").c_str());
}

TEST_F(DiscArchiveTest, SessionOpeningAndSpaceRules) {
  Disc("cd", 607);
  DeviceRecord record = Recorder("dev=1,0,0", u"\\\\?\\cdrom0");
  {
    CDRArchiveWriter writer(record);
    writer.OpenSession();
    EXPECT_EQ(writer.TakeError().Code(), file_error::kDiskFull);
    EXPECT_EQ(writer.GetState(), CDRArchiveWriter::kClosed);
    EXPECT_EQ(writer.Create(u"x", 0, 10), nullptr);
    EXPECT_EQ(writer.TakeError().Code(), file_error::kNotSupported);
  }
  Disc("cd", 5000);
  {
    CDRArchiveWriter writer(record);
    writer.OpenSession();
    ASSERT_FALSE(writer.HasError());
    EXPECT_EQ(writer.GetState(), CDRArchiveWriter::kSessionOpen);
    int64_t max = writer.MaxFileSize(u"arc.bxa", true);
    EXPECT_GT(max, 0);
    EXPECT_LT(max, 5000 * 2048);
    EXPECT_EQ(writer.Create(u"arc.bxa", 5001LL * 2048, 6000LL * 2048), nullptr);
    EXPECT_EQ(writer.TakeError().Code(), file_error::kCreate);
  }
  {
    CDRArchiveWriter writer(record);
    writer.OpenSession();
    writer.CloseSession();  // nothing changed: nothing is recorded
    EXPECT_FALSE(writer.HasError());
    EXPECT_EQ(Calls().find("driveropts"), std::string::npos);
  }
  Disc("dvd", 100000);
  {
    CDRArchiveWriter writer(record);
    writer.OpenSession();
    ASSERT_FALSE(writer.HasError());
    EXPECT_EQ(writer.MaxFileSize(u"arc.bxa", false), kUnlimitedSize);
  }
}

}  // namespace
}  // namespace backupmedia
