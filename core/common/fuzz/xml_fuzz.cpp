// libFuzzer target for the XML readers. Built twice: as is for the text form
// and with XML_FUZZ_BINARY, where every input is read as a binary document.
// Whatever loads must also survive a trip through both writers unchanged, or
// be refused whole by a writer whose form cannot carry it.
// "TARGET --write-seeds DIR" writes a few documents into DIR.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/common/xml.h"
#include "core/common/xml_binary.h"
#include "core/include/file/file.h"
#include "platform/win/utf.h"
#include "testing/support/fuzz_seeds.h"
#include "testing/support/xml_tree.h"

namespace {

class BytesIn : public i_file {
 public:
  BytesIn(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError()) return;
    count = length < size_ - position_ ? length : size_ - position_;
    if (count) std::memcpy(buffer, data_ + position_, count);
    position_ += count;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

class BytesOut : public o_file {
 public:
  using o_file::Write;
  void Write(const void* buffer, uint64_t length, uint64_t& count) override {
    data.append(static_cast<const char*>(buffer), length);
    count = length;
  }
  std::string data;
};

bool Same(const Common::XmlElement& a, const Common::XmlElement& b) {
  if (a.name != b.name || a.attributes != b.attributes || a.texts != b.texts ||
      a.children.size() != b.children.size()) {
    return false;
  }
  for (size_t i = 0; i < a.children.size(); ++i) {
    if (b.children[i]->parent != &b || !Same(*a.children[i], *b.children[i])) return false;
  }
  return true;
}

// Whether every code point of text (a lone surrogate standing as itself)
// passes keep.
bool EveryCodePoint(const std::u16string& text, bool (*keep)(char32_t)) {
  for (size_t i = 0; i < text.size();) {
    if (!keep(platform::DecodeUtf16(text.data(), text.size(), i))) return false;
  }
  return true;
}

bool PlainText(const std::u16string& text) {
  return EveryCodePoint(text, [](char32_t c) { return c != 0 && (c < 0xD800 || c > 0xDFFF); });
}

bool XmlChars(const std::u16string& text) {
  return EveryCodePoint(text, [](char32_t c) { return Common::IsXmlChar(c); });
}

struct Traits {
  bool names_valid = true;      // the text form can carry them
  bool xml_chars = true;        // the text form can carry its texts and values
  bool plain = true;            // no NUL or lone surrogate (the binary form's UTF-8)
  bool small = true;            // at most 255 attributes per element
  uint64_t name_bytes = 0;      // the binary reader takes repeats of less
};

// in_comment: inside an element named "!--", which the text writer writes
// as a comment, any character replaced and no name written.
void Inspect(const Common::XmlElement& e, Traits& t, bool in_comment = false) {
  in_comment = in_comment || e.name == "!--";
  if (!in_comment && !Common::IsXmlName(e.name)) t.names_valid = false;
  t.name_bytes += e.name.size();
  if (e.attributes.size() > 255) t.small = false;
  for (const auto& [name, value] : e.attributes) {
    if (!in_comment && !Common::IsXmlName(name)) t.names_valid = false;
    t.name_bytes += name.size();
    if (!PlainText(value)) t.plain = false;
    if (!in_comment && !XmlChars(value)) t.xml_chars = false;
  }
  for (const auto& text : e.texts) {
    if (!PlainText(text)) t.plain = false;
    if (!in_comment && !XmlChars(text)) t.xml_chars = false;
  }
  for (const auto& child : e.children) Inspect(*child, t, in_comment);
}

std::unique_ptr<Common::XmlElement> Reload(const std::string& bytes, bool& ok) {
  BytesIn input(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::unique_ptr<Common::XmlElement> root;
  int64_t line = 0, column = 0;
  ok = Common::LoadXmlDocument(root, input, line, column);
  return root;
}

// Documents of every kind of node, references at the edges of the
// characters XML allows, and xml:space; the binary target gets each in the
// binary form, less the "BXML" it puts before every input.
void WriteSeeds(const char* folder) {
  const char* const documents[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root a=\"1\" b='two'><child>text &amp; more</child><empty/></root>",
      "<a><!-- a note --><![CDATA[x < y & z]]>tail<b/>\r\n</a>",
      "<r v=\"&#x10348;&lt;&#9;&#xD;\">&#xD7FF;&#xE000;&#xFFFD;&#x10FFFF;&quot;&apos;&gt;</r>",
      "<p xml:space=\"preserve\">  spaced  <q>  inner </q>  </p>",
      "<a>x<b>y<c d=\"e\" f=\"\">z</c></b>w<!----></a>",
      "<n t=\"\xE2\x82\xAC\">h\xC3\xA9llo \xF0\x90\x8D\x88</n>",
  };
  int n = 0;
  for (const char* document : documents) {
    std::string bytes = document;
#ifdef XML_FUZZ_BINARY
    bool loaded = false;
    const std::unique_ptr<Common::XmlElement> root = Reload(bytes, loaded);
    BytesOut out;
    if (!loaded || !root || !Common::SaveXmlDocument(root.get(), out, Common::kXmlBinary) ||
        out.data.compare(0, 4, "BXML") != 0) {
      std::fprintf(stderr, "cannot write the seed of %s\n", document);
      std::abort();
    }
    bytes = out.data.substr(4);
#endif
    fuzz_support::WriteSeed(folder, "document_" + std::to_string(++n), bytes);
  }
}

}  // namespace

FUZZ_WRITES_SEEDS(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
#ifdef XML_FUZZ_BINARY
  bytes.insert(0, "BXML");
#endif
  BytesIn input(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::unique_ptr<Common::XmlElement> root;
  int64_t line = 0, column = 0;
  if (!Common::LoadXmlDocument(root, input, line, column) || !root) return 0;

  Traits traits;
  Inspect(*root, traits);
  if (!traits.plain || !traits.small) {
    // Refused whole: it would read back as something else.
    BytesOut out;
    if (Common::SaveXmlDocument(root.get(), out, Common::kXmlBinary) || !out.data.empty()) std::abort();
  } else {
    BytesOut out;
    if (!Common::SaveXmlDocument(root.get(), out, Common::kXmlBinary)) {
      // Only long names repeated often may be refused, whole.
      if (traits.name_bytes <= (1u << 20) || !out.data.empty()) std::abort();
    } else {
      bool ok = false;
      auto again = Reload(out.data, ok);
      if (!ok || !again || !Same(*root, *again)) std::abort();
    }
  }
  if (!traits.xml_chars || !traits.names_valid || root->name == "!--") {
    // Refused whole: no reference may stand for a character XML forbids,
    // every name must be one the reader reads, and a comment as the root
    // would leave no element.
    BytesOut out;
    if (Common::SaveXmlDocument(root.get(), out, 0) || !out.data.empty()) std::abort();
  } else {
    BytesOut out;
    if (!Common::SaveXmlDocument(root.get(), out, 0)) std::abort();
    bool ok = false;
    auto again = Reload(out.data, ok);
    if (!ok || !again || !Same(*test_support::XmlWithoutComments(*root), *again)) std::abort();
  }
  return 0;
}
