// Where recovered files may not go: the scanned disk seen through layered devices (LVM, LUKS, md)
// and through a second loop device of the same image; an image mounted through FUSE, whether the
// image itself or a loop device of it is scanned or mounted; a folder not made yet judged by its
// nearest folder; and nothing of a recovery, a disk image, a saved scan or quick open made on the
// scanned device before the refusal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "DiskAccess/BlockDevices.h"
#include "Base/CrashReport.h"
#include "Base/DataFolder.h"
#include "Base/LanguageTable.h"
#include "Base/RunJournal.h"
#include "Carve/Scan/CarveSeams.h"
#include "Carve/Scan/ScanThreads.h"
#include "DiskAccess/Devices.h"
#include "Carve/Scan/ScanPlan.h"
#include "Recover/Copier.h"
#include "Recover/DiskImage.h"
#include "Recover/FuseBacking.h"
#include "Recover/QuickOpen.h"
#include "Recover/RecoverJobs.h"
#include "Recover/TargetLayers.h"
#include "Recover/TargetPlace.h"
#include "ScanSave/ScanSaveFile.h"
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
bool DeviceSh(const std::string& line) {
  int rc = -1;
  RunShellCommand(line + " >/dev/null 2>&1", &rc);
  return rc == 0;
}

}  // namespace

TEST(RecoveryTarget, LayeredAndLoopDevicesStandOnTheirDisks) {
  std::vector<BlockDeviceEntry> devices = {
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
      Device("loop3", {7, 3}),                        // bound to the partition sdc1
  };
  devices.back().backingBlock = {8, 33};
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
      {{8, 32}, {7, 3}, true},     // scanning a loop device bound to a partition: its disk
      {{7, 3}, {8, 33}, true},     // the partition scanned, the target through a loop of it
      {{7, 3}, {8, 48}, false},
      {{8, 17}, {8, 16}, true},    // a partition of the scanned disk
      {{8, 17}, {8, 18}, true},    // another partition of the same disk
      {{8, 16}, {8, 16}, true},    // the scanned device itself
      {{8, 32}, {8, 16}, false},
      {{0, 45}, {8, 16}, false},   // a FUSE file system's own number stands on no disk
  };
  const auto sharesADisk = [&devices](BlockDevNumber target, BlockDevNumber scanned) {
    const std::vector<BlockDevNumber> scannedDisks = DisksUnder(scanned, devices);
    const std::vector<BlockDevNumber> targetDisks = DisksUnder(target, devices);
    return std::any_of(targetDisks.begin(), targetDisks.end(), [&scannedDisks](BlockDevNumber disk) {
      return std::find(scannedDisks.begin(), scannedDisks.end(), disk) != scannedDisks.end();
    });
  };
  for (const Row& row : rows) {
    EXPECT_EQ(sharesADisk(row.target, row.scanned), row.refused)
        << row.target.major << ":" << row.target.minor << " over " << row.scanned.major << ":" << row.scanned.minor;
  }
}

// The disk holding the data folder, where saved scans go, as a scan of the whole disk or of the
// partition names it (no mount path, as for every disk or unmounted partition scanned): no save
// is offered. Another device is.
TEST(RecoveryTarget, NoScanSaveIsOfferedOntoTheScannedDevice) {
  TempDir dir;
  SetDataFolder(Utf8ToUtf16(dir.path));
  struct stat folder {};
  ASSERT_EQ(stat(dir.path.c_str(), &folder), 0);
  const std::string sysfs = "/sys/dev/block/" + std::to_string(major(folder.st_dev)) + ":" + std::to_string(minor(folder.st_dev));
  std::error_code error;
  const fs::path resolved = fs::canonical(sysfs, error);
  std::vector<std::string> nodes;
  if (!error) {
    nodes.push_back("/dev/" + resolved.filename().string());
    if (fs::exists(resolved / "partition")) nodes.push_back("/dev/" + resolved.parent_path().filename().string());
  }
  nodes.erase(std::remove_if(nodes.begin(), nodes.end(), [](const std::string& n) { return !fs::exists(n); }), nodes.end());
  if (nodes.empty()) {
    SetDataFolder(u"");
    GTEST_SKIP() << "the device of " << dir.path << " has no node in /dev";
  }
  for (const std::string& node : nodes) {
    VolumeRecord scanned;
    scanned.devicePath = Utf8ToUtf16(node);
    EXPECT_FALSE(CanOfferScanSave(scanned)) << node;
  }
  VolumeRecord other;
  other.devicePath = Utf8ToUtf16(dir.path + "/other.img");
  ASSERT_TRUE(DeviceSh("truncate -s 1M " + Quote(dir.path + "/other.img")));
  EXPECT_TRUE(CanOfferScanSave(other));
  SetDataFolder(u"");
}

namespace {

// Every path below `folder`.
std::set<std::string> TreeOf(const std::string& folder) {
  std::set<std::string> paths;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    paths.insert(it->path().string());
  }
  return paths;
}

// A saved scan of one chunk of `scanned` into the data folder; true when it claims to be written.
bool SaveScanInto(const std::string& dataFolder, const VolumeRecord& scanned) {
  SetDataFolder(Utf8ToUtf16(dataFolder));
  AllocChunkStateMap(scanned.sectorCount);
  SetScanRange(scanned);
  SetChunkState(0, kChunkDone);
  std::u16string path, written;
  MakeScanSavePath(path);
  const bool saved = WriteScanSaveFile(path, nullptr, written) != 0;
  FreeChunkStateMap();
  return saved;
}

std::string g_clonePick;
bool PickClone(std::u16string_view, std::u16string_view, std::u16string& path) {
  path = Utf8ToUtf16(g_clonePick);
  return true;
}

// A recovery of the volume's `item` into `folder`, a saved scan into its data/unearth and a disk
// image beside it, of `scanned` (the current volume): each gives the message it showed, empty when
// it wrote.
struct Writer {
  const char* what;
  std::function<std::u16string()> write;
};
std::vector<Writer> WritersInto(const std::string& folder, StoreWithFat& fat, Bridge& ui, const VolumeRecord& scanned,
                                const std::u16string& item) {
  return {
      {"recovery",
       [folder, &fat, item] {
         std::shared_ptr<RecoverJob> job;
         const bool finished = StartSaveCurrFile(fat.store, Utf8ToUtf16(folder), kFirstRealVolumeIndex, fat.Child(item),
                                                 kExistsOverwrite, 1, nullptr, &job);
         if (finished || job->filesWritten.load() != 0 || job->refusal != u"SaveDirInRecoverPart") return std::u16string();
         return job->refusalNote;
       }},
      {"saved scan",
       [folder, &scanned] {
         return SaveScanInto(folder + "/data/unearth", scanned) ? std::u16string() : ScanSaveFailureText(u"SaveScanFailed");
       }},
      {"disk image",
       [folder, &ui, &scanned] {
         SetCloneTargetPicker(PickClone);
         g_clonePick = folder + "/image.qvd";
         const size_t shown = ui.bridge.ShownMessages().size();
         const bool chosen = ChooseCloneTarget(1 << 20, u"DiskClone", scanned.devicePath) != 0;
         SetCloneTargetPicker(nullptr);
         const auto messages = ui.bridge.ShownMessages();
         return chosen || messages.size() == shown ? std::u16string() : messages.back().text;
       }},
  };
}

}  // namespace

// A folder that does not exist yet is judged by where it would be made; a place that cannot be
// examined is refused.
TEST(RecoveryTarget, AMissingFolderIsJudgedByItsNearestFolderAndDoubtRefuses) {
  TempDir dir;
  const std::string image = dir.path + "/scanned.img";
  ASSERT_TRUE(DeviceSh("truncate -s 1M " + Quote(image)));
  const std::u16string scanned = Utf8ToUtf16(image);
  EXPECT_FALSE(IsTargetOnScannedDevice(Utf8ToUtf16(dir.path + "/no/such/folder"), scanned));
  EXPECT_EQ(NearestExistingFolder(Utf8ToUtf16(dir.path + "/no/such/folder")), Utf8ToUtf16(dir.path));
  fs::create_symlink("loop", dir.path + "/loop");  // a link to itself: ELOOP
  EXPECT_EQ(NearestExistingFolder(Utf8ToUtf16(dir.path + "/loop/x")), u"");
  EXPECT_TRUE(IsTargetOnScannedDevice(Utf8ToUtf16(dir.path + "/loop/x"), scanned));
}

// Nothing new appears on the scanned device: not a recovered file, a disk image, a saved scan
// (saved, or copied with a new description), a quick-open copy, nor a folder for any of them. The
// device is an ext4 volume on a loop device, mounted, scanned through that loop device and through
// a second one of the same image.
TEST(RecoveryTarget, NothingIsMadeOnTheScannedDevice) {
  NEED_FAT();
  if (geteuid() != 0 || !HaveTools("losetup mkfs.ext4 mount umount")) GTEST_SKIP() << "needs root and loop devices";
  TempDir dir;
  const std::string image = dir.path + "/e.img";
  const std::string mnt = dir.path + "/mnt";
  fs::create_directories(mnt);
  if (!DeviceSh("truncate -s 64M " + Quote(image) + " && mkfs.ext4 -q " + Quote(image))) GTEST_SKIP() << "no mkfs.ext4";
  const std::string first = RunShellLine("losetup -f --show " + Quote(image) + " 2>/dev/null");
  if (first.empty()) GTEST_SKIP() << "no loop device";
  const std::string second = RunShellLine("losetup -f --show " + Quote(image) + " 2>/dev/null");
  const bool mounted = DeviceSh("mount " + first + " " + Quote(mnt));
  if (mounted) {
    Bridge ui;
    StoreWithFat fat;
    ASSERT_TRUE(fat.ok);
    const VolumeRecord fatVolume = CurrentVolume;
    // A saved scan to copy, outside the device.
    const std::string source = dir.path + "/source.dat";
    WriteAll(source, std::string("QVD2") + std::string(4, '\0') + std::string(600, 'x'));
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    const std::string runtimeBefore = runtime ? runtime : "";
    struct Row {
      const char* what;
      std::function<bool(const VolumeRecord& scanned)> write;  // true when it claims to have written
    };
    const Row rows[] = {
        {"recovery",
         [&](const VolumeRecord&) {
           std::shared_ptr<RecoverJob> job;
           const bool finished = StartSaveCurrFile(fat.store, Utf8ToUtf16(mnt), kFirstRealVolumeIndex,
                                                   fat.Child(u"b.txt"), kExistsOverwrite, 1, nullptr, &job);
           EXPECT_EQ(job->refusal, u"SaveDirInRecoverPart");
           return finished || job->filesWritten.load() + job->filesFailed.load() != 0;
         }},
        {"disk image",
         [&](const VolumeRecord& scanned) {
           SetCloneTargetPicker(PickClone);
           bool chosen = false;
           for (const char* name : {"/image.qvd", "/new/folder/image.qvd"}) {
             g_clonePick = mnt + name;
             chosen = ChooseCloneTarget(1 << 20, u"DiskClone", scanned.devicePath) != 0 || chosen;
           }
           SetCloneTargetPicker(nullptr);
           return chosen;
         }},
        {"saved scan",
         [&](const VolumeRecord& scanned) {
           // The data folder does not exist yet: neither it nor its ScanSave folder may be made.
           return SaveScanInto(mnt + "/data/unearth", scanned);
         }},
        {"saved scan copied with a new description",
         [&](const VolumeRecord&) {
           std::u16string written;
           return CopyScanSaveWithNewDesc(u"Disk", Utf8ToUtf16(source), Utf8ToUtf16(mnt + "/data/unearth/ScanSave/c.dat"),
                                          written) != 0;
         }},
        {"quick open",
         [&](const VolumeRecord&) {
           setenv("XDG_RUNTIME_DIR", mnt.c_str(), 1);
           const bool opened = QuickOpenFile(fat.store, kFirstRealVolumeIndex, fat.Child(u"b.txt"), nullptr) != 0;
           if (runtimeBefore.empty()) {
             unsetenv("XDG_RUNTIME_DIR");
           } else {
             setenv("XDG_RUNTIME_DIR", runtimeBefore.c_str(), 1);
           }
           return opened;
         }},
    };
    const std::set<std::string> before = TreeOf(mnt);
    for (const std::string& node : {first, second}) {
      if (node.empty()) continue;
      VolumeRecord scanned = fatVolume;
      scanned.devicePath = Utf8ToUtf16(node);
      scanned.deviceKind = kDeviceKindDisk;
      scanned.sectorCount = scanned.diskSectors = (64 << 20) / 512;
      for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.what) + " scanning " + node);
        SetCurrentVolume(scanned);
        EXPECT_FALSE(row.write(scanned));
        EXPECT_EQ(TreeOf(mnt), before) << "nothing was made on the scanned device";
      }
    }
    SetDataFolder(u"");
    SetCurrentVolume(fatVolume);
    DeviceSh("umount " + Quote(mnt));
  }
  DeviceSh("losetup -d " + first);
  if (!second.empty()) DeviceSh("losetup -d " + second);
  if (!mounted) GTEST_SKIP() << "ext4 cannot be mounted here";
}

namespace {

// Mounts `source` (the image, or a loop device of it) through FUSE; an image without a loop device
// where the tool can (exfat-fuse cannot: it wants a block device, so it gets one, a loop device of
// the image). The loop device made here, or empty, in `loop`.
bool MountThroughFuse(const std::string& tool, const std::string& source, const std::string& mnt, std::string& loop) {
  if (tool == "ntfs-3g") return DeviceSh("ntfs-3g " + Quote(source) + " " + Quote(mnt));
  if (tool == "fusefat") return DeviceSh("fusefat -o rw+ " + Quote(source) + " " + Quote(mnt));
  if (DeviceSh("mount.exfat-fuse " + Quote(source) + " " + Quote(mnt))) return true;
  loop = RunShellLine("losetup -f --show " + Quote(source) + " 2>/dev/null");
  return !loop.empty() && DeviceSh("mount.exfat-fuse " + loop + " " + Quote(mnt));
}

// Unmounts and waits (with a bound that only catches a hang) until no process holds the image.
void UnmountFuse(const std::string& image, const std::string& mnt, const std::string& loop) {
  DeviceSh("fusermount -u " + Quote(mnt));
  if (!loop.empty()) DeviceSh("losetup -d " + loop);
  for (int i = 0; i < 2400 && DeviceSh("fuser -s " + Quote(image)); ++i) usleep(50000);
}

std::string Md5Of(const std::string& path) { return RunShellLine("md5sum " + Quote(path) + " | cut -c1-32"); }

// How the scanned device and the FUSE mount that is offered as the target reach one image.
enum class Route {
  kImageScanned,         // the image file scanned, the image mounted
  kLoopScanned,          // a read-only loop device of the image scanned, the image file mounted
  kLoopOfUnlinkedImage,  // the same once the image's name is gone (sysfs names no file any more)
  kLoopMounted,          // the image file scanned, a loop device of it mounted
};

}  // namespace

// An image mounted through FUSE is the image, however the scan and the mount reach it: a
// recovery, a saved scan and a disk image into the mount are refused with a message that names the
// mount, nothing appears in it, and the image's bytes stay as they were. A FUSE mount whose server
// cannot be found is refused the same way.
TEST(RecoveryTarget, AnImageMountedThroughFuseIsTheScannedDevice) {
  NEED_FAT();
  if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0 || !HaveTools("fusermount fuser md5sum losetup"))
    GTEST_SKIP() << "needs root and FUSE";
  struct Tool {
    const char* name;
    const char* make;  // makes the file system in $IMG
  };
  const Tool tools[] = {{"ntfs-3g", "mkntfs -q -F -f \"$IMG\""},
                        {"fusefat", "mkfs.fat \"$IMG\""},
                        {"mount.exfat-fuse", "mkfs.exfat \"$IMG\""}};
  const struct {
    Route route;
    const char* name;
  } routes[] = {{Route::kImageScanned, "image scanned, image mounted"},
                {Route::kLoopScanned, "read-only loop device scanned, image mounted"},
                {Route::kLoopOfUnlinkedImage, "loop device of an unlinked image scanned, image mounted"},
                {Route::kLoopMounted, "image scanned, a loop device of it mounted"}};
  Bridge ui;
  StoreWithFat fat;
  ASSERT_TRUE(fat.ok);
  const VolumeRecord fatVolume = CurrentVolume;
  LoadEnglish();
  std::string notMade;  // the rows that could not be set up here, skipped at the end
  for (const Tool& tool : tools) {
    if (!HaveTools(tool.name)) {
      notMade += std::string(" [") + tool.name + ": not installed]";
      continue;
    }
    for (const auto& r : routes) {
      SCOPED_TRACE(std::string(tool.name) + ": " + r.name);
      const bool exfat = std::string(tool.name) == "mount.exfat-fuse";
      // exfat-fuse mounts an image through a loop device of its own: the loop-device rows are the
      // second loop device of one image, which the device table tells only while the image has a name.
      if (exfat && r.route != Route::kImageScanned) continue;
      TempDir dir;
      const std::string image = dir.path + "/scanned.img";
      const std::string mnt = dir.path + "/mnt";
      fs::create_directories(mnt);
      ASSERT_TRUE(DeviceSh("IMG=" + Quote(image) + "; truncate -s 32M \"$IMG\" && " + tool.make));
      std::string loop;
      if (!MountThroughFuse(tool.name, image, mnt, loop)) {
        notMade += std::string(" [") + tool.name + ", " + r.name + ": not mounted]";
        continue;
      }
      // A file for the probe's recovery to find; the image as its file system leaves it unmounted
      // is the digest to keep.
      WriteAll(mnt + "/kept.txt", "kept\n");
      // Read once too: a file system that keeps access times then has nothing more to note when the
      // checks below look into the mount.
      TreeOf(mnt);
      ReadAll(mnt + "/kept.txt");
      UnmountFuse(image, mnt, loop);
      const std::string digest = Md5Of(image);
      // The scanned device, and the loop device mounted instead of the image file.
      std::string scannedPath = image, scannedLoop, mountedLoop;
      if (r.route == Route::kLoopScanned || r.route == Route::kLoopOfUnlinkedImage) {
        scannedLoop = RunShellLine("losetup -r -f --show " + Quote(image) + " 2>/dev/null");
        ASSERT_FALSE(scannedLoop.empty());
        scannedPath = scannedLoop;
      }
      if (r.route == Route::kLoopMounted) {
        mountedLoop = RunShellLine("losetup -f --show " + Quote(image) + " 2>/dev/null");
        ASSERT_FALSE(mountedLoop.empty());
      }
      loop.clear();
      ASSERT_TRUE(MountThroughFuse(tool.name, mountedLoop.empty() ? image : mountedLoop, mnt, loop));
      // What the image is known by from now on.
      std::string held = image;
      if (r.route == Route::kLoopOfUnlinkedImage) {
        held = dir.path + "/kept.img";
        ASSERT_TRUE(DeviceSh("ln " + Quote(image) + " " + Quote(held) + " && rm " + Quote(image)));
        ASSERT_NE(RunShellLine("cat /sys/block/" + fs::path(scannedLoop).filename().string() + "/loop/backing_file")
                      .find("(deleted)"),
                  std::string::npos);
      }
      VolumeRecord scanned = fatVolume;
      scanned.devicePath = Utf8ToUtf16(scannedPath);
      scanned.deviceKind = scannedLoop.empty() ? kDeviceKindImageFile : kDeviceKindDisk;
      scanned.sectorCount = scanned.diskSectors = (32 << 20) / 512;
      SetCurrentVolume(scanned);
      const std::set<std::string> before = TreeOf(mnt);
      std::vector<Writer> rows = WritersInto(mnt, fat, ui, scanned, u"big.bin");
      rows.push_back({"the probe's plain recovery", [&] {
                        int rc = -1;
                        const std::string out = RunShellCommand(Quote(UNEARTH_PROBE) + " recover " + Quote(scannedPath) +
                                                                    " " + Quote(mnt + "/probe/out") + " 2>&1",
                                                                &rc);
                        return rc == 0 ? std::u16string() : Utf8ToUtf16(out);
                      }});
      for (const Writer& row : rows) {
        SCOPED_TRACE(row.what);
        const std::u16string message = row.write();
        EXPECT_NE(message.find(Utf8ToUtf16(mnt)), std::u16string::npos) << Utf16ToUtf8(message);
        EXPECT_EQ(TreeOf(mnt), before) << "nothing was made in the mounted image";
      }
      if (r.route == Route::kImageScanned) {
        // The same mount with its server out of sight (another namespace, another user): the
        // decision on what it is kept in cannot be made from what is seen, and the mount is refused.
        std::vector<MountEntry> mounts;
        ReadMountInfo(u"/proc/self/mountinfo", mounts);
        const auto entry =
            std::find_if(mounts.begin(), mounts.end(), [&](const MountEntry& m) { return m.mountPoint == mnt; });
        ASSERT_NE(entry, mounts.end());
        MountEntry unnamed = *entry;
        unnamed.source = "fuse";
        const FuseBacking seen = FindFuseBacking(unnamed);
        const FuseBacking hidden = FindFuseBacking(unnamed, dir.path);  // a /proc without processes
        if (IsFuseMountType(entry->fsType) && entry->fsType.rfind("fuseblk", 0) != 0) {
          EXPECT_TRUE(seen.known);
          EXPECT_TRUE(std::any_of(seen.objects.begin(), seen.objects.end(), [&](const FuseHeldObject& held) {
            struct stat img {};
            return stat(image.c_str(), &img) == 0 && held.st.st_ino == img.st_ino && held.st.st_dev == img.st_dev;
          })) << "the server holds the image";
          EXPECT_FALSE(hidden.known);
        }
      }
      UnmountFuse(held, mnt, loop);
      for (const std::string& l : {scannedLoop, mountedLoop}) {
        if (!l.empty()) DeviceSh("losetup -d " + l);
      }
      EXPECT_EQ(Md5Of(held), digest);
    }
  }
  SetDataFolder(u"");
  SetCurrentVolume(fatVolume);
  ClearLanguageTable();
  SetLanguageLoaded(false);
  if (!notMade.empty()) GTEST_SKIP() << "could not be made here:" << notMade;
}

// The scanned volume mounted inside the target, where the job takes a folder that exists rather
// than make one: as the save folder ("UnearthRecovered"), as the volume's folder, deeper, or over a
// folder the job made and opens again by its name (a walk keeps the 64 deepest open). Every folder
// is judged once open, so the job is refused with a message that names the folder before anything
// is made (a deeper one fails its own files), a saved scan or a disk image into it is refused, the
// volume's listing stays as it was and the image's bytes too.
TEST(RecoveryTarget, AMountOfTheScannedVolumeInsideTheTargetIsRefused) {
  if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0 ||
      !HaveTools("fusefat fusermount fuser md5sum losetup mount umount mkfs.fat mcopy mmd"))
    GTEST_SKIP() << "needs root, FUSE, fusefat and mtools";
  NEED_FAT();
  TempDir dir;
  const std::string image = dir.path + "/card.img";
  const std::string vm = dir.path + "/volume";
  const std::string target = dir.path + "/T";
  const std::string saveFolder = target + "/UnearthRecovered";
  fs::create_directories(vm);
  WriteAll(dir.path + "/a.txt", "a\n");
  WriteAll(dir.path + "/top.txt", "top\n");
  // D1/D2/.../D66/deep.txt, then D1/z.txt: the walk closes D1 on its way down and opens it again
  // for z.txt.
  std::string chain = "::", folders;
  for (int i = 1; i <= 66; ++i) folders += " " + (chain += "/D" + std::to_string(i));
  ASSERT_TRUE(DeviceSh("export MTOOLS_SKIP_CHECK=1; I=" + Quote(image) + "; truncate -s 32M \"$I\" && mkfs.fat -F 16 \"$I\"" +
                       " && mmd -i \"$I\" ::/data" + folders + " && mcopy -i \"$I\" " + Quote(dir.path + "/a.txt") +
                       " ::/data/ && mcopy -i \"$I\" " + Quote(dir.path + "/top.txt") + " ::/ && mcopy -i \"$I\" " +
                       Quote(dir.path + "/a.txt") + " " + chain + "/deep.txt && mcopy -i \"$I\" " +
                       Quote(dir.path + "/a.txt") + " ::/D1/z.txt"));
  // The volume's caption, and the folder a selection job gives it.
  const std::string first = RunShellLine(Quote(UNEARTH_PROBE) + " list " + Quote(image) + " | head -1");
  const size_t slash = first.find('/');
  ASSERT_NE(slash, std::string::npos) << first;
  const std::string caption = first.substr(slash + 1, first.find('/', slash + 1) - slash - 1);
  const std::string item = "--item " + Quote("/" + caption);
  fs::create_directories(dir.path + "/scratch");
  const ProbeRun dry = Recover(image, dir.path + "/scratch", "--job selection " + item);
  ASSERT_FALSE(dry.Lines("made").empty()) << dry.out;
  const std::string volumeFolder = dry.Lines("made").front().substr(0, dry.Lines("made").front().find('/'));
  // The image as its file system leaves it unmounted is the digest to keep.
  ASSERT_TRUE(DeviceSh("fusefat -o rw+ " + Quote(image) + " " + Quote(vm)));
  TreeOf(vm);
  UnmountFuse(image, vm, "");
  const std::string digest = Md5Of(image);
  const std::string loop = RunShellLine("losetup -r -f --show " + Quote(image) + " 2>/dev/null");
  if (loop.empty()) GTEST_SKIP() << "no loop device";
  ASSERT_TRUE(DeviceSh("fusefat -o rw+ " + Quote(image) + " " + Quote(vm)));
  const std::set<std::string> before = TreeOf(vm);
  Bridge ui;
  StoreWithFat fat;
  ASSERT_TRUE(fat.ok);
  const VolumeRecord fatVolume = CurrentVolume;
  VolumeRecord scanned = fatVolume;
  scanned.devicePath = Utf8ToUtf16(loop);
  scanned.deviceKind = kDeviceKindDisk;
  scanned.sectorCount = scanned.diskSectors = (32 << 20) / 512;
  SetCurrentVolume(scanned);
  LoadEnglish();
  const std::string refused = "The target folder lies on the disk being recovered from.";
  struct Row {
    const char* what;
    std::string mountPoint;  // where the volume is mounted again, inside the target; empty: by the check
    std::function<void()> check;
  };
  const auto jobRefused = [&](const std::string& options, const std::string& folder) {
    const ProbeRun run = Recover(loop, target, options);
    EXPECT_TRUE(run.Has("state stopped")) << run.out;
    EXPECT_TRUE(run.Has("written 0")) << run.out;
    const std::vector<std::string> messages = run.Lines("message");
    ASSERT_EQ(messages.size(), 1u) << run.out;
    EXPECT_EQ(messages[0].rfind(refused, 0), 0u) << messages[0];
    EXPECT_NE(messages[0].find(folder + ", inside the target folder"), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find(vm + " is a file system kept in"), std::string::npos) << messages[0];
  };
  const Row rows[] = {
      {"a selection job, the save folder mounted", saveFolder, [&] { jobRefused("--job selection " + item, saveFolder); }},
      {"a current-item job, the save folder mounted", saveFolder,
       [&] { jobRefused("--job current --item " + Quote("/" + caption + "/data"), saveFolder); }},
      {"a saved scan into it", saveFolder,
       [&] {
         EXPECT_FALSE(SaveScanInto(saveFolder + "/data/unearth", scanned));
         EXPECT_NE(ScanSaveFailureText(u"SaveScanFailed").find(Utf8ToUtf16(vm)), std::u16string::npos);
       }},
      {"a disk image into it", saveFolder,
       [&] {
         SetCloneTargetPicker(PickClone);
         g_clonePick = saveFolder + "/image.qvd";
         EXPECT_EQ(ChooseCloneTarget(1 << 20, u"DiskClone", scanned.devicePath), 0u);
         SetCloneTargetPicker(nullptr);
         ASSERT_FALSE(ui.bridge.ShownMessages().empty());
         EXPECT_NE(ui.bridge.ShownMessages().back().text.find(Utf8ToUtf16(vm)), std::u16string::npos);
       }},
      {"a selection job, the volume's folder mounted", saveFolder + "/" + volumeFolder,
       [&] { jobRefused("--job selection " + item, saveFolder + "/" + volumeFolder); }},
      {"the probe's plain recovery, the volume's folder mounted", target + "/" + caption,
       [&] {
         const ProbeRun run = Recover(loop, target, "");
         EXPECT_NE(run.rc, 0) << run.out;
         EXPECT_TRUE(run.Has("unearth-probe: refused: " + target + "/" + caption +
                             ", inside the target folder, lies on the device being recovered from"))
             << run.out;
         EXPECT_TRUE(run.Has("unearth-probe: failed: " + target + "/" + caption +
                             "/data/a.txt: its folder lies on the device being recovered from") ||
                     run.Has("unearth-probe: failed: " + target + "/" + caption +
                             "/data/A.TXT: its folder lies on the device being recovered from"))
             << run.out;
         EXPECT_EQ(run.out.find("could not be made"), std::string::npos) << run.out;
         EXPECT_TRUE(run.Has("written 0")) << run.out;
       }},
      {"a selection job, a folder of the volume mounted", saveFolder + "/" + volumeFolder + "/data",
       [&] {
         const ProbeRun run = Recover(loop, target, "--job selection " + item);
         EXPECT_TRUE(run.Has("state finished")) << run.out;
         EXPECT_TRUE(run.Has("list\t" + volumeFolder + "/data/A.TXT\tits folder lies on the disk being recovered from.") ||
                     run.Has("list\t" + volumeFolder + "/data/a.txt\tits folder lies on the disk being recovered from."))
             << run.out;
         EXPECT_TRUE(run.Has("failed 1")) << run.out;
       }},
      {"a folder the walk opens again, mounted over meanwhile", "",
       [&] {
         // Paused at the first byte read, deep.txt's: D1 was made and closed by then.
         const std::string out = dir.path + "/probe.txt";
         RunShellCommand("(exec " + Quote(UNEARTH_PROBE) + " recover " + Quote(loop) + " " + Quote(target) +
                         " --job current --item " + Quote("/" + caption + "/D1") + " --pause-after-bytes 1) >" +
                         Quote(out) + " 2>&1 & pid=$!; for i in $(seq 600); do grep -qx paused " + Quote(out) +
                         " && break; sleep 0.1; done; mount --bind " + Quote(vm) + " " + Quote(saveFolder + "/D1") +
                         "; kill -USR1 $pid; wait $pid");
         DeviceSh("umount " + Quote(saveFolder + "/D1"));
         ProbeRun run;
         run.out = ReadAll(out);
         // deep.txt was made, but D1 leads elsewhere now: it is not where the report would say.
         EXPECT_TRUE(run.Has("state finished")) << run.out;
         EXPECT_TRUE(run.Has("written 0")) << run.out;
         EXPECT_TRUE(run.Has("list\tD1/z.txt\tits folder lies on the disk being recovered from.")) << run.out;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(target);
    if (!row.mountPoint.empty()) {
      fs::create_directories(row.mountPoint);
      ASSERT_TRUE(DeviceSh("mount --bind " + Quote(vm) + " " + Quote(row.mountPoint)));
    } else {
      fs::create_directories(target);
    }
    row.check();
    if (!row.mountPoint.empty()) DeviceSh("umount " + Quote(row.mountPoint));
    EXPECT_EQ(TreeOf(vm), before) << "nothing was made on the scanned volume";
  }
  UnmountFuse(image, vm, "");
  DeviceSh("losetup -d " + loop);
  EXPECT_EQ(Md5Of(image), digest);
  SetDataFolder(u"");
  SetCurrentVolume(fatVolume);
  ClearLanguageTable();
  SetLanguageLoaded(false);
}

// A target the user may not open or write (a folder of mode 0, one below it, one without write
// rights) is refused for that, with the system's words, by a job and by the probe's plain
// recovery, and not as a place on the device being recovered from; nothing is made. Run as nobody
// when root (setpriv), as the user itself otherwise: mode 0 keeps out the owner too.
TEST(RecoveryTarget, ATargetWithoutRightsIsRefusedForWhatItIs) {
  NEED_FAT();
  std::string asUser;
  if (geteuid() == 0) {
    if (!HaveTools("setpriv")) GTEST_SKIP() << "needs setpriv to run as nobody";
    asUser = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  }
  TempDir dir;
  fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  // The fixture's image, where the user may read it.
  const std::string image = dir.path + "/f.img";
  std::error_code linked;
  fs::create_hard_link(FatFixture::Get().image, image, linked);
  if (linked) fs::copy_file(FatFixture::Get().image, image);
  fs::permissions(image, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  const std::string locked = dir.path + "/locked";
  const std::string readOnly = dir.path + "/ro";
  fs::create_directories(locked + "/T");
  fs::create_directories(readOnly);
  fs::permissions(locked, fs::perms::none);
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const std::set<std::string> before = TreeOf(dir.path);
  const std::string denied = std::strerror(EACCES);
  const std::string wrongReason = "being recovered from";
  const auto run = [&](const std::string& target, const std::string& options) {
    ProbeRun r;
    r.out = RunShellCommand("TZ=UTC " + asUser + Quote(UNEARTH_PROBE) + " recover " + Quote(image) + " " + Quote(target) +
                                " " + options + " 2>&1",
                            &r.rc);
    return r;
  };
  struct Row {
    std::string target;
    std::string jobFolder;  // the folder the job's message names
    std::string plainLine;  // what the probe's plain recovery says of it
  };
  const Row rows[] = {
      {locked + "/T", locked + "/T", "unearth-probe: cannot make " + locked + "/T: " + denied},
      {locked, locked, "unearth-probe: cannot open " + locked + ": " + denied},
      {readOnly, readOnly + "/UnearthRecovered", "its folder could not be made (" + denied + ")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    const ProbeRun job = run(row.target, "--job selection " + Item(""));
    EXPECT_TRUE(job.Has("state stopped")) << job.out;
    EXPECT_TRUE(job.Has("written 0")) << job.out;
    const std::vector<std::string> messages = job.Lines("message");
    ASSERT_EQ(messages.size(), 1u) << job.out;
    EXPECT_EQ(messages[0].rfind("The target folder cannot be opened or written", 0), 0u) << messages[0];
    EXPECT_NE(messages[0].find(row.jobFolder + " could not be opened or written (" + denied + ")."), std::string::npos)
        << messages[0];
    EXPECT_EQ(job.out.find(wrongReason), std::string::npos) << job.out;
    const ProbeRun plain = run(row.target, "");
    EXPECT_NE(plain.rc, 0) << plain.out;
    EXPECT_NE(plain.out.find(row.plainLine), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find(wrongReason), std::string::npos) << plain.out;
    EXPECT_EQ(TreeOf(dir.path), before) << "nothing was made";
  }
  fs::permissions(locked, fs::perms::owner_all);
  fs::permissions(readOnly, fs::perms::owner_all);
}

// What the program keeps for itself in its data folder (the run journal, crash records, the last
// image path) is not written while the data folder lies on the scanned device, here an image
// mounted through FUSE; with the data folder elsewhere the journal is written as ever.
TEST(RecoveryTarget, NothingOfItsOwnIsKeptOnTheScannedDevice) {
  if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0 ||
      !HaveTools("fusefat fusermount fuser md5sum mkfs.fat"))
    GTEST_SKIP() << "needs root, FUSE and fusefat";
  TempDir dir;
  const std::string image = dir.path + "/card.img";
  const std::string mnt = dir.path + "/mnt";
  fs::create_directories(mnt);
  ASSERT_TRUE(DeviceSh("truncate -s 32M " + Quote(image) + " && mkfs.fat -F 16 " + Quote(image)));
  ASSERT_TRUE(DeviceSh("fusefat -o rw+ " + Quote(image) + " " + Quote(mnt)));
  fs::create_directories(mnt + "/home/unearth");
  TreeOf(mnt);
  UnmountFuse(image, mnt, "");
  const std::string digest = Md5Of(image);
  ASSERT_TRUE(DeviceSh("fusefat -o rw+ " + Quote(image) + " " + Quote(mnt)));
  const std::set<std::string> before = TreeOf(mnt);
  const VolumeRecord saved = ScannedDevice();
  VolumeRecord scanned;
  scanned.devicePath = Utf8ToUtf16(image);
  scanned.deviceKind = kDeviceKindImageFile;
  scanned.sectorCount = scanned.diskSectors = (32 << 20) / 512;
  const std::string elsewhere = dir.path + "/data";
  fs::create_directories(elsewhere);
  struct Row {
    std::string dataFolder;
    bool onScannedDevice;
  };
  for (const Row& row : {Row{mnt + "/home/unearth", true}, Row{elsewhere, false}}) {
    SCOPED_TRACE(row.dataFolder);
    SetDataFolder(Utf8ToUtf16(row.dataFolder));
    SetScanDevice(scanned);
    EXPECT_EQ(DataFolderOnScannedDevice(), row.onScannedDevice);
    AppendRunInfo(kRunStarted);
    EXPECT_EQ(fs::exists(row.dataFolder + "/" + Utf16ToUtf8(kRunJournalName)), !row.onScannedDevice);
    if (!row.onScannedDevice) continue;
    PrepareCrashReport();
    CrashCapture capture;
    capture.signal = SIGSEGV;
    CrashSnapshot snapshot;
    snapshot.capture = &capture;
    EXPECT_EQ(WriteCrashDumpThread(snapshot), 0u);
    SetCloneTargetPicker(PickClone);
    g_clonePick = dir.path + "/copy.qvd";
    EXPECT_EQ(ChooseCloneTarget(1 << 20, u"DiskClone", scanned.devicePath), 1u) << "the image itself may go elsewhere";
    SetCloneTargetPicker(nullptr);
    EXPECT_EQ(TreeOf(mnt), before) << "nothing was written into the scanned image";
  }
  SetDataFolder(u"");
  SetScanDevice(saved);
  UnmountFuse(image, mnt, "");
  EXPECT_EQ(Md5Of(image), digest);
}

namespace {

// A target made over the scanned disk by one more layer: the scanned device node, the mount point
// offered as the target, the shell lines that take it all down again (run last to first), and why
// it could not be made when it could not.
struct Layered {
  std::string scanned;
  std::string target;
  std::vector<std::string> undo;
  std::string notMade;
  bool Not(const std::string& why) {
    if (notMade.empty()) notMade = why;
    return false;
  }
  ~Layered() {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) DeviceSh(*it);
  }
};

// An ext4 volume whose every block is written when it is made, and mounted so that nothing writes
// to it later on its own (the lazy zeroing of inode tables would, and so would the background look
// at block bitmaps, some seconds after the mount).
constexpr char kQuietExt4[] = "-o noatime,no_prefetch_block_bitmaps ";
bool MakeExt4(const std::string& image, const char* size) {
  return DeviceSh("truncate -s " + std::string(size) + " " + Quote(image) + " && mkfs.ext4 -q -F -E " +
                  "lazy_itable_init=0,lazy_journal_init=0 " + Quote(image));
}

// A loop device of the image ("" when none could be made), detached by `made`.
std::string LoopOf(const std::string& image, bool readOnly, Layered& made) {
  const std::string loop =
      RunShellLine(std::string("losetup ") + (readOnly ? "-r " : "") + "-f --show " + Quote(image) + " 2>/dev/null");
  if (!loop.empty()) made.undo.push_back("losetup -d " + loop);
  return loop;
}

bool MountHere(const std::string& what, const std::string& where, Layered& made) {
  fs::create_directories(where);
  if (!DeviceSh("mount " + what + " " + Quote(where))) return false;
  // A FUSE server may hold the folder below for a moment after it let the mount go.
  made.undo.push_back("for i in $(seq 100); do umount " + Quote(where) + " 2>/dev/null && break; sleep 0.1; done");
  return true;
}

// The scanned volume: an ext4 image on a loop device, mounted at dir/s.
bool ScannedVolume(const std::string& dir, Layered& made) {
  if (!MakeExt4(dir + "/s.img", "64M")) return made.Not("mkfs.ext4 failed");
  made.scanned = LoopOf(dir + "/s.img", false, made);
  if (made.scanned.empty()) return made.Not("no loop device");
  return MountHere(kQuietExt4 + made.scanned, dir + "/s", made) || made.Not("ext4 cannot be mounted here");
}

std::string DeviceMd5(const std::string& node) {
  DeviceSh("sync");
  return RunShellLine("md5sum " + Quote(node) + " | cut -c1-32");
}

// FUSE servers that hold nothing of what they serve while idle: the pass-through fixture, which
// opens a file per request and closes it on release, as a daemon started in the folder above its
// source and mount point with both named relative to it (it then works in /), or started with a
// blank environment and an absolute mount point (the folder it was started in is then not known);
// in the foreground started in /tmp with absolute paths; and sshfs to an sshd of the test's own on
// 127.0.0.1: by address with an absolute path, and through a Host alias of a configuration file
// given with -F, its path relative to the login's home or to the folder its sftp server is told to
// start in (-d).
enum class FuseServer {
  kDaemon,
  kDaemonStartUnknown,
  kForegroundFromTmp,
  kSshfsToLoopback,
  kSshfsAliasFromHome,
  kSshfsAliasFromSftpFolder
};

bool CanRunPassThrough(Layered& made) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) return made.Not("no /dev/fuse");
  if (!HaveTools("fusermount mountpoint")) return made.Not("needs fusermount and mountpoint");
  return RunShellLine("/usr/bin/python3 -c 'import fusepy' 2>/dev/null && echo ok") == "ok" ||
         made.Not("needs python3-fusepy");
}

// An sshd on 127.0.0.1 that lets root in with a key made here, in `folder`: its port; it and the
// sessions it started are stopped by `made`, which waits until they have ended. With `home`, it
// runs in a mount namespace of its own where that folder stands over root's home (the folder a
// login starts in), so that nothing of the machine's own changes. False when none could be started.
bool StartLoopbackSshd(const std::string& folder, Layered& made, std::string& port, const std::string& home = "") {
  if (!HaveTools("/usr/sbin/sshd ssh-keygen sshfs shuf")) return made.Not("needs openssh-server and sshfs");
  if (!home.empty() && !HaveTools("unshare getent")) return made.Not("needs unshare");
  fs::create_directories(folder);
  if (!DeviceSh("mkdir -p /run/sshd && cd " + Quote(folder) +
                " && ssh-keygen -q -t ed25519 -N '' -f host && ssh-keygen -q -t ed25519 -N '' -f user"))
    return made.Not("ssh-keygen failed");
  std::string start = "/usr/sbin/sshd";
  if (!home.empty()) {
    const std::string rootHome = RunShellLine("getent passwd root | cut -d: -f6");
    if (rootHome.empty() || rootHome[0] != '/') return made.Not("root has no home folder");
    start = "unshare -m --propagation private sh -c " +
            Quote("mount --bind " + Quote(home) + " " + Quote(rootHome) + " && exec /usr/sbin/sshd \"$@\"") + " sshd";
  }
  WriteAll(folder + "/sshd_config", "ListenAddress 127.0.0.1\nHostKey " + folder + "/host\nAuthorizedKeysFile " + folder +
                                        "/user.pub\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                                        "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                                        "Subsystem sftp internal-sftp\n");
  // sshd ends at once when its port is taken: the next one is tried. It is ready once it listens.
  const std::string started = RunShellLine(
      "cd " + Quote(folder) + " && for port in $(shuf -i 20000-60000 -n 20); do " + start + " -D -e -f " +
      Quote(folder + "/sshd_config") +
      " -o Port=$port >log 2>&1 </dev/null & pid=$!; for i in $(seq 1200); do grep -q 'Server listening' log && "
      "{ echo $pid $port; exit 0; }; kill -0 $pid 2>/dev/null || break; sleep 0.1; done; kill $pid 2>/dev/null; done");
  const size_t blank = started.find(' ');
  if (blank == std::string::npos) return made.Not("sshd could not be started");
  // The server and every session below it, by process id, found when it is stopped; then waited
  // for (bounded only to catch a hang). A session holds the scanned volume in its namespace.
  const std::string pid = started.substr(0, blank);
  made.undo.push_back("all=" + pid + "; new=" + pid + "; while [ -n \"$new\" ]; do next=; for p in $new; do "
                      "next=\"$next $(awk -v p=$p '{ sub(/.*\\) /, \"\"); if ($2 == p) { split(FILENAME, n, \"/\"); print n[3] } }' "
                      "/proc/[0-9]*/stat 2>/dev/null)\"; done; new=$(echo $next); all=\"$all $new\"; done; "
                      "kill $all 2>/dev/null; for p in $all; do for i in $(seq 600); do kill -0 $p 2>/dev/null || break; "
                      "sleep 0.1; done; done");
  port = started.substr(blank + 1);
  return true;
}

// Serves `source` at `target` (both below `dir`) through `server`, unmounted by `made`; false when
// that cannot be done here.
bool ServeThroughFuse(FuseServer server, const std::string& dir, const std::string& source, const std::string& target,
                      Layered& made) {
  fs::create_directories(source);
  fs::create_directories(target);
  made.target = target;
  std::string line;
  const std::string fixture = "/usr/bin/python3 " + Quote(UNEARTH_SOURCE_DIR "/tests/fixtures/passthrough_fs.py");
  const auto below = [&dir](const std::string& path) { return Quote(path.substr(dir.size() + 1)); };
  switch (server) {
    case FuseServer::kDaemon:
      if (!CanRunPassThrough(made)) return false;
      line = "cd " + Quote(dir) + " && " + fixture + " --daemon " + below(source) + " " + below(target);
      break;
    case FuseServer::kDaemonStartUnknown:
      if (!CanRunPassThrough(made)) return false;
      line = "cd " + Quote(dir) + " && env -i " + fixture + " --daemon " + below(source) + " " + Quote(target);
      break;
    case FuseServer::kForegroundFromTmp:
      if (!CanRunPassThrough(made)) return false;
      line = "cd /tmp && (" + fixture + " " + Quote(source) + " " + Quote(target) + " >/dev/null 2>&1 </dev/null &)";
      break;
    case FuseServer::kSshfsToLoopback: {
      std::string port;
      if (access("/dev/fuse", R_OK | W_OK) != 0) return made.Not("no /dev/fuse");
      if (!StartLoopbackSshd(dir + "/ssh", made, port)) return false;
      line = "sshfs -F /dev/null -p " + port + " -o IdentityFile=" + Quote(dir + "/ssh/user") +
             ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes " + Quote("root@127.0.0.1:" + source) +
             " " + Quote(target);
      break;
    }
    case FuseServer::kSshfsAliasFromHome:
    case FuseServer::kSshfsAliasFromSftpFolder: {
      // The source's folder is the login's home (in the server's namespace) or the folder its sftp
      // server starts in; the place names the source relative to it, through the alias "loc".
      const bool fromHome = server == FuseServer::kSshfsAliasFromHome;
      const std::string start = fs::path(source).parent_path().string();
      std::string port;
      if (access("/dev/fuse", R_OK | W_OK) != 0) return made.Not("no /dev/fuse");
      if (!StartLoopbackSshd(dir + "/ssh", made, port, fromHome ? start : "")) return false;
      WriteAll(dir + "/ssh/config", "Host loc\n  HostName 127.0.0.1\n  Port " + port + "\n  User root\n  IdentityFile " + dir +
                                        "/ssh/user\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n"
                                        "  BatchMode yes\n");
      line = "sshfs -F " + Quote(dir + "/ssh/config") +
             (fromHome ? std::string() : " -o " + Quote("sftp_server=/usr/lib/openssh/sftp-server -d " + start)) + " " +
             Quote("loc:" + fs::path(source).filename().string()) + " " + Quote(target);
      break;
    }
  }
  if (!DeviceSh(line)) return made.Not("the FUSE server could not be started: " + line);
  made.undo.push_back("fusermount -u " + Quote(target));
  // Bounded only to catch a mount that never comes.
  return DeviceSh("for i in $(seq 1200); do mountpoint -q " + Quote(target) + " && exit 0; sleep 0.1; done; exit 1") ||
         made.Not("the mount did not come");
}

// A new image of the tool's file system at `image`, mounted through it at `target` (exfat-fuse
// through a loop device of the image: it takes block devices only), unmounted by `made`; false
// when that cannot be done here.
bool MountImageThroughFuse(const std::string& tool, const std::string& image, const std::string& target, Layered& made) {
  const std::map<std::string, std::string> mkfs = {
      {"fusefat", "mkfs.fat -F 16"}, {"ntfs-3g", "mkntfs -q -F -f"}, {"mount.exfat-fuse", "mkfs.exfat"}};
  fs::create_directories(target);
  made.target = target;
  const std::string command = mkfs.at(tool);
  if (access("/dev/fuse", R_OK | W_OK) != 0) return made.Not("no /dev/fuse");
  if (!HaveTools(tool + " " + command.substr(0, command.find(' ')) + " fusermount")) return made.Not("needs " + tool);
  if (!DeviceSh("truncate -s 32M " + Quote(image) + " && " + command + " " + Quote(image))) return made.Not(command + " failed");
  std::string source = image;
  if (tool == "mount.exfat-fuse") source = LoopOf(image, false, made);
  if (source.empty() || !DeviceSh(tool + (tool == "fusefat" ? " -o rw+ " : " ") + Quote(source) + " " + Quote(target)))
    return made.Not(tool + " could not mount the image");
  made.undo.push_back("fusermount -u " + Quote(target));
  return true;
}

}  // namespace

// A target on one more layer over the scanned disk is the scanned disk: an overlay whose upper
// folder lies on the scanned volume; an ext4 image kept on the scanned volume and mounted through a
// loop device of its own; a second loop device of the scanned image once the image was deleted
// (known by the loop driver's numbers alone); a FUSE pass-through (bindfs) over the scanned volume's
// mount, whose server holds a folder rather than files; FUSE servers that hold nothing of a folder
// of the scanned volume while idle and name it on their command lines (a pass-through that opens a
// file per request, daemonized or in the foreground from another folder) or as a place on this
// machine (sshfs to 127.0.0.1; sshfs through a Host alias of a configuration file, its path relative
// to the login's home or to its sftp server's -d folder); a btrfs volume over two devices whose mount
// names the member that is not scanned. A recovery, a saved scan and a disk image into it are
// refused with a message that names the layer, and so are the probe's saved scan and disk image;
// the run journal and crash records are not kept there, nothing appears in it, and the scanned
// device's bytes stay as they were. A layer that cannot be made here skips with the reason.
namespace {

struct KeptLayer {
  const char* name;
  const char* what;
  const char* tools;  // what the row needs besides
  std::function<bool(const std::string& dir, Layered& made)> make;
};

const std::vector<KeptLayer>& KeptLayers() {
  static const std::vector<KeptLayer> layers = {
      {"Overlay", "an overlay whose upper folder lies on the scanned volume", "",
       [](const std::string& dir, Layered& made) {
         if (!ScannedVolume(dir, made)) return false;
         fs::create_directories(dir + "/s/upper");
         fs::create_directories(dir + "/s/work");
         fs::create_directories(dir + "/lower");
         made.target = dir + "/t";
         return MountHere("-t overlay overlay -o " + Quote("noatime,lowerdir=" + dir + "/lower,upperdir=" + dir +
                                                           "/s/upper,workdir=" + dir + "/s/work"),
                          made.target, made);
       }},
      {"ImageOnItsOwnLoopDevice", "an image on the scanned volume mounted through its own loop device", "",
       [](const std::string& dir, Layered& made) {
         if (!ScannedVolume(dir, made) || !MakeExt4(dir + "/s/t.img", "16M")) return false;
         const std::string loop = LoopOf(dir + "/s/t.img", false, made);
         made.target = dir + "/t";
         return !loop.empty() && MountHere(kQuietExt4 + loop, made.target, made);
       }},
      {"TwoLoopDevicesOfADeletedImage", "two loop devices of one image, deleted", "",
       [](const std::string& dir, Layered& made) {
         if (!MakeExt4(dir + "/d.img", "32M")) return false;
         made.scanned = LoopOf(dir + "/d.img", true, made);
         const std::string mounted = LoopOf(dir + "/d.img", false, made);
         made.target = dir + "/t";
         return !made.scanned.empty() && !mounted.empty() && MountHere(kQuietExt4 + mounted, made.target, made) &&
                DeviceSh("rm " + Quote(dir + "/d.img"));
       }},
      {"Bindfs", "a FUSE pass-through over the scanned volume's mount", "bindfs fusermount",
       [](const std::string& dir, Layered& made) {
         if (access("/dev/fuse", R_OK | W_OK) != 0 || !ScannedVolume(dir, made)) return false;
         made.target = dir + "/t";
         fs::create_directories(made.target);
         if (!DeviceSh("bindfs " + Quote(dir + "/s") + " " + Quote(made.target))) return false;
         made.undo.push_back("fusermount -u " + Quote(made.target));
         return true;
       }},
      {"PassThroughDaemon", "a FUSE pass-through that opens a file per request over a folder of the scanned volume, daemonized", "",
       [](const std::string& dir, Layered& made) {
         return ScannedVolume(dir, made) && ServeThroughFuse(FuseServer::kDaemon, dir, dir + "/s/served", dir + "/t", made);
       }},
      {"PassThroughFromAnotherFolder", "the same pass-through in the foreground, started in another folder", "",
       [](const std::string& dir, Layered& made) {
         return ScannedVolume(dir, made) &&
                ServeThroughFuse(FuseServer::kForegroundFromTmp, dir, dir + "/s/served", dir + "/t", made);
       }},
      {"SshfsToLoopback", "sshfs to 127.0.0.1, its remote folder on the scanned volume", "",
       [](const std::string& dir, Layered& made) {
         return ScannedVolume(dir, made) &&
                ServeThroughFuse(FuseServer::kSshfsToLoopback, dir, dir + "/s/served", dir + "/t", made);
       }},
      {"SshfsAliasFromTheLoginsHome", "sshfs through a Host alias of its -F file, its path relative to the login's home there", "",
       [](const std::string& dir, Layered& made) {
         return ScannedVolume(dir, made) &&
                ServeThroughFuse(FuseServer::kSshfsAliasFromHome, dir, dir + "/s/served", dir + "/t", made);
       }},
      {"SshfsAliasFromTheSftpServersFolder",
       "sshfs through a Host alias of its -F file, its path relative to the folder its sftp server starts in there", "",
       [](const std::string& dir, Layered& made) {
         return ScannedVolume(dir, made) &&
                ServeThroughFuse(FuseServer::kSshfsAliasFromSftpFolder, dir, dir + "/s/served", dir + "/t", made);
       }},
      {"BtrfsOverTwoDevices", "a btrfs volume over two devices, the scanned one not named by the mount", "mkfs.btrfs",
       [](const std::string& dir, Layered& made) {
         std::string members[2];
         for (int i = 0; i < 2; ++i) {
           const std::string image = dir + "/b" + std::to_string(i) + ".img";
           if (!DeviceSh("truncate -s 256M " + Quote(image))) return false;
           members[i] = LoopOf(image, false, made);
           if (members[i].empty()) return false;
         }
         made.scanned = members[1];
         made.target = dir + "/t";
         // Data and metadata on both members: what is written reaches the scanned one. Mounted once
         // before, so that the trees a first mount makes in the background are made by then.
         const std::string options = "-o noatime,device=" + members[1] + " " + members[0];
         fs::create_directories(made.target);
         return DeviceSh("mkfs.btrfs -q -f -d raid1 -m raid1 " + members[0] + " " + members[1]) &&
                DeviceSh("mount " + options + " " + Quote(made.target) + " && sync && umount " + Quote(made.target)) &&
                MountHere(options, made.target, made);
       }},
  };
  return layers;
}

class LayerKeptOnTheScannedDisk : public ::testing::TestWithParam<size_t> {};

}  // namespace

TEST_P(LayerKeptOnTheScannedDisk, IsRefused) {
  NEED_FAT();
  if (geteuid() != 0 || !HaveTools("losetup mkfs.ext4 mount umount md5sum"))
    GTEST_SKIP() << "needs root, loop devices and mkfs.ext4";
  const KeptLayer& layer = KeptLayers()[GetParam()];
  SCOPED_TRACE(layer.what);
  if (*layer.tools && !HaveTools(layer.tools)) GTEST_SKIP() << "needs " << layer.tools;
  Bridge ui;
  StoreWithFat fat;
  ASSERT_TRUE(fat.ok);
  const VolumeRecord fatVolume = CurrentVolume;
  LoadEnglish();
  {
    TempDir dir;
    Layered target;
    if (!layer.make(dir.path, target)) {
      SetCurrentVolume(fatVolume);
      ClearLanguageTable();
      SetLanguageLoaded(false);
      GTEST_SKIP() << "could not be made here: " << (target.notMade.empty() ? "set-up failed" : target.notMade);
    }
    // Looked at once, so that nothing is left to note when the checks look again.
    const std::set<std::string> before = TreeOf(target.target);
    const std::string digest = DeviceMd5(target.scanned);
    VolumeRecord scanned = fatVolume;
    scanned.devicePath = Utf8ToUtf16(target.scanned);
    scanned.deviceKind = kDeviceKindDisk;
    scanned.sectorCount = scanned.diskSectors = (64 << 20) / 512;
    SetCurrentVolume(scanned);
    const std::u16string layerName = Utf8ToUtf16(target.target);
    for (const Writer& writer : WritersInto(target.target, fat, ui, scanned, u"b.txt")) {
      SCOPED_TRACE(writer.what);
      const std::u16string message = writer.write();
      EXPECT_NE(message.find(layerName + u" is a file system kept in the disk or image being recovered from"),
                std::u16string::npos)
          << Utf16ToUtf8(message);
      EXPECT_EQ(TreeOf(target.target), before) << "nothing was made on the layer";
    }
    // The probe's saved scan and disk image of the scanned device into the layer.
    const std::string saved = RunShellCommand(Quote(UNEARTH_PROBE) + " deep " + Quote(target.scanned) + " --save " +
                                              Quote(target.target + "/data") + " 2>&1");
    EXPECT_NE(saved.find("save failed"), std::string::npos) << saved;
    const std::string imaged = RunShellCommand(Quote(UNEARTH_PROBE) + " image " + Quote(target.scanned) + " " +
                                               Quote(target.target + "/image.qvd") + " 2>&1");
    EXPECT_NE(imaged.find("refused"), std::string::npos) << imaged;
    EXPECT_EQ(TreeOf(target.target), before) << "nothing of the probe's was made on the layer";
    // The program's data folder there: no run journal line and no crash record is written.
    SetDataFolder(Utf8ToUtf16(target.target + "/data/unearth"));
    SetScanDevice(scanned);
    EXPECT_TRUE(DataFolderOnScannedDevice());
    AppendRunInfo(kRunStarted);
    PrepareCrashReport();
    CrashCapture capture;
    capture.signal = SIGSEGV;
    CrashSnapshot snapshot;
    snapshot.capture = &capture;
    EXPECT_EQ(WriteCrashDumpThread(snapshot), 0u);
    EXPECT_EQ(TreeOf(target.target), before) << "nothing of the program's own was kept on the layer";
    SetDataFolder(u"");
    EXPECT_EQ(DeviceMd5(target.scanned), digest) << "the scanned device was written";
  }
  SetDataFolder(u"");
  SetCurrentVolume(fatVolume);
  ClearLanguageTable();
  SetLanguageLoaded(false);
}

INSTANTIATE_TEST_SUITE_P(RecoveryTarget, LayerKeptOnTheScannedDisk, ::testing::Range<size_t>(0, KeptLayers().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return std::string(KeptLayers()[info.param].name); });

// A FUSE server is judged by all it names and holds, not by what it holds while idle: the servers
// of the table above over a folder that does not lie on the scanned disk, and fusefat, ntfs-3g and
// exfat-fuse over an image there, are targets a recovery writes into; a daemon that names its folder relative to the folder
// it was started in, where nothing tells that folder (no PWD, an absolute mount point), cannot be
// seen through and is refused for that, with nothing made through it. A server that cannot be
// started here skips with the reason.
namespace {

struct ServedRow {
  const char* name;
  std::variant<FuseServer, const char*> server;  // serves a folder at dir/t
  bool refused;
};

const std::vector<ServedRow>& ServedRows() {
  static const std::vector<ServedRow> rows = {
      {"PassThroughDaemon", FuseServer::kDaemon, false},
      {"PassThroughInTheForegroundFromTmp", FuseServer::kForegroundFromTmp, false},
      {"SshfsToLoopback", FuseServer::kSshfsToLoopback, false},
      {"SshfsAliasFromTheLoginsHome", FuseServer::kSshfsAliasFromHome, false},
      {"SshfsAliasFromTheSftpServersFolder", FuseServer::kSshfsAliasFromSftpFolder, false},
      {"FusefatOverAnImage", "fusefat", false},
      {"Ntfs3gOverAnImage", "ntfs-3g", false},
      {"ExfatFuseOverALoopDevice", "mount.exfat-fuse", false},
      {"PassThroughDaemonWhereNothingTellsItsStartFolder", FuseServer::kDaemonStartUnknown, true},
  };
  return rows;
}

class FuseServerJudgedByAllItNamesAndHolds : public ::testing::TestWithParam<size_t> {};

}  // namespace

TEST_P(FuseServerJudgedByAllItNamesAndHolds, AsItWrites) {
  NEED_FAT();
  if (geteuid() != 0 || !HaveTools("losetup mkfs.ext4 mount umount")) GTEST_SKIP() << "needs root and loop devices";
  const ServedRow& row = ServedRows()[GetParam()];
  Bridge ui;
  StoreWithFat fat;
  ASSERT_TRUE(fat.ok);
  const VolumeRecord fatVolume = CurrentVolume;
  LoadEnglish();
  {
    TempDir dir;
    Layered made;
    const bool served = ScannedVolume(dir.path, made) &&
                        (std::holds_alternative<const char*>(row.server)
                             ? MountImageThroughFuse(std::get<const char*>(row.server), dir.path + "/other.img", dir.path + "/t", made)
                             : ServeThroughFuse(std::get<FuseServer>(row.server), dir.path, dir.path + "/other", dir.path + "/t", made));
    if (!served) {
      SetCurrentVolume(fatVolume);
      ClearLanguageTable();
      SetLanguageLoaded(false);
      GTEST_SKIP() << "could not be made here: " << (made.notMade.empty() ? "set-up failed" : made.notMade);
    }
    VolumeRecord scanned = fatVolume;
    scanned.devicePath = Utf8ToUtf16(made.scanned);
    scanned.deviceKind = kDeviceKindDisk;
    scanned.sectorCount = scanned.diskSectors = (64 << 20) / 512;
    SetCurrentVolume(scanned);
    const TargetDeviceVerdict verdict = JudgeTargetDevice(Utf8ToUtf16(made.target), scanned.devicePath);
    EXPECT_EQ(verdict.refused, row.refused);
    if (row.refused) {
      EXPECT_TRUE(verdict.backingUnknown);
      const std::set<std::string> before = TreeOf(made.target);
      for (const Writer& writer : WritersInto(made.target, fat, ui, scanned, u"b.txt")) {
        SCOPED_TRACE(writer.what);
        const std::u16string message = writer.write();
        EXPECT_NE(message.find(u"What the file system mounted at " + Utf8ToUtf16(made.target) + u" is kept in cannot be told"),
                  std::u16string::npos)
            << Utf16ToUtf8(message);
        EXPECT_EQ(TreeOf(made.target), before) << "nothing was made through the server";
      }
    } else {
      std::shared_ptr<RecoverJob> job;
      EXPECT_TRUE(StartSaveCurrFile(fat.store, Utf8ToUtf16(made.target), kFirstRealVolumeIndex, fat.Child(u"b.txt"),
                                    kExistsOverwrite, 1, nullptr, &job));
      EXPECT_EQ(job->filesWritten.load(), 1u) << Utf16ToUtf8(job->refusal);
      const std::set<std::string> tree = TreeOf(made.target);
      EXPECT_TRUE(std::any_of(tree.begin(), tree.end(), [](const std::string& path) {
        return fs::path(path).filename() == "b.txt";
      })) << "the recovered file is on the target";
    }
  }
  SetCurrentVolume(fatVolume);
  ClearLanguageTable();
  SetLanguageLoaded(false);
}

INSTANTIATE_TEST_SUITE_P(RecoveryTarget, FuseServerJudgedByAllItNamesAndHolds, ::testing::Range<size_t>(0, ServedRows().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return std::string(ServedRows()[info.param].name); });

// Where a FUSE server that names no folder and holds no file keeps its files, as a /proc of one
// server shows it (its descriptors, the fdinfo of its /dev/fuse, its command line, working folder
// and TCP table as the kernel writes them): on another machine when it names a place there or holds
// a connection there; in the folder it names on this machine (a loopback or own address, its host
// name), which must be found; and it cannot be told for a connection to this machine that names no
// folder, a web folder on this machine, a server that names and holds nothing, and a command line
// longer than is read. An sshfs destination is what ssh makes of it: a Host alias of the file given
// with -F, or a HostName given with -o, that reaches this machine has its relative path judged from
// the sftp server's -d folder; ssh reads that configuration as the server's user and runs none of
// its commands but those the configuration runs while it is read, and a destination that reads as
// an ssh option is not taken for one.
TEST(RecoveryTarget, AFuseServerWithoutLocalPathsIsJudgedByWhereItConnects) {
  TempDir dir;
  const std::string served = dir.path + "/served";
  const std::string mnt = dir.path + "/mnt";
  fs::create_directories(served);
  // Readable by the user the server of the last row runs as; the configuration's "Match exec"
  // makes a file named by the id of the user it runs as, in a folder every user may write.
  fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(dir.path + "/ran");
  fs::permissions(dir.path + "/ran", fs::perms::all);
  const std::string config = dir.path + "/ssh_config";
  WriteAll(config, "Match exec \"touch " + dir.path + "/ran/$(id -u)\"\nHost loc\n  HostName 127.0.0.1\nHost far\n"
                   "  HostName 192.0.2.7\n");
  const std::string fromServed = "sftp_server=/usr/lib/openssh/sftp-server -d " + dir.path;
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  MountEntry mount;
  mount.number = {0, 4000};
  mount.mountPoint = mnt;
  mount.fsType = "fuse.server";
  mount.source = "server";
  struct Row {
    const char* what;
    std::vector<std::string> args;
    const char* peer;  // the peer of its TCP connection as the table writes it; empty: none
    bool known;
    bool namesServed;
    std::string cwd = "/";  // the folder the server works in
    uid_t owner = static_cast<uid_t>(-1);  // the user the server runs as; -1: this test's
  };
  const Row rows[] = {
      {"a union of branches named from the folder it works in", {"mergerfs", "served:gone", mnt}, "", true, true, dir.path},
      {"sshfs to another machine", {"sshfs", "me@192.0.2.7:/srv/data", mnt}, "", true, false},
      {"a server connected to another machine", {"s3fs", "bucket", mnt}, "016433C6:01BB", true, false},
      {"sshfs to 127.0.0.1", {"sshfs", "-p", "2222", "root@127.0.0.1:" + served, mnt}, "", true, true},
      {"sshfs to [::1]", {"sshfs", "me@[::1]:" + served, mnt}, "", true, true},
      {"sshfs to localhost", {"sshfs", "-o", "reconnect,IdentityFile=/no/key", "LocalHost:" + served, mnt}, "", true, true},
      {"sshfs to this machine's name", {"sshfs", std::string(host) + ":" + served, mnt}, "", true, true},
      {"sshfs to 127.0.0.1, its folder not here", {"sshfs", "root@127.0.0.1:/no/such/folder", mnt}, "", false, false},
      {"a server connected to this machine", {"s3fs", "bucket", mnt}, "0100007F:2328", false, false},
      {"a web folder on this machine", {"webfs", "http://localhost:8080/dav", mnt}, "", false, false},
      {"a server that names and holds nothing", {"memfs", mnt}, "", false, false},
      {"a command line longer than is read", {"server", std::string(300 << 10, 'a'), mnt}, "", false, false},
      {"sshfs through an alias of its -F file to 127.0.0.1, its path relative to the sftp server's -d folder",
       {"sshfs", "-F", config, "-o", fromServed, "loc:served", mnt}, "", true, true},
      {"sshfs through an alias to another machine", {"sshfs", "-F" + config, "far:served", mnt}, "", true, false},
      {"sshfs to an alias given another HostName by -o", {"sshfs", "-F", config, "-oHostName=127.0.0.1," + fromServed, "far:served", mnt},
       "", true, true},
      {"sshfs through an alias to 127.0.0.1, its folder not here", {"sshfs", "-F", config, "loc:no/such/folder", mnt}, "", false, false},
      {"sshfs with a ProxyCommand, which ssh does not run to resolve",
       {"sshfs", "-F", config, "-o", "ProxyCommand=touch " + dir.path + "/ran/proxy," + fromServed, "loc:served", mnt}, "", true, true},
      {"sshfs whose only place reads as an ssh option",
       {"sshfs", "-F", config, "-oProxyCommand=touch " + dir.path + "/ran/option@loc:served", mnt}, "", false, false},
      {"sshfs as another user through an alias", {"sshfs", "-F", config, "-o", fromServed, "loc:served", mnt}, "", true, true, "/", 65534},
  };
  struct stat servedId {};
  ASSERT_EQ(stat(served.c_str(), &servedId), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.owner != static_cast<uid_t>(-1) && geteuid() != 0) continue;  // only root runs a server as another user
    const std::string proc = dir.path + "/proc";
    fs::remove_all(proc);
    const std::string server = proc + "/4242";
    fs::create_directories(server + "/fd");
    fs::create_directories(server + "/fdinfo");
    fs::create_directories(server + "/net");
    fs::create_symlink("/dev/fuse", server + "/fd/3");
    WriteAll(server + "/fdinfo/3", "pos:\t0\nflags:\t0100002\nmnt_id:\t24\nino:\t101\nfuse_connection:\t" +
                                       std::to_string(FuseConnectionId(mount.number)) + "\n");
    fs::create_symlink(row.cwd, server + "/cwd");
    fs::create_symlink("/", server + "/root");
    std::string commandLine;
    for (const std::string& arg : row.args) commandLine += arg + '\0';
    WriteAll(server + "/cmdline", commandLine);
    if (row.owner != static_cast<uid_t>(-1)) {
      ASSERT_EQ(lchown(server.c_str(), row.owner, row.owner), 0);
    }
    std::string table = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    if (*row.peer) {
      fs::create_symlink("socket:[90001]", server + "/fd/4");
      table += "   0: 0100007F:AA3E " + std::string(row.peer) +
               " 01 00000000:00000000 02:000AFC5C 00000000     0        0 90001 3 0000000000000000 20 4 14 18 -1\n";
    }
    WriteAll(server + "/net/tcp", table);
    const FuseBacking backing = FindFuseBacking(mount, proc);
    EXPECT_EQ(backing.known, row.known);
    const bool namesServed = std::any_of(backing.objects.begin(), backing.objects.end(), [&](const FuseHeldObject& o) {
      return o.st.st_dev == servedId.st_dev && o.st.st_ino == servedId.st_ino;
    });
    EXPECT_EQ(namesServed, row.namesServed);
  }
  EXPECT_FALSE(fs::exists(dir.path + "/ran/proxy")) << "ssh ran a ProxyCommand to resolve a destination";
  EXPECT_FALSE(fs::exists(dir.path + "/ran/option")) << "a destination was taken for an option";
  EXPECT_TRUE(fs::exists(dir.path + "/ran/" + std::to_string(geteuid() == 0 ? 65534 : geteuid())))
      << "ssh read the configuration as the server's user, the last one";
}

// What the mount table says a folder's file system is decides whether its storage can be followed:
// a local type whose storage is not known (zfs here) and an overlay whose upper folder cannot be
// looked up are refused with words that say so; a network file system, memory (tmpfs) and an overlay
// without an upper folder (read-only) are not the scanned disk. The folder is a real tmpfs; the
// table read is the real one with its line told otherwise.
TEST(RecoveryTarget, ALayerThatCannotBeSeenThroughIsRefused) {
  if (geteuid() != 0 || !HaveTools("mount umount")) GTEST_SKIP() << "needs root to mount a tmpfs";
  TempDir dir;
  const std::string mnt = dir.path + "/m";
  fs::create_directories(mnt);
  if (!DeviceSh("mount -t tmpfs -o size=1M tmpfs " + Quote(mnt))) GTEST_SKIP() << "tmpfs cannot be mounted here";
  const std::string image = dir.path + "/scanned.img";
  WriteAll(image, std::string(1 << 20, '\0'));
  const std::string table = ReadAll("/proc/self/mountinfo");
  std::string line;
  for (std::istringstream lines(table); std::getline(lines, line);) {
    if (line.find(" " + mnt + " ") != std::string::npos) break;
  }
  const size_t dash = line.find(" - ");
  ASSERT_NE(dash, std::string::npos) << line;
  LoadEnglish();
  struct Row {
    const char* typeSourceOptions;
    bool refused;
    const char* words;  // what the refusal says after the mount point
  };
  const Row rows[] = {
      {"zfs tank/data rw,xattr", true, " is a file system of type zfs whose storage this program cannot follow"},
      {"overlay overlay rw,lowerdir=/,upperdir=/no/such/upper,workdir=/no/such/work", true, " is kept in cannot be told"},
      {"overlay overlay rw,lowerdir=/:/tmp", false, ""},
      {"nfs4 server:/export rw,vers=4.2", false, ""},
      {"cifs //server/share rw", false, ""},
      {"tmpfs tmpfs rw,size=1024k", false, ""},
  };
  const std::string fake = dir.path + "/mountinfo";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.typeSourceOptions);
    std::string told = table;
    told.replace(told.find(line), line.size(), line.substr(0, dash) + " - " + row.typeSourceOptions);
    WriteAll(fake, told);
    SetDeviceSources({u"/sys", Utf8ToUtf16(fake), u"/dev"});
    EXPECT_EQ(IsTargetOnScannedDevice(Utf8ToUtf16(mnt + "/folder/not/made"), Utf8ToUtf16(image)), row.refused);
    const std::u16string note = OnScannedDeviceNote(Utf8ToUtf16(mnt), Utf8ToUtf16(image));
    if (row.refused) {
      EXPECT_NE(note.find(Utf8ToUtf16(mnt) + Utf8ToUtf16(row.words)), std::u16string::npos) << Utf16ToUtf8(note);
    } else {
      EXPECT_EQ(note, u"");
    }
  }
  SetDeviceSources({});
  DeviceSh("umount " + Quote(mnt));
  ClearLanguageTable();
  SetLanguageLoaded(false);
}

// The scanned image, or the file a scanned loop device reads, kept in the target where a recovered
// file of the same path goes, is never replaced: not with "overwrite", not when Ask would be
// answered Yes (it is not asked), not once the loop device's file was deleted and is known by
// another name. The job skips the file and says why (its list, NotRecovered.txt), the file's bytes
// stay as they were, and a disk image chosen onto it is refused.
TEST(RecoveryTarget, AJobNeverReplacesWhatTheScannedDeviceIsKeptIn) {
  NEED_FAT();
  struct Row {
    const char* what;
    uint32_t exists;
    bool loop;      // a read-only loop device of the file is scanned
    bool relinked;  // the loop device's file was deleted, and is the target's file by a second name
  };
  const Row rows[] = {
      {"the scanned image, overwrite", kExistsOverwrite, false, false},
      {"the scanned image, ask", kExistsAsk, false, false},
      {"a scanned loop device's file, overwrite", kExistsOverwrite, true, false},
      {"a scanned loop device's deleted file named again, overwrite", kExistsOverwrite, true, true},
  };
  const bool loops = geteuid() == 0 && HaveTools("losetup");
  Bridge ui;
  StoreWithFat fat;
  ASSERT_TRUE(fat.ok);
  const VolumeRecord fatVolume = CurrentVolume;
  LoadEnglish();
  std::string notMade;  // the rows that could not be set up here, skipped at the end
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.loop && !loops) {
      notMade += std::string(" [") + row.what + "]";
      continue;
    }
    TempDir dir;
    const std::string saved = dir.path + "/T/Saved";
    const std::string kept = saved + "/b.txt";
    fs::create_directories(saved);
    const std::string original = row.relinked ? dir.path + "/card.img" : kept;
    fs::copy_file(FatFixture::Get().image, original);
    Layered made;
    std::string loop;
    if (row.loop) {
      loop = LoopOf(original, true, made);
      ASSERT_FALSE(loop.empty());
    }
    if (row.relinked) {
      fs::create_hard_link(original, kept);
      fs::remove(original);
    }
    const std::string digest = Md5Of(kept);
    VolumeRecord scanned = fatVolume;
    scanned.devicePath = Utf8ToUtf16(row.loop ? loop : kept);
    scanned.deviceKind = row.loop ? kDeviceKindDisk : kDeviceKindImageFile;
    SetCurrentVolume(scanned);
    const size_t shown = ui.bridge.ShownMessages().size();
    std::shared_ptr<RecoverJob> job;
    EXPECT_TRUE(StartSaveCurrFile(fat.store, Utf8ToUtf16(dir.path + "/T"), kFirstRealVolumeIndex, fat.Child(u"b.txt"),
                                  row.exists, 1, nullptr, &job));
    EXPECT_EQ(job->filesWritten.load(), 0u);
    EXPECT_EQ(job->filesKeptSource.load(), 1u);
    EXPECT_EQ(job->filesSkipped.load(), 0u);
    {
      std::lock_guard lock(job->reportLock);
      EXPECT_EQ(job->list.size(), 1u);
      EXPECT_TRUE(!job->list.empty() && job->list[0].kind == RecoverListKind::kKeptSource && job->list[0].path == u"b.txt");
    }
    EXPECT_NE(ReadAll(saved + "/NotRecovered.txt").find("b.txt\tskipped: the file of that name in the target folder "
                                                        "holds the disk or image being recovered from"),
              std::string::npos);
    // The end's summary gives the same reason, not that of a skip the user chose.
    const std::string summary = Utf16ToUtf8(MakeRecoverReport(*job).summary);
    EXPECT_NE(summary.find("1 file was skipped: the file of that name in the target folder holds the disk or image"),
              std::string::npos)
        << summary;
    EXPECT_EQ(summary.find("was in the target folder already"), std::string::npos) << summary;
    const auto messages = ui.bridge.ShownMessages();
    for (size_t i = shown; i < messages.size(); ++i) {
      EXPECT_EQ(messages[i].text.find(u"Replace it?"), std::u16string::npos) << "no question is asked";
    }
    EXPECT_EQ(Md5Of(kept), digest) << "the file was replaced";
    // Nor is a disk image of the scanned device saved over it.
    SetCloneTargetPicker(PickClone);
    g_clonePick = kept;
    EXPECT_EQ(ChooseCloneTarget(1 << 20, u"DiskClone", scanned.devicePath), 0u);
    SetCloneTargetPicker(nullptr);
    EXPECT_EQ(Md5Of(kept), digest);
  }
  SetCurrentVolume(fatVolume);
  ClearLanguageTable();
  SetLanguageLoaded(false);
  if (!notMade.empty()) GTEST_SKIP() << "without root and losetup, left out:" << notMade;
}
