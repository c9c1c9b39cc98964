/*
 * Turns failed Windows calls into file-layer error records. MakeFileError takes the thread's last
 * error, maps it through one table and attaches the raw number as the reason. The three path
 * makers share MakePathRecord, which packs a header, the message and up to two texts into a single
 * node. The node's type then supplies the accessors that find those texts again by parameter name,
 * so each maker and its accessors must agree on which offset holds what. FindFailedOperation
 * searches a chain of reasons for a recorded operation.
 */
#include "core/file/windows/file_errors.h"

#include <cstring>
#include <string>

#include "core/common/system_error.h"
#include "core/include/file/file.h"
#include "platform/win/errors.h"

namespace {

using Common::ErrorNode;
using Common::ErrorNodeType;
namespace detail = Common::error_detail;

struct MappedError {
  int32_t error;
  int32_t code;
};

// Each Windows number appears once, so the order of rows has no effect on the first-match scan in
// MapWin32FileError.
constexpr MappedError kMappedErrors[] = {
    {1, file_error::kNotSupported},
    {50, file_error::kNotSupported},
    {1005, file_error::kNotSupported},
    {2, file_error::kNotFound},
    {5, file_error::kAccessDenied},
    {32, file_error::kAccessDenied},
    {1326, file_error::kAccessDenied},
    {8, file_error::kNoMemory},
    {18, file_error::kEndOfFile},
    {38, file_error::kEndOfFile},
    {19, file_error::kReadOnly},
    {21, file_error::kNotReady},
    {33, file_error::kLock},
    {39, file_error::kDiskFull},
    {112, file_error::kDiskFull},
    {67, file_error::kNetworkDisconnected},
    {1203, file_error::kNetworkDisconnected},
    {1231, file_error::kNetworkDisconnected},
    {1232, file_error::kNetworkDisconnected},
    {123, file_error::kRename},
    {80, file_error::kAlreadyExists},  // an exclusive create of a name already taken
    {183, file_error::kAlreadyExists},
    {1219, file_error::kAlreadyExists},
    {1223, file_error::kCanceled},
};

// ---- records naming paths ----
// Payload: offsets (from the record's start; 0 for an absent text), a uint64
// number, then the UTF-16 message and the texts, each at an even offset.
// Which offset holds which parameter is told by the kind.

struct PathPayload {
  uint32_t first;      // "function" (narrow) / "Path" / "path"
  uint32_t second;     // "path" / unused / "name"
  uint32_t operation;  // "function,path": a file_error::Operation
  uint32_t pad;
  uint64_t number;  // "Hints"
};

// Valid only for nodes filled by MakePathRecord: check the node's type first when it may be of
// another kind.
const PathPayload& PayloadOf(const ErrorNode* node) {
  return *reinterpret_cast<const PathPayload*>(node->Payload());
}

// Offsets count from the node itself, not from its payload. Zero can mean absent because a real
// text always lies behind the node and the header.
template <class Char>
const Char* TextAt(const ErrorNode* node, uint32_t offset) {
  return offset ? reinterpret_cast<const Char*>(reinterpret_cast<const unsigned char*>(node) + offset) : nullptr;
}

std::u16string Message(const ErrorNode* node) {
  auto* text = static_cast<const char16_t*>(node->MessageAddress());
  return text ? std::u16string(text) : std::u16string();
}

// "function,path"
const char* FunctionPathString(const ErrorNode* node, const char* name) {
  if (name && std::strcmp(name, "function") == 0) return TextAt<char>(node, PayloadOf(node).first);
  return Common::GetModuleParameter(name);
}
const char16_t* FunctionPathWide(const ErrorNode* node, const char* name) {
  if (name && std::strcmp(name, "path") == 0) return TextAt<char16_t>(node, PayloadOf(node).second);
  return nullptr;
}
const char* FunctionPathNames(const ErrorNode*) { return "function,path,$module"; }
// The address of this table also serves as the kind's tag: FindFailedOperation compares it before
// reading the payload.
const ErrorNodeType kFunctionPathType = {detail::FreeNode,   detail::CloneNode,  Message,          detail::NoNumber,
                                         FunctionPathString, FunctionPathWide, FunctionPathNames};

// "Path,Hints"
uint64_t PathHintsNumber(const ErrorNode* node, const char* name) {
  // An unknown name also answers 0, so a caller can't tell it from a stored value of 0.
  return name && std::strcmp(name, "Hints") == 0 ? PayloadOf(node).number : 0;
}
const char16_t* PathHintsWide(const ErrorNode* node, const char* name) {
  // Here the path is the first text, while "function,path" records keep it second.
  if (name && std::strcmp(name, "Path") == 0) return TextAt<char16_t>(node, PayloadOf(node).first);
  return nullptr;
}
const char* PathHintsNames(const ErrorNode*) { return "Path,Hints,$module"; }
const ErrorNodeType kPathHintsType = {detail::FreeNode,     detail::CloneNode, Message,       PathHintsNumber,
                                      detail::ModuleString, PathHintsWide,     PathHintsNames};

// "path,name"
const char16_t* PathNameWide(const ErrorNode* node, const char* name) {
  if (!name) return nullptr;
  if (std::strcmp(name, "path") == 0) return TextAt<char16_t>(node, PayloadOf(node).first);
  if (std::strcmp(name, "name") == 0) return TextAt<char16_t>(node, PayloadOf(node).second);
  return nullptr;
}
const char* PathNameNames(const ErrorNode*) { return "path,name,$module"; }
const ErrorNodeType kPathNameType = {detail::FreeNode,     detail::CloneNode, Message,      detail::NoNumber,
                                     detail::ModuleString, PathNameWide,      PathNameNames};

// Counts bytes including the terminator, so the copied text can be read back as a plain string:
// u"ab" gives 6, null gives 0.
size_t WideBytes(const char16_t* text) {
  return text ? (std::char_traits<char16_t>::length(text) + 1) * sizeof(char16_t) : 0;
}
size_t NarrowBytes(const char* text) { return text ? std::strlen(text) + 1 : 0; }

// One record: the message, then up to two texts given as raw bytes.
Common::Error MakePathRecord(const ErrorNodeType* type, Common::ErrorLocation location, int32_t code,
                             const char16_t* message, const void* first, size_t first_bytes, const void* second,
                             size_t second_bytes, uint64_t number,
                             file_error::Operation operation = file_error::Operation::kOther) {
  if (code == 0) return Common::Error();
  const size_t message_bytes = WideBytes(message);
  // The 2 spare bytes cover alignment padding. Header and message have even sizes, so only an
  // odd-length narrow first text makes the second one move up, by one byte.
  ErrorNode* node =
      detail::AllocateNode(type, code, location, sizeof(PathPayload) + message_bytes + first_bytes + second_bytes + 2);
  if (!node) {
    // The fallback node has no room for a header or texts, so nothing is written to it and the
    // parameters are lost.
    node = Common::GetFallbackErrorNode();
  } else {
    unsigned char* payload = node->Payload();
    PathPayload header{};
    header.number = number;
    header.operation = static_cast<uint32_t>(operation);
    size_t at = sizeof(PathPayload);
    // Copies one text and answers its offset from the node's start, which is what TextAt expects;
    // this relies on the payload beginning sizeof(ErrorNode) bytes in. With a 24-byte header, a
    // 6-byte message goes at 24, a 5-byte function name at 30, and the path at 36 instead of 35.
    auto place = [&](const void* bytes, size_t count) -> uint32_t {
      if (!bytes) return 0;
      at = (at + 1) & ~size_t{1};  // wide texts keep their alignment after a narrow one
      std::memcpy(payload + at, bytes, count);
      const auto offset = static_cast<uint32_t>(sizeof(ErrorNode) + at);
      at += count;
      return offset;
    };
    if (message) node->message = place(message, message_bytes);
    header.first = place(first, first_bytes);
    header.second = place(second, second_bytes);
    // The header goes in last because its offsets are known only after the texts are placed; its
    // space was skipped at the start.
    std::memcpy(payload, &header, sizeof header);
  }
  detail::AddRef(node);
  return Common::Error::Adopt(node);
}

}  // namespace

// Both code and text are in-out, so the caller's values act as defaults. For example, 0x80070005
// is negative with facility 7, is cut to 5 and gives kAccessDenied.
void MapWin32FileError(int32_t system_error, int32_t& code, const char16_t*& text) {
  // A Windows error wrapped as a result code (facility 7).
  if (system_error < 0 && ((static_cast<uint32_t>(system_error) >> 16) & 0x1FFF) == 7)
    system_error = system_error & 0xFFFF;
  for (const MappedError& row : kMappedErrors) {
    if (row.error == system_error) {
      code = row.code;
      text = file_error::Text(row.code);
      return;
    }
  }
}

Common::Error MakeFileError(Common::ErrorLocation location, const char* function, int32_t code,
                            const char16_t* text) {
  // This must stay the first step, since mapping or allocating could change the thread's last
  // error.
  const auto system_error = static_cast<int32_t>(GetLastError());
  MapWin32FileError(system_error, code, text);
  Common::Error error = Common::MakeFunctionError(location, code, Common::MessageText(text), function);
  // The reason keeps the number as Windows gave it, even a wrapped one, because the mapping
  // unwraps only its own copy.
  error.AddWindowsError(system_error);
  return error;
}

Common::Error MakeFileError(Common::ErrorLocation location, const char* function, int32_t code) {
  return MakeFileError(location, function, code, file_error::Text(code));
}

Common::Error MakeFunctionPathError(Common::ErrorLocation location, int32_t code, const char16_t* text,
                                    const char* function, const char16_t* path, file_error::Operation operation) {
  return MakePathRecord(&kFunctionPathType, location, code, text, function, NarrowBytes(function), path,
                        WideBytes(path), 0, operation);
}

Common::Error file_error::FindFailedOperation(const Common::Error& error, Operation operation) {
  // Starts at the error itself and follows the reasons, so the outermost match wins and is
  // returned with its own reasons. Searching for kOther also matches records made without naming
  // an operation.
  for (Common::Error e = error; e.Failed(); e = e.GetReason()) {
    // The fallback record of no memory has another type, and no payload.
    if (e.Head()->type == &kFunctionPathType && PayloadOf(e.Head()).operation == static_cast<uint32_t>(operation)) {
      return e;
    }
  }
  return Common::Error();
}

Common::Error MakePathHintsError(Common::ErrorLocation location, int32_t code, const char16_t* text,
                                 const char16_t* path, uint64_t hints) {
  return MakePathRecord(&kPathHintsType, location, code, text, path, WideBytes(path), nullptr, 0, hints);
}

Common::Error MakePathNameError(Common::ErrorLocation location, int32_t code, const char16_t* text,
                                const char16_t* path, const char16_t* name) {
  // PathNameWide reads the path from the first text and the name from the second, so this order
  // must not change.
  return MakePathRecord(&kPathNameType, location, code, text, path, WideBytes(path), name, WideBytes(name), 0);
}
