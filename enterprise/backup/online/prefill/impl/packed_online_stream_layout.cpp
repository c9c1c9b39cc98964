/*
 * Finds the pieces of a packed stream from its end and presents each as a file of its own. The
 * stream holds image, journal, metadata, an XML trailer, the trailer's length and a GUID, in that
 * order. The length leads to the trailer, whose attributes give the journal and metadata sizes,
 * and the image is what remains in front. Layout operations throw on failure and put the stream
 * back where it was, while an opened frame stores its errors like other files. A frame keeps only
 * an offset and a size: its position is that of the stream it owns.
 */
#include "enterprise/backup/online/prefill/impl/packed_online_stream_layout.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "enterprise/file_manager/vfs/include/utils/file_object.h"

namespace Backup::Online {

namespace {

// Seek, Read and Size record a failure in the file's state, so layout code calls this before it
// uses their results.
void Check(file_object* file) { FileManagement::FileObjectState(file).Check(); }

[[noreturn]] void ThrowCorrupted(Common::ErrorLocation location) {
  throw file_error::Make(location, file_error::kCorrupted);
}

// Restores the stream's position on every way out of a layout operation.
class PositionKeeper {
 public:
  // SeekRel(0) asks for the position without moving. If the check throws, the destructor does not
  // run, so the stream is not sent to an unknown position.
  explicit PositionKeeper(ri_file* file) : file_(file) {
    position_ = file_->SeekRel(0);
    Check(file_);
  }
  // Serves the ways out by exception. It does not check the Seek, because throwing from a
  // destructor during unwinding would end the process.
  ~PositionKeeper() {
    if (!restored_ && !file_->HasError()) file_->Seek(position_);
  }
  // Used on success, where a failed move back must be reported. restored_ is set first so that a
  // throw here does not make the destructor seek again.
  void Restore() {
    restored_ = true;
    file_->Seek(position_);
    Check(file_);
  }

 private:
  ri_file* file_;
  uint64_t position_ = 0;
  bool restored_ = false;
};

int64_t SizeOf(ri_file* file) {
  const uint64_t size = file->Size();
  Check(file);
  // A stream beyond the signed range cannot hold a valid layout.
  if (size > static_cast<uint64_t>(INT64_MAX)) ThrowCorrupted(LOCATION_HERE);
  return static_cast<int64_t>(size);
}

class TrailerReaderImpl : public TrailerReader {
 public:
  Common::Error Get(const std::u16string& key, int64_t& value) override {
    if (!root_) return file_error::Make(LOCATION_HERE, file_error::kNotSupported);
    std::string name;
    name.reserve(key.size());
    for (char16_t unit : key) name.push_back(static_cast<char>(unit & 0xFF));
    const auto found = root_->attributes.find(name);
    if (found == root_->attributes.end()) {
      return file_error::Make(LOCATION_HERE, file_error::kNotSupported);
    }
    // Only a whole decimal number counts: reading leading digits of "50x00"
    // or 0 for "abc" would move the cut between image and journal.
    const std::u16string& text = found->second;
    if (text.empty()) return file_error::Make(LOCATION_HERE, file_error::kCorrupted);
    uint64_t number = 0;
    for (char16_t unit : text) {
      if (unit < u'0' || unit > u'9') return file_error::Make(LOCATION_HERE, file_error::kCorrupted);
      const uint64_t digit = static_cast<uint64_t>(unit - u'0');
      // Tests for overflow before multiplying. With 922337203685477580 read so far, a digit 7
      // gives a limit of 922337203685477580 and passes, making INT64_MAX; a digit 8 lowers the
      // limit to 922337203685477579 and is refused.
      if (number > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) {
        return file_error::Make(LOCATION_HERE, file_error::kCorrupted);
      }
      number = number * 10 + digit;
    }
    value = static_cast<int64_t>(number);
    return Common::Error();
  }

  Common::Error Deserialize(i_file& file) override {
    int64_t line = 0;
    int64_t column = 0;
    // Whether the loader read the whole document does not matter: the bytes
    // behind the element are the tail.
    Common::LoadXmlDocument(document_, file, line, column);
    root_ = document_.get();
    if (!root_ || root_->name != expected_) {
      return file_error::Make(LOCATION_HERE, file_error::kNotSupported);
    }
    return Common::Error();
  }

 private:
  const std::string expected_ = kTrailerRootName;
  std::unique_ptr<Common::XmlElement> document_;
  // Points into document_, which owns the element; null until a load has produced a root.
  Common::XmlElement* root_ = nullptr;
};

}  // namespace

std::unique_ptr<TrailerReader> NewTrailerReader() { return std::make_unique<TrailerReaderImpl>(); }

uint32_t PrefillLayout::ReadTrailerLength(ri_file* file) {
  if (!file) Check(file);
  PositionKeeper keeper(file);
  const int64_t total = SizeOf(file);
  // Must come before the subtraction below, which would go negative for a shorter stream and turn
  // into a huge unsigned offset.
  if (total < kPackedTailBytes) ThrowCorrupted(LOCATION_HERE);
  file->Seek(static_cast<uint64_t>(total - kPackedTailBytes));
  Check(file);
  uint8_t bytes[kTrailerLengthBytes + kTailGuidBytes] = {};
  file->Read(bytes, sizeof bytes);
  Check(file);
  if (std::memcmp(bytes + kTrailerLengthBytes, kPackedTailGuid, sizeof kPackedTailGuid) != 0) {
    ThrowCorrupted(LOCATION_HERE);
  }
  // The length is little-endian: bytes 2C 01 00 00 give 300. Each byte is widened before its
  // shift, since a top byte of 0x80 or more would not fit a signed int.
  const uint32_t length = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                          static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  if (static_cast<int64_t>(length) > total - kPackedTailBytes) ThrowCorrupted(LOCATION_HERE);
  keeper.Restore();
  return length;
}

std::unique_ptr<TrailerReader> PrefillLayout::OpenTrailerReader(ri_file* file, int64_t tail) {
  if (!file) Check(file);
  PositionKeeper keeper(file);
  const int64_t total = SizeOf(file);
  if (tail < kPackedTailBytes || tail > total) ThrowCorrupted(LOCATION_HERE);
  file->Seek(static_cast<uint64_t>(total - tail));
  Check(file);
  auto reader = NewTrailerReader();
  Common::Error error = reader->Deserialize(*file);
  if (error.Failed()) {
    // A failing volume read says more than "no trailer": keep it as the reason.
    Common::Error cause = file->TakeError();
    if (cause.Failed()) error.SetReason(cause);
    throw error;
  }
  // Deserialize ignores the loader's own result, so a stream error can remain although the right
  // root was found.
  Check(file);
  keeper.Restore();
  return reader;
}

int64_t PrefillLayout::GetTrailerValue(ri_file* file, const std::u16string& key) {
  const uint32_t length = ReadTrailerLength(file);
  auto reader = OpenTrailerReader(file, static_cast<int64_t>(length) + kPackedTailBytes);
  int64_t value = 0;
  reader->Get(key, value).ThrowIfFailed();
  if (value < 0) ThrowCorrupted(LOCATION_HERE);
  return value;
}

int64_t PrefillLayout::TailAfterMeta(ri_file* file) {
  const int64_t meta = GetTrailerValue(file, kOnlineMetaSizeKey);
  const int64_t tail = static_cast<int64_t>(ReadTrailerLength(file)) + kPackedTailBytes;
  // The size in the trailer may be as large as INT64_MAX, so it is compared with the room left
  // instead of being added to the tail first.
  const int64_t total = SizeOf(file);
  // ReadTrailerLength made sure that tail <= total.
  if (meta > total - tail) ThrowCorrupted(LOCATION_HERE);
  return meta + tail;
}

// Gives the distance from the journal's start to the stream's end. In a stream of 1000 bytes with
// a trailer part of 120, metadata of 80 and a journal of 300, TailAfterMeta gives 200 and this
// gives 500: the image has 500 bytes, the journal starts at 500 and the metadata at 800.
int64_t PrefillLayout::TailAfterImage(ri_file* file) {
  const int64_t journal = GetTrailerValue(file, kJournalSizeKey);
  const int64_t tail = TailAfterMeta(file);
  const int64_t total = SizeOf(file);
  if (journal > total - tail) ThrowCorrupted(LOCATION_HERE);
  return journal + tail;
}

int64_t PrefillLayout::StreamSize() { return SizeOf(stream_); }

int64_t ImageFrameInfo::Size() { return StreamSize() - TailAfterImage(Stream()); }

int64_t JournalFrameInfo::Offset() { return StreamSize() - TailAfterImage(Stream()); }
int64_t JournalFrameInfo::Size() { return GetTrailerValue(Stream(), kJournalSizeKey); }

int64_t OnlineMetaFrameInfo::Offset() { return StreamSize() - TailAfterMeta(Stream()); }
int64_t OnlineMetaFrameInfo::Size() { return GetTrailerValue(Stream(), kOnlineMetaSizeKey); }

FramedRIFile::FramedRIFile(std::shared_ptr<ri_file> stream, int64_t offset, int64_t size)
    : Base(std::move(stream)), offset_(offset), size_(size) {
  if (HasError()) return;
  if (!Inner()) {
    StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
    return;
  }
  // Places the stream at the frame's position 0; offset_ and size_ are not checked here, as
  // OpenFrame does that beforehand.
  Inner()->Seek(static_cast<uint64_t>(offset_));
  TakeInnerError();
}

int64_t FramedRIFile::StreamPosition() {
  return static_cast<int64_t>(Forward<uint64_t>([](ri_file& inner) { return inner.SeekRel(0); }));
}

void FramedRIFile::Read(void* buffer, uint64_t length, uint64_t& count) {
  count = 0;
  if (HasError()) return;
  // SeekRel(0) also refuses a stream that stands outside the frame. Within it the read is cut at
  // the frame's end: at 450 of 500, a request for 100 bytes asks for 50, and at 500 it gives count
  // 0 without an error.
  const int64_t position = static_cast<int64_t>(SeekRel(0));
  if (HasError()) return;
  const int64_t remaining = size_ - position;
  if (remaining <= 0) return;
  const uint64_t wanted = std::min<uint64_t>(length, static_cast<uint64_t>(remaining));
  Forward<void>([&](ri_file& inner) { inner.Read(buffer, wanted, count); });
}

uint64_t FramedRIFile::Seek(uint64_t position) {
  if (HasError()) return 0;
  // A position above INT64_MAX turns negative here and is refused with the others; the end itself
  // is a valid position.
  const int64_t relative = static_cast<int64_t>(position);
  if (relative < 0 || relative > size_) {
    // Asked before the error is stored, because SeekRel answers 0 once the frame has an error.
    const uint64_t current = SeekRel(0);
    StoreError(file_error::Make(LOCATION_HERE, file_error::kSeek));
    return current;
  }
  Forward<uint64_t>([&](ri_file& inner) { return inner.Seek(static_cast<uint64_t>(offset_ + relative)); });
  return position;
}

uint64_t FramedRIFile::SeekRel(int64_t delta) {
  if (HasError()) return 0;
  // Relative to the frame. At 450 of 500, deltas from -450 to 50 are accepted.
  const int64_t current = StreamPosition() - offset_;
  if (HasError()) return 0;
  // Compared without forming current + delta, which may overflow.
  if (current < 0 || current > size_ || delta < -current || delta > size_ - current) {
    StoreError(file_error::Make(LOCATION_HERE, file_error::kSeek));
    return static_cast<uint64_t>(current);
  }
  const uint64_t moved = Forward<uint64_t>([&](ri_file& inner) { return inner.SeekRel(delta); });
  return moved - static_cast<uint64_t>(offset_);
}

uint64_t FramedRIFile::SeekEnd(int64_t delta) {
  if (HasError()) return 0;
  if (delta > 0 || delta < -size_) {
    const uint64_t current = SeekRel(0);
    StoreError(file_error::Make(LOCATION_HERE, file_error::kSeek));
    return current;
  }
  const int64_t relative = size_ + delta;
  Forward<uint64_t>([&](ri_file& inner) { return inner.Seek(static_cast<uint64_t>(offset_ + relative)); });
  return static_cast<uint64_t>(relative);
}

void FramedRIFile::Rewind() {
  // The inner stream's own start may lie in another piece, so rewinding means seeking to offset_.
  Forward<void>([&](ri_file& inner) { inner.Seek(static_cast<uint64_t>(offset_)); });
}

uint64_t FramedRIFile::Size() {
  if (HasError()) return 0;
  return static_cast<uint64_t>(size_);
}

void PfIoctlSupport::IOCTL(ioctl_request& request) {
  // The code is what tells the request's type, so it must be compared before the cast below.
  if (request.code != backupmedia::kGetVolumeInfoCode) {
    Base::IOCTL(request);
    return;
  }
  if (HasError()) return;
  auto& query = static_cast<backupmedia::VolumeInfoRequest&>(request);
  const int64_t size = static_cast<int64_t>(Size());
  if (HasError()) return;
  // An empty image has no position inside it, so there the query always ends in the end-of-file
  // error.
  if (query.position >= 0 && query.position < size) {
    query.start = 0;
    query.length = size;
    query.index = 1;
    return;
  }
  StoreError(file_error::Make(LOCATION_HERE, file_error::kEndOfFile));
}

namespace {

template <class Info>
std::unique_ptr<ri_file> OpenFrame(std::unique_ptr<ri_file> stream) {
  // The whole layout must fit the stream, whichever piece is wanted.
  PrefillLayout::TailAfterImage(stream.get());
  int64_t size = 0;
  int64_t offset = 0;
  {
    // Measured before the move below, which leaves stream null; info works on the plain pointer
    // and owns nothing.
    Info info(stream.get());
    size = info.Size();
    offset = info.Offset();
  }
  return std::make_unique<FramedRIFile>(std::shared_ptr<ri_file>(std::move(stream)), offset, size);
}

}  // namespace

std::unique_ptr<ri_file> OpenImageFrame(std::unique_ptr<ri_file> stream) {
  // The extra wrapper lets the image answer the volume query; the other two frames are returned
  // without it.
  return std::make_unique<PfIoctlSupport>(OpenFrame<ImageFrameInfo>(std::move(stream)));
}

std::unique_ptr<ri_file> OpenJournalFrame(std::unique_ptr<ri_file> stream) {
  return OpenFrame<JournalFrameInfo>(std::move(stream));
}

std::unique_ptr<ri_file> OpenOnlineMetaFrame(std::unique_ptr<ri_file> stream) {
  return OpenFrame<OnlineMetaFrameInfo>(std::move(stream));
}

}  // namespace Backup::Online
