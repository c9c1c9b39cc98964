// Reader and writer of the binary XML form.
#include "core/common/xml_binary.h"

#include <algorithm>
#include <utility>

#include "core/common/text.h"
#include "core/include/file/file.h"

namespace Common {

namespace {

// Length prefixes are read in pieces of this size.
constexpr uint32_t kReadPiece = 64 * 1024;
constexpr uint8_t kMagic[] = {'B', 'X', 'M', 'L'};
// The version 1 layout stores the attribute count in a single byte.
constexpr size_t kMaxAttributes = 255;

}  // namespace

xml_reader_core::xml_reader_core(i_file& input, xml_reader_interface& sink)
    : input_(input), sink_(sink) {}

xml_reader_core::~xml_reader_core() = default;

// Joins format errors and input errors. The version 2 reader needs it to tell a failure from a
// normal end of list, since both come back as false.
bool xml_reader_core::Failed() const { return malformed_ || input_.HasError(); }

// read_ grows only after a successful read; ReadStringRef passes it to repeats_ as the amount of
// input consumed so far.
bool xml_reader_core::ReadByte(uint8_t& value) {
  if (input_.HasError()) return false;
  input_.Read(&value, 1);
  if (input_.HasError()) return false;
  ++read_;
  return true;
}

// Seven bits per byte, lowest group first, with the top bit set while more follow: AC 02 gives
// 0x2C + (2 << 7) = 300.
bool xml_reader_core::ReadVarint(uint32_t& value) {
  value = 0;
  for (int i = 0; i < 5; ++i) {
    uint8_t b = 0;
    if (!ReadByte(b)) return false;
    // The fifth group holds the top 4 bits of 32; more cannot be a 32-bit
    // number.
    if (i == 4 && b > 0x0F) {
      SetMalformed();
      return false;
    }
    value |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return true;
  }
  SetMalformed();
  return false;
}

// The length comes from the input, so the buffer grows piece by piece with the data that really
// arrives; a short input claiming 4 GB fails before that much is allocated. A length of 100000 is
// read as 65536 and then 34464 bytes.
bool xml_reader_core::ReadRawString(std::string& out, uint32_t length) {
  out.clear();
  while (out.size() < length) {
    const size_t old = out.size();
    const size_t piece = std::min<size_t>(length - old, kReadPiece);
    out.resize(old + piece);
    if (input_.HasError()) return false;
    input_.Read(out.data() + old, piece);
    if (input_.HasError()) {
      out.resize(old);
      return false;
    }
    read_ += piece;
  }
  return true;
}

bool xml_reader_core::ReadUtf8(std::u16string& out) {
  uint32_t length = 0;
  std::string bytes;
  if (!ReadVarint(length) || !ReadRawString(bytes, length)) return false;
  Utf8ToWide(out, bytes.data(), bytes.size());
  return true;
}

// A name is spelled out the first time its index appears and kept in strings_; later the index
// alone stands for it. With zero_ends, false means either the terminating index 0 or a failure,
// and the caller must ask Failed() which one it was.
bool xml_reader_core::ReadStringRef(std::string& name, bool zero_ends) {
  uint32_t index = 0;
  if (!ReadVarint(index)) return false;
  if (zero_ends && index == 0) return false;
  auto it = strings_.find(index);
  if (it != strings_.end()) {
    // A repeat costs a few input bytes but yields a whole name, so repeats_ weighs the name's
    // length against the bytes read and can refuse it.
    if (!repeats_.Take(it->second.size(), read_)) {
      SetMalformed();
      return false;
    }
    name = it->second;
    return true;
  }
  uint32_t length = 0;
  if (!ReadVarint(length) || !ReadRawString(name, length)) return false;
  strings_.emplace(index, name);
  return true;
}

bool xml_reader_core::ReadText() {
  uint32_t v = 0;
  std::string bytes;
  // The low bit selects the kind and the rest is the byte count: 10 means 5 bytes of UTF-8, 11
  // means 5 raw bytes.
  if (!ReadVarint(v) || !ReadRawString(bytes, v >> 1)) return false;
  if (v & 1) {
    sink_.RawText(bytes);
  } else {
    std::u16string text;
    Utf8ToWide(text, bytes.data(), bytes.size());
    sink_.Text(text);
  }
  return true;
}

bool xml_reader_core::EnterElement() {
  // The root enters at depth_ 0, so 256 nested levels pass and the 257th is refused. Failed reads
  // do not undo the increment, as the whole document is then given up.
  if (depth_ >= kXmlMaxDepth) {
    SetMalformed();
    return false;
  }
  ++depth_;
  return true;
}

bool xml_reader_binary_old::Read() {
  if (!EnterElement()) return false;
  std::string name;
  if (!ReadStringRef(name, false)) return false;
  sink_.StartElement(name);
  uint8_t count = 0;
  if (!ReadByte(count)) return false;
  for (unsigned i = 0; i < count; ++i) {
    std::string attribute;
    std::u16string value;
    if (!ReadStringRef(attribute, false) || !ReadUtf8(value)) return false;
    sink_.Attribute(attribute, value);
  }
  uint32_t runs = 0;
  // The run count is the number of children plus one: 3 means text, child, text, child, text.
  if (!ReadVarint(runs)) return false;
  if (runs == 0) {  // never written: every element has at least one run
    SetMalformed();
    return false;
  }
  std::u16string text;
  if (!ReadUtf8(text)) return false;
  sink_.Text(text);
  for (uint32_t i = 1; i < runs; ++i) {
    // This layout has no end marker, so a child that cannot be read is an error here, unlike in
    // the version 2 loop.
    if (!Read()) {
      SetMalformed();
      return false;
    }
    if (!ReadUtf8(text)) return false;
    sink_.Text(text);
  }
  sink_.EndElement();
  LeaveElement();
  return true;
}

bool xml_reader_binary_new::Read() {
  std::string name;
  // Read before EnterElement, so that the terminator of an empty child list at the deepest allowed
  // level does not count as one level too many.
  if (!ReadStringRef(name, true)) return false;  // index 0: no element follows
  if (!EnterElement()) return false;
  sink_.StartElement(name);
  for (;;) {
    std::string attribute;
    if (!ReadStringRef(attribute, true)) {
      if (Failed()) return false;
      break;
    }
    uint32_t v = 0;
    std::string bytes;
    if (!ReadVarint(v) || !ReadRawString(bytes, v >> 1)) return false;
    std::u16string value;
    Utf8ToWide(value, bytes.data(), bytes.size());
    sink_.Attribute(attribute, value);
  }
  if (!ReadText()) return false;
  // Each child is followed by the text run after it. The recursive call returns false at index 0
  // as well as on failure, hence the test after the loop.
  while (Read()) {
    if (!ReadText()) return false;
  }
  if (Failed()) return false;
  sink_.EndElement();
  LeaveElement();
  return true;
}

void binary_reader::Begin() { open_.clear(); }

void binary_reader::StartElement(const std::string& name) {
  auto element = std::make_unique<XmlElement>(name);
  XmlElement* added = nullptr;
  if (open_.empty()) {
    root_ = std::move(element);
    added = root_.get();
  } else {
    XmlElement* top = open_.back();
    // AddChild at the end also appends an empty run, which Text then fills; this keeps one run
    // more than children. The pointers in open_ stay valid because each parent owns its children
    // through unique_ptr.
    added = top->AddChild(top->texts.size(), std::move(element));
  }
  open_.push_back(added);
}

void binary_reader::EndElement() {
  if (!open_.empty()) open_.pop_back();
}

void binary_reader::Attribute(const std::string& name, const std::u16string& value) {
  if (!open_.empty()) open_.back()->attributes.emplace(name, value);  // the first value stays
}

void binary_reader::Text(const std::u16string& text) {
  if (open_.empty()) return;
  XmlElement* top = open_.back();
  if (top->texts.empty()) top->texts.emplace_back();
  // Assigns rather than appends, since the readers deliver each run whole and exactly once.
  top->texts.back() = text;
}

bool ReadBinaryXml(xml_reader_interface& sink, i_file& input) {
  // LoadXmlDocument calls this once the lexer has recognised the magic, so the input stands at the
  // two bytes after it. The first selects the layout.
  uint8_t header[2] = {};
  input.Read(header, sizeof header);
  if (input.HasError()) return false;
  std::unique_ptr<xml_reader_core> reader;
  if (header[0] == 1) {
    reader = std::make_unique<xml_reader_binary_old>(input, sink);
  } else if (header[0] == 2) {
    reader = std::make_unique<xml_reader_binary_new>(input, sink);
  } else {
    return false;
  }
  sink.Begin();
  reader->Read();
  sink.End();
  // The result of Read is not used: in version 2 false can also mean that no element follows.
  return !reader->Failed();
}

namespace {

// Writes the tree after the header; with no output it only counts, to learn
// whether the reader would take the names it repeats.
class BinaryWriter {
 public:
  explicit BinaryWriter(o_file* output) : output_(output) {}

  bool names_fit() const { return names_fit_; }

  void Element(const XmlElement& element) {
    Name(element.name);
    const uint8_t count = static_cast<uint8_t>(element.attributes.size());
    Bytes(&count, 1);
    for (const auto& [name, value] : element.attributes) {
      Name(name);
      Text(value);
    }
    // Every element has one run more than children, whatever the tree holds.
    const size_t runs = element.children.size() + 1;
    Varint(static_cast<uint32_t>(runs));
    // Stops early once the output has failed or, when only counting, once a name was refused.
    for (size_t i = 0; i < runs && !Failed(); ++i) {
      if (i > 0) Element(*element.children[i - 1]);
      Text(i < element.texts.size() ? element.texts[i] : std::u16string());
    }
  }

 private:
  bool Failed() const { return output_ ? output_->HasError() : !names_fit_; }

  void Bytes(const void* data, size_t length) {
    // Counted even without an output, so the counting pass sees the same totals as the writing
    // pass.
    written_ += length;
    if (length == 0 || !output_ || output_->HasError()) return;
    output_->Write(data, length);
  }

  void Varint(uint32_t value) {
    uint8_t bytes[5];
    size_t n = 0;
    // The loop body runs at least once, so 0 still takes one byte; 300 becomes AC 02, and 32 bits
    // need at most five bytes.
    do {
      uint8_t b = value & 0x7F;
      value >>= 7;
      if (value != 0) b |= 0x80;
      bytes[n++] = b;
    } while (value != 0);
    Bytes(bytes, n);
  }

  void Name(const std::string& name) {
    auto it = names_.find(name);
    if (it != names_.end()) {
      Varint(it->second);
      // Taken after the index is written, as the reader asks after reading it; otherwise the two
      // byte counts would differ and their verdicts could too.
      if (!repeats_.Take(name.size(), written_)) names_fit_ = false;
      return;
    }
    // Elements and attributes share one table, numbered from 0 by first use: in an element a with
    // attribute b and a child a, they get 0, 1 and again 0.
    const uint32_t index = static_cast<uint32_t>(names_.size());
    names_.emplace(name, index);
    Varint(index);
    Varint(static_cast<uint32_t>(name.size()));
    Bytes(name.data(), name.size());
  }

  void Text(const std::u16string& text) {
    std::string bytes;
    WideToUtf8(bytes, text.data(), text.size());
    // A plain byte count, as ReadUtf8 expects in version 1; the shifted length with a flag bit
    // belongs to version 2.
    Varint(static_cast<uint32_t>(bytes.size()));
    Bytes(bytes.data(), bytes.size());
  }

  o_file* output_;
  std::map<std::string, uint32_t> names_;
  uint64_t written_ = 0;
  NameRepeats repeats_;
  bool names_fit_ = true;
};

// Texts go as UTF-8, which the reader takes up to a NUL and which holds no
// lone surrogate.
bool TravelsAsUtf8(const std::u16string& text) {
  std::string bytes;
  return text.find(u'\0') == std::u16string::npos && WideToUtf8(bytes, text.data(), text.size());
}

// Whether the tree reads back as itself: it nests no deeper than the reader
// goes, the count byte holds at most 255 attributes (a larger count would
// wrap), every text and value travels, and the reader takes the names
// repeated.
bool FitsBinary(const XmlElement& root) {
  // An explicit stack instead of recursion, so a tree of any depth can be measured without
  // exhausting the call stack.
  std::vector<std::pair<const XmlElement*, int>> pending{{&root, 1}};
  while (!pending.empty()) {
    const auto [element, depth] = pending.back();
    pending.pop_back();
    if (depth > kXmlMaxDepth || element->attributes.size() > kMaxAttributes) return false;
    for (const auto& [name, value] : element->attributes) {
      if (!TravelsAsUtf8(value)) return false;
    }
    for (const auto& text : element->texts) {
      if (!TravelsAsUtf8(text)) return false;
    }
    for (const auto& child : element->children) pending.emplace_back(child.get(), depth + 1);
  }
  // Runs only after the checks above, because Element recurses once per level and narrows the
  // attribute count to a byte.
  BinaryWriter counter(nullptr);
  counter.Element(root);
  return counter.names_fit();
}

}  // namespace

bool WriteBinaryXml(const XmlElement* root, o_file& output) {
  // Checked before the header goes out, so a refused tree leaves the output untouched.
  if (!root || !FitsBinary(*root)) return false;
  // The 1 after the magic makes ReadBinaryXml choose xml_reader_binary_old, whose layout
  // BinaryWriter produces.
  static constexpr uint8_t kHeader[] = {kMagic[0], kMagic[1], kMagic[2], kMagic[3], 1, 1};
  if (!output.HasError()) output.Write(kHeader, sizeof kHeader);
  BinaryWriter writer(&output);
  writer.Element(*root);
  return !output.HasError();
}

}  // namespace Common
