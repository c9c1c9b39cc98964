/*
 * Checks the hashers that CreateHasher makes for ids 0 to 6 by hashing the same data in several
 * ways and comparing lowercase hex. Digest runs the usual path: create, write in pieces, finish.
 * Expected values come from the openssl and sha512sum tools run on a temporary file, or from fixed
 * digests for id 1, which has no row in the openssl table. The later tests cover digest sizes,
 * unknown ids, byte counts and how a hasher behaves once Final has closed its input.
 */
#include "core/common/digest.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace Common {
namespace {

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// With the default piece all data goes in one write, and empty data causes no write at all. 10
// bytes in pieces of 4 are written as 4, 4 and 2. The piece must not be 0, or the loop would not
// advance.
std::string Digest(int id, const std::string& data, size_t piece = SIZE_MAX) {
  auto hasher = CreateHasher(id);
  EXPECT_NE(hasher, nullptr);
  // EXPECT_NE does not leave the function, so this return keeps a null hasher from being used.
  if (!hasher) return "";
  for (size_t at = 0; at < data.size(); at += piece) {
    const size_t n = std::min(piece, data.size() - at);
    hasher->Write(data.data() + at, n);
  }
  EXPECT_FALSE(hasher->HasError());
  std::vector<uint8_t> digest;
  hasher->Final(digest);
  return Hex(digest);
}

// Runs a command and gives the first word of its output.
std::string FirstWordOf(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  return out.substr(0, out.find_first_of(" \n"));
}

class TempFile {
 public:
  explicit TempFile(const std::string& contents) {
    // mkstemp overwrites the X characters in place, so the pattern must be a writable array. path_
    // stays empty when it fails, and the test checks for that.
    char pattern[] = "/tmp/digest_test_XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd >= 0) {
      path_ = pattern;
      std::FILE* f = fdopen(fd, "wb");
      std::fwrite(contents.data(), 1, contents.size(), f);
      std::fclose(f);
    }
  }
  ~TempFile() {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Patterned(size_t size) {
  std::string out(size, '\0');
  // i * 7 alone repeats after 256 bytes; i / 251 breaks that, so byte 0 is 0 but byte 256 is 1793
  // & 0xFF = 1.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return out;
}

TEST(Digest, MatchesOpensslForEveryOpensslId) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl tool";
  struct Algorithm {
    int id;
    const char* name;
    size_t bytes;
  };
  const Algorithm algorithms[] = {{0, "md5", 16},    {2, "sha1", 20},   {3, "sha224", 28},
                                  {4, "sha256", 32}, {5, "sha384", 48}, {6, "sha512", 64}};
  // 55 bytes are the most that share a 64-byte block with the padding byte and an 8-byte length;
  // 111 is the same limit for 128-byte blocks with a 16-byte length.
  const std::string inputs[] = {"", "abc", std::string(55, 'x'), std::string(64, 'y'),
                                std::string(111, 'z'), Patterned(1 << 20)};
  for (const std::string& input : inputs) {
    TempFile file(input);
    ASSERT_FALSE(file.path().empty());
    for (const Algorithm& a : algorithms) {
      SCOPED_TRACE(std::string(a.name) + " of " + std::to_string(input.size()) + " bytes");
      const std::string expected =
          FirstWordOf(std::string("openssl dgst -") + a.name + " -r '" + file.path() + "'");
      ASSERT_EQ(expected.size(), 2 * a.bytes);
      EXPECT_EQ(Digest(a.id, input), expected);
      // 4097 is one more than a multiple of both 64 and 128, so successive pieces start at
      // shifting offsets in a block.
      EXPECT_EQ(Digest(a.id, input, 4097), expected);  // pieces across blocks
    }
    if (std::system("command -v sha512sum >/dev/null 2>&1") == 0) {
      EXPECT_EQ(Digest(6, input), FirstWordOf("sha512sum '" + file.path() + "'"));
    }
  }
}

TEST(Digest, ShaZeroMatchesPublishedVectors) {
  struct Vector {
    std::string input;
    const char* digest;
  };
  const Vector vectors[] = {
      {"", "f96cea198ad1dd5617ac084a3d92c6107708c0ef"},
      {"abc", "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880"},
      {"message digest", "c1b0f222d150ebb9aa36a40cafdc8bcbed830b14"},
      {"abcdefghijklmnopqrstuvwxyz", "b40ce07a430cfd3c033039b9fe9afec95dc1bdcd"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "d2516ee1acfa5baf33dfc1c471e438449ef134c8"},
      {std::string(1000000, 'a'), "3232affa48628a26653b5aaa44541fd90d690603"},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(Digest(1, v.input), v.digest) << v.input.size();
    EXPECT_EQ(Digest(1, v.input, 1), v.digest) << v.input.size();
    EXPECT_EQ(Digest(1, v.input, 63), v.digest) << v.input.size();
  }
}

TEST(Digest, IdsSizesAndUnknownIds) {
  const size_t sizes[] = {16, 20, 20, 28, 32, 48, 64};
  for (int id = 0; id <= 6; ++id) {
    auto hasher = CreateHasher(id);
    ASSERT_NE(hasher, nullptr);
    DigestValue value;
    hasher->GetDigest(value);
    EXPECT_EQ(value.id, id);
    EXPECT_EQ(value.digest.size(), sizes[id]);
  }
  EXPECT_EQ(CreateHasher(7), nullptr);
  EXPECT_EQ(CreateHasher(-1), nullptr);
  EXPECT_EQ(CreateHasher(INT32_MIN), nullptr);
  EXPECT_EQ(Digest(0, ""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Digest, PiecesGiveTheSameDigestAsOneWrite) {
  const std::string data = "12345678";
  for (int id = 0; id <= 6; ++id) {
    auto hasher = CreateHasher(id);
    uint64_t count = 0;
    hasher->Write(data.data(), 3, count);
    EXPECT_EQ(count, 3u);
    hasher->Write(data.data() + 3, 5, count);
    // The count is for this call alone, so it is 5 and not 8.
    EXPECT_EQ(count, 5u);
    std::vector<uint8_t> digest;
    hasher->Final(digest);
    EXPECT_EQ(Hex(digest), Digest(id, data));
  }
}

TEST(Digest, FinalEndsTheInputAndRepeatsTheDigest) {
  for (int id = 0; id <= 6; ++id) {
    auto hasher = CreateHasher(id);
    hasher->Write("abc", 3);
    std::vector<uint8_t> first, second;
    hasher->Final(first);
    hasher->Final(second);
    EXPECT_EQ(first, second);
    DigestValue value;
    hasher->GetDigest(value);
    EXPECT_EQ(value.digest, first);

    uint64_t count = 12345;
    // After Final this form takes nothing and reports no error, so a caller can tell just by the
    // unchanged count.
    hasher->Write("more", 4, count);
    EXPECT_EQ(count, 12345u);  // untouched
    EXPECT_FALSE(hasher->HasError());
    hasher->Write("more", 4);  // the exact write turns that into "disk full"
    EXPECT_EQ(hasher->PeekError().Code(), file_error::kDiskFull);
    hasher->Final(second);
    EXPECT_EQ(first, second);
  }
}

}  // namespace
}  // namespace Common
