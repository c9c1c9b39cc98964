#include "enterprise/backup/online/prefill/pf_tool/lib/remote_storage.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "core/common/text.h"
#include "core/file/memory_file.h"
#include "core/network/cairn/client/client_info.h"
#include "core/network/ssl/ssl_error.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/multi_connection_dir.h"

namespace Backup::Online {

namespace {

// Standard input that held a certificate bundle: far below this.
constexpr uint64_t kMaxBundleText = 1 << 20;

struct SecretText {
  std::string text;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// What is wrong with a bundle the certificate loader refused, in words; empty
// when it cannot be told.
std::u16string BundleProblem(Common::MemoryFile& pem) {
  SecretText bundle;
  const uint64_t size = pem.Size();
  if (pem.HasError() || size > kMaxBundleText) return {};
  bundle.text.resize(static_cast<size_t>(size));
  pem.Rewind();
  if (size > 0) pem.i_file::Read(bundle.text.data(), size);
  if (pem.TakeError().Failed()) return {};
  if (bundle.text.find_first_not_of(" \t\r\n") == std::string::npos) return u"standard input is empty.";
  if (bundle.text.find("-----BEGIN ") == std::string::npos) {
    return u"it is not PEM text (perhaps DER, a binary form); give the certificate and its private key as PEM "
           u"text.";
  }
  auto bio = [&] { return BIO_new_mem_buf(bundle.text.data(), static_cast<int>(bundle.text.size())); };
  Network::BioPtr certificate_bio(bio());
  Network::BioPtr key_bio(bio());
  if (!certificate_bio || !key_bio) return {};
  Network::X509Ptr certificate(PEM_read_bio_X509(certificate_bio.get(), nullptr, Network::NoPassphrase, nullptr));
  Network::EvpKeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, Network::NoPassphrase, nullptr));
  ERR_clear_error();
  if (!certificate && !key) return u"it holds neither a certificate nor a private key that can be read.";
  if (!certificate) return u"it holds a private key but no certificate that can be read.";
  if (!key) return u"it holds a certificate but no private key that can be read (an encrypted key cannot be used).";
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    ERR_clear_error();
    return u"its private key does not belong to its certificate.";
  }
  return {};
}

}  // namespace

StorageSession ConnectRemoteStorage(Common::MemoryFile& pem, const std::string& host, uint16_t port) {
  std::unique_ptr<Network::CertificateObject> certificate;
  try {
    certificate = Cairn::LoadCertificate(&pem);
  } catch (const Common::Error& error) {
    // The operator is told which part of the bundle is wrong.
    const std::u16string problem = BundleProblem(pem);
    if (problem.empty()) throw;
    Common::Error told = Common::MakeErrorW(LOCATION_HERE, kErrorOperatorText, u"The certificate is malformed: " + problem);
    told.SetReason(error);
    throw told;
  }
  const Cairn::ClientInfo info = Cairn::ExtractInfoFromCert(*certificate);
  // A subaccount becomes the root folder of every path, under which the
  // box folders would be paths the service's naming cannot hold: such a
  // certificate can neither upload nor recover, so it is refused before any
  // request.
  if (!info.adminMode && !info.subaccount.empty()) {
    throw Common::MakeErrorW(LOCATION_HERE, kErrorOperatorText,
                             u"The certificate names a subaccount (" + Common::ShownName(info.subaccount) +
                                 u"); the tool works only with a certificate of the account itself.");
  }
  StorageSession session;
  session.administrator = info.adminMode;
  session.account = (info.adminMode ? u"admin " : u"") + info.brand + u"#" + info.user;
  session.notices = std::make_shared<RetryNotices>();
  session.root = NewMultiConnectionDir(host, port, info, std::move(certificate), session.notices);
  return session;
}

}  // namespace Backup::Online
