/*
 * Turns an error chain into bytes and rebuilds a chain from them. Writing goes from the head down
 * the reasons and puts the records one after another behind a version byte, collecting them in a
 * DynamicBuffer that empties itself when a write fails. Reading checks each record against the
 * input's length, lays it out in one block of a kind of its own and links it behind the previous
 * one; it stops at the first record it cannot read and keeps those before it. Both directions meet
 * in the type table: a rebuilt record answers the same calls, so it can be written again.
 */
#include "core/common/error_binary.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "core/common/text.h"

namespace Common {

using namespace error_detail;

// ---- DynamicBuffer ----

DynamicBuffer::~DynamicBuffer() { delete[] data_; }

// Appends count bytes, or count zeros when bytes is null. A failure frees everything collected so
// far, so no half-written result is left behind.
bool DynamicBuffer::Write(const void* bytes, size_t count) {
  constexpr size_t kMax = static_cast<size_t>(PTRDIFF_MAX);
  // Comparing with the room left avoids the overflow that length_ + count could have.
  if (count > kMax - length_) {
    Clear();
    return false;
  }
  size_t needed = length_ + count;
  if (needed > capacity_) {
    size_t grown = capacity_ + capacity_ / 2;
    // Grows by half, or straight to the needed size if that is more: from a capacity of 100, a
    // need of 101 gives 150 and a need of 400 gives 400. An empty buffer has nothing to grow by
    // half and takes exactly what it needs.
    size_t capacity = needed > grown ? needed : (grown < kMax ? grown : kMax);
    auto* data = new (std::nothrow) uint8_t[capacity];
    if (!data) {
      Clear();
      return false;
    }
    if (length_) std::memcpy(data, data_, length_);
    delete[] data_;
    data_ = data;
    capacity_ = capacity;
  }
  if (count) {
    if (bytes) {
      std::memcpy(data_ + length_, bytes, count);
    } else {
      std::memset(data_ + length_, 0, count);
    }
  }
  length_ = needed;
  return true;
}

// Overwrites bytes already written and never extends the buffer; a range reaching past the end is
// refused and changes nothing. The offset is tested first so that the subtraction cannot wrap.
bool DynamicBuffer::WriteAt(size_t offset, const void* bytes, size_t count) {
  if (offset > length_ || count > length_ - offset) return false;
  if (count) {
    if (bytes) {
      std::memcpy(data_ + offset, bytes, count);
    } else {
      std::memset(data_ + offset, 0, count);
    }
  }
  return true;
}

void DynamicBuffer::Clear() {
  delete[] data_;
  data_ = nullptr;
  length_ = 0;
  capacity_ = 0;
}

// The caller takes over the block and must free it with delete[]; the buffer is empty and can be
// used again.
uint8_t* DynamicBuffer::Release() {
  uint8_t* data = data_;
  data_ = nullptr;
  length_ = 0;
  capacity_ = 0;
  return data;
}

namespace {

constexpr uint8_t kVersion = 0x01;
constexpr size_t kRecordHead = 12;  // code and tag

// ---- writer ----

bool WriteU32(Buffer& out, uint32_t v) {
  uint8_t b[4];
  // Low byte first whatever the host's order: 0x0004000e is written as 0e 00 04 00.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return out.Write(b, sizeof b);
}

bool WriteU64(Buffer& out, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return out.Write(b, sizeof b);
}

bool WriteByte(Buffer& out, uint8_t b) { return out.Write(&b, 1); }

// The text with its NUL.
bool WriteText(Buffer& out, const char* text) { return out.Write(text, std::strlen(text) + 1); }

bool WriteTextEntry(Buffer& out, const char* name, const char* value) {
  return WriteText(out, name) && WriteByte(out, 'A') && WriteText(out, value);
}

// A record is the code, the tag, the message with its NUL, the entries and a zero byte. An entry
// is a name with its NUL, a type byte and a value: 'A' and 'W' are followed by text with its NUL,
// 'N' by 8 bytes.
bool WriteRecord(Buffer& out, const ErrorNode* node) {
  const ErrorNodeType* type = node->type;
  if (!WriteU32(out, static_cast<uint32_t>(node->code)) || !WriteU64(out, node->location.line_tag)) {
    return false;
  }
  std::string utf8;
  WideToUtf8(utf8, type->GetMessage(node).c_str(), SIZE_MAX);
  if (!WriteText(out, utf8.c_str())) return false;

  const char* names = type->GetNames(node);
  std::string_view list = names ? names : "";
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string name(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // An empty name would begin with the zero byte that ends a record, and the reader would stop
    // there.
    if (name.empty()) continue;
    if (!WriteText(out, name.c_str())) return false;
    // The type table does not tell a parameter's type, so it is found by asking: narrow text
    // first, then wide text, and what has neither is written as a number.
    if (const char* s = type->GetString(node, name.c_str())) {
      if (!WriteByte(out, 'A') || !WriteText(out, s)) return false;
    } else if (const char16_t* w = type->GetWideString(node, name.c_str())) {
      WideToUtf8(utf8, w, SIZE_MAX);
      if (!WriteByte(out, 'W') || !WriteText(out, utf8.c_str())) return false;
    } else {
      if (!WriteByte(out, 'N') || !WriteU64(out, type->GetNumber(node, name.c_str()))) return false;
    }
  }

  const ErrorLocation& at = node->location;
  // Location parts that are not set get no entry, and the reader then leaves them at their
  // defaults.
  if (at.file && !WriteTextEntry(out, "$file", at.file)) return false;
  if (at.function && !WriteTextEntry(out, "$func", at.function)) return false;
  if (at.line != 0) {
    if (!WriteText(out, "$line") || !WriteByte(out, 'N') || !WriteU64(out, at.line)) return false;
  }
  return WriteByte(out, 0);
}

// The empty error gives just the version byte, which DeserializeError reads as the empty error
// again. Strings built on the way may run out of memory, and that is reported as false like a
// failed write.
bool WriteChain(DynamicBuffer& out, const Error& error) {
  try {
    if (!WriteByte(out, kVersion)) return false;
    for (const ErrorNode* node = error.Head(); node; node = node->next) {
      if (!WriteRecord(out, node)) return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// ---- rebuilt record ----
// Payload: uint32 parameter count n; n + 1 uint32 offsets from the record's
// start (the names list, then each value); the UTF-16 message; the names
// list; the values, each a type byte and its value ('W' texts 2-aligned).

uint32_t ReadU32At(const ErrorNode* node, size_t offset) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(node) + offset, sizeof v);
  return v;
}

uint32_t ParameterCount(const ErrorNode* node) { return ReadU32At(node, sizeof(ErrorNode)); }

// Entry 0 is the names list, so the value of the parameter at rank r is entry r + 1.
uint32_t TableEntry(const ErrorNode* node, uint32_t index) {
  return ReadU32At(node, sizeof(ErrorNode) + 4 + 4 * size_t{index});
}

const char* RebuiltNames(const ErrorNode* node) {
  return reinterpret_cast<const char*>(node) + TableEntry(node, 0);
}

// The value (behind its type byte) of the first parameter called name, when
// its type is the one asked for.
const uint8_t* FindValue(const ErrorNode* node, const char* name, uint8_t type) {
  if (!name) return nullptr;
  std::string_view wanted(name);
  std::string_view list(RebuiltNames(node));
  uint32_t count = ParameterCount(node);
  // The position in the names list selects the value: in "a,b" the name "b" has rank 1 and its
  // value is at entry 2.
  for (uint32_t rank = 0; rank < count && !list.empty(); ++rank) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    if (item == wanted) {
      const uint8_t* value = reinterpret_cast<const uint8_t*>(node) + TableEntry(node, rank + 1);
      // A first match of another type ends the search with null; a later parameter of the same
      // name is not tried.
      return *value == type ? value + 1 : nullptr;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return nullptr;
}

std::u16string RebuiltMessage(const ErrorNode* node) {
  // ReadRecord stores at least the message's NUL, so the address is never null here.
  return std::u16string(static_cast<const char16_t*>(node->MessageAddress()));
}

uint64_t RebuiltNumber(const ErrorNode* node, const char* name) {
  const uint8_t* value = FindValue(node, name, 'N');
  if (!value) return 0;
  uint64_t v;
  // Numbers follow their type byte at whatever offset comes next, so they are copied out instead
  // of being read in place.
  std::memcpy(&v, value, sizeof v);
  return v;
}

const char* RebuiltString(const ErrorNode* node, const char* name) {
  return reinterpret_cast<const char*>(FindValue(node, name, 'A'));
}

const char16_t* RebuiltWideString(const ErrorNode* node, const char* name) {
  return reinterpret_cast<const char16_t*>(FindValue(node, name, 'W'));
}

// The plain clone is enough for this kind because everything in the payload is found by offsets
// from the record's start.
const ErrorNodeType kRebuiltType = {FreeNode,       CloneNode,         RebuiltMessage, RebuiltNumber,
                                    RebuiltString, RebuiltWideString, RebuiltNames};

// ---- reader ----

struct Entry {
  // name and value point into the input bytes, so an Entry must not outlive them.
  std::string_view name;
  uint8_t type;
  const uint8_t* value;      // 'A' and 'W': the text (NUL inside the input); 'N': 8 bytes
  size_t value_length;       // bytes without the NUL
  std::u16string wide;       // 'W' converted
};

uint64_t LoadU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint32_t LoadU32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Reads one record at pos; null when it is damaged or cut (or no memory).
// On success pos is behind the record's terminator.
ErrorNode* ReadRecord(const uint8_t* bytes, size_t length, size_t& pos) {
  // The caller has made sure that the 12 bytes of code and tag are there. A code of 0 would be a
  // record that is no error, so it is refused.
  const int32_t code = static_cast<int32_t>(LoadU32(bytes + pos));
  if (code == 0) return nullptr;
  ErrorLocation location;
  location.line_tag = LoadU64(bytes + pos + 4);
  size_t at = pos + kRecordHead;

  auto find_nul = [&](size_t from) -> const uint8_t* {
    // The search is bounded by the input's end, so a text that lacks its NUL makes the record
    // unreadable instead of running on.
    if (from >= length) return nullptr;
    return static_cast<const uint8_t*>(std::memchr(bytes + from, 0, length - from));
  };

  const uint8_t* message_end = find_nul(at);
  if (!message_end) return nullptr;
  std::u16string message;
  if (!Utf8ToWide(message, reinterpret_cast<const char*>(bytes + at),
                  static_cast<size_t>(message_end - (bytes + at)))) {
    return nullptr;
  }
  at = static_cast<size_t>(message_end - bytes) + 1;

  const char* file = nullptr;
  const char* function = nullptr;
  std::vector<Entry> params;
  size_t names_bytes = 0;
  for (;;) {
    if (at >= length) return nullptr;
    // A zero byte where a name would start ends the record.
    if (bytes[at] == 0) {
      ++at;
      break;
    }
    const uint8_t* name_end = find_nul(at);
    if (!name_end) return nullptr;
    Entry e;
    e.name = std::string_view(reinterpret_cast<const char*>(bytes + at),
                              static_cast<size_t>(name_end - (bytes + at)));
    at = static_cast<size_t>(name_end - bytes) + 1;
    if (at >= length) return nullptr;
    e.type = bytes[at++];
    if (e.type == 'A' || e.type == 'W') {
      const uint8_t* value_end = find_nul(at);
      if (!value_end) return nullptr;
      e.value = bytes + at;
      e.value_length = static_cast<size_t>(value_end - e.value);
      at += e.value_length + 1;
    } else if (e.type == 'N') {
      // at is at most length here, so the subtraction cannot wrap.
      if (length - at < 8) return nullptr;
      e.value = bytes + at;
      e.value_length = 8;
      at += 8;
    } else {
      return nullptr;
    }
    const char* value_text = reinterpret_cast<const char*>(e.value);
    // The location names count only with their expected type; a "$file" of type 'N', for instance,
    // is kept as an ordinary parameter.
    if (e.type == 'A' && e.name == "$file") {
      file = value_text;
    } else if (e.type == 'A' && e.name == "$func") {
      function = value_text;
    } else if (e.type == 'N' && e.name == "$line") {
      location.line = static_cast<uint32_t>(LoadU64(e.value));
    } else {
      // The names list is comma-separated, so a name holding a comma would
      // give every later value to the wrong name: the writer never makes one.
      if (e.name.find(',') != std::string_view::npos) return nullptr;
      if (e.type == 'W' && !Utf8ToWide(e.wide, value_text, e.value_length)) return nullptr;
      // The extra byte is the comma behind the name, or the list's NUL behind the last one: "a"
      // and "bc" take 2 + 3 = 5 bytes.
      names_bytes += e.name.size() + 1;
      params.push_back(std::move(e));
    }
  }

  // The record keeps only the pointer, and the input may be gone before the record is, so the name
  // is interned.
  if (file && !(location.file = InternErrorText(file))) return nullptr;
  if (function && !(location.function = InternErrorText(function))) return nullptr;

  // Lay out the block.
  const size_t count = params.size();
  // The count and count + 1 offsets: two parameters take 4 + 12 = 16 bytes behind the header.
  size_t size = sizeof(ErrorNode) + 4 + 4 * (count + 1);
  const size_t message_offset = size;  // 4-aligned
  size += (message.size() + 1) * 2;
  const size_t names_offset = size;
  // Without parameters the list is a lone NUL, which RebuiltNames gives as an empty text.
  size += names_bytes ? names_bytes : 1;
  std::vector<size_t> value_offsets(count);
  for (size_t i = 0; i < count; ++i) {
    const Entry& e = params[i];
    // An even offset moves up by one so that the type byte is odd and the text even: from 200 the
    // type goes to 201 and the text to 202. RebuiltWideString hands out this address as char16_t
    // without copying.
    if (e.type == 'W' && size % 2 == 0) ++size;  // text behind the type byte 2-aligned
    value_offsets[i] = size;
    size += 1 + (e.type == 'W' ? (e.wide.size() + 1) * 2 : e.type == 'A' ? e.value_length + 1 : 8);
  }
  // The table holds 32-bit offsets, so this limit must be checked before put_u32 narrows them.
  if (size > UINT32_MAX) return nullptr;

  ErrorNode* node = AllocateNode(&kRebuiltType, code, location, size - sizeof(ErrorNode));
  if (!node) return nullptr;
  auto* block = reinterpret_cast<uint8_t*>(node);
  auto put_u32 = [&](size_t offset, size_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    std::memcpy(block + offset, &u, sizeof u);
  };
  put_u32(sizeof(ErrorNode), count);
  put_u32(sizeof(ErrorNode) + 4, names_offset);
  std::memcpy(block + message_offset, message.c_str(), (message.size() + 1) * 2);
  node->message = message_offset;
  uint8_t* names = block + names_offset;
  for (size_t i = 0; i < count; ++i) {
    const Entry& e = params[i];
    // Commas go between names only; the byte left behind the last name is still zero and ends the
    // list.
    if (i) *names++ = ',';
    std::memcpy(names, e.name.data(), e.name.size());
    names += e.name.size();
    put_u32(sizeof(ErrorNode) + 8 + 4 * i, value_offsets[i]);
    uint8_t* value = block + value_offsets[i];
    *value++ = e.type;
    if (e.type == 'W') {
      std::memcpy(value, e.wide.c_str(), (e.wide.size() + 1) * 2);
    } else if (e.type == 'A') {
      std::memcpy(value, e.value, e.value_length);  // NUL already zeroed
    } else {
      // The input's low-byte-first number is stored in the host's order, which is how
      // RebuiltNumber copies it out.
      uint64_t v = LoadU64(e.value);
      std::memcpy(value, &v, sizeof v);
    }
  }
  // Moved only on success, so a refused record leaves the caller's position alone.
  pos = at;
  return node;
}

}  // namespace

std::vector<uint8_t> SerializeError(const Error& error) {
  DynamicBuffer buffer;
  if (!WriteChain(buffer, error)) return {};
  try {
    return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Length());
  } catch (const std::bad_alloc&) {
    return {};
  }
}

// On success the caller owns the block and frees it with delete[]; on failure the result is null
// and length 0.
uint8_t* SerializeError(const Error& error, size_t& length) {
  DynamicBuffer buffer;
  length = 0;
  if (!WriteChain(buffer, error)) return nullptr;
  length = buffer.Length();
  return buffer.Release();
}

// Gives the empty error when the version differs or not even the first record can be read. Fewer
// than 12 bytes behind the last record cannot hold a code and tag and are ignored.
Error DeserializeError(const uint8_t* bytes, size_t length) {
  if (!bytes || length < 1 + kRecordHead || bytes[0] != kVersion) return Error();
  ErrorNode* head = nullptr;
  ErrorNode* tail = nullptr;
  size_t pos = 1;
  while (length - pos >= kRecordHead) {
    ErrorNode* node;
    try {
      node = ReadRecord(bytes, length, pos);
    } catch (const std::bad_alloc&) {
      // Running out of memory is treated like a damaged record, so the records already linked are
      // still returned.
      node = nullptr;
    }
    if (!node) break;
    // This one reference belongs to whatever points at the record: the next of the record before
    // it, or for the head the Error that adopts it at the end.
    node->refs.store(1, std::memory_order_relaxed);
    if (tail) {
      tail->next = node;
    } else {
      head = node;
    }
    tail = node;
  }
  return Error::Adopt(head);
}

}  // namespace Common
