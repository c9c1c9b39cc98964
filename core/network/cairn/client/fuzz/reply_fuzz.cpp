// libFuzzer target for the storage client's reply decoding. The first byte
// picks one of the eighteen requests, the second how the stream that
// follows a reply is used (bytes to upload, read piece size); the rest is
// what the service answers, served by an in-memory connection. The reply's
// status (and the invoke id echo of a short request) is read, then the body
// of a good reply, then the sampled stream of a stream request: to its end
// for a read, or a small upload and its closing status. Every failure must
// be a Common::Error; a decoded reply holds no more than the input carried,
// capabilities come increasing, a redirect address either parses into a
// port in 1..65535 or fails with a Common::Error, a read stream never hands
// more than asked. No allocation outgrows the input out of proportion
// (core/backup/fuzz/allocation_guard.h).
//
// "reply_fuzz --write-seeds DIR" writes a good reply to each request, and a
// read with its samples, into DIR and exits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/backup/fuzz/allocation_guard.h"
#include "core/network/cairn/client/fes_requests.h"
#include "core/network/cairn/client/redirect.h"
#include "core/network/cairn/client/request.h"
#include "core/network/cairn/client/sampled_stream.h"
#include "core/network/cairn/client/tests/scripted_stream.h"
#include "testing/support/fuzz_seeds.h"

namespace {

using namespace Cairn;
using namespace Cairn::FesClient;

[[noreturn]] void Fail(const char* what, unsigned long long value = 0) {
  std::fprintf(stderr, "reply_fuzz: %s (%llu)\n", what, value);
  std::abort();
}

constexpr int kKinds = 18;

// What a request's callback received.
struct Received {
  size_t input_size = 0;
  std::shared_ptr<SampledInputStream> input;
  std::shared_ptr<SampledOutputStream> output;
};

void Bounded(size_t items, size_t bytes_each, const Received& r, const char* what) {
  if (items * bytes_each > r.input_size) Fail(what, items);
}

std::shared_ptr<Request> MakeRequest(int kind, Received& r) {
  switch (kind) {
    case 0:
      return MakeHandshakeRequest("client", 1, 2, 3, {1, 5}, "", [&r](const HandshakeRequest::HandshakeReply& reply) {
        Bounded(reply.serverName.size() + reply.redirectAddress.size(), 1, r, "handshake texts");
        // Eight capabilities a byte at most.
        if (reply.serverCaps.size() > 8 * r.input_size) Fail("more capabilities than bits", reply.serverCaps.size());
        for (size_t i = 1; i < reply.serverCaps.size(); ++i)
          if (reply.serverCaps[i] <= reply.serverCaps[i - 1]) Fail("capabilities not increasing");
        if (reply.redirectAddress.empty()) return;
        std::string host;
        uint32_t port = 443;
        try {
          ParseRedirectAddress(reply.redirectAddress, 443, host, port);
        } catch (const Common::Error&) {
          return;
        }
        if (port == 0 || port > 65535) Fail("a redirect port out of range", port);
        if (host.size() > reply.redirectAddress.size()) Fail("a redirect host longer than its address");
      });
    case 1:
      return MakeStartMigrationRequest("sub", "brand", "user", "dst");
    case 2:
      return MakeFinishMigrationRequest("brand", "user", "sub", "dst");
    case 3:
      return MakeAppendFileRequest("name", "sfx", 7, [&r](const AppendFileRequest::AppendFileReply& reply) {
        if (!reply.output) Fail("an append without its stream");
        r.output = reply.output;
      }, 0);
    case 4:
      return MakeReplaceFileRequest("name", "sfx", 7, [&r](const ReplaceFileRequest::ReplaceFileReply& reply) {
        if (!reply.output) Fail("a replace without its stream");
        r.output = reply.output;
      }, 0);
    case 5:
      return MakeReadFileRequest("name", "sfx", 0, 1 << 20, [&r](const std::shared_ptr<SampledInputStream>& in) {
        if (!in) Fail("a read without its stream");
        r.input = in;
      }, 0);
    case 6:
      return MakeSparseFileRequest("name", "sfx", 7, {0, 4096});
    case 7:
      return MakeRenameFileRequest("a", "s", "b", "s", 7);
    case 8:
      return MakeSwapFilesRequest("a", "s", "b", "s", 7, 8);
    case 9:
      return MakeDeleteFileRequest("a", "s", 7);
    case 10:
      return MakeGetFileSizeRequest("a", "s", [](const uint64_t&) {});
    case 11:
      return MakeGetFileInfoRequest("a", "s", [](const FileInfoData&) {});
    case 12:
      return MakeGetFileInfoListRequest("s", [&r](const FileInfoMap& map) {
        // A name and a 24-byte info each, the names all different.
        Bounded(map.size(), 24 + 4, r, "listing entries");
      });
    case 13:
      return MakeLockFileRequest("a", "s", 7, LOCK_SHARED, [](const uint64_t&) {});
    case 14:
      return MakeUnlockFileRequest("a", "s", 7);
    case 15:
      return MakeGetQuotaRequest("s", [](const GetQuotaRequest::GetQuotaReply&) {});
    case 16:
      return MakeGetAllocationInfoRequest("a", "s", 0, [&r](const GetAllocationInfoRequest::GetAllocationInfoReply& reply) {
        Bounded(reply.allocInfo.size(), 4, r, "allocation entries");
      });
    default:
      return MakeExtendedOpenCreateRequest("a", "s", CREATE, 0, LOCK_NORMAL,
                                           [](const ExtendedOpenCreateRequest::ExtendedOpenCreateReply&) {});
  }
}

void Run(int kind, uint8_t use, const uint8_t* data, size_t size) {
  request_testing::SetInvokeIdCounter(0);  // the short request's id is 1
  Received received;
  received.input_size = size;
  auto connection = std::make_shared<cairn_test::ScriptedStream>(std::vector<uint8_t>(data, data + size));
  std::shared_ptr<Request> request = MakeRequest(kind, received);
  try {
    const Common::Error status = ReceiveReplyStatus(*connection, *request);
    if (status.Failed()) return;
    request->ProcessReply(connection);
    if (received.input) {
      std::vector<uint8_t> piece(1 + use);
      size_t total = 0;
      for (;;) {
        size_t count = piece.size() + 1;
        received.input->Read(piece.data(), piece.size(), count);
        if (count > piece.size()) Fail("a read handed more than asked", count);
        if (count == 0) break;
        total += count;
        if (total > size) Fail("a read handed more than the input held", total);
      }
    }
    if (received.output) {
      const std::vector<uint8_t> bytes(use, 0x5A);
      received.output->Write(bytes.data(), bytes.size());
      received.output->Finish();
    }
  } catch (const Common::Error&) {
  } catch (const std::exception& e) {
    std::fprintf(stderr, "reply_fuzz: %s\n", e.what());
    Fail("a failure that is no Common::Error");
  }
}

// Seeds: the status and echo of a good reply, then a body of the right shape.
void WriteSeeds(const char* folder) {
  using cairn_test::Wire;
  const std::vector<uint8_t> ok = Wire(uint32_t{0});
  const std::vector<uint8_t> short_ok = Wire(uint32_t{0}, uint64_t{1});
  const std::vector<uint8_t> info = Wire(uint64_t{5000}, uint64_t{10}, uint64_t{4096});
  std::vector<uint8_t> caps_bitmap = {0x22};
  std::vector<std::pair<int, std::vector<uint8_t>>> seeds = {
      {0, cairn_test::Concat({short_ok, Wire(std::string("svc"), uint32_t{1}, uint32_t{0}, uint32_t{9}, caps_bitmap,
                                             uint16_t{1}, std::vector<uint8_t>{'[', ':', ':', '1', ']', ':', '9', '9'})})},
      {1, short_ok},
      {2, short_ok},
      {3, cairn_test::Concat({ok, Wire(uint32_t{16}, uint32_t{8}, uint64_t{0}, uint64_t{1000}), Wire(uint32_t{0})})},
      {4, cairn_test::Concat({ok, Wire(uint32_t{16}, uint64_t{1000}), Wire(uint32_t{0})})},
      {5, cairn_test::Concat({ok, Wire(uint32_t{8}, uint32_t{3}), {'a', 'b', 'c'},
                              Wire(uint32_t{0x80000002u}), {'d', 'e'}, Wire(uint32_t{0})})},
      {6, short_ok},
      {7, short_ok},
      {8, short_ok},
      {9, short_ok},
      {10, cairn_test::Concat({short_ok, Wire(uint64_t{1234})})},
      {11, cairn_test::Concat({short_ok, info})},
      {12, cairn_test::Concat({short_ok, Wire(uint32_t{2}, std::string("a")), info, Wire(std::string("b")), info})},
      {13, cairn_test::Concat({short_ok, Wire(uint64_t{77})})},
      {14, short_ok},
      {15, cairn_test::Concat({short_ok, Wire(uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{4}, uint64_t{5},
                                              uint64_t{6})})},
      {16, cairn_test::Concat({short_ok, Wire(uint32_t{4096}, uint32_t{512}, uint32_t{2}, uint32_t{1}, uint32_t{0})})},
      {17, cairn_test::Concat({short_ok, Wire(uint64_t{9}, uint64_t{1000}, uint64_t{10}, uint64_t{4096})})},
  };
  for (const auto& [kind, reply] : seeds) {
    std::string seed{static_cast<char>(kind), static_cast<char>(kind == 5 ? 1 : 3)};
    seed.append(reinterpret_cast<const char*>(reply.data()), reply.size());
    fuzz_support::WriteSeed(folder, "kind_" + std::to_string(kind), seed);
  }
}

}  // namespace

FUZZ_WRITES_SEEDS(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  fuzz_support::AllocationGuard guard(size);
  Run(data[0] % kKinds, data[1], data + 2, size - 2);
  guard.Check("the reply decoding");
  return 0;
}
