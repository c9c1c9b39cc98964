// Digest objects over OpenSSL's EVP interface. SHA-0 is gone from OpenSSL 3,
// so it is computed here.
#include "core/common/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace Common {

namespace {

// OpenSSL's digest of one id.
class EvpContext {
 public:
  // An id without a case in Algorithm leaves md_ null. That and a failed allocation show up only
  // in Init, which must succeed before Update or Final is called.
  explicit EvpContext(int id) : md_(Algorithm(id)), context_(EVP_MD_CTX_new()) {}
  ~EvpContext() { EVP_MD_CTX_free(context_); }
  EvpContext(const EvpContext&) = delete;
  EvpContext& operator=(const EvpContext&) = delete;

  bool Init() { return md_ && context_ && EVP_DigestInit_ex(context_, md_, nullptr) == 1; }
  bool Update(const void* data, size_t length) {
    return EVP_DigestUpdate(context_, data, length) == 1;
  }
  bool Final(uint8_t* out) {
    unsigned int length = 0;
    return EVP_DigestFinal_ex(context_, out, &length) == 1;
  }

 private:
  // SHA-0 has no case here, so its id would make Init fail; CreateHasher pairs that id with
  // Sha0Context instead.
  static const EVP_MD* Algorithm(int id) {
    switch (id) {
      case kDigestMd5: return EVP_md5();
      case kDigestSha1: return EVP_sha1();
      case kDigestSha224: return EVP_sha224();
      case kDigestSha256: return EVP_sha256();
      case kDigestSha384: return EVP_sha384();
      case kDigestSha512: return EVP_sha512();
      default: return nullptr;
    }
  }

  const EVP_MD* md_;
  EVP_MD_CTX* context_;
};

// SHA-0: SHA-1 without the one-bit rotation in the message schedule.
class Sha0Context {
 public:
  explicit Sha0Context(int /*id*/) {}

  bool Init() {
    state_ = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    used_ = 0;
    length_ = 0;
    return true;
  }

  // Collects input in block_ and transforms it whenever 64 bytes are held, so input may arrive in
  // pieces of different sizes. With 60 bytes held and 10 arriving, 4 complete the block and 6
  // start the next one.
  bool Update(const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    length_ += length;
    while (length > 0) {
      const size_t take = std::min(length, sizeof block_ - used_);
      std::memcpy(block_ + used_, p, take);
      used_ += take;
      p += take;
      length -= take;
      if (used_ == sizeof block_) {
        Transform(block_);
        used_ = 0;
      }
    }
    return true;
  }

  bool Final(uint8_t* out) {
    // Taken before the padding goes through Update, which adds to length_ as well.
    const uint64_t bits = length_ * 8;
    uint8_t tail[72] = {0x80};
    // The padding is a 0x80 byte, zeros and the 8-byte bit count, and must end on a block
    // boundary. With 55 bytes held, pad is 1 and the block is just filled; with 56 the count no
    // longer fits, so pad is 64 and all 72 bytes of tail run on to the end of a second block.
    const size_t pad = (used_ < 56 ? 56 - used_ : 120 - used_);
    for (int i = 0; i < 8; ++i) tail[pad + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    Update(tail, pad + 8);
    for (int i = 0; i < 5; ++i) {
      out[4 * i] = static_cast<uint8_t>(state_[i] >> 24);
      out[4 * i + 1] = static_cast<uint8_t>(state_[i] >> 16);
      out[4 * i + 2] = static_cast<uint8_t>(state_[i] >> 8);
      out[4 * i + 3] = static_cast<uint8_t>(state_[i]);
    }
    return true;
  }

 private:
  // n must be 1 to 31, since shifting a 32-bit value by 32 is undefined.
  static uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

  void Transform(const uint8_t* block) {
    uint32_t w[80];
    for (int t = 0; t < 16; ++t) {
      // Words are read high byte first whatever the host's order: 61 62 63 80 becomes 0x61626380.
      w[t] = static_cast<uint32_t>(block[4 * t]) << 24 | static_cast<uint32_t>(block[4 * t + 1]) << 16 |
             static_cast<uint32_t>(block[4 * t + 2]) << 8 | static_cast<uint32_t>(block[4 * t + 3]);
    }
    for (int t = 16; t < 80; ++t) w[t] = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
    for (int t = 0; t < 80; ++t) {
      uint32_t f, k;
      if (t < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999u;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1u;
      } else if (t < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDCu;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6u;
      }
      const uint32_t temp = Rotl(a, 5) + f + e + k + w[t];
      e = d;
      d = c;
      c = Rotl(b, 30);
      b = a;
      a = temp;
    }
    // Adding to the old state instead of replacing it carries the earlier blocks into the digest.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
  }

  std::array<uint32_t, 5> state_{};
  uint8_t block_[64] = {};
  size_t used_ = 0;
  uint64_t length_ = 0;
};

// Context does the computing and needs a constructor taking an id, Init, Update and Final; Digest
// gives that id and the size of result_. The two must describe the same algorithm, because Final
// writes its bytes into result_ without being told the size.
template <class Context, class Digest>
class AbstractHasher final : public StreamHasher {
 public:
  AbstractHasher() : context_(Digest::kId) {
    open_ = context_.Init();
    if (!open_) StoreError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
  }

  void Write(const void* buffer, uint64_t length, uint64_t& count) override {
    if (HasError() || !open_) return;
    // An empty write leaves the context alone and still succeeds, with count 0.
    if (length > 0 && !context_.Update(buffer, static_cast<size_t>(length))) {
      StoreError(file_error::Make(LOCATION_HERE, file_error::kWrite));
      return;
    }
    count = length;
  }

  void Final(std::vector<uint8_t>& digest) override {
    // The digest is kept, so a second Final answers the same bytes instead of
    // finishing the context again.
    if (open_) {
      // From here on Write ignores its input. Should the context fail to finish, the digest is
      // kBytes zero bytes, as it is when the context never opened.
      open_ = false;
      if (!context_.Final(result_.data())) result_.fill(0);
    }
    digest.assign(result_.begin(), result_.end());
  }

  // Goes through Final, so asking for the value also ends the input.
  void GetDigest(DigestValue& value) override {
    value.id = Digest::kId;
    Final(value.digest);
  }

 private:
  Context context_;
  bool open_ = false;
  std::array<uint8_t, Digest::kBytes> result_{};
};

template <class Context, class Digest>
std::unique_ptr<StreamHasher> Make() {
  return std::make_unique<AbstractHasher<Context, Digest>>();
}

}  // namespace

std::unique_ptr<StreamHasher> CreateHasher(int id) {
  using namespace Crypto::Hash;
  switch (id) {
    case Md5::kId: return Make<EvpContext, Md5>();
    case Sha0::kId: return Make<Sha0Context, Sha0>();
    case Sha1::kId: return Make<EvpContext, Sha1>();
    case Sha224::kId: return Make<EvpContext, Sha224>();
    case Sha256::kId: return Make<EvpContext, Sha256>();
    case Sha384::kId: return Make<EvpContext, Sha384>();
    case Sha512::kId: return Make<EvpContext, Sha512>();
    default: return nullptr;
  }
}

}  // namespace Common
