// Backup streams over Linux files, privileges as capabilities, and the
// absent encrypting file system.
//
// Divisions: record layout; BackupRead and BackupSeek (the records of a
// file, built at the first read); BackupWrite (a record parser fed in slices
// and the steps that apply each kind); privileges; the absent features.
#include "platform/win/backup_streams.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/win/dirs.h"
#include "platform/win/errors.h"
#include "platform/win/files.h"
#include "platform/win/handles.h"
#include "platform/win/security.h"
#include "platform/win/utf.h"

// Turns an open file into a stream of records, each a 20-byte header, a name and data, and
// rebuilds a file from such a stream. Both directions accept slices of any size, so their state
// hangs off the caller's context pointer: the first call creates it and a call with abort frees
// it. Reading lists the records up front and then copies bytes by position. Writing sends file
// data straight to disk and applies the other kinds once they are whole. The rest maps privileges
// to capabilities, answers attribute queries and refuses the absent features.
PLATFORM_DEFINE_API(backup, PLATFORM_BACKUP_API)
PLATFORM_DEFINE_API(nt_features, PLATFORM_NT_FEATURES_API)

namespace platform {
namespace {

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// ---------------------------------------------------------------------------
// Record layout

constexpr size_t kHeaderSize = 20;
// Bounds what a header taken from a stream can make the parser hold in memory; ParseHeader checks
// the name against this and the kept kinds against the three limits below.
constexpr uint32_t kMaxNameBytes = 4096;
constexpr uint64_t kMaxSecurityBytes = 65536;
constexpr uint64_t kMaxAttributeBytes = 65536;  // the kernel's own limit of a value
constexpr uint64_t kMaxReparseBytes = MAXIMUM_REPARSE_DATA_BUFFER_SIZE;
constexpr char kUserPrefix[] = "user.";
constexpr char16_t kStreamSuffix[] = u":$DATA";

// Low byte first whatever the host's byte order: 0x1234 in 4 bytes becomes 34 12 00 00.
void PutLe(uint8_t* at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
// Each byte is widened to 64 bits before the shift, since shifting an int by 32 or more, as bytes
// 4 to 7 need, would be undefined.
uint64_t GetLe(const uint8_t* at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(at[i]) << (8 * i);
  return value;
}

// ---------------------------------------------------------------------------
// BackupRead and BackupSeek

struct Record {
  // The parts leave in the order header, name, prefix, then memory or file bytes; ReadRecords
  // finds the part from the position alone.
  uint8_t header[kHeaderSize];
  std::string name;      // UTF-16LE bytes
  std::string prefix;    // a sparse block's offset
  std::string memory;    // data held in memory, or
  uint64_t file_offset = 0;  // data read from the file
  uint64_t file_length = 0;
  bool from_file = false;

  // An alternate stream x with 3 bytes of data has the name :x:$DATA, 8 units or 16 bytes, so its
  // data starts at 36 and Total() is 39.
  uint64_t DataStart() const { return kHeaderSize + name.size(); }
  uint64_t Total() const {
    return DataStart() + prefix.size() + (from_file ? file_length : memory.size());
  }
};

// One walk over a file, owned by the caller's context pointer. index and at name the next byte to
// hand out; at stays below the record's Total(), because reaching the end moves on to the next
// record with at 0.
struct ReadContext {
  // Held for the whole walk, because later calls use fd without looking the handle up again.
  std::shared_ptr<void> keeper;  // the handle's file object
  int fd = -1;
  std::vector<Record> records;
  size_t index = 0;
  uint64_t at = 0;  // within the current record
};

// data_size covers everything after the name, so a sparse block must include its 8 offset bytes.
// The name length is stored in bytes, not UTF-16 units, and no terminator is written.
Record MakeRecord(DWORD kind, DWORD attributes, const std::u16string& name, uint64_t data_size) {
  Record record;
  PutLe(record.header, kind, 4);
  PutLe(record.header + 4, attributes, 4);
  PutLe(record.header + 8, data_size, 8);
  PutLe(record.header + 16, name.size() * 2, 4);
  for (char16_t c : name) {
    record.name.push_back(static_cast<char>(c & 0xFF));
    record.name.push_back(static_cast<char>(c >> 8));
  }
  return record;
}

Record MemoryRecord(DWORD kind, const std::u16string& name, std::string data) {
  Record record = MakeRecord(kind, 0, name, data.size());
  record.memory = std::move(data);
  return record;
}

// Describes a range without reading it. A sparse block carries its file offset as the first 8
// bytes of its data: 4096 bytes at offset 65536 give a data size of 4104.
Record FileRecord(DWORD kind, uint64_t offset, uint64_t length, bool sparse) {
  Record record = MakeRecord(kind, sparse ? STREAM_SPARSE_ATTRIBUTE : 0, u"", length + (sparse ? 8 : 0));
  if (sparse) {
    record.prefix.resize(8);
    PutLe(reinterpret_cast<uint8_t*>(record.prefix.data()), offset, 8);
  }
  record.from_file = true;
  record.file_offset = offset;
  record.file_length = length;
  return record;
}

// The data ranges of a file from SEEK_DATA/SEEK_HOLE; one range without holes.
DWORD AddDataRecords(int fd, uint64_t size, std::vector<Record>& records) {
  if (size == 0) return ERROR_SUCCESS;
  // SEEK_HOLE and SEEK_DATA move the file position, which others using the same open file share,
  // so it is put back on both ways out.
  const off_t saved = ::lseek(fd, 0, SEEK_CUR);
  // The end of a file counts as a hole, so a file without real holes answers with its size. If the
  // query fails, the file is taken as one dense range.
  const off_t first_hole = ::lseek(fd, 0, SEEK_HOLE);
  if (first_hole < 0 || static_cast<uint64_t>(first_hole) >= size) {
    if (saved >= 0) ::lseek(fd, saved, SEEK_SET);
    records.push_back(FileRecord(BACKUP_DATA, 0, size, false));
    return ERROR_SUCCESS;
  }
  // A 1 MiB file with data only in its first 4096 bytes gives a block at 0 with 4096 bytes; the
  // next SEEK_DATA fails, and the closing empty block at 1048576 carries the size.
  uint64_t at = 0;
  while (at < size) {
    const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) break;  // only a hole is left
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0 || static_cast<uint64_t>(hole) > size) hole = static_cast<off_t>(size);
    records.push_back(FileRecord(BACKUP_SPARSE_BLOCK, static_cast<uint64_t>(data),
                                 static_cast<uint64_t>(hole - data), true));
    at = static_cast<uint64_t>(hole);
  }
  // The size of the file, holes at its end included.
  records.push_back(FileRecord(BACKUP_SPARSE_BLOCK, size, 0, true));
  if (saved >= 0) ::lseek(fd, saved, SEEK_SET);
  return ERROR_SUCCESS;
}

// Turns the user.* attributes into alternate streams, their values read into memory at once; other
// namespaces are passed over. With link_itself the calls go by path in the form that does not
// follow a link.
DWORD AddAttributeRecords(const FileHandleSide& side, std::vector<Record>& records) {
  std::vector<char> names(4096);
  // The length of the list is not known ahead, so ERANGE makes the buffer four times as large,
  // from 4096 bytes up to 1 MiB, where the loop gives up. ENOTSUP counts as having no attributes.
  for (;;) {
    const ssize_t n = side.link_itself ? ::llistxattr(side.path.c_str(), names.data(), names.size())
                                       : ::flistxattr(side.fd, names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<size_t>(n));
      break;
    }
    if (errno == ENOTSUP) return ERROR_SUCCESS;
    if (errno != ERANGE || names.size() >= (1u << 20)) return WinErrorFromErrno(errno);
    names.resize(names.size() * 4);
  }
  // The list holds zero-terminated names one after another: the string stops at the zero, and its
  // size plus 1 leads to the next name.
  for (size_t at = 0; at < names.size();) {
    const std::string name(names.data() + at);
    at += name.size() + 1;
    if (name.compare(0, sizeof kUserPrefix - 1, kUserPrefix) != 0 || name.size() == sizeof kUserPrefix - 1) continue;
    std::u16string stream;
    // A name that is not UTF-8 has no stream name: it stays behind.
    if (!Utf8ToUtf16(stream, name.c_str() + sizeof kUserPrefix - 1, SIZE_MAX)) continue;
    // Sized for the largest value the kernel allows, so one call reads it whole and no size query
    // can go stale in between.
    std::string value(kMaxAttributeBytes, '\0');
    const ssize_t n = side.link_itself ? ::lgetxattr(side.path.c_str(), name.c_str(), value.data(), value.size())
                                       : ::fgetxattr(side.fd, name.c_str(), value.data(), value.size());
    if (n < 0) {
      if (errno == ENODATA) continue;  // removed meanwhile
      return WinErrorFromErrno(errno);
    }
    value.resize(static_cast<size_t>(n));
    records.push_back(MemoryRecord(BACKUP_ALTERNATE_DATA, u":" + stream + kStreamSuffix, std::move(value)));
  }
  return ERROR_SUCCESS;
}

// Only file data stays on disk to be read later; attributes, link target and security are a
// snapshot taken when the walk begins.
DWORD BuildRecords(ReadContext& context, const FileHandleSide& side, bool process_security) {
  struct stat st {};
  const int rc = side.link_itself ? ::lstat(side.path.c_str(), &st) : ::fstat(side.fd, &st);
  if (rc != 0) return WinErrorFromErrno(errno);
  std::u16string windows_path;
  if (!LinuxPathToWindows(side.path, windows_path)) return ERROR_INVALID_NAME;
  if (S_ISREG(st.st_mode)) {
    // Read access matters only for the bytes of a regular file; directories and links go on
    // without it.
    if (!side.can_read) return ERROR_ACCESS_DENIED;
    if (DWORD error = AddDataRecords(side.fd, static_cast<uint64_t>(st.st_size), context.records)) return error;
  }
  if (DWORD error = AddAttributeRecords(side, context.records)) return error;
  if (S_ISLNK(st.st_mode)) {
    std::string reparse(kMaxReparseBytes, '\0');
    DWORD returned = 0;
    if (!GetReparsePointW(windows_path.c_str(), reparse.data(), static_cast<DWORD>(reparse.size()), &returned))
      return GetLastError();
    reparse.resize(returned);
    context.records.push_back(MemoryRecord(BACKUP_REPARSE_DATA, u"", std::move(reparse)));
  }
  // Security last: a read-only mode given back early would stop the
  // attributes from being written.
  if (process_security) {
    const DWORD information = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD needed = 0;
    // Called without a buffer just to learn the size. Its failure is expected; what counts as an
    // error is needed still being 0.
    GetFileSecurityW(windows_path.c_str(), information, nullptr, 0, &needed);
    std::string descriptor(needed, '\0');
    if (needed == 0 ||
        !GetFileSecurityW(windows_path.c_str(), information, descriptor.data(), needed, &needed))
      return GetLastError() ? GetLastError() : ERROR_ACCESS_DENIED;
    descriptor.resize(needed);
    context.records.push_back(MemoryRecord(BACKUP_SECURITY_DATA, u"", std::move(descriptor)));
  }
  return ERROR_SUCCESS;
}

// Copies from the current record on; false with the error set.
bool ReadRecords(ReadContext& context, BYTE* buffer, DWORD count, DWORD& done) {
  done = 0;
  // Each pass takes the rest of the record or of the buffer, whichever is less, so a slice may end
  // anywhere, even inside a header. With a 39-byte record and a 30-byte buffer, the first call
  // leaves at on 30 and the next copies the last 9 bytes before going on. After the last record
  // done stays 0 and the call still succeeds, which is how the caller sees the end.
  while (done < count && context.index < context.records.size()) {
    const Record& record = context.records[context.index];
    const uint64_t total = record.Total();
    const uint64_t span = std::min<uint64_t>(count - done, total - context.at);
    uint64_t copied = 0;
    while (copied < span) {
      const uint64_t at = context.at + copied;
      const uint64_t want = span - copied;
      if (at < kHeaderSize) {
        const uint64_t n = std::min<uint64_t>(want, kHeaderSize - at);
        std::memcpy(buffer + done + copied, record.header + at, n);
        copied += n;
      } else if (at < record.DataStart()) {
        const uint64_t n = std::min<uint64_t>(want, record.DataStart() - at);
        std::memcpy(buffer + done + copied, record.name.data() + (at - kHeaderSize), n);
        copied += n;
      } else if (at < record.DataStart() + record.prefix.size()) {
        const uint64_t from = at - record.DataStart();
        const uint64_t n = std::min<uint64_t>(want, record.prefix.size() - from);
        std::memcpy(buffer + done + copied, record.prefix.data() + from, n);
        copied += n;
      } else if (!record.from_file) {
        const uint64_t from = at - record.DataStart() - record.prefix.size();
        std::memcpy(buffer + done + copied, record.memory.data() + from, want);
        copied += want;
      } else {
        const uint64_t from = at - record.DataStart() - record.prefix.size();
        // pread leaves the shared file position alone. It may return less than asked; the inner
        // loop then works out its place again and continues.
        const ssize_t n = g_file_syscalls.pread(context.fd, buffer + done + copied,
                                                std::min<uint64_t>(want, kMaxTransferPerCall),
                                                static_cast<off_t>(record.file_offset + from));
        if (n < 0) {
          if (errno == EINTR) continue;
          // Bytes copied before the error still count: position and done move with them, so
          // another call resumes at the byte that failed.
          context.at += copied;
          done += static_cast<DWORD>(copied);
          SetLastErrorFromErrno(errno);
          return false;
        }
        if (n == 0) {
          // The file shrank since the records were described.
          context.at += copied;
          done += static_cast<DWORD>(copied);
          SetLastError(ERROR_HANDLE_EOF);
          return false;
        }
        copied += static_cast<uint64_t>(n);
      }
    }
    done += static_cast<DWORD>(span);
    context.at += span;
    if (context.at == total) {
      ++context.index;
      context.at = 0;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// BackupWrite

struct WriteContext {
  std::shared_ptr<void> keeper;
  FileHandleSide side;
  uint8_t header[kHeaderSize];
  // Zero between records and above zero inside one; BackupWrite uses this to tell whether a stream
  // was cut short.
  size_t header_have = 0;
  DWORD kind = 0;
  uint64_t data_size = 0;
  uint32_t name_size = 0;
  std::string name;
  // Data bytes taken of this record, the 8 offset bytes of a sparse block included.
  uint64_t data_done = 0;
  // Also gathers the offset bytes of a sparse block, which may arrive over several slices.
  std::string kept;  // data of the kinds applied whole
  uint64_t sparse_offset = 0;
  // Security that could not be applied: tried again by the next call (with
  // that call's process_security), so a caller may retry or go on without.
  bool security_pending = false;
};

// These kinds are collected in memory by FeedRecords and applied by FinishRecord, so each one
// needs a size limit in ParseHeader.
bool IsKeptKind(DWORD kind) {
  return kind == BACKUP_SECURITY_DATA || kind == BACKUP_ALTERNATE_DATA || kind == BACKUP_REPARSE_DATA;
}

// The SID's Linux id when it is a user (S-1-22-1-x) or group (S-1-22-2-x) SID.
bool LinuxIdOfSid(const uint8_t* sid, size_t room, uint32_t kind, uint32_t& id) {
  // The room for the fixed part is tested before sid[1] is read. Exactly two sub-authorities are
  // accepted, 16 bytes in all: for S-1-22-1-1000, bytes 8 to 11 hold 1, compared with kind, and
  // bytes 12 to 15 hold 1000, the id. On false id is left untouched, which ApplySecurity relies
  // on.
  if (room < 8 || sid[0] != 1 || sid[1] != 2 || room < 8 + 4u * sid[1]) return false;
  static const uint8_t kUnix[6] = {0, 0, 0, 0, 0, 22};
  if (std::memcmp(sid + 2, kUnix, 6) != 0) return false;
  if (GetLe(sid + 8, 4) != kind) return false;
  id = static_cast<uint32_t>(GetLe(sid + 12, 4));
  return true;
}

BOOL ApplySecurity(WriteContext& c) {
  const std::string& sd = c.kept;
  const auto* bytes = reinterpret_cast<const uint8_t*>(sd.data());
  // Every part the descriptor names must lie inside the record.
  if (!SecurityDescriptorFits(bytes, sd.size())) return Fail(ERROR_INVALID_DATA);
  // An offset of 0 means the descriptor lacks that part, which gives null.
  auto sid_at = [&](size_t field) -> const uint8_t* {
    const uint64_t offset = GetLe(bytes + field, 4);
    return offset ? bytes + offset : nullptr;
  };
  const uint8_t* owner = sid_at(4);
  const uint8_t* group = sid_at(8);
  if (c.side.link_itself) return TRUE;  // a link has no rights of its own
  struct stat st {};
  if (::fstat(c.side.fd, &st) != 0) return Fail(WinErrorFromErrno(errno));
  // -1 tells fchown to leave an id alone. It stays when the SID is absent or has no Linux form,
  // and is put back when the file already has that id, so a restore that changes no ownership
  // needs no right to do so.
  uint32_t uid = static_cast<uint32_t>(-1), gid = static_cast<uint32_t>(-1);
  // SIDs without a Linux form (users of other systems) are kept as they are.
  if (owner && LinuxIdOfSid(owner, sd.size() - (owner - bytes), 1, uid) && uid == st.st_uid) uid = static_cast<uint32_t>(-1);
  if (group && LinuxIdOfSid(group, sd.size() - (group - bytes), 2, gid) && gid == st.st_gid) gid = static_cast<uint32_t>(-1);
  // Ownership goes before the mode, because Linux may clear the set-user-ID and set-group-ID bits
  // when the owner changes.
  if ((uid != static_cast<uint32_t>(-1) || gid != static_cast<uint32_t>(-1)) && ::fchown(c.side.fd, uid, gid) != 0)
    return Fail(WinErrorFromErrno(errno));
  mode_t mode = 0;
  if (!ModeFromOwnDacl(bytes, sd.size(), mode) &&
      !ModeFromSecurityDescriptor(bytes, sd.size(), S_ISDIR(st.st_mode), mode))
    return TRUE;  // no DACL: the rights stay
  if (::fchmod(c.side.fd, mode) != 0) return Fail(WinErrorFromErrno(errno));
  return TRUE;
}

BOOL ApplyAttribute(WriteContext& c) {
  // ":x:$DATA" is the attribute user.x.
  std::u16string name;
  // Joins byte pairs, low byte first. The casts to uint8_t keep a negative char from spreading its
  // sign over the high byte.
  for (size_t i = 0; i + 1 < c.name.size(); i += 2)
    name.push_back(static_cast<char16_t>(static_cast<uint8_t>(c.name[i]) | static_cast<uint8_t>(c.name[i + 1]) << 8));
  const size_t suffix = std::char_traits<char16_t>::length(kStreamSuffix);
  // For :a:$DATA the name has 8 units and the suffix 6, so 8 > 7 passes and the one unit a
  // remains. The unnamed stream ::$DATA has exactly 7 and is refused.
  if (name.size() <= 1 + suffix || name[0] != u':' || name.compare(name.size() - suffix, suffix, kStreamSuffix) != 0)
    return Fail(ERROR_INVALID_DATA);
  std::string linux_name;
  // An embedded zero would end the C string early, and a different attribute from the one named
  // would be written.
  if (!Utf16ToUtf8(linux_name, name.data() + 1, name.size() - 1 - suffix) ||
      linux_name.find('\0') != std::string::npos)
    return Fail(ERROR_INVALID_DATA);
  linux_name = kUserPrefix + linux_name;
  // Flags of 0 create the attribute or replace the value it already has.
  const int rc = c.side.link_itself
                     ? ::lsetxattr(c.side.path.c_str(), linux_name.c_str(), c.kept.data(), c.kept.size(), 0)
                     : ::fsetxattr(c.side.fd, linux_name.c_str(), c.kept.data(), c.kept.size(), 0);
  if (rc == 0) return TRUE;
  // A file system without extended attributes: as Windows answers for a
  // volume without alternate streams.
  if (errno == ENOTSUP) return Fail(ERROR_PATH_NOT_FOUND);
  if (errno == E2BIG || errno == ERANGE) return Fail(ERROR_INVALID_DATA);
  return Fail(WinErrorFromErrno(errno));
}

// A symbolic link (or junction) in place of the empty entry just created.
BOOL ApplyReparse(WriteContext& c) {
  const auto* data = reinterpret_cast<const uint8_t*>(c.kept.data());
  const size_t size = c.kept.size();
  // 16 bytes cover the fields both kinds share, the target's offset at 8 and length at 10 among
  // them. A symbolic link has 4 bytes of flags after them, so its names start at 20 instead.
  if (size < 16) return Fail(ERROR_INVALID_DATA);
  const uint32_t tag = static_cast<uint32_t>(GetLe(data, 4));
  size_t buffer_at;
  bool relative = false;
  if (tag == IO_REPARSE_TAG_SYMLINK) {
    if (size < 20) return Fail(ERROR_INVALID_DATA);
    buffer_at = 20;
    relative = GetLe(data + 16, 4) & SYMLINK_FLAG_RELATIVE;
  } else if (tag == IO_REPARSE_TAG_MOUNT_POINT) {
    buffer_at = 16;
  } else {
    return TRUE;  // other reparse kinds have no Linux form
  }
  const size_t offset = GetLe(data + 8, 2), length = GetLe(data + 10, 2);
  // offset and length are 16-bit values, so the sum cannot overflow. The offset counts from
  // buffer_at, not from the start of the data.
  if (length == 0 || length % 2 || buffer_at + offset + length > size) return Fail(ERROR_INVALID_DATA);
  std::u16string target;
  for (size_t i = 0; i < length; i += 2) target.push_back(static_cast<char16_t>(GetLe(data + buffer_at + offset + i, 2)));
  if (!relative) {
    if (target.compare(0, 4, u"\\??\\") != 0) return Fail(ERROR_INVALID_DATA);
    target.erase(0, 4);
  }
  std::u16string link;
  if (!LinuxPathToWindows(c.side.path, link)) return Fail(ERROR_INVALID_NAME);
  struct stat st {};
  // lstat looks at the entry itself, so an existing link is replaced rather than what it points
  // to. A file with content is refused below, and rmdir fails on a directory that has entries.
  if (::lstat(c.side.path.c_str(), &st) != 0) return Fail(WinErrorFromErrno(errno));
  // Only the entry the restore itself created gives way.
  if (S_ISREG(st.st_mode) && st.st_size == 0) {
    if (::unlink(c.side.path.c_str()) != 0) return Fail(WinErrorFromErrno(errno));
  } else if (S_ISDIR(st.st_mode)) {
    if (::rmdir(c.side.path.c_str()) != 0) return Fail(WinErrorFromErrno(errno));
  } else if (!S_ISLNK(st.st_mode)) {
    return Fail(ERROR_INVALID_DATA);
  } else if (::unlink(c.side.path.c_str()) != 0) {
    return Fail(WinErrorFromErrno(errno));
  }
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), 0)) return FALSE;
  return TRUE;
}

// Writes at an absolute offset, so the shared file position plays no part. A short write or EINTR
// continues from done. Write access is checked even when count is 0.
BOOL WriteData(WriteContext& c, const BYTE* bytes, uint64_t count, uint64_t at) {
  if (!c.side.can_write) return Fail(ERROR_ACCESS_DENIED);
  uint64_t done = 0;
  while (done < count) {
    const ssize_t n = g_file_syscalls.pwrite(c.side.fd, bytes + done, std::min<uint64_t>(count - done, kMaxTransferPerCall),
                                             static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(WinErrorFromErrno(errno));
    }
    done += static_cast<uint64_t>(n);
  }
  return TRUE;
}

// Does what needs the whole record, then readies the parser for the next header. A failed
// attribute or reparse record is still closed, so the caller gets the error once and may go on
// with the record after it. Failed security returns before the reset, which keeps the descriptor
// in kept for another try.
BOOL FinishRecord(WriteContext& c, bool process_security) {
  BOOL ok = TRUE;
  switch (c.kind) {
    case BACKUP_SECURITY_DATA:
      if (process_security && !ApplySecurity(c)) {
        c.security_pending = true;
        return FALSE;
      }
      // Reached without applying anything when process_security is false: the descriptor is
      // dropped and the record counts as done.
      c.security_pending = false;
      break;
    case BACKUP_ALTERNATE_DATA:
      ok = ApplyAttribute(c);
      break;
    case BACKUP_REPARSE_DATA:
      ok = ApplyReparse(c);
      break;
    case BACKUP_SPARSE_BLOCK: {
      // A block reaching past the end gives the file its size (holes at
      // its end included).
      const uint64_t end = c.sparse_offset + (c.data_size - 8);
      struct stat st {};
      if (!c.side.can_write) return Fail(ERROR_ACCESS_DENIED);
      if (::fstat(c.side.fd, &st) != 0) return Fail(WinErrorFromErrno(errno));
      if (end > static_cast<uint64_t>(st.st_size) && ::ftruncate(c.side.fd, static_cast<off_t>(end)) != 0)
        return Fail(WinErrorFromErrno(errno));
      break;
    }
    default:
      break;
  }
  // header_have at 0 makes FeedRecords expect a header again; name and kept must be emptied
  // because the next record appends to them.
  c.header_have = 0;
  c.name.clear();
  c.kept.clear();
  c.data_done = 0;
  return ok;
}

// Runs once the 20 header bytes are in and before any name or data is taken, so the later steps
// can rely on these sizes. The attributes field at offset 4 is not read; the kind alone marks a
// sparse block.
BOOL ParseHeader(WriteContext& c) {
  c.kind = static_cast<DWORD>(GetLe(c.header, 4));
  c.data_size = GetLe(c.header + 8, 8);
  c.name_size = static_cast<uint32_t>(GetLe(c.header + 16, 4));
  if (c.data_size > static_cast<uint64_t>(INT64_MAX) || c.name_size > kMaxNameBytes) return Fail(ERROR_INVALID_DATA);
  if (c.kind == BACKUP_SPARSE_BLOCK && c.data_size < 8) return Fail(ERROR_INVALID_DATA);
  // Kinds outside the three kept ones are not collected in memory whole, so only the INT64_MAX
  // check above bounds them.
  const uint64_t limit = c.kind == BACKUP_SECURITY_DATA    ? kMaxSecurityBytes
                         : c.kind == BACKUP_ALTERNATE_DATA ? kMaxAttributeBytes
                         : c.kind == BACKUP_REPARSE_DATA   ? kMaxReparseBytes
                                                           : UINT64_MAX;
  if (c.data_size > limit) return Fail(ERROR_INVALID_DATA);
  return TRUE;
}

// Feeds bytes to the parser; written counts what it took.
BOOL FeedRecords(WriteContext& c, const BYTE* bytes, DWORD count, DWORD& written, bool process_security) {
  written = 0;
  // Comes before any new byte is taken, so a failed retry reports 0 written and the caller can
  // pass the same bytes again. With count 0 the call is nothing but the retry.
  if (c.security_pending && !FinishRecord(c, process_security)) return FALSE;
  while (written < count) {
    const BYTE* at = bytes + written;
    const DWORD left = count - written;
    // Each pass takes bytes for one part only, header, name or data, and the loop comes back for
    // the rest of the slice.
    if (c.header_have < kHeaderSize) {
      const size_t n = std::min<size_t>(left, kHeaderSize - c.header_have);
      std::memcpy(c.header + c.header_have, at, n);
      c.header_have += n;
      written += static_cast<DWORD>(n);
      if (c.header_have == kHeaderSize && !ParseHeader(c)) return FALSE;
    } else if (c.name.size() < c.name_size) {
      const size_t n = std::min<size_t>(left, c.name_size - c.name.size());
      c.name.append(reinterpret_cast<const char*>(at), n);
      written += static_cast<DWORD>(n);
    } else {
      const uint64_t n = std::min<uint64_t>(left, c.data_size - c.data_done);
      if (c.kind == BACKUP_DATA) {
        // On failure data_done and written stay where they were before this piece, so passing the
        // same bytes again writes them to the same offsets.
        if (!WriteData(c, at, n, c.data_done)) return FALSE;
      } else if (c.kind == BACKUP_SPARSE_BLOCK) {
        uint64_t used = 0;
        if (c.data_done < 8) {
          used = std::min<uint64_t>(n, 8 - c.data_done);
          for (uint64_t i = 0; i < used; ++i)
            c.kept.push_back(static_cast<char>(at[i]));
          if (c.kept.size() == 8) {
            c.sparse_offset = GetLe(reinterpret_cast<const uint8_t*>(c.kept.data()), 8);
            // Keeps offset plus length within a signed 64-bit file offset, so the sums made for
            // pwrite here and for the end in FinishRecord cannot wrap.
            if (c.sparse_offset > static_cast<uint64_t>(INT64_MAX) - (c.data_size - 8)) return Fail(ERROR_INVALID_DATA);
          }
        }
        // data_done includes the offset bytes, hence the minus 8. For a block at 4096, a first
        // piece of 10 bytes spends 8 on the offset and writes 2 at 4096 + (0 + 8 - 8) = 4096; the
        // next piece starts with data_done 10 and goes to 4098.
        if (n > used && !WriteData(c, at + used, n - used, c.sparse_offset + (c.data_done + used - 8))) return FALSE;
      } else if (IsKeptKind(c.kind)) {
        c.kept.append(reinterpret_cast<const char*>(at), n);
      }
      // Kinds that no branch handles get here too: their bytes are counted and dropped, so an
      // unknown record is skipped whole.
      c.data_done += n;
      written += static_cast<DWORD>(n);
    }
    // Tested after every step, not just after data, because a record without data is complete with
    // its name, or with its header if it has no name either. Waiting for more bytes would leave
    // such a record unapplied at the end of a stream.
    if (c.header_have == kHeaderSize && c.name.size() == c.name_size && c.data_done == c.data_size) {
      if (!FinishRecord(c, process_security)) return FALSE;
    }
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// Privileges

struct PrivilegeName {
  const char* name;
  // Joins the two privilege calls: LookupPrivilegeValueA hands it out and AdjustTokenPrivileges
  // finds the entry by it, so it must be unique in the table.
  DWORD luid;
  uint64_t capabilities;
};

// One bit per capability number in 64 bits, the same layout AdjustTokenPrivileges builds from the
// kernel's two 32-bit words.
constexpr uint64_t Cap(int capability) { return uint64_t{1} << capability; }

const PrivilegeName kPrivileges[] = {
    {"SeSecurityPrivilege", 8, Cap(CAP_SYS_ADMIN)},
    {"SeBackupPrivilege", 17, Cap(CAP_DAC_READ_SEARCH)},
    {"SeRestorePrivilege", 18, Cap(CAP_DAC_OVERRIDE) | Cap(CAP_CHOWN) | Cap(CAP_FOWNER)},
};

}  // namespace

namespace backup_impl {

BOOL BackupRead(HANDLE file, BYTE* buffer, DWORD count, DWORD* read, BOOL abort, BOOL process_security,
                LPVOID* context) {
  if (read) *read = 0;
  if (!context) return Fail(ERROR_INVALID_PARAMETER);
  auto* walk = static_cast<ReadContext*>(*context);
  if (abort) {
    // Deleting null does nothing, so abort is also accepted before the first read.
    delete walk;
    *context = nullptr;
    return TRUE;
  }
  if (!read || (!buffer && count)) return Fail(ERROR_INVALID_PARAMETER);
  if (!walk) {
    FileHandleSide side;
    std::shared_ptr<void> keeper = GetFileHandleSide(file, side);
    if (!keeper) return FALSE;
    // made owns the walk until its records are complete. A failure on the way frees it and leaves
    // the caller's context null, so the next call starts afresh.
    auto made = std::unique_ptr<ReadContext>(new (std::nothrow) ReadContext);
    if (!made) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    made->keeper = std::move(keeper);
    made->fd = side.fd;
    try {
      if (DWORD error = BuildRecords(*made, side, process_security)) return Fail(error);
    } catch (const std::bad_alloc&) {
      return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    walk = made.release();
    *context = walk;
  }
  DWORD done = 0;
  // done is handed to the caller on failure too, since the bytes before the error are already in
  // the buffer and the walk has moved past them.
  const bool ok = ReadRecords(*walk, buffer, count, done);
  *read = done;
  return ok ? TRUE : FALSE;
}

BOOL BackupSeek(HANDLE, DWORD low, DWORD high, DWORD* seeked_low, DWORD* seeked_high, LPVOID* context) {
  if (seeked_low) *seeked_low = 0;
  if (seeked_high) *seeked_high = 0;
  if (!context || !*context) return Fail(ERROR_INVALID_PARAMETER);
  auto& walk = *static_cast<ReadContext*>(*context);
  const uint64_t wanted = static_cast<uint64_t>(high) << 32 | low;
  uint64_t moved = 0;
  if (walk.index < walk.records.size()) {
    const Record& record = walk.records[walk.index];
    // Seeking works only inside the data of the current record; in the header or name nothing
    // moves. A wish past the end stops at the end: with 100 bytes left and 250 wanted, moved is
    // 100, the walk stands at the next header and the call fails with ERROR_SEEK.
    if (walk.at >= record.DataStart()) {
      moved = std::min(wanted, record.Total() - walk.at);
      walk.at += moved;
      if (walk.at == record.Total()) {
        ++walk.index;
        walk.at = 0;
      }
    }
  }
  if (seeked_low) *seeked_low = static_cast<DWORD>(moved);
  if (seeked_high) *seeked_high = static_cast<DWORD>(moved >> 32);
  if (moved < wanted) return Fail(ERROR_SEEK);
  return TRUE;
}

BOOL BackupWrite(HANDLE file, BYTE* buffer, DWORD count, DWORD* written, BOOL abort, BOOL process_security,
                 LPVOID* context) {
  if (written) *written = 0;
  if (!context) return Fail(ERROR_INVALID_PARAMETER);
  auto* parser = static_cast<WriteContext*>(*context);
  if (abort) {
    // Records cut short mean the file did not get all it should have.
    const bool incomplete = parser && (parser->header_have > 0 || parser->security_pending);
    delete parser;
    *context = nullptr;
    return incomplete ? Fail(ERROR_INVALID_DATA) : TRUE;
  }
  if (!written || (!buffer && count)) return Fail(ERROR_INVALID_PARAMETER);
  if (!parser) {
    auto made = std::unique_ptr<WriteContext>(new (std::nothrow) WriteContext);
    if (!made) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    made->keeper = GetFileHandleSide(file, made->side);
    if (!made->keeper) return FALSE;
    parser = made.release();
    *context = parser;
  }
  DWORD taken = 0;
  BOOL ok;
  try {
    // taken is passed by reference, so the bytes consumed before an exception are still reported.
    ok = FeedRecords(*parser, buffer, count, taken, process_security);
  } catch (const std::bad_alloc&) {
    ok = Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  *written = taken;
  return ok;
}

BOOL LookupPrivilegeValueA(LPCSTR, LPCSTR name, LUID* luid) {
  if (!name || !luid) return Fail(ERROR_INVALID_PARAMETER);
  for (const PrivilegeName& privilege : kPrivileges) {
    if (std::strcmp(privilege.name, name) == 0) {
      luid->LowPart = privilege.luid;
      luid->HighPart = 0;
      return TRUE;
    }
  }
  return Fail(ERROR_NO_SUCH_PRIVILEGE);
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, TOKEN_PRIVILEGES* state, DWORD, TOKEN_PRIVILEGES*,
                           DWORD* returned) {
  if (returned) *returned = 0;
  if (!LookupObject(token)) return FALSE;
  if (disable_all || !state) return Fail(ERROR_INVALID_PARAMETER);
  uint64_t wanted = 0;
  // Gathers the capabilities of all enabled entries first, so an unknown privilege fails the call
  // before anything has changed.
  for (DWORD i = 0; i < state->PrivilegeCount; ++i) {
    const LUID_AND_ATTRIBUTES& entry = state->Privileges[i];
    if (!(entry.Attributes & SE_PRIVILEGE_ENABLED)) continue;
    bool known = false;
    for (const PrivilegeName& privilege : kPrivileges) {
      if (entry.Luid.LowPart == privilege.luid && entry.Luid.HighPart == 0) {
        wanted |= privilege.capabilities;
        known = true;
      }
    }
    if (!known) return Fail(ERROR_NO_SUCH_PRIVILEGE);
  }
  // Version 3 splits the sets over two 32-bit blocks, hence data[2]. The pid 0 names the calling
  // thread, whose sets are read and changed.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return Fail(WinErrorFromErrno(errno));
  const uint64_t permitted = data[0].permitted | static_cast<uint64_t>(data[1].permitted) << 32;
  const uint64_t effective = data[0].effective | static_cast<uint64_t>(data[1].effective) << 32;
  // Only permitted capabilities can become effective. SeRestorePrivilege wants three; if just one
  // of them is permitted, that one is raised and the last error becomes ERROR_NOT_ALL_ASSIGNED.
  const uint64_t raise = wanted & permitted;
  // capset is skipped when everything asked for is already effective.
  if ((raise & ~effective) != 0) {
    const uint64_t now = effective | raise;
    data[0].effective = static_cast<uint32_t>(now);
    data[1].effective = static_cast<uint32_t>(now >> 32);
    if (::syscall(SYS_capset, &header, data) != 0) return Fail(WinErrorFromErrno(errno));
  }
  // As Windows: the call succeeds, and says when not everything was given.
  SetLastError(raise == wanted ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

BOOL GetFileAttributesExW(LPCWSTR path, int level, void* info) {
  if (level != GetFileExInfoStandard || !info) return Fail(ERROR_INVALID_PARAMETER);
  std::string linux_path;
  if (DWORD error = WindowsPathToLinux(path, linux_path)) return Fail(error);
  while (linux_path.size() > 1 && linux_path.back() == '/') linux_path.pop_back();
  struct statx sx {};
  // Describes a link itself rather than its target, and statx also offers the creation time, which
  // stat lacks.
  if (::statx(AT_FDCWD, linux_path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    const int err = errno;
    return Fail(err == ENOTDIR ? ERROR_PATH_NOT_FOUND : WinErrorFromErrno(err));
  }
  // Only the mode is filled in, so AttributesFromStat has nothing else to go by here.
  struct stat st {};
  st.st_mode = sx.stx_mode;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  data.dwFileAttributes = AttributesFromStat(st);
  struct stat target {};
  // A link to a directory is also marked as a directory, which takes a second call that follows
  // it. A dangling link fails that call and simply lacks the flag.
  if (S_ISLNK(sx.stx_mode) && ::stat(linux_path.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
    data.dwFileAttributes |= FILE_ATTRIBUTE_DIRECTORY;
  FileTimesOfStatx(sx, data.ftCreationTime, data.ftLastAccessTime, data.ftLastWriteTime);
  // Directories and links report size 0, whatever the file system stores for them.
  const uint64_t size = S_ISREG(sx.stx_mode) ? sx.stx_size : 0;
  data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data.nFileSizeLow = static_cast<DWORD>(size);
  // The result is built in a local and copied last, so info is untouched when the call fails.
  std::memcpy(info, &data, sizeof data);
  return TRUE;
}

}  // namespace backup_impl

namespace nt_features_impl {

// The raw functions return the error code itself. The context is still set to null, so the caller
// holds no stray pointer after the refusal.
DWORD OpenEncryptedFileRawW(LPCWSTR, ULONG, void** context) {
  if (context) *context = nullptr;
  return ERROR_NOT_SUPPORTED;
}
DWORD ReadEncryptedFileRaw(PFE_EXPORT_FUNC, void*, void*) { return ERROR_NOT_SUPPORTED; }
DWORD WriteEncryptedFileRaw(PFE_IMPORT_FUNC, void*, void*) { return ERROR_NOT_SUPPORTED; }
void CloseEncryptedFileRaw(void*) {}
// Unlike the raw functions above, this and the two below answer FALSE and leave the code in the
// last error.
BOOL EncryptFileW(LPCWSTR) { return Fail(ERROR_NOT_SUPPORTED); }
BOOL DecryptFileW(LPCWSTR, DWORD) { return Fail(ERROR_NOT_SUPPORTED); }
BOOL SetFileShortNameW(HANDLE, LPCWSTR) { return Fail(ERROR_NOT_SUPPORTED); }

}  // namespace nt_features_impl
}  // namespace platform
