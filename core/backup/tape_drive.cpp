// Divisions: the drive over the system's tape functions; the delegate.
#include "core/backup/tape_drive.h"

#include <algorithm>
#include <string>

#include "core/backup/archive_struct_helper.h"
#include "core/common/sleep.h"
#include "platform/win/errors.h"
#include "platform/win/tape.h"

namespace backupmedia {
namespace {

// Turns tape operations into Windows tape calls and keeps the outcome as a held error that blocks
// further tape operations until someone takes or clears it. OSTapeDrive owns the handle: Open
// waits for the drive, notes which operations can return before they finish, and later calls pass
// through Ready first. Positioning runs through Position, which also polls when the operation was
// started without waiting. TapeDriveDelegate wraps another drive and, after a forwarded call,
// moves that drive's error to itself, so the error to look at is the delegate's. A caller can
// therefore issue several steps in a row and test for an error once at the end.
constexpr uint32_t kImmediateBlockPositioning = 0x80002000u;
constexpr uint32_t kImmediateRewind = 0x80000008u;
constexpr uint32_t kImmediateFileMarks = 0x90000000u;
constexpr uint32_t kImmediateSpacing = 0x80800000u;
// With the pause below this bounds the wait in Open: 100 polls of 100 ms are about ten seconds.
constexpr uint32_t kOpenPolls = 100;
constexpr uint32_t kPollPauseMs = 100;

// The constants above carry bit 31, which Windows uses to mark flags of the high feature word. It
// is masked off so that it cannot match by itself: 0x80002000 tests only 0x2000, and a drive
// reporting just 0x80000000 has none of the features.
bool HasFeature(uint32_t features, uint32_t bits) { return (features & bits & 0x7FFFFFFFu) != 0; }

// These states may pass by themselves while a tape loads or the bus settles, so Open keeps polling
// on them; any other status, success or failure, ends its wait.
bool IsWaitingStatus(DWORD status) {
  return status == ERROR_MEDIA_CHANGED || status == ERROR_BUS_RESET || status == ERROR_NO_MEDIA_IN_DRIVE ||
         status == ERROR_NOT_READY;
}

// An error made where it happened, with the system's error as its reason.
Common::Error WithReason(Common::ErrorLocation location, int32_t code, DWORD windows_error) {
  Common::Error error = file_error::Make(location, code);
  // A failure found without a failing system call, such as a position that is too large, passes
  // ERROR_SUCCESS and gets no system reason attached.
  if (windows_error != ERROR_SUCCESS) error.AddWindowsError(static_cast<int32_t>(windows_error));
  return error;
}

class OSTapeDrive final : public TapeDrive, public Common::NonCopyable {
 public:
  OSTapeDrive(const DeviceRecord& record, bool writable) : record_(record), writable_(writable) {}
  ~OSTapeDrive() override { Close(); }

  void Open() override {
    if (HasError() || IsOpen()) return;
    // Announced before the device is opened and withdrawn in Close after the handle is gone, so
    // the announcement spans the whole time the handle is held.
    announcement_ = AnnounceDevice(record_);
    std::string text(record_.device_text);
    std::u16string path(text.begin(), text.end());
    device_ = OpenTapeDevice(path.c_str(), writable_);
    if (!IsOpen()) {
      // Read at once, before another call can overwrite the thread's last error. The handle is
      // then set to the one closed value, and Close has only the announcement left to drop.
      DWORD error = GetLastError();
      device_ = INVALID_HANDLE_VALUE;
      StoreError(WithReason(LOCATION_HERE, file_error::kOpen, error));
      Close();
      return;
    }
    // Running out of polls is no error: an empty drive still opens after the full wait, and the
    // operation that needs a tape reports the trouble.
    for (uint32_t poll = 0; poll < kOpenPolls; ++poll) {
      if (!IsWaitingStatus(GetTapeStatus(device_))) break;
      Common::SleepMs(kPollPauseMs);
    }
    // On a fresh object a failed query leaves the four flags false, so later operations simply
    // block until they are done.
    TAPE_GET_DRIVE_PARAMETERS drive{};
    DWORD size = sizeof drive;
    if (GetTapeParameters(device_, GET_TAPE_DRIVE_INFORMATION, &size, &drive) == ERROR_SUCCESS) {
      immediate_block_ = HasFeature(drive.FeaturesHigh, kImmediateBlockPositioning);
      immediate_rewind_ = HasFeature(drive.FeaturesHigh, kImmediateRewind);
      immediate_marks_ = HasFeature(drive.FeaturesHigh, kImmediateFileMarks);
      immediate_spacing_ = HasFeature(drive.FeaturesHigh, kImmediateSpacing);
    }
    if (writable_) {
      // The result is ignored on purpose of tolerance: a drive that rejects these settings can
      // still be written to.
      TAPE_SET_DRIVE_PARAMETERS set{};
      set.ECC = 1;
      set.Compression = 0;
      set.DataPadding = 0;
      set.ReportSetmarks = 0;
      set.EOTWarningZoneSize = 0;
      SetTapeParameters(device_, SET_TAPE_DRIVE_INFORMATION, &set);
    }
  }

  // Works with an error held and may be called repeatedly, which the destructor, a failed Open and
  // a reopen request rely on.
  void Close() override {
    if (IsOpen()) CloseTapeDevice(device_);
    device_ = INVALID_HANDLE_VALUE;
    announcement_.reset();
  }

  // Partitions count from 0 here but from 1 in Windows, hence the + 1. On a tape with two
  // partitions, 1 selects Windows partition 2, and 2 is refused with kSeek. A tape with a single
  // partition accepts only 0 and is not moved.
  void SetPartition(uint32_t partition) override {
    if (!Ready()) return;
    TAPE_GET_MEDIA_PARAMETERS media{};
    DWORD size = sizeof media;
    DWORD status = GetTapeParameters(device_, GET_TAPE_MEDIA_INFORMATION, &size, &media);
    if (status != ERROR_SUCCESS) {
      StoreError(WithReason(LOCATION_HERE,
                            status == ERROR_NO_MEDIA_IN_DRIVE ? file_error::kNotReady : file_error::kSeek, status));
      return;
    }
    if (media.PartitionCount > 1) {
      if (partition >= media.PartitionCount) {
        StoreError(file_error::Make(LOCATION_HERE, file_error::kSeek));
        return;
      }
      DWORD current = 0, low = 0, high = 0;
      // Already in the wanted partition, the tape stays where it is; otherwise the call below goes
      // to block 0 of that partition. Callers that need the start must rewind themselves.
      if (GetTapePosition(device_, TAPE_LOGICAL_POSITION, &current, &low, &high) == ERROR_SUCCESS &&
          current == partition + 1)
        return;
      status = SetTapePosition(device_, TAPE_LOGICAL_BLOCK, partition + 1, 0, 0, FALSE);
      if (status != ERROR_SUCCESS) StoreError(WithReason(LOCATION_HERE, file_error::kSeek, status));
      return;
    }
    if (partition != 0) StoreError(file_error::Make(LOCATION_HERE, file_error::kSeek));
  }

  void Rewind() override { Position(TAPE_REWIND, 0, immediate_rewind_, ERROR_SUCCESS); }

  // Size 0 selects blocks of variable length. When the drive refuses the setting, its present
  // block size is queried, and a refusal counts as success if that size is already the wanted one.
  void SetBlockSize(uint32_t block_size) override {
    if (!Ready()) return;
    TAPE_SET_MEDIA_PARAMETERS set{block_size};
    DWORD status = SetTapeParameters(device_, SET_TAPE_MEDIA_INFORMATION, &set);
    if (status == ERROR_SUCCESS) return;
    TAPE_GET_MEDIA_PARAMETERS media{};
    DWORD size = sizeof media;
    if (GetTapeParameters(device_, GET_TAPE_MEDIA_INFORMATION, &size, &media) == ERROR_SUCCESS &&
        media.BlockSize == block_size)
      return;
    StoreError(WithReason(LOCATION_HERE, file_error::kSeek, status));
  }

  uint32_t GetPosition() override {
    if (!Ready()) return kNoPosition;
    DWORD partition = 0, low = 0, high = 0;
    DWORD status = GetTapePosition(device_, TAPE_LOGICAL_POSITION, &partition, &low, &high);
    // Positions are 32 bits wide in this interface. Block 0x100000000 would come back as low = 0
    // and look like the start of the tape, so a nonzero high part is an error.
    if (status != ERROR_SUCCESS || high != 0) {
      StoreError(WithReason(LOCATION_HERE, file_error::kSeek, status));
      return kNoPosition;
    }
    return low;
  }

  void SetPosition(uint32_t block) override { Position(TAPE_LOGICAL_BLOCK, block, immediate_block_, ERROR_SUCCESS); }
  void SeekToEndOfData() override { Position(TAPE_SPACE_END_OF_DATA, 0, immediate_spacing_, ERROR_SUCCESS); }
  // Reaching the end of the recorded data before count marks were passed gives kEndOfFile, which
  // callers can tell from a real positioning failure, kSeek.
  void ForwardSkipFileMarks(uint32_t count) override {
    Position(TAPE_SPACE_FILEMARKS, static_cast<int64_t>(count), immediate_spacing_, ERROR_NO_DATA_DETECTED);
  }
  void BackwardSkipFileMarks(uint32_t count) override {
    // Widened before the sign changes: a count of 1 becomes -1 in 64 bits, with both halves
    // 0xFFFFFFFF. Negating the unsigned value first would give 4294967295, a long move forward.
    Position(TAPE_SPACE_FILEMARKS, -static_cast<int64_t>(count), immediate_spacing_, ERROR_BEGINNING_OF_MEDIA);
  }

  // A file mark is not an error; it only sets file_mark, which is never reset here, so the caller
  // must clear it beforehand. The byte count is returned even when an error is stored.
  uint32_t Read(void* buffer, uint32_t size, bool& file_mark) override {
    if (!Ready()) return 0;
    DWORD read = 0;
    DWORD status = ReadTape(device_, buffer, size, &read);
    if (status == ERROR_FILEMARK_DETECTED)
      file_mark = true;
    else if (status == ERROR_NO_DATA_DETECTED)
      StoreError(WithReason(LOCATION_HERE, file_error::kEndOfFile, status));
    else if (status != ERROR_SUCCESS)
      StoreError(WithReason(LOCATION_HERE, file_error::kRead, status));
    return read;
  }

  // Reads the first block with variable block length, so the count read is the block size. If that
  // fails, fixed sizes are tried downwards from size by halving, for example 65536, 32768, 16384,
  // until a read succeeds. The tape is left after the block read, not rewound.
  uint32_t DetectBlockSize(void* buffer, uint32_t size, bool& file_mark) override {
    SetPartition(0);
    if (HasError()) return 0;
    SetBlockSize(0);
    Rewind();
    // No checks are needed between these steps: if setting the size or rewinding failed, Read does
    // nothing, returns 0 and leaves that error for the tests below.
    uint32_t result = Read(buffer, size, file_mark);
    // No data at the very start means a blank tape, where trying other sizes is pointless. The
    // kEndOfFile error stays held for the caller.
    if (result == 0 && HasError() && PeekError().Code() == file_error::kEndOfFile) return 0;
    uint32_t trial = size;
    while (HasError() && trial != 0) {
      // Without this the held error would turn the next three calls into no-ops.
      ClearError();
      SetBlockSize(trial);
      Rewind();
      result = Read(buffer, trial, file_mark);
      trial /= 2;
    }
    if (!HasError()) {
      SetBlockSize(result);
    } else {
      // Keep the last read's error; the block size follows it anyway.
      Common::Error kept = TakeError();
      // Runs only because the error was taken out first. A failure of this call is dropped, so the
      // caller sees the read error and not a secondary one.
      SetBlockSize(result);
      ClearError();
      StoreError(kept);
    }
    return result;
  }

  // Zero megabytes makes a single partition; any other value makes two and is passed on as the
  // partition size.
  void FormatPartitions(uint32_t second_partition_megabytes) override {
    if (!Ready()) return;
    DWORD status = CreateTapePartition(device_, TAPE_INITIATOR_PARTITIONS, second_partition_megabytes ? 2 : 1,
                                       second_partition_megabytes);
    if (status != ERROR_SUCCESS) StoreError(WithReason(LOCATION_HERE, file_error::kWrite, status));
  }

  // A full tape is reported as kDiskFull, apart from other write errors, so that a caller can go
  // on to another tape. The count is returned along with the error and should be examined too.
  uint32_t Write(const void* buffer, uint32_t size) override {
    if (!Ready()) return 0;
    DWORD written = 0;
    DWORD status = WriteTape(device_, buffer, size, &written);
    if (status == ERROR_END_OF_MEDIA || status == ERROR_EOM_OVERFLOW)
      StoreError(WithReason(LOCATION_HERE, file_error::kDiskFull, status));
    else if (status != ERROR_SUCCESS)
      StoreError(WithReason(LOCATION_HERE, file_error::kWrite, status));
    return written;
  }

  void WriteFileMarks(uint32_t count) override {
    if (!Ready()) return;
    DWORD status = WriteTapemark(device_, TAPE_FILEMARKS, count, immediate_marks_ ? TRUE : FALSE);
    // The immediate call only reports that the operation started; its real outcome comes from
    // polling and goes through the same tests below, including the one for a full tape.
    if (status == ERROR_SUCCESS && immediate_marks_) status = PollWhileNotReady();
    if (status == ERROR_END_OF_MEDIA || status == ERROR_EOM_OVERFLOW)
      StoreError(WithReason(LOCATION_HERE, file_error::kDiskFull, status));
    else if (status != ERROR_SUCCESS)
      StoreError(WithReason(LOCATION_HERE, file_error::kWrite, status));
  }

  void EjectMedia() override {
    if (!Ready()) return;
    EjectTape(device_);
  }

  // Stores no error: the outputs begin with usable defaults and are replaced only if the drive
  // reports a complete set with minimum <= default <= maximum and a nonzero default. Reported
  // values are then narrowed, so a minimum of 1 becomes 32.
  void GetBlockLimits(uint32_t& minimum, uint32_t& maximum, uint32_t& default_size) override {
    minimum = 32;
    maximum = kMaxTapeBlockSize;
    default_size = 0x10000;
    if (HasError() || !IsOpen()) return;
    TAPE_GET_DRIVE_PARAMETERS drive{};
    DWORD size = sizeof drive;
    if (GetTapeParameters(device_, GET_TAPE_DRIVE_INFORMATION, &size, &drive) != ERROR_SUCCESS ||
        size != sizeof drive || drive.DefaultBlockSize == 0 || drive.MinimumBlockSize > drive.DefaultBlockSize ||
        drive.DefaultBlockSize > drive.MaximumBlockSize)
      return;
    minimum = drive.MinimumBlockSize < 32 ? 32 : drive.MinimumBlockSize;
    maximum = std::min<uint32_t>(drive.MaximumBlockSize, kMaxTapeBlockSize);
    default_size = std::clamp<uint32_t>(drive.DefaultBlockSize, 32, kMaxTapeBlockSize);
  }

  void IOCTL(ioctl_request& request) override {
    if (request.code == kReopenDeviceCode) {
      auto& reopen = static_cast<DeviceRecordRequest&>(request);
      if (!reopen.record) return;
      // Close acts even with an error held, but Open does not: the error must be taken before the
      // request if the new device is to be opened.
      Close();
      record_ = *reopen.record;
      Open();
      return;
    }
    if (request.code == kGetRecordCode) {
      // Lends a pointer into this drive: it ends with the drive, and the record behind it changes
      // on a reopen.
      static_cast<DeviceRecordRequest&>(request).record = &record_;
      return;
    }
    if (request.code == kEjectMediaCode) {
      EjectMedia();
      return;
    }
    file_object::IOCTL(request);
  }

 private:
  // Both values count as closed, since a failed open may be seen as either.
  bool IsOpen() const { return device_ != INVALID_HANDLE_VALUE && device_ != nullptr; }

  // Nothing happens while an error is held; a closed drive cannot act.
  bool Ready() {
    if (HasError()) return false;
    if (!IsOpen()) {
      StoreError(file_error::Make(LOCATION_HERE, file_error::kOpen));
      return false;
    }
    return true;
  }

  // After an immediate operation the drive answers "not ready" until done;
  // polled with a pause, and not for ever.
  DWORD PollWhileNotReady() {
    DWORD status = GetTapeStatus(device_);
    // When the polls run out, ERROR_NOT_READY itself is returned, and the callers store it as a
    // failed operation.
    for (uint32_t poll = 0; status == ERROR_NOT_READY && poll < kMaxReadyPolls; ++poll) {
      Common::SleepMs(kPollPauseMs);
      status = GetTapeStatus(device_);
    }
    return status;
  }

  // end_error names the status that means the tape ran out in the direction of travel;
  // ERROR_SUCCESS says there is no such case. The offset is split into two 32-bit halves for
  // Windows, and partition 0 means the current one.
  void Position(DWORD method, int64_t offset, bool immediate, DWORD end_error) {
    if (!Ready()) return;
    uint64_t bits = static_cast<uint64_t>(offset);
    DWORD partition = 0;
    DWORD status = SetTapePosition(device_, method, partition, static_cast<DWORD>(bits & 0xFFFFFFFFu),
                                   static_cast<DWORD>(bits >> 32), immediate ? TRUE : FALSE);
    if (status == ERROR_SUCCESS && immediate) status = PollWhileNotReady();
    if (status == ERROR_SUCCESS) return;
    StoreError(WithReason(
        LOCATION_HERE, end_error != ERROR_SUCCESS && status == end_error ? file_error::kEndOfFile : file_error::kSeek,
        status));
  }

  DeviceRecord record_;
  bool writable_;
  HANDLE device_ = INVALID_HANDLE_VALUE;
  std::unique_ptr<DeviceAnnouncement> announcement_;
  bool immediate_block_ = false;
  bool immediate_rewind_ = false;
  bool immediate_marks_ = false;
  bool immediate_spacing_ = false;
};

}  // namespace

// The drive comes back closed; until Open succeeds, operations that need the device store kOpen.
std::unique_ptr<TapeDrive> CreateOSTapeDrive(const DeviceRecord& record, bool writable) {
  return std::make_unique<OSTapeDrive>(record, writable);
}

// ---- Delegate -------------------------------------------------------------

TapeDriveDelegate::TapeDriveDelegate(std::shared_ptr<TapeDrive> inner) : inner_(std::move(inner)) {
  // Takes over an error the drive already holds, for instance from a failed Open, so it shows on
  // the delegate from the start.
  if (inner_) ReplaceError(inner_->TakeError());
}

// With an error held here or no inner drive, the call is skipped and on_error returned; a missing
// drive stores no error. This covers Close as well.
template <class F>
auto TapeDriveDelegate::Forward(F&& call, decltype(call()) on_error) {
  if (HasError() || !inner_) return on_error;
  auto result = call();
  // Moving the error leaves the inner drive free of it, so clearing the delegate's error is enough
  // to resume. The result is still returned, which keeps the byte count of a partly failed write.
  ReplaceError(inner_->TakeError());
  return result;
}

// Forward needs a value to return, so calls without a result yield a dummy 0.
#define TAPE_FORWARD_VOID(expr) \
  Forward(                      \
      [&] {                     \
        expr;                   \
        return 0;               \
      },                        \
      0)

void TapeDriveDelegate::Open() { TAPE_FORWARD_VOID(inner_->Open()); }
void TapeDriveDelegate::Close() { TAPE_FORWARD_VOID(inner_->Close()); }
void TapeDriveDelegate::SetPartition(uint32_t partition) { TAPE_FORWARD_VOID(inner_->SetPartition(partition)); }
void TapeDriveDelegate::Rewind() { TAPE_FORWARD_VOID(inner_->Rewind()); }
void TapeDriveDelegate::SetBlockSize(uint32_t size) { TAPE_FORWARD_VOID(inner_->SetBlockSize(size)); }
uint32_t TapeDriveDelegate::GetPosition() {
  // The fallback cannot be 0, because that is a valid position: the start of the tape.
  return Forward([&] { return inner_->GetPosition(); }, kNoPosition);
}
void TapeDriveDelegate::SetPosition(uint32_t block) { TAPE_FORWARD_VOID(inner_->SetPosition(block)); }
void TapeDriveDelegate::SeekToEndOfData() { TAPE_FORWARD_VOID(inner_->SeekToEndOfData()); }
void TapeDriveDelegate::ForwardSkipFileMarks(uint32_t count) { TAPE_FORWARD_VOID(inner_->ForwardSkipFileMarks(count)); }
void TapeDriveDelegate::BackwardSkipFileMarks(uint32_t count) {
  TAPE_FORWARD_VOID(inner_->BackwardSkipFileMarks(count));
}
uint32_t TapeDriveDelegate::Read(void* buffer, uint32_t size, bool& file_mark) {
  return Forward([&] { return inner_->Read(buffer, size, file_mark); }, 0u);
}
uint32_t TapeDriveDelegate::DetectBlockSize(void* buffer, uint32_t size, bool& file_mark) {
  return Forward([&] { return inner_->DetectBlockSize(buffer, size, file_mark); }, 0u);
}
void TapeDriveDelegate::FormatPartitions(uint32_t megabytes) { TAPE_FORWARD_VOID(inner_->FormatPartitions(megabytes)); }
uint32_t TapeDriveDelegate::Write(const void* buffer, uint32_t size) {
  return Forward([&] { return inner_->Write(buffer, size); }, 0u);
}
void TapeDriveDelegate::WriteFileMarks(uint32_t count) { TAPE_FORWARD_VOID(inner_->WriteFileMarks(count)); }
void TapeDriveDelegate::EjectMedia() { TAPE_FORWARD_VOID(inner_->EjectMedia()); }
// When the call is skipped the three outputs stay untouched, without even the defaults, so callers
// should initialise them.
void TapeDriveDelegate::GetBlockLimits(uint32_t& minimum, uint32_t& maximum, uint32_t& default_size) {
  TAPE_FORWARD_VOID(inner_->GetBlockLimits(minimum, maximum, default_size));
}
// A reopen request reaches the drive only when no error is held here, so recovery starts with
// taking the error.
void TapeDriveDelegate::IOCTL(ioctl_request& request) { TAPE_FORWARD_VOID(inner_->IOCTL(request)); }

#undef TAPE_FORWARD_VOID

}  // namespace backupmedia
