// How the processes of this machine are linked, as /proc and the kernel's socket diagnostics show
// it: each process's parent and the sockets it holds, the other end of a local socket, and the
// two ends of the TCP connections of a network namespace. Read without touching any file a
// process holds (a file system that does not answer must not hold the reader), every walk bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Bounds on the walk over /proc: a process with more descriptors is examined up to this many.
constexpr size_t kMaxDescriptorsPerProcess = 1 << 16;
constexpr size_t kMaxProcesses = 1 << 22;

// Whether a /proc entry names a process (digits only).
bool IsNumber(const char* name);
// What a descriptor link of /proc names ("/dev/fuse", "/path/of/file", "socket:[...]"); empty when
// it cannot be read.
std::string LinkTarget(const std::string& fdPath);

// The processes under a /proc: each one's parent and the sockets it holds (by inode), and whether
// a socket is its standard input or output. `whole` is false when not all could be listed.
struct ProcessTable {
  struct Process {
    std::string pid;
    std::string parent;
    std::vector<std::pair<uint64_t, bool>> sockets;  // inode, held as standard input or output
  };
  std::vector<Process> processes;
  bool whole = true;

  void Read(const std::string& procRoot);
  // The processes below `pids` (their children, theirs, ...), up to `bound` of them.
  std::vector<std::string> Descendants(const std::vector<std::string>& pids, size_t bound) const;
  // The processes that hold the socket (as standard input or output only, when asked).
  std::vector<std::string> Holders(uint64_t inode, bool standardOnly) const;
  const Process* Find(const std::string& pid) const;
};

// The other end of a local (unix) socket of this network namespace; 0 when it has none or the
// kernel does not say.
uint64_t UnixPeer(uint64_t inode);

// A line of a TCP table (/proc/PID/net/tcp, tcp6): its two ends as the kernel writes them (hex
// address, colon, hex port) and its socket.
struct TcpLine {
  std::string local;
  std::string peer;
  uint64_t inode = 0;
};
std::vector<TcpLine> ParseTcpTable(const std::string& text);
// The address of one end ("0100007F:1F90"): its family and bytes; false when it is none.
bool EndAddress(const std::string& end, int& family, unsigned char (&bytes)[16]);
