// Where an MTS recording ends, on ffmpeg's own streams (-f mpegts -mpegts_m2ts_mode 1) through the
// real scan and join. Each clip lies after 1 MiB of zeros with a photo right after it: laid whole it
// comes back whole, unmarked where its stream holds no null packet before those that pad its last
// aligned unit; cut on any aligned unit or 32 KiB boundary (the photo right after the cut, as a file
// written over the clip's rest leaves it) it comes back marked, the cuts among them where every one
// of its streams ended a PES packet on the boundary. A stream that writes null packets all along (a
// constant mux rate) does not tell its end: laid whole it is marked.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Carve/Video/MtsReassembly.h"
#include "FoundFiles/FileExtents.h"
#include "FoundFiles/RecordBuild.h"
#include "MtsTestSupport.h"
#include "support/FixtureCache.h"
#include "support/WholeFile.h"

using namespace mts_test;
namespace fs = std::filesystem;

namespace {

struct Clip {
  const char* name;
  const char* inputs;
  const char* coding;
  bool nullsAll;  // the mux writes null packets all along
};

const Clip kClips[] = {
    {"static", "-f lavfi -i color=c=gray:size=640x360:rate=25:duration=10 -f lavfi -i sine=frequency=440:duration=10",
     "-c:v libx264 -preset veryfast -c:a ac3 -b:a 96k -ac 1", false},
    {"noise", "-f lavfi -i testsrc2=size=640x360:rate=30:duration=1.5 -f lavfi -i sine=frequency=550:duration=1.5",
     "-vf noise=alls=20:allf=t -c:v libx264 -preset veryfast -b:v 3M -c:a aac -b:a 96k", false},
    {"silent", "-f lavfi -i testsrc=size=640x360:rate=30:duration=10", "-c:v libx264 -preset veryfast", false},
    {"constant", "-f lavfi -i testsrc2=size=640x360:rate=25:duration=2 -f lavfi -i sine=frequency=660:duration=2",
     "-c:v libx264 -preset veryfast -b:v 1M -c:a ac3 -muxrate 2M", true},
};

const char* const kBitExact = " -threads 1 -fflags +bitexact -flags:v +bitexact -flags:a +bitexact ";

std::string ClipCommand(const Clip& clip, const std::string& dir) {
  return std::string("ffmpeg -y -v error ") + clip.inputs + kBitExact + clip.coding +
         " -f mpegts -mpegts_m2ts_mode 1 " + ShellQuote(dir + "/" + clip.name + ".mts");
}

std::string PhotoCommand(const std::string& dir) {
  return std::string("ffmpeg -y -v error -f lavfi -i testsrc2=size=640x480:rate=1") + kBitExact +
         "-frames:v 1 -q:v 2 " + ShellQuote(dir + "/photo.jpg");
}

const SharedFixture& Clips() {
  static const SharedFixture fixture = [] {
    std::string key = PhotoCommand("");
    for (const Clip& clip : kClips) key += ClipCommand(clip, "");
    key += FixtureKeyOfTools({"ffmpeg -version | head -1"});
    return SharedFixtureDir("mts-clip-ends", key, [](const std::string& dir) {
      std::string commands = PhotoCommand(dir);
      for (const Clip& clip : kClips) commands += " && " + ClipCommand(clip, dir);
      int code = -1;
      const std::string log = RunShellCommand("(" + commands + ") 2>&1", &code);
      return code == 0 ? std::string() : "ffmpeg failed: " + log;
    });
  }();
  return fixture;
}

constexpr uint64_t kClipSector = 2048;

struct Video {
  bool found = false;
  bool marked = false;
  uint64_t size = 0;
  bool streamsEnd = false;  // the run that ends the video ended a PES packet of each of its streams
};

// The video the scan and join make of the first `cut` bytes of the clip, laid from kClipSector on
// with the photo right after them.
Video VideoOf(const Bytes& clip, uint64_t cut, const Bytes& photo) {
  Bytes image(kClipSector * 512, 0);
  image.insert(image.end(), clip.begin(), clip.begin() + static_cast<ptrdiff_t>(cut));
  image.insert(image.end(), photo.begin(), photo.end());
  const std::vector<MtsFragmentItem> runs = ScanImage(image);
  VolumeRecord volume;
  volume.fsKind = kFsKindCarved;
  volume.nextId = 233;
  AddRootAndLostFolders(volume);
  JoinMtsFragments(runs, volume);
  Video video;
  for (uint32_t id = 1; id < volume.nextId; ++id) {
    const FileRecord* r = FindFileRecord(volume, id);
    FileExtentList extents;
    if (!r || IsFolderRecord(*r) || !GetVideoFragmentExtents(*r, extents) || extents.empty() ||
        extents[0].startSector != kClipSector)
      continue;
    EXPECT_FALSE(video.found) << "two videos from the clip's first sector";
    video.found = true;
    video.marked = (r->flags & kFlagPlaceGuessed) != 0;
    video.size = r->size;
    const uint64_t end = kClipSector * 512 + r->size;
    for (const MtsFragmentItem& f : runs)
      if (f.startSector * 512 + f.length == end) video.streamsEnd = (f.flags & kMtsRunStreamsEnd) != 0;
  }
  FreeVolumeRecords(volume);
  return video;
}

// The end of the clip's first stretch of null packets: no cut before it has seen one amid the stream.
uint64_t FirstNullsEnd(const Bytes& clip) {
  bool inNulls = false;
  for (uint64_t at = 0; at + kMtsPacketBytes <= clip.size(); at += kMtsPacketBytes) {
    const bool null = ((clip[at + 5] & 0x1F) << 8 | clip[at + 6]) == 0x1FFF;
    if (inNulls && !null) return at;
    inNulls = inNulls || null;
  }
  return clip.size();
}

}  // namespace

TEST(MtsClipEnd, WholeClipsUnmarkedAndCutsMarked) {
  if (RunShellLine("command -v ffmpeg >/dev/null && echo yes") != "yes") GTEST_SKIP() << "ffmpeg missing";
  const SharedFixture& fixture = Clips();
  ASSERT_FALSE(fixture.dir.empty()) << fixture.error;
  const Bytes photo = SlurpFile<Bytes>(fs::path(fixture.dir) / "photo.jpg");
  ASSERT_GT(photo.size(), 1000u);
  for (const Clip& c : kClips) {
    SCOPED_TRACE(c.name);
    const Bytes clip = SlurpFile<Bytes>(fs::path(fixture.dir) / (std::string(c.name) + ".mts"));
    ASSERT_EQ(clip.size() % kMtsAlignedUnitBytes, 0u);
    const Video whole = VideoOf(clip, clip.size(), photo);
    ASSERT_TRUE(whole.found);
    EXPECT_EQ(whole.size, clip.size());
    EXPECT_EQ(whole.marked, c.nullsAll);
    // A constant-rate stream may show its first null packets on a unit boundary just as its end
    // shows its padding; from then on its null packets amid the stream mark every cut.
    const uint64_t from = c.nullsAll ? FirstNullsEnd(clip) : 0;
    uint32_t cuts = 0, streamsEnd = 0;
    for (uint64_t cut = 512; cut < clip.size(); cut += 512) {
      if ((cut % kMtsAlignedUnitBytes != 0 && cut % 32768 != 0) || cut < from) continue;
      SCOPED_TRACE(cut);
      const Video video = VideoOf(clip, cut, photo);
      ASSERT_TRUE(video.found);
      EXPECT_TRUE(video.marked);
      if (cut % kMtsAlignedUnitBytes == 0) {
        EXPECT_EQ(video.size, cut);
      }
      ++cuts;
      streamsEnd += video.streamsEnd ? 1 : 0;
    }
    // Each clip holds cuts where the streams' PES packets alone would pass for an end.
    EXPECT_GT(streamsEnd, 0u);
    RecordProperty(std::string(c.name) + "-cuts", static_cast<int>(cuts));
    RecordProperty(std::string(c.name) + "-streams-end", static_cast<int>(streamsEnd));
  }
}
