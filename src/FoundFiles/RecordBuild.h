// Building a volume's records: single records and their child arrays, adding files and folders
// (ids, types, links and folder totals), the standard folders, the repairs that make a volume's
// tree consistent, compaction, and freeing and duplicating whole volumes.
//
// Everything runs on the caller's thread; a volume is built by one thread at a time.
//
// Folder totals: a folder's `filesBelow` and `size` count the files below it through the child
// lists. Adding a linked file adds to every folder above it except the root; the repairs keep the
// totals in step; CountAndPruneFiles and RecountFolderTotals recompute them (the root included).
//
// Damaged metadata gives cycles of parent links and very deep trees. Every walk up a parent chain
// is bounded and cuts a cycle it meets (the record closing the cycle moves under the lost-files
// folder); every walk down a tree is iterative with a visited guard.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "FoundFiles/VolumeRecord.h"

// Checked-heap tags of record building (reports only).
constexpr uint16_t kTagRenameName = 100;
constexpr uint16_t kTagNewRecordName = 111;
constexpr uint16_t kTagCopyName = 127;
constexpr uint16_t kTagCopyExtra = 136;
constexpr uint16_t kTagRootName = 280;
constexpr uint16_t kTagLostName = 293;
constexpr uint16_t kTagSubFolderName = 339;
constexpr uint16_t kTagFolderName = 520;
constexpr uint16_t kTagReplacedChildren = 70;
constexpr uint16_t kTagSubFolderChildren = 335;
constexpr uint16_t kTagFirstChildren = 406;
constexpr uint16_t kTagGrownChildren = 418;
constexpr uint16_t kTagMovedChildren = 937;

constexpr uint32_t kLostFolderSplitSize = 300;

// --- Single records -----------------------------------------------------------------------------

// A checked-heap copy of a text, zero-terminated.
char16_t* CopyNameToHeap(std::u16string_view text, uint16_t tag);
// Zeroes the record, then sets parent, a copy of name and the kind; id stays 0 (next id).
void InitFileRecord(FileRecord& record, uint32_t parent, std::u16string_view name, uint32_t kind);
void SetRecordName(FileRecord& record, std::u16string_view text);
// Releases the record's own name (a pooled one stays in its pool) and clears name and pool flag.
void ReleaseRecordName(FileRecord& record);
// Releases name, children and extra and zeroes the record; null is ignored.
void FreeFileRecord(FileRecord* record);
void FreeViewNode(ViewNode* node);
// Only when the source has a name: every field, then the target's own name and, when the source
// has `extra`, its own copy of the whole block. The copy has no children and no thumbnail; a
// folder copy starts with zero totals (a file keeps `filesBelow`, which some producers use).
void CopyFileRecord(const FileRecord& source, FileRecord& target);
// The name is "$RECYCLE.BIN" (ASCII case ignored).
bool IsRecycleBinName(const FileRecord& record);

// --- Child arrays -------------------------------------------------------------------------------

// Appends id and returns its index. The first array has 8 slots; a full one grows by 2 while
// small (capacity below 5), else by half.
uint32_t AppendChildId(FileRecord& owner, uint32_t id);
uint32_t AppendChildId(ViewNode& owner, uint32_t id);
// Removes the first entry equal to id; true when one was removed.
bool RemoveChildId(FileRecord& owner, uint32_t id);
// The child ids of a folder, as stored, without id 5; with foldersOnly only present folders.
// Absent ids are listed otherwise. True when the list is not empty.
bool GetChildIds(const VolumeRecord& volume, const FileRecord* record, std::vector<uint32_t>& list,
                 bool foldersOnly);
// When dropped is not empty the array becomes an exact copy of kept. A record other than the
// root left without children is freed: the result is then false.
bool ReplaceChildIds(FileRecord& record, const std::vector<uint32_t>& kept,
                     const std::vector<uint32_t>& dropped);

// --- Adding -------------------------------------------------------------------------------------

// Stores the record (id 0: the next id) and returns its id, or 0 when refused (the record's
// pointers then stay the caller's). A record already at that id is unlinked, its totals taken
// off its folders, and freed; a folder that replaces a folder keeps the old one's children.
// With link the record joins its parent's children and a linked file's size and count go to
// every folder above it.
uint32_t AddRecord(VolumeRecord& volume, FileRecord& record, bool link);
// Adds a folder of a heap copy of name; 0 when the volume refuses it (the copy is freed then).
uint32_t AddFolderRecord(uint32_t parent, uint32_t id, std::u16string_view name, bool link,
                         uint32_t kind, VolumeRecord& volume);
// The same with the name in the volume's name pool (kFlagPooledName), for folders made by the
// thousand from a few names; a refused folder's name stays in the pool.
uint32_t AddPooledFolderRecord(uint32_t parent, uint32_t id, std::u16string_view name, bool link,
                               uint32_t kind, VolumeRecord& volume);
// The root "." (id 5) and the lost-files folder (id 4, language text "FileLost"), both unlinked.
void AddRootAndLostFolders(VolumeRecord& volume);
uint32_t AddViewNode(VolumeRecord& view, ViewNode& node);
// The category folder and the type folder of a catalogue type, when missing.
void EnsureTypeFolder(VolumeRecord& volume, uint32_t typeId);
// A deleted placeholder folder "Dir%08llu" under the root for a directory whose own entry was
// not found.
uint32_t AddOrphanDirectory(VolumeRecord& volume, uint64_t number, uint64_t location);

// --- Repairs and structure ----------------------------------------------------------------------

// Rebuilds every child list from the parent links, cuts parent cycles, and recounts the totals.
// With adoptOrphans, records whose parent is not a present folder move to the lost-files folder,
// and then the recycle-bin repair runs (RepairRecycleBin).
void RebuildChildLists(VolumeRecord& volume, bool adoptOrphans);
// The recycle-bin repair of a found volume (FixRecycleBin, Recover/RecycleBin.h): it reads index
// files from the device, so it lives with the copier above the store. Installed by the program's
// start-up (InstallEngineSeams); without it RepairRecycleBin leaves the volume as it is. Returns
// the one before.
using RecycleBinRepair = void (*)(VolumeRecord& volume);
RecycleBinRepair SetRecycleBinRepair(RecycleBinRepair repair);
void RepairRecycleBin(VolumeRecord& volume);
// Moves the children of a lost-files folder with more than 300 of them into sub-folders "000",
// "001", ... of 300 each. Does nothing (and returns false) when too few ids are left.
bool SplitLostFolder(VolumeRecord& volume);
// Renumbers the unlinked entries [first, end) of one directory so its existing folders come first.
void MoveDirectoriesFirst(VolumeRecord& volume, uint32_t first, uint32_t end);
void MergeDuplicateDirectories(VolumeRecord& volume);
// Hands the children of folder `from` to the childless folder `to` (which becomes a deleted
// folder). Refused when `to` lies below `from`.
bool MoveChildren(uint32_t from, VolumeRecord& volume, uint32_t to);
// The id of the record's ancestor directly under the root; false when a link leads to an absent
// record.
bool FindTopAncestor(const FileRecord* record, VolumeRecord& volume, uint32_t& topId);

struct OrphanDirEntry {
  uint64_t location = 0;
  uint32_t placeholderId = 0;
};
void ResolveOrphanDirs(VolumeRecord& volume, const std::vector<OrphanDirEntry>& list);

// Counts the files under record (files of types the edition hides are freed unless the edition
// value "ShowAllFile" is "1"), sets every folder's totals, and frees folders left empty (never
// the root). True when something under record is kept.
bool CountAndPruneFiles(VolumeRecord& volume, FileRecord* record, uint32_t& count, uint64_t& bytes);

// Sets every folder's totals from its child lists (root included).
void RecountFolderTotals(VolumeRecord& volume);
// Cuts a cycle of parent links met when walking up from startId: the record closing the cycle
// moves under the lost-files folder (or, when the lost-files folder is itself in the cycle, it
// returns under the root). True when a cycle was cut.
bool BreakParentCycle(VolumeRecord& volume, uint32_t startId);
// True when `id` is `ancestor` or lies below it (bounded walk).
bool IsAtOrBelow(VolumeRecord& volume, uint32_t id, uint32_t ancestor);

// The first child folder of `folder` whose name equals name exactly; 0 when none.
uint32_t FindChildFolderByName(const VolumeRecord& volume, uint32_t folder, std::u16string_view name);
// Copies record id (and everything below it) into `folder` as deleted records. With a name that
// names an existing child folder, a folder's children are copied into that folder instead (a
// file is then not copied). True when something was copied.
bool CopyRecordInto(VolumeRecord& volume, uint32_t folder, uint32_t id, std::u16string_view name);

// --- Whole volumes ------------------------------------------------------------------------------

uint32_t CountPresentRecords(const VolumeRecord& volume);
void CompactVolume(VolumeRecord& volume);
void RenumberRecords(VolumeRecord& volume);
bool RenumberRecord(VolumeRecord& volume, uint32_t newId, uint32_t oldId);
// Releases every record, the buckets and the two table copies, and clears those pointers. Only
// the table's owner releases: for a view nothing happens and the result is false.
bool FreeVolumeRecords(VolumeRecord& volume);
// Releases a view tree's nodes and buckets and zeroes the whole record (owner only, as above).
bool FreeViewTree(VolumeRecord& view);
// A deep copy of source (after compacting it) into target, which becomes the owner of its own
// table. 0 when the source is empty.
uint32_t DuplicateVolume(VolumeRecord& source, VolumeRecord& target);
