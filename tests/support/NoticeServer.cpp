/*
 * Serves canned HTTP answers on a loopback port to a single background thread. The constructor
 * makes a wake pipe and a listening socket on a port the kernel picks, then starts the thread,
 * which runs Run. Run accepts connections one at a time and passes each to Serve. Serve copies the
 * current answer under the mutex and then either keeps the socket in held_ or reads the request
 * and writes the reply. The destructor writes to the wake pipe so every wait returns, joins the
 * thread, and only then closes the held sockets and the descriptors.
 */
#include "support/NoticeServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

NoticeServer::NoticeServer() : NoticeServer(Answer{}) {}

NoticeServer::NoticeServer(Answer answer) : answer_(std::move(answer)) {
  int fds[2];
  // On any setup failure the constructor returns early with no thread and port_ still 0, so Url
  // then names port 0.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  wakeRead_ = fds[0];
  wakeWrite_ = fds[1];
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address has port 0, so bind takes a free port; getsockname reads it back into address.
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listenFd_, 16) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return;
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Run(); });
}

NoticeServer::~NoticeServer() {
  if (wakeWrite_ >= 0) {
    const char byte = 1;
    // No one reads this byte, so wakeRead_ stays readable and every later wait sees the stop.
    [[maybe_unused]] ssize_t written = write(wakeWrite_, &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : held_) close(fd);
  if (listenFd_ >= 0) close(listenFd_);
  if (wakeRead_ >= 0) close(wakeRead_);
  if (wakeWrite_ >= 0) close(wakeWrite_);
}

std::string NoticeServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void NoticeServer::SetAnswer(const Answer& answer) {
  std::lock_guard lock(mutex_);
  answer_ = answer;
}

// Waits for the fd or the stop pipe; false when stopping or the time ran out.
bool NoticeServer::WaitReadable(int fd, int ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
  int ready;
  do {
    ready = poll(fds, 2, ms);
  } while (ready < 0 && errno == EINTR);
  // A stop wins over a ready fd. POLLHUP also counts, so after a peer closes the next read returns
  // 0 and ends the caller's loop.
  return ready > 0 && (fds[1].revents & POLLIN) == 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0;
}

void NoticeServer::Run() {
  for (;;) {
    if (!WaitReadable(listenFd_, -1)) return;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.fetch_add(1);
    Serve(fd);
  }
}

void NoticeServer::Serve(int fd) {
  Answer answer;
  {
    std::lock_guard lock(mutex_);
    // SetAnswer may run on the test thread at any time; the copy keeps this connection on one
    // answer.
    answer = answer_;
  }
  if (answer.mute) {
    held_.push_back(fd);
    return;
  }
  // The request: up to its blank line, at most 8 KiB, at most 2 s.
  std::string request;
  char buffer[1024];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
    if (!WaitReadable(fd, 2000)) break;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    request.append(buffer, static_cast<size_t>(got));
  }
  if (answer.delay.count() > 0) {
    pollfd stop = {wakeRead_, POLLIN, 0};
    // A stop during the delay closes the connection unanswered, so the destructor never waits out
    // the whole delay.
    if (poll(&stop, 1, static_cast<int>(answer.delay.count())) > 0) {
      close(fd);
      return;
    }
  }
  std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " Canned\r\n";
  reply += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  if (!answer.location.empty()) reply += "Location: " + answer.location + "\r\n";
  reply += "Connection: close\r\n\r\n" + answer.body;
  size_t sent = 0;
  while (sent < reply.size()) {
    const ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // Shutting down only the write side sends the end of the reply while leaving the socket open for
  // the drain below.
  shutdown(fd, SHUT_WR);
  // Let the client read everything before the connection goes.
  while (WaitReadable(fd, 500) && read(fd, buffer, sizeof buffer) > 0) {
  }
  close(fd);
}
