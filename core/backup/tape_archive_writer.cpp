// Divisions: the tape mount and the inserted-tape check; block writing with
// device-fault recovery; the block buffer; the footer.
#include "core/backup/tape_archive_writer.h"

#include <algorithm>
#include <cstring>

#include "core/common/random.h"
#include "core/common/system_error.h"
#include "core/common/text.h"
#include "core/file/memory_file.h"
#include "platform/win/errors.h"

namespace backupmedia {
namespace {

// Volume number in the request that FlushCache makes after a volume's first block has gone out.
constexpr uint32_t kAnyVolume = 0xFFFFFFFFu;

// Whether a device fault (I/O error or bus reset) is among the reasons.
bool IsDeviceFault(const Common::Error& error) {
  // The whole chain is searched, since the system code may sit beneath other reasons. A match is
  // an HRESULT with 0x8007 in its upper half and the Win32 code in its lower 16 bits.
  for (const Common::ErrorNode* node = error.Head(); node; node = node->next) {
    if (node->type != &Common::SystemErrorRecord::kType) continue;
    uint32_t value = Common::SystemErrorRecord::Value(node);
    uint32_t win32 = value & 0xFFFFu;
    if ((value & 0xFFFF0000u) == 0x80070000u && (win32 == ERROR_IO_DEVICE || win32 == ERROR_BUS_RESET)) return true;
  }
  return false;
}

}  // namespace

TapeArchiveWriter::TapeArchiveWriter(std::shared_ptr<TapeDrive> drive, std::unique_ptr<file_object> companion,
                                     bool first_volume_here)
    : TapeDriveDelegate(std::move(drive)), first_here_(first_volume_here), companion_(std::move(companion)) {
  // An id of 0 is drawn again; NoticeOverwrite is given 0 for a tape without a valid header.
  // FinishVolume carries this id into the header of each following volume.
  uint64_t archive_id = 0;
  while (archive_id == 0) Common::GenerateRandomBytes(&archive_id, sizeof archive_id, false);
  BuildVolumeHeader(header_, archive_id, 1, 0);
  SealVolumeHeader(header_);
  SetupBlockLimits();
}

// Destroying the writer does not call Flush: a caller that wants the buffered tail and the footer
// on tape must flush first.
TapeArchiveWriter::~TapeArchiveWriter() = default;

// ---- Mounting ---------------------------------------------------------------

void TapeArchiveWriter::SetupBlockLimits() {
  TapeDriveDelegate::Open();
  uint32_t minimum = 0, maximum = 0, default_size = 0;
  TapeDriveDelegate::GetBlockLimits(minimum, maximum, default_size);
  if (HasError()) return;
  // The limits are read again at each mount because the drive or medium may differ. For a default
  // of 32 and a larger maximum, the preferred size becomes 64.
  maximum_block_ = maximum;
  // A default of the header's size carries no data: start above it when the drive allows.
  preferred_block_ = std::min(std::max(default_size, 2 * kVolumeHeaderSize), maximum);
  // The buffer grows but does not shrink, and resize keeps its contents: data waiting in it must
  // survive a change of tape.
  if (buffer_.size() < maximum_block_) buffer_.resize(maximum_block_);
}

// Hands a question to the caller's request object and returns its answer. The error travels both
// ways: in as the reason for asking, back out through answer_error. Without a request object the
// result is 0, so callers that act on the answer check GetVolumeRequest first.
uint32_t TapeArchiveWriter::Ask(uint32_t kind, const Common::Error& error, bool change_medium, uint32_t volume_number,
                                Common::Error* answer_error) {
  VolumeRequest* request = GetVolumeRequest();
  if (!request) return 0;
  request->Reset();
  request->direction = VolumeRequest::kWriting;
  request->kind = kind;
  request->error = error;
  request->change_medium = change_medium;
  request->volume_number = volume_number;
  request->tag = header_.tag;
  request->archive_id = header_.archive_id;
  request->Ask();
  if (answer_error) *answer_error = request->error;
  return request->answer;
}

void TapeArchiveWriter::NoticeOverwrite(uint64_t archive_id, uint32_t tag, uint32_t volume_number) {
  VolumeRequest* request = GetVolumeRequest();
  if (!request) return;
  request->Reset();
  request->direction = VolumeRequest::kWriting;
  request->kind = VolumeRequest::kTapeOverwrite;
  request->archive_id = archive_id;
  request->tag = tag;
  request->volume_number = volume_number;
  request->Ask();  // the answer is not read: the caller is only told
}

void TapeArchiveWriter::MountTape() {
  if (GetVolumeRequest()) {
    TapeDriveDelegate::Close();
    Common::Error answered;
    // first_here_ means the volume goes on the tape already in place, so no change is asked for.
    // It counts for one mount; later ones ask for another tape.
    const bool change = !first_here_;
    first_here_ = false;
    uint32_t answer = Ask(VolumeRequest::kVolumeNeeded, PeekError(), change, header_.volume_number, &answered);
    if (answer == VolumeRequest::kCancel) {
      ReplaceError(answered.Failed() ? answered : file_error::Make(LOCATION_HERE, file_error::kCanceled));
      End();
      return;
    }
    // The reason handed in was answered: the caller goes on with this tape.
    ClearError();
  }
  first_here_ = false;
  // With a request object the pending error was cleared above. An error here therefore means that
  // nobody can be asked for another tape, and writing ends.
  if (HasError()) {
    End();
    return;
  }
  SetupBlockLimits();
  if (HasError()) return;
  // This may leave an error without ending the writer, for instance when the tape holds an earlier
  // volume of this archive. block_size_ then stays 0, and the next mount passes the error on as
  // its reason.
  CheckInsertedTape();
  if (HasError() || ended_) return;

  // The preferred size, then halves of it down to the smallest that carries
  // data after the volume header, then doubles up to the largest the buffer
  // holds.
  uint32_t chosen = preferred_block_;
  TapeDriveDelegate::SetBlockSize(chosen);
  if (HasError()) {
    std::vector<uint32_t> trials;
    // With a preferred size of 65536 and a buffer of 262144, the trials run 65536, 32768 and so on
    // down to 64, then 131072 and 262144. The upward loop counts in 64 bits so that doubling
    // cannot wrap.
    for (uint32_t size = preferred_block_; size > kVolumeHeaderSize; size /= 2) trials.push_back(size);
    for (uint64_t size = static_cast<uint64_t>(preferred_block_) * 2; size <= buffer_.size(); size *= 2)
      trials.push_back(static_cast<uint32_t>(size));
    for (uint32_t size : trials) {
      if (size == block_size_) continue;
      ClearError();
      TapeDriveDelegate::SetBlockSize(size);
      if (!HasError()) {
        chosen = size;
        break;
      }
    }
    if (HasError()) return;
  }
  if (chosen <= kVolumeHeaderSize) {
    // A first block of the header alone never gets a volume under way.
    ReplaceError(Common::MakeErrorW(LOCATION_HERE, file_error::kNotSupported,
                                    u"The tape drive's block size of " + Common::Utf8StringToWide(std::to_string(chosen)) +
                                        u" bytes is too small: a block must hold the 32-byte volume header and data."));
    End();
    return;
  }
  TapeDriveDelegate::SetPartition(0);
  // The check read from the tape, so it has to return to the start before the first block is
  // written.
  TapeDriveDelegate::Rewind();
  // A nonzero block_size_ is the mark of a mounted tape for FlushCache and Flush. It is set last,
  // so a mount that fails at an earlier step is tried again.
  if (!HasError()) block_size_ = chosen;
}

// Decides whether the tape in the drive may be overwritten, looping until it may, the caller
// cancels or an error stops it. The first block serves as the tape's identity: finding the
// remembered block again after a question counts as consent.
void TapeArchiveWriter::CheckInsertedTape() {
  std::vector<uint8_t> remembered;
  for (;;) {
    TapeDriveDelegate::Open();
    SetupBlockLimits();
    if (HasError()) return;

    std::vector<uint8_t> block(std::max<uint32_t>(maximum_block_, 1));
    bool mark = false;
    uint32_t got = TapeDriveDelegate::DetectBlockSize(block.data(), maximum_block_, mark);
    if (HasError()) {
      // These three codes are what a tape without a readable first block gives; other errors stay
      // pending and stop the mount.
      int32_t code = PeekError().Code();
      if (code == file_error::kRead || code == file_error::kEndOfFile || code == file_error::kSeek) {
        // Unreadable or empty: this tape will be written.
        ClearError();
        NoticeOverwrite(0, 0, 0);
        return;
      }
      return;
    }
    block.resize(got);

    VolumeHeader found;
    bool valid = false;
    // Drives report block sizes that are not powers of two: any block that
    // holds a header is looked at.
    if (got >= kVolumeHeaderSize) {
      std::unique_ptr<Common::MemoryFile> file(Common::NewMemoryFile());
      if (file) {
        file->Write(block.data(), block.size());
        file->Seek(0);
        valid = !file->HasError() && !ReadVolumeHeader(*file, found).Failed() && !CheckVolumeHeader(found).Failed();
      }
    }
    if (!remembered.empty() && remembered == block) {
      // The caller left the same tape in the drive: it is overwritten.
      if (valid)
        NoticeOverwrite(found.archive_id, found.tag, found.volume_number);
      else
        NoticeOverwrite(0, 0, 0);
      return;
    }

    // Volume numbers start at 1 and table_ at 0, so volume 3 is compared with table_[2]. The tag
    // must match as well as the archive id.
    if (valid && found.archive_id == header_.archive_id && found.volume_number >= 1 &&
        found.volume_number < header_.volume_number && found.volume_number - 1 < table_.size() &&
        table_[found.volume_number - 1].tag == found.tag && !skip_check_) {
      // An earlier volume of this very archive: never overwritten.
      StoreError(file_error::Make(LOCATION_HERE, file_error::kDiskFull));
      return;
    }
    StoreError(file_error::Make(LOCATION_HERE, valid ? file_error::kAlreadyExists : file_error::kCorrupted));

    // Without a request object there is nobody to ask, so the tape is accepted as it is.
    if (!GetVolumeRequest()) {
      ClearError();
      return;
    }
    // The drive is released while the caller may change tapes; the next round opens it again.
    TapeDriveDelegate::Close();
    Common::Error answered;
    uint32_t answer = Ask(VolumeRequest::kVolumeNeeded, PeekError(), true, header_.volume_number, &answered);
    ReplaceError(answered);
    if (answer == VolumeRequest::kCancel) {
      if (!HasError()) StoreError(file_error::Make(LOCATION_HERE, file_error::kCanceled));
      End();
      return;
    }
    ClearError();
    // After kGoOn the block is not remembered, so the next round judges the tape afresh.
    if (answer != VolumeRequest::kGoOn) remembered = block;
  }
}

// Ends writing for good: nothing here resets ended_. The error is saved because the caller may
// clear it, and StayEnded reports it again on later calls.
void TapeArchiveWriter::End() {
  ended_ = true;
  if (HasError()) end_error_ = PeekError();
}

bool TapeArchiveWriter::StayEnded() {
  if (!ended_) return false;
  if (!HasError())
    StoreError(end_error_.Failed() ? end_error_ : file_error::Make(LOCATION_HERE, file_error::kCanceled));
  return true;
}

// ---- Block writing ------------------------------------------------------------

uint64_t TapeArchiveWriter::WriteBlocks(const uint8_t* data, uint64_t length) {
  // Counts what reached the tape even when an error is left pending; FlushCache needs it to know
  // how much to drop from the buffer.
  uint64_t written = 0;
  while (written < length) {
    uint64_t piece = std::min<uint64_t>(
        length - written, 0x7FFFFFFFu / std::max<uint32_t>(block_size_, 1) * std::max<uint32_t>(block_size_, 1));
    uint32_t put = TapeDriveDelegate::Write(data + written, static_cast<uint32_t>(piece));
    written += put;
    if (!HasError()) {
      // No progress and no error: leaving here keeps the loop from spinning, and FlushCache turns
      // a zero total into a write error.
      if (put == 0) break;
      continue;
    }
    if (!IsDeviceFault(PeekError()) || !GetVolumeRequest()) break;
    Common::Error answered;
    uint32_t answer = Ask(VolumeRequest::kAfterReset, PeekError(), true, header_.volume_number, &answered);
    if (answer != VolumeRequest::kGoOn) {
      // Only a cancel names its own reason; otherwise the fault stands.
      if (answer == VolumeRequest::kCancel)
        ReplaceError(answered.Failed() ? answered : file_error::Make(LOCATION_HERE, file_error::kCanceled));
      break;
    }
    ClearError();
    // Find where the unwritten part belongs and go on from there.
    uint64_t target = (volume_data_ + (volume_data_ ? kVolumeHeaderSize : 0) + written) / block_size_;
    // volume_data_ leaves out the volume header, so the target adds 32 bytes back. With 65536-byte
    // blocks, 131040 data bytes on tape and 65536 written in this call, it is 196608 / 65536 =
    // block 3. In the first block volume_data_ is 0 and written already includes the header.
    uint32_t position = TapeDriveDelegate::GetPosition();
    if (HasError()) break;
    if (position != target) TapeDriveDelegate::SetPosition(static_cast<uint32_t>(target));
    if (HasError()) break;
  }
  return written;
}

// Enters the volume in the table and prepares the header of the next one. Zeroing volume_data_ and
// block_size_ makes the next FlushCache mount a tape, and the raised volume number tells Flush
// that the tape filled under its footer.
void TapeArchiveWriter::FinishVolume() {
  table_.push_back(VolumeEntry{header_.tag, volume_data_});
  volume_data_ = 0;
  block_size_ = 0;
  if (GetVolumeRequest()) {
    Common::Error answered;
    uint32_t answer = Ask(VolumeRequest::kVolumeClosed, Common::Error(), false, header_.volume_number, &answered);
    if (answer == VolumeRequest::kCancel) {
      ReplaceError(answered);
      if (!HasError()) StoreError(file_error::Make(LOCATION_HERE, file_error::kCanceled));
      End();
    }
  }
  uint64_t archive_id = header_.archive_id;
  uint32_t number = header_.volume_number + 1;
  BuildVolumeHeader(header_, archive_id, number, 0);
  SealVolumeHeader(header_);
}

// Moves buffered data to tape in whole blocks. While volume_data_ is 0 the volume still needs its
// mount and its first block; later calls write straight from the buffer. handed is the error of
// the previous attempt, taken off the object by the caller so that it does not block this one.
void TapeArchiveWriter::FlushCache(Common::Error handed) {
  uint64_t written = 0;
  if (volume_data_ == 0) {
    if (handed.Failed()) {
      // The mount's request reports why the last attempt failed.
      ReplaceError(handed);
      block_size_ = 0;
    }
    if (block_size_ == 0) MountTape();
    if (HasError() || ended_ || block_size_ == 0) return;
    // The first block shares its space with the header: of 65536 bytes, 65504 are data. Less than
    // that stays in the buffer. MountTape rejects blocks of 32 bytes or fewer, so the subtraction
    // cannot wrap.
    if (buffered_ < block_size_ - kVolumeHeaderSize) return;
    std::vector<uint8_t> first(block_size_);
    auto header_bytes = header_.Bytes();
    std::memcpy(first.data(), header_bytes.data(), kVolumeHeaderSize);
    std::memcpy(first.data() + kVolumeHeaderSize, buffer_.data(), block_size_ - kVolumeHeaderSize);
    uint64_t put = WriteBlocks(first.data(), block_size_);
    bool tape_full = HasError() && PeekError().Code() == file_error::kDiskFull;
    if (HasError() && !tape_full) {
      // Nothing of a failed first block counts: the next attempt mounts again.
      block_size_ = 0;
      return;
    }
    if (put <= kVolumeHeaderSize) {
      // Nothing of the data counts and the block went out short: mount again.
      if (!HasError()) StoreError(file_error::Make(LOCATION_HERE, file_error::kWrite));
      block_size_ = 0;
      return;
    } else {
      written = put - kVolumeHeaderSize;
      if (!HasError() && GetVolumeRequest()) {
        Common::Error answered;
        uint32_t answer = Ask(VolumeRequest::kAfterReset, Common::Error(), true, kAnyVolume, &answered);
        // A cancel leaves an error while written is above 0, so the last branch of this method
        // ends the writer.
        if (answer == VolumeRequest::kCancel)
          StoreError(answered.Failed() ? answered : file_error::Make(LOCATION_HERE, file_error::kCanceled));
      }
    }
  } else {
    if (buffered_ < block_size_) return;
    // A footer was written before: go back to the position saved behind it and tell the caller,
    // once, before more data follows.
    if (resume_position_ != 0) {
      TapeDriveDelegate::SetPosition(resume_position_);
      if (HasError()) {
        End();
        return;
      }
      resume_position_ = 0;
      Ask(VolumeRequest::kResumeAfterFooter, Common::Error(), false, header_.volume_number, nullptr);
    }
    // A partial block stays behind: 200000 buffered bytes with 65536-byte blocks write 196608 and
    // leave 3392.
    written = WriteBlocks(buffer_.data(), buffered_ / block_size_ * block_size_);
  }

  if (!HasError() && written == 0) StoreError(file_error::Make(LOCATION_HERE, file_error::kWrite));
  bool full = HasError() && PeekError().Code() == file_error::kDiskFull;
  if (!HasError() || full) {
    // A full tape counts as progress too: what it took is booked and removed from the buffer, and
    // the rest moves to the front for the next volume.
    volume_data_ += written;
    std::memmove(buffer_.data(), buffer_.data() + written, buffered_ - written);
    buffered_ -= static_cast<uint32_t>(written);
    if (full) {
      ClearError();
      FinishVolume();
    }
  } else if (volume_data_ > 0 || written > 0) {
    // The tape already holds data of this volume: writing cannot go on.
    End();
  }
}

// ---- The archive file -----------------------------------------------------------

void TapeArchiveWriter::Write(const void* data, uint64_t length, uint64_t& count) {
  count = 0;
  if (HasError() || StayEnded()) return;
  if (buffer_.empty()) {
    StoreError(file_error::Make(LOCATION_HERE, file_error::kCorrupted));
    return;
  }
  // A footer closes the archive to writing until the kWritePaddingRequestCode request collects its
  // size and sets footer_bytes_ to 0.
  if (footer_bytes_ != 0) {
    StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
    return;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // A full buffer is flushed until a block goes out or writing ends: a failed
  // first block keeps it full, and the next mount asks for another tape.
  Common::Error carried;
  for (;;) {
    uint64_t take = std::min<uint64_t>(buffer_.size() - buffered_, length - count);
    std::memcpy(buffer_.data() + buffered_, bytes + count, take);
    buffered_ += static_cast<uint32_t>(take);
    // count covers bytes accepted into the buffer, which may not be on tape yet; Flush brings them
    // there.
    count += take;
    if (buffered_ < buffer_.size()) break;
    FlushCache(carried);
    if (ended_) return;
    // The error is taken off the object so that the next pass can run, and handed to FlushCache as
    // the reason for another mount.
    carried = TakeError();
  }
  if (carried.Failed()) StoreError(carried);
}

// Queues footer bytes behind the data, flushing each time the buffer fills. False tells Flush that
// this footer did not go out and must be planned again.
bool TapeArchiveWriter::AppendForFooter(const uint8_t* bytes, size_t length, const Common::Error& carried) {
  size_t done = 0;
  while (done < length) {
    size_t take = std::min<size_t>(buffer_.size() - buffered_, length - done);
    std::memcpy(buffer_.data() + buffered_, bytes + done, take);
    buffered_ += static_cast<uint32_t>(take);
    done += take;
    if (buffered_ == buffer_.size()) {
      FlushCache(carried);
      if (PassFailedAfterWrite() || ended_) return false;
    }
  }
  return true;
}

// Writes the remaining data and a footer, repeating until both end on one tape. A pass that fails
// or fills the tape trims the buffer back to pure data, because the next footer has other rows and
// padding.
void TapeArchiveWriter::Flush() {
  if (HasError() || StayEnded() || buffer_.empty()) return;
  uint64_t data = 0;
  for (;;) {
    if (block_size_ == 0) {
      MountTape();
      if (ended_) return;
      // No tape yet: the next mount reports why and asks again.
      if (block_size_ == 0) continue;
    }
    Common::Error carried = TakeError();
    uint32_t volumes_before = header_.volume_number;
    uint32_t n = header_.volume_number;
    data = buffered_ + volume_data_;
    // Header, data, one row per volume and a closing header must fill whole blocks. With 12-byte
    // rows, one volume, 100000 data bytes and 65536-byte blocks, the total is 100076 and the
    // padding 30996, making 131072.
    uint64_t total = kVolumeHeaderSize + data + uint64_t{kVolumeEntrySize} * n + kVolumeHeaderSize;
    uint64_t padding = (block_size_ - total % block_size_) % block_size_;

    std::vector<uint8_t> footer(padding, 0);
    auto put_row = [&footer](const VolumeEntry& row) {
      for (int i = 0; i < 4; ++i) footer.push_back(static_cast<uint8_t>(row.tag >> (8 * i)));
      for (int i = 0; i < 8; ++i) footer.push_back(static_cast<uint8_t>(row.size >> (8 * i)));
    };
    // Rows for the finished volumes come from table_. The current volume is not in it until
    // FinishVolume, so its row is added from data.
    for (size_t i = 0; i + 1 < n && i < table_.size(); ++i) put_row(table_[i]);
    put_row(VolumeEntry{header_.tag, data});
    auto header_bytes = header_.Bytes();
    // The header goes last with its bytes reversed; since the padding came first, it ends exactly
    // at a block boundary.
    footer.insert(footer.end(), header_bytes.rbegin(), header_bytes.rend());

    bool ok = AppendForFooter(footer.data(), footer.size(), carried);
    while (ok && buffered_ > 0) {
      uint32_t before = buffered_;
      FlushCache(carried);
      if (PassFailedAfterWrite() || ended_)
        ok = false;
      else if (buffered_ == before)
        ok = false;  // nothing moved: never spin
    }
    if (ended_) return;
    if (ok && !HasError()) break;

    if (header_.volume_number != volumes_before && data == 0) {
      // An empty tape could not take the footer alone; the next footer only
      // grows by a row, so no tape of this length ever will.
      StoreError(file_error::Make(LOCATION_HERE, file_error::kDiskFull));
      End();
      return;
    }
    if (header_.volume_number != volumes_before && !table_.empty()) {
      // The tape filled inside the footer: only data goes on the next tape.
      VolumeEntry& last = table_.back();
      uint64_t remaining;
      // FinishVolume booked footer bytes as data. If 65504 bytes went out and data was 65500, the
      // entry is cut to 65500 and nothing remains; with data at 100000, 34496 bytes go on the next
      // tape.
      if (last.size > data) {
        last.size = data;
        remaining = 0;
      } else {
        remaining = data - last.size;
      }
      buffered_ = static_cast<uint32_t>(std::min<uint64_t>(remaining, buffered_));
    } else if (volume_data_ <= data) {
      // The first block failed: the next pass starts from the data alone,
      // not from the footer this pass put behind it.
      buffered_ = static_cast<uint32_t>(std::min<uint64_t>(data - volume_data_, buffered_));
    }
    // Without a request object no other tape can be had, so another pass would be pointless.
    if (HasError() && !GetVolumeRequest()) {
      End();
      return;
    }
  }

  TapeDriveDelegate::WriteFileMarks(1);
  if (HasError() && PeekError().Code() == file_error::kDiskFull) {
    volume_data_ = data;
    footer_bytes_ = 0;
    ClearError();
    FinishVolume();
    return;
  }
  // The file mark takes one block position, so it is counted as a block to keep the target in
  // WriteBlocks right. In the example above, volume_data_ becomes 131040 + 65536 = 196576 and
  // footer_bytes_ 96576.
  volume_data_ += block_size_;
  footer_bytes_ = volume_data_ - data;
  resume_position_ = TapeDriveDelegate::GetPosition();
}

void TapeArchiveWriter::Read(void*, uint64_t, uint64_t& count) {
  count = 0;
  StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
}
void TapeArchiveWriter::Truncate(uint64_t) { StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported)); }
// Position 0 is accepted but moves nothing: the tape is not rewound.
uint64_t TapeArchiveWriter::Seek(uint64_t position) {
  if (position != 0) StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
  return 0;
}
uint64_t TapeArchiveWriter::SeekRel(int64_t delta) {
  if (delta != 0) StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
  return 0;
}
uint64_t TapeArchiveWriter::SeekEnd(int64_t delta) {
  if (delta != 0) StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
  return 0;
}

void TapeArchiveWriter::IOCTL(ioctl_request& request) {
  switch (request.code) {
    case kWritePaddingRequestCode: {
      if (HasError()) return;
      auto& padding = static_cast<WritePaddingRequest&>(request);
      // The size is handed out once; zeroing it lets Write accept data again.
      padding.padding = footer_bytes_;
      padding.one = 1;
      padding.zero = 0;
      footer_bytes_ = 0;
      return;
    }
    case kGetMediaHeaderCode: {
      auto& get = static_cast<MediaHeaderRequest&>(request);
      uint32_t length = std::min<uint32_t>(get.length, kVolumeHeaderSize);
      auto bytes = header_.Bytes();
      if (get.buffer) std::memcpy(get.buffer, bytes.data(), length);
      get.used = length;
      return;
    }
    case kSkipMediaHeaderCheckCode:
      skip_check_ = true;
      return;
    case kGetMediaIoCode: {
      auto& io = static_cast<MediaIoRequest&>(request);
      if (io.out) {
        io.out[0] = resume_position_;
        io.out[1] = block_size_;
      }
      return;
    }
    case kSplitCode:
      // Takes effect at the next mount, which then asks for no change of tape.
      first_here_ = static_cast<SplitRequest&>(request).same_medium != 0;
      return;
    default:
      TapeDriveDelegate::IOCTL(request);
  }
}

std::unique_ptr<rio_file> CreateTapeArchiveWriter(const DeviceRecord& record, std::unique_ptr<file_object> companion,
                                                  bool first_volume_here, Common::Error& error) {
  std::shared_ptr<TapeDrive> drive = CreateOSTapeDrive(record, true);
  auto writer = std::make_unique<TapeArchiveWriter>(std::move(drive), std::move(companion), first_volume_here);
  // The constructor already opened the drive and read its limits, so a failure shows here. error
  // is left untouched on success.
  if (writer->HasError()) {
    error = writer->TakeError();
    return nullptr;
  }
  return writer;
}

}  // namespace backupmedia
