// Shell folders over the shell namespace of the platform layer.
#include "core/file/shell/win32_shell.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "core/file/windows/file_errors.h"
#include "core/file/windows/file_time.h"
#include "core/file/windows/the_identifier.h"
#include "core/file/windows/win32_dir.h"
#include "core/file/windows/windows_dir.h"
#include "core/file/windows/windows_path.h"
#include "platform/win/errors.h"

namespace {

// These four names are "::" followed by a braced 36-character identifier, 40 characters in all.
// GetType relies on that length before it compares them.
constexpr char16_t kComputer[] = u"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}";
constexpr char16_t kNetwork[] = u"::{F02C1A0D-BE21-4350-88B0-7367FC96EF3C}";
constexpr char16_t kNetworkOld[] = u"::{208D2C60-3AEA-1069-A2D7-08002B30309D}";
constexpr char16_t kDocuments[] = u"::{450D8FBA-AD25-11D0-98A8-0800361B1103}";
constexpr SFGAOF kItemAttributes = 0x78090000;
// kItemAttributes plus the bit 0x01000000. It is asked for only after the iterator's constructor
// has ruled out the drive types that must be left alone.
constexpr SFGAOF kValidatedAttributes = 0x79090000;
constexpr SHCONTF kEnumFlags = SHCONTF_FOLDERS | SHCONTF_NONFOLDERS | SHCONTF_INCLUDEHIDDEN;

// A failed shell call: a Windows result may replace code and text; the
// result is the reason.
Common::Error ShellError(Common::ErrorLocation location, int32_t code, HRESULT result) {
  const char16_t* text = file_error::Text(code);
  // Only results of the form 0x8007xxxx carry a Windows error number. 0x80070005 passes the mask
  // and is mapped; E_FAIL, 0x80004005, leaves 0x80000000 and keeps the caller's code and text.
  if ((static_cast<uint32_t>(result) & 0xFFFF0000u) == 0x80070000u) MapWin32FileError(result, code, text);
  Common::Error error = Common::MakeErrorW(location, code, text);
  error.AddHResult(result);
  return error;
}

// The process-wide shell state, made on first use.
struct ShellState {
  IMalloc* allocator = nullptr;
  IShellFolder* desktop = nullptr;
};

// Both pointers are borrowed from the process-wide state. A caller that keeps the desktop folder
// must take its own reference, as BindToParent and win32_shell_dir do.
const ShellState& Shell() {
  static ShellState state;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (!state.desktop) {
    // Threads never impersonate here, so there is no token to lay aside; a
    // shell that cannot be had now is asked again next time.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IMalloc* allocator = nullptr;
    IShellFolder* desktop = nullptr;
    // The state is filled only when both calls succeed, so a failed attempt leaves desktop null
    // and the next call starts over.
    if (SUCCEEDED(SHGetMalloc(&allocator)) && SUCCEEDED(SHGetDesktopFolder(&desktop)) && desktop) {
      state.allocator = allocator;
      state.desktop = desktop;
    }
  }
  return state;
}

// For memory that came from the shell allocator only. Null is accepted, which lets SetItem and the
// destructor call this without an item.
void FreeList(void* list) {
  if (list && Shell().allocator) Shell().allocator->Free(list);
}

std::vector<uint8_t> CopyList(LPCITEMIDLIST list) {
  const UINT size = ILGetSize(list);
  // ILGetSize counts the two-byte terminator, so the shortest real list has size 2. A null list
  // has size 0 and becomes an empty list here, so the result always ends in a terminator.
  if (size < 2) return {0, 0};
  const auto* p = reinterpret_cast<const uint8_t*>(list);
  return std::vector<uint8_t>(p, p + size);
}

// The shell allocator's copy of a list.
LPITEMIDLIST CloneList(LPCITEMIDLIST list) {
  // Going through CopyList means a null list is cloned as an empty one; null comes back only when
  // there is no allocator or no memory.
  const std::vector<uint8_t> bytes = CopyList(list);
  if (!Shell().allocator) return nullptr;
  void* out = Shell().allocator->Alloc(bytes.size());
  if (out) std::memcpy(out, bytes.data(), bytes.size());
  return static_cast<LPITEMIDLIST>(out);
}

// Offset of the last item of a list (the size of the bytes before it), and
// whether there is one.
bool LastItem(const std::vector<uint8_t>& list, size_t& offset) {
  size_t at = 0;
  bool found = false;
  // Each item starts with its own size in two bytes, and a size of 0 ends the list. For items of
  // 20 and 30 bytes, 52 bytes with the terminator, at runs 0, 20, 50 and offset ends as 20. An
  // empty list leaves offset untouched and returns false.
  while (at + 2 <= list.size()) {
    uint16_t cb;
    std::memcpy(&cb, list.data() + at, 2);
    if (cb == 0) break;
    offset = at;
    found = true;
    at += cb;
  }
  return found;
}

// The base loses its terminator and the relative list brings its own, so the result has exactly
// one. A base of 20 + 2 bytes and a relative list of 30 + 2 give 20 + 32 = 52 bytes.
std::vector<uint8_t> Join(const std::vector<uint8_t>& base, LPCITEMIDLIST relative) {
  std::vector<uint8_t> out(base.begin(), base.end() - (base.size() >= 2 ? 2 : 0));
  const std::vector<uint8_t> tail = CopyList(relative);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

LPCITEMIDLIST AsList(const std::vector<uint8_t>& bytes) { return reinterpret_cast<LPCITEMIDLIST>(bytes.data()); }

// item must be the list that was passed to GetDisplayNameOf, because the STRRET_OFFSET form points
// into it. A wide string belongs to the caller of that method, so it is freed here and its pointer
// cleared.
std::u16string TextOf(STRRET& value, LPCITEMIDLIST item) {
  std::u16string text;
  if (value.uType == STRRET_WSTR) {
    if (value.pOleStr) text = value.pOleStr;
    FreeList(value.pOleStr);
    value.pOleStr = nullptr;
    return text;
  }
  const char* narrow = value.uType == STRRET_OFFSET
                           ? reinterpret_cast<const char*>(item) + value.uOffset
                           : value.cStr;
  // Each byte becomes one character without any code page conversion, and reading stops at a NUL
  // or after 260 characters.
  for (size_t i = 0; i < 260 && narrow[i]; ++i) text.push_back(static_cast<unsigned char>(narrow[i]));
  return text;
}

// The parent folder of an absolute list and the offset of its last item.
HRESULT BindToParent(const std::vector<uint8_t>& list, IShellFolder*& parent, size_t& last) {
  parent = nullptr;
  if (!LastItem(list, last)) return E_INVALIDARG;
  IShellFolder* desktop = Shell().desktop;
  // A single item lies directly on the desktop, so the desktop is its parent. The extra reference
  // makes both ways out alike: on success the caller owns one reference to parent.
  if (last == 0) {
    desktop->AddRef();
    parent = desktop;
    return S_OK;
  }
  // The parent's list is everything before the last item, closed with a new terminator. With items
  // of 20 and 30 bytes that is 20 + 2 bytes.
  std::vector<uint8_t> head(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(last));
  head.push_back(0);
  head.push_back(0);
  void* out = nullptr;
  HRESULT result = desktop->BindToObject(AsList(head), nullptr, IID_IShellFolder, &out);
  // A thread that has not initialised COM gets it for just this one repeat. CoUninitialize follows
  // only a successful CoInitializeEx, so the thread's count stays balanced.
  if (FAILED(result) && result == CO_E_NOTINITIALIZED && SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    result = desktop->BindToObject(AsList(head), nullptr, IID_IShellFolder, &out);
    CoUninitialize();
  }
  if (FAILED(result)) return result;
  parent = static_cast<IShellFolder*>(out);
  return S_OK;
}

bool StartsWithBackslashes(const std::u16string& text) {
  return text.size() >= 2 && text[0] == u'\\' && text[1] == u'\\';
}

// Folds only the ASCII letters, which is enough for the braced names above. Both texts must end
// together, so a mere prefix does not match.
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

}  // namespace

// ---------------------------------------------------------------------------
// Iterators

win32_shell_dir::iterator::iterator(IShellFolder* parent) : parent_(parent) {
  if (parent_) parent_->AddRef();
}

// The delegated constructor takes the parent reference first, since SetItem already calls the
// parent. The item is copied, so the caller keeps its own list. Failures are stored as the
// iterator's error, which the caller must check.
win32_shell_dir::iterator::iterator(IShellFolder* parent, LPCITEMIDLIST item, bool validate) : iterator(parent) {
  LPITEMIDLIST copy = CloneList(item);
  if (!copy) {
    StoreError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
    return;
  }
  SetItem(copy);
  if (!validate) return;
  SFGAOF attributes = kItemAttributes;
  LPCITEMIDLIST one = item_;
  // SetItem has asked this already but only turns a failure into empty attributes; asking again
  // lets the failure be reported.
  HRESULT result = parent_->GetAttributesOf(1, &one, &attributes);
  if (FAILED(result)) {
    StoreError(ShellError(LOCATION_HERE, file_error::kOpen, result));
    return;
  }
  // Drives whose media must not be touched are not validated.
  const uint32_t type = GetType();
  if (type == entry_type::kRemovableDrive || type == entry_type::kRemoteDrive || type == entry_type::kCdRomDrive ||
      type == entry_type::kOther)
    return;
  // The call overwrites its argument with the answer, so the request must be set again before the
  // second query.
  attributes = kValidatedAttributes;
  result = parent_->GetAttributesOf(1, &one, &attributes);
  if (FAILED(result)) {
    attributes_ = 0;
    StoreError(ShellError(LOCATION_HERE, file_error::kOpen, result));
  }
}

win32_shell_dir::iterator::~iterator() {
  FreeList(item_);
  if (folder2_) folder2_->Release();
  if (parent_) parent_->Release();
}

// Takes ownership of item, which must come from the shell allocator, and frees the previous one.
// Everything cached about the old item is dropped, so pointers from GetName and GetDisplayName end
// here. folder2_ stays, because it belongs to the parent and not to the item.
void win32_shell_dir::iterator::SetItem(LPITEMIDLIST item) {
  FreeList(item_);
  item_ = item;
  type_ = 0;
  name_.clear();
  display_.clear();
  name_known_ = display_known_ = false;
  find_read_ = find_valid_ = false;
  attributes_ = kItemAttributes;
  asked_ = kItemAttributes;
  LPCITEMIDLIST one = item_;
  // attributes_ goes in as the bits wanted and comes out as the bits the item has. A failure
  // counts as having none, which makes normal_iterator skip the item.
  if (!item_ || FAILED(parent_->GetAttributesOf(1, &one, &attributes_))) attributes_ = 0;
}

// This iterator stands on one given item, so there is nothing to advance to; normal_iterator
// replaces this with real enumeration.
void win32_shell_dir::iterator::Next() { StoreError(file_error::Make(LOCATION_HERE, file_error::kNotSupported)); }

file_identifier* win32_shell_dir::iterator::GetIdentifier() {
  if (!OnItem()) return nullptr;
  const std::vector<uint8_t> bytes = CopyList(item_);
  return new (std::nothrow) the_identifier(nullptr, bytes.data(), bytes.size());
}

// A failed call gives an empty text, which the callers cache like any other answer.
std::u16string win32_shell_dir::iterator::Name(SHGDNF flags) {
  STRRET value{};
  if (FAILED(parent_->GetDisplayNameOf(item_, flags, &value))) return {};
  return TextOf(value, item_);
}

const char16_t* win32_shell_dir::iterator::GetName() {
  if (!OnItem()) return nullptr;
  // The flag is kept apart from the text so that an empty name is not asked for again. The
  // returned pointer lasts until the iterator moves on.
  if (!name_known_) {
    // This form can be parsed again within the folder, unlike the one in GetDisplayName, which is
    // meant for showing.
    name_ = Name(SHGDN_FORPARSING | SHGDN_INFOLDER);
    name_known_ = true;
  }
  return name_.c_str();
}

const char16_t* win32_shell_dir::iterator::GetDisplayName() {
  if (!OnItem()) return nullptr;
  if (!display_known_) {
    display_ = Name(SHGDN_INFOLDER);
    display_known_ = true;
  }
  return display_.c_str();
}

bool win32_shell_dir::iterator::LoadFindData() {
  if (!OnItem()) return false;
  if (find_read_) return find_valid_;
  // Marked before the work, so a failure is remembered too and the shell is asked once per item.
  // The time, size and attribute getters then all answer 0.
  find_read_ = true;
  // The interface belongs to the parent folder, so it is asked for once per iterator, even when
  // the answer is no.
  if (!folder2_asked_) {
    folder2_asked_ = true;
    void* out = nullptr;
    if (SUCCEEDED(parent_->QueryInterface(IID_IShellFolder2, &out))) folder2_ = static_cast<IShellFolder2*>(out);
  }
  if (!folder2_) return false;
  VARIANT value;
  VariantInit(&value);
  const SHCOLUMNID find_column{FMTID_FindData, 0};
  // The answer must be a byte array at least as large as find_ before it is copied over it.
  if (SUCCEEDED(folder2_->GetDetailsEx(item_, &find_column, &value)) && value.vt == (VT_ARRAY | VT_UI1) &&
      value.parray && value.parray->rgsabound[0].cElements >= sizeof find_) {
    std::memcpy(&find_, value.parray->pvData, sizeof find_);
    find_valid_ = true;
  }
  // Clearing frees the array and leaves the variant empty, ready for the second query.
  VariantClear(&value);
  const SHCOLUMNID size_column{FMTID_Storage, 12};
  if (SUCCEEDED(folder2_->GetDetailsEx(item_, &size_column, &value))) {
    VARIANT text;
    VariantInit(&text);
    // Converting to text lets one digit loop read the size whatever numeric type the folder
    // returned.
    if (SUCCEEDED(VariantChangeType(&text, &value, 0, VT_BSTR))) {
      const UINT length = SysStringLen(text.bstrVal);
      uint64_t size = 0;
      UINT i = 0;
      for (; i < length && text.bstrVal[i] >= u'0' && text.bstrVal[i] <= u'9'; ++i)
        size = size * 10 + (text.bstrVal[i] - u'0');
      // The separate size replaces the one in the find data only when it is not zero and the text
      // is all digits. "5000000000" gives a high part of 1 and a low part of 705032704, which
      // GetSize joins again.
      if (size != 0 && i == length) {
        find_.nFileSizeHigh = static_cast<DWORD>(size >> 32);
        find_.nFileSizeLow = static_cast<DWORD>(size);
      }
    }
    VariantClear(&text);
  }
  VariantClear(&value);
  return find_valid_;
}

// 0 stands both for an empty file and for find data that could not be read.
uint64_t win32_shell_dir::iterator::GetSize() {
  if (!LoadFindData()) return 0;
  return static_cast<uint64_t>(find_.nFileSizeHigh) << 32 | find_.nFileSizeLow;
}

int64_t win32_shell_dir::iterator::GetLastWriteTime() {
  return LoadFindData() ? FileTimeToMilliseconds(find_.ftLastWriteTime) : 0;
}

int64_t win32_shell_dir::iterator::GetCreationTime() {
  return LoadFindData() ? FileTimeToMilliseconds(find_.ftCreationTime) : 0;
}

int64_t win32_shell_dir::iterator::GetLastAccessTime() {
  return LoadFindData() ? FileTimeToMilliseconds(find_.ftLastAccessTime) : 0;
}

uint32_t win32_shell_dir::iterator::GetDOSAttributes() { return LoadFindData() ? find_.dwFileAttributes : 0; }

bool win32_shell_dir::iterator::IsHidden() { return OnItem() && (attributes_ & SFGAO_HIDDEN); }

uint32_t win32_shell_dir::iterator::GetType() {
  if (!OnItem()) return 0;
  // 0 means not worked out yet. Only the folder branch below stores its result, since it needs a
  // parsing name; the file and shortcut answers come straight from the attributes.
  if (type_) return type_;
  const bool folder = attributes_ & SFGAO_FOLDER;
  // A browsable item that is neither a file system ancestor nor a link counts as a file, even when
  // the shell also calls it a folder.
  const bool plain_browsable = (attributes_ & SFGAO_BROWSABLE) && !(attributes_ & SFGAO_FILESYSANCESTOR) &&
                               !(attributes_ & SFGAO_LINK);
  if (!folder || plain_browsable) return (attributes_ & SFGAO_LINK) ? entry_type::kShortcut : entry_type::kFile;
  const std::u16string parse = Name(SHGDN_FORPARSING);
  uint32_t type = entry_type::kDirectory;
  // Exactly three characters, such as "C:\", mean a drive root; a longer path on the same drive
  // stays a directory.
  const bool letter = parse.size() == 3 && ((parse[0] >= u'A' && parse[0] <= u'Z') || (parse[0] >= u'a' && parse[0] <= u'z'));
  if (letter && parse[1] == u':' && parse[2] == u'\\') {
    type = DriveKindOfType(::GetDriveTypeW(parse.c_str()));
  } else if (StartsWithBackslashes(parse)) {
    // The search starts after the two leading backslashes. "\\server" has no further one and is a
    // server, "\\server\share" has one and is a share, and "\\server\share\dir" has another after
    // that and is a directory.
    const size_t server_end = parse.find(u'\\', 2);
    if (server_end == std::u16string::npos) {
      type = entry_type::kNetworkServer;
    } else {
      size_t more = 0;
      for (size_t i = server_end + 1; i < parse.size(); ++i)
        if (parse[i] == u'\\') ++more;
      type = more == 0 ? entry_type::kNetworkShare : entry_type::kDirectory;
    }
  } else if (parse.size() == 40) {
    if (EqualNoCase(parse, kComputer))
      type = entry_type::kComputer;
    else if (EqualNoCase(parse, kNetworkOld) || EqualNoCase(parse, kNetwork))
      type = entry_type::kNetworkNeighbourhood;
    else if (EqualNoCase(parse, kDocuments))
      type = entry_type::kDocuments;
  }
  type_ = type;
  return type_;
}

// 0 for no item or a plain file, 2 when the item reports subfolders, 1 otherwise.
uint32_t win32_shell_dir::iterator::GetLocationKind() {
  if (!OnItem() || GetType() == entry_type::kFile) return 0;
  // Subfolders are not part of the first attribute query and are asked for on demand. asked_ is
  // set even after a failure, so the answer is then 1 and stays so for this item.
  if (!(asked_ & SFGAO_HASSUBFOLDER)) {
    SFGAOF more = SFGAO_HASSUBFOLDER;
    LPCITEMIDLIST one = item_;
    if (SUCCEEDED(parent_->GetAttributesOf(1, &one, &more))) attributes_ |= more & SFGAO_HASSUBFOLDER;
    asked_ |= SFGAO_HASSUBFOLDER;
  }
  return (attributes_ & SFGAO_HASSUBFOLDER) ? 2 : 1;
}

win32_shell_dir::normal_iterator::normal_iterator(IShellFolder* parent) : iterator(parent) {
  HRESULT result = parent_->EnumObjects(nullptr, kEnumFlags, &list_);
  if (result == CO_E_NOTINITIALIZED && SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    result = parent_->EnumObjects(nullptr, kEnumFlags, &list_);
    CoUninitialize();
  }
  // EnumObjects can succeed without giving a list. That counts as a failure too, and E_FAIL stands
  // in so that the error carries a failing result. Clearing list_ keeps the destructor from
  // releasing it.
  if (FAILED(result) || !list_) {
    list_ = nullptr;
    StoreError(ShellError(LOCATION_HERE, file_error::kOpen, FAILED(result) ? result : E_FAIL));
    return;
  }
  // Moves to the first item, so a new iterator either stands on an item or already holds an error,
  // kEndOfFile for a folder with nothing to show.
  Next();
}

win32_shell_dir::normal_iterator::~normal_iterator() {
  if (list_) list_->Release();
}

void win32_shell_dir::normal_iterator::Next() {
  // Errors and the end are final. This also protects list_, which is null only when the
  // constructor stored an error.
  if (HasError()) return;
  for (;;) {
    LPITEMIDLIST item = nullptr;
    ULONG fetched = 0;
    const HRESULT result = list_->Next(1, &item, &fetched);
    if (FAILED(result)) {
      StoreError(ShellError(LOCATION_HERE, file_error::kRead, result));
      return;
    }
    // The end of the list is reported as the error kEndOfFile, so that a caller's loop has a
    // single condition to test; GetIterator tells it apart from real failures by its code.
    if (result == S_FALSE || fetched == 0) {
      FreeList(item);
      Common::Error end = file_error::Make(LOCATION_HERE, file_error::kEndOfFile);
      end.AddHResult(result);
      StoreError(end);
      return;
    }
    // Taking the new item frees the one before, so items skipped by the test below do not pile up.
    SetItem(item);
    // Only items with a place in the file system.
    if (attributes_ & (SFGAO_FILESYSTEM | SFGAO_FILESYSANCESTOR)) return;
  }
}

// ---------------------------------------------------------------------------
// The folder

win32_shell_dir* OpenShellRoot() {
  const ShellState& shell = Shell();
  if (!shell.allocator || !shell.desktop) return nullptr;
  // The list {0, 0} is just a terminator: the desktop is the root from which all absolute lists
  // start.
  return new (std::nothrow) win32_shell_dir(shell.desktop, {0, 0});
}

// list is the folder's absolute item list, counted from the desktop, and must describe the same
// place as folder. The folder takes its own reference and leaves the caller's alone.
win32_shell_dir::win32_shell_dir(IShellFolder* folder, std::vector<uint8_t> list)
    : folder_(folder), list_(std::move(list)) {
  folder_->AddRef();
}

win32_shell_dir::~win32_shell_dir() { folder_->Release(); }

// Files are not opened through the shell: the three OpenI overloads all answer null with
// kNotSupported.
ri_file* win32_shell_dir::OpenI(const file_identifier*, bool) {
  ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
  return nullptr;
}
ri_file* win32_shell_dir::OpenI(i_dir::iterator*, bool) {
  ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
  return nullptr;
}
ri_file* win32_shell_dir::OpenI(const char16_t*, bool) {
  ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
  return nullptr;
}

// Uses up one reference to folder, also when memory runs out. Callers that pass a pointer they
// want to keep, such as folder_, must call AddRef first. Success clears the error of this folder,
// including one left by an earlier attempt.
i_dir* win32_shell_dir::NewFolder(IShellFolder* folder, std::vector<uint8_t> list) {
  auto* dir = new (std::nothrow) win32_shell_dir(folder, std::move(list));
  folder->Release();  // the new folder holds its own reference
  if (!dir) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
    return nullptr;
  }
  ClearError();
  return dir;
}

i_dir* win32_shell_dir::OpenDir(const file_identifier* id) {
  const auto* identifier = dynamic_cast<const the_identifier*>(id);
  if (!identifier || !identifier->GetBytes() || identifier->GetByteCount() < 2) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
    return nullptr;
  }
  std::vector<uint8_t> relative(identifier->GetBytes(), identifier->GetBytes() + identifier->GetByteCount());
  // The list must end within the bytes the identifier holds; one that claims more is refused
  // before it reaches the shell.
  if (ILGetSize(AsList(relative)) > relative.size()) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
    return nullptr;
  }
  // Size 2 is a terminator alone, which names this folder itself.
  if (ILGetSize(AsList(relative)) == 2) {
    folder_->AddRef();
    return NewFolder(folder_, list_);
  }
  void* out = nullptr;
  HRESULT result = folder_->BindToObject(AsList(relative), nullptr, IID_IShellFolder, &out);
  if (result == CO_E_NOTINITIALIZED && SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    result = folder_->BindToObject(AsList(relative), nullptr, IID_IShellFolder, &out);
    CoUninitialize();
  }
  if (FAILED(result)) {
    ReplaceError(ShellError(LOCATION_HERE, file_error::kOpen, result));
    return nullptr;
  }
  // The identifier is relative to this folder, so the new absolute list is this folder's list
  // followed by it.
  return NewFolder(static_cast<IShellFolder*>(out), Join(list_, AsList(relative)));
}

// The item is relative, so the iterator must come from this same folder. The copy is wrapped as an
// identifier to pass through the checks of the overload above.
i_dir* win32_shell_dir::OpenDir(i_dir::iterator* it) {
  auto* item = dynamic_cast<win32_shell_dir::iterator*>(it);
  if (!item || item->HasError() || !item->Item()) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
    return nullptr;
  }
  const std::vector<uint8_t> bytes = CopyList(item->Item());
  the_identifier id(nullptr, bytes.data(), bytes.size());
  return OpenDir(&id);
}

// relative tells what the parsed list starts from. With true, folder is this folder and the list
// is joined to list_; with false, folder must be the desktop, so that the parsed list is already
// absolute.
i_dir* win32_shell_dir::ParseAndBind(IShellFolder* folder, const std::u16string& text, bool relative) {
  // ParseDisplayName wants a writable buffer, hence the copy.
  std::u16string name = text;
  LPITEMIDLIST parsed = nullptr;
  ULONG eaten = 0;
  HRESULT result = folder->ParseDisplayName(nullptr, nullptr, name.data(), &eaten, &parsed, nullptr);
  if (FAILED(result) || !parsed) {
    ReplaceError(ShellError(LOCATION_HERE, file_error::kOpen, FAILED(result) ? result : E_FAIL));
    return nullptr;
  }
  void* out = nullptr;
  result = folder->BindToObject(parsed, nullptr, IID_IShellFolder, &out);
  if (FAILED(result)) {
    FreeList(parsed);
    ReplaceError(ShellError(LOCATION_HERE, file_error::kOpen, result));
    return nullptr;
  }
  std::vector<uint8_t> list = relative ? Join(list_, parsed) : CopyList(parsed);
  FreeList(parsed);
  return NewFolder(static_cast<IShellFolder*>(out), std::move(list));
}

i_dir* win32_shell_dir::OpenDir(const char16_t* name) {
  const std::u16string text = name ? name : u"";
  // Two bytes are the terminator alone, so this is the desktop, where ".." stays in place.
  const bool at_desktop = list_.size() <= 2;
  if (text.empty() || text == u"." || (text == u".." && at_desktop)) {
    folder_->AddRef();
    return NewFolder(folder_, list_);
  }
  // The parent comes from cutting the last item off the list, so this works for folders without a
  // file system path too.
  if (text == u"..") {
    IShellFolder* parent = nullptr;
    size_t last = 0;
    const HRESULT result = BindToParent(list_, parent, last);
    if (FAILED(result)) {
      ReplaceError(ShellError(LOCATION_HERE, file_error::kOpen, result));
      return nullptr;
    }
    std::vector<uint8_t> head(list_.begin(), list_.begin() + static_cast<std::ptrdiff_t>(last));
    head.push_back(0);
    head.push_back(0);
    return NewFolder(parent, std::move(head));
  }
  const char16_t* own = GetPath();
  // With a file system path, the name is first resolved by the file system folder at that path,
  // and the resulting full path is then turned back into a shell list.
  if (own && *own) {
    std::unique_ptr<i_dir> self(OpenSelf());
    if (!self) return nullptr;
    std::unique_ptr<i_dir> target(self->OpenDir(text.c_str()));
    if (!target) {
      // The failure happened in the temporary folder, so its error is moved here before that
      // folder goes.
      ReplaceError(self->TakeError());
      return nullptr;
    }
    const std::u16string base = self->GetPath() ? self->GetPath() : u"";
    const std::u16string full = target->GetPath() ? target->GetPath() : u"";
    // A target below this folder is parsed relative to it, which keeps this folder's own list as
    // the beginning of the new one. With base "C:\Data\" and full "C:\Data\Sub\", substr(8) leaves
    // "Sub\". Other targets are parsed from the desktop.
    if (self->CompareDir(target.get()) == 1) return ParseAndBind(folder_, full.substr(base.size()), true);
    return ParseAndBind(Shell().desktop, full, false);
  }
  return ParseAndBind(Shell().desktop, text, false);
}

i_dir* win32_shell_dir::OpenDirOfFile(const char16_t*& path) {
  if (!path) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
    return nullptr;
  }
  return OpenFolderPart(path, [this](const char16_t* folder) { return OpenDir(folder); });
}

// Opens the same place as a file system folder, which answers what the shell interface does not,
// such as the type and the drive size. Virtual folders have no path and give null with kOpen. The
// caller owns the result.
i_dir* win32_shell_dir::OpenSelf() {
  const char16_t* path = GetPath();
  if (!path || !*path) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
    return nullptr;
  }
  std::unique_ptr<rio_dir> computer(NewWinntDirEmptyPath());
  i_dir* self = computer->OpenDir(path);
  // Taken over on success as well as on failure, so the error here always reflects this last
  // attempt.
  ReplaceError(computer->TakeError());
  return self;
}

i_dir* win32_shell_dir::OpenSpecialDir(uint32_t number) {
  int csidl = 0;
  switch (number) {
    case entry_type::kComputer:
      return ParseAndBind(Shell().desktop, kComputer, false);
    case entry_type::kNetworkNeighbourhood: {
      // The second name is tried only when the first fails, and its success clears the error the
      // first one left.
      if (i_dir* dir = ParseAndBind(Shell().desktop, kNetwork, false)) return dir;
      return ParseAndBind(Shell().desktop, kNetworkOld, false);
    }
    case entry_type::kDocuments:
      return ParseAndBind(Shell().desktop, kDocuments, false);
    case entry_type::kCommonAppData:
    case entry_type::kCommonAppDataToo:
      csidl = CSIDL_COMMON_APPDATA;
      break;
    case entry_type::kUserAppData:
      csidl = CSIDL_APPDATA;
      break;
    case entry_type::kLocalAppData:
      csidl = CSIDL_LOCAL_APPDATA;
      break;
    case entry_type::kDesktopFolder:
      csidl = CSIDL_DESKTOPDIRECTORY;
      break;
    default:
      ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNotSupported));
      return nullptr;
  }
  char16_t path[MAX_PATH + 1] = {};
  // CSIDL_FLAG_CREATE makes the folder when it does not exist yet, so a first use on a new account
  // can succeed.
  const HRESULT result = SHGetFolderPathW(nullptr, csidl | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path);
  if (FAILED(result)) {
    // The fallback through the user profile needs resources Linux lacks.
    ReplaceError(ShellError(LOCATION_HERE, file_error::kOpen, result));
    return nullptr;
  }
  return OpenDir(path);
}

i_dir::iterator* win32_shell_dir::GetIterator(const file_identifier* id) {
  const auto* identifier = dynamic_cast<const the_identifier*>(id);
  if (!identifier || !identifier->GetBytes() || identifier->GetByteCount() < 2 ||
      ILGetSize(reinterpret_cast<LPCITEMIDLIST>(identifier->GetBytes())) > identifier->GetByteCount()) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
    return nullptr;
  }
  // The item is validated here, so an identifier whose entry has gone gives an error and no
  // iterator.
  auto* it = new (std::nothrow) iterator(folder_, reinterpret_cast<LPCITEMIDLIST>(identifier->GetBytes()), true);
  if (!it) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
    return nullptr;
  }
  if (it->HasError()) {
    // The error lives in the iterator, so it has to be moved out before the iterator is deleted.
    ReplaceError(it->TakeError());
    delete it;
    return nullptr;
  }
  ClearError();
  return it;
}

// The name is parsed relative to this folder, and the list then goes through the identifier
// overload, which validates the item.
i_dir::iterator* win32_shell_dir::GetIterator(const char16_t* name) {
  std::u16string text = name ? name : u"";
  LPITEMIDLIST parsed = nullptr;
  ULONG eaten = 0;
  const HRESULT result = folder_->ParseDisplayName(nullptr, nullptr, text.data(), &eaten, &parsed, nullptr);
  if (FAILED(result) || !parsed) {
    ReplaceError(ShellError(LOCATION_HERE, file_error::kOpen, FAILED(result) ? result : E_FAIL));
    return nullptr;
  }
  const std::vector<uint8_t> bytes = CopyList(parsed);
  FreeList(parsed);
  the_identifier id(nullptr, bytes.data(), bytes.size());
  return GetIterator(&id);
}

i_dir::iterator* win32_shell_dir::GetIterator() {
  auto* it = new (std::nothrow) normal_iterator(folder_);
  if (!it) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
    return nullptr;
  }
  // An empty folder is accepted: its end stays on the iterator.
  if (it->HasError() && it->PeekError().Code() != file_error::kEndOfFile) {
    ReplaceError(it->TakeError());
    delete it;
    return nullptr;
  }
  ClearError();
  return it;
}

i_dir::iterator* win32_shell_dir::GetSelfIterator() {
  iterator* it;
  // The desktop has no parent to be an item of, so its iterator carries an empty list within the
  // desktop folder itself.
  if (list_.size() <= 2) {
    const uint8_t empty[2] = {0, 0};
    it = new (std::nothrow) iterator(folder_, reinterpret_cast<LPCITEMIDLIST>(empty), false);
  } else {
    IShellFolder* parent = nullptr;
    size_t last = 0;
    const HRESULT result = BindToParent(list_, parent, last);
    if (FAILED(result)) {
      ReplaceError(ShellError(LOCATION_HERE, file_error::kOpen, result));
      return nullptr;
    }
    // The last item runs up to the terminator of list_, so the bytes from last onwards are already
    // a complete one-item list.
    it = new (std::nothrow) iterator(parent, reinterpret_cast<LPCITEMIDLIST>(list_.data() + last), false);
    // The iterator has taken its own reference, so the one from BindToParent is given back.
    parent->Release();
  }
  if (!it) {
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
    return nullptr;
  }
  if (it->HasError()) {
    ReplaceError(it->TakeError());
    delete it;
    return nullptr;
  }
  ClearError();
  return it;
}

const char16_t* win32_shell_dir::GetPath() {
  // An empty answer is remembered too. The result is never null, and an empty text means the
  // folder has no file system path; OpenDir and OpenSelf depend on that.
  if (path_known_) return path_.c_str();
  path_known_ = true;
  std::u16string path;
  char16_t buffer[MAX_PATH + 1] = {};
  // A folder that is a shell link answers its target; none exist here.
  void* link = nullptr;
  if (SUCCEEDED(folder_->QueryInterface(IID_IShellLinkW, &link)) && link) static_cast<IUnknown*>(link)->Release();
  if (SHGetPathFromIDListW(AsList(list_), buffer)) {
    path = buffer;
  } else {
    IShellFolder* parent = nullptr;
    size_t last = 0;
    // Some folders have no path the shell will give directly. Their parsing name is accepted when
    // it is a network name, one that starts with two backslashes.
    if (SUCCEEDED(BindToParent(list_, parent, last))) {
      STRRET value{};
      const auto* item = reinterpret_cast<LPCITEMIDLIST>(list_.data() + last);
      if (SUCCEEDED(parent->GetDisplayNameOf(item, SHGDN_FORPARSING, &value))) {
        const std::u16string text = TextOf(value, item);
        if (StartsWithBackslashes(text)) path = text;
      }
      parent->Release();
    }
  }
  // Folder paths end in a backslash, so that OpenDir can cut one path off the front of another.
  if (!path.empty() && path.back() != u'\\') path.push_back(u'\\');
  const bool unc = StartsWithBackslashes(path) && path.size() > 2;
  const bool drive = path.size() >= 3 && path[1] == u':' && path[2] == u'\\';
  // Only "\\name\" and "C:\" forms count as file system paths; other texts are turned into the
  // empty answer.
  if (!unc && !drive) path.clear();
  // The text is followed by one more NUL.
  path_ = path;
  path_.push_back(u'\0');
  return path_.c_str();
}

// 0 for the same folder, 1 when other lies below this one, 2 for everything else, including a
// folder above this one or one of another class.
int win32_shell_dir::CompareDir(i_dir* other) {
  auto* shell = dynamic_cast<win32_shell_dir*>(other);
  if (!shell) return 2;
  const std::vector<uint8_t>& mine = list_;
  const std::vector<uint8_t>& theirs = shell->list_;
  size_t at = 0;
  for (;;) {
    uint16_t a = 0, b = 0;
    // A size that can no longer be read stays 0 and acts as the end of the list.
    if (at + 2 <= mine.size()) std::memcpy(&a, mine.data() + at, 2);
    if (at + 2 <= theirs.size()) std::memcpy(&b, theirs.data() + at, 2);
    // This list has ended with everything equal so far. With items A against A, B the second size
    // is not 0 and the answer is 1; with A, B against A the sizes differ below and it is 2.
    if (a == 0) return b == 0 ? 0 : 1;
    if (a != b || at + a > theirs.size() || std::memcmp(mine.data() + at, theirs.data() + at, a) != 0) return 2;
    at += a;
  }
}

int win32_shell_dir::CompareIDs(const file_identifier* a, const file_identifier* b) {
  const auto* x = dynamic_cast<const the_identifier*>(a);
  const auto* y = dynamic_cast<const the_identifier*>(b);
  const uint8_t empty[2] = {0, 0};
  // A null or foreign identifier, or one without bytes, is compared as an empty list.
  const auto* none = reinterpret_cast<LPCITEMIDLIST>(empty);
  const auto* first = x && x->GetBytes() ? reinterpret_cast<LPCITEMIDLIST>(x->GetBytes()) : none;
  const auto* second = y && y->GetBytes() ? reinterpret_cast<LPCITEMIDLIST>(y->GetBytes()) : none;
  return folder_->CompareIDs(0, first, second);
}

uint32_t win32_shell_dir::GetType() {
  std::unique_ptr<i_dir> self(OpenSelf());
  // A folder that cannot be opened through the file system counts as kOther.
  return self ? self->GetType() : entry_type::kOther;
}

void win32_shell_dir::GetDriveSize(uint64_t* total, uint64_t* free_bytes, uint64_t* available) {
  // Cleared first, so the caller reads zeros when the folder has no file system path. Each pointer
  // may be null.
  if (total) *total = 0;
  if (free_bytes) *free_bytes = 0;
  if (available) *available = 0;
  std::unique_ptr<i_dir> self(OpenSelf());
  if (!self) return;
  self->GetDriveSize(total, free_bytes, available);
  ReplaceError(self->TakeError());
}

void win32_shell_dir::EnableNotification(notification_callback* callback) {
  if (!callback) {
    ClearError();
    return;
  }
  // Shell change notifications cannot be registered here.
  ReplaceError(file_error::Make(LOCATION_HERE, file_error::kOpen));
}

// The pointer is only lent and must not be freed. It leads into list_, into the identifier's own
// bytes, or into scratch_, which the next absolute request overwrites.
ITEMIDLIST* win32_shell_dir::GetItemIDList(const file_identifier* id, bool relative) {
  const auto* identifier = dynamic_cast<const the_identifier*>(id);
  if (!identifier || !identifier->GetBytes()) {
    if (relative) return nullptr;
    return reinterpret_cast<ITEMIDLIST*>(list_.data());
  }
  auto* item = reinterpret_cast<LPCITEMIDLIST>(identifier->GetBytes());
  if (relative) return const_cast<ITEMIDLIST*>(item);
  scratch_ = Join(list_, item);
  return reinterpret_cast<ITEMIDLIST*>(scratch_.data());
}

// alone keeps the given list as it is; otherwise this folder's list goes in front, which makes the
// identifier absolute.
file_identifier* win32_shell_dir::MakeIdentifier(LPCITEMIDLIST relative, bool alone) {
  const std::vector<uint8_t> bytes = alone ? CopyList(relative) : Join(list_, relative);
  return new (std::nothrow) the_identifier(nullptr, bytes.data(), bytes.size());
}

dir_entry_pair win32_shell_dir::ParseDisplayName(const char16_t* text) {
  std::u16string name = text ? text : u"";
  LPITEMIDLIST parsed = nullptr;
  ULONG eaten = 0;
  // The text is parsed from the desktop whichever folder is asked, so it must be a full name.
  const HRESULT parse = Shell().desktop->ParseDisplayName(nullptr, nullptr, name.data(), &eaten, &parsed, nullptr);
  if (FAILED(parse) || !parsed) {
    ReplaceError(ShellError(LOCATION_HERE, file_error::kOpen, FAILED(parse) ? parse : E_FAIL));
    return {};
  }
  const std::vector<uint8_t> list = CopyList(parsed);
  FreeList(parsed);
  IShellFolder* parent = nullptr;
  size_t last = 0;
  const HRESULT result = BindToParent(list, parent, last);
  if (FAILED(result)) {
    ReplaceError(ShellError(LOCATION_HERE, file_error::kOpen, result));
    return {};
  }
  std::vector<uint8_t> head(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(last));
  head.push_back(0);
  head.push_back(0);
  // NewFolder uses up the parent reference, so it is not released here on either outcome.
  i_dir* folder = NewFolder(parent, std::move(head));
  if (!folder) return {};
  // The bytes from last to the end include the terminator. With items of 20 and 30 bytes, the
  // folder gets 20 + 2 bytes and the identifier 30 + 2.
  auto* id = new (std::nothrow) the_identifier(nullptr, list.data() + last, list.size() - last);
  if (!id) {
    delete folder;
    ReplaceError(file_error::Make(LOCATION_HERE, file_error::kNoMemory));
    return {};
  }
  return {folder, id};
}

void win32_shell_dir::IOCTL(ioctl_request& request) {
  if (request.code == IoctlCode("GSYP")) {
    // The code decides which request type the cast may assume. The path handed out stays owned by
    // this folder and lasts as long as it does.
    static_cast<win32_path_request&>(request).path = GetPath();
    ClearError();
    return;
  }
  if (request.code == IoctlCode("SPWD")) {
    std::unique_ptr<i_dir> self(OpenSelf());
    // Without a file system path of its own, the folder can still pass on a request that names a
    // path, through a folder with an empty path. Otherwise the error from OpenSelf stands.
    if (!self && static_cast<win32_credentials_request&>(request).path) {
      self.reset(NewWinntDirEmptyPath());
    }
    if (!self) return;
    self->IOCTL(request);
    ReplaceError(self->TakeError());
    return;
  }
  i_dir::IOCTL(request);
}
