/*
 * Recovers the backup files of a box into a local folder. RunHaulbackRestore reads the arguments
 * and opens the target, then Restore locks the sources, checks the whole set, puts archives before
 * their satellites and copies file by file. The LockedFile records carry each open source from
 * LockFiles to its download, which moves it out, so a set of records can be copied once. Failures
 * travel as exceptions, and the first one ends the run.
 */
#include "enterprise/backup/online/prefill/pf_tool/lib/haulback_operation.h"

#include <limits.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <stdexcept>

#include "core/common/text.h"
#include "core/network/cairn/client/errors.h"
#include "core/file/windows/windows_dir.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/file_wrappers.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/hbk_dir.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/local_path.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/lock_wait.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/operations.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/parallel_download.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/progress_output.h"
#include "platform/win/files.h"
#include "platform/win/utf.h"

namespace Backup::Online {

namespace {

constexpr char16_t kLockFailedText[] = u"Failed to lock user files. Probably, the customer is performing cleanup now.";
constexpr char16_t kCreateFailedText[] =
    u"Failed to create a file in the target directory. Ensure that the directory exists and you have a write "
    u"permission to it.";

// Null matches no word, so the null pointer that ends argv never reaches strcmp.
bool Is(const char* argument, const char* word) { return argument && std::strcmp(argument, word) == 0; }

// Returns quietly for a usable name and throws otherwise. Both LockFiles call it before opening
// the file, because the same name is later passed unchanged to the target folder.
void RefuseUnsafeName(const std::u16string& name) {
  if (IsSafeTargetName(name)) return;
  throw Common::MakeErrorW(LOCATION_HERE, kErrorOperatorText,
                           u"The file name " + Common::QuotedName(name) +
                               u" cannot be recovered: a name must not be empty, \".\" or \"..\", must not "
                               u"hold a path separator (/ or \\), a control character or any of : \" * ? < > |, "
                               u"and must be valid text of at most 255 bytes in UTF-8.");
}

// The archive a satellite is named after (the equality of names counts
// case, as the target folder's does); empty for any other name.
std::u16string ArchiveOfSatellite(const std::u16string& name) {
  for (const char16_t* suffix : {u".meta", u".jrnl"}) {
    const std::u16string ending(suffix);
    // The size test drops a name that is nothing but the ending and keeps the subtraction from
    // wrapping. "a.bxa.meta" gives "a.bxa", while "a.meta" leaves "a", which is no archive, and so
    // ends in the empty result.
    if (name.size() <= ending.size() || name.compare(name.size() - ending.size(), ending.size(), ending) != 0) continue;
    std::u16string archive = name.substr(0, name.size() - ending.size());
    if (HasBxaSuffix(archive)) return archive;
  }
  return {};
}

// What the folder's listing says of each of its taken files.
std::map<std::u16string, ListedFile> ListTakenFiles(rio_dir& final_folder) {
  // Keyed by the exact name, case included. A name listed twice keeps the sizes of its later
  // entry.
  std::map<std::u16string, ListedFile> listing;
  ForEachEntry(final_folder, [&](i_dir::iterator& it) {
    const char16_t* entry = it.Name();
    const std::u16string name = entry ? entry : u"";
    if (IsTakenName(name)) listing[name] = ListedFile{it.Size(), it.GetAllocatedSize()};
  });
  return listing;
}

// Opens and locks one name, waiting out a lock the service holds on it; the
// checks of both LockFiles. given: the name came from the command line, and
// a box without it is told so by name.
std::shared_ptr<LockedFile> LockOne(rio_dir& final_folder, const std::u16string& name, Interaction& interaction,
                                    bool given = false) {
  std::unique_ptr<ri_file> file;
  Common::Error opening = WaitOutServiceLock(name, interaction, [&] {
    // Each attempt replaces the file of the one before and takes the folder's error with it, so
    // that a refused attempt leaves nothing behind for the next.
    file.reset(final_folder.OpenI(name.c_str(), false));
    return final_folder.TakeError();
  });
  // Only a name the operator typed gets this text. A file that was listed and then vanished is
  // reported with the plain opening error below.
  if (given && opening.Code() == file_error::kNotFound) {
    Common::Error missing = Common::MakeErrorW(
        LOCATION_HERE, kErrorOperatorText,
        u"The box holds no file named " + Common::QuotedName(name) +
            u" (given with --file), so it cannot be recovered. Check the name, whose case counts.");
    missing.SetReason(opening);
    throw missing;
  }
  opening.ThrowIfFailed();
  if (!file) throw file_error::Make(LOCATION_HERE, file_error::kOpen);
  // The opening succeeded but the file itself carries an error: this is reported as a failed lock,
  // with the first error kept as the reason.
  Common::Error error = file->TakeError();
  if (error.Failed()) {
    Common::Error refused = Common::MakeErrorW(LOCATION_HERE, 1, kLockFailedText);
    refused.SetReason(error);
    throw refused;
  }
  auto record = std::make_shared<LockedFile>();
  // The size is read and fixed here, so bytes added to the service's file later are neither
  // counted nor read through this record.
  record->file = NewFileSizeLock(std::move(file));
  record->name = name;
  return record;
}


}  // namespace

// Decides by the ending alone. In a whole box other files are passed over silently, while one
// named on the command line is refused.
bool IsTakenName(const std::u16string& name) {
  return HasXmlSuffix(name) || HasBxaSuffix(name) || HasMetaSuffix(name) || HasJrnlSuffix(name);
}

bool IsSafeTargetName(const std::u16string& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name) {
    if (c == u'/' || c == u'\\' || Common::IsControlCharacter(c)) return false;
    // Characters the local file layer cannot carry in a name.
    if (platform::IsReservedNameCharacter(c)) return false;
  }
  // A local name is UTF-8 (no lone surrogate) of at most NAME_MAX bytes.
  std::string utf8;
  // The limit counts bytes and not characters: 100 characters of three bytes each make 300 bytes
  // and are refused, although the name has only 100 units.
  return platform::Utf16ToUtf8(utf8, name.data(), name.size()) && utf8.size() <= NAME_MAX;
}

// Locks each backup file while walking the listing, so one bad name or failed lock ends the whole
// call. The records collected so far are then released as the vector unwinds.
LockedFiles LockFiles(rio_dir& final_folder, Interaction& interaction) {
  LockedFiles files;
  ForEachEntry(final_folder, [&](i_dir::iterator& it) {
    const char16_t* entry = it.Name();
    const std::u16string name = entry ? entry : u"";
    if (!IsTakenName(name)) return;
    RefuseUnsafeName(name);
    // Read while the iterator stands on the entry, and kept so that CheckRecoverable and
    // DownloadFile can compare the opened file with what the listing said.
    const ListedFile listing{it.Size(), it.GetAllocatedSize()};
    files.push_back(LockOne(final_folder, name, interaction));
    files.back()->listed = true;
    files.back()->listing = listing;
  });
  return files;
}

LockedFiles LockFiles(rio_dir& final_folder, const std::vector<std::u16string>& given, Interaction& interaction) {
  // Every name is looked at before the first is opened; a name given twice
  // is taken once (a second lock would meet the first).
  std::vector<std::u16string> names;
  for (const std::u16string& name : given) {
    if (!IsTakenName(name)) {
      throw Common::MakeErrorW(LOCATION_HERE, kErrorOperatorText,
                               u"The file name " + Common::QuotedName(name) +
                                   u" given with --file is not a backup file (.xml, .bxa, .meta or .jrnl), so it "
                                   u"cannot be recovered.");
    }
    RefuseUnsafeName(name);
    // The order of first mention is kept: a, b, a becomes a, b.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  LockedFiles files;
  if (names.empty()) return files;
  // Read once, before any of the files is opened, and not again for each name.
  const std::map<std::u16string, ListedFile> listing = ListTakenFiles(final_folder);
  for (const std::u16string& name : names) {
    files.push_back(LockOne(final_folder, name, interaction, true));
    // A name the listing lacks can still be opened. Its record keeps listed as it was made, and
    // the size checks then get no listed size to compare with.
    if (auto found = listing.find(name); found != listing.end()) {
      files.back()->listed = true;
      files.back()->listing = found->second;
    }
  }
  return files;
}

// Looks at the set as a whole and changes nothing in it: first that no satellite lacks its
// archive, then that no archive has two satellites, and last that the sizes agree. The names are
// settled before a file is asked for its size.
void CheckRecoverable(const LockedFiles& files) {
  for (const auto& file : files) {
    const std::u16string archive = ArchiveOfSatellite(file->name);
    if (archive.empty()) continue;
    // The archive has to be among the files of this run. Asking for "a.bxa.meta" alone fails here
    // even when the box holds "a.bxa".
    if (std::any_of(files.begin(), files.end(), [&](const auto& other) { return other->name == archive; })) continue;
    throw Common::MakeErrorW(LOCATION_HERE, kErrorOperatorText,
                             u"The satellite file " + Common::QuotedName(file->name) +
                                 u" comes without its archive " + Common::QuotedName(archive) +
                                 u" (the box does not list it, or it was not asked for), so no backup can be "
                                 u"recovered from it.");
  }
  // The target folder packs one satellite with its archive; a second would
  // have nowhere to go.
  for (size_t i = 0; i < files.size(); ++i) {
    const std::u16string archive = ArchiveOfSatellite(files[i]->name);
    if (archive.empty()) continue;
    // Looking only at earlier files meets each pair once. With "a.bxa.meta" before "a.bxa.jrnl",
    // the message names the second as the one that cannot be taken.
    for (size_t j = 0; j < i; ++j) {
      if (!IsSatelliteOf(files[j]->name, archive)) continue;
      throw Common::MakeErrorW(LOCATION_HERE, kErrorOperatorText,
                               u"The archive " + Common::QuotedName(archive) + u" has two satellite files, " +
                                   Common::QuotedName(files[j]->name) + u" and " +
                                   Common::QuotedName(files[i]->name) +
                                   u"; a recovered backup takes only one, so " +
                                   Common::QuotedName(files[i]->name) +
                                   u" cannot be recovered with it. Recover the archive with one of them (--file).");
    }
  }
  for (const auto& file : files) {
    // A record whose source is gone has no size to ask for.
    if (!file->file) continue;
    const uint64_t size = file->file->Size();
    // Size answers 0 once the file has failed, so the error is looked at before the number is
    // used.
    file->file->TakeError().ThrowIfFailed();
    CheckSourceSize(file->name, size, file->listed ? &file->listing.size : nullptr).ThrowIfFailed();
  }
}

// Returns a new list that shares the records of the old one, so a source moved out through one is
// gone from the other as well. For "a.bxa.meta", "b.xml", "a.bxa" the result is "b.xml", "a.bxa",
// "a.bxa.meta". A satellite whose archive is absent keeps its own place.
LockedFiles OrderArchivesBeforeSatellites(const LockedFiles& files) {
  auto has_archive = [&](const std::u16string& name) {
    for (const auto& file : files) {
      if (HasBxaSuffix(file->name) && IsSatelliteOf(name, file->name)) return true;
    }
    return false;
  };
  LockedFiles ordered;
  for (const auto& file : files) {
    if (has_archive(file->name)) continue;  // placed behind its archive
    ordered.push_back(file);
    if (!HasBxaSuffix(file->name)) continue;
    // Every satellite follows: none is left out of the order unseen.
    for (const auto& satellite : files) {
      if (IsSatelliteOf(satellite->name, file->name)) ordered.push_back(satellite);
    }
  }
  return ordered;
}

// Copies one file into target and returns the number of bytes written. The locked source is used
// up by the copy, and listed may be null when the listing did not hold the file.
int64_t DownloadFile(i_dir& final_folder, ro_file& target, const std::u16string& name, Interaction& interaction,
                     std::unique_ptr<ri_file> locked_source, const ListedFile* listed) {
  interaction.Message(FormatUserMessage(texts::kDownloadingFile, {MessageArg::Name(name), MessageArg::Time()}));
  uint64_t size = 0;
  {
    // A second opening asks for the size anew, since time may have passed after the lock while
    // other files were copied. The block closes it before the copy starts.
    std::unique_ptr<ri_file> probe(final_folder.OpenI(name.c_str(), true));
    final_folder.TakeError().ThrowIfFailed();
    if (!probe) throw file_error::Make(LOCATION_HERE, file_error::kOpen);
    size = probe->Size();
    probe->TakeError().ThrowIfFailed();
    CheckSourceSize(name, size, listed ? &listed->size : nullptr).ThrowIfFailed();
  }
  std::unique_ptr<ro_file> progress = NewWritingProgressOutput(target, name, size, interaction);
  uint64_t written = 0;
  ParallelCopyFile(final_folder, name, *progress, written, std::move(locked_source), kDownloadChunkSize, listed,
                   &interaction)
      .ThrowIfFailed();
  // The copy can succeed while the progress wrapper holds an error of its own, so both are
  // checked.
  progress->TakeError().ThrowIfFailed();
  // Data still held back may fail only when flushed, so the file is announced as downloaded after
  // this and not before.
  target.Flush();
  target.TakeError().ThrowIfFailed();
  interaction.Message(std::u16string());
  interaction.Message(FormatUserMessage(texts::kFileDownloaded, {MessageArg::Name(name)}));
  interaction.Message(FormatUserMessage(
      texts::kTransmitted, {MessageArg::Number(static_cast<int64_t>(written)), MessageArg::Time()}));
  return static_cast<int64_t>(written);
}

// Adds the bytes of each file to the total passed in and returns the sum. The list must already be
// ordered, because files are created in the order given. A failure stops the loop and leaves the
// files before it in place.
int64_t HbkCopyDir(i_dir& final_folder, o_dir& target, const LockedFiles& files, int64_t total,
                   Interaction& interaction) {
  for (const auto& record : files) {
    // Lives for one pass of the loop, so each target file is closed before the next is created.
    std::unique_ptr<ro_file> file(target.CreateO(record->name.c_str(), false, nullptr));
    target.TakeError().ThrowIfFailed();
    if (!file) throw Common::MakeErrorW(LOCATION_HERE, 1, kCreateFailedText);
    total += DownloadFile(final_folder, *file, record->name, interaction, std::move(record->file),
                          record->listed ? &record->listing : nullptr);
  }
  return total;
}

namespace {

// A whole box without a backup file: a box that holds no file at all does
// not exist on the service (a box is there only through its files), which
// fails the run, as a mistyped name must; one that holds other files says so.
void ReportBoxWithoutBackups(rio_dir& final_folder, const std::u16string& box, Interaction& interaction) {
  bool any = false;
  ForEachEntry(final_folder, [&](i_dir::iterator&) { any = true; });
  const std::u16string shown = box.empty() ? u"The box" : u"The box " + Common::QuotedName(box);
  if (!any) {
    throw Common::MakeErrorW(LOCATION_HERE, kErrorOperatorText,
                             shown + u" does not exist on the service (no file is stored in it), so nothing was "
                                     u"recovered. Check the box name.");
  }
  // This is a message and no failure: Restore goes on with an empty list, and its total stays 0.
  interaction.Message(shown + u" holds no backups (no .xml, .bxa, .meta or .jrnl file): there is nothing to "
                              u"recover.");
}

// Null names mean the whole box. The function owns both folders and decides when each is closed.
int64_t Restore(std::unique_ptr<rio_dir> final_folder, const std::vector<std::u16string>* names,
                std::unique_ptr<ro_dir> target, Interaction& interaction, const std::u16string& box) {
  LockedFiles files = names ? LockFiles(*final_folder, *names, interaction) : LockFiles(*final_folder, interaction);
  // An empty selection is not reported, since nothing was asked for.
  if (!names && files.empty()) ReportBoxWithoutBackups(*final_folder, box, interaction);
  // Everything that can be known to fail fails before the first file is
  // created.
  CheckRecoverable(files);
  // Other kinds of target have no older sets to compare with, so the check is left out for them.
  if (auto* hbk = dynamic_cast<HbkDir*>(target.get())) {
    std::vector<std::u16string> archives;
    for (const auto& file : files) {
      if (HasBxaSuffix(file->name)) archives.push_back(file->name);
    }
    hbk->RefuseOlderSets(archives);
  }
  const int64_t total = HbkCopyDir(*final_folder, *target, OrderArchivesBeforeSatellites(files), 0, interaction);
  // The records go first, because their sources were opened from the folder closed next.
  files.clear();
  final_folder.reset();
  // An archive left waiting for its satellite fails the run here.
  if (auto* hbk = dynamic_cast<HbkDir*>(target.get())) hbk->Finish();
  target.reset();
  return total;
}

}  // namespace

int64_t RestoreAllFiles(std::unique_ptr<rio_dir> final_folder, std::unique_ptr<ro_dir> target,
                        Interaction& interaction, const std::u16string& box) {
  return Restore(std::move(final_folder), nullptr, std::move(target), interaction, box);
}

int64_t RestoreSelectedFiles(std::unique_ptr<rio_dir> final_folder, const std::vector<std::u16string>& names,
                             std::unique_ptr<ro_dir> target, Interaction& interaction) {
  // The box name stays empty, as only a whole-box run can reach the report that shows it.
  return Restore(std::move(final_folder), &names, std::move(target), interaction, std::u16string());
}

// Expects at least 14 arguments: the box at 11, "--vault" at 12, its folder at 13, then pairs of
// "--file" and a name. Without such pairs the whole box is recovered.
int64_t RunHaulbackRestore(int argc, char** argv, std::unique_ptr<rio_dir> final_folder, Interaction& interaction) {
  if (!Is(argv[12], "--vault")) throw std::invalid_argument(std::string("Incorrect arguments") + argv[12]);
  std::cerr << "Performing Haulback operations...\n";
  std::cerr.flush();
  try {
    std::unique_ptr<rio_dir> root(OpenLocalRootDir());
    const std::u16string path = LocalPathArgument(argv[12], argv[13]);
    RequireFolder(argv[12], argv[13]);
    std::unique_ptr<rio_dir> local(root->OpenDir(path.c_str()));
    root->TakeError().ThrowIfFailed();
    if (!local) throw file_error::Make(LOCATION_HERE, file_error::kOpen);
    std::unique_ptr<ro_dir> target = NewHbkDir(std::move(local), Common::Utf8StringToWide(argv[13]));
    if (argc > 14) {
      // The words first, then the names.
      for (int i = 14; i < argc; i += 2) {
        if (!Is(argv[i], "--file")) throw std::invalid_argument(std::string("Incorrect arguments") + argv[i]);
        // With 17 arguments the word at 16 has no name behind it, and the call ends here before
        // the name at 15 is even converted.
        if (i + 1 >= argc) throw std::invalid_argument("Too few arguments.");
      }
      std::vector<std::u16string> names;
      for (int i = 14; i < argc; i += 2) {
        std::u16string name;
        // A name that cannot be converted ends the run, because searching for an altered one could
        // find a different file.
        if (!Common::Utf8ToWide(name, argv[i + 1], SIZE_MAX)) {
          throw Common::MakeErrorW(LOCATION_HERE, kErrorOperatorText,
                                   u"The file name " + Common::QuotedName(argv[i + 1]) +
                                       u" given with --file cannot be recovered: it is not UTF-8 text, and this "
                                       u"tool takes only names in UTF-8.");
        }
        names.push_back(name);
      }
      return RestoreSelectedFiles(std::move(final_folder), names, std::move(target), interaction);
    }
    // Used only to name the box when it holds no backups; the folder itself is already open.
    const std::u16string box = Common::Utf8StringToWide(argv[11]);
    return RestoreAllFiles(std::move(final_folder), std::move(target), interaction, box);
  } catch (const Common::Error& error) {
    // Adds a hint about the disk when a write error is found in the failure. The error is thrown
    // on unchanged, so the caller still sees it. Argument errors are of another type and pass by
    // this handler.
    if (!error.FindCode(file_error::kWrite).Empty()) {
      std::cerr << "\nFailed to complete the write operation. The target disk could have been detached or damaged.\n";
      std::cerr.flush();
    }
    throw;
  }
}

}  // namespace Backup::Online
