// Test-side driver: a TLS client on loopback and a session that sends the
// requests with the service's own encoder (self-consistency only; the
// byte-exact frames of the protocol tests are written out by hand).
#pragma once

#include <openssl/ssl.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pki/test_pki.h"
#include "storage_service/service.h"
#include "storage_service/wire.h"

namespace svc_test {

using storage_service::RequestType;
using storage_service::wire::FileInfo;
using storage_service::wire::Writer;

// The process-wide test PKI (made once, removed at exit).
const test_pki::Files& Pki();
// Its CA, for further client certificates.
const test_pki::Authority& PkiCa();

class TlsClient : public storage_service::wire::Source {
 public:
  // Connects and completes the TLS handshake; throws std::runtime_error
  // with OpenSSL's reason when it fails. Empty cert/key: no client certificate.
  // host is "localhost" (connects to 127.0.0.1), "127.0.0.1" or "::1"; the
  // server certificate is checked for it.
  TlsClient(uint16_t port, const std::string& certFile, const std::string& keyFile,
            const std::string& host = "127.0.0.1");
  ~TlsClient() override;
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  void Send(const std::string& bytes);
  void ReadExact(void* buffer, size_t n) override;
  std::string Read(size_t n);
  // True when the service closes the connection (within a few seconds)
  // without sending anything more.
  bool PeerClosed();
  std::string protocol() const;

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// The TLS handshake failure text ("" on success).
std::string TryConnect(uint16_t port, const std::string& certFile, const std::string& keyFile);

struct Reply {
  uint32_t status = 0;
  uint64_t echo = 0;
};

struct HandshakeResult {
  std::string serverName;
  uint32_t version[3] = {0, 0, 0};
  std::vector<uint32_t> caps;
  uint16_t redirectType = 0;
  std::string redirectAddress;
};

struct UploadResult {
  uint32_t status = 0;
  uint32_t sampleSize = 0;
  uint32_t firstSampleSize = 0;
  uint64_t startOffset = 0;
  uint64_t quota = 0;
  uint32_t closing = 0;
};

struct OpenCreateResult {
  uint64_t lock = 0, time = 0, size = 0, physical = 0;
};

struct QuotaResult {
  uint64_t values[6] = {0, 0, 0, 0, 0, 0};
};

struct AllocResult {
  uint32_t fragment = 0, block = 0;
  std::vector<uint32_t> values;
};

// A connection with typed requests; each answers the reply status.
class Session {
 public:
  Session(uint16_t port, const test_pki::ClientFiles& who);
  TlsClient& conn() { return conn_; }
  uint64_t lastInvoke() const { return invoke_; }

  // Sends a short request and reads status and echo (the body is left on the wire).
  Reply Short(RequestType type, const Writer& body);

  uint32_t Handshake(HandshakeResult* out = nullptr);
  uint32_t GetFileSize(const std::string& name, const std::string& suffix, uint64_t* size);
  uint32_t GetFileInfo(const std::string& name, const std::string& suffix, FileInfo* info);
  uint32_t List(const std::string& prefix, std::map<std::string, FileInfo>* out);
  uint32_t Lock(const std::string& name, const std::string& suffix, uint64_t lock, uint8_t level,
                uint64_t* id);
  uint32_t Unlock(const std::string& name, const std::string& suffix, uint64_t lock);
  uint32_t Delete(const std::string& name, const std::string& suffix, uint64_t lock = 0);
  uint32_t Rename(const std::string& oldName, const std::string& oldSuffix,
                  const std::string& newName, const std::string& newSuffix, uint64_t lock = 0);
  uint32_t Swap(const std::string& oneName, const std::string& oneSuffix,
                const std::string& twoName, const std::string& twoSuffix, uint64_t oneLock,
                uint64_t twoLock);
  uint32_t Sparse(const std::string& name, const std::string& suffix, uint64_t lock,
                  const std::vector<uint64_t>& offsets);
  uint32_t Quota(const std::string& suffix, QuotaResult* out);
  uint32_t AllocInfo(const std::string& name, const std::string& suffix, uint64_t offset,
                     AllocResult* out);
  uint32_t OpenCreate(const std::string& name, const std::string& suffix, uint8_t flags,
                      uint64_t lock, uint8_t level, OpenCreateResult* out);
  uint32_t StartMigration(const std::string& srcSub, const std::string& dstBrand,
                          const std::string& dstUser, const std::string& dstSub);
  uint32_t FinishMigration(const std::string& srcBrand, const std::string& srcUser,
                           const std::string& srcSub, const std::string& dstSub);

  // AppendFile or ReplaceFile with the whole data sent as the client sends
  // it (first sample up to the first sample size, then sample-size samples,
  // the rest as the last sample). result.status is the reply status.
  UploadResult Upload(bool replace, const std::string& name, const std::string& suffix,
                      uint64_t lock, const std::string& data);
  // ReadFile; returns the reply status; data and closing status when 0.
  uint32_t Download(const std::string& name, const std::string& suffix, uint64_t offset,
                    uint64_t size, std::string* data, uint32_t* closing = nullptr,
                    uint32_t* sampleSize = nullptr);

 private:
  TlsClient conn_;
  storage_service::wire::Reader reader_;
  uint64_t invoke_ = 0;
};

std::string Frame(RequestType type, uint64_t invokeId, const Writer& body);  // short
std::string StreamFrame(RequestType type, const Writer& body);
std::string Hex(const std::string& bytes);
std::string Unhex(const std::string& hex);  // "01 02 ab" -> bytes
std::string Pattern(size_t n, unsigned seed = 1);  // deterministic test data

}  // namespace svc_test
