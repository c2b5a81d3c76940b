// unearth-probe recover IMAGE_OR_DEVICE OUTDIR [--deleted-only] [--part N] [--mode 0|1|2]
// (OUTDIR may also be given as --out OUTDIR)
//
// Runs the quick-scan road as `list` does and copies every found file as a recovery job does into
// OUTDIR/<volume caption>/<folders>/<name>, keeping the folder tree (deleted folders included); a
// file copied whole takes away the unfinished copies of it that earlier runs left, as a job does.
// With --deleted-only only deleted files are copied. Prints "written N" and "failed M"; each
// failure is named on stderr with its reason ("unearth-probe: failed: PATH: REASON"), and so are
// pieces written as zeros in mode 2 and copies whose bytes may not be the file's own
// ("unearth-probe: marked: PATH"), each by the name the copy took (a second file of one name takes
// "name (1).ext"); a folder inside OUTDIR that lies on the scanned device (a mount
// of it there) is named once ("unearth-probe: refused: FOLDER, inside the target folder, ..."). The
// exit code is 0 when nothing failed. The copy mode is 0 unless --mode says otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Base/Paths.h"
#include "Base/Progress.h"
#include "Base/TextConvert.h"
#include "DiskAccess/Devices.h"
#include "Probe.h"
#include "ProbeStore.h"
#include "Recover/Copier.h"
#include "Recover/PlacedFiles.h"
#include "Recover/TargetPlace.h"
#include "Recover/UnfinishedCopies.h"

namespace {

// Standard output is buffered: what the listing holds so far goes out before a message on standard
// error, so that a reader of both streams through one pipe never finds a line cut by another.
void FlushListing() { std::fflush(stdout); }

// Whole copies waiting to be flushed and named together, named by the job's own batch naming
// (NameCopyBatch), with what to report them by: each named takes away the unfinished copies of it
// that earlier runs left, as a job does; what this run placed (PlacedFiles: what it could not finish
// among it) and the copy it is writing stay. A copy is reported by the name it took.
struct ProbeBatch {
  struct Waiting {
    std::u16string folder;  // its folder's path, ending in '/'
    bool unsure = false;
    uint32_t unreadablePieces = 0;
    uint64_t unreadableBytes = 0;
  };
  std::vector<UnnamedCopy> copies;
  std::vector<Waiting> waiting;
  CopyBatchLimits limits;
  PlacedFiles placed;
  EarlierUnfinishedCopies earlier;
  void Flush(uint32_t& written, uint32_t& failed, CopySession& session) {
    const SeenCopy seen = [&](size_t i, const NamedCopy& named) {
      const Waiting& w = waiting[i];
      const FolderNaming naming = copies[i].folder->Naming();
      struct stat made {};
      made.st_dev = copies[i].device;
      made.st_ino = copies[i].inode;
      if (named.failure == CopyFailure::kNone) {
        ++written;
        placed.Add(w.folder, naming, named.placed, made, {});
        const std::string path = Utf16ToUtf8(w.folder + named.placed);
        // A copy whose bytes may not be the file's own, as the job's end report counts it.
        if (w.unsure) {
          FlushListing();
          std::fprintf(stderr, "unearth-probe: marked: %s\n", path.c_str());
        }
        if (w.unreadablePieces != 0) {
          FlushListing();
          std::fprintf(stderr, "unearth-probe: %u unreadable pieces (%llu bytes) written as zeros: %s\n",
                       w.unreadablePieces, static_cast<unsigned long long>(w.unreadableBytes), path.c_str());
        }
        return true;
      }
      ++failed;
      if (!named.kept.empty()) placed.Add(w.folder, naming, named.kept, made, {});
      FlushListing();
      std::fprintf(stderr, "unearth-probe: failed: %s: %s\n", Utf16ToUtf8(w.folder + copies[i].finalName).c_str(),
                   CopyFailureText(named.failure));
      return false;
    };
    NameCopyBatch(copies, earlier, session, seen, [this](size_t i, const std::string& name, const struct stat& st) {
      return placed.Holds(waiting[i].folder, copies[i].folder->Naming(), Utf8ToUtf16(name), st);
    });
    copies.clear();
    waiting.clear();
    limits.Clear();
  }
};

}  // namespace

bool CopyProbeItems(FoundFileStore& store, const std::vector<ProbeItem>& items, const std::string& outDir,
                    bool deletedOnly, uint32_t copyMode, uint32_t& written, uint32_t& failed) {
  const std::u16string out = Utf8ToUtf16(outDir);
  // One read buffer for the whole job, and each folder made and opened once.
  CopySession buffer;
  // OUTDIR is made with its parents, as the job does: only once the place is known not to lie on
  // the device being recovered from.
  const std::u16string scannedDevice = buffer.SourceDevice().devicePath;
  FoldersNotMade why;
  if (!MakeFoldersOffScannedDevice(out, scannedDevice, 0755, &why)) {
    FlushListing();
    if (why.onScannedDevice) {
      std::fprintf(stderr, "unearth-probe: refused: %s: %s\n", outDir.c_str(),
                   CopyFailureText(CopyFailure::kOnScannedDevice));
    } else {
      std::fprintf(stderr, "unearth-probe: cannot make %s: %s\n", outDir.c_str(), std::strerror(why.error));
    }
    return false;
  }
  // A folder that is there but may not be opened is refused by what the system said, as a job does.
  if (const int outFd = open(outDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); outFd >= 0) {
    close(outFd);
  } else {
    const int error = errno;
    FlushListing();
    std::fprintf(stderr, "unearth-probe: cannot open %s: %s\n", outDir.c_str(), std::strerror(error));
    return false;
  }
  std::atomic<uint32_t> state{0};
  ProgressBlock progress;
  progress.kind = kProgressRecover;
  uint32_t currentIndex = 0;
  std::unordered_set<std::u16string> madeFolders;
  // Why each folder that could not be made was not: its files fail with that reason.
  std::unordered_map<std::u16string, FoldersNotMade> unmadeFolders;
  std::unordered_map<std::u16string, SharedFolder> openFolders;
  ProbeBatch batch;
  // A long copy does not keep the whole copies before it unnamed past their batch's time.
  buffer.SetBetweenPieces([&] {
    if (batch.limits.Due()) batch.Flush(written, failed, buffer);
  });
  for (const ProbeItem& item : items) {
    if (item.folder || (deletedOnly && !item.deleted)) continue;
    // Every part is a repaired name, so the path cannot leave OUTDIR; the caption is repaired too.
    std::u16string folder = out;
    const FoldersNotMade* unmade = nullptr;
    // Below a folder that could not be made the rest is only named: a failure names the file's own path.
    for (size_t i = 0; i + 1 < item.path.size(); ++i) {
      folder = JoinPath(folder, SanitizeDiskName(item.path[i]));
      if (unmade || madeFolders.count(folder)) continue;
      if (const auto known = unmadeFolders.find(folder); known != unmadeFolders.end()) {
        unmade = &known->second;
        continue;
      }
      FoldersNotMade why;
      if (MakeFoldersOffScannedDevice(folder, scannedDevice, 0755, &why)) {
        madeFolders.insert(folder);
      } else {
        unmade = &unmadeFolders.emplace(folder, why).first->second;
        // Named once, as a job names it; each of its files fails below.
        if (why.onScannedDevice) {
          FlushListing();
          std::fprintf(stderr, "unearth-probe: refused: %s, inside the target folder, lies on the device being recovered from\n",
                       Utf16ToUtf8(folder).c_str());
        }
      }
    }
    const std::u16string name = SanitizeDiskName(item.path.back());
    const std::u16string path = JoinPath(folder, name);
    if (unmade) {
      ++failed;
      FlushListing();
      // A folder that lies on the scanned device (a mount of it inside OUTDIR) is not one that could
      // not be made: it is refused, as a job refuses it.
      if (unmade->onScannedDevice) {
        std::fprintf(stderr, "unearth-probe: failed: %s: its folder lies on the device being recovered from\n",
                     Utf16ToUtf8(path).c_str());
      } else {
        std::fprintf(stderr, "unearth-probe: failed: %s: its folder could not be made (%s)\n", Utf16ToUtf8(path).c_str(),
                     std::strerror(unmade->error));
      }
      continue;
    }
    // Carved files lie on the scanned device, which stays the current volume.
    if (item.volumeIndex != currentIndex && item.volumeIndex != kCarvedVolumeIndex) {
      // Reads go through CurrentVolume: make it the volume of the file.
      StoreReadLock lock(store.StoreLock);
      SetCurrentVolume(*StoreVolume(store, item.volumeIndex));
      currentIndex = item.volumeIndex;
    }
    progress.recover.currentFileSize = item.size;
    progress.recover.currentFileCopied = 0;
    CopyOutcome outcome;
    UnnamedCopy whole;
    auto known = openFolders.find(folder);
    if (known == openFolders.end()) {
      known = openFolders.emplace(folder, ShareFolder(open(Utf16NameToUtf8(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)))
                  .first;
    }
    const SharedFolder& open = known->second;
    const int folderFd = open->Fd();
    const bool refused = folderFd < 0 || buffer.IsTargetOnScannedDevice(folder, buffer.SourceDevice().devicePath);
    if (!refused && batch.limits.DueBefore(item.size)) batch.Flush(written, failed, buffer);
    const auto began = CopyBatchLimits::Clock::now();
    if (!refused && SaveFoundFileAt(store, &state, open, name, progress, item.volumeIndex, item.id, copyMode,
                                    TargetName::kUnique, buffer, outcome, &whole)) {
      batch.limits.Add(open, item.size, CopyBatchLimits::Clock::now() - began, whole.fd.Get() >= 0);
      batch.copies.push_back(std::move(whole));
      batch.waiting.push_back({folder + u"/", outcome.unsure, outcome.unreadablePieces, outcome.unreadableBytes});
      if (batch.limits.Due()) batch.Flush(written, failed, buffer);
    } else {
      ++failed;
      struct stat kept {};
      if (!refused && outcome.incomplete &&
          fstatat(folderFd, Utf16NameToUtf8(outcome.targetPath).c_str(), &kept, AT_SYMLINK_NOFOLLOW) == 0) {
        batch.placed.Add(folder + u"/", open->Naming(), outcome.targetPath, kept, {});
      }
      const CopyFailure why = folderFd < 0 ? CopyFailure::kTargetNotCreated
                              : refused    ? CopyFailure::kOnScannedDevice
                                           : outcome.failure;
      FlushListing();
      std::fprintf(stderr, "unearth-probe: failed: %s: %s\n", Utf16ToUtf8(path).c_str(), CopyFailureText(why));
    }
  }
  batch.Flush(written, failed, buffer);
  buffer.SetBetweenPieces(nullptr);
  return true;
}

int ProbeRecover(const ProbeArgs& args) {
  for (const std::string& a : args) {
    if (a == "--job") return ProbeRecoverJob(args);
  }
  ProbeOptions options;
  if (!ParseProbeOptions(args, true, options)) return 2;
  FoundFileStore store;
  if (!RunQuickScan(options, store)) return 1;
  uint32_t written = 0;
  uint32_t failed = 0;
  if (!CopyProbeItems(store, CollectItems(store), options.outDir, options.deletedOnly, options.copyMode,
                      written, failed)) {
    return 1;
  }
  std::printf("written %u\nfailed %u\n", written, failed);
  ClearFileStore(store);
  return failed == 0 ? 0 : 3;
}
