/*
 * Passes a short word to a named listener over a Unix datagram socket in the abstract namespace.
 * SendLocalSignal opens a socket per call and sends one datagram. LocalSignalReceiver binds the
 * name once, and TakeWord drains every waiting datagram, checking each against the word and the
 * sender's kernel-supplied credentials. Both sides build the address with AbstractAddress, so the
 * same name reaches the same socket.
 */
#include "Platform/LocalSignal.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {

constexpr size_t kMaxName = 100;
constexpr size_t kMaxWord = 64;

socklen_t AbstractAddress(std::string_view name, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // sun_path[0] stays zero from the reset, which selects the abstract namespace; the length counts
  // that byte plus the name and no terminator. For "app" it is offsetof(sun_path) + 4, and the
  // 100-character limit keeps any name inside sun_path.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

}  // namespace

bool IsLocalSignalName(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

LocalSignalReceiver::~LocalSignalReceiver() {
  if (fd_ >= 0) close(fd_);
}

bool LocalSignalReceiver::Bind(std::string_view name) {
  if (fd_ >= 0 || !IsLocalSignalName(name)) return false;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un address;
  const socklen_t length = AbstractAddress(name, address);
  const int on = 1;
  // SO_PASSCRED makes the kernel attach SCM_CREDENTIALS to each received datagram; TakeWord
  // depends on that header.
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool LocalSignalReceiver::TakeWord(std::string_view word) {
  if (fd_ < 0) return false;
  bool heard = false;
  for (;;) {
    char text[kMaxWord];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec part{text, sizeof text};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd_, &message, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return heard;
    }
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    // A datagram without a credentials header is dropped, and reading goes on.
    if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_CREDENTIALS) continue;
    ucred sender;
    std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
    // The match must be exact in length and content; reading continues after a match, so one call
    // empties the queue.
    if ((sender.uid == 0 || sender.uid == getuid()) && std::string_view(text, static_cast<size_t>(n)) == word) heard = true;
  }
}

bool SendLocalSignal(std::string_view name, std::string_view word) {
  if (!IsLocalSignalName(name) || word.size() > kMaxWord) return false;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address;
  const socklen_t length = AbstractAddress(name, address);
  const bool sent = sendto(fd, word.data(), word.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length) >= 0;
  close(fd);
  return sent;
}
