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

// What a FUSE mount is kept in: the objects (files, folders and block devices, as stat sees them)
// that its source names and that its server holds open, and the server's working folder (a
// pass-through serves a folder: it holds the folder, or works in it, rather than files). A working
// folder that is the server's root is left out: it is where every server that became a daemon
// stands (sshfs and other network file systems too), not what it serves. Each object comes with
// the path it was seen under (the source, or the server's /proc link to it), which leads to the
// object's mount. `known` is false when that cannot be told: the
// source names no file or device and no server of the connection was found (it runs in another
// namespace, or as another user whose open files cannot be read), or processes with /dev/fuse open
// could not all be examined while the kernel does not say which connection each one serves.
struct FuseHeldObject {
  struct stat st;
  std::string link;
};
struct FuseBacking {
  bool known = false;
  std::vector<FuseHeldObject> objects;
};
// procRoot is normally "/proc".
FuseBacking FindFuseBacking(const MountEntry& mount, const std::string& procRoot = "/proc");
