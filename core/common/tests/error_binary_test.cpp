/*
 * Checks the byte form of an error chain: SerializeError writes it, DeserializeError rebuilds it,
 * and DescribeChain turns both chains into text for comparison. The form is a version byte and
 * then, per record, a code, a tag, a message, named parameters with a type byte, and an empty name
 * as the end. MakeParamError supplies a record with text, wide and number parameters, and Writer
 * builds raw input, damaged or not. The reader has to keep the whole records before the first
 * damage and drop the rest. The last tests cover DynamicBuffer and its growth.
 */
#include "core/common/error_binary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/common/system_error.h"
#include "core/common/text.h"

namespace Common {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---- a record kind with parameters of every type ----

const char* ParamNames(const ErrorNode*) { return ",a,,w,n,$module,"; }
const char* ParamString(const ErrorNode*, const char* name) {
  return std::strcmp(name, "a") == 0 ? "alpha" : GetModuleParameter(name);
}
const char16_t* ParamWide(const ErrorNode*, const char* name) {
  return std::strcmp(name, "w") == 0 ? u"wide \u00e9 \U0001F600" : nullptr;
}
uint64_t ParamNumber(const ErrorNode*, const char* name) {
  return std::strcmp(name, "n") == 0 ? 0xFEDCBA9876543210ull : 0;
}
std::u16string ParamMessage(const ErrorNode*) { return u"params"; }
const ErrorNodeType kParamType = {error_detail::FreeNode, error_detail::CloneNode, ParamMessage,
                                  ParamNumber,            ParamString,            ParamWide,
                                  ParamNames};

Error MakeParamError(ErrorLocation location, int32_t code) {
  ErrorNode* node = error_detail::AllocateNode(&kParamType, code, location, 0);
  // Adopt takes over a reference without adding one, so it is added here first.
  error_detail::AddRef(node);
  return Error::Adopt(node);
}

// Everything a record answers, for comparing chains (parameters by name, so
// empty items of a names list do not count).
std::string Describe(const ErrorNode* node) {
  const ErrorNodeType* t = node->type;
  std::string out = std::to_string(node->code) + "|" + std::to_string(node->location.line_tag) +
                    "|" + WideToUtf8String(t->GetMessage(node)) + "|" +
                    (node->location.file ? node->location.file : "-") + "|" +
                    (node->location.function ? node->location.function : "-") + "|" +
                    std::to_string(node->location.line);
  std::string names = t->GetNames(node);
  size_t start = 0;
  // Walks the comma list. For "a,w" the first comma is at 1, so start goes to 2; finding no
  // further comma puts start at 4, past the size 3, and the loop ends.
  while (start <= names.size()) {
    size_t comma = names.find(',', start);
    std::string name = names.substr(start, comma == std::string::npos ? comma : comma - start);
    start = comma == std::string::npos ? names.size() + 1 : comma + 1;
    if (name.empty()) continue;
    out += "|" + name + "=";
    // Narrow, then wide, then number: the number lookup answers 0 for a missing name and cannot
    // say that it is missing, so it must come last.
    if (const char* s = t->GetString(node, name.c_str())) {
      out += std::string("A:") + s;
    } else if (const char16_t* w = t->GetWideString(node, name.c_str())) {
      out += "W:" + WideToUtf8String(w);
    } else {
      out += "N:" + std::to_string(t->GetNumber(node, name.c_str()));
    }
  }
  return out;
}

std::vector<std::string> DescribeChain(const Error& e) {
  std::vector<std::string> out;
  for (const ErrorNode* n = e.Head(); n; n = n->next) out.push_back(Describe(n));
  return out;
}

TEST(ErrorBinary, EmptyError) {
  EXPECT_EQ(SerializeError(Error()), Bytes{0x01});
  size_t length = 99;
  // This form hands over an array that the caller frees with delete[].
  uint8_t* array = SerializeError(Error(), length);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(array[0], 0x01);
  delete[] array;

  const uint8_t one = 0x01;
  EXPECT_TRUE(DeserializeError(&one, 1).Empty());
  EXPECT_TRUE(DeserializeError(nullptr, 0).Empty());
}

TEST(ErrorBinary, KnownBytesOfAWideMessageRecord) {
  const ErrorLocation at{0x1005, "f", "g", 5};
  Error e = MakeErrorW(at, 0x4000E, u"Hi");
  // Numbers are little-endian and texts end in a NUL. A parameter is its name, a type byte (0x41
  // 'A' for narrow text, 0x4E 'N' for a number) and its value; the location parts are written as
  // parameters with reserved names.
  const Bytes expected = {
      0x01,                                                                       //
      0x0E, 0x00, 0x04, 0x00,                                                     // code
      0x05, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                             // tag
      0x48, 0x69, 0x00,                                                           // "Hi"
      '$', 'm', 'o', 'd', 'u', 'l', 'e', 0x00, 0x41,                              //
      'p', 'f', '_', 't', 'o', 'o', 'l', '_', 'v', 's', 'a', '6', '4', '_', '1', '2', '5', 0x00,
      '$', 'f', 'i', 'l', 'e', 0x00, 0x41, 0x66, 0x00,                            //
      '$', 'f', 'u', 'n', 'c', 0x00, 0x41, 0x67, 0x00,                            //
      '$', 'l', 'i', 'n', 'e', 0x00, 0x4E, 0x05, 0, 0, 0, 0, 0, 0, 0,             //
      0x00};
  // 1 version byte, 4 + 8 + 3 for code, tag and message, 27 for $module, 9 each for $file and
  // $func, 15 for $line and 1 end byte make 77.
  ASSERT_EQ(expected.size(), 77u);
  EXPECT_EQ(SerializeError(e), expected);

  Error back = DeserializeError(expected.data(), expected.size());
  ASSERT_EQ(back.Code(), 0x4000E);
  const ErrorNode* n = back.Head();
  EXPECT_EQ(n->location.line_tag, 0x1005u);
  EXPECT_STREQ(n->location.file, "f");
  EXPECT_STREQ(n->location.function, "g");
  EXPECT_EQ(n->location.line, 5u);
  EXPECT_EQ(back.Message(), u"Hi");
  EXPECT_STREQ(n->type->GetNames(n), "$module");
  EXPECT_STREQ(n->type->GetString(n, "$module"), "pf_tool_vsa64_125");
  EXPECT_TRUE(back.GetReason().Empty());
  // The texts are interned, not pointers into the input.
  EXPECT_EQ(n->location.file, InternErrorText("f"));
  // Written again, the rebuilt record gives the same bytes.
  EXPECT_EQ(SerializeError(back), expected);
}

// A message holding a lone surrogate has no UTF-8 form: the writer puts
// U+FFFD there, so its own reader takes the record back.
TEST(ErrorBinary, ALoneSurrogateIsWrittenAsTheReplacementCharacter) {
  // Built unit by unit, because a universal character escape in a literal may not name a
  // surrogate.
  const std::u16string message = {u'a', char16_t{0xD800}, u'b'};
  const Error e = MakeErrorW(LOCATION_HERE, 0x40003, message);
  const Bytes bytes = SerializeError(e);
  const Error back = DeserializeError(bytes.data(), bytes.size());
  ASSERT_FALSE(back.Empty());
  EXPECT_EQ(back.Message(), u"a\uFFFDb");
}

TEST(ErrorBinary, NarrowRecordWithSystemReasonRoundTrips) {
  Error e = MakeErrorA(LOCATION_HERE, 0x40004, "The disk is full.");
  e.AddWindowsError(112);
  Bytes bytes = SerializeError(e);
  Error back = DeserializeError(bytes.data(), bytes.size());
  ASSERT_EQ(DescribeChain(back), DescribeChain(e));
  const ErrorNode* head = back.Head();
  EXPECT_STREQ(head->type->GetString(head, "$module"), "pf_tool_vsa64_125");
  const ErrorNode* reason = head->next;
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(reason->code, kErrorSystemRecord);
  // 112 is 0x70, and the record holds it in HRESULT form, 0x80070000 + 0x70.
  EXPECT_EQ(reason->type->GetNumber(reason, "code"), 0x80070070u);
  EXPECT_STREQ(reason->type->GetNames(reason), "code,$module");
  EXPECT_EQ(reason->location.line_tag, e.Head()->next->location.line_tag);
  EXPECT_STREQ(reason->location.function, "Common::Error::AddWindowsError");
  // The log text of a rebuilt system record still finds the system text.
  EXPECT_EQ(GetLogText(reason), GetLogText(e.Head()->next));
}

TEST(ErrorBinary, ParametersOfEveryTypeAndEmptyNames) {
  Error e = MakeParamError(ErrorLocation{7, nullptr, nullptr, 0}, 0x30002);
  Bytes bytes = SerializeError(e);
  // The pieces with a NUL inside need explicit lengths, since a plain literal would end at the
  // first NUL. The first piece is the version 1 and code 0x30002 as 02 00 03 00; the final two
  // NULs end the $module text and the record.
  Bytes expected = Of(std::string("\x01\x02\x00\x03\x00", 5) + std::string("\x07\0\0\0\0\0\0\0", 8) +
                      std::string("params\0", 7) + std::string("a\0Aalpha\0", 9) + "w" +
                      std::string("\0W", 2) + "wide \xc3\xa9 \xf0\x9f\x98\x80" +
                      std::string("\0n\0N", 4) +
                      std::string("\x10\x32\x54\x76\x98\xba\xdc\xfe", 8) +
                      std::string("$module\0A", 9) + "pf_tool_vsa64_125" +
                      std::string("\0\0", 2));
  EXPECT_EQ(bytes, expected);  // no entry for the empty names, no location entries

  Error back = DeserializeError(bytes.data(), bytes.size());
  ASSERT_EQ(back.Code(), 0x30002);
  const ErrorNode* n = back.Head();
  EXPECT_STREQ(n->type->GetNames(n), "a,w,n,$module");
  EXPECT_STREQ(n->type->GetString(n, "a"), "alpha");
  EXPECT_EQ(std::u16string(n->type->GetWideString(n, "w")), u"wide \u00e9 \U0001F600");
  EXPECT_EQ(n->type->GetNumber(n, "n"), 0xFEDCBA9876543210ull);
  // Each name answers only for its own type.
  EXPECT_EQ(n->type->GetString(n, "w"), nullptr);
  EXPECT_EQ(n->type->GetWideString(n, "a"), nullptr);
  EXPECT_EQ(n->type->GetNumber(n, "a"), 0u);
  EXPECT_EQ(n->type->GetString(n, "missing"), nullptr);
  EXPECT_EQ(n->type->GetString(n, "alph"), nullptr);
  // Line 0 wrote no "$line" and reads back as 0; no file, no function.
  EXPECT_EQ(n->location.line, 0u);
  EXPECT_EQ(n->location.file, nullptr);
  EXPECT_EQ(n->location.function, nullptr);

  // A clone of a rebuilt record (shared head given a reason) answers the same.
  Error copy = back;
  // back still shares the head, so SetReason has to clone it; names and values must still resolve
  // in the clone.
  copy.SetReason(MakeError(LOCATION_HERE, 9));
  ASSERT_NE(copy.Head(), back.Head());
  EXPECT_EQ(Describe(copy.Head()), Describe(back.Head()));
}

// Hand-made inputs.
struct Writer {
  std::string s = "\x01";
  // Records are built in the order Record, parameters, End. Nothing enforces it, so a test can
  // leave out End or pass a bad type to make damage. The shifts give little-endian bytes on any
  // host: 0x30002 becomes 02 00 03 00.
  Writer& Record(uint32_t code, uint64_t tag, const std::string& message) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(code >> (8 * i)));
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(tag >> (8 * i)));
    s += message;
    s.push_back('\0');
    return *this;
  }
  Writer& Text(const std::string& name, char type, const std::string& value) {
    s += name;
    s.push_back('\0');
    s.push_back(type);
    s += value;
    s.push_back('\0');
    return *this;
  }
  Writer& Number(const std::string& name, uint64_t v) {
    s += name;
    s.push_back('\0');
    s.push_back('N');
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Writer& End() {
    s.push_back('\0');
    return *this;
  }
  // size() leaves out the string's own closing NUL, so a missing end byte is truly missing from
  // the input.
  Error Read() const {
    return DeserializeError(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
};

size_t Count(const Error& e) {
  size_t n = 0;
  for (const ErrorNode* p = e.Head(); p; p = p->next) ++n;
  return n;
}

TEST(ErrorBinary, ReaderStopsAtTheFirstDamagedRecord) {
  struct Case {
    const char* what;
    Writer input;
    size_t records;
  };
  // The last field counts the whole records before the damage, so damage in the second record
  // gives 1. The sequence e2 82 lacks its third byte, and c0 80 is a two-byte form of NUL that
  // UTF-8 forbids. The short number has 5 of its 8 bytes: four digits and the NUL that Text adds.
  const Case cases[] = {
      {"code 0 ends the chain",
       Writer().Record(1, 1, "a").End().Record(0, 2, "b").End().Record(3, 3, "c").End(), 1},
      {"bad UTF-8 message", Writer().Record(1, 1, "a").End().Record(2, 2, "\xff").End(), 1},
      {"overlong UTF-8 message", Writer().Record(1, 1, "\xc0\x80").End(), 0},
      {"bad UTF-8 in a wide value",
       Writer().Record(1, 1, "a").End().Record(2, 2, "b").Text("w", 'W', "\xe2\x82").End(), 1},
      {"unknown type byte", Writer().Record(1, 1, "a").End().Record(2, 2, "b").Text("x", 'Q', "").End(),
       1},
      {"name holding a comma",
       Writer().Record(1, 1, "a").End().Record(2, 2, "b").Text("x,y", 'A', "v").End(), 1},
      {"short number", Writer().Record(1, 1, "a").End().Record(2, 2, "b").Text("n", 'N', "1234"), 1},
      {"no terminator", Writer().Record(1, 1, "a").End().Record(2, 2, "b").Text("t", 'A', "v"), 1},
      {"bad version", [] {
         Writer w = Writer().Record(1, 1, "a").End();
         w.s[0] = 2;
         return w;
       }(), 0},
      {"fewer than 12 bytes left end the chain quietly",
       [] {
         Writer w = Writer().Record(1, 1, "a").End();
         w.s += std::string(11, '\x05');
         return w;
       }(),
       1},
  };
  for (const Case& c : cases) EXPECT_EQ(Count(c.input.Read()), c.records) << c.what;
}

TEST(ErrorBinary, LocationNamesWithOtherTypesAreParameters) {
  // The type byte decides: $line counts as location only as a number, $file only as text. So the
  // first $line stays a parameter and the second sets the line, 0x1200000007 & 0xFFFFFFFF = 7.
  Error e = Writer()
                .Record(0x40001, 9, "m")
                .Text("$line", 'A', "seven")
                .Number("$file", 3)
                .Text("$func", 'A', "Fn")
                .Number("$line", 0x1200000007ull)
                .End()
                .Read();
  ASSERT_EQ(e.Code(), 0x40001);
  const ErrorNode* n = e.Head();
  EXPECT_STREQ(n->type->GetNames(n), "$line,$file");
  EXPECT_STREQ(n->type->GetString(n, "$line"), "seven");
  EXPECT_EQ(n->type->GetNumber(n, "$file"), 3u);
  EXPECT_EQ(n->location.file, nullptr);
  EXPECT_STREQ(n->location.function, "Fn");
  EXPECT_EQ(n->location.line, 7u);  // the low 32 bits
}

// A chain with every record kind and parameter type.
Error SampleChain() {
  // Built from the tail up. Once a record is the reason of another it is shared, and a later
  // SetReason on it would change a private copy that the outer chain does not see.
  Error tail = MakeParamError(LOCATION_HERE, 0x30002);
  Error errno_record = MakeErrnoError(LOCATION_HERE, kErrorThreadCreate, -11);
  errno_record.SetReason(tail);
  Error system = SystemErrorRecord::Make(LOCATION_HERE, 0x80070005u);
  system.SetReason(errno_record);
  Error function = MakeFunctionError(LOCATION_HERE, 0x40005, u"Open \u00e9 failed", "CreateFileW");
  function.SetReason(system);
  Error head = MakeErrorW(LOCATION_HERE, 0x203001, u"Head \U0001F600");
  head.SetReason(function);
  return head;
}

// Sizes of rebuilt records stay in proportion to the input.
void ExpectBounded(const Error& e, size_t input_length) {
  for (const ErrorNode* n = e.Head(); n; n = n->next) {
    // Catches a reader that lets damaged input ask for large memory: for 100 bytes of input a node
    // may take at most 816 bytes beyond its fixed part.
    EXPECT_LE(n->size, sizeof(ErrorNode) + 16 + 8 * input_length);
  }
}

TEST(ErrorBinary, CutAndMutatedInputsGiveAPrefixOfTheChain) {
  Error chain = SampleChain();
  const Bytes bytes = SerializeError(chain);
  ASSERT_GT(bytes.size(), 100u);
  const std::vector<std::string> full = DescribeChain(chain);
  ASSERT_EQ(DescribeChain(DeserializeError(bytes.data(), bytes.size())), full);

  // Where each record ends (offset behind its terminator).
  std::vector<size_t> ends;
  {
    // A record counts once its end byte is in the input, so the first length at which the count
    // rises is that record's end. One end is added per length, since one more byte can finish at
    // most one record.
    for (size_t len = 1; len <= bytes.size(); ++len) {
      Error e = DeserializeError(bytes.data(), len);
      if (Count(e) > ends.size()) ends.push_back(len);
    }
  }
  ASSERT_EQ(ends.size(), full.size());
  ASSERT_EQ(ends.back(), bytes.size());

  for (size_t len = 0; len <= bytes.size(); ++len) {
    Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len));  // exact size for ASan
    Error e = DeserializeError(cut.data(), cut.size());
    std::vector<std::string> got = DescribeChain(e);
    size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= len) ++whole;
    ASSERT_EQ(got.size(), whole) << "length " << len;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], full[i]);
  }

  // Bytes with a meaning in the format (end mark, version, type letters, comma) and two that
  // cannot stand alone in UTF-8.
  const uint8_t values[] = {0x00, 0x01, 0xFF, 0x80, 'A', 'W', 'N', ','};
  for (size_t pos = 0; pos < bytes.size(); ++pos) {
    for (int variant = 0; variant < 10; ++variant) {
      Bytes m = bytes;
      if (variant < 8) {
        m[pos] = values[variant];
      } else {
        m[pos] ^= variant == 8 ? 0x01 : 0x40;
      }
      if (m == bytes) continue;
      Error e = DeserializeError(m.data(), m.size());
      ExpectBounded(e, m.size());
      std::vector<std::string> got = DescribeChain(e);
      // Records that end before the damaged byte come back unchanged.
      size_t intact = 0;
      while (intact < ends.size() && ends[intact] <= pos) ++intact;
      // An end equal to pos still counts as intact, because ends are offsets behind the end byte.
      // More records than that may come back, since a changed letter in a message still leaves a
      // valid record.
      ASSERT_GE(got.size(), intact) << "pos " << pos;
      for (size_t i = 0; i < intact; ++i) EXPECT_EQ(got[i], full[i]) << "pos " << pos;
      // Whatever was rebuilt can be written again.
      EXPECT_FALSE(SerializeError(e).empty());
    }
  }
}

TEST(ErrorBinary, RandomInputNeverCrashes) {
  std::mt19937 rng(12345);
  // Three of the 13 entries are NUL, so names, texts and records end often enough for parsing to
  // get deep.
  const char alphabet[] = {0, 0, 0, 1, 'A', 'W', 'N', '$', 'a', ',', '\xc3', '\xa9', '\xff'};
  for (int round = 0; round < 2000; ++round) {
    Bytes input(1 + rng() % 200);
    input[0] = 0x01;
    for (size_t i = 1; i < input.size(); ++i) {
      input[i] = rng() % 2 ? static_cast<uint8_t>(alphabet[rng() % sizeof alphabet])
                           : static_cast<uint8_t>(rng());
    }
    Error e = DeserializeError(input.data(), input.size());
    ExpectBounded(e, input.size());
    // The smallest record has 14 bytes: code 4, tag 8, the NUL of an empty message and the end
    // byte. 200 bytes can hold 14 records at most.
    EXPECT_LE(Count(e), input.size() / 14);
  }
}

TEST(DynamicBuffer, GrowsAndFailsCleanly) {
  DynamicBuffer b;
  EXPECT_TRUE(b.Write("abc", 3));
  EXPECT_TRUE(b.Write(nullptr, 2));  // zeros
  EXPECT_EQ(b.Length(), 5u);
  EXPECT_GE(b.Capacity(), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.Data()), 5), std::string("abc\0\0", 5));
  size_t before = b.Capacity();
  Bytes big(before + 1, 'x');
  EXPECT_TRUE(b.Write(big.data(), 1));  // within 1.5 times the old capacity or the need
  EXPECT_TRUE(b.WriteAt(1, "ZZ", 2));
  // 6 bytes are held, and 5 + 2 = 7 would pass the end; WriteAt overwrites but does not extend.
  EXPECT_FALSE(b.WriteAt(5, "ZZ", 2));  // beyond what was written
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.Data()), 6), std::string("aZZ\0\0x", 6));

  // A length that cannot exist fails like lack of memory: the buffer empties.
  EXPECT_FALSE(b.Write("q", SIZE_MAX - 2));
  // 6 held bytes plus SIZE_MAX - 2 would wrap to 3, which looks as if it fitted. The failure drops
  // the old contents too, not just the new write.
  EXPECT_EQ(b.Length(), 0u);
  EXPECT_EQ(b.Capacity(), 0u);
  EXPECT_EQ(b.Data(), nullptr);
  EXPECT_TRUE(b.Write("r", 1));
  // Release hands the array over, so the caller must free it and b starts again empty.
  std::unique_ptr<uint8_t[]> taken(b.Release());
  EXPECT_EQ(taken[0], 'r');
  EXPECT_EQ(b.Length(), 0u);
}

TEST(DynamicBuffer, GrowthFactor) {
  DynamicBuffer b;
  ASSERT_TRUE(b.Write(nullptr, 100));
  EXPECT_EQ(b.Capacity(), 100u);
  ASSERT_TRUE(b.Write(nullptr, 1));
  EXPECT_EQ(b.Capacity(), 150u);
  // Capacity grows to the larger of 1.5 times the old one and the need: 101 bytes gave 150, but
  // 101 + 200 = 301 is more than 225.
  ASSERT_TRUE(b.Write(nullptr, 200));
  EXPECT_EQ(b.Capacity(), 301u);
}

}  // namespace
}  // namespace Common
