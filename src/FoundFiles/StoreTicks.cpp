#include "FoundFiles/StoreTicks.h"

#include <string_view>
#include <unordered_map>

#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/StoreQueries.h"

namespace {

constexpr uint32_t kFamilyNtfs = 1, kFamilyFat = 2, kFamilyExfat = 3, kFamilyCarved = 4;

// Parsed and rebuilt volumes of one file system are one family: a volume shown from its boot
// sector while the scan ran may come back rebuilt or split into existing and deleted files.
uint32_t FamilyOf(uint32_t fsKind) {
  switch (fsKind) {
    case kFsKindNtfs: return kFamilyNtfs;
    case kFsKindFat16:
    case kFsKindFat32:
    case kFsKindRebuiltFat: return kFamilyFat;
    case kFsKindExfat:
    case kFsKindRebuiltExfat: return kFamilyExfat;
    case kFsKindCarved: return kFamilyCarved;
    default: return 100 + fsKind;
  }
}

bool IsChildOf(uint32_t parent, uint32_t child) { return child != parent && child != kRootFolderId && child != 0; }

// Finds the items of one volume, with the name lists of its folders made once when first asked.
class VolumeLookup {
 public:
  explicit VolumeLookup(const VolumeRecord& volume) : volume_(volume) {}

  // How well a record matches a ticked file: where its data starts as well; its size and its being
  // deleted or not; its size alone. A folder found is always a full match.
  enum Match : uint32_t { kNoMatch = 0, kSizeOnly = 1, kSizeAndState = 2, kExact = 3 };
  struct Found {
    uint32_t id = 0;
    Match match = kNoMatch;
  };

  Found Locate(const TickedItem& item) {
    if (item.path.empty())
      return item.folder && FindFileRecord(volume_, kRootFolderId) ? Found{kRootFolderId, kExact} : Found{};
    if (FamilyOf(volume_.fsKind) == kFamilyCarved && !item.folder) return {LocateCarved(item), kExact};
    return Descend(kRootFolderId, item, 0);
  }

 private:
  using Names = std::unordered_multimap<std::u16string_view, uint32_t>;

  const Names& ChildrenOf(uint32_t folder) {
    auto [at, made] = names_.try_emplace(folder);
    if (!made) return at->second;
    const FileRecord* r = FindFileRecord(volume_, folder);
    if (r && r->children)
      for (uint32_t k = 0; k < r->childCount; ++k) {
        const uint32_t child = r->children[k];
        const FileRecord* c = IsChildOf(folder, child) ? FindFileRecord(volume_, child) : nullptr;
        if (c && c->parent == folder) at->second.emplace(RecordName(*c), child);
      }
    return at->second;
  }

  // Each folder of that name is tried in turn: deleted folders may share a name with a live one.
  // A file is the one of its name and size; where its data starts, and then its being deleted,
  // only tell apart files that share both, since the start of a deleted FAT32 file may be settled
  // only when the scan ends.
  Found Descend(uint32_t folder, const TickedItem& item, size_t depth) {
    const bool last = depth + 1 == item.path.size();
    const auto [first, end] = ChildrenOf(folder).equal_range(item.path[depth]);
    Found best;
    for (auto it = first; it != end && best.match != kExact; ++it) {
      const FileRecord* r = FindFileRecord(volume_, it->second);
      if (r == nullptr) continue;
      Found here;
      if (!last) {
        if (IsFolderRecord(*r)) here = Descend(it->second, item, depth + 1);
      } else if (IsFolderRecord(*r) == item.folder) {
        if (item.folder || (r->size == item.size && r->location == item.location))
          here = {it->second, kExact};
        else if (r->size == item.size)
          here = {it->second, (GetRecordKind(*r) == kKindDeletedFile) == item.deleted ? kSizeAndState : kSizeOnly};
      }
      if (here.match > best.match) best = here;
    }
    return best;
  }

  // A carved file is where it starts on the disk, whatever name its metadata gave it.
  uint32_t LocateCarved(const TickedItem& item) {
    if (!carvedMade_) {
      carvedMade_ = true;
      for (uint32_t id = kRootFolderId + 1; id < volume_.nextId; ++id) {
        const FileRecord* r = FindFileRecord(volume_, id);
        if (r && !IsFolderRecord(*r)) carved_.emplace(r->location, id);
      }
    }
    const auto [first, end] = carved_.equal_range(item.location);
    for (auto it = first; it != end; ++it) {
      const FileRecord* r = FindFileRecord(volume_, it->second);
      if (r && r->typeId == item.typeId) return it->second;
    }
    return 0;
  }

  const VolumeRecord& volume_;
  std::unordered_map<uint32_t, Names> names_;
  bool carvedMade_ = false;
  std::unordered_multimap<uint64_t, uint32_t> carved_;
};

}  // namespace

std::vector<TickedItem> TakeStoreTicks(FoundFileStore& store) {
  // A folder reads as ticked whole when all its files are, whichever view they were ticked in.
  RecomputeCheckStates(store, kViewModeFolders);
  StoreReadLock lock(store.StoreLock);
  std::vector<TickedItem> items;
  for (uint32_t i = kCarvedVolumeIndex; i < store.volumeCount; ++i) {
    const VolumeRecord& volume = store.volumes[i];
    const uint32_t family = FamilyOf(volume.fsKind);
    std::vector<bool> seen(volume.nextId + 1u, false);
    // Down from the root: an item ticked whole is kept, a folder ticked in part is entered.
    struct Step {
      uint32_t id;
      size_t depth;
    };
    std::vector<Step> steps{{kRootFolderId, 0}};
    std::vector<std::u16string> path;
    while (!steps.empty()) {
      const Step step = steps.back();
      steps.pop_back();
      const FileRecord* r = FindFileRecord(volume, step.id);
      if (r == nullptr || step.id >= seen.size() || seen[step.id]) continue;
      seen[step.id] = true;
      path.resize(step.depth);
      if (step.id != kRootFolderId) path.emplace_back(RecordName(*r));
      const uint32_t state = GetRecordCheckState(*r);
      if (state == kCheckFull) {
        TickedItem item;
        item.family = family;
        item.volumeStart = volume.startSector;
        item.path = path;
        item.folder = IsFolderRecord(*r);
        if (!item.folder) {
          item.location = r->location;
          item.size = r->size;
          item.typeId = r->typeId;
          item.deleted = GetRecordKind(*r) == kKindDeletedFile;
        }
        items.push_back(std::move(item));
      } else if (state == kCheckPartial && IsFolderRecord(*r) && r->children) {
        for (uint32_t k = 0; k < r->childCount; ++k)
          if (IsChildOf(step.id, r->children[k])) steps.push_back({r->children[k], path.size()});
      }
    }
  }
  return items;
}

void KeepStoreTicks(FoundFileStore& store) {
  std::vector<TickedItem> items = TakeStoreTicks(store);
  StoreWriteLock lock(store.StoreLock);
  store.keptTicks = std::move(items);
}

uint32_t PutBackStoreTicks(FoundFileStore& store, const std::vector<TickedItem>& items) {
  if (items.empty()) return 0;
  uint32_t found = 0;
  bool viewsBuilt = false;
  {
    StoreWriteLock lock(store.StoreLock);
    viewsBuilt = store.viewsBuilt;
    std::unordered_map<uint32_t, VolumeLookup> lookups;
    for (const TickedItem& item : items) {
      auto lookup = [&](uint32_t index) { return lookups.try_emplace(index, store.volumes[index]).first->second.Locate(item); };
      auto mark = [&](uint32_t index, uint32_t id) {
        FileRecord* r = FindFileRecord(store.volumes[index], id);
        if (r == nullptr) return false;
        SetRecordCheckState(*r, kCheckFull);
        if (item.folder) SetSubtreeCheckState(store, index, id, kCheckFull);
        return true;
      };
      // The volumes that start where it started: the same volume read again, or its existing and
      // deleted parts. A folder is ticked in each of them (its files may lie in both parts); a
      // file where it matches best.
      uint32_t bestIndex = 0;
      VolumeLookup::Found best;
      bool ticked = false;
      for (uint32_t i = kCarvedVolumeIndex; i < store.volumeCount; ++i) {
        const VolumeRecord& v = store.volumes[i];
        if (FamilyOf(v.fsKind) != item.family || v.startSector != item.volumeStart) continue;
        const VolumeLookup::Found hit = lookup(i);
        if (hit.id == 0) continue;
        if (item.folder) {
          ticked = mark(i, hit.id) || ticked;
        } else if (hit.match > best.match) {
          best = hit;
          bestIndex = i;
        }
      }
      if (best.id != 0) ticked = mark(bestIndex, best.id);
      // Else the first other volume of its family that holds it.
      for (uint32_t i = kCarvedVolumeIndex; !ticked && i < store.volumeCount; ++i) {
        const VolumeRecord& v = store.volumes[i];
        if (FamilyOf(v.fsKind) != item.family || v.startSector == item.volumeStart) continue;
        const VolumeLookup::Found hit = lookup(i);
        if (hit.id != 0) ticked = mark(i, hit.id);
      }
      if (ticked) ++found;
    }
  }
  RecomputeCheckStates(store, kViewModeFolders);
  if (viewsBuilt)
    for (int32_t view = 0; view < static_cast<int32_t>(kViewCount); ++view) RecomputeCheckStates(store, view);
  return found;
}
