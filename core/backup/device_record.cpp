/*
 * Checks device texts, scans for tape drives and shares a drive in use with other processes of the
 * same user. AnnounceDevice locks a file in a private folder, writes the record and its checksum,
 * and passes the descriptor to a DeviceAnnouncement, whose lifetime is that of the lock.
 * ReadAnnouncement accepts the content only while someone holds that lock. ListTapeDrives uses it
 * to add a drive that its own scan could not open.
 */
#include "core/backup/device_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/win/errors.h"
#include "platform/win/tape.h"

namespace backupmedia {
namespace {

// The 400-byte record followed by a 4-byte checksum.
constexpr size_t kAnnouncementSize = 404;

std::mutex g_folder_mutex;
std::string g_folder_override;

std::string DefaultFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative value is ignored, since it would depend on the working directory.
  if (runtime && runtime[0] == '/') return std::string(runtime) + "/veltrane-devices";
  return "/tmp/veltrane-devices-" + std::to_string(::getuid());
}

// The folder, made when missing; empty when it is not a private folder of
// this user (so nobody else can plant or swap an announcement).
std::string SafeFolder() {
  std::string folder;
  {
    // The mutex covers only the choice of the folder; the file system calls below run without it.
    std::lock_guard<std::mutex> lock(g_folder_mutex);
    folder = g_folder_override.empty() ? DefaultFolder() : g_folder_override;
  }
  ::mkdir(folder.c_str(), 0700);
  // mkdir may fail because the folder exists, so these checks decide. lstat does not follow a
  // symbolic link, which therefore is no directory here. Mode 0755 passes; 0775 fails on the group
  // write bit.
  struct stat info{};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & 022) != 0)
    return std::string();
  return folder;
}

std::string AnnouncementPath(const std::string& folder, uint32_t code) {
  return folder + "/CurrentRecorderDevice" + std::to_string(code);
}

// The fields add up to exactly 400 bytes, so no padding with undefined content enters the sum.
uint32_t Checksum(const DeviceRecord& record) {
  uLong sum = adler32(0L, Z_NULL, 0);
  return static_cast<uint32_t>(adler32(sum, reinterpret_cast<const Bytef*>(&record), sizeof record));
}

bool LockRange(int fd, short type, int command, struct flock& lock) {
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // Length 0 covers the file to its end, however much it grows. With F_OFD_GETLK the kernel writes
  // its answer into lock, which is why the caller passes it in.
  lock.l_len = 0;
  return ::fcntl(fd, command, &lock) == 0;
}

}  // namespace

bool ValidDeviceText(const char* text) {
  size_t length = strnlen(text, 256);
  // No NUL within 256 bytes means the text is not terminated.
  if (length == 256) return false;
  std::string value(text, length);
  // Fails when nothing follows the prefix, so a bare "dev=" is refused.
  auto all_of = [&](size_t from, const char* allowed) {
    if (from >= value.size()) return false;
    return value.find_first_not_of(allowed, from) == std::string::npos;
  };
  // "dev=1,0,0" passes, while a letter or space after the prefix does not. The limits leave 20
  // characters for the address and 3 digits for a tape number.
  if (value.rfind("dev=", 0) == 0) return all_of(4, "0123456789,") && value.size() <= 24;
  if (value.rfind("\\\\.\\tape", 0) == 0) return all_of(8, "0123456789") && value.size() <= 11;
  return false;
}

void SetRecordText(char* field, size_t width, const std::string& text) {
  // Clearing the whole field keeps old bytes out of the checksum and leaves the final NUL in
  // place. The width must be at least 1.
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), text.size() < width - 1 ? text.size() : width - 1);
}

std::string TrimInquiryField(const uint8_t* bytes, size_t width) {
  size_t end = width;
  while (end > 0 && bytes[end - 1] <= 0x20) --end;
  std::string text;
  for (size_t i = 0; i < end; ++i) text.push_back(bytes[i] <= 0x20 ? ' ' : static_cast<char>(bytes[i]));
  return text;
}

void SetAnnouncementFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_folder_mutex);
  g_folder_override = folder;
}

DeviceAnnouncement::~DeviceAnnouncement() {
  // Closing the descriptor drops the lock, so the file is emptied first, while it is still held.
  // An empty file also fails the reader's size check.
  if (fd_ < 0) return;
  // Emptied rather than removed: a later announcer may already hold the name.
  if (::ftruncate(fd_, 0) != 0) {
  }
  ::close(fd_);
}

std::unique_ptr<DeviceAnnouncement> AnnounceDevice(const DeviceRecord& record) {
  std::string folder = SafeFolder();
  if (folder.empty()) return nullptr;
  std::string path = AnnouncementPath(folder, record.device_code);
  // Opened without O_TRUNC, because until the lock is won the content may belong to a live
  // announcer.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat info{};
  struct flock lock{};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid() ||
      !LockRange(fd, F_WRLCK, F_OFD_SETLK, lock)) {
    ::close(fd);  // another live process announced a drive of this code
    return nullptr;
  }
  unsigned char bytes[kAnnouncementSize];
  std::memcpy(bytes, &record, sizeof record);
  uint32_t sum = Checksum(record);
  // Stored lowest byte first: 0x11E60398 becomes 98 03 E6 11. ReadAnnouncement rebuilds it in the
  // same order.
  for (int i = 0; i < 4; ++i) bytes[400 + i] = static_cast<unsigned char>(sum >> (8 * i));
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    ::close(fd);
    return nullptr;
  }
  // From here the object owns the descriptor and, with it, the lock.
  return std::make_unique<DeviceAnnouncement>(fd);
}

bool ReadAnnouncement(uint32_t code, DeviceRecord& record) {
  std::string folder = SafeFolder();
  if (folder.empty()) return false;
  int fd = ::open(AnnouncementPath(folder, code).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info{};
  struct flock lock{};
  // F_OFD_GETLK takes no lock; it only asks whether a read lock would be blocked. F_UNLCK as the
  // answer means no writer holds the file, so its content is a leftover.
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::getuid() &&
            info.st_size == static_cast<off_t>(kAnnouncementSize) && LockRange(fd, F_RDLCK, F_OFD_GETLK, lock) &&
            lock.l_type != F_UNLCK;  // only a live announcer holds the lock
  unsigned char bytes[kAnnouncementSize];
  ok = ok && ::pread(fd, bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes);
  ::close(fd);
  if (!ok) return false;
  DeviceRecord read;
  std::memcpy(&read, bytes, sizeof read);
  uint32_t sum = 0;
  for (int i = 0; i < 4; ++i) sum |= static_cast<uint32_t>(bytes[400 + i]) << (8 * i);
  // The sum is compared before the next line may change a byte that it covers. The caller's record
  // is written only after both checks.
  if (read.device_code != code || sum != Checksum(read)) return false;
  read.device_text[sizeof read.device_text - 1] = '\0';
  record = read;
  return true;
}

void ListTapeDrives(DeviceList& list) {
  DeviceRecord announced;
  // pending stays true until the scan itself finds the announced drive, which prevents a second
  // entry for it.
  bool pending = ReadAnnouncement(kDeviceTape, announced) && std::strncmp(announced.device_text, "\\\\.\\tape", 8) == 0;

  for (int n = 0; n < 256; ++n) {
    std::string text = "\\\\.\\tape" + std::to_string(n);
    std::u16string path(text.begin(), text.end());
    HANDLE tape = OpenTapeDevice(path.c_str(), true);
    if (tape == INVALID_HANDLE_VALUE || tape == nullptr) continue;
    uint8_t data[36] = {};
    if (InquireTape(tape, data) == ERROR_SUCCESS) {
      // Byte 4 counts the bytes that follow it, so data[4] + 5 are valid and the rest is cleared.
      // With 27, bytes 32 to 35 become zero and the revision is empty.
      if (data[4] <= 30) {
        for (size_t i = static_cast<size_t>(data[4]) + 5; i < 36; ++i) data[i] = 0;
      }
      DeviceRecord record;
      record.device_code = kDeviceTape;
      SetRecordText(record.device_text, sizeof record.device_text, text);
      SetRecordText(record.vendor, sizeof record.vendor, TrimInquiryField(data + 8, 8));
      SetRecordText(record.product, sizeof record.product, TrimInquiryField(data + 16, 16));
      SetRecordText(record.revision, sizeof record.revision, TrimInquiryField(data + 32, 4));
      list.push_back(record);
      if (pending && text == announced.device_text) pending = false;
    }
    CloseTapeDevice(tape);
  }
  if (pending) list.push_back(announced);
}

}  // namespace backupmedia
