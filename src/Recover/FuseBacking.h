// What a FUSE file system keeps its files in. A FUSE mount has a device number of its own, not
// that of the disk or image it writes to: an image mounted by ntfs-3g or fusefat without a loop
// device writes straight into the image file. Its source in the mount table may name that file or
// block device (ntfs-3g: the path it was given), or nothing at all ("fusefat"); what does not lie
// is the FUSE server itself, the process that serves the mount's connection, the files and devices
// it holds open and the paths it was started with.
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
// that its source names, and all its server names and holds: the objects it holds open, its working
// folder, and the local paths on its command line, where pass-throughs name the folder they serve
// (a relative one from the folder the server was started in: a daemon works in its root). A
// server holds nothing of its folder while idle when it opens a file per request. A working folder
// that is the server's root is left out: it is where every server that became a daemon stands (sshfs
// and other network file systems too), not what it serves. A place on another machine
// ("user@host:path") that the server names, or a TCP connection to another machine that it or the
// processes it talks through hold, keeps its files there; a place on this machine (a loopback or
// own address, its host name) is the local folder of that path. sshfs is judged as ssh reaches its
// place (SshDestination.h): a connection to this machine by the folder its serving process (the
// sftp server) works in, else the destination as ssh resolves it, a relative path from the sftp
// server's "-d" folder or the login's home. Each object comes with the path it was seen under (the
// source, the server's /proc link to it, or the path named), which leads to the object's mount. `known` is false when
// that cannot be told: the source names no file or device and no server of the connection was found
// (it runs in another namespace, or as another user whose open files cannot be read), or processes
// with /dev/fuse open could not all be examined while the kernel does not say which connection each
// one serves; or the server names and holds no folder, device or file of its own and keeps no
// connection to another machine; or it reaches this machine through the network without a folder
// that can be found here; or what it holds or names could not be read whole. A regular file that is
// only named (the script an interpreter runs, a key) is judged but does not tell where the files are.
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
