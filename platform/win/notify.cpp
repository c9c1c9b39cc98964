// Change-notification handles over one process-wide inotify instance. A
// reader thread turns inotify events into signals of the handles watching
// the folder.
#include "platform/win/notify.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/win/errors.h"
#include "platform/win/files.h"
#include "platform/win/handles.h"

// FindFirstChangeNotificationW makes a ChangeObject, adds an inotify watch for its folder and
// lists the object under the watch descriptor in the shared Watcher. The detached Reader thread
// looks descriptors up there, collects strong references to the objects an event concerns, and
// calls Note on them after giving up the Watcher's mutex. Signalling rests on three counters in
// the object, moved on by Note, by a satisfied wait and by FindNextChangeNotification. Destroying
// the last object listed for a folder removes the kernel watch.
PLATFORM_DEFINE_API(notify, PLATFORM_NOTIFY_API)

namespace platform {
namespace {

// The eight FILE_NOTIFY_CHANGE_ values ORed together: 0x07F plus 0x100. Bit 0x080 belongs to none
// of them, so a filter holding it is refused.
constexpr DWORD kKnownFilters = 0x17F;
constexpr uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// Events that end or disturb the watch itself: always told.
constexpr uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT | IN_Q_OVERFLOW;

uint32_t InotifyMask(DWORD filter) {
  uint32_t mask = 0;
  if (filter & (FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME)) mask |= kNameEvents;
  if (filter & (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY)) mask |= IN_ATTRIB;
  if (filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE)) mask |= IN_MODIFY;
  if (filter & FILE_NOTIFY_CHANGE_LAST_ACCESS) mask |= IN_ACCESS;
  if (filter & FILE_NOTIFY_CHANGE_CREATION) mask |= IN_CREATE;
  return mask;
}

class ChangeObject;

// The mutex guards the fields below it. The map's pointers own nothing; they stay valid because a
// ChangeObject's destructor must take this mutex to unlist itself before its memory goes.
struct Watcher {
  std::mutex mutex;
  int fd = -1;
  bool reader_started = false;
  std::map<int, std::vector<ChangeObject*>> watches;  // wd -> live handles on it
};

// Never destroyed: the reader thread runs until the process ends.
Watcher& TheWatcher() {
  static Watcher* watcher = new Watcher;
  return *watcher;
}

class ChangeObject final : public WaitableObject {
 public:
  explicit ChangeObject(uint32_t mask) : WaitableObject(ObjectKind::kChangeNotification), mask_(mask) {}
  ~ChangeObject() override { Unwatch(); }

  // Registers with the watcher (its mutex held by the caller).
  void Watch(Watcher& watcher, int wd) {
    wd_ = wd;
    watcher.watches[wd].push_back(this);
  }

  uint32_t Mask() const { return mask_; }

  // A change arrived.
  void Note() {
    std::lock_guard lock(Mutex());
    ++seen_;
    WakeWaitersLocked();
  }

  // Changes seen after the last satisfied wait keep the handle signalled.
  void Rearm() {
    std::lock_guard lock(Mutex());
    // Copies delivered_, not seen_: with one change waited for (seen 1, delivered 1) and a second
    // arriving before the re-arm (seen 2), acked becomes 1, and 2 > 1 still signals.
    acked_ = delivered_;
  }

  // Weak, so that the object does not keep itself alive. Reader locks it for a strong reference
  // and gets none once destruction has begun.
  std::weak_ptr<ChangeObject> self;

 protected:
  bool IsSignaledLocked() const override { return seen_ > acked_; }
  void AcquireLocked() override { delivered_ = seen_; }

 private:
  void Unwatch() {
    if (wd_ < 0) return;
    Watcher& watcher = TheWatcher();
    std::lock_guard lock(watcher.mutex);
    auto it = watcher.watches.find(wd_);
    if (it == watcher.watches.end()) return;
    auto& list = it->second;
    for (auto i = list.begin(); i != list.end(); ++i) {
      if (*i == this) {
        list.erase(i);
        break;
      }
    }
    if (list.empty()) {
      watcher.watches.erase(it);
      ::inotify_rm_watch(watcher.fd, wd_);
    }
  }

  const uint32_t mask_;
  int wd_ = -1;
  uint64_t seen_ = 0;       // changes noted
  uint64_t delivered_ = 0;  // changes covered by the last satisfied wait
  uint64_t acked_ = 0;      // changes covered by the last re-arm
};

void Reader(int fd) {
  alignas(struct inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Declared outside the locked block, so the references go at the end of the loop pass, when
    // the mutex is free. ~ChangeObject locks that same non-recursive mutex; dropping the last
    // reference under it would deadlock.
    std::vector<std::shared_ptr<ChangeObject>> told;
    {
      Watcher& watcher = TheWatcher();
      std::lock_guard lock(watcher.mutex);
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
        struct inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        // A name of event.len bytes, padding included, follows the 16-byte header; with len 16 the
        // next event starts 32 bytes on.
        at += static_cast<ssize_t>(sizeof event + event.len);
        auto tell = [&](ChangeObject* object, uint32_t mask) {
          if (!(mask & (object->Mask() | kSelfEvents))) return;
          if (auto strong = object->self.lock()) told.push_back(std::move(strong));
        };
        if (event.mask & IN_Q_OVERFLOW) {
          for (auto& [wd, list] : watcher.watches)
            for (ChangeObject* object : list) tell(object, IN_Q_OVERFLOW);
          continue;
        }
        auto it = watcher.watches.find(event.wd);
        // A late event for a watch whose last handle is gone, such as the IN_IGNORED that
        // inotify_rm_watch causes.
        if (it == watcher.watches.end()) continue;
        for (ChangeObject* object : it->second) tell(object, event.mask);
      }
    }
    // Outside the lock: dropping the last reference may destroy a handle.
    for (auto& object : told) object->Note();
  }
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

HANDLE FailHandle(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

namespace notify_impl {

HANDLE FindFirstChangeNotificationW(LPCWSTR path, BOOL watch_subtree, DWORD filter) {
  if (!path || filter == 0 || (filter & ~kKnownFilters)) return FailHandle(ERROR_INVALID_PARAMETER);
  if (watch_subtree) return FailHandle(ERROR_NOT_SUPPORTED);
  std::string linux_path;
  // Declared before the lock below, so that on a failed return it is destroyed after the unlock;
  // its destructor may take that mutex.
  std::shared_ptr<ChangeObject> object;
  try {
    if (DWORD error = WindowsPathToLinux(path, linux_path)) return FailHandle(error);
    object = std::make_shared<ChangeObject>(InotifyMask(filter));
    object->self = object;
  } catch (const std::bad_alloc&) {
    return FailHandle(ERROR_NOT_ENOUGH_MEMORY);
  }

  Watcher& watcher = TheWatcher();
  {
    std::lock_guard lock(watcher.mutex);
    if (watcher.fd < 0) {
      watcher.fd = ::inotify_init1(IN_CLOEXEC);
      if (watcher.fd < 0) return FailHandle(errno == EMFILE || errno == ENFILE ? ERROR_TOO_MANY_OPEN_FILES
                                                                            : WinErrorFromErrno(errno));
    }
    // Tracked apart from fd: if the thread cannot start, the instance stays open and the next call
    // retries only the thread.
    if (!watcher.reader_started) {
      try {
        std::thread(Reader, watcher.fd).detach();
        watcher.reader_started = true;
      } catch (const std::system_error&) {
        return FailHandle(ERROR_NO_SYSTEM_RESOURCES);
      }
    }
    // One kernel watch serves every handle on the folder: it carries all the
    // events but reads, which only the handles that ask for them add.
    const uint32_t mask = kNameEvents | IN_ATTRIB | IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                          IN_MASK_ADD | (object->Mask() & IN_ACCESS);
    // A folder already watched gives its existing descriptor, and IN_MASK_ADD merges the masks.
    // Without that flag, a second handle not asking for reads would strip IN_ACCESS from the
    // first.
    const int wd = ::inotify_add_watch(watcher.fd, linux_path.c_str(), mask);
    if (wd < 0) {
      const int err = errno;
      if (err == ENOTDIR) return FailHandle(ERROR_DIRECTORY);
      if (err == ENOSPC) return FailHandle(ERROR_NO_SYSTEM_RESOURCES);  // the watch limit
      return FailHandle(WinErrorFromErrno(err));
    }
    try {
      object->Watch(watcher, wd);
    } catch (const std::bad_alloc&) {
      // The map entry may have been made before push_back threw. An empty one goes together with
      // its kernel watch; one that other handles use stays.
      auto it = watcher.watches.find(wd);
      if (it == watcher.watches.end() || it->second.empty()) {
        if (it != watcher.watches.end()) watcher.watches.erase(it);
        ::inotify_rm_watch(watcher.fd, wd);
      }
      return FailHandle(ERROR_NOT_ENOUGH_MEMORY);
    }
  }
  HANDLE handle = RegisterObject(std::move(object));
  return handle ? handle : INVALID_HANDLE_VALUE;
}

BOOL FindNextChangeNotification(HANDLE change) {
  auto object = LookupObjectAs<ChangeObject>(change, ObjectKind::kChangeNotification);
  if (!object) return FALSE;
  object->Rearm();
  return TRUE;
}

BOOL FindCloseChangeNotification(HANDLE change) {
  // The kind check keeps this call from closing a handle of another sort. The watch itself ends
  // with the last reference, which Reader may be holding.
  if (!LookupObjectAs<ChangeObject>(change, ObjectKind::kChangeNotification)) return FALSE;
  return UnregisterHandle(change) ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

}  // namespace notify_impl
}  // namespace platform
