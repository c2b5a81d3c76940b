// The classification views: every file of the parsed volumes shown a second time, by file type
// (category folder, type folder) and by creation and modification date (year, month, day folders).
//
// View v is a tree of ViewNodes kept in the store's view record v. Its folder nodes show folder
// records of folder volume v (store slot v): slot 0 holds the category and type folders, slots 1 and
// 2 the date folders of 1980 to 2039. Its file nodes show the found files in their own volumes.
// Folder nodes carry the id of their folder record; file nodes take the next free node id (from 233
// in the type view, from 25080 in the date views).
//
// The views exist only when the edition value "ClassifyFile" is "1" and the ClassifyGate is on.
// Functions that take the store need the exclusive StoreLock ([write], see FoundFileStore.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "Base/TimeStamp.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/VolumeRecord.h"

constexpr uint32_t kViewByType = 0;
constexpr uint32_t kViewByCreated = 1;
constexpr uint32_t kViewByModified = 2;

// Folder ids of the date folder volumes and the date view trees.
constexpr uint32_t kFirstViewYear = 1980;
constexpr uint32_t kLastViewYear = 2039;
constexpr uint32_t kFirstMonthFolderId = 2040;
constexpr uint32_t kFirstDayFolderId = 2760;
constexpr uint32_t kDateFolderIdEnd = 25080;  // one past the last day folder id
// The type view's folder ids stay below this; its file nodes start here.
constexpr uint32_t kTypeViewFirstFileNode = 233;

// The Word, Excel and PowerPoint groups that take the files of their types in the type view.
constexpr uint32_t kWordGroupFolder = 172;
constexpr uint32_t kExcelGroupFolder = 173;
constexpr uint32_t kPowerPointGroupFolder = 174;

// 1 when the program starts. The device page clears it when a deep scan starts on a device that is
// large for the available memory; the views are then not built at the next rebuild.
extern std::atomic<uint32_t> ClassifyGate;

// "ClassifyFile" is "1" and the ClassifyGate is on.
bool AreViewsEnabled();

// The type-view folder of a file type: the Office group for types 36, 37 (172), 38, 87 (173) and
// 89, 90 (174), the type itself for the other types 36 to 176; 0 for ids outside 36 to 176.
uint32_t TypeViewFolderOf(uint32_t typeId);

// The day-folder id of a time: 2760 + 372 * (year - 1980) + 31 * (month - 1) + (day - 1). 0 when
// the time is 0 or has no day folder: a month outside 1-12, a day outside 1-31 or a year after 2039.
uint32_t DayFolderIdOf(PackedTimestamp time);
// The year (1980 to 2039) and the month-folder id of a day-folder id; false for other ids.
bool SplitDayFolderId(uint32_t dayId, uint32_t& year, uint32_t& monthId);

// The deep scan's type-folder volume contents: one folder per category 6 to 12 (id = category, under
// the root) and one per type slot 36 to 176 (id = type id, under its category; a spare slot takes the
// next free id, which no view shows). Kind 3, unlinked.
void AddFileTypeFolders(VolumeRecord& folderVolume);

// [write] Makes the three folder volumes and appends them as slots 0, 1 and 2.
void BuildViewFolderVolumes(FoundFileStore& store, const StoreStateWord* state, StoreMessages& pending);
// Zero-fills the record and gives it the root and lost-files folders, plus the date folders when
// the views are enabled.
void BuildTimeFolderVolume(VolumeRecord& volume);
// The year, month and day folders of 1980 to 2039 (kind 3, unlinked; 31 days in every month).
void BuildTimeFolders(VolumeRecord& volume);

// An empty tree of the given kind: the root node, label "Virtual", fsKind 13, and nextId 233 (type
// view) or 25080 with the node buckets of every folder id allocated (date views).
void InitViewTree(VolumeRecord& view, uint32_t kind);
// Adds a node after making its parent folders (nodes 4 and 5 are added as they are). Its id, or 0.
uint32_t AddViewNodeWithFolders(VolumeRecord& view, ViewNode& node, uint32_t kind);
// The category node and the type-folder node of a type-folder id, when the folder node is missing.
void EnsureTypeViewFolder(VolumeRecord& typeView, uint32_t folderId);
// The year, month and day nodes of a day-folder id, when the day node is missing; each new node is
// put in order among its siblings.
void EnsureTimeViewFolder(VolumeRecord& dateView, uint32_t dayId, uint32_t kind);
// Sorts the node's child ids ascending.
void SortViewNodeChildren(VolumeRecord& view, uint32_t nodeId);

// [write] Puts every file of volume `index` into the three trees, in ascending record id. Posts the
// progress (kind 10) every 1879 ids into an empty mailbox; stops when the state word reads 2.
void InsertVolumeIntoViews(FoundFileStore& store, const StoreStateWord* state, const VolumeRecord& volume,
                           uint32_t index);
// [write] Recounts the file counts and byte totals of the three trees (their folder records and each
// tree's fileCount). An empty tree counts 0 files.
void SumViewTotals(FoundFileStore& store, const StoreStateWord* state);
// [write] Counts the files below node `nodeId` of view `viewAddress` (0x10000 | v) and writes the
// totals into the folder records on the way. 1 when the node was counted (a file node counts 1 and
// its size; a folder node the sum of its children), 0 when it is not countable or a stop was asked.
uint32_t SumViewNode(FoundFileStore& store, const StoreStateWord* state, uint32_t viewAddress,
                     uint32_t nodeId, uint32_t& count, uint64_t& bytes);
