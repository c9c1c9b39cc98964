// libFuzzer target for the zip reader: the input is the archive file. Every
// member the folder lists is opened by identifier and by name and read to
// its end and once more (the CRC test).
// "zip_fuzz --write-seeds DIR" writes a few archives into DIR.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/file/memory_file.h"
#include "core/file/zipfile.h"
#include "testing/support/fuzz_seeds.h"

namespace {

void ReadToEnd(ri_file* file) {
  if (!file) return;
  std::unique_ptr<ri_file> owned(file);
  char buffer[4096];
  uint64_t count = 0;
  // Members are at most 4 GiB each; a bomb is cut off after 64 MiB.
  uint64_t total = 0;
  do {
    file->Read(buffer, sizeof buffer, count);
    total += count;
  } while (count > 0 && total < (64u << 20));
  file->Read(buffer, 1, count);
}

struct Member {
  std::string name;
  std::string bytes;
  bool deflated;
};

void Put(std::string& out, uint32_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// Raw deflate, as zip members carry it.
std::string Deflated(const std::string& bytes) {
  z_stream z{};
  std::string out(compressBound(static_cast<uLong>(bytes.size())) + 64, '\0');
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// An archive of members: local headers with their data, the central folder
// and its end record.
std::string Zip(const std::vector<Member>& members) {
  std::string archive, folder;
  for (const Member& m : members) {
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(m.bytes.data()), static_cast<uInt>(m.bytes.size())));
    const std::string stored = m.deflated ? Deflated(m.bytes) : m.bytes;
    const uint32_t offset = static_cast<uint32_t>(archive.size());
    std::string common;
    Put(common, 20, 2);                   // version needed
    Put(common, 0, 2);                    // flags
    Put(common, m.deflated ? 8 : 0, 2);   // method
    Put(common, 0x5A21, 4);               // time and date
    Put(common, crc, 4);
    Put(common, static_cast<uint32_t>(stored.size()), 4);
    Put(common, static_cast<uint32_t>(m.bytes.size()), 4);
    Put(common, static_cast<uint32_t>(m.name.size()), 2);
    Put(common, 0, 2);                    // extra
    Put(archive, 0x04034B50, 4);
    archive += common + m.name + stored;
    Put(folder, 0x02014B50, 4);
    Put(folder, 20, 2);                   // version made by
    folder += common;
    Put(folder, 0, 2);                    // comment
    Put(folder, 0, 2);                    // disk
    Put(folder, 0, 2);                    // internal attributes
    Put(folder, 0, 4);                    // external attributes
    Put(folder, offset, 4);
    folder += m.name;
  }
  const uint32_t folder_offset = static_cast<uint32_t>(archive.size());
  archive += folder;
  Put(archive, 0x06054B50, 4);
  Put(archive, 0, 4);                     // disks
  Put(archive, static_cast<uint32_t>(members.size()), 2);
  Put(archive, static_cast<uint32_t>(members.size()), 2);
  Put(archive, static_cast<uint32_t>(folder.size()), 4);
  Put(archive, folder_offset, 4);
  Put(archive, 0, 2);                     // comment
  return archive;
}

// Stored and deflated members, in folders, empty and repeating.
void WriteSeeds(const char* folder) {
  std::string repeating;
  for (int i = 0; i < 2000; ++i) repeating += "line " + std::to_string(i % 17) + "\n";
  fuzz_support::WriteSeed(folder, "stored.zip", Zip({{"readme.txt", "a stored member\n", false}}));
  fuzz_support::WriteSeed(folder, "deflated.zip", Zip({{"docs/lines.txt", repeating, true}}));
  fuzz_support::WriteSeed(folder, "mixed.zip",
                          Zip({{"empty", "", false}, {"a/b/c.bin", std::string(300, '\x7F'), true},
                               {"a/", "", false}, {"z.txt", "zz", false}}));
  fuzz_support::WriteSeed(folder, "no_members.zip", Zip({}));
}

}  // namespace

FUZZ_WRITES_SEEDS(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<Common::MemoryFile> archive(Common::NewMemoryFile());
  if (!archive) return 0;
  uint64_t written = 0;
  archive->Write(data, size, written);
  archive->Seek(0);
  std::unique_ptr<zip_file_impl> zip(OpenZip(archive.release()));
  if (!zip) return 0;
  std::unique_ptr<i_dir::iterator> it(zip->GetIterator());
  for (int n = 0; it && !it->HasError() && n < 64; it->Next(), ++n) {
    const std::u16string name = it->GetName() ? it->GetName() : u"";
    std::unique_ptr<file_identifier> id(it->GetIdentifier());
    ReadToEnd(zip->OpenI(id.get(), false));
    ReadToEnd(zip->OpenI(name.c_str(), false));
  }
  return 0;
}
