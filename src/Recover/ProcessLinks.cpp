/*
 * Reads a /proc tree into a ProcessTable (each process's pid, parent pid and socket inodes), which
 * Descendants, Holders and Find then search, so Read must run first. UnixPeer asks the kernel over
 * a netlink socket-diagnostics socket for a unix socket's peer. ParseTcpTable splits the text of a
 * TCP table, and EndAddress turns one end's hex address into a family and bytes.
 */
#include "Recover/ProcessLinks.h"

#include <dirent.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "DiskAccess/BlockDevices.h"

bool IsNumber(const char* name) {
  // An empty name is no pid.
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
  // readlink writes no terminator; a result that fills the whole buffer may be cut short, so it
  // counts as unreadable and gives an empty string.
  const ssize_t n = readlink(fdPath.c_str(), target, sizeof target);
  return n <= 0 || static_cast<size_t>(n) >= sizeof target ? std::string() : std::string(target, static_cast<size_t>(n));
}

void ProcessTable::Read(const std::string& procRoot) {
  DIR* proc = opendir(procRoot.c_str());
  if (!proc) {
    whole = false;
    return;
  }
  while (const dirent* p = readdir(proc)) {
    if (!IsNumber(p->d_name)) continue;
    // Past kMaxProcesses the listing stops and `whole` records that it is incomplete.
    if (processes.size() >= kMaxProcesses) {
      whole = false;
      break;
    }
    Process process;
    process.pid = p->d_name;
    const std::string base = procRoot + "/" + p->d_name;
    std::string stat;
    // "pid (name) state ppid ...": the name may hold anything but ends at the last ')'.
    if (ReadSmallTextFile(base + "/stat", stat, 4096)) {
      // After the last ')' come a space, the one-letter state and a space, so the parent starts at
      // close + 4: in "12 (a b) S 1 ...", ')' is at 7 and the parent "1" at 11. Without a
      // following space, substr takes the rest of the text.
      const size_t close = stat.rfind(')');
      if (close != std::string::npos && close + 4 < stat.size()) {
        const size_t from = close + 4;
        process.parent = stat.substr(from, stat.find(' ', from) - from);
      }
    }
    if (DIR* fds = opendir((base + "/fd").c_str())) {
      size_t seen = 0;
      while (const dirent* f = readdir(fds)) {
        if (!IsNumber(f->d_name)) continue;
        // Only numeric entries count toward the bound; the rest of a larger table is not examined.
        if (++seen > kMaxDescriptorsPerProcess) break;
        const std::string link = LinkTarget(base + "/fd/" + f->d_name);
        if (link.rfind("socket:[", 0) != 0) continue;
        const bool standard = std::strcmp(f->d_name, "0") == 0 || std::strcmp(f->d_name, "1") == 0;
        // The inode starts after the 8 characters of "socket:["; strtoull stops at the closing
        // ']'. Descriptors 0 and 1 are marked as standard.
        process.sockets.emplace_back(std::strtoull(link.c_str() + 8, nullptr, 10), standard);
      }
      closedir(fds);
    }
    processes.push_back(std::move(process));
  }
  closedir(proc);
}

std::vector<std::string> ProcessTable::Descendants(const std::vector<std::string>& pids, size_t bound) const {
  std::vector<std::string> found, frontier = pids;
  // Breadth-first by generations: each round scans every process for one whose parent is in the
  // current frontier. The starting pids and those already found are skipped, so a parent loop
  // cannot repeat a pid, and the walk ends when a round finds nobody or `bound` is reached.
  while (!frontier.empty() && found.size() < bound) {
    std::vector<std::string> next;
    for (const Process& p : processes) {
      if (found.size() >= bound) break;
      if (std::find(frontier.begin(), frontier.end(), p.parent) == frontier.end() ||
          std::find(pids.begin(), pids.end(), p.pid) != pids.end() ||
          std::find(found.begin(), found.end(), p.pid) != found.end())
        continue;
      found.push_back(p.pid);
      next.push_back(p.pid);
    }
    frontier = std::move(next);
  }
  return found;
}

std::vector<std::string> ProcessTable::Holders(uint64_t inode, bool standardOnly) const {
  std::vector<std::string> pids;
  for (const Process& p : processes) {
    if (std::any_of(p.sockets.begin(), p.sockets.end(), [&](const std::pair<uint64_t, bool>& s) {
          // With standardOnly, only sockets held as descriptor 0 or 1 match; otherwise any
          // descriptor does.
          return s.first == inode && (s.second || !standardOnly);
        }))
      pids.push_back(p.pid);
  }
  return pids;
}

const ProcessTable::Process* ProcessTable::Find(const std::string& pid) const {
  for (const Process& p : processes) {
    if (p.pid == pid) return &p;
  }
  return nullptr;
}

// The other end of a local (unix) socket, by the kernel's socket diagnostics; 0 when it has none
// or the kernel does not say.
uint64_t UnixPeer(uint64_t inode) {
  // The request carries only a 32-bit inode, so 0 and larger inodes are not asked about.
  if (inode == 0 || inode > UINT32_MAX) return 0;
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return 0;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = ~0u;
  message.request.udiag_ino = static_cast<uint32_t>(inode);
  message.request.udiag_show = UDIAG_SHOW_PEER;
  // Cookie words of all ones ask for any socket with this inode, whatever its cookie.
  message.request.udiag_cookie[0] = message.request.udiag_cookie[1] = ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  uint64_t peer = 0;
  // A two-second receive timeout keeps a silent kernel from blocking the caller.
  timeval bound{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char reply[8192];
    const ssize_t n = recv(fd, reply, sizeof reply, 0);
    // A failed or timed-out recv gives a negative n; left then becomes 0 and the loop does not
    // run, so the result stays 0.
    int left = static_cast<int>(std::max<ssize_t>(n, 0));
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      // A reply that is no diagnostics message (an error or done message) or is too short to hold
      // one ends the walk.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) break;
      const auto* diag = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      if (diag->udiag_ino != inode) continue;
      // The attributes follow the fixed unix_diag_msg, filling the rest of the message.
      int attributes = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
      for (auto* a = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(diag) + 1); RTA_OK(a, attributes);
           a = RTA_NEXT(a, attributes)) {
        if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
          uint32_t value = 0;
          std::memcpy(&value, RTA_DATA(a), sizeof value);
          peer = value;
        }
      }
      // Only the first entry for this inode is read.
      break;
    }
  }
  close(fd);
  return peer;
}

std::vector<TcpLine> ParseTcpTable(const std::string& text) {
  std::vector<TcpLine> lines;
  // "sl local_address rem_address st ... uid timeout inode": addresses in hex, each 32-bit word
  // as the kernel holds it.
  for (size_t from = text.find('\n'); from != std::string::npos && from < text.size();) {
    const size_t end = std::min(text.find('\n', from + 1), text.size());
    const std::string line = text.substr(from + 1, end - from - 1);
    from = end;
    char local[64] = {}, peer[64] = {};
    unsigned long long inode = 0;
    // Six fields between the remote address and the inode are skipped; a line with fewer fields is
    // dropped.
    if (std::sscanf(line.c_str(), "%*s %63s %63s %*s %*s %*s %*s %*s %*s %llu", local, peer, &inode) != 3) continue;
    lines.push_back({local, peer, inode});
  }
  return lines;
}

// The address of one end ("0100007F:1F90"): its family and bytes; false when it is none.
bool EndAddress(const std::string& end, int& family, unsigned char (&bytes)[16]) {
  const std::string_view hex(end.data(), std::min(end.find(':'), end.size()));
  if (hex.size() != 8 && hex.size() != 32) return false;
  std::memset(bytes, 0, sizeof bytes);
  for (size_t word = 0; word < hex.size() / 8; ++word) {
    // Each 8-digit word is parsed and stored in host byte order, as the kernel printed it: on a
    // little-endian machine "0100007F" becomes 0x0100007F, whose bytes are 7F 00 00 01, that is
    // 127.0.0.1.
    const uint32_t value = static_cast<uint32_t>(std::strtoul(std::string(hex.substr(word * 8, 8)).c_str(), nullptr, 16));
    std::memcpy(bytes + word * 4, &value, 4);
  }
  family = hex.size() == 8 ? AF_INET : AF_INET6;
  return true;
}
