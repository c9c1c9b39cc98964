// make_disc_image [--fat] [--udf] [--hybrid-boot] [--efi SRC=PATH]...
//                 [--label TEXT] [--previous IMAGE] --out FILE FOLDER
//
// Writes one session of FOLDER's files and folders (recursively) as ISO
// 9660 + Joliet; --udf adds the UDF bridge; --efi puts SRC into the EFI
// partition at PATH and --hybrid-boot adds the hybrid MBR/GPT boot records;
// sources are opened one at a time, as their bytes are written; --previous
// continues IMAGE: FILE holds IMAGE's sessions followed by a new session
// listing the old files next to the new ones. --fat writes a FAT image of
// FOLDER instead. With SOURCE_DATE_EPOCH set, time stamps and identifiers
// are fixed, so the same input gives the same bytes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/backup/image/cdimage.h"
#include "core/backup/image/fatimage.h"
#include "core/common/text.h"
#include "core/file/windows/windows_dir.h"

namespace {

using backupmedia::CDImageBuilderISO;
using backupmedia::CDImageDir;
using backupmedia::CDImageFile;
using backupmedia::FATImageBuilder;
namespace fs = std::filesystem;

struct Options {
  bool fat = false;
  bool udf = false;
  bool hybrid_boot = false;
  std::vector<std::pair<std::string, std::string>> efi;  // source, path inside
  bool has_label = false;
  std::string label;
  std::string previous;
  std::string out;
  std::string folder;
};

[[noreturn]] void Die(const std::string& message, int code = 2) {
  std::fprintf(stderr, "make_disc_image: %s\n", message.c_str());
  std::exit(code);
}

std::string ErrorText(const Common::Error& error) {
  std::string text = Common::WideToUtf8String(error.Message());
  char code[16];
  std::snprintf(code, sizeof code, "0x%X", static_cast<unsigned>(error.Code()));
  return text.empty() ? std::string("error ") + code : text + " (" + code + ")";
}

Options Parse(int argc, char** argv) {
  Options o;
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) Die(std::string(argv[i]) + " needs a value", 1);
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--fat") {
      o.fat = true;
    } else if (a == "--udf") {
      o.udf = true;
    } else if (a == "--hybrid-boot") {
      o.hybrid_boot = true;
    } else if (a == "--efi") {
      const std::string v = value(i);
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) Die("--efi wants SRC=PATH, got '" + v + "'", 1);
      o.efi.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--label") {
      o.has_label = true;
      o.label = value(i);
    } else if (a == "--previous") {
      o.previous = value(i);
    } else if (a == "--out") {
      o.out = value(i);
    } else if (!a.empty() && a[0] == '-') {
      Die("unknown option '" + a + "'", 1);
    } else if (o.folder.empty()) {
      o.folder = a;
    } else {
      Die("only one FOLDER may be given", 1);
    }
  }
  if (o.out.empty() || o.folder.empty()) {
    Die("usage: make_disc_image [--fat] [--udf] [--hybrid-boot] [--efi SRC=PATH]... [--label TEXT] "
        "[--previous IMAGE] --out FILE FOLDER",
        1);
  }
  if (o.fat && (o.udf || o.hybrid_boot || !o.efi.empty() || o.has_label || !o.previous.empty())) {
    Die("--fat takes no other option than --out", 1);
  }
  if (o.hybrid_boot && o.efi.empty()) Die("--hybrid-boot needs at least one --efi file", 1);
  if (!o.previous.empty() && !o.efi.empty()) Die("boot files can only go into a first session", 1);
  if (!fs::is_directory(o.folder)) Die("'" + o.folder + "' is not a folder", 1);
  return o;
}

std::u16string Wide(const std::string& text) { return Common::Utf8StringToWide(text); }

// What lies below folder, as paths relative to it, sorted: the regular
// files, and the folders holding none (nothing else would bring them in).
struct Listing {
  std::vector<std::string> files;
  std::vector<std::string> empty_folders;
};

Listing ListTree(const std::string& folder) {
  Listing listing;
  std::vector<std::string> folders;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec)) continue;
    const std::string relative = fs::relative(it->path(), folder).generic_string();
    if (it->is_regular_file(ec)) listing.files.push_back(relative);
    else if (it->is_directory(ec)) folders.push_back(relative);
  }
  if (ec) Die("cannot list '" + folder + "': " + ec.message());
  std::sort(listing.files.begin(), listing.files.end());
  std::sort(folders.begin(), folders.end());
  // A folder is empty when no file lies below it; a deeper empty folder
  // carries its parents in with it.
  for (size_t i = 0; i < folders.size(); ++i) {
    const std::string prefix = folders[i] + "/";
    const auto below = std::lower_bound(listing.files.begin(), listing.files.end(), prefix);
    if (below != listing.files.end() && below->compare(0, prefix.size(), prefix) == 0) continue;
    const auto deeper = std::lower_bound(folders.begin(), folders.end(), prefix);
    if (deeper != folders.end() && deeper->compare(0, prefix.size(), prefix) == 0) continue;
    listing.empty_folders.push_back(folders[i]);
  }
  return listing;
}

// A source file opened only while its bytes are read, so that the builders
// hold one file open at a time however large the tree.
class DeferredSource final : public si_file {
 public:
  DeferredSource(rio_dir* root, std::u16string path, uint64_t size)
      : root_(root), path_(std::move(path)), size_(size) {}
  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError() || done_ >= size_) return;
    if (!file_) {
      file_.reset(root_->OpenI(path_.c_str(), true));
      if (!file_) {
        StoreError(root_->TakeError());
        return;
      }
    }
    file_->Read(buffer, std::min(length, size_ - done_), count);
    if (file_->HasError()) StoreError(file_->TakeError());
    done_ += count;
    if (HasError() || count == 0 || done_ >= size_) file_.reset();
  }
  void Rewind() override {
    file_.reset();
    done_ = 0;
  }
  uint64_t Size() override { return size_; }

 private:
  rio_dir* root_;
  std::u16string path_;
  uint64_t size_;
  uint64_t done_ = 0;
  std::unique_ptr<ri_file> file_;
};

std::unique_ptr<ri_file> OpenFile(rio_dir* root, const std::string& path) {
  const std::string full = fs::absolute(path).string();
  std::unique_ptr<ri_file> file(root->OpenI(Wide(full).c_str(), true));
  if (!file) Die("cannot open '" + path + "': " + ErrorText(root->TakeError()));
  if (file->HasError()) Die("cannot open '" + path + "': " + ErrorText(file->TakeError()));
  return file;
}

// Checks now that path opens and tells its size; its bytes are read later.
std::unique_ptr<si_file> OpenSource(rio_dir* root, const std::string& path) {
  std::unique_ptr<ri_file> file = OpenFile(root, path);
  const uint64_t size = file->Size();
  if (file->HasError()) Die("cannot read '" + path + "': " + ErrorText(file->TakeError()));
  return std::make_unique<DeferredSource>(root, Wide(fs::absolute(path).string()), size);
}

// An empty folder goes into the tree the way a file's folders do.
void AddEmptyFolder(CDImageBuilderISO& builder, const std::string& path) {
  CDImageDir* directory = builder.Root();
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::u16string name = Wide(path.substr(at, slash - at));
    at = slash + 1;
    while (!name.empty() && (name.back() == u' ' || name.back() == u'.')) name.pop_back();
    if (!CDImageBuilderISO::IsNameAllowed(name)) Die("cannot add the folder '" + path + "': its name is not allowed");
    if (CDImageFile* child = CDImageBuilderISO::FindChild(directory, name)) {
      if (child->GetKind() != backupmedia::image_kind::kDirectory) Die("cannot add the folder '" + path + "'");
      directory = static_cast<CDImageDir*>(child);
      continue;
    }
    auto created = std::make_unique<CDImageDir>();
    created->long_name = name;
    created->iso_name = CDImageBuilderISO::DirectoryIsoName(directory, name);
    created->timestamp = builder.Root()->timestamp;
    created->parent = directory;
    CDImageDir* next = created.get();
    directory->children.push_back(std::move(created));
    directory = next;
  }
}

std::unique_ptr<rio_file> CreateOutput(rio_dir* root, const std::string& path) {
  const std::string full = fs::absolute(path).string();
  std::unique_ptr<rio_file> file(root->CreateIO(Wide(full).c_str(), false, nullptr));
  if (!file) Die("cannot create '" + path + "': " + ErrorText(root->TakeError()));
  if (file->HasError()) Die("cannot create '" + path + "': " + ErrorText(file->TakeError()));
  return file;
}

void Check(file_object& object, const std::string& what) {
  if (object.HasError()) Die(what + ": " + ErrorText(object.TakeError()));
}

int WriteFat(const Options& o, rio_dir* root, backupmedia::ImageSources* sources) {
  FATImageBuilder builder(2, 1, 2048, sources);
  const Listing listing = ListTree(o.folder);
  for (const std::string& name : listing.files) {
    builder.AddFile(OpenSource(root, o.folder + "/" + name), Wide(name).c_str(), nullptr);
    Check(builder, "cannot add '" + name + "'");
  }
  for (const std::string& name : listing.empty_folders) {
    // Making the folders of a path below it makes the folder itself.
    const std::u16string below = Wide(name) + u"/-";
    const char16_t* last = below.c_str();
    builder.CreateDirectoryStructure(last);
    Check(builder, "cannot add the folder '" + name + "'");
  }
  if (builder.Size() == 0) Check(builder, "cannot lay out the FAT image");
  if (builder.TotalSectors() == 0) Die("the files do not fit into a FAT16 file system");
  auto out = CreateOutput(root, o.out);
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    uint64_t count = 0;
    builder.Read(buffer.data(), buffer.size(), count);
    Check(builder, "cannot build the FAT image");
    if (count == 0) break;
    out->Write(buffer.data(), count);
    Check(*out, "cannot write '" + o.out + "'");
  }
  out->Flush();
  Check(*out, "cannot write '" + o.out + "'");
  return 0;
}

// The first sector of the last session of a medium written as consecutive
// sessions, each starting with its own volume descriptors.
uint32_t LastSessionStart(ri_file& image, uint64_t image_bytes) {
  uint64_t start = 0;
  for (;;) {
    uint8_t pvd[2048];
    image.Seek((start + 16) * 2048);
    image.Read(pvd, sizeof pvd);
    Check(image, "cannot read the previous image");
    if (pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0) Die("the previous image holds no session at sector " + std::to_string(start));
    const uint64_t length = static_cast<uint64_t>(pvd[80] | pvd[81] << 8 | pvd[82] << 16) | static_cast<uint64_t>(pvd[83]) << 24;
    const uint64_t next = start + ((length + 31) & ~31ull);
    if (length == 0 || (next + 17) * 2048 > image_bytes) return static_cast<uint32_t>(start);
    start = next;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  std::unique_ptr<backupmedia::ImageSources> fixed;
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) {
    const long long seconds = std::atoll(epoch);
    fixed = std::make_unique<backupmedia::FixedImageSources>(seconds * 1000, 0, static_cast<uint64_t>(seconds));
  }
  std::unique_ptr<rio_dir> root(OpenLocalRootDir());
  if (o.fat) return WriteFat(o, root.get(), fixed.get());

  CDImageBuilderISO builder(o.udf, o.hybrid_boot, fixed.get());
  if (o.has_label) builder.SetVolumeLabel(Wide(o.label));

  uint32_t start = 0;
  std::unique_ptr<rio_file> out;
  if (!o.previous.empty()) {
    std::unique_ptr<ri_file> opened = OpenFile(root.get(), o.previous);
    ri_file* image = opened.get();
    const uint64_t bytes = image->SeekEnd(0);
    Check(*image, "cannot read '" + o.previous + "'");
    if (bytes < 34 * 2048) Die("'" + o.previous + "' is too small to hold a session");
    const uint32_t last = LastSessionStart(*image, bytes);
    image->Seek(static_cast<uint64_t>(last) * 2048);
    builder.LoadPreviousSession(image);
    Check(builder, "cannot load the last session of '" + o.previous + "'");
    // The new file starts as a copy of the old medium, padded to 32 sectors.
    out = CreateOutput(root.get(), o.out);
    image->Seek(0);
    std::vector<uint8_t> buffer(1 << 20);
    for (uint64_t done = 0; done < bytes;) {
      const uint64_t n = std::min<uint64_t>(buffer.size(), bytes - done);
      image->Read(buffer.data(), n);
      Check(*image, "cannot read '" + o.previous + "'");
      out->Write(buffer.data(), n);
      Check(*out, "cannot write '" + o.out + "'");
      done += n;
    }
    const uint64_t sectors = (bytes + 2047) / 2048;
    const uint64_t padded = (sectors + 31) & ~31ull;
    std::vector<uint8_t> zeros(static_cast<size_t>(padded * 2048 - bytes), 0);
    if (!zeros.empty()) out->Write(zeros.data(), zeros.size());
    Check(*out, "cannot write '" + o.out + "'");
    if (padded > 0xFFFF0000ull) Die("the previous image is too large");
    start = static_cast<uint32_t>(padded);
  }

  const Listing listing = ListTree(o.folder);
  for (const std::string& name : listing.files) {
    builder.AddFile(OpenSource(root.get(), o.folder + "/" + name), Wide(name).c_str(), backupmedia::image_placement::kTree);
    Check(builder, "cannot add '" + name + "'");
  }
  for (const std::string& name : listing.empty_folders) AddEmptyFolder(builder, name);
  for (const auto& [source, path] : o.efi) {
    builder.AddFile(OpenSource(root.get(), source), Wide(path).c_str(),
                    backupmedia::image_placement::kPartition | backupmedia::image_placement::kEfiBoot);
    Check(builder, "cannot add the EFI file '" + source + "'");
  }
  if (!out) out = CreateOutput(root.get(), o.out);
  builder.BurnEx(out.get(), start, 0xFFFFFFE0u);
  Check(builder, "cannot write '" + o.out + "'");
  char digest[33];
  for (int i = 0; i < 16; ++i) std::snprintf(digest + 2 * i, 3, "%02x", builder.Md5Digest()[i]);
  std::printf("session at sector %u, %u sectors, md5 %s\n", start, builder.SessionSectors(), digest);
  return 0;
}
