#include "FoundFiles/StoreQueries.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "FoundFiles/FileFilter.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/FileTypeIds.h"

namespace {

// Ids met by one walk. Most walks cover a handful of records, so the set starts as a hash set and
// turns into a bitmap over the tree's ids only when a walk grows large.
class VisitSet {
 public:
  explicit VisitSet(uint32_t limit) : limit_(limit) {}

  // True the first time an id is met; ids at or past the tree's limit never count as met.
  bool Mark(uint32_t id) {
    if (id >= limit_) return false;
    if (bits_.empty()) {
      if (!small_.insert(id).second) return false;
      if (small_.size() > kSmallLimit) {
        bits_.assign((uint64_t{limit_} + 63) / 64, 0);
        for (uint32_t seen : small_) bits_[seen >> 6] |= uint64_t{1} << (seen & 63);
        small_.clear();
      }
      return true;
    }
    uint64_t& word = bits_[id >> 6];
    const uint64_t bit = uint64_t{1} << (id & 63);
    if (word & bit) return false;
    word |= bit;
    return true;
  }

 private:
  static constexpr size_t kSmallLimit = 4096;
  uint32_t limit_;
  std::unordered_set<uint32_t> small_;
  std::vector<uint64_t> bits_;
};

// One tree of the store seen the same way whether it is a volume (items are records) or a view
// (items are nodes, each showing a record).
class Tree {
 public:
  Tree(FoundFileStore& store, uint32_t a) : store_(store) {
    if (IsViewAddress(a))
      view_ = StoreView(store, a);
    else
      volume_ = StoreVolume(store, a);
  }

  bool Valid() const { return view_ || volume_; }
  bool IsView() const { return view_ != nullptr; }
  // Ids of the tree lie below this.
  uint32_t Limit() const { return view_ ? view_->nextId : volume_ ? volume_->nextId : 0; }

  // The visible record of an item, or null.
  FileRecord* Visible(uint32_t id) const {
    if (view_) {
      const ViewNode* node = FindViewNode(*view_, id);
      if (!node) return nullptr;
      VolumeRecord* volume = StoreVolume(store_, node->volumeIndex);
      FileRecord* r = volume ? FindFileRecord(*volume, node->recordId) : nullptr;
      return IsRecordVisible(store_, r) ? r : nullptr;
    }
    if (!volume_) return nullptr;
    FileRecord* r = FindFileRecord(*volume_, id);
    return IsRecordVisible(store_, r) ? r : nullptr;
  }

  // The item's child list as stored (absent items give none).
  const uint32_t* Children(uint32_t id, uint32_t& count) const {
    count = 0;
    if (view_) {
      const ViewNode* node = FindViewNode(*view_, id);
      if (!node || !node->children) return nullptr;
      count = node->childCount;
      return node->children;
    }
    const FileRecord* r = volume_ ? FindFileRecord(*volume_, id) : nullptr;
    if (!r || !r->children) return nullptr;
    count = r->childCount;
    return r->children;
  }

  // The child list of an item whose visible record was just looked up: a volume's record holds
  // the list itself, so it is not looked up again.
  const uint32_t* ChildrenOf(uint32_t id, const FileRecord& visible, uint32_t& count) const {
    if (view_) return Children(id, count);
    count = visible.children ? visible.childCount : 0;
    return visible.children;
  }

  // Whether the item lists a child other than the root and itself.
  bool HasChildren(uint32_t id) const {
    uint32_t count = 0;
    const uint32_t* children = Children(id, count);
    for (uint32_t i = 0; i < count; ++i)
      if (IsChild(id, children[i])) return true;
    return false;
  }

  uint32_t ParentOf(uint32_t id) const {
    if (view_) {
      const ViewNode* node = FindViewNode(*view_, id);
      return node ? node->parent : 0;
    }
    const FileRecord* r = volume_ ? FindFileRecord(*volume_, id) : nullptr;
    return r ? r->parent : 0;
  }

  // The root lists itself, and a damaged item may list itself: neither is a child.
  static bool IsChild(uint32_t parent, uint32_t child) { return child != kRootFolderId && child != parent; }

 private:
  FoundFileStore& store_;
  VolumeRecord* view_ = nullptr;
  VolumeRecord* volume_ = nullptr;
};

// The read-only queries walk with the same code as the changes; they never write.
FoundFileStore& Mutable(const FoundFileStore& store) { return const_cast<FoundFileStore&>(store); }

// The aggregation rule over the visible children of an item.
uint32_t AggregateChildren(const Tree& tree, uint32_t id) {
  uint32_t count = 0;
  const uint32_t* children = tree.Children(id, count);
  bool anyChecked = false;
  bool anyUnchecked = false;
  for (uint32_t i = 0; i < count; ++i) {
    if (!Tree::IsChild(id, children[i])) continue;
    const FileRecord* child = tree.Visible(children[i]);
    if (!child) continue;
    switch (GetRecordCheckState(*child)) {
      case kCheckPartial: return kCheckPartial;
      case kCheckFull: anyChecked = true; break;
      default: anyUnchecked = true; break;
    }
    if (anyChecked && anyUnchecked) return kCheckPartial;
  }
  return anyChecked ? kCheckFull : kCheckNone;
}

bool ListChildren(const Tree& tree, uint32_t n, std::vector<uint32_t>& out, bool withChildrenOnly) {
  uint32_t count = 0;
  const uint32_t* children = tree.Children(n, count);
  // One allocation for a folder of a million files instead of twenty growths and copies; a list
  // of subfolders only stays small.
  if (!withChildrenOnly) out.reserve(out.size() + count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t c = children[i];
    if (!Tree::IsChild(n, c) || !tree.Visible(c)) continue;
    if (withChildrenOnly && !tree.HasChildren(c)) continue;
    out.push_back(c);
  }
  return true;
}

bool PathIds(const Tree& tree, uint32_t n, std::vector<uint32_t>& out) {
  uint32_t id = n;
  // A chain longer than the tree has ids is a cycle.
  for (uint64_t steps = 0; steps <= tree.Limit(); ++steps) {
    if (!tree.Visible(id)) return false;
    out.push_back(id);
    if (id == kRootFolderId) return true;
    id = tree.ParentOf(id);
  }
  return false;
}

// Depth-first over the visible items at and below n, each met once; `visit` says whether to go
// below an item.
template <typename Visit>
void WalkVisible(const Tree& tree, uint32_t n, Visit visit) {
  VisitSet seen(tree.Limit());
  std::vector<uint32_t> stack{n};
  while (!stack.empty()) {
    uint32_t id = stack.back();
    stack.pop_back();
    FileRecord* r = tree.Visible(id);
    if (!r || !seen.Mark(id)) continue;
    if (!visit(id, *r)) continue;
    uint32_t count = 0;
    const uint32_t* children = tree.ChildrenOf(id, *r, count);
    for (uint32_t i = count; i-- > 0;)
      if (Tree::IsChild(id, children[i])) stack.push_back(children[i]);
  }
}

void SetSubtreeState(const Tree& tree, uint32_t n, uint32_t state) {
  WalkVisible(tree, n, [&](uint32_t id, FileRecord& r) {
    if (id != n) SetRecordCheckState(r, state);
    return true;
  });
}

void UpdateAncestors(const Tree& tree, uint32_t n) {
  uint32_t id = n;
  for (uint64_t steps = 0; steps <= tree.Limit(); ++steps) {
    uint32_t parent = tree.ParentOf(id);
    // The root is its own parent: it has no ancestor to recompute.
    if (parent == 0 || parent == id) return;
    FileRecord* r = tree.Visible(parent);
    if (!r) return;
    uint32_t before = GetRecordCheckState(*r);
    uint32_t after = AggregateChildren(tree, parent);
    SetRecordCheckState(*r, after);
    if (parent == kRootFolderId || after == before) return;
    id = parent;
  }
}

bool Aggregate(const Tree& tree, uint32_t n, uint32_t& state) {
  FileRecord* top = tree.Visible(n);
  if (!top) return false;
  // One pass: each item's visible children are folded into its state as they are met (a child
  // with children of its own once its state is settled), by the rule of AggregateChildren.
  struct Frame {
    uint32_t id;
    const uint32_t* children;  // the walk changes no child list
    uint32_t count;
    uint32_t next;
    bool anyChecked;
    bool anyUnchecked;
    bool partial;
    void Fold(uint32_t childState) {
      switch (childState) {
        case kCheckPartial: partial = true; break;
        case kCheckFull: anyChecked = true; break;
        default: anyUnchecked = true; break;
      }
    }
    uint32_t State() const {
      if (partial || (anyChecked && anyUnchecked)) return kCheckPartial;
      return anyChecked ? kCheckFull : kCheckNone;
    }
  };
  VisitSet seen(tree.Limit());
  seen.Mark(n);
  std::vector<Frame> stack;
  auto push = [&](uint32_t id) {
    Frame frame{id, nullptr, 0, 0, false, false, false};
    frame.children = tree.Children(id, frame.count);
    stack.push_back(frame);
  };
  push(n);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const uint32_t id = frame.id;
    if (frame.next < frame.count) {
      const uint32_t c = frame.children[frame.next++];
      if (!Tree::IsChild(id, c)) continue;
      FileRecord* child = tree.Visible(c);
      if (!child) continue;
      if (seen.Mark(c) && tree.HasChildren(c)) {
        push(c);
        continue;
      }
      frame.Fold(GetRecordCheckState(*child));
      continue;
    }
    FileRecord* r = tree.Visible(id);
    if (r && tree.HasChildren(id)) SetRecordCheckState(*r, frame.State());
    const uint32_t settled = r ? GetRecordCheckState(*r) : kCheckNone;
    stack.pop_back();
    if (!stack.empty() && r) stack.back().Fold(settled);
  }
  state = GetRecordCheckState(*top);
  return true;
}

bool IsVolumeAddress(const FoundFileStore& store, uint32_t a) {
  return !IsViewAddress(a) && StoreVolume(store, a) != nullptr;
}

void ApplyFilterWith(FoundFileStore& store, VolumeRecord& volume, const FileFilter& filter) {
  for (uint32_t id = 1; id < volume.nextId; ++id)
    if (FileRecord* r = FindFileRecord(volume, id)) ApplyFilterToRecord(filter, *r);
  PropagateFilterMatch(store, volume, kRootFolderId);
}

}  // namespace

// --- Resolving ----------------------------------------------------------------------------------

const FileRecord* ResolveNode(const FoundFileStore& store, uint32_t a, uint32_t n) {
  if (IsViewAddress(a)) {
    const ViewNode* node = GetVisibleViewNode(store, a, n, false);
    return node ? FindFileRecord(store.volumes[node->volumeIndex], node->recordId) : nullptr;
  }
  const VolumeRecord* volume = StoreVolume(store, a);
  const FileRecord* r = volume ? FindFileRecord(*volume, n) : nullptr;
  return IsRecordVisible(store, r) ? r : nullptr;
}

FileRecord* ResolveNode(FoundFileStore& store, uint32_t a, uint32_t n) {
  return const_cast<FileRecord*>(ResolveNode(static_cast<const FoundFileStore&>(store), a, n));
}

bool GetCheckState(const FoundFileStore& store, uint32_t a, uint32_t n, uint32_t& state) {
  const FileRecord* r = ResolveNode(store, a, n);
  if (!r) return false;
  state = GetRecordCheckState(*r);
  return true;
}

// --- Children and paths -------------------------------------------------------------------------

bool GetRecordChildren(const FoundFileStore& store, uint32_t a, uint32_t n, std::vector<uint32_t>& out,
                       bool withChildrenOnly) {
  out.clear();
  if (!IsVolumeAddress(store, a)) return false;
  Tree tree(Mutable(store), a);
  if (!tree.Visible(n) || !tree.HasChildren(n)) return false;
  return ListChildren(tree, n, out, withChildrenOnly);
}

bool GetViewChildren(const FoundFileStore& store, uint32_t a, uint32_t n, std::vector<uint32_t>& out,
                     bool withChildrenOnly) {
  if (!StoreView(store, a)) return false;
  Tree tree(Mutable(store), a);
  if (!GetVisibleViewNode(store, a, n, true)) return false;
  out.clear();
  return ListChildren(tree, n, out, withChildrenOnly);
}

bool HasVisibleSubdirs(const FoundFileStore& store, uint32_t a, uint32_t n) {
  Tree tree(Mutable(store), a);
  if (!tree.Valid() || !tree.Visible(n)) return false;
  uint32_t count = 0;
  const uint32_t* children = tree.Children(n, count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t c = children[i];
    if (Tree::IsChild(n, c) && tree.Visible(c) && tree.HasChildren(c)) return true;
  }
  return false;
}

bool GetRecordPathIds(const FoundFileStore& store, uint32_t a, uint32_t n, std::vector<uint32_t>& out) {
  if (!IsVolumeAddress(store, a)) return false;
  return PathIds(Tree(Mutable(store), a), n, out);
}

bool GetViewPathIds(const FoundFileStore& store, uint32_t a, uint32_t n, std::vector<uint32_t>& out) {
  // The walk follows the nodes' own parents: a file node's record lives in its real volume, whose
  // parent ids are not node ids of the view.
  if (!StoreView(store, a)) return false;
  return PathIds(Tree(Mutable(store), a), n, out);
}

// --- Totals -------------------------------------------------------------------------------------

void SumVisibleFiles(const FoundFileStore& store, uint32_t a, uint32_t n, uint32_t& count, uint64_t& bytes) {
  if (!IsVolumeAddress(store, a)) return;
  WalkVisible(Tree(Mutable(store), a), n, [&](uint32_t, const FileRecord& r) {
    if (IsFolderRecord(r)) return true;
    ++count;
    bytes += r.size;
    return false;
  });
}

void SumVisibleFilesInView(const FoundFileStore& store, uint32_t a, uint32_t n, uint32_t& count,
                           uint64_t& bytes) {
  count = 0;
  bytes = 0;
  if (!GetVisibleViewNode(store, a, n, false)) return;
  Tree tree(Mutable(store), a);
  WalkVisible(tree, n, [&](uint32_t id, const FileRecord& r) {
    if (tree.HasChildren(id)) return true;
    ++count;
    bytes += r.size;
    return false;
  });
}

void SumCheckedFiles(const FoundFileStore& store, uint32_t a, uint32_t n, uint32_t& count, uint64_t& bytes) {
  if (!IsVolumeAddress(store, a)) return;
  WalkVisible(Tree(Mutable(store), a), n, [&](uint32_t, const FileRecord& r) {
    if (GetRecordCheckState(r) == kCheckNone) return false;
    if (IsFolderRecord(r)) return true;
    ++count;
    bytes += r.size;
    return false;
  });
}

bool SumCheckedAllVolumes(const FoundFileStore& store, uint32_t& count, uint64_t& bytes) {
  count = 0;
  bytes = 0;
  for (uint32_t i = 0; i < store.volumeCount; ++i) {
    const VolumeRecord& volume = store.volumes[i];
    for (uint32_t id = 1; id < volume.nextId; ++id) {
      const FileRecord* r = FindFileRecord(volume, id);
      if (!r || IsFolderRecord(*r) || GetRecordCheckState(*r) == kCheckNone) continue;
      ++count;
      bytes += r->size;
    }
  }
  return true;
}

// --- Volume lists -------------------------------------------------------------------------------

namespace {

bool IsCheckedRoot(const FoundFileStore& store, const VolumeRecord& volume) {
  const FileRecord* root = FindFileRecord(volume, kRootFolderId);
  return IsRecordVisible(store, root) && GetRecordCheckState(*root) != kCheckNone;
}

}  // namespace

bool ListCheckedVolumes(const FoundFileStore& store, std::vector<uint32_t>& out) {
  out.clear();
  for (uint32_t i = kCarvedVolumeIndex; i < store.volumeCount; ++i)
    if (IsCheckedRoot(store, store.volumes[i])) out.push_back(i);
  return !out.empty();
}

bool HasDeletedFat32Below(const FoundFileStore& store, const VolumeRecord& volume, uint32_t n, bool checkedOnly) {
  if (volume.fsKind != kFsKindFat32 || volume.splitKind != kSplitWhole) return false;
  for (uint32_t id = kRootFolderId + 1; id < volume.nextId; ++id) {
    const FileRecord* r = FindFileRecord(volume, id);
    if (r == nullptr || GetRecordKind(*r) != kKindDeletedFile || !IsRecordVisible(store, r)) continue;
    if (checkedOnly && GetRecordCheckState(*r) == kCheckNone) continue;
    // Bounded walk up to the root: is n this file or one of its folders?
    uint32_t at = id;
    for (uint32_t step = 0; step < volume.nextId && at != 0; ++step) {
      if (at == n) return true;
      if (at == kRootFolderId) break;
      const FileRecord* up = FindFileRecord(volume, at);
      if (up == nullptr) break;
      at = up->parent;
    }
  }
  return false;
}

bool HasCheckedDeletedFat32(const FoundFileStore& store) {
  for (uint32_t i = kCarvedVolumeIndex; i < store.volumeCount; ++i) {
    const VolumeRecord& volume = store.volumes[i];
    if (volume.fsKind == kFsKindFat32 && volume.splitKind == kSplitDeleted && IsCheckedRoot(store, volume))
      return true;
    // While a scan runs its results are not yet split into existing and deleted trees: a whole
    // FAT32 volume counts by its checked deleted files.
    if (IsCheckedRoot(store, volume) && HasDeletedFat32Below(store, volume, kRootFolderId, true)) return true;
  }
  return false;
}

bool ListFilterMatchingVolumes(const FoundFileStore& store, std::vector<uint32_t>& out) {
  out.clear();
  // The carved-file volume too: a search shows the files found by their contents beside the others.
  for (uint32_t i = kCarvedVolumeIndex; i < store.volumeCount; ++i) {
    const FileRecord* root = FindFileRecord(store.volumes[i], kRootFolderId);
    if (root && (root->flags & kFlagFilterMatch)) out.push_back(i);
  }
  return !out.empty();
}

void ListRootDirectories(const FoundFileStore& store, uint32_t a, std::vector<uint32_t>& out) {
  out.clear();
  if (!IsVolumeAddress(store, a)) return;
  Tree tree(Mutable(store), a);
  if (!tree.Visible(kRootFolderId)) return;
  uint32_t count = 0;
  const uint32_t* children = tree.Children(kRootFolderId, count);
  for (uint32_t i = 0; i < count; ++i) {
    const FileRecord* r = Tree::IsChild(kRootFolderId, children[i]) ? tree.Visible(children[i]) : nullptr;
    if (r && GetRecordCheckState(*r) != kCheckNone) out.push_back(children[i]);
  }
}

bool IsPictureType(uint32_t typeId) {
  if ((typeId >= kTypePng && typeId <= kTypeBmp) || typeId == kTypeWmf || typeId == kTypeAni || typeId == kTypeEmf ||
      typeId == kTypeIco || (typeId >= kTypeJp2 && typeId <= kTypeJbig))
    return true;
  return IsPhotoType(typeId) != 0;
}

bool FindFirstPictureId(const FoundFileStore& store, const std::vector<uint32_t>& ids, uint32_t a,
                        uint32_t& id) {
  if (ids.empty()) return false;
  for (uint32_t candidate : ids) {
    const FileRecord* r = ResolveNode(store, a, candidate);
    if (r && !IsFolderRecord(*r) && IsPictureType(r->typeId)) {
      id = candidate;
      return true;
    }
  }
  id = ids.front();
  return true;
}

// --- Check states -------------------------------------------------------------------------------

bool SetCheckStateAndPropagate(FoundFileStore& store, UiTargetId skipped, uint32_t a, uint32_t n) {
  {
    StoreWriteLock lock(store.StoreLock);
    FileRecord* r = ResolveNode(store, a, n);
    if (!r) return false;
    const uint32_t state = GetRecordCheckState(*r) == kCheckFull ? kCheckNone : kCheckFull;
    SetRecordCheckState(*r, state);
    Tree tree(store, a);
    SetSubtreeState(tree, n, state);
    UpdateAncestors(tree, n);
  }
  NotifyStoreListeners(store, skipped, WM_STORE_CHECK_CHANGED, a, n);
  return true;
}

void SetSubtreeCheckState(FoundFileStore& store, uint32_t a, uint32_t n, uint32_t state) {
  if (IsVolumeAddress(store, a)) SetSubtreeState(Tree(store, a), n, state);
}

bool AggregateCheckState(FoundFileStore& store, uint32_t a, uint32_t n, uint32_t& state) {
  return IsVolumeAddress(store, a) && Aggregate(Tree(store, a), n, state);
}

bool AggregateViewCheckState(FoundFileStore& store, uint32_t a, uint32_t n, uint32_t& state) {
  return StoreView(store, a) && Aggregate(Tree(store, a), n, state);
}

void RecomputeCheckStates(FoundFileStore& store, int32_t viewMode) {
  StoreWriteLock lock(store.StoreLock);
  uint32_t state = 0;
  if (viewMode == kViewModeFolders || viewMode == kViewModeFilter) {
    for (uint32_t i = kCarvedVolumeIndex; i < store.volumeCount; ++i)
      AggregateCheckState(store, i, kRootFolderId, state);
  } else if (viewMode >= 0 && viewMode < static_cast<int32_t>(kViewCount)) {
    AggregateViewCheckState(store, kViewAddressBit | static_cast<uint32_t>(viewMode), kRootFolderId, state);
  }
}

// --- Filter -------------------------------------------------------------------------------------

bool ApplyFilterToStore(FoundFileStore& store) {
  FileFilter filter;
  GetFileFilter(filter);
  StoreWriteLock lock(store.StoreLock);
  bool any = false;
  for (uint32_t i = kCarvedVolumeIndex; i < store.volumeCount; ++i) {
    ApplyFilterWith(store, store.volumes[i], filter);
    const FileRecord* root = FindFileRecord(store.volumes[i], kRootFolderId);
    any |= root && (root->flags & kFlagFilterMatch);
  }
  return any;
}

bool PropagateFilterMatch(FoundFileStore&, VolumeRecord& volume, uint32_t id) {
  FileRecord* top = FindFileRecord(volume, id);
  if (!top) return false;
  if (!IsFolderRecord(*top)) return (top->flags & kFlagFilterMatch) != 0;
  // Post-order over every present record below (the flag decides visibility, so it is not used
  // to choose the walk); a folder matches when anything below it does, and counts the matching
  // files below it.
  struct Frame {
    FileRecord* folder;
    uint32_t next;
    bool any;
    uint64_t matches;
  };
  VisitSet seen(volume.nextId);
  seen.Mark(id);
  std::vector<Frame> stack{{top, 0, false, 0}};
  bool result = false;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next < frame.folder->childCount) {
      uint32_t c = frame.folder->children[frame.next++];
      FileRecord* child = Tree::IsChild(frame.folder->id, c) ? FindFileRecord(volume, c) : nullptr;
      if (!child) continue;
      if (IsFolderRecord(*child) && seen.Mark(c)) {
        stack.push_back({child, 0, false, 0});
        continue;
      }
      // A file, or a folder already met (its flag stands as far as it was worked out; it is not
      // counted twice).
      const bool childMatches = (child->flags & kFlagFilterMatch) != 0;
      frame.any |= childMatches;
      if (childMatches && !IsFolderRecord(*child)) ++frame.matches;
      continue;
    }
    if (frame.any)
      frame.folder->flags |= kFlagFilterMatch;
    else
      frame.folder->flags &= static_cast<uint16_t>(~kFlagFilterMatch);
    frame.folder->matchesBelow = static_cast<uint32_t>(std::min<uint64_t>(frame.matches, UINT32_MAX));
    const bool matched = frame.any;
    const uint64_t matches = frame.matches;
    stack.pop_back();
    if (stack.empty()) {
      result = matched;
    } else {
      stack.back().any |= matched;
      stack.back().matches += matches;
    }
  }
  return result;
}
