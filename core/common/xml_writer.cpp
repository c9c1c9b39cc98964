// The XML text writer. Its output reads back through the text reader as the
// same tree: spaces the reader would fold are written as references, and
// text that spans lines goes into a CDATA section.
#include <cstdio>
#include <string>

#include "core/common/xml.h"
#include "core/common/xml_binary.h"
#include "core/include/file/file.h"
#include "platform/win/utf.h"

namespace Common {

namespace {

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";

bool HoldsOnlyXmlChars(const std::u16string& text) {
  for (size_t i = 0; i < text.size();) {
    if (!IsXmlChar(platform::DecodeUtf16(text.data(), text.size(), i))) return false;
  }
  return true;
}

// Whether the text form can carry the tree's texts and values: no reference
// may stand for a character XML forbids. A comment is written with U+FFFD
// in their place, as it is not read back anyway.
bool FitsText(const XmlElement& element) {
  if (element.name == "!--") return true;
  for (const auto& [name, value] : element.attributes) {
    if (!HoldsOnlyXmlChars(value)) return false;
  }
  for (const auto& text : element.texts) {
    if (!HoldsOnlyXmlChars(text)) return false;
  }
  for (const auto& child : element.children) {
    if (!FitsText(*child)) return false;
  }
  return true;
}

// A CR would not come back from a CDATA section.
bool FitsCData(const std::u16string& text) {
  if (text.find(u'\n') == std::u16string::npos) return false;
  if (text.find(u"]]>") != std::u16string::npos) return false;
  return text.find(u'\r') == std::u16string::npos;
}

bool EndsWith(const std::string& out, const char* tail) {
  const size_t n = std::char_traits<char>::length(tail);
  return out.size() >= n && out.compare(out.size() - n, n, tail) == 0;
}

void XmlEscape(std::string& out, const std::u16string& text, bool in_attribute) {
  if (!in_attribute && FitsCData(text)) {
    out += "<![CDATA[";
    for (size_t i = 0; i < text.size();) {
      const uint32_t cp = platform::DecodeUtf16(text.data(), text.size(), i);
      if (cp == '\n') {
        out += "\r\n";
      } else {
        platform::AppendUtf8(out, cp);
      }
    }
    out += "]]>";
    return;
  }
  // Set while nothing is written yet or the last character was a literal
  // space: the reader would fold a second one.
  bool after_space = true;
  for (size_t i = 0; i < text.size();) {
    const uint32_t cp = platform::DecodeUtf16(text.data(), text.size(), i);
    const bool last = i == text.size();
    if (cp == ' ') {
      if (!after_space && !last) {
        out.push_back(' ');
        after_space = true;
      } else {
        out += "&#32;";
        after_space = false;
      }
      continue;
    }
    after_space = false;
    if (cp > 0x20) {
      if (cp == '<') {
        out += "&lt;";
      } else if (cp == '&') {
        out += "&amp;";
      } else if (cp == '"' && in_attribute) {
        out += "&quot;";
      } else if (cp == '>' && !in_attribute && EndsWith(out, "]]")) {
        out += "&gt;";  // "]]>" may not stand in character data
      } else {
        platform::AppendUtf8(out, cp);
      }
    } else {
      // A tab, line feed or CR (FitsText let no other control through).
      char reference[16];
      std::snprintf(reference, sizeof reference, "&#%u;", static_cast<unsigned>(cp));
      out += reference;
    }
  }
}

class TextWriter {
 public:
  explicit TextWriter(o_file& output) : output_(output) {}

  void Put(const std::string& bytes) {
    if (bytes.empty() || output_.HasError()) return;
    output_.Write(bytes.data(), bytes.size());
  }

  // depth -1 writes compact output.
  void Element(const XmlElement& element, int depth) {
    std::string out;
    const std::u16string empty;
    auto run = [&](size_t i) -> const std::u16string& {
      return i < element.texts.size() ? element.texts[i] : empty;
    };
    if (element.name == "!--") {
      Comment(out, run(0));
      Put(out);
      return;
    }
    out += '<';
    out += element.name;
    for (const auto& [name, value] : element.attributes) {
      out += ' ';
      out += name;
      out += "=\"";
      XmlEscape(out, value, true);
      out += '"';
    }
    const size_t children = element.children.size();
    if (depth != 0 && children == 0) {
      if (!run(0).empty()) {
        out += '>';
        XmlEscape(out, run(0), false);
        out += "</" + element.name + ">";
      } else {
        out += depth >= 0 ? " />" : "/>";
      }
      Put(out);
      return;
    }
    out += '>';
    const std::string indent = depth >= 0 ? std::string(static_cast<size_t>(depth) + 1, '\t') : "";
    for (size_t i = 0; i <= children; ++i) {
      const bool last = i == children;
      std::u16string text = run(i);
      bool line_after = depth >= 0;
      bool skip = false;
      if (!last) {
        if (text.empty()) {
          skip = true;
        } else if (text.back() == u' ' && (i > 0 || text.size() > 1)) {
          // The line break stands for the space only where the reader
          // folds it: after text or after a child, not right after the
          // start tag, so a first run of one space stays a reference.
          text.pop_back();
          line_after = true;
        }
      }
      if (!skip && !text.empty()) {
        if (i > 0 && text.size() >= 2 && text.front() == u' ') {
          text.erase(0, 1);
          out += "\r\n" + indent;
        } else if (depth >= 0) {
          out += "\r\n" + indent;
        }
        XmlEscape(out, text, false);
      }
      if (line_after) {
        out += "\r\n";
        if (!last) out += indent;
      }
      if (!last) {
        Put(out);
        out.clear();
        Element(*element.children[i], depth >= 0 ? depth + 1 : -1);
      }
    }
    if (depth > 0) out.append(static_cast<size_t>(depth), '\t');
    out += "</" + element.name + ">";
    Put(out);
  }

 private:
  static void Comment(std::string& out, const std::u16string& text) {
    out += "<!-- ";
    for (size_t i = 0; i < text.size();) {
      const uint32_t cp = platform::DecodeUtf16(text.data(), text.size(), i);
      if (cp == '\n') {
        out += "\r\n";
      } else if (cp == '-' && !out.empty() && out.back() == '-') {
        out += "\xE2\x80\x8B-";  // U+200B keeps "--" out of the comment
      } else if (!IsXmlChar(cp)) {
        out += "\xEF\xBF\xBD";
      } else {
        platform::AppendUtf8(out, cp);
      }
    }
    out += " -->";
  }

  o_file& output_;
};

}  // namespace

bool SaveXmlDocument(const XmlElement* root, o_file& output, uint32_t flags) {
  if (!root) return true;
  bool written = true;
  if (flags & kXmlBinary) {
    written = WriteBinaryXml(root, output);
  } else if (!FitsText(*root)) {
    written = false;
  } else {
    TextWriter writer(output);
    if (flags & kXmlByteOrderMark) writer.Put("\xEF\xBB\xBF");
    if (!(flags & kXmlNoDeclaration)) writer.Put(kDeclaration);
    writer.Element(*root, (flags & kXmlIndent) ? 0 : -1);
    writer.Put("\r\n");
  }
  output.Flush();
  return written && !output.HasError();
}

}  // namespace Common
