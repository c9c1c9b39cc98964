// The minimal shell namespace over the Linux tree, and the special folders.
#include "platform/win/shell.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/win/dirs.h"
#include "platform/win/errors.h"
#include "platform/win/files.h"
#include "platform/win/security.h"
#include "platform/win/utf.h"

// Presents the Linux tree as a shell namespace: a desktop holding one computer item, which holds
// one drive, C:, standing for "/". Positions travel as item lists, packed bytes that ReadItems
// decodes into Items and Descend follows one step at a time from a Place. Folder answers its calls
// by copying its own Place and walking the given list from there, going to the disk where it needs
// facts about files. Lists and names handed out come from CoTaskMemAlloc and belong to the caller.
// SHGetFolderPathW works apart from this, mapping folder numbers to Linux directories under an
// optional root guarded by a mutex.
PLATFORM_DEFINE_API(shell, PLATFORM_SHELL_API)

namespace {

// Parse accepts this name on the desktop without regard to ASCII case, and GetDisplayNameOf gives
// it back for the computer when a parsing name is asked.
constexpr char16_t kComputerName[] = u"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}";
// The bytes of one item: its size, a kind and the UTF-16 name.
enum ItemKind : BYTE { kComputerItem = 1, kDriveItem = 2, kFolderItem = 3, kFileItem = 4 };
// Counts item bytes without the two-byte terminator. ReadItems rejects a list above it and Parse
// refuses to build one.
constexpr size_t kMaxListBytes = 64 * 1024;

// One decoded list entry. The name is empty for the computer item, whose kind says everything.
struct Item {
  BYTE kind;
  std::u16string name;
};

HRESULT FromWin32(DWORD error) { return HRESULT_FROM_WIN32(error); }

// Folds a to z only, so letters outside ASCII must match exactly. Both strings must end together:
// "c:" equals "C:", but "C:\" does not.
bool EqualNoCase(const std::u16string& a, const char16_t* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return i == a.size() && !b[i];
}

// Reads a list's items; false for a list this layer did not make.
bool ReadItems(LPCITEMIDLIST list, std::vector<Item>& items) {
  items.clear();
  // A null list counts as valid and empty, so callers that need at least one item test
  // items.empty() themselves.
  if (!list) return true;
  const auto* p = reinterpret_cast<const BYTE*>(list);
  size_t total = 0;
  for (;;) {
    USHORT cb;
    // Item sizes are odd, so the item after one may start at an odd address; memcpy reads the size
    // without needing alignment.
    std::memcpy(&cb, p, 2);
    if (cb == 0) return true;
    // The size covers its own two bytes, the kind byte and whole UTF-16 units, so it is 3 for an
    // empty name and 7 for "C:". An even size would split a unit, and the running total stops a
    // walk through a list that never ends.
    if (cb < 3 || (cb - 3) % 2 != 0 || (total += cb) > kMaxListBytes) return false;
    Item item;
    item.kind = p[2];
    if (item.kind < kComputerItem || item.kind > kFileItem) return false;
    item.name.resize((cb - 3) / 2);
    std::memcpy(item.name.data(), p + 3, cb - 3);
    items.push_back(std::move(item));
    p += cb;
  }
}

// Adds no terminator, so repeated calls build a chain and NewList closes it. "C:" takes 3 + 2 * 2
// = 7 bytes: 07 00 for the size, 02 for a drive, then 43 00 3A 00. The total has to fit the 16-bit
// size field, which allows names up to 32766 units.
void AppendItem(std::vector<BYTE>& bytes, BYTE kind, const std::u16string& name) {
  const size_t cb = 3 + name.size() * 2;
  const USHORT size = static_cast<USHORT>(cb);
  const size_t at = bytes.size();
  bytes.resize(at + cb);
  std::memcpy(bytes.data() + at, &size, 2);
  bytes[at + 2] = kind;
  std::memcpy(bytes.data() + at + 3, name.data(), name.size() * 2);
}

// A list from the shell allocator holding the bytes and a terminator.
LPITEMIDLIST NewList(const std::vector<BYTE>& bytes) {
  auto* out = static_cast<BYTE*>(CoTaskMemAlloc(bytes.size() + 2));
  if (!out) return nullptr;
  // An empty vector may have a null data pointer, which memcpy must not be given.
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  // The terminator is an item size of zero, the value at which ReadItems and ILGetSize stop.
  out[bytes.size()] = out[bytes.size() + 1] = 0;
  return reinterpret_cast<LPITEMIDLIST>(out);
}

// Drops the terminator so that the bytes can be joined to another list. A null list (size 0) and
// an empty one (size 2) both give no bytes.
std::vector<BYTE> ListBytes(LPCITEMIDLIST list) {
  const UINT size = ILGetSize(list);
  if (size < 2) return {};
  const auto* p = reinterpret_cast<const BYTE*>(list);
  return std::vector<BYTE>(p, p + size - 2);
}

// Where a folder of the namespace stands.
enum class FolderKind { kDesktop, kComputer, kFileSystem };

// A default Place is the desktop. The path has a meaning only once the kind is kFileSystem.
struct Place {
  FolderKind kind = FolderKind::kDesktop;
  std::string linux_path;  // for file-system folders, without a trailing '/' (except "/")
};

// The root already ends in a slash; without the special case a child of "/" would become "//name".
std::string Child(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Moves a place down one item; false with the HRESULT when it cannot.
bool Descend(Place& place, const Item& item, HRESULT& hr) {
  // Each kind of place accepts one kind of item, so a list has to run computer, drive, folders in
  // that order. A refused item leaves the place as it was and ends in E_INVALIDARG; hr is not
  // touched on success.
  switch (place.kind) {
    case FolderKind::kDesktop:
      if (item.kind != kComputerItem) break;
      place.kind = FolderKind::kComputer;
      return true;
    case FolderKind::kComputer:
      if (item.kind != kDriveItem || !EqualNoCase(item.name, u"C:")) break;
      place.kind = FolderKind::kFileSystem;
      place.linux_path = "/";
      return true;
    case FolderKind::kFileSystem: {
      // A file item is refused as nothing lies below a file. Callers that accept a file at the end
      // of a list handle that last item themselves.
      if (item.kind != kFolderItem) break;
      std::string name;
      if (!platform::Utf16ToUtf8(name, item.name.data(), item.name.size())) break;
      place.linux_path = Child(place.linux_path, name);
      return true;
    }
  }
  hr = E_INVALIDARG;
  return false;
}

// Gives an empty string when the path cannot be expressed as a Windows path; the path functions
// below test for that.
std::u16string WindowsPathOf(const std::string& linux_path) {
  std::u16string out;
  if (!platform::LinuxPathToWindows(linux_path, out)) return u"";
  return out;
}

// A single shared object that lives as long as the process, so the reference counts are constant
// and Release destroys nothing.
class Allocator final : public IMalloc {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualGUID(iid, IID_IUnknown)) {
      *out = static_cast<IUnknown*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  void* Alloc(SIZE_T bytes) override { return CoTaskMemAlloc(bytes); }
  // Works on blocks from CoTaskMemAlloc because both rest on the malloc family. Zero bytes become
  // one, since realloc with size 0 may free the block and return null.
  void* Realloc(void* memory, SIZE_T bytes) override { return std::realloc(memory, bytes ? bytes : 1); }
  void Free(void* memory) override { CoTaskMemFree(memory); }
};

Allocator& TheAllocator() {
  // Never deleted, so a pointer from SHGetMalloc stays usable even while static objects are being
  // destroyed at exit.
  static Allocator* allocator = new Allocator;
  return *allocator;
}

// Walks a snapshot taken by EnumObjects, so later changes on disk do not show. Each element is the
// bytes of one item without a terminator. The count starts at one, and that reference belongs to
// whoever asked for the enumeration.
class ItemEnumerator final : public IEnumIDList {
 public:
  explicit ItemEnumerator(std::vector<std::vector<BYTE>> items) : items_(std::move(items)) {}
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown)) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IUnknown*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is kept in a local because the member no longer exists after the delete.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // Hands out a separate list per item, each for the caller to free. With three items left, asking
  // for two gives S_OK, and asking for two again gives one item, a fetched count of 1 and S_FALSE.
  HRESULT Next(ULONG count, LPITEMIDLIST* items, ULONG* fetched) override {
    if (!items) return E_POINTER;
    ULONG n = 0;
    while (n < count && at_ < items_.size()) {
      items[n] = NewList(items_[at_]);
      if (!items[n]) {
        // The caller gets nothing on failure, so the lists already made in this call are released
        // here.
        for (ULONG i = 0; i < n; ++i) CoTaskMemFree(items[i]);
        if (fetched) *fetched = 0;
        return E_OUTOFMEMORY;
      }
      ++n;
      ++at_;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    // Clamped to the end so that Next never indexes past the items.
    at_ = std::min(items_.size(), at_ + count);
    return at_ < items_.size() ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    at_ = 0;
    return S_OK;
  }

 private:
  std::vector<std::vector<BYTE>> items_;
  size_t at_ = 0;
  std::atomic<ULONG> refs_{1};
};

// The string is a CoTaskMemAlloc copy including its terminator, which the caller frees. The check
// for a null name is made here for GetDisplayNameOf, which passes its argument straight through.
HRESULT ReturnName(const std::u16string& text, STRRET* name) {
  if (!name) return E_POINTER;
  auto* copy = static_cast<char16_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
  if (!copy) return E_OUTOFMEMORY;
  std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  name->uType = STRRET_WSTR;
  name->pOleStr = copy;
  return S_OK;
}

// place_ and list_ describe the same location, one as a path and one as an absolute item list, and
// have to be given together. Methods work on copies of place_ and leave both unchanged. A new
// object holds one reference, owned by its creator.
class Folder final : public IShellFolder2 {
 public:
  Folder(Place place, std::vector<BYTE> list) : place_(std::move(place)), list_(std::move(list)) {}

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IShellFolder) || IsEqualGUID(iid, IID_IShellFolder2)) {
      AddRef();
      *out = static_cast<IShellFolder2*>(this);
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // Parse resolves the whole text or fails, so eaten is the full length on success. The value in
  // attributes is first the question and then the answer: a nonzero mask is passed to
  // GetAttributesOf, which overwrites it.
  HRESULT ParseDisplayName(HWND, void*, LPWSTR name, ULONG* eaten, LPITEMIDLIST* item, ULONG* attributes) override {
    if (!name || !item) return E_INVALIDARG;
    *item = nullptr;
    try {
      std::vector<BYTE> bytes;
      const std::u16string text(name);
      HRESULT hr = Parse(text, bytes);
      if (FAILED(hr)) return hr;
      *item = NewList(bytes);
      if (!*item) return E_OUTOFMEMORY;
      if (eaten) *eaten = static_cast<ULONG>(text.size());
      if (attributes && *attributes) {
        LPCITEMIDLIST one = *item;
        GetAttributesOf(1, &one, attributes);
      }
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  // Collects the children first and then gives them to an ItemEnumerator. Desktop and computer
  // have one fixed child each, which counts as a folder, so without SHCONTF_FOLDERS their
  // enumeration is empty but still succeeds.
  HRESULT EnumObjects(HWND, SHCONTF flags, IEnumIDList** list) override {
    if (!list) return E_POINTER;
    *list = nullptr;
    try {
      std::vector<std::vector<BYTE>> items;
      const bool folders = flags & SHCONTF_FOLDERS;
      const bool files = flags & SHCONTF_NONFOLDERS;
      if (place_.kind == FolderKind::kDesktop && folders) {
        items.emplace_back();
        AppendItem(items.back(), kComputerItem, u"");
      } else if (place_.kind == FolderKind::kComputer && folders) {
        items.emplace_back();
        AppendItem(items.back(), kDriveItem, u"C:");
      } else if (place_.kind == FolderKind::kFileSystem) {
        DIR* dir = ::opendir(place_.linux_path.c_str());
        if (!dir) return FromWin32(platform::WinErrorFromErrno(errno));
        std::vector<std::pair<std::u16string, BYTE>> found;
        while (struct dirent* entry = ::readdir(dir)) {
          if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, "..")) continue;
          std::u16string wide;
          // A name that does not convert to UTF-16 cannot be stored in an item, so the entry is
          // left out.
          if (!WideName(entry->d_name, wide)) continue;
          struct stat st {};
          // stat follows links, so a link to a directory is listed as a folder. When stat fails,
          // as for a dangling link, the entry is listed as a file.
          const bool is_dir = ::stat(Child(place_.linux_path, entry->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
          if (is_dir ? folders : files) found.emplace_back(std::move(wide), is_dir ? kFolderItem : kFileItem);
        }
        ::closedir(dir);
        // readdir promises no order. Sorting the pairs orders names by UTF-16 code unit, so "B"
        // comes before "a".
        std::sort(found.begin(), found.end());
        for (auto& [wide, kind] : found) {
          items.emplace_back();
          AppendItem(items.back(), kind, wide);
        }
      }
      *list = new ItemEnumerator(std::move(items));
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  // Walks the relative list from this folder's place, and the last item must be a container too: a
  // file item makes Descend fail with E_INVALIDARG.
  HRESULT BindToObject(LPCITEMIDLIST item, void*, const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IShellFolder) && !IsEqualGUID(iid, IID_IShellFolder2) &&
        !IsEqualGUID(iid, IID_IUnknown))
      return E_NOINTERFACE;
    try {
      std::vector<Item> items;
      if (!ReadItems(item, items) || items.empty()) return E_INVALIDARG;
      Place place = place_;
      HRESULT hr = S_OK;
      for (const Item& i : items)
        if (!Descend(place, i, hr)) return hr;
      if (place.kind == FolderKind::kFileSystem) {
        struct stat st {};
        // A list only records what was true when it was made, so the target is looked up again
        // before a folder is handed out.
        if (::stat(place.linux_path.c_str(), &st) != 0) return FromWin32(ERROR_FILE_NOT_FOUND);
        if (!S_ISDIR(st.st_mode)) return E_INVALIDARG;
      }
      // Both parts lack a terminator, so joining them gives the new folder's absolute list. From
      // the desktop, the computer and C: give 3 + 7 = 10 bytes.
      std::vector<BYTE> list = list_;
      const std::vector<BYTE> relative = ListBytes(item);
      list.insert(list.end(), relative.begin(), relative.end());
      // The reference the new object starts with passes to the caller, so there is no AddRef.
      auto* folder = new Folder(std::move(place), std::move(list));
      *out = static_cast<IShellFolder2*>(folder);
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  // Compares item by item, first by kind and then by name in code units, with case mattering.
  // Folders (3) therefore sort before files (4) whatever their names, and a list that is a prefix
  // of the other sorts first.
  HRESULT CompareIDs(LPARAM, LPCITEMIDLIST a, LPCITEMIDLIST b) override {
    std::vector<Item> x, y;
    try {
      if (!ReadItems(a, x) || !ReadItems(b, y)) return E_INVALIDARG;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    int order = 0;
    for (size_t i = 0; order == 0 && i < x.size() && i < y.size(); ++i) {
      if (x[i].kind != y[i].kind)
        order = x[i].kind < y[i].kind ? -1 : 1;
      else
        order = x[i].name.compare(y[i].name) < 0 ? -1 : x[i].name.compare(y[i].name) > 0 ? 1 : 0;
    }
    if (order == 0 && x.size() != y.size()) order = x.size() < y.size() ? -1 : 1;
    // The order sits in the low 16 bits as a signed short. For -1 the result is 0x0000FFFF, which
    // still tests as success; sign-extending -1 to the whole HRESULT would read as a failure.
    return static_cast<HRESULT>(static_cast<USHORT>(static_cast<int16_t>(order)));
  }

  HRESULT GetAttributesOf(UINT count, LPCITEMIDLIST* items, SFGAOF* attributes) override {
    if (!attributes || (count && !items)) return E_INVALIDARG;
    // Saved first because the same variable receives the answer.
    const SFGAOF asked = *attributes;
    // Starts with every bit set and is narrowed by each item, so what remains is what the items
    // have in common. A count of zero is answered with 0 at the end instead of this starting
    // value.
    SFGAOF result = ~SFGAOF{0};
    try {
      for (UINT n = 0; n < count; ++n) {
        std::vector<Item> list;
        if (!ReadItems(items[n], list) || list.empty()) return E_INVALIDARG;
        Place place = place_;
        HRESULT hr = S_OK;
        // Goes down through all items but the last, which is judged by its kind because it may be
        // a file that Descend would refuse.
        for (size_t i = 0; i + 1 < list.size(); ++i)
          if (!Descend(place, list[i], hr)) return hr;
        const Item& last = list.back();
        SFGAOF found = 0;
        if (last.kind == kComputerItem) {
          found = SFGAO_FOLDER | SFGAO_HASSUBFOLDER | SFGAO_FILESYSANCESTOR;
        } else if (last.kind == kDriveItem) {
          found = SFGAO_FOLDER | SFGAO_HASSUBFOLDER | SFGAO_FILESYSANCESTOR | SFGAO_FILESYSTEM;
        } else {
          if (place.kind != FolderKind::kFileSystem) return E_INVALIDARG;
          std::string name;
          if (!platform::Utf16ToUtf8(name, last.name.data(), last.name.size())) return E_INVALIDARG;
          struct stat st {};
          const bool exists = ::stat(Child(place.linux_path, name).c_str(), &st) == 0;
          // A missing entry is an error just when the caller asked for validation. Otherwise the
          // attributes follow from the item's kind, whether or not the entry is still there.
          if ((asked & SFGAO_VALIDATE) && !exists) return FromWin32(ERROR_FILE_NOT_FOUND);
          if (last.kind == kFolderItem)
            found = SFGAO_FOLDER | SFGAO_HASSUBFOLDER | SFGAO_FILESYSANCESTOR | SFGAO_FILESYSTEM;
          else
            found = SFGAO_FILESYSTEM | SFGAO_STREAM;
        }
        result &= found;
      }
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    *attributes = count ? (result & asked & ~SFGAO_VALIDATE) : 0;
    return S_OK;
  }

  // Shell links and other item objects do not exist here.
  HRESULT GetUIObjectOf(HWND, UINT, LPCITEMIDLIST*, const GUID&, UINT*, void** out) override {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }

  HRESULT GetDisplayNameOf(LPCITEMIDLIST item, SHGDNF flags, STRRET* name) override {
    try {
      std::vector<Item> list;
      if (!ReadItems(item, list)) return E_INVALIDARG;
      Place place = place_;
      HRESULT hr = S_OK;
      for (size_t i = 0; i + 1 < list.size(); ++i)
        if (!Descend(place, list[i], hr)) return hr;
      const bool parsing = flags & SHGDN_FORPARSING;
      const bool in_folder = flags & SHGDN_INFOLDER;
      // A null or empty list asks for the name of this folder itself.
      if (list.empty()) {
        // The folder itself.
        if (place.kind == FolderKind::kDesktop) return ReturnName(parsing ? u"::{Desktop}" : u"Desktop", name);
        if (place.kind == FolderKind::kComputer) return ReturnName(parsing ? kComputerName : u"Computer", name);
        return ReturnName(WindowsPathOf(place.linux_path), name);
      }
      const Item& last = list.back();
      if (last.kind == kComputerItem) return ReturnName(parsing ? kComputerName : u"Computer", name);
      if (last.kind == kDriveItem) return ReturnName(parsing ? u"C:\\" : u"C:", name);
      // The bare name serves display names and names relative to the folder. The full Windows path
      // is built when parsing is asked without SHGDN_INFOLDER.
      if (!parsing || in_folder) return ReturnName(last.name, name);
      if (place.kind != FolderKind::kFileSystem) return E_INVALIDARG;
      std::string utf8;
      if (!platform::Utf16ToUtf8(utf8, last.name.data(), last.name.size())) return E_INVALIDARG;
      return ReturnName(WindowsPathOf(Child(place.linux_path, utf8)), name);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  // Serves two columns for files and folders: the raw find data as a byte array, and the size. The
  // computer and drive items have no such data and give E_FAIL.
  HRESULT GetDetailsEx(LPCITEMIDLIST item, const SHCOLUMNID* column, VARIANT* value) override {
    if (!column || !value) return E_POINTER;
    // Emptied before anything can fail, so the caller may clear the value after an error as well.
    VariantInit(value);
    try {
      std::vector<Item> list;
      if (!ReadItems(item, list) || list.empty()) return E_INVALIDARG;
      Place place = place_;
      HRESULT hr = S_OK;
      for (size_t i = 0; i + 1 < list.size(); ++i)
        if (!Descend(place, list[i], hr)) return hr;
      const Item& last = list.back();
      if (place.kind != FolderKind::kFileSystem || (last.kind != kFolderItem && last.kind != kFileItem)) return E_FAIL;
      std::string utf8;
      if (!platform::Utf16ToUtf8(utf8, last.name.data(), last.name.size())) return E_INVALIDARG;
      const std::u16string path = WindowsPathOf(Child(place.linux_path, utf8));
      WIN32_FIND_DATAW data;
      HANDLE find = ::FindFirstFileW(path.c_str(), &data);
      if (find == INVALID_HANDLE_VALUE) return FromWin32(::GetLastError());
      ::FindClose(find);
      if (IsEqualGUID(column->fmtid, FMTID_FindData) && column->pid == 0) {
        // Header and data share one block, with pvData pointing just past the header, so the
        // single free in VariantClear releases both.
        auto* array = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY) + sizeof data));
        if (!array) return E_OUTOFMEMORY;
        array->cDims = 1;
        array->cbElements = 1;
        array->pvData = array + 1;
        array->rgsabound[0].cElements = sizeof data;
        std::memcpy(array->pvData, &data, sizeof data);
        value->vt = VT_ARRAY | VT_UI1;
        value->parray = array;
        return S_OK;
      }
      if (IsEqualGUID(column->fmtid, FMTID_Storage) && column->pid == 12) {
        value->vt = VT_UI8;
        // Joins the two 32-bit halves. A high part of 1 and a low part of 5 give 4294967301. The
        // cast comes before the shift because shifting a 32-bit value by 32 is undefined.
        value->ullVal = static_cast<ULONGLONG>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
        return S_OK;
      }
      return E_FAIL;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

 private:
  static bool WideName(const char* name, std::u16string& wide) {
    return platform::Utf8ToUtf16(wide, name, SIZE_MAX);
  }

  // A display name to a list relative to this folder.
  HRESULT Parse(const std::u16string& text, std::vector<BYTE>& bytes) {
    // Three forms are understood: the computer's "::" name on the desktop, a relative name in a
    // file-system folder, and an absolute path on the desktop or the computer. The bytes may be
    // partly filled on failure; ParseDisplayName then drops them.
    Place place = place_;
    std::u16string rest = text;
    if (place.kind == FolderKind::kDesktop && rest.size() >= 2 && rest[0] == u':' && rest[1] == u':') {
      if (!EqualNoCase(rest, kComputerName)) return FromWin32(ERROR_FILE_NOT_FOUND);
      AppendItem(bytes, kComputerItem, u"");
      return S_OK;
    }
    std::string linux_path;
    if (place.kind == FolderKind::kFileSystem) {
      // Inside a file-system folder a rooted or drive-qualified name would leave the folder, so it
      // is refused.
      if (rest.empty() || rest[0] == u'\\' || rest[0] == u'/' || (rest.size() >= 2 && rest[1] == u':'))
        return E_INVALIDARG;
      std::u16string full = WindowsPathOf(place.linux_path);
      // A drive root such as "C:\" already ends in a backslash.
      if (full.back() != u'\\') full.push_back(u'\\');
      full += rest;
      if (DWORD error = platform::WindowsPathToLinux(full.c_str(), linux_path)) return FromWin32(error);
    } else {
      if (DWORD error = platform::WindowsPathToLinux(rest.c_str(), linux_path)) return FromWin32(error);
      // Absolute names only: a path relative to the process means nothing here.
      if (!(rest.size() >= 2 && rest[1] == u':') && !(rest.size() >= 4 && rest[2] == u'?')) return E_INVALIDARG;
      // The list must be relative to this folder: from the desktop it begins with the computer and
      // the drive, from the computer with the drive alone.
      if (place.kind == FolderKind::kDesktop) AppendItem(bytes, kComputerItem, u"");
      AppendItem(bytes, kDriveItem, u"C:");
      place.linux_path = "/";
    }
    // Each name below the starting folder must exist.
    std::string walked = place.kind == FolderKind::kFileSystem ? place.linux_path : "/";
    // Empty at the root, so the leading slash stays in the tail as it does for deeper folders. In
    // /home/u, the path /home/u/docs/a.txt leaves "/docs/a.txt", which becomes a folder item and a
    // file item.
    std::string skip = walked == "/" ? "" : walked;
    if (linux_path.compare(0, skip.size(), skip) != 0) return E_INVALIDARG;
    std::string tail = linux_path.substr(skip.size());
    size_t at = 0;
    while (at < tail.size()) {
      while (at < tail.size() && tail[at] == '/') ++at;
      if (at >= tail.size()) break;
      const size_t end = tail.find('/', at);
      const std::string name = tail.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? tail.size() : end;
      // Items name real children. A dot name would let a list climb out of its folder or describe
      // one place in several ways.
      if (name == "." || name == "..") return E_INVALIDARG;
      walked = Child(walked, name);
      struct stat st {};
      if (::stat(walked.c_str(), &st) != 0)
        return FromWin32(errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : platform::WinErrorFromErrno(errno));
      std::u16string wide;
      if (!platform::Utf8ToUtf16(wide, name.data(), name.size())) return E_INVALIDARG;
      // The kind is taken from the disk, not from the text. A file in the middle of a path is
      // caught on the next round, where stat fails with ENOTDIR.
      AppendItem(bytes, S_ISDIR(st.st_mode) ? kFolderItem : kFileItem, wide);
      // The same limit as in ReadItems, so a list made here does not exceed what the other methods
      // accept.
      if (bytes.size() > kMaxListBytes) return FromWin32(ERROR_FILENAME_EXCED_RANGE);
    }
    return S_OK;
  }

  Place place_;
  std::vector<BYTE> list_;  // the folder's absolute list, without the terminator
  std::atomic<ULONG> refs_{1};
};

// The mutex guards root, which SetSpecialFolderRoot may change while SHGetFolderPathW reads it. An
// empty root means paths are used as they are.
struct SpecialFolders {
  std::mutex mutex;
  std::string root;
};

// PFT_SPECIAL_FOLDER_ROOT lets tests that run a program as a child process
// keep its special folders (and so its log files) under a temporary root.
SpecialFolders& TheSpecialFolders() {
  // Set up once, on first use, so later changes to the environment variable have no effect. The
  // object is never deleted and stays usable during exit.
  static SpecialFolders* folders = [] {
    auto* made = new SpecialFolders;
    const char* root = std::getenv("PFT_SPECIAL_FOLDER_ROOT");
    if (root && root[0] == '/') {
      made->root = root;
      while (made->root.size() > 1 && made->root.back() == '/') made->root.pop_back();
    }
    return made;
  }();
  return *folders;
}

// Tries HOME, then the password entry of the effective user, then "/". Values that are not
// absolute are passed over, so the result always starts with a slash, as the callers need for
// joining it to a root.
std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  if (const struct passwd* pw = ::getpwuid(::geteuid())) {
    if (pw->pw_dir && pw->pw_dir[0] == '/') return pw->pw_dir;
  }
  return "/";
}

// A relative value is ignored like an unset one. With HOME=/home/u and no XDG_CONFIG_HOME,
// ".config" gives /home/u/.config.
std::string XdgFolder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value && value[0] == '/') return value;
  return Child(HomeFolder(), fallback);
}

// Makes every missing folder of an absolute path.
int MakeFolders(const std::string& path) {
  // Creates one level at a time, since mkdir makes no parents: /a/b/c takes calls for /a, /a/b and
  // /a/b/c. The search starts at 1 to pass the leading slash. Returns 0 or an errno value.
  std::string walked;
  size_t at = 1;
  while (at <= path.size()) {
    const size_t end = path.find('/', at);
    walked = path.substr(0, end == std::string::npos ? path.size() : end);
    // EEXIST is no error: the level was there before or another process has just made it.
    if (!walked.empty() && ::mkdir(walked.c_str(), platform::DefaultCreationMode(true)) != 0 && errno != EEXIST)
      return errno;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  struct stat st {};
  // EEXIST is also reported for a plain file, so the end result is checked to be a directory.
  if (::stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

// ---------------------------------------------------------------------------
// Not replaceable

UINT ILGetSize(LPCITEMIDLIST list) {
  // The size includes the terminator: 0 for null, 2 for an empty list, 3 + 7 + 2 = 12 for the
  // computer and C:. There is no upper bound here, so the list must be properly terminated.
  if (!list) return 0;
  const auto* p = reinterpret_cast<const BYTE*>(list);
  size_t size = 0;
  for (;;) {
    USHORT cb;
    std::memcpy(&cb, p + size, 2);
    if (cb == 0) return static_cast<UINT>(size + 2);
    size += cb;
  }
}

// Compares raw bytes, so names differing in case are different. Two null lists are equal, but a
// null list and an empty one are not, their sizes being 0 and 2.
BOOL ILIsEqual(LPCITEMIDLIST a, LPCITEMIDLIST b) {
  const UINT x = ILGetSize(a);
  return x == ILGetSize(b) && (x == 0 || std::memcmp(a, b, x) == 0);
}

BOOL IsEqualGUID(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

void VariantInit(VARIANT* value) {
  if (value) std::memset(value, 0, sizeof *value);
}

// Frees what a string or array value owns and leaves the value empty, so clearing twice does no
// harm. Arrays must be a single malloc-family block, as GetDetailsEx makes them.
HRESULT VariantClear(VARIANT* value) {
  if (!value) return E_INVALIDARG;
  if (value->vt == VT_BSTR)
    SysFreeString(value->bstrVal);
  else if (value->vt & VT_ARRAY)
    std::free(value->parray);
  VariantInit(value);
  return S_OK;
}

HRESULT VariantChangeType(VARIANT* out, const VARIANT* in, USHORT, VARTYPE type) {
  if (!out || !in) return E_INVALIDARG;
  if (type == VT_BSTR && in->vt == VT_UI8) {
    // The largest 64-bit number has 20 digits, so 24 characters leave room for the terminator.
    char text[24];
    const int n = std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(in->ullVal));
    std::u16string wide(text, text + n);
    BSTR copy = SysAllocStringLen(wide.c_str(), static_cast<UINT>(wide.size()));
    if (!copy) return E_OUTOFMEMORY;
    // The string was allocated first, so a failure leaves out untouched. When converting in place
    // the old value is a plain integer and owns nothing to free.
    if (out != in) VariantClear(out);
    out->vt = VT_BSTR;
    out->bstrVal = copy;
    return S_OK;
  }
  if (type == in->vt) {
    if (out == in) return S_OK;
    // A plain copy is right for an integer. Copying a string or array this way would leave two
    // values owning one block, so those end in a type mismatch.
    if (type == VT_UI8) {
      VariantClear(out);
      *out = *in;
      return S_OK;
    }
  }
  return DISP_E_TYPEMISMATCH;
}

// The block holds a four-byte length in bytes, the text and a terminator, and the returned pointer
// is to the text. "abc" takes 4 + 8 = 12 bytes with a stored length of 6. With a null text the
// characters are left unset for the caller to fill.
BSTR SysAllocStringLen(const char16_t* text, UINT length) {
  auto* block = static_cast<BYTE*>(std::malloc(4 + (length + 1) * sizeof(char16_t)));
  if (!block) return nullptr;
  const uint32_t bytes = length * sizeof(char16_t);
  std::memcpy(block, &bytes, 4);
  auto* out = reinterpret_cast<char16_t*>(block + 4);
  if (text) std::memcpy(out, text, bytes);
  out[length] = 0;
  return out;
}

void SysFreeString(BSTR text) {
  // The allocation starts four bytes before the text, at the length prefix.
  if (text) std::free(reinterpret_cast<BYTE*>(text) - 4);
}

// Read from the prefix and not by searching for a terminator, so embedded zero characters count.
UINT SysStringLen(BSTR text) {
  if (!text) return 0;
  uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<BYTE*>(text) - 4, 4);
  return bytes / sizeof(char16_t);
}

// At least one byte is requested, because malloc(0) may return null and callers take null as out
// of memory.
void* CoTaskMemAlloc(SIZE_T bytes) { return std::malloc(bytes ? bytes : 1); }

void CoTaskMemFree(void* memory) { std::free(memory); }

namespace platform {

// Trailing slashes go because the paths put after the root begin with one: "/tmp/x/" and
// "/var/lib" give /tmp/x/var/lib. An empty string turns the prefix off.
void SetSpecialFolderRoot(const std::string& root) {
  SpecialFolders& folders = TheSpecialFolders();
  std::lock_guard lock(folders.mutex);
  folders.root = root;
  while (folders.root.size() > 1 && folders.root.back() == '/') folders.root.pop_back();
}

namespace shell_impl {

HRESULT CoInitializeEx(void*, DWORD) { return S_OK; }

void CoUninitialize() {}

// No classes are registered here, so each request fails the same way, with the out pointer
// cleared.
HRESULT CoCreateInstance(const GUID&, IUnknown*, DWORD, const GUID&, void** out) {
  if (out) *out = nullptr;
  return REGDB_E_CLASSNOTREG;
}

HRESULT SHGetMalloc(IMalloc** allocator) {
  if (!allocator) return E_INVALIDARG;
  *allocator = &TheAllocator();
  return S_OK;
}

HRESULT SHGetDesktopFolder(IShellFolder** folder) {
  if (!folder) return E_INVALIDARG;
  *folder = new (std::nothrow) Folder(Place{}, {});
  return *folder ? S_OK : E_OUTOFMEMORY;
}

// The buffer must hold MAX_PATH characters, as no length is passed. It is set to an empty string
// before any work, so it is terminated on the later failures too.
BOOL SHGetPathFromIDListW(LPCITEMIDLIST list, LPWSTR path) {
  if (!list || !path) return FALSE;
  path[0] = 0;
  try {
    std::vector<Item> items;
    if (!ReadItems(list, items)) return FALSE;
    Place place;
    HRESULT hr = S_OK;
    for (const Item& item : items) {
      // A file may appear only as the last item and below the drive; anywhere else Descend refuses
      // it.
      if (item.kind == kFileItem && &item == &items.back() && place.kind == FolderKind::kFileSystem) {
        std::string name;
        if (!platform::Utf16ToUtf8(name, item.name.data(), item.name.size())) return FALSE;
        place.linux_path = Child(place.linux_path, name);
        break;
      }
      if (!Descend(place, item, hr)) return FALSE;
    }
    // The desktop and the computer have no path of their own.
    if (place.kind != FolderKind::kFileSystem) return FALSE;
    const std::u16string text = WindowsPathOf(place.linux_path);
    // The terminator needs a place too, so a text of exactly MAX_PATH characters is already too
    // long.
    if (text.empty() || text.size() >= MAX_PATH) return FALSE;
    std::memcpy(path, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    return TRUE;
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
}

HRESULT SHGetFolderPathW(HWND, int folder, HANDLE, DWORD, LPWSTR path) {
  if (!path) return E_INVALIDARG;
  path[0] = 0;
  try {
    std::string linux_path;
    // The low byte picks the folder; flags such as CSIDL_FLAG_CREATE lie above it.
    switch (folder & 0xFF) {
      case CSIDL_COMMON_APPDATA:
        linux_path = "/var/lib";
        break;
      case CSIDL_APPDATA:
        linux_path = XdgFolder("XDG_CONFIG_HOME", ".config");
        break;
      case CSIDL_LOCAL_APPDATA:
        linux_path = XdgFolder("XDG_DATA_HOME", ".local/share");
        break;
      case CSIDL_DESKTOPDIRECTORY:
        linux_path = Child(HomeFolder(), "Desktop");
        break;
      default:
        return E_INVALIDARG;
    }
    {
      SpecialFolders& folders = TheSpecialFolders();
      std::lock_guard lock(folders.mutex);
      // The root goes in front of whichever path was chosen, including one taken from an XDG
      // variable.
      if (!folders.root.empty()) linux_path = folders.root + linux_path;
    }
    // With the create flag missing levels are made; without it the folder must already exist.
    if (folder & CSIDL_FLAG_CREATE) {
      if (int err = MakeFolders(linux_path)) return FromWin32(WinErrorFromErrno(err));
    } else {
      struct stat st {};
      if (::stat(linux_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return FromWin32(ERROR_PATH_NOT_FOUND);
    }
    const std::u16string text = WindowsPathOf(linux_path);
    if (text.empty() || text.size() >= MAX_PATH) return FromWin32(ERROR_FILENAME_EXCED_RANGE);
    std::memcpy(path, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// Change notifications are not delivered. Zero means that nothing was registered, and so
// deregistering has nothing to undo and answers FALSE.
ULONG SHChangeNotifyRegister(HWND, int, long, UINT, int, const void*) { return 0; }

BOOL SHChangeNotifyDeregister(ULONG) { return FALSE; }

}  // namespace shell_impl
}  // namespace platform
