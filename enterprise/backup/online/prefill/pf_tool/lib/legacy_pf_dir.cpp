/*
 * Shows a packed backup, one archive that may span several volumes, as a read-only folder of two
 * files: the satellite and the archive. OpenPFasDir picks the archive in a real folder, and PfDir
 * works out both names from it. Each open then starts a new stream over the volume set and passes
 * it to the opener of the wanted frame. The folder calls return null and leave their error in the
 * folder to be taken, while the constructor, Digest, CheckSources and OpenPFasDir throw.
 */
#include "enterprise/backup/online/prefill/pf_tool/lib/legacy_pf_dir.h"

#include <utility>

#include "core/backup/archive_reader.h"
#include "enterprise/backup/online/prefill/impl/packed_online_stream_layout.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"

namespace Backup::Online {

namespace {

// Errors that carry only their narrow message.
constexpr int32_t kMessageOnly = 1;

[[noreturn]] void ThrowMessage(Common::ErrorLocation location, const char* text) {
  throw Common::MakeErrorA(location, kMessageOnly, text);
}

// The archive's name for any of its volumes.
std::u16string ProbeName(i_dir* folder, const std::u16string& name) {
  std::u16string path = name;
  uint32_t number = 0;
  backupmedia::ProbeVolumeName(folder, path, number).ThrowIfFailed();
  return path;
}

// The entries of a PfDir: the satellite, then the archive.
class BxaIterator : public i_dir::iterator {
 public:
  explicit BxaIterator(std::vector<std::u16string> names) : names_(std::move(names)) {}

  // Moving past the last name stores kEndOfFile, which ends a loop over HasError. With an error
  // stored the position no longer moves, so further calls are harmless.
  void Next() override {
    if (HasError()) return;
    if (++current_ >= names_.size()) StoreError(file_error::Make(LOCATION_HERE, file_error::kEndOfFile));
  }
  // The stored error also halts Next as long as it stands; GetSize behaves the same way.
  file_identifier* GetIdentifier() override {
    StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
    return nullptr;
  }
  const char16_t* GetName() override { return current_ < names_.size() ? names_[current_].c_str() : u""; }
  uint64_t GetSize() override {
    StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
    return 0;
  }
  uint32_t GetType() override { return entry_type::kFile; }

 private:
  std::vector<std::u16string> names_;
  size_t current_ = 0;
};

// Every following volume must belong to the set already found.
void CheckNoMoreArchives(i_dir* folder, i_dir::iterator* it, const std::u16string& name) {
  const std::u16string archive = ProbeName(folder, name);
  it->Next();
  while (!it->HasError()) {
    const std::u16string entry = it->Name();
    if (HasBxaSuffix(entry) && ProbeName(folder, entry) != archive) {
      ThrowMessage(LOCATION_HERE,
                   "There are several Prefill backups in this directory. Please process them one by one or "
                   "distribute them to separate directories.\n");
    }
    it->Next();
  }
}

}  // namespace

// The letter before the four-character extension decides, case counting: "xF.bxa" has F at index 6
// - 5 = 1 and gives "xF.bxa.meta", while "xD.bxa" gives "xD.bxa.jrnl". Six characters are the
// least that leave something before the letter. The name has to be the archive's own, as a
// numbered volume has a digit in that place. On failure satellite is left unchanged.
Common::Error GetSatelliteFileName(const std::u16string& archive, std::u16string& satellite) {
  if (archive.size() < 6) return Common::MakeErrorA(LOCATION_HERE, kMessageOnly, "Invalid file name.\n");
  switch (archive[archive.size() - 5]) {
    case u'D':
      satellite = archive + u".jrnl";
      return Common::Error();
    case u'F':
      satellite = archive + u".meta";
      return Common::Error();
    default:
      return Common::MakeErrorA(LOCATION_HERE, kMessageOnly,
                                "Cannot determine whether the backup is a disk backup or a file backup.");
  }
}

PfDir::PfDir(std::unique_ptr<i_dir> location, const std::u16string& name) : location_(std::move(location)) {
  const std::u16string archive = ProbeName(location_.get(), name);
  std::u16string satellite;
  GetSatelliteFileName(archive, satellite).ThrowIfFailed();
  // The order is relied on elsewhere: index 0 is the satellite and index 1 the archive, and the
  // iterator lists them so.
  names_ = {satellite, archive};
}

PfDir::~PfDir() = default;

void PfDir::Fail(Common::ErrorLocation location, int32_t code) { ReplaceError(file_error::Make(location, code)); }

// Opens a new stream over the whole set on each call, so streams handed out share no read
// position. The folder's error is replaced even on success, which clears what an earlier call
// left. For a missing volume the head stays kNotFound and kCorrupted is put behind it, where a
// search of the chain finds it.
std::unique_ptr<ri_file> PfDir::OpenBxa() {
  Common::Error error;
  std::unique_ptr<ri_file> stream =
      backupmedia::OpenMultiFileArchive(location_.get(), names_[1].c_str(), nullptr, error, true, 0);
  // A volume that is missing or not of this archive means a damaged backup.
  if (error.Code() == file_error::kNotFound) error.SetReason(file_error::Make(LOCATION_HERE, file_error::kCorrupted));
  ReplaceError(error);
  return stream;
}

// Reads the digest stored in the last 64 bytes of the packed stream; nothing is computed over the
// data. In a stream of 1000 bytes that is a seek to 936.
std::array<uint8_t, 64> PfDir::Digest() {
  std::unique_ptr<ri_file> stream = OpenBxa();
  TakeError().ThrowIfFailed();
  if (!stream) throw file_error::Make(LOCATION_HERE, file_error::kOpen);
  std::array<uint8_t, 64> digest{};
  static_assert(sizeof digest == kDigestBytes);
  const uint64_t size = stream->Size();
  stream->TakeError().ThrowIfFailed();
  // Has to come before the subtraction below, which is unsigned and would wrap on a stream shorter
  // than the digest.
  if (size < static_cast<uint64_t>(kPackedTailBytes)) throw file_error::Make(LOCATION_HERE, file_error::kCorrupted);
  stream->Seek(size - digest.size());
  stream->Read(digest.data(), digest.size());
  stream->TakeError().ThrowIfFailed();
  return digest;
}

// Requests a preload of the whole stream, from 0 to its size, so that a volume that cannot be had
// shows up here rather than in the middle of a later read.
void PfDir::CheckSources() {
  std::unique_ptr<ri_file> stream = OpenBxa();
  TakeError().ThrowIfFailed();
  if (!stream) throw file_error::Make(LOCATION_HERE, file_error::kOpen);
  const uint64_t size = stream->Size();
  stream->TakeError().ThrowIfFailed();
  backupmedia::PreloadRequest preload;
  preload.code = backupmedia::kPreloadCode;
  preload.offset = 0;
  preload.length = static_cast<int64_t>(size);
  // An empty stream has nothing to preload and goes straight on to the tail check.
  if (preload.length > 0) stream->IOCTL(preload);
  Common::Error error = stream->TakeError();
  // A volume that is missing or not of this archive means a damaged backup.
  if (error.Code() == file_error::kNotFound) error.SetReason(file_error::Make(LOCATION_HERE, file_error::kCorrupted));
  error.ThrowIfFailed();
  // Called for the errors it throws; the result is not needed.
  PrefillLayout::TailAfterImage(stream.get());
}

ri_file* PfDir::OpenI(const file_identifier* /*id*/, bool /*share*/) {
  Fail(LOCATION_HERE, file_error::kNotSupported);
  return nullptr;
}

ri_file* PfDir::OpenI(iterator* it, bool share) {
  if (!it) {
    Fail(LOCATION_HERE, file_error::kNotSupported);
    return nullptr;
  }
  return OpenI(it->Name(), share);
}

// Entry names are compared exactly, case counting. The parameters entry can be opened by name
// although the iterator does not list it. An unknown name reports kNotFound even when opening the
// archive failed as well, because Fail replaces that error.
ri_file* PfDir::OpenI(const char16_t* name, bool /*share*/) {
  std::unique_ptr<ri_file> stream = OpenBxa();
  const std::u16string wanted = name ? name : u"";
  // The three frame openers share one signature and take over the stream, so choosing the frame
  // stays apart from the error handling below.
  std::unique_ptr<ri_file> (*opener)(std::unique_ptr<ri_file>) = nullptr;
  if (wanted == kParametersEntryName) {
    opener = OpenOnlineMetaFrame;
  } else if (wanted == names_[0]) {
    opener = OpenJournalFrame;
  } else if (wanted == names_[1]) {
    opener = OpenImageFrame;
  } else {
    Fail(LOCATION_HERE, file_error::kNotFound);
    return nullptr;
  }
  if (HasError() || !stream) return nullptr;
  try {
    // The caller owns the returned file. The openers report by throwing, which is turned into a
    // stored error and null here, as the folder's other calls answer.
    return opener(std::move(stream)).release();
  } catch (const Common::Error& error) {
    ReplaceError(error);
    return nullptr;
  }
}

// The folder has no subfolders, so each way of opening one by identifier, iterator or name answers
// kNotFound.
ri_dir* PfDir::OpenDir(const file_identifier* /*id*/) {
  Fail(LOCATION_HERE, file_error::kNotFound);
  return nullptr;
}

ri_dir* PfDir::OpenDir(iterator* /*it*/) {
  Fail(LOCATION_HERE, file_error::kNotFound);
  return nullptr;
}

ri_dir* PfDir::OpenDir(const char16_t* /*name*/) {
  Fail(LOCATION_HERE, file_error::kNotFound);
  return nullptr;
}

ri_dir* PfDir::OpenDirOfFile(const char16_t*& /*path*/) {
  Fail(LOCATION_HERE, file_error::kNotSupported);
  return nullptr;
}

// Null comes with the error cleared here, so a caller cannot take null alone as a failure.
ri_dir* PfDir::OpenSelf() {
  ClearError();
  return nullptr;
}

i_dir::iterator* PfDir::GetIterator(const file_identifier* /*id*/) {
  Fail(LOCATION_HERE, file_error::kNotSupported);
  return nullptr;
}

i_dir::iterator* PfDir::GetIterator(const char16_t* /*name*/) {
  Fail(LOCATION_HERE, file_error::kNotSupported);
  return nullptr;
}

i_dir::iterator* PfDir::GetIterator() {
  ClearError();
  // The iterator gets its own copy of the names and does not depend on this folder staying alive.
  // The caller owns it.
  return new BxaIterator(names_);
}

i_dir::iterator* PfDir::GetSelfIterator() {
  Fail(LOCATION_HERE, file_error::kNotSupported);
  return nullptr;
}

int PfDir::CompareDir(i_dir* /*other*/) {
  ClearError();
  return 2;
}

// The 0 is no verdict on the identifiers: the stored error has to be looked at first.
int PfDir::CompareIDs(const file_identifier* /*a*/, const file_identifier* /*b*/) {
  Fail(LOCATION_HERE, file_error::kNotSupported);
  return 0;
}

// Takes the first .bxa entry in listing order, which may be any volume of the set, and leaves the
// iterator on it for the check of the remaining entries.
std::unique_ptr<PfDir> OpenPFasDir(std::unique_ptr<i_dir> folder) {
  if (!folder) throw file_error::Make(LOCATION_HERE, file_error::kOpen);
  std::unique_ptr<i_dir::iterator> it(folder->GetIterator());
  folder->TakeError().ThrowIfFailed();
  if (!it) throw file_error::Make(LOCATION_HERE, file_error::kOpen);
  std::u16string found;
  while (!it->HasError()) {
    const std::u16string entry = it->Name();
    if (HasBxaSuffix(entry)) {
      found = entry;
      break;
    }
    it->Next();
  }
  if (found.empty()) {
    ThrowMessage(LOCATION_HERE, "No .bxa file of the Prefill backup is found. Cannot perform Prefill without it.");
  }
  CheckNoMoreArchives(folder.get(), it.get(), found);
  // Released before the folder is given away: if PfDir's constructor throws, the folder is
  // destroyed with it, and the iterator would outlive the folder it came from.
  it.reset();
  return std::make_unique<PfDir>(std::move(folder), found);
}

// With the name given there is no search and no check for other archives in the folder. The name
// may be that of any volume, since PfDir probes it for the archive's name.
std::unique_ptr<PfDir> OpenPFasDir(std::unique_ptr<i_dir> folder, const std::u16string& name) {
  if (!folder) throw file_error::Make(LOCATION_HERE, file_error::kOpen);
  if (!HasBxaSuffix(name)) ThrowMessage(LOCATION_HERE, "It is not a valid .bxa file of the Prefill backup.");
  return std::make_unique<PfDir>(std::move(folder), name);
}

}  // namespace Backup::Online
