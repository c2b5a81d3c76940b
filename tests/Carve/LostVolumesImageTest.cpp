// Lost and damaged volumes on disks made by the real tools (tests/fixtures/make-lost-volumes.sh:
// mkfs.fat and mtools, mkfs.exfat with the exFAT generator, mkntfs with the libntfs-3g generator,
// sfdisk), driven through unearth-probe and compared with the manifest of their files (path, size,
// SHA-256) written before anything was lost:
//   - partitions under the 50 MiB floor whose file system is recognised are listed and read;
//   - volumes made by the Linux tools (any geometry, hidden sectors absolute or relative to their
//     EBR) are found from their boot sectors once the partition table is gone;
//   - an image cut short lists the volume that runs past its end, says once how many MiB are
//     missing and fails only the files whose data lies past the end;
//   - a volume quick-formatted over gives its old files back, named and in their folders, beside
//     the new one.
// Every file of an NTFS volume the deep scan gives must lie inside the partition it came from.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FoundFiles/VolumeRecord.h"
#include "support/CrashTestFiles.h"
#include "support/LostVolumeDisks.h"
#include "support/NtfsFixtures.h"
#include "support/RebuiltVolumePlaces.h"
#include "support/Shell.h"

namespace fs = std::filesystem;

namespace {

struct ManifestFile {
  std::string path;
  uint64_t size = 0;
  std::string sha256;
};

// The manifest's files of one volume of one disk.
std::vector<ManifestFile> Manifest(const std::string& disk, const std::string& volume) {
  std::vector<ManifestFile> out;
  std::ifstream in(LostDisks::Get().File("manifest.txt"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string d, v, path, size, sha;
    if (!std::getline(f, d, '\t') || !std::getline(f, v, '\t') || !std::getline(f, path, '\t') ||
        !std::getline(f, size, '\t') || !std::getline(f, sha))
      continue;
    if (d == disk && v == volume) out.push_back({path, std::stoull(size), sha});
  }
  return out;
}

// SHA-256 of every file under dir, by its path from dir.
std::map<std::string, std::string> Hashes(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  std::istringstream lines(
      RunShellCommand("cd " + ShellQuote(dir.string()) + " && find . -type f -print0 | xargs -0 -r sha256sum"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() > 68) out[line.substr(68)] = line.substr(0, 64);  // "<hash>  ./<path>"
  }
  return out;
}

// What `unearth-probe deep|list|recover` printed, split by kind of line.
struct ProbeRun {
  int code = -1;
  std::string output;  // standard output and error together
  struct Volume {
    uint32_t fsKind = 0;
    uint64_t start = 0;
    std::string caption;
  };
  std::map<std::string, Volume> volumes;  // by two-digit number
  std::vector<std::string> ntfsLines, messages, failures;
  // Files: "/caption/path" -> size.
  std::map<std::string, uint64_t> files;

  std::string CaptionAt(uint32_t fsKind, uint64_t start) const {
    for (const auto& [n, v] : volumes) {
      if (v.fsKind == fsKind && v.start == start) return v.caption;
    }
    return {};
  }
};

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> f;
  std::istringstream in(line);
  for (std::string part; std::getline(in, part, '\t');) f.push_back(part);
  return f;
}

ProbeRun Probe(const std::string& args) {
  ProbeRun run;
  run.output = RunShellCommand(ShellQuote(UNEARTH_PROBE) + " " + args + " 2>&1", &run.code);
  std::istringstream lines(run.output);
  std::string line;
  while (std::getline(lines, line)) {
    const std::vector<std::string> f = Fields(line);
    if (f.size() == 7 && f[0] == "volume") {
      run.volumes[f[1]] = {static_cast<uint32_t>(std::stoul(f[2])), std::stoull(f[4]), f[6]};
    } else if (f.size() == 4 && f[0] == "f") {
      run.files[f[3]] = std::stoull(f[2]);
    } else if (line.rfind("ntfs ", 0) == 0) {
      run.ntfsLines.push_back(line);
    } else if (line.rfind("message: ", 0) == 0) {
      run.messages.push_back(line.substr(9));
    } else if (line.rfind("unearth-probe: failed: ", 0) == 0) {
      run.failures.push_back(line.substr(23));
    }
  }
  return run;
}

std::vector<uint8_t> ReadAt(const std::string& file, uint64_t offset, size_t count) {
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> bytes(count);
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count))) bytes.clear();
  return bytes;
}

// The manifest's files as copies under outDir/<caption>/: how many are there with their bytes, and
// the paths of those that are there with other bytes.
size_t ExactCopies(const std::vector<ManifestFile>& manifest, const fs::path& outDir, const std::string& caption,
                   std::vector<std::string>* wrong = nullptr) {
  const std::map<std::string, std::string> hashes = Hashes(outDir / caption);
  size_t exact = 0;
  for (const ManifestFile& m : manifest) {
    const auto it = hashes.find(m.path);
    if (it == hashes.end()) continue;
    if (it->second == m.sha256) {
      ++exact;
    } else if (wrong) {
      wrong->push_back(m.path);
    }
  }
  return exact;
}

class LostVolumes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LostDisks::Get().Error().empty()) << LostDisks::Get().Error();
    ASSERT_FALSE(work_.Path().empty());
    out_ = work_.Path();
  }
  static std::string File(const std::string& name) { return ShellQuote(LostDisks::Get().File(name)); }
  fs::path out_;

 private:
  TempFolder work_{"unearth-lostvol"};
};

}  // namespace

// A 30 MiB FAT16 and a 48 MiB exFAT partition are listed and read whole; the 10 MiB partition
// without a file system stays under the floor.
TEST_F(LostVolumes, PartitionsUnderTheFloorWithAFileSystemAreListedAndRead) {
  const ProbeRun parts = Probe("parts " + File("small.img"));
  ASSERT_EQ(parts.code, 0) << parts.output;
  EXPECT_NE(parts.output.find("2048\t61440\tpartition\tFAT16\tSMALL16\n"), std::string::npos) << parts.output;
  EXPECT_NE(parts.output.find("65536\t98304\tpartition\texFAT\tEXVOL\n"), std::string::npos) << parts.output;
  EXPECT_EQ(parts.output.find("167936\t"), std::string::npos) << parts.output;

  const ProbeRun recovered = Probe("recover " + File("small.img") + " " + ShellQuote((out_ / "small").string()));
  ASSERT_EQ(recovered.code, 0) << recovered.output.substr(0, 3000);
  for (const char* volume : {"SMALL16", "EXVOL"}) {
    const std::vector<ManifestFile> manifest = Manifest("small.img", volume);
    ASSERT_GT(manifest.size(), 20u) << volume;
    std::string caption;
    for (const auto& entry : fs::directory_iterator(out_ / "small")) {
      if (entry.path().filename().string().find(volume) != std::string::npos) caption = entry.path().filename();
    }
    ASSERT_FALSE(caption.empty()) << volume;
    EXPECT_EQ(ExactCopies(manifest, out_ / "small", caption), manifest.size()) << volume;
  }
}

// With the MBR and the EBRs zeroed, each volume made by mkfs.fat or mkntfs comes back from its boot
// sector, with its label, its folders' names and every file's bytes.
TEST_F(LostVolumes, LinuxMadeVolumesAreFoundFromTheirBootSectors) {
  const ProbeRun run = Probe("deep " + File("lost.img") + " --rebuild --places --out " + ShellQuote(out_.string()));
  ASSERT_EQ(run.code, 0) << run.output.substr(0, 3000);
  struct Expected {
    const char* volume;
    uint32_t fsKind;
    uint64_t start;
  };
  for (const Expected& e : {Expected{"LNXFAT", 10, 4096}, Expected{"NTFS", 12, 129024}, Expected{"RELFAT", 10, 294912}}) {
    SCOPED_TRACE(e.volume);
    const std::string caption = run.CaptionAt(e.fsKind, e.start);
    ASSERT_FALSE(caption.empty()) << run.output.substr(0, 3000);
    if (e.fsKind == 10) {
      EXPECT_NE(caption.find(e.volume), std::string::npos) << caption;
    }
    const std::vector<ManifestFile> manifest = Manifest("linux.img", e.volume);
    ASSERT_GT(manifest.size(), 15u);
    EXPECT_EQ(ExactCopies(manifest, out_, caption), manifest.size());
  }
  // No folder of these volumes is left without its name.
  EXPECT_EQ(run.output.find("/Dir0"), std::string::npos);
  EXPECT_GT(ExpectFilesInsideTheirVolumes(ParseFilePlaces(run.output), {{"NTFS", 129024, 163840}}, {kFsKindNtfs}),
            0u);
}

// A disk image cut 40 MiB into its NTFS partition, and a bare FAT16 volume cut 24 MiB short: the
// volume is listed and marked, the user is told once how much is missing (by `list` and `parts`), the
// files whose data lies before the cut come back whole and the others fail because their data lies
// past the end.
TEST_F(LostVolumes, AnImageCutShortListsItsVolumeAndFailsOnlyWhatLiesPastTheEnd) {
  struct Case {
    const char* disk;
    const char* volume;
    const char* missing;
  };
  for (const Case& c : {Case{"cut.img", "CUTVOL", "40 MiB"}, Case{"cutfat.img", "CUTFAT", "24 MiB"}}) {
    SCOPED_TRACE(c.disk);
    const std::vector<ManifestFile> manifest = Manifest(c.disk, c.volume);
    ASSERT_GE(manifest.size(), 40u);
    const ProbeRun list = Probe("list " + File(c.disk));
    ASSERT_EQ(list.code, 0) << list.output.substr(0, 2000);
    EXPECT_NE(list.output.find(std::string("the image is cut short: ") + c.missing), std::string::npos)
        << list.output.substr(0, 2000);
    // `parts` says it too, of a partitioned disk and of a bare volume alike.
    const ProbeRun parts = Probe("parts " + File(c.disk));
    EXPECT_NE(parts.output.find(std::string("the image is cut short: ") + c.missing), std::string::npos)
        << parts.output.substr(0, 2000);
    size_t listed = 0;
    for (const ManifestFile& m : manifest) {
      for (const auto& [path, size] : list.files) listed += path.size() > m.path.size() && path.ends_with("/" + m.path);
    }
    EXPECT_EQ(listed, manifest.size());

    const fs::path to = out_ / c.disk;
    const ProbeRun recovered = Probe("recover " + File(c.disk) + " " + ShellQuote(to.string()));
    std::string caption;
    for (const auto& entry : fs::directory_iterator(to)) caption = entry.path().filename();
    std::vector<std::string> wrong;
    const size_t exact = ExactCopies(manifest, to, caption, &wrong);
    EXPECT_TRUE(wrong.empty()) << wrong.front();
    EXPECT_GT(exact, 0u);
    EXPECT_FALSE(recovered.failures.empty());
    EXPECT_EQ(exact + recovered.failures.size(), manifest.size());
    for (const std::string& failure : recovered.failures) {
      EXPECT_NE(failure.find("lies past the end of the device"), std::string::npos) << failure;
    }
  }
  // The deep scan tells the user through the message path, once, and the caption says so too.
  const ProbeRun deep = Probe("deep " + File("cut.img"));
  ASSERT_EQ(deep.messages.size(), 1u) << deep.output.substr(0, 2000);
  EXPECT_NE(deep.messages[0].find("40 MiB"), std::string::npos) << deep.messages[0];
  EXPECT_NE(deep.CaptionAt(12, 2048).find("(cut short)"), std::string::npos) << deep.output.substr(0, 2000);
}

// A 64 MiB volume of 60 files in two folders, quick-formatted over with the same parameters: the
// new $MFT uses its first 27 records, the old ones after them survive. Their files come back in a
// volume of their own beside the new one, named, in their folders, with their bytes; the new
// volume keeps its own records only.
TEST_F(LostVolumes, AVolumeQuickFormattedOverGivesItsOldFilesBackBesideTheNewOne) {
  if (!NtfsFixtures::HaveTool("fls")) GTEST_SKIP() << "fls (sleuthkit) is not installed";
  const std::vector<ManifestFile> manifest = Manifest("qf.img", "Data");
  ASSERT_EQ(manifest.size(), 60u);
  // The files whose FILE records the format left as they were (sleuthkit's record numbers of the
  // volume before it, the records compared byte for byte).
  std::set<std::string> surviving;
  const std::string before = LostDisks::Get().File("qf-before.img");
  const std::string after = LostDisks::Get().File("qf-after.img");
  const std::vector<uint8_t> boot = ReadAt(before, 0, 512);
  ASSERT_EQ(boot.size(), 512u);
  uint64_t mftCluster = 0;
  for (int i = 7; i >= 0; --i) mftCluster = (mftCluster << 8) | boot[0x30 + i];
  const uint64_t mftByte = mftCluster * boot[0x0D] * 512;
  std::set<std::string> ours;
  for (const ManifestFile& m : manifest) ours.insert(m.path);
  for (const NtfsFixtures::FlsEntry& e : NtfsFixtures::Fls(before)) {
    if (e.kind != 'f' || e.deleted || e.stream || !ours.count(e.path)) continue;
    const uint64_t at = mftByte + 1024ull * e.inode;
    if (ReadAt(before, at, 1024) == ReadAt(after, at, 1024)) surviving.insert(e.path);
  }
  ASSERT_EQ(surviving.size(), 60u);

  const ProbeRun run = Probe("deep " + File("qf.img") + " --rebuild --places --out " + ShellQuote(out_.string()));
  ASSERT_EQ(run.code, 0) << run.output.substr(0, 3000);
  ASSERT_EQ(run.ntfsLines.size(), 1u) << run.output.substr(0, 3000);
  EXPECT_EQ(run.ntfsLines[0].rfind("ntfs start=2048 spc=8 hits=", 0), 0u) << run.ntfsLines[0];
  EXPECT_NE(run.ntfsLines[0].find(" how=formatted"), std::string::npos) << run.ntfsLines[0];

  // Two NTFS volumes at the partition's start: the new one, of system files only, and the old one.
  std::vector<std::string> captions;
  for (const auto& [n, v] : run.volumes) {
    if (v.fsKind == 12 && v.start == 2048) captions.push_back(v.caption);
  }
  ASSERT_EQ(captions.size(), 2u) << run.output.substr(0, 3000);
  size_t best = 0;
  std::vector<std::string> wrong;
  for (const std::string& caption : captions) {
    std::vector<std::string> wrongHere;
    best = std::max(best, ExactCopies(manifest, out_, caption, &wrongHere));
    wrong.insert(wrong.end(), wrongHere.begin(), wrongHere.end());
  }
  // At least 90 % of the surviving files come back exact with their names and folders (all of them
  // here), and none with bytes of another file.
  EXPECT_GE(best * 10, surviving.size() * 9);
  EXPECT_EQ(best, surviving.size());
  EXPECT_TRUE(wrong.empty()) << wrong.front();
  EXPECT_GT(ExpectFilesInsideTheirVolumes(ParseFilePlaces(run.output), {{"NTFS", 2048, 131072}}, {kFsKindNtfs}),
            0u);
}
