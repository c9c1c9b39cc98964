// An in-memory tape library in place of the system's tape functions: drives
// "\\.\tapeN" holding tapes of records and file marks, with scripted status
// answers and faults. Installed for the life of a TapeDouble object.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/errors.h"
#include "platform/win/handles.h"
#include "platform/win/tape.h"

namespace tape_test {

// A file mark carries no data: Used counts it as 0 bytes, and Read reports it before looking at
// data.
struct Entry {
  bool mark = false;
  std::string data;
};

struct Tape {
  // Starts as one empty partition, because 1 does not convert to a vector and so picks the size
  // constructor.
  std::vector<std::vector<Entry>> partitions{1};
  uint32_t partition = 0;  // current, 0-based
  // Records and marks count alike, and a position equal to the size of the partition is the end of
  // data.
  size_t position = 0;     // next entry of the current partition
  uint32_t block_size = 0;
  uint64_t capacity = 1ull << 30;  // bytes per partition
  bool write_protected = false;
  bool ejected = false;

  std::vector<Entry>& Current() { return partitions[partition]; }
  // Sums the whole partition, not just the part before position, so Write cuts the tape first and
  // then asks.
  uint64_t Used() {
    uint64_t used = 0;
    for (const Entry& e : Current()) used += e.mark ? 0 : e.data.size();
    return used;
  }
  // Drops what lies at and after the position, as writing in the middle of a tape does. The
  // position must not exceed the size, or resize would append empty records instead.
  void CutAtPosition() { Current().resize(position); }
};

struct Drive {
  bool present = true;
  bool busy = false;  // opened by another process
  bool open = false;
  Tape tape;
  std::deque<DWORD> statuses;  // answered in turn by GetTapeStatus, then ERROR_SUCCESS
  uint32_t status_calls = 0;
  uint32_t features_high = 0;
  uint32_t default_block = 0x10000, minimum_block = 1, maximum_block = 1u << 24;
  bool drive_parameters_fail = false;
  std::vector<uint32_t> refused_block_sizes;  // SetTapeParameters fails for these
  std::vector<uint32_t> block_size_calls;     // every block size asked for
  // A fault is returned without moving the tape, so the same entry is still next once the queue is
  // empty.
  std::deque<DWORD> read_faults;              // one per ReadTape, then normal reads
  std::vector<uint32_t> read_sizes;           // the size of every ReadTape call
  std::string vendor = "VENDOR", product = "TAPE-DRIVE", revision = "0001";
  // Becomes byte 4 of the inquiry answer, which counts the bytes after the first five: 31 stands
  // for the full 36.
  int inquiry_additional_length = 31;
  bool inquiry_fails = false;
  // Starts true, so that false proves a SetTapeParameters call turned compression off.
  bool last_set_drive_compression = true;
};

class TapeDouble {
 public:
  // Keeps the installed function table and puts its own in place. The callbacks find their object
  // through the one static instance_, so two doubles must not live at the same time.
  TapeDouble() : saved_(platform::g_tape) {
    instance_ = this;
    platform::tape_api table{};
    table.OpenTapeDevice = &Open;
    table.CloseTapeDevice = &Close;
    table.GetTapeStatus = &Status;
    table.GetTapeParameters = &GetParameters;
    table.SetTapeParameters = &SetParameters;
    table.SetTapePosition = &SetPosition;
    table.GetTapePosition = &GetPosition;
    table.WriteTapemark = &WriteMarks;
    table.CreateTapePartition = &CreatePartition;
    table.ReadTape = &Read;
    table.WriteTape = &Write;
    table.EjectTape = &Eject;
    table.InquireTape = &Inquire;
    platform::g_tape = table;
  }
  ~TapeDouble() {
    platform::g_tape = saved_;
    instance_ = nullptr;
  }
  TapeDouble(const TapeDouble&) = delete;
  TapeDouble& operator=(const TapeDouble&) = delete;

  // Creates a default drive when the number is new, so the bare statement tapes_[0]; is enough to
  // plug one in. References stay valid while other drives are added, as std::map does not move its
  // nodes.
  Drive& operator[](int number) { return drives_[number]; }
  void Remove(int number) { drives_.erase(number); }

 private:
  // Holds the number and not a pointer, so a handle that outlives Remove resolves to no drive
  // instead of a dangling one.
  struct Handle : platform::KernelObject {
    explicit Handle(int n) : KernelObject(platform::ObjectKind::kOther), number(n) {}
    int number;
  };

  // Gives null for an unknown handle, an object of another kind, a removed drive or when no double
  // is installed. The callbacks turn that into ERROR_INVALID_HANDLE.
  static Drive* DriveOf(HANDLE handle) {
    auto object = std::dynamic_pointer_cast<Handle>(platform::LookupObject(handle));
    if (!object || !instance_) return nullptr;
    auto found = instance_->drives_.find(object->number);
    return found == instance_->drives_.end() ? nullptr : &found->second;
  }

  static HANDLE Open(LPCWSTR path, bool) {
    std::u16string text(path);
    const std::u16string prefix = u"\\\\.\\tape";
    if (text.compare(0, prefix.size(), prefix) != 0) {
      ::SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    // Digits must follow the prefix, since std::stoi throws when it finds none.
    int number = std::stoi(std::string(text.begin() + static_cast<long>(prefix.size()), text.end()));
    auto found = instance_->drives_.find(number);
    if (found == instance_->drives_.end() || !found->second.present) {
      ::SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    // A drive opens once at a time: a second Open gets the same answer as a drive held by another
    // process, until Close clears the flag.
    if (found->second.busy || found->second.open) {
      ::SetLastError(ERROR_SHARING_VIOLATION);
      return INVALID_HANDLE_VALUE;
    }
    found->second.open = true;
    return platform::RegisterObject(std::make_shared<Handle>(number));
  }
  static void Close(HANDLE handle) {
    // The drive is looked up before the handle is unregistered, because DriveOf needs the handle
    // to resolve.
    if (Drive* drive = DriveOf(handle)) drive->open = false;
    platform::UnregisterHandle(handle);
  }
  static DWORD Status(HANDLE handle) {
    Drive* drive = DriveOf(handle);
    if (!drive) return ERROR_INVALID_HANDLE;
    ++drive->status_calls;
    if (drive->statuses.empty()) return ERROR_SUCCESS;
    DWORD status = drive->statuses.front();
    // The last answer stays in the queue unless it is ERROR_SUCCESS. So {ERROR_NOT_READY} repeats
    // without end, while {ERROR_NOT_READY, ERROR_SUCCESS} gives one failure and then success from
    // the empty queue.
    if (drive->statuses.size() > 1 || status == ERROR_SUCCESS) drive->statuses.pop_front();
    return status;
  }
  static DWORD GetParameters(HANDLE handle, DWORD operation, DWORD* size, void* info) {
    Drive* drive = DriveOf(handle);
    if (!drive) return ERROR_INVALID_HANDLE;
    if (operation == GET_TAPE_DRIVE_INFORMATION) {
      if (drive->drive_parameters_fail) return ERROR_NOT_SUPPORTED;
      TAPE_GET_DRIVE_PARAMETERS p{};
      p.DefaultBlockSize = drive->default_block;
      p.MinimumBlockSize = drive->minimum_block;
      p.MaximumBlockSize = drive->maximum_block;
      p.MaximumPartitionCount = 2;
      p.FeaturesHigh = drive->features_high;
      std::memcpy(info, &p, sizeof p);
      *size = sizeof p;
      return ERROR_SUCCESS;
    }
    // Media questions fail once the tape is out, while the drive information above is still
    // answered.
    if (drive->tape.ejected) return ERROR_NO_MEDIA_IN_DRIVE;
    TAPE_GET_MEDIA_PARAMETERS m{};
    m.BlockSize = drive->tape.block_size;
    m.PartitionCount = static_cast<DWORD>(drive->tape.partitions.size());
    m.WriteProtected = drive->tape.write_protected;
    std::memcpy(info, &m, sizeof m);
    *size = sizeof m;
    return ERROR_SUCCESS;
  }
  static DWORD SetParameters(HANDLE handle, DWORD operation, void* info) {
    Drive* drive = DriveOf(handle);
    if (!drive) return ERROR_INVALID_HANDLE;
    if (operation == SET_TAPE_DRIVE_INFORMATION) {
      drive->last_set_drive_compression = static_cast<TAPE_SET_DRIVE_PARAMETERS*>(info)->Compression != 0;
      return ERROR_SUCCESS;
    }
    uint32_t size = static_cast<TAPE_SET_MEDIA_PARAMETERS*>(info)->BlockSize;
    // Noted before the refusal check, so refused sizes show up in the list too.
    drive->block_size_calls.push_back(size);
    for (uint32_t refused : drive->refused_block_sizes)
      if (refused == size) return ERROR_INVALID_PARAMETER;
    drive->tape.block_size = size;
    return ERROR_SUCCESS;
  }
  static DWORD SetPosition(HANDLE handle, DWORD method, DWORD partition, DWORD low, DWORD high, BOOL) {
    Drive* drive = DriveOf(handle);
    if (!drive) return ERROR_INVALID_HANDLE;
    Tape& tape = drive->tape;
    // The two halves form one signed number: low and high both 0xFFFFFFFF make -1, one step
    // backward.
    int64_t offset = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
    switch (method) {
      case TAPE_REWIND:
        tape.position = 0;
        return ERROR_SUCCESS;
      case TAPE_LOGICAL_BLOCK:
        // Partitions are 1-based here and 0 means the current one, so 2 selects index 1.
        if (partition != 0) {
          if (partition > tape.partitions.size()) return ERROR_INVALID_PARAMETER;
          tape.partition = partition - 1;
        }
        // The unsigned comparison also rejects a negative offset. An offset equal to the size is
        // accepted and stands at the end of data.
        if (static_cast<uint64_t>(offset) > tape.Current().size()) return ERROR_NO_DATA_DETECTED;
        tape.position = static_cast<size_t>(offset);
        return ERROR_SUCCESS;
      case TAPE_SPACE_END_OF_DATA:
        tape.position = tape.Current().size();
        return ERROR_SUCCESS;
      case TAPE_SPACE_FILEMARKS: {
        auto& entries = tape.Current();
        if (offset > 0) {
          // Each pass ends just behind a mark. With {a, mark, b, mark} and offset 2, position goes
          // from 0 to 2 and then to 4; a third mark is not found and the tape stays at the end.
          for (int64_t n = 0; n < offset; ++n) {
            while (tape.position < entries.size() && !entries[tape.position].mark) ++tape.position;
            if (tape.position >= entries.size()) return ERROR_NO_DATA_DETECTED;
            ++tape.position;
          }
        } else {
          // Going back ends in front of the mark: from 4 on the same tape, -1 stops at 3. An
          // offset of 0 runs no pass and succeeds.
          for (int64_t n = 0; n < -offset; ++n) {
            while (tape.position > 0 && !entries[tape.position - 1].mark) --tape.position;
            if (tape.position == 0) return ERROR_BEGINNING_OF_MEDIA;
            --tape.position;
          }
        }
        return ERROR_SUCCESS;
      }
      default:
        return ERROR_INVALID_PARAMETER;
    }
  }
  // Reports the partition 1-based, the same numbering SetPosition accepts.
  static DWORD GetPosition(HANDLE handle, DWORD, DWORD* partition, DWORD* low, DWORD* high) {
    Drive* drive = DriveOf(handle);
    if (!drive) return ERROR_INVALID_HANDLE;
    *partition = drive->tape.partition + 1;
    *low = static_cast<DWORD>(drive->tape.position);
    *high = 0;
    return ERROR_SUCCESS;
  }
  static DWORD WriteMarks(HANDLE handle, DWORD, DWORD count, BOOL) {
    Drive* drive = DriveOf(handle);
    if (!drive) return ERROR_INVALID_HANDLE;
    Tape& tape = drive->tape;
    // Marks overwrite like data does, so whatever followed the position is gone before they are
    // appended.
    tape.CutAtPosition();
    for (DWORD i = 0; i < count; ++i) tape.Current().push_back(Entry{true, {}});
    tape.position = tape.Current().size();
    return ERROR_SUCCESS;
  }
  static DWORD CreatePartition(HANDLE handle, DWORD, DWORD count, DWORD) {
    Drive* drive = DriveOf(handle);
    if (!drive) return ERROR_INVALID_HANDLE;
    // Wipes the old contents as well. The count must be at least 1, because Current() indexes
    // partition 0 afterwards.
    drive->tape.partitions.assign(count, {});
    drive->tape.partition = 0;
    drive->tape.position = 0;
    return ERROR_SUCCESS;
  }
  static DWORD Read(HANDLE handle, void* buffer, DWORD size, DWORD* read) {
    *read = 0;
    Drive* drive = DriveOf(handle);
    if (!drive) return ERROR_INVALID_HANDLE;
    // Recorded before a scripted fault is returned, so failed attempts are listed too.
    drive->read_sizes.push_back(size);
    if (!drive->read_faults.empty()) {
      DWORD fault = drive->read_faults.front();
      drive->read_faults.pop_front();
      return fault;
    }
    Tape& tape = drive->tape;
    auto& entries = tape.Current();
    if (tape.position >= entries.size()) return ERROR_NO_DATA_DETECTED;
    // The position moves on before the entry is judged. A mark is therefore consumed by the read
    // that reports it, and the rest of an oversized record is lost to the next read.
    Entry& entry = entries[tape.position++];
    if (entry.mark) return ERROR_FILEMARK_DETECTED;
    // A 10-byte record read into 4 bytes gives 4 bytes and ERROR_MORE_DATA; read into 16 it gives
    // 10 and success.
    size_t n = entry.data.size() < size ? entry.data.size() : size;
    std::memcpy(buffer, entry.data.data(), n);
    *read = static_cast<DWORD>(n);
    return entry.data.size() > size ? ERROR_MORE_DATA : ERROR_SUCCESS;
  }
  static DWORD Write(HANDLE handle, const void* buffer, DWORD size, DWORD* written) {
    *written = 0;
    Drive* drive = DriveOf(handle);
    if (!drive) return ERROR_INVALID_HANDLE;
    Tape& tape = drive->tape;
    if (tape.write_protected) return ERROR_WRITE_PROTECT;
    tape.CutAtPosition();
    // Fixed-size blocks go one record each; as many as fit, then the end.
    DWORD block = tape.block_size ? tape.block_size : size;
    const char* bytes = static_cast<const char*>(buffer);
    while (*written < size) {
      // The last piece may be short: 10 bytes at block size 4 become records of 4, 4 and 2.
      DWORD piece = std::min<DWORD>(block, size - *written);
      // Pieces stored before the tape filled up stay on it and are counted in written.
      if (tape.Used() + piece > tape.capacity) return ERROR_END_OF_MEDIA;
      tape.Current().push_back(Entry{false, std::string(bytes + *written, piece)});
      tape.position = tape.Current().size();
      *written += piece;
    }
    return ERROR_SUCCESS;
  }
  static DWORD Eject(HANDLE handle) {
    Drive* drive = DriveOf(handle);
    if (!drive) return ERROR_INVALID_HANDLE;
    // Only the media query looks at this flag; reads and the scripted status answers go on as
    // before.
    drive->tape.ejected = true;
    return ERROR_SUCCESS;
  }
  static DWORD Inquire(HANDLE handle, BYTE* data) {
    Drive* drive = DriveOf(handle);
    if (!drive) return ERROR_INVALID_HANDLE;
    if (drive->inquiry_fails) return ERROR_IO_DEVICE;
    // The buffer must hold 36 bytes. Spaces come first, so names shorter than their fields of 8,
    // 16 and 4 bytes end up padded and longer ones are cut.
    std::memset(data, ' ', 36);
    data[0] = 1;
    data[4] = static_cast<BYTE>(drive->inquiry_additional_length);
    std::memcpy(data + 8, drive->vendor.data(), std::min<size_t>(8, drive->vendor.size()));
    std::memcpy(data + 16, drive->product.data(), std::min<size_t>(16, drive->product.size()));
    std::memcpy(data + 32, drive->revision.data(), std::min<size_t>(4, drive->revision.size()));
    return ERROR_SUCCESS;
  }

  platform::tape_api saved_;
  std::map<int, Drive> drives_;
  // The table takes plain function pointers with no context argument, so the callbacks reach their
  // drives through this.
  static inline TapeDouble* instance_ = nullptr;
};

}  // namespace tape_test
