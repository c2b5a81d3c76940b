// The disks and mounted volumes of the machine, merged per disk with the partitions of the
// partition tables and the unallocated space, published as two process-wide lists: DiskList (the
// disks) and PartitionList (mounted volumes, then per disk the table partitions and regions).
// Also the scan set-up's writer of the scanned device (FoundFiles/ScannedDevice.h).
//
// Where things come from on Linux: a disk is /dev/<name>, numbered in the order of ListWholeDisks
// (BlockDevices.h); its facts come from sysfs; mounted volumes come from the mount table. There are
// no drive letters: a mounted volume keeps driveLetter 0, volumePath = its device node and
// mountPoint = where it is mounted. A volume belongs to a disk by device numbers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Base/Progress.h"
#include "DiskAccess/BlockDevices.h"
#include "DiskAccess/SectorIo.h"
#include "FoundFiles/ScannedDevice.h"
#include "FoundFiles/VolumeRecord.h"

// The source kind of a VolumeRecord (its deviceKind).
constexpr uint32_t kDeviceKindMounted = 1;    // volume mounted by the system
constexpr uint32_t kDeviceKindRegion = 2;     // space no volume covers, or an area without a boot signature
constexpr uint32_t kDeviceKindPartition = 3;  // partition from a table or a boot sector
constexpr uint32_t kDeviceKindDisk = 4;       // physical disk
constexpr uint32_t kDeviceKindFolder = 7;     // scan locations chosen in the device panel
constexpr uint32_t kDeviceKindImageFile = 8;
constexpr uint32_t kDeviceKindRecycleBin = 9;
constexpr uint32_t kDeviceKindDesktop = 10;

// Disks 0 to 9 are looked at; later ones are not listed.
constexpr uint32_t kMaxPhysicalDisks = 10;
// Removable disks larger than this have their partition tables read like fixed disks.
constexpr uint64_t kSmallRemovableSectors = 0x10DFFFFF;
// Mounted volumes whose file system the system does not name are probed only above this size.
constexpr uint64_t kDetectFileSystemMinSectors = 131072;
// Removable disks below this many sectors are read in small pieces (SmallReadMode).
constexpr uint64_t kSmallReadDiskSectors = 0x1400000000;

// Filters of SelectDevicesByKind / RefreshDeviceList.
constexpr uint32_t kSelectMounted = 1;            // mounted volumes
constexpr uint32_t kSelectUnmountedAndDisks = 2;  // table partitions, regions and all disks
constexpr uint32_t kSelectRemovable = 3;          // removable volumes and USB disks
constexpr uint32_t kSelectMountedAndDisks = 4;    // mounted volumes and all disks
// Any other value selects everything.

// Where the enumeration reads: the sysfs tree, the mount table, and the folder of device nodes.
struct DeviceSources {
  std::u16string sysfsRoot = u"/sys";
  std::u16string mountInfoPath = u"/proc/self/mountinfo";
  std::u16string devRoot = u"/dev";
};
// The sources of the following enumerations (the defaults until set).
void SetDeviceSources(const DeviceSources& sources);
DeviceSources GetDeviceSources();

// What one enumeration reads from the system, once, so that disk numbers stay the same from the
// disks to the volumes even when a device comes or goes meanwhile.
struct DeviceTree {
  DeviceSources sources;
  std::vector<std::string> wholeDisks;     // index = disk number
  std::vector<BlockDeviceEntry> devices;   // disks and partitions
  std::vector<MountEntry> mounts;
};
DeviceTree ReadDeviceTree(const DeviceSources& sources);

// Makes record the scanned device (ScannedDevice(), FoundFiles/ScannedDevice.h) and sets
// SmallReadMode: 1 for a removable disk of fewer than kSmallReadDiskSectors sectors, else 0. Called
// when a scan is set up, before its workers start (SetScanDevice, Carve/ScanPlan.h).
void SetCurrentVolume(const VolumeRecord& record);
// What to tell the user about a scan source that CheckScanSource (SectorIo.h) refused with
// `error`: the language text for the kind of problem, naming the path.
std::u16string ScanSourceRefusalText(const std::u16string& path, uint32_t error);
// The sector fill map for the scanned device's range (none when the range lies outside its window).
void InitSectorFillMap();

// 1 once an enumeration has published its lists.
extern std::atomic<uint32_t> DeviceListReady;

// Runs the enumeration behind the progress dialog (parent: the window it is centred over, not
// owned, may be null), then SelectDevicesByKind. 1 when a record of out is selected; 0 when none
// is, when the enumeration failed or was stopped, or when a progress dialog exists already. Disks
// that could not be opened for lack of rights are kept for GetDeniedDiskPaths: the device page
// tells the user once. `read` (may be null) is set when the enumeration ran to its end, also when
// it found no disk at all: out then holds what the machine has now (emptied for no disk), so a
// device that went away leaves the list that shows it.
uint32_t RefreshDeviceList(VolumeList& out, uint32_t filter, void* parent = nullptr, bool* read = nullptr);
// Whether the disk behind the node of a record of the last enumeration (any kind that lies on a
// disk: a mounted volume, a region, a partition, the disk) is still the one listed: the same size,
// model and serial number, or for a loop device the same backing file. False when the node holds
// another disk by now (a loop device attached to another file), none (detached, a card taken
// out), or when the last enumeration did not list it. True for a record on no disk of ours.
bool IsListedDiskStillThere(const VolumeRecord& record);
// Worker body of the enumeration: publishes the lists and writes 3 into state, or 2 when no disk
// was found. A stopped job (state 2 from the Stop button) stops looking for volumes and keeps its
// 2. One enumeration runs at a time; a second one waits for the first. outcome (may be null)
// receives the job's result just before the state word does, so the starter can tell a worker
// that has done its work from one the user stopped.
void GetAllPartInfoThread(JobState& state, std::atomic<uint32_t>* outcome = nullptr);
// Waits at most maxMs for enumeration workers that outlived their dialog (at shutdown).
// True when none is left.
bool WaitForDeviceEnumeration(uint32_t maxMs);
// Enumeration workers alive (each also in LiveThreadCount): a scan may start beside them, since
// they only read the device facts and replace the lists that the scan takes copies of.
uint32_t RunningDeviceEnumerations();

// A disk the system refused to open, and its error (EACCES or EPERM).
struct DeniedDisk {
  std::u16string path;
  int error = 0;
};
// The disks, in disk-number order. Disks that cannot be opened are skipped; those refused for
// lack of rights are added to denied (may be null). True when at least one disk was added.
bool EnumPhysicalDisks(const DeviceTree& tree, VolumeList& out, std::vector<DeniedDisk>* denied);
// Appends a record for every mounted block device (one per device, in mount-point order). Stops
// when state reads 2.
void EnumVolumes(const JobState& state, const DeviceTree& tree, const VolumeList& disks, VolumeList& out);

// Where a mounted volume lies: its disk number (kNoDiskNumber when it is on no disk of ours),
// first sector and sector count on that disk.
constexpr uint32_t kNoDiskNumber = 0xFFFFFFFF;
struct VolumeExtent {
  uint32_t diskNumber = kNoDiskNumber;
  std::string diskName;
  uint64_t startSector = 0;
  uint64_t sectorCount = 0;
};
// Opens the mounted device and makes its record. False when it cannot be opened or has no extent.
bool QueryVolumeExtent(const DeviceTree& tree, const VolumeList& disks, VolumeRecord& record,
                       const MountEntry& mount, const BlockDeviceEntry& device);
void MakeVolumeRecord(const DeviceTree& tree, const VolumeList& disks, VolumeRecord& record,
                      const DiskHandle& volumeHandle, const VolumeExtent& extent, const MountEntry& mount);
// The file system of a mounted volume that the system does not name, from its boot sector.
void DetectVolumeFileSystem(VolumeRecord& record, const DiskHandle& volumeHandle);
// The file-system name a record of that kind shows: "NTFS", "FAT16", "FAT32", "exFat"; empty for
// other kinds.
std::u16string FileSystemNameOfKind(uint32_t fsKind);

// The disk's mounted volumes (those with its devicePath) and the regions no volume covers that are
// longer than kMinVolumeSectors, as records of kind 2.
void CollectDiskVolumesAndGaps(VolumeList& volumesOut, VolumeList& regionsOut, const VolumeRecord& disk,
                               const VolumeList& allVolumes);
// Appends, disk by disk, the table partitions and unallocated regions of the space that no mounted
// volume covers. The tables of small removable disks are not read: their regions stand as they are.
void MergeDisksAndPartitions(VolumeList& volumes, const VolumeList& disks);

// Sets `selected` on the published records the filter chooses (and clears it on the others), then
// copies PartitionList and then DiskList into out.
void SelectDevicesByKind(uint32_t filter, VolumeList& out);
// The published records of a disk whose first sector lies in [lba, lba + count); true when any.
bool GetPartitionsInRange(VolumeList& out, uint32_t diskNumber, uint64_t lba, uint64_t count);
// Copies of the published lists; true when not empty.
bool GetPartitionList(VolumeList& out);
bool GetDiskList(VolumeList& out);
// Disks the last enumeration could not open for lack of rights, with the error, or their paths.
std::vector<DeniedDisk> GetDeniedDisks();
std::vector<std::u16string> GetDeniedDiskPaths();

// The caption of a mounted volume: its label (1 to 31 characters, else none), then the short name
// (mount point, else device name; '*' when there is none) and the file-system name in parentheses:
// "Data (/media/data NTFS)".
std::u16string FormatPartitionCaption(const VolumeRecord& record);
