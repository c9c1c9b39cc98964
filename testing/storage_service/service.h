// Test storage service: the service side of the Cairn protocol over TLS on
// loopback, with a file store on disk, fault knobs and a request log.
//
//   storage_service::Options o;
//   o.dataDir = dir; o.caFile = ca; o.certFile = cert; o.keyFile = key;
//   storage_service::Service svc(o);
//   svc.Start();                         // listens on an ephemeral port
//   ... connect to 127.0.0.1:svc.port() (or "localhost")
//   svc.FailNext(RequestType::ReadFile, 0x980028);
//   auto log = svc.Log();
//
// Every knob may be changed while the service runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage_service/identity.h"
#include "storage_service/protocol.h"
#include "storage_service/store.h"

namespace storage_service {

// The largest download sample the service sends.
inline constexpr uint32_t kMaxDownloadSampleSize = 64u << 20;

// What the service answers to a handshake.
struct HandshakeReply {
  std::string serverName = "pf_test_service";
  uint32_t versionMajor = 1;
  uint32_t versionMinor = 7;
  uint32_t versionBuild = 0;
  std::vector<uint32_t> capabilities;
  // Sent as they are (SetRedirect overrides them while its count lasts).
  uint16_t redirectType = 0;
  std::string redirectAddress;
};

struct Options {
  std::string dataDir;
  uint16_t port = 0;  // 0: an ephemeral port
  // Every address is bound on the same port; "::1" is skipped when the host
  // has no IPv6 loopback.
  std::vector<std::string> bindAddresses = {"127.0.0.1", "::1"};
  std::string caFile;    // client certificates must chain to this CA
  std::string certFile;  // server certificate (PEM, may hold the chain)
  std::string keyFile;   // server private key (PEM)
  HandshakeReply handshake;
  uint32_t uploadSampleSize = 0x3C000;     // 1 to kSampleLengthMask
  uint32_t downloadSampleSize = 0x10000;  // 1 to kMaxDownloadSampleSize
  StoreOptions store;
  std::chrono::milliseconds idleTimeout{600000};  // a connection that sends nothing this long is closed
  unsigned maxConnections = 256;
  std::string requestLogFile;  // when set, every log entry is also appended there as a line
  // The one TLS version spoken (OpenSSL's number; TLS 1.2 by default). A
  // service of TLS 1.3 only refuses a client of TLS 1.2.
  int tlsVersion = 0x0303;
};

// One entry of the request log.
struct LogEntry {
  uint64_t sequence = 0;
  uint64_t connection = 0;
  RequestType type = RequestType::Connection;
  uint64_t typeId = 0;
  std::optional<uint64_t> invokeId;  // short requests
  std::string account;               // "e:12#alice", "c:carol", "admin", "none"
  std::map<std::string, std::string> fields;  // decoded request fields; for Connection entries "event" and "detail"
  uint32_t status = 0;                        // reply status sent
  std::optional<uint32_t> closingStatus;      // stream requests: status after the last sample
  uint64_t streamBytes = 0;                   // data bytes moved in samples
  std::string outcome;  // "" when complete; "broken" (peer went away), "cut" (knob), "malformed", "stopped"

  std::string Field(const std::string& name) const;
  std::string ToString() const;
};

class Service {
 public:
  explicit Service(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void Start();  // throws std::runtime_error
  void Stop();   // closes every connection and waits for their threads
  bool running() const;
  uint16_t port() const;
  const Options& options() const;

  // Handshake.
  void SetHandshake(const HandshakeReply& reply);
  // The next count handshakes (every one when count < 0) redirect to address
  // (redirect type 1); count 0 ends the redirect.
  void SetRedirect(const std::string& address, int count = -1);

  // Fault knobs; each applies to the next count requests of the type
  // (RequestType::Any matches every type) and is used up in order.
  void FailNext(RequestType type, uint32_t status, int count = 1);
  void WrongInvokeIdNext(RequestType type, int count = 1);
  void StallNext(RequestType type, std::chrono::milliseconds delay, int count = 1);
  // Short requests: after the first `after` requests of the type, the next
  // count are carried out but never answered; the connection is closed
  // instead of the reply (a reply lost on the way).
  void DropReplyNext(RequestType type, int count = 1, int after = 0);
  // Stream requests: close the connection after this many data bytes of the
  // upload (AppendFile, ReplaceFile) or download (ReadFile).
  void CutStreamAfter(RequestType type, uint64_t bytes, int count = 1);
  // Stream requests: pause this long once this many data bytes have moved.
  void StallStreamAfter(RequestType type, uint64_t bytes, std::chrono::milliseconds delay,
                        int count = 1);
  // Uploads (AppendFile, ReplaceFile): take the data slowly, at most bytes
  // at a time with a pause of delay after each piece, so that a client has
  // data in flight that the service has not taken yet.
  void SlowUploadIntake(RequestType type, uint64_t bytes, std::chrono::milliseconds delay, int count = 1);
  // Uploads (AppendFile, ReplaceFile): the data is held, not stored, and a
  // stream that breaks stores it late, as a handler still taking a broken
  // connection's bytes would: right after the next upload of the same file
  // was answered, before that upload's own data.
  void LateBrokenUploadNext(RequestType type, int count = 1);
  // ReadFile: the first sample header once at least after data bytes went
  // out announces one byte more than the sample size of the reply, then the
  // connection is closed.
  void OversizeSampleNext(int count = 1, uint64_t after = 0);
  // ReadFile: the stream is samples of length 0 without the last-sample
  // bit, pause apart, and the connection is closed after that many of them.
  void EmptySamplesNext(std::chrono::milliseconds pause, uint64_t samples, int count = 1);
  // Until ClearFaults: every file of that name (in any folder and account)
  // is described as the lie says; the data read stays the file's own.
  void LieAbout(const std::string& name, const FileLie& lie);
  void ClearFaults();

  // Store settings.
  void SetQuota(const std::string& account, const QuotaLimits& limits);
  void SetLockTtl(std::chrono::milliseconds ttl);
  // Every lock held now lapses at once, as its time-to-live would let it.
  void ExpireLocks();
  // Takes a lock of the level (0 shared, 1 normal, 2 exclusive) on a file as
  // another client would; answers the status and the lock id.
  uint32_t HoldLock(const FileRef& file, uint8_t level, uint64_t& lockId);

  // Requests held right now by a stall or a slow intake's pause, so a test
  // can act once one is under way.
  int Stalled() const;

  // Request log.
  std::vector<LogEntry> Log() const;
  std::vector<LogEntry> Log(RequestType type) const;
  void ClearLog();
  bool WaitForLog(const std::function<bool(const std::vector<LogEntry>&)>& done,
                  std::chrono::milliseconds timeout) const;

  // Where an account's files live on disk.
  std::string AccountDir(const std::string& account) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace storage_service
