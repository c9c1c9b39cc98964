// File data after the reply of a stream request: samples, each with a u32
// header (bits 0..30 the length, bit 31 on the last one), then one status
// word from the receiving side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/common/error.h"
#include "core/network/cairn/client/network_stream.h"

namespace Cairn {

// The largest sample the client takes from the service's announcements: an
// upload keeps up to one sample in memory, and the header has only 31 bits
// for the length.
inline constexpr uint32_t kMaxSampleSize = 64 * 1024 * 1024;

class SampledOutputStream {
 public:
  virtual void Write(const void* data, size_t length) = 0;
  // Sends what is buffered as the last sample and reads the closing status.
  virtual void Finish() = 0;
  virtual ~SampledOutputStream() = default;
};

class SampledInputStream {
 public:
  // Reads up to length bytes; count 0 only at the end of the data.
  virtual void Read(void* buffer, size_t length, size_t& count) = 0;
  virtual ~SampledInputStream() = default;
};

// Writes the samples of an upload on the connection.
class SampleSubmitter {
 public:
  // Disarms the connection's time-out: the request's own no longer runs.
  SampleSubmitter(std::shared_ptr<NetworkStream> connection, uint64_t sampleTimeoutMs);
  SampleSubmitter(const SampleSubmitter&) = delete;
  SampleSubmitter& operator=(const SampleSubmitter&) = delete;

  void Start(uint32_t length, bool last);
  void Write(const void* data, size_t length);
  void Finish();

  bool IsFinished() const { return finished_; }
  NetworkStream& Connection() { return *connection_; }

 private:
  std::shared_ptr<NetworkStream> connection_;
  uint32_t written_ = 0;
  uint32_t sampleSize_ = 0;
  bool last_ = false;
  bool finished_ = false;
  uint64_t sampleTimeoutMs_;
};

class MultiSampleOutput : public SampledOutputStream {
 public:
  MultiSampleOutput(std::shared_ptr<NetworkStream> connection, uint32_t sampleSize,
                    uint32_t firstSampleSize, uint64_t sampleTimeoutMs);
  // Unfinished: shuts the connection down, so it is never reused mid-stream.
  ~MultiSampleOutput() override;

  void Write(const void* data, size_t length) override;
  void Finish() override;

 private:
  SampleSubmitter submitter_;
  uint64_t base_ = 0;
  uint64_t boundary_;
  uint32_t sampleSize_;
  std::vector<uint8_t> buffer_;
};

class MultiSampleInputStream : public SampledInputStream {
 public:
  MultiSampleInputStream(std::shared_ptr<NetworkStream> connection, uint32_t largestSample,
                         uint64_t sampleTimeoutMs);
  // Unfinished: shuts the connection down.
  ~MultiSampleInputStream() override;

  void Read(void* buffer, size_t length, size_t& count) override;

 private:
  std::shared_ptr<NetworkStream> connection_;
  uint64_t position_ = 0;
  uint64_t sampleEnd_ = 0;
  bool last_ = false;
  uint32_t largestSample_;
  bool finished_ = false;
  bool waiting_ = false;  // the deadline for the next data byte is armed
  uint64_t sampleTimeoutMs_;
};

// The first sample has firstSampleSize bytes (sampleSize when 0), every
// later one sampleSize.
std::shared_ptr<SampledOutputStream> MakeSampledOutputStream(std::shared_ptr<NetworkStream> connection,
                                                             uint32_t sampleSize,
                                                             uint32_t firstSampleSize,
                                                             uint64_t sampleTimeoutMs);
std::shared_ptr<SampledInputStream> MakeSampledInputStream(std::shared_ptr<NetworkStream> connection,
                                                           uint32_t largestSample,
                                                           uint64_t sampleTimeoutMs);

}  // namespace Cairn
