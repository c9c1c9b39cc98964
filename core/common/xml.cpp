// The XML element and the load entry point shared by both forms.
#include "core/common/xml.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "core/common/xml_binary.h"
#include "core/common/xml_lexer.h"
#include "core/include/file/file.h"

namespace Common {

namespace {

// Attribute numbers keep the low byte of each unit; a NUL ends the text.
std::string NarrowLowBytes(const std::u16string& value) {
  std::string out;
  out.reserve(value.size());
  for (char16_t unit : value) out.push_back(static_cast<char>(unit & 0xFF));
  return out;
}

bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

XmlElement::XmlElement(std::string element_name) : name(std::move(element_name)), texts(1) {}

XmlElement::~XmlElement() {
  // Children first, depth first; then the rest in the member order.
  children.clear();
}

int64_t XmlElement::GetInt64Attribute(const std::string& attribute, int64_t default_value) const {
  auto it = attributes.find(attribute);
  if (it == attributes.end()) return default_value;
  const std::string text = NarrowLowBytes(it->second);
  return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

uint32_t XmlElement::GetUInt32Attribute(const std::string& attribute,
                                        uint32_t default_value) const {
  auto it = attributes.find(attribute);
  if (it == attributes.end()) return default_value;
  const std::string text = NarrowLowBytes(it->second);
  // The 32-bit unsigned long conversion: the magnitude saturates at
  // 0xFFFFFFFF, then a minus sign negates modulo 2^32.
  const char* p = text.c_str();
  while (IsCSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  if (*p < '0' || *p > '9') return 0;
  errno = 0;
  const unsigned long long magnitude = std::strtoull(p, nullptr, 10);
  if (errno == ERANGE || magnitude > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  const uint32_t value = static_cast<uint32_t>(magnitude);
  return negative ? 0u - value : value;
}

void XmlElement::SetUInt64Attribute(const std::string& attribute, uint64_t value) {
  const std::string text = std::to_string(static_cast<unsigned long long>(value));
  attributes[attribute] = std::u16string(text.begin(), text.end());
}

XmlElement* XmlElement::AddChild(size_t where, std::unique_ptr<XmlElement> child) {
  if (where > texts.size()) where = texts.size();
  XmlElement* added = child.get();
  added->parent = this;
  const size_t index = where == 0 ? 0 : std::min(where - 1, children.size());
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(index), std::move(child));
  texts.insert(texts.begin() + static_cast<std::ptrdiff_t>(where), std::u16string());
  return added;
}

bool LoadXmlDocument(std::unique_ptr<XmlElement>& root, i_file& input, int64_t& line,
                     int64_t& column) {
  root.reset();
  XmlLexer lexer(input);
  bool loaded = false;
  if (lexer.kind() == TokenStartTag) {
    root = std::make_unique<XmlElement>(lexer.name());
    lexer.NextToken();
    loaded = ParseXmlElement(*root, lexer, false) && lexer.kind() == TokenEnd && !input.HasError();
  } else if (lexer.kind() == TokenBinaryMagic) {
    binary_reader sink(root);
    // As in the text form, nothing may follow the document.
    char after = 0;
    uint64_t count = 0;
    loaded = ReadBinaryXml(sink, input) && (input.Read(&after, 1, count), count == 0) && !input.HasError();
  }
  line = lexer.line();
  column = lexer.column() + 1;
  return loaded;
}

}  // namespace Common
