/*
 * Finds the device record that a location path names. FindDeviceRecord has GetDeviceList copy the
 * cached records of one code, running the discovery on first use, then lets MatchDevicePath score
 * them against the fields of the path. Matching works on the caller's copy, so the cache mutex is
 * held only while the list is built and copied.
 */
#include "core/backup/device_locations.h"

#include <cstring>
#include <mutex>

#include "core/backup/cd_devices.h"

namespace backupmedia {
namespace {

// The flags are separate from the lists so that a discovery that found nothing is remembered too.
struct Cache {
  std::mutex mutex;
  bool recorders_built = false;
  bool tapes_built = false;
  DeviceList recorders;
  DeviceList tapes;
};

Cache& TheCache() {
  static Cache* cache = new Cache;  // threads may still look devices up at exit
  return *cache;
}

// '|' separates the fields of a path, so it cannot stay inside one. Reading stops at the width,
// which covers a field without a NUL; the unsigned cast keeps bytes above 0x7F from turning
// negative.
std::u16string WidenBar(const char* text, size_t width) {
  std::u16string out;
  for (size_t i = 0; i < width && text[i]; ++i) {
    char16_t c = static_cast<unsigned char>(text[i]);
    out.push_back(c == u'|' ? u'_' : c);
  }
  return out;
}

// Returns 0 and leaves prefix alone when no form fits. For "\cdrecorder\" prefix becomes 12, where
// the first field starts.
uint32_t PathCode(const std::u16string& path, size_t& prefix) {
  struct Form {
    const char16_t* text;
    uint32_t code;
  } forms[] = {{u"\\backupserver\\", kDeviceBackupServer},
               {u"\\cdrecorder\\", kDeviceRecorder},
               {u"\\taperecorder\\", kDeviceTape}};
  for (const Form& form : forms) {
    std::u16string text(form.text);
    if (path.compare(0, text.size(), text) == 0) {
      prefix = text.size();
      return form.code;
    }
  }
  return 0;
}

}  // namespace

std::u16string DeviceDescription(const DeviceRecord& record) {
  std::u16string text = WidenBar(record.vendor, sizeof record.vendor) + u"\\" +
                        WidenBar(record.product, sizeof record.product);
  if (record.revision[0]) text += u" " + WidenBar(record.revision, sizeof record.revision);
  return text;
}

void GetDeviceList(uint32_t code, DeviceList& list) {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (code == kDeviceRecorder) {
    // Discovery runs under the lock, so a second first-time caller waits for the result instead of
    // scanning again.
    if (!cache.recorders_built) ListCDRecorders(cache.recorders);
    cache.recorders_built = true;
    list.insert(list.end(), cache.recorders.begin(), cache.recorders.end());
  } else if (code == kDeviceTape) {
    if (!cache.tapes_built) ListTapeDrives(cache.tapes);
    cache.tapes_built = true;
    list.insert(list.end(), cache.tapes.begin(), cache.tapes.end());
  }
}

void ResetDeviceListsForTests() {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.recorders_built = cache.tapes_built = false;
  cache.recorders.clear();
  cache.tapes.clear();
}

// The result points into list and is valid only as long as that element is.
const DeviceRecord* MatchDevicePath(const std::u16string& path, const DeviceList& list) {
  if (list.empty()) return nullptr;
  size_t prefix = 0;
  uint32_t code = PathCode(path, prefix);
  std::u16string fields[3];
  size_t at = prefix;
  // Each of the three fields must end in a bar; text after the third bar is ignored.
  for (int i = 0; i < 3; ++i) {
    size_t bar = path.find(u'|', at);
    if (bar == std::u16string::npos) return nullptr;
    fields[i] = path.substr(at, bar - at);
    at = bar + 1;
  }
  const DeviceRecord* best = nullptr;
  int best_score = 0;
  for (const DeviceRecord& record : list) {
    if (code == 0 || record.device_code != code) continue;
    // The code alone scores 1, so a well-formed path still gets a record of its kind. A drive path
    // match (1 + 8 = 9) beats device text plus description (1 + 2 + 4 = 7). On a tie the earlier
    // record stays.
    int score = 1;
    if (fields[0] == WidenBar(record.device_text, sizeof record.device_text)) score += 2;
    if (!fields[1].empty() && record.no_path == 0 && fields[1] == DrivePathOf(record)) score += 8;
    if (fields[2] == DeviceDescription(record)) score += 4;
    if (score > best_score) {
      best_score = score;
      best = &record;
    }
  }
  return best;
}

bool FindDeviceRecord(const std::u16string& path, uint32_t code, DeviceRecord& record) {
  DeviceList list;
  GetDeviceList(code, list);
  if (const DeviceRecord* match = MatchDevicePath(path, list)) {
    record = *match;
    return true;
  }
  // Reached for a plain drive path, which has no bars to split at.
  for (const DeviceRecord& candidate : list) {
    if (path == DrivePathOf(candidate)) {
      record = candidate;
      return true;
    }
  }
  return false;
}

}  // namespace backupmedia
