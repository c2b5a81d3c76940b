// What a place the program writes to is kept in, followed layer by layer down to the disks, and
// what the scanned device's bytes are kept in: the one judge of every writer (recovery jobs, quick
// open, saved scans, disk images, the run journal and crash records) on whether a place lies on
// the device being recovered from, and of the files that may never be replaced.
//
// A file system's writes reach further than its own device number tells: a partition writes into
// its disk, a device-mapper or md device into its members, a loop device into its backing file and
// so into that file's own file system, an overlay into its upper and work folders (its lower ones
// are only read), a FUSE file system into what its server holds and names (files, folders, block
// devices, its working folder, the paths on its command line; an sshfs to this machine into the
// folder it names here), a multi-device file system (btrfs) into every member while the mount table
// names only one. Network file systems keep their data elsewhere. A local layer that cannot be seen
// through (a FUSE server out of sight or one that names and holds nothing of its own and keeps no
// connection to another machine, an overlay folder that cannot be looked up, a type whose storage is
// not known) is named, and a place on it is refused: it may be the scanned disk.
//
// Everything is decided by numbers (block device numbers, a file's device and inode), never by
// names. The sysfs tree, the mount table and the device folder are those of GetDeviceSources().
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DiskAccess/BlockDevices.h"

// A file by its file system and inode (stat's st_dev and st_ino; the loop driver names a loop
// device's backing file by these too, also once the file was deleted).
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// What a place is kept in. Each disk and file carries the mount point of the first layer on the
// way to it from the place (empty when the place's own file system lies on it directly), which a
// refusal names.
struct PlaceLayers {
  struct Disk {
    BlockDevNumber number;
    std::string via;
  };
  struct File {
    FileId id;
    std::string via;
  };
  std::vector<Disk> disks;   // whole disks, as DisksUnder gives them
  std::vector<File> files;   // files that hold a file system on the way (loop backing files, images)
  // A local layer that could not be seen through: its mount point (or the path that led to it) and
  // its file-system type; empty when every layer was followed to its end.
  std::string opaqueLayer;
  std::string opaqueType;
  bool opaque = false;
};

// What the scanned device's bytes are kept in: the whole disks under it (none for an image file),
// and the files that hold its bytes (the image itself, the backing files of the loop devices it
// stands on, and the files those lie in when their file systems are layers again). Such a file is
// never replaced, removed or truncated by a writer.
struct ScannedLayers {
  bool known = false;  // the scanned path is a block device or a regular file
  std::vector<BlockDevNumber> disks;
  std::vector<FileId> files;
};
ScannedLayers LayersOfScannedDevice(const std::u16string& scannedDevicePath);
// Whether `st` is one of those files.
bool HoldsScannedBytes(const struct stat& st, const ScannedLayers& scanned);
// The same, looked up for the path (not followed when it is a link); false when nothing is there.
bool IsFileOfScannedDevice(const std::u16string& path, const std::u16string& scannedDevicePath);

// Whether a folder that something is to be written to (recovered files, a quick-open copy, a saved
// scan, a disk image, the program's data folder) lies on the device that is being recovered from:
// its layers reach a disk under the scanned device, or a file that holds the scanned device's bytes
// (the scanned image, the backing file of a scanned loop device: a loop device or FUSE file system
// of the same file, also once the file was deleted). A folder that does not exist yet is judged by
// its nearest existing folder (where it would be made); when that cannot be examined, or a layer
// under it cannot be seen through, the answer is true: a place in doubt is refused.
bool IsTargetOnScannedDevice(const std::u16string& targetFolder, const std::u16string& scannedDevicePath);
// The same with the layer that decided a refusal: the mount point of the first layer on the way
// from the folder to the scanned device (empty when the folder's own file system lies on it), and
// whether the refusal is for a layer that could not be seen through (`layerType` its type, empty
// for a FUSE file system whose server is out of sight).
struct TargetDeviceVerdict {
  bool refused = false;
  std::u16string fuseMount;  // the layer's mount point; empty when no layer decided
  bool backingUnknown = false;
  std::u16string layerType;
};
TargetDeviceVerdict JudgeTargetDevice(const std::u16string& targetFolder, const std::u16string& scannedDevicePath);
// A line for a refusal's message that names the layer that decided it ("TargetMountOfSource",
// "TargetMountUnknown", "TargetLayerOpaque"); empty when the target is not refused or no layer
// decided.
std::u16string OnScannedDeviceNote(const std::u16string& targetFolder, const std::u16string& scannedDevicePath);

// The whole disks a block device stands on: its own disk, the disks below a device-mapper or md
// device (followed down), and for a loop device every loop device of the same backing file as
// sysfs names it, or the disk behind it when it is bound to a block device.
std::vector<BlockDevNumber> DisksUnder(BlockDevNumber device, const std::vector<BlockDeviceEntry>& devices);
