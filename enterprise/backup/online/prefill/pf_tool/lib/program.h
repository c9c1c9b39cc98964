// The entry of pf_tool: the command line, the parameters operation, the
// opening of the user's storage for the upload and the recovery, the totals
// line and the exit codes. The order of touching the inputs is fixed:
// command line, then standard input (the client certificate), then the
// network, then the operation word.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "core/file/memory_file.h"
#include "core/include/file/dir.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/lock_wait.h"

namespace Backup::Online {

class PfDir;

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitError = 8;       // a Common::Error ended the run
inline constexpr int kExitException = 9;   // any other exception

inline constexpr int kVersionMajor = 3;
inline constexpr int kVersionMinor = 1;
inline constexpr int kVersionBuild = 125;

// The whole program; the process exit code.
int program_main(int argc, char** argv);

// One command; throws Common::Error or std::invalid_argument.
void RunCommand(int argc, char** argv);

// The remote folder names of a run.
struct RemoteFolderNames {
  std::u16string temporary;
  std::u16string final;
};

std::u16string BuildAdminPrefix(const std::u16string& brand, const std::u16string& account);
// Administrator: brand#account::box:: and brand#account::.pftmp::;
// otherwise box/ and .pftmp/.
RemoteFolderNames BuildRemoteFolderNames(bool administrator, const std::u16string& brand,
                                         const std::u16string& account, const std::u16string& box);

// The port argument: decimal digits only, 1 to 65535; false otherwise.
bool ParsePortArgument(const char* text, uint16_t& port);

// A command-line argument as text (arguments are UTF-8).
std::u16string ArgumentText(const char* argument);

// The input read to its end, each line ending in a line feed, as a memory
// file rewound to its start. Input past 1 MiB is no certificate bundle: it
// throws 0x303F0 ("The certificate is malformed.") without being read on.
std::unique_ptr<Common::MemoryFile> ReadCertificateFrom(std::istream& input);
std::unique_ptr<Common::MemoryFile> ReadCertificateFromStdin();

// The user's storage on the service for the upload and the recovery.
struct RemoteStorage {
  std::shared_ptr<RetryNotices> notices;  // where root's retries are told
  std::unique_ptr<rio_dir> root;
  RemoteFolderNames names;
  std::u16string service;  // host, port and the certificate's account
};
RemoteStorage OpenRemoteStorage(char** argv);

// "--vault" folder or "--file" packed file, shown as a folder.
std::unique_ptr<PfDir> OpenPrefillContainer(const char* kind, const char* path);
// The "PF_parameters" entry up to its first zero byte.
std::string ReadPrefillParameters(PfDir& container);
// The same written to out in bounded pieces, never held whole.
void WritePrefillParameters(PfDir& container, std::ostream& out);

// "Totally copied ... Kbps." and a line feed.
std::u16string FormatTotalsLine(int64_t bytes, int64_t milliseconds);

}  // namespace Backup::Online
