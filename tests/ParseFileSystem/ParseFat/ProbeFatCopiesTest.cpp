// FAT12, FAT16 and FAT32 volumes whose two FATs differ (make-fat-copies.sh: the first zeroed, the
// second zeroed, both damaged in different places, one file's chain whole in neither copy): the
// free space of the partition record, counted in the table the volume is read by; and end to end
// through unearth-probe: the quick scan's copies and the deep scan's files are every live file's
// own bytes, unmarked, read from the entries that hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "FatTestSupport.h"
#include "FoundFiles/VolumeRecord.h"
#include "ParseFileSystem/ParseFat/FatBoot.h"
#include "support/CrashTestFiles.h"
#include "support/FixtureCache.h"
#include "support/ProbeListing.h"
#include "support/RebuiltVolumePlaces.h"
#include "support/Shell.h"
#include "support/WholeFile.h"

namespace probe_fat_copies_test {

namespace fs = std::filesystem;

SharedFixture CopiesFixture() {
  return ScriptFixtureSet("fat-copies", std::string(UNEARTH_SOURCE_DIR) + "/tests/fixtures/make-fat-copies.sh",
                          {"dpkg-query -W dosfstools mtools faketime sleuthkit"});
}

// The free sectors of the partition record of an image, as the device lists show them.
uint64_t PartitionFreeSectors(const std::string& image) {
  OwnedDiskHandle handle;
  uint8_t boot[512];
  if (!OpenImageFile(Utf8ToUtf16(image), handle.Get()) || !ReadSectors(handle.Get(), boot, 0, 1)) return UINT64_MAX;
  VolumeRecord disk, partition;
  MakeFatPartitionRecord(partition, boot, disk, handle.Get(), 0, std::filesystem::file_size(image) / 512);
  return partition.freeSectors;
}

// Whichever copy is damaged, the free space is the intact volume's, as fsck.fat counts it there
// (one sector per cluster); a volume already read counts it in the table it holds, reading nothing.
TEST(FatCopiesFreeSpace, CountedInTheTableTheVolumeIsReadBy) {
  const SharedFixture copies = CopiesFixture();
  ASSERT_TRUE(copies.error.empty()) << copies.error;
  for (const std::string kind : {"fat12", "fat16", "fat32"}) {
    SCOPED_TRACE(kind);
    const std::string intact = (fs::path(copies.dir) / (kind + ".img")).string();
    // fsck.fat -n -v ends with "<files> files, <used>/<all> clusters".
    const std::string report = RunShellCommand("PATH=$PATH:/usr/sbin:/sbin fsck.fat -n -v '" + intact + "' 2>&1");
    std::smatch clusters;
    ASSERT_TRUE(std::regex_search(report, clusters, std::regex(R"((\d+)/(\d+) clusters)"))) << report;
    const uint64_t freeSectors = std::stoull(clusters[2]) - std::stoull(clusters[1]);
    EXPECT_EQ(PartitionFreeSectors(intact), freeSectors);
    for (const char* damage : {"-fat1zero", "-fat2zero", "-split"}) {
      const std::string image = (fs::path(copies.dir) / (kind + damage + ".img")).string();
      EXPECT_EQ(PartitionFreeSectors(image), freeSectors) << damage;
      OpenedFatVolume v;
      ASSERT_TRUE(OpenFatImage(image, v));
      LoadVolumeFat(nullptr, v.volume, v.device.Get());
      v.volume.devicePath = u"/nonexistent/unearth-gone.img";
      v.volume.freeSectors = 0;
      EXPECT_EQ(ComputeFatFreeSectors(v.volume), 1u) << damage;
      EXPECT_EQ(v.volume.freeSectors, freeSectors) << damage;
    }
  }
}

#ifdef UNEARTH_PROBE

// "PATH" -> bytes of every live file of one kind of volume.
std::map<std::string, std::string> LiveFiles(const fs::path& dir, const std::string& kind) {
  std::map<std::string, std::string> files;
  std::istringstream manifest(SlurpFile<std::string>((dir / "MANIFEST").string()));
  for (std::string line; std::getline(manifest, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || line.substr(0, tab) != kind) continue;
    const std::string path = line.substr(tab + 1);
    files[path] = SlurpFile<std::string>((dir / "src" / kind / path).string());
  }
  return files;
}

// The path below the volume's folder of a file copied to out (the first folder is the volume's).
std::string BelowVolume(const fs::path& out, const fs::path& file) {
  const std::string rel = fs::relative(file, out).string();
  const size_t slash = rel.find('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

class ProbeFatCopies : public ::testing::TestWithParam<const char*> {};

TEST_P(ProbeFatCopies, QuickScanCopiesEveryLiveFileExactAndUnmarked) {
  const SharedFixture copies = CopiesFixture();
  ASSERT_TRUE(copies.error.empty()) << copies.error;
  const std::string image = GetParam();
  const std::string kind = image.substr(0, image.find('-'));
  const std::map<std::string, std::string> live = LiveFiles(copies.dir, kind);
  ASSERT_GE(live.size(), 30u);
  TempFolder scratch("unearth-fatcopies");
  const fs::path out = fs::path(scratch.Path()) / "quick";
  std::string output;
  ASSERT_TRUE(RunProbe(UNEARTH_PROBE, "recover " + ShellQuote((fs::path(copies.dir) / image).string()) + " " +
                                          ShellQuote(out.string()),
                       output))
      << output.substr(0, 3000);
  EXPECT_EQ(output.find("marked:"), std::string::npos) << output.substr(0, 3000);
  std::map<std::string, std::string> copied;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (entry.is_regular_file()) copied[BelowVolume(out, entry.path())] = SlurpFile<std::string>(entry.path().string());
  }
  for (const auto& [path, bytes] : live) {
    SCOPED_TRACE(path);
    const auto it = copied.find(path);
    ASSERT_NE(it, copied.end()) << "not copied";
    EXPECT_TRUE(it->second == bytes) << "other bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Damaged, ProbeFatCopies,
                         ::testing::Values("fat12-fat1zero.img", "fat12-fat2zero.img", "fat12-split.img",
                                           "fat16-fat1zero.img", "fat16-fat2zero.img", "fat16-split.img",
                                           "fat32-fat1zero.img", "fat32-fat2zero.img", "fat32-split.img"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           name = name.substr(0, name.find('.'));
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

// The deep scan lists the live volume by the same walk: each live file once in its volume, with its
// own bytes and no mark, where both copies are damaged.
TEST(ProbeFatCopiesDeep, SplitDamageGivesEveryLiveFileExactAndUnmarked) {
  const SharedFixture copies = CopiesFixture();
  ASSERT_TRUE(copies.error.empty()) << copies.error;
  for (const std::string kind : {"fat12", "fat16", "fat32"}) {
    SCOPED_TRACE(kind);
    const std::map<std::string, std::string> live = LiveFiles(copies.dir, kind);
    TempFolder scratch("unearth-fatcopies-deep");
    const fs::path out = fs::path(scratch.Path()) / "out";
    std::string output;
    ASSERT_TRUE(RunProbe(UNEARTH_PROBE, "deep " + ShellQuote((fs::path(copies.dir) / (kind + "-split.img")).string()) +
                                            " --places --out " + ShellQuote(out.string()),
                         output))
        << output.substr(0, 3000);
    const uint32_t fsKind = kind == "fat32" ? kFsKindFat32 : kFsKindFat16;
    std::set<std::string> seen;
    for (const FilePlace& p : ParseFilePlaces(output)) {
      if (p.fsKind != fsKind) continue;
      const std::string rel = p.path.substr(1);
      const std::string path = rel.substr(rel.find('/') + 1);
      const auto it = live.find(path);
      if (it == live.end()) continue;
      SCOPED_TRACE(path);
      seen.insert(path);
      EXPECT_FALSE(p.guessed || p.overwritten);
      EXPECT_TRUE(SlurpFile<std::string>((out / rel).string()) == it->second) << "other bytes";
    }
    EXPECT_EQ(seen.size(), live.size());
  }
}

#endif  // UNEARTH_PROBE

}  // namespace probe_fat_copies_test
