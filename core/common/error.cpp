/*
 * Builds, shares and frees chains of error records, each a single block of header and payload. A
 * creator fills a new record whose count is 0, takes the first reference and hands it to an Error,
 * whose copies and destructor then move the count. Because several handles can share a record, a
 * reason is linked in place only while the head's count is 1, and otherwise into a copy of the
 * head. Freeing, cloning and reading go through the record's type table, so records of different
 * kinds can stand in one chain.
 */
#include "core/common/error.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string_view>

namespace Common {
namespace error_detail {

ErrorNode* AllocateNode(const ErrorNodeType* type, int32_t code, const ErrorLocation& location,
                        std::size_t payload_bytes) {
  std::size_t total = sizeof(ErrorNode) + payload_bytes;
  // The record keeps its size in 32 bits, so a larger block is refused like a failed allocation.
  if (total > UINT32_MAX) return nullptr;
  auto* block = new (std::nothrow) unsigned char[total];
  if (!block) return nullptr;
  // Readers of the payload count on this zeroing: ReadRecord copies texts without their NUL and
  // leaves it to the zeros here.
  std::memset(block, 0, total);
  auto* node = new (block) ErrorNode;
  // No reference is held yet; the caller must set or raise the count before an Error adopts the
  // record, or the first Release would not see it fall from 1 to 0.
  node->refs.store(0, std::memory_order_relaxed);
  node->code = code;
  node->next = nullptr;
  node->type = type;
  node->location = location;
  node->size = static_cast<uint32_t>(total);
  node->message = 0;
  return node;
}

void FreeNode(ErrorNode* node) {
  // The header was built by placement new inside a byte array, so it is destroyed by hand and the
  // block deleted as the array it was allocated as.
  node->~ErrorNode();
  delete[] reinterpret_cast<unsigned char*>(node);
}

// A message offset counts from the record's start and so stays right in the copy; a message
// address outside the record is shared. The old next is dropped because copying it would add a
// pointer that no count covers.
ErrorNode* CloneNode(const ErrorNode* node) {
  auto* block = new (std::nothrow) unsigned char[node->size];
  if (!block) return nullptr;
  std::memcpy(block, static_cast<const void*>(node), node->size);
  auto* copy = reinterpret_cast<ErrorNode*>(block);
  copy->refs.store(1, std::memory_order_relaxed);
  copy->next = nullptr;
  return copy;
}

void AddRef(ErrorNode* node) {
  if (node) node->refs.fetch_add(1, std::memory_order_relaxed);
}

// A record owns one reference on its next, which is dropped in the following round once the record
// is freed. The walk ends at the first record someone else still holds: if a handle also holds the
// reason, the head is freed and the reason's count goes from 2 to 1. A loop keeps long chains from
// using up the stack.
void Release(ErrorNode* node) {
  while (node) {
    if (node->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    ErrorNode* next = node->next;
    node->type->Free(node);
    node = next;
  }
}

std::u16string NoMessage(const ErrorNode*) { return {}; }
uint64_t NoNumber(const ErrorNode*, const char*) { return 0; }
const char* ModuleString(const ErrorNode*, const char* name) { return GetModuleParameter(name); }
const char16_t* NoWideString(const ErrorNode*, const char*) { return nullptr; }
const char* ModuleNames(const ErrorNode*) { return "$module"; }

}  // namespace error_detail

using namespace error_detail;

namespace {

std::u16string NarrowMessage(const ErrorNode* node) {
  auto* text = static_cast<const unsigned char*>(node->MessageAddress());
  std::u16string out;
  if (!text) return out;
  // Each byte becomes one unit, so 0xE9 gives U+00E9; read as a signed char it would turn into
  // 0xFFE9.
  for (; *text; ++text) out.push_back(static_cast<char16_t>(*text));  // no code page
  return out;
}

std::u16string WideMessage(const ErrorNode* node) {
  auto* text = static_cast<const char16_t*>(node->MessageAddress());
  return text ? std::u16string(text) : std::u16string();
}

const ErrorNodeType kPlainType = {FreeNode,   CloneNode,    NoMessage,  NoNumber,
                                  ModuleString, NoWideString, ModuleNames};
const ErrorNodeType kNarrowType = {FreeNode,     CloneNode,    NarrowMessage, NoNumber,
                                   ModuleString, NoWideString, ModuleNames};
const ErrorNodeType kWideType = {FreeNode,     CloneNode,    WideMessage, NoNumber,
                                 ModuleString, NoWideString, ModuleNames};

// The fallback record: its count starts at 1 and so never reaches 0.
struct FallbackNode {
  ErrorNode node;
  FallbackNode() {
    node.refs.store(1, std::memory_order_relaxed);
    node.code = kErrorOutOfMemory;
    node.next = nullptr;
    node.type = &kPlainType;
    node.location = ErrorLocation{};
    node.size = sizeof(ErrorNode);
    node.message = 0;
  }
};

Error MakeWithPayload(const ErrorNodeType* type, const ErrorLocation& location, int32_t code,
                      const void* text, std::size_t text_bytes) {
  // Code 0 means no error, so a text given with it is dropped.
  if (code == 0) return Error();
  ErrorNode* node = AllocateNode(type, code, location, text ? text_bytes : 0);
  if (!node) {
    // The fallback record is shared and static: the requested code and text are lost, and the
    // caller sees kErrorOutOfMemory.
    node = GetFallbackErrorNode();
  } else if (text) {
    std::memcpy(node->Payload(), text, text_bytes);
    // The payload holds at least the text's NUL, so this offset is below size and MessageAddress
    // takes it as lying inside the record.
    node->message = sizeof(ErrorNode);
  }
  AddRef(node);
  return Error::Adopt(node);
}

}  // namespace

const void* ErrorNode::MessageAddress() const {
  if (message == 0) return nullptr;
  if (message < size) return reinterpret_cast<const unsigned char*>(this) + message;
  return reinterpret_cast<const void*>(static_cast<uintptr_t>(message));
}

ErrorNode* GetFallbackErrorNode() {
  static FallbackNode fallback;
  return &fallback.node;
}

const char* GetModuleParameter(const char* name) {
  return name && std::strcmp(name, "$module") == 0 ? kModuleName : nullptr;
}

Error Error::Adopt(ErrorNode* head) noexcept {
  Error e;
  e.head_ = head;
  return e;
}

Error::Error(const Error& other) noexcept : head_(other.head_) { AddRef(head_); }

Error& Error::operator=(const Error& other) noexcept {
  // The new chain is referenced before the old one is released; in a self-assignment of a sole
  // handle the other order would free the record still being assigned.
  AddRef(other.head_);
  Release(head_);
  head_ = other.head_;
  return *this;
}

Error& Error::operator=(Error&& other) noexcept {
  if (this != &other) {
    Release(head_);
    head_ = other.head_;
    other.head_ = nullptr;
  }
  return *this;
}

Error::~Error() { Release(head_); }

std::u16string Error::Message() const { return head_ ? head_->type->GetMessage(head_) : u""; }

// Replaces the head's reason, or makes the reason the whole error when this one is empty. Other
// handles on the same head keep their old reason, since a shared head is cloned first; if that
// fails, this error stays as it was. The fallback record has a base count of 1 besides its
// handles, so it is cloned and not changed.
Error& Error::SetReason(const Error& reason) {
  ErrorNode* r = reason.head_;
  AddRef(r);
  if (!head_) {
    head_ = r;
  } else if (head_->refs.load(std::memory_order_acquire) == 1) {
    ErrorNode* old = head_->next;
    head_->next = r;
    Release(old);
  } else {
    ErrorNode* copy = head_->type->Clone(head_);
    if (!copy) {
      Release(r);
      return *this;
    }
    copy->next = r;
    Release(head_);
    head_ = copy;
  }
  return *this;
}

Error Error::GetReason() const {
  if (!head_ || !head_->next) return Error();
  AddRef(head_->next);
  return Adopt(head_->next);
}

// The search includes the head, and the result carries the reasons below the record found.
Error Error::FindCode(int32_t code) const {
  for (ErrorNode* n = head_; n; n = n->next) {
    if (n->code == code) {
      AddRef(n);
      return Adopt(n);
    }
  }
  return Error();
}

const Error& Error::ThrowIfFailed() const {
  if (head_ && head_->code != 0) throw Error(*this);
  return *this;
}

const Error& Error::NoError() {
  static const Error none;
  return none;
}

Error MakeError(ErrorLocation location, int32_t code) {
  return MakeWithPayload(&kPlainType, location, code, nullptr, 0);
}

Error MakeErrorA(ErrorLocation location, int32_t code, const char* text) {
  return MakeWithPayload(&kNarrowType, location, code, text, text ? std::strlen(text) + 1 : 0);
}

Error MakeErrorW(ErrorLocation location, int32_t code, const char16_t* text) {
  std::size_t units = text ? std::char_traits<char16_t>::length(text) : 0;
  // The size is in bytes and includes the 2-byte NUL: two units of text take 6.
  return MakeWithPayload(&kWideType, location, code, text, text ? units * 2 + 2 : 0);
}

Error MakeErrorW(ErrorLocation location, int32_t code, const std::u16string& text) {
  return MakeErrorW(location, code, text.c_str());
}

std::string ErrorLocationToText(const ErrorLocation& location) {
  char tag[32];
  std::snprintf(tag, sizeof tag, "0x%" PRIx64, location.line_tag);
  std::string out = tag;
  if (location.file) {
    out += ", ";
    out += location.file;
    out += ':';
    out += std::to_string(static_cast<uint64_t>(location.line));
  }
  if (location.function) {
    out += ", ";
    out += location.function;
  }
  return out;
}

// Code 0x4000e with tag 0 and no file or function gives "Error: 0x0004000e, tag: 0x0".
std::string ErrorToText(const Error& error) {
  const ErrorNode* head = error.Head();
  ErrorLocation none;
  char code[16];
  std::snprintf(code, sizeof code, "%08x", static_cast<uint32_t>(error.Code()));
  std::string out = std::string("Error: 0x") + code + ", tag: " +
                    ErrorLocationToText(head ? head->location : none);
  if (out.size() > 255) out.resize(255);
  return out;
}

// Records keep bare pointers to file and function names, so a name read from a passing buffer
// needs a copy that outlives every record. The lock covers lookup and insertion together, which
// keeps two threads from storing the same text twice.
const char* InternErrorText(const char* text) {
  if (!text) return nullptr;
  struct Less {
    using is_transparent = void;
    bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) < 0; }
  };
  static std::mutex lock;
  static std::set<const char*, Less>* kept = new std::set<const char*, Less>;  // lives to exit
  std::lock_guard<std::mutex> guard(lock);
  auto it = kept->find(text);
  if (it != kept->end()) return *it;
  std::size_t n = std::strlen(text) + 1;
  auto* copy = new (std::nothrow) char[n];
  if (!copy) return nullptr;
  std::memcpy(copy, text, n);
  try {
    kept->insert(copy);
  } catch (const std::bad_alloc&) {
    // The set holds only pointers, so a copy it did not take must be freed here.
    delete[] copy;
    return nullptr;
  }
  return copy;
}

}  // namespace Common
