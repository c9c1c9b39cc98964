/*
 * Runs TLS 1.2 connections over a StreamSocket. The SSLSocket constructor checks the policy,
 * collects the own certificate, key and chain, and ends in Init, which builds the OpenSSL context
 * and connection from them; the client class then attaches a BIO over the inner socket and
 * performs the handshake. Reconnect repeats Init and the handshake from the same kept material.
 * During the handshake OpenSSL calls back to judge the peer's certificate, finding the socket
 * through a data slot on the connection. Set-up failures are thrown as error chains, while reads
 * and writes report by byte count, with a refused record kept aside for the reader to collect.
 */
#include "core/network/ssl/ssl_socket.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "core/common/debug_trace.h"
#include "core/common/text.h"
#include "core/common/trace.h"
#include "core/network/ssl/bio.h"
#include "core/network/ssl/cert_store.h"
#include "core/network/ssl/certificate_impl.h"
#include "core/network/ssl/trust_store.h"
#include "core/network/ssl/uri.h"

namespace Network {

namespace {

// TLS 1.2 with ECDHE key exchange and AEAD ciphers only.
constexpr const char* kCiphersAes128First =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// The same six suites with the AES-256 pair moved ahead of the AES-128 pair; ChaCha20 stays last
// in both lists.
constexpr const char* kCiphersAes256First =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

void Trace(int level, int32_t code, const std::string& text) {
  Common::TraceMessageA(level, kNetworkTraceModule, code, text.c_str());
}

// Where the verify callback finds its socket.
int SocketIndex() {
  // Each call to SSL_get_ex_new_index hands out a new slot, so it runs once per process. Init
  // stores under this index and VerifyCallback reads under it, and both must get the same number.
  static int index = -1;
  static std::once_flag once;
  std::call_once(once, [] { index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
  return index;
}

// The value 0x0102 is appended as 02 01 00 00, whatever the byte order of the machine.
void AppendLittleEndian(std::vector<uint8_t>& blob, uint32_t value) {
  for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The 32-bit byte count goes first, so an empty vector still adds four zero bytes.
void AppendBytes(std::vector<uint8_t>& blob, const std::vector<uint8_t>& bytes) {
  AppendLittleEndian(blob, static_cast<uint32_t>(bytes.size()));
  blob.insert(blob.end(), bytes.begin(), bytes.end());
}

// Turns a parse error into null, so that callers can throw their own error naming the setting that
// was wrong.
std::unique_ptr<Uri> ParseLocation(const std::u16string& text) {
  try {
    return MakeUri(text);
  } catch (const Common::Error&) {
    return nullptr;
  }
}

[[noreturn]] void ThrowNotFound(const Common::ErrorLocation& where, const std::u16string& location,
                                const Common::Error& reason = Common::Error()) {
  Common::Error error =
      location.empty()
          ? Common::MakeErrorW(where, ssl_error::kCertificatePolicy, u"The certificate cannot be found.")
          : MakeLocationError(where, ssl_error::kCertificatePolicy, u"The certificate cannot be found.", location);
  if (!reason.Empty()) error.SetReason(reason);
  throw error;
}

// The key of a certificate held by a system store would come from the
// "capi" engine, which does not exist here.
EvpKeyPtr GetPrivateKeyUsingCAPIEngine(const CertificateObject&, const std::string&) {
  // Every call ends in this error, so Init's branch for keys held in a store goes no further than
  // the call to this function.
  throw Common::MakeErrorW(LOCATION_HERE, ssl_error::kEngineLoad, u"Failed to load the CryptoAPI SSL engine.");
}

}  // namespace

// "example.org:443" gives "example.org" and "[::1]:443" gives "::1". An IPv6 address has to come
// in brackets, because without them its last colon is taken for the one before a port.
std::string HostOfServerName(const std::string& server_name) {
  if (!server_name.empty() && server_name[0] == '[') {
    const size_t close = server_name.find(']');
    if (close != std::string::npos) return server_name.substr(1, close - 1);
  }
  const size_t colon = server_name.rfind(':');
  return colon == std::string::npos ? server_name : server_name.substr(0, colon);
}

SSLSocket::SSLSocket(const CertificatePolicy& policy, std::unique_ptr<StreamSocket> inner, int16_t role,
                     int32_t protocol, std::shared_ptr<SSL_SESSION> session)
    : role_(role), policy_(policy), protocol_(protocol), inner_(std::move(inner)), session_(std::move(session)) {
  policy_.server_name.clear();
  // The name is read from the parameter, since the member copy has just been cleared.
  host_ = HostOfServerName(policy.server_name);
  if (host_.empty() && inner_) host_ = inner_->GetHostName();
  // The inner socket may report a bracketed address. Init needs the bare form to recognise an
  // address literal, so "[::1]" becomes "::1".
  if (host_.size() >= 2 && host_.front() == '[' && host_.back() == ']') host_ = host_.substr(1, host_.size() - 2);
  const bool have_certificate = !policy_.certificate_location.empty() || policy_.certificate != nullptr;
  const int32_t mode = policy_.mode;
  // Mode 3 asks for a certificate in both roles, mode 1 on the client and mode 2 on the server.
  // The test comes before the refusal of mode 1, so a mode 1 client without a certificate is
  // reported as corrupted, and other uses of mode 1 as disabled.
  const bool needs_own = mode == 3 || (mode == 1 && role_ == kSslRoleClient) || (mode == 2 && role_ == kSslRoleServer);
  if (mode < 0 || mode > 3 || (needs_own && !have_certificate)) {
    throw Common::MakeErrorW(LOCATION_HERE, ssl_error::kCertificatePolicy, u"The certificate policy is corrupted.");
  }
  if (mode == 1) {
    throw Common::MakeErrorW(LOCATION_HERE, ssl_error::kCertificatePolicy,
                             u"The required certificate policy is disabled.");
  }
  // Mode 1 cannot get this far. A client in mode 2 therefore shows no certificate of its own but
  // verifies the server, while a server in mode 2 shows one and does not ask for the client's.
  use_own_certificate_ = mode == 3 || (mode == 2 && role_ == kSslRoleServer);
  // A client never talks to a server it has not verified.
  verify_peer_ = role_ == kSslRoleClient || mode == 3;
  if (use_own_certificate_) {
    // A certificate object in the policy wins; the location is opened only when there is none.
    std::shared_ptr<CertificateObject> own = policy_.certificate;
    if (!own) {
      const std::u16string& location_text = policy_.certificate_location;
      if (location_text.empty()) ThrowNotFound(LOCATION_HERE, location_text);
      std::unique_ptr<Uri> location = ParseLocation(location_text);
      if (!location) ThrowNotFound(LOCATION_HERE, location_text);
      try {
        own = OpenCertificateObject(location.get());
      } catch (const Common::Error& error) {
        ThrowNotFound(LOCATION_HERE, location_text, error);
      }
    }
    own->GetCertificate(certificate_, kCertificateDer);
    // key_blob_ stays empty when the certificate brings no key, and Init takes that as the sign to
    // look for the key in a store. The serialized form has to be the one KeyFromBlob reads.
    if (own->HasPrivateKey()) {
      std::unique_ptr<KeyData> key = own->GetPrivateKey();
      if (key) key->GetSerialized(key_blob_);
    }
    // Links that do not decode are left out without an error. The rest are kept as parsed objects,
    // because Init hands out fresh copies of them on every run.
    for (std::unique_ptr<CertificateIterator> it = own->GetChainOfTrust(); it->HasCurrent(); it->Next()) {
      std::vector<uint8_t> der;
      it->Current()->GetCertificate(der, kCertificateDer);
      X509Ptr certificate(CertificateFromDer(der.data(), der.size()));
      if (certificate) chain_.push_back(std::move(certificate));
    }
  }
  Init();
}

SSLSocket::~SSLSocket() {
  FreeState();
  // Freeing a vector does not erase its bytes, so the key is overwritten before the memory is
  // given back.
  OPENSSL_cleanse(key_blob_.data(), key_blob_.size());
}

void SSLSocket::FreeState() {
  ssl_.reset();  // frees its BIO too
  ctx_.reset();
}

// The read and write loops test ssl_ and return 0 from here on, until Init builds a new
// connection.
void SSLSocket::Shutdown() { FreeState(); }

// Expects ctx_ to exist. The context takes its own reference to the certificate, so the caller
// still frees the one it passed.
void SSLSocket::SetCertificateToSslContext(X509* certificate) {
  if (!certificate) {
    // Nothing in OpenSSL has failed yet, so an error is queued by hand; RaiseSslError then has a
    // record to put above the thrown error.
    ERR_new();
    ERR_set_debug(__FILE__, __LINE__, "SetCertificateToSslContext");
    ERR_set_error(ERR_LIB_SSL, ERR_R_PASSED_NULL_PARAMETER, nullptr);
    throw RaiseSslError(
        Common::MakeErrorW(LOCATION_HERE, ssl_error::kUseCertificate, u"SSL: Failed to obtain the certificate."));
  }
  if (SSL_CTX_use_certificate(ctx_.get(), certificate) <= 0) {
    throw RaiseSslError(
        Common::MakeErrorW(LOCATION_HERE, ssl_error::kUseCertificate, u"SSL: Failed to use the certificate."));
  }
}

void SSLSocket::SetPrivateKeyToSslContext(EVP_PKEY* key) {
  if (!key) return;
  if (SSL_CTX_use_PrivateKey(ctx_.get(), key) <= 0) {
    throw RaiseSslError(
        Common::MakeErrorW(LOCATION_HERE, ssl_error::kUsePrivateKey, u"SSL: Failed to use the private key."));
  }
  // The check compares the key with the certificate already in the context, so
  // SetCertificateToSslContext has to run first. The queue is cleared because the mismatch error
  // does not take its entries along, and they would otherwise show up in a later failure.
  if (!SSL_CTX_check_private_key(ctx_.get())) {
    ERR_clear_error();
    throw Common::MakeErrorW(LOCATION_HERE, ssl_error::kKeyMismatch, u"SSL: The private key does not match.");
  }
}

void SSLSocket::LoadTrustAnchors() {
  // The system's trusted certificates (SSL_CERT_FILE and SSL_CERT_DIR name
  // others), then those of the policy; one store per set for the process.
  const std::u16string& text = policy_.trusted_ca_location;
  std::string path;
  if (!text.empty()) {
    std::unique_ptr<Uri> location = ParseLocation(text);
    if (location) path = LocalPathOf(*location);
  }
  // An empty setting leaves path empty and selects the shared store for that. A setting that
  // yields no local path must not look the same, so it gives a null store and ends in the error
  // below instead of quietly falling back to the default set.
  X509_STORE* store = text.empty() || !path.empty() ? SharedTrustStore(path) : nullptr;
  if (!store) {
    Common::Error reason = GetSslErrors("Failed to load the trusted certificates");
    ThrowNotFound(LOCATION_HERE, text, reason);
  }
  // The context takes a reference of its own, and the next line gives up the one received from
  // SharedTrustStore.
  SSL_CTX_set1_cert_store(ctx_.get(), store);
  X509_STORE_free(store);
}

// Builds ctx_ and ssl_ anew from the material the constructor collected, so it can run again for a
// reconnect. The result has no BIO yet; that and the handshake are left to the caller.
void SSLSocket::Init() {
  FreeState();
  read_failure_ = Common::Error();  // the old connection's
  const SSL_METHOD* method = nullptr;
  if (protocol_ == kSslProtocolTls) {
    method = role_ == kSslRoleClient ? TLS_client_method() : role_ == kSslRoleServer ? TLS_server_method() : TLS_method();
  }
  // SSL 3.0 and unknown protocols have no method.
  if (!method) throw Common::MakeError(LOCATION_HERE, ssl_error::kConnect);
  ctx_.reset(SSL_CTX_new(method));
  if (!ctx_) throw RaiseSslError(Common::MakeError(LOCATION_HERE, ssl_error::kConnect));
  // TLS 1.2 only: a server that refuses the client certificate then says so
  // with an alert inside the handshake.
  SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_2_VERSION);
  // Lets SSL_read carry on by itself after a record that held no application data, instead of
  // returning to ask for a retry.
  SSL_CTX_set_mode(ctx_.get(), SSL_MODE_AUTO_RETRY);
  if (verify_peer_) {
    // Without the second flag a server would accept a client that sends no certificate at all. The
    // flag has no meaning on the client side.
    const int verify_mode =
        role_ == kSslRoleServer ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER;
    SSL_CTX_set_verify(ctx_.get(), verify_mode, VerifyCallback);
    SSL_CTX_set_verify_depth(ctx_.get(), 10);
    LoadTrustAnchors();
  }
  // Both objects are decoded afresh on each run and freed at the end of it; the context holds
  // references of its own by then.
  EvpKeyPtr key(key_blob_.empty() ? nullptr : KeyFromBlob(key_blob_.data(), key_blob_.size()));
  X509Ptr certificate(certificate_.empty() ? nullptr : CertificateFromDer(certificate_.data(), certificate_.size()));
  if (use_own_certificate_ && !certificate_.empty()) {
    if (key) {
      SetCertificateToSslContext(certificate.get());
      SetPrivateKeyToSslContext(key.get());
    } else {
      // With no serialized key, a location with the "store" scheme is the one remaining source. A
      // certificate file that came without its key therefore ends in the kNetwork error below.
      std::unique_ptr<Uri> location = ParseLocation(policy_.certificate_location);
      if (!location) ThrowNotFound(LOCATION_HERE, policy_.certificate_location);
      if (location->GetScheme() != u"store") {
        throw Common::MakeErrorW(LOCATION_HERE, ssl_error::kNetwork,
                                 u"An invalid type of the certificate store is used.");
      }
      SetCertificateToSslContext(certificate.get());
      X509Ptr copy(X509_dup(certificate.get()));
      if (copy) {
        CertificateObjectImpl object(std::move(copy), nullptr, 0, std::vector<X509Ptr>{}, nullptr);
        const std::string store_name = Common::WideToUtf8String(location->GetQuery());
        EvpKeyPtr store_key = GetPrivateKeyUsingCAPIEngine(object, store_name);
        SetPrivateKeyToSslContext(store_key.get());
      }
    }
  }
  // SSL_new copies the certificate, verify mode and callback from the context, so these have to be
  // set before this line.
  ssl_.reset(SSL_new(ctx_.get()));
  if (!ssl_) {
    ERR_clear_error();
    throw Common::MakeErrorW(LOCATION_HERE, ssl_error::kNetwork, u"Failed to create SSL connection.");
  }
  // Must be in place before the handshake, as VerifyCallback refuses the peer when it finds no
  // socket here. The raw pointer ties the connection to this object's address.
  SSL_set_ex_data(ssl_.get(), SocketIndex(), this);
  if (verify_peer_ && role_ == kSslRoleClient && !host_.empty()) {
    // A wildcard has to fill a whole label: "*.example.org" can match, "w*.example.org" cannot. An
    // address literal is compared with the certificate's IP entries instead of its DNS names. A
    // mismatch counts as a verification error and so reaches VerifyCallback.
    SSL_set_hostflags(ssl_.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const bool set = IsAddressLiteral(host_) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host_.c_str()) == 1
                                             : SSL_set1_host(ssl_.get(), host_.c_str()) == 1;
    if (!set) throw RaiseSslError(Common::MakeErrorW(LOCATION_HERE, ssl_error::kConnect, u"SSL connection has failed."));
  }
  for (const X509Ptr& link : chain_) {
    X509* copy = X509_dup(link.get());
    // On success the context owns the copy, so it is freed here only when it was not taken. Copies
    // are handed over because chain_ has to last for the next Init.
    if (!copy || !SSL_CTX_add_extra_chain_cert(ctx_.get(), copy)) X509_free(copy);
  }
  if (session_) {
    Trace(Common::kTraceDebug, 0, "Use an existing session");
    SSL_set_session(ssl_.get(), session_.get());
  }
}

// OpenSSL calls this while it checks the peer's chain, with preverified telling its own verdict; 1
// lets the check go on and 0 ends it. An exception must not travel through OpenSSL's C frames, so
// whatever is thrown inside becomes a refusal.
int SSLSocket::VerifyCallback(int preverified, X509_STORE_CTX* store) {
  try {
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* socket = ssl ? static_cast<SSLSocket*>(SSL_get_ex_data(ssl, SocketIndex())) : nullptr;
    if (!socket) return 0;
    CheckCertificateCallback* callback = socket->policy_.check.get();
    const bool wants_all = callback && callback->WantsAllCertificates();
    // The short way out for an accepted certificate when nobody asked to see those as well.
    if (preverified && !wants_all) return 1;
    X509* current = X509_STORE_CTX_get_current_cert(store);
    X509Ptr copy(current ? X509_dup(current) : nullptr);
    // Without a certificate object there is nothing to judge: refuse.
    if (!copy) return 0;
    const int error = X509_STORE_CTX_get_error(store);
    std::vector<X509Ptr> chain;
    if (STACK_OF(X509)* links = X509_STORE_CTX_get0_chain(store)) {
      for (int i = 0; i < sk_X509_num(links); ++i) {
        X509* link = sk_X509_value(links, i);
        // The store context lends its chain without giving up ownership. Each link gets an extra
        // reference, which its X509Ptr later releases.
        X509_up_ref(link);
        chain.emplace_back(link);
      }
    }
    CertificateObjectImpl object(std::move(copy), nullptr, error, std::move(chain), nullptr);
    const bool clean = object.IsValid();
    // A failed certificate goes to the callback whenever there is one, a clean one only if it
    // wants all. wants_all implies a callback, so the pointer is not null inside this block.
    if ((!clean && callback) || wants_all) {
      CertificateCheckInfo info;
      info.host = Common::Utf8StringToWide(socket->host_);
      if (!clean) {
        info.error = error;
        info.depth = X509_STORE_CTX_get_error_depth(store);
        info.kind = kCertificateFailed;
      } else {
        // For a clean certificate -1 stands for "no error". Depth is 0 for the peer's own
        // certificate and -1 for the others, not their real place in the chain.
        info.error = -1;
        info.depth = current == X509_STORE_CTX_get0_cert(store) ? 0 : -1;
        info.kind = kCertificateClean;
      }
      // The user may refuse what the library accepted, never the reverse.
      return callback->Check(object, info) && preverified && clean ? 1 : 0;
    }
    return clean && preverified ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// With any set, returns after the first successful read; otherwise goes on until length bytes have
// arrived. A failure gives 0 even if bytes were already stored: if 60 of 100 came before the peer
// closed, the caller sees 0, not 60.
uint64_t SSLSocket::ReadLoop(void* buffer, uint32_t length, bool any) {
  if (length == 0) return 0;
  if (!ssl_) return 0;
  auto* out = static_cast<char*>(buffer);
  uint32_t got = 0;
  while (got < length) {
    // SSL_read takes its length as an int, so a larger request is cut into pieces of at most
    // INT_MAX bytes.
    const int chunk = static_cast<int>(std::min<uint32_t>(length - got, INT_MAX));
    // SSL_get_error reads the thread's error queue: nothing left there by an
    // earlier call may be taken for this one's failure.
    ERR_clear_error();
    const int n = SSL_read(ssl_.get(), out + got, chunk);
    if (n > 0) {
      got += static_cast<uint32_t>(n);
      if (any) break;
      continue;
    }
    const int reason = SSL_get_error(ssl_.get(), n);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) continue;
    const unsigned long first = ERR_peek_error();
    // OpenSSL 3 reports a connection cut off without a closing alert as a protocol error with this
    // reason. It is sorted with the system-call failures as a premature close, so it does not end
    // up in read_failure_.
    const bool ended = ERR_GET_LIB(first) == ERR_LIB_SSL && ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    if (reason == SSL_ERROR_SYSCALL || (reason == SSL_ERROR_SSL && ended)) {
      Trace(Common::kTraceDebug, 0, "SSL Error: Premature close\n");
    } else if (reason == SSL_ERROR_ZERO_RETURN) {
      Trace(Common::kTraceDebug, 0, "SSL Error: Connection closed\n");
    } else {
      Trace(Common::kTraceDebug, 0, "SSL Error: SSL_read failed\n");
      // Kept for the reader: a damaged record is no end the peer chose.
      read_failure_ = RaiseSslError(
          Common::MakeErrorW(LOCATION_HERE, ssl_error::kConnect, u"TLS refused the data the peer sent."));
    }
    // Leaves the thread's queue empty for whatever uses OpenSSL next.
    ERR_clear_error();
    return 0;
  }
  return got;
}

// Hands the stored failure over once; a second call gets the empty error. After a non-empty read
// returned 0, this tells refused data from a connection that ended.
Common::Error SSLSocket::TakeReadFailure() {
  Common::Error failure;
  std::swap(failure, read_failure_);
  return failure;
}

// Returns length when everything was written and 0 when a write failed, never a count in between.
// The caller therefore cannot learn how much went out before a failure.
uint64_t SSLSocket::WriteLoop(const void* buffer, uint32_t length) {
  if (!ssl_) return 0;
  const auto* in = static_cast<const char*>(buffer);
  uint32_t sent = 0;
  while (sent < length) {
    const int chunk = static_cast<int>(std::min<uint32_t>(length - sent, INT_MAX));
    ERR_clear_error();
    const int n = SSL_write(ssl_.get(), in + sent, chunk);
    if (n > 0) {
      sent += static_cast<uint32_t>(n);
      continue;
    }
    const int reason = SSL_get_error(ssl_.get(), n);
    // sent has not moved, so the repeated call passes the same pointer and length, as OpenSSL
    // demands when a write is retried.
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) continue;
    Trace(Common::kTraceDebug, 0,
          reason == SSL_ERROR_SYSCALL ? "SSL Error: Premature close\n" : "SSL Error: SSL_write failed\n");
    ERR_clear_error();
    return 0;
  }
  return sent;
}

bool SSLSocket::Send(const void* buffer1, uint32_t length1, const void* buffer2, uint32_t length2,
                     const void* buffer3, uint32_t length3) {
  struct {
    const void* buffer;
    uint32_t length;
  } parts[3] = {{buffer1, length1}, {buffer2, length2}, {buffer3, length3}};
  // A short first part (a header) goes out in one record with the start of
  // the second instead of in a record of its own. The record is kept small:
  // its bytes are copied once more.
  constexpr uint32_t kGatheredRecord = 1024;
  // With a 100-byte header and 5000 bytes of body, 924 body bytes join the header in one 1024-byte
  // write and 4076 follow from the second part. With a 50-byte body all of it is taken, and the
  // loop below skips the second part. gathered_ is a member, so its memory is reused by later
  // calls.
  if (buffer1 && length1 > 0 && length1 < kGatheredRecord && buffer2 && length2 > 0) {
    const uint32_t taken = std::min<uint32_t>(length2, kGatheredRecord - length1);
    gathered_.resize(length1 + taken);
    std::memcpy(gathered_.data(), buffer1, length1);
    std::memcpy(gathered_.data() + length1, buffer2, taken);
    if (WriteLoop(gathered_.data(), length1 + taken) != length1 + taken) return false;
    parts[0].length = 0;
    parts[1].buffer = static_cast<const uint8_t*>(buffer2) + taken;
    parts[1].length = length2 - taken;
  }
  for (const auto& part : parts) {
    // A null buffer is skipped whatever its length says.
    if (!part.buffer || part.length == 0) continue;
    if (WriteLoop(part.buffer, part.length) != part.length) return false;
  }
  return true;
}

// The second buffer is touched only after the first has been filled completely. If reading the
// second fails, its 0 is added, so the caller sees just length1. An empty first buffer counts as
// filled.
uint64_t SSLSocket::Receive(void* buffer1, uint32_t length1, void* buffer2, uint32_t length2, bool any) {
  const uint64_t first = ReadLoop(buffer1, length1, any);
  if (first != length1 || !buffer2 || length2 == 0) return first;
  return first + ReadLoop(buffer2, length2, any);
}

void SSLSocket::Serialize(std::vector<uint8_t>& blob, std::unique_ptr<SocketDescriptor>& descriptor) {
  Trace(Common::kTraceDebug, 0, "Serializing SSL socket");
  std::vector<uint8_t> inner_blob;
  // Detaches the inner socket into its own blob and the descriptor before the outer blob is
  // written.
  inner_->Detach(inner_blob, descriptor);
  blob.clear();
  // Fifteen bytes come before the certificate's length: this 1, the role (4), mode (1), protocol
  // (1), cipher mode (4) and a zero (4). Whoever reads the blob depends on this order and these
  // widths.
  blob.push_back(1);
  AppendLittleEndian(blob, static_cast<uint32_t>(static_cast<int32_t>(role_)));
  blob.push_back(static_cast<uint8_t>(policy_.mode));
  blob.push_back(static_cast<uint8_t>(protocol_));
  AppendLittleEndian(blob, static_cast<uint32_t>(policy_.cipher_mode));
  // The session's master secret and the private key stay out of the blob.
  AppendLittleEndian(blob, 0);
  AppendBytes(blob, certificate_);
  // Another zero field: it keeps its place in the layout but carries nothing.
  AppendLittleEndian(blob, 0);
  // The inner blob goes in without a length, so a reader has to know its format to find where it
  // ends and the byte 2 begins.
  blob.insert(blob.end(), inner_blob.begin(), inner_blob.end());
  blob.push_back(2);
  const std::u16string& location = policy_.certificate_location;
  // The length counts bytes, not characters: a three-character location gives 6, followed by three
  // low-byte-first pairs.
  AppendLittleEndian(blob, static_cast<uint32_t>(location.size() * 2));
  for (char16_t c : location) {
    blob.push_back(static_cast<uint8_t>(c));
    blob.push_back(static_cast<uint8_t>(c >> 8));
  }
}

namespace {

// The first record header the peer sent in a handshake.
struct FirstHeader {
  unsigned char bytes[SSL3_RT_HEADER_LENGTH] = {};
  // Tells a peer that sent nothing from one whose header bytes happen to be zero.
  bool seen = false;
};

// OpenSSL reports record headers through this hook under a pseudo content type. Outgoing headers
// and those after the first are ignored. The bytes are copied because the buffer is lent for the
// duration of the call.
void RecordFirstHeader(int write_p, int, int content_type, const void* buffer, size_t length, SSL*, void* arg) {
  auto* header = static_cast<FirstHeader*>(arg);
  if (write_p || content_type != SSL3_RT_HEADER || length < SSL3_RT_HEADER_LENGTH || header->seen) return;
  std::memcpy(header->bytes, buffer, SSL3_RT_HEADER_LENGTH);
  header->seen = true;
}

// The last record content type TLS knows (heartbeat).
constexpr unsigned char kLastRecordType = 24;

// A TLS record starts with a content type (change cipher spec to heartbeat)
// and a major version of 3, whatever version the peer then offers or refuses.
bool IsTlsRecordHeader(const FirstHeader& header) {
  // An alert starting 15 03 passes, as 0x15 is 21 and lies between 20 and 24. An answer starting
  // "HT" fails, as 0x48 is 72.
  return header.bytes[0] >= SSL3_RT_CHANGE_CIPHER_SPEC && header.bytes[0] <= kLastRecordType &&
         header.bytes[1] == SSL3_VERSION_MAJOR;
}

// Constructing the object performs the handshake, so one that exists has connected at least once.
// The handshake runs in this class's constructor body, after the base constructor has prepared the
// context and the host that the server name is derived from.
class SSLClientImpl : public SSLClient, public SSLSocket {
 public:
  SSLClientImpl(const CertificatePolicy& policy, std::unique_ptr<StreamSocket> inner)
      : SSLSocket(policy, std::move(inner), kSslRoleClient, kSslProtocolTls, nullptr) {
    server_name_ = ServerNameForHost(VerifiedHost());
    Connect();
  }

  // Goes over the same inner socket object again, with the certificate material and server name
  // kept from construction. A failure is thrown just as from the constructor.
  void Reconnect() override {
    FreeState();
    Init();
    Connect();
  }

  Common::Error TakeReadFailure() override { return SSLSocket::TakeReadFailure(); }

 private:
  static int ServerNameCallback(SSL* ssl, int* alert, void* arg);
  void Connect();

  std::string server_name_;  // what goes into the server name indication
};

// Registered on the context by Connect, with the client object as arg. It compares the name on the
// connection with the one requested and ends the handshake with a fatal alert if they differ. As
// in VerifyCallback, exceptions are stopped here, since the caller is C code.
int SSLClientImpl::ServerNameCallback(SSL* ssl, int* alert, void* arg) {
  try {
    auto* socket = static_cast<SSLClientImpl*>(arg);
    if (socket->server_name_.empty()) return SSL_TLSEXT_ERR_OK;
    if (SSL_get_servername_type(ssl) != TLSEXT_NAMETYPE_host_name) {
      Trace(Common::kTraceError, ssl_error::kConnect, "Servername type other than TLSEXT_NAMETYPE_host_name");
      *alert = SSL_AD_UNSUPPORTED_EXTENSION;
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    // A missing name and a resumed session are both accepted without a comparison.
    if (!name || SSL_session_reused(ssl)) return SSL_TLSEXT_ERR_OK;
    if (socket->server_name_ != name) {
      Trace(Common::kTraceDebug, ssl_error::kConnect,
            "Requested SNI " + socket->server_name_ + ", but the server has replaced it with " + name);
      *alert = SSL_AD_UNRECOGNIZED_NAME;
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    return SSL_TLSEXT_ERR_OK;
  } catch (...) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
}

// Needs a connection fresh from Init, which has no BIO yet. It returns only after a handshake with
// a verified peer; everything else is thrown.
void SSLClientImpl::Connect() {
  BIO* bio = MakeSocketBio(&Inner());
  if (!bio) {
    ERR_new();
    ERR_set_debug(__FILE__, __LINE__, "Connect");
    ERR_set_error(ERR_LIB_SSL, ERR_R_BUF_LIB, nullptr);
    throw RaiseSslError(Common::MakeErrorW(LOCATION_HERE, ssl_error::kNetwork, u"SSL: Failed to set the stream socket."));
  }
  // With the same BIO for both directions, SSL_set_bio takes over a single reference. The
  // connection owns it from here, so no path below frees it.
  SSL_set_bio(Connection(), bio, bio);
  // Captured once, so that the outer error and its reason both name the same place.
  const Common::ErrorLocation where = LOCATION_HERE;
  if (SSL_set_cipher_list(Connection(), Policy().aes256_first ? kCiphersAes256First : kCiphersAes128First) != 1) {
    Common::Error reason = RaiseSslError(
        Common::MakeErrorW(where, ssl_error::kConnect, u"Failed to set the list of SSL encryption algorithms."));
    Common::Error error = Common::MakeErrorW(where, ssl_error::kConnect, u"SSL Connect: Failed to set the cipher list.");
    error.SetReason(reason);
    throw error;
  }
  if (!server_name_.empty()) {
    SSL_CTX_set_tlsext_servername_callback(Context(), ServerNameCallback);
    SSL_CTX_set_tlsext_servername_arg(Context(), this);
    if (SSL_set_tlsext_host_name(Connection(), server_name_.c_str()) != 1) {
      ERR_clear_error();
      throw Common::MakeErrorW(LOCATION_HERE, ssl_error::kConnect, u"SSL connection has failed.");
    }
  }
  // Removes older entries, so that the errors gathered after a failed handshake belong to it.
  ERR_clear_error();
  FirstHeader first;
  SSL_set_msg_callback(Connection(), RecordFirstHeader);
  SSL_set_msg_callback_arg(Connection(), &first);
  const int result = SSL_connect(Connection());
  // first lives on this stack frame, while the connection outlives the call, so both the hook and
  // its argument are withdrawn before anything can return or throw.
  SSL_set_msg_callback(Connection(), nullptr);
  SSL_set_msg_callback_arg(Connection(), nullptr);
  // A verified peer is one that showed a certificate and whose chain checked.
  const long verify_result = SSL_get_verify_result(Connection());
  if (result == 1 && verify_result != X509_V_OK) {
    Trace(Common::kTraceDebug, ssl_error::kVerifyResult,
          Common::FormatNarrow("Verify result for certificate is %ld.", verify_result));
  }
  // The verify result is also X509_V_OK when the peer sent no certificate, so its presence is
  // tested separately.
  const bool verified = SSL_get0_peer_certificate(Connection()) != nullptr && verify_result == X509_V_OK;
  if (result != 1 || !verified) {
    Common::Error error =
        RaiseSslError(Common::MakeErrorW(LOCATION_HERE, ssl_error::kConnect, u"SSL connection has failed."));
    if (result != 1 && first.seen && !IsTlsRecordHeader(first)) {
      // Told apart from a refused version: no retry and no other TLS
      // version can make such a peer answer.
      char hex[2 * SSL3_RT_HEADER_LENGTH + 1];
      // Five header bytes make ten digits and a NUL, which is the size of hex. A peer answering
      // "HTTP/" shows up as 485454502F. The general connection error stays attached as the reason.
      BytesToHexUpper(first.bytes, SSL3_RT_HEADER_LENGTH, hex);
      const std::string text = std::string("The peer does not speak TLS: its answer begins with ") + hex +
                               ", which is no TLS record.";
      Common::Error not_tls = Common::MakeErrorA(LOCATION_HERE, ssl_error::kNotTls, text.c_str());
      not_tls.SetReason(error);
      throw not_tls;
    }
    throw error;
  }
  const SSL_CIPHER* cipher = SSL_get_current_cipher(Connection());
  Trace(Common::kTraceDebug, 0,
        std::string("SSL connection using ") + (cipher ? SSL_CIPHER_get_name(cipher) : "(none)"));
}

}  // namespace

// The library is set up first because the constructor already creates a context and shakes hands.
// inner is taken over in every case, so the caller no longer has the socket even when this throws.
std::unique_ptr<SSLClient> CreateSSLClient(const CertificatePolicy& policy, std::unique_ptr<StreamSocket> inner) {
  InitializeSslLibrary();
  return std::make_unique<SSLClientImpl>(policy, std::move(inner));
}

}  // namespace Network
