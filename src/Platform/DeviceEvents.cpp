/*
 * Turns kernel uevent datagrams into device-change verdicts, and keeps the sysfs poller used when
 * no uevent socket is available. A datagram read by UeventSocket::ReadDatagram goes through
 * ParseUevent into a Uevent. ClassifyDatagram then drops anything whose sender port is not 0,
 * ClassifyUevent keeps only block disks and partitions, and DeviceChangeTimer maps the verdict to
 * a refresh timer id. DescribeDatagram runs the same path and prints the result. BlockDevicePoller
 * keeps the previous name-to-size map between calls, so each Poll is compared with the look before
 * it.
 */
#include "Platform/DeviceEvents.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace {

// The view points into the datagram without copying, so it and every field taken from it are valid
// only while the datagram's bytes are.
std::string_view AsText(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The NUL-terminated piece at `pos`, or the rest when there is no NUL; pos moves past it.
std::string_view NextField(std::string_view text, size_t& pos) {
  const size_t end = text.find('\0', pos);
  const size_t stop = end == std::string_view::npos ? text.size() : end;
  std::string_view field = text.substr(pos, stop - pos);
  // For "a\0b" from pos 0 this returns "a" and moves pos to 2; the next call returns "b" and moves
  // pos to 3, the size. A last field without a NUL therefore ends the scan the same way a final
  // NUL does.
  pos = end == std::string_view::npos ? text.size() : end + 1;
  return field;
}

}  // namespace

int DeviceChangeTimer(DeviceChange change) {
  switch (change) {
    case DeviceChange::kArrival: return kDeviceArrivalTimer;
    case DeviceChange::kRemoval: return kDeviceRemovalTimer;
    case DeviceChange::kNone: break;
  }
  // kNone also lands here, so callers can treat 0 as nothing to start.
  return 0;
}

bool ParseUevent(std::span<const std::byte> datagram, Uevent& out) {
  // Reset first, so a rejected datagram carries nothing from an earlier event; DescribeDatagram
  // relies on an empty action meaning rejected.
  out = Uevent{};
  if (datagram.empty() || datagram.size() > kMaxUeventBytes) return false;
  const std::string_view text = AsText(datagram);
  size_t pos = 0;
  const std::string_view header = NextField(text, pos);
  // A udev daemon re-sends events with its own binary header that begins "libudev".
  if (header.substr(0, 7) == "libudev") return false;
  const size_t at = header.find('@');
  // Rejects a header with no '@', nothing before it ("@/x") or nothing after it ("add@"), so an
  // accepted event always has a non-empty action and devpath.
  if (at == std::string_view::npos || at == 0 || at + 1 >= header.size()) return false;
  out.action = header.substr(0, at);
  out.devpath = header.substr(at + 1);
  // A field without '=' is skipped but still counts toward kMaxUeventFields; a repeated key
  // overwrites the earlier value.
  for (size_t fields = 0; pos < text.size() && fields < kMaxUeventFields; ++fields) {
    const std::string_view field = NextField(text, pos);
    const size_t eq = field.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = field.substr(0, eq);
    const std::string_view value = field.substr(eq + 1);
    // For "add@/devices/virtual/block/loop0", "SUBSYSTEM=block", "DEVTYPE=disk", "DEVNAME=loop0"
    // this yields action "add", subsystem "block", devtype "disk" and devname "loop0".
    if (key == "SUBSYSTEM") out.subsystem = value;
    else if (key == "DEVTYPE") out.devtype = value;
    else if (key == "DEVNAME") out.devname = value;
    else if (key == "DISK_MEDIA_CHANGE") out.mediaChange = value == "1";
  }
  return true;
}

DeviceChange ClassifyUevent(const Uevent& event) {
  // Both tests must pass before the action is looked at; another action such as "move" on a disk
  // is still kNone.
  if (event.subsystem != "block") return DeviceChange::kNone;
  if (event.devtype != "disk" && event.devtype != "partition") return DeviceChange::kNone;
  if (event.action == "add" || event.action == "change") return DeviceChange::kArrival;
  if (event.action == "remove") return DeviceChange::kRemoval;
  return DeviceChange::kNone;
}

DeviceChange ClassifyDatagram(std::span<const std::byte> datagram, uint32_t senderPort, Uevent* parsed) {
  Uevent event;
  const bool ok = ParseUevent(datagram, event);
  // Filled even when the sender check fails, so DescribeDatagram can print what an ignored
  // datagram carried.
  if (parsed != nullptr) *parsed = event;
  // Any sender port other than 0 is ignored, including the UINT32_MAX that ReadDatagram reports
  // for a short sender address.
  if (!ok || senderPort != 0) return DeviceChange::kNone;
  return ClassifyUevent(event);
}

std::string DescribeDatagram(std::span<const std::byte> datagram, uint32_t senderPort) {
  Uevent event;
  const DeviceChange change = ClassifyDatagram(datagram, senderPort, &event);
  std::string line = change == DeviceChange::kNone ? "ignored" : "counted";
  if (change == DeviceChange::kArrival) line += " arrival";
  if (change == DeviceChange::kRemoval) line += " removal";
  if (senderPort != 0) line += " sender=" + std::to_string(senderPort);
  // The action is empty only when ParseUevent rejected the datagram, so only its size is printed.
  if (event.action.empty()) return line + " (not a kernel uevent, " + std::to_string(datagram.size()) + " bytes)";
  line += " " + event.action + " " + event.devpath;
  line += " " + (event.subsystem.empty() ? std::string("-") : event.subsystem);
  line += " " + (event.devtype.empty() ? std::string("-") : event.devtype);
  if (!event.devname.empty()) line += " " + event.devname;
  if (event.mediaChange) line += " media-change";
  // Device paths come from the kernel, but the probe prints them: keep control bytes out.
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return line;
}

UeventSocket::~UeventSocket() { Close(); }

bool UeventSocket::Open() {
  Close();
  // Non-blocking, so ReadDatagram can drain the socket and report 0 instead of stalling its
  // caller.
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return false;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_pid = 0;  // the kernel picks our port
  address.nl_groups = 1;  // the kernel's own uevents (udev's are group 2)
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // close may overwrite errno; restoring it lets the caller see why bind failed.
    const int saved = errno;
    close(fd);
    errno = saved;
    return false;
  }
  fd_ = fd;
  return true;
}

void UeventSocket::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

int UeventSocket::ReadDatagram(std::vector<std::byte>& data, uint32_t& senderPort) {
  data.clear();
  senderPort = 0;
  if (fd_ < 0) return -1;
  std::byte buffer[kMaxUeventBytes];
  sockaddr_nl sender{};
  iovec part{buffer, sizeof buffer};
  msghdr message{};
  message.msg_name = &sender;
  message.msg_namelen = sizeof sender;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  for (;;) {
    const ssize_t got = recvmsg(fd_, &message, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // ENOBUFS: the kernel dropped events while we were slow; what follows is still good.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      if (errno == ENOBUFS) return 1;
      return -1;
    }
    // A sender address shorter than sockaddr_nl gives no usable port, so UINT32_MAX stands in and
    // the classifier ignores the datagram.
    senderPort = message.msg_namelen >= sizeof(sockaddr_nl) ? sender.nl_pid : UINT32_MAX;
    // A datagram longer than the buffer has MSG_TRUNC set; it still counts as read (1) but leaves
    // data empty, so the caller skips it.
    if ((message.msg_flags & MSG_TRUNC) == 0) data.assign(buffer, buffer + got);
    return 1;
  }
}

BlockDevicePoller::BlockDevicePoller(std::u16string sysfsRoot)
    : root_((std::filesystem::path(sysfsRoot) / "class" / "block").string()) {}

std::map<std::string, std::string> BlockDevicePoller::Read() const {
  std::map<std::string, std::string> entries;
  std::error_code error;
  std::filesystem::directory_iterator it(root_, error), end;
  // Stops at the first directory error or at kMaxEntries and returns what it has gathered; a
  // missing root gives an empty map.
  for (; !error && it != end && entries.size() < kMaxEntries; it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::ifstream in(it->path() / "size");
    std::string size;
    // An unreadable size file leaves the size empty instead of dropping the name.
    std::getline(in, size);
    if (size.size() > 32) size.resize(32);
    entries.emplace(name, size);
  }
  return entries;
}

BlockPollChanges BlockDevicePoller::Poll() {
  std::map<std::string, std::string> now = Read();
  BlockPollChanges changes;
  // On the first call last_ is empty, so without this check every present device would count as an
  // arrival.
  if (primed_) {
    for (const auto& [name, size] : now) {
      auto before = last_.find(name);
      // With last_ {sda:"100"} and now {sda:"200", sdb:"8"}, sda's size differs and sdb is new, so
      // arrival is true; removal stays false because sda is still listed.
      if (before == last_.end() || before->second != size) changes.arrival = true;
    }
    for (const auto& entry : last_)
      if (!now.contains(entry.first)) changes.removal = true;
  }
  primed_ = true;
  last_ = std::move(now);
  return changes;
}
