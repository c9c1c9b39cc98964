// Client certificates from PEM text, for the tests and the benchmark that
// run the client over real TLS: a readable file over a text, and the loading
// of a PEM text or of a test client's bundle.
#pragma once

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/include/file/file.h"
#include "core/network/cairn/client/client_info.h"
#include "pki/test_pki.h"

namespace cairn_tls_test {

// A readable file over a text.
class TextFile : public ri_file {
 public:
  explicit TextFile(std::string text) : text_(std::move(text)) {}
  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override {
    count = position_ < text_.size() ? std::min<uint64_t>(length, text_.size() - position_) : 0;
    std::memcpy(buffer, text_.data() + position_, count);
    position_ += count;
  }
  uint64_t Seek(uint64_t position) override { return position_ = position; }
  uint64_t SeekRel(int64_t delta) override { return position_ += delta; }
  uint64_t SeekEnd(int64_t delta) override { return position_ = text_.size() + delta; }

 private:
  std::string text_;
  uint64_t position_ = 0;
};

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::unique_ptr<Network::CertificateObject> LoadPem(const std::string& pem) {
  TextFile file(pem);
  return Cairn::LoadCertificate(&file);
}

inline std::unique_ptr<Network::CertificateObject> LoadBundle(const test_pki::ClientFiles& client) {
  return LoadPem(ReadText(client.bundle));
}

}  // namespace cairn_tls_test
