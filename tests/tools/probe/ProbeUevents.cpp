// uevents [--seconds N] [--poll] [--sysfs DIR]: listens for device changes like the main window
// and prints one line per event, counted or ignored. Without the kernel's socket (or with --poll)
// it looks at <sysfs>/class/block every 2 s instead.
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Platform/DeviceEvents.h"
#include "Probe.h"

namespace {

// The first Poll sets the baseline, so devices present at start are not reported. After that, each
// period prints at most one arrival and one removal line, however many devices changed. Flushing
// keeps the lines live when output is piped.
int PollSysfs(const std::u16string& root, std::chrono::steady_clock::time_point end) {
  BlockDevicePoller poller(root);
  poller.Poll();
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(BlockDevicePoller::kPeriodMs));
    const BlockPollChanges changes = poller.Poll();
    if (changes.arrival) std::printf("counted arrival sysfs\n");
    if (changes.removal) std::printf("counted removal sysfs\n");
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

// --seconds must be a whole number from 0 to 86400 with nothing after it; any unknown argument
// gives 2. --sysfs widens each byte into one UTF-16 unit, so only ASCII paths come through
// unchanged.
int ProbeUevents(const ProbeArgs& args) {
  long seconds = 10;
  bool forcePoll = false;
  std::u16string sysfs = u"/sys";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--seconds" && i + 1 < args.size()) {
      char* end = nullptr;
      seconds = std::strtol(args[++i].c_str(), &end, 10);
      if (*end != '\0' || seconds < 0 || seconds > 86400) return 2;
    } else if (args[i] == "--poll") {
      forcePoll = true;
    } else if (args[i] == "--sysfs" && i + 1 < args.size()) {
      const std::string& dir = args[++i];
      sysfs.assign(dir.begin(), dir.end());
    } else {
      return 2;
    }
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  UeventSocket socket;
  // Falls back to polling when the socket cannot be opened, printing the errno left by Open.
  if (forcePoll || !socket.Open()) {
    if (!forcePoll) std::printf("no uevent socket (%s): polling sysfs every 2 s\n", std::strerror(errno));
    else std::printf("polling sysfs every 2 s\n");
    std::fflush(stdout);
    return PollSysfs(sysfs, end);
  }
  std::printf("listening\n");
  std::fflush(stdout);
  std::vector<std::byte> datagram;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{socket.Fd(), POLLIN, 0};
    // A poll timeout or error loops back to the deadline check instead of reading.
    if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
    uint32_t sender = 0;
    int got;
    // Drains every queued datagram while ReadDatagram returns 1; an empty one is reported as
    // truncated. A negative result ends the probe with 1.
    while ((got = socket.ReadDatagram(datagram, sender)) == 1) {
      std::printf("%s\n", datagram.empty() ? "ignored (truncated datagram)" : DescribeDatagram(datagram, sender).c_str());
      std::fflush(stdout);
    }
    if (got < 0) {
      std::printf("socket failed: %s\n", std::strerror(errno));
      return 1;
    }
  }
  return 0;
}
