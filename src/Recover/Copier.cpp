#include "Recover/Copier.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "Base/CheckedHeap.h"
#include "Base/Paths.h"
#include "Base/Seams.h"
#include "Base/TextConvert.h"
#include "Base/TimeStamp.h"
#include "Base/Trace.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/HeapBytes.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/StoreQueries.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"
#include "ParseFileSystem/ParseNtfs/NtfsVolume.h"
#include "Recover/ContentCheck.h"
#include "Recover/Lznt1.h"
#include "Recover/TargetPlace.h"
#include "Recover/UnfinishedCopies.h"

namespace {

constexpr uint16_t kTagCopyBuffer = 1301;
constexpr uint16_t kTagMemoryReadBuffer = 1302;
constexpr uint32_t kStopWord = 2;
constexpr uint32_t kPieceBytes = kCopyPieceSectors * kSectorSize;
constexpr decltype(statfs::f_type) kFuseSuperMagic = 0x65735546;

bool Stopped(const std::atomic<uint32_t>* state) { return state && state->load() == kStopWord; }

uint64_t CeilSectors(uint64_t bytes) { return bytes / kSectorSize + (bytes % kSectorSize != 0 ? 1 : 0); }

// Whether sectors [lba, lba + count) reach past the device's last sector: ReadSectors cuts such a
// read at the end and fills the rest with zeros, which are not the file's bytes.
bool PastDeviceEnd(const DiskHandle& device, uint64_t lba, uint64_t count) {
  return count != 0 && (lba > device.lastLba || count - 1 > device.lastLba - lba);
}

// The verdict on a read of sectors [lba, lba + count): false with the reason when they could not
// all be had from the device.
bool CheckRead(bool read, const DiskHandle& device, uint64_t lba, uint32_t count, CopyFailure& failure) {
  if (PastDeviceEnd(device, lba, count)) {
    failure = CopyFailure::kPastDeviceEnd;
    return false;
  }
  if (!read) {
    failure = CopyFailure::kUnreadable;
    return false;
  }
  return true;
}

// Reads sectors for a copy: false with the reason when they cannot all be had from the device.
bool ReadForCopy(CopySession& session, const DiskHandle& device, uint8_t* buffer, uint64_t lba, uint32_t count,
                 CopyFailure& failure) {
  return CheckRead(session.ReadSectors(device, buffer, lba, count), device, lba, count, failure);
}

// The compression units of an NTFS file stored compressed, in file order. A unit stands for 16
// clusters of the file: 16 allocated clusters hold it as it is, none make it zeros, and any other
// count holds it in LZNT1, decoded within the unit. The extents are the NTFS producer's, in VCN
// order with their cluster counts; the units are aligned on VCN 0.
class CompressedUnits {
 public:
  // Reads `count` sectors at `lba` into `out`; false with the reason when they cannot be had.
  using SectorRead = std::function<bool(uint8_t* out, uint64_t lba, uint32_t count, CopyFailure& failure)>;
  enum class Unit { kData, kEnd, kFailed };

  // False when the extents cannot be taken as compressed units: no cluster counts, or clusters
  // above 4 KiB, which NTFS never compresses.
  bool Start(const FileExtentList& extents) {
    extents_ = &extents;
    extent_ = 0;
    inExtent_ = 0;
    spc_ = 0;
    for (const FileExtent& e : extents) {
      if (e.clusterCount == 0) continue;
      if (e.sectorCount % e.clusterCount == 0) spc_ = e.sectorCount / e.clusterCount;
      break;
    }
    return spc_ != 0 && spc_ <= kLznt1ChunkBytes / kSectorSize;
  }
  uint64_t ClusterBytes() const { return spc_ * kSectorSize; }
  size_t UnitBytes() const { return static_cast<size_t>(kUnitClusters * ClusterBytes()); }

  // Passes over `units` whole units without reading them (a read from the middle of the file).
  void SkipUnits(uint64_t units) {
    uint64_t left = units > UINT64_MAX / kUnitClusters ? UINT64_MAX : units * kUnitClusters;
    while (left != 0 && extent_ < extents_->size()) {
      const FileExtent& e = (*extents_)[extent_];
      const uint64_t available = e.clusterCount - std::min(inExtent_, e.clusterCount);
      if (available == 0) {
        ++extent_;
        inExtent_ = 0;
        continue;
      }
      const uint64_t take = std::min(available, left);
      inExtent_ += take;
      left -= take;
    }
  }

  // The next unit. kData: `bytes` points at its decoded bytes (in `stored` or `decoded`, each
  // UnitBytes() long) and `clusters` counts the clusters of the file it stands for. kFailed: the
  // unit could not be read or decoded (`failure` says why; `clusters` is set all the same, so a
  // copy can stand zeros in for it). kEnd: the runs end.
  Unit Next(const SectorRead& read, uint8_t* stored, uint8_t* decoded, const uint8_t*& bytes, uint64_t& clusters,
            CopyFailure& failure) {
    const uint64_t clusterBytes = ClusterBytes();
    clusters = 0;
    uint64_t allocated = 0;
    bool holes = false;
    bool readable = true;
    while (clusters < kUnitClusters && extent_ < extents_->size()) {
      const FileExtent& e = (*extents_)[extent_];
      const uint64_t take = std::min(kUnitClusters - clusters, e.clusterCount - std::min(inExtent_, e.clusterCount));
      if (take == 0) {
        ++extent_;
        inExtent_ = 0;
        continue;
      }
      if (e.sparse) {
        holes = true;
      } else if (readable) {
        // The allocated clusters of the unit are read end to end.
        const uint64_t lba = e.startSector + inExtent_ * spc_;
        if (e.sectorCount != e.clusterCount * spc_ || lba < e.startSector ||
            !read(stored + allocated * clusterBytes, lba, static_cast<uint32_t>(take * spc_), failure)) {
          readable = false;
        }
      }
      if (!e.sparse) allocated += take;
      clusters += take;
      inExtent_ += take;
    }
    if (clusters == 0) return Unit::kEnd;
    if (!readable) return Unit::kFailed;
    bytes = stored;
    if (allocated == 0) {
      std::memset(decoded, 0, UnitBytes());
      bytes = decoded;
    } else if (holes) {
      if (!DecodeLznt1Unit(stored, static_cast<size_t>(allocated * clusterBytes), decoded, UnitBytes())) {
        failure = CopyFailure::kDamagedCompression;
        return Unit::kFailed;
      }
      bytes = decoded;
    }
    return Unit::kData;
  }

 private:
  static constexpr uint64_t kUnitClusters = uint64_t{1} << kNtfsCompressionUnitShift;
  const FileExtentList* extents_ = nullptr;  // not owned
  uint64_t spc_ = 0;
  size_t extent_ = 0;
  uint64_t inExtent_ = 0;  // clusters of the current extent already taken
};

// The failure of a target whose write, flush, create or rename met errno `error`.
CopyFailure TargetFailureOf(int error, CopyFailure otherwise) {
  if (error == ENOSPC || error == EDQUOT) return CopyFailure::kNoRoom;
  if (error == EFBIG) return CopyFailure::kTooLarge;
  return otherwise;
}

// Writes one piece of the copy and advances the progress; false (outcome set) when the write fails.
bool WritePiece(TargetFile& file, const uint8_t* bytes, uint64_t count, ProgressBlock& progress, CopyOutcome& outcome) {
  if (!file.Write(bytes, count)) {
    outcome.targetError = file.LastError();
    outcome.failure = TargetFailureOf(file.LastError(), CopyFailure::kTargetWrite);
    return false;
  }
  if (outcome.check) outcome.check->Feed(bytes, static_cast<size_t>(count));
  progress.recover.bytesCopied += count;
  progress.recover.currentFileCopied += count;
  PostProgressBlock(progress);
  return true;
}

int CreateExclusive(int folderFd, const std::u16string& path) {
  return openat(folderFd, Utf16NameToUtf8(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                0644);
}

// Name candidate i of `name` (a name or a path): the name itself for 0, else "base (i).ext" with
// the extension lower-cased, or "name (i)" for a name without one.
std::u16string NameCandidate(const std::u16string& path, uint32_t i) {
  if (i == 0) return path;
  const size_t slash = path.rfind(u'/');
  const std::u16string folder = slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
  const std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
  std::u16string extension;
  std::u16string base = name;
  if (GetLowerExtension(name, extension)) base = name.substr(0, name.rfind(u'.'));
  std::u16string candidate = folder + base + U16(" (" + std::to_string(i) + ")");
  if (!extension.empty()) candidate += u"." + extension;
  return candidate;
}

// Creates path, or on a clash the first free "base (i).ext". -1 with errno set when none could be
// made; `made` gets the path that was created. folderFd is AT_FDCWD for a whole path.
int CreateUnique(int folderFd, const std::u16string& path, std::u16string& made) {
  for (uint32_t i = 0; i <= kMaxNameCandidates; ++i) {
    const std::u16string candidate = NameCandidate(path, i);
    const int fd = CreateExclusive(folderFd, candidate);
    if (fd >= 0 || errno != EEXIST) {
      made = candidate;
      return fd;
    }
  }
  // Every name is taken: the file fails rather than overwrite one.
  errno = EEXIST;
  return -1;
}

// The first free candidate of `finalName` ("name (1).ext"...) that the folder's record does not claim
// (`claimed`) and the program does not keep (`keptName`), taken by `take` (false with errno EEXIST
// where a file holds the name). `placed` gets it; false with errno set when none could be taken.
template <typename Take>
bool TakeFreeName(const std::u16string& finalName, const std::set<std::string>& claimed, const std::string& keptName,
                  std::u16string& placed, const Take& take) {
  for (uint32_t i = 0; i <= kMaxNameCandidates; ++i) {
    const std::u16string name = NameCandidate(finalName, i);
    const std::string osName = Utf16NameToUtf8(name);
    if ((!claimed.empty() && claimed.count(osName)) || IsNameKeptForTheProgram(osName, keptName)) continue;
    if (take(osName)) {
      placed = name;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

// The real name of a finished copy: `finalName` (replacing the file of that name when `replace`),
// or without replace, when a file holds that name, the first free candidate ("name (1).ext"...)
// that the folder's record does not claim for an unfinished copy (`claimed`). A name the program
// keeps for its own files (the record's, `keptName`) is neither given nor replaced: the copy takes
// the next free name, as on a clash. `placed` gets the name; false with errno set when none could be
// given (every name taken: the file fails rather than overwrite one).
bool GiveRealName(int folderFd, const std::u16string& unfinished, const std::u16string& finalName, bool replace,
                  const std::set<std::string>& claimed, const std::string& keptName, std::u16string& placed) {
  const std::string from = Utf16NameToUtf8(unfinished);
  if (replace && !IsNameKeptForTheProgram(Utf16NameToUtf8(finalName), keptName)) {
    const std::string to = Utf16NameToUtf8(finalName);
    // The file replaced may have been an unfinished copy: its name is a whole file's from now on.
    if (claimed.count(to)) ForgetUnfinished(folderFd, {to});
    if (renameat(folderFd, from.c_str(), folderFd, to.c_str()) != 0) return false;
    placed = finalName;
    return true;
  }
  return TakeFreeName(finalName, claimed, keptName, placed,
                      [&](const std::string& to) { return RenameNoReplace(folderFd, from, to); });
}

Seam<CopyStepHook> g_copyStepHook{"CopyStep", SeamSide::kEngine};

void NoCopyStep(CopyStep) {}

void TellCopyStep(CopyStep step) {
  if (const CopyStepHook hook = g_copyStepHook.Get()) hook(step);
}

// How an unnamed file is linked: through the open file itself (AT_EMPTY_PATH, which the system may
// allow only to a privileged caller) or through its link in /proc, which any caller may follow.
// Learnt at the first link that works, for the rest of the run.
enum class LinkForm : int8_t { kUnknown, kEmptyPath, kProc };
std::atomic<LinkForm> g_linkForm{LinkForm::kUnknown};

bool LinkThroughProc(int fd, int folderFd, const char* name) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, path, folderFd, name, AT_SYMLINK_FOLLOW) == 0;
}

// Links the open unnamed file fd under `name` in the folder; false with errno set (EEXIST when a
// file holds the name).
bool LinkOpenFile(int fd, int folderFd, const std::string& name) {
  if (g_linkForm.load(std::memory_order_relaxed) != LinkForm::kProc) {
    if (linkat(fd, "", folderFd, name.c_str(), AT_EMPTY_PATH) == 0) {
      g_linkForm.store(LinkForm::kEmptyPath, std::memory_order_relaxed);
      return true;
    }
    if (errno != ENOENT && errno != EPERM) return false;
  }
  if (!LinkThroughProc(fd, folderFd, name.c_str())) return false;
  g_linkForm.store(LinkForm::kProc, std::memory_order_relaxed);
  return true;
}

// Whether a link into the folder that failed with `error` says its file system (or the system: no
// /proc) does not link unnamed files, rather than that the name or the folder failed.
bool LinkFormRefused(int error, int folderFd) {
  struct stat folder {};
  return error == EPERM || error == EXDEV || error == EOPNOTSUPP || error == ENOSYS ||
         (error == ENOENT && fstat(folderFd, &folder) == 0 && folder.st_nlink != 0);
}

// The real name of an unnamed whole copy, by the rule GiveRealName follows without replace: the first
// free candidate that the record does not claim and the program does not keep, taken by linking the
// open file under it (a link fails on an existing name, as the no-replace rename does).
bool LinkRealName(int fd, int folderFd, const std::u16string& finalName, const std::set<std::string>& claimed,
                  const std::string& keptName, std::u16string& placed) {
  return TakeFreeName(finalName, claimed, keptName, placed,
                      [&](const std::string& to) { return LinkOpenFile(fd, folderFd, to); });
}

// A copy of the fields of a store record that the copy needs, taken under the store's lock.
struct RecordFacts {
  FileRecord record;  // pointers cleared: the copy owns nothing
  FileExtentList extents;
  bool haveExtents = false;
  VolumeRecord reach;  // the device it is read from (ReadReachOf)
};

bool ResolveUnderLock(FoundFileStore& store, uint32_t a, uint32_t n, const VolumeRecord& device, RecordFacts& facts) {
  StoreReadLock lock(store.StoreLock);
  const FileRecord* r = ResolveNode(store, a, n);
  if (!r) return false;
  facts.reach = ReadReachOf(store, a, n, device);
  facts.record = *r;
  facts.record.name = nullptr;
  facts.record.extra = nullptr;
  facts.record.children = nullptr;
  facts.record.thumbnail = nullptr;
  facts.haveExtents = GetNodeExtents(facts.extents, store, a, n);
  return true;
}

}  // namespace

namespace {

// The end of a copy: runs that end before the file does leave it short, which is no success; a
// failed copy in mode 0 cuts the target back to empty.
uint32_t FinishCopy(TargetFile& file, uint32_t result, uint64_t written, uint64_t size, uint32_t copyMode,
                    CopyOutcome& outcome) {
  if (result && written < size) {
    outcome.failure = CopyFailure::kNoData;
    result = 0;
  }
  if (!result && copyMode == kCopyModeEmptyOnFailure) file.TruncateToEmpty();
  return result;
}

}  // namespace

// ---- Outcomes and the job's buffer ----

const char* CopyFailureText(CopyFailure failure) {
  switch (failure) {
    case CopyFailure::kNone: return "";
    case CopyFailure::kNotAFile: return "not a file";
    case CopyFailure::kOnScannedDevice: return "the target lies on the device being recovered from";
    case CopyFailure::kTargetNotCreated: return "the target file could not be created";
    case CopyFailure::kTargetWrite: return "writing the target failed";
    case CopyFailure::kNoRoom: return "the target disk is full";
    case CopyFailure::kTooLarge: return "the target's file system does not take files this large";
    case CopyFailure::kNotNamed: return "the whole copy could not be given its name";
    case CopyFailure::kFolderNotMade: return "its folder could not be made";
    case CopyFailure::kTargetGone: return "the target folder went away";
    case CopyFailure::kNoData: return "where the file's data lies is unknown";
    case CopyFailure::kEncrypted: return "the data is stored encrypted and is not decoded";
    case CopyFailure::kUnreadable: return "a piece of the data could not be read";
    case CopyFailure::kPastDeviceEnd: return "a piece of the data lies past the end of the device";
    case CopyFailure::kDamagedCompression: return "a compressed unit of the data is damaged";
    case CopyFailure::kStopped: return "stopped";
  }
  return "unknown";
}

uint8_t* CopySession::Get(size_t bytes) {
  if (bytes > size_ || !bytes_) {
    // Not zeroed: each read fills what it uses.
    bytes_.reset(new uint8_t[std::max<size_t>(bytes, 1)]);
    size_ = std::max<size_t>(bytes, 1);
  }
  return bytes_.get();
}

bool CopySession::ReadSectors(const DiskHandle& device, uint8_t* out, uint64_t lba, uint32_t count) {
  if (count == 0 || count > kReadWindowSectors || PastDeviceEnd(device, lba, count))
    return ::ReadSectors(device, out, lba, count);
  // The sectors lie in a window (the one used last is looked at first: files side by side).
  const auto holds = [&](const ReadWindow& w) {
    return w.count != 0 && lba >= w.lba && lba - w.lba <= w.count - count && device.fd == w.fd && device.path == w.path;
  };
  ReadWindow* window = lastWindow_ && holds(*lastWindow_) ? lastWindow_ : nullptr;
  for (size_t k = 0; !window && k < kReadWindows; ++k) {
    if (holds(windows_[k])) window = &windows_[k];
  }
  if (!window) {
    window = &windows_[0];
    for (ReadWindow& w : windows_)
      if (w.lastUse < window->lastUse) window = &w;
    if (!window->bytes) window->bytes = std::make_unique_for_overwrite<uint8_t[]>(size_t{kReadWindowSectors} * kSectorSize);
    window->count = 0;
    const uint64_t start = lba - lba % kReadWindowSectors;
    const uint32_t sectors = static_cast<uint32_t>(std::min<uint64_t>(kReadWindowSectors, device.lastLba - start + 1));
    if (lba - start > sectors - count || !::ReadSectors(device, window->bytes.get(), start, sectors))
      return ::ReadSectors(device, out, lba, count);
    window->lba = start;
    window->count = sectors;
    window->fd = device.fd;
    window->path = device.path;
  }
  window->lastUse = ++windowUses_;
  lastWindow_ = window;
  std::memcpy(out, window->bytes.get() + (lba - window->lba) * kSectorSize, size_t{count} * kSectorSize);
  return true;
}

const DiskHandle* CopySession::Device(const VolumeRecord& volume) {
  DiskHandle& open = device_.Get();
  if (!open.IsOpen() || open.path != volume.devicePath) {
    for (ReadWindow& w : windows_) w.count = 0;
    device_ = OwnedDiskHandle();
    if (!OpenVolumeDevice(volume, device_.Get())) return nullptr;
    deviceBytes_ = GetDeviceSize(device_.Get());
    return &device_.Get();
  }
  // Same device: only the volume's limits change.
  if (volume.sectorCount == 0) {
    LastReadError.store(EINVAL);
    return nullptr;
  }
  open.name = volume.name;
  open.lastLba = volume.sectorCount == kUnknownSectorCount ? kUnknownSectorCount
                                                           : volume.startSector + volume.sectorCount - 1;
  // As OpenVolumeDevice: no further than the device itself goes (its size asked once an opening).
  if (deviceBytes_ >= kSectorSize) open.lastLba = std::min(open.lastLba, deviceBytes_ / kSectorSize - 1);
  return &open;
}

void CopySession::SetSourceDevice(const VolumeRecord& device) { source_ = device; }

std::string CopySession::NewRunMark() {
  uint64_t words[2] = {};
  if (getrandom(words, sizeof words, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof words)) {
    // Without the kernel's random bytes (early at boot), the time and the process tell runs apart.
    words[0] = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    words[1] = (static_cast<uint64_t>(getpid()) << 32) ^
               static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(words[0]),
                static_cast<unsigned long long>(words[1]));
  return text;
}

VolumeRecord CopySession::SourceDevice() const { return source_ ? *source_ : ScannedDevice(); }

const DesktopOwner& CopySession::Owner() {
  if (!owner_) owner_ = OwnerOfUserFiles();
  return *owner_;
}

bool CopySession::IsTargetOnScannedDevice(const std::u16string& folder, const std::u16string& devicePath) {
  if (!haveCheck_ || folder != checkedFolder_ || devicePath != checkedDevice_) {
    checkedOnDevice_ = ::IsTargetOnScannedDevice(folder, devicePath);
    checkedFolder_ = folder;
    checkedDevice_ = devicePath;
    haveCheck_ = true;
  }
  return checkedOnDevice_;
}

// ---- The target file ----

TargetFile::~TargetFile() {
  if (fd_ >= 0) close(fd_);
}

bool TargetFile::Write(const void* bytes, uint64_t count) {
  if (fd_ < 0) return false;
  const auto* p = static_cast<const uint8_t*>(bytes);
  while (count > 0) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(count, 1u << 30));
    const ssize_t n = write(fd_, p, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n == 0 ? ENOSPC : errno;
      return false;
    }
    p += n;
    count -= static_cast<uint64_t>(n);
    written_ += static_cast<uint64_t>(n);
  }
  return true;
}

bool TargetFile::TruncateToEmpty() {
  if (fd_ < 0 || ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) return false;
  written_ = 0;
  return true;
}

bool SetFileTimes(int fd, PackedTimestamp accessed, PackedTimestamp modified) {
  FileTime a = 0;
  FileTime m = 0;
  if (fd < 0 || !TimestampToFileTime(accessed, a) || !TimestampToFileTime(modified, m)) return false;
  auto toSpec = [](FileTime t) {
    timespec s{};
    s.tv_sec = static_cast<time_t>(static_cast<int64_t>(t / kFileTimeTicksPerSecond) -
                                   static_cast<int64_t>(kUnixEpochFileTime / kFileTimeTicksPerSecond));
    s.tv_nsec = static_cast<long>((t % kFileTimeTicksPerSecond) * 100);
    return s;
  };
  const timespec times[2] = {toSpec(a), toSpec(m)};
  return futimens(fd, times) == 0;
}

bool TargetFile::Sync() {
  if (fd_ < 0) return false;
  if (fsync(fd_) == 0) return true;
  error_ = errno;
  return false;
}

bool TargetFile::Close() {
  if (fd_ < 0) return false;
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) == 0) return true;
  error_ = errno;
  return false;
}

void TargetFile::Adopt(int fd, const std::u16string& path) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  path_ = path;
  written_ = 0;
  error_ = 0;
}

bool IsNameKeptForTheProgram(std::string_view name, std::string_view keptName) {
  return IsNameKeptForRecords(name) || (!keptName.empty() && SameAsciiNoCase(name, keptName));
}

std::u16string NameNotKept(const std::u16string& name, std::string_view keptName) {
  // The names kept for records begin with a dot.
  if (keptName.empty() && (name.empty() || name[0] != u'.')) return name;
  for (uint32_t i = 0; i <= kMaxNameCandidates; ++i) {
    std::u16string candidate = NameCandidate(name, i);
    if (!IsNameKeptForTheProgram(Utf16NameToUtf8(candidate), keptName)) return candidate;
  }
  return name;
}

uint32_t OpenUniqueTargetFileAt(TargetFile& file, int folderFd, std::u16string name, std::u16string& made) {
  name = FitNameLength(SanitizeDiskName(name));
  int fd = CreateUnique(folderFd, name, made);
  if (fd < 0 && errno != EEXIST) {
    // SanitizeLastPathPart repairs the last component of a path: give it one to work on.
    std::u16string repaired = u"/./" + name;
    if (SanitizeLastPathPart(repaired)) fd = CreateUnique(folderFd, repaired.substr(3), made);
  }
  if (fd < 0) return 0;
  file.Adopt(fd, made);
  return 1;
}

std::u16string FitNameLength(std::u16string name) {
  FitLastPathPartToNameLimit(name);
  return name;
}

std::u16string UnfinishedNameOf(std::u16string_view name, uint32_t clash) {
  const std::u16string tail = (clash != 0 ? U16(" (" + std::to_string(clash) + ")") : std::u16string()) +
                              std::u16string(kUnfinishedSuffix);
  // 255 bytes in all, with room for " (1023)": the front of a long name is kept, whole characters.
  constexpr size_t kRoom = 255 - 7 - 13;
  size_t units = 0;
  size_t bytes = 0;
  while (units < name.size()) {
    const char16_t c = name[units];
    const bool pair = c >= 0xD800 && c <= 0xDBFF && units + 1 < name.size();
    const size_t size = pair ? 4 : c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    if (bytes + size > kRoom) break;
    bytes += size;
    units += pair ? 2 : 1;
  }
  return std::u16string(name.substr(0, units)) + tail;
}

// ---- Copies ----

uint32_t CopyExtentsToFile(TargetFile& file, const DiskHandle& device, const std::atomic<uint32_t>* state,
                           ProgressBlock& progress, const FileExtentList& extents, uint64_t size,
                           uint32_t copyMode, CopySession& buffer, CopyOutcome& outcome, uint32_t headSkip) {
  if (extents.empty()) return 1;
  if (headSkip >= kSectorSize || size > UINT64_MAX - kSectorSize) headSkip = 0;
  // The extents hold the file from byte headSkip of their first sector on: `total` bytes are read.
  const uint64_t total = size + headSkip;
  // The buffer needs no more than the file: a small file takes a small buffer.
  uint8_t* bytes = buffer.Get(static_cast<size_t>(std::min<uint64_t>(kPieceBytes, CeilSectors(total) * kSectorSize)));
  uint64_t written = 0;  // bytes read through, the skipped head included
  uint32_t result = 1;
  for (const FileExtent& e : extents) {
    if (written >= total || !result) break;
    const uint64_t sectors = std::min(e.sectorCount, CeilSectors(total - written));
    for (uint64_t at = 0; at < sectors; at += kCopyPieceSectors) {
      if (Stopped(state)) {
        outcome.failure = CopyFailure::kStopped;
        result = 0;
        break;
      }
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kCopyPieceSectors, sectors - at));
      const uint64_t count = std::min<uint64_t>(uint64_t{n} * kSectorSize, total - written);
      const uint64_t skip = written < headSkip ? std::min<uint64_t>(headSkip - written, count) : 0;
      if (e.sparse) {
        std::memset(bytes, 0, static_cast<size_t>(n) * kSectorSize);
      } else {
        CopyFailure failure = CopyFailure::kUnreadable;
        if (e.startSector > UINT64_MAX - at || !ReadForCopy(buffer, device, bytes, e.startSector + at, n, failure)) {
          // Mode 2 writes what the read left: zeros where it failed.
          if (copyMode != kCopyModeZeroFill) {
            outcome.failure = failure;
            result = 0;
            break;
          }
          ++outcome.unreadablePieces;
          outcome.unreadableBytes += count - skip;
        }
      }
      if (!WritePiece(file, bytes + skip, count - skip, progress, outcome)) {
        Trace(u"Recovery target write failed: " + file.Path());
        result = 0;
        break;
      }
      written += count;
      buffer.BetweenPieces();
    }
  }
  return FinishCopy(file, result, written - std::min<uint64_t>(written, headSkip), size, copyMode, outcome);
}

VolumeRecord ReadReachOf(const FoundFileStore& store, uint32_t a, uint32_t n, const VolumeRecord& device) {
  VolumeRecord reach = device;
  const ViewNode* node = IsViewAddress(a) ? GetVisibleViewNode(store, a, n, false) : nullptr;
  const VolumeRecord* volume = StoreVolume(store, node ? node->volumeIndex : a);
  if (volume && volume->fsKind == kFsKindCarved && device.sectorCount != kUnknownSectorCount &&
      device.diskSectors > device.startSector && device.diskSectors - device.startSector > device.sectorCount) {
    reach.sectorCount = device.diskSectors - device.startSector;
  }
  return reach;
}

uint32_t FileHeadSkip(const FileRecord& record) {
  // A rebuilt MTS video whose first run begins inside its first sector keeps that packet offset
  // in the field that counts the files below a folder.
  if (record.typeId == kMtsVideoTypeId && (record.flags & kFlagFragmentedVideo) && !IsFolderRecord(record) &&
      record.filesBelow < kSectorSize)
    return record.filesBelow;
  return 0;
}

uint32_t CopyCompressedToFile(TargetFile& file, const DiskHandle& device, const std::atomic<uint32_t>* state,
                              ProgressBlock& progress, const FileExtentList& extents, uint64_t size,
                              uint32_t copyMode, CopySession& buffer, CopyOutcome& outcome) {
  CompressedUnits units;
  if (!units.Start(extents)) {
    outcome.failure = CopyFailure::kEncrypted;
    return 0;
  }
  const size_t unitBytes = units.UnitBytes();
  uint8_t* stored = buffer.Get(2 * unitBytes);
  uint8_t* decoded = stored + unitBytes;
  const CompressedUnits::SectorRead read = [&](uint8_t* out, uint64_t lba, uint32_t count, CopyFailure& failure) {
    return ReadForCopy(buffer, device, out, lba, count, failure);
  };
  uint64_t written = 0;
  uint32_t result = 1;
  while (written < size && result) {
    if (Stopped(state)) {
      outcome.failure = CopyFailure::kStopped;
      result = 0;
      break;
    }
    const uint8_t* unit = nullptr;
    uint64_t clusters = 0;
    CopyFailure failure = CopyFailure::kUnreadable;
    const CompressedUnits::Unit got = units.Next(read, stored, decoded, unit, clusters, failure);
    if (got == CompressedUnits::Unit::kEnd) break;  // the runs end before the file does
    const uint64_t count = std::min<uint64_t>(clusters * units.ClusterBytes(), size - written);
    if (got == CompressedUnits::Unit::kFailed) {
      if (copyMode != kCopyModeZeroFill) {
        outcome.failure = failure;
        result = 0;
        break;
      }
      std::memset(decoded, 0, unitBytes);
      unit = decoded;
      ++outcome.unreadablePieces;
      outcome.unreadableBytes += count;
    }
    if (!WritePiece(file, unit, count, progress, outcome)) {
      result = 0;
      break;
    }
    written += count;
    buffer.BetweenPieces();
  }
  return FinishCopy(file, result, written, size, copyMode, outcome);
}

uint32_t CopyResidentToFile(TargetFile& file, const DiskHandle& device, const FileRecord& record,
                            ProgressBlock& progress, CopySession& session) {
  if (record.size > kMftRecordMaxBytes) return 0;
  uint8_t value[kMftRecordMaxBytes];
  const uint32_t size = static_cast<uint32_t>(record.size);
  const MftSectorReader read = [&](uint8_t* out, uint64_t lba, uint32_t count) {
    return session.ReadSectors(device, out, lba, count);
  };
  if (ReadResidentDataAt(value, read, record.location, 0, size) != size) return 0;
  if (!file.Write(value, size)) return 0;
  progress.recover.bytesCopied += size;
  progress.recover.currentFileCopied += size;
  PostProgressBlock(progress);
  return 1;
}

uint64_t ReadExtentsToMemory(const DiskHandle& device, const FileExtentList& extents, uint64_t offset,
                             void* destination, uint64_t count) {
  if (!destination) return 0;
  count = std::min<uint64_t>(count, CheckedBlockSize(destination));
  if (count == 0) return 0;
  HeapBytes buffer = AllocHeapBytes(kPieceBytes, kTagMemoryReadBuffer);
  const uint64_t head = offset % kSectorSize;
  uint64_t delivered = 0;
  uint64_t position = 0;  // file byte of the current extent's first sector
  bool first = true;
  for (const FileExtent& e : extents) {
    const uint64_t extentBytes = e.sectorCount > UINT64_MAX / kSectorSize ? UINT64_MAX : e.sectorCount * kSectorSize;
    if (position <= offset && extentBytes <= offset - position) {
      position = extentBytes > UINT64_MAX - position ? UINT64_MAX : position + extentBytes;
      continue;
    }
    uint64_t startInExtent = 0;
    if (first && offset > position) startInExtent = (offset - position) / kSectorSize;
    const uint64_t wanted = first ? CeilSectors(head + count) : CeilSectors(count - delivered);
    const uint64_t sectors = std::min(wanted, e.sectorCount - startInExtent);
    for (uint64_t at = 0; at < sectors; at += kCopyPieceSectors) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kCopyPieceSectors, sectors - at));
      const uint64_t lba = e.startSector + startInExtent + at;
      if (e.sparse) {
        std::memset(buffer.get(), 0, static_cast<size_t>(n) * kSectorSize);
      } else if (e.startSector > UINT64_MAX - startInExtent - at || !ReadSectors(device, buffer.get(), lba, n) ||
                 PastDeviceEnd(device, lba, n)) {
        return delivered;
      }
      const uint64_t skip = first ? head : 0;
      first = false;
      const uint64_t take = std::min<uint64_t>(uint64_t{n} * kSectorSize - skip, count - delivered);
      std::memcpy(static_cast<uint8_t*>(destination) + delivered, buffer.get() + skip, static_cast<size_t>(take));
      delivered += take;
      if (delivered == count) return delivered;
    }
    position = extentBytes > UINT64_MAX - position ? UINT64_MAX : position + extentBytes;
  }
  return delivered;
}

uint64_t ReadCompressedToMemory(const DiskHandle& device, const FileExtentList& extents, uint64_t offset,
                                void* destination, uint64_t count) {
  if (!destination) return 0;
  count = std::min<uint64_t>(count, CheckedBlockSize(destination));
  CompressedUnits units;
  if (count == 0 || !units.Start(extents)) return 0;
  const size_t unitBytes = units.UnitBytes();
  HeapBytes buffer = AllocHeapBytes(static_cast<uint32_t>(2 * unitBytes), kTagMemoryReadBuffer);
  uint8_t* stored = buffer.get();
  uint8_t* decoded = stored + unitBytes;
  const CompressedUnits::SectorRead read = [&](uint8_t* out, uint64_t lba, uint32_t sectors, CopyFailure& failure) {
    return CheckRead(ReadSectors(device, out, lba, sectors), device, lba, sectors, failure);
  };
  units.SkipUnits(offset / unitBytes);
  uint64_t skip = offset % unitBytes;
  uint64_t delivered = 0;
  while (delivered < count) {
    const uint8_t* unit = nullptr;
    uint64_t clusters = 0;
    CopyFailure failure = CopyFailure::kNone;
    if (units.Next(read, stored, decoded, unit, clusters, failure) != CompressedUnits::Unit::kData) break;
    const uint64_t unitFileBytes = clusters * units.ClusterBytes();
    if (skip >= unitFileBytes) break;  // a short last unit ends before the offset
    const uint64_t take = std::min(unitFileBytes - skip, count - delivered);
    std::memcpy(static_cast<uint8_t*>(destination) + delivered, unit + skip, static_cast<size_t>(take));
    delivered += take;
    skip = 0;
  }
  return delivered;
}

uint64_t ReadFoundFileBytes(void* destination, const FileRecord& record, const DiskHandle& device,
                            const FileExtentList& extents, uint64_t offset, uint64_t count) {
  if (!destination || count > kMaxFoundFileRead) return 0;
  // Data stored in a form not decoded here is not the content, and data that cannot be located
  // has none: nothing is better than wrong bytes.
  if (record.flags & (kFlagUndecodedData | kFlagDataUnlocated)) return 0;
  if (record.flags & kFlagCompressedData) return ReadCompressedToMemory(device, extents, offset, destination, count);
  if (record.flags & kFlagResident) {
    uint8_t value[kMftRecordMaxBytes];
    const uint32_t wanted = static_cast<uint32_t>(
        std::min<uint64_t>({count, kMftRecordMaxBytes, uint64_t{CheckedBlockSize(destination)}}));
    const uint32_t n = ReadResidentDataAt(value, device, record.location, offset, wanted);
    if (n) std::memcpy(destination, value, n);
    return n;
  }
  const uint32_t skip = FileHeadSkip(record);
  if (offset > UINT64_MAX - skip) return 0;
  return ReadExtentsToMemory(device, extents, offset + skip, destination, count);
}

// ---- Whole operations ----

namespace {

// What tells a found file from another of the same name, in a run and in a later one: its disk (by
// its size and model, not the node it is open through, which a card may change), where its data
// begins, its size and its time. A digest, so that the mark holds no text of the disk.
std::string FoundFileKey(const VolumeRecord& device, const FileRecord& record, const FileExtentList& extents) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  const auto add = [&hash](const void* bytes, size_t size) {
    for (size_t k = 0; k < size; ++k) {
      hash ^= static_cast<const uint8_t*>(bytes)[k];
      hash *= 1099511628211ull;
    }
  };
  const uint64_t start = extents.empty() ? 0 : extents.front().startSector;
  const uint64_t numbers[] = {device.diskSectors, record.location, record.size, record.modified, start};
  add(numbers, sizeof numbers);
  add(device.diskModel.data(), device.diskModel.size() * sizeof(char16_t));
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

uint32_t Refuse(CopyOutcome& outcome, CopyFailure failure, const std::u16string& targetPath) {
  outcome.failure = failure;
  Trace(U16(std::string("Recovery failed: ") + CopyFailureText(failure) + ": ") + targetPath);
  return 0;
}

// Opens the unfinished file of a copy of `name` in the folder, made and marked by `create` (the
// name to make, the real name it is for: -1 with errno set when it could not be made). Which real
// name the copy gets is decided when it is named (GiveRealName), not looked up per copy here. A name
// the target's file system refuses is repaired once (SanitizeLastPathPart). False with errno set
// when nothing could be made.
using UnfinishedCreator = std::function<int(const std::u16string& made, const std::u16string& finalName)>;
bool OpenUnfinished(TargetFile& file, std::u16string& name, const UnfinishedCreator& create) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::u16string& finalName = name;
    int fd = -1;
    std::u16string made;
    // An unfinished file of that name may be kept from an earlier stopped copy: it stays.
    for (uint32_t clash = 0; clash <= kMaxNameCandidates && fd < 0; ++clash) {
      made = UnfinishedNameOf(finalName, clash);
      fd = create(made, finalName);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd >= 0) {
      file.Adopt(fd, made);
      return true;
    }
    if (errno == EEXIST || errno == ENOSPC || errno == EDQUOT || errno == ENOENT || errno == EACCES ||
        errno == EROFS || attempt != 0)
      return false;
    std::u16string repaired = u"/./" + name;
    if (!SanitizeLastPathPart(repaired)) return false;
    name = repaired.substr(3);
  }
  return false;
}

// Opens an unnamed file in the folder for a copy (O_TMPFILE; read back should it have to be kept).
// False when none was made: a file system that makes none (FAT, exFAT, most FUSE and network file
// systems) is not asked again for this folder.
bool OpenUnnamed(TargetFile& file, const OpenFolder& folder) {
  if (!folder.TakesUnnamedCopies()) return false;
  const int fd = openat(folder.Fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOSYS) folder.RefusedUnnamedCopies();
    return false;
  }
  file.Adopt(fd, u"");
  return true;
}

// What keeping an unnamed copy under its unfinished name made of it.
struct KeptUnnamed {
  std::u16string unfinished;
  UnfinishedMark mark = UnfinishedMark::kNone;
  UnfinishedOf of;
  dev_t device = 0;
  ino_t inode = 0;
  int flushError = 0;  // the flush asked for failed (what was written stays)
};

// Keeps the bytes of the unnamed copy `fd` (at most kUnnamedCopyMaxBytes) as a copy is kept when it
// was made under its unfinished name: in a file made and marked under that name (OpenUnfinished), of
// `of` (whose real name and source it takes; `finalName` may be repaired), the owner's, with the
// found file's times when `setTimes`, flushed when `flush`. The unnamed copy is closed first, so a
// full disk has the room it held. False with errno set when nothing was kept.
bool KeepUnnamedBytes(HeldFd& fd, const OpenFolder& folder, std::u16string& finalName, const UnfinishedOf& of,
                      const DesktopOwner& owner, bool setTimes, PackedTimestamp modified, bool flush,
                      KeptUnnamed& kept) {
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0) return false;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kUnnamedCopyMaxBytes) {
    errno = EFBIG;
    return false;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = pread(fd.Get(), bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    at += static_cast<size_t>(n);
  }
  fd.Reset();
  const int folderFd = folder.Fd();
  const auto create = [&](const std::u16string& made, const std::u16string& realName) {
    kept.of = UnfinishedOf{Utf16NameToUtf8(realName), of.source, of.run};
    return CreateMarkedUnfinished(folderFd, folder.Attributes(), Utf16NameToUtf8(made), kept.of, owner, kept.mark);
  };
  TargetFile file;
  if (!OpenUnfinished(file, finalName, create)) return false;
  kept.unfinished = file.Path();
  GiveToOwner(file.Fd(), owner);
  if (!file.Write(bytes.data(), bytes.size())) {
    const int error = file.LastError();
    file.Close();
    RemoveOwnUnfinished(folderFd, Utf16NameToUtf8(kept.unfinished));
    errno = error;
    return false;
  }
  if (setTimes) SetFileTimes(file.Fd(), modified, modified);
  if (flush && !file.Sync()) kept.flushError = file.LastError();
  struct stat made {};
  if (fstat(file.Fd(), &made) == 0) {
    kept.device = made.st_dev;
    kept.inode = made.st_ino;
  }
  if (!file.Close() && kept.flushError == 0) kept.flushError = file.LastError();
  return true;
}

}  // namespace

uint32_t SaveFoundFileAt(FoundFileStore& store, const std::atomic<uint32_t>* state, const SharedFolder& folder,
                         const std::u16string& name, ProgressBlock& progress, uint32_t a, uint32_t n,
                         uint32_t copyMode, TargetName naming, CopySession& buffer, CopyOutcome& outcome,
                         UnnamedCopy* deferName) {
  const int folderFd = folder->Fd();
  outcome = CopyOutcome{};
  RecordFacts facts;
  const VolumeRecord sourceDevice = buffer.SourceDevice();
  if (!ResolveUnderLock(store, a, n, sourceDevice, facts) || IsFolderRecord(facts.record)) {
    outcome.failure = CopyFailure::kNotAFile;
    return 0;
  }
  const FileRecord& record = facts.record;
  // What cannot be copied is refused before the target is made, so no empty or misleading file
  // is left behind: data whose place is unknown (its size is not to be trusted either), data
  // that is not decoded, and data without extents.
  if (record.flags & kFlagDataUnlocated) return Refuse(outcome, CopyFailure::kNoData, name);
  if (record.size != 0 && (record.flags & kFlagUndecodedData)) return Refuse(outcome, CopyFailure::kEncrypted, name);
  if (record.size != 0 && !facts.haveExtents) return Refuse(outcome, CopyFailure::kNoData, name);
  std::u16string finalName = FitNameLength(SanitizeDiskName(name));
  TargetFile file;
  // Marked as it is made, before a byte is written: a later run may take away only what it proves
  // unfinished. A small copy of a batch that is not to replace a file is made without a name
  // instead, and needs no mark unless it has to be kept after all.
  const std::string source = FoundFileKey(sourceDevice, record, facts.extents);
  UnfinishedOf of;
  UnfinishedMark mark = UnfinishedMark::kNone;
  const auto create = [&](const std::u16string& made, const std::u16string& realName) {
    of = UnfinishedOf{Utf16NameToUtf8(realName), source, buffer.RunMark()};
    return CreateMarkedUnfinished(folderFd, folder->Attributes(), Utf16NameToUtf8(made), of, buffer.Owner(), mark);
  };
  const bool unnamed = deferName && naming == TargetName::kUnique && record.size <= kUnnamedCopyMaxBytes &&
                       OpenUnnamed(file, *folder);
  if (unnamed) {
    of = UnfinishedOf{Utf16NameToUtf8(finalName), source, buffer.RunMark()};
  } else if (!OpenUnfinished(file, finalName, create)) {
    outcome.targetError = errno;
    return Refuse(outcome, TargetFailureOf(errno, CopyFailure::kTargetNotCreated), finalName);
  }
  const std::u16string unfinished = file.Path();
  // The user's from the start: what a failed copy keeps is theirs as much as a whole one.
  GiveToOwner(file.Fd(), buffer.Owner());
  struct stat made {};
  if (fstat(file.Fd(), &made) == 0) buffer.SetBeingWritten(std::make_pair(made.st_dev, made.st_ino));
  // Until this copy returns, a batch named between its pieces leaves it alone.
  struct WritingEnds {
    CopySession& session;
    ~WritingEnds() { session.SetBeingWritten(std::nullopt); }
  } writingEnds{buffer};

  uint32_t result = 1;
  // A file whose place was guessed may prove its bytes its own by its checksums as they pass.
  std::optional<ContentCheck> check;
  if (WantsContentCheck(record)) outcome.check = &check.emplace(record.size);
  if (record.size != 0) {
    const DiskHandle* handle = buffer.Device(facts.reach);
    if (!handle) {
      outcome.failure = CopyFailure::kUnreadable;
      result = 0;
    } else if (record.flags & kFlagResident) {
      result = CopyResidentToFile(file, *handle, record, progress, buffer);
      if (!result) {
        outcome.targetError = file.LastError();
        outcome.failure = file.LastError() != 0 ? TargetFailureOf(file.LastError(), CopyFailure::kTargetWrite)
                                                : CopyFailure::kUnreadable;
      }
    } else if (record.flags & kFlagCompressedData) {
      result = CopyCompressedToFile(file, *handle, state, progress, facts.extents, record.size, copyMode, buffer,
                                    outcome);
    } else {
      result = CopyExtentsToFile(file, *handle, state, progress, facts.extents, record.size, copyMode, buffer,
                                 outcome, FileHeadSkip(record));
    }
  }
  outcome.check = nullptr;
  // Closed once written, but for a copy made without a name, which is held until its batch is named
  // (a batch holds no more of them than UnnamedCopyBound). A close that fails fails the copy.
  dev_t device = 0;
  ino_t inode = 0;
  if (result) {
    // The found file's modification time, as last access and last write, set through the open
    // file: nothing is written after it, and the flush that makes the copy durable covers it.
    const bool setTimes = record.size != 0 && record.created != 0;
    device = made.st_dev;
    inode = made.st_ino;
    if (unnamed) {
      // Held open until its batch is flushed and it is linked under its name.
      if (setTimes) SetFileTimes(file.Fd(), record.modified, record.modified);
    } else if (deferName && folder->EndsCopiesAside()) {
      buffer.EndCopyAside(file.Release(), setTimes, record.modified);
    } else if (setTimes) {
      SetFileTimes(file.Fd(), record.modified, record.modified);
    }
    if (!unnamed && file.IsOpen() && !file.Close()) {
      outcome.failure = TargetFailureOf(file.LastError(), CopyFailure::kTargetWrite);
      outcome.targetError = file.LastError();
      result = 0;
    }
  }
  if (result) {
    outcome.unsure = HasUnsureBytes(record) && !(check && ClearGuessedMarkOnVouch(store, a, n, *check));
    // The real name only for the whole file once it is on the disk: now, or with the copies of the
    // caller's batch.
    UnnamedCopy whole;
    whole.folder = folder;
    whole.device = device;
    whole.inode = inode;
    whole.unfinished = unfinished;
    whole.finalName = finalName;
    whole.replace = naming == TargetName::kReplace;
    whole.keepOnFailure = copyMode != kCopyModeEmptyOnFailure;
    whole.mark = mark;
    whole.of = of;
    if (unnamed) {
      whole.fd = HeldFd(file.Release());
      whole.owner = buffer.Owner();
      whole.setTimes = record.size != 0 && record.created != 0;
      whole.modified = record.modified;
    }
    if (outcome.unreadablePieces != 0) {
      Trace(U16("Recovered with " + std::to_string(outcome.unreadablePieces) + " unreadable pieces (" +
                std::to_string(outcome.unreadableBytes) + " bytes) written as zeros: ") +
            finalName);
    }
    if (deferName) {
      buffer.WroteCopy(*folder, file.BytesWritten());
      outcome.targetPath = unfinished;
      *deferName = std::move(whole);
      return 1;
    }
    std::vector<UnnamedCopy> one;
    one.push_back(std::move(whole));
    const NamedCopy named = FlushAndNameCopies(one).front();
    if (named.failure == CopyFailure::kNone) {
      outcome.targetPath = named.placed;
      return 1;
    }
    outcome.failure = named.failure;
    outcome.targetError = named.error;
    outcome.targetPath = named.kept;
    outcome.incomplete = !named.kept.empty();
    Trace(U16(std::string("Recovery failed: ") + CopyFailureText(outcome.failure) + ": ") + finalName);
    return 0;
  }
  const bool written = file.BytesWritten() != 0;
  // A failed copy keeps what it wrote, under its unfinished name, only where the mode keeps partial
  // files; mode 0 removes what it made.
  const bool keep = copyMode != kCopyModeEmptyOnFailure && written;
  if (unnamed) {
    // An unnamed copy goes with its descriptor; what the mode keeps of it is kept as a copy made
    // under its unfinished name is.
    HeldFd held(file.Release());
    KeptUnnamed kept;
    if (keep && KeepUnnamedBytes(held, *folder, finalName, of, buffer.Owner(), false, {}, false, kept)) {
      outcome.targetPath = kept.unfinished;
      outcome.incomplete = true;
      if (kept.mark == UnfinishedMark::kRecord) RecordCopyLeft(folderFd, Utf16NameToUtf8(kept.unfinished));
    }
    Trace(U16(std::string("Recovery failed: ") + CopyFailureText(outcome.failure) + ": ") + finalName);
    return 0;
  }
  file.Close();
  if (keep || !RemoveOwnUnfinished(folderFd, Utf16NameToUtf8(unfinished))) {
    outcome.targetPath = unfinished;
    outcome.incomplete = true;
    if (mark == UnfinishedMark::kRecord) RecordCopyLeft(folderFd, Utf16NameToUtf8(unfinished));
  }
  Trace(U16(std::string("Recovery failed: ") + CopyFailureText(outcome.failure) + ": ") + finalName);
  return 0;
}

// ---- Naming whole copies ----

bool OpenFolder::EndsCopiesAside() const {
  int8_t known = endsAside_.load(std::memory_order_relaxed);
  if (known < 0) {
    known = FileSystemClosesQuietly(fd_) ? 1 : 0;
    endsAside_.store(known, std::memory_order_relaxed);
  }
  return known == 1;
}

FolderNaming OpenFolder::Naming() const {
  int8_t known = naming_.load(std::memory_order_relaxed);
  if (known < 0) {
    const FolderNaming asked = NamingOf(fd_);
    known = static_cast<int8_t>((asked.folded ? 1 : 0) | (asked.keepsNumbers ? 2 : 0));
    naming_.store(known, std::memory_order_relaxed);
  }
  return FolderNaming{(known & 1) != 0, (known & 2) != 0};
}

CopyFinisher::~CopyFinisher() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void CopyFinisher::Finish(int fd, bool setTimes, PackedTimestamp modified) {
  std::unique_lock lock(mutex_);
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  ended_.wait(lock, [this] { return waiting_.size() < kMaxWaiting; });
  waiting_.push_back({fd, setTimes, modified});
  if (idle_ && waiting_.size() >= kWakeAt) work_.notify_one();
}

void CopyFinisher::Wait() {
  std::unique_lock lock(mutex_);
  if (waiting_.empty() && ending_ == 0) return;
  hurry_ = true;
  work_.notify_one();
  ended_.wait(lock, [this] { return waiting_.empty() && ending_ == 0; });
}

void CopyFinisher::Run() {
  std::vector<Copy> taken;
  std::unique_lock lock(mutex_);
  for (;;) {
    idle_ = true;
    // Woken at kWakeAt copies or by Wait; a short look now and then ends what a slow job leaves.
    work_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_ || hurry_ || waiting_.size() >= kWakeAt; });
    idle_ = false;
    hurry_ = false;
    if (waiting_.empty()) {
      if (stop_) return;
      continue;
    }
    taken.swap(waiting_);
    ending_ = taken.size();
    ended_.notify_all();  // room for more
    lock.unlock();
    for (const Copy& copy : taken) {
      if (copy.setTimes) SetFileTimes(copy.fd, copy.modified, copy.modified);
      close(copy.fd);
    }
    taken.clear();
    lock.lock();
    ending_ = 0;
    ended_.notify_all();
  }
}

WriteAhead::~WriteAhead() {
  if (thread_.joinable()) thread_.join();
}

void WriteAhead::Wrote(const OpenFolder& folder, uint64_t bytes) {
  // A file costs the disk a block of its own at least, and its inode.
  constexpr uint64_t kLeastBytes = 4096;
  bytes_ += std::max(bytes, kLeastBytes);
  if (bytes_ < kWriteAheadBytes || running_.load()) return;
  if (thread_.joinable()) thread_.join();
  bytes_ = 0;
  struct statfs fs {};
  if (fstatfs(folder.Fd(), &fs) != 0 || fs.f_type == kFuseSuperMagic) return;
  const int fd = openat(folder.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  running_ = true;
  thread_ = std::thread([this, fd] {
    if (syncfs(fd) != 0) failed_ = true;
    close(fd);
    running_ = false;
  });
}

OpenFolder::~OpenFolder() {
  if (fd_ >= 0) close(fd_);
}

SharedFolder ShareFolder(int fd) { return std::make_shared<const OpenFolder>(fd); }

void HeldFd::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

CopyStepHook SetCopyStepHook(CopyStepHook hook) { return g_copyStepHook.Set(hook); }

void InstallCopyStepHook() { g_copyStepHook.Set(NoCopyStep); }

bool RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

size_t UnnamedCopyBound() {
  // A batch is named within its time anyway: more than this many copies it rarely holds.
  constexpr uint64_t kMostHeld = 1u << 16;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  const uint64_t cur = limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
  const uint64_t margin = std::max(kDescriptorMargin, cur / 4);
  return cur > margin ? static_cast<size_t>(std::clamp<uint64_t>(cur - margin, 1, kMostHeld)) : 1;
}

void CopyBatchLimits::Add(const SharedFolder& folder, uint64_t bytes, Clock::duration took, bool holdsDescriptor) {
  if (files_++ == 0) started_ = Clock::now();
  if (holdsDescriptor && held_++ == 0) heldBound_ = UnnamedCopyBound();
  if (folder.get() != lastFolder_) ++folders_;  // folders taken in turn count more than once
  lastFolder_ = folder.get();
  bytes_ = bytes > UINT64_MAX - bytes_ ? UINT64_MAX : bytes_ + bytes;
  timedBytes_ = bytes > UINT64_MAX - timedBytes_ ? UINT64_MAX : timedBytes_ + bytes;
  timed_ += std::max(took, Clock::duration::zero());
}

bool CopyBatchLimits::Due() const {
  return files_ != 0 && (bytes_ >= kCopyBatchBytes || folders_ >= kCopyBatchFolders || (held_ != 0 && held_ >= heldBound_) ||
                         Clock::now() - started_ >= std::chrono::milliseconds(kCopyBatchMs));
}

bool CopyBatchLimits::DueBefore(uint64_t bytes) const {
  if (files_ == 0) return false;
  if (Due()) return true;
  if (timedBytes_ == 0) return bytes > kPieceBytes;
  using Seconds = std::chrono::duration<double>;
  const double expected = Seconds(timed_).count() * (static_cast<double>(bytes) / static_cast<double>(timedBytes_));
  const double left = Seconds(started_ + std::chrono::milliseconds(kCopyBatchMs) - Clock::now()).count();
  return expected > left;
}

void CopyBatchLimits::Clear() {
  const uint64_t timedBytes = timedBytes_;
  const Clock::duration timed = timed_;
  *this = CopyBatchLimits();
  timedBytes_ = timedBytes;
  timed_ = timed;
}

std::vector<NamedCopy> FlushAndNameCopies(std::vector<UnnamedCopy>& copies, bool flushEach) {
  std::vector<NamedCopy> named(copies.size());
  std::vector<int> flushError(copies.size(), 0);
  // The copies with a name are closed: a flush of one file opens it again (read-only) by its
  // unfinished name. An unnamed one is flushed through the descriptor it is held by.
  const auto fsyncEach = [&](dev_t device, bool all) {
    for (size_t i = 0; i < copies.size(); ++i) {
      if (!all && copies[i].device != device) continue;
      if (copies[i].fd.Get() >= 0) {
        if (fsync(copies[i].fd.Get()) != 0) flushError[i] = errno;
        continue;
      }
      const int fd = openat(copies[i].folder->Fd(), Utf16NameToUtf8(copies[i].unfinished).c_str(),
                            O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 || fsync(fd) != 0) flushError[i] = errno;
      if (fd >= 0) close(fd);
    }
  };
  if (copies.size() == 1 || flushEach) {
    fsyncEach(0, true);
  } else {
    // One flush of each file system for the whole batch (a flush each costs a journal commit each);
    // a file system whose syncfs may not reach its files (FUSE) and one that reports a failure (of
    // a file written back since the folder was opened) get a flush of each file, which tells which
    // file failed.
    std::vector<dev_t> done;
    for (const UnnamedCopy& copy : copies) {
      if (std::find(done.begin(), done.end(), copy.device) != done.end()) continue;
      done.push_back(copy.device);
      struct statfs fs {};
      const int fd = copy.folder->Fd();
      const bool fuse = fstatfs(fd, &fs) != 0 || fs.f_type == kFuseSuperMagic;
      if (fuse || syncfs(fd) != 0) fsyncEach(copy.device, false);
    }
  }
  // The copies by folder, in the batch's order: a folder's copies are named in that order by one
  // thread, which alone reads and rewrites the folder's record; the folders of a batch are named side
  // by side (a rename holds its own folder's lock, not another's). A folder opened twice is one.
  struct FolderCopies {
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<size_t> copies;
  };
  std::vector<FolderCopies> folders;
  {
    std::vector<std::pair<const OpenFolder*, size_t>> seenFolders;
    for (size_t i = 0; i < copies.size(); ++i) {
      const OpenFolder* open = copies[i].folder.get();
      auto known = std::find_if(seenFolders.begin(), seenFolders.end(), [open](const auto& f) { return f.first == open; });
      if (known == seenFolders.end()) {
        struct stat st {};
        const bool stated = fstat(open->Fd(), &st) == 0;
        auto same = std::find_if(folders.begin(), folders.end(), [&](const FolderCopies& f) {
          return stated && f.device == st.st_dev && f.inode == st.st_ino;
        });
        if (same == folders.end()) {
          // A folder that cannot be asked what it is stays a folder of its own.
          folders.push_back(FolderCopies{stated ? st.st_dev : 0, stated ? st.st_ino : 0, {}});
          same = folders.end() - 1;
        }
        known = seenFolders.insert(seenFolders.end(), {open, static_cast<size_t>(same - folders.begin())});
      }
      folders[known->second].copies.push_back(i);
    }
  }
  const std::set<std::string> noClaims;
  const auto nameFolder = [&](const FolderCopies& folder) {
    // What the folder's record claims (read once, for the copies whose real names could be an
    // unfinished copy's), and the lines it is to forget once the folder's copies are named.
    std::optional<std::set<std::string>> claimedNames;
    std::vector<std::string> forget;
    const int recordFd = copies[folder.copies.front()].folder->Fd();
    for (const size_t i : folder.copies) {
      UnnamedCopy& copy = copies[i];
      NamedCopy& result = named[i];
      const int folderFd = copy.folder->Fd();
      int error = flushError[i];
      std::u16string extension;
      const std::set<std::string>* claimed = &noClaims;
      if (error == 0 && GetLowerExtension(copy.finalName, extension) && u"." + extension == kUnfinishedSuffix) {
        if (!claimedNames) claimedNames = RecordedUnfinished(recordFd);
        claimed = &*claimedNames;
      }
      if (copy.fd.Get() >= 0) {
        // Flushed whole: linked under its real name, then let go.
        if (error == 0) {
          TellCopyStep(CopyStep::kLinking);
          if (LinkRealName(copy.fd.Get(), folderFd, copy.finalName, *claimed, copy.keptName, result.placed)) {
            copy.fd.Reset();
            continue;
          }
          if (LinkFormRefused(errno, folderFd)) copy.folder->RefusedUnnamedCopies();
        } else if (!copy.keepOnFailure) {
          copy.fd.Reset();  // nothing is left of it
          result.failure = TargetFailureOf(error, CopyFailure::kTargetWrite);
          result.error = error;
          continue;
        }
        // Not linked, or its flush failed in a mode that keeps what was written: the copy is kept as
        // one made under its unfinished name is, and takes its name as such a copy does.
        KeptUnnamed kept;
        if (!KeepUnnamedBytes(copy.fd, *copy.folder, copy.finalName, copy.of, copy.owner, copy.setTimes,
                              copy.modified, error == 0, kept)) {
          copy.fd.Reset();
          const int lost = error != 0 ? error : errno;
          result.failure = TargetFailureOf(lost, error != 0 ? CopyFailure::kTargetWrite : CopyFailure::kNotNamed);
          result.error = lost;
          continue;
        }
        copy.unfinished = kept.unfinished;
        copy.mark = kept.mark;
        copy.of = kept.of;
        copy.device = kept.device;
        copy.inode = kept.inode;
        if (error == 0) error = kept.flushError;
      }
      const std::string unfinished = Utf16NameToUtf8(copy.unfinished);
      if (error == 0) {
        if (GiveRealName(folderFd, copy.unfinished, copy.finalName, copy.replace, *claimed, copy.keptName,
                         result.placed)) {
          if (copy.mark == UnfinishedMark::kRecord) forget.push_back(unfinished);
          continue;
        }
        // The whole copy stays under its unfinished name.
        result.failure = CopyFailure::kNotNamed;
        result.error = errno;
        result.kept = copy.unfinished;
        if (copy.mark == UnfinishedMark::kRecord) RecordCopyLeft(folderFd, unfinished);
        continue;
      }
      result.failure = TargetFailureOf(error, CopyFailure::kTargetWrite);
      result.error = error;
      if (copy.keepOnFailure || unlinkat(folderFd, unfinished.c_str(), 0) != 0) {
        result.kept = copy.unfinished;
        if (copy.mark == UnfinishedMark::kRecord) RecordCopyLeft(folderFd, unfinished);
      } else if (copy.mark == UnfinishedMark::kRecord) {
        forget.push_back(unfinished);
      }
    }
    ForgetUnfinished(recordFd, forget);
  };
  const size_t threads = std::min<size_t>({folders.size(), kNamingThreads, std::max(1u, std::thread::hardware_concurrency())});
  if (threads <= 1) {
    for (const FolderCopies& folder : folders) nameFolder(folder);
  } else {
    std::atomic<size_t> next{0};
    const auto work = [&] {
      for (size_t f = next++; f < folders.size(); f = next++) nameFolder(folders[f]);
    };
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
    for (std::thread& helper : helpers) helper.join();
  }
  return named;
}

std::vector<NamedCopy> NameCopyBatch(std::vector<UnnamedCopy>& copies, EarlierUnfinishedCopies& earlier,
                                     CopySession& session, const SeenCopy& seen, const KeptByRun& keep) {
  session.WaitForEndedCopies();
  const std::vector<NamedCopy> named = FlushAndNameCopies(copies, session.WriteAheadFailed());
  std::vector<size_t> placed;
  for (size_t i = 0; i < copies.size(); ++i) {
    if (seen(i, named[i]) && named[i].failure == CopyFailure::kNone) placed.push_back(i);
  }
  // Once the batch is named and what it kept is known as the run's own. The marks of the run's
  // copies name its run too; the copy being written is open, and keeps its number while it is.
  const OpenFolder* folder = nullptr;
  struct stat folderStat {};
  bool stated = false;
  for (const size_t i : placed) {
    if (copies[i].folder.get() != folder) {
      folder = copies[i].folder.get();
      stated = fstat(folder->Fd(), &folderStat) == 0;
    }
    const EarlierUnfinishedCopies::Keep ours = [&](const std::string& name, const struct stat& st) {
      return keep(i, name, st) || session.IsBeingWritten(st);
    };
    if (stated) earlier.RemoveFor(folder->Fd(), folderStat, copies[i].of, Utf16NameToUtf8(named[i].placed), ours);
  }
  earlier.ForgetRemoved();
  return named;
}
