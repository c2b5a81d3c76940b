// The MTS edition on a quick-formatted camera card (tests/fixtures/make_video_card.py mts): four
// AVCHD-like recordings, one in 3 pieces whose last is small, one whole, one without PID 0x1200 in
// 2 pieces, one that ends just before the card's end. The probe's deep scan must bring each back
// byte for byte from the pieces the card holds, and ffmpeg must read the copies without a word.
// Then two recordings as ffmpeg writes them, back to back on a live FAT32 card (make_video_card.py
// m2ts): the edition lists what the default scan lists, and both recordings besides.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "VideoCardSupport.h"

using namespace video_card;
namespace fs = std::filesystem;

namespace {

std::string HexName(uint64_t sector) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llX.mts", static_cast<unsigned long long>(sector));
  return text;
}

int CountLines(const std::string& out, const std::string& prefix) {
  std::istringstream lines(out);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

}  // namespace

TEST(MtsCard, EditionRebuildsEveryRecording) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg, ffprobe, mkfs.fat or python3 missing";
  const fs::path card = Card("mts");
  const std::vector<ManifestClip> clips = ReadManifest(card);
  ASSERT_EQ(clips.size(), 4u);
  const fs::path out = fs::temp_directory_path() / ("unearth-mts-out-" + std::to_string(getpid()));

  // The whole card, then a range from 00001's first sector up to the next piece on the card.
  const uint64_t single = clips[1].pieces.front().first;
  uint64_t next = UINT64_MAX;
  for (const ManifestClip& clip : clips)
    for (const auto& piece : clip.pieces)
      if (piece.first > single) next = std::min(next, piece.first);
  struct Run {
    std::string args;
    std::vector<size_t> expected;
  };
  const Run runs[] = {{"--edition MtsVideo --list-hits", {0, 1, 2, 3}},
                      {"--edition MtsVideo --start " + std::to_string(single) + " --count " +
                           std::to_string(next - single),
                       {1}}};
  for (const Run& run : runs) {
    SCOPED_TRACE(run.args);
    fs::remove_all(out);
    int code = -1;
    const std::string output =
        Probe("'" + (card / "card.img").string() + "' " + run.args + " --out '" + out.string() + "'", code);
    ASSERT_EQ(code, 0) << output;
    std::map<std::string, std::string> marks;
    const auto videos = Videos(output, &marks);
    EXPECT_EQ(videos.size(), run.expected.size()) << output;
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(out)) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, run.expected.size());
    for (const size_t index : run.expected) {
      const ManifestClip& clip = clips[index];
      SCOPED_TRACE(clip.name);
      const std::string name = HexName(clip.pieces.front().first);
      const fs::path path = out / "VideoFile" / "mts" / name;
      ASSERT_TRUE(fs::exists(path)) << name;
      EXPECT_EQ(RunShellLine("sha256sum '" + path.string() + "' | cut -c1-64"), clip.sha256);
      ASSERT_EQ(videos.count(name), 1u);
      EXPECT_EQ(videos.at(name).first, clip.bytes);
      EXPECT_EQ(videos.at(name).second, clip.pieces);
      // Every cut lies where the packets say how the stream goes on: nothing is marked.
      EXPECT_EQ(marks.at(name), "0");
      EXPECT_EQ(RunShellCommand("ffprobe -v error '" + path.string() + "' 2>&1"), "");
      EXPECT_EQ(RunShellCommand("ffmpeg -v error -i '" + path.string() + "' -f null - 2>&1"), "");
    }
    // Every piece on the card is one run: 3 + 1 + 2 + 1.
    if (run.args.find("--list-hits") != std::string::npos) {
      EXPECT_EQ(CountLines(output, "mts\t207\t"), 4);
      EXPECT_EQ(CountLines(output, "mts\t208\t"), 3);
    }
  }
  fs::remove_all(out);
}

TEST(MtsCard, FfmpegRecordingsOnALiveCard) {
  if (!HaveTools() || RunShellLine("command -v mcopy >/dev/null && echo yes") != "yes")
    GTEST_SKIP() << "ffmpeg, ffprobe, mkfs.fat, mtools or python3 missing";
  const fs::path card = Card("m2ts");
  const std::vector<ManifestClip> clips = ReadManifest(card);
  ASSERT_EQ(clips.size(), 2u);
  const fs::path out = fs::temp_directory_path() / ("unearth-m2ts-out-" + std::to_string(getpid()));
  fs::remove_all(out);
  const std::string image = "'" + (card / "card.img").string() + "'";
  int code = -1;
  const std::string plain = Probe(image, code);
  ASSERT_EQ(code, 0) << plain;
  const std::string edition = Probe(image + " --edition MtsVideo --out '" + out.string() + "'", code);
  ASSERT_EQ(code, 0) << edition;
  // Every volume of the default scan but its carved files, as the default scan lists it.
  std::istringstream lines(plain);
  std::string line;
  int volumes = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("volume\t", 0) != 0 || line.rfind("volume\t00\t", 0) == 0) continue;
    ++volumes;
    EXPECT_NE(edition.find(line + "\n"), std::string::npos) << line << "\n" << edition;
  }
  EXPECT_GE(volumes, 1);
  std::map<std::string, std::string> marks;
  const auto videos = Videos(edition, &marks);
  EXPECT_EQ(videos.size(), clips.size()) << edition;
  for (const ManifestClip& clip : clips) {
    SCOPED_TRACE(clip.name);
    const std::string name = HexName(clip.pieces.front().first);
    ASSERT_EQ(videos.count(name), 1u) << edition;
    EXPECT_EQ(videos.at(name).first, clip.bytes);
    EXPECT_EQ(videos.at(name).second, clip.pieces);
    EXPECT_EQ(marks.at(name), "0");
    EXPECT_EQ(RunShellLine("sha256sum '" + (out / "VideoFile" / "mts" / name).string() + "' | cut -c1-64"),
              clip.sha256);
  }
  fs::remove_all(out);
}
