#include "ParseFileSystem/UnsureFiles.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <tuple>
#include <vector>

#include "DiskAccess/LeBytes.h"
#include "FoundFiles/FileExtents.h"
#include "ParseFileSystem/ParseExfat/ExfatParse.h"
#include "ParseFileSystem/ParseFat/FatParse.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"
#include "ParseFileSystem/ParseNtfs/NtfsBoot.h"
#include "ParseFileSystem/ParseNtfs/NtfsVolume.h"
#include "ParseFileSystem/ParseShared.h"

namespace {

constexpr uint32_t kFirstFileId = 6;
constexpr uint32_t kExfatChainEnd = 0xFFFFFFFF;

bool IsFatKind(uint32_t kind) {
  return kind == kFsKindFat16 || kind == kFsKindFat32 || kind == kFsKindRebuiltFat;
}
bool IsExfatKind(uint32_t kind) { return kind == kFsKindExfat || kind == kFsKindRebuiltExfat; }

// A volume whose own allocation says what its files hold now: a FAT or exFAT volume read from its
// boot sector, an NTFS volume with its own boot sector (a rebuilt one has none).
bool IsLiveVolume(const VolumeRecord& v) {
  if (v.fsKind == kFsKindExfat || v.fsKind == kFsKindFat16 || v.fsKind == kFsKindFat32) return true;
  return v.fsKind == kFsKindNtfs && IsNtfsBootSector(v.bootSector);
}

// The clusters a volume's walks treat as in use, by sector: the FAT's entries that are not 0, the
// exFAT allocation bitmap, NTFS's $Bitmap. `start` is the first sector of cluster map.First().
struct ClusterAllocation {
  ClusterUseMap map;
  uint64_t start = 0;
  uint64_t sectorsPerCluster = 0;

  // One past the last sector the map speaks for.
  uint64_t AreaEnd() const {
    if (sectorsPerCluster == 0) return start;
    return map.Count() > (UINT64_MAX - start) / sectorsPerCluster ? UINT64_MAX : start + map.Count() * sectorsPerCluster;
  }
  // The clusters of the sector run [s, s + n) that the map speaks for; false when none.
  bool Clusters(uint64_t s, uint64_t n, uint64_t& first, uint64_t& count) const {
    if (sectorsPerCluster == 0 || n == 0 || s > UINT64_MAX - n) return false;
    const uint64_t from = std::max(s, start);
    const uint64_t to = std::min(s + n, AreaEnd());
    if (from >= to) return false;
    first = map.First() + (from - start) / sectorsPerCluster;
    count = map.First() + (to - 1 - start) / sectorsPerCluster - first + 1;
    return true;
  }
  bool AnyInUse(const FileExtentList& extents) const {
    for (const FileExtent& e : extents) {
      uint64_t c = 0, n = 0;
      if (Clusters(e.startSector, e.sectorCount, c, n) && map.AnyUsed(c, n)) return true;
    }
    return false;
  }
  // Every cluster of the runs in use; false when a run reaches outside the map.
  bool AllInUse(const FileExtentList& extents) const {
    for (const FileExtent& e : extents) {
      uint64_t c = 0, n = 0;
      if (e.startSector < start || e.sectorCount > AreaEnd() - std::min(AreaEnd(), e.startSector) ||
          !Clusters(e.startSector, e.sectorCount, c, n) || !map.AllUsed(c, n)) {
        return false;
      }
    }
    return !extents.empty();
  }
};

// The allocation the volume's cluster walks read: for FAT kinds the FAT copy, for exFAT the
// allocation bitmap, for a live NTFS volume $Bitmap. False when the volume has none.
bool LoadAllocation(const VolumeRecord& v, ClusterAllocation& a) {
  if (IsFatKind(v.fsKind)) {
    FatGeometry g;
    if (!GetFatGeometry(v, g) || !FatClustersInUse(v, a.map)) return false;
    a.start = g.dataStart;
    a.sectorsPerCluster = g.sectorsPerCluster;
    return true;
  }
  if (IsExfatKind(v.fsKind)) {
    ExfatGeometry g;
    if (!GetExfatGeometry(v, g) || !v.bitmapCopy || v.bitmapCopyBytes == 0) return false;
    // Bit i is cluster i + 2, as the walks read the bitmap.
    a.map.Assign(2, v.bitmapCopy, std::min<uint64_t>(uint64_t{v.bitmapCopyBytes} * 8, g.clusterCount));
    a.start = g.heapStart;
    a.sectorsPerCluster = g.sectorsPerCluster;
    return true;
  }
  if (v.fsKind == kFsKindNtfs && IsNtfsBootSector(v.bootSector)) {
    a.sectorsPerCluster = NtfsSectorsPerCluster(v.bootSector);
    a.start = v.startSector;
    return a.sectorsPerCluster != 0 && NtfsClustersInUse(v, a.map);
  }
  return false;
}

// Which folders of a live FAT or exFAT volume belong to its live tree: the root, and every
// existing folder whose parent does. The lost-files folder and placeholders (deleted folders) do
// not. Memoised; every walk up is bounded by the record count.
class LiveTree {
 public:
  explicit LiveTree(const VolumeRecord& v) : v_(v), state_(v.nextId, kUnknown) {
    if (kRootFolderId < state_.size()) state_[kRootFolderId] = kHeld;
    if (kLostFolderId < state_.size()) state_[kLostFolderId] = kNotHeld;
  }
  // An existing file or folder whose folders up to the root are all existing.
  bool Holds(const FileRecord& r) { return IsExistingRecord(r) && FolderHeld(r.parent); }

 private:
  enum : uint8_t { kUnknown, kHeld, kNotHeld };
  bool FolderHeld(uint32_t id) {
    path_.clear();
    uint8_t result = kNotHeld;
    for (uint32_t cur = id, steps = 0; steps <= v_.nextId; ++steps) {
      if (cur >= state_.size()) break;
      if (state_[cur] != kUnknown) {
        result = state_[cur];
        break;
      }
      const FileRecord* r = FindFileRecord(v_, cur);
      if (!r || !IsFolderRecord(*r) || !IsExistingRecord(*r)) break;
      path_.push_back(cur);
      cur = r->parent;
    }
    for (uint32_t p : path_) state_[p] = result;
    return result == kHeld;
  }
  const VolumeRecord& v_;
  std::vector<uint8_t> state_;
  std::vector<uint32_t> path_;
};

// The clusters an exFAT file's FAT chain gives for its size, when the chain is whole: every link
// within the heap and the end-of-chain mark where the size is covered.
bool ExfatChainCoversSize(const VolumeRecord& v, const ExfatGeometry& g, uint32_t first, uint64_t size,
                          std::vector<uint32_t>& out) {
  out.clear();
  if (!v.fatCopy || size == 0 || g.clusterBytes == 0) return false;
  const uint64_t wanted = size / g.clusterBytes + (size % g.clusterBytes != 0 ? 1 : 0);
  if (wanted > g.clusterCount) return false;
  uint32_t c = first;
  for (uint64_t k = 1; k <= wanted; ++k) {
    if (!ExfatClusterInRange(g, c) || v.fatCopyBytes < 4 || uint64_t{c} * 4 > uint64_t{v.fatCopyBytes} - 4) return false;
    out.push_back(c);
    const uint32_t next = LoadLe32(v.fatCopy + uint64_t{c} * 4);
    if (k == wanted) return next == kExfatChainEnd;
    if (!ExfatClusterInRange(g, next)) return false;
    c = next;
  }
  return false;
}

// How sure a file's place is. Exact: read from the volume's own record of it (an NTFS run list, a
// run kept in an exFAT entry set, a whole chain, a single cluster). Guessed: not read from a chain
// or run list the volume holds.
enum class Place { kExact, kGuessed };

// The place of a file, given the map the volume's walks read (inUse, or null).
Place PlaceOf(const VolumeRecord& v, const FileRecord& r, const ClusterUseMap* inUse) {
  if (IsFatKind(v.fsKind)) {
    FatGeometry g;
    if (!GetFatGeometry(v, g) || !FatClusterInRange(g, r.extraBytes)) return Place::kExact;
    const uint64_t clusterBytes = uint64_t{g.sectorsPerCluster} * kSectorSize;
    const uint64_t clusters = r.size / clusterBytes + (r.size % clusterBytes != 0 ? 1 : 0);
    if (clusters <= 1) return Place::kExact;  // one cluster: its place is its start
    // An existing file, in the live tree or found outside it (formatted over, or its folder lost),
    // is sure only of a whole chain of its own: a chain that ends early, reads a free or bad
    // cluster or loops says nothing of where the rest lay, nor do free entries.
    if (IsExistingRecord(r)) return FatChainCoversSize(v, r.extraBytes, r.size) ? Place::kExact : Place::kGuessed;
    // A deleted file's chain is freed: the free clusters after its start that it is read as are
    // where the volume would have put it, not where it was put. Files written in turns, or over
    // a file deleted since, lie elsewhere, and nothing the volume still holds tells them apart.
    return Place::kGuessed;
  }
  if (IsExfatKind(v.fsKind)) {
    // A file without a FAT chain keeps its run in its entry set. One that followed the FAT was not
    // contiguous when written: only its whole chain, read as such, places it.
    if ((r.flags & kFlagFragmentedVideo) == 0) return Place::kExact;
    ExfatGeometry g;
    if (!GetExfatGeometry(v, g) || r.size <= g.clusterBytes) return Place::kExact;
    std::vector<uint32_t> chain;
    if (!v.fatCopy || !ExfatChainCoversSize(v, g, r.extraBytes, r.size, chain)) return Place::kGuessed;
    std::vector<uint32_t> read;
    CollectExfatFileClusters(read, r.extraBytes, v, r, r.size, inUse);
    return read == chain ? Place::kExact : Place::kGuessed;
  }
  return Place::kExact;  // NTFS: the record's run list
}

// The runs of an exFAT file's whole FAT chain, when it followed the FAT and the chain is whole:
// some systems leave a deleted file's chain in place, and a cluster of it that a live file holds
// now was the file's own.
bool ExfatChainRuns(const VolumeRecord& v, const FileRecord& r, FileExtentList& out) {
  out.clear();
  ExfatGeometry g;
  std::vector<uint32_t> chain;
  if (!IsExfatKind(v.fsKind) || (r.flags & kFlagFragmentedVideo) == 0 || !GetExfatGeometry(v, g) ||
      !ExfatChainCoversSize(v, g, r.extraBytes, r.size, chain)) {
    return false;
  }
  for (uint32_t c : chain) AppendExfatCluster(out, 0, g, c);
  return true;
}

// The runs a copy of the file reads (as GetFileExtents gives them), without holes.
bool ReadRuns(const VolumeRecord& v, uint32_t id, const FileRecord& r, const ClusterUseMap* inUse,
              FileExtentList& out) {
  out.clear();
  if (PartitionKindHasFat(v)) {
    GetFatFileExtents(v, out, r, inUse);
  } else if (v.fsKind == kFsKindExfat || (v.fsKind == kFsKindRebuiltExfat && v.fatCopy)) {
    GetExfatFileExtents(out, v, r, inUse);
  } else {
    GetFileExtents(out, v, id);
  }
  out.erase(std::remove_if(out.begin(), out.end(), [](const FileExtent& e) { return e.sparse || e.sectorCount == 0; }),
            out.end());
  return !out.empty();
}

// The sector runs of the files of a live tree, sorted, for the test whether a file found outside
// it reads clusters one of them reads.
class HeldRuns {
 public:
  void Add(const FileExtentList& extents) {
    for (const FileExtent& e : extents) runs_.emplace_back(e.startSector, e.startSector + e.sectorCount);
  }
  void Finish() {
    std::sort(runs_.begin(), runs_.end());
    // Each run's end becomes the largest end so far, so one search answers an overlap.
    for (size_t i = 1; i < runs_.size(); ++i) runs_[i].second = std::max(runs_[i].second, runs_[i - 1].second);
  }
  bool Overlaps(const FileExtentList& extents) const {
    for (const FileExtent& e : extents) {
      const uint64_t end = e.startSector + e.sectorCount;
      // The runs starting before `end`: the last of them reaches furthest.
      auto it = std::lower_bound(runs_.begin(), runs_.end(), std::make_pair(end, uint64_t{0}));
      if (it != runs_.begin() && std::prev(it)->second > e.startSector) return true;
    }
    return false;
  }

 private:
  std::vector<std::pair<uint64_t, uint64_t>> runs_;
};

// Who holds a judged file: nobody (a deleted file, one found outside the live tree), the live tree
// of its volume, or, in a rebuilt volume, the lost volume (an existing file of exact place).
enum class SpanOwner : uint8_t { kNone, kLiveTree, kRebuilt };

// One run of a judged file for the overlap sweep.
struct Span {
  uint64_t start = 0;
  uint64_t end = 0;
  uint32_t id = 0;
  SpanOwner owner = SpanOwner::kNone;
  bool exact = false;  // its place is exact (Place::kExact)
  uint32_t written = 0;  // the later of its creation and modification times (PackedTimestamp; 0 unknown)
};

void AddMark(VolumeRecord& v, uint32_t id, uint16_t mark) {
  if (FileRecord* r = FindFileRecord(v, id)) r->flags = static_cast<uint16_t>(r->flags | mark);
}

// Two judged files that read a common cluster. Both of the live tree: their chains cross, or one
// was read on past where its chain failed; one read from its whole chain keeps its place against
// one that was not (marked guessed already), and of two whole chains neither can say the cluster
// is its own. One of them the volume holds: the other was written over. Both of exact place: the
// one written earlier was written over by the other (when their times tell). Otherwise which of
// them the cluster holds is a guess for both.
void MarkPair(VolumeRecord& v, const Span& a, const Span& b) {
  const bool aHeld = a.owner != SpanOwner::kNone, bHeld = b.owner != SpanOwner::kNone;
  if (a.id == b.id) {
    AddMark(v, a.id, kFlagPlaceGuessed);  // it would read a cluster twice
  } else if (a.owner == SpanOwner::kLiveTree && b.owner == SpanOwner::kLiveTree) {
    if (!a.exact || a.exact == b.exact) AddMark(v, a.id, kFlagPlaceGuessed);
    if (!b.exact || a.exact == b.exact) AddMark(v, b.id, kFlagPlaceGuessed);
  } else if (aHeld != bHeld) {
    AddMark(v, aHeld ? b.id : a.id, kFlagOverwritten);
  } else if (a.exact && b.exact && a.written != 0 && b.written != 0 && a.written != b.written) {
    AddMark(v, a.written < b.written ? a.id : b.id, kFlagOverwritten);
  } else {
    AddMark(v, a.id, kFlagPlaceGuessed);
    AddMark(v, b.id, kFlagPlaceGuessed);
  }
}

// Compared pair by pair while few runs cover one sector; a crowd larger than this over one sector
// (damaged entries that all name the same clusters) is marked guessed as a whole, so the sweep
// stays within this many comparisons per run.
constexpr size_t kMaxPairedRuns = 64;

// Every two judged runs that share a sector, found by one sweep over the runs sorted by start.
void MarkOverlaps(VolumeRecord& v, std::vector<Span>& spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  using EndOf = std::pair<uint64_t, size_t>;
  std::priority_queue<EndOf, std::vector<EndOf>, std::greater<EndOf>> ends;
  std::vector<size_t> active;                 // the runs that reach past the current start
  std::vector<size_t> slot(spans.size(), 0);  // where each run stands in `active`
  bool crowded = false;
  for (size_t i = 0; i < spans.size(); ++i) {
    const Span& s = spans[i];
    while (!ends.empty() && ends.top().first <= s.start) {
      const size_t gone = ends.top().second;
      ends.pop();
      const size_t last = active.back();
      active[slot[gone]] = last;
      slot[last] = slot[gone];
      active.pop_back();
    }
    if (active.size() >= kMaxPairedRuns) {
      // They all hold the sector s starts at.
      if (!crowded) {
        for (size_t k : active) AddMark(v, spans[k].id, kFlagPlaceGuessed);
        crowded = true;
      }
      AddMark(v, s.id, kFlagPlaceGuessed);
    } else {
      crowded = false;
      for (size_t k : active) MarkPair(v, spans[k], s);
    }
    slot[i] = active.size();
    active.push_back(i);
    ends.emplace(s.end, i);
  }
}

void AddSpans(std::vector<Span>& spans, const FileExtentList& runs, const FileRecord& r, SpanOwner owner, Place place) {
  const uint32_t written = std::max(r.created, r.modified);
  for (const FileExtent& e : runs) {
    if (e.startSector > UINT64_MAX - e.sectorCount) continue;
    spans.push_back({e.startSector, e.startSector + e.sectorCount, r.id, owner, place == Place::kExact, written});
  }
}

bool IsJudgedFile(const FileRecord* r) {
  return r && !IsFolderRecord(*r) && (r->flags & (kFlagResident | kFlagDataUnlocated)) == 0 && r->size != 0;
}

// A live volume: the files it no longer holds, against its own allocation. partner: the other
// half of a split volume (its existing files), or null.
void MarkLiveVolume(VolumeRecord& v, const VolumeRecord* partner) {
  const bool ntfs = v.fsKind == kFsKindNtfs;
  std::unique_ptr<LiveTree> tree = ntfs ? nullptr : std::make_unique<LiveTree>(v);
  // NTFS files in use read their run lists; FAT and exFAT files of the live tree read their chains,
  // which may be damaged or lost, so they are weighed too.
  std::vector<uint32_t> judged, live;
  bool anyOutsideTree = false;
  for (uint32_t id = kFirstFileId; id < v.nextId; ++id) {
    const FileRecord* r = FindFileRecord(v, id);
    if (!IsJudgedFile(r)) continue;
    if (ntfs ? IsExistingRecord(*r) : tree->Holds(*r)) {
      if (!ntfs) live.push_back(id);
      continue;
    }
    judged.push_back(id);
    anyOutsideTree = anyOutsideTree || IsExistingRecord(*r);
  }
  if (judged.empty() && live.empty()) return;
  ClusterAllocation allocation;
  const bool known = LoadAllocation(v, allocation);
  const ClusterUseMap* inUse = known ? &allocation.map : nullptr;

  // A file of the live tree whose chain does not give its place (a FAT zeroed or damaged: a chain
  // that ends early, reads a free or bad cluster, loops) is read as far as the evidence allows
  // and marked guessed. Files found outside the tree are weighed against the runs of those read
  // from their whole chains.
  std::vector<Span> spans;
  spans.reserve(judged.size() + live.size());
  HeldRuns heldRuns;
  FileExtentList runs, chainRuns;
  for (uint32_t id : live) {
    FileRecord* r = FindFileRecord(v, id);
    if (!r || !ReadRuns(v, id, *r, inUse, runs)) continue;
    const Place place = PlaceOf(v, *r, inUse);
    if (place == Place::kGuessed) {
      r->flags |= kFlagPlaceGuessed;
    } else if (anyOutsideTree) {
      heldRuns.Add(runs);
    }
    AddSpans(spans, runs, *r, SpanOwner::kLiveTree, place);
  }
  if (anyOutsideTree && partner) {
    LiveTree partnerTree(*partner);
    for (uint32_t id = kFirstFileId; id < partner->nextId; ++id) {
      const FileRecord* r = FindFileRecord(*partner, id);
      if (IsJudgedFile(r) && partnerTree.Holds(*r) && PlaceOf(*partner, *r, nullptr) == Place::kExact &&
          ReadRuns(*partner, id, *r, nullptr, runs)) {
        heldRuns.Add(runs);
      }
    }
  }
  heldRuns.Finish();

  for (uint32_t id : judged) {
    FileRecord* r = FindFileRecord(v, id);
    if (!r || !ReadRuns(v, id, *r, inUse, runs)) continue;
    const Place place = PlaceOf(v, *r, inUse);
    // A file of the volume whose folder was lost: its own chain or run, in use, read by no file of
    // the live tree. The volume holds it.
    if (IsExistingRecord(*r) && place == Place::kExact && known && allocation.AllInUse(runs) &&
        !heldRuns.Overlaps(runs)) {
      continue;
    }
    if (place == Place::kGuessed) r->flags |= kFlagPlaceGuessed;
    if (known && (allocation.AnyInUse(runs) || (ExfatChainRuns(v, *r, chainRuns) && allocation.AnyInUse(chainRuns)))) {
      r->flags |= kFlagOverwritten;
    }
    AddSpans(spans, runs, *r, SpanOwner::kNone, place);
  }
  MarkOverlaps(v, spans);
}

// A live volume as the rebuilt volumes on its sectors see it: what it gives to files now, and where
// each of its own files begins and how large it is (a rebuilt volume may list the live volume's
// own files again, from directories the deep scan found: those are not written over).
struct LiveVolume {
  ClusterAllocation allocation;
  std::vector<std::pair<uint64_t, uint64_t>> files;  // first sector, size; sorted
  bool HoldsFile(uint64_t firstSector, uint64_t size) const {
    return std::binary_search(files.begin(), files.end(), std::make_pair(firstSector, size));
  }
};

// The first sector and size of every file the live tree of `from` holds.
void AddHeldFiles(const VolumeRecord& from, LiveVolume& live) {
  const bool ntfs = from.fsKind == kFsKindNtfs;
  std::unique_ptr<LiveTree> tree = ntfs ? nullptr : std::make_unique<LiveTree>(from);
  FileExtentList runs;
  for (uint32_t id = kFirstFileId; id < from.nextId; ++id) {
    const FileRecord* r = FindFileRecord(from, id);
    if (!IsJudgedFile(r) || !(ntfs ? IsExistingRecord(*r) : tree->Holds(*r))) continue;
    if (ReadRuns(from, id, *r, nullptr, runs)) live.files.emplace_back(runs.front().startSector, r->size);
  }
}

// A rebuilt volume: every file is found, its existing files of exact place stand for what the
// lost volume held; `over` are the live volumes that may have been written over it.
void MarkRebuiltVolume(VolumeRecord& v, const std::vector<const LiveVolume*>& over) {
  ClusterAllocation own;
  const ClusterUseMap* inUse = LoadAllocation(v, own) ? &own.map : nullptr;
  std::vector<Span> spans;
  FileExtentList runs;
  for (uint32_t id = kFirstFileId; id < v.nextId; ++id) {
    FileRecord* r = FindFileRecord(v, id);
    if (!IsJudgedFile(r) || !ReadRuns(v, id, *r, inUse, runs)) continue;
    const Place place = PlaceOf(v, *r, inUse);
    if (place == Place::kGuessed) r->flags |= kFlagPlaceGuessed;
    for (const LiveVolume* live : over) {
      if (live->allocation.AnyInUse(runs) && !live->HoldsFile(runs.front().startSector, r->size)) {
        r->flags |= kFlagOverwritten;
      }
    }
    AddSpans(spans, runs, *r, IsExistingRecord(*r) && place == Place::kExact ? SpanOwner::kRebuilt : SpanOwner::kNone,
             place);
  }
  MarkOverlaps(v, spans);
}

bool IsMarkedKind(const VolumeRecord& v) {
  return v.nextId > kFirstFileId && (IsFatKind(v.fsKind) || IsExfatKind(v.fsKind) || v.fsKind == kFsKindNtfs);
}

}  // namespace

void MarkUnsureFiles(VolumeRecord& volume) {
  if (!IsMarkedKind(volume)) return;
  if (IsLiveVolume(volume)) {
    MarkLiveVolume(volume, nullptr);
  } else {
    MarkRebuiltVolume(volume, {});
  }
}

void MarkUnsureFilesOfVolumes(VolumeList& volumes) {
  // The live volumes by device, start and kind (the two halves of a split volume make one), read
  // the first time a rebuilt volume needs them.
  using LiveKey = std::tuple<std::u16string, uint64_t, uint32_t>;
  std::map<LiveKey, std::unique_ptr<LiveVolume>> lives;
  auto keyOf = [](const VolumeRecord& v) { return LiveKey{v.devicePath, v.startSector, v.fsKind}; };
  for (VolumeRecord& v : volumes) {
    if (!IsMarkedKind(v)) continue;
    if (IsLiveVolume(v)) {
      const VolumeRecord* partner = nullptr;
      if (v.splitKind == kSplitDeleted) {
        for (const VolumeRecord& other : volumes) {
          if (&other != &v && other.splitKind == kSplitExisting && keyOf(other) == keyOf(v)) partner = &other;
        }
      }
      MarkLiveVolume(v, partner);
      continue;
    }
    std::vector<const LiveVolume*> over;
    for (const VolumeRecord& live : volumes) {
      if (!IsLiveVolume(live) || live.devicePath != v.devicePath) continue;
      std::unique_ptr<LiveVolume>& known = lives[keyOf(live)];
      if (!known) {
        known = std::make_unique<LiveVolume>();
        if (!LoadAllocation(live, known->allocation)) known->allocation.sectorsPerCluster = 0;  // it answers nothing
        for (const VolumeRecord& half : volumes) {
          if (IsLiveVolume(half) && keyOf(half) == keyOf(live)) AddHeldFiles(half, *known);
        }
        std::sort(known->files.begin(), known->files.end());
      }
      if (known->allocation.sectorsPerCluster != 0 && std::find(over.begin(), over.end(), known.get()) == over.end()) {
        over.push_back(known.get());
      }
    }
    MarkRebuiltVolume(v, over);
  }
}
