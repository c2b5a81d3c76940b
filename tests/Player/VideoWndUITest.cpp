// The video window with a player of the test's own (offscreen, no OpenGL) and, where the system
// has no OpenGL, the libmpv player refused.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <string>
#include <vector>

#include "Base/LanguageTable.h"
#include "Player/MpvLibrary.h"
#include "Player/PlayerPlugin.h"
#include "Player/VideoWndUI.h"
#include "Skin/SkinTestApp.h"

namespace {

// A player that records what the window asks of it and draws nothing.
struct FakePlayer final : PlayerKernel {
  static inline std::vector<std::string> calls;
  static inline FakePlayer* last = nullptr;
  PlayerVideoWindow* window = nullptr;
  MediaSource opened;

  bool Initialize() override { return Call("Initialize"); }
  void Release() override {
    Call("Release");
    if (last == this) last = nullptr;
    delete this;
  }
  void SetVideoWindow(PlayerVideoWindow* w) override { window = w; }
  bool Open(MediaSource source) override {
    opened = std::move(source);
    return Call("Open");
  }
  void Play() override { Call("Play"); }
  void Stop() override { Call("Stop"); }
  void Pause() override { Call("Pause"); }
  void Seek(double) override { Call("Seek"); }
  bool GetPosition(double*) override { return false; }
  void DrainEvents() override { Call("DrainEvents"); }
  mpv_handle* RenderCore() override { return nullptr; }
  bool Call(const char* name) {
    calls.push_back(name);
    return true;
  }
};

PlayerKernel* GetFake() { return FakePlayer::last = new FakePlayer; }
int StartFake(framework::PluginHost*) { return 1; }
void StopFake() {}
void* FetchFake() { return nullptr; }
const PlayerLibraryEntries kFakeLibrary = {StartFake, GetFake, StopFake, FetchFake};

// The player library a test's windows load, put back after the test.
struct ScopedLibraryLoader {
  explicit ScopedLibraryLoader(PlayerLibraryLoader loader) : before(SetPlayerLibraryLoader(loader)) {}
  ~ScopedLibraryLoader() { SetPlayerLibraryLoader(before); }
  PlayerLibraryLoader before;
};

struct FakeLibrary {
  FakeLibrary() { FakePlayer::calls.clear(); }
  ScopedLibraryLoader loader{+[] { return &kFakeLibrary; }};
};

MediaSource SomeMedia() {
  MediaSource source;
  source.name = u"img.img";
  source.size = 1000;
  FileExtent run;
  run.startSector = 10;
  run.sectorCount = 2;
  source.extents = {run};
  return source;
}

// Opens some media with the libmpv player where it cannot play: refused, no player kept, and the
// text the window shows.
QString RefusedOpenText() {
  AddLanguageLine(u"PlayerUnavailable:No playback here");
  AddLanguageLine(u"PlayerLibraryMissing:No player library");
  SetLanguageLoaded(true);
  QWidget pane;
  pane.resize(600, 400);
  CVideoWndUI video(&pane);
  EXPECT_FALSE(video.OpenMedia(SomeMedia()));
  EXPECT_EQ(video.Player(), nullptr);
  const QString text = video.OpenFailureText();
  ClearLanguageTable();
  return text;
}

}  // namespace

TEST(VideoWindow, PlacedBelowThePaneTabsAndMovedByMoveTo) {
  SkinTestApp();
  QWidget pane;
  pane.resize(600, 400);
  CVideoWndUI video(&pane);
  EXPECT_EQ(video.geometry(), QRect(0, 34, 600, 330));
  EXPECT_EQ(video.windowTitle(), QStringLiteral("WndMediaDisplay"));
  video.MoveTo(3, 31, 597, 319);
  EXPECT_EQ(video.geometry(), QRect(3, 31, 594, 288));
  EXPECT_EQ(video.Duration(), -1);
  EXPECT_EQ(video.Player(), nullptr);
}

TEST(VideoWindow, OpensThroughThePlayerAndTurnsItsNotificationsIntoMessages) {
  SkinTestApp();
  FakeLibrary library;
  QWidget pane;
  pane.resize(600, 400);
  CVideoWndUI video(&pane);
  QSignalSpy notes(&video, &CVideoWndUI::PlayerNotify);
  ASSERT_TRUE(video.OpenMedia(SomeMedia()));
  ASSERT_NE(FakePlayer::last, nullptr);
  EXPECT_EQ(FakePlayer::calls, (std::vector<std::string>{"Initialize", "Open"}));
  EXPECT_EQ(FakePlayer::last->opened.size, 1000u);
  EXPECT_EQ(FakePlayer::last->opened.extents.size(), 1u);
  PlayerVideoWindow* window = FakePlayer::last->window;
  ASSERT_NE(window, nullptr);

  // A wakeup from another thread drains the player on the window's thread, later.
  window->PostPlayerWakeup();
  EXPECT_EQ(FakePlayer::calls.back(), "Open");
  QCoreApplication::processEvents();
  EXPECT_EQ(FakePlayer::calls.back(), "DrainEvents");

  // Loaded with a duration: kept, and playing starts; with 0 the duration stays.
  window->OnPlayerEvent(kPlayerEventLoaded, 2000, 0);
  EXPECT_EQ(video.Duration(), 2000);
  EXPECT_EQ(FakePlayer::calls.back(), "Play");
  FakePlayer::calls.clear();
  window->OnPlayerEvent(kPlayerEventLoaded, 0, 0);
  EXPECT_EQ(video.Duration(), 2000);
  EXPECT_EQ(FakePlayer::calls, std::vector<std::string>{"Play"});
  FakePlayer::calls.clear();
  for (uint32_t quiet : {1525u, 1526u, 1527u, 1529u, 1530u, 1532u, 1533u, 1534u}) window->OnPlayerEvent(quiet, 0, 0);
  EXPECT_TRUE(FakePlayer::calls.empty());

  // Errors reach the pane later, each with its own text.
  ClearLanguageTable();
  for (const char16_t* line : {u"PlayErrFormat:Bad", u"PlayErrTypeLabel:Type", u"PlayErrType2:format", u"PlayErrType0:read"}) {
    AddLanguageLine(line);
  }
  SetLanguageLoaded(true);
  window->OnPlayerEvent(kPlayerEventError, 2, 1);
  window->OnPlayerEvent(kPlayerEventError, 0, 0);
  EXPECT_EQ(notes.count(), 0);
  QCoreApplication::processEvents();
  ASSERT_EQ(notes.count(), 2);
  EXPECT_EQ(notes[0][0].toUInt(), kPlayerNotifyError);
  EXPECT_EQ(notes[0][1].toString(), QStringLiteral("Bad  Type\tformat\n"));
  EXPECT_EQ(notes[1][1].toString(), QStringLiteral("Bad"));
  notes.clear();

  // A button-up counts only after a button-down in the window.
  video.show();
  QTest::mouseRelease(&video, Qt::LeftButton, {}, QPoint(5, 5));
  QCoreApplication::processEvents();
  EXPECT_EQ(notes.count(), 0);
  QTest::mousePress(&video, Qt::RightButton, {}, QPoint(5, 5));
  QTest::mouseRelease(&video, Qt::RightButton, {}, QPoint(5, 5));
  QTest::mousePress(&video, Qt::LeftButton, {}, QPoint(5, 5));
  QTest::mouseRelease(&video, Qt::LeftButton, {}, QPoint(5, 5));
  QCoreApplication::processEvents();
  ASSERT_EQ(notes.count(), 2);
  EXPECT_EQ(notes[0][0].toUInt(), kPlayerNotifyRightClick);
  EXPECT_EQ(notes[1][0].toUInt(), kPlayerNotifyLeftClick);
  EXPECT_TRUE(notes[1][1].toString().isEmpty());

  // A second open releases the first player; ReleasePlayer stops and releases.
  FakePlayer::calls.clear();
  ASSERT_TRUE(video.OpenMedia(SomeMedia()));
  EXPECT_EQ(FakePlayer::calls, (std::vector<std::string>{"Stop", "Release", "Initialize", "Open"}));
  EXPECT_EQ(video.Duration(), -1);
  FakePlayer::calls.clear();
  video.ReleasePlayer();
  EXPECT_EQ(FakePlayer::calls, (std::vector<std::string>{"Stop", "Release"}));
  EXPECT_EQ(video.Player(), nullptr);
  video.ReleasePlayer();
  EXPECT_EQ(FakePlayer::calls.size(), 2u);
  ClearLanguageTable();
}

TEST(VideoWindow, WithoutOpenGlTheLibmpvPlayerIsRefused) {
  SkinTestApp();
  if (CVideoWndUI::PlaybackAvailable()) GTEST_SKIP() << "this display has OpenGL";
  // Without libmpv the window says that first (the test below).
  ScopedLibraryLoader mpv(&LoadMpvPlayerLibrary);
  if (!LoadPlayerLibrary()) GTEST_SKIP() << "libmpv does not load here";
  EXPECT_EQ(RefusedOpenText(), QStringLiteral("No playback here"));
}

// Run by the PlayerWithoutLibmpv test, where the dynamic loader meets a libmpv.so.2 it cannot load;
// where libmpv loads there is nothing to see.
TEST(VideoWindow, WithoutLibmpvSaysThePlayerLibraryIsMissing) {
  SkinTestApp();
  ScopedLibraryLoader mpv(&LoadMpvPlayerLibrary);
  if (LoadPlayerLibrary()) GTEST_SKIP() << "libmpv loads here";
  EXPECT_NE(std::string(MpvLibraryProblem()), "");
  EXPECT_EQ(RefusedOpenText(), QStringLiteral("No player library"));
}
