#include "Recover/FuseBacking.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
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

namespace {

// The character device /dev/fuse (the misc device FUSE registers, 10:229).
constexpr unsigned kFuseMajor = 10;
constexpr unsigned kFuseMinor = 229;
// Bounds on the walk over /proc: a process with more descriptors is examined up to this many.
constexpr size_t kMaxDescriptorsPerProcess = 1 << 16;
constexpr size_t kMaxProcesses = 1 << 22;
// Bounds on what a server's command line, environment and TCP tables are read to: a command line
// or table past them is not read whole, and the server is then not seen through.
constexpr size_t kMaxCommandLineBytes = 256 << 10;
constexpr size_t kMaxArguments = 4096;
constexpr size_t kMaxEnvironmentBytes = 1 << 20;
constexpr size_t kMaxTcpTableBytes = 16 << 20;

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

// An address of this machine: loopback, the unspecified address (which reaches this machine), or
// one of its interfaces' (in the network namespace this program runs in).
class OwnAddresses {
 public:
  bool Holds(int family, const void* address) {
    if (family == AF_INET) {
      const auto* bytes = static_cast<const unsigned char*>(address);
      if (bytes[0] == 127 || std::all_of(bytes, bytes + 4, [](unsigned char b) { return b == 0; })) return true;
    } else if (family == AF_INET6) {
      const auto* v6 = static_cast<const in6_addr*>(address);
      if (IN6_IS_ADDR_LOOPBACK(v6) || IN6_IS_ADDR_UNSPECIFIED(v6)) return true;
      if (IN6_IS_ADDR_V4MAPPED(v6)) return Holds(AF_INET, v6->s6_addr + 12);
    } else {
      return false;
    }
    Load();
    const size_t size = family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr);
    return std::any_of(addresses_.begin(), addresses_.end(), [&](const std::pair<int, in6_addr>& own) {
      return own.first == family && std::memcmp(&own.second, address, size) == 0;
    });
  }

 private:
  void Load() {
    if (loaded_) return;
    loaded_ = true;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr) continue;
      in6_addr bytes{};
      if (a->ifa_addr->sa_family == AF_INET) {
        std::memcpy(&bytes, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, sizeof(in_addr));
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        bytes = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      } else {
        continue;
      }
      addresses_.emplace_back(a->ifa_addr->sa_family, bytes);
    }
    freeifaddrs(list);
  }

  bool loaded_ = false;
  std::vector<std::pair<int, in6_addr>> addresses_;
};

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// A place on another machine as a network file system's server names it: "[user@]host:path" (sshfs,
// rclone's "remote:path"), "[user@][v6 address]:path", or an address "scheme://[user@]host[:port]/path"
// (a web folder), whose path is not a folder of any machine's.
struct RemotePlace {
  std::string user;
  std::string host;
  std::string path;
  bool address = false;
};

bool ParseRemotePlace(std::string_view text, RemotePlace& place) {
  place = {};
  const size_t scheme = text.find("://");
  if (scheme != std::string_view::npos && scheme > 0 && text.substr(0, scheme).find('/') == std::string_view::npos) {
    std::string_view authority = text.substr(scheme + 3);
    authority = authority.substr(0, authority.find('/'));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty() && authority[0] == '[') {
      authority = authority.substr(1, authority.find(']') == std::string_view::npos ? 0 : authority.find(']') - 1);
    } else {
      authority = authority.substr(0, authority.find(':'));
    }
    if (authority.empty()) return false;
    place.host = authority;
    place.address = true;
    return true;
  }
  size_t hostEnd;
  const size_t bracket = text.find('[');
  const size_t firstColon = text.find(':');
  if (bracket != std::string_view::npos && bracket < firstColon) {
    // A v6 address in brackets, after an optional user.
    const size_t close = text.find(']', bracket);
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    if (bracket > 0 && text[bracket - 1] != '@') return false;
    place.user = bracket > 0 ? std::string(text.substr(0, bracket - 1)) : std::string();
    place.host = text.substr(bracket + 1, close - bracket - 1);
    hostEnd = close + 1;
  } else {
    if (firstColon == std::string_view::npos || firstColon == 0) return false;
    const std::string_view userHost = text.substr(0, firstColon);
    if (userHost.find('/') != std::string_view::npos) return false;  // a list of paths ("/a:/b")
    const size_t at = userHost.rfind('@');
    if (at != std::string_view::npos) place.user = userHost.substr(0, at);
    place.host = userHost.substr(at == std::string_view::npos ? 0 : at + 1);
    hostEnd = firstColon;
  }
  place.path = text.substr(hostEnd + 1);
  return !place.host.empty() && place.user.find('/') == std::string::npos;
}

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
  ServerLook(const std::string& processFolder, const MountEntry& mount, OwnAddresses& own)
      : base_(processFolder), mount_(mount), own_(own) {}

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
    for (const std::string& arg : positional) {
      if (std::find(mountPointArgs_.begin(), mountPointArgs_.end(), arg) == mountPointArgs_.end()) Named(arg);
    }
    for (const std::string& value : values) Named(value);
    if (!mount_.source.empty()) Named(mount_.source);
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
    if (!NamesThisMachine(remote.host)) {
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
    FuseHeldObject object{};
    if (stat(path.c_str(), &object.st) != 0 || !S_ISDIR(object.st.st_mode)) return;
    object.link = path;
    Add(std::move(object));
    localRemoteFound_ = true;
    seenThrough = true;
  }

  bool NamesThisMachine(const std::string& host) {
    std::string name = LowerAscii(host);
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (const size_t scope = name.find('%'); scope != std::string::npos) name.resize(scope);
    static constexpr std::string_view kLoopbackNames[] = {"localhost", "localhost.localdomain", "localhost6",
                                                          "localhost6.localdomain6", "ip6-localhost", "ip6-loopback"};
    if (std::find(std::begin(kLoopbackNames), std::end(kLoopbackNames), name) != std::end(kLoopbackNames)) return true;
    if (name.size() > 10 && name.compare(name.size() - 10, 10, ".localhost") == 0) return true;
    in6_addr address{};
    if (inet_pton(AF_INET, name.c_str(), &address) == 1) return own_.Holds(AF_INET, &address);
    if (inet_pton(AF_INET6, name.c_str(), &address) == 1) return own_.Holds(AF_INET6, &address);
    char own[HOST_NAME_MAX + 1] = {};
    if (gethostname(own, sizeof own - 1) != 0 || own[0] == '\0') return false;
    const std::string ownName = LowerAscii(own);
    return name == ownName || name == ownName.substr(0, ownName.find('.'));
  }

  // The TCP connections among the sockets the server holds, from its own view of the network: one
  // to another machine keeps the files there; one to this machine is in doubt unless a remote place
  // here was named and found.
  void ExamineConnections(const std::vector<uint64_t>& sockets) {
    if (sockets.empty()) return;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
      std::string text;
      errno = 0;
      if (!ReadSmallTextFile(base_ + table, text, kMaxTcpTableBytes)) {
        if (errno != ENOENT) whole = false;
        continue;
      }
      // "sl local_address rem_address st ... uid timeout inode": addresses in hex, each 32-bit word
      // as the kernel holds it.
      for (size_t from = text.find('\n'); from != std::string::npos && from < text.size();) {
        const size_t end = std::min(text.find('\n', from + 1), text.size());
        const std::string line = text.substr(from + 1, end - from - 1);
        from = end;
        char local[64] = {}, peer[64] = {};
        unsigned long long inode = 0;
        if (std::sscanf(line.c_str(), "%*s %63s %63s %*s %*s %*s %*s %*s %*s %llu", local, peer, &inode) != 3) continue;
        if (std::find(sockets.begin(), sockets.end(), inode) == sockets.end()) continue;
        const std::string_view hex(peer, std::strcspn(peer, ":"));
        if (hex.size() != 8 && hex.size() != 32) continue;
        unsigned char bytes[16] = {};
        for (size_t word = 0; word < hex.size() / 8; ++word) {
          const uint32_t value = static_cast<uint32_t>(std::strtoul(std::string(hex.substr(word * 8, 8)).c_str(), nullptr, 16));
          std::memcpy(bytes + word * 4, &value, 4);
        }
        // A listening or unconnected socket has no peer.
        if (std::all_of(std::begin(bytes), std::end(bytes), [](unsigned char b) { return b == 0; })) continue;
        if (own_.Holds(hex.size() == 8 ? AF_INET : AF_INET6, bytes)) {
          localPeer_ = true;
        } else {
          seenThrough = true;
        }
      }
    }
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

  std::string base_;
  const MountEntry& mount_;
  OwnAddresses& own_;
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
      servers.push_back(base);
    } else if (unnamed) {
      unnamedHolders.push_back(base);
    }
  }
  closedir(proc);
  // Each server, or without one every candidate, is judged by all it names and holds. The servers
  // of one connection serve one file system: what one of them tells of its storage tells it. Each
  // candidate may be the server: each must tell. None may be in doubt.
  const bool serverFound = !servers.empty();
  OwnAddresses own;
  bool whole = true, seenThrough = !serverFound, inDoubt = false;
  for (const std::string& base : serverFound ? servers : unnamedHolders) {
    ServerLook look(base, mount, own);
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
