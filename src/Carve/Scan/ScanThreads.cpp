#include "Carve/Scan/FileEndDriver.h"
#include "Carve/Scan/ScanThreads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "Base/AppFacts.h"
#include "Base/CheckedHeap.h"
#include "Base/DataFolder.h"
#include "Base/ConfigStore.h"
#include "Base/DataFolder.h"
#include "Base/EventReport.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/Paths.h"
#include "Base/SizeText.h"
#include "Base/TextConvert.h"
#include "Base/Threads.h"
#include "Base/TimeStamp.h"
#include "Carve/Scan/BlockDocumentReading.h"
#include "Carve/Scan/CarveSeams.h"
#include "Carve/Formats/FileCheckers.h"
#include "Carve/Video/QuickTimeAtoms.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Scan/SectorClassify.h"
#include "Carve/Video/MtsFragmentScan.h"
#include "Carve/Video/VideoFragmentScan.h"
#include "DiskAccess/Devices.h"
#include "ParseFileSystem/VolumeDispatch.h"
#include "DiskAccess/LeBytes.h"
#include "DiskAccess/PartitionTable.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/PickFiles.h"
#include "FoundFiles/RecordBuild.h"
#include "ParseFileSystem/ParseFat/FatDetect.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"
#include "ParseFileSystem/ParseNtfs/NtfsVolume.h"

std::atomic<uint64_t> LastCarvedMovStart{~uint64_t{0}};
std::atomic<uint32_t> ReaderCompletedPlan{0};

namespace {

// Checked-heap tags of the pipeline's hit data.
constexpr uint16_t kTagSectorCopy = 218;
constexpr uint16_t kTagMftSummary = 225;
constexpr uint16_t kTagFatDirSummary = 229;

// How often the per-sector pass looks at the state word.
constexpr uint32_t kStopCheckSectors = 4096;

std::atomic<UiTargetId> g_mainWindow{0};
std::atomic<FoundFileStore*> g_store{nullptr};
std::atomic<BlockObserver> g_blockObserver{nullptr};

// A scan thread and whether it has come to its end (it may still be leaving).
struct ScanWorker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> ended;
};

ScanWorker StartScanThread(std::function<void()> body) {
  ScanWorker worker{{}, std::make_shared<std::atomic<bool>>(false)};
  worker.thread = std::thread([body = std::move(body), ended = worker.ended] {
    body();
    ended->store(true);
  });
  return worker;
}

void JoinScanThread(ScanWorker worker) {
  if (!worker.thread.joinable()) return;
  // Waited for by the window's thread (a new scan's start), which goes on serving the window: a
  // scan thread on its way out may still send to it or ask it something.
  WaitServingUi([&] { return worker.ended->load(); });
  worker.thread.join();
}

std::mutex ScanThreadLock;
ScanWorker g_readerThread;   // guarded by ScanThreadLock
ScanWorker g_handlerThread;  // guarded by ScanThreadLock

// The live-$MFT extent a FILE-record hit fell into last; the handler's own.
uint64_t g_liveMftStart = 0;
uint64_t g_liveMftCount = 0;

// Sends a scan message to the main window; 0 when there is none.
int64_t SendScanMessage(uint32_t msg) {
  const UiTargetId target = g_mainWindow.load();
  if (target == 0) return 0;
  return SendUiMessage(target, msg, 0, 0);
}

// Moves the state from `from` to `to` unless something else changed it meanwhile.
void ChangeScanState(ScanState& state, uint32_t from, uint32_t to) {
  uint32_t expected = from;
  if (state.compare_exchange_strong(expected, to)) WakeReadRing();
}

}  // namespace

void SetBlockObserverForTest(BlockObserver observer) { g_blockObserver.store(observer); }

void SetScanMainWindow(UiTargetId target) { g_mainWindow.store(target); }
UiTargetId GetScanMainWindow() { return g_mainWindow.load(); }
void SetScanStore(FoundFileStore* store) { g_store.store(store); }
FoundFileStore* GetScanStore() { return g_store.load(); }

void SetScanState(ScanState& state, uint32_t value) {
  state.store(value);
  WakeReadRing();
}

bool IsDeviceGoneError(uint32_t error, const std::u16string& devicePath) {
  if (error == ENODEV || error == ENXIO || error == ENOMEDIUM) return true;
  // An unplugged disk answers its open descriptors with EIO; a bad sector does too, but then the
  // node is still there.
  if (error == EIO) {
    struct stat st {};
    return stat(Utf16ToUtf8(devicePath).c_str(), &st) != 0;
  }
  return false;
}

ScanBlock ViewRingBlock(const std::byte* slot) {
  ScanBlock block;
  block.data = reinterpret_cast<const uint8_t*>(slot);
  ReadRingTrailer(slot, block.firstSector, block.readOk);
  return block;
}

// ---- Threads ----

void StartDeepScanThreads(ScanState* state) { StartScanWorker(state, false); }

void StartScanWorker(ScanState* state, bool recycleBin) {
  JoinDeepScan();
  std::lock_guard lock(ScanThreadLock);
  if (recycleBin) g_readerThread = StartScanThread([state] { ScanDevThread(state); });
  else g_readerThread = StartScanThread([state] { DiskScanAndViewThread(state); });
}

void JoinDeepScan() {
  ScanWorker reader;
  {
    std::lock_guard lock(ScanThreadLock);
    reader = std::move(g_readerThread);
  }
  JoinScanThread(std::move(reader));
  ScanWorker handler;
  {
    std::lock_guard lock(ScanThreadLock);
    handler = std::move(g_handlerThread);
  }
  JoinScanThread(std::move(handler));
}

uint32_t DiskScanAndViewThread(ScanState* state) {
  ThreadBegin(u"DiskScanAndViewThread");
  ReaderCompletedPlan.store(0);
  if (!StartDeepScan(state)) {
    SetScanState(*state, kScanStopRequested);
    SetReaderFinished();
    SendScanMessage(WM_SCAN_NOT_STARTED);
    ThreadEnd(u"DiskScanAndViewThread");
    return 0;
  }
  // The disk-image copy shows nothing while it runs.
  const bool clone = IsDiskCloneEdition();
  if (!clone && GetScanSettings().ShowWhileScanning) AddRealPartitionsBeforeScan(state);
  // The reader's own copy of the scan's location.
  const VolumeRecord volume = ScannedDevice();
  RegisterFileCheckers();
  const bool movVideo = !clone && GetSoftCfg(u"MovFragRecovery") == u"1";
  const bool mtsVideo = !clone && !movVideo && GetSoftCfg(u"MtsFragRecovery") == u"1";
  {
    std::lock_guard lock(ScanThreadLock);
    g_handlerThread = StartScanThread([state, clone, movVideo, mtsVideo] {
      if (clone) {
        RunDiskCloneHandThread(state);
      } else if (movVideo) {
        VideoFragmentScanHandThread(state);
      } else if (mtsVideo) {
        MtsFragmentScanHandThread(state);
      } else {
        DiskFileScanHandThread(state);
      }
    });
  }
  ReadDiskBlocks(state, volume);
  ThreadEnd(u"DiskScanAndViewThread");
  return 0;
}

namespace {

// A save of the running scan holds the reader before its next block. The reader tells it is parked;
// the save's lock keeps the handler's end of scan (and so the freeing of the map and the hit table)
// waiting until the file is written.
std::atomic<bool> g_holdReader{false};
std::atomic<bool> g_readerParked{false};
std::mutex g_runningSaveLock;

void ParkReaderWhileHeld(ScanState* state) {
  auto held = [state] {
    const uint32_t s = state->load();
    return s != kScanStopRequested && (s == kScanPaused || g_holdReader.load());
  };
  if (!held()) return;
  g_readerParked.store(true);
  WakeReadRing();
  while (held()) WaitReadRingSignal(1000);
  g_readerParked.store(false);
}

}  // namespace

QuietPoint HoldScanQuietPoint(const ScanState* state, uint32_t timeoutMs, const JobState* cancel) {
  g_holdReader.store(true);
  WakeReadRing();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const uint32_t s = state->load();
    if (s == kScanStopRequested) return QuietPoint::kScanStopped;
    if (s == kScanFinished || IsReaderFinished()) return QuietPoint::kScanEnded;
    if (cancel && cancel->load() == kJobStopped) return QuietPoint::kCancelled;
    // Blocks in the ring count until the handler releases them: with the reader parked an empty
    // ring means every block read so far is handled.
    if (g_readerParked.load() && ReadRingCount() == 0) return QuietPoint::kReached;
    if (std::chrono::steady_clock::now() >= until) return QuietPoint::kTimedOut;
    WaitReadRingSignal(50);
  }
}

void ReleaseScanQuietPoint() {
  g_holdReader.store(false);
  WakeReadRing();
}

namespace {

// Why a save of the running scan was not made, for the user; empty when the user stopped it.
std::u16string QuietPointMissed(QuietPoint outcome) {
  std::u16string reason;
  switch (outcome) {
    case QuietPoint::kScanStopped: reason = GetLangText(u"SaveScanStoppedFirst"); break;
    case QuietPoint::kScanEnded: reason = GetLangText(u"SaveScanEndedFirst"); break;
    case QuietPoint::kTimedOut:
      reason = FormatText(GetLangText(u"SaveScanWaitedTooLong"), {FormatArg(kRunningSaveWaitMs / 60000)});
      break;
    default: return {};
  }
  return FormatText(GetLangText(u"SaveScanNotMade"), {FormatArg(reason)});
}

}  // namespace

bool SaveRunningScan(ScanState* state) {
  if (!state) return false;
  ForgetScanSaveFailure();
  return RunProgressJob(MakeJobState(), nullptr, [state](JobState& job) {
    // Held until the file is written: the handler's end of scan (and so the freeing of the map and
    // the hit table) waits for it.
    std::lock_guard saving(g_runningSaveLock);
    SetProgressTexts(GetLangText(u"Message"), GetLangText(u"SaveScanWaitQuiet"), {});
    const QuietPoint outcome = HoldScanQuietPoint(state, kRunningSaveWaitMs, &job);
    if (outcome == QuietPoint::kReached) {
      SaveScanDataInJob(job);
    } else {
      if (const std::u16string why = QuietPointMissed(outcome); !why.empty()) NoteScanSaveRefusal(why);
      uint32_t running = kJobRunning;
      job.compare_exchange_strong(running, kJobStopped);
    }
    ReleaseScanQuietPoint();
  });
}

uint32_t ReadDiskBlocks(ScanState* state, const VolumeRecord& volume) {
  ScanDevice device;
  device.volume = volume;
  if (!OpenVolumeDevice(volume, device.handle.Get())) {
    // Nothing can be read: end both threads instead of leaving them waiting.
    ShowMessage(FormatText(GetLangText(u"ScanOpenDevFailed"), {FormatArg(volume.devicePath)}));
    SetScanState(*state, kScanStopRequested);
    SetReaderFinished();
    SendScanMessage(WM_SCAN_NOT_STARTED);
    return 0;
  }
  device.identity = ReadDiskIdentity(device.handle.Get());
  BlockReadCount.store(0);
  BlockReadFailures.store(0);
  ResetUnreadableSectors();
  uint64_t chunk = 0;
  bool exhausted = true;
  while (NextChunk(chunk)) {
    if (state->load() == kScanStopRequested) {
      exhausted = false;
      break;
    }
    ParkReaderWhileHeld(state);
    std::byte* slot = state->load() == kScanStopRequested ? nullptr : AcquireRingWriteSlot(*state);
    if (!slot) {
      exhausted = false;  // stopped while waiting: the chunk stays taken
      break;
    }
    ReadDiskBlock(device, state, chunk);
    CommitRingWriteSlot();
  }
  if (exhausted) ReaderCompletedPlan.store(1);
  ReportReadErrors(BlockReadFailures.load(), BlockReadCount.load());
  ReportUnreadableSectors(volume.devicePath, volume.removable != 0);
  CloseDiskHandle(device.handle.Get());
  ChangeScanState(*state, kScanRunning, kScanFinished);
  SetReaderFinished();
  return 1;
}

bool ReadDiskBlock(ScanDevice& device, ScanState* state, uint64_t firstSector) {
  SharedReadMemory slot = RingWriteSlotMemory();
  if (!slot) return false;
  // The block is read straight into the slot. A read that stalls keeps the slot's memory (it may
  // still land there): the slot gets fresh memory before anything else is read into it.
  auto readInPlace = [&] {
    bool stalled = false;
    const bool ok = ReadSectorsInPlace(device.handle.Get(), slot, firstSector, kChunkSectors, stalled);
    if (stalled) {
      slot.reset();
      RenewRingWriteSlot();
      slot = RingWriteSlotMemory();
    }
    return ok;
  };
  const std::u16string& path = device.volume.devicePath;
  bool ok = readInPlace();
  while (!ok && IsDeviceGoneError(LastReadError.load(), path)) {
    // The main window pauses the scan and asks to retry or cancel before it answers.
    const bool asked = GetScanMainWindow() != 0 && CurrentUiBridge() && !CurrentUiBridge()->IsClosed();
    if (asked) SendScanMessage(WM_USB_NEED_RETRY);
    if (!asked || IsAppExiting()) SetScanState(*state, kScanStopRequested);
    if (state->load() == kScanStopRequested) break;
    CloseDiskHandle(device.handle.Get());
    // Another disk may have taken the node: read on only from the same disk.
    if (!ReopenSameDisk(device.volume, device.identity, device.handle.Get())) continue;
    ok = readInPlace();
  }
  if (!slot) return false;  // the ring is gone
  auto* data = reinterpret_cast<uint8_t*>(slot.get());
  const DiskHandle& handle = device.handle.Get();
  if (!ok && state->load() != kScanStopRequested && handle.IsOpen() && firstSector <= handle.lastLba) {
    // Only the sectors that really fail are lost: the block is salvaged around them. A stop or a
    // device that went away meanwhile ends the salvage, and the block counts as not read; a read
    // that hung for its whole wait ends it too (a disk in that state is not read on around it),
    // and what was not read then is unreadable.
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kChunkSectors, handle.lastLba - firstSector + 1));
    bool abandoned = false;
    auto giveUp = [&] {
      if (state->load() == kScanStopRequested || IsDeviceGoneError(LastReadError.load(), path)) abandoned = true;
      return abandoned || LastReadError.load() == ETIMEDOUT;
    };
    SalvageOutcome outcome = SalvageSectors(handle, data, firstSector, count, kSalvageFirstPass, giveUp);
    if (!outcome.interrupted && !outcome.unread.empty() && IsOptionOn(RereadFailedCopy.load())) {
      RetryUnreadSectors(handle, data, firstSector, outcome, kSalvageSecondPass, giveUp);
    }
    if (!abandoned) {
      NoteUnreadableSectors(outcome.unread);
      // A block of which nothing could be read is skipped, and read again by a resumed scan.
      ok = outcome.UnreadSectors() < count;
    }
  }
  SetRingWriteTrailer(firstSector, ok);
  return ok;
}

// ---- Unreadable sectors ----

namespace {

std::mutex g_unreadableLock;
UnreadableSectors g_unreadable;  // guarded by g_unreadableLock

// The ranges named in the message; the scan log lists them all.
constexpr size_t kRangesShown = 5;
// Ranges kept for the scan log; beyond them only the count grows.
constexpr size_t kRangesKept = 100000;

std::u16string RangeText(const SectorRun& r) {
  std::u16string text = U16(std::to_string(r.first));
  if (r.count > 1) text.append(u"-").append(U16(std::to_string(r.first + r.count - 1)));
  return text;
}

// Appends the scan's unreadable sectors to the scan log in the data folder; its path, or empty
// when it cannot be written.
std::u16string WriteScanLog(const std::u16string& devicePath, const UnreadableSectors& unreadable) {
  const std::u16string folder = GetDataFolder();
  if (folder.empty() || !EnsureDataFolder()) return {};
  const std::u16string path = JoinPath(folder, kScanLogName);
  const int fd = open(Utf16NameToUtf8(path).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {};
  std::string text = Utf16ToUtf8(FormatNow()) + " " + Utf16ToUtf8(devicePath) + ": " +
                     std::to_string(unreadable.sectors) + " sectors could not be read\n";
  for (const SectorRun& r : unreadable.ranges) text += "  " + Utf16ToUtf8(RangeText(r)) + "\n";
  if (unreadable.unlistedSectors) text += "  and " + std::to_string(unreadable.unlistedSectors) + " sectors more\n";
  bool written = true;
  for (size_t at = 0; at < text.size() && written;) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(text.size() - at, 1u << 20));
    written = WriteFileGuarded(fd, text.data() + at, n);
    at += n;
  }
  written = close(fd) == 0 && written;
  return written ? path : std::u16string();
}

}  // namespace

void ResetUnreadableSectors() {
  std::lock_guard lock(g_unreadableLock);
  g_unreadable = UnreadableSectors{};
}

void NoteUnreadableSectors(const std::vector<SectorRun>& ranges) {
  std::lock_guard lock(g_unreadableLock);
  for (const SectorRun& r : ranges) {
    g_unreadable.sectors += r.count;
    std::vector<SectorRun>& kept = g_unreadable.ranges;
    if (!kept.empty() && kept.back().first + kept.back().count == r.first) {
      kept.back().count += r.count;
    } else if (kept.size() < kRangesKept) {
      kept.push_back(r);
    } else {
      g_unreadable.unlistedSectors += r.count;
    }
  }
}

UnreadableSectors GetUnreadableSectors() {
  std::lock_guard lock(g_unreadableLock);
  return g_unreadable;
}

void ReportReadErrors(uint32_t failed, uint32_t total) {
  if (failed == 0 || uint64_t{failed} * 20 < total) return;
  SendEventReport(23, FormatText(u"Disk scan error: %u / %u", {FormatArg(failed), FormatArg(total)}), true);
}

void ReportUnreadableSectors(const std::u16string& devicePath, bool usbSource) {
  const UnreadableSectors unreadable = GetUnreadableSectors();
  if (unreadable.sectors == 0) return;
  std::u16string ranges;
  for (size_t i = 0; i < unreadable.ranges.size() && i < kRangesShown; ++i) {
    if (i) ranges += u", ";
    ranges += RangeText(unreadable.ranges[i]);
  }
  std::u16string text = FormatText(GetLangCountText(u"ScanUnreadableSectors", unreadable.sectors),
                                   {FormatArg(unreadable.sectors), FormatArg(FormatByteSize(unreadable.sectors * kSectorSize)),
                                    FormatArg(ranges)});
  const std::u16string log = WriteScanLog(devicePath, unreadable);
  const size_t others = unreadable.ranges.size() > kRangesShown ? unreadable.ranges.size() - kRangesShown : 0;
  if (others || unreadable.unlistedSectors) {
    text += u" ";
    text += log.empty() ? FormatText(GetLangCountText(u"ScanUnreadableNotShown", others), {FormatArg(others)})
                        : FormatText(GetLangCountText(u"ScanUnreadableInLog", others), {FormatArg(others), FormatArg(log)});
  }
  if (usbSource) text.append(u"\n").append(GetLangText(u"MaybeUsbPoorContact"));
  ShowMessage(text);
}

uint32_t DiskFileScanHandThread(ScanState* state) {
  ThreadBegin(u"DiskFileScanHandThread");
  HandBlocksAndOrganize(state, nullptr, HandFoundInfo);
  ThreadEnd(u"DiskFileScanHandThread");
  return 0;
}

namespace {

// Where the first file still being carved starts, or what the add-on holds back begins.
uint64_t EarliestUnfinishedWork(const BlockAddOn* addOn) {
  const uint64_t pending = EarliestPendingStart();
  return addOn ? std::min(pending, addOn->EarliestUnfinished()) : pending;
}

}  // namespace

void HandBlocksAndOrganize(ScanState* state, BlockAddOn* addOn, uint32_t (*organize)(ScanState*, VolumeList&)) {
  LastCarvedMovStart.store(~uint64_t{0});
  HandDiskBlockLoop(state, addOn);
  // A scan paused after its last block is finished all the same.
  if (ReaderCompletedPlan.load()) ChangeScanState(*state, kScanPaused, kScanFinished);
  // Files that start in the last blocks of the range wait for data or neighbours that never come.
  if (state->load() == kScanFinished) {
    const VolumeRecord v = ScannedDevice();
    if (addOn) addOn->FinishRange(v.startSector > UINT64_MAX - v.sectorCount ? UINT64_MAX : v.startSector + v.sectorCount);
    FinishCarvingAtRangeEnd(v, GetScanSettings().ShowWhileScanning != 0, state);
    // Nothing waits for data any more: the save keeps every chunk and hit of the finished scan.
    FirstUnfinishedCarve.store(EarliestUnfinishedWork(addOn));
  }
  AskSaveScanData();
  const uint32_t final = state->load();
  EndDeepScan(final);
  if (final == kScanFinished) {
    SetScanState(*state, kScanRunning);
    SendScanMessage(WM_SCAN_ORGANIZING);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    VolumeList volumes;
    FoundFileStore* store = GetScanStore();
    if (organize(state, volumes) && store) RebuildStoreWithVolumes(*store, state, volumes);
    SendScanMessage(WM_SCAN_FINISHED);
    ChangeScanState(*state, kScanRunning, kScanFinished);
    for (VolumeRecord& v : volumes) FreeVolumeRecords(v);
  }
}

void HandDiskBlockLoop(ScanState* state, BlockAddOn* addOn) {
  const VolumeRecord volume = ScannedDevice();
  SetCarveDataEnd(volume.startSector > UINT64_MAX - volume.sectorCount ? UINT64_MAX
                                                                       : volume.startSector + volume.sectorCount);
  g_liveMftStart = g_liveMftCount = 0;
  ProgressBlock progress;
  InitScanProgress(progress, volume);
  PostProgressBlock(progress);
  const uint32_t classifyThreads = ScanClassifyThreads();
  std::unique_ptr<BlockSectorMarker> marker;
  if (classifyThreads > 1) marker = std::make_unique<BlockSectorMarker>(classifyThreads);
  while (state->load() != kScanStopRequested) {
    if (const std::byte* slot = AcquireRingReadSlot()) {
      const ScanBlock block = ViewRingBlock(slot);
      HandDiskBlock(block, state, volume, progress, addOn, marker.get());
      TailBufferBlockDone(block.data, block.firstSector);
      // Before the slot goes back: a save of the running scan sees it at its quiet point.
      FirstUnfinishedCarve.store(EarliestUnfinishedWork(addOn));
      ReleaseRingReadSlot();
      continue;
    }
    // The reader commits its blocks before it finishes or sets 3: with either seen, an empty ring
    // stays empty. A paused scan whose reader is done ends here too.
    if ((state->load() == kScanFinished || IsReaderFinished()) && ReadRingCount() == 0) break;
    WaitReadRingChange(100);
  }
}

uint32_t HandDiskBlock(const ScanBlock& block, ScanState* state, const VolumeRecord& volume,
                       ProgressBlock& progress, BlockAddOn* addOn, BlockSectorMarker* marker) {
  if (!block.readOk) {
    if (addOn) addOn->SkipBlock();
    return 0;
  }
  if (BlockObserver observer = g_blockObserver.load()) observer(block);
  const ScanSettings settings = GetScanSettings();
  ScanHitList hits;
  uint32_t mftHitCount = 0;
  const uint64_t b = block.firstSector;
  if (addOn) addOn->BeginBlock(block);
  if (!ClassifyBlockSectors(state, progress, volume, block, hits, mftHitCount, marker)) {
    // Stopped inside the block: it stays taken and is read again by a resumed scan.
    FreeScanHits(hits);
    if (addOn) addOn->SkipBlock();
    return 0;
  }
  if (addOn) addOn->HandBlock(block);
  if (settings.ShowWhileScanning && settings.RebuildFileSystems) RebuildFromMftHitChunk(state, mftHitCount, b, hits);
  const bool tableTookHits = InsertBlockHits(b, hits);
  // The items that waited for this block finish once its hits are in the table: a file whose end
  // was searched for is shown weighed against every file found inside it, this block's among them.
  // The items only update hits of earlier chunks.
  ProcessPendingForBlock(block.data, b);
  if (settings.ShowWhileScanning) ShowBlockHits(hits, b);
  if (addOn) addOn->ShowBlock(settings.ShowWhileScanning != 0);
  SetChunkState(ChunkIndexOf(b), kChunkDone);
  if (PriorityMode.load() && !hits.empty()) {
    QueueNtfsPartitionsOfMftHits(hits);
    QueueChunksNearBootSectors(hits);
  }
  progress.deepScan.scannedSectors += kChunkSectors;
  PostProgressBlock(progress);
  if (tableTookHits) {
    hits.clear();
  } else {
    FreeScanHits(hits);
  }
  return 1;
}

bool ClassifyBlockSectors(ScanState* state, ProgressBlock& progress, const VolumeRecord& volume,
                          const ScanBlock& block, ScanHitList& hits, uint32_t& mftHitCount,
                          BlockSectorMarker* marker) {
  const bool showWhileScanning = GetScanSettings().ShowWhileScanning != 0;
  const uint64_t b = block.firstSector;
  // With more threads the tests that hang on nothing but the sector run ahead on all of them; the
  // walk below stays in sector order and takes their answers where it would have asked them.
  const BlockSectorMarks* marks = marker ? &marker->Mark(block.data, b) : nullptr;
  // Documents sized in the block are read beside the matching of its later sectors.
  BlockDocumentReading documents(block.data, kChunkBytes);
  for (uint32_t i = 0; i < kChunkSectors; ++i) {
    // A stop takes effect within a quarter block, however slow the checks of this machine are.
    if (i % kStopCheckSectors == 0 && state->load() == kScanStopRequested) {
      documents.Finish(hits);
      return false;
    }
    const uint8_t* sector = block.data + static_cast<size_t>(i) * kSectorSize;
    const uint64_t s = b + i;
    StructureCode code = kStructureNone;
    if (marks) {
      if (marks->fillCovered) StoreSectorFill(s, marks->fill[i]);
      if (marks->signature[i] && CarveSignatureAt(block.data, i, b, hits, progress.deepScan)) continue;
      code = static_cast<StructureCode>(marks->structure[i]);
      if (code == kStructureNone) continue;
    } else {
      MarkSectorFill(s, sector);
      if (CarveSignatureAt(block.data, i, b, hits, progress.deepScan)) continue;
      if (!MatchFsStructureSector(sector, s, code)) continue;
    }
    if (code == kStructureFileRecord) {
      // Records of a file system that is parsed already are not hits.
      if (s >= g_liveMftStart && s - g_liveMftStart < g_liveMftCount) continue;
      uint64_t start = 0, count = 0;
      if (FindMftExtentOfSector(s, start, count)) {
        g_liveMftStart = start;
        g_liveMftCount = count;
        continue;
      }
    }
    if (!KeepFsStructure(block, i, code, volume, hits)) continue;
    CountStructureHit(progress.deepScan, code);
    if (code == kStructureFileRecord) ++mftHitCount;
    if (showWhileScanning) ShowPartitionFromBootSector(state, sector, s, code);
  }
  documents.Finish(hits);
  return true;
}

uint32_t KeepFsStructure(const ScanBlock& block, uint32_t index, uint32_t code, const VolumeRecord& volume,
                         ScanHitList& hits) {
  const uint8_t* sector = block.data + static_cast<size_t>(index) * kSectorSize;
  ScanHit hit;
  hit.type = static_cast<uint8_t>(code);
  hit.start = block.firstSector + index;
  switch (code) {
    case kStructureMbr:
    case kStructureEbr:
    case kStructureNtfsBoot:
    case kStructureFat16Boot:
    case kStructureFat32Boot:
    case kStructureExfatBoot: {
      void* copy = AllocMem(kSectorSize, kTagSectorCopy);
      std::memcpy(copy, sector, kSectorSize);
      hit.extra = copy;
      break;
    }
    case kStructureFileRecord: {
      auto* summary = new (AllocMem(sizeof(MftHitSummary), kTagMftSummary)) MftHitSummary{};
      if (!ReadMftRecord(*summary, block.data, kChunkSectors, index, hit.start, volume)) {
        FreeMem(summary);
        return 0;
      }
      hit.extra = summary;
      break;
    }
    case kStructureIndx: {
      uint32_t owner = 0;
      if (!GetIndxOwnerDir(block.data + kRingBlockDataBytes, sector, owner)) return 0;
      hit.size = owner;
      break;
    }
    case kStructureFatDir: {
      FatDirSummary summary;
      if (!IsFatDirectoryCluster(sector, summary)) return 0;
      hit.extra = new (AllocMem(sizeof(FatDirSummary), kTagFatDirSummary)) FatDirSummary(summary);
      break;
    }
    case kStructureGptHeader:
      QueueGptPartitionStarts(volume);
      break;
    default:
      break;
  }
  hits.push_back(hit);
  return 1;
}

void QueueGptPartitionStarts(const VolumeRecord& v) {
  OwnedDiskHandle handle;
  if (!OpenVolumeDevice(v, handle.Get())) return;
  uint8_t entries[4 * kSectorSize];
  ReadSectors(handle.Get(), entries, 2, 4);  // a failed read leaves zeros
  for (uint32_t e = 0; e < 16; ++e) {
    const uint64_t first = LoadLe64(entries + e * 128 + 32);
    if (first != 0) QueuePriorityChunk(first);
  }
}

uint32_t ShowPartitionFromBootSector(ScanState* state, const uint8_t* sector, uint64_t s, uint32_t code) {
  if (code != kStructureNtfsBoot && code != kStructureFat32Boot && code != kStructureExfatBoot) return 0;
  const VolumeRecord scanned = ScannedDevice();
  if ((scanned.deviceKind == kDeviceKindFolder || scanned.deviceKind == kDeviceKindDesktop) &&
      scanned.locationPath.size() > 3) {
    return 0;
  }
  VolumeRecord partition;
  {
    OwnedDiskHandle handle;
    if (!OpenVolumeDevice(scanned, handle.Get())) return 0;
    if (!MakePartitionFromBootSector(handle.Get(), sector, s, partition)) return 0;
  }
  partition.devicePath = scanned.devicePath;
  if (TestAndAddPartitionStart(partition.startSector)) return 1;
  const uint64_t first = scanned.startSector;
  const uint64_t last = scanned.startSector + scanned.sectorCount;
  if (partition.startSector < first || partition.startSector > last) return 0;
  // The parse reads from the partition's own record; the current volume stays the scan's location,
  // which the windows and the other scan threads read meanwhile.
  const uint32_t parsed = QuickParseFileSys(partition, state);
  MakeTableOwner(partition);
  if (!parsed) {
    FreeVolumeRecords(partition);
    return 0;
  }
  FoundFileStore* store = GetScanStore();
  if (!store) {
    FreeVolumeRecords(partition);
    return 1;
  }
  VolumeRecord deleted;
  const bool split = SplitNormalDeleted(partition, deleted);
  AddVolumeKnownStarts(partition);
  AddVolumeToStore(partition, *store, state, true);
  if (split) {
    AddVolumeKnownStarts(deleted);
    AddVolumeToStore(deleted, *store, state, true);
  }
  return 1;
}

bool CanOfferScanSave(const VolumeRecord& v) {
  // Saved scans go to the data folder: saving onto the device that is being scanned could
  // overwrite what the scan looks for (and the save itself refuses it), so none is offered then.
  return !IsFolderOnScannedDevice(GetDataFolder(), v.devicePath);
}

namespace {
std::atomic<SaveOfferAnswer> g_saveOfferAnswer{nullptr};
}  // namespace

void SetSaveOfferAnswerForTest(SaveOfferAnswer answer) { g_saveOfferAnswer.store(answer); }

void AskSaveScanData() {
  // A save of the running scan still writing keeps the map and the hit table alive until it ends.
  { std::lock_guard waitForRunningSave(g_runningSaveLock); }
  if (SaveOfferAnswer answer = g_saveOfferAnswer.load()) {
    while (!IsReaderFinished()) WaitReadRingSignal(100);
    ResetTakenChunks();
    answer();
    return;
  }
  if (IsAppExiting()) return;
  // A pause still running counts as paused time.
  if (ScanPaused.load()) {
    const uint64_t now = ScanNowSeconds();
    const uint64_t start = PauseStartTime.exchange(now);
    if (now > start) PausedSeconds.fetch_add(static_cast<uint32_t>(now - start));
  }
  if (ElapsedScanSeconds() < 300) return;
  if (!CanOfferScanSave(ScannedDevice())) return;
  ReportScanMinutes();
  // The reader may still hold a taken chunk: let it leave before the taken chunks are reset.
  while (!IsReaderFinished()) WaitReadRingSignal(100);
  ResetTakenChunks();
  if (CountDoneSectors() < 204800) return;
  if (ShowMessage(GetLangText(u"IfSaveScanData"), GetLangText(u"Yes"), GetLangText(u"No")) == 1) {
    if (!SaveScanData()) ShowMessage(ScanSaveFailureText(u"SaveScanDataFailed"));
  }
}

// ---- Show-while-scanning ----

bool FindFileSystemVolumes(const VolumeRecord& disk, VolumeList& out) {
  VolumeList known;
  VolumeRecord whole = disk;
  whole.deviceKind = kDeviceKindRegion;
  known.push_back(whole);
  VolumeList partitions;
  if (GetDiskPartitions(disk, partitions, known)) {
    for (const VolumeRecord& p : partitions) {
      if (p.fsKind != kFsKindNone) out.push_back(p);
    }
  }
  if (!out.empty()) return true;
  // No table: the device may hold one file system from its first sector.
  OwnedDiskHandle handle;
  VolumeRecord volume = disk;
  volume.deviceKind = kDeviceKindImageFile;
  volume.startSector = 0;
  uint32_t kind = kFsKindNone;
  if (!OpenVolumeDevice(disk, handle.Get()) || !DetectPartitionFileSystem(handle.Get(), volume, kind)) {
    return false;
  }
  volume.fsKind = kind;
  // An image that ends before its file system does: the volume is read as far as it goes.
  const uint64_t fsSectors = FileSystemSectorsOfBoot(kind, volume.bootSector);
  volume.cutShortSectors = fsSectors > volume.sectorCount ? fsSectors - volume.sectorCount : 0;
  ReadVolumeLabelByKind(volume, handle.Get());
  SetVolumeSerialByKind(volume);
  volume.name = FormatPartitionCaption(volume);
  out.push_back(std::move(volume));
  return true;
}

void CollectRealPartitions(ScanState* state, VolumeList& out) {
  const VolumeRecord scanned = ScannedDevice();
  VolumeList candidates;
  if (scanned.fsKind != kFsKindNone) {
    candidates.push_back(scanned);  // a partition or volume scanned on its own
  } else {
    VolumeRecord disk = scanned;
    disk.startSector = 0;
    disk.sectorCount = scanned.diskSectors ? scanned.diskSectors : scanned.startSector + scanned.sectorCount;
    VolumeList volumes;
    FindFileSystemVolumes(disk, volumes);
    for (VolumeRecord& p : volumes) {
      const bool inRange = p.startSector >= scanned.startSector &&
                           p.startSector - scanned.startSector < scanned.sectorCount;
      if (inRange) candidates.push_back(std::move(p));
    }
  }
  TellCutShortVolumes(candidates, scanned.devicePath);
  for (VolumeRecord& p : candidates) {
    if (state->load() == kScanStopRequested) break;
    if (TestAndAddPartitionStart(p.startSector)) continue;
    const uint32_t parsed = QuickParseFileSys(p, state);
    MakeTableOwner(p);
    if (parsed) {
      out.push_back(std::move(p));
    } else {
      FreeVolumeRecords(p);
    }
  }
}

void AddRealPartitionsBeforeScan(ScanState* state) {
  VolumeList volumes;
  CollectRealPartitions(state, volumes);
  FoundFileStore* store = GetScanStore();
  bool first = true;
  for (VolumeRecord& v : volumes) {
    AddVolumeKnownStarts(v);
    if (store) {
      uint32_t count = 0;
      {
        StoreReadLock lock(store->StoreLock);
        count = store->volumeCount;
      }
      if (count < 3) {
        AppendVolume(v, *store, state, true);
      } else {
        AddVolumeToStore(v, *store, state, true);
      }
      if (first) {
        {
          StoreReadLock lock(store->StoreLock);
          count = store->volumeCount;
        }
        if (count > 4) NotifyStoreListeners(*store, 0, WM_STORE_RELOAD, 4, 0);
      }
    }
    first = false;
  }
  SendEventReport(28, u"Add real part info", true);
  // A resumed scan: show its loaded hits in runs of consecutive chunks.
  ScanHitList loaded;
  HitsToList(loaded, true);
  const VolumeRecord scanned = ScannedDevice();
  ScanHitList group;
  uint64_t groupFirst = 0, groupLast = 0;
  uint64_t lastFullChunk = ~uint64_t{0};
  for (const ScanHit& hit : loaded) {
    const uint64_t chunk = ChunkStartOf(hit.start);
    if (IsAllocationPlanActive()) {
      if (chunk == lastFullChunk) continue;
      if (!ChunkHasFreeSpace(scanned, chunk)) {
        lastFullChunk = chunk;
        continue;
      }
    }
    if (!group.empty() && (chunk == groupLast || chunk == groupLast + kChunkSectors)) {
      groupLast = chunk;
    } else {
      if (!group.empty()) ShowBlockHits(group, groupFirst);
      group.clear();
      groupFirst = groupLast = chunk;
    }
    group.push_back(hit);
  }
  if (!group.empty()) ShowBlockHits(group, groupFirst);
  // Volumes the store did not take over are released here (a no-op for the ones it took).
  for (VolumeRecord& v : volumes) FreeVolumeRecords(v);
  // Boot sectors of the loaded hits show their partitions too.
  for (const ScanHit& hit : loaded) {
    const uint32_t t = hit.type;
    if (hit.extra && (t == kStructureNtfsBoot || t == kStructureFat16Boot || t == kStructureFat32Boot ||
                      t == kStructureExfatBoot)) {
      ShowPartitionFromBootSector(state, static_cast<const uint8_t*>(hit.extra), hit.start, t);
    }
  }
  RebuildFromLooseFileHits(state);
}
