// libFuzzer target for the configuration reader and writer. The input up to
// its first NUL is a configuration text: the memory reader and the file
// reader must agree on it (both refuse it, or both give the same entries).
// What follows the NUL is a list of NUL-separated key and value pairs given
// to rux_config_setstr: a pair it takes reads back as set. Whatever was
// read and set must then come back unchanged from the written text, read by
// the memory reader, and from the written file, read by the file reader.
//
// "config_fuzz --write-seeds DIR" writes the seeds into DIR and exits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "rux_io.h"
#include "testing/support/fuzz_seeds.h"
#include "testing/support/temp_folder.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "config_fuzz: %s\n", what);
  std::abort();
}

const test_support::TempFolder& Folder() {
  static const test_support::TempFolder folder("config_fuzz");
  if (folder.Path().empty()) Fail("no temporary folder");
  return folder;
}

Entries View(rux_config* cfg) {
  Entries entries;
  rux_config_get_view(
      cfg, [](void* arg, const char* key, const char* value) { static_cast<Entries*>(arg)->emplace_back(key, value); },
      &entries);
  return entries;
}

rux_config* FromMemory(const std::string& text) {
  std::string copy = text;  // the reader cuts it in place
  return rux_read_config_mem(copy.data());
}

rux_config* FromFile(const std::string& text) {
  const std::string path = Folder() / "read.cfg";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) Fail("cannot write the input file");
  }
  return rux_read_config(path.c_str());
}

// The getters run over every entry; sizes that the value fits agree.
// Expansion runs on short inputs only: a value that refers to itself is
// replaced up to the expansion's bound of 1000 times, each time scanned
// again from its start, which costs up to a second an input here.
void Get(rux_config* cfg, const Entries& entries, bool expand) {
  for (const auto& [key, value] : entries) {
    const char* out = nullptr;
    if (rux_config_getstr(cfg, key.c_str(), &out) != 0 || value != out) Fail("an entry does not read back");
    if (expand) rux_config_getstr_expand(cfg, key.c_str(), &out);
    int64_t wide = 0;
    const bool fits8 = rux_config_getint(cfg, key.c_str(), &wide, 8) == 0;
    int32_t narrow = 0;
    const bool fits4 = rux_config_getint(cfg, key.c_str(), &narrow, 4) == 0;
    if (fits4 && (!fits8 || wide != narrow)) Fail("getint of 4 bytes disagrees with 8 bytes");
    if (fits8 && !fits4 && wide >= INT32_MIN && wide <= INT32_MAX) Fail("getint refused a value that fits 4 bytes");
    uint64_t unsigned_wide = 0;
    if (rux_config_getuint(cfg, key.c_str(), &unsigned_wide, 8) == 0 && value[0] == '-')
      Fail("getuint took a negative value");
  }
}

// What cfg holds comes back from its written text and its written file.
void RoundTrip(rux_config* cfg) {
  const Entries entries = View(cfg);
  char* text = rux_write_config_mem(cfg);
  if (!text) Fail("rux_write_config_mem gave nothing");
  rux_config* back = FromMemory(text);
  if (!back) Fail("the written text does not read back");
  if (View(back) != entries) Fail("the written text reads back other entries");
  rux_free_config(back);

  const std::string path = Folder() / "written.cfg";
  if (rux_write_config(cfg, path.c_str()) != 0) Fail("rux_write_config failed");
  std::ifstream in(path, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (written != text) Fail("the written file is not the written text");
  __rux_free(text);
  back = rux_read_config(path.c_str());
  if (!back) Fail("the written file does not read back");
  if (View(back) != entries) Fail("the written file reads back other entries");
  rux_free_config(back);
}

void WriteSeeds(const char* folder) {
  const std::string seeds[][2] = {
      {"plain", std::string("# a comment\nname = value\n\nport=8080\nneg=-12\nhex=0x1F\n")},
      {"expand", std::string("base=/opt\ndir=$base/data\nloop=$loop.x\n")},
      {"set", std::string("a=1\n") + std::string(1, '\0') + "key" + std::string(1, '\0') + "value" +
                  std::string(1, '\0') + "bad key " + std::string(1, '\0') + "v"},
      {"long", std::string("k=") + std::string(509, 'v') + "\nnext=1\n"},
  };
  for (const auto& seed : seeds) fuzz_support::WriteSeed(folder, seed[0], seed[1]);
}

}  // namespace

FUZZ_WRITES_SEEDS(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string text = input.substr(0, nul);

  rux_config* memory = FromMemory(text);
  rux_config* file = FromFile(text);
  if (!memory != !file) Fail(memory ? "only the memory reader took the text" : "only the file reader took the text");
  if (!memory) return 0;
  const Entries entries = View(memory);
  if (View(file) != entries) Fail("the two readers give other entries");
  rux_free_config(file);
  // Expansion may take up to its bound of replacements per key: short
  // inputs keep the runs fast.
  const bool expand = size <= 1024;
  Get(memory, entries, expand);

  // Key and value pairs after the text.
  std::vector<std::string> parts;
  for (size_t at = nul; at != std::string::npos && at < input.size();) {
    const size_t next = input.find('\0', at + 1);
    parts.push_back(input.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
    at = next;
  }
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    const std::string& key = parts[i];
    const std::string& value = parts[i + 1];
    if (key.empty() || value.empty()) continue;  // an invariant failure by contract
    const int rc = rux_config_setstr(memory, key.c_str(), value.c_str());
    if (rc != 0 && rc != -29) Fail("rux_config_setstr answered another code");
    const char* out = nullptr;
    if (rc == 0 && (rux_config_getstr(memory, key.c_str(), &out) != 0 || value != out)) Fail("a set entry reads back otherwise");
  }
  Get(memory, View(memory), expand);
  RoundTrip(memory);
  rux_free_config(memory);
  return 0;
}
