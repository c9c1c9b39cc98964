/*
 * Cuts an upload into samples and joins the samples of a download back into plain bytes, over one
 * NetworkStream. On the way out MultiSampleOutput holds data back until it knows whether a sample
 * is the last, then passes it to SampleSubmitter: Start, Write and, after the last sample, Finish,
 * which reads the peer's status. On the way in MultiSampleInputStream compares position_ with
 * sampleEnd_ and takes the next header when they meet. A stream destroyed before the closing
 * status has arrived shuts its connection down.
 */
#include "core/network/cairn/client/sampled_stream.h"

#include <algorithm>
#include <limits>

#include "core/common/debug_trace.h"
#include "core/network/cairn/client/errors.h"
#include "core/network/cairn/client/request.h"
#include "core/network/cairn/client/serialize.h"

namespace Cairn {
namespace {

constexpr uint32_t kLastSampleBit = 0x80000000u;
constexpr size_t kInputPiece = 16 * 1024;

// Clamps because a plain cast would turn 4294967296 ms into 0, the value that disarms the
// time-out.
uint32_t TimeoutArg(uint64_t ms) {
  return static_cast<uint32_t>(std::min<uint64_t>(ms, std::numeric_limits<uint32_t>::max()));
}

Common::Error NetworkTimeout() {
  return Common::MakeErrorA(LOCATION_HERE, kErrorNetworkTimeout, "Network timeout.");
}

// Called from destructors, where an escaping exception would end the process.
void ShutdownQuietly(NetworkStream& connection) {
  try {
    connection.Shutdown();
  } catch (...) {
    // Nothing more to do for a connection that is going away.
  }
}

}  // namespace

SampleSubmitter::SampleSubmitter(std::shared_ptr<NetworkStream> connection, uint64_t sampleTimeoutMs)
    : connection_(std::move(connection)), sampleTimeoutMs_(sampleTimeoutMs) {
  connection_->SetTimeout(0, Common::Error::NoError());
}

// Sends nothing yet: the header goes out with the first Write. The first check also passes on a
// new object, where both counters are 0. Zero length is refused because Write takes sampleSize_ 0
// as "not started".
void SampleSubmitter::Start(uint32_t length, bool last) {
  if (written_ != sampleSize_) {
    throw Common::MakeErrorA(LOCATION_HERE, kErrorProtocol, "Previous sample is not finished.");
  }
  if (length == 0) throw Common::MakeErrorA(LOCATION_HERE, kErrorChunkSize, "Chunk size is zero.");
  if (finished_) {
    throw Common::MakeErrorA(LOCATION_HERE, kErrorProtocol, "Attempt to submit new sample after finish.");
  }
  sampleSize_ = length;
  written_ = 0;
  last_ = last;
}

void SampleSubmitter::Write(const void* data, size_t length) {
  if (finished_) {
    throw Common::MakeErrorA(LOCATION_HERE, kErrorProtocol, "Attempt to submit new sample after finish.");
  }
  if (sampleSize_ == 0) throw Common::MakeErrorA(LOCATION_HERE, kErrorProtocol, "Sample is not started");
  // Testing length first keeps sampleSize_ - length from wrapping. With size 10 and 6 bytes
  // written, 4 more pass (6 > 6 is false) and 5 are refused (6 > 5).
  if (last_ && (length > sampleSize_ || written_ > sampleSize_ - length)) {
    throw Common::MakeErrorA(LOCATION_HERE, kErrorChunkSize, "Chunk size too big.");
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  while (length > 0) {
    // Either the sample has not begun, or one that is not the last is full and further data opens
    // another of the same size. Start(4, false) and a Write of 10 bytes give samples of 4, 4 and
    // 2, and 2 more bytes are due before the next Start.
    if (written_ == 0 || written_ == sampleSize_) {
      Common::DebugTrace(LOCATION_HERE, "Starting %s output sample of size %u", last_ ? "last" : "new",
                         sampleSize_);
      written_ = 0;
      connection_->SetTimeout(TimeoutArg(sampleTimeoutMs_), NetworkTimeout());
      Buffer header;
      header << static_cast<uint32_t>(sampleSize_ | (last_ ? kLastSampleBit : 0));
      const uint32_t k = static_cast<uint32_t>(std::min<size_t>(sampleSize_, length));
      // The header travels with the sample's first bytes.
      connection_->WriteGathered(header.data(), header.size(), bytes, k);
      written_ += k;
      bytes += k;
      length -= k;
      continue;
    }
    const uint32_t k = static_cast<uint32_t>(std::min<size_t>(sampleSize_ - written_, length));
    connection_->Write(bytes, k);
    written_ += k;
    bytes += k;
    length -= k;
  }
}

void SampleSubmitter::Finish() {
  if (finished_) throw Common::MakeErrorA(LOCATION_HERE, kErrorProtocol, "Already finished.");
  if (written_ != sampleSize_) {
    throw Common::MakeErrorA(LOCATION_HERE, kErrorProtocol, "Incomplete sample upload.");
  }
  if (!last_) {
    throw Common::MakeErrorA(LOCATION_HERE, kErrorProtocol, "Previous sample is not marked as last one.");
  }
  Common::Error status;
  *connection_ >> status;
  Common::DebugTrace(LOCATION_HERE, "Output streaming finished");
  // Set before the status is judged: a refusal still completes the exchange, so the connection
  // stays open. If reading the status throws, the flag stays false and the destructor shuts the
  // connection down.
  finished_ = true;
  connection_->SetTimeout(0, Common::Error::NoError());
  status.ThrowIfFailed();
}

MultiSampleOutput::MultiSampleOutput(std::shared_ptr<NetworkStream> connection, uint32_t sampleSize,
                                     uint32_t firstSampleSize, uint64_t sampleTimeoutMs)
    : submitter_(std::move(connection), sampleTimeoutMs),
      boundary_(firstSampleSize != 0 ? firstSampleSize : sampleSize),
      sampleSize_(sampleSize) {}

MultiSampleOutput::~MultiSampleOutput() {
  if (!submitter_.IsFinished()) ShutdownQuietly(submitter_.Connection());
}

// base_ counts the bytes already sent, boundary_ is the offset where the current sample ends. With
// sampleSize 100 and firstSampleSize 40, a first Write of 50 bytes sends 40, moves base_ to 40 and
// boundary_ to 140, and buffers 10. A first Write of exactly 40 sends nothing.
void MultiSampleOutput::Write(const void* data, size_t length) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const uint64_t buffered = buffer_.size();
    // A sample goes out only once data beyond its end arrives, so something
    // is always left for the last sample.
    if (buffered + base_ + length <= boundary_) {
      buffer_.insert(buffer_.end(), bytes, bytes + length);
      return;
    }
    const uint64_t room = boundary_ - base_ - buffered;
    submitter_.Start(static_cast<uint32_t>(boundary_ - base_), false);
    if (!buffer_.empty()) submitter_.Write(buffer_.data(), buffer_.size());
    submitter_.Write(bytes, static_cast<size_t>(room));
    buffer_.clear();
    base_ = boundary_;
    boundary_ += sampleSize_;
    bytes += room;
    length -= static_cast<size_t>(room);
  }
}

void MultiSampleOutput::Finish() {
  // A Write that took data leaves at least one byte buffered, so an empty buffer means that
  // nothing was written or the last sample has already gone. No sample or status follows then.
  if (buffer_.empty()) return;
  submitter_.Start(static_cast<uint32_t>(buffer_.size()), true);
  submitter_.Write(buffer_.data(), buffer_.size());
  buffer_.clear();
  submitter_.Finish();
}

MultiSampleInputStream::MultiSampleInputStream(std::shared_ptr<NetworkStream> connection,
                                               uint32_t largestSample, uint64_t sampleTimeoutMs)
    : connection_(std::move(connection)), largestSample_(largestSample), sampleTimeoutMs_(sampleTimeoutMs) {}

MultiSampleInputStream::~MultiSampleInputStream() {
  if (!finished_) ShutdownQuietly(*connection_);
}

void MultiSampleInputStream::Read(void* buffer, size_t length, size_t& count) {
  count = 0;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    if (position_ == sampleEnd_) {
      if (last_) {
        connection_->SetTimeout(0, Common::Error::NoError());
        return;
      }
      // The deadline runs from the last data byte: samples that carry
      // nothing do not move it.
      if (!waiting_) {
        connection_->SetTimeout(TimeoutArg(sampleTimeoutMs_), NetworkTimeout());
        waiting_ = true;
      }
      uint32_t header = 0;
      *connection_ >> header;
      last_ = (header & kLastSampleBit) != 0;
      const uint32_t sample = header & ~kLastSampleBit;
      if (sample > largestSample_) {
        connection_->Shutdown();
        throw Common::MakeErrorA(LOCATION_HERE, kErrorProtocol, "Invalid sample length");
      }
      Common::DebugTrace(LOCATION_HERE, "Started %s input sample of size %u", last_ ? "last" : "new", sample);
      sampleEnd_ += sample;
    }
    // In pieces of at most a TLS record's payload: a connection cut inside a
    // sample loses at most one piece, and count holds what arrived before.
    size_t k = static_cast<size_t>(std::min<uint64_t>(length, sampleEnd_ - position_));
    while (k > 0) {
      const size_t piece = std::min<size_t>(k, kInputPiece);
      connection_->Read(out, piece);
      waiting_ = false;
      position_ += piece;
      count += piece;
      out += piece;
      length -= piece;
      k -= piece;
    }
    // The status is read together with the last byte, so a caller that asks for exactly the size
    // of the data still leaves a finished stream. A failed status is thrown with count already
    // holding the delivered bytes.
    if (position_ == sampleEnd_ && last_) {
      Common::Error status;
      *connection_ >> status;
      Common::DebugTrace(LOCATION_HERE, "Input streaming finished");
      finished_ = true;
      connection_->SetTimeout(0, Common::Error::NoError());
      status.ThrowIfFailed();
    }
  }
}

std::shared_ptr<SampledOutputStream> MakeSampledOutputStream(std::shared_ptr<NetworkStream> connection,
                                                             uint32_t sampleSize,
                                                             uint32_t firstSampleSize,
                                                             uint64_t sampleTimeoutMs) {
  return std::make_shared<MultiSampleOutput>(std::move(connection), sampleSize, firstSampleSize,
                                             sampleTimeoutMs);
}

std::shared_ptr<SampledInputStream> MakeSampledInputStream(std::shared_ptr<NetworkStream> connection,
                                                           uint32_t largestSample,
                                                           uint64_t sampleTimeoutMs) {
  return std::make_shared<MultiSampleInputStream>(std::move(connection), largestSample, sampleTimeoutMs);
}

}  // namespace Cairn
