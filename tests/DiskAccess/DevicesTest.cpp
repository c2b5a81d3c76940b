// Device enumeration over fake sysfs trees. The committed samples under sysfs/ mirror what the
// kernel shows for a SATA disk, a USB stick, an NVMe disk, an SD card and loop devices; each comes
// with its mount table and, in dev/, the first sectors of its devices and udev's label links. A
// test copies a sample to a temporary folder and makes its device nodes there as sparse image files
// of the sizes sysfs gives, with those first sectors in place.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Base/LanguageTable.h"
#include "Base/Progress.h"
#include "Base/TextConvert.h"
#include "DiskAccess/BlockDevices.h"
#include "DiskAccess/Devices.h"
#include "DiskAccess/SectorIo.h"
#include "Platform/HeadlessUiBridge.h"
#include "Platform/UiBridge.h"
#include "support/FakeMachine.h"
#include "support/Shell.h"
#include "support/Waits.h"

namespace {

namespace fs = std::filesystem;

using fake_sysfs::Enumerate;
using fake_sysfs::FakeMachine;
using fake_sysfs::kAtaPath;
using fake_sysfs::kSamples;
using fake_sysfs::kUsbPath;
using fake_sysfs::ReadText;
using fake_sysfs::WriteText;

class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearLanguageTable();
    AddLanguageLine(u"LocalDisk:Local Disk");
    SetLanguageLoaded(true);
  }
  void TearDown() override {
    WaitForDeviceEnumeration(kHangBoundMs);
    SetPieceReaderForTest(nullptr);
    SetDeviceSources(DeviceSources{});
    ClearLanguageTable();
  }
};

// ---- sysfs facts ----

TEST(BlockDevices, WholeDisksAreNumberedByFamilyThenNaturalName) {
  FakeMachine machine;
  for (const char* name : {"sdb", "sdaa", "sda", "sdz", "sda1x", "vda", "xvda", "zram0", "dm-0", "sr0",
                           "mmcblk0boot0", "mmcblk0", "nvme1n1", "nvme0n1", "nvme0c0n1", "md127"}) {
    machine.AddDisk(name, "1:1", 1000, "devices/virtual");
  }
  machine.AddDisk("loop10", "7:10", 1000, "devices/virtual", {}, {{"loop/backing_file", "/b.img"}});
  machine.AddDisk("loop2", "7:2", 1000, "devices/virtual", {}, {{"loop/backing_file", "/a.img"}});
  machine.AddDisk("loop3", "7:3", 0, "devices/virtual");  // unbound
  const std::vector<std::string> expected = {"sda",     "sdb",     "sdz", "sdaa", "nvme0n1", "nvme1n1",
                                             "mmcblk0", "vda",     "xvda", "loop2", "loop10"};
  EXPECT_EQ(ListWholeDisks(machine.Sources().sysfsRoot), expected);
}

struct StorageFacts {
  const char* sample;
  const char* name;
  StorageBus bus;
  const char16_t* model;  // null: no model
  bool usb;
  bool trim;
  bool removableMedia;
};

TEST(BlockDevices, StorageFactsOfTheSamples) {
  const StorageFacts cases[] = {
      {"sata", "sda", StorageBus::Ata, u"ATA Samsung SSD 860 EVO 500GB", false, true, false},
      {"usb-stick", "sdb", StorageBus::Usb, u"SanDisk Cruzer Blade", true, false, true},
      {"nvme", "nvme0n1", StorageBus::Nvme, u"Samsung SSD 970 EVO Plus 1TB", false, true, false},
      {"sdcard", "mmcblk0", StorageBus::Sd, u"SD02G", false, true, true},
      {"loop", "loop0", StorageBus::Virtual, nullptr, false, true, false},
      {"usb-stick", "dm-1", StorageBus::Virtual, nullptr, false, false, false},
  };
  for (const StorageFacts& c : cases) {
    SCOPED_TRACE(std::string(c.sample) + " " + c.name);
    const std::u16string root = Utf8ToUtf16((kSamples / c.sample / "sys").string());
    EXPECT_EQ(GetStorageBus(root, c.name), c.bus);
    std::u16string model;
    EXPECT_EQ(GetStorageModel(root, c.name, model), c.model != nullptr);
    if (c.model) {
      EXPECT_EQ(model, c.model);
    }
    EXPECT_EQ(IsUsbStorage(root, c.name), c.usb);
    EXPECT_EQ(IsTrimEnabled(root, c.name), c.trim);
    EXPECT_EQ(IsRemovableMedia(root, c.name), c.removableMedia);
  }
}

TEST(BlockDevices, PartitionsKnowTheirDiskAndExtent) {
  std::vector<BlockDeviceEntry> devices = ReadBlockDevices(Utf8ToUtf16((kSamples / "usb-stick" / "sys").string()));
  ASSERT_EQ(devices.size(), 5u);  // dm-1, sdb, sdb1..3
  const BlockDeviceEntry& sdb3 = devices[4];
  EXPECT_EQ(sdb3.name, "sdb3");
  EXPECT_TRUE(sdb3.isPartition);
  EXPECT_EQ(sdb3.parentName, "sdb");
  EXPECT_EQ(sdb3.number, (BlockDevNumber{8, 19}));
  EXPECT_EQ(sdb3.startSector, 40206849u);
  EXPECT_EQ(sdb3.sectorCount, 20000000u);
  EXPECT_FALSE(devices[1].isPartition);
  EXPECT_EQ(devices[1].name, "sdb");
}

TEST(BlockDevices, MountTableFieldsAndDamagedLines) {
  const std::string text =
      "42 28 8:19 / /media/user/My\\040Files rw,relatime shared:22 master:3 - fuseblk /dev/sdb3 rw\n"
      "43 28 8:20 /sub /mnt/a\\134b rw - ext4 /dev/sdb4 rw\n"
      "44 28 8:21 / /mnt/no-separator rw ext4 /dev/sdb5 rw\n"     // no "-": skipped
      "45 28 8-21 / /mnt/bad-numbers rw - ext4 /dev/sdb5 rw\n"    // numbers unreadable: skipped
      "46 28 8:22 / /mnt/cut rw -\n"                               // type and source missing
      "\n"
      "48 28 0:61 / /mnt/ov rw - overlay overlay rw,lowerdir=/l,upperdir=/u\\054p,workdir=/w\\040k\n"
      "47 28 8:23 / /mnt/last rw - vfat /dev/sdb7 rw";            // no final newline
  std::vector<MountEntry> entries = ParseMountInfo(text);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].id, 42u);
  EXPECT_EQ(entries[0].superOptions, std::vector<std::string>{"rw"});
  // An option's value is split from the others before its escapes are decoded.
  EXPECT_EQ(entries[2].superOptions, (std::vector<std::string>{"rw", "lowerdir=/l", "upperdir=/u,p", "workdir=/w k"}));
  std::string upper;
  EXPECT_TRUE(MountOption(entries[2], "upperdir", upper));
  EXPECT_EQ(upper, "/u,p");
  EXPECT_FALSE(MountOption(entries[2], "upper", upper));
  entries.erase(entries.begin() + 2);
  EXPECT_EQ(entries[0].mountPoint, "/media/user/My Files");
  EXPECT_EQ(entries[0].fsType, "fuseblk");
  EXPECT_EQ(entries[0].source, "/dev/sdb3");
  EXPECT_EQ(entries[0].number, (BlockDevNumber{8, 19}));
  EXPECT_EQ(entries[1].root, "/sub");
  EXPECT_EQ(entries[1].mountPoint, "/mnt/a\\b");
  EXPECT_EQ(entries[2].mountPoint, "/mnt/last");
  EXPECT_EQ(entries[2].number, (BlockDevNumber{8, 23}));
}

// ---- captions and gaps ----

TEST(FormatPartitionCaption, LabelShortNameAndFileSystem) {
  struct Case {
    std::u16string label, mountPoint, volumePath, fsName, expected;
  };
  const std::u16string label31(31, u'L'), label32(32, u'L');
  const Case cases[] = {
      {u"Data", u"/media/e", u"/dev/sdb1", u"NTFS", u"Data (/media/e NTFS)"},
      {label31, u"/", u"/dev/sda2", u"ext4", label31 + u" (/ ext4)"},
      {label32, u"/", u"/dev/sda2", u"ext4", u" (/ ext4)"},  // too long: left out
      {u"", u"", u"/dev/sdc1", u"FAT32", u" (sdc1 FAT32)"},   // not mounted anywhere: the node
      {u"", u"", u"", u"", u" (*)"},
  };
  for (const Case& c : cases) {
    VolumeRecord record;
    record.label = c.label;
    record.mountPoint = c.mountPoint;
    record.volumePath = c.volumePath;
    record.fsName = c.fsName;
    EXPECT_EQ(FormatPartitionCaption(record), c.expected);
  }
}

VolumeRecord Volume(const std::u16string& devicePath, uint64_t start, uint64_t count) {
  VolumeRecord volume;
  volume.deviceKind = kDeviceKindMounted;
  volume.devicePath = devicePath;
  volume.startSector = start;
  volume.sectorCount = count;
  return volume;
}

TEST(CollectDiskVolumesAndGaps, GapsLongerThanTheFloorOnly) {
  VolumeRecord disk;
  disk.deviceKind = kDeviceKindDisk;
  disk.devicePath = u"/dev/sdb";
  disk.name = u"Disk";
  disk.diskNumber = 3;
  disk.diskSectors = 2000000;
  struct Case {
    const char* what;
    std::vector<VolumeRecord> volumes;
    std::vector<std::pair<uint64_t, uint64_t>> regions;
  };
  const uint64_t a = 1000;
  const Case cases[] = {
      {"no volume: the whole disk", {}, {{0, 2000000}}},
      {"gap of exactly 102,400", {Volume(u"/dev/sdb", a, 500000), Volume(u"/dev/sdb", a + 500000 + 102400, 1397600 - a)},
       {}},
      {"gap of 102,401", {Volume(u"/dev/sdb", a, 500000), Volume(u"/dev/sdb", a + 500000 + 102401, 1397599 - a)},
       {{a + 500000, 102401}}},
      // The second volume lies inside the first: the space after the first is the gap, not the
      // space after the second.
      {"overlap keeps the furthest end",
       {Volume(u"/dev/sdb", 0, 1800000), Volume(u"/dev/sdb", 200000, 100000)},
       {{1800000, 200000}}},
      {"other disks' volumes do not count", {Volume(u"/dev/sdc", 0, 2000000)}, {{0, 2000000}}},
      {"tail of exactly 102,400", {Volume(u"/dev/sdb", 0, 2000000 - 102400)}, {}},
      {"tail of 102,401", {Volume(u"/dev/sdb", 0, 2000000 - 102401)}, {{2000000 - 102401, 102401}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VolumeList all, volumes, regions;
    for (const VolumeRecord& v : c.volumes) all.push_back(v);
    CollectDiskVolumesAndGaps(volumes, regions, disk, all);
    ASSERT_EQ(regions.size(), c.regions.size());
    for (uint32_t i = 0; i < regions.size(); ++i) {
      EXPECT_EQ(regions[i].startSector, c.regions[i].first);
      EXPECT_EQ(regions[i].sectorCount, c.regions[i].second);
      EXPECT_EQ(regions[i].deviceKind, kDeviceKindRegion);
      EXPECT_EQ(regions[i].diskNumber, 3u);
      EXPECT_EQ(regions[i].name, u"Disk");
      EXPECT_EQ(regions[i].devicePath, u"/dev/sdb");
    }
  }
}

// ---- the enumeration over the samples ----

TEST_F(DevicesTest, UsbStickListsItsVolumesAndGaps) {
  FakeMachine machine("usb-stick");
  ASSERT_EQ(Enumerate(machine), kJobFinished);
  EXPECT_EQ(DeviceListReady.load(), 1u);

  VolumeList disks, parts;
  ASSERT_TRUE(GetDiskList(disks));
  ASSERT_EQ(disks.size(), 1u);
  const VolumeRecord& disk = disks[0];
  EXPECT_EQ(disk.deviceKind, kDeviceKindDisk);
  EXPECT_EQ(disk.diskNumber, 0u);
  EXPECT_EQ(disk.name, u"SanDisk Cruzer Blade");
  EXPECT_EQ(disk.diskModel, disk.name);
  EXPECT_EQ(disk.devicePath, machine.Dev("sdb"));
  EXPECT_EQ(disk.sectorCount, 62521344u);
  EXPECT_EQ(disk.diskSectors, 62521344u);
  EXPECT_EQ(disk.removable, 1u);
  EXPECT_EQ(disk.trimEnabled, 0u);

  ASSERT_TRUE(GetPartitionList(parts));
  // Mounted volumes in mount-point order, then the stick's uncovered regions as they are (a small
  // removable disk has its table left unread). The root on device-mapper is on no disk of ours.
  ASSERT_EQ(parts.size(), 6u);
  const VolumeRecord& root = parts[0];
  EXPECT_EQ(root.mountPoint, u"/");
  EXPECT_EQ(root.volumePath, machine.Dev("dm-1"));
  EXPECT_EQ(root.devicePath, u"");
  EXPECT_EQ(root.diskNumber, 0u);
  EXPECT_EQ(root.mounted, 0u);
  EXPECT_EQ(root.name, u" (/)");

  const VolumeRecord& ntfs = parts[1];  // "/media/user/My Files" sorts before PHOTOS and STICK
  EXPECT_EQ(ntfs.mountPoint, u"/media/user/My Files");
  EXPECT_EQ(ntfs.volumePath, machine.Dev("sdb3"));
  EXPECT_EQ(ntfs.startSector, 40206849u);
  EXPECT_EQ(ntfs.fsKind, kFsKindNtfs);  // told by the boot sector: the system says "fuseblk"
  EXPECT_EQ(ntfs.fsName, u"NTFS");

  const VolumeRecord& photos = parts[2];
  EXPECT_EQ(photos.fsName, u"exFAT");
  EXPECT_EQ(photos.fsKind, kFsKindExfat);
  EXPECT_EQ(photos.label, u"PHOTOS");
  EXPECT_EQ(photos.name, u"PHOTOS (/media/user/PHOTOS exFAT)");

  const VolumeRecord& stick = parts[3];
  EXPECT_EQ(stick.deviceKind, kDeviceKindMounted);
  EXPECT_EQ(stick.driveLetter, 0);
  EXPECT_EQ(stick.fsName, u"FAT32");
  EXPECT_EQ(stick.fsKind, kFsKindFat32);
  EXPECT_EQ(stick.label, u"STICK");
  EXPECT_EQ(stick.serial, 0x1234ABCDu);
  EXPECT_EQ(stick.bootSector[510], 0x55);
  EXPECT_EQ(stick.devicePath, machine.Dev("sdb"));
  EXPECT_EQ(stick.diskModel, u"SanDisk Cruzer Blade");
  EXPECT_EQ(stick.removable, 1u);
  EXPECT_EQ(stick.mounted, 1u);
  EXPECT_EQ(stick.startSector, 2048u);
  EXPECT_EQ(stick.sectorCount, 20000000u);
  EXPECT_EQ(stick.diskSectors, 62521344u);
  // The fake mount point is no mount of this machine: no free space is taken from elsewhere.
  EXPECT_EQ(stick.freeSectors, 0u);

  // The gap of 102,400 sectors between sdb1 and sdb2 gives nothing; 102,401 between sdb2 and
  // sdb3 gives a region, and so does the tail.
  EXPECT_EQ(parts[4].deviceKind, kDeviceKindRegion);
  EXPECT_EQ(parts[4].startSector, 40104448u);
  EXPECT_EQ(parts[4].sectorCount, 102401u);
  EXPECT_EQ(parts[5].startSector, 60206849u);
  EXPECT_EQ(parts[5].sectorCount, 62521344u - 60206849u);
  EXPECT_EQ(parts[5].name, u"SanDisk Cruzer Blade");
  EXPECT_EQ(parts[5].volumePath, u"");
}

TEST_F(DevicesTest, BindMountsAndSecondMountsListTheVolumeOnce) {
  FakeMachine machine("sata");
  ASSERT_EQ(Enumerate(machine), kJobFinished);
  VolumeList parts;
  GetPartitionList(parts);
  // Two volumes; everything is covered, so the disk adds nothing more.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].mountPoint, u"/");  // the whole file system, not the bind mount of /srv
  EXPECT_EQ(parts[0].name, u"rootfs (/ ext4)");
  EXPECT_EQ(parts[0].fsKind, kFsKindNone);
  EXPECT_EQ(parts[0].trimEnabled, 1u);
  EXPECT_EQ(parts[1].name, u"Local Disk (/boot/efi FAT32)");
  EXPECT_EQ(parts[1].fsKind, kFsKindFat32);
}

TEST_F(DevicesTest, FatNamesFollowTheBootSector) {
  // A FAT16 card is "FAT", like the system's own volume tools name it; the card counts as
  // removable media, though its disk is not a USB disk.
  FakeMachine machine("sdcard");
  ASSERT_EQ(Enumerate(machine), kJobFinished);
  VolumeList disks, parts;
  GetDiskList(disks);
  GetPartitionList(parts);
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].removable, 0u);
  ASSERT_EQ(parts.size(), 1u);  // the root (254:0) is no block device of this tree
  EXPECT_EQ(parts[0].fsName, u"FAT");
  EXPECT_EQ(parts[0].fsKind, kFsKindFat16);
  EXPECT_EQ(parts[0].serial, 0x0BADCAFEu);
  EXPECT_EQ(parts[0].removable, 1u);
  EXPECT_EQ(parts[0].name, u"CAMERA (/media/user/CAMERA FAT)");
}

TEST_F(DevicesTest, FixedDiskTableIsReadInTheUncoveredSpace) {
  FakeMachine machine("nvme");
  ASSERT_EQ(Enumerate(machine), kJobFinished);
  VolumeList parts;
  GetPartitionList(parts);
  // Two mounted volumes, then from the GPT: the unmounted NTFS partition (its extent as its boot
  // sector gives it) and the free rest of the disk, after the partition's last sector (which holds
  // the NTFS backup boot sector, outside the file system's own length).
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[2].deviceKind, kDeviceKindPartition);
  EXPECT_EQ(parts[2].startSector, 210765824u);
  EXPECT_EQ(parts[2].fsKind, kFsKindNtfs);
  EXPECT_EQ(parts[2].devicePath, machine.Dev("nvme0n1"));
  EXPECT_EQ(parts[3].deviceKind, kDeviceKindRegion);
  EXPECT_EQ(parts[3].startSector, parts[2].startSector + parts[2].tableSectors);
  EXPECT_EQ(parts[2].tableSectors, parts[2].sectorCount + 1);
  EXPECT_EQ(parts[3].startSector + parts[3].sectorCount, 1953525168u);
  VolumeList inRange;
  EXPECT_TRUE(GetPartitionsInRange(inRange, 0, 210765824, 1));
  ASSERT_EQ(inRange.size(), 1u);
  EXPECT_EQ(inRange[0].startSector, 210765824u);
  EXPECT_FALSE(GetPartitionsInRange(inRange, 1, 0, UINT64_MAX));
  // A range reaching past the end of the numbers must not wrap round and lose everything.
  EXPECT_TRUE(GetPartitionsInRange(inRange, 0, 2048, UINT64_MAX));
  EXPECT_EQ(inRange.size(), 4u);
}

TEST_F(DevicesTest, DiskNumbersStayWithTheDiskAndStopAtTen) {
  FakeMachine machine;
  // Twelve disks; the second has no medium (size 0). Disk numbers are places in the drive order
  // whether a disk could be listed or not, and only 0 to 9 are looked at.
  const char* names[] = {"sda", "sdb", "sdc", "sdd", "sde", "sdf", "sdg", "sdh", "sdi", "sdj", "sdk", "sdl"};
  for (int i = 0; i < 12; ++i) {
    machine.AddDisk(names[i], "8:" + std::to_string(i * 16), i == 1 ? 0 : 400000 + i, kAtaPath + std::to_string(i),
                    {{"vendor", "ATA"}, {"model", std::string("Disk ") + names[i]}});
  }
  machine.AddPartition("sdc", "sdc1", "8:33", 2048, 300000);
  machine.AddPartition("sdl", "sdl1", "8:177", 2048, 300000);
  machine.SetMountInfo(
      "30 1 8:33 / /data rw - ext4 /dev/sdc1 rw\n"
      "31 1 8:177 / /late rw - ext4 /dev/sdl1 rw\n");
  machine.MakeDeviceNodes();
  ASSERT_EQ(Enumerate(machine), kJobFinished);

  VolumeList disks, parts;
  GetDiskList(disks);
  ASSERT_EQ(disks.size(), 9u);
  EXPECT_EQ(disks[0].diskNumber, 0u);
  EXPECT_EQ(disks[1].diskNumber, 2u);
  EXPECT_EQ(disks[1].name, u"ATA Disk sdc");
  EXPECT_EQ(disks[8].diskNumber, 9u);
  EXPECT_EQ(disks[8].devicePath, machine.Dev("sdj"));

  GetPartitionList(parts);
  // The other disks are fixed and hold no partition table: they add nothing.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].mountPoint, u"/data");
  EXPECT_EQ(parts[0].diskNumber, 2u);
  EXPECT_EQ(parts[0].devicePath, machine.Dev("sdc"));
  // A volume on disk 11 is listed, but belongs to no listed disk.
  EXPECT_EQ(parts[1].mountPoint, u"/late");
  EXPECT_EQ(parts[1].devicePath, u"");
  EXPECT_EQ(parts[1].mounted, 0u);
}

// Volumes mounted through FUSE (ntfs-3g, exfat-fuse) are only "fuseblk" to the system: their file
// system and label are read from the volume itself, small ones too, so the tile names them as the
// results do.
TEST_F(DevicesTest, FuseMountedVolumesAreNamedByTheirOwnLabel) {
  const struct {
    const char* make;
    const char16_t* label;
    uint32_t fsKind;
    const char16_t* fsName;
  } cases[] = {
      {"mkntfs -q -F -Q -L PHOTOS", u"PHOTOS", kFsKindNtfs, u"NTFS"},
      {"mkfs.exfat -n CARD", u"CARD", kFsKindExfat, u"exFAT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.make);
    FakeMachine machine;
    machine.AddDisk("sdc", "8:32", 100000, kAtaPath, {{"vendor", "ATA"}, {"model", "Card"}});
    machine.AddPartition("sdc", "sdc1", "8:33", 2048, 40960);  // 20 MiB
    machine.SetMountInfo("30 1 8:33 / /media/card rw - fuseblk /dev/sdc1 rw\n");
    machine.MakeDeviceNodes();
    int code = -1;
    const std::string log =
        RunShellCommand(std::string(c.make) + " '" + (machine.Root() / "dev" / "sdc1").string() + "' 2>&1", &code);
    ASSERT_EQ(code, 0) << log;
    ASSERT_EQ(Enumerate(machine), kJobFinished);
    VolumeList parts;
    ASSERT_TRUE(GetPartitionList(parts));
    ASSERT_FALSE(parts.empty());
    const VolumeRecord& card = parts[0];
    EXPECT_EQ(card.mountPoint, u"/media/card");
    EXPECT_EQ(card.label, c.label);
    EXPECT_EQ(card.fsKind, c.fsKind);
    EXPECT_EQ(card.fsName, c.fsName);
    EXPECT_EQ(card.name.rfind(c.label, 0), 0u) << Utf16ToUtf8(card.name);
  }
}

TEST_F(DevicesTest, NoDiskAtAllFailsTheJobAndLeavesTheListsEmpty) {
  FakeMachine machine;
  machine.AddDisk("sda", "8:0", 0, kAtaPath, {{"model", "Empty reader"}});
  machine.MakeDeviceNodes();
  EXPECT_EQ(Enumerate(machine), kJobStopped);
  VolumeList disks, parts;
  EXPECT_FALSE(GetDiskList(disks));
  EXPECT_FALSE(GetPartitionList(parts));
  EXPECT_TRUE(GetDeniedDiskPaths().empty());
}

// ---- the lists as the device page takes them ----

TEST_F(DevicesTest, SelectDevicesByKindDecidesEveryFlagAfresh) {
  FakeMachine machine("usb-stick");
  ASSERT_EQ(Enumerate(machine), kJobFinished);
  // PartitionList: dm-1 root, sdb3, sdb2, sdb1 (mounted), two regions; then the USB disk.
  auto selected = [](uint32_t filter) {
    VolumeList out;
    SelectDevicesByKind(filter, out);
    std::string flags;
    for (const VolumeRecord& r : out) flags += r.selected ? '1' : '0';
    return flags;
  };
  EXPECT_EQ(selected(kSelectMountedAndDisks), "1111001");
  EXPECT_EQ(selected(kSelectMounted), "1111000");  // the disk's flag from before is cleared
  EXPECT_EQ(selected(kSelectUnmountedAndDisks), "0000111");
  EXPECT_EQ(selected(kSelectRemovable), "0111111");  // the root on device-mapper is not removable
  EXPECT_EQ(selected(0), "1111111");
  EXPECT_EQ(selected(kSelectMounted), "1111000");
}

TEST_F(DevicesTest, RefreshDeviceListRunsBehindTheProgressDialog) {
  FakeMachine machine("sata");
  SetDeviceSources(machine.Sources());
  VolumeList out;
  EXPECT_EQ(RefreshDeviceList(out, kSelectMountedAndDisks), 1u);
  ASSERT_EQ(out.size(), 3u);  // two volumes, then the disk
  EXPECT_EQ(out[2].deviceKind, kDeviceKindDisk);
  // Nothing removable here: the lists are built, yet nothing is selected.
  EXPECT_EQ(RefreshDeviceList(out, kSelectRemovable), 0u);
  EXPECT_EQ(out.size(), 3u);
}

// A read hook that holds every read until released, so an enumeration can be stopped mid-way.
struct ReadGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;
};
ReadGate* g_gate = nullptr;

ssize_t GatedRead(int fd, void* buffer, size_t bytes, uint64_t offset) {
  {
    std::unique_lock lock(g_gate->mutex);
    ++g_gate->waiting;
    g_gate->changed.notify_all();
    g_gate->changed.wait(lock, [] { return g_gate->open; });
  }
  return pread(fd, buffer, bytes, static_cast<off_t>(offset));
}

TEST_F(DevicesTest, StoppedEnumerationCannotPublishOverALaterOne) {
  FakeMachine first("sata");
  FakeMachine second("sdcard");
  ReadGate gate;
  g_gate = &gate;
  SetPieceReaderForTest(GatedRead);

  // The first enumeration is stopped while it reads a boot sector.
  SetDeviceSources(first.Sources());
  std::thread stopper([&] {
    std::unique_lock lock(gate.mutex);
    gate.changed.wait(lock, [&] { return gate.waiting > 0; });
    lock.unlock();
    PressProgressStop();
  });
  VolumeList out;
  EXPECT_EQ(RefreshDeviceList(out, 0), 0u);
  stopper.join();

  // The second starts while the first still hangs in its read; the first is let go meanwhile.
  SetDeviceSources(second.Sources());
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard lock(gate.mutex);
    gate.open = true;
    gate.changed.notify_all();
  });
  EXPECT_EQ(RefreshDeviceList(out, 0), 1u);
  opener.join();
  EXPECT_TRUE(WaitForDeviceEnumeration(kHangBoundMs));

  VolumeList disks;
  GetDiskList(disks);
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].devicePath, second.Dev("mmcblk0"));
  SetPieceReaderForTest(nullptr);
  g_gate = nullptr;
}

TEST_F(DevicesTest, DisksWithoutRightsAreToldNotHidden) {
  FakeMachine machine("usb-stick");
  for (const char* node : {"sdb", "sdb1", "sdb2", "sdb3", "dm-1"}) {
    fs::permissions(machine.Root() / "dev" / node, fs::perms::none);
  }
  // Root reads whatever the modes say; the check runs in a child without rights.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    HeadlessUiBridge bridge;
    InstallUiBridge(&bridge);
    SetDeviceSources(machine.Sources());
    VolumeList out;
    const uint32_t result = RefreshDeviceList(out, 0);
    std::string report = std::to_string(result) + "\n";
    for (const std::u16string& path : GetDeniedDiskPaths()) report += Utf16ToUtf8(path) + "\n";
    for (const auto& shown : bridge.ShownMessages()) report += "message: " + Utf16ToUtf8(shown.text) + "\n";
    InstallUiBridge(nullptr);
    bridge.Stop();
    if (write(pipeFds[1], report.data(), report.size()) != static_cast<ssize_t>(report.size())) _exit(4);
    _exit(0);
  }
  close(pipeFds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string sdb = Utf16ToUtf8(machine.Dev("sdb"));
  // Kept for the device page to tell; the enumeration itself shows nothing.
  EXPECT_EQ(report, "0\n" + sdb + "\n");
}

// ---- the current volume ----

TEST(CurrentVolume, SettingItChoosesThePieceSize) {
  VolumeRecord stick;
  stick.removable = 1;
  stick.diskSectors = kSmallReadDiskSectors - 1;
  stick.startSector = 2048;
  stick.sectorCount = 0x100000;
  SetCurrentVolume(stick);
  EXPECT_EQ(SmallReadMode.load(), 1u);
  EXPECT_EQ(CurrentVolume.startSector, 2048u);

  VolumeRecord big = stick;
  big.diskSectors = kSmallReadDiskSectors;
  SetCurrentVolume(big);
  EXPECT_EQ(SmallReadMode.load(), 0u);

  // The fill map covers the current volume's range: its first sector has a value, the one
  // before it has none.
  uint8_t sector[kSectorSize] = {};
  sector[0] = 1;
  InitSectorFillMap();
  EXPECT_EQ(MarkSectorFill(2048, sector), 1u);
  EXPECT_EQ(MarkSectorFill(2047, sector), 0u);
  VolumeRecord huge = stick;
  huge.sectorCount = (uint64_t{1} << 32) + 0x100000;  // wraps into the window in 32 bits
  SetCurrentVolume(huge);
  InitSectorFillMap();
  EXPECT_EQ(MarkSectorFill(2048, sector), 0u);
  FreeSectorFillMap();
  SetCurrentVolume(VolumeRecord{});
}

// ---- the probe, as the integration tests use it ----

#ifdef UNEARTH_PROBE
std::string RunProbe(const FakeMachine& machine, const std::string& options = {}) {
  const std::string command = std::string(UNEARTH_PROBE) + " devices --sysfs '" + (machine.Root() / "sys").string() +
                              "' --mountinfo '" + (machine.Root() / "mountinfo").string() + "' " + options + " 2>/dev/null";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  pclose(pipe);
  return output;
}

TEST(Probe, DevicesOfEachSample) {
  for (const char* sample : {"sata", "usb-stick", "nvme", "sdcard", "loop"}) {
    SCOPED_TRACE(sample);
    FakeMachine machine(sample);
    std::string expected = ReadText(kSamples / sample / "expected.txt");
    const std::string dev = (machine.Root() / "dev").string();
    for (size_t at; (at = expected.find("@DEV@")) != std::string::npos;) expected.replace(at, 5, dev);
    EXPECT_EQ(RunProbe(machine), expected);
  }
}
// The device page's view of a recovery mode: its filter, the records it offers and the mode each
// would be scanned in.
TEST(Probe, DevicesOfEachRecoveryMode) {
  FakeMachine machine("usb-stick");
  auto lines = [&](const std::string& options) {
    std::vector<std::string> out;
    std::istringstream in(RunProbe(machine, options));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  const struct {
    const char* options;
    const char* filter;
    size_t offered;
    const char* mode;
  } cases[] = {
      {"--mode 4", "filter\t3", 6, "\tmode\t4"},           // USB disk and its volumes and regions
      {"--mode 1", "filter\t4", 5, "\tmode\t1"},           // mounted volumes and the disk
      {"--mode 3 --show-usb", "filter\t3", 6, "\tmode\t3"},
      {"--mode 7", "filter\t0", 7, "\tmode\t7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const std::vector<std::string> out = lines(c.options);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], c.filter);
    EXPECT_EQ(out.size() - 1, c.offered);
    for (size_t i = 1; i < out.size(); ++i) EXPECT_TRUE(out[i].ends_with(c.mode)) << out[i];
  }
}
#endif

}  // namespace
