// The MP4/MOV edition on small cards on which clips were recorded at once, in 32 KiB rounds
// (tests/fixtures/make_video_rounds.py): 512-byte, 4 KiB and 32 KiB clusters, two or three clips
// (one of them deleted), and rounds with free clusters between them. A frame spans several
// clusters, so the samples alone seldom tell where a run ends. Every rebuilt video must be the clip
// byte for byte or carry the mark; a clip the volume still holds (a live one, or a deleted exFAT
// one whose chain is kept) comes back whole and unmarked, as does a deleted FAT clip whose every
// round lies between live clips' rounds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "VideoCardSupport.h"
#include "support/FixtureCache.h"

using namespace video_card;
namespace fs = std::filesystem;

namespace {

const SharedFixture& Rounds() {
  static const SharedFixture fixture = [] {
    const std::string dir = std::string(UNEARTH_SOURCE_DIR) + "/tests/fixtures/";
    const std::string key = FixtureKeyOfFiles({dir + "make_video_rounds.py", dir + "make_video_layouts.py"}) +
                            FixtureKeyOfTools({"ffmpeg -version | head -1", "mkfs.fat --help 2>&1 | head -1",
                                               "mkfs.exfat -V", "mtools --version | head -1"});
    return SharedFixtureDir("video-rounds", key, [&](const std::string& out) {
      int code = -1;
      const std::string log =
          RunShellCommand("python3 " + ShellQuote(dir + "make_video_rounds.py") + " " + ShellQuote(out) + " 2>&1", &code);
      return code == 0 ? std::string() : log;
    });
  }();
  return fixture;
}

class VideoRoundsTest : public ::testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(VideoRoundsTest, EveryVideoIsWholeOrMarked) {
  if (!HaveTools() || RunShellLine("command -v mcopy >/dev/null && command -v mkfs.exfat >/dev/null && echo yes") != "yes")
    GTEST_SKIP() << "ffmpeg, mtools or mkfs.exfat missing";
  const SharedFixture& fixture = Rounds();
  ASSERT_FALSE(fixture.dir.empty()) << fixture.error;
  const std::string card = GetParam();
  const std::vector<CardClip> clips = ReadCard(fixture.dir, card);
  ASSERT_GE(clips.size(), 2u);
  const fs::path out = fs::temp_directory_path() / ("unearth-video-rounds-" + std::to_string(getpid()) + "-" + card);
  fs::remove_all(out);
  int code = -1;
  // The clips lie in the card's first 16 MiB; the volume is parsed whole all the same.
  const std::string listing = Probe(ShellQuote((fs::path(fixture.dir) / card).string()) +
                                        " --edition MovVideo --count 32768 --out " + ShellQuote(out.string()),
                                    code);
  ASSERT_EQ(code, 0) << listing;
  std::map<std::string, std::string> marks;
  const auto videos = Videos(listing, &marks);
  EXPECT_EQ(videos.size(), clips.size()) << listing;
  const bool exfat = card.rfind("exfat", 0) == 0;
  const bool gaps = card.find("-gap") != std::string::npos;
  for (const CardClip& clip : clips) {
    SCOPED_TRACE(clip.name);
    std::string found;
    for (const auto& [name, video] : videos) {
      if (!video.second.empty() && video.second.front().first == clip.runs.front().first) found = name;
    }
    ASSERT_FALSE(found.empty()) << listing;
    const bool whole = videos.at(found).second == clip.runs && videos.at(found).first == clip.bytes &&
                       RunShellLine("sha256sum " + ShellQuote((out / "VideoFile" / found).string()) + " | cut -c1-64") ==
                           clip.sha256;
    const bool marked = marks.at(found) == "1";
    EXPECT_TRUE(whole || marked) << listing;
    if (clip.live || exfat) {
      EXPECT_TRUE(whole && !marked) << listing;
    } else if (!gaps) {
      EXPECT_TRUE(whole) << listing;
    }
  }
  fs::remove_all(out);
}

INSTANTIATE_TEST_SUITE_P(Cards, VideoRoundsTest,
                         ::testing::Values("fat512-two.img", "fat512-three.img", "fat512-gap.img", "fat4k-two.img",
                                           "fat4k-three.img", "fat4k-gap.img", "exfat32k-two.img",
                                           "exfat32k-three.img", "exfat32k-gap.img"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           name = name.substr(0, name.find('.'));
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });
