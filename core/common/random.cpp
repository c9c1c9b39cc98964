/*
 * Fills buffers with random bytes and builds temporary file names from them. Each nonempty request
 * tries the system source first; only if that fails, and the caller did not insist on strong
 * bytes, does a process-wide pseudo-random engine supply them, under its mutex. The engine is
 * seeded from the clock once, before any bytes are drawn.
 */
#include "core/common/random.h"

#include <cstdint>
#include <ctime>
#include <mutex>
#include <random>

#include "core/common/thread_token.h"
#include "platform/win/system.h"

namespace Common {

namespace {

struct FallbackGenerator {
  std::mutex lock;
  std::mt19937 engine;
};

FallbackGenerator& Fallback() {
  static FallbackGenerator* generator = new FallbackGenerator;  // lives to exit
  return *generator;
}

void SetUpOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The system source is opened under the process's own identity.
    ImpersonationRemover remover;
    FallbackGenerator& g = Fallback();
    std::lock_guard<std::mutex> guard(g.lock);
    g.engine.seed(static_cast<std::mt19937::result_type>(std::time(nullptr)));
  });
}

}  // namespace

bool GenerateRandomBytes(void* buffer, size_t count, bool strong) {
  SetUpOnce();
  if (count == 0) return true;
  if (RtlGenRandom(buffer, count)) return true;
  if (strong) return false;
  FallbackGenerator& g = Fallback();
  std::lock_guard<std::mutex> guard(g.lock);
  auto* bytes = static_cast<uint8_t*>(buffer);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(g.engine());
  return true;
}

std::u16string RandomFileName(const char16_t* prefix) {
  uint8_t random[8];
  // With strong false the call has no failing return, so its result is not needed.
  GenerateRandomBytes(random, sizeof random, false);
  std::u16string name = prefix;
  for (uint8_t byte : random) {
    // High digit first: byte 0xA7 adds "a7".
    name += u"0123456789abcdef"[byte >> 4];
    name += u"0123456789abcdef"[byte & 15];
  }
  return name + u".tmp";
}

}  // namespace Common
