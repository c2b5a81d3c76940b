#include "Recover/QuickOpen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "Base/EventReport.h"
#include "Base/LanguageTable.h"
#include "Base/Paths.h"
#include "Base/TextConvert.h"
#include "Base/Threads.h"
#include "Base/Trace.h"
#include "DiskAccess/Devices.h"
#include "FoundFiles/StoreQueries.h"
#include "Platform/UiBridge.h"
#include "Recover/Copier.h"
#include "Recover/TargetLayers.h"
#include "Recover/UnfinishedCopies.h"

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::mutex TempFileListLock;
std::vector<TempFileEntry> g_tempFiles;

// Whose the copies are: the running user, or the user root runs for.
struct CopyOwner {
  bool known = false;
  bool forOtherUser = false;  // root working for a user
  uid_t uid = 0;
  gid_t gid = 0;
};

const char* RuntimeFolder() {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  return runtime && runtime[0] == '/' ? runtime : nullptr;
}

// Root works for the user named by sudo or pkexec; root with neither works in a session of its
// own, known only by its runtime folder.
CopyOwner OwnerOfCopies() {
  CopyOwner owner;
  if (geteuid() != 0) {
    owner.known = true;
    owner.uid = geteuid();
    owner.gid = getegid();
    return owner;
  }
  uint32_t uid = 0, gid = 0;
  if (!DesktopUserOfRoot(uid, gid)) {
    owner.known = RuntimeFolder() != nullptr;
    return owner;
  }
  owner.known = true;
  owner.forOtherUser = true;
  owner.uid = uid;
  owner.gid = gid;
  return owner;
}

// Opens (making it 0700 when missing) the folder `name` in parentFd; -1 unless it is a folder of
// the owner's that no group or other user may enter.
int OpenPrivateLevel(int parentFd, const char* name, const CopyOwner& owner) {
  const bool made = mkdirat(parentFd, name, 0700) == 0;
  const int fd = openat(parentFd, name, kFolderFlags);
  if (fd < 0) return -1;
  if (made && owner.forOtherUser && fchown(fd, owner.uid, owner.gid) != 0) {
    close(fd);
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_uid != owner.uid || (st.st_mode & 077) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// base/unearth/DataRecoveryTemp when every level is private and the folder is not on the scanned
// device; empty otherwise.
std::u16string PrepareUnder(const std::string& base, const CopyOwner& owner) {
  if (base.empty() || base[0] != '/') return {};
  const int baseFd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (baseFd < 0) return {};
  // Checked before a folder is made there: making one on the scanned device is a write to it.
  if (IsTargetOnScannedDevice(U16("/proc/self/fd/" + std::to_string(baseFd)), ScannedDevice().devicePath)) {
    close(baseFd);
    Trace(u"Quick-open folder skipped: it lies on the device being recovered from");
    return {};
  }
  const int appFd = OpenPrivateLevel(baseFd, "unearth", owner);
  close(baseFd);
  if (appFd < 0) return {};
  const int tempFd = OpenPrivateLevel(appFd, "DataRecoveryTemp", owner);
  close(appFd);
  if (tempFd < 0) return {};
  // A level that is a mount of the scanned device is not written into either.
  const bool onScanned =
      IsTargetOnScannedDevice(U16("/proc/self/fd/" + std::to_string(tempFd)), ScannedDevice().devicePath);
  close(tempFd);
  if (onScanned) {
    Trace(u"Quick-open folder skipped: it lies on the device being recovered from");
    return {};
  }
  return Utf8ToUtf16(base + "/unearth/DataRecoveryTemp");
}

std::u16string PrepareFolder(const CopyOwner& owner) {
  if (!owner.known) return {};
  const char* runtime = RuntimeFolder();
  if (owner.forOtherUser) {
    // The user's runtime folder, when the environment names one of theirs.
    struct stat st {};
    if (runtime && stat(runtime, &st) == 0 && st.st_uid == owner.uid) return PrepareUnder(runtime, owner);
    return PrepareUnder("/run/user/" + std::to_string(owner.uid), owner);
  }
  if (std::u16string folder = PrepareUnder(runtime ? runtime : "", owner); !folder.empty()) return folder;
  if (geteuid() == 0) return {};
  const char* cache = getenv("XDG_CACHE_HOME");
  if (cache && cache[0] == '/') return PrepareUnder(cache, owner);
  const char* home = getenv("HOME");
  return home && home[0] == '/' ? PrepareUnder(std::string(home) + "/.cache", owner) : std::u16string();
}

// Whether a program still holds the file: a write lease is refused while anyone else has it open.
// Without lease support the copy counts as in use. A copy nobody holds is deleted.
bool DeleteUnlessInUse(const std::u16string& path, bool& gone) {
  gone = false;
  const std::string os = Utf16NameToUtf8(path);
  const int fd = open(os.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    gone = errno == ENOENT;
    return gone;
  }
  bool deleted = false;
  if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
    deleted = unlink(os.c_str()) == 0 || errno == ENOENT;
    fcntl(fd, F_SETLEASE, F_UNLCK);
  }
  close(fd);
  return deleted;
}

}  // namespace

std::u16string GetQuickOpenFolder() { return PrepareFolder(OwnerOfCopies()); }

uint32_t CheckTempFiles() {
  size_t inUse = 0;
  uint64_t bytesInUse = 0;
  {
    std::lock_guard lock(TempFileListLock);
    std::vector<TempFileEntry> kept;
    for (TempFileEntry& entry : g_tempFiles) {
      bool gone = false;
      if (DeleteUnlessInUse(entry.path, gone)) continue;
      ++inUse;
      bytesInUse += entry.size;
      kept.push_back(std::move(entry));
    }
    g_tempFiles = std::move(kept);
  }
  if (inUse > kMaxTempFilesInUse || bytesInUse > kMaxTempBytesInUse) {
    ShowMessage(GetLangText(u"CloseTempFileToOpenNew"));
    return 0;
  }
  return 1;
}

void AddTempFile(const std::u16string& path, uint64_t size) {
  std::lock_guard lock(TempFileListLock);
  g_tempFiles.push_back({path, size});
}

uint32_t SaveJobFile(RecoverJob& job, ProgressBlock& progress) {
  std::u16string name;
  uint64_t size = 0;
  {
    StoreReadLock lock(job.store->StoreLock);
    const FileRecord* r = ResolveNode(*job.store, job.itemIndex, job.itemId);
    if (!r || IsFolderRecord(*r)) return 0;
    name = std::u16string(RecordName(*r));
    size = r->size;
  }
  const SharedFolder folder =
      ShareFolder(open(Utf16NameToUtf8(job.target).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const int fd = folder->Fd();
  if (fd < 0) return 0;
  SetProgressText(progress.recover.currentName, name);
  progress.recover.currentFileSize = size;
  // Quick open never replaces: a name in use gets its " (i)" variant.
  CopySession buffer;
  buffer.SetSourceDevice(job.device);
  CopyOutcome copy;
  uint32_t result = SaveFoundFileAt(*job.store, &job.state, folder, TargetNameOf(name), progress, job.itemIndex,
                                    job.itemId, job.copyMode, TargetName::kUnique, buffer, copy);
  const std::u16string made = copy.targetPath;
  if (result && IsStopRequested(&job.state)) result = 0;
  const CopyOwner owner = OwnerOfCopies();
  if (result && owner.forOtherUser &&
      fchownat(fd, Utf16NameToUtf8(made).c_str(), owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) != 0) {
    result = 0;
  }
  if (result) {
    job.madePath = JoinPath(job.target, made);
    job.filesWritten = 1;
    job.bytesWritten = size;
  } else if (!made.empty()) {
    // Only a complete copy is opened; a failed or stopped one is not left behind.
    RemoveOwnUnfinished(fd, Utf16NameToUtf8(made));
    job.filesFailed = 1;
  }
  return result;
}

uint32_t QuickOpenFileThread(RecoverJob& job) {
  ThreadBegin(u"QuickOpenFileThread");
  ProgressBlock progress = MakeItemProgress(*job.store, job.itemIndex, job.itemId);
  SendEventReport(kEventProgram, u"Quick open file", true);
  SaveJobFile(job, progress);
  // Quick open is no recovery: the totals stay, the last job counts nothing.
  LastJobBytes = 0;
  LastJobFiles = 0;
  SendEventReport(kEventProgram, FormatCopySummary(progress), true);
  uint32_t running = kJobRunning;
  job.state.compare_exchange_strong(running, kJobFinished);
  ThreadEnd(u"QuickOpenFileThread");
  return 0;
}

uint32_t QuickOpenFile(FoundFileStore& store, uint32_t a, uint32_t n, void* parent, std::u16string* copyPath) {
  if (copyPath) copyPath->clear();
  if (!MustScanEndCheck(store, a, n, GetLangText(u"Open"))) return 0;
  {
    StoreReadLock lock(store.StoreLock);
    if (!ResolveNode(store, a, n)) return 0;
  }
  const CopyOwner owner = OwnerOfCopies();
  if (!owner.known) {
    ShowMessage(GetLangText(u"QuickOpenAsRoot"));
    return 0;
  }
  const std::u16string folder = PrepareFolder(owner);
  if (folder.empty()) return 0;
  if (!CheckTempFiles()) return 0;
  // Copy mode 0: a copy that could not be read completely is not opened.
  auto job = MakeRecoverJob(store, folder, a, n, kExistsOverwrite, 0);
  BeginJobPause();
  const bool finished = RunRecoverJob(job, QuickOpenFileThread, parent);
  uint32_t result = 0;
  if (finished && !job->madePath.empty()) {
    AddTempFile(job->madePath, job->bytesWritten.load());
    if (copyPath) *copyPath = job->madePath;
    result = owner.forOtherUser ? OpenCreatedFile(job->madePath, owner.uid, owner.gid) : OpenCreatedFile(job->madePath);
  }
  EndJobPause();
  return result ? 1 : 0;
}
