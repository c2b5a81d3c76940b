// The GUI side of device arrival: the kernel's uevent socket under a socket notifier, or, when no
// such socket can be opened, the 2 s look at sysfs. Every counted change is announced with the
// main window's refresh timer id (1036 arrival, 1037 removal).
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>
#include <span>
#include <string>

#include "Platform/DeviceEvents.h"

class DeviceEventWatcher : public QObject {
  Q_OBJECT
 public:
  enum class Source {
    kKernel,     // the uevent socket
    kSysfsPoll,  // the fallback
    kFake,       // nothing of the system's: tests feed datagrams and polls
  };
  // kKernel falls back to kSysfsPoll when the socket cannot be opened.
  explicit DeviceEventWatcher(Source wanted = Source::kKernel, std::u16string sysfsRoot = u"/sys",
                              QObject* parent = nullptr);
  Source ActiveSource() const { return source_; }

  // A datagram as if it had been read from the socket (the fake source's input; the socket's
  // reader calls it too).
  void FeedDatagram(std::span<const std::byte> datagram, uint32_t senderPort);
  // One look at sysfs now (the poll timer calls it).
  void PollNow();

 signals:
  void DeviceChanged(int timerId);

 private:
  void ReadSocket();
  void StartPolling();

  Source source_;
  UeventSocket socket_;
  std::unique_ptr<QSocketNotifier> notifier_;
  BlockDevicePoller poller_;
  QTimer pollTimer_;
};
