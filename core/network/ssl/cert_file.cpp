/*
 * Collects certificates, with their private keys where present, from PEM files and folder trees on
 * the local disk. EnumCertificatesForFileScheme turns a file URI into a path and loads one file or
 * a whole folder; the folder walk hands the regular files it can open to LoadCertificatesFromFile.
 * Opening goes through OpenRegularFile, and LocalReadFile then owns the descriptor. An error
 * thrown for one entry of a folder is swallowed by the walk, while for a file named directly it
 * reaches the caller.
 */
#include "core/network/ssl/cert_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <set>
#include <utility>

#include <openssl/pem.h>

#include "core/common/text.h"
#include "core/include/file/file.h"
#include "core/network/ssl/bio.h"
#include "core/network/ssl/certificate_impl.h"
#include "core/network/ssl/uri.h"

namespace Network {

namespace {

// A read-only local file over a descriptor.
class LocalReadFile : public ri_file {
 public:
  explicit LocalReadFile(int fd) : fd_(fd) {}
  ~LocalReadFile() override { ::close(fd_); }

  // Reads until length bytes are there, the file ends or an error is stored; a short count without
  // an error means the end of the file. Once an error is stored, later calls read nothing.
  void Read(void* buffer, uint64_t length, uint64_t& count) override {
    count = 0;
    if (HasError()) return;
    auto* out = static_cast<char*>(buffer);
    while (count < length) {
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - count, 1u << 20));
      const ssize_t got = ::read(fd_, out + count, chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        StoreError(file_error::Make(LOCATION_HERE, file_error::kRead));
        return;
      }
      if (got == 0) return;
      count += static_cast<uint64_t>(got);
    }
  }
  uint64_t Seek(uint64_t position) override { return Move(static_cast<off_t>(position), SEEK_SET); }
  uint64_t SeekRel(int64_t delta) override { return Move(static_cast<off_t>(delta), SEEK_CUR); }
  uint64_t SeekEnd(int64_t delta) override { return Move(static_cast<off_t>(delta), SEEK_END); }

 private:
  uint64_t Move(off_t offset, int whence) {
    const off_t at = ::lseek(fd_, offset, whence);
    if (at < 0) {
      StoreError(file_error::Make(LOCATION_HERE, file_error::kSeek));
      return 0;
    }
    return static_cast<uint64_t>(at);
  }

  int fd_;
};

// Opens first and checks the open descriptor, so the type and size in info belong to the very file
// that is read. O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. On failure
// errno tells why, with EISDIR for anything that is not a regular file.
int OpenRegularFile(const std::string& path, struct stat& info) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  if (::fstat(fd, &info) != 0) {
    // close may change errno, so the reason fstat gave is kept over it.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The path certs/a.pem in the current folder /srv becomes /srv/certs/a.pem. When the current
// folder cannot be had, the path comes back unchanged.
std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  std::string out = cwd;
  if (out.back() != '/') out += '/';
  return out + path;
}

using DirectoryIds = std::set<std::pair<dev_t, ino_t>>;

void WalkDirectory(const std::string& folder, std::vector<std::unique_ptr<CertificateObject>>& list,
                   DirectoryIds& seen) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) throw Common::MakeError(LOCATION_HERE, ssl_error::kLocation);
  struct stat self;
  if (::fstat(::dirfd(dir), &self) != 0 || !seen.insert({self.st_dev, self.st_ino}).second) {
    ::closedir(dir);
    return;  // a folder reached again through a link is walked once only
  }
  // The names are gathered and the folder closed before going deeper, so a deep tree does not hold
  // one open descriptor per level.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  const std::string prefix = folder.back() == '/' ? folder : folder + '/';
  for (const std::string& name : names) {
    const std::string path = prefix + name;
    try {
      struct stat info;
      // stat follows links, so a linked folder is walked too; the ids in seen keep a link to a
      // parent folder from recursing without end.
      if (::stat(path.c_str(), &info) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        WalkDirectory(path, list, seen);
      } else if (S_ISREG(info.st_mode)) {
        // ":///" already brings the leading slash.
        std::unique_ptr<Uri> location = MakeUri(u"file:///" + Common::Utf8StringToWide(path.substr(1)));
        std::unique_ptr<ri_file> file = OpenLocalFileForReading(path);
        if (file) LoadCertificatesFromFile(file.get(), *location, list);
      }
    } catch (const Common::Error&) {
      // One unreadable entry does not stop the walk.
    }
  }
}

}  // namespace

std::unique_ptr<ri_file> OpenLocalFileForReading(const std::string& path) {
  struct stat info;
  const int fd = OpenRegularFile(path, info);
  if (fd < 0) return nullptr;
  if (static_cast<uint64_t>(info.st_size) > kMaxCertificateFileSize) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<LocalReadFile>(fd);
}

bool ReadLocalFile(const std::string& path, std::vector<uint8_t>& out, int& errno_value) {
  out.clear();
  struct stat info;
  const int fd = OpenRegularFile(path, info);
  if (fd < 0) {
    errno_value = errno;
    return false;
  }
  if (static_cast<uint64_t>(info.st_size) > kMaxCertificateFileSize) {
    ::close(fd);
    errno_value = EFBIG;
    return false;
  }
  LocalReadFile file(fd);
  out.resize(static_cast<size_t>(info.st_size));
  uint64_t count = 0;
  file.Read(out.data(), out.size(), count);
  // The size was taken when the file was opened; a file that has shrunk since gives fewer bytes
  // and fails with EIO. An empty file succeeds with an empty out.
  if (file.HasError() || count != out.size()) {
    errno_value = EIO;
    out.clear();
    return false;
  }
  return true;
}

std::unique_ptr<CertificateIterator> EnumCertificatesForFileScheme(const Uri* location, bool flag) {
  if (!location) throw Common::MakeError(LOCATION_HERE, ssl_error::kStoreOpen);
  if (location->GetScheme() != u"file") throw Common::MakeError(LOCATION_HERE, ssl_error::kLocation);
  const std::string path = AbsolutePath(LocalPathOf(*location));
  const size_t slash = path.rfind('/');
  if (path.empty() || slash == std::string::npos) throw Common::MakeError(LOCATION_HERE, ssl_error::kLocation);
  // /srv/certs/ gives an empty name and loads the whole folder; /srv/certs/a.pem gives the folder
  // /srv/certs/ and the name a.pem. A missing folder is an error, but a missing name in an
  // existing folder gives an iterator over an empty list.
  const std::string folder = path.substr(0, slash + 1);
  const std::string name = path.substr(slash + 1);
  struct stat info;
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw Common::MakeError(LOCATION_HERE, ssl_error::kLocation);
  }
  std::vector<std::unique_ptr<CertificateObject>> list;
  // Only the single-file branch passes location on, so its fragment picks certificates there but
  // not in a folder.
  if (name.empty()) {
    LoadCertificatesFromDir(folder, list, flag);
  } else if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      LoadCertificatesFromDir(path, list, flag);
    } else if (std::unique_ptr<ri_file> file = OpenLocalFileForReading(path)) {
      LoadCertificatesFromFile(file.get(), *location, list);
    }
  }
  return MakeCertIterator(std::move(list));
}

void LoadCertificatesFromDir(const std::string& folder,
                             std::vector<std::unique_ptr<CertificateObject>>& list, bool /*flag*/) {
  if (folder.empty()) throw Common::MakeError(LOCATION_HERE, ssl_error::kLocation);
  DirectoryIds seen;
  WalkDirectory(folder, list, seen);
}

void LoadCertificatesFromFile(ri_file* file, const Uri& location,
                              std::vector<std::unique_ptr<CertificateObject>>& list) {
  std::shared_ptr<BIO> bio = MakeStreamBio(file);
  if (!bio) throw Common::MakeError(LOCATION_HERE, ssl_error::kUnsupported);
  struct InfoListDeleter {
    void operator()(STACK_OF(X509_INFO) * items) const { sk_X509_INFO_pop_free(items, X509_INFO_free); }
  };
  // No pass phrase is ever asked for: an encrypted key stays undecoded.
  std::unique_ptr<STACK_OF(X509_INFO), InfoListDeleter> items(
      PEM_X509_INFO_read_bio(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!items) throw Common::MakeError(LOCATION_HERE, ssl_error::kStoreOpen);
  const std::u16string& fragment = location.GetFragment();
  for (int i = 0; i < sk_X509_INFO_num(items.get()); ++i) {
    X509_INFO* item = sk_X509_INFO_value(items.get(), i);
    // An entry can hold a key or a CRL without a certificate; such entries add nothing.
    if (!item->x509) continue;
    // A fragment picks certificates by thumbprint: with fewer than 40 characters it matches none,
    // and of a longer one the first 40 count. This comes before the key check, so an undecodable
    // key beside a certificate that was not picked does not fail the file.
    if (!fragment.empty()) {
      if (fragment.size() < 40) continue;
      const std::string thumbprint = Thumbprint(item->x509);
      bool same = thumbprint.size() == 40;
      for (size_t k = 0; same && k < 40; ++k) {
        same = static_cast<char>(fragment[k] & 0xFF) == thumbprint[k];
      }
      if (!same) continue;
    }
    // A key that cannot be decoded (encrypted) makes the file unusable rather
    // than leaving its certificate without the key.
    if (item->x_pkey && !item->x_pkey->dec_pkey) {
      throw Common::MakeError(LOCATION_HERE, ssl_error::kStoreOpen);
    }
    // The entries are freed with the list when the function ends, so the new object gets copies of
    // its own.
    X509Ptr copy(X509_dup(item->x509));
    if (!copy) throw Common::MakeError(LOCATION_HERE, ssl_error::kCopyCertificate);
    EvpKeyPtr key = item->x_pkey ? CopyPrivateKey(item->x_pkey->dec_pkey) : nullptr;
    list.push_back(std::make_unique<CertificateObjectImpl>(std::move(copy), std::move(key), 0,
                                                           std::vector<X509Ptr>{}, location.Clone()));
  }
}

}  // namespace Network
