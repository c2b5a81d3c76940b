#include "FoundFiles/RecordBuild.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "Base/CheckedHeap.h"
#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "Base/Seams.h"
#include "Base/TextConvert.h"
#include "Base/Trace.h"
#include "FoundFiles/FileTypeCatalogue.h"

namespace {

Seam<RecycleBinRepair> g_recycleBinRepair{"RecycleBinRepair", SeamSide::kEngine};

constexpr uint16_t kTagMoveFoldersBuffer = 769;
constexpr uint16_t kTagMoveOthersBuffer = 782;
constexpr uint16_t kTagDupFat = 855;
constexpr uint16_t kTagDupBitmap = 862;
constexpr uint16_t kTagDupName = 875;
constexpr uint16_t kTagDupChildren = 882;
constexpr uint16_t kTagDupExtra = 888;
constexpr uint32_t kFirstChildSlots = 8;

// Parent cycles cut so far (in any volume); lets a long pass notice that one of its walks
// changed the tree under it.
std::atomic<uint64_t> g_parentCycleCuts{0};

struct Totals {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// What a record contributes to the folders above it.
Totals TotalsOf(const FileRecord& r) {
  if (IsFolderRecord(r)) return {r.filesBelow, r.size};
  return {1, r.size};
}

bool IsPresentFolder(const FileRecord* r) { return r && IsFolderRecord(*r); }

uint32_t* AllocIds(uint32_t count, uint16_t tag) {
  return static_cast<uint32_t*>(AllocMem(count * static_cast<uint32_t>(sizeof(uint32_t)), tag));
}

// A checked-heap copy of a whole checked block (its true length, whatever a count field says).
template <typename T>
T* CopyBlock(const T* block, uint16_t tag) {
  if (!block) return nullptr;
  uint32_t bytes = CheckedBlockSize(block);
  if (bytes == 0) return nullptr;
  void* copy = AllocMem(bytes, tag);
  std::memcpy(copy, block, bytes);
  return static_cast<T*>(copy);
}

// An exact copy of a child array (capacity = count); null when empty.
uint32_t* CopyChildIds(const uint32_t* ids, uint32_t count, uint16_t tag) {
  if (!ids || count == 0) return nullptr;
  uint32_t* copy = AllocIds(count, tag);
  std::memcpy(copy, ids, count * sizeof(uint32_t));
  return copy;
}

template <typename Owner>
uint32_t AppendChildIdTo(Owner& owner, uint32_t id) {
  if (!owner.children) {
    owner.children = AllocIds(kFirstChildSlots, kTagFirstChildren);
    owner.childCapacity = kFirstChildSlots;
    owner.childCount = 0;
  } else if (owner.childCount >= owner.childCapacity) {
    uint32_t cap = owner.childCapacity;
    uint32_t grown = cap < 5 ? cap + 2 : cap + cap / 2;
    uint32_t* fresh = AllocIds(grown, kTagGrownChildren);
    std::memcpy(fresh, owner.children, owner.childCount * sizeof(uint32_t));
    FreeMem(owner.children);
    owner.children = fresh;
    owner.childCapacity = grown;
  }
  owner.children[owner.childCount] = id;
  return owner.childCount++;
}

template <typename Owner>
bool RemoveChildIdFrom(Owner& owner, uint32_t id) {
  for (uint32_t i = 0; i < owner.childCount; ++i) {
    if (owner.children[i] != id) continue;
    std::memmove(owner.children + i, owner.children + i + 1,
                 (owner.childCount - i - 1) * sizeof(uint32_t));
    --owner.childCount;
    return true;
  }
  return false;
}

// One step up a parent chain as every upward walk sees it; 0 where the walk ends (the root, an
// absent record). A record that is its own parent (other than the root) steps onto itself, so
// it shows as a cycle.
uint32_t UpStep(const VolumeRecord& volume, uint32_t id) {
  if (id == kRootFolderId) return 0;
  const FileRecord* r = FindFileRecord(volume, id);
  return r ? r->parent : 0;
}

// Adds (or takes off) totals to startId and every folder above it, not to the root.
void AdjustAncestorTotals(VolumeRecord& volume, uint32_t startId, Totals t, bool add) {
  if (t.files == 0 && t.bytes == 0) return;
  BreakParentCycle(volume, startId);
  uint32_t id = startId;
  for (uint32_t steps = 0; steps <= volume.nextId; ++steps) {
    if (id == 0 || id == kRootFolderId) return;
    FileRecord* r = FindFileRecord(volume, id);
    if (!r || r->parent == id) return;
    if (add) {
      r->filesBelow += static_cast<uint32_t>(t.files);
      r->size += t.bytes;
    } else {
      r->filesBelow -= std::min<uint32_t>(r->filesBelow, static_cast<uint32_t>(t.files));
      r->size -= std::min(r->size, t.bytes);
    }
    if (r->parent == kRootFolderId) return;
    id = r->parent;
  }
}

// Sets the totals of every folder below (and at) top from the child lists; returns top's
// contribution. `visited` spans the volume's ids; records already visited count nowhere else.
Totals RecountFrom(VolumeRecord& volume, uint32_t top, std::vector<bool>& visited) {
  if (top >= visited.size() || visited[top]) return {};
  FileRecord* topRecord = FindFileRecord(volume, top);
  if (!topRecord) return {};
  visited[top] = true;
  if (!IsFolderRecord(*topRecord)) return TotalsOf(*topRecord);

  struct Frame {
    FileRecord* record;
    uint32_t next;
    Totals sum;
  };
  std::vector<Frame> stack{{topRecord, 0, {}}};
  Totals result;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next < frame.record->childCount) {
      uint32_t c = frame.record->children[frame.next++];
      if (c == kRootFolderId || c >= visited.size() || visited[c]) continue;
      FileRecord* child = FindFileRecord(volume, c);
      if (!child) continue;
      visited[c] = true;
      if (IsFolderRecord(*child)) {
        stack.push_back({child, 0, {}});
      } else {
        frame.sum.files += 1;
        frame.sum.bytes += child->size;
      }
      continue;
    }
    frame.record->filesBelow = static_cast<uint32_t>(frame.sum.files);
    frame.record->size = frame.sum.bytes;
    Totals done = frame.sum;
    stack.pop_back();
    if (stack.empty()) {
      result = done;
    } else {
      stack.back().sum.files += done.files;
      stack.back().sum.bytes += done.bytes;
    }
  }
  return result;
}

// Re-parents a record (cutting the link that closed a cycle). When it was listed by its old
// parent it is listed by the new one, its subtree's totals are recounted and added above.
void MoveUnder(VolumeRecord& volume, uint32_t id, uint32_t newParent) {
  FileRecord* r = FindFileRecord(volume, id);
  if (!r) return;
  FileRecord* oldParent = FindFileRecord(volume, r->parent);
  bool listed = oldParent && RemoveChildId(*oldParent, id);
  r->parent = newParent;
  g_parentCycleCuts.fetch_add(1, std::memory_order_relaxed);
  Trace(u"Parent cycle cut at record " + U16(std::to_string(id)));
  FileRecord* parent = FindFileRecord(volume, newParent);
  if (!listed || !IsPresentFolder(parent) || newParent == id) return;
  AppendChildId(*parent, id);
  std::vector<bool> visited(volume.nextId, false);
  Totals t = RecountFrom(volume, id, visited);
  AdjustAncestorTotals(volume, newParent, t, true);
}

bool IsPlaceholderFolder(const FileRecord* r) {
  if (!IsPresentFolder(r) || r->parent != kRootFolderId) return false;
  std::u16string_view name = RecordName(*r);
  return name.size() == 11 && name.substr(0, 3) == u"Dir";
}

void ReleaseRecordPointers(FileRecord& r) {
  ReleaseRecordName(r);
  FreeMem(r.children);
  FreeMem(r.extra);
}

// Frees whatever the slots of a FileRecord bucket own, then the bucket.
void ReleaseRecordBucket(VolumeRecord& volume, uint32_t bucket) {
  auto* slots = static_cast<FileRecord*>(volume.buckets[bucket]);
  if (!slots) return;
  const uint32_t n = RecordSlotsInUse(volume, bucket);
  for (uint32_t i = 0; i < n; ++i)
    if (slots[i].name || slots[i].children || slots[i].extra) ReleaseRecordPointers(slots[i]);
  FreeMem(slots);
  volume.buckets[bucket] = nullptr;
}

void ReleaseViewBucket(VolumeRecord& view, uint32_t bucket) {
  auto* slots = static_cast<ViewNode*>(view.buckets[bucket]);
  if (!slots) return;
  const uint32_t n = RecordSlotsInUse(view, bucket);
  for (uint32_t i = 0; i < n; ++i) FreeViewNode(&slots[i]);
  FreeMem(slots);
  view.buckets[bucket] = nullptr;
}

std::u16string Decimal(uint64_t value, int width) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llu", width, static_cast<unsigned long long>(value));
  return U16(text);
}

// Frees the pointers a refused record brought along when its maker is this file.
void DiscardRecord(FileRecord& r) {
  ReleaseRecordPointers(r);
  r = FileRecord{};
}

}  // namespace

// --- Single records -----------------------------------------------------------------------------

char16_t* CopyNameToHeap(std::u16string_view text, uint16_t tag) {
  // A name from disk is short; anything near 2 GiB of text is not a name.
  size_t units = std::min<size_t>(text.size(), (UINT32_MAX / sizeof(char16_t)) - 1);
  auto* copy = static_cast<char16_t*>(AllocMem(static_cast<uint32_t>((units + 1) * sizeof(char16_t)), tag));
  std::memcpy(copy, text.data(), units * sizeof(char16_t));
  copy[units] = 0;
  return copy;
}

void InitFileRecord(FileRecord& record, uint32_t parent, std::u16string_view name, uint32_t kind) {
  record = FileRecord{};
  record.parent = parent;
  record.name = CopyNameToHeap(name, kTagNewRecordName);
  SetRecordKind(record, kind);
}

void SetRecordName(FileRecord& record, std::u16string_view text) {
  char16_t* fresh = CopyNameToHeap(text, kTagRenameName);
  ReleaseRecordName(record);
  record.name = fresh;
}

void ReleaseRecordName(FileRecord& record) {
  if (!(record.flags & kFlagPooledName)) FreeMem(record.name);
  record.name = nullptr;
  record.flags = static_cast<uint16_t>(record.flags & ~kFlagPooledName);
}

void FreeFileRecord(FileRecord* record) {
  if (!record) return;
  ReleaseRecordPointers(*record);
  *record = FileRecord{};
}

void FreeViewNode(ViewNode* node) {
  if (!node) return;
  FreeMem(node->children);
  *node = ViewNode{};
}

void CopyFileRecord(const FileRecord& source, FileRecord& target) {
  if (!source.name) return;
  target = source;
  target.name = CopyNameToHeap(RecordName(source), kTagCopyName);
  target.flags = static_cast<uint16_t>(target.flags & ~kFlagPooledName);
  // FAT and exFAT records keep the first cluster in extraBytes without any extra, and a video
  // keeps its piece count there: the block's own length is what gets copied.
  target.extra = CopyBlock(source.extra, kTagCopyExtra);
  target.children = nullptr;
  target.childCount = 0;
  target.childCapacity = 0;
  target.thumbnail = nullptr;
  if (IsFolderRecord(target)) {
    // A copy holds nothing yet; its totals grow as copies of its children are added.
    target.filesBelow = 0;
    target.size = 0;
  }
}

bool IsRecycleBinName(const FileRecord& record) {
  static constexpr std::u16string_view kRecycle = u"$RECYCLE.BIN";
  std::u16string_view name = RecordName(record);
  if (name.size() != kRecycle.size() || name[0] != u'$') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t c = name[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    if (c != kRecycle[i]) return false;
  }
  return true;
}

// --- Child arrays -------------------------------------------------------------------------------

uint32_t AppendChildId(FileRecord& owner, uint32_t id) { return AppendChildIdTo(owner, id); }
uint32_t AppendChildId(ViewNode& owner, uint32_t id) { return AppendChildIdTo(owner, id); }
bool RemoveChildId(FileRecord& owner, uint32_t id) { return RemoveChildIdFrom(owner, id); }

bool GetChildIds(const VolumeRecord& volume, const FileRecord* record, std::vector<uint32_t>& list,
                 bool foldersOnly) {
  list.clear();
  if (!IsPresentFolder(record) || !record->children) return false;
  for (uint32_t i = 0; i < record->childCount; ++i) {
    uint32_t c = record->children[i];
    if (c == kRootFolderId) continue;
    if (foldersOnly && !IsPresentFolder(FindFileRecord(volume, c))) continue;
    list.push_back(c);
  }
  return !list.empty();
}

bool ReplaceChildIds(FileRecord& record, const std::vector<uint32_t>& kept,
                     const std::vector<uint32_t>& dropped) {
  if (!dropped.empty()) {
    FreeMem(record.children);
    uint32_t n = static_cast<uint32_t>(kept.size());
    record.children = CopyChildIds(kept.data(), n, kTagReplacedChildren);
    record.childCount = record.children ? n : 0;
    record.childCapacity = record.childCount;
  }
  if (record.id != kRootFolderId && record.childCount == 0) {
    FreeFileRecord(&record);
    return false;
  }
  return true;
}

// --- Adding -------------------------------------------------------------------------------------

uint32_t AddRecord(VolumeRecord& volume, FileRecord& record, bool link) {
  uint32_t kind = GetRecordKind(record);
  if (volume.fsKind != kFsKindCarved && kind <= kKindExistingFile && record.name)
    record.typeId = static_cast<uint8_t>(GetTypeIdByFileName(record.name));

  uint32_t id = record.id ? record.id : volume.nextId;
  FileRecord* slot = id != 0 && id < kRecordIdLimit ? GetOrCreateFileRecordSlot(id, volume) : nullptr;
  if (!slot) {
    CountRefusedRecordId(volume, id);
    return 0;
  }

  if (slot->id == id) {
    // Adding replaces. The old record leaves its folder with its totals; a folder replaced by a
    // folder keeps its children (they name this id as their parent).
    if (slot->name) {
      FileRecord* oldParent = slot->parent != id ? FindFileRecord(volume, slot->parent) : nullptr;
      if (oldParent && RemoveChildId(*oldParent, id)) {
        AdjustAncestorTotals(volume, slot->parent, TotalsOf(*slot), false);
        if (!IsFolderRecord(*slot) && volume.fileCount > 0) --volume.fileCount;
      }
    }
    if (IsFolderRecord(*slot) && slot->childCount > 0) {
      if (IsFolderRecord(record) && !record.children) {
        record.children = slot->children;
        record.childCount = slot->childCount;
        record.childCapacity = slot->childCapacity;
        record.filesBelow = slot->filesBelow;
        record.size = slot->size;
        slot->children = nullptr;
      } else {
        // The children lose their folder: they become lost files.
        uint32_t lostId = id == kLostFolderId ? kRootFolderId : kLostFolderId;
        FileRecord* lost = FindFileRecord(volume, lostId);
        for (uint32_t i = 0; i < slot->childCount; ++i) {
          FileRecord* child = FindFileRecord(volume, slot->children[i]);
          if (!child || child->parent != id) continue;
          child->parent = lostId;
          if (IsPresentFolder(lost) && slot->children[i] != lostId) {
            AppendChildId(*lost, slot->children[i]);
            AdjustAncestorTotals(volume, lostId, TotalsOf(*child), true);
          }
        }
      }
    }
    FreeFileRecord(slot);
  }

  *slot = record;
  slot->id = id;
  record.id = id;
  if (id >= volume.nextId) volume.nextId = id + 1;
  if (!link) return id;

  FileRecord* parent = slot->parent != id ? FindFileRecord(volume, slot->parent) : nullptr;
  if (!parent) return id;
  AppendChildId(*parent, id);
  if (!IsFolderRecord(*slot)) {
    AdjustAncestorTotals(volume, slot->parent, {1, slot->size}, true);
    ++volume.fileCount;
  } else {
    AdjustAncestorTotals(volume, slot->parent, TotalsOf(*slot), true);
  }
  return id;
}

namespace {

// The folder r names, stored under parent. A refused one is discarded: a heap name is freed, a
// pooled one stays in the pool.
uint32_t AddNamedFolder(FileRecord& r, uint32_t parent, uint32_t id, bool link, uint32_t kind, VolumeRecord& volume) {
  r.id = id;
  r.parent = parent;
  SetRecordKind(r, kind);
  const uint32_t stored = AddRecord(volume, r, link);
  if (!stored) DiscardRecord(r);
  return stored;
}

}  // namespace

uint32_t AddFolderRecord(uint32_t parent, uint32_t id, std::u16string_view name, bool link,
                         uint32_t kind, VolumeRecord& volume) {
  FileRecord r;
  r.name = CopyNameToHeap(name, kTagFolderName);
  return AddNamedFolder(r, parent, id, link, kind, volume);
}

uint32_t AddPooledFolderRecord(uint32_t parent, uint32_t id, std::u16string_view name, bool link,
                               uint32_t kind, VolumeRecord& volume) {
  FileRecord r;
  r.name = volume.namePool.Add(name);
  r.flags = kFlagPooledName;
  return AddNamedFolder(r, parent, id, link, kind, volume);
}

void AddRootAndLostFolders(VolumeRecord& volume) {
  FileRecord root;
  root.id = kRootFolderId;
  root.parent = kRootFolderId;
  root.name = CopyNameToHeap(u".", kTagRootName);
  SetRecordKind(root, kKindExistingFolder);
  if (!AddRecord(volume, root, false)) DiscardRecord(root);

  FileRecord lost;
  lost.id = kLostFolderId;
  lost.parent = kRootFolderId;
  lost.name = CopyNameToHeap(GetLangText(u"FileLost"), kTagLostName);
  SetRecordKind(lost, kKindDeletedFolder);
  if (!AddRecord(volume, lost, false)) DiscardRecord(lost);
}

uint32_t AddViewNode(VolumeRecord& view, ViewNode& node) {
  uint32_t id = node.id ? node.id : view.nextId;
  ViewNode* slot = id != 0 && id < kRecordIdLimit ? GetOrCreateViewNodeSlot(id, view) : nullptr;
  if (!slot) {
    CountRefusedRecordId(view, id);
    return 0;
  }
  if (slot->children != node.children) FreeMem(slot->children);
  *slot = node;
  slot->id = id;
  node.id = id;
  if (id >= view.nextId) view.nextId = id + 1;
  if (ViewNode* parent = FindViewNode(view, slot->parent)) AppendChildId(*parent, id);
  return id;
}

void EnsureTypeFolder(VolumeRecord& volume, uint32_t typeId) {
  if (typeId == 0 || FindFileRecord(volume, typeId)) return;
  std::vector<FileTypeRecord> types;
  GetFileTypes(types, 0);
  auto type = std::find_if(types.begin(), types.end(),
                           [typeId](const FileTypeRecord& t) { return t.typeId == typeId; });
  if (type == types.end()) return;
  uint32_t category = type->category;
  if (category != 0 && !FindFileRecord(volume, category)) {
    std::vector<FileCategoryRecord> categories;
    GetFileCategories(categories, 0);
    for (const FileCategoryRecord& c : categories) {
      if (c.id != category) continue;
      AddFolderRecord(kRootFolderId, category, c.name, true, kKindExistingFolder, volume);
      break;
    }
  }
  AddFolderRecord(category, typeId, TypeFolderName(*type), true, kKindExistingFolder, volume);
}

uint32_t AddOrphanDirectory(VolumeRecord& volume, uint64_t number, uint64_t location) {
  FileRecord r;
  r.parent = kRootFolderId;
  r.name = CopyNameToHeap(u"Dir" + Decimal(number, 8), kTagFolderName);
  r.location = location;
  SetRecordKind(r, kKindDeletedFolder);
  uint32_t id = AddRecord(volume, r, true);
  if (!id) DiscardRecord(r);
  return id;
}

// --- Repairs and structure ----------------------------------------------------------------------

namespace {

// Finds the first cycle on the chain above startId (Floyd's walk: no allocation, a few lengths
// of the chain at most) and cuts it. The lost-files folder always belongs under the root: when
// it stands on the chain it returns there, which ends any cycle through it; otherwise the record
// closing the cycle moves under it.
bool CutOneParentCycle(VolumeRecord& volume, uint32_t startId) {
  uint32_t slow = startId;
  uint32_t fast = startId;
  for (;;) {
    fast = UpStep(volume, fast);
    if (!fast) return false;
    fast = UpStep(volume, fast);
    if (!fast) return false;
    slow = UpStep(volume, slow);
    if (slow == fast) break;
  }
  bool lostOnChain = false;
  slow = startId;
  while (slow != fast) {
    lostOnChain |= slow == kLostFolderId;
    slow = UpStep(volume, slow);
    fast = UpStep(volume, fast);
  }
  uint32_t entry = slow;
  uint32_t closing = entry;
  lostOnChain |= entry == kLostFolderId;
  for (uint32_t next = UpStep(volume, closing); next != entry; next = UpStep(volume, closing)) {
    closing = next;
    lostOnChain |= closing == kLostFolderId;
  }
  if (lostOnChain)
    MoveUnder(volume, kLostFolderId, kRootFolderId);
  else
    MoveUnder(volume, closing, kLostFolderId);
  return true;
}

}  // namespace

bool BreakParentCycle(VolumeRecord& volume, uint32_t startId) {
  // Each cut removes one cycle for good (the lost-files folder hangs under the root afterwards),
  // so a chain needs at most a couple of rounds; the bound only guards against a mistake.
  bool cut = false;
  for (int round = 0; round < 64 && CutOneParentCycle(volume, startId); ++round) cut = true;
  return cut;
}

bool IsAtOrBelow(VolumeRecord& volume, uint32_t id, uint32_t ancestor) {
  BreakParentCycle(volume, id);
  for (uint32_t steps = 0; steps <= volume.nextId && id != 0; ++steps) {
    if (id == ancestor) return true;
    id = UpStep(volume, id);
  }
  return false;
}

void RecountFolderTotals(VolumeRecord& volume) {
  uint32_t n = volume.nextId;
  std::vector<bool> visited(n, false);
  std::vector<bool> listed(n, false);
  for (uint32_t id = 1; id < n; ++id) {
    const FileRecord* r = FindFileRecord(volume, id);
    if (!r) continue;
    for (uint32_t i = 0; i < r->childCount; ++i)
      if (r->children[i] < n && r->children[i] != id) listed[r->children[i]] = true;
  }
  RecountFrom(volume, kRootFolderId, visited);
  // Trees that hang nowhere (records left unlinked) get their own totals too.
  for (uint32_t id = 1; id < n; ++id)
    if (!listed[id]) RecountFrom(volume, id, visited);
  for (uint32_t id = 1; id < n; ++id) RecountFrom(volume, id, visited);
}

void RebuildChildLists(VolumeRecord& volume, bool adoptOrphans) {
  const uint32_t n = volume.nextId;
  // Every list is rebuilt, so none may keep old entries (lists of ids 1 to 3 included: they
  // would otherwise list their children twice).
  for (uint32_t id = 1; id < n; ++id) {
    if (FileRecord* r = FindFileRecord(volume, id)) {
      FreeMem(r->children);
      r->children = nullptr;
      r->childCount = 0;
      r->childCapacity = 0;
    }
  }

  auto linksTo = [&](const FileRecord& r) -> FileRecord* {
    FileRecord* p = FindFileRecord(volume, r.parent);
    if (!p || (adoptOrphans && !IsFolderRecord(*p))) return nullptr;
    return p;
  };

  // The lost-files folder itself hangs under the root when its own parent is unusable; adopting
  // it into itself would make it its own child.
  if (FileRecord* lost = FindFileRecord(volume, kLostFolderId)) {
    if (lost->parent == kLostFolderId || !linksTo(*lost)) lost->parent = kRootFolderId;
  }

  // Cut every cycle of parent links before linking: the record closing a cycle goes to the
  // lost-files folder (the lost-files folder itself, when it is in the cycle, to the root).
  // The lost-files folder's own chain is settled first: later cuts hang records under it, which
  // must not close a new cycle through it.
  std::vector<uint8_t> state(n, 0);  // 0 not seen, 1 on the current path, 2 done
  std::vector<uint32_t> path;
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t start = k == 0 ? kLostFolderId : k;
    if (start >= n || state[start] || !FindFileRecord(volume, start)) continue;
    path.clear();
    uint32_t cur = start;
    while (cur != 0 && cur < n && state[cur] != 2) {
      if (state[cur] == 1) {
        // The lost-files folder on this path goes back under the root (ending a cycle through
        // it); any other cycle is cut where it closes, under the lost-files folder.
        auto first = std::find(path.begin(), path.end(), cur);
        bool lostOnPath = std::find(path.begin(), path.end(), kLostFolderId) != path.end();
        bool lostInCycle = std::find(first, path.end(), kLostFolderId) != path.end();
        if (lostOnPath) FindFileRecord(volume, kLostFolderId)->parent = kRootFolderId;
        if (!lostInCycle) FindFileRecord(volume, path.back())->parent = kLostFolderId;
        Trace(u"Parent cycle cut at record " + U16(std::to_string(lostInCycle ? kLostFolderId : path.back())));
        break;
      }
      state[cur] = 1;
      path.push_back(cur);
      const FileRecord* r = FindFileRecord(volume, cur);
      cur = (cur == kRootFolderId || !r || !linksTo(*r)) ? 0 : r->parent;
    }
    for (uint32_t id : path) state[id] = 2;
  }

  for (uint32_t id = 1; id < n; ++id) {
    if (id == kRootFolderId) continue;
    FileRecord* r = FindFileRecord(volume, id);
    if (!r) continue;
    if (FileRecord* parent = r->parent != id ? linksTo(*r) : nullptr) {
      AppendChildId(*parent, id);
    } else if (adoptOrphans && id != kLostFolderId) {
      r->parent = kLostFolderId;
      FileRecord* lost = FindFileRecord(volume, kLostFolderId);
      if (IsPresentFolder(lost)) AppendChildId(*lost, id);
    }
  }
  RecountFolderTotals(volume);
  if (adoptOrphans) RepairRecycleBin(volume);
}

RecycleBinRepair SetRecycleBinRepair(RecycleBinRepair repair) { return g_recycleBinRepair.Set(repair); }

void RepairRecycleBin(VolumeRecord& volume) {
  if (const RecycleBinRepair repair = g_recycleBinRepair.Get()) repair(volume);
}

bool SplitLostFolder(VolumeRecord& volume) {
  if (volume.nextId >= kRecordIdLimit || kRecordIdLimit - volume.nextId < 100) return false;
  FileRecord* lost = FindFileRecord(volume, kLostFolderId);
  if (!IsPresentFolder(lost) || lost->childCount <= kLostFolderSplitSize) return false;
  std::vector<uint32_t> children(lost->children, lost->children + lost->childCount);
  uint32_t parts = static_cast<uint32_t>((children.size() + kLostFolderSplitSize - 1) / kLostFolderSplitSize);
  // Every sub-folder needs an id: with too few left, nothing is moved at all.
  if (kRecordIdLimit - volume.nextId < parts) return false;

  std::vector<uint32_t> subs;
  for (uint32_t k = 0; k < parts; ++k) {
    FileRecord sub;
    sub.parent = kLostFolderId;
    SetRecordKind(sub, kKindDeletedFolder);
    sub.children = AllocIds(kLostFolderSplitSize, kTagSubFolderChildren);
    sub.childCapacity = kLostFolderSplitSize;
    sub.name = CopyNameToHeap(Decimal(k, 3), kTagSubFolderName);
    uint32_t id = AddRecord(volume, sub, false);
    if (!id) {
      DiscardRecord(sub);
      for (uint32_t made : subs) FreeFileRecord(FindFileRecord(volume, made));
      return false;
    }
    subs.push_back(id);
  }

  for (size_t i = 0; i < children.size(); ++i) {
    FileRecord* child = FindFileRecord(volume, children[i]);
    if (!child) continue;
    FileRecord* sub = FindFileRecord(volume, subs[i / kLostFolderSplitSize]);
    child->parent = sub->id;
    AppendChildId(*sub, children[i]);
    Totals t = TotalsOf(*child);
    sub->filesBelow += static_cast<uint32_t>(t.files);
    sub->size += t.bytes;
  }
  lost = FindFileRecord(volume, kLostFolderId);
  FreeMem(lost->children);
  lost->children = CopyChildIds(subs.data(), parts, kTagReplacedChildren);
  lost->childCount = parts;
  lost->childCapacity = parts;
  return true;
}

void MoveDirectoriesFirst(VolumeRecord& volume, uint32_t first, uint32_t end) {
  end = std::min(end, volume.nextId);
  if (first == 0 || first >= end) return;
  std::vector<uint32_t> folders;
  std::vector<uint32_t> others;
  for (uint32_t id = first; id < end; ++id) {
    const FileRecord* r = FindFileRecord(volume, id);
    (r && GetRecordKind(*r) == kKindExistingFolder ? folders : others).push_back(id);
  }
  if (folders.empty() || others.empty()) return;

  auto* folderBuffer = static_cast<FileRecord*>(
      AllocMem(static_cast<uint32_t>(folders.size() * sizeof(FileRecord)), kTagMoveFoldersBuffer));
  auto* otherBuffer = static_cast<FileRecord*>(
      AllocMem(static_cast<uint32_t>(others.size() * sizeof(FileRecord)), kTagMoveOthersBuffer));
  uint32_t folderCount = 0;
  uint32_t otherCount = 0;
  for (uint32_t id : folders) folderBuffer[folderCount++] = *FindFileRecord(volume, id);
  for (uint32_t id : others) {
    if (const FileRecord* r = FindFileRecord(volume, id))
      otherBuffer[otherCount++] = *r;
    else if (FileRecord* slot = GetOrCreateFileRecordSlot(id, volume); slot && slot->id == id)
      FreeFileRecord(slot);  // an absent record may still own blocks
  }

  uint32_t next = first;
  auto place = [&](const FileRecord& r) {
    FileRecord* slot = GetOrCreateFileRecordSlot(next, volume);
    *slot = r;
    slot->id = next;
    // Children made before the move (none in the usual order of work) follow their folder.
    for (uint32_t i = 0; i < slot->childCount; ++i)
      if (FileRecord* child = FindFileRecord(volume, slot->children[i]); child && child->parent == r.id)
        child->parent = next;
    ++next;
  };
  for (uint32_t i = 0; i < folderCount; ++i) place(folderBuffer[i]);
  for (uint32_t i = 0; i < otherCount; ++i) place(otherBuffer[i]);
  for (; next < end; ++next) *GetOrCreateFileRecordSlot(next, volume) = FileRecord{};
  FreeMem(folderBuffer);
  FreeMem(otherBuffer);
}

bool FindTopAncestor(const FileRecord* record, VolumeRecord& volume, uint32_t& topId) {
  if (!record) return false;
  if (record->parent == kRootFolderId) {
    topId = record->id;
    return true;
  }
  BreakParentCycle(volume, record->id);
  uint32_t id = record->parent;
  for (uint32_t steps = 0; steps <= volume.nextId; ++steps) {
    const FileRecord* r = FindFileRecord(volume, id);
    if (!r) return false;
    if (r->parent == kRootFolderId) {
      topId = id;
      return true;
    }
    id = r->parent;
  }
  return false;
}

bool MoveChildren(uint32_t from, VolumeRecord& volume, uint32_t to) {
  FileRecord* source = FindFileRecord(volume, from);
  FileRecord* target = FindFileRecord(volume, to);
  if (from == to || !IsPresentFolder(source) || !IsPresentFolder(target)) return false;
  if (source->childCount == 0 || target->childCount != 0) return false;
  // Handing a folder's children to a folder below it would make that folder its own ancestor.
  if (IsAtOrBelow(volume, to, from)) return false;

  for (uint32_t i = 0; i < source->childCount; ++i)
    if (FileRecord* child = FindFileRecord(volume, source->children[i])) child->parent = to;
  FreeMem(target->children);
  target->children = CopyChildIds(source->children, source->childCount, kTagMovedChildren);
  target->childCount = source->childCount;
  target->childCapacity = source->childCount;
  target->filesBelow = source->filesBelow;
  target->size = source->size;
  if (GetRecordKind(*target) == kKindExistingFolder) SetRecordKind(*target, kKindDeletedFolder);

  Totals moved{source->filesBelow, source->size};
  FreeMem(source->children);
  source->children = nullptr;
  source->childCount = 0;
  source->childCapacity = 0;
  source->filesBelow = 0;
  source->size = 0;
  AdjustAncestorTotals(volume, source->parent, moved, false);
  AdjustAncestorTotals(volume, target->parent, moved, true);
  return true;
}

namespace {

// Cuts every cycle of parent links of a volume, keeping lists and totals in step (each cut as an
// upward walk would make it). Afterwards no walk of a pass that keeps the tree acyclic cuts
// anything.
void CutAllParentCycles(VolumeRecord& volume) {
  const uint32_t n = volume.nextId;
  std::vector<uint8_t> state(n, 0);  // 0 not seen, 1 on the current path, 2 done
  std::vector<uint32_t> path;
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t start = k == 0 ? kLostFolderId : k;  // the lost-files folder's chain first
    if (start >= n || state[start] || !FindFileRecord(volume, start)) continue;
    path.clear();
    for (uint32_t cur = start; cur != 0 && cur < n && state[cur] != 2; cur = UpStep(volume, cur)) {
      if (state[cur] == 1) {
        BreakParentCycle(volume, start);
        break;
      }
      state[cur] = 1;
      path.push_back(cur);
    }
    for (uint32_t id : path) state[id] = 2;
  }
}

// The folders of one location, in id order, with a search tree over their positions that finds
// the next partner of a merge in logarithmic time: per node, the newest creation time among the
// empty folders below it and the oldest among the folders with children.
class LocationGroup {
 public:
  static constexpr size_t kNone = SIZE_MAX;

  std::vector<uint32_t> ids;

  void Add(uint32_t id) {
    ids.push_back(id);
    built_ = false;
  }
  void Invalidate() { built_ = false; }

  // First position at or after `from` holding an empty folder created after `created`.
  size_t FirstEmptyNewer(const VolumeRecord& volume, size_t from, uint32_t created) {
    Build(volume);
    return Find(1, 0, base_, from, [&](size_t node) { return newestEmpty_[node] > int64_t{created}; });
  }
  // First position at or after `from` holding a folder with children created before `created`.
  size_t FirstFullOlder(const VolumeRecord& volume, size_t from, uint32_t created) {
    Build(volume);
    return Find(1, 0, base_, from, [&](size_t node) { return oldestFull_[node] < int64_t{created}; });
  }
  // After a position's folder gained or lost its children.
  void Refresh(const VolumeRecord& volume, size_t pos) {
    if (!built_) return;
    Set(pos, FindFileRecord(volume, ids[pos]));
    for (size_t node = (base_ + pos) / 2; node >= 1; node /= 2) Pull(node);
  }

 private:
  static constexpr int64_t kNoEmpty = -1;
  static constexpr int64_t kNoFull = INT64_MAX;

  void Build(const VolumeRecord& volume) {
    if (built_) return;
    base_ = 1;
    while (base_ < ids.size()) base_ *= 2;
    newestEmpty_.assign(2 * base_, kNoEmpty);
    oldestFull_.assign(2 * base_, kNoFull);
    for (size_t pos = 0; pos < ids.size(); ++pos) Set(pos, FindFileRecord(volume, ids[pos]));
    for (size_t node = base_ - 1; node >= 1; --node) Pull(node);
    built_ = true;
  }
  void Set(size_t pos, const FileRecord* r) {
    size_t leaf = base_ + pos;
    newestEmpty_[leaf] = IsPresentFolder(r) && r->childCount == 0 ? int64_t{r->created} : kNoEmpty;
    oldestFull_[leaf] = IsPresentFolder(r) && r->childCount != 0 ? int64_t{r->created} : kNoFull;
  }
  void Pull(size_t node) {
    newestEmpty_[node] = std::max(newestEmpty_[2 * node], newestEmpty_[2 * node + 1]);
    oldestFull_[node] = std::min(oldestFull_[2 * node], oldestFull_[2 * node + 1]);
  }
  template <typename Fits>
  size_t Find(size_t node, size_t lo, size_t hi, size_t from, const Fits& fits) const {
    if (hi <= from || lo >= ids.size() || !fits(node)) return kNone;
    if (hi - lo == 1) return lo;
    size_t mid = lo + (hi - lo) / 2;
    size_t left = Find(2 * node, lo, mid, from, fits);
    return left != kNone ? left : Find(2 * node + 1, mid, hi, from, fits);
  }

  bool built_ = false;
  size_t base_ = 1;
  std::vector<int64_t> newestEmpty_;
  std::vector<int64_t> oldestFull_;
};

}  // namespace

void MergeDuplicateDirectories(VolumeRecord& volume) {
  // Folders are grouped by location, each group in id order, so every folder meets only the
  // folders that share its location, in the order a pass over all ids would meet them; within a
  // group the search tree finds the next folder the pass would act on.
  CutAllParentCycles(volume);
  std::unordered_map<uint64_t, LocationGroup> byLocation;
  std::vector<uint32_t> position;  // a folder's position in its group
  auto index = [&](uint32_t from, uint32_t to) {
    if (position.size() < to) position.resize(to, 0);
    for (uint32_t id = std::max<uint32_t>(from, 6); id < to; ++id) {
      const FileRecord* r = FindFileRecord(volume, id);
      if (!IsPresentFolder(r)) continue;
      LocationGroup& g = byLocation[r->location];
      position[id] = static_cast<uint32_t>(g.ids.size());
      g.Add(id);
    }
  };
  index(6, volume.nextId);
  const uint64_t cutsBefore = g_parentCycleCuts.load(std::memory_order_relaxed);

  std::vector<uint32_t> children;
  for (uint32_t d = 6; d < volume.nextId; ++d) {
    FileRecord* folder = FindFileRecord(volume, d);
    if (!IsPresentFolder(folder)) continue;
    auto found = byLocation.find(folder->location);
    if (found == byLocation.end() || found->second.ids.size() < 2) continue;
    LocationGroup& group = found->second;  // nodes of the map stay put when it grows
    if (g_parentCycleCuts.load(std::memory_order_relaxed) != cutsBefore) {
      // Not expected after the first cut-all pass; if a walk still cut a link, any folder may
      // have lost a child, so every tree is rebuilt from the records.
      for (auto& [location, g] : byLocation) g.Invalidate();
    }

    uint32_t top = 0;
    if (folder->parent != kRootFolderId && folder->name[0] == u'$' &&
        FindTopAncestor(folder, volume, top)) {
      uint32_t best = 0;
      uint32_t bestCreated = 0;
      for (size_t i = 0; i < group.ids.size(); ++i) {
        uint32_t p = group.ids[i];
        const FileRecord* other = FindFileRecord(volume, p);
        if (p == d || !IsPresentFolder(other) || other->childCount != 0) continue;
        uint32_t otherTop = 0;
        if (FindTopAncestor(other, volume, otherTop)) {
          const FileRecord* topRecord = FindFileRecord(volume, otherTop);
          if (topRecord && IsRecycleBinName(*topRecord)) continue;
        }
        if (!best || other->created > bestCreated) {
          best = p;
          bestCreated = other->created;
        }
      }
      if (best) {
        uint32_t before = volume.nextId;
        GetChildIds(volume, FindFileRecord(volume, d), children, false);
        for (uint32_t c : children) CopyRecordInto(volume, best, c, u"");
        group.Refresh(volume, position[best]);
        index(before, volume.nextId);
      }
      continue;
    }

    // Every other folder of the group in id order: an older folder with children hands them to
    // a newer empty one. Whatever D holds decides which partner the pass can meet next.
    const size_t self = position[d];
    for (size_t from = 0;;) {
      folder = FindFileRecord(volume, d);
      const bool full = folder->childCount != 0;
      size_t p = full ? group.FirstEmptyNewer(volume, from, folder->created)
                      : group.FirstFullOlder(volume, from, folder->created);
      if (p == LocationGroup::kNone) break;
      from = p + 1;
      if (p == self) continue;
      uint32_t other = group.ids[p];
      if (full ? MoveChildren(d, volume, other) : MoveChildren(other, volume, d)) {
        group.Refresh(volume, self);
        group.Refresh(volume, p);
      }
    }
  }
}

void ResolveOrphanDirs(VolumeRecord& volume, const std::vector<OrphanDirEntry>& list) {
  if (list.empty()) return;
  std::unordered_map<uint64_t, std::vector<uint32_t>> byLocation;
  for (const OrphanDirEntry& e : list) byLocation[e.location].push_back(e.placeholderId);

  for (uint32_t s = kRootFolderId; s < volume.nextId; ++s) {
    FileRecord* folder = FindFileRecord(volume, s);
    if (!IsPresentFolder(folder) || folder->childCount != 0 || IsPlaceholderFolder(folder)) continue;
    auto entries = byLocation.find(folder->location);
    if (entries == byLocation.end()) continue;
    for (uint32_t placeholderId : entries->second) {
      FileRecord* placeholder = FindFileRecord(volume, placeholderId);
      if (!IsPlaceholderFolder(placeholder) || IsAtOrBelow(volume, s, placeholderId)) continue;
      folder = FindFileRecord(volume, s);
      for (uint32_t i = 0; i < placeholder->childCount; ++i) {
        uint32_t c = placeholder->children[i];
        FileRecord* child = FindFileRecord(volume, c);
        if (!child) continue;
        child->parent = s;
        AppendChildId(*folder, c);
      }
      Totals moved{placeholder->filesBelow, placeholder->size};
      if (FileRecord* root = FindFileRecord(volume, kRootFolderId))
        RemoveChildId(*root, placeholderId);
      FreeFileRecord(placeholder);
      AdjustAncestorTotals(volume, s, moved, true);
    }
  }
}

bool CountAndPruneFiles(VolumeRecord& volume, FileRecord* record, uint32_t& count, uint64_t& bytes) {
  count = 0;
  bytes = 0;
  if (!record) return false;
  const bool showAll = GetSoftCfg(u"ShowAllFile") == u"1";
  const TypeEditionFacts facts = ReadTypeEditionFacts();
  auto keepFile = [&](const FileRecord& r) { return showAll || IsTypeEnabledFor(r.typeId, facts); };

  if (!IsFolderRecord(*record)) {
    if (!keepFile(*record)) {
      FreeFileRecord(record);
      return false;
    }
    count = 1;
    bytes = record->size;
    return true;
  }

  struct Frame {
    FileRecord* record;
    std::vector<uint32_t> children;
    size_t next = 0;
    std::vector<uint32_t> kept;
    std::vector<uint32_t> dropped;
    Totals sum;
  };
  std::vector<bool> visited(std::max(volume.nextId, record->id + 1), false);
  visited[record->id] = true;
  std::vector<Frame> stack(1);
  stack[0].record = record;
  GetChildIds(volume, record, stack[0].children, false);

  bool keptAny = false;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next < frame.children.size()) {
      uint32_t c = frame.children[frame.next++];
      // A child met a second time (listed twice, or a cycle of lists) counts once.
      FileRecord* child = c < visited.size() && !visited[c] ? FindFileRecord(volume, c) : nullptr;
      if (!child) {
        frame.dropped.push_back(c);
        continue;
      }
      visited[c] = true;
      if (IsFolderRecord(*child)) {
        Frame sub;
        sub.record = child;
        GetChildIds(volume, child, sub.children, false);
        stack.push_back(std::move(sub));
      } else if (keepFile(*child)) {
        frame.kept.push_back(c);
        frame.sum.files += 1;
        frame.sum.bytes += child->size;
      } else {
        FreeFileRecord(child);
        frame.dropped.push_back(c);
      }
      continue;
    }
    FileRecord* folder = frame.record;
    uint32_t id = folder->id;
    Totals sum = frame.sum;
    bool any = !frame.kept.empty();
    folder->filesBelow = static_cast<uint32_t>(sum.files);
    folder->size = sum.bytes;
    ReplaceChildIds(*folder, frame.kept, frame.dropped);
    stack.pop_back();
    if (stack.empty()) {
      count = static_cast<uint32_t>(sum.files);
      bytes = sum.bytes;
      keptAny = any;
    } else if (any) {
      stack.back().kept.push_back(id);
      stack.back().sum.files += sum.files;
      stack.back().sum.bytes += sum.bytes;
    } else {
      stack.back().dropped.push_back(id);
    }
  }
  return keptAny;
}

uint32_t FindChildFolderByName(const VolumeRecord& volume, uint32_t folder, std::u16string_view name) {
  const FileRecord* parent = FindFileRecord(volume, folder);
  if (!IsPresentFolder(parent)) return 0;
  for (uint32_t i = 0; i < parent->childCount; ++i) {
    const FileRecord* child = FindFileRecord(volume, parent->children[i]);
    if (IsPresentFolder(child) && RecordName(*child) == name) return parent->children[i];
  }
  return 0;
}

bool CopyRecordInto(VolumeRecord& volume, uint32_t folder, uint32_t id, std::u16string_view name) {
  const FileRecord* source = FindFileRecord(volume, id);
  if (!source) return false;
  // Records made by this copy are never copied again, even when the target lies inside the
  // copied tree; each source record is copied once.
  const uint32_t firstNew = volume.nextId;
  std::vector<bool> visited(firstNew, false);
  struct Work {
    uint32_t source;
    uint32_t target;
    bool named;
  };
  std::vector<Work> stack;
  std::vector<uint32_t> children;
  auto pushChildren = [&](uint32_t of, uint32_t target) {
    GetChildIds(volume, FindFileRecord(volume, of), children, false);
    for (auto c = children.rbegin(); c != children.rend(); ++c) stack.push_back({*c, target, false});
  };

  if (!name.empty()) {
    if (uint32_t existing = FindChildFolderByName(volume, folder, name)) {
      if (!IsFolderRecord(*source)) return false;
      visited[id] = true;
      pushChildren(id, existing);
    } else {
      stack.push_back({id, folder, true});
    }
  } else {
    stack.push_back({id, folder, false});
  }

  bool copied = false;
  while (!stack.empty()) {
    Work w = stack.back();
    stack.pop_back();
    if (w.source >= firstNew || visited[w.source]) continue;
    visited[w.source] = true;
    const FileRecord* r = FindFileRecord(volume, w.source);
    if (!r) continue;
    FileRecord copy;
    CopyFileRecord(*r, copy);
    copy.id = 0;
    copy.parent = w.target;
    if (GetRecordKind(copy) == kKindExistingFile) SetRecordKind(copy, kKindDeletedFile);
    if (GetRecordKind(copy) == kKindExistingFolder) SetRecordKind(copy, kKindDeletedFolder);
    if (w.named) SetRecordName(copy, name);
    bool isFolder = IsFolderRecord(copy);
    uint32_t newId = AddRecord(volume, copy, true);
    if (!newId) {
      DiscardRecord(copy);
      break;  // no ids left
    }
    copied = true;
    if (isFolder) pushChildren(w.source, newId);
  }
  return copied;
}

// --- Whole volumes ------------------------------------------------------------------------------

uint32_t CountPresentRecords(const VolumeRecord& volume) {
  uint32_t count = 0;
  for (uint32_t id = 1; id < volume.nextId; ++id)
    if (FindFileRecord(volume, id)) ++count;
  return count;
}

bool RenumberRecord(VolumeRecord& volume, uint32_t newId, uint32_t oldId) {
  FileRecord* old = FindFileRecord(volume, oldId);
  if (!old || newId == oldId) return false;
  FileRecord* slot = GetOrCreateFileRecordSlot(newId, volume);
  if (!slot) return false;
  if (slot->id == newId) FreeFileRecord(slot);  // a hole may still own blocks
  *slot = *old;
  *old = FileRecord{};
  slot->id = newId;
  if (newId >= volume.nextId) volume.nextId = newId + 1;
  if (slot->parent != oldId) {
    if (FileRecord* parent = FindFileRecord(volume, slot->parent)) {
      for (uint32_t i = 0; i < parent->childCount; ++i) {
        if (parent->children[i] == oldId) {
          parent->children[i] = newId;
          break;
        }
      }
    }
  }
  if (IsFolderRecord(*slot)) {
    for (uint32_t i = 0; i < slot->childCount; ++i)
      if (FileRecord* child = FindFileRecord(volume, slot->children[i])) child->parent = newId;
  }
  return true;
}

void RenumberRecords(VolumeRecord& volume) {
  if (volume.fsKind == kFsKindFat32 && volume.splitKind == kSplitDeleted) {
    // The deleted-files part of FAT32 keeps its records in their order.
    uint32_t cursor = kRootFolderId + 1;
    for (uint32_t hole = kRootFolderId; hole < volume.nextId; ++hole) {
      if (FindFileRecord(volume, hole)) continue;
      cursor = std::max(cursor, hole + 1);
      while (cursor < volume.nextId && !FindFileRecord(volume, cursor)) ++cursor;
      if (cursor >= volume.nextId) break;
      RenumberRecord(volume, hole, cursor++);
    }
    return;
  }
  for (uint32_t hole = kRootFolderId; hole < volume.nextId; ++hole) {
    if (FindFileRecord(volume, hole)) continue;
    uint32_t last = volume.nextId - 1;
    while (last > hole && !FindFileRecord(volume, last)) --last;
    if (last <= hole) {
      // Nothing present above this hole: the table ends here.
      volume.nextId = hole;
      break;
    }
    RenumberRecord(volume, hole, last);
    volume.nextId = last;
  }
}

void CompactVolume(VolumeRecord& volume) {
  if (volume.nextId <= 2000) return;
  if (RecordBucketOf(CountPresentRecords(volume) + 5) >= RecordBucketOf(volume.nextId)) return;
  RenumberRecords(volume);
  for (uint32_t b = RecordBucketOf(volume.nextId) + 1; b < kRecordBucketCount; ++b)
    ReleaseRecordBucket(volume, b);
}

bool FreeVolumeRecords(VolumeRecord& volume) {
  if (!volume.tableOwnership.IsOwner()) {
    Trace(u"FreeVolumeRecords on a copy refused: only the owner releases the table");
    return false;
  }
  for (uint32_t b = 0; b < kRecordBucketCount; ++b) {
    if (volume.fsKind == kFsKindViewTree)
      ReleaseViewBucket(volume, b);
    else
      ReleaseRecordBucket(volume, b);
  }
  FreeMem(volume.fatCopy);
  volume.fatCopy = nullptr;
  FreeMem(volume.bitmapCopy);
  volume.bitmapCopy = nullptr;
  volume.slotMarks.Forget();  // a table made later in this record starts its own count
  volume.namePool.Release();  // after the records that point into it
  return true;
}

bool FreeViewTree(VolumeRecord& view) {
  if (!view.tableOwnership.IsOwner()) {
    Trace(u"FreeViewTree on a copy refused: only the owner releases the tree");
    return false;
  }
  for (uint32_t b = 0; b < kRecordBucketCount; ++b) ReleaseViewBucket(view, b);
  FreeMem(view.fatCopy);
  FreeMem(view.bitmapCopy);
  view = VolumeRecord{};
  return true;
}

uint32_t DuplicateVolume(VolumeRecord& source, VolumeRecord& target) {
  if (&source == &target) return 0;
  CompactVolume(source);
  if (source.nextId == 0) return 0;

  target = source;
  std::fill(std::begin(target.buckets), std::end(target.buckets), nullptr);
  target.slotMarks.Forget();  // the copy's table is its own
  target.namePool.Forget();   // and so are its names
  target.fatCopy = CopyBlock(source.fatCopy, kTagDupFat);
  target.bitmapCopy = CopyBlock(source.bitmapCopy, kTagDupBitmap);
  MakeTableOwner(target);

  for (uint32_t id = 1; id < source.nextId; ++id) {
    FileRecord* slot = GetOrCreateFileRecordSlot(id, target);
    const FileRecord* r = FindFileRecord(source, id);
    if (!slot || !r) continue;
    *slot = *r;
    slot->thumbnail = nullptr;
    slot->name = CopyNameToHeap(RecordName(*r), kTagDupName);
    slot->flags = static_cast<uint16_t>(slot->flags & ~kFlagPooledName);
    uint32_t count = std::min<uint32_t>(r->childCount, CheckedBlockSize(r->children) / sizeof(uint32_t));
    slot->children = CopyChildIds(r->children, count, kTagDupChildren);
    slot->childCount = slot->children ? count : 0;
    slot->childCapacity = slot->childCount;
    slot->extra = CopyBlock(r->extra, kTagDupExtra);
  }
  return 1;
}
