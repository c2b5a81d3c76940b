// The MP4/MOV edition on ordinary clips as ffmpeg writes them (tests/fixtures/make_video_layouts.py:
// moov first or last, with and without sound, AAC or PCM, brands isom, mp42 and "qt  ", 32- and
// 64-bit chunk offsets, free, skip, wide and uuid atoms at the top level), whole on an intact FAT32
// card, in 2 or 3 runs between each other's on a FAT32 card formatted again, in 2 or 3 runs on an
// exFAT card whose clips were deleted, and in three pieces out of order (the second below its own
// file offset) on a FAT16 card without directory entries. Every clip must
// come back byte for byte in the runs the card holds, and the edition must show every volume,
// folder and file the default edition shows for the same card (a rebuilt video standing in for
// the MP4 carved from its first sector).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "VideoCardSupport.h"
#include "support/FixtureCache.h"

using namespace video_card;
namespace fs = std::filesystem;

namespace {

// The generator's cards, made once per version of the generator and of the tools it runs.
const SharedFixture& Layouts() {
  static const SharedFixture fixture = [] {
    const std::string script = std::string(UNEARTH_SOURCE_DIR) + "/tests/fixtures/make_video_layouts.py";
    const std::string key =
        FixtureKeyOfFiles({script}) + FixtureKeyOfTools({"ffmpeg -version | head -1", "mkfs.fat --help 2>&1 | head -1",
                                                         "mkfs.exfat -V", "mtools --version | head -1"});
    return SharedFixtureDir("video-layouts", key, [&](const std::string& dir) {
      int code = -1;
      const std::string out = RunShellCommand("python3 " + ShellQuote(script) + " " + ShellQuote(dir) + " 2>&1", &code);
      return code == 0 ? std::string() : out;
    });
  }();
  return fixture;
}

// What the probe lists: the volumes (index, file-system kind, split kind, start, files) and their
// entries as (volume index, "kind deleted size path inside the volume").
struct Listing {
  std::map<std::string, std::string> volumes;
  std::map<std::string, std::set<std::string>> entries;
  std::set<std::string> EntriesOf(const std::string& index) const {
    const auto at = entries.find(index);
    return at == entries.end() ? std::set<std::string>() : at->second;
  }
};

Listing ReadListing(const std::string& output) {
  Listing listing;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    if (fields.size() == 7 && fields[0] == "volume") {
      listing.volumes[fields[1]] = fields[2] + " " + fields[3] + " " + fields[4] + " " + fields[5];
    } else if (fields.size() == 4 && (fields[0] == "f" || fields[0] == "d") && fields[3].size() > 3) {
      // The path opens with the volume's caption, "NN name (n files)".
      const size_t inside = fields[3].find('/', 1);
      const std::string rest = inside == std::string::npos ? "" : fields[3].substr(inside);
      listing.entries[fields[3].substr(1, 2)].insert(fields[0] + " " + fields[1] + " " + fields[2] + " " + rest);
    }
  }
  return listing;
}

class VideoLayoutTest : public ::testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(VideoLayoutTest, EveryClipComesBackAndNothingTheDefaultShowsIsHidden) {
  if (!HaveTools() || RunShellLine("command -v mcopy >/dev/null && command -v mkfs.exfat >/dev/null && "
                                   "command -v faketime >/dev/null && echo yes") != "yes")
    GTEST_SKIP() << "ffmpeg, mtools, mkfs.exfat or faketime missing";
  const SharedFixture& fixture = Layouts();
  ASSERT_FALSE(fixture.dir.empty()) << fixture.error;
  const fs::path dir = fixture.dir;
  const std::string card = GetParam();
  const std::vector<CardClip> clips = ReadCard(dir, card);
  ASSERT_FALSE(clips.empty());
  const std::string image = ShellQuote((dir / card).string());
  const fs::path out = fs::temp_directory_path() / ("unearth-video-layout-" + std::to_string(getpid()) + "-" + card);
  fs::remove_all(out);

  int code = -1;
  const std::string plain = Probe(image, code);
  ASSERT_EQ(code, 0) << plain;
  const std::string edition = Probe(image + " --edition MovVideo --out " + ShellQuote(out.string()), code);
  ASSERT_EQ(code, 0) << edition;

  // Every clip, byte for byte, in its runs; nothing else is taken for a video.
  const auto videos = Videos(edition);
  EXPECT_EQ(videos.size(), clips.size()) << edition;
  std::map<std::string, std::string> shaOf;
  for (const auto& entry : fs::directory_iterator(out / "VideoFile")) {
    shaOf[entry.path().filename().string()] =
        RunShellLine("sha256sum " + ShellQuote(entry.path().string()) + " | cut -c1-64");
  }
  for (const CardClip& clip : clips) {
    SCOPED_TRACE(clip.name);
    std::string found;
    for (const auto& [name, video] : videos) {
      if (video.second == clip.runs) found = name;
    }
    ASSERT_FALSE(found.empty()) << edition;
    EXPECT_EQ(videos.at(found).first, clip.bytes);
    EXPECT_EQ(shaOf[found], clip.sha256);
  }

  // The default edition's volumes and folders, and its files or a video from the same sector.
  const Listing before = ReadListing(plain), after = ReadListing(edition);
  for (const auto& [index, volume] : before.volumes) {
    ASSERT_EQ(after.volumes.count(index), 1u) << index;
    if (index != "00") {
      EXPECT_EQ(after.volumes.at(index), volume) << index;
      EXPECT_EQ(after.EntriesOf(index), before.EntriesOf(index)) << index;
      continue;
    }
    // Entries are "kind deleted size path"; a carved file is named by its first sector in hex.
    const std::set<std::string> carved = after.EntriesOf("00");
    auto pathOf = [](const std::string& entry) { return entry.substr(entry.find('/')); };
    std::set<std::string> replaced;
    for (const std::string& entry : before.EntriesOf("00")) {
      if (entry[0] != 'f' || carved.count(entry)) continue;
      const std::string name = entry.substr(entry.rfind('/') + 1);
      char* end = nullptr;
      const uint64_t start = std::strtoull(name.c_str(), &end, 16);
      bool standsIn = false;
      for (const auto& [video, facts] : videos) standsIn = standsIn || (*end == '.' && facts.second.front().first == start);
      EXPECT_TRUE(standsIn) << entry;
      replaced.insert(pathOf(entry));
    }
    // A folder goes only when the videos stand in for all it held.
    for (const std::string& entry : before.EntriesOf("00")) {
      if (entry[0] != 'd' || carved.count(entry)) continue;
      const std::string folder = pathOf(entry) + "/";
      for (const std::string& file : before.EntriesOf("00")) {
        if (file[0] != 'f' || pathOf(file).rfind(folder, 0) != 0) continue;
        EXPECT_EQ(replaced.count(pathOf(file)), 1u) << file;
      }
    }
  }
  fs::remove_all(out);
}

INSTANTIATE_TEST_SUITE_P(Cards, VideoLayoutTest,
                         ::testing::Values("fat32-whole.img", "fat32-format.img", "exfat-delete.img", "fat16-pieces.img"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           name = name.substr(0, name.find('.'));
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });
