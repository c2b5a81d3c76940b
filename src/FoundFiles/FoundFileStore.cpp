/*
 * Keeps the found-file store: one block of volume slots (the view folder volumes in 0 to 2, the
 * carved-file volume in 3, real volumes from 4), three view trees, a view mode and the windows
 * that listen. Each change has a Held form that runs under the exclusive StoreLock and queues its
 * StoreMessages into a pending list. The locking wrapper delivers that list only after releasing
 * the lock, because a window handling a sent message takes the lock to read. A rebuild clears the
 * store, allocates the slots, fills slots 0 to 2 and the view trees, then appends the carved
 * volume; real volumes follow, pruned and compacted first. Every volume's nextId is also mirrored
 * into global atomics, so the checked heap's report reads them without the StoreLock.
 */
#include "FoundFiles/FoundFileStore.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "Base/CheckedHeap.h"
#include "Base/EventReport.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/Seams.h"
#include "Base/TextConvert.h"
#include "Base/Trace.h"
#include "FoundFiles/ClassifyViews.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/FileTypeIds.h"
#include "FoundFiles/RecordBuild.h"
#include "FoundFiles/ScannedDevice.h"
#include "FoundFiles/StoreTicks.h"
#include "FoundFiles/StoreQueries.h"

// AllocMem takes the size of the slot block as a uint32_t, so all 4096 records must fit in it; a
// larger VolumeRecord stops the build here.
static_assert(uint64_t{kStoreVolumeSlots} * sizeof(VolumeRecord) < UINT32_MAX,
              "the volume slots are one checked-heap block");

namespace {

// The store summary that "Mem big" reports carry. The checked heap reads it under its totals lock,
// where waiting for the StoreLock could deadlock with a worker that allocates under the StoreLock;
// so the store copies what the summary shows into atomics whenever it changes them.
struct HeapSummary {
  // Publishes from any other store are ignored, and the destructor empties the summary only while
  // this still names itself.
  std::atomic<const FoundFileStore*> owner{nullptr};
  // Stored with release after the ids, so a reader that loads it with acquire sees ids at least as
  // new as the count.
  std::atomic<uint32_t> count{0};
  std::atomic<uint32_t> nextIds[kStoreVolumeSlots];
};
HeapSummary g_heapSummary;

// Refreshes one slot and leaves count alone; it serves edits made in place on slot 3, which do not
// change volumeCount. An index not yet below volumeCount is skipped.
void PublishHeapSummarySlot(const FoundFileStore& store, uint32_t index) {
  if (g_heapSummary.owner.load(std::memory_order_acquire) != &store || index >= store.volumeCount) return;
  g_heapSummary.nextIds[index].store(store.volumes[index].nextId, std::memory_order_relaxed);
}

// Called after every clear and append; a clear publishes count 0, which empties the report.
void PublishHeapSummary(const FoundFileStore& store) {
  if (g_heapSummary.owner.load(std::memory_order_acquire) != &store) return;
  for (uint32_t i = 0; i < store.volumeCount; ++i)
    g_heapSummary.nextIds[i].store(store.volumes[i].nextId, std::memory_order_relaxed);
  g_heapSummary.count.store(store.volumeCount, std::memory_order_release);
}

// Runs under the heap's totals lock: it touches no lock and no checked-heap block.
std::u16string StoreHeapSummaryText() {
  // The clamp keeps the array read in bounds. With three slots or fewer there is nothing past the
  // folder volumes, so the text is empty. Example: n = 6 gives "RealPartNum: 3  " and then entries
  // [0,..] [1,..] [2,..] for slots 3, 4 and 5, the carved volume counting as 0.
  uint32_t n = std::min(g_heapSummary.count.load(std::memory_order_acquire), kStoreVolumeSlots);
  if (n <= kCarvedVolumeIndex) return {};
  std::string text;
  char line[48];
  std::snprintf(line, sizeof line, "RealPartNum: %u  ", n - kCarvedVolumeIndex);
  text += line;
  for (uint32_t i = kCarvedVolumeIndex; i < n; ++i) {
    std::snprintf(line, sizeof line, "[%u,%u] ", i - kCarvedVolumeIndex,
                  g_heapSummary.nextIds[i].load(std::memory_order_relaxed));
    text += line;
  }
  return U16(text);
}

// Both seams can be unset; their users test the pointer they get before calling it.
Seam<CarvedRecordAdder> g_carvedRecordAdder{"CarvedRecordAdder", SeamSide::kEngine};
Seam<PartitionsInRangeLister> g_partitionsInRange{"PartitionsInRangeLister", SeamSide::kEngine};

// A volume the store does not keep: its table is released here, since its caller hands the table
// over with the call.
void ReleaseUnstoredVolume(VolumeRecord& volume) {
  // Only a volume that owns its table frees it; one sharing another's table leaves that table
  // alone.
  if (volume.tableOwnership.IsOwner()) FreeVolumeRecords(volume);
}

// Reached when the store is full or has no slot block yet. Each refusal is traced, while the event
// report is sent once.
void RefuseVolume(FoundFileStore& store, VolumeRecord& source) {
  ReleaseUnstoredVolume(source);
  ++store.refusedVolumeCount;
  Trace(u"Found-file store full: volume refused (" + U16(std::to_string(store.refusedVolumeCount)) +
        u" so far)");
  SendEventReportOnce(u"Found-file store full: volumes refused");
}

// Nothing is sent here; the entry waits in the pending list until DeliverStoreMessages runs after
// the lock is released.
void QueueToListeners(StoreMessages& pending, uint32_t msg, uint64_t wParam, int64_t lParam) {
  pending.push_back({.msg = msg, .wParam = wParam, .lParam = lParam});
}

void QueueToMainWindow(StoreMessages& pending, uint32_t msg) {
  pending.push_back({.msg = msg, .toMainWindow = true});
}

// Prunes a volume for the store: its files and their totals counted from the root. False when no
// file is left (or the volume has no root).
bool PruneForStore(VolumeRecord& volume) {
  // The root is looked up only when nextId lies above the root's id, so the id can exist.
  // fileCount is written even when it is 0; the byte total is not kept.
  uint32_t count = 0;
  uint64_t bytes = 0;
  FileRecord* root = volume.nextId > kRootFolderId ? FindFileRecord(volume, kRootFolderId) : nullptr;
  if (root) CountAndPruneFiles(volume, root, count, bytes);
  volume.fileCount = count;
  return count != 0;
}

// Volumes from index 3 show their caption as their root's name.
void NameRootByCaption(FoundFileStore& store, uint32_t index) {
  // FormatVolumeCaption rejects an index at or past volumeCount, so the slot must already be
  // counted when this runs. The new name is copied to the heap before the old one is freed. A
  // volume without a root keeps its names.
  if (FileRecord* root = FindFileRecord(store.volumes[index], kRootFolderId)) {
    std::u16string caption;
    FormatVolumeCaption(store, index, caption);
    char16_t* fresh = CopyNameToHeap(caption, kTagVolumeCaption);
    FreeMem(root->name);
    root->name = fresh;
  }
}

// Slot 3 becomes the given carved-file volume; the table of the one it replaces is released.
void ReplaceCarvedVolume(FoundFileStore& store, VolumeRecord& carved, StoreMessages& pending) {
  // With no slot 3 yet this falls back to an append, which refuses when there is no slot block.
  // Otherwise the old slot's table is released before the struct is overwritten, and ownership
  // passes from `carved` to the slot.
  if (!store.volumes || store.volumeCount <= kCarvedVolumeIndex) {
    AppendVolumeHeld(carved, store, nullptr, false, pending);
    return;
  }
  VolumeRecord& slot = store.volumes[kCarvedVolumeIndex];
  ReleaseUnstoredVolume(slot);
  slot = carved;
  TakeTableOwnership(slot, carved);
  NameRootByCaption(store, kCarvedVolumeIndex);
  PublishHeapSummarySlot(store, kCarvedVolumeIndex);
}

// Each word starts with a space, because it is appended straight after the label or the split-kind
// word. For a rebuilt FAT volume, a name of exactly "FAT16" gives " Fat16" and any other name
// gives " Fat32". Other kinds, the carved one among them, give nothing.
std::u16string FileSystemWord(const VolumeRecord& volume) {
  switch (volume.fsKind) {
    case kFsKindNtfs: return u" NTFS";
    case kFsKindFat16: return u" FAT16";
    case kFsKindFat32: return u" FAT32";
    case kFsKindExfat: return u" EXFAT";
    // The rebuild names the FAT kind its geometry gave (a fixed root region: FAT12/16).
    case kFsKindRebuiltFat: return volume.fsName == u"FAT16" ? u" Fat16" : u" Fat32";
    case kFsKindRebuiltExfat: return u" Exfat";
    default: return {};
  }
}

// Indexed by view number, in the same order as store.views.
const char16_t* const kViewNameKeys[kViewCount] = {u"SortByFileType", u"SortByCreateTime", u"SortByFixTime"};

}  // namespace

// --- The store ----------------------------------------------------------------------------------

FoundFileStore::FoundFileStore() = default;

// The heap summary is detached before the clear, so the heap report stops reading this store's
// atomics. The exchange succeeds only while this store is the owner, so a newer installed store
// keeps its summary.
FoundFileStore::~FoundFileStore() {
  const FoundFileStore* self = this;
  if (g_heapSummary.owner.compare_exchange_strong(self, nullptr)) g_heapSummary.count.store(0);
  StoreWriteLock lock(StoreLock);
  ClearFileStoreHeld(*this);
}

// The owner must be set before PublishHeapSummary, which ignores any store that is not the owner.
// The shared lock holds the volumes still while the first copy is taken.
void InstallStoreHeapSummary(FoundFileStore& store) {
  StoreReadLock lock(store.StoreLock);
  g_heapSummary.owner.store(&store, std::memory_order_release);
  PublishHeapSummary(store);
  SetHeapUsageDetailSource(&StoreHeapSummaryText);
}

// --- Messages -----------------------------------------------------------------------------------

void AddStoreListener(FoundFileStore& store, UiTargetId target) {
  // Only listenerLock is taken, so registering works while a worker holds the StoreLock.
  std::lock_guard lock(store.listenerLock);
  store.listeners.push_back(target);
}

void SetStoreMainWindow(FoundFileStore& store, UiTargetId target) {
  std::lock_guard lock(store.listenerLock);
  store.mainWindow = target;
}

namespace {

// Sends one message to every listener but the skipped one, in list order, within one turn of the
// UI thread: the worker waits once per message instead of once per window.
void SendToListeners(const std::vector<UiTargetId>& listeners, const StoreMessage& m) {
  // Without a UI bridge nothing is sent. From a worker, the whole loop runs in one RunOnUiThread
  // call; on the UI thread it runs directly.
  UiBridge* bridge = CurrentUiBridge();
  if (bridge == nullptr) return;
  auto each = [&] {
    for (UiTargetId target : listeners)
      if (target != m.skipped) bridge->Send(target, m.msg, m.wParam, m.lParam);
  };
  if (bridge->IsUiThread()) each();
  else bridge->RunOnUiThread(each);
}

}  // namespace

// The listener list and the main window are copied under listenerLock, then delivered without it,
// so a window registering during a send does not wait on a send in progress. A main-window message
// is dropped while no main window is set. Posted messages go out one listener at a time, and sent
// ones go through one UI-thread turn each.
void DeliverStoreMessages(FoundFileStore& store, const StoreMessages& messages) {
  if (messages.empty()) return;
  std::vector<UiTargetId> listeners;
  UiTargetId mainWindow = 0;
  {
    std::lock_guard lock(store.listenerLock);
    listeners = store.listeners;
    mainWindow = store.mainWindow;
  }
  for (const StoreMessage& m : messages) {
    if (m.toMainWindow) {
      if (mainWindow) SendUiMessage(mainWindow, m.msg, m.wParam, m.lParam);
      continue;
    }
    if (m.post) {
      for (UiTargetId target : listeners)
        if (target != m.skipped) PostUiMessage(target, m.msg, m.wParam, m.lParam);
      continue;
    }
    SendToListeners(listeners, m);
  }
}

void NotifyStoreListeners(FoundFileStore& store, UiTargetId skipped, uint32_t msg, uint64_t wParam,
                          int64_t lParam) {
  DeliverStoreMessages(store, {{.msg = msg, .wParam = wParam, .lParam = lParam, .skipped = skipped}});
}

void PostRecordStatusToListeners(FoundFileStore& store, uint64_t wParam, int64_t lParam) {
  DeliverStoreMessages(store, {{.msg = WM_STORE_PREVIEW_READY, .wParam = wParam, .lParam = lParam, .post = true}});
}

// The generation sits in the upper 32 bits. Example: a message posted at generation 5 after one
// clear meets generation 6 and is refused.
bool IsCurrentPreviewReady(const FoundFileStore& store, int64_t lParam) {
  return PreviewReadyGeneration(lParam) == store.generation.load(std::memory_order_acquire);
}

// --- Store life ---------------------------------------------------------------------------------

void ClearFileStoreHeld(FoundFileStore& store) {
  // The slots were built with placement new in AppendVolumeHeld, so each constructed slot below
  // volumeCount is destroyed by hand before the raw block is freed. keptTicks survives; only
  // RebuildFileStoreHeld drops it.
  for (uint32_t i = 0; i < store.volumeCount; ++i) {
    ReleaseUnstoredVolume(store.volumes[i]);
    store.volumes[i].~VolumeRecord();
  }
  FreeMem(store.volumes);
  store.volumes = nullptr;
  store.volumeCount = 0;
  for (VolumeRecord& view : store.views) {
    // A view tree that FreeViewTree leaves in place is reset to an empty record.
    if (!FreeViewTree(view)) view = VolumeRecord{};
  }
  store.viewsBuilt = false;
  // Bumping the generation makes IsCurrentPreviewReady refuse preview messages posted before this
  // clear.
  store.generation.fetch_add(1, std::memory_order_acq_rel);
  PublishHeapSummary(store);
}

void ClearFileStore(FoundFileStore& store) {
  StoreWriteLock lock(store.StoreLock);
  ClearFileStoreHeld(store);
}

void RebuildFileStoreHeld(FoundFileStore& store, const StoreStateWord* state, bool notify,
                          StoreMessages& pending) {
  // The order matters. The clear leaves viewsBuilt false, so the folder volumes built next (slots
  // 0 to 2) are not inserted into any view. The carved volume is appended last, so it lands in
  // slot 3. The slot block is raw memory; each slot is constructed only when a volume is appended
  // to it.
  store.viewMode = kViewModeFolders;
  ClearFileStoreHeld(store);
  store.keptTicks.clear();  // ticks of an earlier scan whose results never came
  store.volumes = static_cast<VolumeRecord*>(
      AllocMem(static_cast<uint32_t>(kStoreVolumeSlots * sizeof(VolumeRecord)), kTagStoreVolumes));
  BuildViewFolderVolumes(store, state, pending);
  if (AreViewsEnabled()) {
    for (uint32_t v = 0; v < kViewCount; ++v) InitViewTree(store.views[v], v);
    store.viewsBuilt = true;
  }
  CreateRawVolumeHeld(store, notify, pending);
}

void RebuildFileStore(FoundFileStore& store, const StoreStateWord* state, bool notify) {
  StoreMessages pending;
  {
    StoreWriteLock lock(store.StoreLock);
    RebuildFileStoreHeld(store, state, notify, pending);
  }
  DeliverStoreMessages(store, pending);
}

bool AppendVolumeHeld(VolumeRecord& source, FoundFileStore& store, const StoreStateWord* state,
                      bool notify, StoreMessages& pending) {
  // Refusal also covers a store that has never been rebuilt and so has no slot block.
  if (!store.volumes || store.volumeCount >= kStoreVolumeSlots) {
    RefuseVolume(store, source);
    return false;
  }
  const uint32_t index = store.volumeCount;
  // The source is copy-constructed into the raw slot; TakeTableOwnership then moves the table to
  // the slot when the source owned it.
  VolumeRecord* slot = new (store.volumes + index) VolumeRecord(source);
  TakeTableOwnership(*slot, source);
  // volumeCount grows before NameRootByCaption, whose caption lookup refuses indexes not yet
  // counted.
  store.volumeCount = index + 1;

  if (index >= kCarvedVolumeIndex) NameRootByCaption(store, index);
  if (store.viewsBuilt && slot->fsKind != kFsKindCarved && AreViewsEnabled()) {
    InsertVolumeIntoViews(store, state, *slot, index);
    SumViewTotals(store, state);
  }
  if (notify) {
    QueueToListeners(pending, WM_STORE_VOLUME_ADDED, index, 0);
    // The count reaches 5 when the first real volume lands in slot 4. WM_FIRST_RESULTS goes out
    // then only if the carved volume is still empty; otherwise EditCarvedVolume already sent it.
    if (store.volumeCount == kFirstRealVolumeIndex + 1 && store.volumes[kCarvedVolumeIndex].fileCount == 0)
      QueueToMainWindow(pending, WM_FIRST_RESULTS);
  }
  PublishHeapSummary(store);
  return true;
}

bool AppendVolume(VolumeRecord& source, FoundFileStore& store, const StoreStateWord* state, bool notify) {
  StoreMessages pending;
  bool appended = false;
  {
    StoreWriteLock lock(store.StoreLock);
    appended = AppendVolumeHeld(source, store, state, notify, pending);
  }
  DeliverStoreMessages(store, pending);
  return appended;
}

// A count of 3 or more means the new volume takes slot 3 or later, so only the view folder volumes
// in slots 0 to 2 skip pruning. A volume left with no file is released and not appended.
uint32_t AddVolumeToStoreHeld(VolumeRecord& volume, FoundFileStore& store, const StoreStateWord* state,
                              bool notify, StoreMessages& pending) {
  if (store.volumeCount >= kViewCount) {
    if (!PruneForStore(volume)) {
      ReleaseUnstoredVolume(volume);
      return 0;
    }
    CompactVolume(volume);
  }
  return AppendVolumeHeld(volume, store, state, notify, pending) ? 1 : 0;
}

// The count is read under the shared lock only to decide whether to prune. The pruning then runs
// with no lock, on a volume no other thread can see yet.
uint32_t AddVolumeToStore(VolumeRecord& volume, FoundFileStore& store, const StoreStateWord* state,
                          bool notify) {
  bool folderVolume = false;
  {
    StoreReadLock lock(store.StoreLock);
    folderVolume = store.volumeCount < kViewCount;
  }
  // The volume is not in the store yet: it is pruned and compacted without holding the lock.
  if (!folderVolume) {
    if (!PruneForStore(volume)) {
      ReleaseUnstoredVolume(volume);
      return 0;
    }
    CompactVolume(volume);
  }
  StoreMessages pending;
  bool appended = false;
  {
    StoreWriteLock lock(store.StoreLock);
    appended = AppendVolumeHeld(volume, store, state, notify, pending);
  }
  DeliverStoreMessages(store, pending);
  return appended ? 1 : 0;
}

// nextId is raised to at least kCarvedFirstRecordId, so carved records never take the ids reserved
// for the type and category folders. The carved kind keeps this volume out of the view trees.
void CreateRawVolumeHeld(FoundFileStore& store, bool notify, StoreMessages& pending) {
  VolumeRecord raw;
  raw.fsKind = kFsKindCarved;
  raw.label = GetLangText(u"FindFile");
  raw.name = raw.label;
  raw.devicePath = ScannedDevice().devicePath;
  AddRootAndLostFolders(raw);
  raw.nextId = std::max(raw.nextId, kCarvedFirstRecordId);
  AppendVolumeHeld(raw, store, nullptr, notify, pending);
}

// The kept ticks are moved out first because the rebuild clears keptTicks. Each volume then takes
// the lock on its own, and the reload message goes out only when slot 3 exists, with wParam 4.
void RebuildStoreWithVolumes(FoundFileStore& store, const StoreStateWord* state, VolumeList& list) {
  // What the user ticked while the scan ran is ticked again on the organised results.
  std::vector<TickedItem> ticked;
  {
    StoreWriteLock lock(store.StoreLock);
    ticked = std::move(store.keptTicks);
    // A moved-from vector has no guaranteed contents, so it is cleared to leave it empty.
    store.keptTicks.clear();
  }
  RebuildFileStore(store, state, false);
  for (uint32_t i = 0; i < list.size(); ++i) {
    VolumeRecord& volume = list[i];
    if (volume.fsKind == kFsKindCarved) {
      // ReplaceCarvedVolume queues nothing it needs to send here, so its list is discarded; the
      // final WM_STORE_RELOAD covers the change.
      StoreMessages none;
      StoreWriteLock lock(store.StoreLock);
      ReplaceCarvedVolume(store, volume, none);
    } else {
      AddVolumeToStore(volume, store, state, false);
    }
  }
  PutBackStoreTicks(store, ticked);
  bool reload = false;
  {
    StoreReadLock lock(store.StoreLock);
    reload = store.volumeCount > kCarvedVolumeIndex;
  }
  if (reload) NotifyStoreListeners(store, 0, WM_STORE_RELOAD, kFirstRealVolumeIndex, 0);
}

void SetStoreViewMode(FoundFileStore& store, int32_t mode) {
  StoreWriteLock lock(store.StoreLock);
  store.viewMode = mode;
}

// --- Carved files -------------------------------------------------------------------------------

uint32_t EditCarvedVolume(FoundFileStore& store, const std::function<void(VolumeRecord& carved)>& edit,
                          CarvedNotice rule) {
  // The file counts before and after `edit` are read under the same lock hold. The messages go out
  // only after it is released.
  uint32_t before = 0;
  uint32_t after = 0;
  {
    StoreWriteLock lock(store.StoreLock);
    // With no volume 3, `edit` never runs and no message is sent.
    if (!store.volumes || store.volumeCount <= kCarvedVolumeIndex) return 0;
    VolumeRecord& carved = store.volumes[kCarvedVolumeIndex];
    before = carved.fileCount;
    edit(carved);
    after = carved.fileCount;
    PublishHeapSummarySlot(store, kCarvedVolumeIndex);
  }
  // Example: before 0 and after 3 sends WM_STORE_CARVED_ADDED and WM_FIRST_RESULTS, and returns 3.
  // Before 5 and after 5 under kWhenGrown sends nothing and returns 0. A count that shrank also
  // returns 0.
  const bool grown = after > before;
  StoreMessages pending;
  if (grown || rule == CarvedNotice::kAlways) QueueToListeners(pending, WM_STORE_CARVED_ADDED, 0, 0);
  // Only files that really arrived are "first results".
  if (before == 0 && grown) QueueToMainWindow(pending, WM_FIRST_RESULTS);
  DeliverStoreMessages(store, pending);
  return grown ? after - before : 0;
}

uint32_t AddRecordToRawVolume(FoundFileStore& store, FileRecord& record) {
  // id stays 0 when the lambda does not run, which happens when the store has no volume 3.
  uint32_t id = 0;
  EditCarvedVolume(
      store,
      [&](VolumeRecord& carved) {
        EnsureTypeFolder(carved, record.parent);
        id = AddRecord(carved, record, true);
      },
      CarvedNotice::kAlways);
  return id;
}

// Set returns the adder installed before, as the header states.
CarvedRecordAdder SetCarvedRecordAdder(CarvedRecordAdder adder) { return g_carvedRecordAdder.Set(adder); }

PartitionsInRangeLister SetPartitionsInRangeLister(PartitionsInRangeLister lister) {
  return g_partitionsInRange.Set(lister);
}

void AddCarvedFileAndNotify(uint32_t type, void* extra, FoundFileStore& store, uint64_t firstSector,
                            uint64_t size, uint16_t marks) {
  // The adder is read once, before the lock is taken. With no adder, or a type above
  // kTypeSlotCount, no file is added, but kAlways still sends WM_STORE_CARVED_ADDED.
  CarvedRecordAdder adder = g_carvedRecordAdder.Get();
  EditCarvedVolume(
      store,
      [&](VolumeRecord& carved) {
        if (type <= kTypeSlotCount && adder) adder(type, carved, firstSector, size, extra, marks);
      },
      CarvedNotice::kAlways);
}

// --- Selection, renaming, status ----------------------------------------------------------------

uint32_t SelectDirectoryNotify(FoundFileStore& store, uint32_t a, uint32_t n) {
  // The record is checked under the shared lock, and the message is sent after the lock is
  // released.
  bool folder = false;
  {
    StoreReadLock lock(store.StoreLock);
    const FileRecord* r = ResolveNode(store, a, n);
    folder = r && IsFolderRecord(*r);
  }
  if (!folder) return 0;
  NotifyStoreListeners(store, 0, WM_STORE_SHOW_FOLDER, a, n);
  return 1;
}

bool NotifyFilterMatches(FoundFileStore& store) {
  std::vector<uint32_t> matching;
  {
    StoreReadLock lock(store.StoreLock);
    if (!ListFilterMatchingVolumes(store, matching)) return false;
  }
  // wParam is the last index that ListFilterMatchingVolumes put in the list.
  NotifyStoreListeners(store, 0, WM_STORE_FILTER_APPLIED, matching.back(), 0);
  return true;
}

uint32_t RenameRecordNotify(FoundFileStore& store, uint32_t a, uint32_t n, std::u16string_view text) {
  // An empty name is refused before any lock is taken.
  if (text.empty()) return 0;
  {
    StoreWriteLock lock(store.StoreLock);
    FileRecord* r = ResolveNode(store, a, n);
    if (!r) return 0;
    char16_t* fresh = CopyNameToHeap(text, kTagRenamedRecord);
    ReleaseRecordName(*r);
    r->name = fresh;
  }
  NotifyStoreListeners(store, 0, WM_STORE_RENAMED, a, n);
  return 1;
}

void SetRecordStatus(FoundFileStore& store, uint32_t a, uint32_t n, uint32_t status) {
  // Statuses above kPreviewReady are ignored.
  if (status > kPreviewReady) return;
  uint32_t generation = 0;
  {
    StoreWriteLock lock(store.StoreLock);
    FileRecord* r = ResolveNode(store, a, n);
    if (!r) return;
    SetPreviewStatus(*r, status);
    // The generation is read under the same lock as the status write, so it names the store that
    // holds this record.
    generation = store.generation.load(std::memory_order_relaxed);
  }
  // Example: generation 7 and n = 1234 give lParam (7 << 32) | 1234. Only the ready status is
  // announced.
  if (status == kPreviewReady)
    PostRecordStatusToListeners(store, a, static_cast<int64_t>((uint64_t{generation} << 32) | n));
}

// --- Queries ------------------------------------------------------------------------------------

bool IsValidStoreAddress(const FoundFileStore& store, uint32_t a) {
  // A view address drops the marker bit and must leave 0 to 2. Example: 0x10002 is view 2 and
  // valid; 0x10003 is refused.
  if (IsViewAddress(a)) return (a & ~kViewAddressBit) < kViewCount;
  return store.volumes && a < store.volumeCount;
}

const VolumeRecord* StoreView(const FoundFileStore& store, uint32_t a) {
  if (!IsViewAddress(a)) return nullptr;
  uint32_t v = a & ~kViewAddressBit;
  return v < kViewCount ? &store.views[v] : nullptr;
}

// The non-const forms forward to the const ones, so the two cannot drift apart.
VolumeRecord* StoreView(FoundFileStore& store, uint32_t a) {
  return const_cast<VolumeRecord*>(StoreView(static_cast<const FoundFileStore&>(store), a));
}

const VolumeRecord* StoreVolume(const FoundFileStore& store, uint32_t index) {
  return store.volumes && index < store.volumeCount ? &store.volumes[index] : nullptr;
}

VolumeRecord* StoreVolume(FoundFileStore& store, uint32_t index) {
  return const_cast<VolumeRecord*>(StoreVolume(static_cast<const FoundFileStore&>(store), index));
}

// A null record is never visible. Outside filter mode, any present record is visible.
bool IsRecordVisible(const FoundFileStore& store, const FileRecord* record) {
  return record && (store.viewMode != kViewModeFilter || (record->flags & kFlagFilterMatch) != 0);
}

const ViewNode* GetVisibleViewNode(const FoundFileStore& store, uint32_t a, uint32_t n,
                                   bool withChildrenOnly) {
  const VolumeRecord* view = StoreView(store, a);
  // Node 0 and ids at or past nextId are refused before the lookup.
  if (!view || n == 0 || n >= view->nextId) return nullptr;
  const ViewNode* node = FindViewNode(*view, n);
  if (!node) return nullptr;
  const VolumeRecord* volume = StoreVolume(store, node->volumeIndex);
  if (!volume || !IsRecordVisible(store, FindFileRecord(*volume, node->recordId))) return nullptr;
  // A child counts only if it is neither the root id nor the node itself, so a node whose only
  // links point to those counts as having no children.
  if (withChildrenOnly) {
    bool hasChild = false;
    for (uint32_t i = 0; i < node->childCount && !hasChild; ++i)
      hasChild = node->children[i] != kRootFolderId && node->children[i] != n;
    if (!hasChild) return nullptr;
  }
  return node;
}

ViewNode* GetVisibleViewNode(FoundFileStore& store, uint32_t a, uint32_t n, bool withChildrenOnly) {
  return const_cast<ViewNode*>(
      GetVisibleViewNode(static_cast<const FoundFileStore&>(store), a, n, withChildrenOnly));
}

bool HasVisibleRoot(const FoundFileStore& store, uint32_t a) {
  if (IsViewAddress(a)) return GetVisibleViewNode(store, a, kRootFolderId, false) != nullptr;
  const VolumeRecord* volume = StoreVolume(store, a);
  return volume && IsRecordVisible(store, FindFileRecord(*volume, kRootFolderId));
}

std::u16string FormatFileCount(uint32_t count) {
  // The language key is picked by the count (its singular or plural form), then the count is put
  // into it.
  return FormatText(GetLangCountText(u"FileCount", count), {FormatArg(count)});
}

uint32_t ShownFilesBelow(const FoundFileStore& store, const FileRecord& folder) {
  return store.viewMode == kViewModeFilter ? folder.matchesBelow : folder.filesBelow;
}

namespace {

// FormatVolumeCaption with the volume's count given (views count their own).
uint32_t FormatVolumeCaptionCounting(const FoundFileStore& store, uint32_t a, uint32_t volumeFiles, std::u16string& out) {
  if (!IsValidStoreAddress(store, a)) return 0;
  if (IsViewAddress(a)) {
    uint32_t v = a & ~kViewAddressBit;
    out = FormatText(u"%02u  ", {v}) + GetLangText(kViewNameKeys[v]) +
          FormatText(u"     (%s)", {FormatArg(FormatFileCount(store.views[v].fileCount))});
    return 1;
  }
  const VolumeRecord& volume = store.volumes[a];
  // The folder volumes of the views (0 to 2) are never listed; their numbers stay negative rather
  // than wrapping.
  out = a >= kCarvedVolumeIndex ? FormatText(u"%02u ", {a - kCarvedVolumeIndex})
                                : FormatText(u"%02d ", {static_cast<int32_t>(a) - 3});
  bool named = false;
  if (volume.mounted) {
    // Where the system has the volume mounted: the short name of its mount stands where a drive
    // letter would.
    VolumeList partitions;
    const VolumeRecord scanned = ScannedDevice();
    const PartitionsInRangeLister lister = g_partitionsInRange.Get();
    // Every listed partition starting at the volume's start sector appends its own label and short
    // name. When there is no lister, the lister fails, or nothing matches, the plain label is used
    // instead.
    if (lister && lister(partitions, scanned.diskNumber, scanned.startSector, scanned.sectorCount)) {
      for (const VolumeRecord& partition : partitions) {
        if (partition.startSector != volume.startSector) continue;
        out += FormatText(u"%s (%s) ", {volume.label, VolumeShortName(partition)});
        named = true;
      }
    }
  }
  // A volume of the disk's table that the system has not mounted (the partitions of an image
  // file) keeps its label, as it was shown while the scan ran.
  if (!named) out += volume.label + u" ";
  if (volume.splitKind == kSplitDeleted)
    out += GetLangText(u"DelFile");
  else if (volume.splitKind == kSplitExisting)
    out += GetLangText(u"NormalFile");
  // The file-system word is shown only when the volume has no label to name it.
  if (volume.label.empty()) out += FileSystemWord(volume);
  if (volume.cutShortSectors != 0) out.append(u" ").append(GetLangText(u"CutShort"));
  out += FormatText(u"  (%s)", {FormatArg(FormatFileCount(volumeFiles))});
  return 1;
}

}  // namespace

uint32_t FormatVolumeCaption(const FoundFileStore& store, uint32_t a, std::u16string& out) {
  if (!IsValidStoreAddress(store, a)) return 0;
  // The volume's whole count in every view: the caption also names the volume's folder of a
  // recovery, which must not change with the view it was started from.
  return FormatVolumeCaptionCounting(store, a, IsViewAddress(a) ? 0 : store.volumes[a].fileCount, out);
}

uint32_t FormatVolumeRowCaption(const FoundFileStore& store, uint32_t a, std::u16string& out) {
  if (!IsValidStoreAddress(store, a)) return 0;
  if (IsViewAddress(a)) return FormatVolumeCaptionCounting(store, a, 0, out);
  const VolumeRecord& volume = store.volumes[a];
  // The root is looked up only in filter mode. When it is missing the whole fileCount is shown, as
  // outside filter mode.
  const FileRecord* root = store.viewMode == kViewModeFilter ? FindFileRecord(volume, kRootFolderId) : nullptr;
  return FormatVolumeCaptionCounting(store, a, root != nullptr ? ShownFilesBelow(store, *root) : volume.fileCount, out);
}

uint32_t FormatNodeCaption(const FoundFileStore& store, uint32_t a, uint32_t n, std::u16string& out,
                           uint32_t* checkState) {
  const FileRecord* r = ResolveNode(store, a, n);
  if (!r) return 0;
  // Only one mark is shown, in the order Overwritten, then PlaceGuessed, then RecordTorn.
  if (IsFolderRecord(*r))
    out = FormatText(u"%s     (%s)", {RecordName(*r), FormatFileCount(ShownFilesBelow(store, *r))});
  else if (r->flags & kFlagOverwritten)
    out = FormatText(u"%s     (%s)", {RecordName(*r), GetLangText(u"Overwritten")});
  else if (r->flags & kFlagPlaceGuessed)
    out = FormatText(u"%s     (%s)", {RecordName(*r), GetLangText(u"PlaceGuessed")});
  else if (r->flags & kFlagTornRecord)
    out = FormatText(u"%s     (%s)", {RecordName(*r), GetLangText(u"RecordTorn")});
  else
    out = std::u16string(RecordName(*r));
  if (checkState) *checkState = GetRecordCheckState(*r);
  return 1;
}

bool CountFragmentCandidates(const FoundFileStore& store, uint32_t& total, uint32_t& count) {
  const VolumeRecord* carved = store.volumeCount > kCarvedVolumeIndex ? StoreVolume(store, kCarvedVolumeIndex)
                                                                      : nullptr;
  // The check nextId > 201 keeps the lookup within ids the volume can hold. Example: 4 children in
  // folder 201 and 6 in folder kTypeMov give count 4 and total 10; a missing kTypeMov folder
  // leaves total equal to count.
  if (!carved || carved->nextId <= 201) return false;
  const FileRecord* fragments = FindFileRecord(*carved, 201);
  if (!fragments || fragments->childCount == 0) return false;
  count = fragments->childCount;
  total = fragments->childCount;
  if (const FileRecord* movies = FindFileRecord(*carved, kTypeMov)) total += movies->childCount;
  return true;
}

bool CountFragmentedVideos(const FoundFileStore& store, uint32_t folderId, uint32_t& count) {
  // count is zeroed first, so every false result leaves it at 0.
  count = 0;
  const VolumeRecord* carved = StoreVolume(store, kCarvedVolumeIndex);
  const FileRecord* folder = carved ? FindFileRecord(*carved, folderId) : nullptr;
  if (!IsRecordVisible(store, folder) || folder->childCount == 0) return false;
  for (uint32_t i = 0; i < folder->childCount; ++i) {
    const FileRecord* child = FindFileRecord(*carved, folder->children[i]);
    // An invisible child is not counted even when it carries the flag, so the count follows the
    // filter in filter mode.
    if (IsRecordVisible(store, child) && (child->flags & kFlagFragmentedVideo)) ++count;
  }
  return true;
}
