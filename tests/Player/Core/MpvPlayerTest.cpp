// The libmpv player without a screen: loading, seeking and the end of found files streamed from
// their runs, the error types, and a release while a read of the device is stuck.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>

#include "DiskAccess/SectorIo.h"
#include "MediaTestSupport.h"
#include "Player/HeadlessPlayerWindow.h"
#include "Player/MpvLibrary.h"
#include "Player/MpvPlayerKernel.h"
#include "support/ScratchFolder.h"
#include "support/Waits.h"
#include "support/WholeFile.h"

namespace {

constexpr uint32_t kWaitMs = kHangBoundMs;

// A player that plays as fast as it decodes, without sound.
struct TestPlayer {
  HeadlessPlayerWindow window;
  MpvPlayerKernel* player = new MpvPlayerKernel;

  TestPlayer() {
    player->SetVideoWindow(&window);
    player->AddOption("ao", "null");
    player->AddOption("ao-null-untimed", "yes");
    player->AddOption("untimed", "yes");
  }
  ~TestPlayer() {
    if (player) player->Release();
    EXPECT_TRUE(ShutdownPlayerReaper(kHangBoundMs));
  }
  const HeadlessPlayerWindow::Event* Wait(std::initializer_list<uint32_t> messages, size_t from = 0) {
    const int at = window.WaitForAny(*player, messages, kWaitMs, from);
    return at < 0 ? nullptr : &window.Events()[at];
  }
  size_t Index(const HeadlessPlayerWindow::Event* event) const { return event - window.Events().data(); }
};

// Sectors whose reads fail, or stall until let go.
std::atomic<uint64_t> g_badFirst{1};
std::atomic<uint64_t> g_badLast{0};
std::mutex g_stallMutex;
std::condition_variable g_stallChanged;
bool g_stalled = false;
bool g_letGo = false;
bool g_stallEnded = false;  // a stalled read went on

bool HitsBadSectors(size_t bytes, uint64_t offset) {
  return offset / 512 <= g_badLast && (offset + bytes - 1) / 512 >= g_badFirst;
}
ssize_t FailingReader(int fd, void* buffer, size_t bytes, uint64_t offset) {
  if (HitsBadSectors(bytes, offset)) return -1;
  return pread(fd, buffer, bytes, static_cast<off_t>(offset));
}
ssize_t StallingReader(int fd, void* buffer, size_t bytes, uint64_t offset) {
  if (HitsBadSectors(bytes, offset)) {
    std::unique_lock lock(g_stallMutex);
    g_stalled = true;
    g_stallChanged.notify_all();
    g_stallChanged.wait_for(lock, kHangBound, [] { return g_letGo; });
    g_stallEnded = true;
  }
  return pread(fd, buffer, bytes, static_cast<off_t>(offset));
}

struct ReaderSeam {
  ReaderSeam(PieceReader reader, uint64_t first, uint64_t last) {
    g_badFirst = first;
    g_badLast = last;
    SetPieceReaderForTest(reader);
  }
  ~ReaderSeam() {
    SetPieceReaderForTest(nullptr);
    g_badFirst = 1;
    g_badLast = 0;
  }
};

}  // namespace

TEST(MpvPlayer, ClipLoadsSeeksExactlyAndEndsAtItsDuration) {
  REQUIRE_MEDIA_FIXTURES();
  const MediaFixtures& f = MediaFixtures::Get();
  MediaSource source = FatMedia(f.Path("clipfrag.img"), "clip.mp4", f.Path("clip.mp4"));
  ASSERT_EQ(source.extents.size(), 2u) << "clip.mp4 should lie in two runs";
  TestPlayer t;
  ASSERT_TRUE(t.player->Initialize());
  double position = 0;
  EXPECT_FALSE(t.player->GetPosition(&position));
  ASSERT_TRUE(t.player->Open(std::move(source)));
  const auto* loaded = t.Wait({kPlayerEventLoaded, kPlayerEventReady, kPlayerEventError});
  ASSERT_NE(loaded, nullptr);
  ASSERT_EQ(loaded->message, kPlayerEventLoaded) << "wParam " << loaded->wParam;
  // Two seconds of pictures and sound, in milliseconds.
  EXPECT_GE(loaded->wParam, 1990u);
  EXPECT_LE(loaded->wParam, 2050u);
  const auto* shown = t.Wait({kPlayerEventSeeked, kPlayerEventError}, t.Index(loaded));
  ASSERT_NE(shown, nullptr);
  ASSERT_EQ(shown->message, kPlayerEventSeeked);

  t.player->Seek(1500);
  const auto* seeked = t.Wait({kPlayerEventSeeked, kPlayerEventError}, t.Index(shown) + 1);
  ASSERT_NE(seeked, nullptr);
  ASSERT_EQ(seeked->message, kPlayerEventSeeked);
  ASSERT_TRUE(t.player->GetPosition(&position));
  EXPECT_GE(position, 1500);
  EXPECT_LT(position, 1600);

  t.player->Play();
  const auto* ended = t.Wait({kPlayerEventEnded, kPlayerEventError});
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->message, kPlayerEventEnded);
  // At the end the position is the duration: the pane's end test (duration <= position) holds.
  ASSERT_TRUE(t.player->GetPosition(&position));
  EXPECT_EQ(position, t.player->DurationMs());
}

// Every chunk offset of the movie's first track (the video: ffmpeg writes it first) set to 0xFF
// bytes, its entry count kept: the track's chunks lie past the file's end.
std::string WithFirstTrackChunksNowhere(std::string bytes) {
  const auto be32 = [&bytes](size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
    return value;
  };
  size_t at = 0;  // the top-level boxes up to the movie
  while (at + 8 <= bytes.size() && bytes.compare(at + 4, 4, "moov") != 0) {
    const uint32_t size = be32(at);
    if (size < 8) return {};
    at += size;
  }
  const size_t stco = at + 8 <= bytes.size() ? bytes.find("stco", at) : std::string::npos;
  if (stco == std::string::npos || stco + 12 > bytes.size()) return {};
  const uint64_t count = be32(stco + 8);
  if ((bytes.size() - stco - 12) / 4 < count) return {};
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(stco + 12), count * 4, '\xFF');
  return bytes;
}

// The error type of each kind of failure, and a whole file of the same making that plays to its
// end. libmpv hands out its log lines only once no event is queued, so a drain that comes late
// (the first play after the program starts, while the library warms up) meets the end of a failed
// load before the demuxer's error that came first: a file that fails to load is also read once its
// load has ended (the core idle again, the file on its playlist), and its type is the same.
TEST(MpvPlayer, ErrorTypes) {
  REQUIRE_MEDIA_FIXTURES();
  const MediaFixtures& f = MediaFixtures::Get();
  const MediaSource longMedia = FatMedia(f.Path("frag.img"), "long.mp4", f.Path("long.mp4"));
  ASSERT_EQ(longMedia.extents.size(), 2u);
  const FileExtent second = longMedia.extents[1];

  struct Case {
    const char* what;
    MediaSource source;
    PieceReader reader;
    uint64_t badFirst, badLast;
    uint32_t type;     // or kPlaysToItsEnd
    bool failsToLoad;  // also read once the load has ended
  };
  constexpr uint32_t kPlaysToItsEnd = ~0u;
  MediaSource contiguous = longMedia;  // the guess that the file lies in one piece
  contiguous.extents = {longMedia.extents[0]};
  contiguous.extents[0].sectorCount = (longMedia.size + 511) / 512;
  MediaSource missingDevice = longMedia;
  missingDevice.device.devicePath = u"/nonexistent/device.img";
  MediaSource shortRuns = longMedia;  // runs that end before the file does
  shortRuns.extents.pop_back();
  // Whole files read from a folder: long.mp4 cut in half (its index, last, is gone), clip.mp4
  // with the counts of its sample sizes or its chunk offsets overwritten, clip.mp4 and pattern.mp4
  // with their video's chunk offsets overwritten, pattern.mp4 whole, and a text.
  ScratchFolder folder;
  auto fileMedia = [&](const std::string& name, const std::string& bytes) {
    const std::string path = (folder.Path() / name).string();
    // The device holds whole sectors: the file's last one is filled up with zeros.
    std::ofstream(path, std::ios::binary) << bytes << std::string((512 - bytes.size() % 512) % 512, '\0');
    MediaSource source;
    source.name = u"img.img";
    source.size = bytes.size();
    source.extents = {FileExtent{}};
    source.extents[0].sectorCount = (bytes.size() + 511) / 512;
    source.device.devicePath = std::u16string(path.begin(), path.end());
    source.device.sectorCount = source.extents[0].sectorCount;
    return source;
  };
  const std::string longBytes = SlurpFile<std::string>(f.Path("long.mp4"));
  const std::string clip = SlurpFile<std::string>(f.Path("clip.mp4"));
  const std::string pattern = SlurpFile<std::string>(f.Path("pattern.mp4"));
  const std::string clipVideoNowhere = WithFirstTrackChunksNowhere(clip);
  const std::string patternVideoNowhere = WithFirstTrackChunksNowhere(pattern);
  ASSERT_FALSE(clipVideoNowhere.empty());
  ASSERT_FALSE(patternVideoNowhere.empty());
  // 16 bytes from the table's entry count (`countAt` bytes past the box's type) overwritten.
  const auto damaged = [&clip](const char* box, std::ptrdiff_t countAt) {
    std::string bytes = clip;
    const size_t at = bytes.find(box);
    EXPECT_NE(at, std::string::npos) << box;
    if (at != std::string::npos) std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at) + countAt, 16, '\xFF');
    return bytes;
  };
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "Not a film, only words in a file named like one.\n";
  const Case cases[] = {
      // The guess reads other files' bytes where the index should be: an MP4 without its index.
      {"contiguous guess", contiguous, nullptr, 1, 0, kPlayErrorDamaged, false},
      {"device missing", missingDevice, nullptr, 1, 0, kPlayErrorReadFailed, false},
      {"second run unreadable", longMedia, FailingReader, second.startSector, second.startSector + second.sectorCount - 1,
       kPlayErrorReadFailed, false},
      {"runs end early", shortRuns, nullptr, 1, 0, kPlayErrorReadFailed, false},
      {"cut in half", fileMedia("cut.mp4", longBytes.substr(0, longBytes.size() / 2)), nullptr, 1, 0,
       kPlayErrorDamaged, true},
      {"sample sizes damaged", fileMedia("stsz.mp4", damaged("stsz", 12)), nullptr, 1, 0, kPlayErrorDamaged, true},
      {"chunk offsets damaged", fileMedia("stco.mp4", damaged("stco", 8)), nullptr, 1, 0, kPlayErrorDamaged, true},
      // The sound plays; the picture has none of its samples where the file says.
      {"video chunks past the end, moov first", fileMedia("nowhere1.mp4", clipVideoNowhere), nullptr, 1, 0,
       kPlayErrorDamaged, false},
      {"video chunks past the end, moov last", fileMedia("nowhere2.mp4", patternVideoNowhere), nullptr, 1, 0,
       kPlayErrorDamaged, false},
      {"whole, moov last", fileMedia("pattern.mp4", pattern), nullptr, 1, 0, kPlaysToItsEnd, false},
      {"a text", fileMedia("text.mp4", text), nullptr, 1, 0, kPlayErrorNotMedia, true},
  };
  const MpvLibrary* mpv = LoadMpvLibrary();
  ASSERT_NE(mpv, nullptr);
  for (const Case& c : cases) {
    for (const bool late : {false, true}) {
      if (late && !c.failsToLoad) continue;
      SCOPED_TRACE(std::string(c.what) + (late ? ", read once the load ended" : ""));
      ReaderSeam seam(c.reader, c.badFirst, c.badLast);
      TestPlayer t;
      ASSERT_TRUE(t.player->Initialize());
      ASSERT_TRUE(t.player->Open(c.source));
      if (late) {
        mpv_handle* core = t.player->RenderCore();
        ASSERT_TRUE(WaitUntil([&] {
          int idle = 0;
          int64_t entries = 0;
          return mpv->mpv_get_property(core, "playlist-count", MPV_FORMAT_INT64, &entries) >= 0 && entries == 1 &&
                 mpv->mpv_get_property(core, "idle-active", MPV_FORMAT_FLAG, &idle) >= 0 && idle != 0;
        }));
      }
      const auto* loaded = t.Wait({kPlayerEventLoaded, kPlayerEventReady, kPlayerEventError});
      ASSERT_NE(loaded, nullptr);
      if (loaded->message != kPlayerEventError) t.player->Play();
      const auto* end = t.Wait({kPlayerEventEnded, kPlayerEventError});
      ASSERT_NE(end, nullptr);
      if (c.type == kPlaysToItsEnd) {
        EXPECT_EQ(end->message, kPlayerEventEnded) << "error type " << end->wParam;
        continue;
      }
      ASSERT_EQ(end->message, kPlayerEventError);
      EXPECT_EQ(end->wParam, c.type);
      EXPECT_EQ(end->lParam, 1);
    }
  }
}

TEST(MpvPlayer, ReleaseDuringAStuckReadReturnsAtOnce) {
  REQUIRE_MEDIA_FIXTURES();
  const MediaFixtures& f = MediaFixtures::Get();
  MediaSource source = FatMedia(f.Path("frag.img"), "long.mp4", f.Path("long.mp4"));
  ASSERT_EQ(source.extents.size(), 2u);
  const FileExtent second = source.extents[1];
  {
    std::lock_guard lock(g_stallMutex);
    g_stalled = g_letGo = g_stallEnded = false;
  }
  ReaderSeam seam(StallingReader, second.startSector, second.startSector + second.sectorCount - 1);
  HeadlessPlayerWindow window;
  auto* player = new MpvPlayerKernel;
  player->SetVideoWindow(&window);
  player->AddOption("ao", "null");
  ASSERT_TRUE(player->Initialize());
  ASSERT_TRUE(player->Open(std::move(source)));
  {
    std::unique_lock lock(g_stallMutex);
    ASSERT_TRUE(g_stallChanged.wait_for(lock, kHangBound, [] { return g_stalled; }));
  }
  // Release returns while the read still stalls: the core waits for it on the reaper.
  player->Release();
  {
    std::lock_guard lock(g_stallMutex);
    EXPECT_FALSE(g_stallEnded);
    g_letGo = true;
  }
  g_stallChanged.notify_all();
  // The reaper ends the core once the read went on.
  EXPECT_TRUE(ShutdownPlayerReaper(kHangBoundMs));
  std::lock_guard lock(g_stallMutex);
  EXPECT_TRUE(g_stallEnded);
}

TEST(MpvPlayer, ReleaseFromANotificationWaitsForTheDrainToEnd) {
  REQUIRE_MEDIA_FIXTURES();
  const MediaFixtures& f = MediaFixtures::Get();
  struct ReleasingWindow final : PlayerVideoWindow {
    PlayerKernel* player = nullptr;
    std::atomic<bool> woken{false};
    int events = 0;
    void PostPlayerWakeup() override { woken = true; }
    void OnPlayerEvent(uint32_t, uint64_t, int64_t) override {
      ++events;
      if (player) std::exchange(player, nullptr)->Release();
    }
    bool DrawsVideo() const override { return false; }
  } window;
  auto* player = new MpvPlayerKernel;
  player->SetVideoWindow(&window);
  player->AddOption("ao", "null");
  ASSERT_TRUE(player->Initialize());
  window.player = player;
  ASSERT_TRUE(player->Open(FatMedia(f.Path("clipfrag.img"), "clip.mp4", f.Path("clip.mp4"))));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (window.player && std::chrono::steady_clock::now() < deadline) {
    if (window.woken.exchange(false)) player->DrainEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(window.player, nullptr);
  EXPECT_EQ(window.events, 1);
  EXPECT_TRUE(ShutdownPlayerReaper(kHangBoundMs));
}
