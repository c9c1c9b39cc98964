// make_disc_image [--fat] [--udf] [--hybrid-boot] [--efi SRC=PATH]...
//                 [--label TEXT] [--previous IMAGE] --out FILE FOLDER
//
// Writes one session of FOLDER's files and folders (recursively) as ISO
// 9660 + Joliet; --udf adds the UDF bridge; --efi puts SRC into the EFI
// partition at PATH and --hybrid-boot adds the hybrid MBR/GPT boot records;
// sources are opened one at a time, as their bytes are written; --previous
// continues IMAGE: FILE holds IMAGE's sessions followed by a new session
// listing the old files next to the new ones. --fat writes a FAT image of
// FOLDER instead. With SOURCE_DATE_EPOCH set, time stamps and identifiers
// are fixed, so the same input gives the same bytes.
//
// Only regular files and folders go in: symbolic links, FIFOs, sockets and
// devices are left out, one line each on standard error. FILE is written
// under a short temporary name beside it and takes its name only when
// complete and its report line written; a failure (a file-size limit
// reached among them, a report that cannot be written) or any signal that
// ends the process and can be caught removes it. A signal ignored at start
// stays ignored.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/backup/image/cdimage.h"
#include "core/backup/image/fatimage.h"
#include "core/common/system_error.h"
#include "core/common/text.h"
#include "core/file/windows/windows_dir.h"
#include "platform/win/dirs.h"
#include "platform/win/errors.h"
#include "platform/win/files.h"
#include "platform/win/signals.h"
#include "platform/win/utf.h"

namespace {

using backupmedia::CDImageBuilderISO;
using backupmedia::FATImageBuilder;
namespace fs = std::filesystem;

constexpr char kUsage[] =
    "usage: make_disc_image [--fat] [--udf] [--hybrid-boot] [--efi SRC=PATH]... [--label TEXT]\n"
    "                       [--previous IMAGE] --out FILE FOLDER\n";

struct Options {
  bool fat = false;
  bool udf = false;
  bool hybrid_boot = false;
  std::vector<std::pair<std::string, std::string>> efi;  // source, path inside
  bool has_label = false;
  std::string label;
  std::string previous;
  std::string out;
  std::string folder;
};

// The output's temporary file while it is written: its name in the output's
// folder, held open. Removed on failure and by the signal handler, so it is
// set and cleared with those signals blocked.
struct Partial {
  int folder = -1;
  char name[16] = {};
  volatile sig_atomic_t set = 0;
} g_partial;

void RemovePartial() {
  if (g_partial.set) ::unlinkat(g_partial.folder, g_partial.name, 0);
  g_partial.set = 0;
}

[[noreturn]] void Die(const std::string& message, int code = 2) {
  RemovePartial();
  std::fprintf(stderr, "make_disc_image: %s\n", message.c_str());
  std::exit(code);
}

// Standard output carries what the caller reads (the usage, the session's
// report with its md5): a run that cannot write it fails.
void Print(const std::string& text) {
  errno = 0;
  if (std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) != 0) {
    Die(std::string("cannot write to standard output: ") + std::strerror(errno != 0 ? errno : EIO));
  }
}

// A path or name as shown in a message: the common rule (control
// characters, backslashes, which images take for separators, and bytes that
// are not UTF-8 as \xNN, so a message stays one line and names the very
// bytes).
std::string Shown(const std::string& text) { return Common::WideToUtf8String(Common::ShownName(text)); }

std::string Quoted(const std::string& path) { return "'" + Shown(path) + "'"; }

std::string ErrorText(const Common::Error& error) {
  std::string text = Common::WideToUtf8String(error.Message());
  char code[16];
  std::snprintf(code, sizeof code, "0x%X", static_cast<unsigned>(error.Code()));
  return text.empty() ? std::string("error ") + code : text + " (" + code + ")";
}

// The UTF-16 form the file layer and the images use; false for bytes that
// are not UTF-8 (no image name and no file layer path stands for them).
bool ToWide(const std::string& text, std::u16string& wide) { return platform::Utf8ToUtf16(wide, text.data(), text.size()); }

std::u16string Wide(const std::string& text) {
  std::u16string wide;
  if (!ToWide(text, wide)) Die("cannot use " + Quoted(text) + ": it is not UTF-8");
  return wide;
}

Options Parse(int argc, char** argv) {
  Options o;
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) Die(std::string(argv[i]) + " needs a value");
    return argv[++i];
  };
  auto once = [](bool given, const std::string& option) {
    if (given) Die(option + " may be given once");
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Print(kUsage);
      std::exit(0);
    } else if (a == "--fat") {
      o.fat = true;
    } else if (a == "--udf") {
      o.udf = true;
    } else if (a == "--hybrid-boot") {
      o.hybrid_boot = true;
    } else if (a == "--efi") {
      const std::string v = value(i);
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) Die("--efi wants SRC=PATH, got " + Quoted(v));
      o.efi.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--label") {
      once(o.has_label, a);
      o.has_label = true;
      o.label = value(i);
    } else if (a == "--previous") {
      once(!o.previous.empty(), a);
      o.previous = value(i);
      if (o.previous.empty()) Die("--previous needs an image");
    } else if (a == "--out") {
      once(!o.out.empty(), a);
      o.out = value(i);
      if (o.out.empty()) Die("--out needs a file");
    } else if (!a.empty() && a[0] == '-') {
      Die("unknown option " + Quoted(a) + " (--help shows the usage)");
    } else if (o.folder.empty()) {
      o.folder = a;
    } else {
      Die("only one FOLDER may be given");
    }
  }
  if (o.out.empty() || o.folder.empty()) {
    Die("usage: make_disc_image [--fat] [--udf] [--hybrid-boot] [--efi SRC=PATH]... [--label TEXT] "
        "[--previous IMAGE] --out FILE FOLDER");
  }
  if (o.fat && (o.udf || o.hybrid_boot || !o.efi.empty() || o.has_label || !o.previous.empty())) {
    Die("--fat takes no other option than --out");
  }
  if (o.hybrid_boot && o.efi.empty()) Die("--hybrid-boot needs at least one --efi file");
  if (!o.previous.empty() && !o.efi.empty()) Die("boot files can only go into a first session");
  if (o.has_label) {
    // The Joliet volume identifier holds 16 UTF-16 units.
    const std::u16string label = Wide(o.label);
    if (label.empty() || label.size() > 16) Die("--label takes 1 to 16 characters, got " + Quoted(o.label));
    for (char16_t unit : label) {
      if (Common::IsControlCharacter(unit)) Die("--label holds a control character: " + Quoted(o.label));
    }
  }
  std::error_code ec;
  const fs::file_status folder = fs::status(o.folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) Die("cannot read " + Quoted(o.folder) + ": " + ec.message());
  if (!fs::is_directory(folder)) Die(Quoted(o.folder) + " is not a folder");
  return o;
}

// SOURCE_DATE_EPOCH: seconds since 1970; a count past the year 9999 stops
// there (the builders clamp further to what each field names).
int64_t EpochSeconds(const char* text) {
  constexpr uint64_t kLastSecond = 253402300799;  // 9999-12-31 23:59:59 UTC
  uint64_t seconds = 0;
  const char* end = text + std::strlen(text);
  const auto [at, error] = std::from_chars(text, end, seconds);
  if (at == text || at != end || (error != std::errc() && error != std::errc::result_out_of_range)) {
    Die("SOURCE_DATE_EPOCH must be a number of seconds, got " + Quoted(text));
  }
  if (error == std::errc::result_out_of_range || seconds > kLastSecond) seconds = kLastSecond;
  return static_cast<int64_t>(seconds);
}

// Why a name of the tree cannot go into the image; empty when it can.
std::string NameProblem(const std::string& name, bool fat) {
  std::u16string wide;
  if (!ToWide(name, wide)) return "its name is not UTF-8";
  for (char16_t unit : wide) {
    if (Common::IsControlCharacter(unit)) return "its name holds a control character";
  }
  if (fat) {
    std::array<uint8_t, 11> short_name;
    if (!backupmedia::MakeShortName(wide, short_name)) return "its name is no FAT short name (8.3 of letters and digits)";
    return std::string();
  }
  for (char16_t unit : wide) {
    if (!CDImageBuilderISO::IsNameCharAllowed(unit)) {
      return "its name holds '" + Common::WideToUtf8String(std::u16string(1, unit)) + "', which image names cannot";
    }
  }
  // The builder drops trailing spaces and dots, as Windows does.
  while (!wide.empty() && (wide.back() == u' ' || wide.back() == u'.')) wide.pop_back();
  if (wide.empty()) return "its name is only dots and spaces";
  if (wide.size() > backupmedia::kMaxNameUnits) {
    return "its name is longer than " + std::to_string(backupmedia::kMaxNameUnits) + " UTF-16 units";
  }
  return std::string();
}

// What lies below folder, as paths relative to it, sorted: the regular
// files, the folders holding none (nothing else would bring them in) and
// what is left out.
struct Listing {
  std::vector<std::string> files;
  std::vector<std::string> empty_folders;
  std::vector<std::string> left_out;  // "path: why"
};

const char* Kind(fs::file_type type) {
  switch (type) {
    case fs::file_type::symlink: return "a symbolic link";
    case fs::file_type::fifo: return "a FIFO";
    case fs::file_type::socket: return "a socket";
    case fs::file_type::block: return "a block device";
    case fs::file_type::character: return "a character device";
    case fs::file_type::directory: return "a folder";
    default: return "neither a file nor a folder";
  }
}

Listing ListTree(const std::string& folder, bool fat) {
  Listing listing;
  std::vector<std::string> folders;
  std::vector<std::string> pending{std::string()};  // relative folders still to list
  while (!pending.empty()) {
    const std::string relative = std::move(pending.back());
    pending.pop_back();
    const std::string here = relative.empty() ? folder : folder + "/" + relative;
    std::error_code ec;
    fs::directory_iterator it(here, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const std::string path = relative.empty() ? name : relative + "/" + name;
      const fs::file_type type = it->symlink_status(ec).type();
      if (ec) Die("cannot read " + Quoted(folder + "/" + path) + ": " + ec.message());
      if (type != fs::file_type::regular && type != fs::file_type::directory) {
        listing.left_out.push_back(Quoted(folder + "/" + path) + ": " + Kind(type));
        continue;
      }
      if (const std::string problem = NameProblem(name, fat); !problem.empty()) {
        Die("cannot add " + Quoted(folder + "/" + path) + ": " + problem);
      }
      if (type == fs::file_type::regular) {
        listing.files.push_back(path);
      } else {
        folders.push_back(path);
        pending.push_back(path);
      }
    }
    if (ec) Die("cannot list " + Quoted(here) + ": " + ec.message());
  }
  std::sort(listing.files.begin(), listing.files.end());
  std::sort(folders.begin(), folders.end());
  std::sort(listing.left_out.begin(), listing.left_out.end());
  // A folder is empty when no file lies below it; a deeper empty folder
  // carries its parents in with it.
  for (size_t i = 0; i < folders.size(); ++i) {
    const std::string prefix = folders[i] + "/";
    const auto below = std::lower_bound(listing.files.begin(), listing.files.end(), prefix);
    if (below != listing.files.end() && below->compare(0, prefix.size(), prefix) == 0) continue;
    const auto deeper = std::lower_bound(folders.begin(), folders.end(), prefix);
    if (deeper != folders.end() && deeper->compare(0, prefix.size(), prefix) == 0) continue;
    listing.empty_folders.push_back(folders[i]);
  }
  return listing;
}

// The first source that failed while the image was written, and why: the
// builders pass on only the error, which names no file.
struct SourceFailure {
  std::string path;
  std::string reason;
} g_source_failure;

// A source file opened only while its bytes are read, so that the builders
// hold one file open at a time however large the tree.
class DeferredSource final : public si_file {
 public:
  DeferredSource(rio_dir* root, std::string shown_path, std::u16string path, uint64_t size)
      : root_(root), shown_path_(std::move(shown_path)), path_(std::move(path)), size_(size) {}
  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError() || done_ >= size_) return;
    if (!file_) {
      file_.reset(root_->OpenI(path_.c_str(), true));
      if (!file_) {
        Failed(root_->TakeError(), "");
        return;
      }
    }
    const uint64_t wanted = std::min(length, size_ - done_);
    while (count < wanted) {
      uint64_t n = 0;
      file_->Read(static_cast<uint8_t*>(buffer) + count, wanted - count, n);
      if (file_->HasError()) {
        Failed(file_->TakeError(), "");
        break;
      }
      if (n == 0) {
        Failed(file_error::Make(LOCATION_HERE, file_error::kEndOfFile),
               "it ended after " + std::to_string(done_ + count) + " of its " + std::to_string(size_) +
                   " bytes while the image was written");
        break;
      }
      count += n;
    }
    done_ += count;
    if (HasError()) count = 0;
    if (HasError() || done_ >= size_) file_.reset();
  }
  void Rewind() override {
    file_.reset();
    done_ = 0;
  }
  uint64_t Size() override { return size_; }

 private:
  void Failed(Common::Error error, const std::string& reason) {
    if (g_source_failure.path.empty()) g_source_failure = {shown_path_, reason.empty() ? ErrorText(error) : reason};
    StoreError(error);
  }

  rio_dir* root_;
  std::string shown_path_;
  std::u16string path_;
  uint64_t size_;
  uint64_t done_ = 0;
  std::unique_ptr<ri_file> file_;
};

std::string Absolute(const std::string& path) {
  std::error_code ec;
  const fs::path full = fs::absolute(path, ec);
  if (ec) Die("cannot use " + Quoted(path) + ": " + ec.message());
  return full.string();
}

std::unique_ptr<ri_file> OpenFile(rio_dir* root, const std::string& path) {
  std::unique_ptr<ri_file> file(root->OpenI(Wide(Absolute(path)).c_str(), true));
  if (!file) Die("cannot open " + Quoted(path) + ": " + ErrorText(root->TakeError()));
  if (file->HasError()) Die("cannot open " + Quoted(path) + ": " + ErrorText(file->TakeError()));
  return file;
}

// A file named on the command line must be a regular one (links followed):
// a device or FIFO has no size to plan with, and may never end.
void CheckRegularFile(const std::string& path, const std::string& what) {
  std::error_code ec;
  const fs::file_type type = fs::status(path, ec).type();
  if (type == fs::file_type::regular || type == fs::file_type::not_found) return;  // the open names a missing one
  if (ec) Die("cannot read " + Quoted(path) + ": " + ec.message());
  Die("cannot use " + Quoted(path) + " as " + what + ": it is " + Kind(type));
}

// Checks now that path opens and tells its size; its bytes are read later.
std::unique_ptr<si_file> OpenSource(rio_dir* root, const std::string& path) {
  std::unique_ptr<ri_file> file = OpenFile(root, path);
  const uint64_t size = file->Size();
  if (file->HasError()) Die("cannot read " + Quoted(path) + ": " + ErrorText(file->TakeError()));
  return std::make_unique<DeferredSource>(root, Shown(path), Wide(Absolute(path)), size);
}

// The signals whose default action ends the process (SIGKILL and SIGSTOP
// aside, which no handler sees; SIGXFSZ is ignored instead), whose set is
// filled by the first call, before any handler is given.
const sigset_t& StopSignals() {
  static const sigset_t set = [] {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
                       SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS})
      sigaddset(&signals, signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&signals, signal);
    return signals;
  }();
  return set;
}

// A stop signal removes the temporary file, then ends the process as the
// signal would have.
extern "C" void OnStopSignal(int signal) {
  RemovePartial();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Gives the stop signals their handler: each left at its default by the
// parent and the runtime (one ignored stays ignored; one a runtime such as a
// sanitizer catches stays its).
void HandleStopSignals() {
  const sigset_t& signals = StopSignals();
  for (int signal = 1; signal <= SIGRTMAX; ++signal) {
    if (sigismember(&signals, signal) != 1 || platform::SignalIgnored(signal)) continue;
    struct sigaction before {};
    if (::sigaction(signal, nullptr, &before) != 0 || (before.sa_flags & SA_SIGINFO) || before.sa_handler != SIG_DFL)
      continue;
    struct sigaction action {};
    action.sa_handler = &OnStopSignal;
    action.sa_mask = signals;
    ::sigaction(signal, &action, nullptr);
  }
}

// Blocks the stop signals for the life of the object.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked() { ::sigprocmask(SIG_BLOCK, &StopSignals(), &old_); }
  ~StopSignalsBlocked() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// The output, written under a temporary name beside FILE that becomes FILE
// once it is complete. The name is the platform's exclusive temporary name
// (created anew, never through a link, a few bytes long however long FILE's
// name is), made in FILE's folder held open: named through its descriptor,
// the folder's own path may be of any length. An existing FILE that is
// read-only is refused, as opening it for writing would be; otherwise the
// new file takes its permissions.
class Output final : public o_file {
 public:
  explicit Output(const std::string& path) : path_(path) {
    const fs::path target(path);
    const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
    name_ = target.filename().string();
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode_t mode = 0666 & ~mask;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) Die("cannot write " + Quoted(path) + ": it is not a regular file");
      if (S_ISREG(st.st_mode)) {
        if (!(st.st_mode & S_IWUSR)) Die("cannot write " + Quoted(path) + ": it is read-only");
        mode = st.st_mode & 0777;
      }
    }
    const int folder_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) Die("cannot create a file beside " + Quoted(path) + ": " + std::strerror(errno));
    std::u16string folder_path;
    char16_t temporary[MAX_PATH + 1] = {};
    {
      // From its creation on, a stop signal finds the file to remove.
      StopSignalsBlocked blocked;
      HandleStopSignals();
      // A failed write removes the file.
      platform::FailWritesPastFileSizeLimit();
      if (!platform::LinuxPathToWindows("/proc/self/fd/" + std::to_string(folder_fd), folder_path) ||
          ::GetTempFileNameW(folder_path.c_str(), u".mk", 0, temporary) == 0) {
        const std::u16string reason = Common::SystemErrorRecord::Text(::GetLastError());
        Die("cannot create a file beside " + Quoted(path) + ": " + Common::WideToUtf8String(reason));
      }
      std::u16string made(temporary);
      made.erase(0, made.find_last_of(u'\\') + 1);
      const std::string made_name = Common::WideToUtf8String(made);
      if (made_name.size() >= sizeof g_partial.name) Die("cannot create a file beside " + Quoted(path));
      g_partial.folder = folder_fd;
      std::memcpy(g_partial.name, made_name.c_str(), made_name.size() + 1);
      g_partial.set = 1;
    }
    // The file just made, opened as it is: no link, nothing but a new empty file of ours.
    fd_ = ::openat(folder_fd, g_partial.name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat made_status;
    if (fd_ < 0 || ::fstat(fd_, &made_status) != 0 || !S_ISREG(made_status.st_mode) ||
        made_status.st_uid != ::geteuid() || made_status.st_size != 0 || made_status.st_nlink != 1) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      // Not ours to remove.
      g_partial.set = 0;
      Die("cannot create a file beside " + Quoted(path) + ": the new file was replaced");
    }
    ::fchmod(fd_, mode);
  }
  ~Output() override {
    if (fd_ >= 0) ::close(fd_);
  }
  using o_file::Write;
  void Write(const void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError()) return;
    while (count < length) {
      const ssize_t n = ::write(fd_, static_cast<const uint8_t*>(buffer) + count, length - count);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        reason_ = n < 0 ? std::strerror(errno) : "nothing was written";
        StoreError(file_error::Make(LOCATION_HERE, file_error::kWrite));
        return;
      }
      count += static_cast<uint64_t>(n);
    }
  }
  // The reason of a failed write, for the message.
  const std::string& Reason() const { return reason_; }
  // Closes the file; Rename then gives it its name.
  void Close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) Die("cannot write " + Quoted(path_) + ": " + std::strerror(errno));
  }
  void Rename() {
    StopSignalsBlocked blocked;
    if (::renameat(g_partial.folder, g_partial.name, g_partial.folder, name_.c_str()) != 0) {
      Die("cannot name the image " + Quoted(path_) + ": " + std::strerror(errno));
    }
    g_partial.set = 0;
  }

 private:
  std::string path_;
  std::string name_;  // FILE's name in its folder
  int fd_ = -1;
  std::string reason_;
};

// Dies with the reason a builder failed: the source that failed, the
// output, or the builder's own error.
[[noreturn]] void DieOfBuild(file_object& builder, const Output& out, const std::string& what) {
  if (!g_source_failure.path.empty()) Die("cannot read '" + g_source_failure.path + "': " + g_source_failure.reason);
  const std::string error = ErrorText(builder.TakeError());
  if (!out.Reason().empty()) Die("cannot write " + Quoted(what) + ": " + out.Reason());
  Die("cannot build " + Quoted(what) + ": " + error);
}

void Check(file_object& object, const std::string& what) {
  if (object.HasError()) Die(what + ": " + ErrorText(object.TakeError()));
}

void ReportLeftOut(const Listing& listing) {
  for (const std::string& line : listing.left_out) std::fprintf(stderr, "make_disc_image: left out %s\n", line.c_str());
}

int WriteFat(const Options& o, rio_dir* root, backupmedia::ImageSources* sources) {
  FATImageBuilder builder(2, 1, 2048, sources);
  const Listing listing = ListTree(o.folder, true);
  for (const std::string& name : listing.files) {
    const std::string path = o.folder + "/" + name;
    builder.AddFile(OpenSource(root, path), Wide(name).c_str(), nullptr);
    Check(builder, "cannot add " + Quoted(path));
  }
  for (const std::string& name : listing.empty_folders) {
    builder.AddFolder(Wide(name).c_str());
    Check(builder, "cannot add the folder " + Quoted(o.folder + "/" + name));
  }
  if (builder.Size() == 0) Check(builder, "cannot lay out the FAT image");
  if (builder.TotalSectors() == 0) Die("the files do not fit into a FAT16 file system");
  Output out(o.out);
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    uint64_t count = 0;
    builder.Read(buffer.data(), buffer.size(), count);
    if (builder.HasError()) DieOfBuild(builder, out, o.out);
    if (count == 0) break;
    out.Write(buffer.data(), count);
    if (out.HasError()) DieOfBuild(out, out, o.out);
  }
  out.Close();
  ReportLeftOut(listing);
  out.Rename();
  return 0;
}

// The first sector of the last session of a medium written as consecutive
// sessions, each starting with its own volume descriptors.
uint32_t LastSessionStart(ri_file& image, uint64_t image_bytes) {
  uint64_t start = 0;
  for (;;) {
    uint8_t pvd[2048];
    image.Seek((start + 16) * 2048);
    image.Read(pvd, sizeof pvd);
    Check(image, "cannot read the previous image");
    if (pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0) Die("the previous image holds no session at sector " + std::to_string(start));
    const uint64_t length = static_cast<uint64_t>(pvd[80] | pvd[81] << 8 | pvd[82] << 16) | static_cast<uint64_t>(pvd[83]) << 24;
    const uint64_t next = start + ((length + 31) & ~31ull);
    if (length == 0 || (next + 17) * 2048 > image_bytes) return static_cast<uint32_t>(start);
    start = next;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  std::unique_ptr<backupmedia::ImageSources> fixed;
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) {
    const int64_t seconds = EpochSeconds(epoch);
    fixed = std::make_unique<backupmedia::FixedImageSources>(seconds * 1000, 0, static_cast<uint64_t>(seconds));
  }
  std::unique_ptr<rio_dir> root(OpenLocalRootDir());
  if (o.fat) return WriteFat(o, root.get(), fixed.get());

  CDImageBuilderISO builder(o.udf, o.hybrid_boot, fixed.get());
  if (o.has_label) builder.SetVolumeLabel(Wide(o.label));

  uint32_t start = 0;
  std::unique_ptr<ri_file> previous;
  uint64_t previous_bytes = 0;
  if (!o.previous.empty()) {
    CheckRegularFile(o.previous, "the previous image");
    previous = OpenFile(root.get(), o.previous);
    previous_bytes = previous->SeekEnd(0);
    Check(*previous, "cannot read " + Quoted(o.previous));
    if (previous_bytes < 34 * 2048) Die(Quoted(o.previous) + " is too small to hold a session");
    const uint32_t last = LastSessionStart(*previous, previous_bytes);
    previous->Seek(static_cast<uint64_t>(last) * 2048);
    builder.LoadPreviousSession(previous.get());
    Check(builder, "cannot load the last session of " + Quoted(o.previous));
    const uint64_t sectors = (previous_bytes + 2047) / 2048;
    const uint64_t padded = (sectors + 31) & ~31ull;
    if (padded > 0xFFFF0000ull) Die("the previous image is too large");
    start = static_cast<uint32_t>(padded);
  }

  const Listing listing = ListTree(o.folder, false);
  for (const std::string& name : listing.files) {
    const std::string path = o.folder + "/" + name;
    builder.AddFile(OpenSource(root.get(), path), Wide(name).c_str(), backupmedia::image_placement::kTree);
    Check(builder, "cannot add " + Quoted(path));
  }
  for (const std::string& name : listing.empty_folders) {
    builder.AddFolder(Wide(name).c_str());
    Check(builder, "cannot add the folder " + Quoted(o.folder + "/" + name));
  }
  for (const auto& [source, path] : o.efi) {
    for (size_t at = 0; at <= path.size();) {
      const size_t end = std::min(path.find_first_of("/\\", at), path.size());
      const std::string problem = end > at ? NameProblem(path.substr(at, end - at), true) : std::string();
      if (!problem.empty()) Die("cannot add the EFI file at " + Quoted(path) + ": " + problem);
      at = end + 1;
    }
    CheckRegularFile(source, "an EFI file");
    builder.AddFile(OpenSource(root.get(), source), Wide(path).c_str(),
                    backupmedia::image_placement::kPartition | backupmedia::image_placement::kEfiBoot);
    Check(builder, "cannot add the EFI file " + Quoted(source));
  }

  Output out(o.out);
  if (previous) {
    // The new file starts as a copy of the old medium, padded to 32 sectors.
    previous->Seek(0);
    std::vector<uint8_t> buffer(1 << 20);
    for (uint64_t done = 0; done < previous_bytes;) {
      const uint64_t n = std::min<uint64_t>(buffer.size(), previous_bytes - done);
      previous->Read(buffer.data(), n);
      Check(*previous, "cannot read " + Quoted(o.previous));
      out.Write(buffer.data(), n);
      if (out.HasError()) DieOfBuild(out, out, o.out);
      done += n;
    }
    std::vector<uint8_t> zeros(static_cast<size_t>(uint64_t{start} * 2048 - previous_bytes), 0);
    if (!zeros.empty()) out.Write(zeros.data(), zeros.size());
    if (out.HasError()) DieOfBuild(out, out, o.out);
  }
  builder.BurnEx(&out, start, 0xFFFFFFE0u);
  if (builder.HasError()) DieOfBuild(builder, out, o.out);
  out.Close();
  ReportLeftOut(listing);
  char digest[33];
  for (int i = 0; i < 16; ++i) std::snprintf(digest + 2 * i, 3, "%02x", builder.Md5Digest()[i]);
  char report[96];
  std::snprintf(report, sizeof report, "session at sector %u, %u sectors, md5 %s\n", start, builder.SessionSectors(),
                digest);
  Print(report);
  out.Rename();
  return 0;
}
