/*
 * Checks the sample framing used for uploads and downloads over one connection. Each sample is a
 * little-endian 32-bit header followed by its data; the header's top bit marks the last sample and
 * the other bits hold the length, and a 32-bit status closes the transfer. The output stream cuts
 * written bytes into samples, the submitter enforces the order of steps for samples of a declared
 * size, and the input stream joins samples back into plain bytes. An input or output stream that
 * reached its end leaves the connection open, while one dropped earlier shuts it down. Scripted
 * streams supply the incoming bytes and record writes, time-outs and shutdowns.
 */
#include "core/network/cairn/client/sampled_stream.h"

#include <gtest/gtest.h>

#include "core/network/cairn/client/errors.h"
#include "core/network/cairn/client/tests/scripted_stream.h"

namespace {

using cairn_test::Bytes;
using cairn_test::Concat;
using cairn_test::ScriptedStream;
using cairn_test::Text;
using cairn_test::Wire;
using Cairn::operator<<;

constexpr uint64_t kSampleTimeout = 330000;

// The default code 0 stands for an action that did not throw.
struct Failure {
  int32_t code = 0;
  std::u16string text;
};

// Turns a thrown Common::Error into a value that can be compared, so a test can go on using the
// stream after a failure. Other exception types pass through and fail the test.
Failure FailureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Common::Error& e) {
    return {e.Code(), e.Message()};
  }
  return {};
}

std::vector<uint8_t> Status(uint32_t s) { return Wire(s); }

TEST(SampledOutput, FirstSampleSizeThenSampleSize) {
  auto s = std::make_shared<ScriptedStream>(Status(0));
  // The first sample takes 2 bytes and later ones up to 4.
  auto out = Cairn::MakeSampledOutputStream(s, 4, 2, kSampleTimeout);
  // Creating the stream disarms the request's time-out.
  ASSERT_EQ(s->timeouts.size(), 1u);
  EXPECT_EQ(s->timeouts[0], (std::pair<uint32_t, int32_t>{0, 0}));

  out->Write("abcdefg", 7);
  // Seven bytes are cut into "ab" and "cdef", and "g" is held back. A header has to say whether
  // its sample is the last, which is not known until more data or Finish arrives.
  EXPECT_EQ(s->output, Concat({Bytes({2, 0, 0, 0}), Text("ab"), Bytes({4, 0, 0, 0}), Text("cdef")}));
  s->output.clear();
  out->Finish();
  // Length 1 with the top bit of the fourth byte set: Finish sends what was held back as the last
  // sample.
  EXPECT_EQ(s->output, Concat({Bytes({1, 0, 0, 0x80}), Text("g")}));
  EXPECT_EQ(s->Unread(), 0u);  // the status was read
  // Every sample arms the sample time-out; the end disarms it.
  const std::vector<std::pair<uint32_t, int32_t>> expected = {
      {0, 0}, {330000, Cairn::kErrorNetworkTimeout}, {330000, Cairn::kErrorNetworkTimeout},
      {330000, Cairn::kErrorNetworkTimeout}, {0, 0}};
  EXPECT_EQ(s->timeouts, expected);
  out.reset();
  EXPECT_FALSE(s->shutdown);
}

// Exactly one full sample is still held back, since these 4 bytes may turn out to be the last
// ones. A first sample size of 0 means that the ordinary size applies from the start.
TEST(SampledOutput, NothingGoesOutUntilDataPassesTheSampleEnd) {
  auto s = std::make_shared<ScriptedStream>(Status(0));
  auto out = Cairn::MakeSampledOutputStream(s, 4, 0, kSampleTimeout);
  out->Write("wxyz", 4);
  EXPECT_TRUE(s->output.empty());
  out->Finish();
  EXPECT_EQ(s->output, Concat({Bytes({4, 0, 0, 0x80}), Text("wxyz")}));
  EXPECT_EQ(s->Unread(), 0u);
}

TEST(SampledOutput, EightBytesOfSampleSizeFour) {
  auto s = std::make_shared<ScriptedStream>(Status(0));
  auto out = Cairn::MakeSampledOutputStream(s, 4, 0, kSampleTimeout);
  // The first four bytes go out because data follows them. The second four fill a sample exactly
  // with nothing beyond, so they wait for Finish, which sends them with the last mark.
  out->Write("12345678", 8);
  EXPECT_EQ(s->output, Concat({Bytes({4, 0, 0, 0}), Text("1234")}));
  out->Finish();
  EXPECT_EQ(s->output, Concat({Bytes({4, 0, 0, 0}), Text("1234"), Bytes({4, 0, 0, 0x80}), Text("5678")}));
  // A second Finish has nothing buffered and does nothing at all.
  const size_t reads = static_cast<size_t>(s->reads);
  out->Finish();
  EXPECT_EQ(static_cast<size_t>(s->reads), reads);
}

TEST(SampledOutput, ByteByByteWritesMakeTheSameSamples) {
  auto s = std::make_shared<ScriptedStream>(Status(0));
  auto out = Cairn::MakeSampledOutputStream(s, 3, 2, kSampleTimeout);
  // Ten single-byte writes with sizes 2 and then 3 give "ab", "cde", "fgh" and a last "ij". The
  // cuts depend on the byte count and not on how the data was split into writes.
  for (char c : std::string("abcdefghij")) out->Write(&c, 1);
  out->Finish();
  EXPECT_EQ(s->output, Concat({Bytes({2, 0, 0, 0}), Text("ab"), Bytes({3, 0, 0, 0}), Text("cde"),
                               Bytes({3, 0, 0, 0}), Text("fgh"), Bytes({2, 0, 0, 0x80}), Text("ij")}));
}

TEST(SampledOutput, BadClosingStatusIsThrownAfterFinishing) {
  auto s = std::make_shared<ScriptedStream>(Status(0x98005D));
  auto out = Cairn::MakeSampledOutputStream(s, 4, 0, kSampleTimeout);
  out->Write("ab", 2);
  // The last sample has gone out and the status has been read by the time this throws, so the
  // stream counts as finished. That is why dropping it below does not shut the connection down.
  Failure f = FailureOf([&] { out->Finish(); });
  EXPECT_EQ(f.code, 0x40004);  // quota exceeded, converted
  out.reset();
  EXPECT_FALSE(s->shutdown) << "a finished stream leaves the connection usable";
}

// In both cases no last sample was sent, so the transfer on the wire is incomplete and the
// connection cannot carry another request.
TEST(SampledOutput, UnfinishedStreamsShutTheConnectionDown) {
  {
    auto s = std::make_shared<ScriptedStream>();
    Cairn::MakeSampledOutputStream(s, 4, 0, kSampleTimeout).reset();
    EXPECT_TRUE(s->shutdown) << "nothing written";
  }
  {
    auto s = std::make_shared<ScriptedStream>();
    auto out = Cairn::MakeSampledOutputStream(s, 4, 0, kSampleTimeout);
    out->Write("123456", 6);
    out.reset();
    EXPECT_TRUE(s->shutdown) << "written, not finished";
  }
}

TEST(SampledOutput, AnnouncedSampleSizeZero) {
  auto s = std::make_shared<ScriptedStream>();
  auto out = Cairn::MakeSampledOutputStream(s, 0, 0, kSampleTimeout);
  Failure f = FailureOf([&] { out->Write("a", 1); });
  EXPECT_EQ(f.code, Cairn::kErrorChunkSize);
  EXPECT_EQ(f.text, u"Chunk size is zero.");

  // With a first sample, the failure comes with the data beyond it.
  auto s2 = std::make_shared<ScriptedStream>();
  auto out2 = Cairn::MakeSampledOutputStream(s2, 0, 2, kSampleTimeout);
  // These two bytes fit the first sample, whose size of 2 is valid. Only the third byte needs a
  // sample of the ordinary size, which is zero.
  out2->Write("ab", 2);
  f = FailureOf([&] { out2->Write("c", 1); });
  EXPECT_EQ(f.text, u"Chunk size is zero.");
}

// All steps act on one submitter, so each depends on the state left by those before it and their
// order must be kept.
TEST(SampleSubmitter, ChecksInOrder) {
  auto s = std::make_shared<ScriptedStream>(Status(0));
  Cairn::SampleSubmitter sub(s, kSampleTimeout);
  struct Step {
    std::function<void()> action;
    int32_t code;
    const char16_t* text;
  };
  // A refused step changes nothing: after Start(2, false) and "a", the early Start and Finish
  // fail, yet "b" still completes the sample. Writing "cd" then opens another sample of the same
  // size without a new Start, allowed because the previous one was not the last. In the last
  // sample of 3, "xyzw" is too long, "xy" leaves room for 1, "zw" is refused whole, and "z" fills
  // it. After Finish, nothing more is accepted.
  const Step steps[] = {
      {[&] { sub.Write("a", 1); }, Cairn::kErrorProtocol, u"Sample is not started"},
      {[&] { sub.Start(0, false); }, Cairn::kErrorChunkSize, u"Chunk size is zero."},
      {[&] { sub.Start(2, false); }, 0, nullptr},
      {[&] { sub.Write("a", 1); }, 0, nullptr},
      {[&] { sub.Start(2, true); }, Cairn::kErrorProtocol, u"Previous sample is not finished."},
      {[&] { sub.Finish(); }, Cairn::kErrorProtocol, u"Incomplete sample upload."},
      {[&] { sub.Write("b", 1); }, 0, nullptr},
      {[&] { sub.Finish(); }, Cairn::kErrorProtocol, u"Previous sample is not marked as last one."},
      // A sample that is not the last continues into a further one.
      {[&] { sub.Write("cd", 2); }, 0, nullptr},
      {[&] { sub.Start(3, true); }, 0, nullptr},
      {[&] { sub.Write("xyzw", 4); }, Cairn::kErrorChunkSize, u"Chunk size too big."},
      {[&] { sub.Write("xy", 2); }, 0, nullptr},
      {[&] { sub.Write("zw", 2); }, Cairn::kErrorChunkSize, u"Chunk size too big."},
      {[&] { sub.Write("z", 1); }, 0, nullptr},
      {[&] { sub.Finish(); }, 0, nullptr},
      {[&] { sub.Finish(); }, Cairn::kErrorProtocol, u"Already finished."},
      {[&] { sub.Start(1, true); }, Cairn::kErrorProtocol, u"Attempt to submit new sample after finish."},
      {[&] { sub.Write("a", 1); }, Cairn::kErrorProtocol, u"Attempt to submit new sample after finish."},
  };
  int i = 0;
  for (const Step& step : steps) {
    Failure f = FailureOf(step.action);
    EXPECT_EQ(f.code, step.code) << "step " << i;
    if (step.text) {
      EXPECT_EQ(f.text, step.text) << "step " << i;
    }
    ++i;
  }
  // Only the accepted writes appear. No part of a refused "xyzw" or "zw" was sent before its size
  // check failed.
  EXPECT_EQ(s->output, Concat({Bytes({2, 0, 0, 0}), Text("ab"), Bytes({2, 0, 0, 0}), Text("cd"),
                               Bytes({3, 0, 0, 0x80}), Text("xyz")}));
}

// The largest argument limits the length a sample header may announce; a longer one is a protocol
// error.
std::shared_ptr<Cairn::SampledInputStream> Input(const std::shared_ptr<ScriptedStream>& s, uint32_t largest = 10) {
  return Cairn::MakeSampledInputStream(s, largest, kSampleTimeout);
}

TEST(SampledInput, EmptyLastSampleEndsAtOnce) {
  // A header of length 0 with the last mark, followed at once by the closing status: an empty
  // transfer.
  auto s = std::make_shared<ScriptedStream>(Concat({Bytes({0, 0, 0, 0x80}), Status(0)}));
  auto in = Input(s);
  char buf[4];
  // Starts at 99 so that the check proves Read sets the count even when it delivers nothing.
  size_t count = 99;
  in->Read(buf, sizeof buf, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(s->Unread(), 0u);
  in->Read(buf, sizeof buf, count);
  EXPECT_EQ(count, 0u);
  in.reset();
  EXPECT_FALSE(s->shutdown);
}

TEST(SampledInput, SamplesJoinAndTheClosingStatusIsRead) {
  // Three samples: "abc", an empty one without the last mark, and "de" as the last. The empty one
  // must not be taken for the end of the data.
  auto s = std::make_shared<ScriptedStream>(
      Concat({Bytes({3, 0, 0, 0}), Text("abc"), Bytes({0, 0, 0, 0}), Bytes({2, 0, 0, 0x80}), Text("de"), Status(0)}));
  auto in = Input(s);
  char buf[10];
  size_t count = 0;
  // The buffer has room for more than the 5 bytes sent, so one call goes on through all samples
  // and also reads the closing status.
  in->Read(buf, sizeof buf, count);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(std::string(buf, 5), "abcde");
  EXPECT_EQ(s->Unread(), 0u);
  // Each wait for data armed the sample time-out: the first header, and the
  // one after "abc"; the empty sample did not arm it again, so the header
  // after it still ran against the same deadline. The end disarmed it.
  ASSERT_GE(s->timeouts.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(s->timeouts[i], (std::pair<uint32_t, int32_t>{330000, Cairn::kErrorNetworkTimeout})) << i;
  }
  for (size_t i = 2; i < s->timeouts.size(); ++i) EXPECT_EQ(s->timeouts[i], (std::pair<uint32_t, int32_t>{0, 0})) << i;
  in->Read(buf, sizeof buf, count);
  EXPECT_EQ(count, 0u);
  in.reset();
  EXPECT_FALSE(s->shutdown);
}

TEST(SampledInput, SmallReadsAcrossSampleBoundaries) {
  auto s = std::make_shared<ScriptedStream>(
      Concat({Bytes({3, 0, 0, 0}), Text("abc"), Bytes({3, 0, 0, 0x80}), Text("def"), Status(0)}));
  auto in = Input(s);
  std::string all;
  char buf[2];
  size_t count = 0;
  // A count of zero is the only sign of the end. The 2-byte buffer does not line up with the
  // 3-byte samples, so a sample's remainder has to be kept between calls.
  do {
    in->Read(buf, sizeof buf, count);
    all.append(buf, count);
  } while (count > 0);
  EXPECT_EQ(all, "abcdef");
  EXPECT_EQ(s->Unread(), 0u);
}

TEST(SampledInput, OversizedSampleShutsTheConnectionDown) {
  // The header announces 11 bytes where 10 is the most allowed. The connection is shut down, as
  // the position in the incoming data can no longer be relied on.
  auto s = std::make_shared<ScriptedStream>(Concat({Bytes({11, 0, 0, 0}), std::vector<uint8_t>(11, 'x')}));
  auto in = Input(s, 10);
  char buf[16];
  size_t count = 0;
  Failure f = FailureOf([&] { in->Read(buf, sizeof buf, count); });
  EXPECT_EQ(f.code, Cairn::kErrorProtocol);
  EXPECT_EQ(f.text, u"Invalid sample length");
  EXPECT_TRUE(s->shutdown);
}

TEST(SampledInput, BadClosingStatusIsThrownOnce) {
  auto s = std::make_shared<ScriptedStream>(Concat({Bytes({1, 0, 0, 0x80}), Text("a"), Status(0x980028)}));
  auto in = Input(s);
  char buf[4];
  size_t count = 0;
  // The error comes from the call that reaches the end of the data, since the closing status is
  // read there. Later reads just report the end, and the connection stays open because the
  // transfer was read in full.
  Failure f = FailureOf([&] { in->Read(buf, sizeof buf, count); });
  EXPECT_EQ(f.code, 0x40011);
  in->Read(buf, sizeof buf, count);
  EXPECT_EQ(count, 0u);
  in.reset();
  EXPECT_FALSE(s->shutdown);
}

TEST(SampledInput, DestroyedBeforeTheLastSampleShutsDown) {
  auto s = std::make_shared<ScriptedStream>(Concat({Bytes({3, 0, 0, 0}), Text("abc"), Bytes({1, 0, 0, 0x80})}));
  auto in = Input(s);
  // Exactly the size of the first sample, so Read returns with a full buffer before it meets the
  // last sample. Dropping the stream then leaves unread data behind, hence the shutdown.
  char buf[3];
  size_t count = 0;
  in->Read(buf, sizeof buf, count);
  EXPECT_EQ(count, 3u);
  in.reset();
  EXPECT_TRUE(s->shutdown);
}

TEST(SampledInput, ConnectionEndingInsideASample) {
  // The header promises 5 bytes but only 2 follow. The read must fail with the end of stream error
  // and not pass the short data off as complete.
  auto s = std::make_shared<ScriptedStream>(Concat({Bytes({5, 0, 0, 0}), Text("ab")}));
  auto in = Input(s);
  char buf[8];
  size_t count = 0;
  EXPECT_EQ(FailureOf([&] { in->Read(buf, sizeof buf, count); }).code, Cairn::kErrorEndOfStream);
}

}  // namespace
