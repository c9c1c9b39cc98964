// Digest objects: output files that compute a message digest of what is
// written to them instead of storing it, chosen by a numeric id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/include/file/file.h"

namespace Crypto::Hash {

// The digest's size and id as part of a type.
template <unsigned Bits, int Id>
struct AbstractDigest {
  static constexpr unsigned kBits = Bits;
  static constexpr size_t kBytes = Bits / 8;
  static constexpr int kId = Id;
};

using Md5 = AbstractDigest<128, 0>;
using Sha0 = AbstractDigest<160, 1>;
using Sha1 = AbstractDigest<160, 2>;
using Sha224 = AbstractDigest<224, 3>;
using Sha256 = AbstractDigest<256, 4>;
using Sha384 = AbstractDigest<384, 5>;
using Sha512 = AbstractDigest<512, 6>;

}  // namespace Crypto::Hash

namespace Common {

inline constexpr int kDigestMd5 = 0;
inline constexpr int kDigestSha0 = 1;
inline constexpr int kDigestSha1 = 2;
inline constexpr int kDigestSha224 = 3;
inline constexpr int kDigestSha256 = 4;
inline constexpr int kDigestSha384 = 5;
inline constexpr int kDigestSha512 = 6;

struct DigestValue {
  int32_t id = -1;
  std::vector<uint8_t> digest;
};

class StreamHasher : public o_file {
 public:
  using o_file::Write;

  // Feeds the bytes to the digest and reports them all written; after Final
  // the bytes are ignored and count is left as it is, so the exact write
  // stores "The disk is full." on the object.
  void Write(const void* buffer, uint64_t length, uint64_t& count) override = 0;
  void Flush() override {}
  // The id, then the digest as Final gives it.
  virtual void GetDigest(DigestValue& value) = 0;
  // Ends the input and gives the digest of everything written; every later
  // call gives the same digest again.
  virtual void Final(std::vector<uint8_t>& digest) = 0;
};

// A new digest object for ids 0 (MD5), 1 (SHA-0), 2 (SHA-1), 3 (SHA-224),
// 4 (SHA-256), 5 (SHA-384) and 6 (SHA-512); null for any other id.
std::unique_ptr<StreamHasher> CreateHasher(int id);

}  // namespace Common
