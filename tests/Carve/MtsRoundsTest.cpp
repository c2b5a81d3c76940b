// The MTS edition on FAT16 cards (32 KiB clusters) holding transport streams as ffmpeg writes them
// (tests/fixtures/make_m2ts_rounds.py): three clips one after the other, and two or three clips
// recorded at once in rounds of 64 KiB (one deleted, then also the FATs zeroed), with stale bytes
// around them; and a FAT32 card (32 KiB clusters, FATs zeroed) of two recordings as a camera
// writes them, recorded at once in rounds of 64 KiB, whose packet grid, arrival times and counters
// are alike at equal offsets. A round does not end on a packet, and the clips share their PIDs, so
// a run of one clip can be cut inside a packet or meet another clip's packets, whose headers match
// its own packet for packet where both hold video alone. And such a card where all but one
// recording's first 64 KiB and a later stretch of another's were zeroed afterwards: the other's
// packets go on from the first's cut by grid and counters, and only their arrival times tell that
// they are another recording's. And two cards where other files cut clips short: a photo written
// over the middle of a deleted clip, after a whole clip and a photo that follows it; and a clip
// recorded in rounds of 32 KiB with an MP4 and a MOV. Every rebuilt video must be one clip whole
// or carry the mark (bytes of another file, or a clip cut short); a clip laid whole comes back
// whole and unmarked, and the rest of a clip after the photo over its middle is a video of its own.
// A scan saved after one or two chunks and resumed finds the runs of the whole scan and writes its
// videos, marks and bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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
    const std::string script = dir + "make_m2ts_rounds.py";
    const std::string key = FixtureKeyOfFiles({script, dir + "make_video_rounds.py", dir + "make_video_layouts.py",
                                               dir + "make_video_card.py"}) +
                            FixtureKeyOfTools({"ffmpeg -version | head -1", "mkfs.fat --help 2>&1 | head -1",
                                               "mtools --version | head -1"});
    return SharedFixtureDir("m2ts-rounds", key, [&](const std::string& out) {
      int code = -1;
      const std::string log = RunShellCommand("python3 " + ShellQuote(script) + " " + ShellQuote(out) + " 2>&1", &code);
      return code == 0 ? std::string() : log;
    });
  }();
  return fixture;
}

std::string ReadWholeClip(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Where a video's first byte lies in the clips: the clip whose runs hold its first sector, and the
// file offset of that sector.
struct Origin {
  const CardClip* clip = nullptr;
  uint64_t offset = 0;
};

Origin OriginOf(const std::vector<CardClip>& clips, uint64_t sector) {
  for (const CardClip& clip : clips) {
    uint64_t offset = 0;
    for (const auto& [start, count] : clip.runs) {
      if (sector >= start && sector - start < count) return {&clip, offset + (sector - start) * 512};
      offset += count * 512;
    }
  }
  return {};
}

// The sectors the probe scans: the chunks that hold the card's clips, and one more.
std::string ScanCount(const std::vector<CardClip>& clips) {
  uint64_t end = 0;
  for (const CardClip& clip : clips)
    for (const auto& [start, count] : clip.runs) end = std::max(end, start + count);
  return std::to_string((end / 16384 + 2) * 16384);
}

// Whether the clip's first sector on the card still holds its first bytes.
bool StartOnCard(const fs::path& image, const CardClip& clip, const std::string& bytes) {
  if (clip.runs.empty() || bytes.size() < 512) return false;
  std::ifstream in(image, std::ios::binary);
  std::string sector(512, '\0');
  in.seekg(static_cast<std::streamoff>(clip.runs.front().first * 512));
  return in.read(sector.data(), 512) && sector == bytes.substr(0, 512);
}

bool HaveRoundTools() { return HaveTools() && RunShellLine("command -v mcopy >/dev/null && echo yes") == "yes"; }

class MtsRoundsTest : public ::testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(MtsRoundsTest, EveryVideoIsOneWholeClipOrMarked) {
  if (!HaveRoundTools()) GTEST_SKIP() << "ffmpeg, ffprobe, mkfs.fat, mtools or python3 missing";
  const SharedFixture& fixture = Rounds();
  ASSERT_FALSE(fixture.dir.empty()) << fixture.error;
  const std::string card = GetParam();
  const std::vector<CardClip> clips = ReadCard(fixture.dir, card);
  ASSERT_GE(clips.size(), 2u);
  std::map<std::string, std::string> data;
  for (const CardClip& clip : clips) data[clip.name] = ReadWholeClip(fs::path(fixture.dir) / clip.name);
  const fs::path out = fs::temp_directory_path() / ("unearth-m2ts-rounds-" + std::to_string(getpid()) + "-" + card);
  fs::remove_all(out);
  int code = -1;
  const std::string listing = Probe(ShellQuote((fs::path(fixture.dir) / card).string()) + " --edition MtsVideo --count " +
                                        ScanCount(clips) + " --out " + ShellQuote(out.string()),
                                    code);
  ASSERT_EQ(code, 0) << listing;
  std::map<std::string, std::string> marks;
  const auto videos = Videos(listing, &marks);
  ASSERT_FALSE(videos.empty()) << listing;
  // Where each video's bytes lie in a clip: the clip and the byte of it the video begins at (its
  // first packet, 0, 64 or 128 bytes into its first sector); no clip when they are not one's.
  std::map<std::string, Origin> origins;
  int exact = 0, marked = 0;
  for (const auto& [name, video] : videos) {
    SCOPED_TRACE(name);
    const std::string bytes = ReadWholeClip(out / "VideoFile" / "mts" / name);
    ASSERT_EQ(bytes.size(), video.first);
    ASSERT_FALSE(video.second.empty());
    const Origin origin = OriginOf(clips, video.second.front().first);
    Origin same;
    if (origin.clip) {
      const std::string& clip = data.at(origin.clip->name);
      for (const uint64_t skip : {0, 64, 128}) {
        const uint64_t at = origin.offset + skip;
        if (at <= clip.size() && clip.size() - at >= bytes.size() && clip.compare(at, bytes.size(), bytes) == 0)
          same = {origin.clip, at};
      }
    }
    origins[name] = same;
    const bool mark = marks.at(name) == "1";
    EXPECT_TRUE(same.clip || mark) << "foreign bytes in an unmarked video\n" << listing;
    // A video shorter than its clip says so.
    EXPECT_TRUE(mark || (same.clip && same.offset == 0 && bytes.size() == same.clip->bytes))
        << "an unmarked video that is not its clip whole\n" << listing;
    exact += same.clip ? 1 : 0;
    marked += mark ? 1 : 0;
  }
  for (const CardClip& clip : clips) {
    if (!clip.name.ends_with(".MTS")) continue;
    SCOPED_TRACE(clip.name);
    // Each clip's recording start still on the card heads a video.
    if (!StartOnCard(fs::path(fixture.dir) / card, clip, data.at(clip.name))) continue;
    std::string found;
    for (const auto& [name, video] : videos)
      if (video.second.front().first == clip.runs.front().first) found = name;
    ASSERT_FALSE(found.empty()) << listing;
    // A clip laid whole on the card, and still there, comes back whole and unmarked.
    if (!clip.live || clip.runs.size() != 1) continue;
    EXPECT_EQ(videos.at(found).first, clip.bytes);
    EXPECT_EQ(videos.at(found).second, clip.runs);
    EXPECT_EQ(RunShellLine("sha256sum " + ShellQuote((out / "VideoFile" / "mts" / found).string()) + " | cut -c1-64"),
              clip.sha256);
    EXPECT_EQ(marks.at(found), "0");
  }
  if (card == "jpeg.img") {
    // The photo took BRAVO's middle: its first part is a video, marked, and what follows the photo
    // to BRAVO's end is a video of its own, marked, that ffmpeg reads as a part of BRAVO.
    const auto bravo = std::find_if(clips.begin(), clips.end(), [](const CardClip& c) { return c.name == "BRAVO.MTS"; });
    const auto photo = std::find_if(clips.begin(), clips.end(), [](const CardClip& c) { return c.name == "PIC2.JPG"; });
    ASSERT_TRUE(bravo != clips.end() && photo != clips.end());
    const uint64_t photoFrom = photo->runs.front().first - bravo->runs.front().first;
    std::string head, rest;
    for (const auto& [name, origin] : origins) {
      if (origin.clip != &*bravo) continue;
      if (origin.offset == 0) head = name;
      if (origin.offset > photoFrom * 512 && origin.offset + videos.at(name).first == bravo->bytes) rest = name;
    }
    ASSERT_FALSE(head.empty()) << listing;
    ASSERT_FALSE(rest.empty()) << "BRAVO's rest after the photo is not listed\n" << listing;
    EXPECT_EQ(videos.at(head).first, photoFrom * 512);
    EXPECT_EQ(marks.at(head), "1");
    EXPECT_EQ(marks.at(rest), "1");
    const std::string probe = RunShellLine("ffprobe -v quiet -show_entries stream=codec_name -of csv=p=0 " +
                                           ShellQuote((out / "VideoFile" / "mts" / rest).string()) + " | grep . | sort -u | tr '\\n' ' '");
    EXPECT_EQ(probe, "ac3 h264");
  }
  RecordProperty("exact", exact);
  RecordProperty("marked", marked);
  fs::remove_all(out);
}

INSTANTIATE_TEST_SUITE_P(Cards, MtsRoundsTest,
                         ::testing::Values("contiguous.img", "two.img", "three.img", "three-nofat.img", "camera.img",
                                           "camera-gone.img", "jpeg.img", "mixed.img"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           name = name.substr(0, name.find('.'));
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

namespace {

struct ResumeRow {
  const char* card;
  int chunks;  // handled before the scan is stopped and saved
};

class MtsRoundsResumeTest : public ::testing::TestWithParam<ResumeRow> {};

}  // namespace

TEST_P(MtsRoundsResumeTest, AResumedScanWritesWhatTheWholeScanWrites) {
  if (!HaveRoundTools()) GTEST_SKIP() << "ffmpeg, ffprobe, mkfs.fat, mtools or python3 missing";
  const SharedFixture& fixture = Rounds();
  ASSERT_FALSE(fixture.dir.empty()) << fixture.error;
  const ResumeRow row = GetParam();
  const std::vector<CardClip> clips = ReadCard(fixture.dir, row.card);
  ASSERT_FALSE(clips.empty());
  ExpectResumedScanLikeWholeScan(ShellQuote((fs::path(fixture.dir) / row.card).string()) +
                                     " --edition MtsVideo --count " + ScanCount(clips),
                                 row.chunks,
                                 fs::temp_directory_path() / ("unearth-m2ts-resume-" + std::to_string(getpid()) + "-" +
                                                              row.card + std::to_string(row.chunks)));
}

INSTANTIATE_TEST_SUITE_P(Cards, MtsRoundsResumeTest,
                         ::testing::Values(ResumeRow{"three-nofat.img", 1}, ResumeRow{"three-nofat.img", 2},
                                           ResumeRow{"camera.img", 1}, ResumeRow{"camera.img", 2},
                                           ResumeRow{"jpeg.img", 1}),
                         [](const ::testing::TestParamInfo<ResumeRow>& info) {
                           std::string name = info.param.card;
                           name = name.substr(0, name.find('.'));
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name + "After" + std::to_string(info.param.chunks);
                         });
