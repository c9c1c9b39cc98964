// libFuzzer target for the hash-signed stream against a model: the input is
// a program of stream operations. The model holds the stream's bytes (zeros
// for ranges skipped by forward moves) and its position; every operation
// must answer as the model says: a move backwards, SeekEnd with a delta, a
// Truncate anywhere but at the position or a Rewind away from 0 is refused
// with 0x4000E and changes nothing, anything else is done. At the end the
// inner file must hold the model's bytes followed by their SHA-512
// (computed here with OpenSSL, not with the stream's hasher).
//
// Operations, one byte each (low 3 bits), with their arguments after them:
//   0 write n (1 byte) bytes taken from the input   1 SeekRel(int16)
//   2 Seek(position + int16)                       3 SeekEnd(int8)
//   4 Truncate(position + int8)                    5 Rewind
//   6 write 0x40000 + n (2 bytes) pattern bytes (digested on a thread)
//   7 Flush: the end of the program
//
// "hash_signed_fuzz --write-seeds DIR" writes a few programs into DIR.
#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/file/memory_file.h"
#include "enterprise/backup/online/prefill/impl/packed_stream_writer.h"
#include "testing/support/fuzz_seeds.h"

namespace {

using namespace Backup::Online;

[[noreturn]] void Fail(const char* what, unsigned long long a = 0, unsigned long long b = 0) {
  std::fprintf(stderr, "hash_signed_fuzz: %s (%llu, %llu)\n", what, a, b);
  std::abort();
}

constexpr uint64_t kLargeWrite = 0x40000;
// Operations that would grow the stream past this are passed over.
constexpr uint64_t kMaxStream = 8u << 20;

class Program {
 public:
  Program(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool More() const { return at_ < size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  int16_t Int16() {
    const uint16_t low = Byte();
    return static_cast<int16_t>(low | static_cast<uint16_t>(Byte()) << 8);
  }
  const uint8_t* Take(size_t& n) {
    n = std::min(n, size_ - at_);
    const uint8_t* bytes = data_ + at_;
    at_ += n;
    return bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

struct Model {
  std::vector<uint8_t> bytes;
  uint64_t Position() const { return bytes.size(); }
};

void ExpectRefused(HashSignedStream& stream, const Model& model, Common::MemoryFile& inner, uint64_t inner_size,
                   const char* what) {
  const Common::Error error = stream.TakeError();
  if (error.Code() != file_error::kNotSupported) {
    std::fprintf(stderr, "hash_signed_fuzz: %s\n", what);
    Fail("a refused operation gave another result", static_cast<unsigned>(error.Code()));
  }
  if (inner.Size() != inner_size) Fail("a refused operation changed the inner file", inner.Size(), inner_size);
  if (stream.SeekRel(0) != model.Position()) Fail("a refused operation moved the stream");
}

void ExpectDone(HashSignedStream& stream, const char* what) {
  if (stream.HasError()) {
    std::fprintf(stderr, "hash_signed_fuzz: %s\n", what);
    Fail("an operation the model allows failed", static_cast<unsigned>(stream.TakeError().Code()));
  }
}

void Run(const uint8_t* data, size_t size) {
  std::shared_ptr<Common::MemoryFile> inner(Common::NewMemoryFile());
  auto stream = CreateHashSignedStream(inner);
  Model model;
  Program program(data, size);
  std::vector<uint8_t> pattern;
  while (program.More()) {
    const uint8_t op = program.Byte() & 7;
    const uint64_t position = model.Position();
    const uint64_t inner_size = inner->Size();
    if (op == 7) break;
    if (position > kMaxStream && (op == 1 || op == 2 || op == 6)) continue;
    switch (op) {
      case 0: {
        size_t n = program.Byte();
        const uint8_t* bytes = program.Take(n);
        uint64_t count = 0;
        stream->Write(bytes, n, count);
        ExpectDone(*stream, "Write");
        if (count != n) Fail("a write took part of its bytes", count, n);
        model.bytes.insert(model.bytes.end(), bytes, bytes + n);
        break;
      }
      case 1: {
        const int64_t delta = program.Int16();
        const uint64_t answer = stream->SeekRel(delta);
        if (delta < 0) {
          ExpectRefused(*stream, model, *inner, inner_size, "SeekRel back");
          break;
        }
        ExpectDone(*stream, "SeekRel");
        model.bytes.resize(position + static_cast<uint64_t>(delta), 0);
        if (answer != model.Position()) Fail("SeekRel answered another position", answer, model.Position());
        break;
      }
      case 2: {
        const int64_t delta = program.Int16();
        if (delta < 0 && static_cast<uint64_t>(-delta) > position) break;
        const uint64_t target = position + delta;
        const uint64_t answer = stream->Seek(target);
        if (target < position) {
          ExpectRefused(*stream, model, *inner, inner_size, "Seek back");
          break;
        }
        ExpectDone(*stream, "Seek");
        model.bytes.resize(target, 0);
        if (answer != target) Fail("Seek answered another position", answer, target);
        break;
      }
      case 3: {
        const int64_t delta = static_cast<int8_t>(program.Byte());
        const uint64_t answer = stream->SeekEnd(delta);
        if (delta != 0) {
          ExpectRefused(*stream, model, *inner, inner_size, "SeekEnd with a delta");
          break;
        }
        ExpectDone(*stream, "SeekEnd");
        if (answer != position) Fail("the end is not after the digested bytes", answer, position);
        break;
      }
      case 4: {
        const int64_t delta = static_cast<int8_t>(program.Byte());
        if (delta < 0 && static_cast<uint64_t>(-delta) > position) break;
        stream->Truncate(position + delta);
        if (delta != 0) {
          ExpectRefused(*stream, model, *inner, inner_size, "Truncate away from the position");
          break;
        }
        ExpectDone(*stream, "Truncate");
        break;
      }
      case 5:
        stream->Rewind();
        if (position != 0) {
          ExpectRefused(*stream, model, *inner, inner_size, "Rewind");
          break;
        }
        ExpectDone(*stream, "Rewind");
        break;
      case 6: {
        const uint64_t n = kLargeWrite + static_cast<uint16_t>(program.Int16());
        pattern.resize(n);
        for (uint64_t i = 0; i < n; ++i) pattern[i] = static_cast<uint8_t>(i * 131 + position);
        uint64_t count = 0;
        stream->Write(pattern.data(), n, count);
        ExpectDone(*stream, "large Write");
        if (count != n) Fail("a large write took part of its bytes", count, n);
        model.bytes.insert(model.bytes.end(), pattern.begin(), pattern.end());
        break;
      }
    }
  }
  stream->Flush();
  ExpectDone(*stream, "Flush");
  stream.reset();

  std::vector<uint8_t> expected = model.bytes;
  uint8_t digest[SHA512_DIGEST_LENGTH];
  SHA512(expected.data(), expected.size(), digest);
  expected.insert(expected.end(), digest, digest + sizeof digest);
  if (inner->Size() != expected.size()) Fail("the inner file has another size", inner->Size(), expected.size());
  const uint8_t* got = inner->GetData();
  if (!expected.empty() && (!got || std::memcmp(got, expected.data(), expected.size()) != 0))
    Fail("the inner file holds other bytes than the model and its digest");
}

void WriteSeeds(const char* folder) {
  const std::vector<std::vector<uint8_t>> seeds = {
      {0, 5, 'h', 'e', 'l', 'l', 'o', 7},
      {0, 3, 'a', 'b', 'c', 1, 0x10, 0, 3, 0, 0, 2, 'x', 'y', 4, 0, 7},
      {0, 4, 1, 2, 3, 4, 1, 0xFF, 0xFF, 2, 0xFE, 0xFF, 5, 3, 1, 4, 2, 0, 1, 'z', 7},
      {5, 2, 0x00, 0x01, 6, 0x10, 0x00, 0, 2, 'e', 'f', 7},
  };
  int n = 0;
  for (const auto& seed : seeds) {
    fuzz_support::WriteSeed(folder, "program_" + std::to_string(++n), seed);
  }
}

}  // namespace

FUZZ_WRITES_SEEDS(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(data, size);
  return 0;
}
