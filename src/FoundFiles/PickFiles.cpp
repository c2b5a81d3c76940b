/*
 * Picks the records of a found volume by recovery mode before it is shown. The two entry points at
 * the end either split the volume with SplitNormalDeleted or reduce it to the recycle bin and lost
 * folders. When a scan location is given, they also keep only what lies under a path. Splitting
 * duplicates the volume and then prunes each copy's root children with PruneByFileState, which
 * walks folders with an explicit stack. Path picking turns a location into a Windows-form path,
 * collects ids with CollectPathIds and keeps them with KeepOnlyIds. Each volume handed to an entry
 * point is either appended to `out` or released with FreeVolumeRecords.
 */
#include "FoundFiles/PickFiles.h"

#include <algorithm>
#include <utility>

#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "Base/SortRange.h"
#include "Base/StringHelpers.h"
#include "FoundFiles/RecordBuild.h"
#include "FoundFiles/ScannedDevice.h"

namespace {

// True only for a present record that is a folder; a path walk needs this for the root before it
// starts.
bool IsPresentFolderId(const VolumeRecord& volume, uint32_t id) {
  const FileRecord* r = FindFileRecord(volume, id);
  return r && IsFolderRecord(*r);
}

// Covers both deleted files and deleted folders, so PruneByFileState can change its mode on
// entering a deleted folder.
bool IsDeletedKind(uint32_t kind) { return kind == kKindDeletedFile || kind == kKindDeletedFolder; }

// Whether the list names at least one present file (deleted or existing).
bool HoldsPresentFile(const VolumeRecord& volume, const KeepList& keep) {
  for (const KeepEntry& e : keep) {
    const FileRecord* r = FindFileRecord(volume, e.id);
    // Folders do not count, so a list holding only the root and a path's folders gives false, and
    // callers then leave the volume as it was.
    if (r && !IsFolderRecord(*r)) return true;
  }
  return false;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  // Lengths are compared first because CompareNoCase takes a single count for both strings.
  return a.size() == b.size() && CompareNoCase(a.data(), b.data(), a.size()) == 0;
}

// Appends the volume when something under the paths is kept, else releases it.
void AppendPickedOrFree(VolumeRecord& volume, const std::vector<std::u16string>& paths, VolumeList& out) {
  if (PickFilesUnderPaths(volume, paths))
    out.push_back(std::move(volume));
  else
    FreeVolumeRecords(volume);
}

// Prunes the root's children for one part of the split. `folderMode` is what PruneByFileState
// gets; a file directly under the root is kept when keepFile says so.
template <class KeepFile>
void PruneRootChildren(VolumeRecord& volume, uint32_t folderMode, KeepFile keepFile) {
  FileRecord* root = FindFileRecord(volume, kRootFolderId);
  std::vector<uint32_t> children;
  GetChildIds(volume, root, children, false);
  std::vector<uint32_t> kept;
  std::vector<uint32_t> dropped;
  for (uint32_t c : children) {
    FileRecord* child = FindFileRecord(volume, c);
    if (!child) continue;
    if (IsFolderRecord(*child)) {
      (PruneByFileState(volume, c, folderMode) ? kept : dropped).push_back(c);
    } else if (keepFile(GetRecordKind(*child))) {
      kept.push_back(c);
    } else {
      // A rejected file is freed here and also listed as dropped, so ReplaceChildIds removes its
      // id from the root.
      FreeFileRecord(child);
      dropped.push_back(c);
    }
  }
  // The root's result is not checked, so the root stays even when `kept` ends up empty.
  ReplaceChildIds(*FindFileRecord(volume, kRootFolderId), kept, dropped);
}

}  // namespace

// Only the exact text "1" turns picking off.
bool IsPickFileOff() { return GetBaseCfg(u"NoPickFile") == u"1"; }

// --- Pruning by file state ----------------------------------------------------------------------

bool PruneByFileState(VolumeRecord& volume, uint32_t folder, uint32_t mode) {
  // Walked with an explicit stack: damaged metadata makes trees deep enough to overflow the
  // call stack. A folder met a second time (a damaged tree lists it twice or in a cycle) is not
  // walked again: it is kept when it is still present.
  struct Frame {
    uint32_t id;
    uint32_t mode;
    std::vector<uint32_t> children;
    size_t next = 0;
    std::vector<uint32_t> kept;
    std::vector<uint32_t> dropped;
  };
  // Sized by nextId, so an id at or above nextId is never marked; enter refuses such ids, and the
  // walk keeps those folders without entering them.
  std::vector<bool> visited(volume.nextId, false);

  // Starts the walk of a folder. Inside a deleted folder nothing counts as existing; a deleted
  // folder is kept whole, without a walk (false), while deleted files are kept.
  auto enter = [&](uint32_t id, uint32_t m, std::vector<Frame>& stack) -> bool {
    const FileRecord* r = FindFileRecord(volume, id);
    if (!r || id >= visited.size()) return false;
    if (IsDeletedKind(GetRecordKind(*r))) {
      // For example, existing mode meeting a deleted folder D switches to keep-nothing, which
      // frees every file below D. Deleted mode returns false, so D is kept whole without a walk.
      if (m == kPruneKeepExisting) m = kPruneKeepNothing;
      if (m == kPruneKeepDeleted) return false;
    }
    visited[id] = true;
    Frame f{id, m, {}, 0, {}, {}};
    GetChildIds(volume, r, f.children, false);
    stack.push_back(std::move(f));
    return true;
  };

  const FileRecord* top = FindFileRecord(volume, folder);
  if (!top || !IsFolderRecord(*top)) return false;
  std::vector<Frame> stack;
  // A refused top folder, such as a deleted folder in deleted mode, stays as it is and counts as
  // kept.
  if (!enter(folder, mode, stack)) return true;

  for (;;) {
    // The reference is taken afresh on each pass because enter pushes onto `stack`, which can
    // reallocate and invalidate an older reference.
    Frame& f = stack.back();
    if (f.next < f.children.size()) {
      const uint32_t c = f.children[f.next++];
      FileRecord* child = FindFileRecord(volume, c);
      if (!child) continue;
      if (IsFolderRecord(*child)) {
        if (c >= visited.size() || visited[c]) {
          f.kept.push_back(c);
        } else {
          // The mode is copied before enter because the push inside it can leave `f` dangling.
          const uint32_t m = f.mode;
          // When enter refuses, nothing was pushed, so stack.back() is still this folder and the
          // child is kept untouched.
          if (!enter(c, m, stack)) stack.back().kept.push_back(c);
        }
        continue;
      }
      const uint32_t kind = GetRecordKind(*child);
      // Every other pairing, including any file in keep-nothing mode, frees the file.
      if ((f.mode == kPruneKeepDeleted && kind == kKindDeletedFile) ||
          (f.mode == kPruneKeepExisting && kind == kKindExistingFile)) {
        f.kept.push_back(c);
      } else {
        FreeFileRecord(child);
        f.dropped.push_back(c);
      }
      continue;
    }
    // All children are handled, so the folder's child list is rewritten, and the result of
    // ReplaceChildIds decides whether the folder stays in its parent.
    FileRecord* record = FindFileRecord(volume, f.id);
    const bool stays = record && ReplaceChildIds(*record, f.kept, f.dropped);
    const uint32_t id = f.id;
    stack.pop_back();
    // The result for the top folder becomes the function's return value.
    if (stack.empty()) return stays;
    (stays ? stack.back().kept : stack.back().dropped).push_back(id);
  }
}

// --- The split ----------------------------------------------------------------------------------

bool SplitNormalDeleted(VolumeRecord& source, VolumeRecord& target) {
  if (IsPickFileOff()) return false;
  // If duplication fails, nothing is pruned.
  if (!DuplicateVolume(source, target)) return false;

  // The existing-files part. Below a deleted root nothing counts as existing.
  if (source.nextId > kRootFolderId && FindFileRecord(source, kRootFolderId)) {
    const uint32_t rootKind = GetRecordKind(*FindFileRecord(source, kRootFolderId));
    const uint32_t mode = IsDeletedKind(rootKind) ? kPruneKeepNothing : kPruneKeepExisting;
    // Under a deleted root the predicate rejects every kind, so every file directly under the root
    // is freed.
    PruneRootChildren(source, mode, [mode](uint32_t kind) {
      return mode == kPruneKeepExisting && kind == kKindExistingFile;
    });
  }
  source.splitKind = kSplitExisting;
  CompactVolume(source);

  // The deleted-files part. Below a deleted root everything counts as deleted.
  if (target.nextId > kRootFolderId && FindFileRecord(target, kRootFolderId)) {
    const uint32_t rootKind = GetRecordKind(*FindFileRecord(target, kRootFolderId));
    // Under a deleted root the target is left unpruned, since everything below it counts as
    // deleted.
    if (!IsDeletedKind(rootKind)) {
      PruneRootChildren(target, kPruneKeepDeleted,
                        [](uint32_t kind) { return kind == kKindDeletedFile; });
    }
  }
  target.splitKind = kSplitDeleted;
  CompactVolume(target);
  return true;
}

// --- Ids by name, subtree and path --------------------------------------------------------------

uint32_t FindChildByName(uint32_t folder, const VolumeRecord& volume, std::u16string_view name) {
  const FileRecord* parent = FindFileRecord(volume, folder);
  if (!parent || !IsFolderRecord(*parent)) return 0;
  uint32_t caseless = 0;
  for (uint32_t i = 0; i < parent->childCount; ++i) {
    const FileRecord* child = FindFileRecord(volume, parent->children[i]);
    if (!child) continue;
    const std::u16string_view childName = RecordName(*child);
    if (childName == name) return parent->children[i];
    // Names on FAT volumes show in another case once mounted (short names in lower case), so a
    // location path may differ from the record only in case.
    if (caseless == 0 && EqualsNoCase(childName, name)) caseless = parent->children[i];
  }
  return caseless;
}

bool CollectSubtreeIds(const VolumeRecord& volume, uint32_t id, KeepList& out) {
  // An invalid start id appends nothing, but `out` may already hold entries that the return value
  // counts.
  if (id != 0 && id < volume.nextId && FindFileRecord(volume, id)) {
    std::vector<bool> visited(volume.nextId, false);
    std::vector<uint32_t> stack{id};
    std::vector<uint32_t> children;
    while (!stack.empty()) {
      const uint32_t cur = stack.back();
      stack.pop_back();
      // Skipping visited ids stops a cycle, or a folder listed twice, from looping or being
      // appended twice.
      if (cur >= volume.nextId || visited[cur]) continue;
      const FileRecord* r = FindFileRecord(volume, cur);
      if (!r) continue;
      visited[cur] = true;
      out.push_back({cur, 0});
      if (IsFolderRecord(*r) && GetChildIds(volume, r, children, false))
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
  }
  return out.size() >= 2;
}

bool SplitFirstPathPart(std::u16string& part, std::u16string& rest) {
  if (rest.empty()) return false;
  const size_t k = rest.find(u'\\');
  // A leading '\' makes the whole rest one part, so "\a" gives part "\a". A trailing '\' ends the
  // walk: "a\" gives "a" and leaves rest empty.
  if (k == std::u16string::npos || k < 1) {
    part = std::move(rest);
    rest.clear();
  } else {
    part = rest.substr(0, k);
    rest.erase(0, k + 1);
  }
  return true;
}

bool CollectPathIds(const VolumeRecord& volume, std::u16string_view path, KeepList& out) {
  if (path.empty()) return false;
  std::u16string rest(path);
  // For example, "D:\Photos\2020" becomes "Photos\2020".
  if (rest.size() > 3 && rest[1] == u':' && rest[2] == u'\\') rest.erase(0, 3);
  if (!IsPresentFolderId(volume, kRootFolderId)) return false;

  out.push_back({kRootFolderId, 0});
  uint32_t current = kRootFolderId;
  // "\" alone stops at the root, so the whole volume's subtree is collected.
  if (rest != u"\\") {
    std::u16string part;
    while (SplitFirstPathPart(part, rest)) {
      const uint32_t child = FindChildByName(current, volume, part);
      // A missing component fails the path, but its entries stay in `out`; PickFilesUnderPaths
      // therefore gives each path a list of its own.
      if (!child) return false;
      out.push_back({child, 0});
      current = child;
    }
  }
  return CollectSubtreeIds(volume, current, out);
}

std::u16string VolumeRelativeLocation(std::u16string_view location, std::u16string_view mountPoint) {
  // Locations not starting with '/' are taken to be Windows form already.
  if (location.empty() || location[0] != u'/') return std::u16string(location);
  auto trimmed = [](std::u16string_view p) {
    while (p.size() > 1 && p.back() == u'/') p.remove_suffix(1);
    return p;
  };
  std::u16string_view loc = trimmed(location);
  std::u16string_view mount = trimmed(mountPoint);
  // By default only the leading '/' is dropped; this applies when no mount point is given or the
  // location lies outside it.
  std::u16string_view relative = loc.substr(1);
  if (!mount.empty() && mount[0] == u'/') {
    if (loc == mount) return u"\\";
    if (mount == u"/") {
      relative = loc.substr(1);
    } else if (loc.size() > mount.size() && loc.substr(0, mount.size()) == mount &&
               loc[mount.size()] == u'/') {
      relative = loc.substr(mount.size() + 1);
    }
  }
  if (relative.empty()) return u"\\";
  std::u16string out(relative);
  std::replace(out.begin(), out.end(), u'/', u'\\');
  return out;
}

// --- Keeping ------------------------------------------------------------------------------------

void KeepOnlyIds(KeepList keep, VolumeRecord& volume) {
  // The root is added because the loop below would otherwise free it. Ids below kLostFolderId are
  // never visited and so always survive.
  if (std::none_of(keep.begin(), keep.end(), [](const KeepEntry& e) { return e.id == kRootFolderId; }))
    keep.push_back({kRootFolderId, 0});
  // Sorting and deduplicating let the binary_search below work and merge ids that overlapping
  // paths name twice.
  SortUniquePairs(keep, false);
  for (uint32_t id = kLostFolderId; id < volume.nextId; ++id) {
    FileRecord* r = FindFileRecord(volume, id);
    if (!r) continue;
    const bool listed = std::binary_search(
        keep.begin(), keep.end(), KeepEntry{id, 0},
        [](const KeepEntry& a, const KeepEntry& b) { return a.id < b.id; });
    if (!listed) FreeFileRecord(r);
  }
  // Freed records leave stale child lists behind, so the lists are rebuilt here.
  RebuildChildLists(volume, true);
}

bool PickRecycleAndLost(VolumeRecord& volume, VolumeRecord& target) {
  // DuplicateVolume compacts its source, which may renumber records: compacting first keeps the
  // collected ids valid in the copy.
  CompactVolume(volume);
  KeepList keep;
  // The recycle bin is looked up by its language text directly under the root; if it is absent,
  // only the lost folder is collected.
  if (uint32_t recycle = FindChildByName(kRootFolderId, volume, GetLangText(u"RecycleBin")))
    CollectSubtreeIds(volume, recycle, keep);
  CollectSubtreeIds(volume, kLostFolderId, keep);
  // The check runs before duplication, so no copy is made when nothing would be shown.
  if (!HoldsPresentFile(volume, keep)) return false;
  if (!DuplicateVolume(volume, target)) return false;
  KeepOnlyIds(std::move(keep), target);
  CompactVolume(target);
  return true;
}

bool PickFilesUnderPaths(VolumeRecord& volume, const std::vector<std::u16string>& paths) {
  KeepList keep;
  for (const std::u16string& path : paths) {
    KeepList ids;
    if (CollectPathIds(volume, path, ids)) keep.insert(keep.end(), ids.begin(), ids.end());
  }
  if (!HoldsPresentFile(volume, keep)) return false;
  KeepOnlyIds(std::move(keep), volume);
  CompactVolume(volume);
  return true;
}

// --- Picking ------------------------------------------------------------------------------------

void PickFilesOfVolumes(uint32_t mode, VolumeRecord& volume, VolumeList& out) {
  if (IsPickFileOff()) {
    out.push_back(std::move(volume));
    return;
  }
  VolumeRecord target;
  // Modes 2 and 5 keep only the target. The source is freed either way, and nothing is appended
  // when picking fails.
  if (mode == kRecoveryModeDeleted || mode == kRecoveryModeEmptiedRecycleBin) {
    const bool picked = mode == kRecoveryModeDeleted ? SplitNormalDeleted(volume, target)
                                                     : PickRecycleAndLost(volume, target);
    if (picked) out.push_back(std::move(target));
    FreeVolumeRecords(volume);
    return;
  }
  // In other modes the source is appended even when the split fails; it is then the whole volume.
  const bool split = SplitNormalDeleted(volume, target);
  out.push_back(std::move(volume));
  if (split) out.push_back(std::move(target));
}

void PickFilesOfVolume(uint32_t mode, VolumeRecord& volume, VolumeList& out) {
  if (IsPickFileOff()) {
    out.push_back(std::move(volume));
    return;
  }
  const VolumeRecord scanLocation = ScannedDevice();
  const std::u16string location = VolumeRelativeLocation(
      scanLocation.locationPath, volume.mountPoint.empty() ? scanLocation.mountPoint : volume.mountPoint);
  // The deleted-files part keeps the location plus the recycle bin and lost folders, each given as
  // a single name looked up under the root.
  const std::vector<std::u16string> withBinAndLost{location, GetLangText(u"RecycleBin"),
                                                   GetLangText(u"FileLost")};

  VolumeRecord target;
  if (mode == kRecoveryModeDeleted || mode == kRecoveryModeEmptiedRecycleBin) {
    // The volume is dropped whether or not the split succeeds: nothing else would free it.
    const bool split = SplitNormalDeleted(volume, target);
    FreeVolumeRecords(volume);
    if (split) AppendPickedOrFree(target, withBinAndLost, out);
    return;
  }
  const bool split = SplitNormalDeleted(volume, target);
  // The existing-files part keeps only the location and is freed when no file lies under it.
  AppendPickedOrFree(volume, {location}, out);
  if (split) AppendPickedOrFree(target, withBinAndLost, out);
}
