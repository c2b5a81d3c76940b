// What a FUSE file system keeps its files in. A FUSE mount has a device number of its own, not
// that of the disk or image it writes to: an image mounted by ntfs-3g or fusefat without a loop
// device writes straight into the image file. Its source in the mount table may name that file or
// block device (ntfs-3g: the path it was given), or nothing at all ("fusefat"); what does not lie
// is the FUSE server itself, the process that serves the mount's connection, and the files and
// devices it holds open.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "DiskAccess/BlockDevices.h"

// Whether a mount-table type is one of FUSE's ("fuse", "fuseblk", "fuse.<name>", "fuseblk.<name>").
bool IsFuseMountType(const std::string& fsType);

// The kernel's id of the FUSE connection of a mount of that device number, as /dev/fuse's fdinfo
// shows it ("fuse_connection:"): the kernel's encoding of the device number.
unsigned FuseConnectionId(BlockDevNumber mountDevice);

// What a FUSE mount is kept in: the objects (files and block devices, as stat sees them) that its
// source names and that its server holds open. `known` is false when that cannot be told: the
// source names no file or device and no server of the connection was found (it runs in another
// namespace, or as another user whose open files cannot be read), or processes with /dev/fuse open
// could not all be examined while the kernel does not say which connection each one serves.
struct FuseBacking {
  bool known = false;
  std::vector<struct stat> objects;
};
// procRoot is normally "/proc".
FuseBacking FindFuseBacking(const MountEntry& mount, const std::string& procRoot = "/proc");
