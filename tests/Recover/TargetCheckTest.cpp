// The target check of the save dialog over real folders: missing, a file, a relative path, a
// dangling link, a read-only and a full tmpfs, a target on the scanned loop device, a file system
// that cannot be asked, and the 103 % rule in whole hundredths.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "JobFixtures.h"
#include "Recover/RecoverJobs.h"

namespace {

std::u16string U(const std::string& s) { return Utf8ToUtf16(s); }

bool Sh(const std::string& line) {
  int rc = -1;
  RunShellCommand(line + " >/dev/null 2>&1", &rc);
  return rc == 0;
}

// A tmpfs mounted for the life of the object (root only).
struct Tmpfs {
  std::string path;
  bool mounted = false;
  Tmpfs(const std::string& at, const char* options) : path(at) {
    fs::create_directories(path);
    mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, options) == 0;
  }
  ~Tmpfs() {
    if (mounted) umount(path.c_str());
  }
};

TEST(TargetCheck, BytesNeededAreHundredthsTimes103) {
  EXPECT_EQ(TargetBytesNeeded(1000), 1030u);
  EXPECT_EQ(TargetBytesNeeded(99), 0u);
  EXPECT_EQ(TargetBytesNeeded(250), 206u);
  EXPECT_EQ(TargetBytesNeeded(0), 0u);
  // 103 % of the largest selections does not fit: no file system is large enough.
  EXPECT_EQ(TargetBytesNeeded(UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(TargetBytesNeeded(UINT64_MAX / 103 * 100 + 99), UINT64_MAX / 103 * 103);
  EXPECT_EQ(TargetBytesNeeded(UINT64_MAX / 103 * 100 + 100), UINT64_MAX);
}

TEST(TargetCheck, FoldersOfTheSystem) {
  TempDir dir;
  const std::string folder = dir.path + "/out";
  fs::create_directories(folder);
  WriteAll(dir.path + "/file", "x");
  fs::create_symlink(dir.path + "/gone", dir.path + "/dangling");
  fs::create_directory_symlink(folder, dir.path + "/linked");
  struct Row {
    std::string target;
    const char16_t* expected;
  };
  const Row rows[] = {
      {"", u"NeedSaveDir"},
      {dir.path + "/missing", u"SaveDirErr"},
      {dir.path + "/file", u"SaveDirErr"},
      {dir.path + "/dangling", u"SaveDirErr"},
      {"out", u"SaveDirErr"},  // relative, although it exists below the current folder
      {folder, u""},
      {dir.path + "/linked", u""},  // a link to a folder is that folder
  };
  const fs::path before = fs::current_path();
  fs::current_path(dir.path);
  for (const Row& row : rows) EXPECT_EQ(CheckTarget(U(row.target), 0, u""), row.expected) << row.target;
  fs::current_path(before);
}

// The facts of a folder that exists and may be written, with free bytes as given.
TargetFacts FactsWithFree(bool answered, uint64_t freeBytes) {
  TargetFacts facts = SystemTargetFacts();
  facts.isFolder = [](const std::u16string&) { return true; };
  facts.isWritable = [](const std::u16string&) { return true; };
  facts.onScannedDevice = [](const std::u16string&, const std::u16string&) { return false; };
  facts.freeBytes = [answered, freeBytes](const std::u16string&, uint64_t& out) {
    out = answered ? freeBytes : 0;
    return answered;
  };
  return facts;
}

TEST(TargetCheck, FreeSpaceAgainstTheNeed) {
  struct Row {
    bool answered;
    uint64_t freeBytes;
    uint64_t selected;
    const char16_t* expected;
  };
  const Row rows[] = {
      {true, 1030, 1000, u""},           {true, 1029, 1000, u"SavePartSmall"},
      {true, 0, 1000, u"SavePartSmall"},  // a full file system
      {true, 0, 99, u""},                // nothing needed
      {true, 206, 250, u""},             {true, 205, 250, u"SavePartSmall"},
      {false, 0, UINT64_MAX, u""},       // a file system that cannot be asked does not stop the recovery
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CheckTarget(u"/t", row.selected, u"", FactsWithFree(row.answered, row.freeBytes)), row.expected)
        << row.freeBytes << " free for " << row.selected;
  }
}

TEST(TargetCheck, ReadOnlyAndFullTmpfs) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting tmpfs needs root";
  TempDir dir;
  Tmpfs readOnly(dir.path + "/ro", "ro,size=64k");
  Tmpfs full(dir.path + "/full", "size=64k");
  if (!readOnly.mounted || !full.mounted) GTEST_SKIP() << "tmpfs cannot be mounted here";
  // Fill the small tmpfs until it takes nothing more.
  WriteAll(full.path + "/filler", std::string(1 << 20, '\0'));
  uint64_t freeBytes = 1;
  ASSERT_TRUE(QueryDriveFreeBytes(U(full.path), freeBytes));
  ASSERT_EQ(freeBytes, 0u);

  EXPECT_EQ(CheckTarget(U(readOnly.path), 0, u""), u"SaveDirReadOnly");
  EXPECT_EQ(CheckTarget(U(full.path), 1000, u""), u"SavePartSmall");
  EXPECT_EQ(CheckTarget(U(full.path), 99, u""), u"");
  uint64_t ignored = 0;
  EXPECT_FALSE(QueryDriveFreeBytes(U(dir.path + "/missing"), ignored));
}

// A target whose disk takes nothing more (a full file system, a quota, a pool below its free-space
// minimum all answer ENOSPC or EDQUOT) refuses the job for want of room, with the system's words,
// not as a folder that cannot be used.
TEST(TargetCheck, ATargetThatTakesNoFolderIsToldFull) {
  NEED_FAT();
  if (geteuid() != 0) GTEST_SKIP() << "mounting tmpfs needs root";
  TempDir dir;
  // No inode left for the save folder.
  Tmpfs full(dir.path + "/full", "nr_inodes=1,size=1m");
  if (!full.mounted) GTEST_SKIP() << "tmpfs cannot be mounted here";
  const ProbeRun run = Recover(FatFixture::Get().image, full.path, "--job current " + Item("/b.txt"));
  const std::vector<std::string> messages = run.Lines("message");
  ASSERT_EQ(messages.size(), 1u) << run.out;
  EXPECT_EQ(messages[0].rfind("The target folder's disk has too little free space", 0), 0u) << run.out;
  EXPECT_NE(messages[0].find("UnearthRecovered could not be made: its disk takes no more (No space left on device)"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(messages[0].find("does not exist or cannot be used"), std::string::npos) << run.out;
  EXPECT_TRUE(run.Has("state stopped")) << run.out;
}

TEST(TargetCheck, TargetOnTheScannedLoopDevice) {
  if (geteuid() != 0 || !HaveTools("losetup mkfs.ext4 mount umount")) GTEST_SKIP() << "needs root and loop devices";
  TempDir dir;
  const std::string image = dir.path + "/e.img";
  const std::string mnt = dir.path + "/mnt";
  fs::create_directories(mnt);
  if (!Sh("truncate -s 16M " + Quote(image) + " && mkfs.ext4 -q " + Quote(image))) GTEST_SKIP() << "no mkfs.ext4";
  const std::string first = RunShellLine("losetup -f --show " + Quote(image) + " 2>/dev/null");
  if (first.empty()) GTEST_SKIP() << "no loop device";
  const std::string second = RunShellLine("losetup -f --show " + Quote(image) + " 2>/dev/null");
  const bool mounted = Sh("mount " + first + " " + Quote(mnt));
  if (mounted) {
    EXPECT_EQ(CheckTarget(U(mnt), 0, U(first)), u"SaveDirInRecoverPart");
    // The same image behind another loop device is the same disk.
    if (!second.empty()) {
      EXPECT_EQ(CheckTarget(U(mnt), 0, U(second)), u"SaveDirInRecoverPart");
    }
    // Another folder of the machine is not on it.
    EXPECT_EQ(CheckTarget(U(dir.path), 0, U(first)), u"");
    // Scanning the image file itself: the file system mounted from it writes into it, the one
    // that holds it does not.
    EXPECT_EQ(CheckTarget(U(mnt), 0, U(image)), u"SaveDirInRecoverPart");
    EXPECT_EQ(CheckTarget(U(dir.path), 0, U(image)), u"");
    Sh("umount " + Quote(mnt));
  }
  Sh("losetup -d " + first);
  if (!second.empty()) Sh("losetup -d " + second);
  if (!mounted) GTEST_SKIP() << "ext4 cannot be mounted here";
}

}  // namespace
