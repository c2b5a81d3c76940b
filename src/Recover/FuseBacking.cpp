#include "Recover/FuseBacking.h"

#include <dirent.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The character device /dev/fuse (the misc device FUSE registers, 10:229).
constexpr unsigned kFuseMajor = 10;
constexpr unsigned kFuseMinor = 229;
// Bounds on the walk over /proc: a process with more descriptors is examined up to this many.
constexpr size_t kMaxDescriptorsPerProcess = 1 << 16;
constexpr size_t kMaxProcesses = 1 << 22;

bool IsNumber(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// What a descriptor link of /proc names ("/dev/fuse", "/path/of/file", "socket:[...]"), read
// without touching the file itself: a look at the files of every process must not wait on a file
// system that does not answer.
std::string LinkTarget(const std::string& fdPath) {
  char target[4096];
  const ssize_t n = readlink(fdPath.c_str(), target, sizeof target);
  return n <= 0 || static_cast<size_t>(n) >= sizeof target ? std::string() : std::string(target, static_cast<size_t>(n));
}

// Whether the descriptor is open on /dev/fuse: by the name it was opened under, then by the device
// it is.
bool IsFuseDevice(const std::string& fdPath) {
  if (LinkTarget(fdPath) != "/dev/fuse") return false;
  struct stat st {};
  return stat(fdPath.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == kFuseMajor &&
         minor(st.st_rdev) == kFuseMinor;
}

// The connection a /dev/fuse descriptor serves, from its fdinfo; false when the kernel does not say.
bool ConnectionOf(const std::string& fdInfoPath, unsigned& connection) {
  std::string text;
  if (!ReadSmallTextFile(fdInfoPath, text, 4096)) return false;
  static constexpr char kKey[] = "fuse_connection:";
  const size_t at = text.find(kKey);
  if (at == std::string::npos) return false;
  const char* value = text.c_str() + at + sizeof kKey - 1;
  char* end = nullptr;
  errno = 0;
  const unsigned long parsed = std::strtoul(value, &end, 10);
  if (end == value || errno != 0 || parsed > UINT32_MAX) return false;
  connection = static_cast<unsigned>(parsed);
  return true;
}

// Objects that can hold a file system's data: regular files, folders and block devices.
bool HoldsData(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode); }

// What one process holds open that could take writes for a file system (files, folders and block
// devices), and its working folder unless that is its root. False when it holds more descriptors
// than are looked at: what it holds is then not all known.
bool AddHeldObjects(const std::string& processFolder, std::vector<FuseHeldObject>& out) {
  const std::string fdFolder = processFolder + "/fd";
  bool whole = true;
  if (DIR* dir = opendir(fdFolder.c_str())) {
    size_t seen = 0;
    while (const dirent* e = readdir(dir)) {
      if (!IsNumber(e->d_name)) continue;
      if (++seen > kMaxDescriptorsPerProcess) {
        whole = false;
        break;
      }
      // Pipes, sockets and other objects without a path hold no file system.
      const std::string fdPath = fdFolder + "/" + e->d_name;
      if (LinkTarget(fdPath).rfind('/', 0) != 0) continue;
      FuseHeldObject held{};
      if (stat(fdPath.c_str(), &held.st) != 0 || !HoldsData(held.st)) continue;
      held.link = fdPath;
      out.push_back(std::move(held));
    }
    closedir(dir);
  }
  FuseHeldObject cwd{};
  struct stat root {};
  cwd.link = processFolder + "/cwd";
  if (stat(cwd.link.c_str(), &cwd.st) == 0 && S_ISDIR(cwd.st.st_mode) &&
      !(stat((processFolder + "/root").c_str(), &root) == 0 && root.st_dev == cwd.st.st_dev && root.st_ino == cwd.st.st_ino)) {
    out.push_back(std::move(cwd));
  }
  return whole;
}

}  // namespace

bool IsFuseMountType(const std::string& fsType) {
  return fsType == "fuse" || fsType == "fuseblk" || fsType.rfind("fuse.", 0) == 0 || fsType.rfind("fuseblk.", 0) == 0;
}

unsigned FuseConnectionId(BlockDevNumber mountDevice) { return (mountDevice.major << 20) | mountDevice.minor; }

FuseBacking FindFuseBacking(const MountEntry& mount, const std::string& procRoot) {
  FuseBacking backing;
  bool sourceTells = false;
  if (!mount.source.empty() && mount.source[0] == '/') {
    FuseHeldObject source{};
    if (stat(mount.source.c_str(), &source.st) == 0 && HoldsData(source.st)) {
      source.link = mount.source;
      backing.objects.push_back(std::move(source));
      sourceTells = true;
    }
  }
  // The server: the process whose /dev/fuse descriptor serves this mount's connection. A kernel
  // that does not name connections leaves every process with /dev/fuse open as a candidate.
  const unsigned connection = FuseConnectionId(mount.number);
  bool serverFound = false;
  bool unreadable = false;
  bool cut = false;  // a holder held more descriptors than are looked at
  std::vector<std::string> unnamedHolders;
  DIR* proc = opendir(procRoot.c_str());
  if (!proc) {
    backing.known = sourceTells;
    return backing;
  }
  size_t processes = 0;
  while (const dirent* p = readdir(proc)) {
    if (!IsNumber(p->d_name)) continue;
    if (++processes > kMaxProcesses) {
      unreadable = true;
      break;
    }
    const std::string base = procRoot + "/" + p->d_name;
    DIR* fds = opendir((base + "/fd").c_str());
    if (!fds) {
      // A process that ended meanwhile is no server; one whose files cannot be read may be.
      if (errno != ENOENT) unreadable = true;
      continue;
    }
    bool serves = false, unnamed = false;
    size_t seen = 0;
    while (const dirent* f = readdir(fds)) {
      if (!IsNumber(f->d_name)) continue;
      if (++seen > kMaxDescriptorsPerProcess) {
        unnamed = true;
        break;
      }
      if (!IsFuseDevice(base + "/fd/" + f->d_name)) continue;
      unsigned served = 0;
      if (!ConnectionOf(base + "/fdinfo/" + f->d_name, served)) {
        unnamed = true;
      } else if (served == connection) {
        serves = true;
      }
    }
    closedir(fds);
    if (serves) {
      if (!AddHeldObjects(base, backing.objects)) cut = true;
      serverFound = true;
    } else if (unnamed) {
      unnamedHolders.push_back(base);
    }
  }
  closedir(proc);
  if (!serverFound) {
    for (const std::string& holder : unnamedHolders) {
      if (!AddHeldObjects(holder, backing.objects)) cut = true;
    }
  }
  backing.known = !cut && (sourceTells || serverFound || (!unnamedHolders.empty() && !unreadable));
  return backing;
}
