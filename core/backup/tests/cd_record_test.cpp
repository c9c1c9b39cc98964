/*
 * Runs the recorder wrapper against small shell scripts standing in for the real programs, then
 * checks the text parsers on fixed sample output. The process tests share one pattern: write a
 * settings file naming the script folder, write a script, start it through a CDRecord, and inspect
 * the text it collected and its cursor. A run goes either through RunAndWait in one call, or
 * through StartAsync, WriteInput and FinishAsync in that order. Settings folder and watchdog time
 * are process-wide, so the fixture restores both after each test. The rule tests start no process
 * and need no fixture.
 */
#include "core/backup/cd_record.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/win/registry.h"
#include "testing/support/temp_folder.h"

namespace backupmedia {
namespace {

using test_support::TempFolder;

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // mode changes and before a script can be started.
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A programs folder with small shell scripts under the recorder programs'
// names, and the settings that point at it.
class CDRecordRun : public ::testing::Test {
 protected:
  // The folder checks come first because an ASSERT leaves SetUp at once, so the registry is not
  // pointed at an empty path.
  void SetUp() override {
    ASSERT_FALSE(registry_.Path().empty());
    ASSERT_FALSE(programs_.Path().empty());
    platform::SetRegistryFolder(registry_.Path());
  }
  // Both settings are static and outlive the fixture; without this reset the 200 ms watchdog of
  // one test would cut short programs in later ones.
  void TearDown() override {
    platform::SetRegistryFolder("");
    CDRecord::SetWatchdog(std::chrono::hours(6));
  }
  // Writes the key's default value (the "@" entry) as registry export text. A test that skips this
  // call runs with no programs folder configured.
  void PointSettingsAt(const std::string& folder) {
    WriteFile(registry_ / "registry.reg",
              "[HKEY_LOCAL_MACHINE\\Software\\Veltrane\\CDRecord2]\r\n@=\"" + folder + "\"\r\n");
  }
  // Mode 0700 supplies the execute bit that the default 0600 lacks; without it the script could
  // not be started.
  void Program(const std::string& name, const std::string& body) {
    WriteFile(programs_ / name, "#!/bin/sh\n" + body, 0700);
  }

  // gtest builds a new fixture object for each test, so scripts and settings from one test do not
  // reach the next.
  TempFolder registry_{"pft-reg"};
  TempFolder programs_{"pft-rec"};
};

TEST_F(CDRecordRun, WithoutSettingsNothingIsStartedByBareName) {
  CDRecord record;
  // Preset to the opposite of the expected result, here and in the other tests, so the later check
  // shows that the call really wrote the flag.
  bool ok = true;
  EXPECT_FALSE(record.RunAndWait({kCdRecordProgram, "-scanbus"}, 0, ok));
  EXPECT_FALSE(ok);
  EXPECT_EQ(record.Output(), "> cdrecord2.exe -scanbus\r\n\r\nCreateProcess failed with error 2\r\n");
}

TEST_F(CDRecordRun, RunsToTheEndAndScansOnlyThisRunsOutput) {
  PointSettingsAt(programs_.Path());
  Program(kCdRecordProgram, "echo \"args:$*\"\necho to-stderr >&2\nexit 0\n");
  CDRecord record;
  bool ok = false;
  ASSERT_TRUE(record.RunAndWait({kCdRecordProgram, "dev=1,0,0", "-toc"}, 0, ok));
  EXPECT_TRUE(ok);
  std::u16string folder = record.Folder();
  // The echoed command shows the POSIX path in Windows form: /tmp/x becomes C:\tmp\x. Slashes are
  // turned before the arguments are appended, so the conversion covers the program path alone.
  std::string echo = "> C:" + programs_.Path() + "/" + std::string(kCdRecordProgram);
  for (char& c : echo)
    if (c == '/') c = '\\';
  echo += " dev=1,0,0 -toc\r\n";
  ASSERT_EQ(record.Output().substr(0, echo.size()), echo);
  // The cursor sits just past the echoed command line, so a scan cannot mistake the command's own
  // arguments for program output.
  EXPECT_EQ(record.Cursor(), echo.size());
  std::string rest = record.Output().substr(record.Cursor());
  EXPECT_NE(rest.find("args:dev=1,0,0 -toc\n"), std::string::npos);
  EXPECT_NE(rest.find("to-stderr\n"), std::string::npos);
  EXPECT_EQ(rest.substr(rest.size() - 2), "\r\n");

  // A second run appends; the cursor moves to its output.
  size_t before = record.Output().size();
  ASSERT_TRUE(record.RunAndWait({kCdRecordProgram, "again"}, 0, ok));
  EXPECT_GT(record.Cursor(), before);
  EXPECT_EQ(record.Output().substr(0, before).find("again"), std::string::npos);
}

TEST_F(CDRecordRun, NonZeroStatusIsReportedAfterTheOutput) {
  PointSettingsAt(programs_.Path());
  Program(kCdRecordProgram, "echo partial\nexit 3\n");
  CDRecord record;
  bool ok = true;
  // The return value tells whether the program was started and ok whether it ended with status 0,
  // so a script exiting with 3 gives true and false.
  ASSERT_TRUE(record.RunAndWait({kCdRecordProgram, "-atip"}, 0, ok));
  EXPECT_FALSE(ok);
  const std::string& out = record.Output();
  EXPECT_NE(out.find("partial\n\r\nProcess terminated with status 3\r\n"), std::string::npos);
}

TEST_F(CDRecordRun, BinaryRunKeepsTheBytesExactly) {
  PointSettingsAt(programs_.Path());
  // The script emits a NUL and a CR LF pair to show that neither ends nor alters the data, while
  // the stderr text must stay out of the captured bytes.
  Program(kReadCdProgram, "printf 'A\\000B\\r\\n'\necho noise >&2\n");
  CDRecord record;
  bool ok = false;
  // The range ends at start plus count: sector 16 with 2 sectors gives sectors=16-18.
  ASSERT_TRUE(record.RunAndWait({kReadCdProgram, "dev=1,0,0", "-s", SectorsArgument(16, 2), "f=-"},
                                CDRecord::BinaryOutput, ok));
  EXPECT_TRUE(ok);
  // The explicit length 5 is needed because a plain literal would stop at the NUL after the first
  // letter.
  EXPECT_EQ(record.Output().substr(record.TokenStart()), std::string("A\0B\r\n", 5));
  EXPECT_NE(record.Output().find("sectors=16-18 f=-"), std::string::npos);
}

TEST_F(CDRecordRun, BackgroundRunTakesItsInputAndRefusesASecondRun) {
  PointSettingsAt(programs_.Path());
  Program(kCdRecordProgram, "cat > \"$1\"\necho written\n");
  std::string target = programs_ / "track.bin";
  // Far larger than a default Linux pipe buffer, so WriteInput has to continue through partial
  // progress while cat drains the pipe.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  // 131 is odd, so the pattern runs through all 256 byte values before repeating (7, 138, 13,
  // ...). Dropped or swapped bytes then show up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);

  CDRecord record;
  ASSERT_TRUE(record.StartAsync({kCdRecordProgram, target}));
  bool ok = true;
  // Both kinds of start are refused while a run is active, and the file comparison below shows
  // that the refusals left the running child undisturbed.
  EXPECT_FALSE(record.RunAndWait({kCdRecordProgram, "-eject"}, 0, ok));
  EXPECT_FALSE(record.StartAsync({kCdRecordProgram, target}));
  ASSERT_TRUE(record.WriteInput(data.data(), data.size()));
  // cat ends only at end of input, so finishing has to close the child's input before waiting. The
  // target file is complete only after this returns.
  EXPECT_TRUE(record.FinishAsync());
  EXPECT_EQ(ReadFile(target), data);
  EXPECT_NE(record.Output().find("written"), std::string::npos);
  EXPECT_FALSE(record.FinishAsync());  // nothing running any more
}

// Writing to a pipe with no reader raises SIGPIPE, which by default ends the process. The write
// must instead return false and leave a WriteFile message in the output.
TEST_F(CDRecordRun, WritingToAChildThatLeftFailsWithoutEndingTheProcess) {
  PointSettingsAt(programs_.Path());
  Program(kGrowisofsProgram, "exit 0\n");
  CDRecord record;
  ASSERT_TRUE(record.StartAsync({kGrowisofsProgram, "-Z", DvdDeviceArgument(0)}));
  std::string data(1 << 20, 'x');
  bool wrote = true;
  // The first writes may still succeed while the child is exiting, so the loop repeats, with 64
  // MiB as its upper limit.
  for (int i = 0; i < 64 && wrote; ++i) wrote = record.WriteInput(data.data(), data.size());
  EXPECT_FALSE(wrote);
  record.FinishAsync();
  EXPECT_NE(record.Output().find("WriteFile"), std::string::npos);
}

TEST_F(CDRecordRun, ChildInheritsOnlyItsHandlesAndTheVolume) {
  PointSettingsAt(programs_.Path());
  Program(kCdRecordProgram, "ls /proc/self/fd | sort -n | tr '\\n' ' '\necho\necho \"aspi=$ASPI_DEV\"\n");
  std::string volume_path = programs_ / "volume";
  WriteFile(volume_path, "v");
  // Opened close-on-exec, so the child can receive it only through SetInheritedVolume.
  int volume = ::open(volume_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(volume, 0);
  // Lacking the flag, this one would survive exec by default, so the runner has to keep it from
  // the child itself.
  int stray = ::open(volume_path.c_str(), O_RDONLY);  // not close-on-exec on purpose
  ASSERT_GE(stray, 0);

  CDRecord record;
  record.SetInheritedVolume(volume);
  record.SetChildEnvironment({"ASPI_DEV=3,1,0,0"});
  bool ok = false;
  ASSERT_TRUE(record.RunAndWait({kCdRecordProgram, "-scanbus"}, 0, ok));
  EXPECT_TRUE(ok);
  std::string rest = record.Output().substr(record.Cursor());
  // ls itself opens one more descriptor for the listing.
  EXPECT_EQ(rest.find("0 1 2 3 "), 0u) << rest;
  // tr turns each newline into a space, so even the last descriptor has a space on both sides and
  // 15 would not match as 5.
  EXPECT_EQ(rest.find(" 5 "), std::string::npos) << rest;
  EXPECT_NE(rest.find("aspi=3,1,0,0"), std::string::npos);
  // The variable goes into the child's environment only; the test process must not see it.
  EXPECT_EQ(getenv("ASPI_DEV"), nullptr);
  ::close(volume);
  ::close(stray);
}

TEST_F(CDRecordRun, WatchdogStopsAHungProgram) {
  PointSettingsAt(programs_.Path());
  // exec replaces the shell with sleep, so the kill hits the sleeping process itself. A separate
  // sleep child could outlive the shell and hold the output pipe open for 30 seconds.
  Program(kCdRecordProgram, "echo started\nexec sleep 30\n");
  CDRecord::SetWatchdog(std::chrono::milliseconds(200));
  CDRecord record;
  bool ok = true;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(record.RunAndWait({kCdRecordProgram, "-toc"}, 0, ok));
  EXPECT_FALSE(ok);
  // The limit lies below the script's 30 second sleep, so passing means the program was stopped
  // and did not end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // 137 is 128 plus 9, the shell convention for a process ended by SIGKILL.
  EXPECT_NE(record.Output().find("Process terminated with status 137"), std::string::npos);
}

TEST_F(CDRecordRun, RefillReadsUntilALineEnds) {
  PointSettingsAt(programs_.Path());
  Program(kCdRecordProgram, "printf 'Track 01: 1 of 5 MB written (fifo 100%%) [buf  99%%]\\r'\nsleep 0.1\nprintf 'done'\n");
  // Drive the scanner the way a progress monitor does.
  class Monitor : public CDRecord {
   public:
    std::vector<uint32_t> seen;
    void ConsumeOutput() override {
      while (!EndOfOutput()) {
        Refill();
        // The closing bracket counts as an end too, so the fifo figure is seen without waiting for
        // the line to finish. The script's text splits into a piece ending in "(fifo 100%)", then
        // " [buf  99%]" with its CR, then "done".
        size_t end = Output().find_first_of("\n\r)", Cursor());
        std::string piece = Output().substr(Cursor(), end == std::string::npos ? std::string::npos : end - Cursor() + 1);
        uint32_t percent = 0;
        if (FindFifoPercent(piece, percent)) seen.push_back(percent);
        // With no terminator left, npos + 1 would wrap to 0 and rescan everything, so the cursor
        // goes to the end of the text instead.
        SetCursor(end == std::string::npos ? Output().size() : end + 1);
      }
    }
  } monitor;
  ASSERT_TRUE(monitor.StartAsync({kCdRecordProgram}));
  EXPECT_TRUE(monitor.FinishAsync());
  // Exactly one entry means no piece was scanned twice and the buf figure was not taken for a fifo
  // one.
  ASSERT_EQ(monitor.seen.size(), 1u);
  EXPECT_EQ(monitor.seen[0], 100u);
}

// ---- Line rules ----------------------------------------------------------

TEST(CDRecordRules, BusScanLines) {
  struct Case {
    std::string line;
    bool match;
    std::string device;
  } cases[] = {
      {"\t1,0,0\t  100) 'HL-DT-ST' 'DVDRAM GH24NSB0 ' 'LW00' Removable CD-ROM", true, "dev=1,0,0"},
      {"\t12,345,6\t  1) 'ABCDEFGH' '0123456789abcdef' 'r1  ' Removable CD-ROM", true, "dev=12,345,6"},
      {"\t1,0,0\t  100) 'HL-DT-ST' 'DVDRAM GH24NSB0 ' 'LW00' Removable Disk", false, ""},
      {"\t1,0,0\t  100) 'SHORT' 'DVDRAM GH24NSB0 ' 'LW00' Removable CD-ROM", false, ""},
      {"\t1234,0,0\t  100) 'HL-DT-ST' 'DVDRAM GH24NSB0 ' 'LW00' Removable CD-ROM", false, ""},
      {" 1,0,0\t  100) 'HL-DT-ST' 'DVDRAM GH24NSB0 ' 'LW00' Removable CD-ROM", false, ""},
      {"\t1,0,0\t  101) *", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    std::string device;
    EXPECT_EQ(ParseScanBusLine(c.line, device), c.match) << c.line;
    if (c.match) {
      EXPECT_EQ(device, c.device);
    }
  }
  auto devices = ParseScanBus(
      "scsibus1:\r\n\t1,0,0\t  100) 'HL-DT-ST' 'DVDRAM GH24NSB0 ' 'LW00' Removable CD-ROM\r\n"
      "\t1,1,0\t  101) *\r\n\t1,2,0\t  102) 'A       ' 'B               ' 'C   ' Removable CD-ROM\n");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1], "dev=1,2,0");
}

// Quoted fields must have their full width, so the three-character 'LW0' is refused, while padding
// is trimmed from the stored value. DEVNODE takes hex digits in either case.
TEST(CDRecordRules, CapabilityLines) {
  CapabilityReport report;
  EXPECT_EQ(ParseCapabilityLine("Vendor_info    : 'HL-DT-ST'", report), CapabilityLine::kVendor);
  EXPECT_EQ(ParseCapabilityLine("Identifikation : 'DVDRAM GH24NSB0 '", report), CapabilityLine::kProduct);
  EXPECT_EQ(ParseCapabilityLine("Revision       : 'LW00'", report), CapabilityLine::kRevision);
  EXPECT_EQ(report.vendor, "HL-DT-ST");
  EXPECT_EQ(report.product, "DVDRAM GH24NSB0");
  EXPECT_EQ(report.revision, "LW00");
  EXPECT_EQ(ParseCapabilityLine("Revision       : 'LW0'", report), CapabilityLine::kNone);
  EXPECT_EQ(ParseCapabilityLine("DEVNODE: ec93000A", report), CapabilityLine::kDeviceKey);
  EXPECT_EQ(report.device_key, 0xEC93000Au);
  EXPECT_EQ(ParseCapabilityLine("DEVNODE: xyz", report), CapabilityLine::kNone);
  EXPECT_FALSE(report.recorder);
  EXPECT_EQ(ParseCapabilityLine("Device seems to be: Generic mmc2 DVD-R/DVD-RW.", report), CapabilityLine::kNone);
  EXPECT_EQ(ParseCapabilityLine("Device seems to be: ", report), CapabilityLine::kNone);
  EXPECT_EQ(ParseCapabilityLine("  Does write CD-R media", report), CapabilityLine::kRecorder);
  EXPECT_TRUE(report.recorder);
  // Fresh reports keep the recorder flag set above from influencing the following cases.
  CapabilityReport other;
  EXPECT_EQ(ParseCapabilityLine("  Does write DVD-RAM media", other), CapabilityLine::kRecorder);
  CapabilityReport third;
  EXPECT_EQ(ParseCapabilityLine("  Does not write CD-R media", third), CapabilityLine::kNone);
  EXPECT_EQ(ParseCapabilityLine("Device seems to be: Plextor PX-716", third), CapabilityLine::kRecorder);
  // An inner NUL becomes a space, while trailing spaces and NULs are dropped.
  EXPECT_EQ(TrimCopy(std::string("AB\0C \0 ", 7)), "AB C");
}

// Capacity is the lead-out address minus 152, so 153 gives 1, and it is capped at 358248, so
// 358401 gives the same as 358400. Whichever ATIP line comes first decides: a lead-in of -150
// means DVD, but a lead-out of 1000 ahead of it gives 848. "Found DVD" and "media" must share a
// line; otherwise the default capacity applies.
TEST(CDRecordRules, AtipCapacity) {
  struct Case {
    std::string output;
    uint32_t capacity;
  } cases[] = {
      {"No disk / Wrong disk!\r\n", 0},
      {"ATIP start of lead in:  -150 (00:00/00)\r\n", kDvdMedium},
      {"ATIP start of lead out: 152 (00:00/00)\r\n", 0},
      {"ATIP start of lead out: 153 (00:00/00)\r\n", 1},
      {"ATIP start of lead out: 358400 (79:59/74)\r\n", 358248},
      {"ATIP start of lead out: 358401 (79:59/74)\r\n", 358248},
      {"ATIP start of lead out: 336225 (74:45/00)\r\n", 336225 - 152},
      {"ATIP start of lead in:  -150 (x)\r\nATIP start of lead out: 1000 (y)\r\n", kDvdMedium},
      {"ATIP start of lead out: 1000 (y)\r\nATIP start of lead in:  -150 (x)\r\n", 848},
      {"blah mmc_mdvd blah", kDvdMedium},
      {"please use dvd+rw-mediainfo", kDvdMedium},
      {"Found DVD+RW media\r\n", kDvdMedium},
      {"Found DVD\r\n media\r\n", kDefaultCdCapacity},
      {"nothing here", kDefaultCdCapacity},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseAtip(c.output), c.capacity) << c.output;
}

TEST(CDRecordRules, TocMsinfoAndDryRun) {
  TocInfo toc = ParseToc(
      "first: 1 last 2\r\ntrack:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1\r\n"
      "track:   2 lba:     11702 (    46808) 02:38:02 adr: 1 control: 4 mode: 1\r\n"
      "track:lout lba:     24198 (    96792) 05:24:48 adr: 1 control: 4 mode: -1\r\n");
  EXPECT_EQ(toc.last_track_start, 11702u);
  EXPECT_EQ(toc.lead_out, 24198u);
  // A lead-out of 0 is replaced by 0xFFFF0000 and not passed on as an address.
  EXPECT_EQ(ParseToc("track:lout lba: 0 (0)\r\n").lead_out, 0xFFFF0000u);

  uint32_t a = 0, b = 0;
  // The first line holding just two numbers wins, so "5,6" is ignored. Trailing text or a missing
  // first number disqualifies a line, and the result is then 0.
  EXPECT_EQ(ParseMsinfo("noise\r\n0,11702\r\n5,6\r\n", a, b), 2);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 11702u);
  EXPECT_EQ(ParseMsinfo("0,11702 more\r\n,5\r\n", a, b), 0);

  DryRunInfo info = ParseDryRun(
      "Emulating multiple sessions on rewritable media\r\nLast recorded address: 100\r\n"
      "Next session start: 2000\r\nPrevious session start: 16\r\nTotal disc capacity: 2295104\r\n"
      "Next session start: 12x\r\n");
  EXPECT_EQ(info.emulation, 2u);
  EXPECT_EQ(info.last_recorded, 100u);
  EXPECT_EQ(info.next_session, 2000u);
  EXPECT_EQ(info.previous_session, 16u);
  // The capacity is reduced by a thousandth, rounded down: 2295104 / 1000 is 2295, leaving
  // 2292809. The malformed "12x" line leaves next_session at 2000.
  EXPECT_EQ(info.capacity, 2295104u - 2295u);
  EXPECT_EQ(ParseDryRun("Emulating multiple sessions on pseudo overwrite media\n").emulation, 1u);
}

TEST(CDRecordRules, ProgressAndBurnFree) {
  uint32_t percent = 0;
  EXPECT_TRUE(FindFifoPercent("Track 01:    3 of  600 MB written (fifo  97%) [buf 100%]", percent));
  EXPECT_EQ(percent, 97u);
  EXPECT_FALSE(FindFifoPercent("(fifo x%)", percent));
  struct Case {
    const char* text;
    // Three results: 1 for on, 0 for off, -1 when neither is stated. Case is ignored, but the word
    // has to end there, so "offline" does not count as off.
    int result;
  } cases[] = {{"Turning BURN-Free on", 1}, {"BURN-Free is OFF.", 0}, {"BURN-Free is On.\r\n", 1},
               {"BURN-Free was used", -1},  {"BURN-Free offline", -1}, {"Turning BURN-Free off\n", 0}};
  for (const Case& c : cases) EXPECT_EQ(ParseBurnFree(c.text), c.result) << c.text;
  EXPECT_EQ(GrowisofsOptions(1000, true, 32),
            "-use-the-force-luke=4gms,appendable,noread,notray,spare,tty,tracksize=1000,seek=32");
  EXPECT_EQ(SessionArgument(32), "16,32");
}

}  // namespace
}  // namespace backupmedia
