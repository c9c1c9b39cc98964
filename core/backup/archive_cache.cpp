// The archive cache. Divisions: set-up and the spill file; spill space and
// extents; appending; views; dropping bytes.
//
// Bookkeeping: the bytes held are the logical range [start, end). The window
// is one contiguous run of them in the buffer. Bytes below the spill mark are
// in the spill file; the window always holds [spill mark, end) when the mark
// is below the end, so every byte held is in the window or in the spill
// file. The spill file is written in whole blocks of the cache alignment.
#include "core/backup/archive_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/common/random.h"
#include "core/file/windows/file_errors.h"
#include "core/file/windows/win32_dir.h"
#include "core/file/windows/windows_dir.h"
#include "platform/win/errors.h"
#include "platform/win/files.h"

namespace backupmedia {
namespace {

// Free bytes kept in front of a fresh window, so that a volume header fits
// before the first bytes without moving them.
constexpr uint64_t kFront = 64;
constexpr size_t kBufferAlignment = 4096;

// Rounding by remainder also works for an alignment that is no power of two. With 512, Down(1000)
// is 512 and Up(1000) is 1024, while Up(1024) stays 1024.
uint64_t Down(uint64_t value, uint64_t alignment) { return value - value % alignment; }
uint64_t Up(uint64_t value, uint64_t alignment) { return Down(value + alignment - 1, alignment); }

// A full disk overrides the caller's code, whichever call met it.
Common::Error MakeSpillError(Common::ErrorLocation location, const char* function, int err, int32_t code) {
  platform::SetLastErrorFromErrno(err);
  return MakeFileError(location, function, err == ENOSPC ? file_error::kDiskFull : code);
}

const uint8_t kZeros[65536] = {};

}  // namespace

// ---------------------------------------------------------------------------
// Set-up and the spill file

ArchiveCache::ArchiveCache() = default;

ArchiveCache::~ArchiveCache() {
  std::free(buffer_);
  if (spill_fd_ >= 0) ::close(spill_fd_);
  // The name went at creation; only a name that could not be removed then is
  // removed now, so that no later file of that name is touched.
  if (spill_name_left_ && temp_folder_) {
    temp_folder_->Remove(spill_name_.c_str());
    (void)temp_folder_->TakeError();
  }
}

void ArchiveCache::Init(uint32_t size) {
  {
    std::unique_ptr<rio_dir> root(OpenLocalRootDir());
    // Having no temporary folder is no failure yet: the cache works in memory until bytes must be
    // spilled.
    if (root) temp_folder_.reset(root->OpenSpecialDir(entry_type::kTemporaryFolder));
  }
  if (temp_folder_) {
    (void)temp_folder_->TakeError();
    win32_nocache_request request{};
    request.code = IoctlCode("NCDR");
    temp_folder_->IOCTL(request);
    if (!temp_folder_->TakeError().Failed() && request.dir) {
      const uint32_t sector = request.dir->GetSectorSize();
      if (sector != 0) alignment_ = sector;
    }
  }
  // With an alignment of 512 and a size of 1048576 this is 1050109, which usable_size_ rounds down
  // to 1049600, two blocks more than asked.
  buffer_size_ = size + 3 * alignment_ - 3;
  void* memory = nullptr;
  // posix_memalign accepts only powers of two, so any other alignment falls back to 4096.
  const size_t buffer_alignment =
      std::max<size_t>(kBufferAlignment, (alignment_ & (alignment_ - 1)) == 0 ? alignment_ : 1);
  if (posix_memalign(&memory, buffer_alignment, buffer_size_) != 0) memory = nullptr;
  buffer_ = static_cast<uint8_t*>(memory);
  if (!buffer_) {
    buffer_size_ = 0;
    return;
  }
  usable_ = buffer_;
  usable_size_ = Down(buffer_size_, alignment_);
  ResetWindow(End());
}

bool ArchiveCache::OpenSpillFile() {
  if (spill_fd_ >= 0) return true;
  // There is one attempt only: after a failed creation later calls answer false at once, and the
  // first failure stays in spill_error_.
  if (!temp_folder_ || spill_name_made_) return false;
  spill_name_made_ = true;
  spill_name_ = Common::RandomFileName(u"cache-");

  const char16_t* folder = temp_folder_->GetPath();
  // Nothing is put between folder and name, so the folder's path must end in its own separator.
  const std::u16string full = std::u16string(folder ? folder : u"") + spill_name_;
  std::string path;
  if (const DWORD failure = platform::WindowsPathToLinux(full.c_str(), path)) {
    SetLastError(failure);
    spill_error_ = MakeFileError(LOCATION_HERE, "open", file_error::kCreate);
    return false;
  }
  // Private: created anew (never an entry that exists, never through a
  // symbolic link), readable by its owner only.
  int fd;
  do {
    fd = platform::g_file_syscalls.open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    spill_error_ =
        MakeSpillError(LOCATION_HERE, "open", err, err == EEXIST ? file_error::kAlreadyExists : file_error::kCreate);
    return false;
  }
  spill_fd_ = fd;
  // Removed while open: the file stays usable through the descriptor, and its space is freed when
  // that closes, even if the process dies.
  temp_folder_->Remove(spill_name_.c_str());
  spill_name_left_ = temp_folder_->TakeError().Failed();
  return true;
}

// Writes the blocks [logical, logical + length) at offset. Held bytes in that range must be in the
// window. With start 700, end 900 and the block 512 to 1024, it writes 188 zeros, 200 bytes at
// offset + 188 and 124 zeros at offset + 388.
bool ArchiveCache::WriteSpill(uint64_t offset, uint64_t logical, uint64_t length) {
  if (!OpenSpillFile()) return false;
  // Pieces: zeros below start, the window's bytes, zeros past the end.
  auto put = [&](const uint8_t* bytes, uint64_t n, uint64_t at) {
    while (n > 0) {
      const size_t piece =
          static_cast<size_t>(std::min<uint64_t>(n, bytes ? platform::kMaxTransferPerCall : sizeof kZeros));
      // A write may be short, so the loop moves on by what was done; a write of nothing counts as
      // a full disk.
      const ssize_t done =
          platform::g_file_syscalls.pwrite(spill_fd_, bytes ? bytes : kZeros, piece, static_cast<off_t>(at));
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) {
        spill_error_ = MakeSpillError(LOCATION_HERE, "pwrite", done < 0 ? errno : ENOSPC, file_error::kWrite);
        return false;
      }
      if (bytes) bytes += done;
      n -= static_cast<uint64_t>(done);
      at += static_cast<uint64_t>(done);
    }
    return true;
  };
  const uint64_t last = logical + length;
  const uint64_t held_from = std::max(logical, start_);
  const uint64_t held_to = std::min(last, End());
  if (held_from > logical && !put(nullptr, held_from - logical, offset)) return false;
  if (held_to > held_from && !put(At(held_from), held_to - held_from, offset + (held_from - logical))) return false;
  if (last > std::max(held_to, held_from) &&
      !put(nullptr, last - std::max(held_to, held_from), offset + (std::max(held_to, held_from) - logical)))
    return false;
  return true;
}

bool ArchiveCache::ReadSpill(uint64_t logical, uint64_t length, uint8_t* out) {
  while (length > 0) {
    // The extent holding logical is the last one that starts at or below it. A range may cross
    // extents: with extents 0 to 512 and 512 to 1024, reading 500 to 600 takes 12 bytes from the
    // first and 88 from the second. A gap answers false without setting spill_error_.
    auto it = spilled_.upper_bound(logical);
    if (it == spilled_.begin() || spill_fd_ < 0) return false;
    --it;
    const uint64_t from = it->first;
    const Extent extent = it->second;
    if (logical >= from + extent.length) return false;
    uint64_t n = std::min(length, from + extent.length - logical);
    uint64_t at = extent.offset + (logical - from);
    while (n > 0) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(n, platform::kMaxTransferPerCall));
      const ssize_t done = platform::g_file_syscalls.pread(spill_fd_, out, piece, static_cast<off_t>(at));
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) {
        spill_error_ = MakeSpillError(LOCATION_HERE, "pread", done < 0 ? errno : EIO, file_error::kRead);
        return false;
      }
      out += done;
      n -= static_cast<uint64_t>(done);
      at += static_cast<uint64_t>(done);
      logical += static_cast<uint64_t>(done);
      length -= static_cast<uint64_t>(done);
    }
  }
  return true;
}

Common::Error ArchiveCache::IOCTL(ioctl_request& request) {
  if (!temp_folder_) return file_error::Make(LOCATION_HERE, file_error::kNotSupported);
  temp_folder_->IOCTL(request);
  return temp_folder_->TakeError();
}

// ---------------------------------------------------------------------------
// Spill space and extents

uint64_t ArchiveCache::SpilledBytes() const {
  // Counts whole blocks with their zero padding, so the sum can exceed the bytes held.
  uint64_t total = 0;
  for (const auto& [position, extent] : spilled_) total += extent.length;
  return total;
}

bool ArchiveCache::TakeSpace(uint64_t wanted, uint64_t& offset, uint64_t& length) {
  // Takes from the lowest free piece even if it is shorter than wanted, so callers must use the
  // length they get and ask again. With 2048 wanted and 512 free at 1024, the answer is 512 bytes
  // at 1024.
  if (!free_space_.empty()) {
    auto lowest = free_space_.begin();
    offset = lowest->first;
    length = std::min(wanted, lowest->second);
    const uint64_t rest = lowest->second - length;
    free_space_.erase(lowest);
    if (rest > 0) free_space_.emplace(offset + length, rest);
    return true;
  }
  offset = spill_end_;
  length = wanted;
  spill_end_ += wanted;
  return true;
}

void ArchiveCache::ReleaseSpace(uint64_t offset, uint64_t length) {
  if (length == 0) return;
  // Joins the piece with free neighbours on both sides, so no two free pieces touch. With 0 to 512
  // and 1024 to 1536 free, releasing 512 to 1024 leaves one piece of 1536 bytes. A piece that then
  // reaches spill_end_ lowers it instead of being listed; the file itself is not shortened.
  auto next = free_space_.lower_bound(offset);
  if (next != free_space_.begin()) {
    auto before = std::prev(next);
    if (before->first + before->second == offset) {
      offset = before->first;
      length += before->second;
      free_space_.erase(before);
    }
  }
  if (next != free_space_.end() && next->first == offset + length) {
    length += next->second;
    free_space_.erase(next);
  }
  if (offset + length == spill_end_) {
    spill_end_ = offset;
    return;
  }
  free_space_.emplace(offset, length);
}

void ArchiveCache::ReleaseExtentsFrom(uint64_t position) {
  // An extent that starts below position keeps its front and gives back only its tail. Callers
  // pass block boundaries, so that file space is handed out and returned in whole blocks.
  auto it = spilled_.lower_bound(position);
  if (it != spilled_.begin()) {
    auto before = std::prev(it);
    const uint64_t end = before->first + before->second.length;
    if (end > position) {
      const uint64_t cut = end - position;
      before->second.length -= cut;
      ReleaseSpace(before->second.offset + before->second.length, cut);
    }
  }
  while (it != spilled_.end()) {
    ReleaseSpace(it->second.offset, it->second.length);
    it = spilled_.erase(it);
  }
}

void ArchiveCache::ReleaseExtentsBelow(uint64_t position) {
  while (!spilled_.empty() && spilled_.begin()->first < position) {
    auto first = spilled_.begin();
    const uint64_t from = first->first;
    const Extent extent = first->second;
    spilled_.erase(first);
    if (from + extent.length <= position) {
      ReleaseSpace(extent.offset, extent.length);
      continue;
    }
    // The extent across position is filed again under its new start. One of 1536 bytes from 0 at
    // file offset 4096, cut at 1024, frees 1024 bytes and leaves 512 at offset 5120.
    const uint64_t front = position - from;
    ReleaseSpace(extent.offset, front);
    spilled_.emplace(position, Extent{extent.offset + front, extent.length - front});
    break;
  }
}

// Writes everything from the spill mark to the end into the spill file.
bool ArchiveCache::SpillAll() {
  if (spill_mark_ >= End()) return true;
  if (!BringBackMarkBlock()) return false;
  // Each round writes as much as one piece of spill space takes. The mark stops at the end of the
  // bytes, not of the padding: with blocks of 512 and an end of 1300, 1536 bytes are written and
  // the mark becomes 1300. The next append must therefore bring back the block from 1024.
  while (spill_mark_ < End()) {
    const uint64_t from = Down(spill_mark_, alignment_);
    const uint64_t to = Up(End(), alignment_);
    ReleaseExtentsFrom(from);
    uint64_t offset = 0, length = 0;
    if (!TakeSpace(to - from, offset, length)) return false;
    if (!WriteSpill(offset, from, length)) {
      // Rounds already finished stay valid, since the mark moved past them; only this round's
      // space is returned.
      ReleaseSpace(offset, length);
      return false;
    }
    auto next = spilled_.lower_bound(from);
    bool merged = false;
    if (next != spilled_.begin()) {
      auto before = std::prev(next);
      // Extents join only if they follow each other both in position and in the file.
      if (before->first + before->second.length == from && before->second.offset + before->second.length == offset) {
        before->second.length += length;
        merged = true;
      }
    }
    if (!merged) spilled_.emplace(from, Extent{offset, length});
    spill_mark_ = std::min(End(), from + length);
  }
  return true;
}

// The spill file only takes whole blocks: a mark inside a block moves back to
// the block's start (not below start), its bytes back into the window.
bool ArchiveCache::BringBackMarkBlock() {
  if (spill_mark_ % alignment_ == 0 || spill_mark_ <= start_ || spill_mark_ > End()) return true;
  const uint64_t block = Down(spill_mark_, alignment_);
  const uint64_t from = std::max(start_, block);
  if (!(window_position_ <= from && WindowEnd() == End())) {
    if (End() - from + kFront > usable_size_) return false;
    if (!LoadRange(from, End(), kFront)) return false;
  }
  // Only now may the old copy go: LoadRange above may have read the block from it.
  ReleaseExtentsFrom(block);
  spill_mark_ = from;
  return true;
}

// The window becomes [from, to) at offset: its own bytes are moved, the rest
// read back from the spill file.
bool ArchiveCache::LoadRange(uint64_t from, uint64_t to, uint64_t offset) {
  uint64_t a = std::max(from, window_position_);
  uint64_t b = std::min(to, WindowEnd());
  // With no overlap the first read below covers the whole range and the second nothing.
  if (window_length_ == 0 || a >= b) a = b = to;
  // The move comes before the reads, which could overwrite these bytes in the buffer. With the
  // window at 1000 to 2000 and 500 to 1500 wanted, 500 bytes move to offset + 500 and 500 to 1000
  // is read in front of them.
  if (a < b) std::memmove(usable_ + offset + (a - from), At(a), b - a);
  bool ok = true;
  if (from < a) ok = ReadSpill(from, a - from, usable_ + offset);
  if (ok && b < to) ok = ReadSpill(b, to - b, usable_ + offset + (b - from));
  window_position_ = from;
  window_offset_ = offset;
  window_length_ = to - from;
  // The window now claims bytes that were not read, so appending and views are refused from here
  // on.
  if (!ok) broken_ = true;
  return ok;
}

void ArchiveCache::ResetWindow(uint64_t position) {
  window_position_ = position;
  window_length_ = 0;
  window_offset_ = std::min<uint64_t>(kFront, usable_size_);
}

// ---------------------------------------------------------------------------
// Appending

bool ArchiveCache::Append(const void* data, uint64_t n) { return AppendBytes(static_cast<const uint8_t*>(data), n); }

bool ArchiveCache::AppendZeros(uint64_t n) { return AppendBytes(nullptr, n); }

bool ArchiveCache::AppendBytes(const uint8_t* data, uint64_t n) {
  if (!usable_ || broken_) return n == 0;
  const uint64_t capacity = usable_size_ > kFront ? usable_size_ - kFront : 0;
  if (capacity < alignment_) return n == 0;
  while (n > 0) {
    // New bytes may fall into a block that is already spilled, and that block has to be written
    // again as a whole.
    if (!BringBackMarkBlock()) return false;
    // A window that does not reach the end can be let go: everything up to the end is then in the
    // spill file.
    if (WindowEnd() != End() || window_length_ == 0) ResetWindow(End());
    // After a spill up to alignment_ - 1 bytes of the last block stay in the window, and the piece
    // must fit behind them. With a capacity of 4032 and blocks of 512, a piece is at most 3521
    // bytes, and 511 + 3521 = 4032.
    const uint64_t piece = std::min<uint64_t>(n, capacity - (alignment_ - 1));
    if (window_offset_ + window_length_ + piece > usable_size_) {
      if (window_length_ + piece <= capacity) {
        std::memmove(usable_ + kFront, At(window_position_), window_length_);
        window_offset_ = kFront;
      } else {
        // Window bytes below the mark are already spilled and are dropped first. If that is not
        // enough, everything is spilled and only the last partial block is kept, so that the next
        // BringBackMarkBlock finds it without reading.
        uint64_t keep = std::max(window_position_, spill_mark_);
        if (End() + piece - keep > capacity) {
          if (!SpillAll()) return false;
          keep = std::max(start_, Down(End(), alignment_));
        }
        std::memmove(usable_ + kFront, At(keep), End() - keep);
        window_position_ = keep;
        window_offset_ = kFront;
        window_length_ = End() - keep;
      }
    }
    uint8_t* place = usable_ + window_offset_ + window_length_;
    if (data) {
      std::memcpy(place, data, piece);
      data += piece;
    } else {
      std::memset(place, 0, piece);
    }
    window_length_ += piece;
    // Counted piece by piece, so after a false answer the earlier pieces remain appended.
    length_ += piece;
    n -= piece;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Views

uint8_t* ArchiveCache::GetView(uint64_t position, uint32_t room, uint32_t alignment, uint64_t want,
                               uint64_t& available) {
  available = 0;
  if (!usable_ || broken_ || position < start_ || position >= End()) return nullptr;
  if (alignment == 0) alignment = 1;
  want = std::max<uint64_t>(1, std::min(want, End() - position));

  // The address that must be aligned is the one room bytes before the view, where a header would
  // start.
  auto fits = [&](uint64_t offset) {
    const auto address = reinterpret_cast<uintptr_t>(usable_) + offset;
    return offset >= room && (address - room) % alignment == 0;
  };
  if (position >= window_position_ && position + want <= WindowEnd() &&
      fits(window_offset_ + (position - window_position_))) {
    available = WindowEnd() - position;
    return At(position);
  }

  // Rebuild the window at position: the first offset with room in front and
  // the alignment asked.
  const auto base = reinterpret_cast<uintptr_t>(usable_);
  // With room 64, alignment 512 and a base at 16 past a boundary, the shift is 496 and the target
  // 560, which puts target - room on the boundary.
  const uint64_t target = room + (alignment - (base % alignment)) % alignment;
  if (target >= usable_size_) return nullptr;
  const uint64_t to = std::min(End(), position + (usable_size_ - target));
  // Bytes that leave the buffer must be in the spill file first.
  if (spill_mark_ < End() && (to < End() || spill_mark_ < position)) {
    if (!SpillAll()) return nullptr;
  }
  if (!LoadRange(position, to, target)) return nullptr;
  available = to - position;
  return usable_ + target;
}

// ---------------------------------------------------------------------------
// Dropping bytes

void ArchiveCache::Consume(uint64_t n) {
  n = std::min(n, length_);
  start_ += n;
  length_ -= n;
  // Bytes below start no longer exist, so the mark may not stay behind it.
  spill_mark_ = std::max(spill_mark_, start_);
  if (window_position_ < start_) {
    const uint64_t cut = std::min(start_ - window_position_, window_length_);
    // The front is cut by moving the offset, without copying; the consumed bytes become room for a
    // header.
    window_offset_ += cut;
    window_length_ -= cut;
    window_position_ = start_;
  }
  if (window_length_ == 0) ResetWindow(End());
  // The block that contains start stays: with start 700 and blocks of 512, only extents below 512
  // go.
  ReleaseExtentsBelow(Down(start_, alignment_));
}

void ArchiveCache::DropEnd(uint64_t n) {
  n = std::min(n, length_);
  length_ -= n;
  // The mark may not pass the new end. With an end of 1300 and everything spilled, the block from
  // 1024 stays and space from 1536 on is released.
  spill_mark_ = std::min(spill_mark_, End());
  if (window_position_ >= End())
    ResetWindow(End());
  else if (WindowEnd() > End())
    window_length_ = End() - window_position_;
  ReleaseExtentsFrom(Up(spill_mark_, alignment_));
}

bool ArchiveCache::Skip(uint64_t n) {
  // Moves the position on without storing bytes, which is possible only while nothing is held;
  // otherwise nothing changes.
  if (length_ != 0) return false;
  start_ += n;
  spill_mark_ = start_;
  ResetWindow(start_);
  ReleaseExtentsBelow(Down(start_, alignment_));
  return true;
}

}  // namespace backupmedia
