/*
 * Builds the classification view trees and fills them with the found files. BuildViewFolderVolumes
 * makes folder volumes holding category and type folder records and year, month and day folder
 * records. InitViewTree starts each tree with its root node. InsertVolumeIntoViews then gives each
 * non-folder record a node under its type folder and under its created and modified day folders,
 * creating missing parent nodes on demand through the Ensure functions. SumViewTotals then walks
 * each tree through SumNode and writes file counts and byte totals into the folder records. Each
 * walking step checks the store's stop request and returns early when it is set.
 */
#include "FoundFiles/ClassifyViews.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Base/ConfigStore.h"
#include "Base/LanguageTable.h"
#include "Base/Progress.h"
#include "Base/TextConvert.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/FileTypeIds.h"
#include "FoundFiles/RecordBuild.h"

// Starts at 1. AreViewsEnabled reads it with relaxed ordering, so a change only affects checks
// made after it.
std::atomic<uint32_t> ClassifyGate{1};

namespace {

// Each year gets 372 consecutive day ids whatever the real month lengths are. 60 years give 22320
// ids, so 2760 + 22320 = 25080 = kDateFolderIdEnd.
constexpr uint32_t kDaysPerYearBlock = 372;  // 12 months of 31 day folders
// The largest year offset that DayFolderIdOf accepts: 2039 - 1980 = 59.
constexpr uint32_t kLastYearField = kLastViewYear - kFirstViewYear;
constexpr uint32_t kProgressEvery = 1879;
// Date folder names stay within 31 units: a long language text is cut.
constexpr size_t kMaxFolderNameUnits = 31;
// View trees are four levels deep below the root; anything deeper is a damaged tree.
constexpr uint32_t kMaxViewDepth = 16;

// For example, 3 with twoDigits and word W gives "03 W", and 1995 without it gives "1995 W". The
// result is then cut to 31 units.
std::u16string NumberedFolderName(uint32_t number, bool twoDigits, const std::u16string& word) {
  char digits[16];
  std::snprintf(digits, sizeof digits, twoDigits ? "%02u " : "%u ", number);
  std::u16string name = U16(digits) + word;
  if (name.size() > kMaxFolderNameUnits) name.resize(kMaxFolderNameUnits);
  return name;
}

// Month ids run from 2040 to 2759, directly after the year ids 1980 to 2039. For example, March
// 1981 gives 2040 + 12 + 2 = 2054.
uint32_t MonthFolderId(uint32_t year, uint32_t month) {
  return kFirstMonthFolderId + 12 * (year - kFirstViewYear) + (month - 1);
}

// For example, 5 March 1981 gives 2760 + 372 + 62 + 4 = 3198.
uint32_t DayFolderId(uint32_t year, uint32_t month, uint32_t day) {
  return kFirstDayFolderId + kDaysPerYearBlock * (year - kFirstViewYear) + 31 * (month - 1) + (day - 1);
}

// One date folder, unlinked. The date folders are tens of thousands of records with a few dozen
// distinct names, made at every rebuild of the store: their names go into the volume's name pool,
// where a heap block per name cost more than the record itself, made and released again.
void AddDateFolder(VolumeRecord& volume, uint32_t parent, uint32_t id, std::u16string_view name) {
  AddPooledFolderRecord(parent, id, name, false, kKindExistingFolder, volume);
}

// recordId equals id because a folder node shows the folder record with its own id. Callers pass
// the view kind as volumeIndex, which is also that view's folder volume slot.
ViewNode FolderNode(uint32_t id, uint32_t parent, uint32_t volumeIndex) {
  ViewNode node;
  node.id = id;
  node.parent = parent;
  node.volumeIndex = volumeIndex;
  node.recordId = id;
  return node;
}

void AddFileNode(VolumeRecord& view, uint32_t folder, uint32_t volumeIndex, uint32_t recordId) {
  ViewNode node;
  node.parent = folder;
  node.volumeIndex = volumeIndex;
  node.recordId = recordId;
  AddViewNode(view, node);
}

// Returns 0 when a stop was asked, the id is out of range, the depth passes 16, or the node or its
// record is missing. Otherwise it returns 1 with the count and bytes. For example, a folder node
// whose two file children hold 100 and 300 bytes yields count 2 and bytes 400, and those totals
// are stored in the folder record.
uint32_t SumNode(FoundFileStore& store, const StoreStateWord* state, uint32_t v, uint32_t nodeId,
                 uint32_t depth, uint32_t& count, uint64_t& bytes) {
  if (IsStopRequested(state)) return 0;
  count = 0;
  bytes = 0;
  const VolumeRecord& view = store.views[v];
  if (nodeId == 0 || nodeId >= view.nextId || depth > kMaxViewDepth) return 0;
  const ViewNode* node = FindViewNode(view, nodeId);
  if (!node) return 0;
  VolumeRecord* volume = StoreVolume(store, node->volumeIndex);
  FileRecord* record = volume ? FindFileRecord(*volume, node->recordId) : nullptr;
  if (!record) return 0;

  bool counted = false;
  uint32_t total = 0;
  uint64_t totalBytes = 0;
  for (uint32_t i = 0; i < node->childCount; ++i) {
    uint32_t child = node->children[i];
    // Skipping the root and the node itself stops a damaged child list from recursing straight
    // back. The depth limit bounds any longer cycle.
    if (child == kRootFolderId || child == nodeId) continue;
    uint32_t c = 0;
    uint64_t b = 0;
    if (!SumNode(store, state, v, child, depth + 1, c, b)) continue;
    counted = true;
    total += c;
    totalBytes += b;
  }
  if (IsFolderRecord(*record)) {
    // A folder holds what its countable children hold; with none it holds nothing (it is not a
    // file of its own).
    record->filesBelow = total;
    record->size = totalBytes;
    count = total;
    bytes = totalBytes;
    return 1;
  }
  // A non-folder record with countable children passes on only its children's totals, not its own
  // size.
  if (counted) {
    count = total;
    bytes = totalBytes;
    return 1;
  }
  // A leaf file counts once, with its own size.
  count = 1;
  bytes = record->size;
  return 1;
}

}  // namespace

// The configuration value is read again on every call.
bool AreViewsEnabled() {
  return ClassifyGate.load(std::memory_order_relaxed) != 0 && GetSoftCfg(u"ClassifyFile") == u"1";
}

// 0 means the file gets no type-view node, and InsertVolumeIntoViews then skips it.
uint32_t TypeViewFolderOf(uint32_t typeId) {
  if (typeId < kFirstFileTypeId || typeId >= kTypeSlotCount) return 0;
  switch (typeId) {
    case kTypeDoc:
    case kTypeDocx: return kWordGroupFolder;
    case kTypeXlsx:
    case kTypeXls: return kExcelGroupFolder;
    case kTypePptx:
    case kTypePpt: return kPowerPointGroupFolder;
    default: return typeId;
  }
}

// The year offset sits at bit 26 and above, the month in bits 22–25 and the day in bits 17–21. For
// example, fields 15, 6 and 9 give 1995-06-09, so 2760 + 5580 + 155 + 8 = 8503.
uint32_t DayFolderIdOf(PackedTimestamp time) {
  if (time == 0) return 0;
  uint32_t year = time >> 26;
  uint32_t month = (time >> 22) & 15;
  uint32_t day = (time >> 17) & 31;
  // Damaged times carry month 0 or 13-15, or day 0; the plain formula would file them under a
  // neighbouring month or year.
  if (month < 1 || month > 12 || day < 1 || year > kLastYearField) return 0;
  return DayFolderId(kFirstViewYear + year, month, day);
}

// Because 372 = 12 × 31, q counts (year, month) pairs. For example, 3198 gives q = 438 / 31 = 14,
// so the year is 1981 and the month id is 2040 + 12 + 2 = 2054.
bool SplitDayFolderId(uint32_t dayId, uint32_t& year, uint32_t& monthId) {
  if (dayId < kFirstDayFolderId || dayId >= kDateFolderIdEnd) return false;
  uint32_t q = (dayId - kFirstDayFolderId) / 31;
  year = kFirstViewYear + q / 12;
  monthId = kFirstMonthFolderId + 12 * (year - kFirstViewYear) + q % 12;
  return true;
}

// The category folders are added before the type folders, whose records name a category as their
// parent.
void AddFileTypeFolders(VolumeRecord& folderVolume) {
  std::vector<FileCategoryRecord> categories;
  GetFileCategories(categories, 0);
  for (const FileCategoryRecord& category : categories)
    AddFolderRecord(kRootFolderId, category.id, category.name, false, kKindExistingFolder, folderVolume);
  std::vector<FileTypeRecord> types;
  GetFileTypes(types, 0);
  for (const FileTypeRecord& type : types)
    AddFolderRecord(type.category, type.typeId, TypeFolderName(type), false, kKindExistingFolder, folderVolume);
}

// The type volume goes in first, then the created and modified date volumes, so each slot number
// equals its view kind. The inner block releases the type volume before the date volumes are
// built.
void BuildViewFolderVolumes(FoundFileStore& store, const StoreStateWord* state, StoreMessages& pending) {
  {
    VolumeRecord types;
    AddRootAndLostFolders(types);
    AddFileTypeFolders(types);
    AddVolumeToStoreHeld(types, store, state, false, pending);
  }
  for (uint32_t kind = kViewByCreated; kind <= kViewByModified; ++kind) {
    VolumeRecord dates;
    BuildTimeFolderVolume(dates);
    AddVolumeToStoreHeld(dates, store, state, false, pending);
  }
}

// The record is reset first so no earlier contents survive. When the views are off, only the root
// and lost-files folders exist.
void BuildTimeFolderVolume(VolumeRecord& volume) {
  volume = VolumeRecord{};
  AddRootAndLostFolders(volume);
  if (AreViewsEnabled()) BuildTimeFolders(volume);
}

// This adds 60 year folders, 720 month folders and 22320 day folders, using 15 distinct month and
// day names built once.
void BuildTimeFolders(VolumeRecord& volume) {
  const std::u16string yearWord = GetLangText(u"Year");
  const std::u16string monthWord = GetLangText(u"Month");
  const std::u16string dayWord = GetLangText(u"Day");
  // Every year has the same 12 month names and every month the same 31 day names.
  std::u16string monthNames[12];
  std::u16string dayNames[31];
  for (uint32_t month = 1; month <= 12; ++month) monthNames[month - 1] = NumberedFolderName(month, true, monthWord);
  for (uint32_t day = 1; day <= 31; ++day) dayNames[day - 1] = NumberedFolderName(day, true, dayWord);
  for (uint32_t year = kFirstViewYear; year <= kLastViewYear; ++year) {
    AddDateFolder(volume, kRootFolderId, year, NumberedFolderName(year, false, yearWord));
    for (uint32_t month = 1; month <= 12; ++month) {
      uint32_t monthId = MonthFolderId(year, month);
      AddDateFolder(volume, year, monthId, monthNames[month - 1]);
      for (uint32_t day = 1; day <= 31; ++day) {
        AddDateFolder(volume, monthId, DayFolderId(year, month, day), dayNames[day - 1]);
      }
    }
  }
}

// The root node is its own parent. Type-view file nodes start at 233, above every type folder id.
// Date-view file nodes start at 25080, past every date folder id.
void InitViewTree(VolumeRecord& view, uint32_t kind) {
  ViewNode root = FolderNode(kRootFolderId, kRootFolderId, kind);
  AddViewNodeWithFolders(view, root, kind);
  view.label = u"Virtual";
  view.fsKind = kFsKindViewTree;
  if (kind == kViewByType) {
    view.nextId = kTypeViewFirstFileNode;
    return;
  }
  // Every folder node's bucket exists from the start, so adding a folder never allocates.
  for (uint32_t b = RecordBucketOf(view.nextId); b <= RecordBucketOf(kDateFolderIdEnd - 1); ++b) {
    MakeRecordBucket(view, b, sizeof(ViewNode));
  }
  view.nextId = kDateFolderIdEnd;
}

// The root and lost-files nodes are added without making any parent folder.
uint32_t AddViewNodeWithFolders(VolumeRecord& view, ViewNode& node, uint32_t kind) {
  if (node.id != kLostFolderId && node.id != kRootFolderId) {
    if (kind == kViewByType)
      EnsureTypeViewFolder(view, node.parent);
    else if (kind == kViewByCreated || kind == kViewByModified)
      EnsureTimeViewFolder(view, node.parent, kind);
  }
  return AddViewNode(view, node);
}

// Nothing is added for id 0, for ids at or past kUnknownTypeId, or for a type missing from the
// catalogue. The category node is added only for a known category, but the type folder node is
// added either way.
void EnsureTypeViewFolder(VolumeRecord& typeView, uint32_t folderId) {
  if (folderId == 0 || folderId >= kUnknownTypeId || FindViewNode(typeView, folderId)) return;
  std::vector<FileTypeRecord> types;
  GetFileTypes(types, 0);
  auto type = std::find_if(types.begin(), types.end(),
                           [folderId](const FileTypeRecord& t) { return t.typeId == folderId; });
  if (type == types.end()) return;
  const uint32_t category = type->category;
  if (!FindViewNode(typeView, category)) {
    std::vector<FileCategoryRecord> categories;
    GetFileCategories(categories, 0);
    bool known = std::any_of(categories.begin(), categories.end(),
                             [category](const FileCategoryRecord& c) { return c.id == category; });
    if (known) {
      ViewNode node = FolderNode(category, kRootFolderId, kViewByType);
      AddViewNode(typeView, node);
    }
  }
  ViewNode node = FolderNode(folderId, category, kViewByType);
  AddViewNode(typeView, node);
}

// Missing levels are added from the top down. Each parent's children are sorted after every
// addition, and since ids rise with the date, that order is also chronological.
void EnsureTimeViewFolder(VolumeRecord& dateView, uint32_t dayId, uint32_t kind) {
  uint32_t year = 0;
  uint32_t monthId = 0;
  if (!SplitDayFolderId(dayId, year, monthId) || FindViewNode(dateView, dayId)) return;
  if (!FindViewNode(dateView, monthId)) {
    if (!FindViewNode(dateView, year)) {
      ViewNode yearNode = FolderNode(year, kRootFolderId, kind);
      AddViewNode(dateView, yearNode);
      SortViewNodeChildren(dateView, kRootFolderId);
    }
    ViewNode monthNode = FolderNode(monthId, year, kind);
    AddViewNode(dateView, monthNode);
    SortViewNodeChildren(dateView, year);
  }
  ViewNode dayNode = FolderNode(dayId, monthId, kind);
  AddViewNode(dateView, dayNode);
  SortViewNodeChildren(dateView, monthId);
}

void SortViewNodeChildren(VolumeRecord& view, uint32_t nodeId) {
  ViewNode* node = FindViewNode(view, nodeId);
  if (!node || node->childCount == 0 || !node->children) return;
  std::sort(node->children, node->children + node->childCount);
}

// Ids start at kLostFolderId. Folder records are skipped. A file gets a node in each view whose
// folder id is not 0, so it gets at most three nodes. A stop leaves the trees partly filled.
void InsertVolumeIntoViews(FoundFileStore& store, const StoreStateWord* state, const VolumeRecord& volume,
                           uint32_t index) {
  if (volume.nextId == 0) return;
  ProgressBlock progress;
  progress.kind = kProgressSortViews;
  progress.units.total = volume.nextId;
  VolumeRecord& typeView = store.views[kViewByType];
  VolumeRecord& createdView = store.views[kViewByCreated];
  VolumeRecord& modifiedView = store.views[kViewByModified];

  for (uint32_t id = kLostFolderId; id < volume.nextId; ++id) {
    if (IsStopRequested(state)) return;
    // Ids that are multiples of 1879 post a progress update.
    if (id % kProgressEvery == 0) {
      progress.units.done = id;
      PostProgressBlock(progress);  // dropped while the mailbox is full: never waits for the UI
    }
    const FileRecord* r = FindFileRecord(volume, id);
    if (!r || IsFolderRecord(*r)) continue;
    if (uint32_t folder = TypeViewFolderOf(r->typeId)) {
      EnsureTypeViewFolder(typeView, folder);
      AddFileNode(typeView, folder, index, id);
    }
    if (uint32_t day = DayFolderIdOf(r->created)) {
      EnsureTimeViewFolder(createdView, day, kViewByCreated);
      AddFileNode(createdView, day, index, id);
    }
    if (uint32_t day = DayFolderIdOf(r->modified)) {
      EnsureTimeViewFolder(modifiedView, day, kViewByModified);
      AddFileNode(modifiedView, day, index, id);
    }
  }
}

// v is both the view index and the folder volume slot whose root record receives the totals. Trees
// whose nextId never passed the root id are skipped.
void SumViewTotals(FoundFileStore& store, const StoreStateWord* state) {
  for (uint32_t v = 0; v < kViewCount; ++v) {
    if (IsStopRequested(state)) return;
    VolumeRecord& view = store.views[v];
    if (view.nextId <= kRootFolderId) continue;
    const ViewNode* root = FindViewNode(view, kRootFolderId);
    VolumeRecord* folders = StoreVolume(store, v);
    FileRecord* rootRecord = folders ? FindFileRecord(*folders, kRootFolderId) : nullptr;
    if (!root || !rootRecord) continue;
    uint32_t total = 0;
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < root->childCount; ++i) {
      uint32_t child = root->children[i];
      if (child == kRootFolderId) continue;
      uint32_t c = 0;
      uint64_t b = 0;
      // kViewAddressBit | v forms the address that SumViewNode expects.
      if (!SumViewNode(store, state, kViewAddressBit | v, child, c, b)) continue;
      total += c;
      bytes += b;
    }
    // An empty tree holds no file.
    rootRecord->filesBelow = total;
    rootRecord->size = bytes;
    view.fileCount = total;
  }
}

// Strips the address bit and checks the view index before starting SumNode at depth 0.
uint32_t SumViewNode(FoundFileStore& store, const StoreStateWord* state, uint32_t viewAddress,
                     uint32_t nodeId, uint32_t& count, uint64_t& bytes) {
  if (IsStopRequested(state)) return 0;
  count = 0;
  bytes = 0;
  if (!IsViewAddress(viewAddress)) return 0;
  uint32_t v = viewAddress & ~kViewAddressBit;
  if (v >= kViewCount) return 0;
  return SumNode(store, state, v, nodeId, 0, count, bytes);
}
