// The system certificate-store functions the certificate layer calls, as a
// replaceable table. Linux has no system certificate stores: every store
// opens as missing and no certificate context can exist, so only a test
// double (an in-memory store) ever hands one out.
#pragma once

#include <cstdint>

#include "platform/win/api.h"
#include "platform/win/types.h"

using HCERTSTORE = void*;

// A counted byte range. It has no destructor, so a copy of the struct shares the bytes, and
// freeing them is up to whoever allocated them.
struct CRYPT_DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
using CERT_NAME_BLOB = CRYPT_DATA_BLOB;
using CRYPT_HASH_BLOB = CRYPT_DATA_BLOB;

// The fields of a certificate this layer reads.
struct CERT_INFO {
  // An encoded name, not text; CertNameToStrW takes such a blob and renders it.
  CERT_NAME_BLOB Issuer;
  // FILETIME counts 100-nanosecond steps from 1601 in UTC, while ConvertTime counts milliseconds
  // from 1970. To compare them, divide by 10000 and subtract 11644473600000.
  FILETIME NotBefore;
  FILETIME NotAfter;
  CERT_NAME_BLOB Subject;
};

// One certificate in two forms: the encoded bytes with their length, and the decoded fields behind
// pCertInfo. Code handles it through the const pointer PCCERT_CONTEXT and gives it back with
// CertFreeCertificateContext.
struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  CERT_INFO* pCertInfo;
  HCERTSTORE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

// dwErrorStatus is a set of the CERT_TRUST_IS_ bits below, and 0 means no error. For example 0x21
// is 0x20 with 0x1: an untrusted root and a certificate outside its validity period. Test single
// bits with a mask, not by equality.
struct CERT_TRUST_STATUS {
  DWORD dwErrorStatus;
  DWORD dwInfoStatus;
};

// The certificate context belongs to the chain and goes with it; duplicate the context to keep it
// longer.
struct CERT_CHAIN_ELEMENT {
  DWORD cbSize;
  PCCERT_CONTEXT pCertContext;
  CERT_TRUST_STATUS TrustStatus;
};

// rgpElement is an array of cElement pointers. It runs from the end certificate at index 0 towards
// the root.
struct CERT_SIMPLE_CHAIN {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cElement;
  CERT_CHAIN_ELEMENT** rgpElement;
};

// The root of the result of CertGetCertificateChain, freed as a whole with
// CertFreeCertificateChain. Its TrustStatus combines those of the simple chains, while each
// element's own status tells which certificate caused an error. The end certificate is
// rgpChain[0]->rgpElement[0]; check both counts before reading it.
struct CERT_CHAIN_CONTEXT {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cChain;
  CERT_SIMPLE_CHAIN** rgpChain;
};
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

// The caller sets cbSize to the size of the struct before the call, as the Windows API uses it to
// tell struct versions apart.
struct CERT_CHAIN_PARA {
  DWORD cbSize;
};

// Store providers are small integers passed in a pointer.
inline const LPCSTR CERT_STORE_PROV_MEMORY = reinterpret_cast<LPCSTR>(2);
inline const LPCSTR CERT_STORE_PROV_FILENAME_W = reinterpret_cast<LPCSTR>(8);
inline const LPCSTR CERT_STORE_PROV_SYSTEM_W = reinterpret_cast<LPCSTR>(10);

// The two encodings are distinct bits and are usually passed together, as 0x10001.
inline constexpr DWORD X509_ASN_ENCODING = 0x1;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x10000;
inline constexpr DWORD CERT_STORE_SET_LOCALIZED_NAME_FLAG = 0x2;
// Creating new fails if the store exists, and opening existing fails if it does not, so the two
// exclude each other.
inline constexpr DWORD CERT_STORE_CREATE_NEW_FLAG = 0x2000;
inline constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x4000;
inline constexpr DWORD CERT_STORE_READONLY_FLAG = 0x8000;
// The upper 16 bits of the open flags select the store location, and the lower ones hold options
// such as read-only. Masking 0x18000 leaves 0x10000 and drops the read-only bit 0x8000.
inline constexpr DWORD CERT_SYSTEM_STORE_MASK = 0xFFFF0000;
inline constexpr DWORD CERT_STORE_LOCALIZED_NAME_PROP_ID = 0x1000;
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
// With this search type the para argument of CertFindCertificateInStore points to a
// CRYPT_HASH_BLOB holding the 20 digest bytes, not to the bare bytes.
inline constexpr DWORD CERT_FIND_SHA1_HASH = 0x10000;
inline constexpr DWORD CERT_NAME_FRIENDLY_DISPLAY_TYPE = 5;
// Yields a comma-separated subject such as "CN=host, O=Org", from which ExtractCommonName takes
// "host".
inline constexpr DWORD CERT_X500_NAME_STR = 3;
// Shares the value 3 with CERT_X500_NAME_STR and CERT_STORE_ADD_REPLACE_EXISTING; each belongs to
// a different parameter, so they must not be mixed.
inline constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;
// The key handle is cached with the certificate context, so the caller must go by caller_free
// before releasing it.
inline constexpr DWORD CRYPT_ACQUIRE_CACHE_FLAG = 0x1;
inline constexpr DWORD EXPORT_PRIVATE_KEYS = 0x4;

// Chain error bits.
inline constexpr DWORD CERT_TRUST_IS_NOT_TIME_VALID = 0x1;
// Each error is a separate bit, so several can be set at once.
inline constexpr DWORD CERT_TRUST_IS_NOT_TIME_NESTED = 0x2;
inline constexpr DWORD CERT_TRUST_IS_REVOKED = 0x4;
inline constexpr DWORD CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x8;
inline constexpr DWORD CERT_TRUST_IS_UNTRUSTED_ROOT = 0x20;

// Each entry gives the return type, the name, the parameters in parentheses and the same parameter
// names again as arguments. The last two must agree in order, because the wrappers at the end
// paste them into a declaration and a call. The list is expanded both here and in crypt_api.cpp,
// so a function is added or changed in this one place plus its implementation.
#define PLATFORM_CRYPT_API(X)                                                                   \
  X(HCERTSTORE, CertOpenStore,                                                                  \
    (LPCSTR provider, DWORD encoding, uintptr_t crypt_provider, DWORD flags, const void* para), \
    (provider, encoding, crypt_provider, flags, para))                                          \
  X(BOOL, CertCloseStore, (HCERTSTORE store, DWORD flags), (store, flags))                      \
  X(HCERTSTORE, CertDuplicateStore, (HCERTSTORE store), (store))                                \
  X(BOOL, CertGetStoreProperty, (HCERTSTORE store, DWORD property, void* data, DWORD* size),    \
    (store, property, data, size))                                                              \
  /* frees previous */                                                                          \
  X(PCCERT_CONTEXT, CertEnumCertificatesInStore, (HCERTSTORE store, PCCERT_CONTEXT previous),   \
    (store, previous))                                                                          \
  X(PCCERT_CONTEXT, CertDuplicateCertificateContext, (PCCERT_CONTEXT context), (context))      \
  X(BOOL, CertFreeCertificateContext, (PCCERT_CONTEXT context), (context))                      \
  X(PCCERT_CONTEXT, CertCreateCertificateContext,                                               \
    (DWORD encoding, const BYTE* encoded, DWORD size), (encoding, encoded, size))               \
  X(BOOL, CertAddCertificateContextToStore,                                                     \
    (HCERTSTORE store, PCCERT_CONTEXT context, DWORD disposition, PCCERT_CONTEXT* added),       \
    (store, context, disposition, added))                                                       \
  /* frees previous */                                                                          \
  X(PCCERT_CONTEXT, CertFindCertificateInStore,                                                 \
    (HCERTSTORE store, DWORD encoding, DWORD flags, DWORD type, const void* para,               \
     PCCERT_CONTEXT previous),                                                                  \
    (store, encoding, flags, type, para, previous))                                             \
  /* frees context, also on failure */                                                          \
  X(BOOL, CertDeleteCertificateFromStore, (PCCERT_CONTEXT context), (context))                  \
  X(DWORD, CertGetNameStringW,                                                                  \
    (PCCERT_CONTEXT context, DWORD type, DWORD flags, void* type_para, LPWSTR name, DWORD size), \
    (context, type, flags, type_para, name, size))                                              \
  X(DWORD, CertNameToStrW,                                                                      \
    (DWORD encoding, const CERT_NAME_BLOB* name, DWORD string_type, LPWSTR text, DWORD size),   \
    (encoding, name, string_type, text, size))                                                  \
  X(BOOL, CertGetCertificateContextProperty,                                                    \
    (PCCERT_CONTEXT context, DWORD property, void* data, DWORD* size),                          \
    (context, property, data, size))                                                            \
  X(BOOL, CertGetCertificateChain,                                                              \
    (void* engine, PCCERT_CONTEXT context, const FILETIME* time, HCERTSTORE additional,         \
     const CERT_CHAIN_PARA* para, DWORD flags, void* reserved, PCCERT_CHAIN_CONTEXT* chain),    \
    (engine, context, time, additional, para, flags, reserved, chain))                          \
  X(void, CertFreeCertificateChain, (PCCERT_CHAIN_CONTEXT chain), (chain))                      \
  X(BOOL, CryptAcquireCertificatePrivateKey,                                                    \
    (PCCERT_CONTEXT context, DWORD flags, void* para, uintptr_t* key, DWORD* key_spec,          \
     BOOL* caller_free),                                                                        \
    (context, flags, para, key, key_spec, caller_free))                                         \
  X(BOOL, PFXExportCertStoreEx,                                                                 \
    (HCERTSTORE store, CRYPT_DATA_BLOB* pfx, LPCWSTR password, void* reserved, DWORD flags),    \
    (store, pfx, password, reserved, flags))

// Comes before the wrappers, which forward to g_crypt. Code can then use the plain Windows names,
// and since a wrapper reads the table on each call, replacing an entry redirects its callers
// without changing them.
PLATFORM_DECLARE_API(crypt, PLATFORM_CRYPT_API)
#define PLATFORM_X(ret, name, params, args) \
  inline ret name params { return ::platform::g_crypt.name args; }
PLATFORM_CRYPT_API(PLATFORM_X)
#undef PLATFORM_X
