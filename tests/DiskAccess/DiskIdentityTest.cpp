#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "Base/TextConvert.h"
#include "DiskAccess/DiskIdentity.h"
#include "FoundFiles/VolumeRecord.h"
#include "support/Shell.h"
#include "support/Waits.h"

namespace {

namespace fs = std::filesystem;

fs::path MakeImage(const fs::path& dir, const char* name, size_t bytes, char fill) {
  fs::path path = dir / name;
  std::string data(bytes, fill);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  return path;
}

// A disk that comes back under its old node is read again; another disk that took the node over
// (other size, or same size but another backing file) is refused and nothing stays open.
TEST(DiskIdentity, ReopenAcceptsOnlyTheSameDiskBehindTheNode) {
  fs::path dir = fs::temp_directory_path() / ("unearth-identity-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path first = MakeImage(dir, "first.img", 1 << 20, 'a');
  fs::path bigger = MakeImage(dir, "bigger.img", 2 << 20, 'b');
  fs::path twin = MakeImage(dir, "twin.img", 1 << 20, 'c');

  std::string loop = RunShellLine("losetup -f --show -r '" + first.string() + "' 2>/dev/null");
  if (loop.rfind("/dev/loop", 0) != 0) {
    fs::remove_all(dir);
    GTEST_SKIP() << "no loop devices on this machine";
  }
  VolumeRecord record;
  record.devicePath = Utf8ToUtf16(loop);
  record.sectorCount = 2048;
  DiskHandle handle;
  ASSERT_TRUE(OpenVolumeDevice(record, handle));
  const DiskIdentity original = ReadDiskIdentity(handle);
  CloseDiskHandle(handle);
  EXPECT_EQ(original.sizeBytes, 1u << 20);
  EXPECT_EQ(original.serial, first.string());  // a loop device is known by its backing file

  struct Case {
    const fs::path* image;
    bool same;
  } cases[] = {{&bigger, false}, {&twin, false}, {&first, true}};
  for (const Case& c : cases) {
    RunShellLine("losetup -d " + loop);
    // The node stays busy while another process (a device enumeration running beside this test)
    // still has it open: try again for a while.
    std::string attached;
    for (int attempt = 0; attempt < kHangBound / std::chrono::milliseconds(100) && attached != "0"; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      attached = RunShellLine("losetup -r " + loop + " '" + c.image->string() + "' 2>/dev/null; echo $?");
    }
    ASSERT_EQ(attached, "0");
    DiskHandle again;
    EXPECT_EQ(ReopenSameDisk(record, original, again), c.same) << c.image->string();
    EXPECT_EQ(again.IsOpen(), c.same);
    CloseDiskHandle(again);
  }
  RunShellLine("losetup -d " + loop);
  fs::remove_all(dir);
}

TEST(DiskIdentity, ImageFilesAreKnownBySizeAlone) {
  fs::path dir = fs::temp_directory_path() / ("unearth-identity-img-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path image = MakeImage(dir, "a.img", 4096, 'x');
  DiskHandle handle;
  ASSERT_TRUE(OpenImageFile(Utf8ToUtf16(image.string()), handle));
  EXPECT_EQ(WholeDiskNameOf(handle), "");
  DiskIdentity identity = ReadDiskIdentity(handle);
  EXPECT_EQ(identity.sizeBytes, 4096u);
  EXPECT_TRUE(identity.model.empty());
  EXPECT_TRUE(identity.serial.empty());
  CloseDiskHandle(handle);
  fs::remove_all(dir);
}

}  // namespace
