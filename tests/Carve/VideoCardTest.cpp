// The MP4/MOV edition on a quick-formatted camera card whose four clips lie in pieces (made by
// tests/fixtures/make_video_card.py with ffmpeg): the probe's deep scan must bring every clip back
// byte for byte, named by its recording time, in the pieces the card holds, and ffmpeg must decode
// the copies without a complaint. A scan saved after four chunks (the first kept, the files still
// being put together from there read again) and resumed rebuilds what the whole scan rebuilds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "VideoCardSupport.h"

using namespace video_card;
namespace fs = std::filesystem;

TEST(VideoCard, MovEditionRebuildsEveryClip) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg, ffprobe, mkfs.fat or python3 missing";
  const fs::path card = Card("");
  const std::vector<ManifestClip> clips = ReadManifest(card);
  ASSERT_EQ(clips.size(), 4u);
  const fs::path out = fs::temp_directory_path() / ("unearth-video-out-" + std::to_string(getpid()));
  fs::remove_all(out);

  struct Run {
    std::string args;
    std::vector<std::string> expected;  // clips that must come back
  };
  // The fourth clip's samples open with a delimiter (a NAL of length 2): the edition finds them as
  // it is, and with the switch for every length word of 2 as well.
  // The clips lie in the card's first 16 MiB: the second run reads its first 32 MiB only.
  const Run runs[] = {{"--edition MovVideo --list-hits", {"cam1.mov", "cam2.mp4", "cam3.mp4", "cam4.mp4"}},
                      {"--edition MovVideo --set VideoSample02=1 --count 65536",
                       {"cam1.mov", "cam2.mp4", "cam3.mp4", "cam4.mp4"}}};
  for (const Run& run : runs) {
    SCOPED_TRACE(run.args);
    fs::remove_all(out);
    int code = -1;
    // Named by the camera's clock, in a time zone far from UTC.
    const std::string output =
        Probe("'" + (card / "card.img").string() + "' " + run.args + " --out '" + out.string() + "'", code);
    ASSERT_EQ(code, 0) << output;
    const auto videos = Videos(output);
    EXPECT_EQ(videos.size(), run.expected.size());
    std::map<std::string, std::string> shaOf;
    for (const auto& entry : fs::directory_iterator(out / "VideoFile")) {
      shaOf[RunShellLine("sha256sum '" + entry.path().string() + "' | cut -c1-64")] = entry.path().string();
    }
    for (const ManifestClip& clip : clips) {
      const bool wanted = std::find(run.expected.begin(), run.expected.end(), clip.name) != run.expected.end();
      ASSERT_EQ(shaOf.count(clip.sha256), wanted ? 1u : 0u) << clip.name;
      if (!wanted) continue;
      const std::string path = shaOf[clip.sha256];
      const std::string name = fs::path(path).filename().string();
      EXPECT_EQ(name.rfind("2023-05-06_0708_", 0), 0u) << name;
      EXPECT_EQ(fs::path(name).extension(), ".mp4") << name;
      ASSERT_EQ(videos.count(name), 1u) << name;
      EXPECT_EQ(videos.at(name).first, clip.bytes) << name;
      EXPECT_EQ(videos.at(name).second, clip.pieces) << name;
      EXPECT_EQ(RunShellCommand("ffprobe -v error '" + path + "' 2>&1"), "") << name;
      EXPECT_EQ(RunShellCommand("ffmpeg -v error -i '" + path + "' -f null - 2>&1"), "") << name;
    }
    if (run.args.find("--list-hits") != std::string::npos) {
      // One ftyp hit per clip start, one mdat hit per mdat, one parsed moov per clip.
      std::map<std::string, int> counts;
      std::istringstream lines(output);
      std::string line;
      while (std::getline(lines, line)) {
        if (line.rfind("hit\t", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        std::string type, sub;
        fields >> type >> sub;
        ++counts[type + "/" + sub];
      }
      EXPECT_EQ(counts["200/0"], 4);
      EXPECT_EQ(counts["202/5"], 4);
      EXPECT_EQ(counts["201/5"], 4);
    }
  }
  fs::remove_all(out);
}

TEST(VideoCard, AResumedScanRebuildsWhatTheWholeScanRebuilds) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg, ffprobe, mkfs.fat or python3 missing";
  const fs::path card = Card("");
  // The clips lie in the card's first 16 MiB.
  ExpectResumedScanLikeWholeScan("'" + (card / "card.img").string() + "' --edition MovVideo --count 98304", 4,
                                 fs::temp_directory_path() / ("unearth-video-resume-" + std::to_string(getpid())));
}
