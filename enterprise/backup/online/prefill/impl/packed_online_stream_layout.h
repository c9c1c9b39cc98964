// The packed upload stream: the archive image, its satellite (the journal),
// optional online metadata, a trailer element in binary XML, the trailer's
// length, a fixed tail GUID and a SHA-512 digest, back to back. This unit
// holds the layout and its reading side: the trailer, the three frames cut
// out of the stream, and the volume query of the image frame.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/backup/archive_reader.h"
#include "core/common/error.h"
#include "core/common/xml.h"
#include "core/include/file/file.h"
#include "enterprise/file_manager/vfs/include/utils/file_obj_delegate.h"

namespace Backup::Online {

// The trailer element's name.
inline constexpr char kTrailerRootName[] = "927C1CC5-C40D-4EB8-9DA1-00763E629CD2";
inline constexpr char16_t kJournalSizeKey[] = u"JournalSize";
inline constexpr char16_t kOnlineMetaSizeKey[] = u"OnlineMetaSize";

// 525E2354-3A45-4E0A-B4EE-517B803B25BD in memory order.
inline constexpr uint8_t kPackedTailGuid[16] = {0x54, 0x23, 0x5E, 0x52, 0x45, 0x3A, 0x0A, 0x4E,
                                                0xB4, 0xEE, 0x51, 0x7B, 0x80, 0x3B, 0x25, 0xBD};
inline constexpr int64_t kTrailerLengthBytes = 4;
inline constexpr int64_t kTailGuidBytes = 16;
inline constexpr int64_t kDigestBytes = 64;
// The PackedTail: trailer length, tail GUID and digest.
inline constexpr int64_t kPackedTailBytes = kTrailerLengthBytes + kTailGuidBytes + kDigestBytes;

// Reads the trailer element of a packed stream.
class TrailerReader {
 public:
  virtual ~TrailerReader() = default;
  // The named attribute, a whole unsigned decimal number within the signed
  // 64-bit range; 0x4000E when there is no trailer or no such attribute,
  // 0x4000D when the value is anything else.
  virtual Common::Error Get(const std::u16string& key, int64_t& value) = 0;
  // Loads the element at the file's position (either XML form); 0x4000E
  // unless an element bearing the trailer name was found.
  virtual Common::Error Deserialize(i_file& file) = 0;
};

std::unique_ptr<TrailerReader> NewTrailerReader();

// Where one piece lies in the stream.
class FrameInfo {
 public:
  virtual ~FrameInfo() = default;
  virtual int64_t Offset() = 0;
  virtual int64_t Size() = 0;
};

// The layout operations over a stream it does not own. Each throws
// Common::Error and leaves the stream's position where it found it; nothing
// is cached between calls. Sizes read from the trailer are checked against
// the stream: a stream too short for its tail, a tail without the GUID, or
// sizes that are negative or do not fit fail with 0x4000D.
class PrefillLayout {
 public:
  explicit PrefillLayout(ri_file* stream) : stream_(stream) {}

  // L, the trailer's length.
  static uint32_t ReadTrailerLength(ri_file* file);
  // The trailer that begins tail bytes before the end of the stream.
  static std::unique_ptr<TrailerReader> OpenTrailerReader(ri_file* file, int64_t tail);
  // J or M, by key.
  static int64_t GetTrailerValue(ri_file* file, const std::u16string& key);
  // M + L + 84.
  static int64_t TailAfterMeta(ri_file* file);
  // J + M + L + 84.
  static int64_t TailAfterImage(ri_file* file);

 protected:
  ri_file* Stream() const { return stream_; }
  int64_t StreamSize();

 private:
  ri_file* stream_;
};

class ImageFrameInfo : public PrefillLayout, public FrameInfo {
 public:
  using PrefillLayout::PrefillLayout;
  int64_t Offset() override { return 0; }
  int64_t Size() override;
};

class JournalFrameInfo : public PrefillLayout, public FrameInfo {
 public:
  using PrefillLayout::PrefillLayout;
  int64_t Offset() override;
  int64_t Size() override;
};

class OnlineMetaFrameInfo : public PrefillLayout, public FrameInfo {
 public:
  using PrefillLayout::PrefillLayout;
  int64_t Offset() override;
  int64_t Size() override;
};

// A read-only window [offset, offset + size] of a shared stream that behaves
// as a whole file of that size: every position it takes or answers is
// relative to offset, and no read goes past the window's end.
class FramedRIFile : public FileManagement::RIFileDelegate<FileManagement::Traits::Reference<ri_file, 1>> {
  using Base = FileManagement::RIFileDelegate<FileManagement::Traits::Reference<ri_file, 1>>;

 public:
  FramedRIFile(std::shared_ptr<ri_file> stream, int64_t offset, int64_t size);

  using i_file::Read;
  void Read(void* buffer, uint64_t length, uint64_t& count) override;
  uint64_t Seek(uint64_t position) override;
  uint64_t SeekRel(int64_t delta) override;
  uint64_t SeekEnd(int64_t delta) override;
  void Rewind() override;
  uint64_t Size() override;

 private:
  // The stream's absolute position.
  int64_t StreamPosition();

  int64_t offset_;
  int64_t size_;
};

// The image frame as one volume of its own size for the GVIN volume query;
// every other request goes to the frame.
class PfIoctlSupport : public FileManagement::RIFileDelegate<FileManagement::Traits::Reference<ri_file, 0>> {
  using Base = FileManagement::RIFileDelegate<FileManagement::Traits::Reference<ri_file, 0>>;

 public:
  explicit PfIoctlSupport(std::unique_ptr<ri_file> frame) : Base(std::move(frame)) {}
  void IOCTL(ioctl_request& request) override;
};

// Frame openers: each takes the stream over and answers a new file that
// shares it; a layout failure is thrown as Common::Error.
std::unique_ptr<ri_file> OpenImageFrame(std::unique_ptr<ri_file> stream);
std::unique_ptr<ri_file> OpenJournalFrame(std::unique_ptr<ri_file> stream);
std::unique_ptr<ri_file> OpenOnlineMetaFrame(std::unique_ptr<ri_file> stream);

}  // namespace Backup::Online
