// Tokenizer and recursive parser of the XML text form.
#include "core/common/xml_lexer.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "core/include/file/file.h"
#include "platform/win/utf.h"

namespace Common {

namespace {

// The first read is small so that a binary document is recognised without
// taking more of the input than its magic.
constexpr size_t kMagicLength = 4;
// Asked for at a time once the first rule has left Condition::Start. Until then Refill asks for no
// more than the magic.
constexpr size_t kReadSize = 32768;

bool IsSpace(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0D || c == 0x20; }
// Control bytes no rule accepts (NUL included).
bool IsControl(unsigned char c) { return c < 0x20 && !IsSpace(c); }

// UTF-8 of XML characters: appends the decoded units and returns SIZE_MAX,
// or returns the offset of the first sequence that is not.
size_t DecodeText(const unsigned char* p, size_t n, std::u16string& out) {
  // DecodeUtf8 moves i past the sequence, so its start is kept in at. For "ab" followed by a
  // broken byte the result is 2, and out already holds "ab".
  for (size_t i = 0; i < n;) {
    const size_t at = i;
    char32_t cp = 0;
    if (!platform::DecodeUtf8(p, n, i, cp) || !IsXmlChar(cp)) return at;
    platform::AppendUtf16(out, cp);
  }
  return SIZE_MAX;
}

// Returns -1 for anything that is no digit in the radix, which is how Reference finds the end of
// the number.
int DigitValue(unsigned char c, unsigned radix) {
  if (c >= '0' && c <= '9') return c - '0';
  if (radix == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (radix == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

XmlLexer::XmlLexer(i_file& input) : input_(input) { NextToken(); }

// Clears the name and text of the previous token, so callers must copy them first. The end is
// final, while after an error scanning can go on.
XmlTokenKind XmlLexer::NextToken() {
  if (kind_ == TokenEnd) return kind_;
  name_.clear();
  text_.clear();
  kind_ = Scan();
  return kind_;
}

bool XmlLexer::Refill() {
  if (end_of_input_) return false;
  // Bytes before the token start are dropped and the cursor moves with them: start 100 and cursor
  // 120 become 0 and 20. Pointers and absolute indices into buffer_ do not survive this, so the
  // rules look ahead by offsets from the cursor.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    cursor_ -= start_;
    start_ = 0;
  }
  size_t want = kReadSize;
  if (condition_ == Condition::Start) {
    // Never take more than the magic before the form is known, even when the
    // input hands out fewer bytes than asked.
    want = buffer_.size() < kMagicLength ? kMagicLength - buffer_.size() : 1;
  }
  const size_t old = buffer_.size();
  buffer_.resize(old + want);
  uint64_t count = 0;
  input_.Read(buffer_.data() + old, want, count);
  count = std::min<uint64_t>(count, want);
  buffer_.resize(old + count);
  // A read that yields nothing ends the input. The NUL is appended once, as later calls return at
  // the top, and being below 0x20 it stops the loops that collect text.
  if (count == 0) {
    end_of_input_ = true;
    buffer_.push_back('\0');
    return false;
  }
  return true;
}

// Loops because one read may bring fewer bytes than the offset needs. Refill may also shift
// cursor_, so the index is worked out afresh each time.
unsigned char XmlLexer::Peek(size_t offset) {
  while (cursor_ + offset >= buffer_.size()) {
    if (!Refill()) break;
  }
  if (cursor_ + offset >= buffer_.size()) return 0;
  return static_cast<unsigned char>(buffer_[cursor_ + offset]);
}

// Tells the appended NUL from one inside the document by its place: it is the last byte of the
// buffer once the input has ended.
bool XmlLexer::AtEndMarker(size_t offset) const {
  return end_of_input_ && cursor_ + offset + 1 == buffer_.size();
}

// The cursor stays on the end marker, but an error steps over one byte so that the next scan makes
// progress.
XmlTokenKind XmlLexer::EndOrError() {
  if (AtEndMarker(0)) return TokenEnd;
  ++cursor_;
  return TokenError;
}

bool XmlLexer::Matches(const char* literal) {
  for (size_t i = 0; literal[i]; ++i) {
    if (Peek(i) != static_cast<unsigned char>(literal[i])) return false;
  }
  return true;
}

// Columns count bytes, not characters, and a tab goes to the next multiple of 8: from column 3 to
// 8, from 8 to 16.
void XmlLexer::BeginRule() {
  for (size_t i = start_; i < cursor_; ++i) {
    const char c = buffer_[i];
    if (c == '\t') {
      column_ = (column_ / 8 + 1) * 8;
    } else if (c == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
  }
  start_ = cursor_;
}

// Runs one rule per pass, chosen by condition_, which the rules themselves change. A rule that
// sets skipped has consumed input without making a token, and its return value is then ignored.
XmlTokenKind XmlLexer::Scan() {
  for (;;) {
    BeginRule();
    bool skipped = false;
    XmlTokenKind kind = TokenError;
    switch (condition_) {
      case Condition::Start:
        kind = ScanStart();
        if (kind == TokenBinaryMagic) return kind;
        skipped = true;
        break;
      case Condition::Content: kind = ScanContent(skipped); break;
      case Condition::Tag: kind = ScanTag(skipped); break;
      case Condition::DoubleQuoted: kind = ScanValue('"', skipped); break;
      case Condition::SingleQuoted: kind = ScanValue('\'', skipped); break;
      case Condition::CData: kind = ScanCData(skipped); break;
      case Condition::Comment:
      case Condition::Instruction:
      case Condition::DocumentType: kind = ScanSkipped(skipped); break;
    }
    if (!skipped) return kind;
  }
}

XmlTokenKind XmlLexer::ScanStart() {
  // Refill has taken no byte beyond the magic here, so the input stands right behind it for
  // whoever reads the binary form.
  if (Matches("BXML")) {
    cursor_ += kMagicLength;
    return TokenBinaryMagic;
  }
  if (Matches("\xEF\xBB\xBF")) cursor_ += 3;
  condition_ = Condition::Content;
  return TokenError;  // not a token: go on with the content rules
}

// Called before the cursor moves, so the markup is still unread. "a <b>" gives the texts "a" and "
// ", then the start tag.
XmlTokenKind XmlLexer::PendingSpace() {
  // The tag or section is read again at the next call.
  text_ = u" ";
  space_ = SpaceState::None;
  return TokenText;
}

// A folded whitespace run comes out as one space in front of the text after it: "a", two blanks,
// "b" gives "a" and " b".
XmlTokenKind XmlLexer::TextOf(const std::u16string& text) {
  if (space_ == SpaceState::Pending) text_.push_back(u' ');
  text_ += text;
  space_ = SpaceState::None;
  return TokenText;
}

XmlTokenKind XmlLexer::TextRun() {
  std::u16string decoded;
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer_.data()) + start_;
  const size_t failed = DecodeText(bytes, cursor_ - start_, decoded);
  // A run that can fail holds no tab or line feed, so adding the byte offset to the column points
  // at the bad sequence.
  if (failed != SIZE_MAX) {
    column_ += static_cast<int64_t>(failed);
    return TokenError;
  }
  return TextOf(decoded);
}

void XmlLexer::ReadName() {
  while (IsXmlNameChar(Peek(0))) {
    name_.push_back(buffer_[cursor_]);
    ++cursor_;
  }
}

// Measures the reference with Peek before moving. For "&#x41;" i stops at 5, the cursor advances 6
// and the text is "A". A failed reference passes over the "&" alone. As the result goes through
// TextOf, "&#32;" is a space that is never folded.
XmlTokenKind XmlLexer::Reference() {
  // At "&".
  if (Peek(1) == '#') {
    size_t i = 2;
    unsigned radix = 10;
    if (Peek(2) == 'x') {
      radix = 16;
      i = 3;
    }
    // The largest result is 0x10FFFF * 16 + 15 = 17825791, so the value cannot wrap round to a
    // valid character however many digits follow.
    uint32_t value = 0;
    size_t digits = 0;
    for (;; ++i) {
      const int digit = DigitValue(Peek(i), radix);
      if (digit < 0) break;
      // Past the last code point the value only has to stay too large.
      if (value <= 0x10FFFF) value = value * radix + static_cast<uint32_t>(digit);
      ++digits;
    }
    // A reference stands for a character, so it may name only what the
    // document could hold as it is.
    if (digits == 0 || Peek(i) != ';' || !IsXmlChar(value)) {
      ++cursor_;
      return TokenError;
    }
    cursor_ += i + 1;
    std::u16string ch;
    platform::AppendUtf16(ch, value);
    return TextOf(ch);
  }
  static const struct {
    const char* text;
    char16_t ch;
  } kEntities[] = {{"&lt;", u'<'}, {"&gt;", u'>'}, {"&amp;", u'&'}, {"&apos;", u'\''},
                   {"&quot;", u'"'}};
  for (const auto& entity : kEntities) {
    if (Matches(entity.text)) {
      cursor_ += std::char_traits<char>::length(entity.text);
      return TextOf(std::u16string(1, entity.ch));
    }
  }
  ++cursor_;
  return TokenError;
}

XmlTokenKind XmlLexer::ScanContent(bool& skipped) {
  const unsigned char c = Peek(0);
  if (IsSpace(c)) {
    size_t n = 1;
    while (IsSpace(Peek(n))) ++n;
    cursor_ += n;
    if (preserve_) return TextRun();
    // Suppressed stays as it is, which drops whitespace right after a start tag.
    if (space_ == SpaceState::None) space_ = SpaceState::Pending;
    skipped = true;
    return TokenError;
  }
  if (c == '&') return Reference();
  if (c == '<') {
    const unsigned char next = Peek(1);
    if (next == '!') {
      if (Matches("<!--")) {
        // space_ is left alone, so blanks on both sides of a comment fold into one space: "a <!--
        // --> b" reads as "a b".
        cursor_ += 4;
        condition_ = Condition::Comment;
        skipped = true;
        return TokenError;
      }
      if (Matches("<![CDATA[")) {
        if (space_ == SpaceState::Pending) return PendingSpace();
        cursor_ += 9;
        condition_ = Condition::CData;
        space_ = SpaceState::None;
        skipped = true;
        return TokenError;
      }
      if (Matches("<!DOCTYPE") && IsSpace(Peek(9))) {
        cursor_ += 10;
        condition_ = Condition::DocumentType;
        skipped = true;
        return TokenError;
      }
    } else if (next == '/') {
      if (IsXmlNameStartChar(Peek(2))) {
        // A pending space is not delivered here but carried past the end tag: "<b>x </b>y" gives
        // "x" inside b and " y" after it.
        cursor_ += 2;
        ReadName();
        condition_ = Condition::Tag;
        return TokenEndTag;
      }
    } else if (next == '?') {
      cursor_ += 2;
      condition_ = Condition::Instruction;
      skipped = true;
      return TokenError;
    } else if (IsXmlNameStartChar(next)) {
      if (space_ == SpaceState::Pending) return PendingSpace();
      cursor_ += 1;
      ReadName();
      condition_ = Condition::Tag;
      space_ = SpaceState::Suppressed;
      return TokenStartTag;
    }
    ++cursor_;
    return TokenError;
  }
  if (c < 0x20) return EndOrError();
  size_t n = 1;
  for (;;) {
    const unsigned char d = Peek(n);
    // A blank ends the run so that it goes through the folding above. "a b" therefore arrives as
    // two text tokens, which the parser joins.
    if (d <= 0x20 || d == '&' || d == '<') break;
    ++n;
  }
  cursor_ += n;
  return TextRun();
}

XmlTokenKind XmlLexer::ScanTag(bool& skipped) {
  const unsigned char c = Peek(0);
  if (IsSpace(c)) {
    ++cursor_;
    skipped = true;
    return TokenError;
  }
  if (c == '/' && Peek(1) == '>') {
    cursor_ += 2;
    condition_ = Condition::Content;
    // Unlike after a start tag, whitespace behind an empty element counts: "<b/> x" gives " x".
    space_ = SpaceState::None;
    return TokenEmptyTagEnd;
  }
  if (IsXmlNameStartChar(c)) {
    ReadName();
    return TokenAttributeName;
  }
  // The blanks and the quote are looked at before the cursor moves. Without a quote the "=" alone
  // becomes an error.
  if (c == '=') {
    size_t k = 1;
    while (IsSpace(Peek(k))) ++k;
    const unsigned char quote = Peek(k);
    if (quote == '"' || quote == '\'') {
      cursor_ += k + 1;
      condition_ = quote == '"' ? Condition::DoubleQuoted : Condition::SingleQuoted;
      space_ = SpaceState::Suppressed;
      return TokenEquals;
    }
  }
  if (c == '>') {
    ++cursor_;
    condition_ = Condition::Content;
    return TokenTagEnd;
  }
  return EndOrError();
}

// Folds whitespace even in preserve mode. A value may come as several text tokens, or none when
// empty. The closing quote makes no token, so the caller sees the value end at the next token of
// the tag.
XmlTokenKind XmlLexer::ScanValue(char quote, bool& skipped) {
  const unsigned char c = Peek(0);
  if (IsSpace(c)) {
    if (space_ == SpaceState::None) space_ = SpaceState::Pending;
    ++cursor_;
    skipped = true;
    return TokenError;
  }
  if (c == static_cast<unsigned char>(quote)) {
    ++cursor_;
    condition_ = Condition::Tag;
    // Overwrites a pending space, so blanks at the end of a value are dropped.
    space_ = SpaceState::Suppressed;
    skipped = true;
    return TokenError;
  }
  if (c == '&') return Reference();
  if (c == '<' || c < 0x20) return EndOrError();
  size_t n = 1;
  for (;;) {
    const unsigned char d = Peek(n);
    if (d <= 0x20 || d == static_cast<unsigned char>(quote) || d == '&' || d == '<') break;
    ++n;
  }
  cursor_ += n;
  return TextRun();
}

// Nothing is folded here, but each CR is dropped, so CR LF becomes a line feed.
XmlTokenKind XmlLexer::ScanCData(bool& skipped) {
  const unsigned char c = Peek(0);
  if (c == '\t' || c == '\n') {
    ++cursor_;
    return TextRun();
  }
  if (c == '\r') {
    ++cursor_;
    skipped = true;
    return TokenError;
  }
  if (c == ']') {
    if (Peek(1) == ']' && Peek(2) == '>') {
      cursor_ += 3;
      condition_ = Condition::Content;
      // Gives a text token even for an empty section, and sets space_ to None so that whitespace
      // after the section counts.
      return TextOf(std::u16string());
    }
    // Takes one bracket at a time, so "]]]>" is a "]" followed by the end of the section.
    ++cursor_;
    return TextOf(u"]");
  }
  if (c < 0x20) return EndOrError();
  size_t n = 1;
  for (;;) {
    const unsigned char d = Peek(n);
    if (d < 0x20 || d == ']') break;
    ++n;
  }
  cursor_ += n;
  return TextRun();
}

// Passes one character per call. Scan then moves the token start along, so a long comment does not
// pile up in the buffer.
XmlTokenKind XmlLexer::ScanSkipped(bool& skipped) {
  const char* closer = condition_ == Condition::Comment       ? "-->"
                       : condition_ == Condition::Instruction ? "?>"
                                                              : ">";
  if (Matches(closer)) {
    cursor_ += std::char_traits<char>::length(closer);
    condition_ = Condition::Content;
    skipped = true;
    return TokenError;
  }
  const unsigned char c = Peek(0);
  // Internal subsets of a document type are not supported.
  if (IsControl(c) || (c == '[' && condition_ == Condition::DocumentType)) return EndOrError();
  size_t length = 1;
  if (c >= 0x80) {
    // What is skipped must still be characters XML allows, as in text.
    const unsigned char sequence[4] = {c, Peek(1), Peek(2), Peek(3)};
    char32_t cp = 0;
    length = 0;
    // Peek gives 0 past the end, so a sequence cut short there does not decode. On success length
    // is the size of the sequence, 3 for U+20AC.
    if (!platform::DecodeUtf8(sequence, sizeof sequence, length, cp) || !IsXmlChar(cp)) return EndOrError();
  }
  cursor_ += length;
  skipped = true;
  return TokenError;
}

namespace {

// Starts at the token after the start tag's name and, on success, leaves the lexer at the token
// after the element. On false the element may be partly filled.
bool ParseElement(XmlElement& element, XmlLexer& lexer, bool preserve, bool outermost,
                  bool outer_preserve, int depth) {
  while (lexer.kind() == TokenAttributeName) {
    std::string attribute = lexer.name();
    if (element.attributes.count(attribute) != 0) return false;
    if (lexer.NextToken() != TokenEquals) return false;
    std::u16string value;
    while (lexer.NextToken() == TokenText) value += lexer.text();
    // In time for the content, because at most the tag's next token has been read. Any other value
    // keeps the inherited mode.
    if (attribute == "xml:space" && value == u"preserve") {
      preserve = true;
      lexer.set_preserve(true);
    }
    element.attributes.emplace(std::move(attribute), std::move(value));
  }
  if (lexer.kind() == TokenEmptyTagEnd) {
    if (outermost) lexer.set_preserve(outer_preserve);
    lexer.NextToken();
    return true;
  }
  if (lexer.kind() != TokenTagEnd) return false;
  lexer.NextToken();
  for (;;) {
    while (lexer.kind() == TokenStartTag) {
      // The outermost element has depth 1, so one at kXmlMaxDepth may hold text but no child. This
      // also bounds the recursion.
      if (depth >= kXmlMaxDepth) return false;
      XmlElement* child =
          element.AddChild(element.texts.size(), std::make_unique<XmlElement>(lexer.name()));
      lexer.NextToken();
      if (!ParseElement(*child, lexer, preserve, false, preserve, depth + 1)) return false;
      // The child has already read the token after its end in its own mode; the parent's mode
      // applies from the following token on.
      lexer.set_preserve(preserve);
    }
    if (lexer.kind() == TokenEndTag) {
      if (lexer.name() != element.name) return false;
      if (lexer.NextToken() != TokenTagEnd) return false;
      // What follows the outermost element is read in the caller's mode, so
      // the line break after a preserving root is not taken for text.
      if (outermost) lexer.set_preserve(outer_preserve);
      lexer.NextToken();
      return true;
    }
    // The end of the input lands here too, so an unclosed element fails.
    if (lexer.kind() != TokenText) return false;
    if (element.texts.empty()) element.texts.emplace_back();
    element.texts.back() += lexer.text();
    lexer.NextToken();
  }
}

}  // namespace

// Does not switch the lexer to preserve itself, so the lexer must already be in that mode. The
// same value is restored when the element ends.
bool ParseXmlElement(XmlElement& element, XmlLexer& lexer, bool preserve) {
  return ParseElement(element, lexer, preserve, true, preserve, 1);
}

}  // namespace Common
