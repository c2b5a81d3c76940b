#include "Recover/FuseBacking.h"

#include <dirent.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "Recover/ProcessLinks.h"
#include "Recover/SshDestination.h"

namespace {

// The character device /dev/fuse (the misc device FUSE registers, 10:229).
constexpr unsigned kFuseMajor = 10;
constexpr unsigned kFuseMinor = 229;
// Bounds on what a server's command line, environment and TCP tables are read to: a command line
// or table past them is not read whole, and the server is then not seen through.
constexpr size_t kMaxCommandLineBytes = 256 << 10;
constexpr size_t kMaxArguments = 4096;
constexpr size_t kMaxEnvironmentBytes = 1 << 20;
constexpr size_t kMaxTcpTableBytes = 16 << 20;
// A bound on the processes a server's connections are followed through (what it started, the
// transport it talks through, and theirs).
constexpr size_t kMaxFamily = 256;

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

// The home folder of `user` (the server's own user when empty), where a relative remote path
// starts; empty when it cannot be told.
std::string HomeOf(const std::string& user, uid_t serverUid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  const int rc = user.empty() ? getpwuid_r(serverUid, &entry, buffer.data(), buffer.size(), &found)
                              : getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
  return rc == 0 && found && entry.pw_dir && entry.pw_dir[0] == '/' ? std::string(entry.pw_dir) : std::string();
}

// The name of the user `uid`; empty when it has none.
std::string NameOf(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  return getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && entry.pw_name ? std::string(entry.pw_name)
                                                                                                      : std::string();
}

// A relative path without "." parts and trailing slashes; empty when it climbs ("..").
std::string PlainRelative(std::string_view path) {
  std::string out;
  for (size_t from = 0; from <= path.size();) {
    const size_t slash = std::min(path.find('/', from), path.size());
    const std::string_view part = path.substr(from, slash - from);
    from = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return {};
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// What one FUSE server process names and holds: the objects it holds open and its working folder,
// the local paths on its command line (and in its mount's source), and where its network
// connections lead.
class ServerLook {
 public:
  ServerLook(const std::string& procRoot, const std::string& pid, const MountEntry& mount, ThisMachine& machine)
      : procRoot_(procRoot), pid_(pid), base_(procRoot + "/" + pid), mount_(mount), machine_(machine) {}

  // Adds what the server keeps its files in to `out`. seenThrough: it holds or names a folder or
  // block device, holds a file, works in a folder, or keeps its files on another machine (a network
  // connection or a remote place that is not this machine); a regular file only named (its script,
  // a key) is judged but tells nothing of where its files are. inDoubt: it reaches this machine
  // through the network without a folder that can be found here. whole: everything was read.
  void Examine(std::vector<FuseHeldObject>& out) {
    out_ = &out;
    std::vector<uint64_t> sockets;
    if (!AddHeld(sockets)) whole = false;
    ExamineCommandLine();
    ExamineConnections(sockets);
    if (isSshfs_) SshPlace();
    if (localRemoteNamed_ && !localRemoteFound_) inDoubt = true;
    if (localPeer_ && !localRemoteFound_) inDoubt = true;
  }

  bool whole = true;
  bool seenThrough = false;
  bool inDoubt = false;

 private:
  // What the process holds open that could take writes for a file system (files, folders and block
  // devices), and its working folder unless that is its root; the inodes of its sockets. False when
  // it holds more descriptors than are looked at.
  bool AddHeld(std::vector<uint64_t>& sockets) {
    const std::string fdFolder = base_ + "/fd";
    bool all = true;
    if (DIR* dir = opendir(fdFolder.c_str())) {
      size_t seen = 0;
      while (const dirent* e = readdir(dir)) {
        if (!IsNumber(e->d_name)) continue;
        if (++seen > kMaxDescriptorsPerProcess) {
          all = false;
          break;
        }
        // Pipes and other objects without a path hold no file system; sockets may lead elsewhere.
        const std::string fdPath = fdFolder + "/" + e->d_name;
        const std::string link = LinkTarget(fdPath);
        if (link.rfind("socket:[", 0) == 0) {
          sockets.push_back(std::strtoull(link.c_str() + 8, nullptr, 10));
          continue;
        }
        if (link.rfind('/', 0) != 0) continue;
        FuseHeldObject held{};
        if (stat(fdPath.c_str(), &held.st) != 0 || !HoldsData(held.st)) continue;
        held.link = fdPath;
        if (Add(std::move(held))) seenThrough = true;
      }
      closedir(dir);
    }
    FuseHeldObject cwd{};
    struct stat root {};
    cwd.link = base_ + "/cwd";
    if (stat(cwd.link.c_str(), &cwd.st) == 0 && S_ISDIR(cwd.st.st_mode)) {
      cwdIsRoot_ = stat((base_ + "/root").c_str(), &root) == 0 && root.st_dev == cwd.st.st_dev && root.st_ino == cwd.st.st_ino;
      if (!cwdIsRoot_ && Add(std::move(cwd))) seenThrough = true;
    }
    return all;
  }

  // The arguments after the program's own name: each positional argument, the values of "-o"
  // option lists ("modules=subdir,subdir=DIR", "source=DIR") and of "--name=value" options, and
  // the mount's source, which the server names too.
  void ExamineCommandLine() {
    std::string text;
    if (!ReadSmallTextFile(base_ + "/cmdline", text, kMaxCommandLineBytes)) {
      whole = false;
      return;
    }
    std::vector<std::string> args;
    for (size_t from = 0; from < text.size();) {
      const size_t end = std::min(text.find('\0', from), text.size());
      args.emplace_back(text, from, end - from);
      from = end + 1;
    }
    if (args.size() > kMaxArguments) {
      whole = false;
      return;
    }
    // sshfs reaches its place through ssh, which resolves the destination on its own terms: the
    // place is judged by SshPlace, not as a name of this machine's.
    const std::string program = args.empty() ? std::string() : args[0].substr(args[0].rfind('/') + 1);
    isSshfs_ = (program == "sshfs" || mount_.fsType == "fuse.sshfs") && ParseSshfsCommandLine(args, sshfs_);
    std::vector<std::string> positional, values;
    bool optionList = false;
    for (size_t i = 1; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (optionList || (arg.size() > 2 && arg.rfind("-o", 0) == 0)) {
        const std::string list = optionList ? arg : arg.substr(2);
        optionList = false;
        for (size_t from = 0; from <= list.size();) {
          const size_t comma = std::min(list.find(',', from), list.size());
          const std::string item = list.substr(from, comma - from);
          if (const size_t eq = item.find('='); eq != std::string::npos) values.push_back(item.substr(eq + 1));
          from = comma + 1;
        }
      } else if (arg == "-o") {
        optionList = true;
      } else if (arg.rfind("--", 0) == 0) {
        if (const size_t eq = arg.find('='); eq != std::string::npos) values.push_back(arg.substr(eq + 1));
      } else if (!arg.empty() && arg[0] != '-') {
        positional.push_back(arg);
      }
    }
    StartFolders(positional);
    const auto sshPlace = [this](const std::string& arg) { return isSshfs_ && arg == sshfs_.placeArgument; };
    for (const std::string& arg : positional) {
      if (std::find(mountPointArgs_.begin(), mountPointArgs_.end(), arg) == mountPointArgs_.end() && !sshPlace(arg)) Named(arg);
    }
    for (const std::string& value : values) Named(value);
    if (!mount_.source.empty() && !sshPlace(mount_.source)) Named(mount_.source);
  }

  // Where a relative argument may be relative to: the folder the server was started in, as its
  // mount point argument tells it (the mount point is that folder joined with the argument) and as
  // its PWD says, and the folder it works in now unless that is its root while the folder it was
  // started in is known (a daemon works in its root). The mount point argument names no storage.
  void StartFolders(const std::vector<std::string>& positional) {
    const std::string& point = mount_.mountPoint;
    for (const std::string& arg : positional) {
      const std::string plain = PlainRelative(arg);
      if (arg[0] == '/') {
        if (point.size() == plain.size() + 1 && point.compare(1, plain.size(), plain) == 0) mountPointArgs_.push_back(arg);
        continue;
      }
      if (plain.empty() || point.size() <= plain.size() || point.compare(point.size() - plain.size(), plain.size(), plain) != 0 ||
          point[point.size() - plain.size() - 1] != '/') {
        continue;
      }
      const std::string start = point.substr(0, point.size() - plain.size() - 1);
      AddStart(start.empty() ? "/" : start);
      mountPointArgs_.push_back(arg);
    }
    std::string environment;
    if (ReadSmallTextFile(base_ + "/environ", environment, kMaxEnvironmentBytes)) {
      for (size_t from = 0; from < environment.size();) {
        const size_t end = std::min(environment.find('\0', from), environment.size());
        if (environment.compare(from, 5, "PWD=/") == 0) AddStart(base_ + "/root" + environment.substr(from + 4, end - from - 4));
        from = end + 1;
      }
    }
    if (starts_.empty() || !cwdIsRoot_) AddStart(base_ + "/cwd");
  }

  void AddStart(const std::string& start) {
    if (std::find(starts_.begin(), starts_.end(), start) == starts_.end()) starts_.push_back(start);
  }

  // One argument: a local path (relative ones from every start folder), else a list of paths
  // ("/a:/b" or "a:b", as union file systems name their branches, a branch perhaps with "=RW" after
  // it) of which one is found here, else a remote place. A list is tried first: "a:b" also reads as
  // host "a", and taking local branches for a remote place would let the union through unjudged.
  void Named(const std::string& arg) {
    if (arg.empty() || arg.size() >= PATH_MAX) return;
    if (Local(arg)) return;
    if (arg.find(':') == std::string::npos) return;
    bool branchFound = false;
    for (size_t from = 0; from <= arg.size();) {
      const size_t colon = std::min(arg.find(':', from), arg.size());
      const std::string part = arg.substr(from, colon - from);
      from = colon + 1;
      if (part.empty()) continue;
      const size_t eq = part.rfind('=');
      if (Local(part) || (eq != std::string::npos && eq > 0 && Local(part.substr(0, eq)))) branchFound = true;
    }
    if (branchFound) return;
    RemotePlace remote;
    if (ParseRemotePlace(arg, remote)) Remote(remote);
  }

  // Adds what the path names, as the server sees it; true when it names something (also the mount
  // itself, which is no storage of its own).
  bool Local(const std::string& path) {
    std::vector<std::string> candidates;
    if (path[0] == '/') {
      candidates.push_back(base_ + "/root" + path);
    } else {
      for (const std::string& start : starts_) candidates.push_back(start + "/" + path);
    }
    bool named = false;
    for (const std::string& candidate : candidates) {
      FuseHeldObject object{};
      if (stat(candidate.c_str(), &object.st) != 0) continue;
      named = true;
      if (!HoldsData(object.st)) continue;
      object.link = candidate;
      const bool tells = !S_ISREG(object.st.st_mode);
      if (Add(std::move(object)) && tells) seenThrough = true;
    }
    return named;
  }

  // A remote place: on another machine the files are kept there; on this one its path is a local
  // folder (a relative one starts in the user's home), which must be found.
  void Remote(const RemotePlace& remote) {
    if (!machine_.Names(remote.host)) {
      seenThrough = true;
      return;
    }
    localRemoteNamed_ = true;
    if (remote.address) return;
    std::string path = remote.path;
    if (path.empty() || path[0] != '/') {
      struct stat process {};
      const std::string home = stat(base_.c_str(), &process) == 0 ? HomeOf(remote.user, process.st_uid) : std::string();
      if (home.empty()) return;
      path = path.empty() ? home : home + "/" + path;
    }
    Reached(path);
  }

  // The TCP connections of the server and of the processes it talks through, each from its own
  // view of the network: one to another machine keeps the files there; one to this machine is in
  // doubt unless the folder it reaches here is found. sshfs holds no connection itself: the ssh it
  // started does, at the other end of a socket pair, often no longer its child once sshfs became a
  // daemon. So the server's family is the server, the processes whose standard input or output is
  // the other end of a local socket it holds (the transport it talks through), and all they
  // started. For a connection to this machine, the processes started by the one that holds its
  // other end (an ssh server's session: the sftp server) are where it is served.
  void ExamineConnections(const std::vector<uint64_t>& sockets) {
    if (sockets.empty() && !isSshfs_) return;
    ProcessTable processes;
    processes.Read(procRoot_);
    std::vector<std::string> family{pid_};
    for (const uint64_t socket : sockets) {
      const uint64_t peer = UnixPeer(socket);
      if (peer == 0) continue;
      for (const std::string& pid : processes.Holders(peer, true)) {
        if (std::find(family.begin(), family.end(), pid) == family.end()) family.push_back(pid);
      }
    }
    const std::vector<std::string> started = processes.Descendants(family, kMaxFamily);
    family.insert(family.end(), started.begin(), started.end());
    for (const std::string& member : family) {
      std::vector<uint64_t> held;
      if (member == pid_) {
        held = sockets;
      } else if (const ProcessTable::Process* process = processes.Find(member)) {
        for (const auto& socket : process->sockets) held.push_back(socket.first);
      }
      if (held.empty()) continue;
      const std::string base = procRoot_ + "/" + member;
      for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::string text;
        errno = 0;
        if (!ReadSmallTextFile(base + table, text, kMaxTcpTableBytes)) {
          if (errno != ENOENT) whole = false;
          continue;
        }
        const std::vector<TcpLine> lines = ParseTcpTable(text);
        for (const TcpLine& line : lines) {
          if (std::find(held.begin(), held.end(), line.inode) == held.end()) continue;
          int family = 0;
          unsigned char bytes[16];
          // A listening or unconnected socket has no peer.
          if (!EndAddress(line.peer, family, bytes) ||
              std::all_of(std::begin(bytes), std::end(bytes), [](unsigned char b) { return b == 0; }))
            continue;
          if (!machine_.HoldsAddress(family, bytes)) {
            seenThrough = true;
            continue;
          }
          localPeer_ = true;
          // The other end: the same two ends the other way round, in the same table.
          for (const TcpLine& other : lines) {
            if (other.local != line.peer || other.peer != line.local || other.inode == 0) continue;
            const std::vector<std::string> holders = processes.Holders(other.inode, false);
            for (const std::string& pid : processes.Descendants(holders, kMaxFamily)) {
              if (std::find(serving_.begin(), serving_.end(), pid) == serving_.end()) serving_.push_back(pid);
            }
          }
        }
      }
    }
  }

  // The place of sshfs. The connection tells where it is served when it reaches this machine: the
  // place's path in the folder each serving process works in (a relative path; the sftp server
  // starts in the login's home or its "-d" folder) or from its root. Without a connection to
  // follow, the destination is judged as ssh resolves it: on another machine the files are kept
  // there; on this one the path starts in the sftp server's "-d" folder when the server command is
  // given, else in the login's home. A path from the home ("~", "~/x") is judged both as that and
  // as the name it is.
  void SshPlace() {
    const RemotePlace& place = sshfs_.place;
    if (place.path.size() >= PATH_MAX) return;
    struct stat process {};
    const bool owned = stat(base_.c_str(), &process) == 0;
    SshTarget target;
    const bool resolved = owned && ResolveSshDestination(sshfs_, process.st_uid, process.st_gid, target);
    const std::string user = resolved ? target.user : place.user;
    const bool fromHome = place.path == "~" || place.path.rfind("~/", 0) == 0;
    const std::string inHome = fromHome ? place.path.substr(std::min<size_t>(2, place.path.size())) : std::string();
    if (localPeer_) {
      localRemoteNamed_ = true;
      for (const std::string& pid : serving_) {
        const std::string served = procRoot_ + "/" + pid;
        if (place.path[0] == '/') {
          Reached(served + "/root" + place.path);
          continue;
        }
        Reached(place.path.empty() ? served + "/cwd" : served + "/cwd/" + place.path);
        if (!fromHome) continue;
        struct stat server {};
        const std::string home = stat(served.c_str(), &server) == 0 ? HomeOf(user, server.st_uid) : std::string();
        if (!home.empty()) Reached(served + "/root" + home + (inHome.empty() ? "" : "/" + inHome));
      }
      return;
    }
    if (!machine_.Names(resolved ? target.host : place.host) && !machine_.Names(place.host)) {
      // Another machine, when ssh says which; a name that could not be resolved tells nothing.
      if (resolved) seenThrough = true;
      return;
    }
    localRemoteNamed_ = true;
    if (place.path[0] == '/') {
      Reached(place.path);
      return;
    }
    const std::string home = owned ? HomeOf(user, process.st_uid) : std::string();
    std::string loginName = user;
    if (loginName.empty() && owned) loginName = NameOf(process.st_uid);
    const std::string start = sshfs_.sftpServer.empty() ? home : SftpServerStartFolder(sshfs_.sftpServer, home, loginName);
    if (!start.empty()) Reached(place.path.empty() ? start : start + "/" + place.path);
    if (fromHome && !home.empty()) Reached(inHome.empty() ? home : home + "/" + inHome);
  }

  // A folder the place reaches, when it is one.
  void Reached(const std::string& path) {
    FuseHeldObject object{};
    if (stat(path.c_str(), &object.st) != 0 || !S_ISDIR(object.st.st_mode)) return;
    object.link = path;
    Add(std::move(object));
    localRemoteFound_ = true;
    seenThrough = true;
  }

  // Adds the object once; objects inside the mount itself are none of its storage.
  bool Add(FuseHeldObject object) {
    if (object.st.st_dev == makedev(mount_.number.major, mount_.number.minor)) return false;
    if (std::any_of(out_->begin(), out_->end(), [&object](const FuseHeldObject& o) {
          return o.st.st_dev == object.st.st_dev && o.st.st_ino == object.st.st_ino;
        }))
      return true;
    out_->push_back(std::move(object));
    return true;
  }

  std::string procRoot_;
  std::string pid_;
  std::string base_;
  const MountEntry& mount_;
  ThisMachine& machine_;
  bool isSshfs_ = false;
  SshfsCommand sshfs_;
  std::vector<std::string> serving_;
  std::vector<FuseHeldObject>* out_ = nullptr;
  std::vector<std::string> starts_;
  std::vector<std::string> mountPointArgs_;
  bool cwdIsRoot_ = false;
  bool localRemoteNamed_ = false;
  bool localRemoteFound_ = false;
  bool localPeer_ = false;
};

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
  std::vector<std::string> servers;
  bool unreadable = false;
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
      servers.push_back(p->d_name);
    } else if (unnamed) {
      unnamedHolders.push_back(p->d_name);
    }
  }
  closedir(proc);
  // Each server, or without one every candidate, is judged by all it names and holds. The servers
  // of one connection serve one file system: what one of them tells of its storage tells it. Each
  // candidate may be the server: each must tell. None may be in doubt.
  const bool serverFound = !servers.empty();
  ThisMachine machine;
  bool whole = true, seenThrough = !serverFound, inDoubt = false;
  for (const std::string& pid : serverFound ? servers : unnamedHolders) {
    ServerLook look(procRoot, pid, mount, machine);
    look.Examine(backing.objects);
    whole = whole && look.whole;
    seenThrough = serverFound ? seenThrough || look.seenThrough : seenThrough && look.seenThrough;
    inDoubt = inDoubt || look.inDoubt;
  }
  const bool seen = whole && seenThrough && !inDoubt;
  if (serverFound) {
    backing.known = seen;
  } else {
    backing.known = whole && (sourceTells || (!unnamedHolders.empty() && !unreadable && seen));
  }
  return backing;
}
