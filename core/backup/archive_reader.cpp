/*
 * Presents the volume files of an archive as one seekable stream for reading. OpenMultiFileArchive
 * sets up a ReaderFileSpace for the folder and a reader, whose InitArchive finds the volume that
 * holds the footer and takes the table of volume tags and sizes from it. CalculateVolumesPositions
 * turns those sizes into start offsets and has to run before offsets are mapped to volumes. Read
 * then opens volumes on demand through OpenVolume and asks for missing ones through
 * VolumeOpenErrorCallback. Errors stay pending in the reader, and neither Read nor OpenVolume does
 * anything while one is.
 */
#include "core/backup/archive_reader.h"

#include <algorithm>
#include <new>
#include <utility>

#include "core/backup/speed_limit.h"

namespace backupmedia {
namespace {

// Reads of the archive go to the speed limiter in pieces of this many bytes.
constexpr uint32_t kReadLimitBlock = 4096;

Common::Error FileError(Common::ErrorLocation location, int32_t code) { return file_error::Make(location, code); }

// A folder call's outcome; a missing object without an error of the folder
// still counts as a missing file.
Common::Error TakeOutcome(file_object& folder, bool got_object) {
  Common::Error error = folder.TakeError();
  if (!got_object && !error.Failed()) error = FileError(LOCATION_HERE, file_error::kNotFound);
  return error;
}

// Whether the volume's bytes from `from` (just behind its data) to `size`
// (its end) are what a writer leaves when the medium fills inside the footer
// and the volume cannot be cut back to its data (a tape, a disc session): the
// start of [zero padding][the rows of volumes 1 to this one][its header
// reversed], the padding bringing the volume to whole blocks of a size that
// divides `size`: any from 32 up to the largest tape block (drives report
// sizes that are not powers of two), or a power of two above it. The row
// counts the data alone. A read error is stored in error.
bool IsCutFooter(ri_file& file, const VolumeHeader& header, const std::vector<VolumeEntry>& table,
                 uint32_t index, uint64_t from, uint64_t size, Common::Error& error) {
  // The index check also protects footer_byte, which reads rows 0 to index of the table. With from
  // >= size there are no extra bytes to explain, and cut below would wrap.
  if (header.kind != kVolumeHeaderKind || header.length != kVolumeHeaderSize ||
      header.data_offset != kVolumeHeaderSize || index >= table.size() || from >= size)
    return false;
  const uint64_t cut = size - from;
  // The length of a whole footer without its padding: one row for each volume up to this one, then
  // the header.
  const uint64_t rows_end = (uint64_t{index} + 1) * kVolumeEntrySize + kVolumeHeaderSize;

  // The paddings the blocks that divide `size` give; no padding reaches a
  // whole block, and the rest is at most the footer.
  std::vector<uint64_t> paddings;
  // The padding lifts from + rows_end to the next multiple of block: with a sum of 1000 and blocks
  // of 512 it is 512 - 488 = 24. The outer remainder turns a padding of a whole block into 0. A
  // candidate whose whole footer would be shorter than the bytes found is dropped, which also
  // keeps later footer_byte indexes inside the footer.
  auto consider = [&](uint64_t block) {
    const uint64_t padding = (block - (from + rows_end) % block) % block;
    if (cut <= padding + rows_end) paddings.push_back(padding);
  };
  // Padding is at most block - 1, so a cut longer than the rows and header needs a block of at
  // least cut - rows_end + 1. Smaller blocks are left out before the division test.
  const uint64_t smallest = std::max<uint64_t>(32, cut > rows_end ? cut - rows_end + 1 : 0);
  const uint64_t any_up_to = std::min<uint64_t>(size, kMaxTapeBlockSize);
  for (uint64_t block = smallest; block <= any_up_to; ++block)
    if (size % block == 0) consider(block);
  // size & (~size + 1) keeps the lowest set bit, the largest power of two that divides size: 6144
  // gives 2048. Each smaller power of two divides size as well, so the loop below needs no
  // remainder test.
  const uint64_t largest_block = std::min<uint64_t>(size & (~size + 1), uint64_t{1} << 31);
  for (uint64_t block = uint64_t{kMaxTapeBlockSize} * 2; block <= largest_block; block *= 2)
    if (block >= smallest) consider(block);
  if (paddings.empty()) return false;
  // Different blocks often give the same padding. Sorting puts the widest one last, where the zero
  // count below picks it up, and removing duplicates saves comparing the same bytes again.
  std::sort(paddings.begin(), paddings.end());
  paddings.erase(std::unique(paddings.begin(), paddings.end()), paddings.end());

  uint8_t chunk[4096];
  // A short read returns false with error clear, so the caller sees "not a cut footer"; a failed
  // read returns false with error set, which CheckVolumeSize reports instead.
  auto read_at = [&](uint64_t at, uint64_t length) {
    file.Seek(at);
    uint64_t count = 0;
    if (!file.HasError()) file.Read(chunk, length, count);
    error = file.TakeError();
    return !error.Failed() && count == length;
  };
  // Leading zeros, as far as the widest padding could reach.
  uint64_t zeros = 0;
  const uint64_t zero_limit = std::min(cut, paddings.back());
  while (zeros < zero_limit) {
    const uint64_t n = std::min<uint64_t>(sizeof chunk, zero_limit - zeros);
    if (!read_at(from + zeros, n)) return false;
    const uint8_t* nonzero = std::find_if(chunk, chunk + n, [](uint8_t b) { return b != 0; });
    const auto run = static_cast<uint64_t>(nonzero - chunk);
    zeros += run;
    if (run < n) break;
  }

  const auto header_bytes = header.Bytes();
  const uint64_t rows_size = rows_end - kVolumeHeaderSize;
  // Gives byte i of the footer behind its padding, so the footer never has to be built in memory.
  // Rows come first, the tag in four bytes and then the size, both lowest byte first: a tag of
  // 0x11223344 gives 44 33 22 11. Behind the rows the header bytes run from last to first.
  auto footer_byte = [&](uint64_t i) -> uint8_t {
    if (i >= rows_size) return header_bytes[kVolumeHeaderSize - 1 - (i - rows_size)];
    const uint64_t row = i / kVolumeEntrySize, at = i % kVolumeEntrySize;
    const VolumeEntry& entry = table[row];
    return static_cast<uint8_t>(at < 4 ? entry.tag >> (8 * at) : entry.size >> (8 * (at - 4)));
  };
  // The zero run alone doesn't tell the padding, because the first row may itself begin with zero
  // bytes. Each candidate is therefore tried against the bytes that would follow it.
  for (const uint64_t padding : paddings) {
    // The medium filled within the padding, so nothing but zeros can be checked.
    if (cut <= padding) {
      if (zeros >= cut) return true;
      continue;
    }
    if (zeros < padding) continue;
    bool same = true;
    for (uint64_t done = 0; same && done < cut - padding;) {
      const uint64_t n = std::min<uint64_t>(sizeof chunk, cut - padding - done);
      if (!read_at(from + padding + done, n)) return false;
      for (uint64_t i = 0; same && i < n; ++i) same = chunk[i] == footer_byte(done + i);
      done += n;
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// ReaderFileSpace

ReaderFileSpace::ReaderFileSpace(std::unique_ptr<i_dir> location) : location_(std::move(location)) {
  if (!location_) ReplaceError(FileError(LOCATION_HERE, file_error::kInvalidUsage));
}

ReaderFileSpace::~ReaderFileSpace() = default;

std::unique_ptr<ReaderFileSpace> ReaderFileSpace::Make(i_dir* location, const char16_t*& path,
                                                       Common::Error& error) {
  if (!location) {
    error = FileError(LOCATION_HERE, file_error::kInvalidUsage);
    return nullptr;
  }
  // The space gets a directory object of its own, so its folder calls and their errors stay apart
  // from the caller's location.
  std::unique_ptr<i_dir> second(location->OpenDir(u""));
  if (!second) {
    error = TakeOutcome(*location, false);
    return nullptr;
  }
  std::unique_ptr<ReaderFileSpace> space(new (std::nothrow) ReaderFileSpace(std::move(second)));
  if (!space) {
    error = FileError(LOCATION_HERE, file_error::kNoMemory);
    return nullptr;
  }
  // Starting from the location's own folder gives the space a current folder before path is
  // applied. The second call may move path forward to the file name, which the caller then uses as
  // the archive's name.
  const char16_t* own = u"";
  space->ChangeFolder(own);
  space->ChangeFolder(path);
  if (space->HasError() || !space->CurrentFolder()) {
    error = TakeOutcome(*space, space->CurrentFolder() != nullptr);
    return nullptr;
  }
  return space;
}

void ReaderFileSpace::ChangeFolder(const char16_t*& path) {
  if (!location_) return;
  std::unique_ptr<i_dir> folder(location_->OpenDirOfFile(path));
  ReplaceError(location_->TakeError());
  if (!folder) return;
  // When the new folder compares equal, the old object and its device code are kept. A folder that
  // couldn't be opened has already returned above, so the current one stays in use then too.
  if (!current_ || current_->CompareDir(folder.get()) != 0) {
    current_ = std::move(folder);
    device_code_ = current_->GetType();
    (void)current_->TakeError();
  }
}

// ---------------------------------------------------------------------------
// MultiFileArchiveReader: set-up

MultiFileArchiveReader::MultiFileArchiveReader(std::unique_ptr<ReaderFileSpace> space, const char16_t* name,
                                               std::unique_ptr<file_object> companion)
    : space_(std::move(space)), companion_(std::move(companion)) {
  SetName(name);
  try {
    // positions_ holds volume_count_ + 1 entries at all times: the start of each volume counted so
    // far, then their total. The single 0 makes positions_[volume_count_] valid before a table has
    // been read.
    positions_.assign(1, 0);
  } catch (const std::bad_alloc&) {
    SetError(FileError(LOCATION_HERE, file_error::kNoMemory));
    return;
  }
  // SetName has no result of its own; when it ran out of memory, GetName returns null.
  if (!GetName(0)) SetError(FileError(LOCATION_HERE, file_error::kNoMemory));
  if (!space_) SetError(FileError(LOCATION_HERE, file_error::kInvalidUsage));
}

MultiFileArchiveReader::~MultiFileArchiveReader() {
  // The open volume files go before the folder they were opened from.
  volumes_.clear();
  space_.reset();
}

// Opens name in the current folder and hands the file to the caller, who owns it. A null name is
// what GetName returns when memory ran out. Success clears an error left by an earlier attempt, so
// callers can try several names in turn.
ri_file* MultiFileArchiveReader::OpenVolumeFile(const char16_t* name) {
  i_dir* folder = space_ ? space_->CurrentFolder() : nullptr;
  if (!name) {
    SetError(FileError(LOCATION_HERE, file_error::kNoMemory));
    return nullptr;
  }
  if (!folder) {
    SetError(FileError(LOCATION_HERE, file_error::kNotFound));
    return nullptr;
  }
  ri_file* file = folder->OpenI(name, false);
  Common::Error error = TakeOutcome(*folder, file != nullptr);
  if (!file) {
    SetError(error);
    return nullptr;
  }
  ClearError();
  return file;
}

// The kind of the open volume with the lowest index, by which OpenVolume chooses its naming rule.
// With no volume open the answer is 0, and OpenVolume then tries the numbered name before the
// plain one.
uint32_t MultiFileArchiveReader::LowestKind() const {
  return volumes_.empty() ? 0 : volumes_.begin()->second.header.kind;
}

bool MultiFileArchiveReader::InsertVolume(uint32_t index, const VolumeHeader& header,
                                          std::unique_ptr<ri_file> file) {
  // The device is that of the folder in use now. The flag is kept with the volume, because the
  // folder may change before Read decides which files to close.
  const uint32_t device = space_->DeviceCode();
  try {
    VolumeInfo& info = volumes_[index];
    info.header = header;
    info.file = std::move(file);
    info.removable = device != entry_type::kFixedDrive && device != entry_type::kRemoteDrive;
  } catch (const std::bad_alloc&) {
    SetError(FileError(LOCATION_HERE, file_error::kNoMemory));
    return false;
  }
  return true;
}

void MultiFileArchiveReader::CloseVolume(uint32_t index) {
  volumes_.erase(index);
  // The file that continued the last read may be gone: seek on the next one.
  expected_position_ = 0;
}

Common::Error MultiFileArchiveReader::OpenInitialVolume(const char16_t* name, std::unique_ptr<ri_file>& file,
                                                        VolumeHeader& header) {
  file.reset(OpenVolumeFile(name));
  if (!file) return TakeError();
  return ReadVolumeHeader(*file, header);
}

void MultiFileArchiveReader::InitArchive(bool search) {
  if (HasError()) return;
  // 1. The volume named as given, or else base1.ext.
  std::unique_ptr<ri_file> file;
  VolumeHeader header;
  Common::Error error = OpenInitialVolume(GetName(0), file, header);
  if (error.Code() == file_error::kNotFound) {
    // The first error is the one to report unless base1.ext really is volume 1: for a missing
    // "arc.bxa", a file "arc1.bxa" that says it is volume 5 doesn't count.
    const Common::Error first = error;
    error = OpenInitialVolume(GetName(1), file, header);
    if (error.Failed() || header.volume_number != 1) error = first;
  }
  if (error.Failed()) {
    SetError(error);
    return;
  }
  archive_id_ = header.archive_id;
  const uint32_t b = header.volume_number;
  if (!InsertVolume(b - 1, header, std::move(file))) return;
  i_dir* folder = space_->CurrentFolder();

  // 2. Numbered volumes with the last one numbered too.
  if (header.kind != kOldLastPlainHeaderKind) {
    // For volume 1 the digit is left in place, since "arc1.bxa" may be the archive's own name.
    // OpenAndCheckLastVolume settles that when it looks for the second volume.
    if (b != 1) StripNumber(b, folder);
    if (search) {
      SearchLastVolume();
    } else {
      OpenAndCheckLastVolume(b - 1);
    }
    if (!HasError()) CheckVolumeIDs();
    return;
  }

  // 3. The last volume bears the plain name.
  std::vector<VolumeEntry> table;
  // The volume given may be any one of the archive. If it has no valid footer, its number is taken
  // off the name and the plain-named file is opened as the last volume, which must share the
  // archive id and have a higher number.
  error = CheckLastVolume(*volumes_[b - 1].file, archive_id_, header.tag, b, table, &footer_start_);
  if (error.Failed()) {
    if (!StripNumber(b, folder)) {
      SetError(error);
      return;
    }
    ClearError();
    std::unique_ptr<ri_file> last_file(OpenVolumeFile(GetName(0)));
    if (!last_file) {
      Common::Error open = TakeError();
      // The volume at hand could be read but the one with the footer is missing, so the caller is
      // told "not the last volume" and not "not found". The reason of the failed open is carried
      // over.
      if (open.Code() == file_error::kNotFound) {
        Common::Error not_last = FileError(LOCATION_HERE, file_error::kNotLastVolume);
        not_last.SetReason(open.GetReason());
        open = not_last;
      }
      SetError(open);
      return;
    }
    VolumeHeader last;
    if (Common::Error e = ReadVolumeHeader(*last_file, last); e.Failed()) {
      SetError(e);
      return;
    }
    if (last.kind != kOldLastPlainHeaderKind || last.archive_id != archive_id_ || last.volume_number <= b) {
      SetError(FileError(LOCATION_HERE, file_error::kCorrupted));
      return;
    }
    const uint32_t w = last.volume_number;
    if (!InsertVolume(w - 1, last, std::move(last_file))) return;
    error = CheckLastVolume(*volumes_[w - 1].file, archive_id_, last.tag, w, table, &footer_start_);
    if (error.Failed()) {
      SetError(error);
      return;
    }
  }
  table_ = std::move(table);

  // 4. The plain-named volume's time stands for the archive's.
  if (folder) {
    std::unique_ptr<i_dir::iterator> entry(folder->GetIterator(GetName(0)));
    if (entry && !entry->HasError()) file_time_ = static_cast<uint64_t>(entry->GetLastWriteTime());
    (void)folder->TakeError();
  }
  CheckVolumeIDs();
}

// Opens volume index and looks for the archive's footer in it; returns 0 or the code of the error
// left pending. table_ and footer_start_ change only on success, so a failed probe keeps what an
// earlier one found.
int32_t MultiFileArchiveReader::OpenAndCheckLastVolume(uint32_t index) {
  ClearError();
  // Given "arc1.bxa", index 1 is first tried as "arc12.bxa" and then as "arc1.bxa" itself. If
  // neither is volume 2, the 1 is taken off and "arc2.bxa" is tried.
  OpenVolume(index);
  // base1.ext found first may be volume 1 of the archive base.ext.
  if (HasError() && index == 1 && StripNumber(1, space_->CurrentFolder())) {
    ClearError();
    OpenVolume(1);
  }
  if (HasError()) return PeekError().Code();
  auto it = volumes_.find(index);
  if (it == volumes_.end()) {
    SetError(FileError(LOCATION_HERE, file_error::kNotFound));
    return file_error::kNotFound;
  }
  std::vector<VolumeEntry> table;
  uint64_t footer_start = 0;
  const Common::Error error = CheckLastVolume(*it->second.file, archive_id_, it->second.header.tag,
                                              it->second.header.volume_number, table, &footer_start);
  SetError(error);
  if (!error.Failed()) {
    table_ = std::move(table);
    footer_start_ = footer_start;
  }
  return error.Code();
}

// Probes upwards from the highest open volume, then downwards if no footer turned up. With volumes
// 1 to 3 present and volume 1 given, indexes 0 and 1 answer "not last", index 2 succeeds, and
// index 3 is missing and ends the climb. The table of index 2 stays, and the error of the last
// probe is cleared.
void MultiFileArchiveReader::SearchLastVolume() {
  const uint32_t n = volumes_.rbegin()->first;
  bool found = false;
  // Upwards: a later volume that also ends in a footer wins.
  Common::Error before;
  for (uint32_t a = n;; ++a) {
    const int32_t code = OpenAndCheckLastVolume(a);
    if (code == file_error::kCanceled) return;
    if (code != 0 && code != file_error::kNotLastVolume) break;
    if (code == 0) found = true;
    before = PeekError();
    // Volume numbers are 32-bit and never 0.
    if (a == UINT32_MAX - 1) break;
  }
  // The climb usually ends at a missing file. If the volume below it was readable but not the
  // last, that is the more useful error to keep.
  if (before.Code() == file_error::kNotLastVolume) SetError(before);

  if (!found) {
    before = Common::Error();
    // The test comes before the decrement, so the loop visits n - 1 down to 0 and is skipped for n
    // = 0.
    for (uint32_t a = n; a-- > 0;) {
      const int32_t code = OpenAndCheckLastVolume(a);
      if (code == 0) {
        found = true;
        break;
      }
      if (code == file_error::kCanceled) return;
      if (code != file_error::kNotLastVolume) {
        if (before.Code() == file_error::kNotLastVolume) SetError(before);
        break;
      }
      before = PeekError();
    }
  }
  if (found) ClearError();
}

// Opens the file numbered file_number as volume index; true when the call is
// over (volume in place, or its header could not be read).
bool MultiFileArchiveReader::TryOpenVolume(uint32_t index, uint32_t file_number) {
  std::unique_ptr<ri_file> file(OpenVolumeFile(GetName(file_number)));
  if (!file) return false;
  VolumeHeader header;
  if (Common::Error e = ReadVolumeHeader(*file, header); e.Failed()) {
    SetError(e);
    return true;
  }
  // A file that bears the right name but belongs to another archive or number counts as missing,
  // so the next name or the user can still supply the volume. Sizes can be checked only once
  // CheckVolumeIDs has accepted the table; during set-up it checks the open volumes itself. A
  // volume that fails is taken out again, with its error left pending.
  if (header.volume_number == index + 1 && header.archive_id == archive_id_) {
    if (InsertVolume(index, header, std::move(file)) && table_checked_ && !CheckVolumeSize(index, volumes_[index]))
      volumes_.erase(index);
    return true;
  }
  SetError(FileError(LOCATION_HERE, file_error::kNotFound));
  return false;
}

void MultiFileArchiveReader::OpenVolume(uint32_t index) {
  if (HasError() || volumes_.count(index) != 0) return;
  // index + 1 would wrap to 0 here and ask for the plain name.
  if (index == UINT32_MAX) {
    SetError(FileError(LOCATION_HERE, file_error::kNotFound));
    return;
  }
  // File numbers are one above the index, so index 4 is file 5. Where the last volume bears the
  // plain name it is asked for as 0, which can be decided only once volume_count_ is known.
  const bool last_plain = LowestKind() == kOldLastPlainHeaderKind;
  const uint32_t k = (last_plain && index + 1 == volume_count_) ? 0 : index + 1;
  if (TryOpenVolume(index, k)) return;
  // A volume on removable media may bear the plain name.
  if (k != 0 && !last_plain) {
    // The fallback needs a clear error state, so that only the second attempt's outcome remains.
    ClearError();
    TryOpenVolume(index, 0);
  }
}

// Compares the open volumes with the table and, when all agree, lets volumes opened later be
// checked as they come in.
void MultiFileArchiveReader::CheckVolumeIDs() {
  if (table_.empty()) {
    SetError(FileError(LOCATION_HERE, file_error::kCorrupted));
    return;
  }
  // An upward search may have opened volumes beyond the one whose footer was accepted. They have
  // no row, so they are closed before table_ is indexed.
  for (auto it = volumes_.begin(); it != volumes_.end();) {
    if (it->first >= table_.size()) {
      it = volumes_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [index, info] : volumes_) {
    if (info.header.tag != table_[index].tag) {
      SetError(FileError(LOCATION_HERE, file_error::kCorrupted));
      return;
    }
    if (!CheckVolumeSize(index, info)) return;
  }
  table_checked_ = true;
}

bool MultiFileArchiveReader::CheckVolumeSize(uint32_t index, const VolumeInfo& volume) {
  if (index >= table_.size()) return true;
  const uint64_t size = volume.file->Size();
  if (Common::Error e = volume.file->TakeError(); e.Failed()) {
    SetError(e);
    return false;
  }
  const uint64_t offset = volume.header.data_offset;
  const uint64_t row = table_[index].size;
  // A row that disagrees with its volume would leave part of the archive
  // out, or read the footer as data. Only the last volume may carry padding
  // between its data and its footer, and a full medium the start of one.
  const bool last = index + 1 == table_.size();
  const uint64_t end = last ? footer_start_ : size;
  // With data at 100 and 1100 bytes in the file, a middle volume needs a row of exactly 1000. A
  // last volume whose footer starts at 900 accepts any row up to 800, the rest being padding. The
  // offset test comes first because end - offset would wrap if the data began behind the end.
  bool fits = offset <= end && end <= size && (last ? row <= end - offset : row == end - offset);
  if (!fits && !last && offset <= size && row < size - offset) {
    // A medium that filled inside the footer may keep the footer's start.
    Common::Error error;
    fits = IsCutFooter(*volume.file, volume.header, table_, index, offset + row, size, error);
    if (error.Failed()) {
      SetError(error);
      return false;
    }
  }
  if (!fits) SetError(FileError(LOCATION_HERE, file_error::kCorrupted));
  return fits;
}

// Adds up the rows: sizes 10, 0 and 5 give the positions 0, 10, 10 and 15. It goes on from
// volume_count_, so a repeated call costs nothing, and a call after a failure resumes at the row
// that failed.
bool MultiFileArchiveReader::CalculateVolumesPositions() {
  if (HasError()) return false;
  while (volume_count_ < table_.size()) {
    const uint64_t start = positions_[volume_count_];
    const uint64_t next = start + table_[volume_count_].size;
    // Sizes from a footer that add up past what a position can hold.
    if (next < start || next > static_cast<uint64_t>(INT64_MAX)) {
      SetError(FileError(LOCATION_HERE, file_error::kCorrupted));
      return false;
    }
    try {
      // The position is stored before the count rises, so positions_ still has its one extra entry
      // if memory runs out.
      positions_.push_back(next);
    } catch (const std::bad_alloc&) {
      SetError(FileError(LOCATION_HERE, file_error::kNoMemory));
      return false;
    }
    ++volume_count_;
  }
  return true;
}

// Finds the first volume that ends behind position. With the positions 0, 10, 10 and 15, offset 10
// gives volume 2, so an empty volume is never the answer. The position must lie below the total;
// otherwise the result is volume_count_.
uint32_t MultiFileArchiveReader::VolumeAt(uint64_t position) const {
  const auto first = positions_.begin() + 1;
  const auto last = positions_.begin() + volume_count_ + 1;
  return static_cast<uint32_t>(std::upper_bound(first, last, position) - first);
}

// ---------------------------------------------------------------------------
// Reading

uint64_t MultiFileArchiveReader::DoRead(uint8_t* buffer, uint32_t index, uint64_t position, uint64_t length) {
  auto it = volumes_.find(index);
  if (it == volumes_.end()) {
    SetError(FileError(LOCATION_HERE, file_error::kNotFound));
    return 0;
  }
  VolumeInfo& volume = it->second;
  const uint64_t start = positions_[index];
  // A read that goes on where the last one stopped needs no seek. At a volume's start one is made
  // regardless, because expected_position_ may be the end of the volume before, while this file
  // stands somewhere else.
  if (position != static_cast<uint64_t>(expected_position_) || position == start) {
    volume.file->Seek(position - start + volume.header.data_offset);
    if (Common::Error e = volume.file->TakeError(); e.Failed()) {
      SetError(e);
      return 0;
    }
  }
  uint64_t done = 0;
  // Read may deliver less than was asked, so the loop goes on until a call brings nothing or
  // fails.
  while (done < length) {
    uint64_t count = 0;
    volume.file->Read(buffer + done, length - done, count);
    done += count;
    if (count == 0 || volume.file->HasError()) break;
  }
  expected_position_ = static_cast<int64_t>(position + done);
  if (done != 0) ++read_count_;
  if (Common::Error e = volume.file->TakeError(); e.Failed()) {
    SetError(e);
  } else if (done < length) {
    // The table promised these bytes, so a file that ends early without an error of its own is
    // damaged. The bytes that did arrive are still returned and counted by the caller.
    SetError(FileError(LOCATION_HERE, file_error::kCorrupted));
  }
  return done;
}

void MultiFileArchiveReader::Read(void* buffer, uint64_t length, uint64_t& count) {
  count = 0;
  // A position that Seek or SeekRel made negative reads nothing and sets no error.
  if (HasError() || length == 0 || position_ < 0) return;
  if (!CalculateVolumesPositions()) return;
  const uint64_t size = positions_[volume_count_];
  if (static_cast<uint64_t>(position_) >= size) return;
  const uint64_t end = static_cast<uint64_t>(position_) + std::min<uint64_t>(size - position_, length);
  auto* out = static_cast<uint8_t*>(buffer);
  auto advance = [&](uint64_t n) {
    count += n;
    position_ += static_cast<int64_t>(n);
    out += n;
  };
  uint32_t i = VolumeAt(static_cast<uint64_t>(position_));

  // The request lies in one open volume.
  if (IsVolumeOpen(i) && end <= positions_[i + 1]) {
    // An error here isn't final: the part that arrived is counted, and the loop at the end closes
    // the volume, asks for it and reads the rest.
    advance(DoRead(out, i, static_cast<uint64_t>(position_), end - position_));
    if (!HasError()) return;
  }

  // Read what open volumes hold before any missing volume is asked for.
  uint32_t mask = 0;  // bit k: volume i + k already read into the buffer
  // Take three volumes of 10 bytes, all requested, with the middle one closed. Volume 0 is read
  // and i becomes 1; volume 2 goes to its place 10 bytes ahead of out and sets bit 1. The last
  // loop then reads volume 1, shifts the mask, and steps over volume 2 without reading it. The
  // mask has 32 bits, hence the limit on j - i.
  for (uint32_t j = i; !HasError() && j < volume_count_ && j - i < 32; ++j) {
    const uint64_t o = std::max<uint64_t>(static_cast<uint64_t>(position_), positions_[j]);
    if (o >= end) break;
    const uint64_t u = std::min(positions_[j + 1] - o, end - o);
    if (IsVolumeOpen(j)) {
      const uint64_t n = DoRead(out + (o - position_), j, o, u);
      // Only bytes that join onto position_ may be counted now. What is read beyond a gap is just
      // marked, so count stays right if the gap can't be filled.
      if (j == i) {
        advance(n);
        if (!HasError()) ++i;
      } else if (!HasError()) {
        mask |= 1u << (j - i);
      }
    }
    if (o + u >= end) break;
  }

  // The rest, volume by volume, opening (or asking for) each one.
  while (static_cast<uint64_t>(position_) < end) {
    const uint64_t m = std::min(positions_[i + 1] - position_, end - position_);
    if ((mask & 1) == 0) {
      uint64_t n = 0;
      for (;;) {
        if (!HasError()) {
          OpenVolume(i);
          if (!HasError()) {
            n = DoRead(out, i, static_cast<uint64_t>(position_), m);
            break;
          }
        }
        // The failed volume is closed so that OpenVolume opens it anew and doesn't find it already
        // in place. Volumes on removable devices are closed too, since the request may lead to a
        // change of medium; those on fixed and remote drives stay open.
        CloseVolume(i);
        for (auto it = volumes_.begin(); it != volumes_.end();) {
          if (it->second.removable) {
            it = volumes_.erase(it);
          } else {
            ++it;
          }
        }
        // With no request object, or after a refusal, the read ends here: the error stays pending,
        // and count covers only what arrived without a gap.
        if (!VolumeOpenErrorCallback(i)) return;
      }
      // Only what arrived counts; a failed piece is read again from where it
      // broke off.
      advance(n);
      if (HasError()) continue;
    } else {
      advance(m);
    }
    ++i;
    mask >>= 1;
  }
}

// Asks for volume index and prepares the next attempt. True means the error is cleared and
// OpenVolume may be called again; false leaves an error pending.
bool MultiFileArchiveReader::VolumeOpenErrorCallback(uint32_t index) {
  VolumeRequest* request = GetVolumeRequest();
  if (!request) return false;
  request->Reset();
  const char16_t* wanted = GetName(static_cast<int64_t>(index) + 1);
  // GetName reuses its buffer on the next call, so the name is copied. The copy also shows
  // afterwards whether the answer changed the name.
  const std::u16string name = wanted ? wanted : u"";
  request->direction = VolumeRequest::kReading;
  request->kind = VolumeRequest::kVolumeNeeded;
  request->change_medium = true;
  request->next_name = name;
  request->SetError(PeekError());
  request->archive_id = archive_id_;
  request->volume_number = uint64_t{index} + 1;
  request->tag = index < table_.size() ? table_[index].tag : 0;
  request->read_count = read_count_;
  request->Ask();

  if (request->answer == VolumeRequest::kCancel) {
    Common::Error error = request->GetError();
    if (!error.Failed()) error = FileError(LOCATION_HERE, file_error::kCanceled);
    SetError(error);
    return false;
  }
  ClearError();
  // An unchanged or empty name means trying again with the same names, for instance after the
  // medium was changed.
  if (!request->next_name.empty() && request->next_name != name) {
    const std::u16string path = request->next_name;
    // The credentials go to the location before the folder is opened, since opening it may already
    // need them. The record only points to strings of request and path, which outlive the call.
    if (!request->user_name.empty() || !request->password.empty()) {
      CredentialsRecord credentials;
      credentials.code = kSetPasswordCode;
      credentials.user_name = request->user_name.empty() ? nullptr : request->user_name.c_str();
      credentials.password = request->password.empty() ? nullptr : request->password.c_str();
      credentials.path = path.c_str();
      space_->Location()->IOCTL(credentials);
      (void)space_->Location()->TakeError();
    }
    const char16_t* rest = path.c_str();
    space_->ChangeFolder(rest);
    if (space_->HasError()) {
      SetError(space_->TakeError());
      return false;
    }
    // Later volume names are built from the new name too, not just this one.
    SetName(rest);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Positions and requests

uint64_t MultiFileArchiveReader::Size() {
  if (!CalculateVolumesPositions()) return 0;
  return positions_[volume_count_];
}

uint64_t MultiFileArchiveReader::Seek(uint64_t position) {
  // The position isn't checked against the archive's size: at or behind the end, Read delivers 0
  // bytes without an error. A value above INT64_MAX turns negative here.
  position_ = static_cast<int64_t>(position);
  return position;
}

uint64_t MultiFileArchiveReader::SeekRel(int64_t delta) {
  // The sum is made in unsigned arithmetic, where a negative delta wraps to the right result and
  // an overflow is defined.
  position_ = static_cast<int64_t>(static_cast<uint64_t>(position_) + static_cast<uint64_t>(delta));
  return static_cast<uint64_t>(position_);
}

uint64_t MultiFileArchiveReader::SeekEnd(int64_t delta) {
  // If the sizes can't be added up, the position stays as it was and the error is pending.
  if (CalculateVolumesPositions())
    position_ = static_cast<int64_t>(positions_[volume_count_] + static_cast<uint64_t>(delta));
  return static_cast<uint64_t>(position_);
}

// Opens the volumes of a range ahead of reading. IOCTL has filled positions_ before it calls this.
void MultiFileArchiveReader::Preload(PreloadRequest& request) {
  if (request.length <= 0) return;
  const uint64_t size = positions_[volume_count_];
  const uint64_t offset = static_cast<uint64_t>(request.offset);
  const uint64_t length = static_cast<uint64_t>(request.length);
  // offset > size is tested first, so size - offset can't wrap; offset + length is avoided because
  // it might.
  if (request.offset < 0 || offset > size || length > size - offset) {
    SetError(FileError(LOCATION_HERE, file_error::kEndOfFile));
    return;
  }
  const uint64_t end = offset + length;
  // Every volume that holds a byte of the range, and the empty ones within
  // it and at its edges: opening a volume checks it against its row, and an
  // empty row may be the damage.
  for (uint32_t i = 0; i < volume_count_ && positions_[i] <= end; ++i) {
    const bool empty = positions_[i] == positions_[i + 1];
    // With sizes 10, 0 and 5, a range of the first 10 bytes opens volume 0 and the empty volume 1
    // at its edge. Volume 2 starts exactly at the end of the range and is skipped.
    if (empty ? positions_[i] < offset : positions_[i + 1] <= offset || positions_[i] == end) continue;
    OpenVolume(i);
    // Only a missing volume is asked for, and only once. Other errors, such as a row that
    // disagrees with its volume, end the preload at once.
    if (PeekError().Code() == file_error::kNotFound && VolumeOpenErrorCallback(i)) OpenVolume(i);
    if (HasError()) return;
  }
}

void MultiFileArchiveReader::GetVolumeBounds(VolumeBoundsRequest& request) {
  const uint64_t size = positions_[volume_count_];
  if (position_ < 0 || static_cast<uint64_t>(position_) >= size) {
    SetError(FileError(LOCATION_HERE, file_error::kEndOfFile));
    return;
  }
  const uint32_t i = VolumeAt(static_cast<uint64_t>(position_));
  // The span grows over neighbours that are open already. With four volumes of 10 bytes, 0 and 2
  // open and the position in volume 1, it starts at 0 and is 30 long. The volume at the position
  // counts even when it is closed.
  uint32_t low = i;
  while (low > 0 && IsVolumeOpen(low - 1)) --low;
  uint32_t high = i + 1;
  while (high < volume_count_ && IsVolumeOpen(high)) ++high;
  request.start = static_cast<int64_t>(positions_[low]);
  request.length = static_cast<int64_t>(positions_[high] - positions_[low]);
}

void MultiFileArchiveReader::GetVolumeInfo(VolumeInfoRequest& request) {
  const uint64_t size = positions_[volume_count_];
  int64_t position = request.position;
  // A negative position means that the volume is chosen by index, where kCurrentVolumeIndex stands
  // for the reader's own position.
  if (position < 0) {
    if (request.index == kCurrentVolumeIndex) {
      position = position_;
    } else if (request.index >= volume_count_) {
      SetError(FileError(LOCATION_HERE, file_error::kEndOfFile));
      return;
    } else {
      position = static_cast<int64_t>(positions_[request.index]);
    }
  }
  if (position < 0 || static_cast<uint64_t>(position) >= size) {
    SetError(FileError(LOCATION_HERE, file_error::kEndOfFile));
    return;
  }
  const uint32_t i = VolumeAt(static_cast<uint64_t>(position));
  request.index = i;
  request.start = static_cast<int64_t>(positions_[i]);
  request.length = static_cast<int64_t>(positions_[i + 1] - positions_[i]);
}

void MultiFileArchiveReader::IOCTL(ioctl_request& request) {
  if (HasError()) return;
  if (!CalculateVolumesPositions()) return;
  switch (request.code) {
    case kPreloadCode:
      Preload(static_cast<PreloadRequest&>(request));
      return;
    case kGetFileTimeCode: {
      auto& time = static_cast<FileTimeRequest&>(request);
      time.file_time = file_time_;
      time.id_value = archive_id_ | kFileTimeIdMark;
      return;
    }
    case kGetVolumeBoundsCode:
      GetVolumeBounds(static_cast<VolumeBoundsRequest&>(request));
      return;
    case kGetVolumeCountCode:
      static_cast<VolumeCountRequest&>(request).count = volume_count_;
      return;
    case kGetVolumeInfoCode:
      GetVolumeInfo(static_cast<VolumeInfoRequest&>(request));
      return;
    case kDismountCode:
      // Only the files are closed. Table, positions and names remain, so the next read opens the
      // volumes again.
      volumes_.clear();
      expected_position_ = 0;
      return;
    default:
      file_object::IOCTL(request);
  }
}

// ---------------------------------------------------------------------------
// Factories

std::unique_ptr<ri_file> OpenMultiFileArchive(i_dir* location, const char16_t* path,
                                              std::unique_ptr<file_object> companion, Common::Error& error,
                                              bool search, int64_t speed) {
  const char16_t* name = path ? path : u"";
  // Make may move name past the folder part, so the reader gets only what remains as its file
  // name.
  std::unique_ptr<ReaderFileSpace> space = ReaderFileSpace::Make(location, name, error);
  if (!space) return nullptr;
  std::unique_ptr<MultiFileArchiveReader> reader(
      new (std::nothrow) MultiFileArchiveReader(std::move(space), name, std::move(companion)));
  if (!reader) {
    error = FileError(LOCATION_HERE, file_error::kNoMemory);
    return nullptr;
  }
  // InitArchive reports through the reader's error state, which is handed to the caller before the
  // reader is destroyed.
  if (!reader->HasError()) reader->InitArchive(search);
  if (reader->HasError()) {
    error = reader->TakeError();
    return nullptr;
  }
  std::unique_ptr<ri_file> limited = WrapWithSpeedLimit(std::unique_ptr<ri_file>(std::move(reader)), speed,
                                                        kReadLimitBlock);
  if (!limited) {
    error = FileError(LOCATION_HERE, file_error::kNoMemory);
    return nullptr;
  }
  error = Common::Error();
  return limited;
}

// Opens the file at path, puts the volume number from its header into number, and replaces the
// file name in path with the archive's name. path changes only at the very end, so a failure
// leaves it as given.
Common::Error ProbeVolumeName(i_dir* location, std::u16string& path, uint32_t& number) {
  if (!location) return FileError(LOCATION_HERE, file_error::kInvalidUsage);
  const std::u16string given = path;
  const char16_t* name = given.c_str();
  std::unique_ptr<i_dir> folder(location->OpenDirOfFile(name));
  if (Common::Error e = TakeOutcome(*location, folder != nullptr); e.Failed()) return e;
  // The offset of the name within given is taken by pointer subtraction, which holds only while
  // name still points into that string.
  if (name < given.c_str() || name > given.c_str() + given.size())
    return FileError(LOCATION_HERE, file_error::kInvalidUsage);
  const size_t folder_part = static_cast<size_t>(name - given.c_str());

  ArchiveNameGenerator names;
  names.SetName(name);
  std::unique_ptr<ri_file> file(folder->OpenI(names.GetName(0), false));
  if (Common::Error e = TakeOutcome(*folder, file != nullptr); e.Failed()) return e;
  VolumeHeader header;
  if (Common::Error e = ReadVolumeHeader(*file, header); e.Failed()) return e;

  // StripNumber has changed names by now, so d says what to put back: 0 leaves the shortened name,
  // and the volume number restores the digits as part of the archive's own name.
  int64_t d = 0;
  if (!names.StripNumber(header.volume_number, folder.get())) {
    d = 0;  // the given name is the archive's name
  } else if (header.kind == kOldLastPlainHeaderKind) {
    // The last volume of such an archive bears the archive's name itself.
    std::vector<VolumeEntry> table;
    // With a valid footer in "arc3.bxa", volume 3, the 3 belongs to the archive's name and is put
    // back. Without one the file is an earlier volume, and the result is "arc.bxa".
    d = CheckLastVolume(*file, header.archive_id, header.tag, header.volume_number, table).Failed()
            ? 0
            : header.volume_number;
  } else if (header.volume_number == 1) {
    // base1.ext may be the first volume of an archive named base1.ext, whose
    // second volume is base12.ext.
    file.reset();
    // The 1 was stripped, so 12 gives "arc12.bxa", the second volume of an archive named
    // "arc1.bxa". If it is volume 2 with the same archive id, the 1 goes back; if it is missing or
    // something else, the name stays "arc.bxa".
    std::unique_ptr<ri_file> second(folder->OpenI(names.GetName(12), false));
    (void)folder->TakeError();
    VolumeHeader next;
    if (second && !ReadVolumeHeader(*second, next).Failed() && next.archive_id == header.archive_id &&
        next.volume_number == 2)
      d = 1;
  }
  number = header.volume_number;
  const char16_t* result = names.GetName(d);
  if (!result) return FileError(LOCATION_HERE, file_error::kNoMemory);
  try {
    path = given.substr(0, folder_part) + result;
  } catch (const std::bad_alloc&) {
    return FileError(LOCATION_HERE, file_error::kNoMemory);
  }
  return {};
}

}  // namespace backupmedia
