// Loading the last session of a medium into a fresh builder, through its UDF
// structures (volumes this program wrote) or else its Joliet tree. Every
// structure read is checked; a directory or file entry met a second time, a
// structure beyond the medium or one overlapping a structure already read
// is refused as corrupted, so the walk ends on every input and the tree it
// builds grows only with the bytes the medium holds.
#include <algorithm>
#include <iterator>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "core/backup/image/cdimage.h"
#include "core/backup/image/cdimage_internal.h"

namespace backupmedia {

using namespace image_bytes;

namespace {

// A directory's size is checked against these 4 MiB before memory is taken for its data, so a
// false size can't ask for gigabytes.
constexpr uint32_t kMaxDirectoryBytes = 0x400000;
// Sectors of the tree read in one call: a disc read may cost a program run,
// and a tree's entries and folders mostly lie in a few long runs.
constexpr uint64_t kRunBytes = 256 * kSectorBytes;
// Runs kept at once (8 MiB): a later session's tree lies in its own sectors
// and in earlier sessions' file entries, and the walk goes back and forth.
constexpr size_t kKeptRuns = 16;

// Compares the 23 identifier bytes after the flags byte, zero-padded, so a longer identifier that
// merely starts the same doesn't match.
bool RegIdIs(const uint8_t* regid, const char* identifier) {
  uint8_t expected[23] = {};
  std::memcpy(expected, identifier, std::min<size_t>(std::strlen(identifier), 23));
  return std::memcmp(regid + 1, expected, 23) == 0;
}

bool IsOurImplementation(const uint8_t* regid) { return RegIdIs(regid, "*Veltrane"); }

// The suffix must also carry UDF revision 1.02, stored little-endian as 0x0102.
bool IsOurDomain(const uint8_t* regid) { return RegIdIs(regid, "*OSTA UDF Compliant") && Get16(regid + 24) == 0x0102; }

}  // namespace

// State of one load. LoadPreviousSession sets medium_bytes before the loader reads; then LoadUdf
// or LoadJolietDirectories walks the tree through ReadClaimed, and used_end becomes the builder's
// previous_end_. Builder and volume are borrowed and must outlive it.
struct PreviousSessionLoader {
  CDImageBuilderISO& builder;
  ri_file* volume;
  uint64_t medium_bytes = 0;
  // Where the session's own descriptors say its volume or partition ends:
  // the tree is read ahead no further (a disc may not read past it).
  uint64_t read_ahead_end = UINT64_MAX;
  // The ranges are half-open and disjoint, so Claim needs to look at just the two neighbours of a
  // new one.
  std::map<uint64_t, uint64_t> claimed;  // directory data and file entries read: start -> end
  struct Run {
    std::vector<uint8_t> bytes;
    uint64_t last_use = 0;
  };
  std::map<uint64_t, Run> runs;  // the tree's sectors read so far, by offset; at most kKeptRuns
  // Counts up with each piece taken from a run; the run with the lowest last_use is the one to
  // drop.
  uint64_t uses = 0;
  uint64_t used_end = 0;  // the sector after the last the tree uses

  static Common::Error Corrupted(Common::ErrorLocation location) {
    return file_error::Make(location, file_error::kCorrupted);
  }

  // Raises the high-water mark. File data is noted here without being read or checked against the
  // medium.
  void Use(uint64_t sector, uint64_t sectors) { used_end = std::max(used_end, sector + sectors); }

  // Reads length bytes at offset; a range beyond the medium is corrupted.
  Common::Error ReadAt(uint64_t offset, void* buffer, uint64_t length) {
    // Subtracting instead of adding keeps a huge offset or length from wrapping past the test.
    if (offset > medium_bytes || length > medium_bytes - offset) return Corrupted(LOCATION_HERE);
    volume->Seek(offset);
    if (!volume->HasError()) volume->Read(buffer, length);
    return volume->TakeError();
  }

  // Claims the place of a directory or file entry, which must lie on the
  // medium and must not overlap one read before.
  Common::Error Claim(uint64_t offset, uint64_t length) {
    if (offset > medium_bytes || length > medium_bytes - offset) return Corrupted(LOCATION_HERE);
    // This finds the next range behind offset. Its predecessor may start at offset itself, so a
    // second claim of the same place is refused. With 0x8000 to 0x9000 claimed, 0x8800 fails and
    // 0x9000 passes.
    auto next = claimed.upper_bound(offset);
    if (next != claimed.end() && next->first < offset + length) return Corrupted(LOCATION_HERE);
    if (next != claimed.begin() && std::prev(next)->second > offset) return Corrupted(LOCATION_HERE);
    claimed[offset] = offset + length;
    Use(offset / kSectorBytes, (length + kSectorBytes - 1) / kSectorBytes);
    return Common::Error();
  }

  // Reads a new run at offset (whole sectors) of up to 256 sectors, going on
  // ahead of the need bytes asked for within the medium, the session's
  // volume and up to the next run kept; a run ahead that fails gives way to
  // the bytes asked for alone. The run least recently used makes room.
  Common::Error ReadRun(uint64_t offset, uint64_t need, std::map<uint64_t, Run>::iterator& run) {
    auto next = runs.upper_bound(offset);
    // Stopping at the next run keeps runs from overlapping, which the lookup in ReadClaimed relies
    // on. The session's end cuts the reading ahead, not the need itself.
    const uint64_t limit = std::min({medium_bytes, read_ahead_end, next == runs.end() ? UINT64_MAX : next->first});
    const uint64_t ahead = limit > offset ? std::max(need, std::min(kRunBytes, limit - offset)) : need;
    std::vector<uint8_t> bytes;
    Common::Error error;
    for (uint64_t want : {ahead, need}) {
      bytes.assign(static_cast<size_t>(want), 0);
      error = ReadAt(offset, bytes.data(), want);
      if (!error.Failed() || want == need) break;
    }
    if (error.Failed()) return error;
    // Room is made after the read has succeeded, so a failure costs no kept run.
    if (runs.size() >= kKeptRuns) {
      auto oldest = std::min_element(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
        return a.second.last_use < b.second.last_use;
      });
      runs.erase(oldest);
    }
    // The caller's iterator may point to the run just erased, so it is replaced here. ReadClaimed
    // must then stamp last_use, or the new run would be the next to go.
    run = runs.emplace(offset, Run{std::move(bytes), 0}).first;
    return Common::Error();
  }

  // Claims a directory or file entry and reads its length bytes (whole
  // sectors) into buffer: from the runs kept where they hold them, the
  // sectors they lack in new runs, so no sector is read twice while kept.
  Common::Error ReadClaimed(uint64_t offset, std::vector<uint8_t>& buffer, uint64_t length) {
    Common::Error error = Claim(offset, length);
    if (error.Failed()) return error;
    buffer.clear();
    buffer.reserve(static_cast<size_t>(length));
    for (uint64_t at = offset, left = length; left > 0;) {
      auto run = runs.upper_bound(at);
      if (run != runs.begin() && at - std::prev(run)->first < std::prev(run)->second.bytes.size()) {
        run = std::prev(run);
      } else {
        // The need ends at the next kept run, whose bytes the following round takes. A 600 KiB
        // directory with nothing kept asks for 512 KiB, then for the other 88.
        const uint64_t gap = run == runs.end() ? UINT64_MAX : run->first - at;
        error = ReadRun(at, std::min({left, kRunBytes, gap}), run);
        if (error.Failed()) return error;
      }
      run->second.last_use = ++uses;
      const std::vector<uint8_t>& bytes = run->second.bytes;
      const size_t from = static_cast<size_t>(at - run->first);
      const size_t count = static_cast<size_t>(std::min<uint64_t>(left, bytes.size() - from));
      buffer.insert(buffer.end(), bytes.begin() + static_cast<ptrdiff_t>(from),
                    bytes.begin() + static_cast<ptrdiff_t>(from + count));
      at += count;
      left -= count;
    }
    return Common::Error();
  }

  // Reads an anchor (tag 2) that names its own sector and returns the extent of the descriptor
  // sequence. A read error counts as no anchor, and the outputs change only on success, so LoadUdf
  // can try several places in turn.
  bool ReadAnchorPointer(uint64_t sector, uint32_t& length, uint32_t& location) {
    uint8_t s[kSectorBytes];
    if (ReadAt(sector * kSectorBytes, s, kSectorBytes).Failed()) return false;
    if (Get16(s) != 2 || Get32(s + 12) != sector || !IsUdfTagValid(s)) return false;
    length = Get32(s + 16);
    location = Get32(s + 20);
    return true;
  }

  // Takes the waiting directory with the lowest sector first, so reads tend to go forward. Files
  // need no visit, as their records hold place and size. The root must come with start_sector,
  // size and parent set.
  Common::Error LoadJolietDirectories(CDImageDir* root);
  // Unlike the Joliet walk this visits files too, since place, size and time stand in the file
  // entry and not in the directory. The root must come with udf_entry_sector and parent set.
  Common::Error LoadUdfDirectories(CDImageDir* root);
  Common::Error LoadUdf(uint64_t s16, uint64_t anchor_sector, uint32_t scanned, bool& found);
};

// ---- Joliet ------------------------------------------------------------------------

Common::Error PreviousSessionLoader::LoadJolietDirectories(CDImageDir* root) {
  if (root->size <= 0 || root->size % kSectorBytes || root->size > kMaxDirectoryBytes) return Corrupted(LOCATION_HERE);
  // These raw pointers stay valid while the tree grows, as the nodes are owned through unique_ptr
  // by their parents' children.
  std::map<uint32_t, CDImageDir*> waiting{{root->start_sector, root}};
  std::set<uint32_t> done;
  std::vector<uint8_t> data;
  while (!waiting.empty()) {
    CDImageDir* d = waiting.begin()->second;
    Common::Error error = ReadClaimed(static_cast<uint64_t>(d->start_sector) * kSectorBytes, data,
                                      static_cast<uint64_t>(d->size));
    if (error.Failed()) return error;
    size_t at = 0;
    int records = 0;
    CDImageOldFile* pending = nullptr;  // a file waiting for its next extent
    while (at < data.size()) {
      const uint8_t length = data[at];
      // A zero length byte inside a sector is padding: at 2000 the walk goes on at 2048. At the
      // start of a sector it isn't skipped and fails the next check.
      if (length == 0 && at % kSectorBytes != 0) {
        at = (at / kSectorBytes + 1) * kSectorBytes;
        continue;
      }
      if (length < 34 || length % 2 || at % kSectorBytes + length > kSectorBytes) return Corrupted(LOCATION_HERE);
      const uint8_t* r = &data[at];
      at += length;
      const uint32_t extent = Get32(r + 2);
      const uint32_t size = Get32(r + 10);
      const uint8_t flags = r[25];
      const uint8_t name_length = r[32];
      // The first two records stand for the directory itself and its parent, named by the single
      // bytes 0 and 1. Both must repeat the extent and size already known.
      if (records < 2) {
        const CDImageDir* expected = records == 0 ? d : d->parent;
        if ((flags & 0x8F) != 2 || name_length != 1 || r[33] != records || extent != expected->start_sector ||
            size != static_cast<uint64_t>(expected->size)) {
          return Corrupted(LOCATION_HERE);
        }
        ++records;
        continue;
      }
      ++records;
      if (name_length == 0 || name_length % 2 || name_length > length - 33 || (flags & 0x0D)) {
        return Corrupted(LOCATION_HERE);
      }
      std::u16string name;
      for (size_t i = 0; i < name_length; i += 2) name.push_back(static_cast<char16_t>(r[33 + i] << 8 | r[34 + i]));
      // Drops the version suffix: "a.txt;1" becomes "a.txt", while a bare ";1" stays whole.
      if (name.size() > 2 && name[name.size() - 2] == u';' && name.back() == u'1') name.resize(name.size() - 2);
      if (!CDImageBuilderISO::IsNameAllowed(name)) return Corrupted(LOCATION_HERE);
      const bool is_directory = flags & 2;
      // Directories are left out here; Claim counts them when they are read.
      if (!is_directory && size > 0) Use(extent, (uint64_t{size} + kSectorBytes - 1) / kSectorBytes);
      CDImageFile* entry = nullptr;
      // A file may come as several records of the same name whose extents follow on. If 0xFFFFF800
      // bytes start at sector 1000, they fill 2097151 sectors, so the next record must say
      // 2098151.
      if (pending) {
        if (is_directory || name != pending->long_name ||
            extent != pending->start_sector + static_cast<uint64_t>(pending->size) / kSectorBytes) {
          return Corrupted(LOCATION_HERE);
        }
        pending->SetSize(pending->size + size);
        entry = pending;
      } else {
        if (CDImageBuilderISO::FindChild(d, name)) return Corrupted(LOCATION_HERE);
        if (is_directory && ((flags & 0x80) || size > kMaxDirectoryBytes)) return Corrupted(LOCATION_HERE);
        if (is_directory) {
          // The directory being read is still in waiting, so an entry pointing back to it is
          // caught here too.
          if (waiting.count(extent) || done.count(extent)) return Corrupted(LOCATION_HERE);
          auto sub = std::make_unique<CDImageDir>();
          sub->iso_name = CDImageBuilderISO::DirectoryIsoName(d, name);
          sub->parent = d;
          sub->size = size;
          waiting[extent] = sub.get();
          entry = sub.get();
          d->children.push_back(std::move(sub));
        } else {
          auto file = std::make_unique<CDImageOldFile>();
          file->iso_name = CDImageBuilderISO::MakeIsoName(name);
          file->SetSize(size);
          // Set for a single-extent file too; the end of the loop clears it unless flag 0x80
          // announces another extent.
          pending = file.get();
          entry = file.get();
          d->children.push_back(std::move(file));
        }
        entry->long_name = name;
        entry->start_sector = extent;
        entry->timestamp = FromIsoDate(r + 18);
      }
      // A part that isn't the last must fill whole sectors, or the next extent's expected place,
      // found by division, would be wrong. Directories are read in whole sectors.
      if ((is_directory || (flags & 0x80)) && (entry->size <= 0 || entry->size % kSectorBytes)) {
        return Corrupted(LOCATION_HERE);
      }
      if (!is_directory &&
          static_cast<uint64_t>(entry->start_sector) + (static_cast<uint64_t>(entry->size) + kSectorBytes - 1) / kSectorBytes >
              0xFFFFFFFFull) {
        return Corrupted(LOCATION_HERE);
      }
      if (!(flags & 0x80)) pending = nullptr;
    }
    // A directory lacking its two leading records, or ending in the middle of a file's extents, is
    // refused.
    if (records < 2 || pending) return Corrupted(LOCATION_HERE);
    // Entries met in D may sort before it: leave the set by key.
    done.insert(d->start_sector);
    waiting.erase(d->start_sector);
  }
  return Common::Error();
}

// ---- UDF ---------------------------------------------------------------------------

Common::Error PreviousSessionLoader::LoadUdfDirectories(CDImageDir* root) {
  std::map<uint32_t, CDImageFile*> waiting{{root->udf_entry_sector, root}};
  std::set<uint32_t> done;
  std::vector<uint8_t> area;
  std::vector<uint8_t> entry_bytes;
  while (!waiting.empty()) {
    const uint32_t sector = waiting.begin()->first;
    CDImageFile* x = waiting.begin()->second;
    const bool is_directory = x->GetKind() == image_kind::kDirectory;
    if (sector < 16) return Corrupted(LOCATION_HERE);
    const uint64_t offset = static_cast<uint64_t>(sector) * kSectorBytes;
    Common::Error error = ReadClaimed(offset, entry_bytes, kSectorBytes);
    if (error.Failed()) return error;
    const uint8_t* fe = entry_bytes.data();
    const uint64_t information_length = Get64(fe + 56);
    const uint32_t ad_length = Get32(fe + 172);
    // Accepts a file entry with short descriptors (low flag bits 0) and no extended attributes, so
    // the descriptors start at byte 176. At most 1872 bytes of them, or 234 descriptors, fit the
    // sector.
    if (Get16(fe) != 261 || Get32(fe + 12) != sector - 16 || !IsUdfTagValid(fe) || Get16(fe + 20) != 4 ||
        Get16(fe + 24) != 1 || fe[27] != (is_directory ? 4 : 5) || (Get16(fe + 34) & 7) != 0 ||
        Get64(fe + 64) != (information_length + kSectorBytes - 1) / kSectorBytes || !IsOurImplementation(fe + 128) ||
        Get32(fe + 168) != 0 || ad_length % 8 || ad_length > kSectorBytes - 176) {
      return Corrupted(LOCATION_HERE);
    }
    uint64_t total = 0;
    uint32_t first = 0;
    for (uint32_t i = 0; i < ad_length / 8; ++i) {
      const uint32_t length = Get32(fe + 176 + 8 * i);
      const uint32_t position = Get32(fe + 180 + 8 * i);
      if (i == 0) first = position;
      const bool last = i + 1 == ad_length / 8;
      // Extents must join into one contiguous piece, since the tree keeps just a start and a size.
      // The top two length bits must be 0, meaning recorded data. With first 100 and 0x3FFFF800
      // bytes there, the second extent must be at 524387.
      if (length >= 0x40000000u || (!last && length % kSectorBytes) ||
          position != static_cast<uint64_t>(first) + total / kSectorBytes) {
        return Corrupted(LOCATION_HERE);
      }
      total += length;
    }
    if (total != information_length) return Corrupted(LOCATION_HERE);
    // The root keeps the builder's time instead of the one on the medium.
    if (x != root) {
      const uint8_t* t = fe + 84;
      x->timestamp.type_and_zone = static_cast<uint16_t>(Get16(t));
      x->timestamp.year = static_cast<uint16_t>(Get16(t + 2));
      x->timestamp.month = t[4];
      x->timestamp.day = t[5];
      x->timestamp.hour = t[6];
      x->timestamp.minute = t[7];
      x->timestamp.second = t[8];
      x->timestamp.centiseconds = t[9];
      x->timestamp.hundreds_of_microseconds = t[10];
      x->timestamp.microseconds = t[11];
    }
    if (is_directory) {
      auto* d = static_cast<CDImageDir*>(x);
      if (information_length % 4 || information_length < 38 || information_length > kMaxDirectoryBytes) {
        return Corrupted(LOCATION_HERE);
      }
      // Read in whole sectors (a disc reads no less); the area's last sector
      // is zero-filled and holds nothing else.
      const uint64_t whole = (information_length + kSectorBytes - 1) / kSectorBytes * kSectorBytes;
      error = ReadClaimed((static_cast<uint64_t>(first) + 16) * kSectorBytes, area, whole);
      if (error.Failed()) return error;
      area.resize(information_length);
      size_t at = 0;
      bool parent_seen = false;
      while (at < area.size()) {
        if (area.size() - at < 38) return Corrupted(LOCATION_HERE);
        const uint8_t* f = &area[at];
        const uint32_t name_bytes = f[19];
        // The 38 fixed bytes plus the name, rounded up to 4: a name of 5 bytes gives 46 & ~3 = 44.
        const size_t length = (name_bytes + 41) & ~size_t{3};
        // The order matters: the checksummed length plus the 16-byte tag must fit the entry before
        // IsUdfTagValid runs over it. The tag names the block in which the entry begins, counted
        // within the partition.
        if (Get16(f) != 257 || Get32(f + 12) != first + at / kSectorBytes || Get16(f + 36) != 0 ||
            at + length > area.size() || length < Get16(f + 10) + 16u || !IsUdfTagValid(f) ||
            Get32(f + 20) != kSectorBytes || Get16(f + 28) != 0) {
          return Corrupted(LOCATION_HERE);
        }
        at += length;
        const uint8_t characteristics = f[18];
        const uint64_t icb = static_cast<uint64_t>(Get32(f + 24)) + 16;
        // The first entry must be the parent's: directory and parent bits set, not deleted,
        // without a name, and pointing to the file entry of d->parent.
        if (!parent_seen) {
          if ((characteristics & 0x0E) != 0x0A || name_bytes != 0 || icb != d->parent->udf_entry_sector) {
            return Corrupted(LOCATION_HERE);
          }
          parent_seen = true;
          continue;
        }
        if (characteristics & 0x04) continue;  // deleted
        const uint8_t* id = f + 38;
        // The first byte says whether a character takes 8 or 16 bits; with 16 the total is odd,
        // this byte plus pairs.
        const uint8_t compression = name_bytes ? id[0] : 0;
        if ((characteristics & 0x08) || name_bytes < 2 || (compression != 8 && compression != 16) ||
            (compression == 16 && (name_bytes % 2 == 0 || name_bytes < 3))) {
          return Corrupted(LOCATION_HERE);
        }
        std::u16string name;
        if (compression == 8) {
          for (uint32_t i = 1; i < name_bytes; ++i) name.push_back(id[i]);
        } else {
          for (uint32_t i = 1; i + 1 < name_bytes; i += 2) name.push_back(static_cast<char16_t>(id[i] << 8 | id[i + 1]));
        }
        if (!CDImageBuilderISO::IsNameAllowed(name)) return Corrupted(LOCATION_HERE);
        if (CDImageBuilderISO::FindChild(d, name)) return Corrupted(LOCATION_HERE);
        // The current directory is still in waiting, so loops and file entries shared by two names
        // are both refused.
        if (icb > 0xFFFFFFFFull || waiting.count(static_cast<uint32_t>(icb)) || done.count(static_cast<uint32_t>(icb))) {
          return Corrupted(LOCATION_HERE);
        }
        std::unique_ptr<CDImageFile> entry;
        if (characteristics & 0x02) {
          auto sub = std::make_unique<CDImageDir>();
          sub->iso_name = CDImageBuilderISO::DirectoryIsoName(d, name);
          sub->parent = d;
          entry = std::move(sub);
        } else {
          auto file = std::make_unique<CDImageOldFile>();
          file->iso_name = CDImageBuilderISO::MakeIsoName(name);
          file->udf_entry_on_medium = true;
          entry = std::move(file);
        }
        entry->long_name = name;
        entry->udf_entry_sector = static_cast<uint32_t>(icb);
        // Stands in until the entry's own turn comes and its time is read.
        entry->timestamp = builder.root_->timestamp;
        waiting[static_cast<uint32_t>(icb)] = entry.get();
        d->children.push_back(std::move(entry));
      }
      if (!parent_seen) return Corrupted(LOCATION_HERE);
    } else {
      // Whatever waits and is no directory was made as a CDImageOldFile above, so the cast holds.
      auto* file = static_cast<CDImageOldFile*>(x);
      const uint64_t start = static_cast<uint64_t>(first) + 16;
      if (start + (total + kSectorBytes - 1) / kSectorBytes > 0xFFFFFFFFull) return Corrupted(LOCATION_HERE);
      file->start_sector = static_cast<uint32_t>(start);
      Use(start, (total + kSectorBytes - 1) / kSectorBytes);
      file->SetSize(static_cast<int64_t>(total));
    }
    done.insert(sector);
    waiting.erase(sector);
  }
  return Common::Error();
}

// Finds an anchor, follows it to the volume descriptors, checks them and the file set, and walks
// the tree from the root entry. If found is false without an error, the caller can turn to Joliet;
// once an anchor is found, a fault is final.
Common::Error PreviousSessionLoader::LoadUdf(uint64_t s16, uint64_t a, uint32_t scanned, bool& found) {
  found = false;
  const uint64_t end_position = volume->SeekEnd(-static_cast<int64_t>(kSectorBytes));
  if (volume->HasError()) return volume->TakeError();
  const uint64_t n = end_position / kSectorBytes;
  uint32_t length = 0, location = 0;
  // Tries the expected place, then the last sector, then 256 before it, and stops at the first
  // hit, so length and location belong to the anchor found.
  const bool at_a = a < n && ReadAnchorPointer(a, length, location);
  const bool at_n = !at_a && ReadAnchorPointer(n, length, location);
  found = at_a || at_n ||
          (n >= 256 && n - 256 != a && s16 + scanned + 256 <= n && ReadAnchorPointer(n - 256, length, location));
  if (!found) return Common::Error();
  if (length == 0) return Corrupted(LOCATION_HERE);
  const uint32_t count = std::min<uint32_t>(16, (length + kSectorBytes - 1) / kSectorBytes);
  std::vector<uint8_t> sequence(static_cast<size_t>(count) * kSectorBytes);
  Common::Error error = ReadAt(static_cast<uint64_t>(location) * kSectorBytes, sequence.data(), sequence.size());
  if (error.Failed()) return error;
  const uint8_t* pvd = nullptr;
  const uint8_t* pd = nullptr;
  const uint8_t* lvd = nullptr;
  // Of several descriptors of one kind the highest sequence number wins; at equal numbers the
  // earlier stays. The pointers lead into sequence, which must not be resized from here on.
  auto pick = [](const uint8_t*& chosen, const uint8_t* d) {
    if (!chosen || Get32(d + 16) > Get32(chosen + 16)) chosen = d;
  };
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* d = &sequence[static_cast<size_t>(i) * kSectorBytes];
    // A sector with a wrong tag or place is passed over instead of refused; a missing descriptor
    // shows up in the check below.
    if (Get32(d + 12) != static_cast<uint64_t>(location) + i || !IsUdfTagValid(d)) continue;
    const uint32_t id = Get16(d);
    if (id == 8) break;
    if (id == 1) pick(pvd, d);
    if (id == 5) pick(pd, d);
    if (id == 6) pick(lvd, d);
  }
  // The walk counts on this layout: one partition, number 0, starting at sector 16, with 2048-byte
  // blocks and a single plain map. That is why adding 16 turns a block number into a sector.
  if (!pvd || !pd || !lvd || !IsOurImplementation(pvd + 388) || !RegIdIs(pd + 24, "+NSR02") || Get16(pd + 22) != 0 ||
      Get32(pd + 188) != 16 || !IsOurImplementation(pd + 196) || Get32(lvd + 212) != kSectorBytes ||
      !IsOurDomain(lvd + 216) || Get32(lvd + 248) != kSectorBytes || Get32(lvd + 264) != 6 || Get32(lvd + 268) != 1 ||
      lvd[440] != 1 || lvd[441] != 6 || Get16(lvd + 444) != 0 || !IsOurImplementation(lvd + 272)) {
    return Corrupted(LOCATION_HERE);
  }
  // The partition, from sector 16, holds every structure of the tree; the
  // descriptors and the integrity sequence are the volume's too.
  read_ahead_end = (static_cast<uint64_t>(Get32(pd + 192)) + 16) * kSectorBytes;
  Use(16, Get32(pd + 192));
  Use(location, (uint64_t{length} + kSectorBytes - 1) / kSectorBytes);
  Use(Get32(lvd + 436), (uint64_t{Get32(lvd + 432)} + kSectorBytes - 1) / kSectorBytes);
  // The volume reaches its last anchor, at the end of what was recorded or
  // 256 sectors before it.
  for (uint64_t back : {0, 256}) {
    if (back > n || n - back == a) continue;
    const uint64_t last = n - back;
    uint32_t other_length = 0, other_location = 0;
    // An anchor naming another descriptor sequence doesn't extend this volume.
    if ((at_n && last == n) ||
        (ReadAnchorPointer(last, other_length, other_location) && other_length == length && other_location == location)) {
      Use(last, 1);
      break;
    }
  }
  const uint64_t fsd_sector = static_cast<uint64_t>(Get32(lvd + 252)) + 16;
  uint8_t fsd[kSectorBytes];
  error = ReadAt(fsd_sector * kSectorBytes, fsd, kSectorBytes);
  if (error.Failed()) return error;
  if (Get16(fsd) != 256 || Get32(fsd + 12) != fsd_sector - 16 || !IsUdfTagValid(fsd) || !IsOurDomain(fsd + 416) ||
      Get32(fsd + 400) != kSectorBytes) {
    return Corrupted(LOCATION_HERE);
  }
  const uint64_t root_entry = static_cast<uint64_t>(Get32(fsd + 404)) + 16;
  if (root_entry > 0xFFFFFFFFull) return Corrupted(LOCATION_HERE);
  CDImageDir* root = builder.root_.get();
  root->udf_entry_sector = static_cast<uint32_t>(root_entry);
  return LoadUdfDirectories(root);
}

// ---- The session -------------------------------------------------------------------

void CDImageBuilderISO::LoadPreviousSession(ri_file* volume) {
  if (HasError()) return;
  // Loading fills the builder's own root, so nothing may have been added before.
  if (!root_->children.empty() || boot_image_ || efi_image_ || fat_builder_) {
    Fail(file_error::kCreate, LOCATION_HERE);
    return;
  }
  if (!volume) {
    Fail(file_error::kRead, LOCATION_HERE);
    return;
  }
  PreviousSessionLoader loader{*this, volume};
  // The volume must stand at the session's start; 32768 bytes on is its sector 16, where the
  // descriptors begin.
  const uint64_t position = volume->SeekRel(32768);
  if (volume->HasError()) {
    StoreError(volume->TakeError());
    return;
  }
  std::vector<uint8_t> head(16 * kSectorBytes);
  volume->Read(head.data(), head.size());
  if (volume->HasError()) {
    StoreError(volume->TakeError());
    return;
  }
  loader.medium_bytes = volume->SeekEnd(0);
  if (volume->HasError()) {
    StoreError(volume->TakeError());
    return;
  }
  const uint64_t s16 = position / kSectorBytes;
  // The anchor is expected 256 sectors after the session's start: with s16 = 16 that is sector
  // 256.
  const uint64_t anchor = s16 + 240;

  const uint8_t* joliet = nullptr;
  uint32_t scanned = 0;
  uint32_t i = 0;
  for (; i < 16; ++i) {
    const uint8_t* d = &head[static_cast<size_t>(i) * kSectorBytes];
    // The break leaves i at the first foreign sector, and after a terminator i is moved past it,
    // so either way i is where the extended area would start.
    if (std::memcmp(d + 1, "CD001", 5) != 0) break;
    ++scanned;
    if (d[0] == 255) {
      ++i;
      break;
    }
    // The escape sequences %/@, %/C and %/E mark Joliet; the first such descriptor is kept.
    if (d[0] == 2 && !joliet && d[88] == 0x25 && d[89] == 0x2F && (d[90] == 0x40 || d[90] == 0x43 || d[90] == 0x45)) {
      joliet = d;
    }
    if (d[0] == 0 && std::memcmp(d + 7, "EL TORITO SPECIFICATION", 23) == 0 && boot_catalog_sector_ == 0) {
      boot_catalog_sector_ = Get32(d + 71);
    }
  }
  bool udf = false;
  if (i < 16 && std::memcmp(&head[static_cast<size_t>(i) * kSectorBytes + 1], "BEA01", 5) == 0) {
    ++scanned;
    for (++i; i < 16; ++i) {
      const uint8_t* d = &head[static_cast<size_t>(i) * kSectorBytes];
      ++scanned;
      // UDF is recognised by an NSR descriptor after BEA01. Meanwhile scanned goes on counting, so
      // LoadUdf knows how far the descriptors reach.
      if (std::memcmp(d + 1, "NSR02", 5) == 0 || std::memcmp(d + 1, "NSR03", 5) == 0) udf = true;
      if (std::memcmp(d + 1, "TEA01", 5) == 0) break;
    }
  }
  if (udf) {
    // With use_udf_ off a UDF volume is refused, even if it has a Joliet tree too.
    if (!use_udf_) {
      Fail(file_error::kCorrupted, LOCATION_HERE);
      return;
    }
    bool found = false;
    Common::Error error = loader.LoadUdf(s16, anchor, scanned, found);
    if (error.Failed()) {
      StoreError(error);
      return;
    }
    if (found) {
      previous_end_ = loader.used_end;
      return;
    }
  }
  if (!joliet) {
    Fail(file_error::kCorrupted, LOCATION_HERE);
    return;
  }
  session_sectors_ = Get32(joliet + 80);
  // The session's volume ends where its descriptor says, counted from the
  // session's start (a later session counted from the medium's start says
  // more): its tree lies within and is read ahead no further.
  loader.medium_bytes = std::min(loader.medium_bytes, (s16 - 16 + session_sectors_) * kSectorBytes);
  loader.read_ahead_end = loader.medium_bytes;
  // The root's directory record is embedded at byte 156 of the descriptor; extent and size lie at
  // offsets 2 and 10, as in the records of the walk.
  root_->start_sector = Get32(joliet + 156 + 2);
  root_->size = Get32(joliet + 156 + 10);
  Common::Error error = loader.LoadJolietDirectories(root_.get());
  if (error.Failed()) StoreError(error);
  previous_end_ = loader.used_end;
}

}  // namespace backupmedia
