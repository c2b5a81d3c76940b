// Lost FAT volumes rebuilt by the deep scan from the directory sectors and FAT32 tables it found,
// end to end through unearth-probe on the disk of make-fat-rebuild-disk.sh: with the boot sectors
// gone (b.img), and with the volumes formatted again over their FATs and roots (c.img).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/ProbeListing.h"
#include "ProbeFatRebuildSupport.h"
#include "support/Shell.h"

#ifdef UNEARTH_PROBE
namespace {

namespace fs = std::filesystem;

class RebuildDisk {
 public:
  static const RebuildDisk& Get() {
    static RebuildDisk disk;
    return disk;
  }
  const std::string& Error() const { return error_; }
  fs::path Dir() const { return dir_; }
  ~RebuildDisk() {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

 private:
  RebuildDisk() {
    char pattern[] = "/tmp/unearth-fatrebuild-XXXXXX";
    if (!mkdtemp(pattern)) {
      error_ = "cannot make a temporary folder";
      return;
    }
    dir_ = pattern;
    int code = -1;
    const std::string log = RunShellCommand(std::string(UNEARTH_SOURCE_DIR) + "/tests/fixtures/make-fat-rebuild-disk.sh " +
                                                ShellQuote(dir_.string()) + " 2>&1",
                                            &code);
    if (code != 0) error_ = "make-fat-rebuild-disk.sh failed: " + log;
  }
  fs::path dir_;
  std::string error_;
};

struct DeepRun {
  std::string output;
  std::vector<std::string> fatLines;
  std::map<uint64_t, std::string> rebuiltCaptions;  // by start sector
  std::map<uint64_t, std::string> fatCaptions;      // volumes of their own boot sector (FAT12/16/32)
};

bool RunDeep(const fs::path& image, const fs::path& out, DeepRun& run) {
  if (!RunProbe(UNEARTH_PROBE, "deep " + ShellQuote(image.string()) + " --rebuild --out " + ShellQuote(out.string()),
                run.output)) {
    return false;
  }
  std::istringstream lines(run.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("fat ", 0) == 0) run.fatLines.push_back(line);
    if (line.rfind("volume\t", 0) != 0) continue;
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string part; std::getline(fields, part, '\t');) f.push_back(part);
    if (f.size() == 7 && f[2] == "15") run.rebuiltCaptions[std::stoull(f[4])] = f[6];
    if (f.size() == 7 && (f[2] == "10" || f[2] == "11")) run.fatCaptions[std::stoull(f[4])] = f[6];
  }
  return true;
}

// Files below `root` by name, leaving out the folders `skip` (the other volume's, which hold the
// same tree).
std::multimap<std::string, fs::path> FilesByName(const fs::path& root, const std::vector<fs::path>& skip) {
  std::multimap<std::string, fs::path> out;
  if (!fs::is_directory(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (std::find(skip.begin(), skip.end(), it->path()) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out.emplace(it->path().filename().string(), it->path());
  }
  return out;
}

struct Missing {
  std::vector<std::string> byName;   // found only by their bytes, under another name
  std::vector<std::string> byBytes;  // not found at all
};

// The intact files of the tree (the deleted ones and, when the root is lost, the root's own files
// left out) that the results do not give back by name and bytes. A long name whose entries stood
// on both sides of a directory cluster that nothing links any more leaves only the 8.3 name.
Missing MissingFiles(const fs::path& tree, const fs::path& out, const std::vector<fs::path>& skip, bool rootKept) {
  const auto found = FilesByName(out, skip);
  std::map<std::string, bool> contents;
  for (const auto& [name, path] : found) contents[ReadFileText(path)] = true;
  Missing missing;
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (!e.is_regular_file()) continue;
    const fs::path rel = fs::relative(e.path(), tree);
    const std::string relText = rel.string();
    if (relText.rfind("DELDIR", 0) == 0 || relText == "Root file B.txt" ||
        relText == "Folder 1/Document 1-05 with a long name.txt") {
      continue;
    }
    if (!rootKept && rel.parent_path().empty()) continue;
    const std::string bytes = ReadFileText(e.path());
    bool same = false;
    auto range = found.equal_range(rel.filename().string());
    for (auto it = range.first; it != range.second && !same; ++it) same = ReadFileText(it->second) == bytes;
    if (same) continue;
    (contents.count(bytes) ? missing.byName : missing.byBytes).push_back(relText);
  }
  return missing;
}

void ExpectWhole(const Missing& m, const char* volume) {
  EXPECT_EQ(m.byBytes, std::vector<std::string>{}) << volume;
  EXPECT_LE(m.byName.size(), 2u) << volume;
}

TEST(ProbeFatRebuild, BootSectorsLost) {
  const RebuildDisk& disk = RebuildDisk::Get();
  ASSERT_TRUE(disk.Error().empty()) << disk.Error();
  const fs::path out = disk.Dir() / "out-b";
  DeepRun run;
  ASSERT_TRUE(RunDeep(disk.Dir() / "b.img", out, run)) << run.output;
  // The FAT32 volume takes its first FAT; the FAT16 volume has no FAT32 table, and its root region
  // (32 sectors before its data area) is found: the volume starts there.
  EXPECT_TRUE(HasLinePrefix(run.fatLines, "fat start=412880 spc=8 table=411680 ")) << run.output.substr(0, 2000);
  EXPECT_TRUE(HasLinePrefix(run.fatLines, "fat start=1026340 spc=4 table=none ")) << run.output.substr(0, 2000);
  EXPECT_NE(run.output.find(" root=1026308\n"), std::string::npos) << run.output.substr(0, 2000);
  ASSERT_TRUE(run.rebuiltCaptions.count(412880) && run.rebuiltCaptions.count(1026308));
  // Each caption names the kind its geometry gave.
  EXPECT_NE(run.rebuiltCaptions[412880].find(" Fat32  ("), std::string::npos) << run.rebuiltCaptions[412880];
  EXPECT_NE(run.rebuiltCaptions[1026308].find(" Fat16  ("), std::string::npos) << run.rebuiltCaptions[1026308];
  const fs::path tree = disk.Dir() / "tree";
  const fs::path rebuilt32 = out / run.rebuiltCaptions[412880];
  const fs::path rebuilt16 = out / run.rebuiltCaptions[1026308];
  // With its FAT the FAT32 volume gives back every name, its root's files included; from its root
  // region the FAT16 volume does too.
  const Missing fat32 = MissingFiles(tree, rebuilt32, {}, true);
  EXPECT_EQ(fat32.byBytes, std::vector<std::string>{});
  EXPECT_EQ(fat32.byName, std::vector<std::string>{});
  ExpectWhole(MissingFiles(tree, rebuilt16, {}, true), "FAT16");
  // FAT16 keeps its root before the data area: the first folder made lies at cluster 2 and is not
  // taken for the root, so its files do not land in the root.
  const std::string caption16 = run.rebuiltCaptions[1026308];
  EXPECT_FALSE(fs::exists(out / caption16 / "Document 0-01 with a long name.txt"));
  EXPECT_TRUE(fs::exists(out / caption16 / "Folder 0" / "Document 0-01 with a long name.txt"));
}

TEST(ProbeFatRebuild, VolumesFormattedOverTheirFatsAndRoots) {
  const RebuildDisk& disk = RebuildDisk::Get();
  ASSERT_TRUE(disk.Error().empty()) << disk.Error();
  const fs::path out = disk.Dir() / "out-c";
  DeepRun run;
  ASSERT_TRUE(RunDeep(disk.Dir() / "c.img", out, run)) << run.output;
  EXPECT_TRUE(HasLinePrefix(run.fatLines, "fat start=412880 spc=8 table=none ")) << run.output.substr(0, 2000);
  EXPECT_TRUE(HasLinePrefix(run.fatLines, "fat start=1026340 spc=4 table=none ")) << run.output.substr(0, 2000);
  ASSERT_TRUE(run.rebuiltCaptions.count(412880) && run.rebuiltCaptions.count(1026340));
  // The empty volumes made over the old ones are found from their boot sectors; the old folders'
  // later clusters that are free in their new FATs come back in their lost-files folders.
  ASSERT_TRUE(run.fatCaptions.count(411648) && run.fatCaptions.count(1026048)) << run.output.substr(0, 2000);
  // Every file below the folders, "Many Files" with its 60 whole: its directory's later clusters
  // are walked from the run of sectors the scan saw. Each volume's files are looked for everywhere
  // but in the other volume's results (rebuilt, and made over it).
  const fs::path tree = disk.Dir() / "tree";
  const std::vector<fs::path> of32{out / run.rebuiltCaptions[412880], out / run.fatCaptions[411648]};
  const std::vector<fs::path> of16{out / run.rebuiltCaptions[1026340], out / run.fatCaptions[1026048]};
  ExpectWhole(MissingFiles(tree, out, of16, false), "FAT32");
  ExpectWhole(MissingFiles(tree, out, of32, false), "FAT16");
}

}  // namespace
#endif
