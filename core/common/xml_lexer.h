// The reader of the XML text form: a tokenizer over an i_file with a buffer of
// its own, and the recursive element parser on top of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/common/xml.h"

class i_file;

namespace Common {

enum XmlTokenKind {
  TokenEnd = 0,            // the input is exhausted
  TokenError = 1,          // no rule matches here
  TokenStartTag = 2,       // "<" name
  TokenTagEnd = 3,         // ">"
  TokenEmptyTagEnd = 4,    // "/>"
  TokenEndTag = 5,         // "</" name
  TokenAttributeName = 6,  // a name inside a tag
  TokenEquals = 7,         // "=", blanks, opening quote
  TokenText = 8,           // character data
  TokenBinaryMagic = 9,    // the input begins with "BXML"
};

// How whitespace outside preserve mode is folded into the text that follows.
enum class SpaceState { None, Pending, Suppressed };

class XmlLexer {
 public:
  // Reads the first token.
  explicit XmlLexer(i_file& input);
  XmlLexer(const XmlLexer&) = delete;
  XmlLexer& operator=(const XmlLexer&) = delete;

  XmlTokenKind NextToken();

  XmlTokenKind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  const std::u16string& text() const { return text_; }
  // Position of the current token's first byte: line from 1, column from 0.
  int64_t line() const { return line_; }
  int64_t column() const { return column_; }

  bool preserve() const { return preserve_; }
  void set_preserve(bool preserve) { preserve_ = preserve; }

 private:
  enum class Condition { Start, Content, Tag, DoubleQuoted, SingleQuoted, CData, Comment,
                         Instruction, DocumentType };

  XmlTokenKind Scan();
  XmlTokenKind ScanStart();
  XmlTokenKind ScanContent(bool& skipped);
  XmlTokenKind ScanTag(bool& skipped);
  XmlTokenKind ScanValue(char quote, bool& skipped);
  XmlTokenKind ScanCData(bool& skipped);
  XmlTokenKind ScanSkipped(bool& skipped);

  // The byte at cursor + offset, reading more input when needed; past the
  // end-of-input marker it is 0.
  unsigned char Peek(size_t offset);
  bool Refill();
  // True when the byte at cursor + offset is the NUL appended at the end.
  bool AtEndMarker(size_t offset) const;
  // TokenEnd at the end marker, TokenError anywhere else.
  XmlTokenKind EndOrError();
  bool Matches(const char* literal);
  // Moves the token start to the cursor, counting the bytes passed over.
  void BeginRule();

  void ReadName();
  XmlTokenKind Reference();
  // The bytes from the token start to the cursor as text: strict UTF-8 of
  // XML characters only.
  XmlTokenKind TextRun();
  XmlTokenKind TextOf(const std::u16string& text);
  XmlTokenKind PendingSpace();

  i_file& input_;
  std::string buffer_;
  size_t start_ = 0;   // token start
  size_t cursor_ = 0;
  bool end_of_input_ = false;
  Condition condition_ = Condition::Start;
  SpaceState space_ = SpaceState::Suppressed;
  bool preserve_ = false;
  int64_t line_ = 1;
  int64_t column_ = 0;
  XmlTokenKind kind_ = TokenError;
  std::string name_;
  std::u16string text_;
};

// Parses the rest of an element whose start tag was the previous token; the
// lexer's current token is the one after it. preserve is the whitespace mode
// inherited from the parent.
bool ParseXmlElement(XmlElement& element, XmlLexer& lexer, bool preserve);

}  // namespace Common
