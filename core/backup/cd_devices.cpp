/*
 * Finds CD recorders by running an external recording program and gives callers an exclusive
 * handle on a drive. ListCDRecorders scans the bus, queries each address found and keeps only
 * confirmed recorders, then adds an announced one if it is new. Drives are known by the name
 * "cdromN", which maps to the block device srN in the device folder and to a numeric key.
 * CreateCDVolume turns such a path into a volume, which must be locked before its handle, eject or
 * device address can be used. The device folder is the one piece of shared state and is guarded by
 * a mutex.
 */
#include "core/backup/cd_devices.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "core/common/text.h"

namespace backupmedia {
namespace {

// Not recursive, and DeviceFolder takes it on every call, so code already holding it must not call
// DeviceFolder, BlockDevicePath or DeviceExists.
std::mutex g_device_folder_mutex;
std::string g_device_folder = "/dev";

std::string DeviceFolder() {
  std::lock_guard<std::mutex> lock(g_device_folder_mutex);
  return g_device_folder;
}

// "cdromN" without regard to case, N decimal below 65536; -1 otherwise.
long CdromNumber(const std::u16string& name) {
  const char16_t* prefix = u"cdrom";
  // "cdrom" plus one to five digits, so "cdrom65535" is the longest name that passes. Leading
  // zeros are accepted: "cdrom007" gives 7.
  if (name.size() <= 5 || name.size() > 10) return -1;
  for (size_t i = 0; i < 5; ++i) {
    char16_t c = name[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != prefix[i]) return -1;
  }
  long number = 0;
  for (size_t i = 5; i < name.size(); ++i) {
    if (name[i] < u'0' || name[i] > u'9') return -1;
    number = number * 10 + (name[i] - u'0');
    if (number >= 65536) return -1;
  }
  return number;
}

std::string BlockDevicePath(long number) { return DeviceFolder() + "/sr" + std::to_string(number); }

bool DeviceExists(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return false;
  // Tests stand regular files in for block devices in their own folder.
  return S_ISBLK(info.st_mode) || (DeviceFolder() != "/dev" && S_ISREG(info.st_mode));
}

// The file system mounted from this device, with its read-only state; false
// when it is not mounted.
bool MountOf(const std::string& device, std::string& type, bool& read_only) {
  struct stat device_info{};
  if (::stat(device.c_str(), &device_info) != 0 || !S_ISBLK(device_info.st_mode)) return false;
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point, options;
    fields >> id >> parent >> numbers >> root >> point >> options;
    unsigned major_number = 0, minor_number = 0;
    if (std::sscanf(numbers.c_str(), "%u:%u", &major_number, &minor_number) != 2) continue;
    // Matching goes by device number, not by path, so a mount made through another name of the
    // same drive is found too.
    if (makedev(major_number, minor_number) != device_info.st_rdev) continue;
    std::string word;
    // A mountinfo line has a varying number of optional fields here, ended by a lone "-"; the file
    // system type is the word after it.
    while (fields >> word && word != "-") {
    }
    fields >> type;
    // These are the options of the mount, where the access mode comes first, as in "ro,nosuid";
    // testing the start is enough.
    read_only = options.rfind("ro", 0) == 0;
    return true;
  }
  return false;
}

// Owns the descriptor fd_, and fd_ >= 0 is what "locked" means throughout the class. The
// destructor unlocks, so a handle from GetHandle must not be used after Unlock or after the volume
// is gone.
class CDVolumeLinux final : public CDVolume {
 public:
  CDVolumeLinux(std::string address, std::string device) : address_(std::move(address)), device_(std::move(device)) {}
  ~CDVolumeLinux() override { Unlock(); }

  bool Lock() override {
    // Locks are not counted: a repeated Lock succeeds on the same descriptor, and a single Unlock
    // releases it.
    if (fd_ >= 0) return true;
    std::string type;
    bool read_only = false;
    if (MountOf(device_, type, read_only) && !read_only) {
      for (char& c : type)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      while (!type.empty() && type.back() == ' ') type.pop_back();
      if (type != "BLANK") return false;  // the drive is in use by a writable file system
    }
    // An exclusive open of a block device fails while it is mounted (even
    // read-only: nothing is dismounted here) or held by another exclusive
    // user: the drive is ours alone from here on.
    int fd = ::open(device_.c_str(), O_RDWR | O_NONBLOCK | O_EXCL | O_CLOEXEC);
    // Also the way out for a volume without a device: opening an empty path fails, and fd_ stays
    // -1.
    if (fd < 0) return false;
    fd_ = fd;
    return true;
  }

  void Unlock() override {
    if (fd_ >= 0) ::close(fd_);
    // Marks the volume unlocked, so a second Unlock or the destructor does not close a descriptor
    // number that may by then belong to something else.
    fd_ = -1;
  }

  void Eject() override {
    // Needs the descriptor of a held lock, so Eject has to come before Unlock; otherwise it does
    // nothing. A failed eject is not reported.
    if (fd_ >= 0) ::ioctl(fd_, CDROMEJECT, 0);
  }

  int GetHandle() override { return fd_; }

  std::string AspiDev() override {
    if (fd_ < 0) return std::string();
    // An address of "1,0,0" gives "3,1,0,0"; without a lock the answer is empty.
    return "3," + address_;
  }

 private:
  std::string address_;
  std::string device_;
  int fd_ = -1;
};

// Turns each byte into one code unit without decoding, which is right for ASCII only; the caller
// here passes decimal digits.
std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

bool EqualIgnoringCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

void SetDrivePath(DeviceRecord& record, const std::u16string& path) {
  std::memset(record.drive_path, 0, sizeof record.drive_path);
  // Paths are cut at 49 units and the rest of the field stays zero. The longest path
  // CdromPathForKey builds has 14 units; an empty path just clears the field.
  size_t n = path.size() < 49 ? path.size() : 49;
  std::memcpy(record.drive_path, path.data(), n * sizeof(char16_t));
}

}  // namespace

void SetCdDeviceFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_device_folder_mutex);
  g_device_folder = folder.empty() ? "/dev" : folder;
}

// Returns 0 when the name is malformed or the device is not there. With sr3 present, "cdrom3"
// gives kCdromKeyBase + 3.
uint32_t CdromDeviceKey(const std::u16string& dos_name) {
  long number = CdromNumber(dos_name);
  if (number < 0 || !DeviceExists(BlockDevicePath(number))) return 0;
  return kCdromKeyBase + static_cast<uint32_t>(number);
}

std::u16string CdromPathForKey(uint32_t key) {
  // The lower bound is tested first because the unsigned subtraction would wrap for a smaller key.
  if (key < kCdromKeyBase || key - kCdromKeyBase >= 65536) return std::u16string();
  std::u16string name = u"cdrom" + Widen(std::to_string(key - kCdromKeyBase));
  // Going back from name to key checks that the device exists at this moment; a key in range for
  // an absent drive gives an empty path.
  if (CdromDeviceKey(name) != key) return std::u16string();
  return u"\\\\?\\" + name;
}

void ListCDRecorders(DeviceList& list) {
  CDRecordDeviceList scan;
  bool exit_ok = false;
  std::vector<DeviceList::iterator> added;
  if (scan.RunAndWait({kCdRecordProgram, "-scanbus"}, 0, exit_ok)) {
    for (const std::string& device : ParseScanBus(scan.Output().substr(scan.Cursor()))) {
      DeviceRecord record;
      record.device_code = kDeviceUnconfirmedCd;
      SetRecordText(record.device_text, sizeof record.device_text, device);
      // The iterators are used again after further insertions and erasures, so DeviceList must be
      // a container that keeps them valid. Collecting them also limits the later passes to records
      // added by this call.
      added.push_back(list.insert(list.end(), record));
    }
  }

  // Keys already given to a drive (drive letters do not exist here).
  std::map<uint32_t, bool> taken;
  for (auto it : added) {
    CapabilityReport report;
    bool started = scan.RunAndWait({kCdRecordProgram, it->device_text, "-prcap"}, 0, exit_ok);
    if (started) {
      for (const std::string& line : SplitLines(scan.Output().substr(scan.Cursor()))) {
        bool had_key = report.has_device_key;
        CapabilityLine kind = ParseCapabilityLine(line, report);
        // Only the first key line of a report counts; later ones change neither taken nor the
        // drive path.
        if (kind == CapabilityLine::kDeviceKey && !had_key) {
          // Leaves the rest of this report unread and the drive path unset. Whether the record
          // survives then depends on what the lines up to here put into the report.
          if (taken.count(report.device_key)) break;  // listed under another address already
          taken[report.device_key] = true;
          SetDrivePath(*it, CdromPathForKey(report.device_key));
        }
      }
    }
    SetRecordText(it->vendor, sizeof it->vendor, report.vendor);
    SetRecordText(it->product, sizeof it->product, report.product);
    SetRecordText(it->revision, sizeof it->revision, report.revision);
    if (report.recorder) it->device_code = kDeviceRecorder;
  }
  std::vector<DeviceList::iterator> kept;
  for (auto it : added) {
    // Records that were not confirmed as recorders are taken out again; entries the caller had in
    // the list before are not touched.
    if (it->device_code == kDeviceRecorder)
      kept.push_back(it);
    else
      list.erase(it);
  }

  DeviceRecord announced;
  if (ReadAnnouncement(kDeviceRecorder, announced) && ValidDeviceText(announced.device_text)) {
    std::u16string announced_path = DrivePathOf(announced);
    bool named = false;
    for (auto it : kept) {
      // The drive path decides when the announcement has one, because the same drive can appear
      // under different addresses; the device text is compared only without a path.
      if (!announced_path.empty() ? EqualIgnoringCase(DrivePathOf(*it), announced_path)
                                  : std::strcmp(it->device_text, announced.device_text) == 0)
        named = true;
    }
    if (!named) list.push_back(announced);
  }
}

std::unique_ptr<CDVolume> CreateCDVolume(const std::string& device_text_without_prefix,
                                         const std::u16string& drive_path) {
  // No drive path means no volume, so callers must expect null. A non-null result does not show
  // that the drive exists; that comes out in Lock.
  if (drive_path.empty()) return nullptr;
  std::u16string name = drive_path;
  // Both the prefix and one trailing backslash are optional: "\\?\cdrom2\" is reduced to "cdrom2"
  // and leads to sr2 in the device folder.
  if (name.rfind(u"\\\\?\\", 0) == 0) name = name.substr(4);
  if (!name.empty() && name.back() == u'\\') name.pop_back();
  long number = CdromNumber(name);
  // Drive letters do not exist here: such a volume can never be locked.
  std::string device = number >= 0 ? BlockDevicePath(number) : std::string();
  return std::make_unique<CDVolumeLinux>(device_text_without_prefix, device);
}

}  // namespace backupmedia
