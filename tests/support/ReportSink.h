// A report server on the loopback interface for tests.
//
// The sink listens on 127.0.0.1 at a port the kernel picks and takes every connection as one
// packet: it reads until the sender closes, keeps the raw bytes, and decodes event reports.
// Everything is bounded: at most kMaxPackets packets are kept (later connections are closed
// unread), a packet longer than the largest crash-dump packet is cut there, and one connection is
// read for at most kConnectionTimeLimit.
//
// Aim the program's reports at it with SetReportPort(sink.Port()) (Base/AppFacts.h); the report
// endpoint is 127.0.0.1 unless a test changed it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "Base/EventReport.h"
#include "support/ReportRecords.h"

struct ReceivedReport {
  std::vector<std::byte> bytes;  // everything the connection carried, in order
  bool isEvent = false;          // the bytes decoded as an EventReportPacket
  EventReportPacket event;       // valid when isEvent
};

class ReportSink {
 public:
  static constexpr size_t kMaxPackets = 1000;
  static constexpr size_t kMaxPacketBytes = kCrashPacketHeaderSize + kMaxCrashDumpBytes;
  static constexpr std::chrono::milliseconds kConnectionTimeLimit{5000};

  // Starts listening and accepting at once.
  ReportSink();
  // Stops accepting and joins the sink's thread; a connection being read is dropped.
  ~ReportSink();
  ReportSink(const ReportSink&) = delete;
  ReportSink& operator=(const ReportSink&) = delete;

  // The port it listens on; 0 when the listener could not be made.
  uint16_t Port() const { return port_; }
  // A copy of the packets received so far, in the order their connections were accepted.
  std::vector<ReceivedReport> Packets() const;
  // Waits until at least `count` packets arrived; false when the time ran out first.
  bool WaitFor(size_t count, std::chrono::milliseconds timeout) const;

 private:
  void Run();
  bool ReadConnection(int fd, std::vector<std::byte>& bytes);

  int listenFd_ = -1;
  int wakeRead_ = -1;  // a byte on wakeWrite_ tells the thread to stop
  int wakeWrite_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<ReceivedReport> packets_;
  std::thread thread_;
};
