/*
 * Runs the preview worker and the UI-side bookkeeping that feeds it. The UI thread copies what a
 * request needs out of the found-file store, queues it, and marks the record queued; the worker
 * serves the newest request first. A full-preview packet is sent to the preview window
 * synchronously, while a thumbnail is cached by location, size and type, and its outcome is posted
 * back. HandlePreviewOutcome then sets the record's status and re-asks thumbnails that were
 * dropped from a full queue. Every outcome and cache entry carries the store generation, so
 * results for an earlier store are ignored.
 */
#include "Recover/PreviewQueue.h"

#include <future>
#include <vector>

#include "Base/CheckedHeap.h"
#include "Base/Trace.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/FileTypeCatalogue.h"
#include "FoundFiles/StoreQueries.h"
#include "Recover/Copier.h"

namespace {

// The store address a goes in the high 32 bits and n in the low: a=3, n=7 gives
// 0x0000000300000007.
uint64_t PackAddress(uint32_t a, uint32_t n) { return uint64_t{a} << 32 | n; }

void PostOutcome(PreviewService& service, const PreviewRequest& request, uint32_t status) {
  // The generation goes in the high half and the status in the low half; HandlePreviewOutcome
  // reads the status as the low two bits plus the ask-again flag.
  const int64_t lParam = static_cast<int64_t>(uint64_t{request.generation} << 32 | status);
  if (service.outcomeTarget) PostUiMessage(service.outcomeTarget, WM_PREVIEW_OUTCOME, PackAddress(request.itemIndex, request.itemId), lParam);
}

void ServeFullPreview(PreviewService& service, PreviewRequest& request) {
  // SendUiMessage waits for the window, so the packet stays valid for the whole call. A nonzero
  // reply means the window took ownership.
  const PreviewDelivery deliver = [&service](PacketPtr& packet, const PreviewRequest* answered) {
    const UiTargetId window = service.previewWindow.load();
    if (!window || !packet) return false;
    const int64_t taken = SendUiMessage(window, WM_PREVIEW_DATA, reinterpret_cast<uint64_t>(packet.get()),
                                        reinterpret_cast<int64_t>(answered));
    if (taken) packet.release();  // the window owns it now
    return taken != 0;
  };
  // PrepareFullPreview may change the request, for example a file too large becomes a hex preview
  // of its first 1 MiB, so the size is read only after it returns.
  if (PrepareFullPreview(request, deliver)) return;
  const uint64_t size = std::min<uint64_t>(request.size, kMaxPreviewFileBytes);
  // The cap at 32 MiB keeps the size within uint32_t before the slack is added.
  void* buffer = AllocMem(static_cast<uint32_t>(size + kFullPreviewReadSlack), kTagPreviewBuffer);
  const uint64_t read = ReadPreviewRequestBytes(request, buffer, size);
  // A short read still produces a preview, flagged incomplete.
  MakeFullPreview(request, static_cast<const uint8_t*>(buffer), read == size, deliver, &service.fullPreviewDrawingStop);
  FreeMem(buffer);
}

void ServeThumbnail(PreviewService& service, PreviewRequest& request) {
  bool made = false;
  // Only files of 1 byte to 32 MiB are read; anything else ends as no thumbnail without touching
  // the device.
  if (request.size > 0 && request.size <= kMaxPreviewFileBytes) {
    void* buffer = AllocMem(static_cast<uint32_t>(request.size + kPreviewReadSlack), kTagPreviewBuffer);
    if (ReadPreviewRequestBytes(request, buffer, request.size) == request.size) {
      SharedPacket packet = MakeThumbnailPacket(request, static_cast<const uint8_t*>(buffer), &service.PreviewWorkerStop);
      // AddThumbnail refuses a packet from an earlier store generation; that also counts as no
      // thumbnail.
      made = packet && AddThumbnail(service, request, std::move(packet));
    }
    FreeMem(buffer);
  }
  // A stop in the middle is no verdict on the file: it may be asked for again.
  if (!made && service.PreviewWorkerStop.load()) {
    // kPreviewNone puts the record back to not asked, so a later RequestThumbnail queues it again.
    PostOutcome(service, request, kPreviewNone);
    return;
  }
  PostOutcome(service, request, made ? kPreviewReady : kPreviewNoThumbnail);
}

}  // namespace

uint64_t ReadPreviewRequestBytes(const PreviewRequest& request, void* buffer, uint64_t count) {
  // Returns the number of bytes read; it is 0 when the extents were not had or the device cannot
  // be opened.
  if (!request.haveExtents) return 0;
  OwnedDiskHandle handle;
  if (!OpenVolumeDevice(request.device, handle.Get())) return 0;
  return ReadFoundFileBytes(buffer, request.record, handle.Get(), request.extents, 0, count);
}

PreviewService::~PreviewService() {
  // A worker still joinable after the bounded stop is detached, because destroying a joinable
  // std::thread calls std::terminate.
  if (worker.joinable()) StopPreviewWorker(*this);
  if (worker.joinable()) worker.detach();
}

PreviewService& ThePreviewService() {
  static PreviewService* service = new PreviewService();  // lives to the end: a late worker may still use it
  return *service;
}

// --- UI side -------------------------------------------------------------------------------------

void HandlePreviewOutcome(PreviewService& service, uint64_t wParam, int64_t lParam) {
  FoundFileStore* store = service.store;
  if (!store) return;
  // Outcomes posted for a store generation that has since been replaced are dropped without
  // changing any record.
  const uint32_t generation = static_cast<uint32_t>(static_cast<uint64_t>(lParam) >> 32);
  if (generation != store->generation.load()) return;  // an earlier store's record
  const uint32_t a = static_cast<uint32_t>(wParam >> 32);
  const uint32_t n = static_cast<uint32_t>(wParam);
  const uint32_t status = static_cast<uint32_t>(lParam) & 3u;
  // A thumbnail request dropped from an overfull queue sets its record to kPreviewNone and goes on
  // the waiting list to be asked again once a served request makes room.
  if ((static_cast<uint32_t>(lParam) & kOutcomeAskAgain) != 0) {
    SetRecordStatus(*store, a, n, status);
    std::lock_guard<std::mutex> lock(service.PreviewQueueLock);
    service.waiting.push_back({a, n, generation});
    return;
  }
  // A served request made room: the waiting ones are queued before this record leaves "queued",
  // so whoever waits for the queued records to end never sees a moment without them.
  if (status == kPreviewReady || status == kPreviewNoThumbnail) AskWaitingThumbnailsAgain(service, *store);
  SetRecordStatus(*store, a, n, status);
}

void AskWaitingThumbnailsAgain(PreviewService& service, FoundFileStore& store) {
  std::vector<WaitingThumbnail> asked;
  {
    std::lock_guard<std::mutex> lock(service.PreviewQueueLock);
    // Room is how far the queue is below kMaxQueuedPreviews; a queue at or above the limit gives
    // 0, and nothing is re-asked.
    const size_t room = service.queue.size() < kMaxQueuedPreviews ? kMaxQueuedPreviews - service.queue.size() : 0;
    while (asked.size() < room && !service.waiting.empty()) {
      // Waiting entries are taken from the back, so the most recently dropped ones are asked
      // first.
      asked.push_back(service.waiting.back());
      service.waiting.pop_back();
    }
  }
  const uint32_t generation = store.generation.load();
  for (const WaitingThumbnail& w : asked) {
    // Entries from an earlier generation are discarded here, having already left the waiting list.
    if (w.generation != generation) continue;
    SharedPacket unused;
    // RequestThumbnail queues only a record whose status is kPreviewNone and that is still
    // eligible; others are left as they are.
    RequestThumbnail(service, store, w.itemIndex, w.itemId, unused);
  }
}

bool FillPreviewRequest(FoundFileStore& store, uint32_t a, uint32_t n, uint32_t kind, PreviewRequest& out) {
  StoreReadLock lock(store.StoreLock);
  const FileRecord* r = ResolveNode(store, a, n);
  if (!r) return false;
  out = PreviewRequest();
  out.kind = kind;
  out.itemIndex = a;
  out.itemId = n;
  out.location = r->location;
  out.size = r->size;
  out.type = r->typeId;
  // The type is swapped only in the request; the copied record keeps its own type id, which keys
  // the cache entry.
  if (out.type == kUnknownTypeId && IsTextExtension(RecordName(*r))) out.type = kTextTypeId;
  out.resident = r->flags & kFlagResident;
  out.record = *r;
  // The pointers into store memory are cleared, so the worker never reaches the store through the
  // copy.
  out.record.name = nullptr;
  out.record.extra = nullptr;
  out.record.children = nullptr;
  out.record.thumbnail = nullptr;
  out.haveExtents = GetNodeExtents(out.extents, store, a, n);
  out.device = ReadReachOf(store, a, n, ScannedDevice());
  out.generation = store.generation.load();
  return true;
}

uint32_t RequestThumbnail(PreviewService& service, FoundFileStore& store, uint32_t a, uint32_t n, SharedPacket& out) {
  out.reset();
  uint32_t status = 0;
  ThumbnailKey key;
  bool eligible = false;
  uint32_t generation = 0;
  {
    StoreReadLock lock(store.StoreLock);
    const FileRecord* r = ResolveNode(store, a, n);
    if (!r) return 0;
    status = GetPreviewStatus(*r);
    key = {r->location, r->size, r->typeId};
    // Eligibility uses the record's own type id, so an unknown-type file with a text extension
    // passes only if IsThumbnailType accepts the unknown type.
    eligible = r->size >= 1 && r->size <= kMaxPreviewFileBytes && !IsFolderRecord(*r) && IsThumbnailType(r->typeId);
    generation = store.generation.load();
  }
  // Returns 1 only when a cached packet is handed out. A queued record waits for its outcome, and
  // a ready record whose entry is missing or from another generation gives 0.
  if (status == kPreviewQueued) return 0;
  if (status == kPreviewReady) {
    out = FindThumbnail(service, key.location, key.size, key.type, generation);
    return out ? 1 : 0;
  }
  if (!eligible) {
    // The status is written only when it changes, which avoids repeated store writes for the same
    // ineligible record.
    if (status != kPreviewNoThumbnail) SetRecordStatus(store, a, n, kPreviewNoThumbnail);
    return 0;
  }
  // A record already marked no-thumbnail is not asked again.
  if (status == kPreviewNone) {
    PreviewRequest request;
    if (!FillPreviewRequest(store, a, n, kRequestThumbnail, request)) return 0;
    SetRecordStatus(store, a, n, kPreviewQueued);
    QueuePreviewRequest(service, std::move(request));
  }
  return 0;
}

bool QueuePreviewRequest(PreviewService& service, FoundFileStore& store, uint32_t a, uint32_t n, uint32_t kind) {
  PreviewRequest request;
  // Unlike RequestThumbnail, this does not change the record's status.
  if (!FillPreviewRequest(store, a, n, kind, request)) return false;
  QueuePreviewRequest(service, std::move(request));
  return true;
}

void QueuePreviewRequest(PreviewService& service, PreviewRequest request) {
  {
    std::lock_guard<std::mutex> lock(service.PreviewQueueLock);
    auto& q = service.queue;
    // At most one full preview sits in the queue, and only at the back, so the worker, which takes
    // the back, serves it next.
    const bool newestIsFull = !q.empty() && q.back().kind == kRequestFullPreview;
    if (request.kind == kRequestThumbnail && newestIsFull) {
      // With [T1, F1] queued, a new thumbnail T2 gives [T1, T2, F1].
      q.insert(q.end() - 1, std::move(request));
    } else {
      if (request.kind == kRequestFullPreview) {
        // A newer full preview replaces the pending one: [T1, F1] plus F2 gives [T1, F2]. The
        // drawing stop also cuts short a metafile being drawn for an earlier full preview.
        if (newestIsFull) q.pop_back();
        service.fullPreviewDrawingStop.store(true);
      }
      q.push_back(std::move(request));
    }
    // The flag is set under the lock so the worker's wait predicate cannot miss the wake-up.
    service.wakeSignalled = true;
  }
  service.PreviewWakeEvent.notify_one();
}

bool TakeNewestPreviewRequest(PreviewService& service, PreviewRequest& out) {
  std::vector<PreviewRequest> dropped;
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(service.PreviewQueueLock);
    auto& q = service.queue;
    // With kMaxQueuedPreviews + 2 requests queued, the two oldest are dropped. The full preview
    // sits at the back, so it is not among them.
    while (q.size() > kMaxQueuedPreviews) {
      dropped.push_back(std::move(q.front()));
      q.pop_front();
    }
    if (!q.empty()) {
      out = std::move(q.back());
      q.pop_back();
      taken = true;
      // A full preview being started clears the drawing stop that queueing it set, unless the
      // worker itself is stopping.
      if (out.kind == kRequestFullPreview) service.fullPreviewDrawingStop.store(service.PreviewWorkerStop.load());
    }
  }
  for (const PreviewRequest& r : dropped) {
    // Outcomes are posted outside the lock. Dropped thumbnails carry the ask-again flag so the UI
    // puts them on the waiting list.
    if (r.kind == kRequestThumbnail) PostOutcome(service, r, kPreviewNone | kOutcomeAskAgain);
  }
  return taken;
}

void CancelPreviewRequests(PreviewService& service) {
  std::deque<PreviewRequest> cancelled;
  {
    std::lock_guard<std::mutex> lock(service.PreviewQueueLock);
    cancelled.swap(service.queue);
    service.waiting.clear();
  }
  for (const PreviewRequest& r : cancelled) {
    // Each cancelled thumbnail moves its record from queued back to none; full previews are
    // dropped without an outcome.
    if (r.kind == kRequestThumbnail) PostOutcome(service, r, kPreviewNone);
  }
}

void ClearPreviewQueue(PreviewService& service) {
  // The queue and waiting list are emptied without posting outcomes. The old requests are
  // destroyed after the lock is released, since the lock was taken after they were declared.
  std::deque<PreviewRequest> old;
  std::lock_guard<std::mutex> lock(service.PreviewQueueLock);
  old.swap(service.queue);
  service.waiting.clear();
}

// --- Cache ---------------------------------------------------------------------------------------

SharedPacket FindThumbnail(PreviewService& service, uint64_t location, uint64_t size, uint32_t type,
                           uint32_t generation) {
  std::lock_guard<std::mutex> lock(service.ThumbnailCacheLock);
  const auto it = service.ThumbnailCache.find({location, size, type});
  // An entry made for another store generation is treated as a miss.
  if (it == service.ThumbnailCache.end() || it->second.generation != generation) return nullptr;
  return it->second.packet;
}

bool AddThumbnail(PreviewService& service, const PreviewRequest& request, SharedPacket packet) {
  if (!packet) return false;
  if (service.store && request.generation != service.store->generation.load()) return false;
  std::lock_guard<std::mutex> lock(service.ThumbnailCacheLock);
  // The record's own type keys the entry (an unknown type asked for as text keeps 234).
  service.ThumbnailCache[{request.location, request.size, request.record.typeId}] = {std::move(packet),
                                                                                     request.generation};
  return true;
}

void ClearThumbnailCache(PreviewService& service) {
  std::map<ThumbnailKey, ThumbnailEntry> old;
  {
    std::lock_guard<std::mutex> lock(service.ThumbnailCacheLock);
    // The packets are released when old goes out of scope, outside the lock.
    old.swap(service.ThumbnailCache);
  }
  // Packets still drawn by a window live on in its shared pointer.
}

void ClearThumbnailCache() { ClearThumbnailCache(ThePreviewService()); }
void CancelPreviewRequests() { CancelPreviewRequests(ThePreviewService()); }

// --- Worker --------------------------------------------------------------------------------------

uint32_t PreviewWorkerThread(PreviewService& service) {
  while (!service.PreviewWorkerStop.load()) {
    {
      std::unique_lock<std::mutex> lock(service.PreviewQueueLock);
      // The wait predicate checks both the wake flag and the stop flag, so one notify covers new
      // requests and a stop request.
      service.PreviewWakeEvent.wait(lock, [&] { return service.wakeSignalled || service.PreviewWorkerStop.load(); });
      service.wakeSignalled = false;
    }
    PreviewRequest request;
    // The stop flag is checked before each request, so a stop takes effect once the current
    // request is served.
    while (!service.PreviewWorkerStop.load() && TakeNewestPreviewRequest(service, request)) {
      if (request.kind == kRequestFullPreview) ServeFullPreview(service, request);
      else ServeThumbnail(service, request);
      // The request is reset so its extents and device data are freed before the worker waits
      // again.
      request = PreviewRequest();
    }
  }
  // Thumbnail records still queued at a stop go back to none, so they can be asked for later.
  CancelPreviewRequests(service);
  return 0;
}

// The worker must not already be joinable, since assigning over a joinable std::thread calls
// std::terminate.
void StartPreviewWorker(PreviewService& service, FoundFileStore& store) {
  service.store = &store;
  service.PreviewWorkerStop.store(false);
  {
    std::lock_guard<std::mutex> lock(service.finishLock);
    service.workerDone = false;
  }
  if (UiBridge* bridge = CurrentUiBridge()) {
    // Outcomes posted by the worker arrive here on the UI thread through the registered target.
    service.outcomeTarget = bridge->RegisterTarget([&service](uint32_t msg, uint64_t wParam, int64_t lParam) -> int64_t {
      if (msg == WM_PREVIEW_OUTCOME) HandlePreviewOutcome(service, wParam, lParam);
      return 0;
    });
  }
  service.worker = std::thread([&service] {
    PreviewWorkerThread(service);
    std::lock_guard<std::mutex> lock(service.finishLock);
    service.workerDone = true;
    service.finished.notify_all();
  });
}

bool StopPreviewWorker(PreviewService& service, std::chrono::milliseconds bound) {
  bool ended = true;
  if (service.worker.joinable()) {
    {
      std::lock_guard<std::mutex> lock(service.PreviewQueueLock);
      // The flags are set under the queue lock so the worker cannot check its wait predicate
      // between the store and the notify.
      service.PreviewWorkerStop.store(true);
      service.fullPreviewDrawingStop.store(true);
      service.wakeSignalled = true;
    }
    service.PreviewWakeEvent.notify_all();
    std::unique_lock<std::mutex> lock(service.finishLock);
    ended = service.finished.wait_for(lock, bound, [&] { return service.workerDone; });
    lock.unlock();
    // If the worker does not finish within the bound, it is detached. ThePreviewService is never
    // freed, so the worker can still use it.
    if (ended) {
      service.worker.join();
    } else {
      Trace(u"The preview worker did not stop in time; it is left to end on its own.");
      service.worker.detach();
    }
  }
  // The target is unregistered and set to 0, so PostOutcome from a late worker posts nothing.
  if (service.outcomeTarget) {
    if (UiBridge* bridge = CurrentUiBridge()) bridge->UnregisterTarget(service.outcomeTarget);
    service.outcomeTarget = 0;
  }
  // The queue and cache are cleared even when the worker was detached, and the function returns
  // whether it ended in time.
  ClearPreviewQueue(service);
  ClearThumbnailCache(service);
  return ended;
}
