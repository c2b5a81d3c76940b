// Recovery jobs: the user's "recover the current item" and "recover the selection" commands, the
// job pattern they share with quick open (a worker thread behind the modal progress dialog), the
// save folder, the summary texts and the recovery counters.
//
// The workers walk the found-file store without holding its lock across a copy: every resolve and
// child list is copied out under the shared StoreLock. Target folders are walked with folder
// descriptors (mkdirat / openat, no link followed), so a deep tree has no length or depth limit,
// each folder is judged by what it is once open, not by its path (a mount of the scanned device),
// and every file is created with O_EXCL under its unfinished name: nothing that exists is
// overwritten unless the user chose to, and then only a regular file, by renaming a complete copy
// over it. Whole copies are flushed and named in batches. Every selected file ends counted once,
// as recovered (and still where the user will look), failed (with its reason, in the list) or
// skipped; the list goes to the end dialog and to NotRecovered.txt in the save folder, which always
// tells of the last job (replaced by it, removed when it recovered all it was asked for). A file
// recovered whole takes away the unfinished copies of it that earlier jobs left in its folder,
// those proven the program's own by their mark (UnfinishedCopies.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Base/Progress.h"
#include "FoundFiles/FoundFileStore.h"
#include "Recover/Copier.h"

// File-exists choices of the save dialog.
constexpr uint32_t kExistsAsk = 0;
constexpr uint32_t kExistsOverwrite = 1;
constexpr uint32_t kExistsSkip = 2;

struct JobWalkState;

// One line of the list of files a job did not recover whole, or recovered with a note.
enum class RecoverListKind : uint32_t {
  kFailed,      // not recovered (`reason`); `kept` names the unfinished file that holds what was copied
  kZeroFilled,  // recovered in copy mode 2 with `zeroBytes` bytes that could not be read written as zeros
  kMarked,      // recovered, but its place on the disk was guessed or its clusters are now another file's
  kNotReached,  // not recovered: the job was stopped before it reached the file
  kKeptSource,  // skipped: the file of its name holds the bytes of the device recovered from (never replaced)
};
struct RecoverListEntry {
  RecoverListKind kind = RecoverListKind::kFailed;
  CopyFailure reason = CopyFailure::kNone;
  std::u16string path;  // below the job's save folder
  std::u16string kept;  // below the job's save folder; empty when nothing was kept
  uint64_t zeroBytes = 0;
};

// What the end of a job shows: the dialog's heading and summary lines, the list (one text line a
// file) and the list's file in the save folder (empty when none was written).
struct RecoverEndReport {
  bool finished = false;  // the job ended in state 3
  // The window stopped waiting for the worker, which was still ending: the counts are those so far.
  bool countsFinal = true;
  // skipped: all three reasons together.
  uint32_t selected = 0, recovered = 0, failed = 0, skipped = 0, incomplete = 0, notNamed = 0, marked = 0;
  // Copied whole into a target that then stopped answering: whether they are kept cannot be told
  // (neither recovered nor failed).
  uint32_t copiedUnknown = 0;
  std::u16string heading;
  std::u16string summary;
  std::vector<std::u16string> listLines;
  std::u16string listFile;
};
// The name of the list's file in the save folder.
inline constexpr std::u16string_view kNotRecoveredListName = u"NotRecovered.txt";

// One recovery or quick-open job. The state word comes first: the progress dialog shares it through
// an aliasing pointer of the job's shared pointer, so a stopped job stays alive until its worker
// lets it go.
struct RecoverJob {
  JobState state{kJobRunning};
  FoundFileStore* store = nullptr;  // not owned; outlives every job
  std::u16string target;            // the target folder
  uint32_t itemIndex = 0;           // volume index, or kViewAddressBit | view number
  uint32_t itemId = 0;              // record id, or view node id
  uint32_t existsChoice = kExistsOverwrite;
  uint32_t copyMode = 1;            // kCopyModeKeepPartial
  // The scanned device when the job was asked for: what its copies read and where no target may
  // lie, whatever scan is set up while it runs.
  VolumeRecord device;
  // What the worker did, read by the starter after the worker ended (and by a window that stops
  // waiting for it, while it still counts). Every selected file is counted once: recovered
  // (filesWritten, whole and under its real name), failed (filesFailed, filesIncomplete of them cut
  // short with what was copied kept under the unfinished name, and filesNotNamed copied whole but
  // kept under the unfinished name, since it could not take its real one) or skipped, for one of
  // three reasons, each counted apart so that no count is ever had by taking one from another: an
  // existing file kept as chosen (filesSkipped), the file of its name holds the device recovered from
  // (filesKeptSource), or not reached before a stop (filesNotReached).
  std::atomic<uint32_t> filesSelected{0};
  std::atomic<uint32_t> filesWritten{0};
  std::atomic<uint32_t> filesFailed{0};
  std::atomic<uint32_t> filesSkipped{0};
  std::atomic<uint32_t> filesKeptSource{0};
  std::atomic<uint32_t> filesNotReached{0};
  std::atomic<uint32_t> filesIncomplete{0};  // of filesFailed
  std::atomic<uint32_t> filesNotNamed{0};    // of filesFailed
  std::atomic<uint32_t> filesMarked{0};      // of filesWritten: HasUnsureBytes
  std::atomic<uint64_t> bytesWritten{0};
  // The walk began (the save folder was opened): the end shows the job's report.
  std::atomic<bool> walked{false};
  // The save folder went away (removed, renamed or unmounted) while the job ran: nothing it wrote
  // is where the user will look, and the job ended with that error.
  std::atomic<bool> targetGone{false};
  // Of targetGone: the target stopped answering (its FUSE server ended, its disk went away under it)
  // rather than being removed or renamed: the files copied before may be on its disk, and are
  // counted apart (filesCopiedUnknown, bytesCopiedUnknown), neither recovered nor failed.
  std::atomic<bool> targetUnreachable{false};
  std::atomic<uint32_t> filesCopiedUnknown{0};
  std::atomic<uint64_t> bytesCopiedUnknown{0};
  // The last flush of a file system the job wrote to failed: the names its last files took may not
  // be on the disk.
  std::atomic<bool> endFlushFailed{false};
  // The refusal the worker met before the first file (a language key), empty when none, and a line
  // that tells more (the mount that decided it, OnScannedDeviceNote; the folder the job had no
  // rights to, with the system's words), empty when none.
  std::u16string refusal;
  std::u16string refusalNote;
  // Quick open: the full path of the copy the worker made (empty when none).
  std::u16string madePath;
  // After the job's dialog closed, the window waits for a worker still ending behind a dialog of
  // its own (its progress stamp; 0 while there is none), and what the worker is doing meanwhile
  // (RecoverEnding; for kListing, how many files it listed so far).
  std::atomic<uint32_t> endStamp{0};
  std::atomic<uint32_t> ending{0};
  std::atomic<uint32_t> endingListed{0};
  // The user stopped that wait: the worker had not ended when the end was told.
  std::atomic<bool> endNotWaited{false};
  // The worker's own bookkeeping (files it made, device decisions); only the worker touches it.
  std::shared_ptr<JobWalkState> walkState;
  // The list, handed over by the worker when it ends (under reportLock).
  std::mutex reportLock;
  std::vector<RecoverListEntry> list;
  std::u16string listFile;  // the full path of the list's file, when one was written
  bool listReady = false;
};

// Recovery counters of the run (the application object's), all 0 at start.
extern std::atomic<uint64_t> RecoveredBytesTotal;
extern std::atomic<uint32_t> RecoveredFilesTotal;
extern std::atomic<uint64_t> LastJobBytes;
extern std::atomic<uint32_t> LastJobFiles;
// The folder into which the last recovery job saved.
std::u16string GetLastRecoveryFolder();
void SetLastRecoveryFolder(const std::u16string& folder);

// ---- Hooks that the windows install ----

// What the save dialog yields.
struct SaveParams {
  std::u16string target;
  uint32_t existsChoice = kExistsOverwrite;
  uint32_t copyMode = 1;
};
// The save dialog (parent window, selected file count and bytes) -> true with the params on OK.
// Until the windows install one, no target is ever chosen and every recovery command stops there.
using SaveParamAsker = bool (*)(void* parent, uint32_t count, uint64_t bytes, SaveParams& out);
void SetSaveParamAsker(SaveParamAsker asker);  // null restores the default
// The end dialog (parent window, report). Until the windows install one, the heading and the
// summary are shown as a message.
using RecoverSummaryShower = void (*)(void* parent, const RecoverEndReport& report);
void SetRecoverSummaryShower(RecoverSummaryShower shower);
// Around a recovery or quick open (UI thread): a running scan (the main scan-state word) is paused
// for the job, its clock with it, and runs on afterwards; a scan already paused, stopped or
// finished is left as it is.
void BeginJobPause();
void EndJobPause();

// What the worker of a job does once the walk is over or stopped, told in the dialog the window
// waits behind.
enum RecoverEnding : uint32_t { kEndingNone, kEndingNaming, kEndingListing, kEndingWritingList };
// A hold of the job's end before its last batch of copies is named. The program installs one that
// does nothing (InstallEngineSeams); tests hold the end to make it take longer than a wait would.
using RecoverEndHold = void (*)();
void SetRecoverEndHold(RecoverEndHold hold);

// What became of one file of a job. A process-wide observer (the probe's listing) is told of each
// file on the worker thread; the path is relative to the job's save folder.
enum class FileOutcome : uint32_t { kMade, kReplaced, kSkipped, kFailed };
using RecoverFileObserver = std::function<void(FileOutcome outcome, const std::u16string& path)>;
void SetRecoverFileObserver(RecoverFileObserver observer);

// ---- Commands (UI thread) ----

// Recovers the current item (a file, or a folder with everything below it). 1 when the job finished.
uint32_t SaveCurrFile(FoundFileStore& store, uint32_t a, uint32_t n, void* parent);
// Recovers every checked item of every checked volume (count and bytes shown in the save dialog).
// 0 when refused or cancelled before the job, else 1.
uint32_t RecoverSelectedFiles(FoundFileStore& store, uint32_t count, uint64_t bytes);
// The job runs: true when the job ended in state 3. The job's results stay readable in `job`.
bool StartSaveCurrFile(FoundFileStore& store, const std::u16string& target, uint32_t a, uint32_t n,
                       uint32_t existsChoice, uint32_t copyMode, void* parent,
                       std::shared_ptr<RecoverJob>* job = nullptr);
bool StartSaveAll(FoundFileStore& store, const std::u16string& target, uint32_t existsChoice, uint32_t copyMode,
                  std::shared_ptr<RecoverJob>* job = nullptr);
// 1 allowed; 0 refused with its message shown (a scan is running or paused and the item lies in a
// FAT32 deleted-files tree, or the edition wants scans to end first).
uint32_t MustScanEndCheck(FoundFileStore& store, uint32_t a, uint32_t n, const std::u16string& action);
uint32_t MustScanEndCheckSelection(FoundFileStore& store, const std::u16string& action);
// The "RecoverEncountErr" message when reads failed, then the end dialog with the last job's
// report (LastRecoverReport).
void ShowRecoverSummary(void* parent);
// The report of the last job that began its walk (its end dialog's content).
RecoverEndReport LastRecoverReport();
// The report of a job whose worker has ended: heading (finished, stopped, or the target went
// away), the counts, the marked files, the list.
RecoverEndReport MakeRecoverReport(RecoverJob& job);
// The text of a list line: "path<TAB>reason", for the list window and the list's file.
std::u16string RecoverListLine(const RecoverListEntry& entry);
// What the target check asks of the system about a folder; tests put their own answers in.
struct TargetFacts {
  // Whether the path names a folder (links followed).
  std::function<bool(const std::u16string& path)> isFolder;
  // Whether files may be made in it (access W_OK | X_OK: false on a read-only mount).
  std::function<bool(const std::u16string& path)> isWritable;
  // Whether it lies on the scanned device or another part of its disk.
  std::function<bool(const std::u16string& path, const std::u16string& scannedDevicePath)> onScannedDevice;
  // The free bytes of its file system; false when they could not be read.
  std::function<bool(const std::u16string& path, uint64_t& freeBytes)> freeBytes;
};
// The answers of the running system.
const TargetFacts& SystemTargetFacts();
// The free bytes a selection of that many bytes needs on its target: bytes / 100 x 103, or
// UINT64_MAX when that does not fit in 64 bits.
uint64_t TargetBytesNeeded(uint64_t selectedBytes);
// The save dialog's check of a target folder: the language key of the first refusal, empty when
// it may be used. "NeedSaveDir" empty; "SaveDirErr" not an absolute path of a folder;
// "SaveDirReadOnly" no files can be made in it; "SaveDirInRecoverPart" on the scanned disk;
// "SavePartSmall" less free space than TargetBytesNeeded (a file system that cannot be asked passes).
std::u16string CheckTarget(const std::u16string& target, uint64_t selectedBytes,
                           const std::u16string& scannedDevicePath, const TargetFacts& facts = SystemTargetFacts());

// ---- The job pattern ----

// A new job (state 0) for the item with the target, the file-exists choice and the copy mode.
std::shared_ptr<RecoverJob> MakeRecoverJob(FoundFileStore& store, const std::u16string& target, uint32_t a,
                                           uint32_t n, uint32_t existsChoice, uint32_t copyMode);

// Runs the job: a progress dialog bound to its state word, the worker on a thread of its own, the
// dialog until the word is 2 or 3. A worker still ending once the dialog closed (stopped, it names
// its last copies, lists what it did not reach and writes the list) is waited for behind a second
// dialog that tells what it does; that dialog's Stop ends the wait (endNotWaited), and the worker
// ends on its own afterwards. A job asked for while that earlier worker still ends waits for it
// behind a dialog that says so (the window served meanwhile), then starts; Stop there leaves the
// job unstarted (refusal "RecoverEarlierNotEnded"). False when the job did not finish, also when it
// never started (a dialog exists already, the wait was stopped, or the program quits).
bool RunRecoverJob(const std::shared_ptr<RecoverJob>& job, uint32_t (*worker)(RecoverJob& job), void* parent);
// A recovery whose end was told before its worker had ended (endNotWaited) is told again, with its
// final counts, once that worker has ended: at once when it has, else when it ends (a message the
// window's thread serves), or before the next job starts, whichever comes first; told over the main
// window, as the opener may be gone by then. The commands call it on the window's thread once they
// have told the end; nothing for a job told as final.
void TellFinalCountsWhenEnded(const std::shared_ptr<RecoverJob>& job);
// How long the probe gives the worker of its last job to end before it goes on.
constexpr uint32_t kJobJoinMs = 10000;
// Waits up to `ms` for the last job's worker and joins it; true when none is left running. On the
// UI thread the wait serves the UI (WaitServingUi).
bool JoinRecoverWorker(uint32_t ms);

// ---- Workers ----

uint32_t SaveCurrFileThread(RecoverJob& job);
uint32_t SaveAllToDirThread(RecoverJob& job);
// The walk below one item into the open folder folderFd (the job's target). onlyChecked skips
// items whose check state is 0. 0 when the item was skipped or the walk stopped, 1 when done.
uint32_t SaveItemTree(RecoverJob& job, ProgressBlock& progress, int folderFd, uint32_t a, uint32_t n,
                      bool onlyChecked);
// The top item of a classification view, with everything below it.
uint32_t SaveViewItem(RecoverJob& job, ProgressBlock& progress, int folderFd);
// "<caption> copy data: <done> / <total>     File num: <done> / <total>".
std::u16string FormatCopySummary(const ProgressBlock& progress);

// The kind-3 block of a new job with the item's visible files and bytes as totals.
ProgressBlock MakeItemProgress(const FoundFileStore& store, uint32_t a, uint32_t n);
// Fits a found name for a target folder: colons become blanks, the name is repaired and cut to
// what the file system takes.
std::u16string TargetNameOf(std::u16string_view foundName);
// Makes (or takes) the folder `name` inside parentFd and opens it; a file, link or anything else of
// that name makes the folder take the first free "name (i)". -1 on failure (errno says why); `made` gets
// the name, and `created` (when given) whether the folder was made now.
int EnsureFolderAt(int parentFd, const std::u16string& name, std::u16string& made, bool* created = nullptr);
