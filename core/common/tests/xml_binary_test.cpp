/*
 * Trees are built in memory, written through WriteBinaryXml or SaveXmlDocument into a ByteOutput,
 * and loaded again through LoadXmlDocument from a ByteInput. The writer is held to exact bytes of
 * version 1, while the reader is given versions 1 and 2, whole, cut and damaged. Load gathers
 * success, tree, input error and read position, because the tests judge them together: a failed
 * load with input error 0 means the form is broken, and kEndOfFile means the bytes ran out. A tree
 * the writer refuses must leave the output empty.
 */
#include "core/common/xml_binary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/common/xml.h"
#include "core/include/file/file.h"

namespace Common {
namespace {

using Bytes = std::string;

class ByteInput : public i_file {
 public:
  explicit ByteInput(Bytes data) : data_(std::move(data)) {}
  using i_file::Read;
  // The end of the data shows only as a count below length; no error is stored here. The
  // kEndOfFile that tests expect is therefore stored by the code that calls this override.
  void Read(void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError()) return;
    ++reads;
    // position_ never passes data_.size(), so the subtraction cannot wrap, and at the end count
    // becomes 0.
    count = std::min<uint64_t>(length, data_.size() - position_);
    std::memcpy(buffer, data_.data() + position_, count);
    position_ += count;
  }
  size_t position() const { return position_; }
  int reads = 0;

 private:
  Bytes data_;
  size_t position_ = 0;
};

class ByteOutput : public o_file {
 public:
  using o_file::Write;
  // Bytes up to capacity are kept and the rest is cut off with a short count, as on a full disk.
  // No error is stored here, so the kDiskFull seen later comes from the caller of this override.
  void Write(const void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError()) return;
    count = std::min<uint64_t>(length, capacity - data.size());
    data.append(static_cast<const char*>(buffer), count);
  }
  Bytes data;
  size_t capacity = SIZE_MAX;
};

// A failed write is recorded by the EXPECT but does not stop the test; the bytes taken so far are
// still returned.
Bytes Write(const XmlElement& root) {
  ByteOutput output;
  EXPECT_TRUE(WriteBinaryXml(&root, output));
  return output.data;
}

struct Loaded {
  bool ok = false;
  std::unique_ptr<XmlElement> root;
  int32_t input_error = 0;
  // Bytes consumed from the input, which shows whether the reader stopped early or read too far.
  size_t position = 0;
};

Loaded Load(const Bytes& bytes) {
  ByteInput input(bytes);
  Loaded out;
  int64_t line = 0, column = 0;
  out.ok = LoadXmlDocument(out.root, input, line, column);
  // Taken after the load, so that a broken form (0) can be told from an input that ended too soon.
  out.input_error = input.PeekError().Code();
  out.position = input.position();
  return out;
}

// The index is the place of the new run: texts.size() puts the child last, with an empty run after
// it. The parent owns the child, and the returned pointer lives as long as the parent keeps it.
XmlElement* Add(XmlElement& parent, const char* name) {
  return parent.AddChild(parent.texts.size(), std::make_unique<XmlElement>(name));
}

::testing::AssertionResult SameTree(const XmlElement& a, const XmlElement& b) {
  // The child counts must be equal before the loop below, which indexes both child lists with the
  // same i.
  if (a.name != b.name || a.attributes != b.attributes || a.texts != b.texts ||
      a.children.size() != b.children.size()) {
    return ::testing::AssertionFailure() << "differs at " << a.name;
  }
  for (size_t i = 0; i < a.children.size(); ++i) {
    // Only b, the tree that was read, has its parent pointers checked.
    if (b.children[i]->parent != &b) return ::testing::AssertionFailure() << "parent";
    auto child = SameTree(*a.children[i], *b.children[i]);
    if (!child) return child;
  }
  return ::testing::AssertionSuccess();
}

// The explicit length is needed because the document holds NUL bytes: built without it, the string
// would end after the sixth byte.
const Bytes kSmallest("BXML\x01\x01\x00\x01\x61\x00\x01\x00", 12);

TEST(BinaryXml, SmallestDocumentByteForByte) {
  XmlElement a("a");
  EXPECT_EQ(Write(a), kSmallest);
  Loaded l = Load(kSmallest);
  ASSERT_TRUE(l.ok);
  EXPECT_TRUE(SameTree(a, *l.root));
  EXPECT_EQ(l.position, kSmallest.size());  // nothing read past the document
}

// The element name, the attribute name and the child name are all a, so elements and attributes
// are shown to share one table of names. The name's bytes appear once, and both later uses are the
// single byte of index 0.
TEST(BinaryXml, NamesAreWrittenOnceThenByIndex) {
  XmlElement a("a");
  a.attributes["a"] = u"v";
  Add(a, "a");
  a.texts[1] = u"t";
  const Bytes expected(
      "BXML\x01\x01"
      "\x00\x01" "a"          // name a gets index 0
      "\x01"                  // one attribute
      "\x00" "\x01" "v"       // its name by index, value v
      "\x02" "\x00"           // two runs, the first empty
      "\x00\x00\x01\x00"      // child a: index 0, no attributes, one empty run
      "\x01" "t",             // run after the child
      21);
  EXPECT_EQ(Write(a), expected);
}

TEST(BinaryXml, VarintLengths) {
  XmlElement a("a");
  a.texts[0] = std::u16string(200, u'x');
  const Bytes bytes = Write(a);
  // Offset 11 follows 6 bytes of header, 3 of name, the attribute count and the run count. 200
  // does not fit in 7 bits: its low 7 bits are 0x48, sent as 0xC8 with the continuation bit, and
  // 200 >> 7 leaves 1.
  EXPECT_EQ(bytes.substr(11, 2), Bytes("\xC8\x01"));
  a.texts[0] = std::u16string(16384, u'y');
  // 16384 is 2 to the 14th, the smallest length that needs three bytes: two groups of zero bits
  // with the continuation bit, then 1.
  EXPECT_EQ(Write(a).substr(11, 3), Bytes("\x80\x80\x01"));
}

TEST(BinaryXml, RoundTripsTrees) {
  // The fixed seed makes a failing round come back the same on the next run.
  std::mt19937 random(7);
  static const std::u16string kPieces[] = {u" ", u"\t\r\n", u"a", u"<&>", u"\u00e9", u"\U0001F600", u"]]>"};
  for (int round = 0; round < 200; ++round) {
    XmlElement root("root");
    std::vector<XmlElement*> all{&root};
    const int count = static_cast<int>(random() % 30);
    for (int i = 0; i < count; ++i) {
      // Any element made so far may become the parent, so both wide and deep trees arise. The
      // pointers in all stay valid because each element is held by its own unique_ptr.
      XmlElement* parent = all[random() % all.size()];
      XmlElement* child = Add(*parent, i % 2 ? "item" : "n:x.y");
      all.push_back(child);
    }
    for (XmlElement* e : all) {
      for (auto& text : e->texts) {
        for (int k = static_cast<int>(random() % 4); k > 0; --k) text += kPieces[random() % 7];
      }
      for (int k = static_cast<int>(random() % 3); k > 0; --k) {
        e->attributes["at" + std::to_string(random() % 5)] = kPieces[random() % 7];
      }
    }
    Loaded l = Load(Write(root));
    ASSERT_TRUE(l.ok);
    // Runs of spaces, tabs and line breaks are among the pieces, so equality also shows that the
    // binary form folds no whitespace.
    ASSERT_TRUE(SameTree(root, *l.root)) << round;
  }
}

TEST(BinaryXml, ThroughSaveXmlDocumentFlagEight) {
  XmlElement a("a");
  ByteOutput output;
  // With the binary flag set, the indent and byte order mark flags change nothing: the output is
  // the same twelve bytes.
  EXPECT_TRUE(SaveXmlDocument(&a, output, kXmlBinary | kXmlIndent | kXmlByteOrderMark));
  EXPECT_EQ(output.data, kSmallest);
}

TEST(BinaryXml, RefusesMoreAttributesThanTheCountByteHolds) {
  XmlElement a("a");
  XmlElement* c = Add(a, "c");
  // 255 is the largest count one byte can hold, so this tree must still be written.
  for (int i = 0; i < 255; ++i) c->attributes["n" + std::to_string(i)] = u"v";
  Loaded l = Load(Write(a));
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.root->children[0]->attributes.size(), 255u);

  // The 256th attribute would need a second count byte. It sits on a child, so the refusal must
  // come from looking through the tree before the root's bytes go out.
  c->attributes["one_more"] = u"v";
  ByteOutput output;
  EXPECT_FALSE(WriteBinaryXml(&a, output));
  EXPECT_TRUE(output.data.empty());
  EXPECT_FALSE(SaveXmlDocument(&a, output, kXmlBinary));
}

// The form's texts are UTF-8 read up to a NUL: a text or value it would
// give back otherwise is refused, nothing written.
TEST(BinaryXml, RefusesTextsThatWouldReadBackOtherwise) {
  // In order: a NUL inside the text, a lone high surrogate, a lone low surrogate, and a high
  // surrogate followed by a proper pair. In the last one only the first unit is wrong, so a check
  // that merely counts surrogates would miss it.
  const std::u16string odd[] = {std::u16string(u"a\0b", 3), std::u16string(1, u'\xD800'),
                                std::u16string(u"x\xDC00", 2), std::u16string(u"\xDBFF\xDBFF\xDC00", 3)};
  for (const std::u16string& text : odd) {
    for (const bool in_value : {false, true}) {
      SCOPED_TRACE(testing::Message() << "unit " << static_cast<unsigned>(text[0]) << (in_value ? " in a value" : ""));
      XmlElement a("a");
      XmlElement* c = Add(a, "c");
      if (in_value) {
        c->attributes["v"] = text;
      } else {
        // Run 1 stands after the child, so the check has to reach later runs too and not only the
        // first.
        a.texts[1] = text;
      }
      ByteOutput output;
      EXPECT_FALSE(SaveXmlDocument(&a, output, kXmlBinary));
      EXPECT_TRUE(output.data.empty());
    }
  }
  // Controls and non-characters travel, and come back.
  XmlElement a("a");
  // The text form refuses the first four of these characters, but they survive UTF-8 and contain
  // no NUL, which is all the binary form needs. The last is a proper surrogate pair.
  a.texts[0] = u"\x01\x1F\xFFFE\xFFFF\U0010FFFF";
  a.attributes["v"] = a.texts[0];
  Loaded l = Load(Write(a));
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.root->texts[0], a.texts[0]);
  EXPECT_EQ(l.root->attributes["v"], a.texts[0]);
}

TEST(BinaryXml, WriteErrorStaysInTheOutput) {
  XmlElement a("a");
  a.texts[0] = u"some text";
  ByteOutput output;
  // Nine bytes hold the header and the root's name and nothing more. Unlike a refused tree, a tree
  // that fails on output leaves the bytes already taken.
  output.capacity = 9;
  EXPECT_FALSE(WriteBinaryXml(&a, output));
  EXPECT_EQ(output.PeekError().Code(), file_error::kDiskFull);
  EXPECT_EQ(output.data.size(), 9u);
}

TEST(BinaryXml, VersionTwo) {
  // Here name indexes start at 1, which frees 0 to end a list of attributes or children. The
  // child's name is just \x01, since a is already in the table, while n takes index 2 at its first
  // use and is named by \x02 alone at the second.
  const Bytes doc(
      "BXML\x02\x00"
      "\x01\x01" "a"             // element a (index 1)
      "\x02\x01" "n" "\x02" "1"  // attribute n = "1"
      "\x02" "\x02" "2"          // the same name again: the first value stays
      "\x00"                     // end of attributes
      "\x02" "x"                 // first run "x"
      "\x01" "\x00" "\x03" "r"   // child a: no attributes, a raw run (ignored)
      "\x00"                     // end of the child's children
      "\x02" "y"                 // run after the child
      "\x00",                    // end of children
      28);
  Loaded l = Load(doc);
  ASSERT_TRUE(l.ok);
  ASSERT_NE(l.root, nullptr);
  EXPECT_EQ(l.root->name, "a");
  EXPECT_EQ(l.root->attributes.at("n"), u"1");
  EXPECT_EQ(l.root->texts, (std::vector<std::u16string>{u"x", u"y"}));
  ASSERT_EQ(l.root->children.size(), 1u);
  EXPECT_EQ(l.root->children[0]->name, "a");
  // The raw run still takes its place between the child's start and end, so the child has one run,
  // left empty.
  EXPECT_EQ(l.root->children[0]->texts, (std::vector<std::u16string>{u""}));

  // A 0 where the root's index would stand means a document without a root: the load succeeds and
  // the tree is null.
  Loaded none = Load(Bytes("BXML\x02\x00\x00", 7));
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.root, nullptr);
}

TEST(BinaryXml, VersionOneKeepsTheFirstOfRepeatedAttributes) {
  // The first \x01\x01 is index 1, new, and a name length of 1. The second is index 1, now known,
  // and a value length of 1, so n is given twice, as 1 and then as 2.
  Loaded l = Load(Bytes("BXML\x01\x01\x00\x01" "a" "\x02" "\x01\x01" "n" "\x01" "1" "\x01\x01" "2" "\x01\x00", 20));
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.root->attributes.at("n"), u"1");
}

TEST(BinaryXml, UnknownVersionFailsWithoutReadingFurther) {
  for (char version : {'\x00', '\x03', '\xFF'}) {
    Bytes doc = kSmallest;
    doc[4] = version;
    Loaded l = Load(doc);
    EXPECT_FALSE(l.ok);
    EXPECT_EQ(l.root, nullptr);
    // Six bytes are the magic, the version and the byte after it. The reader takes both bytes
    // before it judges the version, and nothing after them.
    EXPECT_EQ(l.position, 6u);
    EXPECT_EQ(l.input_error, 0);
  }
}

struct Malformed {
  const char* name;
  Bytes bytes;
  int32_t input_error;  // 0: the form is broken, not the input
};

TEST(BinaryXml, MalformedDocumentsFailCleanly) {
  Bytes v1_deep("BXML\x01\x01", 6), v2_deep("BXML\x02\x01", 6);
  // Each level opens an element and announces a second run, so a child must follow. The first
  // level spells out the name e in 6 bytes, the others use its index and need 4. No element is
  // ever closed, so error 0 proves the depth check fired before the bytes ran out.
  for (int i = 0; i < kXmlMaxDepth + 1; ++i) v1_deep += i == 0 ? Bytes("\x00\x01" "e" "\x00\x02\x00", 6) : Bytes("\x00\x00\x02\x00", 4);
  for (int i = 0; i < kXmlMaxDepth + 1; ++i) v2_deep += i == 0 ? Bytes("\x01\x01" "e" "\x00\x00", 5) : Bytes("\x01\x00\x00", 3);
  // A varint has at most five bytes, and the fifth may add only four bits: 0x0F there completes
  // 0xFFFFFFFF, while 0x10 would be bit 32 and is refused. The huge lengths are valid numbers, so
  // those cases must fail by meeting the end of the input.
  const Malformed cases[] = {
      {"magic only", Bytes("BXML", 4), file_error::kEndOfFile},
      {"no skipped byte", Bytes("BXML\x01", 5), file_error::kEndOfFile},
      {"varint of six bytes", Bytes("BXML\x01\x01\x80\x80\x80\x80\x80\x00", 12), 0},
      {"varint beyond 32 bits", Bytes("BXML\x01\x01\x80\x80\x80\x80\x10", 11), 0},
      {"run count 0", Bytes("BXML\x01\x01\x00\x01" "a" "\x00\x00", 11), 0},
      {"huge name length", Bytes("BXML\x01\x01\x00\xFF\xFF\xFF\xFF\x0F" "abc", 15), file_error::kEndOfFile},
      {"huge text length", Bytes("BXML\x01\x01\x00\x01" "a" "\x00\x01\xFF\xFF\xFF\xFF\x0F", 16), file_error::kEndOfFile},
      {"huge run count", Bytes("BXML\x01\x01\x00\x01" "a" "\x00\xFF\xFF\xFF\xFF\x0F\x00", 16), file_error::kEndOfFile},
      {"huge v2 raw length", Bytes("BXML\x02\x00\x01\x01" "a" "\x00\xFF\xFF\xFF\xFF\x0F", 15), file_error::kEndOfFile},
      {"unfinished v2 children", Bytes("BXML\x02\x00\x01\x01" "a" "\x00\x00\x01", 12), file_error::kEndOfFile},
      {"v1 nesting too deep", v1_deep, 0},
      {"v2 nesting too deep", v2_deep, 0},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l = Load(c.bytes);
    EXPECT_FALSE(l.ok);
    EXPECT_EQ(l.input_error, c.input_error);
  }
}

TEST(BinaryXml, BytesAfterTheDocumentFailTheLoad) {
  // As text after the root element fails the text form: a document whose
  // end is followed by more is not the whole input.
  const Bytes v2("BXML\x02\x00\x01\x01" "a" "\x00\x00\x00", 12);
  ASSERT_TRUE(Load(kSmallest).ok);
  ASSERT_TRUE(Load(v2).ok);
  for (const Bytes& doc : {kSmallest, v2}) {
    // The single NUL is built by count, because a plain literal would give an empty string and
    // nothing would follow the document.
    for (const Bytes& after : {Bytes(1, '\0'), Bytes("\r\n"), Bytes("</log>\r\n"), kSmallest}) {
      Loaded l = Load(doc + after);
      EXPECT_FALSE(l.ok) << l.position;
      ASSERT_NE(l.root, nullptr);  // the tree read so far stays
      EXPECT_EQ(l.root->name, "a");
      EXPECT_EQ(l.input_error, 0);
    }
  }
}

TEST(BinaryXml, NestingUpToTheBoundLoads) {
  XmlElement root("e");
  XmlElement* e = &root;
  // The loop starts at 1 because the root is already the first level, so the deepest element
  // stands exactly at kXmlMaxDepth.
  for (int i = 1; i < kXmlMaxDepth; ++i) e = Add(*e, "e");
  Loaded l = Load(Write(root));
  EXPECT_TRUE(l.ok);
  // One level more is refused by the writer as by the reader.
  Add(*e, "e");
  ByteOutput output;
  EXPECT_FALSE(WriteBinaryXml(&root, output));
  EXPECT_TRUE(output.data.empty());
}

// The reader bounds the bytes of names it hands out again from its table
// by the bytes it has read; a tree repeating a long name past that bound is
// refused by the writer, nothing written, and one within it reads back.
TEST(BinaryXml, RefusesNamesRepeatedBeyondTheReadersBound) {
  const std::string long_name(64 * 1024, 'n');
  bool refused = false, written = false;
  // The exact bound is not fixed here; the range only has to lie on both sides of it. At 256
  // repeats a file of little more than 64 KiB would stand for about 16 MiB of names.
  for (int repeats : {1, 16, 64, 128, 256}) {
    SCOPED_TRACE(repeats);
    XmlElement root("r");
    for (int i = 0; i < repeats; ++i) Add(root, long_name.c_str());
    ByteOutput output;
    if (!WriteBinaryXml(&root, output)) {
      EXPECT_TRUE(output.data.empty());
      refused = true;
      continue;
    }
    written = true;
    Loaded l = Load(output.data);
    ASSERT_TRUE(l.ok);
    EXPECT_TRUE(SameTree(root, *l.root));
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(written);
}

// A small document that uses most features at once: attributes, characters of several bytes, a
// repeated name and runs both empty and filled. The cutting and damaging tests walk over its
// bytes.
Bytes SampleDocument() {
  XmlElement root("trailer");
  root.attributes["size"] = u"1234567890";
  root.attributes["name"] = u"backup \u00e9\U0001F600";
  XmlElement* c = Add(root, "volume");
  c->texts[0] = u"text";
  Add(root, "volume");
  root.texts[1] = u" between ";
  return Write(root);
}

TEST(BinaryXml, TruncationAtEveryOffsetFailsWithEndOfFile) {
  const Bytes doc = SampleDocument();
  ASSERT_TRUE(Load(doc).ok);
  // Shorter prefixes do not hold the whole magic, so they would not be taken for the binary form.
  for (size_t n = 4; n < doc.size(); ++n) {
    Loaded l = Load(doc.substr(0, n));
    EXPECT_FALSE(l.ok) << n;
    EXPECT_EQ(l.input_error, file_error::kEndOfFile) << n;
  }
}

TEST(BinaryXml, DamagedBytesNeverCrash) {
  const Bytes doc = SampleDocument();
  // The first six bytes are left alone so that every damaged copy still reaches the version 1
  // reader.
  for (size_t i = 6; i < doc.size(); ++i) {
    // 0x7F is the largest varint of one byte, and 0x80 and 0xFF make a varint run on into the next
    // byte, so counts, lengths and indexes are all pushed out of shape.
    for (int value : {0x00, 0x01, 0x02, 0x7F, 0x80, 0xFF}) {
      Bytes damaged = doc;
      damaged[i] = static_cast<char>(value);
      Load(damaged);  // may load or fail; must not crash or allocate wildly
    }
  }
}

}  // namespace
}  // namespace Common
