// Real files written at known sectors of a raw image, separated by zeros and random data: every
// file's start gives a hit of its type, and the random gaps give none.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "Base/Progress.h"
#include "Carve/Scan/FileEndDriver.h"
#include "Carve/Scan/HitTable.h"
#include "DiskAccess/Devices.h"
#include "support/ProbeListing.h"
#include "support/Shell.h"
#include "support/SparseImage.h"
#include "support/WholeFile.h"

namespace {

struct PlacedFile {
  std::string name;
  uint64_t sector;
  uint8_t type;
};

class CarveImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/unearth-carve-XXXXXX";
    const char* dir = mkdtemp(pattern);
    ASSERT_NE(dir, nullptr);
    dir_ = dir;
    saved_ = CurrentVolume;
  }
  void TearDown() override {
    FreeTailBuffer();
    ClearHitTable();
    CurrentVolume = saved_;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string Made(const std::string& name) { return (dir_ / name).string(); }

  // Real files at known sectors of a 32 MiB image, between zeros and random data.
  bool MakeImage() {
    if (RunShellLine("command -v convert >/dev/null && command -v zip >/dev/null && echo ok") != "ok") return false;
    const std::string d = dir_.string();
    int rc = -1;
    RunShellCommand("cd '" + d + "' && convert -size 64x48 gradient:red-blue a.png && convert a.png b.jpg && "
                    "convert a.png c.gif && zip -q e.zip a.png b.jpg && "
                    "printf '%%PDF-1.4\\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\\n2 0 obj<</Type/Pages/Kids[]/Count 0>>"
                    "endobj\\ntrailer<</Root 1 0 R>>\\n%%%%EOF\\n' > d.pdf && "
                    "convert a.png f.bmp && convert a.png g.tif && "
                    "printf '\\r\\n<!DOCTYPE html>\\n<html><body>last</body></html>\\n' > h.html",
                    &rc);
    EXPECT_EQ(rc, 0);
    files_ = {
        {"a.png", 100, 44},   {"b.jpg", 5000, 46},  {"c.gif", 16383, 45},  // across a chunk edge
        {"d.pdf", 20000, 40}, {"e.zip", 30000, 61}, {"f.bmp", 40000, 48},
        {"g.tif", 50000, 51}, {"h.html", kSectors - 3, 79},  // in the last 8 MiB
    };
    image_ = std::make_unique<SparseImage>(kSectors);
    std::mt19937_64 random(2024);
    for (auto [from, to] : {std::pair<uint64_t, uint64_t>{1000, 4999}, {25000, 29999}, {41000, 49999}}) {
      std::vector<uint8_t> noise((to - from) * 512);
      for (auto& b : noise) b = static_cast<uint8_t>(random());
      image_->WriteBytes(from * 512, noise.data(), noise.size());
    }
    for (const PlacedFile& f : files_) image_->WriteFileAt(f.sector, Made(f.name));
    return rc == 0;
  }

  static constexpr uint64_t kSectors = 4 * 16384;  // 32 MiB, four chunks
  std::vector<PlacedFile> files_;
  std::unique_ptr<SparseImage> image_;

  std::filesystem::path dir_;
  VolumeRecord saved_;
};

TEST_F(CarveImageTest, EveryFileStartIsAHitAndRandomGapsGiveNone) {
  if (!MakeImage()) GTEST_SKIP() << "ImageMagick or zip missing";
  const std::vector<PlacedFile>& files = files_;
  SparseImage& image = *image_;

  // The handler's work on each block, as the deep scan does it.
  CurrentVolume = VolumeRecord{};
  CurrentVolume.diskSectors = kSectors;
  CurrentVolume.sectorCount = kSectors;
  ASSERT_TRUE(AllocHitTable(kSectors));
  AllocTailBuffer();
  const int fd = open(image.PathUtf8().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> block(kChunkBytes);
  DeepScanProgress progress{};
  for (uint64_t first = 0; first < kSectors; first += 16384) {
    ASSERT_EQ(pread(fd, block.data(), block.size(), static_cast<off_t>(first * 512)),
              static_cast<ssize_t>(block.size()));
    ScanHitList hits;
    for (uint32_t i = 0; i < 16384; ++i) CarveSignatureAt(block.data(), i, first, hits, progress);
    ProcessPendingForBlock(block.data(), first);
    ASSERT_TRUE(InsertBlockHits(first, hits));
  }
  close(fd);
  FinishPendingItems(kSectors);

  ScanHitList all;
  CollectHits(all, false, false);
  std::map<uint64_t, uint8_t> found;
  for (const ScanHit& h : all) found[h.start] = h.type;
  std::map<uint64_t, uint8_t> expected;
  for (const PlacedFile& f : files) expected[f.sector] = f.type;
  EXPECT_EQ(found, expected);
  EXPECT_EQ(progress.filesFound, files.size());
  for (const ScanHit& h : all) EXPECT_NE(h.subCode, kCarveNeedsData) << h.start;
}

#ifdef UNEARTH_PROBE
// The deep scan itself, through the probe: the hits it lists, the carved files it shows while
// scanning, and their copies.
TEST_F(CarveImageTest, TheProbeListsEveryFileStartAndCopiesTheCarvedFiles) {
  std::string output;
  RunProbe(UNEARTH_PROBE, "deep", output);
  if (output.find("--list-hits") == std::string::npos) GTEST_SKIP() << "the probe has no deep --list-hits";
  if (!MakeImage()) GTEST_SKIP() << "ImageMagick or zip missing";
  const std::string out = (dir_ / "out").string();
  ASSERT_TRUE(RunProbe(UNEARTH_PROBE, "deep " + ShellQuote(image_->PathUtf8()) + " --list-hits --out " + ShellQuote(out),
                       output))
      << output;
  std::map<uint64_t, uint32_t> hits;
  std::map<uint64_t, uint64_t> sizes;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("hit\t", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    uint32_t type = 0, sub = 0;
    uint64_t start = 0, size = 0;
    fields >> type >> sub >> start >> size;
    hits[start] = type;
    sizes[start] = size;
  }
  std::map<uint64_t, uint32_t> expected;
  for (const PlacedFile& f : files_) expected[f.sector] = f.type;
  EXPECT_EQ(hits, expected) << output;
  // The last file, a page in the image's last three sectors, ends with its "</html>" line.
  EXPECT_EQ(sizes[kSectors - 3], std::filesystem::file_size(Made("h.html")));

  // Every file was shown while scanning and copied: each copy begins with the file's bytes.
  for (const PlacedFile& f : files_) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx.", static_cast<unsigned long long>(f.sector));
    const std::string name = hex + f.name.substr(f.name.find('.') + 1);
    EXPECT_NE(output.find("/" + name + "\n"), std::string::npos) << name << "\n" << output;
    std::string copied;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out)) {
      if (entry.path().filename() == name) copied = entry.path().string();
    }
    ASSERT_FALSE(copied.empty()) << name;
    const std::string a = SlurpFile<std::string>(Made(f.name));
    const std::string b = SlurpFile<std::string>(copied);
    ASSERT_GE(b.size(), a.size()) << name;
    EXPECT_EQ(b.substr(0, a.size()), a) << name;
    // Pictures and pages whose format says where they end come out whole and no longer: the GIF
    // across the chunk edge too, and the page in the image's last sectors.
    if (f.type == 44 || f.type == 45 || f.type == 79) {
      EXPECT_EQ(b.size(), a.size()) << name;
    }
  }
}
#endif

}  // namespace
