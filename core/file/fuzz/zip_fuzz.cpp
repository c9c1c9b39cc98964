// libFuzzer target for the zip reader: the input is the archive file. Every
// member the folder lists is opened by identifier and by name and read to
// its end and once more (the CRC test).
#include <cstdint>
#include <memory>
#include <string>

#include "core/file/memory_file.h"
#include "core/file/zipfile.h"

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

}  // namespace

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
