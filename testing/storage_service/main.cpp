// pf_test_service: runs the test storage service until SIGINT or SIGTERM.
// Prints the port it listens on as one line on standard output.
#include <arpa/inet.h>
#include <signal.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage_service/service.h"

using namespace storage_service;

namespace {

const char kUsage[] =
    "usage: pf_test_service --data DIR --ca CA.pem --cert SERVER.pem --key SERVER.key [options]\n"
    "  --port N                    listen port (0, the default: an ephemeral port)\n"
    "  --bind ADDR                 listen address, repeatable (default 127.0.0.1 and ::1)\n"
    "  --log FILE                  append the request log to FILE\n"
    "  --server-name TEXT          handshake server name\n"
    "  --server-version A.B.C      handshake server version\n"
    "  --caps N,N,...              handshake capabilities\n"
    "  --redirect HOST:PORT        redirect handshakes there\n"
    "  --redirect-count N          only the next N handshakes (default: all)\n"
    "  --fail TYPE:STATUS[:COUNT]  answer STATUS to the next COUNT requests of TYPE\n"
    "  --wrong-invoke-id TYPE[:COUNT]\n"
    "  --stall TYPE:MS[:COUNT]     wait MS before answering\n"
    "  --drop-reply TYPE:AFTER[:COUNT]\n"
    "                              carry out COUNT requests of TYPE after the first\n"
    "                              AFTER, then close instead of answering\n"
    "  --cut TYPE:BYTES[:COUNT]    close after BYTES of an upload or download\n"
    "  --slow-intake TYPE:BYTES:MS[:COUNT]\n"
    "                              take uploads BYTES at a time, MS apart\n"
    "  --tls-version 1.2|1.3       the one TLS version spoken (default 1.2)\n"
    "  --oversize-sample COUNT     ReadFile: announce an oversize first sample\n"
    "  --lock-ttl MS               lifetime of a lock that is not refreshed\n"
    "  --upload-sample-size N      sample size announced for uploads (1 to 2^31 - 1)\n"
    "  --download-sample-size N    sample size of downloads (1 to 64 MiB)\n"
    "TYPE is a request name (Handshake, ReadFile, ...) or Any.\n";

// Does not return, so the parsers below can call it on bad input and go on as if the value were
// good.
[[noreturn]] void Usage(const std::string& error) {
  std::cerr << "pf_test_service: " << error << "\n" << kUsage;
  std::exit(2);
}

// A number of the command line: decimal digits, or 0x and hex digits, at
// most max. Nothing else is taken: no sign, no blanks, no octal.
uint64_t Number(const std::string& text, uint64_t max = UINT64_MAX) {
  // A bare "0x" is too short to count as hex; it is read as decimal, stops at the x and is refused
  // as not a number.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* first = text.data() + (hex ? 2 : 0);
  const char* last = text.data() + text.size();
  uint64_t v = 0;
  const auto [end, error] = std::from_chars(first, last, v, hex ? 16 : 10);
  // The end test refuses trailing characters such as "12k". It comes before the range test, so
  // digits that overflow and are followed by other text are reported as not a number.
  if (text.empty() || error == std::errc::invalid_argument || end != last || *first == '+' || *first == '-')
    Usage("not a number: " + text);
  // On overflow from_chars leaves v at 0, which would pass the comparison with max, so the error
  // code has to be tested as well.
  if (error == std::errc::result_out_of_range || v > max)
    Usage(text + " is too large (at most " + std::to_string(max) + ")");
  return v;
}

// A number from min to max.
uint64_t NumberFrom(const std::string& text, uint64_t min, uint64_t max) {
  const uint64_t v = Number(text, max);
  if (v < min) Usage(text + " is too small (at least " + std::to_string(min) + ")");
  return v;
}

// A listen address: an IPv4 or IPv6 address in its numeric form.
std::string Address(const std::string& text) {
  // Room for the larger of the two address forms. The bytes are thrown away: the conversion only
  // checks the text, and host names such as "localhost" fail it.
  unsigned char bytes[sizeof(in6_addr)];
  if (inet_pton(AF_INET, text.c_str(), bytes) != 1 && inet_pton(AF_INET6, text.c_str(), bytes) != 1)
    Usage("not an IPv4 or IPv6 address: " + text);
  return text;
}

// A count: a number up to INT_MAX, or below 0 for every request.
int Count(const std::string& text) {
  if (!text.empty() && text[0] == '-') {
    // The limit is one above INT_MAX so that "-2147483648" is accepted as INT_MIN. The negation is
    // done in 64 bits, since that magnitude does not fit an int. A lone "-" leaves an empty text,
    // which Number refuses.
    const uint64_t magnitude = Number(text.substr(1), uint64_t{INT_MAX} + 1);
    return static_cast<int>(-static_cast<int64_t>(magnitude));
  }
  return static_cast<int>(Number(text, INT_MAX));
}

// Milliseconds: at most 2^32 - 1, some 49 days.
std::chrono::milliseconds Millis(const std::string& text) {
  return std::chrono::milliseconds(Number(text, UINT32_MAX));
}

// Keeps empty parts and returns at least one: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty part. Callers rely on this to notice missing items.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t pos = 0;
  for (;;) {
    size_t next = text.find(sep, pos);
    parts.push_back(text.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return parts;
}

RequestType Type(const std::string& name) {
  auto t = ParseTypeName(name);
  if (!t) Usage("unknown request type " + name);
  return *t;
}

// TYPE:VALUE[:COUNT]
struct KnobArg {
  RequestType type;
  uint64_t value;
  int count;
};
// Without a value the count moves up one place: "ReadFile:3" means three requests when hasValue is
// false, but the value 3 and the default count of 1 when it is true. max limits the value only and
// should match the type the caller later casts it to.
KnobArg ParseKnob(const std::string& text, bool hasValue, uint64_t max = UINT64_MAX) {
  auto parts = Split(text, ':');
  size_t need = hasValue ? 2 : 1;
  if (parts.size() < need || parts.size() > need + 1) Usage("bad knob " + text);
  KnobArg k{Type(parts[0]), hasValue ? Number(parts[1], max) : 0, 1};
  if (parts.size() == need + 1) k.count = Count(parts[need]);
  return k;
}

}  // namespace

// Reads the whole command line first, then builds the service, arms the knobs, starts it and waits
// for a signal. The exit status is 0 after a normal stop or --help, 1 when Start throws a
// std::exception and 2 for a bad command line.
int main(int argc, char** argv) {
  Options o;
  bool bindGiven = false;
  std::string redirect;
  int redirectCount = -1;
  struct Pending {
    std::string kind;
    KnobArg knob;
  };
  // Knobs are only collected while parsing, because the service they act on is built from the
  // finished options.
  std::vector<Pending> knobs;
  struct SlowIntake {
    KnobArg knob;
    std::chrono::milliseconds pause;
  };
  std::vector<SlowIntake> slow;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // Every option other than help takes a value, so this one check serves them all. The next
    // argument is taken as the value even if it starts with dashes.
    if (i + 1 >= argc) Usage("missing value after " + a);
    std::string v = argv[++i];
    if (a == "--data") o.dataDir = v;
    else if (a == "--port") o.port = static_cast<uint16_t>(Number(v, UINT16_MAX));
    else if (a == "--ca") o.caFile = v;
    else if (a == "--cert") o.certFile = v;
    else if (a == "--key") o.keyFile = v;
    else if (a == "--bind") {
      // The first --bind replaces the default addresses; later ones add to the list.
      if (!bindGiven) o.bindAddresses.clear();
      bindGiven = true;
      o.bindAddresses.push_back(Address(v));
    } else if (a == "--log") o.requestLogFile = v;
    else if (a == "--server-name") o.handshake.serverName = v;
    else if (a == "--server-version") {
      auto p = Split(v, '.');
      if (p.size() != 3) Usage("bad version " + v);
      o.handshake.versionMajor = static_cast<uint32_t>(Number(p[0], UINT32_MAX));
      o.handshake.versionMinor = static_cast<uint32_t>(Number(p[1], UINT32_MAX));
      o.handshake.versionBuild = static_cast<uint32_t>(Number(p[2], UINT32_MAX));
    } else if (a == "--caps") {
      // An empty value announces none; an empty item is a typing error.
      o.handshake.capabilities.clear();
      // Split would turn an empty value into one empty item, which the loop refuses, so the empty
      // list is handled apart.
      if (!v.empty()) {
        for (const auto& c : Split(v, ',')) {
          if (c.empty()) Usage("bad --caps " + v + " (an empty item)");
          o.handshake.capabilities.push_back(static_cast<uint32_t>(Number(c, UINT32_MAX)));
        }
      }
    } else if (a == "--redirect") redirect = v;
    else if (a == "--redirect-count") redirectCount = Count(v);
    else if (a == "--fail") knobs.push_back({a, ParseKnob(v, true, UINT32_MAX)});
    else if (a == "--wrong-invoke-id") knobs.push_back({a, ParseKnob(v, false)});
    else if (a == "--stall") knobs.push_back({a, ParseKnob(v, true, UINT32_MAX)});
    else if (a == "--cut") knobs.push_back({a, ParseKnob(v, true)});
    else if (a == "--drop-reply") knobs.push_back({a, ParseKnob(v, true, INT_MAX)});
    else if (a == "--slow-intake") {
      auto p = Split(v, ':');
      if (p.size() < 3 || p.size() > 4) Usage("bad --slow-intake " + v);
      // The pause sits between value and count, so it is taken out before ParseKnob sees the text:
      // "Any:4096:10:3" becomes "Any:4096:3" with a pause of 10 ms. Without a fourth part the
      // count stays 1.
      slow.push_back({ParseKnob(p[0] + ":" + p[1] + (p.size() == 4 ? ":" + p[3] : ""), true),
                      Millis(p[2])});
    } else if (a == "--tls-version") {
      // These are the version codes TLS itself uses for 1.2 and 1.3.
      if (v == "1.2") o.tlsVersion = 0x0303;
      else if (v == "1.3") o.tlsVersion = 0x0304;
      else Usage("bad --tls-version " + v);
    }
    else if (a == "--oversize-sample")
      knobs.push_back({a, {RequestType::ReadFile, 0, Count(v)}});
    else if (a == "--lock-ttl") o.store.lockTtl = Millis(v);
    else if (a == "--upload-sample-size") o.uploadSampleSize = static_cast<uint32_t>(NumberFrom(v, 1, kSampleLengthMask));
    else if (a == "--download-sample-size")
      o.downloadSampleSize = static_cast<uint32_t>(NumberFrom(v, 1, kMaxDownloadSampleSize));
    else Usage("unknown option " + a);
  }
  if (o.dataDir.empty() || o.caFile.empty() || o.certFile.empty() || o.keyFile.empty())
    Usage("--data, --ca, --cert and --key are required");

  // Every thread inherits this mask; the main thread waits for the signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Must come before the service is built and started, so that no thread of it is left open to
  // these signals. Blocking also keeps a signal that arrives during startup pending until sigwait
  // takes it.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Service service(o);
  // The count stays at -1, meaning every handshake, unless --redirect-count was given; without
  // --redirect the count has no effect.
  if (!redirect.empty()) service.SetRedirect(redirect, redirectCount);
  // Knobs are applied in command line order. The narrowing casts keep the value because ParseKnob
  // was given the matching limit for each option.
  for (const auto& k : knobs) {
    if (k.kind == "--fail")
      service.FailNext(k.knob.type, static_cast<uint32_t>(k.knob.value), k.knob.count);
    else if (k.kind == "--wrong-invoke-id")
      service.WrongInvokeIdNext(k.knob.type, k.knob.count);
    else if (k.kind == "--stall")
      service.StallNext(k.knob.type, std::chrono::milliseconds(k.knob.value), k.knob.count);
    else if (k.kind == "--cut")
      service.CutStreamAfter(k.knob.type, k.knob.value, k.knob.count);
    else if (k.kind == "--drop-reply")
      service.DropReplyNext(k.knob.type, k.knob.count, static_cast<int>(k.knob.value));
    else if (k.kind == "--oversize-sample")
      service.OversizeSampleNext(k.knob.count);
  }
  // Like the other knobs, set before Start, so they are in place for the first request.
  for (const auto& k : slow) service.SlowUploadIntake(k.knob.type, k.knob.value, k.pause, k.knob.count);
  try {
    service.Start();
  } catch (const std::exception& e) {
    std::cerr << "pf_test_service: " << e.what() << "\n";
    return 1;
  }
  // The port is asked for only after Start, since with port 0 the number is not known from the
  // options.
  std::printf("%u\n", static_cast<unsigned>(service.port()));
  // Standard output to a pipe is buffered in full, so without the flush a parent process would
  // wait for the line while this one sits in sigwait.
  std::fflush(stdout);
  int sig = 0;
  // Returns once either signal is pending and consumes it, so the default action does not end the
  // process and Stop runs on the main thread.
  sigwait(&stop, &sig);
  service.Stop();
  return 0;
}
