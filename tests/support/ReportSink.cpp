/*
 * A background thread accepts loopback connections and appends each one as a packet to packets_
 * under mutex_, then wakes WaitFor through arrived_. A byte written into the wake pipe breaks both
 * the accept poll and any read in progress. If setup fails, port_ stays 0 and no thread starts, so
 * the destructor only closes what was opened.
 */
#include "support/ReportSink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

int MillisLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A passed deadline gives 0, so poll returns at once instead of blocking.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

ReportSink::ReportSink() {
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) return;
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];

  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free port, which getsockname then reads back.
  addr.sin_port = 0;
  socklen_t addrLen = sizeof(addr);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listenFd_, 64) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &addrLen) != 0) {
    close(listenFd_);
    listenFd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  // The thread starts last, because Run reads every descriptor set above.
  thread_ = std::thread([this] { Run(); });
}

ReportSink::~ReportSink() {
  if (thread_.joinable()) {
    char stop = 1;
    // The write is retried on EINTR so the stop byte surely lands; without it, join could wait
    // forever.
    while (write(wakeWrite_, &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (listenFd_ >= 0) close(listenFd_);
  if (wakeRead_ >= 0) close(wakeRead_);
  if (wakeWrite_ >= 0) close(wakeWrite_);
}

std::vector<ReceivedReport> ReportSink::Packets() const {
  std::lock_guard lock(mutex_);
  return packets_;
}

bool ReportSink::WaitFor(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return packets_.size() >= count; });
}

void ReportSink::Run() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop is checked before accepting, so a waiting connection is not taken once the sink is
    // stopping.
    if (fds[1].revents != 0) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // The listener is non-blocking, so a client that left before accept only sends the loop back
    // to poll.
    if (fd < 0) continue;
    bool full;
    {
      std::lock_guard lock(mutex_);
      full = packets_.size() >= kMaxPackets;
    }
    std::vector<std::byte> bytes;
    // Once kMaxPackets are stored, each new connection is closed unread.
    bool keep = !full && ReadConnection(fd, bytes);
    close(fd);
    if (!keep) continue;
    ReceivedReport report;
    report.isEvent = DecodeEventReportPacket(bytes.data(), bytes.size(), report.event);
    report.bytes = std::move(bytes);
    {
      std::lock_guard lock(mutex_);
      packets_.push_back(std::move(report));
    }
    arrived_.notify_all();
  }
}

// Reads until the sender closes, the size bound is reached or the time is up. False only when the
// sink is told to stop meanwhile.
bool ReportSink::ReadConnection(int fd, std::vector<std::byte>& bytes) {
  auto deadline = std::chrono::steady_clock::now() + kConnectionTimeLimit;
  std::byte chunk[16384];
  while (bytes.size() < kMaxPacketBytes) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    int ready = poll(fds, 2, MillisLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout or a poll error ends the read but keeps what came.
    if (ready <= 0) break;
    if (fds[1].revents != 0) return false;
    // `want` caps the last recv so that bytes never exceeds kMaxPacketBytes.
    size_t want = std::min(sizeof(chunk), kMaxPacketBytes - bytes.size());
    ssize_t got = recv(fd, chunk, want, 0);
    // EAGAIN can occur because the accepted socket is non-blocking.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  return true;
}
