// Places the program writes to for the user (recovered files, quick-open copies, disk images, saved
// scans, the list of files not recovered): nothing is made on a place before it is known not to lie
// on the device being recovered from, and what a root instance makes for a desktop user (started
// through sudo or pkexec) is given to that user, as a file manager that elevates does.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// The user a root instance works for (DesktopUserOfRoot: SUDO_UID or PKEXEC_UID, never 0, with
// SUDO_GID or the user's own group). `active` is false when the program runs as the user itself or
// as root for nobody else: what it makes is then its own.
struct DesktopOwner {
  bool active = false;
  uint32_t uid = 0;
  uint32_t gid = 0;
};
DesktopOwner OwnerOfUserFiles();

// Gives the file or folder open as `fd`, which this program created, to the desktop user (fchown).
// True when there is no such user or the file is theirs now; a file system without owners (vfat,
// exFAT) refuses, which changes nothing for the user, and is traced.
bool GiveToDesktopUser(int fd);
// The same for an owner looked up before (a job looks its user up once, not per file).
bool GiveToOwner(int fd, const DesktopOwner& owner);

// Whether the open folder belongs to the desktop user a root instance works for (false when there
// is none): what is made in the user's own folders is theirs.
bool FolderBelongsToDesktopUser(int folderFd);

// The nearest folder of the absolute or relative `path` that exists: the path itself, or what is
// left of it when its last components are left out one by one while they do not exist (ENOENT,
// ENOTDIR). Empty when a component cannot be looked up for another reason (EACCES, EIO, ELOOP...,
// left in errno): what lies there cannot be told.
std::u16string NearestExistingFolder(const std::u16string& path);

// Why MakeFoldersOffScannedDevice gave false, for a message that tells the true reason.
struct FoldersNotMade {
  // The nearest existing folder lies on the scanned device, or where it lies cannot be told.
  bool onScannedDevice = false;
  // Otherwise the system's error: a folder of the path that may not be looked into or made in
  // (EACCES), a file in a folder's place (ENOTDIR), a read-only file system (EROFS)...
  int error = 0;
};

// Makes the folders of `path` that are missing (each with `mode`), but only after the nearest
// existing one was found not to lie on the scanned device (IsTargetOnScannedDevice): when it does,
// or when that cannot be told, nothing is made and the result is false. The folders made belong to
// the desktop user when the nearest existing folder does (the user's own folders). True when `path`
// is a folder afterwards; otherwise `why` (when given) gets the reason.
bool MakeFoldersOffScannedDevice(const std::u16string& path, const std::u16string& scannedDevicePath, mode_t mode,
                                 FoldersNotMade* why = nullptr);

// Renames `from` to `to` in the folder unless `to` exists; false with errno EEXIST when it does
// (renameat2 with RENAME_NOREPLACE; on file systems without it a hard link, and without hard links
// a rename once the name was found free).
bool RenameNoReplace(int folderFd, const std::string& from, const std::string& to);

// How the file system of an open folder tells names apart and numbers its files (one statfs, and
// for a file system that has case-insensitive folders, the folder's flags).
struct FolderNaming {
  // Names are compared case-folded. FAT and exFAT fold case, through the kernel or FUSE; a folder
  // with the casefold flag (ext4, F2FS, tmpfs, bcachefs) does; FUSE, network and other file systems
  // may, and are taken to: only a local file system that promises names byte for byte is taken at
  // its word.
  bool folded = true;
  // The file system keeps a file's inode number for as long as the file exists (ext2/3/4, XFS,
  // Btrfs, tmpfs...). FAT and exFAT, through the kernel's drivers or FUSE, and FUSE servers in
  // general number a file afresh once the kernel lets go of it, and a FUSE server's hard link may
  // give the new name a number of its own: there a file is known by its folder, name, size and
  // times, not by its number. False when it cannot be told.
  bool keepsNumbers = false;
};
FolderNaming NamingOf(int folderFd);
// Whether the file system of fd is a local disk's whose close reports no write error (ext2/3/4, XFS,
// Btrfs, F2FS, tmpfs): a copy's write errors there surface at its flush. False when it cannot be told.
bool FileSystemClosesQuietly(int fd);
