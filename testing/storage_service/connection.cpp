// One connection: TLS accept, then requests one after the other until the
// peer goes away, sends something malformed or a fault knob ends it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "storage_service/service_impl.h"

namespace storage_service {

namespace {

// Thrown from deep inside RunUpload and RunDownload and caught in HandleOne, which turns them into
// the outcomes "cut" and "stopped". Neither leaves HandleOne.
struct CutConnection {};  // a knob ends the connection
struct Stopping {};       // the service stops

// Log form of ids and status codes without padding: 255 gives "0xff".
std::string Hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Gives "[1,2]" for two values and "[]" for none.
std::string ListText(const std::vector<uint64_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(v[i]);
  }
  return s + "]";
}

std::string CapsText(const std::vector<uint32_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(v[i]);
  }
  return s + "]";
}

// Only for the log: an unknown level is named LOCK_UNKNOWN here, while Execute hands the raw
// number to the store.
const char* LevelName(uint8_t level) {
  switch (level) {
    case kLockShared: return "LOCK_SHARED";
    case kLockNormal: return "LOCK_NORMAL";
    case kLockExclusive: return "LOCK_EXCLUSIVE";
    case kLockNone: return "LOCK_NONE";
    default: return "LOCK_UNKNOWN";
  }
}

// Blocking byte stream over an SSL that it does not own; Serve frees the SSL after the Connection
// is gone. An orderly close, an error and a socket timeout all surface as wire::Closed, so callers
// need just one way out.
class TlsStream : public wire::Source {
 public:
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}

  void ReadExact(void* buffer, size_t n) override {
    auto* p = static_cast<char*>(buffer);
    while (n > 0) {
      // SSL_read takes an int length, so larger requests are cut to 1 GiB per call and the loop
      // fetches the rest.
      int r = SSL_read(ssl_, p, static_cast<int>(std::min<size_t>(n, 1u << 30)));
      if (r <= 0) {
        // The OpenSSL error queue belongs to the thread; entries left in it could be blamed on a
        // later call.
        ERR_clear_error();
        throw wire::Closed("connection ended");
      }
      p += r;
      n -= static_cast<size_t>(r);
    }
  }

  // Whatever is there, at least one byte and at most n.
  size_t ReadSome(void* buffer, size_t n) {
    int r = SSL_read(ssl_, buffer, static_cast<int>(std::min<size_t>(n, 1u << 30)));
    if (r <= 0) {
      ERR_clear_error();
      throw wire::Closed("connection ended");
    }
    return static_cast<size_t>(r);
  }

  void WriteAll(const void* data, size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
      int r = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(n, 1u << 30)));
      if (r <= 0) {
        ERR_clear_error();
        throw wire::Closed("connection ended");
      }
      p += r;
      n -= static_cast<size_t>(r);
    }
  }
  void WriteAll(const std::string& s) { WriteAll(s.data(), s.size()); }

 private:
  SSL* ssl_;
};

// Decoded request fields; which ones are used depends on the type.
struct Decoded {
  // The second name and suffix serve RenameFile and SwapFiles, which name two files.
  std::string name, suffix, name2, suffix2;
  // The migrations fill four texts and Handshake two, in wire order; Execute picks them by index.
  std::string text[4];
  uint64_t lock = 0, lock2 = 0, offset = 0, size = 0;
  uint8_t level = 0, flags = 0;
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> caps;
  uint32_t version[3] = {0, 0, 0};
};

// Reads the body of a request in wire order and records its fields.
Decoded Decode(RequestType t, wire::Reader& r, std::map<std::string, std::string>& f) {
  // The fields go straight into the caller's map, so when a read throws halfway, those recorded so
  // far still reach the log entry.
  Decoded d;
  auto nameSuffix = [&] {
    d.name = r.Text();
    d.suffix = r.Text();
    f["name"] = d.name;
    f["suffix"] = d.suffix;
  };
  auto lock = [&] {
    d.lock = r.U64();
    f["lock"] = Hex(d.lock);
  };
  // Takes at most four names, the size of d.text.
  auto texts = [&](std::initializer_list<const char*> names) {
    int i = 0;
    for (const char* n : names) {
      d.text[i] = r.Text();
      f[n] = d.text[i];
      ++i;
    }
  };
  switch (t) {
    case RequestType::Handshake:
      d.text[0] = r.Text();
      d.text[1] = r.Text();
      for (auto& v : d.version) v = r.U32();
      d.caps = r.Capabilities();
      f["leading"] = d.text[0];
      f["client"] = d.text[1];
      f["version"] = std::to_string(d.version[0]) + "." + std::to_string(d.version[1]) + "." +
                     std::to_string(d.version[2]);
      f["caps"] = CapsText(d.caps);
      break;
    case RequestType::StartMigration:
      texts({"srcSubaccount", "dstBrand", "dstUser", "dstSubaccount"});
      break;
    case RequestType::FinishMigration:
      texts({"srcBrand", "srcUser", "srcSubaccount", "dstSubaccount"});
      break;
    case RequestType::AppendFile:
    case RequestType::ReplaceFile:
    case RequestType::DeleteFile:
    case RequestType::UnlockFile:
      nameSuffix();
      lock();
      break;
    case RequestType::ReadFile:
      nameSuffix();
      d.offset = r.U64();
      d.size = r.U64();
      f["offset"] = std::to_string(d.offset);
      f["size"] = std::to_string(d.size);
      break;
    case RequestType::SparseFile:
      nameSuffix();
      lock();
      d.offsets = r.U64List();
      f["offsets"] = ListText(d.offsets);
      break;
    case RequestType::RenameFile:
      // Both names come before both suffixes, unlike the name and suffix pairs of the other
      // requests, so nameSuffix cannot be used.
      d.name = r.Text();
      d.name2 = r.Text();
      d.suffix = r.Text();
      d.suffix2 = r.Text();
      d.lock = r.U64();
      f["oldName"] = d.name;
      f["newName"] = d.name2;
      f["oldSuffix"] = d.suffix;
      f["newSuffix"] = d.suffix2;
      f["lock"] = Hex(d.lock);
      break;
    case RequestType::SwapFiles:
      d.name = r.Text();
      d.name2 = r.Text();
      d.suffix = r.Text();
      d.suffix2 = r.Text();
      d.lock = r.U64();
      d.lock2 = r.U64();
      f["oneName"] = d.name;
      f["twoName"] = d.name2;
      f["oneSuffix"] = d.suffix;
      f["twoSuffix"] = d.suffix2;
      f["oneLock"] = Hex(d.lock);
      f["twoLock"] = Hex(d.lock2);
      break;
    case RequestType::GetFileSize:
    case RequestType::GetFileInfo:
      nameSuffix();
      break;
    case RequestType::GetFileInfoList:
    case RequestType::GetQuota:
      d.suffix = r.Text();
      f["suffix"] = d.suffix;
      break;
    case RequestType::LockFile:
      nameSuffix();
      lock();
      d.level = r.U8();
      f["type"] = LevelName(d.level);
      break;
    case RequestType::GetAllocationInfo:
      nameSuffix();
      d.offset = r.U64();
      f["offset"] = std::to_string(d.offset);
      break;
    case RequestType::ExtendedOpenCreate:
      nameSuffix();
      // The flags byte sits between suffix and lock, and the level follows the lock. Reading in
      // another order would shift the fields after it.
      d.flags = r.U8();
      lock();
      d.level = r.U8();
      f["flags"] = std::to_string(d.flags);
      f["type"] = LevelName(d.level);
      break;
    default:
      break;
  }
  return d;
}

// "<brand>#<user>::<rest>" of administrator names: the account and the rest.
bool ParseAdminName(const std::string& text, std::string& account, std::string& rest) {
  // Example: "12#alice::docs::a.txt" splits at the first '#' and the first "::" after it. The
  // account is built from "12" and "alice", and rest is "docs::a.txt", which Resolve splits
  // further.
  size_t hash = text.find('#');
  if (hash == std::string::npos) return false;
  auto brand = ParseBrand(std::string_view(text).substr(0, hash));
  if (!brand) return false;
  size_t sep = text.find("::", hash + 1);
  if (sep == std::string::npos) return false;
  std::string user = text.substr(hash + 1, sep - hash - 1);
  if (!ValidComponent(user, false)) return false;
  account = EnterpriseAccount(std::to_string(*brand), user);
  rest = text.substr(sep + 2);
  return true;
}

// Serves the requests of one accepted connection in turn. HandleOne reads and decodes a request,
// Execute runs it against the store and fills the reply, and for a stream request RunUpload or
// RunDownload then moves the data. core_ is shared with other connections; the remaining members
// belong to this one.
class Connection {
 public:
  Connection(Service::Impl& core, uint64_t id, SSL* ssl, Identity identity)
      : core_(core), id_(id), stream_(ssl), reader_(stream_), identity_(std::move(identity)) {}

  void Run() {
    while (HandleOne()) {
    }
  }

 private:
  bool HandleOne();
  uint32_t Execute(RequestType type, Decoded& d, wire::Writer& body, LogEntry& e);
  uint32_t Resolve(const std::string& name, const std::string& suffix, FileRef& out) const;
  void RunUpload(LogEntry& e, const StreamFaults& sf, const std::function<void()>& logNow);
  void RunDownload(LogEntry& e, const StreamFaults& sf, const std::function<void()>& logNow);

  Service::Impl& core_;
  uint64_t id_;
  // Must be declared before reader_, which is constructed on top of it.
  TlsStream stream_;
  wire::Reader reader_;
  Identity identity_;
  // Filled by Execute and used by RunUpload within the same HandleOne call, which resets it at the
  // end; download_ works the same way.
  Upload upload_;
  // The resolved target of the current upload; RunUpload makes the lateData key from it.
  FileRef uploadFile_;
  Download download_;
  uint32_t uploadSample_ = 0;
  uint32_t firstSample_ = 0;
};

// Handles one request and returns whether the connection can go on. False means that the byte
// stream is finished or out of step, or that the service is stopping; a mere error status keeps
// the connection.
bool Connection::HandleOne() {
  uint64_t typeId;
  try {
    typeId = reader_.U64();
  } catch (const wire::Closed&) {
    // Also reached when the peer stays silent past the idle timeout. No request is known yet, so
    // nothing is logged.
    return false;  // the peer is done
  }
  LogEntry e;
  e.connection = id_;
  e.typeId = typeId;
  e.account = identity_.Describe();
  const RequestInfo* info = FindRequest(typeId);
  if (info == nullptr) {
    // The body layout is unknown, so the connection cannot go on.
    e.fields = {{"event", "unknown-request"}, {"detail", Hex(typeId)}};
    e.outcome = "malformed";
    core_.Append(std::move(e));
    return false;
  }
  e.type = info->type;
  Decoded d;
  try {
    // Stream requests carry no invoke id. The echo further down dereferences invokeId only for the
    // others.
    if (!info->stream) e.invokeId = reader_.U64();
    d = Decode(info->type, reader_, e.fields);
  } catch (const wire::Malformed& m) {
    e.outcome = "malformed";
    e.fields["error"] = m.what();
    core_.Append(std::move(e));
    return false;
  } catch (const wire::Closed&) {
    e.outcome = "broken";
    core_.Append(std::move(e));
    return false;
  }

  // Faults apply after the body has been read, so a request answered with a forced status still
  // leaves the stream at the start of the next one.
  RequestFaults rf = core_.TakeRequestFaults(info->type);
  if (rf.stall) {
    e.fields["fault.stall"] = std::to_string(rf.stall->count());
    if (!core_.Sleep(*rf.stall)) {
      e.outcome = "stopped";
      core_.Append(std::move(e));
      return false;
    }
  }
  wire::Writer body;
  uint32_t st;
  if (rf.fail) {
    // The forced status replaces Execute altogether: the store is not touched and body stays
    // empty.
    st = *rf.fail;
    e.fields["fault.status"] = Hex(st);
  } else {
    st = Execute(info->type, d, body, e);
  }
  e.status = st;
  if (rf.dropReply && !info->stream) {
    // Done, but the reply never leaves: the connection just ends.
    e.outcome = "dropped";
    core_.Append(std::move(e));
    return false;
  }
  wire::Writer out;
  out.U32(st);
  if (!info->stream) {
    uint64_t echo = *e.invokeId;
    if (rf.wrongEcho) {
      // An invoke id of 7 is answered with 8, so a client that compares ids sees a mismatch.
      echo += 1;
      e.fields["fault.echo"] = std::to_string(echo);
    }
    out.U64(echo);
  }
  // On failure the reply is just the status, plus the echo where there is one.
  if (st == status::kOk) out.Raw(body.data().data(), body.size());

  // The entry is in the log before the last bytes of the exchange go out,
  // so a test that has read the reply finds it there.
  bool logged = false;
  auto logNow = [&] {
    // Appends a copy, because e is still changed afterwards. Once logged, an entry is final: an
    // outcome set in a handler below reaches the log only if the exception came before logNow.
    if (!logged) core_.Append(e);
    logged = true;
  };
  bool keep = true;
  try {
    // A successful stream request is logged later, by RunUpload or RunDownload, when its byte
    // count and closing status are known.
    if (!info->stream || st != status::kOk) logNow();
    stream_.WriteAll(out.data());
    if (info->stream && st == status::kOk) {
      // Asked for only once the positive answer is out, so a refused transfer never gets this far.
      StreamFaults sf = core_.TakeStreamFaults(info->type);
      if (info->type == RequestType::ReadFile)
        RunDownload(e, sf, logNow);
      else
        RunUpload(e, sf, logNow);
    }
  } catch (const wire::Closed&) {
    e.outcome = "broken";
    keep = false;
  } catch (const wire::Malformed& m) {
    e.outcome = "malformed";
    e.fields["error"] = m.what();
    keep = false;
  } catch (const CutConnection&) {
    e.outcome = "cut";
    keep = false;
  } catch (const Stopping&) {
    e.outcome = "stopped";
    keep = false;
  }
  // Clears the transfer state so that the next request on this connection starts without it.
  upload_ = Upload();
  download_ = Download();
  // Catches transfers that ended before their closing status; streamBytes then tells how far they
  // came.
  if (!logged) core_.Append(std::move(e));
  return keep;
}

// Turns the names of a request into account, suffix and file name according to who is asking.
// Enterprise and consumer users always land in their own account, whatever they send;
// administrators choose the account in the name text. out may be partly filled when an error is
// returned, so callers must check the status first.
uint32_t Connection::Resolve(const std::string& name, const std::string& suffix,
                             FileRef& out) const {
  switch (identity_.kind) {
    case Identity::Kind::Enterprise:
    case Identity::Kind::Consumer:
      out.account = identity_.AccountKey();
      if (core_.store.AccountDir(out.account).empty()) return status::kAccessDenied;
      out.suffix = suffix;
      out.name = name;
      break;
    case Identity::Kind::Administrator: {
      // Administrators name brand, user, folder and file in one text.
      if (!suffix.empty()) return status::kInvalidArgument;
      std::string rest;
      if (!ParseAdminName(name, out.account, rest)) return status::kAccessDenied;
      // From "docs::a.txt" come suffix "docs" and name "a.txt"; a rest of just "a.txt" means an
      // empty suffix. Further separators stay in the name.
      size_t sep = rest.find("::");
      if (sep == std::string::npos) {
        out.suffix.clear();
        out.name = rest;
      } else {
        out.suffix = rest.substr(0, sep);
        out.name = rest.substr(sep + 2);
      }
      break;
    }
    default:
      return status::kAccessDenied;
  }
  if (!ValidComponent(out.suffix, true) || !ValidComponent(out.name, false))
    return status::kInvalidArgument;
  return status::kOk;
}

// Runs one decoded request and writes the reply body for success. Most cases have the same shape:
// resolve the file, call the store, return any nonzero status at once, and only then write to
// body. For uploads and downloads it just opens the transfer; the data moves after HandleOne has
// sent the answer.
uint32_t Connection::Execute(RequestType type, Decoded& d, wire::Writer& body, LogEntry& e) {
  // Answered before the identity check, so a peer without a recognized account can still shake
  // hands.
  if (type == RequestType::Handshake) {
    HandshakeReply h = core_.CurrentHandshake();
    body.Text(h.serverName)
        .U32(h.versionMajor)
        .U32(h.versionMinor)
        .U32(h.versionBuild)
        .Capabilities(h.capabilities)
        .U16(h.redirectType)
        .Bytes(h.redirectAddress);
    if (!h.redirectAddress.empty()) e.fields["reply.redirect"] = h.redirectAddress;
    return status::kOk;
  }
  if (identity_.kind == Identity::Kind::None) return status::kAccessDenied;
  Store& store = core_.store;
  FileRef f, g;
  uint32_t st = status::kOk;
  switch (type) {
    case RequestType::StartMigration:
    case RequestType::FinishMigration: {
      if (identity_.kind == Identity::Kind::Administrator) return status::kAccessDenied;
      // The two requests mirror each other: starting names the other account as destination in
      // texts 1 and 2, finishing names it as source in texts 0 and 1. The caller's own account
      // takes the opposite side.
      bool start = type == RequestType::StartMigration;
      const std::string& brandText = start ? d.text[1] : d.text[0];
      const std::string& user = start ? d.text[2] : d.text[1];
      auto brand = ParseBrand(brandText);
      if (!brand || !ValidComponent(user, false)) return status::kInvalidArgument;
      std::string other = EnterpriseAccount(std::to_string(*brand), user);
      if (start) return store.StartMigration(identity_.AccountKey(), d.text[0], other, d.text[3]);
      return store.FinishMigration(other, d.text[2], identity_.AccountKey(), d.text[3]);
    }
    case RequestType::AppendFile:
    case RequestType::ReplaceFile: {
      if ((st = Resolve(d.name, d.suffix, f))) return st;
      bool replace = type == RequestType::ReplaceFile;
      if ((st = store.BeginUpload(f, d.lock, replace, upload_))) return st;
      uploadFile_ = f;
      uploadSample_ = core_.options.uploadSampleSize;
      // Example: with samples of 65536 and a start offset of 100000 the misalignment is 34464, so
      // the first sample is 31072 bytes and ends at 131072, twice the sample size. A value of 0
      // means that no shorter first sample is needed.
      uint64_t misalign = upload_.startOffset % uploadSample_;
      // The first sample ends on a multiple of the sample size of the file.
      firstSample_ = replace || misalign == 0 ? 0 : static_cast<uint32_t>(uploadSample_ - misalign);
      body.U32(uploadSample_);
      // A replacement's answer leaves out the first sample size and the start offset, so the two
      // replies differ in length.
      if (!replace) body.U32(firstSample_).U64(upload_.startOffset);
      body.U64(upload_.quotaLeft);
      e.fields["reply.startOffset"] = std::to_string(upload_.startOffset);
      return status::kOk;
    }
    case RequestType::ReadFile:
      if ((st = Resolve(d.name, d.suffix, f))) return st;
      if ((st = store.BeginDownload(f, d.offset, d.size, download_))) return st;
      body.U32(core_.options.downloadSampleSize);
      return status::kOk;
    case RequestType::SparseFile:
      if ((st = Resolve(d.name, d.suffix, f))) return st;
      return store.Sparse(f, d.lock, d.offsets);
    case RequestType::RenameFile:
    case RequestType::SwapFiles:
      if ((st = Resolve(d.name, d.suffix, f))) return st;
      if ((st = Resolve(d.name2, d.suffix2, g))) return st;
      // An administrator can name two different accounts in one request; moving files between them
      // is refused.
      if (f.account != g.account) return status::kAccessDenied;
      if (type == RequestType::RenameFile) return store.Rename(f, g, d.lock);
      return store.Swap(f, g, d.lock, d.lock2);
    case RequestType::DeleteFile:
      if ((st = Resolve(d.name, d.suffix, f))) return st;
      return store.Delete(f, d.lock);
    case RequestType::GetFileSize: {
      if ((st = Resolve(d.name, d.suffix, f))) return st;
      uint64_t size = 0;
      if ((st = store.GetSize(f, size))) return st;
      body.U64(size);
      e.fields["reply.size"] = std::to_string(size);
      return status::kOk;
    }
    case RequestType::GetFileInfo: {
      if ((st = Resolve(d.name, d.suffix, f))) return st;
      wire::FileInfo info;
      if ((st = store.GetInfo(f, info))) return st;
      body.Info(info);
      return status::kOk;
    }
    case RequestType::GetFileInfoList: {
      std::map<std::string, wire::FileInfo> map;
      std::vector<std::string> twice;
      // Administrators pass account and folder in one text, e.g. "12#alice::docs". If it does not
      // parse, st is still kOk and the reply is an empty list.
      if (identity_.kind == Identity::Kind::Administrator) {
        std::string account, rest;
        if (ParseAdminName(d.suffix, account, rest))
          st = store.List(account, ListForm::Administrator, rest, map, &twice);
      } else {
        std::string account = identity_.AccountKey();
        if (store.AccountDir(account).empty()) return status::kAccessDenied;
        st = store.List(account,
                        identity_.kind == Identity::Kind::Consumer ? ListForm::Consumer
                                                                   : ListForm::Enterprise,
                        d.suffix, map, &twice);
      }
      if (st) return st;
      body.InfoMap(map, twice);
      e.fields["reply.count"] = std::to_string(map.size());
      return status::kOk;
    }
    case RequestType::LockFile: {
      if ((st = Resolve(d.name, d.suffix, f))) return st;
      uint64_t id = 0;
      if ((st = store.Lock(f, d.lock, d.level, id))) return st;
      body.U64(id);
      e.fields["reply.lock"] = Hex(id);
      return status::kOk;
    }
    case RequestType::UnlockFile:
      if ((st = Resolve(d.name, d.suffix, f))) return st;
      return store.Unlock(f, d.lock);
    case RequestType::GetQuota: {
      // These starting values are sent as they are when an administrator's text does not parse,
      // because st is then still kOk.
      QuotaReport q{UINT64_MAX, UINT64_MAX, 0, UINT64_MAX, UINT64_MAX, 0};
      if (identity_.kind == Identity::Kind::Administrator) {
        std::string account, rest;
        if (ParseAdminName(d.suffix, account, rest)) st = store.Quota(account, q);
      } else {
        st = store.Quota(identity_.AccountKey(), q);
      }
      if (st) return st;
      body.U64(q.datahard).U64(q.datasoft).U64(q.datacurrent);
      body.U64(q.inodehard).U64(q.inodesoft).U64(q.inodecurrent);
      return status::kOk;
    }
    case RequestType::GetAllocationInfo: {
      if ((st = Resolve(d.name, d.suffix, f))) return st;
      uint32_t fragment = 0, block = 0;
      std::vector<uint32_t> values;
      if ((st = store.AllocationInfo(f, d.offset, fragment, block, values))) return st;
      body.U32(fragment).U32(block).U32List(values);
      e.fields["reply.count"] = std::to_string(values.size());
      return status::kOk;
    }
    case RequestType::ExtendedOpenCreate: {
      if ((st = Resolve(d.name, d.suffix, f))) return st;
      OpenCreateResult r;
      if ((st = store.OpenCreate(f, d.flags, d.lock, d.level, r))) return st;
      body.U64(r.lock).U64(r.time).U64(r.size).U64(r.physicalSize);
      e.fields["reply.lock"] = Hex(r.lock);
      return status::kOk;
    }
    default:
      return status::kUnknownRequest;
  }
}

// Receives the samples of an upload and stores them, then answers with a closing status. Quota and
// disk errors do not stop the reading: the rest is consumed and dropped, so the client can finish
// sending and the connection stays usable. Knobs and broken connections leave by exception.
void Connection::RunUpload(LogEntry& e, const StreamFaults& sf,
                           const std::function<void()>& logNow) {
  const uint32_t maxSample = std::max(uploadSample_, firstSample_);
  // The buffer is capped at 1 MiB; longer samples pass through it in pieces.
  std::vector<char> buf(std::min<uint32_t>(maxSample, 1u << 20));
  uint64_t received = 0;
  bool stalled = false, quotaHit = false, ioFail = false;
  auto checks = [&] {
    // Comes before the stall, so a cut set at the same byte count wins.
    if (sf.cutAfter && received >= *sf.cutAfter) throw CutConnection{};
    if (sf.stallAfter && !stalled && received >= *sf.stallAfter) {
      stalled = true;
      e.fields["fault.streamStall"] = std::to_string(received);
      if (!core_.Sleep(sf.stallFor)) throw Stopping{};
    }
  };
  auto write = [&](const char* data, size_t n) {
    // Writes what still fits: with 10 bytes of quota left and 16 arriving, 10 are stored, quotaHit
    // is set and later data is dropped. UINT64_MAX stands for no limit and is not counted down.
    size_t allowed = static_cast<size_t>(std::min<uint64_t>(n, upload_.quotaLeft));
    if (allowed < n) quotaHit = true;
    if (upload_.quotaLeft != UINT64_MAX) upload_.quotaLeft -= allowed;
    while (allowed > 0 && !ioFail) {
      ssize_t w = ::write(upload_.fd, data, allowed);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ioFail = true;
        break;
      }
      data += w;
      allowed -= static_cast<size_t>(w);
    }
  };
  // The key names the file, not the connection, so late data from one connection can land during
  // an upload on another.
  const auto key = std::make_tuple(uploadFile_.account, uploadFile_.suffix, uploadFile_.name);
  {
    // A broken upload's data lands now: after this upload's answer, before its data.
    std::vector<char> late;
    {
      // The lock covers only taking the bytes out of the map, so they land once and the file is
      // written without holding it.
      std::lock_guard<std::mutex> lock(core_.mu);
      auto found = core_.lateData.find(key);
      if (found != core_.lateData.end()) {
        late = std::move(found->second);
        core_.lateData.erase(found);
      }
    }
    if (!late.empty()) {
      e.fields["fault.lateBytes"] = std::to_string(late.size());
      // Late bytes use up this upload's quota, but are not counted in received, so they do not
      // bring the cut and stall points closer.
      write(late.data(), late.size());
    }
  }
  std::vector<char> held;
  // With lateIfBroken nothing reaches the file yet: the bytes wait in held until the stream ends
  // well or breaks.
  auto store = [&](const char* data, size_t n) {
    if (sf.lateIfBroken)
      held.insert(held.end(), data, data + n);
    else
      write(data, n);
  };
  // Lets a cut or stall set at 0 bytes take effect before the first sample header is read.
  checks();
  try {
    for (;;) {
      uint32_t header = reader_.U32();
      // One word carries both the last-sample flag and the length. A last sample may be empty.
      bool last = (header & kSampleLastBit) != 0;
      uint32_t left = header & kSampleLengthMask;
      if (left > maxSample)
        throw wire::Malformed("sample of " + std::to_string(left) + " bytes exceeds the sample size " +
                              std::to_string(maxSample));
      while (left > 0) {
        uint64_t chunk = std::min<uint64_t>(left, buf.size());
        // Stops the piece exactly at the knob: with a cut at 100 and 64 received, at most 36 more
        // are read. The difference is at least 1, because checks throws once the mark is reached.
        if (sf.cutAfter) chunk = std::min(chunk, *sf.cutAfter - received);
        if (sf.stallAfter && !stalled) chunk = std::min(chunk, *sf.stallAfter - received);
        if (sf.slowPiece) chunk = std::min(chunk, *sf.slowPiece);
        // Store what arrives as it arrives: a broken stream leaves its tail.
        chunk = stream_.ReadSome(buf.data(), static_cast<size_t>(chunk));
        store(buf.data(), static_cast<size_t>(chunk));
        received += chunk;
        left -= static_cast<uint32_t>(chunk);
        e.streamBytes = received;
        checks();
        if (sf.slowPiece && !core_.Sleep(sf.slowPause)) throw Stopping{};
      }
      if (last) break;
    }
  } catch (...) {
    // Leaves the held bytes for the next upload to the same file, behind any already waiting
    // there, and rethrows so that HandleOne sets the outcome.
    if (!held.empty()) {
      std::lock_guard<std::mutex> lock(core_.mu);
      std::vector<char>& late = core_.lateData[key];
      late.insert(late.end(), held.begin(), held.end());
    }
    throw;
  }
  // The stream is complete, so held data goes to the file now; without the knob held is empty and
  // this does nothing.
  write(held.data(), held.size());
  // A quota hit takes precedence over a write error.
  uint32_t closing = quotaHit ? status::kQuotaExceeded : ioFail ? status::kIoFailure : status::kOk;
  e.closingStatus = closing;
  // Logged before the closing status goes out, so a client that has read the status finds the
  // entry.
  logNow();
  wire::Writer w;
  w.U32(closing);
  stream_.WriteAll(w.data());
}

// Sends the range from download_ as samples, each a header word and its data, followed by a
// closing status. The range end must not lie before its offset, since their difference is
// unsigned.
void Connection::RunDownload(LogEntry& e, const StreamFaults& sf,
                             const std::function<void()>& logNow) {
  const uint32_t sampleSize = core_.options.downloadSampleSize;
  // Announces one byte more than the agreed sample size and ends the connection. It is tested only
  // between samples: with samples of 1000 and the knob at 1500, two full samples go out and the
  // third header is the false one.
  auto oversize = [&](uint64_t sent) {
    if (!sf.oversizeAfter || sent < *sf.oversizeAfter) return;
    e.fields["fault.oversize"] = std::to_string(sampleSize + 1);
    wire::Writer w;
    w.U32(sampleSize + 1);
    stream_.WriteAll(w.data());
    throw CutConnection{};
  };
  // A knob at 0 has to fire here, ahead of the empty samples, which never return to the normal
  // path.
  oversize(0);
  if (sf.emptySamples) {
    // Samples that carry nothing and never the last one.
    wire::Writer h;
    h.U32(0);
    for (uint64_t n = 0; n < *sf.emptySamples; ++n) {
      stream_.WriteAll(h.data());
      e.fields["fault.emptySamples"] = std::to_string(n + 1);
      if (!core_.Sleep(sf.emptyPause)) throw Stopping{};
    }
    throw CutConnection{};
  }
  std::vector<char> buf(sampleSize);
  uint64_t pos = download_.offset, sent = 0;
  const uint64_t end = download_.end;
  bool stalled = false, ioFail = false, last = false;
  auto checks = [&] {
    if (sf.cutAfter && sent >= *sf.cutAfter) throw CutConnection{};
    if (sf.stallAfter && !stalled && sent >= *sf.stallAfter) {
      stalled = true;
      e.fields["fault.streamStall"] = std::to_string(sent);
      if (!core_.Sleep(sf.stallFor)) throw Stopping{};
    }
  };
  checks();
  do {
    // The whole sample is read before its header is sent, because the header must state the real
    // length and whether it is the last.
    size_t want = static_cast<size_t>(std::min<uint64_t>(sampleSize, end - pos));
    size_t got = 0;
    while (got < want) {
      // pread takes an explicit position, so the file offset of the descriptor is neither used nor
      // moved.
      ssize_t n = ::pread(download_.fd, buf.data() + got, want - got, static_cast<off_t>(pos + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // An error and an early end of file both cut the sample short, but only the error changes
        // the closing status.
        ioFail = n < 0;
        break;
      }
      got += static_cast<size_t>(n);
    }
    // A range of 2500 with samples of 1000 gives 1000, 1000 and 500. A range of 2000 marks the
    // second sample as last, with no empty one behind it; an empty range sends a single empty last
    // sample.
    last = got < want || pos + got >= end;
    oversize(sent);
    wire::Writer h;
    h.U32(static_cast<uint32_t>(got) | (last ? kSampleLastBit : 0));
    stream_.WriteAll(h.data());
    size_t off = 0;
    while (off < got) {
      uint64_t piece = got - off;
      // The header has already promised got bytes, so a cut inside the sample leaves the client
      // waiting for the rest.
      if (sf.cutAfter) piece = std::min(piece, *sf.cutAfter - sent);
      if (sf.stallAfter && !stalled) piece = std::min(piece, *sf.stallAfter - sent);
      stream_.WriteAll(buf.data() + off, static_cast<size_t>(piece));
      off += static_cast<size_t>(piece);
      sent += piece;
      e.streamBytes = sent;
      checks();
    }
    pos += got;
  } while (!last);
  uint32_t closing = ioFail ? status::kIoFailure : status::kOk;
  e.closingStatus = closing;
  logNow();
  wire::Writer w;
  w.U32(closing);
  stream_.WriteAll(w.data());
}

// Puts the certificate verification error first and then drains the thread's error queue, joined
// by "; ". It must run on the thread that did the handshake and before the SSL is freed.
std::string TlsFailure(SSL* ssl) {
  std::string detail;
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) detail = X509_verify_cert_error_string(verify);
  while (unsigned long err = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(err, buf, sizeof buf);
    if (!detail.empty()) detail += "; ";
    detail += buf;
  }
  return detail;
}

}  // namespace

// Runs one connection from handshake to end: sets the socket options, accepts TLS, logs the result
// and hands over to Connection. The socket stays with conn; SSL_set_fd does not make SSL_free
// close it.
void Service::Impl::Serve(Conn& conn) {
  int fd;
  {
    // conn.fd is read under mu because it is shared state of the service.
    std::lock_guard<std::mutex> lock(mu);
    fd = conn.fd;
  }
  timeval tv{};
  // Splits milliseconds into the two fields: 1500 gives 1 second and 500000 microseconds. Zero in
  // both means no timeout to the socket.
  tv.tv_sec = static_cast<time_t>(options.idleTimeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((options.idleTimeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return;
  SSL_set_fd(ssl, fd);
  // Empties the error queue so that TlsFailure reports only what this handshake put there.
  ERR_clear_error();
  LogEntry e;
  e.connection = conn.id;
  if (SSL_accept(ssl) != 1) {
    e.account = "none";
    e.fields = {{"event", "tls-failed"}, {"detail", TlsFailure(ssl)}};
    e.outcome = "refused";
    Append(std::move(e));
    SSL_free(ssl);
    return;
  }
  // The certificate is borrowed from ssl, so it is read here while ssl is alive.
  Identity identity = IdentityFromCertificate(SSL_get0_peer_certificate(ssl));
  e.account = identity.Describe();
  e.fields = {{"event", "accepted"},
              {"detail", identity.commonName},
              {"cipher", SSL_get_cipher_name(ssl)},
              {"protocol", SSL_get_version(ssl)}};
  Append(std::move(e));
  {
    // The inner scope destroys the Connection, whose stream holds the raw ssl pointer, before
    // SSL_free runs. identity is moved only after its name has been copied into the log entry.
    Connection c(*this, conn.id, ssl, std::move(identity));
    c.Run();
  }
  SSL_free(ssl);
}

}  // namespace storage_service
