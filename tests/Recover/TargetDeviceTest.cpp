// Where recovered files may not go: the scanned disk seen through layered devices (LVM, LUKS, md)
// and through a second loop device of the same image, and a job that refuses such a target before
// it makes anything.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "DiskAccess/BlockDevices.h"
#include "DiskAccess/Devices.h"
#include "Recover/Copier.h"
#include "Recover/RecoverJobs.h"
#include "JobFixtures.h"

namespace {

BlockDeviceEntry Device(const char* name, BlockDevNumber number, const char* parent = "",
                        std::vector<std::string> slaves = {}, uint64_t backingInode = 0) {
  BlockDeviceEntry e;
  e.name = name;
  e.number = number;
  e.isPartition = *parent != '\0';
  e.parentName = parent;
  e.slaves = std::move(slaves);
  e.backingDevice = backingInode ? 2049 : 0;
  e.backingInode = backingInode;
  return e;
}

// Runs a shell line; true when it exited 0.
bool Sh(const std::string& line) {
  int rc = -1;
  RunShellCommand(line + " >/dev/null 2>&1", &rc);
  return rc == 0;
}

}  // namespace

TEST(RecoveryTarget, LayeredAndLoopDevicesStandOnTheirDisks) {
  const std::vector<BlockDeviceEntry> devices = {
      Device("sdb", {8, 16}),
      Device("sdb1", {8, 17}, "sdb"),
      Device("sdb2", {8, 18}, "sdb"),
      Device("sdc", {8, 32}),
      Device("sdc1", {8, 33}, "sdc"),
      Device("sdd", {8, 48}),
      Device("dm-0", {253, 0}, "", {"sdb2"}),         // LVM or LUKS on sdb2
      Device("dm-1", {253, 1}, "", {"dm-0"}),         // LUKS inside that LVM volume
      Device("md0", {9, 0}, "", {"sdc1", "sdd"}),     // RAID over sdc1 and sdd
      Device("dm-9", {253, 9}, "", {"dm-10"}),        // a loop in the slaves tree
      Device("dm-10", {253, 10}, "", {"dm-9"}),
      Device("loop0", {7, 0}, "", {}, 77),
      Device("loop1", {7, 1}, "", {}, 77),            // a second loop of loop0's image
      Device("loop2", {7, 2}, "", {}, 78),
  };
  struct Row {
    BlockDevNumber target;
    BlockDevNumber scanned;
    bool refused;
  };
  const Row rows[] = {
      {{253, 0}, {8, 16}, true},   // LVM volume on the scanned disk
      {{253, 1}, {8, 17}, true},   // LUKS in LVM, another partition of the scanned disk
      {{253, 0}, {8, 32}, false},  // LVM elsewhere
      {{9, 0}, {8, 48}, true},     // RAID with a member on the scanned disk
      {{9, 0}, {8, 33}, true},
      {{8, 17}, {253, 0}, true},   // scanning the LVM volume, target on its disk
      {{253, 9}, {8, 16}, false},  // a slaves loop ends
      {{7, 1}, {7, 0}, true},      // a second loop device of the scanned image
      {{7, 2}, {7, 0}, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(IsOnSameDisk({row.target}, row.scanned, devices), row.refused)
        << row.target.major << ":" << row.target.minor << " over " << row.scanned.major << ":" << row.scanned.minor;
  }
}

TEST(RecoveryTarget, JobRefusesTheScannedDeviceBeforeItMakesAnything) {
  NEED_FAT();
  if (geteuid() != 0 || !HaveTools("losetup mkfs.ext4 mount umount")) GTEST_SKIP() << "needs root and loop devices";
  TempDir dir;
  const std::string image = dir.path + "/e.img";
  const std::string mnt = dir.path + "/mnt";
  fs::create_directories(mnt);
  if (!Sh("truncate -s 64M " + Quote(image) + " && mkfs.ext4 -q " + Quote(image))) GTEST_SKIP() << "no mkfs.ext4";
  const std::string first = RunShellLine("losetup -f --show " + Quote(image) + " 2>/dev/null");
  if (first.empty()) GTEST_SKIP() << "no loop device";
  const std::string second = RunShellLine("losetup -f --show " + Quote(image) + " 2>/dev/null");
  const bool mounted = Sh("mount " + first + " " + Quote(mnt));
  if (mounted) {
    Bridge ui;
    StoreWithFat fat;
    ASSERT_TRUE(fat.ok);
    const std::vector<std::string> entriesBefore = {"lost+found"};
    for (const std::string& scanned : {first, second}) {
      if (scanned.empty()) continue;
      SCOPED_TRACE(scanned);
      VolumeRecord device = CurrentVolume;
      device.devicePath = Utf8ToUtf16(scanned);
      SetCurrentVolume(device);
      std::shared_ptr<RecoverJob> job;
      EXPECT_FALSE(StartSaveCurrFile(fat.store, Utf8ToUtf16(mnt), kFirstRealVolumeIndex, fat.Child(u"b.txt"),
                                     kExistsOverwrite, 1, nullptr, &job));
      EXPECT_EQ(job->refusal, u"SaveDirInRecoverPart");
      EXPECT_EQ(job->filesWritten.load() + job->filesFailed.load(), 0u);
      std::vector<std::string> entries;
      for (const auto& e : fs::directory_iterator(mnt)) entries.push_back(e.path().filename().string());
      EXPECT_EQ(entries, entriesBefore) << "nothing was made on the scanned device";
    }
    Sh("umount " + Quote(mnt));
  }
  Sh("losetup -d " + first);
  if (!second.empty()) Sh("losetup -d " + second);
  if (!mounted) GTEST_SKIP() << "ext4 cannot be mounted here";
}
