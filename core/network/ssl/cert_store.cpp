/*
 * Finds certificates by location and wraps them as CertificateObject, from Windows stores through
 * CryptoAPI and from PFX files through OpenSSL. EnumCertificates picks the source by the scheme of
 * the location, and OpenCertificateObject walks the result and clones the one match.
 * CertificateStore is folder and iterator at once: it stands on its first certificate as soon as
 * it is built, and copies made from it share the same store by reference count. CertificateImpl
 * owns one context reference, works out its chain status and thumbprint only on demand, and goes
 * through an in-memory PFX export when a caller needs OpenSSL's form.
 */
#include "core/network/ssl/cert_store.h"

#include <cerrno>

#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include "core/common/datetime.h"
#include "core/common/text.h"
#include "core/network/ssl/cert_file.h"
#include "core/network/ssl/certificate_impl.h"
#include "core/network/ssl/crypt_api.h"
#include "core/network/ssl/uri.h"
#include "platform/win/errors.h"

namespace Network {

namespace {

// Takes the code as an argument because GetLastError must be read right after the failed call,
// before building the error can overwrite it.
Common::Error WithWindowsError(Common::Error error, DWORD windows_error) {
  error.AddWindowsError(static_cast<int32_t>(windows_error));
  return error;
}

// Flag 0 drops just this reference: certificate contexts still held elsewhere stay usable after
// the handle is closed.
struct StoreCloser {
  void operator()(void* store) const { CertCloseStore(store, 0); }
};
using StoreHandle = std::unique_ptr<void, StoreCloser>;

struct ChainFreer {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using ChainHandle = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

// Builds the chain at the current time with the default engine; flags of 0 ask for no revocation
// check. A chain with trust problems still counts as success here, and its problems are found in
// TrustStatus. The throw is for a chain that could not be built at all.
ChainHandle GetCertChain(PCCERT_CONTEXT context) {
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, context, nullptr, nullptr, &para, 0, nullptr, &chain) || !chain) {
    const DWORD error = GetLastError();
    throw WithWindowsError(Common::MakeError(LOCATION_HERE, ssl_error::kChain), error);
  }
  return ChainHandle(chain);
}

// Asks for the length first, then fills the text. Both counts include the closing zero, so a
// length of 1 is an empty name, and "CN=A" reports 5 and is cut to 4 characters.
std::u16string NameToText(const CERT_NAME_BLOB& name) {
  const DWORD length = CertNameToStrW(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &name, CERT_X500_NAME_STR,
                                      nullptr, 0);
  if (length <= 1) return {};
  std::u16string text(length, u'\0');
  const DWORD written = CertNameToStrW(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &name,
                                       CERT_X500_NAME_STR, text.data(), length);
  text.resize(written > 0 && written <= length ? written - 1 : 0);
  return text;
}

// A zero time stays 0 instead of going through the conversion from the FILETIME epoch.
int64_t FileTimeToUnixMs(const FILETIME& time) {
  const uint64_t ticks = FileTimeToU64(time);
  if (ticks == 0) return 0;
  return Common::UnixMsOfFileTime(ticks);
}

// A certificate of a system store.
class CertificateImpl : public CertificateObject {
 public:
  // Takes over one reference to context, which the destructor gives back. A caller that keeps its
  // own reference must pass a duplicate. location may be null.
  CertificateImpl(PCCERT_CONTEXT context, std::unique_ptr<Uri> location)
      : context_(context), location_(std::move(location)) {}
  ~CertificateImpl() override { CertFreeCertificateContext(context_); }
  // A plain copy would free the same context reference twice; Clone takes a reference of its own
  // instead.
  CertificateImpl(const CertificateImpl&) = delete;
  CertificateImpl& operator=(const CertificateImpl&) = delete;

  // The copy starts with empty caches, so it builds its chain and thumbprint again when asked.
  std::unique_ptr<CertificateObject> Clone() const override {
    return std::make_unique<CertificateImpl>(CertDuplicateCertificateContext(context_),
                                             location_ ? location_->Clone() : nullptr);
  }
  std::u16string GetName() const override {
    std::u16string name(1024, u'\0');
    const DWORD length =
        CertGetNameStringW(context_, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, name.data(), 1024);
    // The length counts the closing zero, so a result of 1 becomes an empty name. Names are
    // limited to 1023 characters by the buffer.
    name.resize(length > 0 && length <= 1024 ? length - 1 : 0);
    return name;
  }
  // Valid means that not one error bit is set for the whole chain, so a problem of an issuer makes
  // this certificate invalid too.
  bool IsValid() const override { return ChainStatus() == 0; }
  bool IsSelfSigned() const override { return (ChainStatus() & CERT_TRUST_IS_NOT_SIGNATURE_VALID) != 0; }
  // Looks at the chain's combined status, so it can be true for a certificate within its own dates
  // when an issuer is outside its dates.
  bool IsTimeInvalid() const override {
    return (ChainStatus() & (CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_NOT_TIME_NESTED)) != 0;
  }
  // With the cache flag the acquired key handle belongs to the context and is freed with it, so it
  // must not be released here. A key that exists but cannot be acquired counts as none.
  bool HasPrivateKey() const override {
    uintptr_t key = 0;
    DWORD spec = 0;
    BOOL caller_free = FALSE;
    return CryptAcquireCertificatePrivateKey(context_, CRYPT_ACQUIRE_CACHE_FLAG, nullptr, &key, &spec,
                                             &caller_free) != FALSE;
  }
  // Null when the export brought no key along; a conversion that fails altogether throws instead.
  std::unique_ptr<KeyData> GetPrivateKey() const override {
    std::unique_ptr<CertificateObjectImpl> converted = ConvertToX509();
    if (!converted->HasPrivateKey()) return nullptr;
    return converted->GetPrivateKey();
  }
  // Location, "#" and thumbprint in upper-case hex. SelectCertificate compares this text as a
  // whole, so a change of its form breaks the lookup by fragment. Empty for a certificate without
  // a location, such as one that InstallCertificate returns.
  std::u16string Path() const override {
    if (!location_) return {};
    return location_->ToString() + u"#" + ThumbprintText();
  }
  // DER is copied straight from the context. PEM takes the detour through ConvertToX509, so it can
  // throw that method's errors where DER would succeed.
  void GetCertificate(std::vector<uint8_t>& out, int format) const override {
    if (format == kCertificateDer) {
      out.assign(context_->pbCertEncoded, context_->pbCertEncoded + context_->cbCertEncoded);
    } else if (format == kCertificatePem) {
      ConvertToX509()->GetCertificate(out, kCertificatePem);
    } else {
      throw Common::MakeError(LOCATION_HERE, ssl_error::kSerializeCertificate);
    }
  }
  std::u16string GetIssuer() const override { return NameToText(context_->pCertInfo->Issuer); }
  std::u16string GetSubject() const override { return NameToText(context_->pCertInfo->Subject); }
  void GetValidity(int64_t& not_before, int64_t& not_after) const override {
    not_before = FileTimeToUnixMs(context_->pCertInfo->NotBefore);
    not_after = FileTimeToUnixMs(context_->pCertInfo->NotAfter);
  }
  void GetHash(std::vector<uint8_t>& out) const override {
    // A SHA-1 hash has 20 bytes, so the first call is expected to fit. ERROR_MORE_DATA puts the
    // needed size into size, and the second call uses it.
    DWORD size = 20;
    out.resize(size);
    if (CertGetCertificateContextProperty(context_, CERT_SHA1_HASH_PROP_ID, out.data(), &size)) {
      out.resize(size);
      return;
    }
    DWORD error = GetLastError();
    if (error == ERROR_MORE_DATA) {
      out.resize(size);
      if (CertGetCertificateContextProperty(context_, CERT_SHA1_HASH_PROP_ID, out.data(), &size)) {
        out.resize(size);
        return;
      }
      error = GetLastError();
    }
    // The caller's vector is emptied before the throw, so that it is not left with a half-filled
    // hash.
    out.clear();
    throw WithWindowsError(Common::MakeError(LOCATION_HERE, ssl_error::kHash), error);
  }
  // The store's extension decoding is not carried over: no caller asks.
  bool GetExtensions(std::vector<CertificateExtension>&) const override { return false; }
  std::unique_ptr<CertificateIterator> GetChainOfTrust() const override;
  void AddChainCertificate(const std::vector<uint8_t>&) override {}

  // The certificate and, when it can be exported, its key in OpenSSL's form.
  std::unique_ptr<CertificateObjectImpl> ConvertToX509() const;

 private:
  // Builds the chain on first use and keeps the result for the life of the object; later changes
  // of trust or time are not seen. A GetCertChain that throws leaves the marker in place, so the
  // next call tries again.
  DWORD ChainStatus() const {
    if (chain_status_ == 0xFFFFFFFFu) chain_status_ = GetCertChain(context_)->TrustStatus.dwErrorStatus;
    return chain_status_;
  }
  std::u16string ThumbprintText() const {
    if (thumbprint_.empty()) {
      std::vector<uint8_t> hash;
      GetHash(hash);
      // One character more than the digits leaves room for a closing zero, which the resize below
      // cuts off: 20 hash bytes give 41, then 40 characters.
      std::string text(hash.size() * 2 + 1, '\0');
      BytesToHexUpper(hash.data(), hash.size(), text.data());
      text.resize(hash.size() * 2);
      thumbprint_ = Common::Utf8StringToWide(text);
    }
    return thumbprint_;
  }

  PCCERT_CONTEXT context_;
  std::unique_ptr<Uri> location_;
  mutable std::u16string thumbprint_;
  // All bits set marks a status not asked for yet; 0 cannot do that, as it means a chain without
  // errors.
  mutable DWORD chain_status_ = 0xFFFFFFFFu;
};

// The elements of a chain, simple chain after simple chain.
class ChainOfTrust : public CertificateIterator {
 public:
  // Owns the chain, whose elements stay valid just as long as it does. SkipEmpty must run before
  // the first HasCurrent, because the first simple chain may have no elements.
  ChainOfTrust(ChainHandle chain, std::unique_ptr<Uri> location)
      : chain_(std::move(chain)), location_(std::move(location)) {
    if (chain_->cChain == 0) {
      throw Common::MakeErrorW(LOCATION_HERE, ssl_error::kNetwork, u"Certificate chain is empty");
    }
    SkipEmpty();
  }
  void Next() override {
    // Dropped before the position moves, so a pointer from Current is valid only until Next. The
    // next Current call then builds the object for the new place.
    current_.reset();
    if (!HasCurrent()) return;
    ++element_;
    SkipEmpty();
  }
  bool HasCurrent() const override { return simple_ < chain_->cChain; }
  CertificateObject* Current() override {
    if (!HasCurrent()) return nullptr;
    if (!current_) {
      PCCERT_CONTEXT context = chain_->rgpChain[simple_]->rgpElement[element_]->pCertContext;
      // The chain keeps its own reference to the element's context, so the object gets a duplicate
      // to free.
      current_ = std::make_unique<CertificateImpl>(CertDuplicateCertificateContext(context),
                                                   location_ ? location_->Clone() : nullptr);
    }
    return current_.get();
  }
  const CertificateObject* Current() const override { return const_cast<ChainOfTrust*>(this)->Current(); }

 private:
  // Moves on to the next element that exists, or to the end. With simple chains of 2, 0 and 1
  // elements the places are (0,0), (0,1) and (2,0); after that simple_ is 3 and HasCurrent is
  // false. Afterwards element_ is a valid index whenever simple_ is.
  void SkipEmpty() {
    while (simple_ < chain_->cChain && element_ >= chain_->rgpChain[simple_]->cElement) {
      ++simple_;
      element_ = 0;
    }
  }

  ChainHandle chain_;
  std::unique_ptr<Uri> location_;
  uint32_t simple_ = 0;
  uint32_t element_ = 0;
  std::unique_ptr<CertificateImpl> current_;
};

std::unique_ptr<CertificateIterator> CertificateImpl::GetChainOfTrust() const {
  return std::make_unique<ChainOfTrust>(GetCertChain(context_), location_ ? location_->Clone() : nullptr);
}

// Puts the certificate alone into a temporary memory store, exports that store as a PFX with an
// empty password, and parses the bytes with OpenSSL. The result has no location and no chain, and
// its key is null when the export held none.
std::unique_ptr<CertificateObjectImpl> CertificateImpl::ConvertToX509() const {
  const Common::ErrorLocation where = LOCATION_HERE;
  // Empties OpenSSL's error queue as well, so that a failed parse here is not reported by a later,
  // unrelated OpenSSL call.
  auto fail = [&where](int32_t code) {
    ERR_clear_error();
    return Common::MakeError(where, code);
  };
  std::vector<uint8_t> pfx;
  {
    StoreHandle store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    if (!store) store.reset(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!store) throw fail(ssl_error::kNoPrivateKey);
    if (!CertAddCertificateContextToStore(store.get(), context_, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      throw fail(ssl_error::kNoPrivateKey);
    }
    CRYPT_DATA_BLOB blob{0, nullptr};
    // With no buffer given, the first call only reports the size needed; the second call below
    // fills the buffer. Both must use the same password and flags for the size to fit.
    if (!PFXExportCertStoreEx(store.get(), &blob, u"", nullptr, EXPORT_PRIVATE_KEYS) || blob.cbData == 0) {
      throw fail(ssl_error::kNoPrivateKey);
    }
    pfx.resize(blob.cbData);
    blob.pbData = pfx.data();
    if (!PFXExportCertStoreEx(store.get(), &blob, u"", nullptr, EXPORT_PRIVATE_KEYS)) {
      throw fail(ssl_error::kNoPrivateKey);
    }
    // The second call may write less than the first one announced, so the buffer is cut to what
    // was written.
    pfx.resize(blob.cbData);
  }
  BioPtr bio(BIO_new_mem_buf(pfx.data(), static_cast<int>(pfx.size())));
  if (!bio) throw Common::MakeErrorW(LOCATION_HERE, ssl_error::kNetwork, u"Memory BIO was failed to create.");
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12_bio(bio.get(), nullptr), PKCS12_free);
  if (!p12) throw fail(ssl_error::kKeyType);
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  if (!PKCS12_parse(p12.get(), "", &key, &certificate, nullptr)) throw fail(ssl_error::kNoPrivateKey);
  // Without a key the export holds the certificate unpaired: take it from
  // the context.
  if (!certificate) certificate = CertificateFromDer(context_->pbCertEncoded, context_->cbCertEncoded);
  if (!certificate) {
    // The key is still a raw pointer at this point, so it has to be freed by hand before the
    // throw; after the return statement below both are owned.
    EVP_PKEY_free(key);
    throw fail(ssl_error::kNoPrivateKey);
  }
  return std::make_unique<CertificateObjectImpl>(X509Ptr(certificate), EvpKeyPtr(key), 0,
                                                 std::vector<X509Ptr>{}, nullptr);
}

// A store location has no folders.
class WinCertFolders : public CertIterator<CertificateFolder> {
 public:
  WinCertFolders(uint32_t location, uint32_t flag) : location_(location), flag_(flag) {}
  void Next() override {}
  bool HasCurrent() const override { return false; }
  CertificateFolder* Current() override { return nullptr; }
  const CertificateFolder* Current() const override { return nullptr; }

 private:
  [[maybe_unused]] uint32_t location_;
  [[maybe_unused]] uint32_t flag_;
};

// An open store: a folder of certificates that is also the iterator over them.
class CertificateStore : public CertificateFolder, public CertificateIterator {
 public:
  // Opens the system store of location.
  CertificateStore(const Uri& location, bool read_only) : read_only_(read_only) {
    // Must come first: the open call below uses both names that TakeLocation sets.
    TakeLocation(location);
    const uint32_t where = CertLocation2Dword(location_name_);
    // OPEN_EXISTING makes a missing store an error instead of creating it, and SET_LOCALIZED_NAME
    // provides the property that ReadName reads.
    DWORD flags = where | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_SET_LOCALIZED_NAME_FLAG;
    if (read_only) flags |= CERT_STORE_READONLY_FLAG;
    store_.reset(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, flags, store_name_.c_str()));
    if (!store_) {
      const DWORD error = GetLastError();
      throw WithWindowsError(Common::MakeError(LOCATION_HERE, ssl_error::kStoreOpen), error);
    }
    if (!ReadName()) {
      const DWORD error = GetLastError();
      throw WithWindowsError(Common::MakeError(LOCATION_HERE, ssl_error::kStoreOpen), error);
    }
    First();
  }
  // Over a store handle that it takes over.
  CertificateStore(HCERTSTORE store, const Uri& location, bool read_only)
      : store_(store), read_only_(read_only) {
    TakeLocation(location);
    // The result is ignored, as a store opened from a file may have no localized name; name_ then
    // stays empty.
    ReadName();
    First();
  }
  // The enumeration context is freed here, before the members are destroyed and store_ closes the
  // store.
  ~CertificateStore() override {
    current_.reset();
    if (context_) CertFreeCertificateContext(context_);
  }
  CertificateStore(const CertificateStore&) = delete;
  CertificateStore& operator=(const CertificateStore&) = delete;

  // Folder.
  std::unique_ptr<CertificateFolder> Clone() const override {
    // The new object shares the store but enumerates on its own from the first certificate; the
    // position of this one is neither copied nor moved.
    return std::make_unique<CertificateStore>(CertDuplicateStore(store_.get()), *location_, read_only_);
  }
  std::u16string GetName() const override { return name_; }
  const Uri& GetLocation() const override { return *location_; }
  std::unique_ptr<CertIterator<CertificateFolder>> GetFolders() const override {
    return std::make_unique<WinCertFolders>(CertLocation2Dword(location_name_), 1);
  }
  std::unique_ptr<CertificateIterator> GetCertificates() const override {
    return std::make_unique<CertificateStore>(CertDuplicateStore(store_.get()), *location_, read_only_);
  }
  std::unique_ptr<CertificateObject> InstallCertificate(const std::vector<uint8_t>& der) override {
    // Empty bytes return null before the read-only check, so they throw in no kind of store.
    if (der.empty()) return nullptr;
    if (read_only_) {
      throw Common::MakeErrorW(LOCATION_HERE, ssl_error::kAddCertificate,
                               u"Unable to add certificate to read-only store");
    }
    PCCERT_CONTEXT created =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (!created) throw Common::MakeError(LOCATION_HERE, ssl_error::kCreateCertificate);
    PCCERT_CONTEXT added = nullptr;
    const BOOL ok = CertAddCertificateContextToStore(store_.get(), created, CERT_STORE_ADD_REPLACE_EXISTING, &added);
    // Read before created is freed, since that call could change the last error.
    const DWORD error = GetLastError();
    CertFreeCertificateContext(created);
    if (!ok || !added) {
      throw WithWindowsError(
          Common::MakeErrorW(LOCATION_HERE, ssl_error::kAddCertificate, u"Add certificate failed"), error);
    }
    // The object takes over the reference the store returned, so it is not freed here.
    return std::make_unique<CertificateImpl>(added, nullptr);
  }
  void UninstallCertificate(const std::vector<uint8_t>& thumbprint) override {
    if (thumbprint.empty()) return;
    if (read_only_) {
      throw Common::MakeErrorW(LOCATION_HERE, ssl_error::kDeleteCertificate,
                               u"Unable to delete certificate from read-only store");
    }
    CRYPT_HASH_BLOB hash{static_cast<DWORD>(thumbprint.size()), const_cast<BYTE*>(thumbprint.data())};
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(store_.get(), X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash, nullptr);
    // A thumbprint that no certificate has is not an error.
    if (!found) return;
    // Frees found whether it succeeds or not, so found must not be used or freed afterwards.
    if (!CertDeleteCertificateFromStore(found)) {
      const DWORD error = GetLastError();
      throw WithWindowsError(
          Common::MakeErrorW(LOCATION_HERE, ssl_error::kDeleteCertificate, u"Delete certificate failed"),
          error);
    }
  }

  // Iterator.
  void Next() override {
    current_.reset();
    if (!context_) return;
    // The enumeration call frees the context passed in, so it must not be freed here as well. It
    // returns null at the end, which makes HasCurrent false.
    context_ = CertEnumCertificatesInStore(store_.get(), context_);
    Wrap();
  }
  bool HasCurrent() const override { return context_ != nullptr; }
  CertificateObject* Current() override { return current_.get(); }
  const CertificateObject* Current() const override { return current_.get(); }

 private:
  void TakeLocation(const Uri& location) {
    location_ = location.Clone();
    location_->RemoveFragment();
    store_name_ = location.GetQuery();
    location_name_ = location.GetPath();
  }
  bool ReadName() {
    std::u16string buffer(1024, u'\0');
    // Size is in bytes: 1024 characters of two bytes each. The call changes it to the bytes used,
    // hence the division by 2 below.
    DWORD size = 2048;
    if (!CertGetStoreProperty(store_.get(), CERT_STORE_LOCALIZED_NAME_PROP_ID, buffer.data(), &size)) {
      return false;
    }
    buffer.resize(std::min<size_t>(size / 2, 1024));
    while (!buffer.empty() && buffer.back() == u'\0') buffer.pop_back();
    name_ = buffer;
    return true;
  }
  void First() {
    context_ = CertEnumCertificatesInStore(store_.get(), nullptr);
    Wrap();
  }
  void Wrap() {
    if (context_) {
      // The object needs a reference of its own, because Next hands context_ back to the
      // enumeration, which frees it. At the end of the store current_ stays null, since Next has
      // reset it already.
      current_ = std::make_unique<CertificateImpl>(CertDuplicateCertificateContext(context_), location_->Clone());
    }
  }

  std::unique_ptr<Uri> location_;
  std::u16string name_;
  StoreHandle store_;
  // The enumeration's place in the store, and null at its end. It is the one reference that
  // current_ does not own.
  PCCERT_CONTEXT context_ = nullptr;
  std::unique_ptr<CertificateImpl> current_;
  std::u16string store_name_;
  std::u16string location_name_;
  bool read_only_;
};

Common::Error StoreOpenError(Common::ErrorLocation where, DWORD windows_error) {
  Common::Error error = Common::MakeError(where, ssl_error::kStoreOpen);
  if (windows_error != 0) error.AddWindowsError(static_cast<int32_t>(windows_error));
  return error;
}

// Without a fragment the first certificate wins. With one, the whole text of the location must
// equal Path exactly, so the case of the thumbprint matters. The match is cloned because the
// iterator owns the current object. where is the caller's place, so the error points there.
std::unique_ptr<CertificateObject> SelectCertificate(CertificateIterator& certificates, const Uri& location,
                                                     const Common::ErrorLocation& where) {
  const bool any = location.GetFragment().empty();
  const std::u16string text = location.ToString();
  for (; certificates.HasCurrent(); certificates.Next()) {
    CertificateObject* current = certificates.Current();
    if (current && (any || current->Path() == text)) return current->Clone();
  }
  throw Common::MakeError(where, ssl_error::kCertificatePolicy);
}

}  // namespace

// The value is combined with the open flags of CertOpenStore. Names are compared exactly, so "cu"
// is not found and throws.
uint32_t CertLocation2Dword(const std::u16string& name) {
  static const struct {
    const char16_t* name;
    uint32_t value;
  } kLocations[] = {{u"CU", 0x10000},   {u"LM", 0x20000},   {u"CS", 0x40000},   {u"SVCS", 0x50000},
                    {u"USRS", 0x60000}, {u"CUGP", 0x70000}, {u"LMGP", 0x80000}, {u"LME", 0x90000}};
  for (const auto& entry : kLocations) {
    if (name == entry.name) return entry.value;
  }
  throw Common::MakeError(LOCATION_HERE, ssl_error::kNetwork);
}

std::unique_ptr<CertificateFolder> OpenCertificateStore(const Uri& location, bool read_only) {
  return std::make_unique<CertificateStore>(location, read_only);
}

// Opens the file as a read-only certificate store through CryptoAPI; the password source is not
// used. The CertificateStore takes over the handle, and errors thrown while building it are
// returned, so that EnumCertificates can go on to its next attempt. out is set only on success.
Common::Error OpenPEM(const Uri& location, PfxPasswordSource*, std::unique_ptr<CertificateIterator>& out) {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_FILENAME_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                   CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG,
                                   location.GetPath().c_str());
  if (!store) return StoreOpenError(LOCATION_HERE, GetLastError());
  try {
    out = std::make_unique<CertificateStore>(store, location, true);
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

// PFX files are read with OpenSSL: the certificate with its key (the other
// certificates of the file as its chain), then those other certificates.
Common::Error OpenPFX(const Uri& location, PfxPasswordSource* passwords,
                      std::unique_ptr<CertificateIterator>& out) {
  const std::string path = LocalPathOf(location);
  std::vector<uint8_t> bytes;
  // Stands for a location without a local path, where ReadLocalFile is not called and would leave
  // no error number.
  int errno_value = ENOENT;
  if (path.empty() || !ReadLocalFile(path, bytes, errno_value)) {
    return StoreOpenError(LOCATION_HERE, platform::WinErrorFromErrno(errno_value));
  }
  const unsigned char* p = bytes.data();
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(
      d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())), PKCS12_free);
  if (!p12) {
    ERR_clear_error();
    return StoreOpenError(LOCATION_HERE, ERROR_INVALID_DATA);
  }
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  STACK_OF(X509)* others = nullptr;
  // A PFX without a password may have been made with none or with an empty one, which are
  // different inputs to its key derivation. Both are tried before the password source is asked, so
  // a file that opens without a password asks for none.
  bool parsed = PKCS12_parse(p12.get(), nullptr, &key, &certificate, &others) ||
                PKCS12_parse(p12.get(), "", &key, &certificate, &others);
  if (!parsed && passwords) {
    std::u16string password;
    if (passwords->GetPassword(password)) {
      std::string utf8 = Common::WideToUtf8String(password);
      parsed = PKCS12_parse(p12.get(), utf8.c_str(), &key, &certificate, &others);
      // Both copies of the password are overwritten before their strings release the memory.
      OPENSSL_cleanse(utf8.data(), utf8.size());
      OPENSSL_cleanse(password.data(), password.size() * sizeof(char16_t));
    }
  }
  // Failed attempts leave entries in OpenSSL's queue even when a later one succeeds, so it is
  // emptied in both cases.
  ERR_clear_error();
  // The 0 adds no Windows error: the file was read and decoded, but no password tried opened it.
  if (!parsed) return StoreOpenError(LOCATION_HERE, 0);
  X509Ptr leaf(certificate);
  EvpKeyPtr leaf_key(key);
  std::vector<X509Ptr> chain;
  while (others && sk_X509_num(others) > 0) chain.emplace_back(sk_X509_shift(others));
  sk_X509_free(others);
  std::unique_ptr<Uri> where = location.Clone();
  where->RemoveFragment();
  std::vector<std::unique_ptr<CertificateObject>> list;
  std::vector<X509Ptr> leaf_chain;
  for (const X509Ptr& other : chain) {
    // Each of the other certificates ends up in two places, in the leaf's chain and as an entry of
    // the list. Each X509Ptr frees one reference, so the second owner needs one more.
    X509_up_ref(other.get());
    leaf_chain.emplace_back(other.get());
  }
  // A PFX may hold no certificate that matches a key; the list then has just the other
  // certificates, and may be empty without this being an error.
  if (leaf) {
    list.push_back(std::make_unique<CertificateObjectImpl>(std::move(leaf), std::move(leaf_key), 0,
                                                           std::move(leaf_chain), where->Clone()));
  }
  for (X509Ptr& other : chain) {
    list.push_back(std::make_unique<CertificateObjectImpl>(std::move(other), nullptr, 0,
                                                           std::vector<X509Ptr>{}, where->Clone()));
  }
  out = MakeCertIterator(std::move(list));
  return Common::Error();
}

std::unique_ptr<CertificateIterator> EnumCertificates(const Uri* location, PfxPasswordSource* passwords) {
  if (!location) throw Common::MakeError(LOCATION_HERE, ssl_error::kLocation);
  if (location->GetScheme() == u"store") {
    // The temporary store is gone after this line, but the iterator holds its own reference to the
    // open store and a copy of the location.
    return CertificateStore(*location, true).GetCertificates();
  }
  if (location->GetScheme() == u"file") {
    std::unique_ptr<CertificateIterator> out;
    // An empty error means success. Each failure is dropped and the next reader tried: PFX, then a
    // CryptoAPI file store, then PEM text or a folder. A PFX whose password is not known therefore
    // goes through the other readers too, and its own error is not reported.
    if (OpenPFX(*location, passwords, out).Empty()) return out;
    if (OpenPEM(*location, passwords, out).Empty()) return out;
    return EnumCertificatesForFileScheme(location, true);
  }
  throw Common::MakeError(LOCATION_HERE, ssl_error::kUnknownScheme);
}

std::unique_ptr<CertificateObject> OpenCertificateObject(const Uri* location) {
  if (!location) throw Common::MakeError(LOCATION_HERE, ssl_error::kLocation);
  if (location->GetScheme() == u"store") {
    // The store itself serves as the iterator here, already standing on its first certificate. The
    // result is a clone, so it outlives the store.
    CertificateStore store(*location, true);
    return SelectCertificate(store, *location, LOCATION_HERE);
  }
  if (location->GetScheme() == u"file") {
    // No password source is passed, so a PFX that needs a password is not opened by this way.
    std::unique_ptr<CertificateIterator> certificates = EnumCertificates(location, nullptr);
    return SelectCertificate(*certificates, *location, LOCATION_HERE);
  }
  throw Common::MakeErrorW(LOCATION_HERE, ssl_error::kUnsupported, u"Unsupported scheme");
}

}  // namespace Network
