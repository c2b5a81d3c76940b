/*
 * Folds the log's derived records into merged entries per MFT record number and uses them to
 * repair the volume's file table. ApplyLogFileAnalysis first weaves the change journal's items
 * into the list. GroupLogRecordsByFile then sorts it by record number and LSN, merges each
 * number's group with MergeLogRecordGroup, and notes in a RecordIndex where that number's entries
 * start. RestoreSizesFromLog, RestoreParentsFromLog and AddLogOnlyFiles read those ranges through
 * EntriesOf, and the last two share a ParentResolver that adds deleted-folder records for folders
 * only the log knows.
 */
#include "ParseFileSystem/ParseNtfs/NtfsDepthAnalysis.h"

#include <algorithm>
#include <cstring>

#include "Base/CheckedHeap.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/RecordBuild.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"
#include "ParseFileSystem/ParseNtfs/NtfsUsnJournal.h"
#include "ParseFileSystem/ParseNtfs/NtfsVolume.h"

namespace {

// Allocation tags handed to the heap helpers for merged names, merged run data and run data
// restored into volume records.
constexpr uint16_t kTagMergedName = 188;
constexpr uint16_t kTagMergedRuns = 275;
constexpr uint16_t kTagRestoredRuns = 926;
// Only this many entries of the log's list are sorted and merged; any beyond are left out.
constexpr uint32_t kMaxSortedEntries = 4493897;
// Chains of folders that only the log knows are followed at most this far.
constexpr uint32_t kMaxParentChain = 4096;

bool HasName(const FileRecord& f) { return f.name && f.name[0] != 0; }
bool SameName(const FileRecord& a, const FileRecord& b) { return RecordName(a) == RecordName(b); }
bool IsFolderEntry(const LogDerivedRecord& e) { return IsFolderRecord(e.file); }

// The entry's name and run data as blocks of its own.
void OwnCopies(LogDerivedRecord& e) {
  // Used on a by-value copy so that it stops sharing the source's blocks; a copy with no usable
  // run data ends with both pointer and length cleared.
  if (e.file.name) e.file.name = CopyNameToHeap(e.file.name, kTagMergedName);
  if (e.file.extra && e.file.extraBytes) {
    auto* runs = static_cast<uint8_t*>(AllocMem(e.file.extraBytes, kTagMergedRuns));
    std::memcpy(runs, e.file.extra, e.file.extraBytes);
    e.file.extra = runs;
  } else {
    e.file.extra = nullptr;
    e.file.extraBytes = 0;
  }
}

void FreeEntry(LogDerivedRecord& e) {
  FreeMem(e.file.name);
  FreeMem(e.file.extra);
  e.file.name = nullptr;
  e.file.extra = nullptr;
  e.file.extraBytes = 0;
}

// Writes g's run bytes into cur's block at attributeOffset % 8, growing the block to that end when
// it is shorter. Example: attributeOffset 13 gives at 5, and 10 bytes from g end at 15, so an
// 8-byte cur block becomes a 15-byte one keeping those 8 bytes before bytes 5 to 14 are
// overwritten.
void AppendRunData(const LogDerivedRecord& g, LogDerivedRecord& cur) {
  if (!g.file.extraBytes || !g.file.extra) return;
  const uint32_t at = g.attributeOffset % 8;
  const uint32_t end = at + g.file.extraBytes;
  if (cur.file.extraBytes < end || !cur.file.extra) {
    auto* grown = static_cast<uint8_t*>(AllocMem(end, kTagMergedRuns));
    if (cur.file.extra) std::memcpy(grown, cur.file.extra, std::min(cur.file.extraBytes, end));
    FreeMem(cur.file.extra);
    cur.file.extra = grown;
    cur.file.extraBytes = end;
  }
  std::memcpy(cur.file.extra + at, g.file.extra, g.file.extraBytes);
  if (g.file.location) cur.file.location = g.file.location;
}

// An entry about a live record of the same name says nothing new. Entries about deleted records
// of the same name stay: they are what the size and parent restores look for.
void AppendIfNew(const VolumeRecord& volume, LogDerivedRecord& entry, LogDerivedList& merged) {
  const FileRecord* known = FindFileRecord(volume, entry.recordNumber);
  if (known && IsExistingRecord(*known) && SameName(*known, entry.file)) {
    // The entry's blocks are freed here instead of stored, so the caller must not use them
    // afterwards.
    FreeEntry(entry);
    return;
  }
  merged.push_back(entry);
}

void FlushMergedRecord(const VolumeRecord& volume, LogDerivedRecord& cur, LogDerivedList& merged) {
  LogDerivedRecord second;
  // An altParent makes the entry go out twice, under its first parent and under altParent; the
  // second gets its own copies so each merged entry frees only its own blocks.
  const bool twice = cur.altParent != 0;
  if (twice) {
    second = cur;
    OwnCopies(second);
    second.parent = second.file.parent = cur.altParent;
  }
  AppendIfNew(volume, cur, merged);
  if (twice) AppendIfNew(volume, second, merged);
  const uint32_t number = cur.recordNumber;
  // cur's blocks now belong to the pushed entry or were freed; the reset keeps only the record
  // number, so the group's following records start a fresh entry.
  cur = LogDerivedRecord{};
  cur.recordNumber = cur.file.id = number;
}

// The merged entries of a record number: [begin, end) of the merged list.
struct EntryRange {
  size_t begin = 0;
  size_t end = 0;
};
// A group is appended whole, so each number's entries lie side by side and the range ends at the
// first entry of another number. An unknown number gives the empty range.
EntryRange EntriesOf(const RecordIndex& index, const LogDerivedList& merged, uint32_t number) {
  EntryRange r;
  if (!RecordIndexKnows(index, number)) return r;
  r.begin = index.first[number];
  r.end = r.begin;
  while (r.end < merged.size() && merged[r.end].recordNumber == number) ++r.end;
  return r;
}

// EnsureStep stores each created folder's id in the entry's createdId, so later walks that reach
// the same entry reuse that record.
struct ParentResolver {
  VolumeRecord& volume;
  LogDerivedList& merged;
  const RecordIndex& index;

  bool IsPresentFolder(uint32_t id) const {
    const FileRecord* r = FindFileRecord(volume, id);
    return r && IsFolderRecord(*r);
  }

  // The entry of p that the child (or none) hangs under.
  size_t PickParentEntry(const EntryRange& range, const LogDerivedRecord* child) const {
    // With a child, the first folder entry later than the child wins: folder entries at LSN 100
    // and 250 and a child at 200 pick 250. Otherwise the last folder entry wins; with none,
    // range.begin goes to EnsureStep, which gives the lost-files folder.
    if (child) {
      for (size_t k = range.begin; k < range.end; ++k) {
        if (IsFolderEntry(merged[k]) && merged[k].lsn > child->lsn) return k;
      }
    }
    for (size_t k = range.end; k-- > range.begin;) {
      if (IsFolderEntry(merged[k])) return k;
    }
    return range.begin;
  }

  // One step of EnsureParentRecord: a final id, or a record created from the entry (created set)
  // whose own parent is still to be found.
  uint32_t EnsureStep(uint32_t p, size_t k, bool& created) {
    // p stays when the volume still has record p under the entry's name; a folder created earlier
    // from this entry is reused; only otherwise is a deleted-folder record added.
    created = false;
    LogDerivedRecord& entry = merged[k];
    if (!IsFolderEntry(entry)) return kLostFolderId;
    const FileRecord* known = FindFileRecord(volume, p);
    if (known && SameName(*known, entry.file)) return p;
    if (entry.createdId) return entry.createdId;
    FileRecord copy{};
    CopyFileRecord(entry.file, copy);
    copy.id = 0;
    // A folder that only the log knows no longer exists on the volume.
    SetRecordKind(copy, kKindDeletedFolder);
    const uint32_t id = AddRecord(volume, copy, true);
    // A 0 from AddRecord counts as failure: the copy's blocks are freed and the child goes to the
    // lost-files folder.
    if (id == 0) {
      FreeFileRecord(&copy);
      return kLostFolderId;
    }
    entry.createdId = id;
    created = true;
    return id;
  }

  // EnsureParentRecord (p, entry k) and the ResolveAncestor steps it leads to, as one bounded
  // loop: every folder created on the way gets its parent when the next step is known.
  uint32_t EnsureParentRecord(uint32_t p, size_t k) {
    // Each pass either ends on an id needing no new record, or creates a folder and seeks that
    // folder's parent q: q at or below kRootFolderId is taken as is, otherwise q's earliest folder
    // entry at or after the entry's LSN continues the walk, and without one q stays only as a
    // present folder. settle gives each id to the folder created just before, or to result on the
    // first pass. Example: p created as 900, q created as 901, 901's parent the root: 900.parent =
    // 901, result 900.
    uint32_t result = 0;
    uint32_t waiting = 0;  // the created folder whose parent the next step gives
    std::vector<uint32_t> chain;
    auto settle = [&](uint32_t id) {
      if (waiting == 0) {
        result = id;
        return;
      }
      // A step back into this walk's own folders would close a cycle.
      if (std::find(chain.begin(), chain.end(), id) != chain.end()) id = kLostFolderId;
      if (FileRecord* r = FindFileRecord(volume, waiting)) r->parent = id;
    };
    for (uint32_t step = 0; step < kMaxParentChain; ++step) {
      bool created = false;
      const uint32_t id = EnsureStep(p, k, created);
      if (!created) {
        settle(id);
        return result;
      }
      settle(id);
      chain.push_back(id);
      waiting = id;
      // ResolveAncestor (entry lsn, entry parent).
      const uint64_t lsn = merged[k].lsn;
      const uint32_t q = merged[k].file.parent;
      if (q <= kRootFolderId) {
        settle(q);
        return result;
      }
      const EntryRange range = EntriesOf(index, merged, q);
      size_t next = range.end;
      for (size_t j = range.begin; j < range.end; ++j) {
        if (IsFolderEntry(merged[j]) && merged[j].lsn >= lsn) {
          next = j;
          break;
        }
      }
      if (next == range.end) {
        settle(IsPresentFolder(q) ? q : kLostFolderId);
        return result;
      }
      p = q;
      k = next;
    }
    settle(kLostFolderId);
    return result;
  }

  // Ids at or below kRootFolderId pass through; otherwise p's first folder entry at or after the
  // LSN is found or made into a record, and without one p stays only when it is a present folder.
  uint32_t ResolveAncestor(uint64_t lsn, uint32_t p) {
    if (p <= kRootFolderId) return p;
    const EntryRange range = EntriesOf(index, merged, p);
    for (size_t j = range.begin; j < range.end; ++j) {
      if (IsFolderEntry(merged[j]) && merged[j].lsn >= lsn) return EnsureParentRecord(p, j);
    }
    return IsPresentFolder(p) ? p : kLostFolderId;
  }

  uint32_t ResolveParentFromLog(uint32_t p, const LogDerivedRecord* child) {
    if (p < 6) return p;
    const EntryRange range = EntriesOf(index, merged, p);
    if (range.begin == range.end) return p;
    return EnsureParentRecord(p, PickParentEntry(range, child));
  }
};

// Whether the record lies under a folder of the root whose name starts with '$' ($Extend and the
// like), walking up through present folders.
bool IsUnderDollarFolder(const VolumeRecord& volume, const FileRecord& record) {
  // The walk gives false on a missing or non-folder parent, on a record that is its own parent,
  // and after kMaxParentChain steps.
  const FileRecord* cur = &record;
  for (uint32_t step = 0; step < kMaxParentChain; ++step) {
    if (cur->parent == kRootFolderId) return cur->name && cur->name[0] == u'$';
    const FileRecord* up = FindFileRecord(volume, cur->parent);
    if (!up || !IsFolderRecord(*up) || up == cur) return false;
    cur = up;
  }
  return false;
}

bool RunDataEqual(const FileRecord& a, const FileRecord& b) {
  return a.extraBytes == b.extraBytes && (a.extraBytes == 0 || (a.extra && b.extra && std::memcmp(a.extra, b.extra, a.extraBytes) == 0));
}

// The entry's parent folder already holds a child of that name with the same run data (or the
// entry has none to offer).
bool HasSameChild(const VolumeRecord& volume, const LogDerivedRecord& entry) {
  // Needs current child lists, which AddLogOnlyFiles rebuilds before the first call. An entry
  // without run data matches any child of the same name.
  const FileRecord* parent = FindFileRecord(volume, entry.file.parent);
  if (!parent) return false;
  for (uint32_t i = 0; i < parent->childCount; ++i) {
    const FileRecord* child = FindFileRecord(volume, parent->children[i]);
    if (!child || !SameName(*child, entry.file)) continue;
    if (!entry.file.extra || RunDataEqual(*child, entry.file)) return true;
  }
  return false;
}

// Sectors of `bytes` rounded up to whole clusters; false when it does not fit.
bool ClusterSectors(uint64_t bytes, uint64_t clusterBytes, uint64_t spc, int64_t& out) {
  // Example: 5000 bytes with 4096-byte clusters of 8 sectors gives 2 clusters, so 16 sectors.
  const uint64_t clusters = bytes / clusterBytes + (bytes % clusterBytes != 0);
  if (clusters > static_cast<uint64_t>(INT64_MAX) / spc) return false;
  out = static_cast<int64_t>(clusters * spc);
  return true;
}

}  // namespace

void InitRecordIndex(RecordIndex& index) {
  // GroupLogRecordsByFile fills the tables only when present has this size; after FreeRecordIndex
  // every number reads as unknown.
  index.first.assign(kRecordIndexLimit, 0);
  index.present.assign(kRecordIndexLimit, 0);
}

void FreeRecordIndex(RecordIndex& index) {
  index.first = {};
  index.present = {};
}

bool RecordIndexKnows(const RecordIndex& index, uint32_t number) {
  return number < index.present.size() && index.present[number] != 0;
}

void MergeLogRecordGroup(const VolumeRecord& volume, const LogDerivedRecord* group, size_t count,
                         LogDerivedList& merged) {
  // Walks the group in LSN order, building one entry in cur. An MFT bit set, or an initialise
  // under another name, closes cur and starts the next, so one number can give several merged
  // entries. Journal deletes become entries of their own without run data, marked journalCopy.
  LogDerivedRecord cur;
  if (count == 0) return;
  cur.recordNumber = cur.file.id = group[0].recordNumber;
  for (size_t i = 0; i < count; ++i) {
    const LogDerivedRecord& g = group[i];
    switch (g.kind) {
      case kLogKindJournalDelete: {
        LogDerivedRecord copy = g;
        copy.journalCopy = 1;
        copy.file.extra = nullptr;
        copy.file.extraBytes = 0;
        OwnCopies(copy);
        merged.push_back(copy);
        continue;
      }
      case kLogKindMftBitSet:
        if (HasName(cur.file)) FlushMergedRecord(volume, cur, merged);
        break;
      case kLogKindInitRecord:
        if (HasName(cur.file)) {
          // An initialise under the same name keeps the entry and only supplies run data when none
          // has arrived yet.
          if (g.file.name && SameName(cur.file, g.file)) {
            if (!cur.file.extra) AppendRunData(g, cur);
            break;
          }
          FlushMergedRecord(volume, cur, merged);
        }
        FreeMem(cur.file.extra);
        cur.file = g.file;
        cur.file.name = g.file.name ? CopyNameToHeap(g.file.name, kTagMergedName) : nullptr;
        cur.file.extra = nullptr;
        cur.file.extraBytes = 0;
        cur.nameSpace = 0;
        AppendRunData(g, cur);
        break;
      case kLogKindIndexAdd:
      case kLogKindIndexDelete:
        // The first index record sets the parent; a later index add of a '$' name only records
        // altParent.
        if (cur.parent == 0) {
          cur.parent = cur.file.parent = g.file.parent;
        } else if (g.kind == kLogKindIndexAdd && g.file.name && g.file.name[0] == u'$') {
          cur.altParent = g.file.parent;
        }
        if (HasName(g.file)) {
          // Bit 0 of the namespace byte marks a Win32 name, which replaces a different current
          // name lacking that bit.
          const bool win32Wins = !SameName(cur.file, g.file) && !(cur.nameSpace & 1) && (g.nameSpace & 1);
          if (!HasName(cur.file) || win32Wins) {
            FreeMem(cur.file.name);
            cur.file.name = CopyNameToHeap(g.file.name, kTagMergedName);
            cur.nameSpace = g.nameSpace;
          }
          if (g.file.size) cur.file.size = g.file.size;
          SetRecordKind(cur.file, GetRecordKind(g.file));
        }
        [[fallthrough]];
      case kLogKindTimes:
        if (g.file.created > 0xFFFFFF) cur.file.created = g.file.created;
        if (g.file.modified > 0xFFFFFF) cur.file.modified = g.file.modified;
        break;
      case kLogKindSizes:
        cur.file.size = g.file.size;
        break;
      case kLogKindMappingPairs:
      case kLogKindClustersSet:
      case kLogKindClustersCleared:
        AppendRunData(g, cur);
        break;
      case kLogKindUsnRecord:
        cur.usn = g.usn;
        break;
      default:
        break;
    }
    // An entry's LSN ends as that of the last record folded in before it closed; PickParentEntry
    // and ResolveAncestor compare these.
    cur.lsn = g.lsn;
  }
  if (HasName(cur.file)) {
    FlushMergedRecord(volume, cur, merged);
  } else {
    FreeEntry(cur);
  }
}

void GroupLogRecordsByFile(const LogDerivedList& list, const VolumeRecord& volume, LogDerivedList& merged,
                           RecordIndex& index) {
  std::vector<const LogDerivedRecord*> sorted;
  const size_t n = std::min<size_t>(list.size(), kMaxSortedEntries);
  sorted.reserve(n);
  for (size_t i = 0; i < n; ++i) sorted.push_back(&list[i]);
  // Stable, so records sharing number and LSN keep list order. The list keeps its own blocks: the
  // merge copies every name and run it stores.
  std::stable_sort(sorted.begin(), sorted.end(), [](const LogDerivedRecord* a, const LogDerivedRecord* b) {
    return a->recordNumber != b->recordNumber ? a->recordNumber < b->recordNumber : a->lsn < b->lsn;
  });
  size_t i = 0;
  while (i < sorted.size() && sorted[i]->recordNumber <= kRootFolderId) ++i;
  std::vector<LogDerivedRecord> group;
  while (i < sorted.size()) {
    const uint32_t number = sorted[i]->recordNumber;
    group.clear();
    while (i < sorted.size() && sorted[i]->recordNumber == number) group.push_back(*sorted[i++]);
    const size_t before = merged.size();
    MergeLogRecordGroup(volume, group.data(), group.size(), merged);
    // Only numbers below kRecordIndexLimit, with an initialised index, are recorded; other entries
    // stay in the list but EntriesOf never reaches them.
    if (merged.size() > before && number < kRecordIndexLimit && index.present.size() == kRecordIndexLimit) {
      index.first[number] = static_cast<uint32_t>(before);
      index.present[number] = 1;
    }
  }
}

void RestoreSizesFromLog(const RecordIndex& index, VolumeRecord& volume, const LogDerivedList& merged) {
  // Only deleted files still of size 0 with merged entries are touched: the last non-zero size and
  // the last run data of 1 to 1023 bytes are taken, runs only together with a size.
  for (uint32_t id = kRootFolderId; id < volume.nextId; ++id) {
    FileRecord* r = FindFileRecord(volume, id);
    if (!r || GetRecordKind(*r) != kKindDeletedFile || r->size != 0 || !RecordIndexKnows(index, id)) continue;
    const EntryRange range = EntriesOf(index, merged, id);
    uint64_t size = 0;
    const FileRecord* runs = nullptr;
    for (size_t k = range.begin; k < range.end; ++k) {
      if (merged[k].file.size) size = merged[k].file.size;
      if (merged[k].file.extra && merged[k].file.extraBytes >= 1 && merged[k].file.extraBytes <= 1023)
        runs = &merged[k].file;
    }
    if (!size) continue;
    r->size = size;
    if (!runs) continue;
    if (!r->extra || CheckedBlockSize(r->extra) < runs->extraBytes) {
      FreeMem(r->extra);
      r->extra = static_cast<uint8_t*>(AllocMem(runs->extraBytes, kTagRestoredRuns));
    }
    std::memcpy(r->extra, runs->extra, runs->extraBytes);
    r->extraBytes = runs->extraBytes;
  }
}

void RestoreParentsFromLog(VolumeRecord& volume, LogDerivedList& merged, const RecordIndex& index) {
  ParentResolver resolver{volume, merged, index};
  // Folders created on the way take ids past the walk's end; they already have their parents.
  const uint32_t end = volume.nextId;
  // A non-existing record outside the '$' folders looks for an entry of its number with the same
  // parent and name. With one, the parent is resolved against that entry's LSN; without, only a
  // parent that is no longer a present folder is resolved again.
  for (uint32_t id = 1; id < end; ++id) {
    FileRecord* r = FindFileRecord(volume, id);
    if (!r || IsExistingRecord(*r) || IsUnderDollarFolder(volume, *r)) continue;
    const uint32_t parent = r->parent;
    const EntryRange range = EntriesOf(index, merged, id);
    size_t found = range.end;
    for (size_t k = range.begin; k < range.end; ++k) {
      if (merged[k].file.parent == parent && SameName(merged[k].file, *r)) {
        found = k;
        break;
      }
    }
    uint32_t resolved = parent;
    if (found != range.end) {
      const LogDerivedRecord child = merged[found];
      resolved = resolver.ResolveParentFromLog(parent, &child);
    } else if (!resolver.IsPresentFolder(parent)) {
      resolved = resolver.ResolveParentFromLog(parent, nullptr);
    }
    // The record is looked up again after resolving, which can add records to the table.
    if (FileRecord* again = FindFileRecord(volume, id)) again->parent = resolved;
  }
}

bool GuessLocationFromNeighbours(const VolumeRecord& volume, FileRecord& file) {
  if (file.id < 20) return false;
  const uint64_t spc = NtfsSectorsPerCluster(volume.bootSector);
  if (spc == 0) return false;
  const uint64_t clusterBytes = spc * kSectorSize;
  int64_t guess = 0;
  // Distances 1 to 15 are tried, the record before first, up to the first non-resident neighbour.
  // One before gives its end: sector 10000 with 5000 bytes in 8-sector clusters gives 10016. One
  // after gives its location less this file's size in whole clusters, floored at 0.
  for (uint32_t i = 1; i <= 15; ++i) {
    const FileRecord* before = FindFileRecord(volume, file.id - i);
    if (before && !(before->flags & kFlagResident)) {
      int64_t sectors = 0;
      if (ClusterSectors(before->size, clusterBytes, spc, sectors) &&
          before->location <= static_cast<uint64_t>(INT64_MAX - sectors)) {
        guess = static_cast<int64_t>(before->location) + sectors;
      }
      break;
    }
    const FileRecord* after = file.id <= UINT32_MAX - i ? FindFileRecord(volume, file.id + i) : nullptr;
    if (after && !(after->flags & kFlagResident)) {
      int64_t sectors = 0;
      // The file ends where the next record's data begins; before the volume's start is no guess.
      if (ClusterSectors(file.size, clusterBytes, spc, sectors) && after->location <= static_cast<uint64_t>(INT64_MAX)) {
        guess = std::max<int64_t>(static_cast<int64_t>(after->location) - sectors, 0);
      }
      break;
    }
  }
  // A guess at or before the volume's start becomes start + 128; either way success is reported.
  file.location = guess > 0 && static_cast<uint64_t>(guess) > volume.startSector ? static_cast<uint64_t>(guess)
                                                                                    : volume.startSector + 128;
  return true;
}

void FixLogFileLocation(const VolumeRecord& volume, FileRecord& file) {
  // Only resident files smaller than an MFT record lose their data; other files without runs get a
  // guessed single run, and the resident flag is cleared in both cases.
  if ((file.flags & kFlagResident) && file.size < VolumeMftRecordBytes(volume)) {
    // The bytes lived in the MFT record, which is gone: no sectors hold them, and a run at the
    // volume's first cluster would deliver the boot sector as the file.
    file.location = 0;
    file.flags &= static_cast<uint16_t>(~kFlagResident);
    FreeMem(file.extra);
    file.extra = nullptr;
    file.extraBytes = 0;
    return;
  }
  if (file.size != 0 && !file.extra && GuessLocationFromNeighbours(volume, file)) SetSingleRunData(volume, file);
  file.flags &= static_cast<uint16_t>(~kFlagResident);
}

void AddLogOnlyFiles(LogDerivedList& merged, VolumeRecord& volume, const RecordIndex& index) {
  RebuildChildLists(volume, false);
  ParentResolver resolver{volume, merged, index};
  for (size_t k = 0; k < merged.size(); ++k) {
    LogDerivedRecord& entry = merged[k];
    // Folders, journal copies and nameless entries are skipped, as are entries whose record still
    // has that name or whose parent already holds the same child.
    if (IsFolderEntry(entry) || entry.journalCopy || !HasName(entry.file)) continue;
    const FileRecord* known = FindFileRecord(volume, entry.recordNumber);
    if ((known && SameName(*known, entry.file)) || HasSameChild(volume, entry)) continue;
    if ((entry.file.flags & kFlagResident) || !entry.file.extra) FixLogFileLocation(volume, entry.file);
    const uint32_t parent = resolver.ResolveAncestor(merged[k].lsn, merged[k].file.parent);
    LogDerivedRecord& e = merged[k];
    FileRecord file = e.file;
    // The new record has no id or children yet and is filed as a deleted file under the resolved
    // parent.
    file.id = 0;
    file.parent = parent;
    file.children = nullptr;
    file.childCount = file.childCapacity = 0;
    SetRecordKind(file, kKindDeletedFile);
    // Where the data starts, as the MFT walk sets it for non-resident files.
    if (file.extra) {
      FileExtentList runs;
      if (RunsToExtents(file.extraBytes, runs, file.extra)) {
        ExtentsToSectors(runs, volume);
        if (!runs.front().sparse) file.location = runs.front().startSector;
      }
    }
    // On failure the entry keeps its name and runs, which FreeLogDerivedRecords frees later.
    if (AddRecord(volume, file, true) != 0) {
      // The table owns the name and run data now.
      e.file.name = nullptr;
      e.file.extra = nullptr;
      e.file.extraBytes = 0;
    }
  }
}

void ApplyLogFileAnalysis(LogDerivedList& list, VolumeRecord& volume) {
  UsnItemList items;
  // The journal's items are woven in even when reading fails, in which case there are none.
  if (ReadUsnJournal(volume, items)) SortUsnItems(items);
  MergeUsnItemsIntoLog(items, list);
  RecordIndex index;
  InitRecordIndex(index);
  LogDerivedList merged;
  GroupLogRecordsByFile(list, volume, merged, index);
  // Parents are restored only for records present before AddLogOnlyFiles, whose files already get
  // resolved parents.
  RestoreSizesFromLog(index, volume, merged);
  RestoreParentsFromLog(volume, merged, index);
  AddLogOnlyFiles(merged, volume, index);
  FreeUsnItems(items);
  FreeRecordIndex(index);
  FreeLogDerivedRecords(merged);
}
