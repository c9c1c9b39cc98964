// The binary XML form: "BXML", a version byte (1 or 2), one more byte, then
// the root element. Names go into a per-document string table referred to by
// index; numbers are 7-bit variable-length integers; texts are UTF-8 with a
// length in front. The reader takes both versions, the writer writes 1.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/common/xml.h"

class i_file;
class o_file;

namespace Common {

// Receives the reading events; every event does nothing by default.
class xml_reader_interface {
 public:
  virtual ~xml_reader_interface() = default;
  virtual void Begin() {}
  virtual void End() {}
  virtual void StartElement(const std::string& /*name*/) {}
  virtual void EndElement() {}
  virtual void Attribute(const std::string& /*name*/, const std::u16string& /*value*/) {}
  virtual void Text(const std::u16string& /*text*/) {}
  virtual void RawText(const std::string& /*text*/) {}
};

// Every element and attribute keeps its own copy of its name, so a long name
// referred to again by one-byte indices would grow the tree with the square
// of the input. The reader takes the names it hands out again from its table
// up to a bound that grows with the bytes read; the writer counts alike and
// refuses a tree past it.
class NameRepeats {
 public:
  // A name of size bytes handed out again after read bytes of the document
  // (counted from the element after the version and the byte that follows
  // it); false past the bound.
  bool Take(uint64_t size, uint64_t read) {
    repeated_ += size;
    return repeated_ <= kAllowance + kPerByte * read;
  }

 private:
  static constexpr uint64_t kAllowance = 1u << 20;
  static constexpr uint64_t kPerByte = 64;
  uint64_t repeated_ = 0;
};

// What both versions share: the input, the sink and the string table. Every
// length, count and index comes from outside, so nothing is allocated ahead
// of the bytes that back it, names repeated from the table are bounded by the
// bytes read, and nesting is bounded by kXmlMaxDepth.
class xml_reader_core {
 public:
  xml_reader_core(i_file& input, xml_reader_interface& sink);
  virtual ~xml_reader_core();
  xml_reader_core(const xml_reader_core&) = delete;
  xml_reader_core& operator=(const xml_reader_core&) = delete;

  // Reads one element and its subtree; false when there was none or the
  // document cannot be read (then Failed() tells).
  virtual bool Read() = 0;

  // The input holds an error or the document broke a rule of the form.
  bool Failed() const;

 protected:
  // False at an input error or a number that does not fit 32 bits.
  bool ReadVarint(uint32_t& value);
  bool ReadByte(uint8_t& value);
  // A name reference. With zero_ends an index of 0 returns false without
  // failing (the version 2 end mark).
  bool ReadStringRef(std::string& name, bool zero_ends);
  // A version 2 text run: UTF-8 text, or raw text when the length's low bit
  // is set.
  bool ReadText();
  // Exactly length bytes, in pieces, so that a damaged length prefix costs
  // no more memory than the input really holds.
  bool ReadRawString(std::string& out, uint32_t length);
  // A varint length followed by that many UTF-8 bytes, as wide text.
  bool ReadUtf8(std::u16string& out);

  // Counts a level of nesting; false (and failed) beyond kXmlMaxDepth.
  bool EnterElement();
  void LeaveElement() { --depth_; }
  void SetMalformed() { malformed_ = true; }

  i_file& input_;
  xml_reader_interface& sink_;
  std::map<uint32_t, std::string> strings_;

 private:
  bool malformed_ = false;
  int depth_ = 0;
  uint64_t read_ = 0;  // bytes taken from the input
  NameRepeats repeats_;
};

// Version 1: counted attributes and runs.
class xml_reader_binary_old : public xml_reader_core {
 public:
  using xml_reader_core::xml_reader_core;
  bool Read() override;
};

// Version 2: lists ended by index 0, raw text runs.
class xml_reader_binary_new : public xml_reader_core {
 public:
  using xml_reader_core::xml_reader_core;
  bool Read() override;
};

// Builds an XmlElement tree into the caller's root.
class binary_reader : public xml_reader_interface {
 public:
  explicit binary_reader(std::unique_ptr<XmlElement>& root) : root_(root) {}
  void Begin() override;
  void StartElement(const std::string& name) override;
  void EndElement() override;
  void Attribute(const std::string& name, const std::u16string& value) override;
  void Text(const std::u16string& text) override;

 private:
  std::unique_ptr<XmlElement>& root_;
  std::vector<XmlElement*> open_;
};

// Reads version, the skipped byte and the document (the magic is already
// consumed). True when the whole document was read and the input holds no
// error.
bool ReadBinaryXml(xml_reader_interface& sink, i_file& input);

// Writes "BXML", 01, 01 and the tree. False when the output holds an error
// afterwards, and (writing nothing) when root is null or the reader would
// not give the tree back: elements nest deeper than kXmlMaxDepth, an element
// has more attributes than the form's count byte can hold, a text or value
// holds a NUL or a lone surrogate, or names are repeated past NameRepeats.
bool WriteBinaryXml(const XmlElement* root, o_file& output);

}  // namespace Common
