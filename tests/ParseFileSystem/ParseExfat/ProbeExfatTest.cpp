// The quick scan of exFAT volumes end to end through unearth-probe (partitions, QuickParseFileSys,
// the found-file store, the copier): the fixture volumes, whole, as the partition of a DOS-labelled
// disk and on 4096-byte sectors, are listed as fls lists them, and every file written comes back
// byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Base/Paths.h"
#include "ExfatTestSupport.h"
#include "ParseFileSystem/UnsureFiles.h"
#include "support/ProbeListing.h"

#ifdef UNEARTH_PROBE
namespace {

using namespace exfat_test;
namespace fs = std::filesystem;

constexpr uint64_t kPartitionStart = 2048;

// exfat.img as partition 1 (type 7) of a sparse 80 MiB disk, made once; empty when that failed.
const std::string& PartitionedExfatImage() {
  static const std::string path = [] {
    const std::string disk = ExfatFixtures::Get().Scratch("exfat-disk.img");
    const std::string command =
        "truncate -s 80M " + ShellQuote(disk) + " && printf 'label: dos\\nunit: sectors\\nstart=" +
        std::to_string(kPartitionStart) + ", size=131072, type=7\\n' | PATH=$PATH:/usr/sbin:/sbin sfdisk -q " +
        ShellQuote(disk) + " > /dev/null && dd if=" + ShellQuote(ExfatFixtures::Get().File("exfat.img")) +
        " of=" + ShellQuote(disk) + " bs=512 seek=" + std::to_string(kPartitionStart) +
        " conv=notrunc,sparse status=none";
    return std::system(command.c_str()) == 0 ? disk : std::string();
  }();
  return path;
}

// Path -> bytes of the 800 files of exfat800.img.
std::map<std::u16string, std::vector<uint8_t>> ManyFiles() {
  std::map<std::u16string, std::vector<uint8_t>> files;
  for (int i = 0; i < 800; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "file%03d.txt", i);
    files[Utf8ToUtf16(name)] = Content(name, 100);
  }
  return files;
}

struct ProbeCase {
  const char* name;
  bool partitioned;  // exfat.img inside the disk, else the image itself
  const char* image;
};
const ProbeCase kProbeCases[] = {
    {"exfat", false, "exfat.img"},
    {"root800", false, "exfat800.img"},
    {"partition", true, "exfat.img"},
    {"longroot", false, "exfat-long.img"},
    {"sectors4096", false, "exfat4k.img"},
};

class ProbeExfatTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeExfatTest, ListsLikeFlsAndRecoversEveryFile) {
  REQUIRE_EXFAT_FIXTURES();
  const ExfatFixtures& fx = ExfatFixtures::Get();
  const ProbeCase& c = GetParam();
  if (std::string(c.image) == "exfat4k.img" && !fx.Sectors4kProblem().empty()) GTEST_SKIP() << fx.Sectors4kProblem();
  const std::string image = c.partitioned ? PartitionedExfatImage() : fx.File(c.image);
  ASSERT_FALSE(image.empty()) << "could not make the partitioned disk (sfdisk missing?)";
  if (std::string(c.image) == "exfat4k.img") {
    char boot[512] = {};
    std::ifstream(image, std::ios::binary).read(boot, sizeof boot);
    ASSERT_EQ(boot[108], 12);  // BytesPerSectorShift: 4096-byte sectors
  }
  const std::string probeOptions = c.partitioned ? "--part 1" : "";
  const std::string flsOptions = "-f exfat" + (c.partitioned ? " -o " + std::to_string(kPartitionStart) : "");
  std::map<std::u16string, ProbeEntry> listed;
  std::string output;
  ASSERT_TRUE(ProbeListing(UNEARTH_PROBE, image, probeOptions, listed, output)) << output;
  ExpectProbeMatchesFls(listed, FlsListing(image, true, flsOptions), u'\0');

  char pattern[] = "/tmp/unearth-probe-exfat-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string out = std::string(pattern) + "/out";
  ASSERT_TRUE(RunProbe(UNEARTH_PROBE, "recover " + ShellQuote(image) + " " + ShellQuote(out) + " " + probeOptions,
                       output))
      << output;
  std::vector<fs::path> volumes;
  for (const auto& e : fs::directory_iterator(out)) volumes.push_back(e.path());
  ASSERT_EQ(volumes.size(), 1u);  // one folder, named by the volume's caption

  // Every file written, live or deleted: contiguous, FAT-chained and fragmented (a deleted
  // fragmented file keeps its FAT chain).
  const std::string which = c.image;
  const auto files = which == "exfat800.img" ? ManyFiles() : which == "exfat-long.img" ? fx.LongRootFiles() : fx.Files();
  EXPECT_NE(output.find("written " + std::to_string(files.size()) + "\nfailed 0"), std::string::npos) << output;
  for (const auto& [path, bytes] : files) {
    // Names of more than 255 bytes of UTF-8 are cut to fit.
    std::u16string target = path;
    FitLastPathPartToNameLimit(target);
    const fs::path recovered = volumes[0] / Utf16ToUtf8(target);
    ASSERT_TRUE(fs::is_regular_file(recovered)) << recovered;
    EXPECT_EQ(ReadFileBytes(recovered.string()), bytes) << recovered;
  }
  fs::remove_all(pattern);
}

// Deleted files whose second cluster a live file took since. The one that followed the FAT comes
// back as icat -r gives it: over free clusters only, never through the live file or a chain into
// it. The contiguous one keeps its run in its entry set: it reads its own clusters in place, so it
// loses the taken cluster and no more. Both say that a live file took some of their clusters.
TEST(ProbeExfatReuse, DeletedFilesReadTheirOwnRunOrSkipClustersOfLiveFiles) {
  REQUIRE_EXFAT_FIXTURES();
  const ExfatFixtures& fx = ExfatFixtures::Get();
  const std::string image = fx.File("exfat-reuse.img");
  std::map<std::u16string, ProbeEntry> listed;
  std::string output;
  ASSERT_TRUE(ProbeListing(UNEARTH_PROBE, image, "", listed, output)) << output;
  const auto fls = FlsListing(image, true, "-f exfat");
  ExpectProbeMatchesFls(listed, fls, u'\0');

  char pattern[] = "/tmp/unearth-probe-exfat-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string out = std::string(pattern) + "/out";
  ASSERT_TRUE(RunProbe(UNEARTH_PROBE, "recover " + ShellQuote(image) + " " + ShellQuote(out), output)) << output;
  std::vector<fs::path> volumes;
  for (const auto& e : fs::directory_iterator(out)) volumes.push_back(e.path());
  ASSERT_EQ(volumes.size(), 1u);
  for (const auto& [path, bytes] : fx.ReuseLiveFiles()) {
    EXPECT_EQ(ReadFileBytes((volumes[0] / Utf16ToUtf8(path)).string()), bytes) << Utf16ToUtf8(path);
  }
  ASSERT_EQ(fx.ReusedDeletedFiles(), (std::vector<std::u16string>{u"gone contiguous.bin", u"gone chained.bin"}));

  const auto chained = fls.find(FoldAscii(u"gone chained.bin"));
  ASSERT_NE(chained, fls.end());
  const std::string peer = std::string(pattern) + "/icat.bin";
  RunShellCommand("icat -r -f exfat " + ShellQuote(image) + " " + chained->second.inode + " > " + ShellQuote(peer));
  const std::vector<uint8_t> skipped = ReadFileBytes(peer);
  ASSERT_FALSE(skipped.empty());
  EXPECT_EQ(ReadFileBytes((volumes[0] / "gone chained.bin").string()), skipped);

  OpenedExfatVolume v;
  ASSERT_TRUE(OpenExfatImage(image, v));
  ExfatGeometry g;
  ASSERT_TRUE(GetExfatGeometry(v.volume, g));
  const size_t cluster = static_cast<size_t>(g.clusterBytes);
  std::vector<uint8_t> inPlace = Content("gone contiguous", 5 * cluster - 100);
  const std::vector<uint8_t> newer = fx.ReuseLiveFiles().at(u"newer one.txt");
  std::fill(inPlace.begin() + cluster, inPlace.begin() + 2 * cluster, 0);
  std::copy(newer.begin(), newer.end(), inPlace.begin() + cluster);
  EXPECT_EQ(ReadFileBytes((volumes[0] / "gone contiguous.bin").string()), inPlace);

  ParseOpened(v);
  MarkUnsureFiles(v.volume);
  for (const std::u16string& path : fx.ReusedDeletedFiles()) {
    const FileRecord* r = FindByPath(v.volume, path);
    ASSERT_NE(r, nullptr) << Utf16ToUtf8(path);
    EXPECT_TRUE(r->flags & kFlagOverwritten) << Utf16ToUtf8(path);
  }
  for (const auto& [path, bytes] : fx.ReuseLiveFiles()) {
    ASSERT_NE(FindByPath(v.volume, path), nullptr) << Utf16ToUtf8(path);
    EXPECT_FALSE(HasUnsureBytes(*FindByPath(v.volume, path))) << Utf16ToUtf8(path);
  }
  fs::remove_all(pattern);
}

INSTANTIATE_TEST_SUITE_P(Images, ProbeExfatTest, ::testing::ValuesIn(kProbeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
#endif
