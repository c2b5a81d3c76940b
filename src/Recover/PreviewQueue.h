// The preview queue, the thumbnail cache and the preview worker thread.
//
// Windows ask for previews and thumbnails on the UI thread; one worker serves the newest request
// first, reads the file and lets the makers build the packet. The worker never touches the
// found-file store: a request carries a copy of everything the read needs (taken under the
// store's shared lock when it is queued), and the worker posts its outcome (made, failed,
// dropped) to the UI side, which alone writes the records' preview status, ignoring outcomes
// that belong to an earlier store (generation).
//
// Thumbnails live in the cache as shared packets, keyed by the file's location, size and type (a
// reused cluster holds another file) and stamped with the store generation. A window keeps the
// shared pointer it was given for as long as it draws it, so clearing the cache never pulls a
// picture from under a window. Records keep no thumbnail pointer.
//
// Locks: PreviewQueueLock guards the queue, ThumbnailCacheLock the cache; neither is held while
// the store's lock is taken, while a message is sent or while a file is read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "FoundFiles/FoundFileStore.h"
#include "Platform/UiBridge.h"
#include "Recover/PreviewMakers.h"

// To the preview window, sent: wParam the PreviewPacket* (the window takes it and answers 1; an
// answer of 0 leaves it with the worker, which frees it), lParam the answered PreviewRequest*
// (valid during the call only; 0 for the empty-file packet).
constexpr uint32_t WM_PREVIEW_DATA = WM_USER + 120;
// The worker's outcome to the UI side, posted: wParam (a << 32 | n), lParam (generation << 32 |
// preview status, with kOutcomeAskAgain for a thumbnail request dropped to make room).
constexpr uint32_t WM_PREVIEW_OUTCOME = WM_USER + 121;
constexpr uint32_t kOutcomeAskAgain = 4;

constexpr size_t kMaxQueuedPreviews = 256;
constexpr uint32_t kPreviewReadSlack = 1024;         // a thumbnail buffer is the file + 1 KiB
constexpr uint32_t kFullPreviewReadSlack = 0x100000;  // a full preview's is the file + 1 MiB

struct ThumbnailKey {
  uint64_t location = 0;
  uint64_t size = 0;
  uint32_t type = 0;
  bool operator<(const ThumbnailKey& o) const {
    return std::tie(location, size, type) < std::tie(o.location, o.size, o.type);
  }
};

struct ThumbnailEntry {
  SharedPacket packet;
  uint32_t generation = 0;
};

// A thumbnail request the queue dropped to make room; asked again when room comes.
struct WaitingThumbnail {
  uint32_t itemIndex = 0;
  uint32_t itemId = 0;
  uint32_t generation = 0;
};

struct PreviewService {
  PreviewService() = default;
  ~PreviewService();
  PreviewService(const PreviewService&) = delete;
  PreviewService& operator=(const PreviewService&) = delete;

  FoundFileStore* store = nullptr;  // not owned; set by StartPreviewWorker
  // The preview window that receives WM_PREVIEW_DATA (0: none yet; full previews are dropped).
  std::atomic<UiTargetId> previewWindow{0};

  std::mutex PreviewQueueLock;
  std::condition_variable PreviewWakeEvent;
  bool wakeSignalled = false;          // the auto-reset event's state, under PreviewQueueLock
  std::deque<PreviewRequest> queue;    // oldest first
  std::vector<WaitingThumbnail> waiting;  // oldest drop first; under PreviewQueueLock
  std::atomic<bool> PreviewWorkerStop{false};
  // Ends the drawing of the full preview being served (a metafile may take seconds) once it is no
  // longer wanted: a newer full preview was queued, or the worker stops. Written under
  // PreviewQueueLock.
  std::atomic<bool> fullPreviewDrawingStop{false};

  std::mutex ThumbnailCacheLock;
  std::map<ThumbnailKey, ThumbnailEntry> ThumbnailCache;

  std::thread worker;
  std::mutex finishLock;
  std::condition_variable finished;
  bool workerDone = false;
  UiTargetId outcomeTarget = 0;
};

// The process-wide service of the application.
PreviewService& ThePreviewService();

// Registers the UI side's outcome handler with the bridge and starts the worker. The bridge must
// be installed.
void StartPreviewWorker(PreviewService& service, FoundFileStore& store);
// Stops the worker: the stop flag, a wake, a join bounded by `bound`; then the queue and the
// cache are cleared. False when the worker did not end in time (it is then left to finish on its
// own; the service must outlive it, as the process-wide one does).
bool StopPreviewWorker(PreviewService& service, std::chrono::milliseconds bound = std::chrono::seconds(5));

// [locks, UI] The thumbnail of the found file at (a, n). Status 2 (queued): none yet. Status 3:
// the cached packet. Otherwise an eligible file (1 byte to 32 MiB, not a folder, a thumbnail
// type) with status 0 is queued and gets status 2; a file that is not eligible gets status 1.
// 1 and `out` set when a thumbnail is ready.
uint32_t RequestThumbnail(PreviewService& service, FoundFileStore& store, uint32_t a, uint32_t n, SharedPacket& out);
// [locks, UI] Fills a request for (a, n) from the store (record copy, extents, the scanned device,
// generation). False when (a, n) names no record.
bool FillPreviewRequest(FoundFileStore& store, uint32_t a, uint32_t n, uint32_t kind, PreviewRequest& out);
// The first `count` bytes of the request's file into the checked-heap block `buffer`, through a
// read-only handle of the caller's own on the request's device (the worker's read: it needs no
// store). Compressed NTFS files are decoded. The bytes delivered.
uint64_t ReadPreviewRequestBytes(const PreviewRequest& request, void* buffer, uint64_t count);
// [locks, UI] Fills and queues; false when (a, n) names no record.
bool QueuePreviewRequest(PreviewService& service, FoundFileStore& store, uint32_t a, uint32_t n, uint32_t kind);
// Queues a filled request: a thumbnail goes before a full preview that is newest (which stays
// newest); a full preview replaces a full preview that is newest, and ends the drawing of the one
// being served. Then wakes the worker.
void QueuePreviewRequest(PreviewService& service, PreviewRequest request);
// Drops the oldest requests beyond 256, then takes the newest. A dropped thumbnail's record goes
// back to status 0 and waits (PreviewService::waiting) to be asked again when room comes: no
// request is lost, and the queue never holds more than 256.
bool TakeNewestPreviewRequest(PreviewService& service, PreviewRequest& out);
// [locks, UI] Asks again for as many waiting thumbnails as the queue has room for, the last
// dropped first (those of an earlier store are forgotten).
void AskWaitingThumbnailsAgain(PreviewService& service, FoundFileStore& store);
// Every queued request is dropped and its record goes back to status 0; nothing waits any more.
void CancelPreviewRequests(PreviewService& service);
// Empties the queue (no status changes).
void ClearPreviewQueue(PreviewService& service);

// The cached thumbnail of a file of the current store, or null.
SharedPacket FindThumbnail(PreviewService& service, uint64_t location, uint64_t size, uint32_t type,
                           uint32_t generation);
// Keeps the packet unless the request belongs to an earlier store than the current one.
bool AddThumbnail(PreviewService& service, const PreviewRequest& request, SharedPacket packet);
void ClearThumbnailCache(PreviewService& service);

// The deep scan's calls, on the process-wide service.
void ClearThumbnailCache();
void CancelPreviewRequests();

// The worker's loop (run by StartPreviewWorker). Returns 0.
uint32_t PreviewWorkerThread(PreviewService& service);
// The UI side of an outcome message (the handler StartPreviewWorker registers): the record's
// status; a dropped thumbnail waits to be asked again, and a served request makes room for the
// waiting ones.
void HandlePreviewOutcome(PreviewService& service, uint64_t wParam, int64_t lParam);
