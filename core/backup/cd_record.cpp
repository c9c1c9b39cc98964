// Divisions: finding the programs; starting a child; running to the end and
// in the background; the scanner; the line rules; the command lines.
#include "core/backup/cd_record.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>

#include "core/common/logs/debug_log.h"
#include "core/common/text.h"
#include "platform/win/errors.h"
#include "platform/win/files.h"
#include "platform/win/registry.h"

// Runs the recorder programs as child processes, gathers what they print in one growing buffer and
// picks facts out of that text. Either way of running goes through StartProcess, drains the output
// pipe until it ends and then reaps the child in WaitForExit. A background run does all of this on
// reader_, so output_ belongs to that thread until FinishAsync has joined it. The scanner moves
// cursor_ and token_start_ over the same buffer, while the line rules are free functions that keep
// no state.
extern char** environ;

namespace backupmedia {
namespace {

constexpr size_t kReadPiece = 4096;
// Upper limit for one round of WriteInput: 0xC0000000 bytes go out as one piece of 0x80000000 and
// one of 0x40000000.
constexpr uint64_t kMaxWritePiece = 0x80000000ull;
// A folder value longer than this makes the registry query fail, and the folder then stays empty.
constexpr size_t kMaxFolderBytes = 520;
// The children see the locked volume here, whatever its number in this process.
constexpr int kChildVolumeDescriptor = 3;

// Six hours, shared by all CDRecord objects. StartWatchdog reads it once per child, so a change
// affects only children started later.
std::atomic<int64_t> g_watchdog_ms{6 * 60 * 60 * 1000};

// Resetting the variable to -1 makes a second call harmless. Otherwise it could close an unrelated
// file that has since been given the same number.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Shared by the object and its watchdog thread. The thread holds a reference to the state that
// contains it, so only StopWatchdog, by joining and then resetting, lets it go.
struct CDRecord::WatchdogState {
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
  std::thread thread;
};

void CDRecord::SetWatchdog(std::chrono::milliseconds limit) { g_watchdog_ms = limit.count(); }
std::chrono::milliseconds CDRecord::Watchdog() { return std::chrono::milliseconds(g_watchdog_ms.load()); }

CDRecord::CDRecord() : debug_log_(Common::OpenDebugLog("cdrecord")) {}

// FinishAsync comes first because the reader thread itself uses the pid, the descriptors and the
// watchdog. What is left to kill and reap is a child that was started but never taken through
// WaitForExit.
CDRecord::~CDRecord() {
  FinishAsync();
  StopWatchdog();
  CloseFd(input_fd_);
  CloseFd(output_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// ---- Finding the programs ----------------------------------------------

void CDRecord::LookUpFolder() {
  if (folder_looked_up_) return;
  // Set before the lookup, so a failure is remembered too and the registry is asked at most once
  // per object.
  folder_looked_up_ = true;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Veltrane\\CDRecord2", 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  char16_t buffer[kMaxFolderBytes / 2 + 1] = {};
  DWORD size = kMaxFolderBytes;
  DWORD type = 0;
  LSTATUS status = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return;
  // size counts bytes and may include the terminating NUL, hence the halving and the trimming that
  // follows.
  std::u16string value(buffer, size / 2);
  while (!value.empty() && value.back() == u'\0') value.pop_back();

  // The folder may be given in either form; only an absolute one is used, so a
  // program is never looked up by its bare name.
  std::u16string windows;
  std::string linux_path;
  std::string narrow = Common::WideToUtf8String(value);
  if (!narrow.empty() && narrow.front() == '/') {
    if (!platform::LinuxPathToWindows(narrow, windows)) return;
    linux_path = narrow;
  } else {
    if (platform::WindowsPathToLinux(value.c_str(), linux_path) != ERROR_SUCCESS) return;
    if (linux_path.empty() || linux_path.front() != '/') return;
    windows = value;
  }
  if (windows.empty() || windows.back() != u'\\') windows.push_back(u'\\');
  while (linux_path.size() > 1 && linux_path.back() == '/') linux_path.pop_back();
  // Both forms are stored together and only after every check passed, so an empty linux_folder_
  // means that no usable folder was found. The Windows form ends with a backslash because the echo
  // line appends the program name directly. The Linux form has no trailing slash because
  // StartProcess adds one.
  folder_ = windows;
  linux_folder_ = linux_path;
}

const std::u16string& CDRecord::Folder() {
  LookUpFolder();
  return folder_;
}

// ---- Starting a child ---------------------------------------------------

bool CDRecord::RunInProgress() const { return reader_.joinable() || pid_ > 0; }

// "\r\n<function> failed with error <n>\r\n"
static void AppendNote(std::string& text, const char* function, uint32_t error) {
  text += "\r\n";
  text += function;
  text += " failed with error ";
  text += std::to_string(error);
  text += "\r\n";
}

// Moves the scanner past the note, so callers never parse the note as program output.
void CDRecord::AddNote(const char* function, uint32_t error) {
  AppendNote(output_, function, error);
  cursor_ = token_start_ = output_.size();
  end_of_output_ = false;
}

// Sets up the pipes, echoes the command line into output_ and spawns arguments_[0] from the
// configured folder. On failure both pipes are closed again, a note is left in output_ and pid_
// stays unset. On success the watchdog is already running.
bool CDRecord::StartProcess() {
  LookUpFolder();
  if (arguments_.empty()) return false;

  int out_pipe[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other children started at the same time. A stray copy of
  // the write end would keep the reader from ever seeing the end of the output.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    AddNote("CreatePipe", platform::WinErrorFromErrno(errno));
    return false;
  }
  int in_pipe[2] = {-1, -1};
  if ((flags_ & InputPipe) && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    AddNote("CreatePipe", platform::WinErrorFromErrno(errno));
    CloseFd(out_pipe[0]);
    CloseFd(out_pipe[1]);
    return false;
  }

  std::string echo = "> " + Common::WideToUtf8String(folder_) + arguments_[0];
  for (size_t i = 1; i < arguments_.size(); ++i) echo += " " + arguments_[i];
  echo += "\r\n";
  output_ += echo;
  cursor_ = token_start_ = output_.size();
  // For binary output the flag starts out true, so WaitForExit adds no line break to the data.
  end_of_output_ = (flags_ & BinaryOutput) != 0;

  auto fail = [&](uint32_t error) {
    CloseFd(out_pipe[0]);
    CloseFd(out_pipe[1]);
    CloseFd(in_pipe[0]);
    CloseFd(in_pipe[1]);
    AddNote("CreateProcess", error);
    return false;
  };
  if (linux_folder_.empty()) return fail(ERROR_FILE_NOT_FOUND);
  // Program names come from this file only; a name with a separator would leave the folder.
  if (arguments_[0].find_first_of("/\\") != std::string::npos) return fail(ERROR_INVALID_NAME);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (flags_ & InputPipe)
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The standard handles are duplicated before descriptor 3 is overwritten below, because a pipe
  // end may itself have that number.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (flags_ & BinaryOutput)
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
  int first_closed = kChildVolumeDescriptor;
  if (inherited_volume_ >= 0) {
    posix_spawn_file_actions_adddup2(&actions, inherited_volume_, kChildVolumeDescriptor);
    first_closed = kChildVolumeDescriptor + 1;
  }
  // Nothing else of this process reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, first_closed);
  posix_spawn_file_actions_addchdir_np(&actions, linux_folder_.c_str());

  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    // An inherited ASPI_DEV is dropped, so the only one the child can see is the one given through
    // SetChildEnvironment.
    if (std::strncmp(*entry, "ASPI_DEV=", 9) == 0) continue;
    environment.emplace_back(*entry);
  }
  for (const std::string& extra : child_environment_) environment.push_back(extra);
  // Pointers are taken only once environment is complete. Growing the vector afterwards could move
  // the strings and leave these pointers dangling.
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = arguments_;
  std::vector<char*> argv;
  for (std::string& argument : argv_text) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::string path = linux_folder_ + "/" + arguments_[0];
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and does not report it through errno.
  if (spawned != 0) return fail(platform::WinErrorFromErrno(spawned));

  pid_ = pid;
  // The parent must give up the child's ends. With the write end still open here, reading would
  // never reach the end, and with the read end open, writing to a dead child would not fail.
  CloseFd(out_pipe[1]);
  CloseFd(in_pipe[0]);
  output_fd_ = out_pipe[0];
  // Stays -1 when InputPipe was not asked for, and WriteInput then refuses.
  input_fd_ = in_pipe[1];
  StartWatchdog();
  return true;
}

// Starts a thread that sleeps until StopWatchdog sets done or the limit passes, and in the second
// case kills the child. The killed child's end of the pipe closes, which lets a blocked reader go
// on to WaitForExit.
void CDRecord::StartWatchdog() {
  StopWatchdog();
  auto state = std::make_shared<WatchdogState>();
  int pid = pid_;
  auto limit = Watchdog();
  state->thread = std::thread([state, pid, limit] {
    std::unique_lock<std::mutex> lock(state->mutex);
    // The predicate form ignores spurious wake-ups and also notices a done that was set before the
    // wait began.
    if (!state->wake.wait_for(lock, limit, [&] { return state->done; })) ::kill(pid, SIGKILL);
  });
  watchdog_ = state;
}

void CDRecord::StopWatchdog() {
  if (!watchdog_) return;
  {
    std::lock_guard<std::mutex> lock(watchdog_->mutex);
    watchdog_->done = true;
  }
  watchdog_->wake.notify_all();
  if (watchdog_->thread.joinable()) watchdog_->thread.join();
  watchdog_.reset();
}

// ---- Running ------------------------------------------------------------

size_t CDRecord::ReadPiece() {
  if (output_fd_ < 0) return 0;
  char buffer[kReadPiece];
  for (;;) {
    ssize_t got = ::read(output_fd_, buffer, sizeof buffer);
    if (got > 0) {
      output_.append(buffer, static_cast<size_t>(got));
      return static_cast<size_t>(got);
    }
    if (got == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EPIPE) AddNote("ReadFile", platform::WinErrorFromErrno(errno));
    return 0;
  }
}

void CDRecord::ReadAllOutput() {
  while (ReadPiece() > 0) {
  }
}

void CDRecord::ConsumeOutput() { ReadAllOutput(); }

// Ends the collected text with a line break, reaps the child and returns true only for exit status
// 0. A child ended by a signal counts as 128 plus the signal number, so a watchdog kill (SIGKILL,
// 9) is reported as status 137.
bool CDRecord::WaitForExit() {
  if (!end_of_output_) {
    output_ += "\r\n";
    end_of_output_ = true;
  }
  if (pid_ <= 0) return false;
  // Wait without reaping first, so the watchdog can never hit a reused number.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  StopWatchdog();
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  // Saved now because closing the descriptor below may change errno.
  int saved = errno;
  pid_ = -1;
  CloseFd(output_fd_);
  if (reaped < 0) {
    AddNote("GetExitCodeProcess", platform::WinErrorFromErrno(saved));
    return false;
  }
  uint32_t code = 0;
  if (WIFEXITED(status))
    code = static_cast<uint32_t>(WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    code = 128u + static_cast<uint32_t>(WTERMSIG(status));
  if (code != 0) {
    output_ += "Process terminated with status " + std::to_string(code) + "\r\n";
    return false;
  }
  return true;
}

bool CDRecord::RunAndWait(const std::vector<std::string>& arguments, uint32_t flags, bool& exit_ok) {
  exit_ok = false;
  if (RunInProgress()) return false;
  arguments_ = arguments;
  flags_ = flags;
  if (!StartProcess()) return false;
  // Taken after StartProcess has written the echo line, so the cursor is later set to the child's
  // own first byte.
  size_t start = output_.size();
  CloseFd(input_fd_);  // a synchronous run has nothing to say to the child
  ReadAllOutput();
  exit_ok = WaitForExit();
  cursor_ = token_start_ = start;
  if (!(flags_ & BinaryOutput)) FlushLog();
  return true;
}

// Runs the child on reader_ and waits only until the spawn has succeeded or failed. The thread
// stays joinable even after a failed start, so FinishAsync must be called before this object can
// run anything else.
bool CDRecord::StartAsync(const std::vector<std::string>& arguments) {
  if (RunInProgress()) return false;
  arguments_ = arguments;
  flags_ = InputPipe;
  std::promise<bool> started;
  std::future<bool> started_result = started.get_future();
  reader_ = std::thread([this, &started] {
    bool ok = StartProcess();
    started.set_value(ok);
    if (!ok) {
      reader_result_ = false;
      return;
    }
    ConsumeOutput();
    reader_result_ = WaitForExit();
  });
  // Waiting here also guarantees that input_fd_ is set before the caller's first WriteInput.
  return started_result.get();
}

bool CDRecord::WriteInput(const void* data, uint64_t length) {
  // The output belongs to the reader thread while a child runs: notes of the
  // input side wait until FinishAsync has joined it.
  if (input_fd_ < 0) {
    AppendNote(input_notes_, "WriteFile", ERROR_INVALID_HANDLE);
    return false;
  }
  // A child that went away must not end this process with SIGPIPE.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // Blocks the signal for this thread only. A failed write then returns EPIPE and leaves SIGPIPE
  // pending.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  const char* bytes = static_cast<const char*>(data);
  bool ok = true;
  while (length > 0) {
    uint64_t piece = length < kMaxWritePiece ? length : kMaxWritePiece;
    uint64_t done = 0;
    // One write may take fewer bytes than offered, so it is repeated until the piece is complete.
    while (done < piece) {
      ssize_t wrote = ::write(input_fd_, bytes + done, static_cast<size_t>(piece - done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) break;
      done += static_cast<uint64_t>(wrote);
    }
    if (done != piece) {
      int saved = errno;
      if (done > 0) {
        input_notes_ += "\r\nWriteFile: partitial write occured\r\n";
      } else {
        AppendNote(input_notes_, "WriteFile", platform::WinErrorFromErrno(saved));
      }
      ok = false;
      break;
    }
    bytes += piece;
    length -= piece;
  }
  if (!ok) {
    // Takes the pending SIGPIPE away without waiting. It would otherwise be delivered as soon as
    // the old mask is restored.
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return ok;
}

bool CDRecord::FinishAsync() {
  if (!reader_.joinable()) return false;
  // Must come before the join: a child that reads its input to the end would not exit while this
  // end is open, and the join would last until the watchdog struck.
  CloseFd(input_fd_);
  reader_.join();
  // Read only after the join, which is what makes the reader thread's plain bool visible here.
  bool ok = reader_result_;
  output_ += input_notes_;
  input_notes_.clear();
  end_of_output_ = false;
  cursor_ = token_start_ = output_.size();
  FlushLog();
  return ok;
}

// ---- Scanner --------------------------------------------------------------

bool CDRecord::BeginToken() {
  if (end_of_output_ && cursor_ >= output_.size()) return false;
  token_start_ = cursor_;
  return true;
}

// Works from token_start_, not from the cursor, and skips whatever precedes the first digit.
// Without any digit it returns 0 and leaves the cursor at the end of the buffer.
uint32_t CDRecord::ParseNumber() {
  size_t i = token_start_;
  while (i < output_.size() && (output_[i] < '0' || output_[i] > '9')) ++i;
  uint64_t value = 0;
  while (i < output_.size() && output_[i] >= '0' && output_[i] <= '9') {
    value = value * 10 + static_cast<uint64_t>(output_[i] - '0');
    // Clamping at each digit keeps value within 32 bits, so the next multiplication cannot
    // overflow 64 bits however long the number is.
    if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull;
    ++i;
  }
  cursor_ = i;
  return static_cast<uint32_t>(value);
}

void CDRecord::Refill() {
  if (end_of_output_) return;
  for (;;) {
    // A closing parenthesis counts as a stopping point too, so a progress text such as "(fifo
    // 98%)" can be handled before its line is finished.
    if (output_.find_first_of("\n\r)", cursor_) != std::string::npos) return;
    if (ReadPiece() == 0) {
      end_of_output_ = true;
      // Gives an unfinished last line its end. As the flag is now set, WaitForExit adds no second
      // one.
      output_ += "\r\n";
      return;
    }
  }
}

void CDRecord::ResetScan() {
  cursor_ = token_start_ = output_.size();
  end_of_output_ = false;
}

void CDRecord::FlushLog() {
  // Callers can shorten the buffer through MutableOutput; without this the subtraction below would
  // wrap around.
  if (logged_length_ > output_.size()) logged_length_ = output_.size();
  if (!debug_log_ || logged_length_ == output_.size()) {
    logged_length_ = output_.size();
    return;
  }
  debug_log_->Write(output_.data() + logged_length_, output_.size() - logged_length_);
  debug_log_->TakeError();
  logged_length_ = output_.size();
}

// ---- Line rules -------------------------------------------------------------

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads an unsigned decimal number as "%u" does: leading blanks skipped.
bool ScanUnsigned(const std::string& text, size_t& i, uint32_t& value) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i >= text.size() || !IsDigit(text[i])) return false;
  uint64_t v = 0;
  while (i < text.size() && IsDigit(text[i])) {
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull;
    ++i;
  }
  value = static_cast<uint32_t>(v);
  return true;
}

bool StartsWith(const std::string& text, size_t at, const char* prefix) {
  // The position is compared with the size first, so the unsigned subtraction after it cannot
  // wrap.
  size_t n = std::strlen(prefix);
  return at <= text.size() && text.size() - at >= n && text.compare(at, n, prefix) == 0;
}

size_t SkipSpaces(const std::string& text, size_t i) {
  while (i < text.size() && text[i] == ' ') ++i;
  return i;
}

// 'x' + exactly n characters + "'" ... the quoted field of a capability line.
bool QuotedField(const std::string& line, const char* key, size_t width, std::string& value) {
  if (!StartsWith(line, 0, key)) return false;
  size_t i = SkipSpaces(line, std::strlen(key));
  if (!StartsWith(line, i, ": '")) return false;
  i += 3;
  // The line must end right after the closing quote. For "Revision : '1.02'" with width 4, i is 12
  // and the size must be 17.
  if (line.size() != i + width + 1 || line[i + width] != '\'') return false;
  size_t quote = line.find('\'');
  value = TrimCopy(line.substr(quote + 1, width));
  return true;
}

// Only text is lowered, so word must be given in lower case. It matches a prefix: "office" matches
// "off", and the caller has to check what follows.
bool EqualsIgnoringCase(const std::string& text, size_t at, const char* word) {
  size_t n = std::strlen(word);
  if (at > text.size() || text.size() - at < n) return false;
  for (size_t k = 0; k < n; ++k) {
    char c = text[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[k]) return false;
  }
  return true;
}

}  // namespace

// Drops one "\r" before each "\n"; a lone "\r" does not split. "a\r\nb\n" gives "a" and "b", with
// no empty line after the last break.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    lines.push_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

std::string TrimCopy(const std::string& text) {
  std::string out = text;
  while (!out.empty() && (out.back() == ' ' || out.back() == '\0')) out.pop_back();
  for (char& c : out)
    if (c == '\0') c = ' ';
  return out;
}

// Expects a tab, three numbers of one to three digits, a tab, a number with ") '", three quoted
// fields and the closing words. A line starting "\t3,1,0\t" yields "dev=3,1,0". device_text
// changes only on success.
bool ParseScanBusLine(const std::string& line, std::string& device_text) {
  size_t i = 0;
  if (i >= line.size() || line[i] != '\t') return false;
  ++i;
  for (int part = 0; part < 3; ++part) {
    size_t digits = 0;
    while (i < line.size() && IsDigit(line[i]) && digits < 4) ++i, ++digits;
    // The loop above reads up to four digits, so that a four-digit number is noticed and refused.
    if (digits < 1 || digits > 3) return false;
    if (part < 2) {
      if (i >= line.size() || line[i] != ',') return false;
      ++i;
    }
  }
  size_t address_end = i;
  if (i >= line.size() || line[i] != '\t') return false;
  i = SkipSpaces(line, i + 1);
  uint32_t number = 0;
  if (!ScanUnsigned(line, i, number)) return false;
  if (!StartsWith(line, i, ") '")) return false;
  i += 3;
  // The fields are skipped by their fixed widths instead of searching for quotes, so an apostrophe
  // inside a name does no harm.
  const size_t widths[3] = {8, 16, 4};
  for (int field = 0; field < 3; ++field) {
    if (line.size() < i + widths[field]) return false;
    i += widths[field];
    if (field < 2) {
      if (!StartsWith(line, i, "' '")) return false;
      i += 3;
    }
  }
  // Comparing through to the end of the line also refuses anything that follows these words.
  if (line.compare(i, std::string::npos, "' Removable CD-ROM") != 0) return false;
  std::string address = line.substr(1, address_end - 1);
  while (!address.empty() && address.back() == ' ') address.pop_back();
  device_text = "dev=" + address;
  return true;
}

std::vector<std::string> ParseScanBus(const std::string& output) {
  std::vector<std::string> devices;
  for (const std::string& line : SplitLines(output)) {
    std::string device;
    if (ParseScanBusLine(line, device)) devices.push_back(device);
  }
  return devices;
}

// Tries the rules in turn and changes report only when one matches. Nothing here clears a field,
// so one report can collect a whole output line by line.
CapabilityLine ParseCapabilityLine(const std::string& line, CapabilityReport& report) {
  std::string value;
  if (QuotedField(line, "Vendor_info", 8, value)) {
    report.vendor = value;
    return CapabilityLine::kVendor;
  }
  if (QuotedField(line, "Identifikation", 16, value)) {
    report.product = value;
    return CapabilityLine::kProduct;
  }
  if (QuotedField(line, "Revision", 4, value)) {
    report.revision = value;
    return CapabilityLine::kRevision;
  }
  if (StartsWith(line, 0, "DEVNODE: ")) {
    size_t i = 9;
    // One to eight hexadecimal digits are accepted, which is exactly what fits into the 32-bit
    // key.
    if (i == line.size() || line.size() - i > 8) return CapabilityLine::kNone;
    uint32_t key = 0;
    for (; i < line.size(); ++i) {
      char c = line[i];
      uint32_t digit;
      if (IsDigit(c))
        digit = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        digit = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        digit = static_cast<uint32_t>(c - 'A' + 10);
      else
        return CapabilityLine::kNone;
      key = key * 16 + digit;
    }
    report.has_device_key = true;
    report.device_key = key;
    return CapabilityLine::kDeviceKey;
  }
  size_t i = SkipSpaces(line, 0);
  if (StartsWith(line, i, "Does write CD") || StartsWith(line, i, "Does write DVD")) {
    size_t after = i + (StartsWith(line, i, "Does write CD") ? 13 : 14);
    // The length check keeps " media" from overlapping the prefix: "Does write CD media" has 19
    // characters, 13 + 6, and just passes.
    if (line.size() >= after + 6 && line.compare(line.size() - 6, 6, " media") == 0) {
      report.recorder = true;
      return CapabilityLine::kRecorder;
    }
    return CapabilityLine::kNone;
  }
  const char* seems = "Device seems to be: ";
  if (StartsWith(line, 0, seems)) {
    size_t rest = std::strlen(seems);
    // An empty or "Generic " description does not count as a sign of a recorder.
    if (rest == line.size() || StartsWith(line, rest, "Generic ")) return CapabilityLine::kNone;
    report.recorder = true;
    return CapabilityLine::kRecorder;
  }
  return CapabilityLine::kNone;
}

// Tests every position of the text, not only line starts, and the first rule to match decides.
// Output without any match, even empty output, gives kDefaultCdCapacity.
uint32_t ParseAtip(const std::string& output) {
  for (size_t at = 0; at < output.size(); ++at) {
    if (StartsWith(output, at, "No disk / Wrong disk!")) return 0;
    if (StartsWith(output, at, "ATIP start of lead in:")) {
      size_t i = at + 22;
      if (i < output.size() && output[i] == ' ') {
        i = SkipSpaces(output, i);
        if (StartsWith(output, i, "-150 (")) return kDvdMedium;
      }
    }
    if (StartsWith(output, at, "ATIP start of lead out:")) {
      size_t i = at + 23;
      if (i < output.size() && output[i] == ' ') {
        i = SkipSpaces(output, i);
        uint32_t n = 0;
        if (ScanUnsigned(output, i, n) && StartsWith(output, i, " (")) {
          // For "336225 (" the result is 336225 - 152 = 336073. Below 153 there would be nothing
          // left, so the answer is 0, and from 358401 on it stays at 358248, the value that 358400
          // gives.
          if (n < 153) return 0;
          if (n < 358401) return n - 152;
          return 358248;
        }
      }
    }
    if (StartsWith(output, at, "mmc_mdvd")) return kDvdMedium;
    if (StartsWith(output, at, "use dvd+rw-mediainfo")) return kDvdMedium;
    if (StartsWith(output, at, "Found ")) {
      size_t line_end = output.find_first_of("\r\n", at);
      if (line_end == std::string::npos) line_end = output.size();
      size_t dvd = output.find("DVD", at + 6);
      // The searches run over the whole text, so both hits are checked against the end of this
      // line.
      if (dvd != std::string::npos && dvd < line_end) {
        size_t media = output.find(" media", dvd + 3);
        if (media != std::string::npos && media + 6 <= line_end) return kDvdMedium;
      }
    }
  }
  return kDefaultCdCapacity;
}

TocInfo ParseToc(const std::string& output) {
  TocInfo toc;
  for (const std::string& line : SplitLines(output)) {
    if (StartsWith(line, 0, "track:lout lba:")) {
      size_t i = SkipSpaces(line, 15);
      uint32_t n = 0;
      // A printed 0 is stored as 0xFFFF0000, so lead_out 0 keeps meaning that no lead-out line was
      // found.
      if (ScanUnsigned(line, i, n) && i < line.size() && line[i] == ' ') toc.lead_out = n == 0 ? 0xFFFF0000u : n;
      continue;
    }
    if (StartsWith(line, 0, "track:")) {
      size_t i = SkipSpaces(line, 6);
      uint32_t track = 0, lba = 0;
      if (!ScanUnsigned(line, i, track) || !StartsWith(line, i, " lba:")) continue;
      i = SkipSpaces(line, i + 5);
      // Each track line overwrites the one before, so the last one printed wins.
      if (ScanUnsigned(line, i, lba) && i < line.size() && line[i] == ' ') toc.last_track_start = lba;
    }
  }
  return toc;
}

// Takes the first line that is exactly two numbers and a comma: "0,11702" gives 0 and 11702, while
// "0, 11702" is passed over. When 0 is returned the outputs are unchanged.
int ParseMsinfo(const std::string& output, uint32_t& last_start, uint32_t& next_writable) {
  for (const std::string& line : SplitLines(output)) {
    size_t i = 0;
    uint32_t a = 0, b = 0;
    if (line.empty() || !IsDigit(line[0])) continue;
    if (!ScanUnsigned(line, i, a) || i >= line.size() || line[i] != ',') continue;
    ++i;
    if (i >= line.size() || !IsDigit(line[i]) || !ScanUnsigned(line, i, b) || i != line.size()) continue;
    last_start = a;
    next_writable = b;
    return 2;
  }
  return 0;
}

// Values that are not printed stay 0, and a repeated line replaces the earlier value. The capacity
// is reduced by a thousandth, rounded down: 2295104 becomes 2295104 - 2295 = 2292809.
DryRunInfo ParseDryRun(const std::string& output) {
  DryRunInfo info;
  auto number_line = [](const std::string& line, const char* prefix, uint32_t& value) {
    if (!StartsWith(line, 0, prefix)) return false;
    size_t i = std::strlen(prefix);
    uint32_t v = 0;
    // The explicit digit test refuses blanks after the prefix, which ScanUnsigned alone would
    // skip.
    if (i >= line.size() || !IsDigit(line[i]) || !ScanUnsigned(line, i, v) || i != line.size()) return false;
    value = v;
    return true;
  };
  for (const std::string& line : SplitLines(output)) {
    uint32_t n = 0;
    if (line == "Emulating multiple sessions on pseudo overwrite media")
      info.emulation = 1;
    else if (line == "Emulating multiple sessions on rewritable media")
      info.emulation = 2;
    else if (number_line(line, "Last recorded address: ", n))
      info.last_recorded = n;
    else if (number_line(line, "Next session start: ", n))
      info.next_session = n;
    else if (number_line(line, "Previous session start: ", n))
      info.previous_session = n;
    else if (number_line(line, "Total disc capacity: ", n))
      info.capacity = n - n / 1000;
  }
  return info;
}

bool FindFifoPercent(const std::string& text, uint32_t& percent) {
  bool found = false;
  // Goes on to the last match, so text holding "(fifo 12%)" and later "(fifo 98%)" gives 98.
  // percent is untouched when nothing matches.
  for (size_t at = text.find("(fifo "); at != std::string::npos; at = text.find("(fifo ", at + 1)) {
    size_t i = SkipSpaces(text, at + 6);
    uint32_t n = 0;
    if (ScanUnsigned(text, i, n) && StartsWith(text, i, "%)")) {
      percent = n;
      found = true;
    }
  }
  return found;
}

int ParseBurnFree(const std::string& segment) {
  size_t i = 0;
  if (StartsWith(segment, 0, "Turning BURN-Free "))
    i = 18;
  else if (StartsWith(segment, 0, "BURN-Free "))
    i = 10;
  else
    return -1;
  if (StartsWith(segment, i, "is ")) i += 3;
  int result;
  if (EqualsIgnoringCase(segment, i, "off")) {
    result = 0;
    i += 3;
  } else if (EqualsIgnoringCase(segment, i, "on")) {
    result = 1;
    i += 2;
  } else {
    return -1;
  }
  if (i < segment.size() && segment[i] == '.') ++i;
  // Only a line end may follow the word and its optional dot. "BURN-Free is OFF." gives 0, but
  // "BURN-Free only" gives -1 although it begins with "on".
  if (i < segment.size() && segment[i] != '\r' && segment[i] != '\n') return -1;
  return result;
}

// ---- Command lines ----------------------------------------------------------

std::string GrowisofsOptions(uint32_t track_sectors, bool with_seek, uint32_t seek_sector) {
  std::string options = std::string(kGrowisofsForce) + ",tracksize=" + std::to_string(track_sectors);
  // A flag decides this, not the value, so sector 0 can be asked for explicitly.
  if (with_seek) options += ",seek=" + std::to_string(seek_sector);
  return options;
}

// Gives "/dev/fd/3=-". This fits only a child started after SetInheritedVolume, because
// StartProcess puts that volume at descriptor 3 and otherwise closes the number.
std::string DvdDeviceArgument(unsigned long) {
  // The child sees the locked volume at a fixed descriptor.
  return "/dev/fd/" + std::to_string(kChildVolumeDescriptor) + "=-";
}

std::string SessionArgument(uint32_t start_sector) { return "16," + std::to_string(start_sector); }

std::string SectorsArgument(uint32_t first, uint32_t count) {
  // The second number is the first sector after the range: 100 and 50 give "sectors=100-150". The
  // sum is made in 64 bits, so 4294967280 plus 32 gives 4294967312 and does not wrap.
  return "sectors=" + std::to_string(first) + "-" + std::to_string(static_cast<uint64_t>(first) + count);
}

}  // namespace backupmedia
