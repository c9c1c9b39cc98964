#include "enterprise/backup/online/prefill/pf_tool/lib/parallel_download.h"

#include <algorithm>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <openssl/crypto.h>

#include "core/common/debug_trace.h"
#include "core/common/text.h"
#include "core/common/thread.h"
#include "core/network/cairn/client/remote_read_file.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/retriable_file.h"

namespace Backup::Online {

namespace {

// The allocation table kept per file is bounded: a service that answers
// with units so small that a file needs more of them than this gives no
// hole information at all.
constexpr uint64_t kMaxAllocationUnits = uint64_t{1} << 24;
// More readers than buffers would only wait.
constexpr size_t kMaxReaders = kDownloadBuffers;
// Files of more than this many whole chunks get extra readers.
constexpr uint64_t kChunksForExtraReaders = 10;
// The largest block of a file system the allocation answers are taken from;
// a service that claims a larger one gives no hole information.
constexpr uint64_t kMaxAllocationBlock = 1024 * 1024;

std::u16string Decimal(uint64_t value) { return Common::Utf8StringToWide(std::to_string(value)); }

bool AllZero(const uint8_t* page) {
  uint64_t words[kSparsePage / 8];
  std::memcpy(words, page, kSparsePage);
  for (uint64_t word : words) {
    if (word != 0) return false;
  }
  return true;
}

// Runs of chunks that the service holds no data for, in file order. There is
// at most one run per allocation unit, so the table is bounded as the unit
// table is, whatever size the service claims.
class HoleChunks {
 public:
  void AddRun(uint64_t first, uint64_t end) {
    if (first >= end) return;
    if (!runs_.empty() && runs_.back().second == first) {
      runs_.back().second = end;
    } else {
      runs_.emplace_back(first, end);
    }
  }
  // The end of the run that holds chunk, or chunk itself when it holds data.
  uint64_t RunEnd(uint64_t chunk) const {
    auto it = std::upper_bound(runs_.begin(), runs_.end(), chunk,
                               [](uint64_t c, const std::pair<uint64_t, uint64_t>& run) { return c < run.first; });
    if (it == runs_.begin()) return chunk;
    --it;
    return chunk < it->second ? it->second : chunk;
  }

 private:
  std::vector<std::pair<uint64_t, uint64_t>> runs_;  // [first, end)
};

// Which chunks the service holds no data for. A chunk counts only when every
// allocation unit it touches is reported and empty; the queries walk the file
// front to back and stop at its size, at an answer that does not move on, or
// at the first failure (which only means that every chunk is read). The
// answers are trusted only when they leave room for every byte the listing
// says the service stores (listed_allocated): the units not reported empty,
// each rounded up to the file system's block, must hold at least that much.
// Otherwise they contradict the listing somewhere, and a hole taken from them
// could stand where data is: every chunk is read. Without a listing there is
// nothing to check them against, and every chunk is read too. The file size
// is below 2^63 here.
HoleChunks FindHoleChunks(ri_file& stream, const std::u16string& name, uint64_t file_size, uint64_t chunk_size,
                          const uint64_t* listed_allocated) {
  if (!listed_allocated) return HoleChunks();
  // Per unit: 0 unknown, 1 holds data, 2 empty.
  std::vector<uint8_t> units;
  uint64_t unit = 0;
  uint64_t block = 0;
  uint64_t start = 0;
  while (start < file_size) {
    Cairn::File::AllocInfoIoctl request;
    request.code = Cairn::File::kIoctlAllocInfo;
    request.offset = static_cast<int64_t>(start);
    stream.IOCTL(request);
    if (stream.TakeError().Failed()) return HoleChunks();
    if (request.fragmentSize == 0 || request.values.empty()) break;
    if (unit == 0) {
      unit = request.fragmentSize;
      block = request.blockSize;
      // A unit is made of whole blocks; a larger block would count the same
      // block as room in every unit it touches.
      if (block == 0 || block > kMaxAllocationBlock || block > unit || unit % block != 0) return HoleChunks();
      const uint64_t unit_count = file_size / unit + 1;
      if (unit_count > kMaxAllocationUnits) return HoleChunks();
      units.assign(static_cast<size_t>(unit_count), 0);
    } else if (request.fragmentSize != unit || request.blockSize != block) {
      break;
    }
    const uint64_t first = start / unit;
    for (size_t i = 0; i < request.values.size() && first + i < units.size(); ++i) {
      units[static_cast<size_t>(first + i)] = request.values[i] == 0 ? 2 : 1;
    }
    const uint64_t end = request.offset < 0 ? 0 : static_cast<uint64_t>(request.offset);
    if (end <= start) break;
    start = end;
  }
  HoleChunks holes;
  if (unit == 0) return holes;
  // The room the answers leave for data: every unit of the file not reported
  // empty, in whole blocks. Sizes stay below 2^63 plus a block or a unit.
  uint64_t room = 0;
  for (size_t u = 0; u < units.size() && u * unit < file_size; ++u) {
    if (units[u] == 2) continue;
    const uint64_t bytes = std::min(unit, file_size - u * unit);
    room += (bytes + block - 1) / block * block;
  }
  if (*listed_allocated > room) {
    const std::string shown = Common::WideToUtf8String(Common::QuotedName(name));
    Common::DebugTrace(LOCATION_HERE,
                       "The allocation answers for %s leave room for %" PRIu64 " bytes, the listing says %" PRIu64
                       " are stored: every chunk is read",
                       shown.c_str(), room, *listed_allocated);
    return holes;
  }
  // Every run of empty units gives the chunks that lie wholly inside it; the
  // last chunk ends at the file's end.
  const uint64_t last_chunk_end = file_size / chunk_size + (file_size % chunk_size != 0 ? 1 : 0);
  for (size_t u = 0; u < units.size();) {
    if (units[u] != 2) {
      ++u;
      continue;
    }
    size_t v = u;
    while (v < units.size() && units[v] == 2) ++v;
    const uint64_t begin = u * unit;
    const uint64_t end = std::min(file_size, v * unit);
    const uint64_t first = begin / chunk_size + (begin % chunk_size != 0 ? 1 : 0);
    const uint64_t after = end == file_size ? last_chunk_end : end / chunk_size;
    holes.AddRun(first, after);
    u = v;
  }
  return holes;
}

class MultiStreamParallelCopying : public ReadResumption {
 public:
  MultiStreamParallelCopying(i_dir& folder, const std::u16string& name, std::unique_ptr<ri_file> first_stream,
                             uint64_t chunk_size, const ListedFile* listed, Interaction* interaction);
  ~MultiStreamParallelCopying() override;

  // On a reader's thread: the line waits for the writing thread.
  void Resuming(const std::u16string& name, uint64_t offset, const Common::Error& error) override;

  // Starts the readers and the dispatcher, writes every chunk into target
  // in file order, stops the threads and answers the first error.
  Common::Error Run(ro_file& target, uint64_t& written);

 private:
  enum class BufferState { kFree, kReading, kFilled };
  struct Buffer {
    std::unique_ptr<uint8_t[]> data;
    BufferState state = BufferState::kFree;
    uint64_t chunk = 0;
    uint64_t count = 0;  // bytes the reader delivered
  };
  struct Reader {
    MultiStreamParallelCopying* copy = nullptr;
    std::unique_ptr<ri_file> stream;
    std::unique_ptr<Common::Thread> thread;
    bool busy = false;  // a chunk is handed to it
    size_t buffer = 0;
  };

  static uint32_t ReaderMain(void* argument);
  static uint32_t DispatcherMain(void* argument);
  void RunReader(Reader& reader);
  void RunDispatcher();
  // Reads the whole chunk into the buffer; a short read is an error.
  Common::Error ReadChunk(ri_file& stream, uint64_t chunk, uint8_t* data, uint64_t& count);
  uint64_t ChunkLength(uint64_t chunk) const {
    return std::min(chunk_size_, file_size_ - chunk * chunk_size_);
  }
  // After the last chunk: a read at the size the service gave must find
  // nothing, or the size was short of the file and the copy is not it.
  Common::Error CheckEnd();
  // Records the first error and releases every side (the lock is held).
  void Fail(const Common::Error& error);
  // Shows the lines the readers left (the lock is held and let go meanwhile).
  void ShowNotices(std::unique_lock<std::mutex>& guard);
  void Observe(ri_file& stream);
  void StopAll();

  i_dir& folder_;
  const std::u16string name_;
  const uint64_t chunk_size_;
  uint64_t file_size_ = 0;
  uint64_t chunk_count_ = 0;
  HoleChunks holes_;  // fixed before any thread starts
  std::vector<Buffer> buffers_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::unique_ptr<Common::Thread> dispatcher_;

  std::mutex lock_;
  std::condition_variable changed_;
  Common::Error first_error_;
  bool stop_ = false;
  size_t next_reader_ = 0;
  Interaction* const interaction_;
  std::vector<std::u16string> notices_;
};

MultiStreamParallelCopying::MultiStreamParallelCopying(i_dir& folder, const std::u16string& name,
                                                       std::unique_ptr<ri_file> first_stream, uint64_t chunk_size,
                                                       const ListedFile* listed, Interaction* interaction)
    : folder_(folder),
      name_(name),
      chunk_size_(std::max<uint64_t>(chunk_size, kSparsePage)),
      interaction_(interaction) {
  if (!first_stream) {
    first_stream.reset(folder.OpenI(name.c_str(), false));
    Common::Error error = folder.TakeError();
    if (error.Failed()) throw error;
    if (!first_stream) throw file_error::Make(LOCATION_HERE, file_error::kOpen);
  }
  file_size_ = first_stream->Size();
  first_stream->TakeError().ThrowIfFailed();
  // Nothing is sized by the service's answer before it is checked.
  CheckSourceSize(name, file_size_, listed ? &listed->size : nullptr).ThrowIfFailed();
  chunk_count_ = file_size_ / chunk_size_ + (file_size_ % chunk_size_ != 0 ? 1 : 0);
  if (chunk_count_ == 0) return;
  holes_ = FindHoleChunks(*first_stream, name_, file_size_, chunk_size_, listed ? &listed->allocated : nullptr);

  const uint64_t buffer_size = std::min(chunk_size_, file_size_);
  buffers_.resize(static_cast<size_t>(std::min<uint64_t>(kDownloadBuffers, chunk_count_)));
  for (Buffer& buffer : buffers_) {
    buffer.data.reset(new (std::nothrow) uint8_t[buffer_size]);
    if (!buffer.data) throw file_error::Make(LOCATION_HERE, file_error::kNoMemory);
  }

  Observe(*first_stream);
  auto first = std::make_unique<Reader>();
  first->copy = this;
  first->stream = std::move(first_stream);
  readers_.push_back(std::move(first));
  if (file_size_ / chunk_size_ > kChunksForExtraReaders) {
    // Each further opening of the name takes a connection of its own, until
    // the folder has none left.
    while (readers_.size() < kMaxReaders) {
      std::unique_ptr<ri_file> stream(folder.OpenI(name.c_str(), true));
      Common::Error error = folder.TakeError();
      if (error.Code() == file_error::kNotReady) break;
      if (error.Failed()) throw error;
      if (!stream) break;
      Observe(*stream);
      auto reader = std::make_unique<Reader>();
      reader->copy = this;
      reader->stream = std::move(stream);
      readers_.push_back(std::move(reader));
    }
  }
}

MultiStreamParallelCopying::~MultiStreamParallelCopying() { StopAll(); }

void MultiStreamParallelCopying::Observe(ri_file& stream) {
  if (!interaction_ || stream.HasError()) return;
  ResumptionObserverIoctl request;
  request.code = kIoctlResumptionObserver;
  request.observer = this;
  stream.IOCTL(request);
  // A stream that cannot be resumed says so: nothing to observe.
  (void)stream.TakeError();
}

void MultiStreamParallelCopying::Resuming(const std::u16string& name, uint64_t offset, const Common::Error&) {
  std::u16string line = u"The connection to the service broke while reading " + Common::QuotedName(name) +
                        u"; reconnecting to resume at byte " + Decimal(offset) + u" [" + TimeStampText() + u"]";
  {
    std::lock_guard<std::mutex> guard(lock_);
    notices_.push_back(std::move(line));
  }
  changed_.notify_all();
}

void MultiStreamParallelCopying::ShowNotices(std::unique_lock<std::mutex>& guard) {
  while (!notices_.empty()) {
    std::vector<std::u16string> lines;
    lines.swap(notices_);
    guard.unlock();
    for (const std::u16string& line : lines) {
      // The progress line ends first; it starts again below.
      interaction_->Message(std::u16string());
      interaction_->Warning(line);
    }
    guard.lock();
  }
}

void MultiStreamParallelCopying::StopAll() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  if (dispatcher_) {
    dispatcher_->Join();
    dispatcher_.reset();
  }
  for (auto& reader : readers_) {
    if (reader->thread) {
      reader->thread->Join();
      reader->thread.reset();
    }
  }
}

void MultiStreamParallelCopying::Fail(const Common::Error& error) {
  if (!first_error_.Failed()) first_error_ = error;
  stop_ = true;
  changed_.notify_all();
}

uint32_t MultiStreamParallelCopying::ReaderMain(void* argument) {
  Reader& reader = *static_cast<Reader*>(argument);
  reader.copy->RunReader(reader);
  // Readers receive over TLS: OpenSSL's per-thread state goes with the thread,
  // or it would outlive the library's clean-up at exit.
  OPENSSL_thread_stop();
  return 0;
}

uint32_t MultiStreamParallelCopying::DispatcherMain(void* argument) {
  static_cast<MultiStreamParallelCopying*>(argument)->RunDispatcher();
  return 0;
}

Common::Error MultiStreamParallelCopying::ReadChunk(ri_file& stream, uint64_t chunk, uint8_t* data,
                                                    uint64_t& count) {
  count = 0;
  const uint64_t length = ChunkLength(chunk);
  stream.Seek(chunk * chunk_size_);
  Common::Error error = stream.TakeError();
  if (error.Failed()) return error;
  while (count < length) {
    uint64_t got = 0;
    stream.Read(data + count, length - count, got);
    error = stream.TakeError();
    if (error.Failed()) return error;
    // The file is shorter than it was when its size was taken, or than the
    // service said.
    if (got == 0) {
      Common::Error shorter = Common::MakeErrorW(
          LOCATION_HERE, kErrorOperatorText,
          u"The file " + Common::QuotedName(name_) + u" ended at byte " + Decimal(chunk * chunk_size_ + count) +
              u", before the size the service gave for it (" + Decimal(file_size_) + u" bytes).");
      shorter.SetReason(file_error::Make(LOCATION_HERE, file_error::kEndOfFile));
      return shorter;
    }
    count += got;
  }
  return Common::Error();
}

void MultiStreamParallelCopying::RunReader(Reader& reader) {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    changed_.wait(guard, [&] { return stop_ || reader.busy; });
    if (stop_) return;
    Buffer& buffer = buffers_[reader.buffer];
    const uint64_t chunk = buffer.chunk;
    uint8_t* data = buffer.data.get();
    guard.unlock();
    uint64_t count = 0;
    Common::Error error;
    try {
      error = ReadChunk(*reader.stream, chunk, data, count);
    } catch (const Common::Error& thrown) {
      error = thrown;
    } catch (...) {
      error = file_error::Make(LOCATION_HERE, file_error::kRead);
    }
    guard.lock();
    reader.busy = false;
    buffer.count = count;
    if (error.Failed()) {
      Fail(error);
      return;
    }
    buffer.state = BufferState::kFilled;
    changed_.notify_all();
  }
}

void MultiStreamParallelCopying::RunDispatcher() {
  uint64_t handed = 0;
  for (uint64_t chunk = 0; chunk < chunk_count_; ++chunk) {
    const uint64_t run_end = holes_.RunEnd(chunk);
    if (run_end != chunk) {
      chunk = run_end - 1;
      continue;
    }
    std::unique_lock<std::mutex> guard(lock_);
    Buffer& buffer = buffers_[static_cast<size_t>(handed % buffers_.size())];
    Reader* idle = nullptr;
    changed_.wait(guard, [&] {
      if (stop_) return true;
      if (buffer.state != BufferState::kFree) return false;
      // The readers take turns; the first idle one from the next in turn.
      for (size_t i = 0; i < readers_.size(); ++i) {
        Reader& candidate = *readers_[(next_reader_ + i) % readers_.size()];
        if (!candidate.busy) {
          idle = &candidate;
          next_reader_ = (next_reader_ + i + 1) % readers_.size();
          return true;
        }
      }
      return false;
    });
    if (stop_) return;
    buffer.state = BufferState::kReading;
    buffer.chunk = chunk;
    buffer.count = 0;
    idle->buffer = static_cast<size_t>(handed % buffers_.size());
    idle->busy = true;
    ++handed;
    changed_.notify_all();
  }
}

Common::Error MultiStreamParallelCopying::CheckEnd() {
  // The first stream shows only the size it was opened with; an extra
  // reader's stream, or a new one, reads what the service holds.
  std::unique_ptr<ri_file> opened;
  ri_file* stream = readers_.size() > 1 ? readers_.back()->stream.get() : nullptr;
  if (!stream) {
    opened.reset(folder_.OpenI(name_.c_str(), true));
    Common::Error error = folder_.TakeError();
    if (error.Failed()) return error;
    if (!opened) return file_error::Make(LOCATION_HERE, file_error::kOpen);
    stream = opened.get();
  }
  stream->Seek(file_size_);
  uint8_t byte = 0;
  uint64_t got = 0;
  if (!stream->HasError()) stream->Read(&byte, 1, got);
  Common::Error error = stream->TakeError();
  if (error.Failed()) return error;
  if (got == 0) return Common::Error();
  return Common::MakeErrorW(LOCATION_HERE, kErrorOperatorText,
                            u"The file " + Common::QuotedName(name_) + u" holds bytes past the size the service "
                                u"gave for it (" + Decimal(file_size_) + u" bytes): the service answered a wrong "
                                u"size, and what was written is not the file. The file cannot be recovered reliably.");
}

Common::Error MultiStreamParallelCopying::Run(ro_file& target, uint64_t& written) {
  written = 0;
  if (chunk_count_ == 0) return CheckEnd();
  for (auto& reader : readers_) reader->thread = std::make_unique<Common::Thread>(&ReaderMain, reader.get());
  dispatcher_ = std::make_unique<Common::Thread>(&DispatcherMain, this);

  uint64_t taken = 0;
  uint64_t position = 0;
  for (uint64_t chunk = 0; chunk < chunk_count_; ++chunk) {
    const uint64_t length = ChunkLength(chunk);
    const uint64_t run_end = holes_.RunEnd(chunk);
    if (run_end != chunk) {
      // Nothing to read: the target moves past the whole run and its size
      // follows.
      const uint64_t run_bytes = std::min(file_size_, run_end * chunk_size_) - chunk * chunk_size_;
      chunk = run_end - 1;
      position = target.SeekRel(static_cast<int64_t>(run_bytes));
      if (!target.HasError()) target.Truncate(position);
      Common::Error error = target.TakeError();
      if (error.Failed()) {
        std::lock_guard<std::mutex> guard(lock_);
        Fail(error);
        break;
      }
      continue;
    }
    Buffer& buffer = buffers_[static_cast<size_t>(taken % buffers_.size())];
    {
      std::unique_lock<std::mutex> guard(lock_);
      for (;;) {
        changed_.wait(guard, [&] { return stop_ || buffer.state == BufferState::kFilled || !notices_.empty(); });
        if (notices_.empty()) break;
        ShowNotices(guard);
      }
      if (stop_) break;
      if (buffer.chunk != chunk || buffer.count != length) {
        Fail(file_error::Make(LOCATION_HERE, file_error::kRead));
        break;
      }
    }
    SparseWrite(buffer.data.get(), buffer.count, target);
    Common::Error error = target.TakeError();
    std::lock_guard<std::mutex> guard(lock_);
    if (error.Failed()) {
      Fail(error);
      break;
    }
    written += buffer.count;
    buffer.state = BufferState::kFree;
    ++taken;
    changed_.notify_all();
  }
  StopAll();
  {
    std::unique_lock<std::mutex> guard(lock_);
    ShowNotices(guard);
    if (first_error_.Failed()) return first_error_;
  }
  const Common::Error end = CheckEnd();
  std::unique_lock<std::mutex> guard(lock_);
  ShowNotices(guard);
  return end;
}

}  // namespace

void SparseWrite(const uint8_t* buffer, uint64_t length, ro_file& target) {
  while (length > kSparsePage) {
    const uint64_t pages = length / kSparsePage;
    uint64_t data_pages = 0;
    while (data_pages < pages && !AllZero(buffer + data_pages * kSparsePage)) ++data_pages;
    if (data_pages > 0) {
      target.o_file::Write(buffer, data_pages * kSparsePage);
      if (target.HasError()) return;
    }
    uint64_t zero_pages = 0;
    while (data_pages + zero_pages < pages && AllZero(buffer + (data_pages + zero_pages) * kSparsePage)) {
      ++zero_pages;
    }
    if (zero_pages > 0) {
      const uint64_t position = target.SeekRel(static_cast<int64_t>(zero_pages * kSparsePage));
      if (!target.HasError()) target.Truncate(position);
      if (target.HasError()) return;
    }
    const uint64_t done = (data_pages + zero_pages) * kSparsePage;
    buffer += done;
    length -= done;
  }
  if (length > 0) target.o_file::Write(buffer, length);
}

Common::Error CheckSourceSize(const std::u16string& name, uint64_t size, const uint64_t* listed_size) {
  const std::u16string shown = Common::QuotedName(name);
  if (size > static_cast<uint64_t>(INT64_MAX)) {
    return Common::MakeErrorW(LOCATION_HERE, kErrorOperatorText,
                              u"The service gave a size for the file " + shown + u" that no file can have (" +
                                  Decimal(size) + u" bytes). The file cannot be recovered.");
  }
  if (listed_size && *listed_size != size) {
    return Common::MakeErrorW(LOCATION_HERE, kErrorOperatorText,
                              u"The service contradicts itself about the size of the file " + shown +
                                  u": its listing says " + Decimal(*listed_size) + u" bytes, the file itself " +
                                  Decimal(size) + u" bytes. The file cannot be recovered reliably.");
  }
  return Common::Error();
}

Common::Error ParallelCopyFile(i_dir& folder, const std::u16string& name, ro_file& target, uint64_t& written,
                               std::unique_ptr<ri_file> first_stream, uint64_t chunk_size, const ListedFile* listed,
                               Interaction* interaction) {
  written = 0;
  try {
    MultiStreamParallelCopying copy(folder, name, std::move(first_stream), chunk_size, listed, interaction);
    return copy.Run(target, written);
  } catch (const Common::Error& error) {
    return error;
  }
}

}  // namespace Backup::Online
