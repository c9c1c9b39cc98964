// The backup stream chunker and the security blob list.
//
// Lengths come from the stream: a record whose sizes cannot be right (a
// negative data size, a sparse block shorter than its offset) is damaged,
// and names are read past in bounded slices, never allocated whole.
#include "core/file/ntstream_chunker.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/win/errors.h"
#include "platform/win/security.h"

// A size of 0 still allocates one byte, so null data can only mean a failed allocation. In that
// case length and capacity stay 0.
raw_data::raw_data(size_t size) : data(new (std::nothrow) uint8_t[size ? size : 1]) {
  if (data) length = capacity = size;
}

raw_data::~raw_data() { delete[] data; }

// Either the object or its bytes can fail to allocate. An object without bytes is deleted here, so
// callers need to test only the returned pointer.
raw_data* file_backup_raw_data_factory::MakeRawData(size_t size) {
  auto* made = new (std::nothrow) raw_data(size);
  if (made && !made->data) {
    delete made;
    return nullptr;
  }
  return made;
}

namespace {

constexpr size_t kChunkSize = 65536;

struct StreamHeader {
  // The header exactly as read, kept so that ReadStreamData can deliver it unchanged; the fields
  // below are decoded from it.
  uint8_t bytes[kStreamHeaderSize];
  uint32_t kind;
  int64_t data_size;
  uint32_t name_size;
};

uint32_t Le32(const uint8_t* p) {
  // Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 would
  // overflow a signed int. The bytes 14 00 00 00 give 20.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The walk's state over one stream.
struct Walk {
  ri_file& stream;
  uint64_t position;  // bytes of the stream consumed
  // Never ahead of position. It lags while bytes have been read but not yet accepted by the
  // consumer, which is what keeps a later pass from losing them.
  uint64_t safe;      // bytes delivered or deliberately passed over
  uint64_t resume;
  // Chosen anew for each record; null while the record is one the flags drop.
  file_backup_stream* consumer;
  ChunkNTBackupStreamCallback* callback;
};

// 0 bytes: the end (ended set). Anything but 0 or 20: damaged.
Common::Error ReadStreamHeader(Walk& walk, StreamHeader& header, bool& ended) {
  uint64_t count = 0;
  walk.stream.Read(header.bytes, kStreamHeaderSize, count);
  if (walk.stream.HasError()) return file_error::Make(LOCATION_HERE, file_error::kRead, walk.stream.TakeError());
  ended = count == 0;
  if (ended) return Common::Error();
  if (count != kStreamHeaderSize) return file_error::Make(LOCATION_HERE, file_error::kCorrupted);
  // Only position moves here. The header counts as safe once it is delivered, or passed over by
  // the step that handles the record.
  walk.position += kStreamHeaderSize;
  header.kind = Le32(header.bytes);
  header.data_size = static_cast<int64_t>(static_cast<uint64_t>(Le32(header.bytes + 8)) |
                                          static_cast<uint64_t>(Le32(header.bytes + 12)) << 32);
  header.name_size = Le32(header.bytes + 16);
  // A sparse block's data begins with an 8-byte offset. SkipRecord subtracts those 8 bytes from
  // the data size, which would wrap around for anything smaller.
  if (header.data_size < 0 || (header.kind == kBackupSparseBlock && header.data_size < 8))
    return file_error::Make(LOCATION_HERE, file_error::kCorrupted);
  return Common::Error();
}

// Reads count bytes and drops them, a fixed buffer at a time.
Common::Error ReadPast(Walk& walk, uint64_t count) {
  uint8_t buffer[1024];
  while (count > 0) {
    const uint64_t slice = std::min<uint64_t>(count, sizeof buffer);
    walk.stream.Read(buffer, slice);
    if (walk.stream.HasError()) return file_error::Make(LOCATION_HERE, file_error::kRead, walk.stream.TakeError());
    walk.position += slice;
    count -= slice;
  }
  // Reached also for a count of 0, which is how a dropped record without a name gets its header
  // marked as passed over. A read that fails midway leaves safe where it was.
  walk.safe = walk.position;
  return Common::Error();
}

// Moves forward by count within the current record.
Common::Error SeekPast(Walk& walk, uint64_t count) {
  if (count == 0) return Common::Error();
  const uint64_t expected = walk.position + count;
  const uint64_t now = walk.stream.SeekRel(static_cast<int64_t>(count));
  if (walk.stream.HasError()) return file_error::Make(LOCATION_HERE, file_error::kSeek, walk.stream.TakeError());
  // A file that stops at its end shows here that the record claims more data than there is: from
  // 40, a move of 100 in a stream of 90 bytes arrives at 90, not 140. The comparison needs the
  // stream's own position to equal walk.position, so the walk must start with the stream at 0.
  if (now != expected) return file_error::Make(LOCATION_HERE, file_error::kSeek);
  walk.position += count;
  walk.safe = walk.position;
  return Common::Error();
}

// A record that goes nowhere: its name (and a sparse block's offset) read,
// its data passed over whole.
Common::Error SkipRecord(Walk& walk, const StreamHeader& header) {
  // For a sparse block with 108 data bytes and no name, 8 bytes are read and the remaining 100
  // sought.
  const uint64_t offset_bytes = header.kind == kBackupSparseBlock ? 8 : 0;
  if (Common::Error error = ReadPast(walk, header.name_size + offset_bytes); error.Failed()) return error;
  return SeekPast(walk, static_cast<uint64_t>(header.data_size) - offset_bytes);
}

// advance: the stream bytes the buffer stands for (0 for a header read before).
Common::Error Deliver(Walk& walk, std::unique_ptr<raw_data> buffer, uint64_t bytes, uint64_t advance) {
  // The buffer belongs to the consumer from here on, even if the write fails. Position and safe
  // move only after the error check, so a refused buffer is not counted.
  walk.consumer->Write(std::move(buffer));
  if (walk.consumer->HasError())
    return file_error::Make(LOCATION_HERE, file_error::kWrite, walk.consumer->PeekError());
  walk.position += advance;
  walk.safe = walk.position;
  // Asked after safe has moved: a cancelled walk still counts the buffer just written, and a later
  // pass does not send it twice.
  if (walk.callback && !walk.callback->AddProgress(bytes)) return file_error::Make(LOCATION_HERE, file_error::kCanceled);
  return Common::Error();
}

Common::Error ReadStreamData(Walk& walk, const StreamHeader& header) {
  // The position already stands behind the header. In the first record a resume of 0 therefore
  // sends the header, while a resume of 20 leaves it out.
  if (walk.resume < walk.position) {
    std::unique_ptr<raw_data> copy(walk.consumer->HasError() ? nullptr
                                                              : walk.consumer->MakeRawData(kStreamHeaderSize));
    if (!copy) return file_error::Make(LOCATION_HERE, file_error::kNoMemory, walk.consumer->PeekError());
    std::memcpy(copy->data + copy->offset, header.bytes, kStreamHeaderSize);
    // The advance is 0 because ReadStreamHeader has already counted these 20 bytes.
    if (Common::Error error = Deliver(walk, std::move(copy), kStreamHeaderSize, 0); error.Failed()) return error;
  } else {
    walk.safe = walk.position;
  }
  uint64_t name_left = header.name_size;
  uint64_t data_left = static_cast<uint64_t>(header.data_size);
  while (name_left + data_left > 0) {
    // With resume 50, a header ending at 20, a 10-byte name and 100 data bytes, the name is read,
    // 20 data bytes are sought and 80 are left to deliver. A record that ends before resume uses
    // up both counts and leaves the loop.
    if (walk.position < walk.resume) {
      // Before the resume position: the name is read past, the data sought.
      const uint64_t gap = walk.resume - walk.position;
      const uint64_t name_part = std::min(name_left, gap);
      if (Common::Error error = ReadPast(walk, name_part); error.Failed()) return error;
      name_left -= name_part;
      // Resume lies inside the name, so the next turn delivers the rest of the name from there.
      if (name_left > 0) continue;
      const uint64_t data_part = std::min(data_left, walk.resume - walk.position);
      if (Common::Error error = SeekPast(walk, data_part); error.Failed()) return error;
      data_left -= data_part;
      continue;
    }
    std::unique_ptr<raw_data> buffer(walk.consumer->HasError() ? nullptr : walk.consumer->MakeRawData(kChunkSize));
    if (!buffer) return file_error::Make(LOCATION_HERE, file_error::kNoMemory, walk.consumer->PeekError());
    // Bounded by the buffer's own capacity, since MakeRawData is virtual and a consumer may hand
    // out another size than the one asked for.
    const uint64_t bytes = std::min<uint64_t>(buffer->capacity, name_left + data_left);
    walk.stream.Read(buffer->data + buffer->offset, bytes);
    if (walk.stream.HasError()) return file_error::Make(LOCATION_HERE, file_error::kRead, walk.stream.TakeError());
    buffer->length = static_cast<size_t>(bytes);
    // Name and data share buffers, name first. A 10-byte name with 70000 data bytes fills the
    // first buffer with 10 and 65526 bytes, leaving 4474 for the second.
    const uint64_t from_name = std::min(name_left, bytes);
    name_left -= from_name;
    data_left -= bytes - from_name;
    if (Common::Error error = Deliver(walk, std::move(buffer), bytes, bytes); error.Failed()) return error;
  }
  return Common::Error();
}

}  // namespace

// Each turn reads one header and consumes that record whole, so the stream stands at the next
// header. Bytes before resume count as reached even where safe lags, for instance when reading
// past a long name fails after its first slice.
Common::Error ChunkNTBackupStream(file_backup_stream* consumer, ri_file& stream, uint32_t flags,
                                  ChunkNTBackupStreamCallback* callback, uint64_t resume, uint64_t* reached) {
  Walk walk{stream, 0, 0, resume, nullptr, callback};
  Common::Error result;
  for (;;) {
    StreamHeader header;
    bool ended = false;
    Common::Error step = ReadStreamHeader(walk, header, ended);
    // Only an end exactly between two records finishes the walk without an error.
    if (!step.Failed() && ended) break;
    if (!step.Failed()) {
      const bool data = header.kind == kBackupData || header.kind == kBackupSparseBlock;
      // Sparse blocks follow the data flag. A dropped record is passed over whole, wherever resume
      // lies.
      walk.consumer = (data ? !(flags & kChunkDropData) : !(flags & kChunkDropOther)) ? consumer : nullptr;
      step = walk.consumer ? ReadStreamData(walk, header) : SkipRecord(walk, header);
    }
    if (step.Failed()) {
      result = file_error::Make(LOCATION_HERE, file_error::kRead, step);
      break;
    }
  }
  // Bytes read but never delivered (a failed read, a refused buffer) are
  // not reached: a later pass delivers them.
  if (reached) *reached = std::max(walk.safe, std::min(resume, walk.position));
  return result;
}

// ---------------------------------------------------------------------------
// Security blobs

namespace {

// Serialise and Deserialise match entries by index alone, so this order is part of the blob's
// layout and changing it would misread stored blobs.
constexpr uint32_t kInformationOrder[4] = {DACL_SECURITY_INFORMATION, GROUP_SECURITY_INFORMATION,
                                           OWNER_SECURITY_INFORMATION, 8 /* SACL */};

// Whether a self-relative descriptor holds the component asked for.
bool HoldsPart(const uint8_t* descriptor, uint32_t length, uint32_t information) {
  if (length < sizeof(SECURITY_DESCRIPTOR_RELATIVE)) return false;
  SECURITY_DESCRIPTOR_RELATIVE head;
  std::memcpy(&head, descriptor, sizeof head);
  switch (information) {
    // Tested by flag and not by offset: a DACL that is present with offset 0 is a null DACL, which
    // differs from having none. Owner and group have no such flag, so their offsets decide.
    case DACL_SECURITY_INFORMATION: return (head.Control & SE_DACL_PRESENT) != 0;
    case GROUP_SECURITY_INFORMATION: return head.Group != 0;
    case OWNER_SECURITY_INFORMATION: return head.Owner != 0;
    default: return (head.Control & 0x0010 /* SE_SACL_PRESENT */) != 0;
  }
}

}  // namespace

FileSecurityBlobs::FileSecurityBlobs() {
  // Set once; Get and Deserialise clear only the bytes and lengths.
  for (int i = 0; i < 4; ++i) entries[i].information = kInformationOrder[i];
}

bool FileSecurityBlobs::Get(const char16_t* path) {
  for (Entry& entry : entries) {
    entry.bytes.reset();
    entry.length = 0;
    DWORD needed = 0;
    // The call without a buffer is expected to fail and report the size needed. Any other outcome
    // leaves this entry empty and goes on to the next.
    if (::GetFileSecurityW(path, entry.information, nullptr, 0, &needed) ||
        ::GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0)
      continue;
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[needed]);
    if (!bytes || !::GetFileSecurityW(path, entry.information, bytes.get(), needed, &needed)) continue;
    // The call can succeed with a descriptor that lacks the part; keeping it would make Set apply
    // a part the file never had.
    if (!HoldsPart(bytes.get(), needed, entry.information)) continue;
    entry.bytes = std::move(bytes);
    entry.length = needed;
  }
  return true;
}

bool FileSecurityBlobs::Set(const char16_t* path) {
  for (Entry& entry : entries) {
    // One call for each part, so a refused one, such as a SACL without the needed privilege, does
    // not hold back the others.
    if (entry.length) ::SetFileSecurityW(path, entry.information, entry.bytes.get());
  }
  return true;
}

uint8_t* FileSecurityBlobs::Serialise(uint32_t& size) const {
  // Four 4-byte lengths, written for absent entries too. Lengths of 20, 0, 0 and 8 give 44.
  size = 16;
  for (const Entry& entry : entries) size += entry.length;
  auto* block = new (std::nothrow) uint8_t[size];
  if (!block) {
    size = 0;
    return nullptr;
  }
  uint8_t* at = block;
  for (const Entry& entry : entries) {
    for (int i = 0; i < 4; ++i) *at++ = static_cast<uint8_t>(entry.length >> (8 * i));
    if (entry.length) std::memcpy(at, entry.bytes.get(), entry.length);
    at += entry.length;
  }
  return block;
}

bool FileSecurityBlobs::Deserialise(const uint8_t* bytes, size_t size) {
  size_t at = 0;
  for (Entry& entry : entries) {
    entry.bytes.reset();
    entry.length = 0;
  }
  auto refuse = [&] {
    for (Entry& e : entries) {
      e.bytes.reset();
      e.length = 0;
    }
    return false;
  };
  for (Entry& entry : entries) {
    // Both checks keep at from passing size, so the subtraction cannot wrap. In a blob of 10
    // bytes, a first length of 8 is refused because only 6 bytes follow it.
    if (!bytes || size - at < 4) return refuse();
    const uint32_t length = Le32(bytes + at);
    at += 4;
    if (length > size - at) return refuse();
    // A descriptor whose parts lie outside its blob is damaged: it would be
    // read past its end when applied.
    if (length && !platform::SecurityDescriptorFits(bytes + at, length)) return refuse();
    if (length) {
      entry.bytes.reset(new (std::nothrow) uint8_t[length]);
      if (!entry.bytes) return false;
      std::memcpy(entry.bytes.get(), bytes + at, length);
      entry.length = length;
    }
    at += length;
  }
  return true;
}
