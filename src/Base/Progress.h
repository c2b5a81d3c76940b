// The progress mailbox: one process-wide slot through which worker threads hand snapshots of their
// counters to the window that shows them.
//
// A worker posts a whole ProgressBlock, but only into an empty slot; a post that finds the slot
// full is dropped, so a worker never waits for the UI. The window polls on a timer, takes the
// snapshot out and so empties the slot.
//
// The same file holds the job pattern of the progress dialog: a job-state word shared by the
// starter, the dialog and the worker thread that ends the job by writing 3 (done) or 2 (failed);
// the dialog's Stop button writes 2.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>

#include "Base/StringHelpers.h"

// Snapshot kinds. Kinds 4, 6 and 9 are not used.
constexpr uint32_t kProgressEmpty = 0;
constexpr uint32_t kProgressParse = 1;          // parsing a file system
constexpr uint32_t kProgressDeepScan = 2;
constexpr uint32_t kProgressRecover = 3;        // copying found files
constexpr uint32_t kProgressPartitions = 5;     // searching partitions
constexpr uint32_t kProgressReadScanData = 7;
constexpr uint32_t kProgressSaveScanData = 8;
constexpr uint32_t kProgressSortViews = 10;
constexpr uint32_t kProgressTexts = 11;
constexpr uint32_t kProgressVideoRegroup = 12;
constexpr uint32_t kProgressMtsScan = 13;
constexpr uint32_t kProgressDiskImage = 14;

// Payloads, one per kind; each starts at the beginning of the payload area and leaves the rest of
// it zero. Texts are NUL-terminated UTF-16; their sizes include the NUL.
struct ParseProgress {  // kind 1
  uint32_t filesFound;
  uint32_t dirsFound;
  uint32_t deletedFilesFound;
  uint32_t deletedDirsFound;
};
struct DeepScanProgress {  // kind 2; sectors are 512-byte units
  uint64_t totalSectors;
  uint64_t scannedSectors;
  uint32_t filesFound;
  uint32_t ebrFound;
  uint32_t ntfsBootFound;
  uint32_t fatBootFound;
  uint32_t exfatBootFound;
  uint32_t ntfsRecordsFound;
  uint32_t fatDirBlocksFound;
  uint32_t ntfsIndexBlocksFound;
  uint32_t exfatDirBlocksFound;
};
struct RecoverProgress {  // kind 3
  uint32_t filesToCopy;
  uint32_t filesCopied;
  uint64_t bytesToCopy;
  uint64_t bytesCopied;
  uint64_t currentFileSize;
  uint64_t currentFileCopied;
  char16_t currentName[260];
};
struct PartitionSearchProgress {  // kind 5
  uint32_t volumesFound;
  char16_t driveLetter;  // 0 here: volumes have no letters
  char16_t sizeText[128];
  char16_t label[128];
  char16_t shortName[56];  // what captions call the volume: mount point or device node
};
struct UnitProgress {  // kinds 7 and 8 (units), 10 (files sorted), 12 (fragments regrouped)
  uint32_t done;
  uint32_t total;
};
struct ProgressTexts {  // kind 11
  char16_t text1[64];
  char16_t text2[128];
  char16_t text3[128];
};
struct MtsScanProgress {  // kind 13
  uint64_t totalSectors;
  uint64_t scannedSectors;
  uint32_t fragmentsFound;
};
struct DiskImageProgress {  // kind 14, in ring blocks
  uint32_t blocksGood;
  uint32_t blocksFailed;
  uint32_t blocksTotal;
  uint64_t rangeBytes;  // bytes of the copied range; 0 when not known
};

constexpr size_t kProgressPayloadBytes = sizeof(ProgressTexts);

// One snapshot, copied whole between threads. A default block is all zero (kind 0).
struct ProgressBlock {
  uint32_t kind = 0;
  uint32_t spare = 0;  // the job that posted it (ProgressJobScope): 0 for the scan
  union {
    std::byte raw[kProgressPayloadBytes]{};
    ParseProgress parse;
    DeepScanProgress deepScan;
    RecoverProgress recover;
    PartitionSearchProgress partitions;
    UnitProgress units;
    ProgressTexts texts;
    MtsScanProgress mtsScan;
    DiskImageProgress diskImage;
  };
};
static_assert(sizeof(ProgressBlock) == 648);
static_assert(std::is_trivially_copyable_v<ProgressBlock>);

// Copies text into a text field of a block, cut so that the terminating NUL always fits. An empty
// text leaves the field as it is.
template <size_t N>
void SetProgressText(char16_t (&field)[N], std::u16string_view text) {
  CopyTruncated(field, N, text);
}

// Copies the block into the mailbox when the mailbox is empty; otherwise drops it. The copy is
// stamped with the posting thread's job (spare word).
void PostProgressBlock(const ProgressBlock& block);

// The job whose progress a thread posts: 0 (the scan and everything else) unless the thread runs
// inside a scope of a job run behind the progress dialog. Each display takes only the blocks of
// its own job, so a paused scan's late posts never land in a recovery's dialog or the other way.
class ProgressJobScope {
 public:
  explicit ProgressJobScope(uint32_t stamp);
  ~ProgressJobScope();
  ProgressJobScope(const ProgressJobScope&) = delete;
  ProgressJobScope& operator=(const ProgressJobScope&) = delete;

 private:
  uint32_t previous_;
};
// The stamp CreateProgressDlg gave the job of the dialog that exists (never 0); 0 when none.
uint32_t ActiveProgressJobStamp();
// Posts a kind-11 block: a stage title and one or two status lines (text3 only when not empty).
void SetProgressTexts(std::u16string_view text1, std::u16string_view text2, std::u16string_view text3);
// Copies the mailbox out and empties it (only the kind word is cleared). False when the mailbox
// was empty.
bool TakeProgressBlock(ProgressBlock& out);
// The same for one job's display: a block of another job is taken out and dropped (false).
bool TakeProgressBlockOf(uint32_t stamp, ProgressBlock& out);

// The working record of parse statistics (kind 1). The deep-scan driver clears it and gives it
// kind 1 when a parse or scan begins and clears it when the scan ends; one thread at a time
// changes it.
extern ProgressBlock ParseStatsBlock;
// Counts one added record by the kind bits (3-4) of its flags into ParseStatsBlock, then posts
// ParseStatsBlock when the mailbox is empty. The FAT and exFAT directory parsers call it for every
// record they add.
void CountFoundItem(uint16_t recordFlags);
// The same count into a parse-statistics block of the caller's own, posted when the mailbox is
// empty.
void CountFoundItemInto(ProgressBlock& block, uint16_t recordFlags);

// Job-state word of a job run behind the progress dialog.
using JobState = std::atomic<uint32_t>;
constexpr uint32_t kJobRunning = 0;
constexpr uint32_t kJobStopped = 2;   // Stop pressed, or the worker failed
constexpr uint32_t kJobFinished = 3;  // the worker finished successfully
inline bool IsJobOver(uint32_t word) { return word == kJobStopped || word == kJobFinished; }

// A new word reading 0. The starter, the dialog and the worker each hold a reference, so a job
// that was stopped while its worker still runs keeps its word until the worker lets it go. A job
// record that begins with its word shares it through an aliasing pointer.
std::shared_ptr<JobState> MakeJobState();

// The dialog polls the word and the mailbox at this period, and closes this long after it saw the
// word become 2 or 3 (and the worker it watches, if any, has ended).
constexpr uint32_t kProgressPollMs = 100;
constexpr uint32_t kProgressCloseDelayMs = 200;
// A dialog that has waited this long past the word's end for its worker says that the work has
// not ended yet (counted in polls, so a busy machine stretches it rather than cuts it short).
constexpr uint32_t kProgressStopNoticeMs = 10000;
constexpr uint32_t kProgressStopNoticePolls = kProgressStopNoticeMs / kProgressPollMs;

// The progress dialog's window. The UI installs a maker for the real dialog; without one a
// headless dialog runs the same timer rule without a window.
class ProgressDialog {
 public:
  virtual ~ProgressDialog() = default;
  // Shows the dialog modally; returns when it has closed.
  virtual void RunModal() = 0;
  // Set before RunModal by a starter that runs the job's worker: once the word ends, the dialog
  // stays until `ended` answers true, saying that the job is stopping, so the window never sits
  // waiting for a worker with nothing shown.
  void WatchWorker(std::function<bool()> ended) { workerEnded_ = std::move(ended); }
  // The watched worker's end; empty when none is watched.
  const std::function<bool()>& WorkerEnded() const { return workerEnded_; }

 private:
  std::function<bool()> workerEnded_;
};
// parent: the window to centre over (a QWidget in the UI); not owned, may be null.
using ProgressDialogMaker = std::unique_ptr<ProgressDialog> (*)(std::shared_ptr<JobState> job, void* parent);
// Null restores the headless dialog.
void SetProgressDialogMaker(ProgressDialogMaker maker);

// Binds a new dialog to the job and empties the mailbox. False when a dialog exists already (one
// job at a time; the mailbox is left as it was) or the dialog cannot be made.
bool CreateProgressDlg(std::shared_ptr<JobState> job, void* parent);
// Runs the dialog made by CreateProgressDlg until it closes, then releases it. With workerEnded,
// the dialog also waits for the job's worker (ProgressDialog::WatchWorker). True when the job
// word ended as 3; false when it ended otherwise or no dialog was made.
bool RunProgressDlg(std::function<bool()> workerEnded = {});
// The whole job pattern: `work` runs on a worker thread of its own, posting its progress as the
// job's (ProgressJobScope), behind the progress dialog made for the job, which stays until the
// worker has ended (after Stop it says that the job is stopping); a worker that was stopped may
// still ask the UI thread something on its way out, which the dialog's loop serves. The work ends
// the job word itself (3 done, 2 failed). False when no dialog could be made (nothing ran) or the
// word did not end as 3. When the program's quit closed the dialog first, the worker is left to
// the quit (JoinProgressJobWorkers) and the call returns false at once: a worker stuck on a device
// that went away never holds the quit.
bool RunProgressJob(const std::shared_ptr<JobState>& job, void* parent, std::function<void(JobState&)> work);
// The workers the quit was left (above): waits up to maxMs for them to end and joins those that
// did; true when none is left running.
bool JoinProgressJobWorkers(uint32_t maxMs);
// The Stop button: writes 2 into the word of the dialog that exists, unless its worker has ended
// the job already. False when no dialog exists.
bool PressProgressStop();
