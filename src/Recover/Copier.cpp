#include "Recover/Copier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "Base/CheckedHeap.h"
#include "Base/Paths.h"
#include "Base/TextConvert.h"
#include "Base/TimeStamp.h"
#include "Base/Trace.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/HeapBytes.h"
#include "FoundFiles/FoundFileStore.h"
#include "FoundFiles/StoreQueries.h"
#include "ParseFileSystem/ParseNtfs/MftParser.h"
#include "ParseFileSystem/ParseNtfs/NtfsVolume.h"

namespace {

constexpr uint16_t kTagCopyBuffer = 1301;
constexpr uint16_t kTagMemoryReadBuffer = 1302;
constexpr uint32_t kStopWord = 2;
constexpr uint32_t kPieceBytes = kCopyPieceSectors * kSectorSize;

bool Stopped(const std::atomic<uint32_t>* state) { return state && state->load() == kStopWord; }

uint64_t CeilSectors(uint64_t bytes) { return bytes / kSectorSize + (bytes % kSectorSize != 0 ? 1 : 0); }

int CreateExclusive(const std::u16string& path) {
  return open(Utf16NameToUtf8(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// Creates path, or on a clash the first free "base (i).ext". -1 with errno set when none could be
// made; `made` gets the path that was created.
int CreateUnique(const std::u16string& path, std::u16string& made) {
  int fd = CreateExclusive(path);
  if (fd >= 0 || errno != EEXIST) {
    made = path;
    return fd;
  }
  const size_t slash = path.rfind(u'/');
  const std::u16string folder = slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
  const std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
  std::u16string extension;
  std::u16string base = name;
  if (GetLowerExtension(name, extension)) base = name.substr(0, name.rfind(u'.'));
  for (uint32_t i = 1; i <= kMaxNameCandidates; ++i) {
    std::u16string candidate = folder + base + U16(" (" + std::to_string(i) + ")");
    if (!extension.empty()) candidate += u"." + extension;
    fd = CreateExclusive(candidate);
    if (fd >= 0 || errno != EEXIST) {
      made = candidate;
      return fd;
    }
  }
  // Every name is taken: the file fails rather than overwrite one.
  errno = EEXIST;
  return -1;
}

// A copy of the fields of a store record that the copy needs, taken under the store's lock.
struct RecordFacts {
  FileRecord record;  // pointers cleared: the copy owns nothing
  FileExtentList extents;
  bool haveExtents = false;
};

bool ResolveUnderLock(FoundFileStore& store, uint32_t a, uint32_t n, RecordFacts& facts) {
  StoreReadLock lock(store.StoreLock);
  const FileRecord* r = ResolveNode(store, a, n);
  if (!r) return false;
  facts.record = *r;
  facts.record.name = nullptr;
  facts.record.extra = nullptr;
  facts.record.children = nullptr;
  facts.record.thumbnail = nullptr;
  facts.haveExtents = GetNodeExtents(facts.extents, store, a, n);
  return true;
}

std::u16string FolderOf(const std::u16string& path) {
  const size_t slash = path.rfind(u'/');
  if (slash == std::u16string::npos) return u".";
  return slash == 0 ? u"/" : path.substr(0, slash);
}

BlockDevNumber NumberOf(dev_t dev) { return {major(dev), minor(dev)}; }

BlockDevNumber DiskOf(BlockDevNumber device, const std::vector<BlockDeviceEntry>& devices) {
  for (const BlockDeviceEntry& e : devices) {
    if (!(e.number == device)) continue;
    if (!e.isPartition) return device;
    for (const BlockDeviceEntry& parent : devices) {
      if (parent.name == e.parentName) return parent.number;
    }
    return device;
  }
  return device;
}

}  // namespace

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
    if (n <= 0) return false;
    p += n;
    count -= static_cast<uint64_t>(n);
  }
  return true;
}

bool TargetFile::TruncateToEmpty() { return fd_ >= 0 && ftruncate(fd_, 0) == 0 && lseek(fd_, 0, SEEK_SET) == 0; }

bool TargetFile::SetTimes(PackedTimestamp accessed, PackedTimestamp modified) {
  FileTime a = 0;
  FileTime m = 0;
  if (fd_ < 0 || !TimestampToFileTime(accessed, a) || !TimestampToFileTime(modified, m)) return false;
  auto toSpec = [](FileTime t) {
    timespec s{};
    s.tv_sec = static_cast<time_t>(static_cast<int64_t>(t / kFileTimeTicksPerSecond) -
                                   static_cast<int64_t>(kUnixEpochFileTime / kFileTimeTicksPerSecond));
    s.tv_nsec = static_cast<long>((t % kFileTimeTicksPerSecond) * 100);
    return s;
  };
  const timespec times[2] = {toSpec(a), toSpec(m)};
  return futimens(fd_, times) == 0;
}

bool TargetFile::Close() {
  if (fd_ < 0) return false;
  const int fd = fd_;
  fd_ = -1;
  return close(fd) == 0;
}

uint32_t OpenUniqueTargetFile(TargetFile& file, std::u16string targetPath) {
  std::u16string made;
  int fd = CreateUnique(targetPath, made);
  if (fd < 0 && errno == ENAMETOOLONG && FitLastPathPartToNameLimit(targetPath)) fd = CreateUnique(targetPath, made);
  if (fd < 0 && errno != EEXIST && SanitizeLastPathPart(targetPath)) fd = CreateUnique(targetPath, made);
  if (fd < 0) return 0;
  if (file.fd_ >= 0) close(file.fd_);
  file.fd_ = fd;
  file.path_ = made;
  return 1;
}

// ---- Copies ----

uint32_t CopyExtentsToFile(TargetFile& file, const DiskHandle& device, const std::atomic<uint32_t>* state,
                           ProgressBlock& progress, const FileExtentList& extents, uint64_t size,
                           uint32_t copyMode) {
  if (extents.empty()) return 1;
  HeapBytes buffer = AllocHeapBytes(kPieceBytes, kTagCopyBuffer);
  uint64_t written = 0;
  uint32_t result = 1;
  for (const FileExtent& e : extents) {
    if (written >= size || !result) break;
    const uint64_t sectors = std::min(e.sectorCount, CeilSectors(size - written));
    for (uint64_t at = 0; at < sectors; at += kCopyPieceSectors) {
      if (Stopped(state)) {
        result = 0;
        break;
      }
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kCopyPieceSectors, sectors - at));
      if (e.sparse) {
        std::memset(buffer.get(), 0, static_cast<size_t>(n) * kSectorSize);
      } else {
        const bool read = e.startSector <= UINT64_MAX - at && ReadSectors(device, buffer.get(), e.startSector + at, n);
        // Mode 2 writes what the read left: zeros where it failed.
        if (!read && copyMode != kCopyModeZeroFill) {
          result = 0;
          break;
        }
      }
      const uint64_t bytes = std::min<uint64_t>(uint64_t{n} * kSectorSize, size - written);
      if (!file.Write(buffer.get(), bytes)) {
        Trace(u"Recovery target write failed: " + file.Path());
        result = 0;
        break;
      }
      written += bytes;
      progress.recover.bytesCopied += bytes;
      progress.recover.currentFileCopied += bytes;
      PostProgressBlock(progress);
    }
  }
  // Extents that end before the file does leave it short: that is no success.
  if (result && written < size) result = 0;
  if (!result && copyMode == kCopyModeEmptyOnFailure) file.TruncateToEmpty();
  return result;
}

uint32_t CopyResidentToFile(TargetFile& file, const DiskHandle& device, const FileRecord& record,
                            ProgressBlock& progress) {
  if (record.size > kMftRecordBytes) return 0;
  uint8_t value[kMftRecordBytes];
  const uint32_t size = static_cast<uint32_t>(record.size);
  if (ReadResidentDataAt(value, device, record.location, 0, size) != size) return 0;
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
      } else if (e.startSector > UINT64_MAX - startInExtent - at || !ReadSectors(device, buffer.get(), lba, n)) {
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

uint64_t ReadFoundFileBytes(void* destination, const FileRecord& record, const DiskHandle& device,
                            const FileExtentList& extents, uint64_t offset, uint64_t count) {
  if (!destination || count > kMaxFoundFileRead) return 0;
  // Stored LZNT1 units are not the content: nothing is better than wrong bytes.
  if (record.flags & kFlagUndecodedData) return 0;
  if (record.flags & kFlagResident) {
    uint8_t value[kMftRecordBytes];
    const uint32_t wanted = static_cast<uint32_t>(
        std::min<uint64_t>({count, kMftRecordBytes, uint64_t{CheckedBlockSize(destination)}}));
    const uint32_t n = ReadResidentDataAt(value, device, record.location, offset, wanted);
    if (n) std::memcpy(destination, value, n);
    return n;
  }
  return ReadExtentsToMemory(device, extents, offset, destination, count);
}

// ---- Whole operations ----

uint32_t SaveFoundFile(FoundFileStore& store, const std::atomic<uint32_t>* state, const std::u16string& targetPath,
                       ProgressBlock& progress, uint32_t a, uint32_t n, uint32_t copyMode) {
  RecordFacts facts;
  if (!ResolveUnderLock(store, a, n, facts) || IsFolderRecord(facts.record)) return 0;
  const VolumeRecord device = CurrentVolume;
  if (IsTargetOnScannedDevice(FolderOf(targetPath), device.devicePath)) {
    Trace(u"Recovery target refused: it lies on the device being recovered from: " + targetPath);
    return 0;
  }
  const FileRecord& record = facts.record;
  // Compressed or encrypted data is not decoded; its stored clusters would pass for the file.
  // Refused before the target is made, so no misleading file is left behind.
  if (record.size != 0 && (record.flags & kFlagUndecodedData)) {
    Trace(u"Recovery refused: the file's data is stored compressed or encrypted and is not decoded: " +
          targetPath);
    return 0;
  }
  TargetFile file;
  if (!OpenUniqueTargetFile(file, targetPath)) return 0;
  if (record.size == 0) return file.Close() ? 1 : 0;

  uint32_t result = 0;
  if (facts.haveExtents) {
    OwnedDiskHandle handle;
    if (OpenVolumeDevice(device, handle.Get())) {
      result = (record.flags & kFlagResident)
                   ? CopyResidentToFile(file, handle.Get(), record, progress)
                   : CopyExtentsToFile(file, handle.Get(), state, progress, facts.extents, record.size, copyMode);
    }
  }
  if (record.created != 0) file.SetTimes(record.modified, record.modified);
  if (!file.Close()) result = 0;
  return result;
}

uint64_t ReadNodeFileHead(FoundFileStore& store, uint32_t a, uint32_t n, void* destination, uint64_t count) {
  RecordFacts facts;
  if (!ResolveUnderLock(store, a, n, facts) || !facts.haveExtents) return 0;
  const VolumeRecord device = CurrentVolume;
  OwnedDiskHandle handle;
  if (!OpenVolumeDevice(device, handle.Get())) return 0;
  return ReadFoundFileBytes(destination, facts.record, handle.Get(), facts.extents, 0, count);
}

uint32_t ReadFoundFileToMemory(void* destination, const FileRecord& record, const VolumeRecord& volume,
                               uint64_t offset) {
  if (record.flags & kFlagUndecodedData) {
    Trace(u"Read refused: the file's data is stored compressed or encrypted and is not decoded: " +
          std::u16string(RecordName(record)));
    return 0;
  }
  FileExtentList extents;
  if (!GetFileExtents(extents, volume, record.id)) return 0;
  const VolumeRecord device = CurrentVolume;
  OwnedDiskHandle handle;
  if (!OpenVolumeDevice(device, handle.Get())) return 0;
  const uint64_t count = std::min<uint64_t>(kMaxFoundFileRead, CheckedBlockSize(destination));
  return static_cast<uint32_t>(ReadFoundFileBytes(destination, record, handle.Get(), extents, offset, count));
}

// ---- Where recovered files may go ----

bool IsOnSameDisk(const std::vector<BlockDevNumber>& targetDevices, BlockDevNumber scanned,
                  const std::vector<BlockDeviceEntry>& devices) {
  const BlockDevNumber scannedDisk = DiskOf(scanned, devices);
  for (const BlockDevNumber& t : targetDevices) {
    if (t == scanned || DiskOf(t, devices) == scannedDisk) return true;
  }
  return false;
}

bool IsTargetOnScannedDevice(const std::u16string& targetFolder, const std::u16string& scannedDevicePath) {
  struct stat scanned {};
  if (scannedDevicePath.empty() || stat(Utf16NameToUtf8(scannedDevicePath).c_str(), &scanned) != 0) return false;
  if (!S_ISBLK(scanned.st_mode)) return false;
  struct stat target {};
  if (stat(Utf16NameToUtf8(targetFolder).c_str(), &target) != 0) return false;
  const DeviceSources sources = GetDeviceSources();
  std::vector<BlockDevNumber> targets{NumberOf(target.st_dev)};
  // A FUSE mount has a device number of its own; the block device behind it is its source.
  std::vector<MountEntry> mounts;
  ReadMountInfo(sources.mountInfoPath, mounts);
  for (const MountEntry& m : mounts) {
    if (!(m.number == targets.front()) || m.source.empty() || m.source[0] != '/') continue;
    struct stat source {};
    if (stat(m.source.c_str(), &source) == 0 && S_ISBLK(source.st_mode)) targets.push_back(NumberOf(source.st_rdev));
  }
  return IsOnSameDisk(targets, NumberOf(scanned.st_rdev), ReadBlockDevices(sources.sysfsRoot));
}
