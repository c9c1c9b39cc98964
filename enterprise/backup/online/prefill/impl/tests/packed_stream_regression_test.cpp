// Faults found by fuzzing the packed stream's reading side
// (impl/fuzz/packed_stream_fuzz), kept as cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/backup/fuzz/allocation_guard.h"
#include "core/common/xml.h"
#include "core/file/memory_file.h"
#include "enterprise/backup/online/prefill/impl/packed_online_stream_layout.h"
#include "fixtures/prefill_fixture.h"

namespace {

using namespace Backup::Online;
using Bytes = std::vector<uint8_t>;

void Varint(Bytes& out, uint32_t value) {
  do {
    uint8_t b = value & 0x7F;
    value >>= 7;
    if (value != 0) b |= 0x80;
    out.push_back(b);
  } while (value != 0);
}

void Text(Bytes& out, const std::string& text) {
  Varint(out, static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

void NewName(Bytes& out, uint32_t index, const std::string& name) {
  Varint(out, index);
  Text(out, name);
}

// A version 1 trailer with both sizes 0 whose root has `children` empty
// children that all bear one name of `length` bytes: five input bytes per
// child, a whole copy of the name per child in the tree.
Bytes RepeatingTrailer(size_t length, uint32_t children) {
  Bytes out = {'B', 'X', 'M', 'L', 1, 1};
  NewName(out, 0, kTrailerRootName);
  out.push_back(2);
  NewName(out, 1, "JournalSize");
  Text(out, "0");
  NewName(out, 2, "OnlineMetaSize");
  Text(out, "0");
  Varint(out, children + 1);
  Text(out, "");
  for (uint32_t i = 0; i < children; ++i) {
    if (i == 0) {
      NewName(out, 3, std::string(length, 'A'));
    } else {
      Varint(out, 3);
    }
    out.push_back(0);  // no attributes
    Varint(out, 1);    // one run, empty
    Text(out, "");
    Text(out, "");     // the root's run after the child
  }
  return out;
}

std::unique_ptr<ri_file> StreamOf(const Bytes& bytes) {
  std::unique_ptr<Common::MemoryFile> file(Common::NewMemoryFile());
  if (!bytes.empty()) file->Write(bytes.data(), bytes.size());
  file->Rewind();
  return file;
}

TEST(PackedStreamRegression, ANameRepeatedByIndexDoesNotMultiplyTheTrailersMemory) {
  const Bytes trailer = RepeatingTrailer(32000, 6400);
  // The loader calls the document malformed once the copies outgrow the
  // bytes read, keeping the root it has.
  {
    auto input = StreamOf(trailer);
    std::unique_ptr<Common::XmlElement> root;
    int64_t line = 0, column = 0;
    EXPECT_FALSE(Common::LoadXmlDocument(root, *input, line, column));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, kTrailerRootName);
    EXPECT_LT(root->children.size(), 6400u);
  }

  Bytes bytes = prefill_fixture::PatternBytes(100, 5);
  bytes.insert(bytes.end(), trailer.begin(), trailer.end());
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(trailer.size() >> (8 * i)));
  bytes.insert(bytes.end(), kPackedTailGuid, kPackedTailGuid + sizeof kPackedTailGuid);
  bytes.resize(bytes.size() + kDigestBytes);
  ASSERT_LT(bytes.size(), 65u << 10);

  fuzz_support::AllocationGuard guard(bytes.size());
  // The root still counts as the trailer (the loader's own verdict is not
  // consulted), so the image frame opens.
  auto image = OpenImageFrame(StreamOf(bytes));
  EXPECT_EQ(image->Size(), 100u);
  if (!guard.Watching()) GTEST_SKIP() << "allocations are only watched under the sanitizers";
  // Unbounded, the tree held some 200 MB of copies of the one name.
  EXPECT_LT(guard.Peak(), 32ll << 20);
}

}  // namespace
