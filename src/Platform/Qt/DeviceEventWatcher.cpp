/*
 * Chooses the device-change source at construction and turns its output into DeviceChanged signals
 * carrying a timer id. With the kernel source, the socket notifier calls ReadSocket, which passes
 * each datagram to FeedDatagram. With polling, a QTimer calls PollNow every kPeriodMs. A socket
 * failure, at open or later, switches to polling for good; the fake source starts neither and
 * waits for tests to feed it.
 */
#include "Platform/Qt/DeviceEventWatcher.h"

#include <vector>

DeviceEventWatcher::DeviceEventWatcher(Source wanted, std::u16string sysfsRoot, QObject* parent)
    : QObject(parent), source_(wanted), poller_(std::move(sysfsRoot)), pollTimer_(this) {
  if (source_ == Source::kKernel && !socket_.Open()) source_ = Source::kSysfsPoll;
  if (source_ == Source::kKernel) {
    notifier_ = std::make_unique<QSocketNotifier>(socket_.Fd(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &DeviceEventWatcher::ReadSocket);
  } else if (source_ == Source::kSysfsPoll) {
    StartPolling();
  }
}

void DeviceEventWatcher::StartPolling() {
  source_ = Source::kSysfsPoll;
  // That first Poll only primes, so devices already present when polling starts are not reported.
  poller_.Poll();  // the first picture
  pollTimer_.setInterval(BlockDevicePoller::kPeriodMs);
  // UniqueConnection keeps a second StartPolling from connecting PollNow twice.
  connect(&pollTimer_, &QTimer::timeout, this, &DeviceEventWatcher::PollNow, Qt::UniqueConnection);
  pollTimer_.start();
}

void DeviceEventWatcher::FeedDatagram(std::span<const std::byte> datagram, uint32_t senderPort) {
  const int timer = DeviceChangeTimer(ClassifyDatagram(datagram, senderPort));
  if (timer != 0) emit DeviceChanged(timer);
}

void DeviceEventWatcher::PollNow() {
  const BlockPollChanges changes = poller_.Poll();
  if (changes.arrival) emit DeviceChanged(kDeviceArrivalTimer);
  if (changes.removal) emit DeviceChanged(kDeviceRemovalTimer);
}

void DeviceEventWatcher::ReadSocket() {
  std::vector<std::byte> datagram;
  // A bounded batch per wake-up keeps a flood from holding the GUI thread; the notifier fires
  // again while more is waiting.
  for (int i = 0; i < 256; ++i) {
    uint32_t sender = 0;
    const int got = socket_.ReadDatagram(datagram, sender);
    if (got == 0) return;
    if (got < 0) {
      // The socket broke: go on with the poll.
      notifier_.reset();
      socket_.Close();
      StartPolling();
      return;
    }
    // An empty datagram comes from a truncated or ENOBUFS read; it is skipped without ending the
    // batch.
    if (!datagram.empty()) FeedDatagram(datagram, sender);
  }
}
