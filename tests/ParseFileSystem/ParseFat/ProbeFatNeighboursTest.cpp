// Neighbouring lost volumes rebuilt apart by the deep scan, end to end through unearth-probe on the
// disks of make-fat-neighbours-disk.sh (partition table and boot sectors lost): a FAT32 volume
// beside a FAT16 one, beside an exFAT one, and beside a FAT32 one of another cluster size. Every
// file comes back with its own bytes, named or in a lost-files folder; no file reads from the
// neighbour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FoundFiles/VolumeRecord.h"
#include "ProbeFatRebuildSupport.h"
#include "support/CrashTestFiles.h"
#include "support/FixtureCache.h"
#include "support/ProbeListing.h"
#include "support/RebuiltVolumePlaces.h"
#include "support/Shell.h"

#if defined(UNEARTH_PROBE) && defined(UNEARTH_EXFAT_FIXTURE_GEN)
namespace {

namespace fs = std::filesystem;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A name as found: the first character of a deleted 8.3 name is lost, so it is not compared.
std::string NameKey(const std::string& name) { return name.empty() ? name : Lower(name.substr(1)); }

class NeighbourDisks {
 public:
  static const NeighbourDisks& Get() {
    static NeighbourDisks disks;
    return disks;
  }
  const std::string& Error() const { return error_; }
  fs::path Dir() const { return dir_; }
  fs::path Scratch() const { return scratch_.Path(); }

 private:
  NeighbourDisks() {
    const std::string script = std::string(UNEARTH_SOURCE_DIR) + "/tests/fixtures/make-fat-neighbours-disk.sh";
    const std::string key = FixtureKeyOfFiles({script, UNEARTH_EXFAT_FIXTURE_GEN}) +
                            FixtureKeyOfTools({"dpkg-query -W dosfstools mtools faketime exfatprogs", "sfdisk -v"});
    const SharedFixture set = SharedFixtureDir("fat-neighbours", key, [&](const std::string& dir) {
      int code = -1;
      const std::string log = RunShellCommand(
          ShellQuote(script) + " " + ShellQuote(dir) + " " + ShellQuote(UNEARTH_EXFAT_FIXTURE_GEN) + " 2>&1", &code);
      return code == 0 ? std::string() : "make-fat-neighbours-disk.sh failed: " + log;
    });
    error_ = set.error;
    dir_ = set.dir;
  }
  fs::path dir_;
  TempFolder scratch_{"unearth-fatneighbours"};
  std::string error_;
};

// One file written to a FAT volume before the loss, with its bytes (kept in the fixture's tree of
// the volume, the folder of its lower-case name).
struct ManifestFile {
  std::string volume, path, bytes;
  bool deleted = false;
};

std::vector<ManifestFile> FatManifest(const fs::path& dir) {
  std::vector<ManifestFile> files;
  std::istringstream lines(ReadFileText(dir / "MANIFEST"));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string part; std::getline(fields, part, '\t');) f.push_back(part);
    if (f.size() == 5) files.push_back({f[0], f[1], ReadFileText(dir / Lower(f[0]) / f[1]), f[4] == "deleted"});
  }
  return files;
}

std::vector<VolumeArea> Areas(const fs::path& dir, const std::string& disk) {
  std::vector<VolumeArea> areas;
  std::istringstream lines(ReadFileText(dir / "AREAS"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string image, name;
    uint64_t start = 0, count = 0;
    if (f >> image >> name >> start >> count && image == disk) areas.push_back({name, start, count});
  }
  return areas;
}

struct NeighbourCase {
  const char* disk;                 // in the fixture folder
  std::vector<const char*> fats;    // the FAT volumes of its manifest
  bool exfat;                       // its second volume is the exFAT one
  uint32_t rebuiltFat;              // FAT volumes the rebuild prints
};

class ProbeFatNeighbours : public ::testing::TestWithParam<NeighbourCase> {};

TEST_P(ProbeFatNeighbours, EachVolumeKeepsItsOwnFilesAndBytes) {
  const NeighbourCase& c = GetParam();
  const NeighbourDisks& disks = NeighbourDisks::Get();
  ASSERT_TRUE(disks.Error().empty()) << disks.Error();
  const fs::path out = disks.Scratch() / c.disk;
  std::string output;
  ASSERT_TRUE(RunProbe(UNEARTH_PROBE, "deep " + ShellQuote((disks.Dir() / c.disk).string()) +
                                          " --rebuild --places --out " + ShellQuote(out.string()),
                       output))
      << output.substr(0, 3000);

  // The rebuilt volumes: each FAT one by its caption, the exFAT one too.
  std::set<std::string> fatCaptions, exfatCaptions;
  uint32_t fatNotes = 0;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    fatNotes += line.rfind("fat start=", 0) == 0;
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string part; std::getline(fields, part, '\t');) f.push_back(part);
    if (f.size() == 7 && f[0] == "volume" && f[2] == "15") fatCaptions.insert(f[6]);
    if (f.size() == 7 && f[0] == "volume" && f[2] == "16") exfatCaptions.insert(f[6]);
  }
  EXPECT_EQ(fatNotes, c.rebuiltFat) << output.substr(0, 3000);
  EXPECT_EQ(exfatCaptions.size(), c.exfat ? 1u : 0u) << output.substr(0, 3000);

  // What each rebuilt FAT volume gave: name key -> (path below its caption, bytes).
  std::multimap<std::string, std::pair<std::string, std::string>> byName;
  for (const std::string& caption : fatCaptions) {
    for (const auto& e : fs::recursive_directory_iterator(out / caption)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), out / caption).string();
      byName.emplace(NameKey(e.path().filename().string()), std::make_pair(rel, ReadFileText(e.path())));
    }
  }
  // Every file of the lost FAT volumes: its own bytes, under its own path (a deleted entry's name
  // lost its first letter) or in a lost-files folder.
  std::set<std::string> contents;
  uint32_t checked = 0;
  for (const ManifestFile& m : FatManifest(disks.Dir())) {
    bool ours = false;
    for (const char* v : c.fats) ours |= m.volume == v;
    if (!ours) continue;
    contents.insert(m.bytes);
    bool exact = false;
    const auto range = byName.equal_range(NameKey(fs::path(m.path).filename().string()));
    for (auto it = range.first; it != range.second && !exact; ++it) {
      const std::string& got = it->second.first;
      bool named = got.rfind("Lost Files/", 0) == 0;
      // Part by part, each part's first letter aside.
      std::istringstream a(got), b(m.path);
      std::string pa, pb;
      bool same = true;
      while (std::getline(a, pa, '/') && std::getline(b, pb, '/')) same &= NameKey(pa) == NameKey(pb);
      named |= same && std::count(got.begin(), got.end(), '/') == std::count(m.path.begin(), m.path.end(), '/');
      exact = named && it->second.second == m.bytes;
    }
    EXPECT_TRUE(exact) << m.volume << " " << m.path << (m.deleted ? " (deleted)" : "");
    ++checked;
  }
  EXPECT_GT(checked, 50u);
  // No file anywhere in the rebuilt FAT volumes with bytes that are not a file's of these volumes.
  for (const auto& [name, found] : byName) EXPECT_TRUE(contents.count(found.second)) << "other bytes: " << found.first;

  // The exFAT volume's live files, where it stood beside the FAT32 one.
  if (c.exfat && !exfatCaptions.empty()) {
    const fs::path tree = disks.Dir() / "extree";
    uint32_t live = 0;
    std::istringstream manifest(ReadFileText(tree / "MANIFEST"));
    for (std::string line; std::getline(manifest, line);) {
      std::istringstream f(line);
      std::string path, size, layout, deleted;
      if (!std::getline(f, path, '\t') || !std::getline(f, size, '\t') || !std::getline(f, layout, '\t') ||
          !std::getline(f, deleted) || deleted == "1") {
        continue;
      }
      EXPECT_EQ(ReadFileText(out / *exfatCaptions.begin() / path), ReadFileText(tree / path)) << path << " (" << layout << ")";
      ++live;
    }
    EXPECT_GT(live, 150u);
  }

  // And each file of a rebuilt volume reads inside the real volume that holds its data area.
  EXPECT_GT(ExpectFilesInsideTheirVolumes(ParseFilePlaces(output), Areas(disks.Dir(), c.disk),
                                          {kFsKindRebuiltFat, kFsKindRebuiltExfat}),
            checked / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Disks, ProbeFatNeighbours,
    ::testing::Values(NeighbourCase{"fat16.img", {"PHOTOS", "DOCS"}, false, 2},
                      NeighbourCase{"exfat.img", {"PHOTOS"}, true, 1},
                      NeighbourCase{"fat32.img", {"PHOTOS", "ARCHIVE"}, false, 2}),
    [](const auto& info) {
      std::string name = info.param.disk;
      return name.substr(0, name.find('.'));
    });

// A short round of tools/fuzz-fat-rebuild.sh over the three disks: boot sectors, FATs and
// directory sectors with flipped bits and zeroed sectors end every rebuild cleanly (no crash, no
// hang, no sanitizer report in a sanitizer build). The long runs are made by hand.
TEST(ProbeFatRebuildFuzz, MutatedNeighbourDisksEndCleanly) {
  const NeighbourDisks& disks = NeighbourDisks::Get();
  ASSERT_TRUE(disks.Error().empty()) << disks.Error();
  std::string command = "FUZZ_SEED=44 " + ShellQuote(std::string(UNEARTH_SOURCE_DIR) + "/tools/fuzz-fat-rebuild.sh") +
                        " " + ShellQuote(UNEARTH_PROBE) + " 0 " + ShellQuote((disks.Scratch() / "findings").string());
  for (const char* disk : {"fat16.img", "exfat.img", "fat32.img"}) command += " " + ShellQuote((disks.Dir() / disk).string());
  int code = -1;
  const std::string log = RunShellCommand(command + " 2>&1", &code);
  EXPECT_EQ(code, 0) << log;
  EXPECT_NE(log.find("3 passed, 0 failed"), std::string::npos) << log;
}

}  // namespace
#endif
