/*
 * Keeps operating-system and run-time failures as nodes of an error chain and turns them into text
 * on request. Each record kind has a table of functions through which a node is copied and its
 * message or parameters are read. System values sit in the node's size field and their text is
 * looked up at reading time; the other kinds keep their data in the payload. The makers fill a
 * fresh node, or take the fallback node unfilled when allocation fails, then add a reference and
 * let an Error adopt it.
 */
#include "core/common/system_error.h"

#include <cstring>

#include "platform/win/errors.h"

namespace Common {

using namespace error_detail;

namespace {

// ---- system-error record ----

ErrorNode* CloneSystemRecord(const ErrorNode* node) {
  // The size field holds the value, so the generic copy cannot be used.
  ErrorNode* copy = AllocateNode(node->type, node->code, node->location, 0);
  if (!copy) return nullptr;
  // Read as a length, a stored 0x80070005 would ask for a copy of about 2 GB, so the value is
  // carried over by hand.
  copy->size = node->size;
  copy->message = 0;
  // The copy leaves with its one reference already counted; the makers below get theirs from
  // AddRef.
  copy->refs.store(1, std::memory_order_relaxed);
  return copy;
}

std::u16string SystemRecordMessage(const ErrorNode* node) {
  return SystemErrorRecord::Text(SystemErrorRecord::Value(node));
}

uint64_t SystemRecordNumber(const ErrorNode* node, const char* name) {
  // An unknown name and a stored value of 0 give the same answer.
  if (name && std::strcmp(name, "code") == 0) return SystemErrorRecord::Value(node);
  return 0;
}

const char* SystemRecordNames(const ErrorNode*) { return "code,$module"; }

// The system's message for id from the given table, copied out of the buffer
// the system allocated.
bool LookUpMessage(DWORD flags, const void* source, DWORD id, LANGID language,
                   std::u16string& text) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is the address of this pointer, hence
  // the cast, and the block must go back through LocalFree. Inserts such as %1 stay in the text,
  // because no arguments are passed for them.
  char16_t* buffer = nullptr;
  DWORD n = FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                           source, id, language, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  bool found = n != 0 && buffer != nullptr;
  // n counts characters without the terminator. On failure text keeps its old content, so callers
  // test the result.
  if (found) text.assign(buffer, n);
  if (buffer) LocalFree(buffer);
  return found;
}

// ---- run-time error record ----

int64_t ErrnoValue(const ErrorNode* node) {
  int64_t value;
  // Copying the bytes asks nothing of the payload's alignment.
  std::memcpy(&value, node->Payload(), sizeof value);
  return value;
}

uint64_t ErrnoNumber(const ErrorNode* node, const char* name) {
  // A negative number wraps: -1 comes out as 0xFFFFFFFFFFFFFFFF, and a cast back to int64_t
  // restores it.
  if (name && std::strcmp(name, "Errno") == 0) return static_cast<uint64_t>(ErrnoValue(node));
  return 0;
}

const char* ErrnoNames(const ErrorNode*) { return "Errno,$module"; }

const ErrorNodeType kErrnoType = {FreeNode,     CloneNode,    NoMessage,  ErrnoNumber,
                                  ModuleString, NoWideString, ErrnoNames};

// ---- "function" record ----
// Payload: uint32 offset of the function text (0 for none), 4 bytes of
// padding, the UTF-16 message with its terminator, the function text.

uint32_t FunctionOffset(const ErrorNode* node) {
  uint32_t offset;
  std::memcpy(&offset, node->Payload(), sizeof offset);
  return offset;
}

std::u16string FunctionMessage(const ErrorNode* node) {
  auto* text = static_cast<const char16_t*>(node->MessageAddress());
  return text ? std::u16string(text) : std::u16string();
}

const char* FunctionString(const ErrorNode* node, const char* name) {
  if (name && std::strcmp(name, "function") == 0) {
    uint32_t offset = FunctionOffset(node);
    // The offset counts from the start of the node, not of the payload. Being no address, it stays
    // right in a byte-for-byte copy of the node.
    return offset ? reinterpret_cast<const char*>(node) + offset : nullptr;
  }
  return GetModuleParameter(name);
}

const char* FunctionNames(const ErrorNode*) { return "function,$module"; }

const ErrorNodeType kFunctionType = {FreeNode,       CloneNode,    FunctionMessage, NoNumber,
                                     FunctionString, NoWideString, FunctionNames};

constexpr size_t kFunctionHeader = 8;

}  // namespace

const ErrorNodeType SystemErrorRecord::kType = {FreeNode,     CloneSystemRecord, SystemRecordMessage,
                                                SystemRecordNumber, ModuleString, NoWideString,
                                                SystemRecordNames};

Error SystemErrorRecord::Make(ErrorLocation location, uint32_t value) {
  ErrorNode* node = AllocateNode(&kType, kErrorSystemRecord, location, 0);
  if (node) {
    node->size = value;
  } else {
    node = GetFallbackErrorNode();
  }
  AddRef(node);
  return Error::Adopt(node);
}

std::u16string SystemErrorRecord::Text(uint32_t value) {
  std::u16string text;
  bool found;
  // The mark picks the table and is taken off before the lookup: 0xD0000005 asks NTDLL for
  // 0xC0000005, while 0x80070005 goes to the system table whole.
  if (value & kNtStatusMark) {
    found = LookUpMessage(FORMAT_MESSAGE_FROM_HMODULE, GetModuleHandleA("NTDLL.DLL"),
                          value & ~kNtStatusMark, LANG_SYSTEM_DEFAULT, text);
  } else {
    found = LookUpMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, value, LANG_SYSTEM_DEFAULT, text);
  }
  if (!found) return {};
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    // "Access is denied.\r\n" leaves this loop as "Access is denied.\n" and the steps below cut it
    // to "Access is denied". The LF has to go first, or the full stop would not be the last
    // character.
    if (c != u'\r') out.push_back(c);
  }
  if (!out.empty() && out.back() == u'\n') out.pop_back();
  if (!out.empty() && out.back() == u'.' && out.find(u'\n') == std::u16string::npos) {
    out.pop_back();
  }
  return out;
}

Error& Error::AddWindowsError(int32_t win32_error) {
  // HRESULT_FROM_WIN32 turns error 5 into 0x80070005; 0 and values that are already negative stay
  // as they are.
  SetReason(SystemErrorRecord::Make(
      LOCATION_HERE, static_cast<uint32_t>(HRESULT_FROM_WIN32(static_cast<DWORD>(win32_error)))));
  return *this;
}

Error& Error::AddHResult(int32_t hresult) {
  SetReason(SystemErrorRecord::Make(LOCATION_HERE, static_cast<uint32_t>(hresult)));
  return *this;
}

Error& Error::AddNTStatus(int32_t status) {
  // Status 0xC0000005 is stored as 0xD0000005.
  SetReason(SystemErrorRecord::Make(LOCATION_HERE, static_cast<uint32_t>(status) | kNtStatusMark));
  return *this;
}

Error MakeErrnoError(ErrorLocation location, int32_t code, int errno_value) {
  if (code == 0) return Error::NoError();
  ErrorNode* node = AllocateNode(&kErrnoType, code, location, sizeof(int64_t));
  if (node) {
    int64_t value = errno_value;
    std::memcpy(node->Payload(), &value, sizeof value);
  } else {
    node = GetFallbackErrorNode();
  }
  AddRef(node);
  return Error::Adopt(node);
}

Error MakeFunctionError(ErrorLocation location, int32_t code, const char16_t* message,
                        const char* function) {
  if (code == 0) return Error();
  // Both sizes include the terminator. Message "Hi" and function "Open" take 6 and 5 bytes, so the
  // payload has 19 bytes with the message at 8 and the function at 14.
  size_t message_bytes = message ? (std::char_traits<char16_t>::length(message) + 1) * 2 : 0;
  size_t function_bytes = function ? std::strlen(function) + 1 : 0;
  ErrorNode* node =
      AllocateNode(&kFunctionType, code, location, kFunctionHeader + message_bytes + function_bytes);
  if (!node) {
    node = GetFallbackErrorNode();
  } else {
    unsigned char* payload = node->Payload();
    size_t at = kFunctionHeader;
    // The UTF-16 text comes before the narrow one, whose odd lengths could otherwise push it to an
    // odd address.
    if (message) {
      std::memcpy(payload + at, message, message_bytes);
      node->message = sizeof(ErrorNode) + at;
      at += message_bytes;
    }
    if (function) {
      std::memcpy(payload + at, function, function_bytes);
      uint32_t offset = static_cast<uint32_t>(sizeof(ErrorNode) + at);
      std::memcpy(payload, &offset, sizeof offset);
    }
  }
  AddRef(node);
  return Error::Adopt(node);
}

Error MakeFunctionError(ErrorLocation location, int32_t code, const std::u16string& message,
                        const char* function) {
  // A null character inside the string ends the stored message, and an empty string is stored as
  // an empty message rather than as none.
  return MakeFunctionError(location, code, message.c_str(), function);
}

std::u16string GetLogText(const ErrorNode* node) {
  if (!node) return {};
  std::u16string text = node->type->GetMessage(node);
  if (!text.empty() || node->code != kErrorSystemRecord) return text;
  uint64_t value = node->type->GetNumber(node, "code");
  // An errno record made with this same code answers 0 to "code" and ends here.
  if (value == 0) return {};
  // Text has already failed in the system's default language. What this second try finds keeps its
  // line ends, since the trimming is done in Text.
  if (LookUpMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(value),
                    LANG_USER_DEFAULT, text)) {
    return text;
  }
  return u"Unknown Win32 error";
}

}  // namespace Common
