// Deleted files written over by live ones, fragmented, or formatted over, on cards written through
// the drivers people use (make-marks-cards.sh), end to end through unearth-probe's deep scan and
// its copies, against the manifest written before anything was lost: every file comes back with
// its own bytes or carries a mark in the store (the --places marks), live files come back whole and
// unmarked, and the files each card was made for carry the mark they must.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "FoundFiles/VolumeRecord.h"
#include "support/CrashTestFiles.h"
#include "support/FixtureCache.h"
#include "support/ProbeListing.h"
#include "support/RebuiltVolumePlaces.h"
#include "support/Shell.h"
#include "support/WholeFile.h"

#ifdef UNEARTH_PROBE
namespace {

namespace fs = std::filesystem;

enum Want { kExactUnmarked, kGuessed, kOverwritten };

struct CardCase {
  const char* image;
  uint32_t fsKind;
  // Files whose marks the card was made to show (by file name).
  std::vector<std::pair<std::string, Want>> wanted;
  // Its FAT was damaged: live files too come back exact or marked.
  bool damaged = false;
};

const CardCase kCards[] = {
    // x.jpg's clusters went to the file that filled the volume.
    {"exfat-reused.img", kFsKindExfat, {{"x.jpg", kOverwritten}}},
    // Two files that followed the FAT, their chains freed: read as contiguous, they overlap. The
    // contiguous photo keeps its run in its entry set and comes back whole.
    {"exfat-interleaved.img", kFsKindExfat, {{"a.bin", kGuessed}, {"b.bin", kGuessed}, {"photo.jpg", kExactUnmarked}}},
    {"fat32-reused.img", kFsKindFat32, {{"x.jpg", kOverwritten}}},
    // The photos written in turns overlap when read as the free clusters from their starts; BIG.JPG
    // passed over THREE.TXT's clusters (fragmented around it, or written over: no way to tell). The
    // photo that lay in one run is read right, but its freed chain says no more than theirs.
    {"fat32-interleaved.img",
     kFsKindFat32,
     {{"A.JPG", kGuessed}, {"B.JPG", kGuessed}, {"BIG.JPG", kGuessed}, {"photo.jpg", kGuessed}}},
    // The card formatted over: its old files lie outside the new tree and the new FAT holds none of
    // their chains; the new photos were written where IMG_0003.JPG began.
    {"fat32-formatted.img",
     kFsKindFat32,
     {{"IMG_0001.JPG", kGuessed},
      {"IMG_0003.JPG", kOverwritten},
      {"MVI_0007.MOV", kGuessed},
      {"MVI_0008.MOV", kGuessed}}},
    {"ntfs-reused.img", kFsKindNtfs, {{"x.jpg", kOverwritten}}},
    // A file of a folder whose entry was lost: its whole chain is still in the FAT and no other
    // file reads its clusters. It is the volume's own file and reads its own bytes.
    {"fat32-lostdir.img", kFsKindFat32, {{"FILE.BIN", kExactUnmarked}}},
    // Live files read from their chains, two of them written in turns, and a deleted file written
    // in turns with one whose entry another took. Intact, the chains place the live files; the
    // deleted file's freed chain places nothing.
    {"fat16-chains-intact.img", kFsKindFat16, {{"LIVEA.BIN", kExactUnmarked}, {"GONEA.BIN", kGuessed}}},
    {"fat32-chains-intact.img", kFsKindFat32, {{"LIVEA.BIN", kExactUnmarked}, {"GONEA.BIN", kGuessed}}},
    {"exfat-chains-intact.img", kFsKindExfat, {{"LIVEA.BIN", kExactUnmarked}, {"GONEA.BIN", kGuessed}}},
    // A FAT sector of LIVEA.BIN's chain zeroed, every FAT zeroed, LIVEA.BIN's chain run into
    // LIVEB.BIN's.
    {"fat16-chains-sector.img", kFsKindFat16, {{"LIVEA.BIN", kGuessed}}, true},
    {"fat32-chains-sector.img", kFsKindFat32, {{"LIVEA.BIN", kGuessed}}, true},
    {"exfat-chains-sector.img", kFsKindExfat, {{"LIVEA.BIN", kGuessed}}, true},
    {"fat16-chains-zeroed.img", kFsKindFat16, {{"LIVEA.BIN", kGuessed}, {"LIVEB.BIN", kGuessed}}, true},
    {"fat32-chains-zeroed.img", kFsKindFat32, {{"LIVEA.BIN", kGuessed}, {"LIVEB.BIN", kGuessed}}, true},
    {"exfat-chains-zeroed.img", kFsKindExfat, {{"LIVEA.BIN", kGuessed}, {"LIVEB.BIN", kGuessed}}, true},
    {"fat16-chains-crossed.img", kFsKindFat16, {{"LIVEA.BIN", kGuessed}, {"LIVEB.BIN", kGuessed}}, true},
    {"fat32-chains-crossed.img", kFsKindFat32, {{"LIVEA.BIN", kGuessed}, {"LIVEB.BIN", kGuessed}}, true},
    {"exfat-chains-crossed.img", kFsKindExfat, {{"LIVEA.BIN", kGuessed}, {"LIVEB.BIN", kGuessed}}, true},
    // Deleted files read as the free clusters from their starts are guessed; where their own
    // checksums held over all their bytes as they were copied, the mark is taken away.
    {"fat16-checked.img",
     kFsKindFat16,
     {{"PACK.ZIP", kExactUnmarked}, {"PIC.PNG", kExactUnmarked}, {"MIXED.ZIP", kGuessed}, {"MIXED.PNG", kGuessed}}},
};

void PrintTo(const CardCase& c, std::ostream* os) { *os << c.image; }

class ProbeMarks : public ::testing::TestWithParam<CardCase> {};

// The name without its first character, which a deleted FAT entry no longer has.
std::string NameKey(const std::string& path) { return fs::path(path).filename().string().substr(1); }

TEST_P(ProbeMarks, EveryFileComesBackExactOrMarked) {
  const CardCase& c = GetParam();
  const SharedFixture cards = ScriptFixtureSet(
      "marks-cards", std::string(UNEARTH_SOURCE_DIR) + "/tests/fixtures/make-marks-cards.sh",
      {"dpkg-query -W exfat-fuse fusefat exfatprogs dosfstools mtools ntfs-3g faketime imagemagick"});
  if (cards.error.find("status 77") != std::string::npos) GTEST_SKIP() << cards.error;
  ASSERT_TRUE(cards.error.empty()) << cards.error;
  const fs::path dir = cards.dir;
  TempFolder scratch("unearth-marks");
  const fs::path out = fs::path(scratch.Path()) / "out";
  std::string output;
  // A copy that cannot be made (a file whose clusters ran out before its size) makes the run fail:
  // such a file must be marked like any other whose bytes are not its own.
  RunProbe(UNEARTH_PROBE, "deep " + ShellQuote((dir / c.image).string()) + " --places --out " + ShellQuote(out.string()),
           output);
  ASSERT_NE(output.find("state: 3"), std::string::npos) << output.substr(0, 3000);

  struct Found {
    std::string bytes;
    FilePlace place;
  };
  std::multimap<std::string, Found> byName;
  // Sector runs of the unmarked files of a FAT or exFAT volume: no two files read one sector
  // unmarked (a file listed twice, by its live volume and a rebuilt one, reads the same runs). NTFS
  // keeps small files inside $MFT's records.
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> sure;
  for (const FilePlace& p : ParseFilePlaces(output)) {
    if (p.fsKind != c.fsKind) continue;
    byName.emplace(NameKey(p.path), Found{SlurpFile<std::string>((out / p.path.substr(1)).string()), p});
    if (!p.guessed && !p.overwritten && p.fsKind != kFsKindNtfs) {
      for (const auto& [start, count] : p.runs) sure.emplace_back(start, start + count, NameKey(p.path));
    }
  }
  ASSERT_FALSE(byName.empty()) << output.substr(0, 3000);
  std::sort(sure.begin(), sure.end());
  sure.erase(std::unique(sure.begin(), sure.end()), sure.end());
  uint64_t reach = 0;
  std::string reacher;
  for (const auto& [start, end, name] : sure) {
    EXPECT_TRUE(start >= reach) << reacher << " and " << name << " both read sector " << start << " unmarked";
    if (end > reach) reach = end, reacher = name;
  }
  std::map<std::string, Want> wanted(c.wanted.begin(), c.wanted.end());
  std::map<std::string, std::pair<std::string, std::string>> own;  // bytes and state by name key
  uint32_t checked = 0;
  std::istringstream manifest(SlurpFile<std::string>((dir / "MANIFEST").string()));
  for (std::string line; std::getline(manifest, line);) {
    std::istringstream f(line);
    std::string image, path, size, sha, state;
    ASSERT_TRUE(std::getline(f, image, '\t') && std::getline(f, path, '\t') && std::getline(f, size, '\t') &&
                std::getline(f, sha, '\t') && std::getline(f, state));
    if (image != c.image || state == "gone") continue;
    SCOPED_TRACE(path + " (" + state + ")");
    const std::string bytes = SlurpFile<std::string>((dir / "files" / image / path).string());
    own[NameKey(path)] = {bytes, state};
    const auto range = byName.equal_range(NameKey(path));
    ASSERT_NE(range.first, range.second) << "not listed";
    ++checked;
    for (auto it = range.first; it != range.second; ++it) {
      const Found& found = it->second;
      const bool marked = found.place.guessed || found.place.overwritten;
      SCOPED_TRACE(found.place.path);
      if (state == "live" && !c.damaged) {
        EXPECT_EQ(found.bytes, bytes);
        EXPECT_FALSE(marked);
      } else {
        // Its own bytes, or other bytes only when it says they may not be its own.
        EXPECT_TRUE(found.bytes == bytes || marked);
      }
      const auto want = wanted.find(fs::path(path).filename().string());
      if (want == wanted.end()) continue;
      switch (want->second) {
        case kExactUnmarked:
          EXPECT_EQ(found.bytes, bytes);
          EXPECT_FALSE(marked);
          break;
        case kGuessed:
          EXPECT_TRUE(found.place.guessed);
          break;
        case kOverwritten:
          EXPECT_TRUE(found.place.overwritten);
          break;
      }
      wanted.erase(want);
    }
  }
  EXPECT_GE(checked, 2u);
  for (const auto& [name, want] : wanted) ADD_FAILURE() << name << " was not found";

  // The quick scan's copies: each the file's own bytes or named as marked.
  const fs::path quick = fs::path(scratch.Path()) / "quick";
  RunProbe(UNEARTH_PROBE, "recover " + ShellQuote((dir / c.image).string()) + " " + ShellQuote(quick.string()), output);
  std::set<std::string> marked;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const std::string tag = "unearth-probe: marked: ";
    if (line.rfind(tag, 0) == 0) marked.insert(line.substr(tag.size()));
  }
  uint32_t copied = 0;
  for (const auto& entry : fs::recursive_directory_iterator(quick)) {
    if (!entry.is_regular_file()) continue;
    const auto it = own.find(NameKey(entry.path().string()));
    if (it == own.end()) continue;
    SCOPED_TRACE("quick scan: " + entry.path().string());
    ++copied;
    const bool isMarked = marked.count(entry.path().string()) != 0;
    EXPECT_TRUE(SlurpFile<std::string>(entry.path()) == it->second.first || isMarked);
    if (it->second.second == "live" && !c.damaged) {
      EXPECT_FALSE(isMarked);
    }
  }
  EXPECT_GE(copied, 1u) << output.substr(0, 3000);
}

INSTANTIATE_TEST_SUITE_P(Cards, ProbeMarks, ::testing::ValuesIn(kCards), [](const auto& info) {
  std::string name = fs::path(info.param.image).stem().string();
  for (char& ch : name) {
    if (ch == '-') ch = '_';
  }
  return name;
});

}  // namespace
#endif
