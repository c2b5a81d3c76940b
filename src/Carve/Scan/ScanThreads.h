// The two threads of a deep scan. The reader DiskScanAndViewThread prepares the scan, starts one
// handler, then reads the planned chunks in 8 MiB blocks straight into the slots of the read ring.
// The handler DiskFileScanHandThread passes every sector of each slot through the signature
// matcher and the file-system structure test in place, keeps what it finds, marks the chunk done
// and posts progress; at the end it offers to save the scan, organises the results and hands them
// to the found-file store.
//
// The user interface pauses (1), continues (0) and stops (2) the scan through the ScanState word;
// SetScanState also wakes the ring's waiters, so a stop takes effect at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Base/Progress.h"
#include "Carve/Scan/ScanTypes.h"
#include "DiskAccess/DiskIdentity.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/VolumeRecord.h"
#include "Platform/UiBridge.h"

struct FoundFileStore;
class BlockSectorMarker;

// Messages sent (not posted) to the main window with wParam 0 and lParam 0.
constexpr uint32_t WM_SCAN_ORGANIZING = WM_USER + 102;
// WM_SCAN_FINISHED (WM_USER + 103) is declared with the recycle-bin scan (DiskAccess).
constexpr uint32_t WM_USB_NEED_RETRY = WM_USER + 150;
// The scan could not start: its device was refused or could not be opened (the reader has told the
// user why, and both threads end). Nothing follows it, neither organising nor finishing.
constexpr uint32_t WM_SCAN_NOT_STARTED = WM_USER + 105;

// Where the scan reports: the main window that gets the scan messages, and the found-file store
// it fills (not owned). Set before a scan starts.
void SetScanMainWindow(UiTargetId target);
UiTargetId GetScanMainWindow();
void SetScanStore(FoundFileStore* store);
FoundFileStore* GetScanStore();

// Writes the state word and wakes the threads waiting on the ring.
void SetScanState(ScanState& state, uint32_t value);

// Process-wide values of the running scan.
extern std::atomic<uint64_t> LastCarvedMovStart;
// Set by the reader when it left its loop because the plan was exhausted (not stopped).
extern std::atomic<uint32_t> ReaderCompletedPlan;

// Starts the reader thread of a scan of the scanned device with the plan of the stored settings; the
// caller has set the state word to 0. JoinDeepScan waits for the reader and its handler.
void StartDeepScanThreads(ScanState* state);
// Starts the worker of a scan on the state word: the recycle-bin parse (ScanDevThread) or the deep
// scan's reader. The threads of the last scan are joined first; they have ended by then (a scan
// starts only while no counted worker lives), and their slots take the new ones.
void StartScanWorker(ScanState* state, bool recycleBin);
void JoinDeepScan();

uint32_t DiskScanAndViewThread(ScanState* state);
uint32_t DiskFileScanHandThread(ScanState* state);

// The reader's device: the scanned volume (a copy made before the handler starts), its open
// handle and the identity of the disk behind it, which a reopened node must show again.
struct ScanDevice {
  VolumeRecord volume;
  OwnedDiskHandle handle;
  DiskIdentity identity;
};

// The reader's loop over the scanned volume. 1 when the device could be opened, else 0 (the
// state is then 2, the reader-done word set and the error shown).
uint32_t ReadDiskBlocks(ScanState* state, const VolumeRecord& volume);
// Reads one block into the read ring's held write slot (a RingBlock: data, first sector, read
// result) with the device-loss retry and, with option 7, the piecewise re-read. Returns the read
// result.
bool ReadDiskBlock(ScanDevice& device, ScanState* state, uint64_t firstSector);
// Whether a read error means the device is gone (unplugged), not a bad sector.
bool IsDeviceGoneError(uint32_t error, const std::u16string& devicePath);
// Event 23 at the end of the reader when at least 5 % of its F block reads out of T failed (the
// user is told about the unreadable sectors, whatever their share, by ReportUnreadableSectors).
void ReportReadErrors(uint32_t failed, uint32_t total);

// The sectors of the scan that could not be read (zeros were scanned in their place), noted by
// the reader as it salvages failed blocks: their count and their ranges in ascending order
// (touching ranges joined; beyond 100,000 ranges only the count grows).
struct UnreadableSectors {
  uint64_t sectors = 0;
  std::vector<SectorRun> ranges;
  uint64_t unlistedSectors = 0;
};
UnreadableSectors GetUnreadableSectors();
void ResetUnreadableSectors();
void NoteUnreadableSectors(const std::vector<SectorRun>& ranges);
// Tells the user how many sectors could not be read and where: the first ranges in the message,
// all of them in the scan log (kScanLogName in the data folder). Nothing when every sector was read.
void ReportUnreadableSectors(const std::u16string& devicePath, bool usbSource);
constexpr const char16_t* kScanLogName = u"ScanLog.txt";

// A block as the handler sees it: a ring slot, read in place.
struct ScanBlock {
  const uint8_t* data = nullptr;  // kChunkSectors x 512 bytes
  uint64_t firstSector = 0;
  bool readOk = false;
};
ScanBlock ViewRingBlock(const std::byte* slot);

// What a video edition's handler does with each block beside the normal work, so that it finds
// everything the normal handler finds and its own items too. Called on the handler thread, in block
// order.
class BlockAddOn {
 public:
  virtual ~BlockAddOn() = default;
  // Before the block's sectors are classified: work that only reads the block may start beside it.
  virtual void BeginBlock(const ScanBlock& block) = 0;
  // After the block's sectors were classified and before the pending items run: the add-on's own
  // hits of the block (and of the block before, for items that straddle the two) go into the table.
  virtual void HandBlock(const ScanBlock& block) = 0;
  // After the block's carved files were shown (with show-while-scanning on).
  virtual void ShowBlock(bool showWhileScanning) = 0;
  // A block that failed to read, or in which the scan stopped (the block is let go afterwards).
  virtual void SkipBlock() = 0;
  // The range was read to its end (rangeEnd exclusive); the pending items are finished next.
  virtual void FinishRange(uint64_t rangeEnd) = 0;
  // The first sector of what the add-on has not finished with (a save leaves out the chunks from
  // its one on, so a resumed scan reads them again); UINT64_MAX when it holds nothing back.
  virtual uint64_t EarliestUnfinished() const = 0;
};

// The handler's work from the first block to the end of the scan: the block loop (with the
// add-on, when given), the save offer, the end of the scan and, for a scan read to its end,
// `organize` into the found-file store.
void HandBlocksAndOrganize(ScanState* state, BlockAddOn* addOn, uint32_t (*organize)(ScanState*, VolumeList&));
void HandDiskBlockLoop(ScanState* state, BlockAddOn* addOn = nullptr);
// Test hook: called on the handler thread with every block that is handled (read without error),
// before its sectors are classified. Null removes it.
using BlockObserver = void (*)(const ScanBlock& block);
void SetBlockObserverForTest(BlockObserver observer);
// The handler's work on one block. 0 for a failed block or a stop inside it (skipped, its chunk
// stays taken), else 1.
// With a marker the sectors' own tests run on its threads first (SectorClassify.h).
uint32_t HandDiskBlock(const ScanBlock& block, ScanState* state, const VolumeRecord& volume,
                       ProgressBlock& progress, BlockAddOn* addOn = nullptr, BlockSectorMarker* marker = nullptr);
// The per-sector pass: signatures first, then the file-system structure test. False when a stop
// was requested before the block was done. With a marker the tests that depend only on each
// sector are asked of its threads for the whole block first; what the pass finds is the same.
bool ClassifyBlockSectors(ScanState* state, ProgressBlock& progress, const VolumeRecord& volume,
                          const ScanBlock& block, ScanHitList& hits, uint32_t& mftHitCount,
                          BlockSectorMarker* marker = nullptr);
// Records one structure hit of sector `index` of the block; 1 when a hit was kept.
uint32_t KeepFsStructure(const ScanBlock& block, uint32_t index, uint32_t code, const VolumeRecord& volume,
                         ScanHitList& hits);
// Shows a partition found by its boot sector while the scan runs: 1 when shown or known.
uint32_t ShowPartitionFromBootSector(ScanState* state, const uint8_t* sector, uint64_t s, uint32_t code);
// Priority chunks of the first 16 partition entries of a GPT.
void QueueGptPartitionStarts(const VolumeRecord& v);
// The save offer at the end of the handler's loop.
void AskSaveScanData();

// Saves the scan while it runs (the Save of the scan's progress pane). The reader is held before
// its next block and the handler finishes every block already read: at that quiet point the hit
// table and the chunk map stand still and are written, then the scan goes on as it was (a paused
// scan stays paused). The chunk the held reader has taken is saved as not read. The wait and the
// writing run on a worker behind one progress dialog, whose Stop ends either: the thread that
// calls this (the UI thread) goes on serving the handler's messages to the windows, which the
// handler needs on its way to the quiet point. false when the scan ended or was stopped before the
// quiet point came, the wait was stopped or ran out, or the save failed; the reason is noted for
// ScanSaveFailureText. Never called from the scan's own threads.
bool SaveRunningScan(ScanState* state);
// How a wait for the quiet point ended.
enum class QuietPoint { kReached, kScanStopped, kScanEnded, kTimedOut, kCancelled };
// Holds the reader and waits up to timeoutMs for the quiet point (kReached there); `cancel` (may
// be null) is a job word whose 2 ends the wait. The hold stays until ReleaseScanQuietPoint.
QuietPoint HoldScanQuietPoint(const ScanState* state, uint32_t timeoutMs, const JobState* cancel = nullptr);
void ReleaseScanQuietPoint();
// How long a save of the running scan waits for its quiet point: a reader stuck on a failing disk
// may take minutes to reach its next block.
constexpr uint32_t kRunningSaveWaitMs = 10 * 60 * 1000;
// Replaces the offer's conditions and question (tests and the probe): called on the handler thread
// where the offer would be made, once the reader has left and the taken chunks are reset. Null
// restores the offer.
using SaveOfferAnswer = void (*)();
void SetSaveOfferAnswerForTest(SaveOfferAnswer answer);
// Whether a save of the scan may be offered: not when the data folder, where saved scans go, lies
// on the scanned device (IsFolderOnScannedDevice).
bool CanOfferScanSave(const VolumeRecord& v);
// Show-while-scanning: the real partitions' files before the first block is read.
void AddRealPartitionsBeforeScan(ScanState* state);
// The partitions of the scanned device with their file systems parsed.
void CollectRealPartitions(ScanState* state, VolumeList& out);
// The volumes with a file system on a disk record (its table's partitions, else the whole disk
// when it holds one file system from its first sector); false when there is none.
bool FindFileSystemVolumes(const VolumeRecord& disk, VolumeList& out);
