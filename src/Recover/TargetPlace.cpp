#include "Recover/TargetPlace.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "Base/Paths.h"
#include "Base/TextConvert.h"
#include "Base/Trace.h"
#include "Recover/TargetLayers.h"

namespace {

std::u16string ParentOf(const std::u16string& path) {
  const size_t slash = path.rfind(u'/');
  if (slash == std::u16string::npos) return u".";
  return slash == 0 ? u"/" : path.substr(0, slash);
}

std::u16string WithoutTrailingSlashes(std::u16string path) {
  while (path.size() > 1 && path.back() == u'/') path.pop_back();
  return path;
}

}  // namespace

DesktopOwner OwnerOfUserFiles() {
  DesktopOwner owner;
  owner.active = DesktopUserOfRoot(owner.uid, owner.gid);
  return owner;
}

bool GiveToDesktopUser(int fd) { return GiveToOwner(fd, OwnerOfUserFiles()); }

bool GiveToOwner(int fd, const DesktopOwner& owner) {
  if (!owner.active) return true;
  if (fchown(fd, owner.uid, owner.gid) == 0) return true;
  Trace(u"A file made for the desktop user could not be given to them: " + Utf8ToUtf16(std::strerror(errno)));
  return false;
}

bool FolderBelongsToDesktopUser(int folderFd) {
  const DesktopOwner owner = OwnerOfUserFiles();
  struct stat st {};
  return owner.active && fstat(folderFd, &st) == 0 && st.st_uid == owner.uid;
}

std::u16string NearestExistingFolder(const std::u16string& path) {
  std::u16string p = WithoutTrailingSlashes(path.empty() ? std::u16string(u".") : path);
  // Each round leaves out one component: the walk ends at "/" or "." within as many rounds as the
  // path has characters.
  const size_t maxRounds = p.size() + 1;
  for (size_t rounds = 0; rounds <= maxRounds; ++rounds) {
    struct stat st {};
    if (stat(Utf16NameToUtf8(p).c_str(), &st) == 0) return p;
    if (errno != ENOENT && errno != ENOTDIR) return {};
    if (p == u"/" || p == u".") return {};
    p = ParentOf(p);
  }
  return {};
}

bool MakeFoldersOffScannedDevice(const std::u16string& path, const std::u16string& scannedDevicePath, mode_t mode,
                                 FoldersNotMade* why) {
  FoldersNotMade unused;
  FoldersNotMade& reason = why ? *why : unused;
  reason = {};
  const auto fail = [&reason](int error) {
    reason.error = error != 0 ? error : EIO;
    return false;
  };
  const std::u16string target = WithoutTrailingSlashes(path);
  const std::u16string nearest = NearestExistingFolder(target);
  // A folder of the path that may not be looked into (EACCES) leaves no nearest folder: that, and
  // not the device, is why nothing can be made there.
  if (nearest.empty()) return fail(errno);
  struct stat base {};
  if (stat(Utf16NameToUtf8(nearest).c_str(), &base) != 0) return fail(errno);
  if (!S_ISDIR(base.st_mode)) return fail(ENOTDIR);
  // Checked before anything is made: a folder made on the scanned device is already a write to it.
  if (IsTargetOnScannedDevice(nearest, scannedDevicePath)) {
    reason.onScannedDevice = true;
    return false;
  }
  const DesktopOwner owner = OwnerOfUserFiles();
  const bool forUser = owner.active && base.st_uid == owner.uid;
  // The nearest folder is one of the paths ParentOf leads to from the target ("." for a relative
  // path none of whose folders exist), each one shorter than the one before.
  std::vector<std::u16string> missing;
  for (std::u16string p = target; p != nearest && p != u"." && p != u"/"; p = ParentOf(p)) missing.push_back(p);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string os = Utf16NameToUtf8(*it);
    if (mkdir(os.c_str(), mode) != 0) {
      if (errno != EEXIST) return fail(errno);
      continue;
    }
    if (!forUser) continue;
    const int fd = open(os.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      GiveToDesktopUser(fd);
      close(fd);
    }
  }
  struct stat made {};
  if (stat(Utf16NameToUtf8(target).c_str(), &made) != 0) return fail(errno);
  return S_ISDIR(made.st_mode) || fail(ENOTDIR);
}

bool RenameNoReplace(int folderFd, const std::string& from, const std::string& to) {
  if (renameat2(folderFd, from.c_str(), folderFd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  // A file system without the no-replace rename: a hard link fails on an existing name too.
  if (linkat(folderFd, from.c_str(), folderFd, to.c_str(), 0) == 0) {
    unlinkat(folderFd, from.c_str(), 0);
    return true;
  }
  if (errno == EEXIST) return false;
  // Nor hard links (FUSE file systems of FAT and exFAT): a plain rename once the name is free.
  struct stat st {};
  if (fstatat(folderFd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return renameat(folderFd, from.c_str(), folderFd, to.c_str()) == 0;
}

namespace {

// What a file system promises, by its statfs f_type (linux/magic.h and the file systems' own
// headers): whether it keeps a file's number for as long as the file exists; whether it compares
// names byte for byte, but for a folder with the casefold flag (XFS made with ASCII case folding,
// ZFS, JFS and ntfs3 may fold a whole volume: they are not taken to); whether it is a local disk's
// whose close reports no write error that its flush does not.
struct FileSystemPromises {
  decltype(statfs::f_type) type;
  bool keepsNumbers;
  bool exactNames;
  bool closesQuietly;
};
constexpr FileSystemPromises kFileSystems[] = {
    {0xEF53, true, true, true},       // ext2, ext3, ext4
    {0x58465342, true, false, true},  // XFS
    {0x9123683E, true, true, true},   // Btrfs
    {0x01021994, true, true, true},   // tmpfs
    {0x858458F6, true, true, false},  // ramfs
    {0xF2F52010, true, true, true},   // F2FS
    {0x3153464A, true, false, false},  // JFS
    {0x52654973, true, true, false},   // ReiserFS
    {0x3434, true, true, false},       // NILFS
    {0x2FC12FC1, true, false, false},  // ZFS
    {0xCA451A4E, true, true, false},   // bcachefs
    {0x7366746E, true, false, false},  // ntfs3 (MFT record numbers)
    {0x6969, true, false, false},      // NFS (the server's file ids)
};
constexpr int kCasefoldFlag = 0x40000000;  // FS_CASEFOLD_FL

// What the file system of fd promises: nothing when it cannot be told or is none of those above.
FileSystemPromises PromisesOf(int fd) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) == 0) {
    for (const FileSystemPromises& known : kFileSystems) {
      if (known.type == fs.f_type) return known;
    }
  }
  return {0, false, false, false};
}

}  // namespace


FolderNaming NamingOf(int folderFd) {
  const FileSystemPromises promises = PromisesOf(folderFd);
  int flags = 0;
  // A file system without the flags keeps no folder case-insensitive.
  const bool casefold = ioctl(folderFd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & kCasefoldFlag) != 0;
  return FolderNaming{!promises.exactNames || casefold, promises.keepsNumbers};
}

bool FileSystemClosesQuietly(int fd) { return PromisesOf(fd).closesQuietly; }
