// libFuzzer target for BackupWrite with security on. The first byte chooses
// the form of the rest:
//   bit 0 clear: the rest is a backup stream, written in slices of
//     1 + (byte >> 1) bytes into a fresh file; BackupWrite either takes it
//     or fails with one of the errors it documents.
//   bit 0 set: the rest is one self-relative security descriptor, held in a
//     block of exactly its size so that any read past it is seen. The
//     walkers must agree with SecurityDescriptorFits, and the descriptor
//     written as a security record must be refused with ERROR_INVALID_DATA
//     exactly when it does not fit, or else give the file the mode the
//     walkers compute.
//
// "backup_write_fuzz --write-seeds DIR" writes the seeds (a file's own
// backup stream, the descriptors of the tests) into DIR and exits.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/backup/fuzz/allocation_guard.h"
#include "platform/tests/descriptor_cases.h"
#include "platform/win/backup_streams.h"
#include "platform/win/errors.h"
#include "platform/win/files.h"
#include "platform/win/handles.h"
#include "platform/win/security.h"
#include "testing/support/fuzz_seeds.h"
#include "testing/support/temp_folder.h"

namespace {

[[noreturn]] void Fail(const char* what, unsigned long long value = 0) {
  std::fprintf(stderr, "backup_write_fuzz: %s (%llu)\n", what, value);
  std::abort();
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

const test_support::TempFolder& Folder() {
  static const test_support::TempFolder folder("backup_write_fuzz");
  if (folder.Path().empty()) Fail("no temporary folder");
  return folder;
}

// A fresh regular file of mode 0600 for one input, opened for BackupWrite.
HANDLE FreshFile(const std::string& path) {
  // A reparse record may have put a link or a folder in its place.
  ::unlink(path.c_str());
  ::rmdir(path.c_str());
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) Fail("cannot create the target", GetLastError());
  if (::chmod(path.c_str(), 0600) != 0) Fail("cannot set the target's mode");
  return h;
}

bool Documented(DWORD error) {
  switch (error) {
    case ERROR_INVALID_DATA:      // malformed records
    case ERROR_ACCESS_DENIED:     // an owner the process may not give
    case ERROR_PATH_NOT_FOUND:    // attributes the file system refuses
    case ERROR_INVALID_NAME:      // a link target with no Linux form
    case ERROR_FILE_NOT_FOUND:    // the link or folder in its place
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_FILE_TOO_LARGE:    // a block past the file system's largest file
    case ERROR_DISK_FULL:
    case ERROR_NOT_ENOUGH_MEMORY:
      return true;
    default:
      return false;
  }
}

// Writes stream in slices; the error of the first refused slice, or 0.
DWORD WriteStream(HANDLE h, const uint8_t* data, size_t size, size_t slice) {
  void* context = nullptr;
  DWORD error = 0;
  for (size_t at = 0; at < size && !error; at += slice) {
    std::vector<BYTE> piece(data + at, data + at + std::min(slice, size - at));
    DWORD written = 0;
    if (!BackupWrite(h, piece.data(), static_cast<DWORD>(piece.size()), &written, FALSE, TRUE, &context)) {
      error = GetLastError();
      if (error == 0) Fail("BackupWrite failed without an error");
    } else if (written != piece.size()) {
      Fail("BackupWrite took part of a slice", written);
    }
  }
  const BOOL closed = BackupWrite(h, nullptr, 0, nullptr, TRUE, FALSE, &context);
  if (context) Fail("the abort call kept its context");
  if (!closed && !error) error = GetLastError();
  return error;
}

void Stream(const uint8_t* data, size_t size, size_t slice) {
  const std::string path = Folder() / "target";
  HANDLE h = FreshFile(path);
  const DWORD error = WriteStream(h, data, size, slice);
  CloseHandle(h);
  if (error && !Documented(error)) Fail("BackupWrite answered an undocumented error", error);
}

std::string SecurityRecord(const uint8_t* descriptor, size_t size) {
  std::string record(20, '\0');
  descriptor_cases::Put(record, 0, BACKUP_SECURITY_DATA, 4);
  descriptor_cases::Put(record, 8, size, 8);
  return record + std::string(reinterpret_cast<const char*>(descriptor), size);
}

void Descriptor(const uint8_t* data, size_t size) {
  // Exactly size bytes: a read past them is a heap overflow.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);
  const bool fits = platform::SecurityDescriptorFits(exact.get(), size);
  mode_t own = 0, file_mode = 0, folder_mode = 0;
  const bool from_own = platform::ModeFromOwnDacl(exact.get(), size, own);
  const bool from_file = platform::ModeFromSecurityDescriptor(exact.get(), size, false, file_mode);
  const bool from_folder = platform::ModeFromSecurityDescriptor(exact.get(), size, true, folder_mode);
  if (from_own && !fits) Fail("ModeFromOwnDacl read a descriptor that does not fit");
  if (from_own && (own & ~0777u)) Fail("ModeFromOwnDacl gave more than rwx bits", own);
  if (from_file != from_folder) Fail("the two forms disagree on the DACL");
  if (from_file && ((file_mode & ~0666u) || (file_mode & S_IWOTH))) Fail("a file got x or o+w", file_mode);
  if (from_folder && (folder_mode & ~01777u)) Fail("a folder got other bits", folder_mode);

  const std::string path = Folder() / "secured";
  HANDLE h = FreshFile(path);
  const std::string record = SecurityRecord(exact.get(), size);
  const DWORD error = WriteStream(h, reinterpret_cast<const uint8_t*>(record.data()), record.size(), record.size());
  CloseHandle(h);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) Fail("the target went away");
  const mode_t mode = st.st_mode & 07777;
  if (!fits) {
    if (error != ERROR_INVALID_DATA) Fail("a descriptor that does not fit was not refused", error);
    if (mode != 0600) Fail("a refused descriptor changed the mode", mode);
    return;
  }
  if (error == ERROR_ACCESS_DENIED) return;  // an owner this process may not give
  if (error) Fail("a descriptor that fits was refused", error);
  const mode_t expected = from_own ? own : from_file ? file_mode : 0600;
  if (mode != expected) Fail("the mode is not the one the walkers gave", mode);
}

void WriteSeeds(const char* folder) {
  auto save = [&](const std::string& name, uint8_t form, const std::string& bytes) {
    fuzz_support::WriteSeed(folder, name, static_cast<char>(form) + bytes);
  };
  save("own_form", 1, descriptor_cases::OwnForm().bytes);
  int n = 0;
  for (const auto& c : descriptor_cases::MalformedCases()) {
    if (++n % 4 == 0) save("malformed_" + std::to_string(n), 1, c.bytes.substr(0, c.size));
  }
  // A file's own stream: data, an attribute and its security.
  const std::string source = Folder() / "source";
  {
    std::ofstream(source) << "some data";
  }
  ::setxattr(source.c_str(), "user.note", "v", 1, 0);
  ::chmod(source.c_str(), 0640);
  HANDLE h = CreateFileW(Wide(source).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) Fail("cannot open the seed's source");
  std::string stream;
  void* context = nullptr;
  BYTE buffer[4096];
  DWORD read = 0;
  do {
    if (!BackupRead(h, buffer, sizeof buffer, &read, FALSE, TRUE, &context)) Fail("BackupRead failed");
    stream.append(reinterpret_cast<char*>(buffer), read);
  } while (read > 0);
  BackupRead(h, nullptr, 0, nullptr, TRUE, FALSE, &context);
  CloseHandle(h);
  save("file_stream", 2 * 16, stream);
}

}  // namespace

FUZZ_WRITES_SEEDS(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz_support::AllocationGuard guard(size);
  if (data[0] & 1)
    Descriptor(data + 1, size - 1);
  else
    Stream(data + 1, size - 1, 1 + (data[0] >> 1));
  guard.Check("BackupWrite");
  return 0;
}
