/*
 * Picks the writer for an archive by the kind of device its path leads to. CreateArchive opens its
 * own folder object, hands a tape folder to the tape hook, and otherwise builds a UniFileSpace,
 * which splits the path into folder and file name before the multi-volume writer takes both over.
 * UniFileSpace has no file logic of its own: until OpenDirOfFile has chosen an inner space, its
 * forwarded operations fail as not supported. Errors are taken from one object and stored in the
 * next, ending in CreateArchive's error argument.
 */
#include "core/backup/archive.h"

#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "core/backup/archive_writer.h"
#include "core/backup/file_writer.h"

namespace backupmedia {
namespace {

Common::Error FileError(Common::ErrorLocation location, int32_t code) { return file_error::Make(location, code); }

// ---------------------------------------------------------------------------
// Removable-media hooks

std::unique_ptr<ExtendedFileSpace> NoRecorderSpace(rio_dir&, const ArchiveOptions&, Common::Error& error) {
  error = FileError(LOCATION_HERE, file_error::kNotSupported);
  return nullptr;
}

std::unique_ptr<rio_file> NoTapeWriter(rio_dir&, std::unique_ptr<file_object>, uint8_t, Common::Error& error) {
  error = FileError(LOCATION_HERE, file_error::kNotSupported);
  return nullptr;
}

// Neither hook is ever null: each starts at its default and the setters swap a null for it, so
// callers load and call without a check.
std::atomic<removable_media::RecorderSpaceFactory> g_recorder_factory{&NoRecorderSpace};
std::atomic<removable_media::TapeWriterFactory> g_tape_factory{&NoTapeWriter};

// ---------------------------------------------------------------------------
// The "Filename" error: a missing folder for the path an archive was given.

namespace detail = Common::error_detail;

// The offset counts from the start of the node, not of the payload, so 0 can stand for no name.
const char16_t* FilenameOf(const Common::ErrorNode* node) {
  const uint32_t offset = *reinterpret_cast<const uint32_t*>(node->Payload());
  return offset ? reinterpret_cast<const char16_t*>(reinterpret_cast<const unsigned char*>(node) + offset) : nullptr;
}
std::u16string FilenameMessage(const Common::ErrorNode* node) {
  auto* text = static_cast<const char16_t*>(node->MessageAddress());
  return text ? std::u16string(text) : std::u16string();
}
const char16_t* FilenameWide(const Common::ErrorNode* node, const char* name) {
  return name && std::strcmp(name, "Filename") == 0 ? FilenameOf(node) : nullptr;
}
const char* FilenameNames(const Common::ErrorNode*) { return "Filename,$module"; }
const Common::ErrorNodeType kFilenameType = {detail::FreeNode,     detail::CloneNode, FilenameMessage, detail::NoNumber,
                                             detail::ModuleString, FilenameWide,      FilenameNames};

// Counts the terminator, so the copies in the node read as ordinary strings: two characters give
// (2 + 1) * 2 = 6 bytes.
size_t WideBytes(const char16_t* text) {
  return text ? (std::char_traits<char16_t>::length(text) + 1) * sizeof(char16_t) : 0;
}

// Payload: the u32 offset of the file name (8 bytes reserved), the message,
// the file name.
Common::Error MakeFilenameError(Common::ErrorLocation location, int32_t code, const char16_t* filename) {
  const char16_t* message = file_error::Text(code);
  const size_t message_bytes = WideBytes(message);
  const size_t name_bytes = WideBytes(filename);
  // Node and texts share one allocation. With a 6-byte message the message sits at payload byte 8
  // and the name at 8 + 6 = 14; without a message the name moves down to 8.
  Common::ErrorNode* node = detail::AllocateNode(&kFilenameType, code, location, 8 + message_bytes + name_bytes);
  if (!node) {
    // Without memory for a node the fallback node stands in, and the file name is lost.
    node = Common::GetFallbackErrorNode();
  } else {
    unsigned char* payload = node->Payload();
    size_t at = 8;
    if (message) {
      std::memcpy(payload + at, message, message_bytes);
      node->message = sizeof(Common::ErrorNode) + at;
      at += message_bytes;
    }
    uint32_t offset = 0;
    if (filename) {
      std::memcpy(payload + at, filename, name_bytes);
      offset = static_cast<uint32_t>(sizeof(Common::ErrorNode) + at);
    }
    // Written last, once the place of the name is known. It stays 0 without a name, which
    // FilenameOf answers as null.
    std::memcpy(payload, &offset, sizeof offset);
  }
  detail::AddRef(node);
  return Common::Error::Adopt(node);
}

// Whether a failure says the path is not there: 0x40011, or the Windows
// errors for a missing file or path as a reason.
bool NamesMissingPath(const Common::Error& error) {
  // Goes down the chain of reasons, since the missing path may lie beneath a more general failure.
  for (Common::Error e = error; e.Failed(); e = e.GetReason()) {
    if (e.Code() == file_error::kNotFound) return true;
    if (e.Code() == Common::kErrorSystemRecord) {
      const uint64_t code = e.Head()->type->GetNumber(e.Head(), "code");
      if (code == 0x80070002u || code == 0x80070003u) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// UniFileSpace

class UniFileSpace : public ExtendedFileSpace {
 public:
  UniFileSpace(std::unique_ptr<rio_dir> location, const ArchiveOptions& options)
      : location_(std::move(location)), options_(options) {
    if (!location_) SetError(FileError(LOCATION_HERE, file_error::kInvalidUsage));
  }

  void OpenSession() override {
    Forward([](ExtendedFileSpace& s) { s.OpenSession(); });
  }
  void CloseSession() override {
    Forward([](ExtendedFileSpace& s) { s.CloseSession(); });
  }
  void Eject() override {
    Forward([](ExtendedFileSpace& s) { s.Eject(); });
  }
  void Dismount() override {
    Forward([](ExtendedFileSpace& s) { s.Dismount(); });
  }
  std::unique_ptr<o_file> Create(const char16_t* name, int64_t size, int64_t limit) override {
    std::unique_ptr<o_file> file;
    // Without an inner space the lambda does not run, so file stays null and the error tells why.
    // The other operations with a result likewise keep their false or 0.
    Forward([&](ExtendedFileSpace& s) { file = s.Create(name, size, limit); });
    return file;
  }
  bool CloseFile(std::unique_ptr<o_file> file) override {
    bool result = false;
    // The file moves on only if the call runs; otherwise it is destroyed with the parameter.
    Forward([&](ExtendedFileSpace& s) { result = s.CloseFile(std::move(file)); });
    return result;
  }
  void Remove(const char16_t* name) override {
    Forward([&](ExtendedFileSpace& s) { s.Remove(name); });
  }
  void Rename(const char16_t* from, const char16_t* to) override {
    Forward([&](ExtendedFileSpace& s) { s.Rename(from, to); });
  }
  void FormatDisk() override {
    Forward([](ExtendedFileSpace& s) { s.FormatDisk(); });
  }
  int64_t MaxFileSize(const char16_t* name, bool ask) override {
    int64_t result = 0;
    Forward([&](ExtendedFileSpace& s) { result = s.MaxFileSize(name, ask); });
    return result;
  }
  void SeekFile(o_file* file, uint64_t position) override {
    Forward([&](ExtendedFileSpace& s) { s.SeekFile(file, position); });
  }
  void TruncateFile(o_file* file, uint64_t size) override {
    Forward([&](ExtendedFileSpace& s) { s.TruncateFile(file, size); });
  }
  void IOCTL(ioctl_request& request) override {
    Forward([&](ExtendedFileSpace& s) { s.IOCTL(request); });
  }

  // Answers of the inner space, errors untouched.
  uint32_t BlockSize() override { return inner_ ? inner_->BlockSize() : 1; }
  uint32_t WriteAlignment() override { return inner_ ? inner_->WriteAlignment() : 1; }
  bool SupportsPadding() override { return inner_ && inner_->SupportsPadding(); }
  uint32_t PaddingSize() override { return inner_ ? inner_->PaddingSize() : 0; }
  uint64_t TailPadding(uint64_t length) override { return inner_ ? inner_->TailPadding(length) : 0; }
  bool RenameWhileOpen(bool final) override { return inner_ && inner_->RenameWhileOpen(final); }
  bool KeepNumberedName() override { return inner_ && inner_->KeepNumberedName(); }
  bool StopOnWriteError() override { return !inner_ || inner_->StopOnWriteError(); }
  std::u16string GetPath() override { return inner_ ? inner_->GetPath() : std::u16string(); }

  void SetCredentials(const CredentialsRecord& record) override { SendCredentials(location_.get(), record); }

  void OpenDirOfFile(const char16_t*& path) override {
    if (!location_) return;
    // The call below moves path on to the file name, so the whole path is kept for the error.
    const char16_t* given = path;
    std::unique_ptr<rio_dir> folder(location_->OpenDirOfFile(path));
    Common::Error location_error = location_->TakeError();
    if (folder) {
      // Local folders open without looking at the disk: a folder that is
      // not there shows here, not at the first volume.
      std::unique_ptr<i_dir::iterator> self(folder->GetSelfIterator());
      Common::Error probe = folder->TakeError();
      // Only a missing path counts as failure here. Any other error of the probe is dropped and
      // the folder is kept.
      if (!self && NamesMissingPath(probe)) {
        folder.reset();
        location_error = probe;
      }
    }
    if (!folder) {
      // The code is kNotFound whatever stopped the open; the actual cause hangs below it as the
      // reason.
      Common::Error error = MakeFilenameError(LOCATION_HERE, file_error::kNotFound, given);
      error.SetReason(location_error);
      SetError(error);
      return;
    }
    const uint32_t type = folder->GetType();
    (void)folder->TakeError();
    if (type == entry_type::kCdRomDrive || type == entry_type::kRecorderDevice) {
      Common::Error error;
      // The folder is passed by reference and destroyed when this method returns, so the new space
      // must not keep that reference.
      std::unique_ptr<ExtendedFileSpace> recorder = g_recorder_factory.load()(*folder, options_, error);
      if (!recorder) {
        // A null answer without an error would look like success to the caller, so a failure is
        // filled in.
        SetError(error.Failed() ? error : FileError(LOCATION_HERE, file_error::kNoMemory));
        return;
      }
      inner_ = std::move(recorder);
      ClearError();
      return;
    }
    // CreateArchive sends tape folders to the tape hook before it makes this space, so a tape has
    // no inner space to choose.
    if (type == entry_type::kTapeDevice) {
      SetError(FileError(LOCATION_HERE, file_error::kNotSupported));
      return;
    }
    std::unique_ptr<RoFileSpaceWrapper> wrapper = CreateRoFileSpaceWrapper(std::move(folder), options_);
    if (!wrapper) {
      SetError(FileError(LOCATION_HERE, file_error::kNoMemory));
      return;
    }
    inner_ = std::move(wrapper);
    // The path is at its file name now: the wrapper keeps its own folder.
    Forward([&](ExtendedFileSpace& s) { s.OpenDirOfFile(path); });
  }

 private:
  void SetError(Common::Error error) { ReplaceError(std::move(error)); }

  // Runs the call, then takes over the inner error even when it is clear, so the stored error
  // describes the last forwarded call and not an earlier failure.
  template <class Call>
  void Forward(Call call) {
    if (!inner_) {
      SetError(FileError(LOCATION_HERE, file_error::kNotSupported));
      return;
    }
    call(*inner_);
    SetError(inner_->TakeError());
  }

  std::unique_ptr<rio_dir> location_;
  std::unique_ptr<ExtendedFileSpace> inner_;
  ArchiveOptions options_;
};

}  // namespace

void removable_media::SetRecorderSpaceFactory(RecorderSpaceFactory factory) {
  g_recorder_factory.store(factory ? factory : &NoRecorderSpace);
}

void removable_media::SetTapeWriterFactory(TapeWriterFactory factory) {
  g_tape_factory.store(factory ? factory : &NoTapeWriter);
}

std::unique_ptr<ExtendedFileSpace> MakeUniFileSpace(std::unique_ptr<rio_dir> location, const ArchiveOptions& options) {
  return std::unique_ptr<ExtendedFileSpace>(new (std::nothrow) UniFileSpace(std::move(location), options));
}

std::unique_ptr<rio_file> CreateArchive(rio_dir* location, const char16_t* path, std::unique_ptr<file_object> companion,
                                        const ArchiveOptions& options, Common::Error& error) {
  error = Common::Error();
  if (!location) {
    error = FileError(LOCATION_HERE, file_error::kOpen);
    return nullptr;
  }
  if (!path) {
    error = FileError(LOCATION_HERE, file_error::kInvalidUsage);
    return nullptr;
  }
  // The space takes ownership of its folder while location stays with the caller, so a separate
  // folder object is opened.
  std::unique_ptr<rio_dir> own(location->OpenDir(u""));
  if (!own) {
    error = location->TakeError();
    if (!error.Failed()) error = FileError(LOCATION_HERE, file_error::kOpen);
    return nullptr;
  }
  (void)location->TakeError();

  // Tape locations get the tape writer.
  {
    // Looks ahead through a copy of the pointer, so path is still whole for the space below. A
    // folder that does not open is no failure yet: its error is dropped, and the space meets it
    // again and reports it with the file name.
    const char16_t* probe = path;
    std::unique_ptr<rio_dir> folder(own->OpenDirOfFile(probe));
    (void)own->TakeError();
    if (folder && folder->GetType() == entry_type::kTapeDevice)
      return g_tape_factory.load()(*folder, std::move(companion), options.first_volume_on_current_medium, error);
  }

  std::unique_ptr<ExtendedFileSpace> space = MakeUniFileSpace(std::move(own), options);
  if (!space) {
    error = FileError(LOCATION_HERE, file_error::kNoMemory);
    return nullptr;
  }
  // Starts as the whole path and is moved on to the file name, still pointing into the caller's
  // string.
  const char16_t* name = path;
  space->OpenDirOfFile(name);
  if (Common::Error e = space->TakeError(); e.Failed()) {
    error = e;
    return nullptr;
  }
  if (!*name) {
    // A path naming a folder: volumes would be named by their numbers alone.
    error = FileError(LOCATION_HERE, file_error::kInvalidUsage);
    return nullptr;
  }
  std::unique_ptr<MultiFileArchiveWriter> writer(new (std::nothrow) MultiFileArchiveWriter(
      std::move(space), name, std::move(companion), options.first_volume_on_current_medium, kArchiveCacheSize));
  if (!writer) {
    error = FileError(LOCATION_HERE, file_error::kNoMemory);
    return nullptr;
  }
  // The constructor can only leave its failure in the object. Returning here destroys the writer
  // with the space and companion it was given.
  if (Common::Error e = writer->TakeError(); e.Failed()) {
    error = e;
    return nullptr;
  }
  return writer;
}

}  // namespace backupmedia
