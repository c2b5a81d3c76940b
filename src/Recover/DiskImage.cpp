#include "Recover/DiskImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "Base/CheckedHeap.h"
#include "Base/ConfigStore.h"
#include "Base/DataFolder.h"
#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/Paths.h"
#include "Base/Seams.h"
#include "Base/SizeText.h"
#include "Base/TextConvert.h"
#include "Base/Threads.h"
#include "Carve/Scan/ScanPlan.h"
#include "Carve/Scan/ScanThreads.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/SectorIo.h"
#include "Platform/UiBridge.h"
#include "Recover/Copier.h"
#include "Recover/TargetLayers.h"
#include "Recover/TargetPlace.h"

namespace {

// "ClonePath.txt" holds at most this many bytes (4,095 UTF-16 units).
constexpr uint32_t kClonePathFileMax = 8190;

std::mutex CloneLock;
std::u16string g_clonePath;   // guarded by CloneLock
bool g_replaces = false;      // guarded by CloneLock
CloneResult g_lastResult;     // guarded by CloneLock

bool NoTargetPicked(std::u16string_view, std::u16string_view, std::u16string&) { return false; }
Seam<CloneTargetPicker> g_picker{"CloneTargetPicker", SeamSide::kApplication};
std::atomic<CloneWriter> g_writer{nullptr};
std::atomic<bool> g_checkSpace{true};
std::atomic<int64_t> g_margin{-1};

std::string Os(std::u16string_view path) { return Utf16NameToUtf8(path); }

std::u16string ErrorText(int error) {
  char buffer[256];
  return Utf8ToUtf16(strerror_r(error, buffer, sizeof buffer));
}

// The folder part of an absolute path ("/" for a file in the root); empty when there is none.
std::u16string ImageFolderOf(const std::u16string& path) {
  const size_t slash = path.rfind(u'/');
  if (slash == std::u16string::npos) return {};
  return slash == 0 ? u"/" : path.substr(0, slash);
}

// The unfinished file of `path` (its name with the unfinished ending, UnfinishedNameOf), created
// O_EXCL with mode 0600; -1 with errno set when none could be made.
int CreateTemporaryBeside(const std::u16string& path, std::u16string& madePath) {
  const std::u16string folder = ImageFolderOf(path);
  const std::u16string name = path.substr(path.rfind(u'/') + 1);
  for (uint32_t clash = 0; clash < 64; ++clash) {
    std::u16string candidate = JoinPath(folder, UnfinishedNameOf(name, clash));
    const int fd = open(Os(candidate).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      madePath = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// Whether a new file can be made and written in the folder: a temporary file is created, written
// and removed again; nothing that exists is touched.
bool CanCreateFileIn(const std::u16string& folder) {
  std::u16string made;
  const int fd = CreateTemporaryBeside(JoinPath(folder, u".unearth-test"), made);
  if (fd < 0) return false;
  bool ok = WriteFileGuarded(fd, "    ", 4);
  ok = close(fd) == 0 && ok;
  unlink(Os(made).c_str());
  return ok;
}

// Writes all bytes at the offset; false with the error when a write fails or writes nothing.
bool WriteAllAt(int fd, const uint8_t* data, size_t bytes, uint64_t offset, int& error) {
  const CloneWriter writer = g_writer.load();
  size_t done = 0;
  while (done < bytes) {
    const auto at = static_cast<off_t>(offset + done);
    const ssize_t n = writer ? writer(fd, data + done, bytes - done, at) : pwrite(fd, data + done, bytes - done, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (n == 0) {
      error = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

uint32_t Refuse(std::u16string_view key, const std::u16string& note = {}) {
  ShowMessage(note.empty() ? GetLangText(key) : GetLangText(key) + u"\n" + note);
  return 0;
}

}  // namespace

void SetCloneTargetPicker(CloneTargetPicker picker) { g_picker.Set(picker); }

void SetCloneSpaceRuleForTest(bool check, int64_t margin) {
  g_checkSpace.store(check);
  g_margin.store(margin);
}

void SetCloneWriterForTest(CloneWriter writer) { g_writer.store(writer); }

CloneResult LastCloneResult() {
  std::lock_guard lock(CloneLock);
  return g_lastResult;
}

std::u16string ClonePath() {
  std::lock_guard lock(CloneLock);
  return g_clonePath;
}

bool CloneReplacesExisting() {
  std::lock_guard lock(CloneLock);
  return g_replaces;
}

void SetClonePath(const std::u16string& path, bool replacesExisting) {
  std::lock_guard lock(CloneLock);
  g_clonePath = path;
  g_replaces = replacesExisting;
}

// ---- The last image path ----

uint32_t LoadClonePath(std::u16string& out) {
  uint32_t size = 0;
  void* block = nullptr;
  if (!ReadWholeFile(JoinPath(GetDataFolder(), kClonePathFile), size, block)) return 0;
  std::u16string path;
  if (size >= 4 && size <= kClonePathFileMax && size % 2 == 0) {
    const auto* bytes = static_cast<const uint8_t*>(block);
    for (uint32_t i = 0; i < size; i += 2) path.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  FreeMem(block);
  if (path.empty() || path.front() != u'/' || path.find(u'\0') != std::u16string::npos) return 0;
  out = std::move(path);
  return 1;
}

bool SaveClonePath(const std::u16string& path) {
  if (path.empty() || path.size() * 2 > kClonePathFileMax) return false;
  std::string bytes;
  bytes.reserve(path.size() * 2);
  for (const char16_t c : path) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  const std::u16string folder = GetDataFolder();
  if (folder.empty() || !EnsureDataFolder()) return false;
  return ReplaceWholeFile(Os(folder), Os(JoinPath(folder, kClonePathFile)), bytes.data(),
                          static_cast<uint32_t>(bytes.size()));
}

// ---- Choosing the image file ----

bool IsTargetTheSourceFile(const std::u16string& target, const std::u16string& sourcePath) {
  return IsFileOfScannedDevice(target, sourcePath);
}

uint32_t ChooseCloneTarget(uint64_t imageBytes, const std::u16string& defaultName, const std::u16string& sourcePath) {
  std::u16string path;
  const CloneTargetPicker picker = g_picker.Get();
  if (!(picker ? picker : &NoTargetPicked)(defaultName, kCloneSuffix, path) || path.empty()) return 0;
  const std::u16string folder = ImageFolderOf(path);
  struct stat folderStat {};
  if (path.front() != u'/' || path.back() == u'/' || folder.empty() || path.find(u'\0') != std::u16string::npos ||
      stat(Os(folder).c_str(), &folderStat) != 0 || !S_ISDIR(folderStat.st_mode)) {
    return Refuse(u"ClonePathInvalid");
  }
  // The source is never written: not the file itself, nor anything on its device.
  struct stat existing {};
  const bool exists = lstat(Os(path).c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) return Refuse(u"CloneTargetNotFile");
  if (exists && IsTargetTheSourceFile(path, sourcePath)) return Refuse(u"CloneTargetOnSource");
  if (IsTargetOnScannedDevice(folder, sourcePath))
    return Refuse(u"CloneTargetOnSource", OnScannedDeviceNote(folder, sourcePath));
  if (exists && ShowMessage(GetLangText(u"CloneOverwriteAsk"), GetLangText(u"Yes"), GetLangText(u"No")) != 1) {
    return 0;
  }
  if (!CanCreateFileIn(folder)) return Refuse(u"CloneCreateFailed");
  struct statvfs fs {};
  if (statvfs(Os(folder).c_str(), &fs) != 0) return Refuse(u"ClonePathInvalid");
  if (g_checkSpace.load()) {
    struct stat root {};
    const bool onRoot = stat("/", &root) == 0 && root.st_dev == folderStat.st_dev;
    const int64_t margin = g_margin.load();
    const uint64_t need = imageBytes + (margin >= 0 ? static_cast<uint64_t>(margin)
                                                    : (onRoot ? kCloneMarginRoot : kCloneMarginOther));
    const unsigned __int128 free = static_cast<unsigned __int128>(fs.f_bavail) * fs.f_frsize;
    if (need < imageBytes || free < need) return Refuse(u"CloneSpaceShort");
  }
  SetClonePath(path, exists);
  // Only the device page's hint is lost when it cannot be kept, or is not written onto the source.
  if (!IsTargetOnScannedDevice(GetDataFolder(), sourcePath)) SaveClonePath(path);
  return 1;
}

// ---- The copy ----

CloneResult DiskCloneCopyLoop(ScanState* state) {
  CloneResult result;
  const VolumeRecord volume = ScannedDevice();
  // The image ends at the range's last sector; a range reaching past 2^64 bytes cannot be written.
  const uint64_t endSector = volume.startSector + volume.sectorCount;
  const uint64_t imageEnd = endSector <= (UINT64_MAX >> 9) ? endSector * kSectorSize : UINT64_MAX;
  result.rangeBytes = volume.sectorCount <= (UINT64_MAX >> 9) ? volume.sectorCount * kSectorSize : UINT64_MAX;
  if (volume.sectorCount != 0) {
    const uint64_t chunks = (ChunkStartOf(endSector - 1) - ChunkStartOf(volume.startSector)) / kChunkSectors + 1;
    result.blocksTotal = static_cast<uint32_t>(std::min<uint64_t>(chunks, UINT32_MAX));
  }
  ProgressBlock progress;
  progress.kind = kProgressDiskImage;
  progress.diskImage.blocksTotal = result.blocksTotal;
  progress.diskImage.rangeBytes = result.rangeBytes;
  PostProgressBlock(progress);

  const std::u16string path = ClonePath();
  const bool replaces = CloneReplacesExisting();
  // The image takes its name only once it is complete: an old file of that name stays whole until
  // then, and a copy that did not end never passes for the whole image.
  const int fd = path.empty() ? -1 : CreateTemporaryBeside(path, result.writtenPath);
  if (fd >= 0) GiveToDesktopUser(fd);
  if (path.empty() || fd < 0) {
    result.error = path.empty() ? ENOENT : errno;
    result.failedStep = u"CloneStepCreate";
    SetScanState(*state, kScanStopRequested);
    return result;
  }

  while (state->load() != kScanStopRequested) {
    // Read before the ring: a reader that finished had committed its last block already.
    const bool readerDone = IsReaderFinished();
    const std::byte* slot = AcquireRingReadSlot();
    if (!slot) {
      if (readerDone) break;
      WaitReadRingChange(100);
      continue;
    }
    const ScanBlock block = ViewRingBlock(slot);
    const uint64_t offset = block.firstSector <= (UINT64_MAX >> 9) ? block.firstSector * kSectorSize : UINT64_MAX;
    // The last block is cut at the range's end, so a whole-device image is the device byte for byte.
    const size_t bytes = offset >= imageEnd ? 0 : static_cast<size_t>(std::min<uint64_t>(kRingBlockDataBytes, imageEnd - offset));
    const bool written = WriteAllAt(fd, block.data, bytes, offset, result.error);
    const bool readOk = block.readOk;
    ReleaseRingReadSlot();
    if (!written) {
      result.failedStep = u"CloneStepWrite";
      SetScanState(*state, kScanStopRequested);
      break;
    }
    ++(readOk ? result.blocksGood : result.blocksFailed);
    progress.diskImage.blocksGood = result.blocksGood;
    progress.diskImage.blocksFailed = result.blocksFailed;
    PostProgressBlock(progress);
  }

  if (result.error == 0 && fsync(fd) != 0) {
    result.error = errno;
    result.failedStep = u"CloneStepSync";
  }
  if (close(fd) != 0 && result.error == 0) {
    result.error = errno;
    result.failedStep = u"CloneStepClose";
  }
  const bool allRead = IsReaderFinished() && ReaderCompletedPlan.load() != 0 &&
                       uint64_t{result.blocksGood} + result.blocksFailed >= result.blocksTotal;
  if (result.error == 0 && allRead) {
    // A replace renames over the old file; a new image takes no name that appeared meanwhile.
    const std::u16string folder = ImageFolderOf(path);
    const int folderFd = open(Os(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string from = Os(result.writtenPath.substr(result.writtenPath.rfind(u'/') + 1));
    const std::string to = Os(path.substr(path.rfind(u'/') + 1));
    const bool renamed = folderFd >= 0 && (replaces ? renameat(folderFd, from.c_str(), folderFd, to.c_str()) == 0
                                                    : RenameNoReplace(folderFd, from, to));
    if (!renamed) {
      result.error = errno;
      result.failedStep = u"CloneStepRename";
    } else {
      result.writtenPath = path;
      fsync(folderFd);
    }
    if (folderFd >= 0) close(folderFd);
  }
  if (result.error != 0) SetScanState(*state, kScanStopRequested);
  result.complete = result.error == 0 && allRead;
  return result;
}

std::u16string FormatCloneReport(const CloneResult& result, uint32_t finalState) {
  std::u16string text;
  if (result.error != 0) {
    text = FormatText(GetLangText(u"CloneFailed"),
                      {FormatArg(GetLangText(result.failedStep)), FormatArg(ErrorText(result.error))});
  } else {
    text = GetLangText(result.complete && finalState == kScanFinished ? u"CloneDone" : u"CloneStopped");
  }
  text += u"\n";
  ProgressBlock block;
  block.kind = kProgressDiskImage;
  block.diskImage.blocksGood = result.blocksGood;
  block.diskImage.blocksFailed = result.blocksFailed;
  block.diskImage.blocksTotal = result.blocksTotal;
  block.diskImage.rangeBytes = result.rangeBytes;
  std::u16string stats, time;
  uint32_t percent = 0;
  FormatCloneStatistics(stats, time, block, percent, result.unreadableSectors * kSectorSize, result.error != 0, true);
  text += stats + u"\n";
  if (!result.complete) {
    // A copy that did not end says how much of the range its file holds.
    const uint64_t held = std::min<uint64_t>((uint64_t{result.blocksGood} + result.blocksFailed) * kRingBlockDataBytes,
                                             result.rangeBytes);
    text += FormatText(GetLangText(u"CloneHolds"), {FormatArg(FormatByteSize(held)), FormatArg(FormatByteSize(result.rangeBytes))}) +
            u"\n";
  }
  if (result.writtenPath.empty()) return text;
  if (!result.complete) {
    // A replace that did not complete leaves the old file untouched and the copied part beside it.
    if (CloneReplacesExisting()) {
      text += FormatText(GetLangText(u"ClonePartialAt"), {FormatArg(ClonePath())}) + u" " + result.writtenPath;
    } else {
      text += GetLangText(u"CloneIncompleteAt") + u" " + result.writtenPath;
    }
    return text;
  }
  // The hint names the device page's tile by the text the tile itself shows.
  text += FormatText(GetLangText(u"CloneLoadHint"), {FormatArg(GetSoftCfg(u"ProName")), FormatArg(GetLangText(u"LoadDevImg"))}) +
          u"\n";
  text += GetLangText(u"CloneSavedAt") + u" " + result.writtenPath;
  return text;
}

uint32_t DiskCloneHandThread(ScanState* state) {
  ThreadBegin(u"DiskCloneHandThread");
  CloneResult result = DiskCloneCopyLoop(state);
  // Complete means the reader read its whole plan and every block is in the file, whatever the
  // state word says (a pause at the last block leaves it at 1).
  const uint32_t final = result.complete ? kScanFinished : kScanStopRequested;
  EndDeepScan(final);
  // The reader has ended: what it could not read of the blocks it salvaged is known.
  result.unreadableSectors = GetUnreadableSectors().sectors;
  {
    std::lock_guard lock(CloneLock);
    g_lastResult = result;
  }
  SetScanState(*state, final);
  ShowMessage(FormatCloneReport(result, final));
  ThreadEnd(u"DiskCloneHandThread");
  return 0;
}

uint32_t FormatCloneStatistics(std::u16string& stats, std::u16string& time, const ProgressBlock& block,
                               uint32_t& percent, uint64_t unreadableBytes, bool runFailed, bool ended) {
  const DiskImageProgress& p = block.diskImage;
  const uint64_t total = std::max<uint64_t>(p.blocksTotal, 1);
  const uint64_t handled = uint64_t{p.blocksGood} + p.blocksFailed;
  percent = static_cast<uint32_t>(std::min<uint64_t>(handled * 100 / total, 100));
  const auto bytes = [&p](uint64_t blocks) {
    const uint64_t b = blocks * kRingBlockDataBytes;
    return p.rangeBytes != 0 ? std::min(b, p.rangeBytes) : b;
  };
  const uint64_t lost = std::min(unreadableBytes, bytes(p.blocksGood));
  const uint64_t imaged = bytes(p.blocksGood) - lost, failed = bytes(p.blocksFailed) + lost;
  uint32_t rate = static_cast<uint32_t>(handled == 0 ? 100 : uint64_t{p.blocksGood} * 100 / handled);
  if (lost != 0) rate = static_cast<uint32_t>(imaged * 100 / (imaged + failed));  // 99 %, not 100 %, for one lost sector
  // At the end the rate is of the whole range: what the image holds of what was to be imaged.
  const uint64_t toImage = bytes(p.blocksTotal);
  if (ended && toImage != 0) {
    rate = static_cast<uint32_t>(static_cast<unsigned __int128>(imaged) * 100 / toImage);
    if (imaged < toImage) rate = std::min<uint32_t>(rate, 99);
  }
  // The rate counts what reached the image: a run that failed (a write, the flush, the close or the
  // rename) is not known to have put everything there, and one that put nothing there has none.
  if (runFailed) rate = handled == 0 ? 0 : std::min<uint32_t>(rate, 99);
  stats = FormatText(GetLangText(u"CloneStats"), {FormatArg(FormatByteSize(bytes(p.blocksTotal))), FormatArg(FormatByteSize(imaged)),
                                                  FormatArg(FormatByteSize(failed)), FormatArg(rate)});
  FormatScanProgress(time, handled * kChunkSectors, total * kChunkSectors);
  return 1;
}
