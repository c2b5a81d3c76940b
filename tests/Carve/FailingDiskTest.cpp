// A deep scan of a disk with bad sectors, served by a real failing file: an NTFS volume (mkntfs,
// the libntfs-3g generator) behind a small FUSE file system (tests/fixtures/failing_image_fs.py)
// whose reads fail with EIO whenever they touch 136 chosen sectors inside the volume's $MFT. What
// is lost must be those sectors and nothing more: the volume is found, every file whose record does
// not lie on them is listed by name and copied intact, and the end of the scan names the sectors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/FailingImageMount.h"
#include "support/NtfsFixtures.h"
#include "support/Shell.h"

namespace fs = std::filesystem;

namespace {

uint64_t LoadLe(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

class FailingDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef UNEARTH_NTFS_FIXTURE_GEN
    GTEST_SKIP() << "the NTFS fixture generator was not built";
#endif
    for (const char* tool : {"mkntfs", "fls", "mountpoint"}) {
      if (!NtfsFixtures::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    if (!CanServeFailingImage()) GTEST_SKIP() << "needs FUSE and python3-fusepy";
    dir_ = fs::temp_directory_path() / ("unearth-failing-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(FailingDiskTest, NtfsVolumeWithBadMftSectorsLosesOnlyThoseSectors) {
#ifdef UNEARTH_NTFS_FIXTURE_GEN
  const fs::path image = dir_ / "v.img";
  int code = -1;
  // Four more folders of 20 files: an $MFT of some 190 records.
  RunShellCommand("truncate -s 64M '" + image.string() + "' && mkntfs -F -f -q -L Fixture -c 4096 -H 255 -S 63 '" +
                      image.string() + "' >/dev/null 2>&1 && ASAN_OPTIONS=detect_leaks=0 '" UNEARTH_NTFS_FIXTURE_GEN "' '" +
                      image.string() + "' '" + (dir_ / "made").string() + "' --tree 4 >/dev/null 2>&1",
                  &code);
  ASSERT_EQ(code, 0);

  // The $MFT's first sector from the boot sector; the bad sectors are its records 84 to 151.
  uint8_t boot[512] = {};
  {
    std::ifstream in(image, std::ios::binary);
    in.read(reinterpret_cast<char*>(boot), sizeof boot);
  }
  const uint64_t mftStart = LoadLe(boot + 0x30, 8) * boot[0x0D] * (LoadLe(boot + 0x0B, 2) / 512);
  const uint64_t badFirst = mftStart + 168, badLast = badFirst + 135;
  const std::vector<NtfsFixtures::FlsEntry> entries = NtfsFixtures::Fls(image.string());
  uint32_t lastRecord = 0;
  for (const auto& e : entries) lastRecord = std::max(lastRecord, e.inode);
  ASSERT_GT(mftStart + 2 * uint64_t{lastRecord}, badLast) << "the bad sectors must lie inside the $MFT";
  NtfsFixtures::Image made{image.string(), (dir_ / "made").string(),
                           NtfsFixtures::ReadFile((dir_ / "made" / "manifest.txt").string())};
  const std::vector<NtfsFixtures::ManifestEntry> manifest = NtfsFixtures::Manifest(made);

  std::string output, errors;
  {
    const std::string bad = std::to_string(badFirst) + "-" + std::to_string(badLast);
    FailingImageMount mount(image, dir_ / "mnt", bad, dir_ / "fuse.log");
    if (!mount.Mounted()) GTEST_SKIP() << "the failing file system could not be mounted: "
                                       << NtfsFixtures::ReadFile((dir_ / "fuse.log").string());
    // The device really fails there, and only there.
    int failed = -1;
    RunShellCommand("dd if='" + (dir_ / "mnt/disk.img").string() + "' of=/dev/null bs=512 skip=" + std::to_string(badLast) +
                        " count=1 status=none 2>/dev/null", &failed);
    ASSERT_NE(failed, 0);
    output = RunShellCommand("XDG_DATA_HOME='" + (dir_ / "data").string() + "' '" UNEARTH_PROBE "' deep '" +
                                 (dir_ / "mnt/disk.img").string() + "' --out '" + (dir_ / "copies").string() + "' 2>'" +
                                 (dir_ / "stderr.txt").string() + "'",
                             &code);
    errors = NtfsFixtures::ReadFile((dir_ / "stderr.txt").string());
  }

  // The loss is the 136 bad sectors, named at the end of the scan and listed in the scan log.
  const std::string range = std::to_string(badFirst) + "-" + std::to_string(badLast);
  EXPECT_NE(errors.find("message: 136 sectors (68.00(KB)) of the device could not be read"), std::string::npos) << errors;
  EXPECT_NE(errors.find("Unreadable sectors: " + range + ".\n"), std::string::npos) << errors;
  const std::string log = NtfsFixtures::ReadFile((dir_ / "data/unearth/ScanLog.txt").string());
  EXPECT_NE(log.find(": 136 sectors could not be read\n  " + range + "\n"), std::string::npos) << log;
  EXPECT_NE(errors.find("state: 3"), std::string::npos) << errors;

  // The volume comes back, with every file whose record lies elsewhere, copied intact; the files
  // whose records were on the bad sectors are the only ones missing.
  std::istringstream lines(output);
  std::vector<std::string> listed;
  bool volume = false;
  for (std::string line; std::getline(lines, line);) {
    volume |= line.rfind("volume\t", 0) == 0 && line.find("\t12\t1\t0\t") != std::string::npos;
    if (line.rfind("f\t", 0) == 0) listed.push_back(line);
  }
  EXPECT_TRUE(volume) << output;
  size_t kept = 0, lost = 0;
  for (const auto& e : entries) {
    if (e.kind != 'f' || e.deleted || e.stream) continue;
    const NtfsFixtures::ManifestEntry* known = nullptr;
    for (const auto& m : manifest) {
      if (m.kind == 'f' && !m.deleted && m.path == "/" + e.path) known = &m;
    }
    if (!known) continue;  // the volume's own files
    const uint64_t recordSector = mftStart + 2 * uint64_t{e.inode};
    if (recordSector >= badFirst && recordSector <= badLast) {
      ++lost;
      continue;
    }
    ++kept;
    const std::string name = e.path.substr(e.path.rfind('/') + 1);
    const std::string size = std::to_string(known->size);
    std::string copy;
    for (const std::string& line : listed) {
      const size_t a = line.find('\t', 2), b = line.find('\t', a + 1);
      if (line.substr(a + 1, b - a - 1) == size && line.size() > name.size() &&
          line.compare(line.size() - name.size() - 1, std::string::npos, "/" + name) == 0) {
        copy = line.substr(b + 2);
      }
    }
    ASSERT_FALSE(copy.empty()) << "not listed: " << e.path;
    EXPECT_EQ(NtfsFixtures::ReadFile((dir_ / "copies" / copy).string()),
              NtfsFixtures::ReadFile((dir_ / "made/source" / e.path).string()))
        << e.path;
  }
  EXPECT_GT(kept, 40u);
  EXPECT_GT(lost, 40u);
#endif
}

}  // namespace
