/*
 * Runs one recorder by building argument lists for external programs and handing them to the
 * CDRecord base: RunAndWait for queries, blanking and reads, StartAsync for writes. Queries parse
 * the text that the run left from Cursor() on. StartProcess checks the device text, locks the
 * volume and hands its handle and environment to the child. The commands leave that lock in place;
 * Eject and ReleaseVolume give it back.
 */
#include "core/backup/cdr_writer.h"

#include <cstring>

#include "platform/win/errors.h"

namespace backupmedia {
namespace {

constexpr uint64_t kSector = 2048;

// "dev=1,0,0" becomes "1,0,0"; text without the prefix comes back unchanged.
std::string WithoutDevPrefix(const char* text) {
  std::string value(text);
  return value.rfind("dev=", 0) == 0 ? value.substr(4) : value;
}

}  // namespace

CDRWriter::CDRWriter(const DeviceRecord& device) : device_(device) {
  // The field is read as a C string below and in DeviceText(), so its last byte must be NUL before
  // either use.
  device_.device_text[sizeof device_.device_text - 1] = '\0';
  std::u16string drive_path = DrivePathOf(device_);
  // Without a drive path volume_ stays null, and the other methods then take their branch without
  // a volume.
  if (!drive_path.empty()) volume_ = CreateCDVolume(WithoutDevPrefix(device_.device_text), drive_path);
}

CDRWriter::~CDRWriter() {
  // A running child may still use the handle that belongs to volume_, so the asynchronous run ends
  // before the announcement and the volume go.
  FinishAsync();
  announcement_.reset();
  volume_.reset();
}

bool CDRWriter::StartProcess() {
  // Only the first start announces the drive, even if a check below then refuses that start. A
  // null result is kept and not tried again.
  if (!started_once_) {
    started_once_ = true;
    announcement_ = AnnounceDevice(device_);
  }
  // Device texts reach a command line: only well-formed ones do.
  if (!ValidDeviceText(device_.device_text)) {
    AddNote("CreateProcess", ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!IsReady()) {
    AddNote("LockVolume", ERROR_BUSY);
    return false;
  }
  if (volume_) {
    SetInheritedVolume(volume_->GetHandle());
    SetChildEnvironment({"ASPI_DEV=" + volume_->AspiDev()});
  } else {
    SetInheritedVolume(-1);
    SetChildEnvironment({});
  }
  return CDRecord::StartProcess();
}

bool CDRWriter::IsReady() { return volume_ ? volume_->Lock() : true; }

uint32_t CDRWriter::ReadCapacity() {
  bool ok = false;
  // ok is not consulted: once the run has taken place, the parser judges the medium from the
  // output.
  if (!RunAndWait({kCdRecordProgram, DeviceText(), "-atip"}, 0, ok)) return 0;
  return ParseAtip(Output().substr(Cursor()));
}

void CDRWriter::ReadToc(uint32_t& last_track_start, uint32_t& lead_out) {
  last_track_start = lead_out = 0;
  bool ok = false;
  if (!RunAndWait({kCdRecordProgram, DeviceText(), "-toc"}, 0, ok)) return;
  TocInfo toc = ParseToc(Output().substr(Cursor()));
  last_track_start = toc.last_track_start;
  lead_out = toc.lead_out;
}

int CDRWriter::ReadSessionInfo(uint32_t& last_start, uint32_t& next_writable) {
  last_start = next_writable = 0;
  bool ok = false;
  if (!RunAndWait({kCdRecordProgram, DeviceText(), "-msinfo"}, 0, ok)) return 0;
  return ParseMsinfo(Output().substr(Cursor()), last_start, next_writable);
}

bool CDRWriter::Blank() {
  bool ok = false;
  return RunAndWait({kCdRecordProgram, DeviceText(), "blank=fast"}, 0, ok) && ok;
}

void CDRWriter::Eject() {
  // IsReady takes the lock that the volume branch gives back after ejecting.
  if (!IsReady()) return;
  if (volume_) {
    volume_->Eject();
    volume_->Unlock();
    return;
  }
  bool ok = false;
  RunAndWait({kCdRecordProgram, DeviceText(), "-eject"}, 0, ok);
}

void CDRWriter::ReleaseVolume() {
  if (volume_) volume_->Unlock();
}

std::string CDRWriter::DvdDevice() {
  // Both callers return early without a volume, so the -1 is not reached from them.
  return DvdDeviceArgument(static_cast<unsigned long>(volume_ ? volume_->GetHandle() : -1));
}

bool CDRWriter::DvdDryRun(bool formatting, DryRunInfo& info) {
  if (!volume_) return false;
  bool ok = false;
  if (!RunAndWait({kGrowisofsProgram, kGrowisofsForce, "-dry-run", formatting ? "-Z" : "-M", DvdDevice()}, 0, ok) ||
      !ok)
    return false;
  info = ParseDryRun(Output().substr(Cursor()));
  return true;
}

bool CDRWriter::StartCdWrite() {
  return StartAsync({kCdRecordProgram, DeviceText(), "driveropts=burnfree", "-v", "-tao", "-multi", "-data", "-"});
}

bool CDRWriter::StartDvdWrite(uint32_t start_sector, uint32_t track_sectors, bool rewritable_emulation) {
  if (!volume_) return false;
  // Sector 0 begins the disc with -Z. A later start uses -Z too under rewritable emulation, with
  // the start sector passed in the options; otherwise -M appends and -C carries the session
  // argument.
  if (start_sector == 0)
    return StartAsync({kGrowisofsProgram, GrowisofsOptions(track_sectors, false, 0), "-Z", DvdDevice()});
  if (rewritable_emulation)
    return StartAsync({kGrowisofsProgram, GrowisofsOptions(track_sectors, true, start_sector), "-Z", DvdDevice()});
  return StartAsync({kGrowisofsProgram, GrowisofsOptions(track_sectors, false, 0), "-C",
                     SessionArgument(start_sector), "-M", DvdDevice()});
}

void CDRWriter::Read(void* buffer, uint64_t length, uint64_t& count) {
  count = 0;
  if (HasError()) return;
  // Only sector boundaries can be read: position 4096 is sector 2, while 3000 is refused.
  if (read_position_ < 0 || read_position_ % static_cast<int64_t>(kSector) != 0) {
    StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
    return;
  }
  // The length is rounded down: 5000 bytes ask for 2 sectors, and fewer than 2048 read nothing
  // without an error.
  uint64_t sectors = length / kSector;
  if (sectors == 0) return;
  uint64_t first = static_cast<uint64_t>(read_position_) / kSector;
  // The arguments are 32-bit, and comparing with the difference keeps first + sectors from
  // wrapping.
  if (first > 0xFFFFFFFFull || sectors > 0xFFFFFFFFull - first) {
    StoreError(file_error::Make(LOCATION_HERE, file_error::kRead));
    return;
  }
  bool ok = false;
  bool started = RunAndWait({kReadCdProgram, DeviceText(), "-s",
                             SectorsArgument(static_cast<uint32_t>(first), static_cast<uint32_t>(sectors)), "f=-"},
                            BinaryOutput, ok);
  if (started) {
    size_t from = TokenStart();
    uint64_t got = MutableOutput().size() - from;
    // All or nothing: a short or failed run leaves count at 0 and the read position where it was.
    if (ok && got == sectors * kSector) {
      std::memcpy(buffer, MutableOutput().data() + from, got);
      count = got;
      read_position_ += static_cast<int64_t>(got);
    } else {
      StoreError(file_error::Make(LOCATION_HERE, file_error::kRead));
    }
    // The sector bytes leave the output buffer, whether or not they were accepted, before the scan
    // restarts and the log is flushed.
    MutableOutput().erase(from);
    ResetScan();
  } else {
    StoreError(file_error::Make(LOCATION_HERE, file_error::kRead));
  }
  FlushLog();
}

}  // namespace backupmedia
