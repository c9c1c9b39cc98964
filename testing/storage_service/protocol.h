// Request types, type ids and status codes of the service side of the
// Cairn request protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace storage_service {

enum class RequestType : uint8_t {
  Handshake,
  StartMigration,
  FinishMigration,
  AppendFile,
  ReplaceFile,
  ReadFile,
  SparseFile,
  RenameFile,
  SwapFiles,
  DeleteFile,
  GetFileSize,
  GetFileInfo,
  GetFileInfoList,
  LockFile,
  UnlockFile,
  GetQuota,
  GetAllocationInfo,
  ExtendedOpenCreate,
  // Not requests: the wildcard of the fault knobs, and log entries of
  // connection events (TLS accept results, unknown type ids, bad frames).
  Any,
  Connection,
};

inline constexpr int kRequestTypeCount = 18;

struct RequestInfo {
  RequestType type;
  uint64_t typeId;
  bool stream;
  const char* name;
};

inline constexpr RequestInfo kRequests[kRequestTypeCount] = {
    {RequestType::Handshake, 0x848129f9e6d41225ULL, false, "Handshake"},
    {RequestType::StartMigration, 0xac91faee3daa0b84ULL, false, "StartMigration"},
    {RequestType::FinishMigration, 0xbf691bd9aae84c71ULL, false, "FinishMigration"},
    {RequestType::AppendFile, 0xb39be649352837a0ULL, true, "AppendFile"},
    {RequestType::ReplaceFile, 0x3f77f91a127042a4ULL, true, "ReplaceFile"},
    {RequestType::ReadFile, 0xcd4348aa14506957ULL, true, "ReadFile"},
    {RequestType::SparseFile, 0x9829a4998973610aULL, false, "SparseFile"},
    {RequestType::RenameFile, 0x06e3bc0c13fb4d1aULL, false, "RenameFile"},
    {RequestType::SwapFiles, 0xa6332ff2ac61efd6ULL, false, "SwapFiles"},
    {RequestType::DeleteFile, 0xa164c38b156b6f33ULL, false, "DeleteFile"},
    {RequestType::GetFileSize, 0x4b77d3a9f86546f7ULL, false, "GetFileSize"},
    {RequestType::GetFileInfo, 0x03c0619be3f3c540ULL, false, "GetFileInfo"},
    {RequestType::GetFileInfoList, 0x47fa157df7d1ccb7ULL, false, "GetFileInfoList"},
    {RequestType::LockFile, 0x75197f49275c44b9ULL, false, "LockFile"},
    {RequestType::UnlockFile, 0xae9dd83cb44e4acaULL, false, "UnlockFile"},
    {RequestType::GetQuota, 0xf498eaf781fde6ecULL, false, "GetQuota"},
    {RequestType::GetAllocationInfo, 0xcb18ef28539e65b6ULL, false, "GetAllocationInfo"},
    {RequestType::ExtendedOpenCreate, 0x56525704dd904e10ULL, false, "ExtendedOpenCreate"},
};

const RequestInfo* FindRequest(uint64_t typeId);
const RequestInfo& Info(RequestType type);  // only for the eighteen request types
uint64_t TypeId(RequestType type);
const char* TypeName(RequestType type);
// Accepts the request names above and "Any"; used by the command line.
std::optional<RequestType> ParseTypeName(std::string_view name);

// Lock levels (u8 on the wire).
enum LockLevel : uint8_t { kLockShared = 0, kLockNormal = 1, kLockExclusive = 2, kLockNone = 3 };

// Open flags of ExtendedOpenCreate.
enum OpenFlags : uint8_t { kOpenCreate = 1, kOpenTruncate = 2, kOpenNewFile = 4 };

// Status words the service answers.
namespace status {
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kNotSupported = 0x980004;    // request not supported
inline constexpr uint32_t kIoFailure = 0x98001E;       // the service's disk failed (retriable)
inline constexpr uint32_t kNoSuchFile = 0x980028;
inline constexpr uint32_t kEndOfFile = 0x98005C;       // ReadFile at or past the end
inline constexpr uint32_t kQuotaExceeded = 0x98005D;
inline constexpr uint32_t kLockConflict = 0x980410;    // another lock is held on the file
inline constexpr uint32_t kBadLock = 0x980411;         // lock id unknown, expired or of another file
inline constexpr uint32_t kAccessDenied = 0x988005;    // no account, or outside the account
inline constexpr uint32_t kAlreadyExists = 0x988050;
inline constexpr uint32_t kInvalidArgument = 0x988057;
inline constexpr uint32_t kUnknownRequest = 0x988072;
}  // namespace status

// Sample header bits.
inline constexpr uint32_t kSampleLastBit = 0x80000000u;
inline constexpr uint32_t kSampleLengthMask = 0x7FFFFFFFu;

}  // namespace storage_service
