// A small HTTP server on the loopback interface for tests of the online notice.
//
// It answers every request with one canned answer (status, body, optional Location header) after
// an optional delay, or, when mute, accepts connections and never answers. It counts the
// connections it accepted. One thread serves the connections one after another; everything is
// bounded (request size, read time).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class NoticeServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string location;  // a Location header when not empty
    std::chrono::milliseconds delay{0};
    bool mute = false;     // accept and never answer
  };

  NoticeServer();  // 200 with an empty body
  explicit NoticeServer(Answer answer);
  ~NoticeServer();
  NoticeServer(const NoticeServer&) = delete;
  NoticeServer& operator=(const NoticeServer&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port><path>"
  std::string Url(const std::string& path = "/notice.txt") const;
  uint32_t Connections() const { return connections_.load(); }
  void SetAnswer(const Answer& answer);

 private:
  void Run();
  void Serve(int fd);
  bool WaitReadable(int fd, int ms);

  int listenFd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  uint16_t port_ = 0;
  std::atomic<uint32_t> connections_{0};
  std::mutex mutex_;
  Answer answer_;
  std::vector<int> held_;  // connections of the mute mode, closed at the end
  std::thread thread_;
};
