// The zip reader: the end record found from the end of the file, the central
// directory held in memory, members read stored or through zlib's raw
// inflate with their CRC-32 checked at the end.
//
// Everything in the archive comes from outside: every entry of the central
// directory must lie inside the bytes read, every member's data inside the
// archive file, and member names that could leave a folder (absolute, with a
// drive, with a ".." component or a NUL) are neither listed nor opened.
#include "core/file/zipfile.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// Holds what one open archive shares between its directory objects, iterators and opened members.
// The zip_file_impl constructor finds the end record, loads the central directory and checks the
// bounds of its entries; iterators then walk those bytes by offset without touching the archive.
// OpenI turns an iterator's offset into a member that reads the local header and delivers the data
// front to back. Users hold the state through a shared_ptr, so the archive stays open until the
// last of them is gone. Members share one file position, hence the lock around their reads.
struct zip_file_state {
  std::unique_ptr<ri_file> archive;
  uint64_t start = 0;         // the archive's start within the file
  uint64_t file_size = 0;
  std::vector<uint8_t> central;  // the central directory
  uint16_t entries = 0;
  std::mutex lock;            // every seek-and-read on the archive file
};

namespace {

constexpr uint32_t kEndSignature = 0x06054B50;
constexpr uint32_t kLocalSignature = 0x04034B50;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kEntryFixedSize = 46;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kInputBufferSize = 32768;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

Common::Error WithReason(Common::ErrorLocation location, int32_t code, file_object& source) {
  return file_error::Make(location, code, source.TakeError());
}

// The length of the entry at offset, 0 when it does not fit in the directory.
size_t EntryLength(const std::vector<uint8_t>& central, size_t offset) {
  // Compares by subtraction so that a large offset cannot wrap. A real entry is at least 46 bytes
  // long, which leaves 0 free to mean that it does not fit.
  if (offset > central.size() || central.size() - offset < kEntryFixedSize) return 0;
  const uint8_t* e = central.data() + offset;
  // The three fields are the lengths of the name, the extra data and the comment that follow the
  // fixed part.
  const size_t length = kEntryFixedSize + Le16(e + 28) + Le16(e + 30) + Le16(e + 32);
  return central.size() - offset < length ? 0 : length;
}

// A name that stays inside any folder it would be put in.
bool IsSafeName(const uint8_t* name, size_t length) {
  if (length == 0 || name[0] == '/' || name[0] == '\\') return false;
  if (length >= 2 && name[1] == ':') return false;
  size_t component = 0;
  // Runs one step past the end so that the last component is checked too; the length test comes
  // first and keeps name[length] from being read. In a/../b the slash at 4 closes the component
  // begun at 2, which is two dots, so the name is refused; a/..b passes.
  for (size_t i = 0; i <= length; ++i) {
    if (i == length || name[i] == '/' || name[i] == '\\') {
      if (i - component == 2 && name[component] == '.' && name[component + 1] == '.') return false;
      component = i + 1;
    } else if (name[i] == 0) {
      return false;
    }
  }
  return true;
}

// The offset must be the start of an entry that the constructor has checked, as no bounds are
// tested here.
bool EntryNameIsSafe(const zip_file_state& state, size_t offset) {
  const uint8_t* e = state.central.data() + offset;
  return IsSafeName(e + kEntryFixedSize, Le16(e + 28));
}

// Makes name lookup ignore ASCII case and the kind of slash, so DIR\A finds dir/a. Other
// characters compare exactly.
char16_t Folded(char16_t c) {
  if (c == u'\\') return u'/';
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c - u'A' + u'a');
  return c;
}

// A position is an offset plus the number of entries from there to the end, this one included; the
// first entry of three has left 3. The identifier does not record its archive, so GetIterator
// checks it against the directory before use.
class zip_identifier : public file_identifier {
 public:
  zip_identifier(size_t offset, uint32_t left) : offset_(offset), left_(left) {}
  file_identifier* Clone() const override { return new (std::nothrow) zip_identifier(offset_, left_); }
  size_t Offset() const { return offset_; }
  uint32_t Left() const { return left_; }

 private:
  size_t offset_;
  uint32_t left_;
};

class zip_iterator : public i_dir::iterator {
 public:
  // Stands on the first listed entry at or after offset.
  zip_iterator(std::shared_ptr<zip_file_state> state, size_t offset, uint32_t left)
      : state_(std::move(state)), offset_(offset), left_(left) {
    SkipUnsafe();
  }

  void Next() override {
    if (HasError()) return;
    Step();
    SkipUnsafe();
  }
  file_identifier* GetIdentifier() override {
    if (HasError()) return nullptr;
    auto* id = new (std::nothrow) zip_identifier(offset_, left_);
    if (!id) StoreError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
    return id;
  }
  const char16_t* GetName() override { return HasError() ? nullptr : name_.c_str(); }
  // The accessors test for an error before they touch the entry, because after the end offset_
  // still points at the last one.
  uint64_t GetSize() override { return HasError() ? 0 : Le32(Entry() + 24); }
  uint64_t GetAllocatedSize() override { return HasError() ? 0 : Le32(Entry() + 20); }
  uint32_t GetType() override { return entry_type::kFile; }

  size_t Offset() const { return offset_; }
  uint32_t Left() const { return left_; }
  const zip_file_state* State() const { return state_.get(); }

 private:
  const uint8_t* Entry() const { return state_->central.data() + offset_; }

  void Step() {
    // On the last entry the offset stays put and only the count drops to 0, so offset_ does not
    // run past the directory.
    if (left_ <= 1) {
      left_ = 0;
      StoreError(file_error::Make(LOCATION_HERE, file_error::kEndOfFile));
      return;
    }
    offset_ += EntryLength(state_->central, offset_);
    --left_;
  }
  void SkipUnsafe() {
    while (!HasError() && left_ > 0 && !EntryNameIsSafe(*state_, offset_)) Step();
    // Reached without an error only when the iterator was built with a count of 0, since Step
    // stores its own end-of-file.
    if (left_ == 0 && !HasError()) StoreError(file_error::Make(LOCATION_HERE, file_error::kEndOfFile));
    if (HasError()) return;
    const uint8_t* e = Entry();
    const uint16_t length = Le16(e + 28);
    // Each name byte becomes one UTF-16 unit of the same value; no character set is applied.
    name_.assign(e + kEntryFixedSize, e + kEntryFixedSize + length);
  }

  std::shared_ptr<zip_file_state> state_;
  size_t offset_;
  uint32_t left_;
  std::u16string name_;
};

class file_in_zip : public si_file {
 public:
  file_in_zip(std::shared_ptr<zip_file_state> state, size_t offset) : state_(std::move(state)), offset_(offset) {
    const uint8_t* e = state_->central.data() + offset_;
    // Method, CRC and sizes come from the central directory, because a local header may leave the
    // CRC and sizes to a record after the data.
    method_ = Le16(e + 10);
    crc_expected_ = Le32(e + 16);
    compressed_left_ = Le32(e + 20);
    uncompressed_left_ = Le32(e + 24);
    size_ = uncompressed_left_;
    {
      // Reading the local header moves the archive's shared position, so it needs the lock just as
      // Read does.
      std::lock_guard guard(state_->lock);
      ReadLocalHeader(e);
    }
    if (HasError() || method_ != 8) return;
    input_.reset(new (std::nothrow) uint8_t[kInputBufferSize]);
    // Negative window bits select raw deflate, without the zlib header and trailer that zip
    // members lack; 15 allows the full 32 KB window.
    if (!input_ || inflateInit2(&stream_, -15) != Z_OK) {
      StoreError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
      return;
    }
    // Set only after a successful init, so the destructor does not end a stream that was never
    // started.
    inflating_ = true;
  }
  ~file_in_zip() override {
    if (inflating_) inflateEnd(&stream_);
  }

  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError() || length == 0) return;
    std::lock_guard guard(state_->lock);
    // The CRC is compared on the call after the last byte, so a caller must read until count is 0
    // to learn of damage. A 100-byte member read in 64s gives 64, 36, then 0 with the check. An
    // empty member is checked at its first read.
    if (uncompressed_left_ == 0) {
      if (crc_ != crc_expected_) StoreError(file_error::Make(LOCATION_HERE, file_error::kCorrupted));
      return;
    }
    // Caps the output at the size the directory declares, however much the compressed data would
    // expand to.
    length = std::min<uint64_t>(length, uncompressed_left_);
    auto* out = static_cast<uint8_t*>(buffer);
    if (method_ == 8)
      count = Inflate(out, length);
    else
      count = ReadStored(out, length);
    // A read error must return before the zero-count test below, or it would be reported as
    // corruption.
    if (HasError()) return;
    crc_ = crc32_z(crc_, out, count);
    // Bytes are still owed here, so getting none means that the data ended early or cannot be
    // decoded.
    if (count == 0) StoreError(file_error::Make(LOCATION_HERE, file_error::kCorrupted));
  }

  void Rewind() override {
    if (HasError()) return;
    StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
  }
  uint64_t Size() override { return size_; }

 private:
  void ReadLocalHeader(const uint8_t* entry) {
    if (method_ != 0 && method_ != 8) {
      StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
      return;
    }
    ri_file& archive = *state_->archive;
    // Offsets in the directory count from the archive's own start, which is not 0 when other data
    // precedes it in the file.
    const uint64_t header = state_->start + Le32(entry + 42);
    uint8_t h[kLocalHeaderSize];
    if (header > state_->file_size || state_->file_size - header < kLocalHeaderSize) {
      StoreError(file_error::Make(LOCATION_HERE, file_error::kCorrupted));
      return;
    }
    archive.Seek(header);
    archive.Read(h, sizeof h);
    if (archive.HasError()) {
      StoreError(WithReason(LOCATION_HERE, file_error::kRead, archive));
      return;
    }
    // With bit 3 set the CRC and sizes follow the data, so the local copies are not compared.
    // Otherwise they must agree with the central directory.
    const bool sizes_follow = Le16(h + 6) & 8;
    const bool same = sizes_follow || (Le32(h + 14) == crc_expected_ && Le32(h + 18) == compressed_left_ &&
                                       Le32(h + 22) == uncompressed_left_);
    if (Le32(h) != kLocalSignature || Le16(h + 8) != method_ || !same) {
      StoreError(file_error::Make(LOCATION_HERE, file_error::kCorrupted));
      return;
    }
    // The name and extra lengths come from the local header, since its extra data may differ in
    // length from the central entry's. A header at 100 with a 5-byte name and no extra data puts
    // the data at 135.
    next_ = header + kLocalHeaderSize + Le16(h + 26) + Le16(h + 28);
    // The member's data must lie inside the archive file.
    if (next_ > state_->file_size || state_->file_size - next_ < compressed_left_)
      StoreError(file_error::Make(LOCATION_HERE, file_error::kCorrupted));
  }

  uint64_t Inflate(uint8_t* out, uint64_t length) {
    ri_file& archive = *state_->archive;
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(std::min<uint64_t>(length, UINT32_MAX));
    const uInt room = stream_.avail_out;
    int status = Z_OK;
    do {
      // Refills only when zlib has used up its input; what is left over stays in input_ for the
      // next Read.
      if (stream_.avail_in == 0 && compressed_left_ > 0) {
        const uint32_t chunk = std::min<uint32_t>(compressed_left_, kInputBufferSize);
        archive.Seek(next_);
        archive.Read(input_.get(), chunk);
        if (archive.HasError()) {
          StoreError(WithReason(LOCATION_HERE, file_error::kRead, archive));
          return 0;
        }
        next_ += chunk;
        compressed_left_ -= chunk;
        stream_.next_in = input_.get();
        stream_.avail_in = chunk;
      }
      // A status other than Z_OK ends the loop, whether it is the end of the stream, missing input
      // or bad data. Bytes already produced are still returned, and Read reports corruption once a
      // call produces none.
      status = inflate(&stream_, Z_SYNC_FLUSH);
    } while (status == Z_OK && stream_.avail_out > 0);
    const uint64_t produced = room - stream_.avail_out;
    uncompressed_left_ -= static_cast<uint32_t>(produced);
    return produced;
  }

  uint64_t ReadStored(uint8_t* out, uint64_t length) {
    ri_file& archive = *state_->archive;
    // If the compressed size is smaller than the declared size, this falls to 0 while bytes are
    // still owed, and Read reports the member as corrupted.
    const uint64_t want = std::min<uint64_t>(compressed_left_, length);
    uint64_t got = 0;
    archive.Seek(next_);
    archive.Read(out, want, got);
    if (archive.HasError()) {
      StoreError(WithReason(LOCATION_HERE, file_error::kRead, archive));
      return 0;
    }
    next_ += got;
    compressed_left_ -= static_cast<uint32_t>(got);
    uncompressed_left_ -= static_cast<uint32_t>(got);
    return got;
  }

  std::shared_ptr<zip_file_state> state_;
  size_t offset_;
  uint16_t method_ = 0;
  uint32_t crc_expected_ = 0;
  uint32_t crc_ = 0;
  uint32_t compressed_left_ = 0;
  uint32_t uncompressed_left_ = 0;
  uint64_t size_ = 0;
  uint64_t next_ = 0;  // archive position of the next compressed byte
  std::unique_ptr<uint8_t[]> input_;
  // Zeroed because inflateInit2 reads the allocator and input fields; null allocators select
  // zlib's own.
  z_stream stream_{};
  bool inflating_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------

zip_file_impl::zip_file_impl(ri_file* archive) {
  state_ = std::make_shared<zip_file_state>();
  // The state owns the archive from here on, whether or not the rest of the constructor succeeds.
  state_->archive.reset(archive);
  uint64_t position = 0;
  if (!SearchCentralDir(position)) return;
  uint8_t end[kEndRecordSize];
  // No lock is taken in the constructor or in SearchCentralDir, as nothing else holds this state
  // yet.
  archive->Seek(position);
  archive->Read(end, sizeof end);
  if (archive->HasError()) {
    ReplaceError(WithReason(LOCATION_HERE, file_error::kRead, *archive));
    return;
  }
  const uint16_t entries = Le16(end + 8);
  const uint32_t size = Le32(end + 12);
  const uint32_t offset = Le32(end + 16);
  // Only single-disk archives with at least one entry are accepted. The sum is made in 64 bits so
  // that two large 32-bit fields cannot wrap; it also keeps the allocation below within the size
  // of the file.
  if (Le16(end + 4) != 0 || Le16(end + 6) != 0 || entries != Le16(end + 10) || entries == 0 ||
      position < static_cast<uint64_t>(size) + offset) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kCorrupted));
    return;
  }
  // Allows for data in front of the archive. With the end record at 1000, size 200 and offset 700,
  // the archive starts at 100 and its directory is read from 800.
  state_->start = position - size - offset;
  state_->entries = entries;
  try {
    state_->central.resize(size);
  } catch (const std::bad_alloc&) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
    return;
  }
  archive->Seek(position - size);
  archive->Read(state_->central.data(), size);
  if (archive->HasError()) {
    // An empty directory is how GetIterator recognises an archive that failed to load.
    state_->central.clear();
    ReplaceError(WithReason(LOCATION_HERE, file_error::kRead, *archive));
    return;
  }
  // Every entry must lie inside the directory that was read.
  size_t at = 0;
  // Iterators later step by EntryLength without checking for 0, so this walk must cover as many
  // entries as they are given.
  for (uint32_t i = 0; i < entries; ++i) {
    const size_t length = EntryLength(state_->central, at);
    if (length == 0) {
      state_->central.clear();
      ReplaceError(file_error::Make(LOCATION_HERE, file_error::kCorrupted));
      return;
    }
    at += length;
  }
  ClearError();
}

zip_file_impl::~zip_file_impl() = default;

bool zip_file_impl::SearchCentralDir(uint64_t& position) {
  ri_file& archive = *state_->archive;
  const uint64_t n = archive.SeekEnd(0);
  state_->file_size = n;
  // The signature begins at least 22 bytes before the end, so its four bytes end at n - 18 or
  // earlier. That is where the backward search starts.
  const uint64_t b = n >= 19 ? n - 18 : 0;
  const uint64_t c = b > 0 ? std::min<uint64_t>(b - 1, 65517) : 0;
  uint8_t window[1024];
  uint64_t k = 4;
  while (c > 4 && k < c) {
    // Windows of 1024 bytes advance by 1020, so a signature across a border is found whole in one
    // of them. For n = 5000, b is 4982: the first window covers 3958 to 4982, the next 2938 to
    // 3962.
    k = std::min<uint64_t>(k + 1020, c);
    const uint64_t at = b - k;
    const size_t length = static_cast<size_t>(std::min<uint64_t>(k, sizeof window));
    archive.Seek(at);
    archive.Read(window, length);
    if (archive.HasError()) {
      ReplaceError(WithReason(LOCATION_HERE, file_error::kRead, archive));
      return false;
    }
    // Scans backward, so the match nearest the end of the file wins. The start value keeps four
    // bytes available to Le32.
    for (size_t i = length >= 4 ? length - 4 + 1 : 0; i-- > 0;) {
      if (Le32(window + i) == kEndSignature) {
        position = at + i;
        return true;
      }
    }
  }
  ReplaceError(file_error::Make(LOCATION_HERE, file_error::kCorrupted));
  return false;
}

i_dir::iterator* zip_file_impl::GetIterator() {
  if (state_->central.empty()) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kCorrupted));
    return nullptr;
  }
  // If no entry has a safe name, the iterator is still returned, already at end-of-file, rather
  // than null.
  auto* it = new (std::nothrow) zip_iterator(state_, 0, state_->entries);
  if (!it) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
    return nullptr;
  }
  ClearError();
  return it;
}

i_dir::iterator* zip_file_impl::GetIterator(const file_identifier* id) {
  const auto* entry = dynamic_cast<const zip_identifier*>(id);
  // An identifier of another archive may name any place: it must name an
  // entry of this one.
  bool known = false;
  if (entry && !state_->central.empty()) {
    size_t at = 0;
    for (uint32_t left = state_->entries; left > 0 && !known; --left) {
      // Both the offset and the count must match a real entry; an offset into the middle of one
      // would be read as a header.
      known = at == entry->Offset() && left == entry->Left();
      at += EntryLength(state_->central, at);
    }
  }
  if (!known) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotFound));
    return nullptr;
  }
  auto* it = new (std::nothrow) zip_iterator(state_, entry->Offset(), entry->Left());
  if (!it) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
    return nullptr;
  }
  if (it->HasError()) {
    ReplaceError(it->TakeError());
    delete it;
    return nullptr;
  }
  ClearError();
  return it;
}

i_dir::iterator* zip_file_impl::GetIterator(const char16_t* name) {
  std::unique_ptr<i_dir::iterator> it(GetIterator());
  if (!it) return nullptr;
  if (!name) name = u"";
  const size_t length = std::char_traits<char16_t>::length(name);
  // A linear search in which the first of several equal names wins. An empty or null name matches
  // nothing, as empty entry names are not listed.
  for (; !it->HasError(); it->Next()) {
    const char16_t* entry = it->GetName();
    if (!entry) continue;
    size_t i = 0;
    while (i < length && entry[i] && Folded(entry[i]) == Folded(name[i])) ++i;
    if (i == length && entry[i] == 0) {
      ClearError();
      return it.release();
    }
  }
  // The end-of-file that stopped the walk becomes the directory's error, so an unknown name is
  // reported that way.
  ReplaceError(it->TakeError());
  return nullptr;
}

i_dir::iterator* zip_file_impl::GetSelfIterator() {
  ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
  return nullptr;
}

ri_file* zip_file_impl::OpenI(iterator* it, bool) {
  auto* entry = dynamic_cast<zip_iterator*>(it);
  // An iterator of another archive stands on an offset of that archive's
  // central directory, which means nothing here.
  if (!entry || entry->HasError() || entry->State() != state_.get()) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
    return nullptr;
  }
  // The member is read as a sized file; the random-access side seeks only
  // to its end, which is all the callers of a member need.
  class member : public ri_file {
   public:
    member(std::shared_ptr<zip_file_state> state, size_t offset) : inner_(std::move(state), offset) {
      if (inner_.HasError()) StoreError(inner_.TakeError());
    }
    using i_file::Read;
    // Moves the inner file's error out to this object, where the HasError test stops later reads.
    void Read(void* buffer, uint64_t length, uint64_t& count) override {
      count = 0;
      if (HasError()) return;
      inner_.Read(buffer, length, count);
      position_ += count;
      if (inner_.HasError()) StoreError(inner_.TakeError());
    }
    void Rewind() override {
      if (HasError()) return;
      StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
    }
    uint64_t Size() override { return inner_.Size(); }
    // Succeeds only when the position is the current one, because the inner file reads forward and
    // cannot go back or skip.
    uint64_t Seek(uint64_t position) override {
      if (position != position_ && !HasError()) StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
      return position_;
    }
    uint64_t SeekRel(int64_t delta) override { return delta == 0 ? position_ : Seek(position_ + delta); }
    uint64_t SeekEnd(int64_t delta) override {
      // Answers the size without moving, so a caller can measure the member and then read it from
      // where it stood.
      if (delta == 0) return inner_.Size();
      return Seek(inner_.Size() + delta);
    }

   private:
    file_in_zip inner_;
    uint64_t position_ = 0;
  };
  // The member copies the offset and shares the state, so the iterator may move or be deleted
  // afterwards. An error met while opening the member stays on the returned file, not on the
  // directory; callers must check it there.
  auto* file = new (std::nothrow) member(state_, entry->Offset());
  if (!file) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
    return nullptr;
  }
  ClearError();
  return file;
}

ri_file* zip_file_impl::OpenI(const file_identifier* id, bool share) {
  if (!id) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
    return nullptr;
  }
  std::unique_ptr<i_dir::iterator> it(GetIterator(id));
  if (!it) {
    // Replaces whatever reason GetIterator gave with a plain open error; the overload taking a
    // name keeps the reason.
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
    return nullptr;
  }
  return OpenI(it.get(), share);
}

ri_file* zip_file_impl::OpenI(const char16_t* name, bool share) {
  std::unique_ptr<i_dir::iterator> it(GetIterator(name));
  if (!it) return nullptr;
  return OpenI(it.get(), share);
}

si_dir* zip_file_impl::OpenDir(const file_identifier*) {
  ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
  return nullptr;
}

si_dir* zip_file_impl::OpenDir(iterator*) {
  ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
  return nullptr;
}

si_dir* zip_file_impl::OpenDir(const char16_t* name) {
  // Comparing two units takes in the terminator, so only the exact name "." passes, not ".." or
  // ".a".
  if (!name || std::char_traits<char16_t>::compare(name, u".", 2) != 0) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
    return nullptr;
  }
  // The one folder of the archive, as for any file in it.
  return OpenDirOfFile(name);
}

si_dir* zip_file_impl::OpenDirOfFile(const char16_t*&) {
  // The new directory shares this state instead of reading the archive again, and either object
  // may be deleted first.
  auto* dir = new (std::nothrow) zip_file_impl(state_);
  if (!dir) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
    return nullptr;
  }
  ClearError();
  return dir;
}

// Tells equal from different and gives no order, so it cannot serve for sorting. A null or foreign
// identifier counts as different.
int zip_file_impl::CompareIDs(const file_identifier* a, const file_identifier* b) {
  const auto* x = dynamic_cast<const zip_identifier*>(a);
  const auto* y = dynamic_cast<const zip_identifier*>(b);
  if (x && y && x->Offset() == y->Offset() && x->Left() == y->Left()) return 0;
  return 1;
}

// Takes ownership of the archive even when it fails: it is deleted here if the directory cannot be
// allocated, otherwise along with the directory's state. A null result carries no reason.
zip_file_impl* OpenZip(ri_file* archive) {
  if (!archive) return nullptr;
  auto* dir = new (std::nothrow) zip_file_impl(archive);
  if (!dir) {
    delete archive;
    return nullptr;
  }
  if (dir->HasError()) {
    delete dir;
    return nullptr;
  }
  return dir;
}
