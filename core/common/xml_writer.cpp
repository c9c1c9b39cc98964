// The XML text writer. Its compact output reads back through the text reader
// as the same tree (less its comments): spaces the reader would fold are
// written as references, and text that spans lines goes into a CDATA section.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/common/xml.h"
#include "core/common/xml_binary.h"
#include "core/common/xml_lexer.h"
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

bool IsComment(const XmlElement& element) { return element.name == "!--"; }

// Whether the text form can carry the tree: every element and attribute name
// is one the reader reads, no reference stands for a character XML forbids,
// and the elements nest no deeper than the reader goes. A comment is no
// element to the reader and is written with U+FFFD for such characters, as
// it is not read back anyway.
bool FitsText(const XmlElement& root) {
  // A comment as the root would leave the reader no element at all.
  if (IsComment(root)) return false;
  std::vector<std::pair<const XmlElement*, int>> pending{{&root, 1}};
  while (!pending.empty()) {
    const auto [element, depth] = pending.back();
    pending.pop_back();
    if (IsComment(*element)) continue;
    if (depth > kXmlMaxDepth || !IsXmlName(element->name)) return false;
    for (const auto& [name, value] : element->attributes) {
      if (!IsXmlName(name) || !HoldsOnlyXmlChars(value)) return false;
    }
    for (const auto& text : element->texts) {
      if (!HoldsOnlyXmlChars(text)) return false;
    }
    for (const auto& child : element->children) pending.emplace_back(child.get(), depth + 1);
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

bool Preserves(const XmlElement& element) {
  auto it = element.attributes.find("xml:space");
  return it != element.attributes.end() && it->second == u"preserve";
}

// Where the reader stands in what is written so far: how it folds the next
// whitespace, and whether it reads the next token keeping every whitespace
// byte (inside an element with xml:space="preserve", and for one token after
// its end).
struct Reading {
  SpaceState space;
  bool preserve;
  // Whitespace written here folds into a space.
  bool Folds() const { return !preserve && space != SpaceState::Suppressed; }
};

class TextWriter {
 public:
  explicit TextWriter(o_file& output) : output_(output) {}

  void Put(const std::string& bytes) {
    if (bytes.empty() || output_.HasError()) return;
    output_.Write(bytes.data(), bytes.size());
  }

  // depth -1 writes compact output. before is where the reader stands when
  // the element starts; the result is where it stands after it.
  Reading Element(const XmlElement& element, int depth, bool preserve, Reading before) {
    std::string out;
    const std::u16string empty;
    auto run = [&](size_t i) -> const std::u16string& {
      return i < element.texts.size() ? element.texts[i] : empty;
    };
    if (IsComment(element)) {
      Comment(out, run(0));
      Put(out);
      return before;
    }
    preserve = preserve || Preserves(element);
    out += '<';
    out += element.name;
    for (const auto& [name, value] : element.attributes) {
      out += ' ';
      out += name;
      out += "=\"";
      XmlEscape(out, value, true);
      out += '"';
    }
    // The token after the element is still read in its whitespace mode.
    const Reading text_read{SpaceState::None, preserve};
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
      return text_read;
    }
    out += '>';
    Reading reading{SpaceState::Suppressed, preserve};
    // Line breaks and tabs go only where the reader folds whitespace, and a
    // line break stands for a space only where it folds into one in place.
    const std::string indent = depth >= 0 ? std::string(static_cast<size_t>(depth) + 1, '\t') : "";
    // The reader joins the runs on either side of a comment into one, so a
    // line break may go beside a comment only where all of that joined run
    // is on one side of it; anywhere else its space would land inside.
    // text_before[i], text_after[i]: a run before, after run i in the same
    // joined run holds text.
    std::vector<bool> text_before(children + 1, false);
    std::vector<bool> text_after(children + 1, false);
    for (size_t i = 1; i <= children; ++i) {
      text_before[i] = IsComment(*element.children[i - 1]) && (text_before[i - 1] || !run(i - 1).empty());
    }
    for (size_t i = children; i-- > 0;) {
      text_after[i] = IsComment(*element.children[i]) && (text_after[i + 1] || !run(i + 1).empty());
    }
    auto line = [&](bool tabs) {
      out += "\r\n";
      if (tabs) out += indent;
      if (reading.space == SpaceState::None) reading.space = SpaceState::Pending;
    };
    for (size_t i = 0; i <= children; ++i) {
      const bool last = i == children;
      std::u16string text = run(i);
      // A space before a child element becomes the line break before its
      // start tag, where the reader puts a space back.
      bool space_as_line = false;
      if (!preserve && !last && !IsComment(*element.children[i]) && !text.empty() && text.back() == u' ' &&
          (text.size() > 1 || reading.Folds())) {
        text.pop_back();
        space_as_line = true;
      }
      if (!text.empty()) {
        if (!preserve && i > 0 && text.size() >= 2 && text.front() == u' ' && reading.Folds()) {
          text.erase(0, 1);
          line(true);
        } else if (depth >= 0 && !reading.preserve && !text_before[i]) {
          line(true);
        }
        XmlEscape(out, text, false);
        reading = {SpaceState::None, preserve};
      }
      const bool inside_joined = (text_before[i] || !run(i).empty()) && text_after[i];
      if (space_as_line || (depth >= 0 && !reading.preserve && !inside_joined)) line(!last);
      if (!last) {
        Put(out);
        out.clear();
        reading = Element(*element.children[i], depth >= 0 ? depth + 1 : -1, preserve, reading);
      }
    }
    if (depth > 0 && !reading.preserve) out.append(static_cast<size_t>(depth), '\t');
    out += "</" + element.name + ">";
    Put(out);
    return {reading.space, preserve};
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
  if (!root) return !output.HasError();
  bool written = true;
  if (flags & kXmlBinary) {
    written = WriteBinaryXml(root, output);
  } else if (!FitsText(*root)) {
    written = false;
  } else {
    TextWriter writer(output);
    if (flags & kXmlByteOrderMark) writer.Put("\xEF\xBB\xBF");
    if (!(flags & kXmlNoDeclaration)) writer.Put(kDeclaration);
    writer.Element(*root, (flags & kXmlIndent) ? 0 : -1, false, Reading{SpaceState::Suppressed, false});
    writer.Put("\r\n");
  }
  output.Flush();
  return written && !output.HasError();
}

}  // namespace Common
