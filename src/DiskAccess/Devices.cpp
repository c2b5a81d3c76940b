#include "DiskAccess/Devices.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/SortRange.h"
#include "Base/TextConvert.h"
#include "Base/Threads.h"
#include "DiskAccess/DiskIdentity.h"
#include "DiskAccess/LeBytes.h"
#include "DiskAccess/PartitionTable.h"
#include "Platform/UiBridge.h"

std::atomic<uint32_t> DeviceListReady{0};

namespace fs = std::filesystem;

namespace {

// The published lists. The worker builds its lists privately and swaps them in under the lock;
// readers copy under it.
std::mutex DeviceListLock;
VolumeList DiskList;
VolumeList PartitionList;
std::vector<DeniedDisk> g_deniedDisks;
// Which disk stood behind each disk's node when the lists were made: a listed device is scanned
// only while the same disk is there.
struct ListedDisk {
  std::u16string path;
  std::string name;  // the kernel's name of the disk
  DiskIdentity identity;
};
std::vector<ListedDisk> g_listedDisks;

std::mutex g_sourcesLock;
DeviceSources g_sources;

// Held by an enumeration for its whole run, so two never interleave.
std::mutex g_enumerationLock;

// An enumeration worker whose dialog closed before it ended (stopped by the user). The next
// worker joins it before it begins, so a stopped enumeration can never publish after a later one.
struct ParkedWorker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};
std::mutex g_workerLock;
ParkedWorker g_parked;

std::u16string DevicePath(const DeviceTree& tree, std::string_view name) {
  std::u16string path = tree.sources.devRoot;
  path += u'/';
  path += Utf8ToUtf16(name);
  return path;
}

const BlockDeviceEntry* FindDevice(const DeviceTree& tree, const BlockDevNumber& number) {
  for (const BlockDeviceEntry& device : tree.devices) {
    if (device.number == number) return &device;
  }
  return nullptr;
}

const BlockDeviceEntry* FindDeviceByName(const DeviceTree& tree, std::string_view name) {
  for (const BlockDeviceEntry& device : tree.devices) {
    if (device.name == name) return &device;
  }
  return nullptr;
}

uint32_t DiskNumberOf(const DeviceTree& tree, std::string_view diskName) {
  for (size_t i = 0; i < tree.wholeDisks.size(); ++i) {
    if (tree.wholeDisks[i] == diskName) return static_cast<uint32_t>(i);
  }
  return kNoDiskNumber;
}

// Start and end (exclusive) of a covered range, sorted by start.
struct SectorRange {
  uint64_t start;
  uint64_t end;
};
static_assert(sizeof(SectorRange) == 16);

uint64_t RangeEnd(uint64_t start, uint64_t count) {
  return count > UINT64_MAX - start ? UINT64_MAX : start + count;
}

VolumeRecord MakeRegionRecord(const VolumeRecord& disk, uint64_t start, uint64_t count) {
  VolumeRecord region = disk;
  region.startSector = start;
  region.sectorCount = count;
  region.deviceKind = kDeviceKindRegion;
  region.selected = 0;
  return region;
}

// The label the system knows for the volume: udev names a link after it in <dev>/disk/by-label.
// The link is taken when it leads to the very node that was opened (same file by its numbers).
std::u16string SystemVolumeLabel(const DeviceTree& tree, const DiskHandle& volumeHandle) {
  struct stat opened {};
  if (fstat(volumeHandle.fd, &opened) != 0) return {};
  std::error_code error;
  fs::directory_iterator it(fs::path(Utf16ToUtf8(tree.sources.devRoot)) / "disk" / "by-label", error);
  if (error) return {};
  for (const fs::directory_entry& link : it) {
    struct stat target {};
    if (stat(link.path().c_str(), &target) != 0) continue;
    if (target.st_dev != opened.st_dev || target.st_ino != opened.st_ino) continue;
    // udev writes unsafe bytes of a label as \xNN.
    std::string name = link.path().filename().string(), label;
    for (size_t i = 0; i < name.size(); ++i) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      if (name[i] == '\\' && name.size() - i > 3 && name[i + 1] == 'x' && hex(name[i + 2]) >= 0 &&
          hex(name[i + 3]) >= 0) {
        label += static_cast<char>(hex(name[i + 2]) * 16 + hex(name[i + 3]));
        i += 3;
      } else {
        label += name[i];
      }
    }
    return Utf8ToUtf16(label);
  }
  return {};
}

// A block device mounted through FUSE (ntfs-3g, exfat-fuse) is told only as "fuseblk": its file
// system and label are read from the volume itself, as the scan reads them (its boot sector, the
// label's directory entry or $Volume record), a few sectors whatever the volume's size.
bool FuseVolumeInfo(const DeviceTree& tree, const DiskHandle& volumeHandle, uint64_t sectorCount,
                    std::u16string& fsName, std::u16string& label) {
  VolumeRecord volume;
  volume.sectorCount = sectorCount;
  uint32_t kind = kFsKindNone;
  if (!DetectPartitionFileSystem(volumeHandle, volume, kind)) return false;
  switch (kind) {
    case kFsKindNtfs: fsName = u"NTFS"; break;
    case kFsKindFat16: fsName = u"FAT"; break;
    case kFsKindFat32: fsName = u"FAT32"; break;
    case kFsKindExfat: fsName = u"exFAT"; break;
    default: return false;
  }
  volume.fsKind = kind;
  ReadVolumeLabelByKind(volume, volumeHandle);
  label = volume.label.empty() ? SystemVolumeLabel(tree, volumeHandle) : volume.label;
  return true;
}

// What the system reports of a mounted volume's file system: the name the system's other volume
// tools use ("NTFS", "FAT", "FAT32", "exFAT", or the kernel's own name for other file systems) and
// the label. False when the system does not name it (a FUSE mount that is no block device,
// or a FUSE block device whose file system is none of these).
bool SystemVolumeInfo(const DeviceTree& tree, const MountEntry& mount, const DiskHandle& volumeHandle,
                      uint64_t sectorCount, std::u16string& fsName, std::u16string& label) {
  const std::string& type = mount.fsType;
  if (type == "fuseblk") return FuseVolumeInfo(tree, volumeHandle, sectorCount, fsName, label);
  if (type.empty() || type == "fuse") return false;
  if (type == "ntfs" || type == "ntfs3") {
    fsName = u"NTFS";
  } else if (type == "exfat") {
    fsName = u"exFAT";
  } else if (type == "vfat" || type == "msdos" || type == "fat") {
    // The kernel does not say which FAT: a FAT32 boot sector has no FAT16 table size (0x16).
    uint8_t sector[kSectorSize];
    if (!ReadSectors(volumeHandle, sector, 0, 1)) return false;
    fsName = LoadLe16(sector + 0x16) == 0 ? u"FAT32" : u"FAT";
  } else {
    fsName = Utf8ToUtf16(type);
  }
  label = SystemVolumeLabel(tree, volumeHandle);
  return true;
}

// Free sectors of the mounted file system; 0 unless the mount point really is this volume.
uint64_t FreeSectorsOf(const MountEntry& mount) {
  struct stat st {};
  if (stat(mount.mountPoint.c_str(), &st) != 0) return 0;
  if (major(st.st_dev) != mount.number.major || minor(st.st_dev) != mount.number.minor) return 0;
  struct statvfs fsInfo {};
  if (statvfs(mount.mountPoint.c_str(), &fsInfo) != 0) return 0;
  return static_cast<uint64_t>(fsInfo.f_bfree) * fsInfo.f_frsize / kSectorSize;
}

// The block device behind a mount, by the mount's device numbers. File systems that give their
// mounts numbers of their own (major 0, as btrfs does) are found through the device they name.
const BlockDeviceEntry* MountedDevice(const DeviceTree& tree, const MountEntry& mount) {
  if (const BlockDeviceEntry* device = FindDevice(tree, mount.number)) return device;
  if (mount.number.major != 0 || !mount.source.starts_with("/dev/")) return nullptr;
  std::string_view name = mount.source;
  name.remove_prefix(name.find_last_of('/') + 1);
  return FindDeviceByName(tree, name);
}

void PublishDenied(std::vector<DeniedDisk> denied) {
  std::lock_guard lock(DeviceListLock);
  g_deniedDisks = std::move(denied);
  g_listedDisks.clear();
}

// The identity of every disk of the list, as sysfs gives it now (read right after the disk was
// opened, so it is of the disk the list shows).
std::vector<ListedDisk> IdentifyDisks(const DeviceTree& tree, const VolumeList& disks) {
  std::vector<ListedDisk> listed;
  for (const VolumeRecord& disk : disks) {
    if (disk.diskNumber >= tree.wholeDisks.size()) continue;
    const std::string& name = tree.wholeDisks[disk.diskNumber];
    listed.push_back({disk.devicePath, name, ReadDiskIdentityByName(tree.sources.sysfsRoot, name, disk.diskSectors * kSectorSize)});
  }
  return listed;
}

void EndJob(JobState& state, uint32_t result) {
  // A job stopped by the user keeps its 2.
  uint32_t running = kJobRunning;
  state.compare_exchange_strong(running, result, std::memory_order_acq_rel);
}

}  // namespace

// ---- Sources and the current volume ----

void SetDeviceSources(const DeviceSources& sources) {
  std::lock_guard lock(g_sourcesLock);
  g_sources = sources;
}

DeviceSources GetDeviceSources() {
  std::lock_guard lock(g_sourcesLock);
  return g_sources;
}

DeviceTree ReadDeviceTree(const DeviceSources& sources) {
  DeviceTree tree;
  tree.sources = sources;
  tree.wholeDisks = ListWholeDisks(sources.sysfsRoot);
  tree.devices = ReadBlockDevices(sources.sysfsRoot);
  ReadMountInfo(sources.mountInfoPath, tree.mounts);
  return tree;
}

void SetCurrentVolume(const VolumeRecord& record) {
  WriteScannedDevice(record);
  SmallReadMode.store(record.removable != 0 && record.diskSectors < kSmallReadDiskSectors ? 1 : 0);
}

std::u16string ScanSourceRefusalText(const std::u16string& path, uint32_t error) {
  switch (error) {
    case EISDIR: return FormatText(GetLangText(u"ScanSourceIsFolder"), {FormatArg(path)});
    case ENODEV: return FormatText(GetLangText(u"ScanSourceNotDisk"), {FormatArg(path)});
    case ENODATA: return FormatText(GetLangText(u"ScanSourceEmpty"), {FormatArg(path)});
    case EINVAL: return FormatText(GetLangText(u"ScanSourceTooSmall"), {FormatArg(path)});
    default: {
      char buffer[128];
      const char* reason = strerror_r(static_cast<int>(error), buffer, sizeof buffer);
      return FormatText(GetLangText(u"ScanSourceOpenFailed"), {FormatArg(path), FormatArg(reason)});
    }
  }
}

void InitSectorFillMap() {
  const VolumeRecord volume = ScannedDevice();
  if (volume.sectorCount >= (uint64_t{1} << 32)) {
    FreeSectorFillMap();
    return;
  }
  InitSectorFillMapFor(volume.startSector, volume.sectorCount);
}

// ---- The enumeration ----

bool EnumPhysicalDisks(const DeviceTree& tree, VolumeList& out, std::vector<DeniedDisk>* denied) {
  const std::u16string title = GetLangText(u"Message");
  const std::u16string text = GetLangText(u"WaiteGetDevInfo");
  const size_t count = std::min<size_t>(tree.wholeDisks.size(), kMaxPhysicalDisks);
  for (size_t n = 0; n < count; ++n) {
    const std::string& name = tree.wholeDisks[n];
    const std::u16string path = DevicePath(tree, name);
    SetProgressTexts(title, text, path);
    DiskHandle opened;
    errno = 0;
    if (!OpenImageFile(path, opened)) {
      const int error = errno;
      if (denied && (error == EACCES || error == EPERM)) denied->push_back({path, error});
      continue;
    }
    OwnedDiskHandle handle(std::move(opened));
    const uint64_t sectors = GetDeviceSize(handle.Get()) / kSectorSize;
    if (sectors == 0) continue;

    VolumeRecord disk;
    disk.diskNumber = static_cast<uint32_t>(n);
    disk.deviceKind = kDeviceKindDisk;
    if (!GetStorageModel(tree.sources.sysfsRoot, name, disk.name)) disk.name = path;
    disk.diskModel = disk.name;
    disk.devicePath = path;
    disk.startSector = 0;
    disk.sectorCount = sectors;
    disk.diskSectors = sectors;
    disk.removable = IsUsbStorage(tree.sources.sysfsRoot, name) ? 1 : 0;
    disk.trimEnabled = IsTrimEnabled(tree.sources.sysfsRoot, name) ? 1 : 0;
    out.push_back(std::move(disk));
  }
  return !out.empty();
}

void EnumVolumes(const JobState& state, const DeviceTree& tree, const VolumeList& disks, VolumeList& out) {
  // One record per mounted device: a device mounted at several places (bind mounts, subvolumes)
  // is listed once, preferably where its whole file system is mounted.
  struct Choice {
    const MountEntry* mount;
    const BlockDeviceEntry* device;
  };
  std::vector<Choice> chosen;
  for (const MountEntry& mount : tree.mounts) {
    const BlockDeviceEntry* device = MountedDevice(tree, mount);
    if (!device) continue;
    auto same = std::find_if(chosen.begin(), chosen.end(),
                             [&](const Choice& c) { return c.device->number == device->number; });
    if (same == chosen.end()) {
      chosen.push_back({&mount, device});
    } else if (same->mount->root != "/" && mount.root == "/") {
      same->mount = &mount;
    }
  }
  // Mount points stand where drive letters stood: listed in their order.
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const Choice& a, const Choice& b) { return a.mount->mountPoint < b.mount->mountPoint; });

  ProgressBlock block;
  block.kind = kProgressPartitions;
  for (const Choice& choice : chosen) {
    if (state.load(std::memory_order_acquire) == kJobStopped) break;
    VolumeRecord record;
    if (!QueryVolumeExtent(tree, disks, record, *choice.mount, *choice.device)) continue;
    ++block.partitions.volumesFound;
    block.partitions.driveLetter = record.driveLetter;
    std::fill(std::begin(block.partitions.sizeText), std::end(block.partitions.sizeText), u'\0');
    std::fill(std::begin(block.partitions.label), std::end(block.partitions.label), u'\0');
    SetProgressText(block.partitions.sizeText, record.fsName);
    SetProgressText(block.partitions.label, record.label);
    std::fill(std::begin(block.partitions.shortName), std::end(block.partitions.shortName), u'\0');
    SetProgressText(block.partitions.shortName, VolumeShortName(record));
    PostProgressBlock(block);
    out.push_back(std::move(record));
  }
}

bool QueryVolumeExtent(const DeviceTree& tree, const VolumeList& disks, VolumeRecord& record,
                       const MountEntry& mount, const BlockDeviceEntry& device) {
  VolumeExtent extent;
  if (device.isPartition) {
    extent.diskName = device.parentName;
    extent.startSector = device.startSector;
  } else {
    extent.diskName = device.name;  // a file system on the whole disk
  }
  extent.sectorCount = device.sectorCount;
  extent.diskNumber = DiskNumberOf(tree, extent.diskName);
  if (extent.sectorCount == 0) return false;

  DiskHandle opened;
  if (!OpenImageFile(DevicePath(tree, device.name), opened)) return false;
  OwnedDiskHandle handle(std::move(opened));
  MakeVolumeRecord(tree, disks, record, handle.Get(), extent, mount);
  return true;
}

void MakeVolumeRecord(const DeviceTree& tree, const VolumeList& disks, VolumeRecord& record,
                      const DiskHandle& volumeHandle, const VolumeExtent& extent, const MountEntry& mount) {
  record = VolumeRecord{};
  record.driveLetter = 0;
  record.deviceKind = kDeviceKindMounted;
  record.volumePath = volumeHandle.path;
  record.mountPoint = Utf8ToUtf16(mount.mountPoint);
  record.startSector = extent.startSector;
  record.sectorCount = extent.sectorCount;
  record.freeSectors = FreeSectorsOf(mount);

  for (const VolumeRecord& disk : disks) {
    if (disk.diskNumber != extent.diskNumber) continue;
    record.diskNumber = disk.diskNumber;
    record.diskModel = disk.diskModel;
    record.devicePath = disk.devicePath;
    record.name = disk.name;
    record.diskSectors = disk.diskSectors;
    record.trimEnabled = disk.trimEnabled;
    record.removable = IsRemovableMedia(tree.sources.sysfsRoot, extent.diskName) ? 1 : 0;
    record.mounted = 1;

    std::u16string fsName, label;
    if (!SystemVolumeInfo(tree, mount, volumeHandle, extent.sectorCount, fsName, label)) {
      DetectVolumeFileSystem(record, volumeHandle);
      continue;
    }
    record.label = label.empty() ? GetLangText(u"LocalDisk") : label;
    record.fsName = fsName;
    if (fsName == u"NTFS") {
      record.fsKind = kFsKindNtfs;
    } else if (fsName == u"FAT") {
      record.fsKind = kFsKindFat16;
    } else if (fsName == u"FAT32") {
      record.fsKind = kFsKindFat32;
    } else if (fsName == u"exFAT") {
      record.fsKind = kFsKindExfat;
    } else {
      continue;
    }
    uint8_t sector[kSectorSize];
    if (ReadSectors(volumeHandle, sector, 0, 1)) {
      std::copy(std::begin(sector), std::end(sector), std::begin(record.bootSector));
    } else {
      uint32_t found = kFsKindNone;
      if (!DetectPartitionFileSystem(volumeHandle, record, found) || found != record.fsKind) {
        record.fsKind = kFsKindNone;
      }
    }
    // The serial the system shows for these file systems is the one in their boot sector.
    if (record.fsKind != kFsKindNone) SetVolumeSerialByKind(record);
  }
  record.name = FormatPartitionCaption(record);
}

void DetectVolumeFileSystem(VolumeRecord& record, const DiskHandle& volumeHandle) {
  if (record.sectorCount <= kDetectFileSystemMinSectors) return;
  uint32_t kind = kFsKindNone;
  if (!DetectPartitionFileSystem(volumeHandle, record, kind)) return;
  DiskHandle opened;
  if (!OpenVolumeDevice(record, opened)) return;
  OwnedDiskHandle disk(std::move(opened));
  record.fsKind = kind;
  ReadVolumeLabelByKind(record, disk.Get());
  record.fsName = FileSystemNameOfKind(kind);
  SetVolumeSerialByKind(record);
}

std::u16string FileSystemNameOfKind(uint32_t fsKind) {
  switch (fsKind) {
    case kFsKindNtfs: return u"NTFS";
    case kFsKindFat16: return u"FAT16";
    case kFsKindFat32: return u"FAT32";
    case kFsKindExfat: return u"exFat";
    default: return {};
  }
}

void CollectDiskVolumesAndGaps(VolumeList& volumesOut, VolumeList& regionsOut, const VolumeRecord& disk,
                               const VolumeList& allVolumes) {
  std::vector<SectorRange> ranges;
  for (const VolumeRecord& volume : allVolumes) {
    if (volume.devicePath != disk.devicePath) continue;
    volumesOut.push_back(volume);
    ranges.push_back({volume.startSector, RangeEnd(volume.startSector, volume.sectorCount)});
  }
  SortRecords16(ranges);
  uint64_t covered = 0;
  for (const SectorRange& range : ranges) {
    if (range.start > covered && range.start - covered > kMinVolumeSectors) {
      regionsOut.push_back(MakeRegionRecord(disk, covered, range.start - covered));
    }
    // A range inside or overlapping an earlier one must not move the end back, or the space the
    // earlier one covers would come out as a gap.
    covered = std::max(covered, range.end);
  }
  if (disk.diskSectors > covered && disk.diskSectors - covered > kMinVolumeSectors) {
    regionsOut.push_back(MakeRegionRecord(disk, covered, disk.diskSectors - covered));
  }
}

void MergeDisksAndPartitions(VolumeList& volumes, const VolumeList& disks) {
  // Records are appended to volumes below; the mounted ones are compared from a copy.
  const VolumeList mounted = volumes;
  for (const VolumeRecord& disk : disks) {
    VolumeList diskVolumes, regions;
    CollectDiskVolumesAndGaps(diskVolumes, regions, disk, mounted);
    if (regions.empty()) continue;
    if (disk.removable == 0 || disk.diskSectors > kSmallRemovableSectors) {
      VolumeList partitions;
      GetDiskPartitions(disk, partitions, regions);
      for (VolumeRecord& partition : partitions) volumes.push_back(std::move(partition));
    } else {
      for (VolumeRecord& region : regions) volumes.push_back(std::move(region));
    }
  }
}

namespace {
// The enumeration. outcome (may be null) receives the job's result just before the state word
// does, so the starter can tell a worker that has done its work from one the user stopped.
void EnumerateDevices(JobState& state, std::atomic<uint32_t>* outcome) {
  std::lock_guard enumeration(g_enumerationLock);
  {
    std::lock_guard lock(DeviceListLock);
    FreeVolumeList(DiskList);
    FreeVolumeList(PartitionList);
  }
  const DeviceTree tree = ReadDeviceTree(GetDeviceSources());
  VolumeList disks;
  std::vector<DeniedDisk> denied;
  if (!EnumPhysicalDisks(tree, disks, &denied)) {
    PublishDenied(std::move(denied));
    if (outcome) outcome->store(kJobStopped);
    EndJob(state, kJobStopped);
    return;
  }
  std::vector<ListedDisk> listed = IdentifyDisks(tree, disks);
  VolumeList volumes;
  EnumVolumes(state, tree, disks, volumes);
  MergeDisksAndPartitions(volumes, disks);
  {
    std::lock_guard lock(DeviceListLock);
    std::swap(DiskList, disks);
    std::swap(PartitionList, volumes);
    g_deniedDisks = std::move(denied);
    g_listedDisks = std::move(listed);
  }
  DeviceListReady.store(1);
  if (outcome) outcome->store(kJobFinished);
  EndJob(state, kJobFinished);
}

// Enumeration workers alive, counted before their live-thread count and uncounted after it.
std::atomic<uint32_t> g_runningEnumerations{0};
}  // namespace

uint32_t RunningDeviceEnumerations() { return g_runningEnumerations.load(); }

void GetAllPartInfoThread(JobState& state, std::atomic<uint32_t>* outcome) {
  g_runningEnumerations.fetch_add(1);
  ThreadBegin(u"GetAllPartInfoThread");
  EnumerateDevices(state, outcome);
  ThreadEnd(u"GetAllPartInfoThread");
  g_runningEnumerations.fetch_sub(1);
}

uint32_t RefreshDeviceList(VolumeList& out, uint32_t filter, void* parent, bool* read) {
  if (read) *read = false;
  std::shared_ptr<JobState> job = MakeJobState();
  if (!CreateProgressDlg(job, parent)) return 0;

  ParkedWorker previous;
  {
    std::lock_guard lock(g_workerLock);
    previous = std::move(g_parked);
  }
  auto outcome = std::make_shared<std::atomic<uint32_t>>(kJobRunning);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread worker([job, outcome, done, prior = std::move(previous.thread), stamp = ActiveProgressJobStamp()]() mutable {
    if (prior.joinable()) prior.join();
    ProgressJobScope progressJob(stamp);
    GetAllPartInfoThread(*job, outcome.get());
    done->store(true);
  });

  RunProgressDlg();
  const uint32_t result = outcome->load();
  if (result == kJobRunning) {
    // Stopped while it runs: the worker ends by itself (it stops looking for volumes and publishes
    // what it found); the next enumeration or the shutdown joins it.
    std::lock_guard lock(g_workerLock);
    g_parked.thread = std::move(worker);
    g_parked.done = done;
    return 0;
  }
  worker.join();  // its work is done; only its bookkeeping was left
  if (result == kJobStopped) {
    // No disk at all: that is what the machine has now, and nothing of an earlier list stays.
    FreeVolumeList(out);
    if (read) *read = true;
    return 0;
  }
  // A job stopped just as the worker finished keeps the user's 2.
  if (result != kJobFinished || job->load() != kJobFinished) return 0;
  if (read) *read = true;
  SelectDevicesByKind(filter, out);
  for (const VolumeRecord& record : out) {
    if (record.selected) return 1;
  }
  return 0;
}

bool WaitForDeviceEnumeration(uint32_t maxMs) {
  ParkedWorker parked;
  {
    std::lock_guard lock(g_workerLock);
    parked = std::move(g_parked);
  }
  if (!parked.thread.joinable()) return true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  while (!parked.done->load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (parked.done->load()) {
    parked.thread.join();
    return true;
  }
  // Still reading a slow device: left to end with the process.
  parked.thread.detach();
  return false;
}

// ---- Reading the lists ----

void SelectDevicesByKind(uint32_t filter, VolumeList& out) {
  FreeVolumeList(out);
  std::lock_guard lock(DeviceListLock);
  // Each call decides afresh: flags of an earlier filter must not stay behind.
  for (VolumeRecord& record : PartitionList) record.selected = 0;
  for (VolumeRecord& record : DiskList) record.selected = 0;
  for (VolumeRecord& record : PartitionList) {
    const bool mounted = !record.volumePath.empty();
    switch (filter) {
      case kSelectMounted:
      case kSelectMountedAndDisks: record.selected = mounted; break;
      case kSelectUnmountedAndDisks: record.selected = !mounted; break;
      case kSelectRemovable: record.selected = record.removable != 0; break;
      default: record.selected = 1; break;
    }
  }
  for (VolumeRecord& record : DiskList) {
    switch (filter) {
      case kSelectMounted: record.selected = 0; break;
      case kSelectRemovable: record.selected = record.removable != 0; break;
      default: record.selected = 1; break;
    }
  }
  for (const VolumeRecord& record : PartitionList) out.push_back(record);
  for (const VolumeRecord& record : DiskList) out.push_back(record);
}

bool GetPartitionsInRange(VolumeList& out, uint32_t diskNumber, uint64_t lba, uint64_t count) {
  FreeVolumeList(out);
  std::lock_guard lock(DeviceListLock);
  for (const VolumeRecord& record : PartitionList) {
    if (record.diskNumber != diskNumber) continue;
    if (record.startSector >= lba && record.startSector - lba < count) out.push_back(record);
  }
  return !out.empty();
}

bool GetPartitionList(VolumeList& out) {
  std::lock_guard lock(DeviceListLock);
  out = PartitionList;
  return !out.empty();
}

bool GetDiskList(VolumeList& out) {
  std::lock_guard lock(DeviceListLock);
  out = DiskList;
  return !out.empty();
}

std::vector<DeniedDisk> GetDeniedDisks() {
  std::lock_guard lock(DeviceListLock);
  return g_deniedDisks;
}

bool IsListedDiskStillThere(const VolumeRecord& record) {
  if (record.devicePath.empty()) return true;  // a volume on no disk of ours has no node to change
  ListedDisk listed;
  {
    std::lock_guard lock(DeviceListLock);
    const auto it = std::find_if(g_listedDisks.begin(), g_listedDisks.end(),
                                 [&](const ListedDisk& d) { return d.path == record.devicePath; });
    if (it == g_listedDisks.end()) return false;
    listed = *it;
  }
  OwnedDiskHandle handle;
  if (!OpenImageFile(record.devicePath, handle.Get())) return false;
  const uint64_t size = GetDeviceSize(handle.Get()) / kSectorSize * kSectorSize;
  return size != 0 && ReadDiskIdentityByName(GetDeviceSources().sysfsRoot, listed.name, size) == listed.identity;
}

std::vector<std::u16string> GetDeniedDiskPaths() {
  std::vector<std::u16string> paths;
  for (const DeniedDisk& disk : GetDeniedDisks()) paths.push_back(disk.path);
  return paths;
}

std::u16string FormatPartitionCaption(const VolumeRecord& record) {
  std::u16string caption;
  if (!record.label.empty() && record.label.size() <= 31) caption = record.label;
  std::u16string shortName = VolumeShortName(record);
  caption += u" (";
  caption += shortName.empty() ? u"*" : shortName;
  if (!record.fsName.empty()) {
    caption += u' ';
    caption += record.fsName;
  }
  caption += u')';
  return caption;
}
