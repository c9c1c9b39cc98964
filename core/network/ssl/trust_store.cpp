#include "core/network/ssl/trust_store.h"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace Network {

namespace {

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(1, '=') + value : std::string();
}

// What the system's set is read from: the variables are read when a store
// is loaded, so a change of them makes another store.
std::string SystemKey() {
  return EnvironmentValue(X509_get_default_cert_file_env()) + '\n' +
         EnvironmentValue(X509_get_default_cert_dir_env());
}

// A PEM bundle whose certificates are decoded only when a verification asks
// for their subject. Decoding a distribution's whole bundle (its public keys
// above all) costs more than a TLS handshake; one verification needs one or
// two of its certificates.
class LazyBundle {
 public:
  // Adds the certificates of the file at path. False, adding nothing, when
  // the file holds anything but certificates, or none: such a file is loaded
  // the ordinary way.
  bool Read(const std::string& path) {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(path.c_str(), "r"), &BIO_free);
    if (!in) return false;
    std::vector<Entry> read;
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long length = 0;
      if (PEM_read_bio(in.get(), &name, &header, &data, &length) != 1) break;
      const bool kept = std::string(name) == PEM_STRING_X509 && Add(data, length, read);
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      if (!kept) return false;
    }
    // The end of the file shows as "no start line"; anything else is damage.
    const unsigned long last = ERR_peek_last_error();
    if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE) return false;
    ERR_clear_error();
    if (read.empty()) return false;
    std::lock_guard<std::mutex> guard(lock_);
    for (Entry& entry : read) entries_.push_back(std::move(entry));
    return true;
  }

  // Adds every certificate of the bundle with this subject to store; ret
  // borrows one of them (the store holds it). 1 when there is one.
  int Find(X509_STORE* store, const X509_NAME* subject, X509_OBJECT* ret) {
    std::lock_guard<std::mutex> guard(lock_);
    X509* found = nullptr;
    for (Entry& entry : entries_) {
      if (X509_NAME_cmp(entry.subject.get(), subject) != 0) continue;
      if (!entry.certificate) {
        const unsigned char* p = entry.der.data();
        X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(entry.der.size()));
        if (!certificate) {
          ERR_clear_error();
          continue;
        }
        // What OpenSSL caches of a certificate on first use (its extensions)
        // is made here, before other threads can reach it through the store.
        X509_check_purpose(certificate, -1, 0);
        entry.certificate.reset(certificate);
        X509_STORE_add_cert(store, certificate);
        ERR_clear_error();  // already there: nothing to tell
      }
      if (!found) found = entry.certificate.get();
    }
    if (!found || !X509_OBJECT_set1_X509(ret, found)) return 0;
    // The caller takes its own reference of what it is given.
    X509_free(found);
    return 1;
  }

 private:
  struct Entry {
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> subject{nullptr, &X509_NAME_free};
    std::vector<unsigned char> der;
    std::unique_ptr<X509, decltype(&X509_free)> certificate{nullptr, &X509_free};
  };

  // Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version
  // OPTIONAL, serialNumber, signature, issuer, validity, subject, ... } ...}
  static bool Add(const unsigned char* data, long length, std::vector<Entry>& entries) {
    const unsigned char* p = data;
    const unsigned char* end = data + length;
    long inner = 0;
    int tag = 0;
    int cls = 0;
    auto enter = [&](int wanted) {
      if (ASN1_get_object(&p, &inner, &tag, &cls, end - p) & 0x80) return false;
      return tag == wanted && cls == V_ASN1_UNIVERSAL && inner <= end - p;
    };
    auto skip = [&]() {
      if (ASN1_get_object(&p, &inner, &tag, &cls, end - p) & 0x80 || inner > end - p) return false;
      p += inner;
      return true;
    };
    if (!enter(V_ASN1_SEQUENCE)) return false;
    end = p + inner;
    if (!enter(V_ASN1_SEQUENCE)) return false;
    end = p + inner;
    if (p < end && *p == 0xA0 && !skip()) return false;  // version
    for (int field = 0; field < 4; ++field) {  // serial, signature, issuer, validity
      if (!skip()) return false;
    }
    const unsigned char* subject = p;
    X509_NAME* name = d2i_X509_NAME(nullptr, &subject, end - p);
    if (!name) {
      ERR_clear_error();
      return false;
    }
    Entry entry;
    entry.subject.reset(name);
    entry.der.assign(data, data + length);
    entries.push_back(std::move(entry));
    return true;
  }

  std::mutex lock_;
  std::vector<Entry> entries_;
};

int FindInBundle(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509 || !name) return 0;
  auto* bundle = static_cast<LazyBundle*>(X509_LOOKUP_get_method_data(lookup));
  return bundle ? bundle->Find(X509_LOOKUP_get_store(lookup), name, ret) : 0;
}

void FreeBundle(X509_LOOKUP* lookup) { delete static_cast<LazyBundle*>(X509_LOOKUP_get_method_data(lookup)); }

const X509_LOOKUP_METHOD* LazyBundleMethod() {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("certificates of a PEM bundle, decoded when asked for");
    if (m) {
      X509_LOOKUP_meth_set_get_by_subject(m, FindInBundle);
      X509_LOOKUP_meth_set_free(m, FreeBundle);
    }
    return m;
  }();
  return method;
}

// Adds the certificates of the PEM file at path to store, decoded only when
// asked for; false (store unchanged) when the file cannot be taken so. A
// store has one lookup of this kind (OpenSSL hands out the one there is): a
// second file joins the first one's bundle.
bool AddLazyFile(X509_STORE* store, const std::string& path) {
  const X509_LOOKUP_METHOD* method = LazyBundleMethod();
  if (!method) return false;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, const_cast<X509_LOOKUP_METHOD*>(method));
  if (!lookup) return false;
  auto* bundle = static_cast<LazyBundle*>(X509_LOOKUP_get_method_data(lookup));
  if (!bundle) {
    bundle = new LazyBundle;
    if (!X509_LOOKUP_set_method_data(lookup, bundle)) {
      delete bundle;
      return false;
    }
  }
  if (!bundle->Read(path)) {
    ERR_clear_error();
    return false;
  }
  return true;
}

// What X509_STORE_set_default_paths does, with the system's bundle file
// decoded on demand.
void AddSystemCertificates(X509_STORE* store) {
  const char* file = std::getenv(X509_get_default_cert_file_env());
  if (!AddLazyFile(store, file ? file : X509_get_default_cert_file())) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    if (lookup) X509_LOOKUP_load_file(lookup, nullptr, X509_FILETYPE_DEFAULT);
  }
  X509_LOOKUP* folder = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (folder) X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT);
  X509_LOOKUP* uri = X509_STORE_add_lookup(store, X509_LOOKUP_store());
  if (uri) X509_LOOKUP_add_store(uri, nullptr);
}

X509_STORE* Load(const std::string& extraPath) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  // A system without trusted certificates is not a failure: its servers
  // are then refused.
  AddSystemCertificates(store);
  ERR_clear_error();
  if (extraPath.empty()) return store;
  struct stat info;
  bool loaded = false;
  if (::stat(extraPath.c_str(), &info) == 0) {
    loaded = S_ISDIR(info.st_mode) ? X509_STORE_load_path(store, extraPath.c_str()) == 1
                                   : AddLazyFile(store, extraPath) ||
                                         X509_STORE_load_file(store, extraPath.c_str()) == 1;
  }
  if (!loaded) {
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

}  // namespace

X509_STORE* SharedTrustStore(const std::string& extraPath) {
  // Kept for the life of the process: contexts on other threads may still
  // verify with them at exit.
  static std::mutex* lock = new std::mutex;
  static auto* stores = new std::map<std::string, X509_STORE*>;
  const std::string key = SystemKey() + '\n' + extraPath;
  std::lock_guard<std::mutex> guard(*lock);
  auto found = stores->find(key);
  if (found == stores->end()) {
    X509_STORE* store = Load(extraPath);
    if (!store) return nullptr;
    found = stores->emplace(key, store).first;
  }
  X509_STORE_up_ref(found->second);
  return found->second;
}

}  // namespace Network
