// Linux answers of the certificate-store functions: there are no system
// stores, so every open fails and no handle or context ever exists.
#include "core/network/ssl/crypt_api.h"

#include "platform/win/errors.h"

// Each entry of PLATFORM_CRYPT_API has a function of the same name and parameter types in
// crypt_impl below; keep the two in step.
PLATFORM_DEFINE_API(crypt, PLATFORM_CRYPT_API)

namespace platform {
namespace crypt_impl {

namespace {
// Sets the error and yields the value in one expression. Callers that return nullptr name T
// explicitly, since it would otherwise be deduced as nullptr_t.
template <class T>
T Fail(DWORD error, T value) {
  SetLastError(error);
  return value;
}
}  // namespace

// The provider is compared as a pointer value and never read as a string, because providers are
// small integers.
HCERTSTORE CertOpenStore(LPCSTR provider, DWORD, uintptr_t, DWORD, const void*) {
  // A system store that does not exist; other providers are absent.
  return Fail<HCERTSTORE>(provider == CERT_STORE_PROV_SYSTEM_W ? ERROR_FILE_NOT_FOUND : ERROR_NOT_SUPPORTED,
                          nullptr);
}
// Closing null succeeds, so cleanup after a failed open needs no special case.
BOOL CertCloseStore(HCERTSTORE store, DWORD) { return store ? Fail(ERROR_INVALID_HANDLE, FALSE) : TRUE; }
HCERTSTORE CertDuplicateStore(HCERTSTORE) { return Fail<HCERTSTORE>(ERROR_INVALID_HANDLE, nullptr); }
BOOL CertGetStoreProperty(HCERTSTORE, DWORD, void*, DWORD*) { return Fail(ERROR_INVALID_HANDLE, FALSE); }
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE, PCCERT_CONTEXT) {
  return Fail<PCCERT_CONTEXT>(ERROR_INVALID_HANDLE, nullptr);
}
// Leaves the last error untouched, unlike most functions here.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT) { return nullptr; }
BOOL CertFreeCertificateContext(PCCERT_CONTEXT) { return TRUE; }
PCCERT_CONTEXT CertCreateCertificateContext(DWORD, const BYTE*, DWORD) {
  return Fail<PCCERT_CONTEXT>(ERROR_NOT_SUPPORTED, nullptr);
}
BOOL CertAddCertificateContextToStore(HCERTSTORE, PCCERT_CONTEXT, DWORD, PCCERT_CONTEXT* added) {
  // Cleared first, so the caller does not read an uninitialized pointer after the failure.
  if (added) *added = nullptr;
  return Fail(ERROR_INVALID_HANDLE, FALSE);
}
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE, DWORD, DWORD, DWORD, const void*, PCCERT_CONTEXT) {
  return Fail<PCCERT_CONTEXT>(ERROR_INVALID_HANDLE, nullptr);
}
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT) { return Fail(ERROR_INVALID_HANDLE, FALSE); }
// The returned length counts the terminator, so 1 means an empty name. The buffer is optional, as
// in a call that only asks for the size.
DWORD CertGetNameStringW(PCCERT_CONTEXT, DWORD, DWORD, void*, LPWSTR name, DWORD size) {
  if (name && size) name[0] = 0;
  return 1;
}
DWORD CertNameToStrW(DWORD, const CERT_NAME_BLOB*, DWORD, LPWSTR text, DWORD size) {
  if (text && size) text[0] = 0;
  return 1;
}
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT, DWORD, void*, DWORD*) {
  return Fail(ERROR_INVALID_HANDLE, FALSE);
}
BOOL CertGetCertificateChain(void*, PCCERT_CONTEXT, const FILETIME*, HCERTSTORE, const CERT_CHAIN_PARA*,
                             DWORD, void*, PCCERT_CHAIN_CONTEXT* chain) {
  // The output is null on failure, so it can be passed to CertFreeCertificateChain without a
  // check.
  if (chain) *chain = nullptr;
  return Fail(ERROR_INVALID_HANDLE, FALSE);
}
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT) {}
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT, DWORD, void*, uintptr_t*, DWORD*, BOOL*) {
  return Fail(ERROR_NOT_SUPPORTED, FALSE);
}
BOOL PFXExportCertStoreEx(HCERTSTORE, CRYPT_DATA_BLOB*, LPCWSTR, void*, DWORD) {
  return Fail(ERROR_INVALID_HANDLE, FALSE);
}

}  // namespace crypt_impl
}  // namespace platform
