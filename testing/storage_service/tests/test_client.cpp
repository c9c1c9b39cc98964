/*
 * Speaks the client side of the storage protocol over verified TLS, with certificates from one
 * test set that lasts for the whole run. Most requests build a body with Writer and go through
 * Short, which adds the type and invoke id, sends the frame and reads status and echo; the caller
 * then reads the rest of the reply if the status is 0. Upload and Download leave out the invoke id
 * and exchange data as samples, each behind a 32-bit header. Replies carry no total length, so one
 * has to be read to its end before the next request on that connection. A broken connection shows
 * up as wire::Closed.
 */
#include "test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace svc_test {

using namespace storage_service;

namespace {

struct PkiHolder {
  // Has to stay above files: members are initialised in the order of declaration, and the
  // constructor hands ca to the call that fills files.
  test_pki::Authority ca{"Test CA"};
  test_pki::Files files;
  PkiHolder() : files(test_pki::WriteStandardSet(test_pki::MakeTempDir("svc-pki"), ca)) {}
  // Removes the temporary directory with its certificates and keys. The error_code overload
  // reports failure through ec instead of throwing, which a destructor must not do.
  ~PkiHolder() {
    std::error_code ec;
    std::filesystem::remove_all(files.dir, ec);
  }
};

// Empties the OpenSSL error queue of this thread and joins the entries with "; ". Since
// ERR_get_error removes what it returns, a second call starts afresh; an empty queue gives the
// fixed text.
std::string SslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "TLS failure" : out;
}

}  // namespace

// The set is created on first use, once even if several threads ask, and its directory is removed
// at normal program exit. References from Pki and PkiCa stay valid until then.
PkiHolder& Holder() {
  static PkiHolder holder;
  return holder;
}

const test_pki::Files& Pki() { return Holder().files; }
const test_pki::Authority& PkiCa() { return Holder().ca; }

TlsClient::TlsClient(uint16_t port, const std::string& certFile, const std::string& keyFile,
                     const std::string& host) {
  // A destructor does not run for an object whose constructor throws, so fail has to release what
  // has been opened so far. It collects the error text first, before the releasing calls can touch
  // the queue.
  auto fail = [this](const std::string& what) {
    std::string detail = SslErrors();
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    fd_ = -1;
    throw std::runtime_error(what + ": " + detail);
  };
  // Drops errors left by earlier TLS calls on this thread, so that the text fail reports belongs
  // to this connection.
  ERR_clear_error();
  sockaddr_storage ss{};
  socklen_t len;
  auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr) == 1) {
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    len = sizeof *sin6;
  } else {
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &sin->sin_addr);
    len = sizeof *sin;
  }
  fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) fail("connect");
  // Sends small frames at once instead of holding them back until earlier data is acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // When the time runs out, SSL_read fails and ReadExact throws wire::Closed.
  timeval tv{10, 0};  // a test never waits longer for the service
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) fail("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  if (SSL_CTX_load_verify_locations(ctx_, Pki().caCert.c_str(), nullptr) != 1) fail("CA");
  // With SSL_VERIFY_PEER the handshake fails unless the service's certificate chains to the test
  // CA loaded above.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  // An empty certFile means connecting without a client certificate. The certificate is loaded
  // before the key because OpenSSL then checks that the two match.
  if (!certFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str()) != 1) fail("client cert");
    if (SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) fail("client key");
  }
  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr) fail("SSL_new");
  // The expected host has to be set before SSL_connect, as verification happens during the
  // handshake. An address is compared with the IP entries of the certificate, a name with its DNS
  // names.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  in6_addr probe;
  if (inet_pton(AF_INET, host.c_str(), &probe) == 1 || inet_pton(AF_INET6, host.c_str(), &probe) == 1)
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  else
    SSL_set1_host(ssl_, host.c_str());
  SSL_set_fd(ssl_, fd_);
  if (SSL_connect(ssl_) != 1) fail("TLS handshake");
}

TlsClient::~TlsClient() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open.
  if (fd_ >= 0) ::close(fd_);
}

void TlsClient::Send(const std::string& bytes) {
  size_t done = 0;
  // Goes on after a partial write. Empty input never reaches SSL_write, whose behaviour for zero
  // bytes is undefined.
  while (done < bytes.size()) {
    int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
    if (n <= 0) {
      // Clears the queue so that this failure does not turn up in the report of a later TLS call.
      ERR_clear_error();
      throw wire::Closed("send failed");
    }
    done += static_cast<size_t>(n);
  }
}

// One SSL_read returns at most one TLS record, so a longer value takes several rounds. For n = 0
// the stream isn't touched. If the connection ends midway, the bytes read so far are lost to the
// caller.
void TlsClient::ReadExact(void* buffer, size_t n) {
  auto* p = static_cast<char*>(buffer);
  while (n > 0) {
    int r = SSL_read(ssl_, p, static_cast<int>(n));
    if (r <= 0) {
      ERR_clear_error();
      throw wire::Closed("connection ended");
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
}

std::string TlsClient::Read(size_t n) {
  std::string s(n, '\0');
  ReadExact(s.data(), n);
  return s;
}

// Waits for one byte and counts a read that brings none as closed. A byte that does arrive is
// consumed, so the stream is no longer usable for reading replies.
bool TlsClient::PeerClosed() {
  char c;
  int r = SSL_read(ssl_, &c, 1);
  ERR_clear_error();
  return r <= 0;
}

std::string TlsClient::protocol() const { return SSL_get_version(ssl_); }

// Returns an empty string if the connection was made, otherwise the text of the failure. The
// connection is closed again on return.
std::string TryConnect(uint16_t port, const std::string& certFile, const std::string& keyFile) {
  try {
    TlsClient c(port, certFile, keyFile);
    // With TLS 1.2 a refused certificate ends the handshake itself; read to
    // be sure the service kept the connection.
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Eight bytes of type id, eight of invoke id, then the body: 16 bytes when the body is empty.
std::string Frame(RequestType type, uint64_t invokeId, const Writer& body) {
  Writer w;
  w.U64(TypeId(type)).U64(invokeId).Raw(body.data().data(), body.size());
  return w.Take();
}

// Streamed requests have no invoke id, and their replies bring no echo; Upload and Download read
// the status and go straight on to the fields.
std::string StreamFrame(RequestType type, const Writer& body) {
  Writer w;
  w.U64(TypeId(type)).Raw(body.data().data(), body.size());
  return w.Take();
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    // char may be signed; without the cast a byte such as 0xa1 would give a negative index into
    // digits.
    auto b = static_cast<unsigned char>(bytes[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Skips whatever is not a hex digit, so callers can group bytes with spaces. hi holds the first
// digit of a pair, or -1 between pairs: "e0" becomes 14 * 16 + 0 = 224. A single digit left at the
// end yields no byte.
std::string Unhex(const std::string& hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  return out;
}

// The same n and seed give the same bytes, and a shorter pattern is the start of a longer one.
// Unsigned arithmetic wraps, as intended here. The top byte of x is used because the low bits of
// such a generator repeat after a short period.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// reader_ takes its bytes from conn_, so conn_ has to be constructed first.
Session::Session(uint16_t port, const test_pki::ClientFiles& who)
    : conn_(port, who.cert, who.key), reader_(conn_) {}

// Each call uses the next invoke id. The echo is returned, not compared, so a test that cares has
// to check it. With a non-zero status the reply ends here, and reading on would wait for bytes
// that do not come.
Reply Session::Short(RequestType type, const Writer& body) {
  conn_.Send(Frame(type, ++invoke_, body));
  Reply r;
  r.status = reader_.U32();
  r.echo = reader_.U64();
  return r;
}

uint32_t Session::Handshake(HandshakeResult* out) {
  Writer b;
  // The same fields as the hand-written frame in the handshake test: 5600 is 0x15e0, sent as e0 15
  // 00 00.
  b.Text("").Text("Prefill").U32(12).U32(0).U32(5600).Capabilities({});
  Reply r = Short(RequestType::Handshake, b);
  if (r.status != 0) return r.status;
  // Filled in full before *out is assigned, so an exception halfway leaves the caller's result as
  // it was.
  HandshakeResult h;
  h.serverName = reader_.Text();
  for (auto& v : h.version) v = reader_.U32();
  h.caps = reader_.Capabilities();
  h.redirectType = reader_.U16();
  h.redirectAddress = reader_.Bytes();
  if (out) *out = h;
  return 0;
}

uint32_t Session::GetFileSize(const std::string& name, const std::string& suffix, uint64_t* size) {
  Writer b;
  b.Text(name).Text(suffix);
  Reply r = Short(RequestType::GetFileSize, b);
  if (r.status == 0) {
    // Read even if the caller passes no pointer; bytes left in the stream would be taken for the
    // status of the next reply.
    uint64_t v = reader_.U64();
    if (size) *size = v;
  }
  return r.status;
}

uint32_t Session::GetFileInfo(const std::string& name, const std::string& suffix, FileInfo* info) {
  Writer b;
  b.Text(name).Text(suffix);
  Reply r = Short(RequestType::GetFileInfo, b);
  if (r.status == 0) {
    FileInfo v = reader_.Info();
    if (info) *info = v;
  }
  return r.status;
}

uint32_t Session::List(const std::string& prefix, std::map<std::string, FileInfo>* out) {
  Writer b;
  b.Text(prefix);
  Reply r = Short(RequestType::GetFileInfoList, b);
  if (r.status == 0) {
    auto m = reader_.InfoMap();
    if (out) *out = m;
  }
  return r.status;
}

// lock 0 asks for a new lock; the id of a held one refreshes it or changes its level. The granted
// id comes back in either case.
uint32_t Session::Lock(const std::string& name, const std::string& suffix, uint64_t lock,
                       uint8_t level, uint64_t* id) {
  Writer b;
  b.Text(name).Text(suffix).U64(lock).U8(level);
  Reply r = Short(RequestType::LockFile, b);
  if (r.status == 0) {
    uint64_t v = reader_.U64();
    if (id) *id = v;
  }
  return r.status;
}

uint32_t Session::Unlock(const std::string& name, const std::string& suffix, uint64_t lock) {
  Writer b;
  b.Text(name).Text(suffix).U64(lock);
  return Short(RequestType::UnlockFile, b).status;
}

uint32_t Session::Delete(const std::string& name, const std::string& suffix, uint64_t lock) {
  Writer b;
  b.Text(name).Text(suffix).U64(lock);
  return Short(RequestType::DeleteFile, b).status;
}

uint32_t Session::Rename(const std::string& oldName, const std::string& oldSuffix,
                         const std::string& newName, const std::string& newSuffix, uint64_t lock) {
  Writer b;
  // On the wire both names come before both suffixes, unlike the parameters. Swap uses the same
  // order, followed by one lock for each file.
  b.Text(oldName).Text(newName).Text(oldSuffix).Text(newSuffix).U64(lock);
  return Short(RequestType::RenameFile, b).status;
}

uint32_t Session::Swap(const std::string& oneName, const std::string& oneSuffix,
                       const std::string& twoName, const std::string& twoSuffix, uint64_t oneLock,
                       uint64_t twoLock) {
  Writer b;
  b.Text(oneName).Text(twoName).Text(oneSuffix).Text(twoSuffix).U64(oneLock).U64(twoLock);
  return Short(RequestType::SwapFiles, b).status;
}

// Passes the offsets on unchecked, so a test can also send lists that the service has to refuse.
uint32_t Session::Sparse(const std::string& name, const std::string& suffix, uint64_t lock,
                         const std::vector<uint64_t>& offsets) {
  Writer b;
  b.Text(name).Text(suffix).U64(lock).U64List(offsets);
  return Short(RequestType::SparseFile, b).status;
}

uint32_t Session::Quota(const std::string& suffix, QuotaResult* out) {
  Writer b;
  b.Text(suffix);
  Reply r = Short(RequestType::GetQuota, b);
  if (r.status == 0) {
    QuotaResult q;
    // The number of values is not sent; the length of the array has to match what the service
    // writes.
    for (auto& v : q.values) v = reader_.U64();
    if (out) *out = q;
  }
  return r.status;
}

uint32_t Session::AllocInfo(const std::string& name, const std::string& suffix, uint64_t offset,
                            AllocResult* out) {
  Writer b;
  b.Text(name).Text(suffix).U64(offset);
  Reply r = Short(RequestType::GetAllocationInfo, b);
  if (r.status == 0) {
    AllocResult a;
    a.fragment = reader_.U32();
    a.block = reader_.U32();
    a.values = reader_.U32List();
    if (out) *out = a;
  }
  return r.status;
}

uint32_t Session::OpenCreate(const std::string& name, const std::string& suffix, uint8_t flags,
                             uint64_t lock, uint8_t level, OpenCreateResult* out) {
  Writer b;
  b.Text(name).Text(suffix).U8(flags).U64(lock).U8(level);
  Reply r = Short(RequestType::ExtendedOpenCreate, b);
  if (r.status == 0) {
    OpenCreateResult o;
    o.lock = reader_.U64();
    o.time = reader_.U64();
    o.size = reader_.U64();
    o.physical = reader_.U64();
    if (out) *out = o;
  }
  return r.status;
}

// The body names the destination, while the source is the account of this connection.
// FinishMigration is the mirror image: it names the source and runs on the receiving side.
uint32_t Session::StartMigration(const std::string& srcSub, const std::string& dstBrand,
                                 const std::string& dstUser, const std::string& dstSub) {
  Writer b;
  b.Text(srcSub).Text(dstBrand).Text(dstUser).Text(dstSub);
  return Short(RequestType::StartMigration, b).status;
}

uint32_t Session::FinishMigration(const std::string& srcBrand, const std::string& srcUser,
                                  const std::string& srcSub, const std::string& dstSub) {
  Writer b;
  b.Text(srcBrand).Text(srcUser).Text(srcSub).Text(dstSub);
  return Short(RequestType::FinishMigration, b).status;
}

UploadResult Session::Upload(bool replace, const std::string& name, const std::string& suffix,
                             uint64_t lock, const std::string& data) {
  Writer b;
  b.Text(name).Text(suffix).U64(lock);
  conn_.Send(StreamFrame(replace ? RequestType::ReplaceFile : RequestType::AppendFile, b));
  UploadResult u;
  u.status = reader_.U32();
  // After a refused opening no data may follow, and no closing status comes.
  if (u.status != 0) return u;
  u.sampleSize = reader_.U32();
  if (!replace) {
    u.firstSampleSize = reader_.U32();
    u.startOffset = reader_.U64();
  }
  u.quota = reader_.U64();
  uint64_t base = 0;
  // base is where the next sample starts in data and boundary where it ends. Just the first sample
  // may be shorter, to bring an append back to a multiple of sampleSize.
  uint64_t boundary = u.firstSampleSize ? u.firstSampleSize : u.sampleSize;
  std::string out;
  // With > and not >=, data that ends exactly on a boundary goes out as the last sample, with no
  // empty one after it. 5000 bytes in samples of 1024 make four full ones and a last one of 904;
  // empty data makes a single empty last sample.
  while (data.size() > boundary) {
    Writer s;
    s.U32(static_cast<uint32_t>(boundary - base));
    out += s.data() + data.substr(base, boundary - base);
    base = boundary;
    boundary += u.sampleSize;
  }
  Writer last;
  // The mark for the last sample shares the 32-bit header with the length.
  last.U32(static_cast<uint32_t>(data.size() - base) | kSampleLastBit);
  out += last.data() + data.substr(base);
  conn_.Send(out);
  // The service answers after the last sample, so a write that broke off, for example at the
  // quota, shows here while status stays 0.
  u.closing = reader_.U32();
  return u;
}

uint32_t Session::Download(const std::string& name, const std::string& suffix, uint64_t offset,
                           uint64_t size, std::string* data, uint32_t* closing,
                           uint32_t* sampleSize) {
  Writer b;
  b.Text(name).Text(suffix).U64(offset).U64(size);
  conn_.Send(StreamFrame(RequestType::ReadFile, b));
  uint32_t st = reader_.U32();
  // Leaves data, closing and sampleSize untouched.
  if (st != 0) return st;
  uint32_t largest = reader_.U32();
  if (sampleSize) *sampleSize = largest;
  std::string got;
  for (;;) {
    uint32_t h = reader_.U32();
    uint32_t len = h & kSampleLengthMask;
    if (len > largest) throw std::runtime_error("sample larger than announced");
    // The data is read from conn_ directly while the headers go through reader_. That works as
    // long as reader_ takes no more from the connection than it returns.
    got += conn_.Read(len);
    if (h & kSampleLastBit) break;
  }
  // A failure during the transfer is reported in closing, while the function still returns 0 and
  // hands over what has arrived. Callers who need the whole range have to check both.
  uint32_t c = reader_.U32();
  if (closing) *closing = c;
  if (data) *data = got;
  return 0;
}

}  // namespace svc_test
