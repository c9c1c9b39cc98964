// The XML forms and the digest objects over real memory files.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/common/digest.h"
#include "core/common/xml.h"
#include "core/file/memory_file.h"

namespace Common {
namespace {

// Builds the tree that every test here saves. The image number does not fit in 32 bits, and the
// name holds an accented letter and a character that takes two UTF-16 units, so a narrowed number
// or a split pair would show up in the comparison.
std::unique_ptr<XmlElement> Trailer() {
  auto root = std::make_unique<XmlElement>("trailer");
  root->SetUInt64Attribute("image", 123456789012ull);
  root->attributes["name"] = u"Backup \u00e9 \U0001F600";
  XmlElement* entry = root->AddChild(root->texts.size(), std::make_unique<XmlElement>("entry"));
  // A new element already has a text slot, which is why index 0 can be assigned without adding
  // one.
  entry->texts[0] = u"two\nlines";
  root->texts.back() = u" after ";
  return root;
}

// Compares depth first. The child counts are compared before the loop, so indexing b's children by
// a's count cannot run past the end. Child pointers must not be null.
bool SameTree(const XmlElement& a, const XmlElement& b) {
  if (a.name != b.name || a.attributes != b.attributes || a.texts != b.texts ||
      a.children.size() != b.children.size()) {
    return false;
  }
  for (size_t i = 0; i < a.children.size(); ++i) {
    if (!SameTree(*a.children[i], *b.children[i])) return false;
  }
  return true;
}

TEST(XmlIo, BothFormsRoundTripThroughAMemoryFile) {
  auto tree = Trailer();
  // One binary pass, one plain text pass, and one text pass with a byte order mark but no
  // declaration.
  for (uint32_t flags : {kXmlBinary, 0u, kXmlByteOrderMark | kXmlNoDeclaration}) {
    std::unique_ptr<MemoryFile> file(NewMemoryFile());
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(SaveXmlDocument(tree.get(), *file, flags));
    EXPECT_FALSE(file->HasError());
    // Saving leaves the position behind the document, and loading starts from the current
    // position.
    file->Rewind();
    std::unique_ptr<XmlElement> loaded;
    int64_t line = 0, column = 0;
    ASSERT_TRUE(LoadXmlDocument(loaded, *file, line, column)) << flags;
    EXPECT_TRUE(SameTree(*tree, *loaded)) << flags;
    EXPECT_EQ(loaded->GetInt64Attribute("image", 0), 123456789012ll);
  }
}

TEST(XmlIo, BinaryTrailerIsReadFromTheCurrentPosition) {
  // A trailer behind other data loads from where the file stands; bytes
  // after it fail the load, as they do after a text document, while the tree
  // is kept for callers that know where their tail begins.
  for (const bool followed : {false, true}) {
    SCOPED_TRACE(followed);
    std::unique_ptr<MemoryFile> file(NewMemoryFile());
    file->Write("IMAGE", 5);
    auto tree = Trailer();
    ASSERT_TRUE(SaveXmlDocument(tree.get(), *file, kXmlBinary));
    // A relative seek of zero reports the position without moving it.
    const uint64_t end_of_trailer = file->SeekRel(0);
    if (followed) file->Write("DIGEST", 6);
    file->Seek(5);
    std::unique_ptr<XmlElement> loaded;
    int64_t line = 0, column = 0;
    EXPECT_EQ(LoadXmlDocument(loaded, *file, line, column), !followed);
    // The tree is checked even when the load returned false, so it must be present in both rounds.
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(SameTree(*tree, *loaded));
    // The reader looks at most one byte past the document.
    EXPECT_LE(file->SeekRel(0), end_of_trailer + 1);
  }
}

// Both forms need more than the 20 bytes allowed. The file is filled right up to its limit, and
// the error stays on it after the failed save.
TEST(XmlIo, FullMemoryFileKeepsDiskFull) {
  auto tree = Trailer();
  for (uint32_t flags : {kXmlBinary, kXmlIndent}) {
    std::unique_ptr<MemoryFile> file(NewMemoryFile(20));
    EXPECT_FALSE(SaveXmlDocument(tree.get(), *file, flags));
    EXPECT_EQ(file->PeekError().Code(), file_error::kDiskFull);
    EXPECT_EQ(file->Size(), 20u);
  }
}

TEST(XmlIo, TruncatedBinaryTrailerFailsWithEndOfFile) {
  std::unique_ptr<MemoryFile> whole(NewMemoryFile());
  auto tree = Trailer();
  ASSERT_TRUE(SaveXmlDocument(tree.get(), *whole, kXmlBinary));
  const std::string bytes(reinterpret_cast<const char*>(whole->GetData()), whole->Size());
  // Cuts the document at each length from 4 to one byte short of the whole. The full length is
  // left out because it would load.
  for (size_t n = 4; n < bytes.size(); ++n) {
    std::unique_ptr<MemoryFile> file(NewMemoryFile());
    file->Write(bytes.data(), n);
    file->Rewind();
    std::unique_ptr<XmlElement> loaded;
    int64_t line = 0, column = 0;
    EXPECT_FALSE(LoadXmlDocument(loaded, *file, line, column)) << n;
    EXPECT_EQ(file->PeekError().Code(), file_error::kEndOfFile) << n;
  }
}

// The hasher takes the document in whatever pieces the writer emits, while the check hashes the
// finished bytes in one write. Equal digests show that the split does not matter. A SHA-512 digest
// is 64 bytes long.
TEST(XmlIo, DigestOfAMemoryFileCopy) {
  // The same bytes written to a file and to a digest object.
  std::unique_ptr<MemoryFile> file(NewMemoryFile());
  auto hasher = CreateHasher(kDigestSha512);
  ASSERT_NE(hasher, nullptr);
  auto tree = Trailer();
  SaveXmlDocument(tree.get(), *file, kXmlBinary);
  SaveXmlDocument(tree.get(), *hasher, kXmlBinary);
  EXPECT_FALSE(hasher->HasError());
  std::vector<uint8_t> expected, digest;
  auto check = CreateHasher(kDigestSha512);
  check->Write(file->GetData(), file->Size());
  check->Final(expected);
  hasher->Final(digest);
  EXPECT_EQ(digest, expected);
  EXPECT_EQ(digest.size(), 64u);
}

}  // namespace
}  // namespace Common
