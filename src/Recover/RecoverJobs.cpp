#include "Recover/RecoverJobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Base/AppFacts.h"
#include "Base/ConfigStore.h"
#include "Base/EventReport.h"
#include "Base/FdCloser.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/Seams.h"
#include "Base/Paths.h"
#include "Base/SizeText.h"
#include "Base/TextConvert.h"
#include "Base/Threads.h"
#include "Base/Trace.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Scan/ScanTypes.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/StoreQueries.h"
#include "Platform/UiBridge.h"
#include "Recover/Copier.h"
#include "Recover/PlacedFiles.h"
#include "Recover/TargetLayers.h"
#include "Recover/TargetPlace.h"
#include "Recover/UnfinishedCopies.h"

std::atomic<uint64_t> RecoveredBytesTotal{0};
std::atomic<uint32_t> RecoveredFilesTotal{0};
std::atomic<uint64_t> LastJobBytes{0};
std::atomic<uint32_t> LastJobFiles{0};

namespace {

constexpr uint32_t kEventRecoverySelection = 2;
constexpr uint32_t kEventRecoveryEnded = 3;
constexpr uint32_t kEventRecoveryReadErrors = 24;
// Folder descriptors a walk keeps open at most; deeper ones are reopened from an open ancestor.
constexpr size_t kMaxOpenFolders = 64;
constexpr int kFolderOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::mutex g_factsMutex;
std::u16string g_lastRecoveryFolder;
Seam<SaveParamAsker> g_saveParamAsker{"SaveParamAsker", SeamSide::kApplication};
Seam<RecoverSummaryShower> g_summaryShower{"RecoverSummaryShower", SeamSide::kApplication};
Seam<RecoverEndHold> g_endHold{"RecoverEndHold", SeamSide::kEngine};
// Whether the running job paused the scan itself (UI thread only).
bool g_jobPausedScan = false;
RecoverFileObserver g_fileObserver;
// The end dialog's content of the last job that began its walk.
RecoverEndReport g_lastReport;  // guarded by g_factsMutex

void SetLastRecoverReport(RecoverEndReport report) {
  std::lock_guard lock(g_factsMutex);
  g_lastReport = std::move(report);
}

// The worker of the last job; joined before the next job starts.
std::mutex g_workerMutex;
std::thread g_worker;
bool g_workerRunning = false;
// The word of the dialog the window waits behind for the worker to end: the worker's end writes 3.
std::shared_ptr<JobState> g_endWait;  // under g_workerMutex
// A job whose end was told before its worker ended: its final counts are told once the worker has
// ended, by a message to this target (registered on the window's thread while one is due), unless a
// job waiting to start tells them first. All under g_workerMutex.
std::shared_ptr<RecoverJob> g_finalCountsDue;
UiTargetId g_finalCountsTarget = 0;
bool g_startWaiting = false;

// Posts of a worker that is ending follow each other at least this far apart (twice the dialog's
// poll), so that a post that tells a new step does not find the mailbox still full and get lost.
constexpr std::chrono::milliseconds kEndingPostGap{2 * kProgressPollMs};

std::string Os(const std::u16string& name) { return Utf16NameToUtf8(name); }

std::u16string FdPath(int fd) { return U16("/proc/self/fd/" + std::to_string(fd)); }

// The i-th name a folder may take: "name", "name (1)"...
std::u16string FolderCandidate(const std::u16string& base, uint32_t i) {
  return i == 0 ? base : FitNameLength(base + U16(" (" + std::to_string(i) + ")"));
}

// The folder EnsureFolderAt(parentFd, name) would take when it exists already, opened, without
// making anything; -1 when it would be made (or cannot be looked at). `found` gets its name.
int FindFolderAt(int parentFd, const std::u16string& name, std::u16string& found) {
  const std::u16string base = FitNameLength(SanitizeDiskName(name));
  for (uint32_t i = 0; i <= kMaxNameCandidates; ++i) {
    found = FolderCandidate(base, i);
    const int fd = openat(parentFd, Os(found).c_str(), kFolderOpenFlags);
    if (fd >= 0 || (errno != ENOTDIR && errno != ELOOP)) return fd;
  }
  return -1;
}

// What a walk needs of one store item, copied out under the shared lock.
struct ItemFacts {
  bool folder = false;
  uint32_t checkState = 0;
  uint64_t size = 0;
  std::u16string name;
  std::vector<uint32_t> children;
};

bool ReadItem(const FoundFileStore& store, uint32_t a, uint32_t n, ItemFacts& out) {
  StoreReadLock lock(store.StoreLock);
  const FileRecord* r = ResolveNode(store, a, n);
  if (!r) return false;
  out.folder = IsFolderRecord(*r);
  out.size = r->size;
  out.name = std::u16string(RecordName(*r));
  if (!GetCheckState(store, a, n, out.checkState)) out.checkState = GetRecordCheckState(*r);
  out.children.clear();
  if (out.folder) {
    if (IsViewAddress(a)) {
      GetViewChildren(store, a, n, out.children, false);
    } else {
      GetRecordChildren(store, a, n, out.children, false);
    }
  }
  return true;
}

void TellObserver(FileOutcome outcome, const std::u16string& path) {
  RecoverFileObserver observer;
  {
    std::lock_guard lock(g_factsMutex);
    observer = g_fileObserver;
  }
  if (observer) observer(outcome, path);
}

// The path of folders from the job's folder to the item being saved. Only the deepest
// kMaxOpenFolders folders stay open (and those the waiting copies of a batch hold); the first
// frame is a descriptor of its own of the caller's folder. A folder opened again by its name may
// be another one by now (something mounted there): `onScannedDevice` judges each one opened.
class FolderChain {
 public:
  FolderChain(int baseFd, std::function<bool(int fd)> onScannedDevice) : onScannedDevice_(std::move(onScannedDevice)) {
    frames_.push_back({{}, {}, ShareFolder(fcntl(baseFd, F_DUPFD_CLOEXEC, 0))});
  }
  FolderChain(const FolderChain&) = delete;
  FolderChain& operator=(const FolderChain&) = delete;

  size_t Size() const { return frames_.size(); }
  void Push(const std::u16string& name, int fd) {
    frames_.push_back({name, Os(name), ShareFolder(fd)});
    ++open_;
    if (open_ > kMaxOpenFolders) CloseShallowest();
  }
  void TrimTo(size_t size) {
    while (frames_.size() > size && frames_.size() > 1) {
      if (frames_.back().folder) --open_;
      frames_.pop_back();
    }
  }
  // The folder of frame i (opened again from the deepest open ancestor when it was closed); one
  // whose descriptor is -1 when the folder cannot be opened again, or when what its name leads to
  // now lies on the scanned device (OpenRefused).
  SharedFolder Folder(size_t i) {
    refused_ = false;
    if (frames_[i].folder) return frames_[i].folder;
    size_t open = i;
    while (!frames_[open].folder) --open;  // frame 0 is always open
    for (size_t k = open + 1; k <= i; ++k) {
      const int fd = openat(frames_[k - 1].folder->Fd(), frames_[k].osName.c_str(), kFolderOpenFlags);
      if (fd < 0) return ShareFolder(-1);
      if (onScannedDevice_(fd)) {
        close(fd);
        refused_ = true;
        return ShareFolder(-1);
      }
      frames_[k].folder = ShareFolder(fd);
      ++open_;
    }
    while (open_ > kMaxOpenFolders) CloseShallowest(i);
    return frames_[i].folder;
  }
  int Fd(size_t i) { return Folder(i)->Fd(); }
  // The last Folder or Fd gave -1 because the folder lies on the scanned device.
  bool OpenRefused() const { return refused_; }
  // The path of frame i below the job's folder, with `name` appended.
  std::u16string RelativePath(size_t i, const std::u16string& name) const {
    std::u16string path;
    for (size_t k = 1; k <= i; ++k) path += frames_[k].name + u"/";
    return path + name;
  }

 private:
  struct Frame {
    std::u16string name;
    std::string osName;
    SharedFolder folder;  // null while closed
  };
  void CloseShallowest(size_t keep = SIZE_MAX) {
    for (size_t k = 1; k < frames_.size(); ++k) {
      if (frames_[k].folder && k != keep) {
        frames_[k].folder.reset();
        --open_;
        return;
      }
    }
  }
  std::function<bool(int fd)> onScannedDevice_;
  std::vector<Frame> frames_;
  size_t open_ = 0;
  bool refused_ = false;
};

}  // namespace

// What one job remembers across its walks: what it placed in its target (PlacedFiles: by folder and
// name, so a clash on a case-insensitive target is seen too), its decisions on target devices, where
// it saves, and what it did not recover whole.
struct JobWalkState {
  PlacedFiles placed;
  std::map<dev_t, bool> onScannedDevice;
  std::u16string pathPrefix;  // the volume folder of a selection job, below the save folder
  CopySession buffer;          // the job's one read buffer
  int saveFd = -1;             // the open save folder (not owned); -1 for a walk into a folder of the caller's
  std::string savePath;        // the path that must keep naming it
  bool gone = false;           // the save folder went away
  std::vector<RecoverListEntry> list;
  // Whole copies waiting for the flush of their batch, and what the job needs to count them.
  struct PendingCopy {
    UnnamedCopy copy;
    std::u16string folderPath;  // its folder below the save folder ("" or ending in '/')
    uint64_t size = 0;
    bool unsure = false;
    bool replaced = false;
    uint64_t zeroBytes = 0;
  };
  std::vector<PendingCopy> pending;
  CopyBatchLimits pendingLimits;
  // The unfinished copies that earlier runs left in the folders the job names files in.
  EarlierUnfinishedCopies earlier;
  // A folder of each file system the job named copies on, flushed once more at its end.
  std::map<dev_t, SharedFolder> fileSystems;
  // The files that hold the job's device's bytes, looked up at the first file that exists.
  std::optional<ScannedLayers> scannedFiles;
  // When the worker last told the dialog the window waits behind what it does.
  std::chrono::steady_clock::time_point lastEndingPost;
};

namespace {

JobWalkState& WalkStateOf(RecoverJob& job);
RecoverEndReport MakeReport(RecoverJob& job, bool countsFinal);

// Whether the open folder lies on the scanned device; decided once per file-system device.
bool IsFolderOnScannedDevice(RecoverJob& job, int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return true;
  JobWalkState& walk = WalkStateOf(job);
  const auto known = walk.onScannedDevice.find(st.st_dev);
  if (known != walk.onScannedDevice.end()) return known->second;
  const bool refused = IsTargetOnScannedDevice(FdPath(fd), job.device.devicePath);
  walk.onScannedDevice[st.st_dev] = refused;
  return refused;
}

// Whether what is written into folderFd can still be found where the user will look: the folder
// is still linked (not removed), and the save folder's path still names the open save folder (not
// removed, renamed, or covered after its file system was unmounted). Once it is not, the job
// records it.
bool TargetStillThere(RecoverJob& job, JobWalkState& walk, int folderFd) {
  if (walk.gone) return false;
  struct stat folder {};
  bool there = folderFd < 0 || (fstat(folderFd, &folder) == 0 && folder.st_nlink != 0);
  if (there && walk.saveFd >= 0) {
    struct stat open {}, named {};
    there = fstat(walk.saveFd, &open) == 0 && open.st_nlink != 0 && stat(walk.savePath.c_str(), &named) == 0 &&
            named.st_dev == open.st_dev && named.st_ino == open.st_ino;
  }
  if (!there) {
    walk.gone = true;
    job.targetGone = true;
    // A file system that no longer answers (a FUSE server that ended, a network share cut off) says
    // so for any name in it: the folder may be whole on its disk, just out of reach.
    struct stat probe {};
    if (stat(walk.savePath.c_str(), &probe) != 0 && (errno == ENOTCONN || errno == EIO || errno == ESHUTDOWN)) {
      job.targetUnreachable = true;
      Trace(u"Recovery target stopped answering: " + Utf8ToUtf16(walk.savePath));
    } else {
      Trace(u"Recovery target went away: " + Utf8ToUtf16(walk.savePath));
    }
  }
  return there;
}

// What a worker that is ending does, as the dialog the window waits behind tells it.
std::u16string EndingText(const RecoverJob& job) {
  switch (job.ending.load()) {
    case kEndingListing: return FormatText(GetLangText(u"RecoverStoppingListing"), {job.endingListed.load()});
    case kEndingWritingList: return GetLangText(u"RecoverStoppingWriting");
    default: return GetLangText(u"RecoverStoppingNaming");
  }
}

void PostEnding(const RecoverJob& job, uint32_t stamp) {
  ProgressJobScope scope(stamp);
  SetProgressTexts(u"", EndingText(job), GetLangText(u"RecoverStopWaitHint"));
}

// The worker's step at its end, posted to the dialog the window waits behind once there is one.
// A new step is always posted; the same one (a count) at most every kEndingPostGap.
void TellEnding(RecoverJob& job, RecoverEnding step) {
  const bool newStep = job.ending.exchange(step) != step;
  const uint32_t stamp = job.endStamp.load();
  if (stamp == 0) return;
  JobWalkState& walk = WalkStateOf(job);
  const auto since = std::chrono::steady_clock::now() - walk.lastEndingPost;
  if (since < kEndingPostGap) {
    if (!newStep) return;
    std::this_thread::sleep_for(kEndingPostGap - since);
  }
  walk.lastEndingPost = std::chrono::steady_clock::now();
  PostEnding(job, stamp);
}

void CountFailed(RecoverJob& job, JobWalkState& walk, const std::u16string& path, CopyFailure reason,
                 const std::u16string& kept = {}) {
  job.filesFailed.fetch_add(1);
  // A whole copy that could not take its name is no copy cut short.
  if (!kept.empty()) (reason == CopyFailure::kNotNamed ? job.filesNotNamed : job.filesIncomplete).fetch_add(1);
  walk.list.push_back({RecoverListKind::kFailed, reason, path, kept, 0});
}

// What a batch learns of each folder once: whether it is still where the user will look.
struct BatchFolder {
  const OpenFolder* folder = nullptr;
  bool there = false;
};

// Flushes the waiting copies to their disks and names them; each is then counted as recovered
// (where it can still be found) or as failed.
void FlushPending(RecoverJob& job) {
  JobWalkState& walk = WalkStateOf(job);
  if (walk.pending.empty()) return;
  std::vector<UnnamedCopy> copies;
  copies.reserve(walk.pending.size());
  for (JobWalkState::PendingCopy& p : walk.pending) copies.push_back(std::move(p.copy));
  std::vector<BatchFolder> folders;
  const auto folderOf = [&](const UnnamedCopy& copy) -> BatchFolder& {
    for (BatchFolder& f : folders) {
      if (f.folder == copy.folder.get()) return f;
    }
    return folders.emplace_back(BatchFolder{copy.folder.get(), TargetStillThere(job, walk, copy.folder->Fd())});
  };
  const SeenCopy seen = [&](size_t i, const NamedCopy& n) {
    const JobWalkState::PendingCopy& p = walk.pending[i];
    const FolderNaming naming = copies[i].folder->Naming();
    // The file as the copy was made: a rename keeps its number where the file system keeps numbers.
    struct stat standing {};
    standing.st_dev = copies[i].device;
    standing.st_ino = copies[i].inode;
    standing.st_size = static_cast<off_t>(p.size);
    if (n.failure == CopyFailure::kNone && folderOf(copies[i]).there) {
      const std::u16string path = p.folderPath + n.placed;
      // Elsewhere the file under its real name may have another number (a FUSE server's hard link
      // makes a node of its own), and the end knows it by its size and time as the file system
      // keeps them.
      struct stat looked {};
      if (!naming.keepsNumbers &&
          fstatat(copies[i].folder->Fd(), Os(n.placed).c_str(), &looked, AT_SYMLINK_NOFOLLOW) == 0) {
        standing = looked;
      }
      walk.placed.Add(p.folderPath, naming, n.placed, standing, {true, p.size, p.unsure});
      job.filesWritten.fetch_add(1);
      job.bytesWritten.fetch_add(p.size);
      if (p.unsure) {
        job.filesMarked.fetch_add(1);
        walk.list.push_back({RecoverListKind::kMarked, CopyFailure::kNone, path, {}, 0});
      }
      if (p.zeroBytes != 0) walk.list.push_back({RecoverListKind::kZeroFilled, CopyFailure::kNone, path, {}, p.zeroBytes});
      TellObserver(p.replaced ? FileOutcome::kReplaced : FileOutcome::kMade, path);
      return true;
    }
    // Named but no longer where the user will look, or not flushed or named: a target that cannot
    // take a file any more may be one that went away.
    CopyFailure reason = n.failure == CopyFailure::kNone ? CopyFailure::kTargetGone : n.failure;
    if (reason != CopyFailure::kTargetGone && !TargetStillThere(job, walk, copies[i].folder->Fd())) {
      reason = CopyFailure::kTargetGone;
    }
    const std::u16string kept = reason != CopyFailure::kTargetGone && !n.kept.empty() ? p.folderPath + n.kept : u"";
    const std::u16string path = p.folderPath + copies[i].finalName;
    CountFailed(job, walk, path, reason, kept);
    TellObserver(FileOutcome::kFailed, path);
    if (!n.kept.empty()) walk.placed.Add(p.folderPath, naming, n.kept, standing, {});
    return false;
  };
  for (const UnnamedCopy& copy : copies) walk.fileSystems.try_emplace(copy.device, copy.folder);
  // The copies this job could not finish stay: the job made them.
  NameCopyBatch(copies, walk.earlier, walk.buffer, seen, [&](size_t i, const std::string& name, const struct stat& st) {
    return walk.placed.Holds(walk.pending[i].folderPath, copies[i].folder->Naming(), Utf8ToUtf16(name), st);
  });
  walk.pending.clear();
  walk.placed.Named();
  walk.pendingLimits.Clear();
}

// The file-exists choice for an entry of that name that exists: true to replace it. kKeepSource: the
// entry holds the bytes of the device the job reads (the scanned image kept in the target folder),
// which is never replaced whatever the choice: the file is skipped with that reason.
enum class Clash { kNone, kUnique, kReplace, kSkip, kKeepSource };

// `name` in the open folder (its path below the save folder `folderPath`) is the name the file is
// to take, never one the program keeps for its own files; `shownPath` is what a question shows.
Clash DecideClash(RecoverJob& job, const OpenFolder& folder, const std::u16string& folderPath,
                  const std::u16string& name, const std::u16string& shownPath) {
  JobWalkState& walk = WalkStateOf(job);
  const FolderNaming naming = folder.Naming();
  // A waiting copy of this folder may hold that name now as its unfinished name (a found file named
  // "x.unearth-part" after a waiting copy of "x"), and one that replaces the file of that name is
  // what holds it once named (and is then the job's own): the copies are named first.
  if (walk.placed.Waiting(folderPath, naming, name)) FlushPending(job);
  // In a folder the job made, a name it did not place is free: there is nothing to look up.
  if (walk.placed.MadeByRun(folderPath, naming) && !walk.placed.HoldsName(folderPath, naming, name)) {
    return Clash::kNone;
  }
  struct stat st {};
  if (fstatat(folder.Fd(), Os(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Clash::kNone;
  // Two found files of one name both survive: a file this job placed is never replaced.
  if (walk.placed.Holds(folderPath, naming, name, st)) return Clash::kUnique;
  // Only a regular file is ever replaced; a folder, link or device of that name is left alone.
  if (!S_ISREG(st.st_mode)) return Clash::kUnique;
  // The program's own unfinished copy of another found file ("x.unearth-part", left by an earlier
  // run, of "x") is no file of that name in the user's sense: the choice is not asked of it. Once its
  // found file is whole under its real name it goes, so the copies that wait are named first (the
  // copy of "x" may be among them), and the name may be free then. While it stays, the found file
  // takes the next free name: it is neither skipped nor put in the copy's place.
  if (std::u16string_view(name).ends_with(kUnfinishedSuffix) && MarkedUnfinished(folder.Fd(), Os(name))) {
    if (!walk.pending.empty()) {
      FlushPending(job);
      if (fstatat(folder.Fd(), Os(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Clash::kNone;
    }
    return Clash::kUnique;
  }
  if (job.existsChoice != kExistsSkip) {
    if (!walk.scannedFiles) walk.scannedFiles = LayersOfScannedDevice(job.device.devicePath);
    if (HoldsScannedBytes(st, *walk.scannedFiles)) return Clash::kKeepSource;
  }
  switch (job.existsChoice) {
    case kExistsOverwrite: return Clash::kReplace;
    case kExistsSkip: return Clash::kSkip;
    default: {
      const uint32_t yes = ShowMessage(FormatText(GetLangText(u"FileExistsAsk"), {shownPath}),
                                       GetLangText(u"Yes"), GetLangText(u"No"));
      return yes == 1 ? Clash::kReplace : Clash::kSkip;
    }
  }
}

// Where a walk puts a file: into a folder of the chain, or, below a folder that could not be made
// (or once the target went away), nowhere: the file is counted as failed with `reason`.
struct FilePlace {
  size_t depth = 0;
  std::u16string unmadeFolder;  // the path of that folder below the save folder, ending in '/'
  CopyFailure reason = CopyFailure::kNone;
};

void SaveOneFile(RecoverJob& job, ProgressBlock& progress, FolderChain& chain, const FilePlace& place, uint32_t a,
                 uint32_t n, const ItemFacts& item) {
  RecoverProgress& p = progress.recover;
  std::fill(std::begin(p.currentName), std::end(p.currentName), u'\0');
  SetProgressText(p.currentName, item.name);
  p.currentFileSize = item.size;
  p.currentFileCopied = 0;
  JobWalkState& walk = WalkStateOf(job);
  const std::u16string name = TargetNameOf(item.name);
  const SharedFolder folder = place.reason == CopyFailure::kNone && !walk.gone ? chain.Folder(place.depth) : nullptr;
  const int fd = folder ? folder->Fd() : -1;
  const std::u16string folderPath = walk.pathPrefix + (place.reason != CopyFailure::kNone
                                                           ? place.unmadeFolder
                                                           : chain.RelativePath(place.depth, u""));
  // In the save folder a recovered file never takes the list's name.
  const std::string keptName = folderPath.empty() ? Os(std::u16string(kNotRecoveredListName)) : std::string();
  // A name the program keeps for its own files is never given: the file takes the first of its
  // numbered names that the program does not keep, and the file-exists choice is about that one.
  const std::u16string placedName = NameNotKept(name, keptName);
  const std::u16string shownPath = folderPath + placedName;
  FileOutcome outcome = FileOutcome::kFailed;
  std::u16string made;
  if (fd < 0) {
    CopyFailure reason = place.reason;
    if (reason == CopyFailure::kNone && folder && chain.OpenRefused()) reason = CopyFailure::kOnScannedDevice;
    if (reason == CopyFailure::kNone) reason = TargetStillThere(job, walk, -1) ? CopyFailure::kFolderNotMade : CopyFailure::kTargetGone;
    if (walk.gone) reason = CopyFailure::kTargetGone;
    CountFailed(job, walk, shownPath, reason);
  } else {
    // A copy that would keep the waiting ones unnamed past their time: they are named first.
    if (walk.pendingLimits.DueBefore(item.size)) FlushPending(job);
    const Clash clash = DecideClash(job, *folder, folderPath, placedName, shownPath);
    CopyOutcome copy;
    const auto began = CopyBatchLimits::Clock::now();
    if (clash == Clash::kSkip || clash == Clash::kKeepSource) {
      outcome = FileOutcome::kSkipped;
      if (clash == Clash::kKeepSource) {
        job.filesKeptSource.fetch_add(1);
        walk.list.push_back({RecoverListKind::kKeptSource, CopyFailure::kNone, shownPath, {}, 0});
      } else {
        job.filesSkipped.fetch_add(1);
      }
    } else if (UnnamedCopy whole;
               SaveFoundFileAt(*job.store, &job.state, folder, clash == Clash::kReplace ? placedName : name, progress,
                               a, n, job.copyMode, clash == Clash::kReplace ? TargetName::kReplace : TargetName::kUnique,
                               walk.buffer, copy, &whole)) {
      // Whole: named and counted with its batch.
      whole.keptName = keptName;
      const FolderNaming naming = folder->Naming();
      // A copy made without a name holds none while it waits.
      if (!whole.unfinished.empty()) walk.placed.Waits(folderPath, naming, whole.unfinished);
      if (whole.replace) walk.placed.Waits(folderPath, naming, whole.finalName);
      walk.pendingLimits.Add(folder, item.size, CopyBatchLimits::Clock::now() - began, whole.fd.Get() >= 0);
      walk.pending.push_back({std::move(whole), folderPath, item.size, copy.unsure, clash == Clash::kReplace,
                              copy.unreadableBytes});
      ++p.filesCopied;
      PostProgressBlock(progress);
      if (walk.pendingLimits.Due()) FlushPending(job);
      return;
    } else {
      // A copy that was to replace a file and did not end leaves that file as it was, whole: its part
      // beside it would tell a second story.
      struct stat old {};
      if (clash == Clash::kReplace && copy.incomplete && !copy.targetPath.empty() &&
          fstatat(fd, Os(placedName).c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) &&
          RemoveOwnUnfinished(fd, Os(copy.targetPath))) {
        copy.incomplete = false;
        copy.targetPath.clear();
      }
      made = copy.targetPath;
      CopyFailure reason = copy.failure;
      // A target that cannot take a file any more may be one that went away.
      const bool targetSide = reason == CopyFailure::kTargetNotCreated || reason == CopyFailure::kTargetWrite ||
                              reason == CopyFailure::kNotNamed || reason == CopyFailure::kNoRoom;
      if (targetSide && !TargetStillThere(job, walk, fd)) reason = CopyFailure::kTargetGone;
      // What a copy kept went away with the target.
      const std::u16string kept = copy.incomplete && !copy.targetPath.empty() && reason != CopyFailure::kTargetGone
                                      ? walk.pathPrefix + chain.RelativePath(place.depth, copy.targetPath)
                                      : std::u16string();
      CountFailed(job, walk, shownPath, reason, kept);
    }
    // What a failed copy kept is the job's too: never replaced by a later file of the job.
    struct stat st {};
    if (!made.empty() && fstatat(fd, Os(made).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      walk.placed.Add(folderPath, folder->Naming(), made, st, {});
    }
  }
  // Failed or skipped (counted with the reason above).
  ++p.filesCopied;
  PostProgressBlock(progress);
  TellObserver(outcome, shownPath);
}

// Refuses the job for a folder inside its target that lies on the scanned device (a mount of it
// there): the message names the folder, and the mount that decided when there is one.
void RefuseFolderInTarget(RecoverJob& job, int fd, const std::u16string& shownPath) {
  Trace(u"Recovery refused: a folder in the target lies on the device being recovered from: " + shownPath);
  job.refusal = u"SaveDirInRecoverPart";
  job.refusalNote = FormatText(GetLangText(u"SaveFolderOnSource"), {shownPath});
  const std::u16string mountNote = OnScannedDeviceNote(FdPath(fd), job.device.devicePath);
  if (!mountNote.empty()) job.refusalNote += u"\n" + mountNote;
}

// Refuses the job for a folder of its target that could not be opened or made (`error` the errno of
// that step). Lack of rights is told as what it is, with the system's words, since the folder itself
// may be fine to choose once the rights are there; anything else leaves it unusable.
void RefuseUnusableFolder(RecoverJob& job, const std::u16string& shownPath, int error) {
  // A file system that takes no more (full, a quota, a pool below its free-space minimum) is fine to
  // choose once it has room: told as what it is.
  if (error == ENOSPC || error == EDQUOT) {
    Trace(u"Recovery refused: the target has no room for the save folder: " + shownPath);
    job.refusal = u"SavePartSmall";
    job.refusalNote = FormatText(GetLangText(u"SaveFolderNoRoom"), {shownPath, Utf8ToUtf16(std::strerror(error))});
    return;
  }
  if (error != EACCES && error != EPERM) {
    job.refusal = u"SaveDirErr";
    return;
  }
  Trace(u"Recovery refused: the target folder may not be opened or written: " + shownPath);
  job.refusal = u"SaveDirNoRights";
  job.refusalNote = FormatText(GetLangText(u"SaveFolderNoRights"), {shownPath, Utf8ToUtf16(std::strerror(error))});
}

// Opens the job's save folder: the target, or the target joined with the edition's "SaveDir" (made
// when missing) unless the target ends in it already; it becomes the last recovery folder. -1 with
// the job's refusal set. Each folder is judged once open, by what it is and not by its path: a
// folder of that name may be a mount of the scanned device.
int OpenSaveFolder(RecoverJob& job, bool& made) {
  made = false;
  std::u16string target = job.target;
  std::replace(target.begin(), target.end(), u'\\', u'/');
  while (target.size() > 1 && target.back() == u'/') target.pop_back();
  const int targetFd = open(Os(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (targetFd < 0) {
    RefuseUnusableFolder(job, target, errno);
    return -1;
  }
  FdCloser targetCloser(targetFd);
  // Refused before anything is made on it.
  if (IsFolderOnScannedDevice(job, targetFd)) {
    job.refusal = u"SaveDirInRecoverPart";
    job.refusalNote = OnScannedDeviceNote(target, job.device.devicePath);
    return -1;
  }
  const std::u16string saveDir = GetSoftCfgPathPart(u"SaveDir");
  const size_t slash = target.rfind(u'/');
  if (saveDir.empty() ||
      (slash != std::u16string::npos && slash != 0 && slash + 1 < target.size() && target.substr(slash + 1) == saveDir)) {
    SetLastRecoveryFolder(target);
    targetCloser.fd = -1;
    return targetFd;
  }
  std::u16string name;
  const int fd = EnsureFolderAt(targetFd, saveDir, name, &made);
  if (fd < 0) {
    RefuseUnusableFolder(job, JoinPath(target, saveDir), errno);
    return -1;
  }
  if (IsFolderOnScannedDevice(job, fd)) {
    RefuseFolderInTarget(job, fd, JoinPath(target, name));
    close(fd);
    return -1;
  }
  SetLastRecoveryFolder(JoinPath(target, name));
  return fd;
}

// OpenSaveFolder for the job's own walk: the folder it opens is the one the job's files must stay
// reachable in. The folders the walk will begin with (`firstFolders`, each as EnsureFolderAt takes
// it) that exist already are judged too, so that a mount of the scanned device among them refuses
// the job before anything is made.
int OpenJobSaveFolder(RecoverJob& job, const std::vector<std::u16string>& firstFolders = {}) {
  bool made = false;
  const int fd = OpenSaveFolder(job, made);
  if (fd < 0) return -1;
  for (const std::u16string& name : firstFolders) {
    std::u16string found;
    FdCloser existing(FindFolderAt(fd, name, found));
    if (existing.fd >= 0 && IsFolderOnScannedDevice(job, existing.fd)) {
      RefuseFolderInTarget(job, existing.fd, JoinPath(GetLastRecoveryFolder(), found));
      close(fd);
      return -1;
    }
  }
  JobWalkState& walk = WalkStateOf(job);
  walk.saveFd = fd;
  walk.savePath = Os(GetLastRecoveryFolder());
  walk.placed.AddFolder(u"", NamingOf(fd), made);
  job.walked = true;
  return fd;
}

void FailJob(RecoverJob& job) {
  uint32_t running = kJobRunning;
  job.state.compare_exchange_strong(running, kJobStopped);
}

void UpdateCounters(const RecoverJob& job) {
  const uint32_t written = job.filesWritten.load();
  const uint64_t bytes = job.bytesWritten.load();
  if (written != 0) {
    RecoveredBytesTotal.fetch_add(bytes);
    RecoveredFilesTotal.fetch_add(written);
  }
  LastJobBytes = written != 0 ? bytes : 0;
  LastJobFiles = written;
}

// The first line of the list's file: the program's words, then the mark of the run that wrote it.
// Only a file that begins with it is an earlier job's list; a file of the user's of that name is
// neither replaced nor removed.
constexpr std::string_view kListHead = "Unearth: files not recovered in run ";
constexpr size_t kListKeyChars = 32;

bool IsListHead(std::string_view text) {
  if (!text.starts_with(kListHead) || text.size() < kListHead.size() + kListKeyChars + 1) return false;
  const std::string_view key = text.substr(kListHead.size(), kListKeyChars);
  return text[kListHead.size() + kListKeyChars] == '\n' &&
         std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether the list's file of an earlier job may be replaced or removed: absent, or a regular file
// that an earlier job wrote, by its head (a folder, a link or a file of the user's of that name is
// left alone).
bool ListFileReplaceable(const JobWalkState& walk) {
  const std::string name = Os(std::u16string(kNotRecoveredListName));
  struct stat st {};
  if (fstatat(walk.saveFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return false;
  FdCloser fd(openat(walk.saveFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  char head[kListHead.size() + kListKeyChars + 1];
  struct stat opened {};
  if (fd.fd < 0 || fstat(fd.fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
  ssize_t got = 0;
  do {
    got = pread(fd.fd, head, sizeof head, 0);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof head) && IsListHead(std::string_view(head, sizeof head));
}

// The list's file in the save folder, given to the desktop user: it takes the place of an earlier
// job's list (written aside, then renamed over it), or, where something else has that name, the next
// free name. Its path, or empty when it could not be written (a full disk: nothing is left of it).
std::u16string WriteListFile(RecoverJob& job, JobWalkState& walk) {
  if (walk.saveFd < 0) return {};
  const std::u16string listName(kNotRecoveredListName);
  const bool replace = ListFileReplaceable(walk);
  TargetFile file;
  std::u16string made;
  if (!OpenUniqueTargetFileAt(file, walk.saveFd, replace ? u"." + listName + u".new" : listName, made)) return {};
  // Written by the worker at its end: its counts are final, whether the window still waited or not.
  RecoverEndReport report = MakeReport(job, true);
  std::u16string text = report.summary + u"\n\n";
  for (const RecoverListEntry& entry : walk.list) text += RecoverListLine(entry) + u"\n";
  const std::string bytes = std::string(kListHead) + walk.buffer.RunMark() + "\n" + Utf16ToUtf8(text);
  bool ok = file.Write(bytes.data(), bytes.size()) && file.Sync();
  GiveToDesktopUser(file.Fd());
  ok = file.Close() && ok;
  if (ok && replace) {
    ok = renameat(walk.saveFd, Os(made).c_str(), walk.saveFd, Os(listName).c_str()) == 0;
    if (ok) made = listName;
  }
  if (!ok) {
    unlinkat(walk.saveFd, Os(made).c_str(), 0);
    return {};
  }
  return JoinPath(Utf8ToUtf16(walk.savePath), made);
}

// A job that recovered all it was asked for leaves no list: an earlier job's list would tell of
// files that are whole now.
void RemoveListFile(const JobWalkState& walk) {
  if (walk.saveFd < 0 || !ListFileReplaceable(walk)) return;
  unlinkat(walk.saveFd, Os(std::u16string(kNotRecoveredListName)).c_str(), 0);
}

// The end's count is of what is where the report says: a file recovered whose path below the save
// folder no longer leads to it (its folder was renamed or moved meanwhile) is counted as failed.
void CountOnlyWhatIsThere(RecoverJob& job, JobWalkState& walk) {
  if (walk.saveFd < 0) return;
  walk.placed.Recheck(walk.saveFd, [&](const std::u16string& path, const PlacedFiles::Counted& counted) {
    job.filesWritten.fetch_sub(1);
    job.bytesWritten.fetch_sub(counted.bytes);
    if (counted.unsure) job.filesMarked.fetch_sub(1);
    std::erase_if(walk.list, [&path](const RecoverListEntry& e) {
      return e.path == path && e.kind != RecoverListKind::kFailed && e.kind != RecoverListKind::kNotReached;
    });
    walk.list.push_back({RecoverListKind::kFailed, CopyFailure::kTargetGone, path, {}, 0});
    job.filesFailed.fetch_add(1);
  });
}

// The end of a job's walk: a last look at the target; the files not reached before a stop; the
// list handed to the job and written beside the files; the counters and the job's end state.
void EndWalk(RecoverJob& job, const ProgressBlock& progress) {
  TellEnding(job, kEndingNaming);
  if (const RecoverEndHold hold = g_endHold.Get()) hold();
  // Whole copies are named also after a stop.
  FlushPending(job);
  JobWalkState& walk = WalkStateOf(job);
  TargetStillThere(job, walk, -1);
  if (walk.gone) {
    // Nothing written can be found where it was saved: the files recovered failed with the target,
    // and what cut copies kept went with it.
    std::erase_if(walk.list, [](const RecoverListEntry& e) {
      return e.kind != RecoverListKind::kFailed && e.kind != RecoverListKind::kNotReached;
    });
    for (RecoverListEntry& e : walk.list) e.kept.clear();
    if (job.targetUnreachable.load()) {
      // A target that stopped answering may keep what was written to it, or not: the files copied
      // whole before are counted apart, as copied with a fate that cannot be told.
      walk.placed.ForgetRecovered([](const std::u16string&, const PlacedFiles::Counted&) {});
      job.filesCopiedUnknown = job.filesWritten.exchange(0);
      job.bytesCopiedUnknown = job.bytesWritten.exchange(0);
    } else {
      walk.placed.ForgetRecovered([&walk](const std::u16string& path, const PlacedFiles::Counted&) {
        walk.list.push_back({RecoverListKind::kFailed, CopyFailure::kTargetGone, path, {}, 0});
      });
      job.filesFailed.fetch_add(job.filesWritten.exchange(0));
    }
    job.bytesWritten = 0;
    job.filesMarked = 0;
    job.filesIncomplete = 0;
    job.filesNotNamed = 0;
  } else {
    CountOnlyWhatIsThere(job, walk);
  }
  const uint32_t selected = progress.recover.filesToCopy;
  job.filesSelected = selected;
  const uint64_t counted = uint64_t{job.filesWritten.load()} + job.filesFailed.load() + job.filesSkipped.load() +
                           job.filesKeptSource.load() + job.filesCopiedUnknown.load();
  // Stopped: what the walk did not reach was neither tried nor lost.
  if (counted < selected) job.filesNotReached = static_cast<uint32_t>(selected - counted);
  // A Stop that came once every file was tried cut nothing short: the job finished.
  const bool cutByStop = job.filesNotReached.load() != 0 ||
                         std::any_of(walk.list.begin(), walk.list.end(),
                                     [](const RecoverListEntry& e) { return e.reason == CopyFailure::kStopped; });
  // The file is for what went wrong (zeros included); files that only carry a mark are counted and
  // shown in the dialog's list, and named in the file when it is written anyway.
  const bool listWorthAFile = std::any_of(walk.list.begin(), walk.list.end(),
                                          [](const RecoverListEntry& e) { return e.kind != RecoverListKind::kMarked; });
  std::u16string listFile;
  if (listWorthAFile && !walk.gone) {
    TellEnding(job, kEndingWritingList);
    listFile = WriteListFile(job, walk);
  } else if (!walk.gone) {
    RemoveListFile(walk);
  }
  {
    std::lock_guard lock(job.reportLock);
    job.list = std::move(walk.list);
    job.listFile = std::move(listFile);
    job.listReady = true;
  }
  walk.list.clear();
  // The names the last batch gave, and the list, are on the disk before the job says it ended: a
  // flush of each file system the job wrote to.
  // One that fails is told at the end: the files are counted, but their names may not last.
  struct stat save {};
  if (walk.saveFd >= 0 && fstat(walk.saveFd, &save) == 0 && !walk.fileSystems.count(save.st_dev) &&
      syncfs(walk.saveFd) != 0) {
    Trace(u"Recovery target could not be flushed at the end: " + Utf8ToUtf16(walk.savePath));
    job.endFlushFailed = true;
  }
  for (const auto& [device, folder] : walk.fileSystems) {
    if (syncfs(folder->Fd()) != 0) {
      Trace(u"Recovery target could not be flushed at the end: " + FdPath(folder->Fd()));
      job.endFlushFailed = true;
    }
  }
  walk.fileSystems.clear();
  UpdateCounters(job);
  if (walk.gone || cutByStop) {
    FailJob(job);
  } else {
    job.state.store(kJobFinished);
  }
}

bool AskSaveParams(void* parent, uint32_t count, uint64_t bytes, SaveParams& out) {
  const SaveParamAsker asker = g_saveParamAsker.Get();
  return asker && asker(parent, count, bytes, out);
}

void ShowJobEnd(RecoverJob& job, void* parent) {
  if (job.walked.load() || job.endNotWaited.load()) {
    // Finished, stopped or failed once files were tried, or still ending: the end dialog says what
    // became of them (so far).
    SetLastRecoverReport(MakeRecoverReport(job));
    ShowRecoverSummary(parent);
  } else {
    std::u16string text = GetLangText(job.refusal.empty() ? u"RecoverTerminat" : job.refusal.c_str());
    if (!job.refusalNote.empty()) text += u"\n" + job.refusalNote;
    ShowMessage(text);
  }
}

}  // namespace

namespace {
JobWalkState& WalkStateOf(RecoverJob& job) {
  // Made on the worker thread on first use; only that thread touches it.
  if (!job.walkState) {
    job.walkState = std::make_shared<JobWalkState>();
    job.walkState->buffer.SetSourceDevice(job.device);
    // A long copy does not keep the whole copies before it unnamed past their batch's time.
    job.walkState->buffer.SetBetweenPieces([&job] {
      if (job.walkState->pendingLimits.Due()) FlushPending(job);
    });
  }
  return *job.walkState;
}
}  // namespace

std::u16string GetLastRecoveryFolder() {
  std::lock_guard lock(g_factsMutex);
  return g_lastRecoveryFolder;
}

void SetLastRecoveryFolder(const std::u16string& folder) {
  std::lock_guard lock(g_factsMutex);
  g_lastRecoveryFolder = folder;
}

void SetSaveParamAsker(SaveParamAsker asker) { g_saveParamAsker.Set(asker); }

void SetRecoverSummaryShower(RecoverSummaryShower shower) { g_summaryShower.Set(shower); }

void SetRecoverEndHold(RecoverEndHold hold) { g_endHold.Set(hold); }

void BeginJobPause() {
  // As the scan-progress pane's own pause: a running scan pauses, and its clock leaves the job's
  // time out. A scan the user paused stays the user's.
  g_jobPausedScan = false;
  std::atomic<uint32_t>* word = GetMainScanStateWord();
  uint32_t running = kScanRunning;
  if (!word || !word->compare_exchange_strong(running, kScanPaused)) return;
  PauseScanClock();
  g_jobPausedScan = true;
}

void EndJobPause() {
  if (!g_jobPausedScan) return;
  g_jobPausedScan = false;
  std::atomic<uint32_t>* word = GetMainScanStateWord();
  uint32_t paused = kScanPaused;
  // A stop asked for meanwhile stays asked for.
  if (word) word->compare_exchange_strong(paused, kScanRunning);
  ResumeScanClock();
}

void SetRecoverFileObserver(RecoverFileObserver observer) {
  std::lock_guard lock(g_factsMutex);
  g_fileObserver = std::move(observer);
}

// ---- Names and folders ----

std::u16string TargetNameOf(std::u16string_view foundName) {
  std::u16string name(foundName);
  ColonsToBlanks(name);
  return FitNameLength(SanitizeDiskName(name));
}

int EnsureFolderAt(int parentFd, const std::u16string& name, std::u16string& made, bool* created) {
  std::u16string base = FitNameLength(SanitizeDiskName(name));
  bool repaired = false;
  for (uint32_t i = 0; i <= kMaxNameCandidates; ++i) {
    const std::u16string candidate = FolderCandidate(base, i);
    const std::string os = Os(candidate);
    const bool madeNow = mkdirat(parentFd, os.c_str(), 0755) == 0;
    if (!madeNow && errno != EEXIST) {
      if (i != 0 || repaired) return -1;
      // A name the target's file system refuses: its odd characters become digits, once.
      std::u16string path = u"/./" + base;
      if (!SanitizeLastPathPart(path)) return -1;
      base = path.substr(3);
      repaired = true;
      --i;
      continue;
    }
    // A folder of that name (made now or earlier) is taken; a file, link or device is not.
    const int fd = openat(parentFd, os.c_str(), kFolderOpenFlags);
    if (fd >= 0) {
      // Only a folder this walk made is given to the desktop user.
      if (madeNow) GiveToDesktopUser(fd);
      made = candidate;
      if (created) *created = madeNow;
      return fd;
    }
    if (errno != ENOTDIR && errno != ELOOP) return -1;
  }
  return -1;
}

// ---- Progress and summary ----

ProgressBlock MakeItemProgress(const FoundFileStore& store, uint32_t a, uint32_t n) {
  ProgressBlock progress;
  progress.kind = kProgressRecover;
  StoreReadLock lock(store.StoreLock);
  uint32_t count = 0;
  uint64_t bytes = 0;
  if (IsViewAddress(a)) {
    SumVisibleFilesInView(store, a, n, count, bytes);
  } else {
    SumVisibleFiles(store, a, n, count, bytes);
  }
  progress.recover.filesToCopy = count;
  progress.recover.bytesToCopy = bytes;
  return progress;
}

std::u16string FormatCopySummary(const ProgressBlock& progress) {
  const RecoverProgress& p = progress.recover;
  return FormatText(u"%s copy data: %s / %s     ",
                    {GetProductCaption(), FormatByteSize(p.bytesCopied), FormatByteSize(p.bytesToCopy)}) +
         FormatText(u"File num: %u / %u", {p.filesCopied, p.filesToCopy});
}

namespace {

const char16_t* FailureKey(CopyFailure reason) {
  switch (reason) {
    case CopyFailure::kNone: return u"";
    case CopyFailure::kNotAFile: return u"RecoverFailNotFound";
    case CopyFailure::kOnScannedDevice: return u"RecoverFailOnSource";
    case CopyFailure::kTargetNotCreated: return u"RecoverFailCreate";
    case CopyFailure::kTargetWrite: return u"RecoverFailWrite";
    case CopyFailure::kNoRoom: return u"RecoverFailNoRoom";
    case CopyFailure::kTooLarge: return u"RecoverFailTooLarge";
    case CopyFailure::kNotNamed: return u"RecoverFailNotNamed";
    case CopyFailure::kFolderNotMade: return u"RecoverFailFolder";
    case CopyFailure::kTargetGone: return u"RecoverFailGone";
    case CopyFailure::kNoData: return u"RecoverFailNoData";
    case CopyFailure::kEncrypted: return u"RecoverFailEncrypted";
    case CopyFailure::kUnreadable: return u"RecoverFailRead";
    case CopyFailure::kPastDeviceEnd: return u"RecoverFailPastEnd";
    case CopyFailure::kDamagedCompression: return u"RecoverFailCompression";
    case CopyFailure::kStopped: return u"RecoverFailStopped";
  }
  return u"RecoverFailWrite";
}

}  // namespace

std::u16string RecoverListLine(const RecoverListEntry& entry) {
  std::u16string text;
  switch (entry.kind) {
    case RecoverListKind::kFailed:
      text = GetLangText(FailureKey(entry.reason));
      if (!entry.kept.empty()) {
        const char16_t* where = entry.reason == CopyFailure::kNotNamed ? u"RecoverListWhole" : u"RecoverListKept";
        text += u" " + FormatText(GetLangText(where), {entry.kept});
      }
      break;
    case RecoverListKind::kZeroFilled:
      text = FormatText(GetLangText(u"RecoverListZeros"), {FormatByteSize(entry.zeroBytes)});
      break;
    case RecoverListKind::kMarked: text = GetLangText(u"RecoverListMarked"); break;
    case RecoverListKind::kNotReached: text = GetLangText(u"RecoverListNotReached"); break;
    case RecoverListKind::kKeptSource: text = GetLangText(u"RecoverListKeptSource"); break;
  }
  return entry.path + u"\t" + text;
}

namespace {

// The report with the counts the job has now; `countsFinal` when its worker has ended them.
RecoverEndReport MakeReport(RecoverJob& job, bool countsFinal) {
  RecoverEndReport report;
  report.finished = job.state.load() == kJobFinished;
  report.selected = job.filesSelected.load();
  report.recovered = job.filesWritten.load();
  report.failed = job.filesFailed.load();
  // Each reason counted apart: a count read while the worker still counts is never taken from another.
  const uint32_t skipped = job.filesSkipped.load(), keptSource = job.filesKeptSource.load(),
                 notReached = job.filesNotReached.load();
  report.skipped = skipped + keptSource + notReached;
  report.incomplete = job.filesIncomplete.load();
  report.notNamed = job.filesNotNamed.load();
  report.marked = job.filesMarked.load();
  report.countsFinal = countsFinal;
  report.heading = GetLangText(report.finished ? u"RecoverEnd" : u"RecoverTerminat");
  std::vector<std::u16string> lines;
  report.copiedUnknown = job.filesCopiedUnknown.load();
  if (!report.countsFinal) lines.push_back(GetLangText(u"RecoverCountNotFinal"));
  // A target that stopped answering: how many files were copied into it before, whose fate cannot be
  // told, in the place of a count of files recovered.
  const bool unreachable = job.targetUnreachable.load();
  if (unreachable) {
    lines.push_back(FormatText(GetLangCountText(u"RecoverTargetLost", report.copiedUnknown),
                               {report.copiedUnknown, FormatByteSize(job.bytesCopiedUnknown.load())}));
  } else if (job.targetGone.load()) {
    lines.push_back(GetLangText(u"RecoverTargetGone"));
  }
  if (job.endFlushFailed.load()) lines.push_back(GetLangText(u"RecoverEndNotFlushed"));
  // Not final: the files named so far, which the worker may still add to.
  const uint32_t written = job.filesWritten.load();
  const std::u16string total = report.countsFinal ? GetLangCountText(u"RecoverTotalInfo", written)
                                                  : GetLangCountText(u"RecoverSoFarInfo", written);
  if (!unreachable || !report.countsFinal || written != 0) {
    lines.push_back(FormatText(total, {written, FormatByteSize(job.bytesWritten.load())}));
  }
  const auto add = [&lines](const char16_t* key, uint32_t count) {
    if (count != 0) lines.push_back(FormatText(GetLangCountText(key, count), {count}));
  };
  add(u"RecoverMarkedInfo", job.filesMarked.load());
  add(u"RecoverFailedInfo", job.filesFailed.load());
  add(u"RecoverIncompleteInfo", job.filesIncomplete.load());
  add(u"RecoverNotNamedInfo", job.filesNotNamed.load());
  add(u"RecoverSkippedInfo", skipped);
  add(u"RecoverKeptSourceInfo", keptSource);
  add(u"RecoverNotReachedInfo", notReached);
  std::lock_guard lock(job.reportLock);
  if (job.listReady) {
    for (const RecoverListEntry& entry : job.list) report.listLines.push_back(RecoverListLine(entry));
    report.listFile = job.listFile;
    if (!job.listFile.empty()) {
      const size_t slash = job.listFile.rfind(u'/');
      lines.push_back(FormatText(GetLangText(u"RecoverListInfo"), {job.listFile.substr(slash + 1)}));
    }
  }
  for (const std::u16string& line : lines) report.summary += (report.summary.empty() ? u"" : u"\n") + line;
  return report;
}

}  // namespace

RecoverEndReport MakeRecoverReport(RecoverJob& job) { return MakeReport(job, !job.endNotWaited.load()); }

RecoverEndReport LastRecoverReport() {
  std::lock_guard lock(g_factsMutex);
  return g_lastReport;
}

void ShowRecoverSummary(void* parent) {
  const uint32_t failures = OtherReadFailures.load();
  if (failures != 0) {
    std::u16string text = FormatText(GetLangCountText(u"RecoverEncountErr", failures), {failures});
    if (ScannedDevice().removable) text += u"\n" + GetLangText(u"MaybeUsbPoorContact");
    ShowMessage(text);
    SendEventReport(kEventRecoveryReadErrors,
                    FormatText(u"Disk scan error: %u / %u", {failures, OtherReadCount.load()}), true);
  }
  const RecoverEndReport report = LastRecoverReport();
  const RecoverSummaryShower shower = g_summaryShower.Get();
  if (shower) {
    shower(parent, report);
  } else {
    ShowMessage(report.heading + u"\n" + report.summary);
  }
}

const TargetFacts& SystemTargetFacts() {
  static const TargetFacts facts{
      [](const std::u16string& path) {
        struct stat st {};
        return stat(Os(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      },
      [](const std::u16string& path) { return access(Os(path).c_str(), W_OK | X_OK) == 0; },
      [](const std::u16string& path, const std::u16string& device) { return IsTargetOnScannedDevice(path, device); },
      [](const std::u16string& path, uint64_t& freeBytes) { return QueryDriveFreeBytes(path, freeBytes); },
  };
  return facts;
}

uint64_t TargetBytesNeeded(uint64_t selectedBytes) {
  const uint64_t hundredths = selectedBytes / 100;
  return hundredths > UINT64_MAX / 103 ? UINT64_MAX : hundredths * 103;
}

std::u16string CheckTarget(const std::u16string& target, uint64_t selectedBytes,
                           const std::u16string& scannedDevicePath, const TargetFacts& facts) {
  if (target.empty()) return u"NeedSaveDir";
  // A relative path would be taken from wherever the program was started.
  if (target[0] != u'/' || !facts.isFolder(target)) return u"SaveDirErr";
  if (!facts.isWritable(target)) return u"SaveDirReadOnly";
  if (facts.onScannedDevice(target, scannedDevicePath)) return u"SaveDirInRecoverPart";
  // A full file system answers 0 and is refused; only one that cannot be asked is let through.
  uint64_t freeBytes = 0;
  if (facts.freeBytes(target, freeBytes) && freeBytes < TargetBytesNeeded(selectedBytes)) return u"SavePartSmall";
  return {};
}

// ---- Checks before a command ----

namespace {
bool ScanIsActive() {
  const std::atomic<uint32_t>* word = GetMainScanStateWord();
  return word && word->load() <= 1;
}

uint32_t RefuseUnlessScansMayRun(const std::u16string& action) {
  if (GetSoftCfg(u"MustScanEnd") == u"1") {
    ShowMessage(FormatText(GetLangText(u"MustScanEndToHand"), {action}));
    return 0;
  }
  return 1;
}
}  // namespace

uint32_t MustScanEndCheck(FoundFileStore& store, uint32_t a, uint32_t n, const std::u16string& action) {
  if (!ScanIsActive()) return 1;
  bool deletedFat32 = false;
  {
    StoreReadLock lock(store.StoreLock);
    uint32_t index = a;
    if (IsViewAddress(a)) {
      const ViewNode* node = GetVisibleViewNode(store, a, n, false);
      index = node ? node->volumeIndex : UINT32_MAX;
    }
    const VolumeRecord* volume = StoreVolume(store, index);
    deletedFat32 = volume && volume->fsKind == kFsKindFat32 &&
                   (volume->splitKind == kSplitDeleted || (!IsViewAddress(a) && HasDeletedFat32Below(store, *volume, n, false)));
  }
  if (deletedFat32) {
    ShowMessage(FormatText(GetLangText(u"FatDelFileMustScanEnd"), {action}));
    return 0;
  }
  return RefuseUnlessScansMayRun(action);
}

uint32_t MustScanEndCheckSelection(FoundFileStore& store, const std::u16string& action) {
  if (!ScanIsActive()) return 1;
  bool deletedFat32 = false;
  {
    StoreReadLock lock(store.StoreLock);
    deletedFat32 = HasCheckedDeletedFat32(store);
  }
  if (deletedFat32) {
    ShowMessage(FormatText(GetLangText(u"FatDelFileMustScanEnd"), {action}));
    return 0;
  }
  return RefuseUnlessScansMayRun(action);
}

// ---- The job pattern ----

bool JoinRecoverWorker(uint32_t ms) {
  // The window's thread waits serving the window: a worker that was stopped may still ask it
  // something on its way out (whether to replace a file), and could not end otherwise.
  const auto ended = [] {
    std::lock_guard lock(g_workerMutex);
    return !g_workerRunning;
  };
  if (!(ms == 0 ? ended() : WaitServingUi(ended, ms))) return false;
  std::lock_guard lock(g_workerMutex);
  if (g_worker.joinable()) g_worker.join();
  return true;
}

namespace {

bool WorkerRunning() {
  std::lock_guard lock(g_workerMutex);
  return g_workerRunning;
}

// Once the job's dialog closed, a worker still ending is waited for behind a dialog that tells what
// it does, with the window served; the dialog's Stop ends the wait before the worker ended. At the
// program's quit the shutdown waits instead.
void WaitForWorkerEnd(RecoverJob& job, void* parent) {
  const std::shared_ptr<JobState> wait = MakeJobState();
  if (WorkerRunning() && !IsAppExiting() && CreateProgressDlg(wait, parent)) {
    {
      std::lock_guard lock(g_workerMutex);
      g_endWait = wait;
      if (!g_workerRunning) wait->store(kJobFinished);
    }
    job.endStamp = ActiveProgressJobStamp();
    PostEnding(job, job.endStamp.load());
    RunProgressDlg();
    // Its dialog has gone: what the worker does from here on is told nowhere.
    job.endStamp = 0;
  }
  // Whatever ended the wait, counts read before the worker ended are not final.
  std::lock_guard lock(g_workerMutex);
  g_endWait.reset();
  if (g_workerRunning) job.endNotWaited = true;
}

// The final counts of the job that is due, once its worker has ended; nothing while a job waits to
// start (it tells them itself once the wait is over) or the program quits.
void TellFinalCounts() {
  std::shared_ptr<RecoverJob> job;
  UiTargetId target = 0;
  {
    std::lock_guard lock(g_workerMutex);
    if (g_startWaiting || g_workerRunning || !g_finalCountsDue) return;
    job = std::move(g_finalCountsDue);
    target = std::exchange(g_finalCountsTarget, 0);
  }
  if (UiBridge* bridge = CurrentUiBridge(); bridge != nullptr && target != 0) bridge->UnregisterTarget(target);
  if (IsAppExiting()) return;
  // Its worker has ended: what it counted is final now.
  job->endNotWaited = false;
  RecoverEndReport report = MakeRecoverReport(*job);
  report.summary = GetLangText(u"RecoverNowEnded") + u"\n" + report.summary;
  SetLastRecoverReport(report);
  if (const RecoverSummaryShower shower = g_summaryShower.Get()) {
    shower(nullptr, report);
  } else {
    ShowMessage(report.heading + u"\n" + report.summary);
  }
}

// A job asked for while the last job's worker still ends waits for it behind a dialog that says
// so, the window served; Stop in it gives up the wait. True once no worker runs.
bool WaitForEarlierWorker(RecoverJob& job, void* parent) {
  if (WorkerRunning()) {
    const std::shared_ptr<JobState> wait = MakeJobState();
    if (IsAppExiting() || !CreateProgressDlg(wait, parent)) return false;
    {
      std::lock_guard lock(g_workerMutex);
      g_endWait = wait;
      g_startWaiting = true;
      if (!g_workerRunning) wait->store(kJobFinished);
    }
    {
      ProgressJobScope scope(ActiveProgressJobStamp());
      SetProgressTexts(u"", GetLangText(u"RecoverEarlierEnding"), GetLangText(u"RecoverEarlierStopHint"));
    }
    RunProgressDlg();
    bool ended = false;
    {
      std::lock_guard lock(g_workerMutex);
      g_endWait.reset();
      g_startWaiting = false;
      // Stop gives up the wait, also when the worker ended as the dialog was closing.
      ended = !g_workerRunning && wait->load() == kJobFinished;
    }
    if (!ended) {
      if (!IsAppExiting()) job.refusal = u"RecoverEarlierNotEnded";
      return false;
    }
  }
  JoinRecoverWorker(0);
  // The earlier job's final counts (its worker ended, the message that tells them may still wait)
  // come before this job's dialog.
  TellFinalCounts();
  return true;
}

}  // namespace

void TellFinalCountsWhenEnded(const std::shared_ptr<RecoverJob>& job) {
  if (!job || !job->endNotWaited.load()) return;
  {
    std::lock_guard lock(g_workerMutex);
    g_finalCountsDue = job;
    if (g_workerRunning && g_finalCountsTarget == 0) {
      if (UiBridge* bridge = CurrentUiBridge())
        g_finalCountsTarget = bridge->RegisterTarget([](uint32_t, uint64_t, int64_t) {
          TellFinalCounts();
          return int64_t{0};
        });
    }
  }
  TellFinalCounts();
}

bool RunRecoverJob(const std::shared_ptr<RecoverJob>& job, uint32_t (*worker)(RecoverJob& job), void* parent) {
  if (!job || !WaitForEarlierWorker(*job, parent)) return false;
  if (!CreateProgressDlg(std::shared_ptr<JobState>(job, &job->state), parent)) return false;
  {
    std::lock_guard lock(g_workerMutex);
    g_workerRunning = true;
    g_worker = std::thread([job, worker, stamp = ActiveProgressJobStamp()] {
      {
        ProgressJobScope progressJob(stamp);
        worker(*job);
      }
      std::lock_guard ended(g_workerMutex);
      g_workerRunning = false;
      uint32_t waiting = kJobRunning;
      if (g_endWait) g_endWait->compare_exchange_strong(waiting, kJobFinished);
      // A job whose end was told before this moment: the window tells its final counts now.
      if (g_finalCountsDue == job && g_finalCountsTarget != 0) PostUiMessage(g_finalCountsTarget, WM_USER);
    });
  }
  RunProgressDlg();
  WaitForWorkerEnd(*job, parent);
  JoinRecoverWorker(0);
  return job->state.load() == kJobFinished;
}

std::shared_ptr<RecoverJob> MakeRecoverJob(FoundFileStore& store, const std::u16string& target, uint32_t a,
                                           uint32_t n, uint32_t existsChoice, uint32_t copyMode) {
  auto job = std::make_shared<RecoverJob>();
  job->store = &store;
  job->target = target;
  job->itemIndex = a;
  job->itemId = n;
  job->existsChoice = existsChoice;
  job->copyMode = copyMode;
  job->device = ScannedDevice();
  return job;
}

bool StartSaveCurrFile(FoundFileStore& store, const std::u16string& target, uint32_t a, uint32_t n,
                       uint32_t existsChoice, uint32_t copyMode, void* parent, std::shared_ptr<RecoverJob>* out) {
  auto job = MakeRecoverJob(store, target, a, n, existsChoice, copyMode);
  if (out) *out = job;
  return RunRecoverJob(job, SaveCurrFileThread, parent);
}

bool StartSaveAll(FoundFileStore& store, const std::u16string& target, uint32_t existsChoice, uint32_t copyMode,
                  std::shared_ptr<RecoverJob>* out) {
  auto job = MakeRecoverJob(store, target, 0, 0, existsChoice, copyMode);
  if (out) *out = job;
  return RunRecoverJob(job, SaveAllToDirThread, nullptr);
}

// ---- Commands ----

uint32_t SaveCurrFile(FoundFileStore& store, uint32_t a, uint32_t n, void* parent) {
  if (!MustScanEndCheck(store, a, n, GetLangText(u"Recover"))) return 0;
  {
    StoreReadLock lock(store.StoreLock);
    if (!ResolveNode(store, a, n)) return 0;
  }
  const ProgressBlock totals = MakeItemProgress(store, a, n);
  SaveParams params;
  if (!AskSaveParams(parent, totals.recover.filesToCopy, totals.recover.bytesToCopy, params)) return 0;
  SendEventReport(kEventProgram, u"Quick save file", true);
  OtherReadCount = 0;
  OtherReadFailures = 0;
  BeginJobPause();
  std::shared_ptr<RecoverJob> job;
  const bool finished = StartSaveCurrFile(store, params.target, a, n, params.existsChoice, params.copyMode, parent, &job);
  EndJobPause();
  ShowJobEnd(*job, parent);
  TellFinalCountsWhenEnded(job);
  return finished ? 1 : 0;
}

uint32_t RecoverSelectedFiles(FoundFileStore& store, uint32_t count, uint64_t bytes) {
  if (!MustScanEndCheckSelection(store, GetLangText(u"Recover"))) return 0;
  std::vector<uint32_t> volumes;
  {
    StoreWriteLock lock(store.StoreLock);
    for (uint32_t v = kCarvedVolumeIndex; v < store.volumeCount; ++v) {
      uint32_t state = 0;
      AggregateCheckState(store, v, kRootFolderId, state);
    }
    ListCheckedVolumes(store, volumes);
  }
  if (volumes.empty()) {
    ShowMessage(GetLangText(u"SelRecoverFile"));
    return 0;
  }
  SaveParams params;
  if (!AskSaveParams(nullptr, count, bytes, params)) return 0;
  SendEventReport(kEventRecoverySelection, u"", true);
  OtherReadCount = 0;
  OtherReadFailures = 0;
  BeginJobPause();
  std::shared_ptr<RecoverJob> job;
  StartSaveAll(store, params.target, params.existsChoice, params.copyMode, &job);
  EndJobPause();
  ShowJobEnd(*job, nullptr);
  TellFinalCountsWhenEnded(job);
  return 1;
}

// ---- Workers ----

namespace {

// SaveItemTree from `start`: with a reason set there, the whole tree is counted as failed with it
// and folderFd is not used.
uint32_t WalkItemTree(RecoverJob& job, ProgressBlock& progress, int folderFd, uint32_t a, uint32_t n,
                      bool onlyChecked, const FilePlace& start) {
  struct Pending {
    uint32_t id;
    FilePlace place;  // depth: the chain frame of its folder
  };
  FolderChain chain(folderFd, [&job](int fd) { return IsFolderOnScannedDevice(job, fd); });
  std::vector<Pending> pending{{n, start}};
  // Every item once, whatever the store's links say.
  std::unordered_set<uint32_t> seen{n};
  uint32_t result = 0;
  // Once the job is stopped the rest of the tree is only named: every file not reached goes into
  // the list, and nothing more is made.
  bool stopped = false;
  while (!pending.empty()) {
    if (!stopped && IsStopRequested(&job.state)) {
      stopped = true;
      result = 0;
    }
    const Pending next = pending.back();
    pending.pop_back();
    chain.TrimTo(next.place.depth + 1);
    ItemFacts item;
    if (!ReadItem(*job.store, a, next.id, item)) continue;
    if (onlyChecked && item.checkState != kCheckFull && item.checkState != kCheckPartial) continue;
    if (next.id == n && !stopped) result = 1;
    const std::u16string name = TargetNameOf(item.name);
    if (!item.folder) {
      if (stopped) {
        JobWalkState& walk = WalkStateOf(job);
        const std::u16string path = walk.pathPrefix + (next.place.reason != CopyFailure::kNone
                                                           ? next.place.unmadeFolder + name
                                                           : chain.RelativePath(next.place.depth, name));
        walk.list.push_back({RecoverListKind::kNotReached, CopyFailure::kStopped, path, {}, 0});
        if ((job.endingListed.fetch_add(1) & 255) == 0) TellEnding(job, kEndingListing);
        continue;
      }
      SaveOneFile(job, progress, chain, next.place, a, next.id, item);
      continue;
    }
    FilePlace below{chain.Size(), {}, next.place.reason};
    if (stopped && below.reason == CopyFailure::kNone) {
      // Not made: its files are named below the path it would have had.
      below.reason = CopyFailure::kStopped;
      below.depth = next.place.depth;
      below.unmadeFolder = chain.RelativePath(next.place.depth, name) + u"/";
    } else if (below.reason != CopyFailure::kNone) {
      // Below a folder that could not be made: its files are counted as failed, nothing is made.
      below.depth = next.place.depth;
      below.unmadeFolder = next.place.unmadeFolder + name + u"/";
    } else {
      const int parentFd = WalkStateOf(job).gone ? -1 : chain.Fd(next.place.depth);
      std::u16string made;
      bool created = false;
      const int fd = parentFd < 0 ? -1 : EnsureFolderAt(parentFd, name, made, &created);
      if (fd >= 0 && IsFolderOnScannedDevice(job, fd)) {
        close(fd);
        Trace(u"Recovery folder refused: it lies on the device being recovered from");
        below.reason = CopyFailure::kOnScannedDevice;
      } else if (fd < 0 && chain.OpenRefused()) {
        below.reason = CopyFailure::kOnScannedDevice;
      } else if (fd < 0) {
        below.reason = TargetStillThere(job, WalkStateOf(job), parentFd) ? CopyFailure::kFolderNotMade
                                                                          : CopyFailure::kTargetGone;
        Trace(u"Recovery folder could not be made: " + chain.RelativePath(next.place.depth, name));
      } else {
        chain.Push(made, fd);
        below.depth = chain.Size() - 1;
        JobWalkState& walk = WalkStateOf(job);
        walk.placed.AddFolder(walk.pathPrefix + chain.RelativePath(below.depth, u""),
                              chain.Folder(below.depth)->Naming(), created);
      }
      if (below.reason != CopyFailure::kNone) {
        below.depth = next.place.depth;
        below.unmadeFolder = chain.RelativePath(next.place.depth, name) + u"/";
      }
    }
    for (auto it = item.children.rbegin(); it != item.children.rend(); ++it) {
      if (seen.insert(*it).second) pending.push_back({*it, below});
    }
  }
  return result;
}

}  // namespace

uint32_t SaveItemTree(RecoverJob& job, ProgressBlock& progress, int folderFd, uint32_t a, uint32_t n,
                      bool onlyChecked) {
  const uint32_t result = WalkItemTree(job, progress, folderFd, a, n, onlyChecked, {});
  FlushPending(job);
  return result;
}

uint32_t SaveViewItem(RecoverJob& job, ProgressBlock& progress, int folderFd) {
  return SaveItemTree(job, progress, folderFd, job.itemIndex, job.itemId, false);
}

uint32_t SaveCurrFileThread(RecoverJob& job) {
  ThreadBegin(u"SaveCurrFileThread");
  ProgressBlock progress = MakeItemProgress(*job.store, job.itemIndex, job.itemId);
  const int fd = OpenJobSaveFolder(job);
  if (fd < 0) {
    FailJob(job);
    ThreadEnd(u"SaveCurrFileThread");
    return 0;
  }
  FdCloser closer(fd);
  if (IsViewAddress(job.itemIndex)) {
    SaveViewItem(job, progress, fd);
  } else {
    SaveItemTree(job, progress, fd, job.itemIndex, job.itemId, false);
  }
  SendEventReport(kEventRecoveryEnded, FormatCopySummary(progress), true);
  EndWalk(job, progress);
  ThreadEnd(u"SaveCurrFileThread");
  return 0;
}

uint32_t SaveAllToDirThread(RecoverJob& job) {
  ThreadBegin(u"SaveAllToDirThread");
  ProgressBlock progress;
  progress.kind = kProgressRecover;
  struct VolumeWork {
    uint32_t index;
    std::u16string caption;
    std::vector<uint32_t> roots;
  };
  std::vector<VolumeWork> work;
  {
    StoreReadLock lock(job.store->StoreLock);
    std::vector<uint32_t> volumes;
    ListCheckedVolumes(*job.store, volumes);
    for (uint32_t v : volumes) {
      VolumeWork w{v, {}, {}};
      // Only the volumes the walk reaches count: every file counted is recovered, failed or skipped.
      if (!HasVisibleRoot(*job.store, v) || !FormatVolumeCaption(*job.store, v, w.caption)) continue;
      ListRootDirectories(*job.store, v, w.roots);
      for (uint32_t c : w.roots) {
        SumCheckedFiles(*job.store, v, c, progress.recover.filesToCopy, progress.recover.bytesToCopy);
      }
      work.push_back(std::move(w));
    }
  }
  std::vector<std::u16string> volumeFolders;
  for (const VolumeWork& w : work) volumeFolders.push_back(TargetNameOf(w.caption));
  const int saveFd = OpenJobSaveFolder(job, volumeFolders);
  if (saveFd < 0) {
    FailJob(job);
    ThreadEnd(u"SaveAllToDirThread");
    return 0;
  }
  FdCloser closer(saveFd);
  for (const VolumeWork& w : work) {
    // A volume not reached before a stop gets no folder; its walk names its files as not reached.
    const bool stopped = IsStopRequested(&job.state);
    JobWalkState& walk = WalkStateOf(job);
    std::u16string made;
    bool created = false;
    int fd = walk.gone || stopped ? -1 : EnsureFolderAt(saveFd, TargetNameOf(w.caption), made, &created);
    FilePlace start;
    if (fd >= 0 && IsFolderOnScannedDevice(job, fd)) {
      // Mounted there since the job looked: nothing of the volume is written into it.
      close(fd);
      fd = -1;
      Trace(u"Recovery folder of a volume refused: it lies on the device being recovered from: " + w.caption);
      start.reason = CopyFailure::kOnScannedDevice;
    } else if (stopped) {
      start.reason = CopyFailure::kStopped;
      made = TargetNameOf(w.caption);
    } else if (fd < 0) {
      Trace(u"Recovery folder of a volume could not be made: " + w.caption);
      start.reason = TargetStillThere(job, walk, saveFd) ? CopyFailure::kFolderNotMade : CopyFailure::kTargetGone;
      made = TargetNameOf(w.caption);
    }
    FdCloser volumeCloser(fd);
    walk.pathPrefix = made + u"/";
    if (fd >= 0) walk.placed.AddFolder(walk.pathPrefix, NamingOf(fd), created);
    job.itemIndex = w.index;
    for (uint32_t c : w.roots) {
      job.itemId = c;
      WalkItemTree(job, progress, fd, w.index, c, true, start);
    }
  }
  SendEventReport(kEventRecoveryEnded, FormatCopySummary(progress), true);
  EndWalk(job, progress);
  ThreadEnd(u"SaveAllToDirThread");
  return 0;
}
