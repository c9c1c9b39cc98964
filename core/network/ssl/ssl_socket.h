// TLS over any stream socket, itself a stream socket. The client verifies
// the server's chain against the system's trusted certificates (plus those
// the policy names) and the server's identity against the host name the
// operator gave; it presents its own certificate and key when asked to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "core/network/ssl/certificate.h"
#include "core/network/ssl/ssl_error.h"
#include "core/network/stream_socket.h"

namespace Network {

// What the TLS layer tells its user about one certificate of the peer.
struct CertificateCheckInfo {
  std::u16string host;  // the server's host name, without a port
  int32_t reserved = 0;
  int32_t error = -1;  // OpenSSL's verification error at this certificate
  int32_t depth = -1;  // 0 for the peer's own certificate
  int32_t kind = 0;    // 1 verified without error, 3 with an error
};

inline constexpr int32_t kCertificateClean = 1;
inline constexpr int32_t kCertificateFailed = 3;

// The TLS user's judgement of the peer's certificates. It can refuse a
// certificate the library accepted; a certificate the library refused stays
// refused.
class CheckCertificateCallback {
 public:
  virtual ~CheckCertificateCallback() = default;
  virtual bool Check(const CertificateObject& certificate, const CertificateCheckInfo& info) = 0;
  // True: every certificate of the chain goes to Check; false: only those
  // that failed the library's verification.
  virtual bool WantsAllCertificates() { return false; }
};

// The TLS parameters of one connection.
struct CertificatePolicy {
  // 0: no own certificate; 1: disabled; 2: the server presents one; 3: both
  // sides present one. A client always verifies the server.
  int32_t mode = 0;
  std::shared_ptr<CheckCertificateCallback> check;
  // The own certificate as a location, used when certificate is empty.
  std::u16string certificate_location;
  std::shared_ptr<CertificateObject> certificate;
  // Any mode selects the same modern suites; the flag puts AES-256 first.
  int32_t cipher_mode = 0;
  int32_t aes256_first = 0;
  // "host" or "host:port": the name the server is verified and named (SNI)
  // by. Empty: the inner stream's host name.
  std::string server_name;
  // Certificates trusted besides the system's: a PEM file, or a folder in
  // OpenSSL's hashed form. Empty: the system's only.
  std::u16string trusted_ca_location;
};

// The host part of a server name: the text before its last ':' (brackets
// of an IPv6 address removed); the whole text without a ':'.
std::string HostOfServerName(const std::string& server_name);

class SSLClient : public virtual StreamSocket {
 public:
  // Drops the TLS state, builds it again and runs a new handshake over the
  // same inner stream.
  virtual void Reconnect() = 0;
  // Why the last Receive came back short when TLS refused what the peer sent
  // (a record that failed its integrity check, a fatal alert, a malformed
  // record), taken once; empty when the stream just ended or was cut. Called
  // by the reading thread.
  virtual Common::Error TakeReadFailure() = 0;
};

// Roles and protocols of a TLS socket.
inline constexpr int16_t kSslRoleClient = 0;
inline constexpr int16_t kSslRoleServer = 1;
inline constexpr int32_t kSslProtocolSsl3 = 0;  // not available: construction fails
inline constexpr int32_t kSslProtocolTls = 1;   // TLS 1.2

class SSLSocket : public virtual StreamSocket {
 public:
  // Checks the policy and sets up the TLS state (no handshake yet). Throws.
  SSLSocket(const CertificatePolicy& policy, std::unique_ptr<StreamSocket> inner, int16_t role,
            int32_t protocol, std::shared_ptr<SSL_SESSION> session);
  ~SSLSocket() override;
  SSLSocket(const SSLSocket&) = delete;
  SSLSocket& operator=(const SSLSocket&) = delete;

  bool SetNoDelay(bool on) override { return inner_->SetNoDelay(on); }
  bool SetKeepAlive() override { return inner_->SetKeepAlive(); }
  bool Send(const void* buffer1, uint32_t length1, const void* buffer2, uint32_t length2,
            const void* buffer3, uint32_t length3) override;
  uint64_t Receive(void* buffer1, uint32_t length1, void* buffer2, uint32_t length2, bool any) override;
  bool Interrupt() override { return inner_->Interrupt(); }
  // Frees the TLS state without a close-notify; the inner stream stays open.
  void Shutdown() override;
  void Detach(std::vector<uint8_t>& blob, std::unique_ptr<SocketDescriptor>& descriptor) override {
    Serialize(blob, descriptor);
  }
  Socket* GetSocket() override { return inner_->GetSocket(); }
  uint8_t GetKind() const override { return inner_->GetKind(); }
  std::string GetHostName() const override { return inner_->GetHostName(); }

  // The socket's parameters and the inner stream's state; neither the
  // private key nor the TLS session goes into the blob.
  void Serialize(std::vector<uint8_t>& blob, std::unique_ptr<SocketDescriptor>& descriptor);

  // The host the peer is verified against.
  const std::string& VerifiedHost() const { return host_; }

  // See SSLClient::TakeReadFailure.
  Common::Error TakeReadFailure();

 protected:
  void Init();
  void FreeState();
  SSL* Connection() const { return ssl_.get(); }
  SSL_CTX* Context() const { return ctx_.get(); }
  StreamSocket& Inner() { return *inner_; }
  const CertificatePolicy& Policy() const { return policy_; }

 private:
  static int VerifyCallback(int preverified, X509_STORE_CTX* store);
  uint64_t ReadLoop(void* buffer, uint32_t length, bool any);
  uint64_t WriteLoop(const void* buffer, uint32_t length);
  void SetCertificateToSslContext(X509* certificate);
  void SetPrivateKeyToSslContext(EVP_PKEY* key);
  void LoadTrustAnchors();

  int16_t role_;
  CertificatePolicy policy_;  // without its server name
  int32_t protocol_;
  std::unique_ptr<StreamSocket> inner_;
  std::shared_ptr<SSL_SESSION> session_;
  // The connection goes before its context.
  std::unique_ptr<SSL_CTX, OpenSslDeleter> ctx_;
  std::unique_ptr<SSL, OpenSslDeleter> ssl_;
  std::vector<uint8_t> certificate_;
  std::vector<uint8_t> key_blob_;
  std::vector<X509Ptr> chain_;
  std::vector<uint8_t> gathered_;  // one record made of two parts
  Common::Error read_failure_;     // the reading thread's only
  std::string host_;
  bool use_own_certificate_ = false;
  bool verify_peer_ = false;
};

// Initialises the library once, then connects: the handshake has completed
// when it returns. Errors are thrown; the inner stream goes with them.
std::unique_ptr<SSLClient> CreateSSLClient(const CertificatePolicy& policy, std::unique_ptr<StreamSocket> inner);

}  // namespace Network
