// Device arrival and removal, as the kernel announces it: uevents on a netlink socket (they arrive
// without a udev daemon), or, where no such socket can be opened, a look at <sysfs>/class/block
// every 2 s.
//
// Only block disks and partitions count: an added, changed (a loop device bound or released, a
// card put into a reader) or removed disk or partition. Input devices, network adapters and the
// rest are ignored, and so is every datagram that did not come from the kernel itself (sender
// port 0): a local process could otherwise make the device list refresh at will.
//
// The parser works on the raw datagram with bounds only, so it can be fed anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The main window's one-shot refresh timers that a counted change starts.
constexpr int kDeviceArrivalTimer = 1036;
constexpr int kDeviceRemovalTimer = 1037;

enum class DeviceChange { kNone, kArrival, kRemoval };
// 1036 for an arrival, 1037 for a removal, 0 for none.
int DeviceChangeTimer(DeviceChange change);

// The largest datagram read; longer ones are dropped (the kernel's own limit is 2048 bytes).
constexpr size_t kMaxUeventBytes = 8192;
// At most this many KEY=VALUE fields are looked at in one datagram.
constexpr size_t kMaxUeventFields = 64;

// A kernel uevent: "ACTION@DEVPATH", then NUL-separated KEY=VALUE fields.
struct Uevent {
  std::string action;
  std::string devpath;
  std::string subsystem;
  std::string devtype;
  std::string devname;
  bool mediaChange = false;  // DISK_MEDIA_CHANGE=1
};

// Parses a datagram read from the socket. False for anything that is not a kernel uevent (no
// "action@path" header, a udev daemon's "libudev" datagram, an empty action or path).
bool ParseUevent(std::span<const std::byte> datagram, Uevent& out);
// Whether the event counts: block disks and partitions added, changed (arrival) or removed.
DeviceChange ClassifyUevent(const Uevent& event);
// The whole test of one datagram from the sender port: nothing unless the kernel (port 0) sent a
// uevent that counts. `parsed` (may be null) gets the parsed event.
DeviceChange ClassifyDatagram(std::span<const std::byte> datagram, uint32_t senderPort, Uevent* parsed = nullptr);

// The kernel's uevent socket (NETLINK_KOBJECT_UEVENT, group 1), non-blocking, closed on exec.
class UeventSocket {
 public:
  UeventSocket() = default;
  ~UeventSocket();
  UeventSocket(const UeventSocket&) = delete;
  UeventSocket& operator=(const UeventSocket&) = delete;

  // False (errno kept) when the socket cannot be made or bound.
  bool Open();
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Reads one waiting datagram: 1 read (a truncated one comes back empty), 0 none waiting, -1 the
  // socket failed.
  int ReadDatagram(std::vector<std::byte>& data, uint32_t& senderPort);

 private:
  int fd_ = -1;
};

// The fallback: block device names and sizes of <sysfs>/class/block, compared with the last look.
struct BlockPollChanges {
  bool arrival = false;  // a name came, or a size changed
  bool removal = false;  // a name went
};
class BlockDevicePoller {
 public:
  explicit BlockDevicePoller(std::u16string sysfsRoot = u"/sys");
  // The first call only takes the picture and reports nothing.
  BlockPollChanges Poll();
  static constexpr int kPeriodMs = 2000;
  // At most this many entries are read per look.
  static constexpr size_t kMaxEntries = 4096;

 private:
  std::map<std::string, std::string> Read() const;

  std::string root_;
  std::map<std::string, std::string> last_;  // name -> size text
  bool primed_ = false;
};

// One line for a datagram, as the probe prints it: "counted arrival change /devices/... block
// disk loop0" or "ignored ...".
std::string DescribeDatagram(std::span<const std::byte> datagram, uint32_t senderPort);
