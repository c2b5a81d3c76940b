// Run as root for a desktop user (SUDO_UID and SUDO_GID set, as sudo and "Restart as
// administrator" leave them), what the program makes for the user is the user's: recovered files,
// what a cut copy kept, the folders the job made, the list of files not recovered, a disk image, and
// a saved scan with the index of saved scans in the user's own folders. What it did not make (the
// chosen target folder) keeps its owner, and without those variables everything stays root's.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Base/DataFolder.h"
#include "Carve/Scan/ScanPlan.h"
#include "DiskAccess/SectorIo.h"
#include "Recover/RecoverJobs.h"
#include "ScanSave/ScanSaveFile.h"
#include "ScanSave/ScanSaveIndex.h"
#include "JobFixtures.h"

namespace {

constexpr uid_t kUser = 4321;
constexpr gid_t kGroup = 4322;

std::atomic<uint64_t> g_failSector{0};
ssize_t FailOneSector(int fd, void* buffer, size_t bytes, uint64_t offset) {
  const uint64_t sector = g_failSector.load();
  if (offset / 512 <= sector && (offset + bytes - 1) / 512 >= sector) return -1;
  return pread(fd, buffer, bytes, static_cast<off_t>(offset));
}

// The owner of every entry below `folder`, by path relative to it.
std::map<std::string, std::pair<uid_t, gid_t>> OwnersBelow(const std::string& folder) {
  std::map<std::string, std::pair<uid_t, gid_t>> owners;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    if (lstat(e.path().c_str(), &st) == 0) owners[fs::relative(e.path(), folder).string()] = {st.st_uid, st.st_gid};
  }
  return owners;
}

struct DesktopUserEnvironment {
  DesktopUserEnvironment() {
    setenv("SUDO_UID", std::to_string(kUser).c_str(), 1);
    setenv("SUDO_GID", std::to_string(kGroup).c_str(), 1);
  }
  ~DesktopUserEnvironment() {
    unsetenv("SUDO_UID");
    unsetenv("SUDO_GID");
  }
};

}  // namespace

TEST(Ownership, WhatIsMadeForTheDesktopUserIsTheirs) {
  NEED_FAT();
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Bridge ui;
  StoreWithFat fat;
  ASSERT_TRUE(fat.ok);
  // One unreadable sector in the second piece of big.bin: its copy fails, what was read before is
  // kept, and the list is written.
  g_failSector = FatFixture::Get().FirstSectorOf("/big.bin") + 9000;
  SetPieceReaderForTest(FailOneSector);
  SetCheckStateAndPropagate(fat.store, 0, kFirstRealVolumeIndex, kRootFolderId);
  for (const bool forUser : {true, false}) {
    SCOPED_TRACE(forUser ? "SUDO_UID set" : "no SUDO_UID");
    std::unique_ptr<DesktopUserEnvironment> environment;
    if (forUser) environment = std::make_unique<DesktopUserEnvironment>();
    TempDir out;
    std::shared_ptr<RecoverJob> job;
    StartSaveAll(fat.store, Utf8ToUtf16(out.path), kExistsOverwrite, 1, &job);
    ASSERT_EQ(job->filesWritten.load(), 3u);
    ASSERT_EQ(job->filesIncomplete.load(), 1u);
    const auto owners = OwnersBelow(out.path);
    const std::pair<uid_t, gid_t> expected = forUser ? std::pair<uid_t, gid_t>{kUser, kGroup} : std::pair<uid_t, gid_t>{0, 0};
    // The save folder, the volume's folder, DIR1, Sub Dir, three files, the kept part and the list.
    EXPECT_EQ(owners.size(), 9u);
    for (const auto& [made, owner] : owners) EXPECT_EQ(owner, expected) << made;
    EXPECT_TRUE(std::any_of(owners.begin(), owners.end(), [](const auto& e) { return e.first.ends_with("big.bin.unearth-part"); }));
    EXPECT_TRUE(owners.count("Saved/NotRecovered.txt"));
    struct stat target {};
    ASSERT_EQ(stat(out.path.c_str(), &target), 0);
    EXPECT_EQ(target.st_uid, 0u) << "the chosen folder keeps its owner";
  }
  SetPieceReaderForTest(nullptr);
}

TEST(Ownership, ASavedScanInTheUsersFoldersAndADiskImageAreTheirs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  DesktopUserEnvironment environment;
  TempDir dir;
  // The user's home, where the data folder is still to be made; the device is an image file.
  const std::string home = dir.path + "/home";
  fs::create_directories(home);
  ASSERT_EQ(chown(home.c_str(), kUser, kGroup), 0);
  const std::string image = dir.path + "/disk.img";
  ASSERT_EQ(RunShellLine("truncate -s 32M " + Quote(image) + " && echo ok"), "ok");
  VolumeRecord device;
  device.devicePath = Utf8ToUtf16(image);
  device.deviceKind = kDeviceKindImageFile;
  device.sectorCount = device.diskSectors = (32 << 20) / 512;
  const VolumeRecord before = CurrentVolume;
  SetCurrentVolume(device);
  SetDataFolder(Utf8ToUtf16(home + "/.local/share/unearth"));
  AllocChunkStateMap(device.sectorCount);
  SetScanRange(device);
  SetChunkState(0, kChunkDone);
  std::u16string path, written;
  MakeScanSavePath(path);
  // As the save job does: the file, then its entry in the index.
  ScanSaveIndexEntry entry;
  EXPECT_EQ(WriteScanSaveFile(path, nullptr, written, &entry), 1u);
  EXPECT_EQ(AppendScanSaveIndexEntry(entry), 1u);
  FreeChunkStateMap();
  SetDataFolder(u"");
  SetCurrentVolume(before);
  for (const std::string& made : {home + "/.local", home + "/.local/share", home + "/.local/share/unearth",
                                  home + "/.local/share/unearth/ScanSave", Utf16ToUtf8(written),
                                  home + "/.local/share/unearth/ScanSave/ScanSave.idx"}) {
    struct stat st {};
    ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_uid, kUser) << made;
    EXPECT_EQ(st.st_gid, kGroup) << made;
  }

  // The disk image, through the probe as the window makes it.
  const std::string target = dir.path + "/copy.qvd";
  int rc = -1;
  RunShellCommand("SUDO_UID=" + std::to_string(kUser) + " SUDO_GID=" + std::to_string(kGroup) + " XDG_DATA_HOME=" +
                      Quote(dir.path + "/xdg") + " " + Quote(UNEARTH_PROBE) + " image " + Quote(image) + " " +
                      Quote(target) + " --no-space-check >/dev/null 2>&1",
                  &rc);
  EXPECT_EQ(rc, 0);
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_gid, kGroup);
}
