/*
 * Checks the client's wire format in both directions, without a network. Writers are compared with
 * literal bytes, while readers run on a ScriptedStream whose script is mostly built with those
 * same writers, so the literal byte table is what anchors the format. Failure cases look at the
 * error code, at whether the destination kept its old value, and at whether the reader shut the
 * stream down. That last point separates input that merely ended from input that broke a rule and
 * left unread bytes behind.
 */
#include "core/network/cairn/client/serialize.h"

#include <gtest/gtest.h>

#include "core/network/cairn/client/errors.h"
#include "core/network/cairn/client/server_error.h"
#include "core/network/cairn/client/tests/scripted_stream.h"

namespace {

using cairn_test::Bytes;
using cairn_test::Concat;
using cairn_test::ScriptedStream;
using cairn_test::Wire;
using Cairn::operator<<;

// Returns 0 when nothing is thrown, so a test expecting an error code also fails if the action
// succeeds. Exceptions of other types pass through to the test framework.
int32_t CodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

// Numbers go out lowest byte first, and texts, byte strings and lists carry a four-byte count,
// which for the u64 list counts elements, not bytes. Capability n is bit n % 8 of byte n / 8: for
// {0, 3, 9} byte 0 is 1 + 8 = 0x09 and byte 1 is 0x02. The bitmap ends with the byte of the
// highest capability, yet an empty set still writes one zero byte.
TEST(WireWriters, ValuesHaveTheirExactBytes) {
  struct Case {
    const char* what;
    std::vector<uint8_t> written;
    std::vector<uint8_t> expected;
  } cases[] = {
      {"u8", Wire(uint8_t{0xAB}), Bytes({0xAB})},
      {"u16", Wire(uint16_t{0x0102}), Bytes({0x02, 0x01})},
      {"u32", Wire(uint32_t{0x01020304}), Bytes({4, 3, 2, 1})},
      {"u64", Wire(uint64_t{0x0102030405060708ULL}), Bytes({8, 7, 6, 5, 4, 3, 2, 1})},
      {"text ab", Wire(std::string("ab")), Bytes({2, 0, 0, 0, 0x61, 0x62})},
      {"empty text", Wire(std::string()), Bytes({0, 0, 0, 0})},
      {"bytes", Wire(std::vector<uint8_t>{9, 8}), Bytes({2, 0, 0, 0, 9, 8})},
      {"u64 list", Wire(std::vector<uint64_t>{1, 2}),
       Bytes({2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0})},
      {"empty u64 list", Wire(std::vector<uint64_t>{}), Bytes({0, 0, 0, 0})},
      {"caps 0 3 9", Wire(Cairn::AsCapabilitySet({0, 3, 9})), Bytes({2, 0, 0, 0, 0x09, 0x02})},
      {"caps 7", Wire(Cairn::AsCapabilitySet({7})), Bytes({1, 0, 0, 0, 0x80})},
      {"caps 8", Wire(Cairn::AsCapabilitySet({8})), Bytes({2, 0, 0, 0, 0x00, 0x01})},
      {"caps empty", Wire(Cairn::AsCapabilitySet({})), Bytes({1, 0, 0, 0, 0x00})},
      {"caps twice", Wire(Cairn::AsCapabilitySet({3, 3})), Bytes({1, 0, 0, 0, 0x08})},
  };
  // A non-fatal check, so one wrong encoding does not hide the results of the cases after it.
  for (const Case& c : cases) EXPECT_EQ(c.written, c.expected) << c.what;
}

TEST(WireWriters, ChainAppendsInOrder) {
  Cairn::Buffer buffer;
  buffer << std::string("n") << std::string("s") << uint64_t{7};
  EXPECT_EQ(buffer, Concat({Bytes({1, 0, 0, 0, 'n', 1, 0, 0, 0, 's'}), Bytes({7, 0, 0, 0, 0, 0, 0, 0})}));
}

TEST(WireReaders, NumbersAndTextsRoundTrip) {
  ScriptedStream s(Concat({Wire(uint8_t{1}, uint16_t{0xBEEF}, uint32_t{0xDEADBEEF}, uint64_t{0x1122334455667788ULL}),
                           Wire(std::string("hello"), std::string(), std::vector<uint8_t>{1, 2, 3})}));
  uint8_t a = 0;
  uint16_t b = 0;
  uint32_t c = 0;
  uint64_t d = 0;
  // The destinations start out filled, which would expose a reader that appends, or that skips the
  // assignment when the length is zero.
  std::string text = "old";
  std::string empty = "old";
  std::vector<uint8_t> bytes{7};
  // Values carry no type on the wire, so the order and widths here must repeat those of the script
  // above.
  s >> a >> b >> c >> d >> text >> empty >> bytes;
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0xBEEF);
  EXPECT_EQ(c, 0xDEADBEEFu);
  EXPECT_EQ(d, 0x1122334455667788ULL);
  EXPECT_EQ(text, "hello");
  EXPECT_EQ(empty, "");
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(s.Unread(), 0u);
  // Each number one Read; a text its length and one Read of its bytes, the
  // empty text only its length.
  EXPECT_EQ(s.reads, 4 + 2 + 1 + 2);
}

// The bitmap is scanned from bit 0 of byte 0 upwards: 0x81 gives 0 and 7, and 0x80 in the second
// byte gives 8 + 7 = 15. A bitmap of zero bytes and one without a set bit both decode to an empty
// list.
TEST(WireReaders, CapabilityBitmapsDecodeInIncreasingOrder) {
  struct Case {
    std::vector<uint8_t> wire;
    std::vector<uint32_t> expected;
  } cases[] = {
      {Bytes({2, 0, 0, 0, 0x09, 0x02}), {0, 3, 9}},
      {Bytes({3, 0, 0, 0, 0, 0, 0}), {}},
      {Bytes({0, 0, 0, 0}), {}},
      {Bytes({2, 0, 0, 0, 0x81, 0x80}), {0, 7, 15}},
  };
  for (const Case& c : cases) {
    ScriptedStream s(c.wire);
    // The stray 42 must vanish, also in the cases that decode to nothing.
    std::vector<uint32_t> caps{42};
    s >> Cairn::IntoCapabilitySet(caps);
    EXPECT_EQ(caps, c.expected);
  }
  // The order given to the encoder is lost in the bitmap, so the values come back sorted.
  EXPECT_EQ(Cairn::DecodeCapabilitySet(Cairn::EncodeCapabilitySet({31, 2, 200})),
            (std::vector<uint32_t>{2, 31, 200}));
}

TEST(WireReaders, FileInfoDividesTheTimeBy1000) {
  // Integer division drops the remainder: 1999 becomes 1 and 999 becomes 0. The two sizes are
  // taken over undivided.
  for (auto [raw, expected] : {std::pair<uint64_t, uint64_t>{1999, 1}, {1000, 1}, {999, 0}, {5001, 5}}) {
    ScriptedStream s(Wire(raw, uint64_t{10}, uint64_t{4096}));
    Cairn::FileInfoData info;
    s >> info;
    EXPECT_EQ(info.lastChangeTime, expected) << raw;
    EXPECT_EQ(info.logicalSize, 10u);
    EXPECT_EQ(info.physicalSize, 4096u);
    EXPECT_EQ(s.reads, 1);  // one Read of 24 bytes
  }
}

TEST(WireReaders, FileInfoMaps) {
  {
    ScriptedStream s(Wire(uint32_t{0}));
    // An entry is present beforehand, so a count of zero has to clear the map and not just add
    // nothing.
    Cairn::FileInfoMap map{{"x", {}}};
    s >> map;
    EXPECT_TRUE(map.empty());
  }
  {
    ScriptedStream s(Concat({Wire(uint32_t{2}, std::string("b"), uint64_t{3000}, uint64_t{1}, uint64_t{2}),
                             Wire(std::string("a"), uint64_t{0}, uint64_t{5}, uint64_t{6})}));
    Cairn::FileInfoMap map;
    s >> map;
    // Must come before the lookups below, because operator[] would insert a missing name and hide
    // its absence.
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.begin()->first, "a");
    EXPECT_EQ(map["b"], (Cairn::FileInfoData{3, 1, 2}));
    EXPECT_EQ(map["a"], (Cairn::FileInfoData{0, 5, 6}));
  }
  {
    // The same name twice, with different infos.
    ScriptedStream s(Concat({Wire(uint32_t{3}, std::string("a"), uint64_t{0}, uint64_t{1}, uint64_t{2}),
                             Wire(std::string("a"), uint64_t{9}, uint64_t{9}, uint64_t{9}),
                             Wire(std::string("c"), uint64_t{0}, uint64_t{0}, uint64_t{0})}));
    // Filled beforehand, so that the checks after the failure can tell an untouched destination
    // from one that was cleared or partly filled.
    Cairn::FileInfoMap map{{"keep", {1, 2, 3}}};
    try {
      s >> map;
      FAIL() << "no error";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), Cairn::kErrorProtocol);
      EXPECT_EQ(e.Message(), u"Duplicate keys found in map.");
      // Pins the error to the reader itself, not to a helper it calls.
      EXPECT_STREQ(e.Head()->location.function, "Cairn::operator>>");
      // The same listing would come again: final, and the name is told.
      EXPECT_EQ(e.GetReason().Code(), Cairn::kErrorServiceContradiction);
      EXPECT_EQ(e.GetReason().Message(),
                u"The service's listing names the file \"a\" twice, so the listing cannot be trusted.");
      EXPECT_TRUE(Cairn::IsFatalError(e));
    }
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.count("keep"), 1u);
    // The rest of the listing is still unread: the connection must go.
    EXPECT_TRUE(s.shutdown);
  }
}

// A name the service sends is shown as no other name: control characters,
// bytes that are not UTF-8, backslashes and quotes as \xNN, a long one cut.
TEST(WireReaders, ADuplicateNameIsShownAsNoOtherName) {
  // The bytes C2 9B are valid UTF-8, but they encode the control character U+009B and are
  // therefore escaped too. The 600-character name keeps its first 512 characters, and the dots
  // come on top of those.
  const struct {
    std::string name;
    std::u16string shown;
  } cases[] = {
      {"a\x1B]0;b\x07?", u"a\\x1B]0;b\\x07?"},
      {"caf\xE9\xC2\x9B", u"caf\\xE9\\xC2\\x9B"},
      // Marks and quotes inside are marked, so the quotes end only the name.
      {"q\"\\x1B\" twice", u"q\\x22\\x5Cx1B\\x22 twice"},
      {std::string(600, 'n'), std::u16string(512, u'n') + u"..."},
  };
  for (const auto& c : cases) {
    ScriptedStream s(Concat({Wire(uint32_t{2}, c.name, uint64_t{0}, uint64_t{1}, uint64_t{2}),
                             Wire(c.name, uint64_t{0}, uint64_t{1}, uint64_t{2})}));
    Cairn::FileInfoMap map;
    try {
      s >> map;
      // Records the failure without leaving the loop, so the remaining names are still tried; FAIL
      // would return from the test.
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetReason().Message(), u"The service's listing names the file \"" + c.shown +
                                             u"\" twice, so the listing cannot be trusted.");
    }
  }
}

TEST(WireReaders, U32ListsAndTheirPartialFailure) {
  ScriptedStream s(Wire(uint32_t{3}, uint32_t{7}, uint32_t{8}, uint32_t{9}));
  std::vector<uint32_t> list;
  s >> list;
  EXPECT_EQ(list, (std::vector<uint32_t>{7, 8, 9}));

  // A count of 3 with two values: the stream's error, destination untouched.
  ScriptedStream cut(Wire(uint32_t{3}, uint32_t{7}, uint32_t{8}));
  std::vector<uint32_t> kept{1};
  EXPECT_EQ(CodeOf([&] { cut >> kept; }), Cairn::kErrorEndOfStream);
  EXPECT_EQ(kept, (std::vector<uint32_t>{1}));

  // Long lists are read in pieces and still come out whole.
  std::vector<uint8_t> wire = Wire(uint32_t{10000});
  for (uint32_t i = 0; i < 10000; ++i) {
    // i is a uint32_t, so i * 3 is written as four bytes like any list element.
    auto v = Wire(i * 3);
    wire.insert(wire.end(), v.begin(), v.end());
  }
  ScriptedStream big(wire);
  // list still holds the three values read earlier; a size of exactly 10000 shows that they were
  // replaced.
  big >> list;
  ASSERT_EQ(list.size(), 10000u);
  EXPECT_EQ(list[9999], 29997u);
}

TEST(WireReaders, StreamEndingInsideAValueFails) {
  // Two bytes where a four-byte number is due.
  ScriptedStream s(Bytes({1, 2}));
  uint32_t v = 5;
  EXPECT_EQ(CodeOf([&] { s >> v; }), Cairn::kErrorEndOfStream);

  // Here the length arrives whole and the body is short: 5 bytes announced, 2 present.
  ScriptedStream text(Bytes({5, 0, 0, 0, 'a', 'b'}));
  std::string t;
  EXPECT_EQ(CodeOf([&] { text >> t; }), Cairn::kErrorEndOfStream);

  // The script is empty as well, but the stream tests for shutdown first, so the closed-socket
  // error is the one that appears.
  ScriptedStream closed;
  closed.Shutdown();
  EXPECT_EQ(CodeOf([&] { closed >> v; }), Cairn::kErrorSocketClosed);
}

// Each script holds only the count. A reader that went on to the body would meet the end of the
// stream, so the protocol error shows that the count is refused before the body is touched. The
// stream is shut down because the announced body would otherwise be taken for the next value.
TEST(WireReaders, LengthsBeyondTheirBoundsAreProtocolErrors) {
  struct Case {
    const char* what;
    uint32_t count;
    std::function<void(ScriptedStream&)> read;
  } cases[] = {
      {"text", Cairn::kMaxTextLength + 1, [](ScriptedStream& s) { std::string t; s >> t; }},
      {"bytes", Cairn::kMaxBytesLength + 1, [](ScriptedStream& s) { std::vector<uint8_t> b; s >> b; }},
      {"caps", Cairn::kMaxBytesLength + 1,
       [](ScriptedStream& s) { std::vector<uint32_t> c; s >> Cairn::IntoCapabilitySet(c); }},
      {"u32 list", Cairn::kMaxListCount + 1, [](ScriptedStream& s) { std::vector<uint32_t> l; s >> l; }},
      {"map", Cairn::kMaxMapCount + 1, [](ScriptedStream& s) { Cairn::FileInfoMap m; s >> m; }},
      {"huge text", 0xFFFFFFFFu, [](ScriptedStream& s) { std::string t; s >> t; }},
  };
  for (const Case& c : cases) {
    ScriptedStream s(Wire(c.count));
    EXPECT_EQ(CodeOf([&] { c.read(s); }), Cairn::kErrorProtocol) << c.what;
    EXPECT_TRUE(s.shutdown) << c.what;
  }
  // At the bound itself a text is taken.
  ScriptedStream s(Concat({Wire(Cairn::kMaxTextLength), std::vector<uint8_t>(Cairn::kMaxTextLength, 'x')}));
  std::string t;
  s >> t;
  EXPECT_EQ(t.size(), Cairn::kMaxTextLength);
  EXPECT_FALSE(s.shutdown);
}

TEST(WireTextForms, ListsForTheDeveloperTrace) {
  EXPECT_EQ(Cairn::U64ListToText({0, 4096}), "[0,4096]");
  EXPECT_EQ(Cairn::U64ListToText({}), "[]");
  // Each capability is followed by a comma and a space, the last one included; the u64 form puts
  // bare commas between its values.
  EXPECT_EQ(Cairn::CapabilityListToText({1, 3}), "[1, 3, ]");
  EXPECT_EQ(Cairn::CapabilityListToText({}), "[]");
}

}  // namespace
