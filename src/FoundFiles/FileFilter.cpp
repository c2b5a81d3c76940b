#include "FoundFiles/FileFilter.h"

#include <algorithm>
#include <ctime>
#include <mutex>

#include "Base/CheckedHeap.h"
#include "Base/StringHelpers.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/StoreQueries.h"

namespace {

std::mutex g_filterLock;
PackedTimestamp g_defaultTimeTo = 0;  // guarded by g_filterLock

// Today 23:59:59 in local time.
PackedTimestamp EndOfToday() {
  PackedTimestamp now = TimeToTimestamp(static_cast<int64_t>(std::time(nullptr)));
  return (now & ~PackedTimestamp{0x1FFFF}) | kEndOfDayTime;
}

FileFilter MakeDefaults(PackedTimestamp timeTo) {
  FileFilter filter;
  filter.createdTo = timeTo;
  filter.modifiedTo = timeTo;
  filter.spareTo = timeTo;
  return filter;
}

// The process-wide filter, set to the defaults on first use. Caller holds g_filterLock.
FileFilter& CurrentFilter() {
  static FileFilter filter = [] {
    g_defaultTimeTo = EndOfToday();
    return MakeDefaults(g_defaultTimeTo);
  }();
  return filter;
}

// Values a filter carries for its bounds once it is snapshot for matching: the defaults become
// open ends.
struct Bounds {
  uint32_t sizeMin, sizeMax;
  PackedTimestamp createdFrom, createdTo, modifiedFrom, modifiedTo;
};

Bounds EffectiveBounds(const FileFilter& filter, PackedTimestamp defaultTo) {
  auto openTo = [defaultTo](PackedTimestamp to) { return to == defaultTo ? UINT32_MAX : to; };
  auto openFrom = [](PackedTimestamp from) { return from == kDefaultTimeFrom ? 0 : from; };
  return {filter.sizeMinKiB,
          filter.sizeMaxKiB == kDefaultSizeMaxKiB ? UINT32_MAX : filter.sizeMaxKiB,
          openFrom(filter.createdFrom),
          openTo(filter.createdTo),
          openFrom(filter.modifiedFrom),
          openTo(filter.modifiedTo)};
}

PackedTimestamp DefaultTimeTo() {
  std::lock_guard lock(g_filterLock);
  CurrentFilter();
  return g_defaultTimeTo;
}

bool TimesPass(const Bounds& b, const FileRecord& record) {
  // A file without a creation time passes whatever its modification time.
  if (record.created == 0) return true;
  if (record.created < b.createdFrom || record.created > b.createdTo) return false;
  if (record.modified == 0) return true;  // unknown
  return record.modified >= b.modifiedFrom && record.modified <= b.modifiedTo;
}

void ApplyWithBounds(const FileFilter& filter, const Bounds& b, FileRecord& record) {
  if (!record.name) return;
  record.flags &= static_cast<uint16_t>(~kFlagFilterMatch);
  if (IsFolderRecord(record)) return;
  // Sizes of 4 TiB and more stay at the top of the range instead of wrapping to small ones.
  const uint32_t kib = static_cast<uint32_t>(std::min<uint64_t>(record.size >> 10, UINT32_MAX));
  if (kib < b.sizeMin || kib > b.sizeMax) return;
  if (!MatchFilterName(filter, RecordName(record)) || !TimesPass(b, record)) return;
  record.flags |= kFlagFilterMatch;
}

// ASCII letters folded to lower case, everything else by its code unit: a total order, unlike a
// comparison that folds only when both units are letters ('A' < '_' < 'a' == 'A').
int CompareNamesForSort(std::u16string_view a, std::u16string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = a[i] >= u'A' && a[i] <= u'Z' ? static_cast<char16_t>(a[i] + 32) : a[i];
    char16_t y = b[i] >= u'A' && b[i] <= u'Z' ? static_cast<char16_t>(b[i] + 32) : b[i];
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// A name sort's key: the case-folded first eight UTF-16 units packed so that comparing the two
// words compares those units in order (a shorter name pads with 0, which sorts first, as the
// length rule of CompareNamesForSort does). Most comparisons end on the words; equal words fall
// back to the units past the eighth, copied out of the record, then to the lengths, so the order is
// exactly CompareNamesForSort's and the sort reads nothing of the store.
struct SortEntry {
  uint64_t head = 0;  // name: units 0..3; size or times: the value
  uint64_t tail = 0;  // name: units 4..7
  size_t rest = 0;    // name: where its units past the eighth start in the keys' pool
  uint32_t length = 0;
  uint32_t id = 0;
  bool folder = false;
};

uint64_t PackFoldedUnits(std::u16string_view name, size_t from) {
  uint64_t packed = 0;
  for (size_t i = from; i < from + 4; ++i) {
    char16_t c = i < name.size() ? name[i] : u'\0';
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    packed = packed << 16 | c;
  }
  return packed;
}

constexpr size_t kPackedUnits = 8;

// What a sort needs of the records, read once: the sort itself then runs without the store.
struct FileSortKeys {
  uint32_t mode = kSortNone;
  std::vector<SortEntry> entries;    // the ids that resolved, in list order
  std::vector<uint32_t> unresolved;  // the others, in list order
  std::u16string pool;               // name units past the eighth
};

bool ReadSortKeys(const std::vector<uint32_t>& ids, const FoundFileStore& store, uint32_t a, uint32_t mode,
                  FileSortKeys& keys) {
  if (ids.empty() || mode > kSortNone) return false;
  keys.mode = mode;
  if (mode == kSortNone) return true;
  keys.entries.reserve(ids.size());
  for (uint32_t id : ids) {
    const FileRecord* r = ResolveNode(store, a, id);
    if (r == nullptr) {
      keys.unresolved.push_back(id);
      continue;
    }
    SortEntry e;
    e.id = id;
    switch (mode) {
      case kSortByName: {
        const std::u16string_view name = RecordName(*r);
        e.head = PackFoldedUnits(name, 0);
        e.tail = PackFoldedUnits(name, 4);
        e.length = static_cast<uint32_t>(name.size());
        e.folder = IsFolderRecord(*r);
        e.rest = keys.pool.size();
        if (name.size() > kPackedUnits) keys.pool.append(name.substr(kPackedUnits));
        break;
      }
      case kSortBySize: e.head = r->size; break;
      case kSortByCreated: e.head = r->created; break;
      default: e.head = r->modified; break;
    }
    keys.entries.push_back(e);
  }
  return true;
}

void SortByKeys(std::vector<uint32_t>& ids, FileSortKeys& keys, bool ascending) {
  if (keys.mode == kSortNone) {
    if (!ascending) std::reverse(ids.begin(), ids.end());
    return;
  }
  std::vector<SortEntry>& entries = keys.entries;
  // Every comparator is a strict weak ordering (equal keys fall back to the id), which std::sort
  // needs: one that answers "less" both ways for equal keys lets it run past the array.
  if (keys.mode == kSortByName) {
    const char16_t* pool = keys.pool.data();
    std::sort(entries.begin(), entries.end(), [pool](const SortEntry& x, const SortEntry& y) {
      if (x.folder != y.folder) return x.folder;
      if (x.head != y.head) return x.head < y.head;
      if (x.tail != y.tail) return x.tail < y.tail;
      const std::u16string_view xr(pool + x.rest, x.length > kPackedUnits ? x.length - kPackedUnits : 0);
      const std::u16string_view yr(pool + y.rest, y.length > kPackedUnits ? y.length - kPackedUnits : 0);
      const int c = CompareNamesForSort(xr, yr);
      if (c != 0) return c < 0;
      if (x.length != y.length) return x.length < y.length;
      return x.id < y.id;
    });
  } else {
    std::sort(entries.begin(), entries.end(), [](const SortEntry& x, const SortEntry& y) {
      if (x.head != y.head) return x.head < y.head;
      return x.id < y.id;
    });
  }
  if (!ascending) std::reverse(entries.begin(), entries.end());
  // Ids without a record keep their order behind the sorted ones.
  for (size_t i = 0; i < entries.size(); ++i) ids[i] = entries[i].id;
  std::copy(keys.unresolved.begin(), keys.unresolved.end(), ids.begin() + static_cast<std::ptrdiff_t>(entries.size()));
}

}  // namespace

void InitFileFilterDefaults() {
  std::lock_guard lock(g_filterLock);
  FileFilter& filter = CurrentFilter();
  g_defaultTimeTo = EndOfToday();
  filter = MakeDefaults(g_defaultTimeTo);
}

PackedTimestamp DefaultFilterTimeTo() { return DefaultTimeTo(); }

void GetFileFilter(FileFilter& out) {
  std::lock_guard lock(g_filterLock);
  out = CurrentFilter();
}

void SetFileFilter(const FileFilter& in) {
  {
    std::lock_guard lock(g_filterLock);
    CurrentFilter() = in;  // the tokens are made again from the pattern just below
  }
  CompileFileFilter();
}

bool SplitAtSpaces(std::u16string_view text, std::vector<std::u16string>& out) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(u' ', start);
    if (end == std::u16string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

void CompileFileFilter() {
  std::lock_guard lock(g_filterLock);
  FileFilter& filter = CurrentFilter();
  filter.nameTokens.clear();
  std::u16string text = filter.pattern;
  for (char16_t& c : text)
    if (c == u'*' || c == u';' || c == u'?') c = u' ';
  size_t first = text.find_first_not_of(u" \t");
  if (first == std::u16string::npos) return;
  SplitAtSpaces(std::u16string_view(text).substr(first), filter.nameTokens);
}

bool MatchFilterName(const FileFilter& filter, std::u16string_view name) {
  for (const std::u16string& token : filter.nameTokens)
    if (!ContainsNoCase(name, token)) return false;
  return true;
}

void ApplyFilterToRecord(const FileFilter& filter, FileRecord& record) {
  ApplyWithBounds(filter, EffectiveBounds(filter, DefaultTimeTo()), record);
}

bool SortFileList(std::vector<uint32_t>& ids, const FoundFileStore& store, uint32_t a, uint32_t mode,
                  bool ascending) {
  FileSortKeys keys;
  if (!ReadSortKeys(ids, store, a, mode, keys)) return false;
  SortByKeys(ids, keys, ascending);
  return true;
}

bool SortFileListShared(std::vector<uint32_t>& ids, const FoundFileStore& store, uint32_t a, uint32_t mode,
                        bool ascending) {
  if (ids.empty() || mode > kSortNone) return false;
  // The keys are read a slice at a time, the lock given up between slices: reading a million
  // scattered records takes long enough to stall a waiting writer. No record is kept between
  // slices, only copied keys; a store rebuilt meanwhile reloads the list, which drops this sort.
  constexpr size_t kSlice = 16384;
  FileSortKeys keys;
  keys.entries.reserve(ids.size());
  for (size_t from = 0; from < ids.size(); from += kSlice) {
    const std::vector<uint32_t> slice(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                      ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), from + kSlice)));
    StoreReadLock lock(store.StoreLock);
    ReadSortKeys(slice, store, a, mode, keys);
  }
  SortByKeys(ids, keys, ascending);
  return true;
}
