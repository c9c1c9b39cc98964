// The XML element tree of the program's small documents (resource strings,
// log files, backup trailers) and its load and save entry points. The text
// reader and writer live in xml_lexer.* and xml_writer.cpp, the binary form in
// xml_binary.*.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class i_file;
class o_file;

namespace Common {

// Deepest element nesting either reader accepts; the readers recurse once per
// level and take their input from outside.
inline constexpr int kXmlMaxDepth = 256;

// XML's Char production: the characters a text document may hold, as they
// are or as a character reference. The rest (most C0 controls, surrogates,
// U+FFFE, U+FFFF) the text reader refuses and the text writer never writes.
constexpr bool IsXmlChar(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The names the text reader reads: XML's Name production over ASCII, a
// letter, "_" or ":" first, then also digits, "." and "-". The text writer
// refuses a tree holding another element or attribute name.
constexpr bool IsXmlNameStartChar(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
}
constexpr bool IsXmlNameChar(char32_t c) {
  return IsXmlNameStartChar(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}
constexpr bool IsXmlName(std::string_view name) {
  if (name.empty() || !IsXmlNameStartChar(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!IsXmlNameChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

class XmlElement {
 public:
  explicit XmlElement(std::string element_name);
  ~XmlElement();
  XmlElement(const XmlElement&) = delete;
  XmlElement& operator=(const XmlElement&) = delete;

  // The attribute as a decimal number; default_value when it is missing.
  // The value is narrowed to the low byte of each unit, then converted like
  // the C library does (blanks and a sign allowed, saturating).
  int64_t GetInt64Attribute(const std::string& attribute, int64_t default_value) const;
  // As above with a 32-bit unsigned result: saturates at 0xFFFFFFFF and a
  // minus sign negates modulo 2^32.
  uint32_t GetUInt32Attribute(const std::string& attribute, uint32_t default_value) const;
  // Inserts or replaces the attribute with the decimal text of value.
  void SetUInt64Attribute(const std::string& attribute, uint64_t value);

  // Inserts child before text run where (0 .. texts.size(); texts.size()
  // appends) together with a new empty run, and takes ownership of it.
  XmlElement* AddChild(size_t where, std::unique_ptr<XmlElement> child);

  std::string name;                                  // "!--" marks a comment node
  std::map<std::string, std::u16string> attributes;  // byte-wise name order
  std::vector<std::unique_ptr<XmlElement>> children;
  std::vector<std::u16string> texts;                 // children.size() + 1 runs
  XmlElement* parent = nullptr;
};

// Reads a document in the text or the binary form ("BXML" first) from the
// input's current position. Any tree held in root is destroyed first; root
// keeps what was built even when the load fails. line and column (1-based)
// tell where the reader stopped. True when the whole document was read, no
// bytes follow a binary one (a text one may end in blanks, comments and
// processing instructions) and the input holds no error.
bool LoadXmlDocument(std::unique_ptr<XmlElement>& root, i_file& input, int64_t& line,
                     int64_t& column);

// Flags of SaveXmlDocument. Text reads back as the tree less its comments,
// the runs on either side of a comment joined into one. Indented text may
// also give back spaces added at the start or end of such a joined run, and
// only outside elements with xml:space="preserve", inside which no line
// breaks or tabs are written.
inline constexpr uint32_t kXmlIndent = 1;        // text: line breaks and tabs
inline constexpr uint32_t kXmlByteOrderMark = 2; // text: EF BB BF first
inline constexpr uint32_t kXmlNoDeclaration = 4; // text: no "<?xml ...?>" line
inline constexpr uint32_t kXmlBinary = 8;        // the binary form; other bits ignored

// Writes the tree (nothing for a null root) and flushes the output. Write
// failures stay in the output as its sticky error. The result is false when
// the output holds an error afterwards or the tree cannot be written in the
// form asked for, and then nothing is written: in either form, elements
// nested deeper than kXmlMaxDepth; in the binary form, an element with more
// than 255 attributes, a text or value holding a NUL or a lone surrogate, or
// long names repeated beyond what the reader takes; in the text form, an
// element or attribute name that is not an XML name (IsXmlName), or a text or
// attribute value holding a character that is not an XML Char (a comment's
// is written as U+FFFD instead), or a comment node as the root. Comments,
// which the text reader skips, are no elements of the text form: a comment
// node is written as its first run, and its attributes, children and other
// runs are part of the comment and not written.
bool SaveXmlDocument(const XmlElement* root, o_file& output, uint32_t flags);

}  // namespace Common
