// The recorder programs: finding them, running one as a child process with
// redirected standard handles, collecting what it prints, feeding it data,
// and the scanner its callers use to recognise the lines they care about.
//
// Divisions of this header: the runner class; the scanner's line rules for
// each command (pure functions over the collected text, so they are tested
// without a child); the command-line builders.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/noncopyable.h"
#include "core/include/file/file.h"

namespace backupmedia {

inline constexpr const char* kCdRecordProgram = "cdrecord2.exe";
inline constexpr const char* kGrowisofsProgram = "growisofs.exe";
inline constexpr const char* kReadCdProgram = "readcd.exe";
inline constexpr const char* kGrowisofsForce = "-use-the-force-luke=4gms,appendable,noread,notray,spare,tty";

class CDRecord : public Common::NonCopyable {
 public:
  enum RunFlags : uint32_t {
    InputPipe = 1,     // the child's standard input is a pipe this object writes
    BinaryOutput = 2,  // standard error to the null device, output never logged, no line break after it
  };

  CDRecord();
  virtual ~CDRecord();

  // Runs a program to its end. False (exit_ok false) while another run of this
  // object is in progress or when the child could not be created; otherwise
  // true, exit_ok telling whether it exited with status 0. Afterwards the
  // cursor stands at the first byte the child printed.
  bool RunAndWait(const std::vector<std::string>& arguments, uint32_t flags, bool& exit_ok);
  // Starts a program whose standard input is a pipe; true once the child exists.
  bool StartAsync(const std::vector<std::string>& arguments);
  // All bytes to the child's standard input.
  bool WriteInput(const void* data, uint64_t length);
  // Ends the input, waits for the child and its reader; true on exit status 0.
  bool FinishAsync();

  // Scanner primitives.
  bool BeginToken();
  uint32_t ParseNumber();
  void Refill();
  void ResetScan();
  void FlushLog();

  const std::string& Output() const { return output_; }
  std::string& MutableOutput() { return output_; }
  size_t Cursor() const { return cursor_; }
  void SetCursor(size_t position) { cursor_ = position; }
  size_t TokenStart() const { return token_start_; }
  bool EndOfOutput() const { return end_of_output_.load(); }
  // The programs' folder as found in the settings (Windows form, ending '\'),
  // empty when none is configured.
  const std::u16string& Folder();

  // A child still running after this long is killed; its output then ends.
  // Generous by default: a DVD session takes long, a hung program longer.
  static void SetWatchdog(std::chrono::milliseconds limit);
  static std::chrono::milliseconds Watchdog();

  // The descriptor the children inherit beside their standard handles (the
  // locked recorder volume), -1 for none, and the extra environment entries
  // ("NAME=value") they get; nothing leaks into this process's environment.
  void SetInheritedVolume(int descriptor) { inherited_volume_ = descriptor; }
  void SetChildEnvironment(std::vector<std::string> entries) { child_environment_ = std::move(entries); }

 protected:
  virtual void ConsumeOutput();
  virtual bool StartProcess();

  void ReadAllOutput();
  bool WaitForExit();
  void AddNote(const char* function, uint32_t error);
  bool RunInProgress() const;

  std::vector<std::string> arguments_;
  uint32_t flags_ = 0;

 private:
  void LookUpFolder();
  void StartWatchdog();
  void StopWatchdog();
  // Reads once from the output pipe into the buffer; 0 at the end or on failure.
  size_t ReadPiece();

  std::string output_;
  std::string input_notes_;
  size_t cursor_ = 0;
  size_t token_start_ = 0;
  std::atomic<bool> end_of_output_{false};
  std::unique_ptr<o_file> debug_log_;
  uint64_t logged_length_ = 0;
  std::u16string folder_;
  std::string linux_folder_;
  bool folder_looked_up_ = false;
  int input_fd_ = -1;
  int output_fd_ = -1;
  int pid_ = -1;
  std::thread reader_;
  bool reader_result_ = false;
  int inherited_volume_ = -1;
  std::vector<std::string> child_environment_;

  struct WatchdogState;
  std::shared_ptr<WatchdogState> watchdog_;
};

// ---- Line rules --------------------------------------------------------

// One line of the bus scan: the device text ("dev=" + bus,target,lun), or
// false when the line is not a removable CD-ROM line.
bool ParseScanBusLine(const std::string& line, std::string& device_text);
// All devices of a bus-scan output, in order.
std::vector<std::string> ParseScanBus(const std::string& output);

struct CapabilityReport {
  std::string vendor, product, revision;
  bool has_device_key = false;
  uint32_t device_key = 0;
  bool recorder = false;
};
enum class CapabilityLine { kNone, kVendor, kProduct, kRevision, kDeviceKey, kRecorder };
// Applies the capability rules to one line.
CapabilityLine ParseCapabilityLine(const std::string& line, CapabilityReport& report);
// Trailing spaces and NULs dropped, remaining NULs become spaces.
std::string TrimCopy(const std::string& text);

// The medium's capacity in 2048-byte sectors from the "-atip" output (0: no
// usable disc; 0xFFFFFFFF: a DVD).
uint32_t ParseAtip(const std::string& output);
inline constexpr uint32_t kDvdMedium = 0xFFFFFFFFu;
inline constexpr uint32_t kDefaultCdCapacity = 332848;

struct TocInfo {
  uint32_t last_track_start = 0;
  uint32_t lead_out = 0;
};
TocInfo ParseToc(const std::string& output);

// The last session's start and the next writable address; the count of
// numbers read (2), or 0.
int ParseMsinfo(const std::string& output, uint32_t& last_start, uint32_t& next_writable);

struct DryRunInfo {
  uint32_t emulation = 0;
  uint32_t last_recorded = 0;
  uint32_t next_session = 0;
  uint32_t previous_session = 0;
  uint32_t capacity = 0;
};
DryRunInfo ParseDryRun(const std::string& output);

// The writing run's progress: a "(fifo N%)" anywhere, and BURN-Free reports.
bool FindFifoPercent(const std::string& text, uint32_t& percent);
// "Turning BURN-Free on", "BURN-Free is OFF." ...: 1 on, 0 off, -1 none.
int ParseBurnFree(const std::string& segment);

// Splits text into lines ("\n" or "\r\n"); a trailing piece without a line
// end counts as a line.
std::vector<std::string> SplitLines(const std::string& text);

// ---- Command lines -----------------------------------------------------

std::string GrowisofsOptions(uint32_t track_sectors, bool with_seek, uint32_t seek_sector);
std::string DvdDeviceArgument(unsigned long handle);
std::string SessionArgument(uint32_t start_sector);
std::string SectorsArgument(uint32_t first, uint32_t count);

}  // namespace backupmedia
