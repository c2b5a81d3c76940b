// What the kernel tells about block devices and mounts: the sysfs tree (normally /sys) and the
// mount table (normally /proc/self/mountinfo). Both are parameters, so tests read fake trees.
//
// Sizes and starts in sysfs are always counted in 512-byte sectors, whatever the device's logical
// sector size, which is the unit the whole system uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A block device's numbers ("8:1"), the identity of a device: a volume is matched to its disk
// by these, never by names.
struct BlockDevNumber {
  uint32_t major = 0;
  uint32_t minor = 0;
  bool operator==(const BlockDevNumber&) const = default;
};

// Parses "major:minor"; false for anything else.
bool ParseBlockDevNumber(std::string_view text, BlockDevNumber& out);

// One entry of <sysfs>/class/block: a whole device or a partition of one.
struct BlockDeviceEntry {
  std::string name;          // kernel name: sda, sda1, nvme0n1p2, loop0
  BlockDevNumber number;
  bool isPartition = false;
  std::string parentName;    // the whole device holding a partition
  uint64_t startSector = 0;  // partitions: first sector on the parent
  uint64_t sectorCount = 0;
  // The devices a device-mapper or md device is built on (its "slaves" folder; at most 64).
  std::vector<std::string> slaves;
  // A bound loop device's backing file by its file system and inode; 0 and 0 when none.
  uint64_t backingDevice = 0;
  uint64_t backingInode = 0;
  // A loop device bound to a block device (a disk or partition node): that device; 0:0 otherwise.
  BlockDevNumber backingBlock;
};

// Every block device and partition of the tree, in name order. Entries without a readable "dev"
// attribute are left out.
std::vector<BlockDeviceEntry> ReadBlockDevices(std::u16string_view sysfsRoot);

// The whole disks that stand for "physical drives", in drive-number order: sd*, nvme*n*, mmcblk*,
// vd*, xvd*, then loop devices that have a backing file; natural name order inside each family
// (sdz before sdaa, loop2 before loop10). The index of a name in this list is its disk number.
std::vector<std::string> ListWholeDisks(std::u16string_view sysfsRoot);

// The bus a device hangs on, read from where its sysfs directory sits in the device tree.
enum class StorageBus : uint32_t { Unknown, Scsi, Ata, Usb, Sd, Nvme, Virtio, Virtual };
StorageBus GetStorageBus(std::u16string_view sysfsRoot, std::string_view blockName);

// The storage model text: vendor (trailing blanks cut, one blank added) and product, trailing
// blanks cut. Only disks on a storage bus (SCSI, ATA, USB, SD, NVMe) have one; false otherwise or
// when the device names no vendor and no product.
bool GetStorageModel(std::u16string_view sysfsRoot, std::string_view blockName, std::u16string& model);
// The disk hangs on USB.
bool IsUsbStorage(std::u16string_view sysfsRoot, std::string_view blockName);
// The disk accepts discard requests (TRIM): queue/discard_max_bytes is not 0.
bool IsTrimEnabled(std::u16string_view sysfsRoot, std::string_view blockName);
// The kernel's removable-media flag of a whole disk, or an SD card (which the kernel reports as
// fixed, while the user sees a removable card).
bool IsRemovableMedia(std::u16string_view sysfsRoot, std::string_view blockName);

// One attribute of a block device (<sysfs>/class/block/<name>/<attribute>) with trailing
// white space cut; false when it cannot be read.
bool ReadBlockAttribute(std::u16string_view sysfsRoot, std::string_view blockName,
                        std::string_view attribute, std::string& value);

// One line of the mount table.
struct MountEntry {
  uint64_t id = 0;        // the mount's id (statx's stx_mnt_id names it too)
  BlockDevNumber number;  // st_dev of the mounted file system
  std::string root;       // the part of the file system mounted here ("/" for a whole one)
  std::string mountPoint;
  std::string fsType;
  std::string source;
  // The file system's own options, one a string ("rw", "upperdir=/a/b"), escapes decoded.
  std::vector<std::string> superOptions;
};
// The value of the super option `key` ("upperdir" of "upperdir=/a/b"); false when there is none.
bool MountOption(const MountEntry& entry, std::string_view key, std::string& value);

// Reads a mountinfo file (octal escapes such as \040 decoded). Malformed lines are skipped.
// False when the file cannot be read.
bool ReadMountInfo(std::u16string_view path, std::vector<MountEntry>& out);
// The same on text already read.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// Reads a small text file whole, at most maxBytes; false when it cannot be opened or read.
bool ReadSmallTextFile(const std::string& path, std::string& text, size_t maxBytes);
