// The multi-volume archive writer. Divisions: set-up and release; writing;
// volumes (create, flush the cache into one, close); requests to the caller;
// finishing; seeks and requests.
#include "core/backup/archive_writer.h"

#include <algorithm>
#include <array>
#include <new>
#include <utility>
#include <vector>

#include "core/common/random.h"

namespace backupmedia {
namespace {

Common::Error FileError(Common::ErrorLocation location, int32_t code) { return file_error::Make(location, code); }

// Both need an alignment of 1 or more, which is why block sizes pass through max(1, ...) first. It
// need not be a power of two: Down(1000, 300) is 900 and Up(1000, 300) is 1200.
uint64_t Down(uint64_t value, uint64_t alignment) { return value - value % alignment; }
uint64_t Up(uint64_t value, uint64_t alignment) { return Down(value + alignment - 1, alignment); }

void PutLe(uint8_t* out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up and release

MultiFileArchiveWriter::MultiFileArchiveWriter(std::unique_ptr<ExtendedFileSpace> space, const char16_t* name,
                                               std::unique_ptr<file_object> companion, uint8_t same_medium,
                                               int64_t cache_size)
    : space_(std::move(space)),
      companion_(std::move(companion)),
      cache_size_(std::max<int64_t>(cache_size, 1)),
      cache_target_(std::max<int64_t>(cache_size, 1)),
      same_medium_(same_medium != 0) {
  SetName(name);
  while (archive_id_ == 0) Common::GenerateRandomBytes(&archive_id_, sizeof archive_id_, false);
  if (!space_) {
    SetError(FileError(LOCATION_HERE, file_error::kInvalidUsage));
    return;
  }
  block_size_ = std::max<uint32_t>(1, space_->BlockSize());
  cache_.Init(static_cast<uint32_t>(std::min<int64_t>(cache_size_, 0x7fffffff)) + 4127);
  if (!GetName(0)) SetError(FileError(LOCATION_HERE, file_error::kNoMemory));
}

// Removes what an unfinished archive has left behind. The volume under way is handled first, since
// created_names_ holds closed volumes only; Flush empties that set once the archive is complete,
// so the loop then removes nothing.
MultiFileArchiveWriter::~MultiFileArchiveWriter() {
  if (!space_) return;
  // An archive not finished by Flush leaves nothing behind.
  if (volume_) {
    const std::u16string name = Name(name_number_);
    space_->CloseFile(std::move(volume_));
    space_->Remove(name.c_str());
    (void)space_->TakeError();
  }
  for (const std::u16string& full : created_names_) {
    // Names are kept with their folders because a volume request may have moved the space to
    // another folder between two volumes.
    const char16_t* path = full.c_str();
    space_->OpenDirOfFile(path);
    if (space_->TakeError().Failed()) break;
    space_->Remove(path);
    // A volume already gone does not keep the others.
    const Common::Error error = space_->TakeError();
    if (error.Failed() && error.Code() != file_error::kNotFound) break;
  }
  if (medium_open_) {
    space_->Dismount();
    (void)space_->TakeError();
  }
  if (eject_at_end_) {
    space_->Eject();
    (void)space_->TakeError();
  }
}

std::u16string MultiFileArchiveWriter::Name(int64_t n) {
  const char16_t* name = GetName(n);
  return name ? std::u16string(name) : std::u16string();
}

void MultiFileArchiveWriter::TakeSpaceError() {
  Common::Error error = space_->TakeError();
  if (error.Failed()) SetError(std::move(error));
}

// ---------------------------------------------------------------------------
// Writing

uint64_t MultiFileArchiveWriter::CacheRoom() const {
  // Zero tells the callers to flush. While CreateVolume holds a volume back, cache_target_ is
  // above cache_size_ and the room is handed out in pieces: with a size of 256, a target of 1000
  // and 300 bytes held, the result is 256, not 700.
  const auto held = static_cast<int64_t>(cache_.Length());
  if (cache_target_ <= held) return 0;
  return static_cast<uint64_t>(std::min(cache_size_, cache_target_ - held));
}

bool MultiFileArchiveWriter::AppendToCache(const uint8_t* bytes, uint64_t n) {
  const bool ok = bytes ? cache_.Append(bytes, n) : cache_.AppendZeros(n);
  if (ok) return true;
  Common::Error error = FileError(LOCATION_HERE, file_error::kNoMemory);
  if (cache_.SpillError().Failed()) error.SetReason(cache_.SpillError());
  SetError(error);
  return false;
}

void MultiFileArchiveWriter::Read(void*, uint64_t, uint64_t& count) {
  count = 0;
  if (HasError()) return;
  StoreError(FileError(LOCATION_HERE, file_error::kNotSupported));
}

// Bytes go through the cache or, in large writes, straight to the open volume; count includes
// bytes that are only in the cache so far. An error that FlushCache lets pass does not end the
// write at once: it travels in carried to the next volume request.
void MultiFileArchiveWriter::Write(const void* buffer, uint64_t length, uint64_t& count) {
  count = 0;
  if (HasError()) return;
  // Flush sets a finite limit while it finishes the archive and lifts it on success, so bytes are
  // refused after a finish that stopped midway.
  if (volume_limit_ != kUnlimitedSize) {
    StoreError(FileError(LOCATION_HERE, file_error::kNotSupported));
    return;
  }
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  Common::Error carried;
  bool direct = true;
  while (length > 0) {
    if (direct && cache_.Length() > 0 && volume_ && volume_bytes_ > 0 && length >= static_cast<uint64_t>(cache_size_) &&
        cache_target_ == cache_size_ && !ContinueAfterWriteError()) {
      // A large write first empties the cache into the volume under way.
      if (!FlushCache(false, carried)) return;
      carried = TakeError();
      if (cache_.Length() > 0) direct = false;  // a part block waits in the cache
      continue;
    }
    // With 4096-byte blocks, a cache size of 8192 and 10000 bytes left, 8192 go out here; the
    // other 1808 are too few for this branch and go into the cache.
    if (direct && DirectWriteAllowed(bytes, length)) {
      // A volume under way takes whole blocks of a large write straight from
      // the caller's buffer: the cache is empty, so the order holds.
      const uint64_t n = Down(length, block_size_);
      uint64_t done = 0;
      volume_->Write(bytes, n, done);
      Common::Error error = volume_->TakeError();
      done = std::min(done, n);
      volume_bytes_ += done;
      if (done > 0) ++write_count_;
      // These bytes bypass the cache, but its end is the position that Seek and SeekRel work from,
      // so it has to move along.
      cache_.Skip(CountHook(done));
      bytes += done;
      length -= done;
      count += done;
      if (error.Failed()) {
        SetError(error);
        return;
      }
      // A short write: the volume is full; the cache closes it.
      if (done < n) direct = false;
      continue;
    }
    const uint64_t room = CacheRoom();
    if (room > 0) {
      const uint64_t piece = std::min(length, room);
      if (!AppendToCache(bytes, piece)) return;
      bytes += piece;
      length -= piece;
      count += piece;
      continue;
    }
    if (!FlushCache(false, carried)) return;
    // Shown again in the next volume request; ends the write when nobody
    // clears it there.
    carried = TakeError();
  }
}

// A volume with no bytes yet still needs its header, which FlushCache writes; bytes in the cache
// must go out before newer ones; and a raised cache_target_ means that a volume is waiting for the
// cache to fill.
bool MultiFileArchiveWriter::DirectWriteAllowed(const uint8_t* bytes, uint64_t length) {
  if (!volume_ || volume_bytes_ == 0 || cache_.Length() != 0 || cache_target_ != cache_size_) return false;
  if (length < static_cast<uint64_t>(cache_size_) || ContinueAfterWriteError()) return false;
  const uint32_t alignment = std::max<uint32_t>(1, space_->WriteAlignment());
  return reinterpret_cast<uintptr_t>(bytes) % alignment == 0;
}

// Puts padding, footer bytes and holes through the cache; null bytes give zeros. Unlike Write it
// does not carry an error on to another volume: a failure ends it.
bool MultiFileArchiveWriter::WriteExtra(const uint8_t* bytes, uint64_t n) {
  while (n > 0) {
    const uint64_t room = CacheRoom();
    if (room == 0) {
      if (!FlushCache(false, Common::Error()) || HasError()) return false;
      if (CacheRoom() == 0) return false;
      continue;
    }
    const uint64_t piece = std::min(n, room);
    if (!AppendToCache(bytes, piece)) return false;
    if (bytes) bytes += piece;
    n -= piece;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Volumes

bool MultiFileArchiveWriter::FlushCache(bool final, Common::Error carried) {
  // False ends the caller's work. True with an error set lets Write show that error in the next
  // volume request and try again. True without a volume or an error means that CreateVolume waits
  // for more data or that the block size changed.
  if (!volume_) {
    const bool ok = CreateVolume(final, carried);
    if (!ok || HasError()) return ok;
    if (!volume_) return true;
  }
  const bool was_empty = volume_bytes_ == 0;
  const uint64_t h = was_empty ? kVolumeHeaderSize : 0;
  // Only whole blocks go out, header included. With 4096-byte blocks, 5000 cached bytes and a new
  // volume, 5032 is cut to 4096: the header and 4064 data bytes are written and 936 bytes stay in
  // the cache.
  uint64_t d = Down(cache_.Length() + h, block_size_);
  if (d < h) d = 0;  // the header goes in whole
  const uint32_t alignment = std::max<uint32_t>(1, space_->WriteAlignment());
  const auto chunk_limit = static_cast<uint64_t>(cache_size_);

  uint64_t written = 0;  // into the volume, header included
  bool full = false;
  while (d > 0) {
    const uint64_t room = written == 0 ? h : 0;
    uint64_t chunk = std::max(std::min(d, chunk_limit), room);
    uint64_t data = chunk - room;
    const uint8_t* out = nullptr;
    std::array<uint8_t, kVolumeHeaderSize> header_bytes{};
    if (room) header_bytes = header_->Bytes();
    if (data == 0) {
      out = header_bytes.data();
    } else {
      uint64_t available = 0;
      const uint64_t done_data = written > h ? written - h : 0;
      uint8_t* view =
          cache_.GetView(cache_.Start() + done_data, static_cast<uint32_t>(room), alignment, data, available);
      // The cache may offer less than asked for. With 512-byte blocks, the 32-byte header and 1000
      // bytes available, 1032 is cut to 1024, so 992 data bytes go out.
      if (view && available < data) {
        // Whole blocks only.
        const uint64_t whole = Down(room + available, block_size_);
        data = whole > room ? whole - room : 0;
        chunk = room + data;
        if (data == 0) view = nullptr;
      }
      if (!view) {
        Common::Error error = FileError(LOCATION_HERE, file_error::kNoMemory);
        if (cache_.SpillError().Failed()) error.SetReason(cache_.SpillError());
        SetError(error);
        break;
      }
      // GetView was asked for room spare bytes in front of the view; the header goes there, so it
      // leaves in one write with the data.
      if (room) std::copy(header_bytes.begin(), header_bytes.end(), view - room);
      out = view - room;
    }
    uint64_t count = 0;
    volume_->Write(out, chunk, count);
    Common::Error error = volume_->TakeError();
    if (error.Failed()) SetError(error);
    written += std::min(count, chunk);
    if (count == chunk && !HasError()) {
      d -= chunk;
      continue;
    }
    if (!HasError()) {
      // A short write: the volume is full.
      full = true;
      // A new volume that cannot take even min_first_write_ bytes counts as a full disk, not as a
      // full volume, so it is removed below instead of being closed with next to nothing in it.
      if (was_empty && written < min_first_write_) SetError(FileError(LOCATION_HERE, file_error::kDiskFull));
    }
    break;
  }
  const bool closing = full || final;
  if (full && footer_data_end_ != 0 && volume_bytes_ + written > footer_data_end_ && !HasError()) {
    // The footer moves on to the next volume: this one keeps exactly its
    // data, so that every volume but the last matches its table row.
    space_->TruncateFile(volume_.get(), footer_data_end_);
    // Say the data of a new volume ends at 1032 and 2048 bytes went in: after the cut written is
    // 1032, and the footer bytes stay in the cache. A medium that cannot truncate keeps them, and
    // written stays 2048.
    Common::Error error = space_->TakeError();
    if (error.Failed() && error.Code() != file_error::kNotSupported) SetError(error);
    if (!error.Failed()) written = footer_data_end_ - volume_bytes_;
  }

  if (final && !HasError() && name_number_ == 1 && space_->RenameWhileOpen(true)) RenameSingleVolume();
  if (closing && !HasError()) {
    volume_->Flush();
    Common::Error error = volume_->TakeError();
    if (error.Failed()) SetError(error);
  }
  // Nothing has been consumed from the cache and header_ is kept, so the next try writes the same
  // data under the same tag and number.
  if (HasError() && was_empty) {
    // A volume whose first write failed goes at once.
    const std::u16string name = Name(name_number_);
    space_->CloseFile(std::move(volume_));
    space_->Remove(name.c_str());
    (void)space_->TakeError();
    return true;
  }
  const uint64_t data = written - std::min(written, h);
  volume_bytes_ += written;
  if (written > 0) ++write_count_;
  // Only the data this volume took leaves the cache, without the header, which never was in it;
  // the rest waits for the next write or volume.
  cache_.Consume(CountHook(data));
  // The volume already held bytes when the write failed. ContinueAfterWriteError decides whether
  // it is closed as it stands and the archive goes on, or the work ends here.
  if (HasError() && !ContinueAfterWriteError()) return false;
  if (!HasError() && !closing) return true;

  if (!CloseVolume()) return false;
  if (final && !HasError() && name_number_ == 1 && !space_->KeepNumberedName()) {
    RenameSingleVolume();
    if (VolumeRequest* request = GetVolumeRequest()) {
      FillRequest(*request, VolumeRequest::kVolumeClosed);
      request->volume_size = volume_bytes_;
      request->Ask();
      if (request->answer == VolumeRequest::kCancel) {
        SetError(request->error.Failed() ? request->error : FileError(LOCATION_HERE, file_error::kCanceled));
        return false;
      }
    }
  }
  // The header has to last until here, because CloseVolume and FillRequest take the tag from it.
  // Dropping it gives the next volume a new tag and number.
  header_.reset();
  volume_bytes_ = 0;
  ++closed_volumes_;
  name_number_ = closed_volumes_ + 1;
  cache_target_ = cache_size_;

  if (!same_medium_ && (full || !final) && !quota_stop_) {
    // The medium is finished, also when the final pass filled it (the end
    // of the archive closes only the last medium).
    space_->CloseSession();
    TakeSpaceError();
    if (HasError()) return false;
  }
  return true;
}

bool MultiFileArchiveWriter::CreateVolume(bool final, const Common::Error& carried) {
  // A header left by an earlier try or made by Flush is used as it is: the footer that Flush has
  // put in the cache already holds its tag.
  if (!header_) {
    header_.reset(new (std::nothrow) VolumeHeader());
    if (!header_) {
      SetError(FileError(LOCATION_HERE, file_error::kNoMemory));
      return false;
    }
    BuildVolumeHeader(*header_, archive_id_, closed_volumes_ + 1, 0);
    SealVolumeHeader(*header_);
  }
  // The flag is cleared as soon as it is read, so a try that fails later counts as a change of
  // medium next time; the waiting branch below sets it again.
  const bool same = same_medium_;
  same_medium_ = false;
  // On a change of medium the error of the last volume is set again, so that the request below
  // shows it. With nobody to ask, it ends the write.
  if (!same) {
    space_->Eject();
    (void)space_->TakeError();
    medium_open_ = false;
    if (carried.Failed()) SetError(carried);
  }
  if (VolumeRequest* request = GetVolumeRequest()) {
    FillRequest(*request, VolumeRequest::kVolumeNeeded);
    request->change_medium = !same;
    request->Ask();
    switch (request->answer) {
      case VolumeRequest::kCancel:
        SetError(request->error.Failed() ? request->error : FileError(LOCATION_HERE, file_error::kCanceled));
        return false;
      case VolumeRequest::kFormatAndGoOn:
        ClearError();
        medium_open_ = true;
        space_->FormatDisk();
        TakeSpaceError();
        break;
      case VolumeRequest::kGoOnWithoutQuotaReserve:
        // Clears quota errors only; another error stays set and ends this try just below.
        DropQuotaReserve();
        break;
      default:
        ClearError();
        break;
    }
    if (HasError()) return true;
    bool block_changed = false;
    ApplyChosenPath(*request, block_changed);
    // No volume is made yet: the caller comes back and works out its sizes with the new block
    // size.
    if (HasError() || block_changed) return true;
  }
  if (HasError()) return false;
  PrepareSession();
  if (HasError()) return true;
  medium_open_ = true;
  space_->OpenSession();
  TakeSpaceError();
  if (HasError()) return true;

  const int64_t size = space_->MaxFileSize(Name(name_number_).c_str(), final);
  TakeSpaceError();
  if (HasError()) return true;
  int64_t t = min_first_write_;
  int64_t limit = volume_limit_;
  if (size != kUnlimitedSize) {
    t = std::min(size, volume_limit_);
    limit = t;
    if (t < static_cast<int64_t>(min_first_write_)) {
      SetError(FileError(LOCATION_HERE, file_error::kDiskFull));
      return true;
    }
    // This is the final pass and no volume has been closed: the file gets number 0 at once, which
    // spares the rename.
    if (final && closed_volumes_ == 0) name_number_ = 0;
    // One block more than fits: for a size of 1048576 and 4096-byte blocks the volume holds
    // 1048544 data bytes and wanted is 1052640. A shorter archive thus reaches the final pass with
    // no volume made.
    const int64_t wanted = t + static_cast<int64_t>(block_size_) - static_cast<int64_t>(kVolumeHeaderSize);
    if (!final && static_cast<int64_t>(cache_.Length()) < wanted) {
      // Not started until the cache holds a full volume's worth.
      cache_target_ = wanted;
      // Keeps the retry on this medium: without it the next call would eject and ask for a change.
      same_medium_ = true;
      return true;
    }
  }
  if (closed_volumes_ == 0) {
    // A stale file under the other naming of the first volume would mislead
    // a reader.
    const std::u16string other = Name(name_number_ == 0 ? 1 : 0);
    space_->Remove(other.c_str());
    Common::Error error = space_->TakeError();
    if (error.Failed() && error.Code() != file_error::kNotFound) {
      if (error.Code() == file_error::kDelete) {
        Common::Error create = FileError(LOCATION_HERE, file_error::kCreate);
        create.SetReason(error);
        error = create;
      }
      SetError(error);
      return true;
    }
  }
  volume_ = space_->Create(Name(name_number_).c_str(), t, limit);
  Common::Error error = space_->TakeError();
  if (!volume_) SetError(error.Failed() ? error : FileError(LOCATION_HERE, file_error::kCreate));
  return true;
}

void MultiFileArchiveWriter::DropQuotaReserve() {
  if (!PeekError().FindCode(file_error::kQuota).Failed()) return;
  FreeSpaceReserveRequest free_request;
  free_request.code = kFreeSpaceReserveCode;
  free_request.reserve = 0;
  space_->IOCTL(free_request);
  (void)space_->TakeError();
  ClearError();
}

bool MultiFileArchiveWriter::CloseVolume() {
  same_medium_ = space_->CloseFile(std::move(volume_));
  (void)space_->TakeError();
  // FlushCache leaves the volume's write error set for this call. A quota error found here later
  // keeps FlushCache from closing the session.
  quota_stop_ = PeekError().Code() == file_error::kQuota;
  const uint64_t data = volume_bytes_ - std::min<uint64_t>(volume_bytes_, kVolumeHeaderSize);
  try {
    table_.push_back(VolumeEntry{header_ ? header_->tag : 0, data});
    created_names_.insert(space_->GetPath() + Name(name_number_));
  } catch (const std::bad_alloc&) {
    SetError(FileError(LOCATION_HERE, file_error::kNoMemory));
    return false;
  }
  if (VolumeRequest* request = GetVolumeRequest()) {
    FillRequest(*request, VolumeRequest::kVolumeClosed);
    request->volume_size = volume_bytes_;
    request->Ask();
    switch (request->answer) {
      case VolumeRequest::kCancel:
        SetError(request->error.Failed() ? request->error : FileError(LOCATION_HERE, file_error::kCanceled));
        return false;
      case VolumeRequest::kGoOnWithoutQuotaReserve:
        DropQuotaReserve();
        break;
      case VolumeRequest::kGoOn:
        ClearError();
        break;
      default:
        break;
    }
    bool block_changed = false;
    ApplyChosenPath(*request, block_changed);
  }
  return true;
}

void MultiFileArchiveWriter::RenameSingleVolume() {
  const std::u16string from = Name(1);
  const std::u16string to = Name(0);
  space_->Rename(from.c_str(), to.c_str());
  Common::Error error = space_->TakeError();
  if (!error.Failed()) {
    name_number_ = 0;
    // A volume already closed is removed by its new name should the archive
    // stay unfinished.
    const std::u16string folder = space_->GetPath();
    if (created_names_.erase(folder + from) != 0) {
      try {
        created_names_.insert(folder + to);
      } catch (const std::bad_alloc&) {
        SetError(FileError(LOCATION_HERE, file_error::kNoMemory));
      }
    }
    return;
  }
  // Without the rename the volume simply keeps its numbered name, so these two codes do not count
  // as failures.
  if (error.Code() == file_error::kDiskFull || error.Code() == file_error::kNotSupported) return;
  SetError(error);
}

// ---------------------------------------------------------------------------
// Requests to the caller

void MultiFileArchiveWriter::FillRequest(VolumeRequest& request, uint32_t kind) {
  request.Reset();
  request.direction = VolumeRequest::kWriting;
  request.kind = kind;
  request.SetError(PeekError());
  // closed_volumes_ grows only after the requests about a closed volume, so there this is that
  // volume's own number; in a request for a new volume it is the number of the one to come.
  request.volume_number = closed_volumes_ + 1;
  request.tag = header_ ? header_->tag : 0;
  request.archive_id = archive_id_;
  request.current_name = Name(name_number_);
  // ApplyChosenPath builds this name again and compares, so name_number_ must not change in
  // between; an equal name means that the caller chose no other path.
  request.next_name = Name(static_cast<int64_t>(name_number_) + 1);
  request.write_count = static_cast<uint32_t>(write_count_);
}

void MultiFileArchiveWriter::ApplyChosenPath(VolumeRequest& request, bool& block_changed) {
  block_changed = false;
  if (request.next_name.empty()) return;
  const std::u16string path = request.next_name;
  // Credentials are set even when the path is the proposed one, and before the folder is opened,
  // which may need them.
  if (!request.user_name.empty() || !request.password.empty()) {
    CredentialsRecord record;
    record.code = kSetPasswordCode;
    record.user_name = request.user_name.empty() ? nullptr : request.user_name.c_str();
    record.password = request.password.empty() ? nullptr : request.password.c_str();
    record.path = path.c_str();
    space_->SetCredentials(record);
    (void)space_->TakeError();
  }
  if (path == Name(static_cast<int64_t>(name_number_) + 1)) return;
  if (volume_) {
    space_->CloseFile(std::move(volume_));
    (void)space_->TakeError();
  }
  const char16_t* name = path.c_str();
  space_->OpenDirOfFile(name);
  Common::Error error = space_->TakeError();
  if (error.Failed()) {
    SetError(error);
    return;
  }
  const uint32_t block = std::max<uint32_t>(1, space_->BlockSize());
  if (block != block_size_) {
    block_size_ = block;
    block_changed = true;
  }
  SetName(name);
  name_number_ = 0;
}

// ---------------------------------------------------------------------------
// Finishing

void MultiFileArchiveWriter::Flush() {
  if (HasError() || volume_limit_ != kUnlimitedSize) return;
  // Finished once: a second Flush with nothing new would add a volume
  // holding only another footer.
  if (finished_ && !volume_ && cache_.Length() == 0) return;
  // Each pass tries to fit the remaining data and the footer into one last volume. If that volume
  // fills up first, the count of closed volumes has grown and the footer is built again with one
  // more row.
  for (;;) {
    const uint64_t c = closed_volumes_;
    // The footer goes into the cache in one piece: make room for it first,
    // so that no volume is closed while it is being added.
    const uint64_t footer_most = (c + 1) * kVolumeEntrySize + kVolumeHeaderSize + block_size_;
    while (CacheRoom() < footer_most && cache_.Length() > 0) {
      const uint64_t before = cache_.Length();
      if (!FlushCache(false, Common::Error()) || HasError()) return;
      if (cache_.Length() >= before) break;
    }
    if (closed_volumes_ != c) continue;

    // With no volume closed or open, 1000 bytes cached and 512-byte blocks, length is 1032 with
    // the header, footer_end is 1032 + 12 + 32 = 1076 and limit is 1536. So 460 zeros go between
    // data and footer, and the footer ends exactly at the end of the file.
    const uint64_t length = cache_.Length() + volume_bytes_ + (volume_bytes_ == 0 ? kVolumeHeaderSize : 0);
    const uint64_t footer_end = length + (c + 1) * kVolumeEntrySize + kVolumeHeaderSize;
    uint64_t limit = Up(footer_end, block_size_);
    if (volume_) limit += space_->TailPadding(limit - volume_bytes_);
    // From here on Write and SeekRel refuse further bytes, and CreateVolume caps the file at this
    // size.
    volume_limit_ = static_cast<int64_t>(limit);
    // Never more than any volume starts with: a final volume that its footer
    // pushes past a volume limit starts there and its footer moves on.
    min_first_write_ = static_cast<uint32_t>(std::min<uint64_t>(limit, 4096));

    if (!header_) {
      header_.reset(new (std::nothrow) VolumeHeader());
      if (!header_) {
        SetError(FileError(LOCATION_HERE, file_error::kNoMemory));
        return;
      }
      BuildVolumeHeader(*header_, archive_id_, closed_volumes_ + 1, 0);
      SealVolumeHeader(*header_);
    }
    std::vector<uint8_t> footer;
    try {
      footer.resize((c + 1) * kVolumeEntrySize + kVolumeHeaderSize);
    } catch (const std::bad_alloc&) {
      SetError(FileError(LOCATION_HERE, file_error::kNoMemory));
      return;
    }
    uint8_t* p = footer.data();
    for (uint64_t i = 0; i < c; ++i, p += kVolumeEntrySize) {
      PutLe(p, table_[i].tag, 4);
      PutLe(p + 4, table_[i].size, 8);
    }
    PutLe(p, header_->tag, 4);
    PutLe(p + 4, length - kVolumeHeaderSize, 8);
    p += kVolumeEntrySize;
    const auto header_bytes = header_->Bytes();
    // Stored backwards, the header can be read from the end of the file: the last four bytes give
    // its kind, and its length lies just before them.
    std::reverse_copy(header_bytes.begin(), header_bytes.end(), p);

    // Tells FlushCache where the data ends, so that it can cut off footer bytes when the volume
    // fills up.
    footer_data_end_ = length;
    if (WriteExtra(nullptr, limit - footer_end) && WriteExtra(footer.data(), footer.size()))
      FlushCache(true, Common::Error());
    footer_data_end_ = 0;
    const bool done = !HasError() && cache_.Length() == 0;
    uint64_t data_left = length - kVolumeHeaderSize;
    if (!done && !HasError() && data_left == 0 && same_medium_) {
      // A volume of the footer alone ended at the volume size: the footer
      // fits no volume of that size, and each further one would add a row.
      SetError(FileError(LOCATION_HERE, file_error::kDiskFull));
      return;
    }
    // CloseVolume counted padding and footer as data. With 1000 data bytes left, a row of 1504
    // becomes 1000 and nothing remains; a row of 600 stays, and 400 bytes go on to the next
    // volume.
    if (closed_volumes_ != c && c < table_.size()) {
      // The row counts archive data only.
      VolumeEntry& row = table_[c];
      if (data_left < row.size) {
        row.size = data_left;
        data_left = 0;
      } else {
        data_left -= row.size;
      }
    }
    if (done || HasError()) break;
    // The footer left in the cache is built anew for the next volume.
    if (cache_.Length() > data_left) cache_.DropEnd(cache_.Length() - data_left);
  }
  if (HasError()) return;
  space_->CloseSession();
  TakeSpaceError();
  if (HasError()) return;
  // Emptied only after the session has closed without an error: from here on the destructor leaves
  // the volumes in place.
  created_names_.clear();
  min_first_write_ = 4096;
  volume_limit_ = kUnlimitedSize;
  finished_ = true;
}

// ---------------------------------------------------------------------------
// Seeks and requests

uint64_t MultiFileArchiveWriter::SeekRel(int64_t delta) {
  if (HasError() || delta == 0) return cache_.End();
  if (delta < 0 || volume_limit_ != kUnlimitedSize) {
    StoreError(FileError(LOCATION_HERE, file_error::kNotSupported));
    return cache_.End();
  }
  const auto n = static_cast<uint64_t>(delta);
  if (!FlushCache(false, Common::Error()) || HasError()) return cache_.End();
  if (!volume_ && (!CreateVolume(false, Common::Error()) || HasError())) return cache_.End();
  if (!volume_ || volume_bytes_ == 0 || cache_.Length() != 0) {
    // Bytes still wait for a whole block (or no volume can take a hole yet):
    // the range is written as zeros, in order.
    WriteExtra(nullptr, n);
    return cache_.End();
  }
  // volume_bytes_ includes the header, so it is the offset within the file. It and the end of the
  // cache then move by the same n to stay in step.
  space_->SeekFile(volume_.get(), volume_bytes_ + n);
  TakeSpaceError();
  if (HasError()) return cache_.End();
  cache_.Skip(n);
  volume_bytes_ += n;
  return cache_.End();
}

uint64_t MultiFileArchiveWriter::Seek(uint64_t position) {
  // The unsigned difference becomes a signed step: from an end of 300 to position 100 it is -200,
  // which SeekRel refuses.
  return SeekRel(static_cast<int64_t>(position - cache_.End()));
}

uint64_t MultiFileArchiveWriter::SeekEnd(int64_t delta) {
  if (delta != 0 && !HasError()) StoreError(FileError(LOCATION_HERE, file_error::kNotSupported));
  return 0;
}

void MultiFileArchiveWriter::Truncate(uint64_t size) {
  if (HasError()) return;
  // Bytes below the end may lie in volumes already closed, so the archive cannot be made shorter.
  if (size < cache_.End()) {
    StoreError(FileError(LOCATION_HERE, file_error::kNotSupported));
    return;
  }
  space_->TruncateFile(volume_.get(), volume_bytes_ + (size - cache_.End()));
  TakeSpaceError();
}

void MultiFileArchiveWriter::IOCTL(ioctl_request& request) {
  // Noted ahead of the error check, so that a failed archive still ejects its medium; the
  // destructor carries it out.
  if (request.code == kEjectCode) {
    eject_at_end_ = true;
    return;
  }
  if (HasError()) return;
  if (!space_) {
    file_object::IOCTL(request);
    return;
  }
  switch (request.code) {
    case kSplitCode:
      same_medium_ = static_cast<const SplitRequest&>(request).same_medium != 0;
      space_->IOCTL(request);
      break;
    case kGetSystemPathCode: {
      space_->IOCTL(request);
      Common::Error error = space_->TakeError();
      if (error.Code() == file_error::kNotSupported) error = cache_.IOCTL(request);
      if (error.Failed()) StoreError(error);
      return;
    }
    case kWritePaddingCode:
      if (!space_->SupportsPadding()) {
        StoreError(FileError(LOCATION_HERE, file_error::kNotSupported));
        return;
      }
      space_->IOCTL(request);
      break;
    default:
      space_->IOCTL(request);
      break;
  }
  Common::Error error = space_->TakeError();
  if (error.Failed()) StoreError(error);
}

}  // namespace backupmedia
