// Deleted files of a phone's FAT32 card deleted the Windows way (the high word of their start
// cluster gone), end to end through unearth-probe's deep scan on the card of
// make-fat-phone-card.sh, against the manifest written before the deletion: a start is taken only
// where a hit of the file's own kind confirms it, a start that could only be guessed is marked so,
// and the deleted files of a folder whose own entry is gone are listed in the lost-files folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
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

#ifdef UNEARTH_PROBE
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kCardStart = 8192;

TEST(ProbeFatPhoneCard, DeletedFilesComeBackExactOrMarkedAndOrphansInLostFiles) {
  const std::string script = std::string(UNEARTH_SOURCE_DIR) + "/tests/fixtures/make-fat-phone-card.sh";
  const SharedFixture card =
      ScriptFixtureSet("fat-phone-card", script,
                       {"dpkg-query -W dosfstools mtools faketime ffmpeg ghostscript imagemagick", "sfdisk -v"});
  ASSERT_TRUE(card.error.empty()) << card.error;
  const fs::path dir = card.dir;
  TempFolder scratch("unearth-phonecard");
  const fs::path out = fs::path(scratch.Path()) / "out";
  std::string output;
  ASSERT_TRUE(RunProbe(UNEARTH_PROBE,
                       "deep " + ShellQuote((dir / "card.img").string()) + " --places --out " + ShellQuote(out.string()),
                       output))
      << output.substr(0, 3000);

  // Each file of the card's volume as listed: its path below the volume's caption (the
  // existing-files and the deleted-files halves alike), where it reads, and whether that is a guess.
  struct Found {
    std::string bytes;
    bool guessed = false;
  };
  std::multimap<std::string, Found> byName;  // name without its first letter (lost when deleted)
  std::map<std::string, std::string> lostPaths;  // name key -> path, for those in a lost-files folder
  const std::vector<FilePlace> places = ParseFilePlaces(output);
  for (const FilePlace& p : places) {
    if (p.fsKind != kFsKindFat32) continue;
    const std::string rel = p.path.substr(1);
    const std::string name = fs::path(rel).filename().string();
    byName.emplace(name.substr(1), Found{ReadFileText(out / rel), p.guessed});
    if (rel.find("/Lost Files/") != std::string::npos) lostPaths[name.substr(1)] = rel;
  }
  ASSERT_FALSE(byName.empty()) << output.substr(0, 3000);

  uint32_t expected = 0, deleted = 0, exact = 0;
  std::istringstream manifest(ReadFileText(dir / "MANIFEST"));
  for (std::string line; std::getline(manifest, line);) {
    std::istringstream f(line);
    std::string path, size, sha, state;
    ASSERT_TRUE(std::getline(f, path, '\t') && std::getline(f, size, '\t') && std::getline(f, sha, '\t') &&
                std::getline(f, state));
    const std::string bytes = ReadFileText(dir / "files" / path);
    const std::string name = fs::path(path).filename().string();
    const auto range = byName.equal_range(name.substr(1));
    bool same = false, marked = false;
    for (auto it = range.first; it != range.second; ++it) {
      same |= it->second.bytes == bytes;
      marked |= it->second.bytes != bytes && it->second.guessed;
    }
    SCOPED_TRACE(path + " (" + state + ")");
    expected += state != "live";
    EXPECT_NE(range.first, range.second) << "not listed";
    if (range.first == range.second) continue;
    if (state == "live") {
      EXPECT_TRUE(same);
      continue;
    }
    // A deleted file: its own bytes, or other bytes only when it says its place is a guess.
    EXPECT_TRUE(same || marked);
    ++deleted;
    exact += same;
    if (state == "orphan") {
      EXPECT_EQ(lostPaths.count(name.substr(1)), 1u) << "not in a lost-files folder";
    }
  }
  EXPECT_EQ(deleted, expected);
  EXPECT_GE(deleted, 30u);
  // The "mp42" MP4's start is placed by its first bytes (a QuickTime hit), the MPEG clip whose
  // first pack is not one the scan knows has no hit of its kind; both read their freed chains as
  // the free clusters from their starts, which is a guess however right it turns out.
  for (const auto& [name, wantGuess] : std::map<std::string, bool>{{"ID_20210301_1200.mp4", true},
                                                                   {"oliday clip 1.mpg", true}}) {
    const auto it = byName.find(name);
    ASSERT_NE(it, byName.end()) << name;
    EXPECT_EQ(it->second.guessed, wantGuess) << name;
  }
  // The neighbours' guesses are right but for that clip.
  EXPECT_EQ(exact, deleted - 1);

  // Every file reads inside the card's volume.
  const uint64_t sectors = fs::file_size(dir / "card.img") / 512;
  EXPECT_GT(ExpectFilesInsideTheirVolumes(places, {{"PHONE", kCardStart, sectors - kCardStart}}, {kFsKindFat32}),
            35u);
}

}  // namespace
#endif
