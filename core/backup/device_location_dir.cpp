/*
 * Turns a device path into a folder object that carries just the path and an entry type.
 * OpenDeviceLocation picks the type from the prefix and makes sure the writer factories are
 * registered. Later a factory receives such a folder, reads its path back, looks up the matching
 * device record and builds the tape or recorder writer from it. The folder itself holds no device,
 * so a drive that cannot be found shows up as an error in the factory, not on opening.
 */
#include "core/backup/device_location_dir.h"

#include <mutex>

#include "core/backup/archive.h"
#include "core/backup/cdr_archive_writer.h"
#include "core/backup/device_locations.h"
#include "core/backup/tape_archive_writer.h"

namespace backupmedia {
namespace {

// Path and type are set once and copied into each folder opened from this one. Opening the folder
// itself succeeds; requests for files, iterators and changes go through Fail.
class DeviceLocationDir final : public rio_dir {
 public:
  DeviceLocationDir(std::u16string path, uint32_t type) : path_(std::move(path)), type_(type) {}

  // Opening the folder itself, or a file's folder, gives the location again;
  // the whole path is the file name then.
  rio_dir* OpenDir(const char16_t* name) override {
    // An error left by an earlier refused call must not make this one look failed.
    ClearError();
    // A null name is refused, while "" and "." both mean this folder. The caller owns the new
    // object.
    if (name && (!*name || std::u16string(name) == u".")) return new DeviceLocationDir(path_, type_);
    return Fail<rio_dir>();
  }
  rio_dir* OpenDirOfFile(const char16_t*& /*path*/) override {
    ClearError();
    return new DeviceLocationDir(path_, type_);
  }
  const char16_t* GetPath() override { return path_.c_str(); }
  uint32_t GetType() override { return type_; }
  // Zero means the same path, compared exactly and with case; 1 means different and says nothing
  // about order.
  int CompareDir(i_dir* other) override {
    return other && other->GetPath() && path_ == other->GetPath() ? 0 : 1;
  }
  // No identifiers exist here, so no two are reported equal.
  int CompareIDs(const file_identifier*, const file_identifier*) override { return 1; }

  // Nothing else exists in a device location.
  ri_file* OpenI(const file_identifier*, bool) override { return Fail<ri_file>(); }
  ri_file* OpenI(iterator*, bool) override { return Fail<ri_file>(); }
  ri_file* OpenI(const char16_t*, bool) override { return Fail<ri_file>(); }
  rio_dir* OpenDir(const file_identifier*) override { return Fail<rio_dir>(); }
  rio_dir* OpenDir(iterator*) override { return Fail<rio_dir>(); }
  iterator* GetIterator(const file_identifier*) override { return Fail<iterator>(); }
  iterator* GetIterator(const char16_t*) override { return Fail<iterator>(); }
  iterator* GetIterator() override { return Fail<iterator>(); }
  iterator* GetSelfIterator() override { return Fail<iterator>(); }
  ro_file* OpenO(const char16_t*, bool) override { return Fail<ro_file>(); }
  ro_file* OpenO(const file_identifier*, bool) override { return Fail<ro_file>(); }
  ro_file* OpenO(iterator*, bool) override { return Fail<ro_file>(); }
  rio_file* OpenIO(const file_identifier*, bool) override { return Fail<rio_file>(); }
  rio_file* OpenIO(iterator*, bool) override { return Fail<rio_file>(); }
  rio_file* OpenIO(const char16_t*, bool) override { return Fail<rio_file>(); }
  rio_file* CreateIO(const char16_t*, bool, const Common::SecurityPreset*) override { return Fail<rio_file>(); }
  ro_file* CreateO(const char16_t*, bool, const Common::SecurityPreset*) override { return Fail<ro_file>(); }
  ro_dir* OpenDirO(const char16_t*) override { return Fail<ro_dir>(); }
  ro_dir* OpenDirOfFileO(const char16_t*&) override { return Fail<ro_dir>(); }
  void Remove(const char16_t*) override { Fail<void>(); }
  void Rename(const char16_t*, const char16_t*) override { Fail<void>(); }
  void CreateDir(const char16_t*, const Common::SecurityPreset*) override { Fail<void>(); }
  void RemoveDir(const char16_t*) override { Fail<void>(); }

 private:
  // Gives each refused method a null of its own return type. With T = void the result is simply
  // dropped, and the recorded error is what remains.
  template <class T>
  T* Fail() {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
    return nullptr;
  }

  std::u16string path_;
  uint32_t type_;
};

// The record is a copy, so it does not depend on the device list it came from. When the lookup
// fails, the companion file is destroyed together with the parameter.
std::unique_ptr<rio_file> TapeWriterForLocation(rio_dir& device_folder, std::unique_ptr<file_object> companion,
                                                uint8_t same_medium, Common::Error& error) {
  const char16_t* path = device_folder.GetPath();
  DeviceRecord record;
  if (!path || !FindDeviceRecord(path, kDeviceTape, record)) {
    error = file_error::Make(LOCATION_HERE, file_error::kNotFound);
    return nullptr;
  }
  return CreateTapeArchiveWriter(record, std::move(companion), same_medium != 0, error);
}

// The archive options play no part here, and error is set only when the lookup fails.
std::unique_ptr<ExtendedFileSpace> RecorderSpaceForLocation(rio_dir& device_folder, const ArchiveOptions&,
                                                            Common::Error& error) {
  const char16_t* path = device_folder.GetPath();
  DeviceRecord record;
  if (!path || !FindDeviceRecord(path, kDeviceRecorder, record)) {
    error = file_error::Make(LOCATION_HERE, file_error::kNotFound);
    return nullptr;
  }
  return CreateCDRArchiveWriter(record);
}

}  // namespace

void InstallRemovableMediaWriters() {
  static std::once_flag once;
  // A concurrent caller waits in call_once until the first has finished, so both factories are set
  // whenever this returns.
  std::call_once(once, [] {
    removable_media::SetTapeWriterFactory(&TapeWriterForLocation);
    removable_media::SetRecorderSpaceFactory(&RecorderSpaceForLocation);
  });
}

std::unique_ptr<rio_dir> OpenDeviceLocation(const std::u16string& path, Common::Error& error) {
  // Runs before the path is checked, so even a refused path leaves the writers installed.
  InstallRemovableMediaWriters();
  uint32_t type = 0;
  // rfind with position 0 tests just the start of the path, with case. A "\backupserver\" path
  // matches neither prefix and ends as kNotFound.
  if (path.rfind(u"\\taperecorder\\", 0) == 0)
    type = entry_type::kTapeDevice;
  else if (path.rfind(u"\\cdrecorder\\", 0) == 0)
    type = entry_type::kRecorderDevice;
  if (type == 0) {
    error = file_error::Make(LOCATION_HERE, file_error::kNotFound);
    return nullptr;
  }
  return std::make_unique<DeviceLocationDir>(path, type);
}

}  // namespace backupmedia
