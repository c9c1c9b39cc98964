#include "enterprise/backup/online/prefill/pf_tool/lib/program.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/common/datetime.h"
#include "core/common/logs/log_file.h"
#include "core/common/text.h"
#include "core/common/trace.h"
#include "core/file/windows/windows_dir.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/console_control.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/legacy_pf_dir.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/local_path.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/lock_wait.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/operations.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/remote_storage.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/upload_record.h"
#include "enterprise/file_manager/vfs/include/utils/file_object.h"
#include "platform/win/signals.h"

namespace Backup::Online {

namespace {

bool Is(const char* argument, const char* word) { return argument && std::strcmp(argument, word) == 0; }

// The parameters entry is read in pieces of this size.
constexpr size_t kParametersPiece = 64 * 1024;

// Standard input is read in pieces of this size, and no further than the
// limit: far above any real certificate bundle.
constexpr size_t kCertificatePiece = 64 * 1024;
constexpr uint64_t kMaxCertificateInput = 1024 * 1024;
// "The certificate is malformed." to the operator.
constexpr int32_t kCertificateMalformed = 0x303F0;

bool IsUtf8(const char* text) {
  std::u16string wide;
  return text && Common::Utf8ToWide(wide, text, SIZE_MAX);
}

// The box names a folder on the service: a name of its own, in UTF-8,
// without separators, control characters or the dot names.
bool IsValidBox(const char* box) {
  if (!box) return false;
  const std::string text(box);
  if (text.empty() || text == "." || text == "..") return false;
  if (text.find('/') != std::string::npos || text.find("::") != std::string::npos) return false;
  std::u16string wide;
  if (!Common::Utf8ToWide(wide, text.data(), text.size())) return false;
  for (char16_t c : wide) {
    if (Common::IsControlCharacter(c)) return false;
  }
  return true;
}

// What the operator asked to see goes to standard output: a write that
// fails there (a full disk, a closed pipe) fails the run.
void FlushStandardOutput() {
  errno = 0;
  std::cout.flush();
  if (std::cout) return;
  const int cause = errno;
  std::u16string text = u"Standard output could not be written";
  if (cause != 0) text += u": " + Common::Utf8ToWideString(std::strerror(cause));
  throw Common::MakeErrorW(LOCATION_HERE, kErrorOperatorText, text + u".");
}

}  // namespace

std::u16string ArgumentText(const char* argument) { return Common::Utf8ToWideString(argument); }

std::u16string BuildAdminPrefix(const std::u16string& brand, const std::u16string& account) {
  return brand + u"#" + account + u"::";
}

RemoteFolderNames BuildRemoteFolderNames(bool administrator, const std::u16string& brand,
                                         const std::u16string& account, const std::u16string& box) {
  if (administrator) {
    const std::u16string prefix = BuildAdminPrefix(brand, account);
    return {prefix + u".pftmp" + u"::", prefix + box + u"::"};
  }
  return {u".pftmp/", box + u"/"};
}

bool ParsePortArgument(const char* text, uint16_t& port) {
  if (!text || !*text) return false;
  uint32_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<uint32_t>(*p - '0');
    if (value > 65535) return false;
  }
  if (value == 0) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

std::unique_ptr<Common::MemoryFile> ReadCertificateFrom(std::istream& input) {
  std::unique_ptr<Common::MemoryFile> file(Common::NewMemoryFile());
  if (!file) throw file_error::Make(LOCATION_HERE, file_error::kNoMemory);
  // Read in pieces: a line of gigabytes never lands in memory. A certificate
  // with its key is a few kilobytes, so input past the limit is none.
  std::vector<char> piece(kCertificatePiece);
  uint64_t total = 0;
  char last = '\n';
  while (input.good()) {
    input.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const size_t got = static_cast<size_t>(input.gcount());
    if (got == 0) break;
    total += got;
    if (total > kMaxCertificateInput) {
      throw Common::MakeErrorA(LOCATION_HERE, kCertificateMalformed, "Standard input is too long for a certificate");
    }
    file->Write(piece.data(), got);
    last = piece[got - 1];
  }
  // The last line counts even without its line feed.
  if (last != '\n') file->Write("\n", 1);
  file->TakeError().ThrowIfFailed();
  file->Rewind();
  return file;
}

std::unique_ptr<Common::MemoryFile> ReadCertificateFromStdin() { return ReadCertificateFrom(std::cin); }

RemoteStorage OpenRemoteStorage(char** argv) {
  std::unique_ptr<Common::MemoryFile> pem = ReadCertificateFromStdin();
  uint16_t port = 0;
  ParsePortArgument(argv[5], port);
  StorageSession session = ConnectRemoteStorage(*pem, argv[3], port);
  pem.reset();
  RemoteStorage storage;
  storage.names = BuildRemoteFolderNames(session.administrator, ArgumentText(argv[7]), ArgumentText(argv[9]),
                                         ArgumentText(argv[11]));
  storage.notices = std::move(session.notices);
  storage.root = std::move(session.root);
  storage.service = ArgumentText(argv[3]) + u":" + ArgumentText(argv[5]) + u" " + session.account;
  return storage;
}

std::unique_ptr<PfDir> OpenPrefillContainer(const char* kind, const char* path) {
  if (!Is(kind, "--vault") && !Is(kind, "--file")) throw std::invalid_argument("Invalid operation type.");
  std::unique_ptr<rio_dir> root(OpenLocalRootDir());
  const std::u16string text = LocalPathArgument(kind, path);
  if (Is(kind, "--vault")) {
    RequireFolder(kind, path);
    std::unique_ptr<i_dir> folder(root->OpenDir(text.c_str()));
    root->TakeError().ThrowIfFailed();
    if (!folder) throw file_error::Make(LOCATION_HERE, file_error::kOpen);
    return OpenPFasDir(std::move(folder));
  }
  if (Is(kind, "--file")) {
    const char16_t* name = text.c_str();
    std::unique_ptr<i_dir> folder(root->OpenDirOfFile(name));
    root->TakeError().ThrowIfFailed();
    if (!folder) throw file_error::Make(LOCATION_HERE, file_error::kOpen);
    return OpenPFasDir(std::move(folder), name);
  }
  throw std::invalid_argument("Invalid operation type.");
}

std::string ReadPrefillParameters(PfDir& container) {
  // The text ends at its first zero byte; nothing behind it is needed.
  std::ostringstream text;
  WritePrefillParameters(container, text);
  return text.str();
}

void WritePrefillParameters(PfDir& container, std::ostream& out) {
  std::unique_ptr<ri_file> entry(container.OpenI(kParametersEntryName, false));
  container.TakeError().ThrowIfFailed();
  FileManagement::FileObjectState state(entry.get());
  state.Check();
  uint64_t left = entry->Size();
  state.Check();
  std::vector<char> piece;
  while (left > 0) {
    piece.resize(static_cast<size_t>(std::min<uint64_t>(left, kParametersPiece)));
    entry->Read(piece.data(), piece.size());
    state.Check();
    left -= piece.size();
    const void* zero = std::memchr(piece.data(), 0, piece.size());
    const size_t end = zero ? static_cast<size_t>(static_cast<const char*>(zero) - piece.data()) : piece.size();
    out.write(piece.data(), static_cast<std::streamsize>(end));
    if (zero) break;
  }
}

std::u16string FormatTotalsLine(int64_t bytes, int64_t milliseconds) {
  const int64_t seconds = milliseconds / 1000;
  const int64_t speed = seconds != 0 ? bytes / seconds : 0;
  const int64_t kilobits = speed * 8 / 1024;
  return Common::FormatText3(u"Totally copied {0} bytes in {2} seconds with average speed of {1} Kbps.\n", bytes,
                             kilobits, seconds);
}

void RunCommand(int argc, char** argv) {
  if (argc == 4 && Is(argv[1], "--parameters")) {
    std::unique_ptr<PfDir> container = OpenPrefillContainer(argv[2], argv[3]);
    // Piece by piece: a block without its zero byte may be large.
    WritePrefillParameters(*container, std::cout);
    FlushStandardOutput();
    return;
  }
  if (argc < 14) throw std::invalid_argument("Too few arguments.");
  if (!Is(argv[2], "--server") || !Is(argv[4], "--port") || !Is(argv[6], "--brand") || !Is(argv[8], "--account") ||
      !Is(argv[10], "--box")) {
    throw std::invalid_argument("Incorrect arguments.");
  }
  // A port that cannot be one stops the run before standard input is read.
  uint16_t port = 0;
  if (!ParsePortArgument(argv[5], port)) throw std::invalid_argument("Incorrect arguments.");
  // So is a box that cannot name a folder on the service, and a server,
  // brand or account that is no UTF-8 (decoded, it would name another).
  if (!IsValidBox(argv[11]) || !IsUtf8(argv[3]) || !IsUtf8(argv[7]) || !IsUtf8(argv[9]))
    throw std::invalid_argument("Incorrect arguments.");
  // And a local path that cannot be used as given (a Common::Error).
  const bool upload = Is(argv[1], "--pf");
  if ((upload || Is(argv[1], "--hbk")) && (Is(argv[12], "--vault") || (upload && Is(argv[12], "--file"))))
    LocalPathArgument(argv[12], argv[13]);

  RemoteStorage storage = OpenRemoteStorage(argv);
  const Common::DateTime start = Common::DateTime::NowUtc();
  std::unique_ptr<Interaction> interaction = NewOutputToDisplay();
  std::optional<AttachedRetryNotices> told_retries(std::in_place, storage.notices.get(), *interaction);
  int64_t bytes = 0;
  if (Is(argv[1], "--pf")) {
    const std::unique_ptr<UploadRecords> records = OpenUploadRecords(storage.service);
    bytes = RunPrefillUpload(argv, storage.root.get(), storage.names.temporary, storage.names.final, *interaction,
                             records.get());
  } else if (Is(argv[1], "--hbk")) {
    std::unique_ptr<rio_dir> final_folder(storage.root->OpenDir(storage.names.final.c_str()));
    storage.root->TakeError().ThrowIfFailed();
    bytes = RunHaulbackRestore(argc, argv, std::move(final_folder), *interaction);
  } else {
    throw std::invalid_argument(std::string("Invalid argument ") + argv[1]);
  }
  const Common::DateTime end = Common::DateTime::NowUtc();
  std::cerr << Common::WideToUtf8String(FormatTotalsLine(bytes, end.MillisecondsSince(start)));
  std::cerr << "Completed successfully.\n";
  std::cerr.flush();
  told_retries.reset();
  interaction.reset();
  storage.root.reset();
}

int program_main(int argc, char** argv) {
  // Time stamps follow the user's time locale.
  std::setlocale(LC_TIME, "");
  Common::SetTraceThreshold(Common::kTraceDebug);
  // The run's XML log file; without one (it cannot be created) the run goes
  // on. Released on every way out of this function.
  std::unique_ptr<Common::FileTraceImpl> log = Common::CreateLogFile(false);
  if (log) log->Attach();
  const bool version = argc == 2 && Is(argv[1], "--version");
  if (!version) {
    InstallConsoleCtrlHandler(ConsoleCtrlHandler);
    // The recovery removes what a failed write left.
    platform::FailWritesPastFileSizeLimit();
  }
  try {
    if (version) {
      std::cout << "Prefill tool version " << kVersionMajor << "." << kVersionMinor << "." << kVersionBuild << '\n';
      FlushStandardOutput();
    } else {
      RunCommand(argc, argv);
    }
    return kExitSuccess;
  } catch (const Common::Error& error) {
    Common::TraceError(Common::kTraceError, error);
    std::cerr << '\n' << ErrorToUserMessage(error) << '\n';
    std::cerr.flush();
    return kExitError;
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    std::cerr.flush();
    return kExitException;
  } catch (...) {
    return kExitException;
  }
}

}  // namespace Backup::Online
