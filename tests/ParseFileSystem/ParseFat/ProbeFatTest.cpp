// The quick scan of FAT12, FAT16 and FAT32 volumes end to end through unearth-probe (partitions,
// QuickParseFileSys, the found-file store, the copier): whole-volume images and the partitions of
// a DOS-labelled disk are listed as fls lists them, and their files come back byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Base/ConfigStore.h"
#include "FatTestSupport.h"
#include "support/ProbeListing.h"

#ifdef UNEARTH_PROBE
namespace {

namespace fs = std::filesystem;

struct ProbeCase {
  const char* name;
  const char* image;
  const char* probeOptions;  // which partition of the disk
  const char* flsOptions;    // where that partition starts
  bool windowsDeleted;       // DELSHORT.TXT lost the high word of its first cluster
};
const ProbeCase kProbeCases[] = {
    {"fat12", "fat12.img", "", "", false},
    {"fat16", "fat16.img", "", "", false},
    {"fat32", "fat32.img", "", "", false},
    {"fat32windel", "fat32-windel.img", "", "", true},
    {"part1fat12", "fat-parts.img", "--part 1", "-o 2048", false},
    {"part2fat16", "fat-parts.img", "--part 2", "-o 124928", false},
    {"part3fat32", "fat-parts.img", "--part 3", "-o 247808", false},
};

TEST(ProbeFatOptions, PartitionNumbersErrorsAndOutputFolders) {
  REQUIRE_FAT_FIXTURES();
  const std::string image = FatFixtures::Get().File("fat12.img");
  std::string output;
  for (const char* part : {"-1", "0", "x", "1x"}) {
    int exitCode = -1;
    RunShellCommand(ShellQuote(UNEARTH_PROBE) + " list " + ShellQuote(image) + " --part " + part + " 2>&1", &exitCode);
    EXPECT_EQ(exitCode, 2) << part;
  }
  EXPECT_FALSE(RunProbe(UNEARTH_PROBE, "list /nonexistent/disk.img", output));
  EXPECT_NE(output.find("could not be opened for reading (No such file or directory)"), std::string::npos) << output;

  // OUTDIR is made with its parents.
  char pattern[] = "/tmp/unearth-probe-fat-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string out = std::string(pattern) + "/not/yet/there";
  ASSERT_TRUE(RunProbe(UNEARTH_PROBE, "recover " + ShellQuote(image) + " " + ShellQuote(out), output)) << output;
  EXPECT_TRUE(fs::is_directory(out));
  fs::remove_all(pattern);
}

// The root of fat32-longroot.img starts with a name of 200 characters.
TEST(ProbeFatLongRoot, WholeVolumeIsRecovered) {
  REQUIRE_FAT_FIXTURES();
  const FatFixtures& fx = FatFixtures::Get();
  const std::string image = fx.File("fat32-longroot.img");
  std::ifstream manifest(fx.File("longroot.txt"));
  std::string line;
  ASSERT_TRUE(std::getline(manifest, line));
  const std::string longName = line.substr(0, line.find('\t'));
  ASSERT_EQ(Utf8ToUtf16(longName).size(), 200u);

  std::map<std::u16string, ProbeEntry> listed;
  std::string output;
  ASSERT_TRUE(ProbeListing(UNEARTH_PROBE, image, "", listed, output)) << output;
  ExpectProbeMatchesFls(listed, FlsListing(image, true, ""), GetDeletedNameChar());
  ASSERT_EQ(listed.size(), 3u) << output;

  char pattern[] = "/tmp/unearth-probe-fat-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string out = std::string(pattern) + "/out";
  ASSERT_TRUE(RunProbe(UNEARTH_PROBE, "recover " + ShellQuote(image) + " " + ShellQuote(out), output)) << output;
  EXPECT_NE(output.find("written 3\nfailed 0"), std::string::npos) << output;
  std::vector<fs::path> volumes;
  for (const auto& e : fs::directory_iterator(out)) volumes.push_back(e.path());
  ASSERT_EQ(volumes.size(), 1u);
  for (const auto& [path, source] : {std::pair<std::string, const char*>{longName, "a.txt"}, {"c.txt", "c.txt"},
                                     {"gone1.txt", "gone1.txt"}}) {
    EXPECT_EQ(ReadFileBytes((volumes[0] / path).string()), ReadFileBytes(fx.Source(source))) << path;
  }
  fs::remove_all(pattern);
}

class ProbeFatTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeFatTest, ListsLikeFlsAndRecoversItsFiles) {
  REQUIRE_FAT_FIXTURES();
  const FatFixtures& fx = FatFixtures::Get();
  const ProbeCase& c = GetParam();
  const std::string image = fx.File(c.image);
  std::map<std::u16string, ProbeEntry> listed;
  std::string output;
  ASSERT_TRUE(ProbeListing(UNEARTH_PROBE, image, c.probeOptions, listed, output)) << output;
  ExpectProbeMatchesFls(listed, FlsListing(image, true, c.flsOptions), GetDeletedNameChar());
  uint32_t listedFiles = 0;
  for (const auto& [path, e] : listed) listedFiles += e.folder ? 0 : 1;

  char pattern[] = "/tmp/unearth-probe-fat-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string out = std::string(pattern) + "/out";
  ASSERT_TRUE(RunProbe(UNEARTH_PROBE, "recover " + ShellQuote(image) + " " + ShellQuote(out) + " " + c.probeOptions,
                       output))
      << output;
  EXPECT_NE(output.find("written " + std::to_string(listedFiles) + "\nfailed 0"), std::string::npos) << output;
  std::vector<fs::path> volumes;
  for (const auto& e : fs::directory_iterator(out)) volumes.push_back(e.path());
  ASSERT_EQ(volumes.size(), 1u);  // one folder, named by the volume's caption

  // Every live file (the fragmented big.bin too) and every freshly deleted contiguous file.
  const std::string tag = Utf16ToUtf8(std::u16string(1, GetDeletedNameChar()));
  const std::pair<std::string, const char*> files[] = {
      {"a.txt", "a.txt"},
      {"c.txt", "c.txt"},
      {"big.bin", "big.bin"},
      {"Résumé café.txt", "Résumé café.txt"},
      {"DIR1/Sub Dir Long/inner file.txt", "inner file.txt"},
      {"Deleted long name.txt", "Deleted long name.txt"},
      {"frag1.bin", "frag1.bin"},
      {"frag3.bin", "frag3.bin"},
      {"Fragmented deleted.bin", "Fragmented deleted.bin"},
      {tag + "ELSHORT.TXT", "DELSHORT.TXT"},
      {tag + "ELDIR/" + tag + "one1.txt", "gone1.txt"},
      {tag + "ELDIR/" + tag + "one2.txt", "gone2.txt"},
  };
  for (const auto& [path, source] : files) {
    // Restoring the high word is the deleted-entry recovery's work after a deep scan.
    if (c.windowsDeleted && std::string(source) == "DELSHORT.TXT") continue;
    const fs::path recovered = volumes[0] / path;
    ASSERT_TRUE(fs::is_regular_file(recovered)) << recovered;
    EXPECT_EQ(ReadFileBytes(recovered.string()), ReadFileBytes(fx.Source(source))) << path;
  }
  // The deleted fragmented file as icat -r recovers it: over free clusters only.
  const auto fls = FlsListing(image, true, c.flsOptions);
  const auto deleted = fls.find(u"FRAGMENTED DELETED.BIN");
  ASSERT_NE(deleted, fls.end());
  const std::string icatOut = std::string(pattern) + "/icat.bin";
  RunShellCommand("icat -r " + std::string(c.flsOptions) + " " + ShellQuote(image) + " " + deleted->second.inode +
                  " > " + ShellQuote(icatOut));
  EXPECT_EQ(ReadFileBytes((volumes[0] / "Fragmented deleted.bin").string()), ReadFileBytes(icatOut));

  // Names of 195 to 255 characters (up to 20 long-name entries), live and deleted.
  for (const auto& f : fx.LongNamedFiles()) {
    const fs::path recovered = volumes[0] / Utf16ToUtf8(f.path);
    ASSERT_TRUE(fs::is_regular_file(recovered)) << recovered;
    EXPECT_EQ(ReadFileBytes(recovered.string()), ReadFileBytes(fx.Source(f.source))) << recovered;
  }
  fs::remove_all(pattern);
}

INSTANTIATE_TEST_SUITE_P(Images, ProbeFatTest, ::testing::ValuesIn(kProbeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
#endif
