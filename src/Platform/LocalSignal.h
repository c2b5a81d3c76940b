// One word between processes of this machine: a datagram socket of the abstract namespace (no file
// to leave behind or to take over; the name goes with its socket). The receiver believes only
// words sent by root or by its own user, as the kernel vouches for the sender.
#pragma once

#include <string>
#include <string_view>

// Letters, digits and '-', 1 to 100 characters.
bool IsLocalSignalName(std::string_view name);

class LocalSignalReceiver {
 public:
  LocalSignalReceiver() = default;
  ~LocalSignalReceiver();
  LocalSignalReceiver(const LocalSignalReceiver&) = delete;
  LocalSignalReceiver& operator=(const LocalSignalReceiver&) = delete;

  // Listens on the name; false when it is no valid name or another socket holds it.
  bool Bind(std::string_view name);
  // The socket (non-blocking, close-on-exec), -1 before Bind; for a notifier on it.
  int Fd() const { return fd_; }
  // Reads every waiting datagram without blocking: true when one of them was `word` from root or
  // this user.
  bool TakeWord(std::string_view word);

 private:
  int fd_ = -1;
};

// Sends the word to the receiver of that name; false when nobody listens there.
bool SendLocalSignal(std::string_view name, std::string_view word);
