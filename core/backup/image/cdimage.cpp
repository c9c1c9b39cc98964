// The image tree: names and paths, adding, removing and renaming entries.
#include "core/backup/image/cdimage.h"

#include <algorithm>

#include "platform/win/files.h"

namespace backupmedia {

// Call it after iso_name is set. A size above kMaxExtentBytes clears that name, and a later
// smaller size does not bring it back.
void CDImageOldFile::SetSize(int64_t bytes) {
  size = bytes;
  if (bytes > kMaxExtentBytes) iso_name.clear();
}

CDImageBuilderISO::CDImageBuilderISO(bool useUdf, bool hybridBoot, ImageSources* sources)
    : use_udf_(useUdf), hybrid_boot_(hybridBoot), root_(new CDImageDir()),
      sources_(sources ? sources : &ImageSources::System()) {
  // A single zero byte is how ISO 9660 names a root directory. It also keeps this name from being
  // empty, which DirectoryIsoName needs, since it gives no ISO name to a folder whose parent has
  // none.
  root_->iso_name = std::string(1, '\0');
  root_->joliet_number = 1;
  root_->iso_number = 1;
  // Entries added or streamed later copy this value instead of reading the clock again, so one
  // session carries one time. Renamed old entries keep their own.
  root_->timestamp = Now();
}

CDImageBuilderISO::~CDImageBuilderISO() = default;

ImageTimestamp CDImageBuilderISO::Now() const {
  const LocalTime now = CurrentLocalTime(*sources_);
  ImageTimestamp t;
  // The low 12 bits hold the zone offset in two's complement, and the 1 above them marks local
  // time. An offset of -300 minutes gives 0x1ED4, which OffsetMinutes turns back into -300.
  t.type_and_zone = static_cast<uint16_t>(0x1000 | (static_cast<uint32_t>(now.offset_minutes) & 0x0FFF));
  t.year = now.year;
  t.month = now.month;
  t.day = now.day;
  t.hour = now.hour;
  t.minute = now.minute;
  t.second = now.second;
  // The milliseconds are split over two fields: 987 ms becomes 98 centiseconds and 70 hundreds of
  // microseconds.
  t.centiseconds = static_cast<uint8_t>(now.milliseconds / 10);
  t.hundreds_of_microseconds = static_cast<uint8_t>(now.milliseconds % 10 * 10);
  if (t.year > 1900 + 255) {
    // Every date of the session stops where the ISO 9660 year byte ends,
    // so the descriptors, the file records and UDF agree.
    t.year = 1900 + 255;
    t.month = 12;
    t.day = 31;
    t.hour = 23;
    t.minute = 59;
    t.second = 59;
    t.centiseconds = 0;
    t.hundreds_of_microseconds = 0;
  }
  return t;
}

void CDImageBuilderISO::Fail(int32_t code, Common::ErrorLocation location) {
  StoreError(file_error::Make(location, code));
}

// Moves the error out of object into this builder, so that the HasError checks here see it. A null
// object or one without an error changes nothing.
void CDImageBuilderISO::Take(file_object* object) {
  if (object && object->HasError()) StoreError(object->TakeError());
}

// ---- Names -------------------------------------------------------------------

bool CDImageBuilderISO::IsNameCharAllowed(char16_t unit) {
  // What a Windows name refuses, the separators, and ';' that starts an ISO
  // name's version.
  return !platform::IsRefusedInName(unit) && unit != u'/' && unit != u'\\' && unit != u';';
}

bool CDImageBuilderISO::IsNameAllowed(const std::u16string& name) {
  if (name.empty() || name.size() > kMaxNameUnits) return false;
  return std::all_of(name.begin(), name.end(), IsNameCharAllowed);
}

// Answers an empty string, meaning no ISO 9660 entry, instead of shortening or replacing anything,
// so two long names cannot be cut to the same ISO name. "Readme.txt" gives "README.TXT"; "a.b.c"
// (second dot), "my file" (space) and names over 31 units give nothing.
std::string CDImageBuilderISO::MakeIsoName(const std::u16string& name) {
  if (name.empty() || name.size() > 31) return std::string();
  std::string out;
  bool dot = false;
  for (char16_t c : name) {
    if ((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || c == u'_') {
      out.push_back(static_cast<char>(c));
    } else if (c >= u'a' && c <= u'z') {
      out.push_back(static_cast<char>(c - 0x20));
    } else if (c == u'.' && !dot) {
      dot = true;
      out.push_back('.');
    } else {
      return std::string();
    }
  }
  return out;
}

// Unlike MakeIsoName this one never refuses: each unit it cannot keep becomes an underscore, so
// "My Disc-1" gives "MY_DISC_1". The length stays that of the label, and nothing is cut here.
std::string CDImageBuilderISO::MakeVolumeIdentifier(const std::u16string& label) {
  std::string out;
  for (char16_t c : label) {
    if ((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || c == u'_') {
      out.push_back(static_cast<char>(c));
    } else if (c >= u'a' && c <= u'z') {
      out.push_back(static_cast<char>(c - 0x20));
    } else {
      out.push_back('_');
    }
  }
  return out;
}

std::string CDImageBuilderISO::DirectoryIsoName(CDImageDir* parent, const std::u16string& name) {
  if (!parent || parent->iso_name.empty() || name.find(u'.') != std::u16string::npos) return std::string();
  int level = 1;
  // The root is its own parent, which ends this climb. A folder directly in the root counts as
  // level 1; one at level 7 gets no ISO name, and through the check on the parent's name neither
  // does anything made below it as a folder.
  for (CDImageDir* d = parent; d->parent != d; d = d->parent) ++level;
  if (level > 6) return std::string();
  return MakeIsoName(name);
}

namespace {
// Folds ASCII letters only, so "readme" and "README" are the same entry while accented letters
// differing in case stay distinct.
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c; }
bool SameName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}
bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }
}  // namespace

CDImageFile* CDImageBuilderISO::FindChild(CDImageDir* directory, const std::u16string& name) {
  for (auto& child : directory->children) {
    if (SameName(child->long_name, name)) return child.get();
  }
  return nullptr;
}

// Answers the directory that should hold the last component and puts that component in name,
// without checking whether it exists. For "Docs\2024\a.txt" the result is the folder 2024 and name
// is "a.txt". Null means a refused component, a non-folder in the way, or a missing folder when
// create is false; name is then left unset.
CDImageDir* CDImageBuilderISO::WalkPath(const char16_t* path, bool create, std::u16string& name) {
  if (!path) return nullptr;
  CDImageDir* directory = root_.get();
  const char16_t* p = path;
  for (;;) {
    while (*p && IsSeparator(*p)) ++p;
    const char16_t* start = p;
    while (*p && !IsSeparator(*p)) ++p;
    std::u16string component(start, p);
    while (!component.empty() && (component.back() == u' ' || component.back() == u'.')) component.pop_back();
    // Trimming trailing dots and spaces leaves "." and ".." empty, so they are refused here and a
    // path cannot climb. An empty path and one ending in a separator fail the same way, because
    // their last component is empty.
    if (!IsNameAllowed(component)) return nullptr;
    if (!*p) {
      name = component;
      return directory;
    }
    CDImageFile* child = FindChild(directory, component);
    if (child) {
      if (child->GetKind() != image_kind::kDirectory) return nullptr;
      directory = static_cast<CDImageDir*>(child);
      continue;
    }
    if (!create) return nullptr;
    directory = MakeFolder(directory, component);
  }
}

// Does not look for an entry of the same name; callers must have done so with FindChild. The
// returned pointer stays good while the folder is in the tree, since children holds owning
// pointers and its growth does not move the folder itself.
CDImageDir* CDImageBuilderISO::MakeFolder(CDImageDir* parent, const std::u16string& name) {
  auto created = std::make_unique<CDImageDir>();
  created->long_name = name;
  created->iso_name = DirectoryIsoName(parent, name);
  created->timestamp = root_->timestamp;
  created->parent = parent;
  CDImageDir* folder = created.get();
  parent->children.push_back(std::move(created));
  return folder;
}

// ---- Editing -------------------------------------------------------------------

namespace {
// Removes an existing previous-session entry of that name; false when an
// entry of another kind holds the name.
bool ClearOldEntry(CDImageDir* directory, const std::u16string& name) {
  for (auto it = directory->children.begin(); it != directory->children.end(); ++it) {
    if (!SameName((*it)->long_name, name)) continue;
    if ((*it)->GetKind() != image_kind::kOld) return false;
    directory->children.erase(it);
    // The erase has invalidated the iterator, so the loop must end here.
    return true;
  }
  return true;
}
}  // namespace

CDImageDir* CDImageBuilderISO::PlaceNewEntry(const char16_t* path, std::u16string& name) {
  CDImageDir* directory = WalkPath(path, true, name);
  if (!directory) {
    Fail(file_error::kCreate, LOCATION_HERE);
    return nullptr;
  }
  if (!ClearOldEntry(directory, name)) {
    // Only entries of an earlier session give way to a new one. A file added in this session, or a
    // folder, keeps its name.
    Fail(file_error::kAlreadyExists, LOCATION_HERE);
    return nullptr;
  }
  return directory;
}

// The FAT partition is either built here file by file or supplied whole as efi_image_, not both;
// the kEfiImage case of AddFile checks the other direction. Callers must test HasError afterwards,
// because fat_builder_ is still null on failure.
void CDImageBuilderISO::EnsureFatBuilder() {
  if (fat_builder_) return;
  if (efi_image_) {
    Fail(file_error::kCreate, LOCATION_HERE);
    return;
  }
  fat_builder_ = std::make_unique<FATImageBuilder>(2, 1, kSectorBytes, sources_);
}

void CDImageBuilderISO::AddFile(std::unique_ptr<si_file> source, const char16_t* path, uint32_t flags) {
  using namespace image_placement;
  if (HasError()) return;
  if (!source) {
    Fail(file_error::kCreate, LOCATION_HERE);
    return;
  }
  if (source->HasError()) {
    StoreError(source->TakeError());
    return;
  }
  // False with the source's error stored when it cannot tell its size.
  auto read_size = [&](int64_t& size) {
    size = static_cast<int64_t>(source->Size());
    if (!source->HasError()) return true;
    StoreError(source->TakeError());
    return false;
  };
  // The low four bits are compared as one value, not tested bit by bit: 0x13 is kTreeAndPartition
  // with kLegacyBoot, while kTree | kBootImage is 5 and ends in the default case as an error.
  const uint32_t placement = flags & 0xF;
  switch (placement) {
    case kTree:
    case kTreeAndPartition: {
      if (placement == kTreeAndPartition) {
        EnsureFatBuilder();
        if (HasError()) return;
      }
      std::u16string name;
      CDImageDir* directory = PlaceNewEntry(path, name);
      if (!directory) return;
      int64_t size = 0;
      if (!read_size(size)) return;
      if (use_udf_ && size > kMaxUdfStreamedBytes) {
        // One UDF file entry holds no more allocation descriptors than that.
        Fail(file_error::kNotSupported, LOCATION_HERE);
        return;
      }
      std::unique_ptr<CDImageFile> entry;
      if (placement == kTree) {
        entry = std::make_unique<CDImageNormalFile>(std::move(source));
      } else {
        auto fat_entry = std::make_unique<CDImageFATFile>();
        // The offset field lives in the heap object, so its address stays valid when ownership
        // passes to entry and then to the tree.
        fat_builder_->AddFile(std::move(source), path, &fat_entry->offset);
        entry = std::move(fat_entry);
      }
      entry->long_name = name;
      entry->size = size;
      // A file of 3,000,000,000 bytes is over the 2,147,481,600 byte limit, so it gets no ISO name
      // and is listed under its long name only.
      entry->iso_name = size > kMaxExtentBytes ? std::string() : MakeIsoName(name);
      entry->timestamp = root_->timestamp;
      directory->children.push_back(std::move(entry));
      if (placement == kTreeAndPartition) Take(fat_builder_.get());
      break;
    }
    case kPartition:
      EnsureFatBuilder();
      if (HasError()) return;
      fat_builder_->AddFile(std::move(source), path, nullptr);
      Take(fat_builder_.get());
      break;
    case kBootImage: {
      if (boot_image_) {
        Fail(file_error::kCreate, LOCATION_HERE);
        return;
      }
      int64_t size = 0;
      if (!read_size(size)) return;
      if (flags & kLegacyBoot) {
        boot_image_ = std::make_unique<CDImageBoot>(std::move(source));
        // El Torito counts in 512-byte units, so 4 loads one 2048-byte sector, the one that
        // CDImageBoot patches with its boot info table.
        boot_load_count_ = 4;
      } else {
        boot_image_ = std::make_unique<CDImageNormalFile>(std::move(source));
        // The catalogue's count is 16 bits; firmware reads a larger image
        // through the file system or the partition anyway.
        boot_load_count_ = static_cast<uint32_t>(std::min<int64_t>(size / 512, 0xFFFF));
      }
      boot_image_->size = size;
      boot_image_->timestamp = root_->timestamp;
      // The image is already stored at this point, but the error makes every later editing call
      // return at once. A boot image must fill whole 2048-byte sectors, whereas the EFI image
      // below only needs multiples of 512.
      if (size <= 0 || size % kSectorBytes) Fail(file_error::kCreate, LOCATION_HERE);
      break;
    }
    case kEfiImage: {
      if (efi_image_ || fat_builder_) {
        Fail(file_error::kCreate, LOCATION_HERE);
        return;
      }
      int64_t size = 0;
      if (!read_size(size)) return;
      efi_image_ = std::make_unique<CDImageNormalFile>(std::move(source));
      efi_image_->size = size;
      efi_image_->timestamp = root_->timestamp;
      if (size <= 0 || size % 512) Fail(file_error::kCreate, LOCATION_HERE);
      break;
    }
    default:
      Fail(file_error::kCreate, LOCATION_HERE);
      return;
  }
  if (HasError()) return;
  // The kPartition bit is also set in kTreeAndPartition (3), so both placements record their boot
  // flags. For kTree and kBootImage the test is zero and boot_options_ stays as it was.
  if (flags & (kPartition | kEfiImage)) boot_options_ |= flags & (kLegacyBoot | kEfiBoot);
  modified_ = true;
}

void CDImageBuilderISO::AddFolder(const char16_t* path) {
  if (HasError()) return;
  std::u16string name;
  CDImageDir* directory = WalkPath(path, true, name);
  if (!directory) {
    Fail(file_error::kCreate, LOCATION_HERE);
    return;
  }
  if (CDImageFile* present = FindChild(directory, name)) {
    // A folder that is already there counts as success and leaves modified_ alone.
    if (present->GetKind() != image_kind::kDirectory) Fail(file_error::kAlreadyExists, LOCATION_HERE);
    return;
  }
  MakeFolder(directory, name);
  modified_ = true;
}

void CDImageBuilderISO::AddSpecialFile(const char16_t* path, int64_t minimum, int64_t maximum) {
  if (HasError()) return;
  if (special_) {
    Fail(file_error::kCreate, LOCATION_HERE);
    return;
  }
  // The limit is applied before the comparison below, so with UDF a minimum above
  // kMaxUdfStreamedBytes is refused instead of being promised. A maximum of 300,000,000,000 is
  // lowered to 251,255,107,584.
  if (use_udf_) maximum = std::min(maximum, kMaxUdfStreamedBytes);
  if (minimum < 0) minimum = 0;
  if (maximum < minimum) {
    Fail(file_error::kCreate, LOCATION_HERE);
    return;
  }
  std::u16string name;
  CDImageDir* directory = PlaceNewEntry(path, name);
  if (!directory) return;
  auto entry = std::make_unique<CDImageSpecialFile>();
  entry->long_name = name;
  entry->parent = directory;
  entry->minimum = minimum;
  entry->size = maximum;
  entry->use_udf = use_udf_;
  entry->timestamp = root_->timestamp;
  // special_ does not own the entry; the tree does. Whatever removes the entry from the tree must
  // also reset this pointer, as RemoveSpecialFile does.
  special_ = entry.get();
  directory->children.push_back(std::move(entry));
  modified_ = true;
}

void CDImageBuilderISO::Remove(const char16_t* path) {
  if (HasError()) return;
  std::u16string name;
  CDImageDir* directory = WalkPath(path, false, name);
  CDImageFile* entry = directory ? FindChild(directory, name) : nullptr;
  if (!entry) {
    Fail(file_error::kNotFound, LOCATION_HERE);
    return;
  }
  // New files, folders and the streamed entry cannot be removed this way; the streamed one has
  // RemoveSpecialFile.
  if (entry->GetKind() != image_kind::kOld) {
    Fail(file_error::kDelete, LOCATION_HERE);
    return;
  }
  auto& children = directory->children;
  children.erase(std::find_if(children.begin(), children.end(), [&](auto& c) { return c.get() == entry; }));
  modified_ = true;
}

void CDImageBuilderISO::RemoveSpecialFile() {
  if (HasError()) return;
  if (!special_) {
    Fail(file_error::kNotFound, LOCATION_HERE);
    return;
  }
  auto& children = special_->parent->children;
  children.erase(std::find_if(children.begin(), children.end(), [&](auto& c) { return c.get() == special_; }));
  // The erase destroyed the entry. Clearing the pointer avoids a dangling one and lets
  // AddSpecialFile accept a new entry.
  special_ = nullptr;
}

// Works on two kinds. A previous-session entry may move to any folder, and missing folders on the
// way are created; a streamed entry of a UDF image may only change its name within its directory.
void CDImageBuilderISO::Rename(const char16_t* from, const char16_t* to) {
  if (HasError()) return;
  std::u16string name;
  CDImageDir* directory = WalkPath(from, false, name);
  CDImageFile* entry = directory ? FindChild(directory, name) : nullptr;
  if (!entry) {
    Fail(file_error::kNotFound, LOCATION_HERE);
    return;
  }
  const int kind = entry->GetKind();
  if (kind != image_kind::kOld && kind != image_kind::kStreamedHidden) {
    Fail(file_error::kRename, LOCATION_HERE);
    return;
  }
  std::u16string new_name;
  CDImageDir* target = WalkPath(to, kind == image_kind::kOld, new_name);
  if (!target || (kind == image_kind::kStreamedHidden && target != directory)) {
    Fail(file_error::kRename, LOCATION_HERE);
    return;
  }
  CDImageFile* existing = FindChild(target, new_name);
  // The lookup ignores case, so renaming "readme.txt" to "README.TXT" finds the entry itself. It
  // must not be erased as an obstacle, and goes on to the plain name change at the end.
  if (existing != entry) {
    if (existing) {
      if (existing->GetKind() != image_kind::kOld) {
        Fail(file_error::kAlreadyExists, LOCATION_HERE);
        return;
      }
      auto& tc = target->children;
      tc.erase(std::find_if(tc.begin(), tc.end(), [&](auto& c) { return c.get() == existing; }));
    }
    if (kind == image_kind::kOld) {
      auto* old = static_cast<CDImageOldFile*>(entry);
      auto moved = std::make_unique<CDImageOldFile>();
      moved->long_name = new_name;
      moved->iso_name = MakeIsoName(new_name);
      // Must follow the iso_name line, because SetSize clears that name again for a file too large
      // for ISO 9660.
      moved->SetSize(old->size);
      // The sectors are carried over, so the new entry points at the data already on the medium.
      // All fields have to be copied before the erase below, which destroys old.
      moved->start_sector = old->start_sector;
      moved->udf_entry_sector = old->udf_entry_sector;
      moved->udf_entry_on_medium = old->udf_entry_on_medium;
      moved->timestamp = old->timestamp;
      auto& sc = directory->children;
      sc.erase(std::find_if(sc.begin(), sc.end(), [&](auto& c) { return c.get() == entry; }));
      target->children.push_back(std::move(moved));
      modified_ = true;
      return;
    }
  }
  // Reached by streamed entries and by changes of case only. The comparison is exact, so a rename
  // to the identical spelling does not mark the tree as modified.
  if (entry->long_name != new_name) {
    entry->long_name = new_name;
    modified_ = true;
  }
}

}  // namespace backupmedia
