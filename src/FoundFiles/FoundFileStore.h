// The found-file store: every volume found in this run (up to 4096), the three classification
// view trees, the view mode of the results page and the windows that listen to its changes.
//
// Slots: 0, 1, 2 hold the folder records of the three views (type folders, creation-date and
// modification-date folders); 3 is the carved-file volume of the deep scan; real volumes (parsed,
// rebuilt or split) follow from 4 in the order they are added.
//
// Addresses: a list or record is named by (a, n). Below 0x10000, a is a volume index and n a record
// id of that volume; 0x10000 | v names view v (0 by type, 1 by creation date, 2 by modification
// date) and n a ViewNode id of it. A record is visible when present and, in view mode -1 (filter
// results), when it carries the filter-match flag.
//
// Threads. One StoreLock guards everything in the store and every record of its volumes and views.
// Each function below belongs to one of three groups, marked in its comment:
//   [read]   the caller holds StoreLock, shared or exclusive (windows in their message handlers and
//            the recovery workers take it shared);
//   [write]  the caller holds StoreLock exclusively;
//   [locks]  the function takes StoreLock itself and sends or posts its messages only after
//            releasing it; the caller must not hold StoreLock.
// Sends block until the UI thread has handled the message, so a message is never sent under the
// lock: a window handling it takes the lock to read. Record flags that several threads change (the
// preview status of the preview worker, the check and filter bits of the UI thread) are only
// written under the exclusive lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "FoundFiles/StoreTicks.h"
#include "FoundFiles/VolumeRecord.h"
#include "Platform/UiBridge.h"

constexpr uint32_t kStoreVolumeSlots = 4096;
constexpr uint32_t kViewCount = 3;
constexpr uint32_t kCarvedVolumeIndex = 3;
constexpr uint32_t kFirstRealVolumeIndex = 4;
constexpr uint32_t kViewAddressBit = 0x10000;
// Ids of the carved-file volume below this stay free for its category, type and video folders.
constexpr uint32_t kCarvedFirstRecordId = 233;

// View modes of the results page.
constexpr int32_t kViewModeFolders = -2;
constexpr int32_t kViewModeFilter = -1;

// Preview status in record flags bits 7-8.
constexpr uint32_t kPreviewNone = 0;
constexpr uint32_t kPreviewNoThumbnail = 1;
constexpr uint32_t kPreviewQueued = 2;
constexpr uint32_t kPreviewReady = 3;

// Checked-heap tags of the store.
constexpr uint16_t kTagStoreVolumes = 86;
constexpr uint16_t kTagVolumeCaption = 120;
constexpr uint16_t kTagRenamedRecord = 1063;

// The store's messages to its listener windows. All are sent (the sender waits until the window
// has handled them) except WM_STORE_PREVIEW_READY, which is posted.
enum StoreListenerMessage : uint32_t {
  WM_STORE_SHOW_FOLDER = WM_USER + 200,     // (a, n) a folder was chosen
  WM_STORE_CHECK_CHANGED = WM_USER + 201,   // (a, n) a check state changed
  WM_STORE_RELOAD = WM_USER + 202,          // (first volume index, 0) volumes rebuilt
  WM_STORE_VIEW_CHANGED = WM_USER + 203,    // (view mode, 0)
  WM_STORE_FILTER_APPLIED = WM_USER + 204,  // (last matching volume index, 0)
  WM_STORE_VOLUME_ADDED = WM_USER + 205,    // (new volume index, 0)
  WM_STORE_CARVED_ADDED = WM_USER + 206,    // (0, 0) carved files joined volume 3
  WM_STORE_RENAMED = WM_USER + 207,         // (a, n)
  WM_STORE_PREVIEW_READY = WM_USER + 209,   // (a, generation << 32 | n), posted
};
// To the main window, not the listeners: the first results of a running deep scan arrived.
constexpr uint32_t WM_FIRST_RESULTS = WM_USER + 104;

// A worker's ScanState or JobState word; 2 asks the long walks to stop. Null never stops.
using StoreStateWord = std::atomic<uint32_t>;
constexpr uint32_t kStateStopRequested = 2;
inline bool IsStopRequested(const StoreStateWord* state) {
  return state && state->load(std::memory_order_relaxed) == kStateStopRequested;
}

struct FoundFileStore {
  FoundFileStore();
  // Clears the store (every table the store owns is released).
  ~FoundFileStore();
  FoundFileStore(const FoundFileStore&) = delete;
  FoundFileStore& operator=(const FoundFileStore&) = delete;

  // kStoreVolumeSlots slots in one checked-heap block (tag 86); slots below volumeCount are
  // constructed records. Null until the first rebuild.
  VolumeRecord* volumes = nullptr;
  uint32_t volumeCount = 0;
  // The view trees (ViewNode tables): 0 by file type, 1 by creation time, 2 by modification time.
  VolumeRecord views[kViewCount];
  // Whether the last rebuild made the view trees (views enabled at that moment).
  bool viewsBuilt = false;
  // -2 folder tree, -1 filter results, 0 to 2 a view tree. Set by rebuilds and SetStoreViewMode.
  int32_t viewMode = kViewModeFolders;
  // Volumes refused because the store was full (each one traced and reported).
  uint32_t refusedVolumeCount = 0;
  // Grows with every clear, so a posted preview-ready message of an earlier store is dropped.
  std::atomic<uint32_t> generation{1};
  // What the user had ticked when a finished deep scan emptied the store (KeepStoreTicks), for the
  // rebuild with its results to tick again; a clear keeps it, the rebuild of a new scan drops it.
  std::vector<TickedItem> keptTicks;

  // The one lock of the store (see the top of this file).
  mutable std::shared_mutex StoreLock;

  // Listener windows in registration order (never removed: a window that is gone answers nothing)
  // and the main window; guarded by listenerLock alone, so registering needs no StoreLock.
  mutable std::mutex listenerLock;
  std::vector<UiTargetId> listeners;
  UiTargetId mainWindow = 0;
};

using StoreReadLock = std::shared_lock<std::shared_mutex>;
using StoreWriteLock = std::unique_lock<std::shared_mutex>;

// --- Messages -----------------------------------------------------------------------------------

// A message that a change made under the exclusive lock still owes its windows.
struct StoreMessage {
  uint32_t msg = 0;
  uint64_t wParam = 0;
  int64_t lParam = 0;
  UiTargetId skipped = 0;     // the listener that is not told (0: none)
  bool toMainWindow = false;  // to the main window instead of the listeners
  bool post = false;
};
using StoreMessages = std::vector<StoreMessage>;

// [locks] Delivers the messages in order: sends (or posts) each to every listener but the skipped
// one, in registration order, or to the main window.
void DeliverStoreMessages(FoundFileStore& store, const StoreMessages& messages);

void AddStoreListener(FoundFileStore& store, UiTargetId target);
void SetStoreMainWindow(FoundFileStore& store, UiTargetId target);

// [locks] Sends the message to every listener except `skipped`, in list order.
void NotifyStoreListeners(FoundFileStore& store, UiTargetId skipped, uint32_t msg, uint64_t wParam,
                          int64_t lParam);
// [locks] Posts WM_STORE_PREVIEW_READY to every listener.
void PostRecordStatusToListeners(FoundFileStore& store, uint64_t wParam, int64_t lParam);

// The parts of a WM_STORE_PREVIEW_READY lParam, and whether it was posted by the store as it is
// now (false after a rebuild or clear: the record it named is gone).
inline uint32_t PreviewReadyRecordId(int64_t lParam) { return static_cast<uint32_t>(lParam); }
inline uint32_t PreviewReadyGeneration(int64_t lParam) {
  return static_cast<uint32_t>(static_cast<uint64_t>(lParam) >> 32);
}
bool IsCurrentPreviewReady(const FoundFileStore& store, int64_t lParam);

// --- Store life ---------------------------------------------------------------------------------

// [locks] View mode -2, the store emptied (its kept ticks too), the three view-folder volumes
// (slots 0 to 2), the view trees when views are enabled, and the carved-file volume (slot 3). With
// notify, slot 3's WM_STORE_VOLUME_ADDED goes out.
void RebuildFileStore(FoundFileStore& store, const StoreStateWord* state, bool notify);
void RebuildFileStoreHeld(FoundFileStore& store, const StoreStateWord* state, bool notify,
                          StoreMessages& pending);  // [write]

// [locks] Releases every volume the store owns, the volume array and the view trees.
void ClearFileStore(FoundFileStore& store);
void ClearFileStoreHeld(FoundFileStore& store);  // [write]

// [locks] Copies the source into the next slot. The store takes over the source's table when the
// source owns it; a source that shares someone else's table stays a view of it. Volumes from index 3
// get their caption as the root's name; real volumes go into the view trees. With notify:
// WM_STORE_VOLUME_ADDED, and WM_FIRST_RESULTS for the first real volume while volume 3 is empty.
// A full store refuses: the source's table (when it owns one) is released, the refusal counted,
// traced and reported, and false returned.
bool AppendVolume(VolumeRecord& source, FoundFileStore& store, const StoreStateWord* state, bool notify);
bool AppendVolumeHeld(VolumeRecord& source, FoundFileStore& store, const StoreStateWord* state,
                      bool notify, StoreMessages& pending);  // [write]

// [locks] From the fourth volume on, prunes the volume's files (CountAndPruneFiles from its root),
// sets its fileCount, compacts it and appends it. A volume without a file left is not added: its
// table is released and the result is 0. 1 when appended.
uint32_t AddVolumeToStore(VolumeRecord& volume, FoundFileStore& store, const StoreStateWord* state,
                          bool notify);
uint32_t AddVolumeToStoreHeld(VolumeRecord& volume, FoundFileStore& store, const StoreStateWord* state,
                              bool notify, StoreMessages& pending);  // [write]

// Appends the carved-file volume (fsKind 14, named by "FindFile", on the scanned device's
// device, root and lost-files folders, nextId 233).
void CreateRawVolumeHeld(FoundFileStore& store, bool notify, StoreMessages& pending);  // [write]

// [locks] The end of a deep scan: a rebuild without notice, then each volume of the list in order
// (a carved-file volume replaces slot 3, whose own table is released; the others go through
// AddVolumeToStore), the ticks kept when the scan ended put back on the new records (StoreTicks.h),
// then WM_STORE_RELOAD (4). The store takes over the tables the list owns.
// Each volume is added under its own hold of the lock, so windows are not shut out for the whole.
void RebuildStoreWithVolumes(FoundFileStore& store, const StoreStateWord* state, VolumeList& list);

// [locks] Sets the view mode (the results page; it sends WM_STORE_VIEW_CHANGED itself).
void SetStoreViewMode(FoundFileStore& store, int32_t mode);

// Makes this store's summary the one that "Mem big" reports of the checked heap carry. The summary
// is kept in atomics updated under the store's lock, so the heap reads it without the StoreLock.
void InstallStoreHeapSummary(FoundFileStore& store);

// --- Carved files -------------------------------------------------------------------------------

// When a change to the carved-file volume is announced.
enum class CarvedNotice {
  kWhenGrown,  // WM_STORE_CARVED_ADDED only when volume 3's fileCount grew
  kAlways,     // WM_STORE_CARVED_ADDED after every call
};

// [locks] The seam of the deep scan's carved-file adds: runs `edit` on volume 3 under the exclusive
// lock, then announces the change by the rule; WM_FIRST_RESULTS goes to the main window when
// volume 3 had no files before and has some now. Nothing happens (result 0) while the store has no
// volume 3. Returns how many files volume 3 gained. `edit` runs under the lock: it must neither send
// a message nor take the StoreLock.
//
// The hit-based add of the deep scan is built on it, as
//   AddCarvedFilesFromHits(hits, store):
//     EditCarvedVolume(store, [&](VolumeRecord& v) { AddCarvedRecordsFromHits(enabled hits, v); },
//                      CarvedNotice::kWhenGrown)
uint32_t EditCarvedVolume(FoundFileStore& store, const std::function<void(VolumeRecord& carved)>& edit,
                          CarvedNotice rule);

// [locks] Adds one record to volume 3 under the folder of its type (EnsureTypeFolder on its parent,
// then AddRecord with link), then WM_STORE_CARVED_ADDED. The record's id, or 0 when refused (its
// pointers then stay the caller's).
uint32_t AddRecordToRawVolume(FoundFileStore& store, FileRecord& record);

// The deep scan's maker of one carved record (its AddCarvedRecord: names the file from its first
// sector and type, files it under its type folder and adds it). Installed by the program's start-up
// (InstallEngineSeams); without it AddCarvedFileAndNotify adds nothing. Returns the one before.
// `marks`: the record flags of uncertain bytes the record carries (kFlagPlaceGuessed), or 0.
using CarvedRecordAdder = void (*)(uint32_t type, VolumeRecord& volume, uint64_t firstSector,
                                   uint64_t size, void* extra, uint16_t marks);
CarvedRecordAdder SetCarvedRecordAdder(CarvedRecordAdder adder);

// The device list's partitions of a disk that start in [lba, lba + count) (GetPartitionsInRange,
// DiskAccess/Devices.h), by which the captions name where mounted volumes are mounted. Installed
// by the program's start-up (InstallEngineSeams); without it a caption names no mount. Returns
// the one before.
using PartitionsInRangeLister = bool (*)(VolumeList& out, uint32_t diskNumber, uint64_t lba, uint64_t count);
PartitionsInRangeLister SetPartitionsInRangeLister(PartitionsInRangeLister lister);

// [locks] For a type up to 177, the carved record maker adds one file to volume 3; then
// WM_STORE_CARVED_ADDED.
void AddCarvedFileAndNotify(uint32_t type, void* extra, FoundFileStore& store, uint64_t firstSector,
                            uint64_t size, uint16_t marks);

// --- Selection, renaming, status ----------------------------------------------------------------

// [locks] 1 when (a, n) is a visible folder; WM_STORE_SHOW_FOLDER (a, n) then goes to all listeners.
uint32_t SelectDirectoryNotify(FoundFileStore& store, uint32_t a, uint32_t n);
// [locks] False when no volume root (from index 4) matches the filter; else WM_STORE_FILTER_APPLIED
// with the last matching index, true.
bool NotifyFilterMatches(FoundFileStore& store);
// [locks] 0 for an empty text or an (a, n) that resolves to nothing; else the record gets the new
// name, WM_STORE_RENAMED (a, n) goes to all listeners, 1.
uint32_t RenameRecordNotify(FoundFileStore& store, uint32_t a, uint32_t n, std::u16string_view text);
// [locks] When (a, n) is visible, its preview status (0 to 3) is written; status 3 posts
// WM_STORE_PREVIEW_READY (a, n) with the store's generation.
void SetRecordStatus(FoundFileStore& store, uint32_t a, uint32_t n, uint32_t status);

// --- Queries of the store [read] ----------------------------------------------------------------

inline bool IsViewAddress(uint32_t a) { return (a & kViewAddressBit) != 0; }
// A view number below 3, or a volume index below volumeCount.
bool IsValidStoreAddress(const FoundFileStore& store, uint32_t a);
// The view record of a view address, or null.
const VolumeRecord* StoreView(const FoundFileStore& store, uint32_t a);
VolumeRecord* StoreView(FoundFileStore& store, uint32_t a);
// The volume at an index below volumeCount, or null.
const VolumeRecord* StoreVolume(const FoundFileStore& store, uint32_t index);
VolumeRecord* StoreVolume(FoundFileStore& store, uint32_t index);
// Present and, in view mode -1, matching the filter.
bool IsRecordVisible(const FoundFileStore& store, const FileRecord* record);

// Node n of view a when it exists, points into a stored volume and its record is visible; with
// withChildrenOnly only a node with children. Else null.
const ViewNode* GetVisibleViewNode(const FoundFileStore& store, uint32_t a, uint32_t n,
                                   bool withChildrenOnly);
ViewNode* GetVisibleViewNode(FoundFileStore& store, uint32_t a, uint32_t n, bool withChildrenOnly);
// Whether the root of volume a (record 5) or of view a (node 5) is visible.
bool HasVisibleRoot(const FoundFileStore& store, uint32_t a);

// A count of files as the captions show it: "1 file", "25 files".
std::u16string FormatFileCount(uint32_t count);
// The files below a folder that the lists count: in the search's results only those that match.
uint32_t ShownFilesBelow(const FoundFileStore& store, const FileRecord& folder);
// The caption of a top-level item: "%02u  " of a view, its name and its file count; "%02u " of a
// volume's index minus 3, its label (with the short name of its mount where it is mounted), its
// split kind, its file-system word when it has no label, and its file count. 0 for an invalid
// address.
uint32_t FormatVolumeCaption(const FoundFileStore& store, uint32_t a, std::u16string& out);
// The same for the volume's row of the results' tree, whose count is what the view shows: in the
// search's results the volume's matching files (as its folders' rows count theirs), else every
// file. (The caption itself keeps the whole count: it names the volume's folder of a recovery.)
uint32_t FormatVolumeRowCaption(const FoundFileStore& store, uint32_t a, std::u16string& out);
// A visible folder: "%s     (%s)" of its name and the count of files below (ShownFilesBelow); a visible file: its name, and
// "%s     (%s)" with the text "Overwritten" when the volume now gives its clusters to another file,
// else "PlaceGuessed" when where its data lies is a guess, "RecordTorn" when its NTFS record was
// torn. 1 when visible
// (checkState, when given, gets the record's check state).
uint32_t FormatNodeCaption(const FoundFileStore& store, uint32_t a, uint32_t n, std::u16string& out,
                           uint32_t* checkState = nullptr);

// Progress of the video fragment search: false unless more than 3 volumes exist and volume 3 has
// folder 201 with children; then count = its child count, total = that plus folder 67's.
bool CountFragmentCandidates(const FoundFileStore& store, uint32_t& total, uint32_t& count);
// The visible children of folder `folderId` of volume 3 that carry the fragmented-video flag.
// False (count 0) when the folder is absent, invisible or childless.
bool CountFragmentedVideos(const FoundFileStore& store, uint32_t folderId, uint32_t& count);
