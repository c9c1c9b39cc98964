// Divisions: the progress monitor; opening a session; starting to write and
// confirming what the medium recorded; the file space; the file side.
#include "core/backup/cdr_archive_writer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/backup/tape_drive.h"
#include "core/common/sleep.h"

namespace backupmedia {
namespace {

constexpr uint32_t kSessionReserve = kMinSessionSectors;  // 608 sectors a session needs at least
// What the closing session's tree may need beyond the tree estimated with
// the archive in it. That estimate already lists the archive in the Joliet
// directory (at its largest size) and in the UDF identifiers, with its file
// entry; only its ISO 9660 record is new. A record is at most 64 bytes and
// never spans sectors, so it takes at most one more sector; the other three
// hold at least 96 records of entries an earlier close that failed left
// without one, which that session names too.
constexpr uint32_t kClosingRecordSectors = 1 + 3;
std::atomic<uint32_t> g_settle_wait_ms{60000};
constexpr uint64_t kStartAreaBytes = 32 * kSectorBytes;
// UDF readers look for the volume's anchor at sector 256 of the medium; the
// medium's start is rewritten up to the next 32-sector boundary after it.
constexpr uint32_t kAnchorSector = 256;
constexpr uint32_t kRewrittenStartSectors = 288;

// The start of an overwritable medium, read once, as the image builder reads it.
class StartArea final : public i_file {
 public:
  explicit StartArea(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError() || at_ >= bytes_.size()) return;
    count = std::min<uint64_t>(length, bytes_.size() - at_);
    std::memcpy(buffer, bytes_.data() + at_, count);
    at_ += count;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

// The recorder replaces only the ISO 9660 descriptors at the medium's start
// with the newest session's, so the UDF recognition sequence that the first
// session wrote right after its terminator stays there. Those sectors are
// cleared here; anything else after the terminator is left to be refused.
void ClearRecognitionSequence(std::vector<uint8_t>& area) {
  auto id_at = [&](size_t sector, const char* id) {
    const uint8_t* d = &area[sector * kSectorBytes];
    return std::memcmp(d + 1, id, 5) == 0 && d[0] == 0 && d[6] == 1;
  };
  size_t sector = 16;
  while (sector < 32 && std::memcmp(&area[sector * kSectorBytes + 1], "CD001", 5) == 0 &&
         area[sector * kSectorBytes] != 255)
    ++sector;
  if (sector >= 31 || std::memcmp(&area[sector * kSectorBytes + 1], "CD001", 5) != 0) return;
  const size_t first = sector + 1;
  if (!id_at(first, "BEA01")) return;
  size_t last = first + 1;
  while (last < 32 && (id_at(last, "NSR02") || id_at(last, "NSR03"))) ++last;
  if (last == first + 1 || last >= 32 || !id_at(last, "TEA01")) return;
  std::fill(area.begin() + static_cast<ptrdiff_t>(first * kSectorBytes),
            area.begin() + static_cast<ptrdiff_t>((last + 1) * kSectorBytes), uint8_t{0});
}

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// An anchor volume descriptor pointer recorded at sector: its tag is
// valid and names that sector.
bool IsAnchorAt(const uint8_t* d, uint32_t sector) {
  return d[0] == 2 && d[1] == 0 && IsUdfTagValid(d) && Le32(d + 12) == sector;
}

// The anchor moved to another sector: its tag names the new place and its
// checksum follows (the CRC covers only the descriptor after the tag).
void MoveAnchor(uint8_t* d, uint32_t sector) {
  for (int i = 0; i < 4; ++i) d[12 + i] = static_cast<uint8_t>(sector >> (8 * i));
  uint8_t sum = 0;
  for (int i = 0; i < 16; ++i) {
    if (i != 4) sum = static_cast<uint8_t>(sum + d[i]);
  }
  d[4] = sum;
}

// A streamed entry stays out of its own session's ISO 9660 tree (its length
// was unknown when the tree was written); once written it gets the ISO name
// that loading the session would give it, unless it is too large for one.
void NameWrittenEntries(CDImageDir* root) {
  std::vector<CDImageDir*> pending{root};
  while (!pending.empty()) {
    CDImageDir* directory = pending.back();
    pending.pop_back();
    for (auto& child : directory->children) {
      const int kind = child->GetKind();
      if (kind == image_kind::kDirectory) {
        pending.push_back(static_cast<CDImageDir*>(child.get()));
      } else if (kind == image_kind::kOld && child->iso_name.empty()) {
        auto* written = static_cast<CDImageOldFile*>(child.get());
        written->iso_name = CDImageBuilderISO::MakeIsoName(written->long_name);
        written->SetSize(written->size);
      }
    }
  }
}

// Why the medium's previous session cannot be continued: damage (or a
// medium that does not say where it ends) is named as such, a failed read as
// a read, never as a full disk.
Common::Error PreviousSessionError(const Common::Error& reason) {
  const int32_t code = reason.Failed() ? reason.Code() : file_error::kCorrupted;
  if (code == file_error::kNoMemory) return reason;
  Common::Error error =
      code == file_error::kRead
          ? Common::MakeErrorW(LOCATION_HERE, file_error::kRead,
                               Common::MessageText(u"The previous session on the medium cannot be read."))
          : Common::MakeErrorW(LOCATION_HERE, file_error::kCorrupted,
                               Common::MessageText(u"The previous session on the medium is damaged."));
  if (reason.Failed()) error.SetReason(reason);
  return error;
}

}  // namespace

void CDRArchiveWriter::SetSettleWaitMs(uint32_t ms) { g_settle_wait_ms = ms; }

// ---- Progress monitor ---------------------------------------------------------

// Reads a recorder's output while it writes: BURN-Free reports and the FIFO
// figure (a low FIFO without BURN-Free asks the archive writer for padding).
class CDRArchiveWriter::ProgressRecorder final : public CDRWriter {
 public:
  ProgressRecorder(const DeviceRecord& device, CDRArchiveWriter& owner) : CDRWriter(device), owner_(owner) {}

 protected:
  void ConsumeOutput() override {
    while (!EndOfOutput()) {
      Refill();
      size_t end = Output().find_first_of("\n\r)", Cursor());
      size_t stop = end == std::string::npos ? Output().size() : end + 1;
      std::string segment = Output().substr(Cursor(), stop - Cursor());
      int burn_free = ParseBurnFree(segment);
      if (burn_free >= 0) owner_.burn_free_ = burn_free == 1;
      uint32_t percent = 0;
      if (FindFifoPercent(segment, percent) && !owner_.burn_free_) owner_.fifo_low_ = percent < 25;
      SetCursor(stop);
    }
  }

 private:
  CDRArchiveWriter& owner_;
};

// The volume file handed to the archive writer: the image builder's output side.
class BuilderVolumeFile final : public o_file {
 public:
  explicit BuilderVolumeFile(CDImageBuilderISO& builder) : builder_(builder) {}
  using o_file::Write;
  void Write(const void* data, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError()) return;
    builder_.Write(data, length, count);
    if (builder_.HasError()) StoreError(builder_.TakeError());
  }
  void Flush() override {
    if (HasError()) return;
    builder_.Flush();
    if (builder_.HasError()) StoreError(builder_.TakeError());
  }

 private:
  CDImageBuilderISO& builder_;
};

CDRArchiveWriter::CDRArchiveWriter(const DeviceRecord& device)
    : recorder_(std::make_unique<ProgressRecorder>(device, *this)) {}

CDRWriter& CDRArchiveWriter::Recorder() { return *recorder_; }

CDRArchiveWriter::~CDRArchiveWriter() {
  recorder_->FinishAsync();
  builder_.reset();
}

void CDRArchiveWriter::TakeFrom(file_object& object) {
  if (object.HasError()) ReplaceError(object.TakeError());
}

// ---- Opening a session -----------------------------------------------------------

void CDRArchiveWriter::DoOpenSession(bool formatting) {
  if (state_ == kSessionOpen || state_ == kFolderMode) {
    ClearError();
    return;
  }
  builder_.reset();
  state_ = kClosed;
  start_outdated_ = false;
  stream_recorded_ = false;
  newest_end_ = 0;
  auto fail = [&](Common::Error error = Common::Error()) {
    builder_.reset();
    if (!error.Failed())
      error = file_error::Make(LOCATION_HERE, ready_ ? file_error::kDiskFull : file_error::kDeviceBusy);
    ReplaceError(error);
  };

  uint32_t lead_out = 0;  // a CD's: where the last session ends
  ready_ = recorder_->IsReady();
  if (!ready_) return fail();
  capacity_ = recorder_->ReadCapacity();
  previous_start_ = last_recorded_ = 0;
  if (capacity_ == kDvdMedium) {
    DryRunInfo info;
    if (!recorder_->DvdDryRun(formatting, info)) return fail();
    previous_start_ = info.previous_session;
    last_recorded_ = info.last_recorded;
    next_sector_ = info.next_session;
    capacity_ = info.capacity;
    emulation_ = info.emulation;
    dvd_ = true;
    if (emulation_ == 2 && !formatting) {
      recorder_->SetReadPosition(0);
      read_end_ = static_cast<int64_t>(kStartAreaBytes);
      std::vector<uint8_t> area(kStartAreaBytes);
      Read(area.data(), area.size());
      // A failed read leaves nothing to judge: the builder takes the medium as blank.
      if (HasError())
        area.clear();
      else
        ClearRecognitionSequence(area);
      ClearError();
      const uint32_t volume_size = area.empty() ? 0 : Le32(&area[16 * kSectorBytes + 80]);
      StartArea start(std::move(area));
      Common::Error error = CDImageBuilderISO::GetEmulatedSessionSize(&start, next_sector_);
      if (error.Failed()) return fail(PreviousSessionError(error));
      // A start that says the written sectors end past the medium is damaged, not full.
      if (next_sector_ != 0 && volume_size > capacity_) return fail(PreviousSessionError(Common::Error()));
    }
  } else {
    if (capacity_ < kSessionReserve) return fail();
    next_sector_ = 0;
    if (formatting) {
      if (!recorder_->Blank()) return fail();
    } else {
      uint32_t track_start = 0;
      recorder_->ReadToc(track_start, lead_out);
      if (lead_out != 0) {
        if (static_cast<uint64_t>(lead_out) + kSessionReserve > capacity_) return fail();
        uint32_t writable = 0;
        recorder_->ReadSessionInfo(previous_start_, writable);
        next_sector_ = writable;
        if (previous_start_ != track_start || next_sector_ <= previous_start_) return fail();
        if (lead_out <= previous_start_) return fail(PreviousSessionError(Common::Error()));
      }
    }
    dvd_ = false;
    emulation_ = 0;
  }
  if (static_cast<uint64_t>(next_sector_) + kSessionReserve > capacity_) return fail();

  builder_ = std::make_unique<CDImageBuilderISO>(dvd_, false);
  if (next_sector_ != 0) {
    if (formatting || next_sector_ <= previous_start_) return fail();
    // The previous session is read up to where the medium says the recorded
    // sectors end; within that its own descriptors bound its tree.
    const uint64_t end = !dvd_ ? lead_out : last_recorded_ != 0 ? uint64_t{last_recorded_} + 1 : next_sector_;
    Seek(static_cast<uint64_t>(previous_start_) * kSectorBytes);
    read_end_ = static_cast<int64_t>(end * kSectorBytes);
    builder_->LoadPreviousSession(this);
    ClearError();
    if (builder_->HasError()) return fail(PreviousSessionError(builder_->TakeError()));
    // A session that would start within what the previous tree uses would
    // overwrite it (a rewritable medium's start may say it ends too soon).
    if (builder_->PreviousSessionEnd() > next_sector_) return fail(PreviousSessionError(Common::Error()));
  }
  ClearError();
  state_ = kSessionOpen;
}

// ---- Writing a session -----------------------------------------------------------

// The sector a session may end at: capacity, or for an archive's session on
// an emulated medium the room left for the closing session that lists it.
bool CDRArchiveWriter::StartWriting(uint32_t end) {
  uint32_t track = end > next_sector_ ? builder_->GetTrackSize(end - next_sector_) : 0;
  burn_free_ = false;
  fifo_low_ = false;
  writing_start_ = next_sector_;
  bool started = dvd_ ? recorder_->StartDvdWrite(next_sector_, track, emulation_ == 2) : recorder_->StartCdWrite();
  if (!started) {
    StoreError(file_error::Make(LOCATION_HERE, file_error::kWrite));
    return false;
  }
  state_ = kWriting;
  ClearError();
  builder_->BurnEx(this, next_sector_, end);
  TakeFrom(*builder_);
  if (HasError()) {
    recorder_->FinishAsync();
    state_ = kSessionOpen;
    return false;
  }
  return true;
}

bool CDRArchiveWriter::RefreshSessionInfo() {
  uint32_t expected = next_sector_;
  uint64_t end = static_cast<uint64_t>(next_sector_) + builder_->SessionSectors();
  uint64_t found = 0;
  uint32_t start = 0;
  if (dvd_ && emulation_ == 2) {
    found = end;
    start = next_sector_;
  } else if (dvd_) {
    DryRunInfo info;
    if (!recorder_->DvdDryRun(false, info) || info.emulation != emulation_) return false;
    previous_start_ = info.previous_session;
    last_recorded_ = info.last_recorded;
    capacity_ = info.capacity;
    found = info.next_session;
    start = emulation_ == 1 ? next_sector_ : previous_start_;
  } else {
    uint32_t last_start = 0, writable = 0;
    recorder_->ReadSessionInfo(last_start, writable);
    found = writable;
    start = last_start;
  }
  if (start != expected || found < end || capacity_ < found + kSessionReserve) return false;
  next_sector_ = static_cast<uint32_t>(found);
  return true;
}

// An archive's session on an emulated medium is listed only by its UDF tree
// until the closing session that follows it: the archive may not take that
// session's room (the tree written again with the archive's ISO 9660
// record, its start rounded up to the recorder's next session).
uint32_t CDRArchiveWriter::ArchiveEnd() {
  if (!dvd_ || emulation_ == 0) return capacity_;
  const uint64_t tree = static_cast<uint64_t>(builder_->EstimateSessionSectors(false)) + kClosingRecordSectors;
  const uint64_t closing = (std::max<uint64_t>(kSessionReserve, tree) + 31) / 32 * 32 + 32;
  return capacity_ > closing ? static_cast<uint32_t>(capacity_ - closing) : 0;
}

// ---- The file space -------------------------------------------------------------------

std::unique_ptr<o_file> CDRArchiveWriter::Create(const char16_t* name, int64_t size, int64_t limit) {
  if (state_ != kSessionOpen) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
    return nullptr;
  }
  if (size < 0) size = 0;
  int64_t room = static_cast<int64_t>(capacity_ - next_sector_) * kSectorBytes;
  limit = std::min(limit, room);
  if (limit < size) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kCreate));
    return nullptr;
  }
  if (dvd_ && emulation_ != 0 && next_sector_ == 0) {
    // An emulated multisession medium starts with an empty session.
    if (!StartWriting(capacity_)) return nullptr;
    Flush();
    if (HasError()) return nullptr;
    if (!RefreshSessionInfo()) {
      ReplaceError(file_error::Make(LOCATION_HERE, file_error::kDiskFull));
      return nullptr;
    }
  }
  builder_->AddSpecialFile(name, size, limit);
  TakeFrom(*builder_);
  if (HasError()) return nullptr;
  // Refused before the recorder starts: the session would not fit.
  const uint32_t end = ArchiveEnd();
  if (end <= next_sector_ || builder_->GetTrackSize(end - next_sector_) == 0) {
    builder_->RemoveSpecialFile();
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kDiskFull));
    return nullptr;
  }
  if (!StartWriting(end)) return nullptr;
  stream_recorded_ = true;
  return std::make_unique<BuilderVolumeFile>(*builder_);
}

bool CDRArchiveWriter::CloseFile(std::unique_ptr<o_file> file) {
  if (file && file->HasError()) ReplaceError(file->TakeError());
  file.reset();
  if (state_ == kWriting) {
    // A recorder that failed at the end must not pass for a written volume.
    if (!recorder_->FinishAsync() && !HasError()) StoreError(file_error::Make(LOCATION_HERE, file_error::kWrite));
    state_ = kSessionOpen;
  }
  stream_recorded_ = false;
  return false;
}

void CDRArchiveWriter::Remove(const char16_t* name) {
  if (state_ != kSessionOpen) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
    return;
  }
  ClearError();
  builder_->Remove(name);
  TakeFrom(*builder_);
}

void CDRArchiveWriter::Rename(const char16_t* from, const char16_t* to) {
  if (state_ != kSessionOpen && state_ != kWriting) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
    return;
  }
  ClearError();
  builder_->Rename(from, to);
  TakeFrom(*builder_);
}

uint32_t CDRArchiveWriter::PaddingSize() { return fifo_low_.exchange(false) ? 0x100000u : 0u; }

uint64_t CDRArchiveWriter::TailPadding(uint64_t length) {
  if (state_ != kWriting) return 0;
  int64_t padding = builder_->GetClosingPadding(length);
  return padding > 0 ? static_cast<uint64_t>(padding) : 0;
}

bool CDRArchiveWriter::RenameWhileOpen(bool) { return state_ == kWriting && dvd_ && emulation_ == 0; }

bool CDRArchiveWriter::KeepNumberedName() {
  return state_ == kSessionOpen && (builder_->HasError() || !builder_->Modified());
}

int64_t CDRArchiveWriter::MaxFileSize(const char16_t* name, bool ask) {
  if (state_ != kSessionOpen || (!ask && dvd_)) return kUnlimitedSize;
  bool first = dvd_ && emulation_ != 0 && next_sector_ == 0;
  uint32_t free = (capacity_ - next_sector_) / 32 * 32;
  builder_->AddSpecialFile(name, 0, static_cast<int64_t>(free) * kSectorBytes);
  const uint32_t end = ArchiveEnd();
  free = end > next_sector_ ? (end - next_sector_) / 32 * 32 : 0;
  uint32_t estimate = builder_->EstimateSessionSectors(!first);
  builder_->RemoveSpecialFile();
  if (builder_->HasError()) {
    ReplaceError(builder_->TakeError());
    return 0;
  }
  if (estimate >= free) return 0;
  if (!first) return static_cast<int64_t>(free - estimate) * kSectorBytes;
  uint32_t track = builder_->GetTrackSize(free - estimate);
  return track ? static_cast<int64_t>(free - estimate - track) * kSectorBytes : 0;
}

void CDRArchiveWriter::CloseSession() {
  if (state_ == kFolderMode) {
    ClearError();
    return;
  }
  if (state_ != kSessionOpen) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
    return;
  }
  if (builder_->HasError() || (!builder_->Modified() && !start_outdated_)) {
    if (builder_->HasError()) ReplaceError(builder_->TakeError());
    return;
  }
  if (emulation_ == 1 && std::strcmp(recorder_->Device().vendor, "HL-DT-ST") == 0)
    Common::SleepMs(g_settle_wait_ms.load());
  // A session with no streamed entry is described by what it writes, so
  // afterwards the medium's start tells where the next session may begin.
  // The archive's session left room for this one: not finding it leaves the
  // newest archive listed in UDF alone, which is never a success.
  if (!RefreshSessionInfo()) {
    if (start_outdated_) {
      start_outdated_ = false;
      (void)PointStartAtNewestVolume();
    }
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kWrite));
    return;
  }
  if (start_outdated_) NameWrittenEntries(builder_->Root());
  if (StartWriting(capacity_)) Flush();
  if (HasError()) return;
  start_outdated_ = false;
  if (!PointStartAtNewestVolume()) StoreError(file_error::Make(LOCATION_HERE, file_error::kWrite));
}

bool CDRArchiveWriter::PointStartAtNewestVolume() {
  // The recorder brings the medium's ISO 9660 descriptors up to date, but
  // the UDF anchor at sector 256 stays the first session's: without this a
  // UDF reader sees that session's empty tree. The start is read back and
  // written again with only that sector changed, pointing at the volume
  // descriptors of the newest session (its last sector is an anchor of its
  // own). Where either anchor is not one this writer recorded, the start is
  // left alone.
  const uint32_t end = newest_end_;
  newest_end_ = 0;
  if (end <= kRewrittenStartSectors || !dvd_ || emulation_ == 0) return true;
  std::vector<uint8_t> start(static_cast<size_t>(kRewrittenStartSectors) * kSectorBytes);
  std::vector<uint8_t> anchor(kSectorBytes);
  read_end_ = static_cast<int64_t>(end) * kSectorBytes;
  Seek(static_cast<uint64_t>(end - 1) * kSectorBytes);
  Read(anchor.data(), anchor.size());
  Seek(0);
  Read(start.data(), start.size());
  if (HasError()) {
    ClearError();
    return true;
  }
  uint8_t* old_anchor = &start[static_cast<size_t>(kAnchorSector) * kSectorBytes];
  if (!IsAnchorAt(anchor.data(), end - 1) || !IsAnchorAt(old_anchor, kAnchorSector)) return true;
  for (int sequence = 0; sequence < 2; ++sequence) {
    const uint32_t at = Le32(anchor.data() + 20 + 8 * sequence);
    if (Le32(anchor.data() + 16 + 8 * sequence) == 0 || at < newest_start_ || at >= end) return true;
  }
  // A start read before the recorder's descriptors landed would take the
  // medium back to an older session when written again.
  const uint8_t* primary = &start[16 * kSectorBytes];
  if (primary[0] != 1 || std::memcmp(primary + 1, "CD001", 5) != 0 || Le32(primary + 80) <= newest_start_) return true;
  MoveAnchor(anchor.data(), kAnchorSector);
  if (std::memcmp(old_anchor, anchor.data(), kSectorBytes) == 0) return true;
  std::memcpy(old_anchor, anchor.data(), kSectorBytes);
  burn_free_ = false;
  fifo_low_ = false;
  if (!recorder_->StartDvdWrite(0, kRewrittenStartSectors, emulation_ == 2)) return false;
  const bool written = recorder_->WriteInput(start.data(), start.size());
  return recorder_->FinishAsync() && written;
}

void CDRArchiveWriter::Dismount() {
  recorder_->FinishAsync();
  builder_.reset();
  state_ = kClosed;
}

void CDRArchiveWriter::Eject() {
  Dismount();
  recorder_->Eject();
}

// ---- The file side -------------------------------------------------------------------------

void CDRArchiveWriter::Read(void* buffer, uint64_t length, uint64_t& count) {
  count = 0;
  if (HasError()) return;
  recorder_->Read(buffer, length, count);
  TakeFrom(*recorder_);
}

uint64_t CDRArchiveWriter::Seek(uint64_t position) {
  recorder_->SetReadPosition(static_cast<int64_t>(position));
  return position;
}
uint64_t CDRArchiveWriter::SeekRel(int64_t delta) {
  recorder_->SetReadPosition(recorder_->ReadPosition() + delta);
  return static_cast<uint64_t>(recorder_->ReadPosition());
}
uint64_t CDRArchiveWriter::SeekEnd(int64_t delta) {
  recorder_->SetReadPosition(read_end_ + delta);
  return static_cast<uint64_t>(recorder_->ReadPosition());
}

void CDRArchiveWriter::Write(const void* data, uint64_t length, uint64_t& count) {
  count = 0;
  if (HasError() || length == 0) return;
  if (state_ != kWriting) {
    StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
    return;
  }
  if (!recorder_->WriteInput(data, length)) {
    StoreError(file_error::Make(LOCATION_HERE, file_error::kWrite));
    return;
  }
  count = length;
}

void CDRArchiveWriter::Flush() {
  if (state_ == kSessionOpen) return;
  if (state_ != kWriting) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
    return;
  }
  if (!recorder_->FinishAsync() && !HasError()) StoreError(file_error::Make(LOCATION_HERE, file_error::kWrite));
  SessionRecorded();
}

void CDRArchiveWriter::SessionRecorded() {
  state_ = kSessionOpen;
  // An emulated medium's recorder copies the finished session's descriptors
  // to the medium's start: with a streamed entry they list every archive but
  // the newest, and they were written before its length was known.
  if (!HasError() && dvd_ && emulation_ != 0 && builder_ && stream_recorded_) start_outdated_ = true;
  stream_recorded_ = false;
  if (!HasError() && dvd_ && emulation_ != 0 && builder_ && writing_start_ != 0) {
    newest_start_ = writing_start_;
    newest_end_ = writing_start_ + builder_->SessionSectors();
  }
}

void CDRArchiveWriter::Truncate(uint64_t) {
  if (!HasError()) StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
}

void CDRArchiveWriter::IOCTL(ioctl_request& request) {
  if (request.code == kGetRecordCode) {
    static_cast<DeviceRecordRequest&>(request).record = &recorder_->Device();
    return;
  }
  file_object::IOCTL(request);
}

std::unique_ptr<CDRArchiveWriter> CreateCDRArchiveWriter(const DeviceRecord& device) {
  return std::make_unique<CDRArchiveWriter>(device);
}

}  // namespace backupmedia
