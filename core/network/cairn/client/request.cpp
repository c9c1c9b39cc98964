#include "core/network/cairn/client/request.h"

#include <atomic>
#include <cinttypes>

#include "core/common/debug_trace.h"
#include "core/network/cairn/client/errors.h"
#include "core/network/cairn/client/server_error.h"
#include "core/network/ssl/ssl_error.h"

namespace Cairn {
namespace {

std::atomic<int32_t> g_invokeIds{0};

constexpr uint64_t kFileRequestTypeIds[] = {
    0xb39be649352837a0ULL,  // AppendFile
    0x3f77f91a127042a4ULL,  // ReplaceFile
    0xcd4348aa14506957ULL,  // ReadFile
    0x9829a4998973610aULL,  // SparseFile
    0x06e3bc0c13fb4d1aULL,  // RenameFile
    0xa6332ff2ac61efd6ULL,  // SwapFiles
    0xa164c38b156b6f33ULL,  // DeleteFile
    0x4b77d3a9f86546f7ULL,  // GetFileSize
    0x03c0619be3f3c540ULL,  // GetFileInfo
    0x47fa157df7d1ccb7ULL,  // GetFileInfoList
    0x75197f49275c44b9ULL,  // LockFile
    0xae9dd83cb44e4acaULL,  // UnlockFile
    0xcb18ef28539e65b6ULL,  // GetAllocationInfo
    0x56525704dd904e10ULL,  // ExtendedOpenCreate
};

uint64_t NextInvokeId() {
  // Atomic arithmetic wraps; the id is the new value sign-extended.
  const int32_t old = g_invokeIds.fetch_add(1, std::memory_order_relaxed);
  const int32_t id = static_cast<int32_t>(static_cast<uint32_t>(old) + 1u);
  return static_cast<uint64_t>(static_cast<int64_t>(id));
}

}  // namespace

ShortRequest::ShortRequest(uint64_t typeId) : Request(typeId), invokeId_(NextInvokeId()) {}

void ShortRequest::WriteHeader(Buffer& buffer) const { buffer << GetTypeId() << invokeId_; }

void StreamRequest::WriteHeader(Buffer& buffer) const { buffer << GetTypeId(); }

bool IsFileRequest(uint64_t typeId) {
  for (uint64_t id : kFileRequestTypeIds) {
    if (id == typeId) return true;
  }
  return false;
}

void SendRequest(Request& request, NetworkStream& connection) {
  Buffer buffer;
  request.WriteHeader(buffer);
  request.FillBody(buffer);
  connection.Write(buffer.data(), buffer.size());
}

NetworkStream& operator>>(NetworkStream& connection, Common::Error& status) {
  uint32_t code = 0;
  connection >> code;
  if (code == 0) {
    status = Common::Error::NoError();
  } else {
    status = ConvertServerError(
        Common::MakeError(LOCATION_HERE, static_cast<int32_t>(code)));
  }
  return connection;
}

Common::Error ReceiveReplyStatus(NetworkStream& connection, Request& request) {
  Common::Error status;
  try {
    connection >> status;
    if (!request.IsStream()) {
      const uint64_t expected = static_cast<ShortRequest&>(request).GetInvokeId();
      uint64_t echo = 0;
      connection >> echo;
      if (echo != expected) {
        Common::DebugTrace(LOCATION_HERE, "%p RECV got invalid invoke id %" PRIu64 ", expected %" PRIu64,
                           static_cast<void*>(&request), echo, expected);
        connection.Shutdown();
        throw Common::MakeErrorA(LOCATION_HERE, kErrorProtocol, "Unexpected invoke id");
      }
    }
  } catch (const Common::Error& e) {
    // A service that does not know a request ends the connection instead of
    // answering; a reply whose data TLS refused (a record the link damaged)
    // tells nothing about the service.
    if (e.Code() != kErrorEndOfStream || IsFileRequest(request.GetTypeId()) ||
        !e.FindCode(Network::ssl_error::kConnect).Empty()) {
      throw;
    }
    const std::string text = Common::ErrorToText(e);
    Common::DebugTrace(LOCATION_HERE, "%p RECV failed to receive reply header for request 0x%" PRIx64 " %s",
                       static_cast<void*>(&request), request.GetTypeId(), text.c_str());
    // The end stays in the chain: a caller may ask for it again before it
    // takes the service for one that does not know the request.
    Common::Error unknown = Common::MakeError(LOCATION_HERE, kServerNotSupported);
    unknown.SetReason(e);
    return ConvertServerError(unknown);
  }
  if (status.Code() == kServerSocketReceive && !IsFileRequest(request.GetTypeId())) {
    Common::DebugTrace(LOCATION_HERE,
                       "%p RECV Got ERROR_SOCKET_RECEIVE from server, converting to ERROR_UNKNOWN_REQUEST",
                       static_cast<void*>(&request));
    status = ConvertServerError(Common::MakeError(LOCATION_HERE, kServerUnknownRequest));
  }
  return status;
}

namespace request_testing {
void SetInvokeIdCounter(int32_t value) { g_invokeIds.store(value); }
}  // namespace request_testing

}  // namespace Cairn
