// The tape functions over the st driver's magnetic-tape ioctls.
#include "platform/win/tape.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/win/errors.h"
#include "platform/win/handles.h"

// Serves tape calls by resolving a handle to an open st descriptor and turning the request into
// ioctls, reads or writes on it, or into sysfs lookups by drive number. Opening registers a
// TapeObject that owns the descriptor; later calls look it up by handle, and closing drops the
// handle so that the object's destructor can close the descriptor. Commands run through Operation
// and status queries through Status, both over Ioctl, which leaves errno for its caller. Where an
// errno alone does not tell what happened on the tape, the drive's status bits are read afterwards
// to choose the Windows error.
PLATFORM_DEFINE_API(tape, PLATFORM_TAPE_API)

namespace platform {
namespace {

// Owns fd_: the descriptor closes when the last shared_ptr goes, so a call that has already looked
// the object up can finish even if the handle is unregistered meanwhile. The number is kept
// because sysfs finds the drive by number, not by descriptor.
class TapeObject final : public KernelObject {
 public:
  TapeObject(int fd, int number) : KernelObject(ObjectKind::kOther), fd_(fd), number_(number) {}
  ~TapeObject() override { ::close(fd_); }
  int Fd() const { return fd_; }
  int Number() const { return number_; }

 private:
  int fd_;
  int number_;
};

// The kind kOther does not single out tapes, so the dynamic cast decides: an object of another
// class gives null, and a null reference stays null.
std::shared_ptr<TapeObject> Lookup(HANDLE tape) {
  ObjectRef object = LookupObject(tape);
  return std::dynamic_pointer_cast<TapeObject>(object);
}

// Repeats a call that a signal interrupted. On failure errno is the result, and the caller must
// read it before another system call overwrites it.
int Ioctl(int fd, unsigned long request, void* argument) {
  int result;
  do {
    result = ::ioctl(fd, request, argument);
  } while (result < 0 && errno == EINTR);
  return result;
}

// The meaning of count depends on op: a number of filemarks for MTFSF, a block size for MTSETBLK,
// a block address for MTSEEK.
DWORD Operation(int fd, short op, int count) {
  mtop command{};
  command.mt_op = op;
  command.mt_count = count;
  if (Ioctl(fd, MTIOCTOP, &command) == 0) return ERROR_SUCCESS;
  return WinErrorFromErrno(errno);
}

bool Status(int fd, mtget& status) { return Ioctl(fd, MTIOCGET, &status) == 0; }

// "\\.\tapeN" (N decimal, 0..255) -> N, else -1.
int TapeNumber(LPCWSTR path) {
  if (!path) return -1;
  std::u16string text(path);
  const std::u16string prefix = u"\\\\.\\tape";
  // The prefix has 8 characters, so a length of 9 to 11 passes: one to three digits. The bound
  // also keeps the number below 1000, so the accumulation cannot overflow.
  if (text.size() <= prefix.size() || text.size() > prefix.size() + 3) return -1;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char16_t c = text[i];
    // Folds ASCII letters only, so "\\.\TAPE3" matches too and gives 3.
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != prefix[i]) return -1;
  }
  int number = 0;
  for (size_t i = prefix.size(); i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') return -1;
    number = number * 10 + (text[i] - u'0');
  }
  // Three digits can still exceed the range: "255" gives 255, "256" gives -1. Leading zeros are
  // accepted, so "007" gives 7.
  return number <= 255 ? number : -1;
}

// Reads the first line of an attribute without its newline. A file that cannot be opened gives an
// empty string, which InquireTape takes as no answer.
std::string SysfsText(int number, const char* field) {
  std::ifstream in("/sys/class/scsi_tape/nst" + std::to_string(number) + "/device/" + field);
  std::string text;
  std::getline(in, text);
  return text;
}

}  // namespace

namespace tape_impl {

HANDLE OpenTapeDevice(LPCWSTR path, bool writable) {
  int number = TapeNumber(path);
  if (number < 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::string device = "/dev/nst" + std::to_string(number);
  // Without O_NONBLOCK the driver refuses a drive that holds no tape.
  int fd = ::open(device.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // The st driver admits one opener at a time and answers EBUSY to the next, which is a sharing
    // violation in Windows terms.
    SetLastError(errno == EBUSY ? ERROR_SHARING_VIOLATION : WinErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  // The flag served only the open; with it cleared, later reads and writes wait for the drive.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // The object owns fd from here on. If registration fails, releasing the object closes the
  // descriptor, so the error path has no close of its own.
  HANDLE handle = RegisterObject(std::make_shared<TapeObject>(fd, number));
  if (!handle) return INVALID_HANDLE_VALUE;
  return handle;
}

void CloseTapeDevice(HANDLE tape) { UnregisterHandle(tape); }

DWORD GetTapeStatus(HANDLE tape) {
  auto object = Lookup(tape);
  if (!object) return ERROR_INVALID_HANDLE;
  mtget status{};
  if (!Status(object->Fd(), status)) return WinErrorFromErrno(errno);
  // An empty drive can be opened, so this is where a missing tape shows: an open door or a drive
  // that is not online.
  if (GMT_DR_OPEN(status.mt_gstat) || !GMT_ONLINE(status.mt_gstat)) return ERROR_NO_MEDIA_IN_DRIVE;
  return ERROR_SUCCESS;
}

DWORD GetTapeParameters(HANDLE tape, DWORD operation, DWORD* size, void* info) {
  auto object = Lookup(tape);
  if (!object) return ERROR_INVALID_HANDLE;
  mtget status{};
  if (!Status(object->Fd(), status)) return WinErrorFromErrno(errno);
  // mt_dsreg packs the block size together with the density code, hence the mask and shift. A size
  // of 0 means variable-length blocks.
  uint32_t block = static_cast<uint32_t>((status.mt_dsreg & MT_ST_BLKSIZE_MASK) >> MT_ST_BLKSIZE_SHIFT);
  if (operation == GET_TAPE_DRIVE_INFORMATION) {
    // A null size is answered like one that is too small, before info is touched. On success *size
    // becomes the number of bytes written.
    if (!size || *size < sizeof(TAPE_GET_DRIVE_PARAMETERS)) return ERROR_MORE_DATA;
    TAPE_GET_DRIVE_PARAMETERS drive{};
    drive.ECC = 1;
    drive.DefaultBlockSize = block;
    drive.MinimumBlockSize = 1;
    drive.MaximumBlockSize = 16u << 20;
    drive.MaximumPartitionCount = 2;
    std::memcpy(info, &drive, sizeof drive);
    *size = sizeof drive;
    return ERROR_SUCCESS;
  }
  if (operation == GET_TAPE_MEDIA_INFORMATION) {
    if (!size || *size < sizeof(TAPE_GET_MEDIA_PARAMETERS)) return ERROR_MORE_DATA;
    if (GMT_DR_OPEN(status.mt_gstat)) return ERROR_NO_MEDIA_IN_DRIVE;
    TAPE_GET_MEDIA_PARAMETERS media{};
    media.BlockSize = block;
    // The st driver tells the current partition, not how many there are.
    media.PartitionCount = status.mt_resid > 0 ? 2 : 1;
    media.WriteProtected = GMT_WR_PROT(status.mt_gstat) ? 1 : 0;
    std::memcpy(info, &media, sizeof media);
    *size = sizeof media;
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_PARAMETER;
}

DWORD SetTapeParameters(HANDLE tape, DWORD operation, void* info) {
  auto object = Lookup(tape);
  if (!object) return ERROR_INVALID_HANDLE;
  if (operation == SET_TAPE_MEDIA_INFORMATION) {
    const auto* media = static_cast<const TAPE_SET_MEDIA_PARAMETERS*>(info);
    // A block size of 0 puts st into variable-length mode, where one write makes one tape block.
    return Operation(object->Fd(), MTSETBLK, static_cast<int>(media->BlockSize));
  }
  if (operation == SET_TAPE_DRIVE_INFORMATION) {
    const auto* drive = static_cast<const TAPE_SET_DRIVE_PARAMETERS*>(info);
    DWORD result = Operation(object->Fd(), MTCOMPRESSION, drive->Compression ? 1 : 0);
    // A drive without compression control is no failure here.
    return result == ERROR_INVALID_FUNCTION || result == ERROR_INVALID_PARAMETER ? ERROR_SUCCESS : result;
  }
  return ERROR_INVALID_PARAMETER;
}

DWORD SetTapePosition(HANDLE tape, DWORD method, DWORD partition, DWORD offset_low, DWORD offset_high,
                      BOOL /*immediate: Linux positions synchronously*/) {
  auto object = Lookup(tape);
  if (!object) return ERROR_INVALID_HANDLE;
  int fd = object->Fd();
  // The halves form one signed 64-bit value: high 0xFFFFFFFF with low 0xFFFFFFFE is -2, which
  // spaces two filemarks backwards.
  int64_t offset = static_cast<int64_t>((static_cast<uint64_t>(offset_high) << 32) | offset_low);
  switch (method) {
    case TAPE_REWIND:
      return Operation(fd, MTREW, 1);
    case TAPE_LOGICAL_BLOCK: {
      // Partitions count from 1 in this call and from 0 in st, so 2 is passed as 1; 0 stays in the
      // current partition. The selection precedes the seek so that the block address applies to
      // the chosen partition.
      if (partition != 0) {
        DWORD result = Operation(fd, MTSETPART, static_cast<int>(partition - 1));
        if (result != ERROR_SUCCESS) return result;
      }
      if (offset < 0 || offset > INT32_MAX) return ERROR_INVALID_PARAMETER;
      return Operation(fd, MTSEEK, static_cast<int>(offset));
    }
    case TAPE_SPACE_END_OF_DATA:
      return Operation(fd, MTEOM, 1);
    case TAPE_SPACE_FILEMARKS: {
      if (offset == 0) return ERROR_SUCCESS;
      // mt_count is an int. The lower bound is -INT32_MAX, not INT32_MIN, so that -offset also
      // fits.
      if (offset > INT32_MAX || offset < -INT32_MAX) return ERROR_INVALID_PARAMETER;
      DWORD result = offset > 0 ? Operation(fd, MTFSF, static_cast<int>(offset))
                                : Operation(fd, MTBSF, static_cast<int>(-offset));
      if (result == ERROR_SUCCESS) return result;
      // The place where the tape stopped explains the failure: its beginning when spacing
      // backwards, the end of data or of the tape when spacing forwards. If the status cannot be
      // read or shows neither, the error already obtained stands.
      mtget status{};
      if (Status(fd, status)) {
        if (offset < 0 && GMT_BOT(status.mt_gstat)) return ERROR_BEGINNING_OF_MEDIA;
        if (offset > 0 && (GMT_EOD(status.mt_gstat) || GMT_EOT(status.mt_gstat))) return ERROR_NO_DATA_DETECTED;
      }
      return result;
    }
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

DWORD GetTapePosition(HANDLE tape, DWORD type, DWORD* partition, DWORD* offset_low, DWORD* offset_high) {
  auto object = Lookup(tape);
  if (!object) return ERROR_INVALID_HANDLE;
  if (type != TAPE_LOGICAL_POSITION) return ERROR_INVALID_PARAMETER;
  mtpos position{};
  if (Ioctl(object->Fd(), MTIOCPOS, &position) != 0) return WinErrorFromErrno(errno);
  mtget status{};
  if (!Status(object->Fd(), status)) return WinErrorFromErrno(errno);
  // For st, mt_resid holds the current partition counted from 0, so adding 1 undoes the
  // subtraction in SetTapePosition.
  if (partition) *partition = static_cast<DWORD>(status.mt_resid) + 1;
  if (offset_low) *offset_low = static_cast<DWORD>(position.mt_blkno);
  if (offset_high) *offset_high = 0;
  return ERROR_SUCCESS;
}

DWORD WriteTapemark(HANDLE tape, DWORD type, DWORD count, BOOL /*immediate*/) {
  auto object = Lookup(tape);
  if (!object) return ERROR_INVALID_HANDLE;
  if (type != TAPE_FILEMARKS) return ERROR_INVALID_PARAMETER;
  DWORD result = Operation(object->Fd(), MTWEOF, static_cast<int>(count));
  // A full medium must look the same to the caller here as in WriteTape.
  return result == ERROR_DISK_FULL ? ERROR_END_OF_MEDIA : result;
}

DWORD CreateTapePartition(HANDLE tape, DWORD method, DWORD count, DWORD size) {
  auto object = Lookup(tape);
  if (!object) return ERROR_INVALID_HANDLE;
  if (method != TAPE_INITIATOR_PARTITIONS || count < 1 || count > 2) return ERROR_INVALID_PARAMETER;
  // MTMKPART takes the size of the second partition, and 0 formats the tape as a single one. A
  // count of 1 therefore ignores size.
  return Operation(object->Fd(), MTMKPART, count == 2 ? static_cast<int>(size) : 0);
}

DWORD ReadTape(HANDLE tape, void* buffer, DWORD size, DWORD* read) {
  if (read) *read = 0;
  auto object = Lookup(tape);
  if (!object) return ERROR_INVALID_HANDLE;
  ssize_t got;
  do {
    got = ::read(object->Fd(), buffer, size);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    if (read) *read = static_cast<DWORD>(got);
    return ERROR_SUCCESS;
  }
  // Status issues an ioctl that may overwrite errno, so the value left by the read is kept first.
  int saved = errno;
  mtget status{};
  bool have_status = Status(object->Fd(), status);
  if (got == 0) {
    // A read of 0 is a filemark, unless the data ended there.
    if (have_status && GMT_EOD(status.mt_gstat)) return ERROR_NO_DATA_DETECTED;
    return ERROR_FILEMARK_DETECTED;
  }
  // In variable-length mode st answers ENOMEM when the block on the tape is longer than the
  // buffer.
  if (saved == ENOMEM) return ERROR_MORE_DATA;
  if (have_status && (GMT_EOD(status.mt_gstat) || GMT_EOT(status.mt_gstat))) return ERROR_NO_DATA_DETECTED;
  return WinErrorFromErrno(saved);
}

DWORD WriteTape(HANDLE tape, const void* buffer, DWORD size, DWORD* written) {
  if (written) *written = 0;
  auto object = Lookup(tape);
  if (!object) return ERROR_INVALID_HANDLE;
  ssize_t put;
  do {
    put = ::write(object->Fd(), buffer, size);
  } while (put < 0 && errno == EINTR);
  if (put >= 0) {
    if (written) *written = static_cast<DWORD>(put);
    // A short write counts as reaching the end of the medium; *written still tells how many bytes
    // were accepted.
    return static_cast<DWORD>(put) == size ? ERROR_SUCCESS : ERROR_END_OF_MEDIA;
  }
  if (errno == ENOSPC) return ERROR_END_OF_MEDIA;
  return WinErrorFromErrno(errno);
}

DWORD EjectTape(HANDLE tape) {
  auto object = Lookup(tape);
  if (!object) return ERROR_INVALID_HANDLE;
  // MTOFFL rewinds and unloads the tape. The handle stays registered and still has to be closed.
  return Operation(object->Fd(), MTOFFL, 1);
}

DWORD InquireTape(HANDLE tape, BYTE* data) {
  auto object = Lookup(tape);
  if (!object) return ERROR_INVALID_HANDLE;
  // The SCSI layer already holds the drive's INQUIRY answer; sysfs shows it.
  std::string vendor = SysfsText(object->Number(), "vendor");
  std::string model = SysfsText(object->Number(), "model");
  std::string revision = SysfsText(object->Number(), "rev");
  // A missing revision alone is tolerated; its field then keeps the spaces.
  if (vendor.empty() && model.empty()) return ERROR_NOT_SUPPORTED;
  // The caller's buffer must hold 36 bytes. Filling with spaces first pads names shorter than
  // their fields.
  std::memset(data, ' ', 36);
  data[0] = 0x01;  // sequential-access device
  data[1] = 0x80;
  data[2] = 0x05;
  data[3] = 0x02;
  // The number of bytes that follow this one: 36 - 5 = 31.
  data[4] = 31;
  data[5] = data[6] = data[7] = 0;
  // The text fields take bytes 8-15, 16-31 and 32-35; longer text is cut so that it cannot run
  // into the next field. A vendor of 3 letters leaves 5 spaces.
  std::memcpy(data + 8, vendor.data(), std::min<size_t>(vendor.size(), 8));
  std::memcpy(data + 16, model.data(), std::min<size_t>(model.size(), 16));
  std::memcpy(data + 32, revision.data(), std::min<size_t>(revision.size(), 4));
  return ERROR_SUCCESS;
}

}  // namespace tape_impl
}  // namespace platform
