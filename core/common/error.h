// Common::Error: a handle to a reference-counted chain of immutable error
// records. The head is the error, each record's next is its reason.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/common/location.h"

namespace Common {

struct ErrorNode;

// The operations of one record kind.
struct ErrorNodeType {
  void (*Free)(ErrorNode* node);
  ErrorNode* (*Clone)(const ErrorNode* node);  // count 1, next null; null on no memory
  std::u16string (*GetMessage)(const ErrorNode* node);
  uint64_t (*GetNumber)(const ErrorNode* node, const char* name);
  const char* (*GetString)(const ErrorNode* node, const char* name);
  const char16_t* (*GetWideString)(const ErrorNode* node, const char* name);
  const char* (*GetNames)(const ErrorNode* node);  // comma-separated, "$module" last
};

// One record: a header followed by its payload in the same block.
struct ErrorNode {
  std::atomic<int32_t> refs;
  int32_t code;
  ErrorNode* next;
  const ErrorNodeType* type;
  ErrorLocation location;
  uint32_t size;     // bytes of the whole record (system records keep their value here)
  uint64_t message;  // 0 none; < size offset into the record; else a text address

  unsigned char* Payload() { return reinterpret_cast<unsigned char*>(this + 1); }
  const unsigned char* Payload() const { return reinterpret_cast<const unsigned char*>(this + 1); }
  // The message word read as an address inside or outside the record.
  const void* MessageAddress() const;
};

inline constexpr int32_t kErrorThreadCreate = 7;
inline constexpr int32_t kErrorSemaphoreCreate = 20;
inline constexpr int32_t kErrorSemaphoreSignal = 21;
inline constexpr int32_t kErrorSemaphoreWait = 22;
inline constexpr int32_t kErrorTokenAccess = 26;
inline constexpr int32_t kErrorSystemRecord = 0xFFF0;
inline constexpr int32_t kErrorOutOfMemory = 0xFFF2;

// The module text every record kind of this program answers for "$module".
inline constexpr const char* kModuleName = "pf_tool_vsa64_125";

class Error {
 public:
  Error() noexcept = default;
  // Takes over one reference the caller holds on head (may be null).
  static Error Adopt(ErrorNode* head) noexcept;

  Error(const Error& other) noexcept;
  Error(Error&& other) noexcept : head_(other.head_) { other.head_ = nullptr; }
  Error& operator=(const Error& other) noexcept;
  Error& operator=(Error&& other) noexcept;
  ~Error();

  // The head's code; 0 for the empty error.
  int32_t Code() const noexcept { return head_ ? head_->code : 0; }
  bool Failed() const noexcept { return Code() != 0; }
  bool Empty() const noexcept { return head_ == nullptr; }
  const ErrorNode* Head() const noexcept { return head_; }

  // The head record's message; empty for the empty error.
  std::u16string Message() const;

  Error& SetReason(const Error& reason);
  Error GetReason() const;
  Error FindCode(int32_t code) const;
  // Throws a copy of this error when its code is not 0.
  const Error& ThrowIfFailed() const;

  // System-error reasons (record code 0xFFF0).
  Error& AddWindowsError(int32_t win32_error);
  Error& AddHResult(int32_t hresult);
  Error& AddNTStatus(int32_t status);

  // The process-wide always-empty error.
  static const Error& NoError();

 private:
  ErrorNode* head_ = nullptr;
};

// Creators: code 0 gives the empty error; no memory gives the fallback record.
Error MakeError(ErrorLocation location, int32_t code);
Error MakeErrorA(ErrorLocation location, int32_t code, const char* text);
Error MakeErrorW(ErrorLocation location, int32_t code, const char16_t* text);
Error MakeErrorW(ErrorLocation location, int32_t code, const std::u16string& text);

// Every user-visible wide literal that becomes an error message passes here.
inline const char16_t* MessageText(const char16_t* text) { return text; }

std::string ErrorLocationToText(const ErrorLocation& location);
std::string ErrorToText(const Error& error);  // cut to 255 characters

// One kept copy per distinct text for the life of the process (null on no memory).
const char* InternErrorText(const char* text);

// The static out-of-memory record (code 0xFFF2), never freed.
ErrorNode* GetFallbackErrorNode();

// "$module" gives kModuleName, any other name null.
const char* GetModuleParameter(const char* name);

// Building blocks for record kinds of other parts of the system.
namespace error_detail {
// A new block of header + payload bytes, header filled (refs 0, next null,
// size = whole block), payload zeroed; null on no memory.
ErrorNode* AllocateNode(const ErrorNodeType* type, int32_t code, const ErrorLocation& location,
                        std::size_t payload_bytes);
void FreeNode(ErrorNode* node);                 // array delete of the block
ErrorNode* CloneNode(const ErrorNode* node);    // generic copy of size bytes
void AddRef(ErrorNode* node);
void Release(ErrorNode* node);                  // iterative over the chain
// Generic type-table pieces.
std::u16string NoMessage(const ErrorNode*);
uint64_t NoNumber(const ErrorNode*, const char*);
const char* ModuleString(const ErrorNode*, const char* name);
const char16_t* NoWideString(const ErrorNode*, const char*);
const char* ModuleNames(const ErrorNode*);
}  // namespace error_detail

}  // namespace Common
