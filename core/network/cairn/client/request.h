// Request framing: the common base of all requests, short requests with
// their process-wide invoke ids, stream requests, sending a request in one
// write, and reading the status of its reply.
#pragma once

#include <cstdint>
#include <memory>

#include "core/common/error.h"
#include "core/network/cairn/client/network_stream.h"
#include "core/network/cairn/client/serialize.h"

namespace Cairn {

class Request {
 public:
  explicit Request(uint64_t typeId) : typeId_(typeId) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Reads the reply body after a good status and hands the result to the
  // request's completion callback.
  virtual void ProcessReply(const std::shared_ptr<NetworkStream>& connection) = 0;
  virtual bool IsStream() const = 0;
  virtual ~Request() = default;
  virtual void WriteHeader(Buffer& buffer) const = 0;
  // Appends the body and writes the request's SEND trace line.
  virtual void FillBody(Buffer& buffer) = 0;

  uint64_t GetTypeId() const { return typeId_; }

 private:
  const uint64_t typeId_;
};

// One request, one reply; the reply echoes the invoke id.
class ShortRequest : public Request {
 public:
  // Takes the next invoke id of the process.
  explicit ShortRequest(uint64_t typeId);
  bool IsStream() const override { return false; }
  void WriteHeader(Buffer& buffer) const override;
  uint64_t GetInvokeId() const { return invokeId_; }

 private:
  const uint64_t invokeId_;
};

// No invoke id; the body, the reply or both continue as samples.
class StreamRequest : public Request {
 public:
  explicit StreamRequest(uint64_t typeId) : Request(typeId) {}
  bool IsStream() const override { return true; }
  void WriteHeader(Buffer& buffer) const override;
};

// True for the fourteen requests on files (by type id).
bool IsFileRequest(uint64_t typeId);

// Header and body in one buffer, handed to the connection in one Write.
void SendRequest(Request& request, NetworkStream& connection);

// Reads the u32 status: success for 0, else an error with the status as its
// code, converted by ConvertServerError.
NetworkStream& operator>>(NetworkStream& connection, Common::Error& status);

// Reads the status of the reply to request (and the invoke id echo of a
// short request). The service's error is returned; protocol violations and
// connection failures are thrown.
Common::Error ReceiveReplyStatus(NetworkStream& connection, Request& request);

namespace request_testing {
// Sets the process-wide invoke id counter (the next id is value + 1).
void SetInvokeIdCounter(int32_t value);
}  // namespace request_testing

}  // namespace Cairn
