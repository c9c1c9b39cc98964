/*
 * Documents are loaded from a ByteInput through LoadXmlDocument and trees saved to a ByteOutput
 * through SaveXmlDocument; the round trips chain the two and compare trees. ByteInput can hand out
 * tiny pieces or fail at an offset, which moves the places where the reader must refill.
 * ByteOutput counts writes, so a test can show that a refused tree sent nothing. TreeMaker gives
 * seeded random trees, compared by SameTree or, for indented text, by SameTreeButIndentation.
 * Where xmllint is installed it gives a second verdict on some documents.
 */
#include "core/common/xml.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/common/xml_lexer.h"
#include "core/include/file/file.h"
#include "testing/support/temp_folder.h"
#include "testing/support/xml_tree.h"

namespace Common {
namespace {

// An input over a byte string; piece limits what one read hands out and
// fail_at makes reads from that offset on fail.
class ByteInput : public i_file {
 public:
  explicit ByteInput(std::string data, size_t piece = SIZE_MAX)
      : data_(std::move(data)), piece_(piece) {}
  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError()) return;
    // The requested length is recorded, not the delivered one, and a read that fails below is
    // recorded as well.
    reads.push_back(length);
    // Only the start of a read is compared: one that begins just before fail_at may still deliver
    // bytes from beyond it, and the next one fails.
    if (position_ >= fail_at) {
      StoreError(file_error::Make(LOCATION_HERE, file_error::kRead));
      return;
    }
    // This read is already in reads, so short_reads = 3 limits exactly the first three reads and
    // leaves the fourth whole.
    const uint64_t piece = reads.size() <= short_reads ? piece_ : SIZE_MAX;
    count = std::min<uint64_t>({length, piece, data_.size() - position_});
    std::memcpy(buffer, data_.data() + position_, count);
    position_ += count;
  }
  size_t position() const { return position_; }

  std::vector<uint64_t> reads;
  size_t fail_at = SIZE_MAX;
  size_t short_reads = SIZE_MAX;  // how many reads piece limits

 private:
  std::string data_;
  size_t piece_;
  size_t position_ = 0;
};

// An output into a byte string that takes at most capacity bytes in all.
class ByteOutput : public o_file {
 public:
  using o_file::Write;
  // Once an error is stored, calls return before they are counted, so writes counts only the calls
  // made on an output without an error. Bytes beyond capacity are dropped with a short count.
  void Write(const void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError()) return;
    ++writes;
    count = std::min<uint64_t>(length, capacity - data.size());
    data.append(static_cast<const char*>(buffer), count);
  }
  void Flush() override { ++flushes; }
  // Puts the output into its failed state before any writing, for tests of how the writer treats
  // an output that arrives with an error.
  void Fail() { StoreError(file_error::Make(LOCATION_HERE, file_error::kWrite)); }

  std::string data;
  size_t capacity = SIZE_MAX;
  int writes = 0;
  int flushes = 0;
};

struct Loaded {
  bool ok = false;
  std::unique_ptr<XmlElement> root;
  // Where the reader stopped, counted from 1; tests look at it when a load fails.
  int64_t line = 0;
  int64_t column = 0;
};

// The input lives only for this call. The returned tree owns its data, so it can be used
// afterwards.
Loaded Load(const std::string& text, size_t piece = SIZE_MAX) {
  ByteInput input(text, piece);
  Loaded out;
  out.ok = LoadXmlDocument(out.root, input, out.line, out.column);
  return out;
}

// For trees that must be writable: a refusal is recorded as a failure, yet the test goes on with
// whatever was written.
std::string Save(const XmlElement* root, uint32_t flags) {
  ByteOutput output;
  EXPECT_TRUE(SaveXmlDocument(root, output, flags));
  return output.data;
}

// Same names, attributes, runs and children, with parents pointing back.
::testing::AssertionResult SameTree(const XmlElement& a, const XmlElement& b) {
  if (a.name != b.name) return ::testing::AssertionFailure() << "name " << a.name << " vs " << b.name;
  if (a.attributes != b.attributes) return ::testing::AssertionFailure() << "attributes of " << a.name;
  if (a.texts != b.texts) {
    auto failure = ::testing::AssertionFailure() << "texts of " << a.name << ":";
    // Run sizes are printed as a/b up to the longer list, and a run that one side lacks shows as
    // 0, so a shifted or missing run can be spotted.
    for (size_t i = 0; i < std::max(a.texts.size(), b.texts.size()); ++i) {
      failure << " [" << i << "] " << (i < a.texts.size() ? a.texts[i].size() : 0) << "/"
              << (i < b.texts.size() ? b.texts[i].size() : 0);
    }
    return failure;
  }
  if (a.children.size() != b.children.size()) return ::testing::AssertionFailure() << "children of " << a.name;
  for (size_t i = 0; i < a.children.size(); ++i) {
    // Both trees are checked here, so a tree built with AddChild is held to the same rule as one
    // that was read.
    if (a.children[i]->parent != &a || b.children[i]->parent != &b) {
      return ::testing::AssertionFailure() << "parent of a child of " << a.name;
    }
    auto child = SameTree(*a.children[i], *b.children[i]);
    if (!child) return child;
  }
  return ::testing::AssertionSuccess();
}

// Appends at the end; the parent owns the child. The text goes into the child's own first run,
// while the parent's run after the child stays empty until a test sets it through parent.texts.
XmlElement* Add(XmlElement& parent, const char* name, const std::u16string& text = u"") {
  XmlElement* child = parent.AddChild(parent.texts.size(), std::make_unique<XmlElement>(name));
  child->texts[0] = text;
  return child;
}

// --- element ---------------------------------------------------------------

TEST(XmlElement, NewElementHasOneEmptyRunAndNoParent) {
  XmlElement e("a");
  EXPECT_EQ(e.name, "a");
  EXPECT_TRUE(e.attributes.empty());
  EXPECT_TRUE(e.children.empty());
  // There is always one run more than there are children: a run before the first child and one
  // after each. An element without children therefore has a single run, and code may use texts[0]
  // without a check.
  ASSERT_EQ(e.texts.size(), 1u);
  EXPECT_TRUE(e.texts[0].empty());
  EXPECT_EQ(e.parent, nullptr);
}

TEST(XmlElement, AddChildKeepsRunsAroundChildren) {
  XmlElement e("p");
  e.texts[0] = u"t0";
  XmlElement* b = e.AddChild(1, std::make_unique<XmlElement>("b"));
  e.texts[1] = u"t1";
  // Index 0 puts an empty run in front of everything. The runs {t0, t1} become {empty, t0, t1} and
  // the children {b} become {a, b}, so t0, which stood before b, now stands between a and b.
  XmlElement* a = e.AddChild(0, std::make_unique<XmlElement>("a"));  // new first child, empty run before it
  XmlElement* c = e.AddChild(e.texts.size(), std::make_unique<XmlElement>("c"));
  ASSERT_EQ(e.children.size(), 3u);
  EXPECT_EQ(e.children[0].get(), a);
  EXPECT_EQ(e.children[1].get(), b);
  EXPECT_EQ(e.children[2].get(), c);
  EXPECT_EQ(e.texts, (std::vector<std::u16string>{u"", u"t0", u"t1", u""}));
  for (auto& child : e.children) EXPECT_EQ(child->parent, &e);
}

TEST(XmlElement, NumericAttributes) {
  XmlElement e("a");
  struct Case {
    std::u16string value;
    int64_t as_int64;
    uint32_t as_uint32;
  };
  // For 32 bits, a negative number whose magnitude fits wraps: -7 gives 2^32 - 7. A magnitude that
  // does not fit gives the maximum whatever its sign, so -4294967296 becomes 0xFFFFFFFF. The
  // 64-bit reading stops at its smallest or largest value instead.
  const Case cases[] = {
      {u"12", 12, 12},
      {u"12abc", 12, 12},
      {u"  \t-7", -7, 0xFFFFFFF9u},
      {u"-1", -1, 0xFFFFFFFFu},
      {u"+5", 5, 5},
      {u"abc", 0, 0},
      {u"", 0, 0},
      {u"4294967295", 4294967295, 0xFFFFFFFFu},
      {u"4294967296", 4294967296, 0xFFFFFFFFu},
      {u"-4294967296", -4294967296, 0xFFFFFFFFu},
      {u"99999999999999999999", INT64_MAX, 0xFFFFFFFFu},
      {u"-99999999999999999999", INT64_MIN, 0xFFFFFFFFu},
      {u"\u0131\u0132", 12, 12},  // the low bytes are '1' and '2'
  };
  for (const Case& c : cases) {
    e.attributes["n"] = c.value;
    // The default 99 appears in none of the cases: an attribute that exists but holds no digits
    // reads as 0.
    EXPECT_EQ(e.GetInt64Attribute("n", 99), c.as_int64) << e.GetInt64Attribute("n", 99);
    EXPECT_EQ(e.GetUInt32Attribute("n", 99), c.as_uint32);
  }
  // The default is given back only when the attribute is missing.
  EXPECT_EQ(e.GetInt64Attribute("missing", -5), -5);
  EXPECT_EQ(e.GetUInt32Attribute("missing", 77), 77u);

  // UINT64_MAX is beyond int64_t, so this shows the value is written as an unsigned decimal.
  e.SetUInt64Attribute("n", UINT64_MAX);
  EXPECT_EQ(e.attributes["n"], u"18446744073709551615");
  e.SetUInt64Attribute("n", 0);
  EXPECT_EQ(e.attributes["n"], u"0");
}

// --- text reader ---------------------------------------------------------

struct TextCase {
  const char* name;
  std::string input;
  // Only the root's own runs are compared; children matter here just for how they split those
  // runs.
  std::vector<std::u16string> root_texts;
};

TEST(XmlTextReader, FoldsWhitespaceAndDecodesCharacterData) {
  // Whitespace is held back as one pending space until text or a child follows in a place that
  // keeps it. In <r><c>a </c>y</r> the space waits past the end tag and lands before y in the
  // root. After a start tag or before the end of the root it vanishes. References such as &#32;
  // count as text and are not folded.
  const TextCase cases[] = {
      {"runs fold", "<r>  x   y  </r>", {u"x y"}},
      {"space before end tag moves on", "<r><c>a </c>y</r>", {u"", u" y"}},
      {"space around a child", "<r>x <e/> y</r>", {u"x ", u" y"}},
      {"preserve keeps every byte", "<r xml:space=\"preserve\">x \r\n<e/> \ty</r>", {u"x \r\n", u" \ty"}},
      {"space before CDATA", "<r>x <![CDATA[y]]></r>", {u"x y"}},
      {"CDATA drops CR", "<r><![CDATA[a\r\nb ]] ]>]]></r>", {u"a\nb ]] ]>"}},
      {"entities", "<r>&lt;&gt;&amp;&apos;&quot;&#65;&#x42;&#x6a;</r>", {u"<>&'\"ABj"}},
      {"astral reference", "<r>&#x1F600;</r>", {u"\U0001F600"}},
      {"astral UTF-8", "<r>\xF0\x9F\x98\x80\xC3\xA9</r>", {u"\U0001F600\u00e9"}},
      {"references at the edges of XML's characters", "<r>&#9;&#xA;&#13;&#x20;&#xD7FF;&#xE000;&#xFFFD;&#x10000;&#x10FFFF;</r>",
       {u"\t\n\r \uD7FF\uE000\uFFFD\U00010000\U0010FFFF"}},
      {"prolog and epilog skipped",
       "\xEF\xBB\xBF<?xml version='1.0' encoding='latin1'?>\n<!DOCTYPE r SYSTEM \"r.dtd\">"
       "<!-- a -- b --><r>v</r>  <!-- after --><?pi x?>\n",
       {u"v"}},
      {"comment inside content", "<r>a<!-- c -->b</r>", {u"ab"}},
      {"greater-than in text", "<r>a>b</r>", {u"a>b"}},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte per read forces a refill inside every tag, reference and multi-byte character, so
    // results must not depend on where the reads end.
    for (size_t piece : {SIZE_MAX, size_t{1}}) {
      Loaded l = Load(c.input, piece);
      ASSERT_TRUE(l.ok) << "line " << l.line << " column " << l.column;
      ASSERT_NE(l.root, nullptr);
      EXPECT_EQ(l.root->texts, c.root_texts);
    }
  }
}

TEST(XmlTextReader, AttributeValues) {
  // Values are trimmed and folded like text: tab, p, two line breaks, q, tab becomes p q. The
  // space in f survives at the front because it comes from a reference. Each kind of quote may
  // hold the other kind.
  Loaded l = Load("<r a=\"  p  q  \" b = '\tp\n\nq\t' c='say \"hi\"' d=\"it's\" e='' f='&#32;x&amp;'/>");
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.root->attributes["a"], u"p q");
  EXPECT_EQ(l.root->attributes["b"], u"p q");
  EXPECT_EQ(l.root->attributes["c"], u"say \"hi\"");
  EXPECT_EQ(l.root->attributes["d"], u"it's");
  EXPECT_EQ(l.root->attributes["e"], u"");
  EXPECT_EQ(l.root->attributes["f"], u" x&");
}

TEST(XmlTextReader, BuildsNestedTree) {
  Loaded l = Load("<a x='1'><b><c/>t</b><b2 y='2'/>u</a>");
  ASSERT_TRUE(l.ok);
  XmlElement& a = *l.root;
  ASSERT_EQ(a.children.size(), 2u);
  // Two children give three runs; only the last holds text, because t belongs to b.
  EXPECT_EQ(a.texts, (std::vector<std::u16string>{u"", u"", u"u"}));
  XmlElement& b = *a.children[0];
  EXPECT_EQ(b.name, "b");
  EXPECT_EQ(b.parent, &a);
  ASSERT_EQ(b.children.size(), 1u);
  EXPECT_EQ(b.children[0]->name, "c");
  EXPECT_EQ(b.children[0]->parent, &b);
  EXPECT_EQ(b.texts, (std::vector<std::u16string>{u"", u"t"}));
  EXPECT_EQ(a.children[1]->GetInt64Attribute("y", 0), 2);
}

TEST(XmlTextReader, PreservingRootMayEndWithALineBreak) {
  // The writer puts CR LF after the root; it is not text after the root.
  Loaded l = Load("<r xml:space=\"preserve\"> a </r>\r\n");
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.root->texts[0], u" a ");
  // The same line break must be ignored when the root is an empty-element tag and never opened a
  // preserving content.
  EXPECT_TRUE(Load("<r xml:space=\"preserve\"/>\r\n").ok);
  EXPECT_FALSE(Load("<r xml:space=\"preserve\"/>x").ok);
}

struct BadCase {
  const char* name;
  std::string input;
  // Whether part of a tree is left after the failure. The root exists once its name has been read,
  // so even the input <r leaves one, while an error in the prolog leaves null.
  bool root_expected;
  int64_t line;    // 0: not checked
  int64_t column;
};

TEST(XmlTextReader, RejectsMalformedDocuments) {
  // Positions name the start of the offending token or byte, or the place just past the end: the
  // six bytes of <r><c> give column 7. A tab moves to the next stop of eight, so the byte after a
  // tab at column 1 is at column 9. Literals with a NUL inside carry their length, or the string
  // would end there.
  const BadCase cases[] = {
      {"empty input", "", false, 1, 1},
      {"only whitespace", "  \n", false, 0, 0},
      {"text first", "x<r/>", false, 1, 1},
      {"code point too large", "<r>&#x110000;</r>", true, 1, 4},
      {"unknown entity", "<r>&nbsp;</r>", true, 1, 4},
      {"upper-case X", "<r>&#X41;</r>", true, 0, 0},
      {"no digits", "<r>&#;</r>", true, 0, 0},
      {"no semicolon", "<r>&#65 </r>", true, 0, 0},
      {"bare ampersand", "<r>a & b</r>", true, 0, 0},
      {"repeated attribute", "<r a='1' a='2'/>", true, 0, 0},
      {"attribute without value", "<r a/>", true, 0, 0},
      {"unquoted value", "<r a=1/>", true, 0, 0},
      {"lt in value", "<r a='<'/>", true, 0, 0},
      {"other end tag", "<r></s>", true, 1, 4},
      {"end tag with attribute", "<r></r x>", true, 0, 0},
      {"text after root", "<r/>text", true, 1, 5},
      {"second root", "<r/><s/>", true, 0, 0},
      {"unclosed root", "<r><c>", true, 1, 7},
      {"unclosed tag", "<r", true, 1, 3},
      {"unclosed value", "<r a='x", true, 0, 0},
      {"unclosed CDATA", "<r><![CDATA[x", true, 0, 0},
      {"internal subset", "<!DOCTYPE r [<!ENTITY e 'x'>]><r/>", false, 1, 13},
      {"lone E9", "<r>x\xE9</r>", true, 1, 5},
      {"tab then control byte", "<r>\n\t\x01</r>", true, 2, 9},
      {"NUL in content", std::string("<r>a\0b</r>", 10), true, 1, 5},
      {"NUL in comment", std::string("<!--\0-->", 8), false, 1, 5},
      {"overlong UTF-8", "<r>\xC0\xAF</r>", true, 1, 4},
      {"encoded surrogate", "<r>\xED\xA0\x80</r>", true, 1, 4},
      {"U+FFFE", "<r>a\xEF\xBF\xBE</r>", true, 1, 5},
      {"beyond U+10FFFF", "<r>\xF4\x90\x80\x80</r>", true, 1, 4},
      {"truncated sequence", "<r>\xE2\x82</r>", true, 1, 4},
      {"bad byte in value", "<r a='\xFF'/>", true, 0, 0},
      {"lt alone", "<r>< r</r>", true, 0, 0},
      {"bang alone", "<r><!x></r>", true, 0, 0},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l = Load(c.input);
    EXPECT_FALSE(l.ok);
    // A failed load is also checked for what it leaves behind, since callers may look at the
    // partial tree.
    EXPECT_EQ(l.root != nullptr, c.root_expected);
    if (c.line != 0) {
      EXPECT_EQ(l.line, c.line);
      EXPECT_EQ(l.column, c.column);
    }
  }
}

// The shell looks the tool up with all output thrown away. Tests use the answer to skip the
// comparison, so a machine without the tool still runs the rest.
bool ToolAvailable(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Whether xmllint reads the document without an error.
bool XmllintTakes(const test_support::TempFolder& folder, const std::string& document) {
  const std::string path = folder.Path() + "/doc.xml";
  // The temporary stream is destroyed at the end of this statement, which closes the file, so
  // xmllint sees the whole document. The same path is truncated and used again for each document.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << document;
  // Messages are dropped because many documents are meant to be refused; only the exit status
  // counts.
  return std::system(("xmllint --noout '" + path + "' 2>/dev/null").c_str()) == 0;
}

// A character reference stands for a character the document could hold as
// it is, or it is an error; xmllint draws the same line.
TEST(XmlTextReader, ReferencesOnlyToXmlCharacters) {
  // The values stand on either side of each edge of the permitted ranges, in hexadecimal and in
  // decimal. The last case shows that leading zeros do not count as overflow.
  const struct {
    const char* reference;
    bool taken;
  } cases[] = {
      {"&#0;", false},       {"&#x0;", false},      {"&#1;", false},       {"&#8;", false},
      {"&#9;", true},        {"&#xA;", true},       {"&#xB;", false},      {"&#xC;", false},
      {"&#xD;", true},       {"&#xE;", false},      {"&#x1F;", false},     {"&#x20;", true},
      {"&#x7F;", true},      {"&#xD7FF;", true},    {"&#xD800;", false},   {"&#55296;", false},
      {"&#xDBFF;", false},   {"&#xDC00;", false},   {"&#xDFFF;", false},   {"&#xE000;", true},
      {"&#xFFFD;", true},    {"&#xFFFE;", false},   {"&#65534;", false},   {"&#xFFFF;", false},
      {"&#x10000;", true},   {"&#x10FFFF;", true},  {"&#x110000;", false}, {"&#0000000065;", true},
  };
  // Looked up once, before the loop, because each lookup starts a shell.
  const bool xmllint = ToolAvailable("xmllint");
  test_support::TempFolder folder("xml_reference");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    const std::string in_text = std::string("<r>") + c.reference + "</r>";
    Loaded l = Load(in_text);
    EXPECT_EQ(l.ok, c.taken);
    if (!c.taken) {
      // Stopped at the reference.
      EXPECT_EQ(l.line, 1);
      EXPECT_EQ(l.column, 4);
    }
    // The same reference inside a value, after an x, must get the same verdict. Only the verdict
    // is checked here, not the position.
    const std::string in_value = std::string("<r a='x") + c.reference + "'/>";
    EXPECT_EQ(Load(in_value).ok, c.taken);
    if (!xmllint) continue;
    for (const std::string& document : {in_text, in_value}) EXPECT_EQ(XmllintTakes(folder, document), c.taken) << document;
  }
}

// Comments, processing instructions and document types are skipped, but
// what they hold must still be XML characters in UTF-8, as xmllint has it.
TEST(XmlTextReader, SkippedPartsHoldOnlyXmlCharacters) {
  // Each forbidden form appears inside a comment, an instruction or a document type, before,
  // inside or after the root, because skipped parts in each of these places must be checked for
  // bad bytes.
  const struct {
    const char* what;
    std::string document;
    bool taken;
  } cases[] = {
      {"comment of other scripts", "<r><!-- caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD --></r>", true},
      {"instruction of other scripts", "<?pi \xE2\x82\xAC?><r/>", true},
      {"document type of other scripts", "<!DOCTYPE r SYSTEM \"\xC3\xA9.dtd\"><r/>", true},
      {"a byte that is not UTF-8 in a comment", "<r><!-- \xFF --></r>", false},
      {"a lone lead byte at a comment's end", "<r><!-- \xC3--></r>", false},
      {"overlong in a comment", "<!-- \xC0\xAF --><r/>", false},
      {"encoded surrogate in a comment", "<r><!-- \xED\xA0\x80 --></r>", false},
      {"U+FFFE in a comment", "<r/><!-- \xEF\xBF\xBE -->", false},
      {"U+FFFF in an instruction", "<?pi \xEF\xBF\xBF?><r/>", false},
      {"beyond U+10FFFF in a document type", "<!DOCTYPE r SYSTEM \"\xF4\x90\x80\x80\"><r/>", false},
      {"cut at the end of the input", "<r/><!-- \xE2\x82", false},
  };
  const bool xmllint = ToolAvailable("xmllint");
  test_support::TempFolder folder("xml_skipped");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // With one byte per read, a sequence such as E2 82 AC arrives split, and skipping must still
    // judge it as one character.
    for (size_t piece : {SIZE_MAX, size_t{1}}) EXPECT_EQ(Load(c.document, piece).ok, c.taken);
    if (xmllint) {
      EXPECT_EQ(XmllintTakes(folder, c.document), c.taken);
    }
  }
}

TEST(XmlTextReader, NestingIsBounded) {
  // Gives depth start tags and as many end tags, so the document is well formed and only its depth
  // can make it fail.
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<e>";
    for (int i = 0; i < depth; ++i) s += "</e>";
    return s;
  };
  EXPECT_TRUE(Load(nested(kXmlMaxDepth)).ok);
  EXPECT_FALSE(Load(nested(kXmlMaxDepth + 1)).ok);
  // Far deeper than the bound: fails without running out of stack.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<e>";
  EXPECT_FALSE(Load(deep).ok);
}

TEST(XmlTextReader, ReadsFourBytesFirstThenLargePieces) {
  ByteInput input("<root>" + std::string(70000, 'x') + "</root>");
  std::unique_ptr<XmlElement> root;
  int64_t line = 0, column = 0;
  ASSERT_TRUE(LoadXmlDocument(root, input, line, column));
  // The input has 70013 bytes, and 4 + 32768 do not cover it, so at least one more read must
  // follow.
  ASSERT_GE(input.reads.size(), 3u);
  // The first read takes no more than the four bytes needed to recognise the binary form, which
  // then gets the input from there on.
  EXPECT_EQ(input.reads[0], 4u);
  EXPECT_EQ(input.reads[1], 32768u);
  EXPECT_EQ(root->texts[0].size(), 70000u);
}

TEST(XmlTextReader, LongRunsAcrossRefillsKeepMultiByteCharacters) {
  std::string text;
  std::u16string expected;
  for (int i = 0; i < 40000; ++i) {
    // Characters of three and four bytes alternate with plain text, ten bytes for every three
    // steps, so refill points fall inside characters again and again. The only spaces are single
    // and between letters, so folding changes nothing and expected can be built alongside.
    text += i % 3 == 0 ? "\xE2\x82\xAC" : (i % 3 == 1 ? "\xF0\x9F\x98\x80" : "a b");
    expected += i % 3 == 0 ? u"\u20ac" : (i % 3 == 1 ? u"\U0001F600" : u"a b");
  }
  for (size_t piece : {SIZE_MAX, size_t{7}}) {
    Loaded l = Load("<r a='" + text + "'>" + text + "<![CDATA[" + text + "]]></r>", piece);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.root->attributes["a"], expected);
    // Character data and the CDATA section after it join into one run, hence the text twice.
    EXPECT_EQ(l.root->texts[0], expected + expected);
  }
}

TEST(XmlTextReader, ReadErrorFailsTheLoad) {
  ByteInput input("<r>" + std::string(100000, 'x') + "</r>");
  // The error comes well after the start tag, in the middle of the root's text.
  input.fail_at = 40000;
  std::unique_ptr<XmlElement> root;
  int64_t line = 0, column = 0;
  EXPECT_FALSE(LoadXmlDocument(root, input, line, column));
  EXPECT_EQ(input.PeekError().Code(), file_error::kRead);
  EXPECT_NE(root, nullptr);  // what was built stays
}

TEST(XmlTextReader, ReplacesTheTreeHeldBefore) {
  std::unique_ptr<XmlElement> root = std::make_unique<XmlElement>("old");
  ByteInput input("<new/>");
  int64_t line = 0, column = 0;
  ASSERT_TRUE(LoadXmlDocument(root, input, line, column));
  EXPECT_EQ(root->name, "new");
  ByteInput empty("");
  // The old tree is dropped at once, not only when the load succeeds: input without a root leaves
  // null rather than the former tree.
  EXPECT_FALSE(LoadXmlDocument(root, empty, line, column));
  EXPECT_EQ(root, nullptr);
}

TEST(XmlTextReader, BinaryMagicHandsOverAfterFourBytes) {
  // Even an input whose first reads come short gives the binary reader the
  // rest of the document untouched.
  const std::string doc("BXML\x01\x01\x00\x01\x61\x00\x01\x00", 12);
  for (size_t piece : {SIZE_MAX, size_t{1}, size_t{3}}) {
    ByteInput input(doc, piece);
    // With piece 1 the first three reads bring one byte each and the fourth is unlimited. A reader
    // that then asked for more than the one missing byte of the magic would swallow bytes that
    // belong to the binary reader.
    input.short_reads = 3;
    std::unique_ptr<XmlElement> root;
    int64_t line = 0, column = 0;
    ASSERT_TRUE(LoadXmlDocument(root, input, line, column));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->name, "a");
    // The binary reader must end exactly at the last byte, which holds only if it started right
    // after the magic.
    EXPECT_EQ(input.position(), doc.size());
  }
}

TEST(XmlTextReader, TruncationAtEveryOffsetFailsCleanly) {
  // Holds a mark, a declaration, a comment, both kinds of quotes, references, a multi-byte
  // character, CDATA with CR LF and an empty element, so the cuts fall inside each of them. The
  // root's end tag comes last, so no prefix is a complete document.
  const std::string doc =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- c --><r a=\"1 &amp; 2\" b='x'>t &#x1F600; <c>\xC3\xA9</c>"
      "<![CDATA[d\r\ne]]><e/>tail</r>";
  const size_t end = doc.size();
  for (size_t n = 0; n < end; ++n) {
    for (size_t piece : {SIZE_MAX, size_t{1}}) {
      Loaded l = Load(doc.substr(0, n), piece);
      EXPECT_FALSE(l.ok) << n;
    }
  }
  EXPECT_TRUE(Load(doc).ok);
}

// --- text writer -----------------------------------------------------------

std::unique_ptr<XmlElement> SampleTree() {
  // One attribute, one child with text and one empty child are the smallest tree that shows every
  // layout difference between indented and compact output.
  auto r = std::make_unique<XmlElement>("r");
  r->attributes["n"] = u"1";
  Add(*r, "c", u"v");
  Add(*r, "d");
  return r;
}

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";

TEST(XmlTextWriter, IndentedWithByteOrderMark) {
  auto r = SampleTree();
  EXPECT_EQ(kDecl.size(), 41u);
  // Indented output puts each child on its own line behind tabs, keeps a child with only text on
  // one line and writes empty children with a space before the slash. Lines end in CR LF.
  EXPECT_EQ(Save(r.get(), kXmlIndent | kXmlByteOrderMark),
            "\xEF\xBB\xBF" + kDecl + "<r n=\"1\">\r\n\t<c>v</c>\r\n\t<d />\r\n</r>\r\n");
}

TEST(XmlTextWriter, Compact) {
  auto r = SampleTree();
  EXPECT_EQ(Save(r.get(), 0), kDecl + "<r n=\"1\"><c>v</c><d/></r>\r\n");
  EXPECT_EQ(Save(r.get(), kXmlNoDeclaration), "<r n=\"1\"><c>v</c><d/></r>\r\n");
}

TEST(XmlTextWriter, RootWithoutChildren) {
  XmlElement r("r");
  // When indented, a root without children still gets a start and an end tag on separate lines;
  // compact output uses the empty-element form.
  EXPECT_EQ(Save(&r, kXmlIndent | kXmlNoDeclaration), "<r>\r\n</r>\r\n");
  EXPECT_EQ(Save(&r, kXmlNoDeclaration), "<r/>\r\n");
}

TEST(XmlTextWriter, GrandchildIndent) {
  XmlElement r("r");
  XmlElement* c = Add(r, "c");
  Add(*c, "g");
  EXPECT_EQ(Save(&r, kXmlIndent | kXmlNoDeclaration),
            "<r>\r\n\t<c>\r\n\t\t<g />\r\n\t</c>\r\n</r>\r\n");
}

TEST(XmlTextWriter, EscapesTextAndValues) {
  struct Case {
    std::u16string text;
    const char* in_text;
    const char* in_value;
  };
  // Of two spaces only the second becomes a reference, so that folding keeps both; spaces at the
  // ends are references too. A line feed in text takes a CDATA section with CR LF, whose CR the
  // reader drops. That way is closed when the text itself holds a CR or ]]>, and references are
  // used instead, as they always are in values.
  const Case cases[] = {
      {u" a  b ", "&#32;a &#32;b&#32;", "&#32;a &#32;b&#32;"},
      {u"a\nb", "<![CDATA[a\r\nb]]>", "a&#10;b"},
      {u"a\r\nb", "a&#13;&#10;b", "a&#13;&#10;b"},
      {u"<&>\"'", "&lt;&amp;>\"'", "&lt;&amp;>&quot;'"},
      {u"x]]>y", "x]]&gt;y", "x]]>y"},
      {u"\u00e9\U0001F600", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
      {u"\t\r\U0010FFFF", "&#9;&#13;\xF4\x8F\xBF\xBF", "&#9;&#13;\xF4\x8F\xBF\xBF"},
      {u"a\n]]>", "a&#10;]]&gt;", "a&#10;]]>"},
  };
  for (const Case& c : cases) {
    XmlElement r("r");
    // The same string goes out as a value and as text, since each place has its own rules: a quote
    // is escaped only in a value, and ]]> only in text.
    r.attributes["v"] = c.text;
    Add(r, "t", c.text);
    EXPECT_EQ(Save(&r, kXmlNoDeclaration),
              std::string("<r v=\"") + c.in_value + "\"><t>" + c.in_text + "</t></r>\r\n");
  }
}

TEST(XmlTextWriter, SpacesAtChildBoundariesReadBack) {
  struct Case {
    std::vector<std::u16string> runs;
    const char* compact;
  };
  // A single space beside a child is written as CR LF, which the reader folds into one space.
  // Straight after a start tag such a break would be lost, so there the space is written as &#32;.
  // Two spaces need one of each.
  const Case cases[] = {
      {{u" ", u""}, "<r>&#32;<c/></r>"},  // a line break here would be lost after the start tag
      {{u"x ", u" y"}, "<r>x\r\n<c/>\r\ny</r>"},
      {{u"", u" ", u""}, "<r><c/>\r\n<c/></r>"},
      {{u"  ", u"  "}, "<r>&#32;\r\n<c/>\r\n&#32;</r>"},
  };
  for (const Case& c : cases) {
    XmlElement r("r");
    for (size_t i = 1; i < c.runs.size(); ++i) Add(r, "c");
    // The loop above added one child fewer than there are runs, so replacing all runs at once
    // keeps one run more than there are children.
    r.texts = c.runs;
    const std::string text = Save(&r, kXmlNoDeclaration);
    EXPECT_EQ(text, std::string(c.compact) + "\r\n");
    Loaded l = Load(text);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.root->texts, c.runs);
  }
}

// What the reader would refuse is not written: a tree holding a character
// XML forbids in a text or a value anywhere fails whole, nothing written.
TEST(XmlTextWriter, RefusesCharactersXmlForbids) {
  // Single units are built by count where a literal would not do: a NUL would end it, and a
  // surrogate on its own is not a character.
  const std::u16string odd[] = {std::u16string(1, u'\0'), u"\x01", u"\x1F", std::u16string(1, u'\xD800'),
                                std::u16string(1, u'\xDFFF'), u"\xFFFE", u"\xFFFF"};
  // The places cover the root and the deepest element, texts and values. The line break added
  // after a child makes that run one the writer would otherwise put in a CDATA section, so the
  // check must cover that path as well.
  const struct {
    const char* where;
    std::function<void(XmlElement&, const std::u16string&)> put;
  } places[] = {
      {"root text", [](XmlElement& r, const std::u16string& t) { r.texts[0] = u"a" + t; }},
      {"text after a child", [](XmlElement& r, const std::u16string& t) { r.texts[1] = t + u"\n"; }},
      {"root value", [](XmlElement& r, const std::u16string& t) { r.attributes["v"] = t; }},
      {"grandchild text", [](XmlElement& r, const std::u16string& t) { r.children[0]->children[0]->texts[0] = t; }},
      {"grandchild value", [](XmlElement& r, const std::u16string& t) { r.children[0]->children[0]->attributes["w"] = t; }},
  };
  for (const auto& place : places) {
    for (const std::u16string& c : odd) {
      SCOPED_TRACE(std::string(place.where) + " " + std::to_string(static_cast<unsigned>(c[0])));
      XmlElement r("r");
      // Builds r with c and g inside it. r then has two runs and both levels exist, so every put
      // function finds its target.
      Add(*Add(r, "c"), "g");
      place.put(r, c);
      for (uint32_t flags : {0u, kXmlIndent | kXmlByteOrderMark}) {
        ByteOutput output;
        EXPECT_FALSE(SaveXmlDocument(&r, output, flags));
        // Zero writes, even for a bad character in the deepest element, means the whole tree is
        // checked before the declaration or the mark goes out.
        EXPECT_EQ(output.writes, 0);
        // A refusal is told only by the return value; the output is not marked as failed and can
        // be used again.
        EXPECT_FALSE(output.HasError());
      }
    }
  }
}

// The reader takes XML names over ASCII only; the writer refuses a tree
// holding any other element or attribute name, wherever it stands, and writes
// nothing. The binary form carries every name as it is.
TEST(XmlTextWriter, RefusesNamesTheReaderRefuses) {
  // Names fail by a bad first byte, a bad later byte or being empty. The accented letter is valid
  // UTF-8 but not ASCII. Only the exact name !-- marks a comment, so !--x and a lone ! are plain
  // bad names.
  const std::string bad[] = {"", "1a", "-a", ".a", "a b", "a>", "a/", "a=b", "a\"", "\xC3\xA9", "a\xC3\xA9",
                             std::string("a\0b", 3), "!--x", "!", "a\t"};
  const struct {
    const char* where;
    std::function<void(XmlElement&, const std::string&)> put;
  } places[] = {
      {"root", [](XmlElement& r, const std::string& n) { r.name = n; }},
      {"grandchild", [](XmlElement& r, const std::string& n) { r.children[0]->children[0]->name = n; }},
      {"root attribute", [](XmlElement& r, const std::string& n) { r.attributes[n] = u"v"; }},
      {"grandchild attribute", [](XmlElement& r, const std::string& n) { r.children[0]->children[0]->attributes[n] = u""; }},
  };
  for (const auto& place : places) {
    for (const std::string& name : bad) {
      SCOPED_TRACE(std::string(place.where) + " \"" + name + "\"");
      XmlElement r("r");
      Add(*Add(r, "c", u"x"), "g");
      place.put(r, name);
      for (uint32_t flags : {0u, kXmlIndent | kXmlByteOrderMark}) {
        ByteOutput output;
        EXPECT_FALSE(SaveXmlDocument(&r, output, flags));
        EXPECT_EQ(output.writes, 0);
      }
      ByteOutput binary;
      // The binary form stores names as length and bytes, so even an empty name or one with a NUL
      // must come back the same.
      ASSERT_TRUE(SaveXmlDocument(&r, binary, kXmlBinary));
      Loaded l = Load(binary.data);
      ASSERT_TRUE(l.ok);
      EXPECT_TRUE(SameTree(r, *l.root));
    }
  }
  // Every byte the rule allows, at the start and after it.
  const std::string good[] = {"a", "Z", "_", ":", "a-", "a.", "a0", "A_b:c.d-9", "xml:space", "_9.-:"};
  for (const std::string& name : good) {
    SCOPED_TRACE(name);
    XmlElement r(name);
    // For xml:space the value v is not preserve, so this attribute does not change how whitespace
    // is treated.
    r.attributes[name] = u"v";
    Add(r, name.c_str(), u"t");
    for (uint32_t flags : {0u, kXmlIndent}) {
      Loaded l = Load(Save(&r, flags));
      ASSERT_TRUE(l.ok);
      // The strict comparison holds even for indented output, because the root has just one child:
      // the break after the start tag is dropped, and the one before the root's end tag has
      // nothing to move on to.
      EXPECT_TRUE(SameTree(r, *l.root));
    }
  }
  // A comment node's attributes are not written, so their names do not count.
  XmlElement r("r");
  Add(r, "!--", u"c")->attributes["not a name"] = u"v";
  EXPECT_TRUE(Load(Save(&r, 0)).ok);
}

TEST(XmlTextWriter, CommentNodes) {
  XmlElement r("r");
  // Two dashes in a row may not stand inside a comment, so a zero width space, U+200B, goes
  // between them: three dashes get two of them. The space before the closing mark keeps the last
  // dash away from it.
  Add(r, "!--", u"---");
  // A comment is not compared after reading, so what cannot be written is replaced instead of
  // refused: the lone surrogate becomes U+FFFD. The line feed goes out as CR LF.
  Add(r, "!--", std::u16string(u"a\nb\xDC00", 4));
  // Controls the reader would stop at become U+FFFD too; tab and CR stay.
  Add(r, "!--", std::u16string(u"\x01\0\t\r\x1F", 5));
  const std::string text = Save(&r, kXmlNoDeclaration);
  EXPECT_EQ(text,
            "<r><!-- -\xE2\x80\x8B-\xE2\x80\x8B- --><!-- a\r\nb\xEF\xBF\xBD -->"
            "<!-- \xEF\xBF\xBD\xEF\xBF\xBD\t\r\xEF\xBF\xBD --></r>\r\n");
  EXPECT_TRUE(Load(text).ok);
}

// A comment as the whole document leaves the reader no root element, so the
// text form refuses it whole, whatever it holds; the binary form has no
// comments and carries it as an element.
TEST(XmlTextWriter, RefusesACommentAsTheRoot) {
  const struct {
    const char* what;
    // Each build function changes a root already named !--. Children and attributes make no
    // difference, since the name of the root alone decides the refusal.
    std::function<void(XmlElement&)> build;
  } cases[] = {
      {"empty", [](XmlElement&) {}},
      {"with text", [](XmlElement& r) { r.texts[0] = u"c"; }},
      {"with an attribute", [](XmlElement& r) { r.attributes["a"] = u"v"; }},
      {"with a child and text after it", [](XmlElement& r) { Add(r, "e", u"x"); r.texts[1] = u"y"; }},
      {"with a comment inside", [](XmlElement& r) { Add(r, "!--", u"inner"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    XmlElement r("!--");
    c.build(r);
    for (uint32_t flags : {0u, kXmlIndent, kXmlNoDeclaration, kXmlIndent | kXmlByteOrderMark}) {
      ByteOutput output;
      EXPECT_FALSE(SaveXmlDocument(&r, output, flags)) << flags;
      EXPECT_EQ(output.writes, 0) << flags;
      EXPECT_FALSE(output.HasError());
    }
    // The same tree goes out in binary, where !-- is a name like any other.
    ByteOutput binary;
    ASSERT_TRUE(SaveXmlDocument(&r, binary, kXmlBinary));
    Loaded l = Load(binary.data);
    ASSERT_TRUE(l.ok);
    EXPECT_TRUE(SameTree(r, *l.root));
  }
}

TEST(XmlTextWriter, NullRootWritesNothing) {
  ByteOutput output;
  // A null root counts as success and leaves the output alone; it is not even flushed.
  EXPECT_TRUE(SaveXmlDocument(nullptr, output, kXmlIndent));
  EXPECT_EQ(output.writes, 0);
  EXPECT_EQ(output.flushes, 0);
  // Nothing to write still answers for the output's error.
  for (uint32_t flags : {0u, kXmlIndent, kXmlBinary}) {
    ByteOutput failed;
    // The error is there before the call, so a result of true would hide it from a caller that
    // checks only the return value.
    failed.Fail();
    EXPECT_FALSE(SaveXmlDocument(nullptr, failed, flags)) << flags;
    EXPECT_EQ(failed.writes, 0);
  }
}

TEST(XmlTextWriter, FlushesAndKeepsTheFirstWriteError) {
  auto r = SampleTree();
  ByteOutput output;
  EXPECT_TRUE(SaveXmlDocument(r.get(), output, 0));
  EXPECT_EQ(output.flushes, 1);

  ByteOutput full;
  // The declaration takes 41 bytes, so the output fills up inside the root element and the error
  // comes in the middle of the document.
  full.capacity = 50;
  EXPECT_FALSE(SaveXmlDocument(r.get(), full, 0));
  EXPECT_EQ(full.PeekError().Code(), file_error::kDiskFull);
  EXPECT_EQ(full.data.size(), 50u);
  const int writes = full.writes;
  // A second save on the same output must report the old error instead of starting afresh.
  EXPECT_FALSE(SaveXmlDocument(r.get(), full, 0));
  EXPECT_EQ(full.writes, writes);  // nothing reaches a failed output
}

// --- round trips -------------------------------------------------------------

// Random trees over the characters the writer treats specially.
class TreeMaker {
 public:
  // for_tools: names any XML tool reads alike; odd: texts may hold
  // characters XML forbids.
  // shaped: comment nodes among the children, and elements that preserve
  // their whitespace.
  TreeMaker(uint32_t seed, bool for_tools, bool odd = false, bool shaped = false)
      : random_(seed), for_tools_(for_tools), odd_(odd), shaped_(shaped) {}

  // Depth ends the recursion: elements at depth 4 get no children, so a tree has at most five
  // levels. Each element's runs are filled in the same pass, directly after the child they follow.
  std::unique_ptr<XmlElement> Make(int depth = 0) {
    auto e = std::make_unique<XmlElement>(Name());
    const int attributes = Pick(4);
    // The same name may be drawn twice and then replaces the earlier value, so an element can end
    // up with fewer attributes than were picked.
    for (int i = 0; i < attributes; ++i) e->attributes[Name()] = Text();
    // Pick is called only when shaped_ is set. For the other trees no number is drawn here, so
    // what a seed gives them does not depend on this option.
    if (shaped_ && Pick(4) == 0) e->attributes["xml:space"] = u"preserve";
    const int children = depth < 4 ? Pick(shaped_ ? 5 : 4) : 0;
    e->texts[0] = Text();
    for (int i = 0; i < children; ++i) {
      if (shaped_ && Pick(3) == 0) {
        // A comment node gets text but no children or attributes of its own.
        e->AddChild(e->texts.size(), std::make_unique<XmlElement>("!--"))->texts[0] = Text();
      } else {
        e->AddChild(e->texts.size(), Make(depth + 1));
      }
      // AddChild has just appended an empty run, so back() is the run right after the new child.
      e->texts.back() = Text();
    }
    return e;
  }

 private:
  // Gives 0 to n - 1. n must be above 0, as it is the divisor.
  int Pick(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }

  std::string Name() {
    // Prefixed names only where no namespace-aware tool reads the result.
    static const char* kNames[] = {"a", "b", "x.y", "_z-1", "Long_Name.2", "n:s"};
    // The prefixed name is last in the table, so picking from 5 leaves it out and picking from 6
    // lets it in.
    return kNames[Pick(for_tools_ ? 5 : 6)];
  }

  std::u16string Text() {
    // Besides letters these are the pieces that need care in writing: whitespace of each kind,
    // markup characters, ]]> whole and in part, text that looks like a reference, and a double
    // dash.
    static const std::u16string kPieces[] = {
        u" ", u"  ", u"\t", u"\n", u"\r", u"a", u"bc", u"<", u">", u"&", u"\"", u"'", u"]]>", u"]",
        u"\u00e9", u"\U0001F600", u"\u20ac", u"&amp;", u"--"};
    static const std::u16string kOdd[] = {std::u16string(1, u'\0'), u"\x01", std::u16string(1, u'\xD800'),
                                          std::u16string(1, u'\xDFFF'), u"\xFFFE"};
    std::u16string out;
    // One run in three is made empty outright and the others get 0 to 5 pieces, since spaces next
    // to empty runs and children are where reading back is most delicate.
    const int pieces = Pick(3) == 0 ? 0 : Pick(6);
    for (int i = 0; i < pieces; ++i) {
      if (odd_ && Pick(10) == 0) {
        out += kOdd[Pick(5)];
      } else {
        out += kPieces[Pick(static_cast<int>(std::size(kPieces)))];
      }
    }
    return out;
  }

  // Carries on from call to call, so a second Make on the same maker gives a different tree; the
  // tests use a new maker for each seed.
  std::mt19937 random_;
  bool for_tools_;
  bool odd_;
  bool shaped_;
};

// Only the exact value preserve counts; any other value is treated as if the attribute were
// missing.
bool Preserves(const XmlElement& e) {
  auto it = e.attributes.find("xml:space");
  return it != e.attributes.end() && it->second == u"preserve";
}

// Whether got is text with only spaces added at its start or end.
bool SpacesAdded(const std::u16string& text, const std::u16string& got) {
  if (got.size() < text.size()) return false;
  for (size_t lead = 0; lead <= got.size() - text.size(); ++lead) {
    // The text must stand at lead with nothing but spaces before and after it. For text "x" and
    // got " x  ", lead 0 does not match, lead 1 does, and the two characters left are spaces. An
    // empty text matches any number of spaces.
    if (got.compare(lead, text.size(), text) == 0 &&
        got.find_first_not_of(u' ') >= lead &&
        got.find_first_not_of(u' ', lead + text.size()) == std::u16string::npos) {
      return true;
    }
    // The start may move only over spaces; once another character would be skipped, no later place
    // can match. With an empty text lead may reach got.size(), where indexing a const string gives
    // a NUL and ends the loop.
    if (got[lead] != u' ') break;
  }
  return false;
}

// What indented output reads back as: the tree itself, except that the
// indentation may come back as spaces added at the start or end of runs
// outside elements that preserve their whitespace.
::testing::AssertionResult SameTreeButIndentation(const XmlElement& a, const XmlElement& b, bool preserve = false) {
  // Preserving passes down to every descendant, so indentation inside it would show as a
  // difference at any depth.
  preserve = preserve || Preserves(a);
  if (a.name != b.name || a.attributes != b.attributes || a.children.size() != b.children.size() ||
      a.texts.size() != b.texts.size()) {
    return ::testing::AssertionFailure() << "differs at " << a.name;
  }
  for (size_t i = 0; i < a.texts.size(); ++i) {
    // Inside preserving content the run must be equal to the last character. Elsewhere added
    // spaces are allowed, but a lost or changed character is still a failure.
    if (preserve ? a.texts[i] != b.texts[i] : !SpacesAdded(a.texts[i], b.texts[i])) {
      return ::testing::AssertionFailure() << "run " << i << " of " << a.name << (preserve ? " (preserved)" : "");
    }
  }
  for (size_t i = 0; i < a.children.size(); ++i) {
    auto child = SameTreeButIndentation(*a.children[i], *b.children[i], preserve);
    if (!child) return child;
  }
  return ::testing::AssertionSuccess();
}

// Writes the tree compact and indented and reads each back: compact gives
// the tree back without its comments, indented the same but indentation.
::testing::AssertionResult ReadsBackAsWritten(const XmlElement& tree) {
  // Comments disappear in reading, so the tree is compared with a copy that has none; a direct
  // comparison would fail on the number of children.
  const auto expected = test_support::XmlWithoutComments(tree);
  for (uint32_t flags : {0u, kXmlNoDeclaration | kXmlByteOrderMark, kXmlIndent, kXmlIndent | kXmlNoDeclaration}) {
    ByteOutput output;
    if (!SaveXmlDocument(&tree, output, flags)) return ::testing::AssertionFailure() << "not written, flags " << flags;
    Loaded l = Load(output.data);
    if (!l.ok) return ::testing::AssertionFailure() << "not read, flags " << flags << "\n" << output.data;
    // Compact output promises the exact tree, so only the indented flags get the looser
    // comparison.
    auto same = (flags & kXmlIndent) ? SameTreeButIndentation(*expected, *l.root) : SameTree(*expected, *l.root);
    if (!same) return same << ", flags " << flags << "\n" << output.data;
  }
  return ::testing::AssertionSuccess();
}

TEST(XmlRoundTrip, CompactTextGivesBackTheSameTree) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    // These trees hold no comment nodes, so the tree that was read can be compared with the
    // original directly.
    TreeMaker maker(seed, false);
    auto tree = maker.Make();
    for (uint32_t flags : {0u, kXmlByteOrderMark | kXmlNoDeclaration}) {
      const std::string text = Save(tree.get(), flags);
      Loaded l = Load(text);
      ASSERT_TRUE(l.ok) << "seed " << seed << " line " << l.line << " column " << l.column << "\n" << text;
      ASSERT_TRUE(SameTree(*tree, *l.root)) << "seed " << seed << "\n" << text;
    }
  }
}

// Trees with characters XML forbids here and there: the writer refuses
// exactly those, and the rest come back the same.
TEST(XmlRoundTrip, TextIsRefusedOnlyForCharactersXmlForbids) {
  auto holds_odd = [](const XmlElement& root) {
    // Walks the tree with its own list instead of recursion; the order of visits does not matter,
    // as one hit is enough.
    std::vector<const XmlElement*> pending{&root};
    auto odd = [](const std::u16string& text) {
      // The five units are those TreeMaker puts in as odd. The length is given because the first
      // of them is NUL and would end the string.
      return text.find_first_of(std::u16string(u"\0\x01\xD800\xDFFF\xFFFE", 5)) != std::u16string::npos;
    };
    while (!pending.empty()) {
      const XmlElement* e = pending.back();
      pending.pop_back();
      for (const auto& [name, value] : e->attributes) {
        if (odd(value)) return true;
      }
      for (const auto& text : e->texts) {
        if (odd(text)) return true;
      }
      for (const auto& child : e->children) pending.push_back(child.get());
    }
    return false;
  };
  int refused = 0;
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    TreeMaker maker(seed, false, true);
    auto tree = maker.Make();
    ByteOutput output;
    const bool saved = SaveXmlDocument(tree.get(), output, 0);
    ASSERT_EQ(saved, !holds_odd(*tree)) << "seed " << seed;
    if (!saved) {
      EXPECT_EQ(output.writes, 0);
      ++refused;
      continue;
    }
    Loaded l = Load(output.data);
    ASSERT_TRUE(l.ok) << "seed " << seed << "\n" << output.data;
    ASSERT_TRUE(SameTree(*tree, *l.root)) << "seed " << seed;
  }
  // The bounds keep the test meaningful: with nearly all of the 200 trees refused or nearly all
  // accepted, one half of the claim would go untested.
  EXPECT_GT(refused, 20);
  EXPECT_LT(refused, 180);
}

TEST(XmlRoundTrip, IndentedTextKeepsStructure) {
  for (uint32_t seed = 1; seed <= 100; ++seed) {
    TreeMaker maker(seed, false);
    auto tree = maker.Make();
    Loaded l = Load(Save(tree.get(), kXmlIndent));
    ASSERT_TRUE(l.ok) << seed;
    // Line breaks and tabs may come back as spaces added; the rest stays.
    ASSERT_TRUE(SameTreeButIndentation(*tree, *l.root)) << seed;
  }
}

// Spaces next to comments, and elements that preserve their whitespace:
// the writer's line breaks stand for a space only where the reader folds
// them into one in the same place, and add nothing a preserving element or
// the token after it would keep.
TEST(XmlRoundTrip, CommentsAndPreservedSpaceReadBack) {
  const struct {
    const char* what;
    std::function<void(XmlElement&)> build;
  } cases[] = {
      {"space then only a comment", [](XmlElement& r) { r.texts[0] = u"x "; Add(r, "!--"); }},
      {"space then a comment then text", [](XmlElement& r) { r.texts[0] = u"x "; Add(r, "!--"); r.texts[1] = u"y"; }},
      {"spaces on both sides of a comment", [](XmlElement& r) { r.texts[0] = u"x "; Add(r, "!--"); r.texts[1] = u" y"; }},
      {"a space between two comments",
       [](XmlElement& r) { Add(r, "!--"); r.texts[1] = u" "; Add(r, "!--"); }},
      {"a space after a child holding only a comment",
       [](XmlElement& r) { Add(*Add(r, "c"), "!--"); r.texts[1] = u" "; Add(r, "d"); }},
      {"a leading space after a child holding only a comment",
       [](XmlElement& r) { Add(*Add(r, "c"), "!--"); r.texts[1] = u" y"; }},
      {"a space before a comment then a child",
       [](XmlElement& r) { r.texts[0] = u"x "; Add(r, "!--"); Add(r, "c"); }},
      // The runs beside a comment join into one: no space may come between.
      {"text on both sides of a comment", [](XmlElement& r) { r.texts[0] = u"x"; Add(r, "!--"); r.texts[1] = u"y"; }},
      {"a dash and a tab beside a comment",
       [](XmlElement& r) { r.texts[0] = u"-"; Add(r, "!--"); r.texts[1] = u"\t"; }},
      {"a space on each side of a comment",
       [](XmlElement& r) { r.texts[0] = u" "; Add(r, "!--"); r.texts[1] = u" "; }},
      {"text on both sides of two comments", [](XmlElement& r) {
         r.texts[0] = u"x";
         Add(r, "!--");
         Add(r, "!--");
         // Each comment is a child, so this is the run after the second one. Read back without the
         // comments, x, the empty run and y make one run, xy.
         r.texts[2] = u"y";
       }},
      {"text, a comment, text, a comment, a child", [](XmlElement& r) {
         Add(r, "c");
         r.texts[1] = u"x";
         Add(r, "!--");
         // Runs 1 and 2 both lie between c and d once the comments are gone and must come back as
         // xy, with no space from the line breaks around them.
         r.texts[2] = u"y";
         Add(r, "!--", u"z");
         Add(r, "d");
       }},
      {"a comment inside a child between texts", [](XmlElement& r) {
         XmlElement* c = Add(r, "c", u"x");
         Add(*c, "!--");
         // The same joining one level down, where the indentation is deeper and the run belongs to
         // the child.
         c->texts[1] = u"y";
         Add(*c, "d");
       }},
      {"only comments", [](XmlElement& r) { Add(r, "!--", u"a"); Add(r, "!--", u"b"); }},
      {"a comment holding a comment and an element",
       [](XmlElement& r) { Add(*Add(*Add(r, "!--", u"a"), "!--", u"b"), "e"); r.texts[1] = u"y"; }},
      {"preserving root", [](XmlElement& r) {
         // Nothing may be added anywhere in this document's content: a line break before or after
         // c would become part of the text.
         r.attributes["xml:space"] = u"preserve";
         r.texts[0] = u"x ";
         Add(r, "c", u" v ");
         r.texts[1] = u" y";
       }},
      {"preserving root without children", [](XmlElement& r) { r.attributes["xml:space"] = u"preserve"; }},
      {"preserving child among others", [](XmlElement& r) {
         r.texts[0] = u"a ";
         XmlElement* p = Add(r, "p");
         p->attributes["xml:space"] = u"preserve";
         p->texts[0] = u"x ";
         Add(*p, "g", u"w");
         // The line feed and both spaces lie in preserving content, so they must come back
         // exactly, though the root around it allows indentation.
         p->texts[1] = u" y\n z";
         r.texts[1] = u" b ";
         Add(r, "c");
         r.texts[2] = u"d";
       }},
      {"a space right after a preserving child", [](XmlElement& r) {
         // A space after the end tag of a preserving child belongs to the root again, where
         // whitespace is folded.
         Add(r, "p")->attributes["xml:space"] = u"preserve";
         r.texts[1] = u" y";
       }},
      {"a lone space after a preserving child", [](XmlElement& r) {
         Add(r, "p", u"v")->attributes["xml:space"] = u"preserve";
         r.texts[1] = u" ";
         Add(r, "c");
       }},
      {"a comment after a preserving child", [](XmlElement& r) {
         // Add returns q, so going through its parent sets the attribute on p, which thereby
         // preserves its space and holds a child.
         Add(*Add(r, "p"), "q")->parent->attributes["xml:space"] = u"preserve";
         Add(r, "!--");
         // p and the comment are the first two children, so run 2 is the one after the comment.
         r.texts[2] = u" y";
         Add(r, "c");
       }},
      {"a preserving grandchild last", [](XmlElement& r) {
         // The preserving element is the last thing in c, so the break before c's end tag follows
         // it directly, and y comes right after that.
         Add(*Add(r, "c"), "p", u"v")->attributes["xml:space"] = u"preserve";
         r.texts[1] = u"y";
       }},
  };
  const bool xmllint = ToolAvailable("xmllint");
  test_support::TempFolder folder("xml_edges");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    XmlElement r("r");
    c.build(r);
    EXPECT_TRUE(ReadsBackAsWritten(r));
    if (!xmllint) continue;
    // Only the writer's two layouts are compared with xmllint here; it judges well-formedness and
    // not whether the text is the same.
    for (uint32_t flags : {0u, kXmlIndent}) EXPECT_TRUE(XmllintTakes(folder, Save(&r, flags))) << flags;
  }
}

TEST(XmlRoundTrip, RandomTreesWithCommentsAndPreservedSpace) {
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    // The last argument adds comment nodes and preserving elements, mixing at random what the
    // hand-made cases above try one at a time.
    TreeMaker maker(seed, false, false, true);
    auto tree = maker.Make();
    ASSERT_TRUE(ReadsBackAsWritten(*tree)) << "seed " << seed;
  }
}

// Both readers stop at the same depth; both writers refuse what is deeper,
// writing nothing.
TEST(XmlRoundTrip, NestingBeyondTheReadersBoundIsRefused) {
  XmlElement root("e");
  XmlElement* e = &root;
  // Starts at 1 because the root is the first level; afterwards e is the deepest element still
  // allowed.
  for (int i = 1; i < kXmlMaxDepth; ++i) e = Add(*e, "e");
  for (uint32_t flags : {0u, kXmlIndent, kXmlBinary}) {
    SCOPED_TRACE(flags);
    EXPECT_TRUE(Load(Save(&root, flags)).ok);
  }
  // A comment is no element of the text form; the binary form has no
  // comments and carries it as one.
  Add(*e, "!--", u"c");
  for (uint32_t flags : {0u, kXmlIndent}) {
    SCOPED_TRACE(flags);
    EXPECT_TRUE(Load(Save(&root, flags)).ok);
  }
  ByteOutput binary;
  EXPECT_FALSE(SaveXmlDocument(&root, binary, kXmlBinary));
  EXPECT_EQ(binary.writes, 0);
  // This element stands beside the comment at the same level, and being a real element it breaks
  // the bound in the text form too.
  Add(*e, "e");
  for (uint32_t flags : {0u, kXmlIndent, kXmlBinary}) {
    SCOPED_TRACE(flags);
    ByteOutput output;
    EXPECT_FALSE(SaveXmlDocument(&root, output, flags));
    EXPECT_EQ(output.writes, 0);
  }
}

class TempDir : public test_support::TempFolder {
 public:
  TempDir() : test_support::TempFolder("xml_test") {}
  const std::string& path() const { return Path(); }
};

TEST(XmlRoundTrip, WrittenDocumentsAreWellFormedForXmllint) {
  if (!ToolAvailable("xmllint")) GTEST_SKIP() << "xmllint is not installed";
  TempDir dir;
  // With an empty path the files would be written to the root of the file system, so the test
  // stops here.
  ASSERT_FALSE(dir.path().empty());
  int files = 0;
  std::string list;
  for (uint32_t seed = 1; seed <= 80; ++seed) {
    // for_tools keeps prefixed names out, and the seeds from 41 on add comments and preserving
    // elements.
    TreeMaker maker(seed, true, false, seed > 40);
    auto tree = maker.Make();
    // Added by hand so that each document has a comment with double and triple dashes, a line
    // break and a dash at its very end.
    Add(*tree, "!--", u"a -- comment --- with\nlines-");
    for (uint32_t flags : {0u, kXmlIndent | kXmlByteOrderMark, kXmlNoDeclaration}) {
      // The running number gives each of the 240 documents its own file, since all of them must
      // exist when xmllint runs once at the end.
      const std::string path = dir.path() + "/doc" + std::to_string(files++) + ".xml";
      // The temporary stream is closed at the end of the statement, so the file is complete before
      // its name is used.
      std::ofstream(path, std::ios::binary) << Save(tree.get(), flags);
      list += " '" + path + "'";
    }
  }
  // One run reads every file, and its messages stay visible, so a failure shows which document was
  // refused and why.
  EXPECT_EQ(std::system(("xmllint --noout" + list).c_str()), 0);
}

}  // namespace
}  // namespace Common
