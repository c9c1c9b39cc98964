/*
 * Presents one folder of the remote storage as a directory whose reads are spread over several
 * connections and go on after a connection breaks. NewMultiConnectionDir resolves the host, picks
 * an address and makes the first connection, which becomes slot 0. Naming and writing calls are
 * passed to slot 0's folder and their errors copied back, without a reconnection. Reads go through
 * OpenI to the first slot where the name is not open, adding slots up to a limit, and come back
 * wrapped in a RetriableFile that knows its slot by index. Restore replaces a slot's connection
 * and reopens its files; FileClosed takes a file off its slot and keeps the inner stream for the
 * next opening.
 */
#include "enterprise/backup/online/prefill/pf_tool/lib/multi_connection_dir.h"

#include <atomic>
#include <ctime>
#include <deque>
#include <map>
#include <random>

#include "core/common/text.h"
#include "core/network/cairn/client/cert_storage.h"
#include "core/network/cairn/client/client.h"
#include "core/network/cairn/client/connection_manager.h"
#include "core/network/connection.h"
#include "core/network/resolve.h"
#include "core/network/socket.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/interaction.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/memory_dir.h"
#include "enterprise/backup/online/prefill/pf_tool/lib/retriable_file.h"

namespace Backup::Online {

namespace {

// After the operator's interrupt a read still fails with its own error,
// which then also tells that the operation was canceled. Always false: no
// reconnection.
bool Canceled(Common::Error& error) {
  MarkCanceled(error);
  return false;
}

// Atomic, so the factory can be exchanged while another thread is making a client.
std::atomic<StorageTaskManagerFactory> g_task_manager_factory{nullptr};

// What the tries did when the service broke the protocol in a row.
std::u16string OpeningText(const std::u16string& name) {
  return u"opening the file " + Common::QuotedName(name);
}

// A storage client that cannot be made (its brand refused) fails the open
// that needed it like any other failure of that connection.
std::unique_ptr<rio_dir> TryStorageConnection(const std::string& address, uint16_t port,
                                              const std::string& server_host, const Cairn::ClientInfo& info,
                                              const Network::CertificateObject& certificate, rio_dir* memory_folder,
                                              std::shared_ptr<Cairn::ServiceRecords> services,
                                              std::shared_ptr<RetryNotices> notices, Common::Error& error) {
  try {
    // Restore passes in the failure it is repairing, so the old error is cleared before the try.
    // Only a Common::Error is turned into a result here; other exceptions go on to the caller.
    error = Common::Error();
    return MakeStorageConnection(address, port, server_host, info, certificate, memory_folder, std::move(services),
                                 std::move(notices));
  } catch (const Common::Error& e) {
    error = e;
    return nullptr;
  }
}

// The directory is both the folder the caller uses and the RestorableConnection its files report
// back to. The files hold a reference to it, so it has to outlive every file that OpenI returned.
class MultiConnectionDir : public RestorableConnection, public rio_dir {
 public:
  MultiConnectionDir(std::vector<std::string> addresses, uint16_t port, std::string server_host,
                     Cairn::ClientInfo info, std::unique_ptr<Network::CertificateObject> certificate,
                     std::shared_ptr<rio_dir> first_folder, std::unique_ptr<rio_dir> memory_folder,
                     std::shared_ptr<Cairn::ServiceRecords> services, std::shared_ptr<RetryNotices> notices,
                     uint32_t max_per_address)
      : max_per_address_(max_per_address),
        addresses_(std::move(addresses)),
        port_(port),
        server_host_(std::move(server_host)),
        info_(std::move(info)),
        certificate_(std::move(certificate)),
        memory_folder_(std::move(memory_folder)),
        services_(std::move(services)),
        notices_(std::move(notices)) {
    // Slot 0 exists from construction on, which is why First can index slots_[0] unchecked.
    slots_.emplace_back();
    slots_.front().folder = std::move(first_folder);
  }

  using rio_dir::OpenO;

  // Takes the lowest slot where the name is not open and makes a new connection only when all
  // slots have it open. Two different names can therefore share slot 0, while a second opening of
  // the same name goes to slot 1.
  ri_file* OpenI(const char16_t* name, bool share) override {
    if (!name) return Refuse<ri_file>(file_error::kInvalidUsage);
    const std::u16string key(name);
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i].open.count(key)) return OpenOnSlot(i, key, share);
    }
    // With one address and a limit of 5, the sixth simultaneous opening of a name is refused with
    // kNotReady. The parallel download relies on this exact code: it then stops adding readers and
    // goes on with those it has, whereas any other error ends the copy.
    if (slots_.size() >= addresses_.size() * max_per_address_) return Refuse<ri_file>(file_error::kNotReady);
    // A new slot opens the folder of the first; without it there is no path.
    rio_dir* first = First();
    if (!first) return nullptr;
    std::u16string path = u"/";
    if (const char16_t* text = first->GetPath()) path = text;
    // New slots take the addresses in turn: with two addresses, slot 2 gets address 0 again.
    const std::string& address = addresses_[slots_.size() % addresses_.size()];
    Common::Error error;
    std::unique_ptr<rio_dir> root =
        TryStorageConnection(address, port_, server_host_, info_, *certificate_, memory_folder_.get(), services_,
                             notices_, error);
    if (!root) {
      ReplaceError(std::move(error));
      return nullptr;
    }
    std::shared_ptr<rio_dir> folder(root->OpenDir(path.c_str()));
    // The folder's opening reports its error on root, which ends with this call, so the error is
    // moved to this directory first. On success this also clears an error left by an earlier call.
    ReplaceError(root->TakeError());
    // No slot without a folder: a later open may try a new connection again.
    if (!folder) return HasError() ? nullptr : Refuse<ri_file>(file_error::kOpen);
    slots_.emplace_back();
    slots_.back().folder = std::move(folder);
    return OpenOnSlot(slots_.size() - 1, key, share);
  }
  ri_file* OpenI(iterator* it, bool share) override {
    const char16_t* name = it ? it->Name() : nullptr;
    if (!name) return Refuse<ri_file>(file_error::kInvalidUsage);
    return OpenI(name, share);
  }
  ri_file* OpenI(const file_identifier*, bool) override { return Refuse<ri_file>(); }

  // Gives a subfolder its own directory object, owned by the caller. It starts with a single slot
  // on the connection of this one's slot 0 and counts its connections separately. A later Restore
  // in either object replaces only that object's own slot folder.
  rio_dir* OpenDir(const char16_t* name) override {
    rio_dir* folder = First();
    if (!folder) return nullptr;
    std::shared_ptr<rio_dir> sub(folder->OpenDir(name));
    ReplaceError(folder->TakeError());
    if (HasError() || !sub) {
      if (!HasError()) ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
      return nullptr;
    }
    // A further view of the same table, so the clients the subfolder makes still see the lock
    // journals of this folder's clients.
    std::unique_ptr<rio_dir> memory(memory_folder_->OpenDir(u"."));
    memory_folder_->TakeError();
    return new MultiConnectionDir(addresses_, port_, server_host_, info_, certificate_->Clone(), std::move(sub),
                                  std::move(memory), services_, notices_, max_per_address_);
  }
  rio_dir* OpenDir(const file_identifier*) override { return Refuse<rio_dir>(); }
  rio_dir* OpenDir(iterator*) override { return Refuse<rio_dir>(); }
  rio_dir* OpenDirOfFile(const char16_t*&) override { return Refuse<rio_dir>(); }

  iterator* GetIterator(const char16_t* name) override {
    return Forward<iterator*>([&](rio_dir& f) { return f.GetIterator(name); });
  }
  iterator* GetIterator() override {
    return Forward<iterator*>([](rio_dir& f) { return f.GetIterator(); });
  }
  iterator* GetIterator(const file_identifier*) override { return Refuse<iterator>(); }
  iterator* GetSelfIterator() override { return Refuse<iterator>(); }
  const char16_t* GetPath() override { return nullptr; }
  // The 2 comes together with an error, so a caller has to look at the error before using the
  // result.
  int CompareDir(i_dir*) override {
    Refuse<void>();
    return 2;
  }
  int CompareIDs(const file_identifier*, const file_identifier*) override {
    Refuse<void>();
    return 0;
  }

  ro_file* OpenO(const char16_t* name, bool share) override {
    return Forward<ro_file*>([&](rio_dir& f) { return f.OpenO(name, share); });
  }
  ro_file* OpenO(const file_identifier*, bool) override { return Refuse<ro_file>(); }
  ro_file* OpenO(iterator*, bool) override { return Refuse<ro_file>(); }
  rio_file* OpenIO(const file_identifier*, bool) override { return Refuse<rio_file>(); }
  rio_file* OpenIO(iterator*, bool) override { return Refuse<rio_file>(); }
  rio_file* OpenIO(const char16_t*, bool) override { return Refuse<rio_file>(); }

  // An existing file keeps its contents so a partly uploaded file can go on;
  // only a missing one is created.
  rio_file* CreateIO(const char16_t* name, bool share, const Common::SecurityPreset* security) override {
    return OpenOrCreate(name, share, security);
  }
  // A missing file is created without a security source.
  ro_file* CreateO(const char16_t* name, bool share, const Common::SecurityPreset*) override {
    return OpenOrCreate(name, share, nullptr);
  }

  void Remove(const char16_t* name) override {
    Forward<bool>([&](rio_dir& f) {
      f.Remove(name);
      return true;
    });
  }
  void Rename(const char16_t* from, const char16_t* to) override {
    Forward<bool>([&](rio_dir& f) {
      f.Rename(from, to);
      return true;
    });
  }
  void CreateDir(const char16_t* name, const Common::SecurityPreset* security) override {
    Forward<bool>([&](rio_dir& f) {
      f.CreateDir(name, security);
      return true;
    });
  }
  void RemoveDir(const char16_t*) override { Refuse<void>(); }

  bool Restore(uint64_t slot, Common::Error& error) override;
  void FileClosed(const std::u16string& name, uint64_t slot, std::shared_ptr<ri_file> inner) override;

 private:
  // One connection as this directory sees it: the folder opened over it and the files read through
  // it.
  struct ConnectionSlot {
    // Null only after a reconnection gave up without a folder; the slot then
    // fails with the error that left it so.
    std::shared_ptr<rio_dir> folder;
    Common::Error folder_error;
    // The pointers are not owned; the files belong to the callers of OpenI. An entry must be gone
    // before its file is destroyed, because Restore calls Reopen on every entry.
    std::map<std::u16string, RetriableFile*> open;
    // Inner streams of closed files, at most one per name. OpenOnSlot hands one out again instead
    // of opening the name over the network.
    std::map<std::u16string, std::shared_ptr<ri_file>> parked;

    // Why folder is null.
    Common::Error MissingFolder() const {
      return folder_error.Failed() ? folder_error : file_error::Make(LOCATION_HERE, file_error::kNotReady);
    }
  };

  // Sets the error and answers null for a pointer of any type. Functions that return no pointer
  // call it with void and ignore the result.
  template <class Result>
  Result* Refuse(int32_t code = file_error::kNotSupported) {
    ReplaceError(file_error::Make(LOCATION_HERE, code));
    return nullptr;
  }

  // Slot 0's folder, or null with the directory's error set.
  rio_dir* First() {
    if (slots_[0].folder) return slots_[0].folder.get();
    ReplaceError(slots_[0].MissingFolder());
    return nullptr;
  }

  // Runs a call on slot 0's folder and moves that folder's error here, so the caller finds it on
  // the directory it called. Without a folder the result is null or false, with the error already
  // set by First.
  template <class Result, class Call>
  Result Forward(Call&& call) {
    rio_dir* folder = First();
    if (!folder) return Result();
    Result result = call(*folder);
    ReplaceError(folder->TakeError());
    return result;
  }

  rio_file* OpenOrCreate(const char16_t* name, bool share, const Common::SecurityPreset* create_security) {
    rio_dir* folder = First();
    if (!folder) return nullptr;
    std::unique_ptr<rio_file> file(folder->OpenIO(name, share));
    Common::Error error = folder->TakeError();
    // Only kNotFound leads to creation. Any other failure is passed on, so an existing file that
    // cannot be opened right now is not created over.
    if (error.Failed() && error.Code() == file_error::kNotFound) {
      file.reset(folder->CreateIO(name, share, create_security));
      error = folder->TakeError();
    }
    ReplaceError(std::move(error));
    // On an error the unique_ptr still frees whatever file came back with it.
    if (HasError()) return nullptr;
    return file.release();
  }

  // Opens the name on one slot and reconnects the slot until the opening succeeds or Restore gives
  // up. The file is entered in slot.open only at the end, so a Restore called from here reopens
  // the slot's other files but not this one.
  ri_file* OpenOnSlot(size_t index, const std::u16string& name, bool share) {
    ConnectionSlot& slot = slots_[index];
    std::shared_ptr<ri_file> inner;
    auto parked = slot.parked.find(name);
    if (parked != slot.parked.end()) {
      inner = std::move(parked->second);
      slot.parked.erase(parked);
      // No folder call follows on this path that would replace an error left by an earlier
      // operation.
      ClearError();
    } else {
      // The row lives across the tries, since it has to see consecutive failures. Restore starts a
      // row of its own, so violations met while reconnecting are counted separately from those met
      // while opening.
      for (ProtocolViolationRow violations;;) {
        Common::Error error;
        if (slot.folder) {
          inner.reset(slot.folder->OpenIO(name.c_str(), share));
          error = slot.folder->TakeError();
          // A success without a file is made an error, or a null stream would be wrapped below.
          if (!error.Failed() && !inner) error = file_error::Make(LOCATION_HERE, file_error::kOpen);
        } else {
          error = slot.MissingFolder();
        }
        ReplaceError(error);
        if (!error.Failed()) break;
        inner.reset();
        if (violations.Ends(error)) {
          ReplaceError(RepeatedViolationError(error, OpeningText(name), u"the file cannot be read"));
          return nullptr;
        }
        if (!Restore(index, error)) {
          // Restore may have replaced the error: the caller gets the one that ended the
          // reconnection, not the one that started it.
          ReplaceError(std::move(error));
          return nullptr;
        }
      }
    }
    auto* file = new RetriableFile(std::move(inner), *this, name, index, share);
    slot.open[name] = file;
    return file;
  }

  const uint32_t max_per_address_;
  const std::vector<std::string> addresses_;
  const uint16_t port_;
  const std::string server_host_;
  const Cairn::ClientInfo info_;
  std::unique_ptr<Network::CertificateObject> certificate_;
  std::unique_ptr<rio_dir> memory_folder_;
  const std::shared_ptr<Cairn::ServiceRecords> services_;
  const std::shared_ptr<RetryNotices> notices_;
  // Files refer to their slot by index; slots are only ever appended.
  std::deque<ConnectionSlot> slots_;
};

// Replaces the connection of one slot, then reopens all files open on it. True means that the
// folder and every file work on the new connection; false leaves in error the reason for giving
// up. An error that is not retriable returns at once and leaves the slot as it was.
bool MultiConnectionDir::Restore(uint64_t index, Common::Error& error) {
  if (ReconnectionCanceled()) return Canceled(error);
  ConnectionSlot& slot = slots_.at(index);
  // Without its folder the slot no longer knows its path: it fails with the
  // error that took the folder, and never falls back to another path.
  if (!slot.folder) {
    error = slot.MissingFolder();
    return false;
  }
  // The path is read before the first try, because a failed try can drop the folder and later
  // tries still need to know what to open.
  std::u16string path = u"/";
  if (const char16_t* text = slot.folder->GetPath()) path = text;
  if (!IsRetriableError(error)) return false;
  // A reconnection that meets a protocol violation on every try is no
  // network fault: kProtocolViolationRepeats in a row end it.
  ProtocolViolationRow violations;
  // k is raised before it is used, so the first try already goes to the next address: slot 1 of
  // three addresses tries 2, 0, 1 and so on. With a single address each try returns to the same
  // one.
  for (uint64_t k = index;;) {
    if (ReconnectionCanceled()) return Canceled(error);
    if (notices_) notices_->Failed(error);
    PauseUnlessCanceled(kReconnectPauseMs);
    ++k;
    const std::string& address = addresses_[k % addresses_.size()];
    std::u16string failed = path;  // what the try was opening when it failed
    std::unique_ptr<rio_dir> root =
        TryStorageConnection(address, port_, server_host_, info_, *certificate_, memory_folder_.get(), services_,
                             notices_, error);
    if (root) {
      // The new folder replaces the old one even when it is null; the check below then turns that
      // into an error.
      slot.folder.reset(root->OpenDir(path.c_str()));
      error = root->TakeError();
      if (!error.Failed() && !slot.folder) error = file_error::Make(LOCATION_HERE, file_error::kOpen);
      if (!error.Failed()) {
        // The open files still read through the old connection, so each is moved to the new
        // folder. The first failure spoils the whole try, and the next one reopens them all again,
        // including those that had succeeded.
        for (auto& [name, file] : slot.open) {
          file->Reopen(*slot.folder);
          error = file->PeekError();
          if (error.Failed()) {
            failed = name;
            break;
          }
        }
      }
    } else {
      slot.folder.reset();
    }
    // Kept for the case that the loop ends here: later openings and restores of this slot then
    // answer with this error. A later try that gets a folder makes it irrelevant.
    if (!slot.folder) slot.folder_error = error;
    if (!error.Failed()) return true;
    if (violations.Ends(error)) {
      error = RepeatedViolationError(error, OpeningText(failed), u"the file cannot be read");
      return false;
    }
    // When reopening a file caused the failure, the slot keeps its new folder and can still serve
    // other openings.
    if (!IsRetriableError(error)) return false;
  }
}

// Called when a file is done with its slot. Once the name is erased, OpenI may choose the slot for
// it again. A null inner leaves nothing to reuse, so the next opening goes to the service.
void MultiConnectionDir::FileClosed(const std::u16string& name, uint64_t index, std::shared_ptr<ri_file> inner) {
  if (index >= slots_.size()) return;
  ConnectionSlot& slot = slots_[index];
  slot.open.erase(name);
  if (inner) slot.parked[name] = std::move(inner);
}

}  // namespace

// Used for first connections and reconnections alike, so a repaired slot behaves as before. Times
// are in milliseconds: requestTimeoutMs is 5 minutes, and sampleTimeoutMs is 30 seconds longer.
Cairn::Settings StorageConnectionSettings() {
  Cairn::Settings s;
  s.requestTimeoutMs = 300000;
  s.reserved1 = 5000;
  s.connectTimeoutMs = 20000;
  s.sampleTimeoutMs = 330000;
  s.poolIdleMs = 180000;
  s.poolMaxIdle = 8;
  s.maxRetries = 10;
  s.retryPauseMs = 10000;
  s.reserved8 = 2;
  s.lockRefreshMs = 150000;
  s.flushPeriodMs = 120000;
  // An append file commits every 8 MiB: its resend blocks are filled again
  // and again instead of fresh memory being faulted in for up to 640 MiB of
  // unconfirmed data; a commit costs two round trips on the connection.
  s.appendBufferLimit = 0x800000;
  return s;
}

std::vector<std::string> ServerIPs(const std::string& host, uint16_t port) {
  Network::SocketAddressList list;
  if (!Network::ResolveHostWithTimeout(list, kResolveTimeoutMs, host, port)) {
    throw Common::MakeError(LOCATION_HERE, Network::kErrorResolveFailed);
  }
  std::vector<std::string> addresses;
  for (const Network::SocketAddress& address : list) {
    char text[64] = {};
    // An address that cannot be written as text is left out, so the list can be empty even though
    // the name resolved; NewMultiConnectionDir checks for that.
    if (Network::SocketAddressToText(address, text, sizeof text, false)) addresses.emplace_back(text);
  }
  return addresses;
}

namespace {

std::shared_ptr<Network::Storage::TaskManager> TaskManagerForClient() {
  // Loaded once, so the test for null and the call use the same pointer even if it is exchanged in
  // between.
  const StorageTaskManagerFactory factory = g_task_manager_factory.load();
  return factory ? factory() : nullptr;
}

}  // namespace

StorageTaskManagerFactory SetStorageTaskManagerFactory(StorageTaskManagerFactory factory) {
  return g_task_manager_factory.exchange(factory);
}

std::unique_ptr<rio_dir> MakeStorageConnection(const std::string& address, uint16_t port,
                                               const std::string& server_host, const Cairn::ClientInfo& info,
                                               const Network::CertificateObject& certificate,
                                               rio_dir* memory_folder,
                                               std::shared_ptr<Cairn::ServiceRecords> services,
                                               std::shared_ptr<RetryNotices> notices) {
  std::unique_ptr<rio_dir> lock_folder;
  if (memory_folder) {
    // The client owns its view, while memory_folder stays with the caller for further connections.
    // The error is taken off the shared view so that it does not show up in a later, unrelated
    // call.
    lock_folder.reset(memory_folder->OpenDir(u"."));
    memory_folder->TakeError();
  }
  Cairn::ServerTarget target{address, port, Network::MakeAttachingDirectConnection(3, server_host),
                             std::move(services)};
  // The callback holds its own reference to notices, which therefore live as long as the client
  // may call it.
  if (notices) target.onRetry = [notices](const Common::Error& cause) { notices->Failed(cause); };
  // The client gets a clone of the certificate, because the caller needs its own for later
  // connections.
  std::shared_ptr<Cairn::Client> client =
      Cairn::Client::Make(std::move(target), info, Cairn::MakeDummyCertificateStorage(certificate.Clone()),
                          StorageConnectionSettings(), std::move(lock_folder), TaskManagerForClient());
  return client->OpenRootDir();
}

std::unique_ptr<rio_dir> NewMultiConnectionDir(const std::string& host, uint16_t port, const Cairn::ClientInfo& info,
                                               std::unique_ptr<Network::CertificateObject> certificate,
                                               std::shared_ptr<RetryNotices> notices) {
  std::vector<std::string> addresses = ServerIPs(host, port);
  // Also guards the range below: with no addresses, size() - 1 would wrap around to the largest
  // size_t.
  if (addresses.empty()) throw Common::MakeError(LOCATION_HERE, Network::kErrorResolveFailed);
  // One address per run, a different one from run to run.
  std::mt19937_64 generator(static_cast<uint64_t>(std::time(nullptr)) ^ std::random_device{}());
  std::uniform_int_distribution<size_t> pick(0, addresses.size() - 1);
  const std::string address = addresses[pick(generator)];
  std::unique_ptr<rio_dir> memory_folder = NewMemoryDir();
  auto services = std::make_shared<Cairn::ServiceRecords>();
  std::shared_ptr<rio_dir> first(
      MakeStorageConnection(address, port, host, info, *certificate, memory_folder.get(), services, notices));
  // Only the picked address is passed on, so the folder has at most 1 * 5 connections and
  // reconnections return to that address. The host name goes along as server_host, because the TLS
  // check needs the name and not the numeric address.
  return std::make_unique<MultiConnectionDir>(std::vector<std::string>{address}, port, host, info,
                                              std::move(certificate), std::move(first), std::move(memory_folder),
                                              std::move(services), std::move(notices), kMaxConnectionsPerAddress);
}

}  // namespace Backup::Online
