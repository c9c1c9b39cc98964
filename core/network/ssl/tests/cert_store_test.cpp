// The store logic over an in-memory double of the system store functions
// (Linux has no system stores), and the Linux answer itself.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include "core/common/system_error.h"
#include "core/common/text.h"
#include "core/network/ssl/cert_store.h"
#include "core/network/ssl/crypt_api.h"
#include "core/network/ssl/ssl_error.h"
#include "core/network/ssl/tests/test_support.h"
#include "core/network/ssl/uri.h"
#include "platform/win/errors.h"

namespace Network {
namespace {

using testing::TestPki;

std::vector<uint8_t> Der(X509* certificate) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  std::vector<uint8_t> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

std::vector<uint8_t> Sha1(const std::vector<uint8_t>& der) {
  std::vector<uint8_t> out(20);
  EVP_Digest(der.data(), der.size(), out.data(), nullptr, EVP_sha1(), nullptr);
  return out;
}

std::vector<uint8_t> NameDer(const X509_NAME* name) {
  unsigned char* der = nullptr;
  const int length = i2d_X509_NAME(name, &der);
  std::vector<uint8_t> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

FILETIME ToFileTime(const ASN1_TIME* time) {
  std::tm fields{};
  ASN1_TIME_to_tm(time, &fields);
  const uint64_t seconds = static_cast<uint64_t>(timegm(&fields));
  return U64ToFileTime(seconds * 10000000 + kFileTimeUnixEpoch);
}

// One certificate as the double keeps it.
struct FakeContext : CERT_CONTEXT {
  std::vector<uint8_t> der;
  std::vector<uint8_t> issuer;
  std::vector<uint8_t> subject;
  CERT_INFO info{};
  EVP_PKEY* key = nullptr;  // not owned
  DWORD status = 0;
  int refs = 0;
};

struct FakeStore {
  std::vector<FakeContext*> certificates;
  int refs = 0;
};

// The in-memory system: the personal store of the current user exists.
struct FakeSystem {
  FakeStore personal;
  std::vector<std::unique_ptr<FakeContext>> all;
  std::vector<std::unique_ptr<FakeStore>> memory;
  std::map<std::vector<uint8_t>, std::pair<EVP_PKEY*, DWORD>> traits;  // by DER
  int chain_builds = 0;

  FakeContext* Make(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x509) return nullptr;
    auto context = std::make_unique<FakeContext>();
    context->der = der;
    context->issuer = NameDer(X509_get_issuer_name(x509.get()));
    context->subject = NameDer(X509_get_subject_name(x509.get()));
    context->info.Issuer = {static_cast<DWORD>(context->issuer.size()), context->issuer.data()};
    context->info.Subject = {static_cast<DWORD>(context->subject.size()), context->subject.data()};
    context->info.NotBefore = ToFileTime(X509_get0_notBefore(x509.get()));
    context->info.NotAfter = ToFileTime(X509_get0_notAfter(x509.get()));
    context->dwCertEncodingType = X509_ASN_ENCODING;
    context->pbCertEncoded = context->der.data();
    context->cbCertEncoded = static_cast<DWORD>(context->der.size());
    context->pCertInfo = &context->info;
    if (auto it = traits.find(der); it != traits.end()) {
      context->key = it->second.first;
      context->status = it->second.second;
    }
    all.push_back(std::move(context));
    return all.back().get();
  }
  int LiveReferences() const {
    int total = 0;
    for (const auto& context : all) total += context->refs;
    return total;
  }
};

FakeSystem* g_fake = nullptr;

FakeContext* Fake(PCCERT_CONTEXT context) { return const_cast<FakeContext*>(static_cast<const FakeContext*>(context)); }
PCCERT_CONTEXT Ref(FakeContext* context) {
  if (context) ++context->refs;
  return context;
}

HCERTSTORE FakeOpen(LPCSTR provider, DWORD, uintptr_t, DWORD flags, const void* para) {
  if (provider == CERT_STORE_PROV_MEMORY) {
    g_fake->memory.push_back(std::make_unique<FakeStore>());
    g_fake->memory.back()->refs = 1;
    return g_fake->memory.back().get();
  }
  if (provider == CERT_STORE_PROV_SYSTEM_W && (flags & CERT_SYSTEM_STORE_MASK) == 0x10000 &&
      std::u16string(static_cast<const char16_t*>(para)) == u"My") {
    ++g_fake->personal.refs;
    return &g_fake->personal;
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}
BOOL FakeClose(HCERTSTORE store, DWORD) {
  auto* fake = static_cast<FakeStore*>(store);
  if (fake && --fake->refs == 0 && fake != &g_fake->personal) {
    for (FakeContext* context : fake->certificates) --context->refs;
    fake->certificates.clear();
  }
  return TRUE;
}
HCERTSTORE FakeDuplicateStore(HCERTSTORE store) {
  ++static_cast<FakeStore*>(store)->refs;
  return store;
}
BOOL FakeStoreProperty(HCERTSTORE, DWORD property, void* data, DWORD* size) {
  static const char16_t kName[] = u"Personal";
  if (property != CERT_STORE_LOCALIZED_NAME_PROP_ID || *size < sizeof kName) return FALSE;
  std::memcpy(data, kName, sizeof kName);
  *size = sizeof kName;
  return TRUE;
}
BOOL FakeFree(PCCERT_CONTEXT context) {
  if (context) --Fake(context)->refs;
  return TRUE;
}
PCCERT_CONTEXT FakeEnum(HCERTSTORE store, PCCERT_CONTEXT previous) {
  auto& list = static_cast<FakeStore*>(store)->certificates;
  size_t next = 0;
  if (previous) {
    next = static_cast<size_t>(std::find(list.begin(), list.end(), Fake(previous)) - list.begin()) + 1;
    FakeFree(previous);
  }
  return next < list.size() ? Ref(list[next]) : nullptr;
}
PCCERT_CONTEXT FakeDuplicate(PCCERT_CONTEXT context) { return Ref(Fake(context)); }
PCCERT_CONTEXT FakeCreate(DWORD, const BYTE* der, DWORD size) {
  return Ref(g_fake->Make(std::vector<uint8_t>(der, der + size)));
}
BOOL FakeAdd(HCERTSTORE store, PCCERT_CONTEXT context, DWORD, PCCERT_CONTEXT* added) {
  auto& list = static_cast<FakeStore*>(store)->certificates;
  FakeContext* copy = g_fake->Make(Fake(context)->der);
  for (FakeContext*& existing : list) {
    if (existing->der == copy->der) {  // replace
      --existing->refs;
      existing = copy;
      ++copy->refs;
      if (added) *added = Ref(copy);
      return TRUE;
    }
  }
  list.push_back(copy);
  ++copy->refs;  // the store's reference
  if (added) *added = Ref(copy);
  return TRUE;
}
PCCERT_CONTEXT FakeFind(HCERTSTORE store, DWORD, DWORD, DWORD type, const void* para, PCCERT_CONTEXT previous) {
  if (previous) FakeFree(previous);
  const auto* hash = static_cast<const CRYPT_HASH_BLOB*>(para);
  const std::vector<uint8_t> wanted(hash->pbData, hash->pbData + hash->cbData);
  for (FakeContext* context : static_cast<FakeStore*>(store)->certificates) {
    if (type == CERT_FIND_SHA1_HASH && Sha1(context->der) == wanted) return Ref(context);
  }
  return nullptr;
}
BOOL FakeDelete(PCCERT_CONTEXT context) {
  auto& list = g_fake->personal.certificates;
  auto it = std::find(list.begin(), list.end(), Fake(context));
  if (it != list.end()) {
    --(*it)->refs;
    list.erase(it);
  }
  FakeFree(context);
  return TRUE;
}
std::u16string CommonNameOf(const std::vector<uint8_t>& name_der) {
  const unsigned char* p = name_der.data();
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(name_der.size()));
  char text[256] = {};
  X509_NAME_get_text_by_NID(name, NID_commonName, text, sizeof text);
  X509_NAME_free(name);
  return Common::Utf8StringToWide(text);
}
DWORD CopyOut(const std::u16string& text, LPWSTR out, DWORD size) {
  if (!out || size == 0) return static_cast<DWORD>(text.size() + 1);
  const size_t n = std::min<size_t>(text.size(), size - 1);
  std::copy_n(text.begin(), n, out);
  out[n] = 0;
  return static_cast<DWORD>(n + 1);
}
DWORD FakeNameString(PCCERT_CONTEXT context, DWORD, DWORD, void*, LPWSTR name, DWORD size) {
  return CopyOut(CommonNameOf(Fake(context)->subject), name, size);
}
DWORD FakeNameToStr(DWORD, const CERT_NAME_BLOB* blob, DWORD, LPWSTR text, DWORD size) {
  return CopyOut(u"CN=" + CommonNameOf(std::vector<uint8_t>(blob->pbData, blob->pbData + blob->cbData)), text, size);
}
BOOL FakeProperty(PCCERT_CONTEXT context, DWORD property, void* data, DWORD* size) {
  if (property != CERT_SHA1_HASH_PROP_ID) return FALSE;
  if (*size < 20) {
    *size = 20;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  const std::vector<uint8_t> hash = Sha1(Fake(context)->der);
  std::memcpy(data, hash.data(), 20);
  *size = 20;
  return TRUE;
}
struct FakeChain {
  CERT_CHAIN_CONTEXT context{};
  CERT_SIMPLE_CHAIN simple{};
  std::vector<CERT_CHAIN_ELEMENT> elements;
  std::vector<CERT_CHAIN_ELEMENT*> element_pointers;
  CERT_SIMPLE_CHAIN* simple_pointer = nullptr;
};
BOOL FakeChainBuild(void*, PCCERT_CONTEXT context, const FILETIME*, HCERTSTORE, const CERT_CHAIN_PARA*, DWORD, void*,
                    PCCERT_CHAIN_CONTEXT* out) {
  ++g_fake->chain_builds;
  auto* chain = new FakeChain;
  // The certificate, then its issuers as far as the personal store has them.
  for (FakeContext* at = Fake(context); at && chain->elements.size() < 5;) {
    chain->elements.push_back({sizeof(CERT_CHAIN_ELEMENT), Ref(at), {at->status, 0}});
    if (at->issuer == at->subject) break;
    FakeContext* issuer = nullptr;
    for (FakeContext* c : g_fake->personal.certificates) {
      if (c->subject == at->issuer) issuer = c;
    }
    at = issuer;
  }
  for (CERT_CHAIN_ELEMENT& element : chain->elements) chain->element_pointers.push_back(&element);
  chain->simple.cElement = static_cast<DWORD>(chain->elements.size());
  chain->simple.rgpElement = chain->element_pointers.data();
  chain->simple_pointer = &chain->simple;
  chain->context.TrustStatus.dwErrorStatus = Fake(context)->status;
  chain->context.cChain = Fake(context)->status == 0xDEAD ? 0 : 1;
  chain->context.rgpChain = &chain->simple_pointer;
  *out = &chain->context;
  return TRUE;
}
void FakeChainFree(PCCERT_CHAIN_CONTEXT chain) {
  auto* fake = reinterpret_cast<FakeChain*>(const_cast<CERT_CHAIN_CONTEXT*>(chain));
  for (CERT_CHAIN_ELEMENT& element : fake->elements) FakeFree(element.pCertContext);
  delete fake;
}
BOOL FakeAcquireKey(PCCERT_CONTEXT context, DWORD, void*, uintptr_t*, DWORD*, BOOL*) {
  if (Fake(context)->key) return TRUE;
  SetLastError(0x8009200B);
  return FALSE;
}
BOOL FakeExport(HCERTSTORE store, CRYPT_DATA_BLOB* pfx, LPCWSTR, void*, DWORD) {
  FakeContext* context = static_cast<FakeStore*>(store)->certificates.at(0);
  const unsigned char* p = context->der.data();
  X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(context->der.size())));
  PKCS12* p12 = PKCS12_create("", nullptr, context->key, x509.get(), nullptr, 0, 0, 0, 0, 0);
  unsigned char* der = nullptr;
  const int length = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  const DWORD room = pfx->cbData;
  pfx->cbData = static_cast<DWORD>(length);
  if (pfx->pbData && room >= static_cast<DWORD>(length)) std::memcpy(pfx->pbData, der, length);
  OPENSSL_free(der);
  return TRUE;
}

class StoreDouble : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<FakeSystem>();
    g_fake = fake_.get();
    const TestPki& pki = TestPki::Get();
    alice_ = Load("alice.pem");
    ca_ = Load("ca.pem");
    brand_ = Load("brand.pem");
    BioPtr bio(BIO_new_file(pki.Path("alice.key").c_str(), "r"));
    key_.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    fake_->traits[alice_] = {key_.get(), 0};
    fake_->traits[brand_] = {nullptr, CERT_TRUST_IS_NOT_TIME_VALID};
    fake_->traits[ca_] = {nullptr, CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_UNTRUSTED_ROOT};
    for (const auto& der : {alice_, ca_}) {
      PCCERT_CONTEXT context = FakeCreate(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
      FakeAdd(&fake_->personal, context, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
      FakeFree(context);
    }
    base_references_ = fake_->LiveReferences();
  }
  void TearDown() override {
    // Every object let go of every context and store it took.
    EXPECT_EQ(fake_->LiveReferences(), base_references_);
    EXPECT_EQ(fake_->personal.refs, 0);
    g_fake = nullptr;
  }
  static std::vector<uint8_t> Load(const std::string& name) {
    BioPtr bio(BIO_new_file(TestPki::Get().Path(name).c_str(), "r"));
    X509Ptr x509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    return Der(x509.get());
  }
  static std::u16string Thumb(const std::string& pem) {
    return Common::Utf8StringToWide(TestPki::Get().Thumbprint(pem));
  }

#define FAKE(name, fn) platform::ApiOverride<decltype(platform::g_crypt.name)> name##_{platform::g_crypt.name, fn};
  FAKE(CertOpenStore, FakeOpen)
  FAKE(CertCloseStore, FakeClose)
  FAKE(CertDuplicateStore, FakeDuplicateStore)
  FAKE(CertGetStoreProperty, FakeStoreProperty)
  FAKE(CertEnumCertificatesInStore, FakeEnum)
  FAKE(CertDuplicateCertificateContext, FakeDuplicate)
  FAKE(CertFreeCertificateContext, FakeFree)
  FAKE(CertCreateCertificateContext, FakeCreate)
  FAKE(CertAddCertificateContextToStore, FakeAdd)
  FAKE(CertFindCertificateInStore, FakeFind)
  FAKE(CertDeleteCertificateFromStore, FakeDelete)
  FAKE(CertGetNameStringW, FakeNameString)
  FAKE(CertNameToStrW, FakeNameToStr)
  FAKE(CertGetCertificateContextProperty, FakeProperty)
  FAKE(CertGetCertificateChain, FakeChainBuild)
  FAKE(CertFreeCertificateChain, FakeChainFree)
  FAKE(CryptAcquireCertificatePrivateKey, FakeAcquireKey)
  FAKE(PFXExportCertStoreEx, FakeExport)
#undef FAKE

  std::unique_ptr<FakeSystem> fake_;
  std::vector<uint8_t> alice_, ca_, brand_;
  EvpKeyPtr key_;
  int base_references_ = 0;
};

TEST_F(StoreDouble, IteratesTheStoreWithLocationPaths) {
  std::unique_ptr<Uri> location = MakeUri(u"store:///CU?My#ignored");
  std::unique_ptr<CertificateFolder> store = OpenCertificateStore(*location, true);
  EXPECT_EQ(store->GetName(), u"Personal");
  EXPECT_EQ(store->GetLocation().ToString(), u"store:///CU?My");
  EXPECT_FALSE(store->GetFolders()->HasCurrent());
  std::vector<std::u16string> paths;
  for (auto it = store->Clone()->GetCertificates(); it->HasCurrent(); it->Next()) {
    paths.push_back(it->Current()->Path());
  }
  EXPECT_EQ(paths, (std::vector<std::u16string>{u"store:///CU?My#" + Thumb("alice.pem"),
                                                u"store:///CU?My#" + Thumb("ca.pem")}));
}

TEST_F(StoreDouble, OpenByLocationAndThumbprint) {
  std::unique_ptr<Uri> first = MakeUri(u"store:///CU?My");
  std::unique_ptr<CertificateObject> alice = OpenCertificateObject(first.get());
  EXPECT_EQ(alice->GetName(), u"alice");
  EXPECT_EQ(alice->GetSubject(), u"CN=alice");
  EXPECT_EQ(alice->GetIssuer(), u"CN=Test ca");

  std::unique_ptr<Uri> by_thumb = MakeUri(u"store:///CU?My#" + Thumb("ca.pem"));
  EXPECT_EQ(OpenCertificateObject(by_thumb.get())->GetName(), u"Test ca");
  std::u16string lower = Thumb("ca.pem");
  Common::ToLowerCase(lower);
  std::unique_ptr<Uri> by_lower = MakeUri(u"store:///CU?My#" + lower);
  try {
    OpenCertificateObject(by_lower.get());
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), ssl_error::kCertificatePolicy);
  }
  std::unique_ptr<Uri> missing = MakeUri(u"store:///CU?Root");
  try {
    OpenCertificateObject(missing.get());
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), ssl_error::kStoreOpen);
  }
}

TEST_F(StoreDouble, InstallAndUninstall) {
  std::unique_ptr<Uri> location = MakeUri(u"store:///CU?My");
  std::unique_ptr<CertificateFolder> read_only = OpenCertificateStore(*location, true);
  const struct {
    std::function<void()> call;
    int32_t code;
    const char16_t* message;
  } refusals[] = {
      {[&] { read_only->InstallCertificate(brand_); }, ssl_error::kAddCertificate,
       u"Unable to add certificate to read-only store"},
      {[&] { read_only->UninstallCertificate(Sha1(alice_)); }, ssl_error::kDeleteCertificate,
       u"Unable to delete certificate from read-only store"},
      {[&] { OpenCertificateStore(*location, false)->InstallCertificate({1, 2, 3}); }, ssl_error::kCreateCertificate,
       u""},
  };
  for (const auto& refusal : refusals) {
    try {
      refusal.call();
      ADD_FAILURE();
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), refusal.code);
      EXPECT_EQ(error.Message(), refusal.message);
    }
  }
  read_only.reset();

  std::unique_ptr<CertificateFolder> store = OpenCertificateStore(*location, false);
  EXPECT_EQ(store->InstallCertificate({}), nullptr);
  EXPECT_EQ(store->InstallCertificate(brand_)->GetName(), u"12#alice");
  store->InstallCertificate(brand_);  // replaces
  EXPECT_EQ(fake_->personal.certificates.size(), 3u);
  store->UninstallCertificate(Sha1(brand_));
  store->UninstallCertificate(Sha1(brand_));  // no longer there: nothing
  store->UninstallCertificate({});
  EXPECT_EQ(fake_->personal.certificates.size(), 2u);
}

TEST_F(StoreDouble, ChainStatusAnswersValidityQuestionsOnce) {
  std::unique_ptr<Uri> location = MakeUri(u"store:///CU?My");
  std::unique_ptr<CertificateFolder> store = OpenCertificateStore(*location, false);
  std::unique_ptr<CertificateObject> brand = store->InstallCertificate(brand_);
  std::unique_ptr<CertificateIterator> it = store->GetCertificates();
  CertificateObject* alice = it->Current();
  EXPECT_TRUE(alice->IsValid());
  EXPECT_FALSE(alice->IsTimeInvalid());
  EXPECT_FALSE(alice->IsSelfSigned());
  EXPECT_EQ(fake_->chain_builds, 1);
  EXPECT_FALSE(brand->IsValid());
  EXPECT_TRUE(brand->IsTimeInvalid());
  std::vector<std::u16string> chain;
  for (auto link = alice->GetChainOfTrust(); link->HasCurrent(); link->Next()) chain.push_back(link->Current()->GetName());
  EXPECT_EQ(chain, (std::vector<std::u16string>{u"alice", u"Test ca"}));
  it->Next();  // the iterator lets go of alice
  EXPECT_TRUE(it->Current()->IsSelfSigned());
  EXPECT_FALSE(it->Current()->IsValid());
  store->UninstallCertificate(Sha1(brand_));
}

TEST_F(StoreDouble, KeysAndEncodingsThroughExport) {
  std::unique_ptr<Uri> location = MakeUri(u"store:///CU?My");
  std::unique_ptr<CertificateIterator> it = OpenCertificateStore(*location, true)->GetCertificates();
  CertificateObject* alice = it->Current();
  EXPECT_TRUE(alice->HasPrivateKey());
  std::unique_ptr<KeyData> key = alice->GetPrivateKey();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->GetType(), 6u);
  std::vector<uint8_t> der;
  alice->GetCertificate(der, kCertificateDer);
  EXPECT_EQ(der, alice_);
  std::vector<uint8_t> pem;
  alice->GetCertificate(pem, kCertificatePem);
  EXPECT_NE(std::string(pem.begin(), pem.end()).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  EXPECT_THROW(alice->GetCertificate(pem, 5), Common::Error);
  std::vector<uint8_t> hash;
  alice->GetHash(hash);
  EXPECT_EQ(hash, Sha1(alice_));
  int64_t not_before = 0;
  int64_t not_after = 0;
  alice->GetValidity(not_before, not_after);
  EXPECT_GT(not_after, not_before);
  EXPECT_GT(not_before, 1600000000000);
  std::vector<CertificateExtension> extensions;
  EXPECT_FALSE(alice->GetExtensions(extensions));

  it->Next();
  EXPECT_FALSE(it->Current()->HasPrivateKey());
  EXPECT_EQ(it->Current()->GetPrivateKey(), nullptr);
}

TEST_F(StoreDouble, ChainWithoutSimpleChainsIsAnError) {
  fake_->traits[brand_] = {nullptr, 0xDEAD};
  std::unique_ptr<Uri> location = MakeUri(u"store:///CU?My");
  std::unique_ptr<CertificateFolder> store = OpenCertificateStore(*location, false);
  std::unique_ptr<CertificateObject> brand = store->InstallCertificate(brand_);
  try {
    brand->GetChainOfTrust();
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), ssl_error::kNetwork);
    EXPECT_EQ(error.Message(), u"Certificate chain is empty");
  }
  store->UninstallCertificate(Sha1(brand_));
}

// Without the double: Linux has no system stores.
TEST(SystemStores, EveryStoreIsMissing) {
  for (const char16_t* text : {u"store:///CU?My", u"store:///LM?Root#0123"}) {
    std::unique_ptr<Uri> location = MakeUri(text);
    try {
      OpenCertificateObject(location.get());
      FAIL();
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), ssl_error::kStoreOpen);
      const Common::Error reason = error.GetReason();
      ASSERT_EQ(reason.Code(), Common::kErrorSystemRecord);
      EXPECT_EQ(Common::SystemErrorRecord::Value(reason.Head()),
                static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
    }
    EXPECT_THROW(EnumCertificates(location.get(), nullptr), Common::Error);
  }
}

}  // namespace
}  // namespace Network
