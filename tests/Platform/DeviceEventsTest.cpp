// Device change events: the uevent parser and its verdicts over kernel datagrams as they arrive
// here, a fuzz loop over mutated datagrams, the sysfs fallback over a fake tree, and a real loop
// device bound and released (as root).
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/DeviceEvents.h"
#include "support/FuzzLength.h"
#include "support/Shell.h"
#include "support/Waits.h"

namespace {

// Builds a datagram as the kernel sends it: the header and each field, each followed by a NUL. For
// header "add@/x" and fields {"A=1"} the bytes are add@/x, NUL, A=1, NUL, 11 in all.
std::vector<std::byte> Datagram(std::string_view header, std::initializer_list<std::string_view> fields) {
  std::string text(header);
  text.push_back('\0');
  for (std::string_view field : fields) {
    text.append(field);
    text.push_back('\0');
  }
  // The bytes are copied out, so the result outlives the local string.
  const auto* bytes = reinterpret_cast<const std::byte*>(text.data());
  return {bytes, bytes + text.size()};
}

// What `losetup -f --show img` sent here (twice), and `losetup -d` (once, with the media flag).
std::vector<std::byte> LoopChange(bool mediaChange = false) {
  // The media-change variant adds DISK_MEDIA_CHANGE=1 and carries the next sequence number; the
  // table below still expects an arrival for it.
  if (mediaChange)
    return Datagram("change@/devices/virtual/block/loop0",
                    {"ACTION=change", "DEVPATH=/devices/virtual/block/loop0", "SUBSYSTEM=block", "DISK_MEDIA_CHANGE=1",
                     "MAJOR=7", "MINOR=0", "DEVNAME=loop0", "DEVTYPE=disk", "DISKSEQ=9", "SEQNUM=4711"});
  return Datagram("change@/devices/virtual/block/loop0",
                  {"ACTION=change", "DEVPATH=/devices/virtual/block/loop0", "SUBSYSTEM=block", "MAJOR=7", "MINOR=0",
                   "DEVNAME=loop0", "DEVTYPE=disk", "DISKSEQ=9", "SEQNUM=4710"});
}

// The table pins the verdicts: only block events with DEVTYPE disk or partition and sender 0
// count. Among those, add and change become arrivals and remove a removal; bind, a libudev header,
// or a missing action, path or header give none.
TEST(DeviceEvents, KernelDatagramsAndTheirVerdicts) {
  const std::string usbDisk = "/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
  const struct {
    const char* name;
    std::vector<std::byte> datagram;
    uint32_t sender;
    DeviceChange want;
  } cases[] = {
      {"loop bound", LoopChange(), 0, DeviceChange::kArrival},
      {"loop released", LoopChange(true), 0, DeviceChange::kArrival},
      {"usb disk added",
       Datagram("add@" + usbDisk, {"ACTION=add", "SUBSYSTEM=block", "DEVTYPE=disk", "DEVNAME=sdb"}), 0,
       DeviceChange::kArrival},
      {"usb partition removed",
       Datagram("remove@" + usbDisk + "/sdb1", {"ACTION=remove", "SUBSYSTEM=block", "DEVTYPE=partition"}), 0,
       DeviceChange::kRemoval},
      {"usb disk removed", Datagram("remove@" + usbDisk, {"ACTION=remove", "SUBSYSTEM=block", "DEVTYPE=disk"}), 0,
       DeviceChange::kRemoval},
      {"keyboard", Datagram("add@/devices/platform/i8042/serio0/input/input3", {"ACTION=add", "SUBSYSTEM=input"}), 0,
       DeviceChange::kNone},
      {"network adapter",
       Datagram("add@/devices/virtual/net/veth1", {"ACTION=add", "SUBSYSTEM=net", "INTERFACE=veth1"}), 0,
       DeviceChange::kNone},
      {"usb interface (not storage yet)",
       Datagram("add@/devices/pci0000:00/usb1/1-1", {"ACTION=add", "SUBSYSTEM=usb", "DEVTYPE=usb_device"}), 0,
       DeviceChange::kNone},
      {"block queue, no devtype", Datagram("add@/devices/virtual/block/loop0/queue", {"ACTION=add", "SUBSYSTEM=block"}),
       0, DeviceChange::kNone},
      {"bind of a disk driver", Datagram("bind@" + usbDisk, {"ACTION=bind", "SUBSYSTEM=block", "DEVTYPE=disk"}), 0,
       DeviceChange::kNone},
      {"from a local process", LoopChange(), 4242, DeviceChange::kNone},
      {"udev daemon's re-send", Datagram("libudev", {"ACTION=add", "SUBSYSTEM=block", "DEVTYPE=disk"}), 0,
       DeviceChange::kNone},
      {"no action", Datagram("@/devices/virtual/block/loop0", {"SUBSYSTEM=block", "DEVTYPE=disk"}), 0,
       DeviceChange::kNone},
      {"no path", Datagram("add@", {"SUBSYSTEM=block", "DEVTYPE=disk"}), 0, DeviceChange::kNone},
      {"no header", Datagram("SUBSYSTEM=block", {"DEVTYPE=disk"}), 0, DeviceChange::kNone},
      {"empty", {}, 0, DeviceChange::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyDatagram(c.datagram, c.sender), c.want);
  }
  // Each counted verdict maps to a fixed timer id, and kNone to 0.
  EXPECT_EQ(DeviceChangeTimer(DeviceChange::kArrival), 1036);
  EXPECT_EQ(DeviceChangeTimer(DeviceChange::kRemoval), 1037);
  EXPECT_EQ(DeviceChangeTimer(DeviceChange::kNone), 0);
}

TEST(DeviceEvents, ParsedFieldsAndCutDatagrams) {
  Uevent event;
  std::vector<std::byte> d = LoopChange(true);
  // ParseUevent takes action and devpath from the header and the rest from the named fields.
  ASSERT_TRUE(ParseUevent(d, event));
  EXPECT_EQ(event.action, "change");
  EXPECT_EQ(event.devpath, "/devices/virtual/block/loop0");
  EXPECT_EQ(event.subsystem, "block");
  EXPECT_EQ(event.devtype, "disk");
  EXPECT_EQ(event.devname, "loop0");
  EXPECT_TRUE(event.mediaChange);
  // DescribeDatagram gives the verdict word, then action, devpath, subsystem, devtype and devname,
  // and a media-change flag; a nonzero sender makes the line start with ignored and sender=N
  // instead.
  EXPECT_EQ(DescribeDatagram(d, 0), "counted arrival change /devices/virtual/block/loop0 block disk loop0 media-change");
  EXPECT_EQ(DescribeDatagram(d, 99).rfind("ignored sender=99 change", 0), 0u);

  // A datagram cut anywhere (no final NUL) is read up to its end, never beyond it.
  for (size_t cut = 0; cut < d.size(); ++cut) {
    // For this datagram the header change@/devices/virtual/block/loop0 is 35 bytes, so at cut 35
    // action (6) plus devpath (28) plus the @ just fit; any shorter cut must parse less or fail.
    std::vector<std::byte> part(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(cut));
    Uevent e;
    if (ParseUevent(part, e)) {
      EXPECT_LE(e.action.size() + e.devpath.size() + 1, cut);
    }
  }
  // Fields beyond the first 64 are not looked at; over-long datagrams are refused.
  std::vector<std::string> filler(70, "X=1");
  // 70 filler fields push SUBSYSTEM and DEVTYPE to field positions 71 and 72, past the first 64,
  // so the verdict is kNone; the last field also has no closing NUL.
  std::string text = "add@/devices/virtual/block/loop1";
  text.push_back('\0');
  for (const auto& f : filler) text += f + '\0';
  text += "SUBSYSTEM=block";
  text.push_back('\0');
  text += "DEVTYPE=disk";
  const auto* bytes = reinterpret_cast<const std::byte*>(text.data());
  EXPECT_EQ(ClassifyDatagram({bytes, text.size()}, 0), DeviceChange::kNone);
  std::vector<std::byte> huge = Datagram("add@/devices/virtual/block/loop1", {"SUBSYSTEM=block", "DEVTYPE=disk"});
  // One byte over kMaxUeventBytes is enough for ParseUevent to refuse the whole datagram.
  huge.resize(kMaxUeventBytes + 1, std::byte{'A'});
  EXPECT_FALSE(ParseUevent(huge, event));
}

// Mutated datagrams: every parse stays inside its bytes and a verdict needs the kernel sender.
// UNEARTH_FUZZ_SECONDS=60 runs the long loop by hand.
TEST(DeviceEvents, FuzzMutatedDatagrams) {
  const FuzzLength length(10, 10);
  const std::vector<std::byte> seeds[] = {
      LoopChange(), LoopChange(true),
      Datagram("remove@/devices/pci0000:00/usb1/1-1/host6/block/sdb/sdb1",
               {"ACTION=remove", "SUBSYSTEM=block", "DEVTYPE=partition", "DEVNAME=sdb1"}),
      Datagram("add@/devices/virtual/net/veth1", {"ACTION=add", "SUBSYSTEM=net"})};
  // A fixed seed makes every run repeat the same cases; the xorshift step with shifts 13, 7 and 17
  // never reaches 0 from a nonzero state.
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed] {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    return seed;
  };
  uint64_t runs = 0, counted = 0;
  // length.More decides how many rounds of 2000 cases run.
  for (uint64_t round = 0; length.More(round); ++round) {
    for (int i = 0; i < 2000; ++i, ++runs) {
      std::vector<std::byte> d = seeds[next() % std::size(seeds)];
      // Up to 7 edits per case; 0 edits leaves a seed unchanged, which keeps counted verdicts
      // reachable.
      const int edits = static_cast<int>(next() % 8);
      for (int k = 0; k < edits && !d.empty(); ++k) {
        const size_t at = next() % d.size();
        // The five edits are: overwrite with a random byte, with a NUL or with '=', cut at the
        // position, or insert up to 599 copies of one random byte.
        switch (next() % 5) {
          case 0: d[at] = static_cast<std::byte>(next()); break;
          case 1: d[at] = std::byte{0}; break;
          case 2: d[at] = std::byte{'='}; break;
          case 3: d.resize(at); break;
          case 4: d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), static_cast<size_t>(next() % 600),
                           static_cast<std::byte>(next())); break;
        }
      }
      // One case in 16 is resized to a random length below kMaxUeventBytes + 100, padded with 'x',
      // so over-long inputs are tried too.
      if (next() % 16 == 0) d.resize(static_cast<size_t>(next() % (kMaxUeventBytes + 100)), std::byte{'x'});
      Uevent e;
      // About one case in four gets a random sender, which is almost never the kernel's 0.
      const uint32_t sender = next() % 4 == 0 ? static_cast<uint32_t>(next()) : 0;
      const DeviceChange change = ClassifyDatagram(d, sender, &e);
      // Whatever the verdict, the parsed fields together must fit inside the bytes given.
      ASSERT_LE(e.action.size() + e.devpath.size() + e.subsystem.size(), d.size());
      if (change != DeviceChange::kNone) {
        ++counted;
        ASSERT_EQ(sender, 0u);
        ASSERT_EQ(e.subsystem, "block");
        ASSERT_TRUE(e.devtype == "disk" || e.devtype == "partition");
      }
      (void)DescribeDatagram(d, sender);
    }
  }
  // At least one counted verdict shows the loop did not produce only rejects.
  EXPECT_GT(counted, 0u);
  // The case count goes into the test's recorded properties.
  RecordProperty("runs", std::to_string(runs));
}

// A fake sysfs tree: class/block/<name>/size.
class FakeBlockTree {
 public:
  // The root name carries the pid; anything left from an earlier run with that pid is wiped before
  // class/block is made.
  FakeBlockTree() : root_(std::filesystem::temp_directory_path() / ("unearth-blk-" + std::to_string(getpid()))) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "class" / "block");
  }
  ~FakeBlockTree() { std::filesystem::remove_all(root_); }
  // Set creates the device folder if needed and overwrites its size file with the value and a
  // newline.
  void Set(const std::string& name, const std::string& size) {
    std::filesystem::create_directories(root_ / "class" / "block" / name);
    std::ofstream(root_ / "class" / "block" / name / "size") << size << "\n";
  }
  void Remove(const std::string& name) { std::filesystem::remove_all(root_ / "class" / "block" / name); }
  // The poller takes its root as a UTF-16 string.
  std::u16string Root() const { return root_.u16string(); }

 private:
  std::filesystem::path root_;
};

// The first Poll only records names and sizes; later polls report a new name or a changed size as
// an arrival and a vanished name as a removal.
TEST(DeviceEvents, SysfsPollSeesNamesComeGoAndResize) {
  FakeBlockTree tree;
  tree.Set("sda", "976773168");
  tree.Set("sda1", "2048");
  BlockDevicePoller poller(tree.Root());
  BlockPollChanges c = poller.Poll();
  EXPECT_FALSE(c.arrival || c.removal) << "the first look only takes the picture";
  c = poller.Poll();
  EXPECT_FALSE(c.arrival || c.removal);
  tree.Set("sdb", "31116288");
  c = poller.Poll();
  EXPECT_TRUE(c.arrival);
  EXPECT_FALSE(c.removal);
  tree.Set("sdb", "0");  // the card left the reader
  c = poller.Poll();
  EXPECT_TRUE(c.arrival);
  tree.Remove("sdb");
  c = poller.Poll();
  EXPECT_FALSE(c.arrival);
  EXPECT_TRUE(c.removal);
  // A root that does not exist gives no changes on either poll.
  BlockDevicePoller missing(u"/nonexistent-sysfs");
  missing.Poll();
  c = missing.Poll();
  EXPECT_FALSE(c.arrival || c.removal);
}

// Reads the socket for up to `ms` until a counted change of /dev/<name> arrives.
bool WaitForCounted(UeventSocket& socket, const std::string& name, int ms, DeviceChange& got) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::vector<std::byte> datagram;
  while (std::chrono::steady_clock::now() < end) {
    pollfd wait{socket.Fd(), POLLIN, 0};
    // The 50 ms timeout lets the deadline be checked even when nothing arrives; its result is not
    // needed because ReadDatagram is tried anyway.
    poll(&wait, 1, 50);
    uint32_t sender = 0;
    // Every ready datagram is drained; events for other devices are read and dropped until one for
    // this name counts.
    while (socket.ReadDatagram(datagram, sender) == 1) {
      Uevent e;
      const DeviceChange change = ClassifyDatagram(datagram, sender, &e);
      if (change != DeviceChange::kNone && e.devname == name) {
        got = change;
        return true;
      }
    }
  }
  return false;
}

TEST(DeviceEvents, RealLoopDeviceBoundAndReleased) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (losetup)";
  UeventSocket socket;
  if (!socket.Open()) GTEST_SKIP() << "no uevent socket here: " << std::strerror(errno);
  const std::string image = (std::filesystem::temp_directory_path() / ("unearth-uevent-" + std::to_string(getpid()) + ".img")).string();
  {
    std::ofstream out(image, std::ios::binary);
    // Seeking to 1 MiB - 1 and writing one byte gives a 1048576-byte file without writing the
    // rest.
    out.seekp(1024 * 1024 - 1);
    out.put('\0');
  }
  int code = -1;
  const std::string node = RunShellLine("losetup -f --show '" + image + "' 2>/dev/null", &code);
  // Without a free loop device or a working losetup the test is skipped rather than failed, after
  // removing the image.
  if (code != 0 || node.rfind("/dev/loop", 0) != 0) {
    std::filesystem::remove(image);
    GTEST_SKIP() << "no loop device could be bound";
  }
  // substr(5) drops "/dev/", so /dev/loop0 becomes loop0, the DEVNAME the kernel reports.
  const std::string name = node.substr(5);
  DeviceChange got = DeviceChange::kNone;
  EXPECT_TRUE(WaitForCounted(socket, name, kHangBoundMs, got)) << "bind of " << node;
  EXPECT_EQ(got, DeviceChange::kArrival);
  RunShellLine("losetup -d " + node, &code);
  EXPECT_EQ(code, 0);
  // After release only a counted change for the name is required, not its kind; the media-change
  // datagram of a release classifies as an arrival.
  got = DeviceChange::kNone;
  EXPECT_TRUE(WaitForCounted(socket, name, kHangBoundMs, got)) << "release of " << node;
  std::filesystem::remove(image);
}

}  // namespace
