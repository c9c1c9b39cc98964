// A short tour of the foundation library: an error chain with a system
// reason, its text and binary forms, a GUID, the time and the thread pool.
#include <cstdio>
#include <string>

#include "core/common/base64.h"
#include "core/common/datetime.h"
#include "core/common/error.h"
#include "core/common/error_binary.h"
#include "core/common/guid.h"
#include "core/common/system_error.h"
#include "core/common/text.h"
#include "core/common/thread.h"
#include "core/common/thread_pool.h"
#include "platform/win/errors.h"

namespace {

// The result travels as the exit code, so it is held to 32 bits: a bound of 1000 gives 500500, and
// 92681 is the largest bound whose sum still fits.
uint32_t SumTo(void* arg) {
  auto n = *static_cast<uint32_t*>(arg);
  uint32_t sum = 0;
  for (uint32_t i = 1; i <= n; ++i) sum += i;
  return sum;
}

// Walks from the head to the last reason by replacing e with its own reason; the caller's error
// keeps the chain alive meanwhile.
void PrintChain(const Common::Error& error) {
  int depth = 0;
  for (Common::Error e = error; !e.Empty(); e = e.GetReason(), ++depth) {
    // The width argument pads an empty string, so the head is indented by two blanks and its first
    // reason by four.
    std::printf("  %*s%s \"%s\"\n", depth * 2, "", Common::ErrorToText(e).c_str(),
                Common::WideToUtf8String(e.Message()).c_str());
  }
}

}  // namespace

int main() {
  Common::Error error = Common::MakeErrorW(LOCATION_HERE, 0x4000e, u"The operation is not supported.");
  error.AddWindowsError(ERROR_ACCESS_DENIED);
  std::printf("An error chain:\n");
  PrintChain(error);

  std::vector<uint8_t> bytes = Common::SerializeError(error);
  // Four characters for each started group of three bytes, sized beforehand because the encoder
  // writes straight into the string: 100 bytes need 4 * (102 / 3) = 136.
  std::string base64(4 * ((bytes.size() + 2) / 3), '\0');
  Common::EncodeBase64(base64.data(), bytes.data(), bytes.data() + bytes.size(),
                       Common::kBase64Alphabet, true);
  std::printf("Its binary form, %zu bytes, base64:\n  %s\n", bytes.size(), base64.c_str());
  std::printf("Read back:\n");
  PrintChain(Common::DeserializeError(bytes.data(), bytes.size()));

  GUID guid{};
  Common::Guid::Generate(guid);
  std::printf("A new GUID: %s\n", Common::Guid::ToString(guid).c_str());

  Common::DateTime now = Common::DateTime::NowLocal();
  std::printf("Local time: %04u-%02u-%02u %02u:%02u:%02u (bias %lld ms)\n", now.Year(), now.Month(),
              now.Day(), now.Hour(), now.Minute(), now.Second(),
              static_cast<long long>(Common::TimeZoneBiasMs()));

  uint32_t n = 1000;
  // The work gets the address of n, so n must outlive it; Join comes before the exit code is read,
  // when the sum is finished.
  auto work = Common::ThreadPool::CreateThread(SumTo, &n, 2);
  work->Join();
  std::printf("Pooled work: sum of 1..%u = %u\n", n, work->ExitCode());
  return 0;
}
